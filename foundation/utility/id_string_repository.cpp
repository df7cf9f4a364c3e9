#include "foundation/utility/id_string_repository.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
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

// The names file read back: the file's bytes and, sorted by id, where each name begins.
struct IdStringNames {
  struct Entry {
    u64 id;
    u32 offset;
  };
  Allocator* allocator;
  char* names;
  Entry* entries;
  u32 count;
  // The file's size and time when it was read.
  u32 size;
  u64 modified;
  // The table this one replaced: kept until the names are unloaded, since a thread may still be
  // reading it.
  IdStringNames* replaced;
};
std::atomic<IdStringNames*> g_names{nullptr};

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

const char* IdStringRepository::name(u64 id, u64 mask) const {
  if (mask == ~0ull && !_ids.has(id))
    return nullptr;
  for (u32 begin = 0, i = 0; i < _names.size(); ++i) {
    if (_names[i] != 0)
      continue;
    if ((murmur_hash_64(_names.data() + begin, int(i - begin), 0) & mask) == id) {
      // Copied into a ring as IdString64::to_string's: a name recorded later may move the names.
      thread_local char ring[8][128];
      thread_local u32 next = 0;
      char* out = ring[next++ % 8];
      snprintf(out, sizeof ring[0], "%s", _names.data() + begin);
      return out;
    }
    begin = i + 1;
  }
  return nullptr;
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

void load_id_string_names(const FileSystem& data, const String& file_name, Allocator& allocator) {
  u64 modified = 0;
  if (!data.find_last_modified(file_name, modified))
    return;
  InputArchive in(data.open_input(file_name, allocator, false), allocator);
  const u32 size = u32(in.size());
  // A file the table was read from as it is now: nothing new to read.
  const IdStringNames* current = g_names.load(std::memory_order_acquire);
  if (current && current->size == size && current->modified == modified)
    return;
  IdStringNames* table = allocator.make_new<IdStringNames>();
  table->allocator = &allocator;
  table->size = size;
  table->modified = modified;
  table->names = static_cast<char*>(allocator.allocate(size + 1, 1));
  if (size > 0)
    in.read(table->names, size);
  table->names[size] = 0;
  u32 count = 0;
  for (u32 i = 0; i < size; ++i)
    count += table->names[i] == 0 ? 1 : 0;
  table->entries = static_cast<IdStringNames::Entry*>(
      allocator.allocate(u32(sizeof(IdStringNames::Entry)) * (count + 1), alignof(IdStringNames::Entry)));
  table->count = 0;
  // A last name without its zero (the file cut short) is left out, as the repository does.
  for (u32 begin = 0, i = 0; i < size; ++i) {
    if (table->names[i] != 0)
      continue;
    if (i > begin)
      table->entries[table->count++] = {murmur_hash_64(table->names + begin, int(i - begin), 0), begin};
    begin = i + 1;
  }
  std::sort(table->entries, table->entries + table->count,
            [](const IdStringNames::Entry& a, const IdStringNames::Entry& b) { return a.id < b.id; });
  table->replaced = g_names.exchange(table, std::memory_order_acq_rel);
}

void unload_id_string_names() {
  IdStringNames* table = g_names.exchange(nullptr, std::memory_order_acq_rel);
  while (table) {
    IdStringNames* replaced = table->replaced;
    Allocator& a = *table->allocator;
    a.deallocate(table->entries);
    a.deallocate(table->names);
    a.make_delete(table);
    table = replaced;
  }
}

namespace {

// The name of the first id of the table at or above `from` whose bits under mask equal wanted's;
// in a compile run, which reads no names table, the name its repository records.
const char* find_name(u64 from, u64 mask) {
  const IdStringNames* table = g_names.load(std::memory_order_acquire);
  if (!table)
    return _id_string_repository ? _id_string_repository->name(from, mask) : nullptr;
  const IdStringNames::Entry* end = table->entries + table->count;
  const IdStringNames::Entry* it = std::lower_bound(
      static_cast<const IdStringNames::Entry*>(table->entries), end, from, [](const IdStringNames::Entry& e, u64 wanted) { return e.id < wanted; });
  return it != end && (it->id & mask) == from ? table->names + it->offset : nullptr;
}

}  // namespace

const char* id_string_name(u64 id) { return find_name(id, ~0ull); }
const char* id_string_name32(u32 id) { return find_name(u64(id) << 32, ~0ull << 32); }

}  // namespace tundra
