// The resource loader against plain file and zlib work on the same bytes: small resources loaded
// from the exploded database against open/read/close of their numbered files, a package read
// from its bundle against inflating the bundle's bytes, and a frame's update with nothing ready.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/io/archive.h"
#include "foundation/io/checksum.h"
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/io/checksum.h"
#include "foundation/resource/bundle.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/resource/resource_package.h"
#include "foundation/thread/thread_registry.h"
#include "platform/os/file.h"
#include "tests/support/temp_directory.h"

namespace tundra {
namespace {

constexpr u32 SMALL_COUNT = 1000;
constexpr u32 SMALL_SIZE = 200;
// Sizes that are no whole number of pages, as compiled resources are: whole-page blocks would go
// to fresh pages of the system on every load.
constexpr u32 LARGE_COUNT = 64;
constexpr u32 LARGE_SIZE = 60000;

// Text-like bytes that deflate to about a third: words of a small vocabulary in a varying order.
std::string text_bytes(u32 n, u32 start) {
  static const char* const words[] = {"unit ", "material ", "texture ", "bones ", "state ",
                                      "layer ", "animation ", "shader ", "config ", "mesh "};
  std::string s;
  u32 x = start * 2654435761u + 1;
  while (s.size() < n) {
    x = x * 1664525u + 1013904223u;
    s += words[(x >> 16) % 10];
    if ((x & 0xff) == 0)
      s += std::to_string(x);
  }
  s.resize(n);
  return s;
}

// A data directory of "raw" resources small/0 ... and large/0 ..., and the bundle of the package
// "packages/large" that lists every large one.
struct DataFixture {
  DataFixture() : data_fs(String(data.path().c_str())), bundle_fs(String(bundles.path().c_str())) {
    Allocator& a = *default_allocator();
    ExplodedDatabase db(a);
    u32 number = 0;
    auto add = [&](const std::string& name, const std::string& bytes) {
      db.add_entry({IdString64(u64(IdString64("raw").id())), IdString64(u64(IdString64(name.c_str()).id())),
                    0, number, u32(bytes.size()), checksum(bytes.data(), bytes.size())});
      char path[NUMBERED_FILE_PATH_SIZE];
      numbered_file_path(number++, path);
      const std::string file = data / path;
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
      return file;
    };
    for (u32 i = 0; i < SMALL_COUNT; ++i) {
      small_names.push_back("small/" + std::to_string(i));
      small_files.push_back(add(small_names.back(), text_bytes(SMALL_SIZE, i)));
    }
    Vector<ResourcePair> large(a);
    for (u32 i = 0; i < LARGE_COUNT; ++i) {
      const std::string name = "large/" + std::to_string(i);
      add(name, text_bytes(LARGE_SIZE, i));
      large.push_back({IdString64("raw"), IdString64(u64(IdString64(name.c_str()).id()))});
    }
    db.sort_entries();
    {
      OutputArchive out(data_fs.open_output("exploded_database.db", a, false), a);
      db.write(out);
    }
    char file[24];
    snprintf(file, sizeof file, "%llx", static_cast<unsigned long long>(IdString64("packages/large").id()));
    bundle_file = bundles / file;
    ExplodedDatabase read_back(data_fs, a);
    OutputArchive out(bundle_fs.open_output(file, a, false), a);
    write_bundle(large, read_back, out);
  }

  test::TempDirectory data, bundles;
  FileSystem data_fs, bundle_fs;
  std::vector<std::string> small_names, small_files;
  std::string bundle_file;
};

}  // namespace

DataFixture* g_fixture = nullptr;

namespace {

DataFixture& fixture() {
  if (!g_fixture)
    g_fixture = new DataFixture;
  return *g_fixture;
}

// The runtime's services over the fixture: the database (none in bundle mode), the loader and the
// manager with the "raw" type.
struct Services {
  explicit Services(bool bundle_mode)
      : registry("main"),
        database(bundle_mode ? nullptr : new ExplodedDatabase(fixture().data_fs, *default_allocator())),
        loader(registry, database.get()), manager(loader) {
    manager.register_type("raw", {});
  }
  ThreadRegistry registry;
  std::unique_ptr<ExplodedDatabase> database;
  ResourceLoader loader;
  ResourceManager manager;
};

void BM_LoadSmallResources(benchmark::State& state) {
  DataFixture& f = fixture();
  Services s(false);
  TraceAllocator resources("resources", *default_allocator());
  std::vector<IdString64> names;
  for (const std::string& n : f.small_names)
    names.push_back(IdString64(u64(IdString64(n.c_str()).id())));
  for (auto _ : state) {
    for (const IdString64& n : names)
      s.manager.load("raw", n, nullptr, resources);
    s.manager.flush();
    for (const IdString64& n : names)
      s.manager.unload("raw", n, resources);
  }
  state.SetItemsProcessed(state.iterations() * SMALL_COUNT);
}
BENCHMARK(BM_LoadSmallResources)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawOpenReadCloseOfTheSameFiles(benchmark::State& state) {
  DataFixture& f = fixture();
  char buffer[4096];
  for (auto _ : state) {
    for (const std::string& file : f.small_files) {
      const FileHandle h = open_file_for_reading(file.c_str());
      benchmark::DoNotOptimize(read_file(h, buffer, sizeof buffer));
      close_file(h);
    }
  }
  state.SetItemsProcessed(state.iterations() * SMALL_COUNT);
}
BENCHMARK(BM_RawOpenReadCloseOfTheSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// The package's resources on a heap that keeps its pages (argument 0), or on the default
// allocator (argument 1), whose heap gives back the pages of a freed package, so that every load
// first-touches fresh pages of the system.
void BM_LoadPackageFromBundle(benchmark::State& state) {
  DataFixture& f = fixture();
  Services s(true);
  HeapAllocator heap("package_heap", *page_allocator(), 8u << 20, true, true);
  Allocator& a = state.range(0) == 0 ? static_cast<Allocator&>(heap) : *default_allocator();
  for (auto _ : state) {
    ResourcePackage package(a, s.manager);
    package.use_bundle(&f.bundle_fs, "packages/large");
    package.load();
    package.flush();
    package.unload();
  }
  state.SetBytesProcessed(state.iterations() * i64(LARGE_COUNT) * LARGE_SIZE);
}
BENCHMARK(BM_LoadPackageFromBundle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bundle's zlib stream (behind its u64 size) inflated from memory through a 32 KiB window,
// the stream's own window size.
void BM_ZlibInflateOfTheSameBytes(benchmark::State& state) {
  std::ifstream in(fixture().bundle_file, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  std::vector<unsigned char> window(32768);
  for (auto _ : state) {
    z_stream z{};
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + 8));
    z.avail_in = uInt(file.size() - 8);
    int status = Z_OK;
    while (status == Z_OK) {
      z.next_out = window.data();
      z.avail_out = uInt(window.size());
      status = inflate(&z, Z_SYNC_FLUSH);
      benchmark::DoNotOptimize(window.data());
    }
    inflateEnd(&z);
  }
  state.SetBytesProcessed(state.iterations() * i64(LARGE_COUNT) * LARGE_SIZE);
}
BENCHMARK(BM_ZlibInflateOfTheSameBytes)->Unit(benchmark::kMillisecond);

// The same bundle read on the calling thread into one reused block, on the same kind of heap: what
// the bundle's decompressing stream costs without the loader thread and the resources' blocks.
void BM_BundleReadWithoutLoader(benchmark::State& state) {
  DataFixture& f = fixture();
  HeapAllocator heap("bundle_heap", *page_allocator(), 8u << 20, true, true);
  std::vector<char> out(LARGE_SIZE);
  for (auto _ : state) {
    Bundle b(&f.bundle_fs, "packages/large", heap);
    Vector<ResourcePair> pairs(heap);
    b.open(pairs);
    for (const ResourcePair& p : pairs) {
      InputArchive a = b.read_resource(p.type, p.name, heap);
      a.read(out.data(), u32(a.size()));
    }
    b.close();
  }
  state.SetBytesProcessed(state.iterations() * i64(LARGE_COUNT) * LARGE_SIZE);
}
BENCHMARK(BM_BundleReadWithoutLoader)->Unit(benchmark::kMillisecond);

void BM_UpdateWithNothingReady(benchmark::State& state) {
  Services s(false);
  for (auto _ : state)
    s.manager.update();
}
BENCHMARK(BM_UpdateWithNothingReady);

// The least a poll shared with another thread can cost: one lock taken and left.
void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::DoNotOptimize(&m);
    m.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

}  // namespace
}  // namespace tundra

int main(int argc, char** argv) {
  tundra::memory_globals_init();
  tundra::create_thread_allocator();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete tundra::g_fixture;
  tundra::memory_globals_shutdown();
  return 0;
}
