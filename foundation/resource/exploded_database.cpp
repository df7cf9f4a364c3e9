#include "foundation/resource/exploded_database.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/collection/hash_set.h"
#include "foundation/error/captured_errors.h"
#include "foundation/error/error.h"
#include "foundation/error/error_context.h"
#include "foundation/error/log.h"
#include "foundation/io/archive.h"
#include "foundation/io/checksum.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/resource/resource_version.h"

namespace tundra {

namespace {

// An entry as the index holds it, field by field in file order with no padding (the index is
// little-endian, as the host): the layout that reading and writing share.
struct StoredEntry {
  u64 type;
  u64 name;
  u32 property_mask;
  u32 file_number;
  u32 size;
  u32 checksum;
};
constexpr u32 ENTRY_BYTES = 32;
static_assert(sizeof(StoredEntry) == ENTRY_BYTES, "an index entry is 32 bytes, without padding");
// Entries move between the file and the table through a block of this many on the stack.
constexpr u32 ENTRY_BATCH = 256;

ExplodedDatabase::Entry loaded(const StoredEntry& s) {
  return {IdString64(s.type), IdString64(s.name), s.property_mask, s.file_number, s.size, s.checksum};
}

StoredEntry stored(const ExplodedDatabase::Entry& e) {
  return {e.type.id(), e.name.id(), e.property_mask, e.file_number, e.size, e.checksum};
}

// The id's text, or its "#ID[...]" form when it has none (ids read back from an index).
const char* id_text(const IdString64& id) { return id.report_name(); }

bool resource_less(const ExplodedDatabase::Entry& e, u64 type, u64 name) {
  return e.type.id() < type || (e.type.id() == type && e.name.id() < name);
}

bool same_resource(const ExplodedDatabase::Entry& e, u64 type, u64 name) {
  return e.type.id() == type && e.name.id() == name;
}

bool entry_less(const ExplodedDatabase::Entry& a, const ExplodedDatabase::Entry& b) {
  if (a.type.id() != b.type.id())
    return a.type.id() < b.type.id();
  if (a.name.id() != b.name.id())
    return a.name.id() < b.name.id();
  if (a.property_mask != b.property_mask)
    return a.property_mask < b.property_mask;
  return a.file_number < b.file_number;
}

}  // namespace

bool wait_for_replacement(const char* lock_path, u32 wait_seconds, const char* channel) {
  struct Wait {
    const char* lock;
    u32 seconds;
    const char* channel;
  } wait{lock_path, wait_seconds, channel};
  const auto say_wait = [](void* user) {
    const Wait& w = *static_cast<const Wait*>(user);
    log_warning(w.channel, "Waiting for the compile that holds %s to put its files in place (at most %u s)", w.lock,
                w.seconds);
  };
  return wait_for_file_lock(lock_path, wait_seconds * 1000, say_wait, &wait);
}

void numbered_file_path(u32 number, char (&out)[NUMBERED_FILE_PATH_SIZE]) {
  snprintf(out, NUMBERED_FILE_PATH_SIZE, "%u/%u", number / 100, number);
}

namespace {
// The end of a run of digits that begins at text and is not empty; null when there is none.
const char* digits_end(const char* text) {
  const char* c = text;
  while (*c >= '0' && *c <= '9')
    ++c;
  return c == text ? nullptr : c;
}
}  // namespace

bool is_numbered_name(const char* name) {
  const char* end = digits_end(name);
  return end && *end == 0;
}

bool is_numbered_file_path(const char* path) {
  const char* end = digits_end(path);
  return end && *end == '/' && is_numbered_name(end + 1);
}

ExplodedDatabase::ExplodedDatabase(const FileSystem& data_directory, Allocator& allocator, u32 wait_seconds)
    : _data_directory(data_directory), _from_directory(true), _wait_seconds(wait_seconds), _index_time(0),
      _index_size(0),
      _entries(allocator), _properties(allocator), _weights(allocator), _active_mask(0) {
  read_index(allocator);
}

ExplodedDatabase::ExplodedDatabase(Allocator& allocator)
    : _data_directory(String()), _from_directory(false), _wait_seconds(0), _index_time(0), _index_size(0),
      _entries(allocator), _properties(allocator), _weights(allocator), _active_mask(0) {}

void ExplodedDatabase::read_index(Allocator& allocator) {
  // Every report of a damaged index names the file.
  String path(allocator);
  _data_directory.full_path(EXPLODED_DATABASE_FILE_NAME, path);
  const ErrorContext context("While reading the index:", path);
  // Noted before the reading: an index replaced meanwhile differs from the note and is read again.
  FileEntry entry;
  if (find_file_entry(path.c_str(), entry)) {
    _index_time = entry.last_write_time;
    _index_size = entry.size;
  }
  InputArchive in(_data_directory.open_input(EXPLODED_DATABASE_FILE_NAME, allocator, false));
  read(in);
}

bool ExplodedDatabase::read_again() {
  if (!_from_directory)
    return false;
  Allocator& allocator = _entries.allocator();
  String path(allocator);
  _data_directory.full_path(DATA_REPLACEMENT_LOCK_FILE_NAME, path);
  if (!wait_for_replacement(path.c_str(), _wait_seconds, "ResourceDatabase"))
    log_error("ResourceDatabase", "Gave up after %u s waiting for the compile that holds %s: the index is read as it is",
              _wait_seconds, path.c_str());
  _data_directory.full_path(EXPLODED_DATABASE_FILE_NAME, path);
  FileEntry entry;
  if (!find_file_entry(path.c_str(), entry))
    return false;
  ScopedLock lock(&_lock);
  if (entry.last_write_time == _index_time && entry.size == _index_size)
    return false;
  return read_index_again(allocator, entry);
}

bool ExplodedDatabase::read_index_again(Allocator& allocator, const FileEntry& entry) {
  // Noted whatever the file holds: a damaged index is refused once, and read when it changes again.
  _index_time = entry.last_write_time;
  _index_size = entry.size;
  String path(allocator);
  _data_directory.full_path(EXPLODED_DATABASE_FILE_NAME, path);
  ExplodedDatabase fresh(allocator);
  {
    CapturedErrors errors;
    const SharedPtr<InputBuffer> buffer = _data_directory.open_input(EXPLODED_DATABASE_FILE_NAME, allocator, false);
    if (buffer) {
      InputArchive in(buffer, allocator);
      fresh.read(in, path.c_str());
    }
    if (errors.any()) {
      log_error("ResourceDatabase", "Cannot read the index again: %s; the one read before stays", errors.message());
      return false;
    }
  }
  _entries = fresh._entries;
  _properties = fresh._properties;
  return true;
}

ExplodedDatabase::~ExplodedDatabase() {}

void ExplodedDatabase::read(InputArchive& in, const char* file_name) {
  // Where the reporter returns from a refusal, the tables are left empty: what follows the
  // failed check would size or fill them from the damage.
  _entries.clear();
  _properties.clear();
  if (in.remaining() < 4) {
    XERROR("Corrupt file %s: no version", file_name);
    return;
  }
  const u32 version = in.read_value<u32>();
  check_resource_version(EXPLODED_DATABASE_VERSION, version);
  if (version != EXPLODED_DATABASE_VERSION)
    return;
  // The entry count and the checksum at least.
  if (in.remaining() < 8 || in.remaining() >= (u64(1) << 32)) {
    XERROR("Corrupt file %s: no entry count", file_name);
    return;
  }
  // The whole index is checked before anything of it is believed.
  Allocator& allocator = _entries.allocator();
  const u32 size = u32(in.remaining());
  // Goes with the stream over it, also when a report throws.
  char* bytes = static_cast<char*>(allocator.allocate(size, 4));
  InputArchive body(SharedPtr<InputBuffer>(allocator.make_new<OwnedMemoryInputBuffer>(bytes, size - 4, allocator),
                                           allocator),
                    allocator);
  in.read(bytes, size);
  u32 recorded;
  memcpy(&recorded, bytes + size - 4, 4);
  if (checksum(bytes, size - 4, checksum(&version, 4)) != recorded) {
    XERROR("Corrupt file %s: its checksum does not match its contents", file_name);
    return;
  }
  parse(body, file_name);
}

void ExplodedDatabase::parse(InputArchive& in, const char* file_name) {
  const u32 n = in.read_value<u32>();
  // What follows the entries is at least the property count.
  if (in.remaining() < 4 || n > (in.remaining() - 4) / ENTRY_BYTES) {
    XERROR("Corrupt file %s: %u entries do not fit", file_name, n);
    return;
  }
  _entries.set_capacity(n);
  // Every variant has a numbered file of its own: two entries on one file would serve one
  // resource's bytes as another's.
  HashSet<u32> numbers(_entries.allocator());
  StoredEntry block[ENTRY_BATCH];
  for (u32 done = 0; done < n;) {
    const u32 count = std::min(n - done, ENTRY_BATCH);
    in.read(block, count * ENTRY_BYTES);
    for (u32 i = 0; i < count; ++i) {
      const Entry e = loaded(block[i]);
      // Strictly ascending (type, name, mask): the bisection relies on the order and a variant
      // may only be listed once.
      if (!_entries.empty()) {
        const Entry& last = _entries.back();
        const bool ascending =
            resource_less(last, e.type.id(), e.name.id()) ||
            (same_resource(last, e.type.id(), e.name.id()) && last.property_mask < e.property_mask);
        if (!ascending) {
          XERROR("Corrupt file %s: entry %u out of order", file_name, done + i);
          _entries.clear();
          return;
        }
      }
      if (numbers.has(e.file_number)) {
        XERROR("Corrupt file %s: entry %u shares numbered file %u", file_name, done + i,
               e.file_number);
        _entries.clear();
        return;
      }
      numbers.make_room();
      numbers.insert(e.file_number);
      _entries.push_back(e);
    }
    done += count;
  }
  const u32 m = in.read_value<u32>();
  // A mask has 32 bits, so no table holds more names; nothing may follow the table.
  if (m > 32 || in.remaining() != u64(m) * 8) {
    XERROR("Corrupt file %s: %u property names do not match the size", file_name, m);
    _entries.clear();
    return;
  }
  for (u32 i = 0; i < m; ++i)
    _properties.push_back(IdString64(in.read_value<u64>()));
}

void ExplodedDatabase::write(OutputArchive& out) const {
  // Every byte goes through put, which sums it.
  u32 sum = 0;
  const auto put = [&](const void* bytes, u32 n) {
    sum = checksum(bytes, n, sum);
    out.write(bytes, n);
  };
  const u32 counts[2] = {EXPLODED_DATABASE_VERSION, _entries.size()};
  put(counts, 8);
  StoredEntry block[ENTRY_BATCH];
  for (u32 done = 0; done < _entries.size();) {
    const u32 count = std::min(_entries.size() - done, ENTRY_BATCH);
    for (u32 i = 0; i < count; ++i)
      block[i] = stored(_entries[done + i]);
    put(block, count * ENTRY_BYTES);
    done += count;
  }
  const u32 m = _properties.size();
  put(&m, 4);
  for (const IdString64& p : _properties) {
    const u64 id = p.id();
    put(&id, 8);
  }
  out.write_value<u32>(sum);
}

void ExplodedDatabase::sort_entries() { std::sort(_entries.begin(), _entries.end(), entry_less); }

void ExplodedDatabase::range(const IdString64& type, const IdString64& name, u32* first,
                             u32* last) const {
  const u64 t = type.id(), n = name.id();
  u32 lo = 0, hi = _entries.size();
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    if (resource_less(_entries[mid], t, n))
      lo = mid + 1;
    else
      hi = mid;
  }
  // A resource has few variants: the end of its run is found by walking it.
  hi = lo;
  while (hi < _entries.size() && same_resource(_entries[hi], t, n))
    ++hi;
  *first = lo;
  *last = hi;
}

i32 ExplodedDatabase::score(u32 mask) const {
  if ((mask & ~_active_mask) != 0)
    return INT32_MIN;
  u32 sum = 0;
  for (u32 k = 0; k < _weights.size(); ++k)
    if (mask & _weights[k])
      sum += 1u << (k & 31);
  return i32(sum);
}

u32 ExplodedDatabase::best(const IdString64& type, const IdString64& name, bool report) const {
  ScopedLock lock(&_lock);
  u32 lo, hi;
  range(type, name, &lo, &hi);
  if (!report && hi == lo)
    return NO_ENTRY;
  XASSERT_MSG(hi - lo >= 1, "No matching file found for %s %s", id_text(type), id_text(name));
  if (hi == lo)
    return NO_ENTRY;  // the reporter returned: lo names another resource's entry or none
  i32 best_score = INT32_MIN;
  u32 best_index = lo;
  for (u32 i = lo; i < hi; ++i) {
    const i32 s = score(_entries[i].property_mask);
    if (s > best_score) {
      best_score = s;
      best_index = i;
    }
  }
  XASSERT_MSG(best_score >= 0, "No property match for %s %s", id_text(type), id_text(name));
  return best_index;
}

u32 ExplodedDatabase::find(const IdString64& type, const IdString64& name) const {
  ScopedLock lock(&_lock);
  const u32 i = best(type, name);
  return i == NO_ENTRY ? NO_ENTRY : _entries[i].file_number;
}

bool ExplodedDatabase::best_entry(const IdString64& type, const IdString64& name, Entry& out) {
  {
    ScopedLock lock(&_lock);
    const u32 i = best(type, name, false);
    if (i != NO_ENTRY) {
      out = _entries[i];
      return true;
    }
  }
  // A compile since the index was read may have made it.
  read_again();
  ScopedLock lock(&_lock);
  const u32 i = best(type, name);
  if (i == NO_ENTRY)
    return false;
  out = _entries[i];
  return true;
}

void ExplodedDatabase::find_all(const IdString64& type, const IdString64& name,
                                Vector<const Entry*>& out) const {
  ScopedLock lock(&_lock);
  u32 lo, hi;
  range(type, name, &lo, &hi);
  for (u32 i = lo; i < hi; ++i)
    out.push_back(&_entries[i]);
}

SharedPtr<InputBuffer> ExplodedDatabase::read_checked(const Entry& entry, Allocator& allocator) const {
  char path[NUMBERED_FILE_PATH_SIZE];
  numbered_file_path(entry.file_number, path);
  const String file(path);
  if (_from_directory && !_data_directory.exists(file))
    return SharedPtr<InputBuffer>();
  const SharedPtr<InputBuffer> stream = _data_directory.open_input(file, allocator, false);
  if (!stream || stream->size() != entry.size)
    return SharedPtr<InputBuffer>();
  // Read whole and checked before any of it is served: a load reads what it is given.
  char* bytes = static_cast<char*>(allocator.allocate(entry.size > 0 ? entry.size : 1, 16));
  {
    InputArchive in(stream, allocator);
    in.read(bytes, entry.size);
  }
  if (checksum(bytes, entry.size) != entry.checksum) {
    allocator.deallocate(bytes);
    return SharedPtr<InputBuffer>();
  }
  return SharedPtr<InputBuffer>(allocator.make_new<OwnedMemoryInputBuffer>(bytes, entry.size, allocator), allocator);
}

SharedPtr<InputBuffer> ExplodedDatabase::open(const IdString64& type, const IdString64& name,
                                              Allocator& allocator) {
  Entry entry;
  if (best_entry(type, name, entry)) {
    SharedPtr<InputBuffer> bytes = read_checked(entry, allocator);
    // A compile replaced or removed the file since the index was read: the new index says where
    // the resource went, or that it is gone.
    if (!bytes && _from_directory && read_again() && best_entry(type, name, entry))
      bytes = read_checked(entry, allocator);
    if (bytes)
      return bytes;
    char path[NUMBERED_FILE_PATH_SIZE];
    numbered_file_path(entry.file_number, path);
    String full(allocator);
    _data_directory.full_path(String(path), full);
    if (!_data_directory.exists(String(path)))
      return _data_directory.open_input(String(path), allocator, false);  // reports the missing file
    XERROR("Damaged file %s: %s %s does not hold what its compile wrote (its size or checksum differs); compile "
           "the data again",
           full.c_str(), id_text(type), id_text(name));
  }
  // Where the reporter returns from a missing or damaged resource, it is served empty.
  static const u8 nothing = 0;
  return SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(&nothing, 0u), allocator);
}

void ExplodedDatabase::file_path(const IdString64& type, const IdString64& name, String& out) {
  u32 i = best(type, name, false);
  if (i == NO_ENTRY && read_again())
    i = best(type, name, false);
  if (i == NO_ENTRY) {
    out.clear();  // no file: open reports the missing resource
    return;
  }
  char path[NUMBERED_FILE_PATH_SIZE];
  numbered_file_path(find(type, name), path);
  _data_directory.full_path(path, out);
}

bool ExplodedDatabase::admits(const IdString64& type, const IdString64& name) const {
  ScopedLock lock(&_lock);
  u32 lo, hi;
  range(type, name, &lo, &hi);
  for (u32 i = lo; i < hi; ++i)
    if (score(_entries[i].property_mask) >= 0)
      return true;
  return false;
}

bool ExplodedDatabase::has(const IdString64& type, const IdString64& name) {
  return admits(type, name) || (read_again() && admits(type, name));
}

void ExplodedDatabase::set_properties(const Vector<IdString64>& properties) {
  ScopedLock lock(&_lock);
  _weights.clear();
  _active_mask = 0;
  for (u32 i = properties.size(); i-- > 0;) {
    const u32 bit = property_bit(properties[i].id());
    _active_mask |= bit;
    _weights.push_back(bit);
  }
}

u32 ExplodedDatabase::property_bit(u64 property_id) const {
  ScopedLock lock(&_lock);
  for (u32 i = 0; i < _properties.size(); ++i)
    if (_properties[i].id() == property_id)
      return 1u << i;
  XERROR("Property not found");
  return 0;
}

SharedPtr<InputBuffer> ExplodedDatabase::open_file(const Entry& entry, Allocator& allocator) const {
  char path[NUMBERED_FILE_PATH_SIZE];
  numbered_file_path(entry.file_number, path);
  return _data_directory.open_input(path, allocator, false);
}

u64 ExplodedDatabase::last_modified(const Entry& entry) const {
  char path[NUMBERED_FILE_PATH_SIZE];
  numbered_file_path(entry.file_number, path);
  return _data_directory.last_modified(path);
}

}  // namespace tundra
