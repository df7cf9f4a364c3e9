#include "foundation/resource/bundle.h"

#include <cstdio>
#include <cstring>

#include "foundation/error/error.h"
#include "foundation/error/error_context.h"
#include "foundation/io/checksum.h"
#include "foundation/io/compressed_buffers.h"
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/resource/package_resource.h"

namespace tundra {

namespace {

// Numbered files are copied into a bundle in pieces of this size.
constexpr u32 COPY_BLOCK = 0x10000;

const char* id_text(const IdString64& id) { return id.report_name(); }

// The checksum that closes a bundle.
constexpr u32 CHECKSUM_BYTES = 4;
// The byte count, the smallest zlib stream and the checksum.
constexpr u64 SMALLEST_BUNDLE = 8 + 8 + CHECKSUM_BYTES;

// Whether the stream's bytes before its last four have the checksum its last four hold. Reads
// the whole stream from where it stands, without a report.
bool checksum_matches(InputBuffer& stream) {
  const u64 size = stream.size();
  if (size < SMALLEST_BUNDLE || stream.position() != 0)
    return false;
  const u64 end = size - CHECKSUM_BYTES;
  u32 sum = 0;
  u32 recorded = 0;
  char* trailer = reinterpret_cast<char*>(&recorded);
  while (stream.position() < size) {
    if (stream.available() == 0) {
      stream.fill();
      if (stream.available() == 0)
        return false;
    }
    const u64 at = stream.position();
    const u32 n = stream.available();
    if (at < end) {
      const u32 k = end - at < n ? u32(end - at) : n;
      sum = checksum(stream._cursor, k, sum);
      stream._cursor += k;
    } else {
      const u32 k = size - at < n ? u32(size - at) : n;
      memcpy(trailer + (at - end), stream._cursor, k);
      stream._cursor += k;
    }
  }
  return sum == recorded;
}

}  // namespace

void bundle_file_name(const IdString64& package, char (&out)[BUNDLE_FILE_NAME_SIZE]) {
  snprintf(out, BUNDLE_FILE_NAME_SIZE, "%llx", static_cast<unsigned long long>(package.id()));
}

Bundle::Bundle(FileSystem* bundle_directory, const IdString64& package)
    : Bundle(bundle_directory, package, *default_allocator()) {}

Bundle::Bundle(FileSystem* bundle_directory, const IdString64& package, Allocator& backing)
    : TraceAllocator("bundle", backing), _bundle_directory(bundle_directory), _package(package),
      _file_archive(nullptr), _archive(nullptr), _resource_count(0), _properties(*this),
      _weights(*this), _active_mask(0), _next_record(0) {
  bundle_file_name(package, _file_name);
}

Bundle::~Bundle() noexcept(false) { XASSERT(_file_archive == 0); }

void Bundle::corrupt(const char* what) { XERROR("Corrupt bundle %s: %s", _file_name, what); }

bool Bundle::read(void* destination, u32 n) {
  InputBuffer& stream = _archive->buffer();
  if (n > stream.size() - stream.position()) {
    corrupt("a record runs past the end");
    memset(destination, 0, n);  // where the reporter returns, the caller reads zeros
    return false;
  }
  char* out = static_cast<char*>(destination);
  while (n > 0) {
    if (stream.available() == 0)
      stream.fill();
    if (stream.available() == 0) {
      // The stream reported its failure; where the reporter returns, the caller reads zeros.
      memset(out, 0, n);
      return false;
    }
    const u32 k = n < stream.available() ? n : stream.available();
    memcpy(out, stream._cursor, k);
    stream._cursor += k;
    out += k;
    n -= k;
  }
  return true;
}

void Bundle::skip_to(u64 position) {
  InputBuffer& stream = _archive->buffer();
  XASSERT(stream.position() <= position);
  while (stream.position() < position) {
    if (stream.available() == 0) {
      stream.fill();
      if (stream.available() == 0)
        return;  // the stream reported its failure; where the reporter returns, stop here
    }
    const u64 left = position - stream.position();
    stream._cursor += left < stream.available() ? left : stream.available();
  }
}

void Bundle::open(Vector<ResourcePair>& resources) {
  XASSERT(_file_archive == 0);
  // Every report of a damaged bundle names the file.
  String path(*this);
  file_path(path);
  const ErrorContext context("While opening bundle:", path);
  const SharedPtr<InputBuffer> file = _bundle_directory->open_input(_file_name, *this, true);
  if (!file)
    return;  // reported missing
  // Checked whole before anything of it is read: decompressing damaged bytes can go anywhere.
  if (!checksum_matches(*file)) {
    XERROR("Damaged bundle %s of package %s: its checksum does not match its contents; compile the bundles again",
           path.c_str(), id_text(_package));
    return;
  }
  file->set_position(0);
  {
    // The compressed stream runs up to the checksum.
    const InputArchive whole(file, *this);
    _file_archive = make_new<InputArchive>(whole, 0, file->size() - CHECKSUM_BYTES);
  }
  const SharedPtr<InputBuffer> contents(make_new<CompressedFileInputBuffer>(*_file_archive, *this),
                                        *this);
  _archive = make_new<InputArchive>(contents, *this);
  u32 n = 0;
  read(&n, 4);
  // Where the reporter returns from a refusal, the bundle lists nothing rather than reading on
  // through the damage.
  if (n > (contents->size() - 4) / 16) {
    corrupt("the resource count runs past the end");
    return;
  }
  _resource_count = n;
  for (u32 i = 0; i < n; ++i) {
    u64 ids[2];
    if (!read(ids, 16))
      return;  // the reporter returned: nothing more is read from a failed stream
    resources.push_back({IdString64(ids[0]), IdString64(ids[1])});
  }
  _next_record = contents->position();
}

InputArchive Bundle::read_resource(const IdString64& type, const IdString64& name, Allocator&) {
  XASSERT(_archive != 0);
  skip_to(_next_record);
  InputBuffer& stream = _archive->buffer();
  u64 ids[2];
  u32 v = 0;
  // Where the reporter returns from a failed read, the resource is served empty.
  if (!read(ids, 16))
    return InputArchive(*_archive, stream.position(), 0);
  const IdString64 t(ids[0]), n(ids[1]);
  if (type != t || name != n) {
    corrupt("a record is not the resource its list names there");
    return InputArchive(*_archive, stream.position(), 0);
  }
  if (!read(&v, 4))
    return InputArchive(*_archive, stream.position(), 0);
  // Where the reporter returns from a refusal, the resource is served empty.
  if (v > (stream.size() - stream.position()) / 8) {
    corrupt("the variant count runs past the end");
    return InputArchive(*_archive, stream.position(), 0);
  }
  // Variant choice as the database makes it: admitted when no property is outside the active
  // set, the best weighted score wins, the earlier variant on a tie.
  i32 best_score = INT32_MIN;
  u64 best_start = 0, best_size = 0, total = 0;
  for (u32 i = 0; i < v; ++i) {
    u32 variant[2];
    if (!read(variant, 8))
      return InputArchive(*_archive, stream.position(), 0);
    const u32 mask = variant[0];
    i32 score = INT32_MIN;
    if ((mask & ~_active_mask) == 0) {
      u32 sum = 0;
      for (u32 k = 0; k < _weights.size(); ++k)
        if (mask & _weights[k])
          sum += 1u << (k & 31);
      score = i32(sum);
    }
    if (score > best_score) {
      best_score = score;
      best_start = total;
      best_size = variant[1];
    }
    total += variant[1];
  }
  const u64 data = stream.position();
  if (total > stream.size() - data) {
    corrupt("the variants run past the end");
    return InputArchive(*_archive, data, 0);
  }
  _next_record = data + total;
  // Every resource has a variant without properties, which is always admitted.
  if (best_score < 0) {
    corrupt("no variant of the resource suits the active properties");
    return InputArchive(*_archive, data, 0);
  }
  skip_to(data + best_start);
  return InputArchive(*_archive, data + best_start, best_size);
}

void Bundle::close() {
  XASSERT(_file_archive != 0);
  // A fatal error that threw while the stream was being opened left only the file's archive.
  if (_archive)
    make_delete(_archive);
  _archive = nullptr;
  make_delete(_file_archive);
  _file_archive = nullptr;
}

u64 newest_resource_time(const Vector<ResourcePair>& list, ExplodedDatabase& database) {
  TempAllocator ta;
  u64 newest = 0;
  for (const ResourcePair& p : list) {
    Vector<const ExplodedDatabase::Entry*> matches(ta);
    database.find_all(p.type, p.name, matches);
    XASSERT_MSG(matches.size() > 0, "Cannot bundle, not found in db '%s' '%s'", id_text(p.type),
                id_text(p.name));
    for (const ExplodedDatabase::Entry* e : matches) {
      const u64 t = database.last_modified(*e);
      if (t > newest)
        newest = t;
    }
  }
  return newest;
}

bool bundle_matches(const Vector<ResourcePair>& list, ExplodedDatabase& database, InputArchive& in) {
  TempAllocator ta;
  // The contents' size: the list, then per resource its ids, variant count, variant records and
  // bytes.
  u64 size = 4 + 16 * u64(list.size());
  Vector<const ExplodedDatabase::Entry*> variants(ta);
  for (const ResourcePair& p : list) {
    variants.clear();
    database.find_all(p.type, p.name, variants);
    size += 16 + 4 + 8 * u64(variants.size());
    for (const ExplodedDatabase::Entry* e : variants)
      size += e->size;
  }
  // Its own checksum first, then what it holds.
  if (!checksum_matches(in.buffer()))
    return false;
  in.buffer().set_position(0);
  InputArchive compressed(in, 0, in.size() - CHECKSUM_BYTES);
  const u32 list_bytes = 4 + 16 * list.size();
  char* expected = static_cast<char*>(ta.allocate(list_bytes, 4));
  char* found = static_cast<char*>(ta.allocate(list_bytes, 4));
  const u32 count = list.size();
  memcpy(expected, &count, 4);
  for (u32 i = 0; i < list.size(); ++i) {
    const u64 ids[2] = {list[i].type.id(), list[i].name.id()};
    memcpy(expected + 4 + 16 * i, ids, 16);
  }
  return compressed_stream_is_whole(compressed, size, found, list_bytes, ta) &&
         memcmp(expected, found, list_bytes) == 0;
}

void write_bundle(const Vector<ResourcePair>& list, ExplodedDatabase& database,
                  OutputArchive& out) {
  // The streams of the numbered files come and go one after the other: a heap of their own
  // hands the same blocks out again instead of taking fresh pages for every file.
  HeapAllocator streams(nullptr, *page_allocator(), 1u << 20, true, false);
  u32 sum = 0;
  {
    // The compressed stream patches the byte count into out when its last share goes, and gives
    // the checksum that closes the bundle.
    const SharedPtr<OutputBuffer> contents(
        streams.make_new<CompressedFileOutputBuffer>(out, streams, &sum), streams);
    OutputArchive archive(contents, streams);
    // The resource list leads, in the package resource's own form.
    package_resource::write_list(list, archive);
    char* block = static_cast<char*>(streams.allocate(COPY_BLOCK, 4));
    Vector<const ExplodedDatabase::Entry*> variants(streams);
    for (const ResourcePair& p : list) {
      archive.write_value<u64>(p.type.id());
      archive.write_value<u64>(p.name.id());
      variants.clear();
      database.find_all(p.type, p.name, variants);
      archive.write_value<u32>(variants.size());
      for (const ExplodedDatabase::Entry* e : variants) {
        archive.write_value<u32>(e->property_mask);
        archive.write_value<u32>(e->size);
      }
      for (const ExplodedDatabase::Entry* e : variants) {
        // A numbered file damaged since its compile is not packed: the bundle would pass it on
        // under a checksum of its own.
        InputArchive in(database.open_file(*e, streams), streams);
        u64 left = in.size() == e->size ? in.size() : 0;
        u32 file_sum = 0;
        while (left > 0) {
          const u32 n = left > COPY_BLOCK ? COPY_BLOCK : u32(left);
          in.read(block, n);
          file_sum = checksum(block, n, file_sum);
          archive.write(block, n);
          left -= n;
        }
        if (in.size() != e->size || file_sum != e->checksum) {
          char path[NUMBERED_FILE_PATH_SIZE];
          numbered_file_path(e->file_number, path);
          XERROR("Damaged file %s: %s %s does not hold what its compile wrote (its size or checksum differs); "
                 "compile the data again",
                 path, id_text(p.type), id_text(p.name));
        }
      }
    }
    streams.deallocate(block);
  }
  out.write_value<u32>(sum);
}

}  // namespace tundra
