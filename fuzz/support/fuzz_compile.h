#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/shared_ptr.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "fuzz/support/fuzz_scratch.h"
#include "fuzz/support/fuzz_support.h"

// The targets that compile sources: inputs that hold several files, a source tree of their own,
// one compile as the data compiler runs it, and the load of what it made.
namespace tundra::fuzz {

// The next part of an input that holds several files: up to the next NUL byte, or the rest.
inline std::string next_part(const uint8_t*& at, const uint8_t* end) {
  if (at == end)
    return std::string();  // an empty input may have no bytes at all
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(at, 0, size_t(end - at)));
  const uint8_t* stop = nul ? nul : end;
  std::string part(reinterpret_cast<const char*>(at), size_t(stop - at));
  at = nul ? nul + 1 : end;
  return part;
}

inline void write_part(const std::string& path, const std::string& text) {
  write_input(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// An empty source tree and data directory of the scratch directory.
struct ScratchTree {
  explicit ScratchTree(const char* name)
      : folder(fresh_folder(name)), sources(folder + "/source"), data(folder + "/data") {
    std::filesystem::create_directories(sources);
    std::filesystem::create_directories(data);
  }
  std::string folder, sources, data;
};

// Compiles the source at path (below the tree's sources) with the compile function, as a compile
// run does, and hands what it made to use(out, params); the bytes are freed after. A compile that stops
// at a fatal error throws in the throwing mode; where the reporter returns, it may make nothing.
template <class Use>
void compile_source(const ScratchTree& tree, const std::string& path, CompileFunction compile, Allocator& a,
                    Use&& use) {
  DataCompiler compiler(String(a, tree.sources.c_str()), String(a, tree.data.c_str()), String(), "win32", a);
  DataCompileParams params(compiler, compiler, compiler.platform());
  params.set_source_path(String(a, path.c_str()));
  CompileOutput out;
  compile(params, out);
  if (!out.data)
    return;
  struct Freed {
    Allocator& a;
    void* data;
    ~Freed() { a.deallocate(data); }
  } freed{params.allocator(), out.data};
  use(out, params);
}

using LoadFunction = void* (*)(void*, const IdString64*, InputArchive&, Allocator&, void*);

// What a compile made, loaded with the type's load callback: a refusal is a finding, for a
// compile must make what the runtime loads.
inline void* load_compiled(LoadFunction load, const CompileOutput& out, Allocator& a, void* context = nullptr) {
  const IdString64 name("fuzz/x");
  ErrorModeScope throwing(ERROR_MODE_THROW);
  try {
    InputArchive in(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(out.data, out.size), a), a);
    return load(nullptr, &name, in, a, context);
  } catch (const std::runtime_error& e) {
    if (!skipped(e.what()))
      finding("a compiled resource was refused", e.what());
  }
  return nullptr;
}

}  // namespace tundra::fuzz
