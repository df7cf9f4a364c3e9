// The sample source tree compiled as the program compiles it, then booted as the program boots
// it: from the exploded database and from the bundles.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <cstring>

#include "foundation/config/const_config.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/simplified_json.h"
#include "foundation/resource/config_resource.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/package_resource.h"
#include "tests/foundation/resource/resource_fixture.h"
#include "foundation/resource/data_compile_params.h"
#include "tests/foundation/resource/resource_test_support.h"
#include "tests/support/log_capture.h"

namespace tundra {
namespace {

// The sample compiled once for the run, with the compilers the program registers.
struct CompiledSample {
  CompiledSample() {
    Allocator& a = *default_allocator();
    DataCompiler compiler(String(SAMPLE_SOURCE_DIR), String(data.path().c_str()),
                          String(bundles.path().c_str()), String("win32"), a);
    test::add_program_compilers(compiler);
    compiler.add_compiler("shader_library", "shaders", 12, 0, empty_shader_library);
    // The compilers of these types live above the foundation too: their sources stand in.
    for (const char* type :
         {"physics_properties", "animation", "bones", "camera_animation", "state_machine", "texture", "material",
          "unit", "particles", "wav", "font", "lua"})
      compiler.add_copy_compiler(type);
    compiler.compile();
  }

  // The shader compiler lives above the foundation; in its place the sample's shader libraries
  // compile to the stored form of an empty library (the version word and three zero counts).
  static void empty_shader_library(DataCompileParams& params, CompileOutput& out) {
    params.read(nullptr);
    static const u32 empty[4] = {12, 0, 0, 0};
    out.size = sizeof empty;
    out.data = params.allocator().allocate(out.size, 4);
    memcpy(out.data, empty, out.size);
  }

  static CompiledSample& get() {
    static CompiledSample sample;
    return sample;
  }

  test::TempDirectory data;
  test::TempDirectory bundles;
  FileSystem data_fs{String(data.path().c_str())};
  FileSystem bundle_fs{String(bundles.path().c_str())};
};

class SampleTest : public test::ResourceTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    data_fs = &sample.data_fs;
    bundle_fs = &sample.bundle_fs;
    start(bundle_mode());
    manager->register_type("config", {nullptr, config_resource::load, config_resource::unload});
    manager->register_type("shader_library", {});
    manager->register_type("physics_properties", {});
    for (const char* type : {"animation", "bones", "camera_animation", "state_machine", "texture", "material", "unit",
                             "particles", "wav", "font", "lua"})
      manager->register_type(type, {});
    // The boot package named by the settings beside the data.
    const std::string settings = (bundle_mode() ? sample.bundles : sample.data).read("settings.ini");
    DynamicConfigValue root(allocator);
    parse_simplified_json(settings.data(), settings.data() + settings.size(), root);
    boot_name = root["boot_package"].to_string().c_str();
  }

  bool bundle_mode() const { return GetParam(); }

  // The program's boot: in bundle mode the bundle lists the package; otherwise the "package"
  // resource is loaded through the manager and its pairs added. Then load and flush.
  ResourcePackage* boot() {
    auto* p = allocator.make_new<ResourcePackage>(allocator, *manager);
    if (bundle_mode()) {
      p->use_bundle(bundle_fs, boot_name.c_str());
    } else {
      manager->load("package", boot_name.c_str(), nullptr, allocator);
      manager->flush();
      for (const ResourcePair& pair : *static_cast<Vector<ResourcePair>*>(manager->get("package", boot_name.c_str())))
        p->add(pair.type, pair.name);
    }
    p->load();
    p->flush();
    return p;
  }

  // The shutdown of the same.
  void shut_down(ResourcePackage* p) {
    p->unload();
    allocator.make_delete(p);
    if (!bundle_mode())
      manager->unload("package", boot_name.c_str(), allocator);
  }

  static ConstConfigValue renderer(void* blob) { return ConstConfigValue(blob); }

  CompiledSample& sample = CompiledSample::get();
  std::string boot_name;
};

INSTANTIATE_TEST_SUITE_P(Modes, SampleTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Bundle" : "Exploded";
                         });

TEST_P(SampleTest, BootPackageLoadsGetsAndUnloads) {
  EXPECT_EQ(boot_name, "packages/boot");
  ResourcePackage* p = boot();
  bool has_renderer = false;
  for (const ResourcePair& pair : p->resources())
    has_renderer = has_renderer || pair == ResourcePair{"config", "core/renderer"};
  EXPECT_TRUE(has_renderer);
  const ConstConfigValue root = renderer(manager->get("config", "core/renderer"));
  ASSERT_TRUE(root.is_object());
  EXPECT_TRUE(root["render_settings"]["vsync"].to_bool());
  EXPECT_TRUE(root["layer_configs"].is_object());
  shut_down(p);
  EXPECT_FALSE(manager->is_online("config", "core/renderer"));
}

// A reload swaps the config for a fresh copy from the database; the old one goes back to its
// package when released. Running from bundles there is no database: refused and logged.
TEST_P(SampleTest, ConfigReloadAndReleaseOfTheOldResource) {
  ResourcePackage* p = boot();
  void* old = manager->get("config", "core/renderer");
  Vector<ReloadEntry> list(allocator);
  test::LogCapture log;
  p->reload("config", IdString64(), list);
  if (bundle_mode()) {
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(manager->get("config", "core/renderer"), old);
    EXPECT_NE(log.text().find("Cannot reload config : running from bundles"), std::string::npos);
  } else {
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].old_resource, old);
    void* fresh = manager->get("config", "core/renderer");
    EXPECT_NE(fresh, old);
    EXPECT_TRUE(renderer(fresh)["render_settings"]["vsync"].to_bool());
    const u32 held = p->allocations();
    p->release_reloaded(list);
    EXPECT_EQ(p->allocations(), held - 1);
    EXPECT_EQ(list[0].old_resource, nullptr);
  }
  shut_down(p);

  if (bundle_mode())
    return;
  // The same for an autoloaded config, which the manager owns.
  manager->set_autoload_enabled(true);
  void* autoloaded = manager->get("config", "core/renderer");
  list.clear();
  manager->reload("config", "core/renderer", list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].old_resource, autoloaded);
  EXPECT_TRUE(renderer(manager->get("config", "core/renderer"))["render_settings"].is_object());
  manager->destroy_reloaded(list);
  manager->unload_autoloaded();
  EXPECT_EQ(manager->autoload_allocator().allocations(), 0u);
}

}  // namespace
}  // namespace tundra
