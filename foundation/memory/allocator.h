#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "foundation/utility/types.h"

namespace tundra {

template <class T> class Vector;

// The abstract allocator every allocation of the engine goes through. Named allocators (a
// non-null name) enter the process-wide registry while it exists, so the memory report can show
// them; unnamed ones never do.
//
// Destructors of allocators may report a fatal error (a leak). In the throwing error mode that
// error leaves the destructor as an exception, so the destructor is declared potentially throwing.
class Allocator {
public:
  explicit Allocator(const char* name);
  virtual ~Allocator() noexcept(false);
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  virtual void* allocate(u32 size, u32 align) = 0;
  // Accepts null.
  virtual void deallocate(void* p) = 0;
  // The usable size of a block handed out by this allocator; 0 where the allocator cannot tell.
  virtual u32 allocated_size(const void* p);
  // What the allocator holds now, in bytes (each allocator defines what it counts).
  virtual u32 total_allocated();
  // Appends the allocators this one takes its memory from (its parents in the memory report).
  virtual void add_backing_allocators(Vector<Allocator*>& out);

  const char* name() const { return _name; }

  // Allocates and constructs a T; null when the allocation gave null.
  template <class T, class... Args> T* make_new(Args&&... args) {
    void* p = allocate(sizeof(T), alignof(T));
    if (!p)
      return nullptr;
    try {
      return new (p) T(std::forward<Args>(args)...);
    } catch (...) {
      deallocate(p);  // a fatal error in T's constructor must not leak the block
      throw;
    }
  }

  // Destroys an object made with make_new on this allocator and returns its memory. Through a
  // base pointer the destructor is the virtual one, and the block freed is the whole object's
  // (a base other than the first sits inside it, not at its start).
  template <class T> void make_delete(T* p) {
    if (!p)
      return;
    void* block = p;
    if constexpr (std::is_polymorphic_v<T>)
      block = dynamic_cast<void*>(p);
    p->~T();
    deallocate(block);
  }

protected:
  // For allocators that enter the registry themselves, at the end of their constructor, and
  // leave it at the start of their destructor: the memory report, which may run on another
  // thread, then never calls an allocator that is half built or half destroyed.
  struct EnterRegistryLater {};
  Allocator(const char* name, EnterRegistryLater);
  void enter_registry();
  void leave_registry();

  const char* _name;

private:
  bool _left_registry = false;
};

}  // namespace tundra
