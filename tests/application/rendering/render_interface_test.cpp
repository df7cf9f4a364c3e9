/*
 * Tests the way from the main thread to the render thread: first the message ring alone, then the
 * streams of state records alone, then a running RenderInterface. The interface tests post from
 * the main thread while the recording device and the Noted logs are filled on the render thread,
 * so they wait on a fence or for idleness before reading those. The state reflection tests need no
 * render thread: they hand each filled set to the render world themselves. World pointers in the
 * interface tests are mere addresses that serve as identities, cast from unrelated objects, so
 * nothing may read through them.
 */
#include "application/rendering/render_interface.h"

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "application/world/render_world.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/layer_manager.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "tests/engine/renderer/renderer_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/returning_errors.h"
#include "tests/support/shader_library_builder.h"

namespace tundra {
namespace {

// A message of `size` bytes whose type is its sequence number.
std::vector<u8> message(u32 sequence, u32 size) {
  // The head overwrites the first bytes, so `size` must be at least sizeof(QueueMessageHead), or
  // the copy runs past the vector. The remaining bytes repeat the low byte of the sequence number,
  // which exposes a message that was mixed with another or read from the wrong place.
  std::vector<u8> m(size, u8(sequence));
  const QueueMessageHead head = {sequence, size};
  memcpy(m.data(), &head, sizeof head);
  return m;
}

class CommandQueueTest : public test::TracedTest {};

// Each step pushes a message of `size` bytes (expecting `fits`) or, with size 0, pops one
// (expecting the oldest message not yet popped). Positions are checked after every step.
TEST_F(CommandQueueTest, RingTable) {
  struct Step {
    u32 size;
    bool fits;
    u32 read, write;
  };
  // The steps of a case share one queue, so each expected position builds on the steps before. In
  // the wrap case the write position is 60 when 20 bytes are pushed: the word fills 60 to 64, the
  // message fills 0 to 20, and the write position becomes 20. With the read position at 32, a
  // message of 32 bytes would end exactly on it and is refused, while 28 fits. The last case shows
  // that the push, not the pop, starts an empty ring over: 32/32 becomes 0/60.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Capacity 64: a push takes its size plus the 4-byte address word.
  const Case cases[] = {
      {"room below the size", {{40, true, 0, 44}, {20, false, 0, 44}}},
      {"room exactly the size", {{40, true, 0, 44}, {16, true, 0, 64}}},
      {"room above the size", {{40, true, 0, 44}, {12, true, 0, 60}}},
      {"wrap: the word stays at the end, the message goes to the start",
       {{28, true, 0, 32}, {24, true, 0, 60}, {0, true, 32, 60}, {20, true, 32, 20}, {0, true, 60, 20},
        {0, true, 20, 20}, {0, false, 20, 20}}},
      {"a push reaching unread bytes fails",
       {{28, true, 0, 32}, {24, true, 0, 60}, {0, true, 32, 60}, {32, false, 32, 60}, {28, true, 32, 28},
        {8, false, 32, 28}}},
      {"a failed push after a wrap changes nothing",
       {{28, true, 0, 32}, {24, true, 0, 60}, {0, true, 32, 60}, {20, true, 32, 20}, {12, false, 32, 20},
        {0, true, 60, 20}, {0, true, 20, 20}}},
      {"an empty ring starts over at its start", {{28, true, 0, 32}, {0, true, 32, 32}, {56, true, 0, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandQueue q(allocator, 64);
    // Both count successes only, so a refused push uses up no sequence number and `sizes[popped]`
    // is the size of the oldest unread message.
    u32 pushed = 0, popped = 0;
    std::vector<u32> sizes;
    for (const Step& s : c.steps) {
      if (s.size) {
        const std::vector<u8> m = message(pushed, s.size);
        ASSERT_EQ(q.push(m.data()), s.fits);
        if (s.fits) {
          sizes.push_back(s.size);
          ++pushed;
        }
      } else {
        // pop is given no buffer size, so the buffer has to hold the largest message the queue can
        // carry. Only the expected message's own bytes are compared below.
        std::vector<u8> out(CommandQueue::MAX_MESSAGE_SIZE);
        ASSERT_EQ(q.pop(out.data()), s.fits);
        if (s.fits) {
          const std::vector<u8> expected = message(popped, sizes[popped]);
          EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << "message " << popped;
          ++popped;
        }
      }
      EXPECT_EQ(q.read_position(), s.read);
      EXPECT_EQ(q.write_position(), s.write);
    }
  }
}

TEST_F(CommandQueueTest, EventsFollowTheFilling) {
  CommandQueue q(allocator, 64);
  // A wait of 0 only polls the event. A new queue counts as idle and has no work.
  EXPECT_TRUE(q.idle_event().wait(0));
  EXPECT_FALSE((*q.work_event())->wait(0));
  const std::vector<u8> m = message(1, 12);
  ASSERT_TRUE(q.push(m.data()));
  EXPECT_FALSE(q.idle_event().wait(0));
  EXPECT_TRUE((*q.work_event())->wait(0));
  std::vector<u8> out(CommandQueue::MAX_MESSAGE_SIZE);
  ASSERT_TRUE(q.pop(out.data()));
  EXPECT_FALSE(q.idle_event().wait(0)) << "idle only once the reader finds the ring empty";
  // This failing pop is what switches the events: it finds the ring empty, sets the idle event and
  // clears the work event. A reader that stopped after its last successful pop would leave anyone
  // waiting for idleness blocked.
  ASSERT_FALSE(q.pop(out.data()));
  EXPECT_TRUE(q.idle_event().wait(0));
  EXPECT_FALSE((*q.work_event())->wait(0));
  // A failed push leaves the events too.
  CommandQueue small(allocator, 16);
  // 16 bytes plus the 4-byte address word need 20, so this message cannot fit a ring of 16 even
  // when that is empty.
  const std::vector<u8> big = message(2, 16);
  EXPECT_FALSE(small.push(big.data()));
  EXPECT_TRUE(small.idle_event().wait(0));
  EXPECT_FALSE((*small.work_event())->wait(0));
}

// A recording device that also keeps swap chains, as the platform device does.
class WindowedDevice : public test::RecordingRenderDevice, public SwapChainHost {
public:
  explicit WindowedDevice(Allocator& a) : RecordingRenderDevice(a) {}
  u32 create_swap_chain(Window*, bool) override { return swap_chains++; }
  void resize_swap_chain(Window*, i32 width, i32 height) override { resizes.push_back({width, height}); }
  void write_back_settings(DynamicConfigValue& caps, DynamicConfigValue&) override {
    if (caps.has("feature_level"))
      caps["feature_level"].set_string("DX11_0");
  }
  // Writes through a pointer because the device is gone by the time the test looks at the result.
  // `released_on` must be set before the device is released, which the fixture's make_device does.
  void release_gpu() override { *released_on = u32(current_thread_id()); }
  // Notes the calling thread, then lets the recording device do its usual work, so resources are
  // still tracked.
  void update_resources(u32 count, RenderResourceContext** contexts) override {
    update_threads->insert(u32(current_thread_id()));
    RecordingRenderDevice::update_resources(count, contexts);
  }
  // Points into the fixture and is not owned, like `released_on`, so the set can still be read
  // after the device is deleted. It must be set before the first update_resources.
  std::set<u32>* update_threads = nullptr;
  u32 swap_chains = 0;
  std::vector<std::pair<i32, i32>> resizes;
  u32* released_on = nullptr;
};

// Type ids of objects the render world registers and updates without knowing their kind.
constexpr u32 NOTED = 10;
// A second id lets a test address a record to the wrong type of object and see it rejected.
constexpr u32 OTHER_NOTED = 11;

// A render object that notes what the render thread did to it.
struct Noted : RenderObject {
  Noted(u32 type, std::vector<std::string>* log, const char* name) : RenderObject(type), log(log), name(name) {}
  ~Noted() override { log->push_back("delete " + name); }
  void create_resources(RenderResourceContext&) override { log->push_back("create " + name); }
  void release_resources(RenderResourceContext&) override { log->push_back("release " + name); }
  void update(u32 type, const void* message) override {
    StateMessageHead head;
    memcpy(&head, message, sizeof head);
    log->push_back("update " + name + " " + std::to_string(type));
  }
  // Borrowed, and written from whichever thread handles the object, its destructor included. The
  // vector must outlive the object, and a test may read it only while the render thread is idle.
  std::vector<std::string>* log;
  std::string name;
};

class RenderInterfaceTest : public test::RendererTest {
protected:
  RenderInterfaceTest()
      : pool(*allocator.make_new<ThreadPool>(0, registry, profiler)), jobs(*allocator.make_new<JobManager>(pool)) {
    // The constructing thread joins the pool by hand, and the render thread does so below, once
    // the interface exists and its id is known.
    pool.add_thread(u32(current_thread_id()));
    render_globals::init(allocator);
    // One variable each of float, integer and boolean type, since text is parsed according to the
    // type a variable already has. The caps add a string.
    render_globals::set_render_settings(test::Config(allocator, "exposure = 2.25 passes = 3 hdr = false").root());
    render_globals::set_render_caps(test::Config(allocator, "level = \"x\"").root());
    RenderInterfaceServices s;
    s.backing = &allocator;
    s.threads = &registry;
    s.jobs = &jobs;
    s.profiler = &profiler;
    // The lambda captures nothing, so the fixture reaches it through `device_user`, which must be
    // set before the interface is constructed. The device pointers are filled in here, before the
    // device is handed over.
    s.make_device = [](Allocator& a, JobManager*, void* self) -> RenderDevice* {
      auto* d = a.make_new<WindowedDevice>(a);
      static_cast<RenderInterfaceTest*>(self)->windowed = d;
      d->released_on = &static_cast<RenderInterfaceTest*>(self)->released_on;
      d->update_threads = &static_cast<RenderInterfaceTest*>(self)->update_threads;
      return d;
    };
    s.device_user = this;
    ri = allocator.make_new<RenderInterface>(s);
    pool.add_thread(ri->render_thread_id());
  }
  void TearDown() override {
    // Only set by prepare_world_rendering. The shaders are unregistered while the interface still
    // exists, and the builder is deleted last because `line_library` is what its finish()
    // returned.
    if (line_shaders) {
      ri->wait_until_idle();  // a world's release still draws on them
      ri->shader_manager().remove_shaders(*line_library);
      ri->shader_manager().remove_shader_templates(line_library->_templates);
      allocator.make_delete(line_shaders);
    }
    // Null when a test has already shut the interface down and deleted it itself. The jobs and the
    // pool go after the interface, in the reverse of the order they were made.
    if (ri) {
      ri->shutdown();
      allocator.make_delete(ri);
    }
    render_globals::shutdown();
    allocator.make_delete(&jobs);
    allocator.make_delete(&pool);
    RendererTest::TearDown();
  }

  // What a world's render side needs to register and render: the shader "line_object" its
  // debug drawer draws with, the layer configuration "default" (no layers) and a swap chain.
  void prepare_world_rendering() {
    line_shaders = allocator.make_new<test::ShaderLibraryBuilder>(allocator);
    line_shaders->shader("line_object");
    line_shaders->templ("line_object", {{"default", {{"line_object", ""}}}});
    line_library = &line_shaders->finish();
    ri->shader_manager().add_shaders(*line_library);
    ri->shader_manager().add_shader_templates(line_library->_templates);
    ri->layer_manager().load(test::Config(allocator, "layer_configs = { default = [] }")["layer_configs"]);
    // The next line changes the device directly from this thread, so the render thread must have
    // finished everything posted so far.
    ri->wait_until_idle();
    windowed->add_window(0, 64, 32);
  }

  ThreadPool& pool;
  JobManager& jobs;
  test::ShaderLibraryBuilder* line_shaders = nullptr;
  ShaderLibrary* line_library = nullptr;
  WindowedDevice* windowed = nullptr;
  u32 released_on = 0;
  std::set<u32> update_threads;
  RenderInterface* ri = nullptr;
};

// The thread sanitizer makes every lock and atomic many times dearer: a quarter of the messages
// still crosses the ring thousands of times there.
#if defined(__SANITIZE_THREAD__)
constexpr u32 MIXED_MESSAGES = 250000;
#else
// Must be a multiple of 1000, in both variants, for the last check of the test below: it expects
// the final "passes" to be N - 997.
constexpr u32 MIXED_MESSAGES = 1000000;
#endif

TEST_F(RenderInterfaceTest, AMillionMixedMessagesArriveInOrder) {
  constexpr u32 N = MIXED_MESSAGES;
  // Filler of another size than the other messages, so that messages start at varying places in
  // the ring.
  struct Reserved {
    QueueMessageHead head;
    u32 unused;
  };
  // The branches cannot collide: an index ending in 9999 is 999 modulo 1000, never 3. A frame is
  // presented at every index, whatever else was posted, so the list of presented frames shows any
  // loss, repeat or reordering.
  for (u32 i = 0; i < N; ++i) {
    if (i % 10000 == 9999) {
      ri->wait_for_fence(ri->create_fence());
      profiler.update();  // as a frame ends: the render thread's scopes are dropped
    }
    else if (i % 1000 == 3)
      ri->set_render_setting(true, "passes", std::to_string(i).c_str());
    else if (i % 2)
      ri->post(&(const Reserved&)Reserved{{render_message::DEVICE_RESERVED, sizeof(Reserved)}, 0});
    ri->present_frame(i32(i));
  }
  ri->wait_until_idle();
  // Asserted rather than expected, because the loop below indexes up to N.
  ASSERT_EQ(windowed->presented.size(), N);
  for (u32 i = 0; i < N; ++i)
    ASSERT_EQ(windowed->presented[i], i);
  // The last index that is 3 modulo 1000 is N - 1000 + 3. For a million messages that is 999003.
  EXPECT_EQ(render_globals::render_settings()["passes"].to_integer(), i32(N - 997));
}

TEST_F(RenderInterfaceTest, DeviceAndWindowReachTheRenderThread) {
  ri->initialize_device({});
  // Checked without a wait, so initialize_device has to return only after the device was
  // initialized.
  EXPECT_EQ(windowed->initialize_calls, 1u);
  // Windows need the platform window layer, which this test does not start: the swap chain
  // messages are exercised through the router instead.
  ri->router().window_resized(nullptr, 640, 480);
  ri->wait_until_idle();
  EXPECT_EQ(windowed->resizes, (std::vector<std::pair<i32, i32>>{{640, 480}}));
  // Taken now, since the interface that knows the id is deleted before the comparison.
  const u32 render_thread = ri->render_thread_id();
  ri->shutdown();
  allocator.make_delete(ri);
  ri = nullptr;
  EXPECT_EQ(released_on, render_thread) << "GPU objects go on the render thread, before it ends";
  EXPECT_EQ(update_threads, std::set<u32>{render_thread}) << "resource contexts, the shader manager's among them";
}

TEST_F(RenderInterfaceTest, FenceSlotsAreReusedLowestFirst) {
  // Declarators in one declaration are evaluated from left to right, so a, b and c get their slots
  // in that order.
  const u32 a = ri->create_fence(), b = ri->create_fence(), c = ri->create_fence();
  EXPECT_EQ(std::vector<u32>({a, b, c}), std::vector<u32>({0, 1, 2}));
  ri->wait_for_fence(b);
  // Waiting freed slot 1 while 0 and 2 are still taken, so 1 is the lowest free slot and no fourth
  // is added.
  EXPECT_EQ(ri->create_fence(), 1u);
  ri->wait_for_fence(1);
  EXPECT_FATAL(ri->wait_for_fence(1), "Assertion failed: f\nNo fence waits in slot 1");
  EXPECT_FATAL(ri->wait_for_fence(7), "Assertion failed: f\nNo fence waits in slot 7");
  // Neither a second wait on a freed slot nor a wait on one that never existed may add slots.
  EXPECT_EQ(ri->fence_slots(), 3u);
  // Fences 0 and 2 are never waited for: the destructor frees them (the fixture checks).
}

TEST_F(RenderInterfaceTest, RenderVariablesFromText) {
  test::LogCapture log;
  struct Case {
    bool settings;
    const char* name;
    const char* text;
    const char* expected;  // the member afterwards, as text
    const char* logged;
  };
  // The rows run in order on the same variables, so a refused text is expected to leave the value
  // of an earlier row: "7x" and 99999999999, which exceeds 32 bits, both leave passes at 7.
  const Case cases[] = {
      {true, "exposure", "2.5", "2.5", ""},
      {true, "exposure", "bright", "2.5", "Could not read bright as a number for exposure in RenderSettings"},
      {true, "passes", "7", "7", ""},
      {true, "passes", "7x", "7", "Could not read 7x as an integer for passes in RenderSettings"},
      {true, "passes", "99999999999", "7", "Could not read 99999999999 as an integer for passes in RenderSettings"},
      {true, "hdr", "true", "true", ""},
      {true, "hdr", "yes", "true", "Could not read yes as true or false for hdr in RenderSettings"},
      {true, "hdr", "false", "false", ""},
      {false, "level", "DX11_0", "DX11_0", ""},
      {false, "missing", "1", nullptr, "Could not find variable: missing in RenderCaps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + c.text);
    log.clear();
    ri->set_render_setting(c.settings, c.name, c.text);
    ri->wait_until_idle();
    const DynamicConfigValue& target = c.settings ? render_globals::render_settings() : render_globals::render_caps();
    if (c.expected) {
      // A float is cut to three characters, so 2.500000 compares as "2.5". Expected values
      // therefore need one digit before the point and one after.
      const DynamicConfigValue& v = target[String(c.name)];
      const std::string value = v.is_float()     ? std::to_string(v.to_float()).substr(0, 3)
                                : v.is_integer() ? std::to_string(v.to_integer())
                                : v.is_bool()    ? (v.to_bool() ? "true" : "false")
                                                 : std::string(v.to_string().c_str());
      EXPECT_EQ(value, c.expected);
    } else {
      // Setting an unknown name must not create it.
      EXPECT_FALSE(target.has(String(c.name)));
    }
    if (*c.logged)
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    else
      EXPECT_EQ(log.text().find("error"), std::string::npos) << log.text();
  }
  test::Config typed(allocator, "v = 4.5");
  // The overload taking a config value replaces the variable whole: passes held the integer 7 and
  // becomes a float, where the text "4.5" would have been parsed as an integer.
  ri->set_render_setting(true, "passes", typed["v"]);
  ri->wait_until_idle();
  EXPECT_TRUE(render_globals::render_settings()["passes"].is_float()) << "a typed value brings its type";
}

// World-side objects for the tests: just the state half.
struct WorldObject {
  RenderStateObject state;
};

class StateReflectionTest : public test::RendererTest {
protected:
  StateReflectionTest() : world(*allocator.make_new<RenderWorld>(allocator, nullptr, nullptr)),
        reflection(*allocator.make_new<StateReflection>(allocator, world.acquire_state_stream())) {}
  void TearDown() override {
    // The reflection always holds one set acquired from the world. It goes back before either is
    // deleted, and the world goes last.
    world.release_state_stream(reflection.current_set());
    allocator.make_delete(&reflection);
    allocator.make_delete(&world);
    RendererTest::TearDown();
  }
  // Hands the current set to the render world, as a frame does.
  void apply() {
    // The filled set comes out and an empty one takes its place, so new records can be written
    // while the old ones are applied. The set returns to the world only after the device has run
    // the resource context.
    StateStreamSet* set = reflection.exchange_set(world.acquire_state_stream());
    RenderResourceContext* c = device->create_resource_context();
    world.update_state(*set, *c);
    device->update_resources(1, &c);
    device->release_resource_context(c);
    world.release_state_stream(set);
  }
  // Lists the records not yet handed over as "record type:receiver type:handle". "0:0:1" is the
  // creation of handle 1, and "1:0:0" the destruction of handle 0.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    const CommandStream& s = reflection.current_set()->stream(0);
    s.for_each_message(s.start(), s.write_position(), [&](const CommandStream::Header& h, const u8* p) {
      StateMessageHead head;
      memcpy(&head, p, sizeof head);
      out.push_back(std::to_string(h.type) + ":" + std::to_string(head.receiver_type) + ":" + std::to_string(head.handle));
    });
    return out;
  }

  RenderWorld& world;
  StateReflection& reflection;
  std::vector<std::string> log;
};

TEST_F(StateReflectionTest, HandlesRecordsAndTheirOrder) {
  WorldObject a, b, c;
  EXPECT_NE(reflection.create<Noted>(a.state, NOTED, &log, "a"), nullptr);
  EXPECT_EQ(reflection.create<Noted>(a.state, NOTED, &log, "a twice"), nullptr);
  reflection.destroy(a.state);
  EXPECT_EQ(a.state.handle, RenderStateObject::NOT_INITIALIZED) << "the world side forgets its twin";
  // A second destroy and a post to a state without a handle both do nothing. The three records
  // checked below prove it, as does the absence of "a twice".
  reflection.destroy(a.state);
  a.state.post(NOTED, 5, nullptr, 0);
  reflection.create<Noted>(b.state, NOTED, &log, "b");
  EXPECT_EQ(b.state.handle, 1u) << "handle 0 is reused only once its set is handed over";
  EXPECT_EQ(records(), (std::vector<std::string>{"0:0:0", "1:0:0", "0:0:1"}));
  apply();
  // An object created and destroyed within one set still passes through its whole life on the
  // render side, and its resources are released before it is deleted.
  EXPECT_EQ(log, (std::vector<std::string>{"create a", "release a", "delete a", "create b"}));
  reflection.create<Noted>(c.state, NOTED, &log, "c");
  EXPECT_EQ(c.state.handle, 0u);
  apply();
  EXPECT_EQ(world.object_count(), 2u);
  RenderWorld::ObjectLookup lookup(world);
  EXPECT_EQ(static_cast<Noted*>(lookup.lookup(0))->name, "c");
  EXPECT_FATAL(lookup.lookup(RenderStateObject::NOT_INITIALIZED),
               "Assertion failed: h != RenderStateObject::NOT_INITIALIZED\nHandle not initialized");
}

TEST_F(StateReflectionTest, RecordsForMissingOrForeignObjects) {
  WorldObject a;
  reflection.create<Noted>(a.state, NOTED, &log, "a");
  apply();
  log.clear();
  // A record for a handle whose object is gone (or never was) reaches nobody.
  RenderStateObject stale{7, reflection.current_set_member()};
  // Handle 7 was never given out, so this record has to be skipped without disturbing the one
  // after it.
  stale.post(NOTED, 1, nullptr, 0);
  a.state.post(NOTED, 2, nullptr, 0);
  apply();
  EXPECT_EQ(log, (std::vector<std::string>{"update a 2"}));
  a.state.post(OTHER_NOTED, 3, nullptr, 0);
  // The steps of apply() are written out because the failure strikes in the middle. The context
  // and the set still have to be given back afterwards, or they would be left over at teardown.
  StateStreamSet* set = reflection.exchange_set(world.acquire_state_stream());
  RenderResourceContext* c = device->create_resource_context();
  EXPECT_FATAL(world.update_state(*set, *c), "Assertion failed: object->type_id() == head.receiver_type\n"
                                             "A state record for render-object type 11 reached one of type 10");
  device->update_resources(1, &c);
  device->release_resource_context(c);
  world.release_state_stream(set);
  reflection.destroy(a.state);
  apply();
}

TEST_F(RenderInterfaceTest, WorldsGetTheirStateAndReleaseDeliversTheLastOfIt) {
  prepare_world_rendering();
  std::vector<std::string> log;
  RenderWorld* rw;
  StateReflection* reflection;
  ri->create_world(rw, reflection);
  World* world = reinterpret_cast<World*>(&log);
  ri->register_world(world, rw, reflection);
  WorldObject camera, light;
  reflection->create<Noted>(camera.state, OTHER_NOTED, &log, "camera");
  ri->update_world(world, 1.f, 0.5f);
  ri->wait_until_idle();
  EXPECT_EQ(rw->time(), 1.f);
  EXPECT_EQ(rw->delta_time(), 0.5f);
  // These two changes come after the last update_world, so release_world alone can deliver them.
  reflection->create<Noted>(light.state, NOTED, &log, "light");
  camera.state.post(OTHER_NOTED, 3, nullptr, 0);
  ri->release_world(world);
  ri->wait_until_idle();
  // Creations come before updates within a set, and the objects still alive go with the world.
  // Their release_resources is not called then, so no "release" entry appears.
  EXPECT_EQ(log, (std::vector<std::string>{"create camera", "create light", "update camera 3", "delete camera",
                                           "delete light"}));
  EXPECT_FATAL(ri->update_world(world, 0, 0), "Assertion failed: uw.world\n");
  EXPECT_FATAL(ri->render_world(world, 0, ~0u, 0), "Assertion failed: rw.world\n");
  // Where the reporter returns, nothing is posted for the world that is gone.
  {
    // Here a failed assertion returns to its caller, so both functions must also leave early by
    // themselves. The log staying at five entries shows that no update got through.
    test::ReturningErrors returning;
    ri->update_world(world, 0, 0);
    ri->render_world(world, 0, ~0u, 0);
  }
  ri->wait_until_idle();
  EXPECT_EQ(log.size(), 5u);
}

TEST_F(RenderInterfaceTest, AWorldNeverHoldsMoreThanThreeSets) {
  prepare_world_rendering();
  RenderWorld* rw;
  StateReflection* reflection;
  ri->create_world(rw, reflection);
  World* world = reinterpret_cast<World*>(this);
  ri->register_world(world, rw, reflection);
  Camera camera;
  camera.node = -1;
  reflection->create<RenderCamera>(camera.state, camera);
  std::vector<std::string> log;
  // ~0u stands for no fence yet, which lets the first frame skip the wait.
  u32 fence = ~0u;
  // Each frame waits for the fence of the one before it prior to handing over its own set, so the
  // render thread is at most one frame behind. That bounds the sets in use.
  for (u32 frame = 0; frame < 1000; ++frame) {
    WorldObject o;
    reflection->create<Noted>(o.state, NOTED, &log, "o");
    o.state.post(NOTED, 0, &frame, sizeof frame);
    if (fence != ~0u)
      ri->wait_for_fence(fence);
    reflection->destroy(o.state);
    ri->update_world(world, f32(frame), 1.f);
    ri->render_world(world, camera.state.handle, ~0u, 0);
    ri->present_frame(0);
    fence = ri->create_fence();
  }
  ri->wait_for_fence(fence);
  // The world's counts are read directly from this thread, so the render thread must be idle.
  ri->wait_until_idle();
  EXPECT_LE(rw->state_stream_sets(), 3u);
  EXPECT_EQ(rw->object_count(), 1u) << "the camera";
  // The camera keeps handle 0. Each frame destroys its object before update_world hands the set
  // over, so handle 1 is free again and serves all 1000 objects.
  EXPECT_EQ(reflection->next_handle(), 2u);
  ri->release_world(world);
}

TEST_F(RenderInterfaceTest, TheRenderThreadHelpsThePoolOnceAMember) {
  ri->present_frame(0);  // the first message: from now on the idle render thread helps
  ri->wait_until_idle();
  struct Flag {
    // Manual reset keeps the event set, so it does not matter whether the job finishes before or
    // after the wait begins.
    Event done{Event::MANUAL_RESET};
    std::atomic<u64> ran_on{0};
  } flag;
  const Job job = {[](const JobContext* c) {
                     auto* f = static_cast<Flag*>(c->data);
                     // Stored before the event is set, so the waiting thread is sure to see the
                     // id.
                     f->ran_on = current_thread_id();
                     f->done.set();
                   },
                   &flag, "help", 0};
  const u32 key = pool.new_completion_key();
  pool.add_jobs(key, 1, &job);
  pool.job_done(key);
  // The main thread does not help while it waits on the event: only the render thread can run it.
  flag.done.wait();
  EXPECT_EQ(flag.ran_on.load(), u64(ri->render_thread_id()));
  // The event may wake this thread while the job is still inside its last call. Waiting on the key
  // keeps `flag`, which lives on this stack, alive until the job has returned.
  pool.wait(key);
}

}  // namespace
}  // namespace tundra
