// The program as a game runtime, run as a process of its own on the compiled sample data.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
                           f64 seconds = 30.0) {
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
  return test::read_command_replies(*client, 1, 1.0) == "running\n";
}

class RuntimeTest : public test::TracedTest {
protected:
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
    for (const u64 start = performance_counter(); counter_seconds(start, performance_counter()) < 60.0;) {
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
  for (const u64 start = performance_counter(); present_count < QUIET_PRESENTS && counter_seconds(start, performance_counter()) < 60.0;)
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
  for (const u64 start = performance_counter(); replies != expected && counter_seconds(start, performance_counter()) < 60.0;)
    sleep_milliseconds(50);
  sleep_milliseconds(500);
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
  EXPECT_EQ(test::read_command_replies(*client, 2, 60.0), "Reloaded core/renderer\nReloaded core/shaders/default\n");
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
    const u64 begin = performance_counter();
    while (p->running() && !point.reached(p->pid()) && counter_seconds(begin, performance_counter()) < 60.0)
      sleep_milliseconds(1);
    EXPECT_TRUE(point.reached(p->pid())) << p->output();
    expect_clean_end(*p);
  }
  if (threads_before.empty())
    unsetenv("LP_NUM_THREADS");
  else
    setenv("LP_NUM_THREADS", threads_before.c_str(), 1);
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
  ASSERT_TRUE(p->wait_for_output("is_string()", 120.0)) << p->output();
  p->signal(SIGTERM);
  const u64 signalled = performance_counter();
  EXPECT_EQ(p->wait(60.0), 255) << p->output();
  EXPECT_LT(counter_seconds(signalled, performance_counter()), 10.0) << p->output();
  EXPECT_NE(p->output().find("The program was asked to end 5 s ago and has not ended"), std::string::npos)
      << p->output();
}

TEST_F(RuntimeTest, AFailedReloadKeepsTheRunningConfiguration) {
  test::TempDirectory copy;
  std::filesystem::copy(sample.data, copy / "data", std::filesystem::copy_options::recursive);
  std::string numbered;
  {
    const std::string data_path = copy / "data";
    FileSystem data(String(data_path.c_str()));
    ExplodedDatabase db(data, allocator);
    char path[NUMBERED_FILE_PATH_SIZE];
    numbered_file_path(db.find(IdString64("config"), IdString64("core/renderer")), path);
    numbered = copy / ("data/" + std::string(path));
  }
  std::string source;
  {
    std::ifstream in(std::string(SAMPLE_SOURCE_DIR) + "/core/renderer.config", std::ios::binary);
    source.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Writes the compiled form of a configuration text over the running one's numbered file.
  auto write_compiled = [&](const std::string& text) {
    SystemAllocator a(nullptr);
    DynamicConfigValue root(a);
    parse_simplified_json(text.data(), text.data() + text.size(), root);
    u32 size = 0;
    void* blob = make_const_config(root, size, a);
    std::ofstream(numbered, std::ios::binary | std::ios::trunc).write(static_cast<const char*>(blob), size);
    a.deallocate(blob);
    test::reseal_index(copy / "data");
  };
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = source;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {edited("core/shaders/default\"]", "core/shaders/none\"]"), "shader library core/shaders/none is missing"},
      {edited("texture_channels = [\"diffuse_map\" \"normal_map\"]", "texture_channels = \"diffuse_map\""),
       "\"texture_channels\" is not an array of names"},
      {edited("layer_configs = {", "layer_configurations = {"),
       "it is no render configuration: it has no \"layer_configs\" object"},
      {"render_settings = { vsync = true }\n", "it is no render configuration: it has no \"layer_configs\" object"},
  };

  auto p = start({"-data-dir", copy / "data", "-ini", "runtime"});
  auto client = test::connect_console(*p);
  ASSERT_TRUE(client) << p->output();
  // The console comes up before the boot package loads: the damage is written once frames show.
  ASSERT_TRUE(profiler_stream_shows(*client, "RI::present_frame", "renderer")) << p->output();
  const std::string reload = "{\"type\": \"command\", \"command\": \"renderer\", \"arg\": [\"reload_config\", \"core/renderer\"]}\n";
  for (const auto& c : cases) {
    write_compiled(c.text);
    client->write(reload);
    EXPECT_EQ(test::read_command_replies(*client, 1, 60.0),
              "Cannot reload render configuration core/renderer: " + c.reason + "; the running one stays\n")
        << p->output();
    expect_help(*client);
  }
  EXPECT_TRUE(profiler_stream_shows(*client, "RI::present_frame", "renderer")) << p->output();
  write_compiled(source);
  client->write(reload);
  EXPECT_EQ(test::read_command_replies(*client, 1, 60.0), "Reloaded core/renderer\n") << p->output();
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
      {"absent", "Assertion failed: exists(file)\nFile does not exist " + sample.data + "/absent.ini"},
      {"no_boot", "Settings file " + sample.data + "/no_boot.ini: \"boot_package\" must be a string\nAssertion failed: is_string()"},
  };
  for (const auto& c : cases) {
    auto p = start({"-data-dir", sample.data, "-ini", c.ini});
    const int status = p->wait();
    EXPECT_EQ(status, fatal) << c.ini << "\n" << p->output();
    EXPECT_NE(p->output().find(c.report), std::string::npos) << p->output();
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
        "error Crash While loading: package packages/boot\n",
        " Assertion failed: count <= archive.remaining() / 16\nCount exceeds the archive"}},
      {"-data-dir", copy / "data_material",
       {"error Crash From file: " + copy / "data_material" + "/" + material + "\n",
        "error Crash While loading: material", " core/materials/checker (#ID[",
        "Corrupt material resource core/materials/checker (#ID["}},
      // A bundle cut short no longer matches its checksum: refused as it is opened.
      {"-bundle-dir", copy / "bundles",
       {"error Crash While loading package: packages/boot\n",
        "error Crash While opening bundle: " + copy / "bundles" + "/" + bundle + "\n",
        " Damaged bundle " + copy / "bundles" + "/" + bundle +
            " of package packages/boot: its checksum does not match its contents; compile the bundles again"}},
      {"-bundle-dir", copy / "bundles_cut_early",
       {"error Crash While loading package: packages/boot\n", "error Crash While opening bundle: ",
        " Damaged bundle "}},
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
