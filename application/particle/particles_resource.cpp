#include "application/particle/particles_resource.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "application/particle/billboard_visualizer.h"
#include "application/particle/initializers.h"
#include "application/particle/simulators.h"
#include "foundation/config/simplified_json.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"

namespace tundra {

namespace {

constexpr u32 BILLBOARD = 0;

// The channel count of a cloud record is capped: its size table has 16 entries.
void add_channels(const DynamicConfigValue& cloud, const char* key, u32 size, CloudRecord& r,
                  ChannelRegistry& channels, KindCompileContext& c) {
  const DynamicConfigValue& names = c.member(cloud, key);
  const u32 n = c.array_size(names);
  for (u32 i = 0; i < n; ++i) {
    const String& name = c.at(names, i).to_string();
    if (r.channels.count == CloudChannels::MAX_CHANNELS) {
      c.assertion("cr.channels.n <= 16", "Too many channels");
      return;
    }
    if (channels.has(name)) {
      c.refuse("two channels are named \"%s\"", name.c_str());
      return;
    }
    channels.add(name, r.channels.stride, size);
    r.channels.sizes[r.channels.count++] = u8(size);
    r.channels.stride += size;
  }
}

void compile_transform(const DynamicConfigValue& cloud, f32* m, KindCompileContext& c) {
  const DynamicConfigValue& offset = c.member(cloud, "offset");
  if (!offset.is_array()) {
    const f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    memcpy(m, identity, sizeof identity);
    return;
  }
  f32 e[5];
  for (u32 i = 0; i < 5; ++i)
    e[i] = c.at(offset, i).to_float();
  const f32 ca = std::cos(e[3]), sa = std::sin(e[3]), cb = std::cos(e[4]), sb = std::sin(e[4]);
  const f32 rows[16] = {ca * cb, ca * sb, -sa, 0, -sb, cb, 0, 0, sa * cb, sa * sb, ca, 0, e[0], e[1], e[2], 1};
  memcpy(m, rows, sizeof rows);
}

u32 capacity(const DynamicConfigValue& cloud, KindCompileContext& c) {
  const DynamicConfigValue& value = c.member(cloud, "capacity");
  const f64 n = value.is_integer() ? f64(value.to_integer()) : std::trunc(f64(value.to_float()));
  if (!(n >= 0 && n <= particles_resource::MAX_CAPACITY)) {
    c.refuse("\"capacity\" %.9g is outside 0 to %u", n, particles_resource::MAX_CAPACITY);
    return 0;
  }
  return u32(n);
}

// The emitter object of the cloud as a simulator of the given type, when `selected`.
u32 compile_emitter(const DynamicConfigValue& emitter, const char* type, Vector<u8>& out, KindCompileContext& c) {
  DynamicConfigValue copy(emitter);
  copy[String("type")].set_string(type);
  return simulators::compile(copy, out, c);
}

}  // namespace

namespace cloud {

void compile(const DynamicConfigValue& cloud, Vector<u8>& out, KindCompileContext& c) {
  c.kind = "";
  CloudRecord r{};
  r.capacity = capacity(cloud, c);
  ChannelRegistry channels(*c.allocator);
  add_channels(cloud, "vector3_channels", VECTOR3_CHANNEL, r, channels, c);
  add_channels(cloud, "float_channels", FLOAT_CHANNEL, r, channels, c);
  channels.sort();
  c.channels = &channels;
  compile_transform(cloud, r.transform, c);

  const u32 at = out.size();
  particle_tools::append_value(out, r);

  const DynamicConfigValue& initializer_list = c.member(cloud, "initializers");
  r.initializer_count = c.array_size(initializer_list);
  r.initializer_offset = out.size() - at;
  for (u32 i = 0; i < r.initializer_count; ++i)
    initializers::compile(c.at(initializer_list, i), out, c);

  const DynamicConfigValue& simulator_list = c.member(cloud, "simulators");
  r.simulator_count = c.array_size(simulator_list);
  r.simulator_offset = out.size() - at;
  u64 state = 0;
  for (u32 i = 0; i < r.simulator_count; ++i)
    state += simulators::compile(c.at(simulator_list, i), out, c);
  const DynamicConfigValue& emitter = c.member(cloud, "emitter");
  if (c.member(emitter, "rate").to_float(0.0f) > 0.0f) {
    state += compile_emitter(emitter, "rate_emitter", out, c);
    ++r.simulator_count;
  }
  if (c.array_size(c.member(emitter, "bursts")) > 0) {
    state += compile_emitter(emitter, "burst_emitter", out, c);
    ++r.simulator_count;
  }
  // A cloud instance holds capacity particles and the state: its size must stay within 32 bits.
  c.kind = "";
  const u64 particles = u64(r.channels.stride) * r.capacity;
  if (particles + state > particles_resource::MAX_CLOUD_BYTES) {
    c.refuse("%u particles of %u bytes and %llu bytes of simulator state exceed %llu bytes", r.capacity,
             r.channels.stride, static_cast<unsigned long long>(state),
             static_cast<unsigned long long>(particles_resource::MAX_CLOUD_BYTES));
    state = 0;
  }
  r.simulator_state_size = u32(state);

  const DynamicConfigValue& visualizer_list = c.member(cloud, "visualizers");
  r.visualizer_count = c.array_size(visualizer_list);
  r.visualizer_offset = out.size() - at;
  for (u32 i = 0; i < r.visualizer_count; ++i) {
    const DynamicConfigValue& visualizer = c.at(visualizer_list, i);
    const String& type = c.member(visualizer, "type").to_string();
    if (type != String("billboard")) {
      c.error("Unknown visualizer %s", type.c_str());
      break;
    }
    particle_tools::append_value(out, BILLBOARD);
    BillboardVisualizer::compile(visualizer, out, c);
  }
  r.size = out.size() - at;
  memcpy(out.data() + at, &r, sizeof r);
  c.channels = nullptr;
}

}  // namespace cloud

namespace particles_resource {

void* compile_effect(const char* text, u32 length, Allocator& allocator, u32& out_size, const char* source) {
  out_size = 0;
  TempAllocator scratch;
  DynamicConfigValue root(scratch);
  parse_simplified_json(text, text + length, root);
  KindCompileContext c(scratch, source, 0);

  const DynamicConfigValue& life_time = c.member(root, "life_time");
  const f32 life = life_time.to_float(FLT_MAX);
  const DynamicConfigValue& clouds = c.member(root, "clouds");
  c.cloud_count = c.array_size(clouds);

  Vector<u8> out(scratch);
  particle_tools::append_value(out, life);
  particle_tools::append_value(out, c.cloud_count);
  for (u32 i = 0; i < c.cloud_count; ++i) {
    c.cloud = i;
    cloud::compile(c.at(clouds, i), out, c);
  }
  if (c.failed())
    return nullptr;
  void* block = allocator.allocate(out.size(), 4);
  memcpy(block, out.data(), out.size());
  out_size = out.size();
  return block;
}

void compile(DataCompileParams& params, CompileOutput& out) {
  u32 size = 0;
  const char* text = params.read(&size);
  out.data = compile_effect(text, size, params.allocator(), out.size, params.source_path().c_str());
}

}  // namespace particles_resource
}  // namespace tundra
