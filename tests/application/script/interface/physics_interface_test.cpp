// PhysicsWorld, Raycast, Actor and Mover against a world of the unit world fixture.
#include "application/script/interface/if_physics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/script/interface/if_world_unit.h"
#include "engine/physics/physics_world.h"
#include "platform/physics/actor.h"
#include "tests/support/log_capture.h"
#include "tests/application/script/interface/scripted_world.h"

namespace tundra {
namespace {

constexpr f32 FRAME = 1.0f / 60.0f;

// The physics modules over the fixture's world, the global "pw" its PhysicsWorld. Beside the
// fixture's templates: the shape "body" (type 1, colliding with every type), the actor
// "kinematic" and the filter "only_two" (finding type 2 alone). The Lua function `record`
// keeps in `got` the text of the values it is called with (`box` and `far` name the actors of
// those globals, vectors show as (x,y,z), tables as {...}) and counts its calls in `calls`.
class PhysicsInterfaceTest : public test::ScriptedWorldTest {
protected:
  PhysicsInterfaceTest() {
    ShapeProperties body;
    body.is = 1;
    body.collides_with = ~u64(0);
    properties._shape_properties.insert(IdString32("body"), body);
    properties._shape_properties.sort();
    ActorProperties kinematic;
    kinematic.flags = ActorProperties::DYNAMIC | ActorProperties::KINEMATIC;
    kinematic.mass = 1.f;
    properties._actor_properties.insert(IdString32("kinematic"), kinematic);
    properties._actor_properties.sort();
    properties._collision_filters.insert(IdString32("only_two"), CollisionFilter{0, 2});
    properties._collision_filters.sort();
    load_physics_interface(*env, worlds);
    push_physics_world(L, w->physics_world());
    lua_setglobal(L, "pw");
    EXPECT_EQ(run(R"(
      calls = 0
      function show(v)
        if v == box then return 'box' end
        if v == far then return 'far' end
        if type(v) == 'table' then
          local s = {}
          for i, x in ipairs(v) do s[i] = show(x) end
          return '{' .. table.concat(s, ' ') .. '}'
        end
        if type(v) == 'userdata' and Vector3.x then return string.format('(%g,%g,%g)', v.x, v.y, v.z) end
        return tostring(v)
      end
      function record(...)
        local s = {}
        for i = 1, select('#', ...) do s[i] = show((select(i, ...))) end
        got = table.concat(s, ' ')
        calls = calls + 1
      end
      function box_at(name, x, y, z, actor)
        _G[name] = PhysicsWorld.spawn_box(pw, Vector3(x, y, z), Vector3(1, 1, 1), actor or 'static', 'body', 'stone')
      end
    )"),
              "ok");
  }

  void update(u32 times = 1) {
    for (u32 i = 0; i < times; ++i)
      w->physics_world()->update(FRAME);
  }
  f64 number(const std::string& code) { return std::stod(eval(code)); }
  // The engine actor of a global's handle.
  Actor* actor(const char* global) {
    lua_getglobal(L, global);
    Actor* a = static_cast<Actor*>(script_handles::lookup(u64(uintptr_t(lua_touserdata(L, -1))), SCRIPT_KIND_ACTOR));
    lua_pop(L, 1);
    return a;
  }
};

// Every mode and option of a raycast object, answered at the second update after the cast.
TEST_F(PhysicsInterfaceTest, RaycastsAnswerByModeAtTheSecondUpdate) {
  ASSERT_EQ(run("box_at('box', 0, 5, 0) box_at('far', 0, 10, 0)"), "ok");
  const struct {
    const char* options;
    const char* cast;
    const char* got;
  } cases[] = {
      {"", "Vector3(0, 0, 0), Vector3(0, 1, 0)", "true (0,4,0) 4 (0,-1,0) box"},
      {"'closest'", "Vector3(0, 0, 0), Vector3(0, 3, 0)", "true (0,4,0) 4 (0,-1,0) box"},
      {"'any'", "Vector3(0, 0, 0), Vector3(0, 1, 0)", "true"},
      {"'any'", "Vector3(0, 0, 0), Vector3(1, 0, 0)", "false"},
      {"'all'", "Vector3(0, 20, 0), Vector3(0, -1, 0)", "{{(0,11,0) 9 (0,1,0) far} {(0,6,0) 14 (0,1,0) box}}"},
      // No hit, no arguments.
      {"'all'", "Vector3(0, 0, 0), Vector3(1, 0, 0)", ""},
      {"", "Vector3(0, 0, 0), Vector3(1, 0, 0)", "false"},
      // The length: the fourth argument, FLT_MAX without it.
      {"", "Vector3(0, 0, 0), Vector3(0, 1, 0), 3", "false"},
      {"", "Vector3(0, 0, 0), Vector3(0, 1, 0), 4.5", "true (0,4,0) 4 (0,-1,0) box"},
      {"", "Vector3(0, -1e6, 0), Vector3(0, 1, 0)", "true (0,4,0) 1e+06 (0,-1,0) box"},
      {"", "Vector3(0, 0, 0), Vector3(0, 0.00001, 0)", "false"},
      {"'types', 'dynamics'", "Vector3(0, 0, 0), Vector3(0, 1, 0)", "false"},
      {"'types', 'statics'", "Vector3(0, 0, 0), Vector3(0, 1, 0)", "true (0,4,0) 4 (0,-1,0) box"},
      {"'types', 'both', 'any'", "Vector3(0, 0, 0), Vector3(0, 1, 0)", "true"},
      {"'collision_filter', 'only_two'", "Vector3(0, 0, 0), Vector3(0, 1, 0)", "false"},
      {"'collision_filter', 'mover', 'all', 'closest'", "Vector3(0, 0, 0), Vector3(0, 1, 0)",
       "true (0,4,0) 4 (0,-1,0) box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " / " + c.cast);
    const std::string comma = *c.options ? ", " : "";
    ASSERT_EQ(run("calls = 0 got = nil rc = PhysicsWorld.make_raycast(pw, record" + comma + c.options +
                  ") rc:cast(" + c.cast + ")"),
              "ok");
    update();
    EXPECT_EQ(number("calls"), 0);
    update();
    EXPECT_EQ(number("calls"), 1);
    EXPECT_EQ(eval("got"), c.got);
  }
}

TEST_F(PhysicsInterfaceTest, BadRaycastArgumentsAreLuaErrors) {
  ASSERT_EQ(run("rc = PhysicsWorld.make_raycast(pw, record)"), "ok");
  const struct {
    const char* code;
    const char* error;
  } cases[] = {
      {"PhysicsWorld.make_raycast(pw, record, 'types', 'some')", "Unknown raycast types some"},
      {"PhysicsWorld.make_raycast(pw, record, 'collision_filter', 'none')", "Unknown collision filter none"},
      {"PhysicsWorld.make_raycast(pw, record, 'fast')", "Unknown raycast parameter fast"},
      {"PhysicsWorld.make_raycast(pw, record, 'types')", "bad argument #4 to 'PhysicsWorld.make_raycast' (string expected, got no value)"},
      {"PhysicsWorld.make_raycast(pw, 1)", "bad argument #2 to 'PhysicsWorld.make_raycast' (function expected, got number)"},
      {"PhysicsWorld.make_raycast(rc, record)", "bad argument #1 to 'PhysicsWorld.make_raycast' (PhysicsWorld expected, got userdata)"},
      {"Raycast.cast(pw, Vector3(0, 0, 0), Vector3(0, 1, 0))", "bad argument #1 to 'Raycast.cast' (Raycast expected, got userdata)"},
      {"Raycast.cast(rc, Vector3(0/0, 0, 0), Vector3(0, 1, 0))", "bad argument #2 to 'Raycast.cast' (finite Vector3 expected)"},
      {"Raycast.cast(rc, Vector3(0, 0, 0), Vector3(1/0, 1, 0))", "bad argument #3 to 'Raycast.cast' (finite Vector3 expected)"},
      {"Raycast.cast(rc, Vector3(0, 0, 0), Vector3(0, 1, 0), -1)", "bad argument #4 to 'Raycast.cast' (non-negative number expected)"},
      {"Raycast.cast(rc, Vector3(0, 0, 0), Vector3(0, 1, 0), 0/0)", "bad argument #4 to 'Raycast.cast' (finite number expected)"},
      {"Raycast.cast(rc, Vector3(0, 0, 0), 1)", "bad argument #3 to 'Raycast.cast' (Vector3 expected, got number)"},
      // The collector's metamethod, called by a script.
      {"Raycast.__gc(Vector3(1, 2, 3))", "bad argument #1 to 'Raycast.__gc' (Raycast expected, got Vector3)"},
      {"Raycast.__gc(pw)", "bad argument #1 to 'Raycast.__gc' (Raycast expected, got userdata)"},
      {"Raycast.__gc(7)", "bad argument #1 to 'Raycast.__gc' (Raycast expected, got number)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.code), c.error) << c.code;
  update(2);
  EXPECT_EQ(number("calls"), 0);
}

// A raycast the script dropped lives while its casts are pending, is answered, then collected;
// its references go back.
TEST_F(PhysicsInterfaceTest, DroppedRaycastIsAnsweredThenCollected) {
  ASSERT_EQ(run("box_at('box', 0, 5, 0)"), "ok");
  const u32 references = held_references();
  ASSERT_EQ(run(R"(
    kept = setmetatable({}, {__mode = 'k'})
    -- Made in a coroutine that is gone before the answers come.
    coroutine.wrap(function()
      local rc = PhysicsWorld.make_raycast(pw, record, 'any')
      kept[rc] = true
      rc:cast(Vector3(0, 0, 0), Vector3(0, 1, 0))
      rc:cast(Vector3(0, 0, 0), Vector3(1, 0, 0))
    end)()
    collectgarbage() collectgarbage())"),
            "ok");
  EXPECT_EQ(eval("next(kept) ~= nil"), "true");
  EXPECT_EQ(held_references(), references + 2);  // the callback and the object
  update(2);
  EXPECT_EQ(eval("calls .. ' ' .. got"), "2 false");
  EXPECT_EQ(held_references(), references + 1);
  ASSERT_EQ(run("collectgarbage() collectgarbage()"), "ok");
  EXPECT_EQ(eval("next(kept)"), "nil");
  EXPECT_EQ(held_references(), references);
}

// An answer whose arguments cannot all be made (the script holds all the temporaries it may) is
// logged as an error of its callback and leaves the script and the engine as they were: nothing
// is raised into the world's update, the raycast casts again, the next answer arrives.
TEST_F(PhysicsInterfaceTest, AnswersThatCannotBeBuiltAreCallbackErrors) {
  ASSERT_EQ(run("box_at('box', 0, 5, 0)"), "ok");
  const struct {
    const char* ask;
    const char* got;
  } cases[] = {
      {"rc = PhysicsWorld.make_raycast(pw, record) rc:cast(Vector3(0, 0, 0), Vector3(0, 1, 0))",
       "true (0,4,0) 4 (0,-1,0) box"},
      {"rc = PhysicsWorld.make_raycast(pw, record, 'all') rc:cast(Vector3(0, 0, 0), Vector3(0, 1, 0))",
       "{{(0,4,0) 4 (0,-1,0) box}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask);
    test::LogCapture log;
    ASSERT_EQ(run(std::string("calls = 0 got = nil ") + c.ask), "ok");
    // One Vector3 more may be made: the hit's position, not its normal.
    env->shrink_temporaries(0, 0, 0);
    ASSERT_EQ(run("for i = 1, 49998 do Vector3(0, 0, 0) end"), "ok");
    update(2);
    EXPECT_EQ(number("calls"), 0);
    EXPECT_EQ(log.count("Raycast callback error: too many temporary Vector3 values"), 1u) << log.text();
    EXPECT_EQ(lua_gettop(L), 0);
    env->shrink_temporaries(0, 0, 0);
    ASSERT_EQ(run("rc:cast(Vector3(0, 0, 0), Vector3(0, 1, 0))"), "ok");
    update(2);
    EXPECT_EQ(number("calls"), 1);
    EXPECT_EQ(eval("got"), c.got);
  }
}

// Releasing a world with casts and overlaps pending drops them unanswered with their references;
// its PhysicsWorld and raycast values then raise, also once a new world stands where it was, and
// the raycast is collected.
TEST_F(PhysicsInterfaceTest, ReleasedWorldDropsPendingAnswers) {
  const u32 references = held_references();
  ASSERT_EQ(run(R"(
    kept = setmetatable({}, {__mode = 'k'})
    rc = PhysicsWorld.make_raycast(pw, record)
    kept[rc] = true
    rc:cast(Vector3(0, 0, 0), Vector3(0, 1, 0))
    PhysicsWorld.overlap(pw, record))"),
            "ok");
  update();
  ASSERT_EQ(run("rc:cast(Vector3(0, 0, 0), Vector3(0, 1, 0))"), "ok");
  worlds.clear();
  destroy_world();
  EXPECT_EQ(number("calls"), 0);
  EXPECT_EQ(held_references(), references + 1);  // the raycast's callback, until it is collected
  EXPECT_EQ(run("rc:cast(Vector3(0, 0, 0), Vector3(0, 1, 0))"), "Accessing a released PhysicsWorld.");
  EXPECT_EQ(run("PhysicsWorld.overlap(pw, record)"), "Accessing a released PhysicsWorld.");
  make_world();
  worlds.push_back(w);
  EXPECT_EQ(run("PhysicsWorld.make_raycast(pw, record)"), "Accessing a released PhysicsWorld.");
  ASSERT_EQ(run("rc = nil collectgarbage() collectgarbage()"), "ok");
  EXPECT_EQ(eval("next(kept)"), "nil");
}

// An environment closed with casts and overlaps pending: the world's answers find no script and
// free what the calls made.
TEST_F(PhysicsInterfaceTest, ClosedEnvironmentLeavesAnswersNothingToCall) {
  const std::string asks = "rc:cast(Vector3(0, 0, 0), Vector3(0, 1, 0)) PhysicsWorld.overlap(pw, record)";
  const std::string round = "rc = PhysicsWorld.make_raycast(pw, record, 'all') " + asks;
  // The same round first, so that the world's own lists have grown to what it needs.
  ASSERT_EQ(run(round), "ok");
  update();
  ASSERT_EQ(run(asks), "ok");
  update(2);
  EXPECT_EQ(number("calls"), 4);
  ASSERT_EQ(run("rc = nil collectgarbage() collectgarbage()"), "ok");
  const u32 memory = default_allocator()->total_allocated();
  ASSERT_EQ(run(round), "ok");
  update();
  ASSERT_EQ(run(asks), "ok");
  close_environment();
  update(2);
  EXPECT_EQ(default_allocator()->total_allocated(), memory);
}

// Overlap volumes by shape, size, position and types: the probes (spheres of radius 0.05) whose
// spheres the volume touches, delivered at the second update.
TEST_F(PhysicsInterfaceTest, OverlapsFindTheActorsTheirVolumeTouches) {
  ASSERT_EQ(run(R"(
    probes = {}
    for name, p in pairs({x19 = {1.9, 0, 0}, x22 = {2.2, 0, 0}, y19 = {0, 1.9, 0}, y22 = {0, 2.2, 0},
                          z29 = {0, 0, 2.9}, z32 = {0, 0, 3.2}}) do
      local a = PhysicsWorld.spawn_sphere(pw, Vector3(p[1], p[2], p[3]), 0.05, 'static', 'body', 'stone')
      probes[#probes + 1] = {a = a, name = name}
    end
    function found(actors)
      local names = {}
      for _, a in ipairs(actors) do
        for _, p in ipairs(probes) do if p.a == a then names[#names + 1] = p.name end end
      end
      table.sort(names)
      got = table.concat(names, ' ')
      calls = calls + 1
    end)"),
            "ok");
  const struct {
    const char* options;
    const char* found;
  } cases[] = {
      {"", ""},
      {"'size', 2", "x19 y19"},
      {"'shape', 'sphere', 'size', Vector3(0.5, 2, 1)", "x19 y19"},
      {"'shape', 'aabb', 'size', Vector3(1, 2, 3)", "y19 z29"},
      {"'shape', 'oobb', 'size', Vector3(1, 2, 3), 'rotation', Quaternion(Vector3(0, 0, 1), math.pi / 2)", "x19 z29"},
      {"'shape', 'capsule', 'size', Vector3(0.5, 3, 0.5)", "y19 y22"},
      {"'position', Vector3(2, 0, 0), 'size', 0.5", "x19 x22"},
      {"'pose', Matrix4x4.from_quaternion_position(Quaternion.identity(), Vector3(2, 0, 0)), 'size', 0.5", "x19 x22"},
      {"'size', 2, 'types', 'dynamics'", ""},
      {"'size', 2, 'types', 'statics'", "x19 y19"},
      {"'size', 2, 'collision_filter', 'only_two'", ""},
      {"'size', 3, 'size', 2", "x19 y19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string comma = *c.options ? ", " : "";
    ASSERT_EQ(run(std::string("calls = 0 got = nil token = PhysicsWorld.overlap(pw, found") + comma + c.options + ")"),
              "ok");
    EXPECT_EQ(eval("type(token)"), "userdata");
    update();
    EXPECT_EQ(number("calls"), 0);
    update();
    EXPECT_EQ(number("calls"), 1);
    EXPECT_EQ(eval("got"), c.found);
  }
  const struct {
    const char* options;
    const char* error;
  } errors[] = {
      {"'shape', 'cube'", "Unknown shape cube"},
      {"'types', 'all'", "Unknown overlap types all"},
      {"'collision_filter', 'none'", "Unknown collision filter none"},
      {"'colour', 1", "Unknown overlap parameter colour"},
      {"'size', -1", "bad argument #4 to 'PhysicsWorld.overlap' (non-negative number expected)"},
      {"'size', Vector3(1, -1, 1)", "bad argument #4 to 'PhysicsWorld.overlap' (non-negative size expected)"},
      {"'position', Vector3(0, 0/0, 0)", "bad argument #4 to 'PhysicsWorld.overlap' (finite Vector3 expected)"},
      {"'position', 1", "bad argument #4 to 'PhysicsWorld.overlap' (Vector3 expected, got number)"},
  };
  const u32 references = held_references();
  for (const auto& e : errors)
    EXPECT_EQ(run(std::string("PhysicsWorld.overlap(pw, found, ") + e.options + ")"), e.error) << e.options;
  EXPECT_EQ(held_references(), references);
}

// Spawned actors have no unit and keep the pose the simulation gives them; names the properties
// lack and bad sizes are refused.
TEST_F(PhysicsInterfaceTest, SpawnedActorsFollowTheSimulationAlone) {
  ASSERT_EQ(run("falling = PhysicsWorld.spawn_sphere(pw, Vector3(0, 0, 10), 0.5, 'dynamic', 'body', 'stone')"), "ok");
  ASSERT_EQ(run("box_at('ground', 0, 0, 0)"), "ok");
  EXPECT_EQ(eval("Actor.unit(falling)"), "nil");
  EXPECT_EQ(eval("Actor.unit(ground)"), "nil");
  EXPECT_EQ(eval("Actor.is_dynamic(falling) and Actor.is_static(ground)"), "true");
  Actor* a = actor("falling");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->node.graph, nullptr);
  EXPECT_EQ(a->actor->global_pose().v[14], 10.f);
  update(30);
  EXPECT_LT(a->actor->global_pose().v[14], 9.9f);
  EXPECT_LT(number("Actor.velocity(falling).z"), -1);
  ASSERT_EQ(run("PhysicsWorld.destroy(pw, falling)"), "ok");
  EXPECT_EQ(actor("falling"), nullptr);
  EXPECT_EQ(run("Actor.velocity(falling)"), "Accessing a destroyed Actor.");

  const struct {
    const char* call;
    const char* error;
  } cases[] = {
      {"spawn_box(pw, Vector3(0, 0, 0), Vector3(1, 1, 1), 'heavy', 'body', 'stone')",
       "bad argument #4 to 'PhysicsWorld.spawn_box' (no actor template 'heavy')"},
      {"spawn_box(pw, Vector3(0, 0, 0), Vector3(1, 1, 1), 'static', 'hull', 'stone')",
       "bad argument #5 to 'PhysicsWorld.spawn_box' (no shape template 'hull')"},
      {"spawn_sphere(pw, Vector3(0, 0, 0), 1, 'static', 'body', 'wood')",
       "bad argument #6 to 'PhysicsWorld.spawn_sphere' (no material 'wood')"},
      {"spawn_sphere(pw, Vector3(0, 0, 0), 1, 'static', 'body', 7)",
       "bad argument #6 to 'PhysicsWorld.spawn_sphere' (string expected, got number)"},
      {"spawn_sphere(pw, Vector3(0, 0, 0), -1, 'static', 'body', 'stone')",
       "bad argument #3 to 'PhysicsWorld.spawn_sphere' (positive number expected)"},
      {"spawn_sphere(pw, Vector3(0, 0, 0), 0, 'static', 'body', 'stone')",
       "bad argument #3 to 'PhysicsWorld.spawn_sphere' (positive number expected)"},
      {"spawn_sphere(pw, Vector3(0, 0, 0), 1/0, 'static', 'body', 'stone')",
       "bad argument #3 to 'PhysicsWorld.spawn_sphere' (finite number expected)"},
      {"spawn_box(pw, Vector3(0, 0, 0), Vector3(1, 0, 1), 'static', 'body', 'stone')",
       "bad argument #3 to 'PhysicsWorld.spawn_box' (positive half extents expected)"},
      {"spawn_box(pw, Vector3(0, 0/0, 0), Vector3(1, 1, 1), 'static', 'body', 'stone')",
       "bad argument #2 to 'PhysicsWorld.spawn_box' (finite Vector3 expected)"},
      {"destroy(pw, ground, 1)", "ok"},
      {"destroy(pw, ground)", "Accessing a destroyed Actor."},
      {"destroy(pw, Vector3(0, 0, 0))", "bad argument #2 to 'PhysicsWorld.destroy' (Actor expected, got Vector3)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(std::string("PhysicsWorld.") + c.call), c.error) << c.call;
}

// The Actor functions on a static, a kinematic and a dynamic actor: what each reads, and the
// forces that only a dynamic actor takes, which read nothing past the actor of the others.
TEST_F(PhysicsInterfaceTest, ActorFunctionsByKind) {
  ASSERT_EQ(run(R"(
    box_at('static', 0, 0, 0) box_at('kinematic', 5, 0, 0, 'kinematic') box_at('dynamic', 10, 0, 0, 'dynamic')
    actors = {static, kinematic, dynamic}
    function each(f, ...)
      local s = {}
      for i, a in ipairs(actors) do s[i] = show(f(a, ...)) end
      return table.concat(s, ' ')
    end)"),
            "ok");
  const struct {
    const char* call;
    const char* results;
  } reads[] = {
      {"Actor.is_static", "true false false"},
      {"Actor.is_dynamic", "false true true"},
      {"Actor.is_kinematic", "false true false"},
      {"Actor.is_physical", "false false true"},
      {"Actor.collision_disabled", "false false false"},
      {"Actor.gravity_disabled", "false false false"},
      {"Actor.velocity", "(0,0,0) (0,0,0) (0,0,0)"},
      // Nothing taken from the script where it does not move.
      {"Actor.add_impulse", "  "},
      {"Actor.push_at", "  "},
  };
  for (const auto& r : reads) {
    if (std::string(r.results) == "  ") {
      EXPECT_EQ(run(std::string("actors[3] = nil each(") + r.call + ") actors[3] = dynamic"), "ok") << r.call;
      EXPECT_EQ(run(std::string(r.call) + "(dynamic)").find("bad argument #2"), 0u) << r.call;
      continue;
    }
    EXPECT_EQ(eval(std::string("each(") + r.call + ")"), r.results) << r.call;
  }

  const struct {
    const char* code;
    const char* velocity;
  } forces[] = {
      {"Actor.add_velocity(dynamic, Vector3(1, 0, 0))", "(1,0,0)"},
      {"Actor.add_impulse(dynamic, Vector3(2, 0, 0))", "(2,0,0)"},
      {"Actor.set_velocity(dynamic, Vector3(0, 3, 0))", "(0,3,0)"},
      // Masses: the actor's is 1.
      {"Actor.push(dynamic, Vector3(2, 0, 0), 0)", "(0,0,0)"},
      {"Actor.push(dynamic, Vector3(2, 0, 0), 1)", "(1,0,0)"},
      {"Actor.push(dynamic, Vector3(2, 0, 0), 3)", "(1.5,0,0)"},
      {"Actor.push_at(dynamic, Vector3(0, 0, 4), 1, Vector3(10, 0, 0))", "(0,0,2)"},
      {"Actor.add_velocity_at(dynamic, Vector3(0, 1, 0), Vector3(10, 0, 0))", "(0,1,0)"},
  };
  for (const auto& f : forces) {
    ASSERT_EQ(run("Actor.set_velocity(dynamic, Vector3(0, 0, 0)) Actor.set_angular_velocity(dynamic, Vector3(0, 0, 0))"),
              "ok");
    ASSERT_EQ(run(f.code), "ok") << f.code;
    EXPECT_EQ(eval("show(Actor.velocity(dynamic))"), f.velocity) << f.code;
    EXPECT_EQ(eval("show(Actor.angular_velocity(dynamic))"), "(0,0,0)") << f.code;
  }
  // Off the centre of mass a push also turns the actor.
  ASSERT_EQ(run("Actor.add_impulse_at(dynamic, Vector3(0, 1, 0), Vector3(11, 0, 0))"), "ok");
  EXPECT_GT(number("Actor.angular_velocity(dynamic).z"), 0);
  ASSERT_EQ(run("Actor.set_velocity(dynamic, Vector3(0, 0, 0)) Actor.set_angular_velocity(dynamic, Vector3(0, 0, 2))"),
            "ok");
  EXPECT_EQ(eval("show(Actor.point_velocity(dynamic, Vector3(11, 0, 0)))"), "(0,2,0)");
  EXPECT_EQ(eval("show(Actor.point_velocity(static, Vector3(1, 0, 0)))"), "(0,0,0)");
  ASSERT_EQ(run("Actor.add_angular_velocity(dynamic, Vector3(0, 0, 1))"), "ok");
  EXPECT_EQ(eval("show(Actor.angular_velocity(dynamic))"), "(0,0,3)");

  ASSERT_EQ(run("Actor.set_linear_damping(dynamic, 2) Actor.set_angular_damping(dynamic, 0.5)"), "ok");
  EXPECT_NEAR(number("Actor.linear_damping(dynamic)"), 2, 1e-4);
  EXPECT_NEAR(number("Actor.angular_damping(dynamic)"), 0.5, 1e-4);
  EXPECT_EQ(eval("Actor.linear_damping(static)"), "0");
  EXPECT_EQ(run("Actor.set_linear_damping(dynamic, -1)"),
            "bad argument #2 to 'Actor.set_linear_damping' (non-negative number expected)");

  // Without gravity the actor keeps its velocity (no damping now); with it, it falls again.
  ASSERT_EQ(run("Actor.set_linear_damping(dynamic, 0) Actor.set_velocity(dynamic, Vector3(0, 0, 0)) "
                "Actor.disable_gravity(dynamic) Actor.disable_gravity(static)"),
            "ok");
  EXPECT_EQ(eval("each(Actor.gravity_disabled)"), "false false true");
  update(10);
  EXPECT_EQ(eval("show(Actor.velocity(dynamic))"), "(0,0,0)");
  ASSERT_EQ(run("Actor.enable_gravity(dynamic)"), "ok");
  update(10);
  EXPECT_LT(number("Actor.velocity(dynamic).z"), -0.5);

  ASSERT_EQ(run("Actor.disable_collision(static)"), "ok");
  EXPECT_EQ(eval("each(Actor.collision_disabled)"), "true false false");
  ASSERT_EQ(run("Actor.enable_collision(static)"), "ok");
  EXPECT_EQ(eval("each(Actor.collision_disabled)"), "false false false");
  ASSERT_EQ(run("Actor.wake_up(dynamic)"), "ok");
  EXPECT_EQ(eval("Actor.is_sleeping(dynamic)"), "false");

  // Switching kinds through the world.
  ASSERT_EQ(run("PhysicsWorld.set_kinematic(pw, dynamic)"), "ok");
  EXPECT_EQ(eval("each(Actor.is_kinematic)"), "false true true");
  ASSERT_EQ(run("PhysicsWorld.clear_kinematic(pw, dynamic) PhysicsWorld.clear_kinematic(pw, kinematic)"), "ok");
  EXPECT_EQ(eval("each(Actor.is_physical)"), "false true true");
}

// A dynamic actor without gravity or damping that meets a static one stops there; with the
// static one's collision disabled it passes through.
TEST_F(PhysicsInterfaceTest, DisabledCollisionLetsActorsPass) {
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    ASSERT_EQ(run(R"(
      box_at('wall', 3, 0, 0)
      ball = PhysicsWorld.spawn_sphere(pw, Vector3(0, 0, 0), 0.5, 'dynamic', 'body', 'stone')
      Actor.disable_gravity(ball) Actor.set_linear_damping(ball, 0) Actor.set_velocity(ball, Vector3(6, 0, 0)))"),
              "ok");
    if (disabled) {
      ASSERT_EQ(run("Actor.disable_collision(wall)"), "ok");
    }
    update(60);
    const f32 x = actor("ball")->actor->global_pose().v[12];
    if (disabled) {
      EXPECT_GT(x, 5.f);
    } else {
      EXPECT_LT(x, 2.f);
    }
    ASSERT_EQ(run("PhysicsWorld.destroy(pw, ball) PhysicsWorld.destroy(pw, wall)"), "ok");
  }
}

// Every vector and number the physics takes must be finite.
TEST_F(PhysicsInterfaceTest, NonFiniteArgumentsAreRefused) {
  ASSERT_EQ(run("box_at('dynamic', 10, 0, 0, 'dynamic') nan = Vector3(0/0, 0, 0) inf = Vector3(0, 0, -1/0)"), "ok");
  const struct {
    const char* call;
    const char* error;
  } calls[] = {
      {"set_velocity(dynamic, nan)", "bad argument #2 to 'Actor.set_velocity' (finite Vector3 expected)"},
      {"set_angular_velocity(dynamic, inf)", "bad argument #2 to 'Actor.set_angular_velocity' (finite Vector3 expected)"},
      {"point_velocity(dynamic, nan)", "bad argument #2 to 'Actor.point_velocity' (finite Vector3 expected)"},
      {"add_impulse(dynamic, inf)", "bad argument #2 to 'Actor.add_impulse' (finite Vector3 expected)"},
      {"add_impulse_at(dynamic, Vector3(1, 0, 0), nan)", "bad argument #3 to 'Actor.add_impulse_at' (finite Vector3 expected)"},
      {"add_velocity(dynamic, nan)", "bad argument #2 to 'Actor.add_velocity' (finite Vector3 expected)"},
      {"add_velocity_at(dynamic, inf, Vector3(1, 0, 0))", "bad argument #2 to 'Actor.add_velocity_at' (finite Vector3 expected)"},
      {"add_torque_impulse(dynamic, nan)", "bad argument #2 to 'Actor.add_torque_impulse' (finite Vector3 expected)"},
      {"add_angular_velocity(dynamic, inf)", "bad argument #2 to 'Actor.add_angular_velocity' (finite Vector3 expected)"},
      {"push(dynamic, nan, 1)", "bad argument #2 to 'Actor.push' (finite Vector3 expected)"},
      {"push_at(dynamic, Vector3(1, 0, 0), 1, inf)", "bad argument #4 to 'Actor.push_at' (finite Vector3 expected)"},
      {"push(dynamic, Vector3(1, 0, 0), 0/0)", "bad argument #3 to 'Actor.push' (finite number expected)"},
      {"set_linear_damping(dynamic, 1/0)", "bad argument #2 to 'Actor.set_linear_damping' (finite number expected)"},
      {"set_angular_damping(dynamic, 0/0)", "bad argument #2 to 'Actor.set_angular_damping' (finite number expected)"},
  };
  for (const auto& c : calls)
    EXPECT_EQ(run(std::string("Actor.") + c.call), c.error) << c.call;
  EXPECT_EQ(eval("show(Actor.velocity(dynamic)) .. show(Actor.angular_velocity(dynamic))"), "(0,0,0)(0,0,0)");
}

// The speed limit weighs an impulse or a velocity change by the actor's mass: a velocity change at a
// point (add_velocity_at, push_at) turns a body of 8 kg as an impulse 8 times the change would, and
// an impulse (add_impulse) moves a body of 0.5 kg at twice its size. Each call below would leave
// its body beyond the limit (turning at 3e8 rad/s, moving at 4e8 m/s), weighed by the mass, and is
// refused; the bodies keep their rest.
TEST_F(PhysicsInterfaceTest, TheSpeedLimitWeighsImpulsesAndPushesByTheMass) {
  for (const auto& [name, mass] : {std::pair{"light", 0.5f}, std::pair{"heavy", 8.f}}) {
    ActorProperties a;
    a.flags = ActorProperties::DYNAMIC | ActorProperties::DISABLE_GRAVITY;
    a.mass = mass;
    properties._actor_properties.insert(IdString32(name), a);
  }
  properties._actor_properties.sort();
  ASSERT_EQ(run("box_at('light', 0, 0, 10, 'light') box_at('heavy', 10, 0, 10, 'heavy')"), "ok");
  EXPECT_EQ(eval("Actor.is_dynamic(light) and Actor.is_dynamic(heavy)"), "true");
  const struct {
    const char* call;
    const char* error;
  } refused[] = {
      // r = (0, 1, 0) from the centre of a cube of inertia 8 x 2/3: w = 8 x 2e8 / (8 x 2/3).
      {"add_velocity_at(heavy, Vector3(2e8, 0, 0), Vector3(10, 1, 10))",
       "bad argument #2 to 'Actor.add_velocity_at' (a velocity change that leaves the actor turning at most 240000000 "
       "rad/s expected)"},
      // 4e8 shared with a body of 8 kg: a change of 2e8 at the same point.
      {"push_at(heavy, Vector3(4e8, 0, 0), 8, Vector3(10, 1, 10))",
       "bad argument #2 to 'Actor.push_at' (a push that leaves the actor turning at most 240000000 rad/s expected)"},
      {"add_impulse(light, Vector3(2e8, 0, 0))",
       "bad argument #2 to 'Actor.add_impulse' (an impulse that leaves the actor at most 240000000 m/s expected)"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(run(std::string("Actor.") + c.call), c.error) << c.call;
  EXPECT_EQ(eval("show(Actor.velocity(heavy)) .. show(Actor.angular_velocity(heavy)) .. show(Actor.velocity(light))"),
            "(0,0,0)(0,0,0)(0,0,0)");
  // Within the limit they go.
  EXPECT_EQ(run("Actor.add_velocity_at(heavy, Vector3(1e8, 0, 0), Vector3(10, 1, 10)) "
                "Actor.add_impulse(light, Vector3(1e8, 0, 0))"),
            "ok");
  EXPECT_EQ(eval("show(Actor.angular_velocity(heavy)) .. show(Actor.velocity(light))"), "(0,0,-1.5e+08)(2e+08,0,0)");
}

// The actors and mover of a unit: their unit, the mover's functions, and the values once the
// unit is gone.
TEST_F(PhysicsInterfaceTest, UnitActorsAndMovers) {
  UnitResource& r = box_unit("walker");
  add_actor(r, "body", "body", true);
  MoverDesc mover;
  mover.collision_filter = IdString32("mover");
  mover.height = 2.f;
  mover.radius = 0.5f;
  r.movers.push_back(mover);
  Unit* unit = w->spawn_unit(IdString64("walker"), translation(0, 0, 5));
  ASSERT_NE(unit, nullptr);
  ASSERT_NE(unit->_mover, nullptr);
  set_unit_global("u", *unit);
  set_global("a", unit->_actors[0]);
  set_global("m", unit->_mover);
  EXPECT_EQ(eval("Actor.unit(a) == u and Mover.unit(m) == u"), "true");
  // The Unit module hands out the same values.
  register_unit(*env);
  EXPECT_EQ(eval("Unit.actor(u, 'body') == a and Unit.mover(u) == m and Actor.is_physical(Unit.actor(u, 'body'))"),
            "true");
  EXPECT_EQ(run("PhysicsWorld.destroy(pw, a)"), "bad argument #2 to 'PhysicsWorld.destroy' (the actor belongs to a unit)");
  EXPECT_EQ(eval("show(Mover.position(m))"), "(0,0,5)");
  ASSERT_EQ(run("Mover.set_position(m, Vector3(1, 2, 30))"), "ok");
  EXPECT_EQ(eval("show(Mover.position(m))"), "(1,2,30)");
  ASSERT_EQ(run("Mover.move(m, Vector3(0, 0, -1))"), "ok");
  EXPECT_EQ(eval("show(Mover.position(m))"), "(1,2,29)");
  EXPECT_EQ(eval("show(Mover.standing(m)) .. show(Mover.standing_frames(m)) .. show(Mover.flying_frames(m))"),
            "false01");
  // Onto a floor: standing.
  ASSERT_EQ(run("box_at('floor', 1, 2, 27) Mover.move(m, Vector3(0, 0, -5)) Mover.move(m, Vector3(0, 0, -1))"), "ok");
  EXPECT_EQ(eval("show(Mover.standing(m)) .. show(Mover.standing_frames(m)) .. show(Mover.flying_frames(m))"),
            "true20");
  EXPECT_EQ(run("Mover.move(m, nan)"), "bad argument #2 to 'Mover.move' (Vector3 expected, got nil)");
  EXPECT_EQ(run("Mover.set_position(m, Vector3(0, 1/0, 0))"), "bad argument #2 to 'Mover.set_position' (finite Vector3 expected)");
  // Finite, but beyond what the mover's capsule can take: refused, the mover left where it was.
  EXPECT_EQ(run("Mover.set_position(m, Vector3(0, 0, 3.4e38))"),
            "bad argument #2 to 'Mover.set_position' (a position that keeps the mover within the float range expected)");
  ASSERT_EQ(run("Mover.set_position(m, Vector3(1.5e38, 2, 30))"), "ok");
  EXPECT_EQ(run("Mover.move(m, Vector3(2e38, 0, 0))"),
            "bad argument #2 to 'Mover.move' (a move that keeps the mover within the float range expected)");
  EXPECT_EQ(eval("show(Mover.position(m))"), "(1.5e+38,2,30)");
  ASSERT_EQ(run("Mover.set_position(m, Vector3(1, 2, 29))"), "ok");
  EXPECT_EQ(run("Mover.move(a, Vector3(0, 0, 0))"), "bad argument #1 to 'Mover.move' (Mover expected, got Actor)");
  EXPECT_EQ(run("Actor.unit(m)"), "bad argument #1 to 'Actor.unit' (Actor expected, got Mover)");

  w->destroy_unit(unit);
  EXPECT_EQ(run("Actor.unit(a)"), "Accessing a destroyed Actor.");
  EXPECT_EQ(run("Mover.position(m)"), "Accessing a destroyed Mover.");
}

}  // namespace
}  // namespace tundra
