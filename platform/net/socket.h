#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// Starts the system's networking; made once before the first socket. Failure is fatal.
void init_network();
// Ends it again after the last socket is gone.
void shutdown_network();

// Socket kinds.
enum SocketType : u32 {
  TCP = 0,  // IPv4 stream socket
  UDP = 1,  // IPv4 datagram socket
};

// An IPv4 address and port, both in host byte order; address 0 is any address.
struct SocketAddress {
  u32 address = 0;
  u16 port = 0;
};

// An IPv4 socket that owns its handle and closes it when destroyed. Every call fails the way
// the system says: `send` and `recv` return a negative value, `accept` an invalid client, and
// `would_block` then tells a full or empty non-blocking socket from a broken one. It must follow
// the failing call on the same thread.
//
// Sending never raises a signal: writing to a connection that the peer has closed fails with a
// negative result instead of ending the process.
class Socket {
public:
  // The invalid socket (no handle); `accept` fills one.
  Socket();
  // A new socket of the kind (TCP or UDP); any other kind is fatal.
  explicit Socket(u32 type);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Takes over the other's handle (closing what this one held); the other becomes invalid.
  Socket& operator=(Socket&& other);

  bool is_valid() const { return _socket != INVALID; }
  // Forgets the handle without closing it, for an owner that takes it over.
  void release() { _socket = INVALID; }

  // set_blocking(false) makes calls return at once instead of waiting.
  void set_blocking(bool blocking);
  // Lets a listening socket bind its port again at once after an earlier listener on it closed,
  // while the old connections still linger.
  void set_reuse_address(bool reuse);
  void bind(const SocketAddress& address);
  // As bind, but false when another socket holds the address already; other failures are fatal.
  bool bind_unless_in_use(const SocketAddress& address);
  bool listen(u32 backlog);
  // The port the socket is bound to (the one the system chose for a bind to port 0).
  u16 local_port() const;
  // Accepts one waiting connection into client (closing what client held) and fills peer. With
  // none waiting client becomes invalid and peer stays as it was. A connection accepted from a
  // non-blocking socket is non-blocking too.
  void accept(Socket& client, SocketAddress& peer);
  // True when the next recv or accept finds something at once: bytes, a peer that closed its
  // side, a waiting connection or a failure to report. Waits for nothing.
  bool ready() const;

  // One send or receive: the byte count, 0 from recv when the peer has closed its side, or a
  // negative value on failure.
  i32 send(const void* data, u32 n);
  i32 recv(void* data, u32 n);
  // True when the calling thread's last failed socket call would have had to wait.
  bool would_block() const;

private:
  static constexpr i64 INVALID = -1;
  void close();
  i64 _socket;
};

// The IPv4 loopback address, 127.0.0.1, in host byte order.
constexpr u32 LOOPBACK_ADDRESS = 0x7f000001u;

}  // namespace tundra
