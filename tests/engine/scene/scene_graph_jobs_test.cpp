#include <cstring>
#include <vector>

#include "engine/scene/scene_graph.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "foundation/thread/workload.h"
#include "tests/foundation/thread/thread_fixture.h"

namespace tundra::test {
namespace {

// Thread registries take their records from the process-wide "thread" allocator, made once for
// the run as the program makes it, before the thread fixture counts what it holds.
struct ThreadAllocatorMade {
  ThreadAllocatorMade() {
    if (!thread_allocator())
      create_thread_allocator();
  }
};

class SceneGraphJobsTest : private ThreadAllocatorMade, public ThreadTest {};

enum Stream : i32 { GRAPHS = 0, POSES = 1, POSED = 2, CHANGES = 3 };

// One graph per item, as the world updates its units: node 0 takes the item's pose when the frame
// poses them, then the graph is updated and hands out its change record.
void update_graphs_kernel(WorkloadStreams streams) {
  const WorkloadStream& graphs = streams.input(GRAPHS);
  const WorkloadStream& poses = streams.input(POSES);
  const WorkloadStream& changes = streams.output(CHANGES);
  const bool posed = *static_cast<const u8*>(streams.input(POSED).data);
  for (u32 i = 0; i < streams.count(); ++i) {
    SceneGraph* graph = static_cast<SceneGraph**>(graphs.data)[i];
    if (posed)
      graph->node(0).set_local_pose(static_cast<const Matrix4x4*>(poses.data)[i]);
    graph->update_world(static_cast<SceneGraphChanges*>(changes.data) + i);
  }
}

Matrix4x4 jobs_translation(f32 x, f32 y, f32 z) {
  Matrix4x4 m = {};
  m.v[0] = m.v[5] = m.v[10] = m.v[15] = 1.f;
  m.v[12] = x;
  m.v[13] = y;
  m.v[14] = z;
  return m;
}

// 2,000 graphs of 30 nodes updated on three pool threads and this one come out as the same
// graphs updated one after another here, and hand out the same change records.
TEST_F(SceneGraphJobsTest, GraphsUpdatedOnPoolThreadsMatchTheSerialUpdate) {
  constexpr u32 GRAPH_COUNT = 2000, NODES = 30;
  // Node 0 the root; node n hangs under node (n - 1) / 2, turned a little and moved along x.
  std::vector<int> source(NODES);
  SceneGraphBuilder builder(allocator);
  for (u32 n = 0; n < NODES; ++n) {
    builder.add_node(&source[n], n ? &source[(n - 1) / 2] : nullptr, "node");
    Matrix4x4 m = jobs_translation(1.f + f32(n) * 0.1f, 0.5f, 0);
    m.v[0] = m.v[5] = 0.8f;
    m.v[1] = 0.6f;
    m.v[4] = -0.6f;
    builder.set_local_transform(&source[n], m);
  }
  SceneGraph model(allocator);
  builder.build(model);
  model.node(NODES - 1).set_local_pose(jobs_translation(0, 0, 1));  // left dirty from before

  std::vector<SceneGraph*> graphs(GRAPH_COUNT), serial(GRAPH_COUNT);
  std::vector<Matrix4x4> poses(GRAPH_COUNT);
  for (u32 i = 0; i < GRAPH_COUNT; ++i) {
    graphs[i] = allocator.make_new<SceneGraph>(model);
    serial[i] = allocator.make_new<SceneGraph>(model);
    poses[i] = jobs_translation(f32(i), f32(i % 7), -f32(i % 13));
  }

  ThreadPool pool(3, registry, profiler);
  pool.add_thread(u32(current_thread_id()));
  JobManager jobs(pool);
  // The first frame moves every root; the second has nothing to do.
  for (u32 frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    const u8 posed = frame == 0;
    std::vector<SceneGraphChanges> changes(GRAPH_COUNT), expected(GRAPH_COUNT);
    Workload w("scene_graph_update_job", 0);
    w.set_kernel(update_graphs_kernel);
    w.set_count(GRAPH_COUNT);
    w.streams().set_input(GRAPHS, {graphs.data(), GRAPH_COUNT, sizeof(SceneGraph*)});
    w.streams().set_input(POSES, {poses.data(), GRAPH_COUNT, sizeof(Matrix4x4)});
    w.streams().set_input(POSED, {const_cast<u8*>(&posed), 1, 0});
    w.streams().set_output(CHANGES, {changes.data(), GRAPH_COUNT, sizeof(SceneGraphChanges)});
    jobs.wait(jobs.run(w));

    for (u32 i = 0; i < GRAPH_COUNT; ++i) {
      if (posed)
        serial[i]->node(0).set_local_pose(poses[i]);
      serial[i]->update_world(&expected[i]);
    }
    u32 wrong = 0;
    for (u32 i = 0; i < GRAPH_COUNT; ++i) {
      wrong += memcmp(graphs[i]->world.data(), serial[i]->world.data(), NODES * sizeof(Matrix4x4)) != 0;
      wrong += memcmp(&changes[i], &expected[i], sizeof(SceneGraphChanges)) != 0;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(expected[GRAPH_COUNT - 1].changed, posed ? 1 : 0);
    EXPECT_EQ(graphs[GRAPH_COUNT - 1]->world[0].v[12], f32(GRAPH_COUNT - 1));
  }
  for (u32 i = 0; i < GRAPH_COUNT; ++i) {
    allocator.make_delete(graphs[i]);
    allocator.make_delete(serial[i]);
  }
}

}  // namespace
}  // namespace tundra::test
