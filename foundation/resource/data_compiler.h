#pragma once

#include "foundation/collection/string.h"
#include "foundation/filesystem/file_system.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

// Turns a source tree of resource descriptions and assets into the compiled data that the
// runtime loads. Everything a compile run allocates comes from the compiler itself, a trace
// allocator named "data_compiler", so a leak is reported when it is destroyed.
class DataCompiler : public TraceAllocator {
public:
  // Over the default allocator.
  DataCompiler(const String& source_directory, const String& data_directory,
               const String& bundle_directory, const String& platform);
  // Creates the data directory and, when given, the bundle directory when they are missing (one
  // level only). The platform must be "win32".
  DataCompiler(const String& source_directory, const String& data_directory,
               const String& bundle_directory, const String& platform, Allocator& backing);
  ~DataCompiler() noexcept(false) override;
  DataCompiler(const DataCompiler&) = delete;
  DataCompiler& operator=(const DataCompiler&) = delete;

  // The whole source file and a NUL after it, on allocator (alignment 4); size (when not null)
  // gets the byte count without the NUL. A missing file is fatal.
  char* read_source_file(const String& path, Allocator& allocator, u32* size);
  // Creates or truncates a file of the source tree.
  void write_source_file(const String& path, Allocator& allocator, u32 size, const void* bytes);

  FileSystem& source_directory() { return _source_directory; }
  FileSystem& data_directory() { return _data_directory; }
  FileSystem& bundle_directory() { return _bundle_directory; }
  bool has_bundle() const { return _has_bundle; }
  const String& platform() const { return _platform; }

private:
  FileSystem _source_directory;
  FileSystem _data_directory;
  FileSystem _bundle_directory;
  bool _has_bundle;
  String _platform;
};

}  // namespace tundra
