#include "foundation/resource/data_compiler.h"

#include "foundation/error/error.h"
#include "foundation/io/archive.h"
#include "foundation/memory/memory_globals.h"

namespace tundra {

namespace {
// The directory of a file system, created when missing.
void create_when_missing(FileSystem& fs) {
  if (!fs.exists(String()))
    fs.create_directory(String());
}
}  // namespace

DataCompiler::DataCompiler(const String& source_directory, const String& data_directory,
                           const String& bundle_directory, const String& platform)
    : DataCompiler(source_directory, data_directory, bundle_directory, platform,
                   *default_allocator()) {}

DataCompiler::DataCompiler(const String& source_directory, const String& data_directory,
                           const String& bundle_directory, const String& platform,
                           Allocator& backing)
    : TraceAllocator("data_compiler", backing),
      _source_directory(String(*this, source_directory.c_str())),
      _data_directory(String(*this, data_directory.c_str())),
      _bundle_directory(String(*this, bundle_directory.c_str())), _has_bundle(false),
      _platform(*this, platform.c_str()) {
  XASSERT(_platform == "win32");
  create_when_missing(_data_directory);
  _has_bundle = !bundle_directory.empty();
  if (_has_bundle)
    create_when_missing(_bundle_directory);
}

// The members go before the trace allocator base checks that everything came back.
DataCompiler::~DataCompiler() noexcept(false) {}

char* DataCompiler::read_source_file(const String& path, Allocator& allocator, u32* size) {
  InputArchive in(_source_directory.open_input(path, allocator, false), allocator);
  const u32 n = u32(in.size());
  char* data = static_cast<char*>(allocator.allocate(n + 1, 4));
  in.read(data, n);
  data[n] = 0;
  if (size)
    *size = n;
  return data;
}

void DataCompiler::write_source_file(const String& path, Allocator& allocator, u32 size,
                                     const void* bytes) {
  OutputArchive out(_source_directory.open_output(path, allocator, false), allocator);
  out.write(bytes, size);
}

}  // namespace tundra
