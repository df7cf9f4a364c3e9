#pragma once

#include "engine/scene/scene_graph.h"
#include "foundation/thread/workload.h"

namespace tundra {

class JobManager;
class Unit;

// The nodes one scene-graph update changed: one bit per node, then the graph's changed byte.
using ChangeMask = SceneGraphChanges;

// Recomputes the world matrices of a list of units' scene graphs in parallel
// ("scene_graph_update_job") and collects each unit's change mask.
class SceneGraphManager {
public:
  // Uids of the workload's streams.
  enum Stream : i32 { UNITS = 0, MASKS = 0 };

  explicit SceneGraphManager(JobManager* jobs);
  SceneGraphManager(const SceneGraphManager&) = delete;
  SceneGraphManager& operator=(const SceneGraphManager&) = delete;

  // Afterwards `out` has entry i for unit i, the nodes its graph's update changed, and every
  // graph has up-to-date world matrices. An empty list runs no work.
  void update(const Vector<Unit*>& units, Vector<ChangeMask>& out);

  // The kernel: for each unit of the chunk, its graph's update into its entry.
  static void update_kernel(WorkloadStreams streams);

private:
  JobManager* _jobs;
  Workload _workload;
};

}  // namespace tundra
