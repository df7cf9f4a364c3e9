// Console throughput for 1 MB of profiler data per frame to four clients, against a bare send()
// loop over loopback, a frame's cost of log lines with 1, 64 and 200 clients, and the log's cost
// of a report that repeats (written each time, or counted), run from a release build:
//   build/release/bin/bench_foundation_network
// One iteration is one frame: the data goes out and every client has read it. Bytes per second
// count the data to each client (4 MB a frame).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "foundation/memory/memory_globals.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/json.h"
#include "foundation/error/log.h"
#include "foundation/network/console_server.h"
#include "foundation/profiler/thread_profiler.h"
#include "platform/net/socket.h"

namespace tundra {
namespace {

// Away from the console ports, which tests hold.
constexpr u32 CONSOLE_BENCH_PORT = 14038;
constexpr u32 BARE_BENCH_PORT = 14039;
constexpr u32 CLIENTS = 4;
constexpr u32 FRAME_BYTES = 1 << 20;
constexpr u32 FRAME_EVENTS = FRAME_BYTES / sizeof(ProfilerEventRecord);

// Four blocking clients, each read on its own thread, counting the lines they receive.
class Readers {
public:
  explicit Readers(u32 port) {
    for (u32 i = 0; i < CLIENTS; ++i) {
      _fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS);
      addr.sin_port = htons(u16(port));
      if (::connect(_fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        abort();
      _threads.emplace_back([this, i] { read(i); });
    }
  }
  ~Readers() {
    for (int fd : _fds)
      ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : _threads)
      t.join();
    for (int fd : _fds)
      ::close(fd);
  }

  // Runs pump until every client has read `lines` lines in all.
  void wait_for_lines(u64 lines, const std::function<void()>& pump) {
    for (u32 i = 0; i < CLIENTS; ++i) {
      while (_lines[i].load(std::memory_order_acquire) < lines)
        pump();
    }
  }

private:
  void read(u32 i) {
    std::vector<char> buffer(1 << 18);
    for (;;) {
      const ssize_t n = ::recv(_fds[i], buffer.data(), buffer.size(), 0);
      if (n <= 0)
        return;
      u64 lines = 0;
      for (const char* p = buffer.data(); (p = static_cast<const char*>(memchr(p, '\n', buffer.data() + n - p))); ++p)
        ++lines;
      if (lines)
        _lines[i].fetch_add(lines, std::memory_order_release);
    }
  }

  int _fds[CLIENTS];
  std::atomic<u64> _lines[CLIENTS] = {};
  std::vector<std::thread> _threads;
};

// A frame's worth of events of a few threads under a few dozen names.
const char* const NAMES[] = {"World::update", "PhysicsWorld::update", "RenderParticleWorld::update", "render_job",
                             "scene_graph_update_job", "animation_player_job", "frustum_culling_job", "setup"};

void frame_events(Vector<ProfilerEvent>& events) {
  u64 counter = 1000000;
  for (u32 i = 0; i < FRAME_EVENTS; i += 2) {
    const char* name = NAMES[i / 2 % std::size(NAMES)];
    const u32 thread = 4000 + i / 2 % 6;
    events.push_back(ProfilerEvent{ProfilerEvent::BEGIN, name, counter, counter * 3, thread, thread % 8});
    counter += 977;
    events.push_back(ProfilerEvent{ProfilerEvent::END, name, counter, counter * 3, thread, thread % 8});
    counter += 13;
  }
}

// The peer: the same megabyte as one line, sent to each client with blocking send() calls.
void BM_BareSend(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS);
  addr.sin_port = htons(u16(BARE_BENCH_PORT));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, CLIENTS) != 0)
    abort();
  Readers readers(BARE_BENCH_PORT);
  int clients[CLIENTS];
  for (int& c : clients)
    c = ::accept(listener, nullptr, nullptr);
  std::vector<char> line(FRAME_BYTES, 'x');
  line.back() = '\n';
  u64 frames = 0;
  for (auto _ : state) {
    for (int c : clients) {
      for (size_t sent = 0; sent < line.size();) {
        const ssize_t n = ::send(c, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
          abort();
        sent += size_t(n);
      }
    }
    readers.wait_for_lines(++frames, [] {});
  }
  for (int c : clients)
    ::close(c);
  ::close(listener);
  state.SetBytesProcessed(i64(state.iterations()) * CLIENTS * FRAME_BYTES);
}
BENCHMARK(BM_BareSend)->UseRealTime();

// The server's send of a ready "profiler_data" message (written as JSON on every send), then
// pumps until every client has it.
void BM_ConsoleSend(benchmark::State& state) {
  ConsoleServer server(*default_allocator(), CONSOLE_BENCH_PORT);
  Readers readers(CONSOLE_BENCH_PORT);
  while (server.connection_count() < CLIENTS)
    server.update();
  Vector<ProfilerEvent> events(*default_allocator());
  frame_events(events);
  Vector<ProfilerEventRecord> records(*default_allocator());
  for (u32 i = 0; i < events.size(); ++i) {
    const ProfilerEvent& e = events[i];
    records.push_back(ProfilerEventRecord{e.type, 1 + i % 8, e.counter, e.timestamp, e.thread_id, e.processor});
  }
  DynamicConfigValue message(*default_allocator());
  message["type"].set_string("profiler_data");
  message["data_binary"].set_data(records.data(), records.size() * u32(sizeof(ProfilerEventRecord)));
  message["frequency"].set_string("1000000000");
  u64 frames = 0;
  for (auto _ : state) {
    server.send(message);
    readers.wait_for_lines(++frames, [&] { server.update(); });
  }
  if (server.connection_count() != CLIENTS)
    state.SkipWithError("a client was dropped");
  state.SetBytesProcessed(i64(state.iterations()) * CLIENTS * FRAME_BYTES);
}
BENCHMARK(BM_ConsoleSend)->UseRealTime();

// The profiler's whole frame while streaming: the frame's events handed over, its update
// building and sending the three messages, and the pumps until every client has the data.
void BM_ProfilerFrame(benchmark::State& state) {
  ConsoleServer* server = create_console_server(CONSOLE_BENCH_PORT);
  Readers readers(CONSOLE_BENCH_PORT);
  while (server->connection_count() < CLIENTS)
    server->update();
  Profiler profiler(*default_allocator(), nullptr);
  create_thread_profiler(*default_allocator(), profiler);
  DynamicConfigValue start(*default_allocator());
  start["arg"].push_back().set_string("start");
  profiler.command(start);
  Vector<ProfilerEvent> events(*default_allocator());
  frame_events(events);
  const auto frame = [&] {
    profiler.add_events(events);
    profiler.update();
  };
  // The first frame also sends the names of the events, the second those of the update's own
  // scopes; from then on a frame is a thread line and a data line.
  for (int i = 0; i < 3; ++i)
    frame();
  u64 lines = 3 + 3 + 2;
  readers.wait_for_lines(lines, [&] { server->update(); });
  for (auto _ : state) {
    frame();
    lines += 2;
    readers.wait_for_lines(lines, [&] { server->update(); });
  }
  if (server->connection_count() != CLIENTS)
    state.SkipWithError("a client was dropped");
  destroy_thread_profiler(*default_allocator());
  destroy_console_server();
  state.SetBytesProcessed(i64(state.iterations()) * CLIENTS * FRAME_BYTES);
}
BENCHMARK(BM_ProfilerFrame)->UseRealTime();

// Many clients that all read: one thread polls every client socket and counts the bytes each
// has received.
class PollingReaders {
public:
  // Connects the clients to the port one after the other; accept_one takes each in before the
  // next connects, as the listen backlog holds only ten.
  PollingReaders(u32 port, u32 clients, const std::function<void()>& accept_one) : _received(clients) {
    for (u32 i = 0; i < clients; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS);
      addr.sin_port = htons(u16(port));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        abort();
      _fds.push_back(fd);
      accept_one();
    }
    _thread = std::thread([this] { read(); });
  }
  ~PollingReaders() {
    _stop = true;
    _thread.join();
    for (int fd : _fds)
      ::close(fd);
  }

  // Waits until every client has received bytes in all.
  void wait_for(u64 bytes) {
    for (const std::atomic<u64>& r : _received)
      while (r.load(std::memory_order_acquire) < bytes)
        std::this_thread::yield();
  }

private:
  void read() {
    std::vector<pollfd> polls;
    for (int fd : _fds)
      polls.push_back({fd, POLLIN, 0});
    std::vector<char> buffer(1 << 16);
    while (!_stop) {
      if (::poll(polls.data(), polls.size(), 10) <= 0)
        continue;
      for (size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN))
          continue;
        const ssize_t n = ::recv(_fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0)
          _received[i].fetch_add(u64(n), std::memory_order_release);
      }
    }
  }

  std::vector<int> _fds;
  std::vector<std::atomic<u64>> _received;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// A frame's console cost with range(0) connected clients that all read: the frame's log lines,
// each sent to every client as the logger sends it, then the frame's pump. The clients' reading
// is not timed. The ratio against one client is what each further client costs.
constexpr u32 FRAME_LINES = 50;

void log_line(DynamicConfigValue& message) {
  message["type"].set_string("message");
  message["level"].set_string("info");
  message["system"].set_string("Compiler");
  message["message"].set_string("Compiled core/renderer.config in 0.001834 seconds");
}

void BM_ConsoleFrameLogLines(benchmark::State& state) {
  ConsoleServer server(*default_allocator(), 0);
  const u32 clients = u32(state.range(0));
  u32 accepted = 0;
  PollingReaders readers(server.port(), clients, [&] {
    ++accepted;
    while (server.connection_count() < accepted)
      server.update();
  });
  DynamicConfigValue message(*default_allocator());
  log_line(message);
  Vector<char> json(*default_allocator());
  write_json(message, json, true);
  const u64 line_bytes = json.size() + 1;
  u64 frames = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (u32 i = 0; i < FRAME_LINES; ++i)
      server.send(message);
    server.update();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    readers.wait_for(++frames * FRAME_LINES * line_bytes);
  }
  if (server.connection_count() != clients)
    state.SkipWithError("a client was dropped");
  state.counters["lines_per_frame"] = FRAME_LINES;
}
BENCHMARK(BM_ConsoleFrameLogLines)->Arg(1)->Arg(64)->Arg(200)->UseManualTime();

// The peer: the same lines, written once as JSON, each handed to every client's socket with one
// non-blocking send() at once, as the console does, but with no server around it.
void BM_BareSendFrameLogLines(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS);
  socklen_t size = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 10) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    abort();
  const u32 clients = u32(state.range(0));
  std::vector<int> accepted;
  PollingReaders readers(ntohs(addr.sin_port), clients,
                         [&] { accepted.push_back(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)); });
  DynamicConfigValue message(*default_allocator());
  log_line(message);
  u64 frames = 0;
  u64 line_bytes = 0;
  Vector<char> json(*default_allocator());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (u32 i = 0; i < FRAME_LINES; ++i) {
      json.resize(0);
      write_json(message, json, true);
      json.push_back('\n');
      line_bytes = json.size();
      for (int c : accepted)
        if (::send(c, json.data(), json.size(), MSG_NOSIGNAL) != ssize_t(json.size()))
          abort();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    readers.wait_for(++frames * FRAME_LINES * line_bytes);
  }
  for (int c : accepted)
    ::close(c);
  ::close(listener);
}
BENCHMARK(BM_BareSendFrameLogLines)->Arg(1)->Arg(64)->Arg(200)->UseManualTime();

// Standard error on /dev/null while it lives.
struct QuietStandardError {
  QuietStandardError() : saved(dup(2)), null(open("/dev/null", O_WRONLY)) {
    fflush(stderr);
    dup2(null, 2);
  }
  ~QuietStandardError() {
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(null);
  }
  int saved, null;
};

constexpr const char* RENDER_ERROR =
    "[string \"render\"]:6: bad argument #2 to 'Application.render_world' (Camera expected, got Unit)\n"
    "stack traceback:\n\t[C]: in function render_world\n\t[string \"render\"]:6:in function <[string \"render\"]:3>";

// One error a script's render function raises every frame, through the log: written each time
// (range(0) 0: collapsing off, as before the log collapsed repeats) or counted after its first
// time (1: collapsing on, as in the running program).
void BM_LogRepeatedError(benchmark::State& state) {
  const QuietStandardError quiet;
  set_log_repeats_collapsed(state.range(0) != 0);
  for (auto _ : state)
    log_error("Lua", "%s", RENDER_ERROR);
  set_log_repeats_collapsed(false);
}
BENCHMARK(BM_LogRepeatedError)->Arg(0)->Arg(1);

// The frame's look at the counts (Application::update calls it every frame) with all the reports
// it tells apart live and counting.
void BM_WriteDueRepeatCounts(benchmark::State& state) {
  const QuietStandardError quiet;
  set_log_repeats_collapsed(true);
  for (int i = 0; i < 16; ++i)
    for (int times = 0; times < 2; ++times)
      log_error("Lua", "report %d", i);
  for (auto _ : state)
    write_due_repeat_counts();
  set_log_repeats_collapsed(false);
}
BENCHMARK(BM_WriteDueRepeatCounts);

}  // namespace
}  // namespace tundra
