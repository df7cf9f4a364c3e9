#pragma once

#include "engine/renderer/render_device.h"

namespace tundra {

// A device that does nothing with what it is given, so a benchmark measures the engine's own
// work: resource contexts and command lists are filled and dropped; render-target instances are
// still kept per swap chain.
class NullRenderDevice : public RenderDevice {
public:
  explicit NullRenderDevice(Allocator& a) : RenderDevice(a) {}
  void initialize(const void*) override {}
  void reserved() override {}
  void present(u32) override {}
  void update_resources(u32, RenderResourceContext**) override {}
  void dispatch(u32, RenderContext**) override {}
};

}  // namespace tundra
