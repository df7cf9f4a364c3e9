#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "foundation/filesystem/file_system.h"
#include "foundation/io/archive.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/io/checksum.h"
#include "foundation/resource/bundle.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/resource/resource_pair.h"
#include "tests/support/temp_directory.h"

namespace tundra::test {

// The "thread" allocator that thread registries take their records from, made once for the run
// as the program makes it.
inline void ensure_thread_allocator() {
  if (!thread_allocator())
    create_thread_allocator();
}

// Compiled resources given in memory, written as a data directory (the index and the numbered
// files) and, for packages, as bundles in a directory of their own.
class ResourceData {
public:
  struct Resource {
    std::string type, name, bytes;
  };

  explicit ResourceData(Allocator& a) : _allocator(a) {}

  void add(const std::string& type, const std::string& name, const std::string& bytes) {
    _resources.push_back({type, name, bytes});
  }

  // The "package" resource of a list: u32 count, then (u64 type id, u64 name id) per resource.
  static std::string package_bytes(const std::vector<std::pair<std::string, std::string>>& list) {
    std::string s;
    const u32 n = u32(list.size());
    s.append(reinterpret_cast<const char*>(&n), 4);
    for (const auto& [type, name] : list) {
      const u64 ids[2] = {IdString64(type.c_str()).id(), IdString64(name.c_str()).id()};
      s.append(reinterpret_cast<const char*>(ids), 16);
    }
    return s;
  }

  // Writes the index and one numbered file per resource, numbered in the order added.
  void write_database() {
    ExplodedDatabase db(_allocator);
    for (u32 i = 0; i < _resources.size(); ++i) {
      const Resource& r = _resources[i];
      db.add_entry({IdString64(r.type.c_str()), IdString64(r.name.c_str()), 0, i, u32(r.bytes.size()),
                    checksum(r.bytes.data(), r.bytes.size())});
      char path[NUMBERED_FILE_PATH_SIZE];
      numbered_file_path(i, path);
      std::filesystem::create_directories(std::filesystem::path(data / path).parent_path());
      data.write(path, r.bytes);
    }
    db.sort_entries();
    OutputArchive out(data_fs.open_output("exploded_database.db", _allocator, false), _allocator);
    db.write(out);
  }

  // Replaces the compiled bytes of the resource added as number `index` and writes the index
  // again, as a compile of new bytes does.
  void recompile(u32 index, const std::string& bytes) {
    _resources.at(index).bytes = bytes;
    write_database();
  }

  // The bundle of a package from the database written before; returns its file name.
  std::string write_bundle(const std::string& package,
                           const std::vector<std::pair<std::string, std::string>>& list) {
    Vector<ResourcePair> pairs(_allocator);
    for (const auto& [type, name] : list)
      pairs.push_back({IdString64(type.c_str()), IdString64(name.c_str())});
    const std::string file = bundle_name(package);
    ExplodedDatabase db(data_fs, _allocator);
    OutputArchive out(bundle_fs.open_output(file.c_str(), _allocator, false), _allocator);
    tundra::write_bundle(pairs, db, out);
    return file;
  }

  static std::string bundle_name(const std::string& package) {
    char text[24];
    snprintf(text, sizeof text, "%llx",
             static_cast<unsigned long long>(IdString64(package.c_str()).id()));
    return text;
  }

  TempDirectory data;
  TempDirectory bundles;
  FileSystem data_fs{String(data.path().c_str())};
  FileSystem bundle_fs{String(bundles.path().c_str())};

private:
  Allocator& _allocator;
  std::vector<Resource> _resources;
};

}  // namespace tundra::test
