#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_globals.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/profiler.h"
#include "foundation/profiler/thread_profiler.h"
#include "tests/d3d11_render_device/device/device_fixture.h"

namespace tundra::test {
namespace {

// The render caps live in the renderer's globals, made for each test; the dispatch reports to
// the calling thread's profiler. A parallel dispatch's workload keeps its stream lists on the
// process-wide "thread" allocator, made once for the run as the program makes it.
class DispatchTest : public D3DDeviceTest {
protected:
  void SetUp() override {
    if (!thread_allocator())
      create_thread_allocator();
    render_globals::init(allocator);
    profiler = allocator.make_new<Profiler>(allocator, nullptr);
    create_thread_profiler(allocator, *profiler);
    make();
    for (u32 i = 0; i < 3; ++i) {
      textures[i].render_resource_handle = i;  // type code 0: textures
      textures[i].image = {texture_format::R8G8B8A8, IMAGE_2D, 4, 4, 1, 1};
      device->resource_manager()->create(textures[i].header(), nullptr);
    }
  }
  void TearDown() override {
    for (Texture& t : textures)
      device->resource_manager()->release(t.header());
    destroy();
    destroy_thread_profiler(allocator);
    allocator.make_delete(profiler);
    render_globals::shutdown();
    D3DDeviceTest::TearDown();
  }

  // Copies into texture 0 from texture `source`, sorted by `key`.
  void copy(RenderContext& context, u32 source, u64 key) {
    context.copy_resource(textures[0].header(), textures[source].header(), key, nullptr);
  }
  // Two contexts whose copies interleave by key; the calls the dispatch made.
  std::string dispatch_two() {
    RenderContext* a = device->alloc_context();
    RenderContext* b = device->alloc_context();
    copy(*a, 1, 30);
    copy(*b, 2, 20);
    copy(*a, 2, 10);
    RenderContext* both[] = {a, b};
    backend.device->clear_calls();
    device->dispatch(2, both);
    device->release_context(a);
    device->release_context(b);
    return only_copies(backend.device->calls(allocator).c_str());
  }
  static std::string only_copies(const std::string& log) {
    std::string out;
    for (size_t at = 0; (at = log.find("copy_subresource_region", at)) != std::string::npos; ++at)
      out += log.substr(at, log.find('\n', at) - at + 1);
    return out;
  }
  std::string copy_line(u32 source) {
    const D3DTextureEntry* d = device->resource_manager()->texture(textures[0].render_resource_handle);
    const D3DTextureEntry* s = device->resource_manager()->texture(textures[source].render_resource_handle);
    return "copy_subresource_region " + id(d->_texture->resource()) + " 0 0 0 0 " + id(s->_texture->resource()) +
           " 0 whole\n";
  }

  Profiler* profiler = nullptr;
  Texture textures[3] = {Texture(RenderResource::TEXTURE), Texture(RenderResource::TEXTURE),
                         Texture(RenderResource::TEXTURE)};
};

// The cap is read at every dispatch; recorded in parts or executed at once, the merged entries
// reach the immediate context in key order.
TEST_F(DispatchTest, EveryDispatchExecutesTheMergedEntriesInKeyOrder) {
  const std::string expected = copy_line(2) + copy_line(2) + copy_line(1);
  DynamicConfigValue& caps = render_globals::render_caps();
  EXPECT_EQ(dispatch_two(), expected) << "without the cap";
  EXPECT_TRUE(caps[String("use_deferred_contexts")].is_nil());
  for (bool deferred : {false, true, false}) {
    caps[String("use_deferred_contexts")].set_bool(deferred);
    EXPECT_EQ(dispatch_two(), expected) << deferred;
  }
}

TEST_F(DispatchTest, ACapThatIsNotABoolIsFatal) {
  render_globals::render_caps()[String("use_deferred_contexts")].set_string("yes");
  RenderContext* c = device->alloc_context();
  EXPECT_FATAL(device->dispatch(1, &c), "Assertion failed: is_bool()\n");
  device->release_context(c);
}

}  // namespace
}  // namespace tundra::test
