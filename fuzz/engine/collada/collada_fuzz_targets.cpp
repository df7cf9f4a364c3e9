/*
 * Parses text as plain XML or as a COLLADA document and checks the resulting records against one
 * another. For COLLADA, the geometries, skins and animations are checked even when the document is
 * not ok, but only an ok document goes on to compile_meshes. There the geometries are compiled
 * without a skin and then once more for each skin that refers to one, and check_mesh tests the
 * accepted results.
 */
#include "fuzz/engine/collada/collada_fuzz_targets.h"

#include <cstring>
#include <string>

#include "engine/collada/collada_document.h"
#include "engine/collada/xml_document.h"
#include "engine/geometry/mesh_geometry.h"
#include "engine/scene/mesh_geometry.h"
#include "foundation/memory/memory_globals.h"
#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/xml_errors.h"

namespace tundra {

namespace {

using namespace fuzz;

// Inputs larger than this add nothing the small ones do not reach.
constexpr size_t LARGEST_INPUT = 1u << 20;

// Recurses through the children, so depth on the call stack follows the nesting of the elements.
void check_tree(const XmlNode& node) {
  if (!node.attributes().is_sorted())
    finding("attributes", "an attribute map is not sorted");
  for (u32 i = 0; i < node.size(); ++i) {
    // Compares addresses, so a link left pointing at a moved or copied element is caught.
    if (node(i).parent() != &node)
      finding("tree", "a child's parent is not its element");
    check_tree(node(i));
  }
}

void check_geometry(const collada::Geometry& g) {
  for (const collada::Stream* s : g.streams) {
    // Zero components are ruled out first, which keeps the remainder from dividing by zero. With 3
    // components, 12 values pass and 10 do not.
    if (s->components == 0 || s->components > 4 || s->data.size() % s->components != 0)
      finding("stream", "a stream holds no whole vertices of 1 to 4 components");
  }
  for (const collada::Primitive* p : g.primitives) {
    // A corner takes as many indices as the largest offset plus one, and inputs may share an
    // offset. Offsets 0, 1 and 1 give a tuple of 2, so 4 triangles need 4 * 3 * 2 = 24 indices;
    // more than that is accepted.
    u32 tuple = 1;
    for (const collada::Input& input : p->inputs)
      tuple = input.offset + 1 > tuple ? input.offset + 1 : tuple;
    if (p->indices.size() < u64(p->count) * 3 * tuple)
      finding("primitive", "the indices do not cover the triangles");
  }
}

// A compiled mesh: whole vertices and indices, every index naming a vertex, batches covering the
// triangles in order, bounds in order.
void check_mesh(const MeshGeometry& mesh, const collada::Geometry& g) {
  const u32 stride = mesh.vertex_stream.stride;
  if (mesh.vertex_data.size() != mesh.vertex_stream.count * stride)
    finding("mesh vertices", "the vertex bytes are not count x stride");
  const bool wide = mesh.index_stream.stride != 0;
  const u32 n = mesh.index_stream.count;
  // The width follows from the number of indices, not of vertices: up to 65535 indices take 2
  // bytes each, and more take 4.
  if (mesh.index_data.size() != n * (wide ? 4 : 2) || wide != (n > 0xFFFF))
    finding("mesh indices", "the index bytes do not hold the indices at their width");
  // The size is tested again in the loop condition, because after a mismatch the reads could run
  // past the index bytes.
  for (u32 k = 0; k < n && mesh.index_data.size() == n * (wide ? 4 : 2); ++k) {
    u32 index = 0;
    memcpy(&index, mesh.index_data.data() + k * (wide ? 4 : 2), wide ? 4 : 2);
    if (index >= mesh.vertex_stream.count)
      finding("mesh index", "an index names no vertex");
  }
  // The running total is where the next batch must start. Batches of 2 and 3 triangles start at 0
  // and 2, and the total of 5 requires 15 indices.
  u32 triangles = 0;
  for (const MeshGeometryBatch& b : mesh.batches) {
    if (b.first_triangle != triangles)
      finding("mesh batches", "a batch does not start where the last ended");
    triangles += b.triangle_count;
  }
  if (u64(triangles) * 3 != n || mesh.batches.size() != g.primitives.size())
    finding("mesh batches", "the batches do not cover the triangles, one per primitive");
  // Equal bounds pass, as a flat mesh has them; the negated radius test also reports a NaN.
  if (mesh.bounds_min.x > mesh.bounds_max.x || mesh.bounds_min.y > mesh.bounds_max.y ||
      mesh.bounds_min.z > mesh.bounds_max.z || !(mesh.radius >= 0.f))
    finding("mesh bounds", "the bounds are not in order");
}

// Every geometry compiled alone and with each skin on it; a refused one leaves an empty record.
void compile_meshes(const ColladaDocument& document, Allocator& a) {
  if (!default_allocator())  // the compile's scratch memory is the thread's
    memory_globals_init();
  // A fresh record for each call means that anything found in it after a refusal was left by that
  // compile.
  const auto compile = [&](const collada::Geometry& g, const collada::Skin* skin) {
    MeshGeometry mesh(a);
    if (mesh_geometry::compile(g, skin, mesh, "fuzz.dae"))
      check_mesh(mesh, g);
    else if (!mesh.vertex_data.empty() || !mesh.batches.empty())
      finding("mesh refused", "a refused geometry left vertices or batches");
  };
  for (const collada::Geometry* g : document._geometries)
    compile(*g, nullptr);
  // A skin may have no geometry, in which case there is nothing to compile it with.
  for (const collada::Skin* skin : document._skins) {
    if (skin->geometry)
      compile(*skin->geometry, skin);
  }
}

}  // namespace

int fuzz_xml_reader(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  // The copy adds the terminating zero that libFuzzer's bytes lack; the length passed beside it is
  // still that of the input.
  const std::string text(reinterpret_cast<const char*>(data), size);
  in_both_modes({TUNDRA_FUZZ_XML_ERRORS("fuzz.xml")}, [&](Allocator& a) {
    XmlDocument document(text.c_str(), u32(size), a, "fuzz.xml");
    check_tree(document.root());
    // Only an ok document must have a root; a refused one may lack it.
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
      TUNDRA_FUZZ_XML_ERRORS("fuzz.dae"),
      "Assertion failed: mesh.exists()\n", "Assertion failed: strcmp(name, unsupported) != 0\n",
      "Assertion failed: !named(p, \"ph\")\n", "Assertion failed: array != arrays.end()\n", "Assertion failed: found != arrays.end()\n",
      "Assertion failed: sources.has(source)\n", "Assertion failed: source != sources.end()\n",
      "Assertion failed: uri[0] == '#'\n", "Assertion failed: named(param, \"param\")\n",
      "unknown array type\n", "Missing attribute \"", "Attribute \"", "The ", "Invalid number \"",
      "Invalid index \"", "A polygon of geometry \"", "Stream \"", "Assertion failed: skin_xml.exists()\n",
      "Assertion failed: mesh != _geometry_map.end()\n", "Assertion failed: found != _geometry_map.end()\n", "Assertion failed: found != _skin_map.end()\n",
      "Assertion failed: scene.exists()\n", "Assertion failed: named(input_xml, \"input\")\n",
      "Assertion failed: times.count == values.count\n", "Assertion failed: kind != String(\"BEZIER\")\n", "Assertion failed: step || kind == String(\"LINEAR\")\n",
      "Assertion failed: influences.size() < 5\n", "Vertex ", "Controller \"", "Channel \"", "Key ",
      // the mesh compile's
      "Corner ", "Primitive ", "Triangles without", "Skin \"", "Assertion failed: influences <= 4\n"};
  in_both_modes(known, [&](Allocator& a) {
    ColladaDocument document(text.c_str(), u32(size), "fuzz.dae", a);
    for (const collada::Geometry* g : document._geometries)
      check_geometry(*g);
    for (const collada::Skin* skin : document._skins) {
      for (const collada::VertexWeights& vertex : skin->weights) {
        for (const collada::Influence& influence : vertex) {
          // The sign is tested before the cast, so a negative joint is reported as such. With 4
          // joints, 0 to 3 pass.
          if (influence.joint < 0 || u32(influence.joint) >= skin->joints.size())
            finding("skin", "an influence names a joint the skin does not have");
        }
      }
    }
    for (const collada::Animation* animation : document._animations) {
      // A channel on the parameter "matrix" holds 16 values per key and others hold one, so 10
      // times need 160 values or 10.
      const u32 width = animation->parameter == String("matrix") ? 16 : 1;
      if (animation->values.size() != animation->times.size() * width)
        finding("animation", "a channel's values are not one key's width per time");
    }
    // Tested in one direction only: an empty map is wrong just when geometries were read.
    if (document._geometries.size() != 0 && document._geometry_map.size() == 0)
      finding("geometry map", "geometries read without an entry in the map");
    if (document.ok())
      compile_meshes(document, a);
  });
  return 0;
}

}  // namespace tundra
