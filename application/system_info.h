#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// What the Application knows of the machine: the number of processors the process may run on,
// asked once.
class SystemInfo {
public:
  // The processors of the process's affinity set (so a start under taskset or in a restricted
  // cgroup counts only those), asked on first use and kept.
  u32 number_of_processors();

private:
  u32 _number_of_processors = 0;
};

}  // namespace tundra
