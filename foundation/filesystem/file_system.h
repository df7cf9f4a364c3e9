#pragma once

#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/io/byte_stream.h"
#include "foundation/memory/shared_ptr.h"
#include "platform/os/file.h"

namespace tundra {

// All files below one root directory. Callers pass paths relative to the root; each is joined to
// the root with a backslash (an empty root leaves it as it is) and the separators become the
// system's own when the system is called. With a root, a path may not climb out of it with a
// ".." component. A full path may hold at most MAX_SYSTEM_PATH - 1 bytes.
//
// Nothing below the root is written through a link: a write (a folder made, a file opened for
// writing, either end of a move) whose path passes through a folder below the root that is a link
// is the fatal error "Cannot write <path>: <link> is a link, and nothing is written through a
// link", and a file opened for writing that is itself a link is refused. Reads follow links.
//
// Every failure is fatal; nothing returns an error code. A FileSystem has no lock: each call
// builds its full path privately, so calls from different threads do not disturb each other.
class FileSystem {
public:
  explicit FileSystem(const String& root);

  const String& root() const { return _root; }
  // The full path of a path below the root, as the system and every report name it, copied into
  // out, which must be dynamic.
  void full_path(const String& path, String& out) const;

  bool exists(const String& path) const;
  // What the entry is, a link itself rather than what it points to.
  EntryKind entry_kind(const String& path) const;
  // Whether a folder between the root and the entry at path is a link; the first one, as a full
  // path, goes to link (dynamic). What a write through the path would be refused for.
  bool link_along(const String& path, String& link) const;
  // The entry must exist.
  bool is_directory(const String& path) const;
  // Last-write time of an existing entry, in 100-nanosecond units since 1601-01-01.
  u64 last_modified(const String& path) const;
  // Whether the entry exists and, when it does, its last-write time, with one look-up.
  bool find_last_modified(const String& path, u64& time) const;
  // Size of an existing file; 4 GiB or more is fatal.
  u32 size(const String& path) const;
  void create_directory(const String& path);
  // Failure is ignored: a file that is not there is as good as deleted. So is a file behind a
  // link: nothing is removed through one.
  void delete_file(const String& path);
  // A stream over an existing file, made on allocator (which also holds the shared count). With
  // async the stream keeps the next block of the file requested ahead of the window.
  SharedPtr<InputBuffer> open_input(const String& file, Allocator& allocator, bool async) const;
  // A stream into a file, created when missing. Without append the file is emptied; with append
  // writing starts at its end. The file is not shared with another writer while it is open. A
  // link at the path is refused, not followed.
  SharedPtr<OutputBuffer> open_output(const String& file, Allocator& allocator, bool append);
  // Moves a file to another path below the root, replacing the file there in one step.
  void rename(const String& from, const String& to);
  // Appends the names of the directory's entries in byte order of the names, skipping those that
  // begin with a point; the names are made on the vector's allocator.
  void list(const String& directory, Vector<String>& names) const;
  // Like list, but appends each name joined to the directory.
  void list_paths(const String& directory, Vector<String>& out) const;

private:
  String _root;
};

// Creates every missing directory along a relative directory path; a component that exists must
// be a directory, not a link to one.
void make_path(FileSystem& fs, const String& path);
// Appends every file below path (path itself when it is no directory), depth first in listing
// order, as paths relative to the root.
void list_files_recursive(FileSystem& fs, const String& path, Vector<String>& files);

}  // namespace tundra
