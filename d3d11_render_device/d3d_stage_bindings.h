#pragma once

#include "d3d11_render_device/d3d_constant_buffer_manager.h"
#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"
#include "platform/gpu/device.h"

namespace tundra {

class D3DContext;
class D3DResourceManager;
class D3DRenderDevice;
struct CompiledShader;
struct D3DSamplerEntry;
struct D3DSamplerState;
struct ShaderStage;

// What one stage of a pass binds for each batch: its constant buffers refilled from the batch's
// shader data, its textures and buffers resolved by handle, its unordered-access views (bound
// only by the compute stage), and its samplers whenever its shader is set. Device arrays are
// indexed by bind point, so each kind's array spans the highest bind point used, gaps null.
struct D3DStageBindings {
  explicit D3DStageBindings(D3DResourceManager& manager);

  // False, after a fatal error naming the register, when a binding lies beyond the slots the
  // stage has: the pass then goes without the stage.
  bool init(gpu::ShaderStageKind kind, const ShaderStage* stage, const Vector<D3DSamplerEntry>& pass_samplers);
  void destroy();

  // shader: the compiled shader the data is laid out for (its resource list); data: the block
  // of resource slots and local constant-buffer values.
  void bind(D3DContext& context, const CompiledShader& shader, const u8* data) const;
  void apply_samplers(D3DContext& context) const;

  gpu::ShaderStageKind kind = gpu::ShaderStageKind::VERTEX;
  D3DRenderDevice* device = nullptr;
  D3DConstantBufferManager* constant_buffers;
  Vector<ConstantBufferInstance> instances;  // one per constant-buffer binding
  const ShaderStage* stage = nullptr;
  Vector<D3DSamplerState*> samplers;  // one per sampler binding: the pass's block of its name
  Vector<u8> srgb;                    // one per resource binding: its same-named sampler's flag
  // Array lengths per kind: the highest bind point plus its count.
  u32 constant_buffer_slots = 0, resource_slots = 0, uav_slots = 0, sampler_slots = 0;

private:
  void bind_constant_buffers(D3DContext& context, const CompiledShader& shader, const u8* data) const;
  void bind_resources(D3DContext& context, const CompiledShader& shader, const u8* data) const;
  void bind_unordered_access_views(D3DContext& context, const CompiledShader& shader, const u8* data) const;
};

}  // namespace tundra
