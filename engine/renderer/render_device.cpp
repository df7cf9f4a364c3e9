/*
 * Holds the device code that does not depend on a platform: pooled render contexts, one sorted
 * command list merged from many contexts, and a row of render-target instances per swap chain. The
 * registered templates and the rows are kept in step from both sides, since registering a template
 * fills each existing row and adding a swap chain instantiates each registered template. Instances
 * are created and released through a resource context, whose messages must be executed by
 * update_resources before it is released. The sort at the end works on signed keys and switches
 * between three algorithms by range size and remaining budget.
 */
#include "engine/renderer/render_device.h"

#include <algorithm>

#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/render_target.h"
#include "foundation/profiler/thread_profiler.h"

namespace tundra {

RenderDevice::RenderDevice(Allocator& backing)
    : _handles(nullptr),
      _allocator("RenderDevice", backing, true),
      _back_buffer(nullptr),
      _contexts(_allocator),
      _free_contexts(_allocator),
      _swap_chain_targets(_allocator),
      _current_swap_chain(0),
      _render_targets(_allocator) {
  // _handles is declared before _allocator and so is initialised before it; it can only start as
  // null and be allocated here, once the allocator exists.
  _handles = _allocator.make_new<RenderResourceHandles>(_allocator);
  _back_buffer = _allocator.make_new<RenderTarget>(RenderResource::RENDER_TARGET);
}

RenderDevice::~RenderDevice() {
  _allocator.make_delete(_handles);
  _allocator.make_delete(_back_buffer);
  // _contexts lists each context once, lent out or pooled, so the free list must not be walked as
  // well.
  for (RenderContext* c : _contexts)
    _allocator.make_delete(c);
}

RenderContext* RenderDevice::alloc_context() {
  if (_free_contexts.size()) {
    RenderContext* c = _free_contexts.back();
    _free_contexts.pop_back();
    return c;
  }
  RenderContext* c = _allocator.make_new<RenderContext>(_allocator);
  _contexts.push_back(c);
  return c;
}

void RenderDevice::release_context(RenderContext* context) {
  // Resetting on release keeps only empty contexts in the pool, which lets alloc_context hand one
  // out as it is.
  context->reset();
  _free_contexts.push_back(context);
}

RenderResourceContext* RenderDevice::create_resource_context() {
  return _allocator.make_new<RenderResourceContext>(*_handles, _allocator, *this);
}

void RenderDevice::release_resource_context(RenderResourceContext* context) {
  _allocator.make_delete(context);  // the destructor waits until the context is not busy
}

void RenderDevice::prepare_command_list(Vector<SortEntry>& out, u32 count, RenderContext** contexts) {
  ProfilerScope scope("prepare_command_list");
  merge_command_list(out, count, contexts);
}

void RenderDevice::merge_command_list(Vector<SortEntry>& out, u32 count, RenderContext** contexts) {
  out.resize(0);
  u32 total = 0;
  for (u32 i = 0; i < count; ++i)
    total += contexts[i]->sort_entries().size();
  // Room is made once for the sum of all entries: contexts with 3, 0 and 5 entries need 8.
  if (out.capacity() < total)
    out.grow(total);
  for (u32 i = 0; i < count; ++i) {
    const Vector<SortEntry>& entries = contexts[i]->sort_entries();
    // The entries are copied, but each still refers to its context and a stream offset, so the
    // contexts must not be reset until the list has been executed.
    out.insert(out.end(), entries.begin(), entries.end());
  }
  sort_entries(out.begin(), out.end());
}

// ---------------------------------------------------------------------------------------------
// Swap chains and render-target instances

RenderTarget* RenderDevice::render_target(RenderTarget* template_target, i32 swap_chain) {
  // Only -1 selects the current swap chain; another negative number turns into a huge row, as -2
  // becomes 4294967294, and fails the range check.
  const u32 row = swap_chain == -1 ? _current_swap_chain : u32(swap_chain);
  XASSERT_MSG(row < _swap_chain_targets.size(), "no swap chain %u", row);
  return _swap_chain_targets[row][reinterpret_cast<uintptr_t>(template_target)];
}

void RenderDevice::swap_chain_render_targets(Vector<RenderTarget*>& out, u32 swap_chain) {
  XASSERT_MSG(swap_chain < _swap_chain_targets.size(), "no swap chain %u", swap_chain);
  for (const RenderTargetMap::Entry& e : _swap_chain_targets[swap_chain])
    out.push_back(e.value);
}

// Copies a template into one row. The copy is made as the template's own type, because copying a
// dependent target as a plain RenderTarget would slice off its additional part.
void RenderDevice::instantiate(RenderTarget* template_target, u32 row, RenderResourceContext& context) {
  RenderTarget* instance;
  if (template_target->type == RenderResource::DEPENDENT_RENDER_TARGET)
    instance = _allocator.make_new<DependentRenderTarget>(*static_cast<DependentRenderTarget*>(template_target));
  else
    instance = _allocator.make_new<RenderTarget>(*template_target);
  instance->swap_chain = i32(row);
  context.alloc(*instance);
  RenderTargetMap& map = _swap_chain_targets[row];
  // The key is the template's address, so a template must stay at one address while it is
  // registered.
  map.insert(reinterpret_cast<uintptr_t>(template_target), instance);
  map.sort();
}

void RenderDevice::release_instance(RenderTarget* template_target, u32 row, RenderResourceContext& context) {
  RenderTargetMap& map = _swap_chain_targets[row];
  RenderTargetMap::Entry* it = map.find(reinterpret_cast<uintptr_t>(template_target));
  if (it == map.end())
    return;
  // The instance is handed to the context before its memory is freed, and the map entry goes last.
  // A row without this template is left alone.
  RenderTarget* instance = it->value;
  context.release(*instance);
  _allocator.make_delete(instance);
  map.erase(reinterpret_cast<uintptr_t>(template_target));
}

void RenderDevice::register_render_target(RenderTarget* template_target, RenderResourceContext& context) {
  RenderTarget** rit = std::find(_render_targets.begin(), _render_targets.end(), template_target);
  XASSERT(rit == _render_targets.end());
  if (rit != _render_targets.end())
    return;
  // With two swap chains this makes two instances at once; with none it makes none, and
  // add_swap_chain creates them from this list later.
  _render_targets.push_back(template_target);
  for (u32 row = 0; row < _swap_chain_targets.size(); ++row)
    instantiate(template_target, row, context);
}

void RenderDevice::unregister_render_target(RenderTarget* template_target, RenderResourceContext& context) {
  RenderTarget** rit = std::find(_render_targets.begin(), _render_targets.end(), template_target);
  XASSERT(rit != _render_targets.end());
  if (rit == _render_targets.end())
    return;
  _render_targets.erase(rit);
  for (u32 row = 0; row < _swap_chain_targets.size(); ++row)
    release_instance(template_target, row, context);
}

void RenderDevice::add_swap_chain(u32 swap_chain, RenderTarget* back_buffer) {
  // Rows are indexed by swap chain number, so adding number 2 first also creates the empty rows 0
  // and 1.
  if (_swap_chain_targets.size() < swap_chain + 1)
    _swap_chain_targets.resize(swap_chain + 1);
  RenderResourceContext* context = create_resource_context();
  RenderTargetMap& map = _swap_chain_targets[swap_chain];
  // The caller's back buffer is stored as it is, not copied. Removal releases only instances of
  // registered templates, so this object is not deleted with them.
  map.insert(reinterpret_cast<uintptr_t>(_back_buffer), back_buffer);
  map.sort();
  for (RenderTarget* t : _render_targets)
    instantiate(t, swap_chain, *context);
  update_resources(1, &context);
  release_resource_context(context);
}

void RenderDevice::remove_swap_chain(u32 swap_chain) {
  XASSERT_MSG(swap_chain < _swap_chain_targets.size(), "no swap chain %u", swap_chain);
  RenderResourceContext* context = create_resource_context();
  for (RenderTarget* t : _render_targets)
    release_instance(t, swap_chain, *context);
  update_resources(1, &context);
  release_resource_context(context);
  // The row is erased only after its instances are released, since release_instance finds them by
  // row. Removing row 0 of three turns rows 1 and 2 into 0 and 1.
  _swap_chain_targets.erase(_swap_chain_targets.begin() + swap_chain);
  // The rows that moved down hold instances that still name their old swap chain; a dependent
  // target resolving against it would find the wrong row, or none.
  for (u32 row = swap_chain; row < _swap_chain_targets.size(); ++row)
    for (RenderTargetMap::Entry& e : _swap_chain_targets[row])
      e.value->swap_chain = i32(row);
}

// ---------------------------------------------------------------------------------------------
// Sorting

namespace {

constexpr i64 INSERTION_SORT_LIMIT = 32;

void insertion_sort(SortEntry* first, SortEntry* last) {
  for (SortEntry* i = first + 1; i < last; ++i) {
    // A key below the first one moves the whole sorted prefix up by one. This also guarantees that
    // the other branch finds a stopping point.
    if (i->key < first->key) {
      const SortEntry v = *i;
      std::memmove(static_cast<void*>(first + 1), first, (i - first) * sizeof(SortEntry));
      *first = v;
    } else {
      // The first key is not greater than v's, so the inner loop stops there without a bounds
      // check. With keys 5, 9, 7 the 9 moves right and 7 lands behind 5.
      const SortEntry v = *i;
      SortEntry* j = i;
      for (; v.key < (j - 1)->key; --j)
        *j = *(j - 1);
      *j = v;
    }
  }
}

// Moves larger children up until v fits into the hole, restoring a heap with the largest key on
// top. v is passed by value because its old slot may be overwritten on the way.
void sift_down(SortEntry* base, i64 hole, i64 n, SortEntry v) {
  for (i64 child = 2 * hole + 1; child < n; child = 2 * hole + 1) {
    if (child + 1 < n && base[child].key < base[child + 1].key)
      ++child;
    if (!(v.key < base[child].key))
      break;
    base[hole] = base[child];
    hole = child;
  }
  base[hole] = v;
}

void heap_sort(SortEntry* first, SortEntry* last) {
  const i64 n = last - first;
  // Starts at the last node that has a child: for n = 5 it visits 1, then 0.
  for (i64 i = n / 2; i-- > 0;)
    sift_down(first, i, n, first[i]);
  for (i64 end = n - 1; end > 0; --end) {
    const SortEntry v = first[end];
    // The largest remaining key goes to the end, and the entry it displaced is sifted into the
    // shortened heap.
    first[end] = first[0];
    sift_down(first, 0, end, v);
  }
}

void order3(SortEntry& a, SortEntry& b, SortEntry& c) {
  if (b.key < a.key)
    std::swap(a, b);
  if (c.key < b.key) {
    std::swap(b, c);
    if (b.key < a.key)
      std::swap(a, b);
  }
}

// Median of three into the first place, then a Hoare partition around it; returns the split.
SortEntry* partition(SortEntry* first, SortEntry* last) {
  SortEntry* mid = first + (last - first) / 2;
  // After the swap the median is first, the smallest of the three in the middle and the largest
  // last. Keys 9, 2, 5 become 5, 2, 9. The outer two stop the scans below, which therefore need no
  // bounds checks.
  order3(*first, *mid, *(last - 1));
  std::swap(*first, *mid);
  const i64 pivot = first->key;
  SortEntry* i = first;
  SortEntry* j = last;
  for (;;) {
    do
      ++i;
    while (i->key < pivot);
    do
      --j;
    while (pivot < j->key);
    if (i >= j)
      break;
    std::swap(*i, *j);
  }
  // j now marks the last entry not above the pivot, so this swap puts the pivot in its final place
  // and the caller can leave it out of both sides.
  std::swap(*first, *j);
  return j;
}

void introsort(SortEntry* first, SortEntry* last, i64 budget) {
  while (last - first > INSERTION_SORT_LIMIT) {
    if (budget <= 0) {
      heap_sort(first, last);
      return;
    }
    // The budget starts at the entry count, so 1000 entries give 750, then 562, and so on; badly
    // unbalanced splits use it up and end in heap sort.
    budget = budget / 2 + budget / 4;
    SortEntry* split = partition(first, last);
    // Recurse into the smaller side so the stack stays logarithmic.
    if (split - first < last - (split + 1)) {
      introsort(first, split, budget);
      first = split + 1;
    } else {
      introsort(split + 1, last, budget);
      last = split;
    }
  }
  if (last - first > 1)
    insertion_sort(first, last);
}

}  // namespace

void sort_entries(SortEntry* first, SortEntry* last) { introsort(first, last, last - first); }

}  // namespace tundra
