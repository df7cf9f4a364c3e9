#include "platform/audio/output.h"

#include <SDL2/SDL.h>

#include <cstdlib>

#include "foundation/memory/allocator.h"

namespace tundra::audio {

namespace {

// Frames per device callback: about 11 ms at 48 kHz.
constexpr u16 DEVICE_FRAMES = 512;

struct Output {
  u32 users = 0;
  SDL_AudioDeviceID device = 0;
  Engine* engine = nullptr;
  Allocator* allocator = nullptr;
  u32 channels = 0;
};
Output output;

void render(void* data, Uint8* stream, int length) {
  Output& o = *static_cast<Output*>(data);
  o.engine->render(reinterpret_cast<f32*>(stream), u32(length) / (u32(sizeof(f32)) * o.channels));
}

// Devices open with a channel count the mixer has speaker layouts for.
u8 supported_channels(int channels) {
  if (channels >= 8)
    return 8;
  if (channels >= 6)
    return 6;
  if (channels >= 4)
    return 4;
  return channels >= 2 ? 2 : 1;
}

// Starts the driver (null: SDL's choice) and opens its default device; the driver is stopped again
// when no device opens.
OutputFailure open(const char* driver, Allocator& allocator) {
  if (SDL_AudioInit(driver) != 0)
    return OutputFailure::DRIVER;
  int rate = 48000, channels = 2;
  SDL_AudioSpec preferred;
  if (SDL_GetDefaultAudioInfo(nullptr, &preferred, 0) == 0 && preferred.freq > 0 && preferred.channels > 0) {
    rate = preferred.freq;
    channels = preferred.channels;
  }
  SDL_AudioSpec want = {}, have = {};
  want.freq = rate;
  want.format = AUDIO_F32SYS;
  want.channels = supported_channels(channels);
  want.samples = DEVICE_FRAMES;
  want.callback = render;
  want.userdata = &output;
  // SDL converts to whatever format and channels the device takes; only the rate may follow it.
  output.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (output.device == 0) {
    SDL_AudioQuit();
    return OutputFailure::DEVICE;
  }
  output.channels = have.channels;
  output.allocator = &allocator;
  output.engine = allocator.make_new<Engine>(allocator, u32(have.freq), u32(have.channels));
  output.engine->set_rendered_elsewhere(true);
  // The device thread calls render only from here on, after the engine exists.
  SDL_PauseAudioDevice(output.device, 0);
  return OutputFailure::NONE;
}

}  // namespace

Engine* acquire_output(Allocator& allocator, OutputFailure& failure) {
  failure = OutputFailure::NONE;
  if (output.users == 0) {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    const char* chosen = getenv("SDL_AUDIODRIVER");
    failure = open(nullptr, allocator);
    if (failure != OutputFailure::NONE && !(chosen && *chosen))
      failure = open("dummy", allocator);
    if (failure != OutputFailure::NONE)
      return nullptr;
  }
  ++output.users;
  return output.engine;
}

void release_output() {
  if (output.users == 0 || --output.users > 0)
    return;
  // Closing waits for the device thread to end: nothing renders from here on.
  SDL_CloseAudioDevice(output.device);
  output.engine->set_rendered_elsewhere(false);
  output.allocator->make_delete(output.engine);
  SDL_AudioQuit();
  output = Output();
}

const char* output_driver() { return output.users > 0 ? SDL_GetCurrentAudioDriver() : nullptr; }

}  // namespace tundra::audio
