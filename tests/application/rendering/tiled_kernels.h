#pragma once

#include "engine/renderer/shader_manager.h"
#include "tests/support/shader_library_builder.h"

namespace tundra::test {

// Tiled-lighting kernels for the recording device: "tiled" declares the light count and three
// arrays of `capacity` lights; "tiled_short" holds one colour fewer; "tiled_bare" declares no light
// variable at all. Their "Lights" buffers are laid out as the shader compiler lays them out:
// every variable starts on a 16-byte boundary and array elements are 16 bytes apart. Added to
// the manager while the object lives, drawn in layer configuration 0 with the pass key given.
class TiledKernels {
public:
  static constexpr u32 STEP = 16;

  TiledKernels(Allocator& a, ShaderManager& manager, u64 pass_key, u32 capacity = 4)
      : _manager(manager), _builder(a) {
    kernel("tiled", capacity, capacity);
    kernel("tiled_short", capacity, capacity - 1);
    _builder.shader("tiled_bare");
    _builder.templ("tiled_bare", {{"default", {{"tiled_bare", ""}}}});
    _library = &_builder.finish();
    for (CompiledShader& s : _library->_shaders) {
      s._passes[0].pass_keys[0] = pass_key;
      if (s._constant_buffers.size() == 0)
        continue;
      u32 at = 0;
      for (ShaderVariable& v : s._constant_buffers[0]._variables) {
        v.offset = at;
        at += v.elements ? STEP * v.elements : STEP;
      }
      s._constant_buffers[0].size = at - 4;  // the last element's fourth float is not in the buffer
      s.instance_size = ConstantBufferLayout::compute(s._resources, s._constant_buffers);
    }
    manager.add_shaders(*_library);
    manager.add_shader_templates(_library->_templates);
  }
  ~TiledKernels() {
    _manager.remove_shaders(*_library);
    _manager.remove_shader_templates(_library->_templates);
  }
  TiledKernels(const TiledKernels&) = delete;
  TiledKernels& operator=(const TiledKernels&) = delete;

  // The floats of an instance's light buffer, and how many there are.
  static f32* lights(const ShaderData& data) {
    const VariableLocation at = ShaderInstance::find_variable("Lights", "n_lights", data);
    return reinterpret_cast<f32*>(at.values + at.offset);
  }
  static u32 light_floats(const ShaderData& data) { return data.constant_buffers[0].size / 4; }

private:
  void kernel(const char* name, u32 lights, u32 colors) {
    CompiledShader& s = _builder.shader(name);
    _builder.texture(s, "light_accumulation");
    ConstantBufferLayout& b = _builder.buffer(s, "Lights");
    _builder.variable(b, "n_lights", SHADER_VARIABLE_SCALAR);
    _builder.variable(b, "light_positions", SHADER_VARIABLE_VECTOR3_ARRAY, lights);
    _builder.variable(b, "light_colors", SHADER_VARIABLE_VECTOR3_ARRAY, colors);
    _builder.variable(b, "light_screen_spheres", SHADER_VARIABLE_VECTOR3_ARRAY, lights);
    _builder.templ(name, {{"default", {{name, ""}}}});
  }

  ShaderManager& _manager;
  ShaderLibraryBuilder _builder;
  ShaderLibrary* _library = nullptr;
};

}  // namespace tundra::test
