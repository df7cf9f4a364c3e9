#include "platform/os/critical_section.h"

#include "platform/os/posix/futex.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tundra {

namespace {

// The thread sanitizer is told what this lock is, so it checks the order locks nest in (a pair
// taken in both orders is reported even when no run happens to deadlock) and sees what the lock
// guards. Only the outermost enter and leave are reported; re-entry is bookkeeping of the owner.
#if defined(__SANITIZE_THREAD__)
inline void sanitizer_created(void* lock) { __tsan_mutex_create(lock, 0); }
inline void sanitizer_destroyed(void* lock) { __tsan_mutex_destroy(lock, 0); }
inline void sanitizer_pre_lock(void* lock, unsigned flags) { __tsan_mutex_pre_lock(lock, flags); }
inline void sanitizer_post_lock(void* lock, unsigned flags) { __tsan_mutex_post_lock(lock, flags, 0); }
inline void sanitizer_pre_unlock(void* lock) { __tsan_mutex_pre_unlock(lock, 0); }
inline void sanitizer_post_unlock(void* lock) { __tsan_mutex_post_unlock(lock, 0); }
constexpr unsigned TRY_LOCK = __tsan_mutex_try_lock;
constexpr unsigned TRY_LOCK_FAILED = __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed;
#else
inline void sanitizer_created(void*) {}
inline void sanitizer_destroyed(void*) {}
inline void sanitizer_pre_lock(void*, unsigned) {}
inline void sanitizer_post_lock(void*, unsigned) {}
inline void sanitizer_pre_unlock(void*) {}
inline void sanitizer_post_unlock(void*) {}
constexpr unsigned TRY_LOCK = 0;
constexpr unsigned TRY_LOCK_FAILED = 0;
#endif

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Constant-initialised, so reading it needs no guard; filled on the thread's first call.
thread_local u64 t_thread_id = 0;
}  // namespace

u64 current_thread_id() {
  if (t_thread_id == 0) [[unlikely]]
    t_thread_id = static_cast<u64>(syscall(SYS_gettid));
  return t_thread_id;
}

CriticalSection::CriticalSection(u32 spin_count) : _spin_count(spin_count) { sanitizer_created(this); }

CriticalSection::~CriticalSection() { sanitizer_destroyed(this); }

bool CriticalSection::owned_by_caller() const {
  return _owner.load(std::memory_order_relaxed) == current_thread_id();
}

bool CriticalSection::try_enter() {
  const u64 me = current_thread_id();
  if (_owner.load(std::memory_order_relaxed) == me) {
    ++_recursion;
    return true;
  }
  sanitizer_pre_lock(this, TRY_LOCK);
  u32 expected = 0;
  if (!_state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
    sanitizer_post_lock(this, TRY_LOCK_FAILED);
    return false;
  }
  _owner.store(me, std::memory_order_relaxed);
  _recursion = 1;
  sanitizer_post_lock(this, TRY_LOCK);
  return true;
}

void CriticalSection::enter() {
  const u64 me = current_thread_id();
  if (_owner.load(std::memory_order_relaxed) == me) {
    ++_recursion;
    return;
  }
  sanitizer_pre_lock(this, 0);
  for (u32 i = 0; i < _spin_count; ++i) {
    u32 expected = 0;
    if (_state.load(std::memory_order_relaxed) == 0 &&
        _state.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      _owner.store(me, std::memory_order_relaxed);
      _recursion = 1;
      sanitizer_post_lock(this, 0);
      return;
    }
    cpu_relax();
  }
  acquire_slow();
  _owner.store(me, std::memory_order_relaxed);
  _recursion = 1;
  sanitizer_post_lock(this, 0);
}

// The classic three-state futex lock: whoever finds the lock held marks it contended (2) and
// sleeps; the releaser wakes one sleeper when it finds the contended mark.
void CriticalSection::acquire_slow() {
  u32 c = 0;
  if (_state.compare_exchange_strong(c, 1, std::memory_order_acquire))
    return;
  if (c != 2)
    c = _state.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    futex::wait(&_state, 2);
    c = _state.exchange(2, std::memory_order_acquire);
  }
}

void CriticalSection::leave() {
  if (--_recursion != 0)
    return;
  sanitizer_pre_unlock(this);
  _owner.store(0, std::memory_order_relaxed);
  if (_state.exchange(0, std::memory_order_release) == 2)
    futex::wake(&_state, 1);
  sanitizer_post_unlock(this);
}

}  // namespace tundra
