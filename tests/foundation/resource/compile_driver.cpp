// A compile run as a process of its own, for tests that stop it at any point: compile_driver
// SOURCE DATA [FAIL_AT]. A fatal error ends it with exit status 255.
#include <cstdlib>

#include "foundation/error/error.h"
#include "foundation/memory/memory_globals.h"
#include "tests/foundation/resource/compile_run.h"

int main(int argc, char** argv) {
  if (argc < 3)
    return 2;
  tundra::memory_globals_init();
  tundra::set_error_mode(tundra::ERROR_MODE_EXIT);
  {
    tundra::DataCompiler compiler(argv[1], argv[2], "", "win32");
    tundra::test::compile_tree(compiler, argc > 3 ? tundra::u32(atoi(argv[3])) : 0);
  }
  tundra::memory_globals_shutdown();
  return 0;
}
