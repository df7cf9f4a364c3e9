#include "platform/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/os/clock.h"
#include "platform/os/termination.h"

extern char** environ;

namespace tundra {

namespace {

// /proc/self/cmdline: the arguments, each ending in a NUL. Read once, kept for the process.
struct Arguments {
  char* text = nullptr;
  u32 size = 0;
  const char** list = nullptr;
  u32 count = 0;
};

const Arguments& arguments() {
  static Arguments args;
  static std::once_flag once;
  std::call_once(once, [] {
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return;
    u32 capacity = 4096;
    char* text = static_cast<char*>(malloc(capacity));
    u32 size = 0;
    for (;;) {
      if (size == capacity) {
        capacity *= 2;
        text = static_cast<char*>(realloc(text, capacity));
      }
      const ssize_t got = ::read(fd, text + size, capacity - size);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      size += u32(got);
    }
    ::close(fd);
    u32 count = 0;
    for (u32 i = 0; i < size; ++i)
      count += text[i] == 0 ? 1 : 0;
    if (size > 0 && text[size - 1] != 0)
      ++count;  // a last argument without its NUL (the text was cut short)
    const char** list = static_cast<const char**>(malloc(sizeof(char*) * (count + 1)));
    // Room for a NUL after a cut last argument.
    text = static_cast<char*>(realloc(text, size + 1));
    text[size] = 0;
    u32 n = 0;
    for (u32 i = 0; i < size; i += u32(strlen(text + i)) + 1)
      list[n++] = text + i;
    args = {text, size, list, n};
  });
  return args;
}

}  // namespace

u32 process_argument_count() { return arguments().count; }

const char* process_argument(u32 i) { return i < arguments().count ? arguments().list[i] : ""; }

namespace {

constexpr const char* SHELL = "/bin/sh";
// How often the wait looks at the termination request.
constexpr int LOOK_MILLISECONDS = 50;

// Waits for the child up to the milliseconds; true (and its status) once it has ended.
bool child_ended(pid_t pid, int pidfd, int milliseconds, int& status) {
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    if (poll(&p, 1, milliseconds) == 0)
      return false;
  }
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return true;
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0) {
      status = -1;
      return true;
    }
    if (pidfd < 0)
      sleep_milliseconds(u32(milliseconds < 10 ? milliseconds : 10));
    return false;
  }
}

}  // namespace

int run_shell_command(const char* command) {
  if (!command)
    return access(SHELL, X_OK) == 0 ? 1 : 0;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The command starts as system() starts it: the signals the program handles at their defaults,
  // none blocked.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, SHELL, nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0)
    return -1;
  const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  u64 stopped_at = 0;
  while (!child_ended(pid, pidfd, LOOK_MILLISECONDS, status)) {
    if (!termination_requested())
      continue;
    if (stopped_at == 0) {
      kill(pid, SIGTERM);
      stopped_at = performance_counter();
    } else if (counter_seconds(stopped_at, performance_counter()) > 1.0) {
      kill(pid, SIGKILL);
    }
  }
  if (pidfd >= 0)
    close(pidfd);
  return status;
}

}  // namespace tundra
