#pragma once

#include <atomic>

#include "application/script/lua_stack.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/thread/workload.h"
#include "platform/os/critical_section.h"

namespace tundra {

class JobManager;
class LuaEnvironment;
class ResourceManager;
class UnitMoves;

// A queued script job: the function's name (a text of the run's name list) and its unit.
struct ScriptJobEntry {
  const char* function;
  UnitReference unit;
};

// A global set in every job environment before a run; numbers only (type 1).
struct ScriptJobGlobal {
  char* name;
  u32 type;
  f32 value;
};

// The calling thread's job environment.
namespace script_job {

// Null when the thread has none.
LuaEnvironment* environment();
// The units the scripts of the thread's environment moved since the last hand-over; null when
// the thread has no environment.
UnitMoves* unit_moves();
// Makes the thread's environment in the allocator: the job modules, scripts taken only when
// online. Fatal when the thread has one.
void create_environment(Allocator& allocator, ResourceManager& resources);
// Fatal when the thread has none.
void destroy_environment(Allocator& allocator);

}  // namespace script_job

// Script functions run in parallel, one call per unit. The main environment queues jobs (a global
// function's name and a unit) and numeric globals through the Lua module "Game"; a run hands them
// to the pool as the workload "script_job" and waits. Every pool thread (workers, the main thread
// and the render thread) runs its part in a job environment of its own: the math modules, Unit,
// Profiler, Script and tostring, and the modules named with Game.job_thread_require.
//
// A job function gets its unit's reference. What jobs do to their units stays with the unit;
// the units they moved join their worlds' update lists after the run. Every job of a run is
// called, whatever the others do; the run logs failing jobs on "[Lua]" naming the function and the unit, the first
// MAX_LOGGED_ERRORS of them, then how many more there were. Profiler scopes a job leaves open
// are closed after it.
//
// Environments are made and destroyed by jobs queued to every pool thread, in the thread's
// order: made at start (not waited for), rebuilt with the required modules by init_script_jobs,
// destroyed by shutdown_script_jobs (waited for). Job environments take scripts only when online,
// through a lookup that leaves the resource manager unchanged, so they require and reload only
// while the main thread waits for them.
//
// Main thread only, apart from what the jobs do.
class ScriptJobs {
public:
  static constexpr u32 MAX_LOGGED_ERRORS = 10;

  // Environments are made in `environments` (thread-safe) over the resource manager.
  ScriptJobs(JobManager& jobs, Allocator& environments, ResourceManager& resources);
  ~ScriptJobs() noexcept(false);
  ScriptJobs(const ScriptJobs&) = delete;
  ScriptJobs& operator=(const ScriptJobs&) = delete;

  void add_job(const char* function, UnitReference unit);
  void set_job_global(const char* name, f32 value);
  // Runs the queued jobs, waits, and forgets the jobs and the globals.
  void run_jobs();
  u32 job_count() const { return _jobs.size(); }

  // Makes an environment on every pool thread; not waited for.
  void start_environments();
  // Destroys every thread's environment; waited for.
  void shutdown_script_jobs();
  // Makes them again and requires in them every module named to job_thread_require, in order.
  void init_script_jobs();
  // Requires the module in every thread's environment and remembers it for init_script_jobs.
  void job_thread_require(const char* name);
  // Runs every loaded module again in every thread's environment; waited for. Each failure is
  // logged on "Lua"; false when one failed, error (a dynamic string) then getting the first.
  bool reload_environments(String* error = nullptr);

  // Called by the jobs: the run's globals set in a job state, and a failed job.
  void set_globals(lua_State* L) const;
  void job_failed(const char* function, UnitReference unit, const char* text);

private:
  static void init_job(const struct JobContext* context);
  static void shutdown_job(const struct JobContext* context);
  static void require_job(const struct JobContext* context);
  static void reload_job(const struct JobContext* context);
  void broadcast(void (*function)(const struct JobContext*), const char* name, void* data, bool wait);
  // The run's copy of the name, shared by every job that names it.
  const char* job_name(const char* function);
  void clear();

  TraceAllocator _allocator;
  Vector<ScriptJobEntry> _jobs;
  Vector<ScriptJobGlobal> _globals;
  Vector<char*> _names;  // the function names of the queued jobs
  JobManager* _job_manager;
  Workload _workload;
  Allocator* _environments;
  ResourceManager* _resources;
  CriticalSection _create_lock;
  Vector<String> _required;
  Vector<UnitMoves*> _moves;  // of every live environment, under _create_lock
  // The first failure of reload_environments, under _create_lock while its jobs run.
  bool _reload_failed = false;
  String _reload_error{_allocator};
  std::atomic<u32> _failures{0};
};

// The module "Game" of the main environment over the script jobs: add_job (function name, unit),
// set_job_global (name, number), run_jobs () and job_thread_require (module name).
void register_game_module(LuaEnvironment& env, ScriptJobs& jobs);

}  // namespace tundra
