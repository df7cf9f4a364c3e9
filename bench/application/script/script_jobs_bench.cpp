// Script jobs: 10,000 calls of a job function doing vector maths, run as script jobs on 1, 2, 4
// and 8 pool threads against the same function called in a loop of the main environment; and the
// memory of nine job environments against nine bare Lua states with the standard libraries.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "application/script/interface/if_math.h"
#include "application/script/lua_environment.h"
#include "application/script/lua_resource.h"
#include "application/script/script_jobs.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "foundation/thread/thread_registry.h"

namespace tundra {
namespace {

constexpr u32 JOBS = 10000;

const char* const JOB_SCRIPT = R"(
  function work(unit)
    local v = Vector3(1, 2, 3)
    for i = 1, 20 do
      v = Vector3.normalize(v + Vector3.cross(v, Vector3(0, 0, 1)) * 0.1)
    end
    return v
  end
)";

// The stand-in unit every job names (no binding reads it).
u64 g_stand_in = 0;
const UnitReferenceSlot g_slot = {1, reinterpret_cast<Unit*>(&g_stand_in)};

// Script jobs over a pool of `threads` threads (workers and this one), the module "bench/jobs"
// online and required everywhere, and the main environment with the same module.
struct Jobs {
  explicit Jobs(u32 threads) {
    if (!thread_allocator())
      create_thread_allocator();
    registry = std::make_unique<ThreadRegistry>("main");
    profiler = std::make_unique<Profiler>(*default_allocator(), registry.get());
    create_thread_profiler(*default_allocator(), *profiler);
    loader = std::make_unique<ResourceLoader>(*registry, nullptr);
    resources = std::make_unique<ResourceManager>(*loader);
    resources->register_type("lua", {nullptr, lua_resource::load, lua_resource::unload, nullptr, nullptr, nullptr});
    u32 size;
    void* bytes = lua_resource::compile_source(*default_allocator(), JOB_SCRIPT, u32(strlen(JOB_SCRIPT)),
                                               "bench/jobs.lua", true, size);
    resources->set("lua", IdString64("bench/jobs"), *default_allocator(), bytes);
    pool = std::make_unique<ThreadPool>(threads - 1, *registry, *profiler);
    pool->add_thread(u32(current_thread_id()));
    jobs = std::make_unique<JobManager>(*pool);
    env = std::make_unique<LuaEnvironment>(resources.get());
    load_math_interface(*env);
    script_jobs = std::make_unique<ScriptJobs>(*jobs, *default_allocator(), *resources);
    script_jobs->start_environments();
    register_game_module(*env, *script_jobs);
    set_unit_reference_table(&g_slot, 1);
    LuaStack(env->state(), 0).push_unit_reference(UnitReference(1 << 16));
    lua_setglobal(env->state(), "unit");
    run("require 'bench/jobs' Game.job_thread_require('bench/jobs')");
  }
  ~Jobs() {
    script_jobs->shutdown_script_jobs();
    script_jobs.reset();
    env.reset();
    set_unit_reference_table(nullptr, 0);
    jobs.reset();
    pool.reset();
    resources->unload("lua", IdString64("bench/jobs"), *default_allocator());
    resources.reset();
    loader.reset();
    destroy_thread_profiler(*default_allocator());
    profiler.reset();
    registry.reset();
  }
  void run(const char* code) {
    if (env->execute_string(code).error)
      fprintf(stderr, "%s\n", lua_tostring(env->state(), -1));
    lua_settop(env->state(), 0);
  }

  std::unique_ptr<ThreadRegistry> registry;
  std::unique_ptr<Profiler> profiler;
  std::unique_ptr<ResourceLoader> loader;
  std::unique_ptr<ResourceManager> resources;
  std::unique_ptr<ThreadPool> pool;
  std::unique_ptr<JobManager> jobs;
  std::unique_ptr<LuaEnvironment> env;
  std::unique_ptr<ScriptJobs> script_jobs;
};

void BM_ScriptJobs(benchmark::State& state) {
  Jobs j(u32(state.range(0)));
  for (auto _ : state)
    j.run("for i = 1, 10000 do Game.add_job('work', unit) end Game.run_jobs()");
  state.SetItemsProcessed(state.iterations() * JOBS);
}
BENCHMARK(BM_ScriptJobs)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer: the same calls in the main environment, its temporaries emptied as often as the jobs'.
void BM_SerialCallsInTheMainEnvironment(benchmark::State& state) {
  Jobs j(1);
  j.env->add_module_function("Bench", "clear", [](lua_State* L) {
    LuaEnvironment::of(L).clear_temporaries();
    return 0;
  });
  for (auto _ : state)
    j.run("for i = 1, 10000 do Bench.clear() work(unit) end");
  state.SetItemsProcessed(state.iterations() * JOBS);
}
BENCHMARK(BM_SerialCallsInTheMainEnvironment)->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident bytes of the process.
u64 resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    fclose(f);
  }
  return u64(resident) * u64(sysconf(_SC_PAGESIZE));
}

// Nine job environments (eight workers and this thread) as the game makes them.
void BM_NineJobEnvironments(benchmark::State& state) {
  for (auto _ : state) {
    const u64 before = resident_bytes();
    Jobs j(9);
    j.run("Game.run_jobs()");
    state.counters["resident_bytes"] = f64(resident_bytes() - before);
  }
}
BENCHMARK(BM_NineJobEnvironments)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer: nine bare states with the standard libraries.
void BM_NineBareLuaStates(benchmark::State& state) {
  for (auto _ : state) {
    const u64 before = resident_bytes();
    lua_State* states[9];
    for (lua_State*& L : states) {
      L = luaL_newstate();
      luaL_openlibs(L);
    }
    state.counters["resident_bytes"] = f64(resident_bytes() - before);
    for (lua_State* L : states)
      lua_close(L);
  }
}
BENCHMARK(BM_NineBareLuaStates)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra
