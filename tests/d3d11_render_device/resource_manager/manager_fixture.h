#pragma once

#include <string>

#include "d3d11_render_device/d3d_resource_manager.h"
#include "platform/gpu/device.h"
#include "platform/gpu/factory.h"
#include "platform/gpu/read_back.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra::test {

// A resource manager over a debug device on the headless GL driver, at the feature level asked
// (11_0 unless a test makes its own). Teardown destroys the manager, then fails the test when the
// device still holds an object, GL reported an error, or an allocator did not get everything back.
class ManagerTest : public TracedTest {
protected:
  void SetUp() override { make(gpu::FEATURE_LEVEL_11_0); }

  void make(gpu::FeatureLevel wanted) {
    destroy();
    ASSERT_EQ(gpu::create_factory(allocator, &factory), gpu::OK);
    gpu::Adapter* adapter = nullptr;
    ASSERT_EQ(factory->enum_adapters(0, &adapter), gpu::OK);
    gpu::FeatureLevel obtained{};
    ASSERT_EQ(gpu::create_device(factory, adapter, gpu::CREATE_DEVICE_DEBUG, &wanted, 1, allocator, &device,
                                 &obtained, &context),
              gpu::OK)
        << log.text();
    ASSERT_EQ(obtained, wanted);
    manager = allocator.make_new<D3DResourceManager>(*device, nullptr, allocator);
  }

  void destroy() {
    if (manager)
      allocator.make_delete(manager);
    manager = nullptr;
    if (device) {
      context->flush();
      device->release();
    }
    device = nullptr;
    if (factory)
      factory->release();
    factory = nullptr;
  }

  void TearDown() override {
    destroy();
    EXPECT_EQ(log.text().find("error [gpu] GL:"), std::string::npos) << log.text();
    TracedTest::TearDown();
  }

  static u32 handle(u32 type, u32 index) { return type << RenderResource::INDEX_BITS | index; }

  LogCapture log;
  gpu::Factory* factory = nullptr;
  gpu::Device* device = nullptr;
  gpu::DeviceContext* context = nullptr;
  D3DResourceManager* manager = nullptr;
};

}  // namespace tundra::test
