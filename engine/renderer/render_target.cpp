/*
 * Turns configuration entries into render target templates and works out the size of targets that
 * follow another. load_render_target reads and checks an entry, then makes either a plain target,
 * whose size is rounded at once, or a dependent one that only stores its parent, scales and
 * alignments. The dependent size stays open until resolve_size runs on an instance with its
 * swap_chain set, going up the parent chain first. Both kinds read their format through
 * config_format.
 */
#include "engine/renderer/render_target.h"

#include <algorithm>

#include <cmath>
#include <cstring>

#include "engine/renderer/render_device.h"
#include "foundation/config/const_config.h"

namespace tundra {

namespace {

struct FormatName {
  const char* name;
  u32 id;
};

constexpr FormatName FORMAT_NAMES[] = {
    {"R8G8B8A8", texture_format::R8G8B8A8},
    {"R32F", texture_format::R32F},
    {"DEPTH_STENCIL", texture_format::DEPTH_STENCIL},
    {"R32G32B32A32F", texture_format::R32G32B32A32F},
    {"SHADOW_MAP", texture_format::SHADOW_MAP},
    {"HDR_ACCUMULATION", texture_format::HDR_ACCUMULATION},
    {"BUFFER_32F", texture_format::BUFFER_32F},
    {"R16F", texture_format::R16F},
    {"UNKNOWN", texture_format::UNKNOWN},
};

// Rounds up, so half of 1081 gives 541 rather than 540. Results under 1, from a zero scale or
// size, become 1, which align_unsigned relies on.
u32 scaled(f32 scale, u32 size) {
  const f64 s = std::ceil(f64(scale) * f64(size));
  return s < 1.0 ? 1u : u32(s);
}

// For alignments above 1 the size must be at least 1, since size - 1 would wrap at zero. Size 541
// with alignment 8 gives 8 * (540 / 8 + 1) = 544, and 544 itself stays 544.
u32 align_unsigned(u32 size, u32 align) { return align == 1 ? size : align * ((size - 1) / align + 1); }

const char* text_of(IdString32 name) { return name.report_name(); }

// An integer, or the default when the key is absent; `name` names the target in errors.
i32 integer_or(const ConstConfigValue& entry, const char* key, i32 default_value) {
  // A value of another type, such as the float 2.0, also yields the default.
  const ConstConfigValue v = entry[key];
  return v.is_integer() ? v.to_integer() : default_value;
}

// A number (integer or float), or the default when absent.
f32 number_or(const ConstConfigValue& entry, const char* key, f32 default_value) {
  const ConstConfigValue v = entry[key];
  if (v.is_integer())
    return f32(v.to_integer());
  if (v.is_float())
    return v.to_float();
  return default_value;
}

}  // namespace

u32 render_target_format(const char* name, bool* found) {
  for (const FormatName& f : FORMAT_NAMES) {
    if (strcmp(f.name, name) == 0) {
      *found = true;
      return f.id;
    }
  }
  *found = false;
  return texture_format::UNKNOWN;
}

u32 config_format(const ConstConfigValue& entry, const char* what, const char* name, bool* found) {
  const ConstConfigValue format_value = entry["format"];
  *found = true;
  // A missing format counts as found, so callers can tell it from an unknown name though both
  // yield UNKNOWN.
  if (format_value.is_nil())
    return texture_format::UNKNOWN;
  const u32 format = render_target_format(format_value.to_string(), found);
  if (!*found)
    XERROR("%s %s has an unknown format %s", what, name, format_value.to_string());
  return format;
}

void DependentRenderTarget::resolve_size(RenderDevice& device) {
  // The parent is a template; the device supplies its instance for this target's swap chain, whose
  // size is the one to follow.
  RenderTarget* p = device.render_target(parent, swap_chain);
  // Resolving upward first means that a half-size target of a half-size target of a 1920 wide
  // buffer sees 960 and becomes 480, even if its parent was not resolved before.
  if (p->type == DEPENDENT_RENDER_TARGET)
    static_cast<DependentRenderTarget*>(p)->resolve_size(device);
  // Saved because the next assignment overwrites the whole image description, format included.
  const u32 own_format = image.format;
  image = p->image;
  if (own_format != texture_format::UNKNOWN)
    image.format = own_format;
  XASSERT(width_align > 0 && height_align > 0);
  // The clamp sits between scaling and alignment: a 3840 wide parent at scale 4 gives 15360, which
  // is cut to 8192 and then aligned.
  image.width = align_unsigned(std::min(scaled(w_scale, p->image.width), u32(MAX_IMAGE_SIDE)), width_align);
  image.height = align_unsigned(std::min(scaled(h_scale, p->image.height), u32(MAX_IMAGE_SIDE)), height_align);
  sample_count = p->sample_count;
  sample_quality = p->sample_quality;
  msaa = sample_count > 1;
}

RenderTarget* load_render_target(IdString32 name, const ConstConfigValue& entry,
                                 const RenderResourceLookup& lookup, Allocator& allocator) {
  const char* target_name = text_of(name);
  // Read and checked before anything is made, so a fatal error leaves nothing behind.
  const ConstConfigValue depends_on = entry["depends_on"];
  const bool dependent = !depends_on.is_nil();
  RenderTarget* parent = nullptr;
  i32 width_align = 1, height_align = 1;
  f32 w_scale = 1.f, h_scale = 1.f;
  i32 width = -1, height = -1;
  if (dependent) {
    const char* parent_name = depends_on.to_string();
    RenderResource* r = lookup.find(lookup.user, IdString32(parent_name));
    // This type test is what makes the downcast below valid.
    if (!r || (r->type != RenderResource::RENDER_TARGET && r->type != RenderResource::DEPENDENT_RENDER_TARGET &&
               r->type != RenderResource::BACK_BUFFER)) {
      XERROR("Failed looking up dependent render target: %s", parent_name);
      return nullptr;
    }
    parent = static_cast<RenderTarget*>(static_cast<Texture*>(r));
    w_scale = number_or(entry, "w_scale", 1.f);
    h_scale = number_or(entry, "h_scale", 1.f);
    width_align = integer_or(entry, "width_align", 1);
    height_align = integer_or(entry, "height_align", 1);
    // NaN fails both tests below as well.
    if (!(w_scale >= 0.f) || !(h_scale >= 0.f)) {
      XERROR("Render target %s has a negative scale", target_name);
      return nullptr;
    }
    if (w_scale > MAX_RENDER_TARGET_SCALE || h_scale > MAX_RENDER_TARGET_SCALE) {
      XERROR("Render target %s: \"w_scale\" and \"h_scale\" must be at most %g", target_name,
             f64(MAX_RENDER_TARGET_SCALE));
      return nullptr;
    }
  } else {
    width = integer_or(entry, "width", -1);
    height = integer_or(entry, "height", -1);
    if (!entry["width_align"].is_nil())
      width_align = integer_or(entry, "width_align", 1);
    if (!entry["height_align"].is_nil())
      height_align = integer_or(entry, "height_align", 1);
    // The device creates the target at the size stored here.
    if (width <= 0 || height <= 0) {
      XERROR("Render target %s needs a positive width and height", target_name);
      return nullptr;
    }
    if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE) {
      XERROR("Render target %s: \"width\" and \"height\" must be at most %d", target_name, MAX_IMAGE_SIDE);
      return nullptr;
    }
  }
  // Both kinds of target divide by these values, here or in resolve_size, so zero must be stopped
  // before anything is made.
  if (width_align <= 0 || height_align <= 0) {
    XERROR("Render target %s has an alignment below 1", target_name);
    return nullptr;
  }
  // With sides and alignments at most 8192, the signed rounding below stays under 16384 and cannot
  // overflow.
  if (width_align > MAX_IMAGE_SIDE || height_align > MAX_IMAGE_SIDE) {
    XERROR("Render target %s: \"width_align\" and \"height_align\" must be at most %d", target_name,
           MAX_IMAGE_SIDE);
    return nullptr;
  }
  bool format_found;
  const u32 format = config_format(entry, "Render target", target_name, &format_found);
  if (!format_found)
    return nullptr;
  const ConstConfigValue image_type = entry["image_type"];
  const bool cube = image_type.is_string() && strcmp(image_type.to_string(), "image_cube") == 0;
  if (cube && !dependent && width != height) {
    XERROR("Render target %s: a cube's \"width\" and \"height\" must be equal", target_name);
    return nullptr;
  }
  // Only a dependent target takes its parent's format: the device has none to make this one with.
  if (!dependent && format == texture_format::UNKNOWN) {
    XERROR("Render target %s needs a \"format\"", target_name);
    return nullptr;
  }

  RenderTarget* target;
  if (dependent) {
    DependentRenderTarget* d = allocator.make_new<DependentRenderTarget>();
    // Only the recipe is kept; width and height wait for resolve_size.
    d->parent = parent;
    d->w_scale = w_scale;
    d->h_scale = h_scale;
    d->width_align = u32(width_align);
    d->height_align = u32(height_align);
    target = d;
  } else {
    target = allocator.make_new<RenderTarget>(RenderResource::RENDER_TARGET);
    // Rounded up in signed arithmetic (the sizes are positive here).
    target->image.width = u32(width_align * ((width - 1) / width_align + 1));
    // Height 1080 with alignment 64 gives 64 * (1079 / 64 + 1) = 1088.
    target->image.height = u32(height_align * ((height - 1) / height_align + 1));
  }
  // On a dependent target UNKNOWN stays here and tells resolve_size to keep the parent's format.
  target->image.format = format;
  target->image.image_type = cube ? IMAGE_CUBE : IMAGE_2D;
  target->image.array_size = cube ? 6 : 1;
  target->hint_needs_clearing = entry["hint_needs_clearing"].to_bool();
  target->swap_chain = -1;
  return target;
}

}  // namespace tundra
