#include "engine/physics/physics_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/physics/actor_resource.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_sdk.h"
#include "engine/physics/physics_world.h"
#include "engine/renderer/line_object.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/thread_registry.h"
#include "platform/physics/scene.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace events_test {
namespace {

Matrix4x4 at(f32 x, f32 y, f32 z) { return Matrix4x4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}}; }

ShapeProperties solid(u32 flags = 0) {
  ShapeProperties s;
  s.is = 1;
  s.collides_with = 1;
  s.flags = flags;
  return s;
}

MaterialProperties material(f32 restitution = 0.0f) {
  MaterialProperties m;
  m.dynamic_friction = m.static_friction = 0.5f;
  m.restitution = restitution;
  return m;
}

// Which callbacks an actor has.
enum Asks : u32 { NONE = 0, START = 1, END = 2, ENTER = 4, LEAVE = 8, STAY = 16 };

// A record of a stream, decoded by its type.
struct Record {
  u32 type = 0;
  WakeEvent wake{};
  ContactEvent contact{};
  TriggerEvent trigger{};
  MoverHitShapeEvent hit{};
  MoverHitMoverEvent mover_hit{};
};

// The records of a stream, blank ones included; each payload must have its type's size.
std::vector<Record> decode(const Vector<u8>& stream) {
  std::vector<Record> out;
  u32 offset = 0;
  PhysicsEvent e;
  while (next_physics_event(stream, offset, e)) {
    Record r;
    r.type = e.type;
    switch (e.type) {
      case PHYSICS_EVENT_WAKE:
        EXPECT_EQ(e.size, 8u);
        r.wake = read_wake_event(e);
        break;
      case PHYSICS_EVENT_CONTACT:
        EXPECT_EQ(e.size, 56u);
        r.contact = read_contact_event(e);
        break;
      case PHYSICS_EVENT_TRIGGER:
        EXPECT_EQ(e.size, 20u);
        r.trigger = read_trigger_event(e);
        break;
      case PHYSICS_EVENT_MOVER_HIT_SHAPE:
        EXPECT_EQ(e.size, 56u);
        r.hit = read_mover_hit_shape_event(e);
        break;
      case PHYSICS_EVENT_MOVER_HIT_MOVER:
        EXPECT_EQ(e.size, 16u);
        r.mover_hit = read_mover_hit_mover_event(e);
        break;
      default:
        EXPECT_EQ(e.type, u32(PHYSICS_EVENT_BLANK));
    }
    out.push_back(r);
  }
  EXPECT_EQ(offset, stream.size());
  return out;
}

// One world of an SDK, with a profiler for its updates and physics properties that have the
// mover filter "walker". Everything is given back before the allocator's check.
class PhysicsEventsTest : public TracedTest {
protected:
  PhysicsEventsTest() {
    if (!thread_allocator())
      create_thread_allocator();
    registry = allocator.make_new<ThreadRegistry>("main");
    profiler = allocator.make_new<Profiler>(allocator, registry);
    create_thread_profiler(allocator, *profiler);
    properties = allocator.make_new<PhysicsProperties>(allocator);
    properties->_collision_filters.insert(IdString32("walker"), CollisionFilter{1, 1});
    properties->_collision_filters.sort();
    physics_properties::online(nullptr, properties);
    sdk = allocator.make_new<PhysicsSDK>(nullptr, allocator);
    lines = allocator.make_new<LineObjectManager>(allocator);
    world = sdk->create_world(*lines);
  }
  void TearDown() override {
    sdk->destroy_world(world);
    EXPECT_EQ(sdk->physics_allocator().trace().allocations(), 0u);
    allocator.make_delete(sdk);
    allocator.make_delete(lines);
    physics_properties::offline(nullptr, properties);
    allocator.make_delete(properties);
    destroy_thread_profiler(allocator);
    allocator.make_delete(profiler);
    allocator.make_delete(registry);
    TracedTest::TearDown();
  }

  ActorDesc desc(u32 asks, bool dynamic) {
    ActorDesc d(allocator);
    if (dynamic)
      d.actor.flags = ActorProperties::DYNAMIC;
    d.actor.linear_damping = d.actor.angular_damping = 0.0f;
    const u32 callbacks[] = {START, END, ENTER, LEAVE, STAY};
    const char* names[] = {"start", "end", "enter", "leave", "stay"};
    for (u32 i = 0; i < ACTOR_CALLBACK_COUNT; ++i) {
      if (asks & callbacks[i])
        d.callbacks[i] = IdString32(names[i]);
    }
    return d;
  }

  // A static ground box whose top is at z = 0 and spans x, y in [-half, half].
  Actor* ground(u32 asks = NONE, f32 half = 50.0f, f32 restitution = 0.0f) {
    ActorDesc d = desc(asks, false);
    d.add_box(Vector3{half, half, 1}, material(restitution), solid());
    return world->create_actor(d, at(0, 0, -1), nullptr);
  }
  Actor* box(const Matrix4x4& pose, u32 asks, f32 half = 0.5f, bool dynamic = true) {
    ActorDesc d = desc(asks, dynamic);
    d.add_box(Vector3{half, half, half}, material(), solid());
    return world->create_actor(d, pose, nullptr);
  }
  Actor* ball(const Matrix4x4& pose, u32 asks, f32 radius, f32 restitution = 0.0f, u32 actor_flags = 0) {
    ActorDesc d = desc(asks, true);
    d.actor.flags |= actor_flags;
    d.add_sphere(radius, material(restitution), solid());
    return world->create_actor(d, pose, nullptr);
  }
  Mover* mover(const Vector3& foot) {
    MoverDesc d;
    d.collision_filter = IdString32("walker");
    return world->create_mover(d, foot, nullptr);
  }

  // One update; the records it made, taken from the world.
  std::vector<Record> step(f32 dt = 1.0f / 60.0f) {
    world->update(dt);
    return decode(world->take_events());
  }
  // The records of `updates` updates, each update's in turn.
  std::vector<std::vector<Record>> run(u32 updates, f32 dt = 1.0f / 60.0f) {
    std::vector<std::vector<Record>> out;
    for (u32 i = 0; i < updates; ++i)
      out.push_back(step(dt));
    return out;
  }

  ThreadRegistry* registry;
  Profiler* profiler;
  PhysicsProperties* properties;
  PhysicsSDK* sdk;
  LineObjectManager* lines;
  PhysicsWorld* world;
};

std::vector<Record> only(const std::vector<std::vector<Record>>& updates, u32 type) {
  std::vector<Record> out;
  for (const auto& u : updates) {
    for (const Record& r : u) {
      if (r.type == type)
        out.push_back(r);
    }
  }
  return out;
}

// The contact kinds of the records, in order.
std::vector<u32> kinds(const std::vector<Record>& contacts) {
  std::vector<u32> out;
  for (const Record& r : contacts)
    out.push_back(r.contact.kind);
  return out;
}

TEST_F(PhysicsEventsTest, ADroppedBoxStartsTouchingOnce) {
  Actor* floor = ground();
  Actor* b = box(at(0, 0, 2), START | END);
  const auto contacts = only(run(180), PHYSICS_EVENT_CONTACT);
  ASSERT_EQ(kinds(contacts), std::vector<u32>{CONTACT_START});
  const ContactEvent& c = contacts[0].contact;
  // The ground was made first.
  EXPECT_EQ(c.actors[0], floor);
  EXPECT_EQ(c.actors[1], b);
  EXPECT_NEAR(c.point.z, 0.0f, 0.03f);
  EXPECT_LE(std::fabs(c.point.x), 0.51f);
  // The ground takes the landing from above.
  EXPECT_LT(c.normal_force.z, 0.0f);
}

// A box sliding fast off a ledge starts touching it and ends where it touched last, with no
// force. (Slower, it tips over the edge and bounces on it.)
TEST_F(PhysicsEventsTest, ABoxSlidingOffALedgeStartsAndEnds) {
  Actor* ledge = ground(NONE, 2.0f);
  Actor* b = box(at(0, 0, 0.5f), END | START);
  b->actor->set_linear_velocity(Vector3{10, 0, 0});
  const auto contacts = only(run(120), PHYSICS_EVENT_CONTACT);
  ASSERT_EQ(kinds(contacts), (std::vector<u32>{CONTACT_START, CONTACT_END}));
  const ContactEvent& end = contacts[1].contact;
  EXPECT_EQ(end.actors[0], ledge);
  EXPECT_NEAR(end.point.x, 2.0f, 0.1f);
  EXPECT_NEAR(end.point.z, 0.0f, 0.05f);
  for (const Vector3& f : {end.normal_force, end.friction_force}) {
    EXPECT_EQ(f.x, 0.0f);
    EXPECT_EQ(f.y, 0.0f);
    EXPECT_EQ(f.z, 0.0f);
  }
  // Sliding, the ledge is rubbed along the box's way at mu m g.
  const ContactEvent& start = contacts[0].contact;
  EXPECT_GT(start.friction_force.x, 0.0f);
}

// How often a ball dropped from height h onto the ground hits it within `seconds`, bouncing back
// with restitution e: it lands sqrt(2 h / g) after the drop, and each bounce flies 2 e v / g with
// the speed v it landed at. The last impact before the end and the first after it must each lie
// a tenth of a second from the end, so the count does not hang on the simulation's small errors.
u32 impacts_within(f64 seconds, f64 h, f64 e) {
  const f64 g = 9.82;
  f64 t = std::sqrt(2.0 * h / g), v = g * t;
  u32 n = 0;
  for (; t < seconds; ++n) {
    v *= e;
    t += 2.0 * v / g;
  }
  EXPECT_GT(t - seconds, 0.1);
  EXPECT_GT(seconds - (t - 2.0 * v / g), 0.1);
  return n;
}

// A bouncing ball starts and ends touching by turns, once for each impact, the first when it
// reaches the ground: sqrt(2 h / g) after its drop, to within a sub-step.
TEST_F(PhysicsEventsTest, ABouncingBallStartsAndEndsByTurns) {
  ground(NONE, 50.0f, 0.8f);
  const f32 h = 1.0f, r = 0.1f, dt = f32(physics::Scene::SUB_STEP);
  ball(at(0, 0, h + r), START | END, r, 0.8f);
  const u32 steps = 720;  // 3 s
  const auto updates = run(steps, dt);
  u32 first = 0;
  while (first < updates.size() && updates[first].empty())
    ++first;
  ASSERT_LT(first, updates.size());
  EXPECT_NEAR((first + 1) * dt, std::sqrt(2.0 * h / 9.82), 1.5 * dt);
  const auto contacts = only(updates, PHYSICS_EVENT_CONTACT);
  // Each impact starts touching and, a moment later, ends it.
  EXPECT_EQ(contacts.size(), 2 * impacts_within(steps * f64(dt), h, 0.8));
  for (size_t i = 0; i < contacts.size(); ++i)
    EXPECT_EQ(contacts[i].contact.kind, i % 2 == 0 ? CONTACT_START : CONTACT_END) << "record " << i;
}

// A pair reports a start when either actor asks for starts, an end when either asks for ends:
// the same bounces as seen with every callback.
TEST_F(PhysicsEventsTest, APairReportsWhatEitherActorAsksFor) {
  auto count = [&](u32 ground_asks, u32 ball_asks) {
    sdk->destroy_world(world);
    world = sdk->create_world(*lines);
    ground(ground_asks, 50.0f, 0.8f);
    ball(at(0, 0, 1.1f), ball_asks, 0.1f, 0.8f);
    std::pair<u32, u32> starts_ends{0, 0};
    for (const Record& r : only(run(120), PHYSICS_EVENT_CONTACT))
      ++(r.contact.kind == CONTACT_START ? starts_ends.first : starts_ends.second);
    return starts_ends;
  };
  // Two seconds of a 1 m drop: each impact starts and ends touching.
  const u32 impacts = impacts_within(2.0, 1.0, 0.8);
  const std::pair<u32, u32> all{impacts, impacts};
  EXPECT_EQ(count(START | END, START | END), all);
  const struct {
    u32 ground, ball;
    bool starts, ends;
  } cases[] = {
      {NONE, NONE, false, false}, {START, NONE, true, false},           {NONE, START, true, false},
      {END, NONE, false, true},   {NONE, END, false, true},             {START, END, true, true},
      {END, START, true, true},   {ENTER | LEAVE | STAY, NONE, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ground " << c.ground << ", ball " << c.ball);
    const auto seen = count(c.ground, c.ball);
    EXPECT_EQ(seen.first, c.starts ? all.first : 0u);
    EXPECT_EQ(seen.second, c.ends ? all.second : 0u);
  }
}

// A box put down touching the ground: the first update's start carries the weight, m g on the
// ground below the box or -m g on the box, whichever was made first.
TEST_F(PhysicsEventsTest, ARestingBoxPressesWithItsWeight) {
  for (const bool box_first : {true, false}) {
    SCOPED_TRACE(box_first ? "box first" : "ground first");
    sdk->destroy_world(world);
    world = sdk->create_world(*lines);
    Actor* b = box_first ? box(at(0, 0, 0.5f), START) : nullptr;
    Actor* floor = ground();
    if (!b)
      b = box(at(0, 0, 0.5f), START);
    const auto contacts = only(run(1), PHYSICS_EVENT_CONTACT);
    ASSERT_EQ(contacts.size(), 1u);
    const ContactEvent& c = contacts[0].contact;
    EXPECT_EQ(c.actors[0], box_first ? b : floor);
    const f32 weight = b->actor->mass() * 9.82f * (box_first ? 1.0f : -1.0f);
    EXPECT_NEAR(c.normal_force.z, weight, 0.02f * std::fabs(weight));
    EXPECT_NEAR(c.normal_force.x, 0.0f, 0.01f * std::fabs(weight));
    EXPECT_NEAR(c.friction_force.z, 0.0f, 0.01f * std::fabs(weight));
  }
}

bool listed(const Vector<Actor*>& list, const Actor* a) {
  for (const Actor* x : list) {
    if (x == a)
      return true;
  }
  return false;
}

u32 wakes_of(const std::vector<std::vector<Record>>& updates, const Actor* a) {
  u32 n = 0;
  for (const Record& r : only(updates, PHYSICS_EVENT_WAKE))
    n += r.wake.actor == a;
  return n;
}

// A sleeping stack leaves the awake actors; hit, each box wakes once, with a record, and joins
// them again. A kinematic actor never counts as woken.
TEST_F(PhysicsEventsTest, SleepingActorsLeaveTheAwakeOnesAndWakeWithARecord) {
  ground();
  Actor* stack[3];
  for (u32 i = 0; i < 3; ++i)
    stack[i] = box(at(0, 0, 0.5f + f32(i)), NONE);
  Actor* lone = box(at(10, 0, 0.5f), NONE);
  const auto settling = run(240);
  EXPECT_TRUE(only(settling, PHYSICS_EVENT_WAKE).empty());
  EXPECT_TRUE(world->dynamic_actors().empty());

  Actor* b = ball(at(-3, 0, 2.5f), NONE, 0.2f, 0.0f, ActorProperties::DISABLE_GRAVITY);
  b->actor->set_linear_velocity(Vector3{10, 0, 0});
  world->set_kinematic(lone);
  const auto hit = run(30);
  for (Actor* a : stack) {
    EXPECT_EQ(wakes_of(hit, a), 1u);
    EXPECT_TRUE(listed(world->dynamic_actors(), a));
  }
  EXPECT_EQ(wakes_of(hit, lone), 0u);
  EXPECT_FALSE(listed(world->dynamic_actors(), lone));
  EXPECT_EQ(only(hit, PHYSICS_EVENT_WAKE).size(), 3u);
  world->clear_kinematic(lone);
  EXPECT_TRUE(listed(world->dynamic_actors(), lone));
}

// A stack that falls asleep, is hit and sleeps again, then is woken at its top and sleeps again:
// each update reports exactly the actors whose sleep changed in it, woken ones as records in the
// order they were made and sleeping ones by leaving the awake ones, and the updates where this
// happens are pinned.
TEST_F(PhysicsEventsTest, EachUpdateReportsTheActorsWhoseSleepChanged) {
  ground();
  std::vector<Actor*> actors;
  for (u32 i = 0; i < 3; ++i)
    actors.push_back(box(at(0, 0, 0.5f + f32(i)), NONE));
  actors.push_back(box(at(10, 0, 0.5f), NONE));
  auto name = [&](const Actor* a) {
    for (u32 i = 0; i < actors.size(); ++i) {
      if (actors[i] == a)
        return std::to_string(i);
    }
    return std::string("?");
  };
  std::vector<bool> asleep(actors.size(), false);
  std::vector<std::string> trace;
  u32 update = 0;
  auto run_checked = [&](u32 updates) {
    for (u32 u = 0; u < updates; ++u, ++update) {
      SCOPED_TRACE(testing::Message() << "update " << update);
      std::string woken, slept;
      for (const Record& r : step()) {
        if (r.type == PHYSICS_EVENT_WAKE)
          woken += " " + name(r.wake.actor);
      }
      std::string expect_woken;
      for (u32 i = 0; i < actors.size(); ++i) {
        const bool now = actors[i]->actor->is_sleeping();
        EXPECT_EQ(listed(world->dynamic_actors(), actors[i]), !now) << name(actors[i]);
        if (now && !asleep[i])
          slept += " " + name(actors[i]);
        if (!now && asleep[i])
          expect_woken += " " + name(actors[i]);
        asleep[i] = now;
      }
      EXPECT_EQ(woken, expect_woken);
      if (!woken.empty())
        trace.push_back(std::to_string(update) + " wake" + woken);
      if (!slept.empty())
        trace.push_back(std::to_string(update) + " sleep" + slept);
    }
  };
  run_checked(120);
  // A ball across the stack's foot: the stack wakes through its island.
  actors.push_back(ball(at(-3, 0, 0.5f), NONE, 0.2f, 0.0f, ActorProperties::DISABLE_GRAVITY));
  asleep.push_back(false);
  actors.back()->actor->set_linear_velocity(Vector3{10, 0, 0});
  run_checked(240);
  // The top box pushed sideways: the boxes under it wake with it.
  actors[2]->actor->set_linear_velocity(Vector3{0, 1, 0});
  run_checked(240);
  const std::vector<std::string> expected = {"24 sleep 0 1 2 3", "133 wake 0 1 2", "158 sleep 0 1 2 4",
                                             "360 wake 0 1 2 4", "394 sleep 0 1 2 4"};
  EXPECT_EQ(trace, expected);
}

// A box asleep in a world where nothing else is awake is woken by what comes to it there: a mover
// made into it, and the box beside it turned kinematic.
TEST_F(PhysicsEventsTest, ABoxAsleepInAStillWorldWakesByWhatComesToIt) {
  for (const bool by_mover : {true, false}) {
    SCOPED_TRACE(by_mover ? "a mover" : "a kinematic box");
    sdk->destroy_world(world);
    world = sdk->create_world(*lines);
    ground();
    Actor* resting = box(at(0, 0, 0.5f), NONE);
    Actor* other = by_mover ? nullptr : box(at(1.0f, 0, 0.5f), NONE);
    EXPECT_TRUE(only(run(120), PHYSICS_EVENT_WAKE).empty());
    ASSERT_TRUE(world->dynamic_actors().empty());
    Mover* m = nullptr;
    if (by_mover) {
      m = mover(Vector3{0.9f, 0, 0.1f});
    } else {
      world->set_kinematic(other);
    }
    const auto woken = only(run(10), PHYSICS_EVENT_WAKE);
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_EQ(woken[0].wake.actor, resting);
    EXPECT_TRUE(listed(world->dynamic_actors(), resting));
    if (m)
      world->destroy_mover(m);
  }
}

// Records naming an actor that goes away are blanked, in the stream still gathering and in the
// one being walked; what a callback makes meanwhile waits for the next stream.
TEST_F(PhysicsEventsTest, DestroyedActorsAndMoversLeaveBlankRecords) {
  ground();
  Actor* a = box(at(-2, 0, 0.5f), START);
  Actor* b = box(at(0, 0, 0.5f), START);
  Actor* c = box(at(2, 0, 0.5f), START);
  world->update(1.0f / 60.0f);
  world->destroy_actor(a);
  const Vector<u8>& taken = world->take_events();
  std::vector<Record> records = decode(taken);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].type, u32(PHYSICS_EVENT_BLANK));
  EXPECT_EQ(records[1].contact.actors[1], b);

  // A callback of the second record destroys the third's actor and moves a mover into a box.
  Mover* m = mover(Vector3{0, -2.0f, 0.1f});
  u32 offset = 0;
  PhysicsEvent e;
  std::vector<u32> types;
  while (next_physics_event(taken, offset, e)) {
    types.push_back(e.type);
    if (e.type == PHYSICS_EVENT_CONTACT && read_contact_event(e).actors[1] == b) {
      world->destroy_actor(c);
      m->move(Vector3{0, 1.0f, 0});
    }
  }
  EXPECT_EQ(types, (std::vector<u32>{PHYSICS_EVENT_BLANK, PHYSICS_EVENT_CONTACT, PHYSICS_EVENT_BLANK}));
  records = decode(world->events());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, u32(PHYSICS_EVENT_MOVER_HIT_SHAPE));
  EXPECT_EQ(records[0].hit.actor, b);

  world->destroy_mover(m);
  EXPECT_EQ(decode(world->events())[0].type, u32(PHYSICS_EVENT_BLANK));
  const auto next = step();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next[0].type, u32(PHYSICS_EVENT_BLANK));
}

// A stream is read only within its bytes: a record whose payload runs past the end, or is shorter
// than its type reads, ends the stream there, and blanking a record by its actor stays within the
// stream too. The records before the damage are read as they are.
TEST_F(PhysicsEventsTest, DamagedRecordsEndTheStreamWithinItsBytes) {
  const auto record = [](std::vector<u8>& bytes, u32 size, u32 type, u32 payload_bytes) {
    const u32 words[2] = {size, type};
    bytes.insert(bytes.end(), reinterpret_cast<const u8*>(words), reinterpret_cast<const u8*>(words) + 8);
    // The payload names the actor 0x10 first.
    std::vector<u8> payload(payload_bytes, 0);
    if (payload_bytes >= sizeof(void*))
      payload[0] = 0x10;
    bytes.insert(bytes.end(), payload.begin(), payload.end());
  };
  const struct {
    const char* what;
    u32 size, type, payload_bytes;
  } cases[] = {
      {"a payload past the end", 64, PHYSICS_EVENT_WAKE, 8},
      {"a payload size that wraps the offset", 0xFFFFFFF8u, PHYSICS_EVENT_WAKE, 8},
      {"a contact shorter than its type", 8, PHYSICS_EVENT_CONTACT, 8},
      {"a wake of 4 bytes", 4, PHYSICS_EVENT_WAKE, 4},
      {"half a header", 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<u8> bytes;
    record(bytes, WAKE_EVENT_SIZE, PHYSICS_EVENT_WAKE, WAKE_EVENT_SIZE);
    const u32 good = u32(bytes.size());
    if (c.size == 0)
      bytes.insert(bytes.end(), {1, 0, 0, 0});
    else
      record(bytes, c.size, c.type, c.payload_bytes);
    Vector<u8> stream(allocator);
    stream.set_capacity(u32(bytes.size()));
    for (u8 b : bytes)
      stream.push_back(b);
    u32 offset = 0;
    PhysicsEvent e;
    ASSERT_TRUE(next_physics_event(stream, offset, e)) << c.what;
    EXPECT_EQ(offset, good) << c.what;
    ASSERT_FALSE(next_physics_event(stream, offset, e)) << c.what;
    EXPECT_EQ(offset, good) << c.what;
    // The first record is blanked, the damaged one left as it is.
    blank_physics_events(stream, reinterpret_cast<const void*>(uintptr_t(0x10)));
    u32 type;
    memcpy(&type, stream.data() + 4, 4);
    EXPECT_EQ(type, u32(PHYSICS_EVENT_BLANK)) << c.what;
    if (c.size != 0) {
      memcpy(&type, stream.data() + good + 4, 4);
      EXPECT_EQ(type, c.type) << c.what;
    }
  }
}

// A ball crossing a trigger: an enter, a stay for every later update it is inside, a leave; the
// trigger reports only the transitions its actor has callbacks for.
TEST_F(PhysicsEventsTest, ABallThroughATriggerEntersStaysAndLeaves) {
  const f32 half = 1.0f, r = 0.2f, speed = 3.0f, dt = 1.0f / 60.0f, start = -2.03f;
  // The ball overlaps the trigger while its centre is within half + r of the trigger's. It moves
  // 0.0125 a sub-step, so it is first inside after sub-step 67 (x = -1.1925, in update 16) and
  // first outside again after sub-step 259 (x = 1.2075, in update 64), whether the trigger is
  // judged after every sub-step or after every update; no sub-step ends within 5 mm of either
  // edge.
  const u32 entered_in = 16, left_in = 64;
  const struct {
    u32 asks;
    bool enter, stay, leave;
  } cases[] = {
      {ENTER | STAY | LEAVE, true, true, true},
      {ENTER, true, false, false},
      {STAY | LEAVE, false, true, true},
      {START | END, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "asks " << c.asks);
    sdk->destroy_world(world);
    world = sdk->create_world(*lines);
    ActorDesc d = desc(c.asks, false);
    d.add_box(Vector3{half, half, half}, material(), solid(ShapeProperties::TRIGGER));
    Actor* trigger = world->create_actor(d, at(0, 0, 0), nullptr);
    Actor* b = ball(at(start, 0, 0), NONE, r, 0.0f, ActorProperties::DISABLE_GRAVITY);
    b->actor->set_linear_velocity(Vector3{speed, 0, 0});
    const auto updates = run(90, dt);
    std::vector<std::pair<u32, u32>> seen;  // update, kind
    for (u32 i = 0; i < updates.size(); ++i) {
      for (const Record& rec : updates[i]) {
        ASSERT_EQ(rec.type, u32(PHYSICS_EVENT_TRIGGER));
        EXPECT_EQ(rec.trigger.trigger, trigger);
        EXPECT_EQ(rec.trigger.other, b);
        seen.emplace_back(i, rec.trigger.kind);
      }
    }
    u32 entered = ~0u, left = ~0u, stays = 0;
    for (size_t k = 0; k < seen.size(); ++k) {
      if (seen[k].second == TRIGGER_ENTERED)
        entered = seen[k].first;
      else if (seen[k].second == TRIGGER_LEFT)
        left = seen[k].first;
      else
        ++stays;
    }
    EXPECT_EQ(entered, c.enter ? entered_in : ~0u);
    EXPECT_EQ(left, c.leave ? left_in : ~0u);
    // A stay for every update after the entering one while the ball is still inside.
    EXPECT_EQ(stays, c.stay ? left_in - entered_in - 1 : 0u);
    for (const auto& [update, kind] : seen) {
      if (kind == TRIGGER_STAYED) {
        EXPECT_TRUE(update > entered_in && update < left_in) << update;
      }
    }
  }
}

// Static shapes never meet: a static trigger around a static box reports nothing. A mover walking
// into a trigger is reported with no other actor.
TEST_F(PhysicsEventsTest, TriggersSeeMoversButNoStaticShapes) {
  ActorDesc d = desc(ENTER | STAY | LEAVE, false);
  d.add_box(Vector3{2, 2, 2}, material(), solid(ShapeProperties::TRIGGER));
  Actor* trigger = world->create_actor(d, at(0, 0, 1), nullptr);
  box(at(0, 1.5f, 0.5f), NONE, 0.3f, false);
  EXPECT_TRUE(only(run(10), PHYSICS_EVENT_TRIGGER).empty());

  Mover* m = mover(Vector3{-4, -1, 0.1f});
  std::vector<Record> records;
  for (u32 i = 0; i < 16; ++i) {
    m->move(Vector3{0.5f, 0, 0});
    for (const Record& r : step())
      records.push_back(r);
  }
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].trigger.kind, TRIGGER_ENTERED);
  for (const Record& r : records) {
    EXPECT_EQ(r.trigger.trigger, trigger);
    EXPECT_EQ(r.trigger.other, nullptr);
  }
  EXPECT_EQ(records.back().trigger.kind, TRIGGER_LEFT);
}

// What goes away from inside a trigger leaves it, so that entries and leaves stay paired: a
// resting ball and a mover destroyed inside a trigger each make a leave at once, naming no other
// actor (it is gone). A trigger that asks for no leaves gets none, and a trigger destroyed with
// things inside reports nothing more.
TEST_F(PhysicsEventsTest, ActorsAndMoversGoneFromInsideATriggerLeaveIt) {
  for (const u32 asks : {u32(ENTER | LEAVE), u32(ENTER)}) {
    SCOPED_TRACE(testing::Message() << "asks " << asks);
    sdk->destroy_world(world);
    world = sdk->create_world(*lines);
    ground();
    ActorDesc d = desc(asks, false);
    d.add_box(Vector3{2, 2, 2}, material(), solid(ShapeProperties::TRIGGER));
    Actor* trigger = world->create_actor(d, at(0, 0, 1), nullptr);
    Actor* resting = ball(at(-1, 0, 0.2f), NONE, 0.2f);
    Actor* other = ball(at(1, 0, 0.2f), NONE, 0.2f);
    Mover* m = mover(Vector3{0, 1, 0.1f});
    m->move(Vector3{0, 0, -0.1f});
    const auto entered = only(run(120), PHYSICS_EVENT_TRIGGER);
    ASSERT_EQ(entered.size(), 3u);
    for (const Record& r : entered)
      EXPECT_EQ(r.trigger.kind, TRIGGER_ENTERED);
    ASSERT_TRUE(resting->actor->is_sleeping());

    world->destroy_actor(resting);
    world->destroy_mover(m);
    const std::vector<Record> left = decode(world->events());
    ASSERT_EQ(left.size(), asks & LEAVE ? 2u : 0u);
    for (const Record& r : left) {
      EXPECT_EQ(r.type, u32(PHYSICS_EVENT_TRIGGER));
      EXPECT_EQ(r.trigger.trigger, trigger);
      EXPECT_EQ(r.trigger.other, nullptr);
      EXPECT_EQ(r.trigger.kind, TRIGGER_LEFT);
    }
    world->take_events();
    EXPECT_TRUE(only(run(10), PHYSICS_EVENT_TRIGGER).empty());
    world->destroy_actor(trigger);
    EXPECT_TRUE(decode(world->events()).empty());
    world->destroy_actor(other);
    EXPECT_TRUE(only(run(2), PHYSICS_EVENT_TRIGGER).empty());
  }
}

// A mover reports each body or mover it meets, once a move; static shapes are not reported.
TEST_F(PhysicsEventsTest, MoversReportTheBodiesAndMoversTheyMeet) {
  ground();
  box(at(0, 3, 1), NONE, 1.0f, false);  // a wall along x
  Mover* m = mover(Vector3{-4, 1.6f, 0.1f});
  for (u32 i = 0; i < 8; ++i)
    m->move(Vector3{0.5f, 0, -0.1f});
  EXPECT_TRUE(decode(world->events()).empty());

  Actor* b = box(at(1.8f, 1.6f, 0.5f), NONE);
  for (u32 i = 0; i < 3; ++i) {
    m->move(Vector3{1.0f, 0, -0.1f});
  }
  std::vector<Record> records = decode(world->take_events());
  ASSERT_EQ(records.size(), 3u);
  for (const Record& r : records) {
    ASSERT_EQ(r.type, u32(PHYSICS_EVENT_MOVER_HIT_SHAPE));
    EXPECT_EQ(r.hit.mover, m);
    EXPECT_EQ(r.hit.actor, b);
    EXPECT_NEAR(r.hit.normal.x, -1.0f, 0.05f);
    EXPECT_NEAR(r.hit.direction.x, 1.0f, 0.01f);
    EXPECT_NEAR(r.hit.position.x, 1.3f, 0.01f);
    EXPECT_GT(r.hit.length, 0.0f);
  }

  Mover* other = mover(Vector3{m->position().x, -0.5f, 0.1f});
  m->move(Vector3{0, -1.0f, -0.1f});
  records = decode(world->take_events());
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].type, u32(PHYSICS_EVENT_MOVER_HIT_MOVER));
  EXPECT_EQ(records[0].mover_hit.mover, m);
  EXPECT_EQ(records[0].mover_hit.other, other);
}

}  // namespace
}  // namespace events_test
}  // namespace tundra::test
