#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "foundation/error/error.h"
#include "foundation/memory/allocator.h"
#include "platform/audio/audio.h"
#include "platform/audio/reverb.h"

namespace tundra::audio {

namespace {

// Frames mixed at a time: the size of every voice's input buffer.
constexpr u32 CHUNK = 256;
// Commands one segment of the command queue holds; the queue takes another segment when the main
// thread gets ahead of the renderer by more, so it never waits for the renderer.
constexpr u32 SEGMENT_SIZE = 1024;
constexpr u32 MAX_LEVELS = MAX_CHANNELS * MAX_CHANNELS;

enum class Kind : u8 { SOURCE, SUBMIX, MASTERING };

// One buffer being played: where the play and loop regions end and how far it has come.
struct Playing {
  Buffer buffer;
  u32 play_end;
  u32 loop_begin;
  u32 loop_end;
  u32 loops_left;  // LOOP_ENDLESS for ever
  u32 cursor;      // the next frame to read
};

// A send: its destination and, on the renderer's side, its levels and filter with the filter's
// state per channel.
struct Send {
  Voice* destination;
  f32 levels[MAX_LEVELS];
  Filter filter;
  f32 low[MAX_CHANNELS];
  f32 band[MAX_CHANNELS];
};

// What changes the voice graph or a voice's queue travels as commands, in order. A voice's
// parameters (frequency ratio, send levels and filters) do not: see Parameters.
enum class Op : u8 { ADD, REMOVE, SUBMIT, START, STOP, EFFECT_PARAMETERS, EFFECT_ENABLED, SYNC };

struct Command {
  Command() : parameters{} {}

  Op op = Op::ADD;
  u8 index = 0;  // of the effect
  bool enabled = false;
  u32 size = 0;  // of effect parameters
  Voice* voice = nullptr;
  union {
    Buffer buffer;
    u8 parameters[MAX_EFFECT_PARAMETERS];
  };
};

// A stretch of the command queue; the main thread links the next one before it publishes a
// command in it.
struct Segment {
  Command commands[SEGMENT_SIZE];
  std::atomic<Segment*> next{nullptr};
  u64 first = 0;  // the count of the commands before it
};

// A voice's parameters as a whole. However often the main thread sets them between two renders,
// the renderer takes only the latest: each voice has three copies, one the main thread writes, one
// handed over (marked FRESH until the renderer takes it) and one the renderer reads, and the
// handover swaps them. So a frame's updates of any number of voices neither queue nor wait.
struct Parameters {
  f32 ratio = 1.f;
  Filter filters[MAX_SENDS];
  f32 levels[MAX_SENDS][MAX_LEVELS] = {};
};
constexpr u32 FRESH = 4;

}  // namespace

class Voice {
public:
  // Fixed when made.
  Kind kind;
  u32 channels;
  u32 stage;
  Format format;
  f32 max_ratio;
  u32 send_count;

  // Main thread only.
  u32 submitted = 0;  // buffers
  u32 senders = 0;    // voices that send to this one
  u64 retired_at = 0;  // the command count after its removal
  Voice* retired_next = nullptr;

  // The three copies of the parameters: `written` is the main thread's, `latest` the one it
  // handed over last (its contents are what the next write starts from), `handed` the index
  // handed over (with FRESH until the renderer takes it), `read` the renderer's.
  Parameters parameters[3];
  u32 written = 0, latest = 1;
  std::atomic<u32> handed{1};
  u32 read_index = 2;

  // Written by the renderer, read by the main thread.
  std::atomic<u32> completed{0};
  std::atomic<u64> frames_played{0};

  // The renderer's alone once the voice was added.
  Voice* next = nullptr;
  bool running = false;
  Send sends[MAX_SENDS];
  // Sources: the queue, the last four frames read (the resampler's window: frames n - 1 to n + 2
  // around the output position n + fraction), frames read so far, and when each finished buffer
  // has been played to its end (a count of frames read).
  Playing queue[MAX_QUEUED_BUFFERS];
  u32 queue_head = 0, queue_count = 0;
  f32 window[4][MAX_CHANNELS] = {};  // a ring: frame n - 1 + k at (window_head + k) % 4
  u32 window_head = 0;
  void (*decode)(const u8* frame, f32* out, u32 channels) = nullptr;
  double fraction = 0.0;
  double step = 1.0;
  bool primed = false;
  u64 read = 0;
  u32 silent = 0;  // frames of silence at the window's end, read with the queue empty
  u64 finishing[MAX_QUEUED_BUFFERS] = {};
  u32 finishing_head = 0, finishing_count = 0;
  // Submixes and the mastering voice: what was sent to it this chunk, channel after channel.
  f32* input = nullptr;
  Effect* effects[MAX_EFFECTS] = {};
  bool effect_enabled[MAX_EFFECTS] = {};
  u32 effect_count = 0;
};

struct Engine::Impl {
  Impl(Allocator& a, u32 r, u32 c) : allocator(a), rate(r), channels(c) {}

  Allocator& allocator;
  u32 rate;
  u32 channels;
  Voice* mastering = nullptr;

  // The command queue, a chain of segments: the main thread writes at `head` in `writing` and
  // publishes it, the renderer reads from `tail` in `reading` and publishes how far it has come;
  // the main thread frees the segments from `oldest` on once the renderer has moved past them.
  Segment* writing = nullptr;
  Segment* oldest = nullptr;
  Segment* reading = nullptr;
  u64 head = 0;
  std::atomic<u64> published{0};
  std::atomic<u64> tail{0};
  bool elsewhere = false;
  Voice* retired = nullptr;  // destroyed, waiting for the renderer to move past them

  // The renderer's voices: sources, then submixes by rising stage.
  Voice* sources = nullptr;
  Voice* submixes = nullptr;
  f32 scratch[MAX_CHANNELS][CHUNK];
  f32 filtered[MAX_CHANNELS][CHUNK];

  Voice* make_voice(Kind kind, u32 voice_channels, const Sends& sends);
  void push(const Command& command);
  void free_read_segments();
  // The main thread's copy of the voice's parameters, holding the latest it handed over.
  Parameters& write_parameters(Voice& v);
  void hand_over(Voice& v);
  // Applies the commands published so far and, unless told not to, the parameters handed over.
  void apply_commands(bool parameters = true);
  void apply(Command& command);
  void apply_parameters(Voice& v);
  void free_released();
  void free_voice(Voice* v);
  u32 send_index(const Voice* v, const Voice* destination) const;

  void render_chunk(f32* out, u32 frames);
  u32 produce(Voice& v, u32 frames);
  bool fetch(Voice& v, f32* frame, u64 read);
  void read_frame(Voice& v);
  void fill_silence(Voice& v);
  void send(Voice& v, f32* const* signal, u32 frames);
};

namespace {

f32 pcm8(const u8* at) { return (f32(at[0]) - 128.f) * (1.f / 128.f); }
f32 pcm16(const u8* at) { return f32(i16(u16(at[0] | at[1] << 8))) * (1.f / 32768.f); }
f32 pcm24(const u8* at) {
  return f32(i32(u32(at[0]) << 8 | u32(at[1]) << 16 | u32(at[2]) << 24) >> 8) * (1.f / 8388608.f);
}
f32 pcm32(const u8* at) {
  return f32(i32(u32(at[0]) | u32(at[1]) << 8 | u32(at[2]) << 16 | u32(at[3]) << 24)) * (1.f / 2147483648.f);
}
f32 float32(const u8* at) {
  f32 value;
  memcpy(&value, at, 4);
  // A NaN or infinity would stay in every filter and reverb it reaches.
  return value - value == 0.f ? value : 0.f;
}

// One frame of interleaved samples into floats.
template <f32 (*SAMPLE)(const u8*), u32 BYTES> void decode_frame(const u8* frame, f32* out, u32 channels) {
  for (u32 c = 0; c < channels; ++c)
    out[c] = SAMPLE(frame + c * BYTES);
}

auto decoder(const Format& f) -> void (*)(const u8*, f32*, u32) {
  if (f.tag == Format::FLOAT)
    return decode_frame<float32, 4>;
  switch (f.bits) {
    case 8: return decode_frame<pcm8, 1>;
    case 16: return decode_frame<pcm16, 2>;
    case 24: return decode_frame<pcm24, 3>;
    default: return decode_frame<pcm32, 4>;
  }
}

// Catmull-Rom through p0..p3 at t in [0, 1) between p1 and p2; exactly p1 at t = 0.
inline f32 cubic(f32 p0, f32 p1, f32 p2, f32 p3, f32 t) {
  return p1 + 0.5f * t * (p2 - p0 + t * (2.f * p0 - 5.f * p1 + 4.f * p2 - p3 + t * (3.f * (p1 - p2) + p3 - p0)));
}

bool readable(const Format& f) {
  if (f.channels < 1 || f.channels > MAX_CHANNELS || f.rate == 0)
    return false;
  const bool bits_ok = f.tag == Format::PCM ? (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32)
                                            : f.tag == Format::FLOAT && f.bits == 32;
  return bits_ok && f.block_align == f.channels * (f.bits / 8);
}

void default_levels(Send& s, u32 sources, u32 destinations) {
  std::fill(s.levels, s.levels + MAX_LEVELS, 0.f);
  for (u32 d = 0; d < destinations; ++d) {
    for (u32 c = 0; c < sources; ++c)
      s.levels[d * sources + c] = sources == 1 || c == d ? 1.f : 0.f;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Main thread

Engine::Engine(Allocator& allocator, u32 rate, u32 channels) : _impl(allocator.make_new<Impl>(allocator, rate, channels)) {
  XASSERT_MSG(channels >= 1 && channels <= MAX_CHANNELS && rate > 0, "An engine mixes 1 to %u channels, not %u",
              MAX_CHANNELS, channels);
  _impl->writing = _impl->oldest = _impl->reading = allocator.make_new<Segment>();
  _impl->mastering = _impl->make_voice(Kind::MASTERING, channels, Sends());
}

Engine::~Engine() {
  Impl& e = *_impl;
  e.elsewhere = false;
  e.apply_commands();
  e.free_released();
  for (Voice* list : {e.sources, e.submixes}) {
    while (list) {
      Voice* next = list->next;
      e.free_voice(list);
      list = next;
    }
  }
  e.free_voice(e.mastering);
  while (e.oldest) {
    Segment* next = e.oldest->next.load(std::memory_order_relaxed);
    e.allocator.make_delete(e.oldest);
    e.oldest = next;
  }
  e.allocator.make_delete(_impl);
}

u32 Engine::rate() const { return _impl->rate; }
u32 Engine::channels() const { return _impl->channels; }
Voice* Engine::mastering_voice() { return _impl->mastering; }

Voice* Engine::Impl::make_voice(Kind kind, u32 voice_channels, const Sends& sends) {
  XASSERT_MSG(sends.count <= MAX_SENDS, "A voice sends to at most %u voices, not %u", MAX_SENDS, sends.count);
  Voice* v = allocator.make_new<Voice>();
  v->kind = kind;
  v->channels = voice_channels;
  v->stage = 0;
  v->format = {};
  v->max_ratio = 1.f;
  v->send_count = kind == Kind::MASTERING ? 0 : sends.count == 0 ? 1 : sends.count;
  for (u32 i = 0; i < v->send_count; ++i) {
    Send& s = v->sends[i];
    s.destination = sends.count == 0 ? mastering : sends.destinations[i];
    XASSERT_MSG(s.destination != nullptr, "A voice sends to a voice that does not exist");
    s.destination->senders++;
    default_levels(s, voice_channels, s.destination->channels);
    s.filter = Filter();
    std::fill(s.low, s.low + MAX_CHANNELS, 0.f);
    std::fill(s.band, s.band + MAX_CHANNELS, 0.f);
    for (Parameters& p : v->parameters) {
      memcpy(p.levels[i], s.levels, sizeof s.levels);
      p.filters[i] = s.filter;
    }
  }
  if (kind != Kind::SOURCE) {
    v->input = static_cast<f32*>(allocator.allocate(u32(sizeof(f32)) * voice_channels * CHUNK, 16));
    std::fill(v->input, v->input + voice_channels * CHUNK, 0.f);
  }
  return v;
}

Voice* Engine::create_source_voice(const Format& format, f32 max_ratio, const Sends& sends) {
  XASSERT_MSG(readable(format), "The mixer cannot read %u-channel samples of tag %u, %u bits, block align %u",
              format.channels, format.tag, format.bits, format.block_align);
  Voice* v = _impl->make_voice(Kind::SOURCE, format.channels, sends);
  v->format = format;
  v->max_ratio = std::clamp(max_ratio, MIN_FREQUENCY_RATIO, MAX_FREQUENCY_RATIO);
  v->step = double(format.rate) / _impl->rate;
  v->decode = decoder(format);
  Command c;
  c.op = Op::ADD;
  c.voice = v;
  _impl->push(c);
  return v;
}

Voice* Engine::create_submix_voice(u32 channels, u32 stage, const Sends& sends, Effect* const* effects,
                                   u32 effect_count) {
  XASSERT_MSG(channels >= 1 && channels <= MAX_CHANNELS, "A submix has 1 to %u channels, not %u", MAX_CHANNELS,
              channels);
  XASSERT_MSG(effect_count <= MAX_EFFECTS, "A submix runs at most %u effects, not %u", MAX_EFFECTS, effect_count);
  for (u32 i = 0; i < sends.count; ++i) {
    const Voice* d = sends.destinations[i];
    XASSERT_MSG(d && (d->kind == Kind::MASTERING || (d->kind == Kind::SUBMIX && d->stage > stage)),
                "A submix of stage %u sends only to submixes of a higher stage or the mastering voice", stage);
  }
  Voice* v = _impl->make_voice(Kind::SUBMIX, channels, sends);
  v->stage = stage;
  v->effect_count = effect_count;
  for (u32 i = 0; i < effect_count; ++i) {
    v->effects[i] = effects[i];
    v->effect_enabled[i] = true;
  }
  Command c;
  c.op = Op::ADD;
  c.voice = v;
  _impl->push(c);
  return v;
}

void Engine::destroy_voice(Voice* v) {
  Impl& e = *_impl;
  XASSERT_MSG(v->kind != Kind::MASTERING, "The mastering voice goes with the engine");
  XASSERT_MSG(v->senders == 0, "A voice that %u voices still send to cannot be destroyed", v->senders);
  for (u32 i = 0; i < v->send_count; ++i)
    v->sends[i].destination->senders--;
  Command c;
  c.op = Op::REMOVE;
  c.voice = v;
  e.push(c);
  v->retired_at = e.head;
  v->retired_next = e.retired;
  e.retired = v;
  // Rendering offline, the removal is applied at once so the voice can go; the other voices'
  // parameters wait for the next render.
  if (!e.elsewhere)
    e.apply_commands(false);
  e.free_released();
}

void Engine::submit_buffer(Voice* v, const Buffer& b) {
  XASSERT_MSG(v->kind == Kind::SOURCE, "Only source voices play buffers");
  XASSERT_MSG(v->submitted - v->completed.load(std::memory_order_acquire) < MAX_QUEUED_BUFFERS,
              "A source voice queues at most %u buffers", MAX_QUEUED_BUFFERS);
  const u32 frames = b.byte_count / v->format.block_align;
  const u64 play_end = b.play_length == 0 ? frames : u64(b.play_begin) + b.play_length;
  XASSERT_MSG(b.play_begin <= frames && play_end <= frames && (b.bytes || frames == 0),
              "The play region %u + %u lies outside the buffer's %u frames", b.play_begin, b.play_length, frames);
  if (b.loop_count > 0) {
    const u64 loop_end = b.loop_length == 0 ? play_end : u64(b.loop_begin) + b.loop_length;
    XASSERT_MSG(b.play_begin <= b.loop_begin && b.loop_begin < loop_end && loop_end <= play_end,
                "The loop region %u + %u lies outside the play region %u + %u", b.loop_begin, b.loop_length,
                b.play_begin, b.play_length);
  }
  v->submitted++;
  Command c;
  c.op = Op::SUBMIT;
  c.voice = v;
  c.buffer = b;
  _impl->push(c);
}

void Engine::start(Voice* v) {
  Command c;
  c.op = Op::START;
  c.voice = v;
  _impl->push(c);
}

void Engine::stop(Voice* v) {
  Command c;
  c.op = Op::STOP;
  c.voice = v;
  _impl->push(c);
}

void Engine::set_frequency_ratio(Voice* v, f32 ratio) {
  _impl->write_parameters(*v).ratio = std::clamp(ratio, MIN_FREQUENCY_RATIO, v->max_ratio);
  _impl->hand_over(*v);
}

VoiceState Engine::state(const Voice* v) const {
  return {v->submitted - v->completed.load(std::memory_order_acquire), v->frames_played.load(std::memory_order_relaxed)};
}

u32 Engine::Impl::send_index(const Voice* v, const Voice* destination) const {
  u32 send = 0;
  while (send < v->send_count && v->sends[send].destination != destination)
    ++send;
  if (!XCHECK_MSG(send < v->send_count, "The voice does not send to that voice"))
    return 0;
  return send;
}

void Engine::set_output_matrix(Voice* v, Voice* destination, u32 sources, u32 destinations, const f32* levels) {
  XASSERT_MSG(sources == v->channels && destinations == destination->channels,
              "A %u x %u matrix for a send from %u to %u channels", sources, destinations, v->channels,
              destination->channels);
  const u32 send = _impl->send_index(v, destination);
  memcpy(_impl->write_parameters(*v).levels[send], levels, sizeof(f32) * sources * destinations);
  _impl->hand_over(*v);
}

void Engine::set_output_filter(Voice* v, Voice* destination, const Filter& filter) {
  const u32 send = _impl->send_index(v, destination);
  Filter& f = _impl->write_parameters(*v).filters[send];
  f.frequency = std::clamp(filter.frequency, 0.f, 1.f);
  f.one_over_q = std::clamp(filter.one_over_q, 1e-3f, 1.5f);
  _impl->hand_over(*v);
}

void Engine::set_effect_parameters(Voice* v, u32 effect, const void* parameters, u32 size) {
  XASSERT_MSG(effect < v->effect_count && size <= MAX_EFFECT_PARAMETERS,
              "Parameters of %u bytes for effect %u of a voice with %u", size, effect, v->effect_count);
  Command c;
  c.op = Op::EFFECT_PARAMETERS;
  c.voice = v;
  c.index = u8(effect);
  c.size = size;
  memcpy(c.parameters, parameters, size);
  _impl->push(c);
}

void Engine::set_effect_enabled(Voice* v, u32 effect, bool enabled) {
  XASSERT_MSG(effect < v->effect_count, "Effect %u of a voice with %u", effect, v->effect_count);
  Command c;
  c.op = Op::EFFECT_ENABLED;
  c.voice = v;
  c.index = u8(effect);
  c.enabled = enabled;
  _impl->push(c);
}

Effect* Engine::make_reverb(u32 channels) { return _impl->allocator.make_new<Reverb>(_impl->allocator, _impl->rate, channels); }

void Engine::set_rendered_elsewhere(bool elsewhere) { _impl->elsewhere = elsewhere; }

void Engine::synchronize() {
  Impl& e = *_impl;
  // The renderer takes the voices' parameters as it applies the commands: one more command makes
  // it take those handed over before this call.
  Command c;
  c.op = Op::SYNC;
  c.voice = e.mastering;
  e.push(c);
  if (!e.elsewhere)
    e.apply_commands();
  while (e.tail.load(std::memory_order_acquire) < e.head)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  e.free_released();
}

void Engine::Impl::push(const Command& command) {
  if (head - writing->first == SEGMENT_SIZE) {
    free_read_segments();
    Segment* next = allocator.make_new<Segment>();
    next->first = head;
    writing->next.store(next, std::memory_order_release);
    writing = next;
  }
  writing->commands[head - writing->first] = command;
  ++head;
  published.store(head, std::memory_order_release);
}

void Engine::Impl::free_read_segments() {
  // The renderer moves to the next segment as it reads its first command, so a segment is done
  // with once the renderer has applied a command past it.
  const u64 done = tail.load(std::memory_order_acquire);
  while (oldest != writing && done > oldest->first + SEGMENT_SIZE) {
    Segment* next = oldest->next.load(std::memory_order_relaxed);
    allocator.make_delete(oldest);
    oldest = next;
  }
}

Parameters& Engine::Impl::write_parameters(Voice& v) {
  // Only what the voice's sends use: a copy of each send's matrix, not of the largest one.
  Parameters& to = v.parameters[v.written];
  const Parameters& from = v.parameters[v.latest];
  to.ratio = from.ratio;
  for (u32 i = 0; i < v.send_count; ++i) {
    to.filters[i] = from.filters[i];
    memcpy(to.levels[i], from.levels[i], sizeof(f32) * v.channels * v.sends[i].destination->channels);
  }
  return to;
}

void Engine::Impl::hand_over(Voice& v) {
  const u32 before = v.handed.exchange(v.written | FRESH, std::memory_order_acq_rel);
  v.latest = v.written;
  v.written = before & ~FRESH;
}

void Engine::Impl::free_released() {
  free_read_segments();
  const u64 done = tail.load(std::memory_order_acquire);
  for (Voice** at = &retired; *at;) {
    Voice* v = *at;
    if (v->retired_at <= done) {
      *at = v->retired_next;
      free_voice(v);
    } else {
      at = &v->retired_next;
    }
  }
}

void Engine::Impl::free_voice(Voice* v) {
  for (u32 i = 0; i < v->effect_count; ++i)
    allocator.make_delete(v->effects[i]);
  allocator.deallocate(v->input);
  allocator.make_delete(v);
}

// ---------------------------------------------------------------------------------------------
// Rendering thread

void Engine::Impl::apply_commands(bool parameters) {
  const u64 end = published.load(std::memory_order_acquire);
  for (u64 at = tail.load(std::memory_order_relaxed); at < end; ++at) {
    if (at - reading->first == SEGMENT_SIZE)
      reading = reading->next.load(std::memory_order_acquire);
    apply(reading->commands[at - reading->first]);
  }
  for (Voice* list : {sources, submixes}) {
    for (Voice* v = list; v && parameters; v = v->next)
      apply_parameters(*v);
  }
  tail.store(end, std::memory_order_release);
}

void Engine::Impl::apply_parameters(Voice& v) {
  if (!(v.handed.load(std::memory_order_acquire) & FRESH))
    return;
  v.read_index = v.handed.exchange(v.read_index, std::memory_order_acq_rel) & ~FRESH;
  const Parameters& p = v.parameters[v.read_index];
  if (v.kind == Kind::SOURCE)
    v.step = double(p.ratio) * v.format.rate / rate;
  for (u32 i = 0; i < v.send_count; ++i) {
    Send& s = v.sends[i];
    memcpy(s.levels, p.levels[i], sizeof(f32) * v.channels * s.destination->channels);
    s.filter = p.filters[i];
  }
}

void Engine::Impl::apply(Command& c) {
  Voice& v = *c.voice;
  switch (c.op) {
    case Op::ADD: {
      Voice** list = v.kind == Kind::SOURCE ? &sources : &submixes;
      if (v.kind == Kind::SUBMIX) {
        while (*list && (*list)->stage <= v.stage)
          list = &(*list)->next;
      }
      v.next = *list;
      *list = &v;
      // Submixes always run: they carry what was sent to them and their effects' tails.
      v.running = v.kind == Kind::SUBMIX;
      break;
    }
    case Op::REMOVE:
      for (Voice** list = v.kind == Kind::SOURCE ? &sources : &submixes; *list; list = &(*list)->next) {
        if (*list == &v) {
          *list = v.next;
          break;
        }
      }
      break;
    case Op::SUBMIT: {
      Playing& p = v.queue[(v.queue_head + v.queue_count++) % MAX_QUEUED_BUFFERS];
      const Buffer& b = c.buffer;
      p.buffer = b;
      const u32 frames = b.byte_count / v.format.block_align;
      p.play_end = b.play_length == 0 ? frames : b.play_begin + b.play_length;
      p.loops_left = b.loop_count;
      p.loop_begin = b.loop_begin;
      p.loop_end = b.loop_length == 0 ? p.play_end : b.loop_begin + b.loop_length;
      p.cursor = b.play_begin;
      if (v.primed && v.silent > 0)
        fill_silence(v);
      break;
    }
    case Op::START:
      v.running = true;
      break;
    case Op::STOP:
      v.running = false;
      break;
    case Op::EFFECT_PARAMETERS:
      v.effects[c.index]->set_parameters(c.parameters, c.size);
      break;
    case Op::EFFECT_ENABLED:
      v.effect_enabled[c.index] = c.enabled;
      break;
    case Op::SYNC:
      break;
  }
}

void Engine::render(f32* out, u32 frames) {
  Impl& e = *_impl;
#if defined(__SSE__)
  // Denormals flushed to zero while mixing: a reverb's tail fading into them would otherwise cost
  // many times a normal sample.
  const unsigned int control = _mm_getcsr();
  _mm_setcsr(control | 0x8040);
#endif
  e.apply_commands();
  while (frames > 0) {
    const u32 n = std::min(frames, CHUNK);
    e.render_chunk(out, n);
    out += n * e.channels;
    frames -= n;
  }
#if defined(__SSE__)
  _mm_setcsr(control);
#endif
}

void Engine::Impl::render_chunk(f32* out, u32 frames) {
  for (Voice* v = submixes; v; v = v->next)
    std::fill(v->input, v->input + v->channels * CHUNK, 0.f);
  std::fill(mastering->input, mastering->input + channels * CHUNK, 0.f);

  f32* signal[MAX_CHANNELS];
  for (u32 c = 0; c < MAX_CHANNELS; ++c)
    signal[c] = scratch[c];
  for (Voice* v = sources; v; v = v->next) {
    if (v->running && produce(*v, frames) > 0)
      send(*v, signal, frames);
  }
  for (Voice* v = submixes; v; v = v->next) {
    for (u32 c = 0; c < v->channels; ++c)
      signal[c] = v->input + c * CHUNK;
    for (u32 i = 0; i < v->effect_count; ++i) {
      if (v->effect_enabled[i])
        v->effects[i]->process(signal, v->channels, frames);
    }
    send(*v, signal, frames);
  }
  for (u32 i = 0; i < frames; ++i) {
    for (u32 c = 0; c < channels; ++c)
      out[i * channels + c] = mastering->input[c * CHUNK + i];
  }
}

// The next frame of the queue into `frame`, honouring play and loop regions; false once the queue
// is empty. `read` is the count of reads that this frame makes: a buffer counts as played once the
// output position has passed its last frame, three reads later.
bool Engine::Impl::fetch(Voice& v, f32* frame, u64 read) {
  while (v.queue_count > 0) {
    Playing& p = v.queue[v.queue_head];
    if (p.loops_left > 0 && p.cursor == p.loop_end) {
      p.cursor = p.loop_begin;
      if (p.loops_left != LOOP_ENDLESS)
        --p.loops_left;
    }
    const bool has_frame = p.cursor < p.play_end;
    if (has_frame) {
      v.decode(static_cast<const u8*>(p.buffer.bytes) + u64(p.cursor) * v.format.block_align, frame, v.channels);
      ++p.cursor;
    }
    const bool loops_again = p.loops_left > 0 && p.loop_end == p.play_end;
    if (p.cursor == p.play_end && !loops_again) {
      v.finishing[(v.finishing_head + v.finishing_count++) % MAX_QUEUED_BUFFERS] = has_frame ? read + 3 : 0;
      v.queue_head = (v.queue_head + 1) % MAX_QUEUED_BUFFERS;
      --v.queue_count;
    }
    if (has_frame)
      return true;
  }
  return false;
}

// The next frame into the window's last place, the others moving down; silence once the queue is
// empty.
void Engine::Impl::read_frame(Voice& v) {
  v.window_head = (v.window_head + 1) & 3;
  f32* last = v.window[(v.window_head + 3) & 3];
  ++v.read;
  if (fetch(v, last, v.read)) {
    v.silent = 0;
  } else {
    std::fill(last, last + v.channels, 0.f);
    v.silent = std::min(v.silent + 1, 4u);
  }
}

// A buffer queued while the window already holds silence read past the last one: its frames take
// the places of that silence, so that it follows the last buffer without a gap.
void Engine::Impl::fill_silence(Voice& v) {
  u32 j = 4 - std::min(v.silent, 3u);
  for (; j < 4; ++j) {
    if (!fetch(v, v.window[(v.window_head + j) & 3], v.read - (3 - j)))
      break;
  }
  v.silent = 4 - j;
}

// Resamples the voice's next `frames` output frames into the scratch channels; returns how many
// carry sound (the rest are silent).
u32 Engine::Impl::produce(Voice& v, u32 frames) {
  u32 i = 0;
  for (; i < frames; ++i) {
    while (v.finishing_count > 0 && v.read >= v.finishing[v.finishing_head]) {
      v.finishing_head = (v.finishing_head + 1) % MAX_QUEUED_BUFFERS;
      --v.finishing_count;
      v.completed.fetch_add(1, std::memory_order_release);
    }
    if (!v.primed) {
      if (v.queue_count == 0)
        break;
      std::fill(v.window[(v.window_head + 3) & 3], v.window[(v.window_head + 3) & 3] + v.channels, 0.f);
      v.fraction = 0.0;
      v.silent = 0;
      for (u32 k = 0; k < 3; ++k)
        read_frame(v);
      v.primed = true;
    } else if (v.queue_count == 0 && v.finishing_count == 0) {
      // Played out: the next buffer starts from silence.
      v.primed = false;
      break;
    }
    const f32 t = f32(v.fraction);
    const f32* p0 = v.window[v.window_head];
    const f32* p1 = v.window[(v.window_head + 1) & 3];
    const f32* p2 = v.window[(v.window_head + 2) & 3];
    const f32* p3 = v.window[(v.window_head + 3) & 3];
    for (u32 c = 0; c < v.channels; ++c)
      scratch[c][i] = cubic(p0[c], p1[c], p2[c], p3[c], t);
    v.fraction += v.step;
    while (v.fraction >= 1.0) {
      read_frame(v);
      v.fraction -= 1.0;
    }
  }
  if (i == 0)
    return 0;
  for (u32 c = 0; c < v.channels; ++c)
    std::fill(scratch[c] + i, scratch[c] + frames, 0.f);
  v.frames_played.store(v.frames_played.load(std::memory_order_relaxed) + i, std::memory_order_relaxed);
  return i;
}

// Adds the voice's channels to each destination through the send's filter and levels.
void Engine::Impl::send(Voice& v, f32* const* signal, u32 frames) {
  for (u32 k = 0; k < v.send_count; ++k) {
    Send& s = v.sends[k];
    const f32* from[MAX_CHANNELS];
    for (u32 c = 0; c < v.channels; ++c)
      from[c] = signal[c];
    if (s.filter.frequency < 1.f) {
      // The state-variable low-pass, one recurrence per sample.
      const f32 f = s.filter.frequency, q = s.filter.one_over_q;
      for (u32 c = 0; c < v.channels; ++c) {
        f32 low = s.low[c], band = s.band[c];
        for (u32 i = 0; i < frames; ++i) {
          low += f * band;
          const f32 high = signal[c][i] - low - q * band;
          band += f * high;
          filtered[c][i] = low;
        }
        s.low[c] = low;
        s.band[c] = band;
        from[c] = filtered[c];
      }
    }
    Voice& d = *s.destination;
    for (u32 dc = 0; dc < d.channels; ++dc) {
      f32* to = d.input + dc * CHUNK;
      for (u32 c = 0; c < v.channels; ++c) {
        const f32 level = s.levels[dc * v.channels + c];
        if (level == 0.f)
          continue;
        for (u32 i = 0; i < frames; ++i)
          to[i] += level * from[c][i];
      }
    }
  }
}

}  // namespace tundra::audio
