#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "platform/os/clock.h"
#include "tests/support/eventually.h"
#include "tests/support/patience.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// A port on the loopback address that nobody listens on right now: the system picks it.
u16 free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t size = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.')
      fds.insert(atoi(entry->d_name));
  fds.erase(::dirfd(dir));
  ::closedir(dir);
  return fds;
}

// A plain blocking client of the system's own sockets: the far end of the engine's socket.
int connect_client(u16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

class SocketTest : public test::TracedTest {
protected:
  void SetUp() override {
    init_network();
    port = free_loopback_port();
    listener.set_blocking(false);
    listener.bind({LOOPBACK_ADDRESS, port});
    EXPECT_TRUE(listener.listen(4));
  }
  void TearDown() override {
    shutdown_network();
    TracedTest::TearDown();
  }

  // Polls the non-blocking listener for at most thirty seconds.
  void accept_within_deadline(Socket& client, SocketAddress& peer) {
    const u64 start = performance_counter();
    do {
      listener.accept(client, peer);
      if (client.is_valid())
        return;
      EXPECT_TRUE(listener.would_block());
      sleep_milliseconds(1);
    } while (counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS);
  }

  Socket listener{TCP};
  u16 port = 0;
};

TEST_F(SocketTest, AcceptWithNothingWaitingGivesAnInvalidClientAndWouldBlock) {
  Socket client(TCP);  // holds a socket that accept must close, not leak
  SocketAddress peer{42, 7};
  EXPECT_FALSE(listener.ready());
  listener.accept(client, peer);
  EXPECT_FALSE(client.is_valid());
  EXPECT_TRUE(listener.would_block());
  EXPECT_EQ(peer.address, 42u);
  EXPECT_EQ(peer.port, 7u);
}

TEST_F(SocketTest, LoopbackPairWithPartialSendsAndAClosingPeer) {
  const int far_end = connect_client(port);
  Socket client;
  SocketAddress peer;
  EXPECT_TRUE(test::eventually([&] { return listener.ready(); }));
  accept_within_deadline(client, peer);
  ASSERT_TRUE(client.is_valid());
  EXPECT_FALSE(client.ready());
  EXPECT_EQ(peer.address, LOOPBACK_ADDRESS);
  EXPECT_NE(peer.port, 0u);

  // The accepted socket is non-blocking: nothing to read yet.
  char byte;
  EXPECT_LT(client.recv(&byte, 1), 0);
  EXPECT_TRUE(client.would_block());

  // Sends of a large block until the system takes only part of one, then nothing at all.
  std::vector<u8> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = u8(i * 7 + i / 251);
  u64 sent = 0;
  bool partial = false;
  for (int round = 0; round < 1000; ++round) {
    const u32 offset = u32(sent % block.size());
    const i32 n = client.send(block.data() + offset, u32(block.size()) - offset);
    if (n < 0) {
      EXPECT_TRUE(client.would_block());
      break;
    }
    partial = partial || u32(n) < block.size() - offset;
    sent += u32(n);
  }
  EXPECT_TRUE(partial);
  EXPECT_GT(sent, 0u);

  // The far end receives every byte in order.
  std::vector<u8> received(sent);
  u64 got = 0;
  while (got < sent) {
    const ssize_t n = ::recv(far_end, received.data() + got, sent - got, 0);
    ASSERT_GT(n, 0);
    got += u64(n);
  }
  for (u64 i = 0; i < sent; ++i)
    ASSERT_EQ(received[i], block[i % block.size()]) << "byte " << i;

  // A message the other way, then the far end closes: recv gives the bytes, then 0.
  ASSERT_EQ(::send(far_end, "hi", 2, 0), 2);
  ::close(far_end);
  EXPECT_TRUE(test::eventually([&] { return client.ready(); }));
  char text[8] = {};
  i32 n;
  const u64 start = performance_counter();
  u32 have = 0;
  while ((n = client.recv(text + have, sizeof(text) - have)) != 0) {
    if (n > 0)
      have += u32(n);
    else
      ASSERT_TRUE(client.would_block());
    ASSERT_LT(counter_seconds(start, performance_counter()), test::PATIENCE_SECONDS);
  }
  EXPECT_EQ(std::string(text, have), "hi");

  // Writing to the closed connection fails by its result; no signal ends the process.
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    failed = client.send(block.data(), 1024) < 0;
    sleep_milliseconds(1);
  }
  EXPECT_TRUE(failed);
  EXPECT_FALSE(client.would_block());
}

TEST_F(SocketTest, UnsupportedKindIsFatal) {
  EXPECT_FATAL(Socket bad(7), "Unsupported socket type.");
}

// A failing call says which call, on which address and port, and the system's reason.
TEST_F(SocketTest, FailedCallsNameTheAddressAndTheReason) {
  Socket holder(TCP);
  holder.bind({LOOPBACK_ADDRESS, 0});
  holder.listen(1);
  const u16 held = holder.local_port();
  Socket second(TCP);
  EXPECT_FATAL(second.bind({LOOPBACK_ADDRESS, held}),
               "Assertion failed: result >= 0\nCannot bind 127.0.0.1:" + std::to_string(held) +
                   ": Address already in use");
  // A caller that can do without the port is told so instead, and the socket binds elsewhere.
  EXPECT_FALSE(second.bind_unless_in_use({LOOPBACK_ADDRESS, held}));
  EXPECT_TRUE(second.bind_unless_in_use({LOOPBACK_ADDRESS, 0}));
  EXPECT_NE(second.local_port(), held);
  Socket datagram(UDP);
  datagram.bind({LOOPBACK_ADDRESS, 0});
  EXPECT_FATAL(datagram.listen(1), "Assertion failed: result >= 0\nCannot listen on 127.0.0.1:" +
                                       std::to_string(datagram.local_port()) +
                                       ": Operation not supported");
}

TEST_F(SocketTest, DestroyingAReleasedSocketLeavesItsHandleOpen) {
  const std::set<int> before = open_descriptors();
  { Socket s(UDP); s.release(); EXPECT_FALSE(s.is_valid()); }
  std::set<int> after = open_descriptors();
  for (int fd : before)
    after.erase(fd);
  ASSERT_EQ(after.size(), 1u);  // the released handle, still open
  EXPECT_EQ(::close(*after.begin()), 0);
}

}  // namespace
}  // namespace tundra
