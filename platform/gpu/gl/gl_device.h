#pragma once

#include <atomic>
#include <thread>

#include "foundation/collection/vector.h"
#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"
#include "platform/gpu/format.h"
#include "platform/gpu/gl/gl_functions.h"
#include "platform/os/critical_section.h"

struct SDL_Window;

namespace tundra::gpu::gl {

// How GL names a format: the internal format of storage or view, and the client format and type
// of its texel data (0 for compressed formats).
struct GlFormat {
  GLenum internal;
  GLenum format;
  GLenum type;
};
GlFormat gl_format(Format format);
// The format a texture's storage is made in: typeless families take their plain member, and R16
// bound as depth becomes 16-bit depth.
Format storage_format(Format format, u32 bind_flags);
// The storage target of a texture.
GLenum texture_target(const Texture2D& texture);

class GlDevice;

// The immediate context. Keeps a shadow of the GL state it changes so clears can force their
// masks and restore them.
class GlContext final : public DeviceContext {
public:
  explicit GlContext(GlDevice& device);
  ~GlContext() override;

  void clear_render_target_view(RenderTargetView* view, const f32 color[4]) override;
  void clear_depth_stencil_view(DepthStencilView* view, u32 flags, f32 depth, u8 stencil) override;
  void copy_subresource_region(Resource* dst, u32 dst_subresource, u32 x, u32 y, u32 z,
                               Resource* src, u32 src_subresource, const Box* box) override;
  void update_subresource(Resource* dst, u32 subresource, const Box* box, const void* data,
                          u32 row_pitch, u32 depth_pitch) override;
  Result map(Resource* resource, u32 subresource, MapType type, u32 flags,
             MappedSubresource* mapped, const WrittenRange* written) override;
  void unmap(Resource* resource, u32 subresource) override;
  void flush() override;
  Result read_back(Resource* resource, u32 subresource, Image& image) override;

  // The write masks and scissor as GL has them now.
  struct Shadow {
    u8 color_mask[8] = {0xf, 0xf, 0xf, 0xf, 0xf, 0xf, 0xf, 0xf};  // bits: red 1 to alpha 8
    bool depth_mask = true;
    u32 stencil_write_mask = 0xff;
    bool scissor = false;
  } shadow;

private:
  struct ActiveMap {
    Resource* resource;
    u32 subresource;
    MapType type;
    WrittenRange written;
    bool has_written;
  };
  void begin(const char* call);
  void force_clear_masks(bool color, bool depth_stencil);
  void restore_clear_masks();
  GlDevice& _device;
  Vector<ActiveMap> _maps;
};

// A GL device over the context made on the factory's hidden window.
class GlDevice final : public Device {
public:
  GlDevice(Allocator& backing, FeatureLevel level, bool debug, SDL_Window* hidden, void* context);
  ~GlDevice() noexcept(false) override;

  // Reads limits and sets the state every context starts from. False when the driver lacks what
  // the layer needs (the reason in *failure).
  bool start(const char** failure);

  DeviceContext* immediate_context() override { return _immediate; }
  void attach_thread() override;
  void detach_thread() override;

  // Fatal unless the caller is the GL thread; then deletes what released objects left behind.
  void enter(const char* call);
  bool on_gl_thread() const { return _gl_thread.load() == std::this_thread::get_id(); }
  // Makes the object's GL side if it was made off the GL thread.
  void ensure(Object& object);

  // The framebuffer with these views attached (null entries are empty), made once per set.
  GLuint framebuffer(RenderTargetView* const* targets, u32 count, DepthStencilView* depth);
  // A framebuffer reading or drawing level `mip`, slice `slice` of a texture name.
  GLuint scratch_framebuffer(u32 which, GLuint texture, GLenum attachment, u32 mip, u32 slice,
                             bool layered);

  // Space for a constant buffer's contents in the persistent uniform ring; the returned memory
  // stays untouched by the device until the ring comes round again, which waits for the GPU.
  u8* ring_allocate(u32 size, u32& offset);
  GLuint ring_buffer() const { return _ring; }

  SDL_Window* hidden_window() const { return _hidden; }
  void* gl_context() const { return _context; }
  u32 debug_errors() const { return _debug_errors.load(); }
  void count_debug_error() { _debug_errors.fetch_add(1); }

protected:
  Result realize(Object& object, const SubresourceData* initial) override;
  void bury(Object& object) override;
  u32 sample_count_mask(Format format) override;

private:
  Result make_gl(Object& object, const SubresourceData* initial);
  void drain_graveyard();
  void delete_framebuffers_of(u64 id);

  struct Grave {
    ObjectKind kind;
    GLuint name;
  };
  struct FramebufferEntry {
    u64 ids[9];  // eight targets, then depth; 0 for none
    GLuint name;
  };

  SDL_Window* _hidden;
  void* _context;
  GlContext* _immediate = nullptr;
  std::atomic<std::thread::id> _gl_thread;
  CriticalSection _graveyard_lock;
  Vector<Grave> _graves;
  Vector<u64> _dead_ids;
  std::atomic<bool> _graves_pending{false};
  Vector<FramebufferEntry> _framebuffers;
  GLuint _scratch[4] = {};
  u32 _sample_masks[128] = {};
  std::atomic<u32> _debug_errors{0};

  static constexpr u32 RING_SIZE = 4u << 20;
  static constexpr u32 RING_CHUNKS = 8;
  GLuint _ring = 0;
  u8* _ring_memory = nullptr;
  u32 _ring_head = 0;
  u32 _ring_chunk = 0;
  GLsync _ring_fences[RING_CHUNKS] = {};
};

}  // namespace tundra::gpu::gl
