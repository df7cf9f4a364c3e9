// What one second of sound costs to mix and what a sound costs to compile, against peers doing
// the same work:
// - 64 positioned stereo voices of a sound world with its reverb, one second at 48 kHz rendered
//   offline, against OpenAL Soft's loopback device rendering 64 positioned (spatialized) stereo
//   sources with an EFX reverb send each, one second at 48 kHz;
// - our cubic resampler (one voice, 44,100 to 48,000 Hz, one second) against libsamplerate's
//   SRC_LINEAR and SRC_SINC_FASTEST converting the same second;
// - the "wav" compiler on a 10 MB WAV file in memory against libsndfile opening the same bytes
//   through its virtual I/O and reading every frame;
// - one update of a sound world of 1,000 and of 4,000 positioned mono voices, every voice moved
//   first, while another thread renders as an output device does, against OpenAL Soft moving as
//   many spatialized sources while another thread renders its loopback device.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <AL/efx.h>
#include <samplerate.h>
#include <sndfile.h>

#include "application/sound/sound_world.h"
#include "application/sound/wav_resource.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/system_allocator.h"
#include "platform/audio/audio.h"

namespace tundra {
namespace {

constexpr u32 RATE = 48000, SOURCE_RATE = 44100, VOICES = 64, DEVICE_FRAMES = 512;

// One second of a stereo sound at 44.1 kHz: two detuned sines, as 16-bit frames.
std::vector<i16> stereo_second() {
  std::vector<i16> v(SOURCE_RATE * 2);
  for (u32 i = 0; i < SOURCE_RATE; ++i) {
    v[i * 2] = i16(12000 * std::sin(2 * M_PI * 441.0 * i / SOURCE_RATE));
    v[i * 2 + 1] = i16(12000 * std::sin(2 * M_PI * 882.0 * i / SOURCE_RATE));
  }
  return v;
}

// A RIFF WAVE file of 16-bit frames, stereo unless told otherwise.
std::string wav_file(const std::vector<i16>& frames, u16 channels = 2) {
  auto u32le = [](u32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16le = [](u16 v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  const std::string data(reinterpret_cast<const char*>(frames.data()), frames.size() * 2);
  const std::string fmt = u16le(1) + u16le(channels) + u32le(SOURCE_RATE) + u32le(SOURCE_RATE * 2 * channels) +
                          u16le(u16(2 * channels)) + u16le(16);
  const std::string chunks = "fmt " + u32le(16) + fmt + "data" + u32le(u32(data.size())) + data;
  return "RIFF" + u32le(u32(4 + chunks.size())) + "WAVE" + chunks;
}

// Where voice i stands: on rings around the listener, within the range of 50.
Matrix4x4 pose_of(u32 i) {
  const f32 angle = f32(i) * 0.61f, distance = 2.f + f32(i % 16) * 2.5f;
  Matrix4x4 m = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, distance * std::sin(angle), distance * std::cos(angle),
                  f32(i % 3), 1}};
  return m;
}

void sound_world_64_voices(benchmark::State& state) {
  const std::string file = wav_file(stereo_second());
  u32 size = 0;
  void* wav = wav_resource::compile_bytes(file.data(), u32(file.size()), *default_allocator(), size, "bench.wav");
  audio::Engine engine(*default_allocator(), RATE, 2);
  {
    SoundWorld world(engine);
    for (u32 i = 0; i < VOICES; ++i) {
      const u32 id = world.play(*static_cast<const WavResource*>(wav), true);
      world.set_position(id, pose_of(i));
    }
    world.update();
    std::vector<f32> out(DEVICE_FRAMES * 2);
    for (auto _ : state) {
      for (u32 done = 0; done < RATE; done += DEVICE_FRAMES)
        engine.render(out.data(), DEVICE_FRAMES);
      benchmark::DoNotOptimize(out.data());
    }
  }
  default_allocator()->deallocate(wav);
}
BENCHMARK(sound_world_64_voices)->Unit(benchmark::kMillisecond);

template <class F> F al_function(const char* name) { return reinterpret_cast<F>(alGetProcAddress(name)); }

// A loopback device rendering stereo floats at RATE, with its context current and one more
// attribute; null (the benchmark skipped) when OpenAL has none.
ALCdevice* open_loopback_context(benchmark::State& state, ALCint attribute, ALCint value,
                                 LPALCRENDERSAMPLESSOFT& render) {
  auto open_loopback = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
  render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
  if (!open_loopback || !render) {
    state.SkipWithError("OpenAL has no loopback device");
    return nullptr;
  }
  ALCdevice* device = open_loopback(nullptr);
  const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT,
                               ALC_FREQUENCY, ALCint(RATE), attribute, value, 0};
  alcMakeContextCurrent(alcCreateContext(device, attributes));
  return device;
}

void close_loopback_context(ALCdevice* device) {
  ALCcontext* context = alcGetCurrentContext();
  alcMakeContextCurrent(nullptr);
  alcDestroyContext(context);
  alcCloseDevice(device);
}

void openal_loopback_64_sources(benchmark::State& state) {
  LPALCRENDERSAMPLESSOFT render = nullptr;
  ALCdevice* device = open_loopback_context(state, ALC_MAX_AUXILIARY_SENDS, 1, render);
  if (!device)
    return;

  auto gen_slots = al_function<LPALGENAUXILIARYEFFECTSLOTS>("alGenAuxiliaryEffectSlots");
  auto delete_slots = al_function<LPALDELETEAUXILIARYEFFECTSLOTS>("alDeleteAuxiliaryEffectSlots");
  auto slot_i = al_function<LPALAUXILIARYEFFECTSLOTI>("alAuxiliaryEffectSloti");
  auto gen_effects = al_function<LPALGENEFFECTS>("alGenEffects");
  auto delete_effects = al_function<LPALDELETEEFFECTS>("alDeleteEffects");
  auto effect_i = al_function<LPALEFFECTI>("alEffecti");
  auto effect_f = al_function<LPALEFFECTF>("alEffectf");
  ALuint slot = 0, effect = 0;
  gen_effects(1, &effect);
  effect_i(effect, AL_EFFECT_TYPE, AL_EFFECT_REVERB);
  effect_f(effect, AL_REVERB_DECAY_TIME, 2.91f);
  gen_slots(1, &slot);
  slot_i(slot, AL_EFFECTSLOT_EFFECT, ALint(effect));

  const std::vector<i16> frames = stereo_second();
  ALuint buffer = 0;
  alGenBuffers(1, &buffer);
  alBufferData(buffer, AL_FORMAT_STEREO16, frames.data(), ALsizei(frames.size() * 2), ALsizei(SOURCE_RATE));
  ALuint sources[VOICES];
  alGenSources(VOICES, sources);
  for (u32 i = 0; i < VOICES; ++i) {
    const Matrix4x4 p = pose_of(i);
    alSourcei(sources[i], AL_BUFFER, ALint(buffer));
    alSourcei(sources[i], AL_LOOPING, AL_TRUE);
    alSourcei(sources[i], AL_SOURCE_SPATIALIZE_SOFT, AL_TRUE);
    // OpenAL's axes: x right, y up, -z ahead.
    alSource3f(sources[i], AL_POSITION, p.v[12], p.v[14], -p.v[13]);
    alSourcef(sources[i], AL_MAX_DISTANCE, 50.f);
    alSource3i(sources[i], AL_AUXILIARY_SEND_FILTER, ALint(slot), 0, AL_FILTER_NULL);
  }
  alSourcePlayv(VOICES, sources);
  std::vector<f32> out(DEVICE_FRAMES * 2);
  for (auto _ : state) {
    for (u32 done = 0; done < RATE; done += DEVICE_FRAMES)
      render(device, out.data(), DEVICE_FRAMES);
    benchmark::DoNotOptimize(out.data());
  }
  alDeleteSources(VOICES, sources);
  alDeleteBuffers(1, &buffer);
  delete_slots(1, &slot);
  delete_effects(1, &effect);
  close_loopback_context(device);
}
BENCHMARK(openal_loopback_64_sources)->Unit(benchmark::kMillisecond);

std::vector<f32> mono_second() {
  std::vector<f32> v(SOURCE_RATE);
  for (u32 i = 0; i < SOURCE_RATE; ++i)
    v[i] = f32(0.5 * std::sin(2 * M_PI * 1000.0 * i / SOURCE_RATE));
  return v;
}

void resample_cubic(benchmark::State& state) {
  const std::vector<f32> in = mono_second();
  audio::Engine engine(*default_allocator(), RATE, 1);
  audio::Voice* voice = engine.create_source_voice({audio::Format::FLOAT, 1, SOURCE_RATE, 4, 32}, 1.f, audio::Sends());
  audio::Buffer b;
  b.bytes = in.data();
  b.byte_count = u32(in.size() * 4);
  b.loop_count = audio::LOOP_ENDLESS;
  engine.submit_buffer(voice, b);
  engine.start(voice);
  std::vector<f32> out(RATE);
  for (auto _ : state) {
    engine.render(out.data(), RATE);
    benchmark::DoNotOptimize(out.data());
  }
  engine.destroy_voice(voice);
}
BENCHMARK(resample_cubic)->Unit(benchmark::kMicrosecond);

void resample_libsamplerate(benchmark::State& state, int converter) {
  const std::vector<f32> in = mono_second();
  std::vector<f32> out(RATE + 64);
  int error = 0;
  SRC_STATE* src = src_new(converter, 1, &error);
  for (auto _ : state) {
    src_reset(src);
    SRC_DATA data = {};
    data.data_in = in.data();
    data.input_frames = long(in.size());
    data.data_out = out.data();
    data.output_frames = long(out.size());
    data.src_ratio = double(RATE) / SOURCE_RATE;
    data.end_of_input = 1;
    src_process(src, &data);
    benchmark::DoNotOptimize(out.data());
  }
  src_delete(src);
}
BENCHMARK_CAPTURE(resample_libsamplerate, linear, SRC_LINEAR)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(resample_libsamplerate, sinc_fastest, SRC_SINC_FASTEST)->Unit(benchmark::kMicrosecond);

// About 10 MB: 59.5 seconds of 16-bit stereo at 44.1 kHz.
std::string ten_megabytes() {
  const std::vector<i16> second = stereo_second();
  std::vector<i16> frames;
  for (u32 i = 0; i < 59; ++i)
    frames.insert(frames.end(), second.begin(), second.end());
  frames.insert(frames.end(), second.begin(), second.begin() + second.size() / 2);
  return wav_file(frames);
}

// Into the engine's default allocator, whose page allocator keeps a freed block this large mapped
// for the next request, and into the system allocator: both, like libsndfile's buffer below, reuse
// the memory of the last iteration.
void wav_compile_10mb(benchmark::State& state, bool system) {
  const std::string file = ten_megabytes();
  SystemAllocator system_allocator(nullptr);
  Allocator& a = system ? static_cast<Allocator&>(system_allocator) : *default_allocator();
  for (auto _ : state) {
    u32 size = 0;
    void* block = wav_resource::compile_bytes(file.data(), u32(file.size()), a, size, "bench.wav");
    benchmark::DoNotOptimize(block);
    a.deallocate(block);
  }
  state.SetBytesProcessed(i64(state.iterations()) * i64(file.size()));
}
BENCHMARK_CAPTURE(wav_compile_10mb, default_allocator, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(wav_compile_10mb, system_allocator, true)->Unit(benchmark::kMicrosecond);

struct Memory {
  const std::string* bytes;
  sf_count_t at;
};

void libsndfile_read_10mb(benchmark::State& state) {
  const std::string file = ten_megabytes();
  SF_VIRTUAL_IO io = {};
  io.get_filelen = [](void* m) { return sf_count_t(static_cast<Memory*>(m)->bytes->size()); };
  io.seek = [](sf_count_t offset, int whence, void* m) {
    Memory& mem = *static_cast<Memory*>(m);
    mem.at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? mem.at + offset : sf_count_t(mem.bytes->size()) + offset;
    return mem.at;
  };
  io.read = [](void* to, sf_count_t count, void* m) {
    Memory& mem = *static_cast<Memory*>(m);
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, sf_count_t(mem.bytes->size()) - mem.at));
    memcpy(to, mem.bytes->data() + mem.at, size_t(n));
    mem.at += n;
    return n;
  };
  io.write = [](const void*, sf_count_t, void*) { return sf_count_t(0); };
  io.tell = [](void* m) { return static_cast<Memory*>(m)->at; };
  for (auto _ : state) {
    Memory mem = {&file, 0};
    SF_INFO info = {};
    SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &mem);
    // Left as malloc hands it over, as the compiler leaves its block: the samples fill it.
    std::unique_ptr<i16[]> frames(new i16[size_t(info.frames) * size_t(info.channels)]);
    sf_readf_short(sf, frames.get(), info.frames);
    benchmark::DoNotOptimize(frames.get());
    sf_close(sf);
  }
  state.SetBytesProcessed(i64(state.iterations()) * i64(file.size()));
}
BENCHMARK(libsndfile_read_10mb)->Unit(benchmark::kMicrosecond);

// One second of a mono sound at 44.1 kHz as 16-bit frames.
std::vector<i16> mono16_second() {
  std::vector<i16> v(SOURCE_RATE);
  for (u32 i = 0; i < SOURCE_RATE; ++i)
    v[i] = i16(12000 * std::sin(2 * M_PI * 441.0 * i / SOURCE_RATE));
  return v;
}

// Renders `render` every 512 frames' time (about 10.7 ms at 48 kHz) on its own thread, as an output
// device asks for its buffers, until it goes.
class DeviceThread {
public:
  template <class F> explicit DeviceThread(F render) : _thread([this, render] {
    while (!_stop.load(std::memory_order_acquire)) {
      render();
      std::this_thread::sleep_for(std::chrono::microseconds(1000000 * DEVICE_FRAMES / RATE));
    }
  }) {}
  ~DeviceThread() {
    _stop.store(true, std::memory_order_release);
    _thread.join();
  }

private:
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

void sound_world_update_positioned(benchmark::State& state) {
  const u32 voices = u32(state.range(0));
  const std::vector<i16> mono = mono16_second();
  const std::string file = wav_file(mono, 1);
  u32 size = 0;
  void* wav = wav_resource::compile_bytes(file.data(), u32(file.size()), *default_allocator(), size, "bench.wav");
  audio::Engine engine(*default_allocator(), RATE, 2);
  engine.set_rendered_elsewhere(true);
  {
    SoundWorld world(engine);
    std::vector<u32> ids;
    for (u32 i = 0; i < voices; ++i) {
      ids.push_back(world.play(*static_cast<const WavResource*>(wav), true));
      world.set_position(ids.back(), pose_of(i));
    }
    world.update();
    std::vector<f32> out(DEVICE_FRAMES * 2);
    DeviceThread device([&] { engine.render(out.data(), DEVICE_FRAMES); });
    u32 step = 0;
    for (auto _ : state) {
      ++step;
      for (u32 i = 0; i < voices; ++i) {
        Matrix4x4 p = pose_of(i);
        p.v[14] += 0.01f * f32(step % 100);
        world.set_position(ids[i], p);
      }
      world.update();
    }
  }
  // The device is gone: this thread applies what is left.
  engine.set_rendered_elsewhere(false);
  engine.synchronize();
  default_allocator()->deallocate(wav);
}
BENCHMARK(sound_world_update_positioned)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void openal_update_positioned(benchmark::State& state) {
  const u32 voices = u32(state.range(0));
  LPALCRENDERSAMPLESSOFT render = nullptr;
  ALCdevice* device = open_loopback_context(state, ALC_MONO_SOURCES, ALCint(voices), render);
  if (!device)
    return;
  const std::vector<i16> frames = mono16_second();
  ALuint buffer = 0;
  alGenBuffers(1, &buffer);
  alBufferData(buffer, AL_FORMAT_MONO16, frames.data(), ALsizei(frames.size() * 2), ALsizei(SOURCE_RATE));
  std::vector<ALuint> sources(voices);
  alGenSources(ALsizei(voices), sources.data());
  if (alGetError() != AL_NO_ERROR) {
    state.SkipWithError("OpenAL made fewer sources");
  } else {
    for (u32 i = 0; i < voices; ++i) {
      const Matrix4x4 p = pose_of(i);
      alSourcei(sources[i], AL_BUFFER, ALint(buffer));
      alSourcei(sources[i], AL_LOOPING, AL_TRUE);
      alSource3f(sources[i], AL_POSITION, p.v[12], p.v[14], -p.v[13]);
      alSourcef(sources[i], AL_MAX_DISTANCE, 50.f);
    }
    alSourcePlayv(ALsizei(voices), sources.data());
    {
      std::vector<f32> out(DEVICE_FRAMES * 2);
      DeviceThread rendering([&] { render(device, out.data(), DEVICE_FRAMES); });
      u32 step = 0;
      for (auto _ : state) {
        ++step;
        for (u32 i = 0; i < voices; ++i) {
          const Matrix4x4 p = pose_of(i);
          alSource3f(sources[i], AL_POSITION, p.v[12], p.v[14] + 0.01f * f32(step % 100), -p.v[13]);
        }
      }
    }
    alDeleteSources(ALsizei(voices), sources.data());
  }
  alDeleteBuffers(1, &buffer);
  close_loopback_context(device);
}
BENCHMARK(openal_update_positioned)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tundra
