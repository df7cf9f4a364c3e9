#include "application/platform_render_device.h"

#include "platform/window/sdl/sdl_video.h"

namespace tundra {

PlatformRenderDevice::PlatformRenderDevice(JobManager* job_manager, Allocator& backing, GpuBackend& backend)
    : D3DRenderDevice(job_manager, backing, backend) {}

u32 PlatformRenderDevice::create_swap_chain(Window* window, bool fullscreen) {
  return D3DRenderDevice::create_swap_chain(window, nullptr, fullscreen);
}

void PlatformRenderDevice::resize_swap_chain(Window* window, i32 width, i32 height) {
  D3DRenderDevice::resize_swap_chain(window, width, height);
}

void PlatformRenderDevice::write_back_settings(DynamicConfigValue& render_caps, DynamicConfigValue& render_settings) {
  D3DRenderDevice::write_back_settings(render_caps, render_settings);
}

void PlatformRenderDevice::release_gpu() {
  D3DRenderDevice::release_gpu();
  // The video library keeps records for every thread that made a context current and frees them
  // only for threads it started itself.
  sdl::thread_end();
}

RenderDevice* make_platform_render_device(Allocator& allocator, JobManager* jobs, void* user) {
  GpuBackend& backend = user ? *static_cast<GpuBackend*>(user) : gl_backend();
  return allocator.make_new<PlatformRenderDevice>(jobs, allocator, backend);
}

}  // namespace tundra
