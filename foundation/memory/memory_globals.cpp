#include "foundation/memory/memory_globals.h"

#include "foundation/error/error.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/temp_allocator.h"
#include "platform/os/critical_section.h"

namespace tundra {

namespace {

Allocator* g_default_allocator = nullptr;
Allocator* g_debug_allocator = nullptr;
PageAllocator* g_page_allocator = nullptr;
Allocator* g_application_static_allocator = nullptr;

// Every thread's TempMemory, so shutdown can destroy them all. The list exists while the set does.
Vector<TempMemory*>* g_temp_memory_list = nullptr;
CriticalSection g_temp_memory_lock;
thread_local TempMemory* t_temp_memory = nullptr;

}  // namespace

Allocator* default_allocator() { return g_default_allocator; }
Allocator* debug_allocator() { return g_debug_allocator; }
PageAllocator* page_allocator() { return g_page_allocator; }
Allocator* application_static_allocator() { return g_application_static_allocator; }

TempMemory* thread_temp_memory() {
  if (t_temp_memory)
    return t_temp_memory;
  ScopedLock lock(&g_temp_memory_lock);
  XASSERT_MSG(g_default_allocator && g_temp_memory_list, "the allocator set does not exist");
  t_temp_memory = g_default_allocator->make_new<TempMemory>(*g_page_allocator, TempMemory::PAGE_SIZE,
                                                            TempMemory::FREE_PAGE_LIMIT,
                                                            *g_default_allocator);
  g_temp_memory_list->push_back(t_temp_memory);
  return t_temp_memory;
}

}  // namespace tundra
