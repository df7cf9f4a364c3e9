/*
 * Checks requests for GPU objects before anything is built, and keeps the books on the objects
 * that result. Create methods clear their out pointer first and refuse bad values through
 * invalid(); finish() then counts the new object and calls realize(). Shaders and deferred
 * contexts do their own counting. Views share check_view, which resolves their ranges against the
 * resource. When release() drops the last reference, destroy() buries the object, takes it off the
 * live count and frees it, and Device::release reports the kinds still counted at the end.
 */
#include "platform/gpu/device.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "platform/gpu/command_list.h"
#include "platform/gpu/format.h"

namespace tundra::gpu {

namespace {

// Shared by all devices in the process. Only uniqueness matters, so the relaxed increment in
// Object's constructor is enough.
std::atomic<u64> g_next_id{1};

// Indexed by ObjectKind, so the order must follow the enum. The assertion below catches a missing
// name but not two that are swapped.
constexpr const char* KIND_NAMES[] = {
    "buffer", "texture", "shader resource view", "render target view", "depth stencil view",
    "unordered access view", "sampler state", "rasterizer state", "depth stencil state",
    "blend state", "shader", "input layout", "command list", "deferred context",
};
static_assert(sizeof KIND_NAMES / sizeof KIND_NAMES[0] == u32(ObjectKind::COUNT));

// Halves the larger side until it reaches 1, counting the full-size level too. 256 by 64 gives 9
// levels, and 5 by 3 gives 5, 2, 1, which is 3.
u32 full_chain(u32 width, u32 height) {
  u32 levels = 1;
  for (u32 size = std::max(width, height); size > 1; size >>= 1)
    ++levels;
  return levels;
}

// One buffer per thread, so threads that create objects at the same time do not mix their reasons.
// A later success does not clear it, and a longer text is cut to 255 characters.
thread_local char t_last_refusal[256] = "";

// A warning: the caller reports the failure as the error it is for it (a refused reload is no
// error of the program), and may name the reason, which last_refusal keeps.
Result invalid(const char* format, u32 a = 0, u32 b = 0) {
  snprintf(t_last_refusal, sizeof t_last_refusal, format, a, b);
  log_warning("gpu", "%s", t_last_refusal);
  return INVALID_ARG;
}

}  // namespace

// The next refusal on the same thread overwrites the text behind this pointer, so a caller that
// wants to keep it must copy it.
const char* last_refusal() { return t_last_refusal; }

const char* object_kind_name(ObjectKind kind) { return KIND_NAMES[u32(kind)]; }

// ---- objects ----

Object::Object(Device& device, ObjectKind kind)
    : _id(g_next_id.fetch_add(1, std::memory_order_relaxed)), _kind(kind), _device(&device) {}

Object::~Object() = default;

// The acquire-release order makes what other threads wrote before their own release visible to the
// thread that destroys the object. When this returns 0 the object is gone and must not be touched
// again.
u32 Object::release() {
  u32 left = _refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0)
    _device->destroy(*this);
  return left;
}

Resource::Resource(Device& device, ObjectKind kind, Usage usage, u32 bind_flags, u32 subresources)
    : Object(device, kind), _usage(usage), _bind_flags(bind_flags), _subresources(subresources) {}

// A buffer is a single subresource, so 0 is its only valid index.
Buffer::Buffer(Device& device, const BufferDesc& desc)
    : Resource(device, ObjectKind::BUFFER, desc.usage, desc.bind_flags, 1), _desc(desc) {}

// One subresource per mip of each slice, numbered slice by slice: with 3 mips, index 4 is mip 1 of
// slice 1.
Texture2D::Texture2D(Device& device, const Texture2DDesc& desc)
    : Resource(device, ObjectKind::TEXTURE_2D, desc.usage, desc.bind_flags,
               desc.mip_levels * desc.array_size),
      _desc(desc) {}

// A side stops at 1 while the other goes on shrinking: 256 by 64 at mip 7 is 2 by 1, since 64 >> 7
// is 0.
u32 Texture2D::mip_width(u32 mip) const { return std::max(1u, _desc.width >> mip); }
u32 Texture2D::mip_height(u32 mip) const { return std::max(1u, _desc.height >> mip); }

// Bytes in one packed row, or in one row of blocks. Compressed textures start with sides that are
// multiples of 4, but lower mips still need the rounding: 12 texels become 6 at mip 1, which is 2
// blocks, or 32 bytes at 16 a block.
u32 Texture2D::row_pitch(u32 mip) const {
  const FormatInfo* f = format_info(_desc.format);
  return f->compressed ? (mip_width(mip) + 3) / 4 * f->bytes : mip_width(mip) * f->bytes;
}

// Counts rows of blocks for a compressed format, to match row_pitch: the product of the two is the
// packed size of one subresource.
u32 Texture2D::row_count(u32 mip) const {
  return format_info(_desc.format)->compressed ? (mip_height(mip) + 3) / 4 : mip_height(mip);
}

// Adds up the packed sizes of the subresources before this one. An 8 by 8 texture of 4-byte texels
// with 2 mips takes 256 + 64 bytes a slice, so subresource 2, which is mip 0 of slice 1, starts at
// 320.
u32 Texture2D::cpu_offset(u32 subresource) const {
  u32 offset = 0;
  for (u32 s = 0; s < subresource; ++s) {
    u32 mip = s % _desc.mip_levels;
    offset += row_pitch(mip) * row_count(mip);
  }
  return offset;
}

View::View(Device& device, ObjectKind kind, Resource& resource, const Range& range)
    : Object(device, kind),
      _resource(&resource),
      _format(range.format),
      _dimension(range.dimension),
      _first_mip(range.first_mip),
      _mip_count(range.mip_count),
      _first_slice(range.first_slice),
      _slice_count(range.slice_count),
      _first_element(range.first_element),
      _element_count(range.element_count),
      _element_size(range.element_size) {
  // Keeps the resource alive as long as the view. The destructor gives the reference back, which
  // may destroy the resource in turn.
  resource.add_ref();
}

View::~View() { _resource->release(); }

// ---- the device ----

Device::Device(Allocator& backing, FeatureLevel level, bool debug)
    : _backing(&backing), _allocator("gpu", backing, true), _feature_level(level), _debug(debug) {
  for (auto& n : _live)
    n.store(0);
}

Device::~Device() noexcept(false) = default;

void Device::release() {
  // Bindings go first, so that objects they alone kept alive are not reported as leaked below.
  release_bindings();
  // Holds the worst case: the names come to 195 characters, and with ten-digit counts and
  // separators the text reaches 375. The subtraction from the buffer size below therefore cannot
  // wrap. Longer or additional names need this sum done again.
  char report[512];
  u32 used = 0;
  for (u32 k = 0; k < u32(ObjectKind::COUNT); ++k)
    if (u32 n = _live[k].load())
      used += snprintf(report + used, sizeof report - used, "%s%u %s", used ? ", " : "", n,
                       KIND_NAMES[k]);
  if (used)
    XERROR("GPU device released with live objects: %s", report);
  // The device is freed through the backing allocator, because its own _allocator is a member that
  // dies with it.
  Allocator* backing = _backing;
  backing->make_delete(this);
}

// Reached from Object::release at count 0. Both bury() and the live count still read the object,
// so freeing it comes last.
void Device::destroy(Object& object) {
  bury(object);
  _live[u32(object.kind())].fetch_sub(1);
  _allocator.make_delete(&object);
}

// Takes over a freshly made object: on success its reference goes to the caller, and on failure it
// is released here and the caller's pointer stays null. Callers pass the allocator's result
// straight in, so a null object is turned into an error first.
template <class T> Result Device::finish(T* object, const SubresourceData* initial, T** out) {
  if (!object)
    return OUT_OF_MEMORY;
  // Counted before realize(), because a failure goes through release() and destroy(), which take
  // the count off again. Counting later would make the unsigned counter wrap.
  _live[u32(object->kind())].fetch_add(1);
  Result r = realize(*object, initial);
  if (failed(r)) {
    object->release();
    return r;
  }
  *out = object;
  return OK;
}

Result Device::create_buffer(const BufferDesc& desc, const SubresourceData* initial,
                             Buffer** out) {
  *out = nullptr;
  if (desc.byte_width == 0 || desc.byte_width > _limits.max_buffer_size)
    return invalid("Buffer of %u bytes: sizes run from 1 to %u", desc.byte_width,
                   _limits.max_buffer_size);
  constexpr u32 BUFFER_BINDS = BIND_VERTEX_BUFFER | BIND_INDEX_BUFFER | BIND_CONSTANT_BUFFER |
                               BIND_SHADER_RESOURCE | BIND_UNORDERED_ACCESS;
  if (desc.bind_flags & ~BUFFER_BINDS)
    return invalid("Buffer binds 0x%x: buffers take no target or depth binds", desc.bind_flags);
  // The bind must be the constant-buffer flag and nothing else. A size of 100 bytes is refused,
  // 112 passes as 7 times 16, and 65536 is the largest that can.
  if ((desc.bind_flags & BIND_CONSTANT_BUFFER) &&
      (desc.bind_flags != BIND_CONSTANT_BUFFER || desc.byte_width % 16 != 0 ||
       desc.byte_width > 65536))
    return invalid("Constant buffer of %u bytes, binds 0x%x: a constant buffer is bound alone "
                   "and holds a multiple of 16 bytes up to 65536",
                   desc.byte_width, desc.bind_flags);
  // check_view later divides the size by the stride, so the stride must not be 0 and has to divide
  // evenly: 96 bytes at stride 12 are 8 elements.
  if (desc.misc_flags & RESOURCE_MISC_BUFFER_STRUCTURED) {
    if (desc.structure_byte_stride == 0 || desc.byte_width % desc.structure_byte_stride != 0)
      return invalid("Structured buffer of %u bytes with stride %u", desc.byte_width,
                     desc.structure_byte_stride);
  }
  // Each usage fixes the CPU access and binds it goes with. Dynamic takes exactly the write flag,
  // so asking for read and write is refused, while staging needs some access and no bind at all.
  switch (desc.usage) {
    case USAGE_DEFAULT:
      if (desc.cpu_access_flags)
        return invalid("A default buffer takes no CPU access (0x%x)", desc.cpu_access_flags);
      break;
    case USAGE_IMMUTABLE:
      if (!initial || !initial->sys_mem || desc.cpu_access_flags ||
          (desc.bind_flags & BIND_UNORDERED_ACCESS))
        return invalid("An immutable buffer needs initial data and takes no CPU access or UAV");
      break;
    case USAGE_DYNAMIC:
      if (desc.cpu_access_flags != CPU_ACCESS_WRITE || (desc.bind_flags & BIND_UNORDERED_ACCESS))
        return invalid("A dynamic buffer takes CPU write access alone and no UAV (0x%x)",
                       desc.cpu_access_flags);
      break;
    case USAGE_STAGING:
      if (desc.bind_flags || !desc.cpu_access_flags)
        return invalid("A staging buffer takes no binds (0x%x) and some CPU access",
                       desc.bind_flags);
      break;
    default:
      return invalid("Unknown usage %u", desc.usage);
  }
  return finish(_allocator.make_new<Buffer>(*this, desc), initial, out);
}

Result Device::create_texture_2d(const Texture2DDesc& requested, const SubresourceData* initial,
                                 Texture2D** out) {
  *out = nullptr;
  // Works on a copy so that zero fields can be filled in. The texture keeps the resolved values,
  // and later code reads those, not the request.
  Texture2DDesc desc = requested;
  const FormatInfo* f = format_info(desc.format);
  if (!f || !f->texture_binds)
    return invalid("Format %u cannot be a texture", desc.format);
  if (desc.width == 0 || desc.height == 0 || desc.width > _limits.max_texture_size ||
      desc.height > _limits.max_texture_size)
    return invalid("Texture of %u x %u texels is outside the device's sizes", desc.width,
                   desc.height);
  if (desc.array_size == 0)
    desc.array_size = 1;
  if (desc.sample_desc.count == 0)
    desc.sample_desc.count = 1;
  u32 chain = full_chain(desc.width, desc.height);
  // Zero asks for the full chain. For 256 by 64 that is 9, so 0 becomes 9 and a request for 10 is
  // refused.
  if (desc.mip_levels == 0)
    desc.mip_levels = chain;
  if (desc.mip_levels > chain)
    return invalid("%u mips past the chain of %u", desc.mip_levels, chain);
  if (desc.array_size > _limits.max_array_layers)
    return invalid("%u slices past the device's %u", desc.array_size, _limits.max_array_layers);
  if ((desc.bind_flags & ~f->texture_binds) ||
      (desc.bind_flags & (BIND_VERTEX_BUFFER | BIND_INDEX_BUFFER | BIND_CONSTANT_BUFFER)))
    return invalid("Binds 0x%x that format %u cannot take", desc.bind_flags, desc.format);
  if ((desc.bind_flags & BIND_DEPTH_STENCIL) &&
      (desc.bind_flags & (BIND_RENDER_TARGET | BIND_UNORDERED_ACCESS)))
    return invalid("Depth binds go with no target or UAV binds (0x%x)", desc.bind_flags);
  if (f->compressed && (desc.width % 4 || desc.height % 4))
    return invalid("Block-compressed texture of %u x %u: sides are multiples of 4", desc.width,
                   desc.height);
  // Slices are faces here: 12 make two cubes and 8 are refused. The size was defaulted to 1 above,
  // so a cube request that leaves it at 0 fails too.
  if ((desc.misc_flags & RESOURCE_MISC_TEXTURECUBE) &&
      (desc.array_size % 6 != 0 || desc.width != desc.height))
    return invalid("Cube texture with %u slices of width %u: whole square cubes only",
                   desc.array_size, desc.width);
  if (desc.sample_desc.count > 1) {
    u32 count = desc.sample_desc.count;
    // A multisample count is a power of two from 2 to 16, and the same value must be set as a bit
    // in the format's mask. 4 passes the first test because 4 & 3 is 0; 6 fails it because 6 & 5
    // is 4.
    bool power = (count & (count - 1)) == 0 && count < 32;
    if (!power || !(sample_count_mask(desc.format) & count) || desc.sample_desc.quality != 0)
      return invalid("%u samples (quality %u) are not supported for this format", count,
                     desc.sample_desc.quality);
    if (desc.mip_levels != 1 || f->compressed || (desc.misc_flags & RESOURCE_MISC_TEXTURECUBE) ||
        desc.usage != USAGE_DEFAULT || (desc.bind_flags & BIND_UNORDERED_ACCESS))
      return invalid("A multisampled texture has one mip, no cube, no UAV and default usage");
  }
  switch (desc.usage) {
    case USAGE_DEFAULT:
      if (desc.cpu_access_flags)
        return invalid("A default texture takes no CPU access (0x%x)", desc.cpu_access_flags);
      break;
    case USAGE_IMMUTABLE:
      if (!initial || desc.cpu_access_flags || (desc.bind_flags & ~BIND_SHADER_RESOURCE))
        return invalid("An immutable texture needs initial data and is only read by shaders");
      break;
    case USAGE_DYNAMIC:
      // DeferredContext::map depends on the single subresource: it measures mip 0 and takes that
      // for the whole texture.
      if (desc.cpu_access_flags != CPU_ACCESS_WRITE || desc.bind_flags != BIND_SHADER_RESOURCE ||
          desc.mip_levels != 1 || desc.array_size != 1)
        return invalid("A dynamic texture has one subresource, CPU write access and only the "
                       "shader-resource bind");
      break;
    case USAGE_STAGING:
      if (desc.bind_flags || !desc.cpu_access_flags)
        return invalid("A staging texture takes no binds (0x%x) and some CPU access",
                       desc.bind_flags);
      break;
    default:
      return invalid("Unknown usage %u", desc.usage);
  }
  // Initial data, when given, is an array with one entry per subresource, the mips of slice 0
  // first. Three mips and two slices need 6 entries, and a gap is refused before the texture is
  // made.
  if (initial)
    for (u32 s = 0; s < desc.mip_levels * desc.array_size; ++s)
      if (!initial[s].sys_mem)
        return invalid("Initial data of subresource %u is missing", s);
  return finish(_allocator.make_new<Texture2D>(*this, desc), initial, out);
}

// Checks the common part of a view: the resource takes the bind, the format and the mip and
// slice ranges fit. range holds the requested values on entry and the resolved ones on return.
Result Device::check_view(Resource* resource, ObjectKind kind, View::Range& range,
                          u32 requested_slices, bool whole_slices) {
  if (!resource)
    return invalid("A view needs a resource");
  // Indexed by ObjectKind. The two leading zeros stand for buffers and textures, which are not
  // views, and the table ends with the last view kind, so no later kind may be passed in.
  static constexpr u32 BINDS[] = {0, 0, BIND_SHADER_RESOURCE, BIND_RENDER_TARGET,
                                  BIND_DEPTH_STENCIL, BIND_UNORDERED_ACCESS};
  u32 bind = BINDS[u32(kind)];
  if (!(resource->bind_flags() & bind))
    return invalid("The resource lacks the bind (0x%x) of this view", bind);
  if (resource->is_buffer()) {
    const BufferDesc& d = static_cast<Buffer*>(resource)->desc();
    if (d.misc_flags & RESOURCE_MISC_BUFFER_STRUCTURED) {
      if (range.format != FORMAT_UNKNOWN)
        return invalid("A structured buffer's view has no format (%u)", range.format);
      range.element_size = d.structure_byte_stride;
    } else {
      const FormatInfo* f = format_info(range.format);
      if (!f || f->compressed || f->typeless || f->depth)
        return invalid("Format %u cannot view a buffer", range.format);
      range.element_size = f->bytes;
    }
    // The size depends on the view, not on the buffer alone: 256 bytes are 64 elements of a 4-byte
    // format. Any tail shorter than an element is left out.
    u32 elements = d.byte_width / range.element_size;
    // A count of 0 asks for the rest: from element 16 of 64 that is 48. The min keeps a start past
    // the end from wrapping; it leaves 0, which is refused next.
    if (range.element_count == 0)
      range.element_count = elements - std::min(elements, range.first_element);
    // The start is tested before the subtraction, which then cannot wrap, and no sum of start and
    // count is formed that could overflow.
    if (range.element_count == 0 || range.first_element > elements ||
        range.element_count > elements - range.first_element)
      return invalid("Elements from %u are outside the buffer's %u", range.first_element,
                     elements);
    return OK;
  }
  const Texture2DDesc& d = static_cast<Texture2D*>(resource)->desc();
  if (range.format == FORMAT_UNKNOWN)
    range.format = d.format;
  const FormatInfo* f = format_info(range.format);
  // view_compatible is asked first, so f is read only for a format it accepts.
  if (!view_compatible(d.format, range.format) || !(f->texture_binds & bind))
    return invalid("Format %u cannot view a texture of format %u this way", range.format,
                   d.format);
  // R16 storage bound as depth holds depth only.
  if (d.format == FORMAT_R16_TYPELESS && (d.bind_flags & BIND_DEPTH_STENCIL) != 0 &&
      range.format != FORMAT_D16_UNORM)
    return invalid("A 16-bit depth texture is viewed as depth only (format %u)", range.format);
  // Both 0 and all ones ask for the mips from first_mip to the end: from mip 3 of 9 that is 6.
  if (range.mip_count == 0 || range.mip_count == ~0u)
    range.mip_count = d.mip_levels - std::min(d.mip_levels, range.first_mip);
  if (range.first_mip >= d.mip_levels || range.mip_count > d.mip_levels - range.first_mip)
    return invalid("Mips from %u are outside the texture's %u", range.first_mip, d.mip_levels);
  u32 slices = requested_slices;
  if (slices == 0)
    slices = d.array_size - std::min(d.array_size, range.first_slice);
  // With whole_slices the caller's number stands, which undoes the fill above. A cube array of 0
  // cubes is thus refused and not widened to the remaining slices.
  if (whole_slices)
    slices = requested_slices;
  range.slice_count = slices;
  if (slices == 0 || range.first_slice >= d.array_size ||
      range.slice_count > d.array_size - range.first_slice)
    return invalid("Slices from %u are outside the texture's %u", range.first_slice,
                   d.array_size);
  return OK;
}

// Takes the range from desc or derives it from the resource, works out the slices the dimension
// implies, then lets check_view resolve and test the result. A null resource falls through to
// check_view, which refuses it.
Result Device::create_shader_resource_view(Resource* resource, const ShaderResourceViewDesc* desc,
                                           ShaderResourceView** out) {
  *out = nullptr;
  View::Range range{};
  if (resource && desc) {
    range.format = desc->format;
    range.dimension = desc->view_dimension;
    range.first_mip = desc->most_detailed_mip;
    range.mip_count = desc->mip_levels;
    range.first_slice = desc->first_array_slice;
    range.first_element = desc->first_element;
    range.element_count = desc->num_elements;
  } else if (resource) {
    if (resource->is_buffer()) {
      range.dimension = SRV_DIMENSION_BUFFER;
    } else {
      auto* t = static_cast<Texture2D*>(resource);
      // Without a desc the dimension follows from the texture, with cubes decided before samples
      // and samples before arrays. A cube texture of 6 slices becomes one cube, one of 12 a cube
      // array, and a plain texture of 4 slices a 2D array.
      range.dimension = t->is_cube() ? (t->desc().array_size > 6 ? SRV_DIMENSION_TEXTURECUBEARRAY
                                                                 : SRV_DIMENSION_TEXTURECUBE)
                        : t->is_multisampled()
                            ? (t->desc().array_size > 1 ? SRV_DIMENSION_TEXTURE2DMSARRAY
                                                        : SRV_DIMENSION_TEXTURE2DMS)
                        : t->desc().array_size > 1 ? SRV_DIMENSION_TEXTURE2DARRAY
                                                   : SRV_DIMENSION_TEXTURE2D;
    }
  }
  u32 slices = 0;
  bool whole = false;
  if (resource && !resource->is_buffer()) {
    auto* t = static_cast<Texture2D*>(resource);
    bool ms = t->is_multisampled();
    switch (range.dimension) {
      case SRV_DIMENSION_TEXTURE2D:
      case SRV_DIMENSION_TEXTURE2DMS:
        // Exactly one slice, the one at first_slice. Unlike a plain 2D target view, this one may
        // start past slice 0.
        slices = 1;
        whole = true;
        if (ms != (range.dimension == SRV_DIMENSION_TEXTURE2DMS))
          return invalid("View dimension %u does not match the texture's samples",
                         range.dimension);
        break;
      case SRV_DIMENSION_TEXTURE2DARRAY:
      case SRV_DIMENSION_TEXTURE2DMSARRAY:
        // A 0 here, given or from a null desc, makes check_view take the remaining slices.
        slices = desc ? desc->array_size : 0;
        if (ms != (range.dimension == SRV_DIMENSION_TEXTURE2DMSARRAY))
          return invalid("View dimension %u does not match the texture's samples",
                         range.dimension);
        break;
      case SRV_DIMENSION_TEXTURECUBE:
        slices = 6;
        whole = true;
        if (!t->is_cube())
          return invalid("A cube view needs a cube texture");
        break;
      case SRV_DIMENSION_TEXTURECUBEARRAY:
        if (!t->is_cube())
          return invalid("A cube view needs a cube texture");
        // The desc's array_size counts cubes for this dimension and slices for the others, so 2
        // becomes 12 slices. Without a desc first_slice is 0 and the whole texture is taken.
        slices = desc ? desc->array_size * 6 : t->desc().array_size - range.first_slice;
        whole = true;
        break;
      default:
        return invalid("Dimension %u cannot view a texture", range.dimension);
    }
  } else if (resource && range.dimension != SRV_DIMENSION_BUFFER) {
    return invalid("Dimension %u cannot view a buffer", range.dimension);
  }
  if (Result r = check_view(resource, ObjectKind::SHADER_RESOURCE_VIEW, range, slices, whole);
      failed(r))
    return r;
  if (range.dimension == SRV_DIMENSION_TEXTURECUBE ||
      range.dimension == SRV_DIMENSION_TEXTURECUBEARRAY) {
    if (range.slice_count % 6 != 0)
      return invalid("A cube view covers whole cubes (%u slices)", range.slice_count);
  }
  return finish(_allocator.make_new<ShaderResourceView>(*this, *resource, range), nullptr, out);
}

namespace {

// Target and depth views cover one mip; a plain 2D one covers one slice.
template <class Desc> bool target_range(const Desc* desc, Resource* resource, u32 plain,
                                         u32 plain_ms, u32 array, u32 array_ms,
                                         View::Range& range, u32& slices, bool& whole) {
  // False makes the caller refuse the view, so for target and depth views a null resource or a
  // buffer ends here and does not reach check_view.
  if (!resource || resource->is_buffer())
    return false;
  auto* t = static_cast<Texture2D*>(resource);
  bool ms = t->is_multisampled();
  if (desc) {
    range.format = desc->format;
    range.dimension = desc->view_dimension;
    range.first_mip = desc->mip_slice;
    range.first_slice = desc->first_array_slice;
  } else {
    range.dimension = t->desc().array_size > 1 ? (ms ? array_ms : array) : (ms ? plain_ms : plain);
  }
  range.mip_count = 1;
  if (range.dimension == plain || range.dimension == plain_ms) {
    slices = 1;
    whole = true;
    // Sample counts must agree between view and texture. A single slice other than 0 is reached
    // through the array dimension with a count of 1.
    return ms == (range.dimension == plain_ms) && range.first_slice == 0;
  }
  if (range.dimension == array || range.dimension == array_ms) {
    // whole stays false, so a 0 is filled in by check_view. A null desc on an array texture
    // therefore covers all its slices.
    slices = desc ? desc->array_size : 0;
    return ms == (range.dimension == array_ms);
  }
  return false;
}

}  // namespace

Result Device::create_render_target_view(Resource* resource, const RenderTargetViewDesc* desc,
                                         RenderTargetView** out) {
  *out = nullptr;
  View::Range range{};
  u32 slices = 0;
  bool whole = false;
  // target_range is told which values mean plain, array and multisampled, because render-target
  // and depth views have dimension enums of their own.
  if (!target_range(desc, resource, RTV_DIMENSION_TEXTURE2D, RTV_DIMENSION_TEXTURE2DMS,
                    RTV_DIMENSION_TEXTURE2DARRAY, RTV_DIMENSION_TEXTURE2DMSARRAY, range, slices,
                    whole))
    return invalid("Render-target view of dimension %u does not fit its resource",
                   desc ? u32(desc->view_dimension) : 0u);
  if (Result r = check_view(resource, ObjectKind::RENDER_TARGET_VIEW, range, slices, whole);
      failed(r))
    return r;
  return finish(_allocator.make_new<RenderTargetView>(*this, *resource, range), nullptr, out);
}

Result Device::create_depth_stencil_view(Resource* resource, const DepthStencilViewDesc* desc,
                                         DepthStencilView** out) {
  *out = nullptr;
  View::Range range{};
  u32 slices = 0;
  bool whole = false;
  // The steps match create_render_target_view; only the dimension values and the kind given to
  // check_view differ, and the kind selects the depth bind there.
  if (!target_range(desc, resource, DSV_DIMENSION_TEXTURE2D, DSV_DIMENSION_TEXTURE2DMS,
                    DSV_DIMENSION_TEXTURE2DARRAY, DSV_DIMENSION_TEXTURE2DMSARRAY, range, slices,
                    whole))
    return invalid("Depth-stencil view of dimension %u does not fit its resource",
                   desc ? u32(desc->view_dimension) : 0u);
  if (Result r = check_view(resource, ObjectKind::DEPTH_STENCIL_VIEW, range, slices, whole);
      failed(r))
    return r;
  return finish(_allocator.make_new<DepthStencilView>(*this, *resource, range), nullptr, out);
}

Result Device::create_unordered_access_view(Resource* resource,
                                            const UnorderedAccessViewDesc* desc,
                                            UnorderedAccessView** out) {
  *out = nullptr;
  View::Range range{};
  u32 slices = 0;
  bool whole = false;
  if (resource && desc) {
    range.format = desc->format;
    range.dimension = desc->view_dimension;
    range.first_mip = desc->mip_slice;
    range.first_slice = desc->first_array_slice;
    range.first_element = desc->first_element;
    range.element_count = desc->num_elements;
  } else if (resource) {
    range.dimension = resource->is_buffer() ? UAV_DIMENSION_BUFFER
                      : static_cast<Texture2D*>(resource)->desc().array_size > 1
                          ? UAV_DIMENSION_TEXTURE2DARRAY
                          : UAV_DIMENSION_TEXTURE2D;
  }
  // One mip per view. For a buffer the value has no effect, as check_view returns before it looks
  // at mips.
  range.mip_count = 1;
  if (resource) {
    bool buffer_dimension = range.dimension == UAV_DIMENSION_BUFFER;
    // Refuses a mismatch in both directions. check_view goes by the resource alone and would not
    // notice a buffer dimension on a texture.
    if (buffer_dimension != resource->is_buffer())
      return invalid("UAV dimension %u does not fit its resource", range.dimension);
    // Multisampled textures have no case here: create_texture_2d denies them the UAV bind, which
    // check_view demands.
    if (range.dimension == UAV_DIMENSION_TEXTURE2D) {
      slices = 1;
      whole = true;
      if (range.first_slice != 0)
        return invalid("A 2D UAV starts at slice 0 (%u)", range.first_slice);
    } else if (range.dimension == UAV_DIMENSION_TEXTURE2DARRAY) {
      slices = desc ? desc->array_size : 0;
    } else if (!buffer_dimension) {
      return invalid("UAV dimension %u is not supported", range.dimension);
    }
  }
  if (Result r = check_view(resource, ObjectKind::UNORDERED_ACCESS_VIEW, range, slices, whole);
      failed(r))
    return r;
  return finish(_allocator.make_new<UnorderedAccessView>(*this, *resource, range), nullptr, out);
}

Result Device::create_sampler_state(const SamplerDesc& desc, SamplerState** out) {
  *out = nullptr;
  u32 filter = desc.filter;
  // Bits outside 0xd5 are refused, and 0x40 must come with all of 0x55. So 0x55 and 0xd5 pass,
  // while 0x40 alone and 0x02 fail.
  bool known = (filter & ~0xd5u) == 0 && (!(filter & 0x40) || (filter & 0x55) == 0x55);
  if (!known)
    return invalid("Unknown filter 0x%x", filter);
  for (TextureAddressMode m : {desc.address_u, desc.address_v, desc.address_w})
    if (m < TEXTURE_ADDRESS_WRAP || m > TEXTURE_ADDRESS_MIRROR_ONCE)
      return invalid("Unknown address mode %u", m);
  // More than 16 is refused for any filter, but 0 only when the filter has the bit 0x40 and so
  // uses the value.
  if (desc.max_anisotropy > 16 || ((filter & 0x40) && desc.max_anisotropy == 0))
    return invalid("Anisotropy %u: it runs from 1 to 16", desc.max_anisotropy);
  // The comparison is looked at only when the filter has the bit 0x80; otherwise it may hold
  // anything.
  if ((filter & 0x80) &&
      (desc.comparison_func < COMPARISON_NEVER || desc.comparison_func > COMPARISON_ALWAYS))
    return invalid("Unknown comparison %u", desc.comparison_func);
  if (desc.min_lod > desc.max_lod)
    return invalid("Level range reversed");
  return finish(_allocator.make_new<SamplerState>(*this, desc), nullptr, out);
}

namespace {

bool in(u32 value, u32 low, u32 high) { return value >= low && value <= high; }

// Zero comparison, stencil op and blend values take their defaults.
ComparisonFunc or_default(ComparisonFunc f, ComparisonFunc d) { return f ? f : d; }

// Fills defaults into the face it is given, so callers pass their own copy and keep it for the
// state. Defaults go in before the range tests, which 0 would fail.
bool valid_stencil_face(DepthStencilOpDesc& f) {
  for (StencilOp* op : {&f.stencil_fail_op, &f.stencil_depth_fail_op, &f.stencil_pass_op}) {
    if (*op == STENCIL_OP_DEFAULT)
      *op = STENCIL_OP_KEEP;
    if (!in(*op, 1, 8))
      return false;
  }
  f.stencil_func = or_default(f.stencil_func, COMPARISON_ALWAYS);
  return in(f.stencil_func, 1, 8);
}

// Writes the fallback into b before testing it. Values 12 and 13 lie in a gap between the two
// accepted ranges and are refused.
bool valid_blend(Blend& b, Blend fallback) {
  if (b == BLEND_DEFAULT)
    b = fallback;
  return in(b, 1, 11) || in(b, 14, 19);
}

bool valid_op(BlendOp& op) {
  if (op == BLEND_OP_DEFAULT)
    op = BLEND_OP_ADD;
  return in(op, 1, 5);
}

}  // namespace

Result Device::create_rasterizer_state(const RasterizerDesc& requested, RasterizerState** out) {
  *out = nullptr;
  // The defaults are filled into a copy, and the state is made from that copy, so it holds no zero
  // modes.
  RasterizerDesc d = requested;
  if (d.fill_mode == FILL_DEFAULT)
    d.fill_mode = FILL_SOLID;
  if (d.cull_mode == CULL_DEFAULT)
    d.cull_mode = CULL_BACK;
  if (!in(d.fill_mode, 2, 3) || !in(d.cull_mode, 1, 3))
    return invalid("Fill mode %u or cull mode %u out of range", d.fill_mode, d.cull_mode);
  return finish(_allocator.make_new<RasterizerState>(*this, d), nullptr, out);
}

Result Device::create_depth_stencil_state(const DepthStencilDesc& requested,
                                          DepthStencilState** out) {
  *out = nullptr;
  DepthStencilDesc d = requested;
  d.depth_func = or_default(d.depth_func, COMPARISON_LESS);
  if (!in(d.depth_func, 1, 8) || d.depth_write_mask > 1)
    return invalid("Depth comparison %u or write mask %u out of range", d.depth_func,
                   d.depth_write_mask);
  // Both faces must hold valid values whether or not stencil is enabled, since no enable flag is
  // read here.
  if (!valid_stencil_face(d.front_face) || !valid_stencil_face(d.back_face))
    return invalid("Stencil operation or comparison out of range");
  return finish(_allocator.make_new<DepthStencilState>(*this, d), nullptr, out);
}

Result Device::create_blend_state(const BlendDesc& requested, BlendState** out) {
  *out = nullptr;
  BlendDesc d = requested;
  // Each of the eight entries has to be in range, even when independent blending is off and entry
  // 0 will replace the others.
  for (u32 i = 0; i < 8; ++i) {
    RenderTargetBlendDesc& t = d.render_target[i];
    if (!valid_blend(t.src_blend, BLEND_ONE) || !valid_blend(t.dest_blend, BLEND_ZERO) ||
        !valid_blend(t.src_blend_alpha, BLEND_ONE) || !valid_blend(t.dest_blend_alpha, BLEND_ZERO) ||
        !valid_op(t.blend_op) || !valid_op(t.blend_op_alpha) || t.render_target_write_mask > 15)
      return invalid("Blend of target %u out of range", i);
    // Alpha factors take no colour: a colour factor there is the alpha one.
    for (Blend b : {t.src_blend_alpha, t.dest_blend_alpha})
      if (b == BLEND_SRC_COLOR || b == BLEND_INV_SRC_COLOR || b == BLEND_DEST_COLOR ||
          b == BLEND_INV_DEST_COLOR || b == BLEND_SRC1_COLOR || b == BLEND_INV_SRC1_COLOR)
        return invalid("Colour factor %u used for alpha on target %u", b, i);
  }
  // Spreads entry 0 over the rest, so a reader of the state can use the entry of any target
  // without asking for the flag.
  if (!d.independent_blend_enable)
    for (u32 i = 1; i < 8; ++i)
      d.render_target[i] = d.render_target[0];
  return finish(_allocator.make_new<BlendState>(*this, d), nullptr, out);
}

// The shader is made before the blob is read because the blob is parsed straight into it. A
// refusal after that point leaves through the guard, which releases the half-built shader.
Result Device::create_shader(ShaderStageKind stage, const void* data, u32 size, Shader** out) {
  *out = nullptr;
  if (!data || u32(stage) >= u32(ShaderStageKind::COUNT))
    return invalid("A shader needs a blob and a stage (%u)", u32(stage));
  Shader* shader = _allocator.make_new<Shader>(*this, _allocator);
  // Counted by hand because finish() is not used here. This has to precede the guard, whose
  // release ends in Device::destroy and takes the count off again.
  _live[u32(ObjectKind::SHADER)].fetch_add(1);
  // Released on every way out but success, a fatal error's exception included.
  struct Guard {
    Shader* shader;
    ~Guard() {
      if (shader)
        shader->release();
    }
  } guard{shader};
  auto fail = [&](Result r) { return r; };
  if (!read_stage_blob(static_cast<const u8*>(data), size, stage_kind_name(stage), shader->blob))
    return fail(INVALID_ARG);
  const StageBlob& b = shader->blob;
  // The blob carries its own stage, and realize() is reached only if that agrees with the one the
  // caller asked for.
  if (b.stage != stage)
    return fail(invalid("A blob of stage %u given as stage %u", u32(b.stage), u32(stage)));
  for (const UniformBlockBinding& u : b.uniform_blocks)
    if (u.slot >= CONSTANT_BUFFER_SLOTS || u.binding >= _limits.max_uniform_bindings)
      return fail(invalid("Constant buffer slot %u at binding %u is past the limits", u.slot,
                          u.binding));
  // A sampler slot equal to STAGE_BLOB_NO_SAMPLER marks a texture read without a sampler, so it is
  // exempt from the slot limit.
  for (const CombinedSampler& c : b.samplers)
    if (c.unit >= _limits.max_texture_units || c.texture_slot >= RESOURCE_SLOTS ||
        (c.sampler_slot != STAGE_BLOB_NO_SAMPLER && c.sampler_slot >= SAMPLER_SLOTS))
      return fail(invalid("Texture slot %u at unit %u is past the limits", c.texture_slot, c.unit));
  // The slot limit depends on the source: a block fed from a shader resource is held to
  // RESOURCE_SLOTS, any other to UAV_SLOTS.
  for (const StorageBlockBinding& s : b.storage_blocks)
    if (s.binding >= _limits.max_storage_bindings ||
        s.slot >= (s.source == StorageSource::RESOURCE ? RESOURCE_SLOTS : UAV_SLOTS))
      return fail(invalid("Storage slot %u at binding %u is past the limits", s.slot, s.binding));
  for (const ImageBinding& i : b.images)
    if (i.slot >= UAV_SLOTS || i.unit >= _limits.max_image_units)
      return fail(invalid("Image slot %u at unit %u is past the limits", i.slot, i.unit));
  for (const VertexInput& v : b.vertex_inputs)
    if (v.location >= 16)
      return fail(invalid("Vertex input at location %u is past the limits", v.location));
  if (Result r = realize(*shader, nullptr); failed(r))
    return fail(r);
  // Disarms the guard; from here on the reference belongs to the caller.
  guard.shader = nullptr;
  *out = shader;
  return OK;
}

// Runs in two passes. The first checks the elements and settles their offsets and step rates per
// slot, and the second finds an element for each input the vertex shader reads. The blob serves
// only for this matching and is not kept.
Result Device::create_input_layout(const InputElementDesc* elements, u32 count,
                                   const void* vertex_blob, u32 size, InputLayout** out) {
  *out = nullptr;
  if (count > 32 || (count && !elements) || !vertex_blob)
    return invalid("An input layout takes up to 32 elements (%u) and a vertex blob", count);
  StageBlob blob(_allocator);
  if (!read_stage_blob(static_cast<const u8*>(vertex_blob), size, "vertex", blob))
    return INVALID_ARG;
  if (blob.stage != ShaderStageKind::VERTEX)
    return invalid("An input layout is matched to a vertex stage, not stage %u", u32(blob.stage));
  // Assembled in a local record, so a refusal halfway has nothing to release; the counted object
  // is made only once everything fits.
  InputLayout layout_record(*this);
  u32 offsets[16] = {};
  bool classified[16] = {};
  u32 element_offsets[32];
  for (u32 i = 0; i < count; ++i) {
    const InputElementDesc& e = elements[i];
    const FormatInfo* f = format_info(e.format);
    if (e.input_slot >= 16 || !f || f->compressed || f->typeless || f->depth || !e.semantic_name)
      return invalid("Element %u: slot %u or format out of range", i, e.input_slot);
    // 0 stands for per-vertex data, whatever step rate the element carries. Because 0 is thus a
    // real value, the classified array is needed to tell a per-vertex slot from one not seen yet.
    u32 step = e.input_slot_class == INPUT_PER_INSTANCE_DATA ? e.instance_data_step_rate : 0;
    if (e.input_slot_class > INPUT_PER_INSTANCE_DATA ||
        (e.input_slot_class == INPUT_PER_INSTANCE_DATA && step == 0))
      return invalid("Element %u: class %u with step rate 0 or unknown", i, e.input_slot_class);
    // GL steps a whole binding at one rate: one slot holds one kind of data.
    if (classified[e.input_slot] && layout_record.step_rate[e.input_slot] != step)
      return invalid("Slot %u mixes per-vertex and per-instance elements (element %u)",
                     e.input_slot, i);
    classified[e.input_slot] = true;
    layout_record.step_rate[e.input_slot] = step;
    // Each slot keeps its own running end. Elements of 12, 12 and 8 bytes appended to one slot
    // land at 0, 12 and 24, and the next would go to 32. An explicit offset moves that end as
    // well, so a later append follows it.
    u32 offset = e.aligned_byte_offset == APPEND_ALIGNED_ELEMENT ? offsets[e.input_slot]
                                                                 : e.aligned_byte_offset;
    element_offsets[i] = offset;
    offsets[e.input_slot] = offset + f->bytes;
  }
  // Every shader input needs an element with the same semantic name, in any letter case, and the
  // same index; the first match wins. Elements the shader does not read were checked above but
  // produce no attribute.
  for (const VertexInput& input : blob.vertex_inputs) {
    const InputElementDesc* match = nullptr;
    u32 index = 0;
    for (u32 i = 0; i < count && !match; ++i)
      if (strcasecmp(elements[i].semantic_name, input.semantic.c_str()) == 0 &&
          elements[i].semantic_index == input.semantic_index) {
        match = &elements[i];
        index = i;
      }
    if (!match)
      return invalid("The vertex shader reads an input no element gives (index %u)",
                     input.semantic_index);
    const FormatInfo* f = format_info(match->format);
    if (layout_record.attribute_count == 32)
      return invalid("Too many vertex inputs");
    // An integer input fed by 32-bit float components takes their bits unchanged, as D3D11 passes
    // them: meshes store joint indices that way.
    const bool float_bits = !f->integer && f->bytes == 4 * f->components && input.base_type != VertexBaseType::FLOAT;
    layout_record.attributes[layout_record.attribute_count++] = {
        input.location, match->input_slot, element_offsets[index], match->format, f->integer || float_bits};
  }
  InputLayout* layout = _allocator.make_new<InputLayout>(*this);
  memcpy(layout->attributes, layout_record.attributes, sizeof layout->attributes);
  layout->attribute_count = layout_record.attribute_count;
  memcpy(layout->step_rate, layout_record.step_rate, sizeof layout->step_rate);
  // The layout is complete before this call, because finish() runs realize() on it.
  return finish(layout, nullptr, out);
}

Result Device::create_deferred_context(u32, DeviceContext** out) {
  *out = nullptr;
  // There is nothing to check or realize, so finish() is bypassed and the live count is raised by
  // hand. The flags argument is ignored.
  DeferredContext* context = _allocator.make_new<DeferredContext>(*this);
  _live[u32(ObjectKind::DEFERRED_CONTEXT)].fetch_add(1);
  *out = context;
  return OK;
}

// For objects made outside the create methods, such as the lists a DeferredContext opens. Call it
// exactly once per object, since Device::destroy takes one off for each.
void Device::count_live(ObjectKind kind) { _live[u32(kind)].fetch_add(1); }

Result Device::check_multisample_quality_levels(Format format, u32 count, u32* levels) {
  *levels = 0;
  if (!format_info(format))
    return INVALID_ARG;
  // An unsupported count is not an error: it gives OK with 0 levels. One sample is accepted for
  // any known format, 3 gives 0 because 3 & 2 is not 0, and 4 gives 1 if the format's mask has it.
  if (count == 1 || (count && (count & (count - 1)) == 0 && (sample_count_mask(format) & count)))
    *levels = 1;
  return OK;
}

}  // namespace tundra::gpu
