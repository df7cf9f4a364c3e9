// The database builder and index against plain file and array work on the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/memory/memory_globals.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/resource/exploded_database_builder.h"
#include "platform/os/file.h"
#include "tests/foundation/resource/compile_run.h"

namespace tundra {
namespace {

// A fresh directory below the system's temporary directory, removed with all its content.
struct Directory {
  Directory() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer. It returns a
    // pointer into that same buffer, and path copies the name before pattern goes out of scope.
    std::string pattern = (std::filesystem::temp_directory_path() / "tundra-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Directory() { std::filesystem::remove_all(path); }
  std::string path;
};

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the bytes can be read back as soon as this returns.
void put_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Raw reads and writes through the platform file layer, the peer of every file benchmark.
std::string raw_read(const std::string& path) {
  const FileHandle f = open_file_for_reading(path.c_str());
  FileEntry entry;
  // The size comes from a lookup by path and not from the open handle, so the file must not change
  // between this call and the read.
  find_file_entry(path.c_str(), entry);
  std::string bytes(entry.size, 0);
  read_file(f, bytes.data(), entry.size);
  close_file(f);
  return bytes;
}
void raw_write(const std::string& path, const std::string& bytes) {
  const FileHandle f = open_file_for_writing(path.c_str(), false);
  write_file(f, bytes.data(), bytes.size());
  close_file(f);
}

constexpr u32 ENTRIES = 50000;

// Builder data of ENTRIES textures, each with three dependencies and one missing file.
std::string builder_data() {
  std::string s;
  // Numbers go in as four raw bytes in the byte order of the machine. Strings, below, are a length
  // in that form followed by their characters, with no terminator.
  auto u32v = [&](u32 v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  auto str = [&](const std::string& t) {
    u32v(u32(t.size()));
    s += t;
  };
  // Key order: the names sort as their zero-padded numbers do.
  auto name = [](u32 i) {
    char text[32];
    // Six digits cover every index below ENTRIES, so text order equals number order. Entry 7
    // becomes textures/t000007, which takes 17 of the 32 bytes with its terminator.
    snprintf(text, sizeof text, "textures/t%06u", i);
    return std::string(text);
  };
  u32v(10);
  u32v(0);
  u32v(ENTRIES);
  // The first table has one fixed-shape record per resource: type, name, a zero and the index i as
  // a number that no other entry has.
  for (u32 i = 0; i < ENTRIES; ++i) {
    str("texture");
    str(name(i));
    u32v(0);
    u32v(i);
  }
  // Two more tables repeat the same keys in the same order, each entry with a counted list of
  // strings. Entry 7 lists textures/t000007.texture, textures/t000007.dds and the shared settings
  // file in the first pass, and only textures/t000007.dx11.dds in the second.
  for (int table = 0; table < 2; ++table) {
    u32v(ENTRIES);
    for (u32 i = 0; i < ENTRIES; ++i) {
      str("texture");
      str(name(i));
      u32v(0);
      if (table == 0) {
        u32v(3);
        str(name(i) + ".texture");
        str(name(i) + ".dds");
        str("textures/shared.settings");
      } else {
        u32v(1);
        str(name(i) + ".dx11.dds");
      }
    }
  }
  u32v(0);
  return s;
}

// A data directory holding the builder data of ENTRIES resources.
struct BuilderFixture {
  BuilderFixture() : fs(String(dir.path.c_str())) {
    put_file(dir.path + "/exploded_database_builder.data", builder_data());
  }
  // The directory must stay declared before fs: members are initialised in declaration order and
  // fs is built from dir.path. Destruction runs the other way, so fs is gone before the files are
  // removed.
  Directory dir;
  FileSystem fs;
};

void BM_BuilderLoad(benchmark::State& state) {
  BuilderFixture f;
  for (auto _ : state) {
    // The builder is constructed and destroyed inside the loop, so the measured time holds both.
    ExplodedDatabaseBuilder builder(&f.fs, *default_allocator());
    benchmark::DoNotOptimize(builder.file_numbers().size());
  }
}
BENCHMARK(BM_BuilderLoad)->Unit(benchmark::kMillisecond);

void BM_RawReadOfBuilderData(benchmark::State& state) {
  BuilderFixture f;
  for (auto _ : state)
    benchmark::DoNotOptimize(raw_read(f.dir.path + "/exploded_database_builder.data").size());
}
BENCHMARK(BM_RawReadOfBuilderData)->Unit(benchmark::kMillisecond);

// Every loaded resource counts as current, so a save keeps them all.
void keep_all(ExplodedDatabaseBuilder& builder) {
  // The source name is the resource name plus its type as extension, such as
  // textures/t000007.texture. One fixed extension is enough because builder_data gives every entry
  // the type texture.
  for (const auto& e : builder.file_numbers())
    builder.keep((std::string(e.key.name.c_str()) + ".texture").c_str());
}

// Save writes the builder data, the index and the debug index.
void BM_BuilderSave(benchmark::State& state) {
  BuilderFixture f;
  ExplodedDatabaseBuilder builder(&f.fs, *default_allocator());
  keep_all(builder);
  for (auto _ : state)
    builder.save();
}
BENCHMARK(BM_BuilderSave)->Unit(benchmark::kMillisecond);

void BM_RawWriteOfSavedFiles(benchmark::State& state) {
  BuilderFixture f;
  {
    // The inner scope ends the builder's life before its three saved files are read back as the
    // payload of the raw writes.
    ExplodedDatabaseBuilder builder(&f.fs, *default_allocator());
    keep_all(builder);
    builder.save();
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* name :
       {"exploded_database_builder.data", "exploded_database.db", "debug_file_index.sjson"})
    files.emplace_back(f.dir.path + "/" + name, file_bytes(f.dir.path + "/" + name));
  for (auto _ : state)
    for (const auto& [path, bytes] : files)
      raw_write(path, bytes);
}
BENCHMARK(BM_RawWriteOfSavedFiles)->Unit(benchmark::kMillisecond);

// An index of ENTRIES resources and a random order of lookups.
struct IndexFixture {
  IndexFixture() : db(*default_allocator()) {
    // Types repeat every seven entries, but names do not: multiplying by an odd constant modulo
    // 2^64 maps different indices to different values. Entries 0 and 7 share type 0 and still have
    // separate keys.
    for (u32 i = 0; i < ENTRIES; ++i)
      db.add_entry({IdString64(u64(i % 7)), IdString64(u64(i) * 0x9e3779b97f4a7c15ull), 0, i});
    db.sort_entries();
    std::mt19937 rng(7);
    // The fixed seed gives the same lookups on every run. Keys are drawn from the stored entries,
    // so each lookup is a hit, and their count is a power of two so that the benchmarks can wrap
    // with & 4095: counter 4096 reads key 0 again.
    for (u32 i = 0; i < 4096; ++i) {
      const ExplodedDatabase::Entry& e = db.entries()[rng() % ENTRIES];
      keys.emplace_back(e.type.id(), e.name.id());
    }
  }
  ExplodedDatabase db;
  std::vector<std::pair<u64, u64>> keys;
};

void BM_IndexFind(benchmark::State& state) {
  IndexFixture f;
  u32 i = 0;
  for (auto _ : state) {
    const auto& k = f.keys[i++ & 4095];
    benchmark::DoNotOptimize(f.db.find(IdString64(k.first), IdString64(k.second)));
  }
}
BENCHMARK(BM_IndexFind);

void BM_StdLowerBound(benchmark::State& state) {
  IndexFixture f;
  const ExplodedDatabase::Entry* first = f.db.entries().begin();
  const ExplodedDatabase::Entry* last = f.db.entries().end();
  u32 i = 0;
  for (auto _ : state) {
    const auto& k = f.keys[i++ & 4095];
    // The comparison orders by type id and then by name id, and the search depends on the sorted
    // entries having that same order.
    const auto* it = std::lower_bound(first, last, k, [](const ExplodedDatabase::Entry& e,
                                                         const std::pair<u64, u64>& key) {
      return e.type.id() < key.first || (e.type.id() == key.first && e.name.id() < key.second);
    });
    // The result is read without a check against last because the key is known to be in the table.
    benchmark::DoNotOptimize(it->file_number);
  }
}
BENCHMARK(BM_StdLowerBound);

// A source tree of 10,000 sources with three dependencies each (of 100 shared files).
struct TreeFixture {
  TreeFixture() {
    std::mt19937 rng(3);
    for (int d = 0; d < 20; ++d)
      std::filesystem::create_directories(source.path + "/s" + std::to_string(d));
    std::filesystem::create_directories(source.path + "/lib");
    for (int d = 0; d < 100; ++d)
      put_file(source.path + "/lib/d" + std::to_string(d) + ".txt", "shared " + std::to_string(d));
    // Sources spread evenly over the 20 directories, 500 in each; number 43 becomes s3/f43.src.
    // The three dependencies are drawn independently, so one source can name the same shared file
    // twice.
    for (int i = 0; i < 10000; ++i) {
      std::string text = "source " + std::to_string(i) + "\n";
      for (int k = 0; k < 3; ++k)
        text += "use lib/d" + std::to_string(rng() % 100) + ".txt\n";
      put_file(source.path + "/s" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".src",
                 text);
    }
  }
  // Each pass makes a new compiler object, so what one pass leaves for the next is in the data
  // directory and not in that object.
  void compile() {
    DataCompiler compiler(source.path.c_str(), data.path.c_str(), "", "win32");
    test::compile_tree(compiler);
  }
  Directory source;
  Directory data;
};

void BM_FullCompileOf10kSources(benchmark::State& state) {
  TreeFixture f;
  for (auto _ : state) {
    // Emptying the data directory happens with the clock stopped, so each timed pass starts
    // without earlier output and the deletion is not counted.
    state.PauseTiming();
    std::filesystem::remove_all(f.data.path);
    std::filesystem::create_directories(f.data.path);
    state.ResumeTiming();
    f.compile();
  }
}
BENCHMARK(BM_FullCompileOf10kSources)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NoChangePassOver10kSources(benchmark::State& state) {
  TreeFixture f;
  // This untimed pass fills the data directory. The sources are not touched afterwards, so the
  // timed passes meet an unchanged tree.
  f.compile();
  for (auto _ : state)
    f.compile();
}
BENCHMARK(BM_NoChangePassOver10kSources)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tundra
