/*
 * Turns RIFF WAVE files into a compact block of header, extra format bytes and samples, and checks
 * and releases such blocks at run time. compile_bytes walks the chunks, keeps the first format and
 * data chunks, and refuses a file it cannot use before it allocates anything. The block it writes
 * has the layout that valid demands. Both judge the format through unplayable, which asks
 * sample_format for the tag, so a change to the layout or to the accepted formats affects
 * compiling and loading alike.
 */
#include "application/sound/wav_resource.h"

#include <cstdio>
#include <cstring>

#include "application/sound/riff_reader.h"
#include "application/sound/sound_world.h"
#include "foundation/error/error.h"
#include "foundation/memory/allocator.h"
#include "foundation/resource/checked_load.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"

namespace tundra {
namespace wav_resource {

namespace {

// Ids compare as numbers with the first character in the lowest byte: "RIFF" is 0x46464952.
constexpr u32 RIFF = fourcc('R', 'I', 'F', 'F');
constexpr u32 WAVE = fourcc('W', 'A', 'V', 'E');
constexpr u32 FMT = fourcc('f', 'm', 't', ' ');
constexpr u32 DATA = fourcc('d', 'a', 't', 'a');

// The smallest "fmt " chunk: the format without its extra-size field.
constexpr u32 SHORTEST_FORMAT = 16;

// Built from single bytes, so neither the alignment of `at` nor the machine's byte order matters:
// 0x44, 0xAC gives 0xAC44, or 44100.
u16 read_u16(const u8* at) { return u16(at[0] | at[1] << 8); }
u32 read_u32(const u8* at) { return u32(at[0]) | u32(at[1]) << 8 | u32(at[2]) << 16 | u32(at[3]) << 24; }

// Reads 16 bytes unconditionally, so the caller must have checked the chunk's size. A chunk of 16
// or 17 bytes has no whole extra-size field and gives 0.
WaveFormat read_format(const u8* at, u32 chunk_size) {
  WaveFormat f;
  f.format_tag = read_u16(at);
  f.channels = read_u16(at + 2);
  f.samples_per_second = read_u32(at + 4);
  f.average_bytes_per_second = read_u32(at + 8);
  f.block_align = read_u16(at + 12);
  f.bits_per_sample = read_u16(at + 14);
  // PCM formats carry no extra bytes, whatever a longer chunk says.
  f.extra_size = chunk_size >= WaveFormat::STORED_SIZE && f.format_tag != WaveFormat::PCM ? read_u16(at + 16) : 0;
  return f;
}

}  // namespace

u16 sample_format(const WaveFormat& f, const u8* extra) {
  if (f.format_tag != WaveFormat::EXTENSIBLE)
    return f.format_tag;
  if (f.extra_size < WaveFormat::EXTENSIBLE_EXTRA_SIZE || !extra)
    return 0;
  const u8* guid = extra + WaveFormat::SUBFORMAT_OFFSET;
  const u32 tag = read_u32(guid);
  // The range test keeps the narrowing from turning 0x00010001 into 1, which would pass for PCM.
  return tag <= 0xFFFF && memcmp(guid + 4, WaveFormat::SUBFORMAT_BASE, 12) == 0 ? u16(tag) : 0;
}

const char* unplayable(const WaveFormat& f, const u8* extra) {
  const u16 tag = sample_format(f, extra);
  if (f.format_tag == WaveFormat::EXTENSIBLE) {
    if (f.extra_size < WaveFormat::EXTENSIBLE_EXTRA_SIZE)
      return "its extensible format has no subformat (fewer than 22 extra bytes)";
    // A tag of 0, sample_format's answer for a subformat not of the fixed form, ends here as well.
    if (tag != WaveFormat::PCM && tag != WaveFormat::FLOAT)
      return "its extensible subformat is neither PCM nor float";
  } else if (tag != WaveFormat::PCM && tag != WaveFormat::FLOAT) {
    return "its format tag is neither 1 (PCM) nor 3 (float)";
  }
  if (f.channels != 1 && f.channels != 2)
    return "it has neither 1 nor 2 channels";
  const u16 bits = f.bits_per_sample;
  if (tag == WaveFormat::PCM ? bits != 8 && bits != 16 && bits != 24 && bits != 32 : bits != 32)
    return "its samples are neither PCM of 8, 16, 24 or 32 bits nor 32-bit float";
  // For 16-bit stereo this must be 2 x 2 = 4. The test also guarantees a block align of at least
  // 1, which WavResource::frames divides by.
  if (f.block_align != f.channels * (bits / 8))
    return "its block align is not channels x bytes per sample";
  if (f.samples_per_second < 1000 || f.samples_per_second > 192000)
    return "its sample rate is outside 1,000 to 192,000 Hz";
  return nullptr;
}

void* compile_bytes(const void* bytes, u32 size, Allocator& allocator, u32& out_size, const char* source) {
  out_size = 0;
  RiffReader riff(bytes, size);
  if (!XCHECK_SOURCE(riff.id() == RIFF && riff.form_type() == WAVE,
                     "%s: not a WAV file: it does not begin with \"RIFF\" and the form \"WAVE\"", source))
    return nullptr;
  // Has to come before the walk: next yields nothing for such a file, which would then be reported
  // as lacking its "fmt " chunk.
  if (!riff.whole()) {
    XERROR("Wav %s: the \"RIFF\" chunk of %u bytes runs past the end of the file", source, riff.riff_size());
    return nullptr;
  }
  // Every chunk is walked, so that damage anywhere in the file is reported rather than compiled.
  RiffChunk chunk, format_chunk = {}, data_chunk = {};
  bool has_format = false, has_data = false;
  while (riff.next(chunk)) {
    // The first chunk of each kind counts; later ones are only walked over.
    if (chunk.id == FMT && !has_format) {
      format_chunk = chunk;
      has_format = true;
    } else if (chunk.id == DATA && !has_data) {
      data_chunk = chunk;
      has_data = true;
    }
  }
  // next returns false both at the end and at damage, so this test is what tells them apart.
  if (const RiffChunk* damaged = riff.damaged()) {
    XERROR("Wav %s: the \"%s\" chunk of %u bytes at byte %u runs past the \"RIFF\" chunk", source,
           RiffReader::name(damaged->id).text, damaged->size, damaged->offset - 8);
    return nullptr;
  }
  if (!has_format || !has_data) {
    XERROR("Wav %s: no \"%s\" chunk", source, has_format ? "data" : "fmt ");
    return nullptr;
  }
  if (format_chunk.size < SHORTEST_FORMAT) {
    XERROR("Wav %s: the \"fmt \" chunk holds %u bytes, fewer than 16", source, format_chunk.size);
    return nullptr;
  }
  const WaveFormat format = read_format(riff.data(format_chunk), format_chunk.size);
  const u32 extra = format.extra_size;
  // An extensible format with 22 extra bytes needs a chunk of at least 40.
  if (extra > 0 && WaveFormat::STORED_SIZE + extra > format_chunk.size) {
    XERROR("Wav %s: the %u extra format bytes run past the \"fmt \" chunk of %u bytes", source, extra,
           format_chunk.size);
    return nullptr;
  }
  // For a 16-byte chunk this points past its end, but `extra` is then 0 and nothing is read
  // through it.
  const u8* extra_bytes = riff.data(format_chunk) + WaveFormat::STORED_SIZE;
  if (const char* problem = unplayable(format, extra_bytes)) {
    // An extensible format's subformat, as GUIDs are written.
    char subformat[64] = "";
    if (format.format_tag == WaveFormat::EXTENSIBLE && extra >= WaveFormat::EXTENSIBLE_EXTRA_SIZE) {
      const u8* g = extra_bytes + WaveFormat::SUBFORMAT_OFFSET;
      snprintf(subformat, sizeof subformat, ", subformat %08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", read_u32(g),
               read_u16(g + 4), read_u16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    }
    XERROR("Wav %s cannot be played: %s (format tag %u, %u channels, %u bits, block align %u, %u Hz%s)", source,
           problem, format.format_tag, format.channels, format.bits_per_sample, format.block_align,
           format.samples_per_second, subformat);
    return nullptr;
  }

  WavResource header;
  header.sample_offset = HEADER_SIZE + extra;
  header.sample_bytes = data_chunk.size;
  header.format = format;
  // The sum cannot overflow: the file, whose size is itself a u32, holds the same data and extra
  // bytes plus at least 44 bytes of chunk headers and format, more than the 28 added here.
  out_size = HEADER_SIZE + extra + data_chunk.size;
  u8* block = static_cast<u8*>(allocator.allocate(out_size, 4));
  memcpy(block, &header, HEADER_SIZE);
  // The format's padding came with the copy of it: the resource's pad bytes are written as zeros.
  memset(block + 8 + WaveFormat::STORED_SIZE, 0, HEADER_SIZE - 8 - WaveFormat::STORED_SIZE);
  memcpy(block + HEADER_SIZE, extra_bytes, extra);
  memcpy(block + header.sample_offset, riff.data(data_chunk), data_chunk.size);
  return block;
}

void compile(DataCompileParams& params, CompileOutput& out) {
  u32 size = 0;
  const char* bytes = params.read(&size);
  out.data = compile_bytes(bytes, size, params.allocator(), out.size, params.source_path().c_str());
}

bool valid(const void* bytes, u64 size) {
  if (size < HEADER_SIZE)
    return false;
  WavResource header;
  // Copied out, so `bytes` need not be aligned for the header.
  memcpy(&header, bytes, HEADER_SIZE);
  const u32 extra = header.format.format_tag == WaveFormat::PCM ? 0 : header.format.extra_size;
  // The layout tests come first, so that the extra bytes are known to lie inside `size` before
  // unplayable reads them. The sum is taken in 64 bits: in 32 bits, 28 + 0xFFFFFFF0 would wrap to
  // 12.
  return header.format.extra_size == extra && header.sample_offset == HEADER_SIZE + extra &&
         u64(header.sample_offset) + header.sample_bytes == size &&
         !unplayable(header.format, static_cast<const u8*>(bytes) + HEADER_SIZE);
}

void* load(void*, const IdString64* name, InputArchive& archive, Allocator& allocator, void*) {
  return load_checked(name, archive, allocator, "wav", HEADER_SIZE, valid);
}

void unload(void*, void* resource, Allocator& allocator, void*) {
  // Voices still playing the sound stop first, and the mixer lets go of the bytes before they go.
  SoundWorld::stop_voices_reading(resource);
  allocator.deallocate(resource);
}

}  // namespace wav_resource
}  // namespace tundra
