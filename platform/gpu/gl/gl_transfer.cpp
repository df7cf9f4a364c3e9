/*
 * Moves texels between caller memory and GL textures, one subresource at a time. Uploads and
 * downloads first turn a subresource index and box into a mip, slice and rectangle, then take
 * either a path counted in compressed blocks or one counted in texels. Temporary memory from the
 * device's allocator holds rows whose pitch or depth-stencil bit order must change on the way.
 * Packing touches no GL state and only rewrites rows to the texture's own pitch.
 */
#include "platform/gpu/gl/gl_transfer.h"

#include <cstring>

namespace tundra::gpu::gl {

namespace {

struct Region {
  u32 mip, slice, x, y, width, height;
};

// Subresources count mips first, then slices: with 4 mips, index 6 is mip 2 of slice 1. A null box
// covers the whole mip; a given box is taken unclamped, and its front and back are ignored.
Region region_of(const Texture2D& t, u32 subresource, const Box* box) {
  u32 mips = t.desc().mip_levels;
  Region r{subresource % mips, subresource / mips, 0, 0, t.mip_width(subresource % mips),
           t.mip_height(subresource % mips)};
  if (box) {
    r.x = box->left;
    r.y = box->top;
    r.width = box->right - box->left;
    r.height = box->bottom - box->top;
  }
  return r;
}

bool is_depth_stencil(const Texture2D& t) {
  return gl_format(storage_format(t.desc().format, t.bind_flags())).type == GL_UNSIGNED_INT_24_8;
}

// Engine layout (depth low, stencil high) to GL's (depth high, stencil low) and back.
void turn_depth_stencil(u32* words, u32 count, bool to_gl) {
  // For example, 0x12abcdef (stencil 0x12) becomes 0xabcdef12 for GL, and the other direction
  // restores it.
  for (u32 i = 0; i < count; ++i) {
    u32 w = words[i];
    words[i] = to_gl ? ((w & 0xffffffu) << 8) | (w >> 24) : (w >> 8) | ((w & 0xffu) << 24);
  }
}

// Rows of one region: `rows` rows of `row_bytes` bytes.
void copy_rows(u8* dst, u32 dst_pitch, const u8* src, u32 src_pitch, u32 row_bytes, u32 rows) {
  for (u32 y = 0; y < rows; ++y)
    memcpy(dst + size_t(y) * dst_pitch, src + size_t(y) * src_pitch, row_bytes);
}

}  // namespace

void pack_subresource(const Texture2D& t, u32 subresource, const SubresourceData& data, u8* dst) {
  u32 mip = subresource % t.desc().mip_levels;
  u32 pitch = t.row_pitch(mip);
  // A zero pitch means the source rows are already tightly packed.
  u32 src_pitch = data.sys_mem_pitch ? data.sys_mem_pitch : pitch;
  copy_rows(dst, pitch, static_cast<const u8*>(data.sys_mem), src_pitch, pitch, t.row_count(mip));
}

void upload(const Texture2D& t, u32 subresource, const Box* box, const void* data,
            u32 row_pitch) {
  Region r = region_of(t, subresource, box);
  const FormatInfo* f = format_info(t.desc().format);
  GlFormat g = gl_format(storage_format(t.desc().format, t.bind_flags()));
  GLenum target = texture_target(t);
  bool flat = target == GL_TEXTURE_2D;
  Allocator& a = t.device().allocator();
  Vector<u8> temp(a);
  if (f->compressed) {
    // Partial blocks round up: a width of 10 texels takes 3 blocks per row.
    u32 tight = (r.width + 3) / 4 * f->bytes;
    u32 rows = (r.height + 3) / 4;
    const u8* src = static_cast<const u8*>(data);
    // The compressed calls below get only a total size, so padded rows are closed up first.
    if (row_pitch && row_pitch != tight) {
      temp.resize(tight * rows);
      copy_rows(temp.data(), tight, src, row_pitch, tight, rows);
      src = temp.data();
    }
    GLsizei size = GLsizei(tight * rows);
    if (flat)
      CompressedTextureSubImage2D(t.gl_name, r.mip, r.x, r.y, r.width, r.height, g.internal, size,
                                  src);
    else
      CompressedTextureSubImage3D(t.gl_name, r.mip, r.x, r.y, r.slice, r.width, r.height, 1,
                                  g.internal, size, src);
    return;
  }
  u32 tight = r.width * f->bytes;
  if (!row_pitch)
    row_pitch = tight;
  const u8* src = static_cast<const u8*>(data);
  // GL's row length counts whole texels, so a pitch that is not a multiple of the texel size needs
  // repacking. Depth-stencil data is copied too, because its words are rewritten and the caller's
  // data is const.
  if (row_pitch % f->bytes != 0 || is_depth_stencil(t)) {
    temp.resize(tight * r.height);
    copy_rows(temp.data(), tight, src, row_pitch, tight, r.height);
    if (is_depth_stencil(t))
      turn_depth_stencil(reinterpret_cast<u32*>(temp.data()), r.width * r.height, true);
    src = temp.data();
    row_pitch = tight;
  }
  PixelStorei(GL_UNPACK_ROW_LENGTH, GLint(row_pitch / f->bytes));
  if (flat)
    TextureSubImage2D(t.gl_name, r.mip, r.x, r.y, r.width, r.height, g.format, g.type, src);
  else
    TextureSubImage3D(t.gl_name, r.mip, r.x, r.y, r.slice, r.width, r.height, 1, g.format, g.type,
                      src);
  // Row length is context state; left set, it would skew later uploads that expect tight rows.
  PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

// Reads into tight temporary rows, then spreads them by row_pitch, leaving the caller's padding
// bytes untouched. Unlike in upload, a zero row_pitch is not replaced by the tight one, so pass
// the real pitch.
void download(const Texture2D& t, u32 subresource, const Box& box, void* data, u32 row_pitch) {
  Region r = region_of(t, subresource, &box);
  const FormatInfo* f = format_info(t.desc().format);
  GlFormat g = gl_format(storage_format(t.desc().format, t.bind_flags()));
  Allocator& a = t.device().allocator();
  Vector<u8> temp(a);
  if (f->compressed) {
    u32 tight = (r.width + 3) / 4 * f->bytes;
    u32 rows = (r.height + 3) / 4;
    temp.resize(tight * rows);
    GetCompressedTextureSubImage(t.gl_name, r.mip, r.x, r.y, r.slice, r.width, r.height, 1,
                                 GLsizei(temp.size()), temp.data());
    copy_rows(static_cast<u8*>(data), row_pitch, temp.data(), tight, tight, rows);
    return;
  }
  u32 tight = r.width * f->bytes;
  temp.resize(tight * r.height);
  GetTextureSubImage(t.gl_name, r.mip, r.x, r.y, r.slice, r.width, r.height, 1, g.format, g.type,
                     GLsizei(temp.size()), temp.data());
  if (is_depth_stencil(t))
    turn_depth_stencil(reinterpret_cast<u32*>(temp.data()), r.width * r.height, false);
  copy_rows(static_cast<u8*>(data), row_pitch, temp.data(), tight, tight, r.height);
}

}  // namespace tundra::gpu::gl
