#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/memory/allocator.h"
#include "tests/support/compiled_shader_library.h"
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
    testing::internal::CaptureStdout();
    std::string bytes = compile_shader_library(source.path(), data.path(), "core/shaders/default.shaders", allocator);
    testing::internal::GetCapturedStdout();
    return bytes;
  }

  std::string editor() const { return source.read("core/shaders/default.editor"); }

  TempDirectory source, data;
};

}  // namespace tundra::test
