/*
 * Exercises a World's unit bookkeeping through a fixture that supplies the world `w`, resources
 * and a render world `world`. The tests spawn, link, move, wake, reload and destroy units, then
 * compare the world's lists with the indices the units store about themselves. Changes that
 * concern rendering are written to a state stream; `written()` shows the pending messages and
 * `apply()` hands them over, so a test calls `apply()` first when it wants to see just its own
 * messages. Refused calls are checked for their message and for leaving the state alone. A closing
 * random run checks the same list rules after every step.
 */
#include "application/world/world.h"

#include <gtest/gtest.h>

#include <random>

#include "application/sound/sound_world.h"
#include "engine/renderer/line_object.h"
#include "engine/renderer/viewport.h"
#include "tests/application/world/unit_world_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/returning_errors.h"

namespace tundra::test {
namespace {

using WorldUnitsTest = UnitWorldTest;

TEST_F(WorldUnitsTest, ANewWorldStartsAtFrameOneWithItsServicesAndGoesLeakFree) {
  EXPECT_EQ(w->frame(), 1u);
  EXPECT_EQ(w->time(), 0.f);
  EXPECT_EQ(w->delta_time(), 0.f);
  EXPECT_TRUE(w->units().empty());
  EXPECT_EQ(sdk->_world_count, 1u);
  EXPECT_EQ(w->line_object_manager().size(), 4u);  // the world's two and the physics world's
  EXPECT_FALSE(w->sound_world()->enabled());
  // The drawer and the particle world get their twins, which the render world takes.
  const u32 before = world.object_count();
  apply();
  EXPECT_EQ(world.object_count(), before + 2);
  destroy_world();
  EXPECT_EQ(sdk->_world_count, 0u);
  apply();
  EXPECT_EQ(world.object_count(), before);
  // Leaves the fixture with a world again, since this test destroyed the one it was given.
  make_world();
}

TEST_F(WorldUnitsTest, OnlyAnimatedUnitsJoinTheMovingListAtSpawn) {
  box_unit("units/still");
  animate(box_unit("units/animated"), "units/bones");
  Unit* still = w->spawn_unit("units/still", translation(1, 2, 3));
  Unit* animated = w->spawn_unit("units/animated", translation(0, 0, 0));
  EXPECT_EQ(still->_tag, Unit::TAG);
  EXPECT_EQ(still->moving_state(), 0u);
  EXPECT_EQ(still->_moving_index, -1);
  EXPECT_EQ(still->_awake_index, -1);
  // Each node of the box graph sits one unit along x from its parent, so node 2 of a unit spawned
  // at x = 1 is at x = 3. Later tests rely on the same offsets.
  EXPECT_EQ(xyz(still->_scene_graph.world[2]), (std::vector<f32>{3, 2, 3}));
  EXPECT_NE(animated->_blender, nullptr);
  EXPECT_EQ(animated->moving_state(), u32(Unit::MOVING));
  ASSERT_EQ(w->moving_units().size(), 1u);
  EXPECT_EQ(w->moving_units()[0], animated);
  EXPECT_EQ(animated->_moving_index, 0);
  EXPECT_EQ(w->blender_manager().size(), 1u);
  // A reference resolves to the live unit's own address; after the unit's destruction it resolves
  // to null, as a later test checks.
  EXPECT_EQ(UnitReference::resolve(still->_reference), still);
  // Every twin the units made reaches the render world and resolves there.
  apply();
}

TEST_F(WorldUnitsTest, SettingAUnitMovingTwiceListsItOnceAndTheLastCountWins) {
  box_unit("units/box");
  Unit* u = w->spawn_unit("units/box", translation(0, 0, 0));
  w->set_unit_moving(u, 5);
  w->set_unit_moving(u, 2);
  ASSERT_EQ(w->moving_units().size(), 1u);
  // The second call replaces the first even though it asks for fewer frames: in frame 1 the unit
  // is moving until frame 3, not 6.
  EXPECT_EQ(u->_moving_until, w->frame() + 2);
  EXPECT_EQ(u->moving_state(), u32(Unit::MOVING));
  // Waking has the same rule as moving: the stored index shows that the unit is listed already, so
  // a second call adds no entry.
  w->wake_unit(u);
  w->wake_unit(u);
  EXPECT_EQ(w->awake_units().size(), 1u);
  EXPECT_EQ(u->_awake_index, 0);
}

TEST_F(WorldUnitsTest, DestroyingTheFirstOfThreeKeepsSpawnOrderAndSwapsTheMovingList) {
  box_unit("units/box");
  Unit* u[3];
  for (Unit*& unit : u) {
    unit = w->spawn_unit("units/box", translation(0, 0, 0));
    w->set_unit_moving(unit, 1);
  }
  // Copied before the destruction, because the unit can't be read afterwards.
  const UnitReference first = u[0]->_reference;
  w->destroy_unit(u[0]);
  EXPECT_EQ(UnitReference::resolve(first), nullptr);
  ASSERT_EQ(w->units().size(), 2u);
  EXPECT_EQ(w->units()[0], u[1]);
  EXPECT_EQ(w->units()[1], u[2]);
  // The two lists are shrunk differently. The unit list closes the gap and keeps its order, while
  // the moving list fills slot 0 with its last entry: {u0, u1, u2} becomes {u2, u1}. The unit that
  // was moved must have its stored index changed from 2 to 0, or its own later removal would hit
  // the wrong slot.
  ASSERT_EQ(w->moving_units().size(), 2u);
  EXPECT_EQ(w->moving_units()[0], u[2]);
  EXPECT_EQ(w->moving_units()[1], u[1]);
  EXPECT_EQ(u[2]->_moving_index, 0);
  EXPECT_EQ(u[1]->_moving_index, 1);
}

TEST_F(WorldUnitsTest, ALinkedChildFollowsItsParentsNodeAndUnlinkingKeepsItsWorldPose) {
  box_unit("units/box");
  Unit* parent = w->spawn_unit("units/box", translation(10, 0, 0));
  Unit* child = w->spawn_unit("units/box", translation(0, 5, 0));
  // Node 2 of the parent is at x = 12. The second link below replaces this one with node 1 at x =
  // 11, and that is the pose the child is expected to take.
  w->link_unit(child, parent, 2);
  ASSERT_EQ(w->linked_units().size(), 1u);
  EXPECT_EQ(child->_parent, parent);
  EXPECT_EQ(child->_linked_index, 0);
  EXPECT_EQ(child->_moving_index, -1);  // linking lists no pass
  w->link_unit(child, parent, 1);       // linked again: listed once
  EXPECT_EQ(w->linked_units().size(), 1u);

  // The next update puts the child's root on the parent's node.
  follow_links({child});
  // The child's own spawn offset of y = 5 is gone: a linked root lies exactly on the parent's
  // node, and the child's other nodes count from there, so its node 2 is at x = 13.
  EXPECT_EQ(xyz(child->_scene_graph.world[0]), (std::vector<f32>{11, 0, 0}));
  EXPECT_EQ(xyz(child->_scene_graph.world[2]), (std::vector<f32>{13, 0, 0}));

  w->unlink_unit(child);
  EXPECT_TRUE(w->linked_units().empty());
  EXPECT_EQ(child->_parent, nullptr);
  EXPECT_EQ(child->_linked_index, -1);
  // Recomputes the world matrices without a parent matrix. The root stays at x = 11 only because
  // unlinking stored its world pose as the local one.
  child->_scene_graph.update_world(nullptr);
  EXPECT_EQ(xyz(child->_scene_graph.world[0]), (std::vector<f32>{11, 0, 0}));
  w->unlink_unit(child);  // not linked: nothing
  EXPECT_TRUE(w->linked_units().empty());
}

TEST_F(WorldUnitsTest, DestroyingAParentUnlinksItsChildrenWhereTheyAre) {
  box_unit("units/box");
  Unit* parent = w->spawn_unit("units/box", translation(10, 0, 0));
  Unit* a = w->spawn_unit("units/box", translation(0, 0, 0));
  Unit* b = w->spawn_unit("units/box", translation(0, 0, 0));
  Unit* other = w->spawn_unit("units/box", translation(0, 0, 0));
  w->link_unit(a, parent, 0);
  w->link_unit(other, b, 0);
  // The linked list is now {a, other, b}, so both entries that must go surround the one that must
  // stay. `other` follows b, not the destroyed parent, and therefore keeps its link and ends at
  // index 0.
  w->link_unit(b, parent, 2);
  follow_links({a, b, other});
  w->destroy_unit(parent);
  ASSERT_EQ(w->linked_units().size(), 1u);
  EXPECT_EQ(w->linked_units()[0], other);
  EXPECT_EQ(other->_linked_index, 0);
  EXPECT_EQ(a->_parent, nullptr);
  EXPECT_EQ(b->_parent, nullptr);
  follow_links({a, b});
  // Each child stays where its node was: a on node 0 at x = 10, b on node 2 at x = 12.
  EXPECT_EQ(xyz(a->_scene_graph.world[0]), (std::vector<f32>{10, 0, 0}));
  EXPECT_EQ(xyz(b->_scene_graph.world[0]), (std::vector<f32>{12, 0, 0}));
}

TEST_F(WorldUnitsTest, LinksThatCannotHoldAreRefusedNamingTheUnitAndChangeNothing) {
  box_unit("units/box");
  Unit* parent = w->spawn_unit("units/box", translation(0, 0, 0));
  Unit* child = w->spawn_unit("units/box", translation(0, 0, 0));
  Unit* loose = w->spawn_unit("units/box", translation(0, 0, 0));
  Unit* gone = w->spawn_unit("units/box", translation(0, 0, 0));
  w->destroy_unit(gone);
  // This one link is the state that every case below has to leave untouched.
  w->link_unit(child, parent, 0);
  // Another world, with a render world of its own.
  RenderWorld& other_render = *allocator.make_new<RenderWorld>(allocator, manager, &jobs);
  StateReflection& other_reflection =
      *allocator.make_new<StateReflection>(allocator, other_render.acquire_state_stream(), manager);
  World* other_world = new World(resources, &jobs, &other_reflection, sdk, true);
  Unit* stranger = other_world->spawn_unit("units/box", translation(0, 0, 0));

  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  const std::string box = "units/box";
  // Messages about a unit that this world does not own give its address instead of its resource
  // name. For a destroyed unit the address is all that may still be used, as its memory can no
  // longer be read.
  auto pointer = [](const Unit* u) {
    char text[32];
    snprintf(text, sizeof text, "%p", static_cast<const void*>(u));
    return std::string(text);
  };
  const Case cases[] = {
      {"itself", [&] { w->link_unit(parent, parent, 0); },
       "Cannot link the unit " + box + " to " + box + ": a unit cannot follow itself"},
      {"below its child", [&] { w->link_unit(parent, child, 1); },
       "Cannot link the unit " + box + " to " + box + ": the parent follows the unit already"},
      {"a node past the graph", [&] { w->link_unit(loose, child, 3); },
       "Cannot link the unit " + box + " to the node 3 of " + box + ", whose graph has 3 nodes"},
      {"another world's child", [&] { w->link_unit(stranger, parent, 0); },
       "Cannot link the unit " + pointer(stranger) + ": it is no live unit of this world"},
      {"a destroyed parent", [&] { w->link_unit(parent, gone, 0); },
       "Cannot link to the unit " + pointer(gone) + ": it is no live unit of this world"},
      {"unlinking a stranger", [&] { w->unlink_unit(stranger); },
       "Cannot unlink the unit " + pointer(stranger) + ": it is no live unit of this world"},
      {"destroying a stranger", [&] { w->destroy_unit(stranger); },
       "Cannot destroy the unit " + pointer(stranger) + ": it is no live unit of this world"},
      {"destroying twice", [&] { w->destroy_unit(gone); },
       "Cannot destroy the unit " + pointer(gone) + ": it is no live unit of this world"},
  };
  // Every call is made under two error modes: first it must fail with the exact message, then,
  // with ReturningErrors in scope, it must come back having changed nothing. The second run
  // matters because code after the error report is reached there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FATAL(c.call(), c.message);
    ReturningErrors returning;
    c.call();
    // Parent, child and loose; the fourth unit was destroyed before the cases began.
    EXPECT_EQ(w->units().size(), 3u);
    EXPECT_EQ(loose->_parent, nullptr);
    ASSERT_EQ(w->linked_units().size(), 1u);
    EXPECT_EQ(w->linked_units()[0], child);
    EXPECT_EQ(child->_parent, parent);
    EXPECT_EQ(child->_scene_graph.link_node, 0);
    EXPECT_EQ(parent->_parent, nullptr);
    EXPECT_EQ(other_world->units().size(), 1u);
  }
  // Takes the second world down by hand, in dependency order. Deleting it writes the removals of
  // its twins into the current set; that set is exchanged for a fresh one and played into its
  // render world, which must then be empty. Both sets go back to the render world before the
  // reflection and the render world themselves are deleted.
  delete other_world;
  StateStreamSet* filled = other_reflection.exchange_set(other_render.acquire_state_stream());
  run([&](RenderResourceContext& rc) { other_render.update_state(*filled, rc); });
  other_render.release_state_stream(filled);
  EXPECT_EQ(other_render.object_count(), 0u);
  other_render.release_state_stream(other_reflection.current_set());
  allocator.make_delete(&other_reflection);
  allocator.make_delete(&other_render);
}

TEST_F(WorldUnitsTest, AFullReferenceTableRefusesTheSpawn) {
  box_unit("units/box");
  std::vector<UnitReference> taken;
  Unit* holder = reinterpret_cast<Unit*>(&taken);  // never read through
  // Starts from the current count, so the table is filled exactly to its limit however many
  // references are already in use.
  while (UnitReference::count() < i32(UnitReference::MAX_UNITS))
    taken.push_back(UnitReference::add(holder));
  EXPECT_FATAL(w->spawn_unit("units/box", translation(0, 0, 0)),
               "Unit units/box not spawned: all 16384 unit references are taken");
  {
    ReturningErrors returning;
    EXPECT_EQ(w->spawn_unit("units/box", translation(0, 0, 0)), nullptr);
  }
  EXPECT_TRUE(w->units().empty());
  // The table is reached through static functions and is not part of the world, so references left
  // in it would make spawns fail in tests that run later in the same process.
  for (UnitReference r : taken)
    UnitReference::remove(r);
}

TEST_F(WorldUnitsTest, AMissingUnitResourceIsReportedWithTheSpawnContext) {
  EXPECT_FATAL(w->spawn_unit("units/none", translation(0, 0, 0)), "Resource not loaded: unit units/none");
  EXPECT_TRUE(w->units().empty());
}

TEST_F(WorldUnitsTest, ReloadRebuildsOnlyTheResourcesUnitsWhereNodeZeroIs) {
  UnitResource& old_resource = box_unit("units/box");
  UnitResource& unused = box_unit("units/unused");
  UnitResource& fresh = box_unit("units/fresh");
  // The four arrays are parallel, with one entry per node, so all of them must lose their last
  // entry together.
  fresh.scene_graph.local.pop_back();  // two nodes: "hand" is gone
  fresh.scene_graph.world.pop_back();
  fresh.scene_graph.parents.pop_back();
  fresh.scene_graph.names.pop_back();
  Unit* a = w->spawn_unit("units/box", translation(4, 0, 0));
  Unit* on_hand = w->spawn_unit("units/box", translation(0, 0, 0));
  Unit* on_body = w->spawn_unit("units/box", translation(0, 0, 0));
  w->link_unit(on_hand, a, 2);
  w->link_unit(on_body, a, 0);
  w->set_unit_moving(a, 1);
  // Kept to tell whether the unit was rebuilt: the reload of a resource that no unit uses must
  // leave this very mesh object in place.
  MeshObject* mesh = a->_meshes[0];

  w->reload_units(&unused, &fresh);
  EXPECT_EQ(a->_resource, &old_resource);
  EXPECT_EQ(a->_meshes[0], mesh);

  // Moves the root from its spawn pose (4, 0, 0) to (4, 7, 0). The reload has to rebuild the unit
  // at the current pose, so a result of y = 0 would mean that the spawn pose had been used again.
  a->_scene_graph.local[0] = translation(4, 7, 0);  // moved since spawn
  SceneGraphNodeRef{0, &a->_scene_graph}.set_local_pose(translation(4, 7, 0));
  a->_scene_graph.update_world(nullptr);
  const UnitReference reference = a->_reference;
  w->reload_units(&old_resource, &fresh);
  EXPECT_EQ(a->_resource, &fresh);
  EXPECT_EQ(a->_scene_graph.node_count(), 2u);
  EXPECT_EQ(xyz(a->_scene_graph.world[0]), (std::vector<f32>{4, 7, 0}));
  // The unit keeps its identity through the rebuild: references held elsewhere still resolve and
  // its place in the moving list stays valid.
  EXPECT_EQ(a->_reference, reference);
  EXPECT_EQ(a->_moving_index, 0);
  // The child on "hand" would follow a node the graph no longer has.
  EXPECT_EQ(on_hand->_parent, nullptr);
  ASSERT_EQ(w->linked_units().size(), 1u);
  // This child follows node 0, which the two-node graph still has, so its link survives.
  EXPECT_EQ(w->linked_units()[0], on_body);
  apply();
}

TEST_F(WorldUnitsTest, AReloadedLinkedUnitStaysOnItsParentsNode) {
  box_unit("units/box");
  UnitResource& fresh = box_unit("units/fresh");
  Unit* parent = w->spawn_unit("units/box", translation(3, 0, 0));
  Unit* child = w->spawn_unit("units/fresh", translation(0, 0, 0));
  w->link_unit(child, parent, 1);
  follow_links({child});
  // Old and new resource may be the same object; the units are still expected to keep their links.
  w->reload_units(&fresh, &fresh);
  EXPECT_EQ(child->_parent, parent);
  EXPECT_EQ(child->_scene_graph.parents[0], SceneGraph::LINKED);
  // Moving the parent afterwards shows that the link still works and was not merely left in the
  // fields: with the parent at x = 20, its node 1 and the child's root are at x = 21.
  SceneGraphNodeRef{0, &parent->_scene_graph}.set_local_pose(translation(20, 0, 0));
  parent->_scene_graph.update_world(nullptr);
  follow_links({child});
  EXPECT_EQ(xyz(child->_scene_graph.world[0]), (std::vector<f32>{21, 0, 0}));
}

TEST_F(WorldUnitsTest, LineObjectsAreMadeDispatchedAndDestroyedThroughTheManager) {
  apply();
  LineObject* lines = w->create_line_object();
  EXPECT_EQ(w->line_object_manager().size(), 5u);
  lines->add_line(0xff00ff00u, {0, 0, 0}, {1, 1, 1});
  w->dispatch_line_object(*lines);
  const auto messages = written();
  // One message in all: creating the object and adding a line to it write nothing to the stream,
  // and the dispatch writes a single message addressed to the drawer.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], std::make_pair(u32(render_object_type::LINE_OBJECT_DRAWER), 0u));
  w->destroy_line_object(lines);
  EXPECT_EQ(w->line_object_manager().size(), 4u);
  apply();
}

TEST_F(WorldUnitsTest, ViewportMaterialsReplaceTheOldOnesAfterTheirRemoval) {
  box_unit("units/box");
  apply();
  Viewport* v = w->create_viewport(viewport_template, 1.5f);
  ASSERT_EQ(w->viewports().size(), 1u);
  EXPECT_EQ(v->aspect, 1.5f);
  // `written()` gives pairs of receiver type and message type, in the order they were written.
  // Creations and removals are addressed to the render world, a material change to the viewport.
  const auto create = std::make_pair(u32(render_object_type::WORLD), u32(render_world_message::CREATE));
  const auto destroy = std::make_pair(u32(render_object_type::WORLD), u32(render_world_message::DESTROY));
  const auto change = std::make_pair(u32(render_object_type::VIEWPORT), 0u);
  EXPECT_EQ(written(), (std::vector<std::pair<u32, u32>>{create}));
  apply();

  w->set_viewport_material(v, "units/box");
  ASSERT_EQ(v->materials.size(), 1u);
  const u32 first = v->materials.entry(0).value.state.handle;
  EXPECT_NE(first, RenderStateObject::NOT_INITIALIZED);
  EXPECT_EQ(written(), (std::vector<std::pair<u32, u32>>{create, change}));
  apply();
  w->set_viewport_material(v, "units/box");
  // The old material's twin goes and the removal is sent before the new material comes.
  EXPECT_EQ(written(), (std::vector<std::pair<u32, u32>>{destroy, change, create, change}));
  apply();

  // A missing resource leaves the overrides as they are.
  const u32 kept = v->materials.entry(0).value.state.handle;
  EXPECT_FATAL(w->set_viewport_material(v, "units/none"), "Resource not loaded: material units/none");
  EXPECT_EQ(v->materials.size(), 1u);
  EXPECT_EQ(v->materials.entry(0).value.state.handle, kept);
  EXPECT_TRUE(written().empty());

  // The address of a local integer stands for a viewport this world never made. The lookup must
  // fail on the address alone, and the viewport list must stay as it was.
  u32 not_a_viewport = 0;
  Viewport* stranger = reinterpret_cast<Viewport*>(&not_a_viewport);
  EXPECT_FATAL(w->destroy_viewport(stranger), "Assertion failed: at < _viewports.size()\n");
  EXPECT_EQ(w->viewports().size(), 1u);
  w->destroy_viewport(v);
  EXPECT_TRUE(w->viewports().empty());
  // Two removals, matching the two creations still outstanding: the viewport and its one override
  // material.
  EXPECT_EQ(written(), (std::vector<std::pair<u32, u32>>{destroy, destroy}));
  apply();
}

TEST_F(WorldUnitsTest, AViewportLeftAtTheWorldsEndGoesWithAWarning) {
  box_unit("units/box");
  w->set_viewport_material(w->create_viewport(viewport_template, 1.f), "units/box");
  // Capturing starts before the world is destroyed, because the warning is written during that
  // destruction.
  LogCapture log;
  destroy_world();
  EXPECT_NE(log.text().find("1 viewports were not destroyed before their world; they go with it"), std::string::npos)
      << log.text();
  apply();
  make_world();
}

}  // namespace
}  // namespace tundra::test

namespace tundra::test {
namespace {

// Every list place a unit keeps is its index in that list, and every link leads up to a live unit
// without coming back.
void check_lists(const World& w) {
  // The pointer to member selects which stored index belongs to the list, so one loop serves all
  // three. An ASSERT in here leaves just this lambda, but the failure is still recorded for the
  // caller to see.
  const auto check = [](const Vector<Unit*>& list, i32 Unit::*place) {
    for (u32 i = 0; i < list.size(); ++i)
      ASSERT_EQ(list[i]->*place, i32(i));
  };
  check(w.moving_units(), &Unit::_moving_index);
  check(w.awake_units(), &Unit::_awake_index);
  check(w.linked_units(), &Unit::_linked_index);
  u32 linked = 0;
  for (const Unit* u : w.units()) {
    linked += u->_parent != nullptr;
    // A unit has a parent exactly when it has a place in the linked list; one without the other is
    // a half-finished link or unlink.
    ASSERT_EQ(u->_parent != nullptr, u->_linked_index >= 0);
    u32 depth = 0;
    for (const Unit* p = u->_parent; p; p = p->_parent) {
      ASSERT_TRUE(w.owns(p));
      // Bounds the walk, so that a loop fails the test instead of hanging it. Among n units a
      // chain has at most n - 1 ancestors: with three units, depths 1 and 2 pass and 3 can only
      // come from a loop.
      ASSERT_LT(++depth, w.units().size());
    }
    if (u->_parent) {
      // The cast to unsigned turns a negative node into a huge number, so this one comparison
      // rejects both ends of the range.
      ASSERT_LT(u32(u->_scene_graph.link_node), u->_parent->_scene_graph.node_count());
    }
  }
  ASSERT_EQ(linked, w.linked_units().size());
}

TEST_F(WorldUnitsTest, RandomSpawnsDestroysLinksAndReloadsKeepTheListsWholeAndGiveEverythingBack) {
  UnitResource& three = box_unit("units/three");
  UnitResource& two = box_unit("units/two");
  two.scene_graph.local.pop_back();
  two.scene_graph.world.pop_back();
  two.scene_graph.parents.pop_back();
  two.scene_graph.names.pop_back();
  // A resource of no nodes (a scene whose nodes are all gone): its units stand on a root of their
  // own, with no meshes.
  UnitResource& none = box_unit("units/none");
  none.scene_graph.local.clear();
  none.scene_graph.world.clear();
  none.scene_graph.parents.clear();
  none.scene_graph.names.clear();
  // The renderable belongs to the test's allocator and must be freed before the list forgets its
  // pointer.
  allocator.make_delete(none.renderables[0]);
  none.renderables.clear();
  UnitResource* const resources[] = {&three, &two, &none};
  const i32 references = UnitReference::count();
  // The fixed seed gives the same sequence in every run, so a failing step can be reproduced.
  std::mt19937 random(4953);
  const auto pick = [&] { return w->units()[random() % w->units().size()]; };
  for (u32 step = 0; step < 10000; ++step) {
    // Values 0 to 2 spawn, 3 and 4 destroy, 5 links, 6 unlinks and 7 reloads. Three spawns against
    // two destroys add about one unit per eight steps, so the world nears its cap of 500 after
    // some 4,000 steps. At the cap a spawn value falls through to the destroy branch, and an empty
    // world always spawns, which keeps `pick()` from taking a remainder by zero.
    const u32 op = random() % 8;
    const u32 live = w->units().size();
    if (live == 0 || (op < 3 && live < 500)) {
      const char* const names[] = {"units/three", "units/two", "units/none"};
      Unit* u = w->spawn_unit(names[random() % 3], translation(f32(step), 0, 0));
      if (random() % 2)
        w->set_unit_moving(u, 1 + random() % 3);
      if (random() % 4 == 0)
        w->wake_unit(u);
    } else if (op < 5) {
      w->destroy_unit(pick());
    } else if (op == 5) {
      Unit* child = pick();
      Unit* parent = pick();
      bool below = false;  // a link that would close a loop is refused: not tried here
      // The walk starts at the parent itself, so picking the same unit twice also counts as a
      // loop.
      for (const Unit* p = parent; p; p = p->_parent)
        below |= p == child;
      if (!below && child->_scene_graph.node_count() > 0 && parent->_scene_graph.node_count() > 0)
        w->link_unit(child, parent, random() % parent->_scene_graph.node_count());
    } else if (op == 6) {
      w->unlink_unit(pick());
    } else {
      // Changing to a resource with fewer nodes can remove the node a child follows. `check_lists`
      // then fails if such a link was kept.
      UnitResource* from = resources[random() % 3];
      UnitResource* to = resources[random() % 3];
      if (from != to)
        w->reload_units(from, to);
    }
    check_lists(*w);
    // An ASSERT inside `check_lists` returns from that function alone; without this test the loop
    // would go on with broken lists.
    if (HasFatalFailure())
      return;
    // Hands the messages over every 500 steps, so the render world also meets units that were made
    // and destroyed between two hand-overs.
    if (step % 500 == 0)
      apply();
  }
  // Each live unit holds exactly one reference, reloaded ones included; the count taken before the
  // loop covers any that were in use already.
  EXPECT_EQ(UnitReference::count(), references + i32(w->units().size()));
  destroy_world();  // the world's allocator checks that every unit gave everything back
  EXPECT_EQ(UnitReference::count(), references);
  apply();
  make_world();
}

}  // namespace
}  // namespace tundra::test
