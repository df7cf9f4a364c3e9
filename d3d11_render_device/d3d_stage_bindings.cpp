/*
 * Puts one shader stage's constant buffers, resource views, unordered-access views and samplers on
 * the device context. init measures each kind's slot range and builds lists that run parallel to
 * the stage's binding lists, so one index serves both. For each batch, bind looks up a binding's
 * slot through the compiled shader's resource list, reads the handle or address there, and writes
 * the object at its bind point in a zeroed local array. A skipped binding therefore sets null
 * instead of leaving an earlier object bound. init has to succeed before bind or apply_samplers,
 * which rely on the stage pointer and slot counts it stores.
 */
#include "d3d11_render_device/d3d_stage_bindings.h"

#include <cstring>

#include "d3d11_render_device/d3d_context.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "d3d11_render_device/d3d_shader.h"
#include "engine/renderer/shader_library.h"
#include "foundation/error/error.h"
#include "platform/gpu/device_context.h"

namespace tundra {

namespace {

// The length of a device array that takes every binding at its bind point: the highest bind point
// plus its register count. Zero when a binding lies beyond `limit` slots, after a fatal error.
template <class Binding>
bool span(const Vector<Binding>& bindings, u32 limit, const char* what, char reg, gpu::ShaderStageKind kind,
          u32& out) {
  out = 0;
  for (const Binding& b : bindings) {
    // A count of 0 is taken as one register: bind point 3 ends at 4 with count 0 or 1, and at 5
    // with count 2.
    const u32 end = b.bind_point + (b.bind_count ? b.bind_count : 1);
    // The bind point is tested by itself as well, because a sum that wrapped past 32 bits would
    // give a small end and pass the second test.
    if (b.bind_point >= limit || end > limit) {
      XERROR("%s register %c%u of the %s stage lies beyond its %u slots", what, reg, b.bind_point,
             gpu::stage_kind_name(kind), limit);
      out = 0;
      return false;
    }
    if (end > out)
      out = end;
  }
  return true;
}

// memcpy makes the read valid at any byte address; a cast to a u32 pointer would need four-byte
// alignment.
u32 read_u32(const u8* p) {
  u32 v;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

D3DStageBindings::D3DStageBindings(D3DResourceManager& manager)
    : constant_buffers(&manager.constant_buffer_manager()), instances(manager), samplers(manager), srgb(manager) {}

bool D3DStageBindings::init(gpu::ShaderStageKind stage_kind, const ShaderStage* data,
                            const Vector<D3DSamplerEntry>& pass_samplers) {
  kind = stage_kind;
  stage = data;
  // The checks stop at the first failure, before any constant buffer is created, so a false return
  // leaves nothing new for destroy to give back.
  if (!span(data->constant_buffers, gpu::CONSTANT_BUFFER_SLOTS, "Constant buffer", 'b', kind, constant_buffer_slots) ||
      !span(data->resources, gpu::RESOURCE_SLOTS, "Resource", 't', kind, resource_slots) ||
      !span(data->unordered_access_views, gpu::UAV_SLOTS, "Unordered-access view", 'u', kind, uav_slots) ||
      !span(data->samplers, gpu::SAMPLER_SLOTS, "Sampler", 's', kind, sampler_slots))
    return false;
  instances.resize(data->constant_buffers.size());
  for (u32 k = 0; k < instances.size(); ++k)
    constant_buffers->create(instances[k], data->constant_buffers[k].size);
  // The first entry of a name wins; null means that the pass has no sampler so named.
  auto find = [&](IdString32 name) -> D3DSamplerState* {
    for (const D3DSamplerEntry& e : pass_samplers)
      if (e.name == name)
        return e.sampler;
    return nullptr;
  };
  // A null is pushed for a missing sampler too, to keep this list in step with the stage's sampler
  // bindings.
  for (const SamplerBinding& b : data->samplers)
    samplers.push_back(find(b.name));
  for (const ResourceBinding& b : data->resources) {
    // Without a sampler of the same name the flag is 0 and the plain view is read. The flag is
    // copied here, so changing a sampler block's srgb afterwards has no effect on this stage.
    const D3DSamplerState* s = find(b.name);
    srgb.push_back(s && s->srgb ? 1 : 0);
  }
  return true;
}

// The instances go back to their manager before their storage is dropped. The sampler blocks are
// only pointed to here and are not freed.
void D3DStageBindings::destroy() {
  for (ConstantBufferInstance& instance : instances)
    constant_buffers->destroy(instance);
  srgb.set_capacity(0);
  samplers.set_capacity(0);
  instances.set_capacity(0);
}

void D3DStageBindings::bind(D3DContext& context, const CompiledShader& shader, const u8* data) const {
  bind_constant_buffers(context, shader, data);
  // A stage that declares no resources makes no call at all, so the views already bound for it
  // stay on the device; the same goes for unordered-access views.
  if (!stage->resources.empty())
    bind_resources(context, shader, data);
  if (!stage->unordered_access_views.empty())
    bind_unordered_access_views(context, shader, data);
}

void D3DStageBindings::bind_constant_buffers(D3DContext& context, const CompiledShader& shader, const u8* data) const {
  gpu::Buffer* buffers[gpu::CONSTANT_BUFFER_SLOTS] = {};
  const Vector<ConstantBufferBinding>& bindings = stage->constant_buffers;
  for (u32 k = 0; k < bindings.size(); ++k) {
    const ConstantBufferBinding& b = bindings[k];
    if (b.resource_index >= shader._resources.size())
      continue;
    const ShaderResource& r = shader._resources[b.resource_index];
    const u8* slot = data + r.offset;
    // A global buffer's slot holds a pointer 4 bytes in. Other kinds hold, 8 bytes in, the offset
    // of their values from the start of the block: with r.offset 16 and the number 64 stored at
    // byte 24, the source is data + 64.
    const void* source;
    if (r.kind == SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER)
      memcpy(&source, slot + 4, sizeof source);  // the shared values' address, unaligned
    else
      source = data + read_u32(slot + 8);
    // A global buffer nobody has bound yet has no values: the shader reads zeros.
    if (!source)
      continue;
    constant_buffers->update(context, instances[k], source);
    buffers[b.bind_point] = instances[k].buffer->buffer();
  }
  // Buffers at b0 and b3 give a count of 4, so b1 and b2 are set to null by the same call.
  if (constant_buffer_slots)
    context._device_context->set_constant_buffers(kind, 0, constant_buffer_slots, buffers);
}

void D3DStageBindings::bind_resources(D3DContext& context, const CompiledShader& shader, const u8* data) const {
  gpu::ShaderResourceView* views[gpu::RESOURCE_SLOTS] = {};
  D3DResourceManager& manager = context.manager();
  const Vector<ResourceBinding>& bindings = stage->resources;
  for (u32 j = 0; j < bindings.size(); ++j) {
    const ResourceBinding& b = bindings[j];
    if (b.resource_index >= shader._resources.size())
      continue;
    const ShaderResource& r = shader._resources[b.resource_index];
    if (r.kind != SHADER_RESOURCE_TEXTURE && r.kind != SHADER_RESOURCE_STRUCTURED_BUFFER)
      continue;
    const u32 handle = read_u32(data + r.offset);
    // An unset texture is no error here: its slot stays null.
    if (handle == RenderResource::NOT_INITIALIZED)
      continue;
    const u32 type = RenderResource::handle_type(handle);
    gpu::ShaderResourceView* view = nullptr;
    if (type == RenderResource::RENDER_TARGET || type == RenderResource::DEPENDENT_RENDER_TARGET ||
        type == RenderResource::BACK_BUFFER) {
      D3DRenderTargetEntry* entry = manager.render_target(handle);
      if (!entry)
        continue;
      // Direct3D 11 does not let a resource be read while it is bound for unordered access, so the
      // target leaves those slots before its view is set.
      context.unbind_uav_entry(entry);
      view = srgb[j] ? entry->_srgb_view.get() : entry->_view.get();
    } else if (type == RenderResource::TEXTURE) {
      D3DTextureEntry* entry = manager.texture(handle);
      if (!entry)
        continue;
      view = srgb[j] ? entry->_srgb_view.get() : entry->_view.get();
    } else {
      // Only textures and targets have views; another kind's handle would index the texture
      // pool with a slot of its own pool.
      XERROR("Failed looking up resource view");
      continue;
    }
    views[b.bind_point] = view;
  }
  // The context's record of bound views is only grown here. If 10 slots were recorded and this
  // stage sets 4, entries 4 to 9 are kept, just as the device call leaves those slots alone.
  Vector<gpu::ShaderResourceView*>& bound = context.bound_views(kind);
  if (bound.size() < resource_slots)
    bound.resize(resource_slots);
  memcpy(bound.data(), views, resource_slots * sizeof views[0]);
  context._device_context->set_shader_resources(kind, 0, resource_slots, views);
}

void D3DStageBindings::bind_unordered_access_views(D3DContext& context, const CompiledShader& shader,
                                                   const u8* data) const {
  D3DRenderTargetEntry* entries[gpu::UAV_SLOTS] = {};
  for (const ResourceBinding& b : stage->unordered_access_views) {
    if (b.resource_index >= shader._resources.size())
      continue;
    const ShaderResource& r = shader._resources[b.resource_index];
    if (r.kind != SHADER_RESOURCE_UNORDERED_ACCESS_VIEW)
      continue;
    const u32 handle = read_u32(data + r.offset);
    if (handle == RenderResource::NOT_INITIALIZED) {
      XERROR("Failed looking up render target view");
      continue;
    }
    // The entry is collected rather than its view, since unbind_uav_entry later finds a target by
    // its entry. A failed lookup stores null.
    entries[b.bind_point] = context.manager().render_target(handle);
  }
  // Only compute binds unordered-access views; the other stages collect them and stop.
  if (kind == gpu::ShaderStageKind::COMPUTE)
    context.bind_compute_uavs(entries, uav_slots);
}

void D3DStageBindings::apply_samplers(D3DContext& context) const {
  if (stage->samplers.empty())
    return;
  gpu::SamplerState* states[gpu::SAMPLER_SLOTS] = {};
  // The state is read from the block at this moment, so the pass's sampler blocks must still be
  // alive.
  for (u32 i = 0; i < samplers.size(); ++i)
    states[stage->samplers[i].bind_point] = samplers[i] ? samplers[i]->state : nullptr;
  context._device_context->set_samplers(kind, 0, sampler_slots, states);
}

}  // namespace tundra
