// The process-wide console server: log lines to every client, and the fatal-error reporter's
// pause in which it keeps the server running.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config/json.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/network/console_server.h"
#include "tests/foundation/network/console_client.h"
#include "tests/support/eventually.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/log_capture.h"
#include "tests/support/patience.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

using test::ConsoleClient;

// Checks what connected tools see when the process logs or reports a fatal error. A test creates
// the server, connects socket clients to its port, pumps until they are accepted, then logs or
// raises an error and reads the lines that come back. Nothing pumps in the background, so a test
// can leave a command waiting in the socket and tell from the commands counter whether a report
// dispatched it. The server and the pause length outlast a fixture, so TearDown resets both.
class ProcessConsoleTest : public test::TracedTest {
protected:
  void SetUp() override { set_error_console_pause_seconds(0.2); }
  void TearDown() override {
    // Runs before the base class's TearDown, since the server may still hold memory from the
    // fixture's allocator. A test may have destroyed the server already.
    destroy_console_server();
    set_error_console_pause_seconds(5.0);
    TracedTest::TearDown();
  }

  // Port 0 lets the system pick a free port, so clients must ask server->port().
  void create(Allocator& backing) { server = create_console_server(0, false, &backing); }
  void accept(u32 count) {
    const u64 start = performance_counter();
    while (server->connection_count() != count) {
      // A timeout returns from this helper only; the calling test goes on.
      ASSERT_LT(counter_seconds(start, performance_counter()), test::PATIENCE_SECONDS);
      server->update();
      sleep_milliseconds(1);
    }
  }
  // Compact JSON of a line's object, keys sorted, so tests compare whole messages.
  std::string normalised(const std::string& line) {
    DynamicConfigValue v(allocator);
    parse_json(line.data(), line.data() + line.size(), v);
    Vector<char> text(allocator);
    write_json(v, text, true);
    return std::string(text.begin(), text.end());
  }
  // Waits until the server's end of the connections holds the bytes a client sent.
  void received(u32 bytes) {
    // Only sockets whose local port is the server's count, so the client's own end adds nothing.
    // The match is exact and an update would drain the queue, so nothing may pump between the
    // write and this wait.
    EXPECT_TRUE(test::eventually([&] { return test::receive_queues(server->port(), "01") == bytes; }));
  }
  static void count_command(void* user_data, DynamicConfigValue&) { ++*static_cast<int*>(user_data); }

  // The process-wide server over backing, counting "command" messages, and a client that has sent
  // one (not yet received).
  std::unique_ptr<ConsoleClient> client_with_command(Allocator& backing) {
    create(backing);
    server->register_receiver("command", &count_command, &commands);
    auto client = std::make_unique<ConsoleClient>(server->port());
    // Comes before the write: accept() pumps the server, and a command already sent could be
    // dispatched here, too early for the tests.
    accept(1);
    client->write("{\"type\":\"command\"}\n");
    return client;
  }

  ConsoleServer* server = nullptr;
  int commands = 0;
};

TEST_F(ProcessConsoleTest, EveryLogLineGoesToEveryClient) {
  create(allocator);
  EXPECT_EQ(console_server(), server);
  ConsoleClient a(server->port());
  accept(1);
  ConsoleClient b(server->port());
  accept(2);
  ::testing::internal::CaptureStdout();
  log_info("Foo", "n=%d", 3);
  log_command("Unknown command %s", "abc");
  ::testing::internal::GetCapturedStdout();
  for (ConsoleClient* c : {&a, &b}) {
    std::string line;
    // Read without a pump: log lines must arrive with no update() after them.
    ASSERT_TRUE(c->read_line(line));
    EXPECT_EQ(line, "{ \"level\" : \"info\", \"message\" : \"n=3\", \"system\" : \"Foo\", \"type\" : \"message\"}");
    ASSERT_TRUE(c->read_line(line));
    EXPECT_EQ(line, "{ \"level\" : \"command\", \"message\" : \"Unknown command abc\", \"system\" : \"\", \"type\" : \"message\"}");
  }
  destroy_console_server();
  EXPECT_EQ(console_server(), nullptr);
}

TEST_F(ProcessConsoleTest, ManyThreadsLogAtOnce) {
  create(allocator);
  ConsoleClient client(server->port());
  accept(1);
  const int threads = 8, lines = 250;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < lines; ++i)
        log_info("Thread", "%d %d", t, i);
    });
  std::set<std::string> seen;
  std::string line;
  // Each of the 8 * 250 = 2000 lines has its own thread and line number, so the set reaches 2000
  // only when none is lost or garbled. A read that times out ends the loop.
  while (seen.size() < size_t(threads * lines) && client.read_line(line, test::PATIENCE_SECONDS, [&] { server->update(); }))
    seen.insert(normalised(line));
  // Joined before the ASSERT below, which would otherwise leave the test with running threads and
  // terminate the process.
  for (std::thread& w : writers)
    w.join();
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(seen.size(), size_t(threads * lines));
  EXPECT_EQ(*seen.begin(), "{ \"level\" : \"info\", \"message\" : \"0 0\", \"system\" : \"Thread\", \"type\" : \"message\"}");
}

TEST_F(ProcessConsoleTest, ReportReachesTheToolAndDispatchesOnTheMainThread) {
  std::unique_ptr<ConsoleClient> client = client_with_command(allocator);
  // The command line is 19 bytes with its line feed. With all of it waiting, the pumps of the 0.2
  // second pause are sure to find it.
  received(19);
  ::testing::internal::CaptureStderr();
  EXPECT_FATAL(XERROR("Broken %d", 7), "Broken 7");
  ::testing::internal::GetCapturedStderr();
  // The test never called update() after the write, so the report's own pump dispatched the
  // command.
  EXPECT_EQ(commands, 1);
  std::string line;
  ASSERT_TRUE(client->read_line(line));
  EXPECT_NE(line.find("\"level\" : \"error\""), std::string::npos);
  EXPECT_NE(line.find("\"message\" : \"Error in tests/foundation/network/console_report_test:"), std::string::npos);
  // The line feed inside the message arrives escaped, as a backslash and an n, which keeps the
  // report on one line.
  EXPECT_NE(line.find("\\n Broken 7\""), std::string::npos) << line;
  server->unregister_receiver("command");
}

TEST_F(ProcessConsoleTest, ReportOnAnotherThreadMovesBytesButDispatchesNothing) {
  std::unique_ptr<ConsoleClient> client = client_with_command(allocator);
  // Accepted by the reporting thread's pumps.
  ConsoleClient late(server->port());
  ::testing::internal::CaptureStderr();
  std::thread reporting([] { EXPECT_FATAL(XERROR("Broken"), "Broken"); });
  // The main thread waits here without pumping, so the second connection counted below can only
  // come from the reporting thread.
  reporting.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(commands, 0);
  EXPECT_EQ(server->connection_count(), 2u);
  std::string line;
  ASSERT_TRUE(client->read_line(line));
  EXPECT_NE(line.find("Broken"), std::string::npos);
  // The command was kept, not lost: the main thread's next update dispatches it.
  server->update();
  EXPECT_EQ(commands, 1);
  server->unregister_receiver("command");
}

TEST_F(ProcessConsoleTest, FatalErrorInAReceiverDuringAReportDoesNotRecurse) {
  create(allocator);
  server->register_receiver(
      "command", [](void*, DynamicConfigValue&) { XERROR("Inner"); }, nullptr);
  ConsoleClient client(server->port());
  accept(1);
  client.write("{\"type\":\"command\"}\n");
  received(19);
  test::LogCapture capture;
  ::testing::internal::CaptureStderr();
  // The waiting command is dispatched in the pause of "Outer", and its receiver raises "Inner"
  // from within that report, so "Inner" is the message expected here.
  EXPECT_FATAL(XERROR("Outer"), "Inner");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The inner report goes to standard error only.
  EXPECT_NE(err.find("\nInner\n"), std::string::npos);
  EXPECT_NE(capture.text().find("Outer"), std::string::npos);
  EXPECT_EQ(capture.text().find("Inner"), std::string::npos);
  server->unregister_receiver("command");
}

TEST_F(ProcessConsoleTest, FatalErrorUnderTheServerLockNeitherSendsNorPumps) {
  test::FailingAllocator failing(allocator);
  std::unique_ptr<ConsoleClient> client = client_with_command(failing);
  received(19);
  // The received bytes are the server's first allocation in this pump.
  failing.fail_after(0);
  // Nothing can be pumped from under the lock, so the report does not pause either.
  set_error_console_pause_seconds(120.0);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  const u64 start = performance_counter();
  EXPECT_FATAL(server->update(), "Out of memory");
  // Half the 120 second pause: a report that paused would fail this, while a slow machine still
  // passes.
  EXPECT_LT(counter_seconds(start, performance_counter()), 60.0);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  // The server is still whole: the next line is dispatched, and log lines flow.
  client->write("{\"type\":\"command\"}\n");
  // Exactly 19 again, not 38: the failed update had already taken the first command out of the
  // socket. That command is never dispatched, so the count below is 1.
  received(19);
  server->update();
  EXPECT_EQ(commands, 1);
  ::testing::internal::CaptureStdout();
  log_info("After", "ok");
  ::testing::internal::GetCapturedStdout();
  std::string line;
  // The first line the client gets is the later log line, which shows that the out-of-memory
  // report was not sent to it.
  ASSERT_TRUE(client->read_line(line));
  EXPECT_NE(line.find("\"system\" : \"After\""), std::string::npos) << line;
  server->unregister_receiver("command");
  // The server allocates from the local failing allocator, so it must go before this body ends;
  // TearDown would be too late.
  destroy_console_server();
}

}  // namespace
}  // namespace tundra
