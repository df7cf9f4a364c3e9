#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// The bodies of the animation resource fuzzers, shared by the libFuzzer executables and by the
// test that replays their corpus. Each runs in the throwing error mode and again where the
// reporter returns; an error other than the loader's own, a leak or a bad access ends the process.
// They build the process-wide allocator set if it does not exist.

// The input as a compiled "animation": refused, or checked and then decoded to its end in steps
// of varying length, every track evaluated after each step.
int fuzz_animation_stream(const uint8_t* data, size_t size);
// The input as a compiled "bones": refused, or loaded.
int fuzz_bones(const uint8_t* data, size_t size);
// The input as a compiled "camera_animation": refused, or loaded with every channel in time order.
int fuzz_camera_animation(const uint8_t* data, size_t size);
// The input as a compiled "state_machine": refused, or loaded with every default and target state
// inside its layer and every timeline in time order.
int fuzz_state_machine(const uint8_t* data, size_t size);

}  // namespace tundra
