#pragma once

#include "d3d11_render_device/com_holder.h"
#include "engine/renderer/device_settings.h"
#include "engine/renderer/render_device.h"
#include "platform/gpu/factory.h"
#include "platform/gpu/swap_chain.h"

namespace tundra {

class BackBufferWrapper;
class D3DContext;
class D3DResourceManager;
class DynamicConfigValue;
class JobManager;
class Window;

// Which driver the device asks for: the reference driver only when an adapter names itself the
// one tools put between the program and the driver.
enum DriverType : u32 { DRIVER_TYPE_UNKNOWN = 0, DRIVER_TYPE_REFERENCE = 2 };

// Where the device's gpu objects come from: the GL layer in the program, a recording layer in
// tests.
class GpuBackend {
public:
  virtual ~GpuBackend() = default;
  virtual gpu::Result create_factory(Allocator& allocator, gpu::Factory** out) = 0;
  virtual gpu::Result create_device(gpu::Factory* factory, gpu::Adapter* adapter, DriverType driver,
                                    u32 flags, const gpu::FeatureLevel* levels, u32 level_count,
                                    Allocator& allocator, gpu::Device** device,
                                    gpu::FeatureLevel* obtained, gpu::DeviceContext** immediate) = 0;
};

// The GL layer's factory and device (the driver type has no meaning there: GL has one driver).
GpuBackend& gl_backend();

struct D3DSwapChainEntry {
  uintptr_t window = 0;  // the Window* presented to
  ComHolder<gpu::SwapChain> swap_chain;
  BackBufferWrapper* back_buffer = nullptr;
  bool used = false;
};

// The device name of a feature level as the render caps carry it ("DX11_0"); "" for others.
const char* feature_level_name(gpu::FeatureLevel level);

// The render device over the gpu layer. Made on the main thread (the factory lives there);
// everything else happens on the render thread: initialize makes the device, its immediate
// context and executor and the resource manager, and release_gpu tears them down again before
// the render thread ends. The destructor frees what is left, all of it when release_gpu was not
// called.
class D3DRenderDevice : public RenderDevice {
public:
  // Over the GL layer.
  D3DRenderDevice(JobManager* job_manager, Allocator& backing);
  D3DRenderDevice(JobManager* job_manager, Allocator& backing, GpuBackend& backend);
  ~D3DRenderDevice() override;

  // settings: a DeviceSettings.
  void initialize(const void* settings) override;
  // False when no device could be made (after the fatal error, in the returning error mode).
  bool initialize(const DeviceSettings& settings);
  void reserved() override {}
  void present(u32 swap_chain) override;
  void update_resources(u32 count, RenderResourceContext** contexts) override;
  void dispatch(u32 count, RenderContext** contexts) override;

  // A swap chain presenting to the window; its index. The second argument is not used.
  u32 create_swap_chain(Window* window, void* unused, bool fullscreen);
  // Makes the window's swap chain width x height; a window without one is ignored.
  void resize_swap_chain(Window* window, i32 width, i32 height);
  // Fills the caps' "feature_level" when it is "" and "nv_stereo" when present; adds nothing.
  void write_back_settings(DynamicConfigValue& render_caps, DynamicConfigValue& render_settings);
  // The first swap chain of the window key, used or not; null when none.
  gpu::SwapChain* swap_chain(uintptr_t window) const;

  // Tears every gpu object down on the render thread, the device last; the device can be
  // initialised again afterwards. Does nothing when there is no device.
  void release_gpu();

  gpu::Device* device() const { return _device; }
  gpu::DeviceContext* immediate_context() const { return _immediate_context; }
  D3DContext* immediate_executor() const { return _immediate; }
  gpu::FeatureLevel feature_level() const { return _feature_level; }
  u32 sample_count() const { return _sample_count; }
  u32 sample_quality() const { return _sample_quality; }
  // Null before initialize and after release_gpu.
  D3DResourceManager* resource_manager() const { return _resource_manager; }
  TraceAllocator& device_allocator() { return _d3d_allocator; }
  // No stereo driver on this platform: always 0.
  uintptr_t stereo_handle() const { return _stereo_handle; }
  DriverType driver_type() const { return _driver_type; }
  const gpu::AdapterDesc& adapter_desc() const { return _adapter_desc; }
  gpu::Output* output() const { return _output; }
  u32 swap_chain_slots() const { return _swap_chains.size(); }
  const D3DSwapChainEntry& swap_chain_entry(u32 index) const { return _swap_chains[index]; }
  // Deferred device contexts kept for the next parallel dispatch.
  u32 deferred_context_pool_size() const { return _deferred_contexts.size(); }

private:
  void tear_down_swap_chain(u32 index);
  // Records the merged entries in parts on deferred contexts, on the job manager's threads (the
  // calling thread helps), then executes the parts' command lists in order.
  void dispatch_parallel();
  gpu::DeviceContext* pop_deferred_context();

  TraceAllocator _d3d_allocator;
  GpuBackend* _backend;
  JobManager* _job_manager;
  ComHolder<gpu::Factory> _factory;
  gpu::Output* _output = nullptr;  // the factory's
  gpu::AdapterDesc _adapter_desc{};
  gpu::FeatureLevel _feature_level{};
  DriverType _driver_type = DRIVER_TYPE_UNKNOWN;
  bool _nv_api_available = false;
  uintptr_t _stereo_handle = 0;
  gpu::Device* _device = nullptr;
  gpu::DeviceContext* _immediate_context = nullptr;  // the device's
  D3DContext* _immediate = nullptr;
  u32 _sample_count = 1;
  u32 _sample_quality = 0;
  Vector<D3DSwapChainEntry> _swap_chains;
  D3DResourceManager* _resource_manager = nullptr;
  Vector<gpu::DeviceContext*> _deferred_contexts;
  Vector<SortEntry> _merged;
};

}  // namespace tundra
