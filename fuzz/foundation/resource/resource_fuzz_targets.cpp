#include "fuzz/foundation/resource/resource_fuzz_targets.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "foundation/collection/hash_set.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/resource/bundle.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/resource/exploded_database_builder.h"
#include "foundation/resource/resource_package.h"
#include "foundation/utility/id_string_repository.h"
#include "fuzz/support/fuzz_scratch.h"
#include "fuzz/support/fuzz_support.h"

namespace tundra {

namespace {

using namespace fuzz;

// Larger inputs say nothing new and slow every run.
constexpr size_t LARGEST_INPUT = 1u << 20;
// The most bytes read from one bundle: its stream may claim far more than the input holds.
constexpr u64 MAX_BUNDLE_READ = 64u << 20;

const char* const PAST_END = "Assertion failed: n <= _size - _position\nReading past end of file";

const std::initializer_list<const char*> INDEX_ERRORS = {
    "Corrupt file fuzz: ",
    "Assertion failed: _wanted_version == _actual_version\nversion error",
    PAST_END,
};
const std::initializer_list<const char*> BUNDLE_ERRORS = {
    "Corrupt bundle ",
    "corrupt stream",
    "Assertion failed: left > 0\nReading past end of file",
    PAST_END,
};
const std::initializer_list<const char*> PACKAGE_ERRORS = {
    "Assertion failed: count <= archive.remaining() / 16\nCount exceeds the archive",
    PAST_END,
};
// Damaged builder data, versions and names files are ignored or cut back, never fatal.
const std::initializer_list<const char*> NO_ERRORS = {};

SharedPtr<InputBuffer> memory_stream(const uint8_t* data, size_t size, Allocator& a) {
  return SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(data, u32(size)), a);
}

// Reads what is left of the archive, up to limit bytes; returns the bytes read.
u64 drain(InputArchive& archive, u64 limit) {
  static char piece[4096];
  u64 done = 0;
  while (archive.remaining() > 0 && done < limit) {
    const u64 left = archive.remaining();
    const u32 n = left < sizeof piece ? u32(left) : u32(sizeof piece);
    if (archive.read(piece, n) != n)
      break;  // the reporter returned from a failure
    done += n;
  }
  return done;
}

}  // namespace

int fuzz_exploded_database_index(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  ensure_memory_globals();
  in_both_modes(INDEX_ERRORS, [&](Allocator& a) {
    ExplodedDatabase database(a);
    InputArchive in(memory_stream(data, size, a), a);
    database.read(in, "fuzz");
    // Every listed resource is found again by the bisection the reads use.
    Vector<const ExplodedDatabase::Entry*> variants(a);
    u32 looked = 0;
    for (const ExplodedDatabase::Entry& e : database.entries()) {
      if (++looked > 64)
        break;
      variants.clear();
      database.find_all(e.type, e.name, variants);
      if (variants.empty())
        finding("look-up", "a listed resource is not found");
      database.has(e.type, e.name);
    }
    database.set_properties(database.properties());
  });
  return 0;
}

int fuzz_builder_data(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  ensure_memory_globals();
  in_both_modes(NO_ERRORS, [&](Allocator& a) {
    const std::string folder = fresh_folder("builder");
    write_input(folder + "/" + EXPLODED_DATABASE_BUILDER_FILE_NAME, data, size);
    FileSystem directory(String(a, folder.c_str()));
    ExplodedDatabaseBuilder builder(&directory, a);
    builder.names_recorded();
    // Loaded state never gives two resources one numbered file.
    HashSet<u32> numbers(a);
    for (const auto& e : builder.file_numbers()) {
      if (numbers.has(e.value))
        finding("builder", "two resources share a numbered file");
      numbers.make_room();
      numbers.insert(e.value);
    }
    if (numbers.has(builder.allocate_file_number()))
      finding("builder", "a number in use handed out");
  });
  return 0;
}

int fuzz_versions_file(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  ensure_memory_globals();
  in_both_modes(NO_ERRORS, [&](Allocator& a) {
    const std::string folder = fresh_folder("versions");
    std::filesystem::create_directories(folder + "/source");
    std::filesystem::create_directories(folder + "/data");
    write_input(folder + "/data/" + COMPILE_VERSIONS_FILE_NAME, data, size);
    DataCompiler compiler(String(a, (folder + "/source").c_str()), String(a, (folder + "/data").c_str()),
                          String(), "win32", a);
    compiler.add_compiler("config", 2, 0, copy_compile);
    compiler.add_compiler("package", "unit", 6, 0, copy_compile);
    compiler.load_compile_versions();
  });
  return 0;
}

int fuzz_strings_file(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  ensure_memory_globals();
  in_both_modes(NO_ERRORS, [&](Allocator& a) {
    const std::string folder = fresh_folder("strings");
    write_input(folder + "/strings.txt", data, size);
    FileSystem directory(String(a, folder.c_str()));
    const String file_name("strings.txt");
    const String name("fuzz/added");
    const u64 id = IdString64(name).id();
    {
      IdStringRepository names(directory, file_name, a);
      names.add(name, id);
      names.save();
    }
    // What was saved reads back with the added name.
    IdStringRepository again(directory, file_name, a);
    if (!again.has(id))
      finding("names", "a saved name is not read back");
  });
  return 0;
}

int fuzz_bundle(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  ensure_memory_globals();
  const IdString64 package("packages/fuzz");
  char file_name[BUNDLE_FILE_NAME_SIZE];
  bundle_file_name(package, file_name);
  in_both_modes(BUNDLE_ERRORS, [&](Allocator& a) {
    const std::string folder = fresh_folder("bundle");
    write_input(folder + "/" + file_name, data, size);
    FileSystem directory(String(a, folder.c_str()));
    Bundle bundle(&directory, package, a);
    // Closed however the read ends: a bundle must be closed before it goes.
    struct Closer {
      Bundle& bundle;
      ~Closer() {
        if (bundle.is_open())
          bundle.close();
      }
    } closer{bundle};
    Vector<ResourcePair> list(a);
    bundle.open(list);
    // The list is compressed: zlib expands a byte to at most about a thousand.
    if (list.size() > u64(size) * 1032 / 16 + 1)
      finding("list", "more resources listed than the input could hold");
    u64 read = 0;
    for (const ResourcePair& p : list) {
      if (read >= MAX_BUNDLE_READ)
        break;
      InputArchive resource = bundle.read_resource(p.type, p.name, a);
      read += drain(resource, MAX_BUNDLE_READ - read);
    }
  });
  return 0;
}

int fuzz_package_resource(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  ensure_memory_globals();
  in_both_modes(PACKAGE_ERRORS, [&](Allocator& a) {
    InputArchive in(memory_stream(data, size, a), a);
    void* resource = package_resource::load(nullptr, nullptr, in, a, nullptr);
    if (!resource)
      finding("package", "no list");
    const auto* list = static_cast<const Vector<ResourcePair>*>(resource);
    if (u64(list->size()) * 16 > size)
      finding("package", "more pairs than the input holds");
    package_resource::unload(nullptr, resource, a, nullptr);
  });
  return 0;
}

}  // namespace tundra
