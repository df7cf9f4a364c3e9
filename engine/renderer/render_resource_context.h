#pragma once

#include "engine/renderer/command_stream.h"
#include "engine/renderer/render_resource.h"
#include "platform/os/critical_section.h"
#include "platform/os/event.h"

namespace tundra {

class RenderDevice;

// The one allocator of render-resource handles: type << 24 | index, one index space for every
// type, released indices reused last in first out. Shared by every thread that creates resources.
class RenderResourceHandles {
public:
  static constexpr u32 MAX_INDICES = 1u << RenderResource::INDEX_BITS;

  explicit RenderResourceHandles(Allocator& a) : _free(a), _live(a) {}

  // Fatal when every one of the 2^24 indices is in use.
  u32 allocate(u32 type);
  // Fatal when the handle's index is not in use.
  void free(u32 handle);

  u32 live_count();
  // Tests: the next never-used index, to reach the end of the index space quickly.
  void set_next_index_for_test(u32 next);

private:
  bool is_live(u32 index) const;
  void set_live(u32 index, bool live);

  CriticalSection _lock;
  Vector<u32> _free;
  u32 _next = 0;
  Vector<u64> _live;  // one bit per index below _next
};

// Remembers every block it hands out, so the data that stream creation needs lives until the
// resource context that wrote the messages is destroyed.
class RenderResourceAllocator : public Allocator {
public:
  explicit RenderResourceAllocator(Allocator& backing)
      : Allocator(nullptr), _backing(&backing), _resource_allocations(backing) {}
  ~RenderResourceAllocator() noexcept(false) override;

  void* allocate(u32 size, u32 align) override;
  // Fatal for a block this allocator does not hold.
  void deallocate(void* p) override;
  u32 allocated_size(const void* p) override { return _backing->allocated_size(p); }
  u32 total_allocated() override { return _backing->total_allocated(); }
  void add_backing_allocators(Vector<Allocator*>& out) override;

  u32 live_blocks() const { return _resource_allocations.size(); }

private:
  Allocator* _backing;
  Vector<void*> _resource_allocations;
};

// A stream of resource create and release messages, filled on one thread and executed once by
// the device on the render thread. A resource's handle is assigned as its message is written, so
// it can be used in commands at once. While the context travels to the device it is busy: writers
// and its destruction wait.
class RenderResourceContext {
public:
  static constexpr u32 INITIAL_CAPACITY = 10240;

  RenderResourceContext(RenderResourceHandles& handles, Allocator& device_allocator,
                        RenderDevice& device);
  // Waits until the context is not busy, then frees the handles of the resources it released.
  ~RenderResourceContext();

  // Assigns a handle and writes the create message of the resource's type. Template render
  // targets (swap chain -1) are registered with the device instead; back buffers and unknown
  // types write nothing.
  void alloc(RenderResource& resource);
  // Writes the release message; template render targets are unregistered. The handle's index
  // goes back to the shared handles only when the context is destroyed, which is after the device
  // executed it: an index handed out again earlier could reach the device in another context
  // before this release and find the old resource still live. Until then only this context's
  // own later creates reuse it. The handle becomes NOT_INITIALIZED in every case; a
  // resource that has no handle writes and frees nothing.
  void release(RenderResource& resource);

  // true while the device owns the context.
  void set_busy(bool busy);

  const CommandStream& stream() const { return _stream; }
  RenderResourceAllocator& allocator() { return _allocator; }
  RenderDevice& device() const { return *_device; }

private:
  // The last index this context released, else a new one from the shared handles.
  u32 allocate_handle(u32 type);
  void write_stream(u32 message, RenderResource& resource, bool index_stream);
  void write_release(u32 message, RenderResource& resource);

  RenderResourceHandles* _handles;
  Vector<u32> _released;  // handles whose release messages this context holds
  Event _idle;  // signalled: not busy
  RenderResourceAllocator _allocator;
  CommandStream _stream;
  RenderDevice* _device;
};

}  // namespace tundra
