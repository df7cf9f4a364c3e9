#pragma once

#include "platform/audio/audio.h"

// The process's one audio output: a device of the system's audio layer and the engine that feeds
// it, opened by the first user and closed with the last.
namespace tundra::audio {

// How far opening got when it failed.
enum class OutputFailure : u32 {
  NONE,
  DRIVER,  // no audio driver started
  DEVICE,  // a driver started but opened no device
};

// The output's engine, mixing at the device's rate and channel count (1, 2, 4, 6 or 8); its
// renderer is the device's thread. The first call opens the device: with the driver that
// SDL_AUDIODRIVER names when it is set, else with SDL's default driver and, when that opens
// nothing (a machine without a sound card), with SDL's "dummy" driver, which mixes at the pace of
// a real device and discards the result. Null, with the failure, when nothing opens; the next call
// tries again. The engine comes from `allocator`, which must outlive every user. Main thread only.
Engine* acquire_output(Allocator& allocator, OutputFailure& failure);
// One user less; the last closes the device (its thread stopped) and frees the engine with every
// voice left in it.
void release_output();
// The name of the driver of the open output, or null.
const char* output_driver();

}  // namespace tundra::audio
