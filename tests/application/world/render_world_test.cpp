/*
 * Exercises the render world from outside: a test makes objects through the reflection, posts
 * changes or destructions, has apply() carry them into the world, and compares the world's lists
 * or the commands recorded by render() with expected ones. Registration, and with it an object's
 * index, comes with apply(), so indices are looked up after it, and a change must be applied
 * before a render can show it. Culling and debug lines are results of a render and describe the
 * latest one. Most scenes place their nodes along the y axis in front of or behind the camera, so
 * a height tells both which mesh was drawn and how deep it lies. The debug flags are global, so
 * the tests that set them clear them again right after the render they are meant for.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "application/gui/render_gui.h"
#include "application/particle/particle_world.h"
#include "world_fixture.h"

namespace tundra::test {
namespace {

// A render object of a kind the world keeps but has no class for here.
struct Plain : RenderObject {
  explicit Plain(u32 type) : RenderObject(type) {}
};

class RenderWorldTest : public WorldTest {
protected:
  // Where each drawn mesh batch was placed (its bound world matrix's translation), in execution
  // order; line batches and state commands are left out.
  std::vector<Vector3> drawn_meshes(const std::vector<RecordedCommand>& commands) const {
    std::vector<Vector3> out;
    for (const RecordedCommand& c : commands) {
      for (const RecordedMessage& m : c.messages) {
        // The type test has to come first: a payload may be read as a BatchPayload only once the
        // message is known to be a batch.
        if (m.type != render_command::BATCH || m.as<BatchPayload>().primitive_type != TRIANGLE_LIST)
          continue;
        // constants_offset counts from the start of the payload, so the batch's constants travel
        // in the same message and no other lookup is needed.
        const Matrix4x4 w = bound(m.payload.data() + m.as<BatchPayload>().constants_offset, "mesh", 0);
        out.push_back({w.v[12], w.v[13], w.v[14]});
      }
    }
    return out;
  }
  // The tests that use this put their meshes at x = z = 0 with distinct heights, so y alone
  // identifies a mesh and the order of the result can be compared directly.
  static std::vector<f32> heights(const std::vector<Vector3>& positions) {
    std::vector<f32> out;
    for (const Vector3& p : positions)
      out.push_back(p.y);
    return out;
  }
  // The keys of the state scopes: one per layer of the configuration drawn.
  static std::vector<i64> scope_keys(const std::vector<RecordedCommand>& commands) {
    std::vector<i64> out;
    for (const RecordedCommand& c : commands)
      if (c.entry.scope)
        out.push_back(c.entry.key);
    return out;
  }
  // The (type, index) of each record the last render drew, in drawing order.
  std::vector<std::pair<u32, u32>> drawing_order() const {
    std::vector<std::pair<u32, u32>> order;
    for (const CullEntry& e : world.visible_records())
      order.push_back({e.owner_type, e.owner_handle});
    return order;
  }
  // A cull entry's owner_handle holds the object's index in the world, not its reflection handle,
  // so the expected pair must be built with index_of().
  std::pair<u32, u32> record(u32 type, const RenderStateObject& s) const { return {type, index_of(s.handle)}; }
  // Moves one node of a scene graph to (0, y, 0), as the world's pose reflection does.
  void move(SceneGraph& graph, u32 node, f32 y) {
    // The scene graph keeps its new transform, so later moves of other nodes start from it. The
    // pose reaches the render world with the next apply().
    graph.world[node] = translation(0, y, 0);
    u8 changed[64] = {};
    // One bit per node, lowest bit first: node 10 sets bit 2 of byte 1, the value 4. The 64 bytes
    // cover nodes 0 to 511.
    changed[node / 8] = u8(1u << (node % 8));
    write_pose_message(reflection.current_set()->stream(0), graph, changed);
  }
};

// The four meshes cover the four combinations of the view and shadow flags, the last being in
// neither list. Nothing is rendered here, so the entries are checked as registration leaves them.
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
  make<RenderGui>(gui.state, world.allocator(), Gui(world.allocator(), GuiSettings(), nullptr), *manager);
  Camera& placed = cameras.emplace_back();
  placed.scene_graph = graph.state.handle;
  make<RenderCamera>(placed.state, placed);
  apply();

  const u32 s = index_of(seen.state.handle), c = index_of(caster.state.handle), b = index_of(both.state.handle);
  // Lists hold indices in the order of registration, which follows the order of creation: seen
  // before both, caster before both.
  EXPECT_EQ(ids(world.view_list()), (std::vector<u32>{s, b}));
  EXPECT_EQ(ids(world.shadow_caster_list()), (std::vector<u32>{c, b}));
  EXPECT_NE(index_of(hidden.state.handle), ~0u) << "in no list, but registered";
  EXPECT_EQ(ids(world.light_list()), (std::vector<u32>{index_of(lights[0].state.handle)}));
  EXPECT_EQ(ids(world.always_drawn()), (std::vector<u32>{index_of(drawer.state.handle), index_of(gui.state.handle)}));
  ASSERT_EQ(world.guis().size(), 1u);
  EXPECT_EQ(world.guis()[0], world.find(gui.state.handle));

  const CullEntry& mesh_entry = world.view_list().entry(0);
  EXPECT_EQ(mesh_entry.owner_type, u32(render_object_type::MESH_OBJECT));
  // The mesh hangs on node 1, so its entry must have that node's transform from the start, without
  // waiting for a first pose message.
  expect_matrix(mesh_entry.world, translation(4, 5, 6), "mesh entry");
  EXPECT_EQ(mesh_entry.radius, 2.5f);
  // No render has culled anything yet, so a mesh starts without IN_FRUSTUM. The always-drawn
  // record further down has that flag from the beginning, as it takes no part in the sphere test.
  EXPECT_EQ(mesh_entry.flags, CullEntry::VISIBLE);
  const CullEntry& light_entry = world.light_list().entry(0);
  EXPECT_EQ(light_entry.owner_type, u32(render_object_type::LIGHT));
  expect_matrix(light_entry.world, translation(4, 5, 6), "light entry");
  EXPECT_EQ(light_entry.radius, 7.f) << "a light's range";
  EXPECT_EQ(world.always_drawn()[0].flags, CullEntry::VISIBLE | CullEntry::IN_FRUSTUM);

  // Handles became objects.
  const RenderObject* graph_twin = world.find(graph.state.handle);
  // find() returns the base type. The cast relies on the test knowing which class it made for this
  // handle.
  const auto& mesh_twin = *static_cast<const RenderMeshObject*>(world.find(seen.state.handle));
  EXPECT_EQ(mesh_twin.scene_graph(), graph_twin);
  EXPECT_EQ(mesh_twin.batches()[0].material, world.find(seen.materials[0].state.handle));
  EXPECT_EQ(static_cast<const RenderCamera*>(world.find(placed.state.handle))->scene_graph, graph_twin);
  EXPECT_EQ(static_cast<const RenderLight*>(world.find(lights[0].state.handle))->scene_graph, graph_twin);
}

// Handles and indices have different lifetimes: a destroyed object's handle is given out again,
// while its index stays empty for good. An index kept from an earlier frame can therefore lead to
// nothing, but not to a different object.
TEST_F(RenderWorldTest, DestroyedIndicesAreNeverReused) {
  SceneGraph& graph = make_scene_graph({translation(0, 10, 0)});
  MeshObject& a = make_mesh(graph.state.handle, 0, MeshObject::VIEW | MeshObject::SHADOWS);
  MeshObject& b = make_mesh(graph.state.handle, 0, MeshObject::VIEW | MeshObject::SHADOWS);
  apply();
  const u32 a_index = index_of(a.state.handle), b_index = index_of(b.state.handle);
  // Saved before the destruction, because it is compared later with the handle that the drawer
  // receives.
  const u32 a_handle = a.state.handle;
  reflection.destroy(a.state);
  apply();
  EXPECT_EQ(world.object_at(a_index), nullptr);
  EXPECT_EQ(ids(world.view_list()), (std::vector<u32>{b_index}));
  EXPECT_EQ(ids(world.shadow_caster_list()), (std::vector<u32>{b_index}));

  // Empty slots count too, so this number is one past the highest index used so far and thus the
  // index the next object must get.
  const u32 slots = world.object_slots();
  Holder& drawer = hold();
  make<RenderLineObjectDrawer>(drawer.state, world.allocator(), *manager);
  apply();
  EXPECT_EQ(drawer.state.handle, a_handle) << "the handle is free again";
  EXPECT_EQ(index_of(drawer.state.handle), slots) << "the index is the next one";
  EXPECT_EQ(world.object_at(a_index), nullptr);
  // One past the end gives null as well, so a caller need not check the range for this index
  // first.
  EXPECT_EQ(world.object_at(world.object_slots()), nullptr);

  // Destroying the drawer takes its always-drawn record.
  reflection.destroy(drawer.state);
  apply();
  EXPECT_TRUE(world.always_drawn().empty());
}

// A visibility message names lists of its own, but the entries that change are those of the lists
// the mesh was registered in. A mesh with SHADOWS whose message claims VIEW | SHADOWS must stay
// out of the view list, and its shadow entry still has to change. Claiming 7 sets a bit that
// belongs to neither list.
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
    // A new mesh is visible, so the first step hides it, the second shows it again and the third
    // proves that hiding works after showing.
    for (const bool visible : {false, true, false}) {
      MeshObject::VisibilityMessage m{{render_object_type::MESH_OBJECT, mesh.state.handle}, c.claimed_lists, visible, {}};
      // The head is not part of the posted bytes: the pointer starts at the lists field and the
      // size is shortened by the head to match.
      mesh.state.post(render_object_type::MESH_OBJECT, 0, &m.lists, sizeof m - sizeof m.head);
      apply();
      const CullingList* lists[] = {&world.view_list(), &world.shadow_caster_list()};
      // Bit l of the visibility flags stands for lists[l]: bit 0 is the view list, bit 1 the
      // shadow caster list. The array has to keep that order.
      for (u32 l = 0; l < 2; ++l) {
        ASSERT_EQ(lists[l]->has(index), ((c.visibility >> l) & 1) != 0) << "list " << l;
        // position() is asked only for an index the list holds. For the mesh with visibility 0
        // both lists are skipped and the test shows just that the message does no harm.
        if (lists[l]->has(index)) {
          // The masked flag is compared with 1, which works because VISIBLE is the lowest bit.
          EXPECT_EQ(lists[l]->entry(lists[l]->position(index)).flags & CullEntry::VISIBLE, visible ? 1 : 0) << "list " << l;
        }
      }
    }
  }
}

// The world keeps a single pointer to its particle world, and registering a second one while the
// first is there is fatal. Destroying the first sets the pointer back to null.
TEST_F(RenderWorldTest, OneParticleWorldAtATime) {
  ParticleWorld* first = allocator.make_new<ParticleWorld>(nullptr, &jobs, &reflection, allocator);
  first->create_render_object();
  apply();
  EXPECT_EQ(world.particle_world(), world.find(first->render_state().handle));

  ParticleWorld* second = allocator.make_new<ParticleWorld>(nullptr, &jobs, &reflection, allocator);
  // Created directly rather than through create_render_object(), so the test has the pointer it
  // needs to delete the object after its registration has failed.
  RenderObject* extra = reflection.create<RenderParticleWorld>(second->render_state(), *second);
  // The steps of an update are written out here so that update_state() alone stands inside
  // EXPECT_FATAL. The context and the stream set taken for it must both be handed back afterwards.
  StateStreamSet* set = reflection.exchange_set(world.acquire_state_stream());
  RenderResourceContext* rc = device->create_resource_context();
  EXPECT_FATAL(world.update_state(*set, *rc), "Assertion failed: _particle_world == 0\n");
  device->update_resources(1, &rc);
  device->release_resource_context(rc);
  world.release_state_stream(set);
  world.allocator().make_delete(extra);  // never registered
  // Its render object is already gone. With an empty state, second no longer refers to it when it
  // is deleted on the next line.
  second->render_state() = RenderStateObject();
  allocator.make_delete(second);

  // No explicit destroy is needed: deleting the ParticleWorld also takes its render object away,
  // which the world sees at the next apply().
  allocator.make_delete(first);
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
    // The graphs must be registered before the poses are written, since a pose is addressed to an
    // existing render object.
    apply();
    reflection.current_set()->use_streams(streams);
    // Bit 0 of byte 0: node 0 is the changed one.
    const u8 changed[64] = {1};
    for (u32 i = 0; i < streams; ++i) {
      // Stream i moves its graph to x = i + 1, so the five streams give 1 to 5. None of these is
      // the starting value 0, and a stream that was skipped or applied to the wrong graph shows
      // up.
      graphs_in_use[i]->world[0] = translation(f32(i + 1), 0, 0);
      write_pose_message(reflection.current_set()->stream(i), *graphs_in_use[i], changed);
    }
    apply();
    for (u32 i = 0; i < streams; ++i) {
      const auto* twin = static_cast<const RenderSceneGraph*>(world.find(graphs_in_use[i]->state.handle));
      EXPECT_EQ(twin->world(0).v[12], f32(i + 1)) << "stream " << i;
      // The mark is still set because no render has run since the pose; a render would clear it.
      EXPECT_TRUE(twin->node_changed(0));
    }
  }
}

// The kinds are made in mixed order so that creation order alone cannot give the expected result.
// Records run gui, line drawers, meshes, with the latest made first within a kind. The meshes'
// heights in record order are 20, 30, 10, yet the device executes 10, 20, 30, because it sorts by
// key: the order of recording and the order of drawing are separate things.
TEST_F(RenderWorldTest, RecordsAreDrawnByTypeThenIndexFromTheHighest) {
  SceneGraph& graph = make_scene_graph({translation(0, 10, 0), translation(0, 20, 0), translation(0, 30, 0)});
  make_mesh(graph.state.handle, 0, MeshObject::VIEW);
  Holder &first_drawer = hold(), &gui = hold(), &second_drawer = hold();
  make<RenderLineObjectDrawer>(first_drawer.state, world.allocator(), *manager);
  make_mesh(graph.state.handle, 2, MeshObject::VIEW);
  make<RenderGui>(gui.state, world.allocator(), Gui(world.allocator(), GuiSettings(), nullptr), *manager);
  make_mesh(graph.state.handle, 1, MeshObject::VIEW | MeshObject::SHADOWS);
  make<RenderLineObjectDrawer>(second_drawer.state, world.allocator(), *manager);
  apply();
  const std::vector<RecordedCommand> commands = render();

  EXPECT_EQ(drawing_order(), (std::vector<std::pair<u32, u32>>{
                                 record(render_object_type::GUI, gui.state),
                                 record(render_object_type::LINE_OBJECT_DRAWER, second_drawer.state),
                                 record(render_object_type::LINE_OBJECT_DRAWER, first_drawer.state),
                                 record(render_object_type::MESH_OBJECT, meshes[2]->state),
                                 record(render_object_type::MESH_OBJECT, meshes[1]->state),
                                 record(render_object_type::MESH_OBJECT, meshes[0]->state),
                             }));
  // The device orders the draws by key: the layer, then depth, nearest first.
  EXPECT_EQ(heights(drawn_meshes(commands)), (std::vector<f32>{10, 20, 30}));
}

// The type goes before the index whatever the index: a mesh made after a quarter of a million
// other objects is still drawn after every line-object drawer and gui.
TEST_F(RenderWorldTest, RecordsKeepTheirTypesOrderAtAnyIndex) {
  SceneGraph& graph = make_scene_graph({translation(0, 10, 0)});
  Holder& early_drawer = hold();
  make<RenderLineObjectDrawer>(early_drawer.state, world.allocator(), *manager);
  apply();
  // Indices are never reused: objects made and destroyed in batches take the next one up.
  constexpr u32 FAR_INDEX = 1u << 18;
  std::vector<RenderStateObject> passing(16384);
  // A batch runs only if it fits below FAR_INDEX. Sixteen batches of 16384 would make exactly
  // 262144, but the graph and the drawer already hold slots, so at most fifteen fit and the loop
  // below fills the rest one at a time.
  while (world.object_slots() + passing.size() <= FAR_INDEX) {
    for (RenderStateObject& s : passing)
      reflection.create<Plain>(s, u32(render_object_type::VIEWPORT + 1));
    apply();
    for (RenderStateObject& s : passing)
      reflection.destroy(s);
    apply();
  }
  while (world.object_slots() < FAR_INDEX) {
    // An object created and destroyed before the same apply() still uses up an index; otherwise
    // this loop would not end.
    reflection.create<Plain>(passing[0], u32(render_object_type::VIEWPORT + 1));
    reflection.destroy(passing[0]);
    apply();
  }
  // The mesh's index is now far above early_drawer's. If a large index could outweigh the type,
  // the mesh would come before that drawer in the drawing order.
  MeshObject& mesh = make_mesh(graph.state.handle, 0, MeshObject::VIEW);
  Holder &late_drawer = hold(), &gui = hold();
  make<RenderLineObjectDrawer>(late_drawer.state, world.allocator(), *manager);
  make<RenderGui>(gui.state, world.allocator(), Gui(world.allocator(), GuiSettings(), nullptr), *manager);
  apply();
  ASSERT_GE(index_of(mesh.state.handle), FAR_INDEX);
  render();
  EXPECT_EQ(drawing_order(), (std::vector<std::pair<u32, u32>>{
                                 record(render_object_type::GUI, gui.state),
                                 record(render_object_type::LINE_OBJECT_DRAWER, late_drawer.state),
                                 record(render_object_type::LINE_OBJECT_DRAWER, early_drawer.state),
                                 record(render_object_type::MESH_OBJECT, mesh.state),
                             }));
}

// The view list keeps meshes in the order they came, a removed one's place taken by the last: the
// kept records may already run from the highest index down, from the lowest up, or neither, with
// culled meshes in between. Whatever the list's order, every frame draws by index from the highest.
TEST_F(RenderWorldTest, DrawingOrderDoesNotDependOnTheListsOrder) {
  // The expected lists follow from the removal rule. In "mixed", 0 1 2 3 4 loses 1 and the last
  // one, 4, moves into its place: 0 4 2 3. In "falling once culled", 0 1 2 3 loses 0 and becomes 3
  // 1 2; with 2 behind the camera the kept records are 3 1, already falling. In "mixed, culled in
  // between", 0 5 2 3 4 without 3 must be drawn as 5 4 2 0.
  struct Case {
    const char* name;
    u32 meshes;
    std::vector<u32> destroyed;  // made ones, in this order
    std::vector<u32> behind;     // made ones placed behind the camera
    std::vector<u32> list;       // the view list then holds these made ones, in this order
  } cases[] = {
      {"rising", 4, {}, {}, {0, 1, 2, 3}},
      {"falling", 3, {0}, {}, {2, 1}},
      {"mixed", 5, {1}, {}, {0, 4, 2, 3}},
      {"mixed, culled in between", 6, {1}, {3}, {0, 5, 2, 3, 4}},
      {"falling once culled", 4, {0}, {2}, {3, 1, 2}},
      {"one", 1, {}, {}, {0}},
      {"all culled", 2, {}, {0, 1}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Matrix4x4> nodes;
    for (u32 i = 0; i < c.meshes; ++i) {
      // Culled meshes sit at y = -20, behind the camera, the others at 10, 11 and so on in front
      // of it. Mesh i uses node i.
      const bool culled = std::find(c.behind.begin(), c.behind.end(), i) != c.behind.end();
      nodes.push_back(translation(0, culled ? -20.f : 10.f + f32(i), 0));
    }
    SceneGraph& graph = make_scene_graph(nodes);
    std::vector<MeshObject*> made;
    for (u32 i = 0; i < c.meshes; ++i)
      made.push_back(&make_mesh(graph.state.handle, i32(i), MeshObject::VIEW));
    apply();
    // Noted before the destructions, while every mesh made here still has an index to look up.
    std::vector<u32> index;
    for (MeshObject* m : made)
      index.push_back(index_of(m->state.handle));
    for (u32 d : c.destroyed)
      reflection.destroy(made[d]->state);
    apply();
    std::vector<u32> list, expected;
    // The view list keeps culled meshes, so list takes them all, while expected takes those in
    // front of the camera.
    for (u32 m : c.list) {
      list.push_back(index[m]);
      if (std::find(c.behind.begin(), c.behind.end(), m) == c.behind.end())
        expected.push_back(index[m]);
    }
    // Checked before rendering: if the list were in another order, the case would pass without
    // testing what its name says.
    ASSERT_EQ(ids(world.view_list()), list) << "the order the case is about";
    // Sorting through reverse iterators leaves the vector in falling order.
    std::sort(expected.rbegin(), expected.rend());
    // The second frame renders an unchanged world and shows that the first one left nothing behind
    // that alters the order.
    for (u32 frame = 0; frame < 2; ++frame) {
      render();
      EXPECT_EQ(ids(world.visible_records()), expected) << "frame " << frame;
    }
    // The next case expects a view list with its own meshes alone, so the remaining ones go now.
    // Those already destroyed are skipped, as they must not be destroyed twice.
    for (u32 i = 0; i < c.meshes; ++i)
      if (std::find(c.destroyed.begin(), c.destroyed.end(), i) == c.destroyed.end())
        reflection.destroy(made[i]->state);
    apply();
  }
}

// Enough meshes for several render jobs: each chunk records into its own context, and together
// they draw every visible mesh once.
TEST_F(RenderWorldTest, ManyMeshesAreRecordedInChunksOfTheirOwn) {
  std::vector<Matrix4x4> nodes;
  std::vector<f32> expected;
  // Heights rise from 5 to 94 with the index, so expected is already nearest first. The mesh
  // behind the camera is added to the nodes but not to expected.
  for (u32 i = 0; i < 90; ++i) {
    nodes.push_back(translation(0, 5.f + f32(i), 0));
    expected.push_back(5.f + f32(i));
  }
  nodes.push_back(translation(0, -20, 0));  // behind the camera
  SceneGraph& graph = make_scene_graph(nodes);
  for (u32 i = 0; i < nodes.size(); ++i)
    make_mesh(graph.state.handle, i32(i), MeshObject::VIEW);
  apply();
  const std::vector<RecordedCommand> commands = render();
  // Counts the distinct contexts that hold mesh batches, judging a command by its first message.
  // Scopes are ruled out first, as they hold state and no draws.
  std::set<const RenderContext*> contexts;
  for (const RecordedCommand& c : commands)
    if (!c.entry.scope && c.messages[0].type == render_command::BATCH &&
        c.messages[0].as<BatchPayload>().primitive_type == TRIANGLE_LIST)
      contexts.insert(c.entry.context);
  EXPECT_GT(contexts.size(), 1u) << "the meshes were recorded by more than one job";
  EXPECT_EQ(heights(drawn_meshes(commands)), expected) << "each once, nearest first";
}

TEST_F(RenderWorldTest, LayerConfigurationAndAspectFollowTheViewport) {
  // A layer's number sits from bit 55 upwards in the sort key and starts at 1, so the first
  // layer's key is not 0.
  const i64 first_layer = i64(1) << 55, second_layer = i64(2) << 55;
  // A positive viewport aspect is used as it is, even where it differs from the 64 by 32 back
  // buffer: 0.75 stays 0.75. With -1, or without a viewport, the camera gets 64 / 32 = 2. The
  // width and height remain those of the back buffer in each case.
  struct Case {
    const char* layer_config;  // null: no viewport
    f32 viewport_aspect;
    f32 aspect;
    std::vector<i64> scopes;
  } cases[] = {
      {nullptr, 0.f, 2.f, {first_layer}},  // "default", the back buffer's 64 / 32
      {"other", 1.5f, 1.5f, {first_layer, second_layer}},
      {"other", -1.f, 2.f, {first_layer, second_layer}},
      {"default", 0.75f, 0.75f, {first_layer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer_config ? c.layer_config : "no viewport");
    u32 viewport = RenderStateObject::NOT_INITIALIZED;
    if (c.layer_config) {
      // The template is changed before the viewport is made from it, so each case gets a viewport
      // with its own configuration name.
      viewport_template.layer_config = IdString32(c.layer_config);
      viewport = make<RenderViewport>(hold().state, world.allocator(), viewport_template, nullptr, c.viewport_aspect);
      apply();
    }
    const std::vector<RecordedCommand> commands = render(viewport);
    EXPECT_FLOAT_EQ(render_camera().aspect, c.aspect);
    EXPECT_EQ(render_camera().width, 64.f);
    EXPECT_EQ(render_camera().height, 32.f);
    EXPECT_EQ(scope_keys(commands), c.scopes);
  }

  // An unknown configuration name passes creation and apply() and becomes fatal when the viewport
  // is rendered, which is where the name is looked up.
  viewport_template.layer_config = IdString32("nowhere");
  const u32 lost = make<RenderViewport>(hold().state, world.allocator(), viewport_template, nullptr, 1.f);
  apply();
  EXPECT_FATAL(render(lost), "Assertion failed: _layer_configurations.has(name)\n");
  // The viewport may be left out, as the first case above shows, but the camera may not.
  EXPECT_FATAL(render(RenderStateObject::NOT_INITIALIZED, RenderStateObject::NOT_INITIALIZED),
               "Assertion failed: h != RenderStateObject::NOT_INITIALIZED\nHandle not initialized");
}

TEST_F(RenderWorldTest, AMeshIsDrawnOnlyWhileInsideTheFrustum) {
  SceneGraph& graph = make_scene_graph({translation(0, 50, 0), translation(0, 60, 0)});
  make_mesh(graph.state.handle, 0, MeshObject::VIEW, 1.f);
  make_mesh(graph.state.handle, 1, MeshObject::VIEW, 1.f);
  apply();
  // Both nodes are well inside, so the meshes missing from the later renders are missing because
  // of the moves.
  EXPECT_EQ(heights(drawn_meshes(render())), (std::vector<f32>{50, 60}));

  // Two poses before one render: the second must not hide the first one's change.
  move(graph, 0, -50);
  apply();
  move(graph, 1, 150);
  apply();
  EXPECT_TRUE(drawn_meshes(render()).empty());
  EXPECT_TRUE(world.visible_records().empty() ||
              world.visible_records()[0].owner_type != u32(render_object_type::MESH_OBJECT));

  // With radius 1 the sphere spans 98.5 to 100.5, so a mesh whose centre is near the plane is kept
  // as long as part of its sphere is inside. Mesh 1 is still at 150 and stays culled.
  move(graph, 0, 99.5f);  // its sphere reaches across the far plane
  apply();
  EXPECT_EQ(heights(drawn_meshes(render())), (std::vector<f32>{99.5f}));
  // The render before this one cleared the change marks, so the mesh has to be drawn from what the
  // world already knows of its transform.
  EXPECT_EQ(heights(drawn_meshes(render())), (std::vector<f32>{99.5f})) << "a frame without changes keeps them";
}

// Every render forgets the changes of each scene graph the world still has, and no longer looks
// at one that was destroyed.
TEST_F(RenderWorldTest, EveryRenderClearsTheChangesOfTheSceneGraphsLeft) {
  SceneGraph& kept = make_scene_graph({translation(0, 10, 0)});
  SceneGraph& dropped = make_scene_graph({translation(0, 20, 0)});
  SceneGraph& last = make_scene_graph({translation(0, 30, 0)});
  apply();
  // Looks the render object up anew at each call, so no pointer is held across an apply() that
  // destroys objects.
  auto twin = [&](SceneGraph& g) { return static_cast<const RenderSceneGraph*>(world.find(g.state.handle)); };
  move(kept, 0, 40);
  move(dropped, 0, 50);
  move(last, 0, 60);
  apply();
  for (SceneGraph* g : {&kept, &dropped, &last})
    EXPECT_TRUE(twin(*g)->node_changed(0));
  render();
  for (SceneGraph* g : {&kept, &dropped, &last})
    EXPECT_FALSE(twin(*g)->changed());

  // The destroyed graph is the middle one of three, so the world has to close the gap without
  // losing the graph that follows it.
  reflection.destroy(dropped.state);
  apply();
  move(kept, 0, 70);
  move(last, 0, 80);
  apply();
  render();
  EXPECT_FALSE(twin(kept)->changed());
  EXPECT_FALSE(twin(last)->changed()) << "the graph after the destroyed one";
}

// A light follows its node: after a pose the light list culls it where it now is.
TEST_F(RenderWorldTest, AMovedLightTakesItsNodesNewTransform) {
  SceneGraph& graph = make_scene_graph({translation(0, 50, 0)});
  lights.emplace_back();
  lights[0].node = 0;
  lights[0].scene_graph = graph.state.handle;
  lights[0].values.falloff_end = 1.f;
  make<RenderLight>(lights[0].state, lights[0]);
  apply();
  render();
  expect_matrix(world.light_list().entry(0).world, translation(0, 50, 0), "light before the pose");
  // The new place lies beyond the far plane, and the entry must take the transform although the
  // light ends up culled.
  move(graph, 0, 150);
  apply();
  render();
  expect_matrix(world.light_list().entry(0).world, translation(0, 150, 0), "light after the pose");
}

// A mesh at this height is inside the frustum, so it is missing from the draws because it is not
// in the view list, not because it was culled.
TEST_F(RenderWorldTest, AShadowCasterOnlyMeshIsNeverDrawn) {
  SceneGraph& graph = make_scene_graph({translation(0, 50, 0)});
  MeshObject& caster = make_mesh(graph.state.handle, 0, MeshObject::SHADOWS);
  apply();
  EXPECT_TRUE(drawn_meshes(render()).empty());
  EXPECT_EQ(ids(world.shadow_caster_list()), (std::vector<u32>{index_of(caster.state.handle)}));
  EXPECT_TRUE(world.view_list().size() == 0);
}

// Through a configuration whose layer names a resource generator: the layer's scope, the
// generator's pass and the debug drawer's (empty) lines all reach the device.
TEST_F(RenderWorldTest, AnEmptyWorldStillRunsItsGeneratorsAndDispatches) {
  ResourceGenerator generators(allocator);
  const Config config(allocator,
                      R"(frame = { modifiers = [ { type = "fullscreen_pass" shader = "mesh" output = "back_buffer" } ] })");
  // Setting up the generators creates resources and so needs a resource context, which run()
  // provides. The release at the end of the test goes the same way, before generators leaves
  // scope.
  run([&](RenderResourceContext& rc) { generators.setup(config.root(), *manager, rc, nullptr, globals); });
  viewport_template.layer_config = IdString32("generated");
  const u32 viewport = make<RenderViewport>(hold().state, world.allocator(), viewport_template, nullptr, -1.f);
  apply();

  // There are no meshes, hence no spheres to draw, but the flag is on so that the debug drawer's
  // path is taken with an empty set of lines.
  render_globals::set_debug_flag(render_globals::DEBUG_DRAW_CULLING, true);
  const std::vector<RecordedCommand> commands = render(viewport, camera_handle, &generators);
  render_globals::set_debug_flag(render_globals::DEBUG_DRAW_CULLING, false);
  bool layer_scope = false, generated = false, lines = false;
  for (const RecordedCommand& c : commands) {
    layer_scope |= c.entry.scope && c.entry.key == i64(1) << 55;
    for (const RecordedMessage& m : c.messages) {
      // The full-screen pass is recognised by its three vertices, a single triangle; the world
      // holds no mesh whose batch could be mistaken for it.
      generated |= m.type == render_command::BATCH && m.as<BatchPayload>().vertex_count == 3;
      lines |= m.type == render_command::UPDATE_VERTEX_STREAM;
    }
  }
  EXPECT_TRUE(layer_scope);
  EXPECT_TRUE(generated) << "the layer's generator drew its pass";
  EXPECT_TRUE(lines) << "the debug drawer updates its (empty) lines";
  EXPECT_TRUE(world.debug_lines()->lines.empty());
  run([&](RenderResourceContext& rc) { generators.release(rc, nullptr); });
}

TEST_F(RenderWorldTest, CullingSpheresAreDrawnWhenAsked) {
  SceneGraph& graph = make_scene_graph({translation(0, 50, 0), translation(0, -50, 0)});
  make_mesh(graph.state.handle, 0, MeshObject::VIEW, 2.f);
  make_mesh(graph.state.handle, 1, MeshObject::VIEW, 3.f);
  apply();
  // The pass with the flag off comes second, so it also proves that the spheres of the frame
  // before are gone.
  for (const bool on : {true, false}) {
    render_globals::set_debug_flag(render_globals::DEBUG_DRAW_CULLING, on);
    render();
    render_globals::set_debug_flag(render_globals::DEBUG_DRAW_CULLING, false);
    // The same spheres the culling list draws itself: every mesh's, culled or not.
    LineObject expected(allocator, 0);
    if (on)
      world.view_list().debug_draw(expected);
    ASSERT_EQ(world.debug_lines()->lines.size(), expected.lines.size());
    EXPECT_EQ(on, !expected.lines.empty());
    // Lines are compared byte for byte and by position, so the world has to add the same lines in
    // the same order as the list's own debug_draw().
    for (u32 i = 0; i < expected.lines.size(); ++i)
      EXPECT_EQ(memcmp(&world.debug_lines()->lines[i], &expected.lines[i], sizeof(Line)), 0) << i;
  }
}

// Each component is divided by the largest one plus 1e-6, scaled by 255 and cut to a whole number,
// under an alpha of 0xFF. For {4, 2, 1} this gives 254.99, 127.5 less a trace, and 63.7, so FE, 7F
// and 3F. For 1e-7 the quotient is 0.0909, times 255 is 23.2, which is 0x17.
TEST_F(RenderWorldTest, DebugLightColoursAreBroughtToFullBrightness) {
  struct Case {
    Vector3 color;
    u32 expected;
  } cases[] = {
      // The largest component comes just under 255: the bias that keeps black off a division
      // by zero takes a little from every light.
      {{1, 0.5f, 0}, 0xFFFE7F00u},
      {{4, 2, 1}, 0xFFFE7F3Fu},           // brighter than 1 scales down
      {{0.5f, 0.5f, 0.5f}, 0xFFFEFEFEu},  // and dimmer scales up
      {{0, 0, 0}, 0xFF000000u},           // black stays black
      {{-1, 2, 0}, 0xFF00FE00u},          // a negative component clamps to 0
      {{-1, -2, -3}, 0xFF000000u},        // and nothing above zero is black
      {{1e-7f, 0, 0}, 0xFF170000u},       // a near-black light stays dim: 1e-7 / (1e-7 + 1e-6)
  };
  for (const Case& c : cases)
    EXPECT_EQ(debug_light_color(c.color), c.expected) << c.color.x << " " << c.color.y << " " << c.color.z;
}

TEST_F(RenderWorldTest, VisibleLightsAreSortedAndDrawnWhenAsked) {
  SceneGraph& graph = make_scene_graph({translation(0, 50, 0), translation(0, -50, 0), translation(0, 20, 0)});
  // Type 0 is drawn as a sphere and type 1 as a cone. The light on node 1 lies 50 behind the
  // camera with a range of 5, so it must add nothing to the visible lights or to the lines.
  struct Case {
    u32 node;
    u32 type;
    Vector3 color;
  } cases[] = {{0, 0, {0, 0, 2}}, {1, 0, {1, 1, 1}}, {2, 1, {1, 0, 0}}};
  for (const Case& s : cases) {
    Light& l = lights.emplace_back();
    l.node = i32(s.node);
    l.scene_graph = graph.state.handle;
    l.values.type = s.type;
    l.values.color = s.color;
    l.values.falloff_end = 5.f;
    // Set for the lights of both types, though it shapes the cone alone: the sphere expected below
    // depends on the range.
    l.values.spot_angle_end = 1.f;
    make<RenderLight>(l.state, l);
  }
  apply();
  render_globals::set_debug_flag(render_globals::DEBUG_DRAW_LIGHTS, true);
  render();
  render_globals::set_debug_flag(render_globals::DEBUG_DRAW_LIGHTS, false);

  // The light behind the camera is culled; the others come highest index first.
  EXPECT_EQ(ids(world.visible_lights()), (std::vector<u32>{index_of(lights[2].state.handle), index_of(lights[0].state.handle)}));
  // Each visible light's gizmo: three axis lines of a quarter unit, then its sphere or cone.
  LineObject expected(allocator, 0);
  const Vector3 spot = {0, 20, 0}, omni = {0, 50, 0};
  // The lights' colours at full brightness, as the table above has them: red 254, blue 254.
  const u32 red = 0xFFFE0000u, blue = 0xFF0000FEu;
  // The comparison yields 0 or 1, so each line moves a quarter unit along its own axis and stays
  // at the light on the other two.
  for (u32 axis = 0; axis < 3; ++axis)
    expected.add_line(red, spot, {spot.x + (axis == 0) * 0.25f, spot.y + (axis == 1) * 0.25f, spot.z + (axis == 2) * 0.25f});
  // The cone starts at the light and points along +y, as the node has no rotation. Its base lies
  // at the range, 20 + 5 = 25, and its radius uses half the spot angle: tan(0.5) * 5, about 2.73.
  expected.add_cone(red, spot, {0, 25, 0}, std::tan(0.5f) * 5.f, 20, 10);
  for (u32 axis = 0; axis < 3; ++axis)
    expected.add_line(blue, omni, {omni.x + (axis == 0) * 0.25f, omni.y + (axis == 1) * 0.25f, omni.z + (axis == 2) * 0.25f});
  expected.add_sphere(blue, omni, 5.f, 20, 2);
  ASSERT_EQ(world.debug_lines()->lines.size(), expected.lines.size());
  for (u32 i = 0; i < expected.lines.size(); ++i)
    EXPECT_EQ(memcmp(&world.debug_lines()->lines[i], &expected.lines[i], sizeof(Line)), 0) << i;

  // The flag is off by now, so lines left from the frame before would show here.
  render();
  EXPECT_TRUE(world.debug_lines()->lines.empty()) << "emptied every frame";
}

}  // namespace
}  // namespace tundra::test
