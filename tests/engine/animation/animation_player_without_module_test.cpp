// Runs from a folder without job modules: the player cannot load its kernel.
#include "engine/animation/animation_player.h"

#include <gtest/gtest.h>

#include "tests/engine/animation/player_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/returning_errors.h"

namespace tundra::test {
namespace {

using AnimationPlayerWithoutModuleTest = AnimationStreams;

// The missing module is reported once, when the first player is made; players still play (the
// first keys show), and their updates change nothing.
TEST_F(AnimationPlayerWithoutModuleTest, PlayersReportTheMissingModuleOnceAndUpdateNothing) {
  AnimationCurves fitted(allocator);
  fitted_curves(fitted, 3, 1.0f);
  const std::string stream = stream_of(fitted, true);
  Pool pool(1, registry, profiler);
  ReturningErrors returning;
  LogCapture log;
  {
    AnimationPlayer first(pool.jobs);
    AnimationPlayer second(pool.jobs);
    const u32 h = second.play(stream.data(), true);
    const std::string pose(reinterpret_cast<const char*>(second.pose(h)->q.data()), 3 * sizeof(Quaternion));
    second.set_delta(h, 0.5f);
    second.update();
    f32 t;
    i32 loops;
    second.time(h, t, loops);
    EXPECT_EQ(t, 0.0f);
    EXPECT_EQ(pose, std::string(reinterpret_cast<const char*>(second.pose(h)->q.data()), 3 * sizeof(Quaternion)));
    second.release(h);
  }
  const std::string text = log.text();
  const std::string report = "Could not load job job_pose_driver_linux_dev.so";
  ASSERT_NE(text.find(report), std::string::npos) << text;
  EXPECT_EQ(text.find(report, text.find(report) + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace tundra::test
