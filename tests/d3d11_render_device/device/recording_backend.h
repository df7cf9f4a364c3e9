#pragma once

#include <functional>
#include <string>
#include <vector>

#include "d3d11_render_device/d3d_render_device.h"
#include "platform/gpu/recording/recording_device.h"

namespace tundra::test {

// A gpu backend for table tests of the render device: scripted adapters and outputs, swap chains
// whose back buffers live on a recording device, and a log of the factory's and swap chains'
// calls that outlives the device (the recording device's own log ends with it).
class RecordingBackend final : public GpuBackend {
public:
  struct AdapterScript {
    std::string description;
    bool desc_fails = false;  // get_desc fails: the adapter is passed over
    u32 outputs = 1;
  };

  explicit RecordingBackend(Allocator& allocator) : _allocator(allocator) {}

  gpu::Result create_factory(Allocator& allocator, gpu::Factory** out) override;
  gpu::Result create_device(gpu::Factory* factory, gpu::Adapter* adapter, DriverType driver, u32 flags,
                            const gpu::FeatureLevel* levels, u32 level_count, Allocator& allocator,
                            gpu::Device** device, gpu::FeatureLevel* obtained,
                            gpu::DeviceContext** immediate) override;

  std::vector<AdapterScript> adapters{{"Recording adapter"}};
  gpu::FeatureLevel level = gpu::FEATURE_LEVEL_11_0;  // what the device obtains
  bool fail_device = false;
  bool fail_swap_chain = false;

  // One line per call: "create_device <adapter> <driver> <flags> <levels>", "create_swap_chain
  // <window> <samples>", "present <chain>", "resize_buffers <chain> <count> <w> <h>",
  // "set_fullscreen_state <chain> <0|1> <output>", "make_window_association", "release factory",
  // "release swap_chain <chain>"; chains are numbered from 0 in creation order.
  std::vector<std::string> log;
  // The last device made, while it lives.
  gpu::RecordingDevice* device = nullptr;
  // Makes the devices (empty: a plain recording device).
  std::function<gpu::RecordingDevice*(Allocator&, gpu::FeatureLevel)> make_device;
  // Swap chain and window size a new swap chain takes.
  u32 window_width = 64, window_height = 48;
  // Adapters and outputs made and not yet freed.
  i32 live_objects = 0;

  Allocator& allocator() { return _allocator; }
  void add(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
  Allocator& _allocator;
  u32 _chains = 0;
  friend class RecordingSwapChain;
  friend class RecordingFactory;
};

}  // namespace tundra::test
