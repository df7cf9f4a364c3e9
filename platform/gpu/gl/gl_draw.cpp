/*
 * Records what is bound on the immediate context and turns it into GL calls when a draw or
 * dispatch needs it. The setters take references and mark what changed; prepare_draw and dispatch
 * then look up the pipeline, carry out waiting clears and resolve slots through the tables in each
 * shader's blob. Two records keep calls few: dirty flags say what must be worked out again, and
 * the stored GL values say which results differ from what GL has. The binding tables must be sized
 * by forget_bindings before the first draw. Command lists replay through the same setters, between
 * save and restore.
 */
#include <cstring>

#include "foundation/error/log.h"
#include "platform/gpu/command_list.h"
#include "platform/gpu/gl/gl_device.h"

// The immediate context's pipeline state: what is bound, the default states, and the work of a
// draw or dispatch (states applied, bindings resolved through the shaders' tables).
namespace tundra::gpu::gl {

namespace {

// Compute has to stay the last stage kind: the graphics stages are taken as the first STAGES - 1
// entries and as the bits below COMPUTE_BIT. With six stages COMPUTE_BIT is 32, GRAPHICS_BITS 31
// and ALL_STAGES 63.
constexpr u32 STAGES = u32(ShaderStageKind::COUNT);
constexpr u32 COMPUTE = u32(ShaderStageKind::COMPUTE);
constexpr u32 COMPUTE_BIT = 1u << COMPUTE;
constexpr u32 GRAPHICS_BITS = COMPUTE_BIT - 1;
constexpr u32 ALL_STAGES = GRAPHICS_BITS | COMPUTE_BIT;

// Comparison numbers follow GL's order from GL_NEVER.
GLenum comparison(ComparisonFunc f) { return GLenum(0x1FF + f); }

// The op indexes the table directly, with no range check, so it must lie between 0 and 8. Entry 0
// maps to GL_KEEP, so a zeroed description keeps the stencil value.
GLenum stencil_op(StencilOp op) {
  static constexpr GLenum OPS[] = {GL_KEEP, GL_KEEP,      GL_ZERO,   GL_REPLACE,  GL_INCR,
                                   GL_DECR, GL_INVERT,    GL_INCR_WRAP, GL_DECR_WRAP};
  return OPS[op];
}

// A value with no case of its own, zero included, becomes GL_ONE, so a zeroed description still
// gives GL a legal factor.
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
  // GL_CONSTANT_COLOR in the alpha position would also read the constant's alpha, but GL has a
  // separate name for it, and the two constant factors are the only ones translated differently
  // here.
  if (b == BLEND_BLEND_FACTOR)
    return GL_CONSTANT_ALPHA;
  if (b == BLEND_INV_BLEND_FACTOR)
    return GL_ONE_MINUS_CONSTANT_ALPHA;
  return blend_factor(b);
}

// Indexed directly like stencil_op: the op must lie between 0 and 5, and 0 means add.
GLenum blend_op(BlendOp op) {
  static constexpr GLenum OPS[] = {GL_FUNC_ADD, GL_FUNC_ADD, GL_FUNC_SUBTRACT,
                                   GL_FUNC_REVERSE_SUBTRACT, GL_MIN, GL_MAX};
  return OPS[op];
}

// Stands in for a null rasterizer state. After apply_rasterizer it means filled triangles, back
// faces culled, clockwise fronts, and depth clamping off because depth clipping is on.
const RasterizerDesc DEFAULT_RASTERIZER = {FILL_SOLID, CULL_BACK, false, 0, 0.0f, 0.0f,
                                           true, false, false, false};
// Used when no depth-stencil state is bound: nearer fragments pass and write depth. The stencil
// test is off, and both faces hold keep and always, so the values sent to GL are legal all the
// same.
const DepthStencilDesc DEFAULT_DEPTH_STENCIL = {
    true, 1, COMPARISON_LESS, false, 0xff, 0xff,
    {STENCIL_OP_KEEP, STENCIL_OP_KEEP, STENCIL_OP_KEEP, COMPARISON_ALWAYS},
    {STENCIL_OP_KEEP, STENCIL_OP_KEEP, STENCIL_OP_KEEP, COMPARISON_ALWAYS}};

// Blending off, with factors that would give source * 1 + destination * 0 if it were on, and every
// channel written, the same for all targets.
BlendDesc default_blend() {
  BlendDesc d{};
  for (RenderTargetBlendDesc& t : d.render_target)
    t = {false, BLEND_ONE, BLEND_ZERO, BLEND_OP_ADD, BLEND_ONE, BLEND_ZERO, BLEND_OP_ADD,
         COLOR_WRITE_ALL};
  return d;
}

// An image unit is bound with the sized internal format of the view, not with the client format
// and type used for uploads.
GLenum image_format(const View& view) {
  GlFormat g = gl_format(view.format());
  return g.internal;
}

}  // namespace

// Gives back the references the setters took, which would otherwise keep the bound objects alive
// after the context.
GlContext::~GlContext() { drop_bindings(); }

// Strides, offsets, counts and topology keep their values, since they hold no reference;
// clear_state resets what has to go back to defaults, and restore overwrites them all. The casts
// are needed because set deduces its type from both arguments, which a bare nullptr would defeat.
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
  mark_all_dirty();
}

// Only says that the context's side must be resolved again. The record of what GL holds stays
// valid, so a binding that comes out with the same value as before still costs no call.
void GlContext::mark_all_dirty() {
  _dirty_stages = ALL_STAGES;
  _pipeline_dirty = _framebuffer_dirty = _vertex_input_dirty = true;
  _inputs_checked = false;
  _rasterizer_dirty = _depth_stencil_dirty = _blend_dirty = true;
  _viewports_dirty = _scissors_dirty = true;
}

// GL may give a deleted object's name to a new one, and a record still holding that name would
// then skip a bind that is needed. UNKNOWN matches no real name, so the next comparison fails and
// the bind is made. The fixed-function states are left alone because they hold no names.
void GlContext::forget_bindings() {
  const DeviceLimits& limits = _device.limits();
  _gl.pipeline = _gl.draw_framebuffer = _gl.vertex_array = _gl.element_buffer = UNKNOWN;
  for (BufferRange& b : _gl.vertex_buffers)
    b = {UNKNOWN, 0, 0};
  _gl.patch_vertices = 0;
  // The tables start empty and are indexed by bind_buffer, bind_texture and bind_image without a
  // range check, so they must be given the device's limits here before anything is bound through
  // them.
  _gl.uniform.resize(limits.max_uniform_bindings);
  for (BufferRange& b : _gl.uniform)
    b = {UNKNOWN, 0, 0};
  _gl.storage.resize(limits.max_storage_bindings);
  for (BufferRange& b : _gl.storage)
    b = {UNKNOWN, 0, 0};
  _gl.textures.resize(limits.max_texture_units);
  _gl.samplers.resize(limits.max_texture_units);
  for (u32 i = 0; i < limits.max_texture_units; ++i)
    _gl.textures[i] = _gl.samplers[i] = UNKNOWN;
  _gl.images.resize(limits.max_image_units);
  for (ImageUnit& i : _gl.images)
    i = {UNKNOWN, GL_FALSE, 0, 0};
  // Cached names (pipeline, framebuffer, vertex array) may be among the deleted ones.
  _dirty_stages = ALL_STAGES;
  _pipeline_dirty = _framebuffer_dirty = _vertex_input_dirty = true;
}

void GlContext::ia_set_input_layout(InputLayout* layout) {
  begin("ia_set_input_layout");
  if (set(_layout, layout)) {
    _vertex_input_dirty = true;
    _inputs_checked = false;
  }
}

void GlContext::ia_set_vertex_buffers(u32 start, u32 count, Buffer* const* buffers,
                                      const u32* strides, const u32* offsets) {
  begin("ia_set_vertex_buffers");
  for (u32 i = 0; i < count && start + i < 16; ++i) {
    u32 stride = strides ? strides[i] : 0, offset = offsets ? offsets[i] : 0;
    // The call to set has to come first in the condition: the other tests are skipped once one is
    // true, and after a changed stride the buffer itself would not be stored.
    if (set(_vertex_buffers[start + i], buffers ? buffers[i] : nullptr) ||
        _strides[start + i] != stride || _offsets[start + i] != offset)
      _vertex_input_dirty = true;
    _strides[start + i] = stride;
    _offsets[start + i] = offset;
  }
}

void GlContext::ia_set_index_buffer(Buffer* buffer, Format format, u32 offset) {
  begin("ia_set_index_buffer");
  if (set(_index_buffer, buffer))
    _vertex_input_dirty = true;
  // Anything but 32-bit indices is taken as 16-bit. Neither format nor offset marks the vertex
  // input dirty, as the vertex array holds just the buffer; both are read by
  // draw_indexed_instanced at each draw.
  _index_format = format == FORMAT_R32_UINT ? FORMAT_R32_UINT : FORMAT_R16_UINT;
  _index_offset = offset;
}

void GlContext::ia_set_primitive_topology(PrimitiveTopology topology) {
  begin("ia_set_primitive_topology");
  // Read afresh at every draw, for the primitive mode and the patch size, so no flag is needed.
  _topology = topology;
}

void GlContext::set_shader(ShaderStageKind stage, Shader* shader) {
  begin("set_shader");
  // A shader of the wrong kind leaves the one already bound in place. Null passes this test and
  // unbinds the stage.
  if (shader && shader->stage() != stage) {
    log_warning("gpu", "A %s shader set as the %s stage is ignored", stage_kind_name(shader->stage()),
                stage_kind_name(stage));
    return;
  }
  if (!set(_stages[u32(stage)].shader, shader))
    return;
  _dirty_stages |= 1u << u32(stage);
  // Compute is left out because dispatch looks up its own pipeline each time; _pipeline covers the
  // graphics stages alone.
  if (stage != ShaderStageKind::COMPUTE)
    _pipeline_dirty = true;
  if (stage == ShaderStageKind::VERTEX)
    _inputs_checked = false;
}

void GlContext::set_constant_buffers(ShaderStageKind stage, u32 start, u32 count,
                                     Buffer* const* buffers) {
  begin("set_constant_buffers");
  // Gathered with |=, which evaluates its right side every time, so each slot is stored even after
  // a change has been seen. Slots past the end of the table are ignored, and a null array unbinds
  // the whole range. The other slot setters work the same way.
  bool changed = false;
  for (u32 i = 0; i < count && start + i < CONSTANT_BUFFER_SLOTS; ++i)
    changed |= set(_stages[u32(stage)].constant_buffers[start + i], buffers ? buffers[i] : nullptr);
  if (changed)
    _dirty_stages |= 1u << u32(stage);
}

void GlContext::set_shader_resources(ShaderStageKind stage, u32 start, u32 count,
                                     ShaderResourceView* const* views) {
  begin("set_shader_resources");
  bool changed = false;
  for (u32 i = 0; i < count && start + i < RESOURCE_SLOTS; ++i)
    changed |= set(_stages[u32(stage)].resources[start + i], views ? views[i] : nullptr);
  if (changed)
    _dirty_stages |= 1u << u32(stage);
}

void GlContext::set_samplers(ShaderStageKind stage, u32 start, u32 count,
                             SamplerState* const* samplers) {
  begin("set_samplers");
  bool changed = false;
  for (u32 i = 0; i < count && start + i < SAMPLER_SLOTS; ++i)
    changed |= set(_stages[u32(stage)].samplers[start + i], samplers ? samplers[i] : nullptr);
  if (changed)
    _dirty_stages |= 1u << u32(stage);
}

void GlContext::cs_set_unordered_access_views(u32 start, u32 count,
                                              UnorderedAccessView* const* views) {
  begin("cs_set_unordered_access_views");
  bool changed = false;
  for (u32 i = 0; i < count && start + i < UAV_SLOTS; ++i)
    changed |= set(_uavs[start + i], views ? views[i] : nullptr);
  // Views are storage of any stage, and outputs that every stage's inputs are checked against.
  if (changed)
    _dirty_stages = ALL_STAGES;
}

void GlContext::rs_set_state(RasterizerState* state) {
  begin("rs_set_state");
  if (set(_rasterizer, state))
    _rasterizer_dirty = true;
}

void GlContext::rs_set_viewports(u32 count, const gpu::Viewport* viewports) {
  begin("rs_set_viewports");
  // Entries past 16 are dropped. Going from two viewports to one leaves GL's second as it was,
  // because prepare_draw sends just the first _viewport_count.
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
  bool changed = _target_count != std::min(count, 8u);
  // All eight slots are walked, not just count of them, so targets beyond the new count are
  // unbound and released rather than left attached from the call before.
  for (u32 i = 0; i < 8; ++i)
    changed |= set(_targets[i], i < count && targets ? targets[i] : nullptr);
  _target_count = std::min(count, 8u);
  changed |= set(_depth, depth);
  // Inputs that are also outputs read null, so every stage's inputs depend on the targets.
  if (changed) {
    _framebuffer_dirty = true;
    _dirty_stages = ALL_STAGES;
  }
}

void GlContext::om_set_depth_stencil_state(DepthStencilState* state, u32 stencil_ref) {
  begin("om_set_depth_stencil_state");
  set(_depth_stencil, state);
  _stencil_ref = stencil_ref;
  // Marked without comparing: the reference may change while the state object stays the same, and
  // apply_depth_stencil finds out which values really differ.
  _depth_stencil_dirty = true;
}

void GlContext::om_set_blend_state(BlendState* state, const f32 factor[4], u32 sample_mask) {
  begin("om_set_blend_state");
  set(_blend, state);
  // A null factor means 1 for all four components.
  for (u32 i = 0; i < 4; ++i)
    _blend_factor[i] = factor ? factor[i] : 1.0f;
  _sample_mask = sample_mask;
  _blend_dirty = true;
}

// Each state goes to GL as the GL values it stands for; only values that differ from what GL
// has are set, so switching between states that differ in one field costs one call.
void GlContext::apply_rasterizer() {
  const RasterizerDesc& d = _rasterizer ? _rasterizer->desc() : DEFAULT_RASTERIZER;
  // Bias is on when either the constant or the slope part is not zero; the clamp alone does not
  // turn it on. When it is off the three values are held as 0, so equal effects compare equal.
  bool offset = d.depth_bias != 0 || d.slope_scaled_depth_bias != 0.0f;
  // Multisampling stays on: targets with one sample ignore it, and lines are smoothed only
  // when multisampling is not asked for.
  RasterizerGl want{d.fill_mode == FILL_WIREFRAME ? GLenum(GL_LINE) : GLenum(GL_FILL),
                    d.cull_mode != CULL_NONE,
                    d.cull_mode == CULL_FRONT ? GLenum(GL_FRONT) : GLenum(GL_BACK),
                    d.front_counter_clockwise ? GLenum(GL_CCW) : GLenum(GL_CW),
                    offset,
                    offset ? d.slope_scaled_depth_bias : 0.0f,
                    offset ? f32(d.depth_bias) : 0.0f,
                    offset ? d.depth_bias_clamp : 0.0f,
                    !d.depth_clip_enable,
                    d.scissor_enable != 0,
                    d.antialiased_line_enable && !d.multisample_enable};
  RasterizerGl& have = _gl_rasterizer;
  // Until apply_defaults has run once, GL's values are not known and every one is sent whatever
  // the record says.
  bool all = !_gl_states_known;
  auto toggle = [](GLenum cap, bool on) { on ? Enable(cap) : Disable(cap); };
  if (all || want.polygon_mode != have.polygon_mode)
    PolygonMode(GL_FRONT_AND_BACK, want.polygon_mode);
  if (all || want.cull != have.cull)
    toggle(GL_CULL_FACE, want.cull);
  if (all || want.cull_face != have.cull_face)
    CullFace(want.cull_face);
  if (all || want.front_face != have.front_face)
    FrontFace(want.front_face);
  if (all || want.offset != have.offset) {
    toggle(GL_POLYGON_OFFSET_FILL, want.offset);
    toggle(GL_POLYGON_OFFSET_LINE, want.offset);
  }
  // The values are sent just while bias is on, yet the record takes the zeros of a state without
  // it. That holds up: turning bias back on with 4 compares 4 with the recorded 0 and sends it
  // again, as at least one of slope and bias is then not zero.
  if (want.offset &&
      (all || want.slope != have.slope || want.bias != have.bias || want.clamp != have.clamp))
    PolygonOffsetClamp(want.slope, want.bias, want.clamp);
  if (all || want.depth_clamp != have.depth_clamp)
    toggle(GL_DEPTH_CLAMP, want.depth_clamp);
  if (all || want.scissor != have.scissor)
    toggle(GL_SCISSOR_TEST, want.scissor);
  if (all || want.smooth != have.smooth)
    toggle(GL_LINE_SMOOTH, want.smooth);
  // Clears obey the scissor and write masks in GL, so the shadow must follow each change made
  // here, or a clear would restore the wrong value afterwards.
  shadow.scissor = want.scissor;
  have = want;
}

void GlContext::apply_depth_stencil() {
  const DepthStencilDesc& d = _depth_stencil ? _depth_stencil->desc() : DEFAULT_DEPTH_STENCIL;
  // The reference comes from the context, not from the state object, but it is compared along with
  // the rest because GL takes it in the same call as the function and read mask.
  DepthStencilGl want{d.depth_enable != 0, comparison(d.depth_func), d.depth_write_mask != 0,
                      d.stencil_enable != 0, GLint(_stencil_ref), d.stencil_read_mask,
                      d.stencil_write_mask, {}};
  const DepthStencilOpDesc* faces[] = {&d.front_face, &d.back_face};
  for (u32 f = 0; f < 2; ++f)
    want.faces[f] = {comparison(faces[f]->stencil_func), stencil_op(faces[f]->stencil_fail_op),
                     stencil_op(faces[f]->stencil_depth_fail_op),
                     stencil_op(faces[f]->stencil_pass_op)};
  DepthStencilGl& have = _gl_depth_stencil;
  bool all = !_gl_states_known;
  if (all || want.depth_test != have.depth_test)
    want.depth_test ? Enable(GL_DEPTH_TEST) : Disable(GL_DEPTH_TEST);
  if (all || want.depth_func != have.depth_func)
    DepthFunc(want.depth_func);
  if (all || want.depth_write != have.depth_write)
    DepthMask(want.depth_write ? GL_TRUE : GL_FALSE);
  if (all || want.stencil_test != have.stencil_test)
    want.stencil_test ? Enable(GL_STENCIL_TEST) : Disable(GL_STENCIL_TEST);
  const GLenum gl_faces[] = {GL_FRONT, GL_BACK};
  for (u32 f = 0; f < 2; ++f) {
    const StencilFaceGl& w = want.faces[f];
    const StencilFaceGl& h = have.faces[f];
    // The reference and read mask are shared by both faces, so a change in either sends both faces
    // again, while a changed function sends its own face alone.
    if (all || w.func != h.func || want.reference != have.reference ||
        want.read_mask != have.read_mask)
      StencilFuncSeparate(gl_faces[f], w.func, want.reference, want.read_mask);
    if (all || w.fail != h.fail || w.depth_fail != h.depth_fail || w.pass != h.pass)
      StencilOpSeparate(gl_faces[f], w.fail, w.depth_fail, w.pass);
  }
  if (all || want.write_mask != have.write_mask)
    StencilMaskSeparate(GL_FRONT_AND_BACK, want.write_mask);
  shadow.depth_mask = want.depth_write;
  shadow.stencil_write_mask = want.write_mask;
  have = want;
}

void GlContext::apply_blend() {
  // Built once, on first use, and shared by later calls.
  static const BlendDesc DEFAULT_BLEND = default_blend();
  const BlendDesc& d = _blend ? _blend->desc() : DEFAULT_BLEND;
  BlendGl want{d.alpha_to_coverage_enable != 0, {}, {}, _sample_mask};
  for (u32 i = 0; i < 8; ++i) {
    const RenderTargetBlendDesc& t = d.render_target[i];
    // The alpha factors go through alpha_factor, so a constant blend factor there becomes GL's
    // constant alpha instead of constant colour.
    want.targets[i] = {t.blend_enable != 0,           blend_factor(t.src_blend),
                       blend_factor(t.dest_blend),    alpha_factor(t.src_blend_alpha),
                       alpha_factor(t.dest_blend_alpha), blend_op(t.blend_op),
                       blend_op(t.blend_op_alpha),    t.render_target_write_mask};
  }
  memcpy(want.color, _blend_factor, sizeof want.color);
  BlendGl& have = _gl_blend;
  bool all = !_gl_states_known;
  if (all || want.alpha_to_coverage != have.alpha_to_coverage)
    want.alpha_to_coverage ? Enable(GL_SAMPLE_ALPHA_TO_COVERAGE)
                           : Disable(GL_SAMPLE_ALPHA_TO_COVERAGE);
  for (u32 i = 0; i < 8; ++i) {
    const TargetBlendGl& w = want.targets[i];
    const TargetBlendGl& h = have.targets[i];
    if (all || w.enable != h.enable)
      w.enable ? Enablei(GL_BLEND, i) : Disablei(GL_BLEND, i);
    if (all || w.src != h.src || w.dst != h.dst || w.src_alpha != h.src_alpha ||
        w.dst_alpha != h.dst_alpha)
      BlendFuncSeparatei(i, w.src, w.dst, w.src_alpha, w.dst_alpha);
    if (all || w.op != h.op || w.op_alpha != h.op_alpha)
      BlendEquationSeparatei(i, w.op, w.op_alpha);
    // One bit per channel from red upward: a mask of 7 gives 1, 1, 1, 0, which writes colour and
    // leaves the target's alpha alone.
    if (all || w.mask != h.mask)
      ColorMaski(i, w.mask & 1, (w.mask >> 1) & 1, (w.mask >> 2) & 1, (w.mask >> 3) & 1);
    shadow.color_mask[i] = w.mask;
  }
  // Compared as bytes, so a component that is not a number still matches itself and is not sent at
  // every change of state.
  if (all || memcmp(want.color, have.color, sizeof want.color) != 0)
    BlendColor(want.color[0], want.color[1], want.color[2], want.color[3]);
  if (all || want.sample_mask != have.sample_mask) {
    // A mask of all ones removes no sample, so the test is turned off rather than given that mask.
    // Just the first mask word is set, which covers 32 samples.
    if (want.sample_mask != 0xffffffffu) {
      Enable(GL_SAMPLE_MASK);
      SampleMaski(0, want.sample_mask);
    } else {
      Disable(GL_SAMPLE_MASK);
    }
  }
  have = want;
}

// Sends the states the context holds now, which are the defaults only while no state objects are
// bound, as clear_state arranges first. The known flag is set after the three calls because each
// reads it to decide whether to send everything.
void GlContext::apply_defaults() {
  apply_rasterizer();
  apply_depth_stencil();
  apply_blend();
  _gl_states_known = true;
  _rasterizer_dirty = _depth_stencil_dirty = _blend_dirty = false;
}

void GlContext::clear_state() {
  begin("clear_state");
  for (u32 s = 0; s < STAGES; ++s) {
    // A null shader passes the stage check, and the calls go through the public setters so that
    // the dirty flags follow what was really unbound.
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
  // The three state objects above were dropped without marking them dirty, so their defaults have
  // to be applied here at once; otherwise GL would keep the old states into the next draw.
  apply_defaults();
}

// Compares whole resources, not mips or slices: a texture whose mip 0 is a target counts as an
// output even for a view of its mip 1. Render targets count for a dispatch too, and unordered
// views for a draw.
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

void GlContext::bind_buffer(GLenum target, Vector<BufferRange>& bound, u32 binding,
                            BufferRange range) {
  // The record is changed together with GL, here and in the two functions below. A bind made
  // elsewhere without updating it would let a later call be skipped wrongly.
  if (bound[binding] == range)
    return;
  bound[binding] = range;
  if (range.name)
    BindBufferRange(target, binding, range.name, range.offset, range.size);
  else
    BindBufferBase(target, binding, 0);
}

void GlContext::bind_texture(u32 unit, GLuint texture, GLuint sampler) {
  // Texture and sampler are compared separately, so swapping textures under one sampler costs a
  // single call.
  if (_gl.textures[unit] != texture) {
    _gl.textures[unit] = texture;
    BindTextureUnit(unit, texture);
  }
  if (_gl.samplers[unit] != sampler) {
    _gl.samplers[unit] = sampler;
    BindSampler(unit, sampler);
  }
}

void GlContext::bind_image(u32 unit, ImageUnit image) {
  if (_gl.images[unit] == image)
    return;
  _gl.images[unit] = image;
  // Level and layer are fixed at 0, so the name passed in has to stand for the very mip and first
  // slice wanted; bind_stage passes the view's own name.
  BindImageTexture(unit, image.name, 0, image.layered, 0, image.access, image.format);
}

// Runs at every draw and dispatch for stages that are otherwise unchanged, because a DISCARD map
// moves a buffer in the ring without touching any slot. A 256-byte buffer moved from offset 1024
// to 1280 gives a different range and one bind; one that stayed put costs a comparison.
void GlContext::bind_uniform_blocks(u32 s) {
  Stage& stage = _stages[s];
  for (const UniformBlockBinding& u : stage.shader->blob.uniform_blocks) {
    Buffer* buffer = stage.constant_buffers[u.slot];
    BufferRange range{0, 0, 0};
    if (buffer) {
      // A buffer made off the GL thread gets its name here, so this has to come before gl_name is
      // read.
      _device.ensure(*buffer);
      u32 size = buffer->desc().byte_width;
      // While the contents live in the ring, the range names the ring buffer at the buffer's
      // current offset; otherwise it is the whole of the buffer's own storage.
      range = buffer->ring_valid ? BufferRange{_device.ring_buffer(), buffer->ring_offset, size}
                                 : BufferRange{buffer->gl_name, 0, size};
    }
    bind_buffer(GL_UNIFORM_BUFFER, _gl.uniform, u.binding, range);
  }
}

// Binds one stage's constant buffers, textures, samplers, storage blocks and images where its
// tables say.
void GlContext::bind_stage(u32 s) {
  bind_uniform_blocks(s);
  Stage& stage = _stages[s];
  const StageBlob& b = stage.shader->blob;
  // A GL unit joins one texture slot with one sampler slot, so a texture the shader reads through
  // two samplers takes two units.
  for (const CombinedSampler& c : b.samplers) {
    ShaderResourceView* view = stage.resources[c.texture_slot];
    if (view && bound_as_output(view->resource()))
      view = nullptr;
    GLuint texture = 0;
    if (view) {
      _device.ensure(*view);
      texture = view->gl_name;
    } else {
      // An empty slot, or one hidden because its resource is an output, reads zeros. The zero
      // texture must have the target the shader declares for that unit, which is looked up by unit
      // number; with no entry the unit is left unbound.
      GLenum target = 0;
      for (u32 i = 0; i < stage.shader->unit_target_count; ++i)
        if (stage.shader->unit_targets[i].unit == c.unit)
          target = stage.shader->unit_targets[i].target;
      texture = target ? _device.zero_texture(target) : 0;
    }
    // The marker for no sampler must be tested before it is used as an index. It leads to the
    // default sampler, and so does an empty sampler slot.
    SamplerState* sampler =
        c.sampler_slot == STAGE_BLOB_NO_SAMPLER ? nullptr : stage.samplers[c.sampler_slot];
    if (sampler)
      _device.ensure(*sampler);
    bind_texture(c.unit, texture, sampler ? sampler->gl_name : _device.default_sampler());
  }
  for (const StorageBlockBinding& sb : b.storage_blocks) {
    View* view = sb.source == StorageSource::RESOURCE ? static_cast<View*>(stage.resources[sb.slot])
                                                      : static_cast<View*>(_uavs[sb.slot]);
    // Checked for shader resources alone: an unordered view is itself an output, so the same test
    // would hide every one of them.
    if (view && sb.source == StorageSource::RESOURCE && bound_as_output(view->resource()))
      view = nullptr;
    BufferRange range{0, 0, 0};
    if (view && view->resource()->is_buffer()) {
      _device.ensure(*view->resource());
      // Offset and size are in bytes: a view from element 10 with 4 elements of 16 bytes gives
      // offset 160 and size 64. The casts widen before the multiplication, so large buffers do not
      // wrap at 32 bits. A view of something other than a buffer leaves the block unbound.
      range = {view->resource()->gl_name, GLintptr(view->first_element()) * view->element_size(),
               GLsizeiptr(view->element_count()) * view->element_size()};
    }
    bind_buffer(GL_SHADER_STORAGE_BUFFER, _gl.storage, sb.binding, range);
  }
  for (const ImageBinding& i : b.images) {
    UnorderedAccessView* view = _uavs[i.slot];
    if (!view || view->resource()->is_buffer()) {
      // Name 0 empties the unit. Access and format are the same for every empty slot, so a unit
      // that stays empty compares equal and is not bound again.
      bind_image(i.unit, {0, GL_FALSE, GL_READ_WRITE, GL_RGBA8});
      continue;
    }
    _device.ensure(*view);
    static constexpr GLenum ACCESS[] = {GL_READ_WRITE, GL_READ_ONLY, GL_WRITE_ONLY};
    // With more than one slice the whole array is bound for the shader to index; with one, a
    // single layer is.
    GLboolean layered = view->slice_count() > 1 ? GL_TRUE : GL_FALSE;
    bind_image(i.unit, {view->gl_name, layered, ACCESS[u32(i.access)], image_format(*view)});
  }
}

// Walks the same three tables as bind_stage, so a new kind of binding there has to be added here
// as well. It cannot rely on the dirty bits, because a clear can begin to wait on a texture that
// is already bound without any slot changing.
void GlContext::resolve_stage_clears(u32 s) {
  const Stage& stage = _stages[s];
  const StageBlob& b = stage.shader->blob;
  for (const CombinedSampler& c : b.samplers)
    if (const ShaderResourceView* view = stage.resources[c.texture_slot])
      resolve_clear(view->resource());
  for (const StorageBlockBinding& sb : b.storage_blocks) {
    const View* view = sb.source == StorageSource::RESOURCE ? static_cast<View*>(stage.resources[sb.slot])
                                                            : static_cast<View*>(_uavs[sb.slot]);
    if (view)
      resolve_clear(view->resource());
  }
  for (const ImageBinding& i : b.images)
    if (const UnorderedAccessView* view = _uavs[i.slot])
      resolve_clear(view->resource());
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
  if (!_inputs_checked) {
    // Without a layout the inner loop does not run, so a shader with no inputs passes and one with
    // any input is dropped. The flag is set on success alone: a mismatched pair is checked, and
    // warned about, at each draw until the shader or layout changes.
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
    _inputs_checked = true;
  }
  // Leaving early for a failed shader keeps the flag set, so the next draw tests again. A pipeline
  // of 0 is remembered instead, and drops draws without a new lookup until a graphics shader
  // changes.
  if (_pipeline_dirty) {
    Shader* stages[STAGES - 1];
    for (u32 s = 0; s < STAGES - 1; ++s) {
      stages[s] = _stages[s].shader;
      if (stages[s]) {
        _device.ensure(*stages[s]);
        if (stages[s]->gl_failed)
          return false;
      }
    }
    _pipeline = _device.pipeline(stages, STAGES - 1);
    _pipeline_dirty = false;
  }
  if (!_pipeline)
    return false;
  // Every reason to drop the draw has been tested by now, so a dropped draw leaves its clears
  // waiting. They have to be carried out before the draw's own pipeline, framebuffer and states
  // are put in place below, and before it reads or draws over the targets.
  if (!_deferred_clears.empty()) {
    for (u32 i = 0; i < _target_count; ++i)
      if (_targets[i])
        resolve_clear(_targets[i]->resource());
    if (_depth)
      resolve_clear(_depth->resource());
    for (u32 s = 0; s < STAGES - 1; ++s)
      if (_stages[s].shader)
        resolve_stage_clears(s);
  }
  // Compared with GL's record rather than the dirty flag: a dispatch binds its own pipeline
  // without marking the graphics one dirty, and this comparison is what brings it back.
  if (_gl.pipeline != _pipeline) {
    _gl.pipeline = _pipeline;
    BindProgramPipeline(_pipeline);
  }
  if (_framebuffer_dirty) {
    _framebuffer = _device.framebuffer(_targets, _target_count, _depth);
    _framebuffer_dirty = false;
  }
  // Kept apart from the lookup above for the same reason: the set of targets may be unchanged
  // while GL has another framebuffer bound.
  if (_gl.draw_framebuffer != _framebuffer) {
    _gl.draw_framebuffer = _framebuffer;
    BindFramebuffer(GL_DRAW_FRAMEBUFFER, _framebuffer);
  }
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
      // GL rejects a negative width or height. A rectangle with left 50 and right 20 would give
      // -30; it becomes 0, which lets nothing through.
      ScissorIndexed(i, r.left, r.top, std::max(0, r.right - r.left), std::max(0, r.bottom - r.top));
    }
    _scissors_dirty = false;
  }
  // A stage whose shader is unchanged since its last resolution shares no binding with another
  // stage of the pipeline, so only its constant buffers can have moved.
  for (u32 s = 0; s < STAGES - 1; ++s)
    if (_stages[s].shader)
      (_dirty_stages & (1u << s)) ? bind_stage(s) : bind_uniform_blocks(s);
  // Compute shares binding numbers with the graphics stages, so it resolves whole next time.
  _dirty_stages = COMPUTE_BIT;
  if (_vertex_input_dirty)
    bind_vertex_input();
  // Zero means the topology has no patches, and GL's patch size is then left as it is since other
  // primitives ignore it.
  GLint patch_vertices = _topology == PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST ? 3 : 0;
  if (patch_vertices && _gl.patch_vertices != patch_vertices) {
    _gl.patch_vertices = patch_vertices;
    PatchParameteri(GL_PATCH_VERTICES, patch_vertices);
  }
  return true;
}

// The vertex array of the layout, with the buffers of every slot and the index buffer.
void GlContext::bind_vertex_input() {
  // Draws need some vertex array bound even when the shader makes its vertices without attributes,
  // so a missing layout uses the empty one.
  GLuint vao = _device.vertex_array(_layout ? *_layout : _device.empty_layout());
  if (_gl.vertex_array != vao) {
    _gl.vertex_array = vao;
    BindVertexArray(vao);
    // Buffer bindings belong to the vertex array: this one's are not known.
    for (BufferRange& b : _gl.vertex_buffers)
      b = {UNKNOWN, 0, 0};
    _gl.element_buffer = UNKNOWN;
  }
  for (u32 slot = 0; slot < 16; ++slot) {
    Buffer* b = _vertex_buffers[slot];
    if (b)
      _device.ensure(*b);
    // The size field holds the stride here. An empty slot asks for name 0, which detaches whatever
    // the array had from an earlier draw with the same layout.
    BufferRange want{b ? b->gl_name : 0, _offsets[slot], _strides[slot]};
    if (_gl.vertex_buffers[slot] == want)
      continue;
    _gl.vertex_buffers[slot] = want;
    VertexArrayVertexBuffer(vao, slot, want.name, want.offset, GLsizei(want.size));
  }
  // With no index buffer bound the array keeps its old one. No draw reads it: prepare_draw drops
  // indexed draws in that case, and the others take no indices.
  if (_index_buffer) {
    _device.ensure(*_index_buffer);
    if (_gl.element_buffer != _index_buffer->gl_name) {
      _gl.element_buffer = _index_buffer->gl_name;
      VertexArrayElementBuffer(vao, _index_buffer->gl_name);
    }
  }
  _vertex_input_dirty = false;
}

namespace {

// Any topology other than the two named, the undefined one included, is drawn as a list of
// triangles.
GLenum mode_of(PrimitiveTopology t) {
  switch (t) {
    case PRIMITIVE_TOPOLOGY_LINELIST: return GL_LINES;
    case PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST: return GL_PATCHES;
    default: return GL_TRIANGLES;
  }
}

}  // namespace

void GlContext::draw(u32 vertex_count, u32 start_vertex) {
  // One instance starting at 0 is the same as a plain draw, so both plain forms share the
  // instanced path and its checks.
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
  // GL wants a byte offset into the bound index buffer, passed as a pointer. With a buffer offset
  // of 100, start index 6 and 16-bit indices, that is 100 + 6 * 2 = 112.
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
  // The set holds compute alone, in its own place, with the graphics entries null. The result is
  // not stored in _pipeline, which still belongs to the graphics stages.
  Shader* stages[STAGES] = {};
  stages[COMPUTE] = cs;
  GLuint pipeline = _device.pipeline(stages, STAGES);
  if (!pipeline)
    return;
  // Done before the compute pipeline is bound, and after the last reason to drop the dispatch, so
  // that the shader reads or adds to contents that are already cleared.
  if (!_deferred_clears.empty())
    resolve_stage_clears(COMPUTE);
  if (_gl.pipeline != pipeline) {
    _gl.pipeline = pipeline;
    BindProgramPipeline(pipeline);
  }
  (_dirty_stages & COMPUTE_BIT) ? bind_stage(COMPUTE) : bind_uniform_blocks(COMPUTE);
  // The graphics stages may use the binding numbers compute just took.
  _dirty_stages = GRAPHICS_BITS;
  DispatchCompute(x, y, z);
  // What the shader wrote is seen by every later use, whatever it is.
  MemoryBarrier(GL_ALL_BARRIER_BITS);
}

// What is bound, with a reference on each object, kept across a list's replay.
struct GlContext::Bindings {
  // A new piece of bound state must be added here and in save and restore, and in each_object as
  // well if it is a counted object. Otherwise a replayed list would lose it or upset its reference
  // count.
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
  // The type is a template parameter because Bindings is private to GlContext and cannot be named
  // here. Empty slots are passed on too, so f must accept null.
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
  // One reference for each slot, not for each object: a buffer bound in three slots gains three,
  // matching the three that drop_bindings gives back. This must happen before clear_state, whose
  // releases could otherwise destroy an object that is still to be restored.
  each_object(b, [](auto* o) {
    if (o)
      o->add_ref();
  });
}

// Puts saved bindings back, handing their references over, and marks the GL state for applying.
void GlContext::restore(Bindings& b) {
  // The copies below overwrite the slots without releasing them, so what they hold has to be let
  // go first. After the copies the context owns the saved references, and the saved set must be
  // neither released nor restored a second time.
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
  mark_all_dirty();
}

// Fails on every call; the output is set to null first, so the caller is not left with an old
// pointer.
Result GlContext::finish_command_list(bool, CommandList** out) {
  *out = nullptr;
  log_error("gpu", "finish_command_list belongs to deferred contexts");
  return FAIL;
}

Result GlContext::execute_command_list(CommandList* list, bool restore_state) {
  begin("execute_command_list");
  if (!list)
    return INVALID_ARG;
  // Filled in only when the state is to be restored; otherwise most of its fields hold no
  // meaningful value and must not be read.
  Bindings saved;
  if (restore_state)
    save(saved);
  // The list starts from default state, not from what the caller had bound. The second clear_state
  // keeps the list's own bindings from reaching later draws, and when nothing is restored the
  // caller is left with the defaults.
  clear_state();
  list->replay(*this);
  clear_state();
  if (restore_state) {
    restore(saved);
    // The restored states reach GL now, so GL matches the context between calls.
    apply_rasterizer();
    apply_depth_stencil();
    apply_blend();
    // The pipeline, framebuffer, viewports, scissors and slots stay marked dirty from restore, and
    // reach GL at the next draw or dispatch that uses them.
    _rasterizer_dirty = _depth_stencil_dirty = _blend_dirty = false;
  }
  return OK;
}

}  // namespace tundra::gpu::gl
