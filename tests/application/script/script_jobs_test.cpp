#include "application/script/script_jobs.h"

#include <lua.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "tests/application/script/lua_fixture.h"
#include "tests/support/log_capture.h"

namespace tundra {
namespace {

constexpr u32 UNITS = 8;

// Script jobs over a pool of a chosen number of workers besides the test's thread, with the Game
// module in the fixture's environment and units 0 to UNITS - 1 as the globals u0, u1, ... (the
// units are stand-ins that no binding reads).
class ScriptJobsTest : public test::LuaTest {
protected:
  void start(u32 workers) {
    profiler = allocator.make_new<Profiler>(allocator, registry.get());
    create_thread_profiler(allocator, *profiler);
    pool = allocator.make_new<ThreadPool>(workers, *registry, *profiler);
    pool->add_thread(u32(current_thread_id()));
    jobs = allocator.make_new<JobManager>(*pool);
    script_jobs = allocator.make_new<ScriptJobs>(*jobs, allocator, *resources);
    script_jobs->start_environments();
    register_game_module(*env, *script_jobs);
    for (u32 i = 0; i < UNITS; ++i) {
      slots[i] = {u16(i + 1), reinterpret_cast<Unit*>(&stand_in[i])};
      LuaStack(L, 0).push_unit_reference(UnitReference((i + 1) << 16 | i));
      lua_setglobal(L, ("u" + std::to_string(i)).c_str());
    }
    set_unit_reference_table(slots, UNITS);
  }
  // Destroys the job environments and the pool.
  void stop() {
    if (!script_jobs)
      return;
    script_jobs->shutdown_script_jobs();
    allocator.make_delete(script_jobs);
    allocator.make_delete(jobs);
    allocator.make_delete(pool);
    destroy_thread_profiler(allocator);
    allocator.make_delete(profiler);
    script_jobs = nullptr;
  }
  void TearDown() override {
    stop();
    set_unit_reference_table(nullptr, 0);
    test::LuaTest::TearDown();
  }
  // Threads of the pool: the workers and this one.
  u32 threads() const { return pool->worker_count(); }

  // How often the text was logged since the capture was last cleared.
  size_t count(const std::string& text) const { return log.count(text); }
  // The numbers that follow each logged occurrence of the text.
  std::vector<u32> numbers_after(const std::string& text) {
    const std::string all = log.text();
    std::vector<u32> out;
    for (size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size())
      out.push_back(u32(std::stoul(all.substr(at + text.size()))));
    return out;
  }

  test::LogCapture log;
  Profiler* profiler = nullptr;
  ThreadPool* pool = nullptr;
  JobManager* jobs = nullptr;
  ScriptJobs* script_jobs = nullptr;
  UnitReferenceSlot slots[UNITS];
  u64 stand_in[UNITS] = {};
};

// Jobs of one function every second unit and a failing one between them: every job runs, and
// the failures are logged with their function and unit, ten of them and then how many more.
TEST_F(ScriptJobsTest, EveryJobRunsAndFailuresAreLoggedTenThenCountedAtAnyThreadCount) {
  script("test/jobs", R"(
    function good(unit) print("good " .. tostring(scale)) end
    function bad(unit) error("bad job", 0) end
  )");
  for (u32 workers : {0u, 1u, 3u, 7u}) {
    SCOPED_TRACE(workers);
    start(workers);
    EXPECT_EQ(threads(), workers + 1);
    script_jobs->job_thread_require("test/jobs");
    log.clear();
    EXPECT_EQ(run(R"(
      Game.set_job_global("scale", 2)
      for i = 0, 99 do
        Game.add_job(i % 2 == 0 and "good" or "bad", _G["u" .. i % 8])
      end
      Game.run_jobs()
    )"), "ok");
    EXPECT_EQ(count("good 2\n"), 50u);
    // Which ten are logged depends on the threads; each names the function and an odd unit.
    EXPECT_EQ(count("Script job error "), 10u) << log.text();
    for (u32 unit : numbers_after("Script job error bad job (job function bad, unit "))
      EXPECT_EQ(unit % 2, 1u);
    EXPECT_EQ(numbers_after("Script job error bad job (job function bad, unit ").size(), 10u);
    EXPECT_EQ(count("Script job errors: 40 more in this run"), 1u) << log.text();
    EXPECT_EQ(script_jobs->job_count(), 0u);
    stop();
  }
}

// A job that fails leaves its function in place for the next job of the same function.
TEST_F(ScriptJobsTest, AFailedJobDoesNotStopTheNextJobsOfItsFunction) {
  script("test/flaky", R"(
    calls = 0
    function flaky(unit)
      calls = calls + 1
      if calls % 2 == 1 then error("flaky", 0) end
      print("flaky ok")
    end
  )");
  start(0);
  script_jobs->job_thread_require("test/flaky");
  log.clear();
  EXPECT_EQ(run(R"(
    for i = 0, 7 do Game.add_job("flaky", _G["u" .. i]) end
    Game.run_jobs()
  )"), "ok");
  EXPECT_EQ(count("flaky ok\n"), 4u) << log.text();
  EXPECT_EQ(count("Script job error flaky (job function flaky"), 4u) << log.text();
}

// A job script's metatable on its globals (a strict mode: reading an undefined one, or setting
// one, is an error) runs no code for the engine, which finds job functions and sets job globals
// raw: a job whose function is not defined fails as a job, logged, and the thread's jobs go on.
TEST_F(ScriptJobsTest, AMetatableOnAJobScriptsGlobalsRunsNoCodeForTheEngine) {
  script("test/strict", R"(
    function defined(unit) print("defined ran, g=" .. tostring(rawget(_G, "g"))) end
    setmetatable(_G, {
      __index = function(_, k) print("read " .. k) error("undefined global " .. k, 2) end,
      __newindex = function(_, k) print("set " .. k) error("assignment to undeclared global " .. k, 2) end,
    })
  )");
  start(1);
  script_jobs->job_thread_require("test/strict");
  log.clear();
  EXPECT_EQ(run("for i = 0, 3 do Game.add_job(i % 2 == 0 and 'defined' or 'undefined', _G['u' .. i]) end\n"
                "Game.run_jobs()"),
            "ok");
  EXPECT_EQ(count("defined ran, g=nil\n"), 2u) << log.text();
  EXPECT_EQ(count("attempt to call a nil value (job function undefined"), 2u) << log.text();
  log.clear();
  EXPECT_EQ(run("Game.set_job_global('g', 1) Game.add_job('defined', u0) Game.run_jobs()"), "ok");
  EXPECT_EQ(count("defined ran, g=1\n"), 1u) << log.text();
  EXPECT_EQ(count("read "), 0u) << log.text();
  EXPECT_EQ(count("set "), 0u) << log.text();
}

TEST_F(ScriptJobsTest, GlobalsHoldForOneRunAndStayInTheJobStates) {
  script("test/jobs", "function show(unit) print('g=' .. tostring(g)) end");
  start(0);  // one thread: the states that ran the jobs are the states that run the next ones
  script_jobs->job_thread_require("test/jobs");
  // A run without jobs still forgets its globals.
  EXPECT_EQ(run("Game.set_job_global('g', 5) Game.run_jobs()"), "ok");
  log.clear();
  EXPECT_EQ(run("Game.add_job('show', u0) Game.run_jobs()"), "ok");
  EXPECT_EQ(count("g=nil"), 1u) << log.text();
  log.clear();
  EXPECT_EQ(run("Game.set_job_global('g', '2.5') for i = 1, 30 do Game.add_job('show', u1) end Game.run_jobs()"), "ok");
  EXPECT_EQ(count("g=2.5"), 30u) << log.text();
  log.clear();
  EXPECT_EQ(run("Game.add_job('show', u2) Game.run_jobs()"), "ok");
  EXPECT_EQ(count("g=2.5"), 1u) << log.text();
}

TEST_F(ScriptJobsTest, GameModuleArgumentErrors) {
  start(1);
  slots[3].generation = 9;  // u3's unit is gone, another took its slot
  slots[4].unit = nullptr;  // u4's is gone
  const struct {
    const char* code;
    const char* error;
  } cases[] = {
      {"Game.add_job('f', u3)", "Accessing a deleted unit."},
      {"Game.add_job('f', u4)", "Accessing a deleted unit."},
      {"Game.add_job('f', 5)", "bad argument #2 to 'Game.add_job'"},
      {"Game.add_job(nil, u0)", "bad argument #1 to 'Game.add_job'"},
      {"Game.set_job_global('g', 'x')", "Only floats are supported"},
      {"Game.set_job_global('g', {})", "Only floats are supported"},
      {"Game.set_job_global(nil, 1)", "bad argument #1 to 'Game.set_job_global'"},
      {"Game.job_thread_require()", "bad argument #1 to 'Game.job_thread_require'"},
  };
  for (const auto& c : cases) {
    const std::string result = run(c.code);
    EXPECT_NE(result.find(c.error), std::string::npos) << c.code << ": " << result;
  }
  EXPECT_EQ(script_jobs->job_count(), 0u);
}

// Modules named to job_thread_require run once in each job environment, again in the ones made
// afresh, and again on reload; a module that fails is reported naming it.
TEST_F(ScriptJobsTest, RequiredModulesFollowTheEnvironmentsThroughRebuildAndReload) {
  script("test/module", "print('module v1') function job(unit) print('job v1') end");
  start(3);
  const size_t n = threads();
  log.clear();
  EXPECT_EQ(run("Game.job_thread_require('test/module') Game.job_thread_require('test/module')"), "ok");
  EXPECT_EQ(count("module v1\n"), n) << log.text();

  log.clear();
  script_jobs->shutdown_script_jobs();
  script_jobs->init_script_jobs();
  EXPECT_EQ(count("module v1\n"), n) << log.text();

  log.clear();
  script("test/module", "print('module v2') function job(unit) print('job v2') end");
  script_jobs->reload_environments();
  EXPECT_EQ(count("module v2\n"), n) << log.text();
  EXPECT_EQ(run("for i = 1, 100 do Game.add_job('job', u0) end Game.run_jobs()"), "ok");
  EXPECT_EQ(count("job v2\n"), 100u) << log.text();
  EXPECT_EQ(count("job v1"), 0u);

  // Not online: job environments never load it another way.
  log.clear();
  EXPECT_EQ(run("Game.job_thread_require('test/absent')"), "ok");
  EXPECT_EQ(count("Cannot require the module test/absent in a job environment: script not loaded: test/absent"), n)
      << log.text();
}

// Each job starts with empty temporaries, and profiler scopes a job leaves open are closed.
TEST_F(ScriptJobsTest, JobsStartWithEmptyTemporariesAndLeaveNoProfilerScope) {
  script("test/jobs", R"(
    function many(unit) for i = 1, 30000 do local v = Vector3(i, 0, 0) end end
    function scope(unit) Profiler.start("job scope") end
  )");
  start(0);
  script_jobs->job_thread_require("test/jobs");
  log.clear();
  const u32 depth = profiler::scope_depth();
  EXPECT_EQ(run("for i = 1, 5 do Game.add_job('many', u0) Game.add_job('scope', u1) end Game.run_jobs()"), "ok");
  EXPECT_EQ(profiler::scope_depth(), depth);
  EXPECT_EQ(script_job::environment()->profiler_scopes(), 0u);
  EXPECT_EQ(count("error "), 0u) << log.text();
}

TEST_F(ScriptJobsTest, EnvironmentsAreMadeAndDestroyedOncePerThread) {
  start(0);
  script_jobs->shutdown_script_jobs();
  EXPECT_EQ(script_job::environment(), nullptr);
  EXPECT_FATAL(script_job::destroy_environment(allocator), "Assertion failed: t_script_environment != nullptr\n");
  script_job::create_environment(allocator, *resources);
  EXPECT_FATAL(script_job::create_environment(allocator, *resources),
               "Assertion failed: t_script_environment == nullptr\n");
}

}  // namespace
}  // namespace tundra
