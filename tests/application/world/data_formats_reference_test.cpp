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
#include <set>
#include <sstream>
#include <vector>
#include <cmath>
#include <string>

#include "application/particle/particles_resource.h"
#include "application/settings_keys.h"
#include "application/world/camera_keys.h"
#include "application/world/unit_compiler.h"
#include "application/world/unit_keys.h"
#include "docs/tools/data_formats.h"
#include "engine/animation/animation_resource.h"
#include "engine/animation/animation_state_machine.h"
#include "engine/material/material_resource.h"
#include "engine/physics/actor_resource.h"
#include "engine/physics/physics_properties.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/key_table.h"
#include "foundation/config/source_reading.h"
#include "foundation/config/simplified_json.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/package_resource.h"
#include "tests/support/compile_source.h"
#include "tests/support/log_capture.h"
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
                           "particles", "texture", "animation", "bones"})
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
  sources.write("example.bones", blocks.at("bones"));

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
      {"example.bones", bones_resource::compile},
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
       "where an array of at most 10 bursts is wanted"},
      {"at most (\\d+) channels",
       [&](u32 n) { return cloud("float_channels = [" + repeated(n, [](u32 i) { return "\"c" + std::to_string(i) + "\""; }) + "]"); },
       "where an array that keeps the cloud within its 16 channels is wanted"},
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
      {"A cloud holds at most ([\\d,]+) particles",
       [&](u32 n) { return effect("clouds = [{capacity = " + std::to_string(n) + "}]"); }, "clouds[1].capacity is the number"},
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

// The formats whose keys are one table, with the file a source of each is named by in the walk,
// the section of the reference that lists its keys and the compiler of the format.
struct Format {
  const char* file;
  const char* section;
  const key_table::Table& table;
  CompileFunction compile;
  // Where the table's object lies in a source of the format (a material source names its
  // materials): the text around it and its place.
  const char* before = "";
  const char* after = "";
  const char* path = "";
  // The source the compile is run on, when it is another than `file` (a unit's physics file is
  // compiled with its unit, which is empty then).
  const char* compiled = nullptr;
};
std::vector<Format> formats() {
  return {{"settings.ini", "## Settings", settings_keys::table(), settings_keys::compile},
          {"packages/boot.package", "## Packages", package_resource::keys(), package_resource::compile},
          {"scene/crate.unit", "## Units", unit_keys::table(), unit_resource::compile},
          {"scene/crate.physics", "### The physics file", physics_source::keys(), unit_resource::compile, "", "", "",
           "scene/crate.unit"},
          {"scene/crate.material", "### Materials", material_resource::keys(), material_resource::compile,
           "crate = {", "}", "crate."},
          {"core/physics.physics_properties", "## Physics properties", physics_properties::keys(),
           physics_properties::compile},
          {"arm.state_machine", "## State machines", state_machine_resource::keys(), state_machine_resource::compile},
          {"effects/sparks.particles", "## Particle effects", particles_resource::keys(), particles_resource::compile}};
}

// A number as a source writes it.
std::string number(f64 v) {
  char text[64];
  if (v == std::floor(v) && std::fabs(v) < 1e15)
    snprintf(text, sizeof text, "%.0f", v);
  else
    snprintf(text, sizeof text, "%.9g", v);
  // The reader takes an exponent without leading zeros.
  std::string out = text;
  for (const char* e : {"e-0", "e+0"})
    for (size_t at; (at = out.find(e)) != std::string::npos;)
      out.erase(at + 2, 1);
  return out;
}

// Values of a key: those it takes (at the edges of its range) and those it refuses (past them, of
// another kind, of another count).
void values_of(const key_table::Key& key, std::vector<std::string>& good, std::vector<std::string>& bad) {
  using key_table::Kind;
  const bool integer = key.kind == Kind::INTEGER || key.kind == Kind::INTEGERS;
  std::vector<std::string> inside, outside;
  if (key.kind == Kind::INTEGER || key.kind == Kind::NUMBER || key.kind == Kind::INTEGERS || key.kind == Kind::NUMBERS ||
      key.kind == Kind::NUMBER_OR_NUMBERS) {
    const f64 step = integer ? 1 : 1e-3;
    if (std::isfinite(key.min) && key.above_min) {
      // The least value is not taken: one a step above it is.
      inside.push_back(number(key.min + (integer ? 1 : std::max(step, std::fabs(key.min) * 1e-3))));
      outside.push_back(number(key.min));
    } else if (std::isfinite(key.min)) {
      inside.push_back(number(key.min));
      outside.push_back(number(key.min - (integer ? 1 : std::max(step, std::fabs(key.min) * 1e-3))));
    }
    if (std::isfinite(key.max)) {
      inside.push_back(number(key.max));
      outside.push_back(number(key.max + (integer ? 1 : std::max(step, std::fabs(key.max) * 1e-3))));
    } else {
      inside.push_back(number(std::isfinite(key.min) ? key.min + 1e6 : 1e6));
    }
    outside.push_back("\"x\"");
    outside.push_back("true");
    if (integer && std::isfinite(key.min))
      outside.push_back(number(key.min + 0.5));
  }
  const auto repeat = [](const std::string& v, u32 n) {
    std::string out = "[";
    for (u32 i = 0; i < n; ++i)
      out += (i ? " " : "") + v;
    return out + "]";
  };
  switch (key.kind) {
    case Kind::BOOL:
      good = {"true", "false"};
      bad = {"1", "\"yes\"", "{}"};
      break;
    case Kind::INTEGER:
    case Kind::NUMBER:
      good = inside;
      bad = outside;
      break;
    case Kind::STRING:
      if (key.names) {
        std::istringstream names(key.names);
        for (std::string n; names >> n;)
          good.push_back("\"" + n + "\"");
        bad = {"\"no_such_name\""};
      } else {
        good = {"\"x\"", "\"\""};
      }
      bad.push_back("1");
      bad.push_back("[\"x\"]");
      break;
    case Kind::OBJECT:
      good = {"{}"};
      bad = {"1", "\"x\"", "[]"};
      break;
    case Kind::OBJECTS:
      // An object whose members depend on its type is walked with each type's members.
      good = {"[]"};
      if (!key.members || !key.members->variant_count)
        good.push_back("[{}]");
      bad = {"{}", "[1]", "\"x\""};
      break;
    case Kind::NAMED:
      good = {"{}", "{a = {}}"};
      bad = {"[]", "{a = 1}", "\"x\""};
      break;
    case Kind::STRINGS:
      good = {"[]", "[\"a\" \"b\"]"};
      bad = {"{}", "[\"a\" 1]", "\"x\""};
      break;
    case Kind::NAMES:
      good = {"{}", "{a = \"b\"}"};
      bad = {"[]", "{a = 1}", "\"x\""};
      break;
    case Kind::ARRAY:
      good = {"[]", "[1 [2 \"x\"]]"};
      bad = {"{}", "1", "\"x\""};
      break;
    case Kind::NUMBER_OR_NUMBERS:
      good = inside;
      for (const std::string& v : inside)
        good.push_back(repeat(v, key.count ? key.count : 2));
      bad = outside;
      for (const std::string& v : outside)
        bad.push_back(repeat(v, 1));
      if (key.count)
        bad.push_back(repeat(inside[0], key.count + 1));
      break;
    case Kind::INTEGERS:
    case Kind::NUMBERS: {
      const u32 n = key.count ? key.count : 2;
      for (const std::string& v : inside)
        good.push_back(repeat(v, n));
      for (const std::string& v : outside)
        bad.push_back(repeat(v, n));
      if (key.count) {
        bad.push_back(repeat(inside[0], key.count - 1));
        bad.push_back(repeat(inside[0], key.count + 1));
      }
      bad.push_back(inside[0]);
      break;
    }
  }
}

// Where a table lies in a source: the text around a member of it, and the member's place as a
// report gives it.
struct Place {
  std::string before, after, path;
  const char* format = "";  // of the table the member is of
  const char* type = nullptr;  // of the object, when the table is that of one type of a kind
};

// The members an object of the table must hold for a compile to take it (what the table calls
// "required"), as a source writes them, without the one named `except`.
using Required = std::function<std::string(const key_table::Table&, const char* except)>;

// The members the table of a type (a particle initializer's) calls required, beside `except` and
// those `given`, as a source writes them: each takes its first value of `named` (by table and
// key), else the first value it takes.
std::string type_required(const key_table::Table& table, const char* except, const std::set<std::string>& given,
                          const std::map<std::string, std::vector<std::string>>* named) {
  std::string out;
  for (u32 i = 0; table.type && i < table.count; ++i) {
    const key_table::Key& key = table.keys[i];
    if (std::string(key.default_words) != "required" || std::string(key.key) == "type" ||
        std::string(key.key) == except || given.count(key.key))
      continue;
    std::vector<std::string> good, bad;
    values_of(key, good, bad);
    std::string value = good[0];
    if (named && named->count(std::string(table.format) + "." + key.key))
      value = named->at(std::string(table.format) + "." + key.key)[0];
    out += std::string(key.key) + " = " + value + " ";
  }
  return out;
}
std::string types_required(const key_table::Table& table, const char* except) {
  return type_required(table, except, {}, nullptr);
}

// Visits every key of the table and of the tables below it, each with the text around a member of
// its object; the objects on the way hold what `required` gives them. The entries of a key of
// named objects are named "crate". An object whose members depend on its "type" is walked as each
// type: its members beside the type's name.
void walk(const key_table::Table& table, const Place& at, const std::function<void(const key_table::Key&, const Place&)>& visit,
          const Required& required = [](const key_table::Table&, const char*) { return std::string(); }) {
  for (u32 v = 0; v < table.variant_count; ++v)
    walk(table.variants[v], at, visit, required);
  for (u32 i = 0; i < table.count; ++i) {
    const key_table::Key& key = table.keys[i];
    const std::string type =
        table.type && std::string(key.key) != "type" ? "type = \"" + std::string(table.type) + "\" " : "";
    const std::string before = at.before + type + required(table, key.key);
    visit(key, {before, at.after, at.path, table.format, table.type});
    if (!key.members)
      continue;
    const bool array = key.kind == key_table::Kind::OBJECTS, named = key.kind == key_table::Kind::NAMED;
    walk(*key.members,
         {before + " " + key.key + (array ? " = [{" : named ? " = {crate = {" : " = {"),
          std::string(array ? "}]" : named ? "}}" : "}") + at.after, at.path + key.key + (array ? "[1]." : named ? ".crate." : ".")},
         visit, required);
  }
}

// Every key of every format's table, walked: at the edges of its range it passes without a word;
// past them, of another kind or count, it is refused, the report's first line naming the file, the
// place of the value and the key; a key that no table lists passes with a warning naming the file
// and the key.
TEST_F(DataFormatsReferenceTest, EveryKeyOfEachFormatsTableIsCheckedAtItsEdges) {
  // The check of a source text; its fatal message, "no fatal error" when it passes.
  const auto check = [&](const Format& f, const std::string& text) {
    DynamicConfigValue root(allocator);
    const SourceName named(f.file, root);
    return test::fatal_message([&] {
      parse_simplified_json(text.data(), text.data() + text.size(), root);
      key_table::check(root, f.table, f.file, "Compiler");
    });
  };
  u32 keys = 0;
  for (const Format& f : formats()) {
    walk(
        f.table, {"", "", ""},
        [&](const key_table::Key& key, const Place& at) {
      ++keys;
      std::vector<std::string> good, bad;
      values_of(key, good, bad);
      const std::string name = std::string(f.file) + ": " + at.path + key.key;
      test::LogCapture log;
      for (const std::string& v : good) {
        const std::string text = at.before + key.key + " = " + v + at.after;
        EXPECT_EQ(check(f, text), "no fatal error") << text;
      }
      EXPECT_EQ(log.text().find("warning"), std::string::npos) << log.text();
      for (const std::string& v : bad) {
        const std::string text = at.before + key.key + " = " + v + at.after;
        const std::string message = check(f, text);
        const std::string first = message.substr(0, message.find('\n'));
        EXPECT_EQ(first.rfind(name, 0), 0u) << text << "\n" << message;
        EXPECT_NE(first.find("is wanted"), std::string::npos) << text << "\n" << message;
      }
      log.clear();
      // Beside the key itself, which may be an object's type.
      const std::string typo = at.before + key.key + " = " + good[0] + " " + key.key + "_typo = 1" + at.after;
      EXPECT_EQ(check(f, typo), "no fatal error") << typo;
      EXPECT_NE(log.text().find(name + "_typo is no key of a"), std::string::npos) << typo << "\n" << log.text();
        },
        types_required);
  }
  EXPECT_GT(keys, 20u);
}

// The walk again, each source compiled by its format's own compiler, as the data compiler runs
// it: a value at the edges of its range compiles without a word, one past them or of another kind
// stops the compile with a report whose first line names the file, the place of the value and the
// key, and an unknown key compiles with a warning naming the file and the key. The objects on the
// way hold what the compilers require; a key that names what another source makes (a node of the
// scene, a state of the layer) takes a name the sources here make. Keys of arrays and objects
// take their empty value: what their elements hold is walked with their own tables, or is names
// the compile looks up in other sources.
TEST_F(DataFormatsReferenceTest, EveryKeyOfEachFormatsTableIsCheckedByItsCompiler) {
  using key_table::Kind;
  const std::map<std::string, std::string> required = {
      {"settings", "boot_package = \"p\" render_config = \"r\" boot_script = \"s\""},
      // Its event markers send the event "x", which a transition waits for.
      {"state machine state", "animation = \"a\" transitions = [{event=\"x\"}]"},
      {"state machine transition", "event = \"x\""},
      {"state machine timeline marker", "type = \"event\" name = \"x\""},
      {"physics properties", "collision_filters = {default={}} materials = {} shapes = {} actors = {}"},
      {"state machine", "layers = [{states=[{animation=\"a\"}]}]"},
      {"state machine layer", "states = [{animation=\"a\"}]"},
      // The channels and vertex elements the kinds of particles read and write.
      {"particle cloud", "capacity = 4 vector3_channels = [\"position\",\"velocity\",\"last_position\"] "
                         "float_channels = [\"age\",\"life\",\"size\",\"spawn\",\"bounces\",\"luminance\",\"f\"]"},
      {"billboard visualizer", "channels = [{component=\"position\",type=\"float3\",name=\"position\"},{component="
                               "\"texcoord\",type=\"float2\",name=\"size\"},{component=\"color\",type=\"ubyte4\",name="
                               "\"color\"},{component=\"texcoord\",type=\"float1\",name=\"rotation\",set=1}]"},
      {"billboard vertex element", "component = \"position\" type = \"float3\" name = \"e\""},
      {"material", "shader = \"mesh\""},
      {"material variable", "type = \"scalar\" value = 1"},
      {"light", "node = \"crate\" type = \"omni\" color = [1,1,1]"},
      {"camera", "node = \"crate\""},
      {"renderable", "viewport_visible = true shadow_caster = true"},
      // Two actors, so that a joint can join them.
      {"physics", "actors = [{name=\"crate\",template=\"t\",node=\"crate\",shapes=[{shape=\"crate\",type=\"box\","
                  "material=\"m\",template=\"t\"}]},{name=\"lid\",template=\"t\",node=\"crate\",shapes=[{shape="
                  "\"crate\",type=\"box\",material=\"m\",template=\"t\"}]}]"},
      {"actor", "name = \"crate\" template = \"t\" node = \"crate\" shapes = [{shape=\"crate\",type=\"box\","
                "material=\"m\",template=\"t\"}]"},
      {"shape", "shape = \"crate\" type = \"box\" material = \"m\" template = \"t\""},
      {"joint", "type = \"fixed\" actor_1 = \"crate\""},
  };
  // A joint's keys of some types are walked on a joint of a type that reads them: on another they
  // get a warning.
  const std::map<std::string, std::string> joint_type_of = {
      {"swing_axis", "spherical"}, {"twist_limit", "spherical"},  {"swing_limit", "spherical"},
      {"twist_spring", "spherical"}, {"swing_spring", "spherical"}, {"joint_spring", "spherical"},
      {"limit_low", "revolute"},   {"limit_high", "revolute"},    {"motor", "revolute"},
      {"spring", "revolute"},      {"min_distance", "distance"},  {"max_distance", "distance"},
  };
  // Values of keys that name what other sources make, by table and key.
  const std::map<std::string, std::vector<std::string>> named = {
      {"camera.node", {"\"crate\""}},
      // The far range lies beyond the near range.
      {"camera.near_range", {"1e-6", "1000000000 far_range = 1000000000000"}},
      {"camera.far_range", {"1.000001e-6 near_range = 1e-6", "1000000000000"}},
      {"actor.on_start_touch", {"\"x\""}},
      {"actor.on_end_touch", {"\"x\""}},
      {"actor.on_trigger_enter", {"\"x\""}},
      {"actor.on_trigger_leave", {"\"x\""}},
      {"actor.on_trigger_stay", {"\"x\""}},
      {"mover.on_actor_hit", {"\"x\""}},
      {"mover.on_mover_hit", {"\"x\""}},
      {"light.node", {"\"crate\""}},
      // A fall-off and a cone end at or after they start.
      {"light.falloff_start", {"0", "1000000 falloff_end = 1000000"}},
      {"light.spot_angle_start", {"0", "3 spot_angle_end = 3"}},
      {"state machine transition.to", {"\"\""}},
      {"state machine timeline marker.name", {"\"x\""}},
      {"state machine state.animation", {"\"a\""}},
      {"state machine layer.states", {"[{animation=\"a\"}]"}},
      {"shape template.collision_filter", {"\"default\""}},
      {"actor template.kinematic", {"false", "true dynamic = true"}},
      {"material variable.type", {"\"scalar\""}},
      {"material variable.value", {"0", "-1.5", "1e6"}},
      {"unit.animation_state_machine", {"\"m\" animation_blender_bones = \"b\""}},
      {"actor.node", {"\"crate\""}},
      {"actor.shapes", {"[{shape=\"crate\",type=\"box\",material=\"m\",template=\"t\"}]"}},
      {"shape.shape", {"\"crate\""}},
      // The scene's one triangle is flat: its convex hull is refused by the cooking.
      {"shape.type", {"\"sphere\"", "\"box\"", "\"capsule\"", "\"mesh\""}},
      {"joint.actor_1", {"\"crate\""}},
      {"joint.actor_2", {"\"lid\""}},
      {"joint.limit_high", {"1e6 limit_low = -1e6"}},
      // The channels and elements of the particle cloud and billboard above, of the sizes each kind
      // reads.
      {"zero initializer.channel", {"\"age\"", "\"position\""}},
      {"random_float initializer.channel", {"\"f\""}},
      {"random_int initializer.channel", {"\"f\""}},
      {"copy initializer.source", {"\"age\""}},
      {"copy initializer.destination", {"\"f\""}},
      {"advance_frame simulator.channel", {"\"f\""}},
      {"integrate_float_scaled simulator.position_channel", {"\"f\""}},
      {"integrate_float_scaled simulator.velocity_channel", {"\"age\""}},
      {"rate_spawn simulator.cloud", {"0"}},
      {"trail_spawn simulator.cloud", {"0"}},
      {"copy_vector3 vertex writer.source", {"\"velocity\""}},
      {"copy_vector3 vertex writer.dest", {"\"position\""}},
      {"write_float vertex writer.dest", {"\"position\""}},
      {"write_int vertex writer.dest", {"\"color\""}},
      {"size vertex writer.source", {"\"size\"", "\"f\""}},
      {"copy_float vertex writer.source", {"\"f\""}},
      {"copy_float vertex writer.dest", {"\"rotation\""}},
      {"copy_float_and_floor vertex writer.source", {"\"f\""}},
      {"copy_float_and_floor vertex writer.dest", {"\"rotation\""}},
      // Equal ends are refused: the stretch is divided by their difference.
      {"stretch_by_velocity vertex writer.velocity_range", {"[0 1]", "[-1e6 1e6]"}},
  };
  const Required members = [&](const key_table::Table& table, const char* except) {
    const auto type = joint_type_of.find(except);
    if (std::string(table.format) == "joint" && type != joint_type_of.end())
      return "type = \"" + type->second + "\" actor_1 = \"crate\" ";
    std::string out;
    std::set<std::string> given;
    // Each required member is `key = value` with a value of one word or bracket.
    const auto at = required.find(table.format);
    std::istringstream words(at == required.end() ? "" : at->second);
    for (std::string key, equals, value; words >> key >> equals >> value;) {
      given.insert(key);
      if (key != except)
        out += key + " = " + value + " ";
    }
    return out + type_required(table, except, given, &named);
  };
  test::TempDirectory sources, data;
  for (const char* dir : {"scene", "packages", "core", "effects"})
    std::filesystem::create_directories(sources / dir);
  sources.write("scene/crate.dae", "<?xml version='1.0'?><COLLADA version='1.4.1'><asset/><library_geometries>" +
                                       example_geometry("crate") +
                                       "</library_geometries><library_visual_scenes><visual_scene>" +
                                       example_node("crate") + "</visual_scene></library_visual_scenes></COLLADA>");
  DataCompiler compiler(sources.path().c_str(), data.path().c_str(), "", "win32", allocator);
  u32 keys = 0;
  for (const Format& f : formats()) {
    const auto compile = [&](const std::string& text) {
      sources.write(f.file, text);
      // The unit a physics file is compiled with defines the event its actors and movers send.
      if (f.compiled)
        sources.write(f.compiled, "script_events = { x = \"f\" }");
      return test::fatal_message([&] { test::compile_source(compiler, f.compiled ? f.compiled : f.file, f.compile); });
    };
    walk(
        f.table, {f.before, f.after, f.path},
        [&](const key_table::Key& key, const Place& at) {
          ++keys;
          std::vector<std::string> good, bad;
          values_of(key, good, bad);
          const bool container = key.kind == Kind::OBJECT || key.kind == Kind::OBJECTS || key.kind == Kind::NAMED ||
                                 key.kind == Kind::STRINGS || key.kind == Kind::NAMES || key.kind == Kind::ARRAY;
          if (container)
            good.resize(1);
          const auto override_ = named.find(std::string(at.format) + "." + key.key);
          if (override_ != named.end())
            good = override_->second;
          const std::string name = std::string(f.file) + ": " + at.path + key.key;
          test::LogCapture log;
          for (const std::string& v : good) {
            const std::string text = at.before + key.key + " = " + v + " " + at.after;
            EXPECT_EQ(compile(text), "no fatal error") << f.file << ":\n" << text;
          }
          EXPECT_EQ(log.text().find("warning"), std::string::npos) << log.text();
          for (const std::string& v : bad) {
            const std::string text = at.before + key.key + " = " + v + " " + at.after;
            const std::string message = compile(text);
            const std::string first = message.substr(0, message.find('\n'));
            EXPECT_EQ(first.rfind(name, 0), 0u) << f.file << ":\n" << text << "\n" << message;
          }
          log.clear();
          // Beside the key itself, which may be required.
          const std::string typo = at.before + key.key + " = " + good[0] + " " + key.key + "_typo = 1 " + at.after;
          if (std::string(at.format) == "package") {
            // A package's keys are the resource types: one that is none would load nothing it lists.
            const std::string message = compile(typo);
            EXPECT_EQ(message.rfind(std::string(f.file) + ": \"" + key.key + "_typo\" is no resource type", 0), 0u)
                << typo << "\n" << message;
          } else {
            EXPECT_EQ(compile(typo), "no fatal error") << f.file << ":\n" << typo;
            EXPECT_NE(log.text().find(name + "_typo is no key of a"), std::string::npos) << typo << "\n" << log.text();
          }
          // A required member of a kind's table, left out, is refused naming the object and the key.
          if (at.type && std::string(key.default_words) == "required" && std::string(key.key) != "type") {
            const std::string message = compile(at.before + at.after);
            const std::string object = std::string(f.file) + ": " + at.path.substr(0, at.path.size() - 1);
            EXPECT_EQ(message.substr(0, message.find('\n')), object + " has no \"" + key.key + "\"")
                << f.file << ":\n" << at.before + at.after << "\n" << message;
          }
        },
        members);
  }
  EXPECT_GT(keys, 60u);
}

// The reference is what its generator writes from its template and the compilers' key tables, and
// the template places every table: a key added to a table, or a word of it changed, fails this
// until the file is written again (the build's target data_formats_reference).
TEST_F(DataFormatsReferenceTest, TheReferenceIsWhatItsGeneratorWrites) {
  std::string error;
  const std::string written = data_formats::generate(read_reference(DATA_FORMATS_TEMPLATE), error);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(written == read_reference(DATA_FORMATS_REFERENCE))
      << "docs/data-formats.md differs from what its generator writes: build the target data_formats_reference";
  // A line naming a table none has, and a table no line places, are refused by name.
  data_formats::generate("{{keys no such format}}\n", error);
  EXPECT_EQ(error, "\"{{keys no such format}}\" names no key table");
  error.clear();
  data_formats::generate("{{keys settings}}\n", error);
  EXPECT_NE(error.find("no line places the key tables of: settings \"win32\""), std::string::npos) << error;
}

}  // namespace
}  // namespace tundra
