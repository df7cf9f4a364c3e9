/*
 * Checks how a mesh gets from shared data to draw commands. A MeshObject is built from a template
 * and a material resource and takes its own copy of a material for each batch. Its render twin is
 * made from it, and resolve() turns handles into pointers to the scene graph and the material
 * twins. render() then writes one command per batch into a RenderContext, which the tests decode
 * and compare with the graph's matrices. Handles therefore have to be bound and registered in the
 * lookup before resolve(), and resolve() has to come before render().
 */
#include <thread>

#include "engine/geometry/skinning.h"
#include "engine/material/material_editor.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/render_mesh_object.h"
#include "engine/renderer/render_scene_graph.h"
#include "engine/scene/mesh_geometry.h"
#include "engine/scene/mesh_object.h"
#include "drawing_fixture.h"
#include "state_fixture.h"
#include "tests/support/log_capture.h"

namespace tundra::test {
namespace {

// A geometry of two batches, "stone" (triangles 0-3) and "moss" (4-5), with its device resources;
// a material resource whose "stone" and "moss" draw with the shader "mesh"; a scene graph of
// three nodes at (0, 51, 0), (0, 0.5, 0) and (0, 200, 0), registered under handle 9.
class MeshObjectTest : public DrawingTest {
protected:
  // These three are heap objects held by reference, and a reference member frees nothing, so
  // TearDown has to delete them.
  MeshObjectTest()
      : geometry(*allocator.make_new<MeshGeometry>(allocator)),
        resource(*allocator.make_new<MaterialResource>(allocator)),
        streams(*allocator.make_new<StateStreams>(allocator)) {
    // A batch is given as name, first triangle and triangle count. The render batch counts its
    // start in indices instead, so "moss" at triangle 4 begins at index 4 * 3 = 12.
    geometry.batches.push_back({IdString32("stone"), 0, 4});
    geometry.batches.push_back({IdString32("moss"), 4, 2});
    // Six triangles take 18 indices at two bytes each, and the eight vertices take 12 bytes each,
    // which has to agree with the stride set below.
    geometry.index_data.resize(18 * 2);
    geometry.index_stream.count = 18;
    geometry.vertex_data.resize(8 * 12);
    geometry.vertex_stream.count = 8;
    geometry.vertex_stream.stride = 12;
    geometry.declaration.element_count = 1;
    // The device resources are made here, ahead of any twin, because a twin's batches carry the
    // handles that this step assigns.
    run([&](RenderResourceContext& rc) { geometry.create_render_resources(rc); });

    resource.materials.reserve(2);
    for (const char* name : {"stone", "moss"}) {
      MaterialSlot slot(allocator);
      slot.material.set_shader(IdString32("mesh"));
      resource.materials.insert(IdString32(name), slot);
    }
    // Sorted once, after both inserts and before the first lookup by name, which the MeshObject
    // constructor makes.
    resource.materials.sort();

    // The heights differ so that a matrix read back from a command tells which node it came from,
    // and they fall inside, before and beyond the camera's depth range.
    const Matrix4x4 nodes[3] = {translation(0, 51, 0), translation(0, 0.5f, 0), translation(0, 200, 0)};
    graph = allocator.make_new<RenderSceneGraph>(allocator, 3, nodes);
    lookup.objects[9] = graph;
    // Has to be the handle the graph is registered under in the lookup, since resolve() finds the
    // graph through it.
    templ.scene_graph = 9;
    templ.geometry = &geometry;
    templ.radius = 2.5f;
    templ.mesh_index = 1;
  }
  // Goes from users to what they use: the twins, then the graph, then the geometry's device
  // resources, and only then the geometry itself. The release needs a working device, so the base
  // class is torn down last.
  void TearDown() override {
    for (RenderObject* o : owned)
      allocator.make_delete(o);
    allocator.make_delete(graph);
    run([&](RenderResourceContext& rc) { geometry.release_render_resources(rc); });
    allocator.make_delete(&streams);
    allocator.make_delete(&resource);
    allocator.make_delete(&geometry);
    DrawingTest::TearDown();
  }

  // The mesh's materials bound under handles 20, 21, ... with render twins in the lookup.
  void bind_materials(MeshObject& mesh) {
    // Numbering starts at 20 on each call, so a second mesh replaces the first one's entries in
    // the lookup. Twins resolved earlier are unaffected, because they hold pointers and the
    // replaced materials stay alive in `owned` until TearDown.
    for (u32 i = 0; i < mesh.materials.size(); ++i) {
      streams.bind(mesh.materials[i].state, 20 + i);
      RenderMaterial* twin = allocator.make_new<RenderMaterial>(allocator, mesh.materials[i], *manager);
      owned.push_back(twin);
      lookup.objects[20 + i] = twin;
    }
  }
  // A registered render twin of a mesh on `node`.
  RenderMeshObject& twin(MeshObject& mesh, i32 node) {
    // The node and the material handles are set before the render twin is made from the mesh, and
    // resolve() comes last because it stops on a handle that is not initialized.
    mesh.node = node;
    bind_materials(mesh);
    RenderMeshObject* r = allocator.make_new<RenderMeshObject>(allocator, mesh);
    owned.push_back(r);
    r->resolve(lookup);
    return *r;
  }

  MeshGeometry& geometry;
  MaterialResource& resource;
  StateStreams& streams;
  RenderSceneGraph* graph;
  TableLookup lookup;
  // Tests build their meshes from this template and may change it first, as the skinning test does
  // with `skin`.
  MeshObject templ{allocator};
  // Render twins that TearDown deletes through the allocator. Only objects made with make_new may
  // go in, so the twins that tests keep on the stack stay out.
  std::vector<RenderObject*> owned;
};

// The constructor has already created the resources once, so nine messages are expected: three
// creations, three releases and three creations again. Ending in the created state matters,
// because TearDown releases once more.
TEST_F(MeshObjectTest, GeometryResourcesAreMadeAndReleasedInOrder) {
  run([&](RenderResourceContext& rc) { geometry.release_render_resources(rc); });
  run([&](RenderResourceContext& rc) { geometry.create_render_resources(rc); });
  const u32 expected[] = {resource_message::CREATE_INDEX_STREAM, resource_message::CREATE_VERTEX_DECLARATION,
                          resource_message::CREATE_VERTEX_STREAM, resource_message::RELEASE_INDEX_STREAM,
                          resource_message::RELEASE_VERTEX_DECLARATION, resource_message::RELEASE_VERTEX_STREAM,
                          resource_message::CREATE_INDEX_STREAM, resource_message::CREATE_VERTEX_DECLARATION,
                          resource_message::CREATE_VERTEX_STREAM};
  ASSERT_EQ(device->resource_messages.size(), std::size(expected));
  for (u32 i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(device->resource_messages[i].type, expected[i]) << i;
  EXPECT_EQ(geometry.vertex_stream.stream_type, u32(geometry::DATA));
  // The streams point at the geometry's own buffers and hold no copy, so the buffers have to
  // outlive them.
  EXPECT_EQ(geometry.vertex_stream.data.holder, &geometry.vertex_data);
  EXPECT_EQ(geometry.index_stream.data.holder, &geometry.index_data);
}

TEST_F(MeshObjectTest, MaterialsAreCopiedPerBatchByName) {
  // Taken before the mesh exists, so that the difference of 2 counts just its copies, whatever was
  // listed earlier.
  const u32 listed = render_globals::material_editor()->material_count();
  MeshObject mesh(allocator, templ, &resource);
  ASSERT_EQ(mesh.materials.size(), 2u);
  EXPECT_EQ(mesh.materials[0].shader(), IdString32("mesh"));
  EXPECT_EQ(mesh.mesh_index, 1u);
  EXPECT_EQ(mesh.radius, 2.5f);
  EXPECT_EQ(mesh.scene_graph, 9u);
  // Copies of the defaults, each a live material of its own.
  EXPECT_NE(&mesh.materials[0], &resource.material(IdString32("stone")));
  EXPECT_EQ(render_globals::material_editor()->material_count(), listed + 2);

  EXPECT_FATAL(MeshObject(allocator, templ, nullptr), "Unit has materials, but no material manager");
  // Only the name matters here: no material is called "gold", so construction stops at the lookup.
  // The batch is removed again below to restore the shared geometry.
  geometry.batches.push_back({IdString32("gold"), 6, 1});
  EXPECT_FATAL(MeshObject(allocator, templ, &resource),
               std::string("Assertion failed: mm.has_material(id)\nFailed looking up material ") +
                   IdString32("gold").to_string() + " in material manager");
  geometry.batches.pop_back();
}

TEST_F(MeshObjectTest, VisibilityGoesToTheTwinOnceBound) {
  MeshObject mesh(allocator, templ, &resource);
  // A single list, so that the mask in the message can be told from the default of VIEW | SHADOWS.
  mesh.visibility = MeshObject::SHADOWS;
  mesh.set_visibility(false);  // no render twin yet: nothing
  EXPECT_TRUE(streams.records().empty());
  streams.bind(mesh.state, 5);
  mesh.set_visibility(false);
  mesh.set_visibility(true);
  const std::vector<RecordedMessage> r = streams.records();
  ASSERT_EQ(r.size(), 2u);
  // The index doubles as the expected flag: message 0 hides the mesh and message 1 shows it.
  for (u32 i = 0; i < 2; ++i) {
    ASSERT_EQ(r[i].payload.size(), 16u);
    const auto m = r[i].as<MeshObject::VisibilityMessage>();
    EXPECT_EQ(r[i].type, 0u);
    EXPECT_EQ(m.head.receiver_type, u32(render_object_type::MESH_OBJECT));
    EXPECT_EQ(m.head.handle, 5u);
    EXPECT_EQ(m.lists, u32(MeshObject::SHADOWS));  // which of the render world's lists to change
    EXPECT_EQ(m.visible, i);
  }
}

TEST_F(MeshObjectTest, RenderTwinBatchesOverTheGeometry) {
  MeshObject mesh(allocator, templ, &resource);
  RenderMeshObject& r = twin(mesh, 2);
  EXPECT_EQ(r.type_id(), u32(render_object_type::MESH_OBJECT));
  EXPECT_EQ(r.radius(), 2.5f);
  EXPECT_EQ(r.visibility(), u32(MeshObject::VIEW | MeshObject::SHADOWS));
  EXPECT_EQ(r.scene_graph(), graph);
  EXPECT_EQ(r.world().v[13], 200.f);
  ASSERT_EQ(r.batches().size(), 2u);
  // Starts are in indices and counts in triangles: "stone" covers indices 0 to 11 with 4
  // triangles, "moss" starts at 12 with 2.
  const u32 firsts[] = {0, 12}, counts[] = {4, 2};
  for (u32 i = 0; i < 2; ++i) {
    const Batch& b = r.batches()[i].batch;
    ASSERT_EQ(b.resources.size(), 3u);
    EXPECT_EQ(b.resources[0].type, u32(RenderResource::INDEX_STREAM));
    EXPECT_EQ(b.resources[0].handle, geometry.index_stream.header.render_resource_handle);
    EXPECT_EQ(b.resources[1].type, u32(RenderResource::VERTEX_DECLARATION));
    EXPECT_EQ(b.resources[1].handle, geometry.declaration.header.render_resource_handle);
    EXPECT_EQ(b.resources[2].type, u32(RenderResource::VERTEX_STREAM));
    EXPECT_EQ(b.resources[2].handle, geometry.vertex_stream.header.render_resource_handle);
    EXPECT_EQ(b.primitive_type, u32(TRIANGLE_LIST));
    EXPECT_EQ(b.first_index, firsts[i]);
    EXPECT_EQ(b.primitive_count, counts[i]);
    EXPECT_EQ(b.vertex_count, 0u);
    EXPECT_EQ(b.instance_count, 1u);
    EXPECT_TRUE(b.copy_constants);
    EXPECT_EQ(r.batches()[i].material_handle, 20 + i);
    EXPECT_EQ(r.batches()[i].material, lookup.objects[20 + i]);
  }
}

TEST_F(MeshObjectTest, UnresolvableTwinsAreFatal) {
  MeshObject mesh(allocator, templ, &resource);
  RenderMeshObject unbound(allocator, mesh);  // its materials have no render twins
  EXPECT_FATAL(unbound.resolve(lookup), "Assertion failed: handle != RenderStateObject::NOT_INITIALIZED\nHandle not initialized");
  // Valid nodes are 0 to 2. The materials are bound this time, which leaves the node as the one
  // thing resolve() can object to.
  mesh.node = 3;  // the graph has three nodes
  bind_materials(mesh);
  RenderMeshObject outside(allocator, mesh);
  EXPECT_FATAL(outside.resolve(lookup), "Mesh node 3 is outside its scene graph of 3 nodes");
}

// Depth is (distance - 1) / 100 held to the range 0 to 1: 51 gives 0.5, 0.5 gives -0.005 and so 0,
// and 200 gives 1.99 and so 1. It belongs to the mesh's node, so both batches share it.
TEST_F(MeshObjectTest, RenderDrawsEachBatchWithItsOwnMatricesAndDepth) {
  struct Case {
    i32 node;
    f32 depth;
  } cases[] = {
      {0, 0.5f},  // (51 - near 1) / far 100
      {1, 0.f},   // behind the near plane
      {2, 1.f},   // beyond the far range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    MeshObject mesh(allocator, templ, &resource);
    RenderMeshObject& r = twin(mesh, c.node);
    const RenderMaterial& stone = *r.batches()[0].material;
    const ShaderData& live = *stone.instance().pass(0).data;
    // A snapshot of the material's live constants. Comparing it after the draw shows that render()
    // writes the object's matrices into the command and leaves the shared material alone.
    const std::vector<u8> before(live.data, live.data + live.shader->instance_size);
    context->reset();
    r.render(*context, camera, 0x40, nullptr);

    const std::vector<RecordedMessage> m = messages();
    ASSERT_EQ(m.size(), 2u);
    for (u32 i = 0; i < 2; ++i) {
      // The sort key joins three parts by OR: the pass's own bits, the 0x40 handed to render() and
      // the depth.
      EXPECT_EQ(context->sort_entries()[i].key, i64(PASS_KEY | 0x40 | RenderContext::depth_key(c.depth)));
      const BatchPayload p = m[i].as<BatchPayload>();
      EXPECT_EQ(p.sort_depth, c.depth);
      EXPECT_EQ(p.primitive_count, r.batches()[i].batch.primitive_count);
      // The command names the material's own data but carries the object's values.
      EXPECT_EQ(p.shader_data, r.batches()[i].material->instance().pass(0).data);
      // The offset counts from the start of the payload, and zero would mean that the command
      // carries no constants.
      ASSERT_NE(p.constants_offset, 0u);
      const u8* constants = m[i].payload.data() + p.constants_offset;
      expect_matrix(bound(constants, "mesh", 0), graph->world(u32(c.node)), "world");
      expect_matrix(bound(constants, "mesh", 1), camera.view, "view");
      expect_matrix(bound(constants, "mesh", 2), camera.projection, "projection");
    }
    EXPECT_EQ(std::vector<u8>(live.data, live.data + live.shader->instance_size), before);
  }

  // The template points at this same geometry, so the next mesh finds no batches and copies no
  // materials.
  geometry.batches.clear();  // a mesh without batches draws nothing
  MeshObject bare(allocator, templ, &resource);
  RenderMeshObject& r = twin(bare, 0);
  context->reset();
  r.render(*context, camera, 0, nullptr);
  EXPECT_TRUE(messages().empty());
}

TEST_F(MeshObjectTest, SkinnedMeshesFillThePaletteRelativeToTheirNode) {
  // Three joints on nodes 2, 0 and 1 with bind matrices that scale by 1, 2 and 3; the palette of
  // the "mesh" shader holds two.
  SkinData skin(allocator);
  // The node is pushed first, so the size read for the bind matrix is already 1, 2, 3 for the
  // three joints.
  for (const i32 node : {2, 0, 1}) {
    skin.joint_nodes.push_back(node);
    skin.bind_matrices.push_back(scaling(f32(skin.joint_nodes.size())));
  }
  // Built before the template gets its skin, which is what leaves this mesh unskinned.
  MeshObject plain(allocator, templ, &resource);
  RenderMeshObject& unskinned = twin(plain, 1);
  templ.skin = &skin;
  MeshObject mesh(allocator, templ, &resource);
  RenderMeshObject& skinned = twin(mesh, 1);
  EXPECT_EQ(skinned.skin(), &skin);
  EXPECT_EQ(unskinned.skin(), nullptr);

  const Matrix4x4 inverse_world = translation(0, -0.5f, 0);  // node 1 stands at (0, 0.5, 0)
  LogCapture log;
  // The second frame shows that the palette warning is logged once and not per draw: the skinned
  // mesh draws two batches in two frames, yet the log holds one line.
  for (u32 frame = 0; frame < 2; ++frame) {
    context->reset();
    skinned.render(*context, camera, 0, nullptr);
    unskinned.render(*context, camera, 0, nullptr);
    const std::vector<RecordedMessage> m = messages();
    ASSERT_EQ(m.size(), 4u);
    // Two batches for each of two meshes: commands 0 and 1 are the skinned mesh's, 2 and 3 the
    // plain one's.
    for (u32 i = 0; i < 4; ++i) {
      const BatchPayload p = m[i].as<BatchPayload>();
      const u8* constants = m[i].payload.data() + p.constants_offset;
      for (u32 k = 0; k < 2; ++k) {
        // Bind matrix, then the joint's world, then the inverse of the mesh node's world. Bone 0
        // has scale 1 on node 2, so its height comes out as 200 - 0.5 = 199.5.
        Matrix4x4 expected = binder_math::multiply(
            binder_math::multiply(skin.bind_matrices[k], graph->world(u32(skin.joint_nodes[k]))), inverse_world);
        if (i >= 2)
          expected = Matrix4x4{};  // nothing writes an unskinned mesh's palette
        expect_matrix(bound(constants, "mesh", 3 + k), expected, "bone");
      }
    }
  }
  EXPECT_EQ(log.text(), "warning [renderer] A skin of 3 joints is drawn with a palette of 2 bones: joints past it are left "
                        "out (mesh 1, node 1)\n");

  // The skin is shared by pointer, so this change reaches the next mesh. Constructing that mesh
  // succeeds; the joint is checked in resolve().
  skin.joint_nodes[1] = 3;  // the graph has three nodes
  MeshObject outside(allocator, templ, &resource);
  outside.node = 0;
  bind_materials(outside);
  RenderMeshObject r(allocator, outside);
  EXPECT_FATAL(r.resolve(lookup), "Joint node 3 of mesh node 0 is outside its scene graph of 3 nodes");
}

TEST_F(MeshObjectTest, JobsDrawingOneMaterialRecordTheirOwnMatrices) {
  MeshObject a_mesh(allocator, templ, &resource);
  RenderMeshObject& a = twin(a_mesh, 0);
  MeshObject b_mesh(allocator, templ, &resource);
  b_mesh.node = 2;
  // twin() would bind fresh materials, so the handles are set by hand to make both meshes resolve
  // to the same RenderMaterial objects.
  for (u32 i = 0; i < 2; ++i)  // both draw the first mesh's materials
    b_mesh.materials[i].state.handle = 20 + i;
  RenderMeshObject& b = *allocator.make_new<RenderMeshObject>(allocator, b_mesh);
  owned.push_back(&b);
  b.resolve(lookup);
  ASSERT_EQ(a.batches()[0].material, b.batches()[0].material);

  // Each thread records into a context of its own; the materials, the graph and the camera are
  // what they share.
  RenderContext* contexts[2] = {context, device->alloc_context()};
  contexts[1]->set_layer_configuration(&configuration, nullptr);
  // Repeated so that the two threads have a chance to overlap. With two batches per draw, each
  // context ends up with 400 commands.
  constexpr u32 DRAWS = 200;
  auto job = [&](RenderMeshObject* mesh, RenderContext* c) {
    for (u32 i = 0; i < DRAWS; ++i)
      mesh->render(*c, camera, 0, nullptr);
  };
  std::thread ta(job, &a, contexts[0]), tb(job, &b, contexts[1]);
  ta.join();
  tb.join();
  // The heights of nodes 0 and 2. A matrix that leaked from one job into the other would show the
  // other's height.
  const f32 expected_y[2] = {51.f, 200.f};
  for (u32 k = 0; k < 2; ++k) {
    const std::vector<RecordedMessage> m = decode_messages(*contexts[k], contexts[k]->start(), contexts[k]->write_position());
    ASSERT_EQ(m.size(), 2 * DRAWS);
    for (const RecordedMessage& msg : m) {
      const Matrix4x4 w = bound(msg.payload.data() + msg.as<BatchPayload>().constants_offset, "mesh", 0);
      ASSERT_EQ(w.v[13], expected_y[k]) << "context " << k;
    }
  }
  device->release_context(contexts[1]);
}

}  // namespace
}  // namespace tundra::test
