#pragma once

#include "d3d11_render_device/com_holder.h"
#include "platform/gpu/device_context.h"
#include "foundation/error/error.h"

namespace tundra {

// Creation results are checked with this name so that a failed call reports "!FAILED(hr)".
inline bool FAILED(gpu::Result r) { return gpu::failed(r); }

// One device resource and how shaders see it whole (a gpu::SrvDimension; 0 for geometry buffers).
class D3DResource {
public:
  virtual ~D3DResource() = default;
  gpu::Resource* resource() const { return _resource.get(); }

  u32 _view_dimension = 0;
  ComHolder<gpu::Resource> _resource;
};

class D3DTexture2D : public D3DResource {
public:
  gpu::Texture2D* texture() const { return static_cast<gpu::Texture2D*>(_resource.get()); }
};

class D3DBuffer : public D3DResource {
public:
  gpu::Buffer* buffer() const { return static_cast<gpu::Buffer*>(_resource.get()); }
};

}  // namespace tundra
