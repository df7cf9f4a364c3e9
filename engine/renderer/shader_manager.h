#pragma once

#include <functional>

#include "engine/renderer/constant_buffer.h"
#include "engine/renderer/shader.h"
#include "foundation/collection/sort_map.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

class RenderDevice;
class RenderResourceContext;

// Turns loaded shader libraries into Shader render resources and hands out shader instances by
// template name. Keeps the shaders by compiled-shader id, the templates by name (each a list of
// passes naming the shader that runs in it), the pass names (a name's index is its pass index
// everywhere) and the global constant buffers shared by every program that binds their name.
//
// Libraries are added and removed on the main thread while the render thread is idle; instances
// are made on either thread.
class ShaderManager : public TraceAllocator {
public:
  // Runs a filled resource context on the device; the render interface posts it to the render
  // thread and waits, as only that thread touches the GPU. Null: the device's update_resources.
  using ContextExecutor = std::function<void(RenderResourceContext&)>;

  ShaderManager(RenderDevice& device, Allocator& backing, ContextExecutor executor = nullptr);
  ~ShaderManager() override;

  // Creates a Shader for every new compiled shader of the library and re-points the existing ones
  // (a reload), keeping their users' data by variable name. `replaced`, the library this one
  // replaces (null for a first load): its shaders that the new library lacks lose their program
  // and resource. The replaced library must stay loaded until this returns.
  void add_shaders(ShaderLibrary& library, const ShaderLibrary* replaced = nullptr);
  void remove_shaders(const ShaderLibrary& library);
  void add_shader_templates(const Vector<ShaderTemplate>& templates);
  void remove_shader_templates(const Vector<ShaderTemplate>& templates);

  // Sets the instance up from the named template, carrying values of matching variables over
  // pass by pass. An unknown name is the fatal error "Can't find shader template: %s"; where the
  // reporter returns, false with the instance unchanged.
  bool init_shader_instance(IdString32 template_name, ShaderInstance& instance);

  // Global constant buffers: added by name with the layout every program must agree on.
  GlobalConstantBuffer& add_global_constant_buffer(IdString32 name, const ConstantBufferLayout& layout);
  void remove_global_constant_buffer(IdString32 name);
  // Fills every global buffer for one rendered view.
  void update_global_constant_buffers(const ViewData& view);

  Shader* shader(IdString32 compiled_shader) const;
  const Vector<IdString32>& pass_names() const { return _pass_names; }
  u32 global_constant_buffer_count() const { return _global_constant_buffers.size(); }
  const GlobalConstantBuffer* global_constant_buffer(IdString32 name) const;

  // A template as the manager keeps it.
  struct TemplateEntry {
    explicit TemplateEntry(Allocator& a) : passes(a) {}
    bool initialized = false;
    Vector<ShaderInstanceEntry> passes;  // by pass index; data always null here
  };

private:
  void execute(RenderResourceContext& context);
  void add_global_buffers(CompiledShader& program);
  void remove_global_buffers(const CompiledShader& program);
  u32 pass_index(IdString32 name);

  RenderDevice* _device;
  ContextExecutor _executor;
  SortMap<u32, Shader*> _programs;
  Vector<IdString32> _pass_names;
  SortMap<IdString32, TemplateEntry> _templates;
  SortMap<IdString32, GlobalConstantBuffer*> _global_constant_buffers;
};

}  // namespace tundra
