#pragma once

#include "foundation/collection/hash_set.h"
#include "foundation/collection/string.h"
#include "foundation/io/archive.h"

namespace tundra {

class FileSystem;

// The record of every hashed name of a compile run, kept so that tools can turn ids back into
// names: a file of names, each followed by one zero byte, with one name per 64-bit id. New names
// are appended; a name already in the file is not written again.
//
// A last name without its zero (a run that stopped in the middle of an append) is cut off when
// the repository opens, so later names do not run into it. The repository has no lock: names are
// registered on the main thread of the compile run.
class IdStringRepository {
public:
  IdStringRepository(FileSystem& data, const String& file_name, Allocator& allocator);

  // Appends text unless its id is recorded already.
  void add(const String& text, u64 id);

  Allocator& allocator() const { return *_allocator; }

private:
  Allocator* _allocator;
  HashSet<u64> _ids;
  OutputArchive _archive;
};

// Creates the process's one repository over the file in the data directory; ids registered from
// then on are recorded (register_id_string).
void create_id_string_repository(FileSystem& data, const String& file_name, Allocator& allocator);
// Closes the file and frees the repository; registering records nothing after that.
void destroy_id_string_repository();

}  // namespace tundra
