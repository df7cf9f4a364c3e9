// The animation job module: the animation player loads it by its job name "job_pose_driver" and
// runs its one export as the kernel of its per-frame workload. The job system passes the chunk's
// descriptor as one pointer.
#include "job_modules/pose_driver/animation_player_kernel.h"

extern "C" __attribute__((visibility("default"))) void update_kernel(const tundra::JobChunk* chunk) {
  tundra::animation_player_kernel(*chunk);
}
