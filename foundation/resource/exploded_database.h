#pragma once

#include "foundation/filesystem/file_system.h"
#include "foundation/resource/resource_database.h"
#include "platform/os/critical_section.h"

namespace tundra {

class InputArchive;
class OutputArchive;

// The index of the data directory, mapping every compiled resource to its numbered files.
constexpr const char* EXPLODED_DATABASE_FILE_NAME = "exploded_database.db";
constexpr u32 EXPLODED_DATABASE_VERSION = 3;
// The file a compile holds locked (lock_file) in the data directory while it puts its files in
// place, from its first numbered file to the index and the removal of what is stale; the lock goes
// when it is done, and the file stays, since a reader may be waiting on it.
constexpr const char* DATA_REPLACEMENT_LOCK_FILE_NAME = ".replacing";
// How long a program that must read the index again waits for a compile that holds
// DATA_REPLACEMENT_LOCK_FILE_NAME, at most; it then reads the index as it is.
constexpr u32 DATA_REPLACEMENT_WAIT_SECONDS = 20;

// Waits while a compile holds the replacement lock file at lock_path, at most wait_seconds,
// saying once on the log (on channel) what it waits for, naming the lock; false when the time ran
// out.
bool wait_for_replacement(const char* lock_path, u32 wait_seconds, const char* channel);

// The text "%u/%u" of a numbered file, number / 100 and number: each directory holds at most a
// hundred numbered files. Fits NUMBERED_FILE_PATH_SIZE bytes with its terminator.
constexpr u32 NUMBERED_FILE_PATH_SIZE = 24;
void numbered_file_path(u32 number, char (&out)[NUMBERED_FILE_PATH_SIZE]);
// Whether a name is that of a numbered file or of a folder of them: digits only, not empty.
bool is_numbered_name(const char* name);
// Whether a path is a numbered file's: two numbered names, as numbered_file_path writes it.
bool is_numbered_file_path(const char* path);

// The compiled data of a data directory as the runtime reads it: the index
// "exploded_database.db" and the numbered files it points to, one per property variant of each
// resource (type id, name id).
//
// Index layout (little-endian, no padding): u32 version 3; u32 n and n entries of u64 type id,
// u64 name id, u32 property mask, u32 file number, u32 byte count and u32 checksum of the
// numbered file, sorted by (type, name, mask, number) as unsigned numbers; u32 m and m u64
// property-name ids (bit i of a mask stands for id i); last the u32 checksum (see checksum.h) of
// every byte before it.
//
// Checksums: the index is refused ("Corrupt file") when its own checksum does not match, and a
// numbered file is read whole and checked against its entry before a byte of it is served (open).
// A file that does not match is the fatal error "Damaged file" naming the file and the resource,
// and nothing of it is served; a reader whose errors are captured (a script's package load, a
// reload, an autoload) refuses it so.
//
// Variant choice: an entry is admitted when its mask has no bit outside the active mask; an
// admitted entry scores the sum, over the active properties at positions k = 0, 1, ... of the
// weight list (least important first), of 1 << k for each property it carries. The best score
// wins; on a tie the earlier entry (fewer or lower property bits) stays. With no active
// properties only the variant without properties is ever served.
//
// A compile may replace the data directory under a running program: it writes the numbered files
// first and the index last, each file replaced in one step, holding DATA_REPLACEMENT_LOCK_FILE_NAME
// meanwhile. A database read from a directory therefore reads the index again when it lacks a
// resource, or a numbered file is gone or does not match its entry: it waits until a compile under
// way has put everything in place (saying so once on the log, naming the lock, and going on after
// the wait given to the constructor), and reads the index once more when it changed. A program
// that read a package's list of the new compile thus finds what the list names, rather than
// ending on the old index. An index that is damaged when it is read again (cut, overwritten) is
// refused with an error on the log naming it, and the one read before stays: only the start-up's
// reading of it is fatal.
//
// The tables are guarded by a lock: the main thread asks `has` while the loader thread opens.
class ExplodedDatabase : public ResourceDatabase {
public:
  // 32 bytes on disk.
  struct Entry {
    IdString64 type;
    IdString64 name;
    u32 property_mask;
    u32 file_number;
    // What the numbered file holds: its byte count and checksum.
    u32 size = 0;
    u32 checksum = 0;
  };

  // Reads the index of the data directory; a missing index is fatal. It is read again as above,
  // after a wait for a compile of at most wait_seconds.
  ExplodedDatabase(const FileSystem& data_directory, Allocator& allocator,
                   u32 wait_seconds = DATA_REPLACEMENT_WAIT_SECONDS);
  // Empty, over no directory: the builder fills it and writes it.
  explicit ExplodedDatabase(Allocator& allocator);
  ~ExplodedDatabase() override;
  ExplodedDatabase(const ExplodedDatabase&) = delete;
  ExplodedDatabase& operator=(const ExplodedDatabase&) = delete;

  // Reads an index. Its checksum must match, counts are checked against the bytes the archive
  // holds and the entries must be sorted with no (type, name, mask) twice and no numbered file
  // twice; otherwise the fatal "Corrupt file" error naming file_name.
  void read(InputArchive& in, const char* file_name = EXPLODED_DATABASE_FILE_NAME);
  // Writes the whole index: the version word, the entries, the property ids and the checksum.
  void write(OutputArchive& out) const;

  SharedPtr<InputBuffer> open(const IdString64& type, const IdString64& name,
                              Allocator& allocator) override;
  // True when the resource has a variant that the active set admits.
  bool has(const IdString64& type, const IdString64& name) override;
  void file_path(const IdString64& type, const IdString64& name, String& out) override;
  // Every id must be in the property table ("Property not found" otherwise).
  void set_properties(const Vector<IdString64>& properties) override;

  // The file number of the best variant; fatal when there is none (NO_ENTRY should the reporter
  // return).
  static constexpr u32 NO_ENTRY = 0xffffffffu;
  u32 find(const IdString64& type, const IdString64& name) const;
  // Appends every variant of the resource in entry order, admitted or not.
  void find_all(const IdString64& type, const IdString64& name, Vector<const Entry*>& out) const;
  SharedPtr<InputBuffer> open_file(const Entry& entry, Allocator& allocator) const;
  u64 last_modified(const Entry& entry) const;
  // 1 << the id's index in the property table.
  u32 property_bit(u64 property_id) const;

  const Vector<Entry>& entries() const { return _entries; }
  const Vector<IdString64>& properties() const { return _properties; }
  u32 active_mask() const { return _active_mask; }

  // Filling by the builder: add entries in any order, then sort them.
  void add_entry(const Entry& entry) { _entries.push_back(entry); }
  void add_property(const IdString64& id) { _properties.push_back(id); }
  void sort_entries();

private:
  // [first, last) of the resource's entries.
  void range(const IdString64& type, const IdString64& name, u32* first, u32* last) const;
  // The admitted entry with the best score (fatal when none; NO_ENTRY when the resource has no
  // entry and the reporter returns). Without report, NO_ENTRY for a resource without entries.
  u32 best(const IdString64& type, const IdString64& name, bool report = true) const;
  i32 score(u32 mask) const;
  // Whether the resource has a variant the active set admits, in the index as it was read.
  bool admits(const IdString64& type, const IdString64& name) const;
  // The entry of the best variant, the index read again first when it lacks the resource; fatal
  // when it still does (false should the reporter return).
  bool best_entry(const IdString64& type, const IdString64& name, Entry& out);
  // The numbered file of the entry read whole onto allocator when it holds what the entry
  // records; null when it is missing or does not.
  SharedPtr<InputBuffer> read_checked(const Entry& entry, Allocator& allocator) const;
  // Parses the entries and property ids of an index whose checksum matched.
  void parse(InputArchive& in, const char* file_name);
  // Once a compile under way is done, reads the index again if it changed since it was read;
  // whether it did. Nothing for a database that was not read from a directory.
  bool read_again();
  // Reads the index file and notes what it was (fatal when it is damaged: the start-up).
  void read_index(Allocator& allocator);
  // Reads the index file again, as entry says it is now: the tables take it only when it reads
  // whole; a damaged one is logged naming the file and refused, and the tables read before stay.
  // Whether they took it.
  bool read_index_again(Allocator& allocator, const FileEntry& entry);

  FileSystem _data_directory;
  // Read from a directory (and so read again); the index's last-write time and size when read.
  bool _from_directory;
  u32 _wait_seconds;
  u64 _index_time;
  u64 _index_size;
  mutable CriticalSection _lock;
  Vector<Entry> _entries;
  Vector<IdString64> _properties;
  Vector<u32> _weights;
  u32 _active_mask;
};

}  // namespace tundra
