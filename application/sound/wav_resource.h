#pragma once

#include "foundation/utility/id_string.h"

namespace tundra {

class Allocator;
class DataCompileParams;
class InputArchive;
struct CompileOutput;

// The wave format of a sound as RIFF WAVE files store it in their "fmt " chunk (18 bytes when
// stored; the struct itself has two bytes of padding at its end).
struct WaveFormat {
  static constexpr u16 PCM = 1;
  static constexpr u16 FLOAT = 3;
  static constexpr u32 STORED_SIZE = 18;

  u16 format_tag;
  u16 channels;
  u32 samples_per_second;
  u32 average_bytes_per_second;
  u16 block_align;      // bytes of one frame (a sample of every channel)
  u16 bits_per_sample;
  u16 extra_size;       // format bytes that follow the format; always 0 for PCM
};

// A loaded "wav" resource, read in place: this 28-byte header, the extra format bytes, then the
// samples exactly as the file held them.
struct WavResource {
  u32 sample_offset;  // from the start of the resource: 28 + the extra format bytes
  u32 sample_bytes;
  WaveFormat format;  // stored from offset 8; its padding is the resource's two zero bytes at 26

  const u8* samples() const { return reinterpret_cast<const u8*>(this) + sample_offset; }
  u32 frames() const { return sample_bytes / format.block_align; }
};
static_assert(sizeof(WavResource) == 28);

// The "wav" resource: sounds compiled from RIFF WAVE files into the wave format and the sample
// bytes, everything else in the file dropped.
namespace wav_resource {

constexpr u32 VERSION = 1;
constexpr u32 HEADER_SIZE = 28;

// What keeps the mixer from playing a format, or null when it plays it: PCM of 8, 16, 24 or 32
// bits or 32-bit float, 1 or 2 channels, a block align of channels x bytes per sample, and 1,000
// to 192,000 frames per second. The text completes "cannot be played: ".
const char* unplayable(const WaveFormat& format);

// Compiles the bytes of a RIFF WAVE file into a block of the allocator (alignment 4). Refused, each
// a fatal error naming `source`: a file that is not RIFF WAVE ("Not a WAV file"), a chunk that runs
// past the file or the "RIFF" chunk (named), a missing "fmt " or "data" chunk, a "fmt " chunk under
// 16 bytes or whose extra format bytes run past it, a format the mixer cannot play. A 16-byte "fmt "
// chunk has no extra-size field: it reads as 0. Where the reporter returns, the result is null and
// the size 0.
void* compile_bytes(const void* bytes, u32 size, Allocator& allocator, u32& out_size, const char* source);

// The data compiler's callback for "wav" sources.
void compile(DataCompileParams& params, CompileOutput& out);

// Whether `size` bytes are a whole resource: a header whose sample offset and count account for
// every byte, and a format the mixer plays.
bool valid(const void* bytes, u64 size);

// The runtime type's load: the bytes once they pass `valid`, else the fatal error "Corrupt wav
// resource %s" naming the resource, and null.
void* load(void* user_data, const IdString64* name, InputArchive& archive, Allocator& allocator, void* context);
void unload(void* user_data, void* resource, Allocator& allocator, void* context);

}  // namespace wav_resource
}  // namespace tundra
