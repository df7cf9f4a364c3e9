/*
 * Moves values between Lua scripts and the engine, above all those carried as light userdata,
 * where the pointer's own bits tell what it is. An odd value is a unit reference when its upper 32
 * bits are zero and an object handle otherwise; an even one counts as a temporary only while it is
 * the address of an entry in one of the environment's pools. The push functions build these forms,
 * and the typed readers test them before they hand out an object, leaving through a Lua error that
 * describe helps to word.
 */
#include "application/script/lua_stack.h"

#include <lua.hpp>

#include <atomic>
#include <cmath>
#include <cstdint>

#include "application/script/lua_environment.h"
#include "application/script/script_names.h"
#include "foundation/utility/murmur_hash.h"

namespace tundra {
namespace {

std::atomic<const UnitReferenceSlot*> g_unit_slots{nullptr};
std::atomic<u32> g_unit_count{0};

u64 value_of(const void* p) { return u64(uintptr_t(p)); }

// Where a temporary of the pool lies: its entry index, or -1 when p is no live entry of it.
template <class Entry> i64 entry_of(const Vector<Entry>& pool, const void* p) {
  // The addresses are compared as integers because p may be anything a script holds. The remainder
  // test refuses an address inside an entry: with 16-byte entries from 1000, 1032 gives 2 and 1036
  // gives -1. An empty pool matches nothing.
  const uintptr_t a = uintptr_t(p), first = uintptr_t(pool.data());
  if (a < first || a >= first + uintptr_t(pool.size()) * sizeof(Entry) || (a - first) % sizeof(Entry) != 0)
    return -1;
  return i64((a - first) / sizeof(Entry));
}

// What a light userdata holds, for errors: "Unit", an object kind, a live temporary's kind or
// "stale temporary".
const char* describe(lua_State* L, const void* p) {
  const u64 v = value_of(p);
  if (v == 0)
    return "null";
  // The odd values must be sorted out before the pools are searched, as they are encoded numbers
  // and not addresses.
  if (v & 1)
    return v >> 32 == 0 ? "Unit" : script_handles::kind_name(script_handles::kind_of(v));
  LuaEnvironment& env = LuaEnvironment::of(L);
  if (entry_of(env.temp_vector3(), p) >= 0)
    return "Vector3";
  if (entry_of(env.temp_quaternion(), p) >= 0)
    return "Quaternion";
  if (entry_of(env.temp_matrix4x4(), p) >= 0)
    return "Matrix4x4";
  return "stale temporary";
}

// The text is built as a Lua string, so no C++ buffer is left to free when the error jumps out.
// The unreachable mark relies on argument_error never returning.
[[noreturn]] void expected(lua_State* L, int idx, const char* what, const char* got) {
  argument_error(L, idx, lua_pushfstring(L, "%s expected, got %s", what, got));
  __builtin_unreachable();
}

void* checked_light_userdata(lua_State* L, int idx, const char* what) {
  // lua_touserdata also gives an address for full userdata, so the type has to be tested first.
  if (lua_type(L, idx) != LUA_TLIGHTUSERDATA)
    expected(L, idx, what, luaL_typename(L, idx));
  return lua_touserdata(L, idx);
}

template <class Entry>
Entry& temporary(lua_State* L, int idx, const Vector<Entry>& pool, const char* what) {
  void* p = checked_light_userdata(L, idx, what);
  const i64 at = entry_of(pool, p);
  if (at < 0)
    expected(L, idx, what, describe(L, p));
  // The reference is to the pool entry itself: what a caller writes through it changes the value
  // the script holds.
  return const_cast<Entry&>(pool[u32(at)]);
}

}  // namespace

void set_unit_reference_table(const UnitReferenceSlot* slots, u32 count) {
  g_unit_count.store(0, std::memory_order_release);
  g_unit_slots.store(slots, std::memory_order_release);
  // A null table keeps the count at zero and sends get_unit back to UnitReference::resolve.
  g_unit_count.store(slots ? count : 0, std::memory_order_release);
}

i32 LuaStack::count() const { return lua_gettop(state) - base; }

void LuaStack::push_light_userdata(void* p) { lua_pushlightuserdata(state, p); }

void LuaStack::push_unit_reference(UnitReference r) {
  // Bit 0 is the tag, the index starts at bit 1 and the generation at bit 16. Generation 3 with
  // index 5 gives (98304 + 5) * 2 + 1 = 0x3000b.
  const u64 v = ((u64(r.generation()) << 15) + r.index()) * 2 + 1;
  lua_pushlightuserdata(state, reinterpret_cast<void*>(uintptr_t(v)));
}

void LuaStack::push_handle(u64 handle) { lua_pushlightuserdata(state, reinterpret_cast<void*>(uintptr_t(handle))); }
void LuaStack::push_nil() { lua_pushnil(state); }

void LuaStack::no_handle_left() {
  // luaL_error does not return, so push_pointer never goes on to push a zero handle.
  luaL_error(state, "scripts hold %u engine objects, as many as there can be: destroy those no longer used",
             script_handles::MAX_SLOTS);
}
void LuaStack::push_number(f64 n) { lua_pushnumber(state, n); }
void LuaStack::push_string(const char* s) { lua_pushstring(state, s); }

void LuaStack::push_vector3(const Vector3& v) {
  // Lua gets only the address of the pool entry, so the value lasts no longer than that entry
  // does.
  lua_pushlightuserdata(state, LuaEnvironment::of(state).new_temp_vector3(v, state));
}
void LuaStack::push_quaternion(const Quaternion& q) {
  lua_pushlightuserdata(state, LuaEnvironment::of(state).new_temp_quaternion(q, state));
}
void LuaStack::push_matrix4x4(const Matrix4x4& m) {
  lua_pushlightuserdata(state, LuaEnvironment::of(state).new_temp_matrix4x4(m, state));
}

void LuaStack::push_ref(i32 reference) { lua_rawgeti(state, LUA_REGISTRYINDEX, reference); }
void LuaStack::push_value(i32 position) { lua_pushvalue(state, index(position)); }
void LuaStack::pop(i32 n) { lua_pop(state, n); }

const char* LuaStack::get_string(i32 position) { return check_string(state, index(position)); }

const char* LuaStack::to_string(i32 position) {
  const int t = lua_type(state, index(position));
  // lua_tostring turns a number into a string in its stack slot, which would upset lua_next if the
  // slot held a traversal key.
  return t == LUA_TSTRING || t == LUA_TNUMBER ? lua_tostring(state, index(position)) : nullptr;
}

f64 LuaStack::get_number(i32 position) { return check_number(state, index(position)); }

bool LuaStack::get_bool(i32 position) {
  // Lua's truth rules do not apply here: nil or a number is an error, not false or true.
  check_type(state, index(position), LUA_TBOOLEAN);
  return lua_toboolean(state, index(position)) != 0;
}

void* LuaStack::get_light_userdata(i32 position) {
  check_type(state, index(position), LUA_TLIGHTUSERDATA);
  return lua_touserdata(state, index(position));
}

Vector3& LuaStack::get_vector3(i32 position) {
  return temporary(state, index(position), LuaEnvironment::of(state).temp_vector3(), "Vector3").value;
}
Vector3& LuaStack::get_finite_vector3(i32 position) {
  Vector3& v = get_vector3(position);
  if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
    argument_error(state, index(position), "finite Vector3 expected");
  return v;
}
Quaternion& LuaStack::get_quaternion(i32 position) {
  return temporary(state, index(position), LuaEnvironment::of(state).temp_quaternion(), "Quaternion").value;
}
Matrix4x4& LuaStack::get_matrix4x4(i32 position) {
  return temporary(state, index(position), LuaEnvironment::of(state).temp_matrix4x4(), "Matrix4x4").value;
}

IdString64 LuaStack::get_id_string64(i32 position) {
  const int idx = index(position);
  check_type(state, idx, LUA_TSTRING);
  size_t length;
  const char* text = lua_tolstring(state, idx, &length);
  // The hash covers the full length, zero bytes within the string included.
  IdString64 id(murmur_hash_64(text, int(length), 0));
  id._text = script_name(id._id, text, u32(length));
  if (id._text)
    register_id_string(id._text, id._id);
  return id;
}

IdString32 LuaStack::get_id_string32(i32 position) {
  const IdString64 full = get_id_string64(position);
  // The short id is the upper half of the long one: 0x1234567890abcdef gives 0x12345678.
  IdString32 id(u32(full._id >> 32));
  id._text = full._text;
  return id;
}

UnitReference LuaStack::get_unit_reference(i32 position) {
  const int idx = index(position);
  const u64 v = value_of(checked_light_userdata(state, idx, "Unit"));
  if ((v & 1) == 0 || v >> 32 != 0)
    expected(state, idx, "Unit", describe(state, reinterpret_cast<void*>(uintptr_t(v))));
  // This is the top bit of the index field, so indices from 16384 up are refused. For 0x3000b the
  // bit is clear, and the line below takes out generation 3 and index 5.
  if (v & 0x8000)
    luaL_error(state, "Bad unit reference");
  return UnitReference(u32(v >> 16) << 16 | u32(v >> 1 & 0x7fff));
}

Unit* LuaStack::get_unit(i32 position) {
  const UnitReference r = get_unit_reference(position);
  const u32 count = g_unit_count.load(std::memory_order_acquire);
  const UnitReferenceSlot* slots = g_unit_slots.load(std::memory_order_acquire);
  if (!slots)
    return UnitReference::resolve(r);
  if (r.index() >= count)
    return nullptr;
  const UnitReferenceSlot& slot = slots[r.index()];
  // A slot used again has another generation, so an old reference gives null and not the new unit.
  return slot.generation == r.generation() ? slot.unit : nullptr;
}

void* LuaStack::get_handle(i32 position, u32 kind) {
  const int idx = index(position);
  const char* name = script_handles::kind_name(kind);
  const u64 v = value_of(checked_light_userdata(state, idx, name));
  // The kind is tested before the lookup so that a wrong object is named in the error, and a null
  // lookup can only mean a destroyed object of the right kind.
  if (script_handles::kind_of(v) != kind)
    expected(state, idx, name, describe(state, reinterpret_cast<void*>(uintptr_t(v))));
  void* object = script_handles::lookup(v, kind);
  if (!object)
    luaL_error(state, "Accessing a destroyed %s.", name);
  return object;
}

const char* LuaStack::kind_name(i32 position) {
  const int idx = index(position);
  if (lua_type(state, idx) == LUA_TLIGHTUSERDATA)
    return describe(state, lua_touserdata(state, idx));
  return luaL_typename(state, idx);
}

// Numbers do not count as strings here, though lua_isstring would accept them.
bool LuaStack::is_string(i32 position) { return lua_type(state, index(position)) == LUA_TSTRING; }
bool LuaStack::is_table(i32 position) { return lua_istable(state, index(position)); }

namespace {
template <class Entry> bool is_temporary(lua_State* L, int idx, const Vector<Entry>& pool) {
  // Raises no error: a temporary already given back, a handle or any other type is simply false.
  return lua_type(L, idx) == LUA_TLIGHTUSERDATA && entry_of(pool, lua_touserdata(L, idx)) >= 0;
}
}  // namespace

bool LuaStack::is_vector3(i32 position) {
  return is_temporary(state, index(position), LuaEnvironment::of(state).temp_vector3());
}
bool LuaStack::is_quaternion(i32 position) {
  return is_temporary(state, index(position), LuaEnvironment::of(state).temp_quaternion());
}

}  // namespace tundra
