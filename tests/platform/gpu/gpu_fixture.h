#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"
#include "platform/gpu/factory.h"
#include "platform/gpu/read_back.h"
#include "platform/gpu/swap_chain.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra::gpu::test {

// A debug device on the test's thread over the headless GL driver. Teardown fails the test when
// GL reported an error through its debug output, when an object is left alive, or when the
// device's allocator or the test's did not get everything back.
class GpuTest : public tundra::test::TracedTest {
protected:
  void SetUp() override {
    ASSERT_EQ(create_factory(allocator, &factory), OK);
    Adapter* adapter = nullptr;
    ASSERT_EQ(factory->enum_adapters(0, &adapter), OK);
    ASSERT_EQ(create_device(factory, adapter, CREATE_DEVICE_DEBUG, nullptr, 0, allocator, &device,
                            &level, &context),
              OK)
        << log.text();
  }

  void TearDown() override {
    if (device) {
      context->flush();
      device->release();
    }
    if (factory)
      factory->release();
    EXPECT_EQ(log.text().find("error [gpu] GL:"), std::string::npos) << log.text();
    TracedTest::TearDown();
  }

  Texture2DDesc texture_desc(u32 width, u32 height, Format format, u32 binds) {
    Texture2DDesc d{};
    d.width = width;
    d.height = height;
    d.mip_levels = 1;
    d.array_size = 1;
    d.format = format;
    d.sample_desc.count = 1;
    d.usage = USAGE_DEFAULT;
    d.bind_flags = binds;
    return d;
  }

  // A windowed RGBA8 swap chain of two buffers on the window.
  SwapChainDesc swap_chain_desc(NativeWindow* window, u32 samples = 1) {
    SwapChainDesc d{};
    d.format = FORMAT_R8G8B8A8_UNORM;
    d.sample_desc.count = samples;
    d.buffer_count = 2;
    d.window = window;
    d.windowed = true;
    return d;
  }

  // What the window shows at a present of the chain.
  Image present_shown(SwapChain* chain) {
    Image shown(allocator);
    chain->set_capture(&shown);
    EXPECT_EQ(chain->present(0, 0), OK);
    chain->set_capture(nullptr);
    return shown;
  }

  BufferDesc buffer_desc(u32 size, Usage usage, u32 binds, u32 cpu = 0) {
    BufferDesc d{};
    d.byte_width = size;
    d.usage = usage;
    d.bind_flags = binds;
    d.cpu_access_flags = cpu;
    return d;
  }

  // The bytes of a buffer, through a staging copy and a READ map.
  std::vector<u8> buffer_bytes(Buffer* buffer) {
    u32 size = buffer->desc().byte_width;
    Ref<Buffer> staging;
    EXPECT_EQ(device->create_buffer(buffer_desc(size, USAGE_STAGING, 0, CPU_ACCESS_READ), nullptr,
                                    staging.out()),
              OK);
    context->copy_subresource_region(staging.get(), 0, 0, 0, 0, buffer, 0, nullptr);
    MappedSubresource m;
    EXPECT_EQ(context->map(staging.get(), 0, MAP_READ, 0, &m), OK);
    std::vector<u8> bytes(static_cast<u8*>(m.data), static_cast<u8*>(m.data) + size);
    context->unmap(staging.get(), 0);
    return bytes;
  }

  tundra::test::LogCapture log;
  Factory* factory = nullptr;
  Device* device = nullptr;
  DeviceContext* context = nullptr;
  FeatureLevel level{};
};

}  // namespace tundra::gpu::test
