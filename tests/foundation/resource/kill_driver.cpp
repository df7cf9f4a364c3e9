// A complete compile run with the program's compilers, as a process of its own that stops itself
// with SIGKILL at a chosen file write: kill_driver SOURCE DATA BUNDLES [WHEN WHAT N].
//
// Every file of the data and bundle directories is published by a rename, so the renames mark
// the run's steps. With WHEN "before" or "after" the process kills itself just before or just
// after the N-th rename (from 1) onto a WHAT: "numbered" (a numbered resource file), "bundle" (a
// bundle file), or a file name (for example "strings.txt" or "exploded_database.db"). A run that
// never gets there ends normally, with status 0. A fatal error ends it with status 255.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/error/error.h"
#include "foundation/memory/memory_globals.h"
#include "tests/foundation/resource/resource_test_support.h"

namespace {

std::string g_bundles;
std::string g_when, g_what;
int g_count = 0;
int g_seen = 0;

bool all_of(const char* text, const char* digits) {
  if (*text == 0)
    return false;
  for (; *text; ++text)
    if (!strchr(digits, *text))
      return false;
  return true;
}

bool is_target(const char* to) {
  const char* slash = strrchr(to, '/');
  const char* base = slash ? slash + 1 : to;
  if (g_what == "numbered")
    return all_of(base, "0123456789");
  if (g_what == "bundle")
    return strncmp(to, g_bundles.c_str(), g_bundles.size()) == 0 &&
           all_of(base, "0123456789abcdef");
  return g_what == base;
}

}  // namespace

// Stands in for the C library's rename in this program alone.
extern "C" int rename(const char* from, const char* to) {
  const bool hit = !g_what.empty() && is_target(to) && ++g_seen == g_count;
  if (hit && g_when == "before")
    kill(getpid(), SIGKILL);
  const int result = renameat(AT_FDCWD, from, AT_FDCWD, to);
  if (hit && g_when == "after")
    kill(getpid(), SIGKILL);
  return result;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 7)
    return 2;
  g_bundles = argv[3];
  if (argc == 7) {
    g_when = argv[4];
    g_what = argv[5];
    g_count = atoi(argv[6]);
  }
  using namespace tundra;
  memory_globals_init();
  set_error_mode(ERROR_MODE_EXIT);
  {
    DataCompiler compiler(argv[1], argv[2], argv[3], "win32");
    test::add_program_compilers(compiler);
    compiler.compile();
  }
  memory_globals_shutdown();
  return 0;
}
