#pragma once

#include "foundation/collection/vector.h"
#include "platform/os/critical_section.h"

namespace tundra {

// The live named allocators in order of registration. There is at most one, created by
// memory_globals_init, whose list grows on the C run-time heap so that any number of named
// allocators may exist; allocators enter and leave it from any thread.
class AllocatorRegistry {
public:
  explicit AllocatorRegistry(Allocator& a);

  void add(Allocator* allocator);
  // Keeps the order of the others; an allocator not in the list leaves it unchanged.
  void remove(Allocator* allocator);
  // The entry at index, or null when index is not below the count.
  Allocator* get(int index);
  // Held by the memory report so that no allocator enters or leaves while it walks the list.
  CriticalSection& lock() { return _lock; }

private:
  Vector<Allocator*> _allocators;
  CriticalSection _lock;
};

// The process-wide registry, null while the allocator set does not exist.
AllocatorRegistry* allocator_registry();
void set_allocator_registry(AllocatorRegistry* registry);

}  // namespace tundra
