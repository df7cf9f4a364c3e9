#pragma once

#include "engine/renderer/render_context.h"
#include "foundation/collection/sort_map.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

class RenderResourceContext;
class RenderResourceHandles;
class RenderTarget;

// One swap chain's render-target instances, by the address of their template.
using RenderTargetMap = SortMap<uintptr_t, RenderTarget*>;

// The abstract render device: it pools render contexts, hands out resource contexts, owns the
// one handle allocator, keeps every swap chain's instances of the registered render-target
// templates, and merges and sorts the sort entries of a frame's contexts. A platform device
// implements the pure operations.
//
// Contexts, command lists and swap chains are used on the render thread only; resource contexts
// may be created and released on any thread (the handle allocator has its own lock).
class RenderDevice {
public:
  // The device's objects come from a thread-safe trace allocator "RenderDevice" over `backing`
  // (the default allocator in the program), which reports leaks when the device is destroyed.
  explicit RenderDevice(Allocator& backing);
  virtual ~RenderDevice();
  RenderDevice(const RenderDevice&) = delete;
  RenderDevice& operator=(const RenderDevice&) = delete;

  // Creates the platform device from the render interface's settings.
  virtual void initialize(const void* settings) = 0;
  // Holds its place in the operation order; nothing calls it.
  virtual void reserved() = 0;
  virtual void present(u32 swap_chain) = 0;
  // A pooled context, or a new one (stream capacity 10,240 bytes).
  virtual RenderContext* alloc_context();
  // Resets the context and returns it to the pool; contexts live until the device does.
  virtual void release_context(RenderContext* context);
  // Executes the create and release messages of the contexts, in order.
  virtual void update_resources(u32 count, RenderResourceContext** contexts) = 0;
  // Executes the contexts' commands in sort order (prepare_command_list first).
  virtual void dispatch(u32 count, RenderContext** contexts) = 0;
  virtual RenderResourceContext* create_resource_context();
  // Waits until the context is not busy, then destroys it; null is ignored.
  virtual void release_resource_context(RenderResourceContext* context);

  // Merges the sort entries of the contexts, in context order, and sorts them ascending by key as
  // signed 64-bit integers. Equal keys come out in no defined order.
  void prepare_command_list(Vector<SortEntry>& out, u32 count, RenderContext** contexts);
  // The same without its profiler scope.
  static void merge_command_list(Vector<SortEntry>& out, u32 count, RenderContext** contexts);

  // The swap chain that -1 means.
  void set_current_swap_chain(u32 index) { _current_swap_chain = index; }
  u32 current_swap_chain() const { return _current_swap_chain; }
  // The swap chain's instance of a template (-1: the current swap chain); fatal when the swap
  // chain or its instance does not exist.
  RenderTarget* render_target(RenderTarget* template_target, i32 swap_chain);
  // Appends every instance of the swap chain (its back buffer among them), in map order.
  void swap_chain_render_targets(Vector<RenderTarget*>& out, u32 swap_chain);
  // Maps the back-buffer template to the swap chain's back buffer and instantiates every
  // registered template for it.
  void add_swap_chain(u32 swap_chain, RenderTarget* back_buffer);
  // Releases the swap chain's instances and drops its row; later swap chains move down one index.
  void remove_swap_chain(u32 swap_chain);
  u32 swap_chain_count() const { return _swap_chain_targets.size(); }

  // From the resource context: a template is created (and released) per swap chain. Registering
  // a template twice, or unregistering one that is not registered, is fatal.
  void register_render_target(RenderTarget* template_target, RenderResourceContext& context);
  void unregister_render_target(RenderTarget* template_target, RenderResourceContext& context);

  // The back-buffer template, under which each swap chain's back buffer is found.
  RenderTarget* back_buffer() const { return _back_buffer; }
  RenderResourceHandles& handles() const { return *_handles; }
  TraceAllocator& allocator() { return _allocator; }

protected:
  void instantiate(RenderTarget* template_target, u32 row, RenderResourceContext& context);
  void release_instance(RenderTarget* template_target, u32 row, RenderResourceContext& context);

  RenderResourceHandles* _handles;
  TraceAllocator _allocator;
  RenderTarget* _back_buffer;
  Vector<RenderContext*> _contexts;
  Vector<RenderContext*> _free_contexts;
  Vector<RenderTargetMap> _swap_chain_targets;
  u32 _current_swap_chain;
  Vector<RenderTarget*> _render_targets;  // registered templates
};

// The introspective sort of the device's command lists, by key (signed): quick sort on ranges of
// more than 32 entries with a depth budget that shrinks to three quarters per level, heap sort
// when it runs out, insertion sort below. Not stable.
void sort_entries(SortEntry* first, SortEntry* last);

}  // namespace tundra
