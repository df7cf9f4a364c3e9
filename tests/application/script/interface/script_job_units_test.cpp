// Script jobs on units of a real world: jobs on eight threads set their own units' node poses and
// script data, and the units they moved join their world's update.
#include <lua.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "application/script/interface/if_math.h"
#include "application/script/interface/if_world_unit.h"
#include "application/script/lua_environment.h"
#include "application/script/lua_resource.h"
#include "application/script/script_events.h"
#include "application/script/script_jobs.h"
#include "application/world/unit.h"
#include "application/world/world.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "tests/application/world/unit_world_fixture.h"

namespace tundra::test {
namespace {

constexpr u32 UNITS = 2500;
constexpr u32 RUNS = 4;

// A main environment with the math modules, Unit and Game over script jobs on a pool of seven
// workers and the test's thread (the world keeps its own pool); the module "test/move" online.
class ScriptJobUnitsTest : public UnitWorldTest {
protected:
  ScriptJobUnitsTest() {
    job_pool = allocator.make_new<ThreadPool>(7, registry, profiler);
    job_pool->add_thread(u32(current_thread_id()));
    job_manager = allocator.make_new<JobManager>(*job_pool);
    resources->register_type("lua", {nullptr, lua_resource::load, lua_resource::unload, nullptr, nullptr, nullptr});
    const std::string source = R"(
      function move(unit)
        local runs = (Unit.get_data(unit, "runs") or 0) + 1
        Unit.set_data(unit, "runs", runs)
        Unit.set_data(unit, "last", "run " .. runs)
        Unit.set_local_position(unit, 1, Vector3(runs, step, 0) + Vector3(0, 0, 1))
      end
    )";
    u32 size;
    void* bytes = lua_resource::compile_source(allocator, source.data(), u32(source.size()), "test/move.lua", true, size);
    resources->set("lua", IdString64("test/move"), allocator, bytes);
    env = std::make_unique<LuaEnvironment>(resources, LuaEnvironment::DEFAULT_MEMORY_LIMIT, &allocator);
    load_math_interface(*env);
    register_unit(*env);
    Unit::set_script_hooks(nullptr, release_unit_script_data);
    script_jobs = allocator.make_new<ScriptJobs>(*job_manager, allocator, *resources);
    script_jobs->start_environments();
    register_game_module(*env, *script_jobs);
  }
  void TearDown() override {
    script_jobs->shutdown_script_jobs();
    allocator.make_delete(script_jobs);
    destroy_world();
    env.reset();
    Unit::set_script_hooks(nullptr, nullptr);
    allocator.make_delete(job_manager);
    allocator.make_delete(job_pool);
    resources->unload("lua", IdString64("test/move"), allocator);
    UnitWorldTest::TearDown();
  }

  // Runs the code in the main environment: "ok", the text of its first result, or the error.
  std::string run(const std::string& code) {
    LuaStack s = env->execute_string(code.c_str());
    const char* text = s.count() > 0 ? lua_tostring(env->state(), s.index(1)) : "ok";
    std::string r = text ? text : "(no text)";
    lua_settop(env->state(), 0);
    return r;
  }

  ThreadPool* job_pool = nullptr;
  JobManager* job_manager = nullptr;
  std::unique_ptr<LuaEnvironment> env;
  ScriptJobs* script_jobs = nullptr;
};

TEST_F(ScriptJobUnitsTest, JobsOnEightThreadsSetTheirOwnUnitsPosesAndData) {
  box_unit("units/box");
  lua_State* L = env->state();
  lua_createtable(L, UNITS, 0);
  for (u32 i = 0; i < UNITS; ++i) {
    Unit* unit = w->spawn_unit("units/box", translation(f32(i), 0, 0));
    LuaStack(L, 0).push_unit_reference(unit->_reference);
    lua_rawseti(L, -2, i + 1);
  }
  lua_setglobal(L, "units");
  EXPECT_EQ(run("Game.job_thread_require('test/move')"), "ok");
  for (u32 run_index = 1; run_index <= RUNS; ++run_index) {
    EXPECT_EQ(run("Game.set_job_global('step', " + std::to_string(run_index * 10) +
                  ") for _, u in ipairs(units) do Game.add_job('move', u) end Game.run_jobs()"),
              "ok");
    // Every unit moved by its job, once per run, and only its own node.
    EXPECT_EQ(run(R"(
      local wrong = 0
      for _, u in ipairs(units) do
        local p = Unit.local_position(u, 1)
        local body = Unit.local_position(u, 0)
        if Unit.get_data(u, "runs") ~= )" + std::to_string(run_index) + R"( or Unit.get_data(u, "last") ~= "run )" +
                  std::to_string(run_index) + R"(" or Vector3.x(p) ~= )" + std::to_string(run_index) +
                  R"( or Vector3.y(p) ~= )" + std::to_string(run_index * 10) +
                  R"( or Vector3.z(p) ~= 1 or Vector3.y(body) ~= 0 then
          wrong = wrong + 1
        end
      end
      return tostring(wrong)
    )"),
              "0");
  }
  // The units the jobs moved were handed to their world's update: the next one applies the nodes.
  EXPECT_EQ(w->moving_units().size(), UNITS);
  w->update(env.get(), 0.f);
  for (const Unit* unit : w->units())
    EXPECT_EQ(unit->_scene_graph.world[1].v[13], f32(RUNS * 10));
}

}  // namespace
}  // namespace tundra::test
