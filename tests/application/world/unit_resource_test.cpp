/*
 * These tests check how a unit resource is stored and loaded again. A unit is built in memory
 * through the fixture's helpers, written to bytes with an output archive and passed to the
 * resource's load callback, and what comes back is written again and compared byte for byte. The
 * refusal tests damage either the finished bytes or the unit before it is written, and expect a
 * fatal message with exact wording in nearly every case. Units built here are released with
 * destroy(), while units that came from load() are released with unload().
 */
#include "application/world/unit_resource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/shared_ptr.h"
#include "tests/support/fuzz_corpus.h"
#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// Both fatal message prefixes in expect_refused() are built from this text, and load() passes its
// hash as the resource name.
constexpr const char* NAME = "units/test";
const Matrix4x4 IDENTITY = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

// Copies the bytes as they lie in memory, so the result is little-endian on a little-endian
// machine, where 61 becomes 3D 00 00 00.
std::string le32(u32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The fixture holds the builders and the write and load helpers. The numbers inside the expected
// messages follow from what full() builds, so a change there means changing those texts too.
class UnitResourceTest : public test::TracedTest {
protected:
  UnitResource* make() { return allocator.make_new<UnitResource>(allocator); }
  void destroy(UnitResource* r) { allocator.make_delete(r); }

  // Three nodes: root "body", its child "arm", the child's child "hand".
  void add_nodes(UnitResource& r) {
    const char* names[] = {"body", "arm", "hand"};
    for (i32 i = 0; i < 3; ++i) {
      Matrix4x4 m = IDENTITY;
      // Element 12 is the x translation, so the three nodes have matrices that differ: x is 0, 1
      // and 2.
      m.v[12] = f32(i);
      r.scene_graph.local.push_back(m);
      r.scene_graph.world.push_back(m);
      // Gives the parents -1, 0 and 1. Each parent comes before its child, which is the order the
      // load insists on.
      r.scene_graph.parents.push_back(i - 1);
      r.scene_graph.names.push_back(IdString32(names[i]));
    }
  }

  // `vertices` positions of three floats; 16-bit indices unless wide.
  MeshGeometry& add_mesh(UnitResource& r, u32 vertices, const std::vector<u32>& indices, bool wide = false) {
    // The mesh is allocated on its own and the vector holds only the pointer, so the returned
    // reference stays good when further meshes are added. full() depends on this when it keeps
    // `body` while adding `arm`.
    MeshGeometry* m = r.meshes.push_back(allocator.make_new<MeshGeometry>(allocator));
    // Three 4-byte floats make 12 bytes a vertex, so 4 vertices need 48 bytes. The load compares
    // this size with count times stride.
    m->vertex_data.resize(vertices * 12);
    for (u32 i = 0; i < m->vertex_data.size(); ++i)
      m->vertex_data[i] = u8(i);
    m->vertex_stream.count = vertices;
    m->vertex_stream.stride = 12;
    m->vertex_stream.stream_type = 3;
    // Only element 1 is filled in. Element 0 keeps its default values, which the stored layout
    // test expects to be written as zeros.
    m->declaration.element_count = 2;
    m->declaration.elements[1] = VertexElement{1, 2, 1, 0, 1, {}};
    m->index_stream.count = u32(indices.size());
    // For indices the stride is a code and not a byte count: 0 stands for 2-byte indices and 1 for
    // 4-byte ones.
    m->index_stream.stride = wide ? 1 : 0;
    for (const u32 i : indices) {
      const u32 at = m->index_data.size();
      m->index_data.resize(at + (wide ? 4 : 2));
      // In the narrow case only the first two bytes of the u32 are copied. These are its low half
      // on a little-endian machine, so narrow indices must stay below 65536.
      memcpy(m->index_data.data() + at, &i, wide ? 4 : 2);
    }
    // One batch covers the whole mesh, starting at triangle 0. Six indices give 2 triangles.
    m->batches.push_back(MeshGeometryBatch{IdString32("stone"), 0, u32(indices.size() / 3)});
    m->bounds_min = {-1.f, -2.f, -3.f};
    m->bounds_max = {1.f, 2.f, 3.f};
    // Slightly more than the distance from the origin to a corner of the bounds, which is the
    // square root of 14, about 3.742. The value 3.75 has an exact binary form.
    m->radius = 3.75f;
    return *m;
  }

  // The mesh and skin are stored as plain pointers and must be records of the same unit, because
  // the writer turns them into ordinals and stops on a pointer it has not written. A null skin is
  // allowed, but a null mesh is refused on load.
  MeshObject& add_renderable(UnitResource& r, const char* name, i32 node, const MeshGeometry* mesh,
                             const SkinData* skin) {
    MeshObject* m = r.renderables.push_back(allocator.make_new<MeshObject>(allocator));
    m->name = IdString32(name);
    m->node = node;
    m->geometry = mesh;
    m->skin = skin;
    m->visibility = MeshObject::VIEW;
    return *m;
  }

  // A unit with every kind of record.
  UnitResource* full() {
    // Ordinals run through the records in the order they are written: the meshes take 1 and 2, the
    // skin 3, the unit node 4 and the renderables 5 to 7. Adding a record of one of these kinds
    // shifts the ordinals expected by the tests.
    UnitResource& r = *make();
    add_nodes(r);
    MeshGeometry& body = add_mesh(r, 4, {0, 1, 2, 2, 3, 0});
    // Uses wide indices, so a full unit carries both index widths.
    MeshGeometry& arm = add_mesh(r, 3, {0, 1, 2}, true);
    SkinData* skin = r.skins.push_back(allocator.make_new<SkinData>(allocator));
    skin->bind_matrices.push_back(IDENTITY);
    skin->bind_matrices.push_back(IDENTITY);
    skin->joint_nodes.push_back(1);
    skin->joint_nodes.push_back(2);
    UnitNode* hand = r.nodes.push_back(allocator.make_new<UnitNode>());
    hand->name = IdString32("hand");
    hand->node.index = 2;
    add_renderable(r, "body", 0, &body, nullptr);
    // The returned reference lets the caller replace the default visibility. The two flags
    // together make 3, which the round trip test expects.
    add_renderable(r, "arm", 1, &arm, skin).visibility = MeshObject::VIEW | MeshObject::SHADOWS;
    // A second renderable with the name "arm" but the other mesh. It lets the round trip test show
    // that a lookup by name takes the first match.
    add_renderable(r, "arm", 1, &body, nullptr).visibility = 0;
    for (const char* name : {"hull", "fin"}) {
      ActorResource* actor = r.actors.push_back(allocator.make_new<ActorResource>(allocator));
      actor->name = IdString32(name);
      actor->node = IdString32("body");
      ShapeResource& sphere = actor->shapes.push_back(ShapeResource(allocator));
      sphere.geometry[0] = 0.5f;
      sphere.material = IdString32("stone");
    }
    JointDesc& joint = r.joints.push_back(JointDesc());
    joint.name = IdString32("hinge");
    joint.type = JOINT_REVOLUTE;
    joint.actor_1 = IdString32("hull");
    r.movers.push_back(MoverDesc()).radius = 0.25f;
    // The pair holds indices into the actors, so both must be below 2 here.
    r.disabled_collision_pairs.push_back(CollisionPair{1, 0});
    Camera* camera = r.cameras.push_back(allocator.make_new<Camera>());
    camera->name = IdString32("eye");
    camera->node = 2;
    // The field of view is in radians: 0.785 is about 45 degrees and lies within the 0.001 to 3.14
    // that the load accepts.
    camera->values = {0.1f, 1000.f, 0.785f, 0.f};
    camera->projection_type = 0;
    Light* light = r.lights.push_back(allocator.make_new<Light>());
    light->name = IdString32("lamp");
    light->node = 1;
    light->values = {{0.5f, 0.25f, 1.f}, 1.f, 9.f, 2.f, 0.f, 0.785f, 1, 1};
    for (const char* name : {"on_hit", "on_fire"}) {
      UnitScriptEvent e(allocator);
      e.name = IdString32(name);
      e.object = String(allocator, name);
      r.script_events.insert(e.name.id(), e);
    }
    // The writer asserts that its maps are sorted, so every insert must be followed by a sort
    // before the unit is written.
    r.script_events.sort();
    r.animation_blender_bones = String(allocator, "units/arm");
    const f32 ten = 10.f;
    r.data.add(DynamicData::ROOT, 7, 2, 4, &ten);
    const u32 table = r.data.add_table(DynamicData::ROOT, 8);
    // The size of 3 counts the terminating zero of "ab".
    r.data.add(table, 0, 3, 3, "ab");
    VisibilityGroup group(allocator);
    group.name = IdString32("limbs");
    // The group lists renderables by index, not meshes, despite the field's name. Indices 1 and 2
    // are the two renderables called "arm".
    group.meshes.push_back(1);
    group.meshes.push_back(2);
    r.visibility_groups.insert(group.name.id(), group);
    r.visibility_groups.sort();
    return &r;
  }

  // `after` runs while the archive is still alive, so a test can ask it which ordinal a record was
  // given. The raw `memory` pointer is kept for copy_to(), while the shared pointer owns the
  // buffer.
  std::string bytes_of(const UnitResource& r, const std::function<void(OutputArchive&)>& after = {}) {
    MemoryOutputBuffer* memory = allocator.make_new<MemoryOutputBuffer>(allocator);
    SharedPtr<OutputBuffer> buffer(memory, allocator);
    {
      OutputArchive out(buffer, allocator);
      r.serialize(out);
      if (after)
        after(out);
    }
    // The inner scope has ended, so the archive is gone before the buffer is flushed. flush()
    // gives the number of bytes, and the string is made that long, filled with zeros, before the
    // copy overwrites it.
    std::string bytes(buffer->flush(), 0);
    memory->copy_to(bytes.data());
    return bytes;
  }

  // The load callback over the bytes, without render resources.
  UnitResource* load(const std::string& bytes) {
    InputArchive in(
        SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), allocator),
        allocator);
    const IdString64 name(NAME);
    return static_cast<UnitResource*>(unit_resource::load(nullptr, &name, in, allocator, nullptr));
  }
  void unload(UnitResource* r) { unit_resource::unload(nullptr, r, allocator, nullptr); }

  // The bytes are refused naming the resource (the physics records name it in their own words).
  void expect_refused(const std::string& bytes, const std::string& problem = "") {
    // Loads the bytes twice. The first load is run for its fatal message; the second runs with
    // errors that return, and must give null instead of a half-read unit. With an empty `problem`
    // only the start of the message is compared, otherwise the whole text must match.
    const std::string message = test::fatal_message([&] { load(bytes); });
    const std::string corrupt = std::string("Corrupt unit resource ") + NAME;
    const std::string physics = std::string("Damaged physics record in ") + NAME;
    if (problem.empty())
      EXPECT_TRUE(message.starts_with(corrupt) || message.starts_with(physics)) << message;
    else
      EXPECT_EQ(message, corrupt + ": " + problem);
    test::ReturningErrors returning;
    EXPECT_EQ(load(bytes), nullptr);
  }

  // With TUNDRA_WRITE_UNIT_CORPUS set, the stream becomes an entry of the unit fuzzer's corpus.
  static void keep(const std::string& name, const std::string& bytes) {
    test::write_corpus_entry_if("TUNDRA_WRITE_UNIT_CORPUS", TUNDRA_UNIT_CORPUS "/unit_load", name, bytes);
  }

  // The bytes of a full unit after `change`.
  std::string full_bytes(const std::function<void(UnitResource&)>& change) {
    // The change is made before writing, so the damage passes through the ordinary writer. It must
    // therefore leave the maps marked as sorted and point only at records of this unit or at null,
    // or the writer would stop before there are bytes to load.
    UnitResource* r = full();
    change(*r);
    const std::string bytes = bytes_of(*r);
    destroy(r);
    return bytes;
  }
};

TEST_F(UnitResourceTest, EveryRecordRoundTripsAndOrdinalsRunAcrossKinds) {
  UnitResource* r = full();
  u32 skin_ordinal = 0, node_ordinal = 0;
  const std::string bytes = bytes_of(*r, [&](OutputArchive& out) {
    skin_ordinal = out.pointer_index(r->skins[0]);
    node_ordinal = out.pointer_index(r->nodes[0]);
  });
  // The two meshes are counted first, which makes the skin 3 and the unit node 4: one count runs
  // on across the kinds.
  EXPECT_EQ(skin_ordinal, 3u);
  EXPECT_EQ(node_ordinal, 4u);
  destroy(r);

  UnitResource* back = load(bytes);
  ASSERT_NE(back, nullptr);
  // Equal bytes cover all the stored values at once. The checks below look at the loaded object
  // itself, above all that its pointers lead to its own records.
  EXPECT_EQ(bytes_of(*back), bytes);
  EXPECT_EQ(back->name, IdString64(NAME));
  ASSERT_EQ(back->renderables.size(), 3u);
  EXPECT_EQ(back->renderables[0]->geometry, back->meshes[0]);
  EXPECT_EQ(back->renderables[0]->skin, nullptr);
  EXPECT_EQ(back->renderables[1]->geometry, back->meshes[1]);
  EXPECT_EQ(back->renderables[1]->skin, back->skins[0]);
  EXPECT_EQ(back->renderables[1]->visibility, 3u);
  // Names come back as ids without text.
  EXPECT_EQ(back->renderables[1]->name, IdString32("arm"));
  EXPECT_EQ(back->renderables[1]->name.text(), nullptr);
  // Two renderables are called "arm" and the first one's mesh is returned. "hand" is the name of a
  // unit node and not of a renderable, so it finds nothing.
  EXPECT_EQ(back->mesh(IdString32("arm")), back->meshes[1]);
  EXPECT_EQ(back->mesh(IdString32("hand")), nullptr);
  EXPECT_EQ(back->meshes[1]->index_stream.stride, 1u);
  EXPECT_EQ(back->meshes[0]->declaration.elements[1].per_instance, 1u);
  EXPECT_FLOAT_EQ(back->meshes[0]->radius, 3.75f);
  EXPECT_EQ(back->nodes[0]->node.graph, nullptr);
  EXPECT_EQ(back->actors[1]->name, IdString32("fin"));
  EXPECT_EQ(back->joints[0].type, u32(JOINT_REVOLUTE));
  EXPECT_EQ(back->cameras[0]->projection_type, 0u);
  EXPECT_FLOAT_EQ(back->lights[0]->values.falloff_end, 9.f);
  EXPECT_EQ(back->script_events.entry(0).value.function.size(), 0u);
  EXPECT_TRUE(back->script_events.is_sorted());
  EXPECT_STREQ(back->animation_blender_bones.c_str(), "units/arm");
  u32 link;
  // Root key 8 leads to the nested table, and key 0 inside it holds the string "ab".
  EXPECT_GE(back->data.find(back->data.table(DynamicData::ROOT, 8), 0, link), 0);
  EXPECT_TRUE(back->visibility_groups.has(IdString32("limbs").id()));
  unload(back);
}

TEST_F(UnitResourceTest, AnEmptyUnitWritesZeroCountsTheEmptyDataImageAndEmptyStrings) {
  UnitResource* r = make();
  std::string expected = le32(61);
  for (u32 i = 0; i < 17; ++i)
    expected += le32(0);
  // The 8 is the size of the script data image, and the next two words are the image itself,
  // beginning with its root link. The last zero is the closing count. The whole stream is 4 + 68 +
  // 16 = 88 bytes.
  expected += le32(8) + le32(0xFFFFFFFFu) + le32(0) + le32(0);
  const std::string bytes = bytes_of(*r);
  EXPECT_EQ(bytes, expected);
  destroy(r);
  UnitResource* back = load(bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(bytes_of(*back), bytes);
  unload(back);
}

// A mesh record, written out field by field here: the vertex data, its stream (type, buffer
// kind, count, stride), the declaration, the index stream (type, buffer kind, stride, count), the
// index data, the batches and the bounds.
TEST_F(UnitResourceTest, AMeshIsWrittenInItsStoredLayout) {
  UnitResource* r = make();
  const MeshGeometry& m = add_mesh(*r, 4, {0, 1, 2, 2, 3, 0});
  const auto f32_bytes = [](f32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  std::string expected = le32(61) + le32(1) + le32(48);
  for (u32 i = 0; i < 48; ++i)
    expected += char(i);
  expected += le32(3) + le32(0) + le32(4) + le32(12);
  // Each vertex element takes four words and one byte, 17 bytes in all. This is element 0 with its
  // defaults, after the element count of 2.
  expected += le32(2) + le32(0) + le32(0) + le32(0) + le32(0) + char(0);
  expected += le32(1) + le32(2) + le32(1) + le32(0) + char(1);
  // The stream type is read from the mesh because add_mesh() leaves it at its default. `m` belongs
  // to the unit, so this has to happen before destroy().
  expected += le32(m.index_stream.stream_type) + le32(0) + le32(0) + le32(6);
  // Six 2-byte indices make 12 bytes. The explicit length is needed because the text would
  // otherwise end at its first zero byte.
  expected += le32(12) + std::string("\0\0\1\0\2\0\2\0\3\0\0\0", 12);
  expected += le32(1) + le32(IdString32("stone").id()) + le32(0) + le32(2);
  for (const f32 v : {-1.f, -2.f, -3.f, 1.f, 2.f, 3.f, 3.75f})
    expected += f32_bytes(v);
  const std::string bytes = bytes_of(*r);
  destroy(r);
  // Only the beginning is compared, since the unit's other counts follow the mesh.
  EXPECT_EQ(bytes.substr(0, expected.size()), expected);
}

TEST_F(UnitResourceTest, WritingUnsortedMapsOrUnwrittenRecordsIsFatal) {
  UnitResource* r = full();
  UnitScriptEvent e(allocator);
  // An insert after full() has sorted the map leaves it unsorted again, which is what the writer
  // must notice.
  r->script_events.insert(1, e);
  EXPECT_FATAL(bytes_of(*r), "Assertion failed: map.is_sorted()\nSortMap not sorted");
  // Sorting again removes the first cause, so the next failure can only come from the stray mesh.
  r->script_events.sort();
  MeshGeometry stray(allocator);
  const MeshGeometry* kept = r->renderables[0]->geometry;
  // `stray` is not in the unit's mesh list, so the writer has no ordinal for it.
  r->renderables[0]->geometry = &stray;
  EXPECT_FATAL(bytes_of(*r), "Assertion failed: _pointers.has(p)\n");
  r->renderables[0]->geometry = kept;
  destroy(r);
}

TEST_F(UnitResourceTest, OtherVersionsAreTheVersionError) {
  UnitResource* r = make();
  std::string bytes = bytes_of(*r);
  destroy(r);
  // The version is the first word. The rest stays a valid empty unit, so the version alone causes
  // the error.
  bytes.replace(0, 4, le32(59));
  EXPECT_FATAL(load(bytes), "Assertion failed: version == VERSION\nversion error: unit units/test is "
                            "version 59, not 61");
}

TEST_F(UnitResourceTest, DamagedStreamsAreRefusedNamingTheResource) {
  const std::string good = full_bytes([](UnitResource&) {});
  keep("every record kind", good);
  // Every truncation, and a byte too many.
  for (size_t size = 0; size < good.size(); ++size) {
    SCOPED_TRACE(size);
    expect_refused(good.substr(0, size));
  }
  expect_refused(good + "x", "1 bytes after the visibility groups");

  // Counts beyond the data: the meshes, the first mesh's vertex bytes.
  const struct {
    const char* what;
    // A full unit with one word replaced, so all later offsets stay the same. The version is at 0,
    // the mesh count at 4, the vertex byte count at 8 and the 48 vertex bytes at 12. The four
    // stream words start at 60, which puts the element count at 76.
    std::string bytes;
    const char* problem;
  } patched[] = {
      {"mesh count beyond the data", std::string(good).replace(4, 4, le32(0x40000000)),
       "a count of 1073741824 beyond the data"},
      {"vertex bytes beyond the data", std::string(good).replace(8, 4, le32(0xFFFFFFFFu)),
       "a count of 4294967295 beyond the data"},
      // 17 vertex elements: the count follows the vertex bytes and the four stream words.
      {"17 vertex elements", std::string(good).replace(12 + 48 + 16, 4, le32(17)), "mesh 0 declares 17 vertex elements"},
  };
  for (const auto& p : patched) {
    SCOPED_TRACE(p.what);
    expect_refused(p.bytes, p.problem);
    keep(p.what, p.bytes);
  }

  struct Case {
    const char* what;
    // Applied to a fresh full() unit, so one case cannot affect the next.
    std::function<void(UnitResource&)> change;
    // The text after the resource's name. In the ordinal cases a pointer is cast to another kind:
    // the skin is written as 3, the second mesh as 2 and the last renderable as 7, and the load
    // must notice that the kind is wrong.
    std::string problem;
  };
  // The numbers follow from full(). Mesh 0 has 4 vertices, so index 4 is the first bad one, and a
  // count of 5 would need 60 bytes where 48 are stored. Mesh 1 keeps 12 bytes for 3 indices; read
  // as 2-byte indices they would take 6, and the mismatch is refused although there are bytes
  // enough. Its single triangle is number 0, so a batch starting at 1 runs past the end.
  const Case cases[] = {
      {"index at the vertex count", [](UnitResource& r) { memset(r.meshes[0]->index_data.data(), 4, 1); },
       "mesh 0 has index 4 at or past its 4 vertices"},
      // What the device would refuse only as it makes the declaration on the render thread.
      {"a vertex element of no semantic", [](UnitResource& r) { r.meshes[0]->declaration.elements[1].semantic = 9; },
       "mesh 0 vertex element 1 has semantic 9, type 2 and input slot 0, which no device draws with"},
      {"a vertex element of no type", [](UnitResource& r) { r.meshes[0]->declaration.elements[1].format = 11; },
       "mesh 0 vertex element 1 has semantic 1, type 11 and input slot 0, which no device draws with"},
      {"a vertex element past the input slots", [](UnitResource& r) { r.meshes[0]->declaration.elements[0].input_slot = 16; },
       "mesh 0 vertex element 0 has semantic 0, type 0 and input slot 16, which no device draws with"},
      {"batch past the indices", [](UnitResource& r) { r.meshes[1]->batches[0].first_triangle = 1; },
       "mesh 1 batch 0 lies past its indices"},
      {"vertex bytes short of the count", [](UnitResource& r) { r.meshes[0]->vertex_stream.count = 5; },
       "mesh 0 has 48 bytes for 5 vertices of 12"},
      {"index bytes short of the count", [](UnitResource& r) { r.meshes[1]->index_stream.stride = 0; },
       "mesh 1 has 12 bytes for 3 indices"},
      {"parent after its child", [](UnitResource& r) { r.scene_graph.parents[1] = 2; },
       "scene graph node 1 has parent 2"},
      {"its own parent", [](UnitResource& r) { r.scene_graph.parents[1] = 1; }, "scene graph node 1 has parent 1"},
      {"graph vectors of different lengths", [](UnitResource& r) { r.scene_graph.names.pop_back(); },
       "the scene graph's vectors differ in length"},
      {"513 nodes",
       [](UnitResource& r) {
         SceneGraph& g = r.scene_graph;
         // Starts from the 3 nodes of full() and stops at the first count over the limit, which is
         // 513. All four vectors grow together, because different lengths would be refused with
         // another message.
         while (g.node_count() <= SceneGraph::MAX_NODES) {
           g.local.push_back(IDENTITY);
           g.world.push_back(IDENTITY);
           g.parents.push_back(SceneGraph::ROOT);
           g.names.push_back(IdString32());
         }
       },
       "513 scene graph nodes"},
      {"skin joint node", [](UnitResource& r) { r.skins[0]->joint_nodes[1] = 3; }, "skin 0 names node 3 of 3"},
      {"unit node index", [](UnitResource& r) { r.nodes[0]->node.index = -1; }, "node 0 names node -1 of 3"},
      {"renderable node index", [](UnitResource& r) { r.renderables[2]->node = 3; },
       "renderable 2 names node 3 of 3"},
      {"camera node index", [](UnitResource& r) { r.cameras[0]->node = 7; }, "camera 0 names node 7 of 3"},
      {"light node index", [](UnitResource& r) { r.lights[0]->node = 3; }, "light 0 names node 3 of 3"},
      // Values the unit's table refuses in a source are refused in the compiled bytes.
      {"light type", [](UnitResource& r) { r.lights[0]->values.type = 3; },
       "light 0 has the type 3, where 0 to 2 (omni, spot, directional) is wanted"},
      {"negative falloff", [](UnitResource& r) { r.lights[0]->values.falloff_end = -1.f; },
       "light 0 has the falloff_end -1, where a number of 0 or more is wanted"},
      {"colour of no number", [](UnitResource& r) { r.lights[0]->values.color.y = NAN; },
       "light 0 has the color nan, where an array of 3 numbers of 0 or more is wanted"},
      {"field of view in degrees", [](UnitResource& r) { r.cameras[0]->values.vertical_fov = 60.f; },
       "camera 0 has the vertical_fov 60, where a number from 0.001 to 3.14 is wanted"},
      {"mesh ordinal naming a skin",
       [](UnitResource& r) { r.renderables[0]->geometry = reinterpret_cast<MeshGeometry*>(r.skins[0]); },
       "ordinal 3 names no record of its kind"},
      {"skin ordinal naming a mesh",
       [](UnitResource& r) { r.renderables[0]->skin = reinterpret_cast<SkinData*>(r.meshes[1]); },
       "ordinal 2 names no record of its kind"},
      {"skin ordinal naming the renderable itself",
       [](UnitResource& r) { r.renderables[2]->skin = reinterpret_cast<SkinData*>(r.renderables[2]); },
       "ordinal 7 names no record of its kind"},
      {"renderable without a mesh", [](UnitResource& r) { r.renderables[0]->geometry = nullptr; },
       "renderable 0 has no mesh"},
      {"collision pair", [](UnitResource& r) { r.disabled_collision_pairs[0].second = 2; },
       "collision pair 0 names actors 1 and 2 of 2"},
      {"events out of order", [](UnitResource& r) { r.script_events.entry(1).value.name = IdString32(0u); },
       "script event 1 is out of order"},
      {"group index", [](UnitResource& r) { r.visibility_groups.entry(0).value.meshes[1] = 3; },
       "visibility group 0 names renderable 3 of 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = full_bytes(c.change);
    expect_refused(bytes, c.problem);
    keep(c.what, bytes);
  }

  // A script-data image whose root link points past it: the empty unit's image follows its 17
  // zero counts and the image size.
  UnitResource* r = make();
  std::string empty = bytes_of(*r);
  destroy(r);
  // Offset 76 comes after the version, the 17 counts and the image size, and holds the image's
  // root link. The new value 0x100 is 256, far past an image of 8 bytes.
  empty.replace(4 + 17 * 4 + 4, 4, le32(0x100));
  expect_refused(empty, "the script data image is damaged");
  keep("script data image", empty);
}

}  // namespace
}  // namespace tundra
