#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/resource/config_resource.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/package_resource.h"
#include "tests/support/temp_directory.h"

namespace tundra::test {

// Writes a file below the directory, making its directories first.
inline void put(const TempDirectory& dir, const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(dir / path).parent_path());
  dir.write(path, bytes);
}


// The compilers the program registers, in its order.
inline void add_program_compilers(DataCompiler& compiler) {
  compiler.add_compiler("config", 2, 0, config_resource::compile);
  compiler.add_copy_compiler("ini");
  compiler.set_plain_copy("ini");
  compiler.add_compiler("package", 6, 0, package_resource::compile);
  compiler.add_compiler("package", "unit", 6, 0, package_resource::compile_from_unit);
}

}  // namespace tundra::test
