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
  // The extensible form: its extra bytes (at least 22) hold the valid bits per sample (u16), the
  // channel mask (u32) and the subformat, a GUID whose first four bytes are the sample format's
  // tag (1 PCM, 3 float) and whose other twelve are the fixed ones of SUBFORMAT_BASE.
  static constexpr u16 EXTENSIBLE = 0xFFFE;
  static constexpr u32 EXTENSIBLE_EXTRA_SIZE = 22;
  static constexpr u32 SUBFORMAT_OFFSET = 6;  // in the extra bytes
  static constexpr u8 SUBFORMAT_BASE[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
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
  // The extra format bytes (format.extra_size of them) right after the header.
  const u8* extra() const { return reinterpret_cast<const u8*>(this) + sizeof(WavResource); }
  u32 frames() const { return sample_bytes / format.block_align; }
};
static_assert(sizeof(WavResource) == 28);

// The "wav" resource: sounds compiled from RIFF WAVE files into the wave format and the sample
// bytes, everything else in the file dropped.
namespace wav_resource {

constexpr u32 VERSION = 1;
constexpr u32 HEADER_SIZE = 28;

// The format of the samples: the format tag, or for the extensible form the tag its subformat
// names (0 when its extra bytes, `format.extra_size` of them at `extra`, hold no subformat of the
// fixed form).
u16 sample_format(const WaveFormat& format, const u8* extra);

// What keeps the mixer from playing a format (with its extra bytes), or null when it plays it:
// PCM of 8, 16, 24 or 32 bits or 32-bit float (as the format tag or as the subformat of the
// extensible form), 1 or 2 channels, a block align of channels x bytes per sample, and 1,000 to
// 192,000 frames per second. The text completes "cannot be played: ".
const char* unplayable(const WaveFormat& format, const u8* extra);
inline const char* unplayable(const WavResource& wav) { return unplayable(wav.format, wav.extra()); }

// Compiles the bytes of a RIFF WAVE file into a block of the allocator (alignment 4). Refused, each
// a fatal error naming `source`: a file that is not RIFF WAVE ("Not a WAV file"), a chunk that runs
// past the file or the "RIFF" chunk (named), a missing "fmt " or "data" chunk, a "fmt " chunk under
// 16 bytes or whose extra format bytes run past it, a format the mixer cannot play (named, with the
// subformat of an extensible one). Every format but PCM keeps its extra bytes. A 16-byte "fmt "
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
