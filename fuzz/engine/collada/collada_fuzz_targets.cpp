#include "fuzz/engine/collada/collada_fuzz_targets.h"

#include <string>

#include "engine/collada/collada_document.h"
#include "engine/collada/xml_document.h"
#include "fuzz/support/fuzz_support.h"

namespace tundra {

namespace {

using namespace fuzz;

// Inputs larger than this add nothing the small ones do not reach.
constexpr size_t LARGEST_INPUT = 1u << 20;

// The beginnings of the XML parser's messages.
#define XML_ERRORS                                                                                       \
  "Assertion failed: *p == c\n", "Assertion failed: *p != 0\n", "Assertion failed: *tag != 0\n",         \
      "Assertion failed: *stop\n", "Assertion failed: quote == ", "Assertion failed: !seen_root\n",       \
      "Assertion failed: seen_root\n", "Text outside the document element\n", "NUL byte in the text\n",  \
      "Character reference without digits\n", "Character reference to U+0000\n",                        \
      "Cannot encode character\n", "Invalid digit in a character reference\n", "Unknown entity\n",       \
      "Elements nested deeper than 1024\n"

void check_tree(const XmlNode& node) {
  if (!node.attributes().is_sorted())
    finding("attributes", "an attribute map is not sorted");
  for (u32 i = 0; i < node.size(); ++i) {
    if (node(i).parent() != &node)
      finding("tree", "a child's parent is not its element");
    check_tree(node(i));
  }
}

void check_geometry(const collada::Geometry& g) {
  for (const collada::Stream* s : g.streams) {
    if (s->components == 0 || s->components > 4 || s->data.size() % s->components != 0)
      finding("stream", "a stream holds no whole vertices of 1 to 4 components");
  }
  for (const collada::Primitive* p : g.primitives) {
    u32 tuple = 1;
    for (const collada::Input& input : p->inputs)
      tuple = input.offset + 1 > tuple ? input.offset + 1 : tuple;
    if (p->indices.size() < u64(p->count) * 3 * tuple)
      finding("primitive", "the indices do not cover the triangles");
  }
}

}  // namespace

int fuzz_xml_reader(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  in_both_modes({XML_ERRORS}, [&](Allocator& a) {
    XmlDocument document(text.c_str(), u32(size), a, "fuzz.xml");
    check_tree(document.root());
    if (document.ok() && !document.root().exists())
      finding("root", "a document read without a root");
  });
  return 0;
}

int fuzz_collada_reader(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::initializer_list<const char*> known = {
      XML_ERRORS,
      "Assertion failed: mesh_xml.exists()\n", "Assertion failed: name != \"lines\"",
      "Assertion failed: polygons_xml(i).name() != \"ph\"\n", "Assertion failed: source_arrays.has(array_name)\n",
      "Assertion failed: sources.has(source_name)\n", "Assertion failed: sources.has(ic.source)\n",
      "Assertion failed: uri[0] == '#'\n", "Assertion failed: param_xml.name() == \"param\"\n",
      "unknown array type\n", "Missing attribute \"", "Attribute \"", "The ", "Invalid number \"",
      "Invalid index \"", "A polygon of geometry \"", "Stream \"", "Assertion failed: skin_xml.exists()\n",
      "Assertion failed: _geometry_map.has(", "Assertion failed: _skin_map.has(id)\n",
      "Assertion failed: visual_scene_xml.exists()\n", "Assertion failed: sampler_xml(i).name() == \"input\"\n",
      "Assertion failed: input.count == output.count\n", "Assertion failed: interpolation.get(i) ",
      "Assertion failed: _size + 1 <= CAPACITY\n", "Vertex ", "Controller \"", "Channel \"", "Key "};
  in_both_modes(known, [&](Allocator& a) {
    ColladaDocument document(text.c_str(), u32(size), "fuzz.dae", a);
    for (const collada::Geometry* g : document._geometries)
      check_geometry(*g);
    for (const collada::Skin* skin : document._skins) {
      for (const collada::VertexWeights& vertex : skin->weights) {
        for (const collada::Influence& influence : vertex) {
          if (influence.joint < 0 || u32(influence.joint) >= skin->joints.size())
            finding("skin", "an influence names a joint the skin does not have");
        }
      }
    }
    for (const collada::Animation* animation : document._animations) {
      const u32 width = animation->parameter == String("matrix") ? 16 : 1;
      if (animation->values.size() != animation->times.size() * width)
        finding("animation", "a channel's values are not one key's width per time");
    }
    if (document._geometries.size() != 0 && document._geometry_map.size() == 0)
      finding("geometry map", "geometries read without an entry in the map");
  });
  return 0;
}

}  // namespace tundra
