#include "platform/os/termination.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace tundra {
namespace {

TEST(TerminationTest, RequestsBecomeTheFlagUntilReleased) {
  for (int sig : {SIGTERM, SIGINT}) {
    catch_termination_requests();
    EXPECT_FALSE(termination_requested());
    raise(sig);
    EXPECT_TRUE(termination_requested()) << sig;
    // Catching again while caught keeps a request that came (the program catches first thing,
    // the application again later); released and caught again, it starts over.
    catch_termination_requests();
    EXPECT_TRUE(termination_requested());
    release_termination_requests();
    catch_termination_requests();
    EXPECT_FALSE(termination_requested());
    release_termination_requests();
  }
  // Released, the default handling is back: the signal ends the process.
  EXPECT_EXIT(raise(SIGTERM), ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace tundra
