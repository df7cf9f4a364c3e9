#include "d3d11_render_device/d3d_context.h"

#include <cstring>

#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"

namespace tundra {

D3DDynamicBuffer::D3DDynamicBuffer(gpu::Device& device, D3DContext& context, bool index)
    : _context(&context), _device(&device), _index(index) {}

u32 D3DDynamicBuffer::append(const D3DBufferEntry& entry) {
  const u32 element = _index ? index_size(entry._stride_or_format) : entry._stride_or_format;
  const u32 bytes = entry._count * element;
  // Nothing to write, and a zero element size would divide by zero below.
  if (bytes == 0 || !entry._data)
    return 0;
  if (_position % element)
    _position += element - _position % element;
  gpu::MapType mode;
  if (_position + bytes > _capacity) {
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
    _position = 0;
    mode = gpu::MAP_WRITE_DISCARD;
  } else {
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

D3DContext::D3DContext(gpu::Device& device, D3DResourceManager& manager, Allocator& allocator)
    : _manager(&manager), _allocator(&allocator), _vertex_buffer(device, *this), _index_buffer(device, *this) {}

void D3DContext::reset_state() {
  if (_device_context)
    _device_context->clear_state();
}

void D3DContext::reset_dynamic_buffers() {
  _vertex_buffer.reset();
  _index_buffer.reset();
}

}  // namespace tundra
