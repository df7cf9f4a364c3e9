// The Unit module against units of a real world: node poses, parts, animation, boxes, the script
// data store and what job environments may do.
#include "application/script/interface/if_world_unit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "application/script/interface/if_math.h"
#include "application/script/script_events.h"
#include "engine/animation/interleaved_animation.h"
#include "engine/physics/actor_resource.h"
#include "engine/renderer/variable_binders.h"
#include "platform/physics/actor.h"
#include "tests/application/script/interface/script_values.h"
#include "tests/application/world/unit_world_fixture.h"
#include "tests/engine/animation/curve_keys.h"

namespace tundra::test {
namespace {

// A world (UnitWorldTest) and a main Lua environment with the math modules and Unit; units
// release their script data's references as the game's do.
class UnitLuaBase : public UnitWorldTest {
protected:
  // The main environment registers Unit without a UnitMoves record, so its setters put a unit
  // straight into the world's moving list. job_environment passes a record and gets the deferred
  // behaviour instead.
  UnitLuaBase() {
    env = std::make_unique<LuaEnvironment>(resources, LuaEnvironment::DEFAULT_MEMORY_LIMIT, &allocator);
    L = env->state();
    load_math_interface(*env);
    register_unit(*env);
    // The hooks are set on the Unit class and not on one unit or world, so they outlive this
    // fixture unless TearDown sets them back to null. The second one gives back the Lua references
    // that script data holds when a unit is destroyed.
    Unit::set_script_hooks(nullptr, release_unit_script_data);
  }
  // The order matters. Destroying the world destroys its units, whose script data releases
  // references into the main Lua state, so the environment and the hook must still be there. The
  // job environment goes before `moves`, because its Unit module was registered with that raw
  // pointer.
  void TearDown() override {
    destroy_world();
    job.reset();
    env.reset();
    moves.reset();
    Unit::set_script_hooks(nullptr, nullptr);
    UnitWorldTest::TearDown();
  }

  // A job environment beside the main one, recording into `moves`.
  LuaEnvironment& job_environment() {
    // The record must exist before register_unit takes its address. Call this once per test: a
    // second call would replace the record while the first job environment still points to it.
    moves = std::make_unique<UnitMoves>(allocator);
    job = std::make_unique<LuaEnvironment>(resources, LuaEnvironment::DEFAULT_MEMORY_LIMIT, &allocator);
    load_math_interface(*job);
    // Passing the record is what makes this a job environment: moved units are noted there until
    // hand_over, and functions that reach beyond the unit raise.
    register_unit(*job, moves.get());
    return *job;
  }

  // Declared before the environments because members are destroyed in reverse order. Even without
  // the resets in TearDown, the job environment would go before the record it points to.
  std::unique_ptr<UnitMoves> moves;
  std::unique_ptr<LuaEnvironment> env;
  std::unique_ptr<LuaEnvironment> job;
  // Borrowed from `env`, so it is invalid once TearDown has reset that environment.
  lua_State* L = nullptr;
};

// The global "unit" is a box unit (nodes "body" > "arm" > "hand", 1 apart along x) at (0, 0, 5).
class UnitInterfaceTest : public ScriptCalls<UnitLuaBase> {
protected:
  // The pose (0, 0, 5) gives the nodes different local and world positions, so a getter reading
  // the wrong matrix shows up: the hand is at (2, 0, 5) in the world, while its local position is
  // (1, 0, 0).
  UnitInterfaceTest() {
    resource = &box_unit("units/box");
    unit = w->spawn_unit("units/box", translation(0, 0, 5));
    set_argument_globals(unit->_reference);
  }

  // Runs the code in the environment: "ok" or the error's first line without its position.
  std::string run_in(LuaEnvironment& e, const std::string& code) {
    // The code runs as a whole chunk, so unlike values() it may hold several statements. Its
    // results are dropped, and only success or the error comes back.
    LuaStack s = e.execute_string(code.c_str());
    std::string r = "ok";
    if (s.error) {
      r = lua_tostring(e.state(), s.index(1));
      r = r.substr(0, r.find('\n'));
      // Lua puts the position before the message, as in "[string ...]:1: text", and the cut is
      // made after the first colon and space. A message without a position must therefore hold no
      // such pair itself, or it loses its beginning.
      const size_t at = r.find(": ");
      r = at == std::string::npos ? r : r.substr(at + 2);
    }
    // The message has been copied into `r` by now, so the stack can be emptied. Leaving it filled
    // would upset the later checks that the stack top is 0.
    lua_settop(e.state(), 0);
    return r;
  }
  std::string run(const std::string& code) { return run_in(*env, code); }

  // Keys of a script-data table in list order.
  std::vector<u32> keys_in_order(u32 link) const {
    std::vector<u32> out;
    const DynamicData& d = unit->_script_data;
    // Reads through memcpy because an offset into the byte buffer need not be aligned for a u32.
    const auto word = [&](u32 offset) {
      u32 v;
      memcpy(&v, d.buffer().data() + offset, 4);
      return v;
    };
    // The word at `link` is the offset of the first entry. An entry starts with its key's id,
    // followed by the offset of the next entry, and 0xFFFFFFFF ends the list. An empty table has
    // that end mark in `link` itself and gives an empty vector.
    for (u32 node = word(link); node != 0xFFFFFFFFu; node = word(node + 4))
      out.push_back(word(node));
    return out;
  }

  // References held in the Lua registry (a released one's slot holds the number of the next
  // free slot).
  i32 registry_size() {
    // The count includes numbered entries that have nothing to do with script data, so tests take
    // it once as a base and compare later counts with that.
    i32 n = 0;
    lua_pushnil(L);
    while (lua_next(L, LUA_REGISTRYINDEX)) {
      // The key is examined with lua_type and not converted: turning a number key into a string in
      // place would confuse the following lua_next.
      n += lua_type(L, -2) == LUA_TNUMBER && lua_type(L, -1) != LUA_TNUMBER;
      lua_pop(L, 1);
    }
    return n;
  }

  UnitResource* resource = nullptr;
  // The world owns the unit. After destroy_unit this pointer dangles, while the Lua global "unit"
  // stays usable as a stale reference that the bindings recognise.
  Unit* unit = nullptr;
};

// Checks the setters in three ways: by the value read back, by the dirty bit of the node, and by
// the unit's place in the moving list. It then updates the graph by hand to see the same poses in
// world space.
TEST_F(UnitInterfaceTest, NodeSettersWriteTheLocalMatrixAndKeepTheUnitMovingForFiveFrames) {
  const u32 frame = w->frame();
  // A rotation about z by a quarter turn: (0, 0, s, s) with s = sqrt(1/2).
  const struct {
    u32 node;
    const char* set;
    const char* get;
    std::vector<f64> want;
  } cases[] = {
      {1, "Unit.set_local_position(unit, 1, Vector3(7, 8, 9))", "Unit.local_position(unit, 1)", {7, 8, 9}},
      {1, "Unit.set_local_rotation(unit, 1, Quaternion.quaternion(0, 0, math.sqrt(0.5), math.sqrt(0.5)))",
       "Unit.local_pose(unit, 1)",
       {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 7, 8, 9, 1}},
      {2, "Unit.set_local_pose(unit, 2, Matrix4x4.from_quaternion_position(Quaternion.identity(), Vector3(1, 2, 3)))", "Unit.local_position(unit, 2)",
       {1, 2, 3}},
  };
  // The cases build on each other and must keep their order. The rotation case expects the
  // translation (7, 8, 9) that the first case stored, which shows that setting a rotation leaves
  // the matrix's last row alone.
  for (const auto& c : cases) {
    // Clearing the marks first makes the checks below see what this one setter did and not what an
    // earlier case left behind.
    unit->_scene_graph.changes.dirty[0] = 0;
    unit->_scene_graph.changes.changed = 0;
    ASSERT_EQ(run(c.set), "ok") << c.set;
    EXPECT_TRUE(all_close(values(c.get), c.want)) << c.set;
    EXPECT_EQ(unit->_scene_graph.changes.changed, 1) << c.set;
    // Nodes have one bit each in the dirty word: node 1 gives 2 and node 2 gives 4. Equality also
    // shows that the setter marked no other node in this word, not even the child of the node it
    // moved.
    EXPECT_EQ(unit->_scene_graph.changes.dirty[0], 1 << c.node) << c.set;
    ASSERT_GE(unit->_moving_index, 0) << c.set;
    // No world update runs inside the loop, so the frame taken at the start is still the current
    // one and the expected end is exactly five frames later.
    EXPECT_EQ(unit->_moving_until, frame + 5) << c.set;
  }
  // The rotation kept the translation the position had set.
  EXPECT_TRUE(all_close(values("Unit.local_position(unit, 1)"), {7, 8, 9}));
  // Rotations read back as the same rotation (a quaternion or its negation).
  const f64 s = std::sqrt(0.5);
  // A quaternion and its negation are the same rotation, and reading one out of a matrix may give
  // either sign, so both are accepted.
  EXPECT_TRUE(all_close(values("Unit.local_rotation(unit, 1)"), {0, 0, s, s}) ||
              all_close(values("Unit.local_rotation(unit, 1)"), {0, 0, -s, -s}));
  // World getters read the graph as of its last update.
  EXPECT_TRUE(all_close(values("Unit.world_position(unit, 2)"), {2, 0, 5}));
  // The loop cleared the dirty word before its last case, so the mark on node 1 is gone though its
  // matrix has changed. Both nodes are marked again here so that update_world carries both changes
  // into the world matrices.
  unit->_scene_graph.mark_dirty(1);
  unit->_scene_graph.mark_dirty(2);
  unit->_scene_graph.update_world(nullptr);
  // The body stands unrotated at (0, 0, 5), so the arm's local (7, 8, 9) becomes (7, 8, 14).
  EXPECT_TRUE(all_close(values("Unit.world_position(unit, 1)"), {7, 8, 14}));
  EXPECT_TRUE(all_close(values("Unit.world_rotation(unit, 1)"), {0, 0, s, s}) ||
              all_close(values("Unit.world_rotation(unit, 1)"), {0, 0, -s, -s}));
  // The hand: (1, 2, 3) in the arm's frame, turned a quarter about z.
  EXPECT_TRUE(all_close(values("Unit.world_position(unit, 2)"), {7 - 2, 8 + 1, 14 + 3}));
  // Matrices are listed in storage order with the translation in elements 12 to 14, which is why
  // the unit's height of 5 comes second to last.
  EXPECT_TRUE(all_close(values("Unit.world_pose(unit, 0)"), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 5, 1}));
  EXPECT_TRUE(all_close(values("Unit.node(unit, 'hand')"), {2}));
  EXPECT_EQ(error("Unit.node(unit, 'foot')"), "Node not found foot");
  // set_moving keeps it in the list for the frames given, one by default.
  ASSERT_EQ(run("Unit.set_moving(unit, 12)"), "ok");
  EXPECT_EQ(unit->_moving_until, frame + 12);
  // The later call wins even when it is shorter: the end drops from 12 frames ahead to 1, so the
  // count is replaced and not raised to a maximum.
  ASSERT_EQ(run("Unit.set_moving(unit)"), "ok");
  EXPECT_EQ(unit->_moving_until, frame + 1);
}

// Refused arguments must leave no trace: after all the failing calls, node 0 still has its old
// matrix and the unit has not joined the moving list.
TEST_F(UnitInterfaceTest, NodeIndicesOutsideTheGraphAndValuesThatAreNotFiniteRaise) {
  const Matrix4x4 before = unit->_scene_graph.local[0];
  for (const char* f : {"local_position", "local_rotation", "local_pose", "world_position", "world_rotation",
                        "world_pose"})
    for (const char* index : {"-1", "3", "1e10", "0/0", "-0.5"}) {
      const std::string call = std::string("Unit.") + f + "(unit, " + index + ")";
      // The message prints the number as Lua computed it and not as the script spelled it, so 0/0
      // appears as nan and 1e10 is written out in full. The other indices print as typed. The
      // index -0.5 has to be refused and not truncated to node 0.
      const std::string shown = std::string(index) == "0/0" ? "nan" : std::string(index) == "1e10" ? "10000000000" : index;
      EXPECT_EQ(error(call), std::string("bad argument #2 to 'Unit.") + f + "' (node index " + shown +
                                 " out of range (3 nodes))")
          << call;
    }
  // The graph has nodes 0 to 2, so 3 is the first index past the end. The value cases put a NaN or
  // an infinity into one component and aim at node 0, whose matrix is compared afterwards.
  const struct {
    const char* call;
    const char* message;
  } cases[] = {
      {"Unit.set_local_position(unit, 3, Vector3(0, 0, 0))",
       "bad argument #2 to 'Unit.set_local_position' (node index 3 out of range (3 nodes))"},
      {"Unit.set_local_pose(unit, 512, Matrix4x4.identity())",
       "bad argument #2 to 'Unit.set_local_pose' (node index 512 out of range (3 nodes))"},
      {"Unit.set_local_position(unit, 0, Vector3(0/0, 0, 0))",
       "bad argument #3 to 'Unit.set_local_position' (finite Vector3 expected)"},
      {"Unit.set_local_position(unit, 0, Vector3(1, 1/0, 0))",
       "bad argument #3 to 'Unit.set_local_position' (finite Vector3 expected)"},
      {"Unit.set_local_rotation(unit, 0, Quaternion(Vector3(0, 0, 1), 0/0))",
       "bad argument #3 to 'Unit.set_local_rotation' (finite Quaternion expected)"},
      {"Unit.set_local_pose(unit, 0, Matrix4x4.from_quaternion_position(Quaternion.identity(), Vector3(-1/0, 0, 0)))",
       "bad argument #3 to 'Unit.set_local_pose' (finite Matrix4x4 expected)"},
      {"Unit.set_moving(unit, -1)", "bad argument #2 to 'Unit.set_moving' (frame count from 0 to 2^31 - 1 expected)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error(c.call), c.message) << c.call;
  // A comparison of bytes, so a write of an equal but differently encoded number, such as -0 for
  // 0, would show too.
  EXPECT_EQ(memcmp(&before, &unit->_scene_graph.local[0], sizeof before), 0);
  // A negative index means that the unit is not in its world's moving list. The refused calls,
  // set_moving with -1 among them, must not have added it.
  EXPECT_LT(unit->_moving_index, 0);
}

TEST_F(UnitInterfaceTest, EveryFunctionRaisesForADeletedUnitAndABadReferenceAndAliveTellsThem) {
  // The 37 functions that must raise for a deleted unit. Unit.alive is left out because it answers
  // false instead, and it makes up the 38th function counted below.
  const char* functions[] = {"node", "local_position", "set_local_position", "local_rotation", "set_local_rotation",
                             "local_pose", "set_local_pose", "world_position", "world_rotation", "world_pose",
                             "camera", "light", "set_data", "get_data", "has_data", "actor", "mover",
                             "create_actor", "destroy_actor", "create_custom_joint", "create_joint",
                             "destroy_joint", "set_moving", "draw_tree", "debug_name", "crossfade_animation",
                             "crossfade_animation_set_time", "crossfade_animation_set_speed",
                             "is_crossfading_animation", "animation_event", "animation_root_mode",
                             "set_animation_root_mode", "animation_wanted_root_pose",
                             "disable_animation_state_machine", "enable_animation_state_machine", "set_visibility",
                             "box"};
  EXPECT_TRUE(all_close(values("Unit.alive(unit)"), {1}));
  lua_getglobal(L, "Unit");
  // Counts the functions in the module table so that a newly registered one fails this test until
  // it is added to the list above and the count is raised.
  i32 registered = 0;
  lua_pushnil(L);
  while (lua_next(L, -2)) {
    registered += lua_type(L, -1) == LUA_TFUNCTION;
    lua_pop(L, 1);
  }
  lua_settop(L, 0);
  EXPECT_EQ(registered, 38);

  // From here on `unit` dangles in C++, and the global "unit" is a stale reference. Spawning
  // another unit afterwards checks that the old reference does not come to name the new one.
  w->destroy_unit(unit);
  // A new unit of the same resource takes another slot; the old reference stays stale.
  w->spawn_unit("units/box", translation(0, 0, 0));
  EXPECT_TRUE(all_close(values("Unit.alive(unit)"), {0}));
  // This light userdata is neither a live nor a stale reference. The bindings answer it with a
  // message of their own, and even Unit.alive raises for it, although it answers false for a
  // deleted unit.
  lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(0x8001)));
  lua_setglobal(L, "bad");
  for (const char* f : functions) {
    // Arguments that every function would accept, so the unit is what fails.
    const std::string call = std::string("Unit.") + f + "(unit, 0, Vector3(0, 0, 0), 1)";
    EXPECT_EQ(error(call), "Accessing a deleted unit.") << f;
    EXPECT_EQ(error(std::string("Unit.") + f + "(bad, 0)"), "Bad unit reference") << f;
  }
  EXPECT_EQ(error("Unit.alive(bad)"), "Bad unit reference");
  // A handle of another engine type is an ordinary argument error that names the kind it got,
  // unlike the two reference errors.
  EXPECT_EQ(error("Unit.alive(light)"), "bad argument #1 to 'Unit.alive' (Unit expected, got Light)");
}

TEST_F(UnitInterfaceTest, WrongArgumentTypesAreArgumentErrorsNamingFunctionAndPosition) {
  // Each call is valid; every argument after the unit is replaced in turn by values of other types.
  const struct {
    // The name without its module, and the arguments that follow the unit. The unit itself is
    // prepended when the call text is built.
    const char* function;
    std::vector<std::string> good;
  } calls[] = {
      {"node", {"'arm'"}},
      {"local_position", {"1"}},
      {"set_local_position", {"1", "Vector3(1, 2, 3)"}},
      {"set_local_rotation", {"1", "Quaternion(Vector3(0, 0, 1), 1)"}},
      {"set_local_pose", {"1", "Matrix4x4.identity()"}},
      {"world_pose", {"1"}},
      {"set_moving", {"3"}},
      {"set_visibility", {"'group'", "true"}},
      {"set_animation_root_mode", {"'ignore'"}},
  };
  // Plain numbers and strings are left out on purpose: Lua's standard readers take a number where
  // a string is wanted and a numeric string where a number is wanted, so such a call might not
  // fail.
  const char* wrong[] = {"{}", "light", "stale", "Vector3(1, 2, 3)", "Matrix4x4.identity()", "function() end"};
  for (const auto& c : calls) {
    // Builds the call's text with `value` in place of argument `at`. For set_local_position with
    // `at` 1 and the value {}, it gives Unit.set_local_position(unit, 1, {}).
    const auto call = [&](size_t at, const std::string& value) {
      std::string text = std::string("Unit.") + c.function + "(unit";
      for (size_t i = 0; i < c.good.size(); ++i)
        text += ", " + (i == at ? value : c.good[i]);
      return text + ")";
    };
    for (size_t at = 0; at < c.good.size(); ++at)
      for (const char* value : wrong) {
        // Compares the first seven characters of the wrong value with the start of the good one.
        // "Vector3(1, 2, 3)" is skipped where a Vector3 is expected and "Matrix4x4.identity()"
        // where a matrix is; shorter texts are compared whole.
        if (c.good[at].rfind(std::string(value).substr(0, 7), 0) == 0)
          continue;  // the right kind
        const std::string text = call(at, value);
        const std::string message = error(text);
        // `at` counts from 0 after the unit, while Lua counts arguments from 1 with the unit
        // first, so the offset is 2. Only this beginning is compared, because the reason in
        // parentheses depends on the argument and the value.
        const std::string want = "bad argument #" + std::to_string(at + 2) + " to 'Unit." + c.function + "'";
        EXPECT_EQ(message.substr(0, want.size()), want) << text << ": " << message;
      }
  }
  EXPECT_EQ(error("Unit.local_position(1, 1)"), "bad argument #1 to 'Unit.local_position' (Unit expected, got number)");
  EXPECT_EQ(error("Unit.local_position(nil, 1)"), "bad argument #1 to 'Unit.local_position' (Unit expected, got nil)");
  EXPECT_EQ(error("Unit.local_position(stale, 1)"),
            "bad argument #1 to 'Unit.local_position' (Unit expected, got stale temporary)");
  // Errors unwind past the bindings, so this checks that the failed calls together left nothing on
  // the stack.
  EXPECT_EQ(lua_gettop(L), 0);
}

// ---------------------------------------------------------------------------------------------
// Script data

TEST_F(UnitInterfaceTest, ScriptDataPathsTypesAndTheirErrors) {
  // The rows share one unit and run in order, and some read what earlier rows stored. Reading is
  // not free of effects: get_data turns what lies on its path into tables, so get_data(unit, 'n',
  // 'x') replaces the 1 stored at 'n', and 'never' exists once a path through it has been read.
  // The row with 3.7 finds key 3, so number keys are truncated.
  const struct {
    const char* code;
    std::vector<f64> want;  // results flattened; nil gives nothing
  } cases[] = {
      {"Unit.set_data(unit, 'a', 'b', 1) return Unit.get_data(unit, 'a', 'b')", {1}},
      {"return Unit.has_data(unit, 'a'), Unit.has_data(unit, 'a', 'b'), Unit.has_data(unit, 'a', 'b', 'c')",
       {1, 1, 0}},
      {"Unit.set_data(unit, 'n', 1) return Unit.get_data(unit, 'n', 'x'), Unit.has_data(unit, 'n')", {1}},
      {"Unit.set_data(unit, 's', '12') return Unit.get_data(unit, 's') + 1", {13}},
      {"Unit.set_data(unit, 's', '12a') return #Unit.get_data(unit, 's')", {3}},
      {"Unit.set_data(unit, 3, true) return Unit.get_data(unit, 3), Unit.has_data(unit, 3.7)", {1, 1}},
      {"Unit.set_data(unit, 'f', 0.1) return Unit.get_data(unit, 'f')", {f64(0.1f)}},
      {"Unit.set_data(unit, 'v', Vector3(1, 2, 3)) return Unit.get_data(unit, 'v')", {1, 2, 3}},
      {"Unit.set_data(unit, 'q', Quaternion(Vector3(0, 0, 1), 0)) return Unit.get_data(unit, 'q')", {0, 0, 0, 1}},
      {"Unit.set_data(unit, 'm', Matrix4x4.identity()) return Unit.get_data(unit, 'm')",
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"Unit.set_data(unit, 'u', unit) return Unit.get_data(unit, 'u') == unit", {1}},
      {"Unit.set_data(unit, 'l', light) return Unit.get_data(unit, 'l') == light", {1}},
      {"local t = {} Unit.set_data(unit, 't', t) return Unit.get_data(unit, 't') == t", {1}},
      {"Unit.set_data(unit, 't', nil) return Unit.has_data(unit, 't'), Unit.get_data(unit, 't')", {0}},
      {"return Unit.get_data(unit, 'never', 'made'), Unit.has_data(unit, 'never')", {1}},
  };
  // The rows hold statements, while values() takes an expression, so each is wrapped in a function
  // that is called on the spot.
  for (const auto& c : cases)
    EXPECT_TRUE(all_close(values("(function() " + std::string(c.code) + " end)()"), c.want)) << c.code;

  // The first row relies on the cases above having turned 'n' into a table. In set_data the last
  // argument is the value and those before it are the path, so set_data(unit, 'x') has a value but
  // no key.
  const struct {
    const char* code;
    const char* message;
  } errors[] = {
      {"Unit.get_data(unit, 'n')",
       "Cannot access a whole table with get_data(), access the individual fields instead."},
      {"Unit.get_data(unit, {})", "Data index not string or int"},
      {"Unit.set_data(unit, true, 1)", "Data index not string or int"},
      {"Unit.has_data(unit, 'a', light)", "Data index not string or int"},
      {"Unit.set_data(unit, 'x')", "Data index not string or int"},
      {"Unit.get_data(unit)", "Data index not string or int"},
      {"Unit.set_data(unit, 'x', coroutine.create(print))", "Unknown set_data data type"},
      {"Unit.set_data(unit, 'x', io.stdout)", "bad argument #3 to 'Unit.set_data' (light userdata expected, got full userdata)"},
      {"Unit.set_data(unit, 'x', bad)", "Bad unit reference"},
  };
  // Set before the loop because the last row passes it as a value. A bad reference is refused on
  // being stored and not first when it is read.
  lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(0x8001)));
  lua_setglobal(L, "bad");
  for (const auto& e : errors)
    EXPECT_EQ(error(e.code), e.message) << e.code;
  // Several rows tried to store something at 'x' and were refused, so there must be no entry of
  // that name, not even an empty one.
  EXPECT_FALSE(all_close(values("Unit.has_data(unit, 'x')"), {1}));
}

TEST_F(UnitInterfaceTest, AValueOfAnotherSizeMovesItsEntryToTheEndOfItsTable) {
  ASSERT_EQ(run("Unit.set_data(unit, 'a', 1) Unit.set_data(unit, 'b', 2) Unit.set_data(unit, 'c', 3)"), "ok");
  // Entries hold the 32-bit id of a key and not its text, so the expected order is written in ids.
  const u32 a = IdString32("a").id(), b = IdString32("b").id(), c = IdString32("c").id();
  ASSERT_EQ(keys_in_order(DynamicData::ROOT), (std::vector<u32>{a, b, c}));
  ASSERT_EQ(run("Unit.set_data(unit, 'b', true)"), "ok");  // 1 byte for 4
  EXPECT_EQ(keys_in_order(DynamicData::ROOT), (std::vector<u32>{a, c, b}));
  ASSERT_EQ(run("Unit.set_data(unit, 'a', 7)"), "ok");  // the same size
  EXPECT_EQ(keys_in_order(DynamicData::ROOT), (std::vector<u32>{a, c, b}));
  // Moving 'b' and overwriting 'a' in place must leave the neighbours readable. The boolean stored
  // at 'b' comes back from values() as 1.
  EXPECT_TRUE(all_close(values("Unit.get_data(unit, 'a'), Unit.get_data(unit, 'b'), Unit.get_data(unit, 'c')"),
                        {7, 1, 3}));
}

// Random sequences of set_data, get_data and has_data on paths of up to three keys, checked
// against the same operations on a Lua table.
TEST_F(UnitInterfaceTest, RandomSequencesAgreeWithALuaTable) {
  // Paths of one to three keys out of six give 258 paths, so 3000 steps meet them again and again
  // with values of other sizes. The oracle copies the store's rules: set and get create the tables
  // on their path, has does not, and numeric strings become numbers. Random numbers are quarters,
  // which single precision holds exactly, and vectors are compared as text because a read gives a
  // new temporary. Explicit bounds for unpack keep a trailing nil as an argument.
  const char* script = R"(
    local REF = {}
    local keys = {'a', 'b', 'c', 1, 2, 'long_key_name'}
    local values = {
      function() return true end, function() return false end,
      function() return math.random(-1000, 1000) / 4 end,
      function() return ('x'):rep(math.random(0, 12)) end,
      function() return tostring(math.random(0, 99)) end,
      function() return Vector3(math.random(), 2, math.random(-5, 5)) end,
      function() return unit end,
      function() return {} end,
      function() return nil end,
    }
    -- The oracle: nested plain tables; stored tables are wrapped so they are no path.
    local oracle = {}
    local function walk(keys, n, create)
      local t = oracle
      for i = 1, n - 1 do
        local k = keys[i]
        if type(t[k]) ~= 'table' or getmetatable(t[k]) == REF then
          if not create then return nil end
          t[k] = {}
        end
        t = t[k]
      end
      return t
    end
    local function same(a, b)
      if type(a) == 'userdata' and type(b) == 'userdata' and tostring(a):sub(1, 7) == 'Vector3' then
        return tostring(a) == tostring(b)
      end
      return a == b
    end
    local failures = {}
    for step = 1, 3000 do
      local n = math.random(1, 3)
      local path = {}
      for i = 1, n do path[i] = keys[math.random(#keys)] end
      local what = math.random(3)
      if what == 1 then
        local v = values[math.random(#values)]()
        local args = {unpack(path, 1, n)}
        args[n + 1] = v
        Unit.set_data(unit, unpack(args, 1, n + 1))
        local stored = v
        if type(v) == 'string' and tonumber(v) then stored = tonumber(v) end
        if type(v) == 'table' then stored = setmetatable({v}, REF) end
        walk(path, n, true)[path[n]] = stored
      elseif what == 2 then
        local t = walk(path, n, true)
        local want = t[path[n]]
        local ok, got = pcall(Unit.get_data, unit, unpack(path, 1, n))
        if type(want) == 'table' and getmetatable(want) ~= REF then
          if ok then failures[#failures + 1] = 'get of a table succeeded at step ' .. step end
        elseif not ok then
          failures[#failures + 1] = 'get failed at step ' .. step .. ': ' .. tostring(got)
        else
          if getmetatable(want) == REF then want = want[1] end
          if not same(got, want) then
            failures[#failures + 1] = 'get at step ' .. step .. ': ' .. tostring(got) .. ' for ' .. tostring(want)
          end
        end
      else
        local t = walk(path, n, false)
        local want = t ~= nil and t[path[n]] ~= nil
        if Unit.has_data(unit, unpack(path, 1, n)) ~= want then
          failures[#failures + 1] = 'has at step ' .. step
        end
      end
      Script_rewind()
    end
    return #failures, failures[1]
  )";
  // Temporaries are rewound every step so the pools never fill.
  lua_pushcfunction(L, [](lua_State* S) {
    // Sets the three temporary pools back to empty. The script calls it at the end of a step,
    // after the comparison, because a vector read in that step lives in these pools.
    LuaEnvironment::of(S).shrink_temporaries(0, 0, 0);
    return 0;
  });
  lua_setglobal(L, "Script_rewind");
  // Each start state gets a newly spawned unit, since the script begins with an empty oracle and
  // the store has to begin empty too. The fixed seeds make a failing sequence repeatable.
  for (u32 start : {1u, 2u, 3u}) {
    LuaStack(L, 0).push_unit_reference(w->spawn_unit("units/box", translation(0, 0, 0))->_reference);
    lua_setglobal(L, "unit");
    ASSERT_EQ(run("math.randomseed(" + std::to_string(start) + ")"), "ok");
    LuaStack s = env->execute_string(script);
    ASSERT_FALSE(s.error) << lua_tostring(L, s.index(1));
    // The first result is the number of disagreements. The second is the text of the first one,
    // with its step, which is the one to look at since later ones may follow from it.
    EXPECT_EQ(lua_tonumber(L, s.index(1)), 0) << "start state " << start << ": " << lua_tostring(L, s.index(2));
    lua_settop(L, 0);
  }
}

// Follows the number of registry references through the ways a stored table or function can end:
// replaced, removed, lost with the table around it, or gone with its unit.
TEST_F(UnitInterfaceTest, ReferencesAreReleasedWhenReplacedAndWhenTheUnitGoes) {
  const i32 base = registry_size();
  // A refused value leaves the stored reference whole.
  ASSERT_EQ(run("keep = {} Unit.set_data(unit, 'r', keep)"), "ok");
  EXPECT_EQ(error("Unit.set_data(unit, 'r', io.stdout)"),
            "bad argument #3 to 'Unit.set_data' (light userdata expected, got full userdata)");
  // The refused value must be detected before the old entry is given up. Otherwise 'r' would be
  // empty here, or would name a reference already released.
  EXPECT_TRUE(all_close(values("Unit.get_data(unit, 'r') == keep"), {1}));
  EXPECT_EQ(registry_size(), base + 1);
  // Replaced by a value, by a path through it, or removed: released each time.
  for (const char* replace : {"Unit.set_data(unit, 'r', 1)", "Unit.set_data(unit, 'r', 'deeper', 1)",
                              "Unit.set_data(unit, 'r', nil)"}) {
    // Stores a new function in each round, so the count must be one above the base before the
    // replacement and back at the base after it.
    ASSERT_EQ(run("Unit.set_data(unit, 'r', function() end)"), "ok");
    EXPECT_EQ(registry_size(), base + 1) << replace;
    ASSERT_EQ(run(replace), "ok");
    EXPECT_EQ(registry_size(), base) << replace;
  }
  // A table of entries holding references, replaced as a whole.
  ASSERT_EQ(run("Unit.set_data(unit, 'n', 'a', {}) Unit.set_data(unit, 'n', 'b', 'c', print)"), "ok");
  // One reference for the table at n.a and one for print at n.b.c. Overwriting 'n' with a boolean
  // must reach both, although they lie at different depths.
  EXPECT_EQ(registry_size(), base + 2);
  ASSERT_EQ(run("Unit.set_data(unit, 'n', true)"), "ok");
  EXPECT_EQ(registry_size(), base);

  // Nested references go with the unit, and what they held can be collected.
  ASSERT_EQ(run("gone = setmetatable({}, {__mode = 'k'})"
                "local t, u = {}, {} gone[t] = true gone[u] = true "
                "Unit.set_data(unit, 'x', 'y', t) Unit.set_data(unit, 'x', 'z', 'w', u) Unit.set_data(unit, 'q', u)"),
            "ok");
  // Three references for two tables: `u` is stored under two paths, and each stored entry holds
  // its own reference. The entries from the earlier steps hold none by now.
  EXPECT_EQ(registry_size(), base + 3);
  w->destroy_unit(unit);
  EXPECT_EQ(registry_size(), base);
  lua_settop(L, 0);
  // The table `gone` has weak keys, so it does not keep `t` and `u` alive. Once the unit's
  // references are released, nothing else does, and a full collection has to empty it.
  lua_gc(L, LUA_GCCOLLECT, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_TRUE(all_close(values("next(gone) == nil"), {1}));
}

// ---------------------------------------------------------------------------------------------
// Parts, animation, boxes

// A unit with a camera "eye", a light "lamp", a static actor "post", a dynamic actor "ball" on
// the hand, a disabled actor "spare", a joint "hook" (post to ball), a revolute joint "hinge" of
// the ball to the world that the unit does not make, and a visibility group "shell" of its mesh.
class UnitPartsTest : public UnitInterfaceTest {
protected:
  // The resource must be complete before spawn_unit, which creates the actors and joints from it.
  // Tests address the parts by the order of adding: actors post 0, ball 1, spare 2, and joints
  // hook 0, hinge 1.
  UnitPartsTest() {
    UnitResource& r = box_unit("units/rig");
    Camera* eye = r.cameras.push_back(allocator.make_new<Camera>());
    eye->name = IdString32("eye");
    eye->values = {0.1f, 100.f, 1.f, 0.f};
    r.lights.push_back(allocator.make_new<Light>())->name = IdString32("lamp");
    add_actor(r, "post", "body");
    add_actor(r, "ball", "hand", true);
    add_actor(r, "spare", "arm").enabled = false;
    // The reference is used up before the next push_back on the same list, which may move the
    // elements.
    JointDesc& hook = r.joints.push_back(JointDesc());
    hook.name = IdString32("hook");
    hook.actor_1 = IdString32("post");
    hook.actor_2 = IdString32("ball");
    // The second actor is left unnamed, which ties the ball to the world. Being disabled, the
    // joint is not made at spawn, so the tests can create it with their own anchor and axis.
    JointDesc& hinge = r.joints.push_back(JointDesc());
    hinge.name = IdString32("hinge");
    hinge.actor_1 = IdString32("ball");
    hinge.type = JOINT_REVOLUTE;
    hinge.enabled = false;
    VisibilityGroup shell(allocator);
    shell.name = IdString32("shell");
    shell.meshes.push_back(0);
    r.visibility_groups.insert(shell.name.id(), shell);
    r.visibility_groups.sort();
    rig = w->spawn_unit("units/rig", translation(0, 0, 10));
    LuaStack(L, 0).push_unit_reference(rig->_reference);
    lua_setglobal(L, "rig");
  }

  // Index 1 is the ball, from the order of the add_actor calls. The position comes from the
  // physics actor itself, so it follows a simulation step without an update of the unit's scene
  // graph.
  Vector3 ball_position() { return position(rig->_actors[1]->actor->global_pose()); }

  Unit* rig = nullptr;
};

// Compares the handles the lookups return with handles made here in C++ for the same objects, so a
// lookup that found the wrong part would fail and not merely one that found nothing.
TEST_F(UnitPartsTest, PartsAreFoundByNameAndMissingNamesRaise) {
  // Asks the camera's own script handle for its value. The binding must hand out the same value,
  // or the comparison with the global "eye" in Lua would be false.
  const u64 eye = rig->_cameras[0]->script_handle.get(SCRIPT_KIND_CAMERA, rig->_cameras[0]);
  lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(eye)));
  lua_setglobal(L, "eye");
  LuaStack(L, 0).push_pointer(rig->_actors[0]);
  lua_setglobal(L, "post");
  const struct {
    const char* code;
    std::vector<f64> want;
  } cases[] = {
      {"Unit.camera(rig, 'eye') == eye", {1}},
      {"Unit.light(rig, 'lamp') ~= nil", {1}},
      {"Unit.actor(rig, 'post') == post", {1}},
      // A disabled actor is a null value, which is not nil, until it is made.
      {"Unit.actor(rig, 'spare') ~= nil, Unit.actor(rig, 'spare') == Unit.mover(rig)", {1, 1}},
      {"Unit.create_actor(rig, 'spare') == Unit.actor(rig, 'spare')", {1}},
      {"Unit.create_actor(rig, 'spare') ~= Unit.mover(rig)", {1}},
  };
  // The rows run in order: the null check on 'spare' must come before the rows that create it.
  // Unit.mover serves as the known null value, since the rig has no mover.
  for (const auto& c : cases)
    EXPECT_TRUE(all_close(values(c.code), c.want)) << c.code;
  ASSERT_NE(rig->_actors[2], nullptr);
  ASSERT_EQ(run("Unit.destroy_actor(rig, 'spare')"), "ok");
  // Destroying the actor clears its slot but keeps the slot itself, so the indices of the other
  // actors stay as they were.
  EXPECT_EQ(rig->_actors[2], nullptr);

  const struct {
    const char* code;
    const char* message;
  } errors[] = {
      {"Unit.camera(rig, 'mouth')", "Camera mouth not found in unit"},
      {"Unit.light(rig, 'eye')", "Light eye not found in unit"},
      {"Unit.actor(rig, 'keel')", "Actor keel not found in unit"},
      {"Unit.create_actor(rig, 'keel')", "Actor keel not found in unit"},
      {"Unit.destroy_actor(rig, 'keel')", "Actor keel not found in unit"},
      {"Unit.create_joint(rig, 'knot')", "Joint knot not found in unit"},
      {"Unit.destroy_joint(rig, 'knot')", "Joint knot not found in unit"},
      {"Unit.create_custom_joint(rig, 'knot')", "Joint not found in unit knot"},
      {"Unit.set_visibility(rig, 'skin', false)", "bad argument #2 to 'Unit.set_visibility' (the unit has no visibility group 'skin')"},
      // The boolean is read before the name.
      {"Unit.set_visibility(rig, {}, 1)", "bad argument #3 to 'Unit.set_visibility' (boolean expected, got number)"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(error(e.code), e.message) << e.code;
  EXPECT_EQ(values("Unit.debug_name(rig) == 'units/rig'"), std::vector<f64>{1});
}

// Shows both sides of the rule that a joint needs its actors: the resource names them, but an
// actor handed over under a key takes the place of the named one.
TEST_F(UnitPartsTest, JointsNeedTheActorsTheyNameAndCustomJointsTakeTheirKeys) {
  Joint* hook = rig->_joints[0];
  ASSERT_NE(hook, nullptr);
  lua_pushlightuserdata(L, hook);
  lua_setglobal(L, "hook");
  // The joint already exists from the spawn, so create_joint returns that one and makes no second.
  EXPECT_TRUE(all_close(values("Unit.create_joint(rig, 'hook') == hook"), {1}));
  // The joint goes first because it is attached to the actor destroyed next. With 'post' gone, the
  // joint's description names an actor the unit does not have.
  ASSERT_EQ(run("Unit.destroy_joint(rig, 'hook') Unit.destroy_actor(rig, 'post')"), "ok");
  EXPECT_EQ(rig->_joints[0], nullptr);
  // The joint's first actor is gone: an error, where the unit would report a damaged resource.
  EXPECT_EQ(error("Unit.create_joint(rig, 'hook')"), "Joint hook names the actor post, which the unit has not created");
  EXPECT_EQ(error("Unit.create_custom_joint(rig, 'hook')"),
            "Joint hook names the actor post, which the unit has not created");
  EXPECT_EQ(rig->_joints[0], nullptr);
  // Given in its place, the actor of the joint's name is not needed.
  EXPECT_TRUE(all_close(values("Unit.create_custom_joint(rig, 'hook', 'actor_1', Unit.actor(rig, 'ball'), "
                               "'actor_2', Unit.create_actor(rig, 'spare')) ~= nil"),
                        {1}));
  // After the unit and the joint's name, keys and values alternate from argument 3. A bad key is
  // therefore reported at 3 and a bad value for the first key at 4.
  const struct {
    const char* code;
    const char* message;
  } errors[] = {
      {"Unit.create_custom_joint(rig, 'hinge', 'actor_1', unit)",
       "bad argument #4 to 'Unit.create_custom_joint' (Actor expected, got Unit)"},
      {"Unit.create_custom_joint(rig, 'hinge', 'global_axis', Vector3(0, 0, 0))",
       "bad argument #4 to 'Unit.create_custom_joint' (joint 'hinge': the global axis must be three finite numbers, of a "
       "length from 1e-05 to 1e+18)"},
      {"Unit.create_custom_joint(rig, 'hinge', 'anchor_1', Vector3(0/0, 0, 0))",
       "bad argument #4 to 'Unit.create_custom_joint' (finite Vector3 expected)"},
      {"Unit.create_custom_joint(rig, 'hinge', {}, 4)", "bad argument #3 to 'Unit.create_custom_joint' (string expected, got table)"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(error(e.code), e.message) << e.code;
}

// An argument error names the function by its registered name however the script reached it:
// Lua's own naming gives '?' for a pcall and names a local or a field by the caller's variable.
TEST_F(UnitPartsTest, ArgumentErrorsNameTheFunctionHoweverItIsCalled) {
  // The expected message is the same for all five ways of calling, so the table needs one row per
  // function and not one per combination.
  const struct {
    const char* function;
    const char* arguments;
    const char* message;
  } calls[] = {
      {"Unit.create_custom_joint", "rig, 'hinge', 'actor_1', unit",
       "bad argument #4 to 'Unit.create_custom_joint' (Actor expected, got Unit)"},
      {"Unit.create_custom_joint", "rig, 'hinge', {}, 4",
       "bad argument #3 to 'Unit.create_custom_joint' (string expected, got table)"},
      {"Unit.local_position", "rig, {}", "bad argument #2 to 'Unit.local_position' (number expected, got table)"},
      {"Vector3.length", "1", "bad argument #1 to 'Vector3.length' (Vector3 expected, got number)"},
  };
  // Each way of calling: `f` is the function, `a` its arguments.
  const char* ways[] = {
      "local f = F f(A)",
      "local t = {joint = F} t.joint(A)",
      "local ok, message = pcall(F, A) error(message, 0)",
      "local function tail() return F(A) end tail()",
      "local t = {F} t[1](A)",
  };
  for (const auto& c : calls)
    for (const char* way : ways) {
      // Fills in the template: "local f = F f(A)" becomes "local f = Unit.local_position f(rig,
      // {})". The function goes in first, so its name must hold no capital A, or the second
      // replacement would hit the name. The arguments go in last and may hold any letters.
      std::string code = way;
      code.replace(code.find('F'), 1, c.function);
      code.replace(code.find('A'), 1, c.arguments);
      EXPECT_EQ(run_in(*env, code), c.message) << code;
    }
  // Called as a method, the handle is the first argument.
  EXPECT_EQ(run_in(*env, "local t = {position = Unit.local_position} t:position(1)"),
            "bad argument #1 to 'Unit.local_position' (Unit expected, got table)");
}

TEST_F(UnitPartsTest, CustomJointsTakeTheirAnchorAndAxisFromTheKeys) {
  // The hook ties the ball to the static post and would hold it in place, so it has to go before
  // the hinge can let the ball swing.
  ASSERT_EQ(run("Unit.destroy_joint(rig, 'hook')"), "ok");
  // A hinge of the ball about the world's y axis through a point 1 to its -x: the ball swings
  // down on a circle about that point. An unknown key is passed over with its value.
  const Vector3 start = ball_position();
  ASSERT_EQ(run("hinge = Unit.create_custom_joint(rig, 'hinge', 'colour', 'red', 'global_anchor', Vector3(" +
                std::to_string(start.x - 1) + ", " + std::to_string(start.y) + ", " + std::to_string(start.z) +
                "), 'global_axis', Vector3(0, 1, 0))"),
            "ok");
  // Thirty steps of 1/60 make half a second, time enough for the ball to drop clearly but not to
  // change its distance from the anchor.
  for (u32 i = 0; i < 30; ++i)
    w->physics_world()->update(1.f / 60.f);
  const Vector3 now = ball_position();
  EXPECT_LT(now.z, start.z - 0.2f);
  // The circle lies in the xz plane because the axis is y. With the anchor 1 to the ball's -x the
  // radius must stay 1, and y must not change. Had the anchor or axis been ignored, one of these
  // checks would fail.
  const f32 dx = now.x - (start.x - 1), dz = now.z - start.z;
  EXPECT_NEAR(std::sqrt(dx * dx + dz * dz), 1.f, 0.05f);
  EXPECT_NEAR(now.y, start.y, 0.01f);
}

// Fixes the order in which the bindings check things. Argument types and ranges come before the
// missing blender, but an unknown mode name does not: 'no such mode' still reports the blender.
TEST_F(UnitPartsTest, AnimationFunctionsCheckBlenderMachineAndResource) {
  ResourceTypeCallbacks kept;
  // Unloading does nothing because the tests register data that the resource manager does not own,
  // such as a static variable or a stream the test frees itself.
  kept.unload = [](void*, void*, Allocator&, void*) {};
  resources->register_type("animation", kept);
  const char* need_blender[] = {"Unit.crossfade_animation_set_time(rig, 1, 0)",
                                "Unit.crossfade_animation_set_speed(rig, 1, 1)",
                                "Unit.is_crossfading_animation(rig)",
                                "Unit.animation_root_mode(rig)",
                                "Unit.set_animation_root_mode(rig, 'no such mode')",
                                "Unit.animation_wanted_root_pose(rig)"};
  for (const char* code : need_blender)
    EXPECT_EQ(error(code), "Unit has no animation blender") << code;
  EXPECT_EQ(error("Unit.set_animation_root_mode(rig, {})"),
            "bad argument #2 to 'Unit.set_animation_root_mode' (string expected, got table)");
  EXPECT_EQ(error("Unit.animation_event(rig, 'jump')"), "Unit has no animation state machine");
  // The animation is looked up first: one that is not loaded is named.
  EXPECT_EQ(error("Unit.crossfade_animation(rig, 'anims/walk')"),
            "bad argument #2 to 'Unit.crossfade_animation' (animation 'anims/walk' is not loaded)");
  // Only the address is used, to make the animation count as loaded. The call fails for want of a
  // blender before the contents could matter.
  static int stream = 0;
  put("animation", "anims/walk", &stream);
  EXPECT_EQ(error("Unit.crossfade_animation(rig, 'anims/walk')"), "Unit has no animation blender");
  EXPECT_EQ(error("Unit.crossfade_animation(rig, 'anims/walk', -1)"),
            "bad argument #3 to 'Unit.crossfade_animation' (layer from 0 to 2^31 - 1 expected)");
  EXPECT_EQ(error("Unit.crossfade_animation(rig, 'anims/walk', 0, 1/0)"),
            "bad argument #4 to 'Unit.crossfade_animation' (finite number expected)");

  // A machine is made only for a unit that names one.
  EXPECT_EQ(error("Unit.enable_animation_state_machine(rig)"), "Unit has no animation state machine");
}

// Without its fifth argument a crossfade loops: it shares the instance a looping crossfade of the
// same animation started, and not the one a crossfade told not to loop started.
TEST_F(UnitPartsTest, ACrossfadeLoopsUnlessToldOtherwise) {
  ResourceTypeCallbacks kept;
  kept.unload = [](void*, void*, Allocator&, void*) {};
  resources->register_type("animation", kept);
  AnimationCurves curves(allocator);
  test::add_track(curves, allocator, "body", {{0, {0, 0, 0}}, {1, {1, 0, 0}}},
                  {{0, test::IDENTITY}, {1, test::IDENTITY}});
  Tolerances tolerances(allocator);
  tolerances[String(allocator, "")] = {0.001f, 0.001f, false, false};
  u32 size = 0;
  // The stream comes from the test's allocator. As the unload callback does nothing, the test has
  // to give it back itself at the end.
  void* stream = interleaved_animation::build_stream(curves, allocator, size, tolerances);
  put("animation", "anims/walk", stream);
  UnitResource& r = box_unit("units/walker");
  animate(r, "units/walker_bones");
  std::vector<Unit*> walkers;
  for (const char* name : {"a", "b", "c"}) {
    walkers.push_back(w->spawn_unit("units/walker", translation(0, 0, 0)));
    LuaStack(L, 0).push_unit_reference(walkers.back()->_reference);
    lua_setglobal(L, name);
  }
  const AnimationPlayer& player = w->animation_player();
  // Three units run the same animation, and the player's count of instances tells whether two of
  // them share one: 1 after a and b, and 2 once c asks for no loop.
  ASSERT_EQ(run("Unit.crossfade_animation(a, 'anims/walk')"), "ok");
  EXPECT_EQ(player.size(), 1u);
  ASSERT_EQ(run("Unit.crossfade_animation(b, 'anims/walk', 0, 0, true)"), "ok");
  EXPECT_EQ(player.size(), 1u) << "shared with the default crossfade";
  ASSERT_EQ(run("Unit.crossfade_animation(c, 'anims/walk', 0, 0, false)"), "ok");
  EXPECT_EQ(player.size(), 2u);
  // The units must go before the stream is freed, since their animation instances use it. The
  // count of 0 confirms that the shared instance went with its last user.
  for (Unit* u : walkers)
    w->destroy_unit(u);
  EXPECT_EQ(player.size(), 0u);
  allocator.deallocate(stream);
}

TEST_F(UnitPartsTest, TheWantedRootPoseFollowsTheRootMode) {
  UnitResource& r = box_unit("units/walker");
  animate(r, "units/walker_bones");
  Unit* walker = w->spawn_unit("units/walker", translation(1, 2, 3));
  ASSERT_NE(walker->_blender, nullptr);
  LuaStack(L, 0).push_unit_reference(walker->_reference);
  lua_setglobal(L, "walker");
  // Moves the root node to x = 4, away from the spawn pose, so the expected matrix can come only
  // from the node's current local matrix.
  walker->_scene_graph.local[0].v[12] = 4;
  std::vector<f64> local(walker->_scene_graph.local[0].v, walker->_scene_graph.local[0].v + 16);
  ASSERT_EQ(run("Unit.set_animation_root_mode(walker, 'delta_update')"), "ok");
  EXPECT_TRUE(all_close(values("Unit.animation_root_mode(walker) == 'delta_update'"), {1}));
  // In this mode the wanted pose is the root node's local matrix unchanged. Under 'ignore' the
  // blender's root delta is applied on top of it, as computed below.
  EXPECT_TRUE(all_close(values("Unit.animation_wanted_root_pose(walker)"), local));
  EXPECT_EQ(error("Unit.set_animation_root_mode(walker, 'delta')"), "Unknown animation root mode");
  ASSERT_EQ(run("Unit.set_animation_root_mode(walker, 'ignore')"), "ok");
  EXPECT_TRUE(all_close(values("Unit.animation_root_mode(walker) == 'ignore'"), {1}));
  // The blender's root delta (its pose's first bone) before the node's local matrix.
  const AnimationPose& pose = walker->_blender->pose();
  // A pose without bones counts as no rotation and no translation, so the expected result is then
  // the local matrix itself.
  Matrix4x4 delta = rotation_matrix(pose.q.empty() ? Quaternion{0, 0, 0, 1} : pose.q[0]);
  if (!pose.p.empty())
    delta.v[12] = pose.p[0].x, delta.v[13] = pose.p[0].y, delta.v[14] = pose.p[0].z;
  // The order matters: the delta is the left factor, so with translations in the last row it acts
  // in the root node's own frame and the node's matrix then places the result.
  const Matrix4x4 want = binder_math::multiply(delta, walker->_scene_graph.local[0]);
  EXPECT_TRUE(all_close(values("Unit.animation_wanted_root_pose(walker)"), std::vector<f64>(want.v, want.v + 16)));
  EXPECT_TRUE(all_close(values("Unit.is_crossfading_animation(walker)"), {0}));
}

TEST_F(UnitPartsTest, TheBoxOfARotatedUnitStaysAroundItsMeshes) {
  // The bounds are off centre, with centre (1, 2, 3) and half extents (1, 2, 3). The box's pose
  // must therefore differ from the unit's, and the three extents must stay in the unit's axes and
  // not be swapped by the turn.
  geometry.bounds_min = {0, 0, 0};
  geometry.bounds_max = {2, 4, 6};
  Matrix4x4 pose = translation(3, 4, 5);
  pose.v[0] = pose.v[5] = 0.f;  // a quarter turn about z: x becomes y, y becomes -x
  pose.v[1] = 1.f;
  pose.v[4] = -1.f;
  lua_State* S = L;
  const auto box_of = [&](Unit* u) {
    LuaStack(S, 0).push_unit_reference(u->_reference);
    lua_setglobal(S, "boxed");
    return values("Unit.box(boxed)");
  };
  // Centre (1, 2, 3) in the unit's frame is (3 - 2, 4 + 1, 5 + 3) in the world.
  EXPECT_TRUE(all_close(box_of(w->spawn_unit("units/box", pose)),
                        {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, 5, 8, 1, 1, 2, 3}));
  UnitResource& empty = box_unit("units/empty");
  // The list holds plain pointers, so the object is deleted first and its entry removed after. The
  // unit then has no mesh, and its box is the unit's own pose with zero extents.
  allocator.make_delete(empty.renderables.back());
  empty.renderables.pop_back();
  EXPECT_TRUE(all_close(box_of(w->spawn_unit("units/empty", pose)),
                        {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1, 0, 0, 0}));
}

TEST_F(UnitPartsTest, VisibilityAndTheDebugTree) {
  // Each call sends the group's mesh its visibility.
  apply();
  const std::pair<u32, u32> mesh_message{render_object_type::MESH_OBJECT, 0};
  ASSERT_EQ(run("Unit.set_visibility(rig, 'shell', false)"), "ok");
  EXPECT_EQ(written(), (std::vector<std::pair<u32, u32>>{mesh_message}));
  // Empties the recorded messages, so that the check after the refused call sees only what that
  // call sent, which must be nothing.
  apply();
  ASSERT_NE(error("Unit.set_visibility(rig, 'skin', true)"), "no error");
  EXPECT_TRUE(written().empty());
  // Taken first because only the difference matters. Three nodes in a chain have two links to a
  // parent, and the root adds no line.
  const u32 before = w->debug_lines().lines.size();
  ASSERT_EQ(run("Unit.draw_tree(rig)"), "ok");
  EXPECT_EQ(w->debug_lines().lines.size(), before + 2);  // arm to body, hand to arm
}

// ---------------------------------------------------------------------------------------------
// Job environments

TEST_F(UnitInterfaceTest, JobEnvironmentsKeepToTheUnitAndRecordWhatTheyMove) {
  LuaEnvironment& j = job_environment();
  // The job environment is a separate Lua state with its own globals, so it needs its own "unit"
  // even though both name the same unit.
  LuaStack(j.state(), 0).push_unit_reference(unit->_reference);
  lua_setglobal(j.state(), "unit");
  // Stored from the main environment: 'f' is a reference into that environment's registry, which
  // means nothing in the job's state, while 'n' is plain data that both may read and write.
  ASSERT_EQ(run("Unit.set_data(unit, 'f', print) Unit.set_data(unit, 'n', 4)"), "ok");

  for (const char* f : {"create_actor", "destroy_actor", "create_custom_joint", "create_joint", "destroy_joint",
                        "draw_tree", "crossfade_animation", "animation_event", "disable_animation_state_machine",
                        "enable_animation_state_machine", "set_visibility"})
    EXPECT_EQ(run_in(j, std::string("Unit.") + f + "(unit, 'x', true)"),
              std::string("Unit.") + f + " is not available in script jobs")
        << f;
  // A job may learn that a table or function is stored, but may not read it, overwrite it or go
  // through it. Replacing it would mean releasing a reference in the main state from a job.
  const struct {
    const char* code;
    const char* result;
  } cases[] = {
      {"Unit.set_data(unit, 'g', {})", "Unit.set_data of a table is not available in script jobs"},
      {"Unit.set_data(unit, 'g', print)", "Unit.set_data of a function is not available in script jobs"},
      {"Unit.get_data(unit, 'f')", "Attempting get_data with reference from another lua state"},
      {"Unit.set_data(unit, 'f', 1)", "Unit.set_data over a table or function is not available in script jobs"},
      {"Unit.get_data(unit, 'f', 'x')", "Unit.get_data over a table or function is not available in script jobs"},
      {"assert(Unit.get_data(unit, 'n') == 4) Unit.set_data(unit, 'n', 5)", "ok"},
      {"assert(Unit.has_data(unit, 'f'))", "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_in(j, c.code), c.result) << c.code;
  // Read from the main environment: the function survived the refused calls, and the job's 5
  // replaced the 4, so both states work on one store in the unit.
  EXPECT_TRUE(all_close(values("type(Unit.get_data(unit, 'f')) == 'function', Unit.get_data(unit, 'n')"), {1, 5}));

  // Setters mark the node, and the unit reaches the world's list only when the moves are handed over.
  ASSERT_LT(unit->_moving_index, 0);
  // Clears the flag so that the check below shows the job's setters raising it, and not something
  // left from the spawn.
  unit->_scene_graph.changes.changed = 0;
  ASSERT_EQ(run_in(j, "Unit.set_local_position(unit, 2, Vector3(0, 0, 1)) Unit.set_local_pose(unit, 1, "
                      "Unit.local_pose(unit, 1))"),
            "ok");
  EXPECT_TRUE(unit->_scene_graph.dirty(2));
  EXPECT_TRUE(unit->_scene_graph.dirty(1));
  EXPECT_EQ(unit->_scene_graph.changes.changed, 1);
  EXPECT_LT(unit->_moving_index, 0);
  // Two setters touched the same unit, yet the record holds one entry, so moves are kept per unit
  // and not per call.
  EXPECT_EQ(moves->size(), 1u);
  ASSERT_EQ(run_in(j, "Unit.set_moving(unit, 9)"), "ok");
  // hand_over empties the record and puts the units into their worlds' moving lists. The end of
  // nine frames comes from set_moving, which was called after the setters.
  moves->hand_over();
  EXPECT_EQ(moves->size(), 0u);
  ASSERT_GE(unit->_moving_index, 0);
  EXPECT_EQ(unit->_moving_until, w->frame() + 9);

  // A unit destroyed before the hand-over is passed over.
  ASSERT_EQ(run_in(j, "Unit.set_moving(unit, 3)"), "ok");
  // The record still names the unit here. hand_over must notice that it is gone, and the empty
  // moving list shows that nothing was added for it.
  w->destroy_unit(unit);
  moves->hand_over();
  EXPECT_TRUE(w->moving_units().empty());
}

}  // namespace
}  // namespace tundra::test
