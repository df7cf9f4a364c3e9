#pragma once

#include "foundation/thread/workload_streams.h"
#include "platform/os/dynamic_library.h"

namespace tundra {

// Job modules: shared libraries named after their job ("<job>_linux_dev.so", beside the
// executable), each exporting a kernel "update_kernel". A job name maps to a small index; its
// module is loaded the first time the name is asked for and stays loaded until the process ends.
// Used from the main thread only (no lock).
class DllRepository {
public:
  static constexpr u32 MAX_JOBS = 20;

  // The index of the job name (static text, not copied), loading its module when the name is new.
  u32 index(const char* job_name);
  // The job's kernel.
  WorkloadKernel kernel(u32 i);
  // Whether the job's module loaded with its kernel (a failed load was reported once, by index).
  bool loaded(u32 i) const { return i < _num_jobs && _job_functions[i]; }

private:
  void load(u32 i);

  u32 _num_jobs = 0;
  const char* _names[MAX_JOBS] = {};
  LibraryHandle _dlls[MAX_JOBS] = {};
  WorkloadKernel _job_functions[MAX_JOBS] = {};
};

// The process-wide repository.
DllRepository& dll_repository();

}  // namespace tundra
