#include <cmath>
#include <vector>

#include "engine/renderer/culling_list.h"
#include "engine/renderer/render_scene_graph.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "foundation/thread/workload.h"
#include "tests/foundation/thread/thread_fixture.h"

namespace tundra::test {
namespace {

CullEntry entry(u32 id, Vector3 centre, f32 radius, u8 flags = CullEntry::VISIBLE) {
  CullEntry e = {};
  e.owner_type = 2;
  e.owner_handle = id;
  e.world.v[0] = e.world.v[5] = e.world.v[10] = e.world.v[15] = 1.f;
  e.world.v[12] = centre.x;
  e.world.v[13] = centre.y;
  e.world.v[14] = centre.z;
  e.radius = radius;
  e.flags = flags;
  return e;
}

// Thread registries take their records from the process-wide "thread" allocator, made once for
// the run as the program makes it, before the thread fixture counts what it holds.
struct ThreadAllocatorMade {
  ThreadAllocatorMade() {
    if (!thread_allocator())
      create_thread_allocator();
  }
};

// The camera at the origin looking down +y, 90 degrees both ways, from 1 to 101: a sphere is
// outside when its centre lies further than its radius beyond one plane.
class CullingTest : private ThreadAllocatorMade, public ThreadTest {
protected:
  CullingTest() : camera(1.f, 101.f, 3.14159265f / 2, 1.f) { camera.update_projection(1.f, 1.f, 1.f); }

  // Culls the list with `workers` pool threads besides this one.
  std::vector<CullEntry> cull(CullingList& list, u32 workers) {
    ThreadPool pool(workers, registry, profiler);
    pool.add_thread(u32(current_thread_id()));
    JobManager jobs(pool);
    Vector<CullEntry> out(allocator);
    jobs.wait(list.frustum_cull(jobs, camera.planes, out));
    return std::vector<CullEntry>(out.begin(), out.end());
  }

  RenderCamera camera;
};

TEST_F(CullingTest, KernelTable) {
  const struct {
    Vector3 centre;
    f32 radius;
    bool inside;
  } cases[] = {
      {{0, 10, 0}, 1, true},      {{0, -5, 0}, 1, false},     {{0, 0.5f, 0}, 1, true},  // across the near plane
      {{0, -0.5f, 0}, 1, false},  {{0, 101.5f, 0}, 1, true},  {{0, 102.5f, 0}, 1, false},
      {{11, 10, 0}, 1, true},     {{12, 10, 0}, 1, false},    {{-12, 10, 0}, 1, false},
      {{0, 10, 11}, 1, true},     {{0, 10, -12}, 1, false},   {{0, 10, 12}, 1, false},
      {{0, -50, 0}, 60, true},  // a huge sphere around the eye
  };
  CullingList list(allocator);
  for (u32 i = 0; i < std::size(cases); ++i)
    // Half of them come in marked inside by an earlier culling: the mark must be recomputed.
    list.add(entry(i, cases[i].centre, cases[i].radius, u8(CullEntry::VISIBLE | (i % 2 ? CullEntry::IN_FRUSTUM : 0))),
             {nullptr, 0});
  const auto out = cull(list, 0);
  ASSERT_EQ(out.size(), std::size(cases));
  for (u32 i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bool(out[i].flags & CullEntry::IN_FRUSTUM), cases[i].inside);
    EXPECT_TRUE(out[i].flags & CullEntry::VISIBLE);
    EXPECT_EQ(out[i].owner_handle, i);
    EXPECT_EQ(out[i].world.v[13], cases[i].centre.y);
  }
}

TEST_F(CullingTest, ASphereThatLeavesIsDroppedNextFrame) {
  CullingList list(allocator);
  list.add(entry(3, {0, 10, 0}, 1), {nullptr, 0});
  list.entry(0).flags |= CullEntry::IN_FRUSTUM;  // the output of the frame before, fed back
  EXPECT_TRUE(cull(list, 0)[0].flags & CullEntry::IN_FRUSTUM);
  list.entry(0).world.v[13] = -10.f;
  EXPECT_FALSE(cull(list, 0)[0].flags & CullEntry::IN_FRUSTUM);
}

// Many entries over several workers come out as the serial evaluation says, each in its place.
TEST_F(CullingTest, ChunksOnWorkersCoverEveryEntryOnce) {
  CullingList list(allocator);
  std::vector<bool> expected;
  for (u32 i = 0; i < 5000; ++i) {
    const f32 x = f32(i % 100) - 50.f, y = f32(i / 100) * 3.f - 20.f;
    list.add(entry(i, {x, y, 0}, 0.5f), {nullptr, 0});
    expected.push_back(y >= 0.5f && y <= 101.5f && std::fabs(x) - y <= 0.5f * std::sqrt(2.f));
  }
  for (u32 workers : {2u, 6u}) {
    const auto out = cull(list, workers);
    ASSERT_EQ(out.size(), expected.size());
    u32 wrong = 0;
    for (u32 i = 0; i < out.size(); ++i)
      wrong += out[i].owner_handle != i || bool(out[i].flags & CullEntry::IN_FRUSTUM) != expected[i];
    EXPECT_EQ(wrong, 0u) << workers << " workers";
  }
}

using CullingListTest = TracedTest;

TEST_F(CullingListTest, RemovalMovesTheLastEntryAndUnknownIdsAreFatal) {
  CullingList list(allocator);
  list.add(entry(5, {0, 0, 0}, 1), {nullptr, 5});
  list.add(entry(9, {0, 0, 0}, 1), {nullptr, 9});
  list.add(entry(2, {0, 0, 0}, 1), {nullptr, 2});
  list.remove(9);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.entry(1).owner_handle, 2u);
  EXPECT_EQ(list.owner(1).node, 2u);
  EXPECT_EQ(list.position(2), 1u);
  EXPECT_FALSE(list.has(9));
  list.set_flag(2, false);
  EXPECT_EQ(list.entry(1).flags, 0);
  EXPECT_EQ(list.entry(0).flags, CullEntry::VISIBLE);
  list.set_flag(2, true);
  EXPECT_EQ(list.entry(1).flags, CullEntry::VISIBLE);

  EXPECT_FATAL(list.remove(9), "CullingList::remove of object 9, which the list does not hold");
  EXPECT_FATAL(list.set_flag(9, true), "CullingList::set_flag of object 9, which the list does not hold");
  EXPECT_FATAL(list.remove(100), "CullingList::remove of object 100, which the list does not hold");
  list.remove(2);  // the last entry
  list.remove(5);
  EXPECT_EQ(list.size(), 0u);
  EXPECT_FATAL(list.remove(5), "CullingList::remove of object 5, which the list does not hold");
}

TEST_F(CullingListTest, GatherTakesOnlyChangedNodes) {
  Matrix4x4 nodes[3] = {};
  for (u32 i = 0; i < 3; ++i)
    nodes[i].v[12] = f32(i);
  RenderSceneGraph a(allocator, 3, nodes), b(allocator, 3, nodes);
  a.clear_changes();
  b.clear_changes();
  struct {
    RenderSceneGraph::PoseHead head;
    RenderSceneGraph::PoseRecord record;
  } pose = {{{1, 0}, 1, 16}, {nodes[2], 1, {}}};
  pose.record.world.v[12] = 42.f;
  a.apply_pose(&pose);  // node 1 of a changes; b does not change at all

  CullingList list(allocator);
  list.add(entry(0, {0, 0, 0}, 1), {&a, 0});
  list.add(entry(1, {0, 0, 0}, 1), {&a, 1});
  list.add(entry(2, {0, 0, 0}, 1), {&b, 1});
  list.add(entry(3, {0, 0, 0}, 1), {&a, 1});
  list.gather_visible_transforms();
  EXPECT_EQ(list.entry(0).world.v[12], 0.f);
  EXPECT_EQ(list.entry(1).world.v[12], 42.f);
  EXPECT_EQ(list.entry(2).world.v[12], 0.f);
  EXPECT_EQ(list.entry(3).world.v[12], 42.f);
}

}  // namespace
}  // namespace tundra::test
