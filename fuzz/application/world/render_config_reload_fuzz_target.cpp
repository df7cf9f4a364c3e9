#include "fuzz/application/world/render_config_reload_fuzz_target.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "application/application.h"
#include "application/command_line.h"
#include "foundation/config/const_config.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/json.h"
#include "foundation/config/simplified_json.h"
#include "foundation/error/captured_errors.h"
#include "foundation/filesystem/file_system.h"
#include "foundation/network/console_server.h"
#include "foundation/resource/exploded_database.h"
#include "fuzz/support/fuzz_sample.h"
#include "fuzz/support/source_values.h"
#include "game/my_game.h"
#include "tests/support/compiled_index.h"

namespace tundra {

// Named apart from the other targets' helpers, which a unity build puts beside them.
namespace {
namespace config_reload {

using namespace fuzz;

constexpr int FRAMES_AFTER = 2;
constexpr const char* RELOAD = R"({"type": "command", "command": "reload", "arg": ["config", "core/renderer"]})";

std::string g_program, g_sources;

// The compiled form of a configuration text; empty when the text is no simplified JSON.
std::string compiled(const std::string& text) {
  TraceAllocator* a = new TraceAllocator(nullptr, backing(), false);
  std::string bytes;
  {
    // What the compile would refuse is no input; its reports are not the program's.
    DynamicConfigValue root(*a);
    CapturedErrors errors;
    parse_simplified_json(text.data(), text.data() + text.size(), root);
    u32 size = 0;
    void* blob = errors.any() ? nullptr : make_const_config(root, size, *a);
    if (blob && !errors.any())
      bytes.assign(static_cast<const char*>(blob), size);
    if (blob)
      a->deallocate(blob);
  }
  delete a;
  return bytes;
}

// What lives for the whole process: the compiled copy of the sample, its configuration's text
// and compiled file, and the Application running on it.
struct Host {
  FatalReports reports;
  std::string data, source, numbered, good;
  std::vector<std::string> names;  // the configuration's quoted names
  TraceAllocator* allocator = nullptr;
  // The Application reads its command line while it lives.
  Vector<String>* args = nullptr;
  CommandLine* command_line = nullptr;
  Application* app = nullptr;

  Host() {
    if (g_program.empty())
      finding("set-up", "no sample: set_render_config_reload_sample");
    const std::string folder = fresh_folder("render_config_reload");
    const std::string sources = folder + "/source", log = folder + "/compile.log";
    data = folder + "/data";
    std::filesystem::copy(g_sources, sources, std::filesystem::copy_options::recursive);
    std::ofstream(sources + "/fuzz_render_config_reload.ini", std::ios::binary)
        << read_file(sources + "/settings.ini") << "\nconsole_port = 0\n";
    if (compile(g_program.c_str(), sources, data, log) != 0)
      finding("set-up", ("the sample did not compile: " + read_file(log)).c_str());
    source = read_file(sources + "/core/renderer.config");
    good = compiled(source);
    TraceAllocator* a = new TraceAllocator(nullptr, backing(), false);
    {
      FileSystem files(String(*a, data.c_str()));
      ExplodedDatabase database(files, *a);
      char path[NUMBERED_FILE_PATH_SIZE];
      numbered_file_path(database.find(IdString64("config"), IdString64("core/renderer")), path);
      numbered = data + "/" + path;
    }
    delete a;
    for (const Value& v : description_values(source, true))
      if (v.kind == Kind::NAME)
        names.push_back(source.substr(v.begin, v.end - v.begin));
    if (good.empty() || names.empty())
      finding("set-up", "the sample's render configuration does not read");
  }

  void start() {
    ErrorModeScope returning(RETURNING_MODE);
    allocator = new TraceAllocator(nullptr, backing(), true);
    args = allocator->make_new<Vector<String>>(*allocator);
    for (const std::string& a : {std::string("bramble_linux_dev"), std::string("-ini"),
                                 std::string("fuzz_render_config_reload"), std::string("-data-dir"), data})
      args->push_back(String(*allocator, a.c_str()));
    command_line = allocator->make_new<CommandLine>(*args);
    app = allocator->make_new<Application>(command_line, *allocator, *allocator, create_game);
    app->init();
    reports.check("start-up");
    frame(*app, "the first frame");
    reports.check("the first frame");
  }

  void end() {
    if (!app)
      return;
    {
      ErrorModeScope returning(RETURNING_MODE);
      allocator->make_delete(app);
      app = nullptr;
      reports.check("shutdown");
    }
    allocator->make_delete(command_line);
    allocator->make_delete(args);
    if (allocator->allocations() != 0)
      finding("shutdown", ("the Application's allocator is not empty after it went: " +
                           std::to_string(allocator->allocations()) + " allocations")
                              .c_str());
    delete allocator;
    allocator = nullptr;
  }

  // The bytes over the compiled configuration, with the index saying so: what a compile that let
  // them through would leave, so that the reload reads them rather than refusing their checksum.
  void write(const std::string& bytes) const {
    std::ofstream(numbered, std::ios::binary | std::ios::trunc) << bytes;
    test::reseal_index(data);
  }

  // The configuration reloaded from what the numbered file holds, then frames.
  void reload(const std::string& step) {
    ErrorModeScope returning(RETURNING_MODE);
    send_console_message(RELOAD);
    reports.check(step + ", the reload");
    for (int i = 0; i < FRAMES_AFTER; ++i) {
      frame(*app, (step + ", a frame after the reload").c_str());
      reports.check(step + ", a frame after the reload");
    }
  }
};

Host* g_host = nullptr;

Host& host() {
  if (!g_host)
    g_host = new Host;  // never destroyed: the process ends with the last input
  return *g_host;
}

// The value's text after the change.
std::string changed(const Host& h, const std::string& old, Kind kind, u8 change, u8 arg) {
  // Another kind in the value's place: a number, a name, an array, an object.
  static const char* const OTHER_KINDS[] = {"5", "\"text\"", "[]", "{}", "[5 5]", "{ x = 5 }"};
  constexpr u8 OTHERS = sizeof OTHER_KINDS / sizeof *OTHER_KINDS;
  if (change % 2 == 0)
    return OTHER_KINDS[(change / 2) % OTHERS];
  switch (kind) {
    case Kind::NUMBER: {
      static const char* const NUMBERS[] = {"0", "-1", "1e30", "-1e30", "4294967297", "0.5"};
      return NUMBERS[(change / 2) % 6];
    }
    case Kind::NAME: {
      switch ((change / 2) % 3) {
        case 0: return h.names[arg % h.names.size()];
        case 1: return "\"nothing\"";
        default: return "\"\"";
      }
    }
    case Kind::ARRAY: return (change / 2) % 2 == 0 ? "[]" : "[" + old.substr(1, old.size() - 2) + " " + old.substr(1);
    case Kind::OBJECT: return "{}";
    case Kind::BOOL: return old == "true" ? "false" : "true";
    default: return old;
  }
}

int run_input(const uint8_t* data, size_t size) {
  ensure_memory_globals();
  Host& h = host();
  if (!h.app)
    h.start();
  if (size < 4)
    return 0;
  const std::vector<Value> values = description_values(h.source, true);
  const Value& v = values[size_t(data[0] | (data[1] << 8)) % values.size()];
  const std::string before = h.source.substr(v.begin, v.end - v.begin);
  const std::string value = changed(h, before, v.kind, data[2], data[3]);
  const std::string bytes = compiled(h.source.substr(0, v.begin) + value + h.source.substr(v.end));
  if (bytes.empty() || bytes == h.good)
    return 0;
  const std::string what = "core/renderer.config: " + before.substr(0, 60) + " -> " + value.substr(0, 60);
  if (skipped(what.c_str()))
    return 0;
  h.write(bytes);
  h.reload(what);
  // The sample's own configuration goes back in for the next input.
  h.write(h.good);
  h.reload(what + ", the sample's configuration again");
  return 0;
}

std::string input_for(const std::string& after, const std::string& text, u8 change, const std::string& name) {
  ensure_memory_globals();
  const Host& h = host();
  u8 arg = 0;
  while (!name.empty() && arg < h.names.size() && h.names[arg] != "\"" + name + "\"")
    ++arg;
  const size_t from = h.source.find(after);
  const std::vector<Value> values = description_values(h.source, true);
  for (size_t i = 0; from != std::string::npos && i < values.size(); ++i)
    if (values[i].begin >= from && h.source.compare(values[i].begin, text.size(), text) == 0)
      return {char(i & 0xff), char(i >> 8), char(change), char(arg)};
  finding("set-up", ("no value " + text + " after " + after + " in the render configuration").c_str());
}

}  // namespace config_reload
}  // namespace

void set_render_config_reload_sample(const std::string& program, const std::string& sources) {
  config_reload::g_program = program;
  config_reload::g_sources = sources;
}

int fuzz_render_config_reload(const uint8_t* data, size_t size) { return config_reload::run_input(data, size); }

std::string render_config_reload_input(const std::string& after, const std::string& text, u8 change,
                                       const std::string& name) {
  return config_reload::input_for(after, text, change, name);
}

void end_render_config_reload() {
  if (config_reload::g_host)
    config_reload::g_host->end();
}

}  // namespace tundra
