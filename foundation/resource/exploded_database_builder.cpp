#include "foundation/resource/exploded_database_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/collection/hash_set.h"
#include "foundation/error/captured_errors.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/filesystem/path.h"
#include "foundation/io/archive.h"
#include "foundation/io/checksum.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/resource/file_replacement.h"
#include "foundation/utility/id_string_repository.h"
#include "foundation/utility/murmur_hash.h"
#include "platform/os/clock.h"

namespace tundra {

namespace {

// Reads the builder data from memory; every count and length is checked against the bytes that
// are left, so damaged data is refused instead of read past its end.
class StateReader {
public:
  StateReader(const char* bytes, u32 size) : _p(bytes), _end(bytes + size) {}

  bool at_end() const { return _p == _end; }
  u32 left() const { return u32(_end - _p); }

  bool read_u32(u32& v) {
    if (left() < 4)
      return false;
    memcpy(&v, _p, 4);
    _p += 4;
    return true;
  }
  bool read_u64(u64& v) {
    if (left() < 8)
      return false;
    memcpy(&v, _p, 8);
    _p += 8;
    return true;
  }
  bool read_u8(u8& v) {
    if (left() < 1)
      return false;
    v = u8(*_p++);
    return true;
  }
  // A length-prefixed text, as a view of the bytes.
  bool read_text(const char*& text, u32& n) {
    if (!read_u32(n) || n > left())
      return false;
    text = _p;
    _p += n;
    return true;
  }
  // A count of records of at least min_bytes each that the rest can hold.
  bool read_count(u32& n, u32 min_bytes) { return read_u32(n) && n <= left() / min_bytes; }

private:
  const char* _p;
  const char* _end;
};

// Appends the builder data to a byte vector.
class StateWriter {
public:
  explicit StateWriter(Vector<char>& out) : _out(out) {}
  void bytes(const void* p, u32 n) {
    const u32 at = _out.size();
    _out.resize(at + n);
    memcpy(_out.data() + at, p, n);
  }
  void u32v(u32 v) { bytes(&v, 4); }
  void u64v(u64 v) { bytes(&v, 8); }
  void string(const String& s) {
    const u32 n = s.size();
    u32v(n);
    bytes(s.c_str(), n);
  }
  void key(const ExplodedDatabaseBuilder::Key& k) {
    string(k.type);
    string(k.name);
    u32v(k.property_mask);
  }
  void string_list(const Vector<String>& list) {
    u32v(list.size());
    for (const String& s : list)
      string(s);
  }

private:
  Vector<char>& _out;
};

// Numbers are handed out from 0 upwards and reused, so they stay below the most resources a data
// directory ever held; one beyond this is damage, and would cost a free list of that length.
constexpr u32 MAX_FILE_NUMBER = 1u << 24;

// The smallest records of the tables: an empty key is 12 bytes.
constexpr u32 MIN_STRING_BYTES = 4;
constexpr u32 MIN_KEY_BYTES = 12;

bool is_separator(char c) { return c == '/' || c == '\\'; }

constexpr u32 NO_NUMBER = 0xffffffffu;

// The key of a resource's published entry: its ids and mask mixed.
u64 resource_mix(u64 type, u64 name, u32 mask) {
  return type * 0x9e3779b97f4a7c15ull ^ (name + 0x632be59bd9b4e019ull) ^ (u64(mask) << 17);
}

}  // namespace

bool ExplodedDatabaseBuilder::Key::operator<(const Key& o) const {
  const int t = strcmp(type.c_str(), o.type.c_str());
  if (t != 0)
    return t < 0;
  const int n = strcmp(name.c_str(), o.name.c_str());
  if (n != 0)
    return n < 0;
  return property_mask < o.property_mask;
}

ExplodedDatabaseBuilder::ExplodedDatabaseBuilder(FileSystem* data_directory)
    : ExplodedDatabaseBuilder(data_directory, *default_allocator()) {}

ExplodedDatabaseBuilder::ExplodedDatabaseBuilder(FileSystem* data_directory, Allocator& backing)
    // Used by the main thread alone: no lock.
    : TraceAllocator("exploded_database_builder", backing, false),
      _data_directory(data_directory), _properties(*this), _file_numbers(*this), _current(*this),
      _dependencies(*this), _stamps(*this), _missing_files(*this), _flags(*this), _outputs(*this), _published(*this), _published_entries(*this), _published_by_resource(*this), _max(0), _used_numbers(*this), _free_below(0),
      _saved_time(0), _stale_numbers(*this), _pool_blocks(*this), _pool_cursor(nullptr),
      _pool_left(0) {
  remove_partial_files(*_data_directory, *this);

  const String state_name(EXPLODED_DATABASE_BUILDER_FILE_NAME);
  if (_data_directory->exists(state_name)) {
    const u32 size = _data_directory->size(state_name);
    char* bytes = static_cast<char*>(allocate(size > 0 ? size : 1, 4));
    {
      InputArchive in(_data_directory->open_input(state_name, *this, false), *this);
      in.read(bytes, size);
    }
    u32 version = 0;
    if (size >= 4)
      memcpy(&version, bytes, 4);
    if (size >= 4 && version == EXPLODED_DATABASE_BUILDER_VERSION) {
      if (read_state(bytes + 4, size - 4)) {
        _saved_time = _data_directory->last_modified(state_name);
      } else {
        log_warning("Compiler", "Ignoring damaged %s: everything is compiled again",
                    EXPLODED_DATABASE_BUILDER_FILE_NAME);
        clear_state();
      }
    } else if (size < 4) {
      log_warning("Compiler", "Ignoring damaged %s: everything is compiled again",
                  EXPLODED_DATABASE_BUILDER_FILE_NAME);
    }
    deallocate(bytes);
  }

  // Numbering: every number up to the highest in use that no entry holds is free. They are found
  // when asked for, from the highest down: damaged builder data may name a number in the
  // millions, and listing every free number below it would cost that many.
  for (const auto& e : _file_numbers) {
    _used_numbers.make_room();
    _used_numbers.insert(e.value);
    if (e.value > _max)
      _max = e.value;
  }
  _free_below = _max + 1;
  find_orphans();
  find_published_numbers();

  if (_saved_time != 0)
    wait_past(_saved_time);
}

// The tables hold views of the pool, so they go first; the other members go before the trace
// allocator base checks that everything came back.
ExplodedDatabaseBuilder::~ExplodedDatabaseBuilder() noexcept(false) {
  clear_state();
  _current.clear();
  for (char* block : _pool_blocks)
    deallocate(block);
}

void ExplodedDatabaseBuilder::clear_state() {
  _properties.clear();
  _file_numbers.clear();
  _dependencies.clear();
  _stamps.clear();
  _missing_files.clear();
  _flags.clear();
  _outputs.clear();
}

bool ExplodedDatabaseBuilder::read_state(const char* bytes, u32 size) {
  StateReader in(bytes, size);
  auto read_string = [&](String& out) {
    const char* text;
    u32 n;
    if (!in.read_text(text, n))
      return false;
    out = String(pool_text(text, n));
    return true;
  };
  auto read_key = [&](Key& k) {
    return read_string(k.type) && read_string(k.name) && in.read_u32(k.property_mask);
  };
  u32 p;
  if (!in.read_count(p, MIN_STRING_BYTES) || p > 32)
    return false;
  for (u32 i = 0; i < p; ++i) {
    String name;
    if (!read_string(name))
      return false;
    _properties.resize(_properties.size() + 1);
    _properties.back() = name;
  }
  // Masks may only name properties of the table.
  const u32 known = p == 32 ? 0xffffffffu : (1u << p) - 1;
  Key key;
  u32 n;
  if (!in.read_count(n, MIN_KEY_BYTES + 12))
    return false;
  // Two resources on one numbered file would serve one's bytes as the other's.
  HashSet<u32> numbers(*this);
  for (u32 i = 0; i < n; ++i) {
    u32 number;
    OutputStamp stamp;
    if (!read_key(key) || !in.read_u32(number) || !in.read_u32(stamp.size) || !in.read_u32(stamp.checksum) ||
        (key.property_mask & ~known) != 0 || number >= MAX_FILE_NUMBER || numbers.has(number))
      return false;
    numbers.make_room();
    numbers.insert(number);
    _file_numbers.insert(key)->value = number;
    _outputs.insert(key)->value = stamp;
  }
  for (Map<Key, Vector<String>>* table : {&_dependencies, &_missing_files}) {
    // A dependency is recorded with its last-write time and size as the compile read it.
    const bool stamped = table == &_dependencies;
    u32 d;
    if (!in.read_count(d, MIN_KEY_BYTES + 4))
      return false;
    for (u32 i = 0; i < d; ++i) {
      u32 count;
      if (!read_key(key) || !in.read_count(count, MIN_STRING_BYTES + (stamped ? 12 : 0)))
        return false;
      Vector<String>& list = table->insert(key)->value;
      list.clear();
      list.set_capacity(count);
      Vector<SourceStamp>* stamps = nullptr;
      if (stamped) {
        stamps = &_stamps.insert(key)->value;
        stamps->clear();
        stamps->set_capacity(count);
      }
      for (u32 k = 0; k < count; ++k) {
        String text;
        if (!read_string(text))
          return false;
        list.push_back(text);
        if (stamped) {
          SourceStamp stamp;
          if (!in.read_u64(stamp.time) || !in.read_u32(stamp.size))
            return false;
          stamps->push_back(stamp);
        }
      }
    }
  }
  u32 f;
  if (!in.read_count(f, MIN_KEY_BYTES + 1))
    return false;
  for (u32 i = 0; i < f; ++i) {
    u8 flag;
    if (!read_key(key) || !in.read_u8(flag))
      return false;
    _flags.insert(key)->value = flag;
  }
  return in.at_end();
}

void ExplodedDatabaseBuilder::wait_past(u64 time) {
  // The clock of file time stamps can be coarse (a few milliseconds): probe it with a temporary.
  // Time stamps far ahead of the clock (data from another machine) are not waited for.
  constexpr u32 MAX_WAIT_MS = 2000;
  const String probe(PARTIAL_FILE_NAME);
  for (u32 waited = 0;; ++waited) {
    _data_directory->open_output(probe, *this, false).reset();
    const u64 now = _data_directory->last_modified(probe);
    _data_directory->delete_file(probe);
    if (now > time)
      return;
    if (waited == MAX_WAIT_MS) {
      log_warning("Compiler", "%s is dated ahead of the clock", EXPLODED_DATABASE_BUILDER_FILE_NAME);
      return;
    }
    sleep_milliseconds(1);
  }
}

const char* ExplodedDatabaseBuilder::pool_text(const char* text, u32 length) {
  constexpr u32 POOL_BLOCK_SIZE = 65536;
  if (length + 1 > _pool_left) {
    const u32 size = length + 1 > POOL_BLOCK_SIZE ? length + 1 : POOL_BLOCK_SIZE;
    if (_pool_blocks.capacity() < _pool_blocks.size() + 1)
      _pool_blocks.grow(_pool_blocks.size() + 1);
    _pool_cursor = static_cast<char*>(allocate(size, 1));
    _pool_blocks.push_back(_pool_cursor);
    _pool_left = size;
  }
  char* out = _pool_cursor;
  memcpy(out, text, length);
  out[length] = 0;
  _pool_cursor += length + 1;
  _pool_left -= length + 1;
  return out;
}

void ExplodedDatabaseBuilder::pool_list(const Vector<String>& texts, Vector<String>& out) {
  out.clear();
  out.set_capacity(texts.size());
  for (const String& t : texts)
    out.push_back(String(pool_text(t.c_str(), t.size())));
}

ExplodedDatabaseBuilder::Key ExplodedDatabaseBuilder::look_up_key(const String& resource_name,
                                                                  char* buffer) {
  Key key;
  XASSERT_MSG(resource_name.size() < MAX_SYSTEM_PATH, "Path too long %s", resource_name.c_str());
  if (resource_name.size() >= MAX_SYSTEM_PATH)
    return key;
  const char* text = resource_name.c_str();
  const u32 length = resource_name.size();
  u32 file_start = length;
  while (file_start > 0 && !is_separator(text[file_start - 1]))
    --file_start;
  // The type is the text after the last point.
  u32 end = length;
  while (end > 0 && text[end - 1] != '.')
    --end;
  u32 type_length = 0;
  if (end > 0) {
    type_length = length - end;
    end -= 1;
    // Properties, from the last to the first, as long as points remain in the file name.
    for (;;) {
      u32 point = end;
      while (point > file_start && text[point - 1] != '.')
        --point;
      if (point == file_start)
        break;
      // The property's text is a view of the buffer while it is looked up or added.
      memcpy(buffer, text + point, end - point);
      buffer[end - point] = 0;
      key.property_mask |= property_bit(String(buffer));
      end = point - 1;
    }
  } else {
    end = length;
  }
  memcpy(buffer, text + length - type_length, type_length);
  buffer[type_length] = 0;
  memcpy(buffer + type_length + 1, text, end);
  buffer[type_length + 1 + end] = 0;
  key.type = String(buffer);
  key.name = String(buffer + type_length + 1);
  return key;
}

ExplodedDatabaseBuilder::Key ExplodedDatabaseBuilder::make_key(const String& resource_name) {
  char buffer[MAX_SYSTEM_PATH + 2];
  Key key = look_up_key(resource_name, buffer);
  const auto it = _file_numbers.find(key);
  if (it != _file_numbers.end())
    return it->key;
  key.type = String(pool_text(key.type.c_str(), key.type.size()));
  key.name = String(pool_text(key.name.c_str(), key.name.size()));
  return key;
}

u32 ExplodedDatabaseBuilder::property_bit(const String& property) {
  for (u32 i = 0; i < _properties.size(); ++i)
    if (_properties[i] == property)
      return 1u << i;
  XASSERT(_properties.size() < 32);
  _properties.resize(_properties.size() + 1);
  _properties.back() = property;  // a copy: the caller's text may be a buffer
  return 1u << (_properties.size() - 1);
}

bool ExplodedDatabaseBuilder::needs_compile(const String& resource_name,
                                            const FileSystem& source_directory) {
  char buffer[MAX_SYSTEM_PATH + 2];
  const Key key = look_up_key(resource_name, buffer);
  const auto it = _file_numbers.find(key);
  if (it == _file_numbers.end())
    return true;
  char path[NUMBERED_FILE_PATH_SIZE];
  numbered_file_path(it->value, path);
  u64 t;
  if (!_data_directory->find_last_modified(path, t) || t > _saved_time)
    return true;
  const auto deps = _dependencies.find(key);
  if (deps != _dependencies.end()) {
    const auto stamps = _stamps.find(key);
    for (u32 i = 0; i < deps->value.size(); ++i) {
      const String& d = deps->value[i];
      u64 time;
      if (!source_directory.find_last_modified(d, time) || time >= t)
        return true;
      // A source put back with an older time stamp (a copy that keeps times, a restore) differs
      // from the one compiled in its time or its size.
      if (stamps != _stamps.end() && i < stamps->value.size()) {
        const SourceStamp& recorded = stamps->value[i];
        if (recorded.time != time || recorded.size != source_directory.size(d))
          return true;
      }
    }
  }
  const auto missing = _missing_files.find(key);
  if (missing != _missing_files.end()) {
    for (const String& m : missing->value)
      if (source_directory.exists(m))
        return true;
  }
  // What is kept goes into the new index as it is: a file damaged since its compile (its time
  // stamp left as it was) is compiled again rather than carried on under a new checksum.
  return !holds_output(resource_name, String(path));
}

bool ExplodedDatabaseBuilder::holds_output(const String& resource_name, const String& path) {
  char buffer[MAX_SYSTEM_PATH + 2];
  const auto recorded = _outputs.find(look_up_key(resource_name, buffer));
  if (recorded == _outputs.end())
    return true;
  const OutputStamp found = _data_directory->exists(path) ? file_stamp(path.c_str()) : OutputStamp{0xffffffffu, 0};
  if (found.size == recorded->value.size && found.checksum == recorded->value.checksum)
    return true;
  String full(*this);
  _data_directory->full_path(path, full);
  log_warning("Compiler", "The compiled file %s of %s does not hold what its compile wrote: it is compiled again",
              full.c_str(), resource_name.c_str());
  return false;
}

bool ExplodedDatabaseBuilder::changed_since_saved(const String& path) const {
  u64 t;
  return !_data_directory->find_last_modified(path, t) || t > _saved_time;
}

void ExplodedDatabaseBuilder::keep(const String& resource_name) {
  _current.insert(make_key(resource_name));
}

u32 ExplodedDatabaseBuilder::take_number(const String& resource_name, u32 size, u32 checksum) {
  const Key key = make_key(resource_name);
  _current.insert(key);
  auto it = _file_numbers.find(key);
  if (it == _file_numbers.end()) {
    // Compiled to what the index in place holds for it: its file stays where it is.
    u32 number = NO_NUMBER;
    const u64 type = murmur_hash_64(key.type.c_str(), int(key.type.size()), 0);
    const u64 name = murmur_hash_64(key.name.c_str(), int(key.name.size()), 0);
    const u32 at = _published_by_resource.find(resource_mix(type, name, key.property_mask));
    if (at != _published_by_resource.END_OF_LIST) {
      const PublishedEntry& e = _published_entries[_published_by_resource.entry(at).value];
      const OutputStamp& stamp = _published.get(e.number);
      if (e.type == type && e.name == name && e.property_mask == key.property_mask && stamp.size == size &&
          stamp.checksum == checksum && !_used_numbers.has(e.number))
        number = e.number;
    }
    if (number == NO_NUMBER)
      number = allocate_file_number();
    _used_numbers.make_room();
    _used_numbers.insert(number);
    it = _file_numbers.insert(key);
    it->value = number;
  } else {
    const u32 at = _published.find(it->value);
    const bool same = at != _published.END_OF_LIST && _published.entry(at).value.size == size &&
                      _published.entry(at).value.checksum == checksum;
    if (at != _published.END_OF_LIST && !same) {
      // The index in place still serves the old file: it goes once the new index has replaced it.
      _stale_numbers.push_back(it->value);
      it->value = allocate_file_number();
    }
  }
  OutputStamp& stamp = _outputs.insert(key)->value;
  stamp.size = size;
  stamp.checksum = checksum;
  return it->value;
}

void ExplodedDatabaseBuilder::open_output(const String& resource_name, Allocator& allocator,
                                          FileReplacement& file) {
  // The bytes are not known yet: never the file the index in place names.
  const u32 number = take_number(resource_name, 0xffffffffu, 0);
  _outputs.erase(make_key(resource_name));
  char path[NUMBERED_FILE_PATH_SIZE];
  numbered_file_path(number, path);
  char directory[NUMBERED_FILE_PATH_SIZE];
  snprintf(directory, sizeof directory, "%u", number / 100);
  make_path(*_data_directory, String(directory));
  file.open(*_data_directory, String(path), allocator);
}

void ExplodedDatabaseBuilder::set_dependencies(const String& resource_name,
                                               const Vector<String>& dependencies,
                                               const Vector<String>& missing,
                                               const FileSystem& source_directory) {
  const Key key = make_key(resource_name);
  pool_list(dependencies, _dependencies.insert(key)->value);
  pool_list(missing, _missing_files.insert(key)->value);
  Vector<SourceStamp>& stamps = _stamps.insert(key)->value;
  stamps.clear();
  stamps.set_capacity(dependencies.size());
  for (const String& d : dependencies) {
    SourceStamp stamp;
    // A source that is gone since it was read makes the next run compile again.
    if (source_directory.find_last_modified(d, stamp.time))
      stamp.size = source_directory.size(d);
    stamps.push_back(stamp);
  }
}

bool ExplodedDatabaseBuilder::has_entry(const String& resource_name) {
  char buffer[MAX_SYSTEM_PATH + 2];
  return _file_numbers.has(look_up_key(resource_name, buffer));
}

u64 ExplodedDatabaseBuilder::last_write_time(const String& resource_name) {
  char buffer[MAX_SYSTEM_PATH + 2];
  const auto it = _file_numbers.find(look_up_key(resource_name, buffer));
  XASSERT_MSG(it != _file_numbers.end(), "No entry for %s", resource_name.c_str());
  char path[NUMBERED_FILE_PATH_SIZE];
  numbered_file_path(it->value, path);
  return _data_directory->last_modified(path);
}

u32 ExplodedDatabaseBuilder::allocate_file_number() {
  // Each number is looked at once: the ones below the cursor were never handed out.
  while (_free_below > 0) {
    const u32 number = --_free_below;
    if (!_used_numbers.has(number) && _published.find(number) == _published.END_OF_LIST)
      return number;
  }
  do
    ++_max;
  while (_published.find(_max) != _published.END_OF_LIST);
  return _max;
}

void ExplodedDatabaseBuilder::find_published_numbers() {
  const String index(EXPLODED_DATABASE_FILE_NAME);
  if (!_data_directory->exists(index))
    return;
  // Read as a program reads it, quietly: a damaged index names nothing that a program could still
  // read.
  ExplodedDatabase published(*this);
  {
    CapturedErrors errors;
    const SharedPtr<InputBuffer> stream = _data_directory->open_input(index, *this, false);
    if (stream) {
      InputArchive in(stream, *this);
      published.read(in);
    }
    if (errors.any())
      return;
  }
  for (const ExplodedDatabase::Entry& e : published.entries()) {
    PublishedEntry entry;
    entry.type = e.type.id();
    entry.name = e.name.id();
    entry.property_mask = e.property_mask;
    entry.number = e.file_number;
    _published[e.file_number] = OutputStamp{e.size, e.checksum};
    _published_entries.push_back(entry);
    _published_by_resource[resource_mix(entry.type, entry.name, entry.property_mask)] = _published_entries.size() - 1;
  }
}

void ExplodedDatabaseBuilder::save(DirectorySwitch* with, const char* staged_index) {
  // Drop what this run did not produce. The tables are rebuilt only when something goes.
  bool stale = false;
  for (const auto& e : _file_numbers)
    if (!_current.has(e.key)) {
      _stale_numbers.push_back(e.value);
      stale = true;
    }
  if (stale) {
    Map<Key, u32> kept(*this);
    for (const auto& e : _file_numbers)
      if (_current.has(e.key))
        kept.insert(e.key)->value = e.value;
    _file_numbers = kept;
  }
  // Making the index's ids records their names; the names file goes first, so that builder data
  // which says a resource is compiled never outlives a name the resource uses.
  ExplodedDatabase index(*this);
  build_index(index);
  save_id_string_repository();
  write_state();
  if (with) {
    write_index(index, staged_index);
    with->add(String(staged_index), String(EXPLODED_DATABASE_FILE_NAME));
  } else {
    write_index(index, EXPLODED_DATABASE_FILE_NAME);
  }
  write_debug_index();
}

bool ExplodedDatabaseBuilder::names_recorded() const {
  auto recorded = [](const String& text) {
    return id_string_recorded(murmur_hash_64(text.c_str(), int(text.size()), 0));
  };
  for (const String& p : _properties)
    if (!recorded(p))
      return false;
  for (const auto& e : _file_numbers)
    if (!recorded(e.key.type) || !recorded(e.key.name))
      return false;
  return true;
}

void ExplodedDatabaseBuilder::find_orphans() {
  // By directory: the numbered directories that exist are listed, whatever the numbers in use,
  // so the cost follows the files there are, not the highest number.
  Vector<String> directories(*this);
  _data_directory->list(String(), directories);
  Vector<String> names(*this);
  for (const String& directory : directories) {
    u32 hundred;
    if (!is_numbered_name(directory.c_str()) || sscanf(directory.c_str(), "%u", &hundred) != 1 ||
        _data_directory->entry_kind(directory) != EntryKind::DIRECTORY)
      continue;
    names.clear();
    _data_directory->list(directory, names);
    for (const String& name : names) {
      u32 number;
      if (is_numbered_name(name.c_str()) && sscanf(name.c_str(), "%u", &number) == 1 && number / 100 == hundred &&
          !_used_numbers.has(number))
        _stale_numbers.push_back(number);
    }
  }
}

void ExplodedDatabaseBuilder::delete_stale_files() {
  // An orphan's number may have gone to a new resource of this run.
  HashSet<u32> held(*this);
  for (const auto& e : _file_numbers) {
    held.make_room();
    held.insert(e.value);
  }
  for (u32 number : _stale_numbers) {
    if (held.has(number))
      continue;
    char path[NUMBERED_FILE_PATH_SIZE];
    numbered_file_path(number, path);
    if (_data_directory->exists(path))
      _data_directory->delete_file(path);
  }
  _stale_numbers.clear();
}

void ExplodedDatabaseBuilder::write_state() {
  Vector<char> bytes(*this);
  StateWriter out(bytes);
  out.u32v(EXPLODED_DATABASE_BUILDER_VERSION);
  out.string_list(_properties);
  out.u32v(_file_numbers.size());
  for (const auto& e : _file_numbers) {
    out.key(e.key);
    out.u32v(e.value);
    const OutputStamp& stamp = output_stamp(e.key, e.value);
    out.u32v(stamp.size);
    out.u32v(stamp.checksum);
  }
  // Records of resources that are gone are dropped with their numbers.
  for (const Map<Key, Vector<String>>* table : {&_dependencies, &_missing_files}) {
    const bool stamped = table == &_dependencies;
    u32 count = 0;
    for (const auto& e : *table)
      count += _file_numbers.has(e.key) ? 1 : 0;
    out.u32v(count);
    for (const auto& e : *table) {
      if (!_file_numbers.has(e.key))
        continue;
      out.key(e.key);
      if (!stamped) {
        out.string_list(e.value);
        continue;
      }
      const auto stamps = _stamps.find(e.key);
      out.u32v(e.value.size());
      for (u32 i = 0; i < e.value.size(); ++i) {
        out.string(e.value[i]);
        const bool known = stamps != _stamps.end() && i < stamps->value.size();
        out.u64v(known ? stamps->value[i].time : 0);
        out.u32v(known ? stamps->value[i].size : 0);
      }
    }
  }
  out.u32v(_flags.size());
  for (const auto& e : _flags) {
    out.key(e.key);
    out.bytes(&e.value, 1);
  }
  replace_file(*_data_directory, EXPLODED_DATABASE_BUILDER_FILE_NAME, bytes.data(), bytes.size(),
               *this);
}

const ExplodedDatabaseBuilder::OutputStamp& ExplodedDatabaseBuilder::output_stamp(const Key& key, u32 number) {
  auto it = _outputs.find(key);
  if (it != _outputs.end())
    return it->value;
  // Written without a record (through open_output): summed from its file.
  OutputStamp stamp;
  char path[NUMBERED_FILE_PATH_SIZE];
  numbered_file_path(number, path);
  if (_data_directory->exists(path))
    stamp = file_stamp(path);
  it = _outputs.insert(key);
  it->value = stamp;
  return it->value;
}

ExplodedDatabaseBuilder::OutputStamp ExplodedDatabaseBuilder::file_stamp(const char* path) {
  OutputStamp stamp;
  const u32 length = _data_directory->size(path);
  char* bytes = static_cast<char*>(allocate(length > 0 ? length : 1, 4));
  {
    InputArchive in(_data_directory->open_input(path, *this, false), *this);
    stamp.size = u32(in.size());
    in.read(bytes, stamp.size < length ? stamp.size : length);
  }
  stamp.checksum = checksum(bytes, stamp.size < length ? stamp.size : length);
  deallocate(bytes);
  return stamp;
}

void ExplodedDatabaseBuilder::build_index(ExplodedDatabase& database) {
  for (const String& p : _properties)
    database.add_property(IdString64(p));
  for (const auto& e : _file_numbers) {
    const OutputStamp& stamp = output_stamp(e.key, e.value);
    database.add_entry({IdString64(e.key.type), IdString64(e.key.name), e.key.property_mask, e.value, stamp.size,
                        stamp.checksum});
  }
  database.sort_entries();
}

void ExplodedDatabaseBuilder::write_index(const ExplodedDatabase& database, const char* path) {
  FileReplacement file;
  file.open(*_data_directory, String(path), *this);
  {
    OutputArchive out(file.stream(), *this);
    database.write(out);
  }
  file.commit();
}

void ExplodedDatabaseBuilder::write_debug_index() {
  // The text that write_simplified_json gives for the object of every numbered file path and its
  // resource text, written straight out: that object would cost a tree node and two strings per
  // entry. Members go in byte order of their keys, each on a line of its own as `key = "value"`
  // (keys are digits and a slash, which the reader takes back bare); a quote or backslash in a
  // value is preceded by a backslash.
  struct Line {
    char path[NUMBERED_FILE_PATH_SIZE];
    const Key* key;
  };
  Vector<Line> lines(*this);
  lines.set_capacity(_file_numbers.size());
  for (const auto& e : _file_numbers) {
    Line line;
    numbered_file_path(e.value, line.path);
    line.key = &e.key;
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end(),
            [](const Line& a, const Line& b) { return strcmp(a.path, b.path) < 0; });
  Vector<char> bytes(*this);
  StateWriter out(bytes);
  auto quoted = [&](const String& text) {
    for (const char* c = text.c_str(); *c; ++c) {
      if (*c == '"' || *c == '\\')
        out.bytes("\\", 1);
      out.bytes(c, 1);
    }
  };
  for (const Line& line : lines) {
    out.bytes("\n", 1);
    out.bytes(line.path, u32(strlen(line.path)));
    out.bytes(" = \"", 4);
    quoted(line.key->name);
    for (u32 bit = 0; bit < 32; ++bit)
      if (line.key->property_mask & (1u << bit)) {
        out.bytes(".", 1);
        quoted(_properties[bit]);
      }
    out.bytes(".", 1);
    quoted(line.key->type);
    out.bytes("\"", 1);
  }
  out.bytes("\n", 1);
  replace_file(*_data_directory, DEBUG_FILE_INDEX_FILE_NAME, bytes.data(), bytes.size(), *this);
}

}  // namespace tundra
