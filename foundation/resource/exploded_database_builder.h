#pragma once

#include "foundation/collection/hash_map.h"
#include "foundation/collection/hash_set.h"
#include "foundation/collection/map.h"
#include "foundation/collection/set.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/filesystem/file_system.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

class ExplodedDatabase;
class FileReplacement;
class DirectorySwitch;

constexpr const char* EXPLODED_DATABASE_BUILDER_FILE_NAME = "exploded_database_builder.data";
constexpr const char* DEBUG_FILE_INDEX_FILE_NAME = "debug_file_index.sjson";
constexpr u32 EXPLODED_DATABASE_BUILDER_VERSION = 12;

// The data compiler's bookkeeper for the data directory during one compile run: it tells whether
// a resource must be compiled again, hands out the numbered file of each compiled resource, and
// records what each compile read and looked for in vain. At the end of the run it writes its own
// state ("exploded_database_builder.data"), the index that the runtime reads
// ("exploded_database.db") and a readable list of the numbered files ("debug_file_index.sjson"),
// then deletes the results that no source produces any more.
//
// Resource names are paths base[.property ...].type relative to the source root. Only points in
// the file name count: a point in a directory name is part of the base.
//
// Builder data (little-endian; a String is a u32 byte count and the bytes; a Key is String type,
// String name, u32 property mask): u32 version 12; u32 p and p property names; u32 n and n
// (Key, u32 file number, u32 byte count, u32 checksum of the numbered file); u32 d and d (Key, u32 count, count (String, u64 last-write time, u32
// size)) dependencies; u32 m and m (Key, u32 count, count String) missing files; u32 f and f
// (Key, one byte) flags. Tables are in key order.
//
// Crash safety: every file is written through a FileReplacement, so each is either the old one
// or wholly new. A resource compiled again to other bytes never goes to a numbered file that the
// index in the data directory names (it gets a new number, and its old file goes once the new
// index is in place), so that index stays whole, whatever moment a run stops at, until the new one
// replaces it. A numbered file written after the builder data was last saved belongs to a run
// that stopped before its save, so its recorded dependencies may be stale: it is compiled again,
// as is a resource whose numbered file is missing. A builder created right after a save waits
// until the file system's clock has moved past the save's time stamp, so that whatever its run
// writes is told apart from what the saved run wrote.
//
// Main thread only. All members live on the builder itself, a trace allocator. The texts of keys
// and of recorded paths live in the builder's text pool for as long as the builder: the tables
// hold static views of them, so that loading and filling the tables does not allocate per text.
class ExplodedDatabaseBuilder : public TraceAllocator {
public:
  // Ordered by type text, then name text (unsigned bytes), then mask. The strings are views of
  // texts that outlive the key (the builder's pool, or a caller's buffer for a look-up).
  struct Key {
    Key() : property_mask(0) {}
    explicit Key(Allocator&) : property_mask(0) {}
    String type;
    String name;
    u32 property_mask;
    bool operator<(const Key& o) const;
  };

  // Over the default allocator.
  explicit ExplodedDatabaseBuilder(FileSystem* data_directory);
  // Loads the state that the last save left in the data directory and removes the temporaries of
  // an unfinished run. Builder data of another version is ignored; builder data that is cut
  // short, does not parse, or gives two resources one numbered file (or a number far beyond any
  // data directory) is ignored with a warning. Either way every resource is then new.
  ExplodedDatabaseBuilder(FileSystem* data_directory, Allocator& backing);
  ~ExplodedDatabaseBuilder() noexcept(false) override;
  ExplodedDatabaseBuilder(const ExplodedDatabaseBuilder&) = delete;
  ExplodedDatabaseBuilder& operator=(const ExplodedDatabaseBuilder&) = delete;

  // The key of a resource name, registering new properties from the last to the first: the
  // stored key when there is one, otherwise one with its texts copied into the builder's pool.
  Key make_key(const String& resource_name);
  // The bit of a property name, appended to the table when new; at most 32 names.
  u32 property_bit(const String& property);

  // True when the resource has no numbered file yet, or it is missing, or it was written by a
  // run that never saved, or a dependency is missing or not strictly older than it or differs
  // in last-write time or size from what the compile read, or a file once looked for in vain now
  // exists, or the file does not hold the byte count and checksum its compile recorded (said
  // with a warning naming it).
  bool needs_compile(const String& resource_name, const FileSystem& source_directory);
  // True when the file of the data directory is missing or was written after the run that saved
  // the builder data: it is not what that run left there.
  bool changed_since_saved(const String& path) const;
  // Whether the file of the data directory (the resource's numbered file or its plain copy) holds
  // the byte count and checksum the resource's compile recorded; true when none is recorded. A
  // file that does not is named in a warning: it is compiled again.
  bool holds_output(const String& resource_name, const String& path);
  // The resource is current: it stays.
  void keep(const String& resource_name);
  // The resource is compiled in this run to bytes of the size and checksum: its number. A new
  // resource gets one, and so does one whose number the index in the data directory names for
  // other bytes.
  u32 take_number(const String& resource_name, u32 size, u32 checksum);
  // Starts writing the resource's numbered file (a new resource gets a number); the bytes reach
  // the file when the caller commits it. The stream lives on allocator.
  void open_output(const String& resource_name, Allocator& allocator, FileReplacement& file);
  // Records what the compile read, each with its last-write time and size in the source
  // directory, and what it looked for in vain.
  void set_dependencies(const String& resource_name, const Vector<String>& dependencies,
                        const Vector<String>& missing, const FileSystem& source_directory);
  bool has_entry(const String& resource_name);
  // Last-write time of the resource's numbered file; the resource must have one.
  u64 last_write_time(const String& resource_name);
  // The highest free number, or one past the highest in use; never one that the index in the
  // data directory names.
  u32 allocate_file_number();

  // Drops the resources that this run neither compiled nor kept, with their dependency records,
  // then saves the names file (when the run has one, see IdStringRepository) and writes the
  // builder data, the index and the debug index, in that order. With a switch, the index is
  // written aside at staged_index and takes its place with the switch.
  void save(DirectorySwitch* with = nullptr, const char* staged_index = nullptr);
  // Deletes the numbered files of the resources that save dropped, and the orphans: numbered
  // files that no entry held when the builder was created (a run that dropped them stopped before
  // deleting them) and that no resource of this run took over. Last of a run, so that a run that
  // stops earlier never leaves an index pointing at a deleted file.
  void delete_stale_files();

  // Whether the names file of the run (see IdStringRepository) has the name of every resource,
  // type and property of the loaded state; true when the run keeps no names file.
  bool names_recorded() const;

  const Vector<String>& properties() const { return _properties; }
  const Map<Key, u32>& file_numbers() const { return _file_numbers; }
  const Map<Key, Vector<String>>& dependencies() const { return _dependencies; }
  const Map<Key, Vector<String>>& missing_files() const { return _missing_files; }
  // The resources this run compiled or kept so far.
  const Set<Key>& current() const { return _current; }

private:
  // A copy of the text with a NUL after it, in the pool.
  const char* pool_text(const char* text, u32 length);
  // The key of a resource name with its texts in buffer (MAX_SYSTEM_PATH + 2 bytes); a name
  // of MAX_SYSTEM_PATH bytes or more is the fatal "Path too long".
  Key look_up_key(const String& resource_name, char* buffer);
  // Views of pool copies of the texts.
  void pool_list(const Vector<String>& texts, Vector<String>& out);
  // False, with the tables left empty, when the bytes are not builder data of this version.
  bool read_state(const char* bytes, u32 size);
  void write_state();
  struct OutputStamp;
  // The byte count and checksum of the resource's numbered file.
  const OutputStamp& output_stamp(const Key& key, u32 number);
  // The byte count and checksum of a file of the data directory, read whole.
  OutputStamp file_stamp(const char* path);
  // The index of the file numbers; making its ids records their names.
  void build_index(ExplodedDatabase& database);
  void write_index(const ExplodedDatabase& database, const char* path);
  void write_debug_index();
  void clear_state();
  void wait_past(u64 time);
  // Adds the numbered files that no entry holds to the stale numbers.
  void find_orphans();
  // Notes the numbers that the index in the data directory names; nothing when it is missing or
  // does not read as an index of this version.
  void find_published_numbers();

  FileSystem* _data_directory;
  Vector<String> _properties;
  Map<Key, u32> _file_numbers;
  Set<Key> _current;
  // The last-write time and size of a dependency as its compile found it.
  struct SourceStamp {
    u64 time = 0;
    u32 size = 0;
  };
  Map<Key, Vector<String>> _dependencies;
  Map<Key, Vector<SourceStamp>> _stamps;  // one per dependency, in its order
  Map<Key, Vector<String>> _missing_files;
  Map<Key, u8> _flags;
  // The byte count and checksum of each resource's numbered file.
  struct OutputStamp {
    u32 size = 0;
    u32 checksum = 0;
  };
  Map<Key, OutputStamp> _outputs;
  // The numbers that the index in the data directory names when the builder is created, with
  // what it records of their files.
  HashMap<u32, OutputStamp> _published;
  // The same entries by resource: a resource that this builder has no record of (its data was
  // lost) compiled to the bytes the index records for it goes back to its file.
  struct PublishedEntry {
    u64 type = 0;
    u64 name = 0;
    u32 property_mask = 0;
    u32 number = 0;
  };
  Vector<PublishedEntry> _published_entries;
  HashMap<u64, u32> _published_by_resource;  // a mix of the ids and mask, to an entry's index
  u32 _max;
  // The numbers that the loaded entries hold; numbers below _free_below not among them are free.
  HashSet<u32> _used_numbers;
  u32 _free_below;
  // The last-write time of the builder data that was loaded; 0 when there was none.
  u64 _saved_time;
  // Numbers of the resources that save dropped, and of the orphans.
  Vector<u32> _stale_numbers;
  // Blocks of texts, each texts with their NULs back to back.
  Vector<char*> _pool_blocks;
  char* _pool_cursor;
  u32 _pool_left;
};

}  // namespace tundra
