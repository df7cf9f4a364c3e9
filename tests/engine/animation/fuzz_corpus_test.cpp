#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "engine/animation/animation_resource.h"
#include "engine/animation/animation_state_machine.h"
#include "fuzz/engine/animation/animation_fuzz_targets.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

// The corpus entries that stand for compiled streams pass the check, so the fuzzer reaches the
// decoder.
TEST(AnimationFuzzCorpus, StreamSeedsAreAccepted) {
  for (const char* entry : {"empty", "packed", "unpacked"}) {
    std::ifstream file(std::string(TUNDRA_ANIMATION_CORPUS "/stream/") + entry, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(animation_resource::check_stream(bytes.data(), u32(bytes.size())), nullptr) << entry;
  }
}

TEST(AnimationFuzzCorpus, Stream) { test::replay_corpus(TUNDRA_ANIMATION_CORPUS "/stream", fuzz_animation_stream); }
TEST(AnimationFuzzCorpus, Bones) { test::replay_corpus(TUNDRA_ANIMATION_CORPUS "/bones", fuzz_bones); }
TEST(AnimationFuzzCorpus, StateMachine) {
  // The corpus entries that stand for compiled machines pass the check, so the fuzzer reaches the
  // loader.
  for (const char* entry : {"empty", "two_layers"}) {
    std::ifstream file(std::string(TUNDRA_ANIMATION_CORPUS "/state_machine/") + entry, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(state_machine_resource::check(bytes.data(), u32(bytes.size())), nullptr) << entry;
  }
  test::replay_corpus(TUNDRA_ANIMATION_CORPUS "/state_machine", fuzz_state_machine);
}
TEST(AnimationFuzzCorpus, CameraAnimation) {
  test::replay_corpus(TUNDRA_ANIMATION_CORPUS "/camera_animation", fuzz_camera_animation);
}

}  // namespace
}  // namespace tundra
