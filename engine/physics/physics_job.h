#pragma once

#include "foundation/thread/workload_streams.h"

namespace tundra {

// Physics work that may run on any pool thread.
class PhysicsTask {
public:
  virtual void execute() = 0;

protected:
  ~PhysicsTask() = default;
};

// The input stream of a "physics_job" workload: one PhysicsTask* per item.
constexpr i32 PHYSICS_JOB_TASKS = 0;

// The kernel of the "physics_job" workload: executes each task of the chunk, in order. A
// workload without its task stream is fatal.
void physics_job(WorkloadStreams streams);

}  // namespace tundra
