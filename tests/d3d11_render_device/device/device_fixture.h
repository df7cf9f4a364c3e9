#pragma once

#include <algorithm>
#include <string>

#include "d3d11_render_device/d3d_context.h"
#include "d3d11_render_device/d3d_render_device.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "engine/renderer/render_resource_context.h"
#include "foundation/window/window.h"
#include "tests/d3d11_render_device/device/recording_backend.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra::test {

// A render device over the recording backend. Teardown destroys the device, then fails the test
// when an adapter, output or anything of the test allocator was not given back.
class D3DDeviceTest : public TracedTest {
protected:
  void TearDown() override {
    destroy();
    EXPECT_EQ(backend.live_objects, 0);
    TracedTest::TearDown();
  }

  // A device initialised with the settings (adapter 0, output 0, one sample by default).
  D3DRenderDevice& make(DeviceSettings settings = {0, 0, 1, 0, false}) {
    destroy();
    device = allocator.make_new<D3DRenderDevice>(nullptr, allocator, backend);
    device->initialize(settings);
    return *device;
  }
  void destroy() {
    if (device)
      allocator.make_delete(device);
    device = nullptr;
  }

  // Registers a template target with the device: every swap chain gets an instance.
  void add_template(RenderTarget& target) {
    RenderResourceContext* context = device->create_resource_context();
    context->alloc(target);
    device->update_resources(1, &context);
    device->release_resource_context(context);
  }

  // The device entry of a swap chain's instance of a template.
  D3DRenderTargetEntry* instance_entry(RenderTarget* template_target, u32 swap_chain) {
    RenderTarget* t = device->render_target(template_target, i32(swap_chain));
    return device->resource_manager()->render_target(t->render_resource_handle);
  }

  std::string calls() {
    return device->device() ? backend.device->calls(allocator).c_str() : std::string();
  }
  // Index of the first backend log line starting with text, or -1.
  i64 find(const std::string& text) const {
    auto it = std::find_if(backend.log.begin(), backend.log.end(),
                           [&](const std::string& l) { return l.compare(0, text.size(), text) == 0; });
    return it == backend.log.end() ? -1 : it - backend.log.begin();
  }

  LogCapture log;
  RecordingBackend backend{allocator};
  D3DRenderDevice* device = nullptr;
  Window window_a{allocator}, window_b{allocator};
};

// "#id" of a gpu object, as the recording device logs it.
inline std::string id(const void* object) {
  return "#" + std::to_string(static_cast<const gpu::Object*>(object)->id());
}

}  // namespace tundra::test
