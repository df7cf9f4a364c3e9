#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include <vector>

#include "engine/collada/collada_document.h"
#include "engine/scene/scene_graph.h"
#include "tests/support/traced_test.h"

namespace tundra::test {

// Builds small COLLADA documents for the tables of the reader's tests.
inline std::string collada_text(const std::string& geometries, const std::string& asset = "",
                                const std::string& rest = "<library_visual_scenes><visual_scene/></library_visual_scenes>") {
  return "<?xml version='1.0'?><COLLADA version='1.4.1'><asset>" + asset + "</asset><library_geometries>" +
         geometries + "</library_geometries>" + rest + "</COLLADA>";
}

inline std::string float_source(const std::string& id, const std::string& values, int count, int stride,
                                const std::string& params) {
  return "<source id='" + id + "'><float_array id='" + id + "-array'>" + values +
         "</float_array><technique_common><accessor source='#" + id + "-array' count='" + std::to_string(count) +
         "' stride='" + std::to_string(stride) + "'>" + params + "</accessor></technique_common></source>";
}

inline const char* const XYZ = "<param name='X' type='float'/><param name='Y' type='float'/><param name='Z' type='float'/>";
inline const char* const ST = "<param name='S' type='float'/><param name='T' type='float'/>";

// A geometry "g" of one quad's corners (positions at 0 and 100 units), one normal, a map of uvs
// and the primitives given.
inline std::string mesh_text(const std::string& primitives) {
  return "<geometry id='g' name='G'><mesh>" +
         float_source("g-pos", "0 0 0  100 0 0  100 100 0  0 100 0", 4, 3, XYZ) +
         float_source("g-nrm", "0 0 1", 1, 3, XYZ) + float_source("g-map1", "0 0  1 0  1 1  0 1", 4, 2, ST) +
         "<vertices id='g-vtx'><input semantic='POSITION' source='#g-pos'/></vertices>" + primitives +
         "</mesh></geometry>";
}

inline const char* const INPUTS = "<input semantic='VERTEX' source='#g-vtx' offset='0'/>"
                                  "<input semantic='NORMAL' source='#g-nrm' offset='1'/>"
                                  "<input semantic='TEXCOORD' source='#g-map1' offset='2' set='1'/>";

inline std::string file_text(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The text libassimp (a peer of the tests) reads: it stops on skew elements (an assertion of its
// own), so they are left out. Node transforms do not touch the meshes compared with it.
inline std::string peer_text(const std::string& text) {
  std::string out = text;
  for (size_t at; (at = out.find("<skew")) != std::string::npos;)
    out.erase(at, out.find("</skew>", at) + 7 - at);
  return out;
}

// The document's node tree through the scene graph builder, parents first, into `graph`.
inline void build_scene_graph(const ColladaDocument& d, SceneGraph& graph, Allocator& a) {
  SceneGraphBuilder builder(a);
  std::vector<const collada::Node*> open(d._nodes.begin(), d._nodes.end());
  while (!open.empty()) {
    const collada::Node* node = open.back();
    open.pop_back();
    builder.add_node(node, node->parent, IdString32(node->name));
    builder.set_local_transform(node, node->transform);
    open.insert(open.end(), node->children.begin(), node->children.end());
  }
  builder.build(graph);
}

class ColladaTest : public TracedTest {
protected:
  ColladaDocument* read(const std::string& text) {
    return allocator.make_new<ColladaDocument>(text.c_str(), u32(text.size()), "t.dae", allocator);
  }
  std::string error_of(const std::string& text) {
    return fatal_message([&] { allocator.make_delete(read(text)); });
  }
};

}  // namespace tundra::test
