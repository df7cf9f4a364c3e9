// Broadphase and AI.find_intersecting_units over units of the unit world fixture.
#include "application/script/interface/if_ai.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/application/script/interface/scripted_world.h"

namespace tundra {
namespace {

// The AI modules and a unit resource "crate"; `spawn` places units and names them in Lua.
class AiInterfaceTest : public test::ScriptedWorldTest {
protected:
  AiInterfaceTest() {
    load_ai_interface(*env);
    box_unit("crate");
  }
  Unit* spawn(const char* name, f32 x, f32 y, f32 z) {
    Unit* u = w->spawn_unit(IdString64("crate"), translation(x, y, z));
    set_unit_global(name, *u);
    return u;
  }
};

// Query answers nearest first by the distance between centres, whatever the radii, into the
// caller's table, leaving its later entries; unit references come back, also of a unit destroyed
// without being removed.
TEST_F(AiInterfaceTest, QueryFillsTheTableNearestFirst) {
  spawn("a", 0, 0, 0);
  spawn("b", 0, 0, 0);
  Unit* c = spawn("c", 0, 0, 0);
  spawn("d", 0, 0, 0);
  ASSERT_EQ(run(R"(
    bp = Broadphase(2, 100)
    ids = {bp:add(a, Vector3(1.5, 0, 0), 0.6), bp:add(b, Vector3(0, 0, 0.5), 2), bp:add(c, Vector3(0, 1, 0), 1),
           bp:add(d, Vector3(30, 0, 0), 2)}
    function names(t, n)
      local s = {}
      for i = 1, n do
        local v = t[i]
        s[i] = v == a and 'a' or v == b and 'b' or v == c and 'c' or v == d and 'd' or tostring(v)
      end
      return table.concat(s, ' ')
    end
    out = {1, 2, 3, 4, 5}
    n = bp:query(Vector3(0, 0, 0), 1, out))"),
            "ok");
  EXPECT_EQ(eval("n .. ': ' .. names(out, 5)"), "3: b c a 4 5");
  EXPECT_EQ(eval("table.concat(ids, ' ')"), "0 1 2 3");
  // Moved next to the centre, a comes first; removed, d is gone.
  ASSERT_EQ(run("bp:move(ids[1], Vector3(0.1, 0, 0)) bp:move(ids[4], Vector3(0, 0, 0.2)) bp:remove(ids[4])"), "ok");
  EXPECT_EQ(eval("bp:query(Vector3(0, 0, 0), 1, out) .. ': ' .. names(out, 5)"), "3: a b c 4 5");
  w->destroy_unit(c);
  EXPECT_EQ(eval("bp:query(Vector3(0, 1, 0), 0.5, out) .. ': ' .. names(out, 1)"), "3: c");
  EXPECT_EQ(eval("out[1]"), "[Unit (deleted)]");
  EXPECT_EQ(eval("bp:query(Vector3(100, 100, 0), 1, {})"), "0");
}

TEST_F(AiInterfaceTest, BadBroadphaseArgumentsAreLuaErrors) {
  Unit* gone = spawn("gone", 0, 0, 0);
  w->destroy_unit(gone);
  spawn("a", 0, 0, 0);
  ASSERT_EQ(run("bp = Broadphase(2, 100) id = bp:add(a, Vector3(0, 0, 0), 1)"), "ok");
  const struct {
    const char* code;
    const char* error;
  } cases[] = {
      {"Broadphase('x', 10)", "bad argument #1 to 'Broadphase' (number expected, got string)"},
      {"Broadphase(2)", "bad argument #2 to 'Broadphase' (number expected, got no value)"},
      {"Broadphase(-1, 10)", "bad argument #1 to 'Broadphase' (positive finite maximum radius expected)"},
      {"Broadphase(0/0, 10)", "bad argument #1 to 'Broadphase' (positive finite maximum radius expected)"},
      // Positive as a double, none as the float the broadphase keeps.
      {"Broadphase(1e-50, 0)", "bad argument #1 to 'Broadphase' (positive finite maximum radius expected)"},
      {"Broadphase(2, -5)", "bad argument #2 to 'Broadphase' (expected item count outside [0, 1e9])"},
      {"Broadphase.add(bp, gone, Vector3(0, 0, 0), 1)", "Accessing a deleted unit."},
      {"Broadphase.add(bp, a, Vector3(0, 0, 0), 2.5)", "bad argument #4 to 'Broadphase.add' (radius 2.5 outside [0, 2])"},
      {"Broadphase.add(bp, a, Vector3(0, 0, 0), -1)", "bad argument #4 to 'Broadphase.add' (radius -1 outside [0, 2])"},
      {"Broadphase.add(bp, a, Vector3(0/0, 0, 0), 1)", "bad argument #3 to 'Broadphase.add' (finite Vector3 expected)"},
      {"Broadphase.add(Broadphase(1e-30, 10), a, Vector3(1e10, 0, 0), 0)",
       "bad argument #3 to 'Broadphase.add' (position out of the broadphase's reach)"},
      {"Broadphase.add(bp, a, 1, 1)", "bad argument #3 to 'Broadphase.add' (Vector3 expected, got number)"},
      {"Broadphase.add(bp, Vector3(0, 0, 0), Vector3(0, 0, 0), 1)", "bad argument #2 to 'Broadphase.add' (Unit expected, got Vector3)"},
      {"Broadphase.move(bp, id + 1, Vector3(0, 0, 0))", "bad argument #2 to 'Broadphase.move' (no item 1 in the broadphase)"},
      {"Broadphase.move(bp, -1, Vector3(0, 0, 0))", "bad argument #2 to 'Broadphase.move' (no item -1 in the broadphase)"},
      {"Broadphase.move(bp, 0.5, Vector3(0, 0, 0))", "bad argument #2 to 'Broadphase.move' (no item 0.5 in the broadphase)"},
      {"Broadphase.move(bp, id, Vector3(0, 1/0, 0))", "bad argument #3 to 'Broadphase.move' (finite Vector3 expected)"},
      {"Broadphase.remove(bp, 7)", "bad argument #2 to 'Broadphase.remove' (no item 7 in the broadphase)"},
      {"Broadphase.query(bp, Vector3(0, 0, 0), 1, 5)", "bad argument #4 to 'Broadphase.query' (table expected, got number)"},
      {"Broadphase.query(bp, Vector3(0, 0, 0), 1)", "bad argument #4 to 'Broadphase.query' (table expected, got no value)"},
      {"Broadphase.query(bp, Vector3(0, 0, 0), 3, {})", "bad argument #3 to 'Broadphase.query' (radius 3 outside [0, 2])"},
      {"Broadphase.query(a, Vector3(0, 0, 0), 1, {})", "bad argument #1 to 'Broadphase.query' (Broadphase expected, got userdata)"},
      {"Broadphase.remove(bp, id) Broadphase.remove(bp, id)", "bad argument #2 to 'Broadphase.remove' (no item 0 in the broadphase)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.code), c.error) << c.code;
}

// Dropped handles are destroyed by a full collection; one finalised by hand is refused after.
TEST_F(AiInterfaceTest, CollectionDestroysBroadphases) {
  spawn("a", 0, 0, 0);
  const u32 memory = default_allocator()->total_allocated();
  ASSERT_EQ(run("do local bp = Broadphase(1, 10000) for i = 1, 100 do bp:add(a, Vector3(i, i, 0), 1) end end"), "ok");
  EXPECT_GT(default_allocator()->total_allocated(), memory);
  ASSERT_EQ(run("collectgarbage('collect')"), "ok");
  EXPECT_EQ(default_allocator()->total_allocated(), memory);
  ASSERT_EQ(run("bp = Broadphase(1, 10) bp:add(a, Vector3(0, 0, 0), 1) Broadphase.__gc(bp) Broadphase.__gc(bp)"), "ok");
  EXPECT_EQ(default_allocator()->total_allocated(), memory);
  EXPECT_EQ(run("Broadphase.add(bp, a, Vector3(0, 0, 0), 1)"), "bad argument #1 to 'Broadphase.add' (the Broadphase was freed)");
}

// Pairs of units whose spheres may touch, by zero-based position, swept along the larger of the
// x and y extents of the units' root positions.
TEST_F(AiInterfaceTest, IntersectingUnitsComeAsZeroBasedPairs) {
  spawn("a", 0, 0, 0);
  spawn("b", 0, 0, 0);
  spawn("c", 0.5, 4.5, 0);
  spawn("d", 0, 3, 0);
  spawn("e", 0.2, 1.2, 0);
  ASSERT_EQ(run("function pairs_of(t) local s = {} for i, v in ipairs(t) do s[i] = v end return table.concat(s, ' ') end"),
            "ok");
  const struct {
    const char* units;
    f32 radius;
    const char* pairs;
  } cases[] = {
      {"{}", 1, ""},
      {"{a}", 1, ""},
      {"{a, b}", 1, "0 1"},
      {"{a, b}", 0, ""},
      // Spread along y: swept along y, pairs in ascending y of their first unit (a sweep along x
      // would give d before e).
      {"{c, d, e, a}", 1, "3 2 2 1 1 0"},
      {"{c, d, e, a}", 0.7, "3 2"},
  };
  for (const auto& c : cases) {
    const std::string code = std::string("pairs_of(AI.find_intersecting_units(") + c.units + ", " +
                             std::to_string(c.radius) + "))";
    EXPECT_EQ(eval(code), c.pairs) << code;
  }
  Unit* gone = spawn("gone", 0, 0, 0);
  w->destroy_unit(gone);
  EXPECT_EQ(run("AI.find_intersecting_units({a, gone}, 1)"), "Accessing a deleted unit.");
  EXPECT_EQ(run("AI.find_intersecting_units({a, 1}, 1)"),
            "bad argument #1 to 'AI.find_intersecting_units' (element 2: Unit expected, got number)");
  EXPECT_EQ(run("AI.find_intersecting_units({a}, 0/0)"),
            "bad argument #2 to 'AI.find_intersecting_units' (finite non-negative radius expected)");
  EXPECT_EQ(run("AI.find_intersecting_units(a, 1)"),
            "bad argument #1 to 'AI.find_intersecting_units' (table expected, got userdata)");
}

}  // namespace
}  // namespace tundra
