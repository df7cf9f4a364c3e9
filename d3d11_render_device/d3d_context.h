#pragma once

#include "d3d11_render_device/d3d_geometry.h"
#include "d3d11_render_device/d3d_texture.h"
#include "platform/gpu/command_list.h"
#include "platform/gpu/device.h"

namespace tundra {

class D3DContext;
class D3DResourceManager;
class RenderTarget;

// A buffer that streams of CPU-side data are appended to while drawing. Within a frame appended
// data is never overwritten: later appends map without discarding, and only the first append
// after a reset or growth discards.
class D3DDynamicBuffer {
public:
  D3DDynamicBuffer(gpu::Device& device, D3DContext& context, bool index);

  // Appends the entry's data and returns the index of its first element in the buffer. An entry
  // without data, elements or element size appends nothing and returns 0.
  u32 append(const D3DBufferEntry& entry);

  gpu::Buffer* buffer() const { return _buffer.get(); }
  u32 position() const { return _position; }
  u32 capacity() const { return _capacity; }
  void reset() { _position = 0; }

private:
  D3DContext* _context;
  gpu::Device* _device;
  ComHolder<gpu::Buffer> _buffer;
  u32 _position = 0;
  u32 _capacity = 0;
  bool _index;
};

class D3DDynamicVertexBuffer : public D3DDynamicBuffer {
public:
  D3DDynamicVertexBuffer(gpu::Device& device, D3DContext& context) : D3DDynamicBuffer(device, context, false) {}
};

class D3DDynamicIndexBuffer : public D3DDynamicBuffer {
public:
  D3DDynamicIndexBuffer(gpu::Device& device, D3DContext& context) : D3DDynamicBuffer(device, context, true) {}
};

struct BatchPayload;
struct D3DShaderPass;
struct D3DShaderStage;
struct SortEntry;

// Executes sorted render-context commands on one device context. It remembers what it has bound
// (targets, viewports, scissors, pass states, shaders, vertex and index buffers, input layout,
// topology, shader-resource views per stage) so that a draw issues only the calls whose state
// changed, and keeps the dynamic buffers CPU-side streams are appended to. One thread at a time.
class D3DContext {
public:
  D3DContext(gpu::Device& device, D3DResourceManager& manager, Allocator& allocator);
  ~D3DContext();
  D3DContext(const D3DContext&) = delete;
  D3DContext& operator=(const D3DContext&) = delete;

  // The device context commands run on; set by whoever made this context.
  gpu::DeviceContext* _device_context = nullptr;
  // Set for a context that records beside others: stream updates only upload their data here,
  // as their pool entries were changed before recording began (update_stream_entries).
  bool _stream_entries_updated = false;

  // Carries out every message of the entries' stretches, in order; types above 10 are skipped.
  void execute(u32 count, const SortEntry* entries);
  // The batch command; payload points at the message's payload in its stream.
  void render_batch(const u8* payload, u64 sort_key);
  // Closes what a deferred device context recorded into this context's command list.
  void finish_command_list();
  gpu::CommandList* command_list() const { return _command_list.get(); }
  // Hands every input layout looked up since the last flush to its declaration.
  void flush_input_layouts();
  // The layout for the declaration and vertex stage, looked up once per flush.
  gpu::InputLayout* input_layout(u32 declaration, const D3DShaderStage* stage);
  // Binds entries (null for none) to compute unordered-access slots 0 to count - 1, after taking
  // each out of every stage's shader resources and every target slot.
  void bind_compute_uavs(D3DRenderTargetEntry* const* entries, u32 count);
  // Takes the entry out of every compute unordered-access slot that holds it.
  void unbind_uav_entry(const D3DRenderTargetEntry* entry);
  // The shader-resource views bound to a stage, by slot.
  Vector<gpu::ShaderResourceView*>& bound_views(gpu::ShaderStageKind stage) { return _views[u32(stage)]; }
  // What vertex-buffer slot `slot` holds (tests and diagnostics).
  struct VertexBufferBinding {
    gpu::Buffer* buffer;
    u32 stride, offset;
  };
  VertexBufferBinding vertex_buffer_binding(u32 slot) const {
    return {_vertex_buffers[slot], _strides[slot], _offsets[slot]};
  }
  // Forgets the cached pass and shaders, so the next batch sets its states and shaders again.
  void forget_shaders();

  // Appended data starts again from the beginning of both buffers (each present, for the
  // immediate context).
  void reset_dynamic_buffers();
  // Nothing bound any more, on the device context and in what this context remembers having
  // bound (the state it was made with): targets about to be released are neither kept alive nor
  // taken for still bound when they are made again.
  void reset_state();

  D3DDynamicVertexBuffer& vertex_buffer() { return _vertex_buffer; }
  D3DDynamicIndexBuffer& index_buffer() { return _index_buffer; }
  D3DResourceManager& manager() const { return *_manager; }
  Allocator& allocator() const { return *_allocator; }

  static constexpr u32 COLOR_SLOTS = 8;
  static constexpr u32 VERTEX_BUFFER_SLOTS = 16;
  static constexpr u32 MAX_RECTS = 6;

private:
  // Targets as set, applied to the device lazily.
  struct OutputMerger {
    bool dirty = false;
    RenderTarget* targets[COLOR_SLOTS] = {};
    RenderTarget* depth_target = nullptr;
    D3DRenderTargetEntry* entries[COLOR_SLOTS] = {};
    D3DRenderTargetEntry* depth_entry = nullptr;
    u32 views[COLOR_SLOTS] = {};
    u32 depth_view = 0;
    D3DRenderTargetEntry* uav_entries[gpu::UAV_SLOTS] = {};
    gpu::UnorderedAccessView* uav_views[gpu::UAV_SLOTS] = {};
    f32 color_width = 0.f, color_height = 0.f;
    f32 depth_width = 0.f, depth_height = 0.f;
  };
  struct LayoutUse {
    u32 declaration;
    const D3DShaderStage* stage;
    gpu::InputLayout* layout;
  };

  void set_render_target(u32 slot, RenderTarget* target, u32 view);
  void set_depth_stencil(RenderTarget* target, u32 view);
  D3DRenderTargetEntry* target_entry(RenderTarget* target);
  void apply_render_targets(const bool* srgb);
  void set_viewports(u32 count, const ViewportRect* viewports);
  void set_scissor_rects(u32 count, const ScissorRect* rects);
  void apply_viewports();
  void apply_scissor_rects();
  void clear(u32 flags);
  void remove_shader_resource(const D3DRenderTargetEntry* entry);
  void target_size(f32& width, f32& height) const;
  // Binds the batch's streams and layout; false when the vertex stage can take no layout from its
  // declaration, and the batch is not drawn.
  bool bind_geometry(const BatchPayload& batch, const u8* payload, const D3DShaderPass& pass, bool& indexed);

  OutputMerger _om;
  ComHolder<gpu::CommandList> _command_list;
  D3DResourceManager* _manager;
  Allocator* _allocator;

  gpu::Buffer* _vertex_buffers[VERTEX_BUFFER_SLOTS] = {};
  u32 _strides[VERTEX_BUFFER_SLOTS] = {};
  u32 _offsets[VERTEX_BUFFER_SLOTS] = {};

  ViewportRect _viewports[MAX_RECTS] = {{0.f, 0.f, 1.f, 1.f, 0.f, 1.f}};
  gpu::Viewport _device_viewports[MAX_RECTS] = {};
  u32 _viewport_count = 1;
  ScissorRect _scissors[MAX_RECTS] = {{0.f, 0.f, 1.f, 1.f}};
  gpu::Rect _device_scissors[MAX_RECTS] = {};
  u32 _scissor_count = 1;

  const D3DShaderPass* _pass = nullptr;
  gpu::Shader* _shaders[u32(gpu::ShaderStageKind::COUNT)] = {};
  gpu::InputLayout* _layout = nullptr;
  u32 _topology = ~0u;
  gpu::Buffer* _index = nullptr;
  u32 _index_format = 0;
  u32 _index_offset = 0;
  u32 _shader_releases = 0;  // the manager's count of released shaders when the cache was filled

  Vector<gpu::ShaderResourceView*> _views[u32(gpu::ShaderStageKind::COUNT)];
  Vector<LayoutUse> _layouts;

  D3DDynamicVertexBuffer _vertex_buffer;
  D3DDynamicIndexBuffer _index_buffer;
};

}  // namespace tundra
