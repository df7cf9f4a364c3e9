#include "fuzz/application/console/console_commands_fuzz_target.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "application/application.h"
#include "application/command_line.h"
#include "foundation/config/json.h"
#include "foundation/network/console_server.h"
#include "foundation/resource/exploded_database.h"
#include "fuzz/support/fuzz_sample.h"
#include "game/my_game.h"

namespace tundra {

namespace {

using namespace fuzz;

// Inputs past this size add nothing a shorter run of steps does not reach.
constexpr size_t LARGEST_COMMANDS_INPUT = 512;
// How many more blocks than after the first input the Application may hold.
constexpr u32 COMMANDS_HELD_MARGIN = 2048;
// Console text past this size adds nothing shorter text does not reach.
constexpr size_t LARGEST_SCRIPT_INPUT = 4096;
// Frames after the scripts: long enough for a crate dropped from a metre to land, a ray cast
// to be answered and the arm's marker to call back.
constexpr u32 SCRIPT_FRAMES = 30;
// The game's scripts within a small memory limit, so that text which fills memory reaches it soon.
const char SCRIPT_SETTINGS[] = "lua_memory_limit_mb = 64\n";

std::string g_sample_data, g_sample_sources;


// The resource types of the runtime, and one it does not have.
const char* const TYPES[] = {"config",        "unit",  "shader_library", "texture",  "material",
                             "animation",     "bones", "camera_animation", "state_machine", "lua",
                             "physics_properties", "package", "particles", "wav", "font", "nothing"};

// The source extension of a type, where they differ.
std::string extension_of(const std::string& type) { return type == "shader_library" ? "shaders" : type; }

// What lives for the whole process: the Application with the game on a copy of the sample.
struct Host {
  // Thread-safe: the Application's threads (render, loader, pool) allocate from it as well.
  TraceAllocator* allocator = new TraceAllocator(nullptr, backing(), true);
  std::string data;
  CommandLine* command_line = nullptr;
  Application* app = nullptr;
  // Made before the Application: reports of its start-up count too.
  FatalReports* reports;
  bool own_reports;
  // The names of every type: the sample's, then a name it has not and the empty one.
  std::map<std::string, std::vector<std::string>> names;
  // The compiled files damaged by the input under way, with their bytes before.
  std::map<std::string, std::string> damaged;
  u32 first_held = 0;

  // settings: added to the sample's; reports: where the reports are gathered, when not the
  // Host's own.
  explicit Host(const char* name, const std::string& settings = "", FatalReports* shared = nullptr)
      : reports(shared ? shared : new FatalReports), own_reports(!shared) {
    if (g_sample_data.empty())
      finding("set-up", "no sample: set_console_commands_sample");
    data = fresh_folder(name) + "/data";
    std::filesystem::copy(g_sample_data, data, std::filesystem::copy_options::recursive);
    // The sample's settings with a console on a port of the system's choosing.
    std::ofstream(data + "/fuzz_console.ini", std::ios::binary)
        << read_file(g_sample_data + "/settings.ini") << "\nconsole_port = 0\n" << settings;
    for (const auto& e : std::filesystem::recursive_directory_iterator(g_sample_sources)) {
      if (!e.is_regular_file())
        continue;
      const std::filesystem::path relative = std::filesystem::relative(e.path(), g_sample_sources);
      const std::string extension = relative.extension().string();
      const std::string name = (relative.parent_path() / relative.stem()).string();
      for (const char* type : TYPES) {
        if (extension == "." + extension_of(type) || (extension == ".unit" && std::string(type) == "package"))
          names[type].push_back(name);
      }
    }
    for (const char* type : TYPES) {
      std::sort(names[type].begin(), names[type].end());
      names[type].push_back("nothing/there");
      names[type].push_back("");
    }
    Vector<String> args(*allocator);
    for (const std::string& a : {std::string("bramble_linux_dev"), std::string("-ini"), std::string("fuzz_console"),
                                 std::string("-data-dir"), data})
      args.push_back(String(*allocator, a.c_str()));
    command_line = allocator->make_new<CommandLine>(args);
    app = allocator->make_new<Application>(command_line, *allocator, *allocator, create_game);
    app->init();
    check("start-up");
    if (!app->started())
      fuzz::frame(*app, "start-up");
  }

  ~Host() {
    mend();
    allocator->make_delete(app);
    allocator->make_delete(command_line);
    check("shutdown");
    if (own_reports)
      delete reports;
    if (allocator->allocations() != 0)
      finding("leak", "the Application's allocator is not empty after it went");
    delete allocator;
  }

  void check(const std::string& step) { reports->check(step); }

  // A message as a console tool sends it.
  void command(const std::string& json) {
    DynamicConfigValue message(*allocator);
    parse_json(json.data(), json.data() + json.size(), message);
    console_server()->dispatch(message);
  }

  void frame() { fuzz::frame(*app, "frame"); }

  std::string file_of(const std::string& type, const std::string& name) {
    String path(*allocator);
    app->database()->file_path(IdString64(type.c_str()), IdString64(name.c_str()), path);
    return path.c_str();
  }

  // Damages the file in one of five ways, keeping its bytes to mend it.
  void damage(const std::string& path, u8 how, u8 where) {
    if (path.empty() || !std::filesystem::exists(path))
      return;
    std::string bytes = read_file(path);
    damaged.emplace(path, bytes);
    const size_t at = bytes.empty() ? 0 : bytes.size() * where / 256;
    switch (how % 5) {
      case 0: bytes.resize(at); break;  // cut
      case 1:
        if (!bytes.empty())
          bytes[at] = char(bytes[at] ^ (1 << (where % 8)));  // one bit flipped
        break;
      case 2: bytes.clear(); break;
      case 3: std::filesystem::remove(path); return;
      default: bytes.insert(at, std::string(size_t(where % 64) + 1, char(where))); break;  // bytes put in
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  void mend() {
    for (const auto& [path, bytes] : damaged)
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    damaged.clear();
  }
};

Host* g_host = nullptr;

Host& host() {
  if (!g_host)
    g_host = new Host("console_commands");
  return *g_host;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text)
    out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

// The reader of one input's choices: a byte each, 0 once it is used up.
struct Choices {
  const uint8_t* at;
  const uint8_t* end;
  bool left() const { return at < end; }
  u8 next() { return at < end ? *at++ : 0; }
  template <class T> const T& pick(const std::vector<T>& from) { return from[next() % from.size()]; }
};

// The other commands a tool sends, with arguments of every kind.
const std::vector<std::string> OTHER_COMMANDS = {
    R"({"type": "command", "command": "help"})",
    R"({"type": "command", "command": "memory"})",
    R"({"type": "command", "command": "reload"})",
    R"({"type": "command", "command": "reload", "arg": [1, 2]})",
    R"({"type": "command", "command": "reload", "arg": ["unit"]})",
    R"({"type": "command", "command": "renderer", "arg": ["reload_config"]})",
    R"({"type": "command", "command": "renderer", "arg": ["reload_shader_lib", 3]})",
    R"({"type": "command", "command": "renderer", "arg": ["set", "debug_draw_lights", "true"]})",
    R"({"type": "command", "command": "renderer", "arg": ["set", "debug_draw_culling", "true"]})",
    R"({"type": "command", "command": "renderer", "arg": ["set", "debug_draw_culling", "false"]})",
    R"({"type": "command", "command": "renderer", "arg": ["settings", "nothing", "1"]})",
    R"({"type": "command", "command": "renderer", "arg": ["caps", "use_deferred_contexts", "true"]})",
    R"({"type": "command", "command": "renderer", "arg": ["caps", "use_deferred_contexts", "false"]})",
    R"({"type": "command", "command": "physics", "arg": ["debug"]})",
    R"({"type": "command", "command": "physics", "arg": ["scale", "2"]})",
    R"({"type": "command", "command": "particles", "arg": ["debug"]})",
    R"({"type": "command", "command": "profiler", "arg": ["pause"]})",
    R"({"type": "command", "command": "profiler", "arg": ["unpause"]})",
    R"({"type": "command", "command": "thread"})",
    R"({"type": "command", "command": "editor", "data": {"editor_type": "material"}})",
};

}  // namespace

void set_console_commands_sample(const std::string& data, const std::string& sources) {
  g_sample_data = data;
  g_sample_sources = sources;
}

int fuzz_console_commands(const uint8_t* data, size_t size) {
  if (size > LARGEST_COMMANDS_INPUT)
    return 0;
  Host& h = host();
  Choices in{data, data + size};
  std::vector<std::string> types(std::begin(TYPES), std::end(TYPES));
  for (u32 step = 0; in.left(); ++step) {
    const u8 kind = in.next();
    // What the step does, and its message when it is a command.
    std::string what, message;
    switch (kind % 8) {
      case 0:
      case 1: {  // a reload
        const std::string& type = in.pick(types);
        const std::string& name = in.pick(h.names[type]);
        what = "reload " + type + " " + name;
        message = R"({"type": "command", "command": "reload", "arg": [)" + quoted(type) + ", " + quoted(name) + "]}";
        break;
      }
      case 2: {  // a compiled file damaged
        const std::string& type = in.pick(types);
        const std::string& name = in.pick(h.names[type]);
        const u8 how = in.next(), where = in.next();
        what = "damage " + type + " " + name;
        if (!skipped(what.c_str()))
          h.damage(h.file_of(type, name), how, where);
        break;
      }
      case 3:
        what = "mend";
        h.mend();
        break;
      case 4: {  // the renderer's own reloads
        const bool config = in.next() % 2 == 0;
        const std::string& name = config ? in.pick(h.names["config"]) : in.pick(h.names["shader_library"]);
        what = std::string(config ? "reload_config " : "reload_shader_lib ") + name;
        message = R"({"type": "command", "command": "renderer", "arg": [)" +
                  quoted(config ? "reload_config" : "reload_shader_lib") + ", " + quoted(name) + "]}";
        break;
      }
      case 5:
      case 6:
        what = "frame";
        h.frame();
        break;
      default:
        what = message = in.pick(OTHER_COMMANDS);
        break;
    }
    // A step whose fault is reported already is left out, so that a long run reaches others.
    if (!message.empty() && !skipped(what.c_str()))
      h.command(message);
    h.check("step " + std::to_string(step) + ": " + what);
  }
  h.mend();
  h.frame();
  h.check("the last frame");
  // What an input leaves on the Application's allocator varies with what it reloaded and what
  // stays cached; a block or more kept per input passes any bound in a long run.
  const u32 held = h.allocator->allocations();
  if (h.first_held == 0) {
    h.first_held = held;
  } else if (held > h.first_held + COMMANDS_HELD_MARGIN) {
    finding("the Application's allocator grows",
            (std::to_string(held) + " blocks, " + std::to_string(h.first_held) + " after the first input").c_str());
  }
  return 0;
}

int fuzz_console_script(const uint8_t* data, size_t size) {
  if (size > LARGEST_SCRIPT_INPUT)
    return 0;
  // A game of its own: what one input's scripts change of the game stays out of the next.
  // The reports of every input from the first on: one made between two inputs is a finding of
  // the next.
  static FatalReports* reports = new FatalReports;
  Host* h = new Host("console_script", SCRIPT_SETTINGS, reports);
  h->check("start-up");
  const char* text = reinterpret_cast<const char*>(data);
  u32 step = 0;
  for (size_t at = 0; at < size; ++step) {
    const char* nul = static_cast<const char*>(memchr(text + at, 0, size - at));
    const size_t end = nul ? size_t(nul - text) : size;
    {
      DynamicConfigValue message(*h->allocator);
      message.set_empty_object();
      message["type"].set_string("script");
      message["script"].set_string(std::string(text + at, end - at).c_str());
      console_server()->dispatch(message);
    }
    h->check("script " + std::to_string(step));
    h->frame();
    h->check("the frame after script " + std::to_string(step));
    at = end + 1;
  }
  for (u32 i = 0; i < SCRIPT_FRAMES; ++i) {
    h->frame();
    h->check("a frame after the scripts");
  }
  delete h;
  return 0;
}

void end_console_commands() {
  delete g_host;
  g_host = nullptr;
}

}  // namespace tundra
