#pragma once

#include "application/rendering/render_interface.h"
#include "d3d11_render_device/d3d_render_device.h"

namespace tundra {

// The program's render device as the render interface drives it: the device over the GPU layer,
// with the swap chains of attached windows and the release of its GPU objects, which end the
// render thread's use of the video library as well.
class PlatformRenderDevice : public D3DRenderDevice, public SwapChainHost {
public:
  PlatformRenderDevice(JobManager* job_manager, Allocator& backing, GpuBackend& backend);

  u32 create_swap_chain(Window* window, bool fullscreen) override;
  void resize_swap_chain(Window* window, i32 width, i32 height) override;
  void write_back_settings(DynamicConfigValue& render_caps, DynamicConfigValue& render_settings) override;
  // On the render thread as it stops: nothing of the GPU or the video library is used there
  // afterwards.
  void release_gpu() override;
};

// The render interface's device factory for the program: a PlatformRenderDevice over the GL layer.
// `user` may name another GpuBackend.
RenderDevice* make_platform_render_device(Allocator& allocator, JobManager* jobs, void* user);

}  // namespace tundra
