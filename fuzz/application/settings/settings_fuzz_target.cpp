#include "fuzz/application/settings/settings_fuzz_target.h"

#include <cstring>
#include <string>

#include "application/application.h"
#include "application/command_line.h"
#include "foundation/config/simplified_json.h"
#include "foundation/error/captured_errors.h"
#include "foundation/filesystem/file_system.h"
#include "foundation/resource/exploded_database.h"
#include "fuzz/support/fuzz_sample.h"
#include "game/my_game.h"

namespace tundra {

namespace {

using namespace fuzz;

// Settings files are small; larger inputs only slow every start.
constexpr size_t LARGEST_SETTINGS_INPUT = 1u << 12;

std::string g_settings_data;

// The fatal errors a settings file that parses may cause at start-up: a boot package, render
// configuration or boot script that is no text or names no resource of the data, a key of another
// kind or out of its range (the settings table's refusal, naming the file and the key), a boot
// script that fails (one that names no script, or runs out of a small script memory), render
// variables the render configuration cannot be set up with (one of another kind than a branch
// tests or the device reads: the set-up's refusal, naming the configuration), an array mixing
// kinds under any key.
const std::initializer_list<const char*> SETTINGS_ERRORS = {
    "Settings file ",
    "Cannot set up config ",
    // An array mixing kinds, named by the file and its place on the line before.
    "Assertion failed: type == const_type(",
    "Assertion failed: fits(*key, m.value)\n",
    "Resource not loaded: config ",
    "Resource not loaded: package ",
    "Lua init error: ",
};

// The fatal error of reading the text as simplified JSON, or empty; missing_boot_package is set
// when it names, as its boot package, a package the data does not hold.
std::string parse_error(const uint8_t* data, size_t size, bool& missing_boot_package) {
  TraceAllocator* a = new TraceAllocator(nullptr, backing(), false);
  std::string error;
  missing_boot_package = false;
  {
    DynamicConfigValue root(*a);
    try {
      parse_simplified_json(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size, root);
      static ExplodedDatabase* database =
          new ExplodedDatabase(FileSystem(String(backing(), g_settings_data.c_str())), backing());
      if (root.has("boot_package") && root["boot_package"].is_string())
        missing_boot_package = !database->has(IdString64("package"), IdString64(root["boot_package"].to_string().c_str()));
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  }
  delete a;
  return error;
}

// Whether the start's report holds the reader's own words, each as one line.
bool names_the_reader_words(const char* report, const std::string& words) {
  TraceAllocator* a = new TraceAllocator(nullptr, backing(), false);
  bool holds = false;
  {
    String report_line(*a), words_line(*a);
    one_line_report(report, report_line);
    one_line_report(words.c_str(), words_line);
    holds = strstr(report_line.c_str(), words_line.c_str()) != nullptr;
  }
  delete a;
  return holds;
}

}  // namespace

void set_settings_sample(const std::string& data) { g_settings_data = data; }

int fuzz_settings(const uint8_t* data, size_t size) {
  if (size > LARGEST_SETTINGS_INPUT)
    return 0;
  if (g_settings_data.empty())
    finding("set-up", "no sample: set_settings_sample");
  ensure_memory_globals();
  write_input(g_settings_data + "/fuzz_settings.ini", data, size);
  ErrorModeScope throwing(ERROR_MODE_THROW);
  // A text that is no simplified JSON stops the start with the reader's own error.
  bool missing_boot_package = false;
  const std::string unreadable = parse_error(data, size, missing_boot_package);
  // Thread-safe: the Application's threads (render, loader, pool) allocate from it as well.
  TraceAllocator* allocator = new TraceAllocator(nullptr, backing(), true);
  {
    Vector<String> args(*allocator);
    for (const std::string& a : {std::string("bramble_linux_dev"), std::string("-ini"), std::string("fuzz_settings"),
                                 std::string("-data-dir"), g_settings_data})
      args.push_back(String(*allocator, a.c_str()));
    CommandLine command_line(args);
    Application* app = allocator->make_new<Application>(&command_line, *allocator, *allocator, create_game);
    // A boot package the data lacks is refused before anything loads it.
    std::string refusal;
    try {
      app->init();
    } catch (const std::runtime_error& e) {
      refusal = e.what();
      if (unreadable.empty())
        expect_known(e.what(), SETTINGS_ERRORS);
      // The start's report names the file and the place before the reader's own words.
      else if (!names_the_reader_words(e.what(), unreadable))
        finding("an unreadable settings file stopped the start otherwise", e.what());
    }
    if (missing_boot_package && refusal.empty())
      finding("a boot package the data lacks", "the start did not refuse it");
    if (!unreadable.empty() && app->started())
      finding("an unreadable settings file", "the Application started");
    const bool app_started = app->started();
    try {
      for (int i = 0; app->started() && i < 2; ++i)
        frame(*app, "frame");
    } catch (const std::runtime_error& e) {
      finding("a fatal error after start-up", e.what());
    }
    // Started or not, the Application gives back all it took as it goes; a failed start as well.
    try {
      allocator->make_delete(app);
    } catch (const std::runtime_error& e) {
      finding(app_started ? "the Application's shutdown" : "the Application's shutdown after a failed start",
              e.what());
    }
  }
  if (allocator->allocations() != 0)
    finding("leak", "the Application's allocator is not empty after it went");
  delete allocator;
  return 0;
}

}  // namespace tundra
