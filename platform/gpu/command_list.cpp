/*
 * Turns context calls into entries of a list and plays them back on another context. A recording
 * method takes its entry from record(), which opens the list on first use, then references the
 * objects named and copies the caller's arrays into the list's arena. replay() walks the entries
 * and reads their generic fields under the meaning the recording method gave them, so the two must
 * change together. A map hands out arena memory and becomes an entry only at unmap, which is why
 * finish_command_list refuses while one is open.
 */
#include "platform/gpu/command_list.h"

#include <cstring>

#include "foundation/error/log.h"
#include "platform/gpu/device.h"
#include "platform/gpu/format.h"

namespace tundra::gpu {

// Selects the case in replay() and the meaning of an entry's generic fields; replay skips a kind
// it has no case for.
enum OpKind : u32 {
  OP_CLEAR_TARGET,
  OP_CLEAR_DEPTH,
  OP_COPY,
  OP_UPDATE,
  OP_UPLOAD,  // what a map of the recording wrote, mapped again on replay
  OP_INPUT_LAYOUT,
  OP_VERTEX_BUFFERS,
  OP_INDEX_BUFFER,
  OP_TOPOLOGY,
  OP_SHADER,
  OP_CONSTANT_BUFFERS,
  OP_RESOURCES,
  OP_SAMPLERS,
  OP_UAVS,
  OP_RASTERIZER,
  OP_VIEWPORTS,
  OP_SCISSORS,
  OP_TARGETS,
  OP_DEPTH_STENCIL_STATE,
  OP_BLEND_STATE,
  OP_DRAW,
  OP_DRAW_INDEXED,
  OP_DISPATCH,
  OP_CLEAR_STATE,
};

// One flat record serves all kinds. OP_COPY keeps its subresources in a and b and x, y, z in c, d,
// e, while OP_DRAW keeps counts in a and b and starts in c and d. An entry that fills objects must
// put their number in b, because the list's destructor releases that many.
struct RecordedOp {
  u32 kind;
  u32 a, b, c, d, e;
  i32 i;
  f32 f[4];
  Object* object;    // referenced
  Object* object2;   // referenced
  Object** objects;  // `b` referenced objects (null entries allowed), in the arena
  const void* data;  // arena copy
  const void* data2;
  bool has_box;
  Box box;
};

namespace {

constexpr u32 ARENA_BLOCK = 64 * 1024;

// Null is accepted because a recorded call may name no object. Each other pointer stored in an
// entry takes one reference here and gives it back through let_go.
void hold(Object* o) {
  if (o)
    o->add_ref();
}

void let_go(Object* o) {
  if (o)
    o->release();
}

// The bytes update_subresource reads from data for a box of a subresource.
u32 update_size(Resource& r, u32 subresource, const Box* box, u32 row_pitch, u32& rows,
                u32& row_bytes) {
  if (r.is_buffer()) {
    u32 size = static_cast<Buffer&>(r).desc().byte_width;
    rows = 1;
    // A buffer box counts bytes from left to right: 16 to 48 of a 64-byte buffer gives 32. An
    // empty, reversed or overlong box gives 0, so nothing is read from the caller's data.
    row_bytes = box ? (box->right > box->left && box->right <= size ? box->right - box->left : 0)
                    : size;
    return row_bytes;
  }
  auto& t = static_cast<Texture2D&>(r);
  u32 mip = subresource % t.desc().mip_levels;
  u32 w = box ? box->right - box->left : t.mip_width(mip);
  u32 h = box ? box->bottom - box->top : t.mip_height(mip);
  const FormatInfo* f = format_info(t.desc().format);
  // Compressed formats are measured in 4 by 4 blocks, rounded up. A 10 by 6 area at 16 bytes a
  // block is 3 blocks wide and 2 rows high, so row_bytes is 48.
  u32 unit = f->compressed ? 4 : 1;
  row_bytes = (w + unit - 1) / unit * f->bytes;
  rows = (h + unit - 1) / unit;
  if (!row_pitch)
    row_pitch = row_bytes;
  // The last row counts only its own bytes, as the caller's data may end there without padding.
  // Two rows of 48 bytes at a pitch of 64 need 64 + 48 = 112 bytes, not 128.
  return rows ? (rows - 1) * row_pitch + row_bytes : 0;
}

}  // namespace

// ---- the list ----

CommandList::CommandList(Device& device)
    : Object(device, ObjectKind::COMMAND_LIST),
      _arena(nullptr, device.allocator(), ARENA_BLOCK, false),
      _ops(device.allocator()) {}

CommandList::~CommandList() noexcept {
  // This runs before the members are destroyed, so the object arrays in the arena are still
  // readable. It gives back exactly what the recording methods held.
  for (RecordedOp& op : _ops) {
    let_go(op.object);
    let_go(op.object2);
    if (op.objects)
      for (u32 i = 0; i < op.b; ++i)
        let_go(op.objects[i]);
  }
}

// Leaves the list unchanged, so the same entries and bytes serve each execution. A map that fails
// drops its own upload and the replay goes on.
void CommandList::replay(DeviceContext& c) const {
  for (const RecordedOp& op : _ops) {
    switch (op.kind) {
      case OP_CLEAR_TARGET:
        c.clear_render_target_view(static_cast<RenderTargetView*>(op.object), op.f);
        break;
      case OP_CLEAR_DEPTH:
        c.clear_depth_stencil_view(static_cast<DepthStencilView*>(op.object), op.a, op.f[0],
                                   u8(op.b));
        break;
      case OP_COPY:
        c.copy_subresource_region(static_cast<Resource*>(op.object), op.a, op.c, op.d, op.e,
                                  static_cast<Resource*>(op.object2), op.b,
                                  op.has_box ? &op.box : nullptr);
        break;
      case OP_UPDATE:
        c.update_subresource(static_cast<Resource*>(op.object), op.a, op.has_box ? &op.box : nullptr,
                             op.data, op.c, op.d);
        break;
      case OP_UPLOAD: {
        auto* r = static_cast<Resource*>(op.object);
        MappedSubresource m;
        WrittenRange range{op.c, op.d};
        // Named only when the recording's caller named it, so the replay makes the same call.
        if (failed(c.map(r, op.a, MapType(op.b), 0, &m, op.e ? &range : nullptr)))
          break;
        // Copies one unbroken run to the offset it was written at, so the target's rows must lie
        // at the pitch DeferredContext::map reported. A range of 64 to 96 puts 32 bytes at byte
        // 64.
        memcpy(static_cast<u8*>(m.data) + op.c, op.data, op.d - op.c);
        c.unmap(r, op.a);
        break;
      }
      case OP_INPUT_LAYOUT:
        c.ia_set_input_layout(static_cast<InputLayout*>(op.object));
        break;
      case OP_VERTEX_BUFFERS:
        // The array was stored as Object pointers. The casts here and in the cases below rely on
        // Object lying at the start of each bound type.
        c.ia_set_vertex_buffers(op.a, op.b, reinterpret_cast<Buffer* const*>(op.objects),
                                static_cast<const u32*>(op.data),
                                static_cast<const u32*>(op.data2));
        break;
      case OP_INDEX_BUFFER:
        c.ia_set_index_buffer(static_cast<Buffer*>(op.object), Format(op.a), op.c);
        break;
      case OP_TOPOLOGY:
        c.ia_set_primitive_topology(PrimitiveTopology(op.a));
        break;
      case OP_SHADER:
        c.set_shader(ShaderStageKind(op.a), static_cast<Shader*>(op.object));
        break;
      case OP_CONSTANT_BUFFERS:
        c.set_constant_buffers(ShaderStageKind(op.c), op.a, op.b,
                               reinterpret_cast<Buffer* const*>(op.objects));
        break;
      case OP_RESOURCES:
        c.set_shader_resources(ShaderStageKind(op.c), op.a, op.b,
                               reinterpret_cast<ShaderResourceView* const*>(op.objects));
        break;
      case OP_SAMPLERS:
        c.set_samplers(ShaderStageKind(op.c), op.a, op.b,
                       reinterpret_cast<SamplerState* const*>(op.objects));
        break;
      case OP_UAVS:
        c.cs_set_unordered_access_views(op.a, op.b,
                                        reinterpret_cast<UnorderedAccessView* const*>(op.objects));
        break;
      case OP_RASTERIZER:
        c.rs_set_state(static_cast<RasterizerState*>(op.object));
        break;
      case OP_VIEWPORTS:
        c.rs_set_viewports(op.a, static_cast<const Viewport*>(op.data));
        break;
      case OP_SCISSORS:
        c.rs_set_scissor_rects(op.a, static_cast<const Rect*>(op.data));
        break;
      case OP_TARGETS:
        c.om_set_render_targets(op.b, reinterpret_cast<RenderTargetView* const*>(op.objects),
                                static_cast<DepthStencilView*>(op.object));
        break;
      case OP_DEPTH_STENCIL_STATE:
        c.om_set_depth_stencil_state(static_cast<DepthStencilState*>(op.object), op.a);
        break;
      case OP_BLEND_STATE:
        c.om_set_blend_state(static_cast<BlendState*>(op.object), op.f, op.a);
        break;
      // The plain forms replay as themselves (e = 0), so a replay issues exactly what was called.
      case OP_DRAW:
        if (op.e)
          c.draw_instanced(op.a, op.b, op.c, op.d);
        else
          c.draw(op.a, op.c);
        break;
      case OP_DRAW_INDEXED:
        if (op.e)
          c.draw_indexed_instanced(op.a, op.b, op.c, op.i, op.d);
        else
          c.draw_indexed(op.a, op.c, op.i);
        break;
      case OP_DISPATCH:
        c.dispatch(op.a, op.b, op.c);
        break;
      case OP_CLEAR_STATE:
        c.clear_state();
        break;
      default:
        break;
    }
  }
}

// ---- the recorder ----

DeferredContext::DeferredContext(Device& device)
    : Object(device, ObjectKind::DEFERRED_CONTEXT), _maps(device.allocator()) {}

// Gives up an unfinished recording; a finished list has already passed to its caller.
DeferredContext::~DeferredContext() {
  if (_list)
    _list->release();
}

// Appends an entry with only kind set. The reference returned lasts until the next record(), which
// may grow the vector and move the entries, so callers fill it in before recording more.
RecordedOp& DeferredContext::record(u32 kind) {
  if (!_list) {
    _list = device().allocator().make_new<CommandList>(device());
    // The list does not pass through Device::finish, so it is counted here; Device::destroy takes
    // the count off again.
    device().count_live(ObjectKind::COMMAND_LIST);
    _list->_ops.set_capacity(_last_op_count);
  }
  RecordedOp& op = _list->_ops.push_back(RecordedOp{});
  op.kind = kind;
  return op;
}

// Allocates from the open list, so record() has to run first. A null array is stored as count null
// entries, so replay passes a full array either way.
Object** DeferredContext::objects(Object* const* list, u32 count) {
  auto** out = static_cast<Object**>(_list->_arena.allocate(count * sizeof(Object*), alignof(Object*)));
  for (u32 i = 0; i < count; ++i) {
    out[i] = list ? list[i] : nullptr;
    hold(out[i]);
  }
  return out;
}

// Also needs an open list. An empty copy still asks the arena for one byte.
void* DeferredContext::copy(const void* data, u32 size) {
  void* out = _list->_arena.allocate(size ? size : 1, 16);
  if (size)
    memcpy(out, data, size);
  return out;
}

Result DeferredContext::finish_command_list(bool, CommandList** out) {
  *out = nullptr;
  // Open maps point into this list's arena and have no entry yet. Handing the list over now would
  // lose their writes and let unmap put a pointer into this arena in the next list.
  if (!_maps.empty()) {
    log_error("gpu", "finish_command_list with %u subresources still mapped", _maps.size());
    return FAIL;
  }
  // An empty recording still yields a list, holding a single clear-state op, so a caller that gets
  // OK has something to execute.
  if (!_list)
    record(OP_CLEAR_STATE).kind = OP_CLEAR_STATE;
  _last_op_count = _list->_ops.size();
  *out = _list;
  // The context's reference passes to the caller as it is, and the next record() opens a fresh
  // list.
  _list = nullptr;
  return OK;
}

Result DeferredContext::execute_command_list(CommandList*, bool) {
  log_error("gpu", "execute_command_list runs on the immediate context only");
  return FAIL;
}

void DeferredContext::clear_render_target_view(RenderTargetView* view, const f32 color[4]) {
  RecordedOp& op = record(OP_CLEAR_TARGET);
  op.object = view;
  hold(view);
  memcpy(op.f, color, sizeof op.f);
}

void DeferredContext::clear_depth_stencil_view(DepthStencilView* view, u32 flags, f32 depth,
                                               u8 stencil) {
  RecordedOp& op = record(OP_CLEAR_DEPTH);
  op.object = view;
  hold(view);
  op.a = flags;
  op.b = stencil;
  op.f[0] = depth;
}

void DeferredContext::copy_subresource_region(Resource* dst, u32 dst_subresource, u32 x, u32 y,
                                              u32 z, Resource* src, u32 src_subresource,
                                              const Box* box) {
  RecordedOp& op = record(OP_COPY);
  op.object = dst;
  op.object2 = src;
  hold(dst);
  hold(src);
  op.a = dst_subresource;
  op.b = src_subresource;
  op.c = x;
  op.d = y;
  op.e = z;
  op.has_box = box != nullptr;
  if (box)
    op.box = *box;
}

void DeferredContext::update_subresource(Resource* dst, u32 subresource, const Box* box,
                                         const void* data, u32 row_pitch, u32 depth_pitch) {
  // Checked before record(), so a refused call leaves no entry behind.
  if (!dst || !data || subresource >= dst->subresource_count()) {
    log_warning("gpu", "update_subresource: nothing to record; dropped");
    return;
  }
  u32 rows = 0, row_bytes = 0;
  u32 size = update_size(*dst, subresource, box, row_pitch, rows, row_bytes);
  RecordedOp& op = record(OP_UPDATE);
  op.object = dst;
  hold(dst);
  op.a = subresource;
  // The copy made below keeps any padding between the caller's rows, so the pitch can be replayed
  // unchanged.
  op.c = row_pitch;
  op.d = depth_pitch;
  op.has_box = box != nullptr;
  if (box)
    op.box = *box;
  // The caller's data is copied now: it may change before the list runs.
  op.data = copy(data, size);
}

Result DeferredContext::map(Resource* resource, u32 subresource, MapType type, u32,
                            MappedSubresource* mapped, const WrittenRange* written) {
  *mapped = MappedSubresource{};
  if (!resource || subresource >= resource->subresource_count() ||
      resource->usage() != USAGE_DYNAMIC ||
      (type != MAP_WRITE_DISCARD && type != MAP_WRITE_NO_OVERWRITE)) {
    log_error("gpu", "map: a deferred context maps dynamic resources for writing only (type %u)",
              type);
    return INVALID_ARG;
  }
  for (const OpenMap& m : _maps)
    if (m.resource == resource && m.subresource == subresource) {
      log_error("gpu", "map: subresource %u is mapped already", subresource);
      return FAIL;
    }
  u32 size = 0;
  if (resource->is_buffer()) {
    size = static_cast<Buffer*>(resource)->desc().byte_width;
    mapped->row_pitch = mapped->depth_pitch = size;
  } else {
    auto* t = static_cast<Texture2D*>(resource);
    mapped->row_pitch = t->row_pitch(0);
    mapped->depth_pitch = size = t->row_pitch(0) * t->row_count(0);
  }
  // A reversed range, or one ending past the resource, is ignored and the whole resource is taken.
  // Of 256 bytes, 64 to 96 is kept, while 200 to 300 falls back to 0 to 256.
  WrittenRange range{0, size};
  bool named = written && written->begin <= written->end && written->end <= size;
  if (named)
    range = *written;
  if (!_list)
    record(OP_CLEAR_STATE).kind = OP_CLEAR_STATE;  // opens the list the memory belongs to
  // Only the written bytes take arena space; the pointer handed out is where byte 0 would be,
  // so the caller writes at the offsets it names.
  u8* block = static_cast<u8*>(_list->_arena.allocate(range.end - range.begin + 1, 16));
  // No reference is taken here. The list holds the resource only once unmap records the op, so it
  // has to outlive the open map.
  _maps.push_back({resource, subresource, type, range, named, block});
  mapped->data = block - range.begin;
  return OK;
}

// The write is replayed where the unmap stood in the recording, not where the map did. The entry
// points at the arena block itself, whose first byte belongs at range.begin, so no second copy is
// made.
void DeferredContext::unmap(Resource* resource, u32 subresource) {
  for (OpenMap& m : _maps) {
    if (m.resource != resource || m.subresource != subresource)
      continue;
    RecordedOp& op = record(OP_UPLOAD);
    op.object = resource;
    hold(resource);
    op.a = subresource;
    op.b = m.type;
    op.c = m.range.begin;
    op.d = m.range.end;
    op.e = m.named ? 1 : 0;
    op.data = m.data;
    _maps.erase_swap(&m);
    return;
  }
  log_warning("gpu", "unmap: subresource %u is not mapped", subresource);
}

void DeferredContext::ia_set_input_layout(InputLayout* layout) {
  RecordedOp& op = record(OP_INPUT_LAYOUT);
  op.object = layout;
  hold(layout);
}

void DeferredContext::ia_set_vertex_buffers(u32 start, u32 count, Buffer* const* buffers,
                                            const u32* strides, const u32* offsets) {
  RecordedOp& op = record(OP_VERTEX_BUFFERS);
  op.a = start;
  op.b = count;
  op.objects = objects(reinterpret_cast<Object* const*>(buffers), count);
  op.data = strides ? copy(strides, count * 4) : nullptr;
  op.data2 = offsets ? copy(offsets, count * 4) : nullptr;
}

void DeferredContext::ia_set_index_buffer(Buffer* buffer, Format format, u32 offset) {
  RecordedOp& op = record(OP_INDEX_BUFFER);
  op.object = buffer;
  hold(buffer);
  op.a = format;
  op.c = offset;
}

void DeferredContext::ia_set_primitive_topology(PrimitiveTopology topology) {
  record(OP_TOPOLOGY).a = topology;
}

void DeferredContext::set_shader(ShaderStageKind stage, Shader* shader) {
  RecordedOp& op = record(OP_SHADER);
  op.a = u32(stage);
  op.object = shader;
  hold(shader);
}

// record() comes before objects(), which allocates from the list record() opens. The entry stays
// valid meanwhile because objects() appends none.
RecordedOp& DeferredContext::record_slots(u32 kind, ShaderStageKind stage, u32 start, u32 count,
                                          Object* const* list) {
  RecordedOp& op = record(kind);
  op.a = start;
  op.b = count;
  op.c = u32(stage);
  op.objects = objects(list, count);
  return op;
}

void DeferredContext::set_constant_buffers(ShaderStageKind stage, u32 start, u32 count,
                                           Buffer* const* buffers) {
  record_slots(OP_CONSTANT_BUFFERS, stage, start, count,
               reinterpret_cast<Object* const*>(buffers));
}

void DeferredContext::set_shader_resources(ShaderStageKind stage, u32 start, u32 count,
                                           ShaderResourceView* const* views) {
  record_slots(OP_RESOURCES, stage, start, count, reinterpret_cast<Object* const*>(views));
}

void DeferredContext::set_samplers(ShaderStageKind stage, u32 start, u32 count,
                                   SamplerState* const* samplers) {
  record_slots(OP_SAMPLERS, stage, start, count, reinterpret_cast<Object* const*>(samplers));
}

void DeferredContext::cs_set_unordered_access_views(u32 start, u32 count,
                                                    UnorderedAccessView* const* views) {
  record_slots(OP_UAVS, ShaderStageKind::COMPUTE, start, count,
               reinterpret_cast<Object* const*>(views));
}

void DeferredContext::rs_set_state(RasterizerState* state) {
  RecordedOp& op = record(OP_RASTERIZER);
  op.object = state;
  hold(state);
}

void DeferredContext::rs_set_viewports(u32 count, const Viewport* viewports) {
  RecordedOp& op = record(OP_VIEWPORTS);
  op.a = count;
  op.data = copy(viewports, count * sizeof(Viewport));
}

void DeferredContext::rs_set_scissor_rects(u32 count, const Rect* rects) {
  RecordedOp& op = record(OP_SCISSORS);
  op.a = count;
  op.data = copy(rects, count * sizeof(Rect));
}

void DeferredContext::om_set_render_targets(u32 count, RenderTargetView* const* targets,
                                            DepthStencilView* depth) {
  RecordedOp& op = record(OP_TARGETS);
  // The count belongs in b here, unlike the viewport count in a, because the destructor releases b
  // entries of objects.
  op.b = count;
  op.objects = objects(reinterpret_cast<Object* const*>(targets), count);
  op.object = depth;
  hold(depth);
}

void DeferredContext::om_set_depth_stencil_state(DepthStencilState* state, u32 stencil_ref) {
  RecordedOp& op = record(OP_DEPTH_STENCIL_STATE);
  op.object = state;
  hold(state);
  op.a = stencil_ref;
}

void DeferredContext::om_set_blend_state(BlendState* state, const f32 factor[4], u32 sample_mask) {
  RecordedOp& op = record(OP_BLEND_STATE);
  op.object = state;
  hold(state);
  // A null factor is recorded as four ones, so replay passes a real array.
  for (u32 i = 0; i < 4; ++i)
    op.f[i] = factor ? factor[i] : 1.0f;
  op.a = sample_mask;
}

// Records the instanced form with one instance, then clears e on the entry just appended, so that
// replay issues the plain call. This needs draw_instanced to append its entry last.
void DeferredContext::draw(u32 vertex_count, u32 start_vertex) {
  draw_instanced(vertex_count, 1, start_vertex, 0);
  _list->_ops.back().e = 0;
}

// Works like draw(); base_vertex travels in i because it may be negative.
void DeferredContext::draw_indexed(u32 index_count, u32 start_index, i32 base_vertex) {
  draw_indexed_instanced(index_count, 1, start_index, base_vertex, 0);
  _list->_ops.back().e = 0;
}

void DeferredContext::draw_instanced(u32 vertex_count, u32 instance_count, u32 start_vertex,
                                     u32 start_instance) {
  RecordedOp& op = record(OP_DRAW);
  op.e = 1;
  op.a = vertex_count;
  op.b = instance_count;
  op.c = start_vertex;
  op.d = start_instance;
}

void DeferredContext::draw_indexed_instanced(u32 index_count, u32 instance_count, u32 start_index,
                                             i32 base_vertex, u32 start_instance) {
  RecordedOp& op = record(OP_DRAW_INDEXED);
  op.e = 1;
  op.a = index_count;
  op.b = instance_count;
  op.c = start_index;
  op.i = base_vertex;
  op.d = start_instance;
}

void DeferredContext::dispatch(u32 x, u32 y, u32 z) {
  RecordedOp& op = record(OP_DISPATCH);
  op.a = x;
  op.b = y;
  op.c = z;
}

// Earlier entries stay in place: the state is cleared at this point of the replay, not in the
// recording.
void DeferredContext::clear_state() { record(OP_CLEAR_STATE); }

}  // namespace tundra::gpu
