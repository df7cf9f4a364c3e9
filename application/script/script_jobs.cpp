/*
 * Runs named Lua functions over units on the pool's threads, each thread in a Lua environment of
 * its own. Calls from the main environment queue entries in ScriptJobs; run_jobs binds them as
 * workload streams, and the kernel calls each function in the environment of whichever thread
 * takes the chunk. That environment sits in a thread-local pointer, so it is made, used and
 * destroyed by jobs broadcast to every thread. It has to exist before a run, or the thread's jobs
 * are reported as failed. Each environment's unit moves are also listed in ScriptJobs, which hands
 * them over once the run has been waited for.
 */
#include "application/script/script_jobs.h"

#include <lua.hpp>

#include <cstring>

#include "application/script/interface/if_script.h"
#include "application/script/interface/if_world_unit.h"
#include "application/script/lua_environment.h"
#include "application/world/unit.h"
#include "application/world/unit_resource.h"
#include "foundation/collection/vector.inl"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/thread/job_manager.h"

namespace tundra {
namespace {

// Indices of the kernel's inputs. run_jobs binds them and script_job_kernel reads them, so both
// must use the same ones.
enum Stream : i32 { JOBS = 0, GLOBALS = 1 };

// A pool thread's environment and the units its scripts moved.
struct JobEnvironment {
  JobEnvironment(Allocator& a, ResourceManager& resources)
      : environment(&resources, LuaEnvironment::DEFAULT_MEMORY_LIMIT, &a), moves(a) {}
  LuaEnvironment environment;
  UnitMoves moves;
};

// Set and cleared on the owning thread alone. Another thread's environment cannot be reached
// through it, which is why all work on environments goes through broadcast.
thread_local JobEnvironment* t_script_environment = nullptr;

// The copy includes the terminator, so "move" takes 5 bytes. The caller owns it and must give it
// back to the same allocator.
char* copy_text(Allocator& a, const char* text) {
  const u32 n = u32(strlen(text)) + 1;
  char* copy = static_cast<char*>(a.allocate(n, 1));
  memcpy(copy, text, n);
  return copy;
}

// Sets the globals of the ScriptJobs given as light userdata at 1 (runs protected).
int set_job_globals(lua_State* L) {
  static_cast<const ScriptJobs*>(engine_call_argument(L))->set_globals(L);
  return 0;
}

// The kernel of "script_job": stream JOBS holds the chunk's jobs, stream GLOBALS the ScriptJobs
// itself (stride 0), whose globals every chunk sets first.
void script_job_kernel(WorkloadStreams streams) {
  const WorkloadStream& job_stream = streams.input(JOBS);
  const WorkloadStream& global_stream = streams.input(GLOBALS);
  const auto* jobs = static_cast<const ScriptJobEntry*>(job_stream.data);
  auto* owner = static_cast<ScriptJobs*>(global_stream.data);
  const u32 n = streams.count();
  if (!jobs || !owner)
    return;  // a stream was missing (reported)
  LuaEnvironment* env = script_job::environment();
  if (!env) {
    // Without a Lua state nothing can be called, yet each job is still counted as failed, so the
    // run completes and the loss is logged.
    for (u32 i = 0; i < n; ++i)
      owner->job_failed(jobs[i].function, jobs[i].unit, "this thread has no job environment");
    return;
  }
  lua_State* L = env->state();
  lua_settop(L, 0);
  // Setting and reading globals (raw) may fail for want of memory: every job that needed them
  // fails with the error, on the thread's stack, never out of the kernel.
  if (engine_pcall(L, set_job_globals, owner) != 0) {
    // The text belongs to the error object on the Lua stack, so the stack is emptied only after
    // the last job has been reported.
    const char* text = lua_tostring(L, -1);
    for (u32 i = 0; i < n; ++i)
      owner->job_failed(jobs[i].function, jobs[i].unit, text ? text : "(error object is not a string)");
    lua_settop(L, 0);
    return;
  }
  // Null equals no job's name, so the first job always looks its function up.
  const char* current = nullptr;
  bool found = false;
  LuaStack stack(L, 0);
  for (u32 i = 0; i < n; ++i) {
    const ScriptJobEntry& job = jobs[i];
    env->clear_temporaries();
    // The run shares one copy of each name, so equal names are equal pointers.
    if (job.function != current) {
      // Empties the stack so that the lookup's result lands at index 1: the function when found,
      // otherwise the error. Both stay there for following jobs of the same name: the sequence a,
      // a, b makes two lookups, and a missing function is reported for each of its jobs without
      // searching again.
      lua_settop(L, 0);
      found = push_global(L, job.function);
      current = job.function;
    }
    if (!found) {
      const char* text = lua_tostring(L, 1);
      owner->job_failed(job.function, job.unit, text ? text : "(error object is not a string)");
      continue;
    }
    // lua_pcall consumes the function and its argument, so a copy is called and the original stays
    // at index 1 for the next job.
    lua_pushvalue(L, 1);
    stack.push_unit_reference(job.unit);
    int status;
    {
      const LuaEnvironment::ScriptRun run(*env);
      // One argument and no results: success leaves just the cached function on the stack, failure
      // adds one error object above it.
      status = lua_pcall(L, 1, 0, 0);
    }
    if (status != 0) {
      const char* text = lua_tostring(L, -1);
      owner->job_failed(job.function, job.unit, text ? text : "(error object is not a string)");
      // Drops the error object, after its text has been logged, and keeps the function.
      lua_settop(L, 1);
      // What the job held is garbage now, but the runtime's collector makes no progress while
      // every allocation fails at the limit: collected at once, so the next job has it back.
      if (status == LUA_ERRMEM)
        lua_gc(L, LUA_GCCOLLECT, 0);
    }
    env->close_profiler_scopes();
  }
  lua_settop(L, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The thread's environment

LuaEnvironment* script_job::environment() { return t_script_environment ? &t_script_environment->environment : nullptr; }

UnitMoves* script_job::unit_moves() { return t_script_environment ? &t_script_environment->moves : nullptr; }

void script_job::create_environment(Allocator& allocator, ResourceManager& resources) {
  XASSERT(t_script_environment == nullptr);
  JobEnvironment* e = allocator.make_new<JobEnvironment>(allocator, resources);
  // Switched on before the script interface is loaded, so the interface already loads under this
  // rule.
  e->environment.set_lookup_only(true);
  load_job_script_interface(e->environment, e->moves);
  lua_settop(e->environment.state(), 0);
  t_script_environment = e;
}

// Must run on the thread that made the environment, with the allocator it was made in.
void script_job::destroy_environment(Allocator& allocator) {
  XASSERT(t_script_environment != nullptr);
  allocator.make_delete(t_script_environment);
  t_script_environment = nullptr;
}

// ---------------------------------------------------------------------------------------------
// ScriptJobs

ScriptJobs::ScriptJobs(JobManager& jobs, Allocator& environments, ResourceManager& resources)
    : _allocator("script_jobs", *default_allocator(), true), _jobs(_allocator), _globals(_allocator),
      _names(_allocator), _job_manager(&jobs), _workload("script_job", 0), _environments(&environments),
      _resources(&resources), _required(_allocator), _moves(_allocator) {
  _workload.set_kernel(script_job_kernel);
}

// The name texts are raw allocations that the vectors do not own, so clear frees them before the
// vectors give up their storage. The threads' environments are not destroyed here;
// shutdown_script_jobs does that.
ScriptJobs::~ScriptJobs() noexcept(false) {
  clear();
  _jobs.set_capacity(0);
  _globals.set_capacity(0);
  _names.set_capacity(0);
  _required.set_capacity(0);
  _moves.set_capacity(0);
}

// Returns the text itself, not its slot in _names, so the pointer survives growth of the vector
// and lasts until clear. Queuing "move", "move", "turn" makes two copies, and the first two
// entries share one pointer, which the kernel's pointer comparison relies on.
const char* ScriptJobs::job_name(const char* function) {
  // Runs mostly name few functions: the newest first.
  for (u32 i = _names.size(); i > 0; --i)
    if (strcmp(_names[i - 1], function) == 0)
      return _names[i - 1];
  return _names.push_back(copy_text(_allocator, function));
}

void ScriptJobs::add_job(const char* function, UnitReference unit) {
  _jobs.push_back(ScriptJobEntry{job_name(function), unit});
}

// Duplicates are not merged. set_globals writes the entries in queue order, so after "dt" is set
// to 0.1 and then 0.2 the jobs read 0.2.
void ScriptJobs::set_job_global(const char* name, f32 value) {
  _globals.push_back(ScriptJobGlobal{copy_text(_allocator, name), 1, value});
}

// Has to run inside a protected call, since pushing a string or adding a table key can raise a
// memory error.
void ScriptJobs::set_globals(lua_State* L) const {
  // Raw: a metatable a job script gave its globals runs no code on the engine's behalf.
  for (const ScriptJobGlobal& g : _globals) {
    lua_pushstring(L, g.name);
    lua_pushnumber(L, g.value);
    lua_rawset(L, LUA_GLOBALSINDEX);
  }
}

void ScriptJobs::run_jobs() {
  if (!_jobs.empty()) {
    // Relaxed order is enough for the counter: it is reset before the jobs start and read after
    // the wait.
    _failures.store(0, std::memory_order_relaxed);
    WorkloadStreams streams = _workload.streams();
    streams.set_input(JOBS, {_jobs.data(), _jobs.size(), sizeof(ScriptJobEntry)});
    // One element with stride 0 gives every chunk the same ScriptJobs pointer, while the job
    // stream advances by one entry per job.
    streams.set_input(GLOBALS, {this, 1, 0});
    _workload.set_count(_jobs.size());
    // The streams point into _jobs and this object, so neither may change before the wait returns.
    _job_manager->wait(_job_manager->run(_workload));
    // Only after the wait, because until then the threads may still be adding moves.
    for (UnitMoves* moves : _moves)
      moves->hand_over();
    // With 13 failures, job_failed has logged 10 and this line reports 3 more.
    const u32 failures = _failures.load(std::memory_order_relaxed);
    if (failures > MAX_LOGGED_ERRORS)
      log_error("[Lua]", "Script job errors: %u more in this run", failures - MAX_LOGGED_ERRORS);
  }
  // Also done when no job was queued, so globals set for an empty run do not carry over into the
  // next.
  clear();
}

// The unit is named by its resource, as the author wrote it; the main thread waits for the run, so
// the units stand as they are while a job reads them.
void ScriptJobs::job_failed(const char* function, UnitReference unit, const char* text) {
  // Called from several threads at once. fetch_add returns the count before the increment, so 0 to
  // 9 are logged, and later failures are still counted for the summary.
  if (_failures.fetch_add(1, std::memory_order_relaxed) >= MAX_LOGGED_ERRORS)
    return;
  // Null when the unit no longer exists; the message then falls back to the reference's index and
  // generation.
  const Unit* u = UnitReference::resolve(unit);
  if (u && u->_resource)
    log_error("[Lua]", "Script job error %s (job function %s, a unit of %s)", text, function,
              u->_resource->name.report_name());
  else
    log_error("[Lua]", "Script job error %s (job function %s, unit %u generation %u)", text, function, unit.index(),
              unit.generation());
}

// The job entries point into the names freed here, so both lists must go together. The required
// modules are kept.
void ScriptJobs::clear() {
  _jobs.clear();
  for (ScriptJobGlobal& g : _globals)
    _allocator.deallocate(g.name);
  _globals.clear();
  for (char* name : _names)
    _allocator.deallocate(name);
  _names.clear();
}

// The data pointer is passed on as it is. Without waiting, what it points to must live until the
// last thread has run the job.
void ScriptJobs::broadcast(void (*function)(const JobContext*), const char* name, void* data, bool wait) {
  const u32 key = _job_manager->run_on_all_threads(Job{function, data, name, 0});
  if (wait)
    _job_manager->wait(key);
}

void ScriptJobs::init_job(const JobContext* context) {
  ScriptJobs& jobs = *static_cast<ScriptJobs*>(context->data);
  // Guards _moves, and is held during creation too, so environments are made one at a time.
  ScopedLock lock(&jobs._create_lock);
  script_job::create_environment(*jobs._environments, *jobs._resources);
  jobs._moves.push_back(script_job::unit_moves());
}

void ScriptJobs::shutdown_job(const JobContext* context) {
  ScriptJobs& jobs = *static_cast<ScriptJobs*>(context->data);
  {
    // The moves leave the list before their environment is destroyed, so run_jobs never reaches
    // freed ones.
    ScopedLock lock(&jobs._create_lock);
    if (UnitMoves* moves = script_job::unit_moves())
      jobs._moves.erase(moves);
  }
  script_job::destroy_environment(*jobs._environments);
}

void ScriptJobs::require_job(const JobContext* context) {
  LuaEnvironment* env = script_job::environment();
  if (!env)
    return;
  const char* name = static_cast<const char*>(context->data);
  lua_State* L = env->state();
  // The module's results or its error stay on the stack until the text has been logged; then the
  // old height is restored.
  const int top = lua_gettop(L);
  const LuaStack result = env->require(name);
  if (result.error) {
    const char* text = lua_tostring(L, result.index(1));
    log_error("Lua", "Cannot require the module %s in a job environment: %s", name, text ? text : "");
  }
  lua_settop(L, top);
}

void ScriptJobs::reload_job(const JobContext* context) {
  ScriptJobs& jobs = *static_cast<ScriptJobs*>(context->data);
  LuaEnvironment* env = script_job::environment();
  if (!env)
    return;
  String error(jobs._allocator);
  if (env->reload_packages(&error))
    return;
  log_error("Lua", "A module run again in a job environment failed: %s", error.c_str());
  // Every failure is logged above, but only the first thread to get here stores its text for the
  // caller.
  ScopedLock lock(&jobs._create_lock);
  if (!jobs._reload_failed) {
    jobs._reload_failed = true;
    jobs._reload_error = error;
  }
}

void ScriptJobs::start_environments() { broadcast(init_job, "init_script_job", this, false); }

void ScriptJobs::shutdown_script_jobs() { broadcast(shutdown_job, "shutdown_script_job", this, true); }

// Expects threads without an environment, since making a second one is fatal. With no required
// modules nothing is waited for, and the environments may still be in the making on return.
void ScriptJobs::init_script_jobs() {
  start_environments();
  for (const String& name : _required)
    broadcast(require_job, "require_job", const_cast<char*>(name.c_str()), true);
}

// The jobs get the kept copy instead of the caller's text. It is remembered whether or not the
// require succeeds, and a name given twice is required twice by init_script_jobs.
void ScriptJobs::job_thread_require(const char* name) {
  const String& kept = _required.push_back(String(_allocator, name));
  broadcast(require_job, "require_job", const_cast<char*>(kept.c_str()), true);
}

// The flag is reset before the jobs are queued. On success the caller's string is left untouched.
bool ScriptJobs::reload_environments(String* error) {
  _reload_failed = false;
  broadcast(reload_job, "reload_job", this, true);
  if (_reload_failed && error)
    *error = _reload_error;
  _reload_error.clear();
  return !_reload_failed;
}

// ---------------------------------------------------------------------------------------------
// The module "Game"

namespace {

// The first upvalue is the ScriptJobs pointer bound by register_game_module.
ScriptJobs& jobs_of(lua_State* L) { return *static_cast<ScriptJobs*>(lua_touserdata(L, lua_upvalueindex(1))); }

int game_add_job(lua_State* L) {
  LuaStack s(L, 0);
  const char* function = s.get_string(1);
  if (!s.get_unit(2))
    return luaL_error(L, "Accessing a deleted unit.");
  jobs_of(L).add_job(function, s.get_unit_reference(2));
  return 0;
}

int game_set_job_global(lua_State* L) {
  LuaStack s(L, 0);
  const char* name = s.get_string(1);
  // lua_isnumber also accepts strings that convert, so "0.5" passes and is stored as 0.5. The
  // value is then narrowed to f32.
  if (!lua_isnumber(L, 2))
    return luaL_error(L, "Only floats are supported");
  jobs_of(L).set_job_global(name, f32(lua_tonumber(L, 2)));
  return 0;
}

int game_run_jobs(lua_State* L) {
  jobs_of(L).run_jobs();
  return 0;
}

int game_job_thread_require(lua_State* L) {
  LuaStack s(L, 0);
  jobs_of(L).job_thread_require(s.get_string(1));
  return 0;
}

}  // namespace

// The functions keep the address of jobs, so it must outlive every call a script of this
// environment can make to them.
void register_game_module(LuaEnvironment& env, ScriptJobs& jobs) {
  env.add_module_function("Game", "add_job", game_add_job, &jobs);
  env.add_module_function("Game", "set_job_global", game_set_job_global, &jobs);
  env.add_module_function("Game", "run_jobs", game_run_jobs, &jobs);
  env.add_module_function("Game", "job_thread_require", game_job_thread_require, &jobs);
}

}  // namespace tundra
