#pragma once

#include "platform/gpu/object.h"

namespace tundra::gpu {

class Output;
struct Image;

// Presents a device's back buffer to a window. The back buffer is an RGBA8 texture of the layer
// (views may be sRGB) with the description's sample count. All calls on the GL thread.
class SwapChain {
public:
  virtual ~SwapChain() = default;
  // Resolves the back buffer and shows it; interval 0 does not wait for the display.
  virtual Result present(u32 sync_interval, u32 flags) = 0;
  // The back buffer, with a reference added (index 0 only).
  virtual Result get_buffer(u32 index, Texture2D** out) = 0;
  // A new back buffer of width x height (0: the window's client size; a side of 0 becomes 1).
  // References to the old one stay valid; they no longer reach the window.
  virtual Result resize_buffers(u32 buffer_count, u32 width, u32 height, Format format,
                                u32 flags) = 0;
  // Asked of the window, which changes on the main thread's next pump.
  virtual Result set_fullscreen_state(bool fullscreen, Output* output) = 0;
  virtual Result get_desc(SwapChainDesc* desc) = 0;
  // While set, every present reads the image it shows into *image (null stops it).
  virtual void set_capture(Image* image) = 0;
  virtual void release() = 0;
};

}  // namespace tundra::gpu
