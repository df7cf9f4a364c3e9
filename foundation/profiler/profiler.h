#pragma once

#include <cstddef>

#include "foundation/collection/hash_map.h"
#include "foundation/collection/hash_set.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"
#include "platform/os/critical_section.h"

namespace tundra {

class DynamicConfigValue;
class ThreadRegistry;

// One scope boundary as a thread recorded it. An end event is a copy of its begin event with
// type 1 and its own clock readings and processor. The name is the address of a literal and is
// the scope's key. (The name field holds a full pointer, so the record is 40 bytes here; the
// stream sends ProfilerEventRecord instead.)
struct ProfilerEvent {
  enum Type : u32 { BEGIN = 0, END = 1, UNRECORDED = 2 };  // UNRECORDED: an open scope past a thread's bound
  u32 type;
  const char* name;
  u64 counter;    // performance_counter()
  u64 timestamp;  // timestamp_counter()
  u32 thread_id;
  u32 processor;  // the processor the thread ran on at the event
};
static_assert(offsetof(ProfilerEvent, type) == 0);
static_assert(offsetof(ProfilerEvent, name) == 8);
static_assert(offsetof(ProfilerEvent, counter) == 16);
static_assert(offsetof(ProfilerEvent, timestamp) == 24);
static_assert(offsetof(ProfilerEvent, thread_id) == 32);
static_assert(offsetof(ProfilerEvent, processor) == 36);
static_assert(sizeof(ProfilerEvent) == 40);

// An event as "profiler_data" carries it: 32 bytes, little-endian. The name is the 32-bit id
// under which "profiler_strings" sent the name's text.
struct ProfilerEventRecord {
  u32 type;
  u32 name;
  u64 counter;
  u64 timestamp;
  u32 thread_id;
  u32 processor;
};
static_assert(offsetof(ProfilerEventRecord, type) == 0);
static_assert(offsetof(ProfilerEventRecord, name) == 4);
static_assert(offsetof(ProfilerEventRecord, counter) == 8);
static_assert(offsetof(ProfilerEventRecord, timestamp) == 16);
static_assert(offsetof(ProfilerEventRecord, thread_id) == 24);
static_assert(offsetof(ProfilerEventRecord, processor) == 28);
static_assert(sizeof(ProfilerEventRecord) == 32);

// A request to gather the count and time of one scope over the next updates.
struct ProfilerWatchRequest {
  explicit ProfilerWatchRequest(Allocator& a) : name(a), age(0) {}
  String name;
  u32 age;  // updates since it was made
};

// What a watch gathered for a scope in the last update.
struct ProfilerScopeStat {
  const char* name;
  u32 age;  // updates since it was last refreshed by a request
  u32 count;
  u32 reserved;
  u64 total_ticks;
  u64 begin_ticks;  // the counter of the scope's last begin
};

// The process-wide collector of scope events. Each thread records into its own ThreadProfiler
// without locking and hands its events over here when its outermost scope ends; the events of
// one frame are merged in the order in which threads hand them over. An outermost scope longer
// than STALL_SECONDS is reported as a stall ("Profiler"). Its containers live on the profiler
// itself, so its memory shows under "profiler".
//
// Streaming: once started by the console command "profiler start", each update sends the frame's
// events to every console client as "profiler_strings" (names not sent since the start, keyed by
// their 32-bit id as eight upper-case hexadecimal digits), "profiler_threads" (the threads of the
// events, keyed by id in hexadecimal, named by the thread registry) and "profiler_data" (the
// events as raw 32-byte records, and the counter frequency), in that order. Streaming stops on
// "profiler stop" or when the last client disconnects. "profiler pause" holds the calling thread
// inside update, pumping the console server, until "profiler unpause" or disconnection.
class Profiler : public TraceAllocator {
public:
  static constexpr f64 STALL_SECONDS = 0.1;
  // How long a watch request waits for its scope, and how long a scope stat stays, in updates.
  static constexpr u32 WATCH_AGE_LIMIT = 10;
  // The pause between console pumps while paused.
  static constexpr u32 PAUSE_SLEEP_MS = 5;

  Profiler(Allocator& backing, ThreadRegistry* thread_registry);
  ~Profiler() noexcept(false) override;

  // The most events one frame keeps: a thread's events past it are dropped whole (each thread's
  // batch is balanced), counted, and the count is logged by the next update.
  static constexpr u32 MAX_FRAME_EVENTS = 65536;

  // Appends one thread's events (any thread) and reports them when they took too long;
  // `unrecorded` scopes of the thread went unrecorded past its bound and are counted as dropped.
  void add_events(const Vector<ProfilerEvent>& events, u32 unrecorded = 0);

  // Once per frame on the main thread, which must have its thread profiler: waits while paused,
  // refreshes the watches, streams the frame's events when started, then drops them.
  void update();

  // The console command "profiler": the first element of the message's "arg" array ("start",
  // "stop", "pause", "unpause"), anything else prints the help lines.
  void command(const DynamicConfigValue& message);

  // Sends the merged events to the console clients (called by update while streaming).
  void send_profiler_data();

  // Asks for the count and ticks of the scope named name. The first update within
  // WATCH_AGE_LIMIT updates whose events hold the scope turns the request into a scope stat,
  // refreshed by every update for WATCH_AGE_LIMIT updates.
  void watch(const char* name);
  // The count and total ticks of a watched scope in the last update; false when it has none.
  bool scope_stat(const char* name, u32& count, u64& total_ticks);

  bool started() const { return _started; }
  bool paused() const { return _paused; }
  // The counter's ticks per second.
  u64 frequency() const { return _frequency; }
  ThreadRegistry* thread_registry() const { return _thread_registry; }

  // A copy of the merged events of the current frame (for inspection).
  void copy_events(Vector<ProfilerEvent>& out);

private:
  void report_stall(const Vector<ProfilerEvent>& events);
  void update_watches();
  // Every name is sent again from the next update on.
  void forget_sent_names();
  // The 32-bit id of a name address, made on first sight.
  u32 name_id(const char* name);

  CriticalSection _event_lock;
  Vector<ProfilerEvent> _events;
  u64 _dropped_scopes = 0;  // this frame's, past the bounds
  Vector<ProfilerWatchRequest> _watch_requests;
  Vector<ProfilerScopeStat> _scope_stats;
  u64 _frequency;
  bool _started;
  HashSet<u32> _sent_names;  // ids of the names sent since the start
  bool _paused;
  ThreadRegistry* _thread_registry;
  // The addresses of names are 64 bits wide here, the stream keeps 32 for them.
  HashMap<const char*, u32> _name_ids;
  // The frame's events as they are sent, kept from frame to frame so a large frame does not
  // take fresh memory each time.
  Vector<ProfilerEventRecord> _records;
};

}  // namespace tundra
