/*
 * Checks how a PhysicsSDK starts, stops and answers its console command, and how its allocator and
 * output stream behave on their own. Commands enter as JSON text and are judged by two results:
 * the exact log text they cause and the debug flags and parameters they leave behind. The
 * fixture's log capture is shared by all steps of a test, so it must be emptied before a step
 * whose output is compared whole. The last test ends the process on purpose and therefore runs its
 * body in a child.
 */
#include "engine/physics/physics_sdk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/json.h"
#include "foundation/error/error.h"
#include "platform/physics/cooking.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

class PhysicsSdkTest : public TracedTest {
protected:
  // The log lines captured since the last call.
  std::string lines() {
    // The text is copied out before the capture is cleared, so two calls in a row give the log and
    // then an empty string.
    std::string text = log.text();
    log.clear();
    return text;
  }

  // Takes the same route as a console message: the JSON becomes a config value, and the static
  // handler gets the SDK as its first argument.
  void command(PhysicsSDK& sdk, const std::string& json) {
    DynamicConfigValue message(allocator);
    parse_json(json.data(), json.data() + json.size(), message);
    PhysicsSDK::console_command(&sdk, message);
  }

  LogCapture log;
};

TEST_F(PhysicsSdkTest, StartsAndStopsReturningEverything) {
  {
    // The inner scope destroys this SDK before `again` is made below; without it the second
    // construction would meet the one-at-a-time rule.
    PhysicsSDK sdk(nullptr, allocator);
    EXPECT_FALSE(sdk._debug);
    EXPECT_FALSE(sdk._debug_raycasts);
    EXPECT_EQ(sdk.sdk().parameter(physics::PARAMETER_CONTINUOUS_CD), 1.0f);
    EXPECT_EQ(sdk.sdk().parameter(physics::PARAMETER_VISUALIZATION_SCALE), 0.0f);
    EXPECT_EQ(sdk.physics_allocator().trace().allocations(), 0u);
    // One live SDK at a time: the second makes nothing.
    EXPECT_FATAL(PhysicsSDK second(nullptr, allocator), "A second PhysicsSDK: only one may exist at a time");
  }
  // Once it is gone another may be made.
  PhysicsSDK again(nullptr, allocator);
}

TEST_F(PhysicsSdkTest, ConsoleCommand) {
  PhysicsSDK sdk(nullptr, allocator);
  physics::Sdk& s = sdk.sdk();
  // Expected in full for a missing argument and for one that is not a string, and after the
  // complaint about an unknown sub-command.
  const std::string help =
      "command [] debug        - toggles debug drawing\n"
      "command [] debug_raycasts - toggles debug drawing of raycasts\n"
      "command [] scale [s]    - set visualization scale, 0 disables\n"
      "command [] show [param] - shows the specified visualization parameter\n"
      "command [] hide [param] - hides the specified visualization parameter\n"
      "command [] connect [host] [port] - connects to visual debugger (host: localhost, port: 5425)\n"
      "command [] disconnect - disconnects from visual debugger\n";
  // The replies are compared as whole strings, so the order of these names matters as much as
  // their spelling.
  std::string names;
  for (const char* name :
       {"world_axes", "body_axes", "body_mass_axes", "body_lin_velocity", "body_ang_velocity", "body_joint_groups",
        "joint_local_axes", "joint_world_axes", "joint_limits", "contact_point", "contact_normal", "contact_force",
        "actor_axes", "contact_error", "collision_aabbs", "collision_shapes", "collision_axes", "collision_compounds",
        "collision_vnormals", "collision_fnormals", "collision_edges", "collision_spheres"})
    names += std::string("command []     ") + name + "\n";
  // A missing scale is reported like a bad one, with an empty pair of quotes as its value.
  const auto scale_refused = [](const std::string& value) {
    return "command [] physics scale: the scale must be a number from 0 on (0 switches visualization off), not \"" +
           value + "\"; nothing changed\n";
  };
  const u32 POINT = physics::PARAMETER_VISUALIZE_CONTACT_POINT;
  const u32 SCALE = physics::PARAMETER_VISUALIZATION_SCALE;
  // In order: each case starts from the state the one before left.
  const struct {
    const char* message;
    std::string log;
    // The full state expected after the message, so a command that touches something it should
    // leave alone fails too.
    bool debug, debug_raycasts;
    // Showing a parameter at scale 0 also raises the scale to 1, while at 2.5 the scale stays 2.5.
    // Hiding sets just the parameter to 0, and scale 0 leaves contact_point at 1.
    f32 scale, contact_point;
  } cases[] = {
      {R"({"command": "physics"})", help, false, false, 0.0f, 0.0f},
      {R"({"command": "physics", "arg": [5]})", help, false, false, 0.0f, 0.0f},
      {R"({"command": "physics", "arg": ["nonsense"]})", "command [] physics: no sub-command \"nonsense\"\n" + help,
       false, false, 0.0f, 0.0f},
      {R"({"command": "physics", "arg": ["show", "contact_point"]})", "command [] physics show contact_point\n", false,
       false, 1.0f, 1.0f},
      {R"({"command": "physics", "arg": ["scale", "2.5"]})", "command [] physics scale 2.5\n", false, false, 2.5f, 1.0f},
      {R"({"command": "physics", "arg": ["hide", "contact_point"]})", "command [] physics hide contact_point\n", false,
       false, 2.5f, 0.0f},
      {R"({"command": "physics", "arg": ["show", "contact_point"]})", "command [] physics show contact_point\n", false,
       false, 2.5f, 1.0f},
      {R"({"command": "physics", "arg": ["show", "contact_points"]})",
       "error [Physics] Parameter not found \"contact_points\"; the parameters are:\n" + names, false, false, 2.5f, 1.0f},
      {R"({"command": "physics", "arg": ["hide"]})", "error [Physics] Parameter not found \"\"; the parameters are:\n" + names,
       false, false, 2.5f, 1.0f},
      {R"({"command": "physics", "arg": ["scale", "0"]})", "command [] physics scale 0\n", false, false, 0.0f, 1.0f},
      {R"({"command": "physics", "arg": ["scale", "3"]})", "command [] physics scale 3\n", false, false, 3.0f, 1.0f},
      // A scale that is no number of 0 or more, or none, is answered naming it and changes nothing.
      {R"({"command": "physics", "arg": ["scale", "abc"]})", scale_refused("abc"), false, false, 3.0f, 1.0f},
      {R"({"command": "physics", "arg": ["scale", "-1"]})", scale_refused("-1"), false, false, 3.0f, 1.0f},
      {R"({"command": "physics", "arg": ["scale"]})", scale_refused(""), false, false, 3.0f, 1.0f},
      {R"({"command": "physics", "arg": ["debug"]})", "command [] physics debug drawing: on\n", true, false, 3.0f, 1.0f},
      {R"({"command": "physics", "arg": ["debug"]})", "command [] physics debug drawing: off\n", false, false, 3.0f,
       1.0f},
      {R"({"command": "physics", "arg": ["debug_raycasts"]})", "command [] physics raycast debug drawing: on\n", false,
       true, 3.0f, 1.0f},
      {R"({"command": "physics", "arg": ["connect", "tools.local", "port"]})",
       "command [] physics connect: the port must be a number from 1 to 65535, not \"port\"\n", false, true, 3.0f, 1.0f},
      {R"({"command": "physics", "arg": ["scale", "0"]})", "command [] physics scale 0\n", false, true, 0.0f, 1.0f},
      {R"({"command": "physics", "arg": ["connect"]})",
       "info [Physics] No visual debugger in this build: not connecting to localhost port 5425\n", false, true, 0.0f,
       1.0f},
      {R"({"command": "physics", "arg": ["connect", "tools.local", "6000"]})",
       "info [Physics] No visual debugger in this build: not connecting to tools.local port 6000\n", false, true,
       0.0f, 1.0f},
      {R"({"command": "physics", "arg": ["disconnect"]})",
       "info [Physics] No visual debugger in this build: nothing to disconnect\n", false, true, 0.0f, 1.0f},
  };
  // Drops whatever was logged before the first case, which would otherwise be compared as part of
  // its reply.
  lines();
  for (const auto& c : cases) {
    command(sdk, c.message);
    EXPECT_EQ(lines(), c.log) << c.message;
    EXPECT_EQ(sdk._debug, c.debug) << c.message;
    EXPECT_EQ(sdk._debug_raycasts, c.debug_raycasts) << c.message;
    EXPECT_EQ(s.parameter(SCALE), c.scale) << c.message;
    EXPECT_EQ(s.parameter(POINT), c.contact_point) << c.message;
  }
}

TEST_F(PhysicsSdkTest, AllocatorReallocatesAlignedWithinTheBlock) {
  PhysicsAllocator a(allocator);
  TraceAllocator& trace = a.trace();
  auto aligned = [](void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; };
  // Since 7 is odd, i * 7 + 3 gives 256 different bytes, so data copied from a wrong offset shows
  // up. The array must be at least as long as the largest size the trace reports below, because
  // whole blocks are filled from it.
  u8 pattern[256];
  for (u32 i = 0; i < sizeof(pattern); ++i)
    pattern[i] = u8(i * 7 + 3);

  // Null allocates.
  u8* p = static_cast<u8*>(a.realloc(nullptr, 40));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(aligned(p));
  EXPECT_EQ(trace.allocations(), 1u);
  // Fills all the bytes the trace reports for the block, which may be more than the 40 asked for.
  memcpy(p, pattern, trace.allocated_size(p));
  const struct {
    u32 size;
  } steps[] = {{200}, {24}, {3}, {129}};
  u32 kept = trace.allocated_size(p);
  for (const auto& step : steps) {
    // What the block held survives up to the new size; ASan sees any copy past either block.
    p = static_cast<u8*>(a.realloc(p, step.size));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p)) << step.size;
    EXPECT_GE(trace.allocated_size(p), step.size);
    // The smaller of the old block and the new size must survive: going from 200 to 24 compares 24
    // bytes, going from 40 to 200 compares what the old block held.
    kept = kept < step.size ? kept : step.size;
    EXPECT_EQ(memcmp(p, pattern, kept), 0) << step.size;
    // Still one live block: a realloc that moves the data must also release the old block.
    EXPECT_EQ(trace.allocations(), 1u);
    // Growing leaves new bytes without known content, so the whole block is refilled before the
    // next step compares it.
    memcpy(p, pattern, trace.allocated_size(p));
    kept = trace.allocated_size(p);
  }
  a.free(p);
  for (size_t size : {1, 16, 33, 1000}) {
    void* q = a.malloc(size);
    EXPECT_TRUE(aligned(q)) << size;
    a.free(q);
  }
  EXPECT_EQ(trace.allocations(), 0u);
}

TEST_F(PhysicsSdkTest, OutputRules) {
  PhysicsOutputStream out;
  lines();
  // This one message is swallowed under both codes: it is neither logged nor fatal.
  out.report_error(physics::ERROR_INVALID_OPERATION, "createActor: Dynamic triangle mesh instantiated!", "f.cpp", 1);
  out.report_error(physics::DEBUG_WARNING, "createActor: Dynamic triangle mesh instantiated!", "f.cpp", 1);
  EXPECT_EQ(lines(), "");
  out.report_error(physics::DEBUG_WARNING, "slow", "scene.cpp", 12);
  EXPECT_EQ(lines(), "warning [Physics] Physics: slow scene.cpp 12\n");
  // The text must come out as it went in; treated as a format, %s would read an argument that was
  // never passed.
  out.print("hello %s");
  EXPECT_EQ(lines(), "info [Physics] hello %s\n");
  // These codes are fatal, even DEBUG_INFO, unlike the warning above.
  for (i32 code : {physics::ERROR_INVALID_PARAMETER, physics::ERROR_INTERNAL, physics::DEBUG_INFO})
    EXPECT_FATAL(out.report_error(code, "bad", "shape.cpp", 7), "Physics: bad shape.cpp 7");
  EXPECT_FATAL(out.report_assert_violation("x > 0", "joint.cpp", 9), "Physics: x > 0 joint.cpp 9");
}

TEST_F(PhysicsSdkTest, DestroyedWithMeshesAliveIsFatal) {
  // Four corners of a tetrahedron, 12 bytes apart; the 12 indices below make its four faces.
  const f32 positions[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  const u16 indices[] = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
  // The body runs in a child process, so the exit does not end the test run. The world count is
  // set by hand, while the mesh is really created and never released. When the block closes, the
  // SDK's destructor finds both, and the error mode turns the fatal error into exit code 255.
  EXPECT_EXIT(
      {
        set_error_mode(ERROR_MODE_EXIT);
        PhysicsSDK sdk(nullptr, allocator);
        Vector<u8> cooked(allocator);
        const char* error = nullptr;
        physics::cook_triangle_mesh({positions, 12, 4, indices, 2, 12}, cooked, &error);
        sdk.create_triangle_mesh(cooked.data(), cooked.size(), &error);
        sdk._world_count = 2;
      },
      ::testing::ExitedWithCode(255), "PhysicsSDK destroyed with 2 worlds and 1 meshes alive");
}

}  // namespace
}  // namespace tundra::test
