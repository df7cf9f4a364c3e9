#pragma once

#include "d3d11_render_device/d3d_resource.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

class D3DContext;

// One constant buffer of a shader stage's bindings.
struct ConstantBufferInstance {
  D3DBuffer* buffer = nullptr;
  bool owned = false;
  u32 size = 0;
};

// Makes and refills the constant buffers of stage bindings. Their wrappers come from this
// thread-safe trace allocator, so a binding table that is not destroyed shows at teardown.
class D3DConstantBufferManager : public TraceAllocator {
public:
  D3DConstantBufferManager(Allocator& backing, gpu::Device& device);

  // A dynamic constant buffer of size bytes, without contents.
  void create(ConstantBufferInstance& instance, u32 size);
  // Copies the instance's size in bytes from source into a fresh copy of the buffer (a discard
  // map), on the context's own device context: contexts recording at once never share memory.
  void update(D3DContext& context, const ConstantBufferInstance& instance, const void* source);
  // Releases the buffer and gives its wrapper back; the instance is empty afterwards.
  void destroy(ConstantBufferInstance& instance);

private:
  gpu::Device* _device;
};

}  // namespace tundra
