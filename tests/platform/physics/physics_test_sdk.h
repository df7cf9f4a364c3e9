#pragma once

#include <gtest/gtest.h>

#include "foundation/error/error.h"
#include "foundation/memory/trace_allocator.h"
#include "platform/physics/scene.h"
#include "platform/physics/sdk.h"

namespace tundra::test {

// What the layer needs from its owner, for tests: memory from a trace allocator at the layer's
// alignment, every report but a warning fatal.
class TestPhysicsAllocator : public physics::UserAllocator {
public:
  explicit TestPhysicsAllocator(TraceAllocator& trace) : _trace(trace) {}
  ~TestPhysicsAllocator() noexcept override = default;
  void* malloc(size_t size) override { return _trace.allocate(u32(size), ALIGNMENT); }
  void* realloc(void*, size_t) override { return nullptr; }
  void free(void* p) override { _trace.deallocate(p); }

private:
  TraceAllocator& _trace;
};

class TestPhysicsOutput : public physics::UserOutputStream {
public:
  void report_error(i32 code, const char* message, const char*, i32) override {
    if (code != physics::DEBUG_WARNING)
      XERROR("%s", message);
  }
  i32 report_assert_violation(const char* message, const char*, i32) override {
    XERROR("%s", message);
    return 0;
  }
  void print(const char*) override {}
};

// A box of half extents `half` at `at`, of the actor flags and the material, of type 1 colliding
// with 1, in the scene.
inline physics::Actor* make_box(physics::Scene& scene, u16 material, Vector3 half, Vector3 at, u32 flags) {
  physics::ShapeDescriptor s;
  s.kind = physics::SHAPE_BOX;
  s.geometry[0] = half.x;
  s.geometry[1] = half.y;
  s.geometry[2] = half.z;
  s.is = s.collides_with = 1;
  s.material = material;
  physics::ActorDescriptor d;
  d.shapes = &s;
  d.shape_count = 1;
  d.flags = flags;
  d.pose.v[12] = at.x;
  d.pose.v[13] = at.y;
  d.pose.v[14] = at.z;
  const char* error = nullptr;
  physics::Actor* a = scene.create_actor(d, &error);
  EXPECT_NE(a, nullptr) << error;
  return a;
}

}  // namespace tundra::test
