#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "application/rendering/render_interface.h"
#include "application/rendering/resource_generator/resource_generator.h"
#include "application/rendering/shader_library_loader.h"
#include "application/rendering/shader_library_resource.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_messages.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/viewport.h"
#include "foundation/resource/config_resource.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/resource/resource_package.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "tests/engine/renderer/renderer_fixture.h"
#include "tests/foundation/resource/resource_data.h"
#include "tests/support/log_capture.h"
#include "tests/support/shader_library_builder.h"

namespace tundra {
namespace {

// The render configuration: settings and caps, two texture channels, a depth and a scene target
// that follow the window, one layer configuration, the library "lib", a generator drawing one
// fullscreen pass and two viewport templates.
const char* const RENDER_CONFIG = R"(
  render_settings = { exposure = 1.5 passes = 2 hdr = true }
  win_caps = { feature_level = "" nv_stereo = false scale = 1.25 level = 1 }
  texture_channels = [ "diffuse_map" "normal_map" ]
  global_resources = {
    depth = { type = "render_target" depends_on = "back_buffer" format = "DEPTH_STENCIL" }
    scene = { type = "render_target" depends_on = "back_buffer" }
  }
  layer_configs = { default = [ { name = "opaque" render_targets = "scene" depth_stencil_target = "depth" } ] }
  shader_libraries = [ "lib" ]
  resource_generators = { post = { modifiers = [ { type = "fullscreen_pass" shader = "copy" output = "scene" } ] } }
  viewports = {
    default = { resources = {} layer_config = "default" output_rt = "scene" output_dst = "back_buffer" }
    mirror = { resources = { half = { type = "render_target" format = "R8G8B8A8" width = 8 height = 8 } } layer_config = "default"
               output_rt = "half" output_dst = "back_buffer" }
  }
)";

// The settings file: one override of each kind that lands, and one naming no variable.
const char* const SETTINGS = R"(
  render_settings = { exposure = 4.0 missing = 1 }
  win_caps = { nv_stereo = true level = 3 }
)";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

std::string config_bytes(const std::string& text, Allocator& a) {
  DynamicConfigValue root(a);
  parse_simplified_json(text.data(), text.data() + text.size(), root);
  u32 size;
  void* blob = make_const_config(root, size, a);
  std::string bytes(static_cast<const char*>(blob), size);
  a.deallocate(blob);
  return bytes;
}

// The recording device with the platform device's write-back: an empty feature level is filled,
// a present stereo flag is cleared (there is no stereo driver). Window 0 is added by the test;
// resizes reach it.
class SetupDevice : public test::RecordingRenderDevice, public SwapChainHost {
public:
  explicit SetupDevice(Allocator& a) : RecordingRenderDevice(a) {}
  u32 create_swap_chain(Window*, bool) override { return 0; }
  void resize_swap_chain(Window*, i32 width, i32 height) override { resize_window(0, u32(width), u32(height)); }
  void write_back_settings(DynamicConfigValue& caps, DynamicConfigValue&) override {
    if (caps.has("feature_level") && caps["feature_level"].to_string().size() == 0)
      caps["feature_level"].set_string("DX11_0");
    if (caps.has("nv_stereo"))
      caps["nv_stereo"].set_bool(false);
  }
  void release_gpu() override {}
};

// The resource system over a database holding the configuration "render", configurations of
// wrong forms and the library "lib", all in one flushed package; a render interface over it with
// the settings file above and a 1280 x 720 window.
class RenderSetupTest : public test::RendererTest {
protected:
  RenderSetupTest()
      : pool(*allocator.make_new<ThreadPool>(0, registry, profiler)),
        jobs(*allocator.make_new<JobManager>(pool)),
        data(allocator),
        settings(std::make_unique<test::Config>(allocator, SETTINGS)),
        packages(allocator) {
    pool.add_thread(u32(current_thread_id()));
    render_globals::init(allocator);
    add("config", "render", config_bytes(RENDER_CONFIG, allocator));
    add("config", "bad_libraries", config_bytes(replaced(RENDER_CONFIG, "[ \"lib\" ]", "\"lib\""), allocator));
    add("config", "bad_library_name", config_bytes(replaced(RENDER_CONFIG, "[ \"lib\" ]", "[ 1 ]"), allocator));
    add("config", "bad_viewports",
        config_bytes(replaced(RENDER_CONFIG, "viewports = {", "viewports = \"default\" unused = {"), allocator));
    add("shader_library", "lib", library_bytes());
    data.write_database();

    database = allocator.make_new<ExplodedDatabase>(data.data_fs, allocator);
    loader = allocator.make_new<ResourceLoader>(registry, database, allocator);
    resources = allocator.make_new<ResourceManager>(*loader, allocator);
    resources->register_type("config", {nullptr, config_resource::load, config_resource::unload});
    resources->register_type("shader_library", {nullptr, shader_library_resource::load, shader_library_resource::unload});
    package = allocator.make_new<ResourcePackage>(allocator, *resources);
    for (const auto& [type, name] : listed)
      package->add(type.c_str(), name.c_str());
    package->load();
    package->flush();
    packages.push_back(package);

    RenderInterfaceServices s;
    s.backing = &allocator;
    s.threads = &registry;
    s.jobs = &jobs;
    s.resources = resources;
    s.profiler = &profiler;
    s.settings = settings->root();
    s.packages = &packages;
    s.make_device = [](Allocator& a, JobManager*, void* self) -> RenderDevice* {
      return static_cast<RenderSetupTest*>(self)->windowed = a.make_new<SetupDevice>(a);
    };
    s.device_user = this;
    ri = allocator.make_new<RenderInterface>(s);
    pool.add_thread(ri->render_thread_id());
    windowed->add_window(0, 1280, 720);
  }
  void TearDown() override {
    if (!shut)
      ri->shutdown();
    windowed->remove_window(0);
    EXPECT_TRUE(windowed->errors.empty()) << windowed->errors.front();
    allocator.make_delete(ri);
    package->unload();
    allocator.make_delete(package);
    packages.set_capacity(0);
    allocator.make_delete(resources);
    allocator.make_delete(loader);
    allocator.make_delete(database);
    settings.reset();
    render_globals::shutdown();
    allocator.make_delete(&jobs);
    allocator.make_delete(&pool);
    RendererTest::TearDown();
  }

  void add(const std::string& type, const std::string& name, const std::string& bytes) {
    data.add(type, name, bytes);
    listed.push_back({type, name});
  }
  // Replaces the compiled bytes of the resource added as number `index`, as a recompile would.
  void recompile(u32 index, const std::string& bytes) { data.recompile(index, bytes); }

  // A library with the template "copy" that the generator draws with and a shader drawing in the
  // layer "opaque". With `stage`, the vertex stage of the first program holds those bytes.
  std::string library_bytes(std::initializer_list<u8> stage = {}) {
    test::ShaderLibraryBuilder b(allocator);
    CompiledShader& copy = b.shader("copy");
    b.texture(copy, "input_texture0");
    b.templ("copy", {{"default", {{"copy", ""}}}});
    b.shader("lit", {"opaque"});
    b.templ("lit", {{"default", {{"lit", ""}}}});
    ShaderLibrary& library = b.finish();
    for (const u8 byte : stage)
      library._programs[0][0].stages[STAGE_SLOT_VERTEX].bytecode.push_back(byte);
    return test::stored_bytes(library, allocator);
  }

  // Runs the command "renderer" with the message given in simplified JSON.
  void command(const char* message) {
    DynamicConfigValue m(allocator);
    parse_simplified_json(message, message + strlen(message), m);
    RenderInterface::console_command(ri, m);
  }

  std::vector<std::string> template_names() const {
    std::vector<std::string> names;
    for (const auto& entry : ri->viewport_templates()) {
      for (const char* n : {"default", "mirror", "other"})
        if (entry.key == IdString32(n))
          names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ThreadPool& pool;
  JobManager& jobs;
  test::ResourceData data;
  std::vector<std::pair<std::string, std::string>> listed;
  std::unique_ptr<test::Config> settings;
  ExplodedDatabase* database = nullptr;
  ResourceLoader* loader = nullptr;
  ResourceManager* resources = nullptr;
  ResourcePackage* package = nullptr;
  Vector<ResourcePackage*> packages;
  SetupDevice* windowed = nullptr;
  RenderInterface* ri = nullptr;
  bool shut = false;
};

// The render variables as text, in a fixed order.
std::string variables() {
  std::ostringstream out;
  const DynamicConfigValue& s = render_globals::render_settings();
  const DynamicConfigValue& c = render_globals::render_caps();
  out << "exposure=" << s["exposure"].to_float() << " passes=" << s["passes"].to_integer()
      << " hdr=" << s["hdr"].to_bool() << " feature_level=" << c["feature_level"].to_string().c_str()
      << " nv_stereo=" << c["nv_stereo"].to_bool() << " scale=" << c["scale"].to_float()
      << " level=" << c["level"].to_integer()
      << " lights=" << render_globals::debug_flag(render_globals::DEBUG_DRAW_LIGHTS)
      << " culling=" << render_globals::debug_flag(render_globals::DEBUG_DRAW_CULLING);
  return out.str();
}

TEST_F(RenderSetupTest, SetupAppliesTheConfigurationAndShutdownTakesItDown) {
  test::LogCapture log;
  ri->setup("render", false);
  // The settings file wins over the configuration, and over what the device wrote back.
  EXPECT_EQ(variables(),
            "exposure=4 passes=2 hdr=1 feature_level=DX11_0 nv_stereo=1 scale=1.25 level=3 lights=0 culling=0");
  EXPECT_NE(log.text().find("Could not find variable: missing in RenderSettings"), std::string::npos) << log.text();
  EXPECT_EQ(ri->config_name(), IdString64("render"));

  EXPECT_EQ(texture_channels::index("normal_map"), 1);
  EXPECT_EQ(ri->layer_manager().size(), 1u);
  EXPECT_EQ(ri->global_resources().size(), 3u) << "the back buffer, depth and scene";
  auto* scene = static_cast<RenderTarget*>(ri->global_resources().lookup("scene"));
  EXPECT_NE(ri->device().render_target(scene, 0)->render_resource_handle, RenderResource::NOT_INITIALIZED);
  ASSERT_NE(ri->shader_library_loader()->library("lib"), nullptr);
  EXPECT_NE(ri->shader_manager().shader(IdString32("lit")), nullptr);
  EXPECT_TRUE(ri->resource_generator().has("post"));
  EXPECT_EQ(template_names(), (std::vector<std::string>{"default", "mirror"}));
  EXPECT_TRUE(ri->viewport_templates().is_sorted());
  const ViewportTemplate* mirror = ri->viewport_template("mirror");
  EXPECT_EQ(mirror->output_rt, IdString32("half"));
  EXPECT_TRUE(mirror->resources.has("half"));
  EXPECT_FATAL(ri->viewport_template("nowhere"),
               "Assertion failed: _viewport_templates.has(name)\nCould not find viewport template");

  ASSERT_NE(ri->render_config(true, "passes"), nullptr);
  EXPECT_EQ(ri->render_config(true, "passes")->to_integer(), 2);
  EXPECT_EQ(ri->render_config(false, "level")->to_integer(), 3);
  EXPECT_EQ(ri->render_config(true, "level"), nullptr);

  i32 width, height;
  ri->back_buffer_size(width, height);
  EXPECT_EQ(std::make_pair(width, height), std::make_pair(1280, 720));
  // The resize happens on the render thread; the size is read once it is done.
  ri->router().window_resized(nullptr, 640, 360);
  ri->back_buffer_size(width, height);
  EXPECT_EQ(std::make_pair(width, height), std::make_pair(640, 360));

  ri->shutdown();
  shut = true;
  EXPECT_EQ(ri->shader_library_loader()->size(), 0u);
  EXPECT_EQ(ri->shader_manager().shader(IdString32("lit")), nullptr);
  EXPECT_FALSE(ri->resource_generator().has("post"));
  EXPECT_EQ(ri->viewport_templates().size(), 0u);
  EXPECT_EQ(ri->global_resources().size(), 1u) << "only the back buffer, which the set does not own";
}

TEST_F(RenderSetupTest, ReloadingReplacesWhatTheConfigurationMadeOnce) {
  ri->setup("render", false);
  const ShaderLibrary* first = ri->shader_library_loader()->library("lib");
  const size_t live = windowed->live.size();
  const size_t before = windowed->resource_messages.size();
  // The recompiled configuration: another pass count, and "other" in place of "mirror".
  recompile(0, config_bytes(replaced(replaced(RENDER_CONFIG, "passes = 2", "passes = 6"), "mirror =", "other ="),
                            allocator));
  command(R"(arg = ["reload_config" "render"])");
  command(R"(arg = ["reload_config" "render"])");
  EXPECT_EQ(template_names(), (std::vector<std::string>{"default", "other"}));
  EXPECT_EQ(render_globals::render_settings()["passes"].to_integer(), 6);
  EXPECT_EQ(render_globals::render_settings()["exposure"].to_float(), 4.f) << "the settings file still wins";
  std::set<u32> types;
  for (size_t i = before; i < windowed->resource_messages.size(); ++i)
    types.insert(windowed->resource_messages[i].type);
  EXPECT_TRUE(types.count(resource_message::RELEASE_RENDER_TARGET) && types.count(resource_message::CREATE_RENDER_TARGET))
      << "the global targets are made anew";
  EXPECT_EQ(windowed->live.size(), live) << "every replaced resource was released";
  EXPECT_EQ(ri->resource_generator().generator("post")->modifiers.size(), 1u);
  const ShaderLibrary* second = ri->shader_library_loader()->library("lib");
  EXPECT_NE(second, first) << "the library is reloaded through its package with the configuration";

  command(R"(arg = ["reload_shader_lib" "lib"])");
  EXPECT_NE(ri->shader_library_loader()->library("lib"), second);
  EXPECT_NE(ri->shader_manager().shader(IdString32("lit")), nullptr);
  EXPECT_EQ(ri->shader_library_loader()->size(), 1u);
  // The replaced libraries and configurations went back to the package, which checks it.
}

// A damaged library is refused by a reload of itself or of the configuration naming it, with the
// file and what is wrong, whatever part of its load finds it: its tables or the stages' bytes it
// reads as the GPU layer will (those were refused by the load after the reload had been answered
// "Reloaded"). The running library stays registered, and a sound one reloads after.
TEST_F(RenderSetupTest, ADamagedLibraryIsNotReloaded) {
  ri->setup("render", false);
  const ShaderLibrary* running = ri->shader_library_loader()->library("lib");
  const std::string good = library_bytes();
  std::string version = good, count = good;
  version[0] = char(version[0] + 1);
  count[4] = char(0x7f);  // the number of compiled shaders
  char file[NUMBERED_FILE_PATH_SIZE];
  numbered_file_path(4, file);
  const std::string path = data.data / file;
  const struct {
    std::string bytes;
    std::string reason;
  } cases[] = {
      // One line: the assertion's own explanation.
      {version, "version error"},
      {count, "Shader library lib is damaged: a count of 127 needs more than the"},
      {good.substr(0, good.size() / 2), "Shader library lib is damaged:"},
      {library_bytes({1, 2, 3, 4}), "Bad shader stage blob (vertex stage): not a stage blob"},
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    recompile(4, c.bytes);
    for (const char* reload : {R"(arg = ["reload_shader_lib" "lib"])", R"(arg = ["reload_config" "render"])"}) {
      log.clear();
      command(reload);
      const std::string what = strstr(reload, "config") ? "config render" : "shader library lib";
      // The reply is a line of its own (a configuration's set-up says first what it says of the
      // settings file, as it runs before it reads the library).
      EXPECT_NE(("\n" + log.text()).find("\ncommand [] Cannot reload " + what + ": " + path + ": " + c.reason),
                std::string::npos)
          << log.text();
      EXPECT_NE(log.text().find("; the running one stays\n"), std::string::npos) << log.text();
      EXPECT_EQ(ri->shader_library_loader()->library("lib"), running);
      EXPECT_NE(ri->shader_manager().shader(IdString32("lit")), nullptr);
    }
  }
  recompile(4, good);
  log.clear();
  command(R"(arg = ["reload_shader_lib" "lib"])");
  EXPECT_EQ(log.text(), "command [] Reloaded lib\n");
  EXPECT_NE(ri->shader_library_loader()->library("lib"), running);
}

TEST_F(RenderSetupTest, WrongFormsOfTheConfigurationAreFatal) {
  const struct {
    const char* config;
    const char* message;
  } cases[] = {
      {"bad_libraries", "Cannot set up config bad_libraries: bad_libraries.config: \"shader_libraries\" must be an "
                        "array of names"},
      {"bad_library_name", "Cannot set up config bad_library_name: bad_library_name.config: \"shader_libraries\" "
                           "must be an array of names"},
      {"bad_viewports", "Cannot set up config bad_viewports: bad_viewports.config: \"viewports\" must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_FATAL(ri->setup(c.config, false), c.message);
  }
  // Nothing of a failed set-up stays, and a good one takes over.
  ri->setup("render", false);
  EXPECT_EQ(template_names(), (std::vector<std::string>{"default", "mirror"}));
}

// The set-up reads every member of the configuration and stops at one that is absent: a reload
// of such a configuration is refused with what it lacks, and the running one stays.
TEST_F(RenderSetupTest, AConfigurationLackingAMemberIsNotReloaded) {
  ri->setup("render", false);
  const struct {
    const char* member;
    const char* reason;
  } cases[] = {
      {"render_settings", "\"render_settings\" is not an object"},
      {"win_caps", "\"win_caps\" is not an object"},
      {"texture_channels", "\"texture_channels\" is not an array of names"},
      {"global_resources", "\"global_resources\" is not an object"},
      {"shader_libraries", "\"shader_libraries\" is not an array of names"},
      {"resource_generators", "\"resource_generators\" is not an object"},
      {"viewports", "\"viewports\" is not an object"},
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    recompile(0, config_bytes(replaced(RENDER_CONFIG, std::string("\n  ") + c.member + " = ",
                                       std::string("\n  unused_") + c.member + " = "),
                              allocator));
    log.clear();
    command(R"(arg = ["reload_config" "render"])");
    EXPECT_EQ(log.text(), std::string("command [] Cannot reload config render: render.config: ") + c.reason +
                              "; the running one stays\n");
    EXPECT_EQ(template_names(), (std::vector<std::string>{"default", "mirror"}));
  }
  recompile(0, config_bytes(RENDER_CONFIG, allocator));
  log.clear();
  command(R"(arg = ["reload_config" "render"])");
  EXPECT_NE(log.text().find("command [] Reloaded render\n"), std::string::npos) << log.text();
}

TEST_F(RenderSetupTest, RendererCommand) {
  ri->setup("render", false);
  const std::string help = "command [] reload_shader_lib <lib> - reloads a shader lib\n"
                           "command [] reload_config <config> - reloads renderer configuration file\n"
                           "command [] set <variable> <value> - set render settings variable to value\n";
  // Each row runs after the previous one; `variables` is part of the state afterwards.
  const struct {
    const char* message;
    std::string logged;
    const char* variables;
  } cases[] = {
      {"", help, "passes=2 hdr=1"},
      {R"(arg = "settings")", help, "passes=2 hdr=1"},
      {R"(arg = ["help"])", help, "passes=2 hdr=1"},
      {R"(arg = ["nothing" "passes" "5"])",
       "command [] renderer: no sub-command \"nothing\"; it takes reload_shader_lib, reload_config, set, settings and "
       "caps\n",
       "passes=2 hdr=1"},
      {R"(arg = ["settings" "passes" "5"])", "", "passes=5 hdr=1"},
      {R"(arg = ["settings" "hdr" "yes"])",
       "error [RenderInterface] Could not read yes as true or false for hdr in RenderSettings\n", "passes=5 hdr=1"},
      {R"(arg = ["settings" "hdr" "false"])", "", "passes=5 hdr=0"},
      {R"(arg = ["caps" "scale" "0.5"])", "", "scale=0.5"},
      {R"(arg = ["settings" "nothing" "1"])",
       "error [RenderInterface] Could not find variable: nothing in RenderSettings\n", "passes=5 hdr=0"},
      {R"(arg = ["settings" "passes"])",
       "command [] settings <variable> <value> - set render settings variable to value\n", "passes=5 hdr=0"},
      {R"(arg = ["caps" 3 "1"])", "command [] caps <variable> <value> - set render caps variable to value\n",
       "scale=0.5 level=3"},
      {R"(arg = ["set" "debug_draw_culling" "true"])", "command [] renderer set debug_draw_culling true\n",
       "lights=0 culling=1"},
      {R"(arg = ["set" "debug_draw_lights" "true"])", "command [] renderer set debug_draw_lights true\n",
       "lights=1 culling=1"},
      {R"(arg = ["set" "debug_draw_culling" "on"])",
       "command [] renderer set debug_draw_culling: the value must be true or false, not \"on\"; nothing changed\n",
       "lights=1 culling=1"},
      {R"(arg = ["set" "debug_draw_culling" "false"])", "command [] renderer set debug_draw_culling false\n",
       "lights=1 culling=0"},
      {R"(arg = ["set" "debug_draw_everything" "true"])",
       "command [] renderer set: no variable \"debug_draw_everything\"; the variables are debug_draw_lights and "
       "debug_draw_culling (\"settings\" and \"caps\" set the render settings and caps)\n",
       "lights=1 culling=0"},
      {R"(arg = ["set" "debug_draw_lights"])",
       "command [] set <variable> <value> - set render settings variable to value\n", "lights=1 culling=0"},
      {R"(arg = ["reload_shader_lib"])", "command [] reload_shader_lib <lib> - reloads a shader lib\n", "passes=5"},
      {R"(arg = ["reload_config" 1])", "command [] reload_config <config> - reloads renderer configuration file\n",
       "passes=5"},
      {R"(arg = ["reload_shader_lib" "nowhere"])", "command [] No shader library nowhere is loaded\n", "passes=5"},
      {R"(arg = ["reload_config" "nowhere"])", "command [] No render configuration nowhere is loaded\n", "passes=5"},
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    log.clear();
    command(c.message);
    ri->wait_until_idle();
    EXPECT_EQ(log.text(), c.logged);
    EXPECT_NE(variables().find(c.variables), std::string::npos) << variables();
  }
  EXPECT_EQ(variables(),
            "exposure=4 passes=5 hdr=0 feature_level=DX11_0 nv_stereo=1 scale=0.5 level=3 lights=1 culling=0");
}

}  // namespace
}  // namespace tundra
