/*
 * Maps job names to kernels: index finds or adds a name's entry, load fills a new entry from its
 * shared library, and kernel reads the stored pointer.
 */
#include "foundation/thread/dll_repository.h"

#include <cstring>

#include "foundation/collection/string.h"
#include "foundation/error/error.h"
#include "foundation/memory/temp_allocator.h"

namespace tundra {

namespace {
constinit DllRepository g_dll_repository;
}

DllRepository& dll_repository() { return g_dll_repository; }

u32 DllRepository::index(const char* job_name) {
  for (u32 i = 0; i < _num_jobs; ++i) {
    if (strcmp(_names[i], job_name) == 0)
      return i;
  }
  XASSERT_MSG(_num_jobs < MAX_JOBS, "Too many job references");
  // With all 20 entries taken, a new name gets 20, for which loaded returns false.
  if (_num_jobs >= MAX_JOBS)
    return MAX_JOBS;
  const u32 i = _num_jobs++;
  _names[i] = job_name;
  _dlls[i] = nullptr;
  _job_functions[i] = nullptr;
  // The entry already counts, so a name whose module fails to load keeps its index and is not
  // tried again.
  load(i);
  return i;
}

WorkloadKernel DllRepository::kernel(u32 i) {
  // An index that was never handed out (a refused name) names no entry.
  XASSERT(i < _num_jobs);
  if (i >= _num_jobs)
    return nullptr;
  XASSERT(_job_functions[i] != 0);
  return _job_functions[i];
}

void DllRepository::load(u32 i) {
  XASSERT(_dlls[i] == 0);
  TempAllocator ta;
  String file(ta, _names[i]);
  file.append("_linux_dev.so");
  char directory[4096];
  executable_directory(directory, sizeof directory);
  // Nothing is inserted between directory and file name, so the directory must already end in a
  // separator.
  String path(ta, directory);
  path.append(file);
  _dlls[i] = load_library(path.c_str());
  if (!_dlls[i]) {
    XERROR("Could not load job %s", file.c_str());
    return;
  }
  _job_functions[i] = reinterpret_cast<WorkloadKernel>(library_symbol(_dlls[i], "update_kernel"));
  if (!_job_functions[i])
    XERROR("Could not load job %s", file.c_str());
}

}  // namespace tundra
