// Hot reloads of sources edited and compiled while the shipped program runs, as a developer makes
// them: each reload answers one line on the console, new data that names what no loaded package
// holds or whose scripts raise is refused with the reason, and the game goes on.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/file.h"
#include "tests/support/engine_console.h"
#include "tests/support/file_bytes.h"
#include "tests/support/sample_data.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class ReloadTest : public test::TracedTest {
protected:
  ReloadTest() {
    // A report a test provokes on purpose would wait five seconds for console tools.
    setenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS", "0", 1);
  }
  ~ReloadTest() override { unsetenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS"); }

  // The program on a compiled copy of the sample's source, with a tool on its console. The copy
  // holds what the tests' edits name: a texture no package lists ("scene/planks"), spare bones
  // and a spare state machine of the arm, and a second material of the crate that nothing uses
  // ("spare").
  void start() {
    std::filesystem::copy(SAMPLE_SOURCE_DIR, tree / "source", std::filesystem::copy_options::recursive);
    tree.write("source/scene/planks.texture", replaced(tree.read("source/core/textures/white.texture"),
                                                       "core/textures/white.dds", "scene/planks.dds"));
    tree.write("source/scene/planks.dds", tree.read("source/core/textures/white.dds"));
    tree.write("source/characters/arm_spare.bones", tree.read("source/characters/arm.bones"));
    tree.write("source/characters/arm_spare.state_machine", tree.read("source/characters/arm.state_machine"));
    tree.write("source/scene/crate.material",
               tree.read("source/scene/crate.material") + "spare = { shader = \"mesh\" }\n");
    for (const auto& [path, text] : extra_sources)
      tree.write(path, text);
    compile();
    tree.write("data/reload.ini", "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
                                  "boot_script = \"scripts/boot\"\nconsole_port = 0\n");
    process = std::make_unique<test::EngineProcess>(
        BRAMBLE_PATH, std::vector<std::string>{"-data-dir", tree / "data", "-ini", "reload"}, tree / "game.log");
    client = test::connect_console(*process);
    ASSERT_TRUE(client) << process->output();
    // Edits begin once the game is up: the boot package reads its list from the data as it
    // starts.
    ASSERT_EQ(script("#World.units(world)"), "18") << process->output();
  }

  void compile() {
    std::string output;
    ASSERT_EQ(test::compile_sample({"-source-dir", tree / "source", "-data-dir", tree / "data"}, tree / "compile.log",
                                   &output),
              0)
        << output;
  }

  static std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << text;
    if (at != std::string::npos)
      text.replace(at, from.size(), to);
    return text;
  }

  // The one reply line of a console message.
  std::string reply(const std::string& message) { return test::console_reply(*client, message); }
  std::string reload(const std::string& type, const std::string& name) {
    return reply(R"({"type": "command", "command": "reload", "arg": [")" + type + "\", \"" + name + "\"]}");
  }
  std::string script(const std::string& text) { return test::console_script(*client, text); }

  // Written into the copy before its first compile: path in the tree, text.
  std::vector<std::pair<std::string, std::string>> extra_sources;
  test::TempDirectory tree;
  std::unique_ptr<test::EngineProcess> process;
  std::unique_ptr<test::ConsoleClient> client;
};

// New data, compiled from an edited source, that names a resource no loaded package holds: the
// crate's material a texture, the arm's unit bones or a state machine. Each reload is refused
// naming it while the running one stays and the frames go on; the source put back reloads.
TEST_F(ReloadTest, NewDataNamingWhatNoLoadedPackageHoldsIsRefused) {
  start();

  const struct {
    const char* file;  // in the source tree
    const char* from;
    const char* to;
    const char* type;
    const char* name;  // "" reloads every resource of the type
    std::vector<std::string> said;
  } edits[] = {
      {"scene/crate.material", "core/textures/white", "scene/planks", "material", "scene/crate",
       {"Cannot reload material scene/crate: it names the texture scene/planks",
        ", which no loaded package holds; the running one stays"}},
      {"scene/crate.material", "core/textures/white", "scene/planks", "material", "",
       {"Cannot reload every material: material scene/crate", " names the texture scene/planks",
        ", which no loaded package holds; the running ones stay"}},
      {"characters/arm.unit", "animation_blender_bones = \"characters/arm\"",
       "animation_blender_bones = \"characters/arm_spare\"", "unit", "characters/arm",
       {"Cannot reload unit characters/arm: it names the bones characters/arm_spare, which no loaded package holds; "
        "the running one stays"}},
      {"characters/arm.unit", "animation_state_machine = \"characters/arm\"",
       "animation_state_machine = \"characters/arm_spare\"", "unit", "",
       {"Cannot reload every unit: unit characters/arm", " names the state_machine characters/arm_spare",
        ", which no loaded package holds; the running ones stay"}},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(std::string(e.type) + " " + e.name + ": " + e.to);
    const std::string source = "source/" + std::string(e.file);
    const std::string good = tree.read(source);
    tree.write(source, replaced(good, e.from, e.to));
    compile();
    const std::string answer = reload(e.type, e.name);
    for (const std::string& part : e.said)
      EXPECT_NE(answer.find(part), std::string::npos) << part << " in " << answer;
    // The frames go on with the running resources: the arm takes an event, the crates draw.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(script("Unit.animation_event(arm, 'wave') return #World.units(world)"), "18") << process->output();
    ASSERT_TRUE(process->running()) << process->output();
    tree.write(source, good);
    compile();
    EXPECT_EQ(reload(e.type, e.name).rfind("Reloaded ", 0), 0u);
  }
  // A material nobody uses may go: the crate's "spare", whose only copy is its resource's own.
  tree.write("source/scene/crate.material", replaced(tree.read("source/scene/crate.material"),
                                                     "spare = { shader = \"mesh\" }\n", ""));
  compile();
  EXPECT_EQ(reload("material", "scene/crate"), "Reloaded material scene/crate");
  EXPECT_EQ(script("Application.quit()"), "");
  test::expect_clean_exit(*process);
}

// A module whose new text raises at its top level: the reload answers with the error, which the
// log has in full from the game's environment and, for the module the job environments require,
// from every one of them; the module put right reloads.
TEST_F(ReloadTest, AScriptRaisingAsItRunsAgainIsAnsweredWithItsError) {
  start();
  for (const char* name : {"scripts/orbit", "scripts/boot"}) {
    SCOPED_TRACE(name);
    const std::string source = "source/" + std::string(name) + ".lua";
    const std::string good = tree.read(source);
    tree.write(source, "error('" + std::string(name) + " fails on purpose')\n" + good);
    compile();
    EXPECT_EQ(reload("lua", name),
              std::string("Cannot reload lua ") + name + ": " + name + ".lua:1: " + name + " fails on purpose");
    EXPECT_EQ(script("#World.units(world)"), "18");
    ASSERT_TRUE(process->running()) << process->output();
    tree.write(source, good);
    compile();
    EXPECT_EQ(reload("lua", name), std::string("Reloaded lua ") + name);
  }
  EXPECT_EQ(script("Application.quit()"), "");
  EXPECT_EQ(process->wait(), 0) << process->output();
  const std::string output = process->output();
  for (const char* logged :
       {"A module run again failed: scripts/orbit.lua:1: scripts/orbit fails on purpose\nstack traceback:",
        "A module run again failed: scripts/boot.lua:1: scripts/boot fails on purpose\nstack traceback:",
        "A module run again in a job environment failed: scripts/orbit.lua:1: scripts/orbit fails on purpose"})
    EXPECT_NE(output.find(logged), std::string::npos) << logged << " in " << output;
  EXPECT_EQ(output.find("Crash"), std::string::npos) << output;
}

// A compile that finishes while the program runs: a package whose new list names a texture the
// index the program read at start lacks loads it all the same, from the index the compile wrote
// (the program reads the index again when it misses a resource). Before, the load stopped at "No
// matching file found for texture".
TEST_F(ReloadTest, APackageCompiledSinceTheStartLoadsWhatItsNewListNames) {
  extra_sources = {{"source/packages/extra.package", "texture = [\"scene/planks\"]\n"}};
  start();
  tree.write("source/scene/planks2.texture", replaced(tree.read("source/scene/planks.texture"), "scene/planks.dds",
                                                       "scene/planks2.dds"));
  tree.write("source/scene/planks2.dds", tree.read("source/scene/planks.dds"));
  tree.write("source/packages/extra.package", "texture = [\"scene/planks\", \"scene/planks2\"]\n");
  compile();
  EXPECT_EQ(script("Application.set_autoload_enabled(true)\n"
                   "extra = Application.resource_package('packages/extra')\n"
                   "ResourcePackage.load(extra)\n"
                   "ResourcePackage.flush(extra)\n"
                   "Application.set_autoload_enabled(false)\n"
                   "return 'loaded ' .. #World.units(world)"),
            "loaded 18")
      << process->output();
  EXPECT_EQ(script("ResourcePackage.unload(extra) Application.release_resource_package(extra) return 'released'"),
            "released");
  EXPECT_EQ(script("Application.quit()"), "");
  test::expect_clean_exit(*process);
}

// A compile holding the data directory's ".replacing" while the program misses a name in the
// index it read: the program says once for each miss on its log which lock it waits for, gives up
// after its 20 s with an error naming the lock, and the spawn or require that missed the name gets
// a Lua error; the game goes on, and once the lock is free a miss is answered at once.
TEST_F(ReloadTest, AProgramWaitingForACompileThatHoldsTheDataSaysSoOnceAndGivesUp) {
  start();
  const std::string lock_path = tree / "data/.replacing";
  const FileHandle lock = lock_file(lock_path.c_str());
  ASSERT_NE(lock, INVALID_FILE_HANDLE);
  const auto spawn_absent = [&](const std::string& name) {
    return script("Application.set_autoload_enabled(true)\n"
                  "local spawned = pcall(World.spawn_unit, world, '" + name + "')\n"
                  "Application.set_autoload_enabled(false)\n"
                  "return tostring(spawned) .. ' ' .. #World.units(world)");
  };
  const u64 asked = performance_counter();
  EXPECT_EQ(spawn_absent("characters/absent"), "false 18") << process->output();
  EXPECT_GE(counter_seconds(asked, performance_counter()), 19.0);
  // A require of a script the index lacks looks for it once: one wait, not one more to run it.
  const u64 required = performance_counter();
  EXPECT_EQ(script("Application.set_autoload_enabled(true)\n"
                   "local e = select(2, pcall(require, 'scripts/absent'))\n"
                   "Application.set_autoload_enabled(false)\n"
                   "return e"),
            "script not loaded: scripts/absent");
  EXPECT_GE(counter_seconds(required, performance_counter()), 19.0);
  EXPECT_LT(counter_seconds(required, performance_counter()), 39.0);
  close_file(lock);
  EXPECT_EQ(spawn_absent("characters/absent_too"), "false 18") << process->output();
  EXPECT_EQ(script("Application.quit()"), "");
  EXPECT_EQ(process->wait(), 0) << process->output();
  const std::string output = process->output();
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("warning ResourceDatabase Waiting for the compile that holds " + lock_path +
                  " to put its files in place (at most 20 s)"),
            2u)
      << output;
  EXPECT_EQ(count("error ResourceDatabase Gave up after 20 s waiting for the compile that holds " + lock_path +
                  ": the index is read as it is"),
            2u)
      << output;
  EXPECT_EQ(output.find("Crash"), std::string::npos) << output;
}

// The index damaged while the program runs (cut short, or bytes of it inverted, as a copy or a
// disk may leave it) is refused when the program reads it again, naming it, and the one read at
// the start stays: a spawn that autoloads a name the index lacks gets a Lua error and a reload of
// what the index holds reloads. Before, the spawn ended the program ("Corrupt file
// exploded_database.db: its checksum does not match its contents").
TEST_F(ReloadTest, AnIndexDamagedWhileTheProgramRunsIsRefusedAndTheOneReadAtTheStartStays) {
  start();
  const std::string good = tree.read("data/exploded_database.db");
  std::string inverted = good;
  for (size_t i = good.size() / 2; i < good.size() / 2 + 8; ++i)
    inverted[i] = char(~inverted[i]);
  const struct {
    const char* what;
    std::string bytes;
  } damages[] = {{"cut in half", good.substr(0, good.size() / 2)},
                 {"8 bytes inverted in the middle", inverted},
                 {"empty", ""}};
  int refusals = 0;
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    tree.write("data/exploded_database.db", damage.bytes);
    const std::string name = "characters/absent" + std::to_string(refusals++);
    EXPECT_EQ(script("Application.set_autoload_enabled(true)\n"
                     "local spawned = pcall(World.spawn_unit, world, '" + name + "')\n"
                     "Application.set_autoload_enabled(false)\n"
                     "return tostring(spawned) .. ' ' .. #World.units(world)"),
              "false 18")
        << process->output();
    EXPECT_EQ(reload("unit", "scene/crate"), "Reloaded unit scene/crate") << process->output();
  }
  tree.write("data/exploded_database.db", good);
  EXPECT_EQ(reload("unit", "scene/crate"), "Reloaded unit scene/crate") << process->output();
  EXPECT_EQ(script("Application.quit()"), "");
  EXPECT_EQ(process->wait(), 0) << process->output();
  const std::string output = process->output();
  EXPECT_EQ(output.find("Crash"), std::string::npos) << output;
  const std::string said =
      "error ResourceDatabase Cannot read the index again: Corrupt file " + (tree / "data/exploded_database.db");
  size_t count = 0;
  for (size_t at = output.find(said); at != std::string::npos; at = output.find(said, at + 1)) {
    EXPECT_NE(output.find("; the one read before stays", at), std::string::npos) << output;
    ++count;
  }
  EXPECT_EQ(count, std::size(damages)) << output;
}

// A material of the boot package that uses the arm's texture puts that texture in both packages.
// The compile names it and both packages; the sample's init loads the arm's package all the same,
// which shares the texture the boot package loaded, from the data and from bundles. A package that
// a script loads shares what another holds, and the holder's unload is refused while the other is
// loaded. Before, the arm's load ended the program ("already loaded").
TEST_F(ReloadTest, PackagesThatHoldTheSameResourceShareIt) {
  extra_sources = {{"source/core/materials/checker.material",
                    "checker = { shader = \"mesh\" textures = { diffuse_map = \"characters/arm\" } }\n"}};
  start();
  EXPECT_NE(test::file_bytes(tree / "compile.log")
                .find("warning Compiler The texture 'characters/arm' is in two packages, packages/arm.package and "
                      "packages/boot.package: a program that loads both loads it once"),
            std::string::npos)
      << test::file_bytes(tree / "compile.log");
  const std::string refused = script("p1 = Application.resource_package({'texture', 'scene/planks'})\n"
                                     "p2 = Application.resource_package({'texture', 'scene/planks', 'texture', "
                                     "'characters/arm'})\n"
                                     "for _, p in ipairs({p1, p2}) do ResourcePackage.load(p) ResourcePackage.flush(p) end\n"
                                     "return select(2, pcall(function() ResourcePackage.unload(p1) end))");
  EXPECT_NE(refused.find("bad argument #1 to 'ResourcePackage.unload' (the package of 1 resource, the first the texture "
                         "'scene/planks' holds the texture 'scene/planks', which the package of 2 resources, the "
                         "first the texture 'scene/planks' shares: unload that first)"),
            std::string::npos)
      << refused;
  EXPECT_EQ(script("for _, p in ipairs({p2, p1}) do ResourcePackage.unload(p) Application.release_resource_package(p) "
                   "end return #World.units(world)"),
            "18");
  EXPECT_EQ(script("Application.quit()"), "");
  test::expect_clean_exit(*process);

  std::string output;
  ASSERT_EQ(test::compile_sample({"-source-dir", tree / "source", "-data-dir", tree / "data", "-bundle-dir",
                                  tree / "bundles"},
                                 tree / "compile.log", &output),
            0)
      << output;
  tree.write("bundles/reload.ini", tree.read("data/reload.ini"));
  process = std::make_unique<test::EngineProcess>(
      BRAMBLE_PATH, std::vector<std::string>{"-bundle-dir", tree / "bundles", "-ini", "reload"}, tree / "game.log");
  client = test::connect_console(*process);
  ASSERT_TRUE(client) << process->output();
  EXPECT_EQ(script("#World.units(world)"), "18") << process->output();
  EXPECT_EQ(script("Application.quit()"), "");
  test::expect_clean_exit(*process);
}

}  // namespace
}  // namespace tundra
