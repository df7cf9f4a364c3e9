#pragma once

#include "foundation/collection/hash_set.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"

namespace tundra {

class FileSystem;

// The record of every hashed name of a compile run, kept so that tools can turn ids back into
// names: a file of names, each followed by one zero byte, with one name per 64-bit id. New names
// go after the old ones; a name already in the file is not written again.
//
// The file is never appended to in place: the repository holds its names and replaces the whole
// file in one step when saved (see FileReplacement), so a run that is killed at any point leaves
// either the old file or the new one, whole. The data compiler saves it before the builder data
// that claims the run's resources compiled, so no saved resource ever names an id that the file
// lacks. A last name without its zero (a file written by other means and cut short) is dropped.
// The repository has no lock: names are registered on the main thread of the compile run.
class IdStringRepository {
public:
  IdStringRepository(FileSystem& data, const String& file_name, Allocator& allocator);
  // Saves.
  ~IdStringRepository() noexcept(false);
  IdStringRepository(const IdStringRepository&) = delete;
  IdStringRepository& operator=(const IdStringRepository&) = delete;

  // Records text unless its id is recorded already.
  void add(const String& text, u64 id);
  bool has(u64 id) const { return _ids.has(id); }
  // The recorded name whose id's bits under mask are `id`'s (copied into a per-thread ring that
  // later calls overwrite), or null; a search of every name, for reports.
  const char* name(u64 id, u64 mask) const;
  // Replaces the file when it lacks a recorded name.
  void save();

  Allocator& allocator() const { return *_allocator; }

private:
  Allocator* _allocator;
  FileSystem* _data;
  String _file_name;
  HashSet<u64> _ids;
  Vector<char> _names;  // every recorded name with its zero, the file's first
  bool _saved;          // the file holds exactly _names
};

// Creates the process's one repository over the file in the data directory; ids registered from
// then on are recorded (register_id_string).
void create_id_string_repository(FileSystem& data, const String& file_name, Allocator& allocator);
// Saves the file of the process's repository, when there is one.
void save_id_string_repository();
// Whether the process's repository has the id's name; true when there is no repository.
bool id_string_recorded(u64 id);
// Saves the file and frees the repository; registering records nothing after that.
void destroy_id_string_repository();

// The names of a compile run's names file, read back by the runtime so that its reports can say
// what an id stands for. One process-wide table, unloaded after the threads that read it are
// gone. Loading again (after a compile run added names) replaces the table for readers while the
// tables it replaces stay until the unload, so threads may read it meanwhile; a data directory
// without the file keeps the table there is.
void load_id_string_names(const FileSystem& data, const String& file_name, Allocator& allocator);
void unload_id_string_names();
// The name of the 64-bit id in the table, or null.
const char* id_string_name(u64 id);
// The name of the 32-bit id (the high half of the name's 64-bit id) in the table, or null.
const char* id_string_name32(u32 id);

}  // namespace tundra
