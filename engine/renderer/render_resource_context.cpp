/*
 * Turns engine resources into handles and into create and release messages that the device later
 * executes from one command stream. Creating a resource waits until the context is idle, picks a
 * handle, stores it in the resource and only then writes the message, because the payload copies
 * or points at that resource. Releasing queues the handle in the context, writes the message and
 * clears the resource's handle. Queued indices serve later creates of the same context, and its
 * destructor returns the rest to the shared, locked handle allocator. Data blocks filled for
 * static streams stay with the context's own allocator.
 */
#include "engine/renderer/render_resource_context.h"

#include <algorithm>
#include <cstring>

#include "engine/renderer/render_device.h"
#include "engine/renderer/render_messages.h"
#include "engine/renderer/render_target.h"

namespace tundra {

// ---------------------------------------------------------------------------------------------
// RenderResourceHandles

bool RenderResourceHandles::is_live(u32 index) const {
  // Index 70 is bit 6 of word 1. The test against _next comes first, so an index that was never
  // handed out does not reach the bit lookup.
  return index < _next && (_live[index / 64] >> (index % 64) & 1);
}

void RenderResourceHandles::set_live(u32 index, bool live) {
  // Words are added on demand: index 64 is the first to need a second word, since 64 / 64 = 1.
  if (index / 64 >= _live.size())
    _live.resize(index / 64 + 1);
  const u64 bit = u64(1) << (index % 64);
  _live[index / 64] = live ? _live[index / 64] | bit : _live[index / 64] & ~bit;
}

u32 RenderResourceHandles::allocate(u32 type) {
  ScopedLock lock(&_lock);
  u32 index;
  if (_free.size()) {
    index = _free.back();
    _free.pop_back();
  } else {
    // Past the last index the next one would spill into the type bits and alias another handle.
    if (_next >= MAX_INDICES) {
      XERROR("Out of render resource handles: all %u indices are in use", MAX_INDICES);
      // Reached only where the error reporter returns. _next is left unchanged, so later calls
      // fail the same way until an index is freed.
      return RenderResource::NOT_INITIALIZED;
    }
    index = _next++;
  }
  set_live(index, true);
  // Type 5 with index 3 gives 0x05000003. The index has to stay below 2^24 or it would change the
  // type.
  return type << RenderResource::INDEX_BITS | index;
}

// Only the index part of the handle counts here. The type bits are ignored, as one index space
// serves every type.
void RenderResourceHandles::free(u32 handle) {
  ScopedLock lock(&_lock);
  const u32 index = RenderResource::handle_index(handle);
  // Freeing an index twice would hand it to two resources.
  if (!is_live(index)) {
    XERROR("Freeing render resource handle %08x, whose index is not in use", handle);
    return;
  }
  set_live(index, false);
  _free.push_back(index);
}

u32 RenderResourceHandles::live_count() {
  ScopedLock lock(&_lock);
  // An index that a resource context has released but not yet given back still counts as live,
  // because it reaches _free only through free().
  return _next - _free.size();
}

void RenderResourceHandles::set_next_index_for_test(u32 next) {
  ScopedLock lock(&_lock);
  _next = next;
}

// ---------------------------------------------------------------------------------------------
// RenderResourceAllocator

RenderResourceAllocator::~RenderResourceAllocator() noexcept(false) {
  // Goes straight to the backing allocator: this class's own deallocate would erase from the
  // vector being iterated.
  for (void* p : _resource_allocations)
    _backing->deallocate(p);
}

void* RenderResourceAllocator::allocate(u32 size, u32 align) {
  void* p = _backing->allocate(size, align);
  _resource_allocations.push_back(p);
  return p;
}

void RenderResourceAllocator::deallocate(void* p) {
  void** it = std::find(_resource_allocations.begin(), _resource_allocations.end(), p);
  XASSERT(it != _resource_allocations.end());
  // Repeats the asserted condition so that, if execution continues past the assertion, an unknown
  // pointer reaches neither erase nor the backing allocator.
  if (it == _resource_allocations.end())
    return;
  _resource_allocations.erase(it);
  _backing->deallocate(p);
}

void RenderResourceAllocator::add_backing_allocators(Vector<Allocator*>& out) {
  out.push_back(_backing);
}

// ---------------------------------------------------------------------------------------------
// RenderResourceContext

RenderResourceContext::RenderResourceContext(RenderResourceHandles& handles,
                                             Allocator& device_allocator, RenderDevice& device)
    : _handles(&handles),
      _released(device_allocator),
      _idle(Event::MANUAL_RESET, true),
      _allocator(device_allocator),
      _stream(device_allocator, INITIAL_CAPACITY),
      _device(&device) {}

RenderResourceContext::~RenderResourceContext() {
  // The device may still be reading the stream and the blocks it points to, so nothing is torn
  // down before the wait ends. Indices already reused by this context are no longer in _released
  // and stay with their new owners.
  _idle.wait();
  for (u32 handle : _released)
    _handles->free(handle);
}

void RenderResourceContext::set_busy(bool busy) {
  // The event is manual-reset: once set it lets every waiter through, and it stays set until the
  // context is marked busy again.
  if (busy)
    _idle.reset();
  else
    _idle.set();
}

namespace {

RenderTarget& as_render_target(RenderResource& r) {
  // Casting through Texture moves the address back from the header to the start of the object,
  // which begins with the table pointer. Reinterpreting the header's address would be off by that
  // distance.
  return static_cast<RenderTarget&>(static_cast<Texture&>(r));
}

}  // namespace

u32 RenderResourceContext::allocate_handle(u32 type) {
  // An index this context released is safe to hand out again within it: the device executes
  // its release before the create that follows it in the same stream.
  if (_released.empty())
    return _handles->allocate(type);
  // Only the index survives; the type is replaced. A released texture 0x00000007 can come back as
  // vertex stream 0x05000007. Popping it also keeps the destructor from freeing an index that is
  // in use again.
  const u32 index = RenderResource::handle_index(_released.back());
  _released.pop_back();
  return type << RenderResource::INDEX_BITS | index;
}

void RenderResourceContext::write_stream(u32 message, RenderResource& resource, bool index_stream) {
  StreamDescriptor& d = reinterpret_cast<StreamDescriptor&>(resource);
  // Where the reporter returns, the stream is made all zeros: every vertex at the origin, every
  // index 0, so it draws nothing.
  const bool unfilled = d.stream_type == geometry::STATIC && !d.data.fill_vertices;
  if (unfilled)
    XERROR("A static %s stream of %u elements has no fill function", index_stream ? "index" : "vertex", d.count);
  // Has to precede the copy into the payload below, which carries the handle to the device.
  d.header.render_resource_handle = allocate_handle(d.header.type);
  StreamPayload p;
  p.descriptor = d;
  if (d.stream_type != geometry::STATIC) {
    // The payload takes the vector's current data address, not its bytes. If the vector
    // reallocates afterwards, this message still holds the old address.
    p.data = d.data.holder ? d.data.holder->data() : nullptr;
  } else {
    // For index streams stride is just a flag: 300 indices take 600 bytes when it is zero and 1200
    // otherwise. For vertex streams it is the real size, so 100 vertices of 24 bytes take 2400.
    const u32 element = index_stream ? (d.stride ? 4 : 2) : d.stride;
    void* block = _allocator.allocate(d.count * element, 4);
    if (unfilled) {
      memset(block, 0, d.count * element);
    } else if (index_stream) {
      d.data.fill_indices(block, d.stride != 0, d.count);
    } else {
      d.data.fill_vertices(block, d.count);
    }
    p.data = block;
  }
  _stream.write_message(message, &p, sizeof p);
}

void RenderResourceContext::alloc(RenderResource& resource) {
  _idle.wait();
  switch (resource.type) {
  case RenderResource::TEXTURE: {
    TextureImage& t = static_cast<TextureImage&>(static_cast<Texture&>(resource));
    t.render_resource_handle = allocate_handle(t.type);
    // The stream reserves the space first and the payload is then written in place. With 18
    // sub-resources that is 44 + 18 * 8 = 188 bytes.
    write_texture_payload(
        _stream.write_message(resource_message::CREATE_TEXTURE, texture_payload_size(t)), t);
    break;
  }
  case RenderResource::RENDER_TARGET:
  case RenderResource::DEPENDENT_RENDER_TARGET: {
    RenderTarget& t = as_render_target(resource);
    if (t.swap_chain == -1) {
      _device->register_render_target(&t, *this);
    } else {
      t.render_resource_handle = allocate_handle(t.type);
      // The message holds the target's address rather than a copy, so the target must stay alive
      // and in place until the device has executed the message.
      const ObjectPayload p{&t};
      _stream.write_message(resource_message::CREATE_RENDER_TARGET, &p, sizeof p);
    }
    break;
  }
  case RenderResource::VERTEX_STREAM:
    write_stream(resource_message::CREATE_VERTEX_STREAM, resource, false);
    break;
  case RenderResource::INDEX_STREAM:
    write_stream(resource_message::CREATE_INDEX_STREAM, resource, true);
    break;
  case RenderResource::VERTEX_DECLARATION:
    resource.render_resource_handle = allocate_handle(resource.type);
    _stream.write_message(resource_message::CREATE_VERTEX_DECLARATION, &resource, sizeof(VertexDeclaration));
    break;
  case RenderResource::SHADER: {
    resource.render_resource_handle = allocate_handle(resource.type);
    const ObjectPayload p{&resource};
    _stream.write_message(resource_message::CREATE_SHADER, &p, sizeof p);
    break;
  }
  default:
    break;
  }
}

void RenderResourceContext::write_release(u32 message, RenderResource& resource) {
  // The handle is queued for reuse and copied into the message, so the caller must clear it only
  // after this returns.
  _released.push_back(resource.render_resource_handle);
  const ReleasePayload p{resource.type, resource.render_resource_handle};
  _stream.write_message(message, &p, sizeof p);
}

void RenderResourceContext::release(RenderResource& resource) {
  _idle.wait();
  const u32 type = resource.type;
  // Templates are tested before the handle check, so they reach the device whether or not they
  // hold a handle.
  if ((type == RenderResource::RENDER_TARGET || type == RenderResource::DEPENDENT_RENDER_TARGET) &&
      as_render_target(resource).swap_chain == -1) {
    _device->unregister_render_target(&as_render_target(resource), *this);
  } else if (resource.render_resource_handle != RenderResource::NOT_INITIALIZED) {
    // A resource without a handle was never created (or was released already): freeing its
    // index again would hand one index to two resources.
    switch (type) {
    case RenderResource::TEXTURE:
      write_release(resource_message::RELEASE_TEXTURE, resource);
      break;
    case RenderResource::RENDER_TARGET:
    case RenderResource::DEPENDENT_RENDER_TARGET:
      write_release(resource_message::RELEASE_RENDER_TARGET, resource);
      break;
    case RenderResource::VERTEX_STREAM:
      write_release(resource_message::RELEASE_VERTEX_STREAM, resource);
      break;
    case RenderResource::INDEX_STREAM:
      write_release(resource_message::RELEASE_INDEX_STREAM, resource);
      break;
    case RenderResource::VERTEX_DECLARATION:
      write_release(resource_message::RELEASE_VERTEX_DECLARATION, resource);
      break;
    case RenderResource::SHADER:
      write_release(resource_message::RELEASE_SHADER, resource);
      break;
    default:
      break;
    }
  }
  // Cleared last, since write_release reads it. A second release of a non-template resource then
  // finds no handle and writes nothing.
  resource.render_resource_handle = RenderResource::NOT_INITIALIZED;
}

}  // namespace tundra
