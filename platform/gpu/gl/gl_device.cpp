/*
 * Implements the OpenGL 4.5 device behind the engine's GPU interface, with the factory that
 * creates it. create_device makes and loads a context, then start checks the driver, reads its
 * limits and builds the shared objects. Resources can be created off the GL thread: realize then
 * keeps only CPU data, and ensure has make_gl build the GL object at a later use. Release works
 * the other way round: bury queues GL names and object ids under a lock, and drain_graveyard
 * deletes them on the GL thread the next time enter runs. Framebuffers, program pipelines and
 * vertex arrays are cached by the ids of the objects they were built from, so a dead id must be
 * purged from those caches.
 */
#include "platform/gpu/gl/gl_device.h"

#include <cstdio>
#include <cstring>

#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "platform/gpu/factory.h"
#include "platform/gpu/gl/gl_transfer.h"
#include "platform/gpu/swap_chain.h"
#include "platform/gpu/sdl/gl_window.h"

namespace tundra::gpu::gl {

// ---- formats ----

GlFormat gl_format(Format format) {
  // Each result holds the internal format for storage, then the pixel format and type for
  // transfers. Typeless formats map to one concrete member, since GL storage needs a definite
  // format. A format that is not listed gives three zeros.
  switch (format) {
    case FORMAT_R32G32B32A32_TYPELESS:
    case FORMAT_R32G32B32A32_FLOAT: return {GL_RGBA32F, GL_RGBA, GL_FLOAT};
    case FORMAT_R16G16B16A16_TYPELESS:
    case FORMAT_R16G16B16A16_FLOAT: return {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT};
    case FORMAT_R8G8B8A8_TYPELESS:
    case FORMAT_R8G8B8A8_UNORM: return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case FORMAT_R8G8B8A8_UNORM_SRGB: return {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case FORMAT_R32_TYPELESS:
    case FORMAT_R32_FLOAT: return {GL_R32F, GL_RED, GL_FLOAT};
    // Three names share one packed depth-stencil storage: the typeless resource, its depth view
    // and its shader view. Depth formats cannot be reinterpreted through a GL texture view, so the
    // three must agree.
    case FORMAT_R24G8_TYPELESS:
    case FORMAT_D24_UNORM_S8_UINT:
    case FORMAT_R24_UNORM_X8_TYPELESS:
      return {GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8};
    // Typeless 16-bit means float color here. The depth use of the same format is sorted out
    // earlier, by storage_format.
    case FORMAT_R16_TYPELESS:
    case FORMAT_R16_FLOAT: return {GL_R16F, GL_RED, GL_HALF_FLOAT};
    case FORMAT_D16_UNORM: return {GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT};
    case FORMAT_R16_SINT: return {GL_R16I, GL_RED_INTEGER, GL_SHORT};
    // Block-compressed formats carry no pixel format or type, because GL's compressed uploads are
    // described by the internal format alone.
    case FORMAT_BC1_TYPELESS:
    case FORMAT_BC1_UNORM: return {GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, 0, 0};
    case FORMAT_BC1_UNORM_SRGB: return {TUNDRA_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1, 0, 0};
    case FORMAT_BC2_TYPELESS:
    case FORMAT_BC2_UNORM: return {GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, 0, 0};
    case FORMAT_BC2_UNORM_SRGB: return {TUNDRA_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3, 0, 0};
    case FORMAT_BC3_TYPELESS:
    case FORMAT_BC3_UNORM: return {GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 0, 0};
    case FORMAT_BC3_UNORM_SRGB: return {TUNDRA_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5, 0, 0};
    case FORMAT_BC4_TYPELESS:
    case FORMAT_BC4_UNORM: return {GL_COMPRESSED_RED_RGTC1, 0, 0};
    case FORMAT_BC5_TYPELESS:
    case FORMAT_BC5_UNORM: return {GL_COMPRESSED_RG_RGTC2, 0, 0};
    default: return {0, 0, 0};
  }
}

// Typeless 16-bit is the one format whose GL storage depends on its use. With the depth-stencil
// bind flag it becomes D16; without it, gl_format turns it into R16F. Texture creation and view
// creation both go through here, so the two agree on the result.
Format storage_format(Format format, u32 bind_flags) {
  if (format == FORMAT_R16_TYPELESS && (bind_flags & BIND_DEPTH_STENCIL))
    return FORMAT_D16_UNORM;
  return format;
}

// Sample count is tested first, so a multisampled texture gets a multisample target whatever else
// it is. For cubes array_size counts faces, not cubes: 6 gives a plain cube map and 12 gives a
// cube map array of two.
GLenum texture_target(const Texture2D& t) {
  const Texture2DDesc& d = t.desc();
  if (d.sample_desc.count > 1)
    return d.array_size > 1 ? GL_TEXTURE_2D_MULTISAMPLE_ARRAY : GL_TEXTURE_2D_MULTISAMPLE;
  if (t.is_cube())
    return d.array_size > 6 ? GL_TEXTURE_CUBE_MAP_ARRAY : GL_TEXTURE_CUBE_MAP;
  return d.array_size > 1 ? GL_TEXTURE_2D_ARRAY : GL_TEXTURE_2D;
}

namespace {

// The concrete formats whose multisample counts start asks the driver for. Their typeless
// relatives are filled in afterwards by copying.
constexpr Format SAMPLED_FORMATS[] = {
    FORMAT_R32G32B32A32_FLOAT, FORMAT_R16G16B16A16_FLOAT, FORMAT_R8G8B8A8_UNORM,
    FORMAT_R8G8B8A8_UNORM_SRGB, FORMAT_R32_FLOAT, FORMAT_D24_UNORM_S8_UINT, FORMAT_R16_FLOAT,
    FORMAT_D16_UNORM, FORMAT_R16_SINT,
};

// GL calls this with the device that start registered as the user pointer. It is installed for
// debug devices only, and synchronously, so it runs inside the GL call that raised the message, on
// that call's thread.
void APIENTRY debug_message(GLenum source, GLenum type, GLuint, GLenum severity, GLsizei,
                            const GLchar* message, const void* user) {
  // Compile errors reach the caller through the program's log, which creation reports.
  if (source == GL_DEBUG_SOURCE_SHADER_COMPILER)
    return;
  // Errors and undefined behavior count at whatever severity the driver gives them; other kinds of
  // message must be of high severity. The rest is dropped without a log line.
  if (type == GL_DEBUG_TYPE_ERROR || type == GL_DEBUG_TYPE_UNDEFINED_BEHAVIOR ||
      severity == GL_DEBUG_SEVERITY_HIGH) {
    // GL hands the user pointer back as const, but start passed a non-const device, so casting the
    // const away to count is legal.
    const_cast<GlDevice*>(static_cast<const GlDevice*>(user))->count_debug_error();
    log_error("gpu", "GL: %s", message);
  }
}

// The GL view target for a view of the given dimension kind.
GLenum view_target(const View& view, const Texture2D& texture) {
  bool ms = texture.is_multisampled();
  // Shader views state their shape in their dimension. The other kinds of view are told apart
  // mainly by slice count, and cube faces become plain layers there: a render target view of 6
  // cube faces gets GL_TEXTURE_2D_ARRAY.
  switch (view.kind()) {
    case ObjectKind::SHADER_RESOURCE_VIEW:
      switch (view.dimension()) {
        case SRV_DIMENSION_TEXTURE2D: return GL_TEXTURE_2D;
        case SRV_DIMENSION_TEXTURE2DARRAY: return GL_TEXTURE_2D_ARRAY;
        case SRV_DIMENSION_TEXTURE2DMS: return GL_TEXTURE_2D_MULTISAMPLE;
        case SRV_DIMENSION_TEXTURE2DMSARRAY: return GL_TEXTURE_2D_MULTISAMPLE_ARRAY;
        case SRV_DIMENSION_TEXTURECUBE: return GL_TEXTURE_CUBE_MAP;
        default: return GL_TEXTURE_CUBE_MAP_ARRAY;
      }
    default:
      if (view.slice_count() > 1 || view.dimension() == RTV_DIMENSION_TEXTURE2DARRAY ||
          view.dimension() == RTV_DIMENSION_TEXTURE2DMSARRAY)
        return ms ? GL_TEXTURE_2D_MULTISAMPLE_ARRAY : GL_TEXTURE_2D_ARRAY;
      return ms ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D;
  }
}

// Reading an error clears it, and GL may hold several at once, so the loop runs until none is
// left. A call is therefore both a test and a reset: errors of other kinds are cleared too,
// without being reported here.
bool out_of_memory() {
  bool oom = false;
  for (GLenum e = GetError(); e != GL_NO_ERROR; e = GetError())
    oom |= e == GL_OUT_OF_MEMORY;
  return oom;
}

GLenum address_mode(TextureAddressMode m) {
  switch (m) {
    case TEXTURE_ADDRESS_WRAP: return GL_REPEAT;
    case TEXTURE_ADDRESS_MIRROR: return GL_MIRRORED_REPEAT;
    case TEXTURE_ADDRESS_CLAMP: return GL_CLAMP_TO_EDGE;
    case TEXTURE_ADDRESS_BORDER: return GL_CLAMP_TO_BORDER;
    default: return GL_MIRROR_CLAMP_TO_EDGE;
  }
}

}  // namespace

// ---- the device ----

GlDevice::GlDevice(Allocator& backing, FeatureLevel level, bool debug, SDL_Window* hidden,
                   void* context)
    : Device(backing, level, debug),
      _hidden(hidden),
      _context(context),
      _gl_thread(std::this_thread::get_id()),
      _graves(allocator()),
      _dead_ids(allocator()),
      _framebuffers(allocator()),
      _pipelines(allocator()),
      _vertex_arrays(allocator()) {}

// Must run once, with the context current and the GL functions loaded, before the device is used.
// On false, failure points to a literal text, and the caller is expected to release the half-built
// device.
bool GlDevice::start(const char** failure) {
  GLint major = 0, minor = 0;
  GetIntegerv(GL_MAJOR_VERSION, &major);
  GetIntegerv(GL_MINOR_VERSION, &minor);
  // Packs the version into one number: 4.5 becomes 45 and 4.6 becomes 46. The floor matters
  // because the code relies on the direct state access calls (CreateBuffers, NamedBufferStorage
  // and so on) and on ClipControl, which are core from 4.5.
  if (major * 10 + minor < 45) {
    *failure = "the driver's GL is older than 4.5";
    return false;
  }
  // BC1 to BC3 map to S3TC formats, which desktop GL offers only as an extension. BC4 and BC5 need
  // no such test, as their RGTC formats are core.
  if (!sdl::extension_supported("GL_EXT_texture_compression_s3tc")) {
    *failure = "the driver lacks S3TC texture compression";
    return false;
  }
  if (is_debug()) {
    Enable(GL_DEBUG_OUTPUT);
    // Synchronous output makes the driver call back before the offending GL call returns, so a
    // breakpoint in debug_message shows the caller on the stack.
    Enable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    DebugMessageCallback(debug_message, this);
  }
  // Row 0 at the top and depth from 0 to 1, as the engine's matrices and viewports expect.
  ClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
  // sRGB views encode what is written to them; other views store values as they are.
  Enable(GL_FRAMEBUFFER_SRGB);
  // Lets filtering blend across the edges between cube faces; without it the seams show, most of
  // all in small mips.
  Enable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
  // GL assumes rows padded to 4 bytes unless told otherwise. A row of three 16-bit texels takes 6
  // bytes, and the default would step 8 and skew the rows after it. The same holds for reading
  // back.
  PixelStorei(GL_UNPACK_ALIGNMENT, 1);
  PixelStorei(GL_PACK_ALIGNMENT, 1);

  GLint value = 0;
  GetIntegerv(GL_MAX_TEXTURE_SIZE, &value);
  _limits.max_texture_size = u32(value);
  GetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &value);
  _limits.max_array_layers = u32(value);
  // A fixed ceiling of 1 GiB, the one limit here that is not asked of the driver.
  _limits.max_buffer_size = 1u << 30;
  GetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &value);
  _limits.uniform_offset_alignment = u32(value);
  GetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY, &_limits.max_anisotropy);
  GetIntegerv(GL_MAX_UNIFORM_BUFFER_BINDINGS, &value);
  _limits.max_uniform_bindings = u32(value);
  GetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &value);
  _limits.max_texture_units = u32(value);
  GetIntegerv(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS, &value);
  _limits.max_storage_bindings = u32(value);
  GetIntegerv(GL_MAX_IMAGE_UNITS, &value);
  _limits.max_image_units = u32(value);
  // A mask holds each supported count as its own bit value. A driver that answers 8, 4 and 2 gives
  // 8 + 4 + 2 = 14, so a caller can test a count of 4 with mask & 4. Single sampling is not listed
  // by the driver and is added in sample_count_mask.
  for (Format f : SAMPLED_FORMATS) {
    GLint counts[16] = {};
    GLint n = 0;
    GLenum internal = gl_format(f).internal;
    GetInternalformativ(GL_TEXTURE_2D_MULTISAMPLE, internal, GL_NUM_SAMPLE_COUNTS, 1, &n);
    GetInternalformativ(GL_TEXTURE_2D_MULTISAMPLE, internal, GL_SAMPLES, 16, counts);
    u32 mask = 0;
    // Bounded twice: n is how many counts the driver has, which may be more than the 16 that were
    // fetched. Counts of 32 and above are left out of the mask.
    for (GLint i = 0; i < n && i < 16; ++i)
      if (counts[i] > 0 && counts[i] < 32)
        mask |= u32(counts[i]);
    _sample_masks[f] = mask;
  }
  // Typeless formats take the counts of their plain member.
  _sample_masks[FORMAT_R8G8B8A8_TYPELESS] = _sample_masks[FORMAT_R8G8B8A8_UNORM];
  _sample_masks[FORMAT_R32G32B32A32_TYPELESS] = _sample_masks[FORMAT_R32G32B32A32_FLOAT];
  _sample_masks[FORMAT_R16G16B16A16_TYPELESS] = _sample_masks[FORMAT_R16G16B16A16_FLOAT];
  _sample_masks[FORMAT_R32_TYPELESS] = _sample_masks[FORMAT_R32_FLOAT];
  _sample_masks[FORMAT_R24G8_TYPELESS] = _sample_masks[FORMAT_D24_UNORM_S8_UINT];
  _sample_masks[FORMAT_R16_TYPELESS] = _sample_masks[FORMAT_R16_FLOAT];

  // Per-draw constants are written straight into this buffer. Persistent mapping lets it stay
  // mapped while the GPU reads it, and coherent mapping makes writes visible without a flush.
  // Neither guards against overwriting data still being read: the fences in ring_allocate do that.
  CreateBuffers(1, &_ring);
  NamedBufferStorage(_ring, RING_SIZE, nullptr,
                     GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT);
  _ring_memory = static_cast<u8*>(MapNamedBufferRange(
      _ring, 0, RING_SIZE, GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT));
  // Framebuffers for scratch_framebuffer to re-attach at will, kept out of the cache.
  CreateFramebuffers(4, _scratch);
  // One check covers the buffer, its mapping and the scratch framebuffers, since the error state
  // has been collecting since the last time it was read.
  if (!_ring_memory || out_of_memory()) {
    *failure = "the constant-buffer ring could not be made";
    return false;
  }
  // A resource read without a sampler state samples as the default state does.
  CreateSamplers(1, &_default_sampler);
  SamplerParameteri(_default_sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  SamplerParameteri(_default_sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
    SamplerParameteri(_default_sampler, wrap, GL_CLAMP_TO_EDGE);
  // The context comes after the limits and the ring, so it is handed a device whose shared state
  // is ready. apply_defaults then runs on the still current context.
  _immediate = allocator().make_new<GlContext>(*this);
  _immediate->apply_defaults();
  // Not a live object of the device: it lives and dies with it.
  _empty_layout = allocator().make_new<InputLayout>(*this);
  return true;
}

// GL names can be deleted only where the context is current, so that part is skipped on other
// threads. CPU-side memory goes next, and the context last, because the deletes above need it.
GlDevice::~GlDevice() noexcept(false) {
  if (on_gl_thread()) {
    // Comes first, while the caches and the immediate context still exist: draining purges entries
    // from the one and calls into the other.
    drain_graveyard();
    for (CacheEntry& f : _framebuffers)
      DeleteFramebuffers(1, &f.name);
    for (CacheEntry& p : _pipelines)
      DeleteProgramPipelines(1, &p.name);
    for (CacheEntry& v : _vertex_arrays)
      DeleteVertexArrays(1, &v.name);
    DeleteTextures(8, _zero_textures);
    if (_zero_buffer)
      DeleteBuffers(1, &_zero_buffer);
    DeleteSamplers(1, &_default_sampler);
    DeleteFramebuffers(4, _scratch);
    for (GLsync& s : _ring_fences)
      if (s)
        DeleteSync(s);
    // The ring is unmapped before its buffer goes. _ring_memory is a pointer into that mapping and
    // is dead from here on.
    if (_ring) {
      UnmapNamedBuffer(_ring);
      DeleteBuffers(1, &_ring);
    }
  }
  allocator().make_delete(_immediate);
  allocator().make_delete(_empty_layout);
  _framebuffers.set_capacity(0);
  _pipelines.set_capacity(0);
  _vertex_arrays.set_capacity(0);
  _graves.set_capacity(0);
  _dead_ids.set_capacity(0);
  // The context is taken off this thread before it is destroyed.
  sdl::make_current(_hidden, nullptr);
  sdl::context_destroy(_context);
}

// Makes the calling thread the GL thread. A context can be current on one thread at a time, so the
// previous owner must have called detach_thread first. The id is stored last, after the context is
// current, so on_gl_thread does not answer yes too early.
void GlDevice::attach_thread() {
  sdl::make_current(_hidden, _context);
  _current_window = nullptr;
  _gl_thread.store(std::this_thread::get_id());
}

// Only the owner may let go, since a context can be released only by the thread it is current on.
void GlDevice::detach_thread() {
  if (!on_gl_thread())
    XERROR("GPU device detached from a thread that is not its GL thread");
  sdl::make_current(_hidden, nullptr);
  _current_window = nullptr;
  // A default thread id matches no running thread, so until the next attach_thread every thread
  // counts as being off the GL thread.
  _gl_thread.store(std::thread::id());
}

// Points the context at a window's surface. Switching is costly, so a repeated request returns at
// once. A null _current_window stands for the hidden window, or for no context at all after
// detach_thread.
void GlDevice::use_window(SDL_Window* window) {
  if (_current_window == window)
    return;
  sdl::make_current(window, _context);
  _current_window = window;
}

// Falls back to the hidden window, which keeps the context current so that GL calls go on working
// with no visible window. Does nothing unless the given window is the one in use and the caller is
// the GL thread.
void GlDevice::leave_window(SDL_Window* window) {
  if (!window || _current_window != window || !on_gl_thread())
    return;
  sdl::make_current(_hidden, _context);
  _current_window = nullptr;
}

// The gate for public GPU calls; call is the name that goes into the error text. The flag is read
// without the lock, so a call with nothing to delete pays for one atomic load. The acquire pairs
// with the release store in bury.
void GlDevice::enter(const char* call) {
  if (!on_gl_thread()) [[unlikely]]
    XERROR("GPU call %s made off the GL thread", call);
  if (_graves_pending.load(std::memory_order_acquire))
    drain_graveyard();
}

u32 GlDevice::sample_count_mask(Format format) {
  // Bit 0 is added because one sample is valid for every format. The table has 128 entries, and a
  // format number beyond it gets the single-sample answer instead of an out-of-range read.
  return format < 128 ? _sample_masks[format] | 1u : 1u;
}

// On the GL thread the object is complete on return, and a failure shows in the result. Elsewhere
// OK means only that the record was kept: a shader that does not compile, for instance, is found
// out later, when ensure reaches it.
Result GlDevice::realize(Object& object, const SubresourceData* initial) {
  if (on_gl_thread())
    return make_gl(object, initial);
  // Off the GL thread only the record exists; initial contents wait in a copy of their own.
  if (initial && object.kind() == ObjectKind::BUFFER) {
    auto& b = static_cast<Buffer&>(object);
    if (b.usage() != USAGE_STAGING) {
      // The caller's memory need only last for the creation call, so the bytes are copied now.
      // ensure uploads and frees the copy, or bury frees it if the object dies unused.
      b.pending_data = static_cast<u8*>(allocator().allocate(b.desc().byte_width, 16));
      memcpy(b.pending_data, initial->sys_mem, b.desc().byte_width);
      return OK;
    }
  }
  if (initial && object.kind() == ObjectKind::TEXTURE_2D) {
    auto& t = static_cast<Texture2D&>(object);
    if (t.usage() != USAGE_STAGING) {
      u32 count = t.subresource_count();
      // cpu_offset of the count, one past the last subresource, is the size of the whole packed
      // copy. Three subresources of 64, 16 and 4 bytes, laid end to end, would give 84.
      t.pending_data = static_cast<u8*>(allocator().allocate(t.cpu_offset(count), 16));
      for (u32 s = 0; s < count; ++s)
        pack_subresource(t, s, initial[s], t.pending_data + t.cpu_offset(s));
      return OK;
    }
  }
  // Staging resources are CPU memory only: they are complete without GL.
  if (object.kind() == ObjectKind::BUFFER || object.kind() == ObjectKind::TEXTURE_2D)
    if (static_cast<Resource&>(object).usage() == USAGE_STAGING)
      return make_gl(object, initial);
  return OK;
}

// Builds the GL object that realize put off, and must run on the GL thread. A nonzero gl_name
// marks the work as done, so repeated calls cost one comparison. Kinds that have no GL object
// return without doing anything.
void GlDevice::ensure(Object& object) {
  if (object.gl_name != 0)
    return;
  switch (object.kind()) {
    case ObjectKind::BUFFER: {
      auto& b = static_cast<Buffer&>(object);
      if (b.usage() == USAGE_STAGING)
        return;
      // The two zeros are pitches, which mean nothing for a buffer.
      SubresourceData data{b.pending_data, 0, 0};
      make_gl(object, b.pending_data ? &data : nullptr);
      allocator().deallocate(b.pending_data);
      b.pending_data = nullptr;
      return;
    }
    case ObjectKind::TEXTURE_2D: {
      auto& t = static_cast<Texture2D&>(object);
      if (t.usage() == USAGE_STAGING)
        return;
      if (!t.pending_data) {
        make_gl(object, nullptr);
        return;
      }
      Vector<SubresourceData> data(allocator());
      data.resize(t.subresource_count());
      // Subresources run through the mips of one slice before the next slice, so the remainder is
      // the mip. With 4 mips, s = 6 is mip 2 of slice 1. The pitch is that of the packed copy, not
      // the one the caller first passed.
      for (u32 s = 0; s < data.size(); ++s)
        data[s] = {t.pending_data + t.cpu_offset(s), t.row_pitch(s % t.desc().mip_levels), 0};
      make_gl(object, data.data());
      allocator().deallocate(t.pending_data);
      t.pending_data = nullptr;
      return;
    }
    case ObjectKind::SAMPLER_STATE:
      make_gl(object, nullptr);
      return;
    case ObjectKind::SHADER:
      // A failed shader keeps gl_name at 0, which looks like not yet made. The flag stops it from
      // being compiled and logged again at each use.
      if (!static_cast<Shader&>(object).gl_failed)
        make_gl(object, nullptr);
      return;
    case ObjectKind::RASTERIZER_STATE:
    case ObjectKind::DEPTH_STENCIL_STATE:
    case ObjectKind::BLEND_STATE:
    case ObjectKind::INPUT_LAYOUT:
      return;
    default: {
      auto& v = static_cast<View&>(object);
      // A view is made over its resource's storage, so the resource must have its GL object first.
      ensure(*v.resource());
      // Structured buffer views have no GL object of their own.
      if (v.resource()->is_buffer() && v.format() == FORMAT_UNKNOWN)
        return;
      if (v.resource()->is_buffer() && v.kind() == ObjectKind::UNORDERED_ACCESS_VIEW)
        return;
      make_gl(object, nullptr);
      return;
    }
  }
}

namespace {

GLenum stage_type(ShaderStageKind stage) {
  // Indexed by the stage's number, so the order must follow ShaderStageKind. The BITS table in
  // pipeline depends on the same order.
  static constexpr GLenum TYPES[] = {GL_VERTEX_SHADER,   GL_TESS_CONTROL_SHADER,
                                     GL_TESS_EVALUATION_SHADER, GL_GEOMETRY_SHADER,
                                     GL_FRAGMENT_SHADER, GL_COMPUTE_SHADER};
  return TYPES[u32(stage)];
}

// Turns the type of a sampler uniform into the texture target it reads; shadow and integer
// variants share the target of the plain one. Zero tells make_gl that the uniform is to be passed
// over, as with a plain float.
GLenum sampler_target(GLenum type) {
  switch (type) {
    case GL_SAMPLER_2D_ARRAY:
    case GL_SAMPLER_2D_ARRAY_SHADOW:
    case GL_INT_SAMPLER_2D_ARRAY:
    case GL_UNSIGNED_INT_SAMPLER_2D_ARRAY: return GL_TEXTURE_2D_ARRAY;
    case GL_SAMPLER_CUBE:
    case GL_SAMPLER_CUBE_SHADOW:
    case GL_INT_SAMPLER_CUBE:
    case GL_UNSIGNED_INT_SAMPLER_CUBE: return GL_TEXTURE_CUBE_MAP;
    case GL_SAMPLER_CUBE_MAP_ARRAY:
    case GL_SAMPLER_CUBE_MAP_ARRAY_SHADOW: return GL_TEXTURE_CUBE_MAP_ARRAY;
    case GL_SAMPLER_2D_MULTISAMPLE:
    case GL_INT_SAMPLER_2D_MULTISAMPLE:
    case GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE: return GL_TEXTURE_2D_MULTISAMPLE;
    case GL_SAMPLER_2D_MULTISAMPLE_ARRAY: return GL_TEXTURE_2D_MULTISAMPLE_ARRAY;
    case GL_SAMPLER_BUFFER:
    case GL_INT_SAMPLER_BUFFER:
    case GL_UNSIGNED_INT_SAMPLER_BUFFER: return GL_TEXTURE_BUFFER;
    case GL_SAMPLER_2D:
    case GL_SAMPLER_2D_SHADOW:
    case GL_INT_SAMPLER_2D:
    case GL_UNSIGNED_INT_SAMPLER_2D: return GL_TEXTURE_2D;
    default: return 0;
  }
}

}  // namespace

// Does the actual creation for realize and ensure. The object's gl_name is set only once its GL
// object exists, so after an early failure it still reads as not made. State objects have nothing
// to create and succeed at once.
Result GlDevice::make_gl(Object& object, const SubresourceData* initial) {
  out_of_memory();  // a stale error must not fail this creation
  switch (object.kind()) {
    case ObjectKind::RASTERIZER_STATE:
    case ObjectKind::DEPTH_STENCIL_STATE:
    case ObjectKind::BLEND_STATE:
    case ObjectKind::INPUT_LAYOUT:
      return OK;
    case ObjectKind::SHADER: {
      auto& shader = static_cast<Shader&>(object);
      const char* text = shader.blob.glsl.c_str();
      // Compiles and links in one step into a separable program holding a single stage, which is
      // what lets pipeline combine stages freely. It returns 0 if no program could be made at all,
      // hence the checks on program below.
      GLuint program = CreateShaderProgramv(stage_type(shader.stage()), 1, &text);
      GLint linked = GL_FALSE;
      if (program)
        GetProgramiv(program, GL_LINK_STATUS, &linked);
      if (!linked) {
        char info[2048] = "";
        if (program)
          GetProgramInfoLog(program, sizeof info, nullptr, info);
        log_error("gpu", "The %s stage does not compile: %s", stage_kind_name(shader.stage()),
                  info);
        // Deleting program 0 is ignored by GL, so both kinds of failure can share this line.
        DeleteProgram(program);
        shader.gl_failed = true;
        return INVALID_ARG;
      }
      // Records which texture target each sampler unit expects. The unit is read back from the
      // uniform's own value, which after linking is the binding written in the GLSL. Uniforms
      // inside blocks have location -1 and are skipped, and the list stops at 32 entries.
      GLint uniforms = 0;
      GetProgramInterfaceiv(program, GL_UNIFORM, GL_ACTIVE_RESOURCES, &uniforms);
      for (GLint i = 0; i < uniforms && shader.unit_target_count < 32; ++i) {
        const GLenum props[] = {GL_TYPE, GL_LOCATION};
        GLint values[2] = {};
        GetProgramResourceiv(program, GL_UNIFORM, GLuint(i), 2, props, 2, nullptr, values);
        GLenum target = sampler_target(GLenum(values[0]));
        if (!target || values[1] < 0)
          continue;
        GLint unit = 0;
        GetUniformiv(program, values[1], &unit);
        shader.unit_targets[shader.unit_target_count++] = {u32(unit), target};
      }
      shader.gl_name = program;
      return OK;
    }
    case ObjectKind::BUFFER: {
      auto& b = static_cast<Buffer&>(object);
      const BufferDesc& d = b.desc();
      // Staging buffers live in CPU memory only and keep gl_name at 0. Without initial data they
      // are zeroed, so a read before the first write gives defined contents.
      if (d.usage == USAGE_STAGING) {
        b.cpu_data = static_cast<u8*>(allocator().allocate(d.byte_width, 16));
        if (!b.cpu_data)
          return OUT_OF_MEMORY;
        if (initial)
          memcpy(b.cpu_data, initial->sys_mem, d.byte_width);
        else
          memset(b.cpu_data, 0, d.byte_width);
        return OK;
      }
      GLuint name = 0;
      CreateBuffers(1, &name);
      const void* data = initial ? initial->sys_mem : nullptr;
      // Dynamic buffers get mutable storage, which can be specified anew later. The others are
      // immutable: the default usage keeps the right to be updated from the CPU, while the rest
      // get no flags, so the data given here is all the CPU can put in.
      if (d.usage == USAGE_DYNAMIC)
        NamedBufferData(name, d.byte_width, data, GL_STREAM_DRAW);
      else
        NamedBufferStorage(name, d.byte_width, data,
                           d.usage == USAGE_DEFAULT ? GL_DYNAMIC_STORAGE_BIT : 0);
      if (out_of_memory()) {
        DeleteBuffers(1, &name);
        log_error("gpu", "Out of memory making a buffer of %u bytes", d.byte_width);
        return OUT_OF_MEMORY;
      }
      b.gl_name = name;
      return OK;
    }
    case ObjectKind::TEXTURE_2D: {
      auto& t = static_cast<Texture2D&>(object);
      const Texture2DDesc& d = t.desc();
      // Both usages keep a CPU copy that can be mapped, zeroed first and then filled. A staging
      // texture ends there; a dynamic one goes on to get GL storage as well.
      if (d.usage == USAGE_STAGING || d.usage == USAGE_DYNAMIC) {
        u32 size = t.cpu_offset(t.subresource_count());
        t.cpu_data = static_cast<u8*>(allocator().allocate(size, 16));
        if (!t.cpu_data)
          return OUT_OF_MEMORY;
        memset(t.cpu_data, 0, size);
        if (initial)
          for (u32 s = 0; s < t.subresource_count(); ++s)
            pack_subresource(t, s, initial[s], t.cpu_data + t.cpu_offset(s));
        if (d.usage == USAGE_STAGING)
          return OK;
      }
      GLenum target = texture_target(t);
      GLenum internal = gl_format(storage_format(d.format, d.bind_flags)).internal;
      GLuint name = 0;
      // The storage calls below are the immutable kind, which GL requires of a texture that
      // TextureView is to look into.
      CreateTextures(target, 1, &name);
      switch (target) {
        // A cube map is allocated by the two-dimensional call, which makes its six faces by
        // itself.
        case GL_TEXTURE_2D:
        case GL_TEXTURE_CUBE_MAP:
          TextureStorage2D(name, d.mip_levels, internal, d.width, d.height);
          break;
        case GL_TEXTURE_2D_ARRAY:
          TextureStorage3D(name, d.mip_levels, internal, d.width, d.height, d.array_size);
          break;
        // The depth of a cube map array counts faces, as array_size does, so the value passes
        // through unchanged: two cubes are 12.
        case GL_TEXTURE_CUBE_MAP_ARRAY:
          TextureStorage3D(name, d.mip_levels, internal, d.width, d.height, d.array_size);
          break;
        case GL_TEXTURE_2D_MULTISAMPLE:
          TextureStorage2DMultisample(name, d.sample_desc.count, internal, d.width, d.height,
                                      GL_TRUE);
          break;
        default:
          TextureStorage3DMultisample(name, d.sample_desc.count, internal, d.width, d.height,
                                      d.array_size, GL_TRUE);
          break;
      }
      if (out_of_memory()) {
        DeleteTextures(1, &name);
        log_error("gpu", "Out of memory making a texture of %u x %u", d.width, d.height);
        return OUT_OF_MEMORY;
      }
      // The index of the last mip, so 5 levels give 4. It relies on mip_levels being at least 1,
      // or the subtraction would wrap.
      TextureParameteri(name, GL_TEXTURE_MAX_LEVEL, GLint(d.mip_levels - 1));
      // Set before the upload, which is handed only the texture object and so has to find the GL
      // name in it.
      t.gl_name = name;
      if (initial)
        for (u32 s = 0; s < t.subresource_count(); ++s)
          upload(t, s, nullptr, initial[s].sys_mem, initial[s].sys_mem_pitch);
      if (out_of_memory()) {
        log_error("gpu", "Out of memory filling a texture of %u x %u", d.width, d.height);
        return OUT_OF_MEMORY;
      }
      return OK;
    }
    case ObjectKind::SAMPLER_STATE: {
      auto& s = static_cast<SamplerState&>(object);
      const SamplerDesc& d = s.desc();
      GLuint name = 0;
      CreateSamplers(1, &name);
      // The filter is a set of bits: 0x10 for linear minification, 0x4 for linear magnification,
      // 0x1 for linear between mips. 0x14 thus gives GL_LINEAR_MIPMAP_NEAREST with linear
      // magnification. Anisotropic filters have all of 0x55, which includes these three bits, so
      // they are trilinear as well; 0x15 is trilinear without anisotropy.
      u32 f = d.filter;
      bool anisotropic = (f & 0x55) == 0x55;
      bool min_linear = (f & 0x10) != 0, mag_linear = (f & 0x4) != 0, mip_linear = (f & 0x1) != 0;
      GLenum min = min_linear ? (mip_linear ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST)
                              : (mip_linear ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST);
      SamplerParameteri(name, GL_TEXTURE_MIN_FILTER, GLint(min));
      SamplerParameteri(name, GL_TEXTURE_MAG_FILTER, mag_linear ? GL_LINEAR : GL_NEAREST);
      // Anisotropy only where the filter asks for it: other filters sample as they say.
      if (anisotropic)
        SamplerParameterf(name, GL_TEXTURE_MAX_ANISOTROPY,
                          std::min(f32(d.max_anisotropy), _limits.max_anisotropy));
      SamplerParameteri(name, GL_TEXTURE_WRAP_S, GLint(address_mode(d.address_u)));
      SamplerParameteri(name, GL_TEXTURE_WRAP_T, GLint(address_mode(d.address_v)));
      SamplerParameteri(name, GL_TEXTURE_WRAP_R, GLint(address_mode(d.address_w)));
      SamplerParameterf(name, GL_TEXTURE_LOD_BIAS, d.mip_lod_bias);
      SamplerParameterf(name, GL_TEXTURE_MIN_LOD, d.min_lod);
      SamplerParameterf(name, GL_TEXTURE_MAX_LOD, d.max_lod);
      SamplerParameterfv(name, GL_TEXTURE_BORDER_COLOR, d.border_color);
      // Comparison samplers carry this extra bit. GL_NEVER is 0x200, so a comparison number of 1
      // becomes 0x200, 2 becomes GL_LESS at 0x201, and so on.
      if (f & 0x80) {
        SamplerParameteri(name, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
        // The comparison numbers run in GL's order from GL_NEVER.
        SamplerParameteri(name, GL_TEXTURE_COMPARE_FUNC, GLint(0x1FF + d.comparison_func));
      }
      s.gl_name = name;
      return OK;
    }
    default: {
      auto& v = static_cast<View&>(object);
      Resource& r = *v.resource();
      // A view can be created on the GL thread over a resource made on another one, which has no
      // storage yet. Staging buffers are left out, as they have no GL name to wait for.
      if (r.gl_name == 0 && !(r.is_buffer() && r.usage() == USAGE_STAGING))
        ensure(r);
      if (r.is_buffer()) {
        if (v.format() == FORMAT_UNKNOWN || v.kind() == ObjectKind::UNORDERED_ACCESS_VIEW)
          return OK;
        GLuint name = 0;
        CreateTextures(GL_TEXTURE_BUFFER, 1, &name);
        // Shaders see the element range as a texture of texels, while GL wants bytes: first
        // element 16 with 4-byte elements starts at byte 64. The products are widened before
        // multiplying, so large buffers do not overflow 32 bits.
        TextureBufferRange(name, gl_format(v.format()).internal, r.gl_name,
                           GLintptr(v.first_element()) * v.element_size(),
                           GLsizeiptr(v.element_count()) * v.element_size());
        v.gl_name = name;
        return OK;
      }
      auto& t = static_cast<Texture2D&>(r);
      GLuint name = 0;
      // TextureView needs a name that has no target yet. CreateTextures would give it one and make
      // the call fail, which is why this is the one place that uses GenTextures.
      GenTextures(1, &name);
      Format format = v.format();
      // A 16-bit typeless view over depth storage has to become D16 just as the storage did, since
      // GL accepts a view of a depth texture only in the same format.
      if (format == FORMAT_R16_TYPELESS || t.desc().format == FORMAT_R16_TYPELESS)
        format = storage_format(format, t.bind_flags());
      TextureView(name, view_target(v, t), t.gl_name, gl_format(format).internal, v.first_mip(),
                  v.mip_count(), v.first_slice(), v.slice_count());
      // A packed depth-stencil texture can return either part when sampled; shader views over
      // depth formats read the depth.
      if (format_info(v.format())->depth && v.kind() == ObjectKind::SHADER_RESOURCE_VIEW)
        TextureParameteri(name, GL_DEPTH_STENCIL_TEXTURE_MODE, GL_DEPTH_COMPONENT);
      v.gl_name = name;
      return OK;
    }
  }
}

// Called when an object is released, on whichever thread that happens. CPU memory is freed right
// away, including initial data that was never uploaded, while GL names wait in the graveyard.
void GlDevice::bury(Object& object) {
  if (object.kind() == ObjectKind::BUFFER || object.kind() == ObjectKind::TEXTURE_2D) {
    auto& r = static_cast<Resource&>(object);
    allocator().deallocate(r.cpu_data);
    r.cpu_data = nullptr;
    if (object.kind() == ObjectKind::BUFFER)
      allocator().deallocate(static_cast<Buffer&>(object).pending_data);
    else
      allocator().deallocate(static_cast<Texture2D&>(object).pending_data);
  }
  // Objects that key a cache entry (a framebuffer, pipeline or vertex array), and textures,
  // whose waiting clear goes with them.
  bool keyed = object.kind() == ObjectKind::RENDER_TARGET_VIEW ||
               object.kind() == ObjectKind::DEPTH_STENCIL_VIEW ||
               object.kind() == ObjectKind::SHADER || object.kind() == ObjectKind::INPUT_LAYOUT ||
               object.kind() == ObjectKind::TEXTURE_2D;
  // An input layout has no GL name but still keys a vertex array, so it must go on to the queue.
  // Other nameless objects leave nothing behind.
  if (object.gl_name == 0 && !keyed)
    return;
  // GL names are deleted on the GL thread only; the releasing thread may be any.
  ScopedLock lock(&_graveyard_lock);
  // Kind, name and id are copied out, because the object itself may be gone by the time the queue
  // is drained.
  if (object.gl_name)
    _graves.push_back({object.kind(), object.gl_name});
  if (keyed)
    _dead_ids.push_back(object.id());
  // Set while the lock is held, as is the reset in drain_graveyard, so an entry added around the
  // time of a drain cannot lose its flag.
  _graves_pending.store(true, std::memory_order_release);
}

// Purges the entries built from a dead object from all three caches, not just the framebuffers. A
// view of the dead object is a separate object with its own id, which is buried in its turn.
void GlDevice::delete_framebuffers_of(u64 id) {
  Vector<CacheEntry>* caches[] = {&_framebuffers, &_pipelines, &_vertex_arrays};
  for (u32 c = 0; c < 3; ++c) {
    Vector<CacheEntry>& cache = *caches[c];
    for (u32 i = 0; i < cache.size();) {
      CacheEntry& f = cache[i];
      bool uses = false;
      for (u64 used : f.ids)
        uses |= used == id;
      if (!uses) {
        ++i;
        continue;
      }
      if (c == 0)
        DeleteFramebuffers(1, &f.name);
      else if (c == 1)
        DeleteProgramPipelines(1, &f.name);
      else
        DeleteVertexArrays(1, &f.name);
      // The last entry moves into this place, so i stays where it is and the moved entry is
      // examined next. The GL name has to be deleted before this, as f refers to another entry
      // afterwards.
      cache.erase_swap(&f);
    }
  }
}

// A linear search comparing the whole id array, unused slots included. Keys must therefore start
// out zeroed, as the key{} in each caller does. Returns 0, which GL does not give out as a name,
// when there is no match.
GLuint GlDevice::find(Vector<CacheEntry>& cache, const u64* ids) {
  for (const CacheEntry& e : cache)
    if (memcmp(e.ids, ids, sizeof e.ids) == 0)
      return e.name;
  return 0;
}

// Returns the pipeline for this set of stages, or 0 if their bindings collide. A null stage is
// allowed and keys as 0. Shaders are not built here, so the caller must have run ensure on each
// one, or its program name would still be 0.
GLuint GlDevice::pipeline(Shader* const* stages, u32 count) {
  CacheEntry key{};
  for (u32 i = 0; i < count; ++i)
    key.ids[i] = stages[i] ? stages[i]->id() : 0;
  if (GLuint name = find(_pipelines, key.ids))
    return name;
  // Two stages writing one GL binding would see each other's resources.
  constexpr u32 MAX_BINDING = 1024;
  // GL binding points are shared by all stages, in a separate number space for each of the three
  // kinds, so uniform binding 3 and texture unit 3 do not conflict.
  bool used[3][MAX_BINDING] = {};
  const char* KINDS[3] = {"uniform binding", "storage binding", "texture unit"};
  for (u32 i = 0; i < count; ++i) {
    if (!stages[i])
      continue;
    const StageBlob& b = stages[i]->blob;
    // Returns false when the binding is already taken. The return of 0 that follows happens before
    // anything is created or cached, so the same set is checked and warned about again on its next
    // use.
    auto claim = [&](u32 kind, u32 binding) {
      if (binding >= MAX_BINDING)
        return true;
      if (used[kind][binding]) {
        log_warning("gpu", "Two stages claim %s %u; the draw is dropped", KINDS[kind], binding);
        return false;
      }
      used[kind][binding] = true;
      return true;
    };
    for (const UniformBlockBinding& u : b.uniform_blocks)
      if (!claim(0, u.binding))
        return 0;
    for (const StorageBlockBinding& sb : b.storage_blocks)
      if (!claim(1, sb.binding))
        return 0;
    for (const CombinedSampler& c : b.samplers)
      if (!claim(2, c.unit))
        return 0;
  }
  static constexpr GLbitfield BITS[] = {GL_VERTEX_SHADER_BIT, GL_TESS_CONTROL_SHADER_BIT,
                                        GL_TESS_EVALUATION_SHADER_BIT, GL_GEOMETRY_SHADER_BIT,
                                        GL_FRAGMENT_SHADER_BIT, GL_COMPUTE_SHADER_BIT};
  // Only reached once every claim has passed, so no GL object has to be undone on a conflict.
  CreateProgramPipelines(1, &key.name);
  for (u32 i = 0; i < count; ++i)
    if (stages[i])
      UseProgramStages(key.name, BITS[u32(stages[i]->stage())], stages[i]->gl_name);
  _pipelines.push_back(key);
  return key.name;
}

// The array describes attribute formats and slots only; no buffers are bound here. One per input
// layout is therefore enough, whichever buffers are drawn with it.
GLuint GlDevice::vertex_array(InputLayout& layout) {
  CacheEntry key{};
  key.ids[0] = layout.id();
  if (GLuint name = find(_vertex_arrays, key.ids))
    return name;
  CreateVertexArrays(1, &key.name);
  for (u32 i = 0; i < layout.attribute_count; ++i) {
    const InputLayout::Attribute& a = layout.attributes[i];
    const FormatInfo* f = format_info(a.format);
    EnableVertexArrayAttrib(key.name, a.location);
    // Byte colors are normalized, so 255 reaches the shader as 1.0.
    if (a.format == FORMAT_R8G8B8A8_UNORM) {
      VertexArrayAttribFormat(key.name, a.location, 4, GL_UNSIGNED_BYTE, GL_TRUE, a.offset);
    } else if (a.integer) {
      // Bytes per component choose the type: R16_SINT has 2 bytes and 1 component, so GL_SHORT,
      // while 4 bytes each give GL_INT. The IFormat call keeps the values integers instead of
      // converting them to float.
      GLenum type = f->bytes / f->components == 2 ? GL_SHORT : GL_INT;
      VertexArrayAttribIFormat(key.name, a.location, GLint(f->components), type, a.offset);
    } else {
      VertexArrayAttribFormat(key.name, a.location, GLint(f->components), GL_FLOAT, GL_FALSE,
                              a.offset);
    }
    VertexArrayAttribBinding(key.name, a.location, a.slot);
  }
  // A divisor of 0 advances the slot per vertex, and n advances it once every n instances.
  for (u32 slot = 0; slot < 16; ++slot)
    VertexArrayBindingDivisor(key.name, slot, layout.step_rate[slot]);
  _vertex_arrays.push_back(key);
  return key.name;
}

GLuint GlDevice::zero_texture(GLenum target) {
  for (u32 i = 0; i < 8; ++i)
    if (_zero_targets[i] == target)
      return _zero_textures[i];
  u32 i = 0;
  while (i < 8 && _zero_targets[i])
    ++i;
  if (i == 8)
    return 0;
  GLuint name = 0;
  CreateTextures(target, 1, &name);
  // Enough for one RGBA8 texel on each of six cube faces: 6 * 4 = 24 bytes. The smaller uploads
  // use the front of it.
  const u8 zeros[6 * 4] = {};
  switch (target) {
    case GL_TEXTURE_2D:
      TextureStorage2D(name, 1, GL_RGBA8, 1, 1);
      TextureSubImage2D(name, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, zeros);
      break;
    case GL_TEXTURE_CUBE_MAP:
      TextureStorage2D(name, 1, GL_RGBA8, 1, 1);
      TextureSubImage3D(name, 0, 0, 0, 0, 1, 1, 6, GL_RGBA, GL_UNSIGNED_BYTE, zeros);
      break;
    case GL_TEXTURE_2D_ARRAY:
    case GL_TEXTURE_CUBE_MAP_ARRAY: {
      // A cube map array needs its layers in multiples of six, so even the smallest one has 6.
      GLsizei layers = target == GL_TEXTURE_2D_ARRAY ? 1 : 6;
      TextureStorage3D(name, 1, GL_RGBA8, 1, 1, layers);
      TextureSubImage3D(name, 0, 0, 0, 0, 1, 1, layers, GL_RGBA, GL_UNSIGNED_BYTE, zeros);
      break;
    }
    case GL_TEXTURE_2D_MULTISAMPLE:
      TextureStorage2DMultisample(name, 1, GL_RGBA8, 1, 1, GL_TRUE);
      break;
    case GL_TEXTURE_2D_MULTISAMPLE_ARRAY:
      TextureStorage3DMultisample(name, 1, GL_RGBA8, 1, 1, 1, GL_TRUE);
      break;
    case GL_TEXTURE_BUFFER: {
      // An empty buffer texture: every fetch is out of range, and reads zeros.
      CreateBuffers(1, &_zero_buffer);
      NamedBufferStorage(_zero_buffer, 16, zeros, 0);
      TextureBufferRange(name, GL_RGBA8, _zero_buffer, 0, 16);
      break;
    }
    default:
      break;
  }
  _zero_targets[i] = target;
  _zero_textures[i] = name;
  return name;
}

// Runs on the GL thread, from enter and from the destructor. Dead ids go first: cached
// framebuffers, pipelines and vertex arrays are removed, and waiting clears dropped, before the
// names they refer to are deleted.
void GlDevice::drain_graveyard() {
  ScopedLock lock(&_graveyard_lock);
  for (u64 id : _dead_ids) {
    delete_framebuffers_of(id);
    // start makes the immediate context near its end, so a device that failed earlier is drained
    // without one.
    if (_immediate)
      _immediate->drop_deferred_clear(id);
  }
  for (const Grave& g : _graves) {
    switch (g.kind) {
      case ObjectKind::BUFFER: DeleteBuffers(1, &g.name); break;
      case ObjectKind::SAMPLER_STATE: DeleteSamplers(1, &g.name); break;
      case ObjectKind::SHADER: DeleteProgram(g.name); break;
      // Textures and the views that own a GL name are all texture names, so one call serves them.
      default: DeleteTextures(1, &g.name); break;
    }
  }
  _graves.clear();
  _dead_ids.clear();
  _graves_pending.store(false, std::memory_order_release);
  // GL hands deleted names out again, so what the context believes bound may now name another
  // object.
  if (_immediate)
    _immediate->forget_bindings();
}

namespace {

// Passing texture 0 detaches whatever was there. Level 0 is right for a view: it is the view's own
// first mip, whatever mip of the resource that is.
void attach(GLuint fbo, GLenum attachment, View* view) {
  if (!view) {
    NamedFramebufferTexture(fbo, attachment, 0, 0);
    return;
  }
  // The view is a texture of its own covering exactly its mip and slices.
  NamedFramebufferTexture(fbo, attachment, view->gl_name, 0);
}

GLenum depth_attachment(const View& view) {
  // GL has separate attachment points for depth alone and for depth with stencil, and the one used
  // must suit the format.
  return format_info(view.format())->stencil ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT;
}

}  // namespace

// count must not exceed 8, as key slot 8 belongs to the depth view. Targets may be null in
// between, and the gap is part of the key. Views are built only on a cache miss, since a hit means
// they were already built for the first use.
GLuint GlDevice::framebuffer(RenderTargetView* const* targets, u32 count, DepthStencilView* depth) {
  CacheEntry key{};
  for (u32 i = 0; i < count; ++i)
    key.ids[i] = targets[i] ? targets[i]->id() : 0;
  key.ids[8] = depth ? depth->id() : 0;
  if (GLuint name = find(_framebuffers, key.ids))
    return name;
  CreateFramebuffers(1, &key.name);
  GLenum buffers[8];
  // Runs over all eight slots, not just count, so the draw buffer list is complete and unused
  // outputs are GL_NONE.
  for (u32 i = 0; i < 8; ++i) {
    RenderTargetView* v = i < count ? targets[i] : nullptr;
    if (v)
      ensure(*v);
    attach(key.name, GL_COLOR_ATTACHMENT0 + i, v);
    buffers[i] = v ? GL_COLOR_ATTACHMENT0 + i : GL_NONE;
  }
  NamedFramebufferDrawBuffers(key.name, 8, buffers);
  if (depth) {
    ensure(*depth);
    // Depth goes on through the storage itself, at the view's mip and slice: a depth view's
    // format is always its storage's own, so no view object is needed.
    auto& t = static_cast<Texture2D&>(*depth->resource());
    GLenum target = texture_target(t);
    bool flat = target == GL_TEXTURE_2D || target == GL_TEXTURE_2D_MULTISAMPLE;
    // A texture without layers, or a view of all the slices, is attached whole, which lets a
    // geometry shader choose the layer. A view of slice 2 alone in an array of 4 is attached as
    // that single layer.
    if (flat || depth->slice_count() == t.desc().array_size)
      NamedFramebufferTexture(key.name, depth_attachment(*depth), t.gl_name,
                              GLint(depth->first_mip()));
    else
      NamedFramebufferTextureLayer(key.name, depth_attachment(*depth), t.gl_name,
                                   GLint(depth->first_mip()), GLint(depth->first_slice()));
  }
  bool empty = !depth;
  for (u32 i = 0; i < count; ++i)
    empty &= targets[i] == nullptr;
  if (empty) {
    // Drawing without targets still runs the pipeline (for its UAV writes, say): GL needs the
    // size such a framebuffer stands for.
    NamedFramebufferParameteri(key.name, GL_FRAMEBUFFER_DEFAULT_WIDTH, GLint(_limits.max_texture_size));
    NamedFramebufferParameteri(key.name, GL_FRAMEBUFFER_DEFAULT_HEIGHT, GLint(_limits.max_texture_size));
  }
  GLenum status = CheckNamedFramebufferStatus(key.name, GL_DRAW_FRAMEBUFFER);
  // An incomplete framebuffer is logged but still cached, so the message appears once for a
  // combination, not at each draw.
  if (status != GL_FRAMEBUFFER_COMPLETE)
    log_error("gpu", "Targets that cannot be drawn together (framebuffer status 0x%x)", status);
  _framebuffers.push_back(key);
  return key.name;
}

// Points one of the four scratch framebuffers, chosen by which (0 to 3), at a texture level. With
// layered set, it attaches the single slice given; otherwise slice is ignored and the whole level
// is attached. The result holds only until the next call with the same which.
GLuint GlDevice::scratch_framebuffer(u32 which, GLuint texture, GLenum attachment, u32 mip,
                                     u32 slice, bool layered) {
  GLuint fbo = _scratch[which];
  // Only one attachment of a scratch framebuffer is in use at a time.
  NamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, 0, 0);
  NamedFramebufferTexture(fbo, GL_DEPTH_STENCIL_ATTACHMENT, 0, 0);
  if (layered)
    NamedFramebufferTextureLayer(fbo, attachment, texture, GLint(mip), GLint(slice));
  else
    NamedFramebufferTexture(fbo, attachment, texture, GLint(mip));
  if (attachment == GL_COLOR_ATTACHMENT0) {
    NamedFramebufferReadBuffer(fbo, GL_COLOR_ATTACHMENT0);
    GLenum draw = GL_COLOR_ATTACHMENT0;
    NamedFramebufferDrawBuffers(fbo, 1, &draw);
  } else {
    // With depth attached there is no color image, so reading and drawing color are both turned
    // off.
    NamedFramebufferReadBuffer(fbo, GL_NONE);
    GLenum none = GL_NONE;
    NamedFramebufferDrawBuffers(fbo, 1, &none);
  }
  return fbo;
}

// Hands out size bytes of the mapped ring: the result is where to write, and offset is where to
// bind. size must be at least 1 and at most RING_SIZE. The bytes are reused once the ring comes
// round again, so they serve only for the work about to be issued.
u8* GlDevice::ring_allocate(u32 size, u32& offset) {
  constexpr u32 CHUNK = RING_SIZE / RING_CHUNKS;
  u32 align = _limits.uniform_offset_alignment;
  // Rounds the head up to the driver's alignment for uniform offsets: with 256, a head of 300
  // gives (300 + 255) / 256 * 256 = 512. If the block would run past the end, it starts again at 0
  // and the tail is left unused.
  u32 start = (_ring_head + align - 1) / align * align;
  if (start + size > RING_SIZE)
    start = 0;
  u32 first = start / CHUNK, last = (start + size - 1) / CHUNK;
  for (u32 c = first; c <= last; ++c) {
    if (c == _ring_chunk)
      continue;
    // Leaving a chunk: the GPU's reads of it so far are fenced, and the chunk entered must have
    // been read completely before it is written again.
    if (!_ring_fences[_ring_chunk])
      _ring_fences[_ring_chunk] = FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    _ring_chunk = c;
    if (GLsync s = _ring_fences[c]) {
      // Waits in steps of one second (the timeout is in nanoseconds) for as long as the GPU is
      // busy; a failed wait also ends the loop. The flush bit sends the fence to the GPU, as one
      // that was never submitted could not be reached.
      while (ClientWaitSync(s, GL_SYNC_FLUSH_COMMANDS_BIT, 1000000000) == GL_TIMEOUT_EXPIRED) {
      }
      DeleteSync(s);
      _ring_fences[c] = nullptr;
    }
  }
  _ring_head = start + size;
  offset = start;
  return _ring_memory + start;
}

// ---- factory ----

namespace {

class GlOutput final : public Output {
public:
  explicit GlOutput(u32 index) : _index(index) {}
  void get_desc(OutputDesc* desc) override {
    *desc = OutputDesc{};
    i32 x = 0, y = 0, w = 0, h = 0;
    // Position and size come from SDL, and the rectangle stores edges: a display at x = 1920 that
    // is 1280 wide runs from 1920 to 3200, with the right edge exclusive.
    sdl::display(_index, desc->device_name, sizeof desc->device_name, x, y, w, h);
    desc->left = x;
    desc->top = y;
    desc->right = x + w;
    desc->bottom = y + h;
  }

private:
  u32 _index;
};

// Stands for the GL driver as a whole, as GL has no list of graphics cards to choose from. It owns
// the outputs it hands out, so their pointers are valid for as long as the adapter lives.
class GlAdapter final : public Adapter {
public:
  explicit GlAdapter(Allocator& a) : _outputs(a) {}
  ~GlAdapter() override {
    for (GlOutput* o : _outputs)
      _outputs.allocator().make_delete(o);
  }
  Result get_desc(AdapterDesc* desc) override {
    *desc = AdapterDesc{};
    snprintf(desc->description, sizeof desc->description, "OpenGL (%s)", sdl::video_driver());
    return OK;
  }
  Result enum_outputs(u32 index, Output** out) override {
    *out = nullptr;
    if (index >= sdl::display_count())
      return NOT_FOUND;
    // Fills the list up to the index asked for, so a first request for output 2 makes 0, 1 and 2.
    // The vector holds pointers, so growing it does not move outputs already handed out.
    while (_outputs.size() <= index)
      _outputs.push_back(_outputs.allocator().make_new<GlOutput>(_outputs.size()));
    *out = _outputs[index];
    return OK;
  }

private:
  Vector<GlOutput*> _outputs;
};

}  // namespace

// Owns the hidden window on which the devices' contexts are made. A device still uses that window
// in its destructor, so the factory must outlive its devices. The single adapter is a member and
// goes with it.
class GlFactory final : public Factory {
public:
  GlFactory(Allocator& a, SDL_Window* hidden) : _allocator(a), _hidden(hidden), _adapter(a) {}
  ~GlFactory() override { sdl::hidden_window_destroy(_hidden); }
  Result enum_adapters(u32 index, Adapter** out) override {
    *out = index == 0 ? &_adapter : nullptr;
    return index == 0 ? OK : NOT_FOUND;
  }
  Result create_swap_chain(Device* device, const SwapChainDesc& desc, SwapChain** out) override;
  Result make_window_association(NativeWindow*, u32) override { return OK; }
  // Deletes through the allocator kept in the object, so a factory must have been made with that
  // same allocator, as create_factory does.
  void release() override { _allocator.make_delete(this); }
  SDL_Window* hidden() const { return _hidden; }

private:
  Allocator& _allocator;
  SDL_Window* _hidden;
  GlAdapter _adapter;
};

Result make_swap_chain(Allocator& allocator, GlDevice& device, const SwapChainDesc& desc,
                       SwapChain** out);

Result GlFactory::create_swap_chain(Device* device, const SwapChainDesc& desc, SwapChain** out) {
  *out = nullptr;
  if (!device || !desc.window)
    return INVALID_ARG;
  // The cast is unchecked: the device must come from this GL backend. The swap chain is allocated
  // from the device's allocator, not the factory's.
  auto& gl = static_cast<GlDevice&>(*device);
  return make_swap_chain(gl.allocator(), gl, desc, out);
}

}  // namespace tundra::gpu::gl

namespace tundra::gpu {

// On failure out stays null and the reason goes to the log. On success the factory takes over the
// hidden window and destroys it with itself.
Result create_factory(Allocator& allocator, Factory** out) {
  *out = nullptr;
  const char* failure = "";
  SDL_Window* hidden = sdl::hidden_window_create(&failure);
  if (!hidden) {
    log_error("gpu", "No GL window: %s", failure);
    return FAIL;
  }
  *out = allocator.make_new<gl::GlFactory>(allocator, hidden);
  return OK;
}

// Both outputs are nulled before any check, so a failure leaves no stale pointers with the caller.
// The new context belongs to the calling thread, which becomes the device's GL thread.
Result create_device(Factory* factory, Adapter* adapter, u32 flags, const FeatureLevel* levels,
                     u32 level_count, Allocator& allocator, Device** device,
                     FeatureLevel* obtained, DeviceContext** immediate) {
  *device = nullptr;
  if (immediate)
    *immediate = nullptr;
  if (!factory || !adapter)
    return INVALID_ARG;
  FeatureLevel level = FeatureLevel(0);
  if (!levels || level_count == 0) {
    level = FEATURE_LEVEL_11_0;
  } else {
    // Takes the first acceptable level in the caller's order, not the highest: 10_0 followed by
    // 11_0 yields 10_0. Levels above 11_0 are passed over, and zero means none was found.
    for (u32 i = 0; i < level_count && !level; ++i)
      if (levels[i] <= FEATURE_LEVEL_11_0)
        level = levels[i];
  }
  if (!level) {
    log_error("gpu", "No requested feature level is at or below 11_0");
    return INVALID_ARG;
  }
  SDL_Window* hidden = static_cast<gl::GlFactory*>(factory)->hidden();
  bool debug = (flags & CREATE_DEVICE_DEBUG) != 0;
  const char* failure = "";
  void* context = sdl::context_create(hidden, debug, &failure);
  if (!context) {
    log_error("gpu", "No GL 4.5 core context: %s", failure);
    return FAIL;
  }
  const char* missing = "";
  // Has to come before the device is made, since its code calls GL through these functions. No
  // device owns the context yet, so on failure it is destroyed by hand here.
  if (!gl::load_functions(&missing)) {
    log_error("gpu", "The GL driver lacks %s", missing);
    sdl::make_current(hidden, nullptr);
    sdl::context_destroy(context);
    return FAIL;
  }
  auto* d = allocator.make_new<gl::GlDevice>(allocator, level, debug, hidden, context);
  if (!d->start(&failure)) {
    log_error("gpu", "The GL device cannot start: %s", failure);
    // The device has owned the context since its construction and destroys it in its destructor,
    // so destroying it here as well would do so twice.
    d->release();
    return FAIL;
  }
  *device = d;
  if (obtained)
    *obtained = level;
  if (immediate)
    *immediate = d->immediate_context();
  return OK;
}

}  // namespace tundra::gpu
