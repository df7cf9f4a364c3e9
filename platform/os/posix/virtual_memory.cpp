#include "platform/os/virtual_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tundra {

u32 system_page_size() {
  static const u32 size = u32(sysconf(_SC_PAGESIZE));
  return size;
}

void* map_pages(u64 size, u64 alignment) {
  const u64 page = system_page_size();
  if (alignment < page)
    alignment = page;
  // The kernel places mappings at page boundaries only: map the slack an aligned start may need
  // and cut off what lies before and after the aligned range.
  const u64 mapped = size + alignment - page;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED)
    return nullptr;
  const uintptr_t start = uintptr_t(raw);
  const uintptr_t aligned = (start + alignment - 1) & ~uintptr_t(alignment - 1);
  if (aligned > start)
    munmap(raw, aligned - start);
  const uintptr_t end = start + mapped;
  if (end > aligned + size)
    munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  return reinterpret_cast<void*>(aligned);
}

void unmap_pages(void* p, u64 size) { munmap(p, size); }

}  // namespace tundra
