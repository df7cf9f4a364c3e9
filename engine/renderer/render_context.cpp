/*
 * Records render commands into a byte stream, together with sort entries that give a key to a
 * stretch of that stream. A command written by write_command gets its own entry, while state
 * commands between begin_state_scope and end_state_scope share one, so that they stay together and
 * in order. A batch is written once but gets an entry for every shader pass that draws in the
 * current layer configuration, so set_layer_configuration must come before render. reset drops
 * stream and entries together.
 */
#include "engine/renderer/render_context.h"

#include <cmath>
#include <cstring>

#include "engine/renderer/layer_manager.h"
#include "engine/renderer/shader.h"

namespace tundra {

RenderContext::RenderContext(Allocator& a)
    : CommandStream(a, INITIAL_CAPACITY),
      _sort_entries(a),
      _layer_configuration(nullptr),
      _resource_set(nullptr),
      _state_command_scope(false),
      _scope_key(0),
      _scope_entry(0),
      _shader_context(0) {}

// The pointer is kept and render reads the index through it, so the configuration must outlive the
// batches recorded with it.
void RenderContext::set_layer_configuration(const LayerConfiguration* configuration,
                                            RenderResourceSet* set) {
  _layer_configuration = configuration;
  _resource_set = set;
}

void RenderContext::begin_state_scope(u64 key) {
  XASSERT(!_state_command_scope);
  _state_command_scope = true;
  _scope_key = key;
  _scope_entry = _sort_entries.size();
  // The size is 0 until end_state_scope fills it in; the last field marks a scope's entry.
  _sort_entries.push_back(SortEntry{i64(key), this, _write, 0, true});
}

void RenderContext::end_state_scope() {
  XASSERT(_state_command_scope);
  _state_command_scope = false;
  // The scope's own entry, not the last one: nothing else adds entries while a scope is open, but
  // the size must never land on another entry.
  SortEntry& e = _sort_entries[_scope_entry];
  // Covers everything written since the scope began, padding included: opened at 100 and closed at
  // 180, it is 80. A scope without commands keeps size 0.
  e.size = _write - e.offset;
}

void* RenderContext::write_command(u32 type, u32 size, u64 key) {
  // An entry written inside a scope would split the scope's stretch of the stream.
  XASSERT(!_state_command_scope);
  // Taken before write_message moves _write. The message size depends on it as well, since the
  // padding varies with the position.
  const u32 pos = _write;
  void* payload = write_message(type, size);
  _sort_entries.push_back(SortEntry{i64(key), this, pos, message_size(pos, size), false});
  return payload;
}

// Adds no entry: the bytes belong to the open scope's stretch, so outside a scope nothing would
// refer to them.
void* RenderContext::write_state_command(u32 type, u32 size) {
  XASSERT(_state_command_scope);
  return write_message(type, size);
}

namespace {

// A DATA stream's data is whatever its holder holds when the command is written.
void write_stream_payload(void* payload, const StreamDescriptor& d) {
  StreamPayload p;
  p.descriptor = d;
  // A pointer into the holder's storage; a stream without a holder sends null.
  p.data = d.data.holder ? d.data.holder->data() : nullptr;
  memcpy(payload, &p, sizeof p);
}

}  // namespace

// The resource's type decides the casts, so it must match the real object, and the header must lie
// at the start of the stream and declaration structs. Types without a case write nothing.
void RenderContext::update(const RenderResource& resource, u64 key) {
  switch (resource.type) {
  case RenderResource::TEXTURE: {
    const TextureImage& t = static_cast<const TextureImage&>(static_cast<const Texture&>(resource));
    write_texture_payload(write_command(render_command::UPDATE_TEXTURE, texture_payload_size(t), key), t);
    break;
  }
  case RenderResource::VERTEX_STREAM: {
    const StreamDescriptor* vs = reinterpret_cast<const StreamDescriptor*>(&resource);
    XASSERT(vs->stream_type == geometry::DATA);
    write_stream_payload(write_command(render_command::UPDATE_VERTEX_STREAM, sizeof(StreamPayload), key), *vs);
    break;
  }
  case RenderResource::INDEX_STREAM: {
    const StreamDescriptor* is = reinterpret_cast<const StreamDescriptor*>(&resource);
    XASSERT(is->stream_type == geometry::DATA);
    write_stream_payload(write_command(render_command::UPDATE_INDEX_STREAM, sizeof(StreamPayload), key), *is);
    break;
  }
  case RenderResource::VERTEX_DECLARATION:
    // The declaration travels by value, so it may change once this returns, unlike the data behind
    // a stream.
    memcpy(write_command(render_command::UPDATE_VERTEX_DECLARATION, sizeof(VertexDeclaration), key),
           &resource, sizeof(VertexDeclaration));
    break;
  default:
    break;
  }
}

void RenderContext::copy_resource(const RenderResource& destination, const RenderResource& source,
                                  u64 key, const CopyRegion* region) {
  CopyPayload p{destination.render_resource_handle, source.render_resource_handle,
                region ? *region : CopyRegion()};
  memcpy(write_command(render_command::COPY, sizeof p, key), &p, sizeof p);
}

void RenderContext::set_render_target(u32 slot, RenderTarget* target, u32 view) {
  XASSERT(slot < 8);
  SetRenderTargetPayload p{slot, target, view};
  memcpy(write_state_command(render_command::SET_RENDER_TARGET, sizeof p), &p, sizeof p);
}

void RenderContext::set_depth_stencil_target(RenderTarget* target, u32 view) {
  SetDepthStencilTargetPayload p{target, view};
  memcpy(write_state_command(render_command::SET_DEPTH_STENCIL_TARGET, sizeof p), &p, sizeof p);
}

void RenderContext::set_viewports(u32 count, const ViewportRect* viewports) {
  SetViewportsPayload p{count, viewports};
  memcpy(write_state_command(render_command::SET_VIEWPORTS, sizeof p), &p, sizeof p);
}

void RenderContext::set_scissor_rects(u32 count, const ScissorRect* rects) {
  SetScissorRectsPayload p{count, rects};
  memcpy(write_state_command(render_command::SET_SCISSOR_RECTS, sizeof p), &p, sizeof p);
}

void RenderContext::clear(u32 flags) {
  ClearPayload p{flags};
  memcpy(write_state_command(render_command::CLEAR, sizeof p), &p, sizeof p);
}

u64 RenderContext::depth_key(f32 sort_depth) {
  // Outside [0, 1] the product would not fit the depth bits (or, for NaN and huge values, the
  // conversion to an integer would be undefined).
  f32 d = sort_depth;
  // Written as a negated test so that NaN, which fails every comparison, also becomes 0.
  if (!(d > 0.f))
    d = 0.f;
  else if (d > 1.f)
    d = 1.f;
  // 0.5 gives 32768 and 1.0 gives 65536, so the depth field needs 17 bits.
  return u64(u32(std::trunc(d * 65536.f))) << render_sorting::DEPTH_SHIFT;
}

void RenderContext::render(const Batch& batch, const ShaderInstanceEntry& entry, u64 key) {
  render(batch, entry, key, entry.data ? entry.data->data : nullptr);
}

// `block` supplies the constants to copy into the stream, which need not be the instance's own;
// the payload still refers to the instance through shader_data.
void RenderContext::render(const Batch& batch, const ShaderInstanceEntry& entry, u64 key, const u8* block) {
  XASSERT(_layer_configuration);
  XASSERT(!_state_command_scope);
  if (!entry.shader || !entry.shader->_program)
    return;
  const CompiledShader& program = *entry.shader->_program;
  const u32 c = _layer_configuration->index;
  // pass_keys has no element for a higher index, so such a configuration draws nothing.
  if (c >= ShaderPass::MAX_LAYER_CONFIGURATIONS)
    return;

  const u32 n = batch.resources.size();
  const ShaderData* data = entry.data;
  // Stays 0 unless the batch asks for a copy and there is both a block and a shader to give its
  // size.
  const u32 constants =
      batch.copy_constants && data && data->shader && block ? data->shader->instance_size : 0;
  const u32 pos = _write;
  // Predicts where write_message will put the payload, as the entries need the size before
  // anything is written. It must agree with that function, and nothing may move _write in between.
  const u32 payload_start = pos + 12 + payload_padding(pos);
  // The resource array starts at a multiple of 4 in the stream.
  const u32 pad2 = (4 - (payload_start + sizeof(BatchPayload)) % 4) % 4;
  const u32 resources_offset = sizeof(BatchPayload) + pad2;
  const u32 size = resources_offset + n * sizeof(BatchResource) + constants;

  // Entries first, so a batch that no layer pass wants costs no stream bytes.
  const u64 depth = depth_key(batch.sort_depth);
  const u32 first_entry = _sort_entries.size();
  for (const ShaderPass& pass : program._passes) {
    const u64 pass_key = pass.pass_keys[c];
    // A pass key of 0 means the pass does not draw in this configuration. Pass key, depth and
    // caller's key are merged with OR, so they must use separate bits. The entries all point at
    // the same bytes.
    if (pass_key)
      _sort_entries.push_back(SortEntry{i64(pass_key | depth | key), this, pos, message_size(pos, size), false});
  }
  if (_sort_entries.size() == first_entry)
    return;

  u8* payload = static_cast<u8*>(write_message(render_command::BATCH, size));
  BatchPayload p;
  p.program_handle = entry.shader->render_resource_handle;
  p.resource_count = n;
  p.resources_offset = resources_offset;
  // 0 can stand for no constants because real ones lie behind the BatchPayload.
  p.constants_offset = constants ? resources_offset + n * u32(sizeof(BatchResource)) : 0;
  p.primitive_type = batch.primitive_type;
  p.sort_depth = batch.sort_depth;
  p.first_vertex = batch.first_vertex;
  p.primitive_count = batch.primitive_count;
  p.first_index = batch.first_index;
  p.vertex_count = batch.vertex_count;
  p.instance_count = batch.instance_count;
  memcpy(p.group_count, batch.group_count, sizeof p.group_count);
  p.shader_data = entry.data;
  memcpy(payload, &p, sizeof p);
  if (pad2)
    memset(payload + sizeof p, 0, pad2);
  if (n)
    memcpy(payload + resources_offset, batch.resources.data(), n * sizeof(BatchResource));
  if (constants)
    memcpy(payload + p.constants_offset, block, constants);
}

// Entries hold offsets into the stream, so they cannot outlive the rewind. An open scope is
// dropped, while the layer configuration and resource set stay as they were.
void RenderContext::reset() {
  rewind();
  _sort_entries.clear();
  _state_command_scope = false;
  _shader_context = 0;
}

}  // namespace tundra
