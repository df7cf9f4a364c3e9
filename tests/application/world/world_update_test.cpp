#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "application/particle/particle_world.h"
#include "engine/physics/physics_report.h"
#include "platform/physics/actor.h"
#include "engine/renderer/line_object.h"
#include "engine/renderer/render_scene_graph.h"
#include "platform/physics/actor.h"
#include "foundation/profiler/thread_profiler.h"
#include "tests/application/world/unit_world_fixture.h"
#include "tests/support/log_capture.h"

namespace tundra::test {
namespace {

// A callback the script hook delivered: the unit, the event's name and the record's kind.
struct Delivered {
  Unit* unit;
  u32 name;
  u32 kind;
  bool operator==(const Delivered& o) const { return unit == o.unit && name == o.name && kind == o.kind; }
};

std::vector<Delivered>* g_delivered = nullptr;
std::function<void(Unit&, u32 name)>* g_on_event = nullptr;

// Appends a record [u32 payload size][u32 kind][fields one after the other] to an event buffer,
// as the physics report and the state machines write theirs.
template <class... Fields> void append_record(Vector<u8>& buffer, u32 kind, const Fields&... fields) {
  const u32 size = (0u + ... + u32(sizeof(Fields)));
  const u32 at = buffer.size();
  buffer.resize(at + 8 + size);
  u8* p = buffer.data() + at;
  memcpy(p, &size, 4);
  memcpy(p + 4, &kind, 4);
  p += 8;
  ((memcpy(p, &fields, sizeof(Fields)), p += sizeof(Fields)), ...);
}

// World updates with the script hook in place: every callback is recorded, then `on_event` (when
// set) runs with the unit and the event's name.
class WorldUpdateTest : public UnitWorldTest {
protected:
  WorldUpdateTest() {
    g_delivered = &delivered;
    g_on_event = &on_event;
    Unit::set_script_hooks(
        [](LuaEnvironment*, Unit& unit, const UnitScriptEvent& e, const void* record) {
          u32 kind;
          memcpy(&kind, static_cast<const u8*>(record) + 4, 4);
          g_delivered->push_back({&unit, e.name.id(), kind});
          if (*g_on_event)
            (*g_on_event)(unit, e.name.id());
          return i32(0);
        },
        nullptr);
  }
  void TearDown() override {
    UnitWorldTest::TearDown();
    Unit::set_script_hooks(nullptr, nullptr);
    g_delivered = nullptr;
    g_on_event = nullptr;
  }

  // The resource calls a script for each of the events.
  void listen(UnitResource& r, std::initializer_list<const char*> events) {
    for (const char* name : events) {
      UnitScriptEvent e(allocator);
      e.name = IdString32(name);
      e.object = String(allocator, "Handler");
      r.script_events.insert(e.name.id(), e);
    }
    r.script_events.sort();
  }

  // The physics world's stream of records gathered since its last hand-over.
  Vector<u8>& physics_events() { return const_cast<Vector<u8>&>(w->physics_world()->events()); }
  Vector<u8>& trigger_records() { return w->state_machine_manager().trigger_stream(); }
  void trigger_record(const char* name, const Unit* unit) {
    append_record(trigger_records(), TRIGGER_RECORD_TYPE, IdString32(name).id(), static_cast<const char*>(nullptr),
                  unit);
  }
  void contact(Actor* a, Actor* b, u32 kind) {
    const Vector3 zero = {0, 0, 0};
    append_record(physics_events(), PHYSICS_EVENT_CONTACT, a, b, zero, zero, zero, kind);
  }

  // A unit of a box resource with one static actor "hull" on its body, that listens to `events`.
  Unit* unit_with_actor(const std::string& name, std::initializer_list<const char*> events) {
    UnitResource& r = box_unit(name);
    add_actor(r, "hull", "body");
    listen(r, events);
    return w->spawn_unit(name.c_str(), translation(0, 0, 0));
  }

  void update() { w->update(nullptr, 1.f / 60); }

  // Lets the units' dynamic actors come to rest where they are (no gravity, no motion) and fall
  // asleep, until the units have left the world's awake units (at most ten seconds of updates).
  void settle(std::initializer_list<Unit*> units) {
    for (Unit* u : units) {
      physics::Actor& body = *u->_actors[0]->actor;
      body.set_gravity_disabled(true);
      body.set_linear_velocity(Vector3{0, 0, 0});
      body.set_angular_velocity(Vector3{0, 0, 0});
    }
    for (u32 i = 0; i < 600 && !w->awake_units().empty(); ++i) {
      update();
      apply();
    }
    for (Unit* u : units) {
      EXPECT_TRUE(u->_actors[0]->actor->is_sleeping());
      EXPECT_EQ(u->_awake_index, -1);
    }
  }

  // An actor resource whose sphere rays and movers hit (movers report hitting dynamic ones only).
  ActorResource& add_solid_actor(UnitResource& r, const char* name, const char* node, bool dynamic = false) {
    if (properties._shape_properties.find_index(IdString32("hit")) == properties._shape_properties.size()) {
      ShapeProperties hit;
      hit.is = hit.collides_with = 1;
      properties._shape_properties.insert(IdString32("hit"), hit);
      properties._shape_properties.sort();
    }
    ActorResource& a = add_actor(r, name, node, dynamic);
    a.shapes[0].shape_template = IdString32("hit");
    return a;
  }

  // The pose messages of the chunk streams of the current set: graph handle to the nodes sent.
  std::map<u32, std::vector<i32>> pose_messages() const {
    std::map<u32, std::vector<i32>> out;
    const StateStreamSet& set = *reflection.current_set();
    for (u32 i = 1; i < set.used_streams(); ++i) {
      const CommandStream& s = set.stream(i);
      for (const RecordedMessage& m : decode_messages(s, s.start(), s.write_position())) {
        const auto head = m.as<RenderSceneGraph::PoseHead>();
        EXPECT_EQ(head.head.receiver_type, u32(render_object_type::SCENE_GRAPH));
        EXPECT_FALSE(out.count(head.head.handle)) << "two messages for one graph";
        std::vector<i32>& nodes = out[head.head.handle];
        for (u32 r = 0; r < head.count; ++r)
          nodes.push_back(m.as<RenderSceneGraph::PoseRecord>(head.records_offset + r * 68).node);
      }
    }
    return out;
  }
  static u32 handle(const Unit* u) { return u->_scene_graph.state.handle; }

  std::vector<Delivered> delivered;
  std::function<void(Unit&, u32)> on_event;
};

u32 id(const char* name) { return IdString32(name).id(); }

TEST_F(WorldUpdateTest, StepsRunInOrderAndDebugLinesAreSentOnce) {
  box_unit("units/box");
  Unit* u = w->spawn_unit("units/box", translation(0, 0, 0));
  w->debug_lines().add_line(0xFFFFFFFF, {0, 0, 0}, {1, 0, 0});
  const u32 frame = w->frame();
  std::vector<std::string> steps;
  {
    ProfilerScope outer("test");
    update();
    // The direct children of the update's scope, in the order they ran.
    const Vector<ProfilerEvent>& events = _thread_profiler->_events;
    i32 depth = 0;
    for (const ProfilerEvent& e : events) {
      if (e.type == ProfilerEvent::BEGIN && ++depth == 3)
        steps.push_back(e.name);
      if (e.type == ProfilerEvent::END)
        --depth;
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "animation_player", "animation_state_machines", "animation_blenders",
                       "World::dispatch_animation_events", "SceneGraphManager::update", "PhysicsWorld::update",
                       "World::dispatch_physics_events", "World::process_particle_requests",
                       "SceneGraphManager::update", "World::update_linked_units", "World::reflection",
                       "World::expire_moving_units"}));
  EXPECT_EQ(w->frame(), frame + 1);
  EXPECT_FLOAT_EQ(w->delta_time(), 1.f / 60);
  EXPECT_FLOAT_EQ(w->time(), 1.f / 60);
  EXPECT_TRUE(w->debug_lines().lines.empty());
  EXPECT_EQ(pose_messages().count(handle(u)), 1u);
  apply();
}

TEST_F(WorldUpdateTest, AWorldWithoutUnitsTakesNoStream) {
  update();
  EXPECT_EQ(reflection.current_set()->used_streams(), 1u);
  apply();
}

// Node 1 changes in the first scene-graph pass and node 2 in the second (a contact callback, run
// between the passes, moves it): the unit's one message carries both; a unit listed nowhere sends
// an empty message.
TEST_F(WorldUpdateTest, PoseMessagesCarryTheNodesOfBothPasses) {
  struct Case {
    bool moving, awake;
    std::vector<i32> nodes;
  };
  // Node 1 is still dirty in the second pass of a unit that skipped the first.
  const Case cases[] = {{true, true, {1, 2}}, {true, false, {1}}, {false, true, {1, 2}}, {false, false, {}}};
  UnitResource& r = box_unit("units/fork");
  add_actor(r, "hull", "body");
  listen(r, {"touch"});
  r.scene_graph.parents[2] = 0;  // body with two children
  std::vector<Unit*> units;
  for (const Case& c : cases) {
    Unit* u = w->spawn_unit("units/fork", translation(0, 0, 0));
    units.push_back(u);
    if (c.moving)
      w->set_unit_moving(u, 10);
    if (c.awake)
      w->wake_unit(u);
  }
  for (Unit* u : units) {
    u->_scene_graph.update_world(nullptr);  // as a pass after the spawn leaves it
    u->_scene_graph.node(1).set_local_pose(translation(0, 1, 0));
    u->_actors[0]->start_touch = IdString32("touch");
    contact(u->_actors[0], nullptr, CONTACT_START);
  }
  on_event = [](Unit& unit, u32) { unit._scene_graph.node(2).set_local_pose(translation(0, 0, 1)); };
  update();
  const auto messages = pose_messages();
  EXPECT_EQ(messages.size(), units.size());
  for (u32 i = 0; i < units.size(); ++i)
    EXPECT_EQ(messages.at(handle(units[i])), cases[i].nodes) << "case " << i;
  EXPECT_EQ(delivered.size(), units.size());
  apply();
}

TEST_F(WorldUpdateTest, AUnitMovingForOneFrameIsUpdatedThenExpires) {
  box_unit("units/box");
  Unit* u = w->spawn_unit("units/box", translation(0, 0, 0));
  update();
  apply();
  u->_scene_graph.node(0).set_local_pose(translation(5, 0, 0));
  w->set_unit_moving(u, 1);
  update();
  EXPECT_EQ(pose_messages().at(handle(u)), (std::vector<i32>{0, 1, 2}));
  EXPECT_EQ(xyz(u->_scene_graph.world[2]), (std::vector<f32>{7, 0, 0}));
  EXPECT_EQ(w->moving_units().size(), 1u);
  apply();
  update();
  EXPECT_TRUE(w->moving_units().empty());
  EXPECT_EQ(u->_moving_index, -1);
  apply();
}

// A chain a <- b <- c follows a's move within one update whatever the order of the linked list.
TEST_F(WorldUpdateTest, LinkedUnitsFollowTheirParentsFirstInAnyListOrder) {
  box_unit("units/box");
  const int orders[][2] = {{1, 2}, {2, 1}};
  for (const auto& order : orders) {
    Unit* u[3];
    for (Unit*& unit : u)
      unit = w->spawn_unit("units/box", translation(0, 0, 0));
    for (int child : order)
      w->link_unit(u[child], u[child - 1], 2);
    u[0]->_scene_graph.node(0).set_local_pose(translation(0, 10, 0));
    w->set_unit_moving(u[0], 1);
    w->set_unit_moving(u[2], 1);  // one linked unit listed, one not
    update();
    EXPECT_EQ(xyz(u[1]->_scene_graph.world[0]), (std::vector<f32>{2, 10, 0}));
    EXPECT_EQ(xyz(u[2]->_scene_graph.world[2]), (std::vector<f32>{6, 10, 0}));
    // Both linked units send every node, listed or not.
    EXPECT_EQ(pose_messages().at(handle(u[1])), (std::vector<i32>{0, 1, 2}));
    EXPECT_EQ(pose_messages().at(handle(u[2])), (std::vector<i32>{0, 1, 2}));
    apply();
    for (Unit* unit : u)
      w->destroy_unit(unit);
  }
  apply();
}

TEST_F(WorldUpdateTest, ContactsRunTheCallbacksOfBothActorsByKind) {
  Unit* a = unit_with_actor("units/a", {"a_start", "a_end"});
  Unit* b = unit_with_actor("units/b", {"b_start", "b_end"});
  Actor* actor_a = a->_actors[0];
  Actor* actor_b = b->_actors[0];
  actor_b->start_touch = IdString32("b_start");
  actor_b->end_touch = IdString32("b_end");
  contact(actor_a, actor_b, CONTACT_START);  // only the second actor has a name
  actor_a->end_touch = IdString32("a_end");
  contact(actor_a, actor_b, CONTACT_END);
  contact(actor_a, actor_b, 2);  // no such kind
  update();
  const u32 c = PHYSICS_EVENT_CONTACT;
  EXPECT_EQ(delivered, (std::vector<Delivered>{{b, id("b_start"), c}, {a, id("a_end"), c}, {b, id("b_end"), c}}));
  apply();
}

TEST_F(WorldUpdateTest, TriggersRunTheNameOfTheirKind) {
  Unit* u = unit_with_actor("units/trigger", {"in", "out", "still"});
  Actor* t = u->_actors[0];
  t->trigger_enter = IdString32("in");
  t->trigger_leave = IdString32("out");
  t->trigger_stay = IdString32("still");
  const std::pair<u32, const char*> cases[] = {{0, "in"}, {1, "out"}, {2, "still"}, {3, nullptr}};
  for (const auto& [kind, name] : cases) {
    delivered.clear();
    append_record(physics_events(), PHYSICS_EVENT_TRIGGER, t, static_cast<Actor*>(nullptr), kind);
    update();
    if (name) {
      EXPECT_EQ(delivered, (std::vector<Delivered>{{u, id(name), PHYSICS_EVENT_TRIGGER}})) << kind;
    } else {
      EXPECT_TRUE(delivered.empty()) << kind;
    }
  }
  apply();
}

TEST_F(WorldUpdateTest, MoverHitsAndWakeUpsReachTheirUnits) {
  UnitResource& r = box_unit("units/walker");
  r.movers.push_back(MoverDesc()).collision_filter = IdString32("mover");
  listen(r, {"hit_actor", "hit_mover"});
  Unit* walker = w->spawn_unit("units/walker", translation(0, 0, 0));
  add_actor(box_unit("units/rock"), "hull", "body", true);
  Unit* other = w->spawn_unit("units/rock", translation(0, 0, 5));
  Unit* asleep = w->spawn_unit("units/rock", translation(5, 0, 5));
  settle({other, asleep});
  Mover* mover = walker->_mover;
  ASSERT_NE(mover, nullptr);
  mover->actor_hit = IdString32("hit_actor");
  mover->mover_hit = IdString32("hit_mover");
  const Vector3 v = {0, 0, 1};
  append_record(physics_events(), PHYSICS_EVENT_MOVER_HIT_SHAPE, mover, other->_actors[0], v, v, v, 1.f);
  append_record(physics_events(), PHYSICS_EVENT_MOVER_HIT_MOVER, mover, mover);
  // Woken in the physics world, which reports it with a record at its next step.
  other->_actors[0]->actor->wake_up(0.4f);
  update();
  EXPECT_EQ(delivered, (std::vector<Delivered>{{walker, id("hit_actor"), PHYSICS_EVENT_MOVER_HIT_SHAPE},
                                               {walker, id("hit_mover"), PHYSICS_EVENT_MOVER_HIT_MOVER}}));
  // Woken by the record; its awake actor keeps it listed.
  EXPECT_EQ(w->awake_units().size(), 1u);
  EXPECT_EQ(other->_awake_index, 0);
  EXPECT_EQ(asleep->_awake_index, -1);
  apply();
}

// Bullet drops a moving body whose bounds, swept over a sub-step, reach 1e6 m (a body that large,
// or one set moving at 3e8 m/s) and says nothing: the world reports each once, naming the unit
// and the actor, and goes on simulating the others.
TEST_F(WorldUpdateTest, ActorsTheSimulationDropsAreReportedOnce) {
  LogCapture log;
  add_actor(box_unit("units/rock"), "hull", "body", true);
  add_actor(box_unit("units/boulder"), "core", "body", true).shapes[0].geometry[0] = 6e5f;
  Unit* fast = w->spawn_unit("units/rock", translation(0, 0, 10));
  Unit* falling = w->spawn_unit("units/rock", translation(10, 0, 10));
  w->spawn_unit("units/boulder", translation(-1e7f, 0, 0));
  fast->_actors[0]->actor->set_linear_velocity(Vector3{3e8f, 0, 0});
  auto z_of = [](const Unit* u) { return u->_actors[0]->actor->global_pose().v[14]; };
  update();
  const f32 dropped_at = z_of(fast);
  for (u32 i = 0; i < 30; ++i)
    update();
  EXPECT_LT(z_of(falling), 10.f - 0.5f * 9.82f * 0.25f);  // half a second of falling
  EXPECT_EQ(z_of(fast), dropped_at);                        // still where it was dropped
  const std::string text = log.text();
  const std::string tail = " left the range the simulation holds";
  for (const std::string& named : {"The actor hull of the unit units/rock" + tail,
                                   "The actor core of the unit units/boulder" + tail}) {
    const size_t at = text.find(named);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(named, at + 1), std::string::npos) << "reported twice";
  }
  apply();
}

// Units whose dynamic actors are awake from the start, spawned with them or given one later, are
// in the second scene-graph pass from their first update, without a wake-up record: their fall
// reaches the render world. Asleep, they leave the pass.
TEST_F(WorldUpdateTest, UnitsWithAwakeBodiesAreUpdatedFromTheirFirstUpdate) {
  add_actor(box_unit("units/ball"), "ball", "body", true);
  add_actor(box_unit("units/later"), "ball", "body", true).enabled = false;
  Unit* spawned = w->spawn_unit("units/ball", translation(0, 0, 10));
  Unit* later = w->spawn_unit("units/later", translation(5, 0, 10));
  EXPECT_GE(spawned->_awake_index, 0);
  EXPECT_EQ(later->_awake_index, -1);
  ASSERT_NE(later->create_actor(0), nullptr);
  EXPECT_GE(later->_awake_index, 0);
  update();
  for (Unit* u : {spawned, later}) {
    EXPECT_EQ(pose_messages().at(handle(u)), (std::vector<i32>{0, 1, 2}));
    EXPECT_LT(u->_scene_graph.world[0].v[14], 10.f);
  }
  apply();
  settle({spawned, later});
  EXPECT_TRUE(w->awake_units().empty());
}

// A callback that destroys the unit a later record names: the state machines' records hold it by
// reference, the physics records of its actor are blanked (the contact's second actor included).
TEST_F(WorldUpdateTest, ACallbackDestroyingAUnitSkipsItsLaterRecords) {
  Unit* a = unit_with_actor("units/a", {"trip", "touch"});
  Unit* b = unit_with_actor("units/b", {"trip", "touch"});
  for (Unit* u : {a, b})
    u->_actors[0]->start_touch = IdString32("touch");
  trigger_record("trip", a);
  trigger_record("trip", b);
  contact(a->_actors[0], b->_actors[0], CONTACT_START);
  append_record(physics_events(), PHYSICS_EVENT_WAKE, b->_actors[0]);
  Unit* victim = b;
  on_event = [&](Unit& unit, u32) {
    if (&unit == a && victim) {
      w->destroy_unit(victim);
      victim = nullptr;
    }
  };
  update();
  EXPECT_EQ(delivered, (std::vector<Delivered>{{a, id("trip"), TRIGGER_RECORD_TYPE}}));
  // The same in the physics walk.
  Unit* c = w->spawn_unit("units/b", translation(0, 0, 0));
  c->_actors[0]->start_touch = IdString32("touch");
  victim = c;
  delivered.clear();
  contact(a->_actors[0], c->_actors[0], CONTACT_START);
  append_record(physics_events(), PHYSICS_EVENT_WAKE, c->_actors[0]);
  update();
  EXPECT_EQ(delivered, (std::vector<Delivered>{{a, id("touch"), PHYSICS_EVENT_CONTACT}}));
  EXPECT_EQ(w->units().size(), 1u);
  apply();
}

// A callback between the two scene-graph passes destroys a moving unit: the last unit of the list
// takes its place there and keeps the nodes its own pass changed.
TEST_F(WorldUpdateTest, UnitsLeavingAListDuringCallbacksKeepTheirChanges) {
  box_unit("units/box");
  Unit* u[3];
  for (i32 i = 0; i < 3; ++i) {
    u[i] = w->spawn_unit("units/box", translation(0, 0, 0));
    u[i]->_scene_graph.update_world(nullptr);
    u[i]->_scene_graph.node(u32(i)).set_local_pose(translation(0, 0, 1));
    w->set_unit_moving(u[i], 10);
  }
  Unit* killer = unit_with_actor("units/killer", {"touch"});
  killer->_actors[0]->start_touch = IdString32("touch");
  contact(killer->_actors[0], nullptr, CONTACT_START);
  on_event = [&](Unit&, u32) { w->destroy_unit(u[0]); };
  update();
  ASSERT_EQ(w->moving_units()[0], u[2]);
  const auto messages = pose_messages();
  EXPECT_EQ(messages.at(handle(u[1])), (std::vector<i32>{1, 2}));
  EXPECT_EQ(messages.at(handle(u[2])), (std::vector<i32>{2}));
  apply();
}

// Records that callbacks add (a mover moved, a state-machine trigger) wait for the next update.
TEST_F(WorldUpdateTest, RecordsAddedByCallbacksWaitForTheNextUpdate) {
  Unit* u = unit_with_actor("units/a", {"trip", "touch"});
  u->_actors[0]->start_touch = IdString32("touch");
  trigger_record("trip", u);
  contact(u->_actors[0], nullptr, CONTACT_START);
  u32 calls = 0;
  on_event = [&](Unit& unit, u32 name) {
    if (++calls > 2)
      return;
    if (name == id("trip"))
      trigger_record("trip", &unit);
    else
      contact(unit._actors[0], nullptr, CONTACT_START);
  };
  update();
  EXPECT_EQ(delivered.size(), 2u);
  update();
  EXPECT_EQ(delivered.size(), 4u);
  update();
  EXPECT_EQ(delivered.size(), 4u);
  apply();
}

// A contact callback moves a mover into a body: the hit it causes waits for the next update.
TEST_F(WorldUpdateTest, AMoverMovedByACallbackReportsItsHitInTheNextUpdate) {
  UnitResource& r = box_unit("units/walker");
  r.movers.push_back(MoverDesc()).collision_filter = IdString32("mover");
  listen(r, {"hit_actor"});
  Unit* walker = w->spawn_unit("units/walker", translation(0, 0, 0));
  walker->_mover->actor_hit = IdString32("hit_actor");
  UnitResource& rock_resource = box_unit("units/rock");
  add_solid_actor(rock_resource, "hull", "body", true);
  listen(rock_resource, {"touch"});
  Unit* rock = w->spawn_unit("units/rock", translation(2, 0, 1));
  rock->_actors[0]->start_touch = IdString32("touch");
  contact(rock->_actors[0], nullptr, CONTACT_START);
  on_event = [&](Unit&, u32 name) {
    if (name == id("touch"))
      walker->_mover->move({3, 0, 0});
  };
  update();
  EXPECT_EQ(delivered, (std::vector<Delivered>{{rock, id("touch"), PHYSICS_EVENT_CONTACT}}));
  EXPECT_LT(walker->_mover->position().x, 1.1f);  // stopped by the rock
  update();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1], (Delivered{walker, id("hit_actor"), PHYSICS_EVENT_MOVER_HIT_SHAPE}));
  apply();
}

TEST_F(WorldUpdateTest, ACallbackCannotUpdateItsOwnWorld) {
  Unit* u = unit_with_actor("units/a", {"trip"});
  trigger_record("trip", u);
  trigger_record("trip", u);
  on_event = [&](Unit&, u32) { update(); };
  LogCapture log;
  const u32 frame = w->frame();
  update();
  EXPECT_EQ(delivered.size(), 2u);
  EXPECT_EQ(w->frame(), frame + 1);
  EXPECT_NE(log.text().find("error [World] A world cannot be updated while its update runs"), std::string::npos)
      << log.text();
  on_event = nullptr;
  update();  // refused no longer
  EXPECT_EQ(w->frame(), frame + 2);
  apply();
}

// Damaged records: one too short for its kind and one of an unknown kind are skipped; one whose
// size runs past the buffer ends the walk without reading past it.
TEST_F(WorldUpdateTest, DamagedAndUnknownRecordsAreSkipped) {
  Unit* u = unit_with_actor("units/a", {"trip", "touch"});
  u->_actors[0]->start_touch = IdString32("touch");
  for (Vector<u8>* buffer : {&trigger_records(), &physics_events()}) {
    append_record(*buffer, TRIGGER_RECORD_TYPE, id("trip"));                   // too short
    append_record(*buffer, PHYSICS_EVENT_CONTACT, u->_actors[0]);               // too short
    append_record(*buffer, 0x12345678u, u32(1), u32(2));                        // unknown
  }
  trigger_record("trip", u);
  contact(u->_actors[0], nullptr, CONTACT_START);
  for (Vector<u8>* buffer : {&trigger_records(), &physics_events()}) {
    append_record(*buffer, PHYSICS_EVENT_WAKE, u32(1000));  // runs 992 bytes past the end
    buffer->resize(buffer->size() - 4);
  }
  update();
  EXPECT_EQ(delivered, (std::vector<Delivered>{{u, id("trip"), TRIGGER_RECORD_TYPE},
                                               {u, id("touch"), PHYSICS_EVENT_CONTACT}}));
  EXPECT_TRUE(trigger_records().empty());
  EXPECT_EQ(u->_awake_index, -1);
  apply();
}

TEST_F(WorldUpdateTest, ParticleLinesAreKeptUpToTheirLimitWithOneWarning) {
  ParticleRequests& requests = *w->particle_world()->requests();
  const u32 n = 40000;
  std::vector<Vector3> segments(2 * n, Vector3{1, 2, 3});
  LogCapture log;
  for (int frame = 0; frame < 3; ++frame) {
    for (int i = 0; i < 2; ++i)
      requests.append(particle_request::DEBUG_LINES, &n, 4, segments.data(), u32(segments.size() * sizeof(Vector3)));
    update();
    apply();
  }
  const LineObject& lines = w->particle_lines();
  EXPECT_EQ(lines.lines.size(), World::PARTICLE_LINE_LIMIT);
  EXPECT_EQ(lines.lines[0].color, World::PARTICLE_LINE_COLOR);
  const std::string text = log.text();
  const std::string warning = "further lines are dropped";
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
}

// A grid request is answered with the heights its rays find, sent to the particles' render side;
// a grid larger than the particle systems make is not sampled.
TEST_F(WorldUpdateTest, GridRequestsAreSampledAndAnswered) {
  add_solid_actor(box_unit("units/ball"), "hull", "body");  // a sphere of radius 0.5
  w->spawn_unit("units/ball", translation(0, 0, 0));
  ParticleRequests& requests = *w->particle_world()->requests();
  for (u32 n : {2u, 300u}) {
    const GridSampleRequest request = {7, 1, 2, -0.25f, -0.25f, 0.5f, n, 10.f};
    requests.append(particle_request::GRID_SAMPLE, &request, sizeof request);
  }
  update();
  std::vector<RecordedMessage> answers;
  const CommandStream& s = reflection.current_set()->stream(0);
  for (const RecordedMessage& m : decode_messages(s, s.start(), s.write_position()))
    if (m.as<StateMessageHead>().receiver_type == render_object_type::PARTICLE_WORLD &&
        m.type == particle_world_message::GRID_HEIGHTS)
      answers.push_back(m);
  ASSERT_EQ(answers.size(), 1u);
  const auto grid = answers[0].as<particle_world_message::GridHeights>(sizeof(StateMessageHead));
  EXPECT_EQ(std::vector<u32>({grid.effect_id, grid.cloud, grid.record, grid.n}), std::vector<u32>({7, 1, 2, 2}));
  for (u32 i = 0; i < 4; ++i)
    EXPECT_NEAR(answers[0].as<f32>(sizeof(StateMessageHead) + sizeof grid + 4 * i), std::sqrt(0.125f), 1e-3f) << i;
  apply();
}

// Each update visits at most 20 units of each list, going on where the last one stopped.
TEST_F(WorldUpdateTest, ExpiryVisitsTwentyUnitsPerListInRotation) {
  box_unit("units/box");
  std::vector<Unit*> u;
  for (int i = 0; i < 30; ++i) {
    u.push_back(w->spawn_unit("units/box", translation(0, 0, 0)));
    w->set_unit_moving(u.back(), 100);
    w->wake_unit(u.back());  // no awake actor: leaves as soon as it is visited
  }
  update();
  EXPECT_EQ(w->moving_units().size(), 30u);
  EXPECT_EQ(w->awake_units().size(), 10u);
  for (Unit* unit : u)
    unit->set_moving_frames(0);  // moving until this frame
  update();
  EXPECT_EQ(w->awake_units().size(), 0u);
  // The visits began at the 21st unit and went round to the start.
  std::set<Unit*> left(w->moving_units().begin(), w->moving_units().end());
  EXPECT_EQ(left, std::set<Unit*>(u.begin() + 1, u.begin() + 11));
  update();
  EXPECT_TRUE(w->moving_units().empty());
  apply();
}


// Row vectors: a x b applies a, then b.
Matrix4x4 product(const Matrix4x4& a, const Matrix4x4& b) {
  Matrix4x4 out;
  for (u32 r = 0; r < 4; ++r)
    for (u32 c = 0; c < 4; ++c)
      out.v[r * 4 + c] = a.v[r * 4] * b.v[c] + a.v[r * 4 + 1] * b.v[4 + c] + a.v[r * 4 + 2] * b.v[8 + c] +
                         a.v[r * 4 + 3] * b.v[12 + c];
  return out;
}

// A node's world matrix from the local matrices of its graph and, for a linked graph, of its
// parent's.
Matrix4x4 expected_world(const Unit& u, i32 node) {
  const SceneGraph& g = u._scene_graph;
  const i32 parent = g.parents[u32(node)];
  if (parent == SceneGraph::ROOT)
    return g.local[u32(node)];
  if (parent == SceneGraph::LINKED)
    return product(g.local[u32(node)], expected_world(*u._parent, g.link_node));
  return product(g.local[u32(node)], expected_world(u, parent));
}

using WorldUpdateScaleTest = WorldUpdateTest;

// 2,000 units: 500 animated, 100 with a falling body, 50 linked (to animated units, to bodies and
// to linked units), the rest still; each frame scripts move 50 animated and 30 still units (set
// moving for 1 to 3 frames). After every update the render world holds, for every node, the
// matrix its local matrices give.
TEST_F(WorldUpdateScaleTest, TwoThousandUnitsReachTheRenderWorldAsTheirGraphsSay) {
  box_unit("units/box");
  animate(box_unit("units/animated"), "units/bones");
  add_actor(box_unit("units/body"), "hull", "body", true);
  std::vector<Unit*> animated, bodies, still, all;
  for (i32 i = 0; i < 500; ++i)
    animated.push_back(w->spawn_unit("units/animated", translation(f32(i), 0, 0)));
  for (i32 i = 0; i < 100; ++i) {
    bodies.push_back(w->spawn_unit("units/body", translation(f32(i) * 2, 20, 10)));
    w->wake_unit(bodies.back());
  }
  for (i32 i = 0; i < 1400; ++i)
    still.push_back(w->spawn_unit("units/box", translation(f32(i), -20, 0)));
  for (i32 k = 0; k < 50; ++k) {
    Unit* child = still[1350 + u32(k)];
    Unit* parent = k < 20 ? animated[u32(k) * 7] : k < 35 ? bodies[u32(k)] : still[1350 + u32(k) - 15];
    w->link_unit(child, parent, 2);
  }
  all.insert(all.end(), animated.begin(), animated.end());
  all.insert(all.end(), bodies.begin(), bodies.end());
  all.insert(all.end(), still.begin(), still.end());
  apply();

  std::mt19937 random(11);
  auto pick = [&](const std::vector<Unit*>& units, u32 count) { return units[random() % count]; };
  auto shift = [&] { return translation(f32(random() % 7), f32(random() % 5), 1); };
  for (i32 frame = 0; frame < 100; ++frame) {
    for (i32 i = 0; i < 50; ++i)
      pick(animated, 500)->_scene_graph.node(random() % 3).set_local_pose(shift());
    for (i32 i = 0; i < 30; ++i) {
      Unit* u = pick(still, 1350);
      u->_scene_graph.node(random() % 3).set_local_pose(shift());
      w->set_unit_moving(u, 1 + random() % 3);
    }
    update();
    if (frame == 0) {
      EXPECT_EQ(pose_messages().size(), all.size());
    }
    apply();
    u32 wrong = 0;
    for (const Unit* u : all) {
      const auto* twin = static_cast<const RenderSceneGraph*>(world.find(handle(u)));
      ASSERT_NE(twin, nullptr);
      for (i32 n = 0; n < 3; ++n) {
        const Matrix4x4 want = expected_world(*u, n);
        for (u32 e = 0; e < 16; ++e)
          wrong += std::abs(twin->world(u32(n)).v[e] - want.v[e]) > 1e-3f;
      }
    }
    ASSERT_EQ(wrong, 0u) << "frame " << frame;
  }
  EXPECT_LT(bodies[0]->_scene_graph.world[0].v[14], 0.f);  // the bodies fell
}

}  // namespace
}  // namespace tundra::test
