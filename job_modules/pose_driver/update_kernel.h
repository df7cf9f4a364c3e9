#pragma once

#include <type_traits>

#include "foundation/thread/workload_stream.h"

// The module's one export. The job system calls it through a WorkloadKernel pointer; called
// through a pointer of another function type it would be undefined behaviour however alike the
// arguments are in registers, so its type is held to the kernels' own here.
extern "C" __attribute__((visibility("default"))) void update_kernel(tundra::WorkloadStreams streams);

static_assert(std::is_same_v<decltype(&update_kernel), tundra::WorkloadKernel>);
