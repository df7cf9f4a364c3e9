#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "application/rendering/shader_library_resource.h"
#include "foundation/memory/allocator.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "tests/support/temp_directory.h"

namespace tundra::test {

// The sample tree's core shader library, compiled from a copy of its sources (the compile writes
// the editor file beside them, which must not land in the source tree).
class SampleLibrarySource {
public:
  SampleLibrarySource() {
    const std::filesystem::path from = std::filesystem::path(SAMPLE_SOURCE_DIR) / "core/shaders";
    std::filesystem::create_directories(source / "core/shaders");
    for (const char* file : {"default.shaders", "default.shader_source", "common.shader_source"})
      std::filesystem::copy_file(from / file, source / ("core/shaders/" + std::string(file)));
  }

  // The stored library; what the compiler prints is swallowed.
  std::string compile(Allocator& allocator) {
    DataCompiler compiler(source.path().c_str(), data.path().c_str(), "", "win32", allocator);
    DataCompileParams params(compiler, compiler, compiler.platform());
    params.set_source_path("core/shaders/default.shaders");
    CompileOutput out;
    testing::internal::CaptureStdout();
    shader_library_resource::compile(params, out);
    testing::internal::GetCapturedStdout();
    std::string bytes(static_cast<const char*>(out.data), out.size);
    params.allocator().deallocate(out.data);
    return bytes;
  }

  std::string editor() const { return source.read("core/shaders/default.editor"); }

  TempDirectory source, data;
};

}  // namespace tundra::test
