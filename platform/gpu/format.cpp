/*
 * Describes the pixel and vertex formats the layer supports in one constant table and answers two
 * questions from it. format_info finds the row of a format; view_compatible compares two rows to
 * decide whether a view may reinterpret a resource. The family column ties them together: rows
 * naming the same typeless format share storage, while a format that is its own family without
 * being typeless can be viewed only as itself. Nothing here changes at run time, so both functions
 * may be called in any order.
 */
#include "platform/gpu/format.h"

namespace tundra::gpu {

namespace {

// Short names keep the last column of the table readable. A row whose binds are 0 describes a
// format that no texture may take, such as FORMAT_R32G32B32_FLOAT with its 12 bytes and 3
// components.
constexpr u32 SRV = BIND_SHADER_RESOURCE;
constexpr u32 RTV = BIND_RENDER_TARGET;
constexpr u32 DSV = BIND_DEPTH_STENCIL;
// Depth that is also sampled needs a typeless texture: FORMAT_D24_UNORM_S8_UINT takes DSV alone
// and FORMAT_R24_UNORM_X8_TYPELESS takes SRV alone, while their family FORMAT_R24G8_TYPELESS takes
// both.
constexpr u32 UAV = BIND_UNORDERED_ACCESS;

// format, family, bytes, components, compressed, typeless, srgb, depth, stencil, integer, binds
constexpr FormatInfo FORMATS[] = {
    {FORMAT_R32G32B32A32_TYPELESS, FORMAT_R32G32B32A32_TYPELESS, 16, 4, false, true, false, false, false, false, SRV | RTV | UAV},
    {FORMAT_R32G32B32A32_FLOAT, FORMAT_R32G32B32A32_TYPELESS, 16, 4, false, false, false, false, false, false, SRV | RTV | UAV},
    {FORMAT_R32G32B32A32_SINT, FORMAT_R32G32B32A32_SINT, 16, 4, false, false, false, false, false, true, 0},
    {FORMAT_R32G32B32_FLOAT, FORMAT_R32G32B32_FLOAT, 12, 3, false, false, false, false, false, false, 0},
    {FORMAT_R32G32B32_SINT, FORMAT_R32G32B32_SINT, 12, 3, false, false, false, false, false, true, 0},
    {FORMAT_R16G16B16A16_TYPELESS, FORMAT_R16G16B16A16_TYPELESS, 8, 4, false, true, false, false, false, false, SRV | RTV | UAV},
    {FORMAT_R16G16B16A16_FLOAT, FORMAT_R16G16B16A16_TYPELESS, 8, 4, false, false, false, false, false, false, SRV | RTV | UAV},
    {FORMAT_R16G16B16A16_SINT, FORMAT_R16G16B16A16_SINT, 8, 4, false, false, false, false, false, true, 0},
    {FORMAT_R32G32_FLOAT, FORMAT_R32G32_FLOAT, 8, 2, false, false, false, false, false, false, 0},
    {FORMAT_R32G32_SINT, FORMAT_R32G32_SINT, 8, 2, false, false, false, false, false, true, 0},
    {FORMAT_R8G8B8A8_TYPELESS, FORMAT_R8G8B8A8_TYPELESS, 4, 4, false, true, false, false, false, false, SRV | RTV | UAV},
    {FORMAT_R8G8B8A8_UNORM, FORMAT_R8G8B8A8_TYPELESS, 4, 4, false, false, false, false, false, false, SRV | RTV | UAV},
    // GL has no image load and store in sRGB formats.
    {FORMAT_R8G8B8A8_UNORM_SRGB, FORMAT_R8G8B8A8_TYPELESS, 4, 4, false, false, true, false, false, false, SRV | RTV},
    {FORMAT_R16G16_SINT, FORMAT_R16G16_SINT, 4, 2, false, false, false, false, false, true, 0},
    {FORMAT_R32_TYPELESS, FORMAT_R32_TYPELESS, 4, 1, false, true, false, false, false, false, SRV | RTV | UAV},
    {FORMAT_R32_FLOAT, FORMAT_R32_TYPELESS, 4, 1, false, false, false, false, false, false, SRV | RTV | UAV},
    {FORMAT_R32_UINT, FORMAT_R32_UINT, 4, 1, false, false, false, false, false, true, 0},
    {FORMAT_R32_SINT, FORMAT_R32_SINT, 4, 1, false, false, false, false, false, true, 0},
    {FORMAT_R24G8_TYPELESS, FORMAT_R24G8_TYPELESS, 4, 1, false, true, false, true, true, false, SRV | DSV},
    {FORMAT_D24_UNORM_S8_UINT, FORMAT_R24G8_TYPELESS, 4, 1, false, false, false, true, true, false, DSV},
    {FORMAT_R24_UNORM_X8_TYPELESS, FORMAT_R24G8_TYPELESS, 4, 1, false, false, false, true, false, false, SRV},
    // R16 storage is a float colour unless the texture is bound as depth, then 16-bit depth.
    {FORMAT_R16_TYPELESS, FORMAT_R16_TYPELESS, 2, 1, false, true, false, false, false, false, SRV | RTV | UAV | DSV},
    {FORMAT_R16_FLOAT, FORMAT_R16_TYPELESS, 2, 1, false, false, false, false, false, false, SRV | RTV | UAV},
    {FORMAT_D16_UNORM, FORMAT_R16_TYPELESS, 2, 1, false, false, false, true, false, false, DSV},
    {FORMAT_R16_UINT, FORMAT_R16_UINT, 2, 1, false, false, false, false, false, true, 0},
    {FORMAT_R16_SINT, FORMAT_R16_TYPELESS, 2, 1, false, false, false, false, false, true, SRV | RTV | UAV},
    {FORMAT_BC1_TYPELESS, FORMAT_BC1_TYPELESS, 8, 4, true, true, false, false, false, false, SRV},
    {FORMAT_BC1_UNORM, FORMAT_BC1_TYPELESS, 8, 4, true, false, false, false, false, false, SRV},
    {FORMAT_BC1_UNORM_SRGB, FORMAT_BC1_TYPELESS, 8, 4, true, false, true, false, false, false, SRV},
    {FORMAT_BC2_TYPELESS, FORMAT_BC2_TYPELESS, 16, 4, true, true, false, false, false, false, SRV},
    {FORMAT_BC2_UNORM, FORMAT_BC2_TYPELESS, 16, 4, true, false, false, false, false, false, SRV},
    {FORMAT_BC2_UNORM_SRGB, FORMAT_BC2_TYPELESS, 16, 4, true, false, true, false, false, false, SRV},
    {FORMAT_BC3_TYPELESS, FORMAT_BC3_TYPELESS, 16, 4, true, true, false, false, false, false, SRV},
    {FORMAT_BC3_UNORM, FORMAT_BC3_TYPELESS, 16, 4, true, false, false, false, false, false, SRV},
    {FORMAT_BC3_UNORM_SRGB, FORMAT_BC3_TYPELESS, 16, 4, true, false, true, false, false, false, SRV},
    {FORMAT_BC4_TYPELESS, FORMAT_BC4_TYPELESS, 8, 1, true, true, false, false, false, false, SRV},
    {FORMAT_BC4_UNORM, FORMAT_BC4_TYPELESS, 8, 1, true, false, false, false, false, false, SRV},
    {FORMAT_BC5_TYPELESS, FORMAT_BC5_TYPELESS, 16, 2, true, true, false, false, false, false, SRV},
    {FORMAT_BC5_UNORM, FORMAT_BC5_TYPELESS, 16, 2, true, false, false, false, false, false, SRV},
};

}  // namespace

// Walks the table from the top, so each format needs exactly one row: a second would never be
// found. The pointer leads into constant data, stays valid for the whole run and is not to be
// freed.
const FormatInfo* format_info(Format format) {
  for (const FormatInfo& f : FORMATS)
    if (f.format == format)
      return &f;
  return nullptr;
}

// Looks at families only, not at binds: a FORMAT_R16_TYPELESS resource accepts a FORMAT_D16_UNORM
// view even if the texture was not made for depth. FORMAT_R32_TYPELESS refuses FORMAT_R32_SINT,
// which is a family of its own.
bool view_compatible(Format resource, Format view) {
  const FormatInfo* r = format_info(resource);
  const FormatInfo* v = format_info(view);
  // A typeless view is refused even on a resource of the very same format, since it does not say
  // how to read the bits. This must come before the equality test below, which would let it
  // through.
  if (!r || !v || v->typeless)
    return false;
  // A typed resource is viewed in its own format only; a typeless one in any of its family.
  return resource == view || (r->typeless && r->family == v->family);
}

}  // namespace tundra::gpu
