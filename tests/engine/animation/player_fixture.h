#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "engine/animation/interleaved_animation.h"
#include "foundation/math/matrix.h"
#include "foundation/thread/dll_repository.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "job_modules/pose_driver/animation_player_kernel.h"
#include "tests/engine/animation/curve_keys.h"
#include "tests/foundation/thread/thread_fixture.h"

namespace tundra::test {

namespace ia = interleaved_animation;
namespace ap = animation_processing;

// Thread registries take their records from the process-wide "thread" allocator, made once for
// the run as the program makes it, before the thread fixture counts what it holds.
struct ThreadAllocatorMade {
  ThreadAllocatorMade() {
    if (!thread_allocator())
      create_thread_allocator();
  }
};

// A pool of `workers` threads with the calling thread as a member, and its job manager.
struct Pool {
  Pool(u32 workers, ThreadRegistry& registry, Profiler& profiler) : pool(workers, registry, profiler), jobs(pool) {
    pool.add_thread(u32(current_thread_id()));
  }
  ThreadPool pool;
  JobManager jobs;
};

// The transform of a rotation and a translation as the kernel builds it (row vectors).
inline Matrix4x4 transform(const Quaternion& q, const Vector3& p) {
  const f32 x = q.x, y = q.y, z = q.z, w = q.w, n = x * x + y * y + z * z + w * w;
  const f32 s = n > 0 ? 2 / n : 1;
  return {{1 - s * (y * y + z * z), s * (x * y + w * z), s * (x * z - w * y), 0, s * (x * y - w * z),
           1 - s * (x * x + z * z), s * (y * z + w * x), 0, s * (x * z + w * y), s * (y * z - w * x),
           1 - s * (x * x + y * y), 0, p.x, p.y, p.z, 1}};
}

inline Matrix4x4 multiply(const Matrix4x4& a, const Matrix4x4& b) {
  Matrix4x4 m = {};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 4; ++k)
        m.v[4 * r + c] += a.v[4 * r + k] * b.v[4 * k + c];
  return m;
}

// The kernel compiled here, called as the job system calls a kernel.
inline void in_process_kernel(WorkloadStreams streams) { animation_player_kernel(*streams.chunk()); }

// Streams for the player and its kernel, made once per fixture from fitted curves.
class AnimationStreams : private ThreadAllocatorMade, public ThreadTest {
protected:
  // The stream of fitted curves with every track packed (or not) as given.
  std::string stream_of(const AnimationCurves& fitted, bool pack) {
    Tolerances tolerances(allocator);
    tolerances[String(allocator, "")] = {0.001f, 0.001f, pack, pack};
    u32 size = 0;
    void* block = ia::build_stream(fitted, allocator, size, tolerances);
    std::string bytes(static_cast<const char*>(block), size);
    allocator.deallocate(block);
    return bytes;
  }
  // Generated curves of `tracks` tracks over `seconds`, fitted within 0.001.
  void fitted_curves(AnimationCurves& fitted, u32 tracks, f32 seconds) {
    AnimationCurves sampled(allocator);
    generated_curves(sampled, tracks, seconds, allocator);
    Tolerances tolerances(allocator);
    tolerances[String(allocator, "")] = {0.001f, 0.001f, true, true};
    ap::fit(sampled, fitted, tolerances);
  }
  // The kernel of the job module, loaded through the process's repository.
  static WorkloadKernel module_kernel() {
    DllRepository& modules = dll_repository();
    return modules.kernel(modules.index("job_pose_driver"));
  }
};

}  // namespace tundra::test
