#pragma once

#include "foundation/error/error.h"
#include "foundation/memory/trace_allocator.h"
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

}  // namespace tundra::test
