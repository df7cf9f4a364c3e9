#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "platform/net/socket.h"
#include "platform/os/clock.h"
#include "tests/support/loopback.h"
#include "tests/support/patience.h"

namespace tundra::test {

// What /proc/net/tcp shows of the sockets on the local port in a state ("0A" listening, "01"
// connected): the sum of their receive queues. A listening socket's counts the connections
// waiting to be accepted, a connected one's the bytes waiting to be read.
inline u32 receive_queues(u32 port, const char* state) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char port_hex[8];
  snprintf(port_hex, sizeof port_hex, "%04X", port);
  u32 sum = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, s, queues;
    fields >> slot >> local >> remote >> s >> queues;
    if (s == state && local.substr(9) == port_hex)
      sum += u32(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return sum;
}

// A remote tool's end of the console connection, over the system's own blocking sockets. Reads
// wait with a deadline and run a pump (the server's update) while they wait.
class ConsoleClient {
public:
  // A failed connection is a test failure; the client then reads as closed.
  explicit ConsoleClient(u32 port) : _fd(connect_loopback(port)) {
    EXPECT_GE(_fd, 0) << "connecting to port " << port;
    _closed = _fd < 0;
  }
  // A connection to the port, or null when nothing accepted it there.
  static std::unique_ptr<ConsoleClient> try_connect(u32 port) {
    const int fd = connect_loopback(port);
    return fd >= 0 ? std::unique_ptr<ConsoleClient>(new ConsoleClient(fd)) : nullptr;
  }
  ~ConsoleClient() { close(); }
  ConsoleClient(const ConsoleClient&) = delete;
  ConsoleClient& operator=(const ConsoleClient&) = delete;

  void close() {
    if (_fd >= 0)
      ::close(_fd);
    _fd = -1;
  }

  void write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += size_t(n);
    }
  }

  // The next line without its line feed; false when none came within the time or the server
  // closed the connection.
  bool read_line(std::string& line, f64 seconds = PATIENCE_SECONDS, const std::function<void()>& pump = {}) {
    const u64 start = performance_counter();
    for (;;) {
      const size_t lf = _buffer.find('\n');
      if (lf != std::string::npos) {
        line = _buffer.substr(0, lf);
        _buffer.erase(0, lf + 1);
        return true;
      }
      if (_closed || counter_seconds(start, performance_counter()) > seconds)
        return false;
      if (pump)
        pump();
      receive_some(10);
    }
  }

  // Reads until the server closes the connection: the bytes received in all (buffered ones
  // included); false when it stays open for the time.
  bool read_until_closed(size_t& total, f64 seconds = PATIENCE_SECONDS) {
    const u64 start = performance_counter();
    while (!_closed) {
      if (counter_seconds(start, performance_counter()) > seconds)
        return false;
      receive_some(10);
    }
    total = _received;
    return true;
  }

  // Takes in what has arrived, without waiting (a tool that keeps reading).
  void read_available() {
    while (!_closed && _buffer.size() < (64u << 20)) {
      const size_t before = _received;
      receive_some(0);
      if (_received == before)
        return;
    }
  }

  size_t received() const { return _received; }
  int fd() const { return _fd; }

private:
  explicit ConsoleClient(int fd) : _fd(fd) {}

  void receive_some(int wait_ms) {
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0)
      return;
    char chunk[65536];
    const ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      _closed = true;
      return;
    }
    _received += size_t(n);
    _buffer.append(chunk, size_t(n));
  }

  int _fd = -1;
  bool _closed = false;
  size_t _received = 0;
  std::string _buffer;
};

}  // namespace tundra::test
