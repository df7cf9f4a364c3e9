/*
 * Drives the readers of compiled data with arbitrary bytes, either from memory or as a file in a
 * folder made for the run. Each target drops inputs over LARGEST_INPUT, builds the allocator set
 * and then runs its body in both error modes against the list of errors that reader may raise.
 * Beyond not crashing, most bodies check a property of what was loaded, such as unique file
 * numbers or names found by their ids, and report a breach through finding(). Formats that end in
 * a checksum are tried both as given and with a matching sum added.
 */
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
#include "foundation/io/checksum.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/resource/bundle.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/resource/exploded_database_builder.h"
#include "foundation/resource/file_replacement.h"
#include "foundation/resource/package_resource.h"
#include "foundation/resource/resource_package.h"
#include "foundation/utility/id_string_repository.h"
#include "foundation/utility/murmur_hash.h"
#include "fuzz/support/fuzz_compile.h"
#include "fuzz/support/fuzz_support.h"

namespace tundra {

namespace {

using namespace fuzz;

// Larger inputs say nothing new and slow every run.
constexpr size_t LARGEST_INPUT = 1u << 20;
// The most bytes read from one bundle: its stream may claim far more than the input holds.
constexpr u64 MAX_BUNDLE_READ = 64u << 20;

// Shared by the index, bundle and package lists, since reading past the end is a legitimate
// outcome for all three.
const char* const PAST_END = "Assertion failed: n <= _size - _position\nReading past end of file";

const std::initializer_list<const char*> INDEX_ERRORS = {
    "Corrupt file fuzz: ",
    "Assertion failed: _wanted_version == _actual_version\nversion error",
    PAST_END,
};
const std::initializer_list<const char*> BUNDLE_ERRORS = {
    "Damaged bundle ",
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

// The cast to u32 loses nothing: the targets turn away inputs above 1 MiB, and sealed() adds only
// 4 bytes.
SharedPtr<InputBuffer> memory_stream(const uint8_t* data, size_t size, Allocator& a) {
  return SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(data, u32(size)), a);
}

// Reads what is left of the archive, up to limit bytes; returns the bytes read.
u64 drain(InputArchive& archive, u64 limit) {
  static char piece[4096];
  u64 done = 0;
  // The limit is tested between pieces, so the total can pass it by up to 4095 bytes. An archive
  // of 10000 bytes is read as 4096, 4096 and 1808.
  while (archive.remaining() > 0 && done < limit) {
    const u64 left = archive.remaining();
    const u32 n = left < sizeof piece ? u32(left) : u32(sizeof piece);
    if (archive.read(piece, n) != n)
      break;  // the reporter returned from a failure
    done += n;
  }
  return done;
}

// The input, and the input followed by its checksum: the checks behind a file's checksum are
// reached only by bytes that match it.
std::string sealed(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const u32 sum = checksum(data, size);
  // The sum is added in the machine's own byte order; 10 bytes of input become 14.
  bytes.append(reinterpret_cast<const char*>(&sum), 4);
  return bytes;
}

}  // namespace

int fuzz_exploded_database_index(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  ensure_memory_globals();
  const std::string with_checksum = sealed(data, size);
  // The list holds copies of both strings that last until the loop ends, which matters because the
  // streams are built from pointers into them.
  for (const std::string& input : {std::string(reinterpret_cast<const char*>(data), size), with_checksum}) {
    in_both_modes(INDEX_ERRORS, [&](Allocator& a) {
      ExplodedDatabase database(a);
      InputArchive in(memory_stream(reinterpret_cast<const uint8_t*>(input.data()), input.size(), a), a);
      // The name given here is part of the first message in INDEX_ERRORS; the two must change
      // together. Where the reporter returns, the look-ups below run on whatever a failed read
      // left behind.
      database.read(in, "fuzz");
      // Every listed resource is found again by the bisection the reads use.
      Vector<const ExplodedDatabase::Entry*> variants(a);
      u32 looked = 0;
      for (const ExplodedDatabase::Entry& e : database.entries()) {
        // Stops at the 65th entry, so that a long index does not slow the run.
        if (++looked > 64)
          break;
        // Emptied for each entry, so that a hit from the one before cannot hide a miss.
        variants.clear();
        database.find_all(e.type, e.name, variants);
        if (variants.empty())
          finding("look-up", "a listed resource is not found");
        database.has(e.type, e.name);
      }
      database.set_properties(database.properties());
    });
  }
  return 0;
}

int fuzz_builder_data(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  ensure_memory_globals();
  in_both_modes(NO_ERRORS, [&](Allocator& a) {
    // Made inside the callback, so that the second mode starts from the input and not from what
    // the first pass left on disk.
    const std::string folder = fresh_folder("builder");
    write_input(folder + "/" + EXPLODED_DATABASE_BUILDER_FILE_NAME, data, size);
    FileSystem directory(String(a, folder.c_str()));
    ExplodedDatabaseBuilder builder(&directory, a);
    builder.names_recorded();
    // Loaded state never gives two resources one numbered file.
    HashSet<u32> numbers(a);
    // The file number is the value of each entry; one met a second time means that two resources
    // would share a file.
    for (const auto& e : builder.file_numbers()) {
      if (numbers.has(e.value))
        finding("builder", "two resources share a numbered file");
      numbers.make_room();
      numbers.insert(e.value);
    }
    // Asked for only after the loop, when the set holds every loaded number: with 1 and 2 loaded,
    // getting 2 is a finding and 3 is not.
    if (numbers.has(builder.allocate_file_number()))
      finding("builder", "a number in use handed out");
  });
  return 0;
}

// Nothing is checked about the versions that were loaded; the pass only requires that loading
// raises no error and leaks nothing.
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
    // Both forms of add_compiler are used, and before the load, so that the file is read by a
    // compiler that already has registered types.
    compiler.add_compiler("config", 2, 0, copy_compile);
    compiler.add_compiler("package", "unit", 6, 0, copy_compile);
    compiler.load_compile_versions();
  });
  return 0;
}

int fuzz_switch_journal(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  ensure_memory_globals();
  in_both_modes(NO_ERRORS, [&](Allocator& a) {
    namespace fs = std::filesystem;
    const std::string folder = fresh_folder("switch"), directory = folder + "/data", outside = folder + "/outside";
    fs::create_directories(directory + "/.staged");
    fs::create_directories(directory + "/0");
    fs::create_directories(outside);
    // Written without its terminating zero, so each of these files is 6 bytes long; the check of
    // the outside folder relies on that size.
    const uint8_t staged[] = "staged";
    write_input(directory + "/.staged/x", staged, 6);
    write_input(directory + "/settings.ini", staged, 6);
    write_input(outside + "/x", staged, 6);
    // Gives the journal a way out of the directory that has no dots in it: a path such as lnk/x
    // names the file in the outside folder.
    fs::create_directory_symlink(outside, directory + "/lnk");
    write_input(directory + "/" + SWITCH_JOURNAL_FILE_NAME, data, size);
    FileSystem files(String(a, directory.c_str()));
    finish_switch(files, a);
    // Holds for a damaged journal as well: one left in place would be met again at the next start.
    if (switch_pending(files))
      finding("switch", "the journal is still in place");
    size_t entries = 0;
    // The outside folder must still hold exactly one entry, the file x with its 6 bytes. Counting
    // also catches an added file, and a removed one, which the loop alone would not see.
    for (const auto& e : fs::recursive_directory_iterator(outside)) {
      ++entries;
      if (e.path().filename() != "x" || !e.is_regular_file() || e.file_size() != 6)
        finding("switch", ("a file outside was written, moved or removed: " + e.path().string()).c_str());
    }
    // folder/x lies next to the data directory, where a staged file would land if a journal path
    // like ../x were followed.
    if (entries != 1 || fs::exists(folder + "/x"))
      finding("switch", "a file outside was moved, removed or made");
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
      // The inner scope ends this repository before the next one is made, so the name can only be
      // found again through the saved file.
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

int fuzz_strings_names(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  ensure_memory_globals();
  // Written once, outside the callback: both modes read the same file.
  const std::string folder = fresh_folder("strings_names");
  write_input(folder + "/strings.txt", data, size);
  in_both_modes(NO_ERRORS, [&](Allocator& a) {
    load_id_string_names(FileSystem(String(a, folder.c_str())), String("strings.txt"), a);
    // The names are held outside this scope, so they are unloaded by a destructor, which also runs
    // when a finding or an error leaves the callback by an exception.
    struct Unloaded {
      ~Unloaded() { unload_id_string_names(); }
    } unloaded;
    // Every whole, non-empty name; a last one without its zero is no name. Names of one id may
    // stand for each other.
    const char* text = reinterpret_cast<const char*>(data);
    for (size_t begin = 0, i = 0; i < size; ++i) {
      if (text[i] != 0)
        continue;
      // Two zeros in a row enclose an empty name, which is skipped. In the bytes a, b, 0, 0, c
      // only ab is looked up: the second zero ends nothing and c has no zero of its own.
      if (i > begin) {
        const u64 id = murmur_hash_64(text + begin, int(i - begin), 0);
        const char* name = id_string_name(id);
        // The hashes are compared and not the texts, because another name with the same id is a
        // valid answer.
        if (!name || murmur_hash_64(name, int(strlen(name)), 0) != id)
          finding("names", "a name is not found by its id");
        // The 32-bit id is the upper half of the 64-bit one: 0x1122334455667788 gives 0x11223344.
        // Names that share only that half may answer for each other here, so only the upper halves
        // are compared.
        const char* name32 = id_string_name32(u32(id >> 32));
        if (!name32 || murmur_hash_64(name32, int(strlen(name32)), 0) >> 32 != id >> 32)
          finding("names", "a name is not found by its 32-bit id");
      }
      begin = i + 1;
    }
  });
  return 0;
}

int fuzz_package_source(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  ensure_memory_globals();
  const uint8_t* at = data;
  const uint8_t* end = data + size;
  const ScratchTree tree("package_source");
  write_part(tree.sources + "/fuzz/x.package", next_part(at, end));
  for (const char* extension : {"unit", "material", "state_machine", "config"}) {
    // Taken before next_part moves on, to tell an empty part from an absent one. The bytes p, 0,
    // 0, m give the package p, an empty a.unit and the material m, and no file for the other two.
    const bool present = at < end;
    const std::string part = next_part(at, end);
    if (present)
      write_part(tree.sources + "/fuzz/a." + extension, part);
  }
  // A compile reads only inside the source tree: every file it read or looked for is a relative
  // path there (where the reporter returns, a refused path is read all the same: the data
  // compiler never runs so).
  const auto inside = [](const DataCompileParams& params) {
    for (const Vector<String>* paths : {&params.dependencies(), &params.missing_files()}) {
      for (const String& p : *paths) {
        const std::string path(p.c_str());
        // Refuses empty and absolute paths, backslashes and any .. that is a whole path component,
        // at the start, in the middle or at the end. So fuzz/../x is refused even though it stays
        // in the tree, while a..b/x passes.
        if (path.empty() || path[0] == '/' || path == ".." || path.rfind("../", 0) == 0 ||
            path.find("/../") != std::string::npos || path.find('\\') != std::string::npos ||
            (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0))
          finding("a compile read outside the source tree", path.c_str());
      }
    }
  };
  // What the compile made loads, each resource once; first is the pair that must come first.
  const auto check = [&](CompileOutput& out, DataCompileParams& params, const ResourcePair* first, Allocator& a) {
    if (error_mode() == ERROR_MODE_THROW)
      inside(params);
    // The loaded list belongs to this function until the unload below, which must get the same
    // allocator or the list counts as a leak.
    void* loaded = load_compiled(package_resource::load, out, a);
    const auto& list = *static_cast<const Vector<ResourcePair>*>(loaded);
    ResourcePairSet seen(a);
    for (const ResourcePair& p : list) {
      if (seen.has(p))
        finding("package", "a resource is listed twice");
      seen.make_room();
      seen.insert(p);
    }
    // An empty list fails here too, and is tested first so that list[0] is not read from it.
    if (first && (list.empty() || !(list[0] == *first)))
      finding("package", "a unit's package does not begin with the unit");
    package_resource::unload(nullptr, loaded, a, nullptr);
  };
  in_both_modes({""}, [&](Allocator& a) {
    compile_source(tree, "fuzz/x.package", package_resource::compile, a,
                   [&](CompileOutput& out, DataCompileParams& params) { check(out, params, nullptr, a); });
  });
  // The second half compiles the unit's own package, so an input without that part is done here.
  if (!std::filesystem::exists(tree.sources + "/fuzz/a.unit"))
    return 0;
  // Names the unit by its type and its path without the extension, the pair that must head its
  // package.
  const ResourcePair unit{IdString64("unit"), IdString64("fuzz/a")};
  in_both_modes({""}, [&](Allocator& a) {
    compile_source(tree, "fuzz/a.unit", package_resource::compile_from_unit, a,
                   [&](CompileOutput& out, DataCompileParams& params) { check(out, params, &unit, a); });
  });
  return 0;
}

int fuzz_bundle(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  ensure_memory_globals();
  const IdString64 package("packages/fuzz");
  char file_name[BUNDLE_FILE_NAME_SIZE];
  // The file name is derived from the package id, so that the input lies where the bundle built
  // from the same id looks for it.
  bundle_file_name(package, file_name);
  const std::string with_checksum = sealed(data, size);
  for (const std::string& input : {std::string(reinterpret_cast<const char*>(data), size), with_checksum}) {
    in_both_modes(BUNDLE_ERRORS, [&](Allocator& a) {
      const std::string folder = fresh_folder("bundle");
      write_input(folder + "/" + file_name, reinterpret_cast<const uint8_t*>(input.data()), input.size());
      FileSystem directory(String(a, folder.c_str()));
      Bundle bundle(&directory, package, a);
      // Closed however the read ends: a bundle must be closed before it goes.
      struct Closer {
        // Declared after the bundle and so destroyed before it, also when a read throws. The test
        // for an open bundle covers an open() that failed.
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
      // One budget for the whole bundle: each resource may use only what the earlier ones left, so
      // many large claims cannot add up to an endless run.
      u64 read = 0;
      for (const ResourcePair& p : list) {
        if (read >= MAX_BUNDLE_READ)
          break;
        // Lives for one turn of the loop, so each resource's archive is gone before the next is
        // opened and before the bundle is closed.
        InputArchive resource = bundle.read_resource(p.type, p.name, a);
        read += drain(resource, MAX_BUNDLE_READ - read);
      }
    });
  }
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
    // Each pair takes 16 bytes, so 40 bytes of input can hold 2 pairs and a list of 3 is a
    // finding. This also bounds the list where the reporter returned from a count that was too
    // high.
    if (u64(list->size()) * 16 > size)
      finding("package", "more pairs than the input holds");
    // Returns the list to the allocator it was loaded from, before the leak check that follows the
    // callback.
    package_resource::unload(nullptr, resource, a, nullptr);
  });
  return 0;
}

}  // namespace tundra
