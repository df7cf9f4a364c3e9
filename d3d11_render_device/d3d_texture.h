#pragma once

#include "d3d11_render_device/d3d_resource.h"
#include "engine/renderer/render_target.h"
#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"
#include "platform/gpu/swap_chain.h"

namespace tundra {

class RenderDevice;

// The pool entry of a texture made from data.
struct D3DTextureEntry {
  D3DTexture2D* _texture = nullptr;
  ComHolder<gpu::ShaderResourceView> _view;
  ComHolder<gpu::ShaderResourceView> _srgb_view;  // the same object as _view without an sRGB format
  bool _created = false;
};

// The pool entry of a render target, dependent target or back buffer. Views per array slice.
struct D3DRenderTargetEntry {
  explicit D3DRenderTargetEntry(Allocator& a)
      : _render_target_views(a), _srgb_render_target_views(a), _depth_stencil_views(a) {}

  u32 _type = ~0u;
  u32 _handle = ~0u;
  D3DResource* _texture = nullptr;  // a D3DTexture2D, or a D3DBuffer for a buffer target
  Vector<ComHolder<gpu::RenderTargetView>> _render_target_views;
  Vector<ComHolder<gpu::RenderTargetView>> _srgb_render_target_views;
  Vector<ComHolder<gpu::DepthStencilView>> _depth_stencil_views;
  ComHolder<gpu::ShaderResourceView> _view;
  ComHolder<gpu::ShaderResourceView> _srgb_view;
  ComHolder<gpu::UnorderedAccessView> _unordered_access_view;
  bool _created = false;
  bool _is_depth = false;
};

// Makes, updates, copies and releases the device objects of textures and render targets. Its
// wrappers come from its own trace allocator, which must be empty when it is destroyed.
class D3DTextureCreator : public TraceAllocator {
public:
  // render_device resolves dependent targets' sizes; it may be null when none are made.
  D3DTextureCreator(Allocator& backing, gpu::Device& device, RenderDevice* render_device);

  // data: one pointer per subresource, face-major (face * mips + mip), or null for no contents.
  // Pixels of the 8-bit RGBA format are stored blue first: they are reordered in place, so the
  // caller's memory is changed.
  void create_texture(D3DTextureEntry& entry, const Texture& texture, const Vector<const void*>* data);
  void create_render_target(D3DRenderTargetEntry& entry, RenderTarget& target);
  // The views of the swap chain's back buffer, plain and sRGB; the wrapper takes the buffer's
  // size. A null swap chain (none for the wrapper's window) is a fatal error.
  void create_back_buffer(D3DRenderTargetEntry& entry, BackBufferWrapper& wrapper, gpu::SwapChain* swap_chain);
  // Replaces every subresource's contents; the data is not reordered.
  void update_texture(gpu::DeviceContext& context, D3DTextureEntry& entry, const Texture& texture,
                      const Vector<const void*>& data);
  // A null box copies the whole of subresource 0.
  void copy_texture(gpu::DeviceContext& context, D3DTextureEntry& destination,
                    D3DTextureEntry& source, const gpu::Box* box);
  void release_texture(D3DTextureEntry& entry);
  void release_render_target(D3DRenderTargetEntry& entry);

  static gpu::Format typeless_format(u32 format);
  static gpu::Format view_format(u32 format, bool srgb);
  static gpu::Format depth_stencil_format(gpu::Format typeless);

  // The row pitch (of blocks when compressed) and rows of every subresource, face-major, as the
  // texture's data is laid out; returns the total bytes.
  struct SubresourceLayout {
    u32 row_pitch;
    u32 rows;
  };
  static u32 subresource_layout(const ImageDescription& image, Vector<SubresourceLayout>& out);

private:
  void create_buffer_target(D3DRenderTargetEntry& entry, RenderTarget& target);

  gpu::Device* _device;
  RenderDevice* _render_device;
};

}  // namespace tundra
