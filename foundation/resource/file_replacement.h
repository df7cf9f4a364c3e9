#pragma once

#include "foundation/collection/string.h"
#include "foundation/filesystem/file_system.h"
#include "foundation/io/byte_stream.h"
#include "foundation/memory/shared_ptr.h"
#include "platform/os/file.h"

namespace tundra {

// The name under which a file is written before it takes its target's place, one per directory.
// It begins with a point, so directory listings, and with them the source walk, never see it.
extern const char* const PARTIAL_FILE_NAME;

// Writes a file so that nobody ever finds it half written: the bytes go to PARTIAL_FILE_NAME in
// the target's directory, and commit moves that file over the target in one step once every
// byte is written and the file closed (each write and the close are checked; a failure is
// fatal). A process that dies before the commit leaves the target as it was and a temporary
// that remove_partial_files clears. The data compiler writes every file of the data and bundle
// directories this way.
//
// Only one replacement per directory may be open at a time (they share the temporary's name).
class FileReplacement {
public:
  FileReplacement();
  // An open replacement that was not committed closes and removes its temporary.
  ~FileReplacement() noexcept(false);
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Starts writing path below the file system's root; the stream lives on allocator. The
  // directory must exist.
  void open(FileSystem& fs, const String& path, Allocator& allocator);
  // The stream into the temporary. Archives over it must be gone before commit.
  const SharedPtr<OutputBuffer>& stream() const { return _stream; }
  // Writes the last bytes, closes the temporary and moves it over the target.
  void commit();

private:
  void close_and_remove();

  FileSystem* _fs;
  SharedPtr<OutputBuffer> _stream;
  char _path[MAX_SYSTEM_PATH];
  char _temporary[MAX_SYSTEM_PATH];
};

// Writes size bytes to path through a FileReplacement.
void replace_file(FileSystem& fs, const String& path, const void* bytes, u32 size,
                  Allocator& allocator);

// Removes every temporary that an unfinished replacement left below the root; the listings are
// made on allocator.
void remove_partial_files(FileSystem& fs, Allocator& allocator);

}  // namespace tundra
