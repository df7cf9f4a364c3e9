#pragma once

#include <string>

#include "engine/renderer/render_context.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/shader.h"
#include "engine/renderer/shader_manager.h"
#include "foundation/config/const_config.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/simplified_json.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/thread/thread_registry.h"
#include "tests/support/recording_render_device.h"
#include "tests/support/traced_test.h"

namespace tundra::test {

// A recording device on the test's allocator, and the calling thread's profiler, which the
// device's sorting reports to. The device's own trace allocator checks at teardown that every
// context, target instance and handle list came back.
class RendererTest : public TracedTest {
protected:
  RendererTest()
      : registry(*allocator.make_new<ThreadRegistry>(with_thread_allocator("main"))),
        profiler(*allocator.make_new<Profiler>(allocator, &registry)) {
    create_thread_profiler(allocator, profiler);
    device = allocator.make_new<RecordingRenderDevice>(allocator);
  }
  void TearDown() override {
    EXPECT_TRUE(device->errors.empty()) << device->errors.front();
    allocator.make_delete(device);
    destroy_thread_profiler(allocator);
    allocator.make_delete(&profiler);
    allocator.make_delete(&registry);
    TracedTest::TearDown();
  }

  // Thread registries take their records from the process-wide "thread" allocator, made once for
  // the run as the program makes it.
  static const char* with_thread_allocator(const char* name) {
    if (!thread_allocator())
      create_thread_allocator();
    return name;
  }

  ThreadRegistry& registry;
  Profiler& profiler;
  RecordingRenderDevice* device;
};

// A const config made from simplified JSON text, freed with the object.
class Config {
public:
  Config(Allocator& a, const char* text) : _allocator(a) {
    DynamicConfigValue root(a);
    parse_simplified_json(text, text + strlen(text), root);
    u32 size;
    _blob = make_const_config(root, size, a);
  }
  ~Config() { _allocator.deallocate(_blob); }
  ConstConfigValue root() const { return ConstConfigValue(_blob); }
  ConstConfigValue operator[](const char* key) const { return root()[key]; }

private:
  Allocator& _allocator;
  void* _blob;
};

// A shader manager over the recording device, with the render globals it reads: settings (two
// numbers, a bool and a text), caps and the texture channels "diffuse_map" and "normal_map".
class ShaderTest : public RendererTest {
protected:
  ShaderTest() {
    render_globals::init(allocator);
    render_globals::set_render_settings(Config(allocator, "exposure = 2 gamma = 2.5 hdr = true name = \"x\"").root());
    render_globals::set_render_caps(Config(allocator, "deferred = true level = 11").root());
    const char* channels[] = {"diffuse_map", "normal_map"};
    render_globals::set_texture_channels(channels, 2);
    manager = allocator.make_new<ShaderManager>(*device, allocator);
  }
  void TearDown() override {
    allocator.make_delete(manager);
    render_globals::shutdown();
    RendererTest::TearDown();
  }

  ShaderManager* manager;
};


}  // namespace tundra::test
