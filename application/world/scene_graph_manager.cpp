/*
 * Updates many units' scene graphs at once by running a kernel over chunks of the unit list on the
 * job manager. The unit pointers and the change masks are bound as parallel streams straight over
 * the caller's vectors, which works because update waits for the run to end before it returns.
 */
#include "application/world/scene_graph_manager.h"

#include "application/world/unit.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/job_manager.h"

namespace tundra {

SceneGraphManager::SceneGraphManager(JobManager* jobs) : _jobs(jobs), _workload("scene_graph_update_job", 0) {
  _workload.set_kernel(update_kernel);
}

void SceneGraphManager::update(const Vector<Unit*>& units, Vector<ChangeMask>& out) {
  ProfilerScope scope("SceneGraphManager::update");
  const u32 n = units.size();
  // Sized before the streams are bound, since the output stream keeps the raw data pointer.
  out.resize(n);
  if (n == 0)
    return;
  WorkloadStreams streams = _workload.streams();
  streams.set_input(UNITS, {const_cast<Unit**>(units.data()), n, sizeof(Unit*)});
  streams.set_output(MASKS, {out.data(), n, sizeof(ChangeMask)});
  _workload.set_count(n);
  _jobs->wait(_jobs->run(_workload));
}

void SceneGraphManager::update_kernel(WorkloadStreams streams) {
  Unit* const* units = static_cast<Unit* const*>(streams.input(UNITS).data);
  ChangeMask* masks = static_cast<ChangeMask*>(streams.output(MASKS).data);
  if (!units || !masks)
    return;  // a stream was missing (reported)
  const u32 n = streams.count();
  for (u32 i = 0; i < n; ++i)
    units[i]->_scene_graph.update_world(&masks[i]);
}

}  // namespace tundra
