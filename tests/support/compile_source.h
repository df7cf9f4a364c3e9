#pragma once

#include <string>
#include <vector>

#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"

namespace tundra::test {

// One compile of `source` with `compile`, as the data compiler runs it, without a database: the
// bytes it made, and (when `missing` is given) the files it looked for and did not find.
inline std::string compile_source(DataCompiler& compiler, const char* source, CompileFunction compile,
                                  std::vector<std::string>* missing = nullptr) {
  DataCompileParams params(compiler, compiler, compiler.platform());
  params.set_source_path(source);
  CompileOutput out;
  compile(params, out);
  if (missing)
    for (const String& m : params.missing_files())
      missing->push_back(m.c_str());
  std::string bytes(static_cast<const char*>(out.data), out.size);
  params.allocator().deallocate(out.data);
  return bytes;
}

}  // namespace tundra::test
