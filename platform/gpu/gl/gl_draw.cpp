#include <cstring>

#include "foundation/error/log.h"
#include "platform/gpu/command_list.h"
#include "platform/gpu/gl/gl_device.h"

// The immediate context's pipeline state: what is bound, the default states, and the work of a
// draw or dispatch (states applied, bindings resolved through the shaders' tables).
namespace tundra::gpu::gl {

namespace {

constexpr u32 STAGES = u32(ShaderStageKind::COUNT);
constexpr u32 COMPUTE = u32(ShaderStageKind::COMPUTE);

// Comparison numbers follow GL's order from GL_NEVER.
GLenum comparison(ComparisonFunc f) { return GLenum(0x1FF + f); }

GLenum stencil_op(StencilOp op) {
  static constexpr GLenum OPS[] = {GL_KEEP, GL_KEEP,      GL_ZERO,   GL_REPLACE,  GL_INCR,
                                   GL_DECR, GL_INVERT,    GL_INCR_WRAP, GL_DECR_WRAP};
  return OPS[op];
}

GLenum blend_factor(Blend b) {
  switch (b) {
    case BLEND_ZERO: return GL_ZERO;
    case BLEND_ONE: return GL_ONE;
    case BLEND_SRC_COLOR: return GL_SRC_COLOR;
    case BLEND_INV_SRC_COLOR: return GL_ONE_MINUS_SRC_COLOR;
    case BLEND_SRC_ALPHA: return GL_SRC_ALPHA;
    case BLEND_INV_SRC_ALPHA: return GL_ONE_MINUS_SRC_ALPHA;
    case BLEND_DEST_ALPHA: return GL_DST_ALPHA;
    case BLEND_INV_DEST_ALPHA: return GL_ONE_MINUS_DST_ALPHA;
    case BLEND_DEST_COLOR: return GL_DST_COLOR;
    case BLEND_INV_DEST_COLOR: return GL_ONE_MINUS_DST_COLOR;
    case BLEND_SRC_ALPHA_SAT: return GL_SRC_ALPHA_SATURATE;
    case BLEND_BLEND_FACTOR: return GL_CONSTANT_COLOR;
    case BLEND_INV_BLEND_FACTOR: return GL_ONE_MINUS_CONSTANT_COLOR;
    case BLEND_SRC1_COLOR: return GL_SRC1_COLOR;
    case BLEND_INV_SRC1_COLOR: return GL_ONE_MINUS_SRC1_COLOR;
    case BLEND_SRC1_ALPHA: return GL_SRC1_ALPHA;
    case BLEND_INV_SRC1_ALPHA: return GL_ONE_MINUS_SRC1_ALPHA;
    default: return GL_ONE;
  }
}

// The alpha factor of a blend factor: the blend factor's alpha is GL's constant alpha.
GLenum alpha_factor(Blend b) {
  if (b == BLEND_BLEND_FACTOR)
    return GL_CONSTANT_ALPHA;
  if (b == BLEND_INV_BLEND_FACTOR)
    return GL_ONE_MINUS_CONSTANT_ALPHA;
  return blend_factor(b);
}

GLenum blend_op(BlendOp op) {
  static constexpr GLenum OPS[] = {GL_FUNC_ADD, GL_FUNC_ADD, GL_FUNC_SUBTRACT,
                                   GL_FUNC_REVERSE_SUBTRACT, GL_MIN, GL_MAX};
  return OPS[op];
}

const RasterizerDesc DEFAULT_RASTERIZER = {FILL_SOLID, CULL_BACK, false, 0, 0.0f, 0.0f,
                                           true, false, false, false};
const DepthStencilDesc DEFAULT_DEPTH_STENCIL = {
    true, 1, COMPARISON_LESS, false, 0xff, 0xff,
    {STENCIL_OP_KEEP, STENCIL_OP_KEEP, STENCIL_OP_KEEP, COMPARISON_ALWAYS},
    {STENCIL_OP_KEEP, STENCIL_OP_KEEP, STENCIL_OP_KEEP, COMPARISON_ALWAYS}};

BlendDesc default_blend() {
  BlendDesc d{};
  for (RenderTargetBlendDesc& t : d.render_target)
    t = {false, BLEND_ONE, BLEND_ZERO, BLEND_OP_ADD, BLEND_ONE, BLEND_ZERO, BLEND_OP_ADD,
         COLOR_WRITE_ALL};
  return d;
}

GLenum image_format(const View& view) {
  GlFormat g = gl_format(view.format());
  return g.internal;
}

}  // namespace

GlContext::~GlContext() { drop_bindings(); }

void GlContext::drop_bindings() {
  // Bound objects are let go without GL calls: the device may be going away.
  for (Stage& s : _stages) {
    set(s.shader, static_cast<Shader*>(nullptr));
    for (auto*& b : s.constant_buffers)
      set(b, static_cast<Buffer*>(nullptr));
    for (auto*& v : s.resources)
      set(v, static_cast<ShaderResourceView*>(nullptr));
    for (auto*& v : s.samplers)
      set(v, static_cast<SamplerState*>(nullptr));
  }
  for (auto*& u : _uavs)
    set(u, static_cast<UnorderedAccessView*>(nullptr));
  for (auto*& b : _vertex_buffers)
    set(b, static_cast<Buffer*>(nullptr));
  for (auto*& t : _targets)
    set(t, static_cast<RenderTargetView*>(nullptr));
  set(_layout, static_cast<InputLayout*>(nullptr));
  set(_index_buffer, static_cast<Buffer*>(nullptr));
  set(_rasterizer, static_cast<RasterizerState*>(nullptr));
  set(_depth_stencil, static_cast<DepthStencilState*>(nullptr));
  set(_blend, static_cast<BlendState*>(nullptr));
  set(_depth, static_cast<DepthStencilView*>(nullptr));
}

void GlContext::ia_set_input_layout(InputLayout* layout) {
  begin("ia_set_input_layout");
  set(_layout, layout);
}

void GlContext::ia_set_vertex_buffers(u32 start, u32 count, Buffer* const* buffers,
                                      const u32* strides, const u32* offsets) {
  begin("ia_set_vertex_buffers");
  for (u32 i = 0; i < count && start + i < 16; ++i) {
    set(_vertex_buffers[start + i], buffers ? buffers[i] : nullptr);
    _strides[start + i] = strides ? strides[i] : 0;
    _offsets[start + i] = offsets ? offsets[i] : 0;
  }
}

void GlContext::ia_set_index_buffer(Buffer* buffer, Format format, u32 offset) {
  begin("ia_set_index_buffer");
  set(_index_buffer, buffer);
  _index_format = format == FORMAT_R32_UINT ? FORMAT_R32_UINT : FORMAT_R16_UINT;
  _index_offset = offset;
}

void GlContext::ia_set_primitive_topology(PrimitiveTopology topology) {
  begin("ia_set_primitive_topology");
  _topology = topology;
}

void GlContext::set_shader(ShaderStageKind stage, Shader* shader) {
  begin("set_shader");
  if (shader && shader->stage() != stage) {
    log_warning("gpu", "A %s shader set as the %s stage is ignored", stage_kind_name(shader->stage()),
                stage_kind_name(stage));
    return;
  }
  set(_stages[u32(stage)].shader, shader);
}

void GlContext::set_constant_buffers(ShaderStageKind stage, u32 start, u32 count,
                                     Buffer* const* buffers) {
  begin("set_constant_buffers");
  for (u32 i = 0; i < count && start + i < CONSTANT_BUFFER_SLOTS; ++i)
    set(_stages[u32(stage)].constant_buffers[start + i], buffers ? buffers[i] : nullptr);
}

void GlContext::set_shader_resources(ShaderStageKind stage, u32 start, u32 count,
                                     ShaderResourceView* const* views) {
  begin("set_shader_resources");
  for (u32 i = 0; i < count && start + i < RESOURCE_SLOTS; ++i)
    set(_stages[u32(stage)].resources[start + i], views ? views[i] : nullptr);
}

void GlContext::set_samplers(ShaderStageKind stage, u32 start, u32 count,
                             SamplerState* const* samplers) {
  begin("set_samplers");
  for (u32 i = 0; i < count && start + i < SAMPLER_SLOTS; ++i)
    set(_stages[u32(stage)].samplers[start + i], samplers ? samplers[i] : nullptr);
}

void GlContext::cs_set_unordered_access_views(u32 start, u32 count,
                                              UnorderedAccessView* const* views) {
  begin("cs_set_unordered_access_views");
  for (u32 i = 0; i < count && start + i < UAV_SLOTS; ++i)
    set(_uavs[start + i], views ? views[i] : nullptr);
}

void GlContext::rs_set_state(RasterizerState* state) {
  begin("rs_set_state");
  set(_rasterizer, state);
  _rasterizer_dirty = true;
}

void GlContext::rs_set_viewports(u32 count, const gpu::Viewport* viewports) {
  begin("rs_set_viewports");
  _viewport_count = std::min(count, 16u);
  for (u32 i = 0; i < _viewport_count; ++i)
    _viewports[i] = viewports[i];
  _viewports_dirty = true;
}

void GlContext::rs_set_scissor_rects(u32 count, const Rect* rects) {
  begin("rs_set_scissor_rects");
  _scissor_count = std::min(count, 16u);
  for (u32 i = 0; i < _scissor_count; ++i)
    _scissors[i] = rects[i];
  _scissors_dirty = true;
}

void GlContext::om_set_render_targets(u32 count, RenderTargetView* const* targets,
                                      DepthStencilView* depth) {
  begin("om_set_render_targets");
  for (u32 i = 0; i < 8; ++i)
    set(_targets[i], i < count && targets ? targets[i] : nullptr);
  _target_count = std::min(count, 8u);
  set(_depth, depth);
}

void GlContext::om_set_depth_stencil_state(DepthStencilState* state, u32 stencil_ref) {
  begin("om_set_depth_stencil_state");
  set(_depth_stencil, state);
  _stencil_ref = stencil_ref;
  _depth_stencil_dirty = true;
}

void GlContext::om_set_blend_state(BlendState* state, const f32 factor[4], u32 sample_mask) {
  begin("om_set_blend_state");
  set(_blend, state);
  for (u32 i = 0; i < 4; ++i)
    _blend_factor[i] = factor ? factor[i] : 1.0f;
  _sample_mask = sample_mask;
  _blend_dirty = true;
}

void GlContext::apply_rasterizer() {
  const RasterizerDesc& d = _rasterizer ? _rasterizer->desc() : DEFAULT_RASTERIZER;
  PolygonMode(GL_FRONT_AND_BACK, d.fill_mode == FILL_WIREFRAME ? GL_LINE : GL_FILL);
  if (d.cull_mode == CULL_NONE) {
    Disable(GL_CULL_FACE);
  } else {
    Enable(GL_CULL_FACE);
    CullFace(d.cull_mode == CULL_FRONT ? GL_FRONT : GL_BACK);
  }
  FrontFace(d.front_counter_clockwise ? GL_CCW : GL_CW);
  bool offset = d.depth_bias != 0 || d.slope_scaled_depth_bias != 0.0f;
  for (GLenum mode : {GL_POLYGON_OFFSET_FILL, GL_POLYGON_OFFSET_LINE})
    offset ? Enable(mode) : Disable(mode);
  if (offset)
    PolygonOffsetClamp(d.slope_scaled_depth_bias, f32(d.depth_bias), d.depth_bias_clamp);
  d.depth_clip_enable ? Disable(GL_DEPTH_CLAMP) : Enable(GL_DEPTH_CLAMP);
  shadow.scissor = d.scissor_enable;
  d.scissor_enable ? Enable(GL_SCISSOR_TEST) : Disable(GL_SCISSOR_TEST);
  // Multisampling stays on: targets with one sample ignore it, and lines are smoothed only
  // when multisampling is not asked for.
  bool smooth = d.antialiased_line_enable && !d.multisample_enable;
  smooth ? Enable(GL_LINE_SMOOTH) : Disable(GL_LINE_SMOOTH);
}

void GlContext::apply_depth_stencil() {
  const DepthStencilDesc& d = _depth_stencil ? _depth_stencil->desc() : DEFAULT_DEPTH_STENCIL;
  d.depth_enable ? Enable(GL_DEPTH_TEST) : Disable(GL_DEPTH_TEST);
  DepthFunc(comparison(d.depth_func));
  shadow.depth_mask = d.depth_write_mask != 0;
  DepthMask(shadow.depth_mask ? GL_TRUE : GL_FALSE);
  d.stencil_enable ? Enable(GL_STENCIL_TEST) : Disable(GL_STENCIL_TEST);
  const DepthStencilOpDesc* faces[] = {&d.front_face, &d.back_face};
  const GLenum gl_faces[] = {GL_FRONT, GL_BACK};
  for (u32 f = 0; f < 2; ++f) {
    StencilFuncSeparate(gl_faces[f], comparison(faces[f]->stencil_func), GLint(_stencil_ref),
                        d.stencil_read_mask);
    StencilOpSeparate(gl_faces[f], stencil_op(faces[f]->stencil_fail_op),
                      stencil_op(faces[f]->stencil_depth_fail_op),
                      stencil_op(faces[f]->stencil_pass_op));
  }
  shadow.stencil_write_mask = d.stencil_write_mask;
  StencilMaskSeparate(GL_FRONT_AND_BACK, d.stencil_write_mask);
}

void GlContext::apply_blend() {
  static const BlendDesc DEFAULT_BLEND = default_blend();
  const BlendDesc& d = _blend ? _blend->desc() : DEFAULT_BLEND;
  d.alpha_to_coverage_enable ? Enable(GL_SAMPLE_ALPHA_TO_COVERAGE)
                             : Disable(GL_SAMPLE_ALPHA_TO_COVERAGE);
  for (u32 i = 0; i < 8; ++i) {
    const RenderTargetBlendDesc& t = d.render_target[i];
    t.blend_enable ? Enablei(GL_BLEND, i) : Disablei(GL_BLEND, i);
    BlendFuncSeparatei(i, blend_factor(t.src_blend), blend_factor(t.dest_blend),
                       alpha_factor(t.src_blend_alpha), alpha_factor(t.dest_blend_alpha));
    BlendEquationSeparatei(i, blend_op(t.blend_op), blend_op(t.blend_op_alpha));
    u8 m = t.render_target_write_mask;
    shadow.color_mask[i] = m;
    ColorMaski(i, m & 1, (m >> 1) & 1, (m >> 2) & 1, (m >> 3) & 1);
  }
  BlendColor(_blend_factor[0], _blend_factor[1], _blend_factor[2], _blend_factor[3]);
  if (_sample_mask != 0xffffffffu) {
    Enable(GL_SAMPLE_MASK);
    SampleMaski(0, _sample_mask);
  } else {
    Disable(GL_SAMPLE_MASK);
  }
}

void GlContext::apply_defaults() {
  _rasterizer_dirty = _depth_stencil_dirty = _blend_dirty = true;
  apply_rasterizer();
  apply_depth_stencil();
  apply_blend();
  _rasterizer_dirty = _depth_stencil_dirty = _blend_dirty = false;
}

void GlContext::clear_state() {
  begin("clear_state");
  for (u32 s = 0; s < STAGES; ++s) {
    set_shader(ShaderStageKind(s), nullptr);
    set_constant_buffers(ShaderStageKind(s), 0, CONSTANT_BUFFER_SLOTS, nullptr);
    set_shader_resources(ShaderStageKind(s), 0, RESOURCE_SLOTS, nullptr);
    set_samplers(ShaderStageKind(s), 0, SAMPLER_SLOTS, nullptr);
  }
  cs_set_unordered_access_views(0, UAV_SLOTS, nullptr);
  ia_set_input_layout(nullptr);
  ia_set_vertex_buffers(0, 16, nullptr, nullptr, nullptr);
  ia_set_index_buffer(nullptr, FORMAT_R16_UINT, 0);
  _topology = PRIMITIVE_TOPOLOGY_UNDEFINED;
  om_set_render_targets(0, nullptr, nullptr);
  set(_rasterizer, static_cast<RasterizerState*>(nullptr));
  set(_depth_stencil, static_cast<DepthStencilState*>(nullptr));
  set(_blend, static_cast<BlendState*>(nullptr));
  _stencil_ref = 0;
  for (f32& f : _blend_factor)
    f = 1.0f;
  _sample_mask = 0xffffffffu;
  _viewport_count = _scissor_count = 0;
  apply_defaults();
}

bool GlContext::bound_as_output(const Resource* resource) const {
  for (RenderTargetView* t : _targets)
    if (t && t->resource() == resource)
      return true;
  if (_depth && _depth->resource() == resource)
    return true;
  for (UnorderedAccessView* u : _uavs)
    if (u && u->resource() == resource)
      return true;
  return false;
}

// Binds one stage's constant buffers, textures, samplers, storage blocks and images where its
// tables say.
void GlContext::bind_stage(u32 s) {
  Stage& stage = _stages[s];
  const StageBlob& b = stage.shader->blob;
  for (const UniformBlockBinding& u : b.uniform_blocks) {
    Buffer* buffer = stage.constant_buffers[u.slot];
    if (!buffer) {
      BindBufferBase(GL_UNIFORM_BUFFER, u.binding, 0);
      continue;
    }
    _device.ensure(*buffer);
    u32 size = buffer->desc().byte_width;
    if (buffer->ring_valid)
      BindBufferRange(GL_UNIFORM_BUFFER, u.binding, _device.ring_buffer(), buffer->ring_offset,
                      size);
    else
      BindBufferRange(GL_UNIFORM_BUFFER, u.binding, buffer->gl_name, 0, size);
  }
  for (const CombinedSampler& c : b.samplers) {
    ShaderResourceView* view = stage.resources[c.texture_slot];
    if (view && bound_as_output(view->resource()))
      view = nullptr;
    GLenum target = 0;
    for (u32 i = 0; i < stage.shader->unit_target_count; ++i)
      if (stage.shader->unit_targets[i].unit == c.unit)
        target = stage.shader->unit_targets[i].target;
    if (view) {
      _device.ensure(*view);
      BindTextureUnit(c.unit, view->gl_name);
    } else {
      BindTextureUnit(c.unit, target ? _device.zero_texture(target) : 0);
    }
    SamplerState* sampler =
        c.sampler_slot == STAGE_BLOB_NO_SAMPLER ? nullptr : stage.samplers[c.sampler_slot];
    if (sampler)
      _device.ensure(*sampler);
    BindSampler(c.unit, sampler ? sampler->gl_name : _device.default_sampler());
  }
  for (const StorageBlockBinding& sb : b.storage_blocks) {
    View* view = sb.source == StorageSource::RESOURCE ? static_cast<View*>(stage.resources[sb.slot])
                                                      : static_cast<View*>(_uavs[sb.slot]);
    if (view && sb.source == StorageSource::RESOURCE && bound_as_output(view->resource()))
      view = nullptr;
    if (!view || !view->resource()->is_buffer()) {
      BindBufferBase(GL_SHADER_STORAGE_BUFFER, sb.binding, 0);
      continue;
    }
    _device.ensure(*view->resource());
    BindBufferRange(GL_SHADER_STORAGE_BUFFER, sb.binding, view->resource()->gl_name,
                    GLintptr(view->first_element()) * view->element_size(),
                    GLsizeiptr(view->element_count()) * view->element_size());
  }
  for (const ImageBinding& i : b.images) {
    UnorderedAccessView* view = _uavs[i.slot];
    if (!view || view->resource()->is_buffer()) {
      BindImageTexture(i.unit, 0, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA8);
      continue;
    }
    _device.ensure(*view);
    static constexpr GLenum ACCESS[] = {GL_READ_WRITE, GL_READ_ONLY, GL_WRITE_ONLY};
    BindImageTexture(i.unit, view->gl_name, 0, view->slice_count() > 1 ? GL_TRUE : GL_FALSE, 0,
                     ACCESS[u32(i.access)], image_format(*view));
  }
}

bool GlContext::prepare_draw(bool indexed, const char* call) {
  Shader* vs = _stages[u32(ShaderStageKind::VERTEX)].shader;
  if (!vs) {
    log_warning("gpu", "%s without a vertex shader is dropped", call);
    return false;
  }
  if (indexed && !_index_buffer) {
    log_warning("gpu", "%s without an index buffer is dropped", call);
    return false;
  }
  // Every input of the vertex shader needs an attribute of the layout.
  for (const VertexInput& input : vs->blob.vertex_inputs) {
    bool found = false;
    for (u32 i = 0; _layout && i < _layout->attribute_count && !found; ++i)
      found = _layout->attributes[i].location == input.location;
    if (!found) {
      log_warning("gpu", "%s: the input layout lacks the vertex input %s%u; dropped", call,
                  input.semantic.c_str(), input.semantic_index);
      return false;
    }
  }
  Shader* stages[STAGES - 1];
  for (u32 s = 0; s < STAGES - 1; ++s) {
    stages[s] = _stages[s].shader;
    if (stages[s]) {
      _device.ensure(*stages[s]);
      if (stages[s]->gl_failed)
        return false;
    }
  }
  GLuint pipeline = _device.pipeline(stages, STAGES - 1);
  if (!pipeline)
    return false;
  BindProgramPipeline(pipeline);
  GLuint fbo = _device.framebuffer(_targets, _target_count, _depth);
  BindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
  if (_rasterizer_dirty)
    apply_rasterizer();
  if (_depth_stencil_dirty)
    apply_depth_stencil();
  if (_blend_dirty)
    apply_blend();
  _rasterizer_dirty = _depth_stencil_dirty = _blend_dirty = false;
  if (_viewports_dirty) {
    for (u32 i = 0; i < _viewport_count; ++i) {
      const gpu::Viewport& v = _viewports[i];
      ViewportIndexedf(i, v.top_left_x, v.top_left_y, v.width, v.height);
      DepthRangeIndexed(i, v.min_depth, v.max_depth);
    }
    _viewports_dirty = false;
  }
  if (_scissors_dirty) {
    for (u32 i = 0; i < _scissor_count; ++i) {
      const Rect& r = _scissors[i];
      ScissorIndexed(i, r.left, r.top, std::max(0, r.right - r.left), std::max(0, r.bottom - r.top));
    }
    _scissors_dirty = false;
  }
  for (u32 s = 0; s < STAGES - 1; ++s)
    if (_stages[s].shader)
      bind_stage(s);
  GLuint vao = _device.vertex_array(_layout ? *_layout : _device.empty_layout());
  BindVertexArray(vao);
  for (u32 slot = 0; slot < 16; ++slot) {
    Buffer* b = _vertex_buffers[slot];
    if (b)
      _device.ensure(*b);
    VertexArrayVertexBuffer(vao, slot, b ? b->gl_name : 0, _offsets[slot], GLsizei(_strides[slot]));
  }
  if (indexed) {
    _device.ensure(*_index_buffer);
    VertexArrayElementBuffer(vao, _index_buffer->gl_name);
  }
  if (_topology == PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST)
    PatchParameteri(GL_PATCH_VERTICES, 3);
  return true;
}

namespace {

GLenum mode_of(PrimitiveTopology t) {
  switch (t) {
    case PRIMITIVE_TOPOLOGY_LINELIST: return GL_LINES;
    case PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST: return GL_PATCHES;
    default: return GL_TRIANGLES;
  }
}

}  // namespace

void GlContext::draw(u32 vertex_count, u32 start_vertex) {
  draw_instanced(vertex_count, 1, start_vertex, 0);
}

void GlContext::draw_indexed(u32 index_count, u32 start_index, i32 base_vertex) {
  draw_indexed_instanced(index_count, 1, start_index, base_vertex, 0);
}

void GlContext::draw_instanced(u32 vertex_count, u32 instance_count, u32 start_vertex,
                               u32 start_instance) {
  begin("draw");
  if (!prepare_draw(false, "draw"))
    return;
  DrawArraysInstancedBaseInstance(mode_of(_topology), GLint(start_vertex), GLsizei(vertex_count),
                                  GLsizei(instance_count), start_instance);
}

void GlContext::draw_indexed_instanced(u32 index_count, u32 instance_count, u32 start_index,
                                       i32 base_vertex, u32 start_instance) {
  begin("draw_indexed");
  if (!prepare_draw(true, "draw_indexed"))
    return;
  u32 size = _index_format == FORMAT_R32_UINT ? 4 : 2;
  DrawElementsInstancedBaseVertexBaseInstance(
      mode_of(_topology), GLsizei(index_count),
      _index_format == FORMAT_R32_UINT ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT,
      reinterpret_cast<const void*>(uintptr_t(_index_offset + start_index * size)),
      GLsizei(instance_count), base_vertex, start_instance);
}

void GlContext::dispatch(u32 x, u32 y, u32 z) {
  begin("dispatch");
  Shader* cs = _stages[COMPUTE].shader;
  if (!cs) {
    log_warning("gpu", "dispatch without a compute shader is dropped");
    return;
  }
  _device.ensure(*cs);
  if (cs->gl_failed)
    return;
  Shader* stages[STAGES] = {};
  stages[COMPUTE] = cs;
  GLuint pipeline = _device.pipeline(stages, STAGES);
  if (!pipeline)
    return;
  BindProgramPipeline(pipeline);
  bind_stage(COMPUTE);
  DispatchCompute(x, y, z);
  // What the shader wrote is seen by every later use, whatever it is.
  MemoryBarrier(GL_ALL_BARRIER_BITS);
}

// What is bound, with a reference on each object, kept across a list's replay.
struct GlContext::Bindings {
  Stage stages[STAGES];
  UnorderedAccessView* uavs[UAV_SLOTS];
  InputLayout* layout;
  Buffer* vertex_buffers[16];
  u32 strides[16], offsets[16];
  Buffer* index_buffer;
  Format index_format;
  u32 index_offset;
  PrimitiveTopology topology;
  RasterizerState* rasterizer;
  DepthStencilState* depth_stencil;
  u32 stencil_ref;
  BlendState* blend;
  f32 blend_factor[4];
  u32 sample_mask;
  RenderTargetView* targets[8];
  u32 target_count;
  DepthStencilView* depth;
  gpu::Viewport viewports[16];
  u32 viewport_count;
  Rect scissors[16];
  u32 scissor_count;
};

namespace {

// Calls f on every object bound in a set of bindings.
template <class B, class F> void each_object(B& b, F f) {
  for (auto& s : b.stages) {
    f(s.shader);
    for (auto* o : s.constant_buffers)
      f(o);
    for (auto* o : s.resources)
      f(o);
    for (auto* o : s.samplers)
      f(o);
  }
  for (auto* o : b.uavs)
    f(o);
  for (auto* o : b.vertex_buffers)
    f(o);
  for (auto* o : b.targets)
    f(o);
  f(b.layout);
  f(b.index_buffer);
  f(b.rasterizer);
  f(b.depth_stencil);
  f(b.blend);
  f(b.depth);
}

}  // namespace

void GlContext::save(Bindings& b) {
  memcpy(b.stages, _stages, sizeof b.stages);
  memcpy(b.uavs, _uavs, sizeof b.uavs);
  b.layout = _layout;
  memcpy(b.vertex_buffers, _vertex_buffers, sizeof b.vertex_buffers);
  memcpy(b.strides, _strides, sizeof b.strides);
  memcpy(b.offsets, _offsets, sizeof b.offsets);
  b.index_buffer = _index_buffer;
  b.index_format = _index_format;
  b.index_offset = _index_offset;
  b.topology = _topology;
  b.rasterizer = _rasterizer;
  b.depth_stencil = _depth_stencil;
  b.stencil_ref = _stencil_ref;
  b.blend = _blend;
  memcpy(b.blend_factor, _blend_factor, sizeof b.blend_factor);
  b.sample_mask = _sample_mask;
  memcpy(b.targets, _targets, sizeof b.targets);
  b.target_count = _target_count;
  b.depth = _depth;
  memcpy(b.viewports, _viewports, sizeof b.viewports);
  b.viewport_count = _viewport_count;
  memcpy(b.scissors, _scissors, sizeof b.scissors);
  b.scissor_count = _scissor_count;
  each_object(b, [](auto* o) {
    if (o)
      o->add_ref();
  });
}

// Puts saved bindings back, handing their references over, and marks the GL state for applying.
void GlContext::restore(Bindings& b) {
  drop_bindings();
  memcpy(_stages, b.stages, sizeof b.stages);
  memcpy(_uavs, b.uavs, sizeof b.uavs);
  _layout = b.layout;
  memcpy(_vertex_buffers, b.vertex_buffers, sizeof b.vertex_buffers);
  memcpy(_strides, b.strides, sizeof b.strides);
  memcpy(_offsets, b.offsets, sizeof b.offsets);
  _index_buffer = b.index_buffer;
  _index_format = b.index_format;
  _index_offset = b.index_offset;
  _topology = b.topology;
  _rasterizer = b.rasterizer;
  _depth_stencil = b.depth_stencil;
  _stencil_ref = b.stencil_ref;
  _blend = b.blend;
  memcpy(_blend_factor, b.blend_factor, sizeof b.blend_factor);
  _sample_mask = b.sample_mask;
  memcpy(_targets, b.targets, sizeof b.targets);
  _target_count = b.target_count;
  _depth = b.depth;
  memcpy(_viewports, b.viewports, sizeof b.viewports);
  _viewport_count = b.viewport_count;
  memcpy(_scissors, b.scissors, sizeof b.scissors);
  _scissor_count = b.scissor_count;
  _rasterizer_dirty = _depth_stencil_dirty = _blend_dirty = true;
  _viewports_dirty = _scissors_dirty = true;
}

Result GlContext::finish_command_list(bool, CommandList** out) {
  *out = nullptr;
  log_error("gpu", "finish_command_list belongs to deferred contexts");
  return FAIL;
}

Result GlContext::execute_command_list(CommandList* list, bool restore_state) {
  begin("execute_command_list");
  if (!list)
    return INVALID_ARG;
  Bindings saved;
  if (restore_state)
    save(saved);
  clear_state();
  list->replay(*this);
  clear_state();
  if (restore_state) {
    restore(saved);
    // The restored states reach GL now, so GL matches the context between calls.
    apply_rasterizer();
    apply_depth_stencil();
    apply_blend();
    _rasterizer_dirty = _depth_stencil_dirty = _blend_dirty = false;
  }
  return OK;
}

}  // namespace tundra::gpu::gl
