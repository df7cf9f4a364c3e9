#pragma once

#include "application/script/lua_stack.h"
#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"

using lua_CFunction = int (*)(lua_State*);
// The runtime's reader of numbers, declared here for check_number, which every binding's number
// arguments pass: inline, it costs one call into the runtime.
extern "C" double lua_tonumberx(lua_State* L, int idx, int* isnum);
struct lua_Debug;
using lua_Hook = void (*)(lua_State*, lua_Debug*);

namespace tundra {

class ConstConfigValue;
class ResourceManager;

// Temporaries of one kind between two emptyings of their pool stay below these counts.
constexpr u32 MAX_TEMP_VECTOR3 = 50000;
constexpr u32 MAX_TEMP_QUATERNION = 50000;
constexpr u32 MAX_TEMP_MATRIX4X4 = 50000;

struct TempVector3 {
  u32 tag;
  Vector3 value;
};
struct TempQuaternion {
  u32 tag;
  Quaternion value;
};
struct TempMatrix4x4 {
  u32 tag;
  Matrix4x4 value;
};

// One Lua state and what the engine adds around it: memory through the trace allocator "lua"
// within a budget, the standard libraries, the engine's `require`, `dofile` and `print`, the
// registration of binding modules, protected calls with a traceback, compiled "lua" resources as
// chunks, and the pools of temporary math values handed to scripts. Used by one thread only.
//
// Registry slot 1 of the state holds the environment (LuaEnvironment::of).
class LuaEnvironment {
public:
  static constexpr u64 DEFAULT_MEMORY_LIMIT = 1024ull << 20;

  // `backing` null: the default allocator. The state's memory stays within memory_limit bytes: a
  // request past it, or of 2^32 bytes or more, is Lua's "not enough memory".
  explicit LuaEnvironment(ResourceManager* resources, u64 memory_limit = DEFAULT_MEMORY_LIMIT,
                          Allocator* backing = nullptr);
  ~LuaEnvironment() noexcept(false);
  LuaEnvironment(const LuaEnvironment&) = delete;
  LuaEnvironment& operator=(const LuaEnvironment&) = delete;

  // The budget the setting "lua_memory_limit_mb" gives (DEFAULT_MEMORY_LIMIT without it).
  static u64 memory_limit(const ConstConfigValue& settings);
  // The environment of a state made by a LuaEnvironment.
  static LuaEnvironment& of(lua_State* L);

  lua_State* state() const { return _state; }
  TraceAllocator& allocator() { return _allocator; }
  // Bytes the state holds now.
  u64 lua_memory() const { return _lua_memory; }
  u64 memory_limit() const { return _memory_limit; }

  // The memory limit holds while script code runs: inside the environment's protected calls,
  // where running out is a Lua error the call returns. The engine's own work on the state between
  // and around them (pushing arguments, the message handler, hooks) is never refused, since a
  // failure there would have no protected call to go to.
  class ScriptRun {
  public:
    explicit ScriptRun(LuaEnvironment& env, bool limited = true) : _env(env), _previous(env._limited) {
      env._limited = limited;
    }
    ~ScriptRun() { _env._limited = _previous; }
    ScriptRun(const ScriptRun&) = delete;
    ScriptRun& operator=(const ScriptRun&) = delete;

  private:
    LuaEnvironment& _env;
    bool _previous;
  };
  // A number no other environment of the process had: references stored outside the state name
  // it, so they are released only while it lives.
  u32 serial() const { return _serial; }

  // Registration; the first three need an empty stack.
  void add_module_function(const char* module, const char* name, lua_CFunction f, void* upvalue = nullptr);
  // A "__call" (the module's constructor, "Broadphase(4, 100)") gets its arguments without the
  // module table the call passes first: argument 1 is the first the script wrote.
  void add_module_metamethod(const char* module, const char* name, lua_CFunction f);
  void set_global_function(const char* name, lua_CFunction f);
  void set_light_userdata_metatable(const char* module);
  // Leaves the module table on the stack.
  void create_module(const char* module);

  // Global look-ups never raise and run no script code: the globals table is read raw, whatever
  // metatable a script gave it. A reading that fails (no memory for the name) is absent, nil, or
  // the error of call_global.
  bool has_global(const char* name);
  // Whether reading the global gives nil (false too when the reading itself fails).
  bool global_is_nil(const char* name);
  LuaStack get_global(const char* name);
  // The text compiles as Lua source.
  bool compiles(const char* code);

  // Protected call of the function below the topmost `arguments` values; `results` < 0: all.
  // With a state: on that thread of the environment's state (a coroutine's), else on the main one.
  LuaStack call(i32 arguments, i32 results);
  LuaStack call(lua_State* L, i32 arguments, i32 results);
  // Empties the temporaries, then calls the global with the values above the frame.
  LuaStack call_global(const char* name, LuaStack frame = LuaStack());
  // Runs source text (never bytecode).
  LuaStack execute_string(const char* code);
  // Runs text from the console (load_console_text): all the results of the expression, or none
  // for a statement.
  LuaStack execute_console_text(const char* text);
  // Runs the compiled script of that name (on the thread given, or the main one).
  LuaStack do_file(const char* name);
  LuaStack do_file(lua_State* L, const char* name);
  // The engine's module loader: one result, or the error (on the thread given, or the main one).
  LuaStack require(const char* name);
  LuaStack require(lua_State* L, const char* name);
  // The last do_file failed because the script is not online.
  bool script_missing() const { return _script_missing; }
  // Scripts are taken only when online, through a lookup that changes nothing in the resource
  // manager (never an autoload) and registers no names: for environments of other threads than
  // the resource manager's, which use it while that thread waits.
  void set_lookup_only(bool lookup_only) { _lookup_only = lookup_only; }
  // Runs again every module `require` loaded, in the order they were first loaded, each whatever
  // the others did. False when one raised an error; error (a dynamic string) then gets the first
  // error's text, with its traceback.
  bool reload_packages(String* error = nullptr);

  // Temporaries: a Lua error once MAX_TEMP_* - 1 of the kind exist, raised on the thread that
  // asks (a coroutine of the state), or on the main one without it.
  TempVector3* new_temp_vector3(const Vector3& v, lua_State* L = nullptr);
  TempQuaternion* new_temp_quaternion(const Quaternion& q, lua_State* L = nullptr);
  TempMatrix4x4* new_temp_matrix4x4(const Matrix4x4& m, lua_State* L = nullptr);
  // Empties the three pools.
  void clear_temporaries();
  // The pool sizes now; release_temporaries cuts the pools back to such sizes (never grows
  // them), dropping what a nested run made while the older values stay as they were.
  struct TemporaryMarks {
    u32 vector3, quaternion, matrix4x4;
  };
  TemporaryMarks temporary_marks() const;
  void release_temporaries(TemporaryMarks marks);
  const Vector<TempVector3>& temp_vector3() const { return _temp_vector3; }
  const Vector<TempQuaternion>& temp_quaternion() const { return _temp_quaternion; }
  const Vector<TempMatrix4x4>& temp_matrix4x4() const { return _temp_matrix4x4; }
  // Drops the newest temporaries down to these counts, each at most its pool's size.
  void shrink_temporaries(u32 vector3, u32 quaternion, u32 matrix4x4);

  // Text from outside the compiled data (console, debugger) runs within a budget: once it has
  // run for `seconds` of its thread's processor time (so a busy machine does not cut it short),
  // or for WALL_SECONDS_PER_BUDGET_SECOND times as long by the clock (a loop that mostly waits),
  // or for `instructions` Lua instructions when that is not 0, a Lua error stops it and the
  // caller goes on. Once spent the budget stays spent until its scope ends: the error comes again
  // at the next instruction, so a script that catches it (pcall, coroutine.resume) is stopped
  // all the same. A budget ends with its scope and gives back the one it replaced. While a
  // budget or a debug hook is in force the state runs interpreted: compiled code reports no hook
  // events, so a loop compiled before would never be stopped (scripts cannot turn the compiler
  // back on meanwhile). A C function that blocks (a process it waits for, a string search that
  // never ends) is beyond the budget: it is stopped only once the call returns.
  static constexpr f64 TEXT_BUDGET_SECONDS = 1.0;
  // The game's "shutdown" runs within a budget too, so that the program always ends: its clock
  // runs out 2 s before the termination watchdog's grace, which a quitting program has as a
  // signalled one does, so that even a busy machine stops the script rather than the whole shutdown.
  static constexpr f64 SHUTDOWN_BUDGET_SECONDS = 2.0;
  static constexpr f64 SHUTDOWN_WALL_SECONDS = 3.0;
  static constexpr f64 WALL_SECONDS_PER_BUDGET_SECOND = 20.0;
  static constexpr const char* TEXT_BUDGET = "text from the console or the debugger";
  class Budget {
  public:
    // `what` names what runs within it in the error ("text from the console or the debugger");
    // `wall_seconds`, when not 0, replaces the clock's WALL_SECONDS_PER_BUDGET_SECOND times
    // `seconds`.
    Budget(LuaEnvironment& env, f64 seconds, u64 instructions = 0, const char* what = TEXT_BUDGET,
           f64 wall_seconds = 0);
    ~Budget();
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

  private:
    LuaEnvironment& _env;
    u64 _previous_deadline, _previous_wall_deadline, _previous_instructions, _previous_spent;
    f64 _previous_seconds, _previous_wall_seconds;
    const char* _previous_what;
    bool _previous_exhausted;
  };
  // The budget in force is spent: its error is being raised.
  bool budget_spent() const { return _budget_exhausted; }
  // A hook is in force: the state runs interpreted.
  bool runs_interpreted() const { return _hook_mask != 0; }
  // The debugger's hook: called for the events of the mask (call, return and line events); a
  // null hook or an empty mask: none.
  void set_debug_hook(lua_Hook hook, int mask);

  // Logs on "Lua" an error of the engine's delivery to a script (an event, raycast or overlap
  // callback; `format` takes the error text as its one %s). Deliveries come by the thousand in one
  // world update, and so may their errors: within one outermost call into the scripts (the
  // game's update, a console text), a text logged before is only counted here, and once that call
  // returns the counts go to the log, which counts them on with the same errors of the calls
  // before and writes the count ("... (repeated N more times)"). Past REPEATED_ERROR_TEXTS
  // different texts in one call, each further error is logged as one that was not logged (and
  // counted so).
  static constexpr u32 REPEATED_ERROR_TEXTS = 16;
  void log_delivery_error(const char* format, const char* message);
  // Logs the counts of the repeated errors and forgets them (done as the outermost call returns).
  void flush_delivery_errors();

  // Profiler scopes the environment's scripts opened on its thread and have not closed.
  u32 profiler_scopes() const { return _profiler_scopes; }
  void set_profiler_scopes(u32 n) { _profiler_scopes = n; }
  // Closes the scopes the environment's scripts left open (after a call into them).
  void close_profiler_scopes();

private:
  static void* allocate(void* user, void* block, size_t old_size, size_t new_size);
  // call() naming what it calls in the error of running out of memory (null: nothing).
  LuaStack protected_call(lua_State* L, i32 arguments, i32 results, const char* what);
  void remember_required(const char* name);
  // The script is online, or (unless lookup-only) can be autoloaded.
  bool can_run(const char* name);
  // do_file once can_run has answered `runnable`.
  LuaStack run_file(lua_State* L, const char* name, bool runnable);

  lua_State* _state;
  TraceAllocator _allocator;
  ResourceManager* _resources;
  Vector<TempVector3> _temp_vector3;
  Vector<TempMatrix4x4> _temp_matrix4x4;
  Vector<TempQuaternion> _temp_quaternion;
  u64 _memory_limit;
  u64 _lua_memory;
  // The last block Lua was refused (the growth asked) and what the scripts held then: the text of
  // a memory error names the block when it is what broke the limit.
  u64 _refused_bytes = 0;
  u64 _held_at_refusal = 0;
  // Allocations past the limit fail (script code runs).
  bool _limited = false;
  u32 _serial;
  bool _script_missing;
  bool _lookup_only = false;
  // The module a function was last added to, for the next ones of the same module: its name (the
  // bytes of the state's string, which the registry holds under _module_name_ref) and its table
  // (under _module_table_ref).
  const char* _module_text = nullptr;
  int _module_name_ref = 0;
  int _module_table_ref = 0;
  u32 _profiler_scopes = 0;
  // The one hook of the state: the budget's checks and the debugger's events.
  static void hook(lua_State* L, lua_Debug* ar);
  void apply_hooks();

  lua_Hook _debug_hook = nullptr;
  int _debug_mask = 0;
  int _hook_mask = 0;
  // The budget in force: a deadline (the thread's processor time) when not 0, with its deadline
  // by the clock (performance counter), an instruction count when not 0, and what was spent of it.
  u64 _budget_deadline = 0;
  u64 _budget_wall_deadline = 0;
  u64 _budget_instructions = 0;
  u64 _budget_spent = 0;
  f64 _budget_seconds = 0.0;
  f64 _budget_wall_seconds = 0.0;
  const char* _budget_what = TEXT_BUDGET;
  // The budget in force is spent: every instruction raises its error again.
  bool _budget_exhausted = false;
  // Its error.
  char _budget_error[200] = {};
  // The names `require` ran, NUL-terminated one after another, in load order.
  Vector<char> _required;
  // Protected calls under way (protected_call).
  u32 _call_depth = 0;
  // The delivery errors logged within the outermost call: the text's key in the log, how often it
  // came, and its first line.
  struct DeliveryError {
    u64 key;
    u32 count;
    char first_line[200];
  };
  DeliveryError _delivery_errors[REPEATED_ERROR_TEXTS] = {};
  u32 _delivery_error_texts = 0;
  // Errors past the texts told apart.
  u32 _delivery_errors_uncounted = 0;
};

// A Lua allocation function's work over an engine allocator: blocks 16-byte aligned, a null block
// for a new size of 0 and for a failed allocation (the old block then stays).
void* lua_reallocate(Allocator& allocator, void* block, size_t old_size, size_t new_size);

// The text of the scripts running out of memory, the one place it is written: "what: not enough
// memory for a block of 3 MiB (the scripts hold 26 of their 48 MiB: the setting
// \"lua_memory_limit_mb\")", `thing` "a block of". Without `what` the text begins with "not enough
// memory"; without `thing` the size is left out. A size under a mebibyte is given in kibibytes.
constexpr size_t MEMORY_ERROR_TEXT_SIZE = 320;
void memory_error_text(char (&out)[MEMORY_ERROR_TEXT_SIZE], const char* what, const char* thing, double bytes,
                       u64 held, u64 limit);

// Pushes the global of that name on the thread, read raw (a metatable of the globals runs no
// code), or, when reading it fails (no memory), the error; true on success. Never raises.
bool push_global(lua_State* L, const char* name);

// Loads text from the console or the debugger as a function on the thread: the text as an
// expression whose results the function returns, or, when it is no expression, as a statement
// (source only, never bytecode). The chunk is named by the text. The expression's calls are plain
// calls, not tail calls of the chunk, so an error raised in a function it calls names that
// function ("bad argument #2 to 'set_visibility'") as it does in a game's own scripts. The status
// of the load; on failure the message is pushed.
int load_console_text(lua_State* L, const char* text);

// A Lua error ("C stack overflow") when the thread's C stack is too deep for another call from Lua
// into C and back: every C function the engine gives scripts looks first, and so do the library's
// functions that call back into Lua.
void check_c_stack(lua_State* L);

// Runs f protected on L with `user` as the light userdata at 1, as lua_cpcall does, keeping
// `results` of its results (or the error). While f runs, scripts can reach it (debug.getinfo names
// the functions on the stack) and call it with anything: f takes its argument through
// engine_call_argument, which refuses every call but this one with a Lua error.
int engine_pcall(lua_State* L, lua_CFunction f, void* user, int results = 0);
// The pointer engine_pcall gave the running function; a Lua error when a script called it.
void* engine_call_argument(lua_State* L);

// Argument errors of the engine's functions. Each names the function by the name it was registered
// under ("bad argument #6 to 'Unit.create_custom_joint' (...)"), however a script reached it: through
// a local, a table field of another name, pcall or a tail call, where Lua's own debug information
// names it '?' or by the caller's variable. Arguments are counted from the first, the handle of a
// method call included. Outside an engine function they are Lua's own luaL_argerror and kin.
[[noreturn]] void argument_error(lua_State* L, int index, const char* message);
// The text of an argument error, "bad argument #2 to 'name' (message)", pushed: the one place it
// is written. named_argument_error raises it (with where the caller is, as luaL_error does) for a
// function whose name Lua cannot give (a library function called as a field or through pcall).
const char* push_argument_error_text(lua_State* L, int index, const char* name, const char* message);
[[noreturn]] void named_argument_error(lua_State* L, int index, const char* name, const char* message);
// "<wanted> expected, got <type>".
[[noreturn]] void type_error(lua_State* L, int index, const char* wanted);
// The readers of luaL_check* and luaL_opt*, raising the errors above.
inline double check_number(lua_State* L, int index) {
  int is_number;
  const double n = lua_tonumberx(L, index, &is_number);
  if (!is_number) [[unlikely]]
    type_error(L, index, "number");
  return n;
}
double opt_number(lua_State* L, int index, double absent);
const char* check_lstring(lua_State* L, int index, size_t* length);
inline const char* check_string(lua_State* L, int index) { return check_lstring(L, index, nullptr); }
void check_type(lua_State* L, int index, int type);

// The engine's long-lived handles (full userdata: worlds, physics worlds, broadphases, resource
// packages, raycasts) share one metatable per module that scripts never reach: getmetatable answers
// the module table (the metatable's "__metatable"), whose functions serve as the handle's methods,
// and the metatable's "__gc" is the engine's finalizer `gc` (or none), which no script can replace
// or add. Sets it on the userdata at the top of the stack.
void set_handle_metatable(lua_State* L, const char* module, lua_CFunction gc = nullptr);
// The handle of that module at the index, else null.
void* handle_userdata(lua_State* L, int index, const char* module);
// The handle of that module at the index, else the argument error "<module> expected, got <type>".
void* check_handle(lua_State* L, int index, const char* module);

// Runs f with the environment that made the state live, if it still does; false otherwise.
bool with_live_environment(u32 serial, void (*f)(LuaEnvironment& env, void* user), void* user);

}  // namespace tundra
