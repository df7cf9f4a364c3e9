/*
 * Plays loaded sounds through the audio engine, either placed in space or at fixed levels. play
 * builds a source voice and queues its id. update then moves linked voices, sets the levels of the
 * voices, starts the queued ones and destroys those whose buffer has run out, so a new voice is
 * not heard before its first levels are set. Voices sit in a dense vector, and the hash map from
 * id to position must be kept in step with it. The worlds also form one process-wide list, through
 * which unloading a resource finds its readers.
 */
#include "application/sound/sound_world.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "application/sound/wav_resource.h"
#include "engine/scene/scene_graph.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/memory/memory_globals.h"
#include "platform/audio/audio.h"
#include "platform/audio/output.h"
#include "platform/audio/reverb.h"
#include "platform/audio/spatial.h"

namespace tundra {

namespace {

constexpr f32 PI = 3.14159265358979f;

// Distance curves of every emitter, over the distance divided by the voice's range.
constexpr audio::CurvePoint VOLUME_CURVE[] = {{0.f, 1.f}, {1.f, 0.f}};
constexpr audio::CurvePoint LFE_CURVE[] = {{0.f, 1.f}, {0.25f, 0.f}, {1.f, 0.f}};
constexpr audio::CurvePoint REVERB_CURVE[] = {{0.f, 0.5f}, {0.75f, 1.f}, {1.f, 0.f}};

// The sound worlds alive, newest first: unloading a resource reaches the voices of each.
SoundWorld* worlds = nullptr;

Matrix4x4 identity() {
  Matrix4x4 m = {};
  m.v[0] = m.v[5] = m.v[10] = m.v[15] = 1.f;
  return m;
}

void row(const Matrix4x4& m, u32 r, f32* out) {
  out[0] = m.v[r * 4];
  out[1] = m.v[r * 4 + 1];
  out[2] = m.v[r * 4 + 2];
}

audio::Format format_of(const WavResource& wav) {
  // The extensible form plays as the sample format its subformat names.
  const WaveFormat& f = wav.format;
  return {wav_resource::sample_format(f, wav.extra()), f.channels, f.samples_per_second, f.block_align,
          f.bits_per_sample};
}

// The low-pass of a send for a low-pass coefficient of the 3D calculation: 2 sin(pi/6 x the
// coefficient), which is 1 (open) at coefficient 1, where single precision would fall just short.
audio::Filter low_pass(f32 coefficient) {
  // Coefficient 0.5 gives 2 sin(15 degrees), about 0.518.
  return {coefficient >= 1.f ? 1.f : 2.f * std::sin(PI / 6.f * coefficient), 1.f};
}

}  // namespace

void unpositioned_levels(u32 num_sources, u32 outputs, f32 volume, f32* levels) {
  XASSERT_MSG(num_sources <= 2, "Too many sources, only mono and stereo sounds supported.");
  XASSERT_MSG(num_sources > 0, "Multichannel mapping not supported!");
  const u32 sources = num_sources;
  if (sources == 0 || sources > 2)
    return;
  std::fill(levels, levels + sources * outputs, 0.f);
  if (sources == 1) {
    std::fill(levels, levels + outputs, volume);
    return;
  }
  auto set = [&](u32 output, u32 source, f32 level) {
    // The array holds just 2 x outputs entries for stereo, so with one output the right channel's
    // level for output 1 is skipped instead of written past the end.
    if (output < outputs)
      levels[output * 2 + source] = level;
  };
  set(0, 0, volume);
  set(1, 1, volume);
  auto pair = [&](u32 left) {
    set(left, 0, 0.8f * volume);
    set(left + 1, 1, 0.8f * volume);
  };
  // With 6 outputs and volume 1, pair(4) puts 0.8 in levels[8] (left on output 4) and in
  // levels[11] (right on output 5); outputs 2 and 3 stay at zero.
  if (outputs == 4)
    pair(2);
  else if (outputs == 5)
    pair(3);
  else if (outputs == 6 || outputs == 7)
    pair(4);
  else if (outputs >= 8) {
    pair(4);
    pair(6);
  }
}

// ---------------------------------------------------------------------------------------------
// SoundVoice

SoundVoice::SoundVoice(SoundWorld& w, const WavResource& resource, bool loop)
    : world(&w), wav(&resource), voice(nullptr), pose(identity()) {
  audio::Engine& engine = *w.engine();
  audio::Sends sends;
  sends.destinations[0] = w.bus();
  sends.destinations[1] = w.reverb();
  sends.count = 2;
  voice = engine.create_source_voice(format_of(resource), 2.f, sends);
  audio::Buffer buffer;
  // The engine is given a pointer into the resource, so the resource must stay loaded while the
  // voice exists; stop_voices_reading is there for that.
  buffer.bytes = resource.samples();
  buffer.byte_count = resource.sample_bytes;
  // A sound of no frames has nothing to loop: it plays as silence and ends at once.
  buffer.loop_count = loop && resource.frames() > 0 ? audio::LOOP_ENDLESS : 0;
  engine.submit_buffer(voice, buffer);
}

void SoundVoice::update(const audio::Listener& listener) {
  audio::Engine& engine = *world->engine();
  const u32 num_sources = wav->format.channels;
  const u32 outputs = world->output_channels();
  XASSERT_MSG(num_sources <= 2, "Too many sources, only mono and stereo sounds supported.");
  if (num_sources == 0 || num_sources > 2)
    return;
  const u32 sources = num_sources;
  f32 levels[2 * audio::MAX_CHANNELS];
  f32 reverb[2];
  if (positioned) {
    audio::Emitter emitter;
    row(pose, 3, emitter.position);
    emitter.curve_distance_scaler = range;
    emitter.doppler_scaler = 1.f;
    emitter.volume = {VOLUME_CURVE, 2};
    emitter.lfe = {LFE_CURVE, 3};
    emitter.reverb = {REVERB_CURVE, 3};
    audio::SpatialLevels spatial;
    audio::calculate_spatial(listener, emitter, outputs, spatial);
    // The emitter is one point: every channel of a stereo sound takes its levels, and each sends
    // half to the reverb. The reverb send follows the volume too, so a muted voice is silent there.
    for (u32 d = 0; d < outputs; ++d) {
      // Entries are grouped by output: for stereo, output 1 fills levels[2] and levels[3] with the
      // same value.
      for (u32 s = 0; s < sources; ++s)
        levels[d * sources + s] = spatial.levels[d] * volume;
    }
    // A stereo sound at reverb level 0.6 and volume 0.5 sends 0.15 per channel, 0.3 in sum, the
    // same as a mono sound.
    for (u32 s = 0; s < sources; ++s)
      reverb[s] = spatial.reverb_level * volume / f32(sources);
    engine.set_output_filter(voice, world->bus(), low_pass(spatial.direct_low_pass));
    engine.set_output_filter(voice, world->reverb(), low_pass(spatial.reverb_low_pass));
  } else {
    // Filters are not reset here: nothing clears `positioned` once it is set, so none can be left
    // over from the 3D calculation.
    unpositioned_levels(sources, outputs, volume, levels);
    for (u32 s = 0; s < sources; ++s)
      reverb[s] = volume;
  }
  engine.set_output_matrix(voice, world->bus(), sources, outputs, levels);
  engine.set_output_matrix(voice, world->reverb(), sources, 1, reverb);
}

// ---------------------------------------------------------------------------------------------
// SoundWorld

SoundWorld::SoundWorld(bool disabled)
    : TraceAllocator("sound_world", *default_allocator()), _index(*this), _voices(*this), _to_start(*this),
      _listener(identity()), _links(*this) {
  // A disabled world joins the list too; it has no voices, so stop_voices_reading passes over it
  // without using its null engine.
  _next = worlds;
  worlds = this;
  if (disabled) {
    _enabled = false;
    return;
  }
  audio::OutputFailure failure;
  _engine = audio::acquire_output(*default_allocator(), failure);
  if (!_engine) {
    log_error("SoundWorld", failure == audio::OutputFailure::DRIVER
                                ? "Failed to initialize audio"
                                : "Failed to initialize audio (creating master voice)");
    _enabled = false;
    return;
  }
  // Set only once the output is acquired, so that the destructor releases it exactly when this
  // world holds it.
  _owns_output = true;
  start_engine();
}

SoundWorld::SoundWorld(audio::Engine& engine)
    : TraceAllocator("sound_world", *default_allocator()), _engine(&engine), _index(*this), _voices(*this),
      _to_start(*this), _listener(identity()), _links(*this) {
  _next = worlds;
  worlds = this;
  start_engine();
}

void SoundWorld::start_engine() {
  _output_channels = _engine->channels();
  // The bus must exist before the reverb, whose only send goes to it.
  _bus = _engine->create_submix_voice(_output_channels, 1, audio::Sends());
  audio::Effect* reverb = _engine->make_reverb(1);
  audio::Sends to_bus;
  to_bus.destinations[0] = _bus;
  to_bus.count = 1;
  _reverb = _engine->create_submix_voice(1, 0, to_bus, &reverb, 1);
  const audio::ReverbParameters cave = audio::reverb_parameters(audio::CAVE_PRESET);
  _engine->set_effect_parameters(_reverb, 0, &cave, sizeof cave);
}

SoundWorld::~SoundWorld() {
  // Walking by the address of each link lets the head and a later entry be unlinked by the same
  // assignment.
  for (SoundWorld** at = &worlds; *at; at = &(*at)->_next) {
    if (*at == this) {
      *at = _next;
      break;
    }
  }
  if (_enabled) {
    for (SoundVoice* v : _voices) {
      _engine->destroy_voice(v->voice);
      make_delete(v);
    }
    // Senders go before their destinations: the source voices feed both submix voices, and the
    // reverb feeds the bus.
    _engine->destroy_voice(_reverb);
    _engine->destroy_voice(_bus);
    if (_owns_output)
      audio::release_output();
  }
}

SoundVoice* SoundWorld::voice(u32 id) const {
  const u32 i = _index.find(id);
  return i == HashMap<u32, u32>::END_OF_LIST ? nullptr : _voices[_index.get(id)];
}

const SoundVoice* SoundWorld::find(u32 id) const { return voice(id); }

u32 SoundWorld::play(const WavResource& wav, bool loop) {
  if (!_enabled)
    return 0;
  if (const char* problem = wav_resource::unplayable(wav)) {
    log_error("SoundWorld", "A sound cannot be played: %s", problem);
    return 0;
  }
  SoundVoice* v = make_new<SoundVoice>(*this, wav, loop);
  // Ids are never 0 and never one still playing, also once the count wraps.
  do
    ++_last_id;
  while (_last_id == 0 || _index.has(_last_id));
  v->id = _last_id;
  _index[v->id] = _voices.size();
  _voices.push_back(v);
  _to_start.push_back(v->id);
  return v->id;
}

void SoundWorld::unregister(u32 id) {
  if (!XCHECK(_index.has(id)))
    return;
  const u32 index = _index.get(id);
  SoundVoice* moved = _voices.back();
  // The last voice fills the gap: removing A from A, B, C leaves C, B with C indexed at 0. When
  // the voice removed is itself the last, its index is rewritten and then erased, so the erase has
  // to come after the rewrite.
  _voices[index] = moved;
  _index[moved->id] = index;
  _voices.pop_back();
  _index.erase(id);
}

void SoundWorld::destroy(SoundVoice* v) {
  _engine->destroy_voice(v->voice);
  unregister(v->id);
  make_delete(v);
}

void SoundWorld::stop(u32 id) {
  if (!_enabled)
    return;
  if (SoundVoice* v = voice(id))
    destroy(v);
}

void SoundWorld::set_position(u32 id, const Matrix4x4& pose) {
  if (SoundVoice* v = _enabled ? voice(id) : nullptr) {
    // While a link for this sound holds, the next update replaces this pose with the node's.
    v->pose = pose;
    v->positioned = true;
  }
}

void SoundWorld::set_range(u32 id, f32 range) {
  if (SoundVoice* v = _enabled ? voice(id) : nullptr)
    v->range = range;
}

void SoundWorld::set_volume(u32 id, f32 volume) {
  if (SoundVoice* v = _enabled ? voice(id) : nullptr)
    v->volume = volume;
}

// Nothing is checked here: update judges the link, and drops it if the id, the unit, the graph or
// the node does not hold up then.
void SoundWorld::link_sound(u32 id, UnitReference unit, i32 node, SceneGraph* graph) {
  _links.push_back({id, unit, node, graph});
}

void SoundWorld::update() {
  if (!_enabled)
    return;
  for (u32 i = 0; i < _links.size();) {
    const SoundLink& link = _links[i];
    SoundVoice* v = voice(link.id);
    // The unit is resolved before the graph pointer is read, because that pointer is only relied
    // on while the unit exists.
    if (v && UnitReference::resolve(link.unit) && link.graph && link.node >= 0 &&
        u32(link.node) < link.graph->node_count()) {
      v->pose = link.graph->world[u32(link.node)];
      v->positioned = true;
      ++i;
    } else {
      // The last link takes this slot and is examined next, hence no increment. If the unit has
      // gone but the sound has not, the voice plays on at its last pose.
      _links[i] = _links.back();
      _links.pop_back();
    }
  }
  audio::Listener listener;
  row(_listener, 1, listener.front);
  row(_listener, 2, listener.up);
  row(_listener, 3, listener.position);
  for (SoundVoice* v : _voices)
    v->update(listener);
  // An id stopped since its play call finds no voice and is skipped.
  for (const u32 id : _to_start) {
    if (SoundVoice* v = voice(id))
      _engine->start(v->voice);
  }
  _to_start.clear();
  for (u32 i = 0; i < _voices.size();) {
    SoundVoice* v = _voices[i];
    // destroy moves the last voice into slot i, so only a surviving voice advances the index.
    if (_engine->state(v->voice).buffers_queued == 0)
      destroy(v);
    else
      ++i;
  }
}

void SoundWorld::stop_voices_reading(const void* wav) {
  audio::Engine* engine = nullptr;
  for (SoundWorld* w = worlds; w; w = w->_next) {
    for (u32 i = 0; i < w->_voices.size();) {
      SoundVoice* v = w->_voices[i];
      if (v->wav == wav) {
        engine = w->_engine;
        w->destroy(v);
      } else {
        ++i;
      }
    }
    // One wait covers all the voices just destroyed in this world. The pointer is cleared
    // afterwards so that a world that destroyed none is not waited for.
    if (engine)
      engine->synchronize();
    engine = nullptr;
  }
}

}  // namespace tundra
