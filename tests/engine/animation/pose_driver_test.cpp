#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#include "engine/collada/collada_document.h"
#include "platform/os/dynamic_library.h"
#include "tests/engine/animation/player_fixture.h"

namespace tundra::test {
namespace {

// One playing animation as the player keeps it, and its records.
struct Instance {
  Instance(Allocator& a, const std::string& stream, bool looping) : allocator(&a), bytes(&stream), loop(looping) {
    start = ia::read_header(stream.data(), length, tracks);
    state = ia::create_unpack_state(a, tracks);
    cursor = ia::unpack_sync(*state, start);
    q.resize(tracks);
    p.resize(tracks);
  }
  ~Instance() { allocator->deallocate(state); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  AnimationPlayerJobInput input() const {
    AnimationPlayerJobInput r;
    memset(&r, 0, sizeof r);
    r.time = time;
    r.length = length;
    r.loop = loop ? 1 : 0;
    r.loops = loops;
    r.track_count = tracks;
    r.cursor = cursor;
    r.stream_start = start;
    r.rotations = q.data();
    r.positions = p.data();
    r.state = state;
    return r;
  }
  void take(const AnimationPlayerJobOutput& o) {
    time = o.time;
    cursor = o.cursor;
    loops = o.loops;
  }
  size_t at() const { return static_cast<const char*>(cursor) - bytes->data(); }
  u16 word_at_cursor() const {
    u16 w;
    memcpy(&w, cursor, 2);
    return w;
  }
  // The decode state's bytes: time, ended, track count and windows (not the padding or the
  // windows' address).
  std::string state_bytes() const {
    std::string s(reinterpret_cast<const char*>(state), offsetof(ia::UnpackState, track_count) + sizeof(u32));
    s.append(reinterpret_cast<const char*>(state->keys), tracks * sizeof(ia::TrackKeys));
    return s;
  }
  std::string pose_bytes() const {
    return std::string(reinterpret_cast<const char*>(q.data()), q.size() * sizeof(Quaternion)) +
           std::string(reinterpret_cast<const char*>(p.data()), p.size() * sizeof(Vector3));
  }
  // Whether pose_bytes and state_bytes equal the other's, without making them.
  bool same_pose_and_state(const Instance& o) const {
    const auto same = [](const void* a, const void* b, size_t n) { return n == 0 || memcmp(a, b, n) == 0; };
    return tracks == o.tracks && q.size() == o.q.size() && p.size() == o.p.size() &&
           same(q.data(), o.q.data(), q.size() * sizeof(Quaternion)) &&
           same(p.data(), o.p.data(), p.size() * sizeof(Vector3)) &&
           same(state, o.state, offsetof(ia::UnpackState, track_count) + sizeof(u32)) &&
           same(state->keys, o.state->keys, tracks * sizeof(ia::TrackKeys));
  }

  Allocator* allocator;
  const std::string* bytes;
  bool loop;
  const void* start;
  const void* cursor;
  f32 time = 0, length = 0;
  i32 loops = 0;
  u32 tracks = 0;
  ia::UnpackState* state;
  mutable std::vector<Quaternion> q;
  mutable std::vector<Vector3> p;
};

class PoseDriverTest : public AnimationStreams {
protected:
  // Runs the kernel over the records of these instances as one chunk, each at its time.
  void run(WorkloadKernel kernel, const std::vector<Instance*>& instances) {
    std::vector<AnimationPlayerJobInput> in;
    for (const Instance* i : instances)
      in.push_back(i->input());
    std::vector<AnimationPlayerJobOutput> out(in.size());
    JobDescriptor d(allocator);
    d._inputs.push_back({in.data(), u32(in.size()), sizeof(AnimationPlayerJobInput), ANIMATION_PLAYER_INPUT, 0});
    d._outputs.push_back({out.data(), u32(out.size()), sizeof(AnimationPlayerJobOutput), ANIMATION_PLAYER_OUTPUT, 0});
    d._count = u32(in.size());
    kernel(WorkloadStreams(&d));
    for (size_t i = 0; i < instances.size(); ++i)
      instances[i]->take(out[i]);
  }
  std::vector<std::pair<const char*, WorkloadKernel>> kernels() {
    return {{"module", module_kernel()}, {"in-process", in_process_kernel}};
  }

  // Two tracks over 2 s, as float keys: the root moving along x and turning about z, and a
  // standing arm turning about x.
  std::string small_stream() {
    _small = AnimationCurves::create(allocator);
    const f32 h = std::sqrt(0.5f);
    add_track(*_small, allocator, "root", {{0, {0, 0, 0}}, {1, {1, 0, 0}}, {2, {2, 0, 0}}},
              {{0, IDENTITY}, {2, {0, 0, h, h}}});
    add_track(*_small, allocator, "arm", {{0, {0, 1, 0}}}, {{0, IDENTITY}, {1, {h, 0, 0, h}}, {2, {1, 0, 0, 0}}});
    return stream_of(*_small, false);
  }
  void TearDown() override {
    if (_small)
      allocator.make_delete(_small);
    AnimationStreams::TearDown();
  }
  AnimationCurves* _small = nullptr;
};

void expect_near(const Vector3& a, const Vector3& b, f32 e) {
  EXPECT_NEAR(a.x, b.x, e);
  EXPECT_NEAR(a.y, b.y, e);
  EXPECT_NEAR(a.z, b.z, e);
}

void expect_near(const Quaternion& a, const Quaternion& b, f32 e) {
  EXPECT_NEAR(a.x, b.x, e);
  EXPECT_NEAR(a.y, b.y, e);
  EXPECT_NEAR(a.z, b.z, e);
  EXPECT_NEAR(a.w, b.w, e);
}

// The module is what the executable finds beside itself under the job name, exporting the kernel
// alone and needing nothing but the C and math libraries (and, when instrumented, the sanitizer
// runtimes the executable brings).
TEST_F(PoseDriverTest, TheModuleExportsTheKernelAloneAndNeedsOnlyTheCLibraries) {
  char directory[4096];
  executable_directory(directory, sizeof directory);
  const std::string path = std::string(directory) + "job_pose_driver_linux_dev.so";
  ASSERT_NE(module_kernel(), nullptr);
  LibraryHandle handle = load_library(path.c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(reinterpret_cast<WorkloadKernel>(library_symbol(handle, "update_kernel")), module_kernel());
  EXPECT_EQ(library_symbol(handle, "animation_player_kernel"), nullptr);
  auto lines = [](const std::string& command) {
    std::string text;
    FILE* f = popen(command.c_str(), "r");
    char buffer[512];
    while (f && fgets(buffer, sizeof buffer, f))
      text += buffer;
    if (f)
      pclose(f);
    return text;
  };
  std::istringstream symbols(lines("nm -D --defined-only " + path));
  std::set<std::string> defined;
  for (std::string address, kind, name; symbols >> address >> kind >> name;)
    defined.insert(name);
  EXPECT_EQ(defined, std::set<std::string>{"update_kernel"});
  std::istringstream dynamic(lines("readelf -d " + path));
  std::set<std::string> needed;
  for (std::string line; std::getline(dynamic, line);) {
    const size_t open = line.find("Shared library: [");
    if (open != std::string::npos)
      needed.insert(line.substr(open + 17, line.find(']', open) - open - 17));
  }
  std::set<std::string> allowed = {"libc.so.6", "libm.so.6"};
#ifdef TUNDRA_SANITIZED
  for (const std::string& runtime : needed) {
    if (runtime.rfind("libasan.so", 0) == 0 || runtime.rfind("libubsan.so", 0) == 0 ||
        runtime.rfind("libtsan.so", 0) == 0)
      allowed.insert(runtime);
  }
#endif
  EXPECT_FALSE(needed.empty());
  for (const std::string& library : needed)
    EXPECT_TRUE(allowed.count(library)) << library;
}

// A looping and a non-looping instance through their first update, the length, the wrap, and
// past the end, on both kernels.
TEST_F(PoseDriverTest, UpdatesEvaluateMoveTheRootAndWrapOrStopAtTheEnd) {
  const std::string stream = small_stream();
  const size_t sync_end = 10 + 2 + 2 * 28;
  for (auto [name, kernel] : kernels()) {
    SCOPED_TRACE(name);
    Instance a(allocator, stream, true);
    const std::string first_state = a.state_bytes();
    // First update: the pose at 0.5; the root's motion runs from the first pose (the origin).
    a.time = 0.5f;
    run(kernel, {&a});
    EXPECT_EQ(a.time, 0.5f);
    EXPECT_EQ(a.loops, 0);
    expect_near(a.p[1], ap::sample_hermite(_small->_positions[1], 0.5f), 1e-6f);
    expect_near(a.q[1], ap::sample_hermite(_small->_rotations[1], 0.5f), 1e-6f);
    expect_near(a.p[0], ap::sample_hermite(_small->_positions[0], 0.5f), 1e-6f);
    Quaternion turn = ap::sample_hermite(_small->_rotations[0], 0.5f);
    const f32 n = std::sqrt(turn.z * turn.z + turn.w * turn.w);
    turn = {0, 0, -turn.z / n, -turn.w / n};  // the matrix conversion gives w <= 0 here
    expect_near(a.q[0], turn, 1e-6f);
    // Exactly at the length: no wrap, the stream read to its end item.
    a.time = 2.0f;
    run(kernel, {&a});
    EXPECT_EQ(a.time, 2.0f);
    EXPECT_EQ(a.loops, 0);
    EXPECT_EQ(a.word_at_cursor(), ia::END_ITEM);
    EXPECT_EQ(a.state->ended, 1u);
    // Past it: back to the start with one loop more; the pose is the end pose, and the root stood
    // still since the last update.
    a.time = 2.25f;
    run(kernel, {&a});
    EXPECT_EQ(a.time, 0.0f);
    EXPECT_EQ(a.loops, 1);
    EXPECT_EQ(a.at(), sync_end);
    EXPECT_EQ(a.state_bytes(), first_state);
    EXPECT_EQ(a.q[1].x, 1.0f);
    expect_near(a.p[0], {0, 0, 0}, 1e-6f);
    expect_near(a.q[0], {0, 0, 0, -1}, 1e-6f);
    // The first motion after the wrap starts from the first pose.
    a.time = 0.5f;
    run(kernel, {&a});
    expect_near(a.p[0], ap::sample_hermite(_small->_positions[0], 0.5f), 1e-6f);
    EXPECT_EQ(a.loops, 1);

    Instance b(allocator, stream, false);
    b.loops = 3;
    for (f32 t : {2.5f, 3.0f}) {
      b.time = t;
      run(kernel, {&b});
      EXPECT_EQ(b.time, t);
      EXPECT_EQ(b.loops, 3);
      EXPECT_EQ(b.word_at_cursor(), ia::END_ITEM);
      EXPECT_EQ(b.q[1].x, 1.0f);
      // The root's motion: from the origin to the end, then none.
      EXPECT_NEAR(b.p[0].x, t == 2.5f ? 2.0f : 0.0f, 1e-6f);
    }
  }
}

// Records of one chunk touch only their own state, pose and output.
TEST_F(PoseDriverTest, RecordsOfAChunkAreIndependent) {
  const std::string stream = small_stream();
  for (auto [name, kernel] : kernels()) {
    SCOPED_TRACE(name);
    std::deque<Instance> together, alone;
    const f32 times[] = {0.7f, 1.3f, 2.5f};
    for (f32 t : times) {
      together.emplace_back(allocator, stream, t < 2.0f).time = t;
      alone.emplace_back(allocator, stream, t < 2.0f).time = t;
    }
    run(kernel, {&together[0], &together[1], &together[2]});
    for (size_t i = 0; i < alone.size(); ++i) {
      run(kernel, {&alone[i]});
      EXPECT_EQ(together[i].pose_bytes(), alone[i].pose_bytes()) << i;
      EXPECT_EQ(together[i].state_bytes(), alone[i].state_bytes()) << i;
      EXPECT_EQ(together[i].at(), alone[i].at()) << i;
    }
  }
}

// A record without tracks (an empty bones list, or a refused stream) still advances, wraps and
// gets its output, with no pose to write; a chunk of no items, or without either stream, is left
// alone.
TEST_F(PoseDriverTest, EmptyAnimationsEmptyChunksAndMissingStreams) {
  AnimationCurves none(allocator);
  const std::string empty = stream_of(none, true);
  ASSERT_EQ(empty.size(), 14u);
  const std::string stream = small_stream();
  for (auto [name, kernel] : kernels()) {
    SCOPED_TRACE(name);
    Instance looping(allocator, empty, true), still(allocator, empty, false);
    looping.time = still.time = 0.5f;
    run(kernel, {&looping, &still});
    EXPECT_EQ(looping.time, 0.0f);
    EXPECT_EQ(looping.loops, 1);
    EXPECT_EQ(looping.at(), 12u);
    EXPECT_EQ(still.time, 0.5f);
    EXPECT_EQ(still.word_at_cursor(), ia::END_ITEM);

    Instance a(allocator, stream, true);
    a.time = 1.0f;
    const std::string before = a.state_bytes();
    AnimationPlayerJobInput in = a.input();
    AnimationPlayerJobOutput out;
    memset(&out, 0xAB, sizeof out);
    const std::string untouched(reinterpret_cast<const char*>(&out), sizeof out);
    for (int c = 0; c < 3; ++c) {
      JobDescriptor d(allocator);
      d._inputs.push_back({&in, 1, sizeof in, c == 1 ? 2 : ANIMATION_PLAYER_INPUT, 0});
      if (c != 2)
        d._outputs.push_back({&out, 1, sizeof out, ANIMATION_PLAYER_OUTPUT, 0});
      d._count = c == 0 ? 0 : 1;
      kernel(WorkloadStreams(&d));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out), sizeof out), untouched) << c;
      EXPECT_EQ(a.state_bytes(), before) << c;
    }
  }
}

// The same records through the module and through the kernel compiled here, on pools of 0, 2 and
// 6 workers: streams of the sample arm and generated ones (packed, float keys, markers, steps,
// none), looping or not and run past their ends, 600 updates of random steps. Outputs, poses and
// decode states are equal byte for byte.
TEST_F(PoseDriverTest, TheModuleAndTheKernelCompiledHereAgreeBitForBit) {
  std::vector<std::string> streams;
  {
    std::ifstream file(TUNDRA_ARM_DAE, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ColladaDocument* document = allocator.make_new<ColladaDocument>(text.c_str(), u32(text.size()), "arm.dae", allocator);
    AnimationCurves sampled(allocator), fitted(allocator);
    ap::extract(*document, sampled);
    allocator.make_delete(document);
    f32 start, end;
    ap::time_range(sampled, start, end);
    ap::shift_times(sampled, -start);
    Tolerances tolerances(allocator);
    tolerances[String(allocator, "")] = {0.001f, 0.001f, true, true};
    ap::fit(sampled, fitted, tolerances);
    streams.push_back(stream_of(fitted, true));
  }
  AnimationCurves fitted(allocator);
  fitted_curves(fitted, 6, 3.0f);
  streams.push_back(stream_of(fitted, true));
  streams.push_back(stream_of(fitted, false));
  fitted._markers.insert_at(0, 0.5f, String(allocator, "step"));
  fitted._markers.insert_at(1, 1.25f, String(allocator, "hit"));
  fitted._markers.insert_at(2, 2.0f, String(allocator, "step"));
  streams.push_back(stream_of(fitted, true));
  AnimationCurves stepped(allocator);
  add_track(stepped, allocator, "root", {{0, {0, 0, 0}}, {0.5f, {1, 0, 0}}, {0.5f, {-1, 2, 0}}, {1.5f, {3, 0, 1}}},
            {{0, IDENTITY}, {0.8f, {0, 1, 0, 0}}, {0.8f, {1, 0, 0, 0}}, {1.5f, IDENTITY}});
  add_track(stepped, allocator, "arm", {{0, {0, 1, 0}}}, {{0, IDENTITY}, {1, {0, 0, 1, 0}}});
  AnimationCurves stepped_fit(allocator);
  Tolerances tolerances(allocator);
  tolerances[String(allocator, "")] = {0.001f, 0.001f, true, true};
  ap::fit(stepped, stepped_fit, tolerances);
  streams.push_back(stream_of(stepped_fit, true));
  AnimationCurves none(allocator);
  streams.push_back(stream_of(none, true));

  constexpr u32 INSTANCES = 1000, UPDATES = 600;
  for (u32 workers : {0u, 2u, 6u}) {
    SCOPED_TRACE(workers);
    Pool pool(workers, registry, profiler);
    std::deque<Instance> through_module, here;
    for (u32 i = 0; i < INSTANCES; ++i) {
      through_module.emplace_back(allocator, streams[i % streams.size()], i % 3 != 0);
      here.emplace_back(allocator, streams[i % streams.size()], i % 3 != 0);
    }
    std::mt19937 random(workers + 1);
    std::uniform_real_distribution<f32> step(0.0f, 0.05f);
    std::vector<AnimationPlayerJobInput> in(INSTANCES);
    std::vector<AnimationPlayerJobOutput> out(INSTANCES);
    auto update = [&](std::deque<Instance>& instances, WorkloadKernel kernel, const std::vector<f32>& steps) {
      for (u32 i = 0; i < INSTANCES; ++i) {
        instances[i].time += steps[i];
        in[i] = instances[i].input();
      }
      Workload w("animation_player_job", 0);
      w.set_kernel(kernel);
      w.set_count(INSTANCES);
      w.streams().set_input(ANIMATION_PLAYER_INPUT, {in.data(), INSTANCES, sizeof(AnimationPlayerJobInput)});
      w.streams().set_output(ANIMATION_PLAYER_OUTPUT, {out.data(), INSTANCES, sizeof(AnimationPlayerJobOutput)});
      pool.jobs.wait(pool.jobs.run(w));
      for (u32 i = 0; i < INSTANCES; ++i)
        instances[i].take(out[i]);
      return std::string(reinterpret_cast<const char*>(out.data()), out.size() * sizeof out[0]);
    };
    std::vector<f32> steps(INSTANCES);
    for (u32 u = 0; u < UPDATES; ++u) {
      for (f32& s : steps)
        s = step(random);
      const std::string a = update(through_module, module_kernel(), steps);
      const std::string b = update(here, in_process_kernel, steps);
      ASSERT_EQ(a, b) << "outputs of update " << u;
      for (u32 i = 0; i < INSTANCES; ++i) {
        if (through_module[i].same_pose_and_state(here[i]))
          continue;
        ASSERT_EQ(through_module[i].pose_bytes(), here[i].pose_bytes()) << "pose of " << i << " at update " << u;
        ASSERT_EQ(through_module[i].state_bytes(), here[i].state_bytes()) << "state of " << i << " at update " << u;
      }
    }
    // The runs went past the ends: looping instances wrapped, the others stand on the end item.
    EXPECT_GT(through_module[1].loops, 0);
    EXPECT_EQ(through_module[0].word_at_cursor(), ia::END_ITEM);
    profiler.update();
  }
}

}  // namespace
}  // namespace tundra::test
