/*
 * Checks the fatal messages raised when a config value is used as something it is not, through the
 * accessors of DynamicConfigValue and through the source_reading helpers. A SourceName ties a file
 * name to a root value for as long as it lives. While one is alive, a failed access to a value
 * inside that tree is reported with the file, the path to the value and the kind wanted, ahead of
 * the broken rule. The tests parse a tree, name its root, misuse a value and compare the whole
 * message.
 */
#include "foundation/config/source_reading.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "foundation/config/simplified_json.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class SourceReadingTest : public test::TracedTest {
protected:
  // The reader takes a begin and an end pointer; strlen leaves the terminating zero outside the
  // range.
  void parse(DynamicConfigValue& v, const char* text) { parse_simplified_json(text, text + strlen(text), v); }
};

// A misuse of a value of a named source names the file, the value's place (member keys, element
// numbers from 1) and what was wanted, then the broken rule; every way of reading is covered.
TEST_F(SourceReadingTest, MisusesInANamedSourceAreReportedInItsWords) {
  DynamicConfigValue root(allocator);
  parse(root, "lights = { spot = { type = 2 color = [1 \"x\"] on = true } }\n"
              "layers = [ { states = [ { name = \"idle\" } ] } ]\n"
              "scale = 1.5 name = \"a long name that goes on and on and on and on and on and on and on\"");
  const SourceName named("scene/lamp.unit", root);
  // Reading through a const reference picks the accessor that is fatal on an absent member. The
  // last case goes through the non-const root instead, where the broken rule is is_nil(), since
  // only a null could turn into an object there.
  const DynamicConfigValue& r = root;
  // This and state have to be references into the tree: a copy belongs to no named source and
  // would be reported without its place.
  const DynamicConfigValue& spot = r["lights"]["spot"];
  const DynamicConfigValue& state = r["layers"][0u]["states"][0u];
  // Indices in the code start at 0 but places in the report at 1, so [1u] on color is reported as
  // color[2], and asking for [5u] wants element 6. The same rule can come with different words:
  // to_float and to_integer both break is_integer(), yet one wants a number and the other a whole
  // number. A long string is cut and ends in dots.
  const struct {
    std::function<void()> misuse;
    const char* report;
  } cases[] = {
      {[&] { spot["type"].to_string(); },
       "scene/lamp.unit: lights.spot.type is the number 2, where a string is wanted\nAssertion failed: is_string()\n"},
      {[&] { spot["node"]; }, "scene/lamp.unit: lights.spot has no \"node\"\nAssertion failed: is_object() && _object.has(s)\n"},
      {[&] { r["cameras"]; }, "scene/lamp.unit has no \"cameras\"\nAssertion failed: is_object() && _object.has(s)\n"},
      {[&] { spot["color"][2u]; },
       "scene/lamp.unit: lights.spot.color has 2 elements, where element 3 is wanted\nAssertion failed: is_array() && "
       "i < size()\n"},
      {[&] { spot["color"][1u].to_float(); },
       "scene/lamp.unit: lights.spot.color[2] is the string \"x\", where a number is wanted\nAssertion failed: "
       "is_integer()\n"},
      {[&] { spot["on"].to_integer(); },
       "scene/lamp.unit: lights.spot.on is true, where a whole number is wanted\nAssertion failed: is_integer()\n"},
      {[&] { r["scale"].to_bool(); },
       "scene/lamp.unit: scale is the number 1.5, where true or false is wanted\nAssertion failed: is_bool()\n"},
      {[&] { r["name"].size(); },
       "scene/lamp.unit: name is the string \"a long name that goes on and on and on and on and on and on ...\", "
       "where an array is wanted\nAssertion failed: is_array()\n"},
      {[&] { r["lights"].size(); }, "scene/lamp.unit: lights is an object, where an array is wanted\nAssertion failed: is_array()\n"},
      {[&] { r["layers"].begin(); },
       "scene/lamp.unit: layers is an array, where an object is wanted\nAssertion failed: is_object() || is_nil()\n"},
      {[&] { r["layers"][0u]["states"][5u]; },
       "scene/lamp.unit: layers[1].states has 1 elements, where element 6 is wanted\nAssertion failed: is_array() && i "
       "< size()\n"},
      {[&] { source_reading::string_member(state, "animation"); },
       "scene/lamp.unit: layers[1].states[1] has no \"animation\"\nAssertion failed: m != nullptr\n"},
      {[&] { source_reading::member(r["scale"], "x"); },
       "scene/lamp.unit: scale is the number 1.5, where an object is wanted\nAssertion failed: v.is_nil()\n"},
      {[&] { source_reading::for_each_element(&spot, [](const DynamicConfigValue&) {}); },
       "scene/lamp.unit: lights.spot is an object, where an array is wanted\nAssertion failed: v->is_nil()\n"},
      {[&] { root["scale"]["x"]; },
       "scene/lamp.unit: scale is the number 1.5, where an object is wanted\nAssertion failed: is_nil()\n"},
  };
  for (const auto& c : cases)
    EXPECT_FATAL(c.misuse(), c.report);
}

// Trees named at once are searched newest first; a value in no named tree (a copy, or after its
// name is gone) is reported by the rule alone.
TEST_F(SourceReadingTest, OnlyValuesOfNamedTreesAreReportedWithTheirPlace) {
  DynamicConfigValue unit(allocator), physics(allocator);
  parse(unit, "a = 1");
  parse(physics, "actors = [ { name = 2 } ]");
  // Points into physics, which outlives the block below, so the same reference can be misused
  // again once the names are gone.
  const DynamicConfigValue& actor = static_cast<const DynamicConfigValue&>(physics)["actors"][0u];
  {
    const SourceName unit_name("u.unit", unit);
    // Named last, so it is searched first. The misuse of a value in unit then shows that the
    // search goes on to the older name when the newest tree does not hold the value.
    const SourceName physics_name("u.physics", physics);
    EXPECT_FATAL(actor["name"].to_string(),
                 "u.physics: actors[1].name is the number 2, where a string is wanted\nAssertion failed: is_string()\n");
    EXPECT_FATAL(static_cast<const DynamicConfigValue&>(unit)["a"].to_string(),
                 "u.unit: a is the number 1, where a string is wanted\nAssertion failed: is_string()\n");
    // Equal in content but a separate value outside the physics tree, so no place can be given
    // although both names are still alive.
    const DynamicConfigValue copy(actor);
    EXPECT_FATAL(copy["name"].to_string(), "Assertion failed: is_string()\n");
  }
  // Same value and same misuse as the first one in the block; only the end of its SourceName makes
  // the file and place disappear.
  EXPECT_FATAL(actor["name"].to_string(), "Assertion failed: is_string()\n");
}

}  // namespace
}  // namespace tundra
