// The numbers the references state (README.md, docs/lua-api.md, docs/data-formats.md) of ports,
// budgets and limits are the numbers the code holds: each is read from the reference's text and
// compared with the constant that the code, and the tests of the code at that limit, use. A
// number changed on one side only fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "application/application.h"
#include "application/gui/gui.h"
#include "application/particle/particle_world.h"
#include "application/particle/simulators.h"
#include "application/rendering/resource_generator/deferred_shading.h"
#include "application/script/lua_environment.h"
#include "application/script/script_names.h"
#include "application/termination_watchdog.h"
#include "application/world/unit_reference.h"
#include "engine/physics/physics_rules.h"
#include "engine/renderer/line_object.h"
#include "engine/scene/scene_graph.h"
#include "foundation/error/repeated_reports.h"
#include "foundation/network/console_server.h"

namespace tundra {
namespace {

// Reads the whole file into one string. A path that cannot be opened raises no error: the stream
// iterator is then at its end at once and the result is an empty string, so callers have to tell a
// missing file by its emptiness.
std::string read_text(const char* path) {
  // Binary mode keeps the line ends as they are in the file. The rows that the physics test looks
  // for end in a bare line feed, so they match only text stored that way.
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(ReferenceNumbersTest, AreTheCodes) {
  const std::string readme = read_text(README_PATH), lua_api = read_text(LUA_API_REFERENCE),
                    data_formats = read_text(DATA_FORMATS_REFERENCE);
  // Stops the test here, since an unreadable reference would otherwise show up as one failed
  // pattern for each of its rows, hiding the cause.
  ASSERT_FALSE(readme.empty() || lua_api.empty() || data_formats.empty());
  // Only a pattern's first match in its text is compared, so a pattern needs enough of the
  // surrounding words to fit one place, and a number stated in several places needs a row for
  // each. Where a phrase holds two numbers, two rows share it and each captures one: "-(\\d+) to
  // \\d+" checks the lower end, "-\\d+ to (\\d+)" the upper.
  const struct {
    // Refers to one of the three strings above, which live as long as the table. The match results
    // point into that text too.
    const std::string& text;
    const char* pattern;  // its group 1 is the number, digits with or without thousands' commas
    // The value in the unit the reference uses. Byte limits are shifted by 20 to whole mebibytes,
    // so 67,108,864 would be compared as 64, and the rows for temporaries expect one less than the
    // constant.
    f64 code;
  } numbers[] = {
      {readme, "\\| (\\d+) \\| the running program's console", CONSOLE_PORT},
      {readme, "\\| (\\d+) \\| the console of a compile", COMPILE_CONSOLE_PORT},
      {readme, "\\| \\d+ \\| the console of a compile \\((\\d+) with `-continue`", CONSOLE_PORT},
      {readme, "127\\.0\\.0\\.1, port (\\d+) \\(", COMPILE_CONSOLE_PORT},
      {data_formats, "\\| \"console_port\" \\| [^|]* \\| (\\d+) \\|", CONSOLE_PORT},
      {readme, "\\| text from the console or the debugger \\| (\\d+) s of", LuaEnvironment::TEXT_BUDGET_SECONDS},
      {readme, "or (\\d+) s by the clock when it mostly waits",
       LuaEnvironment::TEXT_BUDGET_SECONDS * LuaEnvironment::WALL_SECONDS_PER_BUDGET_SECOND},
      {readme, "\"stopped after (\\d+) s \\(", LuaEnvironment::TEXT_BUDGET_SECONDS},
      {readme, "\\| the game's `shutdown` \\| (\\d+) s", LuaEnvironment::SHUTDOWN_BUDGET_SECONDS},
      {readme, "processor time, or (\\d+) s by the clock, whichever comes first", LuaEnvironment::SHUTDOWN_WALL_SECONDS},
      {readme, "when it has not ended (\\d+) s\\s+after the request", TerminationWatchdog::GRACE_SECONDS},
      {readme, "\\((\\d+) MB by default\\)", f64(LuaEnvironment::DEFAULT_MEMORY_LIMIT >> 20)},
      {lua_api, "\\((\\d+) MB by default\\)", f64(LuaEnvironment::DEFAULT_MEMORY_LIMIT >> 20)},
      {data_formats, "\\| \"lua_memory_limit_mb\" \\| [^|]* \\| (\\d+) \\|", f64(LuaEnvironment::DEFAULT_MEMORY_LIMIT >> 20)},
      {readme, "\\| a console line \\| ([\\d,]+) bytes with its line feed", ConsoleConnection::MAX_LINE_LENGTH},
      {readme, "nested at most (\\d+) deep", ConsoleConnection::MAX_NESTING},
      {readme, "\\| math temporaries \\| ([\\d,]+) of each kind", MAX_TEMP_VECTOR3 - 1},
      {lua_api, "At most ([\\d,]+) temporaries of each kind", MAX_TEMP_VECTOR3 - 1},
      {readme, "\\| units \\| ([\\d,]+) unit references", UnitReference::MAX_UNITS},
      {readme, "a script makes \\| no limit, but at (\\d+) live worlds", Application::WORLDS_TOLD},
      {readme, "live worlds and at (\\d+) live packages", Application::PACKAGES_TOLD},
      {lua_api, "all (\\d+) unit references are taken", UnitReference::MAX_UNITS},
      {readme, "\\| names scripts pass [^|]*\\| the first ([\\d,]+) different ones", MAX_SCRIPT_NAMES},
      {readme, "different ones, ([\\d,]+) bytes of text together", MAX_SCRIPT_NAME_BYTES},
      {readme, "\\| a unit's scene \\| (\\d+) nodes", SceneGraph::MAX_NODES},
      {data_formats, "A scene holds at most (\\d+) nodes", SceneGraph::MAX_NODES},
      {readme, "\\| a particle trail \\(\"trail_spawn\"\\) \\| ([\\d,]+) particles per update",
       simulators::MAX_TRAIL_SPAWNS},
      {readme, "\\| a gui \\| ([\\d,]+) characters and rectangles", Gui::MAX_QUADS},
      {readme, "\\| particle effects running at once \\| (\\d+) MiB", f64(ParticleWorld::MAX_STORAGE_BYTES >> 20)},
      {lua_api, "hold at most (\\d+) MiB for their particles", f64(ParticleWorld::MAX_STORAGE_BYTES >> 20)},
      {readme, "\\| debug lines \\| ([\\d,]+) in all line objects", LineObject::MAX_LINES},
      {lua_api, "hold at most ([\\d,]+) lines together", LineObject::MAX_LINES},
      {lua_api, "A gui draws at most (\\d+) characters and rectangles", Gui::MAX_QUADS},
      {readme, "deferred shading draws the first (\\d+) lights in view", resource_generator::DeferredShading::MAX_LIGHTS},
      {readme, "beyond -(\\d+) to \\d+ have no draw order", MAX_GUI_LAYER},
      {readme, "beyond -\\d+ to (\\d+) have no draw order", MAX_GUI_LAYER},
      {lua_api, "only -(\\d+) to \\d+ have an order of their own", MAX_GUI_LAYER},
      {lua_api, "only -\\d+ to (\\d+) have an order of their own", MAX_GUI_LAYER},
      {readme, "\\| reports that repeat \\| an error or warning that comes again within (\\d+) s",
       RepeatedReports::WINDOW_SECONDS},
      {readme, "\\| reports that repeat \\|[^|]* a line each (\\d+) s at most", RepeatedReports::WINDOW_SECONDS},
      {readme, "one logged less than (\\d+) s before \\(the same level", RepeatedReports::WINDOW_SECONDS},
      {readme, "\\| reports that repeat \\|[^|]*\\. (\\d+) different ones are counted at once", RepeatedReports::SLOTS},
      {readme, "\\| reports that repeat \\|[^|]*into the scripts, (\\d+) different texts of callback errors",
       LuaEnvironment::REPEATED_ERROR_TEXTS},
      {lua_api, "Past (\\d+) different texts in one", LuaEnvironment::REPEATED_ERROR_TEXTS},
      {lua_api, "errors of (\\d+) other texts before it", LuaEnvironment::REPEATED_ERROR_TEXTS},
  };
  // The three kinds of temporaries share the one limit the references give.
  EXPECT_EQ(MAX_TEMP_QUATERNION, MAX_TEMP_VECTOR3);
  EXPECT_EQ(MAX_TEMP_MATRIX4X4, MAX_TEMP_VECTOR3);
  for (const auto& n : numbers) {
    std::smatch m;
    // A sentence that was reworded counts as a failure as well, so a row cannot silently stop
    // checking its number.
    if (!std::regex_search(n.text, m, std::regex(n.pattern))) {
      ADD_FAILURE() << "the reference states nothing that matches " << n.pattern;
      // Without a match group 1 is empty, and std::stod would throw on the empty string and end
      // the test before the remaining rows are tried.
      continue;
    }
    // std::stod stops at the first character that is not part of a number: "8,191" would be read
    // as 8. With the commas dropped it is "8191".
    std::string digits;
    for (char c : m[1].str())
      if (c != ',')
        digits += c;
    // Exact comparison of floating-point values works here because both sides are whole numbers
    // small enough to be held exactly. A minus sign stays outside the group, so a lower end of -N
    // is compared as N.
    EXPECT_EQ(std::stod(digits), n.code) << n.pattern << ": the reference says " << m[1] << ", the code " << n.code;
  }
}

// The table of the ranges the physics world takes is the compilers' and the checks' own list.
TEST(ReferenceNumbersTest, ThePhysicsRangesAreTheRulesTheCodeChecks) {
  const std::string data_formats = read_text(DATA_FORMATS_REFERENCE);
  u32 count = 0;
  const physics_rules::Rule* rules = physics_rules::rules(count);
  // With no rules the loop below would run zero times and the test would pass without comparing
  // anything.
  ASSERT_GT(count, 0u);
  for (u32 i = 0; i < count; ++i) {
    // Builds the table row as the reference must spell it, with single spaces around each cell:
    // entry "a", key "b" and range "c" give "| a | b | c |" and a line feed. Columns padded for
    // alignment would not be found.
    const std::string row =
        std::string("| ") + rules[i].entry + " | " + rules[i].key + " | " + rules[i].range + " |\n";
    // Does not stop at the first missing row, so one run lists every rule whose row is absent or
    // differs.
    EXPECT_NE(data_formats.find(row), std::string::npos) << row;
  }
}

}  // namespace
}  // namespace tundra
