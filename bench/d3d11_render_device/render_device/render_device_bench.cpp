// The render device against its peers, each measured in the same run:
// - a resource context making and then releasing 10,000 vertex streams through the device,
//   against the same 10,000 buffers made and released with bare gpu calls;
// - a handle lookup (two array reads) against std::unordered_map from handle to entry;
// - a state-cache hit against hashing the description into std::unordered_map;
// - 1,000 appends to a dynamic vertex buffer against the raw no-overwrite maps of the same bytes.
// Run headless: SDL_VIDEODRIVER=offscreen LP_NUM_THREADS=2.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "d3d11_render_device/d3d_context.h"
#include "d3d11_render_device/d3d_render_device.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "engine/renderer/render_messages.h"
#include "engine/renderer/render_resource_context.h"
#include "foundation/memory/system_allocator.h"
#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"

namespace tundra {
namespace {

// Pairs each benchmark of a device path with a peer that takes a bare gpu or standard-library
// route over equal inputs. Those that need a device get it from setup(), which builds one at its
// first call and hands the same one to every later caller. Inputs are prepared before the timed
// loop, and the streams and buffers that a benchmark makes are released again, because the device
// outlives it. The two unordered_map peers touch no device.
struct Setup {
  SystemAllocator system{nullptr};
  D3DRenderDevice* device = nullptr;

  Setup() {
    device = system.make_new<D3DRenderDevice>(nullptr, system);
    device->initialize(DeviceSettings{0, 0, 1, 0, false});
  }
};

// The benchmarks call this ahead of their timed loop, so building the device is not counted in any
// result.
Setup& setup() {
  static Setup s;
  return s;
}

constexpr u32 STREAMS = 10000;
constexpr u32 VERTEX_BYTES = 48;

void streams_through_context(benchmark::State& state) {
  Setup& s = setup();
  Vector<u8> bytes(s.system);
  bytes.resize(VERTEX_BYTES);
  std::vector<VertexStream> streams(STREAMS);
  for (VertexStream& v : streams) {
    v.count = 4;
    v.stride = VERTEX_BYTES / 4;
    v.stream_type = geometry::DATA;
    // All streams share this one vector, whose 48 bytes match count * stride = 4 * 12. It lives
    // through the loop because each iteration makes the streams anew.
    v.data.holder = &bytes;
  }
  for (auto _ : state) {
    RenderResourceContext* make = s.device->create_resource_context();
    for (VertexStream& v : streams)
      make->alloc(v.header);
    s.device->update_resources(1, &make);
    s.device->release_resource_context(make);
    // A second context carries the releases, after the first has been applied, so each iteration
    // gives back the streams it made and the next one starts without them.
    RenderResourceContext* drop = s.device->create_resource_context();
    for (VertexStream& v : streams)
      drop->release(v.header);
    s.device->update_resources(1, &drop);
    s.device->release_resource_context(drop);
  }
  state.SetItemsProcessed(state.iterations() * STREAMS);
}

void streams_bare_gpu(benchmark::State& state) {
  Setup& s = setup();
  gpu::Device& device = *s.device->device();
  u8 bytes[VERTEX_BYTES] = {};
  std::vector<gpu::Buffer*> buffers(STREAMS);
  gpu::BufferDesc desc{};
  desc.byte_width = VERTEX_BYTES;
  desc.bind_flags = gpu::BIND_VERTEX_BUFFER;
  const gpu::SubresourceData initial{bytes, 0, 0};
  for (auto _ : state) {
    // Taken by reference, so that the new buffer's pointer lands in the vector for the release
    // loop. All 10,000 are made before the first is released, the same order as in the context
    // path.
    for (gpu::Buffer*& b : buffers)
      device.create_buffer(desc, &initial, &b);
    for (gpu::Buffer* b : buffers)
      b->release();
  }
  state.SetItemsProcessed(state.iterations() * STREAMS);
}

// A power of two, so the timed loops can wrap their index with a mask.
constexpr u32 LOOKUP_HANDLES = 4096;

// Handles of every other index, as a mix of live and released resources leaves them.
std::vector<u32> lookup_handles() {
  std::vector<u32> handles;
  // The type sits above the low INDEX_BITS and the index within them. i = 3 gives index 6; the
  // last, 8190, must still fit there or it would change the type.
  for (u32 i = 0; i < LOOKUP_HANDLES; ++i)
    handles.push_back(RenderResource::VERTEX_STREAM << RenderResource::INDEX_BITS | (i * 2));
  return handles;
}

void handle_lookup_manager(benchmark::State& state) {
  Setup& s = setup();
  D3DResourceManager& manager = *s.device->resource_manager();
  const std::vector<u32> handles = lookup_handles();
  std::vector<VertexStream> streams(LOOKUP_HANDLES);
  for (u32 i = 0; i < LOOKUP_HANDLES; ++i) {
    streams[i].header.render_resource_handle = handles[i];
    streams[i].stream_type = geometry::DATA;
    streams[i].buffer_kind = STREAM_CPU_DATA;  // no device buffer needed
    manager.create(streams[i].header, nullptr);
  }
  u32 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager.vertex_buffer(handles[i]));
    // After the last handle, 4095 + 1 = 4096 and 4096 & 4095 = 0, so the walk starts over.
    i = (i + 1) & (LOOKUP_HANDLES - 1);
  }
  // The streams end with this function but the manager does not, so their entries are released
  // here, outside the timing.
  for (VertexStream& v : streams)
    manager.release(v.header);
}

void handle_lookup_unordered_map(benchmark::State& state) {
  const std::vector<u32> handles = lookup_handles();
  std::vector<D3DBufferEntry> entries(LOOKUP_HANDLES);
  std::unordered_map<u32, D3DBufferEntry*> map;
  for (u32 i = 0; i < LOOKUP_HANDLES; ++i)
    map[handles[i]] = &entries[i];
  u32 i = 0;
  for (auto _ : state) {
    // No check against end(): each handle probed was inserted above.
    benchmark::DoNotOptimize(map.find(handles[i])->second);
    i = (i + 1) & (LOOKUP_HANDLES - 1);
  }
}

constexpr u32 STATES = 64;

std::vector<gpu::RasterizerDesc> rasterizer_descs() {
  std::vector<gpu::RasterizerDesc> descs(STATES);
  for (u32 i = 0; i < STATES; ++i) {
    memset(&descs[i], 0, sizeof descs[i]);  // the peer hashes every byte, padding included
    descs[i].fill_mode = gpu::FILL_SOLID;
    descs[i].cull_mode = gpu::CullMode(1 + i % 3);
    // The bias alone makes the 64 descriptions distinct, as the cull mode only cycles through 1, 2
    // and 3: i = 5 gives mode 3 with bias 5.
    descs[i].depth_bias = i32(i);
    descs[i].depth_clip_enable = true;
  }
  return descs;
}

void state_cache_hit(benchmark::State& state) {
  Setup& s = setup();
  D3DResourceManager& manager = *s.device->resource_manager();
  const std::vector<gpu::RasterizerDesc> descs = rasterizer_descs();
  // Asks for each description once beforehand, so the timed calls only repeat earlier requests.
  for (const gpu::RasterizerDesc& d : descs)
    manager.rasterizer_state(d);
  u32 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager.rasterizer_state(descs[i]));
    i = (i + 1) & (STATES - 1);
  }
}

struct DescriptionHash {
  size_t operator()(const gpu::RasterizerDesc& d) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(&d), sizeof d));
  }
};
// Compares the same bytes the hash reads, so keys that compare equal also hash equal, as
// unordered_map requires.
struct DescriptionEqual {
  bool operator()(const gpu::RasterizerDesc& a, const gpu::RasterizerDesc& b) const {
    return memcmp(&a, &b, sizeof a) == 0;
  }
};

void state_hashed_description(benchmark::State& state) {
  const std::vector<gpu::RasterizerDesc> descs = rasterizer_descs();
  std::unordered_map<gpu::RasterizerDesc, u32, DescriptionHash, DescriptionEqual> map;
  for (u32 i = 0; i < STATES; ++i)
    map[descs[i]] = i;
  u32 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(descs[i])->second);
    i = (i + 1) & (STATES - 1);
  }
}

constexpr u32 APPENDS = 1000;
// One append is 16 * 32 = 512 bytes, so an iteration writes 512,000.
constexpr u32 APPEND_VERTICES = 16, APPEND_STRIDE = 32;

void appends_dynamic_buffer(benchmark::State& state) {
  Setup& s = setup();
  D3DContext& context = *s.device->immediate_executor();
  static u8 data[APPEND_VERTICES * APPEND_STRIDE];
  D3DBufferEntry entry;
  entry._data = data;
  entry._count = APPEND_VERTICES;
  entry._stride_or_format = APPEND_STRIDE;
  entry._cpu_only = true;
  for (auto _ : state) {
    // Starts each run of 1,000 appends afresh, as the raw peer does by discarding at its first
    // map.
    context.reset_dynamic_buffers();
    for (u32 i = 0; i < APPENDS; ++i)
      benchmark::DoNotOptimize(context.vertex_buffer().append(entry));
  }
  state.SetItemsProcessed(state.iterations() * APPENDS);
}

void appends_raw_maps(benchmark::State& state) {
  Setup& s = setup();
  gpu::Device& device = *s.device->device();
  gpu::DeviceContext& context = *s.device->immediate_context();
  static u8 data[APPEND_VERTICES * APPEND_STRIDE];
  constexpr u32 bytes = APPEND_VERTICES * APPEND_STRIDE;
  // Room for exactly one iteration: the last append starts at 511,488 and ends at the buffer's
  // end, 512,000.
  gpu::BufferDesc desc{APPENDS * bytes, gpu::USAGE_DYNAMIC, gpu::BIND_VERTEX_BUFFER, gpu::CPU_ACCESS_WRITE, 0, 0};
  gpu::Buffer* buffer = nullptr;
  device.create_buffer(desc, nullptr, &buffer);
  for (auto _ : state) {
    for (u32 i = 0; i < APPENDS; ++i) {
      gpu::MappedSubresource mapped{};
      const gpu::WrittenRange range{i * bytes, (i + 1) * bytes};
      // The discard at i = 0 gives fresh storage, so offsets the GPU may still be reading from the
      // previous iteration can be reused. The later maps promise not to touch data already
      // written, which holds because each i writes only its own 512 bytes; i = 2 covers 1024 up to
      // 1536.
      context.map(buffer, 0, i ? gpu::MAP_WRITE_NO_OVERWRITE : gpu::MAP_WRITE_DISCARD, 0, &mapped, &range);
      memcpy(static_cast<u8*>(mapped.data) + i * bytes, data, bytes);
      context.unmap(buffer, 0);
    }
  }
  buffer->release();
  state.SetItemsProcessed(state.iterations() * APPENDS);
}

BENCHMARK(streams_through_context)->Unit(benchmark::kMillisecond);
BENCHMARK(streams_bare_gpu)->Unit(benchmark::kMillisecond);
// The lookup and state benchmarks keep the default nanoseconds, since one iteration is a single
// lookup.
BENCHMARK(handle_lookup_manager);
BENCHMARK(handle_lookup_unordered_map);
BENCHMARK(state_cache_hit);
BENCHMARK(state_hashed_description);
BENCHMARK(appends_dynamic_buffer)->Unit(benchmark::kMicrosecond);
BENCHMARK(appends_raw_maps)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tundra

BENCHMARK_MAIN();
