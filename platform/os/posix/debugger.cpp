#include "platform/os/debugger.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tundra {

namespace {

struct SinkState {
  std::atomic<DebuggerOutputSink> sink{nullptr};
  std::atomic<void*> user{nullptr};
};
SinkState g_sink;

}  // namespace

bool debugger_attached() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f)
    return false;
  char line[256];
  bool attached = false;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "TracerPid:", 10) == 0) {
      attached = atoi(line + 10) != 0;
      break;
    }
  }
  fclose(f);
  return attached;
}

void debug_break() {
  if (debugger_attached()) {
    raise(SIGTRAP);
    return;
  }
  // The status a shell reports for a process killed by SIGTRAP.
  exit_process_immediately(128 + SIGTRAP);
}

void debugger_output(const char* text) {
  DebuggerOutputSink sink = g_sink.sink.load(std::memory_order_acquire);
  if (sink)
    sink(g_sink.user.load(std::memory_order_acquire), text);
}

void set_debugger_output_sink(DebuggerOutputSink sink, void* user) {
  g_sink.user.store(user, std::memory_order_release);
  g_sink.sink.store(sink, std::memory_order_release);
}

void exit_process_immediately(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

}  // namespace tundra
