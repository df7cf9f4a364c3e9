// The render device's parallel dispatch against its serial immediate path, each measured in the
// same run on the same frame: a clearing scope and 10,000 batches of two shaders, each batch with
// its own copy of the constants. On the recording backend (no GPU: what recording, replaying and
// executing cost on the CPU) and on the headless GL driver (end to end, finished on the GPU), in
// parts on 1, 2, 4 and 8 pool threads besides the render thread, which helps. Also cutting 10,000
// sorted entries into parts against sorting them, and the parts' recording alone on 0 to 8 pool
// threads.
// Run headless: SDL_VIDEODRIVER=offscreen LP_NUM_THREADS=2.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/support/thread_pool_main.h"
#include "d3d11_render_device/d3d_context.h"
#include "d3d11_render_device/d3d_parallel_dispatch.h"
#include "d3d11_render_device/d3d_render_device.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/shader.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "foundation/thread/workload.h"
#include "platform/gpu/gl/gl_functions.h"
#include "platform/gpu/recording/recording_device.h"
#include "tests/d3d11_render_device/device/recording_backend.h"
#include "tests/support/compiled_shader_library.h"
#include "tests/support/shader_library_builder.h"

namespace tundra {
namespace {

constexpr u32 BATCHES = 10000, GRID = 100, FRAME_SIZE = 256;
constexpr u32 FLAT = 0, FLAT_BLEND = 1;  // compiled shaders of the test library, in its order

u32 handle(u32 type, u32 index) { return type << RenderResource::INDEX_BITS | index; }

const std::string& library_bytes(Allocator& a) {
  static const std::string bytes = [&] {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tundra_parallel_dispatch_bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "source");
    const std::filesystem::path from = std::filesystem::path(TEST_DATA_DIR) / "d3d11_render_device";
    for (const char* file : {"scenes.shaders", "scenes.shader_source"})
      std::filesystem::copy_file(from / file, dir / "source" / file);
    std::string out = test::compile_shader_library((dir / "source").string(), (dir / "data").string(), "scenes.shaders", a);
    std::filesystem::remove_all(dir);
    return out;
  }();
  return bytes;
}

// A device (over the recording backend or GL) with a pool of `workers` threads besides this one,
// and the frame recorded once into a render context, dispatched again at every iteration.
struct Frame {
  Frame(bool gl, u32 workers)
      : backend(system), pool(workers, *bench::registry, *bench::profiler), jobs(pool), library(system), layers(system),
        commands(system) {
    pool.add_thread(u32(current_thread_id()));
    render_globals::init(system);
    device = gl ? system.make_new<D3DRenderDevice>(&jobs, system) : system.make_new<D3DRenderDevice>(&jobs, system, backend);
    device->initialize(DeviceSettings{0, 0, 1, 0, false});
    D3DResourceManager& manager = *device->resource_manager();
    test::read_stored(library_bytes(system), library, system);
    for (u32 i : {FLAT, FLAT_BLEND}) {
      CompiledShader& s = library._shaders[i];
      s.programs = &library._programs[i];
      s._passes[0].pass_keys[0] = u64(1) << render_sorting::HIGH_PASS_SHIFT;
      shaders[i] = system.make_new<Shader>(nullptr, system);
      shaders[i]->_program = &s;
      shaders[i]->render_resource_handle = handle(RenderResource::SHADER, 10 + i);
      manager.create(*shaders[i], nullptr);
      data[i] = shaders[i]->create_data(nullptr);
    }
    target.render_resource_handle = handle(RenderResource::RENDER_TARGET, 1);
    target.image = {texture_format::R8G8B8A8, IMAGE_2D, FRAME_SIZE, FRAME_SIZE, 1, 1};
    manager.create(target.header(), nullptr);
    const f32 cell = 2.f / GRID;
    const f32 triangle[9] = {-1, -1, 0.5f, -1 + cell, -1, 0.5f, -1, -1 + cell, 0.5f};
    stream.header.render_resource_handle = handle(RenderResource::VERTEX_STREAM, 2);
    stream.count = 3;
    stream.stride = 12;
    stream.stream_type = geometry::DATA;
    manager.create(stream.header, triangle);
    declaration.header.render_resource_handle = handle(RenderResource::VERTEX_DECLARATION, 3);
    declaration.elements[0] = {0, 2, 0, 0, 0, {}};
    declaration.element_count = 1;
    manager.create(declaration.header, nullptr);

    commands.set_layer_configuration(&layers, nullptr);
    commands.begin_state_scope(0);
    commands.set_render_target(0, &target);
    commands.clear(CLEAR_COLOR);
    commands.end_state_scope();
    Batch b(system);
    b.resources.push_back({RenderResource::VERTEX_STREAM, stream.header.render_resource_handle});
    b.resources.push_back({RenderResource::VERTEX_DECLARATION, declaration.header.render_resource_handle});
    b.primitive_count = 1;
    b.vertex_count = 3;
    b.copy_constants = true;
    for (u32 i = 0; i < BATCHES; ++i) {
      const u32 s = i % 8 == 0 ? FLAT_BLEND : FLAT;
      const VariableLocation color = ShaderInstance::find_variable("c_object", "color", *data[s]);
      const VariableLocation offset = ShaderInstance::find_variable("c_object", "offset", *data[s]);
      const f32 c[4] = {f32(i % 7) / 6.f, f32(i % 5) / 4.f, 1.f, 0.5f};
      const f32 at[4] = {f32(i % GRID) * cell, f32(i / GRID % GRID) * cell, 0.f, 0.f};
      memcpy(color.values + color.offset, c, 16);
      memcpy(offset.values + offset.offset, at, 16);
      commands.render(b, ShaderInstanceEntry{shaders[s], data[s]}, u64(i + 1) << 20);
    }
  }
  ~Frame() {
    D3DResourceManager& manager = *device->resource_manager();
    manager.release(stream.header);
    manager.release(declaration.header);
    manager.release(target.header());
    for (u32 i : {FLAT, FLAT_BLEND}) {
      shaders[i]->release_data(data[i]);
      manager.release(*shaders[i]);
      system.make_delete(shaders[i]);
    }
    system.make_delete(device);
    render_globals::shutdown();
  }

  void finish(bool gl) {
    if (gl)
      gpu::gl::Finish();
    else
      backend.device->clear_calls();
  }

  void run(benchmark::State& state, bool parallel, bool gl) {
    render_globals::render_caps()[String("use_deferred_contexts")].set_bool(parallel);
    RenderContext* list[] = {&commands};
    // Once untimed: what the first frame makes (pipelines, layouts, pooled contexts, the log's
    // room) is made once in a program's life.
    device->dispatch(1, list);
    finish(gl);
    for (auto _ : state) {
      device->dispatch(1, list);
      finish(gl);
    }
    state.SetItemsProcessed(state.iterations() * BATCHES);
  }

  SystemAllocator system{nullptr};
  test::RecordingBackend backend;
  ThreadPool pool;
  JobManager jobs;
  D3DRenderDevice* device = nullptr;
  ShaderLibrary library;
  LayerConfiguration layers;
  Shader* shaders[2] = {};
  ShaderData* data[2] = {};
  RenderTarget target;
  VertexStream stream;
  VertexDeclaration declaration;
  RenderContext commands;
};

// Argument 0: 0 recording backend, 1 GL; argument 1: pool threads besides the render thread.
void dispatch_serial(benchmark::State& state) {
  Frame frame(state.range(0) == 1, 0);
  frame.run(state, false, state.range(0) == 1);
}

void dispatch_in_parts(benchmark::State& state) {
  Frame frame(state.range(0) == 1, u32(state.range(1)));
  frame.run(state, true, state.range(0) == 1);
}

// The recording alone, on the recording backend: the frame's parts recorded on deferred contexts
// by the pool as the dispatch records them, the lists closed and dropped without being played
// back. Argument: pool threads besides the render thread; with 0 the render thread records every
// part itself, the peer the others scale against.
void record_in_parts(benchmark::State& state) {
  Frame frame(false, u32(state.range(0)));
  D3DRenderDevice& device = *frame.device;
  Vector<SortEntry> merged(frame.system);
  RenderContext* list[] = {&frame.commands};
  RenderDevice::merge_command_list(merged, 1, list);
  sort_entries(merged.data(), merged.data() + merged.size());
  const u32 n = merged.size();
  Workload workload("parallel_dispatch_job", 0);
  workload.set_kernel(parallel_dispatch_job);
  workload.set_count(n);
  workload.streams().set_input(DISPATCH_ENTRIES, {merged.data(), n, sizeof(SortEntry)});
  const WorkloadSplit split(workload);
  DispatchParts parts(frame.system);
  find_part_starts(merged.data(), n, split.chunk_size(), parts);
  update_stream_entries(*device.resource_manager(), n, merged.data());
  std::vector<PartRecording> recordings;
  std::vector<gpu::DeviceContext*> deferred(parts.count());
  for (u32 i = 0; i < parts.count(); ++i) {
    recordings.push_back({parts.pieces.data() + parts.starts[i].first_piece, parts.starts[i].piece_count});
    device.device()->create_deferred_context(0, &deferred[i]);
  }
  std::vector<D3DContext*> contexts(parts.count());
  workload.streams().set_input(DISPATCH_CONTEXTS, {contexts.data(), parts.count(), sizeof(D3DContext*)}, true);
  workload.streams().set_input(DISPATCH_STARTS, {recordings.data(), parts.count(), sizeof(PartRecording)}, true);
  for (auto _ : state) {
    for (u32 i = 0; i < parts.count(); ++i) {
      contexts[i] = frame.system.make_new<D3DContext>(*device.device(), *device.resource_manager(), frame.system);
      contexts[i]->_device_context = deferred[i];
      contexts[i]->_stream_entries_updated = true;
    }
    frame.jobs.wait(frame.jobs.run(workload, &split));
    for (D3DContext* c : contexts) {
      c->flush_input_layouts();
      frame.system.make_delete(c);
    }
  }
  for (gpu::DeviceContext* c : deferred)
    c->release();
  merged.set_capacity(0);
  state.SetItemsProcessed(state.iterations() * BATCHES);
}

// 10,000 entries, one scope every 100 as a frame's layers give them.
std::vector<SortEntry> entries() {
  std::vector<SortEntry> out(BATCHES);
  std::mt19937 random(7);
  for (u32 i = 0; i < BATCHES; ++i)
    out[i] = SortEntry{i64(random() >> 1), nullptr, 0, 0, i % 100 == 0};
  return out;
}

void start_entries(benchmark::State& state) {
  SystemAllocator system(nullptr);
  std::vector<SortEntry> sorted = entries();
  sort_entries(sorted.data(), sorted.data() + sorted.size());
  Workload workload("parallel_dispatch_job", 0);
  workload.set_count(BATCHES);
  const WorkloadSplit split(workload);
  DispatchParts parts(system);
  for (auto _ : state) {
    find_part_starts(sorted.data(), BATCHES, split.chunk_size(), parts);
    benchmark::DoNotOptimize(parts.starts.data());
  }
  state.SetItemsProcessed(state.iterations() * BATCHES);
}

void sort_itself(benchmark::State& state) {
  const std::vector<SortEntry> unsorted = entries();
  std::vector<SortEntry> work(unsorted.size());
  for (auto _ : state) {
    std::copy(unsorted.begin(), unsorted.end(), work.begin());
    sort_entries(work.data(), work.data() + work.size());
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * BATCHES);
}

BENCHMARK(dispatch_serial)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(dispatch_in_parts)
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(record_in_parts)->DenseRange(0, 2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(start_entries)->Unit(benchmark::kMicrosecond);
BENCHMARK(sort_itself)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tundra

TUNDRA_BENCHMARK_MAIN_WITH_THREAD_POOLS()
