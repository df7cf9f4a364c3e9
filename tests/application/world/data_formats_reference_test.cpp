// The examples of the game author's reference of the data formats (docs/data-formats.md) compile
// through the engine's own compilers, so the reference cannot show a source the compiler refuses.
// Each example is a code block whose info string names the source's extension.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "application/particle/particles_resource.h"
#include "application/world/unit_compiler.h"
#include "engine/animation/animation_state_machine.h"
#include "engine/material/material_resource.h"
#include "engine/physics/physics_properties.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/simplified_json.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/package_resource.h"
#include "tests/support/compile_source.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

std::string read_reference(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The code blocks of the markdown text by their info string; several of one kind are joined.
std::map<std::string, std::string> code_blocks(const std::string& text) {
  std::map<std::string, std::string> out;
  for (size_t at = text.find("\n```"); at != std::string::npos; at = text.find("\n```", at)) {
    const size_t info = at + 4, body = text.find('\n', info) + 1;
    const size_t end = text.find("\n```", body);
    if (end == std::string::npos)
      break;
    out[text.substr(info, body - 1 - info)] += text.substr(body, end + 1 - body);
    at = end + 4;
  }
  return out;
}

// One triangle of positions named after its node.
std::string example_node(const std::string& name) {
  return "<node id='" + name + "' name='" + name + "'><matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</matrix>"
         "<instance_geometry url='#" + name + "-g'/></node>";
}
std::string example_geometry(const std::string& name) {
  const std::string id = name + "-g";
  return "<geometry id='" + id + "'><mesh><source id='" + id + "-p'><float_array id='" + id +
         "-pa' count='9'>0 0 0 1 0 0 0 1 1</float_array><technique_common><accessor source='#" + id +
         "-pa' count='3' stride='3'><param name='X' type='float'/><param name='Y' type='float'/><param name='Z' "
         "type='float'/></accessor></technique_common></source><vertices id='" + id + "-v'><input semantic='POSITION' "
         "source='#" + id + "-p'/></vertices><triangles material='m' count='1'><input semantic='VERTEX' source='#" +
         id + "-v' offset='0'/><p>0 1 2</p></triangles></mesh></geometry>";
}

using DataFormatsReferenceTest = test::TracedTest;

TEST_F(DataFormatsReferenceTest, TheExamplesCompile) {
  const std::map<std::string, std::string> blocks = code_blocks(read_reference(DATA_FORMATS_REFERENCE));
  for (const char* kind : {"ini", "package", "unit", "material", "physics", "physics_properties", "state_machine",
                           "particles"})
    ASSERT_EQ(blocks.count(kind), 1u) << "no example of " << kind;

  test::TempDirectory sources, data;
  std::filesystem::create_directories(sources / "scene");
  // What the examples name: the scene's nodes and the package's units.
  std::string scene = "<?xml version='1.0'?><COLLADA version='1.4.1'><asset/><library_geometries>";
  for (const char* n : {"crate", "frame", "paddle"})
    scene += example_geometry(n);
  scene += "</library_geometries><library_visual_scenes><visual_scene>";
  for (const char* n : {"crate", "frame", "paddle"})
    scene += example_node(n);
  scene += "</visual_scene></library_visual_scenes></COLLADA>";
  sources.write("scene/example.dae", scene);
  sources.write("scene/example.unit", blocks.at("unit"));
  sources.write("scene/example.physics", blocks.at("physics"));
  sources.write("scene/floor.unit", "");
  sources.write("scene/crate.unit", "");
  sources.write("example.material", blocks.at("material"));
  sources.write("example.package", blocks.at("package"));
  sources.write("example.physics_properties", blocks.at("physics_properties"));
  sources.write("example.state_machine", blocks.at("state_machine"));
  sources.write("example.particles", blocks.at("particles"));

  DataCompiler compiler(sources.path().c_str(), data.path().c_str(), "", "win32", allocator);
  const struct {
    const char* source;
    CompileFunction compile;
  } compiles[] = {
      {"scene/example.unit", unit_resource::compile},
      {"example.material", material_resource::compile},
      {"example.package", package_resource::compile},
      {"example.physics_properties", physics_properties::compile},
      {"example.state_machine", state_machine_resource::compile},
      {"example.particles", particles_resource::compile},
  };
  // Settings are read as they are: they parse into an object with the three required names.
  {
    const std::string& settings = blocks.at("ini");
    DynamicConfigValue root(allocator);
    const char* text = settings.data();
    EXPECT_EQ(test::fatal_message([&] { parse_simplified_json(text, text + settings.size(), root); }),
              "no fatal error");
    for (const char* key : {"boot_package", "render_config", "boot_script"})
      EXPECT_TRUE(root.is_object() && root.has(String(key)) && root[String(key)].is_string()) << key;
  }
  for (const auto& c : compiles) {
    std::string bytes;
    EXPECT_EQ(test::fatal_message([&] { bytes = test::compile_source(compiler, c.source, c.compile); }),
              "no fatal error")
        << c.source;
    EXPECT_FALSE(bytes.empty()) << c.source;
  }
}

// The number the first match of the pattern captures in the text (digits, with or without commas
// between thousands); 0 when nothing matches.
u32 stated_number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern)))
    return 0;
  std::string digits;
  for (char c : m[1].str())
    if (c != ',')
      digits += c;
  return u32(std::stoul(digits));
}

// Each limit the reference gives of what the compilers take, compiled at the limit and one past
// it: the number is read from the reference's text, so that the text and the compilers cannot
// part.
TEST_F(DataFormatsReferenceTest, TheLimitsItGivesAreTheCompilers) {
  const std::string reference = read_reference(DATA_FORMATS_REFERENCE);
  const auto repeated = [](u32 n, const std::function<std::string(u32)>& item) {
    std::string out;
    for (u32 i = 0; i < n; ++i)
      out += item(i) + " ";
    return out;
  };
  // The fatal message of compiling the effect text; "no fatal error" when it compiles.
  const auto effect = [&](const std::string& text) {
    return test::fatal_message([&] {
      u32 size = 0;
      if (void* bytes = particles_resource::compile_effect(text.data(), u32(text.size()), allocator, size, "limit"))
        allocator.deallocate(bytes);
    });
  };
  const auto cloud = [&](const std::string& keys) { return effect("clouds = [{capacity = 4 " + keys + "}]"); };
  const struct {
    const char* pattern;
    std::function<std::string(u32)> compile;  // of a source holding that many
    const char* refusal;                      // of one more
  } limits[] = {
      {"bursts are given \\(at most (\\d+)\\)",
       [&](u32 n) {
         return cloud("emitter = {bursts = [" + repeated(n, [](u32 i) { return "[" + std::to_string(i) + " 1]"; }) + "]}");
       },
       "Too many bursts"},
      {"at most (\\d+) channels",
       [&](u32 n) { return cloud("float_channels = [" + repeated(n, [](u32 i) { return "\"c" + std::to_string(i) + "\""; }) + "]"); },
       "Too many channels"},
      {"the vertex, at most (\\d+) elements",
       [&](u32 n) {
         return cloud("float_channels = [\"size\"] visualizers = [{type = \"billboard\" material = \"m\" channels = [" +
                      repeated(n, [](u32 i) {
                        return "{component = \"texcoord\" type = \"float1\" name = \"e" + std::to_string(i) + "\" set = " +
                               std::to_string(i) + "}";
                      }) +
                      "]}]");
       },
       "one more than the"},
      {"the most particles alive at once, 0 to ([\\d,]+)",
       [&](u32 n) { return effect("clouds = [{capacity = " + std::to_string(n) + "}]"); }, "is outside 0 to"},
      {"A scene holds at most (\\d+) nodes",
       [&](u32 n) {
         test::TempDirectory sources, data;
         std::string scene = "<?xml version='1.0'?><COLLADA version='1.4.1'><asset/><library_geometries>" +
                             example_geometry("crate") + "</library_geometries><library_visual_scenes><visual_scene>" +
                             example_node("crate");
         for (u32 i = 1; i < n; ++i)
           scene += "<node id='n" + std::to_string(i) + "' name='n" + std::to_string(i) +
                    "'><matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</matrix></node>";
         sources.write("many.dae", scene + "</visual_scene></library_visual_scenes></COLLADA>");
         sources.write("many.unit", "");
         DataCompiler compiler(sources.path().c_str(), data.path().c_str(), "", "win32", allocator);
         return test::fatal_message([&] { test::compile_source(compiler, "many.unit", unit_resource::compile); });
       },
       "more than the"},
  };
  for (const auto& l : limits) {
    const u32 n = stated_number(reference, l.pattern);
    ASSERT_GT(n, 0u) << "the reference states no " << l.pattern;
    EXPECT_EQ(l.compile(n), "no fatal error") << l.pattern << ": " << n;
    EXPECT_NE(l.compile(n + 1).find(l.refusal), std::string::npos) << l.pattern << ": " << n + 1;
  }
}

}  // namespace
}  // namespace tundra
