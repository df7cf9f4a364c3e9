#include "foundation/memory/memory_globals.h"

namespace tundra {

// The process body, run between building the allocator set and tearing it down.
int run() { return 0; }

}  // namespace tundra

// The allocator set comes first and goes last: nothing of the engine allocates before or after.
int main(int, char**) {
  tundra::memory_globals_init();
  const int result = tundra::run();
  tundra::memory_globals_shutdown();
  return result;
}
