/*
 * Makes, refills, copies and frees the device objects behind textures, render targets and the swap
 * chain's back buffer. A table turns the engine's format id into a typeless storage format and the
 * plain and sRGB formats of its views, so one resource can be read both ways. The create functions
 * store a wrapper in the entry, give it the device resource and then fill the entry's views, while
 * the release functions cope with an entry at whichever step it stopped. Where a format has no
 * separate sRGB form, textures and image targets hold the plain view twice, so a caller can pick
 * by flag without a fallback.
 */
#include "d3d11_render_device/d3d_texture.h"

#include "engine/renderer/render_device.h"
#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"
#include "platform/gpu/format.h"

namespace tundra {

namespace {

// The resource is made with the typeless format and its views with one of the other two. Equal
// view and srgb_view mark a format without an sRGB form, which the create functions detect by
// comparing them.
struct FormatRow {
  gpu::Format typeless, view, srgb_view;
};

// Indexed by the engine's texture format id.
constexpr FormatRow FORMATS[] = {
    {gpu::FORMAT_R8G8B8A8_TYPELESS, gpu::FORMAT_R8G8B8A8_UNORM, gpu::FORMAT_R8G8B8A8_UNORM_SRGB},
    {gpu::FORMAT_R32_TYPELESS, gpu::FORMAT_R32_FLOAT, gpu::FORMAT_R32_FLOAT},
    {gpu::FORMAT_R16_TYPELESS, gpu::FORMAT_R16_SINT, gpu::FORMAT_R16_SINT},
    {gpu::FORMAT_R24G8_TYPELESS, gpu::FORMAT_R24_UNORM_X8_TYPELESS, gpu::FORMAT_R24_UNORM_X8_TYPELESS},
    {gpu::FORMAT_BC1_TYPELESS, gpu::FORMAT_BC1_UNORM, gpu::FORMAT_BC1_UNORM_SRGB},
    {gpu::FORMAT_BC2_TYPELESS, gpu::FORMAT_BC2_UNORM, gpu::FORMAT_BC2_UNORM_SRGB},
    {gpu::FORMAT_BC3_TYPELESS, gpu::FORMAT_BC3_UNORM, gpu::FORMAT_BC3_UNORM_SRGB},
    {gpu::FORMAT_BC4_TYPELESS, gpu::FORMAT_BC4_UNORM, gpu::FORMAT_BC4_UNORM},
    {gpu::FORMAT_BC5_TYPELESS, gpu::FORMAT_BC5_UNORM, gpu::FORMAT_BC5_UNORM},
    {gpu::FORMAT_R32G32B32A32_TYPELESS, gpu::FORMAT_R32G32B32A32_FLOAT, gpu::FORMAT_R32G32B32A32_FLOAT},
    {gpu::FORMAT_R24G8_TYPELESS, gpu::FORMAT_R24_UNORM_X8_TYPELESS, gpu::FORMAT_R24_UNORM_X8_TYPELESS},
    {gpu::FORMAT_R16G16B16A16_TYPELESS, gpu::FORMAT_R16G16B16A16_FLOAT, gpu::FORMAT_R16G16B16A16_FLOAT},
    {gpu::FORMAT_R32_TYPELESS, gpu::FORMAT_R32_FLOAT, gpu::FORMAT_R32_FLOAT},
    {gpu::FORMAT_R16_TYPELESS, gpu::FORMAT_R16_FLOAT, gpu::FORMAT_R16_FLOAT},
    {gpu::FORMAT_R16G16B16A16_TYPELESS, gpu::FORMAT_R16G16B16A16_FLOAT, gpu::FORMAT_R16G16B16A16_FLOAT},
};
constexpr u32 FORMAT_COUNT = sizeof(FORMATS) / sizeof(FORMATS[0]);

// An id beyond the table is reported and then treated as row 0, so the callers get a valid
// reference either way.
const FormatRow& format_row(u32 format) {
  if (format >= FORMAT_COUNT) {
    XERROR("Unknown texture format %u", format);
    return FORMATS[0];
  }
  return FORMATS[format];
}

bool is_depth_format(u32 format) {
  return format == texture_format::DEPTH_STENCIL || format == texture_format::SHADOW_MAP;
}

// Exchanges red and blue of every 32-bit pixel: textures store them blue first.
void swap_red_blue(void* pixels, u32 bytes) {
  u8* p = static_cast<u8*>(pixels);
  // Bytes 10 20 30 40 become 30 20 10 40: green and alpha stay put. The bound leaves a tail of
  // fewer than four bytes untouched.
  for (u32 i = 0; i + 4 <= bytes; i += 4) {
    u8 t = p[i];
    p[i] = p[i + 2];
    p[i + 2] = t;
  }
}

}  // namespace

// The creator is itself the allocator for the wrappers and for its temporary vectors. The render
// device may be null, in which case dependent targets keep the size they already have.
D3DTextureCreator::D3DTextureCreator(Allocator& backing, gpu::Device& device, RenderDevice* render_device)
    : TraceAllocator("D3DTextureCreator", backing), _device(&device), _render_device(render_device) {}

gpu::Format D3DTextureCreator::typeless_format(u32 format) { return format_row(format).typeless; }

gpu::Format D3DTextureCreator::view_format(u32 format, bool srgb) {
  return srgb ? format_row(format).srgb_view : format_row(format).view;
}

// A depth view of a typeless resource must name a depth format. Only the two storage formats
// tested here are translated; others come back unchanged.
gpu::Format D3DTextureCreator::depth_stencil_format(gpu::Format typeless) {
  if (typeless == gpu::FORMAT_R24G8_TYPELESS)
    return gpu::FORMAT_D24_UNORM_S8_UINT;
  if (typeless == gpu::FORMAT_R16_TYPELESS)
    return gpu::FORMAT_D16_UNORM;
  return typeless;
}

// Lists every mip of the first face, then every mip of the next, which is Direct3D's subresource
// numbering, and returns the total bytes. A BC1 image of 10 by 6 with three mips has 8-byte
// blocks: 3 blocks by 2 rows is 48 bytes, then 5 by 3 gives 16 and 2 by 1 gives 8, so 72 per face.
u32 D3DTextureCreator::subresource_layout(const ImageDescription& image, Vector<SubresourceLayout>& out) {
  const gpu::FormatInfo* info = gpu::format_info(view_format(image.format, false));
  out.clear();
  // An unknown format gives an empty list and a total of 0.
  if (!info)
    return 0;
  u32 total = 0;
  for (u32 face = 0; face < image.array_size; ++face) {
    u32 w = image.width, h = image.height;
    for (u32 mip = 0; mip < image.mip_levels; ++mip) {
      // Halving reaches 0 on the shorter side first: 8 by 2 goes to 4 by 1, then 2 by 0, which has
      // to count as 2 by 1.
      w = w ? w : 1;
      h = h ? h : 1;
      SubresourceLayout l;
      // For compressed formats bytes is the size of a 4 by 4 block and rows counts rows of blocks;
      // otherwise they mean one pixel and rows of pixels.
      if (info->compressed) {
        l.row_pitch = ((w + 3) / 4 ? (w + 3) / 4 : 1) * info->bytes;
        l.rows = (h + 3) / 4 ? (h + 3) / 4 : 1;
      } else {
        l.row_pitch = info->bytes * w;
        l.rows = h;
      }
      out.push_back(l);
      total += l.rows * l.row_pitch;
      w >>= 1;
      h >>= 1;
    }
  }
  return total;
}

void D3DTextureCreator::create_texture(D3DTextureEntry& entry, const Texture& texture,
                                       const Vector<const void*>* data) {
  const ImageDescription& image = texture.image;
  const bool cube = image.image_type == IMAGE_CUBE;
  const u32 slices = cube ? 6 : 1;
  ImageDescription layout_image = image;
  // A cube has six slices and any other image one, whatever array_size the image carries, so that
  // the layout matches the array size given to the device below.
  layout_image.array_size = slices;

  Vector<SubresourceLayout> layout(*this);
  Vector<gpu::SubresourceData> initial(*this);
  // With null or empty data the texture is made without initial contents.
  if (data && !data->empty()) {
    subresource_layout(layout_image, layout);
    // The device reads one entry per subresource, so a short list cannot be passed on. Clearing
    // the layout skips the loop and the texture is made without contents; surplus pointers are
    // ignored.
    if (data->size() < layout.size()) {
      XERROR("[D3DTextureCreator] texture has %u data pointers for %u subresources", data->size(),
             layout.size());
      layout.clear();
    }
    for (u32 i = 0; i < layout.size(); ++i) {
      void* pixels = const_cast<void*>((*data)[i]);
      // The exchange is done in the caller's own memory, so the pixels must be writable and are
      // red first afterwards.
      if (typeless_format(image.format) == gpu::FORMAT_R8G8B8A8_TYPELESS)
        swap_red_blue(pixels, layout[i].rows * layout[i].row_pitch);
      // The last member is the slice pitch, which Direct3D uses only for 3D textures.
      initial.push_back({pixels, layout[i].row_pitch, 0});
    }
  }

  // The entry holds the wrapper at once, so a release after a failed step frees it.
  D3DTexture2D* wrapper = make_new<D3DTexture2D>();
  entry._texture = wrapper;
  gpu::Texture2DDesc desc{};
  desc.width = image.width;
  desc.height = image.height;
  desc.mip_levels = image.mip_levels;
  desc.array_size = slices;
  // Typeless storage is what allows both a plain and an sRGB view of the same texels.
  desc.format = typeless_format(image.format);
  desc.sample_desc = {1, 0};
  desc.usage = gpu::USAGE_DEFAULT;
  desc.bind_flags = gpu::BIND_SHADER_RESOURCE;
  desc.misc_flags = cube ? u32(gpu::RESOURCE_MISC_TEXTURECUBE) : 0u;
  gpu::Texture2D* created = nullptr;
  gpu::Result hr = _device->create_texture_2d(desc, initial.empty() ? nullptr : initial.data(), &created);
  wrapper->_resource = ComHolder<gpu::Resource>(created);
  XASSERT_MSG(!FAILED(hr), "The device cannot make the texture: %s", gpu::last_refusal());

  const gpu::SrvDimension dimension = cube ? gpu::SRV_DIMENSION_TEXTURECUBE : gpu::SRV_DIMENSION_TEXTURE2D;
  gpu::ShaderResourceViewDesc view{};
  view.format = view_format(image.format, false);
  view.view_dimension = dimension;
  view.mip_levels = image.mip_levels;
  entry._view.reset();
  // created is null if the device refused the texture, and a view cannot be made without one.
  if (created) {
    hr = _device->create_shader_resource_view(created, &view, entry._view.out());
    XASSERT_MSG(!FAILED(hr), "[D3DTextureCreator] CreateShaderResourceView() failed");
  }
  entry._srgb_view.reset();
  if (view_format(image.format, true) != view.format) {
    view.format = view_format(image.format, true);
    if (created) {
      hr = _device->create_shader_resource_view(created, &view, entry._srgb_view.out());
      XASSERT_MSG(!FAILED(hr), "[D3DTextureCreator] CreateShaderResourceView() failed");
    }
  } else {
    // Both holders now refer to one view, and release_texture resets each of them.
    entry._srgb_view = entry._view;
  }
  wrapper->_view_dimension = dimension;
  entry._texture = wrapper;
  entry._created = true;
}

void D3DTextureCreator::update_texture(gpu::DeviceContext& context, D3DTextureEntry& entry,
                                       const Texture& texture, const Vector<const void*>& data) {
  // An entry that was never created, was released or has no device texture is left alone.
  if (!entry._texture || !entry._texture->texture())
    return;
  // The pitch of each subresource is the one its data was laid out with at creation, which holds
  // for compressed formats and for mips of odd sizes.
  ImageDescription image = texture.image;
  image.array_size = image.image_type == IMAGE_CUBE ? 6 : 1;
  Vector<SubresourceLayout> layout(*this);
  subresource_layout(image, layout);
  // Uploads only what all three sides have: pointers given, subresources laid out and subresources
  // in the device texture. Six pointers for a 2D texture with four mips upload four.
  u32 count = data.size() < layout.size() ? data.size() : layout.size();
  count = count < entry._texture->texture()->subresource_count() ? count
                                                                  : entry._texture->texture()->subresource_count();
  // The index serves as the device's subresource number because the layout runs in the same order.
  // The bytes go up as given, with no exchange of red and blue.
  for (u32 i = 0; i < count; ++i)
    context.update_subresource(entry._texture->texture(), i, nullptr, data[i], layout[i].row_pitch, 0);
}

void D3DTextureCreator::copy_texture(gpu::DeviceContext& context, D3DTextureEntry& destination,
                                     D3DTextureEntry& source, const gpu::Box* box) {
  if (!destination._texture || !source._texture)
    return;
  // Copies subresource 0 alone, the top mip of the first slice, to the destination's origin. A
  // null box takes the whole of it.
  context.copy_subresource_region(destination._texture->resource(), 0, 0, 0, 0, source._texture->resource(),
                                  0, box);
}

// A repeated call does nothing more, because the pointer is nulled and the holders are empty. The
// wrapper can go before the views, since a Direct3D view holds its own reference to the resource.
void D3DTextureCreator::release_texture(D3DTextureEntry& entry) {
  if (entry._texture)
    make_delete(entry._texture);
  entry._texture = nullptr;
  entry._view.reset();
  entry._srgb_view.reset();
  entry._created = false;
}

void D3DTextureCreator::create_render_target(D3DRenderTargetEntry& entry, RenderTarget& target) {
  // The size has to be resolved before anything reads the image; the buffer path below also
  // computes its length from it.
  if (target.type == RenderResource::DEPENDENT_RENDER_TARGET && _render_device)
    static_cast<DependentRenderTarget&>(target).resolve_size(*_render_device);
  const ImageDescription& image = target.image;
  if (image.format == texture_format::BUFFER_32F) {
    create_buffer_target(entry, target);
    return;
  }
  const bool msaa = target.msaa;
  const bool cube = image.image_type == IMAGE_CUBE;
  // An array size of 0 means a single slice.
  const u32 slices = image.array_size ? image.array_size : 1;

  D3DTexture2D* wrapper = make_new<D3DTexture2D>();
  // Stored ahead of the check, so that a refused target still leaves its wrapper where
  // release_render_target finds it.
  entry._texture = wrapper;
  // Checked before the texture is made: the device takes no multisampled cube either.
  if (!XCHECK_MSG(!(cube && msaa), "No support for multisampled cube maps"))
    return;
  gpu::Texture2DDesc desc{};
  desc.width = image.width;
  desc.height = image.height;
  desc.mip_levels = 1;
  desc.array_size = slices;
  desc.format = typeless_format(image.format);
  desc.sample_desc = msaa ? gpu::SampleDesc{target.sample_count, target.sample_quality} : gpu::SampleDesc{1, 0};
  desc.usage = gpu::USAGE_DEFAULT;
  desc.misc_flags = cube ? u32(gpu::RESOURCE_MISC_TEXTURECUBE) : 0u;
  // This flag decides which views are made: depth-stencil views, or render-target views and
  // possibly an unordered-access view.
  entry._is_depth = is_depth_format(image.format);
  if (entry._is_depth) {
    desc.bind_flags = gpu::BIND_DEPTH_STENCIL | gpu::BIND_SHADER_RESOURCE;
  } else {
    desc.bind_flags = gpu::BIND_RENDER_TARGET | gpu::BIND_SHADER_RESOURCE;
    // Multisampled textures take no unordered access.
    if (_device->feature_level() == gpu::FEATURE_LEVEL_11_0 && !msaa)
      desc.bind_flags |= gpu::BIND_UNORDERED_ACCESS;
  }
  gpu::Texture2D* created = nullptr;
  gpu::Result hr = _device->create_texture_2d(desc, nullptr, &created);
  wrapper->_resource = ComHolder<gpu::Resource>(created);
  XASSERT_MSG(!FAILED(hr), "The device cannot make the texture: %s", gpu::last_refusal());

  gpu::ShaderResourceViewDesc srv{};
  // Six slices make one cube and more make a cube array: 12 slices are read as two cubes.
  if (cube) {
    srv.view_dimension = slices > 6 ? gpu::SRV_DIMENSION_TEXTURECUBEARRAY : gpu::SRV_DIMENSION_TEXTURECUBE;
  } else if (slices > 1) {
    srv.view_dimension = msaa ? gpu::SRV_DIMENSION_TEXTURE2DMSARRAY : gpu::SRV_DIMENSION_TEXTURE2DARRAY;
  } else {
    srv.view_dimension = msaa ? gpu::SRV_DIMENSION_TEXTURE2DMS : gpu::SRV_DIMENSION_TEXTURE2D;
  }
  srv.mip_levels = 1;
  srv.format = view_format(image.format, false);
  if (created) {
    hr = _device->create_shader_resource_view(created, &srv, entry._view.out());
    XASSERT_MSG(!FAILED(hr), "[D3DTextureCreator] CreateShaderResourceView() failed");
    // srv.format still holds the plain format here, so the test asks whether the format has an
    // sRGB form of its own.
    if (view_format(image.format, true) != srv.format) {
      srv.format = view_format(image.format, true);
      hr = _device->create_shader_resource_view(created, &srv, entry._srgb_view.out());
      XASSERT_MSG(!FAILED(hr), "[D3DTextureCreator] CreateShaderResourceView() failed");
    } else {
      entry._srgb_view = entry._view;
    }
  }

  if (entry._is_depth) {
    // One view per slice, so that each slice can be drawn to by itself. The list gets its full
    // length even without a texture, and its holders then stay null.
    entry._depth_stencil_views.resize(slices);
    gpu::DepthStencilViewDesc dsv{};
    dsv.format = depth_stencil_format(desc.format);
    for (u32 i = 0; i < slices && created; ++i) {
      // With four slices, view 2 covers slice 2 alone. A single slice uses the non-array
      // dimension, which has no slice fields to fill.
      if (slices > 1) {
        dsv.view_dimension = msaa ? gpu::DSV_DIMENSION_TEXTURE2DMSARRAY : gpu::DSV_DIMENSION_TEXTURE2DARRAY;
        dsv.first_array_slice = i;
        dsv.array_size = 1;
      } else {
        dsv.view_dimension = msaa ? gpu::DSV_DIMENSION_TEXTURE2DMS : gpu::DSV_DIMENSION_TEXTURE2D;
      }
      hr = _device->create_depth_stencil_view(created, &dsv, entry._depth_stencil_views[i].out());
      XASSERT_MSG(!FAILED(hr), "[D3DTextureCreator] CreateDepthStencilView() failed");
    }
  } else {
    // The two lists have equal length and the same slice order, so one index picks the plain or
    // the sRGB view of a slice.
    entry._render_target_views.resize(slices);
    entry._srgb_render_target_views.resize(slices);
    const gpu::Format plain = view_format(image.format, false), srgb = view_format(image.format, true);
    gpu::RenderTargetViewDesc rtv{};
    for (u32 i = 0; i < slices && created; ++i) {
      if (slices > 1) {
        rtv.view_dimension = msaa ? gpu::RTV_DIMENSION_TEXTURE2DMSARRAY : gpu::RTV_DIMENSION_TEXTURE2DARRAY;
        rtv.first_array_slice = i;
        rtv.array_size = 1;
      } else {
        rtv.view_dimension = msaa ? gpu::RTV_DIMENSION_TEXTURE2DMS : gpu::RTV_DIMENSION_TEXTURE2D;
      }
      rtv.format = plain;
      hr = _device->create_render_target_view(created, &rtv, entry._render_target_views[i].out());
      XASSERT_MSG(!FAILED(hr), "[D3DTextureCreator] CreateRenderTargetView() failed");
      if (srgb != plain) {
        rtv.format = srgb;
        hr = _device->create_render_target_view(created, &rtv, entry._srgb_render_target_views[i].out());
        XASSERT_MSG(!FAILED(hr), "[D3DTextureCreator] CreateRenderTargetView() failed");
      } else {
        entry._srgb_render_target_views[i] = entry._render_target_views[i];
      }
    }
  }

  // Tests the flags the texture was made with, since Direct3D allows this view only on a resource
  // created for unordered access. Depth targets, multisampled targets and devices at another
  // feature level get none.
  if (desc.bind_flags & gpu::BIND_UNORDERED_ACCESS) {
    // Every slice: a compute pass writing an array target sees the whole of it.
    gpu::UnorderedAccessViewDesc uav{};
    // Direct3D has no unordered access through sRGB formats, so only the plain format is used.
    uav.format = view_format(image.format, false);
    uav.view_dimension = slices > 1 ? gpu::UAV_DIMENSION_TEXTURE2DARRAY : gpu::UAV_DIMENSION_TEXTURE2D;
    uav.array_size = slices > 1 ? slices : 0;
    if (created) {
      hr = _device->create_unordered_access_view(created, &uav, entry._unordered_access_view.out());
      XASSERT_MSG(!FAILED(hr), "[D3DTextureCreator] CreateUnorderedAccessView() failed");
    }
  }

  if (cube)
    wrapper->_view_dimension = slices > 6 ? gpu::SRV_DIMENSION_TEXTURECUBEARRAY : gpu::SRV_DIMENSION_TEXTURECUBE;
  else if (image.image_type == IMAGE_2D)
    wrapper->_view_dimension = slices > 1 ? gpu::SRV_DIMENSION_TEXTURE2DARRAY : gpu::SRV_DIMENSION_TEXTURE2D;
  else
    XERROR("not implemented");
  entry._texture = wrapper;
  entry._created = true;
  entry._type = target.type;
  entry._handle = target.render_resource_handle;
}

// Makes a structured buffer in place of a texture, for shaders to read and write by element index.
// It gets no render-target or depth views, so it cannot be drawn to.
void D3DTextureCreator::create_buffer_target(D3DRenderTargetEntry& entry, RenderTarget& target) {
  D3DBuffer* wrapper = make_new<D3DBuffer>();
  entry._texture = wrapper;
  const u32 element_size = 4;
  // One four-byte element per pixel of the image: 64 by 32 gives 2048 elements and 8192 bytes.
  const u32 elements = target.image.width * target.image.height;
  gpu::BufferDesc desc{};
  desc.byte_width = elements * element_size;
  desc.usage = gpu::USAGE_DEFAULT;
  desc.bind_flags = gpu::BIND_SHADER_RESOURCE | gpu::BIND_UNORDERED_ACCESS;
  desc.misc_flags = gpu::RESOURCE_MISC_BUFFER_STRUCTURED;
  desc.structure_byte_stride = element_size;
  gpu::Buffer* created = nullptr;
  if (FAILED(_device->create_buffer(desc, nullptr, &created)))
    XERROR("CreateBuffer() Failed.");
  wrapper->_resource = ComHolder<gpu::Resource>(created);
  if (created) {
    // Neither view sets a format: Direct3D wants none for a structured buffer, whose element size
    // comes from the stride.
    gpu::ShaderResourceViewDesc srv{};
    srv.view_dimension = gpu::SRV_DIMENSION_BUFFER;
    srv.num_elements = elements;
    if (FAILED(_device->create_shader_resource_view(created, &srv, entry._view.out())))
      XERROR("CreateShaderResourceView() Failed.");
    gpu::UnorderedAccessViewDesc uav{};
    uav.view_dimension = gpu::UAV_DIMENSION_BUFFER;
    uav.num_elements = elements;
    if (FAILED(_device->create_unordered_access_view(created, &uav, entry._unordered_access_view.out())))
      XERROR("CreateUnorderedAccessView() Failed.");
  }
  // Empties the lists in case the entry held an image target before.
  entry._render_target_views.clear();
  entry._srgb_render_target_views.clear();
  entry._depth_stencil_views.clear();
  entry._texture = wrapper;
  entry._created = true;
  entry._is_depth = false;
  entry._type = target.type;
  entry._handle = target.render_resource_handle;
}

void D3DTextureCreator::create_back_buffer(D3DRenderTargetEntry& entry, BackBufferWrapper& wrapper,
                                           gpu::SwapChain* swap_chain) {
  D3DTexture2D* texture = make_new<D3DTexture2D>();
  entry._texture = texture;
  // Set ahead of the early returns, so an entry whose back buffer could not be fetched still
  // carries its type and handle.
  entry._type = wrapper.type;
  entry._handle = wrapper.render_resource_handle;
  entry._is_depth = false;
  entry._created = true;
  if (!swap_chain) {
    XERROR("Failed retrieving back buffer from swap chain. ");
    return;
  }
  gpu::SwapChainDesc desc{};
  swap_chain->get_desc(&desc);
  // The engine's object takes its size from the swap chain, and does so even if fetching the
  // buffer then fails.
  wrapper.image.width = desc.width;
  wrapper.image.height = desc.height;
  gpu::Texture2D* buffer = nullptr;
  gpu::Result hr = swap_chain->get_buffer(0, &buffer);
  // The wrapper now refers to the swap chain's buffer. Direct3D refuses to resize a swap chain
  // while such references remain, so release_render_target has to come before a resize.
  texture->_resource = ComHolder<gpu::Resource>(buffer);
  if (FAILED(hr) || !buffer) {
    XERROR("Failed retrieving back buffer from swap chain. ");
    return;
  }
  // Only target views are made for the back buffer, one plain and one sRGB over the same pixels;
  // this function gives the entry no shader view.
  entry._render_target_views.resize(1);
  entry._srgb_render_target_views.resize(1);
  gpu::RenderTargetViewDesc rtv{};
  rtv.format = gpu::FORMAT_R8G8B8A8_UNORM;
  rtv.view_dimension = desc.sample_desc.count > 1 ? gpu::RTV_DIMENSION_TEXTURE2DMS : gpu::RTV_DIMENSION_TEXTURE2D;
  hr = _device->create_render_target_view(buffer, &rtv, entry._render_target_views[0].out());
  if (FAILED(hr))
    XERROR("Failed creating render target view for back buffer.");
  rtv.format = gpu::FORMAT_R8G8B8A8_UNORM_SRGB;
  hr = _device->create_render_target_view(buffer, &rtv, entry._srgb_render_target_views[0].out());
  if (FAILED(hr))
    XERROR("Failed creating srgb render target view for back buffer.");
}

void D3DTextureCreator::release_render_target(D3DRenderTargetEntry& entry) {
  if (entry._texture)
    make_delete(entry._texture);
  entry._texture = nullptr;
  // The lists keep their length and only their holders are emptied. The sRGB list is walked along
  // with the plain one, as the create functions give both the same length.
  for (u32 i = 0; i < entry._render_target_views.size(); ++i) {
    entry._render_target_views[i].reset();
    if (i < entry._srgb_render_target_views.size())
      entry._srgb_render_target_views[i].reset();
  }
  for (auto& view : entry._depth_stencil_views)
    view.reset();
  entry._view.reset();
  entry._srgb_view.reset();
  entry._unordered_access_view.reset();
  entry._created = false;
}

}  // namespace tundra
