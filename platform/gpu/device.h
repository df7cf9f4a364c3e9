#pragma once

#include <atomic>

#include "foundation/memory/trace_allocator.h"
#include "platform/gpu/object.h"

namespace tundra::gpu {

class DeviceContext;

// What the device can take, read once when it is made.
struct DeviceLimits {
  u32 max_texture_size;        // texels per side
  u32 max_array_layers;
  u32 max_buffer_size;         // bytes
  u32 uniform_offset_alignment;  // bytes between constant-buffer ranges
  f32 max_anisotropy;
  u32 max_uniform_bindings;  // GL binding points a shader may name
  u32 max_texture_units;
  u32 max_storage_bindings;
  u32 max_image_units;
};

// Why the calling thread's last description was refused ("" before any was): the failure result
// alone does not say.
const char* last_refusal();

// Makes resources, views and states and owns the immediate context. Descriptions are checked
// here, before any backend sees them: a description the device cannot honour is a failure
// result, never a GL error. create_* may be called on any thread; what must be made on the GL
// thread is made there at first use. Out pointers get a record holding one reference.
class Device {
public:
  Result create_buffer(const BufferDesc& desc, const SubresourceData* initial, Buffer** out);
  // initial: one entry per subresource (mip + slice x mips), or null.
  Result create_texture_2d(const Texture2DDesc& desc, const SubresourceData* initial,
                           Texture2D** out);
  // A null description views the whole resource in its own format.
  Result create_shader_resource_view(Resource* resource, const ShaderResourceViewDesc* desc,
                                     ShaderResourceView** out);
  Result create_render_target_view(Resource* resource, const RenderTargetViewDesc* desc,
                                   RenderTargetView** out);
  Result create_depth_stencil_view(Resource* resource, const DepthStencilViewDesc* desc,
                                   DepthStencilView** out);
  Result create_unordered_access_view(Resource* resource, const UnorderedAccessViewDesc* desc,
                                      UnorderedAccessView** out);
  Result create_sampler_state(const SamplerDesc& desc, SamplerState** out);
  Result create_rasterizer_state(const RasterizerDesc& desc, RasterizerState** out);
  Result create_depth_stencil_state(const DepthStencilDesc& desc, DepthStencilState** out);
  Result create_blend_state(const BlendDesc& desc, BlendState** out);
  // A stage from its blob (GLSL 4.50 and tables). A malformed blob is a fatal error; bindings
  // past the device's limits, or GLSL that does not compile (logged), fail.
  Result create_shader(ShaderStageKind stage, const void* blob, u32 size, Shader** out);
  // Elements matched to the vertex shader blob's inputs by semantic name and index. An input
  // without an element fails; elements without an input are ignored.
  Result create_input_layout(const InputElementDesc* elements, u32 count, const void* vertex_blob,
                             u32 size, InputLayout** out);

  // A context that records on any thread; ended with release_deferred_context. A device of its
  // own kind may hand out its own kind of recording context.
  virtual Result create_deferred_context(u32 flags, DeviceContext** out);
  // Counts an object made outside create_* (command lists) in the leak report.
  void count_live(ObjectKind kind);

  // levels: 1 when textures of the format can have `count` samples, 0 when not.
  Result check_multisample_quality_levels(Format format, u32 count, u32* levels);

  // The immediate context (no reference is added: it lives as long as the device).
  virtual DeviceContext* immediate_context() = 0;

  // The GL thread: calls that issue GL work must come from it. The thread that made the device
  // is the GL thread until it detaches; another thread then attaches to take over (the
  // destroying thread, for example).
  virtual void attach_thread() = 0;
  virtual void detach_thread() = 0;

  FeatureLevel feature_level() const { return _feature_level; }
  bool is_debug() const { return _debug; }
  const DeviceLimits& limits() const { return _limits; }
  // The device's own thread-safe allocator ("gpu"): every record it makes comes from it.
  Allocator& allocator() { return _allocator; }
  u32 live_objects(ObjectKind kind) const { return _live[u32(kind)].load(); }

  // Destroys the device. Fatal while any object it made is still alive, naming kinds and counts.
  void release();

  // Public for the allocator only: devices end through release().
  virtual ~Device() noexcept(false);

protected:
  Device(Allocator& backing, FeatureLevel level, bool debug);

  // Lets the immediate context go of what it has bound, before the leak check.
  virtual void release_bindings() {}
  // The backend's part of making an object whose record is complete and checked; a failure
  // result makes the creation fail (the record is then released).
  virtual Result realize(Object& object, const SubresourceData* initial) = 0;
  // The backend's part of an object's end: called once, on the releasing thread, before the
  // record is freed.
  virtual void bury(Object& object) = 0;
  // The sample counts textures of the format may have, as a mask in which the bit of value n
  // stands for n samples.
  virtual u32 sample_count_mask(Format format) = 0;

  DeviceLimits _limits{};

private:
  friend class Object;
  void destroy(Object& object);
  template <class T> Result finish(T* object, const SubresourceData* initial, T** out);
  Result check_view(Resource* resource, ObjectKind kind, View::Range& range, u32 requested_slices,
                    bool whole_slices);

  Allocator* _backing;
  TraceAllocator _allocator;
  FeatureLevel _feature_level;
  bool _debug;
  std::atomic<u32> _live[u32(ObjectKind::COUNT)];
};

}  // namespace tundra::gpu
