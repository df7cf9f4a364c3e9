/*
 * Loads a byte string as a unit, checks that its indices stay inside the arrays they point into,
 * then writes it out, loads that output and writes it out again. The two outputs must match byte
 * for byte, so a field the writer and the loader treat differently shows up as a difference.
 * Units, streams and blocks come from the allocator in_both_modes passes in, and go back to it
 * before a completed run returns.
 */
#include "fuzz/application/world/unit_fuzz_targets.h"

#include <cstring>

#include "application/world/unit_resource.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/memory_globals.h"
#include "fuzz/support/fuzz_support.h"

namespace tundra {

namespace {

using namespace fuzz;

// Inputs larger than this add nothing the small ones do not reach.
constexpr size_t LARGEST_INPUT = 1u << 20;

UnitResource* load(const void* data, size_t size, const IdString64& name, Allocator& a) {
  InputArchive in(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(data, u32(size)), a), a);
  return static_cast<UnitResource*>(unit_resource::load(nullptr, &name, in, a, nullptr));
}

// The stream of a loaded unit, in a block of `a` whose size goes to `size`.
char* bytes_of(const UnitResource& r, Allocator& a, u32& size) {
  // The raw pointer is kept for copy_to; it stays valid to the end because buffer shares ownership
  // of the same object.
  MemoryOutputBuffer* memory = a.make_new<MemoryOutputBuffer>(a);
  SharedPtr<OutputBuffer> buffer(memory, a);
  {
    // The inner scope ends the archive before the buffer is flushed and measured.
    OutputArchive out(buffer, a);
    r.serialize(out);
  }
  size = u32(buffer->flush());
  // An empty stream still gets a one-byte block, so the caller has a block to give back whatever
  // the size.
  char* block = static_cast<char*>(a.allocate(size ? size : 1, 4));
  memory->copy_to(block);
  return block;
}

// What the renderer and the units index lies inside the record.
void check(const UnitResource& r) {
  const u32 nodes = r.scene_graph.node_count();
  for (const MeshGeometry* m : r.meshes) {
    // Here the stride only tells the widths apart: zero means 2-byte indices, anything else 4-byte
    // ones. Index 5 is thus read at byte 10 or byte 20.
    const u32 width = m->index_stream.stride ? 4 : 2;
    for (u32 i = 0; i < m->index_stream.count; ++i) {
      u32 v = 0;
      memcpy(&v, m->index_data.data() + u64(i) * width, width);
      if (v >= m->vertex_stream.count)
        finding("mesh", "an index past the vertices");
    }
    // The product is taken in 64 bits, since 65536 vertices of 65536 bytes would come to 0 in 32.
    if (u64(m->vertex_stream.count) * m->vertex_stream.stride != m->vertex_data.size())
      finding("mesh", "vertices past the vertex bytes");
  }
  for (const MeshObject* m : r.renderables) {
    // The cast turns a negative node into a huge number, so one comparison covers both ends of the
    // range.
    if (!m->geometry || u32(m->node) >= nodes)
      finding("renderable", "no mesh, or a node outside the graph");
    // Geometries are matched by address: an equal mesh held elsewhere does not count.
    bool found = false;
    for (const MeshGeometry* g : r.meshes)
      found = found || g == m->geometry;
    if (!found)
      finding("renderable", "a mesh the unit does not hold");
  }
  for (const SkinData* s : r.skins)
    for (const i32 joint : s->joint_nodes)
      if (u32(joint) >= nodes)
        finding("skin", "a joint outside the graph");
  for (u32 i = 0; i < r.visibility_groups.size(); ++i)
    for (const u32 m : r.visibility_groups.entry(i).value.meshes)
      if (m >= r.renderables.size())
        finding("group", "a renderable past the unit's");
  for (const CollisionPair& p : r.disabled_collision_pairs)
    if (u32(p.first) >= r.actors.size() || u32(p.second) >= r.actors.size())
      finding("pair", "an actor past the unit's");
}

}  // namespace

int fuzz_unit_load(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  if (!default_allocator())
    memory_globals_init();
  const String name_text("fuzz/unit");
  const IdString64 name(name_text);
  in_both_modes({"Corrupt unit resource fuzz/unit", "Damaged physics record in fuzz/unit",
                 "Assertion failed: version == VERSION\nversion error: unit fuzz/unit"},
                [&](Allocator& a) {
                  // Only where the reporter returns may a refusal come back as null; in the
                  // throwing mode it has to leave load as an exception.
                  const i32 mode = error_mode();
                  UnitResource* r = load(data, size, name, a);
                  if (!r) {
                    if (mode == ERROR_MODE_THROW)
                      finding("refusal", "nothing came back without a fatal error");
                    return;
                  }
                  check(*r);
                  u32 first_size = 0;
                  char* first = bytes_of(*r, a, first_size);
                  // The first unit goes before the second load, which therefore reads only the
                  // copied block.
                  unit_resource::unload(nullptr, r, a, nullptr);
                  UnitResource* again = load(first, first_size, name, a);
                  if (!again)
                    finding("round trip", "a unit written again does not load");
                  u32 second_size = 0;
                  char* second = bytes_of(*again, a, second_size);
                  // Sizes are compared first, so memcmp never reads past the shorter block.
                  if (second_size != first_size || memcmp(first, second, first_size) != 0)
                    finding("round trip", "a unit written again loads to other bytes");
                  unit_resource::unload(nullptr, again, a, nullptr);
                  a.deallocate(first);
                  a.deallocate(second);
                });
  return 0;
}

}  // namespace tundra
