#pragma once

#include "foundation/collection/vector.h"
#include "foundation/memory/arena_allocator.h"
#include "platform/gpu/device_context.h"

namespace tundra::gpu {

// One recorded call. Arrays, copied data and written map ranges live in the list's arena;
// objects are referenced for the life of the list.
struct RecordedOp;

// The calls a deferred context recorded, in order, handed over by finish_command_list. Executing
// it replays them on the immediate context; a list may be executed any number of times until it
// is released.
class CommandList final : public Object {
public:
  explicit CommandList(Device& device);
  ~CommandList() noexcept override;

  // Issues every call on `context`, in order.
  void replay(DeviceContext& context) const;
  u32 op_count() const { return _ops.size(); }

private:
  friend class DeferredContext;
  ArenaAllocator _arena;
  Vector<RecordedOp> _ops;
};

// Records every call into a command list, on any thread; nothing reaches GL until the list is
// executed. Reads (READ maps, read-back) and execution of other lists fail here. A device may
// hand out contexts of a kind derived from it (create_deferred_context).
class DeferredContext : public DeviceContext, public Object {
public:
  explicit DeferredContext(Device& device);
  ~DeferredContext() override;
  void release() override { Object::release(); }

  // Hands over what was recorded since the last finish (restore is recorded for the list's
  // caller to pass to execute_command_list) and starts a new list.
  Result finish_command_list(bool restore, CommandList** out) override;
  Result execute_command_list(CommandList* list, bool restore) override;

  void clear_render_target_view(RenderTargetView* view, const f32 color[4]) override;
  void clear_depth_stencil_view(DepthStencilView* view, u32 flags, f32 depth, u8 stencil) override;
  void copy_subresource_region(Resource* dst, u32 dst_subresource, u32 x, u32 y, u32 z,
                               Resource* src, u32 src_subresource, const Box* box) override;
  void update_subresource(Resource* dst, u32 subresource, const Box* box, const void* data,
                          u32 row_pitch, u32 depth_pitch) override;
  Result map(Resource* resource, u32 subresource, MapType type, u32 flags,
             MappedSubresource* mapped, const WrittenRange* written) override;
  void unmap(Resource* resource, u32 subresource) override;
  void flush() override {}
  Result read_back(Resource*, u32, Image&) override { return FAIL; }

  void ia_set_input_layout(InputLayout* layout) override;
  void ia_set_vertex_buffers(u32 start, u32 count, Buffer* const* buffers, const u32* strides,
                             const u32* offsets) override;
  void ia_set_index_buffer(Buffer* buffer, Format format, u32 offset) override;
  void ia_set_primitive_topology(PrimitiveTopology topology) override;
  void set_shader(ShaderStageKind stage, Shader* shader) override;
  void set_constant_buffers(ShaderStageKind stage, u32 start, u32 count,
                            Buffer* const* buffers) override;
  void set_shader_resources(ShaderStageKind stage, u32 start, u32 count,
                            ShaderResourceView* const* views) override;
  void set_samplers(ShaderStageKind stage, u32 start, u32 count,
                    SamplerState* const* samplers) override;
  void cs_set_unordered_access_views(u32 start, u32 count,
                                     UnorderedAccessView* const* views) override;
  void rs_set_state(RasterizerState* state) override;
  void rs_set_viewports(u32 count, const Viewport* viewports) override;
  void rs_set_scissor_rects(u32 count, const Rect* rects) override;
  void om_set_render_targets(u32 count, RenderTargetView* const* targets,
                             DepthStencilView* depth) override;
  void om_set_depth_stencil_state(DepthStencilState* state, u32 stencil_ref) override;
  void om_set_blend_state(BlendState* state, const f32 factor[4], u32 sample_mask) override;
  void draw(u32 vertex_count, u32 start_vertex) override;
  void draw_indexed(u32 index_count, u32 start_index, i32 base_vertex) override;
  void draw_instanced(u32 vertex_count, u32 instance_count, u32 start_vertex,
                      u32 start_instance) override;
  void draw_indexed_instanced(u32 index_count, u32 instance_count, u32 start_index,
                              i32 base_vertex, u32 start_instance) override;
  void dispatch(u32 x, u32 y, u32 z) override;
  void clear_state() override;

private:
  struct OpenMap {
    Resource* resource;
    u32 subresource;
    MapType type;
    WrittenRange range;
    bool named;  // the caller named the range
    u8* data;
  };
  RecordedOp& record(u32 kind);
  Object** objects(Object* const* list, u32 count);
  // A call that sets `count` object slots from `start` (of a stage).
  RecordedOp& record_slots(u32 kind, ShaderStageKind stage, u32 start, u32 count,
                           Object* const* list);
  void* copy(const void* data, u32 size);

  CommandList* _list = nullptr;
  // Calls in the last list handed over: a new list starts with room for as many, so a context
  // that records a frame's part every frame does not grow its list again and again.
  u32 _last_op_count = 0;
  Vector<OpenMap> _maps;
};

}  // namespace tundra::gpu
