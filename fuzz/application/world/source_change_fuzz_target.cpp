#include "fuzz/application/world/source_change_fuzz_target.h"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "application/application.h"
#include "application/command_line.h"
#include "foundation/config/json.h"
#include "foundation/network/console_server.h"
#include "fuzz/support/fuzz_sample.h"
#include "fuzz/support/source_values.h"
#include "game/my_game.h"

namespace tundra {

// Named apart from the other targets' helpers, which a unity build puts beside them.
namespace {
namespace source_change {

using namespace fuzz;

// Frames run after the reloads.
constexpr int FRAMES_AFTER = 3;

std::string g_program, g_sources;

// The sources whose values change: descriptions, and the scenes they read.
const char* const EXTENSIONS[] = {".unit",     ".physics", ".material", ".physics_properties", ".particles",
                                  ".state_machine", ".package", ".shaders", ".config", ".texture",
                                  ".font",     ".animation", ".bones",  ".camera_animation",  ".dae"};

// Where the node element opened at `at` ends (past its closing tag), or npos.
size_t node_end(const std::string& t, size_t at) {
  size_t depth = 0;
  for (size_t i = at; i < t.size();) {
    const size_t open = t.find("<node", i), close = t.find("</node>", i);
    if (close == std::string::npos)
      return std::string::npos;
    if (open < close) {
      const size_t tag_end = t.find('>', open);
      if (tag_end == std::string::npos)
        return std::string::npos;
      if (t[tag_end - 1] != '/')
        ++depth;
      else if (depth == 0)
        return tag_end + 1;
      i = tag_end + 1;
    } else {
      i = close + 7;
      if (--depth == 0)
        return i;
    }
  }
  return std::string::npos;
}

// The float arrays (their numbers) and the nodes (whole elements) of a scene.
std::vector<Value> scene_values(const std::string& t) {
  std::vector<Value> values;
  for (size_t at = 0; (at = t.find("<float_array", at)) != std::string::npos;) {
    const size_t begin = t.find('>', at), end = begin == std::string::npos ? begin : t.find("</float_array>", begin);
    if (end == std::string::npos)
      break;
    values.push_back({Kind::FLOATS, begin + 1, end});
    at = end;
  }
  for (size_t at = 0; (at = t.find("<node", at)) != std::string::npos; at += 5) {
    const char after = at + 5 < t.size() ? t[at + 5] : 0;
    if (after != ' ' && after != '>' && after != '\n' && after != '\t' && after != '/')
      continue;
    const size_t end = node_end(t, at);
    if (end != std::string::npos)
      values.push_back({Kind::NODE, at, end});
  }
  return values;
}

// What lives for the whole process: a copy of the sample's sources, compiled once, with settings
// of its own (a console on a port of the system's choosing), and what the changes draw from.
struct Host {
  // The fatal reports of the process from the start: one made between two inputs is a finding of
  // the next.
  FatalReports reports;
  std::string sources, data, log;
  std::vector<std::string> files;  // the sources that change, below sources
  std::vector<std::string> units;  // the sample's unit names
  std::vector<std::string> names;  // the sample's resource names, quoted
  std::vector<std::string> shaders;  // the shaders of the library, quoted

  Host() {
    if (g_program.empty())
      finding("set-up", "no sample: set_source_change_sample");
    const std::string folder = fresh_folder("source_change");
    sources = folder + "/source";
    data = folder + "/data";
    log = folder + "/compile.log";
    std::filesystem::copy(g_sources, sources, std::filesystem::copy_options::recursive);
    std::ofstream(sources + "/fuzz_source_change.ini", std::ios::binary)
        << read_file(sources + "/settings.ini") << "\nconsole_port = 0\n";
    if (compile(g_program.c_str(), sources, data, log) != 0)
      finding("set-up", ("the sample did not compile: " + read_file(log)).c_str());
    for (const auto& e : std::filesystem::recursive_directory_iterator(sources)) {
      if (!e.is_regular_file())
        continue;
      const std::filesystem::path relative = std::filesystem::relative(e.path(), sources);
      const std::string extension = relative.extension().string();
      const std::string stem = (relative.parent_path() / relative.stem()).string();
      if (relative.filename().string()[0] == '.')
        continue;
      if (std::find(std::begin(EXTENSIONS), std::end(EXTENSIONS), extension) != std::end(EXTENSIONS))
        files.push_back(relative.string());
      if (extension == ".unit")
        units.push_back(stem);
      if (extension != ".dae" && extension != ".dds" && extension != ".wav")
        names.push_back("\"" + stem + "\"");
    }
    std::sort(files.begin(), files.end());
    std::sort(units.begin(), units.end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    const std::string library = read_file(sources + "/core/shaders/default.shaders");
    const std::regex entry("shader = \"([^\"]*)\"( defines = \"([^\"]*)\")?");
    for (std::sregex_iterator it(library.begin(), library.end(), entry), end; it != end; ++it)
      shaders.push_back("\"" + (*it)[1].str() + ((*it)[3].matched ? ":" + (*it)[3].str() : "") + "\"");
    if (files.empty() || units.empty() || shaders.empty())
      finding("set-up", "the sample has no sources, units or shaders to change");
  }

  // The resources made from the source, as (type, name).
  std::vector<std::pair<std::string, std::string>> made_from(const std::string& file) const {
    const std::filesystem::path p(file);
    const std::string extension = p.extension().string().substr(1), stem = (p.parent_path() / p.stem()).string();
    if (extension == "unit")
      return {{"unit", stem}, {"package", stem}};
    if (extension == "physics")
      return {{"unit", stem}};
    if (extension == "shaders")
      return {{"shader_library", stem}};
    if (extension != "dae")
      return {{extension, stem}};
    std::vector<std::pair<std::string, std::string>> made;
    for (const char* type : {"unit", "animation", "bones", "camera_animation"}) {
      if (std::filesystem::exists(sources + "/" + stem + "." + type))
        made.push_back({type, stem});
    }
    return made;
  }
};

Host* g_host = nullptr;

Host& host() {
  if (!g_host)
    g_host = new Host;  // never destroyed: the process ends with the last input
  return *g_host;
}

// The numbers of a float array with every third one, from the axis on, made 0.
std::string flattened(const std::string& numbers, u8 axis) {
  std::string out;
  size_t index = 0;
  for (size_t i = 0; i < numbers.size();) {
    if (std::isspace(static_cast<unsigned char>(numbers[i]))) {
      out += numbers[i++];
      continue;
    }
    size_t j = i;
    while (j < numbers.size() && !std::isspace(static_cast<unsigned char>(numbers[j])))
      ++j;
    out += index++ % 3 == size_t(axis % 3) ? std::string("0") : numbers.substr(i, j - i);
    i = j;
  }
  return out;
}

// The value's text after the change.
std::string changed(const Host& h, const std::string& text, const Value& v, u8 change, u8 arg) {
  const std::string old = text.substr(v.begin, v.end - v.begin);
  switch (v.kind) {
    case Kind::NUMBER: {
      static const char* const NUMBERS[] = {"0", nullptr, "1e-30", "1e30", "-1e30", "4294967297"};
      const char* number = NUMBERS[change % 6];
      return number ? std::string(number) : old[0] == '-' ? old.substr(1) : "-" + old;
    }
    case Kind::NAME: {
      switch (change % 5) {
        case 0: {  // another name of the same source
          std::vector<std::string> same;
          for (const Value& other : description_values(text)) {
            if (other.kind == Kind::NAME)
              same.push_back(text.substr(other.begin, other.end - other.begin));
          }
          return same[arg % same.size()];
        }
        case 1: return h.names[arg % h.names.size()];
        case 2: return h.shaders[arg % h.shaders.size()];
        case 3: return "\"nothing/there\"";
        default: return "\"\"";
      }
    }
    case Kind::ARRAY: return change % 2 == 0 ? "[]" : "[" + old.substr(1, old.size() - 2) + " " + old.substr(1);
    case Kind::FLOATS: return flattened(old, arg);
    case Kind::NODE: return "";
    case Kind::OBJECT:
    case Kind::BOOL: break;  // this target does not change objects and bools
  }
  return old;
}

// What the step was, for a finding: the source, the value's text before and after (cut short).
std::string describe(const std::string& file, const std::string& before, const std::string& after) {
  const auto shown = [](std::string t) {
    std::replace(t.begin(), t.end(), '\n', ' ');
    return t.size() > 60 ? t.substr(0, 60) + "..." : t;
  };
  return file + ": " + shown(before) + " -> " + shown(after);
}

std::string script_message(const std::string& code) {
  std::string quoted;
  for (const char c : code)
    quoted += c == '"' || c == '\\' ? std::string("\\") + c : c == '\n' ? std::string("\\n") : std::string(1, c);
  return R"({"type": "script", "script": ")" + quoted + "\"}";
}

void check_empty(TraceAllocator* allocator, const std::string& what) {
  if (allocator->allocations() != 0)
    finding(what.c_str(), ("the Application's allocator is not empty after it went: " + std::to_string(allocator->allocations()) + " allocations, " + std::to_string(allocator->size()) + " bytes").c_str());
  delete allocator;
}

// Whether the start-up stopped first at the boot script's own error ("Lua init error", which names
// the script's line and what it called): the program refuses data its game cannot start on, as a
// script's call refuses what it cannot take. Any other report of the start-up is a finding.
bool boot_script_refused(FatalReports& reports, const std::string& step) {
  const std::string lines = reports.take();
  if (lines.empty())
    return false;
  const size_t second = lines.find("error [Crash] ", 1);
  if (lines.substr(0, second).find(" Lua init error: ") != std::string::npos)
    return true;
  if (!skipped(lines.c_str()))
    finding(step.c_str(), lines.c_str());
  return false;
}

// The program on the compiled data: start-up, a frame, every unit spawned and destroyed, the
// resources made from the source reloaded, frames, shutdown.
void run(Host& h, const std::string& file, const std::string& what) {
  ErrorModeScope returning(RETURNING_MODE);
  FatalReports& reports = h.reports;
  // Thread-safe: the Application's threads (render, loader, pool) allocate from it as well.
  TraceAllocator* allocator = new TraceAllocator(nullptr, backing(), true);
  {
    Vector<String> args(*allocator);
    for (const std::string& a : {std::string("bramble_linux_dev"), std::string("-ini"),
                                 std::string("fuzz_source_change"), std::string("-data-dir"), h.data})
      args.push_back(String(*allocator, a.c_str()));
    CommandLine command_line(args);
    Application* app = allocator->make_new<Application>(&command_line, *allocator, *allocator, create_game);
    app->init();
    if (boot_script_refused(reports, what + ", start-up")) {
      // The program ends at that report; here the half-started Application goes on to its end,
      // and what it reports or keeps on the way follows from the refusal. The allocator stays
      // with what the script's broken start left in it (a few hundred bytes).
      allocator->make_delete(app);
      reports.take();
      static auto* const kept = new std::vector<TraceAllocator*>;
      kept->push_back(allocator);
      return;
    }
    frame(*app, (what + ", the first frame").c_str());
    reports.check(what + ", the first frame");
    send_console_message(script_message("Application.set_autoload_enabled(true) fuzz_world = Application.new_world()"));
    for (const std::string& unit : h.units) {
      send_console_message(script_message("local ok, unit = pcall(World.spawn_unit, fuzz_world, '" + unit +
                          "')\nif ok and unit then pcall(World.update, fuzz_world, 1 / 60) "
                          "pcall(World.destroy_unit, fuzz_world, unit) end"));
      reports.check(what + ", spawning and destroying " + unit);
    }
    send_console_message(script_message("Application.release_world(fuzz_world) fuzz_world = nil"));
    reports.check(what + ", releasing the world");
    for (const auto& [type, name] : h.made_from(file)) {
      send_console_message(R"({"type": "command", "command": "reload", "arg": [")" + type + "\", \"" + name + "\"]}");
      reports.check(what + ", reload " + type + " " + name);
    }
    for (int i = 0; i < FRAMES_AFTER; ++i) {
      frame(*app, (what + ", a frame after the reloads").c_str());
      reports.check(what + ", a frame after the reloads");
    }
    allocator->make_delete(app);
    reports.check(what + ", shutdown");
  }
  check_empty(allocator, what);
}


void set_sample(const std::string& program, const std::string& sources) {
  g_program = program;
  g_sources = sources;
}

std::string input_for(const std::string& file, u16 value, u8 change, u8 arg) {
  ensure_memory_globals();
  const Host& h = host();
  const auto at = std::find(h.files.begin(), h.files.end(), file);
  if (at == h.files.end())
    finding("set-up", ("no source " + file + " to change").c_str());
  return {char(at - h.files.begin()), char(value & 0xff), char(value >> 8), char(change), char(arg)};
}

int run_input(const uint8_t* data, size_t size) {
  ensure_memory_globals();
  Host& h = host();
  if (size < 5)
    return 0;
  const std::string& file = h.files[data[0] % h.files.size()];
  const std::string path = h.sources + "/" + file;
  const std::string before = read_file(path);
  const std::vector<Value> values =
      file.size() > 4 && file.compare(file.size() - 4, 4, ".dae") == 0 ? scene_values(before) : description_values(before);
  if (values.empty())
    return 0;
  const Value& v = values[size_t(data[1] | (data[2] << 8)) % values.size()];
  const std::string value = changed(h, before, v, data[3], data[4]);
  const std::string after = before.substr(0, v.begin) + value + before.substr(v.end);
  if (after == before)
    return 0;
  const std::string what = describe(file, before.substr(v.begin, v.end - v.begin), value);
  if (skipped(what.c_str()))
    return 0;
  // The source goes back however the input ends; the next compile brings its resources back.
  struct PutBack {
    const std::string& path;
    const std::string& bytes;
    ~PutBack() { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
  } put_back{path, before};
  std::ofstream(path, std::ios::binary | std::ios::trunc) << after;
  const int status = compile(g_program.c_str(), h.sources, h.data, h.log);
  // A refusal ends the compile run with 255 (the program's failure) and leaves the data as it was.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 255)
    return 0;
  if (status != 0)
    finding(("the compile of " + what).c_str(), read_file(h.log).c_str());
  run(h, file, what);
  return 0;
}

}  // namespace source_change
}  // namespace

void set_source_change_sample(const std::string& program, const std::string& sources) {
  source_change::set_sample(program, sources);
}

std::string source_change_input(const std::string& file, u16 value, u8 change, u8 arg) {
  return source_change::input_for(file, value, change, arg);
}

int fuzz_source_change(const uint8_t* data, size_t size) { return source_change::run_input(data, size); }

}  // namespace tundra
