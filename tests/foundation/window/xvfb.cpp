/*
 * Starts an Xvfb process and learns its display through a pipe. The constructor passes the write
 * end's number to the server, then reads digits until a newline, end of file or a timeout, so
 * "99\n" becomes ":99". The destructor ends the server by the process id kept from the spawn.
 */
#include "tests/foundation/window/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/patience.h"

extern char** environ;

namespace tundra::test {

Xvfb::Xvfb(const char* screen) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    _error = "pipe failed";
    return;
  }
  // The server writes its display number to this descriptor once it accepts connections.
  const int write_fd = fcntl(fds[1], F_DUPFD, 10);
  // The F_DUPFD copy lacks close-on-exec, so it alone survives into the server.
  close(fds[1]);
  const std::string fd_text = std::to_string(write_fd);
  const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen,
                        "-nolisten", "tcp", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&_pid, "Xvfb", &actions, nullptr,
                                   const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy closed, a server that exits early gives end of file instead of a full
  // timeout.
  close(write_fd);
  if (spawned != 0) {
    _pid = -1;
    close(fds[0]);
    _error = std::string("cannot run Xvfb: ") + strerror(spawned);
    return;
  }
  std::string number;
  pollfd p = {fds[0], POLLIN, 0};
  // A loaded machine may take many seconds to start the server.
  while (poll(&p, 1, int(PATIENCE_SECONDS * 1000)) == 1) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n')
      break;
    number += c;
  }
  close(fds[0]);
  if (number.empty())
    _error = "Xvfb did not report a display";
  else
    _display = ":" + number;
}

Xvfb::~Xvfb() {
  // kill would take -1 as every process it may signal and 0 as the caller's process group.
  if (_pid <= 0)
    return;
  kill(_pid, SIGTERM);
  int status;
  waitpid(_pid, &status, 0);
}

}  // namespace tundra::test
