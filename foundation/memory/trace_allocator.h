#pragma once

#include "foundation/memory/allocator.h"
#include "foundation/memory/allocator_lock.h"

namespace tundra {

// A named counting layer over a backing allocator. Long-lived services own one named after
// themselves, so the memory report shows what each holds and a leak is caught when the service is
// destroyed. Counts are what the backing allocator reports, not what was asked.
class TraceAllocator : public Allocator {
public:
  // Counts that an owner keeps outside the trace allocator for a while: blocks its per-thread
  // caches handed out or took back and have not settled yet. They are added to every reading,
  // under the owner's lock.
  class PendingCounts {
  public:
    virtual void pending_counts(i64& allocations, i64& size) = 0;

  protected:
    ~PendingCounts() = default;
  };

  TraceAllocator(const char* name, Allocator& backing, bool thread_safe = true);
  // Serves one owner, which holds `owner_lock` around every allocate and deallocate it makes:
  // those take no lock of their own then (see AllocatorLock).
  TraceAllocator(const char* name, Allocator& backing, CriticalSection& owner_lock, bool thread_safe);
  // Fatal when anything is still held.
  ~TraceAllocator() noexcept(false) override;

  void* allocate(u32 size, u32 align) override;
  void deallocate(void* p) override;
  // As allocate and deallocate, also giving the size counted for the block (the backing's
  // allocated_size), so a caller that counts too need not ask the backing again.
  void* allocate_counted(u32 size, u32 align, u32& counted);
  u32 deallocate_counted(void* p);
  u32 allocated_size(const void* p) override;
  u32 total_allocated() override;
  void add_backing_allocators(Vector<Allocator*>& out) override;

  // For an owner whose caches count blocks outside (see PendingCounts); the other calls run
  // under the owner's lock. Settled counts may pass below zero for a while (a block counted out
  // on one thread and back on another): figures are read modulo 2^32, so the sum with the
  // pending counts is exact.
  void set_pending_counts(PendingCounts* source) { _pending = source; }
  void settle(i64 allocations, i64 size);
  void raise_peaks(u32 allocations, u32 size);
  u32 settled_allocations() const { return _allocations; }
  u32 settled_size() const { return _size; }
  u32 peak_allocations_locked() const { return _peak_allocations; }
  u32 peak_size_locked() const { return _peak_size; }

  Allocator& backing() const { return *_backing; }
  // The figures now, with any pending counts (under the lock that guards them).
  u32 allocations() const;
  u32 size() const;
  u32 peak_allocations() const;
  u32 peak_size() const;

private:
  void read_counts(u32& allocations, u32& size) const;

  Allocator* _backing;
  u32 _allocations;
  u32 _size;
  u32 _peak_allocations;
  u32 _peak_size;
  mutable AllocatorLock _lock;
  PendingCounts* _pending = nullptr;
};

}  // namespace tundra
