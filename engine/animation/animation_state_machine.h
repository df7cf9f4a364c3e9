#pragma once

#include "foundation/collection/sort_map.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class AnimationBlender;
class DataCompileParams;
class InputArchive;
class ResourceManager;
struct CompileOutput;

// "state_machine": layers of states; a state names an animation, loops it or not, switches to
// other states of its layer on named events, and carries a timeline of markers that fire events or
// triggers as the state's time passes them.
//
// Compiled layout (little-endian, no version word): u32 layer count; per layer a u32 state count,
// the states, then the i32 default state (-1 for none); per state the u32 length and bytes of the
// animation name, a loop byte (0 or 1), a u32 transition count and per transition {u32 event id,
// i32 target state, f32 blend time}, a u32 marker count and per marker, by ascending time,
// {f32 time, u32 name id, u32 type}. Markers of equal time keep the order of the source.
namespace key_table {
struct Table;
}

namespace state_machine_resource {

// 7: blend times are checked, so sources compiled before are checked again.
constexpr u32 VERSION = 7;

enum MarkerType : u32 { TRIGGER = 0, EVENT = 1 };

struct Transition {
  IdString32 event;
  i32 target = -1;  // a state of the same layer
  f32 blend_time = 0.0f;
};

struct TimelineMarker {
  IdString32 name;  // loaded ids carry no text
  u32 type = TRIGGER;
};

struct State {
  explicit State(Allocator& a) : animation(a), transitions(a), timeline(a) {}
  String animation;  // the name of an "animation" resource
  bool loop = true;
  Vector<Transition> transitions;
  SortMap<f32, TimelineMarker> timeline;  // by time
};

struct Layer {
  explicit Layer(Allocator& a) : states(a) {}
  Vector<State> states;
  i32 default_state = -1;
};

// Every key of a state machine source. A blend time is a finite number of seconds of 0 or more.
const key_table::Table& keys();

// The data compiler's callback: the source as simplified JSON to the compiled bytes.
void compile(DataCompileParams& params, CompileOutput& out);

// Why compiled bytes are damaged, or null: counts beyond the bytes left, loop bytes other than 0
// or 1, blend times that are no finite time of 0 or more, default and target states outside their layer, markers out of time order, bytes after
// the last layer.
const char* check(const void* bytes, u32 size);

// The layers (a Vector<Layer> on the allocator). Damaged bytes are reported naming the resource
// and a machine without layers takes their place.
void* load(void* user_data, const IdString64* name, InputArchive& archive, Allocator& allocator, void* context);
void unload(void* user_data, void* resource, Allocator& allocator, void* context);
// Whether every animation a state plays can be had; reason says which cannot.
bool names_present(void* user_data, const void* resource, ResourceManager& manager, char* reason, u32 size);

}  // namespace state_machine_resource

// The record an animation state machine appends to its manager's trigger stream when a trigger
// marker fires (28 bytes, unaligned: read with memcpy): u32 payload size (20), u32 type, then the
// payload: u32 marker name id, the marker name's text (null for loaded machines), the owner.
// Records are walked by their size: the next follows 8 + payload size bytes on.
constexpr u32 TRIGGER_RECORD_TYPE = 0x15b691b2;
constexpr u32 TRIGGER_RECORD_PAYLOAD = 20;
constexpr u32 TRIGGER_RECORD_SIZE = 8 + TRIGGER_RECORD_PAYLOAD;

// Drives an AnimationBlender from a "state_machine" resource: each layer of the machine is in one
// state and plays that state's animation on the blender layer of its number. Main thread only.
class AnimationStateMachine {
public:
  using Layers = Vector<state_machine_resource::Layer>;

  // Starts every layer that has a default state. The resource, the resource manager and the
  // blender must outlive the machine; `owner` goes into every trigger record.
  AnimationStateMachine(ResourceManager& resources, const Layers& resource, AnimationBlender& blender, void* owner);
  AnimationStateMachine(const AnimationStateMachine&) = delete;
  AnimationStateMachine& operator=(const AnimationStateMachine&) = delete;

  // In every layer whose current state has a transition on the event, the first such transition
  // switches to its target and crossfades to its animation over the transition's blend time.
  void event(IdString32 event);
  // Whether a transition of any state waits for the event: another one would never change a
  // thing. `events` gets the names of the ones there are, quoted and separated by commas.
  bool has_event(IdString32 event, char* events, u32 size) const;
  // Advances every started layer: at most one due marker fires per layer (events switch states,
  // triggers append a record to the stream), and when the animation wrapped its markers fire again.
  void update(f32 dt, Vector<u8>& triggers);
  // The loaded "animation" of that name (not loaded: reported, null).
  const void* animation(const String& name);

  // The current state of each layer (null: the layer has none).
  const state_machine_resource::State* state(u32 layer) const { return _current[layer]; }

private:
  struct LayerStatus {
    u32 crossfade;  // the blender's id of the state's animation
    f32 length;
    f32 time;
    i32 loops;
    u32 next_marker;
  };

  // Makes the state current on its layer, its animation crossfaded in; a state whose animation
  // is not loaded, or was made for another bone count than the blender's, leaves the layer as it
  // was.
  void enter(u32 layer, const state_machine_resource::State& state, f32 blend_time);

  void* _owner;
  ResourceManager* _resources;
  const Layers* _layers;
  AnimationBlender* _blender;
  TraceAllocator _allocator;
  Vector<const state_machine_resource::State*> _current;
  Vector<LayerStatus> _status;
};

// A world's state machines, updated once a frame on the main thread before the blenders; their
// trigger records collect in one stream that the world walks and empties.
class AnimationStateMachineManager {
public:
  explicit AnimationStateMachineManager(ResourceManager& resources);
  // Destroys the machines still held.
  ~AnimationStateMachineManager();
  AnimationStateMachineManager(const AnimationStateMachineManager&) = delete;
  AnimationStateMachineManager& operator=(const AnimationStateMachineManager&) = delete;

  AnimationStateMachine* create(const AnimationStateMachine::Layers& resource, AnimationBlender& blender,
                                void* owner);
  // The others keep their order. A machine this manager does not hold is fatal and nothing is
  // removed.
  void destroy(AnimationStateMachine* machine);
  // Updates every machine in the order created.
  void update(f32 dt);

  Vector<u8>& trigger_stream() { return _triggers; }
  u32 size() const { return _machines.size(); }

private:
  TraceAllocator _allocator;
  ResourceManager* _resources;
  Vector<AnimationStateMachine*> _machines;
  Vector<u8> _triggers;
};

}  // namespace tundra
