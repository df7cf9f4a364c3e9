/*
 * Turns a compiled shader into what the device draws with: one pass per program, holding its
 * samplers, its shader stages and three blocks of fixed-function state. Each state block lays a
 * list of key and value pairs over the description it already holds, then asks the resource
 * manager for the shared state object that matches the result. Samplers are built before the
 * stages, because the stage bindings are initialised with them. Teardown gives shader objects and
 * input layouts back to the manager, while state objects are only borrowed and are left alone.
 */
#include "d3d11_render_device/d3d_shader.h"

#include <cfloat>
#include <cstdio>
#include <cstring>

#include "d3d11_render_device/d3d_stage_bindings.h"

namespace tundra {

namespace {

// Reinterprets the bits rather than converting the number: 0x3f800000 gives 1.0, where a cast
// would give 1065353216.0.
f32 as_float(u32 bits) {
  f32 f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

// Each target has to be filled in, since a zeroed description would leave the write mask at 0 and
// no colour would reach the target.
gpu::BlendDesc default_blend() {
  gpu::BlendDesc d{};
  for (gpu::RenderTargetBlendDesc& t : d.render_target)
    t = {false, gpu::BLEND_ONE, gpu::BLEND_ZERO, gpu::BLEND_OP_ADD, gpu::BLEND_ONE, gpu::BLEND_ZERO,
         gpu::BLEND_OP_ADD, gpu::COLOR_WRITE_ALL};
  return d;
}

// Only factors that read alpha (or none) mean the same for the alpha channel; a colour factor
// there would not, so the alpha factor keeps its own value.
bool carries_to_alpha(gpu::Blend b) {
  switch (b) {
  case gpu::BLEND_ONE:
  case gpu::BLEND_SRC_ALPHA:
  case gpu::BLEND_INV_SRC_ALPHA:
  case gpu::BLEND_DEST_ALPHA:
  case gpu::BLEND_INV_DEST_ALPHA:
  case gpu::BLEND_SRC_ALPHA_SAT:
  case gpu::BLEND_SRC1_ALPHA:
  case gpu::BLEND_INV_SRC1_ALPHA:
    return true;
  default:
    return false;
  }
}

// field is the key's distance from the first key of its face, 0 to 3, so both faces share this one
// mapping.
void set_face(gpu::DepthStencilOpDesc& face, u32 field, u32 value) {
  switch (field) {
  case 0:
    face.stencil_fail_op = gpu::StencilOp(value);
    break;
  case 1:
    face.stencil_depth_fail_op = gpu::StencilOp(value);
    break;
  case 2:
    face.stencil_pass_op = gpu::StencilOp(value);
    break;
  default:
    face.stencil_func = gpu::ComparisonFunc(value);
    break;
  }
}

// The program's stage slots as stage kinds: slot 1 holds the domain stage and slot 2 the hull.
constexpr gpu::ShaderStageKind SLOT_KINDS[STAGE_SLOT_COUNT] = {
    gpu::ShaderStageKind::VERTEX,   gpu::ShaderStageKind::DOMAIN, gpu::ShaderStageKind::HULL,
    gpu::ShaderStageKind::GEOMETRY, gpu::ShaderStageKind::PIXEL,  gpu::ShaderStageKind::COMPUTE};

gpu::Shader* acquire_shader(D3DResourceManager& m, gpu::ShaderStageKind kind, const Vector<u8>& bytecode) {
  switch (kind) {
  case gpu::ShaderStageKind::VERTEX:
    return m.vertex_shader(bytecode);
  case gpu::ShaderStageKind::HULL:
    return m.hull_shader(bytecode);
  case gpu::ShaderStageKind::DOMAIN:
    return m.domain_shader(bytecode);
  case gpu::ShaderStageKind::GEOMETRY:
    return m.geometry_shader(bytecode);
  case gpu::ShaderStageKind::PIXEL:
    return m.pixel_shader(bytecode);
  default:
    return m.compute_shader(bytecode);
  }
}

// kind must be the one the shader was acquired with, as the manager keeps a separate cache with
// its own use counts for each stage.
void release_shader(D3DResourceManager& m, gpu::ShaderStageKind kind, gpu::Shader* shader) {
  switch (kind) {
  case gpu::ShaderStageKind::VERTEX:
    return m.release_vertex_shader(shader);
  case gpu::ShaderStageKind::HULL:
    return m.release_hull_shader(shader);
  case gpu::ShaderStageKind::DOMAIN:
    return m.release_domain_shader(shader);
  case gpu::ShaderStageKind::GEOMETRY:
    return m.release_geometry_shader(shader);
  case gpu::ShaderStageKind::PIXEL:
    return m.release_pixel_shader(shader);
  default:
    return m.release_compute_shader(shader);
  }
}

}  // namespace

// The scissor test is on here, so a pass that leaves key 7 out is clipped to the scissor
// rectangles bound on the context.
const gpu::RasterizerDesc D3DRasterizerState::DEFAULT = {
    gpu::FILL_SOLID, gpu::CULL_BACK, true, 0, 0.f, 0.f, true, true, false, false};

// Stencil is off, and its operations keep the buffer while the test passes, so switching on key 13
// alone changes no pixel.
const gpu::DepthStencilDesc D3DDepthStencilState::DEFAULT = {
    true,
    1,
    gpu::COMPARISON_LESS_EQUAL,
    false,
    0xff,
    0xff,
    {gpu::STENCIL_OP_KEEP, gpu::STENCIL_OP_KEEP, gpu::STENCIL_OP_KEEP, gpu::COMPARISON_ALWAYS},
    {gpu::STENCIL_OP_KEEP, gpu::STENCIL_OP_KEEP, gpu::STENCIL_OP_KEEP, gpu::COMPARISON_ALWAYS}};

// Built once at start-up.
const gpu::BlendDesc D3DBlendState::DEFAULT = default_blend();

// The anisotropy of 16 matters only once key 0 picks an anisotropic filter, and the two extreme
// LOD limits amount to no clamping.
const gpu::SamplerDesc D3DSamplerState::DEFAULT = {gpu::FILTER_MIN_MAG_MIP_LINEAR,
                                                   gpu::TEXTURE_ADDRESS_WRAP,
                                                   gpu::TEXTURE_ADDRESS_WRAP,
                                                   gpu::TEXTURE_ADDRESS_WRAP,
                                                   0.f,
                                                   16,
                                                   gpu::COMPARISON_NEVER,
                                                   {0.f, 0.f, 0.f, 0.f},
                                                   -FLT_MAX,
                                                   FLT_MAX};

// The list is the program's whole render state list, so keys outside 0 to 9 belong to the other
// blocks and are skipped. A key that is absent keeps what desc held, and of a repeated key the
// last value wins. Values arrive as raw 32-bit words, and the key alone decides whether one is
// read as a flag, an enum, an integer or float bits.
void D3DRasterizerState::create(const Vector<RenderState>& states, D3DResourceManager& manager) {
  gpu::RasterizerDesc d = desc;
  for (const RenderState& s : states) {
    const u32 v = s.value.value;
    switch (s.key) {
    case 0:
      d.fill_mode = gpu::FillMode(v);
      break;
    case 1:
      d.cull_mode = gpu::CullMode(v);
      break;
    case 2:
      d.front_counter_clockwise = v != 0;
      break;
    case 3:
      d.depth_bias = i32(v);
      break;
    case 4:
      d.depth_bias_clamp = as_float(v);
      break;
    case 5:
      d.slope_scaled_depth_bias = as_float(v);
      break;
    case 6:
      d.depth_clip_enable = v != 0;
      break;
    case 7:
      d.scissor_enable = v != 0;
      break;
    case 8:
      d.multisample_enable = v != 0;
      break;
    case 9:
      d.antialiased_line_enable = v != 0;
      break;
    default:
      break;
    }
  }
  desc = d;
  state = manager.rasterizer_state(desc);
}

void D3DDepthStencilState::create(const Vector<RenderState>& states, D3DResourceManager& manager) {
  gpu::DepthStencilDesc d = desc;
  for (const RenderState& s : states) {
    const u32 v = s.value.value;
    switch (s.key) {
    case 10:
      d.depth_enable = v != 0;
      break;
    case 11:
      d.depth_write_mask = v != 0 ? 1 : 0;
      break;
    case 12:
      d.depth_func = gpu::ComparisonFunc(v);
      break;
    case 13:
      d.stencil_enable = v != 0;
      break;
    case 14:
      d.stencil_read_mask = u8(v);
      break;
    case 15:
      d.stencil_write_mask = u8(v);
      break;
    // Four keys per face, in the order set_face expects: key 18 is field 2 of the front face, its
    // pass operation, and key 22 is the same field of the back face.
    case 16:
    case 17:
    case 18:
    case 19:
      set_face(d.front_face, s.key - 16, v);
      break;
    case 20:
    case 21:
    case 22:
    case 23:
      set_face(d.back_face, s.key - 20, v);
      break;
    // The stencil reference and the depth bounds are not part of the device description. They stay
    // in this block, so two blocks that differ only in them share one state object.
    case 24:
      stencil_ref = s.value;
      break;
    case 25:
      depth_bounds_enable = v != 0;
      break;
    case 26:
      depth_bounds_min = s.value;
      break;
    case 27:
      depth_bounds_max = s.value;
      break;
    default:
      break;
    }
  }
  desc = d;
  state = manager.depth_stencil_state(desc);
}

void D3DBlendState::create(const Vector<RenderState>& states, D3DResourceManager& manager) {
  gpu::BlendDesc d = desc;
  bool separate_alpha[8] = {};
  for (const RenderState& s : states) {
    const u32 v = s.value.value;
    const u32 k = s.key;
    if (k == 28) {
      d.alpha_to_coverage_enable = v != 0;
    } else if (k == 29) {
      d.independent_blend_enable = v != 0;
    } else if (k >= 30 && k < 102) {
      // Keys 30 to 101 are nine fields of eight targets each, grouped by field. Key 47 is offset
      // 17: 17 % 8 picks target 1 and 17 / 8 picks field 2, the destination factor.
      gpu::RenderTargetBlendDesc& t = d.render_target[(k - 30) % 8];
      switch ((k - 30) / 8) {
      case 0:
        t.blend_enable = v != 0;
        break;
      case 1:
        t.src_blend = gpu::Blend(v);
        break;
      case 2:
        t.dest_blend = gpu::Blend(v);
        break;
      case 3:
        t.blend_op = gpu::BlendOp(v);
        break;
      case 4:
        // Only noted here and applied after the loop, because the list may give this flag before
        // or after the factors it governs.
        separate_alpha[(k - 30) % 8] = v != 0;
        break;
      case 5:
        t.src_blend_alpha = gpu::Blend(v);
        break;
      case 6:
        t.dest_blend_alpha = gpu::Blend(v);
        break;
      case 7:
        t.blend_op_alpha = gpu::BlendOp(v);
        break;
      default:
        t.render_target_write_mask = u8(v);
        break;
      }
    } else if (k == 102) {
      sample_mask = s.value;
    } else if (k >= 103 && k < 111) {
      srgb[k - 103] = v != 0;
    }
  }
  // A target without separate alpha takes its alpha blend from its colour blend, overwriting an
  // alpha operation given in the list. With SRC_ALPHA and INV_SRC_ALPHA both factors carry over; a
  // source factor of DEST_COLOR does not, so the alpha source factor stays as it was, ONE by
  // default.
  if (d.independent_blend_enable) {
    for (u32 n = 0; n < 8; ++n) {
      if (separate_alpha[n])
        continue;
      gpu::RenderTargetBlendDesc& t = d.render_target[n];
      if (carries_to_alpha(t.src_blend))
        t.src_blend_alpha = t.src_blend;
      if (carries_to_alpha(t.dest_blend))
        t.dest_blend_alpha = t.dest_blend;
      t.blend_op_alpha = t.blend_op;
    }
  } else if (!separate_alpha[0]) {
    // Without independent blending the device uses target 0 for all targets, so its alpha settings
    // are spread over all eight and the separate alpha flags of targets 1 to 7 have no effect.
    const gpu::RenderTargetBlendDesc t0 = d.render_target[0];
    const gpu::Blend src = carries_to_alpha(t0.src_blend) ? t0.src_blend : t0.src_blend_alpha;
    const gpu::Blend dest = carries_to_alpha(t0.dest_blend) ? t0.dest_blend : t0.dest_blend_alpha;
    for (gpu::RenderTargetBlendDesc& t : d.render_target) {
      t.src_blend_alpha = src;
      t.dest_blend_alpha = dest;
      t.blend_op_alpha = t0.blend_op;
    }
  }
  desc = d;
  state = manager.blend_state(desc);
}

// Sampler lists number their keys from 0 on their own: key 0 is the filter here but the fill mode
// in a render state list, so the two kinds of list cannot be swapped.
void D3DSamplerState::create(const Vector<RenderState>& states, D3DResourceManager& manager) {
  gpu::SamplerDesc d = desc;
  for (const RenderState& s : states) {
    const u32 v = s.value.value;
    switch (s.key) {
    case 0:
      d.filter = gpu::Filter(v);
      break;
    case 1:
      d.address_u = gpu::TextureAddressMode(v);
      break;
    case 2:
      d.address_v = gpu::TextureAddressMode(v);
      break;
    case 3:
      d.address_w = gpu::TextureAddressMode(v);
      break;
    case 4:
      d.mip_lod_bias = as_float(v);
      break;
    case 5:
      d.max_anisotropy = v;
      break;
    case 6:
      d.comparison_func = gpu::ComparisonFunc(v);
      break;
    case 7:
    case 8:
    case 9:
    case 10:
      d.border_color[s.key - 7] = as_float(v);
      break;
    case 11:
      d.min_lod = as_float(v);
      break;
    case 12:
      d.max_lod = as_float(v);
      break;
    case 13:
      // Kept beside the description, so it plays no part in which sampler state object is shared.
      srgb = v != 0;
      break;
    default:
      break;
    }
  }
  desc = d;
  state = manager.sampler_state(desc);
}

// A stage that cannot be made is left out and the rest of the pass is still built, so users of
// stages have to expect null entries.
void D3DShaderPass::create(const ShaderProgram& program) {
  D3DResourceManager& m = *allocator;
  for (const SamplerState& s : program._sampler_states) {
    D3DSamplerState* block = m.make_new<D3DSamplerState>();
    samplers.push_back({s.name, block});
    block->create(s._states, m);
  }
  for (u32 slot = 0; slot < STAGE_SLOT_COUNT; ++slot) {
    const ShaderStage& data = program.stages[slot];
    if (data.bytecode.empty())
      continue;
    const gpu::ShaderStageKind kind = SLOT_KINDS[slot];
    gpu::Shader* shader = acquire_shader(m, kind, data.bytecode);
    if (!shader)
      continue;
    auto* bindings = m.make_new<D3DStageBindings>(m);
    bindings->device = device;
    // On failure the steps so far are undone here, including the use counted by acquire_shader,
    // because destroy only sees what was stored in stages.
    if (!bindings->init(kind, &data, samplers)) {
      bindings->destroy();
      m.make_delete(bindings);
      release_shader(m, kind, shader);
      continue;
    }
    auto* stage = m.make_new<D3DShaderStage>();
    *stage = {&m, device, &data, shader, bindings};
    // Indexed by kind and not by program slot, as the two orders differ for hull and domain.
    // destroy relies on this when it turns the index back into a kind.
    stages[u32(kind)] = stage;
  }
  rasterizer = m.make_new<D3DRasterizerState>();
  // All three blocks read the same list; their key ranges, 0 to 9, 10 to 27 and 28 to 110, do not
  // overlap.
  rasterizer->create(program._render_states, m);
  depth_stencil = m.make_new<D3DDepthStencilState>();
  depth_stencil->create(program._render_states, m);
  blend = m.make_new<D3DBlendState>();
  blend->create(program._render_states, m);
}

void D3DShaderPass::destroy() {
  D3DResourceManager& m = *allocator;
  // Only the blocks are freed, as the state objects they point to live as long as the manager.
  m.make_delete(rasterizer);
  m.make_delete(depth_stencil);
  m.make_delete(blend);
  rasterizer = nullptr;
  depth_stencil = nullptr;
  blend = nullptr;
  for (u32 k = 0; k < u32(gpu::ShaderStageKind::COUNT); ++k) {
    D3DShaderStage* stage = stages[k];
    if (!stage)
      continue;
    // Has to happen while the stage still exists: layouts are looked up by its address, which a
    // later stage may be given.
    m.forget_input_layouts(stage);
    release_shader(m, gpu::ShaderStageKind(k), stage->shader);
    stage->bindings->destroy();
    m.make_delete(stage->bindings);
    m.make_delete(stage);
    stages[k] = nullptr;
  }
  // The samplers go after the stages, whose bindings were initialised with them.
  for (D3DSamplerEntry& e : samplers)
    m.make_delete(e.sampler);
  samplers.set_capacity(0);
}

// Keeps the pointer to the compiled shader, and its stages keep pointers into the programs, so
// that data must outlive this object. A shader without programs ends up with no passes.
void D3DShader::create(D3DRenderDevice* device, const CompiledShader* shader) {
  _compiled = shader;
  _pass_index_source = shader->sort_flag;
  if (!shader->programs)
    return;
  char owner[512];
  snprintf(owner, sizeof owner, "the shader %s%s%s", shader->name.report_name(),
           shader->origin ? " of the shader library " : "", shader->origin ? shader->origin : "");
  _manager->set_shader_owner(owner);
  for (const ShaderProgram& program : *shader->programs) {
    auto* pass = _manager->make_new<D3DShaderPass>(*_manager);
    pass->device = device;
    pass->create(program);
    _passes.push_back(pass);
  }
  // The manager holds only a pointer to the local buffer, so it must be cleared before this
  // function returns.
  _manager->set_shader_owner(nullptr);
}

// Each pass needs its own destroy before it is deleted, since that is where its shader uses go
// back to the manager.
void D3DShader::destroy() {
  for (D3DShaderPass* pass : _passes) {
    pass->destroy();
    _manager->make_delete(pass);
  }
  _passes.set_capacity(0);
}

}  // namespace tundra
