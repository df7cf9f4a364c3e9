#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

#include "application/rendering/shader_library_resource.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "tests/support/temp_directory.h"

namespace tundra::test {

// The stored bytes of the library whose descriptor lies at `descriptor` below `source` (a path
// relative to it); the compile's data goes below `data`.
inline std::string compile_shader_library(const std::string& source, const std::string& data, const char* descriptor,
                                          Allocator& allocator) {
  DataCompiler compiler(source.c_str(), data.c_str(), "", "win32", allocator);
  DataCompileParams params(compiler, compiler, compiler.platform());
  params.set_source_path(descriptor);
  CompileOutput out;
  shader_library_resource::compile(params, out);
  std::string bytes(static_cast<const char*>(out.data), out.size);
  params.allocator().deallocate(out.data);
  return bytes;
}

// The same from copies of the source files in `from` (the compile writes an editor file beside
// them, which must not land in the source tree). `files` lists the descriptor first.
inline std::string compile_shader_library(const std::filesystem::path& from, std::initializer_list<const char*> files,
                                          Allocator& allocator) {
  TempDirectory source, data;
  for (const char* file : files)
    std::filesystem::copy_file(from / file, source.path() / std::filesystem::path(file));
  return compile_shader_library(source.path(), data.path(), *files.begin(), allocator);
}

}  // namespace tundra::test
