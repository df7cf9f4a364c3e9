#pragma once

#include "foundation/collection/vector.h"
#include "foundation/filesystem/file_system.h"
#include "foundation/io/archive.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/resource/resource_pair.h"

namespace tundra {

class ExplodedDatabase;

// The file name of a package's bundle: the id of the package name (the package source path
// without its extension) in lower-case hexadecimal without leading zeros.
constexpr u32 BUNDLE_FILE_NAME_SIZE = 24;
void bundle_file_name(const IdString64& package, char (&out)[BUNDLE_FILE_NAME_SIZE]);

// A bundle: every compiled resource of one package in one zlib-compressed file, read as one
// forward stream. Its file name is bundle_file_name of the package.
//
// File: u64 byte count of the contents, then one zlib stream of the contents (see
// CompressedFileOutputBuffer), then the u32 checksum (see checksum.h) of every byte before it. Contents (little-endian, no padding): u32 n; n (u64 type id, u64
// name id), the resource list in package order; then per resource, same order: u64 type id,
// u64 name id, u32 v (its variants in the database), v (u32 property mask, u32 size) in
// ascending mask order, and the v blocks of compiled bytes in the same order.
//
// The reader is a trace allocator named "bundle". It is opened once, read resource by resource
// in list order on one thread, and closed before it is destroyed. Opening reads the whole file
// and checks its checksum before anything of it is read: a bundle that does not match is the
// fatal error "Damaged bundle" naming the file and the package, and nothing of it is listed or
// served (a script's package load captures the report and refuses the package). Counts and
// sizes are checked against the stream as well: damaged contents are the fatal error "Corrupt
// bundle", never a read past the end or a hang.
class Bundle : public TraceAllocator {
public:
  // Over the default allocator.
  Bundle(FileSystem* bundle_directory, const IdString64& package);
  Bundle(FileSystem* bundle_directory, const IdString64& package, Allocator& backing);
  // Must be closed.
  ~Bundle() noexcept(false) override;
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // Opens the package's bundle and appends its resource list to resources.
  void open(Vector<ResourcePair>& resources);
  // The next resource, which must be (type, name): an archive over the bytes of its chosen
  // variant (the variant without properties; no other set of properties is ever active). Bytes of
  // the previous resource that its reader left unread are passed over first.
  InputArchive read_resource(const IdString64& type, const IdString64& name, Allocator& allocator);
  void close();

  // Open, or left part-way open by a fatal error while opening: either way it must be closed.
  bool is_open() const { return _file_archive != nullptr; }
  const IdString64& package() const { return _package; }
  // The bundle file's full path, into out (dynamic).
  void file_path(String& out) const { _bundle_directory->full_path(_file_name, out); }
  u32 resource_count() const { return _resource_count; }

private:
  // False, with zeros read, where the reporter returned from a failure.
  bool read(void* destination, u32 n);
  // Reads and drops bytes up to the stream position.
  void skip_to(u64 position);
  void corrupt(const char* what);

  FileSystem* _bundle_directory;
  IdString64 _package;
  InputArchive* _file_archive;
  InputArchive* _archive;
  u32 _resource_count;
  Vector<IdString64> _properties;
  Vector<u32> _weights;
  u32 _active_mask;
  // Where the next resource record begins in the decompressed stream.
  u64 _next_record;
  char _file_name[BUNDLE_FILE_NAME_SIZE];
};

// The last-write time of the newest numbered file of any variant of the listed resources (0 for
// an empty list). A resource that the database lacks is fatal.
u64 newest_resource_time(const Vector<ResourcePair>& list, ExplodedDatabase& database);
// Whether the bundle file in `in` is the one write_bundle would write for the list now, as far
// as its size, its leading resource list and its own checksum tell: a bundle cut short, altered,
// or written for another package is not. Reads the whole file; reports nothing.
bool bundle_matches(const Vector<ResourcePair>& list, ExplodedDatabase& database, InputArchive& in);
// Writes the bundle of the listed resources into out, whose stream must be able to move back to
// its start (a file). A numbered file whose size or checksum differs from its entry is fatal.
void write_bundle(const Vector<ResourcePair>& list, ExplodedDatabase& database,
                  OutputArchive& out);

}  // namespace tundra
