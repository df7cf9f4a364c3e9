// Script handles: their encoding, their life and lookups that race with releases.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/utility/script_handles.h"

namespace tundra {
namespace {

TEST(ScriptHandles, HandlesAreOddAndCarryTheirKindAboveUnitReferences) {
  int objects[SCRIPT_KIND_COUNT];
  for (u32 kind = SCRIPT_KIND_CAMERA; kind < SCRIPT_KIND_COUNT; ++kind) {
    const u64 h = script_handles::make(kind, &objects[kind]);
    EXPECT_EQ(h & 1, 1u);
    EXPECT_GE(h, u64(1) << script_handles::KIND_SHIFT);
    EXPECT_LT(h, u64(1) << 40);
    EXPECT_EQ(script_handles::kind_of(h), kind);
    EXPECT_EQ(script_handles::lookup(h, kind), &objects[kind]);
    EXPECT_EQ(script_handles::lookup(h, kind == SCRIPT_KIND_GUI ? SCRIPT_KIND_CAMERA : kind + 1), nullptr);
    script_handles::release(h);
    EXPECT_EQ(script_handles::lookup(h, kind), nullptr);
    script_handles::release(h);  // a second release of a stale handle changes nothing
  }
  // Values that are no handle of a known kind: even, unit references, beyond 2^40, kind 15.
  for (u64 v : {u64(0), u64(2), u64(0x10001), u64(0xffffffff), u64(1) << 41 | 1, u64(15) << 36 | 1})
    EXPECT_EQ(script_handles::kind_of(v), u32(SCRIPT_KIND_COUNT)) << v;
  EXPECT_STREQ(script_handles::kind_name(SCRIPT_KIND_LIGHT), "Light");
  EXPECT_STREQ(script_handles::kind_name(SCRIPT_KIND_UNIT), "Unit");
}

TEST(ScriptHandles, AReusedSlotGivesANewGeneration) {
  int a, b;
  const u64 first = script_handles::make(SCRIPT_KIND_LIGHT, &a);
  script_handles::release(first);
  const u64 second = script_handles::make(SCRIPT_KIND_LIGHT, &b);
  EXPECT_EQ(first >> 1 & (script_handles::MAX_SLOTS - 1), second >> 1 & (script_handles::MAX_SLOTS - 1));
  EXPECT_NE(first, second);
  EXPECT_EQ(script_handles::lookup(first, SCRIPT_KIND_LIGHT), nullptr);
  EXPECT_EQ(script_handles::lookup(second, SCRIPT_KIND_LIGHT), &b);
  script_handles::release(second);
}

TEST(ScriptHandles, ObjectsReleaseTheirHandleAndCopiesHaveTheirOwn) {
  const u32 live = script_handles::live_count();
  u64 kept;
  {
    int object;
    ScriptHandle h;
    kept = h.get(SCRIPT_KIND_MATERIAL, &object);
    EXPECT_EQ(h.get(SCRIPT_KIND_MATERIAL, &object), kept);
    ScriptHandle copy(h);
    EXPECT_EQ(copy.value(), 0u);
    EXPECT_EQ(script_handles::live_count(), live + 1);
  }
  EXPECT_EQ(script_handles::live_count(), live);
  EXPECT_EQ(script_handles::lookup(kept, SCRIPT_KIND_MATERIAL), nullptr);
}

// Threads make, look up and release handles of their own while readers look up every handle they
// can see: a lookup gives the object made for that handle or null, never another.
TEST(ScriptHandles, LookupsRacingWithReleasesSeeTheirObjectOrNothing) {
  constexpr int THREADS = 3, ROUNDS = 20000;
  struct Shared {
    std::atomic<u64> handle{0};
    std::atomic<int*> object{nullptr};
  };
  std::vector<Shared> shared(THREADS);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  std::vector<int> objects(THREADS * 2);
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; ++r) {
        int* object = &objects[t * 2 + (r & 1)];
        const u64 h = script_handles::make(SCRIPT_KIND_VIEWPORT, object);
        shared[t].object.store(object);
        shared[t].handle.store(h);
        if (script_handles::lookup(h, SCRIPT_KIND_VIEWPORT) != object)
          ++wrong;
        script_handles::release(h);
      }
    });
  std::thread reader([&] {
    while (!done.load()) {
      for (int t = 0; t < THREADS; ++t) {
        const u64 h = shared[t].handle.load();
        void* found = script_handles::lookup(h, SCRIPT_KIND_VIEWPORT);
        // A live handle's object is one of its thread's two.
        if (found && found != &objects[t * 2] && found != &objects[t * 2 + 1])
          ++wrong;
      }
    }
  });
  for (std::thread& t : threads)
    t.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tundra
