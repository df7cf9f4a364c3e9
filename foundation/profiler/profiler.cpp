/*
 * Gathers the scope events that threads hand over into one frame's list, then once a frame turns
 * that list into watch figures and network messages and empties it. Threads append through
 * add_events, which also reports stalls; update works on the main thread in the order pause, drop
 * count, watches, streaming, clear. The event lock guards the list, the dropped count, the watches
 * and changes of the frequency. The console command sets flags that update acts on.
 */
#include "foundation/profiler/profiler.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "foundation/collection/string_stream.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/error/log.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/network/console_server.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/thread_registry.h"
#include "platform/os/clock.h"

namespace tundra {

namespace {

// Calls of add_events under way, guarded by the event lock: a call nested in another (from the
// stall report itself) only appends.
u32 g_add_events_nesting = 0;

struct Nesting {
  Nesting() { ++g_add_events_nesting; }
  ~Nesting() { --g_add_events_nesting; }
};

// The subtraction is unsigned, so to must not lie before from. From 1000 to 251000 at 1000000
// ticks a second gives 0.25.
f64 seconds(u64 from, u64 to, u64 frequency) { return f64(to - from) / f64(frequency); }

}  // namespace

Profiler::Profiler(Allocator& backing, ThreadRegistry* thread_registry)
    : TraceAllocator("profiler", backing), _events(*this), _watch_requests(*this), _scope_stats(*this),
      _frequency(performance_frequency()), _started(false), _sent_names(*this), _paused(false),
      _thread_registry(thread_registry), _name_ids(*this), _records(*this) {}

Profiler::~Profiler() noexcept(false) = default;

void Profiler::add_events(const Vector<ProfilerEvent>& events, u32 unrecorded) {
  ScopedLock lock(&_event_lock);
  Nesting nesting;
  _dropped_scopes += unrecorded;
  // A batch that fills the frame exactly is kept. With 65000 events held, one of 600 would make
  // 65600 and is dropped whole as 300 scopes, since each has a begin and an end.
  if (_events.size() + u64(events.size()) > MAX_FRAME_EVENTS) {
    _dropped_scopes += events.size() / 2;
    return;
  }
  _events.insert(_events.end(), events.begin(), events.end());
  // The first event is the outermost scope's begin and the last its end, so their distance is the
  // time of the whole batch. The nesting test keeps a report from setting off another.
  if (g_add_events_nesting == 1 && !events.empty() &&
      seconds(events.front().counter, events.back().counter, _frequency) > STALL_SECONDS)
    report_stall(events);
}

// Pairs events through a stack of the indices of open begins, so each end meets the begin it
// closes. If A runs 300 ms and holds B for 150 ms, B prints first with four spaces, then A with
// two.
void Profiler::report_stall(const Vector<ProfilerEvent>& events) {
  TempAllocator ta;
  Vector<u32> open(ta);
  StringStream text(ta);
  for (u32 i = 0; i < events.size(); ++i) {
    const ProfilerEvent& e = events[i];
    if (e.type == ProfilerEvent::BEGIN) {
      open.push_back(i);
      continue;
    }
    if (open.empty())
      continue;
    const f64 duration = seconds(events[open.back()].counter, e.counter, _frequency);
    if (duration > STALL_SECONDS) {
      // Children end before their parent, each indented two spaces a level. Scripts may nest
      // thousands of scopes, so levels past a hundred are indented as the hundredth.
      const u32 n = std::min<u32>(2 * open.size(), 200);
      text << string::spaces(n) << e.name << " " << f32(duration * 1000.0) << " ms\n";
    }
    open.pop_back();
  }
  text.buffer().push_back(0);
  log_warning("Profiler", "Stall:\n%s", text.buffer().data());
}

void Profiler::update() {
  // Declared before the lock, so it closes after the lock is released and the list cleared: the
  // events of this update belong to the next frame.
  ProfilerScope scope("Profiler::update");
  // The game stands still until the tool lets it go on or goes away.
  while (_paused) {
    ConsoleServer* server = console_server();
    if (server)
      server->update();
    if (!server || server->connection_count() == 0)
      _paused = false;
    else if (_paused)
      sleep_milliseconds(PAUSE_SLEEP_MS);
  }

  u64 dropped;
  {
    // Taken and zeroed in one locked step, so scopes dropped meanwhile count towards the next
    // report, and the log is written without the lock.
    ScopedLock lock(&_event_lock);
    dropped = _dropped_scopes;
    _dropped_scopes = 0;
  }
  if (dropped > 0)
    log_warning("Profiler", "%llu scopes of the last frame were not recorded: a frame keeps at most %u events, "
                "and one thread's outermost scope at most %u scopes", static_cast<unsigned long long>(dropped),
                MAX_FRAME_EVENTS, ThreadProfiler::MAX_RECORDED_SCOPES);

  // Under the lock: add_events reads the frequency on other threads.
  ScopedLock lock(&_event_lock);
  _frequency = performance_frequency();
  update_watches();
  if (_started) {
    ConsoleServer* server = console_server();
    if (!server || server->connection_count() == 0) {
      _started = false;
      forget_sent_names();
    } else {
      send_profiler_data();
    }
  }
  _events.clear();
}

// Ages the requests, turns those whose scope occurs in this frame into stats, then ages and
// refills the stats. A new stat reaches age 1 in the same update, so it is refreshed in ten
// updates and erased in the eleventh.
void Profiler::update_watches() {
  for (u32 i = 0; i < _watch_requests.size();) {
    if (++_watch_requests[i].age > WATCH_AGE_LIMIT)
      _watch_requests.erase(_watch_requests.begin() + i);
    else
      ++i;
  }
  for (const ProfilerEvent& e : _events) {
    if (_watch_requests.empty())
      break;
    for (ProfilerWatchRequest& request : _watch_requests) {
      if (strcmp(request.name.c_str(), e.name) == 0) {
        _scope_stats.push_back(ProfilerScopeStat{e.name, 0, 0, 0, 0, 0});
        _watch_requests.erase(&request);
        // The erase has shifted the requests under this loop, so it must end here. A second
        // request for the same name is left for a later event.
        break;
      }
    }
  }

  for (u32 i = 0; i < _scope_stats.size();) {
    ProfilerScopeStat& stat = _scope_stats[i];
    if (++stat.age > WATCH_AGE_LIMIT) {
      _scope_stats.erase(_scope_stats.begin() + i);
      continue;
    }
    stat.count = 0;
    stat.total_ticks = 0;
    ++i;
  }
  // Runs from tick 100 to 130 and from 200 to 250 give a count of 2 and 80 ticks. Names compare by
  // address here, so equal text at another address is not counted.
  for (const ProfilerEvent& e : _events) {
    for (ProfilerScopeStat& stat : _scope_stats) {
      if (stat.name != e.name)
        continue;
      if (e.type == ProfilerEvent::BEGIN) {
        stat.begin_ticks = e.counter;
        ++stat.count;
      } else {
        stat.total_ticks += e.counter - stat.begin_ticks;
      }
    }
  }
}

void Profiler::watch(const char* name) {
  ScopedLock lock(&_event_lock);
  ProfilerWatchRequest& request = _watch_requests.push_back(ProfilerWatchRequest(*this));
  request.name = String(name);
}

// Leaves both outputs untouched when it returns false. With several stats of one name, the first,
// which is the oldest, answers.
bool Profiler::scope_stat(const char* name, u32& count, u64& total_ticks) {
  ScopedLock lock(&_event_lock);
  for (const ProfilerScopeStat& stat : _scope_stats) {
    if (strcmp(stat.name, name) == 0) {
      count = stat.count;
      total_ticks = stat.total_ticks;
      return true;
    }
  }
  return false;
}

void Profiler::command(const DynamicConfigValue& message) {
  const char* word = "help";
  if (message.is_object() && message.to_object().has("arg")) {
    const DynamicConfigValue& arg = message["arg"];
    if (arg.is_array() && arg.size() > 0 && arg[0u].is_string())
      word = arg[0u].to_string().c_str();
  }
  if (strcmp(word, "start") == 0) {
    _started = true;
    forget_sent_names();
    log_command_text("profiler started");
  } else if (strcmp(word, "stop") == 0) {
    _started = false;
    forget_sent_names();
    log_command_text("profiler stopped");
  } else if (strcmp(word, "pause") == 0) {
    _paused = true;
    log_command_text("profiler paused");
  } else if (strcmp(word, "unpause") == 0) {
    _paused = false;
    log_command_text("profiler unpaused");
  } else {
    if (strcmp(word, "help") != 0)
      log_command("profiler: no sub-command \"%s\"", word);
    log_command_text("start   - start sending profile data over network");
    log_command_text("stop    - stop sending profile data over network");
    log_command_text("pause   - pause the game in the profiler");
    log_command_text("unpause - let the game paused in the profiler go on");
  }
}

// Ids in _name_ids stay, so a name sent again goes out under the same id.
void Profiler::forget_sent_names() { _sent_names = HashSet<u32>(*this); }

u32 Profiler::name_id(const char* name) {
  const u32 i = _name_ids.find(name);
  if (i != _name_ids.END_OF_LIST)
    return _name_ids.entry(i).value;
  // Names are not removed, so the size plus one is unused: the first name gets 1, the next 2. It
  // is taken before the insert, which changes the size.
  const u32 id = _name_ids.size() + 1;
  _name_ids[name] = id;
  return id;
}

void Profiler::send_profiler_data() {
  // When update calls, this nests in its scope, so this thread hands nothing over while the events
  // are being read below.
  ProfilerScope scope("Profiler::send_profiler_data");
  ConsoleServer* server = console_server();
  if (!server)
    return;
  TempAllocator ta;

  scope.step("string table");
  Vector<const char*> new_names(ta);
  Vector<u32> thread_ids(ta);
  // The records are made here too, so each event's name is looked up once.
  _records.resize(_events.size());
  for (u32 i = 0; i < _events.size(); ++i) {
    const ProfilerEvent& e = _events[i];
    const u32 id = name_id(e.name);
    _records[i] = ProfilerEventRecord{e.type, id, e.counter, e.timestamp, e.thread_id, e.processor};
    if (!_sent_names.has(id)) {
      _sent_names.make_room();
      _sent_names.insert(id);
      new_names.push_back(e.name);
    }
    bool listed = false;
    for (u32 t : thread_ids)
      listed = listed || t == e.thread_id;
    if (!listed)
      thread_ids.push_back(e.thread_id);
  }
  char key[32];
  if (!new_names.empty()) {
    DynamicConfigValue m(ta);
    m["type"].set_string("profiler_strings");
    DynamicConfigValue& strings = m["strings"];
    strings.set_empty_object();
    for (const char* name : new_names) {
      snprintf(key, sizeof key, "%08X", name_id(name));
      strings[String(key)].set_string(name);
    }
    server->send(m);
  }

  scope.step("thread table");
  if (!thread_ids.empty()) {
    DynamicConfigValue m(ta);
    m["type"].set_string("profiler_threads");
    DynamicConfigValue& threads = m["threads"];
    threads.set_empty_object();
    for (u32 id : thread_ids) {
      snprintf(key, sizeof key, "%x", id);
      if (_thread_registry) {
        const String name = _thread_registry->thread_name(id);
        threads[String(key)].set_string(name.c_str());
      } else {
        threads[String(key)].set_string("");
      }
    }
    server->send(m);
  }

  scope.step("build data");
  DynamicConfigValue m(ta);
  m["type"].set_string("profiler_data");
  m["data_binary"].set_data(_records.data(), _records.size() * u32(sizeof(ProfilerEventRecord)));
  // to_chars writes no closing zero, so the next line adds it. An i64 takes at most 20 characters,
  // which leaves room in key.
  const std::to_chars_result r = std::to_chars(key, key + sizeof key, i64(_frequency));
  *r.ptr = 0;
  m["frequency"].set_string(key);

  scope.step("send data");
  server->send(m);
}

void Profiler::copy_events(Vector<ProfilerEvent>& out) {
  ScopedLock lock(&_event_lock);
  out.resize(_events.size());
  for (u32 i = 0; i < _events.size(); ++i)
    out[i] = _events[i];
}

}  // namespace tundra
