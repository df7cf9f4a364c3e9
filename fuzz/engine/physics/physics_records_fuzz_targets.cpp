/*
 * Feeds arbitrary bytes to the cooked mesh loaders, the stored physics record readers and the
 * physics compilers, and checks what they accept. Records take a round trip: read_record parses
 * one, has it written again through written and compares the bytes. The compile target first
 * builds a record from text against the fixed Scene, then sends its bytes down that same path. In
 * all three targets the first input byte selects the kind and the rest is the payload, so an input
 * needs at least one byte.
 */
#include "fuzz/engine/physics/physics_records_fuzz_targets.h"

#include <cstring>
#include <functional>

#include "engine/physics/actor_resource.h"
#include "engine/physics/physics_sdk.h"
#include "engine/scene/mesh_geometry.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/simplified_json.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/memory_globals.h"
#include "fuzz/support/fuzz_support.h"
#include "platform/physics/cooking.h"

namespace tundra {

namespace {

using namespace fuzz;

// Ends with the name "fuzz" that read_record gives the readers, so the two must change together.
const std::initializer_list<const char*> RECORD_ERRORS = {"Damaged physics record in fuzz "};
// The simplified-JSON reader's errors, and the compilers'.
const std::initializer_list<const char*> RECORD_COMPILE_ERRORS = {
    "End of string while skipping whitespace : ", "Unexpected character : ", "Arrays and objects nested deeper than ", "Unknown escape character : ",
    "Bad comment : ", "Assertion failed: ", "Mesh object not found ", "Unknown shape type ", "Unknown joint type ",
};

// The bytes a writer writes.
Vector<u8> written(Allocator& a, const std::function<void(OutputArchive&)>& write) {
  // The shared pointer owns the buffer; the raw pointer is kept only because copy_to is called on
  // the memory buffer type.
  MemoryOutputBuffer* memory = a.make_new<MemoryOutputBuffer>(a);
  SharedPtr<OutputBuffer> buffer(memory, a);
  {
    // The archive is gone before the flush below, so nothing it does on destruction can come after
    // the copy.
    OutputArchive out(buffer, a);
    write(out);
  }
  Vector<u8> bytes(a);
  bytes.resize(u32(buffer->flush()));
  memory->copy_to(bytes.data());
  return bytes;
}

// Reads a record of the kind from the bytes; when it is accepted, the bytes it writes must be
// those it read. Whether it was accepted.
bool read_record(u8 kind, const void* data, u32 size, Allocator& a, PhysicsSDK* sdk) {
  InputArchive archive(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(data, size), a), a);
  Vector<u8> again(a);
  bool ok = false;
  if (kind == 0) {
    ActorResource actor(a);
    ok = actor.read(archive, "fuzz");
    if (ok) {
      again = written(a, [&](OutputArchive& out) { actor.write(out); });
      // Creating and releasing are paired, and happen only when every mesh could be made;
      // destroy_meshes runs in either case, so a failed make_meshes is cleaned up too.
      if (sdk && actor.make_meshes(*sdk, "fuzz")) {
        actor.create_meshes(*sdk);
        actor.release_meshes(*sdk);
      }
      if (sdk)
        actor.destroy_meshes(*sdk);
    }
  } else if (kind == 1) {
    JointDesc joint;
    ok = joint.read(archive, "fuzz");
    if (ok)
      again = written(a, [&](OutputArchive& out) { joint.write(out); });
  } else {
    MoverDesc mover;
    ok = mover.read(archive, "fuzz");
    if (ok)
      again = written(a, [&](OutputArchive& out) { mover.write(out); });
  }
  // The length is compared with the position the reader reached, not with the input size, so bytes
  // after the record are allowed: a 40-byte record in a 50-byte input must write back exactly its
  // first 40.
  if (ok && (again.size() != archive.position() || memcmp(again.data(), data, again.size()) != 0))
    finding("records", "a record read does not write back the bytes it read");
  return ok;
}

// A unit of one node with a cube mesh: what the compilers are given.
struct Scene {
  explicit Scene(Allocator& a) : graph(a), geometry(a), renderables(a) {
    // A quarter turn about z (x goes to y, y to -x) with translation 1, 2, 3, so a compiler that
    // drops the node's pose does not get an identity by luck. The node is the root, hence the same
    // matrix as local and world.
    const Matrix4x4 m = {{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}};
    graph.local.push_back(m);
    graph.world.push_back(m);
    graph.parents.push_back(SceneGraph::ROOT);
    graph.names.push_back(IdString32("root"));
    geometry.declaration.element_count = 1;
    geometry.declaration.elements[0].format = 2;
    const f32 corners[8][3] = {{-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1},
                               {-1, -1, 1},  {1, -1, 1},  {-1, 1, 1},  {1, 1, 1}};
    // Twelve triangles, two to a face. A corner's number gives its signs: bit 0 is x, bit 1 is y,
    // bit 2 is z, so corner 5 (binary 101) is 1, -1, 1.
    const u16 indices[] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                           2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    geometry.vertex_data.resize(sizeof corners);
    memcpy(geometry.vertex_data.data(), corners, sizeof corners);
    geometry.vertex_stream.count = 8;
    geometry.vertex_stream.stride = 12;
    geometry.index_data.resize(sizeof indices);
    memcpy(geometry.index_data.data(), indices, sizeof indices);
    geometry.index_stream.count = 36;
    geometry.bounds_min = {-1, -1, -1};
    geometry.bounds_max = {1, 1, 1};
    geometry.radius = 1.7320508f;
    // The entry is given the addresses of this object's own members, so a Scene must stay where it
    // was built.
    renderables.push_back({IdString32("cube"), {0, &graph}, &geometry});
  }

  SceneGraph graph;
  MeshGeometry geometry;
  Vector<Renderable> renderables;
};

}  // namespace

int fuzz_cooked_mesh(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1u << 20)
    return 0;
  ensure_memory_globals();
  // The lowest bit decides: a first byte of 3 means a convex hull, 2 a triangle mesh.
  const bool convex = data[0] & 1;
  in_both_modes({}, [&](Allocator& a) {
    PhysicsSDK sdk(nullptr, a);
    const char* error = nullptr;
    if (convex) {
      if (physics::ConvexMesh* m = sdk.create_convex_mesh(data + 1, u32(size - 1), &error)) {
        // Written as a negated comparison so that a NaN volume is caught as well as zero or a
        // negative one.
        if (!(m->mass_properties().volume > 0.0))
          finding("cooked convex", "a hull accepted without volume");
        sdk.release_convex_mesh(m);
      }
    } else if (physics::TriangleMesh* m = sdk.create_triangle_mesh(data + 1, u32(size - 1), &error)) {
      f32 fraction = 0.0f;
      u32 triangle = 0;
      // The ray runs diagonally through the origin. The triangle index means something only on a
      // hit, and must then be below the count.
      if (m->raycast({-100, -100, -100}, {100, 100, 100}, fraction, triangle) && triangle >= m->triangle_count())
        finding("cooked mesh", "a ray hit a triangle past the mesh");
      sdk.release_triangle_mesh(m);
    }
  });
  return 0;
}

int fuzz_actor_records(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1u << 20)
    return 0;
  ensure_memory_globals();
  in_both_modes(RECORD_ERRORS, [&](Allocator& a) {
    PhysicsSDK sdk(nullptr, a);
    read_record(data[0] % 3, data + 1, u32(size - 1), a, &sdk);
  });
  return 0;
}

int fuzz_physics_compile(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1u << 16)
    return 0;
  ensure_memory_globals();
  const u8 kind = data[0] % 3;
  const char* text = reinterpret_cast<const char*>(data + 1);
  in_both_modes(RECORD_COMPILE_ERRORS, [&](Allocator& a) {
    Scene scene(a);
    DynamicConfigValue element(a);
    // The text starts one byte into the input, so its end is data + size; a one-byte input gives
    // an empty text.
    parse_simplified_json(text, text + size - 1, element);
    Vector<u8> bytes(a);
    if (kind == 0) {
      ActorResource actor(a);
      actor_resource::compile(actor, element, scene.renderables, scene.graph, "fuzz.physics");
      bytes = written(a, [&](OutputArchive& out) { actor.write(out); });
    } else if (kind == 1) {
      JointDesc joint;
      joint_desc::compile(joint, element, "fuzz.physics");
      bytes = written(a, [&](OutputArchive& out) { joint.write(out); });
    } else {
      MoverDesc mover;
      mover_desc::compile(mover, element, "fuzz.physics");
      bytes = written(a, [&](OutputArchive& out) { mover.write(out); });
    }
    // What a compiler wrote must read back, even past its errors where the reporter returned.
    ErrorModeScope throwing(ERROR_MODE_THROW);
    try {
      // No SDK is passed, so an actor is read and compared here without making its meshes.
      if (!read_record(kind, bytes.data(), bytes.size(), a, nullptr))
        finding("compile", "a compiled record was refused");
    } catch (const std::runtime_error& e) {
      finding("a compiled record was refused", e.what());
    }
  });
  return 0;
}

}  // namespace tundra
