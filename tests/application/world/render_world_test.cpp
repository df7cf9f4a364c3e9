#include "world_fixture.h"

namespace tundra::test {
namespace {

// A render object of a kind the world keeps but has no class for here.
struct Plain : RenderObject {
  explicit Plain(u32 type) : RenderObject(type) {}
};

class RenderWorldTest : public WorldTest {};

TEST_F(RenderWorldTest, RegistrationPutsEachObjectInItsLists) {
  SceneGraph& graph = make_scene_graph({translation(1, 2, 3), translation(4, 5, 6)});
  MeshObject& seen = make_mesh(graph.state.handle, 1, MeshObject::VIEW, 2.5f);
  MeshObject& caster = make_mesh(graph.state.handle, 0, MeshObject::SHADOWS);
  MeshObject& both = make_mesh(graph.state.handle, 0, MeshObject::VIEW | MeshObject::SHADOWS);
  MeshObject& hidden = make_mesh(graph.state.handle, 0, 0);
  lights.emplace_back();
  lights[0].node = 1;
  lights[0].scene_graph = graph.state.handle;
  lights[0].values.falloff_end = 7.f;
  make<RenderLight>(lights[0].state, lights[0]);
  Holder &drawer = hold(), &gui = hold();
  make<RenderLineObjectDrawer>(drawer.state, world.allocator(), *manager);
  make<Plain>(gui.state, u32(render_object_type::GUI));
  cameras.emplace_back();
  cameras[0].scene_graph = graph.state.handle;
  make<RenderCamera>(cameras[0].state, cameras[0]);
  apply();

  const u32 s = index_of(seen.state.handle), c = index_of(caster.state.handle), b = index_of(both.state.handle);
  EXPECT_EQ(ids(world.view_list()), (std::vector<u32>{s, b}));
  EXPECT_EQ(ids(world.shadow_caster_list()), (std::vector<u32>{c, b}));
  EXPECT_NE(index_of(hidden.state.handle), ~0u) << "in no list, but registered";
  EXPECT_EQ(ids(world.light_list()), (std::vector<u32>{index_of(lights[0].state.handle)}));
  EXPECT_EQ(ids(world.always_drawn()), (std::vector<u32>{index_of(drawer.state.handle), index_of(gui.state.handle)}));
  ASSERT_EQ(world.guis().size(), 1u);
  EXPECT_EQ(world.guis()[0], world.find(gui.state.handle));

  const CullEntry& mesh_entry = world.view_list().entry(0);
  EXPECT_EQ(mesh_entry.owner_type, u32(render_object_type::MESH_OBJECT));
  expect_matrix(mesh_entry.world, translation(4, 5, 6), "mesh entry");
  EXPECT_EQ(mesh_entry.radius, 2.5f);
  EXPECT_EQ(mesh_entry.flags, CullEntry::VISIBLE);
  const CullEntry& light_entry = world.light_list().entry(0);
  EXPECT_EQ(light_entry.owner_type, u32(render_object_type::LIGHT));
  expect_matrix(light_entry.world, translation(4, 5, 6), "light entry");
  EXPECT_EQ(light_entry.radius, 7.f) << "a light's range";
  EXPECT_EQ(world.always_drawn()[0].flags, CullEntry::VISIBLE | CullEntry::IN_FRUSTUM);

  // Handles became objects.
  const RenderObject* graph_twin = world.find(graph.state.handle);
  const auto& mesh_twin = *static_cast<const RenderMeshObject*>(world.find(seen.state.handle));
  EXPECT_EQ(mesh_twin.scene_graph(), graph_twin);
  EXPECT_EQ(mesh_twin.batches()[0].material, world.find(seen.materials[0].state.handle));
  EXPECT_EQ(static_cast<const RenderCamera*>(world.find(cameras[0].state.handle))->scene_graph, graph_twin);
  EXPECT_EQ(static_cast<const RenderLight*>(world.find(lights[0].state.handle))->scene_graph, graph_twin);
}

TEST_F(RenderWorldTest, DestroyedIndicesAreNeverReused) {
  SceneGraph& graph = make_scene_graph({translation(0, 10, 0)});
  MeshObject& a = make_mesh(graph.state.handle, 0, MeshObject::VIEW | MeshObject::SHADOWS);
  MeshObject& b = make_mesh(graph.state.handle, 0, MeshObject::VIEW | MeshObject::SHADOWS);
  apply();
  const u32 a_index = index_of(a.state.handle), b_index = index_of(b.state.handle);
  const u32 a_handle = a.state.handle;
  reflection.destroy(a.state);
  apply();
  EXPECT_EQ(world.object_at(a_index), nullptr);
  EXPECT_EQ(ids(world.view_list()), (std::vector<u32>{b_index}));
  EXPECT_EQ(ids(world.shadow_caster_list()), (std::vector<u32>{b_index}));

  const u32 slots = world.object_slots();
  Holder& drawer = hold();
  make<RenderLineObjectDrawer>(drawer.state, world.allocator(), *manager);
  apply();
  EXPECT_EQ(drawer.state.handle, a_handle) << "the handle is free again";
  EXPECT_EQ(index_of(drawer.state.handle), slots) << "the index is the next one";
  EXPECT_EQ(world.object_at(a_index), nullptr);
  EXPECT_EQ(world.object_at(world.object_slots()), nullptr);

  // Destroying the drawer takes its always-drawn record.
  reflection.destroy(drawer.state);
  apply();
  EXPECT_TRUE(world.always_drawn().empty());
}

TEST_F(RenderWorldTest, VisibilityChangesTheMeshsOwnLists) {
  SceneGraph& graph = make_scene_graph({translation(0, 10, 0)});
  struct Case {
    u32 visibility;
    u32 claimed_lists;  // what the message says: the world goes by the mesh's own
  } cases[] = {
      {MeshObject::VIEW, MeshObject::VIEW},
      {MeshObject::SHADOWS, MeshObject::SHADOWS},
      {MeshObject::VIEW | MeshObject::SHADOWS, MeshObject::VIEW | MeshObject::SHADOWS},
      {MeshObject::SHADOWS, MeshObject::VIEW | MeshObject::SHADOWS},
      {MeshObject::VIEW, 7},
      {0, MeshObject::VIEW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.visibility << " claiming " << c.claimed_lists);
    MeshObject& mesh = make_mesh(graph.state.handle, 0, c.visibility);
    apply();
    const u32 index = index_of(mesh.state.handle);
    for (const bool visible : {false, true, false}) {
      MeshObject::VisibilityMessage m{{render_object_type::MESH_OBJECT, mesh.state.handle}, c.claimed_lists, visible, {}};
      mesh.state.post(render_object_type::MESH_OBJECT, 0, &m.lists, sizeof m - sizeof m.head);
      apply();
      const CullingList* lists[] = {&world.view_list(), &world.shadow_caster_list()};
      for (u32 l = 0; l < 2; ++l) {
        ASSERT_EQ(lists[l]->has(index), ((c.visibility >> l) & 1) != 0) << "list " << l;
        if (lists[l]->has(index)) {
          EXPECT_EQ(lists[l]->entry(lists[l]->position(index)).flags & CullEntry::VISIBLE, visible ? 1 : 0) << "list " << l;
        }
      }
    }
  }
}

TEST_F(RenderWorldTest, OneParticleWorldAtATime) {
  Holder &first = hold(), &second = hold();
  make<Plain>(first.state, u32(render_object_type::PARTICLE_WORLD));
  apply();
  EXPECT_EQ(world.particle_world(), world.find(first.state.handle));

  RenderObject* extra = reflection.create<Plain>(second.state, u32(render_object_type::PARTICLE_WORLD));
  StateStreamSet* set = reflection.exchange_set(world.acquire_state_stream());
  RenderResourceContext* rc = device->create_resource_context();
  EXPECT_FATAL(world.update_state(*set, *rc), "Assertion failed: _particle_world == 0\n");
  device->update_resources(1, &rc);
  device->release_resource_context(rc);
  world.release_state_stream(set);
  world.allocator().make_delete(extra);  // never registered

  reflection.destroy(first.state);
  apply();
  EXPECT_EQ(world.particle_world(), nullptr);
}

TEST_F(RenderWorldTest, StreamsBeyondTheSerialOneApplyInChunks) {
  // Each stream moves its own scene graph's node; with one stream the parallel work has no items.
  for (const u32 streams : {1u, 2u, 5u}) {
    SCOPED_TRACE(streams);
    std::vector<SceneGraph*> graphs_in_use;
    for (u32 i = 0; i < streams; ++i)
      graphs_in_use.push_back(&make_scene_graph({translation(0, 0, 0)}));
    apply();
    reflection.current_set()->use_streams(streams);
    const u8 changed[64] = {1};
    for (u32 i = 0; i < streams; ++i) {
      graphs_in_use[i]->world[0] = translation(f32(i + 1), 0, 0);
      write_pose_message(reflection.current_set()->stream(i), *graphs_in_use[i], changed);
    }
    apply();
    for (u32 i = 0; i < streams; ++i) {
      const auto* twin = static_cast<const RenderSceneGraph*>(world.find(graphs_in_use[i]->state.handle));
      EXPECT_EQ(twin->world(0).v[12], f32(i + 1)) << "stream " << i;
      EXPECT_TRUE(twin->node_changed(0));
    }
  }
}

}  // namespace
}  // namespace tundra::test
