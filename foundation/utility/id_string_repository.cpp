#include "foundation/utility/id_string_repository.h"

#include <cstring>

#include "foundation/error/error.h"
#include "foundation/filesystem/file_system.h"
#include "foundation/io/archive.h"
#include "foundation/resource/file_replacement.h"
#include "foundation/utility/id_string.h"
#include "foundation/utility/murmur_hash.h"

namespace tundra {

namespace {

IdStringRepository* _id_string_repository = nullptr;

}  // namespace

IdStringRepository::IdStringRepository(FileSystem& data, const String& file_name,
                                       Allocator& allocator)
    : _allocator(&allocator), _data(&data), _file_name(allocator, file_name.c_str()),
      _ids(allocator), _names(allocator), _saved(false) {
  if (!data.exists(file_name))
    return;
  u32 size;
  {
    InputArchive in(data.open_input(file_name, allocator, false), allocator);
    size = u32(in.size());
    _names.resize(size);
    if (size > 0)
      in.read(_names.data(), size);
  }
  u32 complete = 0;
  for (u32 i = 0; i < size; ++i) {
    if (_names[i] != 0)
      continue;
    _ids.make_room();
    _ids.insert(murmur_hash_64(_names.data() + complete, int(i - complete), 0));
    complete = i + 1;
  }
  _names.resize(complete);
  _saved = complete == size;
}

IdStringRepository::~IdStringRepository() noexcept(false) { save(); }

void IdStringRepository::add(const String& text, u64 id) {
  if (_ids.has(id))
    return;
  _ids.make_room();
  _ids.insert(id);
  const u32 at = _names.size();
  _names.resize(at + text.size() + 1);
  memcpy(_names.data() + at, text.c_str(), text.size() + 1);
  _saved = false;
}

void IdStringRepository::save() {
  if (_saved)
    return;
  replace_file(*_data, _file_name, _names.data(), _names.size(), *_allocator);
  _saved = true;
}

void create_id_string_repository(FileSystem& data, const String& file_name, Allocator& allocator) {
  XASSERT(_id_string_repository == 0);
  _id_string_repository = allocator.make_new<IdStringRepository>(data, file_name, allocator);
}

void save_id_string_repository() {
  if (_id_string_repository)
    _id_string_repository->save();
}

bool id_string_recorded(u64 id) { return !_id_string_repository || _id_string_repository->has(id); }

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
