#pragma once

#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"

namespace tundra {

class DataCompiler;

// A resource compiler's one window on the source tree during one compile: the file being
// compiled, reads of it and of any other source file, existence tests and writes of generated
// siblings. Every read is recorded as a dependency and every existence test that fails as a
// missing file; the data compiler hands both lists to the database builder, which compiles the
// resource again when a dependency changes or goes, or a missing file appears. A compiler that
// reads its inputs any other way makes that test blind to them.
//
// Paths are relative to the source root and recorded as the compiler passed them. Paths often come
// from data (a package's entries, a config's references), so every path must stay inside the
// source tree: an absolute path, a ".." or empty component, or a backslash is a fatal error
// naming the path. Data returned by a read lives until the parameters are destroyed. Main thread
// only.
class DataCompileParams {
public:
  DataCompileParams(Allocator& allocator, DataCompiler& compiler, const String& platform);
  ~DataCompileParams();
  DataCompileParams(const DataCompileParams&) = delete;
  DataCompileParams& operator=(const DataCompileParams&) = delete;

  // The whole file and a NUL after it; size (when not null) gets the byte count without the
  // NUL. A missing file is fatal: test optional inputs with exists first.
  const char* read_file(const String& path, u32* size);
  // read_file of the source path: every compiler starts with it, so the source is always the
  // first dependency.
  const char* read(u32* size);
  // read_file of the source path with its extension replaced.
  const char* read_with_extension(const String& extension, u32* size);
  // A file that does not exist is recorded as missing; one that exists is not recorded.
  bool exists(const String& path);
  bool exists_with_extension(const String& extension);
  // Creates or truncates the source path's sibling with that extension in the SOURCE tree. Not
  // recorded: it is an ordinary source file that a later walk sees.
  void write_with_extension(const String& extension, u32 size, const void* bytes);
  // A copy of the text that lives as long as the parameters.
  const char* keep_text(const String& text);

  u32 flags() const { return _flags; }
  void set_flags(u32 flags) { _flags = flags; }
  const String& source_path() const { return _source_path; }
  void set_source_path(const String& path) { _source_path = path; }
  Allocator& allocator() const { return *_allocator; }
  bool keep_debug_information() const { return _keep_debug_information; }
  const String& platform() const { return _platform; }
  DataCompiler& compiler() const { return *_compiler; }
  const Vector<String>& dependencies() const { return _dependencies; }
  const Vector<String>& missing_files() const { return _missing_files; }

private:
  u32 _flags;
  String _source_path;
  Allocator* _allocator;
  bool _keep_debug_information;
  String _platform;
  DataCompiler* _compiler;
  Vector<void*> _buffers;
  Vector<String> _missing_files;
  Vector<String> _dependencies;
};

}  // namespace tundra
