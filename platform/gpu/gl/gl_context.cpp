/*
 * Carries out the immediate context's clears, copies, updates, maps and read-backs on GL objects.
 * A clear through a view is not made at once where it can wait: it is kept in _deferred_clears, at
 * most one per texture, and resolve_clear makes it before another call here reads or writes that
 * texture. Clears work around the masks recorded in shadow and put them back afterwards. Resources
 * with cpu_data are served from that memory, and dynamic constant buffers from the device's ring.
 * Each successful map adds an entry to _maps that unmap must find and remove.
 */
#include <algorithm>
#include <cstring>

#include "foundation/error/log.h"
#include "platform/gpu/gl/gl_device.h"
#include "platform/gpu/gl/gl_transfer.h"
#include "platform/gpu/read_back.h"

namespace tundra::gpu::gl {

namespace {

// Subresources count through the mips of one slice before going on to the next, so the remainder
// is the mip. With 4 mips, subresource 6 is mip 2 of slice 1.
u32 subresource_width(const Texture2D& t, u32 s) { return t.mip_width(s % t.desc().mip_levels); }
u32 subresource_height(const Texture2D& t, u32 s) { return t.mip_height(s % t.desc().mip_levels); }

// A box on compressed data starts on a block and ends on one or at the edge of the mip.
bool on_blocks(const Texture2D& t, u32 s, const Box& b) {
  // The format must be one format_info knows, as its result is used unchecked.
  if (!format_info(t.desc().format)->compressed)
    return true;
  u32 w = subresource_width(t, s), h = subresource_height(t, s);
  // In a mip 10 texels wide, a box from 8 to 10 passes because it ends at the edge, though 10 is
  // no multiple of 4; a box from 8 to 9 would cut a block and fails.
  return b.left % 4 == 0 && b.top % 4 == 0 && (b.right % 4 == 0 || b.right == w) &&
         (b.bottom % 4 == 0 || b.bottom == h);
}

// The box as given, or the whole subresource; false (and a warning) when it does not fit.
bool resolve_box(const Resource& r, u32 s, const Box* box, Box& out, const char* call) {
  // Comes first because the mip sizes below are worked out from s.
  if (s >= r.subresource_count()) {
    log_warning("gpu", "%s: subresource %u of %u dropped", call, s, r.subresource_count());
    return false;
  }
  if (r.is_buffer()) {
    u32 size = static_cast<const Buffer&>(r).desc().byte_width;
    out = box ? *box : Box{0, 0, 0, size, 1, 1};
    // Only left and right count for a buffer; the other sides of a given box are ignored. An empty
    // or reversed range is refused too, so callers may subtract left from right without a check.
    if (out.left >= out.right || out.right > size) {
      log_warning("gpu", "%s: bytes %u to %u of a %u-byte buffer dropped", call, out.left,
                  out.right, size);
      return false;
    }
    return true;
  }
  auto& t = static_cast<const Texture2D&>(r);
  u32 w = subresource_width(t, s), h = subresource_height(t, s);
  out = box ? *box : Box{0, 0, 0, w, h, 1};
  // Textures here are flat, so the box must span depth 0 to 1; a copy with a z other than 0 is
  // dropped by this test. Empty boxes are dropped as well, so width and height are at least 1
  // afterwards.
  if (out.left >= out.right || out.top >= out.bottom || out.right > w || out.bottom > h ||
      out.front != 0 || out.back != 1 || !on_blocks(t, s, out)) {
    log_warning("gpu", "%s: box (%u, %u)-(%u, %u) does not fit a %u x %u subresource; dropped",
                call, out.left, out.top, out.right, out.bottom, w, h);
    return false;
  }
  return true;
}

// Both formats must be in the table. FORMAT_R8G8B8A8_UNORM and its sRGB twin match through their
// typeless family; FORMAT_R32_UINT and FORMAT_R32_FLOAT do not, although both take 4 bytes.
bool same_family(Format a, Format b) {
  return format_info(a)->family == format_info(b)->family ||
         // Typed members of one family are copied as one another, as views would see them.
         (view_compatible(format_info(a)->family, b) && view_compatible(format_info(b)->family, a));
}

}  // namespace

GlContext::GlContext(GlDevice& device)
    : _device(device), _maps(device.allocator()), _deferred_clears(device.allocator()),
      _gl(device.allocator()) {
  forget_bindings();
}


void GlContext::begin(const char* call) { _device.enter(call); }

// GL clears obey the scissor and the write masks, while a clear here must reach the whole
// attachment. Only GL's state is changed: shadow keeps the values wanted for drawing, which is
// what restore_clear_masks reads, so the two must be called as a pair with shadow untouched
// between them.
void GlContext::force_clear_masks(bool color, bool depth_stencil) {
  if (shadow.scissor)
    Disable(GL_SCISSOR_TEST);
  if (color)
    for (u32 i = 0; i < 8; ++i)
      if (shadow.color_mask[i] != 0xf)
        ColorMaski(i, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  if (depth_stencil) {
    if (!shadow.depth_mask)
      DepthMask(GL_TRUE);
    if (shadow.stencil_write_mask != 0xff)
      StencilMaskSeparate(GL_FRONT_AND_BACK, 0xff);
  }
}

// Puts back every state that differs from the open one, whichever kind of clear was made. Setting
// a mask that was never forced only repeats its value.
void GlContext::restore_clear_masks() {
  if (shadow.scissor)
    Enable(GL_SCISSOR_TEST);
  // Bits 0 to 3 are red, green, blue and alpha: a mask of 0x5 writes red and blue only.
  for (u32 i = 0; i < 8; ++i)
    if (u8 m = shadow.color_mask[i]; m != 0xf)
      ColorMaski(i, m & 1, (m >> 1) & 1, (m >> 2) & 1, (m >> 3) & 1);
  if (!shadow.depth_mask)
    DepthMask(GL_FALSE);
  if (shadow.stencil_write_mask != 0xff)
    StencilMaskSeparate(GL_FRONT_AND_BACK, shadow.stencil_write_mask);
}

void GlContext::clear_color(GLuint fbo, bool integer, const f32 color[4]) {
  force_clear_masks(true, false);
  // Integer attachments need the integer clear call, as GL leaves the result of a float clear on
  // them undefined. The conversion cuts off fractions, so 3.7 clears to 3.
  if (integer) {
    GLint values[4] = {GLint(color[0]), GLint(color[1]), GLint(color[2]), GLint(color[3])};
    ClearNamedFramebufferiv(fbo, GL_COLOR, 0, values);
  } else {
    ClearNamedFramebufferfv(fbo, GL_COLOR, 0, color);
  }
  restore_clear_masks();
}

void GlContext::clear_depth_stencil(GLuint fbo, u32 flags, f32 depth, u8 stencil,
                                    bool has_stencil) {
  force_clear_masks(false, true);
  // Depth and stencil are cleared in one call when both are asked for and exist. Without a stencil
  // part, a request for both falls to the depth branch, and one for stencil alone does nothing.
  // The last branch relies on callers passing at least one of the two flags.
  if ((flags & CLEAR_DEPTH) && (flags & CLEAR_STENCIL) && has_stencil) {
    ClearNamedFramebufferfi(fbo, GL_DEPTH_STENCIL, 0, depth, stencil);
  } else if (flags & CLEAR_DEPTH) {
    ClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &depth);
  } else if (has_stencil) {
    GLint s = stencil;
    ClearNamedFramebufferiv(fbo, GL_STENCIL, 0, &s);
  }
  restore_clear_masks();
}

// Returns true when the clear has been stored and nothing is left to do; on false the caller must
// clear through its view at once. Only clears of every slice or of a single one can wait, since
// DeferredClear has no way to hold a range such as slices 2 to 4.
bool GlContext::defer_clear(View& view, DeferredClear clear) {
  if (view.resource()->is_buffer())
    return false;
  auto& t = static_cast<Texture2D&>(*view.resource());
  const u32 slices = t.desc().array_size;
  const bool every_slice = view.first_slice() == 0 && view.slice_count() == slices;
  // The storage is cleared later without the view: its format must be the view's own (as a
  // depth view's always is).
  const bool own_format = !clear.color || gl_format(view.format()).internal ==
                                              gl_format(storage_format(t.desc().format, t.bind_flags())).internal;
  DeferredClear* waiting = nullptr;
  for (DeferredClear& d : _deferred_clears)
    if (d.texture == t.id())
      waiting = &d;
  // The older clear is made before returning, because the caller is about to clear directly. Left
  // waiting, it would be made later and overwrite the newer one.
  if (t.cpu_data || !own_format || !(every_slice || view.slice_count() == 1)) {
    resolve_clear(&t);
    return false;
  }
  clear.texture = t.id();
  clear.mip = view.first_mip();
  clear.slice = view.first_slice();
  clear.one_slice = !every_slice;
  // A clear of the same range that writes at least what the waiting one writes replaces it;
  // otherwise the waiting one is made first.
  if (waiting && !(waiting->mip == clear.mip && waiting->slice == clear.slice &&
                   waiting->one_slice == clear.one_slice &&
                   (clear.color || (waiting->flags & ~clear.flags) == 0))) {
    // Resolving removes the entry from the list, so the pointer no longer refers to this texture's
    // clear and must not be written through.
    resolve_clear(&t);
    waiting = nullptr;
  }
  if (waiting)
    *waiting = clear;
  else
    _deferred_clears.push_back(clear);
  return true;
}

// Every call that reads or writes a texture's contents goes through here first. A null resource, a
// buffer or a texture with no waiting clear costs only the search.
void GlContext::resolve_clear(Resource* resource) {
  if (_deferred_clears.empty() || !resource || resource->is_buffer())
    return;
  DeferredClear* waiting = nullptr;
  for (DeferredClear& d : _deferred_clears)
    if (d.texture == resource->id())
      waiting = &d;
  if (!waiting)
    return;
  // Copied out because erase_swap reuses the slot for another entry. The order of the list carries
  // no meaning, as there is one entry per texture.
  const DeferredClear c = *waiting;
  _deferred_clears.erase_swap(waiting);
  auto& t = static_cast<Texture2D&>(*resource);
  _device.ensure(t);
  // The attachment point follows the format the storage really has, not the one in the
  // description, which may be typeless: 16-bit typeless storage is depth or colour depending on
  // its binds.
  const FormatInfo* f = format_info(storage_format(t.desc().format, t.bind_flags()));
  const GLenum attachment = c.color     ? GL_COLOR_ATTACHMENT0
                            : f->stencil ? GL_DEPTH_STENCIL_ATTACHMENT
                                         : GL_DEPTH_ATTACHMENT;
  const GLuint fbo = _device.scratch_framebuffer(3, t.gl_name, attachment, c.mip, c.slice, c.one_slice);
  if (c.color)
    clear_color(fbo, c.integer, c.values);
  else
    clear_depth_stencil(fbo, c.flags, c.depth, c.stencil, f->stencil);
}

// Paints the waiting colour straight into another framebuffer, so the texture itself need not be
// cleared and then copied. Returns false when the caller has to go the usual way. The entry stays
// in the list; drop_deferred_clear discards it without making the clear.
bool GlContext::clear_as_waiting(const Resource* texture, GLuint framebuffer) {
  if (_deferred_clears.empty() || !texture || texture->is_buffer())
    return false;
  const auto& t = static_cast<const Texture2D&>(*texture);
  // With a single mip and a single slice, the waiting clear covers the whole texture, so its
  // colour alone stands for the contents.
  if (t.desc().mip_levels != 1 || t.desc().array_size != 1)
    return false;
  for (const DeferredClear& d : _deferred_clears) {
    if (d.texture == t.id()) {
      if (!d.color || d.integer)
        return false;
      // A plain clear of the bound framebuffer: a clear by name or by buffer index leaves a
      // window's framebuffer untouched on some drivers (Mesa 22's llvmpipe among them). The next
      // draw binds its own framebuffer again.
      if (_gl.draw_framebuffer != framebuffer) {
        _gl.draw_framebuffer = framebuffer;
        BindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
      }
      force_clear_masks(true, false);
      ClearColor(d.values[0], d.values[1], d.values[2], d.values[3]);
      Clear(GL_COLOR_BUFFER_BIT);
      restore_clear_masks();
      return true;
    }
  }
  return false;
}

void GlContext::drop_deferred_clear(u64 texture_id) {
  for (DeferredClear& d : _deferred_clears) {
    if (d.texture == texture_id) {
      // Leaves at once, since erase_swap has changed the list under the loop and a texture has no
      // second entry.
      _deferred_clears.erase_swap(&d);
      return;
    }
  }
}

void GlContext::clear_render_target_view(RenderTargetView* view, const f32 color[4]) {
  begin("clear_render_target_view");
  if (!view)
    return;
  const bool integer = format_info(view->format())->integer;
  DeferredClear clear{};
  clear.color = true;
  clear.integer = integer;
  // The colour is copied because the clear may be made long after the caller's array is gone.
  memcpy(clear.values, color, sizeof clear.values);
  if (defer_clear(*view, clear))
    return;
  clear_color(_device.framebuffer(&view, 1, nullptr), integer, color);
}

void GlContext::clear_depth_stencil_view(DepthStencilView* view, u32 flags, f32 depth,
                                         u8 stencil) {
  begin("clear_depth_stencil_view");
  if (!view || !(flags & (CLEAR_DEPTH | CLEAR_STENCIL)))
    return;
  const bool has_stencil = format_info(view->format())->stencil;
  DeferredClear clear{};
  clear.flags = flags & (CLEAR_DEPTH | CLEAR_STENCIL);
  // Clamped before it is stored, so the deferred and the immediate path write the same depth: 1.5
  // becomes 1.0 in both.
  clear.depth = std::clamp(depth, 0.0f, 1.0f);
  clear.stencil = stencil;
  if (defer_clear(*view, clear))
    return;
  clear_depth_stencil(_device.framebuffer(nullptr, 0, view), clear.flags, clear.depth, stencil,
                      has_stencil);
}

// Checks everything first and drops the whole copy with a warning if something does not fit;
// nothing is clipped. Then it picks the path by where the data lives: memory to memory, GL to
// memory, memory to GL, or GL to GL.
void GlContext::copy_subresource_region(Resource* dst, u32 dst_sub, u32 x, u32 y, u32 z,
                                        Resource* src, u32 src_sub, const Box* box) {
  begin("copy_subresource_region");
  constexpr const char* CALL = "copy_subresource_region";
  if (!dst || !src || dst->is_buffer() != src->is_buffer() || dst->usage() == USAGE_IMMUTABLE) {
    log_warning("gpu", "%s: resources that cannot be copied; dropped", CALL);
    return;
  }
  Box b;
  if (!resolve_box(*src, src_sub, box, b, CALL))
    return;
  u32 width = b.right - b.left, height = b.bottom - b.top;
  // The destination takes the size of the source box and goes through the same checks. A sum that
  // wraps past 32 bits ends up with right below left, so it is dropped as an empty box.
  Box target{x, y, z, x + width, y + height, z + 1};
  if (!resolve_box(*dst, dst_sub, &target, target, CALL))
    return;
  if (dst == src && dst_sub == src_sub) {
    log_warning("gpu", "%s: a subresource copied onto itself; dropped", CALL);
    return;
  }
  // The destination's clear must land before the copy or it would later wipe the copied texels;
  // the source's must land so that the copy sees the cleared values.
  resolve_clear(dst);
  resolve_clear(src);
  _device.ensure(*dst);
  _device.ensure(*src);
  if (dst->is_buffer()) {
    auto& d = static_cast<Buffer&>(*dst);
    auto& s = static_cast<Buffer&>(*src);
    // The copy writes the buffer's own storage, so the ring no longer holds its current contents
    // and later reads must go to gl_name or cpu_data.
    d.ring_valid = false;
    if (d.cpu_data && s.cpu_data)
      memmove(d.cpu_data + x, s.cpu_data + b.left, width);
    else if (d.cpu_data)
      GetNamedBufferSubData(s.ring_valid ? _device.ring_buffer() : s.gl_name,
                            (s.ring_valid ? s.ring_offset : 0) + b.left, width, d.cpu_data + x);
    else if (s.cpu_data)
      NamedBufferSubData(d.gl_name, x, width, s.cpu_data + b.left);
    else
      CopyNamedBufferSubData(s.ring_valid ? _device.ring_buffer() : s.gl_name, d.gl_name,
                             (s.ring_valid ? s.ring_offset : 0) + b.left, x, width);
    return;
  }
  auto& d = static_cast<Texture2D&>(*dst);
  auto& s = static_cast<Texture2D&>(*src);
  if (!same_family(d.desc().format, s.desc().format) ||
      d.desc().sample_desc.count != s.desc().sample_desc.count) {
    log_warning("gpu", "%s: formats %u and %u or their samples differ; dropped", CALL,
                d.desc().format, s.desc().format);
    return;
  }
  bool whole_only =
      s.is_multisampled() || format_info(storage_format(s.desc().format, s.bind_flags()))->depth;
  if (whole_only && (box || x || y)) {
    log_warning("gpu", "%s: depth and multisampled textures are copied whole; dropped", CALL);
    return;
  }
  if (format_info(d.desc().format)->compressed && (x % 4 || y % 4)) {
    log_warning("gpu", "%s: compressed data lands on block bounds (%u, %u); dropped", CALL, x, y);
    return;
  }
  if (d.cpu_data && s.cpu_data) {
    u32 mip_d = dst_sub % d.desc().mip_levels, mip_s = src_sub % s.desc().mip_levels;
    const FormatInfo* f = format_info(d.desc().format);
    u32 unit = f->compressed ? 4 : 1;
    // Compressed data is moved in rows of blocks. For FORMAT_BC1_UNORM, a width of 10 gives (10 +
    // 3) / 4 = 3 blocks of 8 bytes, or 24 bytes a row, and y = 8 starts 2 block rows down.
    u32 row_bytes = (width + unit - 1) / unit * f->bytes;
    u32 rows = (height + unit - 1) / unit;
    for (u32 row = 0; row < rows; ++row)
      memmove(d.cpu_data + d.cpu_offset(dst_sub) + (y / unit + row) * d.row_pitch(mip_d) +
                  x / unit * f->bytes,
              s.cpu_data + s.cpu_offset(src_sub) + (b.top / unit + row) * s.row_pitch(mip_s) +
                  b.left / unit * f->bytes,
              row_bytes);
    return;
  }
  if (d.cpu_data && d.usage() == USAGE_STAGING) {
    u32 mip = dst_sub % d.desc().mip_levels;
    const FormatInfo* f = format_info(d.desc().format);
    u32 unit = f->compressed ? 4 : 1;
    download(s, src_sub, b,
             d.cpu_data + d.cpu_offset(dst_sub) + y / unit * d.row_pitch(mip) + x / unit * f->bytes,
             d.row_pitch(mip));
    return;
  }
  if (s.cpu_data && s.usage() == USAGE_STAGING) {
    u32 mip = src_sub % s.desc().mip_levels;
    const FormatInfo* f = format_info(s.desc().format);
    u32 unit = f->compressed ? 4 : 1;
    upload(d, dst_sub, &target,
           s.cpu_data + s.cpu_offset(src_sub) + b.top / unit * s.row_pitch(mip) +
               b.left / unit * f->bytes,
           s.row_pitch(mip));
    return;
  }
  u32 dm = d.desc().mip_levels, sm = s.desc().mip_levels;
  // GL wants mip and slice apart: with 4 mips, subresource 9 is mip 1 of slice 2. Texels are
  // copied as raw bits without conversion, which is why the family check above is enough.
  CopyImageSubData(s.gl_name, texture_target(s), GLint(src_sub % sm), GLint(b.left),
                   GLint(b.top), GLint(src_sub / sm), d.gl_name, texture_target(d),
                   GLint(dst_sub % dm), GLint(x), GLint(y), GLint(dst_sub / dm), GLsizei(width),
                   GLsizei(height), 1);
}

void GlContext::update_subresource(Resource* dst, u32 subresource, const Box* box,
                                   const void* data, u32 row_pitch, u32) {
  begin("update_subresource");
  constexpr const char* CALL = "update_subresource";
  if (!dst || !data || dst->usage() != USAGE_DEFAULT) {
    log_warning("gpu", "%s: only default-usage resources are updated; dropped", CALL);
    return;
  }
  Box b;
  if (!resolve_box(*dst, subresource, box, b, CALL))
    return;
  _device.ensure(*dst);
  if (dst->is_buffer()) {
    // The buffer's own storage is the right target: map, which hands out ring space, refuses
    // default usage. The range is never empty after resolve_box.
    NamedBufferSubData(dst->gl_name, b.left, b.right - b.left, data);
    return;
  }
  auto& t = static_cast<Texture2D&>(*dst);
  if (t.is_multisampled() || format_info(storage_format(t.desc().format, t.bind_flags()))->depth) {
    log_warning("gpu", "%s: depth and multisampled textures are not updated; dropped", CALL);
    return;
  }
  resolve_clear(&t);
  upload(t, subresource, &b, data, row_pitch);
}

Result GlContext::map(Resource* resource, u32 subresource, MapType type, u32,
                      MappedSubresource* mapped, const WrittenRange* written) {
  begin("map");
  *mapped = MappedSubresource{};
  // One bit of a 64-bit mask records each mapped subresource, so those from 64 on cannot be mapped
  // even if they exist.
  if (!resource || subresource >= resource->subresource_count() || subresource >= 64) {
    log_error("gpu", "map: no such subresource");
    return INVALID_ARG;
  }
  u64 bit = u64(1) << subresource;
  bool write_only = type == MAP_WRITE_DISCARD || type == MAP_WRITE_NO_OVERWRITE;
  bool allowed = false;
  switch (resource->usage()) {
    case USAGE_DYNAMIC:
      // Dynamic resources are only ever written. DISCARD works on all of them; NO_OVERWRITE needs
      // a buffer that is not a constant buffer, because those get fresh ring space that holds none
      // of their earlier data.
      allowed = type == MAP_WRITE_DISCARD ||
                (type == MAP_WRITE_NO_OVERWRITE && resource->is_buffer() &&
                 !(resource->bind_flags() & BIND_CONSTANT_BUFFER));
      break;
    case USAGE_STAGING: {
      u32 access = resource->is_buffer() ? static_cast<Buffer*>(resource)->desc().cpu_access_flags
                                         : static_cast<Texture2D*>(resource)->desc().cpu_access_flags;
      bool reads = type == MAP_READ || type == MAP_READ_WRITE;
      bool writes = type == MAP_WRITE || type == MAP_READ_WRITE;
      // Staging resources accept plain reads and writes, each only with its CPU access flag;
      // MAP_READ_WRITE needs both.
      allowed = !write_only && (!reads || (access & CPU_ACCESS_READ)) &&
                (!writes || (access & CPU_ACCESS_WRITE));
      break;
    }
    default:
      break;
  }
  if (!allowed) {
    log_error("gpu", "map: type %u is not allowed on a resource of usage %u", type,
              resource->usage());
    return INVALID_ARG;
  }
  // Setting and testing the bit in one step means that a second map of the same subresource fails
  // while the first one stays valid.
  if (resource->mapped.fetch_or(bit) & bit) {
    log_error("gpu", "map: subresource %u is mapped already", subresource);
    return FAIL;
  }
  resolve_clear(resource);
  _device.ensure(*resource);
  ActiveMap m{resource, subresource, type, written ? *written : WrittenRange{}, written != nullptr};
  if (resource->is_buffer()) {
    auto& b = static_cast<Buffer&>(*resource);
    u32 size = b.desc().byte_width;
    mapped->row_pitch = size;
    mapped->depth_pitch = size;
    // A range that is reversed or runs past the end is ignored, and the whole buffer then counts
    // as written.
    if (m.has_written && (m.written.begin > m.written.end || m.written.end > size))
      m.has_written = false;
    if (b.cpu_data) {
      mapped->data = b.cpu_data;
    } else if (b.bind_flags() & BIND_CONSTANT_BUFFER) {
      // Each DISCARD takes fresh ring space, so what the GPU still reads stays untouched.
      mapped->data = _device.ring_allocate(size, b.ring_offset);
      b.ring_valid = true;
    } else {
      // With explicit flushing, GL takes over only what unmap flushes. DISCARD lets the driver
      // supply new storage; NO_OVERWRITE skips waiting for the GPU, so the caller must stay clear
      // of bytes that earlier draws still read.
      GLbitfield access = GL_MAP_WRITE_BIT | (m.has_written ? GL_MAP_FLUSH_EXPLICIT_BIT : 0);
      access |= type == MAP_WRITE_DISCARD ? GL_MAP_INVALIDATE_BUFFER_BIT : GL_MAP_UNSYNCHRONIZED_BIT;
      mapped->data = MapNamedBufferRange(b.gl_name, 0, size, access);
    }
  } else {
    auto& t = static_cast<Texture2D&>(*resource);
    u32 mip = subresource % t.desc().mip_levels;
    mapped->data = t.cpu_data + t.cpu_offset(subresource);
    mapped->row_pitch = t.row_pitch(mip);
    mapped->depth_pitch = t.row_pitch(mip) * t.row_count(mip);
  }
  if (!mapped->data) {
    // The bit is given back so that a failed map does not block later ones; no entry was added to
    // _maps, so there is nothing to unmap.
    resource->mapped.fetch_and(~bit);
    return FAIL;
  }
  _maps.push_back(m);
  return OK;
}

void GlContext::unmap(Resource* resource, u32 subresource) {
  begin("unmap");
  ActiveMap* m = nullptr;
  for (ActiveMap& a : _maps)
    if (a.resource == resource && a.subresource == subresource)
      m = &a;
  if (!m) {
    log_warning("gpu", "unmap: subresource %u is not mapped", subresource);
    return;
  }
  if (resource->is_buffer()) {
    auto& b = static_cast<Buffer&>(*resource);
    if (!b.cpu_data && !(b.bind_flags() & BIND_CONSTANT_BUFFER)) {
      // The mapping began at byte 0, so the range needs no shifting. An empty range flushes
      // nothing.
      if (m->has_written && m->written.end > m->written.begin)
        FlushMappedNamedBufferRange(b.gl_name, m->written.begin, m->written.end - m->written.begin);
      UnmapNamedBuffer(b.gl_name);
    }
  } else {
    auto& t = static_cast<Texture2D&>(*resource);
    // A dynamic texture was written in CPU memory, so the whole subresource is sent to GL now; a
    // written range given to map has no effect on textures. Staging textures stay in memory until
    // a copy picks them up.
    if (t.usage() == USAGE_DYNAMIC)
      upload(t, subresource, nullptr, t.cpu_data + t.cpu_offset(subresource),
             t.row_pitch(subresource % t.desc().mip_levels));
  }
  resource->mapped.fetch_and(~(u64(1) << subresource));
  // Last, because m points into the list and erase_swap overwrites its slot.
  _maps.erase_swap(m);
}

void GlContext::flush() {
  begin("flush");
  Flush();
}

Result GlContext::read_back(Resource* resource, u32 subresource, Image& image) {
  begin("read_back");
  if (!resource || resource->is_buffer() || subresource >= resource->subresource_count())
    return INVALID_ARG;
  auto& t = static_cast<Texture2D&>(*resource);
  resolve_clear(&t);
  _device.ensure(t);
  u32 mips = t.desc().mip_levels, mip = subresource % mips, slice = subresource / mips;
  u32 w = t.mip_width(mip), h = t.mip_height(mip);
  const FormatInfo* f = format_info(t.desc().format);
  image.width = w;
  image.height = h;
  // The caller must have chosen image.kind beforehand, as it sets the texel size. The image is
  // already resized when a later check returns INVALID_ARG, so its contents count only on OK.
  image.pixels.resize(w * h * image.texel_bytes());
  if (t.cpu_data) {
    // CPU-side textures: only RGBA8 is read this way.
    if (f->family != FORMAT_R8G8B8A8_TYPELESS || image.kind != Image::RGBA8)
      return INVALID_ARG;
    const u8* src = t.cpu_data + t.cpu_offset(subresource);
    for (u32 y = 0; y < h; ++y)
      memcpy(image.pixels.data() + y * w * 4, src + y * t.row_pitch(mip), w * 4);
    return OK;
  }
  Format storage = storage_format(t.desc().format, t.bind_flags());
  GlFormat g = gl_format(storage);
  f = format_info(storage);
  GLuint source = t.gl_name;
  u32 source_mip = mip, source_slice = slice;
  GLuint resolved = 0;
  if (t.is_multisampled()) {
    // Resolve the slice into a plain texture first, as present does.
    CreateTextures(GL_TEXTURE_2D, 1, &resolved);
    TextureStorage2D(resolved, 1, g.internal, w, h);
    GLenum attachment = f->depth ? (f->stencil ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT)
                                 : GL_COLOR_ATTACHMENT0;
    bool layered = t.desc().array_size > 1;
    GLuint read = _device.scratch_framebuffer(0, t.gl_name, attachment, 0, slice, layered);
    GLuint draw = _device.scratch_framebuffer(1, resolved, attachment, 0, 0, false);
    GLbitfield bits = f->depth ? GL_DEPTH_BUFFER_BIT | (f->stencil ? GL_STENCIL_BUFFER_BIT : 0)
                               : GL_COLOR_BUFFER_BIT;
    BlitNamedFramebuffer(read, draw, 0, 0, w, h, 0, 0, w, h, bits, GL_NEAREST);
    // The resolved copy has one mip and one slice, so both indices start again at 0.
    source = resolved;
    source_mip = 0;
    source_slice = 0;
  }
  // sRGB data is read as stored: through a view in the family's plain format.
  GLuint view = 0;
  if (f->srgb) {
    // For compressed formats this relies on the enumeration placing each family's UNORM format
    // right after its typeless one. The only uncompressed sRGB format in the table is the RGBA8
    // one.
    Format plain = f->compressed ? Format(f->family + 1) : FORMAT_R8G8B8A8_UNORM;
    // GenTextures rather than CreateTextures: TextureView needs a name that has not been given a
    // target yet.
    GenTextures(1, &view);
    TextureView(view, GL_TEXTURE_2D_ARRAY, source, gl_format(plain).internal, source_mip, 1,
                source_slice, 1);
    source = view;
    source_mip = 0;
    source_slice = 0;
  }
  GLsizei bytes = GLsizei(image.pixels.size());
  if (f->depth) {
    // Depth into red, stencil into green, of a float image.
    if (image.kind != Image::RGBA32F)
      return INVALID_ARG;
    Vector<f32> depth(_device.allocator());
    depth.resize(w * h);
    GetTextureSubImage(source, source_mip, 0, 0, source_slice, w, h, 1, GL_DEPTH_COMPONENT,
                       GL_FLOAT, GLsizei(depth.size() * 4), depth.data());
    Vector<u8> stencil(_device.allocator());
    stencil.resize(w * h);
    if (f->stencil)
      GetTextureSubImage(source, source_mip, 0, 0, source_slice, w, h, 1, GL_STENCIL_INDEX,
                         GL_UNSIGNED_BYTE, GLsizei(stencil.size()), stencil.data());
    auto* out = reinterpret_cast<f32*>(image.pixels.data());
    for (u32 i = 0; i < w * h; ++i) {
      out[i * 4] = depth[i];
      // Stencil is stored as a plain number, not scaled: 200 becomes 200.0. Texel 5 fills floats
      // 20 to 23.
      out[i * 4 + 1] = f->stencil ? f32(stencil[i]) : 0.0f;
      out[i * 4 + 2] = 0.0f;
      out[i * 4 + 3] = 1.0f;
    }
  } else if (f->integer) {
    if (image.kind != Image::RGBA32F)
      return INVALID_ARG;
    Vector<i32> values(_device.allocator());
    values.resize(w * h * 4);
    // GL fills the channels a format lacks with 0, and alpha with 1. The conversion to f32 below
    // is exact up to 2^24, well beyond the range of FORMAT_R16_SINT.
    GetTextureSubImage(source, source_mip, 0, 0, source_slice, w, h, 1, GL_RGBA_INTEGER, GL_INT,
                       GLsizei(values.size() * 4), values.data());
    auto* out = reinterpret_cast<f32*>(image.pixels.data());
    for (u32 i = 0; i < w * h * 4; ++i)
      out[i] = f32(values[i]);
  } else {
    GetTextureSubImage(source, source_mip, 0, 0, source_slice, w, h, 1, GL_RGBA,
                       image.kind == Image::RGBA8 ? GL_UNSIGNED_BYTE : GL_FLOAT, bytes,
                       image.pixels.data());
  }
  if (view)
    DeleteTextures(1, &view);
  if (resolved)
    DeleteTextures(1, &resolved);
  return OK;
}

}  // namespace tundra::gpu::gl
