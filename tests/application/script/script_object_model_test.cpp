// How engine values cross into scripts: temporaries, unit references, object handles, ids, event
// tables and the registry references of unit script data.
#include <lua.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "application/script/script_events.h"
#include "application/script/script_names.h"
#include "engine/renderer/camera.h"
#include "foundation/collection/dynamic_data.h"
#include "tests/application/script/lua_fixture.h"
#include "tests/support/log_capture.h"

namespace tundra {
namespace {

using test::LuaTest;

// Bindings over LuaStack as the script modules use it.
int make_vector3s(lua_State* L) {
  LuaStack s(L, 0);
  const int n = int(s.get_number(1));
  // Popping takes the value off the Lua stack but gives nothing back to the pool of temporaries.
  // The loop can therefore run tens of thousands of times on a small stack while the pool keeps
  // filling.
  for (int i = 0; i < n; ++i) {
    s.push_vector3(Vector3{f32(i), 0, 0});
    lua_pop(L, 1);
  }
  // The returned value is one more temporary, so a call with n uses n + 1 of them. This is why
  // 49998 is the largest argument that passes, while the quaternion binding, which returns
  // nothing, gets to 49999.
  s.push_vector3(Vector3{1, 2, 3});
  return 1;
}
int make_quaternions(lua_State* L) {
  LuaStack s(L, 0);
  const int n = int(s.get_number(1));
  for (int i = 0; i < n; ++i) {
    s.push_quaternion(Quaternion{f32(i), 0, 0, 1});
    lua_pop(L, 1);
  }
  return 0;
}
int make_matrices(lua_State* L) {
  LuaStack s(L, 0);
  const int n = int(s.get_number(1));
  for (int i = 0; i < n; ++i) {
    s.push_matrix4x4(Matrix4x4{});
    lua_pop(L, 1);
  }
  s.push_matrix4x4(Matrix4x4{});
  return 1;
}
int vector3_x(lua_State* L) {
  LuaStack s(L, 0);
  // Reads x from the first argument and y from the second, so both positions are type-checked. The
  // vector (1, 2, 3) passed twice gives 1 + 2 = 3.
  s.push_number(s.get_vector3(1).x + s.get_vector3(2).y);
  return 1;
}
int quaternion_w(lua_State* L) {
  LuaStack s(L, 0);
  s.push_number(s.get_quaternion(1).w);
  return 1;
}

// Registers the bindings as globals before each test. The names given here are the ones scripts
// call and the ones the expected "bad argument" messages quote, so renaming one means changing
// those strings too.
class ObjectModelTest : public LuaTest {
protected:
  ObjectModelTest() {
    env->set_global_function("vectors", make_vector3s);
    env->set_global_function("quaternions", make_quaternions);
    env->set_global_function("matrices", make_matrices);
    env->set_global_function("sum_xy", vector3_x);
    env->set_global_function("w", quaternion_w);
  }
  // Drops what follows the message, such as a traceback. Text without a newline, such as "ok",
  // comes back whole, because find then gives npos and substr takes everything.
  std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }
};

// Fills each pool to its last permitted value and then one past it. The overflow has to surface as
// an ordinary Lua error that a script can catch, and the pool must not grow, since values already
// handed out point into it.
TEST_F(ObjectModelTest, TemporariesStopShortOfTheirLimitWithALuaError) {
  const struct {
    const char* code;
    const char* result;
  } cases[] = {
      {"vectors(49998)", "ok"},  // 49,999 with the one returned
      {"vectors(49999)", "[string \"vectors(49999)\"]:1: too many temporary Vector3 values"},
      {"quaternions(49999)", "ok"},
      {"quaternions(50000)", "[string \"quaternions(50000)\"]:1: too many temporary Quaternion values"},
      {"matrices(49998)", "ok"},
      {"matrices(49999)", "[string \"matrices(49999)\"]:1: too many temporary Matrix4x4 values"},
  };
  for (const auto& c : cases) {
    // Each case counts from an empty pool. Without this, the temporaries of the case before would
    // count towards the limit and the exact boundary numbers would be wrong.
    env->clear_temporaries();
    EXPECT_EQ(first_line(run(c.code)), c.result) << c.code;
  }
  // In a coroutine the error is raised on the coroutine's own stack, where the script catches it.
  for (const char* make : {"vectors, 49999", "quaternions, 50000", "matrices, 49999"}) {
    env->clear_temporaries();
    // For the first entry this builds coroutine.wrap(function() local ok, e = pcall(vectors,
    // 49999) return type(e) .. ': ' .. e end)(), so both the type and the text of the caught error
    // come back in one string.
    const std::string code = std::string("coroutine.wrap(function() local ok, e = pcall(") + make +
                             ") return type(e) .. ': ' .. e end)()";
    const std::string got = eval(code);
    // rfind with position 0 can match only at the start, which makes this a "starts with" test:
    // the error value caught in the coroutine must be a string.
    EXPECT_EQ(got.rfind("string: ", 0), 0u) << got;
    EXPECT_NE(got.find("too many temporary"), std::string::npos) << got;
  }
  env->clear_temporaries();
  EXPECT_EQ(env->temp_vector3().capacity(), MAX_TEMP_VECTOR3);  // never grown: pointers stay good
}

TEST_F(ObjectModelTest, ATemporaryIsReadOnlyFromItsOwnLivePool) {
  // A second environment with a pool of its own. Its vector is a live temporary there, but the raw
  // pointer copied into L lies outside L's pool and must be refused. The environment stays in
  // scope until the test ends, so the refusal is not due to its memory being gone.
  LuaEnvironment other(nullptr, LuaEnvironment::DEFAULT_MEMORY_LIMIT, &allocator);
  LuaStack foreign(other.state(), 0);
  foreign.push_vector3(Vector3{});
  lua_pushlightuserdata(L, lua_touserdata(other.state(), -1));
  lua_setglobal(L, "foreign");
  run("function keep() kept = vectors(0) end function q() quaternions(1) end");
  env->call_global("keep");
  lua_settop(L, 0);
  // Running a chunk through eval leaves the pool alone, so the vector kept by the earlier global
  // call is still readable: 1 + 2 = 3. Only after this check passes does the later "stale" result
  // mean anything.
  ASSERT_EQ(eval("sum_xy(kept, kept)"), "3");
  run("function use() local r = sum_xy(kept, kept) return r end");
  const struct {
    const char* code;
    const char* error;
  } cases[] = {
      {"sum_xy(foreign, kept)", "bad argument #1 to 'sum_xy' (Vector3 expected, got stale temporary)"},
      {"sum_xy(kept, 1)", "bad argument #2 to 'sum_xy' (Vector3 expected, got number)"},
      {"sum_xy(kept, nil)", "bad argument #2 to 'sum_xy' (Vector3 expected, got nil)"},
      {"w(kept)", "bad argument #1 to 'w' (Quaternion expected, got Vector3)"},
  };
  for (const auto& c : cases) {
    const std::string r = first_line(run(c.code));
    // Cuts the position prefix. In "[string "w(kept)"]:1: bad argument ..." the first colon
    // followed by a space is the one after the line number, so the text two characters further on
    // is the bare message.
    EXPECT_EQ(r.substr(r.find(": ") + 2), c.error) << c.code;
  }
  // Emptied by the next call of a global: kept is stale.
  LuaStack s = env->call_global("use");
  ASSERT_TRUE(s.error);
  const std::string r = first_line(text(s));
  EXPECT_EQ(r.substr(r.find(": ") + 2), "bad argument #1 to 'sum_xy' (Vector3 expected, got stale temporary)");
  lua_settop(L, 0);
}

// Covers the encoding of a unit reference as light userdata, then its lookup in the slot table,
// then the values that must not be taken for one.
TEST_F(ObjectModelTest, UnitReferencesRoundTripAndResolveThroughTheTable) {
  LuaStack s(L, 0);
  // The extremes of both fields: 16383 is the largest 14-bit index and 65535 the largest 16-bit
  // generation. Setting each to its maximum alone and then both together shows that neither spills
  // into the other.
  const struct {
    u32 index, generation;
  } cases[] = {{0, 0}, {16383, 0}, {0, 65535}, {16383, 65535}, {1234, 77}};
  for (const auto& c : cases) {
    s.push_unit_reference(UnitReference{c.generation << 16 | c.index});
    const u64 v = u64(uintptr_t(lua_touserdata(L, -1)));
    // The low bit is set even for index 0 and generation 0. It tells a unit reference from a
    // pointer to a temporary, which is even, as the refusal of 0x10 below shows.
    EXPECT_EQ(v & 1, 1u);
    EXPECT_LT(v, u64(1) << 32);
    const UnitReference back = s.get_unit_reference(-1);
    EXPECT_EQ(back.index(), c.index);
    EXPECT_EQ(back.generation(), c.generation);
    lua_pop(L, 1);
  }
  // A table of three slots: a live unit, one whose unit went and one reused by another unit.
  int units[3];
  // The ints only lend distinct addresses to serve as Unit pointers. The test compares these
  // pointers and never reads through them, so no real units are needed.
  UnitReferenceSlot slots[3] = {{4, reinterpret_cast<Unit*>(&units[0])},
                                {5, nullptr},
                                {9, reinterpret_cast<Unit*>(&units[2])}};
  set_unit_reference_table(slots, 3);
  s.push_unit_reference(UnitReference{4u << 16 | 0});
  EXPECT_EQ(s.get_unit(-1), reinterpret_cast<Unit*>(&units[0]));
  s.push_unit_reference(UnitReference{4u << 16 | 1});  // destroyed: the generation moved on
  EXPECT_EQ(s.get_unit(-1), nullptr);
  s.push_unit_reference(UnitReference{8u << 16 | 2});  // the slot now holds a newer unit
  EXPECT_EQ(s.get_unit(-1), nullptr);
  s.push_unit_reference(UnitReference{9u << 16 | 2});
  EXPECT_EQ(s.get_unit(-1), reinterpret_cast<Unit*>(&units[2]));
  s.push_unit_reference(UnitReference{0u << 16 | 3});  // beyond the table
  EXPECT_EQ(s.get_unit(-1), nullptr);
  // Takes the table away before the local slots go out of scope, so that nothing later in the
  // process resolves a reference through them.
  set_unit_reference_table(nullptr, 0);
  lua_settop(L, 0);

  env->set_global_function("unit_index", [](lua_State* L) {
    LuaStack s(L, 0);
    lua_pushnumber(L, s.get_unit_reference(1).index());
    return 1;
  });
  // Both values are built by hand, as no push produces them. 0x8001 has the low bit of a unit
  // reference, but with bit 15 set as well it is rejected as malformed; 0x10 lacks the low bit and
  // is reported as a temporary instead.
  lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(0x8001)));  // bit 15
  lua_setglobal(L, "bit15");
  lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(0x10)));  // even
  lua_setglobal(L, "even");
  // The camera must outlive the error loop below: its handle has to be live for the message to
  // name it as a Camera rather than report a destroyed object.
  Camera camera;
  LuaStack(L, 0).push_pointer(&camera);
  lua_setglobal(L, "camera");
  const struct {
    const char* code;
    const char* error;
  } errors[] = {
      {"unit_index(bit15)", "Bad unit reference"},
      {"unit_index(even)", "bad argument #1 to 'unit_index' (Unit expected, got stale temporary)"},
      {"unit_index(camera)", "bad argument #1 to 'unit_index' (Unit expected, got Camera)"},
      {"unit_index(3)", "bad argument #1 to 'unit_index' (Unit expected, got number)"},
  };
  for (const auto& c : errors) {
    const std::string r = first_line(run(c.code));
    EXPECT_EQ(r.substr(r.find(": ") + 2), c.error) << c.code;
  }
}

int camera_far(lua_State* L) {
  LuaStack s(L, 0);
  // For a destroyed object or one of another kind get_pointer raises a Lua error instead of
  // returning, so the member read is not reached in those cases.
  s.push_number(s.get_pointer<Camera>(1)->values.far_range);
  return 1;
}
int light_falloff(lua_State* L) {
  LuaStack s(L, 0);
  s.push_number(s.get_pointer<Light>(1)->values.falloff_end);
  return 1;
}

TEST_F(ObjectModelTest, ObjectsCrossAsHandlesOfTheirKind) {
  env->set_global_function("camera_far", camera_far);
  env->set_global_function("light_falloff", light_falloff);
  // Other handles may already be live in this process, so the counts below are relative to this
  // one.
  const u32 live = script_handles::live_count();
  auto* camera = allocator.make_new<Camera>();
  camera->values.far_range = 500;
  Light light;
  LuaStack s(L, 0);
  s.push_pointer(camera);
  lua_setglobal(L, "camera");
  s.push_pointer(&light);
  lua_setglobal(L, "light");
  s.push_pointer(&light);  // the same handle again
  lua_setglobal(L, "light_again");
  s.push_pointer(static_cast<Light*>(nullptr));
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_settop(L, 0);
  // Four pushes make two handles: one for the camera and one for the light, whose second push
  // reuses the first handle. The null pointer became nil and took none.
  EXPECT_EQ(script_handles::live_count(), live + 2);
  EXPECT_EQ(eval("light == light_again"), "true");
  EXPECT_EQ(eval("camera_far(camera)"), "500");
  EXPECT_EQ(eval("light_falloff(light)"), "8");
  const u64 old = camera->script_handle.value();
  EXPECT_EQ(script_handles::kind_of(old), SCRIPT_KIND_CAMERA);
  // Handles lie from 2^36 up to 2^40, clear of unit references, which stay below 2^32.
  EXPECT_GE(old, u64(1) << 36);
  EXPECT_LT(old, u64(1) << 40);
  allocator.make_delete(camera);
  EXPECT_EQ(script_handles::live_count(), live + 1);
  // A new camera takes the freed slot with the next generation: the old handle stays dead.
  auto* reused = allocator.make_new<Camera>();
  reused->values.far_range = 1000;
  LuaStack(L, 0).push_pointer(reused);
  lua_setglobal(L, "reused");
  // The slot number sits above the lowest bit, hence the shift by one; the mask keeps just the
  // slot and relies on MAX_SLOTS being a power of two. Equal slots with unequal whole values mean
  // that the generation has changed.
  EXPECT_EQ(reused->script_handle.value() >> 1 & (script_handles::MAX_SLOTS - 1),
            old >> 1 & (script_handles::MAX_SLOTS - 1));
  EXPECT_NE(reused->script_handle.value(), old);
  EXPECT_EQ(script_handles::lookup(old, SCRIPT_KIND_CAMERA), nullptr);
  const struct {
    const char* code;
    const char* error;
  } cases[] = {
      {"camera_far(camera)", "Accessing a destroyed Camera."},
      {"camera_far(light)", "bad argument #1 to 'camera_far' (Camera expected, got Light)"},
      {"light_falloff(reused)", "bad argument #1 to 'light_falloff' (Light expected, got Camera)"},
      {"light_falloff({})", "bad argument #1 to 'light_falloff' (Light expected, got table)"},
  };
  for (const auto& c : cases) {
    const std::string r = first_line(run(c.code));
    EXPECT_EQ(r.substr(r.find(": ") + 2), c.error) << c.code;
  }
  EXPECT_EQ(eval("camera_far(reused)"), "1000");
  Camera copy(*reused);  // a copy is another object: no handle until it is pushed
  EXPECT_EQ(copy.script_handle.value(), 0u);
  allocator.make_delete(reused);
}

TEST_F(ObjectModelTest, IdsKeepTheirTextInTheNameTable) {
  env->set_global_function("id", [](lua_State* L) {
    LuaStack s(L, 0);
    const IdString64 id = s.get_id_string64(1);
    const IdString32 id32 = s.get_id_string32(1);
    // The 32-bit id is the upper half of the 64-bit id of the same text, so the two can be matched
    // without hashing again.
    EXPECT_EQ(id32.id(), u32(id.id() >> 32));
    EXPECT_EQ(id.id(), IdString64("some_name1").id());
    // Hands out the address of the text itself, so that the caller can compare where it is stored
    // and not just what it says.
    lua_pushlightuserdata(L, const_cast<char*>(id.text()));
    return 1;
  });
  // The first argument is concatenated at run time and the second is a literal; both spell
  // some_name1 and must lead to one stored copy.
  LuaStack s = env->execute_string("return id('some_name' .. 1), id('some_name1'), 'some_name1'");
  ASSERT_FALSE(s.error);
  const char* a = static_cast<const char*>(lua_touserdata(L, s.index(1)));
  EXPECT_EQ(a, lua_touserdata(L, s.index(2)));
  // The stored text is not Lua's own string, so it does not depend on the garbage collector
  // keeping that string alive.
  EXPECT_NE(a, lua_tostring(L, s.index(3)));
  EXPECT_STREQ(a, "some_name1");
  lua_settop(L, 0);
}

TEST_F(ObjectModelTest, EventsReachTheirCallbackAsATableOrAreLogged) {
  run("events = {}\n"
      "Handler = { on_event = function(unit, e)\n"
      "  local keys = {}\n"
      "  for k, v in pairs(e) do keys[#keys + 1] = k .. '=' .. (type(v) == 'userdata' and 'u' or tostring(v)) end\n"
      "  table.sort(keys)\n"
      "  events[#events + 1] = table.concat(keys, ' ')\n"
      "  last_unit = unit\n"
      "end, fails = function() error('callback failed') end }\n"
      "function global_handler(unit, e) events[#events + 1] = 'global' end");
  ScriptEvent shape;
  shape.type = EVENT_MOVER_HITS_SHAPE;
  shape.objects[0] = 11;
  shape.vectors[1] = {0, 1, 0};
  shape.number = 2.5f;
  ScriptEvent contact;
  contact.type = EVENT_CONTACT;
  contact.kind = 1;
  ScriptEvent contact_other = contact;
  contact_other.kind = 5;
  ScriptEvent trigger;
  trigger.type = EVENT_TRIGGER;
  trigger.kind = 2;
  trigger.objects[1] = 12;
  // An actor released while inside the trigger leaves it with no handle.
  ScriptEvent gone = trigger;
  gone.kind = 1;
  gone.objects[1] = 0;
  ScriptEvent movers;
  movers.type = EVENT_MOVER_HITS_MOVER;
  ScriptEvent wake;
  wake.type = 0x4f266880;
  // The handler turns each table into sorted "key=value" text, with 'u' for userdata, because
  // pairs gives no fixed order. For contacts, kind 1 adds event=end_touch, while kind 5 has no
  // name and leaves the event key out altogether.
  const struct {
    const ScriptEvent* event;
    const char* table;
  } cases[] = {
      {&shape, "actor=u motion_direction=u motion_length=2.5 mover=u normal=u point=u"},
      {&contact, "actor_0=u actor_1=u event=end_touch friction_force=u normal_force=u point=u"},
      {&contact_other, "actor_0=u actor_1=u friction_force=u normal_force=u point=u"},
      {&trigger, "actor=u event=stay other=u"},
      {&gone, "actor=u event=leave"},
      {&movers, "mover=u other=u"},
      {&wake, ""},
  };
  lua_pushnumber(L, 99);  // the caller's value stays
  int n = 0;
  for (const auto& c : cases) {
    call_event_callback(*env, {"Handler", "on_event"}, UnitReference{3u << 16 | 7}, *c.event);
    EXPECT_EQ(lua_gettop(L), 1);
    EXPECT_EQ(eval("events[" + std::to_string(++n) + "]"), c.table);
    // eval leaves the stack empty, so the caller's value is pushed again for the next round, where
    // the height must once more be exactly 1.
    lua_pushnumber(L, 99);
  }
  LuaStack(L, 0).push_unit_reference(UnitReference{3u << 16 | 7});
  lua_getglobal(L, "last_unit");
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_settop(L, 1);
  // Here the first name is bound to a function and not to a table, and that function is called
  // directly.
  call_event_callback(*env, {"global_handler", ""}, UnitReference{0}, wake);
  EXPECT_EQ(eval("events[#events]"), "global");
  // Handler objects a script got wrong fail in the script, never in the engine.
  run("Five = 5\n"
      "Strict = setmetatable({}, {__index = function(_, k) error('no field ' .. k, 0) end})");
  lua_pushnumber(L, 99);
  // The failures come from different steps: indexing a non-table, an __index metamethod that
  // raises during the lookup, a missing object, a missing function, and an error inside the
  // callback. The 8 in the last one is the line of the first chunk where "fails" is defined.
  const struct {
    ScriptCallback callback;
    const char* logged;
  } failures[] = {
      {{"Five", "on_event"}, "error [Lua] Lua event callback error: attempt to index a number value\n"},
      {{"Strict", "on_event"}, "error [Lua] Lua event callback error: no field on_event\n"},
      {{"Missing", "on_event"}, "error [Lua] Event callback object not found: Missing\n"},
      {{"Handler", "absent"}, "error [Lua] Event callback function not found: Handler.absent\n"},
      {{"Handler", "fails"}, "error [Lua] Lua event callback error: [string \"events = {}...\"]:8: callback failed\n"
                             "stack traceback:\n"},
  };
  for (const auto& f : failures) {
    // A fresh capture for each case, so a message logged by an earlier failure cannot satisfy a
    // later check.
    test::LogCapture log;
    call_event_callback(*env, f.callback, UnitReference{0}, wake);
    EXPECT_NE(log.text().find(f.logged), std::string::npos) << log.text();
    EXPECT_EQ(lua_gettop(L), 1);
    EXPECT_EQ(lua_tonumber(L, 1), 99);
  }
  lua_settop(L, 0);
}

// References in use: registry entries of integer keys that hold no free-list link.
int registry_size(lua_State* L) {
  int n = 0;
  lua_pushnil(L);
  while (lua_next(L, LUA_REGISTRYINDEX)) {
    // A released reference leaves a number in its integer slot, the link to the next free one, so
    // entries with number values are not in use. lua_type is used because converting a key to a
    // string in place would break lua_next.
    n += lua_type(L, -2) == LUA_TNUMBER && lua_type(L, -1) != LUA_TNUMBER;
    lua_pop(L, 1);
  }
  return n;
}

TEST_F(ObjectModelTest, ReleasingScriptDataFreesEveryNestedReference) {
  DynamicData data(allocator);
  LuaStack s(L, 0);
  const int before = registry_size(L);
  run("a, b, c = {}, function() end, {}");
  const char* globals[] = {"a", "b", "c"};
  // Builds a chain, root to nested to deeper, and the loop puts one reference at each level. A
  // release that looked only at the root would leave two behind.
  const u32 nested = data.add_table(DynamicData::ROOT, 1);
  const u32 deeper = data.add_table(nested, 2);
  const u32 links[] = {DynamicData::ROOT, nested, deeper};
  for (int i = 0; i < 3; ++i) {
    lua_getglobal(L, globals[i]);
    const ScriptReference r = make_script_reference(s, -1);
    lua_pop(L, 1);
    data.set(links[i], 10 + i, SCRIPT_REFERENCE_TYPE, sizeof r, &r);
  }
  const f32 number = 1;
  // A plain number among the references. The release has to go by the stored type and not read
  // these bytes as a reference.
  data.set(nested, 20, 2, sizeof number, &number);
  EXPECT_EQ(registry_size(L), before + 3);
  release_unit_script_data(data);
  EXPECT_EQ(registry_size(L), before);

  // A unit that outlives the environment that stored its references releases nothing.
  DynamicData orphan(allocator);
  {
    LuaEnvironment gone(nullptr, LuaEnvironment::DEFAULT_MEMORY_LIMIT, &allocator);
    lua_newtable(gone.state());
    LuaStack g(gone.state(), 0);
    const ScriptReference r = make_script_reference(g, -1);
    orphan.set(DynamicData::ROOT, 1, SCRIPT_REFERENCE_TYPE, sizeof r, &r);
  }
  // The environment was destroyed at the end of the block above, while its reference is still
  // stored here. There is no count left to compare: the check is that the call returns without
  // using the closed state.
  release_unit_script_data(orphan);
}

}  // namespace
}  // namespace tundra
