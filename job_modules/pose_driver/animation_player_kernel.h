#pragma once

#include "foundation/thread/workload_stream.h"

namespace tundra {

// The animation player's kernel: for each AnimationPlayerJobInput record of the chunk (input
// stream uid 0) it advances the record's decode state to the record's time, writes every track's
// position and rotation into the pose, replaces track 0 by the root's motion since the previous
// update, and starts a looping animation over once its time passed the length; the matching
// AnimationPlayerJobOutput record (output stream uid 1) gets the new time, cursor and loop count.
// Records are independent; nothing is allocated, locked or reported. A chunk without both
// streams is left alone, and a record without tracks writes no pose.
//
// The job module exports it as "update_kernel"; tests compile this source to run it in-process.
void animation_player_kernel(const JobChunk& chunk);

}  // namespace tundra
