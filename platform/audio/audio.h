#pragma once

#include "foundation/utility/types.h"

namespace tundra {
class Allocator;
}

// Our own float mixer: a graph of voices that one thread edits through commands and another renders.
//
// Source voices play buffers of PCM or float samples, resampled to the engine's rate; each sends
// its channels through a level matrix (and, where set, a low-pass filter) to up to two destination
// voices. Submix voices gather what is sent to them, run it through their effects and send it on.
// The mastering voice gathers everything at the engine's rate and channel count; `render` writes it
// out interleaved.
//
// Threads: one thread at a time calls everything but `render` (the main thread). Those calls never
// wait for the renderer: changes of the voice graph and of the voices' queues travel through a
// lock-free command queue that grows while the renderer is behind, and a voice's parameters (its
// frequency ratio, send levels and filters) through three copies per voice of which the renderer
// takes only the latest, so setting them every frame for any number of voices queues nothing. All
// take effect at the start of the next `render`. `render` runs on any one thread (the output device's, or the caller's
// own when rendering offline), neither allocates nor locks, and lets go of a destroyed voice before
// its memory is freed on the main thread.
namespace tundra::audio {

constexpr u32 MAX_CHANNELS = 8;         // of any voice, the mastering voice included
constexpr u32 MAX_SENDS = 2;            // destinations of one voice
constexpr u32 MAX_QUEUED_BUFFERS = 8;   // of one source voice
constexpr u32 MAX_EFFECTS = 2;          // of one submix voice
constexpr u32 MAX_EFFECT_PARAMETERS = 64;  // bytes
constexpr u32 LOOP_ENDLESS = 255;       // a loop count that repeats until the voice is destroyed
constexpr f32 MAX_FREQUENCY_RATIO = 1024.f;
constexpr f32 MIN_FREQUENCY_RATIO = 1.f / 1024.f;

// The samples of a source voice: tag 1 is PCM of 8 (unsigned), 16, 24 or 32 bits; tag 3 is 32-bit
// float. Frames are `block_align` bytes, channels interleaved.
struct Format {
  static constexpr u16 PCM = 1;
  static constexpr u16 FLOAT = 3;
  u16 tag;
  u16 channels;
  u32 rate;  // frames per second
  u16 block_align;
  u16 bits;
};

// A buffer of whole frames that a source voice plays: the play region, and within it a loop region
// repeated `loop_count` times (LOOP_ENDLESS: for ever) before the play region goes on past it. The
// bytes stay the caller's and must outlive the buffer's play (see Engine::state).
struct Buffer {
  const void* bytes = nullptr;
  u32 byte_count = 0;
  u32 play_begin = 0;   // frames
  u32 play_length = 0;  // frames; 0 plays to the last frame
  u32 loop_begin = 0;   // frames
  u32 loop_length = 0;  // frames; 0 loops to the play region's end
  u32 loop_count = 0;   // 0 plays the loop region once, like the rest
};

// A state-variable low-pass on one send: `frequency` is 2 sin(pi fc / fs), at most 1.0 (where the
// filter is open and passes the signal unchanged); `one_over_q` is the damping, 1/Q.
struct Filter {
  f32 frequency = 1.f;
  f32 one_over_q = 1.f;
};

struct VoiceState {
  u32 buffers_queued;  // submitted and not yet played to their end
  u64 frames_played;   // output frames since the voice was made
};

// An effect in a submix's chain: it works in place on the voice's channels at the engine's rate.
// Made on the main thread; from then on only the rendering thread calls it.
class Effect {
public:
  virtual ~Effect() = default;
  // Takes parameters as the main thread sent them (at most MAX_EFFECT_PARAMETERS bytes).
  virtual void set_parameters(const void* parameters, u32 size) = 0;
  // channels[c] holds `frames` samples of channel c.
  virtual void process(f32* const* channels, u32 channel_count, u32 frames) = 0;
};

class Voice;

// The voices a new voice sends to; none means the mastering voice.
struct Sends {
  Voice* destinations[MAX_SENDS] = {};
  u32 count = 0;
};

class Engine {
public:
  // An engine mixing to `channels` (1 to MAX_CHANNELS) at `rate` frames per second; voices, their
  // buffers and the command ring come from `allocator`.
  Engine(Allocator& allocator, u32 rate, u32 channels);
  // Every voice still alive is destroyed; nothing may render any more.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  u32 rate() const;
  u32 channels() const;
  Voice* mastering_voice();

  // A source voice of the format (1 to MAX_CHANNELS channels), its frequency ratio at most
  // `max_ratio`. A format this mixer cannot read is fatal.
  Voice* create_source_voice(const Format& format, f32 max_ratio, const Sends& sends);
  // A submix voice of `channels` at the engine's rate, processed after every voice of a lower
  // stage; it sends only to voices of a higher stage (or the mastering voice). It owns the effects
  // (made by make_reverb), which start enabled.
  Voice* create_submix_voice(u32 channels, u32 stage, const Sends& sends, Effect* const* effects = nullptr,
                             u32 effect_count = 0);
  // Stops the voice and frees it once the renderer let go of it. Destroying a voice that others
  // still send to is fatal.
  void destroy_voice(Voice* voice);

  // Source voices: queue a buffer (at most MAX_QUEUED_BUFFERS; a region outside its frames is
  // fatal), start and stop playing (a stopped voice keeps its place), the frequency ratio.
  void submit_buffer(Voice* voice, const Buffer& buffer);
  void start(Voice* voice);
  void stop(Voice* voice);
  void set_frequency_ratio(Voice* voice, f32 ratio);
  // What the renderer reported, with buffers submitted since counted as queued.
  VoiceState state(const Voice* voice) const;

  // The levels from the voice to one of its destinations: levels[d * sources + s] takes source
  // channel s to destination channel d. The voice's and destination's channel counts must match
  // the voice's. Until set, a send takes channel c to channel c, and a mono voice to every channel.
  void set_output_matrix(Voice* voice, Voice* destination, u32 sources, u32 destinations, const f32* levels);
  // The low-pass on one send (open until set).
  void set_output_filter(Voice* voice, Voice* destination, const Filter& filter);
  // Submix voices: parameters for one effect of the chain, and switching it on and off (an effect
  // switched off passes its input on).
  void set_effect_parameters(Voice* voice, u32 effect, const void* parameters, u32 size);
  void set_effect_enabled(Voice* voice, u32 effect, bool enabled);

  // A reverb for a submix of `channels` at this engine's rate (see reverb.h), from the engine's
  // allocator; the submix that takes it owns it.
  Effect* make_reverb(u32 channels);

  // Mixes `frames` frames into out, interleaved at the engine's channel count, after applying every
  // command sent before. The rendering thread only.
  void render(f32* out, u32 frames);

  // Whether another thread renders (the output device's): then the main thread never applies
  // commands itself, and frees destroyed voices only once that thread has moved past them.
  void set_rendered_elsewhere(bool elsewhere);
  // Waits until the renderer has applied every command sent so far and frees the voices it let
  // go; rendering offline, applies them at once.
  void synchronize();

  struct Impl;

private:
  Impl* _impl;
};

}  // namespace tundra::audio
