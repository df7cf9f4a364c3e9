#pragma once

#include "d3d11_render_device/d3d_resource_manager.h"
#include "engine/renderer/shader_library.h"

namespace tundra {

// State blocks: a device state object borrowed from the manager's cache and the description it
// was made from. Each block starts from the engine's default description and takes a pass's
// render states (or a sampler's states) entry by entry, keyed by the numbers compiled libraries
// store; a later entry for a key overrides an earlier one and unknown keys are ignored.
struct D3DRasterizerState {
  static const gpu::RasterizerDesc DEFAULT;
  void create(const Vector<RenderState>& states, D3DResourceManager& manager);

  gpu::RasterizerState* state = nullptr;
  gpu::RasterizerDesc desc = DEFAULT;
};

// The stencil reference and depth bounds are kept as the library gave them; the executor binds
// stencil reference 0 and applies no depth bounds.
struct D3DDepthStencilState {
  static const gpu::DepthStencilDesc DEFAULT;
  void create(const Vector<RenderState>& states, D3DResourceManager& manager);

  gpu::DepthStencilState* state = nullptr;
  gpu::DepthStencilDesc desc = DEFAULT;
  RenderStateValue stencil_ref{RenderStateValue::UNSET, 0, {}};
  bool depth_bounds_enable = false;
  RenderStateValue depth_bounds_min{RenderStateValue::LITERAL, 0x00000000u, {}};  // 0.0
  RenderStateValue depth_bounds_max{RenderStateValue::LITERAL, 0x3f800000u, {}};  // 1.0
};

// Per colour target, whether the target is written through its sRGB view.
struct D3DBlendState {
  static const gpu::BlendDesc DEFAULT;
  void create(const Vector<RenderState>& states, D3DResourceManager& manager);

  RenderStateValue sample_mask{RenderStateValue::UNSET, 0xffffffffu, {}};
  gpu::BlendState* state = nullptr;
  gpu::BlendDesc desc = DEFAULT;
  bool srgb[8] = {};
};

// srgb: textures of the sampler's name are read through their sRGB view.
struct D3DSamplerState {
  static const gpu::SamplerDesc DEFAULT;
  void create(const Vector<RenderState>& states, D3DResourceManager& manager);

  gpu::SamplerState* state = nullptr;
  gpu::SamplerDesc desc = DEFAULT;
  bool srgb = false;
};

struct D3DSamplerEntry {
  IdString32 name;
  D3DSamplerState* sampler;
};

// One pass of a shader program on the device: its stages by gpu::ShaderStageKind (null where the
// pass has none), its three state blocks and its sampler blocks in the program's order.
struct D3DShaderPass {
  explicit D3DShaderPass(D3DResourceManager& manager) : allocator(&manager), samplers(manager) {}

  // Builds the pass from the program: samplers, stages (slot 1 as the domain stage, slot 2 as
  // the hull stage), then the rasterizer, depth-stencil and blend blocks.
  void create(const ShaderProgram& program);
  // Drops the pass's uses of shader objects and frees what it holds.
  void destroy();

  D3DShaderStage* stage(gpu::ShaderStageKind kind) const { return stages[u32(kind)]; }
  D3DShaderStage* vertex() const { return stage(gpu::ShaderStageKind::VERTEX); }

  D3DResourceManager* allocator;
  D3DRenderDevice* device = nullptr;
  D3DShaderStage* stages[u32(gpu::ShaderStageKind::COUNT)] = {};
  D3DRasterizerState* rasterizer = nullptr;
  D3DDepthStencilState* depth_stencil = nullptr;
  D3DBlendState* blend = nullptr;
  Vector<D3DSamplerEntry> samplers;
};

// A compiled shader on the device: one pass per program, in pass order.
class D3DShader {
public:
  explicit D3DShader(D3DResourceManager& manager) : _manager(&manager), _passes(manager) {}

  void create(D3DRenderDevice* device, const CompiledShader* shader);
  void destroy();

  // Where a batch's sort key holds its pass number: 1, bits 52 to 54; otherwise bits 0 to 2.
  u32 pass_index_source() const { return _pass_index_source; }
  u32 pass_count() const { return _passes.size(); }
  // Pass numbers run from 1.
  D3DShaderPass* pass(u32 number) const { return _passes[number - 1]; }
  const CompiledShader* compiled_shader() const { return _compiled; }

private:
  D3DResourceManager* _manager;
  Vector<D3DShaderPass*> _passes;
  u32 _pass_index_source = 0;
  const CompiledShader* _compiled = nullptr;
};

}  // namespace tundra
