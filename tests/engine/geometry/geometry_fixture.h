/*
 * Builds COLLADA geometry and skin records in memory, compiles them and reads indices and vertices
 * back from the raw buffers. A test starts with geometry(), adds streams and primitives to it, may
 * make a skin over it, and passes these to compile. The number that index returns is the vertex to
 * give to floats or words. The records live on the arena from SetUp to TearDown, so tests do not
 * delete them.
 */
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include "engine/collada/collada_document.h"
#include "engine/geometry/mesh_geometry.h"
#include "engine/scene/mesh_geometry.h"
#include "foundation/memory/arena_allocator.h"
#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra::test {

// COLLADA records made by hand on an arena that the fixture gives back before it checks its
// allocator, and readers of the compiled bytes.
class GeometryTest : public TracedTest {
protected:
  struct Input {
    const char* semantic;
    u32 offset;
    u32 set;
  };

  // Non-throwing, as the base test's is: TearDown has given the arena back.
  ~GeometryTest() noexcept override = default;
  void SetUp() override { arena.emplace("geometry_test", allocator, 0x10000, false); }
  void TearDown() override {
    arena.reset();
    TracedTest::TearDown();
  }

  collada::Geometry& geometry() {
    collada::Geometry* g = arena->make_new<collada::Geometry>(*arena);
    g->id = String("g");
    return *g;
  }
  // The data is flat: with 3 components, 4 elements take 12 floats.
  void add_stream(collada::Geometry& g, const char* semantic, u32 components, const std::vector<f32>& data) {
    collada::Stream* s = arena->make_new<collada::Stream>(*arena);
    s->semantic = String(semantic);
    s->components = components;
    for (const f32 v : data)
      s->data.push_back(v);
    g.streams.push_back(s);
  }
  // Indices are interleaved by offset, as in COLLADA: inputs at offsets 0, 1 and 2 take three
  // indices for each corner.
  void add_primitive(collada::Geometry& g, const char* material, u32 count, const std::vector<Input>& inputs,
                     const std::vector<u32>& indices) {
    collada::Primitive* p = arena->make_new<collada::Primitive>(*arena);
    p->material = String(material);
    p->count = count;
    for (const Input& i : inputs) {
      collada::Input& input = p->inputs.push_back(collada::Input(*arena));
      input.semantic = String(i.semantic);
      input.offset = i.offset;
      input.set = i.set;
    }
    for (const u32 i : indices)
      p->indices.push_back(i);
    g.primitives.push_back(p);
  }
  // The skin points to the geometry but is not recorded in it, so it must be handed to compile
  // separately.
  collada::Skin& skin(collada::Geometry& g, u32 influences) {
    collada::Skin* s = arena->make_new<collada::Skin>(*arena);
    s->id = String("s");
    s->geometry = &g;
    s->max_vertex_weights = influences;
    return *s;
  }

  static bool compile(const collada::Geometry& g, const collada::Skin* skin, MeshGeometry& mesh) {
    return mesh_geometry::compile(g, skin, mesh, "t.dae");
  }
  // A nonzero index stride means 32-bit indices, zero means 16-bit ones: k = 5 is read at byte 20
  // or at byte 10.
  static u32 index(const MeshGeometry& mesh, u32 k) {
    if (mesh.index_stream.stride) {
      u32 i;
      memcpy(&i, mesh.index_data.data() + k * 4, 4);
      return i;
    }
    u16 i;
    memcpy(&i, mesh.index_data.data() + k * 2, 2);
    return i;
  }
  // T must be 4 bytes wide, as n * 4 bytes are copied into n values. With a stride of 32, word 3
  // of vertex 2 starts at byte 2 * 32 + 3 * 4 = 76.
  template <class T> static std::vector<T> values(const MeshGeometry& mesh, u32 vertex, u32 first, u32 n) {
    std::vector<T> out(n);
    memcpy(out.data(), mesh.vertex_data.data() + vertex * mesh.vertex_stream.stride + first * 4, n * 4);
    return out;
  }
  // n floats or words of a vertex, from its word `first` on.
  static std::vector<f32> floats(const MeshGeometry& mesh, u32 vertex, u32 first, u32 n) {
    return values<f32>(mesh, vertex, first, n);
  }
  static std::vector<u32> words(const MeshGeometry& mesh, u32 vertex, u32 first, u32 n) {
    return values<u32>(mesh, vertex, first, n);
  }

  // Optional so that SetUp can construct it and TearDown can end it before the fixture itself is
  // destroyed.
  std::optional<ArenaAllocator> arena;
};

}  // namespace tundra::test
