/*
 * Feeds one input to the RIFF reader and the WAV compiler, or to the runtime load, and reports a
 * finding when a result breaks a rule. The compile path walks the raw bytes first, then compiles
 * them in each error mode, checks the resource's layout and walks the input again to find its
 * samples there. The load path takes the input as the compiled resource itself, so it compares
 * bytes and layout but walks nothing.
 */
#include "fuzz/application/sound/wav_fuzz_targets.h"

#include <cstring>

#include "application/sound/riff_reader.h"
#include "application/sound/wav_resource.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/memory_globals.h"
#include "fuzz/support/fuzz_support.h"

namespace tundra {

namespace {

using namespace fuzz;

// Inputs larger than this add nothing the small ones do not reach.
constexpr size_t LARGEST_INPUT = 1u << 20;

// Every chunk the reader gives lies inside the file; a walk ends at a damaged chunk or at the end
// of the "RIFF" chunk. Returns whether a "data" chunk holds these samples.
bool walk(const uint8_t* data, size_t size, const u8* samples, u32 sample_bytes) {
  RiffReader riff(data, size);
  RiffChunk chunk;
  bool found = false;
  u32 count = 0;
  while (riff.next(chunk)) {
    // The sum is widened to 64 bits so that it cannot wrap past the size. The least offset is 20:
    // the 12-byte RIFF header, then the first chunk's own 8-byte header.
    if (u64(chunk.offset) + chunk.size > size || chunk.offset < 20)
      finding("riff", "a chunk outside the file");
    // A chunk takes at least its 8-byte header, so 44 bytes hold 5 at most; this also stops a walk
    // that does not advance.
    if (++count > size / 8)
      finding("riff", "more chunks than the file holds headers");
    // The zero test comes first so that memcmp is not reached with the null samples of the first
    // walk.
    found = found || (chunk.id == fourcc('d', 'a', 't', 'a') && chunk.size == sample_bytes &&
                      (sample_bytes == 0 || memcmp(riff.data(chunk), samples, sample_bytes) == 0));
  }
  if (riff.next(chunk))
    finding("riff", "the walk goes on after its end");
  return found;
}

// The frames of a playable resource lie inside it.
void check_resource(const WavResource& w, u64 size) {
  // Samples must end exactly at the resource's end, while a partial last frame is allowed: with 10
  // sample bytes and a block_align of 4, 2 frames pass and 3 do not.
  if (u64(w.sample_offset) + w.sample_bytes != size || u64(w.frames()) * w.format.block_align > w.sample_bytes)
    finding("resource", "samples outside the resource");
}

}  // namespace

int fuzz_wav_compile(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  if (!default_allocator())
    memory_globals_init();
  walk(data, size, nullptr, 0);
  in_both_modes({"Assertion failed: riff.id() == RIFF && riff.form_type() == WAVE\n", "Wav fuzz.wav"}, [&](Allocator& a) {
    const i32 mode = error_mode();
    u32 compiled = 0;
    void* block = wav_resource::compile_bytes(data, u32(size), a, compiled, "fuzz.wav");
    // Null is a proper refusal only where the reporter returns; in the throwing mode the error
    // should have left the call before this.
    if (!block) {
      if (mode == ERROR_MODE_THROW)
        finding("refusal", "nothing came back without a fatal error");
      if (compiled != 0)
        finding("refusal", "a size came back with nothing");
      return;
    }
    if (!wav_resource::valid(block, compiled))
      finding("compile", "a compiled sound fails the load check");
    const WavResource& w = *static_cast<const WavResource*>(block);
    check_resource(w, compiled);
    if (!walk(data, size, w.samples(), w.sample_bytes))
      finding("compile", "the samples are no data chunk of the file");
    a.deallocate(block);
  });
  return 0;
}

int fuzz_wav_load(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  if (!default_allocator())
    memory_globals_init();
  const String name_text("fuzz/wav");
  const IdString64 name(name_text);
  in_both_modes({"Corrupt wav resource fuzz/wav"}, [&](Allocator& a) {
    const i32 mode = error_mode();
    InputArchive in(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(data, u32(size)), a), a);
    void* resource = wav_resource::load(nullptr, &name, in, a, nullptr);
    if (!resource) {
      if (mode == ERROR_MODE_THROW)
        finding("refusal", "nothing came back without a fatal error");
      return;
    }
    if (memcmp(resource, data, size) != 0)
      finding("load", "the resource is not the bytes loaded");
    check_resource(*static_cast<const WavResource*>(resource), size);
    wav_resource::unload(nullptr, resource, a, nullptr);
  });
  return 0;
}

}  // namespace tundra
