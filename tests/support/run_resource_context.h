#pragma once

#include "engine/renderer/render_device.h"
#include "engine/renderer/render_resource_context.h"

namespace tundra::test {

// Runs `write` on a resource context the device then executes, also when `write` is refused.
template <class F> void run_resource_context(RenderDevice& device, F write) {
  RenderResourceContext* rc = device.create_resource_context();
  auto finish = [&] {
    device.update_resources(1, &rc);
    device.release_resource_context(rc);
  };
  try {
    write(*rc);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace tundra::test
