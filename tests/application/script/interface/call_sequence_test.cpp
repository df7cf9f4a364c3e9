// Random sequences of calls into every module the scripts see, over the Application on the
// sample: whatever a script calls in whatever order, with live, stale and released handles and
// values of every kind, the program neither ends nor reports a fatal error, the stack stays
// balanced, and everything made is given back when the Application goes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "fuzz/application/script/call_sequence_fuzz_target.h"
#include "tests/application/script/interface/world_interface_fixture.h"
#include "tests/support/fuzz_corpus.h"
#include "tests/support/log_capture.h"

namespace tundra::test {
namespace {

class CallSequenceTest : public WorldInterfaceTest {
protected:
  // Step i of the driver, with the frame going on around the scripts' calls as in the program:
  // empty, or what went wrong.
  std::string step(Application& app, u32 i) {
    const std::string at = "step " + std::to_string(i);
    if (i % 20 == 0 && !app.update())
      return at + ": the Application asked to end";
    const std::string result = run("step()");
    // As the game does after each script entry: scopes a call opened and left open end here.
    env->close_profiler_scopes();
    lua_getglobal(L, "last");
    const std::string last = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
    lua_pop(L, 1);
    if (result != "ok")
      return at + ", " + last + ": " + result;
    if (lua_gettop(L) != 0)
      return at + ", " + last + ": the stack is not balanced";
    if (log.count("[Crash]") != 0)
      return at + ", " + last + ": " + log.text();
    return "";
  }
};

std::mt19937* g_choices = nullptr;

int pick(lua_State* L) {
  const auto n = lua_Integer(luaL_checknumber(L, 1));
  lua_pushnumber(L, n > 0 ? lua_Number(std::uniform_int_distribution<lua_Integer>(0, n - 1)(*g_choices)) : 0);
  return 1;
}

// The choices of an input of the call-sequence fuzzer: a little-endian u16 per choice, modulo
// the number of choices; 0 once the input is used up.
std::string g_input;
size_t g_input_at = 0;

int pick_from_input(lua_State* L) {
  const auto n = lua_Integer(luaL_checknumber(L, 1));
  lua_Integer chosen = 0;
  if (g_input_at + 2 <= g_input.size()) {
    chosen = lua_Integer(u8(g_input[g_input_at]) | (u8(g_input[g_input_at + 1]) << 8));
    g_input_at += 2;
  }
  lua_pushnumber(L, n > 0 ? lua_Number(chosen % n) : 0);
  return 1;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The Lua reference's text as the global `reference`, from which the driver reads each function's
// arguments, as the fuzzer gives it; and a bound on the crates a callback of the driver spawns at
// one point, whose contacts would take minutes of a test's frames by the thousand.
void give_driver_globals(lua_State* L) {
  lua_pushnumber(L, 200);
  lua_setglobal(L, "crates_at_most");
  const std::string reference = read_file(LUA_API_REFERENCE);
  ASSERT_FALSE(reference.empty());
  lua_pushlstring(L, reference.data(), reference.size());
  lua_setglobal(L, "reference");
}

// With CALL_SEQUENCE_TRACE set, each call is written to standard error before it is made.
int trace(lua_State* L) {
  fprintf(stderr, "call: %s\n", luaL_checkstring(L, 1));
  return 0;
}

TEST_F(CallSequenceTest, ThousandsOfRandomCallsNeitherEndNorCorruptTheProgram) {
  Application& app = start();
  // CALL_SEQUENCE_RUN and CALL_SEQUENCE_CALLS run other and longer sequences by hand.
  const char* run_number = getenv("CALL_SEQUENCE_RUN");
  const char* calls = getenv("CALL_SEQUENCE_CALLS");
  std::mt19937 choices(run_number ? u32(strtoul(run_number, nullptr, 10)) : 20261216u);
  const u32 count = calls ? u32(strtoul(calls, nullptr, 10)) : 5000u;
  g_choices = &choices;
  lua_register(L, "pick", pick);
  give_driver_globals(L);
  if (getenv("CALL_SEQUENCE_TRACE"))
    lua_register(L, "trace", trace);
  const std::string script = read_file(CALL_SEQUENCE_SCRIPT);
  ASSERT_EQ(run(script), "ok");
  EXPECT_GT(values("function_count")[0], 100.0);
  // The lamp's spot and the fill light, found by asking the units what they hold.
  EXPECT_EQ(values("lights_held")[0], 2.0);
  for (u32 i = 0; i < count; ++i)
    ASSERT_EQ(step(app, i), "");
  // Enough calls get past their arguments' checks to reach what they do.
  EXPECT_GT(values("succeeded")[0], 500.0);
  g_choices = nullptr;
}

// The fuzzer's corpus: each input runs the driver over a world of its own until its choices are
// used up, and the worlds go when it ends, as in the fuzzer.
TEST_F(CallSequenceTest, TheFuzzerCorpusReplays) {
  Application& app = start();
  lua_register(L, "pick", pick_from_input);
  give_driver_globals(L);
  const std::string script = read_file(CALL_SEQUENCE_SCRIPT);
  size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(CALL_SEQUENCE_CORPUS)) {
    SCOPED_TRACE(entry.path().string());
    g_input = read_file(entry.path().string());
    g_input_at = 0;
    ASSERT_EQ(run("w = Application.new_world()"), "ok");
    ASSERT_EQ(run(script), "ok");
    for (u32 i = 0; g_input_at + 2 <= g_input.size(); ++i)
      ASSERT_EQ(step(app, i), "");
    while (!app.worlds().empty())
      app.release_world(app.worlds()[0]);
    ++inputs;
  }
  EXPECT_GT(inputs, 0u);
}

// The fuzzer's own checks fire, over an Application of its own: each step of an input runs a frame
// every twentieth call.
TEST(CallSequenceFuzzTarget, FindsFatalReports) {
  const SampleData& sample = SampleData::get();
  set_error_console_pause_seconds(0.0);
  set_call_sequence_sample(sample.data, CALL_SEQUENCE_SCRIPT, LUA_API_REFERENCE);
  expect_fatal_reports_found(
      [](const std::string& input) {
        fuzz_call_sequence(reinterpret_cast<const uint8_t*>(input.data()), input.size());
      },
      std::string(8, '\0'));
  set_error_console_pause_seconds(5.0);
}

}  // namespace
}  // namespace tundra::test
