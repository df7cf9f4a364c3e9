#include "d3d11_render_device/d3d_render_device.h"

#include <cstring>

#include "d3d11_render_device/d3d_context.h"
#include "d3d11_render_device/d3d_parallel_dispatch.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/render_target.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/error/log.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/job_manager.h"
#include "foundation/window/window.h"
#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"

namespace tundra {

namespace {

class GlBackend final : public GpuBackend {
public:
  gpu::Result create_factory(Allocator& allocator, gpu::Factory** out) override {
    return gpu::create_factory(allocator, out);
  }
  gpu::Result create_device(gpu::Factory* factory, gpu::Adapter* adapter, DriverType, u32 flags,
                            const gpu::FeatureLevel* levels, u32 level_count, Allocator& allocator,
                            gpu::Device** device, gpu::FeatureLevel* obtained,
                            gpu::DeviceContext** immediate) override {
    return gpu::create_device(factory, adapter, flags, levels, level_count, allocator, device, obtained,
                              immediate);
  }
};

// The levels asked for, best first.
constexpr gpu::FeatureLevel FEATURE_LEVELS[] = {gpu::FEATURE_LEVEL_11_0, gpu::FEATURE_LEVEL_10_1,
                                                gpu::FEATURE_LEVEL_10_0, gpu::FEATURE_LEVEL_9_3};

// The adapter tools for measuring the driver put in front of the real one.
constexpr const char* PERF_HUD_ADAPTER = "NVIDIA PerfHUD";

}  // namespace

GpuBackend& gl_backend() {
  static GlBackend backend;
  return backend;
}

const char* feature_level_name(gpu::FeatureLevel level) {
  switch (level) {
  case gpu::FEATURE_LEVEL_9_1:
    return "DX9_1";
  case gpu::FEATURE_LEVEL_9_2:
    return "DX9_2";
  case gpu::FEATURE_LEVEL_9_3:
    return "DX9_3";
  case gpu::FEATURE_LEVEL_10_0:
    return "DX10_0";
  case gpu::FEATURE_LEVEL_10_1:
    return "DX10_1";
  case gpu::FEATURE_LEVEL_11_0:
    return "DX11_0";
  }
  return "";
}

D3DRenderDevice::D3DRenderDevice(JobManager* job_manager, Allocator& backing)
    : D3DRenderDevice(job_manager, backing, gl_backend()) {}

D3DRenderDevice::D3DRenderDevice(JobManager* job_manager, Allocator& backing, GpuBackend& backend)
    : RenderDevice(backing),
      _d3d_allocator("D3DRenderDevice", backing, true),
      _backend(&backend),
      _job_manager(job_manager),
      _swap_chains(_d3d_allocator),
      _deferred_contexts(_d3d_allocator),
      _merged(_d3d_allocator) {
  gpu::Factory* factory = nullptr;
  gpu::Result hr = _backend->create_factory(_d3d_allocator, &factory);
  XASSERT_MSG(!FAILED(hr), "CreateDXGIFactory failed");
  _factory = ComHolder<gpu::Factory>(factory);
}

D3DRenderDevice::~D3DRenderDevice() {
  // Without release_gpu on the render thread, this thread takes the device over to end it.
  if (_device)
    _device->attach_thread();
  release_gpu();
  _swap_chains.set_capacity(0);
  _deferred_contexts.set_capacity(0);
  _merged.set_capacity(0);
  // The factory owns the adapters and outputs it listed.
  _output = nullptr;
  _factory.reset();
}

void D3DRenderDevice::initialize(const void* settings) {
  initialize(*static_cast<const DeviceSettings*>(settings));
}

bool D3DRenderDevice::initialize(const DeviceSettings& settings) {
  // Adapters in index order: the configured one is chosen, and so is one that names itself the
  // measuring tool's, which also asks for the reference driver; a later match wins, the driver
  // type stays.
  gpu::Adapter* chosen = nullptr;
  gpu::Adapter* first = nullptr;
  gpu::AdapterDesc first_desc{};
  _driver_type = DRIVER_TYPE_UNKNOWN;
  if (_factory) {
    for (u32 i = 0;; ++i) {
      gpu::Adapter* adapter = nullptr;
      const gpu::Result r = _factory->enum_adapters(i, &adapter);
      if (r == gpu::NOT_FOUND || FAILED(r))
        break;
      gpu::AdapterDesc desc{};
      if (!adapter || FAILED(adapter->get_desc(&desc)))
        continue;
      if (!first) {
        first = adapter;
        first_desc = desc;
      }
      if (i32(i) == settings.adapter_index) {
        chosen = adapter;
        _adapter_desc = desc;
      }
      if (strncmp(desc.description, PERF_HUD_ADAPTER, sizeof desc.description) == 0) {
        chosen = adapter;
        _adapter_desc = desc;
        _driver_type = DRIVER_TYPE_REFERENCE;
      }
    }
  }
  // A configured adapter that is not there (another machine's settings) still gets a device.
  if (!chosen && first) {
    log_warning("D3DRenderDevice", "Adapter %i not found: using %.*s", settings.adapter_index,
                int(sizeof first_desc.description), first_desc.description);
    chosen = first;
    _adapter_desc = first_desc;
  }

  _output = nullptr;
  if (chosen) {
    for (u32 j = 0;; ++j) {
      gpu::Output* output = nullptr;
      const gpu::Result r = chosen->enum_outputs(j, &output);
      if (r == gpu::NOT_FOUND || FAILED(r))
        break;
      if (i32(j) == settings.output_index)
        _output = output;
    }
  }

  release_gpu();
  gpu::Device* device = nullptr;
  gpu::DeviceContext* immediate = nullptr;
  gpu::FeatureLevel obtained{};
  const u32 flags = settings.debug_device ? u32(gpu::CREATE_DEVICE_DEBUG) : 0u;
  const gpu::Result hr = _backend->create_device(_factory.get(), chosen, _driver_type, flags, FEATURE_LEVELS,
                                                 4, _d3d_allocator, &device, &obtained, &immediate);
  if (FAILED(hr) || !device) {
    XERROR("D3D11CreateDevice failed");
    return false;
  }
  _device = device;
  _immediate_context = immediate;
  _feature_level = obtained;
  _sample_count = settings.sample_count;
  _sample_quality = settings.sample_quality;
  // No stereo driver here: the device runs without stereo and the handle stays 0.
  _stereo_handle = 0;

  _resource_manager = _d3d_allocator.make_new<D3DResourceManager>(*_device, this, _d3d_allocator);
  _immediate = _d3d_allocator.make_new<D3DContext>(*_device, *_resource_manager, _d3d_allocator);
  _immediate->_device_context = _immediate_context;
  return true;
}

void D3DRenderDevice::tear_down_swap_chain(u32 index) {
  D3DSwapChainEntry& entry = _swap_chains[index];
  if (entry.swap_chain)
    entry.swap_chain->set_fullscreen_state(false, nullptr);
  if (BackBufferWrapper* wrapper = entry.back_buffer) {
    if (_resource_manager && _resource_manager->is_live(wrapper->type, wrapper->render_resource_handle))
      _resource_manager->release(wrapper->header());
    if (wrapper->render_resource_handle != RenderResource::NOT_INITIALIZED)
      handles().free(wrapper->render_resource_handle);
    _d3d_allocator.make_delete(wrapper);
    entry.back_buffer = nullptr;
  }
  if (index < swap_chain_count())
    remove_swap_chain(index);
  entry.swap_chain.reset();
  entry.window = 0;
  entry.used = false;
}

void D3DRenderDevice::release_gpu() {
  if (!_device)
    return;
  if (_immediate)
    _d3d_allocator.make_delete(_immediate);
  _immediate = nullptr;
  // Removing a swap chain moves the later ones down: from the last, every index still names its
  // own row.
  for (u32 i = _swap_chains.size(); i-- > 0;)
    if (_swap_chains[i].used || _swap_chains[i].swap_chain)
      tear_down_swap_chain(i);
  _swap_chains.resize(0);
  if (_resource_manager)
    _d3d_allocator.make_delete(_resource_manager);
  _resource_manager = nullptr;
  for (gpu::DeviceContext* c : _deferred_contexts)
    c->release();
  _deferred_contexts.resize(0);
  _immediate_context->clear_state();
  _immediate_context->flush();
  _immediate_context = nullptr;
  _device->release();
  _device = nullptr;
}

u32 D3DRenderDevice::create_swap_chain(Window* window, void*, bool fullscreen) {
  gpu::SwapChainDesc desc{};
  desc.width = 0;
  desc.height = 0;
  desc.format = gpu::FORMAT_R8G8B8A8_UNORM;
  desc.sample_desc = {_sample_count, _sample_quality};
  desc.buffer_count = 2;
  desc.window = window->hwnd();
  desc.windowed = true;
  // Made before the back buffer's wrapper, so that a failure raised as an exception leaves
  // nothing behind.
  gpu::SwapChain* chain = nullptr;
  const gpu::Result hr = _factory->create_swap_chain(_device, desc, &chain);
  if (FAILED(hr))
    XERROR("[D3DRenderDevice::create_swap_chain] CreateSwapChain() failed.");

  BackBufferWrapper* wrapper = _d3d_allocator.make_new<BackBufferWrapper>();
  wrapper->window = window;
  // The swap chain's buffers are plain RGBA8: a dependent target without a format of its own
  // takes this one.
  wrapper->image.format = texture_format::R8G8B8A8;
  wrapper->image.image_type = IMAGE_2D;
  wrapper->image.array_size = 1;
  wrapper->sample_count = 1;
  wrapper->sample_quality = 0;
  wrapper->msaa = false;
  wrapper->hint_needs_clearing = true;
  wrapper->render_resource_handle = handles().allocate(RenderResource::RENDER_TARGET);

  _factory->make_window_association(window->hwnd(), 0);
  if (fullscreen && chain)
    chain->set_fullscreen_state(true, _output);

  u32 index = 0;
  while (index < _swap_chains.size() && _swap_chains[index].used)
    ++index;
  if (index == _swap_chains.size())
    _swap_chains.resize(index + 1);
  D3DSwapChainEntry& entry = _swap_chains[index];
  entry.window = reinterpret_cast<uintptr_t>(window);
  entry.swap_chain = ComHolder<gpu::SwapChain>(chain);
  entry.back_buffer = wrapper;
  entry.used = true;

  // Without a swap chain (the error returned) the wrapper has no views to make.
  if (chain)
    _resource_manager->create(wrapper->header(), nullptr);
  add_swap_chain(index, wrapper);
  present(index);
  return index;
}

gpu::SwapChain* D3DRenderDevice::swap_chain(uintptr_t window) const {
  for (const D3DSwapChainEntry& e : _swap_chains)
    if (e.window == window)
      return e.swap_chain.get();
  return nullptr;
}

void D3DRenderDevice::present(u32 index) {
  if (index >= _swap_chains.size() || !_swap_chains[index].swap_chain)
    return;
  _swap_chains[index].swap_chain->present(0, 0);
  _immediate->reset_dynamic_buffers();
  _resource_manager->clear_swap_chain_targets(*_immediate_context, index);
}

void D3DRenderDevice::resize_swap_chain(Window* window, i32 width, i32 height) {
  const uintptr_t key = reinterpret_cast<uintptr_t>(window);
  u32 index = 0;
  while (index < _swap_chains.size() && !(_swap_chains[index].used && _swap_chains[index].window == key))
    ++index;
  if (index == _swap_chains.size() || !_swap_chains[index].swap_chain)
    return;
  D3DSwapChainEntry& entry = _swap_chains[index];
  gpu::SwapChainDesc desc{};
  entry.swap_chain->get_desc(&desc);

  Vector<RenderTarget*> targets(_d3d_allocator);
  swap_chain_render_targets(targets, index);
  // The executor keeps the targets it bound and takes a target it is asked to bind again for the
  // one it holds: it must let them go before their views are released.
  _immediate->reset_state();
  _resource_manager->release_resources(targets);
  entry.swap_chain->resize_buffers(desc.buffer_count, u32(width), u32(height), desc.format, 0);
  entry.back_buffer->image.width = u32(width);
  entry.back_buffer->image.height = u32(height);
  _resource_manager->create_resources(targets);
  log_info("D3DRenderDevice", "Resizing swap chain: %i %i", width, height);
}

void D3DRenderDevice::write_back_settings(DynamicConfigValue& render_caps, DynamicConfigValue&) {
  // The caps' own accessors would assert the same; checked here so that a returning error leaves
  // the caps as they are.
  if (!XCHECK(render_caps.is_object()))
    return;
  if (render_caps.has("feature_level")) {
    DynamicConfigValue& level = render_caps["feature_level"];
    if (XCHECK(level.is_string()) && level.to_string().size() == 0)
      level.set_string(feature_level_name(_feature_level));
  }
  if (render_caps.has("nv_stereo"))
    render_caps["nv_stereo"].set_bool(_stereo_handle != 0);
}

void D3DRenderDevice::update_resources(u32 count, RenderResourceContext** contexts) {
  // Without a device (its creation failed and the error returned) there is nothing to make.
  if (!_resource_manager)
    return;
  for (u32 i = 0; i < count; ++i)
    _resource_manager->dispatch(*contexts[i]);
}

void D3DRenderDevice::dispatch(u32 count, RenderContext** contexts) {
  // Without a device (its creation failed and the error returned) there is nothing to draw with.
  if (!_immediate)
    return;
  ProfilerScope scope("D3DRenderDevice::dispatch");
  // Read every dispatch: the cap may change between frames. A missing member is added as nil and
  // reads as false, so caps without it draw serially; any other value than a bool is fatal.
  const DynamicConfigValue& cap = render_globals::render_caps()[String("use_deferred_contexts")];
  const bool deferred = !cap.is_nil() && cap.to_bool();
  prepare_command_list(_merged, count, contexts);
  if (deferred) {
    dispatch_parallel();
    return;
  }
  ProfilerScope immediate("immediate_render");
  _immediate->execute(_merged.size(), _merged.data());
  _immediate->flush_input_layouts();
}

gpu::DeviceContext* D3DRenderDevice::pop_deferred_context() {
  if (!_deferred_contexts.empty()) {
    gpu::DeviceContext* c = _deferred_contexts.back();
    _deferred_contexts.pop_back();
    return c;
  }
  // Making one only allocates its recorder: it cannot fail.
  gpu::DeviceContext* c = nullptr;
  _device->create_deferred_context(0, &c);
  return c;
}

void D3DRenderDevice::dispatch_parallel() {
  const u32 n = _merged.size();
  if (n == 0)
    return;
  TempAllocator ta;
  Workload workload("parallel_dispatch_job", 0);
  workload.set_kernel(parallel_dispatch_job);
  workload.set_count(n);
  WorkloadStreams streams = workload.streams();
  streams.set_input(DISPATCH_ENTRIES, {_merged.data(), n, sizeof(SortEntry)});
  const WorkloadSplit split(workload);
  DispatchParts parts(ta);
  find_part_starts(_merged.data(), n, split.chunk_size(), parts);
  const u32 count = parts.count();

  // Parts read the pool entries while they record: what stream updates change in them is changed
  // here first, in order, and the parts only upload.
  update_stream_entries(*_resource_manager, n, _merged.data());

  Vector<PartRecording> recordings(ta);
  Vector<D3DContext*> part_contexts(ta);
  recordings.set_capacity(count);
  part_contexts.set_capacity(count);
  for (u32 i = 0; i < count; ++i) {
    const PartStart& start = parts.starts[i];
    recordings.push_back(PartRecording{parts.pieces.data() + start.first_piece, start.piece_count});
    D3DContext* c = _d3d_allocator.make_new<D3DContext>(*_device, *_resource_manager, _d3d_allocator);
    c->_device_context = pop_deferred_context();
    c->_stream_entries_updated = true;
    part_contexts.push_back(c);
  }
  streams.set_input(DISPATCH_CONTEXTS, {part_contexts.data(), count, sizeof(D3DContext*)}, true);
  streams.set_input(DISPATCH_STARTS, {recordings.data(), count, sizeof(PartRecording)}, true);

  {
    ProfilerScope build("build_display_list");
    if (_job_manager) {
      _job_manager->wait(_job_manager->run(workload, &split));
    } else {
      // Without a job manager the render thread records every part itself.
      for (u32 i = 0; i < count; ++i) {
        JobDescriptor chunk(workload);
        split.chunk(i, chunk);
        parallel_dispatch_job(WorkloadStreams(&chunk));
      }
    }
  }

  {
    ProfilerScope execute("execute_command_list");
    for (D3DContext* c : part_contexts) {
      if (c->command_list())
        _immediate_context->execute_command_list(c->command_list(), false);
      _deferred_contexts.push_back(c->_device_context);
      c->flush_input_layouts();
      _d3d_allocator.make_delete(c);
    }
  }
  // The lists left the immediate context cleared, while its executor still holds what it bound
  // serially: a later serial frame would skip binds it needs.
  _immediate->reset_state();
}

}  // namespace tundra
