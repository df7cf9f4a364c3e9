#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "d3d11_render_device/d3d_context.h"
#include "d3d11_render_device/d3d_parallel_dispatch.h"
#include "d3d11_render_device/d3d_render_device.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "d3d11_render_device/d3d_shader.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/shader.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "foundation/thread/workload.h"
#include "platform/gpu/stage_blob.h"
#include "tests/d3d11_render_device/device/recording_backend.h"
#include "tests/d3d11_render_device/parallel/thread_allocator_made.h"
#include "tests/foundation/thread/thread_fixture.h"
#include "tests/d3d11_render_device/device/device_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/patience.h"
#include "tests/support/shader_library_builder.h"

namespace tundra::test {
namespace {

constexpr u32 TEXTURE_WIDTH = 1024;

// The order in which the parts of a frame of copies close their command lists, with part 0 (the
// one that copies texel 0) held back until every other part has closed its list.
struct PartOrder {
  std::atomic<u32> others_done{0};
  u32 others = 0;
  std::mutex lock;
  std::vector<u32> finished;  // part 0 as 0, the others as 1

  void closing(bool part_zero) {
    if (part_zero) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(i64(test::PATIENCE_SECONDS));
      while (others_done.load() < others && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    }
  }
  void closed(bool part_zero) {
    {
      std::lock_guard<std::mutex> guard(lock);
      finished.push_back(part_zero ? 0 : 1);
    }
    if (!part_zero)
      others_done.fetch_add(1);
  }
};

// A recording device whose deferred contexts report to a PartOrder, while one is set, as they
// close their command lists.
class OrderedDevice final : public gpu::RecordingDevice {
public:
  using RecordingDevice::RecordingDevice;

  gpu::Result create_deferred_context(u32, gpu::DeviceContext** out) override {
    *out = allocator().make_new<Context>(*this);
    count_live(gpu::ObjectKind::DEFERRED_CONTEXT);
    return gpu::OK;
  }

  std::atomic<PartOrder*> order{nullptr};

private:
  class Context final : public gpu::DeferredContext {
  public:
    explicit Context(OrderedDevice& device) : DeferredContext(device), _device(device) {}
    void copy_subresource_region(gpu::Resource* dst, u32 dst_subresource, u32 x, u32 y, u32 z, gpu::Resource* src,
                                 u32 src_subresource, const gpu::Box* box) override {
      _copies_texel_zero |= box && box->left == 0;
      DeferredContext::copy_subresource_region(dst, dst_subresource, x, y, z, src, src_subresource, box);
    }
    gpu::Result finish_command_list(bool restore, gpu::CommandList** out) override {
      const bool part_zero = _copies_texel_zero;
      _copies_texel_zero = false;
      PartOrder* order = _device.order.load();
      if (order)
        order->closing(part_zero);
      const gpu::Result result = DeferredContext::finish_command_list(restore, out);
      if (order)
        order->closed(part_zero);
      return result;
    }

  private:
    OrderedDevice& _device;
    bool _copies_texel_zero = false;
  };
};

// A render device over the recording backend with a job manager of two pool threads besides this
// one, and three wide textures that copies move single texels between: a copy's box names its
// entry, so the replayed calls show the order entries ran in.
class ParallelDeviceTest : private ThreadAllocatorMade, public ThreadTest {
protected:
  void SetUp() override {
    backend.make_device = [this](Allocator& a, gpu::FeatureLevel level) {
      ordered = a.make_new<OrderedDevice>(a, level);
      return ordered;
    };
    render_globals::init(allocator);
    layers = allocator.make_new<LayerConfiguration>(allocator);
    pool = allocator.make_new<ThreadPool>(2, registry, profiler);
    pool->add_thread(u32(current_thread_id()));
    jobs = allocator.make_new<JobManager>(*pool);
    device = allocator.make_new<D3DRenderDevice>(jobs, allocator, backend);
    device->initialize(DeviceSettings{0, 0, 1, 0, false});
    for (u32 i = 0; i < 3; ++i) {
      textures[i].render_resource_handle = i;  // type code 0: textures
      textures[i].image = {texture_format::R8G8B8A8, IMAGE_2D, TEXTURE_WIDTH, 1, 1, 1};
      device->resource_manager()->create(textures[i].header(), nullptr);
    }
  }
  void TearDown() override {
    for (Texture& t : textures)
      device->resource_manager()->release(t.header());
    for (Shader* s : shaders) {
      device->resource_manager()->release(*s);
      allocator.make_delete(s);
    }
    shaders.set_capacity(0);
    allocator.make_delete(device);
    allocator.make_delete(jobs);
    allocator.make_delete(pool);
    if (library)
      allocator.make_delete(library);
    if (layers)
      allocator.make_delete(layers);
    render_globals::shutdown();
    EXPECT_EQ(backend.live_objects, 0);
    ThreadTest::TearDown();
  }

  void use_deferred_contexts(bool on) { render_globals::render_caps()[String("use_deferred_contexts")].set_bool(on); }

  // n copies of single texels into texture 0, entry i sorted by key i and copying texel i.
  void copies(RenderContext& context, u32 n) {
    for (u32 i = 0; i < n; ++i) {
      const CopyRegion region{i, 0, 0, i + 1, 1, 1};
      context.copy_resource(textures[0].header(), textures[1 + i % 2].header(), i, &region);
    }
  }
  void context_copy(RenderContext& context, const CopyRegion& region, u64 key) {
    context.copy_resource(textures[0].header(), textures[1].header(), key, &region);
  }
  // Dispatches what fill writes into one render context; the calls the device made.
  template <class Fill> std::string frame(Fill fill) {
    RenderContext* context = device->alloc_context();
    context->set_layer_configuration(layers, nullptr);
    fill(*context);
    backend.device->clear_calls();
    device->dispatch(1, &context);
    device->release_context(context);
    return backend.device->calls(allocator).c_str();
  }
  // The lines of the log that begin with prefix.
  static std::string only(const std::string& log, const std::string& prefix) {
    std::string out;
    for (size_t at = 0; at < log.size();) {
      const size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end - at);
      if (line.compare(0, prefix.size(), prefix) == 0)
        out += line + "\n";
      at = end == std::string::npos ? log.size() : end + 1;
    }
    return out;
  }
  static u32 lines(const std::string& text) { return u32(std::count(text.begin(), text.end(), '\n')); }

  // A shader of one pass with a vertex and a pixel stage, created on the device.
  Shader& shader() {
    library = allocator.make_new<ShaderLibraryBuilder>(allocator);
    CompiledShader& compiled = library->shader("s", {"a"});
    compiled._passes[0].pass_keys[0] = u64(1) << render_sorting::HIGH_PASS_SHIFT;
    ShaderLibrary& lib = library->finish();
    ShaderProgram& program = (*lib._shaders[0].programs)[0];
    for (auto [slot, kind, text] : {std::tuple{STAGE_SLOT_VERTEX, gpu::ShaderStageKind::VERTEX, "vs s"},
                                    std::tuple{STAGE_SLOT_PIXEL, gpu::ShaderStageKind::PIXEL, "ps s"}}) {
      gpu::StageBlob blob(allocator);
      blob.stage = kind;
      blob.glsl = String(allocator, text);
      program.stages[slot].bytecode.clear();
      gpu::write_stage_blob(blob, program.stages[slot].bytecode);
    }
    Shader* s = allocator.make_new<Shader>(nullptr, allocator);
    s->_program = &lib._shaders[0];
    s->render_resource_handle = RenderResource::SHADER << RenderResource::INDEX_BITS | 10;
    device->resource_manager()->create(*s, nullptr);
    shaders.push_back(s);
    return *s;
  }

  LogCapture log;
  RecordingBackend backend{allocator};
  OrderedDevice* ordered = nullptr;  // the backend's device
  ThreadPool* pool = nullptr;
  JobManager* jobs = nullptr;
  D3DRenderDevice* device = nullptr;
  Texture textures[3] = {Texture(RenderResource::TEXTURE), Texture(RenderResource::TEXTURE),
                         Texture(RenderResource::TEXTURE)};
  ShaderLibraryBuilder* library = nullptr;
  LayerConfiguration* layers = nullptr;
  Vector<Shader*> shaders{allocator};
};

// Frames of different sizes: the parts' lists are executed in part order although part 0 closes
// its list last, so the copies replay in key order as a serial frame makes them; the pool keeps
// as many deferred contexts as the largest frame needed, and an empty frame records nothing.
TEST_F(ParallelDeviceTest, ListsPlayBackInPartOrderOnPooledContexts) {
  const struct {
    u32 entries, parts, pool;
  } frames[] = {{45, 3, 3}, {30, 2, 3}, {0, 0, 3}, {1000, 20, 20}, {19, 1, 20}};
  for (const auto& f : frames) {
    SCOPED_TRACE(f.entries);
    use_deferred_contexts(false);
    const std::string serial = frame([&](RenderContext& c) { copies(c, f.entries); });
    PartOrder order;
    order.others = f.parts ? f.parts - 1 : 0;
    ordered->order = &order;
    use_deferred_contexts(true);
    const std::string parallel = frame([&](RenderContext& c) { copies(c, f.entries); });
    ordered->order = nullptr;

    EXPECT_EQ(only(parallel, "copy_subresource_region"), only(serial, "copy_subresource_region"));
    EXPECT_EQ(lines(only(parallel, "copy_subresource_region")), f.entries);
    EXPECT_EQ(lines(only(parallel, "execute_command_list")), f.parts);
    EXPECT_EQ(device->deferred_context_pool_size(), f.pool);
    ASSERT_EQ(order.finished.size(), f.parts);
    EXPECT_EQ(std::count(order.finished.begin(), order.finished.end(), 0u), f.parts ? 1 : 0);
    if (f.parts > 1) {
      EXPECT_EQ(order.finished.back(), 0u);
    }
  }
}

// A serial frame after a parallel one sets its pass states and shaders again: the command lists
// left the immediate context cleared.
TEST_F(ParallelDeviceTest, ASerialFrameAfterAParallelOneBindsAgain) {
  Shader& s = shader();
  const auto draw = [&](RenderContext& c) {
    Batch b(allocator);
    b.primitive_count = 1;
    b.vertex_count = 3;
    c.render(b, ShaderInstanceEntry{&s, nullptr}, 0);
  };
  use_deferred_contexts(false);
  const std::string first = frame(draw);
  EXPECT_NE(first.find("set_shader vertex"), std::string::npos) << first;
  EXPECT_EQ(frame(draw), "draw 3 0\n") << "the cache holds across serial frames";
  use_deferred_contexts(true);
  const std::string parallel = frame(draw);
  EXPECT_NE(parallel.find("set_shader vertex"), std::string::npos) << parallel;
  use_deferred_contexts(false);
  EXPECT_EQ(frame(draw), first);
}

// A hundred frames of 300 entries on two pool threads, every other one serial: stream
// updates, copies and draws from a CPU-data stream (appended to each part's own dynamic buffer)
// and from a device stream that grows in the first frame; every frame replays its copies and
// draws as the serial frame makes them. The run the thread sanitizer watches.
TEST_F(ParallelDeviceTest, AHundredFramesReplayTheirCopiesAndDrawsInOrder) {
  Shader& s = shader();
  D3DResourceManager& manager = *device->resource_manager();
  Vector<u8> cpu(allocator), grown(allocator);
  cpu.resize(3 * 12);
  grown.resize(3 * 12);
  VertexStream streams[2];
  for (u32 i = 0; i < 2; ++i) {
    streams[i].header.render_resource_handle = RenderResource::VERTEX_STREAM << RenderResource::INDEX_BITS | (20 + i);
    streams[i].count = 3;
    streams[i].stride = 12;
    streams[i].stream_type = geometry::DATA;
    streams[i].buffer_kind = i == 0 ? STREAM_CPU_DATA : STREAM_DEVICE_BUFFER;
    manager.create(streams[i].header, (i == 0 ? cpu : grown).data());
  }
  streams[0].data.holder = &cpu;
  streams[1].data.holder = &grown;
  grown.resize(6 * 12);
  streams[1].count = 6;
  const auto fill = [&](RenderContext& c) {
    c.update(streams[0].header, 0);
    c.update(streams[1].header, 1);
    for (u32 i = 0; i < 300; ++i) {
      const u64 key = u64(i + 1) << 20;
      if (i % 4 == 0) {
        const CopyRegion region{i % TEXTURE_WIDTH, 0, 0, i % TEXTURE_WIDTH + 1, 1, 1};
        context_copy(c, region, key | u64(1) << render_sorting::HIGH_PASS_SHIFT);
        continue;
      }
      Batch b(allocator);
      b.resources.push_back({RenderResource::VERTEX_STREAM, streams[i % 2].header.render_resource_handle});
      b.primitive_count = 1;
      b.vertex_count = 3;
      b.first_vertex = i % 3;
      c.render(b, ShaderInstanceEntry{&s, nullptr}, key);
    }
  };
  const auto replayed = [&](const std::string& log) {
    std::string out;
    for (const char* prefix : {"copy_subresource_region", "draw"})
      out += only(log, prefix);
    return out;
  };
  use_deferred_contexts(false);
  const std::string serial = replayed(frame(fill));
  for (u32 f = 0; f < 100; ++f) {
    use_deferred_contexts(f % 2 == 0);
    EXPECT_EQ(replayed(frame(fill)), serial) << "frame " << f;
  }
  for (VertexStream& v : streams)
    manager.release(v.header);
}

// A device stream that grows in the frame is made again by the render thread before the parts
// record: no part reads or writes its pool entry while another changes it, every batch binds the
// new buffer, and the update only uploads its data at its place in the frame. A batch sorted
// before the update then draws from the new buffer, where the serial frame still binds the old.
TEST_F(ParallelDeviceTest, AStreamThatGrowsIsMadeAgainBeforePartsRecord) {
  Shader& s = shader();
  D3DResourceManager& manager = *device->resource_manager();
  Vector<u8> small(allocator), large(allocator);
  small.resize(3 * 12);
  large.resize(6 * 12);
  const auto buffer_id = [&](const VertexStream& v) {
    return id(manager.vertex_buffer(v.header.render_resource_handle)->buffer()->buffer());
  };
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    VertexStream v;
    v.header.render_resource_handle = RenderResource::VERTEX_STREAM << RenderResource::INDEX_BITS | (30 + parallel);
    v.count = 3;
    v.stride = 12;
    v.stream_type = geometry::DATA;
    manager.create(v.header, small.data());
    const std::string old_buffer = buffer_id(v);
    v.count = 6;
    v.data.holder = &large;
    const u64 pass = u64(1) << render_sorting::HIGH_PASS_SHIFT;
    use_deferred_contexts(parallel);
    const std::string log = frame([&](RenderContext& c) {
      for (u32 i = 0; i < 100; ++i) {
        if (i == 1)
          c.update(v.header, pass | u64(i) << 20 | 1);
        Batch b(allocator);
        b.resources.push_back({RenderResource::VERTEX_STREAM, v.header.render_resource_handle});
        b.primitive_count = 2;
        b.vertex_count = 6;
        c.render(b, ShaderInstanceEntry{&s, nullptr}, u64(i) << 20);
      }
    });
    const std::string binds = only(log, "ia_set_vertex_buffers");
    EXPECT_EQ(binds.find(" " + old_buffer + ",") == std::string::npos, parallel) << binds;
    EXPECT_NE(binds.find(buffer_id(v) + ","), std::string::npos) << binds;
    EXPECT_EQ(only(log, "update_subresource"),
              parallel ? "update_subresource " + buffer_id(v) + " 0 box 72\n" : std::string()) << log;
    manager.release(v.header);
  }
}

// The kernel finds its streams by number; a chunk without its context stream is the workload's
// fatal error and records nothing when the error returns.
TEST_F(ParallelDeviceTest, AMissingStreamIsTheWorkloadsFatalError) {
  RenderContext* context = device->alloc_context();
  copies(*context, 1);
  Workload workload("parallel_dispatch_job", 0);
  workload.set_count(1);
  const SortEntry entry = context->sort_entries()[0];
  const PartRecording start{nullptr, 0};
  workload.streams().set_input(DISPATCH_ENTRIES, {const_cast<SortEntry*>(&entry), 1, sizeof entry});
  workload.streams().set_input(DISPATCH_STARTS, {const_cast<PartRecording*>(&start), 1, sizeof start}, true);
  EXPECT_FATAL(parallel_dispatch_job(workload.streams()), "[Workload] Can't find stream with uid: 1");
  device->release_context(context);
}

}  // namespace
}  // namespace tundra::test
