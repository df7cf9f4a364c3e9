/*
 * Creates, refills and frees the dynamic constant buffers that shader stages use. An instance gets
 * its wrapper and device buffer from create(), has its whole contents rewritten through a context
 * by update(), and gives both up in destroy().
 */
#include "d3d11_render_device/d3d_constant_buffer_manager.h"

#include <cstring>

#include "d3d11_render_device/d3d_context.h"
#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"

namespace tundra {

D3DConstantBufferManager::D3DConstantBufferManager(Allocator& backing, gpu::Device& device)
    : TraceAllocator("D3DConstantBufferManager", backing, true), _device(&device) {}

void D3DConstantBufferManager::create(ConstantBufferInstance& instance, u32 size) {
  D3DBuffer* buffer = make_new<D3DBuffer>();
  gpu::BufferDesc desc{};
  // D3D11 wants constant buffer widths in multiples of 16 bytes; size is passed on unchanged, so
  // the caller must round it.
  desc.byte_width = size;
  desc.usage = gpu::USAGE_DYNAMIC;
  desc.bind_flags = gpu::BIND_CONSTANT_BUFFER;
  desc.cpu_access_flags = gpu::CPU_ACCESS_WRITE;
  gpu::Buffer* created = nullptr;
  gpu::Result hr = _device->create_buffer(desc, nullptr, &created);
  buffer->_resource = ComHolder<gpu::Resource>(created);
  // Kept before the check: a fatal error raised as an exception leaves the wrapper with the
  // instance, whose destruction gives it back.
  instance = {buffer, true, size};
  XASSERT_MSG(!FAILED(hr), "[D3DConstantBuffer] Failed creating constant buffer. CreateBuffer() Failed. ");
}

void D3DConstantBufferManager::update(D3DContext& context, const ConstantBufferInstance& instance,
                                      const void* source) {
  if (!instance.buffer || !instance.buffer->buffer())
    return;
  gpu::MappedSubresource mapped{};
  gpu::DeviceContext& dc = *context._device_context;
  if (FAILED(dc.map(instance.buffer->buffer(), 0, gpu::MAP_WRITE_DISCARD, 0, &mapped)))
    return;
  // A discard map leaves the old contents undefined, so source must supply all instance.size
  // bytes, never just the changed part.
  memcpy(mapped.data, source, instance.size);
  dc.unmap(instance.buffer->buffer(), 0);
}

void D3DConstantBufferManager::destroy(ConstantBufferInstance& instance) {
  if (instance.buffer)
    make_delete(instance.buffer);
  // With the pointer null, a second destroy() does nothing and update() returns early.
  instance.buffer = nullptr;
  instance.owned = false;
}

}  // namespace tundra
