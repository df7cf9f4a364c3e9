// The program as a game runtime, run as a process of its own on the compiled sample data.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "foundation/config/const_config.h"
#include "foundation/config/simplified_json.h"
#include "foundation/profiler/profiler.h"
#include "foundation/resource/bundle.h"
#include "foundation/resource/exploded_database.h"
#include "platform/os/processor.h"
#include "tests/support/console_help.h"
#include "tests/support/compiled_index.h"
#include "tests/support/engine_console.h"
#include "tests/support/json_text.h"
#include "tests/support/sample_data.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"
#include "tests/support/patience.h"

namespace tundra {
namespace {

// Threads of the process whose name begins with prefix.
u32 threads_named(pid_t pid, const std::string& prefix) {
  u32 n = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir)
    return 0;
  while (dirent* e = readdir(dir)) {
    std::string name;
    std::getline(std::ifstream(tasks + "/" + e->d_name + "/comm"), name);
    n += name.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  closedir(dir);
  return n;
}

// Whether a child of the process runs (any of its threads started it).
bool has_child(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir)
    return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    std::string children;
    std::getline(std::ifstream(tasks + "/" + e->d_name + "/children"), children);
    found = found || children.find_first_not_of(' ') != std::string::npos;
  }
  closedir(dir);
  return found;
}

// Whether the process handles SIGTERM itself (before that, a request kills it where it stands).
bool catches_sigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigCgt:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}


// Starts the profiler's stream and reads it until a frame holds the scope recorded on the thread
// of that name; false when none does within the seconds.
bool profiler_stream_shows(test::ConsoleClient& client, const std::string& scope, const std::string& thread,
                           f64 seconds = test::PATIENCE_SECONDS) {
  client.write("{\"type\": \"command\", \"command\": \"profiler\", \"arg\": [\"start\"]}\n");
  SystemAllocator a(nullptr);
  std::map<u32, std::string> names, threads;
  std::string line;
  for (const u64 start = performance_counter(); counter_seconds(start, performance_counter()) < seconds;) {
    if (!client.read_line(line, 1.0))
      continue;
    DynamicConfigValue message(a);
    parse_json(line.data(), line.data() + line.size(), message);
    if (!message.is_object() || !message.to_object().has("type") || !message["type"].is_string())
      continue;
    const std::string type = message["type"].to_string().c_str();
    if (type == "profiler_strings") {
      for (const auto& m : message["strings"])
        names[u32(std::stoul(m.key.c_str(), nullptr, 16))] = m.value.to_string().c_str();
    } else if (type == "profiler_threads") {
      for (const auto& m : message["threads"])
        threads[u32(std::stoul(m.key.c_str(), nullptr, 16))] = m.value.to_string().c_str();
    } else if (type == "profiler_data") {
      const std::string data = test::raw_string_member(line, "data_binary");
      for (size_t at = 0; at + sizeof(ProfilerEventRecord) <= data.size(); at += sizeof(ProfilerEventRecord)) {
        ProfilerEventRecord r;
        memcpy(&r, data.data() + at, sizeof r);
        if (names[r.name] == scope && threads[r.thread_id] == thread)
          return true;
      }
    }
  }
  return false;
}

// Whether the process's game answers a console script (a second at most).
bool game_answers(pid_t pid) {
  const u32 port = test::listening_port(pid);
  auto client = port ? test::ConsoleClient::try_connect(port) : nullptr;
  if (!client)
    return false;
  client->write("{\"type\": \"script\", \"script\": \"'running'\"}\n");
  return test::read_command_replies(*client, 1, 15.0) == "running\n";
}

// Waits until the process's game answers a console script; false when it ended or the patience ran out.
bool game_answers_within_patience(test::EngineProcess& p) {
  const u64 begin = performance_counter();
  for (;;) {
    if (!p.running() || counter_seconds(begin, performance_counter()) >= test::PATIENCE_SECONDS)
      return false;
    if (game_answers(p.pid()))
      return true;
    sleep_milliseconds(10);
  }
}

int readme_exit_status(const std::string& when);

class RuntimeTest : public test::TracedTest {
public:
  RuntimeTest() : sample(test::SampleData::get()) {
    sample.write_settings("runtime", "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
                                     "boot_script = \"scripts/boot\"\nconsole_port = 0\n");
  }

  std::unique_ptr<test::EngineProcess> start(const std::vector<std::string>& arguments,
                                             const std::string& program = BRAMBLE_PATH) {
    return std::make_unique<test::EngineProcess>(program, arguments, sample.dir / "run.log");
  }

  // Asks for help and expects the command list.
  void expect_help(test::ConsoleClient& client) {
    client.write("{\"type\": \"command\", \"command\": \"help\"}\n");
    EXPECT_EQ(test::read_command_replies(client, test::CONSOLE_HELP_LINES), test::CONSOLE_HELP);
  }

  // Ends the process as a service manager would: it shuts down in order and exits with 0,
  // without a fatal report (leaks included) on the way.
  void expect_clean_end(test::EngineProcess& p) {
    p.signal(SIGTERM);
    test::expect_clean_exit(p);
  }

  const test::SampleData& sample;
};

TEST_F(RuntimeTest, ConsoleAnswersCommandsAndSurvivesMalformedLinesFromDataOrBundles) {
  for (const char* dir_option : {"-data-dir", "-bundle-dir"}) {
    SCOPED_TRACE(dir_option);
    const std::string dir = std::string(dir_option) == "-data-dir" ? sample.data : sample.bundles;
    auto p = start({dir_option, dir, "-ini", "runtime"});
    auto client = test::connect_console(*p);
    ASSERT_TRUE(client) << p->output();
    expect_help(*client);

    client->write("{\"type\": \"command\", \"command\": \"x\"}\n");
    EXPECT_EQ(test::read_command_replies(*client, 1), "Unknown command x\n");

    client->write("{\"type\": \"command\", \"command\": \"memory\"}\n");
    const std::string tree = test::read_command_replies(*client, 1);
    // Roots come in order of their size, each child under the allocator it draws from.
    EXPECT_TRUE(tree.rfind("debug_allocator ", 0) == 0 || tree.find("\ndebug_allocator ") != std::string::npos) << tree;
    EXPECT_NE(tree.find("        Application "), std::string::npos) << tree;
    EXPECT_NE(tree.find("\n    application_static_allocator"), std::string::npos) << tree;

    // Lines that are no command, or no message at all: each is dropped or answered with the
    // usage, and the engine goes on.
    const std::string usage =
        "Usage: {\"type\": \"command\", \"command\": name, \"arg\": [arguments]}; \"help\" lists the commands\n";
    client->write("garbage{\n[1, 2]\n{\"type\": 5}\n" + std::string(200, '[') + "\n" +
                  std::string(2 << 20, 'x') + "\n");
    for (const char* line : {R"({"type": "command"})", R"({"type": "command", "command": 5})",
                             R"({"type": "command", "command": {"a": 1}})"}) {
      client->write(std::string(line) + "\n");
      EXPECT_EQ(test::read_command_replies(*client, 1), usage) << line;
    }
    expect_help(*client);
    EXPECT_TRUE(p->running());
    client.reset();
    expect_clean_end(*p);
  }
}

// Clients that flood the console with commands and never read, beside a tool that reads: the
// tool gets the reply to each of its commands in order, and the engine still ends cleanly on
// SIGTERM. (The system buffers megabytes for each client before the engine sees one fall behind;
// that such clients are dropped and what memory they cost is checked in the console server's own
// tests.)
TEST_F(RuntimeTest, ConsoleServesAReaderBesideClientsThatNeverRead) {
  auto p = start({"-data-dir", sample.data, "-ini", "runtime"});
  auto client = test::connect_console(*p);
  ASSERT_TRUE(client) << p->output();
  constexpr int STALLED = 20, ROUNDS = 100;
  std::vector<int> stalled;
  for (int i = 0; i < STALLED; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int size = 4096;  // takes little in
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS);
    addr.sin_port = htons(u16(test::listening_port(p->pid())));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    stalled.push_back(fd);
  }
  // The tool reads on a thread of its own; its commands are unknown names, each answered with a
  // line of its own.
  std::string replies;
  std::thread reading([&] {
    std::string buffer;
    char chunk[65536];
    const std::string tag = "Unknown command r";
    for (const u64 start = performance_counter(); counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS;) {
      pollfd p{client->fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0)
        continue;
      const ssize_t n = ::recv(client->fd(), chunk, sizeof chunk, 0);
      if (n <= 0)
        return;
      buffer.append(chunk, size_t(n));
      size_t done = 0;
      for (size_t lf; (lf = buffer.find('\n', done)) != std::string::npos; done = lf + 1) {
        const size_t at = buffer.find(tag, done);
        if (at < lf)
          replies += buffer.substr(at, buffer.find('"', at) - at) + "\n";
      }
      buffer.erase(0, done);
      if (replies.find(tag + std::to_string(ROUNDS - 1) + "\n") != std::string::npos)
        return;
    }
  });
  const std::string helps = "{\"type\": \"command\", \"command\": \"help\"}\n"
                            "{\"type\": \"command\", \"command\": \"help\"}\n";
  for (int round = 0; round < ROUNDS; ++round) {
    for (int fd : stalled)
      ::send(fd, helps.data(), helps.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    const std::string own = "{\"type\": \"command\", \"command\": \"r" + std::to_string(round) + "\"}\n";
    ::send(client->fd(), own.data(), own.size(), MSG_NOSIGNAL);
    sleep_milliseconds(2);
  }
  reading.join();
  std::string expected;
  for (int round = 0; round < ROUNDS; ++round)
    expected += "Unknown command r" + std::to_string(round) + "\n";
  EXPECT_EQ(replies, expected);
  EXPECT_TRUE(p->running());
  for (int fd : stalled)
    ::close(fd);
  client.reset();
  expect_clean_end(*p);
}

// 64 clients send 100,000 malformed lines while the engine renders and a tool beside them sends
// commands: the tool gets every reply, and frames are presented throughout (the longest gap
// between two presents is printed; the bound checked is far above it, for a loaded machine).
TEST_F(RuntimeTest, AConsoleFloodOfMalformedLinesHoldsNoFrameUp) {
  auto p = start({"-data-dir", sample.data, "-ini", "runtime"});
  auto client = test::connect_console(*p);
  ASSERT_TRUE(client) << p->output();
  constexpr int FLOODERS = 64, LINES = 100000, ROUNDS = 50;
  std::vector<int> flooders;
  for (int i = 0; i < FLOODERS; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS);
    addr.sin_port = htons(u16(test::listening_port(p->pid())));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    flooders.push_back(fd);
  }
  std::string junk;
  for (int i = 0; i < LINES / FLOODERS; ++i)
    junk += "{\x01\x1b[2J not \xff\xc3 json " + std::to_string(i) + "\n";

  // The tool reads replies and the profiler's stream on a thread of its own.
  // The profiler's stream names its scopes and threads once, as it starts: it starts here.
  std::string replies;
  std::string not_strict;  // lines other than the profiler's data that are no strict JSON text
  std::vector<u64> presents;
  std::mutex presents_lock;
  std::atomic<size_t> present_count{0};
  std::atomic<bool> stop{false};
  client->write("{\"type\": \"command\", \"command\": \"profiler\", \"arg\": [\"start\"]}\n");
  std::thread reading([&] {
    SystemAllocator a(nullptr);
    std::map<u32, std::string> names, threads;
    std::string line;
    while (!stop) {
      if (!client->read_line(line, 0.5))
        continue;
      if (line.find("\"profiler_data\"") == std::string::npos && !test::strict_json_text(line))
        not_strict += line + "\n";
      if (line.find("Unknown command r") != std::string::npos) {
        const size_t at = line.find("Unknown command r");
        replies += line.substr(at, line.find('"', at) - at) + "\n";
        continue;
      }
      if (line.find("\"profiler_") == std::string::npos)
        continue;
      DynamicConfigValue message(a);
      parse_json(line.data(), line.data() + line.size(), message);
      const std::string type = message["type"].is_string() ? message["type"].to_string().c_str() : "";
      if (type == "profiler_strings") {
        for (const auto& m : message["strings"])
          names[u32(std::stoul(m.key.c_str(), nullptr, 16))] = m.value.to_string().c_str();
      } else if (type == "profiler_threads") {
        for (const auto& m : message["threads"])
          threads[u32(std::stoul(m.key.c_str(), nullptr, 16))] = m.value.to_string().c_str();
      } else if (type == "profiler_data") {
        const std::string data = test::raw_string_member(line, "data_binary");
        for (size_t at = 0; at + sizeof(ProfilerEventRecord) <= data.size(); at += sizeof(ProfilerEventRecord)) {
          ProfilerEventRecord r;
          memcpy(&r, data.data() + at, sizeof r);
          if (r.type == ProfilerEvent::BEGIN && names[r.name] == "RI::present_frame" && threads[r.thread_id] == "renderer") {
            std::lock_guard<std::mutex> hold(presents_lock);
            presents.push_back(r.counter);
            ++present_count;
          }
        }
      }
    }
  });
  // Frames are presented before the flood starts. The longest gap between them is what this
  // machine costs a frame without any flood (a loaded machine stalls the engine now and then): the
  // flood may not add to it more than a few frames' worth.
  constexpr size_t QUIET_PRESENTS = 12;
  for (const u64 start = performance_counter(); present_count < QUIET_PRESENTS && counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS;)
    sleep_milliseconds(50);
  size_t quiet_presents = 0;
  f64 quiet_longest = 0.0;
  {
    std::lock_guard<std::mutex> hold(presents_lock);
    quiet_presents = presents.size();
    for (size_t i = 1; i < presents.size(); ++i)
      quiet_longest = std::max(quiet_longest, counter_seconds(presents[i - 1], presents[i]));
  }
  if (present_count < 2) {
    stop = true;
    reading.join();
    for (int fd : flooders)
      ::close(fd);
    FAIL() << "no frame presented before the flood\n" << p->output();
  }
  std::thread flooding([&] {
    for (int fd : flooders)
      ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
  });
  for (int round = 0; round < ROUNDS; ++round) {
    client->write("{\"type\": \"command\", \"command\": \"r" + std::to_string(round) + "\"}\n");
    sleep_milliseconds(20);
  }
  flooding.join();
  std::string expected;
  for (int round = 0; round < ROUNDS; ++round)
    expected += "Unknown command r" + std::to_string(round) + "\n";
  for (const u64 start = performance_counter(); replies != expected && counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS;)
    sleep_milliseconds(50);
  // The frames presented since the flood began: they reach the tool through the profiler's stream,
  // which a loaded machine may deliver seconds after the replies.
  for (const u64 start = performance_counter();
       present_count <= quiet_presents + 2 && counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS;)
    sleep_milliseconds(50);
  stop = true;
  reading.join();
  EXPECT_EQ(replies, expected);
  EXPECT_EQ(not_strict, "");
  ASSERT_GT(presents.size(), quiet_presents + 2);
  f64 longest = 0.0;
  for (size_t i = quiet_presents; i < presents.size(); ++i)
    longest = std::max(longest, counter_seconds(presents[i - 1], presents[i]));
  printf("%zu presents during the flood; the longest gap between two: %.1f ms (before it: %.1f ms)\n",
         presents.size() - quiet_presents, longest * 1000.0, quiet_longest * 1000.0);
  // The console server's own tests check that a pump parses a bounded amount of each client's
  // input; here the bound only catches a flood that holds frames up for good. A loaded machine's
  // stalls come on top of what the flood costs: gaps of 1.4 s at a load of 40 and of 6.8 s at a
  // load of 25 were seen, so the bound is tens of seconds.
  EXPECT_LT(longest, std::max(30.0, 4.0 * quiet_longest));
  EXPECT_TRUE(p->running());
  for (int fd : flooders)
    ::close(fd);
  client.reset();
  expect_clean_end(*p);
}

// The run the README gives, headless: frames are presented on the render thread while the console
// answers, also the renderer's commands, which reload its configuration and shader library in the
// running program; a SIGTERM ends it with 0 and nothing leaked.
TEST_F(RuntimeTest, PresentsFramesOnTheRenderThreadAndEndsCleanly) {
  auto p = start({"-data-dir", sample.data, "-ini", "runtime"});
  auto client = test::connect_console(*p);
  ASSERT_TRUE(client) << p->output();
  EXPECT_TRUE(profiler_stream_shows(*client, "RI::present_frame", "renderer")) << p->output();
  client->write("{\"type\": \"command\", \"command\": \"renderer\"}\n");
  EXPECT_EQ(test::read_command_replies(*client, 3),
            "reload_shader_lib <lib> - reloads a shader lib\n"
            "reload_config <config> - reloads renderer configuration file\n"
            "set <variable> <value> - set render settings variable to value\n");
  client->write("{\"type\": \"command\", \"command\": \"renderer\", \"arg\": [\"reload_config\", \"core/renderer\"]}\n"
                "{\"type\": \"command\", \"command\": \"renderer\", \"arg\": [\"reload_shader_lib\", "
                "\"core/shaders/default\"]}\n");
  EXPECT_EQ(test::read_command_replies(*client, 2), "Reloaded core/renderer\nReloaded core/shaders/default\n");
  expect_help(*client);
  EXPECT_TRUE(profiler_stream_shows(*client, "RI::present_frame", "renderer")) << p->output();
  client.reset();
  expect_clean_end(*p);
}

// A reload that the set-up would stop at is refused with the reason, and the running
// configuration stays: the engine answers and presents frames, and a good reload then applies.
// A termination request at any point of start-up ends the program in order: start-up stops after
// the step under way, what it made goes again (the GL context and the window included, before the
// process exits), and the status is 0 with nothing reported. The points are found by what the
// process shows from outside: its console listening, its threads.
TEST_F(RuntimeTest, ATerminationRequestDuringStartUpEndsTheProgramInOrder) {
  const struct {
    const char* point;
    std::function<bool(pid_t)> reached;
  } points[] = {
      {"the program takes requests over", catches_sigterm},
      {"the console listens", [](pid_t pid) { return test::listening_port(pid) != 0; }},
      {"the resource loader runs", [](pid_t pid) { return threads_named(pid, "resource_loader") > 0; }},
      {"the render thread runs", [](pid_t pid) { return threads_named(pid, "renderer") > 0; }},
      {"the GL driver's threads run", [](pid_t pid) { return threads_named(pid, "llvmpipe") > 0; }},
      {"the game runs", game_answers},
  };
  // The tests run the software rasterizer without threads of its own; here it needs them.
  const std::string threads_before = getenv("LP_NUM_THREADS") ? getenv("LP_NUM_THREADS") : "";
  setenv("LP_NUM_THREADS", "2", 1);
  for (const auto& point : points) {
    SCOPED_TRACE(point.point);
    auto p = start({"-data-dir", sample.data, "-ini", "runtime"});
    // The point's own answer, not a second question: a program that answered once may answer the
    // next a little late on a busy machine.
    bool reached = false;
    const u64 begin = performance_counter();
    while (p->running() && !(reached = point.reached(p->pid())) &&
           counter_seconds(begin, performance_counter()) < test::PATIENCE_SECONDS)
      sleep_milliseconds(1);
    EXPECT_TRUE(reached) << p->output();
    expect_clean_end(*p);
  }
  if (threads_before.empty())
    unsetenv("LP_NUM_THREADS");
  else
    setenv("LP_NUM_THREADS", threads_before.c_str(), 1);
}

// A program started on two processors runs on those two, however many the machine has: the
// software rasterizer draws with a thread for each of them, and no thread of the GL driver's
// (its shader cache's would run on every processor) stays on others for long. (A number given in
// LP_NUM_THREADS is kept: the test above gives 2 where the tests' environment gives 0.)
TEST_F(RuntimeTest, AProgramStartedOnTwoProcessorsRunsOnThem) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++n;
    }
  // On one processor it draws on the thread that asks.
  const u32 expected = CPU_COUNT(&two) > 1 ? u32(CPU_COUNT(&two)) : 0;
  const std::string threads_before = getenv("LP_NUM_THREADS") ? getenv("LP_NUM_THREADS") : "";
  unsetenv("LP_NUM_THREADS");
  // The program starts on the processors of the thread that starts it.
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  auto p = start({"-data-dir", sample.data, "-ini", "runtime"});
  EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  if (!threads_before.empty())
    setenv("LP_NUM_THREADS", threads_before.c_str(), 1);
  ASSERT_TRUE(game_answers_within_patience(*p)) << p->output();
  EXPECT_EQ(threads_named(p->pid(), "llvmpipe"), expected) << p->output();
  // The threads outside the two, by name; the driver's threads are put back within frames.
  const auto outside = [&] {
    std::string names;
    const std::string tasks = "/proc/" + std::to_string(p->pid()) + "/task";
    for (const auto& e : std::filesystem::directory_iterator(tasks)) {
      cpu_set_t set;
      if (sched_getaffinity(pid_t(std::stoi(e.path().filename().string())), sizeof set, &set) != 0)
        continue;
      cpu_set_t inside;
      CPU_AND(&inside, &set, &two);
      if (!CPU_EQUAL(&inside, &set))
        names += test::file_bytes((e.path() / "comm").string());
    }
    return names;
  };
  std::string threads_outside = outside();
  for (const u64 start = performance_counter();
       !threads_outside.empty() && counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS;
       threads_outside = outside())
    sleep_milliseconds(100);
  EXPECT_EQ(threads_outside, "");
  expect_clean_end(*p);
}

// A termination request ends the program within seconds from the start of its life to its end,
// also where it stands still on the way: here a fatal report of its start-up, which keeps the
// console going for console tools (made long for the test). It then ends with the status of a
// failed program.
TEST_F(RuntimeTest, ATerminationRequestEndsTheProgramWithinSecondsWhereverItStands) {
  sample.write_settings("no_boot_package", "render_config = \"core/renderer\"\nboot_script = \"scripts/boot\"\n"
                                           "console_port = 0\n");
  setenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS", "600", 1);
  auto p = start({"-data-dir", sample.data, "-ini", "no_boot_package"});
  unsetenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS");
  ASSERT_TRUE(p->wait_for_output("is_string()")) << p->output();
  p->signal(SIGTERM);
  const u64 signalled = performance_counter();
  EXPECT_EQ(p->wait(), 255) << p->output();
  EXPECT_LT(counter_seconds(signalled, performance_counter()), 60.0) << p->output();
  EXPECT_NE(p->output().find("The program was asked to end 5 s ago and has not ended"), std::string::npos)
      << p->output();
}

// A program whose output goes to a pipe nobody reads stands still in its next line of log; a
// termination request ends it all the same, within seconds: the watchdog waits for no stream.
TEST_F(RuntimeTest, ATerminationRequestEndsAProgramWhoseOutputNobodyReads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The program's output is the pipe's write end, which the test never reads.
  auto stalled = std::make_unique<test::EngineProcess>(BRAMBLE_PATH,
                                                       std::vector<std::string>{"-data-dir", sample.data, "-ini", "runtime"},
                                                       "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fds[1]));
  auto client = test::connect_console(*stalled);
  ASSERT_TRUE(client);
  // Each frame logs more than a pipe holds.
  EXPECT_EQ(test::console_script(*client, "(function() local u = update update = function(dt) "
                                          "for i = 1, 2000 do print(string.rep('x', 100)) end return u(dt) end "
                                          "return 'flooding' end)()"),
            "flooding");
  // Held in its log: the console answers no more.
  const u64 begin = performance_counter();
  std::string reply = "x";
  while (!reply.empty() && counter_seconds(begin, performance_counter()) < 60.0) {
    client->write("{\"type\": \"script\", \"script\": \"1\"}\n");
    reply = test::read_command_replies(*client, 1, 2.0);
  }
  ASSERT_TRUE(reply.empty());
  stalled->signal(SIGTERM);
  const u64 signalled = performance_counter();
  EXPECT_EQ(stalled->wait(60.0), 0);
  EXPECT_LT(counter_seconds(signalled, performance_counter()), 30.0);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A game waiting in os.execute for a command that runs long: Ctrl-C (SIGINT) or SIGTERM ends the
// program all the same, in order, with the command stopped. os.execute answers as the runtime's
// own did.
TEST_F(RuntimeTest, ARequestToEndWhileTheGameWaitsForACommandEndsTheProgram) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto p = start({"-data-dir", sample.data, "-ini", "runtime"});
    auto client = test::connect_console(*p);
    ASSERT_TRUE(client) << p->output();
    EXPECT_EQ(test::console_script(*client, "os.execute('exit 3')"), "768");
    EXPECT_EQ(test::console_script(*client, "os.execute() ~= 0"), "true");
    EXPECT_EQ(test::console_script(*client, "(function() local u = update update = function(dt) "
                                            "os.execute('sleep 60') return u(dt) end return 'waiting' end)()"),
              "waiting");
    const u64 begin = performance_counter();
    while (!has_child(p->pid()) && counter_seconds(begin, performance_counter()) < 60.0)
      sleep_milliseconds(10);
    ASSERT_TRUE(has_child(p->pid())) << p->output();
    client.reset();
    p->signal(sig);
    const u64 signalled = performance_counter();
    EXPECT_EQ(p->wait(60.0), 0) << p->output();
    EXPECT_LT(counter_seconds(signalled, performance_counter()), 30.0) << p->output();
    EXPECT_EQ(p->output().find("Crash"), std::string::npos) << p->output();
  }
}

// Calls that block, made where a game makes them (update, render, a contact callback, console
// text), then Ctrl-C (SIGINT) or SIGTERM: the program ends in order with 0 all the same, within
// the watchdog's bound, and logs no crash: a command waited for (os.execute, io.popen's read), a
// named pipe nobody writes (its open blocks), a pattern search that runs long.
TEST_F(RuntimeTest, ARequestToEndWhileAScriptBlocksInACallEndsTheProgram) {
  const std::string fifo = (std::filesystem::temp_directory_path() / ("tundra_blocking_" + std::to_string(getpid())))
                               .string();
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string open_fifo = "io.open('" + fifo + "')";
  const struct {
    std::string call;
    const char* where;
    int sig;
  } cases[] = {
      {"os.execute('sleep 60')", "render", SIGINT},
      {"os.execute('sleep 60')", "crate_touched", SIGTERM},
      {"io.popen('sleep 60'):read('*a')", "update", SIGINT},
      {"io.popen('sleep 60'):read('*a')", "console", SIGTERM},
      {open_fifo, "update", SIGTERM},
      {open_fifo, "crate_touched", SIGINT},
      {"string.find(string.rep('a', 3e4), '.-.-.-.-.-b')", "update", SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + " in " + c.where + ", signal " + std::to_string(c.sig));
    auto p = start({"-data-dir", sample.data, "-ini", "runtime"});
    auto client = test::connect_console(*p);
    ASSERT_TRUE(client) << p->output();
    // The line before the call says it is about to block.
    const std::string blocking = "print('blocking in " + std::string(c.where) + "') " + c.call;
    if (std::string(c.where) == "console") {
      client->write("{\"type\": \"script\", \"script\": " + test::json_string(blocking) + "}\n");
    } else {
      const std::string set = "(function() local f = " + std::string(c.where) + " " + c.where +
                              " = function(...) " + c.where + " = f " + blocking + " return f(...) end end)() " +
                              (std::string(c.where) == "crate_touched"
                                   ? "World.spawn_unit(world, 'scene/crate', Vector3(0, 0, 1)) "
                                   : "") +
                              "return 'set'";
      EXPECT_EQ(test::console_script(*client, set), "set");
    }
    ASSERT_TRUE(p->wait_for_output(std::string("blocking in ") + c.where)) << p->output();
    sleep_milliseconds(500);
    client.reset();
    p->signal(c.sig);
    const u64 signalled = performance_counter();
    EXPECT_EQ(p->wait(60.0), 0) << p->output();
    EXPECT_LT(counter_seconds(signalled, performance_counter()), 30.0) << p->output();
    EXPECT_EQ(p->output().find("Crash"), std::string::npos) << p->output();
  }
  ::unlink(fifo.c_str());
}

// The commands a script starts through the shell end with the program, also what the shell
// started in turn (here a sleep after which the shell has more to do, so the shell does not
// replace itself with it): stopped at a request to end the program while a script waits for
// them, or when the program ends by a quit with one still running. Each sleep is told apart by an
// argument of its own, looked for among the machine's processes once the program has ended.
TEST_F(RuntimeTest, TheCommandsAScriptStartsEndWithTheProgram) {
  const struct {
    const char* call;
    const char* where;
    int sig;  // 0: the program quits instead
  } cases[] = {
      {"os.execute('sleep %s; true')", "update", SIGTERM},
      {"os.execute('sleep %s | cat')", "render", SIGINT},
      {"io.popen('sleep %s; true'):read('*a')", "update", SIGINT},
      {"P = io.popen('sleep %s; true', 'w') Application.quit()", "console", 0},
      {"P = io.popen('(sleep %s; true) &') Application.quit()", "console", 0},
  };
  u32 n = 0;
  for (const auto& c : cases) {
    const std::string tag = "600." + std::to_string(getpid()) + std::to_string(++n);
    std::string call = c.call;
    call.replace(call.find("%s"), 2, tag);
    SCOPED_TRACE(call + " in " + c.where);
    auto p = start({"-data-dir", sample.data, "-ini", "runtime"});
    auto client = test::connect_console(*p);
    ASSERT_TRUE(client) << p->output();
    const std::string text = std::string(c.where) == "console"
                                 ? call
                                 : "(function() local f = " + std::string(c.where) + " " + c.where +
                                       " = function(...) " + c.where + " = f " + call + " return f(...) end end)()";
    client->write("{\"type\": \"script\", \"script\": " + test::json_string(text) + "}\n");
    const u64 begin = performance_counter();
    while (!test::process_with_argument_runs(tag) && counter_seconds(begin, performance_counter()) < 120.0)
      sleep_milliseconds(10);
    ASSERT_TRUE(test::process_with_argument_runs(tag)) << p->output();
    client.reset();
    if (c.sig)
      p->signal(c.sig);
    EXPECT_EQ(p->wait(60.0), 0) << p->output();
    EXPECT_TRUE(test::process_with_argument_ends(tag));
    EXPECT_EQ(p->output().find("Crash"), std::string::npos) << p->output();
  }
}

// A write to a pipe or socket that nothing reads any more is the call's error, not the end of the
// program: here a command of io.popen that ended without reading, written more than a pipe holds
// (the write waits until the command has ended), through the handle and as the default output.
TEST_F(RuntimeTest, AWriteToAPipeNobodyReadsIsTheCallsError) {
  auto p = start({"-data-dir", sample.data, "-ini", "runtime"});
  auto client = test::connect_console(*p);
  ASSERT_TRUE(client) << p->output();
  EXPECT_EQ(test::console_script(*client, "(function() local f = io.popen('exit 0', 'w') "
                                          "local ok, e = f:write(string.rep('x', 1e6)) f:close() "
                                          "return tostring(ok) .. ', ' .. tostring(e) end)()"),
            "nil, file:write: Broken pipe (nothing reads it any more)");
  EXPECT_EQ(test::console_script(*client, "(function() local out = io.output() io.output(io.popen('exit 0', 'w')) "
                                          "local ok, e = io.write(string.rep('x', 1e6)) io.close() io.output(out) "
                                          "return tostring(ok) .. ', ' .. tostring(e) end)()"),
            "nil, io.write: Broken pipe (nothing reads it any more)");
  // What stays in the buffer meets the ended reader as the handle is closed.
  EXPECT_EQ(test::console_script(*client, "(function() local f = io.popen('exit 0', 'w') "
                                          "os.execute('sleep 0.5') f:write('x') "
                                          "return tostring(select(2, f:close())) end)()"),
            "file:close: Broken pipe (nothing reads it any more)");
  EXPECT_NE(test::console_script(*client, "select(2, pcall(function() local f = io.popen('true', 'rw') return f end))").find("bad argument #2 to 'popen' (\"r\" or \"w\" expected)"),
            std::string::npos);
  EXPECT_EQ(test::console_script(*client, "io.popen('echo popen'):read('*l')"), "popen");
  EXPECT_TRUE(game_answers(p->pid())) << p->output();
  expect_clean_end(*p);
}

// Requests to end the program that keep coming while it shuts down, twenty in two seconds, end it
// in order: the program handles them until the process ends.
TEST_F(RuntimeTest, RequestsToEndThatKeepComingEndTheProgramInOrder) {
  auto p = start({"-data-dir", sample.data, "-ini", "runtime"});
  ASSERT_TRUE(game_answers_within_patience(*p)) << p->output();
  // Until the process has ended: the last of them come as the program ends.
  const u64 begin = performance_counter();
  for (u32 sent = 0; p->running() && counter_seconds(begin, performance_counter()) < 300.0; ++sent) {
    p->signal(sent % 2 ? SIGINT : SIGTERM);
    sleep_milliseconds(sent < 20 ? 100 : 2);
  }
  EXPECT_EQ(p->wait(), 0) << p->output();
  EXPECT_EQ(p->output().find("Crash"), std::string::npos) << p->output();
}

// The render configuration of a copy of the sample's data, written over its compiled file: what a
// compile that let it through would leave there.
class CompiledConfig {
public:
  explicit CompiledConfig(Allocator& allocator) {
    std::filesystem::copy(test::SampleData::get().data, copy / "data", std::filesystem::copy_options::recursive);
    const std::string data_path = copy / "data";
    FileSystem data(String(data_path.c_str()));
    ExplodedDatabase db(data, allocator);
    char path[NUMBERED_FILE_PATH_SIZE];
    numbered_file_path(db.find(IdString64("config"), IdString64("core/renderer")), path);
    numbered = copy / ("data/" + std::string(path));
    std::ifstream in(std::string(SAMPLE_SOURCE_DIR) + "/core/renderer.config", std::ios::binary);
    source.assign(std::istreambuf_iterator<char>(in), {});
  }

  // Writes the compiled form of a configuration text over the running one's numbered file.
  void write(const std::string& text) const {
    SystemAllocator a(nullptr);
    DynamicConfigValue root(a);
    parse_simplified_json(text.data(), text.data() + text.size(), root);
    u32 size = 0;
    void* blob = make_const_config(root, size, a);
    std::ofstream(numbered, std::ios::binary | std::ios::trunc).write(static_cast<const char*>(blob), size);
    a.deallocate(blob);
    test::reseal_index(copy / "data");
  }

  // The text with the first `from` replaced by `to`.
  static std::string edit(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  }
  // The sample's source so edited.
  std::string edited(const std::string& from, const std::string& to) const { return edit(source, from, to); }

  std::string data() const { return copy / "data"; }

  test::TempDirectory copy;
  std::string numbered;
  std::string source;
};

// A configuration text and the reason its reload is refused with.
struct RefusedConfig {
  std::string text;
  std::string reason;
};

// Runs the program on the copy and reloads each text through the console command: each is refused
// with its reason, the game answers and the frames go on drawing with the running configuration;
// the sample's own text then reloads.
void expect_each_refused(RuntimeTest& test, const CompiledConfig& config, const std::string& reload,
                         const std::vector<RefusedConfig>& cases) {
  auto p = test.start({"-data-dir", config.data(), "-ini", "runtime"});
  auto client = test::connect_console(*p);
  ASSERT_TRUE(client) << p->output();
  // The console comes up before the boot package loads: the damage is written once frames show.
  ASSERT_TRUE(profiler_stream_shows(*client, "RI::present_frame", "renderer")) << p->output();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    config.write(c.text);
    client->write(reload);
    EXPECT_EQ(test::read_command_replies(*client, 1),
              "Cannot reload config core/renderer: core/renderer.config: " + c.reason + "; the running one stays\n")
        << p->output();
    ASSERT_TRUE(p->running()) << p->output();
    test.expect_help(*client);
    EXPECT_TRUE(profiler_stream_shows(*client, "run_resource_generators", "renderer")) << p->output();
  }
  config.write(config.source);
  client->write(reload);
  EXPECT_EQ(test::read_command_replies(*client, 1), "Reloaded core/renderer\n") << p->output();
  EXPECT_TRUE(profiler_stream_shows(*client, "RI::present_frame", "renderer")) << p->output();
  client.reset();
  test.expect_clean_end(*p);
}

TEST_F(RuntimeTest, AFailedReloadKeepsTheRunningConfiguration) {
  const CompiledConfig config(allocator);
  const std::vector<RefusedConfig> cases = {
      {config.edited("core/shaders/default\"]", "core/shaders/none\"]"), "shader library core/shaders/none is missing"},
      {config.edited("texture_channels = [\"diffuse_map\" \"normal_map\"]", "texture_channels = \"diffuse_map\""),
       "\"texture_channels\" is not an array of names"},
      {config.edited("layer_configs = {", "layer_configurations = {"),
       "it is no render configuration: it has no \"layer_configs\" object"},
      {"render_settings = { vsync = true }\n", "it is no render configuration: it has no \"layer_configs\" object"},
  };

  expect_each_refused(*this, config, "{\"type\": \"command\", \"command\": \"renderer\", \"arg\": [\"reload_config\", "
                              "\"core/renderer\"]}\n",
                      cases);
}

// A configuration of the right shape that the set-up cannot build, or that the live viewports and
// materials cannot draw with, is refused whole by a reload with its first report (the file and
// the key), and the frames go on with the running one; a start-up from it ends with that report.
TEST_F(RuntimeTest, AReloadOfAConfigurationTheFramesCannotUseIsRefusedWhole) {
  const CompiledConfig config(allocator);
  const std::string omni = "{ type = \"omni\" proxy_mesh = \"omni\" shader = \"light_omni\" }";
  const std::string copy_pass =
      "{ type = \"fullscreen_pass\" shader = \"copy\" input = \"light_accumulation\" output = \"back_buffer\" }";
  const std::string kernel =
      "{ type = \"tiled_deferred_shading\" shader = \"tiled_lights\" output = \"tiled_output\" }";
  const std::string post_copy_text =
      "Resource generator post: a branch's \"render_settings\" tests post_copy as a bool, but the render variable "
      "(from the render configuration or the settings file) is no bool";
  const std::string deferred_contexts_text = "\"win_caps\" member \"use_deferred_contexts\" must be true or false";
  // Modifier numbers from 64 on fill the sort key's bits a layered shader reads its pass from.
  std::string copies;
  for (int i = 0; i < 127; ++i)
    copies += copy_pass + " ";
  const std::string gbuffer_depth = "depth_stencil_target = \"depth_stencil_buffer\"\n\t\t\tsort = \"FRONT_BACK\"";
  const std::vector<RefusedConfig> cases = {
      {config.edited(omni, omni + " { type = \"area\" proxy_mesh = \"omni\" shader = \"light_omni\" }"),
       "Unknown light type area: Resource generator deferred_lighting: deferred shading draws \"omni\" and \"spot\" "
       "lights"},
      {config.edited(omni, omni + " " + omni),
       "Resource generator deferred_lighting: the light type omni is given twice"},
      {config.edited("light_types = [", "light_types = \"omni\" unused = ["),
       "Resource generator deferred_lighting: \"light_types\" must be an array"},
      {config.edited(omni, ""), "Resource generator deferred_lighting: deferred shading has no \"omni\" light type"},
      {config.edited("proxy_mesh = \"omni\"", "proxy_mesh = \"nothing\""),
       "Resource generator deferred_lighting: the proxy unit core/light_proxies has no mesh nothing"},
      {config.edited("tiled_lighting = {\n\t\tmodifiers", "tiled_lighting = {\n\t\tunused"),
       "Resource generator tiled_lighting has no \"modifiers\" array"},
      {config.edited("pass_modifiers = [\n\t\t\t\t\t{\n\t\t\t\t\t\ttype = \"deferred_shading\"",
                     "pass_modifiers = 5 unused = [\n\t\t\t\t\t{\n\t\t\t\t\t\ttype = \"deferred_shading\""),
       "Resource generator deferred_lighting: a branch's \"pass_modifiers\" must be an array"},
      {config.edited(kernel, "{ type = \"bogus_modifier\" }"), "Unknown modifier type bogus_modifier"},
      {config.edited("input = \"tiled_output\"", "input = \"nowhere\""),
       "Resource generator tiled_lighting names nowhere, which the global resources lack"},
      {config.edited("shader = \"tiled_lights\"", "shader = 5"), "\"shader\" must be a string"},
      {config.edited("render_settings = { post_copy = true }", "render_settings = 5"),
       "A dynamic branch's \"render_settings\" must be an object"},
      {config.edited(copy_pass, "{ type = \"fullscreen_pass\" shader = \"copy\" output = \"a b c d e f g h i\" }"),
       "Resource generator post: \"output\" (\"a b c d e f g h i\") names 9 render targets, at most 7"},
      {config.edited(kernel, "{ type = \"compute_kernel\" shader = \"tiled_lights\" }"),
       "Resource generator tiled_lighting: \"thread_count_x\" must be an integer >= 0 or the name of a render target"},
      {config.edited(kernel, "{ type = \"compute_kernel\" shader = \"tiled_lights\" thread_count_x = 1 "
                             "thread_count_y = 1 thread_count_z = 1 thread_count_divider = [0 1 1] }"),
       "Resource generator tiled_lighting: \"thread_count_divider\" element 0 is 0"},
      {config.edited(copy_pass, "{ type = \"fullscreen_pass\" material = \"sample\" input = \"light_accumulation\" "
                                "output = \"back_buffer\" }"),
       "resource generator post draws with the material sample, which a live viewport lacks"},
      {CompiledConfig::edit(config.edited("layer_configs = {\n\tdefault = [", "layer_configs = {\n\trenamed = ["),
                            "layer_config = \"default\"", "layer_config = \"renamed\""),
       "\"layer_configs\" has no layer configuration default, which a world without a viewport draws with"},
      {config.edited("texture_channels = [\"diffuse_map\" \"normal_map\"]", "texture_channels = [\"normal_map\"]"),
       "\"texture_channels\" does not keep the texture channel diffuse_map at slot 0, where live materials set it"},
      {config.edited("post_copy = true\n}", "post_copy = \"yes\"\n}"), post_copy_text},
      {config.edited("output = \"stereo_params\"", "output = \"gbuffer0\""),
       "Resource generator deferred_lighting: the stereo output gbuffer0 must be an 8 x 4 R32G32B32A32F texture"},
      {config.edited("output = \"light_accumulation\"\n", "output = \"stereo_params\"\n"),
       "Resource generator deferred_lighting names stereo_params, which is a texture, not a render target"},
      // Drawn only in a viewport a script may create later: refused all the same.
      {config.edited("input = \"tiled_output\" output = \"light_accumulation\"",
                     "input = \"tiled_output\" output = \"stereo_params\""),
       "Resource generator tiled_lighting names stereo_params, which is a texture, not a render target"},
      {config.edited(kernel, "{ type = \"compute_kernel\" shader = \"tiled_lights\" thread_count_x = \"stereo_params\" "
                             "thread_count_y = 1 thread_count_z = 1 }"),
       "Resource generator tiled_lighting names stereo_params, which is a texture, not a render target"},
      {config.edited("shader = \"copy\" input = \"tiled_output\"", "shader = \"nosuch\" input = \"tiled_output\""),
       "Can't find shader template: nosuch"},
      {config.edited("shader = \"light_omni\"", "shader = \"copy\""), "Can't find shader template: copy:SHADOW_MAPPING"},
      {config.edited("proxy_geometry = \"core/light_proxies\"", "proxy_geometry = \"scene/crate\""),
       "Resource generator deferred_lighting: the proxy unit scene/crate has no mesh omni"},
      {config.edited("light_types = [", "light_types = [] unused = ["),
       "Resource generator deferred_lighting: deferred shading has no \"omni\" light type"},
      {config.edited("render_settings = { post_copy = true }", "render_caps = { use_deferred_contexts = \"no\" }"),
       "Resource generator post: a branch's \"render_caps\" tests use_deferred_contexts as a text, but the render "
       "variable (from the render configuration or the settings file) is no text"},
      // A target scaled from a cube is a cube: its faces must stay square.
      {config.edited("\tstereo_params = {", "\tshadow_map_cube_half = { type = \"render_target\" depends_on = \"shadow_map_cube\" "
                                            "h_scale = 0.5 }\n\tstereo_params = {"),
       "Render target shadow_map_cube_half depends on the cube map shadow_map_cube: its \"w_scale\" and \"h_scale\", "
       "and its \"width_align\" and \"height_align\", must be equal, for a cube's faces are square"},
      {config.edited("format = \"SHADOW_MAP\"\n\t\twidth = 1024", "width = 1024"),
       "Render target shadow_map needs a \"format\""},
      // Read by the device at every frame: the reload answered "Reloaded" and the next frame ended.
      {config.edited("use_deferred_contexts = false", "use_deferred_contexts = 5"), deferred_contexts_text},
      {config.edited("use_deferred_contexts = false", "use_deferred_contexts = \"no\""), deferred_contexts_text},
      // Made by the device on the render thread as the next frame sets up: a target of no format, and
      // a target that follows the shadow cube with faces that are not square.
      {config.edited("format = \"SHADOW_MAP\"\n\t\twidth = 1024", "width = 1024"),
       "Render target shadow_map needs a \"format\""},
      {config.edited("\tstereo_params = {", "\tshadow_map_cube_half = {\n\t\ttype = \"render_target\"\n\t\tdepends_on = "
                                           "\"shadow_map_cube\"\n\t\th_scale = 0.5\n\t}\n\tstereo_params = {"),
       "Render target shadow_map_cube_half depends on the cube map shadow_map_cube: its \"w_scale\" and \"h_scale\", and its "
       "\"width_align\" and \"height_align\", must be equal, for a cube's faces are square"},
      // Targets that together take more than a program's memory holds.
      {config.edited("\tstereo_params = {", "\tbig = {\n\t\ttype = \"render_target\"\n\t\tformat = \"R32G32B32A32F\"\n"
                                           "\t\twidth = 8192\n\t\theight = 8192\n\t\twidth_align = 8191\n"
                                           "\t\theight_align = 8191\n\t}\n\tstereo_params = {"),
       "The render resources take 4373 MiB, past their 4096 MiB (counted with the window at 3840x2160); the largest "
       "is big, of 4095 MiB"},
      // A layer binds its targets and its depth stencil target by name at every frame: the
      // reload answered "Reloaded" and the next frame ended.
      {config.edited(gbuffer_depth, "depth_stencil_target = \"\"\n\t\t\tsort = \"FRONT_BACK\""),
       "layer gbuffer of default: \"depth_stencil_target\" names no target, and every layer binds one"},
      {config.edited("render_targets = \"gbuffer0 gbuffer1 gbuffer2\"", "render_targets = \"gbuffer0 stereo_params\""),
       "layer gbuffer of default: render target stereo_params is a texture, not a render target"},
      {config.edited(gbuffer_depth, "depth_stencil_target = \"stereo_params\"\n\t\t\tsort = \"FRONT_BACK\""),
       "layer gbuffer of default: depth stencil target stereo_params is a texture, not a render target"},
      {config.edited(copy_pass, copies + "{ type = \"fullscreen_pass\" shader = \"mesh_forward\" input = "
                                         "\"light_accumulation\" output = \"back_buffer\" }"),
       "Resource generator post: modifier 128 draws with the shader mesh_forward:default, which takes its pass number from "
       "the sort key's bits that modifier numbers past 63 fill"},
  };

  expect_each_refused(*this, config,
                      "{\"type\": \"command\", \"command\": \"reload\", \"arg\": [\"config\", \"core/renderer\"]}\n", cases);

  // The start-up builds with the same code: it ends with the report, as a fatal error does.
  config.write(cases[1].text);
  auto failed = start({"-data-dir", config.data(), "-ini", "runtime"});
  EXPECT_EQ(failed->wait(), readme_exit_status("a fatal error reported while the program runs")) << failed->output();
  EXPECT_NE(failed->output().find("Cannot set up config core/renderer: core/renderer.config: " + cases[1].reason),
            std::string::npos)
      << failed->output();
  // The settings file's render variables are the set-up's too: one of another kind than a branch
  // tests ends the start-up with the report instead of the first frames.
  config.write(config.source);
  std::ofstream(config.data() + "/post_copy_text.ini")
      << "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\nboot_script = \"scripts/boot\"\n"
         "console_port = 0\nrender_settings = { post_copy = \"yes\" }\n";
  failed = start({"-data-dir", config.data(), "-ini", "post_copy_text"});
  EXPECT_EQ(failed->wait(), readme_exit_status("a fatal error reported while the program runs")) << failed->output();
  EXPECT_NE(failed->output().find("Cannot set up config core/renderer: core/renderer.config: " + post_copy_text),
            std::string::npos)
      << failed->output();

  // The boot package's materials come online before the set-up names the texture channels: a
  // channel one of them sets that the configuration lacks ends the start-up with a first line
  // naming the configuration, the channel and the material's file.
  config.write(config.edited("texture_channels = [\"diffuse_map\" \"normal_map\"]", "texture_channels = [\"normal_map\"]"));
  failed = start({"-data-dir", config.data(), "-ini", "runtime"});
  EXPECT_EQ(failed->wait(), readme_exit_status("a fatal error reported while the program runs")) << failed->output();
  // The report's first line: its "Crash" line, or the line after it when that only says where.
  const std::string out = failed->output();
  const size_t crash = out.find("error Crash ");
  ASSERT_NE(crash, std::string::npos) << out;
  size_t first = crash;
  if (out.compare(crash, 21, "error Crash Error in ") == 0)
    first = out.find('\n', crash) + 1;
  EXPECT_TRUE(std::regex_search(out.substr(first, out.find('\n', first) - first),
                                std::regex("Cannot set up config core/renderer: core/renderer\\.config: \"texture_channels\" "
                                           "lacks the texture channel diffuse_map, which [a-z_/]+\\.material sets$")))
      << out;

  // A configuration without "default" starts when its viewports name the layers they draw with; a
  // world drawn without a viewport then gets a Lua error instead of a frame that finds no layers.
  config.write(CompiledConfig::edit(CompiledConfig::edit(config.source, "layer_configs = {\n\tdefault = [",
                                                         "layer_configs = {\n\tmain = ["),
                                    "layer_config = \"default\"", "layer_config = \"main\""));
  auto p = start({"-data-dir", config.data(), "-ini", "runtime"});
  auto client = test::connect_console(*p);
  ASSERT_TRUE(client) << p->output();
  ASSERT_TRUE(profiler_stream_shows(*client, "RI::present_frame", "renderer")) << p->output();
  client->write(R"js({"type": "script", "script": "return select(2, pcall(Application.render_world, world, camera))"})js"
                "\n");
  EXPECT_NE(test::read_command_replies(*client, 1)
                .find("without a viewport the world draws with the layer configuration \"default\", which the render "
                      "configuration lacks"),
            std::string::npos)
      << p->output();
  EXPECT_TRUE(profiler_stream_shows(*client, "RI::present_frame", "renderer")) << p->output();
  client.reset();
  expect_clean_end(*p);
}

TEST_F(RuntimeTest, PoolWorkersFollowTheProcessorsTheProcessMayUse) {
  // Every processor: count - 2 workers (none below that).
  {
    auto p = start({"-data-dir", sample.data, "-ini", "runtime"});
    auto client = test::connect_console(*p);
    ASSERT_TRUE(client) << p->output();
    expect_help(*client);
    const u32 n = processor_count();
    EXPECT_EQ(threads_named(p->pid(), "worker_thread"), n > 2 ? n - 2 : 0);
    client.reset();
    expect_clean_end(*p);
  }
  // One processor: no worker, and the engine runs all the same.
  {
    auto p = start({"-c", "0", BRAMBLE_PATH, "-data-dir", sample.data, "-ini", "runtime"}, "taskset");
    auto client = test::connect_console(*p);
    ASSERT_TRUE(client) << p->output();
    expect_help(*client);
    EXPECT_EQ(threads_named(p->pid(), "worker_thread"), 0u);
    EXPECT_EQ(threads_named(p->pid(), "resource_loader"), 1u);
    client.reset();
    expect_clean_end(*p);
  }
}

// The exit status the README's table gives for the case its row describes; -1 when no row does.
int readme_exit_status(const std::string& when) {
  std::ifstream file(README_PATH);
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("| ", 0) != 0 || line.find(when) == std::string::npos)
      continue;
    char* end = nullptr;
    const long status = strtol(line.c_str() + 2, &end, 10);
    if (end != line.c_str() + 2 && strncmp(end, " | ", 3) == 0)
      return int(status);
  }
  ADD_FAILURE() << "no exit status in the README for " << when;
  return -1;
}

// A fatal report during start-up ends the process with the status the README gives, after the
// report; so does a compile that fails, with its own.
TEST_F(RuntimeTest, StartUpFaultsEndTheProcessWithANonZeroStatusAfterTheReport) {
  sample.write_settings("no_boot",
                        "render_config = \"core/renderer\"\nconsole_port = 0\n");
  const int fatal = readme_exit_status("a fatal error reported while the program runs");
  EXPECT_NE(fatal, 0);
  const struct {
    const char* ini;
    std::string report;
  } cases[] = {
      {"absent", "error Crash File does not exist " + sample.data + "/absent.ini\n"},
      {"no_boot", "error Crash Settings file " + sample.data + "/no_boot.ini: \"boot_package\" must be a string\n"},
  };
  for (const auto& c : cases) {
    auto p = start({"-data-dir", sample.data, "-ini", c.ini});
    const int status = p->wait();
    EXPECT_EQ(status, fatal) << c.ini << "\n" << p->output();
    EXPECT_NE(p->output().find(c.report), std::string::npos) << p->output();
  }
  // Settings written past the compile are checked as the compile checks them: the report names
  // the file, the key and what was wanted, not the reader's assertion.
  const std::string good = "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
                           "boot_script = \"scripts/boot\"\n";
  const struct {
    const char* ini;
    const char* line;
    const char* report;
  } values[] = {
      {"text_size", "screen_resolution = \"1280x720\"",
       "text_size.ini: screen_resolution is the string \"1280x720\", where an array of 2 integers from 1 to 16384 is "
       "wanted"},
      {"one_size", "screen_resolution = [1280]",
       "one_size.ini: screen_resolution is an array, where an array of 2 integers from 1 to 16384 is wanted"},
      {"far_port", "console_port = 70000", "far_port.ini: console_port is the number 70000, where an integer from 0 "
                                           "to 65535 is wanted"},
  };
  for (const auto& c : values) {
    sample.write_settings(c.ini, good + c.line + "\n");
    auto p = start({"-data-dir", sample.data, "-ini", c.ini});
    EXPECT_EQ(p->wait(), fatal) << c.ini << "\n" << p->output();
    EXPECT_NE(p->output().find(c.report), std::string::npos) << p->output();
    EXPECT_EQ(p->output().find("is_integer()"), std::string::npos) << p->output();
  }

  test::TempDirectory sources, data;
  sources.write("broken.package", "unit = [");
  auto p = start({"-compile", "-source-dir", sources.path(), "-data-dir", data.path()});
  const int failed = readme_exit_status("a fatal error of a compile");
  EXPECT_NE(failed, 0);
  EXPECT_EQ(p->wait(), failed) << p->output();
  EXPECT_NE(p->output().find("broken.package"), std::string::npos) << p->output();
}

// A compiled file damaged after the compile: the report names the resource being loaded and the
// file it was read from, so a user knows what to compile again or restore.
// A compile killed after it listed the bundles it puts in place, and before it moved them all,
// leaves the boot package's new bundle aside and the old one in place (here one that no longer
// reads). The program started on the directory finishes the switch first: it boots on the new
// bundle, and the directory holds it in place.
TEST_F(RuntimeTest, AProgramStartedOnBundlesAKilledCompileWasPuttingInPlaceFinishesTheirSwitch) {
  ASSERT_EQ(sample.status, 0) << sample.output;
  test::TempDirectory copy;
  std::filesystem::copy(sample.bundles, copy / "bundles", std::filesystem::copy_options::recursive);
  char name[24];
  snprintf(name, sizeof name, "%llx", (unsigned long long)IdString64("packages/boot").id());
  const std::string bundle = copy / ("bundles/" + std::string(name));
  const std::string staged = copy / ("bundles/.staged/" + std::string(name));
  std::filesystem::create_directories(copy / "bundles/.staged");
  std::filesystem::rename(bundle, staged);
  const std::string fresh = test::file_bytes(staged);
  std::ofstream(bundle, std::ios::binary) << fresh.substr(0, fresh.size() / 2);
  std::ofstream(copy / "bundles/.switch", std::ios::binary) << ".staged/" << name << "\n" << name << "\nend\n";
  auto p = start({"-bundle-dir", copy / "bundles", "-ini", "runtime"});
  auto client = test::connect_console(*p);
  ASSERT_TRUE(client) << p->output();
  expect_help(*client);
  expect_clean_end(*p);
  EXPECT_EQ(test::file_bytes(bundle), fresh);
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_FALSE(std::filesystem::exists(copy / "bundles/.switch"));
}

TEST_F(RuntimeTest, ADamagedCompiledFileAtBootIsReportedWithTheResourceAndItsFile) {
  test::TempDirectory copy;
  const auto recursive = std::filesystem::copy_options::recursive;
  std::filesystem::copy(sample.data, copy / "data", recursive);
  std::filesystem::copy(sample.bundles, copy / "bundles", recursive);
  std::filesystem::copy(sample.bundles, copy / "bundles_cut_early", recursive);
  std::filesystem::copy(sample.data, copy / "data_material", recursive);
  const std::string index = copy.read("data/debug_file_index.sjson");
  auto numbered_file = [&](const std::string& resource) {
    const size_t at = index.find(" = \"" + resource + "\"");
    EXPECT_NE(at, std::string::npos) << index;
    return index.substr(index.rfind('\n', at) + 1, at - index.rfind('\n', at) - 1);
  };
  // The boot package's list claims more pairs than its file holds.
  const std::string numbered = numbered_file("packages/boot.package");
  copy.write("data/" + numbered, std::string("\xff\xff\xff\x00", 4));
  // A material of the package cut short: the report names it from the names file of the run.
  const std::string material = numbered_file("core/materials/checker.material");
  copy.write("data_material/" + material, std::string("\x05\x00\x00\x00", 4));
  // Sealed into their indexes, as a compile of such bytes would: what reads them is tested here.
  test::reseal_index(copy / "data");
  test::reseal_index(copy / "data_material");
  // The boot bundle cut short after its resource list, and within it.
  char bundle[BUNDLE_FILE_NAME_SIZE];
  bundle_file_name(IdString64("packages/boot"), bundle);
  const std::string bytes = copy.read(std::string("bundles/") + bundle);
  copy.write(std::string("bundles/") + bundle, bytes.substr(0, bytes.size() / 2));
  copy.write(std::string("bundles_cut_early/") + bundle, bytes.substr(0, 20));

  const struct {
    const char* option;
    std::string dir;
    std::vector<std::string> report;
  } cases[] = {
      {"-data-dir", copy / "data",
       {"error Crash From file: " + copy / "data" + "/" + numbered + "\n",
        "error Crash While loading: package packages/boot\n", "error Crash Count exceeds the archive\n",
        " Assertion failed: count <= archive.remaining() / 16"}},
      {"-data-dir", copy / "data_material",
       {"error Crash From file: " + copy / "data_material" + "/" + material + "\n",
        "error Crash While loading: material", " core/materials/checker\n",
        "error Crash Corrupt material resource core/materials/checker\n"}},
      // A bundle cut short no longer matches its checksum: refused as it is opened. The words name
      // the bundle and its package, so no context line names them again.
      {"-bundle-dir", copy / "bundles",
       {"error Crash Damaged bundle " + copy / "bundles" + "/" + bundle +
            " of package packages/boot: its checksum does not match its contents; compile the bundles again\n"}},
      {"-bundle-dir", copy / "bundles_cut_early", {"error Crash Damaged bundle "}},
  };
  // Each report waits five seconds for console tools: the runs go side by side, each on a
  // console port of the system's choosing.
  std::vector<std::unique_ptr<test::EngineProcess>> runs;
  for (const auto& c : cases) {
    std::ofstream(c.dir + "/damaged.ini")
        << "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\nboot_script = \"scripts/boot\"\n"
           "console_port = 0\n";
    runs.push_back(std::make_unique<test::EngineProcess>(
        BRAMBLE_PATH, std::vector<std::string>{c.option, c.dir, "-ini", "damaged"},
        c.dir + ".log"));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_NE(runs[i]->wait(), 0) << c.dir;
    const std::string out = runs[i]->output();
    size_t from = 0;
    for (const std::string& line : c.report) {
      const size_t found = out.find(line, from);
      EXPECT_NE(found, std::string::npos) << line << "\n" << out;
      from = found == std::string::npos ? from : found + line.size();
    }
  }
}

TEST_F(RuntimeTest, HoldWaitsForTheFlagSetFromOutside) {
  auto p = start({"-hold", "-data-dir", sample.data, "-ini", "runtime"});
  const std::string tag = "hold_release_flag (at ";
  ASSERT_TRUE(p->wait_for_output(tag)) << p->output();
  const std::string out = p->output();
  const u64 address = std::strtoull(out.c_str() + out.find(tag) + tag.size(), nullptr, 16);
  ASSERT_NE(address, 0u) << out;

  // Held: nothing of the runtime starts.
  sleep_milliseconds(500);
  EXPECT_TRUE(p->running());
  EXPECT_EQ(test::listening_port(p->pid()), 0u);

  // What a debugger does: write the byte into the process's memory.
  const int mem = open(("/proc/" + std::to_string(p->pid()) + "/mem").c_str(), O_WRONLY);
  ASSERT_GE(mem, 0);
  const unsigned char one = 1;
  EXPECT_EQ(pwrite(mem, &one, 1, off_t(address)), 1);
  close(mem);

  auto client = test::connect_console(*p);
  ASSERT_TRUE(client) << p->output();
  expect_help(*client);
  client.reset();
  expect_clean_end(*p);
}

}  // namespace
}  // namespace tundra
