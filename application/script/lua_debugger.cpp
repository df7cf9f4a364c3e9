#include "application/script/lua_debugger.h"

#include <lua.hpp>

#include <climits>
#include <cstring>

#include "application/exit_request.h"
#include "application/script/lua_environment.h"
#include "foundation/collection/fixed_vector.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/network/console_server.h"
#include "platform/os/clock.h"
#include "platform/os/termination.h"

namespace tundra {
namespace {

// The debugger of each debugged state, for the hook function. Written only when a debugger is
// made or destroyed, on the thread that runs the scripts.
struct DebuggedState {
  lua_State* state;
  LuaDebugger* debugger;
};
FixedVector<DebuggedState, LuaDebugger::MAX_DEBUGGED_STATES> g_debugged_states;

LuaDebugger* find_debugger(lua_State* L) {
  for (const DebuggedState& d : g_debugged_states)
    if (d.state == L)
      return d.debugger;
  return nullptr;
}

void hook_function(lua_State* L, lua_Debug* ar) {
  LuaDebugger* d = find_debugger(L);
  // A coroutine: the hook belongs to the whole state, whose main thread the environment knows.
  if (!d)
    d = find_debugger(LuaEnvironment::of(L).state());
  if (d)
    d->hook(L, ar);
}

// The number of stack levels of L: doubled until past the top, then bisected, since each
// lua_getstack walks the frames from the top.
i32 stack_depth(lua_State* L) {
  lua_Debug ar;
  i32 low = 0;  // a level that exists, or 0
  i32 high = 1;
  while (lua_getstack(L, high, &ar)) {
    low = high;
    high *= 2;
  }
  if (!lua_getstack(L, low, &ar))
    return 0;
  while (high - low > 1) {
    const i32 mid = low + (high - low) / 2;
    if (lua_getstack(L, mid, &ar))
      low = mid;
    else
      high = mid;
  }
  return low + 1;
}

// The evaluation environment: reads and assignments of names reach the halted function's locals
// first, then the globals. get_local answers (found, value), so a local that holds nil or false
// still hides a global of its name.
const char EVALUATION_ENVIRONMENT[] =
    "local get_local, set_local, globals, rawset = ...\n"
    "return setmetatable({}, {\n"
    "  __index = function(t, k)\n"
    "    local found, v = get_local(k)\n"
    "    if found then return v end\n"
    "    return globals[k]\n"
    "  end,\n"
    "  __newindex = function(t, k, v)\n"
    "    if not set_local(k, v) then rawset(globals, k, v) end\n"
    "  end,\n"
    "})\n";

const char SET_BREAKPOINTS_USAGE[] =
    "{\"type\": \"lua_debugger\", \"command\": \"set_breakpoints\", \"breakpoints\": {\"<source>\": [<line>, ...], "
    "...}} with lines from 1 to 2147483647, at most 10000 in all";

// A reply to the tool: {"type": "lua_debugger", "message": message}.
void start_reply(DynamicConfigValue& m, const char* message) {
  m["type"].set_string("lua_debugger");
  m["message"].set_string(message);
}

// The text of the value at the top, or what stands in for it.
std::string value_text(lua_State* L, int index) {
  const int type = lua_type(L, index);
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    size_t n;
    const char* s = lua_tolstring(L, index, &n);
    return std::string(s, n);
  }
  return std::string("(a ") + lua_typename(L, type) + " value, which has no text)";
}

// The message of a failed protected call at the top.
std::string error_text(lua_State* L) {
  if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER)
    return value_text(L, -1);
  return std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
}

// Inside a hook the runtime calls no hook again, so text evaluated while halted would run
// outside its budget and an endless loop there could never be stopped. A coroutine that ends in
// an error clears the runtime's mark of a running hook (the runtime assumes no coroutine runs
// inside a hook), which lets the budget's count events through again; the debugger's own hook
// ignores every other event while halted, and the runtime's hook call clears the mark anyway when
// the halt ends. The evaluation test of an endless loop while halted checks that this holds.
int raise_nothing(lua_State* L) { return lua_error(L); }
void let_hooks_run_inside_the_hook(lua_State* L) {
  lua_State* co = lua_newthread(L);
  lua_pushcfunction(co, raise_nothing);
  lua_pushnil(co);
  lua_resume(co, 1);
  lua_pop(L, 1);
}

}  // namespace

LuaDebugger::LuaDebugger(LuaEnvironment& env, ConsoleServer& console, Allocator* backing)
    : _env(env),
      _state(env.state()),
      _console(console),
      _allocator("lua_debugger", backing ? *backing : *debug_allocator()),
      _breakpoints(_allocator),
      _breakpoint_names(_allocator),
      _line_filter{},
      _hook_mask(0),
      _step_mode(RUNNING),
      _halt_source(_allocator),
      _halt_line(0),
      _halt_depth(0),
      _halted_stack_depth(0),
      _halted_state(nullptr),
      _halted(false),
      _instruction_budget(0),
      _evaluation_environment(LUA_NOREF) {
  // First, so that a debugger too many leaves nothing registered behind.
  g_debugged_states.push_back({_state, this});
  _console.register_receiver("lua_debugger", &LuaDebugger::receive, this);

  lua_State* L = _state;
  const int top = lua_gettop(L);
  const int status = luaL_loadbufferx(L, EVALUATION_ENVIRONMENT, sizeof EVALUATION_ENVIRONMENT - 1,
                                      "=lua_debugger", "t");
  XASSERT(status == 0);
  lua_pushlightuserdata(L, this);
  lua_pushcclosure(L, &LuaDebugger::get_local, 1);
  lua_pushlightuserdata(L, this);
  lua_pushcclosure(L, &LuaDebugger::set_local, 1);
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  lua_getglobal(L, "rawset");
  if (lua_pcall(L, 4, 1, 0) != 0)
    XERROR("Cannot make the Lua debugger's evaluation environment: %s", lua_tostring(L, -1));
  else
    _evaluation_environment = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_settop(L, top);
}

LuaDebugger::~LuaDebugger() noexcept(false) {
  luaL_unref(_state, LUA_REGISTRYINDEX, _evaluation_environment);
  // Scripts go on at full speed without it.
  if (_hook_mask)
    _env.set_debug_hook(nullptr, 0);
  FixedVector<DebuggedState, MAX_DEBUGGED_STATES> kept;
  for (const DebuggedState& d : g_debugged_states)
    if (d.debugger != this)
      kept.push_back(d);
  g_debugged_states = kept;
  _console.unregister_receiver("lua_debugger");
  _breakpoints.clear();
  _breakpoint_names.clear();
  _halt_source.clear();
}

void LuaDebugger::receive(void* user_data, DynamicConfigValue& message) {
  static_cast<LuaDebugger*>(user_data)->handle_command(message);
}

void LuaDebugger::handle_command(const DynamicConfigValue& message) {
  const DynamicConfigValue* command = message.has("command") ? &message["command"] : nullptr;
  if (!command || !command->is_string()) {
    log_error("Lua", "Debugger message without a string \"command\" ignored; usage: {\"type\": \"lua_debugger\", "
                     "\"command\": \"break\", \"continue\", \"step_into\", \"step_over\", \"step_out\", "
                     "\"set_breakpoints\" or \"evaluate\"}");
    return;
  }
  const char* name = command->to_string().c_str();
  struct Step {
    const char* command;
    StepMode mode;
  };
  static const Step STEPS[] = {
      {"break", BREAK}, {"continue", RUNNING}, {"step_into", STEP_INTO}, {"step_over", STEP_OVER}, {"step_out", STEP_OUT}};
  for (const Step& s : STEPS) {
    if (strcmp(name, s.command) != 0)
      continue;
    // A step asked for while nothing is halted has no position to step from: it halts at the
    // first event it can.
    if (!_halted && s.mode != RUNNING && s.mode != BREAK) {
      _halt_source.clear();
      _halt_line = INT_MIN;
      _halt_depth = INT_MAX;
    }
    _step_mode = s.mode;
    update_hook();
    return;
  }
  if (strcmp(name, "set_breakpoints") == 0) {
    set_breakpoints(message);
  } else if (strcmp(name, "evaluate") == 0) {
    const DynamicConfigValue* text = message.has("string") ? &message["string"] : nullptr;
    if (!text || !text->is_string()) {
      log_error("Lua", "Debugger \"evaluate\" without a string \"string\" ignored; usage: {\"type\": \"lua_debugger\", "
                       "\"command\": \"evaluate\", \"string\": \"<Lua expression or statement>\"}");
      return;
    }
    const std::string result = evaluate(text->to_string().c_str());
    TempAllocator ta;
    DynamicConfigValue reply(ta);
    start_reply(reply, "evaluate");
    reply["string"].set_string(text->to_string().c_str());
    reply["result"].set_string(result.c_str());
    _console.send(reply);
  } else {
    log_error("Lua", "Unknown debugger command %s", name);
  }
}

void LuaDebugger::set_breakpoints(const DynamicConfigValue& message) {
  const DynamicConfigValue* all = message.has("breakpoints") ? &message["breakpoints"] : nullptr;
  if (!all || !all->is_object()) {
    log_error("Lua", "Debugger \"set_breakpoints\" without a \"breakpoints\" object ignored; usage: %s",
              SET_BREAKPOINTS_USAGE);
    return;
  }
  // Everything is checked before anything changes.
  u32 count = 0;
  for (const auto& source : *all) {
    const DynamicConfigValue& lines = source.value;
    if (lines.is_nil())
      continue;
    if (!lines.is_array()) {
      log_error("Lua", "Debugger breakpoints of \"%s\" are not an array of lines, nothing changed; usage: %s",
                source.key.c_str(), SET_BREAKPOINTS_USAGE);
      return;
    }
    for (u32 i = 0; i < lines.size(); ++i) {
      if (!lines[i].is_integer() || lines[i].to_integer() < 1) {
        log_error("Lua", "Debugger breakpoint %u of \"%s\" is not a line from 1 to 2147483647, nothing changed; usage: %s",
                  i, source.key.c_str(), SET_BREAKPOINTS_USAGE);
        return;
      }
    }
    count += lines.size();
    if (count > MAX_BREAKPOINTS) {
      log_error("Lua", "Debugger breakpoints past %u, nothing changed; usage: %s", MAX_BREAKPOINTS,
                SET_BREAKPOINTS_USAGE);
      return;
    }
  }
  clear_breakpoints();
  for (const auto& source : *all) {
    const DynamicConfigValue& lines = source.value;
    for (u32 i = 0; lines.is_array() && i < lines.size(); ++i)
      add_breakpoint(source.key.c_str(), lines[i].to_integer());
  }
}

void LuaDebugger::add_breakpoint(const char* source, i32 line) {
  const auto name = _breakpoint_names.insert(BreakpointSource(source, line));
  _breakpoints.insert(Breakpoint{IdString32(name->source), line});
  _line_filter[(u32(line) >> 6) & 15] |= u64(1) << (u32(line) & 63);
  update_hook();
}

void LuaDebugger::clear_breakpoints() {
  _breakpoints.clear();
  _breakpoint_names.clear();
  memset(_line_filter, 0, sizeof _line_filter);
  update_hook();
}

void LuaDebugger::update_hook() {
  i32 mask = 0;
  if (_step_mode == STEP_OUT)
    mask = LUA_MASKCALL | LUA_MASKRET;
  else if (_step_mode != RUNNING)
    mask = LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE;
  if (!_breakpoints.empty())
    mask |= LUA_MASKLINE;
  if (mask == _hook_mask)
    return;
  // The environment runs the state interpreted while the hook is in force.
  _env.set_debug_hook(hook_function, mask);
  _hook_mask = mask;
}

bool LuaDebugger::at_breakpoint(lua_State* L, lua_Debug* ar) {
  const i32 line = ar->currentline;
  if (_breakpoints.empty() || line < 1 || !(_line_filter[(u32(line) >> 6) & 15] & (u64(1) << (u32(line) & 63))))
    return false;
  lua_getinfo(L, "S", ar);
  if (!ar->source || !ar->source[0])
    return false;
  return _breakpoints.has(Breakpoint{IdString32(ar->source + 1), line});
}

void LuaDebugger::hook(lua_State* L, lua_Debug* ar) {
  // What runs while halted (evaluated text) never halts again.
  if (_halted)
    return;
  const bool line_event = ar->event == LUA_HOOKLINE;
  switch (_step_mode) {
  case RUNNING:
    break;
  case BREAK:
    halt(L, ar);
    return;
  case STEP_INTO:
    lua_getinfo(L, "Sl", ar);
    if (ar->currentline != _halt_line || strcmp(ar->source, _halt_source.c_str()) != 0) {
      halt(L, ar);
      return;
    }
    break;
  case STEP_OVER:
    if (line_event && stack_depth(L) <= _halt_depth) {
      lua_getinfo(L, "S", ar);
      if (ar->currentline != _halt_line || strcmp(ar->source, _halt_source.c_str()) != 0) {
        halt(L, ar);
        return;
      }
    }
    break;
  case STEP_OUT: {
    // Tail calls replace frames and have no return events of their own, so the depth is counted
    // on the stack: the halted frame's return, or a line of a frame below it.
    const bool returning = ar->event == LUA_HOOKRET || ar->event == LUA_HOOKTAILRET;
    if (returning || line_event) {
      const i32 depth = stack_depth(L);
      if (returning ? depth <= _halt_depth : depth < _halt_depth) {
        halt(L, ar);
        return;
      }
    }
    break;
  }
  }
  if (line_event && at_breakpoint(L, ar))
    halt(L, ar);
}

void LuaDebugger::halt(lua_State* L, lua_Debug* ar) {
  lua_getinfo(L, "Sl", ar);
  // Nothing to show in a C function: a pending step stays pending.
  if (strcmp(ar->source, "=[C]") == 0)
    return;
  _step_mode = BREAK;
  _halt_source = String(ar->source);
  _halt_line = ar->currentline;
  // At a return the frame that goes on is the caller.
  const bool returning = ar->event == LUA_HOOKRET || ar->event == LUA_HOOKTAILRET;
  _halted_stack_depth = stack_depth(L);
  _halt_depth = _halted_stack_depth - (returning ? 1 : 0);
  _halted_state = L;
  _halted = true;
  {
    TempAllocator ta;
    DynamicConfigValue m(ta);
    start_reply(m, "halted");
    m["source"].set_string(ar->source);
    m["line"].set_integer(ar->currentline);
    _console.send(m);
  }
  send_callstack(L);
  while (_step_mode == BREAK) {
    _console.update_only("lua_debugger");
    if (_step_mode != BREAK)
      break;
    // Nobody is left to resume it (or the program is asked to end, from outside or by an
    // evaluated os.exit): the script goes on, and the breakpoints of the tool that left would
    // halt it again.
    if (_console.connection_count() == 0 || termination_requested() || exit_requested()) {
      _step_mode = RUNNING;
      clear_breakpoints();
      break;
    }
    sleep_milliseconds(HALT_PUMP_MILLISECONDS);
  }
  _halted = false;
  _halted_state = nullptr;
  TempAllocator ta;
  DynamicConfigValue m(ta);
  start_reply(m, "running");
  _console.send(m);
}

void LuaDebugger::send_callstack(lua_State* L) {
  TempAllocator ta;
  DynamicConfigValue m(ta);
  start_reply(m, "callstack");
  DynamicConfigValue& stack = m["stack"];
  stack.make_array();
  lua_Debug ar;
  for (i32 level = 0; lua_getstack(L, level, &ar); ++level) {
    lua_getinfo(L, "Snl", &ar);
    DynamicConfigValue& e = stack.push_back();
    e["source"].set_string(ar.source);
    e["line"].set_integer(ar.currentline);
    if (ar.name)
      e["function"].set_string(ar.name);
    e["function_start_line"].set_integer(ar.linedefined);
  }
  _console.send(m);
}

i32 LuaDebugger::halted_level(lua_State* L) const {
  if (!_halted || L != _halted_state)
    return -1;
  return stack_depth(L) - _halted_stack_depth;
}

// The local named by argument 1 as the evaluated text sees it: the halted function's, then its
// callers'; within a function the last active local of the name, the one its code sees. Its
// index, with ar set to its level; 0 when there is none (or nothing is halted on L).
int LuaDebugger::find_local(lua_State* L, lua_Debug* ar) {
  const LuaDebugger* d = static_cast<const LuaDebugger*>(lua_touserdata(L, lua_upvalueindex(1)));
  const char* name = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
  const i32 first = name ? d->halted_level(L) : -1;
  for (i32 level = first; level >= 0 && lua_getstack(L, level, ar); ++level) {
    // A C function's frame holds no local of a script's, only what that function works on.
    if (!lua_getinfo(L, "S", ar) || strcmp(ar->what, "C") == 0)
      continue;
    int found = 0;
    for (int i = 1;; ++i) {
      const char* local = lua_getlocal(L, ar, i);
      if (!local)
        break;
      lua_pop(L, 1);
      // Slots the runtime keeps ("(*temporary)", "(for index)") are no script's locals.
      if (local[0] != '(' && strcmp(local, name) == 0)
        found = i;
    }
    if (found)
      return found;
  }
  return 0;
}

// (name) -> true and the value, or false.
int LuaDebugger::get_local(lua_State* L) {
  lua_Debug ar;
  const int i = find_local(L, &ar);
  lua_pushboolean(L, i != 0);
  if (!i)
    return 1;
  lua_getlocal(L, &ar, i);
  return 2;
}

// (name, value) -> whether a local took the value.
int LuaDebugger::set_local(lua_State* L) {
  lua_Debug ar;
  const int i = find_local(L, &ar);
  if (i) {
    lua_settop(L, 2);
    lua_setlocal(L, &ar, i);
  }
  lua_pushboolean(L, i != 0);
  return 1;
}

std::string LuaDebugger::evaluate(const char* text) {
  lua_State* L = _halted ? _halted_state : _state;
  const int top = lua_gettop(L);
  // The halted function's temporaries stay as they are: only what the evaluation makes goes.
  const LuaEnvironment::TemporaryMarks marks = _env.temporary_marks();
  std::string result;
  if (_halted)
    let_hooks_run_inside_the_hook(L);
  {
    // The text and its conversion run within the budget of text from outside.
    const LuaEnvironment::Budget budget(_env, LuaEnvironment::TEXT_BUDGET_SECONDS, _instruction_budget);
    result = run_evaluation(L, text);
  }
  _env.release_temporaries(marks);
  lua_settop(L, top);
  return result;
}

// A protected call of script code, within the environment's memory limit (the debugger's own
// work around it, in a halt too, is not limited).
int LuaDebugger::run_script(lua_State* L, int arguments) {
  const LuaEnvironment::ScriptRun run(_env);
  return lua_pcall(L, arguments, LUA_MULTRET, 0);
}

std::string LuaDebugger::run_evaluation(lua_State* L, const char* text) {
  const int top = lua_gettop(L);
  if (load_console_text(L, text) != 0)
    return error_text(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, _evaluation_environment);
  lua_setfenv(L, -2);
  if (run_script(L, 0) != 0)
    return error_text(L);
  lua_settop(L, top + 1);  // the first result, nil when there is none
  for (const char* converter : {"to_console_line", "tostring"}) {
    // A converter whose reading fails (a strict mode for globals) is none.
    if (!push_global(L, converter) || lua_isnil(L, -1)) {
      lua_pop(L, 1);
      continue;
    }
    lua_pushvalue(L, top + 1);
    const int base = lua_gettop(L) - 2;
    if (run_script(L, 1) != 0)
      return error_text(L);
    // Its last result, nil when there is none.
    if (lua_gettop(L) == base)
      lua_pushnil(L);
    return value_text(L, -1);
  }
  return value_text(L, top + 1);
}

}  // namespace tundra
