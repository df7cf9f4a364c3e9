/*
 * Reads a compiled resource into one allocated block, testing the size limits before anything is
 * allocated and the caller's `valid` after the read.
 */
#include "foundation/resource/checked_load.h"

#include "foundation/error/error.h"
#include "foundation/io/archive.h"
#include "foundation/memory/allocator.h"

namespace tundra {

void* load_checked(const IdString64* name, InputArchive& archive, Allocator& allocator, const char* type,
                   u64 smallest, bool (*valid)(const void* bytes, u64 size)) {
  const u64 size = archive.size();
  void* bytes = nullptr;
  if (size >= smallest && size < (u64(1) << 32)) {
    bytes = allocator.allocate(u32(size), 4);
    archive.read(bytes, u32(size));
    if (valid(bytes, size))
      return bytes;
  }
  // Both refusals end here: bytes is still null when the size was out of range, and the rejected
  // block otherwise.
  allocator.deallocate(bytes);
  XERROR("Corrupt %s resource %s", type, !name ? "" : name->report_name());
  return nullptr;
}

}  // namespace tundra
