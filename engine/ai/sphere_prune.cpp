#include "engine/ai/sphere_prune.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "foundation/error/error.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/profiler/thread_profiler.h"

namespace tundra {

namespace {

struct Entry {
  f32 a;  // on the sweep axis
  f32 b;  // on the next axis
  f32 c;  // on the one after
  i32 index;
};

f32 axis_value(const Vector3& v, i32 axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

}  // namespace

void sphere_prune(const Vector<Vector3>& centres, f32 radius, i32 sweep_axis, Vector<SpherePair>& pairs) {
  ProfilerScope scope("sphere_prune");
  if (!XCHECK_MSG(sweep_axis >= 0 && sweep_axis <= 2, "sphere_prune: sweep axis %d", sweep_axis))
    return;
  TempAllocator scratch;

  scope.step("setup");
  const i32 b_axis = (sweep_axis + 1) % 3, c_axis = (sweep_axis + 2) % 3;
  Vector<Entry> entries(scratch);
  entries.set_capacity(centres.size() + 1);
  u32 left_out = 0;
  for (u32 i = 0; i < centres.size(); ++i) {
    const Vector3& p = centres[i];
    // A NaN would break the sort's ordering, and an infinity compares with nothing.
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      ++left_out;
      continue;
    }
    entries.push_back({axis_value(p, sweep_axis), axis_value(p, b_axis), axis_value(p, c_axis), i32(i)});
  }
  const u32 n = entries.size();
  entries.push_back({FLT_MAX, 0.0f, 0.0f, -1});  // sentinel
  if (left_out > 0)
    report_error(__LINE__, __FILE__, "sphere_prune: %u of %u centres are not finite and were left out", left_out,
                 centres.size());

  scope.step("sort");
  std::sort(entries.begin(), entries.begin() + n, [](const Entry& l, const Entry& r) { return l.a < r.a; });

  scope.step("collide");
  const f32 d = 2 * radius;
  const Entry* e = entries.data();
  for (u32 i = 0; i < n; ++i) {
    // The sentinel alone does not end a run that starts at FLT_MAX (FLT_MAX - FLT_MAX < d): the
    // run stops after the last entry as well.
    for (u32 j = i + 1; j < n && e[j].a - e[i].a < d; ++j) {
      const f32 db = e[j].b - e[i].b, dc = e[j].c - e[i].c;
      if (-d < db && db < d && -d < dc && dc < d)
        pairs.push_back({e[i].index, e[j].index});
    }
  }
}

}  // namespace tundra
