#pragma once

#include <atomic>

#include "platform/gpu/gpu.h"
#include "platform/gpu/stage_blob.h"

namespace tundra::gpu {

class Device;

// Every kind of object a device makes; the leak report names them.
enum class ObjectKind : u32 {
  BUFFER,
  TEXTURE_2D,
  SHADER_RESOURCE_VIEW,
  RENDER_TARGET_VIEW,
  DEPTH_STENCIL_VIEW,
  UNORDERED_ACCESS_VIEW,
  SAMPLER_STATE,
  RASTERIZER_STATE,
  DEPTH_STENCIL_STATE,
  BLEND_STATE,
  SHADER,
  INPUT_LAYOUT,
  COMMAND_LIST,
  DEFERRED_CONTEXT,
  COUNT
};
const char* object_kind_name(ObjectKind kind);

// A reference-counted device object. The last release frees the record at once, on whatever
// thread calls it; GL names it held are handed to the device, which deletes them on the GL thread.
// Every object has an id that is never reused, so caches keyed by it never see a stale entry.
class Object {
public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  u32 add_ref() { return _refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Returns the count left.
  u32 release();
  u32 ref_count() const { return _refs.load(std::memory_order_relaxed); }

  u64 id() const { return _id; }
  ObjectKind kind() const { return _kind; }
  Device& device() const { return *_device; }

  // The GL object behind this one (0 until it is made); backends other than GL leave it 0.
  u32 gl_name = 0;

  // Public for the device's allocator only: objects end through release().
  virtual ~Object();

protected:
  Object(Device& device, ObjectKind kind);

private:
  friend class Device;
  std::atomic<u32> _refs{1};
  u64 _id;
  ObjectKind _kind;
  Device* _device;
};

// Releases on scope exit; a null pointer is fine.
template <class T> struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* object) : p(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p)
      p->release();
    p = nullptr;
  }
  T** out() {
    reset();
    return &p;
  }
  T* operator->() const { return p; }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// A buffer or a texture.
class Resource : public Object {
public:
  bool is_buffer() const { return kind() == ObjectKind::BUFFER; }
  Usage usage() const { return _usage; }
  u32 bind_flags() const { return _bind_flags; }
  u32 subresource_count() const { return _subresources; }

  // Which subresources are mapped now (subresources beyond 64 cannot be mapped).
  std::atomic<u64> mapped{0};
  // The memory a CPU-side resource (staging, or a dynamic texture) keeps, on the device's
  // allocator; null for the rest.
  u8* cpu_data = nullptr;

protected:
  Resource(Device& device, ObjectKind kind, Usage usage, u32 bind_flags, u32 subresources);

private:
  Usage _usage;
  u32 _bind_flags;
  u32 _subresources;
};

class Buffer final : public Resource {
public:
  Buffer(Device& device, const BufferDesc& desc);
  const BufferDesc& desc() const { return _desc; }

  // A constant buffer written with DISCARD lives in the device's uniform ring: ring_offset is
  // where its current contents start (ring_valid), until the next DISCARD moves it.
  u32 ring_offset = 0;
  bool ring_valid = false;
  // Bytes waiting to become the GL buffer's first contents when it is made on the GL thread
  // (a buffer made on another thread with initial data), on the device's allocator.
  u8* pending_data = nullptr;

private:
  BufferDesc _desc;
};

class Texture2D final : public Resource {
public:
  // desc has its defaults filled in (mip_levels, array_size, sample count).
  Texture2D(Device& device, const Texture2DDesc& desc);
  const Texture2DDesc& desc() const { return _desc; }
  bool is_cube() const { return (_desc.misc_flags & RESOURCE_MISC_TEXTURECUBE) != 0; }
  bool is_multisampled() const { return _desc.sample_desc.count > 1; }

  // The size of mip level `mip`.
  u32 mip_width(u32 mip) const;
  u32 mip_height(u32 mip) const;
  // Row pitch and rows (of blocks when compressed) of a tightly packed mip.
  u32 row_pitch(u32 mip) const;
  u32 row_count(u32 mip) const;
  // Where subresource s (mip + slice x mips) starts in cpu_data; the total with s = count.
  u32 cpu_offset(u32 subresource) const;

  // Initial contents waiting for the GL texture (made on another thread), packed per
  // subresource as cpu_offset lays them out.
  u8* pending_data = nullptr;

private:
  Texture2DDesc _desc;
};

// What a view covers of its resource, and in which format.
class View : public Object {
public:
  Resource* resource() const { return _resource; }
  Format format() const { return _format; }
  u32 dimension() const { return _dimension; }
  u32 first_mip() const { return _first_mip; }
  u32 mip_count() const { return _mip_count; }
  u32 first_slice() const { return _first_slice; }
  u32 slice_count() const { return _slice_count; }
  // Buffers: the elements covered, and the element size in bytes.
  u32 first_element() const { return _first_element; }
  u32 element_count() const { return _element_count; }
  u32 element_size() const { return _element_size; }

  struct Range {
    Format format;
    u32 dimension;
    u32 first_mip, mip_count, first_slice, slice_count;
    u32 first_element, element_count, element_size;
  };

protected:
  // Holds a reference to the resource for its life.
  View(Device& device, ObjectKind kind, Resource& resource, const Range& range);
  ~View() override;

private:
  Resource* _resource;
  Format _format;
  u32 _dimension;
  u32 _first_mip, _mip_count, _first_slice, _slice_count;
  u32 _first_element, _element_count, _element_size;
};

class ShaderResourceView final : public View {
public:
  ShaderResourceView(Device& device, Resource& resource, const Range& range)
      : View(device, ObjectKind::SHADER_RESOURCE_VIEW, resource, range) {}
};

class RenderTargetView final : public View {
public:
  RenderTargetView(Device& device, Resource& resource, const Range& range)
      : View(device, ObjectKind::RENDER_TARGET_VIEW, resource, range) {}
};

class DepthStencilView final : public View {
public:
  DepthStencilView(Device& device, Resource& resource, const Range& range)
      : View(device, ObjectKind::DEPTH_STENCIL_VIEW, resource, range) {}
};

class UnorderedAccessView final : public View {
public:
  UnorderedAccessView(Device& device, Resource& resource, const Range& range)
      : View(device, ObjectKind::UNORDERED_ACCESS_VIEW, resource, range) {}
};

class SamplerState final : public Object {
public:
  SamplerState(Device& device, const SamplerDesc& desc)
      : Object(device, ObjectKind::SAMPLER_STATE), _desc(desc) {}
  const SamplerDesc& desc() const { return _desc; }

private:
  SamplerDesc _desc;
};

// Immutable state descriptions, their defaults filled in and their ranges checked.
template <ObjectKind K, class Desc> class StateObject final : public Object {
public:
  StateObject(Device& device, const Desc& desc) : Object(device, K), _desc(desc) {}
  const Desc& desc() const { return _desc; }

private:
  Desc _desc;
};
using RasterizerState = StateObject<ObjectKind::RASTERIZER_STATE, RasterizerDesc>;
using DepthStencilState = StateObject<ObjectKind::DEPTH_STENCIL_STATE, DepthStencilDesc>;
using BlendState = StateObject<ObjectKind::BLEND_STATE, BlendDesc>;

// One compiled stage: its blob's text and tables. The GL program is made on the GL thread (at
// creation when made there).
class Shader final : public Object {
public:
  Shader(Device& device, Allocator& allocator) : Object(device, ObjectKind::SHADER), blob(allocator) {}
  ShaderStageKind stage() const { return blob.stage; }

  StageBlob blob;
  // What the program samples at each unit (a GL target), from the program itself, so that an
  // empty slot can read zeros of the right kind.
  struct UnitTarget {
    u32 unit;
    u32 target;
  };
  UnitTarget unit_targets[32] = {};
  u32 unit_target_count = 0;
  bool gl_failed = false;  // the GL program could not be made: draws with it are dropped
};

// Vertex elements matched to a vertex shader's inputs: the attribute of each shader input.
class InputLayout final : public Object {
public:
  struct Attribute {
    u32 location;
    u32 slot;
    u32 offset;
    Format format;
    bool integer;  // read as integers: integer formats, and 32-bit floats an integer input takes bit for bit
  };
  InputLayout(Device& device) : Object(device, ObjectKind::INPUT_LAYOUT) {}
  Attribute attributes[32] = {};
  u32 attribute_count = 0;
  u32 step_rate[16] = {};  // per slot: 0 per vertex, n per n instances
};

}  // namespace tundra::gpu
