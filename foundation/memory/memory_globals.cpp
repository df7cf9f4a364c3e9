#include "foundation/memory/memory_globals.h"

#include "foundation/error/error.h"
#include "foundation/memory/allocator_registry.h"
#include "foundation/memory/arena_allocator.h"
#include "foundation/memory/generic_allocator.h"
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/slot_allocator.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/memory/trace_allocator.h"
#include "platform/os/critical_section.h"

namespace tundra {

namespace {

constexpr u32 BOOTSTRAP_BLOCK_SIZE = 65536;
constexpr u32 DEBUG_BLOCK_SIZE = 10485760;
constexpr u32 HEAP_INITIAL_SIZE = 2097152;
constexpr u32 APPLICATION_STATIC_BLOCK_SIZE = 131072;
// Each static block holds its heap object first and the heap's buffer after it.
constexpr u32 HEAP_OBJECT_SPACE = (sizeof(HeapAllocator) + 15) & ~15u;

// Zero-initialised static storage: the set needs no memory from the system before it exists.
alignas(16) unsigned char g_bootstrap_block[BOOTSTRAP_BLOCK_SIZE];
alignas(16) unsigned char g_debug_block[DEBUG_BLOCK_SIZE];

HeapAllocator* g_bootstrap_heap = nullptr;
// The registry's list lives on the C run-time heap: every named allocator of the run enters it
// (each animation blender and scene-graph link has its own), so it outgrows any fixed block.
SystemAllocator g_registry_storage(nullptr);
HeapAllocator* g_debug_allocator = nullptr;
PageAllocator* g_page_allocator = nullptr;
SystemAllocator* g_system_allocator = nullptr;
SlotAllocator* g_slot_allocator = nullptr;
HeapAllocator* g_heap_allocator = nullptr;
ArenaAllocator* g_application_static_allocator = nullptr;
GenericAllocator* g_generic_allocator = nullptr;
Allocator* g_default_allocator = nullptr;
TraceAllocator* g_thread_allocator = nullptr;
bool g_initialised = false;

// Every thread's TempMemory, so shutdown can destroy them all; on the default allocator.
alignas(Vector<TempMemory*>) unsigned char g_temp_memory_list_storage[sizeof(Vector<TempMemory*>)];
Vector<TempMemory*>* g_temp_memory_list = nullptr;
CriticalSection g_temp_memory_lock;
thread_local TempMemory* t_temp_memory = nullptr;

// At process exit: a list that shutdown never emptied gives its storage back.
struct TempMemoryListExit {
  ~TempMemoryListExit() {
    if (g_temp_memory_list && g_temp_memory_list->capacity() > 0)
      g_temp_memory_list->set_capacity(0);
  }
} g_temp_memory_list_exit;

template <class T> void destroy_on_bootstrap(T*& allocator) {
  g_bootstrap_heap->make_delete(allocator);
  allocator = nullptr;
}

}  // namespace

Allocator* memory_globals_init() {
  g_bootstrap_heap = new (g_bootstrap_block) HeapAllocator(
      nullptr, g_bootstrap_block + HEAP_OBJECT_SPACE, BOOTSTRAP_BLOCK_SIZE - HEAP_OBJECT_SPACE, true);
  set_allocator_registry(g_bootstrap_heap->make_new<AllocatorRegistry>(g_registry_storage));
  g_debug_allocator = new (g_debug_block) HeapAllocator(
      "debug_allocator", g_debug_block + HEAP_OBJECT_SPACE, DEBUG_BLOCK_SIZE - HEAP_OBJECT_SPACE, true);
  g_page_allocator = g_bootstrap_heap->make_new<PageAllocator>("page_allocator", true);
  g_system_allocator = g_bootstrap_heap->make_new<SystemAllocator>("system_allocator");
  g_slot_allocator = g_bootstrap_heap->make_new<SlotAllocator>("slot_allocator", *g_page_allocator, true);
  g_heap_allocator =
      g_bootstrap_heap->make_new<HeapAllocator>("heap_allocator", *g_page_allocator, HEAP_INITIAL_SIZE, true, true);
  g_application_static_allocator = g_bootstrap_heap->make_new<ArenaAllocator>(
      "application_static_allocator", *g_page_allocator, APPLICATION_STATIC_BLOCK_SIZE, true);
  g_generic_allocator = g_bootstrap_heap->make_new<GenericAllocator>(
      "generic_allocator", *g_page_allocator, *g_heap_allocator, *g_slot_allocator, true);
  g_default_allocator = g_generic_allocator;
  g_temp_memory_list = new (g_temp_memory_list_storage) Vector<TempMemory*>(*g_default_allocator);
  g_initialised = true;
  return g_default_allocator;
}

void memory_globals_shutdown() {
  {
    ScopedLock lock(&g_temp_memory_lock);
    for (TempMemory* memory : *g_temp_memory_list)
      g_default_allocator->make_delete(memory);
    g_temp_memory_list->~Vector();
    g_temp_memory_list = nullptr;
    t_temp_memory = nullptr;  // every other thread has ended
  }
  // The arena gives back the "thread" allocator's memory with its own.
  g_thread_allocator = nullptr;
  g_default_allocator = nullptr;
  destroy_on_bootstrap(g_generic_allocator);
  destroy_on_bootstrap(g_application_static_allocator);
  destroy_on_bootstrap(g_heap_allocator);
  destroy_on_bootstrap(g_slot_allocator);
  destroy_on_bootstrap(g_system_allocator);
  destroy_on_bootstrap(g_page_allocator);
  AllocatorRegistry* registry = allocator_registry();
  g_bootstrap_heap->make_delete(registry);
  set_allocator_registry(nullptr);
  g_initialised = false;
}

Allocator* default_allocator() { return g_default_allocator; }
Allocator* debug_allocator() { return g_debug_allocator; }
PageAllocator* page_allocator() { return g_page_allocator; }
Allocator* application_static_allocator() { return g_application_static_allocator; }

void create_thread_allocator() {
  g_thread_allocator = g_application_static_allocator->make_new<TraceAllocator>("thread", *g_default_allocator);
}

TraceAllocator* thread_allocator() { return g_thread_allocator; }

TempMemory* thread_temp_memory() {
  if (t_temp_memory)
    return t_temp_memory;
  ScopedLock lock(&g_temp_memory_lock);
  XASSERT_MSG(g_initialised, "the allocator set does not exist");
  t_temp_memory = g_default_allocator->make_new<TempMemory>(*g_page_allocator, TempMemory::PAGE_SIZE,
                                                            TempMemory::FREE_PAGE_LIMIT, *g_default_allocator);
  g_temp_memory_list->push_back(t_temp_memory);
  return t_temp_memory;
}

}  // namespace tundra
