#pragma once

#include "platform/gpu/object.h"

namespace tundra::gpu {

struct Image;

// Issues work on the device: the immediate context on the GL thread. Calls that the device
// cannot carry out report a failure result where they return one, or log a warning and do
// nothing, as the work they describe is dropped.
class DeviceContext {
public:
  virtual ~DeviceContext() = default;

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

  // The contents of a texture subresource as an image: multisampled textures resolved,
  // compressed ones decoded; depth in red (and stencil in green) of a float image.
  virtual Result read_back(Resource* resource, u32 subresource, Image& image) = 0;
};

}  // namespace tundra::gpu
