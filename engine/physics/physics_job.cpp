/*
 * Runs one chunk of physics tasks; the stream holds pointers, so the tasks themselves are not
 * copied.
 */
#include "engine/physics/physics_job.h"

namespace tundra {

void physics_job(WorkloadStreams streams) {
  const WorkloadStream& tasks = streams.input(PHYSICS_JOB_TASKS);
  if (!tasks.data)
    return;
  auto* const* task = static_cast<PhysicsTask* const*>(tasks.data);
  for (u32 i = 0; i < streams.count(); ++i)
    task[i]->execute();
}

}  // namespace tundra
