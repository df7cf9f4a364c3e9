/*
 * Replays recorded render commands on one device context, comparing much of the state with what it
 * remembers to avoid repeated device calls. Each message is decoded by execute(); target changes
 * are only noted there, and a later batch applies them before drawing. A batch picks a shader
 * pass, sets its states, shaders and constants, then has bind_geometry() resolve streams and
 * layout, copying CPU-side data into the dynamic buffers. The remembered bindings have to match
 * the device, so a change made behind them calls for reset_state() or forget_shaders(). Input
 * layouts looked up on the way wait in a list until flush_input_layouts().
 */
#include "d3d11_render_device/d3d_context.h"

#include <cstring>

#include "d3d11_render_device/d3d_resource_manager.h"
#include "d3d11_render_device/d3d_shader.h"
#include "d3d11_render_device/d3d_stage_bindings.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/shader.h"
#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"

namespace tundra {

D3DDynamicBuffer::D3DDynamicBuffer(gpu::Device& device, D3DContext& context, bool index)
    : _context(&context), _device(&device), _index(index) {}

// Works as a bump allocator: align the position to the element size, grow if the data does not
// fit, copy, advance. The result counts elements, not bytes, so callers multiply it by the element
// size to get a bind offset.
u32 D3DDynamicBuffer::append(const D3DBufferEntry& entry) {
  const u32 element = _index ? index_size(entry._stride_or_format) : entry._stride_or_format;
  const u32 bytes = entry._count * element;
  // Nothing to write, and a zero element size would divide by zero below.
  if (bytes == 0 || !entry._data)
    return 0;
  // The start has to be a whole number of elements, since streams of different strides share the
  // buffer. At position 10 with 4-byte elements the remainder is 2, so the position moves to 12
  // and the returned index is 3.
  if (_position % element)
    _position += element - _position % element;
  gpu::MapType mode;
  if (_position + bytes > _capacity) {
    // Takes the larger of double the capacity and the bytes needed. With capacity 100 and position
    // 80, 50 more bytes need 130, so the new capacity is 200; 300 bytes at position 0 would give
    // 300. Capacity starts at 0, so the first append that has data creates the buffer.
    _capacity = 2 * _capacity > _position + bytes ? 2 * _capacity : _position + bytes;
    _buffer.reset();
    gpu::BufferDesc desc{};
    desc.byte_width = _capacity;
    desc.usage = gpu::USAGE_DYNAMIC;
    desc.bind_flags = _index ? gpu::BIND_INDEX_BUFFER : gpu::BIND_VERTEX_BUFFER;
    desc.cpu_access_flags = gpu::CPU_ACCESS_WRITE;
    gpu::Result hres = _device->create_buffer(desc, nullptr, _buffer.out());
    XASSERT_MSG(!FAILED(hres), "%s",
                _index ? "[D3DDynamicIndexBuffer] Failed creating dynamic index buffer."
                       : "[D3DDynamicVertexBuffer] Failed creating dynamic vertex buffer.");
    // The new buffer holds nothing of the old one, so writing starts at its beginning, and indices
    // returned earlier do not apply to it.
    _position = 0;
    mode = gpu::MAP_WRITE_DISCARD;
  } else {
    // Past position 0, earlier draws may still be reading the buffer, and no-overwrite promises
    // the device that their data is left alone. At position 0 nothing written before is needed, so
    // a discard lets the device supply fresh memory.
    mode = _position ? gpu::MAP_WRITE_NO_OVERWRITE : gpu::MAP_WRITE_DISCARD;
  }
  if (_buffer) {
    gpu::MappedSubresource mapped{};
    // Only the appended range travels to the device.
    const gpu::WrittenRange written{_position, _position + bytes};
    if (!FAILED(_context->_device_context->map(_buffer.get(), 0, mode, 0, &mapped, &written))) {
      memcpy(static_cast<u8*>(mapped.data) + _position, entry._data, bytes);
      _context->_device_context->unmap(_buffer.get(), 0);
    }
  }
  const u32 first = _position / element;
  _position += bytes;
  return first;
}

// Each stage's view list is written out because each needs the allocator; another shader stage
// needs another entry here. The dynamic buffers only store the address of this context, which is
// still under construction at that point.
D3DContext::D3DContext(gpu::Device& device, D3DResourceManager& manager, Allocator& allocator)
    : _manager(&manager),
      _allocator(&allocator),
      _views{Vector<gpu::ShaderResourceView*>(allocator), Vector<gpu::ShaderResourceView*>(allocator),
             Vector<gpu::ShaderResourceView*>(allocator), Vector<gpu::ShaderResourceView*>(allocator),
             Vector<gpu::ShaderResourceView*>(allocator), Vector<gpu::ShaderResourceView*>(allocator)},
      _layouts(allocator),
      _vertex_buffer(device, *this),
      _index_buffer(device, *this) {}

D3DContext::~D3DContext() = default;

// Puts the remembered state and the device back to nothing bound together. Clearing only one side
// would let later comparisons skip calls that are needed, or keep views of released targets bound.
void D3DContext::reset_state() {
  _om = OutputMerger{};
  for (u32 i = 0; i < VERTEX_BUFFER_SLOTS; ++i) {
    _vertex_buffers[i] = nullptr;
    _strides[i] = _offsets[i] = 0;
  }
  _viewports[0] = {0.f, 0.f, 1.f, 1.f, 0.f, 1.f};
  _viewport_count = 1;
  _scissors[0] = {0.f, 0.f, 1.f, 1.f};
  _scissor_count = 1;
  forget_shaders();
  _layout = nullptr;
  // No real topology has this value, so the next draw is certain to set its own.
  _topology = ~0u;
  _index = nullptr;
  for (Vector<gpu::ShaderResourceView*>& views : _views)
    views.resize(0);
  // The layouts looked up since the last flush stay: their uses are handed over at the flush.
  if (_device_context)
    _device_context->clear_state();
}

void D3DContext::reset_dynamic_buffers() {
  _vertex_buffer.reset();
  _index_buffer.reset();
}

namespace {

// Copies the bytes out rather than casting the pointer, so a payload may start at any address,
// whatever alignment T has.
template <class T> T read(const u8* p) {
  T value;
  memcpy(&value, p, sizeof value);
  return value;
}

}  // namespace

// Messages run in the order of the sorted entries, and state set by one entry carries over to the
// next. An entry without a context is skipped. The sort key is handed to batches because it also
// holds the number of the shader pass.
void D3DContext::execute(u32 count, const SortEntry* entries) {
  for (u32 i = 0; i < count; ++i) {
    const SortEntry& e = entries[i];
    if (!e.context)
      continue;
    e.context->for_each_message(e.offset, e.offset + e.size, [&](const CommandStream::Header& h, const u8* payload) {
      switch (h.type) {
      case render_command::UPDATE_VERTEX_STREAM:
      case render_command::UPDATE_INDEX_STREAM: {
        const auto p = read<StreamPayload>(payload);
        if (_stream_entries_updated)
          _manager->upload_stream(*_device_context, p.descriptor.header, p.data);
        else
          _manager->update(*_device_context, p.descriptor.header, p.data);
        break;
      }
      case render_command::UPDATE_VERTEX_DECLARATION:
        // The device keeps nothing of a declaration that an update could change.
        break;
      case render_command::UPDATE_TEXTURE: {
        Texture texture(RenderResource::TEXTURE);
        Vector<const void*> pointers(*_allocator);
        read_texture_payload(payload, texture, pointers);
        _manager->update(*_device_context, texture.header(), &pointers);
        break;
      }
      case render_command::COPY: {
        const auto p = read<CopyPayload>(payload);
        _manager->copy(*_device_context, p.destination, p.source, p.region);
        break;
      }
      case render_command::SET_RENDER_TARGET: {
        const auto p = read<SetRenderTargetPayload>(payload);
        // The slot comes from the message and indexes the fixed target arrays, so it is checked
        // before set_render_target(), which does not check it.
        if (p.slot >= COLOR_SLOTS) {
          XERROR("Render target slot %u is beyond the %u colour slots", p.slot, COLOR_SLOTS);
          break;
        }
        set_render_target(p.slot, p.target, p.view);
        break;
      }
      case render_command::SET_DEPTH_STENCIL_TARGET: {
        const auto p = read<SetDepthStencilTargetPayload>(payload);
        set_depth_stencil(p.target, p.view);
        break;
      }
      case render_command::SET_VIEWPORTS: {
        const auto p = read<SetViewportsPayload>(payload);
        set_viewports(p.count, p.viewports);
        break;
      }
      case render_command::SET_SCISSOR_RECTS: {
        const auto p = read<SetScissorRectsPayload>(payload);
        set_scissor_rects(p.count, p.rects);
        break;
      }
      case render_command::CLEAR:
        clear(read<ClearPayload>(payload).flags);
        break;
      case render_command::BATCH:
        render_batch(payload, u64(e.key));
        break;
      default:
        break;
      }
    });
  }
}

D3DRenderTargetEntry* D3DContext::target_entry(RenderTarget* target) {
  if (!target)
    return nullptr;
  if (target->render_resource_handle == RenderResource::NOT_INITIALIZED) {
    XERROR("Failed looking up render target view");
    return nullptr;
  }
  return _manager->render_target(target->render_resource_handle);
}

// Only records the change and marks it dirty; apply_render_targets() makes the device call. The
// size, however, takes effect at once, so viewports set before the next draw are already scaled to
// the new target.
void D3DContext::set_render_target(u32 slot, RenderTarget* target, u32 view) {
  D3DRenderTargetEntry* entry = target_entry(target);
  // Target and entry are null together. The colour clear depends on this, as it reads the target's
  // clear colour after checking only the entry.
  if (!entry)
    target = nullptr;
  if (_om.entries[slot] == entry && _om.views[slot] == view)
    return;
  if (target) {
    _om.color_width = f32(target->image.width);
    _om.color_height = f32(target->image.height);
  }
  if (entry) {
    // D3D11 does not allow a resource to be bound for reading and writing at once, so the target
    // leaves the shader-resource and unordered-access slots before it is bound as output.
    remove_shader_resource(entry);
    unbind_uav_entry(entry);
  }
  _om.targets[slot] = target;
  _om.views[slot] = view;
  _om.entries[slot] = entry;
  _om.dirty = true;
}

void D3DContext::set_depth_stencil(RenderTarget* target, u32 view) {
  D3DRenderTargetEntry* entry = target_entry(target);
  if (!entry)
    target = nullptr;
  if (_om.depth_entry == entry && _om.depth_view == view)
    return;
  if (target) {
    _om.depth_width = f32(target->image.width);
    _om.depth_height = f32(target->image.height);
  }
  if (entry) {
    remove_shader_resource(entry);
    unbind_uav_entry(entry);
  }
  _om.depth_target = target;
  _om.depth_view = view;
  _om.depth_entry = entry;
  _om.dirty = true;
}

// Searches every slot of every stage, as one view may be bound in several places. The remembered
// slot and the device slot are cleared together, so that the lists behind bound_views() stay true.
void D3DContext::remove_shader_resource(const D3DRenderTargetEntry* entry) {
  gpu::ShaderResourceView* view = entry->_view.get();
  if (!view)
    return;
  for (u32 stage = 0; stage < u32(gpu::ShaderStageKind::COUNT); ++stage) {
    Vector<gpu::ShaderResourceView*>& bound = _views[stage];
    for (u32 slot = 0; slot < bound.size(); ++slot) {
      if (bound[slot] != view)
        continue;
      bound[slot] = nullptr;
      gpu::ShaderResourceView* none = nullptr;
      _device_context->set_shader_resources(gpu::ShaderStageKind(stage), slot, 1, &none);
    }
  }
}

// The entry must not be null: null would match each empty slot and cause a needless device call
// for it.
void D3DContext::unbind_uav_entry(const D3DRenderTargetEntry* entry) {
  for (u32 slot = 0; slot < gpu::UAV_SLOTS; ++slot) {
    if (_om.uav_entries[slot] != entry)
      continue;
    _om.uav_entries[slot] = nullptr;
    _om.uav_views[slot] = nullptr;
    gpu::UnorderedAccessView* none = nullptr;
    _device_context->cs_set_unordered_access_views(slot, 1, &none);
  }
}

namespace {

// The view at index, or null past the views the entry has.
template <class View> View* view_at(const Vector<ComHolder<View>>& views, u32 index) {
  return index < views.size() ? views[index].get() : nullptr;
}

}  // namespace

// Sends all colour slots and the depth view in one call, with null for empty slots, so targets of
// an earlier setup do not stay bound. The srgb array picks, slot by slot, between an entry's two
// sets of views; null picks the plain ones throughout.
void D3DContext::apply_render_targets(const bool* srgb) {
  gpu::RenderTargetView* views[COLOR_SLOTS] = {};
  for (u32 i = 0; i < COLOR_SLOTS; ++i)
    if (const D3DRenderTargetEntry* e = _om.entries[i])
      views[i] = view_at(srgb && srgb[i] ? e->_srgb_render_target_views : e->_render_target_views, _om.views[i]);
  gpu::DepthStencilView* depth =
      _om.depth_entry ? view_at(_om.depth_entry->_depth_stencil_views, _om.depth_view) : nullptr;
  _device_context->om_set_render_targets(COLOR_SLOTS, views, depth);
  _om.dirty = false;
  // Viewports and scissors are fractions of the targets' size.
  apply_viewports();
  apply_scissor_rects();
}

void D3DContext::target_size(f32& width, f32& height) const {
  // Slot 0 decides which size counts. With a colour target there, the colour size is used; in a
  // depth-only pass slot 0 is empty and the depth target's size applies.
  const bool color = _om.targets[0] != nullptr;
  width = color ? _om.color_width : _om.depth_width;
  height = color ? _om.color_height : _om.depth_height;
}

void D3DContext::set_viewports(u32 count, const ViewportRect* viewports) {
  // Rectangles beyond MAX_RECTS are dropped, as the arrays have no room for them. The fractions
  // are kept, not just the pixel results, because a change of target has to scale them again.
  _viewport_count = count < MAX_RECTS ? count : MAX_RECTS;
  if (_viewport_count)
    memcpy(_viewports, viewports, _viewport_count * sizeof(ViewportRect));
  apply_viewports();
}

void D3DContext::set_scissor_rects(u32 count, const ScissorRect* rects) {
  _scissor_count = count < MAX_RECTS ? count : MAX_RECTS;
  if (_scissor_count)
    memcpy(_scissors, rects, _scissor_count * sizeof(ScissorRect));
  apply_scissor_rects();
}

void D3DContext::apply_viewports() {
  f32 w, h;
  target_size(w, h);
  for (u32 i = 0; i < _viewport_count; ++i) {
    const ViewportRect& v = _viewports[i];
    // Fractions become whole pixels by truncation: on a target 1280 wide, x = 0.5 gives 640 and a
    // width of 0.333 gives 426. The depth range is passed on unscaled.
    _device_viewports[i] = {f32(i32(w * v.x)),      f32(i32(h * v.y)), f32(i32(w * v.width)),
                            f32(i32(h * v.height)), v.min_depth,       v.max_depth};
  }
  _device_context->rs_set_viewports(_viewport_count, _device_viewports);
}

void D3DContext::apply_scissor_rects() {
  f32 w, h;
  target_size(w, h);
  for (u32 i = 0; i < _scissor_count; ++i) {
    const ScissorRect& r = _scissors[i];
    const i32 left = i32(w * r.x), top = i32(h * r.y);
    // The device takes edges, not sizes, so left and top are added to the extents. On a width of
    // 1280, x = 0.25 and width = 0.5 give left 320 and right 640 + 320 = 960.
    _device_scissors[i] = {left, top, i32(w * r.width) + left, i32(h * r.height) + top};
  }
  _device_context->rs_set_scissor_rects(_scissor_count, _device_scissors);
}

// Clears the targets as recorded, even when they have not been applied yet, because the device's
// clear calls take the view itself and do not need it bound.
void D3DContext::clear(u32 flags) {
  if (flags & CLEAR_COLOR)
    for (u32 i = 0; i < COLOR_SLOTS; ++i)
      if (const D3DRenderTargetEntry* e = _om.entries[i])
        if (gpu::RenderTargetView* view = view_at(e->_render_target_views, _om.views[i]))
          _device_context->clear_render_target_view(view, _om.targets[i]->clear_color);
  // The depth and stencil bits of the message sit one place above the device's, so the shift lines
  // them up and the mask drops the rest.
  const u32 depth_flags = (flags >> 1) & (gpu::CLEAR_DEPTH | gpu::CLEAR_STENCIL);
  if (depth_flags && _om.depth_entry)
    if (gpu::DepthStencilView* view = view_at(_om.depth_entry->_depth_stencil_views, _om.depth_view))
      _device_context->clear_depth_stencil_view(view, depth_flags, 1.f, 0);
}

// The count must not exceed gpu::UAV_SLOTS, the size of the arrays written here. Slots from count
// upwards keep what they hold.
void D3DContext::bind_compute_uavs(D3DRenderTargetEntry* const* entries, u32 count) {
  bool emptied = false;
  for (u32 i = 0; i < count; ++i) {
    D3DRenderTargetEntry* e = entries[i];
    _om.uav_entries[i] = e;
    if (!e) {
      _om.uav_views[i] = nullptr;
      continue;
    }
    remove_shader_resource(e);
    for (u32 slot = 0; slot < COLOR_SLOTS; ++slot)
      if (_om.entries[slot] == e) {
        _om.targets[slot] = nullptr;
        _om.views[slot] = 0;
        _om.entries[slot] = nullptr;
        emptied = true;
      }
    if (_om.depth_entry == e) {
      _om.depth_target = nullptr;
      _om.depth_view = 0;
      _om.depth_entry = nullptr;
      emptied = true;
    }
    _om.uav_views[i] = e->_unordered_access_view.get();
  }
  if (emptied) {
    _om.dirty = true;
    // The targets have to leave the device before the same resources are bound for unordered
    // access below, so this cannot wait for the next batch as other target changes do.
    apply_render_targets(nullptr);
  }
  _device_context->cs_set_unordered_access_views(0, count, _om.uav_views);
}

void D3DContext::forget_shaders() {
  _pass = nullptr;
  for (gpu::Shader*& s : _shaders)
    s = nullptr;
  // Noting the release count along with the emptied cache lets render_batch() notice shaders
  // released from here on.
  _shader_releases = _manager->shader_releases();
}

// The order matters: pass states and targets first, then shaders with their constants, then
// geometry and the draw. A compute stage is dispatched within the stage loop, and a batch without
// primitives ends there.
void D3DContext::render_batch(const u8* payload, u64 sort_key) {
  const auto batch = read<BatchPayload>(payload);
  D3DShader* program = _manager->shader_program(batch.program_handle);
  if (!program)
    return;
  // The pass number is three bits of the sort key, taken from the high or the low end as the
  // program asks. Numbers count from 1: low bits 101 mean pass 5, and 0 names no pass.
  const u32 number = program->pass_index_source() == 1 ? u32(sort_key >> render_sorting::HIGH_PASS_SHIFT) & 7
                                                        : u32(sort_key) & 7;
  if (number == 0 || number > program->pass_count()) {
    XASSERT_MSG(number != 0 && number <= program->pass_count(), "Pass %u of a shader with %u passes", number,
                program->pass_count());
    return;
  }
  const D3DShaderPass* pass = program->pass(number);

  // A released shader's pass may have left its address to a new one, whose states differ.
  if (_shader_releases != _manager->shader_releases())
    forget_shaders();
  bool pass_changed = false;
  if (pass != _pass) {
    _pass = pass;
    if (pass->rasterizer)
      _device_context->rs_set_state(pass->rasterizer->state);
    if (pass->depth_stencil)
      _device_context->om_set_depth_stencil_state(pass->depth_stencil->state, 0);
    // The mask with all bits set lets the blend state write every sample.
    if (pass->blend)
      _device_context->om_set_blend_state(pass->blend->state, nullptr, 0xffffffffu);
    pass_changed = true;
  }
  if (_om.dirty)
    apply_render_targets(pass->blend ? pass->blend->srgb : nullptr);

  const ShaderData* record = batch.shader_data;
  // A nonzero offset means the batch carries its own constants inside the message; otherwise the
  // shader record's data is used. Either way the record supplies the layout, so without a record
  // nothing is bound.
  const u8* data = batch.constants_offset ? payload + batch.constants_offset : (record ? record->data : nullptr);
  const CompiledShader* layout = record ? record->shader : nullptr;
  for (u32 k = 0; k < u32(gpu::ShaderStageKind::COUNT); ++k) {
    const auto kind = gpu::ShaderStageKind(k);
    const D3DShaderStage* stage = pass->stages[k];
    if (!stage) {
      // A stage this pass lacks must be emptied, or a hull or geometry shader of the previous pass
      // would still take part in the draw.
      if (_shaders[k]) {
        _device_context->set_shader(kind, nullptr);
        _shaders[k] = nullptr;
      }
      continue;
    }
    // A new pass may share a shader with the last one yet have other samplers, so a change of pass
    // sets both again even when the shader is the same.
    if (pass_changed || stage->shader != _shaders[k]) {
      _device_context->set_shader(kind, stage->shader);
      stage->bindings->apply_samplers(*this);
      _shaders[k] = stage->shader;
    }
    // Data laid out for another shader would be read at the wrong places.
    if (data && layout)
      stage->bindings->bind(*this, *layout, data);
    // Runs after this stage's constants and resources are bound, since the dispatch uses what is
    // bound at the time of the call.
    if (kind == gpu::ShaderStageKind::COMPUTE)
      _device_context->dispatch(batch.group_count[0], batch.group_count[1], batch.group_count[2]);
  }
  if (batch.primitive_count == 0)
    return;

  bool indexed = false;
  // A declaration the vertex stage can take no input from is not drawn (the device said why).
  if (!bind_geometry(batch, payload, *pass, indexed))
    return;

  // Tessellation needs both stages. Its patches have three control points, so the index count for
  // triangles below also holds for patches.
  const bool patches = pass->stages[u32(gpu::ShaderStageKind::HULL)] && pass->stages[u32(gpu::ShaderStageKind::DOMAIN)];
  const u32 topology = patches ? gpu::PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST
                       : batch.primitive_type == LINE_LIST ? gpu::PRIMITIVE_TOPOLOGY_LINELIST
                                                           : gpu::PRIMITIVE_TOPOLOGY_TRIANGLELIST;
  if (topology != _topology) {
    _topology = topology;
    _device_context->ia_set_primitive_topology(gpu::PrimitiveTopology(topology));
  }

  if (indexed) {
    // Ten lines take 20 indices and ten triangles take 30. The batch's first_vertex is then added
    // by the device to each index it reads.
    const u32 indices = batch.primitive_count * (batch.primitive_type == LINE_LIST ? 2 : 3);
    if (batch.instance_count == 1)
      _device_context->draw_indexed(indices, batch.first_index, i32(batch.first_vertex));
    else
      _device_context->draw_indexed_instanced(indices, batch.instance_count, batch.first_index,
                                              i32(batch.first_vertex), 0);
  } else if (batch.instance_count == 1) {
    _device_context->draw(batch.vertex_count, batch.first_vertex);
  } else {
    _device_context->draw_instanced(batch.vertex_count, batch.instance_count, batch.first_vertex, 0);
  }
}

bool D3DContext::bind_geometry(const BatchPayload& batch, const u8* payload, const D3DShaderPass& pass,
                               bool& indexed) {
  bool drawable = true;
  const D3DBufferEntry* streams[VERTEX_BUFFER_SLOTS];
  u32 stream_count = 0;
  for (u32 i = 0; i < batch.resource_count; ++i) {
    // Resource records lie one after another from resources_offset, counted from the start of the
    // payload.
    const auto r = read<BatchResource>(payload + batch.resources_offset + i * sizeof(BatchResource));
    switch (r.type) {
    case RenderResource::VERTEX_STREAM: {
      if (stream_count == VERTEX_BUFFER_SLOTS) {
        // Raising the count to one past the limit marks the overflow as reported: later streams
        // are skipped silently, and the count is brought back to the limit after the loop.
        XERROR("A batch binds more than %u vertex streams", VERTEX_BUFFER_SLOTS);
        ++stream_count;
      }
      if (stream_count > VERTEX_BUFFER_SLOTS)
        break;
      // Slots are given out in the order streams are found, so a handle without an entry takes no
      // slot and the next stream moves into its place.
      if (const D3DBufferEntry* entry = _manager->vertex_buffer(r.handle))
        streams[stream_count++] = entry;
      break;
    }
    case RenderResource::INDEX_STREAM: {
      const D3DBufferEntry* entry = _manager->index_buffer(r.handle);
      if (!entry)
        break;
      indexed = true;
      const u32 format = entry->_stride_or_format;
      gpu::Buffer* buffer;
      u32 offset = 0;
      if (entry->_cpu_only) {
        const u32 first = _index_buffer.append(*entry);
        buffer = _index_buffer.buffer();
        // The appended data's place goes into the buffer binding, in bytes, so the batch's
        // first_index needs no change. First element 300 with 2-byte indices gives offset 600.
        offset = first * index_size(format);
      } else {
        buffer = entry->buffer() ? entry->buffer()->buffer() : nullptr;
      }
      if (buffer != _index || offset != _index_offset || format != _index_format) {
        _index = buffer;
        _index_offset = offset;
        _index_format = format;
        _device_context->ia_set_index_buffer(buffer, gpu::Format(format), offset);
      }
      break;
    }
    case RenderResource::VERTEX_DECLARATION: {
      const D3DShaderStage* stage = pass.vertex();
      D3DVertexDeclarationEntry* entry = _manager->vertex_declaration(r.handle);
      if (!entry || !stage)
        break;
      gpu::InputLayout* layout = nullptr;
      // Layouts already handed to the declaration are tried first; only a miss goes to this
      // context's own list and then to the manager.
      for (const D3DInputLayoutUse& use : entry->_input_layouts)
        if (use.stage == stage) {
          layout = use.layout;
          break;
        }
      if (!layout)
        layout = input_layout(r.handle, stage);
      // One declaration without a layout is enough to stop the draw, even if a later one in the
      // same batch has a layout.
      drawable = drawable && layout;
      if (layout != _layout) {
        _layout = layout;
        _device_context->ia_set_input_layout(layout);
      }
      break;
    }
    default:
      break;
    }
  }
  if (stream_count > VERTEX_BUFFER_SLOTS)
    stream_count = VERTEX_BUFFER_SLOTS;

  // CPU-side streams go to the dynamic buffer. When it grows for a later stream, the new buffer
  // holds none of the earlier streams' data (and the old one is gone), so they are appended again;
  // growth at least doubles the buffer, so this ends after a few rounds.
  u32 first[VERTEX_BUFFER_SLOTS] = {};
  for (bool again = true; again;) {
    again = false;
    gpu::Buffer* target = nullptr;
    for (u32 slot = 0; slot < stream_count && !again; ++slot) {
      if (!streams[slot]->_cpu_only)
        continue;
      // With capacity 1000, position 900 and stride 20, a stream of 80 bytes lands at 900, but a
      // second of 400 would end at 1380. The buffer grows to 2000 and the second lands at 0. The
      // next round puts the first at 400 (element 20) and the second at 480 (element 24), both in
      // the new buffer.
      first[slot] = _vertex_buffer.append(*streams[slot]);
      if (target && _vertex_buffer.buffer() != target)
        again = true;
      target = _vertex_buffer.buffer();
    }
  }

  bool changed = false;
  // Goes over all slots, not just those in use, so that streams left from an earlier batch are
  // compared with null and unbound. One difference sends the whole table in a single call.
  for (u32 slot = 0; slot < VERTEX_BUFFER_SLOTS; ++slot) {
    gpu::Buffer* buffer = nullptr;
    u32 stride = 0, offset = 0;
    if (slot < stream_count) {
      const D3DBufferEntry& entry = *streams[slot];
      stride = entry._stride_or_format;
      if (entry._cpu_only) {
        buffer = _vertex_buffer.buffer();
        offset = stride * first[slot];
      } else {
        buffer = entry.buffer() ? entry.buffer()->buffer() : nullptr;
      }
    }
    if (_vertex_buffers[slot] != buffer || _strides[slot] != stride || _offsets[slot] != offset) {
      _vertex_buffers[slot] = buffer;
      _strides[slot] = stride;
      _offsets[slot] = offset;
      changed = true;
    }
  }
  if (changed)
    _device_context->ia_set_vertex_buffers(0, VERTEX_BUFFER_SLOTS, _vertex_buffers, _strides, _offsets);
  return drawable;
}

gpu::InputLayout* D3DContext::input_layout(u32 declaration, const D3DShaderStage* stage) {
  for (const LayoutUse& use : _layouts)
    if (use.declaration == declaration && use.stage == stage)
      return use.layout;
  D3DVertexDeclarationEntry* entry = _manager->vertex_declaration(declaration);
  if (!entry)
    return nullptr;
  const InputLayoutKey key{stage, entry->_elements.data(), entry->_elements.size()};
  gpu::InputLayout* layout = _manager->input_layout(key);
  // Only a layout that was found is remembered; after a failure the next batch asks the manager
  // again.
  if (layout)
    _layouts.push_back({declaration, stage, layout});
  return layout;
}

// Until this call, new layouts are known only to this context's list. Emptying the list afterwards
// keeps a layout from being handed over twice.
void D3DContext::flush_input_layouts() {
  for (const LayoutUse& use : _layouts)
    _manager->adopt_input_layout(use.declaration, use.stage, use.layout);
  _layouts.clear();
}

void D3DContext::finish_command_list() {
  _command_list.reset();
  // Passing false asks for no restoring of state, so D3D11 leaves the deferred context at its
  // defaults. What this context remembers then no longer matches, and reset_state() has to come
  // before further recording.
  _device_context->finish_command_list(false, _command_list.out());
}

}  // namespace tundra
