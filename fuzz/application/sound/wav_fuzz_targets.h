#pragma once

#include <cstddef>
#include <cstdint>

namespace tundra {

// Walks one input as a RIFF file and compiles it as a WAV file in both error modes: every chunk the
// reader gives lies inside the file, and the compile is refused with a known message (nothing
// coming back where the reporter returns) or gives a resource that passes the load check, whose
// samples are the bytes of a "data" chunk of the input.
int fuzz_wav_compile(const uint8_t* data, size_t size);

// Loads one input as a compiled "wav" resource in both error modes: it is refused naming the
// resource, or taken as it is, its samples and whole frames inside it.
int fuzz_wav_load(const uint8_t* data, size_t size);

}  // namespace tundra
