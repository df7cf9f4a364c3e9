#include "fuzz/engine/renderer/shader_library_fuzz_target.h"

#include "engine/renderer/shader_library_io.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "fuzz/support/fuzz_support.h"

namespace tundra {

int fuzz_shader_library_reader(const uint8_t* data, size_t size) {
  using namespace fuzz;
  if (size > 1u << 20)
    return 0;
  const std::initializer_list<const char*> known = {
      "Assertion failed: _wanted_version == _actual_version\nversion error", "Shader library fuzz is damaged: ",
      "Assertion failed: n <= _size - _position\nReading past end of file"};
  in_both_modes(known, [&](Allocator& a) {
    ShaderLibrary library(a);
    InputArchive archive(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(data, u32(size)), a), a);
    const bool ok = serialize(archive, library, "fuzz");
    if (!ok && (!library._shaders.empty() || !library._programs.empty() || !library._templates.empty()))
      finding("refusal", "a refused library kept records");
    if (ok) {
      if (library._programs.size() != library._shaders.size())
        finding("programs", "program lists do not match the shaders");
      for (u32 i = 0; i < library._shaders.size(); ++i) {
        if (library._programs[i].size() != library._shaders[i]._passes.size() ||
            library._programs[i].size() > CompiledShader::MAX_PASSES)
          finding("passes", "programs do not match the passes");
      }
    }
  });
  return 0;
}

}  // namespace tundra
