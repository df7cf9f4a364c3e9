/*
 * Gives the process a network namespace of its own and brings its loopback up. It first tries to
 * unshare the network directly, then together with a user namespace. The outcome is kept in one
 * flag for tests to ask about later.
 */
#include "tests/support/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tundra::test {

namespace {

bool g_entered = false;

bool write_text(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  // The text goes out in a single write, because the kernel takes an id map only whole.
  const ssize_t n = ::write(fd, text, strlen(text));
  ::close(fd);
  return n == ssize_t(strlen(text));
}

// Without the right to make a network namespace (not root), a user namespace that maps this user
// to its root gives it.
bool unshare_as_user() {
  // Read before the unshare: until the maps are written, the new namespace shows the overflow ids
  // instead.
  const unsigned uid = getuid(), gid = getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return false;
  char map[64];
  // An unprivileged process may write gid_map only after setgroups is denied.
  write_text("/proc/self/setgroups", "deny");
  // For user 1000 this is "0 1000 1": id 0 inside is 1000 outside, for one id.
  snprintf(map, sizeof map, "0 %u 1\n", uid);
  const bool users = write_text("/proc/self/uid_map", map);
  snprintf(map, sizeof map, "0 %u 1\n", gid);
  return users && write_text("/proc/self/gid_map", map);
}

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that setting IFF_UP keeps the others.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = short(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

}  // namespace

bool enter_private_network() {
  // Opened before the unshare, since afterwards this path names the new namespace and setns would
  // have no way back.
  const int machine_network = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  bool entered = ::unshare(CLONE_NEWNET) == 0 || unshare_as_user();
  if (!entered) {
    fprintf(stderr, "No private network namespace (%s): the tests share this machine's ports\n",
            strerror(errno));
  } else if (!loopback_up()) {
    fprintf(stderr, "No loopback in a private network namespace (%s): the tests share this "
                    "machine's ports\n", strerror(errno));
    if (machine_network < 0 || ::setns(machine_network, CLONE_NEWNET) != 0)
      fprintf(stderr, "and cannot go back to them (%s)\n", strerror(errno));
    entered = false;
  }
  if (machine_network >= 0)
    ::close(machine_network);
  g_entered = entered;
  return entered;
}

bool in_private_network() { return g_entered; }

}  // namespace tundra::test
