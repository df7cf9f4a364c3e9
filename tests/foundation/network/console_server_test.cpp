#include "foundation/network/console_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config/json.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "tests/foundation/network/console_client.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/patience.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

using test::ConsoleClient;

// What a receiver saw: each message as compact JSON, with the pump that dispatched it.
struct Recorder {
  Allocator* allocator;
  std::vector<std::string> messages;
  std::vector<u32> pumps;
  u32 pump = 0;

  static void receive(void* user_data, DynamicConfigValue& message) {
    Recorder* r = static_cast<Recorder*>(user_data);
    Vector<char> text(*r->allocator);
    write_json(message, text, true);
    r->messages.emplace_back(text.begin(), text.end());
    r->pumps.push_back(r->pump);
  }
};

class ConsoleServerTest : public test::TracedTest {
protected:
  void SetUp() override {
    server = allocator.make_new<ConsoleServer>(allocator, 0);
    recorder.allocator = &allocator;
  }
  void TearDown() override {
    allocator.make_delete(server);
    TracedTest::TearDown();
  }

  void update() {
    ++recorder.pump;
    server->update();
  }
  // The deadline only bounds a failing test; a loaded machine may take seconds for a step.
  template <class Done> bool pump_until(Done&& done, f64 seconds = 30.0) {
    const u64 start = performance_counter();
    while (!done()) {
      if (counter_seconds(start, performance_counter()) > seconds)
        return false;
      update();
      sleep_milliseconds(1);
    }
    return true;
  }
  void accept(u32 count) {
    ASSERT_TRUE(pump_until([&] { return server->connection_count() == count; }));
  }
  void receive_commands() { server->register_receiver("command", &Recorder::receive, &recorder); }

  ConsoleServer* server = nullptr;
  Recorder recorder;
};

// The listening sockets of a port as /proc/net/tcp shows them: the local addresses in its hex form.
std::vector<std::string> listening_addresses(u32 port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  std::vector<std::string> out;
  char port_hex[8];
  snprintf(port_hex, sizeof port_hex, "%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.substr(9) == port_hex)
      out.push_back(local.substr(0, 8));
  }
  return out;
}

TEST_F(ConsoleServerTest, ListensOnLoopbackUnlessAskedForEveryAddress) {
  EXPECT_EQ(listening_addresses(server->port()), std::vector<std::string>{"0100007F"});
  allocator.make_delete(server);
  server = allocator.make_new<ConsoleServer>(allocator, 0, true);
  EXPECT_EQ(listening_addresses(server->port()), std::vector<std::string>{"00000000"});
}

TEST_F(ConsoleServerTest, ListensAgainAtOnceAfterAConnectedServerCloses) {
  const u32 port = server->port();
  ConsoleClient client(port);
  accept(1);
  server->send(DynamicConfigValue(allocator));
  std::string line;
  ASSERT_TRUE(client.read_line(line));
  // The server closes first, so its side of the connection lingers in TIME_WAIT.
  allocator.make_delete(server);
  server = nullptr;
  size_t total;
  ASSERT_TRUE(client.read_until_closed(total));
  server = allocator.make_new<ConsoleServer>(allocator, port);
  ConsoleClient again(port);
  accept(1);
}

// A caller that can do without a console (a compile run) gets none where another socket holds the
// port, and the process-wide server stays unset; the port free, it gets the process-wide server.
TEST_F(ConsoleServerTest, APortInUseMakesNoServerForACallerThatCanDoWithoutIt) {
  ASSERT_EQ(console_server(), nullptr);
  EXPECT_EQ(create_console_server_unless_port_in_use(server->port()), nullptr);
  EXPECT_EQ(console_server(), nullptr);
  ConsoleServer* own = create_console_server_unless_port_in_use(0);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(console_server(), own);
  EXPECT_NE(own->port(), server->port());
  destroy_console_server();
}

TEST_F(ConsoleServerTest, MessagesInOneSegmentAndSplitOverTwo) {
  receive_commands();
  ConsoleClient client(server->port());
  accept(1);

  client.write("{\"type\":\"command\",\"n\":1}\n{\"type\":\"command\",\"n\":2}\r\n");
  ASSERT_TRUE(pump_until([&] { return !recorder.messages.empty(); }));
  ASSERT_EQ(recorder.messages.size(), 2u);
  EXPECT_EQ(recorder.messages[0], "{ \"n\" : 1, \"type\" : \"command\"}");
  EXPECT_EQ(recorder.messages[1], "{ \"n\" : 2, \"type\" : \"command\"}");
  EXPECT_EQ(recorder.pumps[0], recorder.pumps[1]);

  client.write("{\"type\":\"comm");
  const u64 start = performance_counter();
  while (counter_seconds(start, performance_counter()) < 0.05) {
    update();
    sleep_milliseconds(1);
  }
  EXPECT_EQ(recorder.messages.size(), 2u);
  client.write("and\",\"n\":3}\n");
  ASSERT_TRUE(pump_until([&] { return recorder.messages.size() == 3; }));
  EXPECT_EQ(recorder.messages[2], "{ \"n\" : 3, \"type\" : \"command\"}");
}

TEST_F(ConsoleServerTest, MessagesWithoutAReceiverGoToTheEmptyType) {
  struct Case {
    const char* line;
    const char* fallback;  // what the empty type's receiver sees, or null when "command" takes it
  };
  const Case cases[] = {
      {"{\"type\":\"command\"}", nullptr},
      {"{\"type\":\"script\",\"x\":1}", "{ \"type\" : \"script\", \"x\" : 1}"},
      {"{\"type\":7}", "{ \"type\" : 7}"},
      {"{\"x\":true}", "{ \"type\" : null, \"x\" : true}"},
      {"[1,2]", "[ 1, 2]"},
      {"\"text\"", "\"text\""},
      {"null", "null"},
  };
  receive_commands();
  ConsoleClient client(server->port());
  accept(1);

  // Without a receiver for the empty type the others are dropped.
  for (const Case& c : cases)
    client.write(std::string(c.line) + "\n");
  ASSERT_TRUE(pump_until([&] { return recorder.messages.size() == 1; }));
  for (int i = 0; i < 20; ++i)
    update();
  EXPECT_EQ(recorder.messages.size(), 1u);

  Recorder fallback;
  fallback.allocator = &allocator;
  server->register_receiver("", &Recorder::receive, &fallback);
  for (const Case& c : cases) {
    recorder.messages.clear();
    fallback.messages.clear();
    client.write(std::string(c.line) + "\n");
    ASSERT_TRUE(pump_until([&] { return recorder.messages.size() + fallback.messages.size() == 1; })) << c.line;
    if (c.fallback)
      EXPECT_EQ(fallback.messages, std::vector<std::string>{c.fallback});
    else
      EXPECT_EQ(recorder.messages.size(), 1u);
  }
  server->unregister_receiver("");
}

TEST_F(ConsoleServerTest, ReceiverRegistration) {
  receive_commands();
  EXPECT_FATAL(receive_commands(), "Assertion failed: !_receivers.has(type)\n");
  server->unregister_receiver("command");
  EXPECT_FATAL(server->unregister_receiver("command"), "Assertion failed: _receivers.has(type)\n");
  // The entry is gone: it can be registered again.
  receive_commands();
}

TEST_F(ConsoleServerTest, MalformedLinesAreLoggedAndDropped) {
  receive_commands();
  ConsoleClient client(server->port());
  accept(1);
  test::LogCapture capture;

  // The warning quotes the line with its control bytes shown, not written out.
  client.write("{\x01\x1b[2J}\n");
  ASSERT_TRUE(pump_until([&] { return capture.text().find("malformed message dropped") != std::string::npos; }));
  EXPECT_NE(capture.text().find("\\x01\\x1b[2J}"), std::string::npos) << capture.text();
  EXPECT_EQ(capture.text().find('\x01'), std::string::npos);
  capture.clear();

  const std::string too_deep = std::string(ConsoleConnection::MAX_NESTING + 1, '[') + std::string(ConsoleConnection::MAX_NESTING + 1, ']');
  // Inside the command's object: as deep as allowed.
  const std::string deepest = std::string(ConsoleConnection::MAX_NESTING - 1, '[') + std::string(ConsoleConnection::MAX_NESTING - 1, ']');
  const std::string bad[] = {"", "\r", "{", "not json", "{\"type\":}", "{\"type\" \"command\"}", "[1,", "\"open"};
  const u32 lines = 10000;
  std::string text = too_deep + "\n";
  for (u32 i = 1; i < lines; ++i)
    text += bad[i % std::size(bad)] + "\n";
  text += "{\"type\":\"command\",\"ok\":" + deepest + "}\n";
  ::testing::internal::CaptureStdout();
  // Written while the server pumps: more than the socket buffers hold would block a write that
  // waits for the server to read.
  std::thread writer([&] { client.write(text); });
  // The client reads the warnings that come back, as a tool does.
  const bool done = pump_until(
      [&] {
        client.read_available();
        return recorder.messages.size() == 1;
      },
      60.0);
  writer.join();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done);

  // Each pump warns of a few dropped lines one by one and counts the rest, naming the client.
  const std::string log = capture.text();
  const std::string peer = "warning [Console] Console client 127.0.0.1:";
  size_t warnings = 0;
  for (size_t at = 0; (at = log.find(peer, at)) != std::string::npos; ++at) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    const size_t more = line.find(": ", peer.size());
    ASSERT_NE(more, std::string::npos) << line;
    if (line.compare(more, 21, ": malformed message d") == 0)
      ++warnings;
    else
      warnings += std::stoul(line.substr(more + 2));
  }
  EXPECT_EQ(warnings, lines);
  EXPECT_NE(log.find("Arrays and objects nested deeper than 32 levels : []"), std::string::npos);  // the level too deep
  EXPECT_EQ(server->connection_count(), 1u);
}

TEST_F(ConsoleServerTest, OverlongLinesAreDropped) {
  receive_commands();
  ConsoleClient client(server->port());
  accept(1);
  test::LogCapture capture;
  const std::string command = "{\"type\":\"command\"}\n";
  const std::string longest = "{\"type\":\"command\",\"x\":\"" + std::string(ConsoleConnection::MAX_LINE_LENGTH - 26, 'a') + "\"}\n";
  ASSERT_EQ(longest.size(), ConsoleConnection::MAX_LINE_LENGTH);

  struct Case {
    std::string text;
    size_t commands;
  };
  const Case cases[] = {
      {longest, 1},
      // One byte too many, with the line feed in the same read as the line's end.
      {"{" + longest, 0},
      // Far too long: dropped before its line feed comes, then skipped up to it.
      {std::string(3 * ConsoleConnection::MAX_LINE_LENGTH, ' ') + "{\"type\":\"command\"}\n", 0},
  };
  ::testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    recorder.messages.clear();
    capture.clear();
    // Written meanwhile: more than the socket buffers hold waits for the pumps.
    std::thread writing([&] { client.write(c.text + command); });
    const bool done = pump_until([&] { return recorder.messages.size() == c.commands + 1; }, 20.0);
    writing.join();
    ASSERT_TRUE(done);
    for (int i = 0; i < 5; ++i)
      update();
    EXPECT_EQ(recorder.messages.size(), c.commands + 1);
    EXPECT_EQ(capture.text().find(": line longer than 1048576 bytes dropped\n") != std::string::npos, c.commands == 0);
  }
  ::testing::internal::GetCapturedStdout();
}

TEST_F(ConsoleServerTest, ReceivingIsBoundedPerPump) {
  receive_commands();
  ConsoleClient client(server->port());
  accept(1);
  std::string text;
  while (text.size() < 2 * ConsoleServer::MAX_RECEIVE_PER_PUMP + 19)
    text += "{\"type\":\"command\"}\n";
  // More than a pump parses is sent before the first pump, however late the writer starts.
  const size_t first = (ConsoleServer::MAX_PARSE_PER_PUMP / 19 + 2) * 19;
  std::atomic<bool> first_sent{false};
  std::thread writing([&] {
    client.write(text.substr(0, first));
    first_sent = true;
    client.write(text.substr(first));
  });
  const size_t total = text.size() / 19;
  EXPECT_TRUE(test::eventually([&] { return first_sent.load(); }));
  // Each pump parses a bounded piece of what it received: the first line past the bound finishes
  // it.
  size_t parsed = 0, most = 0;
  const bool done = pump_until([&] {
    most = std::max(most, recorder.messages.size() - parsed);
    parsed = recorder.messages.size();
    return parsed == total;
  });
  writing.join();
  EXPECT_LT(most * 19, ConsoleServer::MAX_PARSE_PER_PUMP + 19);
  ASSERT_TRUE(done);
}

// Every connection waiting is accepted by one pump, and no control byte of a text nor UTF-8 that
// is not well formed reaches a client raw: each line is one line of strict JSON.
TEST_F(ConsoleServerTest, OnePumpAcceptsEveryWaitingClientAndSendsStrictJson) {
  std::vector<std::unique_ptr<ConsoleClient>> clients;
  for (int i = 0; i < 5; ++i)
    clients.push_back(std::make_unique<ConsoleClient>(server->port()));
  // A connect may return a moment before its connection reaches the queue.
  EXPECT_TRUE(test::eventually([this] { return test::receive_queues(server->port(), "0A") == 5; }));
  update();
  EXPECT_EQ(server->connection_count(), 5u);

  DynamicConfigValue message(allocator);
  message["type"].set_string("message");
  message["message"].set_string("bell\a tab\t nul-free\x01\x1f quote\" \xff\xc3 \xc3\xa9 end");
  server->send(message);
  std::string line;
  ASSERT_TRUE(clients[0]->read_line(line));
  EXPECT_NE(line.find("\"message\" : \"bell\\u0007 tab\\t nul-free\\u0001\\u001f quote\\\" "
                      "\\ufffd\\ufffd \xc3\xa9 end\""),
            std::string::npos)
      << line;
  for (char c : line)
    EXPECT_GE(static_cast<unsigned char>(c), 0x20u);
}

TEST_F(ConsoleServerTest, ClientThatClosesIsDroppedAtOnce) {
  receive_commands();
  ConsoleClient a(server->port());
  accept(1);
  ConsoleClient b(server->port());
  accept(2);
  // Its last command still counts.
  a.write("{\"type\":\"command\"}\n");
  a.close();
  ASSERT_TRUE(pump_until([&] { return server->connection_count() == 1; }));
  EXPECT_EQ(recorder.messages.size(), 1u);

  server->send(DynamicConfigValue(allocator));
  std::string line;
  ASSERT_TRUE(b.read_line(line));
  EXPECT_EQ(line, "null");
}

TEST_F(ConsoleServerTest, SlowClientIsDroppedAtTheBacklogLimit) {
  test::LogCapture capture;
  ConsoleClient slow(server->port());
  accept(1);
  ConsoleClient reader(server->port());
  accept(2);
  std::atomic<bool> stop{false};
  std::atomic<size_t> read_bytes{0};
  std::thread reading([&] {
    char chunk[65536];
    while (!stop) {
      pollfd p{reader.fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        const ssize_t n = ::recv(reader.fd(), chunk, sizeof chunk, 0);
        if (n <= 0)
          break;
        read_bytes += size_t(n);
      }
    }
  });

  DynamicConfigValue message(allocator);
  message["type"].set_string("text");
  message["text"].set_string(std::string(10000, 'x').c_str());
  Vector<char> json(allocator);
  write_json(message, json, true);
  const size_t line_size = json.size() + 1;

  size_t sent = 0;
  while (server->connection_count() == 2 && sent < 100000 * line_size) {
    server->send(message);
    sent += line_size;
    server->update();
  }
  ASSERT_EQ(server->connection_count(), 1u);
  EXPECT_NE(capture.text().find("warning [Console] Console client 127.0.0.1:"), std::string::npos);
  EXPECT_NE(capture.text().find(" dropped: it fell behind, more output waiting for it than the console keeps for a client\n"),
            std::string::npos) << capture.text();
  size_t slow_received;
  ASSERT_TRUE(slow.read_until_closed(slow_received));
  const size_t backlog = sent - slow_received;
  EXPECT_GT(backlog, ConsoleServer::MAX_PENDING_OUTPUT);
  EXPECT_LE(backlog, ConsoleServer::MAX_PENDING_OUTPUT + 2 * line_size);

  // The reader gets every line.
  const u64 start = performance_counter();
  while (read_bytes < sent && counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS) {
    server->update();
    sleep_milliseconds(1);
  }
  stop = true;
  reading.join();
  EXPECT_EQ(read_bytes, sent);
  EXPECT_EQ(server->connection_count(), 1u);
}

TEST_F(ConsoleServerTest, SendWithoutClientsAndWaitForConnection) {
  server->send(DynamicConfigValue(allocator));
  test::LogCapture capture;
  ::testing::internal::CaptureStdout();
  server->wait_for_connection(0.0f);
  EXPECT_EQ(capture.text(), "");
  server->wait_for_connection(0.05f);
  // At least the time asked for; a loaded machine may oversleep it by any amount.
  f64 waited = 0.0;
  EXPECT_EQ(sscanf(capture.text().c_str(), "info [Console] Waited %lf seconds for a console connection\n", &waited), 1)
      << capture.text();
  EXPECT_GE(waited, 0.05) << capture.text();
  capture.clear();
  ConsoleClient client(server->port());
  accept(1);
  server->wait_for_connection(5.0f);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(capture.text(), "info [Console] Waited 0.000000 seconds for a console connection\n");
}

// A receiver that pumps the server itself: the reply it sends and a message that arrives
// meanwhile are handled by the inner pump, and the outer pump goes on with its own messages.
TEST_F(ConsoleServerTest, NestedUpdates) {
  struct Nested {
    std::vector<std::string> order;
    std::function<void()> inner;  // sends the reply and pumps until the inner message is handled
  } nested;
  server->register_receiver(
      "command",
      [](void* user_data, DynamicConfigValue& m) {
        Nested* n = static_cast<Nested*>(user_data);
        n->order.push_back(m["name"].to_string().c_str());
        if (n->order.back() == "outer")
          n->inner();
      },
      &nested);
  ConsoleClient client(server->port());
  nested.inner = [&] {
    DynamicConfigValue reply(allocator);
    reply["type"].set_string("reply");
    server->send(reply);
    client.write("{\"type\":\"command\",\"name\":\"inner\"}\n");
    pump_until([&] { return nested.order.size() == 2; });
  };
  accept(1);
  client.write("{\"type\":\"command\",\"name\":\"outer\"}\n{\"type\":\"command\",\"name\":\"after\"}\n");
  ASSERT_TRUE(pump_until([&] { return nested.order.size() == 3; }));
  EXPECT_EQ(nested.order, (std::vector<std::string>{"outer", "inner", "after"}));
  std::string line;
  ASSERT_TRUE(client.read_line(line));
  EXPECT_EQ(line, "{ \"type\" : \"reply\"}");
}

// While the debugger holds a script, the pump takes only its messages: the others wait, in order,
// for the next full update, whose receivers may pump again without reordering them.
TEST_F(ConsoleServerTest, UpdateOnlyHoldsOtherTypesForTheNextUpdate) {
  std::vector<std::string> order;
  auto record = [](void* user_data, DynamicConfigValue& m) {
    auto* self = static_cast<std::pair<std::vector<std::string>*, ConsoleServer*>*>(user_data);
    self->first->push_back(m["type"].to_string().c_str() + std::string(" ") + m["n"].to_string().c_str());
    // The first held message pumps again while the others still wait.
    if (self->first->back() == "command 1")
      self->second->update();
  };
  std::pair<std::vector<std::string>*, ConsoleServer*> user{&order, server};
  for (const char* type : {"command", "script", "lua_debugger"})
    server->register_receiver(type, record, &user);
  ConsoleClient client(server->port());
  accept(1);
  client.write("{\"type\":\"command\",\"n\":\"1\"}\n{\"type\":\"lua_debugger\",\"n\":\"2\"}\n"
               "{\"type\":\"script\",\"n\":\"3\"}\n{\"type\":\"command\",\"n\":\"4\"}\n"
               "{\"type\":\"lua_debugger\",\"n\":\"5\"}\n");
  const u64 start = performance_counter();
  while (order.size() < 2 && counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS) {
    server->update_only("lua_debugger");
    sleep_milliseconds(1);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"lua_debugger 2", "lua_debugger 5"}));
  client.write("{\"type\":\"script\",\"n\":\"6\"}\n");
  ASSERT_TRUE(pump_until([&] { return order.size() == 6; }));
  EXPECT_EQ(order, (std::vector<std::string>{"lua_debugger 2", "lua_debugger 5", "command 1", "script 3", "command 4",
                                             "script 6"}));
  for (const char* type : {"command", "script", "lua_debugger"})
    server->unregister_receiver(type);
}

// Clients that send commands and never read: each command's reply goes to every client, and
// those that fall behind are dropped without anything more queued for them, so the server's
// memory stays within its per-client limits while the reading clients get every reply in order.
class ConsoleFloodTest : public test::TracedTest {
protected:
  void SetUp() override {
    // On a port of the system's choice.
    server = allocator.make_new<ConsoleServer>(allocator, 0u);
    // The reply names the command's sender and number.
    server->register_receiver(
        "command",
        [](void* user_data, DynamicConfigValue& m) {
          ConsoleServer* s = static_cast<ConsoleServer*>(user_data);
          // Long enough that a few thousand fill what the system buffers for a client.
          char text[2100];
          const int n = snprintf(text, sizeof text, "reply %d %d|", int(m["id"].to_integer()),
                                 int(m["k"].to_integer()));
          memset(text + n, 'x', sizeof text - 1 - n);
          text[sizeof text - 1] = 0;
          DynamicConfigValue reply(*s);
          reply["type"].set_string("message");
          reply["level"].set_string("command");
          reply["message"].set_string(text);
          s->send(reply);
        },
        server);
  }
  void TearDown() override {
    for (int fd : fds)
      ::close(fd);
    allocator.make_delete(server);
    TracedTest::TearDown();
  }

  // Connects count clients; those that stall take little into their receive buffers, so they
  // fall behind soon.
  void connect(u32 count, bool stall) {
    for (u32 i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (stall) {
        const int size = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      }
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS);
      addr.sin_port = htons(u16(server->port()));
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      fds.push_back(fd);
      const u32 connected = server->connection_count() + 1;
      while (server->connection_count() < connected)  // one accept per pump
        server->update();
    }
  }

  // Client i's commands number first to first + count - 1.
  void send_commands(u32 i, u32 first, u32 count) {
    std::string commands;
    for (u32 k = first; k < first + count; ++k)
      commands += "{\"type\":\"command\",\"id\":" + std::to_string(i) + ",\"k\":" +
                  std::to_string(k) + "}\n";
    // A dropped client's socket is closed: its commands go nowhere.
    ::send(fds[i], commands.data(), commands.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  // Per client at most its pending output and its unparsed input, each up to twice its limit for
  // the growth of the buffers, and the connection itself: about 0.5 MB.
  static constexpr u64 PER_CLIENT_BOUND =
      2 * ConsoleServer::MAX_PENDING_OUTPUT + 2 * ConsoleServer::MAX_RECEIVE_PER_PUMP + 16384;

  ConsoleServer* server = nullptr;
  std::vector<int> fds;
};

// A burst of commands from clients that never read: every reply goes to every client, which
// fall behind and are dropped; nothing more is queued for a client once it is marked for
// dropping, so the memory stays within the per-client limits however many replies the pump makes.
TEST_F(ConsoleFloodTest, ClientsThatNeverReadCostBoundedMemory) {
  // 3,000 replies of 2 KB to each client, more than the system buffers for one (4 MB).
  constexpr u32 STALLED = 20, COMMANDS = 150;
  connect(STALLED, true);
  for (u32 i = 0; i < STALLED; ++i)
    send_commands(i, 0, COMMANDS);
  const u64 start = performance_counter();
  while (server->connection_count() > 0 && counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS)
    server->update();
  EXPECT_EQ(server->connection_count(), 0u);
  EXPECT_LE(server->peak_size(), STALLED * PER_CLIENT_BOUND);
}

// Clients that never read beside clients that do: the readers get the reply to every command
// they send, in order, and see the same stream.
TEST_F(ConsoleFloodTest, ReadersGetEveryReplyBesideClientsThatNeverRead) {
  constexpr u32 STALLED = 20, READERS = 2, COMMANDS = 120, PER_PUMP = 2;
  connect(STALLED, true);
  connect(READERS, false);
  // Readers read on threads of their own, as a tool does; each collects the replies it sees.
  std::vector<std::string> seen(READERS);
  std::mutex seen_lock;
  std::atomic<bool> stop{false};
  std::vector<std::thread> reading;
  for (u32 r = 0; r < READERS; ++r)
    reading.emplace_back([&, r] {
      std::string buffer;
      char chunk[65536];
      while (!stop) {
        pollfd p{fds[STALLED + r], POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0)
          continue;
        const ssize_t n = ::recv(fds[STALLED + r], chunk, sizeof chunk, 0);
        if (n <= 0)
          return;
        buffer.append(chunk, size_t(n));
        size_t lf;
        while ((lf = buffer.find('\n')) != std::string::npos) {
          const size_t at = buffer.find("reply ");
          if (at < lf) {
            std::lock_guard<std::mutex> lock(seen_lock);
            seen[r] += buffer.substr(at, buffer.find('|', at) - at) + "\n";
          }
          buffer.erase(0, lf + 1);
        }
      }
    });
  // A few commands per client and pump, so that one pump's replies stay within what a reader
  // may have pending.
  for (u32 k = 0; k < COMMANDS; k += PER_PUMP) {
    for (u32 i = 0; i < STALLED + READERS; ++i)
      send_commands(i, k, PER_PUMP);
    server->update();
  }
  // Pumps until both readers have the reply to their last command.
  auto has_last = [&](u32 r) {
    std::lock_guard<std::mutex> lock(seen_lock);
    return seen[r].find("reply " + std::to_string(STALLED + r) + " " + std::to_string(COMMANDS - 1) +
                        "\n") != std::string::npos;
  };
  const u64 start = performance_counter();
  while (!(has_last(0) && has_last(1)) && counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS) {
    server->update();
    sleep_milliseconds(1);
  }
  stop = true;
  for (std::thread& t : reading)
    t.join();

  for (u32 r = 0; r < READERS; ++r) {
    std::string own;
    const std::string prefix = "reply " + std::to_string(STALLED + r) + " ";
    for (size_t at = 0; (at = seen[r].find(prefix, at)) != std::string::npos;) {
      const size_t end = seen[r].find('\n', at);
      own += seen[r].substr(at + prefix.size(), end - at - prefix.size()) + " ";
      at = end;
    }
    std::string expected;
    for (u32 k = 0; k < COMMANDS; ++k)
      expected += std::to_string(k) + " ";
    EXPECT_EQ(own, expected) << "reader " << r;
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(server->connection_count(), READERS);  // the stalled clients fell behind and went
  EXPECT_LE(server->peak_size(), (STALLED + READERS) * PER_CLIENT_BOUND);
}

}  // namespace
}  // namespace tundra
