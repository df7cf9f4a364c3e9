#pragma once

// What a process waits for: a lock of lock_file (platform/os/file.h) that another holds. The
// kernel's table of locks lists each waiting request with an arrow, its process and the file's
// device and inode ("1: -> FLOCK  ADVISORY  WRITE 4321 fe:00:1234 0 EOF"), so a test can wait for
// the moment a process blocks on a lock instead of sleeping and hoping it has.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/os/clock.h"
#include "tests/support/engine_process.h"
#include "tests/support/patience.h"

namespace tundra::test {

// Whether the process waits for a lock on the file.
inline bool waits_for_lock(pid_t pid, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return false;
  char file[64];
  snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  const std::string waiter = " " + std::to_string(pid) + " " + file + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find(" -> ") != std::string::npos && line.find(waiter) != std::string::npos)
      return true;
  return false;
}

// Waits until the process waits for a lock on the file, while it runs (within the patience of
// tests); whether it came to.
inline bool wait_until_waiting_for_lock(EngineProcess& process, const std::string& path) {
  const u64 start = performance_counter();
  while (!waits_for_lock(process.pid(), path)) {
    if (!process.running() || counter_seconds(start, performance_counter()) > PATIENCE_SECONDS)
      return false;
    sleep_milliseconds(10);
  }
  return true;
}

}  // namespace tundra::test
