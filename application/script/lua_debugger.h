#pragma once

#include <string>

#include "foundation/collection/set.h"
#include "foundation/collection/string.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/utility/id_string.h"

struct lua_State;
struct lua_Debug;

namespace tundra {

class ConsoleServer;
class DynamicConfigValue;
class LuaEnvironment;

// The remote debugger of one environment's scripts. A tool on the console sends it messages of
// type "lua_debugger": breakpoints by source name and line, break, step into, over and out,
// continue, and text to evaluate while a script is halted. It answers with messages of the same
// type: "halted" (source and line), "callstack", "running" and "evaluate".
//
// A halted script stays inside the Lua hook on the thread that runs it, which pumps the console
// (debugger messages only; the others wait until the script goes on) until the tool resumes it or
// the last client disconnects; a disconnection also drops every breakpoint. Evaluated text sees
// the halted function's locals first (and then its callers'), the globals otherwise.
//
// While no breakpoint exists and no step is pending no hook is installed and the JIT runs; any
// hook switches the JIT off and flushes its traces, since compiled code reports no lines.
//
// Console messages are outside input: a malformed one is logged on "Lua" with its usage and
// changes nothing. The debugger lives on the thread that runs the environment and pumps the
// console.
class LuaDebugger {
public:
  // Most environments debugged at once in the process.
  static constexpr u32 MAX_DEBUGGED_STATES = 10;
  // Most breakpoints one "set_breakpoints" may give.
  static constexpr u32 MAX_BREAKPOINTS = 10000;
  // Between two pumps of a halt.
  static constexpr u32 HALT_PUMP_MILLISECONDS = 2;

  enum StepMode : i32 { RUNNING = 0, BREAK = 1, STEP_INTO = 2, STEP_OVER = 3, STEP_OUT = 4 };

  // Registers the console receiver "lua_debugger". `backing` null: the debug allocator. A
  // debugger more than MAX_DEBUGGED_STATES at once is fatal.
  LuaDebugger(LuaEnvironment& env, ConsoleServer& console, Allocator* backing = nullptr);
  ~LuaDebugger() noexcept(false);
  LuaDebugger(const LuaDebugger&) = delete;
  LuaDebugger& operator=(const LuaDebugger&) = delete;

  // One console message of type "lua_debugger".
  void handle_command(const DynamicConfigValue& message);
  // A hook event of the environment's state or of one of its coroutines.
  void hook(lua_State* L, lua_Debug* ar);
  // Halts at the event (not in a C function) until the tool resumes.
  void halt(lua_State* L, lua_Debug* ar);
  // Runs the text (as an expression when "return " and the text compile) in the evaluation
  // environment, on the halted thread while halted; the result's text or the error message.
  std::string evaluate(const char* text);

  void add_breakpoint(const char* source, i32 line);
  void clear_breakpoints();
  // Installs the hook the step mode and the breakpoints need, when it differs from the one in
  // force.
  void update_hook();

  // Evaluated text runs within the environment's budget of time for text from outside; it also
  // fails with a Lua error once it ran this many instructions (0: no such limit), for callers
  // that want runs that do not depend on the machine's speed.
  void set_instruction_budget(u32 instructions) { _instruction_budget = instructions; }

  StepMode step_mode() const { return _step_mode; }
  i32 hook_mask() const { return _hook_mask; }
  u32 breakpoint_count() const { return _breakpoints.size(); }
  bool is_halted() const { return _halted; }

private:
  struct Breakpoint {
    IdString32 source;
    i32 line;
    bool operator<(const Breakpoint& o) const {
      return source.id() != o.source.id() ? source.id() < o.source.id() : line < o.line;
    }
  };
  struct BreakpointSource {
    explicit BreakpointSource(Allocator& a) : source(a), line(0) {}
    BreakpointSource(const char* s, i32 l) : source(s), line(l) {}
    String source;
    i32 line;
    bool operator<(const BreakpointSource& o) const {
      return source != o.source ? source < o.source : line < o.line;
    }
  };

  static void receive(void* user_data, DynamicConfigValue& message);
  static int get_local(lua_State* L);
  static int set_local(lua_State* L);
  static int find_local(lua_State* L, lua_Debug* ar);
  // The level of the halted function on L's stack as a C function called there sees it; -1 when
  // nothing is halted on L.
  i32 halted_level(lua_State* L) const;
  bool at_breakpoint(lua_State* L, lua_Debug* ar);
  void set_breakpoints(const DynamicConfigValue& message);
  void send_callstack(lua_State* L);
  std::string run_evaluation(lua_State* L, const char* text);
  int run_script(lua_State* L, int arguments);

  LuaEnvironment& _env;
  lua_State* _state;
  ConsoleServer& _console;
  TraceAllocator _allocator;
  Set<Breakpoint> _breakpoints;
  // Owns the texts the breakpoint ids point at.
  Set<BreakpointSource> _breakpoint_names;
  // A bit per line modulo 1024 of some breakpoint: most line events need no lookup.
  u64 _line_filter[16];
  i32 _hook_mask;
  StepMode _step_mode;
  // Where the last halt stood: source as Lua gives it, line, and stack depth of the frame that
  // is current after the halted event.
  String _halt_source;
  i32 _halt_line;
  i32 _halt_depth;
  // The stack depth at the halted event, the halted function's frame on top.
  i32 _halted_stack_depth;
  lua_State* _halted_state;
  bool _halted;
  u32 _instruction_budget;
  // Registry reference of the evaluation environment table.
  i32 _evaluation_environment;
};

}  // namespace tundra
