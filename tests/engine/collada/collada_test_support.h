#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "engine/collada/collada_document.h"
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
