// Random sequences of calls into every module the scripts see, over the Application on the
// sample: whatever a script calls in whatever order, with live, stale and released handles and
// values of every kind, the program neither ends nor reports a fatal error, the stack stays
// balanced, and everything made is given back when the Application goes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tests/application/script/interface/world_interface_fixture.h"
#include "tests/support/log_capture.h"

namespace tundra::test {
namespace {

using CallSequenceTest = WorldInterfaceTest;

std::mt19937* g_choices = nullptr;

int pick(lua_State* L) {
  const auto n = lua_Integer(luaL_checknumber(L, 1));
  lua_pushnumber(L, n > 0 ? lua_Number(std::uniform_int_distribution<lua_Integer>(0, n - 1)(*g_choices)) : 0);
  return 1;
}

// With CALL_SEQUENCE_TRACE set, each call is written to standard error before it is made.
int trace(lua_State* L) {
  fprintf(stderr, "call: %s\n", luaL_checkstring(L, 1));
  return 0;
}

TEST_F(CallSequenceTest, ThousandsOfRandomCallsNeitherEndNorCorruptTheProgram) {
  Application& app = start();
  // CALL_SEQUENCE_SEED and CALL_SEQUENCE_CALLS run other and longer sequences by hand.
  const char* seed = getenv("CALL_SEQUENCE_SEED");
  const char* calls = getenv("CALL_SEQUENCE_CALLS");
  std::mt19937 choices(seed ? u32(strtoul(seed, nullptr, 10)) : 20261216u);
  const u32 count = calls ? u32(strtoul(calls, nullptr, 10)) : 5000u;
  g_choices = &choices;
  lua_register(L, "pick", pick);
  if (getenv("CALL_SEQUENCE_TRACE"))
    lua_register(L, "trace", trace);
  std::ifstream file(CALL_SEQUENCE_SCRIPT);
  const std::string script((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(run(script), "ok");
  EXPECT_GT(values("function_count")[0], 100.0);
  LogCapture log;
  for (u32 i = 0; i < count; ++i) {
    // The frame goes on around the scripts' calls, as in the program.
    if (i % 20 == 0)
      ASSERT_TRUE(app.update()) << "step " << i;
    const std::string result = run("step()");
    // As the game does after each script entry: scopes a call opened and left open end here.
    env->close_profiler_scopes();
    ASSERT_EQ(result, "ok") << "step " << i;
    ASSERT_EQ(lua_gettop(L), 0) << "step " << i;
    if (log.count("[Crash]") != 0) {
      lua_getglobal(L, "last");
      const std::string last = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
      lua_pop(L, 1);
      FAIL() << "step " << i << ", " << last << ": " << log.text();
    }
  }
  // Enough calls get past their arguments' checks to reach what they do.
  EXPECT_GT(values("succeeded")[0], 500.0);
  g_choices = nullptr;
}

}  // namespace
}  // namespace tundra::test
