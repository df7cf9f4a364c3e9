/*
 * Checks the profiler at two levels. The first tests feed hand-made events straight into
 * add_events() and look at the log text, the copied events and the watched scope totals. The
 * streaming tests put a console server and a client around the same profiler: commands go in as
 * JSON lines, update() sends messages back, and read_frame() gathers those into a Frame to
 * compare. Server and test share one thread, so a command takes effect only while something pumps
 * the server: pump_until(), or a paused update() itself.
 */
#include "foundation/profiler/profiler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config/json.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/network/console_server.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/thread_registry.h"
#include "tests/foundation/network/console_client.h"
#include "tests/support/json_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/patience.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// Owns the registry and the profiler that each test works on. The profiler is built on the
// registry and the thread profiler on the profiler, so TearDown() takes them apart in the opposite
// order.
class ProfilerTest : public test::TracedTest {
protected:
  void SetUp() override {
    if (!thread_allocator())
      create_thread_allocator();
    registry = new ThreadRegistry("main");
    profiler = allocator.make_new<Profiler>(allocator, registry);
    create_thread_profiler(allocator, *profiler);
  }
  void TearDown() override {
    // Goes first because a streaming test's server holds the profiler as the user data of its
    // command receiver and lives in this fixture's allocator. ProfilerStreamTest has no TearDown()
    // of its own and relies on this call.
    destroy_console_server();
    destroy_thread_profiler(allocator);
    allocator.make_delete(profiler);
    delete registry;
    TracedTest::TearDown();
  }

  // An event of the calling thread at `seconds` after a fixed start.
  ProfilerEvent event(u32 type, const char* name, f64 seconds) {
    // Seconds become counter ticks, cut to a whole number and then moved up by 1000. The offset
    // cancels out in durations, but the cut is made for each event separately.
    return ProfilerEvent{type, name, 1000 + u64(seconds * f64(profiler->frequency())), 0, 7, 0};
  }

  ThreadRegistry* registry = nullptr;
  Profiler* profiler = nullptr;
};

TEST_F(ProfilerTest, StallsAreReportedChildrenFirst) {
  test::LogCapture capture;
  ::testing::internal::CaptureStdout();
  Vector<ProfilerEvent> short_scope(allocator);
  short_scope.push_back(event(0, "outer", 0.0));
  short_scope.push_back(event(1, "outer", 0.05));
  profiler->add_events(short_scope);
  EXPECT_EQ(capture.text(), "");

  Vector<ProfilerEvent> stall(allocator);
  for (const ProfilerEvent& e : {event(0, "outer", 0.0), event(0, "slow", 0.01), event(1, "slow", 0.16),
                                 event(0, "quick", 0.17), event(1, "quick", 0.18), event(1, "outer", 0.2)})
    stall.push_back(e);
  profiler->add_events(stall);
  ::testing::internal::GetCapturedStdout();
  // A scope is reported when it ends, so the child comes before its parent. The indent is two
  // spaces a level: two for "outer", four for "slow".
  EXPECT_EQ(capture.text(), "warning [Profiler] Stall:\n    slow 150 ms\n  outer 200 ms\n\n");

  Vector<ProfilerEvent> merged(allocator);
  profiler->copy_events(merged);
  // Two events from the first batch and six from the second: a reported stall still leaves its
  // events in the profiler.
  EXPECT_EQ(merged.size(), 8u);
}

// Scripts may open thousands of nested scopes: a stall under them is reported with the levels
// past a hundred indented as the hundredth, and the program goes on.
TEST_F(ProfilerTest, StallReportDeeperThanAHundredLevelsIndentsTheDeeperOnesAsTheHundredth) {
  test::LogCapture capture;
  ::testing::internal::CaptureStdout();
  Vector<ProfilerEvent> deep(allocator);
  for (u32 i = 0; i < 102; ++i)
    deep.push_back(event(0, "level", 0.0));
  // All levels begin at 0 s and end at 1 s, so each one lasts 1000 ms and counts as a stall.
  for (u32 i = 0; i < 102; ++i)
    deep.push_back(event(1, "level", 1.0));
  profiler->add_events(deep);
  ::testing::internal::GetCapturedStdout();
  // The log cuts a message this long short: the deepest levels come first.
  const std::string deepest = std::string(200, ' ') + "level 1000 ms\n";
  // The first three lines are levels 102, 101 and 100. Level 100 has 200 spaces by the normal
  // rule, and the two deeper ones must not go past that. Calling rfind() with position 0 tests for
  // a prefix, so the cut end of the message does not matter.
  EXPECT_EQ(capture.text().rfind("warning [Profiler] Stall:\n" + deepest + deepest + deepest, 0), 0u) << capture.text();
}

TEST_F(ProfilerTest, HelpForAnythingButTheFourWords) {
  // In turn: no argument, an empty list, a number in the list, a bare string where a list is
  // expected, and an unknown word. The bare "start" must not start anything, although the word
  // itself is valid.
  const char* lines[] = {"{}", "{\"arg\":[]}", "{\"arg\":[3]}", "{\"arg\":\"start\"}", "{\"arg\":[\"bogus\"]}"};
  test::LogCapture capture;
  ::testing::internal::CaptureStdout();
  for (const char* line : lines) {
    capture.clear();
    DynamicConfigValue m(allocator);
    parse_json(line, line + strlen(line), m);
    profiler->command(m);
    // A word the profiler does not take is named before the help.
    const std::string named = strstr(line, "bogus") ? "command [] profiler: no sub-command \"bogus\"\n" : "";
    EXPECT_EQ(capture.text(),
              named +
              "command [] start   - start sending profile data over network\n"
              "command [] stop    - stop sending profile data over network\n"
              "command [] pause   - pause the game in the profiler\n"
              "command [] unpause - let the game paused in the profiler go on\n")
        << line;
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(profiler->started());
  EXPECT_FALSE(profiler->paused());
}

TEST_F(ProfilerTest, WatchedScopesAreCountedForTenUpdates) {
  profiler->watch("watched");
  profiler->watch("never");
  Vector<ProfilerEvent> events(allocator);
  for (const ProfilerEvent& e : {event(0, "watched", 0.0), event(1, "watched", 0.001), event(0, "other", 0.002),
                                 event(1, "other", 0.003), event(0, "watched", 0.004), event(1, "watched", 0.006)})
    events.push_back(e);
  profiler->add_events(events);
  profiler->update();
  u32 count = 0;
  u64 total = 0;
  ASSERT_TRUE(profiler->scope_stat("watched", count, total));
  EXPECT_EQ(count, 2u);
  // The sum is in ticks, 1 ms plus 2 ms. The second scope is the difference of two separately cut
  // values, as event() makes them; converting 0.002 s directly could be one tick off.
  EXPECT_EQ(total, u64(0.001 * f64(profiler->frequency())) + u64(0.006 * f64(profiler->frequency())) -
                       u64(0.004 * f64(profiler->frequency())));
  // Nine more updates make ten with the first. The watch is still there after the tenth, with
  // nothing counted, and the eleventh below removes it.
  for (int i = 0; i < 9; ++i)
    profiler->update();
  ASSERT_TRUE(profiler->scope_stat("watched", count, total));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(total, 0u);  // the total resets with the count
  profiler->update();
  EXPECT_FALSE(profiler->scope_stat("watched", count, total));
  // The request that never met its scope is gone too.
  Vector<ProfilerEvent> late(allocator);
  late.push_back(event(0, "never", 0.0));
  late.push_back(event(1, "never", 0.001));
  profiler->add_events(late);
  profiler->update();
  EXPECT_FALSE(profiler->scope_stat("never", count, total));
}

// A remote tool's view of the stream: the messages of one update, decoded.
struct Frame {
  std::vector<std::string> types;
  std::map<std::string, std::string> strings;  // id -> name
  std::map<std::string, std::string> threads;  // id -> name
  std::string data;                            // the raw records
  std::string frequency;
};

// Adds a console server and the client side of the stream. A test connects, sends "start", pumps
// until the profiler has seen it, then pairs each profiler->update() with one read_frame().
class ProfilerStreamTest : public ProfilerTest {
protected:
  void SetUp() override {
    ProfilerTest::SetUp();
    server = create_console_server(0, false, &allocator);
    server->register_receiver("command", &ProfilerStreamTest::command, profiler);
  }

  static void command(void* user_data, DynamicConfigValue& message) {
    static_cast<Profiler*>(user_data)->command(message);
  }

  std::unique_ptr<test::ConsoleClient> connect() {
    auto client = std::make_unique<test::ConsoleClient>(server->port());
    const u32 before = server->connection_count();
    // The count was read after the client was made, so this relies on the server taking up
    // connections in its own update(), which pump_until() calls.
    pump_until([&] { return server->connection_count() > before; });
    return client;
  }
  // Only writes the line; the caller must pump the server before the profiler sees it. The word is
  // pasted in unescaped, so it must hold no quotes or backslashes.
  void send_command(test::ConsoleClient& client, const char* word) {
    client.write(std::string("{\"type\":\"command\",\"command\":\"profiler\",\"arg\":[\"") + word + "\"]}\n");
  }
  void pump_until(const std::function<bool()>& done) {
    const u64 start = performance_counter();
    while (!done() && counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS) {
      server->update();
      sleep_milliseconds(1);
    }
    // A failed ASSERT leaves only this function, so after a timeout the calling test is marked as
    // failed but carries on.
    ASSERT_TRUE(done());
  }

  // The messages one update sent: up to and including "profiler_data".
  Frame read_frame(test::ConsoleClient& client) {
    Frame f;
    std::string line;
    // "profiler_data" ends a frame, so call this once for each update that sent one. If
    // read_line() gives up earlier, the frame comes back with whatever had arrived.
    while (client.read_line(line)) {
      DynamicConfigValue v(allocator);
      parse_json(line.data(), line.data() + line.size(), v);
      const std::string type = v["type"].to_string().c_str();
      if (type == "message")
        continue;
      f.types.push_back(type);
      if (type == "profiler_strings") {
        for (const auto& m : v["strings"])
          f.strings[m.key.c_str()] = m.value.to_string().c_str();
      } else if (type == "profiler_threads") {
        for (const auto& m : v["threads"])
          f.threads[m.key.c_str()] = m.value.to_string().c_str();
      } else if (type == "profiler_data") {
        // The records are taken from the raw line, not from the parsed value.
        f.data = test::raw_string_member(line, "data_binary");
        f.frequency = v["frequency"].to_string().c_str();
        break;
      }
    }
    return f;
  }

  // Names of a frame's records, through the names the stream has sent so far.
  std::vector<std::string> record_names(const Frame& f, const std::map<std::string, std::string>& names) {
    std::vector<std::string> out;
    for (size_t at = 0; at + sizeof(ProfilerEventRecord) <= f.data.size(); at += sizeof(ProfilerEventRecord)) {
      ProfilerEventRecord r;
      // Copied out because the string's bytes need not be aligned for a record. A tail shorter
      // than one record is ignored by the loop condition.
      memcpy(&r, f.data.data() + at, sizeof r);
      char key[16];
      // Must match the keys of "profiler_strings": 0x1A2B becomes "00001A2B". An id without a
      // known name shows up as "?".
      snprintf(key, sizeof key, "%08X", r.name);
      const auto it = names.find(key);
      out.push_back((r.type ? "end " : "begin ") + (it == names.end() ? std::string("?") : it->second));
    }
    return out;
  }

  ConsoleServer* server = nullptr;
};

// A registered thread that records one scope, then waits to be let go.
struct Worker {
  Profiler* profiler;
  std::atomic<bool> recorded{false};
  std::atomic<bool> release{false};

  static void run(void* data) {
    Worker* w = static_cast<Worker*>(data);
    create_thread_profiler(*default_allocator(), *w->profiler);
    { ProfilerScope scope("worker scope"); }
    // Set after the inner block has closed the scope, so whoever sees the flag knows that both the
    // begin and the end are recorded.
    w->recorded = true;
    // Keeps the thread alive and its thread profiler in place while the test updates and reads the
    // frame. The Worker must outlive the thread, which reads this flag through its pointer.
    while (!w->release)
      sleep_milliseconds(1);
    destroy_thread_profiler(*default_allocator());
  }
};

// Thread ids are keyed in lower case without padding, unlike string ids: 0x1A2B gives "1a2b".
std::string hex(u32 id) {
  char text[16];
  snprintf(text, sizeof text, "%x", id);
  return text;
}

std::set<std::string> values(const std::map<std::string, std::string>& m) {
  std::set<std::string> out;
  for (const auto& [key, value] : m)
    out.insert(value);
  return out;
}

// The scopes a streaming update opens itself. "Profiler::update" is still open while the data goes
// out, so they all turn up one update later.
const std::set<std::string> UPDATE_SCOPES = {"Profiler::update", "Profiler::send_profiler_data", "string table",
                                             "thread table", "build data", "send data"};

TEST_F(ProfilerStreamTest, StreamsStringsThreadsThenData) {
  auto client = connect();
  send_command(*client, "start");
  pump_until([&] { return profiler->started(); });

  Worker worker{profiler};
  const u32 worker_id = registry->create_thread("worker", &Worker::run, &worker);
  // Fetched while the worker is still held, for the wait after its release.
  const ThreadHandle worker_handle = registry->thread_handle(worker_id);
  {
    ProfilerScope outer("outer");
    ProfilerScope inner("inner");
  }
  while (!worker.recorded)
    sleep_milliseconds(1);

  profiler->update();
  const Frame first = read_frame(*client);
  worker.release = true;
  registry->wait_for_exit(worker_handle);
  EXPECT_EQ(first.types, (std::vector<std::string>{"profiler_strings", "profiler_threads", "profiler_data"}));
  EXPECT_EQ(values(first.strings), (std::set<std::string>{"outer", "inner", "worker scope"}));
  for (const auto& [key, name] : first.strings)  // eight upper-case hex digits
    EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos) << key;
  for (const auto& [key, name] : first.strings)
    EXPECT_EQ(key.size(), 8u) << key;
  EXPECT_EQ(first.threads, (std::map<std::string, std::string>{{hex(u32(current_thread_id())), "main"},
                                                               {hex(worker_id), "worker"}}));
  EXPECT_EQ(first.frequency, std::to_string(profiler->frequency()));
  std::vector<std::string> names = record_names(first, first.strings);
  // Two threads recorded at the same time, so their order in the stream is not fixed; the multiset
  // compares the records and how often each occurs.
  std::multiset<std::string> records(names.begin(), names.end());
  EXPECT_EQ(records, (std::multiset<std::string>{"begin outer", "begin inner", "end inner", "end outer",
                                                 "begin worker scope", "end worker scope"}));

  // The update's own scopes come with the next update, their names once.
  profiler->update();
  const Frame second = read_frame(*client);
  EXPECT_EQ(second.types, (std::vector<std::string>{"profiler_strings", "profiler_threads", "profiler_data"}));
  EXPECT_EQ(values(second.strings), UPDATE_SCOPES);
  profiler->update();
  const Frame third = read_frame(*client);
  EXPECT_EQ(third.types, (std::vector<std::string>{"profiler_threads", "profiler_data"}));
  // Six scopes with a begin and an end each make twelve records, all from the second update. Their
  // names went out in the second frame, so this one has no "profiler_strings".
  EXPECT_EQ(third.data.size(), UPDATE_SCOPES.size() * 2 * sizeof(ProfilerEventRecord));
  names = record_names(third, second.strings);
  EXPECT_EQ(names.front(), "begin Profiler::update");
  EXPECT_EQ(names.back(), "end Profiler::update");
}

TEST_F(ProfilerStreamTest, DisconnectStopsAndAStartSendsEveryNameAgain) {
  auto client = connect();
  send_command(*client, "start");
  pump_until([&] { return profiler->started(); });
  profiler->update();
  // No thread handed over events: data alone, and empty.
  const Frame empty = read_frame(*client);
  EXPECT_EQ(empty.types, std::vector<std::string>{"profiler_data"});
  EXPECT_EQ(empty.data, "");
  profiler->update();
  EXPECT_EQ(values(read_frame(*client).strings), UPDATE_SCOPES);
  // "start" while started forgets what was sent: every name comes again.
  DynamicConfigValue start(allocator);
  start["arg"][0u].set_string("start");
  // Called directly, without the client, so it takes effect at once and needs no pumping.
  profiler->command(start);
  profiler->update();
  EXPECT_EQ(values(read_frame(*client).strings), UPDATE_SCOPES);

  client->close();
  pump_until([&] { return server->connection_count() == 0; });
  // The profiler notices the lost connection in its own update, not when the server drops the
  // client.
  profiler->update();
  EXPECT_FALSE(profiler->started());

  // Stopped, the update sent nothing: its own scope alone comes next, and its name again.
  auto again = connect();
  send_command(*again, "start");
  pump_until([&] { return profiler->started(); });
  profiler->update();
  const Frame restarted = read_frame(*again);
  EXPECT_EQ(values(restarted.strings), std::set<std::string>{"Profiler::update"});
  // One begin and one end. The six scopes of the last streaming update were still waiting when the
  // client left, and they must not leak into the new stream.
  EXPECT_EQ(restarted.data.size(), 2 * sizeof(ProfilerEventRecord));
}

TEST_F(ProfilerStreamTest, PauseHoldsUntilUnpauseOrDisconnection) {
  auto client = connect();
  // The tool acts only once the update has begun, and the update must not return before it
  // has: whatever the threads' timing, an update that did not hold is seen.
  std::atomic<bool> updating{false};
  std::atomic<bool> acted{false};
  // Runs act on a second thread while profiler->update() blocks this one. Nobody else pumps the
  // server meanwhile, so the paused update has to serve it itself to learn of the command or the
  // disconnection.
  const auto hold = [&](const std::function<void()>& act) {
    updating = false;
    acted = false;
    std::thread tool([&] {
      while (!updating)
        sleep_milliseconds(1);
      // The flag is raised just before update() is called, so this gives the call time to get into
      // its wait.
      sleep_milliseconds(50);
      // Set before act(), since update() may return as soon as act() has its effect, and the check
      // after it would otherwise race with this thread.
      acted = true;
      act();
    });
    updating = true;
    profiler->update();
    EXPECT_TRUE(acted);
    tool.join();
  };

  send_command(*client, "pause");
  pump_until([&] { return profiler->paused(); });
  hold([&] { send_command(*client, "unpause"); });
  EXPECT_FALSE(profiler->paused());

  send_command(*client, "pause");
  pump_until([&] { return profiler->paused(); });
  hold([&] { client->close(); });
  EXPECT_FALSE(profiler->paused());
  // Checked without pumping: the paused update itself must have taken in the disconnection.
  EXPECT_EQ(server->connection_count(), 0u);
}

}  // namespace
}  // namespace tundra
