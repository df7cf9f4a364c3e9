// Byte streams against their peers, measured in one run: file input against stdio's fread,
// compressed streams against zlib's own compress2 and uncompress at the same level, and archive
// reads of u32 records against plain loads from memory.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/filesystem/file_system.h"
#include "foundation/io/archive.h"
#include "foundation/io/compressed_buffers.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/system_allocator.h"

namespace tundra {
namespace {

// The loops below step by CHUNK and pass a full CHUNK to each call, so both byte sizes must stay
// multiples of it: 104,857,600 / 4096 gives 25,600 reads and 16,777,216 / 4096 gives 4096. With a
// remainder, the last write in BM_CompressedFileOutputBuffer would run past the end of its input.
constexpr size_t FILE_BYTES = 100u << 20;
constexpr size_t CHUNK = 4096;
constexpr size_t COMPRESSED_INPUT_BYTES = 16u << 20;
constexpr u32 RECORDS = 1u << 20;

// Allocated once and not deleted, so the reference stays valid through static destruction at exit.
SystemAllocator& allocator() {
  static SystemAllocator* a = new SystemAllocator(nullptr);
  return *a;
}

// Text-like bytes: compressible, not trivially.
std::vector<char> sample_bytes(size_t n) {
  std::vector<char> bytes(n);
  u32 state = 12345;
  for (size_t i = 0; i < n; ++i) {
    // The u32 product wraps modulo 2^32, giving the same bytes on every run. Bits 16 to 19 pick
    // one of 16 letters, 'a' to 'p', because the lowest bits of such a generator repeat after a
    // few steps. The first state is 3554416254; shifted right by 16 it is 54236, which leaves 12
    // modulo 16, so the first byte is 'm'.
    state = state * 1103515245u + 12345u;
    bytes[i] = char('a' + (state >> 16) % 16);
  }
  return bytes;
}

// A 100 MB file in a directory of its own, made once for the run.
struct BenchFiles {
  BenchFiles() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tundra-bench-XXXXXX";
    dir = mkdtemp(pattern);
    const std::vector<char> bytes = sample_bytes(FILE_BYTES);
    FILE* f = fopen((dir + "/big").c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  ~BenchFiles() {
    // rmdir removes only an empty directory, so both files go first. When the compressed output
    // benchmark was not run there is no "z", and the failed unlink is ignored.
    unlink((dir + "/big").c_str());
    unlink((dir + "/z").c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
};

BenchFiles& files() {
  // Created on the first call and cleaned up at exit, so a run filtered to other benchmarks does
  // not write the 100 MB file.
  static BenchFiles f;
  return f;
}

void file_input(benchmark::State& state, bool async) {
  FileSystem fs{String(files().dir.c_str())};
  std::vector<char> chunk(CHUNK);
  for (auto _ : state) {
    // Opened inside the loop because each pass consumes the stream; the cost of opening and
    // closing is therefore timed, as it is in BM_Fread.
    InputArchive in(fs.open_input("big", allocator(), async), allocator());
    for (size_t at = 0; at < FILE_BYTES; at += CHUNK)
      in.read(chunk.data(), CHUNK);
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(i64(state.iterations() * FILE_BYTES));
}

void BM_FileInputBuffer(benchmark::State& state) { file_input(state, false); }
void BM_FileInputBufferReadAhead(benchmark::State& state) { file_input(state, true); }

void BM_Fread(benchmark::State& state) {
  // Creates the file before the clock starts; otherwise the first timed pass would include
  // generating and writing it.
  files();
  std::vector<char> chunk(CHUNK);
  for (auto _ : state) {
    FILE* f = fopen((files().dir + "/big").c_str(), "rb");
    for (size_t at = 0; at < FILE_BYTES; at += CHUNK)
      benchmark::DoNotOptimize(fread(chunk.data(), 1, CHUNK, f));
    fclose(f);
  }
  state.SetBytesProcessed(i64(state.iterations() * FILE_BYTES));
}

const std::vector<char>& compressible() {
  static const std::vector<char> bytes = sample_bytes(COMPRESSED_INPUT_BYTES);
  return bytes;
}

void BM_CompressedFileOutputBuffer(benchmark::State& state) {
  FileSystem fs{String(files().dir.c_str())};
  const std::vector<char>& bytes = compressible();
  for (auto _ : state) {
    OutputArchive file(fs.open_output("z", allocator(), false), allocator());
    // Declared after file, so it is destroyed first, while the archive it was built on still
    // exists.
    OutputArchive z(SharedPtr<OutputBuffer>(allocator().make_new<CompressedFileOutputBuffer>(file, allocator()),
                                            allocator()),
                    allocator());
    for (size_t at = 0; at < bytes.size(); at += CHUNK)
      z.write(bytes.data() + at, CHUNK);
  }
  state.SetBytesProcessed(i64(state.iterations() * bytes.size()));
}

void BM_Compress2(benchmark::State& state) {
  const std::vector<char>& bytes = compressible();
  // compressBound is the worst case for this input length, so compress2 cannot run out of room.
  std::vector<Bytef> out(compressBound(bytes.size()));
  for (auto _ : state) {
    // In and out parameter: capacity before the call, compressed length after it. It has to be
    // reset on each pass, or the next call would be offered only the previous result's length.
    uLongf size = out.size();
    compress2(out.data(), &size, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(),
              Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(i64(state.iterations() * bytes.size()));
}

// The compressed stream's bytes: the u64 count, then zlib's stream.
const std::vector<char>& compressed() {
  static const std::vector<char> stream = [] {
    const std::vector<char>& bytes = compressible();
    std::vector<char> out(8 + compressBound(bytes.size()));
    const u64 count = bytes.size();
    memcpy(out.data(), &count, 8);
    uLongf size = out.size() - 8;
    compress2(reinterpret_cast<Bytef*>(out.data() + 8), &size,
              reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), Z_DEFAULT_COMPRESSION);
    // Drops the unused worst-case tail, so stream.size() - 8 is exactly the length of the zlib
    // data that BM_Uncompress passes on.
    out.resize(8 + size);
    return out;
  }();
  return stream;
}

void BM_CompressedFileInputBuffer(benchmark::State& state) {
  const std::vector<char>& stream = compressed();
  std::vector<char> chunk(CHUNK);
  for (auto _ : state) {
    InputArchive source(SharedPtr<InputBuffer>(allocator().make_new<MemoryInputBuffer>(stream.data(), u32(stream.size())),
                                               allocator()),
                        allocator());
    // Reads through source, so source is declared first and outlives it. Both are rebuilt on each
    // pass to start again at the count.
    InputArchive z(SharedPtr<InputBuffer>(allocator().make_new<CompressedFileInputBuffer>(source, allocator()),
                                          allocator()),
                   allocator());
    for (size_t at = 0; at < COMPRESSED_INPUT_BYTES; at += CHUNK)
      z.read(chunk.data(), CHUNK);
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(i64(state.iterations() * COMPRESSED_INPUT_BYTES));
}

void BM_Uncompress(benchmark::State& state) {
  const std::vector<char>& stream = compressed();
  std::vector<Bytef> out(COMPRESSED_INPUT_BYTES);
  for (auto _ : state) {
    uLongf size = out.size();
    // zlib expects its own header first, so the 8-byte count is skipped.
    uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(stream.data() + 8), stream.size() - 8);
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(i64(state.iterations() * COMPRESSED_INPUT_BYTES));
}

const std::vector<u32>& records() {
  static const std::vector<u32> values = [] {
    std::vector<u32> v(RECORDS);
    // The product wraps modulo 2^32, and the odd multiplier keeps all values distinct; record 2 is
    // 5308871522 - 4294967296 = 1013904226.
    for (u32 i = 0; i < RECORDS; ++i)
      v[i] = i * 2654435761u;
    return v;
  }();
  return values;
}

void BM_ArchiveReadU32(benchmark::State& state) {
  const std::vector<u32>& values = records();
  for (auto _ : state) {
    InputArchive in(SharedPtr<InputBuffer>(allocator().make_new<MemoryInputBuffer>(values.data(), RECORDS * 4),
                                           allocator()),
                    allocator());
    // Summing uses each value read; unsigned overflow simply wraps.
    u32 sum = 0;
    for (u32 i = 0; i < RECORDS; ++i)
      sum += in.read_value<u32>();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(i64(state.iterations() * RECORDS));
}

// The peer: the same records copied out of memory one at a time.
void BM_MemcpyReadU32(benchmark::State& state) {
  const std::vector<u32>& values = records();
  for (auto _ : state) {
    const char* p = reinterpret_cast<const char*>(values.data());
    u32 sum = 0;
    for (u32 i = 0; i < RECORDS; ++i) {
      u32 v;
      memcpy(&v, p, 4);
      // Making the pointer observable at each step keeps the compiler from merging the loads into
      // vector code, so records really are read one at a time.
      benchmark::DoNotOptimize(p += 4);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(i64(state.iterations() * RECORDS));
}

BENCHMARK(BM_FileInputBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileInputBufferReadAhead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressedFileOutputBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compress2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressedFileInputBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Uncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveReadU32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyReadU32)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra

// Defines main, so it stands outside the namespaces; the registrations above have already run as
// static initializers.
BENCHMARK_MAIN();
