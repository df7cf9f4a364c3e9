#include "platform/os/debugger.h"
#include "platform/os/process.h"

#include <pthread.h>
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
  // The commands the program started go with it.
  stop_child_processes(false);
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

namespace {

struct LastWords {
  const char* text;
  std::atomic<bool> written{false};
};

void* write_last_words(void* data) {
  LastWords& w = *static_cast<LastWords*>(data);
  for (size_t left = strlen(w.text); left > 0;) {
    const ssize_t n = write(2, w.text, left);
    if (n <= 0)
      break;
    w.text += n;
    left -= size_t(n);
  }
  w.written.store(true, std::memory_order_release);
  return nullptr;
}

}  // namespace

void exit_process_without_locks(int status, const char* text) {
  // The commands the program started go with it.
  stop_child_processes(false);
  // Written by a thread of its own: standard error may be a pipe nobody reads, where the write
  // would wait for ever. The process ends once it is written, or a moment later without it.
  static LastWords words;
  words.text = text;
  pthread_t writer;
  if (pthread_create(&writer, nullptr, write_last_words, &words) == 0) {
    for (int i = 0; i < 100 && !words.written.load(std::memory_order_acquire); ++i)
      usleep(2000);
  }
  _exit(status);
}

}  // namespace tundra
