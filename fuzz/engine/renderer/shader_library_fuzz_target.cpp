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
        const CompiledShader& shader = library._shaders[i];
        if (library._programs[i].size() != shader._passes.size() ||
            library._programs[i].size() > CompiledShader::MAX_PASSES)
          finding("passes", "programs do not match the passes");
        const u32 resources = shader._resources.size();
        for (const ShaderResource& r : shader._resources) {
          if (r.kind >= SHADER_RESOURCE_OTHER)
            finding("resources", "a resource kind without a slot was accepted");
        }
        for (const ShaderProgram& program : library._programs[i]) {
          for (const ShaderStage& stage : program.stages) {
            for (const ConstantBufferBinding& b : stage.constant_buffers) {
              if (b.resource_index >= resources)
                finding("bindings", "a constant buffer binding names no resource");
            }
            for (const Vector<ResourceBinding>* list : {&stage.resources, &stage.unordered_access_views}) {
              for (const ResourceBinding& b : *list) {
                if (b.resource_index >= resources)
                  finding("bindings", "a resource binding names no resource");
              }
            }
          }
        }
      }
    }
  });
  return 0;
}

}  // namespace tundra
