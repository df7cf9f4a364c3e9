#pragma once

#include "d3d11_render_device/d3d_geometry.h"

namespace tundra {

class D3DContext;
class D3DResourceManager;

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

// A context that executes render commands on one device context. So far: its dynamic buffers.
class D3DContext {
public:
  D3DContext(gpu::Device& device, D3DResourceManager& manager, Allocator& allocator);

  // The device context commands run on; set by whoever made this context.
  gpu::DeviceContext* _device_context = nullptr;

  // Appended data starts again from the beginning of both buffers (each present, for the
  // immediate context).
  void reset_dynamic_buffers();
  // Nothing bound any more, on the device context and in what this context remembers having
  // bound: targets about to be released are neither kept alive nor taken for still bound.
  void reset_state();

  D3DDynamicVertexBuffer& vertex_buffer() { return _vertex_buffer; }
  D3DDynamicIndexBuffer& index_buffer() { return _index_buffer; }
  D3DResourceManager& manager() const { return *_manager; }
  Allocator& allocator() const { return *_allocator; }

private:
  D3DResourceManager* _manager;
  Allocator* _allocator;
  D3DDynamicVertexBuffer _vertex_buffer;
  D3DDynamicIndexBuffer _index_buffer;
};

}  // namespace tundra
