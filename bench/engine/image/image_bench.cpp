// Textures against their peers, measured in one run: read_dds (on the default allocator) against
// a memcpy of the same surface bytes into memory allocated ahead, and against malloc, memcpy and
// free of each surface; and the texture compiler's DXT1 and DXT5 output of a 1024x1024 image (the whole
// compile: DDS in, box-filtered chain, compression, DDS out) against stb_dxt compressing the same
// chain, which the benchmark box-filters itself. The "rmse" counter is the top mip's error against
// the source in 8-bit steps, over RGB for DXT1 and RGBA for DXT5, both decoded by the tests'
// reference decoder.
#include <benchmark/benchmark.h>
#include <stb/stb_dxt.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/glibc_heap.h"
#include "engine/image/dds.h"
#include "engine/image/texture_resource.h"
#include "engine/renderer/render_resource.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "tests/support/bc_decoder.h"

namespace tundra {
namespace {

constexpr u32 SIZE = 1024;

// A photograph-like BGRA image: soft gradients, waves and grain, with a smooth alpha.
const std::vector<u8>& source_image() {
  static const std::vector<u8> image = [] {
    std::vector<u8> bgra(SIZE * SIZE * 4);
    u32 state = 7;
    for (u32 y = 0; y < SIZE; ++y) {
      for (u32 x = 0; x < SIZE; ++x) {
        state = state * 1103515245u + 12345u;
        const int grain = int((state >> 16) % 9) - 4;
        const double wave = std::sin(x * 0.03) * std::cos(y * 0.021);
        auto clamp = [](double v) { return u8(v < 0 ? 0 : v > 255 ? 255 : v); };
        u8* p = &bgra[(size_t(y) * SIZE + x) * 4];
        p[0] = clamp(128 + 100 * wave + grain);
        p[1] = clamp(y * 255.0 / SIZE + grain);
        p[2] = clamp(x * 255.0 / SIZE + 30 * wave + grain);
        p[3] = clamp(128 + 127 * std::sin((x + y) * 0.005));
      }
    }
    return bgra;
  }();
  return image;
}

// One box-filter step of a BGRA or RGBA image (the channel order does not matter).
std::vector<u8> half(const std::vector<u8>& image, u32 size) {
  const u32 h = size / 2;
  std::vector<u8> out(size_t(h) * h * 4);
  for (u32 y = 0; y < h; ++y)
    for (u32 x = 0; x < h; ++x)
      for (u32 c = 0; c < 4; ++c) {
        const auto at = [&](u32 xx, u32 yy) { return image[(size_t(yy) * size + xx) * 4 + c]; };
        out[(size_t(y) * h + x) * 4 + c] =
            u8((at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1) + 2) / 4);
      }
  return out;
}

// A DDS file of the source with its whole chain (BGRA, 8-bit alpha).
std::string dds_file(bool with_chain) {
  std::string f(128, '\0');
  const u32 mips = with_chain ? 11 : 0;
  const u32 words[] = {0x20534444, 124, 0x21007, SIZE, SIZE, 0, 0, mips};
  memcpy(&f[0], words, sizeof words);
  const u32 pixel_format[] = {32, 0x41, 0, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000, 0x401008};
  memcpy(&f[76], pixel_format, sizeof pixel_format);
  std::vector<u8> level = source_image();
  for (u32 size = SIZE;; size /= 2) {
    f.append(reinterpret_cast<const char*>(level.data()), level.size());
    if (!with_chain || size == 1)
      break;
    level = half(level, size);
  }
  return f;
}

// RMSE of a decoded RGBA top mip against the BGRA source, over the first `channels` of R, G, B, A.
double rmse(const std::vector<u8>& rgba, int channels) {
  const std::vector<u8>& source = source_image();
  static const int kSourceOffset[4] = {2, 1, 0, 3};
  double squared = 0;
  for (size_t p = 0; p < size_t(SIZE) * SIZE; ++p)
    for (int c = 0; c < channels; ++c) {
      const double d = double(rgba[p * 4 + c]) - source[p * 4 + kSourceOffset[c]];
      squared += d * d;
    }
  return std::sqrt(squared / (double(SIZE) * SIZE * channels));
}

void BM_ReadDds(benchmark::State& state, bool system) {
  const std::string file = dds_file(true);
  static SystemAllocator* system_allocator = new SystemAllocator(nullptr);
  Allocator& a = system ? *system_allocator : *default_allocator();
  for (auto _ : state) {
    InputArchive archive(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(file.data(), u32(file.size())), a), a);
    TextureImage image(a);
    read_dds(image, archive, a, "bench");
    benchmark::DoNotOptimize(image._data.data());
    for (const void* p : image._data)
      a.deallocate(const_cast<void*>(p));
  }
  state.SetBytesProcessed(i64(state.iterations()) * i64(file.size() - 128));
}
BENCHMARK_CAPTURE(BM_ReadDds, default_allocator, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadDds, system_allocator, true)->Unit(benchmark::kMicrosecond);

// The floor: the same surface bytes copied into one block allocated ahead.
void BM_Memcpy(benchmark::State& state) {
  const std::string file = dds_file(true);
  std::vector<char> destination(file.size() - 128);
  for (auto _ : state) {
    memcpy(destination.data(), file.data() + 128, destination.size());
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(i64(state.iterations()) * i64(destination.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

// The same work with the C library's allocator: a block per surface, filled, freed.
void BM_MallocMemcpy(benchmark::State& state) {
  const std::string file = dds_file(true);
  std::vector<void*> blocks;
  for (auto _ : state) {
    size_t offset = 128;
    for (u32 size = SIZE;; size /= 2) {
      const size_t bytes = size_t(size) * size * 4;
      blocks.push_back(malloc(bytes));
      memcpy(blocks.back(), file.data() + offset, bytes);
      offset += bytes;
      if (size == 1)
        break;
    }
    benchmark::DoNotOptimize(blocks.data());
    for (void* b : blocks)
      free(b);
    blocks.clear();
  }
  state.SetBytesProcessed(i64(state.iterations()) * i64(file.size() - 128));
}
// The malloc of that row is the one plain calls reach, named in the context.
const bool g_described = (describe_plain_malloc(), true);
BENCHMARK(BM_MallocMemcpy)->Unit(benchmark::kMicrosecond);

// A source tree with the texture source and its input, for the compiler.
struct SourceTree {
  explicit SourceTree(const char* format) {
    char pattern[] = "/tmp/tundra-bench-XXXXXX";
    dir = mkdtemp(pattern);
    mkdir((dir + "/source").c_str(), 0755);
    const std::string dds = dds_file(false);
    write("source/input.dds", dds);
    write("source/a.texture", std::string("input = [{texture = \"input.dds\"}]\noutput = {win32 = {format = \"") +
                                  format + "\" mipmap_filter = \"box\"}}\n");
  }
  // Whatever the compiler wrote beside the sources goes with them.
  ~SourceTree() { std::filesystem::remove_all(dir); }
  void write(const char* name, const std::string& bytes) {
    FILE* f = fopen((dir + "/" + name).c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  std::string dir;
};

void BM_CompileTexture(benchmark::State& state, const char* format, test::BcFormat decoder, int channels) {
  SourceTree tree(format);
  DataCompiler compiler((tree.dir + "/source").c_str(), (tree.dir + "/data").c_str(), "", "win32");
  CompileOutput out;
  for (auto _ : state) {
    DataCompileParams params(compiler, compiler, compiler.platform());
    params.set_source_path("a.texture");
    if (out.data)
      compiler.deallocate(out.data);
    texture_resource::compile(params, out);
  }
  // The top mip follows the 128-byte header.
  state.counters["rmse"] = rmse(test::decode_bc_image(decoder, static_cast<const u8*>(out.data) + 128, SIZE, SIZE), channels);
  compiler.deallocate(out.data);
}
BENCHMARK_CAPTURE(BM_CompileTexture, DXT1, "DXT1", test::BcFormat::BC1, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileTexture, DXT5, "DXT5", test::BcFormat::BC3, 4)->Unit(benchmark::kMillisecond);

// stb_dxt over the same chain: box filtering and block compression of every mip, from RGBA.
void BM_StbDxt(benchmark::State& state, bool alpha, int mode, test::BcFormat decoder, int channels) {
  std::vector<u8> rgba = source_image();
  for (size_t p = 0; p < rgba.size(); p += 4)
    std::swap(rgba[p], rgba[p + 2]);
  const u32 block_bytes = alpha ? 16 : 8;
  std::vector<u8> top;
  for (auto _ : state) {
    std::vector<u8> level = rgba;
    for (u32 size = SIZE;; size /= 2) {
      const u32 blocks = (size + 3) / 4;
      std::vector<u8> out(size_t(blocks) * blocks * block_bytes);
      for (u32 by = 0; by < blocks; ++by)
        for (u32 bx = 0; bx < blocks; ++bx) {
          u8 pixels[64];
          for (u32 y = 0; y < 4; ++y)
            for (u32 x = 0; x < 4; ++x)  // edge blocks of the small mips repeat their last pixel
              memcpy(pixels + (y * 4 + x) * 4,
                     &level[(size_t(std::min(by * 4 + y, size - 1)) * size + std::min(bx * 4 + x, size - 1)) * 4], 4);
          stb_compress_dxt_block(&out[(size_t(by) * blocks + bx) * block_bytes], pixels, alpha ? 1 : 0, mode);
        }
      if (size == SIZE)
        top = out;
      if (size == 1)
        break;
      level = half(level, size);
    }
    benchmark::DoNotOptimize(top.data());
  }
  state.counters["rmse"] = rmse(test::decode_bc_image(decoder, top.data(), SIZE, SIZE), channels);
}
BENCHMARK_CAPTURE(BM_StbDxt, DXT1, false, STB_DXT_NORMAL, test::BcFormat::BC1, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StbDxt, DXT5, true, STB_DXT_NORMAL, test::BcFormat::BC3, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StbDxt, DXT1_highqual, false, STB_DXT_HIGHQUAL, test::BcFormat::BC1, 3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StbDxt, DXT5_highqual, true, STB_DXT_HIGHQUAL, test::BcFormat::BC3, 4)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra
