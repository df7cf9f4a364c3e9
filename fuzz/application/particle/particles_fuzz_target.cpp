#include "fuzz/application/particle/particles_fuzz_target.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include "application/particle/billboard_visualizer.h"
#include "application/particle/initializers.h"
#include "application/particle/particles_resource.h"
#include "application/particle/simulators.h"
#include "application/particle/vertex_writers.h"
#include "application/world/collision_grid.h"
#include "foundation/memory/memory_globals.h"
#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/text_errors.h"

namespace tundra {

namespace {

using namespace fuzz;

constexpr const char* NAME = "fuzz.particles";

const std::initializer_list<const char*> KNOWN = {
    // the text reader's (read into the named source, they begin with its file and place)
    "fuzz.particles: at line ",
    "fuzz.particles: unclosed '",
    TUNDRA_FUZZ_TEXT_ERRORS,
    // the config values'
    "Assertion failed: is_nil()\n",
    "Assertion failed: v.is_nil()\n",
    "Assertion failed: is_integer()\n",
    "Assertion failed: m.is_float() || m.is_integer()\n",
    "Assertion failed: e.is_float() || e.is_integer()\n",
    "Assertion failed: is_string()\n",
    "Assertion failed: is_bool()\n",
    // the compiler's
    "Assertion failed: n < FloatCurve::SLOTS\n",
    "Assertion failed: r.channels.count < CloudChannels::MAX_CHANNELS\n",
    "Assertion failed: n <= MAX_BURSTS\n",
    "Assertion failed: point.is_array() && point.size() == 2\n",
    "Assertion failed: is_number(point[0])\n",
    "Assertion failed: is_number(v)\n",
    "Assertion failed: v.is_array() && v.size() == 3 && ",
    "Assertion failed: pair && time >= 0.0f",
    "fuzz.particles: cloud ",
    // the key table's: a value of another kind or out of its range, a type none of the kind's
    "Assertion failed: fits(*key, m.value)\n",
    "Assertion failed: variant != nullptr\n",
};

// Clouds whose particles and state together are larger are checked but not made live.
constexpr u64 LIVE_LIMIT = 1 << 16;
// An update whose events grow past this many bytes ends the run.
constexpr u32 EVENT_LIMIT = 1 << 20;

u32 word(const u8* p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}

// The compiled block is one the runtime's load check takes: it holds its clouds exactly, each
// cloud its lists exactly, and every field within the compiler's rules.
void check_structure(const u8* effect, u32 size) {
  if (!particles_resource::check(effect, size))
    finding("effect", "the load check refuses what the compiler wrote");
}

Matrix4x4 multiply(const f32* a, const Matrix4x4& b) {
  Matrix4x4 m;
  for (u32 r = 0; r < 4; ++r)
    for (u32 c = 0; c < 4; ++c)
      m.v[4 * r + c] = a[4 * r] * b.v[c] + a[4 * r + 1] * b.v[4 + c] + a[4 * r + 2] * b.v[8 + c] + a[4 * r + 3] * b.v[12 + c];
  return m;
}

struct LiveCloud {
  const CloudRecord* record;
  u8* block;
  u32 count;
  ChannelView view() { return {block, count, record->capacity, &record->channels}; }
  u64 particle_bytes() const { return u64(record->channels.stride) * record->capacity; }
  u64 bytes() const { return particle_bytes() + record->simulator_state_size; }
  const u8* list(u32 offset) const { return reinterpret_cast<const u8*>(record) + offset; }

  void spawn(u32 n, const Matrix4x4& pose, const Vector3& velocity, u32& random) {
    const u32 m = n < record->capacity - count ? n : record->capacity - count;
    count += m;
    const Matrix4x4 world = multiply(record->transform, pose);
    const u8* cursor = list(record->initializer_offset);
    for (u32 i = 0; i < record->initializer_count; ++i)
      initializers::run(cursor, view(), m, world, velocity, random);
  }
};

// Makes every cloud live at its declared size (each in a block of exactly that size), spawns,
// runs two updates with their events and writes every billboard's vertices.
void run_effect(Allocator& a, const u8* effect) {
  std::vector<LiveCloud> clouds;
  const u8* at = effect + particles_resource::EFFECT_HEADER_SIZE;
  for (u32 c = 0; c < word(effect + 4); ++c) {
    const CloudRecord* r = reinterpret_cast<const CloudRecord*>(at);
    clouds.push_back({r, nullptr, 0});
    if (clouds.back().bytes() > LIVE_LIMIT)
      return;
    at += r->size;
  }
  for (LiveCloud& c : clouds) {
    c.block = static_cast<u8*>(a.allocate(u32(c.bytes()) + 1, 16));
    memset(c.block, 0, c.bytes() + 1);
  }
  Matrix4x4 pose = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}};
  u32 random = 1;
  for (LiveCloud& c : clouds)
    c.spawn(3, pose, {0.5f, 1.0f, 2.0f}, random);
  // trail_spawn makes one event per spacing a particle travelled, which fuzzed speeds and spacings
  // turn into millions: effects with it are spawned and drawn but not updated.
  bool running = true;
  for (const LiveCloud& c : clouds) {
    const u8* cursor = c.list(c.record->simulator_offset);
    for (u32 i = 0; i < c.record->simulator_count; ++i) {
      running = running && word(cursor) != simulators::TRAIL_SPAWN;
      cursor += simulators::record_size(word(cursor));
    }
  }
  for (u32 update = 0; update < 2 && running; ++update) {
    Vector<u8> events(a);
    for (LiveCloud& c : clouds) {
      const Matrix4x4 world = multiply(c.record->transform, pose);
      ChannelView view = c.view();
      const u8* cursor = c.list(c.record->simulator_offset);
      u8* state = c.block + c.particle_bytes();
      for (u32 i = 0; i < c.record->simulator_count && events.size() < EVENT_LIMIT; ++i)
        simulators::run(cursor, state, view, 1.0f / 30, 0.25f * update, world, {0, 0, 0}, events);
      c.count = view.count;
    }
    running = events.size() < EVENT_LIMIT;
    for (u32 e = 0; running && e < events.size();) {
      const u32 type = word(events.data() + e);
      if (type == simulators::SPAWN_EVENT) {
        simulators::SpawnEvent s;
        memcpy(&s, events.data() + e, sizeof s);
        if (s.cloud >= clouds.size())
          finding("spawn", "a spawn into no cloud of the effect");
        Matrix4x4 spawn_pose = pose;
        memcpy(&spawn_pose.v[12], s.position, 12);
        clouds[s.cloud].spawn(s.count, spawn_pose, {s.velocity[0], s.velocity[1], s.velocity[2]}, random);
        e += sizeof s;
      } else if (type == simulators::GRID_SAMPLE_EVENT) {
        simulators::GridSampleEvent g;
        memcpy(&g, events.data() + e, sizeof g);
        CollisionGrid* grid;
        memcpy(&grid, g.grid, sizeof grid);
        // The world's answer: ground at the start height everywhere.
        for (u64 i = 0; i < u64(grid->n) * grid->n; ++i)
          grid->heights()[i] = g.height;
        e += sizeof g;
      } else if (type == simulators::DEBUG_LINE_EVENT) {
        e += 8 + 24 * word(events.data() + e + 4);
      } else {
        finding("events", "an event of no known type");
      }
    }
  }
  const Matrix4x4 camera = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -10, 0, 1}};
  for (LiveCloud& c : clouds) {
    const u8* v = c.list(c.record->visualizer_offset);
    for (u32 i = 0; i < c.record->visualizer_count; ++i) {
      const BillboardRecord* b = reinterpret_cast<const BillboardRecord*>(v + 4);
      u8* vertices = static_cast<u8*>(a.allocate(b->stride * c.count + 1, 4));
      ChannelView view = c.view();
      const u8* cursor = reinterpret_cast<const u8*>(b) + b->writer_offset;
      for (u32 w = 0; w < b->writer_count; ++w)
        vertex_writers::run(cursor, view, vertices, b->stride, 0.5f, camera);
      if (view.count > c.count)
        finding("writers", "the vertex count grew");
      a.deallocate(vertices);
      v += 4 + b->end;
    }
  }
  for (LiveCloud& c : clouds)
    a.deallocate(c.block);
}

}  // namespace

int fuzz_particle_load_check(const uint8_t* data, size_t size) {
  if (size > 1u << 20)
    return 0;
  if (!default_allocator())
    memory_globals_init();
  TraceAllocator a(nullptr, backing(), false);
  // Resources are read in place from 16-byte aligned blocks.
  u8* block = static_cast<u8*>(a.allocate(u32(size) + 1, 16));
  if (size)
    memcpy(block, data, size);
  if (particles_resource::check(block, size))
    run_effect(a, block);
  a.deallocate(block);
  return 0;
}

int fuzz_particle_effect_compiler(const uint8_t* data, size_t size) {
  if (size > 1u << 16)
    return 0;
  if (!default_allocator())
    memory_globals_init();
  in_both_modes(KNOWN, [&](Allocator& a) {
    const i32 mode = error_mode();
    u32 compiled = 0;
    u8* effect = static_cast<u8*>(particles_resource::compile_effect(reinterpret_cast<const char*>(data),
                                                                     u32(size), a, compiled, NAME));
    if (!effect) {
      if (mode == ERROR_MODE_THROW)
        finding("refusal", "nothing came back without a fatal error");
      return;
    }
    check_structure(effect, compiled);
    // Where the reporter returned, an effect may hold the defaults of values it reported: it is
    // walked, not run.
    if (mode == ERROR_MODE_THROW)
      run_effect(a, effect);
    a.deallocate(effect);
  });
  return 0;
}

}  // namespace tundra
