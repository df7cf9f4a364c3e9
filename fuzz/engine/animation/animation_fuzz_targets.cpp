/*
 * Runs bytes through the loaders for animations, bones, camera animations and state machines, then
 * tests what the loaders accepted. An animation stream is used twice, by decode through the
 * unpacking functions directly and by play through the job kernel, each with an unpack state of
 * its own. Camera curves and state machines are walked for order and range instead, while bones
 * are only loaded and unloaded. The input bytes serve both as the resource and as the source of
 * the time steps.
 */
#include "fuzz/engine/animation/animation_fuzz_targets.h"

#include <cfloat>
#include <cstring>

#include "engine/animation/animation_processing.h"
#include "engine/animation/animation_resource.h"
#include "engine/animation/animation_state_machine.h"
#include "engine/animation/interleaved_animation.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/resource/resource_type_callbacks.h"
#include "foundation/thread/workload_streams.h"
#include "fuzz/support/fuzz_support.h"
#include "job_modules/pose_driver/animation_player_kernel.h"

namespace tundra {

namespace {

using namespace fuzz;

// Loads the input with a loader as the resource "fuzz"; the resource, or null.
void* load(ResourceLoadFunction loader, const uint8_t* data, size_t size, Allocator& a) {
  InputArchive archive(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(data, u32(size)), a), a);
  const String text("fuzz");
  const IdString64 name(text);
  return loader(nullptr, &name, archive, a, nullptr);
}

// Decodes a checked stream forward to its end, in steps the input's bytes choose.
void decode(const void* stream, const uint8_t* data, size_t size, Allocator& a) {
  // read_header returns the start of the sync data and fills in length and tracks; the track count
  // sizes the state, and unpack_sync then gives the cursor for the key stream.
  f32 length;
  u32 tracks;
  const void* sync = interleaved_animation::read_header(stream, length, tracks);
  interleaved_animation::UnpackState* state = interleaved_animation::create_unpack_state(a, tracks);
  const void* cursor = interleaved_animation::unpack_sync(*state, sync);
  f32 t = 0.0f;
  for (size_t i = 0; i < 64 && !state->ended; ++i) {
    // Time never goes back: a byte of 0 repeats the same time and 255 adds 2.55. The bytes are
    // reused from the start when fewer than 64, and an empty input steps by 0.01.
    t += f32(size > 0 ? data[i % size] : 1) * 0.01f;
    // State and cursor move together, so the returned cursor has to go into the next call.
    cursor = interleaved_animation::advance_key_stream(*state, cursor, t);
    for (u32 k = 0; k < tracks; ++k) {
      interleaved_animation::evaluate_track_position(*state, k);
      interleaved_animation::evaluate_track_rotation(*state, k);
    }
  }
  // Every item is due at the largest time: the reader must reach the end item.
  interleaved_animation::advance_key_stream(*state, cursor, FLT_MAX);
  // The 64 steps may stop short of the end, so this is tested only after the jump to the largest
  // time.
  if (!state->ended)
    finding("stream", "a checked stream was decoded without reaching its end item");
  a.deallocate(state);
}

// Plays a checked stream, looping, through the animation kernel in steps the input's bytes
// choose, on past its end: each update keeps its time or wraps to 0 with one loop more.
void play(const void* stream, const uint8_t* data, size_t size, Allocator& a) {
  AnimationPlayerJobInput r;
  // Zeroing gives the starting time and loop count, and leaves both pose pointers null when there
  // are no tracks.
  memset(&r, 0, sizeof r);
  r.stream_start = interleaved_animation::read_header(stream, r.length, r.track_count);
  r.state = interleaved_animation::create_unpack_state(a, r.track_count);
  r.cursor = interleaved_animation::unpack_sync(*r.state, r.stream_start);
  r.loop = 1;
  if (r.track_count > 0) {
    r.rotations = static_cast<Quaternion*>(a.allocate(r.track_count * u32(sizeof(Quaternion)), 4));
    r.positions = static_cast<Vector3*>(a.allocate(r.track_count * u32(sizeof(Vector3)), 4));
  }
  AnimationPlayerJobOutput o;
  JobDescriptor d(a);
  // The descriptor points at r and o themselves, so it is filled once and the changes made to r in
  // the loop reach the kernel.
  d._inputs.push_back({&r, 1, sizeof r, ANIMATION_PLAYER_INPUT, 0});
  d._outputs.push_back({&o, 1, sizeof o, ANIMATION_PLAYER_OUTPUT, 0});
  d._count = 1;
  // A sixteenth of the length lets 64 steps pass the end several times. Zero, negative, NaN or
  // very long lengths fall back to a step of 1/16.
  const f32 step = (r.length > 0.0f && r.length < 1000.0f ? r.length : 1.0f) / 16.0f;
  for (size_t i = 0; i < 64; ++i) {
    // With a length of 2 the step is 0.125, and a byte of 13 gives 13 % 8 = 5 steps, or 0.625. A
    // byte divisible by 8 updates without moving time.
    r.time += f32(size > 0 ? data[i % size] % 8 : 1) * step;
    animation_player_kernel(*WorkloadStreams(&d).chunk());
    const bool wrapped = r.time > r.length;
    // Landing exactly on the length is no wrap. With a length of 2, time 2.5 must come out as 0
    // with one loop more, while 2.0 must come out unchanged.
    if (wrapped ? o.time != 0.0f || o.loops != r.loops + 1 : o.time != r.time || o.loops != r.loops)
      finding("stream", "the kernel's time or loop count is not the record's");
    // The kernel's results become the next input; an old cursor would no longer fit the state that
    // r.state points to.
    r.time = o.time;
    r.loops = o.loops;
    r.cursor = o.cursor;
  }
  a.deallocate(r.rotations);
  a.deallocate(r.positions);
  a.deallocate(r.state);
}

}  // namespace

int fuzz_animation_stream(const uint8_t* data, size_t size) {
  if (size > 1u << 20)
    return 0;
  ensure_memory_globals();
  in_both_modes({"Corrupt animation fuzz: "}, [&](Allocator& a) {
    // Both passes take the stream as const and start from its header, so one load serves them; it
    // is unloaded after both are done.
    void* stream = load(animation_resource::load, data, size, a);
    decode(stream, data, size, a);
    play(stream, data, size, a);
    animation_resource::unload(nullptr, stream, a, nullptr);
  });
  return 0;
}

int fuzz_bones(const uint8_t* data, size_t size) {
  if (size > 1u << 20)
    return 0;
  ensure_memory_globals();
  in_both_modes({"Corrupt bones fuzz: "}, [&](Allocator& a) {
    bones_resource::unload(nullptr, load(bones_resource::load, data, size, a), a, nullptr);
  });
  return 0;
}

int fuzz_camera_animation(const uint8_t* data, size_t size) {
  if (size > 1u << 20)
    return 0;
  ensure_memory_globals();
  in_both_modes({"Corrupt camera animation fuzz: "}, [&](Allocator& a) {
    auto* curves = static_cast<AnimationCurves*>(load(camera_animation_resource::load, data, size, a));
    // Neighbouring keys may be equal. The negated comparison also reports a pair that has no
    // order, as with a NaN.
    for (const PositionChannel& c : curves->_positions)
      for (u32 i = 1; i < c.size(); ++i)
        if (!(c.entry(i - 1).key <= c.entry(i).key))
          finding("camera_animation", "keys out of time order");
    camera_animation_resource::unload(nullptr, curves, a, nullptr);
  });
  return 0;
}

int fuzz_state_machine(const uint8_t* data, size_t size) {
  if (size > 1u << 20)
    return 0;
  ensure_memory_globals();
  in_both_modes({"Corrupt state machine fuzz: "}, [&](Allocator& a) {
    using namespace state_machine_resource;
    auto* layers = static_cast<Vector<Layer>*>(load(state_machine_resource::load, data, size, a));
    // What a machine relies on: every state it can enter lies in its layer, markers in time order.
    for (const Layer& layer : *layers) {
      // The count is made signed so that it compares properly with the negative indices tested
      // below.
      const i32 states = i32(layer.states.size());
      // A default of -1 is accepted, but a transition's target is not: with 3 states, defaults run
      // from -1 to 2 and targets from 0 to 2.
      if (layer.default_state < -1 || layer.default_state >= states)
        finding("state_machine", "a default state outside its layer");
      for (const State& state : layer.states) {
        for (const Transition& t : state.transitions)
          if (t.target < 0 || t.target >= states)
            finding("state_machine", "a transition to a state outside its layer");
        // The sorted mark is only a flag, so the keys themselves are compared as well.
        if (!state.timeline.is_sorted())
          finding("state_machine", "a timeline not marked sorted");
        for (u32 i = 1; i < state.timeline.size(); ++i)
          if (!(state.timeline.entry(i - 1).key <= state.timeline.entry(i).key))
            finding("state_machine", "markers out of time order");
      }
    }
    state_machine_resource::unload(nullptr, layers, a, nullptr);
  });
  return 0;
}

}  // namespace tundra
