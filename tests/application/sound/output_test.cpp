// The process's audio output on SDL's "disk" driver, which writes what the device thread mixes to
// a file: the sample's tone played through it is in that file, sample for sample as the same
// engine renders it offline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "application/sound/sound_world.h"
#include "application/sound/wav_resource.h"
#include "platform/audio/output.h"
#include "tests/support/log_capture.h"
#include "tests/support/patience.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// Every test starts on the "disk" driver, also when the executable runs outside ctest.
class OutputTest : public test::TracedTest {
 protected:
  void SetUp() override { setenv("SDL_AUDIODRIVER", "disk", 1); }
};

// The frames from the first one that is not silent.
std::vector<f32> from_first_sound(const f32* samples, size_t count, u32 channels) {
  size_t first = 0;
  while (first < count && samples[first] == 0.f)
    ++first;
  first -= first % channels;
  return std::vector<f32>(samples + first, samples + count);
}

TEST_F(OutputTest, TheDiskDriversFileHoldsTheSamplesTone) {
  test::TempDirectory dir;
  std::ifstream in(SAMPLE_SOURCE_DIR "/sounds/tone.wav", std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  u32 size = 0;
  void* block = wav_resource::compile_bytes(source.data(), u32(source.size()), allocator, size, "sounds/tone.wav");
  ASSERT_NE(block, nullptr);
  const WavResource& tone = *static_cast<const WavResource*>(block);
  ASSERT_EQ(tone.frames(), 44100u);
  const audio::Format format = {tone.format.format_tag, tone.format.channels, tone.format.samples_per_second,
                                tone.format.block_align, tone.format.bits_per_sample};
  audio::Buffer buffer;
  buffer.bytes = tone.samples();
  buffer.byte_count = tone.sample_bytes;

  const std::string file = dir / "output.raw";
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  audio::OutputFailure failure;
  audio::Engine* engine = audio::acquire_output(allocator, failure);
  ASSERT_NE(engine, nullptr) << u32(failure);
  EXPECT_STREQ(audio::output_driver(), "disk");
  // A second user shares the device.
  EXPECT_EQ(audio::acquire_output(allocator, failure), engine);
  audio::release_output();
  const u32 rate = engine->rate(), channels = engine->channels();
  audio::Voice* voice = engine->create_source_voice(format, 2.f, audio::Sends());
  engine->submit_buffer(voice, buffer);
  engine->start(voice);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(i64(test::PATIENCE_SECONDS));
  while (engine->state(voice).buffers_queued > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(engine->state(voice).buffers_queued, 0u);
  audio::release_output();
  EXPECT_EQ(audio::output_driver(), nullptr);

  audio::Engine offline(allocator, rate, channels);
  audio::Voice* again = offline.create_source_voice(format, 2.f, audio::Sends());
  offline.submit_buffer(again, buffer);
  offline.start(again);
  const u32 frames = u32(u64(44100 + 10) * rate / 44100);
  std::vector<f32> expected(frames * channels);
  offline.render(expected.data(), frames);
  expected = from_first_sound(expected.data(), expected.size(), channels);

  const std::string written = dir.read("output.raw");
  const std::vector<f32> heard =
      from_first_sound(reinterpret_cast<const f32*>(written.data()), written.size() / sizeof(f32), channels);
  ASSERT_GE(heard.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(heard[i], expected[i]) << "sample " << i;
  // What follows the tone is silence.
  for (size_t i = expected.size(); i < heard.size(); ++i)
    ASSERT_EQ(heard[i], 0.f) << "sample " << i;
  allocator.deallocate(block);
}

// A driver that does not exist: the chosen driver wins, so nothing opens, and the sound world goes
// on disabled after saying why.
TEST_F(OutputTest, WithoutAnOutputASoundWorldIsDisabledAndSaysSo) {
  const std::string chosen = getenv("SDL_AUDIODRIVER");
  setenv("SDL_AUDIODRIVER", "no_such_driver", 1);
  test::LogCapture log;
  {
    SoundWorld world(false);
    EXPECT_FALSE(world.enabled());
    EXPECT_EQ(world.engine(), nullptr);
  }
  EXPECT_NE(log.text().find("error [SoundWorld] Failed to initialize audio\n"), std::string::npos) << log.text();
  EXPECT_EQ(audio::output_driver(), nullptr);
  setenv("SDL_AUDIODRIVER", chosen.c_str(), 1);
  // The next user tries again.
  test::TempDirectory dir;
  setenv("SDL_DISKAUDIOFILE", (dir / "output.raw").c_str(), 1);
  audio::OutputFailure failure;
  ASSERT_NE(audio::acquire_output(allocator, failure), nullptr);
  audio::release_output();
}

// No driver chosen: SDL's default opens the machine's device, and where there is none (a headless
// machine) the "dummy" driver does, so a sound world still mixes.
TEST_F(OutputTest, WithoutAChosenDriverSomeDriverOpens) {
  const std::string chosen = getenv("SDL_AUDIODRIVER");
  unsetenv("SDL_AUDIODRIVER");
  {
    SoundWorld world(false);
    EXPECT_TRUE(world.enabled());
    ASSERT_NE(world.engine(), nullptr);
    EXPECT_GE(world.engine()->channels(), 1u);
    ASSERT_NE(audio::output_driver(), nullptr);
    EXPECT_STRNE(audio::output_driver(), "");
  }
  EXPECT_EQ(audio::output_driver(), nullptr);
  setenv("SDL_AUDIODRIVER", chosen.c_str(), 1);
}

}  // namespace
}  // namespace tundra
