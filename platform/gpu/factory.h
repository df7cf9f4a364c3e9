#pragma once

#include "foundation/memory/allocator.h"
#include "platform/gpu/gpu.h"

namespace tundra::gpu {

class Device;
class DeviceContext;
class SwapChain;

// A display of the adapter.
class Output {
public:
  virtual ~Output() = default;
  virtual void get_desc(OutputDesc* desc) = 0;
};

// The GL driver behind SDL's context: one adapter, named "OpenGL" with the video driver.
class Adapter {
public:
  virtual ~Adapter() = default;
  virtual Result get_desc(AdapterDesc* desc) = 0;
  // NOT_FOUND past the last output (the outputs are SDL's displays).
  virtual Result enum_outputs(u32 index, Output** out) = 0;
};

constexpr Result NOT_FOUND = Result(-5);

// Made on the main thread: starts SDL's video, makes the hidden window the device's context will
// live on, and lists adapters and outputs. Swap chains are made here too.
class Factory {
public:
  virtual ~Factory() = default;
  virtual Result enum_adapters(u32 index, Adapter** out) = 0;
  // A swap chain presenting device's frames to desc.window.
  virtual Result create_swap_chain(Device* device, const SwapChainDesc& desc, SwapChain** out) = 0;
  // Only SDL's own window association exists: nothing to do, kept for callers.
  virtual Result make_window_association(NativeWindow* window, u32 flags) = 0;
  virtual void release() = 0;
};

Result create_factory(Allocator& allocator, Factory** out);

// Makes the device on the calling thread, which becomes its GL thread. levels: the feature levels
// acceptable, best first (null: all); the first at or below 11_0 is obtained. flags:
// CREATE_DEVICE_DEBUG for a debug context whose errors are logged under "gpu". Fails, the reason
// logged, without GL 4.5 core, S3TC, or any GL entry point the layer calls.
Result create_device(Factory* factory, Adapter* adapter, u32 flags, const FeatureLevel* levels,
                     u32 level_count, Allocator& allocator, Device** device,
                     FeatureLevel* obtained, DeviceContext** immediate);

}  // namespace tundra::gpu
