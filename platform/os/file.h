#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// Files and directories of the system, by full path. Paths are UTF-8 texts with '/' between
// their components. Nothing here reports a fatal error: every call says whether it worked, and
// system_error_text() tells why it did not.

// The longest full path handed to the system, in bytes, its terminating zero included.
constexpr u32 MAX_SYSTEM_PATH = 1024;

using FileHandle = i64;
constexpr FileHandle INVALID_FILE_HANDLE = -1;

// What the system knows of one directory entry.
struct FileEntry {
  bool directory = false;
  u64 size = 0;
  // Last-write time in 100-nanosecond units since 1601-01-01 (UTC).
  u64 last_write_time = 0;
};

// False when there is no entry at the path.
bool find_file_entry(const char* path, FileEntry& entry);
// What the entry at a path is, a link itself rather than what it points to.
enum class EntryKind : u32 { MISSING, FILE, DIRECTORY, LINK, OTHER };  // OTHER: pipes, devices, sockets
EntryKind find_entry_kind(const char* path);
// The absolute path without links, "." or ".." of an existing entry, in out (size bytes);
// false when there is no such entry or it does not fit.
bool resolve_path(const char* path, char* out, u32 size);
bool create_directory_at(const char* path);
bool delete_file_at(const char* path);
// Moves a file to another path of the same file system, replacing a file there in one step: a
// reader sees the old file or the new one, never a mix.
bool rename_file_at(const char* from, const char* to);
// Calls visit for every name in the directory ("." and ".." excluded) in byte order of the
// names, so that listings do not depend on the order the file system keeps. False when the
// directory cannot be read.
using DirectoryVisitor = void (*)(void* user, const char* name);
bool list_directory(const char* path, DirectoryVisitor visit, void* user);

// An existing file, for reading.
FileHandle open_file_for_reading(const char* path);
// An existing regular file, for reading, opened without waiting: a link at the path is not
// followed, and a pipe, a device or anything else that is no regular file is refused (EINVAL)
// rather than waited on.
FileHandle open_regular_file_for_reading(const char* path);
// For writing: created when missing; emptied unless append, positioned at its end with append.
// Not shared with other writers. A link at the path is not followed: the call fails (ELOOP).
FileHandle open_file_for_writing(const char* path, bool append);
bool close_file(FileHandle file);

// An advisory lock that processes share through a file, released when its handle closes or its
// process ends (however it ends). lock_file opens the file (created when missing; a file of
// another user that can be read will do; a link at the path is refused, ELOOP, so that nothing is
// created where it points) and waits until no other process holds a lock on it;
// the handle then holds it exclusively until it is closed. INVALID_FILE_HANDLE when the file
// cannot be opened or locked. The file itself stays: removing it while another process may hold
// or wait for it would let a third lock a new file of the same name.
FileHandle lock_file(const char* path);
// The same without waiting: *held tells whether another process holds the lock (then
// INVALID_FILE_HANDLE is returned and nothing is held).
FileHandle try_lock_file(const char* path, bool* held);
// Waits while another process holds the lock of lock_file on the file, at most timeout_ms
// milliseconds; true at once when there is no such file or nobody holds it, false when the time
// ran out. When it must wait, on_wait (when not null) is called once with user before the wait
// begins, so that the caller can say what it waits for.
bool wait_for_file_lock(const char* path, u32 timeout_ms, void (*on_wait)(void* user) = nullptr,
                        void* user = nullptr);

// Reads at the file position until n bytes are read or the file ends, going on after short
// reads and interruptions. The bytes read, or -1 on an error.
i64 read_file(FileHandle file, void* destination, u64 n);
// The same at a given offset; the file position does not move.
i64 read_file_at(FileHandle file, u64 offset, void* destination, u64 n);
// Writes all n bytes at the file position; false on an error.
bool write_file(FileHandle file, const void* source, u64 n);
// -1 on an error.
i64 file_position(FileHandle file);
bool set_file_position(FileHandle file, u64 position);

// The calling thread's last system error as text.
const char* system_error_text();

// One read of a file at an offset that the system carries out while the caller goes on, and
// that the caller then waits for. At most one is in flight per record.
class AsyncFileRead {
public:
  AsyncFileRead();
  // False when the system refused the request (system_error_text says why).
  bool start(FileHandle file, u64 offset, void* destination, u32 n);
  // Waits for the started read: the bytes read (fewer when the file ends first), or -1.
  i64 wait();

private:
  // The system's request record, kept opaque here.
  alignas(16) unsigned char _request[192];
  // Where the read is carried out at start instead (see file.cpp): its result and error.
  i64 _result = -1;
  int _error = 0;
};

}  // namespace tundra
