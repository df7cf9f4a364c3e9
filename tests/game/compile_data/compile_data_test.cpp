// The program in its data-compile mode, run as a process on the sample source tree.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/io/archive.h"
#include "foundation/network/console_server.h"
#include "foundation/resource/bundle.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/exploded_database.h"
#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "tests/support/damaged_files.h"
#include "tests/support/engine_process.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_locks.h"
#include "tests/support/private_network.h"
#include "tests/support/sample_data.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

extern char** environ;

namespace tundra {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) { return test::file_bytes(path.string()); }

void put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Every file below a directory, by relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file())
      files[fs::relative(e.path(), root).string()] = file_bytes(e.path());
  return files;
}

std::string bundle_name(const char* package) {
  char name[24];
  snprintf(name, sizeof name, "%llx", (unsigned long long)IdString64(package).id());
  return name;
}

// Every resource of a data directory read as the runtime reads it, checked against its checksum:
// the fatal report of the first that the runtime would refuse, or "no fatal error".
std::string read_every_resource(const std::string& data, Allocator& allocator) {
  return test::fatal_message([&] {
    FileSystem files{String(data.c_str())};
    ExplodedDatabase database(files, allocator, 0);
    for (const ExplodedDatabase::Entry& e : database.entries())
      if (e.property_mask == 0)
        InputArchive(database.open(e.type, e.name, allocator), allocator);
  });
}

// A DDS file of an image of 32-bit BGRA pixels.
std::string bgra_dds(uint32_t width = 4, uint32_t height = 4) {
  std::string dds(128, '\0');
  const uint32_t header[] = {0x20534444, 124, 0x1007, height, width};  // magic, size, flags, height, width
  const uint32_t bgra[] = {0x41, 0, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  memcpy(dds.data(), header, sizeof header);
  memcpy(&dds[80], bgra, sizeof bgra);
  return dds + test::pattern_bytes(width * height * 4);
}

class CompileDataTest : public test::TracedTest {
protected:
  test::TempDirectory dir;
  std::string source = dir / "source";
  std::string output;  // what the last run printed

  CompileDataTest() {
    fs::copy(SAMPLE_SOURCE_DIR, source, fs::copy_options::recursive);
  }

  // Runs the program with -compile into dir/<name>/data and dir/<name>/bundles; its exit status.
  int compile(const std::string& name = "out") {
    fs::create_directories(dir / name);
    return run({"-compile", "-source-dir", source, "-data-dir", dir / (name + "/data"), "-bundle-dir",
                dir / (name + "/bundles")});
  }
  // Runs the program with the arguments; its exit status.
  int run(std::vector<std::string> arguments) {
    const std::string log = dir / "log.txt";
    std::vector<char*> argv = {const_cast<char*>(BRAMBLE_PATH)};
    for (std::string& a : arguments)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, BRAMBLE_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    output = file_bytes(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The first line of the last run's report, without the log's "error Crash " before it.
  std::string first_report_line() const {
    const std::string tag = "error Crash ";
    const size_t at = output.find(tag);
    if (at == std::string::npos)
      return "";
    return output.substr(at + tag.size(), output.find('\n', at) - at - tag.size());
  }
  // A refused run's report begins with its author's words: a line that names a file of the source
  // tree, never the place in the program ("Error in") or the rule it checked ("Assertion failed").
  void expect_first_line_names_a_source() const {
    const std::string line = first_report_line();
    EXPECT_NE(line.rfind("Error in ", 0), 0u) << output;
    EXPECT_EQ(line.find("Assertion failed"), std::string::npos) << output;
    bool names = false;
    for (const auto& e : fs::recursive_directory_iterator(source))
      names = names || (e.is_regular_file() && line.find(fs::relative(e.path(), source).string()) != std::string::npos);
    EXPECT_TRUE(names) << "the first line names no source: " << line;
  }
  // The resources a run compiled, from its log.
  std::string compiled() const { return lines_after("info Compiler Compiling "); }
  std::string lines_after(const std::string& tag) const {
    std::string names;
    for (size_t at = 0; (at = output.find(tag, at)) != std::string::npos;) {
      at += tag.size();
      names += output.substr(at, output.find('\n', at) - at) + "\n";
    }
    return names;
  }
};

TEST_F(CompileDataTest, SampleTreeCompilesOnceAndThenOnlyWhatChanged) {
  // A second package that does not list the render configuration.
  put(source + "/packages/misc.package", "ini = [\"settings\"]\n");
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_EQ(compiled(), "cameras/flyby.camera_animation\ncharacters/arm.animation\ncharacters/arm.bones\n"
                        "characters/arm.material\ncharacters/arm.state_machine\ncharacters/arm.texture\n"
                        "characters/arm.package\n"
                        "characters/arm.unit\ncore/light_proxies.package\ncore/light_proxies.unit\n"
                        "core/materials/checker.material\ncore/physics.physics_properties\ncore/renderer.config\n"
                        "core/shaders/default.shader_library\ncore/textures/checker.texture\n"
                        "core/textures/white.texture\neffects/dust.particles\neffects/sparks.particles\n"
                        "fonts/sample.font\nfonts/sample.material\nfonts/sample.texture\npackages/arm.package\n"
                        "packages/boot.package\npackages/misc.package\n"
                        "scene/buoy.material\nscene/buoy.package\nscene/buoy.unit\n"
                        "scene/camera.package\nscene/camera.unit\nscene/crate.material\n"
                        "scene/crate.package\nscene/crate.unit\nscene/fill.package\nscene/fill.unit\n"
                        "scene/floor.material\nscene/floor.package\n"
                        "scene/floor.unit\nscene/lamp.material\nscene/lamp.package\nscene/lamp.unit\n"
                        "scene/sign.material\nscene/sign.package\nscene/sign.unit\n"
                        "scene/volume.package\nscene/volume.unit\nscene/walker.material\nscene/walker.package\n"
                        "scene/walker.unit\nscene/wall.material\nscene/wall.package\nscene/wall.unit\n"
                        "scripts/boot.lua\nscripts/orbit.lua\n"
                        "settings.ini\n"
                        "sounds/knock.wav\nsounds/tone.wav\n");
  for (const char* f : {"exploded_database.db", "exploded_database_builder.data",
                        "debug_file_index.sjson", "compile_versions.sjson", "strings.txt",
                        "settings.ini", "0/0", "0/3"})
    EXPECT_TRUE(fs::exists(dir / ("out/data/" + std::string(f)))) << f;
  const std::string arm = bundle_name("packages/arm"), boot = bundle_name("packages/boot"),
                    misc = bundle_name("packages/misc");
  for (const std::string& f : {arm, boot, misc, std::string("settings.ini")})
    EXPECT_TRUE(fs::exists(dir / ("out/bundles/" + f))) << f;

  const auto before = tree(dir / "out");
  const auto misc_time = fs::last_write_time(dir / ("out/bundles/" + misc));
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_EQ(compiled(), "");
  EXPECT_EQ(lines_after("info Compiler Skipping unmodified bundle "),
            "packages/arm -> " + arm + "\npackages/boot -> " + boot + "\npackages/misc -> " + misc + "\n");

  // The render configuration changes: it and the package that lists it, and that bundle only.
  put(source + "/core/renderer.config",
                                file_bytes(source + "/core/renderer.config") + "\n// touched\n");
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_EQ(compiled(), "core/renderer.config\npackages/boot.package\n");
  EXPECT_EQ(lines_after("info Compiler Making bundle "), "packages/boot -> " + boot + "\n");
  EXPECT_EQ(fs::last_write_time(dir / ("out/bundles/" + misc)), misc_time);
  EXPECT_EQ(tree(dir / "out").size(), before.size());

  // A source that the shader library includes changes: the library compiles again.
  put(source + "/core/shaders/common.shader_source",
      file_bytes(source + "/core/shaders/common.shader_source") + "\n// touched\n");
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_EQ(compiled(), "core/shaders/default.shader_library\n");
}

TEST_F(CompileDataTest, BundlesHoldTheNumberedFilesAndRunsAreRepeatable) {
  ASSERT_EQ(compile("first"), 0) << output;
  ASSERT_EQ(compile("second"), 0) << output;
  const auto first = tree(dir / "first"), second = tree(dir / "second");
  ASSERT_EQ(first.size(), second.size());
  for (const auto& [path, bytes] : first)
    EXPECT_TRUE(test::same_bytes(second.at(path), bytes)) << path;

  const std::string data_path = dir / "first/data", bundle_path = dir / "first/bundles";
  FileSystem data(String(data_path.c_str())), bundles(String(bundle_path.c_str()));
  ExplodedDatabase db(data, allocator);
  Bundle bundle(&bundles, IdString64("packages/boot"), allocator);
  Vector<ResourcePair> list(allocator);
  bundle.open(list);
  // The render configuration, its shader library and light proxies, the physics properties, the
  // camera's flyby, and the textured material and its texture; the scene's ten units (floor, crate,
  // lamp, camera, fill light, wall, walker, buoy, sign, trigger volume), their seven materials and the
  // white texture, the font, its material and atlas, the sparks and the dust, the tone and the knock,
  // the list of the arm's package, the boot script and its module.
  EXPECT_EQ(list.size(), 35u);
  // The arm's bundle: its unit, material, texture, bones, state machine and animation, none of
  // which the boot package holds (a resource is loaded by one package at a time).
  {
    Bundle arm(&bundles, IdString64("packages/arm"), allocator);
    Vector<ResourcePair> arm_list(allocator);
    arm.open(arm_list);
    EXPECT_EQ(arm_list.size(), 6u);
    for (const ResourcePair& p : arm_list)
      EXPECT_EQ(std::find(list.begin(), list.end(), p), list.end()) << p.type.report_name() << " " << p.name.report_name();
    arm.close();
  }
  for (const ResourcePair& p : list) {
    InputArchive in = bundle.read_resource(p.type, p.name, allocator);
    std::string bytes(in.size(), 0);
    in.read(bytes.data(), u32(bytes.size()));
    char path[NUMBERED_FILE_PATH_SIZE];
    numbered_file_path(db.find(p.type, p.name), path);
    EXPECT_TRUE(test::same_bytes(bytes, file_bytes(data_path + "/" + path)));
  }
  bundle.close();
}

// Texture sources compile through the registered compiler: a float image as itself, a 32-bit one
// compressed to a DDS file.
TEST_F(CompileDataTest, TextureSourcesCompile) {
  std::string dds(128, '\0');
  const uint32_t header[] = {0x20534444, 124, 0x1007, 4, 4};  // magic, size, flags, height, width
  memcpy(dds.data(), header, sizeof header);
  // Pixel format from its flags on: a four-character-code slot holding 116 (128-bit float), or
  // 32-bit BGRA masks.
  const uint32_t float_format[] = {0x4, 116}, bgra[] = {0x41, 0, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  std::string float_dds = dds, bgra_dds = dds;
  memcpy(&float_dds[80], float_format, sizeof float_format);
  memcpy(&bgra_dds[80], bgra, sizeof bgra);
  float_dds += test::pattern_bytes(4 * 4 * 16);
  bgra_dds += test::pattern_bytes(4 * 4 * 4);
  put(source + "/textures/sky.dds", float_dds);
  put(source + "/textures/rock.dds", bgra_dds);
  for (const char* name : {"sky", "rock"})
    put(source + "/textures/" + name + ".texture",
        std::string("input = [{texture = \"textures/") + name +
            ".dds\"}]\noutput = {win32 = {format = \"DXT1\" mipmap_filter = \"box\"}}\n");
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_NE(compiled().find("textures/rock.texture\ntextures/sky.texture\n"), std::string::npos) << compiled();

  const std::string data_path = dir / "out/data";
  FileSystem data(String(data_path.c_str()));
  ExplodedDatabase db(data, allocator);
  auto compiled_bytes = [&](const char* name) {
    char path[NUMBERED_FILE_PATH_SIZE];
    numbered_file_path(db.find(IdString64("texture"), IdString64(name)), path);
    return file_bytes(data_path + "/" + path);
  };
  EXPECT_TRUE(test::same_bytes(compiled_bytes("textures/sky"), float_dds));
  const std::string rock = compiled_bytes("textures/rock");
  ASSERT_GT(rock.size(), 128u);
  EXPECT_EQ(rock.substr(0, 4), "DDS ");
  EXPECT_EQ(rock.substr(84, 4), "DXT1");
}

// Exporters and editors write a UTF-8 byte order mark before the document: the scene is read as
// without one, and the unit compiles to the same bytes.
TEST_F(CompileDataTest, AScenePrecededByAByteOrderMarkCompiles) {
  ASSERT_EQ(compile("plain"), 0) << output;
  put(source + "/scene/wall.dae", "\xEF\xBB\xBF" + file_bytes(source + "/scene/wall.dae"));
  ASSERT_EQ(compile("marked"), 0) << output;
  std::string unit[2];
  for (int run = 0; run < 2; ++run) {
    const std::string data_path = dir / (run == 0 ? "plain/data" : "marked/data");
    FileSystem data(String(data_path.c_str()));
    ExplodedDatabase db(data, allocator);
    char path[NUMBERED_FILE_PATH_SIZE];
    numbered_file_path(db.find(IdString64("unit"), IdString64("scene/wall")), path);
    unit[run] = file_bytes(data_path + "/" + path);
  }
  EXPECT_FALSE(unit[0].empty());
  EXPECT_TRUE(test::same_bytes(unit[1], unit[0]));
}

TEST_F(CompileDataTest, MaterialSourcesCompile) {
  put(source + "/materials/ground.material", "rock = { shader = \"mesh\" }\n");
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_NE(compiled().find("materials/ground.material\n"), std::string::npos) << compiled();
  const std::string data_path = dir / "out/data";
  FileSystem data(String(data_path.c_str()));
  ExplodedDatabase db(data, allocator);
  char path[NUMBERED_FILE_PATH_SIZE];
  numbered_file_path(db.find(IdString64("material"), IdString64("materials/ground")), path);
  const std::string bytes = file_bytes(data_path + "/" + path);
  ASSERT_EQ(bytes.size(), 28u);
  u32 version;
  memcpy(&version, bytes.data(), 4);
  EXPECT_EQ(version, 6u);
}

// A tree whose last good run compiled a texture, a material using it and a package for both; a
// run that fails after a source was damaged must leave the data and bundle directories byte for
// byte as that run left them, whichever source is damaged and wherever the run stops, and name
// the source and what is wrong.
class FailedRunTest : public CompileDataTest {
protected:
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* report;
  };

  FailedRunTest()
      : dds(bgra_dds()), config(file_bytes(source + "/core/renderer.config")),
        physics(file_bytes(source + "/core/physics.physics_properties")),
        library(file_bytes(source + "/core/shaders/default.shaders")),
        library_source(file_bytes(source + "/core/shaders/default.shader_source")) {
    // Each failed run would otherwise wait five seconds for console tools after its report.
    setenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS", "0", 1);
  }
  ~FailedRunTest() override { unsetenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS"); }

  // Only what differs is written back: the rest keeps its time stamp and is not compiled again.
  void good_tree() {
    const std::pair<std::string, std::string> files[] = {
        {"core/shaders/default.shaders", library},
        {"core/shaders/default.shader_source", library_source},
        {"textures/rock.dds", dds},
        {"textures/rock.texture", TEXTURE},
        {"materials/rock.material", MATERIAL},
        {"packages/rock.package", "material = [\"materials/rock\"]\n"},
        {"core/renderer.config", config},
        {"core/physics.physics_properties", physics}};
    for (const auto& [path, bytes] : files)
      if (!fs::exists(source + "/" + path) || file_bytes(source + "/" + path) != bytes)
        put(source + "/" + path, bytes);
    // The good tree has no units; a case may have added one.
    fs::remove_all(source + "/units");
  }

  // The output directory holds what the good run left there, byte for byte.
  void expect_output_as(const std::map<std::string, std::string>& good) {
    const auto after = tree(dir / "out");
    EXPECT_EQ(after.size(), good.size());
    for (const auto& [path, bytes] : good)
      EXPECT_TRUE(after.count(path) && test::same_bytes(after.at(path), bytes)) << path;
  }

  void replace(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = file_bytes(source + "/" + path);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    put(source + "/" + path, text.replace(at, from.size(), to));
  }

  // A source changed from `from` to `to`, and the report its run stops with.
  struct Change {
    const char* file;
    std::string from;
    std::string to;
    const char* report;
  };

  // One source changed from `from` to `to` stops the run with the report, and the last good run
  // (`good`) stays; the source goes back as it was.
  void expect_change_refused(const std::map<std::string, std::string>& good, const std::string& file,
                             const std::string& from, const std::string& to, const std::string& report) {
    SCOPED_TRACE(to);
    const std::string before = file_bytes(source + "/" + file);
    replace(file, from, to);
    expect_run_refused(good, report);
    put(source + "/" + file, before);
  }
  void expect_changes_refused(const std::map<std::string, std::string>& good, const std::vector<Change>& changes) {
    for (const Change& c : changes)
      expect_change_refused(good, c.file, c.from, c.to, c.report);
  }
  // The run over the tree as it is stops with the report, and the last good run (`good`) stays.
  void expect_run_refused(const std::map<std::string, std::string>& good, const std::string& report) {
    EXPECT_EQ(compile(), 255) << output;
    EXPECT_NE(output.find(report), std::string::npos) << output;
    expect_first_line_names_a_source();
    expect_output_as(good);
  }

  // Each change in turn is refused with its report as the first line of the run's output.
  void expect_each_change_refused_first(const std::vector<Change>& changes) {
    ASSERT_EQ(compile(), 0) << output;
    const auto good = tree(dir / "out");
    for (const Change& c : changes) {
      expect_change_refused(good, c.file, c.from, c.to, c.report);
      EXPECT_EQ(first_report_line().rfind(c.report, 0), 0u) << output;
    }
    EXPECT_EQ(compile(), 0) << output;
  }

  void expect_each_run_fails_and_keeps_the_last_good_one(const std::vector<Case>& cases) {
    good_tree();
    ASSERT_EQ(compile(), 0) << output;
    const auto good = tree(dir / "out");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      c.damage();
      EXPECT_EQ(compile(), 255) << output;
      EXPECT_NE(output.find(c.report), std::string::npos) << output;
      expect_first_line_names_a_source();
      // What the run wrote aside goes with it.
      const auto after = tree(dir / "out");
      for (const auto& entry : after)
        EXPECT_NE(entry.first.rfind("data/.staged/", 0), 0u) << entry.first;
      EXPECT_EQ(after.size(), good.size());
      for (const auto& [path, bytes] : good)
        EXPECT_TRUE(after.count(path) && test::same_bytes(after.at(path), bytes)) << path;
      good_tree();
    }
    // Mended, the run goes through.
    ASSERT_EQ(compile(), 0) << output;
  }

  static constexpr const char* TEXTURE =
      "input = [{texture = \"textures/rock.dds\"}]\noutput = {win32 = {format = \"A8R8G8B8\" mipmap_filter = \"box\"}}\n";
  static constexpr const char* MATERIAL =
      "rock = { shader = \"mesh\" textures = { diffuse_map = \"textures/rock\" } }\n";
  const std::string dds, config, physics, library, library_source;
};

// Names that a later step looks up (a package's resources, a material's texture, shader and
// channels, a configuration's libraries and targets) are checked at compile.
TEST_F(FailedRunTest, ANameNothingDefinesStopsTheRun) {
  expect_each_run_fails_and_keeps_the_last_good_one({
      {"a package listing a missing resource",
       [&] { put(source + "/packages/rock.package", "material = [\"materials/rock\"]\ntexture = [\"textures/none\"]\n"); },
       "packages/rock.package lists texture 'textures/none', but no source makes it"},
      {"a material naming a missing texture", [&] { replace("materials/rock.material", "textures/rock", "textures/gone"); },
       "materials/rock.material names texture 'textures/gone', but no source makes it (packages/rock.package needs "
       "it)"},
      {"a render configuration naming a missing shader library",
       [&] { replace("core/renderer.config", "core/shaders/default\"]", "core/shaders/none\"]"); },
       "Render configuration core/renderer.config: shader library core/shaders/none is missing"},
      {"a layer naming an undefined render target",
       [&] { replace("core/renderer.config", "render_targets = \"gbuffer0 gbuffer1 gbuffer2\"", "render_targets = \"no_such_target\""); },
       "Render configuration core/renderer.config: layer gbuffer of default: render target no_such_target is not defined"},
      {"texture channels that are no array",
       [&] { replace("core/renderer.config", "texture_channels = [\"diffuse_map\" \"normal_map\"]", "texture_channels = \"diffuse_map\""); },
       "core/renderer.config: texture_channels is the string \"diffuse_map\", where an array of strings is wanted"},
      {"a material naming a shader no library compiles",
       [&] { replace("materials/rock.material", "\"mesh\"", "\"no_such_shader\""); },
       "materials/rock.material: material rock: shader \"no_such_shader\" is compiled by no shader library"},
      {"a material setting a texture channel no configuration lists",
       [&] { replace("materials/rock.material", "diffuse_map", "specular_map"); },
       "materials/rock.material: material rock: texture channel \"specular_map\" is listed in no render "
       "configuration's \"texture_channels\""},
  });
}

// A unit's physics names templates, materials and collision filters that the physics properties
// of the tree must define: one they do not is refused at compile, naming the physics file, the
// actor, shape or mover, and the name, and the last good run stays.
TEST_F(FailedRunTest, APhysicsNameNoPropertiesDefineStopsTheRun) {
  ASSERT_EQ(compile(), 0) << output;
  const auto good = tree(dir / "out");
  expect_changes_refused(good, {
      {"scene/crate.physics", "template = \"debris\"\n", "template = \"marbel\"\n",
       "scene/crate.physics: actor crate: the actor template \"marbel\" is defined by no physics properties of the "
       "source tree"},
      {"scene/crate.physics", "template = \"debris\" }", "template = \"debriss\" }",
       "scene/crate.physics: actor crate, shape crate: the shape template \"debriss\" is defined by no physics "
       "properties of the source tree"},
      {"scene/crate.physics", "material = \"wood\"", "material = \"glas\"",
       "scene/crate.physics: actor crate, shape crate: the material \"glas\" is defined by no physics properties of "
       "the source tree"},
      {"scene/walker.physics", "collision_filter = \"character\"", "collision_filter = \"charakter\"",
       "scene/walker.physics: mover 1: the collision filter \"charakter\" is defined by no physics properties of the "
       "source tree"},
  });
  // The properties the names come from are checked as well: a template gone from them refuses the
  // unit that names it, unchanged as it is.
  replace("core/physics.physics_properties", "\tdebris = {\n\t\tdynamic = true", "\tdebriz = {\n\t\tdynamic = true");
  EXPECT_EQ(compile(), 255) << output;
  EXPECT_NE(output.find("scene/crate.physics: actor crate: the actor template \"debris\" is defined by no physics"),
            std::string::npos)
      << output;
  replace("core/physics.physics_properties", "debriz", "debris");
  EXPECT_EQ(compile(), 0) << output;
}

// Values the physics world cannot make a body, shape, joint or mover of are refused at compile,
// naming the file, the template, actor, joint or mover, the key and the range; the last good run
// stays, and mended sources compile again.
TEST_F(FailedRunTest, PhysicsValuesTheWorldCannotTakeStopTheRun) {
  ASSERT_EQ(compile(), 0) << output;
  const auto good = tree(dir / "out");
  // The crate's positions with every z made 0: a box made from it has no height.
  const std::string scene = file_bytes(source + "/scene/crate.dae");
  const size_t open = scene.find('>', scene.find("crate_mesh-positions-array")) + 1;
  const std::string positions = scene.substr(open, scene.find("</float_array>", open) - open);
  std::istringstream numbers(positions);
  std::string flat, number;
  for (int i = 0; numbers >> number; ++i)
    flat += (i ? " " : "") + (i % 3 == 2 ? std::string("0") : number);
  const struct {
    const char* file;
    std::string from;
    std::string to;
    const char* report;
  } cases[] = {
      {"scene/sign.physics", "actor_2 = \"post\"", "actor_2 = \"board\"",
       "scene/sign.physics: joint hinge: \"actor_1, actor_2\" must be two different actors of the unit, or one and "
       "the world (no name), one of them dynamic\n"},
      {"scene/sign.physics", "template = \"swinging\"", "template = \"static\"",
       "scene/sign.physics: joint hinge: \"actor_1, actor_2\" must be two different actors of the unit, or one and "
       "the world (no name), one of them dynamic; the actor template of each end it names is not dynamic"},
      {"scene/sign.physics", "axis_1 = [1 0 0]", "axis_1 = [1e-30 0 0]",
       "scene/sign.physics: joint hinge: \"axis_1, axis_2\" must be three finite numbers, of a length from 1e-05 to "
       "1e+18"},
      {"scene/sign.physics", "axis_2 = [1 0 0]", "axis_2 = [1e30 0 0]",
       "scene/sign.physics: joint hinge: \"axis_1, axis_2\" must be three finite numbers"},
      {"core/physics.physics_properties", "mass = 5", "mass = -8",
       "core/physics.physics_properties: actors.debris.mass is the number -8, where a number of 0 or more is wanted\n"},
      {"core/physics.physics_properties", "linear_damping = 0.1", "linear_damping = -3",
       "core/physics.physics_properties: actors.debris.linear_damping is the number -3, where a number of 0 or more"},
      {"core/physics.physics_properties", "angular_damping = 0.2", "angular_damping = -3",
       "core/physics.physics_properties: actors.debris.angular_damping is the number -3, where a number of 0 or more"},
      {"core/physics.physics_properties", "\t\tdynamic = true\n\t\tkinematic = true", "\t\tkinematic = true",
       "core/physics.physics_properties: actor template keyframed: \"kinematic\" must be true only with dynamic = true"},
      {"core/physics.physics_properties", "density = 0.7", "density = -1",
       "core/physics.physics_properties: materials.wood.density is the number -1, where a number of 0 or more"},
      {"core/physics.physics_properties", "restitution = 0.2", "restitution = 5",
       "core/physics.physics_properties: materials.wood.restitution is the number 5, where a number from 0 to 1 is "
       "wanted"},
      {"scene/crate.physics", "type = \"box\"", "type = \"mesh\"",
       "scene/crate.physics: actor crate, shape crate: \"type\" is \"mesh\", which a dynamic actor cannot move: use "
       "\"convex\", or an actor template that is not dynamic (\"debris\" is)"},
      {"core/physics.physics_properties", "mass = 5", "mass = 5 inertia = [1 2]",
       "core/physics.physics_properties: actors.debris.inertia is an array, where an array of 3 numbers of 0 or more "
       "is wanted"},
      {"scene/walker.physics", "height = 1.5\n    radius = 0.25", "height = 0\n    radius = 0",
       "scene/walker.physics: movers[1].height is the number 0, where a number above 0, at most 1e+06 is wanted"},
      {"scene/walker.physics", "radius = 0.25", "radius = 0",
       "scene/walker.physics: movers[1].radius is the number 0, where a number above 0, at most 1e+06 is wanted"},
      {"scene/walker.physics", "step_offset = 0.2", "step_offset = -1",
       "scene/walker.physics: movers[1].step_offset is the number -1, where a number from 0 to 1e+06 is wanted"},
      {"scene/crate.dae", positions, flat,
       "scene/crate.physics: shape 0 (crate) of actor crate: \"shape\" must be a mesh of some finite size along each "
       "of its three axes (not flat)"},
  };
  for (const auto& c : cases)
    expect_change_refused(good, c.file, c.from, c.to, c.report);
  EXPECT_EQ(compile(), 0) << output;
}

// A unit's mesh drawn with a material whose shader reads a vertex input the mesh does not have
// (the skinned shader's joints and weights on the crate) is refused at compile, naming the unit's
// source, the mesh, the material, the shader and the input, and the last good run stays.
TEST_F(FailedRunTest, AMaterialWhoseShaderReadsWhatItsUnitsMeshLacksStopsTheRun) {
  ASSERT_EQ(compile(), 0) << output;
  const auto good = tree(dir / "out");
  const std::string crate = file_bytes(source + "/scene/crate.material");
  replace("scene/crate.material", "shader = \"mesh\"", "shader = \"mesh:SKINNED\"");
  EXPECT_EQ(compile(), 255) << output;
  EXPECT_NE(output.find("scene/crate.unit: it draws its mesh crate with the material crate, whose shader "
                        "\"mesh:SKINNED\" reads BLENDINDICES0, which the mesh does not give"),
            std::string::npos)
      << output;
  expect_output_as(good);
  put(source + "/scene/crate.material", crate);
  EXPECT_EQ(compile(), 0) << output;
}

// A unit the compile lets through must be one a spawn can make: a mesh drawing with a material
// its material source lacks, a unit drawing with no material source at all, and a mesh material
// given a light's shader (which draws in no layer) are refused naming the unit's source; the
// lights' proxy unit, which the renderer draws with its own materials, needs none. A package whose
// key is no resource type would load nothing of what it lists, and a physics event the unit's
// script events lack would reach no script: both are refused naming the file and the key. The
// last good run stays each time.
TEST_F(FailedRunTest, WhatAStartUpWouldRefuseStopsTheRun) {
  ASSERT_EQ(compile(), 0) << output;
  const auto good = tree(dir / "out");
  expect_changes_refused(good, {
      {"scene/crate.material", "crate = {", "crete = {",
       "scene/crate.unit: it draws with the material crate, which its material resource lacks (scene/crate.material)"},
      {"scene/crate.material", "shader = \"mesh\"", "shader = \"light_omni\"",
       "scene/crate.unit: it draws its mesh crate with the material crate, whose shader \"light_omni\" is a shader "
       "none of whose passes names a layer"},
      {"packages/boot.package", "\nunit = [", "\nunits = [",
       "packages/boot.package: \"units\" is no resource type, so nothing it lists would be loaded: the key of that "
       "type is \"unit\""},
      {"packages/boot.package", "\nunit = [", "\nscenery = [",
       "packages/boot.package: \"scenery\" is no resource type, so nothing it lists would be loaded: a package's keys "
       "are the types unit, material, texture"},
      {"scene/crate.physics", "on_start_touch = \"touched\"", "on_start_touch = \"touch\"",
       "scene/crate.physics: actor crate: \"on_start_touch\" sends the event \"touch\", which the \"script_events\" "
       "of scene/crate.unit do not name, so no script would hear it (they name touched)"},
      {"scene/crate.unit", "touched = \"crate_touched\"", "",
       "scene/crate.physics: actor crate: \"on_start_touch\" sends the event \"touched\", which the "
       "\"script_events\" of scene/crate.unit do not name, so no script would hear it (it has none)"},
      {"scene/walker.physics", "slope_limit", "on_actor_hit = \"bumped\"\n    slope_limit",
       "scene/walker.physics: mover 1: \"on_actor_hit\" sends the event \"bumped\", which the \"script_events\" of "
       "scene/walker.unit do not name"},
  });
  // Without its material source the crate draws with nothing a spawn could give it.
  const std::string crate = file_bytes(source + "/scene/crate.material");
  fs::remove(source + "/scene/crate.material");
  expect_run_refused(good, "scene/crate.unit: its mesh crate draws with the material crate, but there is no "
                           "scene/crate.material to define it");
  put(source + "/scene/crate.material", crate);
  EXPECT_EQ(compile(), 0) << output;
}

// What the render configuration needs of the data it names is checked at compile: a viewport
// without its names, and light proxies without the mesh a light type draws with, stop the run
// naming the file and the key (never a crash of the compiler), and the last good run stays.
TEST_F(FailedRunTest, ARenderConfigurationItsDataCannotServeStopsTheRun) {
  ASSERT_EQ(compile(), 0) << output;
  const auto good = tree(dir / "out");
  const std::string tiled = "layer_config = \"tiled\"\n\t\toutput_rt = \"back_buffer\"\n\t\toutput_dst = \"depth_stencil_buffer\"";
  expect_change_refused(good, "core/renderer.config", tiled, "layer_config = \"tiled\"\n\t\toutput_rt = \"back_buffer\"",
                        "Render configuration core/renderer.config: viewport tiled: \"output_dst\" is not a name");
  expect_change_refused(good, "core/renderer.config", "tiled = {\n\t\tresources = {}\n", "tiled = {\n",
                        "Render configuration core/renderer.config: viewport tiled: \"resources\" is not an object");
  // The device reads this cap at every frame as a bool.
  for (const char* other : {"5", "\"no\""})
    expect_change_refused(good, "core/renderer.config", "use_deferred_contexts = false",
                          std::string("use_deferred_contexts = ") + other,
                          "Render configuration core/renderer.config: \"win_caps\" member \"use_deferred_contexts\" "
                          "must be true or false");
  // Targets the device cannot make: one of no format, one following the shadow cube with oblong faces.
  expect_change_refused(good, "core/renderer.config", "format = \"SHADOW_MAP\"\n\t\twidth = 1024", "width = 1024",
                        "Render configuration core/renderer.config: Render target shadow_map needs a \"format\"");
  expect_change_refused(good, "core/renderer.config", "\tstereo_params = {",
                        "\tshadow_map_cube_half = {\n\t\ttype = \"render_target\"\n\t\tdepends_on = \"shadow_map_cube\"\n"
                        "\t\th_scale = 0.5\n\t}\n\tstereo_params = {",
                        "Render configuration core/renderer.config: Render target shadow_map_cube_half depends on the cube "
                        "map shadow_map_cube: its \"w_scale\" and \"h_scale\", and its \"width_align\" and "
                        "\"height_align\", must be equal, for a cube's faces are square");
  // A target of 16382 x 16382 texels of 16 bytes: more than a program's memory holds beside the rest.
  expect_change_refused(good, "core/renderer.config", "\tstereo_params = {",
                        "\tbig = {\n\t\ttype = \"render_target\"\n\t\tformat = \"R32G32B32A32F\"\n"
                        "\t\twidth = 8192\n\t\theight = 8192\n\t\twidth_align = 8191\n\t\theight_align = 8191\n\t}\n\tstereo_params = {",
                        "Render configuration core/renderer.config: The render resources take 4373 MiB, past their "
                        "4096 MiB (counted with the window at 3840x2160); the largest is big, of 4095 MiB");
  // What the set-up refuses of the generators, found without a device: the start-up ended there.
  const std::string omni = "{ type = \"omni\" proxy_mesh = \"omni\" shader = \"light_omni\" }";
  const std::string spot = "{ type = \"spot\" proxy_mesh = \"spot\" shader = \"light_spot\" }";
  const std::vector<std::pair<std::string, std::string>> set_up_refusals = {
      {"light_types = [", "light_types = [] unused = ["},
      {spot, omni},
      {"output = \"light_accumulation\"\n", "output = \"stereo_params\"\n"},
      {"output = \"stereo_params\"", "output = \"gbuffer0\""},
      {"shader = \"copy\" input = \"tiled_output\"", "shader = \"cpy\" input = \"tiled_output\""},
      {"shader = \"light_omni\"", "shader = \"copy\""},
      {"post_copy = true\n}", "post_copy = \"yes\"\n}"},
  };
  const char* const set_up_reports[] = {
      "core/renderer.config: Resource generator deferred_lighting: deferred shading has no \"omni\" light type",
      "core/renderer.config: Resource generator deferred_lighting: the light type omni is given twice",
      "core/renderer.config: Resource generator deferred_lighting names stereo_params, which is a texture, not a render "
      "target",
      "core/renderer.config: Resource generator deferred_lighting: the stereo output gbuffer0 must be an 8 x 4 "
      "R32G32B32A32F texture",
      "core/renderer.config: Resource generator tiled_lighting: \"shader\" cpy is a template no shader library of the "
      "configuration compiles",
      "core/renderer.config: Resource generator deferred_lighting: \"shader\" copy:SHADOW_MAPPING is a template no "
      "shader library of the configuration compiles",
      "core/renderer.config: \"render_settings\" member \"post_copy\" is no bool, but a branch of resource generator post "
      "tests it as one",
  };
  for (size_t i = 0; i < set_up_refusals.size(); ++i)
    expect_change_refused(good, "core/renderer.config", set_up_refusals[i].first, set_up_refusals[i].second,
                          set_up_reports[i]);
  for (const char* mesh : {"spot", "omni"}) {
    const std::string node = std::string("      <node id=\"") + mesh + "\" name=\"" + mesh + "\">\n        <instance_geometry url=\"#" +
                             mesh + "\"/>\n      </node>\n";
    expect_change_refused(good, "core/light_proxies.dae", node, "",
                          std::string("core/renderer.config: resource generator deferred_lighting: light type ") +
                              (mesh[0] == 's' ? "1" : "0") + ": \"proxy_mesh\" " + mesh +
                              " is no mesh of the unit core/light_proxies");
  }
  EXPECT_EQ(compile(), 0) << output;
}

// The program loads only the boot package before it sets up the renderer and runs the boot
// script: a boot package without what the settings name there stops the run naming both.
TEST_F(FailedRunTest, ABootPackageWithoutWhatTheSettingsNameStopsTheRun) {
  ASSERT_EQ(compile(), 0) << output;
  const auto good = tree(dir / "out");
  expect_change_refused(good, "packages/boot.package", "config = [\"core/renderer\"]", "config = []",
                        "settings.ini: the boot package \"packages/boot\" holds no config \"core/renderer\", which "
                        "the setting \"render_config\" names");
  expect_change_refused(good, "packages/boot.package", "lua = [\"scripts/boot\", ", "lua = [",
                        "settings.ini: the boot package \"packages/boot\" holds no lua \"scripts/boot\", which the "
                        "setting \"boot_script\" names");
  // What the program refuses to start from, or ends its start-up at.
  const std::string boot = "boot_package = \"packages/boot\"";
  expect_change_refused(good, "settings.ini", boot, "boot_package = \"packages/none\"",
                        "settings.ini: \"boot_package\" names the package packages/none, which no package source of the "
                        "data makes");
  expect_change_refused(good, "settings.ini", boot, "",
                        "settings.ini: \"boot_package\" is missing: the program starts by loading the package it names");
  for (const char* other : {"5", "\"no\""})
    expect_change_refused(good, "settings.ini", boot, boot + "\nwin_caps = { use_deferred_contexts = " + other + " }",
                          "settings.ini: \"win_caps\" member \"use_deferred_contexts\" must be true or false");
  expect_change_refused(good, "settings.ini", boot, boot + "\nrender_settings = { post_copy = \"yes\" }",
                        "settings.ini: \"render_settings\" member \"post_copy\" is no bool, but a branch of resource "
                        "generator post tests it as one (in core/renderer.config)");
  EXPECT_EQ(compile(), 0) << output;
}

TEST_F(FailedRunTest, ASourceThatDoesNotCompileStopsTheRun) {
  expect_each_run_fails_and_keeps_the_last_good_one({
      {"a damaged texture source beside a changed material",
       [&] {
         replace("materials/rock.material", "mesh", "mesh_forward");
         put(source + "/textures/rock.dds", dds.substr(0, 100));
       },
       "textures/rock"},
      {"a texture naming an image that is not there",
       [&] { replace("textures/rock.texture", "textures/rock.dds", "textures/none.dds"); },
       "While compiling: textures/rock.texture\n"},
      {"a texture naming an image that is not there, in its words",
       [&] { replace("textures/rock.texture", "textures/rock.dds", "textures/none.dds"); },
       "error Crash textures/rock.texture: the input image textures/none.dds does not exist\n"},
      {"a texture of an unknown format", [&] { replace("textures/rock.texture", "\"A8R8G8B8\"", "\"DXT9\""); },
       "error Crash textures/rock.texture: output.win32.format is the string \"DXT9\", where one of"},
      {"a material that does not parse", [&] { replace("materials/rock.material", "shader =", "shader"); },
       "While compiling: materials/rock.material\nerror Crash At line: 1\n"},
      {"a package that does not parse", [&] { replace("packages/rock.package", "material =", "material"); },
       "While compiling: packages/rock.package\nerror Crash At line: 1\n"},
      {"a configuration that does not parse", [&] { replace("core/renderer.config", "texture_channels =", "texture_channels"); },
       "While compiling: core/renderer.config\nerror Crash At line: 12\n"},
      // Read first by the package that lists it: the report names the unit's source as well.
      {"a unit source that does not parse",
       [&] {
         put(source + "/units/rock.unit", "renderables = {\n  rock = { viewport_visible = true \n");
         put(source + "/packages/rock.package", "material = [\"materials/rock\"]\nunit = [\"units/rock\"]\n");
       },
       "While compiling: packages/rock.package\nerror Crash While reading the listed source: units/rock.unit\n"},
      // The runtime reads block-compressed images in whole 4 x 4 blocks only.
      {"a DXT texture whose size is not whole blocks",
       [&] {
         put(source + "/textures/rock.dds", bgra_dds(70, 46));
         replace("textures/rock.texture", "\"A8R8G8B8\"", "\"DXT5\"");
       },
       "textures/rock.dds is 70 x 46 pixels: a DXT5 texture is made of 4 x 4 blocks, so its width and height "
       "must be multiples of 4"},
      // Images no device makes: the runtime would meet them only as the render thread makes them.
      {"a texture wider than a device makes",
       [&] { put(source + "/textures/rock.dds", bgra_dds(16400, 1)); },
       "DDS image of 16400 x 1 pixels: a texture's sides are at most 16384 pixels: textures/rock.dds"},
      {"a cube map of oblong faces",
       [&] {
         std::string cube = bgra_dds(8, 4);
         const uint32_t faces = 0x200 | 0xfc00;
         memcpy(&cube[112], &faces, 4);
         put(source + "/textures/rock.dds", cube + test::pattern_bytes(8 * 4 * 4 * 5));
       },
       "DDS cube map of 8 x 4 pixels: a cube's faces are square: textures/rock.dds"},
      // A source that ends inside an array is reported where the array opened.
      {"physics properties whose first line opens an array twice and closes it once",
       [&] { put(source + "/core/physics.physics_properties", "collision_types = [[\n\"static\"\n\"dynamic\"\n]\n\n"); },
       "While compiling: core/physics.physics_properties\nerror Crash Unclosed '[' at line: 1, column 19\n"},
      {"a unit source whose first line opens an array twice and closes it once",
       [&] { put(source + "/units/rock.unit", "data = [[\n1\n2\n]\n\n"); },
       "units/rock.unit\nerror Crash Unclosed '[' at line: 1, column 8\n"},
      // Exporters write namespace declarations such as xmlns:xsi on the document element.
      {"a unit whose scene has an attribute name with a prefix",
       [&] {
         put(source + "/units/rock.unit", file_bytes(source + "/scene/wall.unit"));
         std::string scene = file_bytes(source + "/scene/wall.dae");
         scene.replace(scene.find("<COLLADA "), 9, "<COLLADA xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" ");
         put(source + "/units/rock.dae", scene);
       },
       "error Crash units/rock.dae:3:15: Attribute or element names with ':' are not read\n"},
  });
}

// A mistake in a source is reported in its author's words first: the file, the place of the value
// in it (member keys, element numbers from 1) and what was wanted, or the source that names what
// does not exist; the rule the compiler checked follows on a line of its own.
TEST_F(FailedRunTest, AMistakeInASourceIsReportedInItsAuthorsWords) {
  const auto unit = [&](const std::string& text) {
    put(source + "/units/rock.unit", text);
    put(source + "/units/rock.dae", file_bytes(source + "/scene/wall.dae"));
  };
  const std::string light = "lights = { lamp = { node = \"wall\" color = [1 1 1] type = ";
  expect_each_run_fails_and_keeps_the_last_good_one({
      {"a camera without its node", [&] { unit("cameras = { eye = { near_range = 0.1 } }\n"); },
       "error Crash units/rock.unit: cameras.eye has no \"node\"\n"},
      {"a renderable without its shadow flag",
       [&] { unit("renderables = { wall = { viewport_visible = true } }\n"); },
       "error Crash units/rock.unit: renderables.wall has no \"shadow_caster\"\n"},
      {"a camera whose field of view is in degrees",
       [&] { unit("cameras = { eye = { node = \"wall\" vertical_fov = 60 } }\n"); },
       "error Crash units/rock.unit: cameras.eye.vertical_fov is the number 60, where a number from 0.001 to 3.14 is wanted\n"},
      {"a camera with a misspelt key and a near range of 0",
       [&] { unit("cameras = { eye = { node = \"wall\" fov = 1 near_range = 0 } }\n"); },
       "warning Compiler units/rock.unit: cameras.eye.fov is no key of a camera source"},
      {"a renderable naming no node",
       [&] { unit("renderables = { wal = { viewport_visible = true shadow_caster = true } }\n"); },
       "error Crash units/rock.unit: renderables.wal names no node of the scene that draws a mesh\n"},
      {"a light whose type is a number", [&] { unit(light + "2 } }\n"); },
       "error Crash units/rock.unit: lights.lamp.type is the number 2, where one of \"omni\", \"spot\", \"directional\" is "
       "wanted\n"},
      {"a light whose colour has two numbers",
       [&] { unit("lights = { lamp = { node = \"wall\" color = [1 1] type = \"omni\" } }\n"); },
       "error Crash units/rock.unit: lights.lamp.color is an array, where an array of 3 numbers of 0 or more is wanted\n"},
      {"a state machine on a unit without bones",
       [&] {
         unit("animation_state_machine = \"units/rock\"\n");
         put(source + "/units/rock.state_machine", "layers = [{states = [{name = \"idle\" animation = \"units/none\"}]}]\n");
       },
       "error Crash units/rock.unit: \"animation_state_machine\" names units/rock, but no \"animation_blender_bones\" names the "
       "bones it drives"},
      {"a state machine naming an animation no source makes",
       [&] {
         put(source + "/units/rock.state_machine",
             "layers = [{states = [{name = \"idle\" animation = \"units/none\"}]}]\n");
         put(source + "/packages/rock.package", "material = [\"materials/rock\"]\nstate_machine = [\"units/rock\"]\n");
       },
       "error Crash units/rock.state_machine names animation 'units/none', but no source makes it (packages/rock.package "
       "needs it)\n"},
      {"a state machine with two states of one name",
       [&] {
         put(source + "/units/rock.state_machine",
             "layers = [{states = [{name = \"idle\" animation = \"units/none\"} "
             "{name = \"idle\" animation = \"units/none\" loop_animation = false}]}]\n");
       },
       "error Crash units/rock.state_machine: layers[1].states[2].name \"idle\" is the name of layers[1].states[1] too; "
       "the states of a layer need names of their own\n"},
      {"a scene with a hyphen in an attribute name",
       [&] {
         unit("");
         std::string scene = file_bytes(source + "/scene/wall.dae");
         scene.replace(scene.find("<COLLADA "), 9, "<COLLADA max-version=\"2\" ");
         put(source + "/units/rock.dae", scene);
       },
       "error Crash units/rock.dae:3:13: Attribute or element names with '-' are not read\n"},
  });
}

// The first line of a refusal is its author's: the file that holds the mistake, then the object and
// the key, and what was wanted; the place in the program and the rule it checked follow on later
// lines. Mistakes whose report used to be the rule alone, or to name another file, each in turn.
TEST_F(FailedRunTest, ARefusalsFirstLineIsTheFileTheObjectAndTheKey) {
  expect_each_change_refused_first({
      {"effects/dust.particles", "acceleration = [0, 0, -1.5]", "acceleration = [0, -1.5]",
       "effects/dust.particles: clouds[1].simulators[2].acceleration is an array, where an array of 3 numbers is "
       "wanted"},
      {"effects/dust.particles", "acceleration = [0, 0, -1.5]", "acceleration = [0, \"up\", -1.5]",
       "effects/dust.particles: clouds[1].simulators[2].acceleration[2] is the string \"up\", where a number is wanted"},
      {"scene/buoy.unit", "renderables = {", "data = {\"points\": 100}\nrenderables = {",
       "scene/buoy.unit: at line 4: Character : did not match expectation = at : 100}"},
      {"scene/camera.unit", "node = \"camera\"", "node = \"camra\"",
       "scene/camera.unit: camera camera: \"node\" is \"camra\", which is no node of the scene scene/camera.dae"},
      {"scene/crate.physics", "actors = [", "disable_collision_pairs = [[\"crate\", \"lid\"]]\nactors = [",
       "scene/crate.physics: disable_collision_pairs[1]: \"lid\" is no actor of the unit, where two names of its "
       "actors are wanted"},
      {"packages/arm.package", "unit = [\"characters/arm\"]", "unit = [\"characters/none\"]",
       "packages/arm.package lists the source characters/none.unit, which does not exist"},
      {"scene/fill.dae", "<COLLADA", "<!-- <COLLADA", "scene/fill.dae:"},
      {"sounds/tone.wav", "RIFF", "RIFX",
       "sounds/tone.wav: not a WAV file: it does not begin with \"RIFF\" and the form \"WAVE\""},
      // A scene cut short names the place and what is missing there.
      {"scene/fill.dae", "</COLLADA>", "",
       "scene/fill.dae:17:1: The file ends inside element \"COLLADA\", before its \"</COLLADA>\""},
      // A bones source the animation names wrongly: the animation is named, not the missing file.
      {"characters/arm.animation", "bones = \"characters/arm\"", "bones = \"characters/armature\"",
       "characters/arm.animation: \"bones\" is \"characters/armature\", which names no bones source (there is no "
       "characters/armature.bones)"},
      // A skin's joint the scene lacks: the scene is named.
      {"characters/arm.dae", "shoulder elbow wrist</Name_array>", "shoulder elbow wrst</Name_array>",
       "Joint \"wrst\" of skin"},
      // Unclosed in the physics file the unit reads: the physics file is named, not the unit.
      {"scene/crate.physics", "actors = [", "actors = [[",
       "scene/crate.physics: unclosed '[' at line "},
  });
}

// Every name a state machine gives that its own file must define: the state a transition goes to
// (among the states of its layer), the event an event marker sends (among the events its
// transitions wait for), and the event and marker names themselves. The run time took an unknown
// state for the layer's first and an unknown event for nothing, without a word; now the compile
// stops, naming the file, the state, the transition or marker, the name, and the names there are.
TEST_F(FailedRunTest, ANameAStateMachineGivesIsOneItsFileDefines) {
  const char* file = "characters/arm.state_machine";
  const std::string to_wave = "transitions = [{to = \"wave\" event = \"wave\" blend_time = 0.25}]";
  const std::string done = "{time = 1.5 name = \"done\" type = \"event\"}";
  expect_each_change_refused_first({
      {file, to_wave, "transitions = [{to = \"wav\" event = \"wave\" blend_time = 0.25}]",
       "characters/arm.state_machine: layers[1].states[1] \"idle\": transitions[1].to \"wav\" names no state of its "
       "layer; the layer's states are \"idle\", \"wave\""},
      {file, to_wave, "transitions = [{to = \"idle\" event = \"stay\"} {to = \"overlay\" event = \"wave\"}]",
       "characters/arm.state_machine: layers[1].states[1] \"idle\": transitions[2].to \"overlay\" names no state of "
       "its layer; the layer's states are \"idle\", \"wave\" (\"overlay\" is a state of layers[2]: a transition goes to "
       "a state of its own layer)"},
      {file, done, "{time = 1.5 name = \"don\" type = \"event\"}",
       "characters/arm.state_machine: layers[1].states[2] \"wave\": timeline[2] sends the event \"don\", which no "
       "transition of the machine waits for, so it would do nothing; the transitions' events are \"wave\", "
       "\"done\""},
      {file, to_wave, "transitions = [{to = \"wave\" blend_time = 0.25}]",
       "characters/arm.state_machine: layers[1].states[1].transitions[1] has no \"event\""},
      {file, done, "{time = 1.5 type = \"event\"}",
       "characters/arm.state_machine: layers[1].states[2].timeline[2] has no \"name\""},
  });
  // A trigger marker calls a script event of the machine's unit: one the unit's "script_events"
  // lack is heard by no script of it. A machine several units share may mean that: the run goes
  // on, and the unit's compile says so.
  replace(file, "name = \"step\" type = \"trigger\"", "name = \"stepp\" type = \"trigger\"");
  EXPECT_EQ(compile(), 0) << output;
  EXPECT_NE(output.find("warning Compiler characters/arm.state_machine: layers[1].states[1].timeline[1] triggers "
                        "\"stepp\", which the \"script_events\" of characters/arm.unit do not name, so no script of "
                        "that unit hears it (they name step, wave_peak)"),
            std::string::npos)
      << output;
  replace(file, "name = \"stepp\" type = \"trigger\"", "name = \"step\" type = \"trigger\"");
}

// A value is checked against the values and the files it depends on, where the compile knows both:
// a camera's far range against its near range, a light's fall-off and cone ends against their
// starts, a bone against the nodes of the scene its animation reads, a material variable's kind
// against what its shader reads. Each stops the run naming the file, the value and what was
// wanted, and the last good run stays.
TEST_F(FailedRunTest, AValueAgainstWhatItDependsOnStopsTheRun) {
  expect_each_change_refused_first({
      {"scene/camera.unit", "far_range = 100", "far_range = 0.05",
       "scene/camera.unit: cameras.camera.far_range is the number 0.05, where a number above the near_range 0.1 is "
       "wanted"},
      {"scene/camera.unit", "far_range = 100", "far_range = 0.1",
       "scene/camera.unit: cameras.camera.far_range is the number 0.1, where a number above the near_range 0.1 is "
       "wanted"},
      {"scene/camera.unit", "near_range = 0.1\n    far_range = 100\n", "near_range = 2000\n",
       "scene/camera.unit: cameras.camera.near_range is the number 2000, where a number below the far_range 1000 (its "
       "default) is wanted"},
      {"characters/arm.bones", "\"elbow_pad\"", "\"elbow_pads\"",
       "characters/arm.bones: bones[5] is the string \"elbow_pads\", where the name of a node of the scene "
       "characters/arm.dae, which characters/arm.animation animates, is wanted"},
      {"scene/crate.material", "type = \"vector3\" value = [0.9 0.45 0.1]", "type = \"scalar\" value = 0.5",
       "scene/crate.material: crate.variables.tint.type is the string \"scalar\", where the kind its shader \"mesh\" "
       "reads tint as, a vector3, is wanted"},
      {"scene/lamp.unit", "falloff_start = 0\n    falloff_end = 10", "falloff_start = 2\n    falloff_end = 0.5",
       "scene/lamp.unit: lights.spot.falloff_end is the number 0.5, where a number of at least the falloff_start 2 "
       "is wanted"},
      {"scene/lamp.unit", "spot_angle_start = 0\n    spot_angle_end = 1.0471976", "spot_angle_start = 1.2",
       "scene/lamp.unit: lights.spot.spot_angle_start is the number 1.2, where a number of at most the spot_angle_end "
       "0.785398 (its default) is wanted"},
  });
  // A variable its shader does not read sets nothing: the run goes on, and says so.
  replace("scene/crate.material", "tint = {", "tnt = {");
  EXPECT_EQ(compile(), 0) << output;
  EXPECT_NE(output.find("warning Compiler scene/crate.material: crate.variables.tnt is read by no variable of its "
                        "shader \"mesh\": it sets nothing"),
            std::string::npos)
      << output;
  replace("scene/crate.material", "tnt = {", "tint = {");
}

// Every key of a settings file and of a state machine is checked against its format's table at
// compile: a value the program cannot use stops the run, naming the file, the key and what was
// wanted, and a key no table lists is warned about by name.
TEST_F(FailedRunTest, AKeyOfTheWrongKindOrOutOfRangeStopsTheRun) {
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_EQ(output.find("warning"), std::string::npos) << output;
  const auto good = tree(dir / "out");
  const std::string boot = "boot_script = \"scripts/boot\"\n";
  const struct {
    const char* file;
    std::string from;
    std::string to;
    const char* report;
  } cases[] = {
      {"settings.ini", boot, boot + "screen_resolution = \"1280x720\"\n",
       "settings.ini: screen_resolution is the string \"1280x720\", where an array of 2 integers from 1 to 16384 is "
       "wanted"},
      {"settings.ini", boot, boot + "screen_resolution = [1280]\n",
       "settings.ini: screen_resolution is an array, where an array of 2 integers from 1 to 16384 is wanted"},
      {"settings.ini", boot, boot + "screen_resolution = [0 0]\n",
       "settings.ini: screen_resolution[1] is the number 0, where an integer from 1 to 16384 is wanted"},
      {"settings.ini", boot, boot + "console_port = 70000\n",
       "settings.ini: console_port is the number 70000, where an integer from 0 to 65535 is wanted"},
      {"settings.ini", boot, boot + "lua_memory_limit_mb = -5\n",
       "settings.ini: lua_memory_limit_mb is the number -5, where an integer from 16 to 1048576 is wanted"},
      {"settings.ini", boot, boot + "lua_memory_limit_mb = 1\n",
       "settings.ini: lua_memory_limit_mb is the number 1, where an integer from 16 to 1048576 is wanted"},
      {"settings.ini", boot, boot + "sound = true\n", "settings.ini: sound is true, where an object is wanted"},
      {"settings.ini", boot, boot + "sound = {disabled = 1}\n",
       "settings.ini: sound.disabled is the number 1, where true or false is wanted"},
      {"settings.ini", boot, boot + "fullscreen = \"yes\"\n",
       "settings.ini: fullscreen is the string \"yes\", where true or false is wanted"},
      {"settings.ini", boot, boot + "render_settings = \"high\"\n",
       "settings.ini: render_settings is the string \"high\", where an object is wanted"},
      {"settings.ini", boot, boot + "input = {win32_mouse = \"trackball\"}\n",
       "settings.ini: input.win32_mouse is the string \"trackball\", where one of \"windows\", \"directx\" is wanted"},
      {"characters/arm.state_machine", "blend_time = 0.25", "blend_time = -1",
       "characters/arm.state_machine: layers[1].states[1].transitions[1].blend_time is the number -1, where a number "
       "of 0 or more is wanted"},
      {"characters/arm.state_machine", "loop_animation = false", "loop_animation = \"no\"",
       "characters/arm.state_machine: layers[1].states[2].loop_animation is the string \"no\", where true or false "
       "is wanted"},
      {"scene/crate.material", "type = \"vector3\"", "type = \"color\"",
       "scene/crate.material: crate.variables.tint.type is the string \"color\", where one of \"scalar\", "
       "\"vector2\", \"vector3\" is wanted"},
      {"scene/crate.material", "value = [0.9 0.45 0.1]", "value = 0.5",
       "scene/crate.material: crate.variables.tint.value is the number 0.5, where an array of 3 numbers (the type is "
       "\"vector3\") is wanted"},
      {"effects/sparks.particles", "rate = 60", "rate = -60",
       "effects/sparks.particles: clouds[1].emitter.rate is the number -60, where a number of 0 or more is wanted"},
      {"scene/lamp.unit", "spot_angle_end = 1.0471976", "spot_angle_end = 60",
       "scene/lamp.unit: lights.spot.spot_angle_end is the number 60, where a number from 0 to 3.14159 is wanted"},
      {"packages/arm.package", "unit = [\"characters/arm\"]", "unit = \"characters/arm\"",
       "packages/arm.package: unit is the string \"characters/arm\", where an array of strings is wanted"},
      {"characters/arm.texture", "mipmap_filter = \"box\"", "mipmap_filter = \"linear\"",
       "characters/arm.texture: output.win32.mipmap_filter is the string \"linear\", where one of \"box\", \"kaiser\" is "
       "wanted"},
  };
  for (const auto& c : cases)
    expect_change_refused(good, c.file, c.from, c.to, c.report);
  // A trigger event of an actor without a trigger shape is never sent: the run goes on, and says so.
  replace("scene/volume.physics", "template = \"volume\"", "template = \"default\"");
  EXPECT_EQ(compile(), 0) << output;
  EXPECT_NE(output.find("warning Compiler scene/volume.physics: actor volume: \"on_trigger_enter\" is never sent: none "
                        "of the actor's shapes has a shape template with trigger = true"),
            std::string::npos)
      << output;
  replace("scene/volume.physics", "template = \"default\"", "template = \"volume\"");
  // A misspelt key is read by no one: the run goes on, and says so. (A package's keys are the
  // resource types: one that is none is refused, WhatAStartUpWouldRefuseStopsTheRun.)
  replace("settings.ini", boot, boot + "consol_port = 4000\n");
  replace("characters/arm.state_machine", "blend_time = 0.25", "blendtime = 0.25");
  replace("scene/lamp.unit", "cast_shadows = true", "cast_shadow = true");
  replace("core/renderer.config", "viewports = {", "viewport = {}\nviewports = {");
  replace("characters/arm.bones", "bones = [", "bone = []\nbones = [");
  // A visibility group naming a node that draws nothing may be meant: it is said, and skipped.
  replace("scene/lamp.unit", "renderables = {", "visibility_groups = { glow = [\"housing\" \"light\"] }\nrenderables = {");
  EXPECT_EQ(compile(), 0) << output;
  EXPECT_NE(output.find("warning Compiler core/renderer.config: viewport is no key of a render configuration source"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("warning Compiler characters/arm.bones: bone is no key of a bones source"), std::string::npos)
      << output;
  EXPECT_NE(output.find("warning Compiler scene/lamp.unit: lights.spot.cast_shadow is no key of a light source"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("warning Compiler settings.ini: consol_port is no key of a settings source"), std::string::npos)
      << output;
  EXPECT_NE(output.find("warning Compiler scene/lamp.unit: visibility_groups.glow[2] is \"light\", a node that draws "
                        "no mesh of the unit: the group leaves it out"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("warning Compiler characters/arm.state_machine: layers[1].states[1].transitions[1].blendtime "
                        "is no key of a state machine transition source"),
            std::string::npos)
      << output;
}

TEST_F(FailedRunTest, AShaderLibraryThatDoesNotCompileStopsTheRun) {
  expect_each_run_fails_and_keeps_the_last_good_one({
      {"a shader library compiling a shader its source does not define",
       [&] { replace("core/shaders/default.shaders", "{ shader = \"line_object\" }", "{ shader = \"line_objekt\" }"); },
       "core/shaders/default.shaders:7: shader \"line_objekt\" of the \"compile\" list is not defined in "
       "core/shaders/default.shader_source"},
      {"HLSL that does not compile",
       [&] { replace("core/shaders/default.shader_source", "float4 ps_main(PsIn i) : SV_Target { return i.color; }",
                     "float4 ps_main(PsIn i) : SV_Target { return i.colour; }"); },
       "core/shaders/default.shader_source:152: "},
      // Registers past the slots the device binds, which it would refuse as it makes the shader.
      {"a texture at a register past the device's slots",
       [&] { replace("core/shaders/default.shader_source", "Texture2D diffuse_map;", "Texture2D diffuse_map : register(t40);"); },
       "texture 'diffuse_map' is at register t40, beyond the 32 a stage can bind"},
      {"a sampler at a register past the device's slots",
       [&] {
         replace("core/shaders/default.shader_source", "SamplerState diffuse_map_sampler;",
                 "SamplerState diffuse_map_sampler : register(s20);");
       },
       "sampler 'diffuse_map_sampler' is at register s20, beyond the 16 a stage can bind"},
      {"a constant buffer at a register past the device's slots",
       [&] { replace("core/shaders/default.shader_source", "cbuffer c_per_object {", "cbuffer c_per_object : register(b14) {"); },
       "constant buffer 'c_per_object' is at register b14, beyond the 14 a stage can bind"},
      {"an HLSL block including one that is not there",
       [&] { replace("core/shaders/default.shader_source", "includes = [\"common\"]", "includes = [\"commons\"]"); },
       "core/shaders/default.shader_source:8: hlsl_shaders block \"mesh\" includes \"commons\", which is no hlsl_shaders "
       "block"},
      {"a shader library whose source is not there",
       [&] { replace("core/shaders/default.shaders", "default.shader_source", "none.shader_source"); },
       "error Crash core/shaders/default.shaders: \"source\" names core/shaders/none.shader_source, which does not "
       "exist\n"},
      {"a shader source that does not parse",
       [&] { replace("core/shaders/default.shader_source", "includes = [\"common\"]", "includes [\"common\"]"); },
       "error Crash core/shaders/default.shader_source: at line 8: Character [ did not match expectation ="},
  });
}

// Compiled data damaged between two runs, file by file: the next run either makes the data and
// the bundles again, byte for byte as a run over undamaged data leaves them, or stops naming the
// damaged file and leaves both directories as they were. Each damage is a test of its own, so that
// ctest runs them side by side; the undamaged data they start from is the sample compiled once for
// all test processes (test::SampleData), and the sources are a copy of the sample's with their
// time stamps, so that a run over undamaged data compiles nothing.
class DamagedDataCompileTest : public CompileDataTest, public ::testing::WithParamInterface<test::FileDamage> {
protected:
  // The copy's files take their time stamps from the sample's.
  DamagedDataCompileTest() { test::keep_times(SAMPLE_SOURCE_DIR, source); }

  void compile_over_each_damage(bool numbered) {
    const test::SampleData& sample = test::SampleData::get();
    ASSERT_EQ(sample.status, 0) << sample.output;
    fs::create_directories(dir / "good");
    test::copy_keeping_times(sample.data, dir / "good/data");
    test::copy_keeping_times(sample.bundles, dir / "good/bundles");
    const auto good = tree(dir / "good");
    std::vector<std::string> files;
    // The lock files hold nothing: only their locks count.
    for (const auto& [path, bytes] : good)
      if ((path.rfind("data/", 0) == 0 && path.find('/', 5) != std::string::npos) == numbered &&
          path != "data/" + std::string(DATA_COMPILE_LOCK_FILE_NAME) &&
          path != "data/" + std::string(DATA_REPLACEMENT_LOCK_FILE_NAME) &&
          path != "bundles/" + std::string(DATA_REPLACEMENT_LOCK_FILE_NAME))
        files.push_back(path);
    ASSERT_GE(files.size(), numbered ? 18u : 8u);
    // The undamaged data is what a run makes of these sources: a run over it changes nothing.
    test::copy_keeping_times(dir / "good", dir / "out");
    ASSERT_EQ(compile(), 0) << output;
    EXPECT_EQ(compiled(), "");
    EXPECT_TRUE(tree(dir / "out") == good);
    const test::FileDamage& damage = GetParam();
    for (const std::string& file : files) {
      SCOPED_TRACE(file + " " + damage.what);
      fs::remove_all(dir / "out");
      test::copy_keeping_times(dir / "good", dir / "out");
      test::damage_file(dir / ("out/" + file), damage);
      const auto before = tree(dir / "out");
      const int status = compile();
      auto after = tree(dir / "out");
      std::erase_if(after, [](const auto& e) { return e.first.rfind("data/.staged/", 0) == 0; });
      auto expected = status == 0 ? good : before;
      // A name changed in place in the names file is a name no resource asks for: a run cannot
      // tell it from a name it never recorded, and keeps it (reports then show the id alone).
      // When a compile still asks for the name it was, the run records that name again after
      // the others.
      if (status == 0 && file == "data/strings.txt" && !damage.cuts && after.count(file) &&
          after.at(file) != good.at(file)) {
        const std::string& kept = before.at(file);
        const std::string& now = after.at(file);
        EXPECT_EQ(now.compare(0, kept.size(), kept), 0) << "the names that were there stay in place";
        // Names end with a zero byte.
        std::istringstream added(now.substr(std::min(kept.size(), now.size())));
        const std::string names = std::string(1, '\0') + good.at(file);
        for (std::string name; std::getline(added, name, '\0');)
          EXPECT_NE(names.find('\0' + name + '\0'), std::string::npos) << name << " is no name of the good run";
        expected[file] = now;
      }
      EXPECT_EQ(after.size(), expected.size());
      for (const auto& [path, bytes] : expected)
        EXPECT_TRUE(after.count(path) && test::same_bytes(after.at(path), bytes)) << path;
      if (status != 0) {
        EXPECT_EQ(status, 255) << output;
        EXPECT_NE(output.find(dir / ("out/" + file)), std::string::npos) << output;
      }
    }
  }
};

TEST_P(DamagedDataCompileTest, ARunOverADamagedNumberedFileMakesItAgain) { compile_over_each_damage(true); }

// The index, the names, the builder data, the versions, the debug index, the settings and the
// bundles.
TEST_P(DamagedDataCompileTest, ARunOverADamagedIndexBuilderDataOrBundleMakesItAgainOrStops) {
  compile_over_each_damage(false);
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedDataCompileTest, ::testing::ValuesIn(test::FILE_DAMAGES),
                         test::damage_test_name);

// A package of a real game lists thousands of resources: it compiles, and its bundle holds them.
TEST_F(CompileDataTest, APackageOfTenThousandResourcesCompiles) {
  const std::string dds = bgra_dds();
  std::string configs = "config = [", materials = "material = [", textures = "texture = [";
  for (int i = 0; i < 10000; ++i) {
    const std::string name = "many/" + std::to_string(i / 100) + "/r" + std::to_string(i);
    if (i % 10 == 0) {
      put(source + "/" + name + ".dds", dds);
      put(source + "/" + name + ".texture",
          "input = [{texture = \"" + name + ".dds\"}]\noutput = {win32 = {format = \"A8R8G8B8\" mipmap_filter = \"box\"}}\n");
      textures += " \"" + name + "\"";
    } else if (i % 10 < 4) {
      put(source + "/" + name + ".material", "m = { shader = \"mesh\" }\n");
      materials += " \"" + name + "\"";
    } else {
      put(source + "/" + name + ".config", "value = " + std::to_string(i) + "\n");
      configs += " \"" + name + "\"";
    }
  }
  put(source + "/packages/many.package", configs + "]\n" + materials + "]\n" + textures + "]\n");
  ASSERT_EQ(compile(), 0) << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);

  const std::string bundle_path = dir / "out/bundles";
  FileSystem bundles(String(bundle_path.c_str()));
  Bundle bundle(&bundles, IdString64("packages/many"), allocator);
  Vector<ResourcePair> listed(allocator);
  bundle.open(listed);
  EXPECT_EQ(listed.size(), 10000u);
  bundle.close();
}

TEST_F(CompileDataTest, ScriptsCompileToSizedChunksAndASyntaxErrorStopsTheRun) {
  put(source + "/scripts/hello.lua", "return 'hello'\n");
  ASSERT_EQ(compile(), 0) << output;
  const std::string data_path = dir / "out/data";
  FileSystem data(String(data_path.c_str()));
  ExplodedDatabase db(data, allocator);
  char path[NUMBERED_FILE_PATH_SIZE];
  numbered_file_path(db.find(IdString64("lua"), IdString64("scripts/hello")), path);
  const std::string bytes = file_bytes(data_path + "/" + path);
  ASSERT_GT(bytes.size(), 8u);
  u32 size;
  memcpy(&size, bytes.data(), 4);
  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(bytes.substr(8, 3), "\x1bLJ");

  put(source + "/scripts/broken.lua", "local = 1\n");
  EXPECT_EQ(compile(), 255);
  // Lua's message, which names the file and the line, comes first.
  EXPECT_NE(output.find("error Crash scripts/broken.lua:1: '<name>' expected near '='\n"), std::string::npos) << output;
  expect_first_line_names_a_source();
}

// Particle effects compile through the registered compiler; a refused effect stops the run with a
// report that names its file.
TEST_F(CompileDataTest, ParticleSourcesCompile) {
  put(source + "/fx/smoke.particles", "life_time = 2\nclouds = [{capacity = 5}]\n");
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_NE(compiled().find("fx/smoke.particles\n"), std::string::npos) << compiled();
  const std::string data_path = dir / "out/data";
  FileSystem data(String(data_path.c_str()));
  ExplodedDatabase db(data, allocator);
  char path[NUMBERED_FILE_PATH_SIZE];
  numbered_file_path(db.find(IdString64("particles"), IdString64("fx/smoke")), path);
  const std::string bytes = file_bytes(data_path + "/" + path);
  ASSERT_EQ(bytes.size(), 8u + 124u);
  f32 life_time;
  u32 capacity;
  memcpy(&life_time, bytes.data(), 4);
  memcpy(&capacity, bytes.data() + 8, 4);
  EXPECT_EQ(life_time, 2.0f);
  EXPECT_EQ(capacity, 5u);

  put(source + "/fx/smoke.particles", "clouds = [{capacity = -5}]\n");
  EXPECT_EQ(compile(), 255);
  EXPECT_NE(output.find("fx/smoke.particles: clouds[1].capacity is the number -5, where a number from 0 to 1e+06 is wanted"), std::string::npos)
      << output;
}

TEST_F(CompileDataTest, AnUpperCasePathStopsTheRun) {
  put(source + "/Core/Extra.config", "a = 1\n");
  EXPECT_EQ(compile(), 255);
  EXPECT_NE(output.find("Files must be lowercase strings: 'Core/Extra.config'"), std::string::npos)
      << output;
  EXPECT_FALSE(fs::exists(dir / "out/data/exploded_database.db"));
}

// Two compiles at once on one machine, or any program on the compile's console port: the compile
// goes on without its console, with one warning that names the port.
TEST_F(CompileDataTest, ACompileWhoseConsolePortIsHeldGoesOnWithoutItsConsole) {
  if (!test::in_private_network())
    GTEST_SKIP() << "the default console port of compile runs is shared with every other run on this machine";
  // The compile run's console port, held by another listener (this test's network is its own).
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(COMPILE_CONSOLE_PORT);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  const std::string warning = "warning Console Port " + std::to_string(COMPILE_CONSOLE_PORT) +
                              " on 127.0.0.1 is in use (by another compile or another program): this compile "
                              "runs without its console\n";
  EXPECT_EQ(compile(), 0) << output;
  EXPECT_NE(output.find(warning), std::string::npos) << output;
  EXPECT_EQ(output.find(warning), output.rfind(warning)) << output;
  EXPECT_TRUE(fs::exists(dir / "out/data/exploded_database.db"));
  ::close(holder);
  // The port free again, the next run has its console.
  EXPECT_EQ(compile(), 0) << output;
  EXPECT_EQ(output.find("Console Port "), std::string::npos) << output;
}

// What a user gets wrong on the command line ends the run with a report that says what to do.
TEST_F(CompileDataTest, StartUpMistakesAreReportedSoAUserCanActOnThem) {
  EXPECT_EQ(run({"-compile", "-data-dir", dir / "out/data"}), 255);
  EXPECT_NE(output.find("-compile needs -source-dir"), std::string::npos) << output;
  // The report is printed once.
  EXPECT_EQ(output.find("Error in "), output.rfind("Error in ")) << output;
}

// A mistake on the command line leads its report in the user's words, before the place in the
// program and the rule it checked; a value that is not the number an option takes is warned.
TEST_F(CompileDataTest, ACommandLineMistakeLeadsItsReport) {
  for (const char* option : {"-data-dir", "-source-dir", "-bundle-dir", "-wait", "-ini", "-@4", "-window"}) {
    EXPECT_EQ(run({"-compile", option}), 133) << output;
    EXPECT_EQ(first_report_line(), std::string("Missing value for ") + option) << output;
    EXPECT_NE(output.find("Assertion failed: i + 1 < n"), std::string::npos) << output;
  }
  const struct {
    std::vector<std::string> arguments;
    const char* warning;
  } cases[] = {
      {{"-wait", "abc"}, "warning CommandLine -wait takes a number of seconds, 0 or more: \"abc\" is not one, so it "
                         "waits 0 s\n"},
      {{"-wait", "2s"}, "warning CommandLine -wait takes a number of seconds, 0 or more: \"2s\" is not one, so it "
                        "waits 2 s\n"},
      {{"-wait", "-1"}, "warning CommandLine -wait takes a number of seconds, 0 or more: \"-1\" is not one, so it "
                        "waits 0 s\n"},
      {{"-window", "0x1a00003"}, "warning CommandLine -window takes the decimal id of a window: \"0x1a00003\" is not "
                                 "one, so it reads 0\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("-compile");  // without -source-dir: the run ends at once
    EXPECT_EQ(run(arguments), 255) << output;
    EXPECT_EQ(output.find(c.warning), 0u) << output;
  }
  EXPECT_EQ(run({"-compile", "-wait", "0.5"}), 255);
  EXPECT_EQ(output.find("CommandLine"), std::string::npos) << output;
}

// Editors write a UTF-8 byte order mark before the text: every text source is read as without
// one, by the compiler and by the program that reads the compiled settings, configuration and
// scripts.
TEST_F(CompileDataTest, TextSourcesPrecededByAByteOrderMarkCompileAndRun) {
  setenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS", "0", 1);
  for (const char* file : {"settings.ini", "packages/boot.package", "core/renderer.config", "scene/floor.material",
                           "scene/floor.unit", "scripts/orbit.lua", "effects/dust.particles",
                           "characters/arm.state_machine", "characters/arm.bones", "characters/arm.animation",
                           "core/physics.physics_properties", "fonts/sample.font", "core/textures/white.texture"})
    put(source + "/" + file, "\xEF\xBB\xBF" + file_bytes(source + "/" + file));
  // The game quits once it has started.
  put(source + "/scripts/boot.lua", "\xEF\xBB\xBF" + file_bytes(source + "/scripts/boot.lua") +
                                        "\nlocal sample_init = init\nfunction init() sample_init() Application.quit() end\n");
  fs::create_directories(dir / "out");
  EXPECT_EQ(run({"-compile", "-continue", "-source-dir", source, "-data-dir", dir / "out/data"}), 0) << output;
  EXPECT_EQ(output.find("Crash"), std::string::npos) << output;
  unsetenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS");
}

// A compile asked to end before it has finished has not compiled: build scripts read its status.
// Blocked where it cannot look at the request (reading an input that is a pipe no one writes), it
// is ended by the watchdog, with 255.
TEST_F(CompileDataTest, ACompileTheWatchdogEndsExitsWithAFailure) {
  const std::string blocked = dir / "blocked";
  put(blocked + "/blocked.texture", "input = [{texture = \"blocked.dds\"}]\n"
                                    "output = {win32 = {format = \"A8R8G8B8\" mipmap_filter = \"box\"}}\n");
  ASSERT_EQ(::mkfifo((blocked + "/blocked.dds").c_str(), 0644), 0);
  test::EngineProcess p(BRAMBLE_PATH, {"-compile", "-source-dir", blocked, "-data-dir", dir / "blocked_out"},
                        dir / "cut_short.log");
  ASSERT_TRUE(p.wait_for_output("Compiling blocked.texture")) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 255) << p.output();
  EXPECT_NE(p.output().find("The program was asked to end 5 s ago and has not ended"), std::string::npos)
      << p.output();
  EXPECT_FALSE(fs::exists(dir / "blocked_out/exploded_database.db"));
}

// A compile puts its files in place (numbered files, the index, the names, the removal of what is
// stale) only while it holds the data directory's replacement lock, and lets it go when done (the
// file stays: a reader may wait on it): a program that misses a resource waits on the lock and
// then reads a complete index.
TEST_F(CompileDataTest, ACompilePutsItsFilesInPlaceOnlyWhileItHoldsTheReplacementLock) {
  ASSERT_EQ(compile(), 0) << output;
  const auto placed = [&] {
    auto files = tree(dir / "out/data");
    std::erase_if(files, [](const auto& e) { return e.first.rfind(".staged/", 0) == 0 || e.first == ".replacing" || e.first == ".compiling";
    });
    return files;
  };
  const auto before = placed();
  put(source + "/scene/planks.texture", file_bytes(source + "/core/textures/white.texture"));
  const std::string lock_path = dir / ("out/data/" + std::string(DATA_REPLACEMENT_LOCK_FILE_NAME));
  const FileHandle lock = lock_file(lock_path.c_str());
  ASSERT_NE(lock, INVALID_FILE_HANDLE);
  test::EngineProcess p(BRAMBLE_PATH,
                        {"-compile", "-source-dir", source, "-data-dir", dir / "out/data", "-bundle-dir",
                         dir / "out/bundles"},
                        dir / "locked.log");
  ASSERT_TRUE(p.wait_for_output("Compiled scene/planks.texture")) << p.output();
  ASSERT_TRUE(test::wait_until_waiting_for_lock(p, lock_path)) << p.output();
  EXPECT_TRUE(placed() == before) << "a file was put in place without the lock";
  close_file(lock);
  EXPECT_EQ(p.wait(), 0) << p.output();
  bool held = true;
  const FileHandle free = try_lock_file(lock_path.c_str(), &held);
  EXPECT_NE(free, INVALID_FILE_HANDLE);
  EXPECT_FALSE(held);
  close_file(free);
  EXPECT_NE(file_bytes(dir / "out/data/exploded_database.db"), before.at("exploded_database.db"));
}


// A result a run keeps from the run before goes into the new index as it is: one damaged since
// (its time stamp as the compile left it, as a disk's fault leaves it) is compiled again, with a
// line naming the file, and the directory reads back whole.
TEST_F(CompileDataTest, AKeptResultDamagedSinceItsCompileIsCompiledAgain) {
  ASSERT_EQ(compile(), 0) << output;
  const std::string data = dir / "out/data";
  // The largest numbered file, damaged by one byte in its middle.
  std::string damaged;
  for (const auto& [path, bytes] : tree(data))
    if (path.find('/') != std::string::npos && path.rfind(".staged/", 0) != 0 &&
        (damaged.empty() || bytes.size() > file_bytes(data + "/" + damaged).size()))
      damaged = path;
  ASSERT_FALSE(damaged.empty());
  const std::string path = data + "/" + damaged;
  const std::string good = file_bytes(path);
  const auto time = fs::last_write_time(path);
  std::string bytes = good;
  bytes[bytes.size() / 2] ^= 0x10;
  put(path, bytes);
  fs::last_write_time(path, time);
  // Another source changes, so that the run is not one that finds nothing to do.
  put(source + "/scene/planks.texture", file_bytes(source + "/core/textures/white.texture"));
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_NE(output.find("The compiled file " + path + " of "), std::string::npos) << output;
  EXPECT_NE(output.find("Compiling scene/planks.texture"), std::string::npos) << output;
  EXPECT_EQ(read_every_resource(data, allocator), "no fatal error");
  // Compiled again to what it held: the same bytes, in the same file or a new one.
  bool found = false;
  for (const auto& [p, b] : tree(data))
    found = found || (p.find('/') != std::string::npos && p.rfind(".staged/", 0) != 0 && b == good);
  EXPECT_TRUE(found) << damaged << " was not made again";
}

// A compile owns the data directory from its start to its end: a second compile waits for the
// first, saying once what it waits for, and never fails halfway; two compiles started at once both
// succeed and leave a directory whose every resource reads back whole.
TEST_F(CompileDataTest, ASecondCompileOfTheDataDirectoryWaitsForTheFirst) {
  ASSERT_EQ(compile(), 0) << output;
  const std::string data = dir / "out/data";
  const std::string lock_path = data + "/" + DATA_COMPILE_LOCK_FILE_NAME;
  const FileHandle lock = lock_file(lock_path.c_str());
  ASSERT_NE(lock, INVALID_FILE_HANDLE);
  put(source + "/scene/planks.texture", file_bytes(source + "/core/textures/white.texture"));
  const std::vector<std::string> arguments = {"-compile", "-source-dir", source, "-data-dir", data,
                                              "-bundle-dir", dir / "out/bundles"};
  {
    test::EngineProcess waiting(BRAMBLE_PATH, arguments, dir / "waiting.log");
    const std::string line = "Waiting for the compile that holds " + lock_path + " to finish";
    ASSERT_TRUE(waiting.wait_for_output(line)) << waiting.output();
    ASSERT_TRUE(test::wait_until_waiting_for_lock(waiting, lock_path)) << waiting.output();
    EXPECT_EQ(waiting.output().find("Compiling "), std::string::npos) << "it compiled while the other held the lock";
    close_file(lock);
    EXPECT_EQ(waiting.wait(), 0) << waiting.output();
    const std::string out = waiting.output();
    EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << "said more than once: " << out;
    EXPECT_NE(out.find("Compiling scene/planks.texture"), std::string::npos) << out;
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    put(source + "/scene/planks.texture", file_bytes(source + (round % 2 ? "/core/textures/white.texture"
                                                                           : "/core/textures/checker.texture")));
    test::EngineProcess first(BRAMBLE_PATH, arguments, dir / "first.log");
    test::EngineProcess second(BRAMBLE_PATH, arguments, dir / "second.log");
    EXPECT_EQ(first.wait(), 0) << first.output();
    EXPECT_EQ(second.wait(), 0) << second.output();
    EXPECT_EQ(read_every_resource(data, allocator), "no fatal error");
  }
}

}  // namespace
}  // namespace tundra
