#pragma once

#include "platform/gpu/object.h"

namespace tundra::gpu {

struct Image;
class CommandList;

// Issues work on the device: the immediate context on the GL thread. Calls that the device
// cannot carry out report a failure result where they return one, or log a warning and do
// nothing, as the work they describe is dropped.
class DeviceContext {
public:
  virtual ~DeviceContext() = default;
  // Ends a deferred context (and what it recorded since its last list); the immediate context
  // lives as long as its device and ignores this.
  virtual void release() {}

  // Clears the whole view, whatever write masks or scissor the pipeline has set; an sRGB view
  // receives the colour encoded.
  virtual void clear_render_target_view(RenderTargetView* view, const f32 color[4]) = 0;
  // flags: CLEAR_DEPTH, CLEAR_STENCIL.
  virtual void clear_depth_stencil_view(DepthStencilView* view, u32 flags, f32 depth,
                                        u8 stencil) = 0;

  // Copies box (null: the whole source subresource) of the source subresource to (x, y, z) of the
  // destination one; buffers copy bytes along x. A box outside either subresource, or not on
  // block bounds in a compressed format, is dropped with a warning.
  virtual void copy_subresource_region(Resource* dst, u32 dst_subresource, u32 x, u32 y, u32 z,
                                       Resource* src, u32 src_subresource, const Box* box) = 0;
  // Writes data into box (null: the whole subresource) of a default-usage resource; row_pitch
  // is in bytes per row (per row of blocks when compressed).
  virtual void update_subresource(Resource* dst, u32 subresource, const Box* box,
                                  const void* data, u32 row_pitch, u32 depth_pitch) = 0;

  // Maps a dynamic resource for writing (DISCARD, NO_OVERWRITE) or a staging one (READ, WRITE,
  // READ_WRITE). written, when given, names the bytes the caller will write, so only they are
  // sent to the device.
  virtual Result map(Resource* resource, u32 subresource, MapType type, u32 flags,
                     MappedSubresource* mapped, const WrittenRange* written = nullptr) = 0;
  virtual void unmap(Resource* resource, u32 subresource) = 0;

  // Sends the work issued so far to the device.
  virtual void flush() = 0;

  // Pipeline state. Bound objects are referenced by the context until they are replaced or the
  // state is cleared. Null slots read zeros; a resource bound as an output of the same draw reads
  // as null.
  virtual void ia_set_input_layout(InputLayout* layout) = 0;
  virtual void ia_set_vertex_buffers(u32 start, u32 count, Buffer* const* buffers,
                                     const u32* strides, const u32* offsets) = 0;
  virtual void ia_set_index_buffer(Buffer* buffer, Format format, u32 offset) = 0;
  virtual void ia_set_primitive_topology(PrimitiveTopology topology) = 0;
  virtual void set_shader(ShaderStageKind stage, Shader* shader) = 0;
  virtual void set_constant_buffers(ShaderStageKind stage, u32 start, u32 count,
                                    Buffer* const* buffers) = 0;
  virtual void set_shader_resources(ShaderStageKind stage, u32 start, u32 count,
                                    ShaderResourceView* const* views) = 0;
  virtual void set_samplers(ShaderStageKind stage, u32 start, u32 count,
                            SamplerState* const* samplers) = 0;
  virtual void cs_set_unordered_access_views(u32 start, u32 count,
                                             UnorderedAccessView* const* views) = 0;
  virtual void rs_set_state(RasterizerState* state) = 0;
  virtual void rs_set_viewports(u32 count, const Viewport* viewports) = 0;
  virtual void rs_set_scissor_rects(u32 count, const Rect* rects) = 0;
  virtual void om_set_render_targets(u32 count, RenderTargetView* const* targets,
                                     DepthStencilView* depth) = 0;
  virtual void om_set_depth_stencil_state(DepthStencilState* state, u32 stencil_ref) = 0;
  // A null factor is (1, 1, 1, 1).
  virtual void om_set_blend_state(BlendState* state, const f32 factor[4], u32 sample_mask) = 0;

  // Draws with what is bound. A draw without a vertex shader, with an input layout lacking an
  // input of the vertex shader, or indexed without an index buffer is dropped with a warning.
  virtual void draw(u32 vertex_count, u32 start_vertex) = 0;
  virtual void draw_indexed(u32 index_count, u32 start_index, i32 base_vertex) = 0;
  virtual void draw_instanced(u32 vertex_count, u32 instance_count, u32 start_vertex,
                              u32 start_instance) = 0;
  virtual void draw_indexed_instanced(u32 index_count, u32 instance_count, u32 start_index,
                                      i32 base_vertex, u32 start_instance) = 0;
  // Runs the compute shader; what it wrote is visible to everything that follows.
  virtual void dispatch(u32 x, u32 y, u32 z) = 0;
  // Unbinds everything and restores the default states.
  virtual void clear_state() = 0;

  // Deferred contexts only: the list of what was recorded; the context starts a new one.
  virtual Result finish_command_list(bool restore, CommandList** out) = 0;
  // The immediate context only: replays the list from the cleared state, then leaves the cleared
  // state (restore false) or puts back the state from before.
  virtual Result execute_command_list(CommandList* list, bool restore) = 0;

  // The contents of a texture subresource as an image: multisampled textures resolved,
  // compressed ones decoded; depth in red (and stencil in green) of a float image.
  virtual Result read_back(Resource* resource, u32 subresource, Image& image) = 0;
};

}  // namespace tundra::gpu
