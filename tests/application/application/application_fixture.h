#pragma once

// The Application on the compiled sample: each test writes its own settings file and makes the
// Application over an allocator that can tell which blocks the main thread gives back.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "application/application.h"
#include "application/command_line.h"
#include "application/rendering/render_interface.h"
#include "d3d11_render_device/d3d_render_device.h"
#include "foundation/config/json.h"
#include "foundation/network/console_server.h"
#include "platform/gpu/read_back.h"
#include "platform/gpu/swap_chain.h"
#include "platform/os/critical_section.h"
#include "tests/support/log_capture.h"
#include "tests/support/sample_data.h"
#include "tests/support/traced_test.h"

namespace tundra {

constexpr const char* BASE_SETTINGS =
    "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\nconsole_port = 0\n";

// Passes everything to its backing; calls on_free with each block the main thread gives back.
class RecordingAllocator : public Allocator {
public:
  explicit RecordingAllocator(Allocator& backing) : Allocator(nullptr), _backing(backing) {}
  ~RecordingAllocator() noexcept override {}
  void* allocate(u32 size, u32 align) override { return _backing.allocate(size, align); }
  void deallocate(void* p) override {
    if (p && on_free && current_thread_id() == _main_thread)
      on_free(p);
    _backing.deallocate(p);
  }
  u32 allocated_size(const void* p) override { return _backing.allocated_size(p); }

  std::function<void(void*)> on_free;

private:
  Allocator& _backing;
  u64 _main_thread = current_thread_id();
};

// What the window showed at the presents of one frame of the Application (what was posted before
// it included), read while the render thread is idle.
inline gpu::Image frame_shown(Application& app, Allocator& allocator) {
  RenderInterface& ri = *app.render_interface();
  auto& device = static_cast<D3DRenderDevice&>(ri.device());
  gpu::SwapChain* chain = device.swap_chain(reinterpret_cast<uintptr_t>(app.window()));
  gpu::Image shown(allocator);
  ri.wait_until_idle();
  chain->set_capture(&shown);
  EXPECT_TRUE(app.update());
  ri.wait_until_idle();
  chain->set_capture(nullptr);
  return shown;
}

class ApplicationTest : public test::TracedTest {
protected:
  ApplicationTest() : sample(test::SampleData::get()) {}

  void TearDown() override {
    if (application)
      allocator.make_delete(application);
    if (command_line)
      allocator.make_delete(command_line);
    test::TracedTest::TearDown();
  }

  // An Application over the recorder, on settings made of BASE_SETTINGS and extra, read from the
  // data directory (or the bundle directory) as "<test name>.ini", with the game of the factory.
  // The data directory is the compiled sample's unless one is given.
  Application& make(const std::string& extra = "", bool bundles = false, GameFactory game = nullptr,
                    const std::string& data = "") {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (data.empty())
      sample.write_settings(name, BASE_SETTINGS + extra);
    else
      std::ofstream(data + "/" + name + ".ini", std::ios::binary) << BASE_SETTINGS + extra;
    Vector<String> args(allocator);
    for (const std::string& a : {std::string("bramble_linux_dev"), std::string("-ini"), name,
                                 std::string(bundles ? "-bundle-dir" : "-data-dir"),
                                 bundles ? sample.bundles : data.empty() ? sample.data : data})
      args.push_back(String(allocator, a.c_str()));
    command_line = allocator.make_new<CommandLine>(args);
    application = allocator.make_new<Application>(command_line, recorder, recorder, game);
    return *application;
  }

  void destroy() {
    allocator.make_delete(application);
    application = nullptr;
  }

  // A console message, as the server hands it to its receivers.
  void dispatch(const std::string& json) {
    DynamicConfigValue message(allocator);
    parse_json(json.data(), json.data() + json.size(), message);
    console_server()->dispatch(message);
  }

  // The "command" lines logged since the capture was last cleared.
  std::string command_lines() {
    std::string lines;
    const std::string text = log.text();
    for (size_t at = 0; (at = text.find("command [] ", at)) != std::string::npos;) {
      at += 11;
      lines += text.substr(at, text.find('\n', at) + 1 - at);
    }
    log.clear();
    return lines;
  }

  const test::SampleData& sample;
  test::LogCapture log;
  RecordingAllocator recorder{allocator};
  CommandLine* command_line = nullptr;
  Application* application = nullptr;
};

}  // namespace tundra
