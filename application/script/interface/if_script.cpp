/*
 * Binds the application, window, resource package, profiler and temporary-pool functions to Lua,
 * replaces the global tostring, and assembles the interface sets of the main and the job
 * environments. Bound functions reach their host object, the Application or the package list, as a
 * raw pointer in upvalue 1; those without one ask LuaEnvironment::of. Package calls pass through
 * one check of type, liveness and state before they touch the package. tostring reads a light
 * userdata's target only after a handle lookup or a pool range check, and takes unit and actor
 * names from two process-wide hooks that stay null until set_script_object_names runs.
 */
#include "application/script/interface/if_script.h"

#include <lua.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "application/application.h"
#include "application/rendering/render_interface.h"
#include "application/script/interface/if_ai.h"
#include "application/script/interface/if_gui.h"
#include "application/script/interface/if_input.h"
#include "application/script/interface/if_math.h"
#include "application/script/interface/if_physics.h"
#include "application/script/interface/if_world.h"
#include "application/script/interface/if_world_unit.h"
#include "application/script/lua_environment.h"
#include "application/script/script_events.h"
#include "application/script/script_names.h"
#include "foundation/collection/vector.inl"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/resource/resource_package.h"
#include "foundation/utility/id_string_repository.h"
#include "foundation/utility/murmur_hash.h"
#include "foundation/window/window.h"

namespace tundra {
namespace {

// Null until set. The acquire loads in the tostring functions pair with the release stores in
// set_script_object_names, so a thread that sees a hook also sees what was written before it was
// stored. Each reader handles null.
std::atomic<bool (*)(const Unit&, IdString64&)> g_unit_resource_name{nullptr};
std::atomic<IdString32 (*)(const void*)> g_actor_name{nullptr};

// Valid only in functions registered with the Application as their upvalue: the cast is unchecked,
// so a package function calling this would read a Vector as an Application.
Application& upvalue_application(lua_State* L) {
  return *static_cast<Application*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// ---------------------------------------------------------------------------------------------
// Application and Window

int application_resolution(lua_State* L) {
  i32 width = 0, height = 0;
  upvalue_application(L).render_interface()->back_buffer_size(width, height);
  lua_pushnumber(L, width);
  lua_pushnumber(L, height);
  return 2;
}

int application_quit(lua_State* L) {
  upvalue_application(L).request_quit();
  return 0;
}

int window_mouse_focus(lua_State* L) {
  lua_pushboolean(L, upvalue_application(L).window()->mouse_focus());
  return 1;
}

int window_set_focus(lua_State* L) {
  upvalue_application(L).window()->set_focus();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// ResourcePackage

const char* const STATE_NAMES[] = {"created", "loading", "loaded", "flushed", "unloaded"};

// The package of argument 1, which must be one of the list's and in a state the call allows (a
// bit per state): the package's own checks of its state are fatal errors.
ResourcePackage& package_argument(lua_State* L, u32 allowed, const char* allowed_text) {
  // The order matters: the type is checked before the userdata is read as a pointer, list
  // membership before the package is dereferenced, and the state last. Each step relies on the
  // error calls not returning.
  LuaStack s(L, 0);
  bool is_package = false;
  if (handle_userdata(L, 1, "ResourcePackage"))
    is_package = true;
  if (!is_package)
    argument_error(L, 1, lua_pushfstring(L, "ResourcePackage expected, got %s", s.kind_name(1)));
  // The userdata holds one pointer, as push_resource_package wrote it. Until the list confirms it,
  // only its value is compared.
  ResourcePackage* package = *static_cast<ResourcePackage**>(lua_touserdata(L, 1));
  // This is the registered vector itself, not a copy, so packages added or removed since
  // registration are taken into account.
  const auto& packages = *static_cast<const Vector<ResourcePackage*>*>(lua_touserdata(L, lua_upvalueindex(1)));
  bool listed = false;
  for (const ResourcePackage* p : packages)
    listed = listed || p == package;
  // A released package's memory is gone: it is not read.
  if (!listed)
    luaL_error(L, "Accessing a released ResourcePackage.");
  // The state is both a shift count and an index into STATE_NAMES, so the names must keep the
  // order of the enum's values. With allowed 0b0110, state 1 gives 3 & 1 = 1 and passes; state 3
  // gives 0 and raises.
  const u32 state = package->state();
  if ((allowed >> state & 1) == 0)
    argument_error(L, 1, lua_pushfstring(L, "package is %s, not %s", STATE_NAMES[state], allowed_text));
  return *package;
}

// Masks are built with the same shift package_argument undoes, so a state value must stay below
// 32.
constexpr u32 bit(u32 state) { return 1u << state; }
constexpr u32 LOADING = bit(ResourcePackage::QUEUED) | bit(ResourcePackage::LOADED);
constexpr u32 LOADING_OR_FLUSHED = LOADING | bit(ResourcePackage::FLUSHED);

int package_load(lua_State* L) {
  // Every resource is checked before load is called, so an error leaves the package in the created
  // state and the script may try again.
  ResourcePackage& package = package_argument(L, bit(ResourcePackage::CREATED), "created");
  check_loadable(L, 1, package.manager(), package.resources(),
                 static_cast<const Vector<ResourcePackage*>*>(lua_touserdata(L, lua_upvalueindex(1))), &package);
  package.load();
  return 0;
}

// A package whose data was found damaged, or that names what no loaded package holds, serves
// nothing: the script learns which file or which name.
void raise_refusal(lua_State* L, const char* function, const ResourcePackage& package) {
  if (!package.refusal())
    return;
  char text[256];
  // luaL_error formats the message into a Lua string before it unwinds, so the local buffer may
  // back its arguments.
  luaL_error(L, "ResourcePackage.%s: the package %s is not loaded%s: %s", function, package.describe(text, sizeof text),
             package.refused_damaged() ? ", its data is damaged" : "", package.refusal());
}

int package_flush(lua_State* L) {
  ResourcePackage& package = package_argument(L, LOADING, "loading or loaded");
  package.flush();
  // Asked after the flush, so a refusal recorded while flushing is raised by this same call.
  raise_refusal(L, "flush", package);
  return 0;
}

int package_unload(lua_State* L) {
  ResourcePackage& package = package_argument(L, LOADING_OR_FLUSHED, "loading, loaded or flushed");
  // Comes before unload, so an error raised here leaves the package as it was.
  world_interface::refuse_unload_in_use(L, 1, package);
  package.unload();
  return 0;
}

int package_has_loaded(lua_State* L) {
  ResourcePackage& package = package_argument(L, LOADING_OR_FLUSHED, "loading, loaded or flushed");
  // The answer is held back until the refusal is checked: a refused package raises instead of
  // returning a plain false that a polling script would wait on forever.
  const bool loaded = package.has_loaded();
  raise_refusal(L, "has_loaded", package);
  lua_pushboolean(L, loaded);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Profiler and Script

int profiler_start(lua_State* L) {
  size_t length;
  const char* text = check_lstring(L, 1, &length);
  // Lua strings may hold zero bytes, but the name goes on as a plain C string: "a\0b" has length 3
  // and would read as "a".
  if (memchr(text, 0, length))
    argument_error(L, 1, "name holds a NUL byte");
  // The profiler keeps the name's address until it has sent it: a kept copy, never the Lua string.
  const char* name = script_scope_name(murmur_hash_64(text, int(length), 0), text, u32(length));
  LuaEnvironment& env = LuaEnvironment::of(L);
  profiler::enter_scope(name);
  env.set_profiler_scopes(env.profiler_scopes() + 1);
  return 0;
}

int profiler_stop(lua_State* L) {
  // The count belongs to the environment. After two starts, two stops bring it from 2 to 0 and a
  // third raises without touching the profiler.
  LuaEnvironment& env = LuaEnvironment::of(L);
  // Only scopes the scripts opened: the engine's own, open around the call, are not theirs.
  if (env.profiler_scopes() == 0)
    return luaL_error(L, "Profiler.stop without Profiler.start");
  profiler::leave_scope();
  env.set_profiler_scopes(env.profiler_scopes() - 1);
  return 0;
}

int script_temp_count(lua_State* L) {
  LuaEnvironment& env = LuaEnvironment::of(L);
  // The results come in the argument order of set_temp_count, so a script can save all three, make
  // temporaries, and pass the saved counts back to drop them.
  lua_pushinteger(L, env.temp_vector3().size());
  lua_pushinteger(L, env.temp_quaternion().size());
  lua_pushinteger(L, env.temp_matrix4x4().size());
  return 3;
}

// A count from 0 to the pool's size: a pool never grows here, since growing would hand out
// temporaries without values.
u32 count_argument(lua_State* L, int i, u32 size) {
  // The negated range test also catches NaN, for which both comparisons are false. It runs before
  // the cast, so only values that fit a u32 are converted; 2.5 becomes 2, differs from n and
  // raises.
  const lua_Number n = check_number(L, i);
  if (!(n >= 0 && n <= size) || n != lua_Number(u32(n)))
    argument_error(L, i, lua_pushfstring(L, "count must be a whole number from 0 to %d", int(size)));
  return u32(n);
}

int script_set_temp_count(lua_State* L) {
  LuaEnvironment& env = LuaEnvironment::of(L);
  // All three counts are checked before any pool shrinks, so a bad argument changes nothing.
  const u32 m = count_argument(L, 3, env.temp_matrix4x4().size());
  const u32 q = count_argument(L, 2, env.temp_quaternion().size());
  const u32 v = count_argument(L, 1, env.temp_vector3().size());
  env.shrink_temporaries(v, q, m);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// tostring

template <class Entry> const Entry* pool_entry(const Vector<Entry>& pool, const void* p) {
  // Addresses are compared as integers because p may point anywhere. With 16-byte entries, a pool
  // at 0x1000 and size 3, 0x1010 is entry 1, 0x1008 falls inside an entry and 0x1030 lies past the
  // end. An empty pool matches nothing, as its end equals its start.
  const uintptr_t a = uintptr_t(p), first = uintptr_t(pool.data());
  if (a < first || a >= first + uintptr_t(pool.size()) * sizeof(Entry) || (a - first) % sizeof(Entry) != 0)
    return nullptr;
  return static_cast<const Entry*>(p);
}

int push_unknown(lua_State* L, const void* p) {
  char text[64];
  snprintf(text, sizeof text, "[Unknown C object %p]", p);
  lua_pushstring(L, text);
  return 1;
}

int tostring_unit(lua_State* L) {
  const u64 v = u64(uintptr_t(lua_touserdata(L, 1)));
  // Bit 15 is never set in a reference the engine made.
  Unit* unit = v & 0x8000 ? nullptr : LuaStack(L, 0).get_unit(1);
  if (!unit) {
    lua_pushliteral(L, "[Unit (deleted)]");
    return 1;
  }
  IdString64 name;
  const auto resource_name = g_unit_resource_name.load(std::memory_order_acquire);
  // A missing hook and a hook that returns false both mean the unit has no resource name to show.
  if (!resource_name || !resource_name(*unit, name)) {
    lua_pushliteral(L, "[World unit]");
    return 1;
  }
  lua_pushfstring(L, "[Unit '%s']", name.name_text());
  return 1;
}

int tostring_handle(lua_State* L, u64 handle) {
  // The kind is taken from the handle's own bits, so other kinds are turned away before any lookup
  // and print as their raw value.
  const u32 kind = script_handles::kind_of(handle);
  if (kind != SCRIPT_KIND_ACTOR && kind != SCRIPT_KIND_GUI)
    return push_unknown(L, lua_touserdata(L, 1));
  // Null means the object is gone; the kind still tells which text to print.
  void* object = script_handles::lookup(handle, kind);
  if (!object) {
    lua_pushfstring(L, "[%s (destroyed)]", kind == SCRIPT_KIND_GUI ? "GUI" : "Actor");
    return 1;
  }
  if (kind == SCRIPT_KIND_GUI) {
    lua_pushliteral(L, "[GUI]");
    return 1;
  }
  const auto actor_name = g_actor_name.load(std::memory_order_acquire);
  // Without a hook the name is a default IdString32, so the text keeps its form.
  const IdString32 name = actor_name ? actor_name(object) : IdString32();
  lua_pushfstring(L, "[Actor '%s']", name.name_text());
  return 1;
}

int tostring_light_userdata(lua_State* L) {
  const void* p = lua_touserdata(L, 1);
  // The value alone picks the path: 0 is null, an odd value with a clear upper half is a unit
  // reference, an odd one with upper bits set is a handle, and an even one is an address. So 0x5
  // goes to tostring_unit, 0x100000005 to tostring_handle, and 0x5000 is looked for in the pools.
  const u64 v = u64(uintptr_t(p));
  if (v == 0) {
    lua_pushliteral(L, "[NULL]");
    return 1;
  }
  // Odd values are names the engine resolves, never addresses: they are not read.
  if (v & 1)
    return v >> 32 == 0 ? tostring_unit(L) : tostring_handle(L, v);
  // Only the environment's live temporaries are read.
  LuaEnvironment& env = LuaEnvironment::of(L);
  ScriptText t;
  if (const TempVector3* e = pool_entry(env.temp_vector3(), p)) {
    t.append("Vector3(");
    // Reads on from x, so the components must lie next to each other in memory, in the order they
    // are to print.
    t.append_numbers(&e->value.x, 3);
    t.append(")");
  } else if (const TempQuaternion* e = pool_entry(env.temp_quaternion(), p)) {
    t.append("Quaternion(");
    t.append_numbers(&e->value.x, 4);
    t.append(")");
  } else if (const TempMatrix4x4* e = pool_entry(env.temp_matrix4x4(), p)) {
    t.append("Matrix4x4(");
    // Rows are four numbers apart but only three are printed: row 2 shows v[8] to v[10] and leaves
    // out v[11].
    for (int r = 0; r < 4; ++r) {
      t.append("    ");
      t.append_numbers(e->value.v + 4 * r, 3);
      t.append(r < 3 ? ",\n" : "\n");
    }
    t.append(")");
  } else {
    return push_unknown(L, p);
  }
  lua_pushlstring(L, t.text, t.size);
  return 1;
}

// ---------------------------------------------------------------------------------------------

struct Function {
  const char* module;
  const char* name;
  lua_CFunction f;
};

// Every function in the table gets the same upvalue. The null default suits functions that never
// read theirs.
void add(LuaEnvironment& env, const Function* functions, u32 count, void* upvalue = nullptr) {
  for (u32 i = 0; i < count; ++i)
    env.add_module_function(functions[i].module, functions[i].name, functions[i].f, upvalue);
}

}  // namespace

// Each branch pushes exactly one string. Metatables are consulted only for the "_name" of full
// userdata, so a __tostring metamethod has no effect here.
int script_tostring(lua_State* L) {
  switch (lua_type(L, 1)) {
    case LUA_TNUMBER: {
      char text[SCRIPT_NUMBER_CHARS];
      const u32 n = format_script_number(lua_tonumber(L, 1), text);
      lua_pushlstring(L, text, n);
      return 1;
    }
    case LUA_TSTRING:
      // True for strings that convert to a number as well, so these are reformatted: "0x10" prints
      // as the number 16 does. Other strings are returned unchanged.
      if (lua_isnumber(L, 1)) {
        char text[SCRIPT_NUMBER_CHARS];
        const u32 n = format_script_number(lua_tonumber(L, 1), text);
        lua_pushlstring(L, text, n);
      } else {
        lua_pushvalue(L, 1);
      }
      return 1;
    case LUA_TBOOLEAN:
      lua_pushstring(L, lua_toboolean(L, 1) ? "true" : "false");
      return 1;
    case LUA_TNIL:
    case LUA_TNONE:
      lua_pushliteral(L, "nil");
      return 1;
    case LUA_TUSERDATA: {
      // "[" and the module name its metatable carries.
      const char* name = nullptr;
      if (lua_getmetatable(L, 1)) {
        // The name stays on the stack, which keeps its characters alive until lua_pushfstring has
        // copied them. The userdata's own contents are not read, so a released package can still
        // be printed.
        lua_getfield(L, -1, "_name");
        name = lua_tostring(L, -1);
      }
      if (!name) {
        lua_pushliteral(L, "[Unknown]");
        return 1;
      }
      lua_pushfstring(L, "[%s]", name);
      return 1;
    }
    case LUA_TLIGHTUSERDATA:
      return tostring_light_userdata(L);
    case LUA_TTABLE:
      lua_pushliteral(L, "table");
      return 1;
    case LUA_TFUNCTION:
      lua_pushliteral(L, "function");
      return 1;
    default:
      lua_pushliteral(L, "[Unknown]");
      return 1;
  }
}

// The hooks are stored one after the other, so another thread may briefly see one new and one old.
// Storing null brings back the generic texts.
void set_script_object_names(const ScriptObjectNames& names) {
  g_unit_resource_name.store(names.unit_resource_name, std::memory_order_release);
  g_actor_name.store(names.actor_name, std::memory_order_release);
}

// The closures keep the address of app, so it must outlive every call from this environment.
void register_application_functions(LuaEnvironment& env, Application& app) {
  static const Function functions[] = {
      {"Application", "resolution", application_resolution},
      {"Application", "quit", application_quit},
      {"Window", "mouse_focus", window_mouse_focus},
      {"Window", "set_focus", window_set_focus},
  };
  add(env, functions, sizeof functions / sizeof functions[0], &app);
}

// The vector's address is kept, so the vector object must stay in place while its contents may
// change.
void register_resource_package(LuaEnvironment& env, Vector<ResourcePackage*>& packages) {
  static const Function functions[] = {
      {"ResourcePackage", "load", package_load},
      {"ResourcePackage", "flush", package_flush},
      {"ResourcePackage", "unload", package_unload},
      {"ResourcePackage", "has_loaded", package_has_loaded},
  };
  add(env, functions, sizeof functions / sizeof functions[0], &packages);
}

// Raises for the first entry that cannot be loaded and returns only if all can. With packages
// null, a resource that is already loaded is refused too; asking serves only to word the message.
void check_loadable(lua_State* L, int arg, ResourceManager& resources, const Vector<ResourcePair>& list,
                    const Vector<ResourcePackage*>* packages, const ResourcePackage* asking) {
  for (u32 i = 0; i < list.size(); ++i) {
    const LoadRefusal code = resources.load_refusal(list[i].type, list[i].name);
    // A package shares what is loaded already.
    const char* refusal = packages && code == LoadRefusal::ALREADY_LOADED ? nullptr : load_refusal_text(code);
    // Compares with earlier entries only, so the second of a pair is reported: in {A, B, A} the
    // check fails at i = 2 against j = 0. Entries already refused skip this and keep their first
    // reason.
    for (u32 j = 0; j < i && !refusal; ++j)
      if (list[j].type == list[i].type && list[j].name == list[i].name)
        refusal = "listed twice";
    if (!refusal)
      continue;
    const ResourcePackage* loading = nullptr;
    const bool queued = code == LoadRefusal::ALREADY_QUEUED;
    // Only an already queued resource has a loader worth naming. The search stops at the first
    // package still loading or loaded that owns the entry itself; one merely listing it is passed
    // over.
    for (u32 p = 0; packages && p < packages->size() && !loading && queued; ++p) {
      const ResourcePackage& other = *(*packages)[p];
      if (other.state() != ResourcePackage::QUEUED && other.state() != ResourcePackage::LOADED)
        continue;
      for (u32 k = 0; k < other.resources().size() && !loading; ++k)
        if (other.owns(k) && other.resources()[k] == list[i])
          loading = &other;
    }
    char text[320];
    // What is loading it began before the asking package.
    if (loading)
      argument_error(L, arg, lua_pushfstring(L, "cannot load the %s '%s': %s is loading it; flush that first",
                                            list[i].type.report_name(), list[i].name.report_name(),
                                            asking ? loading->describe_beside(*asking, "earlier", text, sizeof text)
                                                   : loading->describe(text, sizeof text)));
    // Reached for all other refusals, and for a queued resource when no package in the list was
    // found to own it.
    argument_error(L, arg, lua_pushfstring(L, "cannot load the %s '%s': %s", list[i].type.report_name(),
                                          list[i].name.report_name(), refusal));
  }
}

// Only the pointer is stored, and each push makes a new userdata. It does not keep the package
// alive, which is why package_argument checks it against the list on every call.
void push_resource_package(lua_State* L, ResourcePackage* package) {
  *static_cast<ResourcePackage**>(lua_newuserdata(L, sizeof package)) = package;
  set_handle_metatable(L, "ResourcePackage");
}

// These functions need nothing but their own environment, so they take no upvalue and serve job
// environments, which are given no Application.
void load_job_script_module_interface(LuaEnvironment& env) {
  static const Function functions[] = {
      {"Profiler", "start", profiler_start},
      {"Profiler", "stop", profiler_stop},
      {"Script", "temp_count", script_temp_count},
      {"Script", "set_temp_count", script_set_temp_count},
  };
  add(env, functions, sizeof functions / sizeof functions[0]);
  env.set_global_function("tostring", script_tostring);
}

// The package list is dereferenced here, so the application must already have one.
void load_script_module_interface(LuaEnvironment& env, Application& app) {
  register_resource_package(env, *app.packages());
  load_job_script_module_interface(env);
}

// The smaller set for jobs: maths, units working through moves, and the profiler, temporaries and
// tostring. Nothing registered directly here reaches the Application or its packages.
void load_job_script_interface(LuaEnvironment& env, UnitMoves& moves) {
  install_script_hooks();
  load_math_interface(env);
  register_unit(env, &moves);
  load_job_script_module_interface(env);
}

// The input manager is dereferenced during the load, so it must exist before this is called. The
// physics bindings receive the application's own list of worlds, against which they check script
// values.
void load_script_interface(LuaEnvironment& env, Application& app) {
  install_script_hooks();
  load_math_interface(env);
  load_world_interface(env, app);
  load_script_module_interface(env, app);
  load_physics_interface(env, app.worlds());
  load_input_interface(env, *app.input_manager());
  load_ai_interface(env);
  load_gui_interface(env);
}

}  // namespace tundra
