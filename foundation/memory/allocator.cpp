/*
 * Keeps named allocators listed in a registry that may or may not exist. Construction enters an
 * allocator and destruction takes it out, both through the global pointer, while the registry's
 * own lock guards its list against other threads.
 */
#include "foundation/memory/allocator.h"

#include "foundation/memory/allocator_registry.h"

namespace tundra {

namespace {
AllocatorRegistry* g_registry = nullptr;
}

AllocatorRegistry* allocator_registry() { return g_registry; }
void set_allocator_registry(AllocatorRegistry* registry) { g_registry = registry; }

Allocator::Allocator(const char* name) : _name(name) { enter_registry(); }

// The derived constructor has to call enter_registry itself; until then the allocator is not
// listed.
Allocator::Allocator(const char* name, EnterRegistryLater) : _name(name) {}

Allocator::~Allocator() noexcept(false) { leave_registry(); }

void Allocator::enter_registry() {
  // An allocator built while there is no registry is not added when one is set later.
  if (_name && g_registry)
    g_registry->add(this);
}

// Once only: the base destructor calls it again after a derived one did.
void Allocator::leave_registry() {
  if (_left_registry)
    return;
  _left_registry = true;
  if (_name && g_registry)
    g_registry->remove(this);
}

u32 Allocator::allocated_size(const void*) { return 0; }
u32 Allocator::total_allocated() { return 0; }
void Allocator::add_backing_allocators(Vector<Allocator*>&) {}

AllocatorRegistry::AllocatorRegistry(Allocator& a) : _allocators(a) {}

void AllocatorRegistry::add(Allocator* allocator) {
  ScopedLock lock(&_lock);
  _allocators.push_back(allocator);
}

void AllocatorRegistry::remove(Allocator* allocator) {
  ScopedLock lock(&_lock);
  for (Allocator** it = _allocators.begin(); it != _allocators.end(); ++it) {
    if (*it == allocator) {
      _allocators.erase(it);
      // Erasing moves the later entries, so the walk ends here rather than going on with the old
      // iterator.
      return;
    }
  }
}

Allocator* AllocatorRegistry::get(int index) {
  ScopedLock lock(&_lock);
  if (index < 0 || u32(index) >= _allocators.size())
    return nullptr;
  return _allocators[u32(index)];
}

}  // namespace tundra
