#pragma once

// A plain blocking TCP connection to a port on this machine, for tools in tests and benchmarks
// that play a console peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net/socket.h"

namespace tundra::test {

// A socket connected to the loopback port, or -1 when nothing accepted the connection there.
inline int connect_loopback(u32 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS);
  addr.sin_port = htons(u16(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
    return fd;
  if (fd >= 0)
    ::close(fd);
  return -1;
}

}  // namespace tundra::test
