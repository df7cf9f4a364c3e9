#pragma once

#include "engine/renderer/render_resource.h"
#include "engine/renderer/shader_library.h"

namespace tundra {

// A user's block of constant-buffer values and resource slots for one compiled shader.
struct ShaderData {
  // The compiled shader the block is laid out for: its resource list and instance size.
  const CompiledShader* shader = nullptr;
  // instance_size bytes: every resource's slot at its offset, then the local buffers' values.
  u8* data = nullptr;
  u32 constant_buffer_count = 0;
  const ConstantBufferLayout* constant_buffers = nullptr;
};

// A compiled shader as a render resource (type 9): the device builds its per-pass programs from
// the library record it points to. A null program means the shader is absent (its library was
// reloaded without it); users skip it.
class Shader : public RenderResource {
public:
  Shader() { type = SHADER; }

  const CompiledShader* _program = nullptr;
};

// One pass entry of a shader instance: what a render context's batch draws with.
struct ShaderInstanceEntry {
  Shader* shader = nullptr;
  ShaderData* data = nullptr;
};

}  // namespace tundra
