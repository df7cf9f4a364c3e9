#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/error/error.h"
#include "platform/os/file.h"

namespace tundra {

namespace {

// "a.b.c.d:port" of an address in host order.
struct AddressText {
  explicit AddressText(u32 address, u32 port) {
    snprintf(text, sizeof text, "%u.%u.%u.%u:%u", address >> 24, (address >> 16) & 0xFF,
             (address >> 8) & 0xFF, address & 0xFF, port);
  }
  char text[24];
};

// The address a socket is bound to, for reports about it.
AddressText local_address(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    return AddressText(0, 0);
  return AddressText(ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port));
}

}  // namespace

// BSD sockets need no start-up; the calls stay so the program's start and end read the same on
// every system.
void init_network() {}
void shutdown_network() {}

Socket::Socket() : _socket(INVALID) {}

Socket::Socket(u32 type) : _socket(INVALID) {
  if (type == TCP)
    _socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  else if (type == UDP)
    _socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  else
    XERROR("Unsupported socket type.");
  XASSERT_MSG(_socket != INVALID, "Cannot create a %s socket: %s", type == UDP ? "UDP" : "TCP",
              system_error_text());
}

Socket::~Socket() { close(); }

Socket& Socket::operator=(Socket&& other) {
  if (&other != this) {
    close();
    _socket = other._socket;
    other.release();
  }
  return *this;
}

void Socket::close() {
  if (_socket == INVALID)
    return;
  const int fd = int(_socket);
  _socket = INVALID;
  // Linux releases the descriptor even when close is interrupted, so EINTR is no failure.
  if (::close(fd) != 0 && errno != EINTR)
    XERROR("Close socket failed: %s", system_error_text());
}

void Socket::set_blocking(bool blocking) {
  int non_blocking = blocking ? 0 : 1;
  const int result = ::ioctl(int(_socket), FIONBIO, &non_blocking);
  XASSERT_MSG(result >= 0, "Cannot make the socket of %s %s: %s", local_address(int(_socket)).text,
              blocking ? "blocking" : "non-blocking", system_error_text());
}

void Socket::set_reuse_address(bool reuse) {
  const int value = reuse ? 1 : 0;
  const int result = ::setsockopt(int(_socket), SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
  XASSERT_MSG(result >= 0, "Cannot set address reuse on the socket of %s: %s",
              local_address(int(_socket)).text, system_error_text());
}

namespace {

int bind_socket(int fd, const SocketAddress& address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address.address);
  addr.sin_port = htons(address.port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
}

}  // namespace

void Socket::bind(const SocketAddress& address) {
  const int result = bind_socket(int(_socket), address);
  XASSERT_MSG(result >= 0, "Cannot bind %s: %s", AddressText(address.address, address.port).text,
              system_error_text());
}

bool Socket::bind_unless_in_use(const SocketAddress& address) {
  const int result = bind_socket(int(_socket), address);
  if (result < 0 && errno == EADDRINUSE)
    return false;
  XASSERT_MSG(result >= 0, "Cannot bind %s: %s", AddressText(address.address, address.port).text,
              system_error_text());
  return true;
}

u16 Socket::local_port() const {
  sockaddr_in addr{};
  socklen_t addr_size = sizeof(addr);
  const int result = ::getsockname(int(_socket), reinterpret_cast<sockaddr*>(&addr), &addr_size);
  XASSERT_MSG(result >= 0, "Cannot read the socket's address: %s", system_error_text());
  return ntohs(addr.sin_port);
}

bool Socket::listen(u32 backlog) {
  const int result = ::listen(int(_socket), int(backlog));
  XASSERT_MSG(result >= 0, "Cannot listen on %s: %s", local_address(int(_socket)).text,
              system_error_text());
  return true;
}

void Socket::accept(Socket& client, SocketAddress& peer) {
  // Close what client held first, so the accept's own error is the thread's last one.
  client.close();

  // Linux does not pass the listening socket's non-blocking mode on to accepted sockets.
  const int flags = ::fcntl(int(_socket), F_GETFL);
  const int accept_flags = SOCK_CLOEXEC | (flags >= 0 && (flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
  sockaddr_in addr{};
  socklen_t addr_size = sizeof(addr);
  int fd;
  do {
    addr_size = sizeof(addr);
    fd = ::accept4(int(_socket), reinterpret_cast<sockaddr*>(&addr), &addr_size, accept_flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return;
  client._socket = fd;
  XASSERT(addr_size == sizeof(addr));
  peer.address = ntohl(addr.sin_addr.s_addr);
  peer.port = ntohs(addr.sin_port);
}

bool Socket::ready() const {
  pollfd entry{int(_socket), POLLIN, 0};
  int result;
  do {
    result = ::poll(&entry, 1, 0);
  } while (result < 0 && errno == EINTR);
  // A failed poll says ready, so the call that follows reports the failure.
  return result != 0;
}

// A result must fit the i32 that reports it.
static constexpr u32 MAX_TRANSFER = 0x7fffffffu;

i32 Socket::send(const void* data, u32 n) {
  n = n < MAX_TRANSFER ? n : MAX_TRANSFER;
  ssize_t result;
  do {
    result = ::send(int(_socket), data, n, MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  return i32(result);
}

i32 Socket::recv(void* data, u32 n) {
  n = n < MAX_TRANSFER ? n : MAX_TRANSFER;
  ssize_t result;
  do {
    result = ::recv(int(_socket), data, n, 0);
  } while (result < 0 && errno == EINTR);
  return i32(result);
}

bool Socket::would_block() const { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace tundra
