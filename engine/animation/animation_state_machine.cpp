/*
 * Turns a text source of layered animation states into a flat byte block, rebuilds the layers from
 * it at load, and runs machines on them. compile() resolves state names to indices and writes the
 * bytes; load() lets check() pass them before read(), which tests nothing itself. A running
 * machine points into the loaded layers, so they must outlive it. Events and timeline markers lead
 * to enter(), which starts a crossfade and restarts the layer's clock. The manager owns the
 * machines and gathers their trigger records in one buffer. write(), read(), check() and the size
 * constants share one format and must change together.
 */
#include "engine/animation/animation_state_machine.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "engine/animation/animation_blender.h"
#include "engine/animation/interleaved_animation.h"
#include "foundation/collection/map.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/key_table.h"
#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/io/archive.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/resource_manager.h"

namespace tundra {

namespace state_machine_resource {

namespace {

using source_reading::member;
using key_table::Key;
using key_table::Kind;
using key_table::UNBOUNDED;

// The tables nest through `.members`: ROOT holds LAYER, LAYER holds STATE, and STATE holds
// TRANSITION and MARKER. A table takes the address of its inner ones, so the innermost come first.
constexpr Key TRANSITION_KEYS[] = {
    {.key = "event", .kind = Kind::STRING, .default_words = "required", .meaning = "the event that fires the transition"},
    {.key = "to", .kind = Kind::STRING, .default_words = "the layer's first state",
     .meaning = "the name of the state of the same layer it goes to"},
    {.key = "blend_time", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "0",
     .meaning = "seconds of the crossfade"},
};
constexpr key_table::Table TRANSITION = key_table::table("state machine transition", TRANSITION_KEYS);

constexpr Key MARKER_KEYS[] = {
    {.key = "time", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "0",
     .meaning = "seconds into the state's animation"},
    {.key = "name", .kind = Kind::STRING, .default_words = "required",
     .meaning = "the event (of a transition of the machine) or script event it sends"},
    {.key = "type", .kind = Kind::STRING, .names = "event trigger", .default_words = "required",
     .meaning = "\"event\" or \"trigger\""},
};
constexpr key_table::Table MARKER = key_table::table("state machine timeline marker", MARKER_KEYS);

// The defaults are applied by the code that reads a state, not taken from here: read_layer()
// itself uses true for an absent "loop_animation" and 0 for an absent "blend_time". Changing a
// default means changing both places.
constexpr Key STATE_KEYS[] = {
    {.key = "name", .kind = Kind::STRING, .default_words = "\"\"",
     .meaning = "transitions name states of the same layer by it"},
    {.key = "animation", .kind = Kind::STRING, .default_words = "required",
     .meaning = "the \"animation\" resource it plays"},
    {.key = "loop_animation", .kind = Kind::BOOL, .default_words = "true", .meaning = "the animation starts again at its end"},
    {.key = "transitions", .kind = Kind::OBJECTS, .members = &TRANSITION, .default_words = "none",
     .meaning = "array of `{event to blend_time}`"},
    {.key = "timeline", .kind = Kind::OBJECTS, .members = &MARKER, .default_words = "none",
     .meaning = "array of `{time name type}`"},
};
constexpr key_table::Table STATE = key_table::table("state machine state", STATE_KEYS);

constexpr Key LAYER_KEYS[] = {
    {.key = "states", .kind = Kind::OBJECTS, .members = &STATE, .default_words = "none",
     .meaning = "the layer's states"},
};
constexpr key_table::Table LAYER = key_table::table("state machine layer", LAYER_KEYS);

constexpr Key ROOT_KEYS[] = {
    {.key = "layers", .kind = Kind::OBJECTS, .members = &LAYER, .default_words = "none",
     .meaning = "the machine's layers"},
};
constexpr key_table::Table ROOT = key_table::table("state machine", ROOT_KEYS);

// The elements of an array member: absent counts as empty, any other type is an error.
template <class F> void for_each_element(const DynamicConfigValue& v, const char* key, F f) {
  source_reading::for_each_element(member(v, key), f);
}

// A string member, or the empty text.
String text_of(const DynamicConfigValue& v, const char* key, Allocator& a) {
  // A member of another type reads like an absent one, so callers that must tell the two apart
  // look at the member themselves.
  const DynamicConfigValue* m = member(v, key);
  return m && m->is_string() ? String(a, m->to_string().c_str()) : String(a);
}

// A number member as seconds, or 0.
f32 seconds_of(const DynamicConfigValue& v, const char* key) {
  // Integers count too, so a blend time written as 1 gives 1.0 rather than falling back to 0.
  const DynamicConfigValue* m = member(v, key);
  return m && (m->is_float() || m->is_integer()) ? m->to_float() : 0.0f;
}

// An absent member gives the id of the empty text.
IdString32 id_of(const DynamicConfigValue& v, const char* key, Allocator& a) {
  IdString32 id(text_of(v, key, a));
  id._text = nullptr;  // the text goes with the scratch string
  return id;
}

// Fills the empty timeline with markers that are in time order, equal times in the order given:
// the map's own sort may exchange entries of equal time, so they are written back in that order.
struct TimedMarker {
  f32 time;
  TimelineMarker marker;
};

// Needs an empty map and markers already in time order. After the sort, entry i has the time of
// markers[i], so writing the entries back changes no key order and only settles which marker
// stands where among equal times. With A at 0.5, then B and C at 1.0, the sort may leave A, C, B;
// the loop restores A, B, C.
void fill_timeline(SortMap<f32, TimelineMarker>& timeline, const Vector<TimedMarker>& markers) {
  timeline.reserve(markers.size());
  for (const TimedMarker& m : markers)
    timeline.insert(m.time, m.marker);
  // Sorting comes before the write-back, since entries are addressed by sorted position; write()
  // also asserts that the map is sorted.
  timeline.sort();
  for (u32 i = 0; i < markers.size(); ++i) {
    timeline.entry(i).key = markers[i].time;
    timeline.entry(i).value = markers[i].marker;
  }
}

// One layer of the source into `layer`. Targets name states of the same layer; a name that no
// state of the layer has resolves to state 0. A state must name its animation: a machine could
// never enter it.
void read_layer(const DynamicConfigValue& source, Layer& layer, const char* path, u32 layer_index,
                Allocator& scratch) {
  // Maps a state's name to its index in the layer, counted from 0; the messages add 1.
  Map<String, i32> names(scratch);
  for_each_element(source, "states", [&](const DynamicConfigValue& s) {
    State& state = layer.states.push_back(State(layer.states.allocator()));
    state.animation = text_of(s, "animation", scratch);
    const DynamicConfigValue* loop = member(s, "loop_animation");
    state.loop = loop && loop->is_bool() ? loop->to_bool() : true;
    const String name = text_of(s, "name", scratch);
    if (state.animation.empty())
      XERROR("%s: state %u \"%s\" of layer %u names no animation", path, layer.states.size() - 1, name.c_str(),
             layer_index);
    auto it = names.find(name);
    // Transitions find a state by its name: a second state of that name could never be entered
    // by one, and which the author meant is not for the compile to guess.
    if (it != names.end() && !name.empty())
      XERROR("%s: layers[%u].states[%u].name \"%s\" is the name of layers[%u].states[%d] too; the states of a layer "
             "need names of their own", path, layer_index + 1, layer.states.size(), name.c_str(), layer_index + 1,
             it->value + 1);
    if (it == names.end())
      it = names.insert(name);
    it->value = i32(layer.states.size() - 1);
  });
  // Transitions need a second pass: one may go to a state further down the source, whose index is
  // known only once the first pass has seen all the names. Both passes visit the states in the
  // same order, which is what lets `i` pair a source state with its entry in the layer.
  u32 i = 0;
  for_each_element(source, "states", [&](const DynamicConfigValue& s) {
    State& state = layer.states[i++];
    for_each_element(s, "transitions", [&](const DynamicConfigValue& t) {
      const auto it = names.find(text_of(t, "to", scratch));
      state.transitions.push_back({id_of(t, "event", scratch), it == names.end() ? 0 : it->value,
                                   seconds_of(t, "blend_time")});
    });
    Vector<TimedMarker> markers(scratch);
    for_each_element(s, "timeline", [&](const DynamicConfigValue& m) {
      const DynamicConfigValue* type = member(m, "type");
      if (!type)
        SOURCE_REQUIRE_MEMBER(type != nullptr, m, String("type"));
      else
        SOURCE_REQUIRE(type->is_string(), *type, "a string");
      const bool text = type && type->is_string();
      TimelineMarker marker;
      marker.name = id_of(m, "name", scratch);
      if (text && type->to_string() == "event") {
        marker.type = EVENT;
      } else if (text && type->to_string() == "trigger") {
        marker.type = TRIGGER;
      } else {
        // A missing type or one that is no string has been handled above, so only an unknown word
        // is reported here. The return leaves the lambda: this marker is dropped and the next one
        // is read.
        if (text)
          XERROR("Unknown marker type in animation state timeline.");
        return;
      }
      markers.push_back({seconds_of(m, "time"), marker});
    });
    // The sort must be stable, so that markers of equal time are sent in the order the source
    // gives them.
    std::stable_sort(markers.begin(), markers.end(), [](const TimedMarker& a, const TimedMarker& b) { return a.time < b.time; });
    fill_timeline(state.timeline, markers);
  });
}

// Appends `name`, quoted, to the list in `text` (of `size` bytes, `at` of them used).
void list_name(char* text, size_t size, size_t& at, const char* name) {
  // snprintf returns the length the text would have needed, so `at` can pass `size` once the list
  // is cut short. The test then keeps `size - at` from wrapping round and skips later names. With
  // 500 of 512 bytes used, a name of 20 characters adds 24 for its quotes and separator: `at`
  // becomes 524 and the list is full. A size of 0 writes nothing.
  if (at < size)
    at += size_t(snprintf(text + at, size - at, "%s\"%s\"", at ? ", " : "", name));
}

// The place of a state in its source: "layers[1].states[2]", with its name when it has one.
void state_place(char* text, size_t size, u32 layer, u32 state, const String& name) {
  // Indices come in counted from 0 and are printed from 1: layer 0, state 1 gives
  // "layers[1].states[2]". A long name is cut to fit the buffer.
  if (name.empty())
    snprintf(text, size, "layers[%u].states[%u]", layer + 1, state + 1);
  else
    snprintf(text, size, "layers[%u].states[%u] \"%s\"", layer + 1, state + 1, name.c_str());
}

// Every name of the machine that the same file must define: the state a transition goes to among
// the states of its layer, and the event an event marker sends among the events its transitions
// wait for (such a marker fires this machine's transitions only); and the names a transition and
// a marker must give. The run time would take an
// unknown state for the layer's first and an unknown event for nothing, without a word.
void check_names(const DynamicConfigValue& root, const char* path, Allocator& scratch) {
  // The first pass gathers the state names per layer and the events of the whole machine. It must
  // finish before any marker is checked, because a marker may send an event that only a later
  // layer's transition waits for.
  Vector<Vector<String>> states(scratch);
  Vector<String> events(scratch);
  for_each_element(root, "layers", [&](const DynamicConfigValue& l) {
    Vector<String>& names = states.push_back(Vector<String>(scratch));
    for_each_element(l, "states", [&](const DynamicConfigValue& s) {
      names.push_back(text_of(s, "name", scratch));
      for_each_element(s, "transitions", [&](const DynamicConfigValue& t) {
        const String event = text_of(t, "event", scratch);
        // Keeps each event once, so the list in the message below has no repeats.
        if (std::find(events.begin(), events.end(), event) == events.end())
          events.push_back(event);
      });
    });
  });
  u32 l = 0;
  for_each_element(root, "layers", [&](const DynamicConfigValue& layer) {
    const Vector<String>& names = states[l];
    u32 s = 0;
    for_each_element(layer, "states", [&](const DynamicConfigValue& state) {
      char place[320];
      state_place(place, sizeof place, l, s, names[s]);
      u32 t = 0;
      for_each_element(state, "transitions", [&](const DynamicConfigValue& transition) {
        // Counted before the early returns below, so the number in a message is the element's
        // place in the source, from 1.
        ++t;
        // Without its event, nothing could fire it.
        SOURCE_REQUIRE_MEMBER(member(transition, "event"), transition, String("event"));
        const DynamicConfigValue* to = member(transition, "to");
        // A target that is absent or no string gives no name to look up. The search stays within
        // this layer, since a target is stored as an index into its own layer's states.
        if (!to || !to->is_string() || std::find(names.begin(), names.end(), to->to_string()) != names.end())
          return;
        char listed[512] = "";
        size_t at = 0;
        for (const String& name : names)
          list_name(listed, sizeof listed, at, name.c_str());
        char elsewhere[320] = "";
        // Stops at the first layer that has the name. This layer cannot be the one found, as the
        // search above has just failed in it.
        for (u32 other = 0; other < states.size() && !elsewhere[0]; ++other)
          if (std::find(states[other].begin(), states[other].end(), to->to_string()) != states[other].end())
            snprintf(elsewhere, sizeof elsewhere, " (\"%s\" is a state of layers[%u]: a transition goes to a state of "
                     "its own layer)", to->to_string().c_str(), other + 1);
        XERROR("%s: %s: transitions[%u].to \"%s\" names no state of its layer; the layer's states are %s%s", path,
               place, t, to->to_string().c_str(), listed, elsewhere);
      });
      u32 m = 0;
      for_each_element(state, "timeline", [&](const DynamicConfigValue& marker) {
        ++m;
        const DynamicConfigValue* type = member(marker, "type");
        const DynamicConfigValue* name = member(marker, "name");
        // Without its name, it would send the event or script event of the empty name.
        SOURCE_REQUIRE_MEMBER(name != nullptr, marker, String("name"));
        // Trigger markers are left out: they go into the trigger buffer and fire no transition, so
        // nothing in the source can confirm their names.
        if (!type || !type->is_string() || type->to_string() != "event" || !name || !name->is_string() ||
            std::find(events.begin(), events.end(), name->to_string()) != events.end())
          return;
        char listed[512] = "";
        size_t at = 0;
        for (const String& event : events)
          list_name(listed, sizeof listed, at, event.c_str());
        // `at` is still 0 when no event was listed, which picks the wording for a machine without
        // transitions.
        XERROR("%s: %s: timeline[%u] sends the event \"%s\", which no transition of the machine waits for, so it "
               "would do nothing; %s%s", path, place, m, name->to_string().c_str(),
               at ? "the transitions' events are " : "the machine has no transitions", listed);
      });
      ++s;
    });
    ++l;
  });
}

// Appends values byte for byte, without padding or alignment. The type passed to put() sets the
// stored width, so it has to match the type that read() and check() take back out.
class Writer {
public:
  explicit Writer(Allocator& a) : bytes(a) {}
  template <class T> void put(const T& value) { put_bytes(&value, sizeof(T)); }
  void put_bytes(const void* p, u32 n) {
    const u32 at = bytes.size();
    bytes.resize(at + n);
    if (n > 0)
      memcpy(bytes.data() + at, p, n);
  }
  Vector<u8> bytes;
};

// Counts come before their elements, and the default state after the layer's states. A looping
// state with the animation "walk", one transition and no markers takes 29 bytes: 4 for the length,
// 4 for the name, 1 for the loop flag, 4 for the count, 12 for the transition and 4 for the marker
// count.
void write(const Vector<Layer>& layers, Writer& w) {
  w.put(layers.size());
  for (const Layer& layer : layers) {
    w.put(layer.states.size());
    for (const State& s : layer.states) {
      w.put(s.animation.size());
      w.put_bytes(s.animation.c_str(), s.animation.size());
      // Written as exactly 0 or 1, since check() refuses any other value.
      w.put(u8(s.loop ? 1 : 0));
      w.put(s.transitions.size());
      for (const Transition& t : s.transitions) {
        w.put(t.event.id());
        w.put(t.target);
        w.put(t.blend_time);
      }
      // Order matters beyond this point: check() refuses times that go back, and a running machine
      // steps through the timeline by index, looking at one marker at a time.
      XASSERT_MSG(s.timeline.is_sorted(), "SortMap not sorted");
      w.put(s.timeline.size());
      for (const auto& m : s.timeline) {
        w.put(m.key);
        w.put(m.value.name.id());
        w.put(m.value.type);
      }
    }
    w.put(layer.default_state);
  }
}

// Reads checked bytes: every read is within them.
class Reader {
public:
  Reader(const void* bytes, u32 size) : _bytes(static_cast<const u8*>(bytes)), _size(size), _at(0) {}
  // Relies on `_at` not passing `_size`; the unsigned difference would otherwise wrap to a huge
  // count and later tests would pass.
  u32 left() const { return _size - _at; }
  // The next value, or false when fewer bytes are left.
  template <class T> bool get(T& value) {
    if (left() < sizeof(T))
      return false;
    // Copied rather than read through a pointer, because names of any length and the one-byte loop
    // flag leave later fields unaligned.
    memcpy(&value, _bytes + _at, sizeof(T));
    _at += sizeof(T);
    return true;
  }
  // Does no test of its own: the caller must have compared `n` with left() or be reading bytes
  // that check() has passed. The pointer goes into the source bytes and the text there has no
  // terminator, so its length has to travel with it.
  const char* skip(u32 n) {
    const char* p = reinterpret_cast<const char*>(_bytes + _at);
    _at += n;
    return p;
  }

private:
  const u8* _bytes;
  u32 _size;
  u32 _at;
};

// The smallest state (an empty name, the loop byte and two empty counts), transition and marker.
constexpr u32 MIN_STATE = 4 + 1 + 4 + 4;
// Stored size: event id, target index and blend time, 4 bytes each.
constexpr u32 TRANSITION_SIZE = 12;
// Stored size: time, name id and type, 4 bytes each.
constexpr u32 MARKER_SIZE = 12;
// The state count and the default state of a layer without states.
constexpr u32 MIN_LAYER = 4 + 4;

// Reads the layers of checked bytes into `layers`.
void read(const void* bytes, u32 size, Vector<Layer>& layers, Allocator& scratch) {
  // Shared by the states and cleared for each one, which spares an allocation per state.
  Vector<TimedMarker> markers(scratch);
  Reader r(bytes, size);
  u32 layer_count = 0;
  r.get(layer_count);
  // The results of get() are ignored from here on and counts go straight into resize(), so these
  // bytes must have passed check() first.
  layers.resize(layer_count);
  for (Layer& layer : layers) {
    u32 states = 0;
    r.get(states);
    layer.states.resize(states);
    for (State& s : layer.states) {
      u32 length = 0;
      r.get(length);
      s.animation = String(layers.allocator(), r.skip(length), length);
      u8 loop = 0;
      r.get(loop);
      s.loop = loop == 1;
      u32 n = 0;
      r.get(n);
      s.transitions.resize(n);
      for (Transition& t : s.transitions) {
        u32 id = 0;
        r.get(id);
        t.event = IdString32(id);
        r.get(t.target);
        r.get(t.blend_time);
      }
      r.get(n);
      markers.clear();
      for (u32 i = 0; i < n; ++i) {
        f32 time = 0.0f;
        u32 id = 0;
        TimelineMarker m;
        r.get(time);
        r.get(id);
        r.get(m.type);
        m.name = IdString32(id);
        markers.push_back({time, m});
      }
      fill_timeline(s.timeline, markers);  // checked to be in time order
    }
    r.get(layer.default_state);
  }
}

}  // namespace

const key_table::Table& keys() { return ROOT; }

void compile(DataCompileParams& params, CompileOutput& out) {
  // Holds the parsed source, the layers and the written bytes while compiling; the result is
  // copied out of it at the end.
  TempAllocator scratch;
  const char* source = params.source_path().c_str();
  u32 size = 0;
  const char* text = params.read(&size);
  DynamicConfigValue root(scratch);
  const SourceName named(params.source_path(), root);
  parse_simplified_json(text, text + size, root);
  key_table::check(root, ROOT, source, "Compiler");

  Vector<Layer> layers(scratch);
  for_each_element(root, "layers", [&](const DynamicConfigValue& l) {
    // Taken before the call below: there the push_back is an argument itself, and the order in
    // which arguments are evaluated is not fixed.
    const u32 index = layers.size();
    read_layer(l, layers.push_back(Layer(scratch)), source, index, scratch);
  });
  // Works on the source rather than on `layers`, where the target names have already become
  // indices and can no longer be checked.
  check_names(root, source, scratch);
  // Only the first layer starts in a state.
  if (layers.size() > 0 && layers[0].default_state == -1) {
    if (layers[0].states.empty())
      XERROR("%s: the first layer has no state to start in", source);
    else
      layers[0].default_state = 0;
  }

  Writer w(scratch);
  write(layers, w);
  out.size = w.bytes.size();
  // The output must outlive the scratch memory, so it gets a block from the allocator of the
  // params.
  out.data = params.allocator().allocate(out.size, 4);
  memcpy(out.data, w.bytes.data(), out.size);
}

// Returns what is wrong, or null. It walks the bytes in the order write() puts them and tests
// everything that read() and a running machine later use without a test, such as counts and state
// indices.
const char* check(const void* bytes, u32 size) {
  Reader r(bytes, size);
  u32 layers = 0;
  if (!r.get(layers))
    return "no layer count";
  // Divides what is left instead of multiplying the count, which could overflow: 0x20000000 layers
  // of 8 bytes come to 0 in 32 bits and would pass. The bound also limits how much read()
  // allocates for a damaged count.
  if (layers > r.left() / MIN_LAYER)
    return "a layer count beyond the data";
  for (u32 l = 0; l < layers; ++l) {
    u32 states = 0;
    if (!r.get(states) || states > r.left() / MIN_STATE)
      return "a state count beyond the data";
    for (u32 s = 0; s < states; ++s) {
      u32 length = 0, n = 0;
      u8 loop = 0;
      // The length is compared before skip(), which would move past the end without noticing.
      if (!r.get(length) || length > r.left())
        return "an animation name beyond the data";
      r.skip(length);
      if (!r.get(loop) || loop > 1)
        return "a loop flag other than 0 or 1";
      if (!r.get(n) || n > r.left() / TRANSITION_SIZE)
        return "a transition count beyond the data";
      for (u32 t = 0; t < n; ++t) {
        // The count check above leaves room for every field; zeros keep the compiler sure of it.
        u32 event = 0;
        i32 target = 0;
        f32 blend_time = 0.f;
        r.get(event);
        r.get(target);
        r.get(blend_time);
        // Written as a negated range so that NaN, which fails every comparison, is refused too;
        // the upper bound refuses infinity.
        if (!(blend_time >= 0.0f && blend_time <= FLT_MAX))
          return "a blend time that is no finite time of 0 or more";
        // The sign is tested before the cast to unsigned. event() uses the target as an index
        // without a further test.
        if (target < 0 || u32(target) >= states)
          return "a transition to a state outside its layer";
      }
      if (!r.get(n) || n > r.left() / MARKER_SIZE)
        return "a marker count beyond the data";
      // The lowest finite value, so that a first marker at any finite time passes.
      f32 previous = -FLT_MAX;
      for (u32 m = 0; m < n; ++m) {
        f32 time = 0.f;
        u32 name = 0, type = 0;
        r.get(time);
        r.get(name);
        r.get(type);
        // Equal times pass. The negated form also refuses NaN, which has no place in a sorted
        // timeline.
        if (!(time >= previous))
          return "markers out of time order";
        previous = time;
      }
    }
    i32 default_state = 0;
    if (!r.get(default_state))
      return "no default state";
    // With 3 states, -1 to 2 are accepted, and -1 means that the layer starts in none.
    if (default_state < -1 || default_state >= i32(states))
      return "a default state outside its layer";
  }
  // The bytes must end exactly here; left-over ones mean that the data and this format disagree.
  return r.left() == 0 ? nullptr : "bytes after the last layer";
}

// Returns a Vector of layers made with `allocator`, which unload() must be given again to delete
// it. Damaged bytes give an empty Vector instead of null, so a machine made from it has no layers
// and does nothing.
void* load(void*, const IdString64* name, InputArchive& archive, Allocator& allocator, void*) {
  TempAllocator scratch;
  Vector<u8> bytes(scratch);
  bytes.resize(u32(archive.remaining()));
  if (bytes.size() > 0)
    archive.read(bytes.data(), bytes.size());
  if (const char* problem = check(bytes.data(), bytes.size())) {
    XERROR("Corrupt state machine %s: %s", !name ? "" : name->report_name(), problem);
    return allocator.make_new<Vector<Layer>>(allocator);
  }
  Vector<Layer>* layers = allocator.make_new<Vector<Layer>>(allocator);
  // The scratch bytes end with this function; the animation names are built with the allocator of
  // the layers instead.
  read(bytes.data(), bytes.size(), *layers, scratch);
  return layers;
}

void unload(void*, void* resource, Allocator& allocator, void*) {
  allocator.make_delete(static_cast<Vector<Layer>*>(resource));
}

// Stops at the first animation that the manager cannot provide and writes it into `reason`, which
// is left untouched when the result is true. A null resource and a state with an empty animation
// name count as fine.
bool names_present(void*, const void* resource, ResourceManager& manager, char* reason, u32 size) {
  static const IdString64 animation_type("animation");
  if (!resource)
    return true;
  for (const Layer& layer : *static_cast<const Vector<Layer>*>(resource))
    for (const State& state : layer.states)
      if (!state.animation.empty() && !manager.can_get(animation_type, IdString64(state.animation.c_str()))) {
        snprintf(reason, size, "plays the animation %s, which no loaded package holds", state.animation.c_str());
        return false;
      }
  return true;
}

}  // namespace state_machine_resource

namespace smr = state_machine_resource;

// --- AnimationStateMachine ---------------------------------------------------------------------

AnimationStateMachine::AnimationStateMachine(ResourceManager& resources, const Layers& layers,
                                             AnimationBlender& blender, void* owner)
    : _owner(owner),
      _resources(&resources),
      _layers(&layers),
      _blender(&blender),
      _allocator("AnimationStateMachine", *default_allocator()),
      _current(_allocator),
      _status(_allocator) {
  // Both arrays get their full size before any layer is entered, because enter() stores its result
  // by layer index.
  _current.resize(layers.size());
  _status.resize(layers.size());
  for (u32 l = 0; l < layers.size(); ++l) {
    const smr::Layer& layer = layers[l];
    if (layer.default_state >= 0)
      enter(l, layer.states[u32(layer.default_state)], 0.0f);
  }
}

const void* AnimationStateMachine::animation(const String& name) {
  return _resources->get(IdString64("animation"), IdString64(name));
}

// Makes every test before changing anything: if the animation is not there or has the wrong track
// count, the layer goes on with its old state and status. On success the clock, loop count and
// marker position start from 0.
void AnimationStateMachine::enter(u32 layer, const smr::State& state, f32 blend_time) {
  const void* stream = animation(state.animation);
  if (!stream)
    return;
  f32 length = 0.0f;
  u32 tracks = 0;
  interleaved_animation::read_header(stream, length, tracks);
  // Poses of another size cannot be blended with the blender's: a machine naming an animation made
  // for other bones is told, and the layer stays as it was.
  if (tracks != _blender->bone_count()) {
    log_error("Animation", "The state machine's animation %s has %u tracks, its unit's animation blender %u bones; "
              "layer %u stays in its state", state.animation.c_str(), tracks, _blender->bone_count(), layer);
    return;
  }
  // Points into the loaded layers. event() and update() skip a layer whose entry here is null.
  _current[layer] = &state;
  _status[layer] = {_blender->crossfade(stream, layer, blend_time, state.loop), length, 0.0f, 0, 0};
}

// Offers the event to every layer, so one event can switch several at once. Within a state the
// first transition waiting for it wins, and no other is tried even when enter() turns the target
// down.
void AnimationStateMachine::event(IdString32 event) {
  for (u32 l = 0; l < _current.size(); ++l) {
    const smr::State* state = _current[l];
    if (!state)
      continue;
    for (const smr::Transition& t : state->transitions) {
      if (t.event == event) {
        enter(l, (*_layers)[l].states[u32(t.target)], t.blend_time);
        break;
      }
    }
  }
}

// Compares ids only. `events` is written only when the result is false, and then holds as many of
// the machine's event names as fit into `size` bytes.
bool AnimationStateMachine::has_event(IdString32 event, char* events, u32 size) const {
  for (const smr::Layer& layer : *_layers)
    for (const smr::State& state : layer.states)
      for (const smr::Transition& t : state.transitions)
        if (t.event == event)
          return true;
  // Not found: the names, each once, for the one who asked.
  TempAllocator scratch;
  Vector<IdString32> named(scratch);
  size_t at = 0;
  // Ends the text before the first name, so that a machine without transitions gives an empty
  // list.
  if (size > 0)
    events[0] = 0;
  for (const smr::Layer& layer : *_layers)
    for (const smr::State& state : layer.states)
      for (const smr::Transition& t : state.transitions)
        if (std::find(named.begin(), named.end(), t.event) == named.end()) {
          named.push_back(t.event);
          smr::list_name(events, size, at, t.event.report_name());
        }
  return false;
}

// Advances the layers in order. An event sent by one layer's marker reaches all layers at once, so
// a later layer that it switches is advanced by `dt` in its new state within the same call.
void AnimationStateMachine::update(f32 dt, Vector<u8>& triggers) {
  for (u32 l = 0; l < _current.size(); ++l) {
    const smr::State* state = _current[l];
    if (!state)
      continue;
    LayerStatus& status = _status[l];
    status.time += dt;
    // Takes at most one marker per layer and call. With markers at 0.2 and 0.3 and steps of 0.5,
    // the first goes out in the first update and the second in the next.
    if (status.next_marker < state->timeline.size()) {
      const auto& marker = state->timeline.entry(status.next_marker);
      if (status.time >= marker.key) {
        // Must come before event(), which may enter a new state and set this same status afresh;
        // stepping on afterwards would skip the new state's first marker.
        ++status.next_marker;
        if (marker.value.type == smr::EVENT) {
          event(marker.value.name);
        } else if (marker.value.type == smr::TRIGGER) {
          // A record is these three u32 values, then the name's text pointer and the owner
          // pointer. The parts are packed without padding, hence the memcpy calls, and their sum
          // has to agree with TRIGGER_RECORD_SIZE.
          const u32 head[3] = {TRIGGER_RECORD_PAYLOAD, TRIGGER_RECORD_TYPE, marker.value.name.id()};
          const char* text = marker.value.name.text();
          // Records are appended, so those of earlier layers and machines stay in front.
          const u32 at = triggers.size();
          triggers.resize(at + TRIGGER_RECORD_SIZE);
          memcpy(triggers.data() + at, head, sizeof head);
          memcpy(triggers.data() + at + sizeof head, &text, sizeof text);
          memcpy(triggers.data() + at + sizeof head + sizeof text, &_owner, sizeof _owner);
        }
      }
    }
    // The event may have switched this layer: its status is then the new state's.
    if (status.time > status.length) {
      // The blender knows where the animation really is, and a changed loop count shows that it
      // has started again. With a length of 2.0, a clock at 2.1 and an answer of 0.1 in loop 1,
      // the clock becomes 0.1 and the markers begin anew. While the count is unchanged the clock
      // simply runs on.
      f32 t = 0.0f;
      i32 loops = status.loops;
      _blender->time(status.crossfade, t, loops);
      if (loops != status.loops) {
        status.time = t;
        status.loops = loops;
        status.next_marker = 0;
      }
    }
  }
}

// --- AnimationStateMachineManager ----------------------------------------------------------------

AnimationStateMachineManager::AnimationStateMachineManager(ResourceManager& resources)
    : _allocator("animation_blenders", *default_allocator()),
      _resources(&resources),
      _machines(_allocator),
      _triggers(_allocator) {}

// destroy() removes the machine it is given from the list, which is what ends the loop. The
// machines go back to the allocator before the storage of the two arrays.
AnimationStateMachineManager::~AnimationStateMachineManager() {
  while (!_machines.empty())
    destroy(_machines.back());
  _machines.set_capacity(0);
  _triggers.set_capacity(0);
}

// The machine enters its default states while being constructed, so the blender must already be
// usable and have its bone count. Layers, blender and owner are kept as pointers; the manager owns
// the machine alone.
AnimationStateMachine* AnimationStateMachineManager::create(const AnimationStateMachine::Layers& resource,
                                                            AnimationBlender& blender, void* owner) {
  AnimationStateMachine* machine = _allocator.make_new<AnimationStateMachine>(*_resources, resource, blender, owner);
  _machines.push_back(machine);
  return machine;
}

// Finds the machine by address and does not look into it before it is found, so a pointer that the
// manager does not hold is reported and left alone.
void AnimationStateMachineManager::destroy(AnimationStateMachine* machine) {
  AnimationStateMachine** it = _machines.begin();
  while (it != _machines.end() && *it != machine)
    ++it;
  if (it == _machines.end()) {
    XERROR("AnimationStateMachineManager::destroy of a machine it does not hold");
    return;
  }
  _allocator.make_delete(machine);
  _machines.erase(it);
}

// Runs the machines in list order into the shared trigger buffer.
void AnimationStateMachineManager::update(f32 dt) {
  ProfilerScope scope("animation_state_machines");
  for (AnimationStateMachine* machine : _machines)
    machine->update(dt, _triggers);
}

}  // namespace tundra
