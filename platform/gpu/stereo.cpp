#include "platform/gpu/stereo.h"

namespace tundra::gpu {

namespace {

// No stereo driver exists here: the device never gets a handle, so the queries are never made.
class NoStereoDriver : public StereoQueries {
public:
  uintptr_t handle() override { return 0; }
  bool is_activated(uintptr_t, bool& active) override {
    active = false;
    return true;
  }
  bool eye_separation(uintptr_t, f32& value) override { return zero(value); }
  bool separation(uintptr_t, f32& value) override { return zero(value); }
  bool convergence(uintptr_t, f32& value) override { return zero(value); }

private:
  static bool zero(f32& value) {
    value = 0.f;
    return true;
  }
};

NoStereoDriver platform_queries;
StereoQueries* current = &platform_queries;

}  // namespace

StereoQueries& stereo_queries() { return *current; }

void set_stereo_queries(StereoQueries* queries) { current = queries ? queries : &platform_queries; }

}  // namespace tundra::gpu
