#include "platform/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

// The process groups of the commands started, each led by its shell: a slot holds the group's id
// (its shell's process id), 0 when free. A group is known until none of its processes is left, a
// command the shell left running in the background included. g_pipes holds the shells of
// start_shell_pipe not yet waited for: anyone may wait for one once it has ended (its handle may
// have been dropped unclosed); run_shell_command's are waited for by their caller alone.
constexpr int CHILD_SLOTS = 256;
std::atomic<int> g_groups[CHILD_SLOTS];
std::atomic<int> g_pipes[CHILD_SLOTS];

bool enter_child(std::atomic<int>* slots, int pid) {
  for (int i = 0; i < CHILD_SLOTS; ++i) {
    int free = 0;
    if (slots[i].compare_exchange_strong(free, pid))
      return true;
  }
  return false;
}

void leave_child(std::atomic<int>* slots, int pid) {
  for (int i = 0; i < CHILD_SLOTS; ++i) {
    int held = pid;
    if (slots[i].compare_exchange_strong(held, 0))
      return;
  }
}

// Waits for the shells of pipes that have ended, and forgets the groups none of whose processes
// is left; whether a group's slot is free then.
bool forget_ended_children() {
  for (int i = 0; i < CHILD_SLOTS; ++i) {
    const int pid = g_pipes[i].load();
    int status;
    if (pid > 0 && waitpid(pid, &status, WNOHANG) != 0)
      leave_child(g_pipes, pid);
  }
  bool free = false;
  for (int i = 0; i < CHILD_SLOTS; ++i) {
    const int group = g_groups[i].load();
    if (group > 0 && kill(-group, 0) != 0 && errno == ESRCH)
      leave_child(g_groups, group);
    free = free || g_groups[i].load() == 0;
  }
  return free;
}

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

// Starts "/bin/sh -c command" as system() starts it (the signals the program handles at their
// defaults, none blocked), in a process group of its own, with the file actions given; its process
// id, or -1 with errno set.
pid_t spawn_shell(const char* command, const posix_spawn_file_actions_t* actions) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, SHELL, actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    errno = spawned;
    return -1;
  }
  return pid;
}

// Waits for the shell; a request to end the program meanwhile stops its process group (SIGTERM,
// SIGKILL a second later).
int wait_for_shell(pid_t pid) {
  const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  u64 stopped_at = 0;
  while (!child_ended(pid, pidfd, LOOK_MILLISECONDS, status)) {
    if (!termination_requested())
      continue;
    if (stopped_at == 0) {
      kill(-pid, SIGTERM);
      stopped_at = performance_counter();
    } else if (counter_seconds(stopped_at, performance_counter()) > 1.0) {
      kill(-pid, SIGKILL);
    }
  }
  if (pidfd >= 0)
    close(pidfd);
  return status;
}

}  // namespace

void ignore_broken_pipes() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

int run_shell_command(const char* command) {
  if (!command)
    return access(SHELL, X_OK) == 0 ? 1 : 0;
  if (!forget_ended_children())
    return -1;
  const pid_t pid = spawn_shell(command, nullptr);
  if (pid < 0)
    return -1;
  enter_child(g_groups, pid);
  // The group stays known after the wait while what the shell left running runs.
  return wait_for_shell(pid);
}

int start_shell_pipe(const char* command, bool command_writes, int* fd) {
  if (!forget_ended_children()) {
    errno = EAGAIN;
    return -1;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    return -1;
  // ends[0] is read, ends[1] written: the command's end becomes its standard output or input.
  const int theirs = command_writes ? ends[1] : ends[0], ours = command_writes ? ends[0] : ends[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs, command_writes ? STDOUT_FILENO : STDIN_FILENO);
  const pid_t pid = spawn_shell(command, &actions);
  const int error = errno;
  posix_spawn_file_actions_destroy(&actions);
  close(theirs);
  if (pid < 0) {
    close(ours);
    errno = error;
    return -1;
  }
  enter_child(g_groups, pid);
  enter_child(g_pipes, pid);
  *fd = ours;
  return pid;
}

int wait_shell_pipe(int pid) {
  const int status = wait_for_shell(pid);
  leave_child(g_pipes, pid);
  return status;
}

void stop_shell_pipe(int pid) {
  kill(-pid, SIGKILL);
  wait_shell_pipe(pid);
}

void stop_child_processes(bool patient) {
  bool any = false;
  for (int i = 0; i < CHILD_SLOTS; ++i)
    if (const int group = g_groups[i].load(); group > 0)
      any = kill(-group, patient ? SIGTERM : SIGKILL) == 0 || any;
  if (!patient || !any)
    return;
  // The groups that end within a second are left to end as they choose.
  for (const u64 begin = performance_counter(); counter_seconds(begin, performance_counter()) < 1.0;) {
    forget_ended_children();
    bool running = false;
    for (int i = 0; i < CHILD_SLOTS; ++i)
      running = running || g_groups[i].load() > 0;
    if (!running)
      return;
    sleep_milliseconds(10);
  }
  for (int i = 0; i < CHILD_SLOTS; ++i)
    if (const int group = g_groups[i].load(); group > 0)
      kill(-group, SIGKILL);
}

}  // namespace tundra
