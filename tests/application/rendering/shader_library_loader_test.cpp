#include "application/rendering/shader_library_loader.h"

#include <memory>
#include <string>
#include <vector>

#include "application/rendering/shader_library_resource.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/shader_library_io.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "tests/support/returning_errors.h"
#include "tests/engine/renderer/renderer_fixture.h"
#include "tests/support/shader_library_builder.h"

namespace tundra {
namespace {

const IdString64 TYPE("shader_library");

// A shader manager, a resource manager with the "shader_library" type and two layer
// configurations: "main" has the layers gbuffer and opaque, "other" only opaque.
class ShaderLibraryLoaderTest : public test::ShaderTest {
protected:
  ShaderLibraryLoaderTest() : layers(*allocator.make_new<LayerManager>(allocator)) {
    resource_loader = std::make_unique<ResourceLoader>(registry, nullptr, allocator);
    resources = std::make_unique<ResourceManager>(*resource_loader, allocator);
    resources->register_type(TYPE, {&graveyard, shader_library_resource::load, bury});
    test::Config config(allocator, R"(
      main = [ { name = "gbuffer" render_targets = "a" depth_stencil_target = "d" }
               { name = "opaque" render_targets = "b" depth_stencil_target = "d" } ]
      other = [ { name = "opaque" render_targets = "b" depth_stencil_target = "d" } ]
    )");
    layers.load(config.root());
    loader = std::make_unique<ShaderLibraryLoader>(allocator, *resources, *manager);
  }
  // Replaced libraries stay alive until the test ends, as the resource system keeps a reloaded
  // resource's old version until its replacement is registered.
  static void bury(void* graveyard, void* resource, Allocator&, void*) {
    static_cast<std::vector<void*>*>(graveyard)->push_back(resource);
  }
  void TearDown() override {
    for (const std::string& name : names) {
      loader->unload(name.c_str());
      resources->unload(TYPE, IdString64(name.c_str()), allocator);
    }
    for (void* library : graveyard)
      shader_library_resource::unload(nullptr, library, allocator, nullptr);
    loader.reset();
    resources.reset();
    resource_loader.reset();
    allocator.make_delete(&layers);
    ShaderTest::TearDown();
  }

  u32 index(const char* configuration) { return layers.layer_configuration(IdString32(configuration)).index; }
  u64 layer_key(const char* configuration, const char* layer) {
    for (const Layer& l : layers.layer_configuration(IdString32(configuration)).layers) {
      if (l.name == IdString32(layer))
        return l.key;
    }
    return ~0ull;
  }

  // Puts a library online under the name, through the stored form and the type's load callback,
  // as a package would.
  ShaderLibrary* put(const char* name, ShaderLibrary& built) {
    const std::string bytes = test::stored_bytes(built, allocator);
    InputArchive in(SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), allocator),
                    allocator);
    const IdString64 id(name);
    void* library = shader_library_resource::load(nullptr, &id, in, allocator, nullptr);
    if (!resources->can_get(TYPE, id))
      names.push_back(name);
    resources->set(TYPE, id, allocator, library);
    return static_cast<ShaderLibrary*>(library);
  }
  ShaderLibrary* put_simple(const char* name, const char* shader, const char* templ) {
    test::ShaderLibraryBuilder b(allocator);
    b.shader(shader, {"opaque"});
    b.templ(templ, {{"default", {{shader, ""}}}});
    return put(name, b.finish());
  }

  LayerManager& layers;
  std::unique_ptr<ResourceLoader> resource_loader;
  std::unique_ptr<ResourceManager> resources;
  std::unique_ptr<ShaderLibraryLoader> loader;
  std::vector<std::string> names;
  std::vector<void*> graveyard;
};

TEST_F(ShaderLibraryLoaderTest, PassKeysFollowTheLayersOfEachConfiguration) {
  test::ShaderLibraryBuilder b(allocator);
  b.shader("sorted", {"gbuffer", "", "opaque"});
  b.shader("immediate", {"gbuffer", "", "opaque"}).sort_flag = 0;
  ShaderLibrary& library = b.finish();
  ShaderLibraryLoader::compute_pass_keys(library, layers);

  const u32 main = index("main"), other = index("other");
  const struct {
    u32 shader, pass, configuration;
    u64 key;
  } cases[] = {
      // The pass number counts from 1 in bits 52-54, ORed with the layer's bits.
      {0, 0, main, (1ull << 52) | layer_key("main", "gbuffer")},
      {0, 1, main, 2ull << 52},  // no layer: the bare pass number everywhere
      {0, 1, other, 2ull << 52},
      {0, 2, main, (3ull << 52) | layer_key("main", "opaque")},
      {0, 2, other, (3ull << 52) | layer_key("other", "opaque")},
      {0, 0, other, 0},  // no gbuffer there: not drawn
      // Passes drawn one after another per object keep the number in the low bits.
      {1, 0, main, 1 | layer_key("main", "gbuffer")},
      {1, 1, other, 2},
      {1, 2, other, 3 | layer_key("other", "opaque")},
      {1, 0, other, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.shader << " " << c.pass << " " << c.configuration);
    EXPECT_EQ(library._shaders[c.shader]._passes[c.pass].pass_keys[c.configuration], c.key);
  }
  // Configuration indices the layer manager does not have keep 0.
  EXPECT_EQ(library._shaders[0]._passes[1].pass_keys[2], 0u);
  EXPECT_EQ(library._shaders[0]._passes[1].pass_keys[3], 0u);
}

TEST_F(ShaderLibraryLoaderTest, LoadRegistersShadersAndTemplatesAndUnloadWithdrawsThem) {
  ShaderLibrary* library = put_simple("lib", "s:default", "s");
  const u32 before = ShaderLibraryLoader::generation();
  loader->load("lib", layers);
  // What a shader reads may have changed: judgements kept of it (a gui's) are made again.
  const u32 loaded = ShaderLibraryLoader::generation();
  EXPECT_NE(loaded, before);
  EXPECT_EQ(library->_shaders[0].programs, &library->_programs[0]);
  EXPECT_NE(library->_shaders[0]._passes[0].pass_keys[index("main")], 0u);
  EXPECT_NE(manager->shader(IdString32("s:default")), nullptr);
  ShaderInstance instance(allocator);
  EXPECT_TRUE(manager->init_shader_instance(IdString32("s"), instance));
  instance.release();
  EXPECT_EQ(loader->library("lib"), library);

  EXPECT_EQ(ShaderLibraryLoader::generation(), loaded);  // looking changes nothing
  loader->unload("lib");
  EXPECT_NE(ShaderLibraryLoader::generation(), loaded);
  EXPECT_EQ(manager->shader(IdString32("s:default")), nullptr);
  EXPECT_EQ(loader->library("lib"), nullptr);
  // Its templates went with it: an instance of one can no longer be made.
  ShaderInstance after(allocator);
  EXPECT_FATAL(manager->init_shader_instance(IdString32("s"), after), "Can't find shader template: s");
  {
    test::ReturningErrors returning;
    EXPECT_FALSE(manager->init_shader_instance(IdString32("s"), after));
  }
  loader->unload("lib");  // no longer registered: nothing happens
  loader->unload("never");
}

TEST_F(ShaderLibraryLoaderTest, LoadingANameAgainReplacesItsEntry) {
  put_simple("b", "b:default", "b");
  ShaderLibrary* first = put_simple("a", "a:default", "a");
  put_simple("c", "c:default", "c");
  for (const char* name : {"b", "a", "c"})
    loader->load(name, layers);
  loader->load("a", layers);  // the same library again
  EXPECT_EQ(loader->size(), 3u);
  EXPECT_EQ(loader->library("a"), first);

  // A reload: a new version is online while the old one still lives (in the graveyard here).
  test::ShaderLibraryBuilder b(allocator);
  b.shader("a:default", {"opaque"});
  b.shader("a:new", {"opaque"});
  b.templ("a", {{"default", {{"a:new", ""}}}});
  ShaderLibrary* second = put("a", b.finish());
  loader->load("a", layers);
  EXPECT_EQ(loader->size(), 3u);
  EXPECT_EQ(loader->library("a"), second);
  EXPECT_EQ(manager->shader(IdString32("a:default"))->_program, &second->_shaders[0]);
  EXPECT_NE(manager->shader(IdString32("a:new")), nullptr);

  loader->unload("b");
  EXPECT_EQ(loader->size(), 2u);
  EXPECT_EQ(loader->library("b"), nullptr);
  EXPECT_EQ(loader->library("a"), second);
  EXPECT_EQ(loader->library("c")->_shaders[0].name, IdString32("c:default"));
}

}  // namespace
}  // namespace tundra
