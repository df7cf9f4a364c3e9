/*
 * Builds WAV files in memory and feeds them to the compile step, then examines the resulting
 * bytes. Files that should compile go through the fixture, which also runs the load check on the
 * result, and the tests then compare header fields, extra bytes and samples at their offsets.
 * Files that should fail must produce an exact message and, when errors return, a null block. The
 * last test starts from compiled resources, loads them through an archive, and then damages single
 * fields to show that loading refuses each of them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "application/sound/riff_reader.h"
#include "application/sound/wav_resource.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "tests/application/sound/wav_file.h"
#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

using test::chunk;
using test::format16;
using test::le16;
using test::le32;
using test::riff;

// Both helpers hand `compile_bytes` the fixture's allocator. A block it returns belongs to the
// caller, so `compile` must deallocate it.
class WavTest : public test::TracedTest {
protected:
  // The compiled resource, checked by the load check, as bytes.
  std::string compile(const std::string& file) {
    u32 size = 0;
    void* block = wav_resource::compile_bytes(file.data(), u32(file.size()), allocator, size, "sounds/test.wav");
    // An EXPECT rather than an ASSERT, because gtest's ASSERT macros return without a value and
    // cannot be used in a function that returns a string. The null is therefore tested again
    // below, and the caller gets an empty string.
    EXPECT_NE(block, nullptr);
    if (!block)
      return {};
    EXPECT_TRUE(wav_resource::valid(block, size));
    // The bytes are copied before the block is deallocated, so tests can cut, patch and compare
    // them without owning memory.
    const std::string bytes = test::bytes_of(block, size);
    allocator.deallocate(block);
    return bytes;
  }

  // Compiles the same file twice: once expecting the fatal error with its message, then with a
  // `ReturningErrors` in scope, where the call comes back and must give null and a size of 0.
  void expect_refused(const std::string& file, const std::string& message) {
    SCOPED_TRACE(message);
    // Starts at a value other than 0, so that the zero expected at the end shows that a refused
    // compile wrote the size.
    u32 size = 7;
    EXPECT_FATAL(wav_resource::compile_bytes(file.data(), u32(file.size()), allocator, size, "sounds/test.wav"),
                 message);
    test::ReturningErrors returning;
    EXPECT_EQ(wav_resource::compile_bytes(file.data(), u32(file.size()), allocator, size, "sounds/test.wav"),
              nullptr);
    EXPECT_EQ(size, 0u);
  }
};

// Twelve bytes, none of them zero, so the constructor from a C string takes them all. They make 3
// frames of 16-bit stereo and 2 of 24-bit stereo, but one and a half of 32-bit stereo: the float
// stereo cases below show that a partial last frame compiles and is kept.
const std::string SAMPLES = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";
// Only the 16 bytes up to the bits per sample, with a block align of 2 x 16 / 8 = 4. Cases that
// want an extra-size field append it themselves.
const std::string STEREO16 = format16(1, 2, 44100, 16);

TEST_F(WavTest, CompiledResourcesHoldTheFormatExtraBytesAndSamples) {
  // One repeated byte, so the extra bytes expected of a case are simply the first `extra`
  // characters of this string, and none when `extra` is 0.
  const std::string extra32(32, '\x5a');
  // The samples start right after the extra bytes, at 28 + `extra`: 28 for the cases that keep
  // none and 28 + 32 = 60 for the float with 32. `samples` is set just where a case's data differs
  // from `SAMPLES`.
  struct Case {
    const char* what;
    std::string file;
    u32 sample_offset;
    u16 tag, extra;
    std::string samples = SAMPLES;
  } cases[] = {
      {"16-bit stereo PCM", riff(chunk("fmt ", STEREO16 + le16(0)) + chunk("data", SAMPLES)), 28, 1, 0},
      {"float with 32 extra bytes",
       riff(chunk("fmt ", format16(3, 1, 48000, 32) + le16(32) + extra32) + chunk("data", SAMPLES)), 60, 3, 32},
      {"a 16-byte fmt chunk", riff(chunk("fmt ", STEREO16) + chunk("data", SAMPLES)), 28, 1, 0},
      {"float with a 16-byte fmt chunk", riff(chunk("fmt ", format16(3, 2, 48000, 32)) + chunk("data", SAMPLES)), 28,
       3, 0},
      // A PCM format has no extra bytes, whatever its extra-size field says.
      {"PCM with an extra size", riff(chunk("fmt ", STEREO16 + le16(6) + "abcdef") + chunk("data", SAMPLES)), 28, 1,
       0},
      {"an odd chunk and its pad before data",
       riff(chunk("fmt ", STEREO16) + chunk("odd ", "xyz") + chunk("data", SAMPLES)), 28, 1, 0},
      {"LIST first and data before fmt",
       riff(chunk("LIST", "INFOISFT" + le32(4) + "tool") + chunk("data", SAMPLES) + chunk("fmt ", STEREO16)), 28, 1, 0},
      // The pad byte of a last odd chunk may be missing.
      {"a last odd data chunk without its pad", [] {
         // The file is 48 bytes with the pad and 47 without it, so the RIFF size must drop from 40
         // to 47 - 8 = 39. With the old size the RIFF chunk would run past the end of the file and
         // be refused for that instead. The size is computed after the pop for the same reason.
         std::string f = riff(chunk("fmt ", format16(1, 1, 8000, 8)) + chunk("data", "abc"));
         f.pop_back();
         f.replace(4, 4, le32(u32(f.size() - 8)));
         return f;
       }(), 28, 1, 0, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = compile(c.file);
    // Stops the test before the copy below would read 28 bytes from a shorter string, such as the
    // empty one a failed compile gives.
    ASSERT_GE(out.size(), 28u);
    WavResource header;
    memcpy(&header, out.data(), 28);
    EXPECT_EQ(header.sample_offset, c.sample_offset);
    EXPECT_EQ(header.format.format_tag, c.tag);
    EXPECT_EQ(header.format.extra_size, c.extra);
    // The format ends at byte 26, and the extra bytes start at 28. The two bytes between belong to
    // no field, so only a look at the raw bytes can show that they are written as zero.
    EXPECT_EQ(out.substr(26, 2), std::string(2, '\0'));
    EXPECT_EQ(out.substr(28, c.extra), extra32.substr(0, c.extra));
    const std::string samples = out.substr(c.sample_offset);
    EXPECT_EQ(header.sample_bytes, samples.size());
    EXPECT_EQ(samples, c.samples);
  }
  // The format as the file had it.
  WavResource header;
  // The temporary string lives until the end of the full expression, so its data is still there
  // while it is copied.
  memcpy(&header, compile(riff(chunk("fmt ", STEREO16) + chunk("data", SAMPLES))).data(), 28);
  EXPECT_EQ(header.format.channels, 2);
  EXPECT_EQ(header.format.samples_per_second, 44100u);
  EXPECT_EQ(header.format.average_bytes_per_second, 44100u * 4);
  EXPECT_EQ(header.format.block_align, 4);
  EXPECT_EQ(header.format.bits_per_sample, 16);
  // 12 sample bytes at a block align of 4.
  EXPECT_EQ(header.frames(), 3u);
}

TEST_F(WavTest, DamagedFilesAreRefusedNamingTheFileAndTheChunk) {
  // The format chunk takes 8 + 16 = 24 bytes and the data chunk 8 + 12 = 20. After the 12 bytes of
  // the RIFF header the data chunk thus starts at byte 36, the place the messages give, and the
  // whole file is 56 bytes with a RIFF size of 48.
  const std::string fmt = chunk("fmt ", STEREO16), data = chunk("data", SAMPLES);
  const std::string not_wav =
      "sounds/test.wav: not a WAV file: it does not begin with \"RIFF\" and the form \"WAVE\"\nAssertion failed: "
      "riff.id() == RIFF && riff.form_type() == WAVE\n";
  const std::string whole = riff(fmt + data);
  std::string data_too_long = whole;
  // The size field follows the four-byte id. One more than the 12 bytes present is enough to pass
  // the end of the RIFF chunk.
  data_too_long.replace(whole.find("data") + 4, 4, le32(13));
  std::string riff_too_long = whole;
  // 49 where 48 is right: the smallest size that runs past the end of the file.
  riff_too_long.replace(4, 4, le32(u32(whole.size() - 7)));
  // A RIFF chunk that ends inside the data chunk, the file holding more.
  std::string riff_too_short = whole + std::string(8, '\0');
  // 47 where 48 is right, so the RIFF chunk ends one byte before the samples do. The appended
  // zeros keep the file's own end from being the limit that is hit.
  riff_too_short.replace(4, 4, le32(u32(whole.size() - 9)));
  // The sizes miss by little: 14 format bytes where 16 are needed, or 31 extra bytes where the
  // field says 32, in a chunk of 16 + 2 + 31 = 49. A chunk id with unprintable bytes must be
  // reported with a question mark for each of them.
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {"", not_wav},
      {"RIFF", not_wav},
      {riff(fmt + data, "AVI "), not_wav},
      {"RIFX" + whole.substr(4), not_wav},
      {"RIFF" + le32(2) + "WA", not_wav},
      {riff_too_long, "Wav sounds/test.wav: the \"RIFF\" chunk of " + std::to_string(whole.size() - 7) +
                          " bytes runs past the end of the file"},
      {data_too_long, "Wav sounds/test.wav: the \"data\" chunk of 13 bytes at byte 36 runs past the \"RIFF\" chunk"},
      {riff_too_short, "Wav sounds/test.wav: the \"data\" chunk of 12 bytes at byte 36 runs past the \"RIFF\" chunk"},
      {riff(fmt + std::string("\x01xy\xff", 4) + le32(9) + "abcd"),
       "Wav sounds/test.wav: the \"?xy?\" chunk of 9 bytes at byte 36 runs past the \"RIFF\" chunk"},
      {riff(data), "Wav sounds/test.wav: no \"fmt \" chunk"},
      {riff(fmt + chunk("LIST", "")), "Wav sounds/test.wav: no \"data\" chunk"},
      {riff(chunk("fmt ", STEREO16.substr(0, 14)) + data),
       "Wav sounds/test.wav: the \"fmt \" chunk holds 14 bytes, fewer than 16"},
      {riff(chunk("fmt ", format16(3, 1, 48000, 32) + le16(32) + std::string(31, 'x')) + data),
       "Wav sounds/test.wav: the 32 extra format bytes run past the \"fmt \" chunk of 49 bytes"},
  };
  for (const Case& c : cases)
    expect_refused(c.file, c.message);
}

TEST_F(WavTest, FormatsTheMixerCannotPlayAreRefusedAtCompile) {
  // A block align is passed explicitly where the computed one would be 0 or would not bring out
  // the problem: 4 bits / 8 gives 0, and 12-bit mono would get 1. In the block align cases it is
  // wrong on purpose, 2 instead of 4 and 8 instead of 6.
  struct Case {
    std::string format;
    const char* problem;
    const char* numbers;
  } cases[] = {
      {format16(2, 1, 44100, 4, 256), "its format tag is neither 1 (PCM) nor 3 (float)",
       "format tag 2, 1 channels, 4 bits, block align 256, 44100 Hz"},
      {format16(0xFFFE, 2, 44100, 16), "its extensible format has no subformat (fewer than 22 extra bytes)",
       "format tag 65534, 2 channels, 16 bits, block align 4, 44100 Hz"},
      {format16(1, 0, 44100, 16, 2), "it has neither 1 nor 2 channels",
       "format tag 1, 0 channels, 16 bits, block align 2, 44100 Hz"},
      {format16(1, 6, 44100, 16), "it has neither 1 nor 2 channels",
       "format tag 1, 6 channels, 16 bits, block align 12, 44100 Hz"},
      {format16(1, 1, 44100, 12, 2), "its samples are neither PCM of 8, 16, 24 or 32 bits nor 32-bit float",
       "format tag 1, 1 channels, 12 bits, block align 2, 44100 Hz"},
      {format16(3, 1, 44100, 64), "its samples are neither PCM of 8, 16, 24 or 32 bits nor 32-bit float",
       "format tag 3, 1 channels, 64 bits, block align 8, 44100 Hz"},
      {format16(1, 2, 44100, 16, 2), "its block align is not channels x bytes per sample",
       "format tag 1, 2 channels, 16 bits, block align 2, 44100 Hz"},
      {format16(1, 2, 44100, 24, 8), "its block align is not channels x bytes per sample",
       "format tag 1, 2 channels, 24 bits, block align 8, 44100 Hz"},
      {format16(1, 1, 999, 16), "its sample rate is outside 1,000 to 192,000 Hz",
       "format tag 1, 1 channels, 16 bits, block align 2, 999 Hz"},
      {format16(1, 1, 192001, 16), "its sample rate is outside 1,000 to 192,000 Hz",
       "format tag 1, 1 channels, 16 bits, block align 2, 192001 Hz"},
  };
  for (const Case& c : cases)
    expect_refused(riff(chunk("fmt ", c.format) + chunk("data", SAMPLES)),
                   std::string("Wav sounds/test.wav cannot be played: ") + c.problem + " (" + c.numbers + ")");
  // The limits themselves play, in every sample format.
  for (const std::string& f : {format16(1, 1, 1000, 8), format16(1, 2, 192000, 24), format16(1, 1, 8000, 32),
                               format16(3, 2, 22050, 32)})
    compile(riff(chunk("fmt ", f) + chunk("data", SAMPLES)));
}

// The extensible form compiles as every format but PCM does, its extra bytes kept; the load check
// and the mixer take it when its subformat is PCM or float, and any other is refused at compile
// naming the file, the format and the subformat.
TEST_F(WavTest, ExtensibleFilesKeepTheirExtraBytesAndPlayWhenTheirSubformatIsPcmOrFloat) {
  // `extensible_extra` gives 2 + 4 + 4 + 12 = 22 bytes, the least that holds a subformat. The last
  // case has 24, and all of them must be kept.
  struct Case {
    const char* what;
    u16 channels, bits;
    std::string extra;
    u16 sample_format;
  } cases[] = {
      {"16-bit stereo PCM", 2, 16, test::extensible_extra(1, 16), WaveFormat::PCM},
      {"24-bit mono PCM of 20 valid bits", 1, 24, test::extensible_extra(1, 20), WaveFormat::PCM},
      {"float stereo", 2, 32, test::extensible_extra(3, 32), WaveFormat::FLOAT},
      {"PCM with two more extra bytes", 1, 16, test::extensible_extra(1, 16) + "zz", WaveFormat::PCM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = compile(test::extensible_wav(c.channels, 48000, c.bits, c.extra, SAMPLES));
    ASSERT_EQ(out.size(), 28 + c.extra.size() + SAMPLES.size());
    WavResource header;
    memcpy(&header, out.data(), 28);
    EXPECT_EQ(header.format.format_tag, WaveFormat::EXTENSIBLE);
    EXPECT_EQ(header.format.extra_size, c.extra.size());
    EXPECT_EQ(header.sample_offset, 28 + c.extra.size());
    EXPECT_EQ(out.substr(28, c.extra.size()), c.extra);
    EXPECT_EQ(out.substr(header.sample_offset), SAMPLES);
    // The extra bytes lie behind the header, so `extra()` has to be called on the resource in
    // place. The copy in `header` ends at byte 28 and has none after it.
    const auto* resource = reinterpret_cast<const WavResource*>(out.data());
    EXPECT_EQ(wav_resource::sample_format(resource->format, resource->extra()), c.sample_format);
    EXPECT_EQ(wav_resource::unplayable(*resource), nullptr);
  }
  // The subformat is printed as a GUID, its first three groups read as little-endian numbers and
  // the rest byte by byte. "ABCDEFGHIJKL" therefore appears as 4241-4443 and then
  // 4546-4748494a4b4c. With 20 extra bytes there is no whole subformat, and the message leaves it
  // out.
  const std::string numbers = "format tag 65534, 2 channels, 16 bits, block align 4, 48000 Hz, subformat ";
  const struct {
    std::string extra;
    std::string message;
  } refused[] = {
      {test::extensible_extra(2, 16),
       "its extensible subformat is neither PCM nor float (" + numbers + "00000002-0000-0010-8000-00aa00389b71)"},
      {test::extensible_extra(1, 16, "ABCDEFGHIJKL"),
       "its extensible subformat is neither PCM nor float (" + numbers + "00000001-4241-4443-4546-4748494a4b4c)"},
      {test::extensible_extra(1, 16).substr(0, 20),
       "its extensible format has no subformat (fewer than 22 extra bytes) (format tag 65534, 2 channels, 16 "
       "bits, block align 4, 48000 Hz)"},
  };
  for (const auto& r : refused)
    expect_refused(test::extensible_wav(2, 48000, 16, r.extra, SAMPLES),
                   "Wav sounds/test.wav cannot be played: " + r.message);
  // A compiled extensible PCM resource whose subformat is damaged afterwards fails the load check.
  std::string out = compile(test::extensible_wav(2, 48000, 16, test::extensible_extra(1, 16), SAMPLES));
  // The extra bytes start at 28 with 2 of valid bits and 4 of channel mask, so this is the lowest
  // byte of the subformat, changed from 1 to 2. All sizes still agree, which leaves the subformat
  // as the sole reason to fail.
  out[28 + 6] = 2;
  EXPECT_FALSE(wav_resource::valid(out.data(), out.size()));
}

TEST_F(WavTest, LoadTakesWholeResourcesAndRefusesDamagedOnesNamingThem) {
  const String text("sounds/damaged");
  const IdString64 name(text);
  // Makes a new buffer and archive for each call, so every load reads from the first byte.
  auto load = [&](const std::string& bytes) {
    InputArchive in(
        SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), allocator),
        allocator);
    return wav_resource::load(nullptr, &name, in, allocator, nullptr);
  };
  const std::string good = compile(riff(chunk("fmt ", STEREO16) + chunk("data", SAMPLES)));
  // Its 2 extra bytes put the samples at 30, which makes 42 bytes in all against the 40 of `good`.
  const std::string extra =
      compile(riff(chunk("fmt ", format16(3, 1, 48000, 32) + le16(2) + "xy") + chunk("data", SAMPLES)));
  for (const std::string& bytes : {good, extra}) {
    void* w = load(bytes);
    ASSERT_NE(w, nullptr);
    // The loaded block must equal the compiled bytes one for one, so loading changes no field. It
    // is then given back through `unload`.
    EXPECT_EQ(test::bytes_of(w, bytes.size()), bytes);
    wav_resource::unload(nullptr, w, allocator, nullptr);
  }
  // Takes the bytes by value, so `good` and `extra` stay whole for the next entry. The field
  // replaces as many bytes as it has, which keeps the total size and moves nothing behind it.
  auto with = [](std::string bytes, size_t at, const std::string& field) { return bytes.replace(at, field.size(), field); };
  // Offsets into the header: 0 is the sample offset, 4 the sample byte count, 10 the channels, 12
  // the rate, 20 the block align and 24 the extra size. The wrapping count gives 28 + 0xFFFFFFF8 =
  // 20 in 32 bits, which is less than the 40 bytes there, so a 32-bit sum would seem to fit. An
  // extra size of 3 would put the samples at 31, but the offset says 30.
  const std::string damaged[] = {
      "",
      good.substr(0, 27),
      good.substr(0, good.size() - 1),                  // a sample byte short
      good + "x",                                      // one too many
      with(good, 0, le32(30)),                         // samples start past the header
      with(good, 4, le32(0xFFFFFFF8u)),                // a count that wraps around 32 bits
      with(good, 24, le16(2)),                         // an extra size on PCM
      with(extra, 24, le16(3)),                        // an extra size the offset does not hold
      with(good, 10, le16(3)),                         // three channels
      with(good, 20, le16(3)),                         // a block align the format does not have
      with(good, 12, le32(500)),                       // a rate the mixer does not play
  };
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes.size());
    // Each damaged resource is loaded in both modes: the error must name the resource, and where
    // errors return the result must be null.
    EXPECT_FATAL(load(bytes), "Corrupt wav resource sounds/damaged");
    test::ReturningErrors returning;
    EXPECT_EQ(load(bytes), nullptr);
  }
}

}  // namespace
}  // namespace tundra
