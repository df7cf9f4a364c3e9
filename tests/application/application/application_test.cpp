#include "application/application.h"

#include <lua.hpp>
#include <sched.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application/command_line.h"
#include "application/lap_time.h"
#include "application/rendering/render_interface.h"
#include "application/rendering/shader_library_loader.h"
#include "application/script/interface/if_script.h"
#include "application/script/lua_environment.h"
#include "d3d11_render_device/d3d_render_device.h"
#include "engine/image/texture_resource.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/render_target.h"
#include "engine/input/input_controller.h"
#include "engine/input/input_manager.h"
#include "foundation/config/json.h"
#include "foundation/network/console_server.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/resource/resource_package.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "foundation/window/window.h"
#include "platform/os/critical_section.h"
#include "platform/gpu/read_back.h"
#include "platform/gpu/swap_chain.h"
#include "platform/net/socket.h"
#include "platform/os/clock.h"
#include "platform/os/processor.h"
#include "tests/foundation/window/window_events.h"
#include "tests/support/console_help.h"
#include "tests/support/engine_console.h"
#include "tests/support/log_capture.h"
#include "tests/support/patience.h"
#include "tests/support/sample_data.h"
#include "tests/application/application/application_fixture.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test::OffscreenEnvironment);

TEST_F(ApplicationTest, StartsEveryServiceRunsFramesAndEndsOnTermination) {
  Application& app = make();
  app.init();

  EXPECT_EQ(app.boot_package()->state(), u32(ResourcePackage::FLUSHED));
  EXPECT_TRUE(app.resource_manager()->is_online("config", "core/renderer"));
  EXPECT_TRUE(app.resource_manager()->is_online("package", "packages/boot"));
  ASSERT_EQ(app.packages()->size(), 1u);
  EXPECT_EQ((*app.packages())[0], app.boot_package());
  EXPECT_NE(app.database(), nullptr);
  EXPECT_EQ(app.bundle_file_system(), nullptr);
  // The workers, and the main and render threads as members.
  EXPECT_EQ(app.thread_pool()->worker_count(), (processor_count() > 2 ? processor_count() - 2 : 0) + 2);
  EXPECT_EQ(lap_time_affinity_mask(), 1u);
  EXPECT_TRUE(has_thread_profiler());
  // The render configuration is applied and the window has its swap chain.
  RenderInterface& ri = *app.render_interface();
  EXPECT_EQ(ri.config_name(), IdString64("core/renderer"));
  EXPECT_NE(ri.shader_library_loader()->library(String(allocator, "core/shaders/default")), nullptr);
  EXPECT_EQ(ri.viewport_templates().size(), 2u);  // the sample's "default" and "tiled"
  EXPECT_EQ(app.swap_chain(), 0);

  // Without "screen_resolution": 800 by 600, titled "Application".
  Window& window = *app.window();
  EXPECT_EQ(window.width(), 800);
  EXPECT_EQ(window.height(), 600);
  EXPECT_FALSE(window.is_closed());
  void* input = app.input_manager();
  EXPECT_EQ(window.key_down_listeners.size(), 1u);
  EXPECT_EQ(window.key_down_listeners[0].user_data, input);
  for (u32 n : {window.key_up_listeners.size(), window.button_down_listeners.size(),
                window.button_up_listeners.size(), window.wheel_listeners.size(),
                window.raw_mouse_move_listeners.size()})
    EXPECT_EQ(n, 1u);

  // The window's key messages reach the keyboard through the pump.
  EXPECT_TRUE(app.update());
  test::push_key(window, SDL_SCANCODE_A, true, false);
  EXPECT_TRUE(app.update());
  EXPECT_TRUE(app.input_manager()->keyboard()->any_pressed());
  EXPECT_GE(app.delta_time(), 0.0f);

  // A termination request ends the loop after the frame that sees it; the process lives on.
  raise(SIGTERM);
  EXPECT_FALSE(app.update());
  EXPECT_FALSE(app.update());
}

// Every pixel of the image is the colour.
void expect_every_pixel(const gpu::Image& image, u32 width, u32 height, const u8 colour[4]) {
  ASSERT_EQ(image.width, width);
  ASSERT_EQ(image.height, height);
  for (u32 y = 0; y < height; ++y)
    for (u32 x = 0; x < width; ++x)
      for (u32 c = 0; c < 4; ++c)
        ASSERT_EQ(image.texel8(x, y)[c], colour[c]) << x << "," << y << " channel " << c;
}

// Each frame presents the window's swap chain and leaves one fence, which the next frame waits
// for: however many frames run, one fence slot is ever in use. A resized window gets a back buffer
// of its new size from the next frame on.
TEST_F(ApplicationTest, EveryFramePresentsAndWaitsForThePreviousOne) {
  Application& app = make("screen_resolution = [96 64]\n");
  app.init();
  RenderInterface& ri = *app.render_interface();
  EXPECT_EQ(app.swap_chain(), 0);
  EXPECT_EQ(app.fence(), -1);
  for (int frame = 0; frame < 5; ++frame) {
    EXPECT_TRUE(app.update());
    EXPECT_EQ(app.fence(), 0);
    EXPECT_EQ(ri.fence_slots(), 1u);
  }
  // Nothing draws yet: the window shows the back buffer cleared to transparent black after each
  // present, and has no alpha of its own.
  const f32 cleared[4] = {0.f, 0.f, 0.f, 0.f};
  const u8 shown[4] = {u8(cleared[0] * 255), u8(cleared[1] * 255), u8(cleared[2] * 255), 255};
  expect_every_pixel(frame_shown(app, allocator), 96, 64, shown);

  SDL_SetWindowSize(sdl_window(app.window()->hwnd()), 40, 24);
  expect_every_pixel(frame_shown(app, allocator), 40, 24, shown);
  auto& device = static_cast<D3DRenderDevice&>(ri.device());
  const RenderTarget* back_buffer = device.render_target(device.back_buffer(), app.swap_chain());
  EXPECT_EQ(back_buffer->image.width, 40u);
  EXPECT_EQ(back_buffer->image.height, 24u);
}

TEST_F(ApplicationTest, ClosingTheWindowEndsTheLoop) {
  Application& app = make();
  app.init();
  EXPECT_TRUE(app.update());
  test::push_window_event(*app.window(), SDL_WINDOWEVENT_CLOSE);
  EXPECT_FALSE(app.update());
  EXPECT_TRUE(app.quit());
}

// The script functions over the Application: the window's size and focus, its packages, and a
// quit that ends the loop after the frame.
TEST_F(ApplicationTest, ScriptsReadTheWindowAndEndTheLoop) {
  Application& app = make("screen_resolution = [96 64]\n");
  app.init();
  LuaEnvironment env(app.resource_manager(), LuaEnvironment::DEFAULT_MEMORY_LIMIT, &allocator);
  load_script_interface(env, app);
  push_resource_package(env.state(), app.boot_package());
  lua_setglobal(env.state(), "boot");
  auto results = [&](const char* code) {
    LuaStack s = env.execute_string(code);
    std::string r;
    for (i32 i = 1; i <= s.count(); ++i)
      r += (i > 1 ? " " : "") + std::string(lua_type(env.state(), s.index(i)) == LUA_TBOOLEAN
                                                 ? (lua_toboolean(env.state(), s.index(i)) ? "true" : "false")
                                                 : lua_tostring(env.state(), s.index(i)));
    lua_settop(env.state(), 0);
    return r;
  };
  EXPECT_EQ(results("return Application.resolution()"), "96 64");
  EXPECT_EQ(results("return Window.mouse_focus()"), "false");
  app.window()->set_mouse_focus(true);
  EXPECT_EQ(results("return Window.mouse_focus()"), "true");
  EXPECT_EQ(results("return Window.set_focus()"), "");
  EXPECT_EQ(results("return ResourcePackage.has_loaded(boot), Keyboard.num_buttons() > 0, Gui.rect ~= nil"),
            "true true true");
  EXPECT_TRUE(app.update());
  EXPECT_EQ(results("return Application.quit()"), "");
  EXPECT_TRUE(app.quit());
  EXPECT_FALSE(app.update());
}

// Each service object given back during shutdown, named, with what else still stood then.
struct ShutdownStep {
  std::string name;
  bool commands_reach_application;  // a "command" message still reached the Application
  bool console;                     // the console server still existed
  bool thread_profiler;             // the main thread's profiler still existed
  bool boot_list_online;            // the boot package's "package" resource (while the manager lives)
};

TEST_F(ApplicationTest, ShutsDownInReverseOrderCommandsFirst) {
  Application& app = make();
  app.init();
  EXPECT_TRUE(app.update());

  const IdString64 boot("packages/boot");
  std::vector<std::pair<const void*, std::string>> names = {
      {app.input_manager(), "input manager"},
      {app.boot_package(), "boot package"},
      {app.resource_manager()->lookup("package", boot), "boot package list"},
      {app.physics_sdk(), "physics SDK"},
      {app.render_interface(), "render interface"},
      {app.window(), "window"},
      {app.packages(), "package list"},
      {app.resource_manager(), "resource manager"},
      {app.resource_loader(), "resource loader"},
      {app.database(), "database"},
      {app.job_manager(), "job manager"},
      {app.thread_pool(), "thread pool"},
      {app.system_info(), "system info"},
      {app.settings_blob(), "settings"},
      {app.thread_registry(), "thread registry"},
  };
  // Messages that no receiver takes fall through to the receiver of the empty type.
  bool fell_through = false;
  console_server()->register_receiver(
      "", [](void* flag, DynamicConfigValue&) { *static_cast<bool*>(flag) = true; }, &fell_through);
  ResourceManager* manager = app.resource_manager();
  std::vector<ShutdownStep> steps;
  recorder.on_free = [&](void* p) {
    for (const auto& [object, name] : names) {
      if (object != p)
        continue;
      ShutdownStep step{name, false, console_server() != nullptr, has_thread_profiler(), false};
      if (step.console) {
        fell_through = false;
        dispatch("{\"type\": \"command\", \"command\": \"thread\"}");
        step.commands_reach_application = !fell_through;
      }
      // The object is destroyed by the time its memory comes back.
      if (name == "resource manager")
        manager = nullptr;
      if (manager)
        step.boot_list_online = manager->is_online("package", boot);
      steps.push_back(step);
    }
  };
  destroy();

  std::vector<std::string> order;
  for (const ShutdownStep& s : steps)
    order.push_back(s.name);
  EXPECT_EQ(order, (std::vector<std::string>{"input manager", "boot package", "boot package list",
                                             "physics SDK", "render interface", "window",
                                             "package list", "resource manager", "resource loader", "database",
                                             "job manager", "thread pool", "system info", "settings",
                                             "thread registry"}));
  for (const ShutdownStep& s : steps) {
    EXPECT_FALSE(s.commands_reach_application) << s.name;
    EXPECT_EQ(s.console, s.name != "settings" && s.name != "thread registry") << s.name;
    EXPECT_EQ(s.thread_profiler, s.name != "thread registry") << s.name;
    // Online until it is unloaded (while its memory goes back), never left dangling after.
    if (s.name != "boot package list") {
      EXPECT_EQ(s.boot_list_online, s.name == "input manager" || s.name == "boot package") << s.name;
    }
  }
}

TEST_F(ApplicationTest, RunsFromBundles) {
  Application& app = make("", true);
  app.init();
  EXPECT_EQ(app.database(), nullptr);
  EXPECT_NE(app.bundle_file_system(), nullptr);
  EXPECT_TRUE(app.resource_manager()->is_online("config", "core/renderer"));
  EXPECT_FALSE(app.resource_manager()->is_online("package", "packages/boot"));
  EXPECT_TRUE(app.update());
}

// The boot package comes online before the render configuration gives the texture channels: its
// textured material gets its texture once they are known, in both modes, and its render twin
// draws with the texture's device resource.
TEST_F(ApplicationTest, BootPackageMaterialsGetTheirTexturesOnceTheChannelsAreKnown) {
  for (const bool bundles : {false, true}) {
    SCOPED_TRACE(bundles ? "bundles" : "data directory");
    Application& app = make("", bundles);
    app.init();
    ResourceManager& resources = *app.resource_manager();
    ASSERT_TRUE(resources.is_online("material", "core/materials/checker"));
    const auto* texture = static_cast<const TextureImage*>(resources.get("texture", "core/textures/checker"));
    const auto* materials = static_cast<const MaterialResource*>(resources.get("material", "core/materials/checker"));
    EXPECT_EQ(materials->resolved, 1u);
    const Material& checker = materials->material("checker");
    ASSERT_EQ(checker.textures().size(), 2u);  // "diffuse_map" and "normal_map"
    EXPECT_EQ(checker.textures()[0], texture);
    EXPECT_EQ(checker.textures()[1], nullptr);
    RenderInterface& ri = *app.render_interface();
    ri.wait_until_idle();
    {
      // Gone before the shader it instances goes with the application.
      RenderMaterial twin(allocator, checker, ri.shader_manager());
      EXPECT_EQ(twin.textures()[0].render_resource_handle, texture->render_resource_handle);
      EXPECT_NE(texture->render_resource_handle, u32(RenderResource::NOT_INITIALIZED));
      EXPECT_TRUE(twin.instance().pass(0).shader);
    }
    EXPECT_TRUE(app.update());
    destroy();
    allocator.make_delete(command_line);
    command_line = nullptr;
  }
}

// A tool that connects while start-up waits for it ("-wait") sends its command at once: the
// command is kept and runs once the commands are registered, at the end of start-up.
TEST_F(ApplicationTest, CommandsSentDuringStartUpRunOnceItEnds) {
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  sample.write_settings(name, BASE_SETTINGS);
  Vector<String> args(allocator);
  for (const char* a : {"bramble_linux_dev", "-ini", name.c_str(), "-data-dir", sample.data.c_str(), "-wait", "60"})
    args.push_back(String(allocator, a));
  command_line = allocator.make_new<CommandLine>(args);
  application = allocator.make_new<Application>(command_line, recorder, recorder);
  // Connects as soon as the program listens and sends at once, so the line is there when the
  // waiting program accepts the connection.
  int fd = -1;
  std::thread tool([&] {
    for (const u64 start = performance_counter(); counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS;) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS);
      addr.sin_port = htons(u16(test::listening_port(getpid())));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const char line[] = "{\"type\": \"command\", \"command\": \"x\"}\n";
        ::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
        return;
      }
      ::close(fd);
      fd = -1;
      sleep_milliseconds(1);
    }
  });
  application->init();
  tool.join();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(console_server()->connection_count(), 1u);
  // Almost always the line came with the connection the wait accepted, and ran at the end of
  // start-up; on a loaded machine it may come a moment later, with a frame. Dropped, it never does.
  std::string lines = command_lines();
  for (const u64 start = performance_counter(); lines.empty() && counter_seconds(start, performance_counter()) < test::PATIENCE_SECONDS;) {
    EXPECT_TRUE(application->update());
    lines = command_lines();
  }
  EXPECT_EQ(lines, "Unknown command x\n");
  ::close(fd);
}

TEST_F(ApplicationTest, ConsoleCommands) {
  Application& app = make();
  app.init();
  log.clear();
  const std::string usage =
      "Usage: {\"type\": \"command\", \"command\": name, \"arg\": [arguments]}; \"help\" lists the commands\n";
  // "arg" that is no array of texts is answered with the command's usage from the help.
  const auto not_texts = [](const std::string& command) {
    const size_t at = test::CONSOLE_HELP.find("\n" + command + " ") + 1;
    const size_t usage = test::CONSOLE_HELP.find_first_not_of(' ', at + command.size());
    return command + ": \"arg\" must be an array of texts; usage: " +
           test::CONSOLE_HELP.substr(usage, test::CONSOLE_HELP.find('\n', at) + 1 - usage);
  };
  const std::string editor_usage =
      "Usage: {\"type\": \"command\", \"command\": \"editor\", \"data\": {\"editor_type\": \"material\", ...}}\n";
  const struct {
    const char* message;
    std::string lines;
  } cases[] = {
      {R"({"type": "command", "command": "help"})", test::CONSOLE_HELP},
      {R"({"type": "command", "command": "x"})", "Unknown command x\n"},
      {R"({"type": "command", "command": "particles"})", "debug        - toggles debug drawing\n"},
      {R"({"type": "command", "command": "particles", "arg": ["sparks"]})",
       "particles: no sub-command \"sparks\"\ndebug        - toggles debug drawing\n"},
      {R"({"type": "command", "command": "physics", "arg": ["disconnect", 1]})", not_texts("physics")},
      {R"({"type": "command", "command": "physics", "arg": [2]})", not_texts("physics")},
      {R"({"type": "command", "command": "particles", "arg": ["debug"]})", "debug drawing: on\n"},
      {R"({"type": "command", "command": "particles", "arg": ["debug"]})", "debug drawing: off\n"},
      {R"({"type": "command", "command": ""})", "Unknown command \n"},
      {R"({"type": "command", "command": "thread", "arg": [1, {}]})", "thread: there are no threading parameters to control\n"},
      // A peer's malformed command is answered with the usage, never a fatal error.
      {R"({"type": "command"})", usage},
      {R"({"type": "command", "command": 5})", usage},
      {R"({"type": "command", "command": ["help"]})", usage},
      {R"({"type": "command", "command": null})", usage},
      {R"({"type": "command", "command": "profiler", "arg": 7})", not_texts("profiler")},
      {R"({"type": "command", "command": "profiler", "arg": ["begin"]})",
       "profiler: no sub-command \"begin\"\n"
       "start   - start sending profile data over network\n"
       "stop    - stop sending profile data over network\n"
       "pause   - pause the game in the profiler\n"
       "unpause - let the game paused in the profiler go on\n"},
      {R"({"type": "command", "command": "renderer"})",
       "reload_shader_lib <lib> - reloads a shader lib\n"
       "reload_config <config> - reloads renderer configuration file\n"
       "set <variable> <value> - set render settings variable to value\n"},
      {R"({"type": "command", "command": "renderer", "arg": ["set", 1]})", not_texts("renderer")},
      {R"({"type": "command", "command": "renderer", "arg": ["set"]})",
       "set <variable> <value> - set render settings variable to value\n"},
      {R"({"type": "command", "command": "editor"})", editor_usage},
      {R"({"type": "command", "command": "editor", "data": 5})", editor_usage},
      {R"({"type": "command", "command": "editor", "data": {"editor_type": 3}})", editor_usage},
      {R"({"type": "command", "command": "editor", "data": {}})", editor_usage},
      // Editors the runtime does not have are answered and change nothing.
      {R"({"type": "command", "command": "editor", "data": {"editor_type": "unit"}})",
       "editor: the runtime has no \"unit\" editor; it takes \"editor_type\": \"material\"; nothing changed\n"},
  };
  for (const auto& c : cases) {
    dispatch(c.message);
    EXPECT_EQ(command_lines(), c.lines) << c.message;
  }

  // A material message reaches the material editor, which reports what the message lacks.
  dispatch(R"({"type": "command", "command": "editor", "data": {"editor_type": "material"}})");
  EXPECT_NE(log.text().find("error [MaterialEditor] The material editor's message needs"), std::string::npos)
      << log.text();
  log.clear();

  // The tree is one "command" line.
  dispatch(R"({"type": "command", "command": "memory", "arg": "anything"})");
  const std::string report = log.text();
  EXPECT_EQ(report.find("command [] debug_allocator"), 0u) << report;
  EXPECT_NE(report.find("\n            generic_allocator"), std::string::npos) << report;
  EXPECT_NE(report.find("\n    application_static_allocator"), std::string::npos) << report;
}

// In full screen the render interface gives the window the mouse focus (and asks for the
// keyboard focus, which the offscreen video driver of these tests never grants); windowed, not.
TEST_F(ApplicationTest, FullScreenGivesTheWindowTheMouseFocus) {
  for (const bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen);
    Application& app = make(fullscreen ? "fullscreen = true\n" : "fullscreen = false\n");
    app.init();
    EXPECT_EQ(app.window()->mouse_focus(), fullscreen);
    EXPECT_TRUE(app.update());
    destroy();
    allocator.make_delete(command_line);
    command_line = nullptr;
  }
}

TEST_F(ApplicationTest, SettingsChooseTheWindowAndTheTimer) {
  Application& app = make(
      "screen_resolution = [640 480]\nwindow_name = \"Sample\"\n"
      "win32 = { query_performance_counter_affinity_mask = 0 }\n");
  app.init();
  EXPECT_EQ(app.window()->width(), 640);
  EXPECT_EQ(app.window()->height(), 480);
  EXPECT_EQ(lap_time_affinity_mask(), 0u);
  EXPECT_TRUE(app.update());
}

// The local address the console listens on, from the kernel's socket table ("" when none).
std::string console_listen_address(u32 port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[8];
  snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted)
      return local.substr(0, local.size() - 5);  // hexadecimal, in the kernel's byte order
  }
  return "";
}

TEST_F(ApplicationTest, ConsoleListensOnLoopbackUnlessTheSettingsOpenIt) {
  const struct {
    const char* extra;
    const char* address;
  } cases[] = {
      {"", "0100007F"},
      {"console_listen_on_all_addresses = false\n", "0100007F"},
      {"console_listen_on_all_addresses = true\n", "00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Application& app = make(c.extra);
    app.init();
    ASSERT_NE(console_server(), nullptr);
    EXPECT_EQ(console_listen_address(console_server()->port()), c.address);
    allocator.make_delete(application);
    application = nullptr;
    allocator.make_delete(command_line);
    command_line = nullptr;
  }
}

TEST_F(ApplicationTest, StartUpFaultsAreFatalAndLeaveNothingBehind) {
  set_error_console_pause_seconds(0.0);
  const struct {
    const char* name;
    std::string settings;  // null: no settings file at all
    bool missing_file;
    std::string message;
    bool window_made;
  } cases[] = {
      {"no file", "", true, "Assertion failed: exists(file)\nFile does not exist " + sample.data + "/missing.ini",
       false},
      {"no boot package", "render_config = \"core/renderer\"\n", false,
       "Settings file " + sample.data + "/fault.ini: \"boot_package\" must be a string\nAssertion failed: value.is_string()\n", true},
      // A value of the wrong kind is refused as the settings are read, before anything else.
      {"boot package not a string", "boot_package = 5\n", false,
       sample.data + "/fault.ini: boot_package is the number 5, where a string is wanted\nAssertion failed: "
       "fits(*key, m.value)\n",
       false},
      {"no render configuration", "boot_package = \"packages/boot\"\n", false,
       "Settings file " + sample.data + "/fault.ini: \"render_config\" must be a string\nAssertion failed: value.is_string()\n",
       true},
      {"one resolution number", std::string(BASE_SETTINGS) + "screen_resolution = [1280]\n", false,
       sample.data + "/fault.ini: screen_resolution is an array, where an array of 2 integers from 1 to 16384 is "
       "wanted\nAssertion failed: fits(*key, m.value)\n",
       false},
      {"resolution not an array", std::string(BASE_SETTINGS) + "screen_resolution = \"big\"\n", false,
       sample.data + "/fault.ini: screen_resolution is the string \"big\", where an array of 2 integers from 1 to "
       "16384 is wanted\nAssertion failed: fits(*key, m.value)\n",
       false},
  };
  for (const auto& c : cases) {
    const std::string name = c.missing_file ? "missing" : "fault";
    if (!c.missing_file)
      sample.write_settings(name, c.settings);
    Vector<String> args(allocator);
    for (const std::string& a : {std::string("bramble_linux_dev"), std::string("-ini"), name,
                                 std::string("-data-dir"), sample.data})
      args.push_back(String(allocator, a.c_str()));
    command_line = allocator.make_new<CommandLine>(args);
    application = allocator.make_new<Application>(command_line, recorder, recorder);
    EXPECT_FATAL(application->init(), c.message) << c.name;
    EXPECT_EQ(application->window() && application->window()->hwnd(), c.window_made) << c.name;
    destroy();
    allocator.make_delete(command_line);
    command_line = nullptr;
    EXPECT_EQ(console_server(), nullptr) << c.name;
    EXPECT_FALSE(has_thread_profiler()) << c.name;
  }
  set_error_console_pause_seconds(5.0);
}

TEST_F(ApplicationTest, OnOneProcessorThePoolHasNoWorkersAndStillRunsJobs) {
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &all)) {
      CPU_SET(i, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  Application& app = make();
  app.init();
  EXPECT_EQ(app.thread_pool()->worker_count(), 2u);  // the main and render threads alone
  struct Counter {
    static void run(const JobContext* context) { ++*static_cast<int*>(context->data); }
  };
  int runs = 0;
  const Job job{Counter::run, &runs, "count", 0};
  const u32 key = app.thread_pool()->new_completion_key();
  app.thread_pool()->add_jobs(key, 1, &job);
  app.thread_pool()->job_done(key);
  app.job_manager()->wait(key);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(app.update());
  destroy();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace tundra
