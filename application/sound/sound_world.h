#pragma once

#include "application/world/unit_reference.h"
#include "foundation/collection/hash_map.h"
#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

class SceneGraph;
class SoundWorld;
struct WavResource;

namespace audio {
class Engine;
class Voice;
struct Listener;
}  // namespace audio

// A sound that follows a node of a unit's scene graph.
struct SoundLink {
  u32 id;
  UnitReference unit;
  i32 node;
  SceneGraph* graph;
};

// One playing "wav" resource: its source voice sends dry to the world's bus and wet to the world's
// reverb. A pose is used with rows as axes: row 1 the front, row 2 up, row 3 the position.
class SoundVoice {
public:
  SoundVoice(SoundWorld& world, const WavResource& wav, bool loop);

  // Sets the voice's levels and filters for the listener: positioned voices through the 3D
  // calculation, the others through the fixed table (unpositioned_levels).
  void update(const audio::Listener& listener);

  SoundWorld* world;
  const WavResource* wav;
  audio::Voice* voice;  // null when it could not be made
  Matrix4x4 pose;
  u32 id = 0;
  f32 range = 50.f;
  f32 volume = 1.f;
  bool positioned = false;
};

// The levels of a sound that has no position: levels[d * sources + s] for source channel s on
// output d. Mono goes to every output at `volume`; stereo left to output 0 and right to output 1 at
// `volume`, and each also at 0.8 x volume to a pair of rear outputs: 2 and 3 of 4, 3 and 4 of 5, 4
// and 5 of 6 or 7, 4 and 5 and 6 and 7 of 8. More than two channels, or none, is fatal.
void unpositioned_levels(u32 sources, u32 outputs, f32 volume, f32* levels);

// The sounds of one world. Each world is a bus into the process's one audio output (opened by the
// first enabled sound world, closed with the last), with a mono reverb of its own. A sound is
// addressed by a 32-bit id (never 0); ids that name no voice are ignored. Disabled, or without an
// output, the world plays nothing and play returns 0. Main thread only.
class SoundWorld : public TraceAllocator {
public:
  // `disabled` is the setting "sound"/"disabled".
  explicit SoundWorld(bool disabled);
  // A world mixing into an engine the caller renders (offline, for tests and tools); the engine
  // must outlive the world.
  explicit SoundWorld(audio::Engine& engine);
  ~SoundWorld() override;

  // A new voice playing the resource once or, looping, until stopped; it starts at the next update,
  // after its levels were set once. 0 when the world is not enabled or the voice cannot be made.
  u32 play(const WavResource& wav, bool loop);
  void stop(u32 id);
  // Copies the pose into the voice; from then on the voice is positioned.
  void set_position(u32 id, const Matrix4x4& pose);
  void set_range(u32 id, f32 range);
  void set_volume(u32 id, f32 volume);
  // The sound follows the node of the unit's graph until the unit or the sound is gone; a node
  // outside the graph drops the link at the next update.
  void link_sound(u32 id, UnitReference unit, i32 node, SceneGraph* graph);
  void set_listener(const Matrix4x4& pose) { _listener = pose; }
  // Links, listener, every voice's levels, the voices to start, and the voices that ended.
  void update();

  // Stops every voice of every sound world that plays the resource, and returns once the mixer has
  // let go of its bytes: a "wav" resource is unloaded only after this.
  static void stop_voices_reading(const void* wav);

  bool enabled() const { return _enabled; }
  u32 output_channels() const { return _output_channels; }
  u32 voice_count() const { return _voices.size(); }
  // The voice of the id, or null.
  const SoundVoice* find(u32 id) const;
  const Vector<SoundLink>& links() const { return _links; }
  audio::Engine* engine() const { return _engine; }
  audio::Voice* bus() const { return _bus; }
  audio::Voice* reverb() const { return _reverb; }

private:
  void start_engine();
  SoundVoice* voice(u32 id) const;
  void unregister(u32 id);
  void destroy(SoundVoice* voice);

  audio::Engine* _engine = nullptr;
  bool _owns_output = false;
  audio::Voice* _bus = nullptr;
  audio::Voice* _reverb = nullptr;
  u32 _last_id = 0;
  HashMap<u32, u32> _index;
  Vector<SoundVoice*> _voices;
  Vector<u32> _to_start;
  Matrix4x4 _listener;
  u32 _output_channels = 0;
  bool _enabled = true;
  Vector<SoundLink> _links;
  SoundWorld* _next = nullptr;  // in the process's list of sound worlds
};

}  // namespace tundra
