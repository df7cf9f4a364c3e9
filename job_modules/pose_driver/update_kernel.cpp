// The animation job module: the animation player loads it by its job name "job_pose_driver" and
// runs its one export as the kernel of its per-frame workload; it reads the chunk's descriptor as
// plain data.
#include "job_modules/pose_driver/update_kernel.h"

#include "job_modules/pose_driver/animation_player_kernel.h"

void update_kernel(tundra::WorkloadStreams streams) { tundra::animation_player_kernel(*streams.chunk()); }
