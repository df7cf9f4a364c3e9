/*
 * Checks what a spawned unit makes from its resource, and how it finds, replaces and destroys its
 * actors, joints, meshes, cameras, script data and state machine. A test edits a resource from
 * box_unit, spawns it through the world, then reads the unit's arrays, the log or the records
 * written for the render side. Slots follow the resource's order, and a part that is disabled or
 * left out keeps its slot as null. Edits to parts must come before the spawn that should show
 * them, but script events are looked up in the resource by the live unit. Calling apply takes away
 * earlier records, so later ones can be checked alone.
 */
#include "application/world/unit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/physics/actor.h"
#include "platform/physics/joint.h"
#include "tests/application/world/unit_world_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/returning_errors.h"

namespace tundra::test {
namespace {

// The script hooks record what reaches them; each test installs them and takes them away.
struct HookLog {
  // Name ids of the events that reached the hook, in call order.
  std::vector<u32> events;
  // The pointer given with the latest event, compared by address and not read through.
  const void* record = nullptr;
  u32 released = 0;
  // Counts the release calls that still found key 42 at the root, which shows whether the data was
  // intact when the hook ran.
  i32 released_keys = 0;
};
// The hook lambdas capture nothing, so they reach the running test's log through this pointer. It
// must be set while the hooks are installed.
HookLog* g_hooks = nullptr;

class UnitTest : public UnitWorldTest {
protected:
  UnitTest() {
    g_hooks = &hooks;
    // The base constructor has already made the world, but no unit is spawned yet, so each unit of
    // the test meets these hooks.
    Unit::set_script_hooks(
        [](LuaEnvironment*, Unit&, const UnitScriptEvent& e, const void* record) {
          g_hooks->events.push_back(e.name.id());
          g_hooks->record = record;
          // A nonzero answer, so a test can tell the hook's result from the 0 that
          // handle_script_event gives when no hook is called.
          return i32(7);
        },
        [](DynamicData& data) {
          ++g_hooks->released;
          u32 link;
          // A negative result from find means the key is absent; the comparison adds 1 for a key
          // found and 0 otherwise.
          g_hooks->released_keys += data.find(DynamicData::ROOT, 42, link) >= 0;
        });
  }
  void TearDown() override {
    // The base teardown deletes the world along with units a test left in it, and their script
    // data can still go through the release hook. The hooks and g_hooks therefore have to outlast
    // this call.
    UnitWorldTest::TearDown();
    Unit::set_script_hooks(nullptr, nullptr);
    g_hooks = nullptr;
  }

  HookLog hooks;
};

TEST_F(UnitTest, ADisabledActorIsNullUntilItIsCreatedOnce) {
  UnitResource& r = box_unit("units/box");
  add_actor(r, "hull", "body");
  // The disabled actor still takes slot 1, so _actors has two entries and the second is null.
  add_actor(r, "fin", "arm").enabled = false;
  r.movers.push_back(MoverDesc()).collision_filter = IdString32("mover");
  Unit* u = w->spawn_unit("units/box", translation(0, 0, 5));
  ASSERT_EQ(u->_actors.size(), 2u);
  ASSERT_NE(u->_actors[0], nullptr);
  EXPECT_EQ(u->_actors[0]->name, IdString32("hull"));
  EXPECT_EQ(u->_actors[0]->unit, u);
  EXPECT_EQ(u->_actors[0]->node.index, 0);
  EXPECT_EQ(u->_actors[0]->node.graph, &u->_scene_graph);
  EXPECT_EQ(u->_actors[1], nullptr);
  ASSERT_NE(u->_mover, nullptr);
  EXPECT_EQ(u->_mover->unit, u);
  EXPECT_NEAR(u->_mover->position().z, 5.f, 1e-4f);

  Actor* fin = u->create_actor(1);
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->node.index, 1);
  // Creating an actor that exists hands back the same one instead of a second.
  EXPECT_EQ(u->create_actor(1), fin);
  u->destroy_actor(1);
  EXPECT_EQ(u->_actors[1], nullptr);
  // The name is looked up among the resource's actors, so the index is found even though the actor
  // itself was just destroyed.
  EXPECT_EQ(u->find_actor(IdString32("fin")), 1);
  EXPECT_EQ(u->find_actor(IdString32("keel")), -1);
  // With two actors the valid indices are 0 and 1, so 2 is the first one past the end.
  EXPECT_FATAL(u->create_actor(2), "Unit units/box has no actor 2 (it has 2)");
  EXPECT_FATAL(u->destroy_joint(0), "Unit units/box has no joint 0 (it has 0)");
}

// The physics warnings about a unit's actor or mover name the unit by its resource's name.
TEST_F(UnitTest, PhysicsWarningsNameTheUnit) {
  ActorProperties weightless;
  // No mass is set here, and the density of 0 in the material below keeps the shape from supplying
  // one, so the actor reaches the fallback mass of 1.0.
  weightless.flags = ActorProperties::DYNAMIC;
  properties._actor_properties.insert(IdString32("weightless"), weightless);
  properties._actor_properties.sort();
  MaterialProperties air;
  air.density = 0.f;
  properties._material_properties.insert(IdString32("air"), air);
  properties._material_properties.sort();
  UnitResource& r = box_unit("units/box");
  ActorResource& hull = add_actor(r, "hull", "body");
  hull.actor_template = IdString32("weightless");
  hull.shapes[0].material = IdString32("air");
  r.movers.push_back(MoverDesc()).collision_filter = IdString32("mover");
  LogCapture log;
  Unit* u = w->spawn_unit("units/box", translation(0, 0, 5));
  ASSERT_NE(u->_mover, nullptr);
  // One component that is not a number is enough for the whole move to be refused.
  EXPECT_FALSE(u->_mover->move(Vector3{std::numeric_limits<f32>::quiet_NaN(), 0, 0}));
  EXPECT_NE(log.text().find("A moving actor without mass gets mass 1.0 (unit units/box)"), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("A mover's displacement is not finite; not moved (unit units/box)"), std::string::npos)
      << log.text();
  w->destroy_unit(u);
}

// An actor's pose is its pose in the unit, then the unit's spawn pose: a spawn that turns the unit
// turns the actor's offset with it.
TEST_F(UnitTest, AnActorIsPlacedByItsPoseInTheUnitThenTheSpawnPose) {
  UnitResource& r = box_unit("units/box");
  add_actor(r, "hull", "body").pose = translation(1, 0, 0);
  Matrix4x4 spawn = translation(10, 0, 0);  // turned a quarter about z: x becomes y, y becomes -x
  spawn.v[0] = 0, spawn.v[1] = 1, spawn.v[4] = -1, spawn.v[5] = 0;
  Unit* u = w->spawn_unit("units/box", spawn);
  ASSERT_NE(u->_actors[0], nullptr);
  // The offset (1, 0, 0) is turned to (0, 1, 0) and then moved by (10, 0, 0), giving (10, 1, 0).
  // Applied in the other order, the poses would give (11, 0, 0).
  const Vector3 p = position(u->_actors[0]->actor->global_pose());
  EXPECT_NEAR(p.x, 10.f, 1e-4f);
  EXPECT_NEAR(p.y, 1.f, 1e-4f);
  EXPECT_NEAR(p.z, 0.f, 1e-4f);
}

TEST_F(UnitTest, FindsReturnTheFirstOfEqualNamesAndMinusOneForUnknownOnes) {
  UnitResource& r = box_unit("units/box");
  // The name "eye" stands at indices 0 and 2, so a search that kept the last match would return 2.
  for (const char* name : {"eye", "spare", "eye"}) {
    Camera* c = r.cameras.push_back(allocator.make_new<Camera>());
    c->name = IdString32(name);
    c->values = {0.1f, 100.f, 1.f, 0.f};
  }
  Light* lamp = r.lights.push_back(allocator.make_new<Light>());
  lamp->name = IdString32("lamp");
  JointDesc& j = r.joints.push_back(JointDesc());
  j.name = IdString32("hinge");
  // A disabled joint can be found by name while its slot in the unit stays null.
  j.enabled = false;
  Unit* u = w->spawn_unit("units/box", translation(0, 0, 0));
  EXPECT_EQ(u->find_camera(IdString32("eye")), 0);
  EXPECT_EQ(u->find_camera(IdString32("spare")), 1);
  EXPECT_EQ(u->find_camera(IdString32("mouth")), -1);
  EXPECT_EQ(u->find_light(IdString32("lamp")), 0);
  EXPECT_EQ(u->find_light(IdString32("eye")), -1);
  EXPECT_EQ(u->find_joint(IdString32("hinge")), 0);
  EXPECT_EQ(u->_joints[0], nullptr);
  // The unit's camera refers to the scene graph by its render-side handle, not by pointer.
  EXPECT_EQ(u->_cameras[2]->scene_graph, u->_scene_graph.state.handle);
  apply();  // the cameras and the light resolve on the render side
}

TEST_F(UnitTest, ABrokenJointIsReplacedAndAnIntactOneKept) {
  UnitResource& r = box_unit("units/box");
  add_actor(r, "ball", "body", true);
  JointDesc& j = r.joints.push_back(JointDesc());
  j.name = IdString32("hook");
  j.actor_1 = IdString32("ball");
  // The limit is far below the weight of a ball of mass 1, so the joint gives way once the
  // simulation steps.
  j.max_force = 1e-3f;  // gravity breaks it at once
  Unit* u = w->spawn_unit("units/box", translation(0, 0, 10));
  Joint* first = u->_joints[0];
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(u->create_joint(0), first);
  // Allows at most 30 steps, half a second of simulated time, and stops at the first step that
  // breaks the joint.
  for (u32 i = 0; i < 30 && !first->joint->is_broken(); ++i)
    w->physics_world()->update(1.f / 60.f);
  ASSERT_TRUE(first->joint->is_broken());
  // The slot is still filled, but by a broken joint, so create_joint makes a new one. The old
  // pointer is not used after this call.
  Joint* second = u->create_joint(0);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->joint->is_broken());
  // No physics step has run since the replacement, so the second joint is intact and is returned
  // as it is.
  EXPECT_EQ(u->create_joint(0), second);
  u->destroy_joint(0);
  EXPECT_EQ(u->_joints[0], nullptr);
}

TEST_F(UnitTest, TheBoxOfAUnitCubeIsTheCubeInNodeZerosFrame) {
  UnitResource& r = box_unit("units/box");
  // The box is built from the geometry's bounds, and the fixture's geometry is shared by the units
  // spawned here, so both spawns below use this cube.
  geometry.bounds_min = {-0.5f, -0.5f, -0.5f};
  geometry.bounds_max = {0.5f, 0.5f, 0.5f};
  Matrix4x4 pose = translation(3, 4, 5);
  pose.v[0] = pose.v[5] = 0.f;  // a quarter turn about z
  pose.v[1] = 1.f;
  pose.v[4] = -1.f;
  Unit* u = w->spawn_unit("units/box", pose);
  const OrientedBox b = u->box();
  // The box carries node 0's world pose, turn included, and its limits are measured in that frame.
  // That is why they stay at -0.5 and 0.5 wherever the unit stands.
  for (u32 i = 0; i < 16; ++i)
    EXPECT_NEAR(b.pose.v[i], pose.v[i], 1e-6f) << i;
  for (f32 v : {b.min.x, b.min.y, b.min.z})
    EXPECT_NEAR(v, -0.5f, 1e-5f);
  for (f32 v : {b.max.x, b.max.y, b.max.z})
    EXPECT_NEAR(v, 0.5f, 1e-5f);

  // A mesh on node 1 (one along x) widens the box there.
  r.renderables.back()->node = 1;
  // Node 1 lies at x = 1 in node 0's frame, so the limits become -0.5 + 1 = 0.5 and 0.5 + 1 = 1.5.
  // The origin of node 0 is not pulled into the box.
  const OrientedBox moved = w->spawn_unit("units/box", pose)->box();
  EXPECT_NEAR(moved.min.x, 0.5f, 1e-5f);
  EXPECT_NEAR(moved.max.x, 1.5f, 1e-5f);

  UnitResource& empty = box_unit("units/empty");
  // The list holds plain pointers, so the mesh has to be deleted before its entry is popped.
  allocator.make_delete(empty.renderables.back());
  empty.renderables.pop_back();
  const OrientedBox none = w->spawn_unit("units/empty", translation(0, 0, 0))->box();
  // Without meshes the box is inverted, with min above max; code that uses a box must be ready for
  // this empty form.
  EXPECT_GT(none.min.x, none.max.x);
}

TEST_F(UnitTest, ScriptEventsCallTheHookOnlyForNamedCallbacks) {
  UnitResource& r = box_unit("units/box");
  for (const char* name : {"on_hit", "on_quiet"}) {
    UnitScriptEvent e(allocator);
    e.name = IdString32(name);
    e.object = String(allocator, strcmp(name, "on_hit") == 0 ? "Handler" : "");
    r.script_events.insert(e.name.id(), e);
  }
  r.script_events.sort();
  Unit* u = w->spawn_unit("units/box", translation(0, 0, 0));
  const int record = 0;
  // An event the resource does not list gives 0 and does not reach the hook.
  EXPECT_EQ(u->handle_script_event(nullptr, IdString32("on_miss"), &record), 0);
  EXPECT_EQ(u->handle_script_event(nullptr, IdString32("on_quiet"), &record), 0);
  EXPECT_TRUE(hooks.events.empty());
  EXPECT_EQ(u->handle_script_event(nullptr, IdString32("on_hit"), &record), 7);
  EXPECT_EQ(hooks.events, std::vector<u32>{IdString32("on_hit").id()});
  EXPECT_EQ(hooks.record, &record);

  UnitScriptEvent late(allocator);
  late.name = IdString32("on_late");
  late.object = String(allocator, "Handler");
  r.script_events.insert(IdString32("aaa").id(), late);  // unsorted now
  // The order is checked before the lookup, so even an event that was found a moment ago fails
  // once the map has an entry inserted without a sort.
  EXPECT_FATAL(u->handle_script_event(nullptr, IdString32("on_hit"), &record),
               "Assertion failed: events.is_sorted()\nSortMap not sorted");
  r.script_events.sort();
}

TEST_F(UnitTest, DestructionReleasesTheScriptDataAndDestroysMaterialTwinsBeforeTheirMesh) {
  UnitResource& r = box_unit("units/box");
  const f32 ten = 10.f;
  r.data.add(DynamicData::ROOT, 42, 2, 4, &ten);
  Unit* u = w->spawn_unit("units/box", translation(0, 0, 0));
  u32 link;
  // The spawned unit has script data of its own, filled from the resource's data.
  EXPECT_GE(u->_script_data.find(DynamicData::ROOT, 42, link), 0);
  // Takes the spawn's records out of the stream, so what is decoded below comes from the
  // destruction alone.
  apply();
  // Both handles are read now because the unit and its meshes are gone after destroy_unit.
  const u32 material = u->_meshes[0]->materials[0].state.handle;
  const u32 mesh = u->_meshes[0]->state.handle;
  w->destroy_unit(u);
  EXPECT_EQ(hooks.released, 1u);
  // The hook still found key 42, so it runs before the unit's data is taken down.
  EXPECT_EQ(hooks.released_keys, 1);
  std::vector<u32> destroyed;
  const CommandStream& s = reflection.current_set()->stream(0);
  for (const RecordedMessage& m : decode_messages(s, s.start(), s.write_position())) {
    if (m.type == render_world_message::DESTROY)
      destroyed.push_back(m.as<DestroyRecord>().handle);
  }
  ASSERT_EQ(destroyed.size(), 3u);  // the graph, then the material, then the mesh
  EXPECT_EQ(destroyed[1], material);
  EXPECT_EQ(destroyed[2], mesh);
  apply();
}

TEST_F(UnitTest, VisibilityGroupsReachTheirMeshes) {
  UnitResource& r = box_unit("units/box");
  VisibilityGroup g(allocator);
  g.name = IdString32("shell");
  // A group lists its meshes by index; 0 is the body mesh that box_unit makes.
  g.meshes.push_back(0);
  r.visibility_groups.insert(g.name.id(), g);
  r.visibility_groups.sort();
  Unit* u = w->spawn_unit("units/box", translation(0, 0, 0));
  // Without this the spawn's messages would still be in the stream and the exact comparison below
  // would fail.
  apply();
  u->set_visibility(IdString32("shell"), false);
  EXPECT_EQ(written(), (std::vector<std::pair<u32, u32>>{{render_object_type::MESH_OBJECT, 0}}));
  apply();
}

TEST_F(UnitTest, TheStateMachineComesAndGoesAndNeedsABlender) {
  UnitResource& r = box_unit("units/box");
  // The bones give the unit an animation blender, which the state machine needs.
  animate(r, "units/bones");
  r.animation_state_machine = String(allocator, "units/machine");
  // The fixture keeps the layers until teardown, after the world and its units are gone.
  layers.push_back(std::make_unique<AnimationStateMachine::Layers>(allocator));
  put("state_machine", "units/machine", layers.back().get());
  Unit* u = w->spawn_unit("units/box", translation(0, 0, 0));
  ASSERT_NE(u->_state_machine, nullptr);
  EXPECT_EQ(w->state_machine_manager().size(), 1u);
  u->disable_animation_state_machine();
  EXPECT_EQ(u->_state_machine, nullptr);
  EXPECT_EQ(w->state_machine_manager().size(), 0u);
  u->enable_animation_state_machine();
  AnimationStateMachine* machine = u->_state_machine;
  ASSERT_NE(machine, nullptr);
  // Enabling twice keeps the running machine rather than replacing it.
  u->enable_animation_state_machine();
  EXPECT_EQ(u->_state_machine, machine);

  UnitResource& still = box_unit("units/still");
  // This resource names a machine but has no bones, so its unit gets no blender; the spawn reports
  // it and still yields a unit.
  still.animation_state_machine = String(allocator, "units/machine");
  ReturningErrors returning;
  LogCapture log;
  Unit* v = w->spawn_unit("units/still", translation(0, 0, 0));
  EXPECT_NE(log.text().find("Unit units/still: the state machine units/machine needs an animation blender, and "
                            "the unit has none"),
            std::string::npos);
  EXPECT_EQ(v->_state_machine, nullptr);
  v->enable_animation_state_machine();
  EXPECT_EQ(v->_state_machine, nullptr);
}

// Faults of damaged resources are reported naming the unit and the part; the part is left out
// and everything else is made.
TEST_F(UnitTest, DamagedPartsAreReportedAndLeftOut) {
  MeshGeometry& bare = *allocator.make_new<MeshGeometry>(allocator);  // no render resources
  // One fault: damage alters the resource before the spawn, message is the text the log must
  // contain, and check looks at the finished unit.
  struct Case {
    const char* name;
    std::function<void(UnitResource&)> damage;
    std::string message;
    std::function<void(Unit&)> check;
  };
  const Case cases[] = {
      {"units/a", [&](UnitResource& r) { r.renderables[0]->geometry = &bare; },
       "Unit units/a: the mesh 0 (body) has no render resources; it is left out",
       [](Unit& u) { EXPECT_EQ(u._meshes[0], nullptr); }},
      {"units/b", [&](UnitResource& r) { add_actor(r, "hull", "nose"); },
       "Unit units/b: the actor hull is on the node nose, which the unit lacks; it is left out",
       [](Unit& u) { EXPECT_EQ(u._actors[0], nullptr); }},
      {"units/c",
       [&](UnitResource& r) {
         add_actor(r, "hull", "body");
         // The name "wing" belongs to no actor of the resource, unlike case d below, where the
         // actor is listed but disabled and so was not made.
         r.joints.push_back(JointDesc()).actor_2 = IdString32("wing");
         r.joints.back().name = IdString32("hinge");
       },
       "Unit units/c: the joint hinge names the actor wing, which the unit lacks; it is left out",
       [](Unit& u) {
         EXPECT_NE(u._actors[0], nullptr);
         EXPECT_EQ(u._joints[0], nullptr);
       }},
      {"units/d",
       [&](UnitResource& r) {
         add_actor(r, "hull", "body").enabled = false;
         r.joints.push_back(JointDesc()).actor_1 = IdString32("hull");
         r.joints.back().name = IdString32("hinge");
       },
       "Unit units/d: the joint hinge names the actor hull, which the unit did not make; it is left out",
       [](Unit& u) { EXPECT_EQ(u._joints[0], nullptr); }},
      {"units/e",
       [&](UnitResource& r) {
         add_actor(r, "hull", "body");
         add_actor(r, "fin", "body").enabled = false;
         // The pair refers to actors by index, and index 1 is the disabled fin, whose slot is
         // null.
         r.disabled_collision_pairs.push_back(CollisionPair{0, 1});
       },
       "Unit units/e: the disabled collision pair (0, 1) names an actor the unit did not make; it is left out",
       [](Unit& u) { EXPECT_NE(u._actors[0], nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(box_unit(c.name));
    ReturningErrors returning;
    // A fresh capture for each case, so a message from an earlier one cannot satisfy the search.
    LogCapture log;
    Unit* u = w->spawn_unit(c.name, translation(0, 0, 0));
    ASSERT_NE(u, nullptr);
    EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    c.check(*u);
    u->set_visibility(IdString32("none"), true);  // reported, changes nothing
    w->destroy_unit(u);
  }
  apply();
  // Freed last, since the mesh of units/a points at it; by now that unit is destroyed and its
  // records are applied.
  allocator.make_delete(&bare);
}

}  // namespace
}  // namespace tundra::test
