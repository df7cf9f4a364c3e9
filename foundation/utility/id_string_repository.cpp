#include "foundation/utility/id_string_repository.h"

#include "foundation/error/error.h"
#include "foundation/filesystem/file_system.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/utility/id_string.h"
#include "foundation/utility/murmur_hash.h"

namespace tundra {

namespace {

IdStringRepository* _id_string_repository = nullptr;

// Enters the id of every complete name of an existing file into ids and returns the stream that
// new names go to: the end of the file, or, when the file ends inside a name, a rewrite of the
// file that stops after its last complete name.
SharedPtr<OutputBuffer> open_names(FileSystem& fs, const String& file_name, Allocator& allocator,
                                   HashSet<u64>& ids) {
  if (!fs.exists(file_name))
    return fs.open_output(file_name, allocator, true);

  // The whole file, on the thread's scratch memory.
  TempAllocator scratch;
  u32 size, complete = 0;
  char* bytes;
  {
    InputArchive in(fs.open_input(file_name, allocator, false), allocator);
    size = u32(in.size());
    bytes = static_cast<char*>(scratch.allocate(size > 0 ? size : 1, 1));
    in.read(bytes, size);
  }
  for (u32 i = 0; i < size; ++i) {
    if (bytes[i] != 0)
      continue;
    ids.make_room();
    ids.insert(murmur_hash_64(bytes + complete, int(i - complete), 0));
    complete = i + 1;
  }

  SharedPtr<OutputBuffer> out;
  if (complete == size) {
    out = fs.open_output(file_name, allocator, true);
  } else {
    out = fs.open_output(file_name, allocator, false);
    OutputArchive rewrite(out, allocator);
    rewrite.write(bytes, complete);
  }
  return out;
}

}  // namespace

IdStringRepository::IdStringRepository(FileSystem& data, const String& file_name,
                                       Allocator& allocator)
    : _allocator(&allocator), _ids(allocator),
      _archive(open_names(data, file_name, allocator, _ids), allocator) {}

void IdStringRepository::add(const String& text, u64 id) {
  if (_ids.has(id))
    return;
  _ids.make_room();
  _ids.insert(id);
  _archive.write(text.c_str(), text.size() + 1);
}

void create_id_string_repository(FileSystem& data, const String& file_name, Allocator& allocator) {
  XASSERT(_id_string_repository == 0);
  _id_string_repository = allocator.make_new<IdStringRepository>(data, file_name, allocator);
}

void destroy_id_string_repository() {
  XASSERT(_id_string_repository != 0);
  IdStringRepository* repository = _id_string_repository;
  _id_string_repository = nullptr;
  if (repository)
    repository->allocator().make_delete(repository);
}

void register_id_string(const String& text, u64 id) {
  if (_id_string_repository)
    _id_string_repository->add(text, id);
}

}  // namespace tundra
