#include "fuzz/engine/renderer/shader_library_fuzz_target.h"

#include <cstring>

#include "engine/renderer/render_globals.h"
#include "foundation/config/dynamic_config_value.h"
#include "engine/renderer/shader.h"
#include "engine/renderer/shader_library_io.h"
#include "engine/renderer/shader_manager.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/memory_globals.h"
#include "fuzz/support/fuzz_support.h"
#include "tests/support/recording_render_device.h"

namespace tundra {

namespace {

// What the device copies into a stage's constant buffers lies inside the data block: each bound
// local buffer's binding size from the offset its slot holds.
void check_device_copies(const CompiledShader& shader, const ShaderProgram& program, const ShaderData& data) {
  for (const ShaderStage& stage : program.stages) {
    for (const ConstantBufferBinding& b : stage.constant_buffers) {
      const ShaderResource& r = shader._resources[b.resource_index];
      if (r.kind != SHADER_RESOURCE_CONSTANT_BUFFER)
        continue;
      u32 values;
      memcpy(&values, data.data + r.offset + 8, sizeof values);
      if (u64(values) + b.size > shader.instance_size)
        fuzz::finding("device copy", "a constant buffer's values reach past the data block");
    }
  }
}

// Registers the library with a shader manager over a device that records, makes an instance of
// every template, binds an object's matrices into each pass and sets every variable by name.
void bind_library(ShaderLibrary& library, Allocator& a) {
  // The binders look textures up by channel, in the render globals (a replaying test process
  // may have its own).
  struct Globals {
    bool own = render_globals::material_editor() == nullptr;
    explicit Globals(Allocator& a) {
      if (!own)
        return;
      render_globals::init(a);
      render_globals::render_settings().set_empty_object();
      render_globals::render_caps().set_empty_object();
      const char* channels[] = {"diffuse_map", "normal_map"};
      render_globals::set_texture_channels(channels, 2);
    }
    ~Globals() {
      if (own)
        render_globals::shutdown();
    }
  } globals(a);
  test::RecordingRenderDevice device(a);
  ShaderManager manager(device, a);
  // Withdrawn whatever the binding stops at (a fatal error thrown), before the manager and the
  // device check that everything came back.
  struct Registered {
    ShaderManager& manager;
    ShaderLibrary& library;
    bool shaders = false, templates = false;
    ~Registered() noexcept(false) {
      if (templates)
        manager.remove_shader_templates(library._templates);
      if (shaders)
        manager.remove_shaders(library);
    }
  } registered{manager, library};
  manager.add_shaders(library);
  registered.shaders = true;
  manager.add_shader_templates(library._templates);
  registered.templates = true;
  Matrix4x4 m;
  for (u32 i = 0; i < 16; ++i)
    m.v[i] = f32(i);
  const f32 values[3] = {1.f, 2.f, 3.f};
  for (const ShaderTemplate& t : library._templates) {
    struct Instance {
      ShaderInstance instance;
      ~Instance() { instance.release(); }
    } made{ShaderInstance(a)};
    ShaderInstance& instance = made.instance;
    if (manager.init_shader_instance(t.name, instance)) {
      for (u32 pass = 0; pass < CompiledShader::MAX_PASSES; ++pass) {
        const ShaderInstanceEntry e = instance.pass(pass);
        if (!e.shader || !e.data || !e.shader->_program)
          continue;
        const CompiledShader& shader = *e.shader->_program;
        e.shader->_binder.execute(*e.data, m, m, m, nullptr, nullptr);
        for (const ConstantBufferLayout& layout : shader._constant_buffers) {
          for (const ShaderVariable& v : layout._variables) {
            instance.set_scalar(v.name, values[0]);
            instance.set_vector2(v.name, values[0], values[1]);
            instance.set_vector3(v.name, values[0], values[1], values[2]);
          }
        }
        if (shader.programs) {
          for (const ShaderProgram& program : *shader.programs)
            check_device_copies(shader, program, *e.data);
        }
      }
    }
  }
}

}  // namespace

int fuzz_shader_library_reader(const uint8_t* data, size_t size) {
  using namespace fuzz;
  if (size > 1u << 20)
    return 0;
  // The shader manager's scratch memory comes from the process-wide allocator set.
  if (!default_allocator())
    memory_globals_init();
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
      // Bound where the reporter returns, as the runtime goes on: a library the reader accepts
      // may still be refused by the manager (a global buffer laid out otherwise), and the binding
      // must then stay inside its blocks. Thrown, such an error would leave the registration half
      // done, which the runtime never does.
      if (error_mode() != ERROR_MODE_THROW)
        bind_library(library, a);
    }
  });
  return 0;
}

}  // namespace tundra
