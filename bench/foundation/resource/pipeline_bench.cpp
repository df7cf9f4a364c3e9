// A compile run and bundles against plain file copies and plain zlib on the same bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/io/archive.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/resource/bundle.h"
#include "foundation/resource/config_resource.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/resource/package_resource.h"
#include "platform/os/file.h"

namespace tundra {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary path, removed with all it holds when the object
// goes. It must not be copied: the first copy destroyed would take the tree away from the other.
struct Directory {
  Directory() {
    std::string pattern = (fs::temp_directory_path() / "tundra-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in the buffer it is given, so the pattern is
    // a local string that may be changed, and path takes the result.
    path = mkdtemp(pattern.data());
  }
  ~Directory() { fs::remove_all(path); }
  std::string path;
};

// Makes the parent directories first, because an ofstream creates a file but no directory. The
// stream is a temporary that closes at the end of its statement, so the file is complete on
// return.
void put_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// One complete run; the most bytes the compiler held at once (its own allocations and the
// builder's, which allocates through it).
u32 compile(const std::string& source, const std::string& data, const std::string& bundles) {
  DataCompiler compiler(source.c_str(), data.c_str(), bundles.c_str(), "win32");
  compiler.add_compiler("config", 2, 0, config_resource::compile);
  compiler.add_copy_compiler("ini");
  compiler.set_plain_copy("ini");
  compiler.add_compiler("package", 6, 0, package_resource::compile);
  compiler.compile();
  return compiler.peak_size();
}

// 10,000 small config sources in 100 directories.
struct ConfigTree {
  ConfigTree() {
    char path[64], text[128];
    for (int i = 0; i < 10000; ++i) {
      // File i goes to directory i % 100, so 1234 becomes c34/f1234.config and each directory gets
      // 100 files.
      snprintf(path, sizeof path, "c%d/f%d.config", i % 100, i);
      snprintf(text, sizeof text, "name = \"f%d\"\nsize = %d\nflags = [1 2 3]\n", i, i);
      put_file(source.path + "/" + path, text);
      // Kept relative to the source directory, so that the package text and the plain copy can
      // build their own paths from it.
      files.push_back(path);
    }
  }
  Directory source;
  std::vector<std::string> files;
};

void BM_CompileOf10kConfigs(benchmark::State& state) {
  ConfigTree tree;
  u32 peak = 0;
  for (auto _ : state) {
    // A new output directory for each iteration makes every run start from nothing. Making it and
    // removing it with its files falls inside the measured time.
    Directory out;
    peak = compile(tree.source.path, out.path + "/data", "");
  }
  state.counters["peak_MiB"] = f64(peak) / (1 << 20);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_CompileOf10kConfigs)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same sources and one package that lists them all, against the run without it above:
// what a package of a real game's size costs in time and in the compiler's peak memory.
void BM_CompileOf10kConfigsAndAPackageOfThem(benchmark::State& state) {
  ConfigTree tree;
  std::string package = "config = [";
  // The list takes names without their type: cutting the 7 characters of ".config" turns
  // "c34/f1234.config" into "c34/f1234".
  for (const std::string& f : tree.files)
    package += "\"" + f.substr(0, f.size() - 7) + "\" ";
  put_file(tree.source.path + "/p.package", package + "]\n");
  u32 peak = 0;
  for (auto _ : state) {
    Directory out;
    peak = compile(tree.source.path, out.path + "/data", "");
  }
  state.counters["peak_MiB"] = f64(peak) / (1 << 20);
  // The package itself is not counted as an item, which keeps the rate comparable with the run
  // that has no package.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_CompileOf10kConfigsAndAPackageOfThem)->Unit(benchmark::kMillisecond)->Iterations(3);

// The peer: open, read and write every source through the platform file layer.
void BM_PlainCopyOf10kConfigs(benchmark::State& state) {
  ConfigTree tree;
  for (auto _ : state) {
    Directory out;
    // The directories c0 to c99 match the i % 100 of ConfigTree; a change to the number there has
    // to be made here too.
    for (int d = 0; d < 100; ++d)
      fs::create_directory(out.path + "/c" + std::to_string(d));
    // One read takes a whole source: the longest text ConfigTree writes, for a four-digit number,
    // is 43 bytes.
    char buffer[4096];
    for (const std::string& f : tree.files) {
      const FileHandle in = open_file_for_reading((tree.source.path + "/" + f).c_str());
      const i64 n = read_file(in, buffer, sizeof buffer);
      close_file(in);
      const FileHandle o = open_file_for_writing((out.path + "/" + f).c_str(), false);
      write_file(o, buffer, u64(n));
      close_file(o);
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_PlainCopyOf10kConfigs)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SampleTreeFullRun(benchmark::State& state) {
  for (auto _ : state) {
    // Data and bundles both start out empty in each iteration, so no run can reuse the output of
    // the one before.
    Directory out;
    compile(SAMPLE_SOURCE_DIR, out.path + "/data", out.path + "/bundles");
  }
}
BENCHMARK(BM_SampleTreeFullRun)->Unit(benchmark::kMillisecond);

void BM_SampleTreeNoChangeRun(benchmark::State& state) {
  Directory out;
  // This untimed run fills the output directory, which outlives the loop, so that each timed run
  // finds the results of an earlier one.
  compile(SAMPLE_SOURCE_DIR, out.path + "/data", out.path + "/bundles");
  for (auto _ : state)
    compile(SAMPLE_SOURCE_DIR, out.path + "/data", out.path + "/bundles");
}
BENCHMARK(BM_SampleTreeNoChangeRun)->Unit(benchmark::kMillisecond);

// One package of 64 resources of about 64 KiB of numbers in text each (compressible as compiled
// data tends to be), compiled into a database by the copy compiler.
struct BundleFixture {
  BundleFixture() {
    std::string package = "ini = [";
    for (int i = 0; i < 64; ++i) {
      std::string text;
      text.reserve(65536);
      char number[16];
      // Stops at the first number that brings the text to 65000 bytes or more. A number has at
      // most six digits and a space, so the text ends at 65006 bytes at most and stays within what
      // was reserved.
      for (int k = 0; text.size() < 65000; ++k) {
        // The remainder spreads the values over 0 to 100002 and i shifts the start, so the files
        // differ: file 0 begins "0 7919 15838", file 1 begins "4726 12645".
        snprintf(number, sizeof number, "%d ", (k * 7919 + i * 104729) % 100003);
        text.append(number);
      }
      put_file(source.path + "/r" + std::to_string(i) + ".ini", text);
      package += "\"r" + std::to_string(i) + "\" ";
    }
    put_file(source.path + "/p.package", package + "]\n");
    put_file(source.path + "/settings.ini", "");
    compile(source.path, out.path + "/data", out.path + "/bundles");
    // The bundle's contents, uncompressed, for the zlib peers.
    const std::string bundle_path = out.path + "/bundles";
    FileSystem bundles(String(bundle_path.c_str()));
    Bundle bundle(&bundles, IdString64("p"));
    Vector<ResourcePair> list(*default_allocator());
    bundle.open(list);
    // Joins the resources in the order in which open lists them, the same order BM_BundleUnpack
    // reads them in.
    for (const ResourcePair& p : list) {
      InputArchive in = bundle.read_resource(p.type, p.name, *default_allocator());
      std::string bytes(in.size(), 0);
      in.read(bytes.data(), u32(bytes.size()));
      contents += bytes;
    }
    bundle.close();
    bundle_bytes = fs::file_size(out.path + "/bundles/" + bundle_file());
  }
  // The package's list, as the data compiler collects it; the ids point at names.
  void package_list(Vector<ResourcePair>& list) {
    for (int i = 0; i < 64; ++i) {
      char name[16];
      snprintf(name, sizeof name, "r%d", i);
      names[i] = name;
      // The id is made from the string in names and not from the local buffer, which is gone after
      // each turn. A list filled here must therefore not be used after the fixture is destroyed.
      list.push_back({IdString64("ini"), IdString64(names[i].c_str())});
    }
  }
  // The bundle's file name is the package's id in lowercase hex without leading zeros: at most 16
  // digits, which fit the buffer with their terminator.
  std::string bundle_file() const {
    char name[24];
    snprintf(name, sizeof name, "%llx", (unsigned long long)IdString64("p").id());
    return name;
  }
  Directory source;
  Directory out;
  std::string contents;
  u64 bundle_bytes = 0;
  // Sized up front so that the strings never move: short strings usually hold their characters
  // inside the object, and growing the vector would leave earlier ids pointing at old storage.
  std::vector<std::string> names = std::vector<std::string>(64);
};

void BM_BundlePack(benchmark::State& state) {
  BundleFixture f;
  const std::string data_path = f.out.path + "/data";
  FileSystem data(String(data_path.c_str()));
  FileSystem target(String(f.out.path.c_str()));
  ExplodedDatabase db(data, *default_allocator());
  Vector<ResourcePair> list(*default_allocator());
  f.package_list(list);
  for (auto _ : state) {
    // The archive lives for one iteration, so finishing and closing the output is part of the
    // measured time.
    OutputArchive out(target.open_output("packed", *default_allocator(), false),
                      *default_allocator());
    write_bundle(list, db, out);
  }
  // Counts uncompressed bytes, as the check, the unpacking and the zlib peers do, so their rates
  // can be compared directly.
  state.SetBytesProcessed(state.iterations() * i64(f.contents.size()));
}
BENCHMARK(BM_BundlePack)->Unit(benchmark::kMillisecond);

// What a compile run spends on an unchanged bundle before it skips it: the check that the file
// is the one it would write (decompressing it whole), against packing it again above.
void BM_BundleCheckBeforeSkipping(benchmark::State& state) {
  BundleFixture f;
  const std::string data_path = f.out.path + "/data", bundle_path = f.out.path + "/bundles";
  FileSystem data(String(data_path.c_str()));
  FileSystem bundles(String(bundle_path.c_str()));
  ExplodedDatabase db(data, *default_allocator());
  Vector<ResourcePair> list(*default_allocator());
  f.package_list(list);
  for (auto _ : state) {
    // Opened anew for each iteration, since the check reads through the archive.
    InputArchive in(bundles.open_input(String(f.bundle_file().c_str()), *default_allocator(), false),
                    *default_allocator());
    // The list comes from package_list, while the bundle was packed from p.package. The two loops
    // in BundleFixture must agree on names and number, or this reports an error.
    if (!bundle_matches(list, db, in))
      state.SkipWithError("the bundle does not match");
  }
  state.SetBytesProcessed(state.iterations() * i64(f.contents.size()));
}
BENCHMARK(BM_BundleCheckBeforeSkipping)->Unit(benchmark::kMillisecond);

void BM_ZlibDeflateOfTheSameBytes(benchmark::State& state) {
  BundleFixture f;
  // compressBound gives the largest size the deflated data can take, so compress2 cannot run out
  // of room.
  std::vector<Bytef> packed(compressBound(uLong(f.contents.size())));
  for (auto _ : state) {
    // compress2 takes the capacity in n and leaves the packed size there, so n is set again on
    // every pass.
    uLongf n = uLongf(packed.size());
    compress2(packed.data(), &n, reinterpret_cast<const Bytef*>(f.contents.data()),
              uLong(f.contents.size()), Z_DEFAULT_COMPRESSION);
    // Writing the result is timed as well, because packing a bundle also ends in a file.
    const FileHandle o = open_file_for_writing((f.out.path + "/deflated").c_str(), false);
    write_file(o, packed.data(), n);
    close_file(o);
  }
  state.SetBytesProcessed(state.iterations() * i64(f.contents.size()));
}
BENCHMARK(BM_ZlibDeflateOfTheSameBytes)->Unit(benchmark::kMillisecond);

void BM_BundleUnpack(benchmark::State& state) {
  BundleFixture f;
  const std::string bundle_path = f.out.path + "/bundles";
  FileSystem bundles(String(bundle_path.c_str()));
  // Kept outside the loop so that its storage is reused from one resource and iteration to the
  // next.
  std::string bytes;
  for (auto _ : state) {
    Bundle bundle(&bundles, IdString64("p"));
    Vector<ResourcePair> list(*default_allocator());
    bundle.open(list);
    for (const ResourcePair& p : list) {
      InputArchive in = bundle.read_resource(p.type, p.name, *default_allocator());
      bytes.resize(in.size());
      in.read(bytes.data(), u32(bytes.size()));
    }
    bundle.close();
  }
  state.SetBytesProcessed(state.iterations() * i64(f.contents.size()));
}
BENCHMARK(BM_BundleUnpack)->Unit(benchmark::kMillisecond);

void BM_ZlibInflateOfTheSameBytes(benchmark::State& state) {
  BundleFixture f;
  std::vector<Bytef> packed(compressBound(uLong(f.contents.size())));
  uLongf n = uLongf(packed.size());
  // Deflating and storing the data happens once, before the loop; only reading the file back and
  // inflating it are timed.
  compress2(packed.data(), &n, reinterpret_cast<const Bytef*>(f.contents.data()),
            uLong(f.contents.size()), Z_DEFAULT_COMPRESSION);
  const std::string path = f.out.path + "/deflated";
  put_file(path, std::string(reinterpret_cast<const char*>(packed.data()), n));
  // Both buffers get their full size here: uncompress needs room for the whole output, and its
  // length is known from contents.
  std::string read_back(n, 0), unpacked(f.contents.size(), 0);
  for (auto _ : state) {
    const FileHandle in = open_file_for_reading(path.c_str());
    read_file(in, read_back.data(), n);
    close_file(in);
    // Goes in as the capacity and comes back as the number of bytes unpacked, hence a fresh value
    // each time.
    uLongf size = uLongf(unpacked.size());
    uncompress(reinterpret_cast<Bytef*>(unpacked.data()), &size,
               reinterpret_cast<const Bytef*>(read_back.data()), n);
  }
  state.SetBytesProcessed(state.iterations() * i64(f.contents.size()));
}
BENCHMARK(BM_ZlibInflateOfTheSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra
