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

  void ia_set_input_layout(InputLayout* layout) override;
  void ia_set_vertex_buffers(u32 start, u32 count, Buffer* const* buffers, const u32* strides,
                             const u32* offsets) override;
  void ia_set_index_buffer(Buffer* buffer, Format format, u32 offset) override;
  void ia_set_primitive_topology(PrimitiveTopology topology) override;
  void set_shader(ShaderStageKind stage, Shader* shader) override;
  void set_constant_buffers(ShaderStageKind stage, u32 start, u32 count,
                            Buffer* const* buffers) override;
  void set_shader_resources(ShaderStageKind stage, u32 start, u32 count,
                            ShaderResourceView* const* views) override;
  void set_samplers(ShaderStageKind stage, u32 start, u32 count,
                    SamplerState* const* samplers) override;
  void cs_set_unordered_access_views(u32 start, u32 count,
                                     UnorderedAccessView* const* views) override;
  void rs_set_state(RasterizerState* state) override;
  void rs_set_viewports(u32 count, const gpu::Viewport* viewports) override;
  void rs_set_scissor_rects(u32 count, const Rect* rects) override;
  void om_set_render_targets(u32 count, RenderTargetView* const* targets,
                             DepthStencilView* depth) override;
  void om_set_depth_stencil_state(DepthStencilState* state, u32 stencil_ref) override;
  void om_set_blend_state(BlendState* state, const f32 factor[4], u32 sample_mask) override;
  void draw(u32 vertex_count, u32 start_vertex) override;
  void draw_indexed(u32 index_count, u32 start_index, i32 base_vertex) override;
  void draw_instanced(u32 vertex_count, u32 instance_count, u32 start_vertex,
                      u32 start_instance) override;
  void draw_indexed_instanced(u32 index_count, u32 instance_count, u32 start_index,
                              i32 base_vertex, u32 start_instance) override;
  void dispatch(u32 x, u32 y, u32 z) override;
  void clear_state() override;
  Result finish_command_list(bool restore, CommandList** out) override;
  Result execute_command_list(CommandList* list, bool restore) override;

  // Clears of a whole target (one mip of one slice, or of every slice) through a view in the
  // storage's own format wait until the target is next drawn, read, copied, updated or presented,
  // so that a target cleared every frame but not used in it costs nothing; a later clear of the
  // same range replaces a waiting one. What any reader sees is what the clear in its place would
  // have left.
  // Carries out the clear waiting on a resource, if any: called before every use of it.
  void resolve_clear(Resource* resource);
  // When a colour clear waits on a texture of one mip and one slice, nothing has been written
  // into it since: the texture holds that clear's colour everywhere. Then clears the first colour
  // buffer of a framebuffer (0, a window's) with that colour as the texture's clear would have
  // been made, leaves the clear waiting on the texture, and returns true; otherwise false.
  bool clear_as_waiting(const Resource* texture, GLuint framebuffer);
  // Forgets the waiting clear of a texture that has gone (on the GL thread).
  void drop_deferred_clear(u64 texture_id);
  // Clears waiting now.
  u32 deferred_clears() const { return _deferred_clears.size(); }


  // Sets GL to the default states the engine starts from.
  void apply_defaults();
  // Lets go of every bound object without touching GL.
  void drop_bindings();
  // Forgets what GL has bound, as GL names may have been deleted and made again: the next draw
  // or dispatch binds everything it uses.
  void forget_bindings();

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
  // A clear waiting for its target's next use; the texture by id, which is never reused.
  struct DeferredClear {
    u64 texture;
    bool color;
    bool integer;
    u32 flags;  // depth and stencil
    f32 values[4];
    f32 depth;
    u8 stencil;
    u32 mip, slice;
    bool one_slice;  // of an array; otherwise every slice
  };
  void begin(const char* call);
  void force_clear_masks(bool color, bool depth_stencil);
  void restore_clear_masks();
  // Leaves the clear waiting when its view allows (see resolve_clear); false when it must be
  // made now (after any clear waiting on the resource).
  bool defer_clear(View& view, DeferredClear clear);
  void clear_color(GLuint fbo, bool integer, const f32 color[4]);
  void clear_depth_stencil(GLuint fbo, u32 flags, f32 depth, u8 stencil, bool has_stencil);
  // Resolves the clears waiting on the resources a stage reads or writes through its views.
  void resolve_stage_clears(u32 stage);
  // Draw: false when the draw is dropped.
  bool prepare_draw(bool indexed, const char* call);
  void bind_vertex_input();
  void apply_rasterizer();
  void apply_depth_stencil();
  void apply_blend();
  // Resolves a stage's tables against what is bound: everything, or (for a stage whose shader
  // and slots are as at its last resolution) the constant buffers alone, which DISCARD moves.
  void bind_stage(u32 stage);
  void bind_uniform_blocks(u32 stage);
  bool bound_as_output(const Resource* resource) const;
  void mark_all_dirty();

  // Sets a slot; true when it changed.
  template <class T> static bool set(T*& slot, T* object) {
    if (slot == object)
      return false;
    if (object)
      object->add_ref();
    if (slot)
      slot->release();
    slot = object;
    return true;
  }

  struct Bindings;
  void save(Bindings& saved);
  void restore(Bindings& saved);

  struct Stage {
    Shader* shader = nullptr;
    Buffer* constant_buffers[CONSTANT_BUFFER_SLOTS] = {};
    ShaderResourceView* resources[RESOURCE_SLOTS] = {};
    SamplerState* samplers[SAMPLER_SLOTS] = {};
  };

  // What GL has bound, so a draw makes only the binding calls whose values changed. A name of
  // UNKNOWN means GL may hold anything there.
  static constexpr GLuint UNKNOWN = ~0u;
  struct BufferRange {
    GLuint name;
    GLintptr offset;
    GLsizeiptr size;  // the stride, for vertex buffers
    bool operator==(const BufferRange&) const = default;
  };
  struct ImageUnit {
    GLuint name;
    GLboolean layered;
    GLenum access;
    GLenum format;
    bool operator==(const ImageUnit&) const = default;
  };
  struct GlBindings {
    explicit GlBindings(Allocator& a)
        : uniform(a), storage(a), textures(a), samplers(a), images(a) {}
    GLuint pipeline = UNKNOWN;
    GLuint draw_framebuffer = UNKNOWN;
    GLuint vertex_array = UNKNOWN;
    // Of the bound vertex array.
    GLuint element_buffer = UNKNOWN;
    BufferRange vertex_buffers[16] = {};
    GLint patch_vertices = 0;
    Vector<BufferRange> uniform, storage;  // by GL binding
    Vector<GLuint> textures, samplers;     // by texture unit
    Vector<ImageUnit> images;
  };
  void bind_buffer(GLenum target, Vector<BufferRange>& bound, u32 binding, BufferRange range);
  void bind_texture(u32 unit, GLuint texture, GLuint sampler);
  void bind_image(u32 unit, ImageUnit image);

  // The GL values of the fixed-function states, as set last.
  struct RasterizerGl {
    GLenum polygon_mode;
    bool cull;
    GLenum cull_face, front_face;
    bool offset;
    f32 slope, bias, clamp;
    bool depth_clamp, scissor, smooth;
    bool operator==(const RasterizerGl&) const = default;
  };
  struct StencilFaceGl {
    GLenum func, fail, depth_fail, pass;
    bool operator==(const StencilFaceGl&) const = default;
  };
  struct DepthStencilGl {
    bool depth_test;
    GLenum depth_func;
    bool depth_write, stencil_test;
    GLint reference;
    GLuint read_mask, write_mask;
    StencilFaceGl faces[2];
    bool operator==(const DepthStencilGl&) const = default;
  };
  struct TargetBlendGl {
    bool enable;
    GLenum src, dst, src_alpha, dst_alpha, op, op_alpha;
    u8 mask;
    bool operator==(const TargetBlendGl&) const = default;
  };
  struct BlendGl {
    bool alpha_to_coverage;
    TargetBlendGl targets[8];
    f32 color[4];
    u32 sample_mask;
    bool operator==(const BlendGl&) const = default;
  };

  GlDevice& _device;
  Vector<ActiveMap> _maps;
  Vector<DeferredClear> _deferred_clears;

  Stage _stages[u32(ShaderStageKind::COUNT)];
  UnorderedAccessView* _uavs[UAV_SLOTS] = {};
  InputLayout* _layout = nullptr;
  Buffer* _vertex_buffers[16] = {};
  u32 _strides[16] = {};
  u32 _offsets[16] = {};
  Buffer* _index_buffer = nullptr;
  Format _index_format = FORMAT_R16_UINT;
  u32 _index_offset = 0;
  PrimitiveTopology _topology = PRIMITIVE_TOPOLOGY_UNDEFINED;
  RasterizerState* _rasterizer = nullptr;
  DepthStencilState* _depth_stencil = nullptr;
  u32 _stencil_ref = 0;
  BlendState* _blend = nullptr;
  f32 _blend_factor[4] = {1, 1, 1, 1};
  u32 _sample_mask = 0xffffffffu;
  RenderTargetView* _targets[8] = {};
  u32 _target_count = 0;
  DepthStencilView* _depth = nullptr;
  gpu::Viewport _viewports[16] = {};
  u32 _viewport_count = 0;
  Rect _scissors[16] = {};
  u32 _scissor_count = 0;
  bool _rasterizer_dirty = true, _depth_stencil_dirty = true, _blend_dirty = true;
  bool _viewports_dirty = true, _scissors_dirty = true;

  // What changed since the last draw or dispatch resolved it: stages (a bit each) whose tables
  // are resolved again whole, the pipeline, the framebuffer, the vertex input; and whether the
  // vertex shader's inputs were found in the layout.
  u32 _dirty_stages = ~0u;
  bool _pipeline_dirty = true, _framebuffer_dirty = true, _vertex_input_dirty = true;
  bool _inputs_checked = false;
  GLuint _pipeline = 0, _framebuffer = 0;
  GlBindings _gl;
  bool _gl_states_known = false;
  RasterizerGl _gl_rasterizer{};
  DepthStencilGl _gl_depth_stencil{};
  BlendGl _gl_blend{};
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
  GlContext* immediate() { return _immediate; }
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

  // The program pipeline of these stage programs (null entries are absent), made once per set;
  // 0 when two stages claim one GL binding.
  GLuint pipeline(Shader* const* stages, u32 count);
  // The vertex array reading a layout's attributes, made once per layout.
  GLuint vertex_array(InputLayout& layout);
  // A layout without attributes, for draws that bind none.
  InputLayout& empty_layout() { return *_empty_layout; }
  // A texture of zeros for a GL target, bound where a shader samples an empty slot.
  GLuint zero_texture(GLenum target);
  // The sampler of a resource read without a sampler state.
  GLuint default_sampler() const { return _default_sampler; }

  // Space for a constant buffer's contents in the persistent uniform ring; the returned memory
  // stays untouched by the device until the ring comes round again, which waits for the GPU.
  u8* ring_allocate(u32 size, u32& offset);
  GLuint ring_buffer() const { return _ring; }

  SDL_Window* hidden_window() const { return _hidden; }
  // Makes the context current on a window to present to it. The context stays there after the
  // present, so that frame after frame to one window switches nothing.
  void use_window(SDL_Window* window);
  // Before a window goes: the context goes back to the hidden window if it is on this one.
  void leave_window(SDL_Window* window);
  void* gl_context() const { return _context; }
  u32 debug_errors() const { return _debug_errors.load(); }
  void count_debug_error() { _debug_errors.fetch_add(1); }

protected:
  void release_bindings() override { _immediate->drop_bindings(); }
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
  // A GL object made for a set of objects, keyed by their ids (0 for none).
  struct CacheEntry {
    u64 ids[9];
    GLuint name;
  };
  GLuint find(Vector<CacheEntry>& cache, const u64* ids);

  SDL_Window* _hidden;
  void* _context;
  // The window the context is current on when not the hidden one (on the GL thread).
  SDL_Window* _current_window = nullptr;
  GlContext* _immediate = nullptr;
  std::atomic<std::thread::id> _gl_thread;
  CriticalSection _graveyard_lock;
  Vector<Grave> _graves;
  Vector<u64> _dead_ids;
  std::atomic<bool> _graves_pending{false};
  Vector<CacheEntry> _framebuffers;  // eight targets, then depth
  Vector<CacheEntry> _pipelines;     // the six stages
  Vector<CacheEntry> _vertex_arrays;  // the layout
  GLuint _zero_textures[8] = {};
  GLenum _zero_targets[8] = {};
  GLuint _default_sampler = 0;
  GLuint _zero_buffer = 0;
  InputLayout* _empty_layout = nullptr;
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
