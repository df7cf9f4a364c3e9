#include "application/script/lua_environment.h"

#include <lua.hpp>
#include <luajit.h>

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "application/script/lua_resource.h"
#include "application/script/lua_sandbox.h"
#include "foundation/collection/vector.inl"
#include "foundation/config/const_config.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/utility/murmur_hash.h"
#include "platform/os/clock.h"
#include "platform/os/critical_section.h"

namespace tundra {
namespace {

const IdString64 LUA_TYPE("lua");

// Lua's blocks are 16-byte aligned: the runtime keeps 16-byte values in them.
constexpr u32 LUA_ALIGNMENT = 16;

// The live environments by serial, for references held outside their state.
struct LiveEnvironments {
  CriticalSection lock;
  u32 next_serial = 1;
  // Few environments live at once (the main one and one per pool thread).
  LuaEnvironment* live[256] = {};
  u32 serials[256] = {};
};
LiveEnvironments& live_environments() {
  static LiveEnvironments* l = new LiveEnvironments();
  return *l;
}

u32 enter_live(LuaEnvironment* env) {
  LiveEnvironments& l = live_environments();
  ScopedLock lock(&l.lock);
  for (u32 i = 0; i < 256; ++i)
    if (!l.live[i]) {
      l.live[i] = env;
      l.serials[i] = l.next_serial++;
      return l.serials[i];
    }
  XERROR("Too many Lua environments");
  return 0;
}

void leave_live(u32 serial) {
  LiveEnvironments& l = live_environments();
  ScopedLock lock(&l.lock);
  for (u32 i = 0; i < 256; ++i)
    if (l.live[i] && l.serials[i] == serial)
      l.live[i] = nullptr;
}

// The lowest address of the thread's stack that a call from Lua into C (and back into Lua) may
// start from: a quarter of the stack (from 256 KB to 2 MB) stays for what runs below the last such
// call. Every call from a script into the engine compares against it, so the floor is a word of its
// own, read without a call: it starts above every address, which sends the thread's first look to
// c_stack_below_floor, where the stack is worked out. A thread whose stack is not known gets a floor
// of 0, which nothing lies below.
struct ThreadStack {
  uintptr_t low = 0, floor = 0;
};
thread_local ThreadStack g_thread_stack;
thread_local uintptr_t g_c_stack_floor = UINTPTR_MAX;

void find_thread_stack() {
  ThreadStack& t = g_thread_stack;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* address = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0 && address && size > 0) {
      size_t reserve = size / 4;
      reserve = reserve < (256u << 10) ? (256u << 10) : reserve > (2u << 20) ? (2u << 20) : reserve;
      if (reserve < size) {
        t.low = uintptr_t(address);
        t.floor = t.low + reserve;
      }
    }
    pthread_attr_destroy(&attr);
  }
  g_c_stack_floor = t.floor;
}

// The address `at` lies below the thread's floor, or the thread has not looked yet.
[[gnu::noinline, gnu::cold]] void c_stack_below_floor(lua_State* L, uintptr_t at) {
  if (g_c_stack_floor == UINTPTR_MAX)
    find_thread_stack();
  const ThreadStack& t = g_thread_stack;
  // An address outside the thread's stack (a frame a sanitizer keeps elsewhere) tells nothing.
  if (at < t.floor && at >= t.low)
    luaL_error(L, "C stack overflow");
}

// The look itself, inline where the engine's functions are entered.
inline void look_at_c_stack(lua_State* L) {
  char here;
  const uintptr_t at = uintptr_t(&here);
  if (at < g_c_stack_floor) [[unlikely]]
    c_stack_below_floor(L, at);
}

}  // namespace

void check_c_stack(lua_State* L) { look_at_c_stack(L); }

namespace {

// Every C function the engine gives scripts runs through this: the C stack is looked at first, so
// that recursion through the engine's functions (a binding that calls back into Lua, directly or
// through a metamethod of a script's value) ends in a Lua error. Upvalue 1 is the function's own
// upvalue (nil when it has none), upvalue 2 the function, upvalue 3 its name for argument errors
// (nil when Lua's own naming stands).
int guarded_function(lua_State* L) {
  look_at_c_stack(L);
  return reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(2)))(L);
}

// A module's __call (a constructor: "Vector3(1, 2, 3)"), run as guarded_function runs the rest,
// without the module table the call passes first: the arguments count as the script wrote them.
int guarded_constructor(lua_State* L) {
  look_at_c_stack(L);
  if (lua_gettop(L) > 0)
    lua_remove(L, 1);
  return reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(2)))(L);
}

// The name the running engine function was registered under ("Unit.create_custom_joint"), or null
// when the running function is none (a library function, or one registered without a name). A
// module's name is joined to the function's here, on the way to an error, pushed on the stack: the
// registration keeps the two names apart, as strings the state holds already.
const char* engine_function_name(lua_State* L) {
  lua_Debug ar;
  if (!lua_checkstack(L, 1) || !lua_getstack(L, 0, &ar) || !lua_getinfo(L, "f", &ar))
    return nullptr;
  const lua_CFunction running = lua_tocfunction(L, -1);
  const bool engine = running == guarded_function || running == guarded_constructor;
  lua_pop(L, 1);
  if (!engine || lua_type(L, lua_upvalueindex(3)) != LUA_TSTRING)
    return nullptr;
  const char* name = lua_tostring(L, lua_upvalueindex(3));
  if (lua_type(L, lua_upvalueindex(4)) != LUA_TSTRING)
    return name;
  return lua_pushfstring(L, "%s.%s", lua_tostring(L, lua_upvalueindex(4)), name);
}


// Pushes f as the engine gives it to scripts, run by guarded_function: upvalue 1 its own upvalue
// (nil without), 2 the function, 3 and 4 its name and its module's, the strings at those (absolute)
// stack positions, nil for position 0.
void push_guarded_function(lua_State* L, lua_CFunction f, void* upvalue, int name, int module) {
  if (upvalue)
    lua_pushlightuserdata(L, upvalue);
  else
    lua_pushnil(L);
  lua_pushlightuserdata(L, reinterpret_cast<void*>(f));
  for (const int at : {name, module}) {
    if (at)
      lua_pushvalue(L, at);
    else
      lua_pushnil(L);
  }
  lua_pushcclosure(L, guarded_function, 4);
}

}  // namespace

void push_engine_function(lua_State* L, lua_CFunction f, void* upvalue, const char* name, const char* module) {
  const int top = lua_gettop(L);
  if (name)
    lua_pushstring(L, name);
  if (name && module)
    lua_pushstring(L, module);
  push_guarded_function(L, f, upvalue, name ? top + 1 : 0, name && module ? top + 2 : 0);
  if (name) {
    lua_replace(L, top + 1);
    lua_settop(L, top + 1);
  }
}

namespace {

int panic(lua_State* L) {
  if (lua_gettop(L) > 0 && lua_type(L, -1) == LUA_TSTRING)
    XERROR("%s", lua_tostring(L, -1));
  else
    XERROR("Unknown lua error");
  return lua_gettop(L);
}

// "stack traceback:\n" and a line per level from `level` up.
void traceback(lua_State* L, int level, std::string& out) {
  out += "stack traceback:\n";
  lua_Debug ar;
  for (; lua_getstack(L, level, &ar); ++level) {
    lua_getinfo(L, "Snl", &ar);
    out += "\t";
    out += ar.short_src;
    out += ":";
    if (ar.currentline > 0)
      out += std::to_string(ar.currentline) + ":";
    if (ar.namewhat && *ar.namewhat) {
      out += " in function ";
      out += ar.name ? ar.name : "?";
    } else if (ar.what[0] == 'm') {
      out += " in main chunk ";
    } else if (ar.what[0] == 'C' || ar.what[0] == 't') {
      out += " ?";
    } else {
      out += "in function <";
      out += ar.short_src;
      out += ":" + std::to_string(ar.linedefined) + ">";
    }
    out += "\n";
  }
}

// The message handler of every protected call: the message and the traceback. An error value
// that is no string is named by its type rather than failing the handler.
int message_handler(lua_State* L) {
  // The engine's: the traceback is made whatever the scripts hold.
  const LuaEnvironment::ScriptRun engine(LuaEnvironment::of(L), false);
  if (lua_gettop(L) == 0)
    lua_pushnil(L);
  std::string text;
  if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
    size_t n;
    const char* s = lua_tolstring(L, -1, &n);
    text.assign(s, n);
  } else {
    text = std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
  }
  text += "\n";
  traceback(L, 1, text);
  lua_pop(L, 1);
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

// print: the arguments through the global tostring, joined by tabs, logged on "Lua".
int print(lua_State* L) {
  const int n = lua_gettop(L);
  lua_getglobal(L, "tostring");
  std::string text;
  for (int i = 1; i <= n; ++i) {
    lua_pushvalue(L, -1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    const char* s = lua_tostring(L, -1);
    if (!s)
      return luaL_error(L, "'tostring' must return a string to 'print'");
    if (i > 1)
      text += "\t";
    text += s;
    lua_pop(L, 1);
  }
  text += "\n";
  log_info("Lua", "%s", text.c_str());
  return 0;
}

LuaEnvironment& upvalue_environment(lua_State* L) {
  return *static_cast<LuaEnvironment*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// The stack from `from` up moved to the function's own results.
int results_from(lua_State* L, const LuaStack& s) { return lua_gettop(L) - s.base; }

// A script that is not online is the caller's mistake: an error in the calling script.
int raise_missing(lua_State* L, const char* name) {
  return luaL_error(L, "script not loaded: %s", name);
}

// `require` and `dofile` work on the calling thread's stack, a coroutine's included.
int lua_require(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  LuaEnvironment& env = upvalue_environment(L);
  LuaStack s = env.require(L, name);
  if (s.error && env.script_missing())
    return raise_missing(L, name);
  return results_from(L, s);
}


int lua_dofile(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  LuaEnvironment& env = upvalue_environment(L);
  LuaStack s = env.do_file(L, name);
  if (s.error && env.script_missing())
    return raise_missing(L, name);
  if (s.error) {
    lua_settop(L, s.base + 1);
    return 1;
  }
  return results_from(L, s);
}


}  // namespace

bool with_live_environment(u32 serial, void (*f)(LuaEnvironment& env, void* user), void* user) {
  LiveEnvironments& l = live_environments();
  ScopedLock lock(&l.lock);
  for (u32 i = 0; i < 256; ++i)
    if (l.live[i] && l.serials[i] == serial) {
      f(*l.live[i], user);
      return true;
    }
  return false;
}

LuaEnvironment::LuaEnvironment(ResourceManager* resources, u64 memory_limit, Allocator* backing)
    : _state(nullptr),
      _allocator("lua", backing ? *backing : *default_allocator()),
      _resources(resources),
      _temp_vector3(_allocator),
      _temp_matrix4x4(_allocator),
      _temp_quaternion(_allocator),
      _memory_limit(memory_limit),
      _lua_memory(0),
      _serial(0),
      _script_missing(false),
      _required(_allocator) {
  _state = lua_newstate(allocate, this);
  XASSERT_MSG(_state != nullptr, "Cannot make a Lua state");
  lua_State* L = _state;
  lua_gc(L, LUA_GCSETSTEPMUL, 200);
  lua_gc(L, LUA_GCSETPAUSE, 100);
  lua_atpanic(L, panic);
  _temp_vector3.set_capacity(MAX_TEMP_VECTOR3);
  _temp_matrix4x4.set_capacity(MAX_TEMP_MATRIX4X4);
  _temp_quaternion.set_capacity(MAX_TEMP_QUATERNION);
  lua_pushlightuserdata(L, this);
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  XASSERT(ref == 1);
  luaL_openlibs(L);
  lua_settop(L, 0);
  push_engine_function(L, lua_require, this);
  lua_setglobal(L, "require");
  push_engine_function(L, lua_dofile, this);
  lua_setglobal(L, "dofile");
  push_engine_function(L, print);
  lua_setglobal(L, "print");
  lua_pushnil(L);
  lua_setglobal(L, "loadfile");
  lua_pushnil(L);
  lua_setglobal(L, "load");
  open_sandbox(L);
  _serial = enter_live(this);
}

LuaEnvironment::~LuaEnvironment() noexcept(false) {
  leave_live(_serial);
  lua_close(_state);
  _temp_vector3.set_capacity(0);
  _temp_matrix4x4.set_capacity(0);
  _temp_quaternion.set_capacity(0);
  _required.set_capacity(0);
}

void memory_error_text(char (&out)[MEMORY_ERROR_TEXT_SIZE], const char* what, const char* thing, double bytes,
                       u64 held, u64 limit) {
  char size[96] = "";
  if (thing) {
    // "0 MiB" would read as nothing asked.
    const bool small = bytes < double(1 << 20);
    snprintf(size, sizeof size, " for %s %d %s", thing, int(bytes / double(small ? 1 << 10 : 1 << 20) + 0.5),
             small ? "KiB" : "MiB");
  }
  snprintf(out, MEMORY_ERROR_TEXT_SIZE,
           "%s%snot enough memory%s (the scripts hold %d of their %d MiB: the setting \"lua_memory_limit_mb\")",
           what ? what : "", what ? ": " : "", size, int((held + (1 << 19)) >> 20), int(limit >> 20));
}

u64 LuaEnvironment::memory_limit(const ConstConfigValue& settings) {
  const ConstConfigValue v = settings.is_object() ? settings["lua_memory_limit_mb"] : ConstConfigValue();
  if (v.is_integer() && v.to_integer() > 0)
    return u64(v.to_integer()) << 20;
  return DEFAULT_MEMORY_LIMIT;
}

LuaEnvironment& LuaEnvironment::of(lua_State* L) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, 1);
  LuaEnvironment* env = static_cast<LuaEnvironment*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return *env;
}

void* lua_reallocate(Allocator& allocator, void* block, size_t old_size, size_t new_size) {
  if (old_size == new_size)
    return block;
  if (new_size >= (size_t(1) << 32))
    return nullptr;
  void* fresh = nullptr;
  if (new_size > 0) {
    fresh = allocator.allocate(u32(new_size), LUA_ALIGNMENT);
    if (!fresh)
      return nullptr;
    if (block)
      memcpy(fresh, block, old_size < new_size ? old_size : new_size);
  }
  allocator.deallocate(block);
  return fresh;
}

void* LuaEnvironment::allocate(void* user, void* block, size_t old_size, size_t new_size) {
  LuaEnvironment& env = *static_cast<LuaEnvironment*>(user);
  void* fresh = nullptr;
  if (!(env._limited && new_size > old_size && env._lua_memory + (new_size - old_size) > env._memory_limit))
    fresh = lua_reallocate(env._allocator, block, old_size, new_size);
  if (fresh || new_size == 0) {
    env._lua_memory = env._lua_memory + new_size - old_size;
  } else if (new_size > old_size) {
    env._refused_bytes = new_size - old_size;
    env._held_at_refusal = env._lua_memory;
  }
  return fresh;
}

void LuaEnvironment::create_module(const char* module) {
  lua_State* L = _state;
  lua_getfield(L, LUA_REGISTRYINDEX, module);
  if (!lua_isnil(L, -1))
    return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  lua_pushstring(L, module);
  lua_setfield(L, -2, "_name");
  lua_pushvalue(L, -1);
  lua_setglobal(L, module);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, module);
}

void LuaEnvironment::add_module_function(const char* module, const char* name, lua_CFunction f, void* upvalue) {
  lua_State* L = _state;
  XASSERT(lua_gettop(L) == 0);
  // Each name is made a string of the state once, and serves both as a key and as the function's
  // upvalue: the module's finds its table in the registry, the function's is its key there. The
  // functions of a module come one after another: its name and table are kept for the next.
  if (_module_text && strcmp(module, _module_text) == 0) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, _module_name_ref);
    lua_rawgeti(L, LUA_REGISTRYINDEX, _module_table_ref);
  } else {
    lua_pushstring(L, module);
    lua_pushvalue(L, 1);
    lua_gettable(L, LUA_REGISTRYINDEX);
    if (lua_isnil(L, 2)) {
      lua_pop(L, 1);
      create_module(module);
    }
    for (const int at : {1, 2}) {
      int& ref = at == 1 ? _module_name_ref : _module_table_ref;
      lua_pushvalue(L, at);
      if (ref)
        lua_rawseti(L, LUA_REGISTRYINDEX, ref);
      else
        ref = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    _module_text = lua_tostring(L, 1);
  }
  lua_pushstring(L, name);
  push_guarded_function(L, f, upvalue, 3, 1);
  lua_settable(L, 2);
  lua_settop(L, 0);
}

void LuaEnvironment::add_module_metamethod(const char* module, const char* name, lua_CFunction f) {
  lua_State* L = _state;
  XASSERT(lua_gettop(L) == 0);
  create_module(module);
  if (!lua_getmetatable(L, -1)) {
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setmetatable(L, -3);
  }
  if (strcmp(name, "__call") == 0) {
    // A constructor's argument errors name its module ("Broadphase"), however it is called.
    lua_pushnil(L);
    lua_pushlightuserdata(L, reinterpret_cast<void*>(f));
    lua_pushstring(L, module);
    lua_pushcclosure(L, guarded_constructor, 3);
  } else {
    push_engine_function(L, f);
  }
  lua_setfield(L, -2, name);
  lua_pop(L, 2);
}

void LuaEnvironment::set_global_function(const char* name, lua_CFunction f) {
  lua_State* L = _state;
  XASSERT(lua_gettop(L) == 0);
  push_engine_function(L, f, nullptr, name);
  lua_setglobal(L, name);
}

void LuaEnvironment::set_light_userdata_metatable(const char* module) {
  lua_State* L = _state;
  lua_pushlightuserdata(L, nullptr);
  lua_getfield(L, LUA_REGISTRYINDEX, module);
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
}

namespace {

// The global named by the engine's argument, read raw: a metatable a script gives the globals
// (an __index for undefined globals) runs no code on the engine's behalf, outside the script's
// calls and their limits. Protected: no memory for the name is an error.
int read_global(lua_State* L) {
  lua_pushstring(L, static_cast<const char*>(engine_call_argument(L)));
  lua_rawget(L, LUA_GLOBALSINDEX);
  return 1;
}

// The argument of the engine's protected call now starting; taken by the first look.
thread_local void* g_engine_call_argument = nullptr;

}  // namespace

int engine_pcall(lua_State* L, lua_CFunction f, void* user, int results) {
  g_engine_call_argument = user;
  int status;
  if (results == 0) {
    // The function is made inside the protection: no memory for it is the call's error.
    status = lua_cpcall(L, f, user);
  } else {
    lua_pushcfunction(L, f);
    lua_pushlightuserdata(L, user);
    status = lua_pcall(L, 1, results, 0);
  }
  g_engine_call_argument = nullptr;
  return status;
}

void* engine_call_argument(lua_State* L) {
  void* p = lua_touserdata(L, 1);
  if (!p || p != g_engine_call_argument || lua_type(L, 1) != LUA_TLIGHTUSERDATA || lua_gettop(L) != 1)
    luaL_error(L, "the engine's own function: scripts cannot call it");
  g_engine_call_argument = nullptr;
  return p;
}

namespace {

// Pushes the handle metatable of the module, made on first use (with `gc` as its finalizer).
void push_handle_metatable(lua_State* L, const char* module, lua_CFunction gc) {
  const std::string key = std::string("tundra.handle.") + module;
  lua_getfield(L, LUA_REGISTRYINDEX, key.c_str());
  if (!lua_isnil(L, -1))
    return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 4);
  lua_getfield(L, LUA_REGISTRYINDEX, module);
  lua_pushvalue(L, -1);
  lua_setfield(L, -3, "__index");
  lua_setfield(L, -2, "__metatable");
  lua_pushstring(L, module);
  lua_setfield(L, -2, "_name");
  if (gc) {
    lua_pushcfunction(L, gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, key.c_str());
}

}  // namespace

void set_handle_metatable(lua_State* L, const char* module, lua_CFunction gc) {
  push_handle_metatable(L, module, gc);
  lua_setmetatable(L, -2);
}

void* handle_userdata(lua_State* L, int index, const char* module) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
    return nullptr;
  const std::string key = std::string("tundra.handle.") + module;
  lua_getfield(L, LUA_REGISTRYINDEX, key.c_str());
  const bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same ? lua_touserdata(L, index) : nullptr;
}

void* check_handle(lua_State* L, int index, const char* module) {
  void* p = handle_userdata(L, index, module);
  if (!p)
    type_error(L, index, module);
  return p;
}

void argument_error(lua_State* L, int index, const char* message) {
  // Counted before the name, which may be pushed.
  const int counted = index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
  const char* name = engine_function_name(L);
  if (!name) {
    luaL_argerror(L, index, message);
    __builtin_unreachable();
  }
  index = counted;
  named_argument_error(L, index, name, message);
}

const char* push_argument_error_text(lua_State* L, int index, const char* name, const char* message) {
  return lua_pushfstring(L, "bad argument #%d to '%s' (%s)", index, name, message);
}

void named_argument_error(lua_State* L, int index, const char* name, const char* message) {
  luaL_where(L, 1);
  push_argument_error_text(L, index, name, message);
  lua_concat(L, 2);
  lua_error(L);
  __builtin_unreachable();
}

void type_error(lua_State* L, int index, const char* wanted) {
  argument_error(L, index, lua_pushfstring(L, "%s expected, got %s", wanted, luaL_typename(L, index)));
}

static_assert(std::is_same_v<lua_Number, double>, "check_number reads numbers as doubles");

double opt_number(lua_State* L, int index, double absent) {
  return lua_isnoneornil(L, index) ? absent : check_number(L, index);
}

const char* check_lstring(lua_State* L, int index, size_t* length) {
  const char* s = lua_tolstring(L, index, length);
  if (!s)
    type_error(L, index, "string");
  return s;
}

void check_type(lua_State* L, int index, int type) {
  if (lua_type(L, index) != type)
    type_error(L, index, lua_typename(L, type));
}

bool push_global(lua_State* L, const char* name) {
  return engine_pcall(L, read_global, const_cast<char*>(name), 1) == 0;
}

bool LuaEnvironment::has_global(const char* name) {
  const bool present = push_global(_state, name) && !lua_isnil(_state, -1);
  lua_pop(_state, 1);
  return present;
}

bool LuaEnvironment::global_is_nil(const char* name) {
  const bool nil = push_global(_state, name) && lua_isnil(_state, -1);
  lua_pop(_state, 1);
  return nil;
}

LuaStack LuaEnvironment::get_global(const char* name) {
  LuaStack s(_state, lua_gettop(_state));
  if (!push_global(_state, name)) {
    lua_pop(_state, 1);
    lua_pushnil(_state);
  }
  return s;
}

bool LuaEnvironment::compiles(const char* code) {
  const int status = luaL_loadbufferx(_state, code, strlen(code), code, "t");
  lua_pop(_state, 1);
  return status == 0;
}

namespace {

// The text of running out of memory in a call, left in the registry under MEMORY_ERROR_KEY.
const char MEMORY_ERROR_KEY[] = "tundra.memory_error";
struct MemoryErrorText {
  const char* what;
  u64 block, held, limit;  // block: 0 for a block under a mebibyte
};
int make_memory_error_text(lua_State* L) {
  const MemoryErrorText& t = *static_cast<const MemoryErrorText*>(engine_call_argument(L));
  char text[MEMORY_ERROR_TEXT_SIZE];
  // A block of a mebibyte or more is named: what the scripts hold may be little beside it.
  memory_error_text(text, t.what, t.block ? "a block of" : nullptr, double(t.block), t.held, t.limit);
  lua_pushstring(L, text);
  lua_setfield(L, LUA_REGISTRYINDEX, MEMORY_ERROR_KEY);
  return 0;
}

}  // namespace

LuaStack LuaEnvironment::call(i32 arguments, i32 results) { return call(_state, arguments, results); }

LuaStack LuaEnvironment::call(lua_State* L, i32 arguments, i32 results) {
  return protected_call(L, arguments, results, nullptr);
}

LuaStack LuaEnvironment::protected_call(lua_State* L, i32 arguments, i32 results, const char* what) {
  const int handler = lua_gettop(L) - arguments;
  lua_pushcfunction(L, message_handler);
  lua_insert(L, handler);
  LuaStack s(L, handler - 1);
  int status;
  ++_call_depth;
  {
    const ScriptRun run(*this);
    status = lua_pcall(L, arguments, results < 0 ? LUA_MULTRET : results, handler);
  }
  if (--_call_depth == 0)
    flush_delivery_errors();
  lua_remove(L, handler);
  s.error = status != 0;
  // Lua raises it without the message handler, as "not enough memory": the text says what ran
  // out and where the limit comes from.
  if (status == LUA_ERRMEM) {
    // The engine's work, also inside a call that runs limited (a callback of the game's update).
    const ScriptRun engine(*this, false);
    // Made protected: the memory may be short for the engine too (its allocator ran dry), and then
    // Lua's own text stays.
    // What the scripts held when the block was refused: unwinding the call may have let go of it.
    const u64 held = _refused_bytes ? _held_at_refusal : _lua_memory;
    MemoryErrorText text{what, _refused_bytes >= (1u << 20) ? _refused_bytes : 0, held, _memory_limit};
    _refused_bytes = 0;
    if (engine_pcall(L, make_memory_error_text, &text) == 0) {
      lua_getfield(L, LUA_REGISTRYINDEX, MEMORY_ERROR_KEY);
      lua_replace(L, s.base + 1);
    } else {
      lua_pop(L, 1);
    }
    // What the failed call held is garbage now, but the runtime's collector makes no progress while
    // every allocation fails at the limit: collected at once, so the next call has it back.
    lua_gc(L, LUA_GCCOLLECT, 0);
  }
  return s;
}

LuaStack LuaEnvironment::call_global(const char* name, LuaStack frame) {
  clear_temporaries();
  if (!frame.state)
    frame = LuaStack(_state, lua_gettop(_state));
  if (!push_global(_state, name)) {
    // The error of reading it is the call's.
    lua_insert(_state, frame.base + 1);
    lua_settop(_state, frame.base + 1);
    return LuaStack(_state, frame.base, true);
  }
  lua_insert(_state, frame.base + 1);
  return protected_call(_state, lua_gettop(_state) - (frame.base + 1), -1, name);
}

LuaStack LuaEnvironment::execute_string(const char* code) {
  // Console and debugger text is source: bytecode is never loaded from it, since the loader does
  // not verify bytecode.
  if (luaL_loadbufferx(_state, code, strlen(code), code, "t") != 0)
    return LuaStack(_state, lua_gettop(_state) - 1, true);
  return protected_call(_state, 0, -1, "the text");
}

LuaStack LuaEnvironment::execute_console_text(const char* text) {
  if (load_console_text(_state, text) != 0)
    return LuaStack(_state, lua_gettop(_state) - 1, true);
  return protected_call(_state, 0, -1, "the text");
}

int load_console_text(lua_State* L, const char* text) {
  // "return f(x)" would call f as a tail call, which leaves no record of the name f was called by:
  // its errors would say '?'. As the argument of a function that returns its arguments, the
  // expression's calls are plain calls, and all their results still come back. The line feed ends
  // a comment at the end of the text.
  std::string expression = "return (function(...) return ... end)(";
  expression.append(text).append("\n)");
  if (luaL_loadbufferx(L, expression.data(), expression.size(), text, "t") == 0)
    return 0;
  lua_pop(L, 1);
  return luaL_loadbufferx(L, text, strlen(text), text, "t");
}

// The id of a script name, without registering its text.
static IdString64 script_id(const char* name) { return IdString64(murmur_hash_64(name, int(strlen(name)), 0)); }

bool LuaEnvironment::can_run(const char* name) {
  if (!_resources)
    return false;
  const IdString64 id = script_id(name);
  return _lookup_only ? _resources->find_online(LUA_TYPE, id) != nullptr : _resources->can_get(LUA_TYPE, id);
}

LuaStack LuaEnvironment::do_file(const char* name) { return do_file(_state, name); }

LuaStack LuaEnvironment::do_file(lua_State* L, const char* name) { return run_file(L, name, can_run(name)); }

LuaStack LuaEnvironment::run_file(lua_State* L, const char* name, bool runnable) {
  const IdString64 id = script_id(name);
  if (!_lookup_only) {
    register_id_string(name, id.id());
    register_id_string("lua", LUA_TYPE.id());
  }
  _script_missing = !runnable;
  if (_script_missing) {
    lua_pushfstring(L, "script not loaded: %s", name);
    return LuaStack(L, lua_gettop(L) - 1, true);
  }
  const char* bytes = static_cast<const char*>(_lookup_only ? _resources->find_online(LUA_TYPE, id)
                                                            : _resources->get(LUA_TYPE, id));
  // The size word and the checksum come before the chunk, which its load checked.
  u32 size;
  memcpy(&size, bytes, 4);
  std::string chunk_name = std::string("@") + name + ".lua";
  if (luaL_loadbufferx(L, bytes + lua_resource::HEADER_SIZE, size - lua_resource::HEADER_SIZE, chunk_name.c_str(),
                       "b") != 0)
    return LuaStack(L, lua_gettop(L) - 1, true);
  return call(L, 0, -1);
}

void LuaEnvironment::remember_required(const char* name) {
  for (u32 at = 0; at < _required.size(); at += u32(strlen(_required.data() + at)) + 1)
    if (strcmp(_required.data() + at, name) == 0)
      return;
  const u32 n = u32(strlen(name)) + 1;
  const u32 at = _required.size();
  _required.resize(at + n);
  memcpy(_required.data() + at, name, n);
}

LuaStack LuaEnvironment::require(const char* name) { return require(_state, name); }

LuaStack LuaEnvironment::require(lua_State* L, const char* name) {
  const int t = lua_gettop(L);
  lua_getglobal(L, "package");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setglobal(L, "package");
  }
  lua_getfield(L, -1, "loaded");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, "loaded");
  }
  const int loaded = lua_gettop(L);
  lua_getfield(L, loaded, name);
  if (!lua_isnil(L, -1)) {
    lua_replace(L, t + 1);
    lua_settop(L, t + 1);
    return LuaStack(L, t);
  }
  lua_pop(L, 1);
  // Looked for once: a miss may wait for a compile that holds the data.
  if (!can_run(name)) {
    // Not marked as loaded: the module may come online later.
    LuaStack s = run_file(L, name, false);
    lua_replace(L, t + 1);
    lua_settop(L, t + 1);
    return LuaStack(L, t, s.error);
  }
  lua_pushboolean(L, 1);
  lua_setfield(L, loaded, name);
  remember_required(name);
  LuaStack s = run_file(L, name, true);
  if (s.error) {
    lua_replace(L, t + 1);
    lua_settop(L, t + 1);
    return LuaStack(L, t, true);
  }
  if (lua_gettop(L) > s.base)
    lua_settop(L, s.base + 1);
  else
    lua_pushnil(L);
  if (lua_toboolean(L, -1)) {
    lua_pushvalue(L, -1);
    lua_setfield(L, loaded, name);
  }
  lua_replace(L, t + 1);
  lua_settop(L, t + 1);
  return LuaStack(L, t);
}

bool LuaEnvironment::reload_packages(String* error) {
  lua_State* L = _state;
  const int t = lua_gettop(L);
  bool ran = true;
  // Only what this loader ran: the libraries' own entries of package.loaded are not scripts.
  const u32 end = _required.size();
  for (u32 at = 0; at < end;) {
    // The name is copied out: a module that requires another appends to the list while it runs.
    std::string name(_required.data() + at);
    at += u32(name.size()) + 1;
    const LuaStack result = do_file(name.c_str());
    if (result.error && ran) {
      ran = false;
      const char* text = lua_tostring(L, result.index(1));
      if (error)
        *error = String(text ? text : "(error object is not a string)");
    }
    lua_settop(L, t);
  }
  return ran;
}

namespace {
// Instructions between two looks at the budget: the clock is read rarely enough to cost little
// and often enough to stop within a few milliseconds of the deadline.
constexpr int BUDGET_CHECK_INSTRUCTIONS = 1000;
}  // namespace

LuaEnvironment::Budget::Budget(LuaEnvironment& env, f64 seconds, u64 instructions, const char* what,
                               f64 wall_seconds)
    : _env(env), _previous_deadline(env._budget_deadline), _previous_wall_deadline(env._budget_wall_deadline),
      _previous_instructions(env._budget_instructions), _previous_spent(env._budget_spent),
      _previous_seconds(env._budget_seconds), _previous_wall_seconds(env._budget_wall_seconds),
      _previous_what(env._budget_what),
      _previous_exhausted(env._budget_exhausted) {
  env._budget_deadline = thread_cpu_nanoseconds() + u64(seconds * 1e9);
  if (wall_seconds <= 0)
    wall_seconds = seconds * WALL_SECONDS_PER_BUDGET_SECOND;
  env._budget_wall_deadline = performance_counter() + u64(wall_seconds * f64(performance_frequency()));
  env._budget_instructions = instructions;
  env._budget_spent = 0;
  env._budget_seconds = seconds;
  env._budget_wall_seconds = wall_seconds;
  env._budget_what = what;
  env._budget_exhausted = false;
  env.apply_hooks();
}

LuaEnvironment::Budget::~Budget() {
  _env._budget_deadline = _previous_deadline;
  _env._budget_wall_deadline = _previous_wall_deadline;
  _env._budget_instructions = _previous_instructions;
  _env._budget_spent = _previous_spent;
  _env._budget_seconds = _previous_seconds;
  _env._budget_wall_seconds = _previous_wall_seconds;
  _env._budget_what = _previous_what;
  _env._budget_exhausted = _previous_exhausted;
  _env.apply_hooks();
}

void LuaEnvironment::set_debug_hook(lua_Hook hook, int mask) {
  _debug_hook = mask ? hook : nullptr;
  _debug_mask = hook ? mask & (LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE) : 0;
  apply_hooks();
}

void LuaEnvironment::apply_hooks() {
  const bool budget = _budget_deadline != 0;
  const int mask = _debug_mask | (budget ? LUA_MASKCOUNT : 0);
  // Set again each time: a new budget starts its count afresh.
  if (mask || _hook_mask)
    lua_sethook(_state, mask ? &LuaEnvironment::hook : nullptr, mask,
                budget ? (_budget_exhausted ? 1 : BUDGET_CHECK_INSTRUCTIONS) : 0);
  // Compiled code reports no events: while a hook is in force everything runs interpreted, and
  // what was compiled before goes, or a loop compiled earlier would never see its hook.
  if (mask && !_hook_mask) {
    luaJIT_setmode(_state, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    luaJIT_setmode(_state, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_FLUSH);
  } else if (!mask && _hook_mask) {
    luaJIT_setmode(_state, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_ON);
  }
  _hook_mask = mask;
}

void LuaEnvironment::hook(lua_State* L, lua_Debug* ar) {
  LuaEnvironment& env = of(L);
  if (ar->event != LUA_HOOKCOUNT) {
    if (env._debug_hook) {
      // The debugger's work (a halt pumps the console) is the engine's.
      const ScriptRun engine(env, false);
      env._debug_hook(L, ar);
    }
    return;
  }
  if (!env._budget_deadline)
    return;
  // Lua's own formatting knows no 64-bit integers.
  char* text = env._budget_error;
  if (!env._budget_exhausted) {
    env._budget_spent += BUDGET_CHECK_INSTRUCTIONS;
    if (env._budget_instructions && env._budget_spent >= env._budget_instructions)
      snprintf(text, sizeof env._budget_error, "stopped after %llu instructions: %s runs within a budget",
               static_cast<unsigned long long>(env._budget_spent), env._budget_what);
    else if (thread_cpu_nanoseconds() > env._budget_deadline || performance_counter() > env._budget_wall_deadline)
      // Both limits are given, whichever was reached: on a busy machine either may come first.
      snprintf(text, sizeof env._budget_error, "stopped after %g s (%g s by the clock): %s runs within a budget of time",
               env._budget_seconds, env._budget_wall_seconds, env._budget_what);
    else
      return;
    // From now on every instruction raises it again: a script that catches the error gets no
    // further than its next instruction.
    env._budget_exhausted = true;
    lua_sethook(L, &LuaEnvironment::hook, env._hook_mask, 1);
  }
  luaL_error(L, "%s", text);
}

namespace {
template <class Entry, class Value>
Entry* new_temporary(lua_State* L, Vector<Entry>& pool, u32 limit, u32 tag, const Value& value, const char* kind) {
  if (pool.size() + 1 >= limit) {
    luaL_error(L, "too many temporary %s values", kind);
    return nullptr;
  }
  Entry& e = pool.push_back(Entry{tag, value});
  return &e;
}
}  // namespace

TempVector3* LuaEnvironment::new_temp_vector3(const Vector3& v, lua_State* L) {
  return new_temporary(L ? L : _state, _temp_vector3, MAX_TEMP_VECTOR3, VECTOR3_TAG, v, "Vector3");
}

TempQuaternion* LuaEnvironment::new_temp_quaternion(const Quaternion& q, lua_State* L) {
  return new_temporary(L ? L : _state, _temp_quaternion, MAX_TEMP_QUATERNION, QUATERNION_TAG, q, "Quaternion");
}

TempMatrix4x4* LuaEnvironment::new_temp_matrix4x4(const Matrix4x4& m, lua_State* L) {
  return new_temporary(L ? L : _state, _temp_matrix4x4, MAX_TEMP_MATRIX4X4, MATRIX4X4_TAG, m, "Matrix4x4");
}

void LuaEnvironment::shrink_temporaries(u32 vector3, u32 quaternion, u32 matrix4x4) {
  XASSERT(vector3 <= _temp_vector3.size() && quaternion <= _temp_quaternion.size() &&
          matrix4x4 <= _temp_matrix4x4.size());
  _temp_vector3.resize(vector3);
  _temp_quaternion.resize(quaternion);
  _temp_matrix4x4.resize(matrix4x4);
}

namespace {

// The error logged in place of a callback's error past the texts one call tells apart.
struct UncountedDeliveryError {
  char text[160];
  UncountedDeliveryError() {
    snprintf(text, sizeof text, "An error of a callback was not logged: its call of the scripts had errors of %u "
             "other texts before it", LuaEnvironment::REPEATED_ERROR_TEXTS);
  }
};

}  // namespace

void LuaEnvironment::log_delivery_error(const char* format, const char* message) {
  char text[1024];
  snprintf(text, sizeof text, format, message ? message : "?");
  const u64 key = log_report_key("error", "Lua", text);
  for (u32 i = 0; i < _delivery_error_texts; ++i)
    if (_delivery_errors[i].key == key) {
      ++_delivery_errors[i].count;
      return;
    }
  if (_delivery_error_texts == REPEATED_ERROR_TEXTS) {
    if (_delivery_errors_uncounted++ == 0)
      log_error("Lua", "%s", UncountedDeliveryError().text);
    return;
  }
  DeliveryError& e = _delivery_errors[_delivery_error_texts++];
  e.key = key;
  e.count = 1;
  const size_t line = strcspn(text, "\n");
  snprintf(e.first_line, sizeof e.first_line, "%.*s", int(line), text);
  log_error("Lua", "%s", text);
  // Outside any call into the scripts (the engine's own update) nothing would flush the count.
  if (_call_depth == 0)
    flush_delivery_errors();
}

void LuaEnvironment::flush_delivery_errors() {
  // The log counts them on with the same errors of the calls before (and writes their count).
  for (u32 i = 0; i < _delivery_error_texts; ++i)
    log_repeats(_delivery_errors[i].key, "error", "Lua", _delivery_errors[i].first_line,
                _delivery_errors[i].count - 1);
  if (_delivery_errors_uncounted > 1) {
    const UncountedDeliveryError uncounted;
    log_repeats(log_report_key("error", "Lua", uncounted.text), "error", "Lua", uncounted.text,
                _delivery_errors_uncounted - 1);
  }
  _delivery_error_texts = 0;
  _delivery_errors_uncounted = 0;
}

void LuaEnvironment::close_profiler_scopes() {
  for (; _profiler_scopes > 0; --_profiler_scopes)
    profiler::leave_scope();
}

void LuaEnvironment::clear_temporaries() {
  _temp_vector3.resize(0);
  _temp_matrix4x4.resize(0);
  _temp_quaternion.resize(0);
}

LuaEnvironment::TemporaryMarks LuaEnvironment::temporary_marks() const {
  return {_temp_vector3.size(), _temp_quaternion.size(), _temp_matrix4x4.size()};
}

void LuaEnvironment::release_temporaries(TemporaryMarks marks) {
  if (marks.vector3 < _temp_vector3.size())
    _temp_vector3.resize(marks.vector3);
  if (marks.quaternion < _temp_quaternion.size())
    _temp_quaternion.resize(marks.quaternion);
  if (marks.matrix4x4 < _temp_matrix4x4.size())
    _temp_matrix4x4.resize(marks.matrix4x4);
}

}  // namespace tundra
