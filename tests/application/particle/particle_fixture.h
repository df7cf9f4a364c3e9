#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "application/particle/initializers.h"
#include "application/particle/particles_resource.h"
#include "application/particle/simulators.h"
#include "application/particle/vertex_writers.h"
#include "tests/support/traced_test.h"

namespace tundra::test {

// The name effects compile under in the tests: refusals name it.
constexpr const char* EFFECT_NAME = "fx/test.particles";

inline Matrix4x4 identity() { return {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}; }
inline Matrix4x4 translation(f32 x, f32 y, f32 z) {
  Matrix4x4 m = identity();
  m.v[12] = x;
  m.v[13] = y;
  m.v[14] = z;
  return m;
}

// One cloud of a compiled effect made live as the particle system will: its particles (16-byte
// aligned, channel after channel) and its zeroed simulator state, with the record lists at hand.
class TestCloud {
public:
  TestCloud(Allocator& a, const u8* effect, u32 index) : _allocator(a) {
    if (!effect)
      throw std::runtime_error("the effect did not compile");
    const u8* p = effect + particles_resource::EFFECT_HEADER_SIZE;
    for (u32 i = 0; i < index; ++i)
      p += reinterpret_cast<const CloudRecord*>(p)->size;
    record = reinterpret_cast<const CloudRecord*>(p);
    const u64 bytes = u64(record->channels.stride) * record->capacity + record->simulator_state_size;
    _block = static_cast<u8*>(a.allocate(u32(bytes) + 16, 16));
    memset(_block, 0, bytes + 16);
    state = _block + u64(record->channels.stride) * record->capacity;
  }
  ~TestCloud() { _allocator.deallocate(_block); }
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  ChannelView view() { return {_block, count, record->capacity, &record->channels}; }
  u32 offset(u32 channel) const {
    u32 o = 0;
    for (u32 k = 0; k < channel; ++k)
      o += record->channels.sizes[k];
    return o;
  }
  f32* floats(u32 channel) { return view().floats(offset(channel)); }
  Float4* vectors(u32 channel) { return view().vectors(offset(channel)); }
  const u8* list(u32 list_offset) const { return reinterpret_cast<const u8*>(record) + list_offset; }

  // Makes n particles at the end and runs every initializer over them.
  void spawn(u32 n, const Matrix4x4& transform, Vector3 velocity, u32& random) {
    count += n;
    const u8* cursor = list(record->initializer_offset);
    for (u32 i = 0; i < record->initializer_count; ++i)
      initializers::run(cursor, view(), n, transform, velocity, random);
  }
  // Runs every simulator once, as one update of the system.
  void update(f32 dt, f32 t, const Matrix4x4& world, Vector3 velocity, Vector<u8>& events) {
    ChannelView v = view();
    const u8* cursor = list(record->simulator_offset);
    u8* s = state;
    for (u32 i = 0; i < record->simulator_count; ++i)
      simulators::run(cursor, s, v, dt, t, world, velocity, events);
    count = v.count;
  }

  const CloudRecord* record;
  u8* state;
  u32 count = 0;

private:
  Allocator& _allocator;
  u8* _block;
};

// Spawn events in an event buffer, in order (other events skipped).
inline std::vector<simulators::SpawnEvent> spawn_events(const Vector<u8>& events) {
  std::vector<simulators::SpawnEvent> out;
  u32 at = 0;
  while (at < events.size()) {
    u32 type;
    memcpy(&type, events.data() + at, 4);
    if (type == simulators::SPAWN_EVENT) {
      simulators::SpawnEvent e;
      memcpy(&e, events.data() + at, sizeof e);
      out.push_back(e);
      at += sizeof e;
    } else if (type == simulators::GRID_SAMPLE_EVENT) {
      at += sizeof(simulators::GridSampleEvent);
    } else {
      u32 n;
      memcpy(&n, events.data() + at + 4, 4);
      at += 8 + 24 * n;
    }
  }
  return out;
}

// Compiles effects on the traced allocator and frees them before the fixture checks it.
class ParticleTest : public TracedTest {
protected:
  void TearDown() override {
    for (void* b : _blocks)
      allocator.deallocate(b);
    _blocks.clear();
    TracedTest::TearDown();
  }

  // The compiled effect; a fatal error fails the test.
  const u8* compile(const std::string& text, u32* size = nullptr) {
    u32 n = 0;
    void* block = nullptr;
    try {
      block = particles_resource::compile_effect(text.data(), u32(text.size()), allocator, n, EFFECT_NAME);
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << "fatal error: " << e.what() << "\nin: " << text;
    }
    if (block) {
      _blocks.push_back(block);
      // Whatever the compiler writes, the runtime's load check takes.
      EXPECT_TRUE(particles_resource::check(block, n)) << text;
    }
    if (size)
      *size = n;
    return static_cast<const u8*>(block);
  }
  // The message of the fatal error that compiling the text raises ("no fatal error" if none).
  std::string refusal(const std::string& text) {
    return fatal_message([&] {
      u32 n = 0;
      void* block = particles_resource::compile_effect(text.data(), u32(text.size()), allocator, n, EFFECT_NAME);
      allocator.deallocate(block);
    });
  }

  std::vector<void*> _blocks;
};

}  // namespace tundra::test
