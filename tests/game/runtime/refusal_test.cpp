// What the running program refuses, as a console peer or a script meets it, on a copy of the
// compiled sample: hot reloads of files damaged while it runs (each reload answers with one line,
// a damaged resource is refused naming its file, the running one stays and the good data then
// applies), damaged compiled scripts at boot, time steps below zero; and os.exit, which ends the
// program in order with its status.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/json.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/resource/bundle.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/utility/id_string.h"
#include "tests/support/compiled_index.h"
#include "tests/support/damaged_files.h"
#include "tests/support/engine_console.h"
#include "tests/support/json_text.h"
#include "tests/support/patience.h"
#include "tests/support/sample_data.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace refusal_test {
namespace {

namespace fs = std::filesystem;

// What the sample's boot script spawns: the floor, six crates, the trigger volume, three buoys, the
// wall, the walker, the sign, the lamp, the arm, the camera unit and the fill light.
const std::string SAMPLE_UNITS = "18";

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes written over a numbered file are sealed into the index as a compile of them would: what
// is tested here is what reads them.
void reseal(const std::string& path) {
  std::string data;
  if (test::numbered_file_of(path, data))
    test::reseal_index(data);
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  reseal(path);
}

// A DDS image of 64-bit float pixels (one mip), a cube of six faces or a 2D image.
std::string float_dds(u32 width, u32 height, bool cube) {
  std::string f(128, '\0');
  const auto put = [&](size_t at, u32 v) { memcpy(&f[at], &v, 4); };
  put(0, 0x20534444);  // "DDS "
  put(4, 124);
  put(8, 0x1007);
  put(12, height);
  put(16, width);
  put(84, 113);  // the four-character code's place holds the 16-bit float format's number
  put(112, cube ? 0xfe00 : 0);
  return f + std::string(size_t(width) * height * 8 * (cube ? 6 : 1), '\0');
}

void damage_compiled(const std::string& path, const test::FileDamage& damage) {
  test::damage_file(path, damage);
  reseal(path);
}

class RefusalTest : public test::TracedTest {
protected:
  RefusalTest() : sample(test::SampleData::get()) {
    // A report a test provokes on purpose would wait five seconds for console tools.
    setenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS", "0", 1);
  }
  ~RefusalTest() override { unsetenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS"); }

  // A copy of the compiled sample with the test's settings, which the program runs on.
  void copy_data() {
    fs::copy(sample.data, data, fs::copy_options::recursive);
    std::ofstream(data + "/reload.ini", std::ios::binary)
        << "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
           "boot_script = \"scripts/boot\"\nconsole_port = 0\n";
  }

  // The numbered file of the copy (or of another compiled directory) that holds the resource.
  std::string file_of(const char* type, const char* name) { return file_of(type, name, data); }
  std::string file_of(const char* type, const char* name, const std::string& data) {
    FileSystem files{String(data.c_str())};
    ExplodedDatabase database(files, allocator);
    char path[NUMBERED_FILE_PATH_SIZE];
    numbered_file_path(database.find(IdString64(type), IdString64(name)), path);
    return data + "/" + path;
  }

  void start() {
    process = std::make_unique<test::EngineProcess>(BRAMBLE_PATH, std::vector<std::string>{"-data-dir", data, "-ini", "reload"},
                                                    dir / "reload.log");
    client = test::connect_console(*process);
    ASSERT_TRUE(client) << process->output();
  }

  // The one reply line of a console message.
  std::string reply(const std::string& message) { return test::console_reply(*client, message); }

  // The console's reload of the named resource, or of every resource of the type when name is "".
  static std::string reload(const char* type, const char* name) {
    return std::string(R"({"type": "command", "command": "reload", "arg": [")") + type + "\"" +
           (*name ? std::string(", \"") + name + "\"" : std::string()) + "]}";
  }

  std::string script(const std::string& text) {
    return reply("{\"type\": \"script\", \"script\": " + test::json_string(text) + "}");
  }

  // The next message at level "error" or "command" after a console script: its result or its Lua
  // error, with the level in front.
  std::string script_answer(const std::string& text) {
    client->write("{\"type\": \"script\", \"script\": " + test::json_string(text) + "}\n");
    SystemAllocator a(nullptr);
    std::string line;
    while (client->read_line(line)) {
      DynamicConfigValue m(a);
      parse_json(line.data(), line.data() + line.size(), m);
      if (!m.is_object() || !m.to_object().has("level") || !m["level"].is_string())
        continue;
      const std::string level = m["level"].to_string().c_str();
      if (level == "error" || level == "command")
        return level + " " + m["message"].to_string().c_str();
    }
    return "";
  }

  const test::SampleData& sample;
  test::TempDirectory dir;
  std::string data = dir / "data";
  std::unique_ptr<test::EngineProcess> process;
  std::unique_ptr<test::ConsoleClient> client;
};

// Every reloadable type of the sample's boot package, each damaged in every way a file is damaged,
// in one run of the program: each damaged reload is refused naming the file, the game goes on with
// the running resources, and the good data then reloads. A successful reload answers too.
TEST_F(RefusalTest, ADamagedReloadIsRefusedNamingItsFileAndTheGoodOneThenApplies) {
  copy_data();
  start();
  const struct {
    const char* type;
    const char* name;
    std::string command;
    std::string reloaded;  // the reply of a reload that applies
    std::string refused;   // what the reply of a refused one begins with
    // Damages that leave the resource whole as its format knows it, which apply: bytes after a
    // configuration's texts, a shader library's last record or a texture's last image, an
    // effect's first word (its life time, any number).
    std::vector<std::string> harmless = {};
  } resources[] = {
      {"unit", "scene/crate", R"({"type": "command", "command": "reload", "arg": ["unit", "scene/crate"]})",
       "Reloaded unit scene/crate", "Cannot reload unit scene/crate: "},
      {"particles", "effects/sparks", R"({"type": "command", "command": "reload", "arg": ["particles", "effects/sparks"]})",
       "Reloaded particles effects/sparks", "Cannot reload particles effects/sparks: ",
       {"with its first byte changed", "of the next version"}},
      {"lua", "scripts/orbit", R"({"type": "command", "command": "reload", "arg": ["lua", "scripts/orbit"]})",
       "Reloaded lua scripts/orbit", "Cannot reload lua scripts/orbit: "},
      {"lua", "scripts/boot", R"({"type": "command", "command": "reload", "arg": ["lua", "scripts/boot"]})",
       "Reloaded lua scripts/boot", "Cannot reload lua scripts/boot: "},
      {"texture", "core/textures/checker",
       R"({"type": "command", "command": "reload", "arg": ["texture", "core/textures/checker"]})",
       "Reloaded texture core/textures/checker", "Cannot reload texture core/textures/checker: ",
       {"with a byte appended"}},
      {"config", "core/renderer", R"({"type": "command", "command": "renderer", "arg": ["reload_config", "core/renderer"]})",
       "Reloaded core/renderer", "Cannot reload config core/renderer: ", {"with a byte appended"}},
      // The game's reloads of the render configuration and of a shader library are the renderer's,
      // which reads them in place.
      {"shader_library", "core/shaders/default",
       R"({"type": "command", "command": "reload", "arg": ["shader_library", "core/shaders/default"]})",
       "Reloaded core/shaders/default", "Cannot reload shader library core/shaders/default: ",
       {"with a byte appended"}},
      {"config", "core/renderer", R"({"type": "command", "command": "reload", "arg": ["config", "core/renderer"]})",
       "Reloaded core/renderer", "Cannot reload config core/renderer: ", {"with a byte appended"}},
  };
  std::vector<test::FileDamage> damages(std::begin(test::FILE_DAMAGES), std::end(test::FILE_DAMAGES));
  damages.insert(damages.end(), std::begin(test::CONTENT_DAMAGES), std::end(test::CONTENT_DAMAGES));
  for (const auto& r : resources) {
    SCOPED_TRACE(std::string(r.type) + " " + r.name);
    const std::string file = file_of(r.type, r.name);
    const std::string good = file_bytes(file);
    ASSERT_FALSE(good.empty()) << file;
    EXPECT_EQ(reply(r.command), r.reloaded);
    for (const test::FileDamage& damage : damages) {
      SCOPED_TRACE(damage.what);
      damage_compiled(file, damage);
      const std::string answer = reply(r.command);
      if (std::find(r.harmless.begin(), r.harmless.end(), damage.what) != r.harmless.end()) {
        EXPECT_EQ(answer, r.reloaded);
      } else {
        EXPECT_EQ(answer.rfind(r.refused, 0), 0u) << answer;
        EXPECT_NE(answer.find(file), std::string::npos) << answer;
        EXPECT_NE(answer.find("the running one stays"), std::string::npos) << answer;
      }
      // The game goes on with what it had: its world and its scripts.
      EXPECT_EQ(script("#World.units(Application.worlds()[1])"), SAMPLE_UNITS) << process->output();
      EXPECT_EQ(script("viewpoint() ~= nil"), "true");
      ASSERT_TRUE(process->running()) << process->output();
      write_bytes(file, good);
    }
    EXPECT_EQ(reply(r.command), r.reloaded);
    // A floor spawned now is made of what the reloads left: materials, shaders, textures.
    EXPECT_EQ(script("floor = World.spawn_unit(Application.worlds()[1], 'scene/floor'); return 'ok'"), "ok");
    EXPECT_EQ(script("#World.units(Application.worlds()[1])"), std::to_string(std::stoi(SAMPLE_UNITS) + 1));
    EXPECT_EQ(script("World.destroy_unit(Application.worlds()[1], floor); return 'ok'"), "ok");
    EXPECT_EQ(script("#World.units(Application.worlds()[1])"), SAMPLE_UNITS);
  }
  // Every texture at once, the arm's damaged: nothing of the reload applies, not even the checker,
  // which loaded; what resolved against the new checker (the floor's material) uses the running
  // one again while the frames go on.
  const std::string arm = file_of("texture", "characters/arm");
  const std::string arm_good = file_bytes(arm);
  damage_compiled(arm, test::FILE_DAMAGES[3]);
  const std::string every = R"({"type": "command", "command": "reload", "arg": ["texture"]})";
  const std::string answer = reply(every);
  EXPECT_EQ(answer.rfind("Cannot reload every texture: " + arm + ": ", 0), 0u) << answer;
  EXPECT_NE(answer.find("; the running ones stay"), std::string::npos) << answer;
  // A floor spawned now takes its material's textures as they are.
  EXPECT_EQ(script("floor = World.spawn_unit(Application.worlds()[1], 'scene/floor'); return 'ok'"), "ok");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(script("#World.units(Application.worlds()[1])"), std::to_string(std::stoi(SAMPLE_UNITS) + 1));
  EXPECT_EQ(script("World.destroy_unit(Application.worlds()[1], floor); return 'ok'"), "ok");
  write_bytes(arm, arm_good);
  const std::string reloaded = reply(every);
  EXPECT_EQ(reloaded.rfind("Reloaded ", 0), 0u) << reloaded;
  EXPECT_NE(reloaded.find(" texture resources"), std::string::npos) << reloaded;
  EXPECT_EQ(script("#World.units(Application.worlds()[1])"), SAMPLE_UNITS);
  // A reload that matches nothing says so.
  EXPECT_EQ(reply(R"({"type": "command", "command": "reload", "arg": ["unit", "scene/absent"]})"),
            "No matching item found");
  process->signal(SIGTERM);
  test::expect_clean_exit(*process);
}

// A material is compiled against every render configuration of its tree, so it may set a texture
// channel that another configuration lists and the running one lacks: its reload is refused
// naming the channel, the running one stays and the floor still spawns with it.
TEST_F(RefusalTest, AMaterialSettingAChannelTheRunningConfigurationLacksIsRefused) {
  // The channel is written into the compiled material by its hash: no compile named it.
  test::uses_names_unknown_to_the_program();
  copy_data();
  start();
  // The boot package is loaded once the boot script has spawned the sample.
  ASSERT_EQ(script("return #World.units(world)"), SAMPLE_UNITS) << process->output();
  const std::string file = file_of("material", "scene/floor");
  const std::string good = file_bytes(file);
  std::string moved = good;
  const u32 diffuse = IdString32("diffuse_map").id(), other = IdString32("specular_map").id();
  size_t replaced = 0;
  for (size_t at = 0; at + 4 <= moved.size(); ++at) {
    if (memcmp(moved.data() + at, &diffuse, 4) == 0) {
      memcpy(moved.data() + at, &other, 4);
      ++replaced;
    }
  }
  ASSERT_EQ(replaced, 1u);
  write_bytes(file, moved);
  const std::string refused = reply(reload("material", "scene/floor"));
  EXPECT_EQ(refused.rfind("Cannot reload material scene/floor: it sets the texture channel ", 0), 0u) << refused;
  EXPECT_NE(refused.find("which the running render configuration's \"texture_channels\" lacks; the running one "
                         "stays"),
            std::string::npos)
      << refused;
  EXPECT_EQ(script("floor = World.spawn_unit(Application.worlds()[1], 'scene/floor') "
                   "World.destroy_unit(Application.worlds()[1], floor) return #World.units(Application.worlds()[1])"),
            SAMPLE_UNITS);
  write_bytes(file, good);
  EXPECT_EQ(reply(reload("material", "scene/floor")), "Reloaded material scene/floor");
  EXPECT_EQ(script("Application.quit()"), "");
  test::expect_clean_exit(*process);
}

// Reloads of the types whose live users keep reading the resource they were made from (the arm's
// animation players, skeleton and state machine) are refused with one line while the running ones
// stay; the other types reload. Each is followed by frames and an event the arm's state machine
// takes, in one run.
TEST_F(RefusalTest, ReloadsOfResourcesLiveObjectsKeepReadingAreRefusedAndTheGameGoesOn) {
  copy_data();
  start();
  const struct {
    const char* type;
    const char* name;
    std::string reply;  // what the reply begins with
  } reloads[] = {
      {"animation", "characters/arm", "Cannot reload animation characters/arm: "},
      {"state_machine", "characters/arm", "Cannot reload state_machine characters/arm: "},
      {"bones", "characters/arm", "Cannot reload bones characters/arm: "},
      {"animation", "", "Cannot reload every animation: "},
      {"bones", "", "Cannot reload every bones: "},
      // A name nothing has is no resource live objects read.
      {"state_machine", "characters/absent", "No matching item found"},
      // Voices that play a reloaded sound stop; the next plays the new data.
      {"wav", "sounds/tone", "Reloaded wav sounds/tone"},
      {"wav", "", "Reloaded "},
      {"physics_properties", "core/physics", "Reloaded physics_properties core/physics"},
      {"font", "fonts/sample", "Reloaded font fonts/sample"},
      {"camera_animation", "cameras/flyby", "Reloaded camera_animation cameras/flyby"},
      {"package", "packages/arm", "Reloaded package packages/arm"},
      // The boot package's list is the program's own, read once at start.
      {"package", "packages/boot", "Cannot reload package packages/boot: it is the boot package's list, "},
      // The sequence a fuzzer ended the program with, each step then applied or refused.
      {"config", "core/renderer", "Reloaded core/renderer"},
      {"unit", "characters/arm", "Reloaded unit characters/arm"},
      {"shader_library", "core/shaders/default", "Reloaded core/shaders/default"},
      {"texture", "characters/arm", "Reloaded texture characters/arm"},
      {"material", "characters/arm", "Reloaded material characters/arm"},
      {"animation", "characters/arm", "Cannot reload animation characters/arm: "},
      {"bones", "characters/arm", "Cannot reload bones characters/arm: "},
      // The unit whose camera the sample draws with: it draws with the new one.
      {"unit", "scene/camera", "Reloaded unit scene/camera"},
      // The renderer's own: the lights' proxy meshes, drawn with the new data.
      {"unit", "core/light_proxies", "Reloaded unit core/light_proxies"},
      {"unit", "", "Reloaded "},
  };
  for (const auto& r : reloads) {
    SCOPED_TRACE(reload(r.type, r.name));
    const std::string answer = reply(reload(r.type, r.name));
    EXPECT_EQ(answer.rfind(r.reply, 0), 0u) << answer;
    if (answer.rfind("Cannot", 0) == 0)
      EXPECT_NE(answer.find(*r.name ? "; the running one stays" : "; the running ones stay"), std::string::npos)
          << answer;
    // Frames go on, the arm takes an event and the game answers.
    EXPECT_EQ(script("Unit.animation_event(arm, 'wave') World.play_sound(world, 'sounds/tone', false, 40, "
                     "Vector3(0, 0, 0)) return 'ok'"),
              "ok");
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(script("#World.units(world)"), SAMPLE_UNITS) << process->output();
    ASSERT_TRUE(process->running()) << process->output();
  }
  EXPECT_EQ(process->output().find("Accessing a destroyed"), std::string::npos) << process->output();
  // New data, whole, that what uses the resource cannot take: another resource's compiled data in
  // its file. Each is refused with the reason while the running one stays and the frames go on;
  // the good data then reloads.
  const struct {
    const char* type;
    const char* name;
    const char* from;  // the resource of the type whose data replaces it
    std::vector<std::string> said;
  } unusable[] = {
      // The crates' meshes would draw with a material their material resource lacks.
      {"unit", "scene/crate", "scene/floor",
       {"Cannot reload unit scene/crate: it draws with the material ", ", which its material resource lacks"}},
      // The renderer draws the lights with the proxy unit's meshes "omni" and "spot".
      {"unit", "core/light_proxies", "scene/buoy",
       {"Cannot reload unit core/light_proxies: the renderer draws omni lights with its mesh omni, which the new "
        "data lacks"}},
      // The crates draw with its material "crate".
      {"material", "scene/crate", "scene/floor",
       {"Cannot reload material scene/crate: the new data of material scene/crate", " lacks the material crate",
        ", which live objects use"}},
  };
  for (const auto& u : unusable) {
    SCOPED_TRACE(std::string(u.type) + " " + u.name);
    const std::string file = file_of(u.type, u.name);
    const std::string good = file_bytes(file);
    write_bytes(file, file_bytes(file_of(u.type, u.from)));
    const std::string refused = reply(reload(u.type, u.name));
    for (const std::string& part : u.said)
      EXPECT_NE(refused.find(part), std::string::npos) << part << " in " << refused;
    EXPECT_NE(refused.find("; the running one stays"), std::string::npos) << refused;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(script("#World.units(world)"), SAMPLE_UNITS) << process->output();
    write_bytes(file, good);
    EXPECT_EQ(reply(reload(u.type, u.name)), std::string("Reloaded ") + u.type + " " + u.name);
  }
  EXPECT_EQ(script("Application.quit()"), "");
  test::expect_clean_exit(*process);
}

// Every 4-byte occurrence of the id of `from` in the bytes replaced by the id of `to`, and how many.
size_t replace_id32(std::string& bytes, const char* from, const char* to) {
  const u32 old_id = IdString32(from).id(), new_id = IdString32(to).id();
  size_t replaced = 0;
  for (size_t at = 0; at + 4 <= bytes.size(); ++at) {
    if (memcmp(bytes.data() + at, &old_id, 4) == 0) {
      memcpy(bytes.data() + at, &new_id, 4);
      ++replaced;
    }
  }
  return replaced;
}

// New data of each reloadable type that the running program cannot use, though each file holds
// what its format asks: compiled from an edited copy of the sample's source (with whatever else
// the compile needs to take it) or changed after its compile as data of another build may be. Each
// is written over the running program's file, and its reload is refused with the reason while the
// running resource stays (a probe of what it gives answers as before) and the frames go on (the
// game's clock runs); the good data then reloads. One program answers them all. The types whose
// damaged files are refused, and those refused whatever their data, are tested above.
TEST_F(RefusalTest, DataTheRunningProgramCannotUseIsRefusedByItsReloadAndTheRunningOneStays) {
  copy_data();
  start();
  ASSERT_EQ(script("return #World.units(world)"), SAMPLE_UNITS) << process->output();
  // The sample's source copied, edited ({file, from, to} in turn) and compiled aside: the bytes of
  // the resource there.
  int sides = 0;
  const auto compiled_aside = [&](const char* type, const char* name,
                                  const std::vector<std::array<std::string, 3>>& edits) {
    const std::string side = dir / ("side" + std::to_string(++sides));
    fs::create_directories(side);
    fs::copy(SAMPLE_SOURCE_DIR, side + "/source", fs::copy_options::recursive);
    for (const auto& [file, from, to] : edits) {
      std::string text = file_bytes(side + "/source/" + file);
      // An edit from nothing writes the file whole.
      const size_t at = from.empty() ? 0 : text.find(from);
      if (from.empty())
        text.clear();
      EXPECT_NE(at, std::string::npos) << from << " in " << file;
      if (at != std::string::npos)
        text.replace(at, from.size(), to);
      std::ofstream(side + "/source/" + file, std::ios::binary | std::ios::trunc) << text;
    }
    std::string output;
    EXPECT_EQ(test::compile_sample({"-source-dir", side + "/source", "-data-dir", side + "/data"}, side + "/compile.log",
                                   &output),
              0)
        << output;
    return file_bytes(file_of(type, name, side + "/data"));
  };
  const auto with_ids = [](std::string bytes, const char* from, const char* to) {
    EXPECT_NE(replace_id32(bytes, from, to), 0u) << from;
    return bytes;
  };
  // What each type gives, asked of the running program: the answers must not change. Each answers
  // with a Lua error's text too, so that none goes unanswered.
  const std::string crates = "local ok, e = pcall(function() World.destroy_unit(world, World.spawn_unit(world, "
                             "'scene/crate')) end) return ok and #World.units(world) or e";
  const std::string tint =
      R"({"type": "command", "command": "editor", "data": {"editor_type": "material", "resource": "scene/crate", )"
      R"("material": "crate", "command": "set_vector3", "variable": "tint", "value": [0.9, 0.45, 0.1]}})";
  const std::string orbit = "local ok, e = pcall(function() return require('scripts/orbit').bob(0, 0) end) return e";
  const std::string sounds = "local ok, e = pcall(World.play_sound, world, 'sounds/tone', false, 40, "
                             "Vector3(0, 0, 0)) return ok and #World.units(world) or e";
  const auto with_f32 = [](std::string bytes, size_t at, f32 value) {
    memcpy(bytes.data() + at, &value, 4);
    return bytes;
  };
  // The boot script's sparks have ended by now: the effect is reloaded to live on (its life time
  // is its first number) and started `count` times, so that its reload has effects to make again.
  const auto sparks_running = [&](const std::string& good, int count) {
    const std::string file = file_of("particles", "effects/sparks");
    write_bytes(file, with_f32(good, 0, 1e9f));
    EXPECT_EQ(reply(reload("particles", "effects/sparks")), "Reloaded particles effects/sparks");
    EXPECT_EQ(script("for i = 1, " + std::to_string(count) +
                     " do World.create_particles(world, 'effects/sparks', Vector3(0, -3.8, 0)) end return 'started'"),
              "started");
  };
  const std::string sparks = "local ok, e = pcall(function() World.destroy_particles(world, "
                             "World.create_particles(world, 'effects/sparks', Vector3(0, 0, 0))) end) return ok or e";
  const std::string flyby = "local ok, p = pcall(Application.sample_camera_animation, 'cameras/flyby', 0, 0) "
                            "return ok and Vector3.to_string(p) or p";
  // The arm's package made from its list, loaded, flushed and released, as the boot script does.
  const std::string arm_package = "local ok, e = pcall(function() local p = Application.resource_package('packages/arm') "
                                  "ResourcePackage.load(p) ResourcePackage.flush(p) "
                                  "Application.release_resource_package(p) end) return ok or e";
  const auto u32_at = [](const std::string& bytes, size_t at) {
    u32 n = 0;
    memcpy(&n, bytes.data() + at, 4);
    return n;
  };
  // A package list with one pair more: a count, then type and name ids.
  const auto listing = [&](std::string bytes, const char* type, const char* name) {
    const u32 count = u32_at(bytes, 0) + 1;
    memcpy(bytes.data(), &count, 4);
    const u64 ids[2] = {IdString64(type).id(), IdString64(name).id()};
    bytes.append(reinterpret_cast<const char*>(ids), sizeof ids);
    return bytes;
  };
  // The crate's own package list, which nothing loads, and its compiled bytes.
  const std::string crate_list = file_of("package", "scene/crate"), crate_list_good = file_bytes(crate_list);
  struct Case {
    const char* type;
    const char* name;
    const char* what;
    std::function<std::string(const std::string& good)> made;
    std::vector<std::string> said;  // parts of the refusal
    std::string probe;              // a console script, or a console message when it begins with "{"
    // Another file damaged once the new data is written and sealed, and put back with the good data.
    std::function<void()> damage_besides = {}, undo = {};
  };
  const Case cases[] = {
      // The crate without its uvs, which the compile takes with a light's shader on its material:
      // the running material's shader reads them.
      {"unit", "scene/crate", "without uvs",
       [&](const std::string&) {
         return compiled_aside(
             "unit", "scene/crate",
             {{"scene/crate.dae", "<input semantic=\"TEXCOORD\" source=\"#crate_mesh-map1\" offset=\"2\" set=\"1\"/>", ""},
              {"scene/crate.material", "shader = \"mesh\"", "shader = \"light_omni\""}});
       },
       {"Cannot reload unit scene/crate: it draws its mesh crate with the material crate, whose shader \"mesh\" reads "
        "TEXCOORD0, which the mesh does not give; the running one stays"},
       crates},
      // The crate's mesh declaring a vertex element of a semantic no device has (sealed as a compile
      // of other data would leave it): the device makes the declaration on the render thread.
      {"unit", "scene/crate", "a vertex element of no semantic",
       [&](std::string bytes) {
         const auto le32 = [](u32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
         // Its three elements: semantic, type, semantic index, input slot and the per-instance byte.
         std::string declaration = le32(3);
         for (const auto& [semantic, type] : {std::pair{0u, 2u}, std::pair{1u, 2u}, std::pair{4u, 1u}})
           declaration += le32(semantic) + le32(type) + le32(0) + le32(0) + std::string(1, '\0');
         const size_t at = bytes.find(declaration);
         EXPECT_NE(at, std::string::npos);
         if (at != std::string::npos)
           bytes.replace(at + 4, 4, le32(12));
         return bytes;
       },
       {"Cannot reload unit scene/crate: ", "vertex element 0 has semantic 12, type 2 and input slot 0, which no device "
        "draws with", "; the running one stays"},
       crates},
      // The white texture the crates' and the floor's materials sample as a 2D image, made a cube.
      {"texture", "core/textures/white", "a cube",
       [&](const std::string&) {
         std::string dds = file_bytes(std::string(SAMPLE_SOURCE_DIR) + "/core/textures/white.dds");
         const std::string face = dds.substr(128);
         const u32 cube = 0x200 | 0xfc00;  // a cube map with all six faces
         memcpy(dds.data() + 112, &cube, 4);
         for (int i = 0; i < 5; ++i)
           dds += face;
         return compiled_aside("texture", "core/textures/white", {{"core/textures/white.dds", "", dds}});
       },
       {"Cannot reload texture core/textures/white: the new data of texture core/textures/white is a cube map, and the "
        "material ", " samples it as a 2D image; the running one stays"},
       crates},
      // Float images the compile copies whole (the compiler of this build refuses these; data of
      // another build may hold them): wider than a device makes, and a cube of oblong faces. The
      // device would refuse them only as it makes them on the render thread.
      {"texture", "core/textures/white", "wider than a device makes",
       [&](const std::string&) { return float_dds(16400, 1, false); },
       {"Cannot reload texture core/textures/white: ",
        "DDS image of 16400 x 1 pixels: a texture's sides are at most 16384 pixels", "; the running one stays"},
       crates},
      {"texture", "core/textures/white", "a cube of oblong faces",
       [&](const std::string&) { return float_dds(8, 4, true); },
       {"Cannot reload texture core/textures/white: ", "DDS cube map of 8 x 4 pixels: a cube's faces are square",
        "; the running one stays"},
       crates},
      // The crates' material given a shader that draws no mesh.
      {"material", "scene/crate", "a compute shader",
       [&](const std::string& good) { return with_ids(good, "mesh", "tiled_lights"); },
       {"Cannot reload material scene/crate: unit scene/crate: it draws its mesh crate with the material crate, whose "
        "shader \"tiled_lights\" is a compute shader; the running one stays"},
       tint},
      // Or shaders the renderer draws with itself, in no layer: a light's volume, a fullscreen pass.
      {"material", "scene/crate", "a light's shader",
       [&](const std::string& good) { return with_ids(good, "mesh", "light_omni"); },
       {"Cannot reload material scene/crate: unit scene/crate: it draws its mesh crate with the material crate, whose "
        "shader \"light_omni\" is a shader none of whose passes names a layer, which only the renderer's own passes "
        "draw (a light volume, a fullscreen pass); the running one stays"},
       tint},
      {"material", "scene/crate", "a fullscreen pass's shader",
       [&](const std::string& good) { return with_ids(good, "mesh", "copy"); },
       {"Cannot reload material scene/crate: unit scene/crate: it draws its mesh crate with the material crate, whose "
        "shader \"copy\" is a shader none of whose passes names a layer"},
       tint},
      // The shader library without the shader the scene's meshes draw with.
      {"shader_library", "core/shaders/default", "without \"mesh\"",
       [&](const std::string& good) { return with_ids(good, "mesh", "mesh_gone"); },
       {"Cannot reload shader library core/shaders/default: ",
        ": the new data lacks the shader \"mesh\", which the material ", " draws with; the running one stays"},
       crates},
      // The shader library whose "mesh" reads a second set of uvs, which the scene's meshes lack:
      // compiled aside as the variant "mesh:SECOND_UV", which then takes the name "mesh".
      {"shader_library", "core/shaders/default", "its \"mesh\" reading TEXCOORD1",
       [&](const std::string&) {
         const char* shaders = "core/shaders/default.shader_source";
         std::string bytes = compiled_aside(
             "shader_library", "core/shaders/default",
             {{shaders, "\tfloat2 uv : TEXCOORD0; // exports = { channel = \"uv\" }\n",
               "\tfloat2 uv : TEXCOORD0; // exports = { channel = \"uv\" }\n#if defined(SECOND_UV)\n"
               "\tfloat2 uv2 : TEXCOORD1;\n#endif\n"},
              {shaders, "\to.uv = i.uv;\n", "\to.uv = i.uv;\n#if defined(SECOND_UV)\n\to.uv += i.uv2;\n#endif\n"},
              {"core/shaders/default.shaders", "{ shader = \"mesh\" defines = \"SKINNED\" }",
               "{ shader = \"mesh\" defines = \"SKINNED\" }\n\t{ shader = \"mesh\" defines = \"SECOND_UV\" }"}});
         return with_ids(with_ids(bytes, "mesh", "mesh_first_uv"), "mesh:SECOND_UV", "mesh");
       },
       {"Cannot reload shader library core/shaders/default: ",
        ": unit scene/", " with the material ", ", whose shader \"mesh\" reads TEXCOORD1 in the new data, which the mesh "
        "does not give; the running one stays"},
       crates},
      // The shader library whose first program text the device cannot compile, though every table
      // holds: its shaders are made on the render thread, whose report refuses the reload.
      {"shader_library", "core/shaders/default", "a program the device cannot compile",
       [&](std::string bytes) {
         const size_t at = bytes.find("void main");
         EXPECT_NE(at, std::string::npos);
         if (at != std::string::npos)
           bytes[at] ^= 0x5a;
         return bytes;
       },
       {"Cannot reload shader library core/shaders/default: ", "Failed creating ", "; the running one stays"},
       crates},
      // A font whose size or atlas width is 0 or not a number, which the glyphs' places are divided
      // by, or whose glyph advances without end (the compiler of this build refuses them; data of
      // another build may hold them): the boot script's lines are drawn with it every frame. The
      // header: size, line height, base, atlas width and height, glyph count; then the glyphs.
      {"font", "fonts/sample", "size 0", [&](const std::string& good) { return with_f32(good, 0, 0.f); },
       {"Cannot reload font fonts/sample: ", "Corrupt font resource fonts/sample", "; the running one stays"}, sounds},
      {"font", "fonts/sample", "atlas width not a number", [&](const std::string& good) { return with_f32(good, 12, NAN); },
       {"Cannot reload font fonts/sample: ", "Corrupt font resource fonts/sample", "; the running one stays"}, sounds},
      {"font", "fonts/sample", "a glyph's advance infinite",
       [&](const std::string& good) { return with_f32(good, 24 + 28, INFINITY); },
       {"Cannot reload font fonts/sample: ", "Corrupt font resource fonts/sample", "; the running one stays"}, sounds},
      // A sound of five channels: after its sample offset and size, the format's tag and channels.
      {"wav", "sounds/tone", "five channels",
       [&](std::string bytes) {
         const u16 five = 5;
         memcpy(bytes.data() + 10, &five, 2);
         return bytes;
       },
       {"Cannot reload wav sounds/tone: ", "Corrupt wav resource sounds/tone", "; the running one stays"}, sounds},
      // Sparks holding a million particles each (60 MB): twelve running sparks made again from
      // them would hold more than the 512 MiB the effects may together.
      {"particles", "effects/sparks", "a capacity twelve running effects cannot hold",
       [&](const std::string& good) {
         sparks_running(good, 12);
         return compiled_aside("particles", "effects/sparks",
                               {{"effects/sparks.particles", "capacity = 256", "capacity = 1000000"}});
       },
       {"Cannot reload particles effects/sparks: the ", " running effects made again from the new data would need ",
        " MiB for their particles, and the other effects running hold ", " of the 512 MiB they may together; the "
        "running one stays"},
       sparks},
      // Sparks whose billboards give no size, which their shader reads.
      {"particles", "effects/sparks", "billboards without a size",
       [&](const std::string& good) {
         sparks_running(good, 1);
         const char* effect = "effects/sparks.particles";
         return compiled_aside("particles", "effects/sparks",
                               {{effect, "{component = \"texcoord\" type = \"float2\" name = \"size\"}", ""},
                                {effect, "{type = \"size\" scale = [[0, 1], [1, 0.5]] over_system_lifetime = false}", ""}});
       },
       {"Cannot reload particles effects/sparks: the new data of particles effects/sparks, which ",
        " running effects would take: cloud 0: its billboard's shader \"billboard:VERTEX_COLOR\" reads TEXCOORD0, which "
        "none of its channels gives; the running one stays"},
       sparks},
      // The flyby's first position with a component not a number, as data of another build may
      // hold it: its names, then its position tracks, the first track's key count and its first
      // key's time before the value.
      {"camera_animation", "cameras/flyby", "a position not a number",
       [&](std::string bytes) {
         size_t at = 4;
         for (u32 i = 0, names = u32_at(bytes, 0); i < names; ++i)
           at += 4 + u32_at(bytes, at);
         EXPECT_GT(u32_at(bytes, at), 0u);
         EXPECT_GT(u32_at(bytes, at + 4), 0u);
         return with_f32(bytes, at + 12, NAN);
       },
       {"Cannot reload camera_animation cameras/flyby: ",
        "Corrupt camera animation cameras/flyby: a key value that is not a finite number; the running one stays"},
       flyby},
      // The arm's package list naming a unit that was never compiled (a name the data knows, of
      // another type).
      {"package", "packages/arm", "naming a unit the data does not hold",
       [&](const std::string& good) { return listing(good, "unit", "cameras/flyby"); },
       {"Cannot reload package packages/arm: the new data of package packages/arm lists the unit cameras/flyby, "
        "which the compiled data does not hold; the running one stays"},
       arm_package},
      // Or naming the crate's package list, whose file no longer matches its checksum.
      {"package", "packages/arm", "naming a resource whose file is damaged",
       [&](const std::string& good) { return listing(good, "package", "scene/crate"); },
       {"Cannot reload package packages/arm: the new data of package packages/arm lists the package scene/crate, "
        "whose data is damaged: Damaged file " + crate_list + ": ", "; the running one stays"},
       arm_package, [&] { test::damage_file(crate_list, test::CONTENT_DAMAGES[0]); },
       [&] { write_bytes(crate_list, crate_list_good); }},
      // A module that raises as it runs again, before it has changed anything.
      {"lua", "scripts/orbit", "raising at its first line",
       [&](const std::string&) {
         return compiled_aside("lua", "scripts/orbit",
                               {{"scripts/orbit.lua", "local orbit = {}", "error('orbit fails on purpose') local orbit = {}"}});
       },
       {"Cannot reload lua scripts/orbit: scripts/orbit.lua:", "orbit fails on purpose"}, orbit},
  };
  const auto ask = [&](const std::string& probe) { return probe[0] == '{' ? reply(probe) : script(probe); };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.name + ": " + c.what);
    const std::string answer_before = ask(c.probe);
    const std::string file = file_of(c.type, c.name);
    const std::string good = file_bytes(file);
    const std::string made = c.made(good);
    ASSERT_FALSE(made.empty());
    write_bytes(file, made);
    if (c.damage_besides)
      c.damage_besides();
    const std::string refused = reply(reload(c.type, c.name));
    for (const std::string& part : c.said)
      EXPECT_NE(refused.find(part), std::string::npos) << part << " in " << refused;
    // Data its loader refuses is named by its file.
    if (refused.find("Corrupt ") != std::string::npos)
      EXPECT_NE(refused.find(file), std::string::npos) << refused;
    // The running one at work, and the frames going on.
    const std::string before = script("time");
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(ask(c.probe), answer_before) << process->output();
    std::string now = before;
    const u64 polled = performance_counter();
    while (now == before && counter_seconds(polled, performance_counter()) < test::PATIENCE_SECONDS)
      now = script("time");
    EXPECT_NE(now, before);
    ASSERT_TRUE(process->running()) << process->output();
    write_bytes(file, good);
    if (c.undo)
      c.undo();
    const std::string reloaded = reply(reload(c.type, c.name));
    EXPECT_EQ(reloaded.rfind("Reloaded ", 0), 0u) << reloaded;
    EXPECT_EQ(ask(c.probe), answer_before);
  }
  EXPECT_EQ(script("Application.quit()"), "");
  // The module's error is logged as it ran in each environment; nothing else went wrong.
  EXPECT_EQ(process->wait(), 0) << process->output();
  for (const char* absent : {"Crash", "AddressSanitizer", "runtime error"})
    EXPECT_EQ(process->output().find(absent), std::string::npos) << process->output();
}

// Compiled physics properties whose values the physics world cannot take (the compiler of this
// build refuses them; data of another build may hold them) are refused by a reload, naming the
// file and the value; the running properties stay, units spawn with them and the frames go on.
// The good data then reloads.
TEST_F(RefusalTest, APhysicsPropertiesReloadWithValuesTheWorldCannotTakeIsRefused) {
  copy_data();
  start();
  // The boot package is loaded once the boot script has spawned the sample.
  ASSERT_EQ(script("return #World.units(world)"), SAMPLE_UNITS) << process->output();
  const std::string file = file_of("physics_properties", "core/physics");
  const std::string good = file_bytes(file);
  // Version, then materials (28 bytes each) and shapes (24), each after its count; then the actors
  // (36 bytes: id, flags, mass, ...).
  const auto count_at = [&](size_t at) {
    u32 n = 0;
    memcpy(&n, good.data() + at, 4);
    return size_t(n);
  };
  const size_t shapes = 4 + 4 + count_at(4) * 28;
  const size_t actors = shapes + 4 + count_at(shapes) * 24;
  const u32 debris = IdString32("debris").id();
  const struct {
    size_t offset;  // in the actor's entry
    f32 value;
    const char* key;
  } damages[] = {{8, -8.0f, "\"mass\""}, {28, -3.0f, "\"linear_damping\""}};
  for (const auto& d : damages) {
    SCOPED_TRACE(d.key);
    std::string damaged = good;
    bool found = false;
    for (size_t i = 0, at = actors + 4; i < count_at(actors); ++i, at += 36) {
      u32 id = 0;
      memcpy(&id, good.data() + at, 4);
      if (id == debris) {
        memcpy(damaged.data() + at + d.offset, &d.value, 4);
        found = true;
      }
    }
    ASSERT_TRUE(found);
    write_bytes(file, damaged);
    const std::string refused = reply(reload("physics_properties", "core/physics"));
    EXPECT_EQ(refused.rfind("Cannot reload physics_properties core/physics: ", 0), 0u) << refused;
    EXPECT_NE(refused.find(d.key), std::string::npos) << refused;
    EXPECT_NE(refused.find("; the running one stays"), std::string::npos) << refused;
    EXPECT_EQ(script("local crate = World.spawn_unit(world, 'scene/crate', Vector3(0, 0, 5)) "
                     "World.destroy_unit(world, crate) return #World.units(world)"),
              SAMPLE_UNITS);
  }
  write_bytes(file, good);
  EXPECT_EQ(reply(reload("physics_properties", "core/physics")), "Reloaded physics_properties core/physics");
  EXPECT_EQ(script("Application.quit()"), "");
  test::expect_clean_exit(*process);
}

// A DDS image of width x height in DXT5 with its one mip's blocks, which a reader of the format
// takes apart only to find the size is no multiple of 4.
std::string dxt5_dds(unsigned width, unsigned height) {
  std::string bytes(128, '\0');
  const auto put = [&](size_t at, unsigned v) {
    for (int i = 0; i < 4; ++i)
      bytes[at + size_t(i)] = char((v >> (8 * i)) & 0xff);
  };
  bytes.replace(0, 4, "DDS ");
  put(4, 124);      // header size
  put(8, 0x1007);   // caps, height, width, pixel format
  put(12, height);
  put(16, width);
  put(28, 1);       // mips
  put(76, 32);      // pixel format size
  put(80, 0x4);     // a four-character code
  bytes.replace(84, 4, "DXT5");
  put(108, 0x1000); // caps: texture
  bytes.append(size_t((width + 3) / 4) * ((height + 3) / 4) * 16, '\0');
  return bytes;
}

// The sample without its arm: the arm destroyed and its package released. A crate entering the
// trigger makes the arm wave: while the arm is gone, that call fails quietly. The script's helpers
// `try` (a call's error, or "ok"), `ask` (its result as text, or its error) and `arm_back`.
const char* const WITHOUT_THE_ARM = R"(
local entered = volume_entered
function volume_entered(...) pcall(entered, ...) end
function try(f, ...)
  local ok, message = pcall(f, ...)
  return ok and "ok" or message
end
function ask(f, ...)
  local ok, result = pcall(f, ...)
  return tostring(result)
end
-- The packages given go, and the arm comes back as the boot script had it: the units' count.
function arm_back(packages)
  for _, p in ipairs(packages) do
    ResourcePackage.unload(p)
    Application.release_resource_package(p)
  end
  arm_package = Application.resource_package("packages/arm")
  ResourcePackage.load(arm_package)
  ResourcePackage.flush(arm_package)
  arm = World.spawn_unit(world, "characters/arm")
  return #World.units(world)
end
World.destroy_unit(world, arm)
ResourcePackage.unload(arm_package)
Application.release_resource_package(arm_package)
return 'ok')";

// What live units draw with stays while they live, whatever a script or a console peer does to
// it, in one run of the program: a package a script loads whose data is damaged is refused naming
// the file, with nothing of it served; the arm's texture and material, in packages of their own,
// are not unloaded while the arm lives or while the other's material names the texture; material
// reloads reach the crates in the world, and reloads of every kind in any order leave a game that
// goes on.
TEST_F(RefusalTest, WhatLiveUnitsDrawWithFollowsReloadsAndStaysWhileTheyLive) {
  copy_data();
  start();
  EXPECT_EQ(script(WITHOUT_THE_ARM), "ok");

  // A package a script loads at run time, of data damaged since it was compiled: the script gets
  // an error naming the file, the package holds nothing, and the game goes on.
  const std::string unit_file = file_of("unit", "characters/arm");
  const std::string texture_file = file_of("texture", "characters/arm");
  const struct {
    std::string file;
    test::FileDamage damage;
    std::string said;  // part of the error
  } damaged[] = {
      {unit_file, test::FILE_DAMAGES[3], "Corrupt unit resource"},
      {unit_file, test::CONTENT_DAMAGES[0], ""},
      {unit_file, test::FILE_DAMAGES[0], ""},
      {texture_file,
       {"a 70 by 46 DXT5 image", [](std::string& b) { b = dxt5_dds(70, 46); }, false},
       "Compressed DDS needs to have a width/height that is a multiple of 4"},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.file + " " + d.damage.what);
    const std::string good = file_bytes(d.file);
    damage_compiled(d.file, d.damage);
    // Learnt by a flush, or by has_loaded polled from frame to frame.
    for (const bool flushed : {true, false}) {
      SCOPED_TRACE(flushed ? "flush" : "has_loaded");
      EXPECT_EQ(script("p = Application.resource_package('packages/arm') ResourcePackage.load(p) return 'loading'"),
                "loading");
      std::string error = "false";
      const u64 polled = performance_counter();
      while (error == "false" && counter_seconds(polled, performance_counter()) < test::PATIENCE_SECONDS)
        error = script(flushed ? "try(ResourcePackage.flush, p)" : "ask(ResourcePackage.has_loaded, p)");
      for (const std::string& part : {std::string(flushed ? "ResourcePackage.flush: " : "ResourcePackage.has_loaded: ") +
                                          "the package 'packages/arm' is not loaded",
                                      d.file, d.said})
        EXPECT_NE(error.find(part), std::string::npos) << part << " in " << error;
      EXPECT_NE(script("try(ResourcePackage.has_loaded, p)").find("package is unloaded"), std::string::npos);
      EXPECT_EQ(script("Application.release_resource_package(p) return 'released'"), "released");
    }
    write_bytes(d.file, good);
    ASSERT_TRUE(process->running()) << process->output();
  }

  // The arm in three packages: its texture, its material, and its unit with its animation.
  EXPECT_EQ(script(R"(
local function loaded(list)
  local p = Application.resource_package(list)
  ResourcePackage.load(p)
  ResourcePackage.flush(p)
  return p
end
arm_texture = loaded({"texture", "characters/arm"})
arm_material = loaded({"material", "characters/arm"})
arm_body = loaded({"unit", "characters/arm", "bones", "characters/arm", "state_machine", "characters/arm",
                   "animation", "characters/arm"})
arm = World.spawn_unit(world, "characters/arm")
return 'ok')"),
            "ok");
  const struct {
    const char* call;
    std::vector<std::string> said;
  } refused[] = {
      {"try(ResourcePackage.unload, arm_texture)",
       {"the package of 1 resource, the first the texture 'characters/arm'",
        "holds the texture 'characters/arm', which the live unit 'characters/arm' uses"}},
      {"try(Application.release_resource_package, arm_texture)", {"which the live unit 'characters/arm' uses"}},
      {"try(ResourcePackage.unload, arm_material)",
       {"holds the material 'characters/arm', which the live unit 'characters/arm' uses"}},
      // Without the arm, the material's own defaults still show the texture.
      {"World.destroy_unit(world, arm) return try(ResourcePackage.unload, arm_texture)",
       {"holds the texture 'characters/arm', which the material ", " of 'characters/arm' uses"}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.call);
    const std::string error = script(r.call);
    for (const std::string& part : r.said)
      EXPECT_NE(error.find(part), std::string::npos) << part << " in " << error;
    // The frames go on drawing with them.
    EXPECT_EQ(script("ResourcePackage.has_loaded(arm_texture) and ResourcePackage.has_loaded(arm_material)"), "true");
    EXPECT_EQ(script("viewpoint() ~= nil"), "true");
  }
  // Once nothing uses them they go, and the arm comes back as the boot script had it.
  EXPECT_EQ(script("arm_back({arm_material, arm_texture, arm_body})"), SAMPLE_UNITS);

  // Reloads of every kind, in an order that puts each after the others: the crates' live materials
  // follow each material reload (the material editor reaches as many live copies as before), and
  // every frame between draws.
  const std::string probe =
      R"({"type": "command", "command": "editor", "data": {"editor_type": "material", "resource": "scene/crate", )"
      R"("material": "crate", "command": "set_vector3", "variable": "tint", "value": [0.9, 0.45, 0.1]}})";
  const std::string copies = reply(probe);
  EXPECT_EQ(copies.rfind("Applied set_vector3 to material crate of scene/crate (live copies: ", 0), 0u) << copies;
  const struct {
    const char* type;
    const char* name;
    const char* reloaded;
  } reloads[] = {
      {"material", "scene/crate", "Reloaded material scene/crate"},
      {"unit", "scene/crate", "Reloaded unit scene/crate"},
      {"texture", "core/textures/white", "Reloaded texture core/textures/white"},
      {"material", "", "Reloaded "},
      {"material", "characters/arm", "Reloaded material characters/arm"},
      {"texture", "", "Reloaded "},
      {"unit", "characters/arm", "Reloaded unit characters/arm"},
      {"particles", "", "Reloaded "},
      {"lua", "scripts/orbit", "Reloaded lua scripts/orbit"},
      {"material", "scene/crate", "Reloaded material scene/crate"},
      {"config", "core/renderer", "Reloaded core/renderer"},
      {"shader_library", "core/shaders/default", "Reloaded core/shaders/default"},
      {"material", "", "Reloaded "},
      {"unit", "scene/crate", "Reloaded unit scene/crate"},
      {"texture", "characters/arm", "Reloaded texture characters/arm"},
  };
  for (const auto& r : reloads) {
    SCOPED_TRACE(reload(r.type, r.name));
    const std::string answer = reply(reload(r.type, r.name));
    EXPECT_EQ(answer.rfind(r.reloaded, 0), 0u) << answer;
    EXPECT_EQ(reply(probe), copies);
    EXPECT_EQ(script("#World.units(world)"), SAMPLE_UNITS) << process->output();
    ASSERT_TRUE(process->running()) << process->output();
  }
  // A refused reload of every material (the arm's damaged): the editor still reaches the crate's,
  // which had loaded anew and gone again.
  const std::string arm_materials = file_of("material", "characters/arm");
  const std::string arm_materials_bytes = file_bytes(arm_materials);
  damage_compiled(arm_materials, test::FILE_DAMAGES[1]);
  const std::string answer = reply(reload("material", ""));
  EXPECT_EQ(answer.rfind("Cannot reload every material: " + arm_materials, 0), 0u) << answer;
  EXPECT_EQ(reply(probe), copies);
  write_bytes(arm_materials, arm_materials_bytes);
  EXPECT_EQ(reply(reload("material", "")).rfind("Reloaded ", 0), 0u);
  EXPECT_EQ(reply(probe), copies);
  // A crate spawned now is made of what the reloads left.
  EXPECT_EQ(script("local c = World.spawn_unit(world, 'scene/crate') World.destroy_unit(world, c) return 'ok'"), "ok");
  EXPECT_EQ(script("Application.quit()"), "");
  test::expect_clean_exit(*process);
}

// What a script's package cannot serve stays out, and its refusal goes with it, in one run: a
// material whose texture no loaded package holds is refused naming it; a package of damaged data
// released before the script asked how its load went leaves nothing for the next package, made
// where it was, which loads.
TEST_F(RefusalTest, APackageThatCannotServeIsRefusedAndLeavesNothingBehind) {
  copy_data();
  start();
  EXPECT_EQ(script(WITHOUT_THE_ARM), "ok");
  const std::string alone = script("material = Application.resource_package({'material', 'characters/arm'}) "
                                   "ResourcePackage.load(material) return try(ResourcePackage.flush, material)");
  for (const char* part : {"ResourcePackage.flush: the package of 1 resource, the first the material 'characters/arm' "
                           "is not loaded: the material 'characters/arm",
                           "' names the texture characters/arm", ", which no loaded package holds"})
    EXPECT_NE(alone.find(part), std::string::npos) << part << " in " << alone;
  EXPECT_EQ(script("Application.release_resource_package(material) return 'ok'"), "ok");
  const std::string unit_file = file_of("unit", "characters/arm");
  const std::string unit_bytes = file_bytes(unit_file);
  damage_compiled(unit_file, test::FILE_DAMAGES[3]);
  // The damaged load is answered before the texture's, which the frames take together.
  EXPECT_EQ(script("damaged = Application.resource_package({'unit', 'characters/arm'}) ResourcePackage.load(damaged) "
                   "texture = Application.resource_package({'texture', 'characters/arm'}) "
                   "ResourcePackage.load(texture) return 'ok'"),
            "ok");
  std::string loaded = "false";
  const u64 polled = performance_counter();
  while (loaded != "true" && counter_seconds(polled, performance_counter()) < test::PATIENCE_SECONDS)
    loaded = script("ResourcePackage.has_loaded(texture)");
  ASSERT_EQ(loaded, "true");
  EXPECT_EQ(script("ResourcePackage.unload(damaged) Application.release_resource_package(damaged) "
                   "material = Application.resource_package({'material', 'characters/arm'}) "
                   "ResourcePackage.load(material) return try(ResourcePackage.flush, material)"),
            "ok");
  // With autoload on, a spawn of the damaged unit loads it as a package would, checked: the load is
  // refused with the file's report and the spawn raises; the program goes on.
  const std::string spawned = script("Application.set_autoload_enabled(true) "
                                     "local e = try(World.spawn_unit, world, 'characters/arm') "
                                     "Application.set_autoload_enabled(false) return e");
  EXPECT_NE(spawned.find("(unit 'characters/arm' is not loaded)"), std::string::npos) << spawned;
  EXPECT_NE(process->output().find("Cannot autoload unit characters/arm: "), std::string::npos) << process->output();
  // The arm comes back as the boot script had it.
  write_bytes(unit_file, unit_bytes);
  EXPECT_EQ(script("arm_back({material, texture})"), SAMPLE_UNITS);
  EXPECT_EQ(script("Application.quit()"), "");
  // The refused autoload's is the one error line.
  EXPECT_EQ(process->wait(), 0) << process->output();
  const std::string output = process->output();
  EXPECT_EQ(output.find("Crash"), std::string::npos) << output;
  const size_t error = output.find("error ");
  const std::string refused = "error ResourceManager Cannot autoload unit characters/arm: " + unit_file + ": ";
  EXPECT_EQ(output.compare(error, refused.size(), refused), 0) << output;
  EXPECT_EQ(output.find("error ", error + 1), std::string::npos) << output;
}

// Running from bundles there is nothing to reload from: a reload says so.
TEST_F(RefusalTest, AReloadFromBundlesSaysThereIsNothingToReloadFrom) {
  sample.write_settings("reload", "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
                                  "boot_script = \"scripts/boot\"\nconsole_port = 0\n");
  process = std::make_unique<test::EngineProcess>(
      BRAMBLE_PATH, std::vector<std::string>{"-bundle-dir", sample.bundles, "-ini", "reload"}, dir / "reload.log");
  client = test::connect_console(*process);
  ASSERT_TRUE(client) << process->output();
  EXPECT_EQ(reply(R"({"type": "command", "command": "reload", "arg": ["unit", "scene/crate"]})"),
            "Cannot reload unit scene/crate: running from bundles, there is no compiled data to reload from");
  process->signal(SIGTERM);
  test::expect_clean_exit(*process);
}

// Compiled scripts carry a checksum of their bytecode, which the runtime's loader would otherwise
// trust: damaged ones stop the boot with a report naming the file instead of running them.
TEST_F(RefusalTest, DamagedBytecodeAtBootIsRefusedNamingTheFile) {
  copy_data();
  const std::string file = file_of("lua", "scripts/orbit");
  const std::string good = file_bytes(file);
  for (const test::FileDamage& damage : test::CONTENT_DAMAGES) {
    SCOPED_TRACE(damage.what);
    damage_compiled(file, damage);
    std::string output;
    const int status =
        test::run_engine(BRAMBLE_PATH, {"-data-dir", data, "-ini", "reload"}, dir / "boot.log", &output);
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(status, -1) << output;
    EXPECT_NE(output.find(file), std::string::npos) << output;
    EXPECT_NE(output.find("Lua script scripts/orbit"), std::string::npos) << output;
    EXPECT_NE(output.find("is damaged: its size word or the checksum of its bytecode does not hold"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
    write_bytes(file, good);
  }
}

// Settings the program cannot start with end the start-up with a report for the game's author: its
// first line names the settings file and what is wrong there, never the place in the program or
// the rule it checked, which follow on later lines.
TEST_F(RefusalTest, AStartUpRefusalLeadsWithTheFileAndWhatIsWrongInIt) {
  copy_data();
  const std::string good = file_bytes(data + "/reload.ini");
  const struct {
    const char* settings;  // added to the good settings
    const char* words;     // what the first line says besides the file
  } cases[] = {
      {"screen_resolution = [1280\n", "unclosed '['"},
      {"screen_resolution = \"1280x720\"\n", "screen_resolution"},
      {"render_config = \"core/none\"\n", "core/none"},
      {"boot_package = \"packages/none\"\n", "packages/none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    write_bytes(data + "/reload.ini", good + c.settings);
    std::string output;
    const int status = test::run_engine(BRAMBLE_PATH, {"-data-dir", data, "-ini", "reload"}, dir / "boot.log", &output);
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(status, -1) << output;
    const size_t at = output.find("error Crash ");
    ASSERT_NE(at, std::string::npos) << output;
    const std::string first = output.substr(at + 12, output.find('\n', at) - at - 12);
    EXPECT_NE(first.rfind("Error in ", 0), 0u) << output;
    EXPECT_EQ(first.find("Assertion failed"), std::string::npos) << output;
    EXPECT_NE(first.find("reload.ini"), std::string::npos) << output;
    // What is wrong comes before the place in the program.
    const size_t words = output.find(c.words, at), place = output.find("error Crash Error in ", at);
    EXPECT_NE(words, std::string::npos) << output;
    EXPECT_LT(words, place) << output;
  }
  write_bytes(data + "/reload.ini", good);
}

// A time step or a time below zero, or one that is not finite, is refused with a Lua error naming
// the function and the argument; the game goes on, and ends cleanly.
TEST_F(RefusalTest, TimesAndTimeStepsBelowZeroOrNotFiniteAreRefusedWithALuaError) {
  copy_data();
  start();
  const struct {
    const char* call;
    const char* error;
  } cases[] = {
      {"World.update(w, -1)", "bad argument #2 to 'World.update' (number is negative)"},
      {"World.update(w, -1e-30)", "bad argument #2 to 'World.update' (number is negative)"},
      {"World.update(w, 0/0)", "bad argument #2 to 'World.update' (number is not finite)"},
      {"World.update(w, 1/0)", "bad argument #2 to 'World.update' (number is not finite)"},
      {"World.update(w, -1/0)", "bad argument #2 to 'World.update' (number is not finite)"},
      {"Unit.crossfade_animation(World.units(w)[1], 'characters/arm', 0, -1)",
       "bad argument #4 to 'Unit.crossfade_animation' (non-negative number expected)"},
      {"Unit.crossfade_animation_set_time(World.units(w)[1], 0, -2)",
       "bad argument #3 to 'Unit.crossfade_animation_set_time' (non-negative number expected)"},
      {"Unit.crossfade_animation_set_speed(World.units(w)[1], 0, -0.5)",
       "bad argument #3 to 'Unit.crossfade_animation_set_speed' (non-negative number expected)"},
  };
  for (const auto& c : cases) {
    const std::string answer = script_answer(std::string("local w = Application.worlds()[1]; ") + c.call);
    EXPECT_EQ(answer.rfind("error ", 0), 0u) << c.call << ": " << answer;
    EXPECT_NE(answer.find(c.error), std::string::npos) << c.call << ": " << answer;
  }
  // A step of 0 and a long one are time steps like any other.
  EXPECT_EQ(script("World.update(Application.worlds()[1], 0); return 'ok'"), "ok");
  EXPECT_EQ(script("World.update(Application.worlds()[1], 1000); return 'ok'"), "ok");
  EXPECT_EQ(script("#World.units(Application.worlds()[1])"), SAMPLE_UNITS);
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(), 0) << process->output();
  EXPECT_EQ(process->output().find("Crash"), std::string::npos) << process->output();
}

// os.exit from a console script, from the game's own update or from the debugger's evaluation,
// asks the program to end: it shuts down in order and exits with the status.
TEST_F(RefusalTest, OsExitEndsTheProgramInOrderWithItsStatus) {
  copy_data();
  const struct {
    const char* script;
    int status;
  } cases[] = {
      {"os.exit(3)", 3},
      {"update = function() os.exit(false) end", 1},
      {"os.exit()", 0},
  };
  const auto expect_exit = [&](int status) {
    EXPECT_EQ(process->wait(), status) << process->output();
    EXPECT_EQ(process->output().find("Crash"), std::string::npos) << process->output();
    EXPECT_EQ(process->output().find("AddressSanitizer"), std::string::npos) << process->output();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    start();
    client->write("{\"type\": \"script\", \"script\": " + test::json_string(c.script) + "}\n");
    expect_exit(c.status);
  }
  // Evaluated by the debugger while it holds the game halted: the game goes on and ends.
  std::ifstream boot(std::string(SAMPLE_SOURCE_DIR) + "/scripts/boot.lua");
  int line = 1;
  for (std::string text; std::getline(boot, text) && text.find("time = time + dt") == std::string::npos;)
    ++line;
  start();
  client->write(R"({"type": "lua_debugger", "command": "set_breakpoints", "breakpoints": {"scripts/boot.lua": [)" +
                std::to_string(line) + "]}}\n");
  std::string message;
  while (client->read_line(message) && message.find("\"halted\"") == std::string::npos) {
  }
  ASSERT_NE(message.find("\"halted\""), std::string::npos) << process->output();
  client->write(R"x({"type": "lua_debugger", "command": "evaluate", "string": "os.exit(5)"})x" "\n");
  expect_exit(5);
}


// Compiled files carry a checksum in the index, and bundles one of their own: a byte flipped
// anywhere in one is refused, naming the file and the resource, on every path that reads it after
// start-up (a reload, a script's package load, an autoload, a bundle a script opens), and nothing
// of it is served; the running one stays and the game goes on. One program answers them all.
TEST_F(RefusalTest, AFlippedByteInAnyCompiledFileOrBundleIsRefusedOnEveryPathThatReadsIt) {
  copy_data();
  start();
  const struct {
    const char* type;
    const char* name;
    std::string command;
    std::string reloaded;
  } reloads[] = {
      {"unit", "scene/crate", reload("unit", "scene/crate"), "Reloaded unit scene/crate"},
      {"particles", "effects/sparks", reload("particles", "effects/sparks"), "Reloaded particles effects/sparks"},
      {"lua", "scripts/orbit", reload("lua", "scripts/orbit"), "Reloaded lua scripts/orbit"},
      {"texture", "core/textures/checker", reload("texture", "core/textures/checker"),
       "Reloaded texture core/textures/checker"},
      {"shader_library", "core/shaders/default", reload("shader_library", "core/shaders/default"),
       "Reloaded core/shaders/default"},
      {"config", "core/renderer", reload("config", "core/renderer"), "Reloaded core/renderer"},
      {"physics_properties", "core/physics", reload("physics_properties", "core/physics"),
       "Reloaded physics_properties core/physics"},
  };
  // Where the byte is flipped: the head, a third of the way, the middle, the last byte.
  const auto places = [](size_t size) { return std::vector<size_t>{0, size / 3, size / 2, size - 1}; };
  const auto flipped = [](std::string bytes, size_t at) {
    bytes[at] = char(bytes[at] ^ 0x20);
    return bytes;
  };
  // Written without sealing them into the index: the index tells them from what was compiled.
  const auto write_raw = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  };
  for (const auto& r : reloads) {
    SCOPED_TRACE(std::string(r.type) + " " + r.name);
    const std::string file = file_of(r.type, r.name);
    const std::string good = file_bytes(file);
    ASSERT_FALSE(good.empty());
    // The name, where it was read back from data, is followed by its id.
    const std::string damaged = "Damaged file " + file + ": " + r.type + " " + r.name;
    const std::string why = "does not hold what its compile wrote (its size or checksum differs)";
    // Answered once the boot package is in: damage written before would stop the boot.
    EXPECT_EQ(reply(r.command), r.reloaded);
    for (size_t at : places(good.size())) {
      SCOPED_TRACE(at);
      write_raw(file, flipped(good, at));
      const std::string answer = reply(r.command);
      EXPECT_EQ(answer.rfind("Cannot reload ", 0), 0u) << answer;
      EXPECT_NE(answer.find(damaged), std::string::npos) << answer;
      EXPECT_NE(answer.find(why), std::string::npos) << answer;
      EXPECT_NE(answer.find("the running one stays"), std::string::npos) << answer;
      ASSERT_TRUE(process->running()) << process->output();
    }
    write_raw(file, good);
    EXPECT_EQ(reply(r.command), r.reloaded);
  }

  // A script's package load and an autoload of a damaged unit: refused naming the file.
  EXPECT_EQ(script(WITHOUT_THE_ARM), "ok");
  const std::string unit_file = file_of("unit", "characters/arm");
  const std::string unit_bytes = file_bytes(unit_file);
  const std::string unit_damaged = "Damaged file " + unit_file + ": unit characters/arm";
  for (size_t at : places(unit_bytes.size())) {
    SCOPED_TRACE(at);
    write_raw(unit_file, flipped(unit_bytes, at));
    const std::string loaded = script("damaged = Application.resource_package({'unit', 'characters/arm'}) "
                                      "ResourcePackage.load(damaged) local e = try(ResourcePackage.flush, damaged) "
                                      "Application.release_resource_package(damaged) return e");
    EXPECT_NE(loaded.find(unit_damaged), std::string::npos) << loaded;
    EXPECT_NE(script("Application.set_autoload_enabled(true) local e = try(World.spawn_unit, world, "
                     "'characters/arm') Application.set_autoload_enabled(false) return e")
                  .find("is not loaded"),
              std::string::npos);
    EXPECT_NE(process->output().find("Cannot autoload unit characters/arm: " + unit_damaged),
              std::string::npos)
        << process->output();
    ASSERT_TRUE(process->running()) << process->output();
  }
  write_raw(unit_file, unit_bytes);
  // A damaged file that the unit needs (its bones, its state machine, the animation that plays, its
  // material's texture) refuses the unit's autoload whole: the spawn is a Lua error, not a unit that
  // finds a resource missing once it is being made.
  const struct {
    const char* type;
    const char* refused;
    const char* error;
  } needed[] = {
      {"bones", "Cannot autoload unit characters/arm: it names the bones characters/arm", "is not loaded"},
      {"animation", "Cannot autoload state_machine characters/arm: it plays the animation characters/arm",
       "is not loaded"},
      {"state_machine", "Cannot autoload unit characters/arm: it names the state_machine characters/arm",
       "is not loaded"},
      {"texture", "Cannot autoload material characters/arm: it names the texture characters/arm",
       "its material resource is not loaded"},
  };
  for (const auto& n : needed) {
    SCOPED_TRACE(n.type);
    const std::string file = file_of(n.type, "characters/arm");
    const std::string bytes = file_bytes(file);
    write_raw(file, flipped(bytes, bytes.size() / 2));
    EXPECT_NE(script("Application.set_autoload_enabled(true) local e = try(World.spawn_unit, world, "
                     "'characters/arm') Application.set_autoload_enabled(false) return e")
                  .find(n.error),
              std::string::npos);
    // The file is named once, by the words that say it is damaged.
    EXPECT_NE(process->output().find(std::string("Cannot autoload ") + n.type + " characters/arm: Damaged file " + file),
              std::string::npos)
        << process->output();
    EXPECT_NE(process->output().find(n.refused), std::string::npos) << process->output();
    ASSERT_TRUE(process->running()) << process->output();
    write_raw(file, bytes);
  }
  EXPECT_EQ(script("arm_back({})"), SAMPLE_UNITS);
  EXPECT_EQ(script("Application.quit()"), "");
  EXPECT_EQ(process->wait(), 0) << process->output();
  EXPECT_EQ(process->output().find("Crash"), std::string::npos) << process->output();

  // From bundles: the arm's bundle, flipped in its head, its middle or near its end, is refused
  // when a script opens it, naming the file and the package; the sound one opens after.
  const std::string bundles = dir / "bundles";
  fs::copy(sample.bundles, bundles, fs::copy_options::recursive);
  std::ofstream(bundles + "/reload.ini", std::ios::binary)
      << "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
         "boot_script = \"scripts/boot\"\nconsole_port = 0\n";
  process = std::make_unique<test::EngineProcess>(
      BRAMBLE_PATH, std::vector<std::string>{"-bundle-dir", bundles, "-ini", "reload"}, dir / "bundles.log");
  client = test::connect_console(*process);
  ASSERT_TRUE(client) << process->output();
  EXPECT_EQ(script(WITHOUT_THE_ARM), "ok");
  char arm[BUNDLE_FILE_NAME_SIZE];
  bundle_file_name(IdString64("packages/arm"), arm);
  const std::string bundle = bundles + "/" + arm;
  const std::string bundle_bytes = file_bytes(bundle);
  for (size_t at : {size_t(9), bundle_bytes.size() / 2, bundle_bytes.size() - 7}) {
    SCOPED_TRACE(at);
    write_raw(bundle, flipped(bundle_bytes, at));
    const std::string opened = script("return try(Application.resource_package, 'packages/arm')");
    EXPECT_NE(opened.find("Damaged bundle " + bundle + " of package packages/arm: its checksum does not match"),
              std::string::npos)
        << opened;
    ASSERT_TRUE(process->running()) << process->output();
  }
  write_raw(bundle, bundle_bytes);
  EXPECT_EQ(script("arm_back({})"), SAMPLE_UNITS);
  process->signal(SIGTERM);
  test::expect_clean_exit(*process);
}

}  // namespace
}  // namespace refusal_test
}  // namespace tundra
