#include "application/platform_render_device.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/window/window.h"
#include "platform/os/event.h"
#include "tests/engine/renderer/renderer_fixture.h"
#include "tests/foundation/window/window_events.h"

namespace tundra {
namespace {

// The program's device, whose presents wait until the main thread lets them go (for at most a
// minute, so that a fault fails the test instead of hanging it).
class HeldPresentDevice : public PlatformRenderDevice {
public:
  HeldPresentDevice(Allocator& a, Event& release) : PlatformRenderDevice(nullptr, a, gl_backend()), _release(release) {}
  void present(u32 swap_chain) override {
    if (!_release.wait(60000))
      timed_out = true;
    PlatformRenderDevice::present(swap_chain);
  }
  std::atomic<bool> timed_out{false};

private:
  Event& _release;
};

// A render interface over the program's device on the headless GL driver, with a real window.
class PlatformRenderDeviceTest : public test::RendererTest {
protected:
  PlatformRenderDeviceTest() : window(*allocator.make_new<Window>(allocator)) {
    window.create("pump", 64, 48);
    RenderInterfaceServices s;
    s.backing = &allocator;
    s.threads = &registry;
    s.profiler = &profiler;
    s.make_device = [](Allocator& a, JobManager*, void* self) -> RenderDevice* {
      auto* test = static_cast<PlatformRenderDeviceTest*>(self);
      test->held = a.make_new<HeldPresentDevice>(a, test->release);
      return test->held;
    };
    s.device_user = this;
    ri = allocator.make_new<RenderInterface>(s);
  }
  void TearDown() override {
    release.set();
    ri->shutdown();
    allocator.make_delete(ri);
    allocator.make_delete(&window);
    RendererTest::TearDown();
  }

  Window& window;
  Event release{Event::MANUAL_RESET};
  HeldPresentDevice* held = nullptr;
  RenderInterface* ri = nullptr;
};

// A fence wait keeps the attached window's messages flowing: here only a key message that the
// wait pumps lets the render thread's present, and with it the fence, go on.
TEST_F(PlatformRenderDeviceTest, AFenceWaitPumpsTheAttachedWindow) {
  ri->initialize_device(DeviceSettings{});
  release.set();  // the swap chain's first present
  const i32 swap_chain = ri->set_window(&window, false);
  ASSERT_EQ(swap_chain, 0);
  release.reset();
  window.key_down_listeners.push_back(
      {&release, [](void* event, u32, u32, bool, bool, bool) { static_cast<Event*>(event)->set(); }});
  test::push_key(window, SDL_SCANCODE_A, true, false);
  ri->present_frame(swap_chain);
  ri->wait_for_fence(ri->create_fence());
  EXPECT_FALSE(held->timed_out);
}

}  // namespace
}  // namespace tundra
