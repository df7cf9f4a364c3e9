/*
 * Gives one compile its access to source files and keeps the record of what it touched. Each path
 * is checked first and then handed to the DataCompiler; a read adds a buffer and a dependency, a
 * failed existence test adds a missing file. The source path starts empty, which the check
 * refuses, so set_source_path must come before the first read.
 */
#include "foundation/resource/data_compile_params.h"

#include <cstring>

#include "foundation/error/error.h"
#include "foundation/filesystem/path.h"
#include "foundation/resource/data_compiler.h"

namespace tundra {

namespace {

// A relative path of the source tree: not empty, not absolute, slashes only, and no empty or ".."
// component.
bool is_source_path(const char* p) {
  if (*p == 0 || *p == '/')
    return false;
  const char* component = p;
  // The loop ends only by returning, at the NUL at the latest. "a//b" and "a/" fail on an empty
  // component (n is 0), "a/../b" on n of 2 with two points, while "..a" passes because n is 3.
  for (const char* c = p;; ++c) {
    if (*c == '\\')
      return false;
    if (*c == '/' || *c == 0) {
      const size_t n = size_t(c - component);
      if (n == 0 || (n == 2 && component[0] == '.' && component[1] == '.'))
        return false;
      if (*c == 0)
        return true;
      component = c + 1;
    }
  }
}

void check_source_path(const String& path) {
  XASSERT_MSG(is_source_path(path.c_str()), "Path outside the source tree: '%s'", path.c_str());
}

}  // namespace

DataCompileParams::DataCompileParams(Allocator& allocator, DataCompiler& compiler,
                                     const String& platform)
    : _flags(0), _source_path(allocator), _allocator(&allocator), _keep_debug_information(true),
      _platform(allocator, platform.c_str()), _compiler(&compiler), _buffers(allocator),
      _missing_files(allocator), _dependencies(allocator) {}

DataCompileParams::~DataCompileParams() {
  // Ends the life of every pointer that the reads and keep_text returned.
  for (void* p : _buffers)
    _allocator->deallocate(p);
}

const char* DataCompileParams::read_file(const String& path, u32* size) {
  check_source_path(path);
  // Room first, so that a failed growth leaks no buffer.
  if (_buffers.capacity() < _buffers.size() + 1)
    _buffers.grow(_buffers.size() + 1);
  if (_dependencies.capacity() < _dependencies.size() + 1)
    _dependencies.grow(_dependencies.size() + 1);
  // When the report of a missing file returns, this is an empty text of size 0, and the path is
  // still recorded below.
  char* data = _compiler->read_source_file(path, *_allocator, size);
  _buffers.push_back(data);
  // Assigned, not copied in: the record's text lives on the parameters' allocator, whatever the
  // caller's string lives on.
  _dependencies.resize(_dependencies.size() + 1);
  _dependencies.back() = path;
  return data;
}

const char* DataCompileParams::read(u32* size) { return read_file(_source_path, size); }

const char* DataCompileParams::read_with_extension(const String& extension, u32* size) {
  String path(*_allocator);
  path::change_extension(_source_path, extension, path);
  return read_file(path, size);
}

bool DataCompileParams::exists(const String& path) {
  check_source_path(path);
  if (_compiler->source_directory().exists(path))
    return true;
  // Not deduplicated: testing the same absent path twice records it twice.
  _missing_files.resize(_missing_files.size() + 1);
  _missing_files.back() = path;
  return false;
}

bool DataCompileParams::exists_with_extension(const String& extension) {
  String path(*_allocator);
  path::change_extension(_source_path, extension, path);
  return exists(path);
}

void DataCompileParams::write_with_extension(const String& extension, u32 size,
                                             const void* bytes) {
  String path(*_allocator);
  path::change_extension(_source_path, extension, path);
  // write_source_file does not check the path itself, so the changed one is checked here.
  check_source_path(path);
  _compiler->write_source_file(path, *_allocator, size, bytes);
}

const char* DataCompileParams::keep_text(const String& text) {
  const u32 n = text.size();
  if (_buffers.capacity() < _buffers.size() + 1)
    _buffers.grow(_buffers.size() + 1);
  // Room was made above for the same reason as in read_file; the extra byte takes the terminating
  // NUL.
  char* copy = static_cast<char*>(_allocator->allocate(n + 1, 1));
  memcpy(copy, text.c_str(), n + 1);
  _buffers.push_back(copy);
  return copy;
}

}  // namespace tundra
