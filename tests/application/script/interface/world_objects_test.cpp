// The "World", "Camera", "Light", "LineObject", "Viewport" and "Material" modules over the
// Application on the sample.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "application/gui/gui.h"
#include "application/gui/gui_world.h"
#include "application/particle/particle_world.h"
#include "application/sound/sound_world.h"
#include "engine/material/material.h"
#include "engine/renderer/line_object.h"
#include "engine/renderer/render_object.h"
#include "engine/renderer/viewport.h"
#include "tests/application/script/interface/world_interface_fixture.h"

namespace tundra::test {
namespace {

using WorldObjectsTest = WorldInterfaceTest;

// Flattens the sixteen floats in storage order, the order in which the fixture's values() gives a
// matrix from a script, so the two lists can be compared directly. The translation is in elements
// 12 to 14.
std::vector<f64> matrix(const Matrix4x4& m) { return std::vector<f64>(m.v, m.v + 16); }
const std::vector<f64> IDENTITY = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

::testing::AssertionResult near(const std::vector<f64>& got, const std::vector<f64>& want) {
  // Lists of different lengths are unequal from the start, and the loop condition then stops
  // before its first pass, so neither list is read past its end.
  bool same = got.size() == want.size();
  // The tolerance is 1e-5 for wanted values up to 1 in size and grows with larger ones: for a
  // wanted 7 it is 7e-5. A NaN on either side fails, since its comparison is false.
  for (size_t i = 0; same && i < got.size(); ++i)
    same = std::fabs(got[i] - want[i]) <= 1e-5 * std::fmax(1.0, std::fabs(want[i]));
  if (same)
    return ::testing::AssertionSuccess();
  // Both lists are written out whole, because EXPECT_TRUE on a plain bool would only report false
  // and not which element differs.
  std::string text = "got";
  for (f64 v : got)
    text += " " + std::to_string(v);
  text += ", want";
  for (f64 v : want)
    text += " " + std::to_string(v);
  return ::testing::AssertionFailure() << text;
}

// Spawning with a name only places the unit at the origin unrotated, with a position at that
// position, with a rotation too by the quaternion's matrix; units lists them in spawn order and a
// destroyed unit drops out. Names not loaded, non-finite positions and a fourth argument that is
// no Quaternion are refused before anything is made.
TEST_F(WorldObjectsTest, SpawnUnitFormsAndUnitOrder) {
  // start() has to come first: it makes the environment, the Lua state and the global `w` that the
  // chunks and helpers below rely on.
  Application& app = start();
  // A failing Lua assert comes back from run() as an error text, so the comparison with "ok" also
  // covers the conditions inside the chunk. The globals it sets stay for the later chunks.
  ASSERT_EQ(run("assert(#World.units(w) == 0)\n"
                "a = World.spawn_unit(w, 'characters/arm')\n"
                "b = World.spawn_unit(w, 'characters/arm', Vector3(1, 2, 3))\n"
                "c = World.spawn_unit(w, 'characters/arm', Vector3(1, 2, 3), Quaternion(Vector3(0, 0, 1), 1.5707963))"),
            "ok");
  // The unit is looked up by its global at each call and its root, node 0, is read then, so the
  // result is the pose at that moment.
  const auto root = [&](const char* name) { return matrix(unit(name)->_scene_graph.world[0]); };
  Unit& a = *unit("a");
  // The arm's root node lies where its resource puts it; each spawn moves it by the spawn pose.
  const Matrix4x4 rest = a._scene_graph.world[0];
  std::vector<f64> moved = matrix(rest);
  // The spawn without rotation only adds to the translation; the other elements must equal those
  // of the unit spawned at the origin.
  moved[12] += 1, moved[13] += 2, moved[14] += 3;
  EXPECT_TRUE(near(root("b"), moved));
  // A quarter turn about z takes x to y.
  Matrix4x4 turned = rest;
  // Each row (x, y, z, w) becomes (-y, x, z, w), so a row that starts 1, 0 turns into 0, 1. Row 3,
  // the root's own offset, is turned as well.
  for (int r = 0; r < 4; ++r) {
    const f32 x = rest.v[4 * r], y = rest.v[4 * r + 1];
    turned.v[4 * r] = -y;
    turned.v[4 * r + 1] = x;
  }
  // The spawn position is added after the turn. Added before it, (1, 2, 3) would be turned too and
  // contribute (-2, 1, 3).
  turned.v[12] += 1, turned.v[13] += 2, turned.v[14] += 3;
  EXPECT_TRUE(near(root("c"), matrix(turned)));

  // The list is fetched again after the destroy. The survivors close up and keep their order, so c
  // moves from third place to second.
  ASSERT_EQ(run("list = World.units(w)\n"
                "assert(#list == 3 and list[1] == a and list[2] == b and list[3] == c)\n"
                "World.destroy_unit(w, b)\n"
                "list = World.units(w)\n"
                "assert(#list == 2 and list[1] == a and list[2] == c)"),
            "ok");
  // Taken after b is destroyed, so it counts a and c. The refused calls below must leave this
  // number as it is.
  const u32 units = world("w")->units().size();
  // The argument numbers in the messages count the world as #1, so the unit name is #2, the
  // position #3 and the rotation #4.
  const struct {
    const char* code;
    const char* error;
  } errors[] = {
      {"World.destroy_unit(w, b)", "bad argument #2 to 'World.destroy_unit' (Accessing a deleted unit.)"},
      {"World.spawn_unit(w, 'no/such')", "bad argument #2 to 'World.spawn_unit' (unit 'no/such' is not loaded)"},
      {"World.spawn_unit(w, 'characters/arm', Vector3(1, 2, 3), Vector3(1, 2, 3))",
       "bad argument #4 to 'World.spawn_unit' (Quaternion expected, got Vector3)"},
      {"World.spawn_unit(w, 'characters/arm', Vector3(0/0, 0, 0))",
       "bad argument #3 to 'World.spawn_unit' (Vector3 is not finite)"},
      {"World.spawn_unit(w, 5)", "bad argument #2 to 'World.spawn_unit' (string expected, got number)"},
      {"other = Application.new_world() World.destroy_unit(other, a)",
       "bad argument #2 to 'World.destroy_unit' (the unit is not one of this world's)"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(run(e.code), e.error) << e.code;
  // A spawn that made its unit before checking its arguments would show up here as a larger count,
  // and a destroy through the wrong world could show up as a smaller one.
  EXPECT_EQ(world("w")->units().size(), units);
  EXPECT_TRUE(app.update());
}

// Line objects draw what the same calls in C++ draw, with the default counts where they are left
// out; a call with more arguments than the shape takes draws nothing. Counts outside 1 to 1024
// and points that are not finite are refused before anything is drawn.
TEST_F(WorldObjectsTest, LineObjectsDrawLikeTheirCppCallsAndCheckTheirArguments) {
  start();
  // The line object, the colour and the two vectors are kept as globals because the code in both
  // tables below uses them by name.
  ASSERT_EQ(run("lines = World.create_line_object(w)\n"
                "red = Color(255, 0, 0)\n"
                "o, n = Vector3(1, 2, 3), Vector3(0, 0, 1)"),
            "ok");
  LineObject* lines = nullptr;
  lua_getglobal(L, "lines");
  // This is the object the script draws into, so the lines made by each script call can be read
  // from C++ without a further call.
  lines = LuaStack(L, 0).get_pointer<LineObject>(-1);
  lua_pop(L, 1);
  ASSERT_NE(lines, nullptr);
  // Color(255, 0, 0) has to pack to this value: full red, no green or blue, and full alpha
  // although the script gives none.
  const u32 red = 0xffff0000;
  const Vector3 o = {1, 2, 3}, n = {0, 0, 1};
  // The matrix that from_quaternion_position gives for no rotation and the position o, with o in
  // elements 12 to 14.
  Matrix4x4 pose = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}};
  // Each row pairs a script call with the C++ call that must draw the same lines. Where the script
  // leaves counts out, the C++ side spells out the defaults: 20 for a circle, 20 and 2 for both
  // spheres, 20 and 10 for a capsule. Of the capsule counts 8, 4, 3 only 8 and 3 appear on the C++
  // side. An empty function means that nothing may be drawn.
  const struct {
    const char* code;
    std::function<void(LineObject&)> same;
  } draws[] = {
      {"add_line(lines, red, o, n)", [&](LineObject& l) { l.add_line(red, o, n); }},
      {"add_circle(lines, red, o, 2, n)", [&](LineObject& l) { l.add_circle(red, o, 2, n, 20); }},
      {"add_circle(lines, red, o, 2, n, 7)", [&](LineObject& l) { l.add_circle(red, o, 2, n, 7); }},
      {"add_sphere(lines, red, o, 2)", [&](LineObject& l) { l.add_sphere(red, o, 2, 20, 2); }},
      {"add_sphere(lines, red, o, 2, 6)", [&](LineObject& l) { l.add_sphere(red, o, 2, 6, 2); }},
      {"add_sphere(lines, red, o, 2, 6, 3)", [&](LineObject& l) { l.add_sphere(red, o, 2, 6, 3); }},
      {"add_sphere(lines, red, o, 2, 6, 3, 1)", [&](LineObject&) {}},
      {"add_half_sphere(lines, red, o, 2, n)", [&](LineObject& l) { l.add_half_sphere(red, o, 2, n, 20, 2); }},
      {"add_half_sphere(lines, red, o, 2, n, 5, 4)", [&](LineObject& l) { l.add_half_sphere(red, o, 2, n, 5, 4); }},
      {"add_half_sphere(lines, red, o, 2, n, 5, 4, 1)", [&](LineObject&) {}},
      {"add_box(lines, red, Matrix4x4.from_quaternion_position(Quaternion.identity(), o), n)", [&](LineObject& l) { l.add_box(red, pose, n); }},
      {"add_capsule(lines, red, o, n, 1)", [&](LineObject& l) { l.add_capsule(red, o, n, 1, 20, 10); }},
      {"add_capsule(lines, red, o, n, 1, 8, 4, 3)", [&](LineObject& l) { l.add_capsule(red, o, n, 1, 8, 3); }},
      {"add_capsule(lines, red, o, n, 1, 8, 4, 3, 1)", [&](LineObject&) {}},
  };
  for (const auto& d : draws) {
    // The reset comes before each shape, since lines add up in the object and those of the row
    // before would spoil the count.
    EXPECT_EQ(run(std::string("LineObject.reset(lines) LineObject.") + d.code), "ok") << d.code;
    LineObject want(allocator, 0);
    d.same(want);
    // This has to stop the test on a mismatch, because the loop below indexes the script's lines
    // by the wanted count.
    ASSERT_EQ(lines->lines.size(), want.lines.size()) << d.code;
    // The bytes are compared without a tolerance: the same shape with the same arguments must give
    // exactly the same floats and colours.
    for (u32 i = 0; i < want.lines.size(); ++i)
      EXPECT_EQ(memcmp(&lines->lines[i], &want.lines[i], sizeof(Line)), 0) << d.code << ", line " << i;
  }
  // Dispatching an object that holds no lines is accepted and leaves it empty.
  EXPECT_EQ(run("LineObject.reset(lines) LineObject.dispatch(w, lines)"), "ok");
  EXPECT_TRUE(lines->lines.empty());

  // The counts test both ends of the range, 0 and 1025 being the first values outside it, and 2.5
  // a number inside it that is not whole. Argument numbers include the line object as #1, so the
  // capsule's third count is #8.
  const struct {
    const char* code;
    const char* error;
  } errors[] = {
      {"add_sphere(lines, red, o, 2, 1e9)", "bad argument #5 to 'LineObject.add_sphere' (count must be a whole number from 1 to 1024)"},
      {"add_sphere(lines, red, o, 2, 6, 0)", "bad argument #6 to 'LineObject.add_sphere' (count must be a whole number from 1 to 1024)"},
      {"add_circle(lines, red, o, 2, n, 2.5)", "bad argument #6 to 'LineObject.add_circle' (count must be a whole number from 1 to 1024)"},
      {"add_capsule(lines, red, o, n, 1, 8, 4, 1025)",
       "bad argument #8 to 'LineObject.add_capsule' (count must be a whole number from 1 to 1024)"},
      {"add_line(lines, red, Vector3(1/0, 0, 0), n)", "bad argument #3 to 'LineObject.add_line' (Vector3 is not finite)"},
      {"add_line(lines, Color(0/0, 0, 0), o, n)", "bad argument #2 to 'LineObject.add_line' (colour is not finite)"},
      {"add_circle(lines, red, o, 0/0, n)", "bad argument #4 to 'LineObject.add_circle' (number is not finite)"},
      {"add_line(w, red, o, n)", "bad argument #1 to 'LineObject.add_line' (LineObject expected, got World)"},
      {"dispatch(lines, lines)", "bad argument #1 to 'LineObject.dispatch' (World expected, got LineObject)"},
  };
  for (const auto& e : errors) {
    // With the object emptied first, a line found in it afterwards can only come from the refused
    // call.
    EXPECT_EQ(run(std::string("LineObject.reset(lines) LineObject.") + e.code), e.error) << e.code;
    EXPECT_TRUE(lines->lines.empty()) << e.code;
  }
  // A line object belongs to the world that created it. This one is alive and of the right type,
  // so only the ownership check can refuse it in the two calls below.
  ASSERT_EQ(run("other = Application.new_world() other_lines = World.create_line_object(other)"), "ok");
  EXPECT_EQ(run("LineObject.dispatch(w, other_lines)"),
            "bad argument #2 to 'LineObject.dispatch' (the line object is not one of this world's)");
  EXPECT_EQ(run("World.destroy_line_object(w, other_lines)"),
            "bad argument #2 to 'World.destroy_line_object' (the line object is not one of this world's)");
  // The script's reference is refused by name once the object is destroyed, but the C++ pointer
  // `lines` gets no such check and must not be used from here on.
  EXPECT_EQ(run("World.destroy_line_object(w, lines)"), "ok");
  EXPECT_EQ(run("LineObject.reset(lines)"), "bad argument #1 to 'LineObject.reset' (Accessing a destroyed LineObject.)");

  // The world's permanent lines stay until a script clears them.
  LineObject& permanent = world("w")->particle_lines();
  // A line is put in from C++ first, so that the empty list afterwards shows that the clear
  // removed something.
  permanent.add_line(red, o, n);
  EXPECT_EQ(run("World.clear_permanent_lines(w)"), "ok");
  EXPECT_TRUE(permanent.lines.empty());
}

// A camera's node functions read its node in the unit's graph; setters take the unit that owns
// it and keep the unit moving. screen_to_world puts the centre of the screen straight ahead at
// the depth and the left edge to the left by depth x tan(fov / 2) x width / height.
TEST_F(WorldObjectsTest, CameraNodeFunctionsAndScreenToWorld) {
  Application& app = start();
  // The first unit is moved and turned so that its world pose is not the identity. The second has
  // a camera of its own and serves later as a unit that does not own `cam`.
  ASSERT_EQ(run("u = World.spawn_unit(w, 'scene/camera', Vector3(1, 2, 3), Quaternion(Vector3(0, 0, 1), 0.5))\n"
                "v = World.spawn_unit(w, 'scene/camera')"),
            "ok");
  Unit& u = *unit("u");
  Camera& cam = camera("cam", u);
  const u32 node = u32(cam.node);
  // These comparisons are exact, since each f32 of the graph widens to f64 without loss.
  EXPECT_EQ(values("Camera.node(cam)"), std::vector<f64>{f64(node)});
  EXPECT_EQ(values("Camera.local_pose(cam)"), matrix(u._scene_graph.local[node]));
  EXPECT_EQ(values("Camera.world_pose(cam)"), matrix(u._scene_graph.world[node]));
  const Matrix4x4& world = u._scene_graph.world[node];
  EXPECT_EQ(values("Camera.world_position(cam)"), (std::vector<f64>{world.v[12], world.v[13], world.v[14]}));

  // 0.5, 50 and 1.25 have exact binary forms, so they come back unchanged from a round trip
  // through f32 and need no tolerance. The field of view is in radians.
  EXPECT_EQ(run("Camera.set_near_range(cam, 0.5)"), "ok");
  EXPECT_EQ(values("Camera.near_range(cam)"), std::vector<f64>{0.5});
  EXPECT_EQ(run("Camera.set_far_range(cam, 50) Camera.set_vertical_fov(cam, 1.25)"), "ok");
  EXPECT_EQ(values("Camera.far_range(cam), Camera.vertical_fov(cam)"), (std::vector<f64>{50, 1.25}));
  // The ranges a unit source's camera takes: a field of view in degrees, a near range of 0, a far
  // range below 0 and a point that is not a number are refused naming the function and the
  // argument, and the camera keeps its values.
  const struct {
    // Some rows hold only the start of the message, so the text is searched for within the error
    // instead of being compared whole.
    const char* call;
    const char* error;
  } refused[] = {
      {"Camera.set_vertical_fov(cam, 60)", "bad argument #2 to 'Camera.set_vertical_fov' (the vertical_fov 60 is not a "
                                           "number from 0.001 to 3.14)"},
      {"Camera.set_vertical_fov(cam, -1)", "bad argument #2 to 'Camera.set_vertical_fov' (the vertical_fov -1 is not"},
      {"Camera.set_near_range(cam, 0)", "bad argument #2 to 'Camera.set_near_range' (the near_range 0 is not a number from "
                                        "1e-06 to 1e+09)"},
      {"Camera.set_far_range(cam, -5)", "bad argument #2 to 'Camera.set_far_range' (the far_range -5 is not"},
      {"Camera.screen_to_world(cam, Vector3(0 / 0, 4, 1))", "bad argument #2 to 'Camera.screen_to_world'"},
  };
  // The second run in the failure text is evaluated only when the check fails, so a passing row
  // makes its call once.
  for (const auto& r : refused)
    EXPECT_NE(run(r.call).find(r.error), std::string::npos) << r.call << ": " << run(r.call);
  // Read after all the refused calls, so a setter that stored its value before checking it would
  // be caught here.
  EXPECT_EQ(values("Camera.near_range(cam), Camera.far_range(cam), Camera.vertical_fov(cam)"),
            (std::vector<f64>{0.5, 50, 1.25}));

  i32 width = 0, height = 0;
  app.render_interface()->back_buffer_size(width, height);
  ASSERT_GT(height, 0);
  // t is half the view's height at depth 1, and d is the depth of 4 that the script calls pass as
  // y. With a field of view of 1.25, t is about 0.7215, so half the height at that depth is about
  // 2.886.
  const f64 t = std::tan(f64(cam.values.vertical_fov) / 2), d = 4;
  // Turns camera coordinates into a world position: a, b and c count along the first, second and
  // third row of the camera's world matrix, and its translation is added. at(0, 4, 0) is thus the
  // point 4 units along the second row from the camera.
  const auto at = [&](f64 a, f64 b, f64 c) {
    std::vector<f64> p(3);
    for (int i = 0; i < 3; ++i)
      p[size_t(i)] = a * world.v[i] + b * world.v[4 + i] + c * world.v[8 + i] + world.v[12 + i];
    return p;
  };
  const std::string w_text = std::to_string(width), h_text = std::to_string(height);
  // The halving is left to Lua, whose numbers are doubles, so an odd back buffer size still gives
  // the exact centre.
  EXPECT_TRUE(near(values("Camera.screen_to_world(cam, Vector3(" + w_text + " / 2, 4, " + h_text + " / 2))"), at(0, d, 0)));
  // The field of view is vertical, so the width enters only through the aspect ratio. On a screen
  // twice as wide as high the left edge would lie about 5.77 to the left at depth 4.
  EXPECT_TRUE(near(values("Camera.screen_to_world(cam, Vector3(0, 4, " + h_text + " / 2))"),
                   at(-d * t * width / height, d, 0)));

  ASSERT_EQ(run("Camera.set_local_position(cam, u, Vector3(5, 6, 7))"), "ok");
  EXPECT_EQ(u._scene_graph.local[node].v[12], 5.f);
  EXPECT_EQ(u._scene_graph.local[node].v[14], 7.f);
  // The setter writes the local pose and marks the node dirty. The unit also needs its place in
  // the moving list, which an index of 0 or more shows.
  EXPECT_TRUE(u._scene_graph.dirty(node));
  EXPECT_GE(u._moving_index, 0);
  ASSERT_EQ(run("Camera.set_local_rotation(cam, u, Quaternion(Vector3(0, 0, 1), 1.5707963))"), "ok");
  // The rotation either way round.
  std::vector<f64> q = values("Camera.local_rotation(cam)");
  // q and -q are the same rotation, so the sign is settled by making w non-negative before
  // comparing component by component. The size check keeps q[3] from being read when the call
  // failed and gave no values.
  if (q.size() == 4 && q[3] < 0)
    for (f64& c : q)
      c = -c;
  // A quaternion holds half the angle: a quarter turn of 1.5707963 gives the sine and cosine of
  // 0.785398, both about 0.7071.
  EXPECT_TRUE(near(q, {0, 0, std::sin(0.785398), std::cos(0.785398)}));
  // Setting the rotation must leave the position set just before it in place.
  EXPECT_TRUE(near(values("Camera.local_position(cam)"), {5, 6, 7}));

  EXPECT_EQ(run("Camera.set_local_position(cam, v, Vector3(0, 0, 0))"),
            "bad argument #2 to 'Camera.set_local_position' (the Camera is not on this unit)");
  EXPECT_EQ(run("Camera.set_local_pose(cam, u, Vector3(0, 0, 0))"),
            "bad argument #3 to 'Camera.set_local_pose' (Matrix4x4 expected, got Vector3)");
  // The camera goes with its unit, and the script's pointer to it is then refused. The C++
  // references u, cam and world are dead from here on.
  EXPECT_EQ(run("World.destroy_unit(w, u)"), "ok");
  EXPECT_EQ(run("Camera.near_range(cam)"), "bad argument #1 to 'Camera.near_range' (Accessing a destroyed Camera.)");
}

// A light moved with a unit reference that no longer resolves is refused and keeps its pose;
// the light's values go to its render twin.
TEST_F(WorldObjectsTest, LightsAndTheirUnits) {
  Application& app = start();
  ASSERT_EQ(run("u = World.spawn_unit(w, 'scene/lamp')\n"
                "gone = World.spawn_unit(w, 'scene/lamp')\n"
                "World.destroy_unit(w, gone)"),
            "ok");
  Unit& u = *unit("u");
  Light& lamp = light("light", u);
  const u32 node = u32(lamp.node);
  // A copy, not a reference, since a reference would follow any change and the comparison below
  // could never fail.
  const Matrix4x4 before = u._scene_graph.local[node];
  EXPECT_EQ(run("Light.set_local_position(light, gone, Vector3(1, 1, 1))"),
            "bad argument #2 to 'Light.set_local_position' (Accessing a deleted unit.)");
  EXPECT_EQ(matrix(u._scene_graph.local[node]), matrix(before));
  EXPECT_EQ(run("Light.set_falloff_start(light, 2) Light.set_falloff_end(light, 9)\n"
                "Light.set_color(light, Vector3(0.5, 0.25, 1))"),
            "ok");
  // The colour comes back as one temporary and is flattened into its three components, so three
  // results make five numbers.
  EXPECT_EQ(values("Light.falloff_start(light), Light.falloff_end(light), Light.color(light)"),
            (std::vector<f64>{2, 9, 0.5, 0.25, 1}));
  EXPECT_EQ(lamp.values.falloff_end, 9.f);
  EXPECT_EQ(run("Light.set_local_pose(light, u, Matrix4x4.from_quaternion_position(Quaternion.identity(), Vector3(3, 2, 1)))"), "ok");
  EXPECT_EQ(values("Light.local_position(light)"), (std::vector<f64>{3, 2, 1}));
  EXPECT_TRUE(app.update());
}

// A linked unit's root follows the parent's node from the next update; unlinked, it stays where
// it was. Links to itself, below itself or to a node the parent lacks are refused.
TEST_F(WorldObjectsTest, LinkedUnitsFollowTheirParentsNode) {
  Application& app = start();
  // The child starts away from the parent, so the match below can come only from the link. The
  // link takes effect in World.update, which therefore has to follow it.
  ASSERT_EQ(run("parent = World.spawn_unit(w, 'scene/camera', Vector3(1, 2, 3), Quaternion(Vector3(0, 0, 1), 0.5))\n"
                "child = World.spawn_unit(w, 'scene/camera', Vector3(-5, 0, 0))\n"
                "World.link_unit(w, child, parent, 0)\n"
                "World.update(w, 0.1)"),
            "ok");
  const SceneGraph &parent = unit("parent")->_scene_graph, &child = unit("child")->_scene_graph;
  // The whole matrix is compared: the child takes the parent's position and rotation, and nothing
  // of its own offset of (-5, 0, 0) remains.
  EXPECT_TRUE(near(matrix(child.world[0]), matrix(parent.world[0])));
  ASSERT_EQ(run("Unit.set_local_position(parent, 0, Vector3(7, 8, 9)) World.update(w, 0.1)"), "ok");
  EXPECT_TRUE(near(matrix(child.world[0]), matrix(parent.world[0])));
  EXPECT_TRUE(near(std::vector<f64>(child.world[0].v + 12, child.world[0].v + 15), {7, 8, 9}));

  // Nodes are numbered from 0, so the count itself is the first number outside the range.
  const std::string nodes = std::to_string(parent.node_count());
  // The second row would close a loop, as the child already hangs below the parent. It depends on
  // the first link, so these rows must run before the unlink.
  const struct {
    std::string code, error;
  } errors[] = {
      {"World.link_unit(w, child, child, 0)", "bad argument #3 to 'World.link_unit' (a unit cannot be linked to itself)"},
      {"World.link_unit(w, parent, child, 0)", "bad argument #3 to 'World.link_unit' (the parent is linked below the unit)"},
      {"World.link_unit(w, child, parent, " + nodes + ")",
       "bad argument #4 to 'World.link_unit' (node " + nodes + " is outside the unit's " + nodes + " nodes)"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(run(e.code), e.error) << e.code;

  // The parent is moved in the same chunk as the unlink. The child has to keep the (7, 8, 9) it
  // last followed to, while the parent's (0, 0, 0) shows that the move did happen.
  ASSERT_EQ(run("World.unlink_unit(w, child) Unit.set_local_position(parent, 0, Vector3(0, 0, 0)) World.update(w, 0.1)"),
            "ok");
  EXPECT_TRUE(near(std::vector<f64>(child.world[0].v + 12, child.world[0].v + 15), {7, 8, 9}));
  EXPECT_TRUE(near(std::vector<f64>(parent.world[0].v + 12, parent.world[0].v + 15), {0, 0, 0}));
  EXPECT_TRUE(app.update());
}

// Screen guis take their position, scale, docking and materials from the options; world guis
// take only "immediate" and "material"; any other option, or a material that is not loaded, is
// refused.
TEST_F(WorldObjectsTest, GuiCreationOptions) {
  Application& app = start();
  i32 width = 0, height = 0;
  app.render_interface()->back_buffer_size(width, height);
  // Numbers for the position come first, then option words in sequence: 'scale' takes two numbers
  // and 'material' a resource name, while 'dock_top' and 'immediate' stand alone.
  ASSERT_EQ(run("g = World.create_screen_gui(w, 10, 20, 'scale', 2, 3, 'dock_top')\n"
                "plain = World.create_screen_gui(w)\n"
                "m = World.create_screen_gui(w, 'material', 'core/materials/checker', 'immediate')\n"
                "wg = World.create_world_gui(w, Matrix4x4.from_quaternion_position(Quaternion.identity(), Vector3(1, 2, 3)), 4, 3, 'immediate')"),
            "ok");
  // Returns a copy of the settings the gui was created with. The copy still points to the gui's
  // material set, so it has to be examined before the gui is destroyed.
  const auto gui = [&](const char* name) {
    lua_getglobal(L, name);
    Gui* g = LuaStack(L, 0).get_pointer<Gui>(-1);
    lua_pop(L, 1);
    return g->_init;
  };
  const GuiSettings g = gui("g");
  EXPECT_TRUE(g.screen);
  EXPECT_EQ(g.screen_width, f32(width));
  EXPECT_EQ(g.screen_height, f32(height));
  EXPECT_EQ(g.position_x, 10.f);
  EXPECT_EQ(g.position_y, 20.f);
  EXPECT_EQ(g.scale_x, 2.f);
  EXPECT_EQ(g.scale_y, 3.f);
  EXPECT_TRUE(g.dock_top);
  EXPECT_FALSE(g.dock_right);
  EXPECT_FALSE(g.immediate);
  // With no options given the position is 0, the scale is 1 and there is no material set at all,
  // not an empty one.
  const GuiSettings plain = gui("plain");
  EXPECT_EQ(plain.position_x, 0.f);
  EXPECT_EQ(plain.scale_x, 1.f);
  EXPECT_EQ(plain.cloned_materials, nullptr);
  const GuiSettings m = gui("m");
  EXPECT_TRUE(m.immediate);
  ASSERT_NE(m.cloned_materials, nullptr);
  // The material is kept under the last part of its resource name, 'checker' for
  // 'core/materials/checker'.
  EXPECT_TRUE(m.cloned_materials->has(IdString32("checker")));
  const GuiSettings wg = gui("wg");
  EXPECT_FALSE(wg.screen);
  EXPECT_EQ(wg.width, 4.f);
  EXPECT_EQ(wg.height, 3.f);
  EXPECT_EQ(wg.pose.v[13], 2.f);
  EXPECT_TRUE(wg.immediate);

  const u32 guis = world("w")->gui_world()->guis().size();
  // An unknown option is blamed on the word itself, a bad option value on the value's own place:
  // in "w, 'scale', 2" the missing second number is argument #4.
  const struct {
    const char* code;
    const char* error;
  } errors[] = {
      {"World.create_screen_gui(w, 'sideways')", "bad argument #2 to 'World.create_screen_gui' (Bad argument to create_gui)"},
      {"World.create_world_gui(w, Matrix4x4.identity(), 4, 3, 'dock_top')",
       "bad argument #5 to 'World.create_world_gui' (Bad argument to create_gui)"},
      {"World.create_screen_gui(w, 'material', 'no/such')",
       "bad argument #3 to 'World.create_screen_gui' (material 'no/such' is not loaded)"},
      {"World.create_screen_gui(w, 'scale', 2)", "bad argument #4 to 'World.create_screen_gui' (number expected, got no value)"},
      {"World.create_world_gui(w, Matrix4x4.identity(), 1/0, 3)", "bad argument #3 to 'World.create_world_gui' (number is not finite)"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(run(e.code), e.error) << e.code;
  // A refused creation must leave no half-made gui in the world's list.
  EXPECT_EQ(world("w")->gui_world()->guis().size(), guis);
  EXPECT_EQ(run("World.destroy_gui(w, g) World.destroy_gui(w, plain) World.destroy_gui(w, m) World.destroy_gui(w, wg)"),
            "ok");
  EXPECT_EQ(run("World.destroy_gui(w, g)"), "bad argument #2 to 'World.destroy_gui' (Accessing a destroyed Gui.)");
  EXPECT_TRUE(app.update());
}

// A world renders through a camera with or without a viewport; the camera pose it keeps for
// debugging is the identity until the first render and the camera's world pose after it. A
// viewport's materials take variables as state messages for their render twins: a Vector3 given
// as a vector2 loses its z.
TEST_F(WorldObjectsTest, ViewportMaterialsRenderingAndTheCameraPose) {
  Application& app = start();
  // The viewport's material is set by its full resource name but looked up by the last part,
  // 'checker'.
  ASSERT_EQ(run("u = World.spawn_unit(w, 'scene/camera', Vector3(1, 2, 3))\n"
                "vp = Application.create_viewport(w, 'default')\n"
                "Application.set_viewport_material(w, vp, 'core/materials/checker')\n"
                "mat = Viewport.material(vp, 'checker')"),
            "ok");
  Unit& u = *unit("u");
  Camera& cam = camera("cam", u);
  EXPECT_EQ(values("World.debug_camera_pose(w)"), IDENTITY);
  EXPECT_EQ(run("Application.render_world(w, cam)"), "ok");
  EXPECT_EQ(values("World.debug_camera_pose(w)"), matrix(u._scene_graph.world[u32(cam.node)]));
  // The first render goes through without a viewport and the second with one, each followed by an
  // update of its own.
  EXPECT_TRUE(app.update());
  EXPECT_EQ(run("Application.render_world(w, cam, vp)"), "ok");
  EXPECT_TRUE(app.update());
  // The viewport may be left out, but a value of another type in its place is an error and is not
  // treated as absent.
  EXPECT_EQ(run("Application.render_world(w, cam, 5)"), "bad argument #3 to 'Application.render_world' (Viewport expected, got number)");
  EXPECT_EQ(run("Viewport.material(vp, 'missing')"), "bad argument #2 to 'Viewport.material' (the viewport has no material 'missing')");

  lua_getglobal(L, "mat");
  const Material& material = *LuaStack(L, 0).get_pointer<Material>(-1);
  lua_pop(L, 1);
  // The handle is compared with the one in each message below, which means something only if the
  // material is bound to its render twin.
  ASSERT_TRUE(material.state.bound());
  const struct {
    const char* code;
    u32 kind;
    std::vector<f32> values;
  } sets[] = {
      {"Material.set_scalar(mat, 'uv_scale', 2)", material_message::SET_SCALAR, {2}},
      {"Material.set_vector2(mat, 'uv_scale', Vector3(3, 4, 5))", material_message::SET_VECTOR2, {3, 4}},
      {"Material.set_vector3(mat, 'uv_scale', Vector3(3, 4, 5))", material_message::SET_VECTOR3, {3, 4, 5}},
  };
  for (const auto& set : sets) {
    const std::vector<RecordedMessage> records = posted(*world("w"), set.code);
    // Only messages written while the code ran are returned. Exactly one is expected, and the test
    // stops otherwise because records[0] is read next.
    ASSERT_EQ(records.size(), 1u) << set.code;
    EXPECT_EQ(records[0].type, set.kind) << set.code;
    const StateMessageHead head = records[0].as<StateMessageHead>();
    EXPECT_EQ(head.receiver_type, u32(render_object_type::MATERIAL));
    EXPECT_EQ(head.handle, material.state.handle);
    // The payload is the message head, then the variable's name, then the floats with nothing
    // after them. For set_vector2 that is 8 bytes past the name, which shows that z was dropped
    // and not merely ignored.
    const u32 fields = sizeof head + sizeof(material_message::Name);
    ASSERT_EQ(records[0].payload.size(), fields + set.values.size() * sizeof(f32)) << set.code;
    EXPECT_EQ(records[0].as<material_message::Name>(sizeof head).name, IdString32("uv_scale").id());
    std::vector<f32> got(set.values.size());
    // The floats are copied out of the payload bytes, which avoids reading them through a cast
    // pointer that might not be aligned.
    memcpy(got.data(), records[0].payload.data() + fields, got.size() * sizeof(f32));
    EXPECT_EQ(got, set.values) << set.code;
  }
  EXPECT_EQ(run("Application.destroy_viewport(w, vp)"), "ok");
  EXPECT_TRUE(app.update());
}

// Particles link to a unit's node by the policy word, compared exactly.
TEST_F(WorldObjectsTest, ParticlesLinkByTheExactPolicyWord) {
  Application& app = start();
  ASSERT_EQ(run("u = World.spawn_unit(w, 'scene/camera')\n"
                "id = World.create_particles(w, 'effects/sparks', Vector3(0, 0, 1))\n"
                "local_pose = Matrix4x4.from_quaternion_position(Quaternion.identity(), Vector3(1, 2, 3))"),
            "ok");
  // values() gives every number as f64, so the id is turned back into the u32 that the message
  // carries.
  const u32 id = u32(values("id")[0]);
  World& w = *world("w");
  // The accepted words map to 0, 1 and 2. A change of case or a trailing space is enough for a
  // refusal.
  const struct {
    const char* policy;
    i64 value;  // -1: refused
  } policies[] = {
      {"destroy", 0}, {"stop", 1}, {"unlink", 2}, {"STOP", -1}, {"Stop", -1}, {"stop ", -1}, {"", -1},
  };
  for (const auto& p : policies) {
    const std::string code = std::string("World.link_particles(w, id, u, 0, local_pose, '") + p.policy + "')";
    if (p.value < 0) {
      // posted() expects the code to succeed, so a refused call is measured by hand: an unchanged
      // write position means that no message went out.
      const CommandStream& s = w.state_reflection()->current_set()->stream(0);
      const u32 before = s.write_position();
      EXPECT_EQ(run(code), "bad argument #6 to 'World.link_particles' (Unknown particle link policy.)") << code;
      EXPECT_EQ(s.write_position(), before) << code;
      continue;
    }
    const std::vector<RecordedMessage> records = posted(w, code);
    ASSERT_EQ(records.size(), 1u) << code;
    EXPECT_EQ(records[0].type, particle_world_message::LINK);
    // The link data follows the message head directly. It names the unit's scene graph by its
    // handle and the node by its index.
    const auto link = records[0].as<particle_world_message::Link>(sizeof(StateMessageHead));
    EXPECT_EQ(link.policy, u32(p.value)) << code;
    EXPECT_EQ(link.effect_id, id);
    EXPECT_EQ(link.node, 0u);
    EXPECT_EQ(link.scene_graph.handle, unit("u")->_scene_graph.state.handle);
    EXPECT_EQ(std::vector<f64>(link.pose + 12, link.pose + 15), (std::vector<f64>{1, 2, 3}));
  }
  EXPECT_EQ(run("World.destroy_particles(w, id)"), "ok");
  EXPECT_TRUE(app.update());
}

// A sound plays once or looped with the default range and no position; a range and a position
// given with it are set at once.
TEST_F(WorldObjectsTest, SoundsPlayWithTheirRangeAndPosition) {
  Application& app = start();
  SoundWorld& sound = *world("w")->sound_world();
  // In a world with sound disabled play_sound gives 0 and there would be no voice to look up, so
  // the test stops here in that case.
  ASSERT_TRUE(sound.enabled());
  // The text is appended after the sound's name. A nil in the loop's place lets a call give the
  // range alone, and without a range the voice gets 50.
  const struct {
    const char* arguments;
    f32 range;
    bool positioned;
  } plays[] = {
      {"", 50, false},
      {", true", 50, false},
      {", nil, 7", 7, false},
      {", false, 7, Vector3(1, 2, 3)", 7, true},
  };
  for (const auto& p : plays) {
    const std::string code = std::string("World.play_sound(w, 'sounds/tone'") + p.arguments + ")";
    const std::vector<f64> id = values(code);
    ASSERT_EQ(id.size(), 1u) << code;
    const SoundVoice* voice = sound.find(u32(id[0]));
    ASSERT_NE(voice, nullptr) << code;
    EXPECT_EQ(voice->range, p.range) << code;
    EXPECT_EQ(voice->positioned, p.positioned) << code;
    if (p.positioned) {
      EXPECT_EQ(std::vector<f64>(voice->pose.v + 12, voice->pose.v + 15), (std::vector<f64>{1, 2, 3}));
    }
  }
  // A number is refused where the loop flag belongs, although Lua itself would count 1 as true.
  EXPECT_EQ(run("World.play_sound(w, 'sounds/tone', 1)"), "bad argument #3 to 'World.play_sound' (boolean expected, got number)");

  // The sound is looped so that it does not end by itself during the update below; that it is gone
  // afterwards is then the work of stop_sound.
  ASSERT_EQ(run("id = World.play_sound(w, 'sounds/tone', true)\n"
                "World.set_sound_range(w, id, 3) World.set_sound_volume(w, id, 0.5)\n"
                "World.set_sound_position(w, id, Vector3(4, 5, 6))\n"
                "u = World.spawn_unit(w, 'scene/camera') World.link_sound(w, id, u, 0)\n"
                "World.set_listener(w, Matrix4x4.identity())"),
            "ok");
  const u32 id = u32(values("id")[0]);
  const SoundVoice* voice = sound.find(id);
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(voice->range, 3.f);
  EXPECT_EQ(voice->volume, 0.5f);
  // Read before any update: the link is already recorded, but the voice still has the position the
  // script set.
  EXPECT_EQ(std::vector<f64>(voice->pose.v + 12, voice->pose.v + 15), (std::vector<f64>{4, 5, 6}));
  ASSERT_EQ(sound.links().size(), 1u);
  EXPECT_EQ(sound.links()[0].id, id);
  EXPECT_EQ(sound.links()[0].graph, &unit("u")->_scene_graph);
  EXPECT_TRUE(app.update());
  EXPECT_EQ(run("World.stop_sound(w, id)"), "ok");
  EXPECT_EQ(sound.find(id), nullptr);
  EXPECT_TRUE(app.update());
}

// With sound disabled in the settings a world plays nothing: play_sound gives 0, and the other
// sound functions take that id.
TEST_F(WorldObjectsTest, PlaySoundWithSoundDisabledGivesZero) {
  Application& app = start("sound = { disabled = true }\n");
  EXPECT_FALSE(world("w")->sound_world()->enabled());
  // Range and position are passed too, so the path that would set them on a new voice is shown to
  // cope with there being none.
  EXPECT_EQ(values("World.play_sound(w, 'sounds/tone', true, 5, Vector3(1, 2, 3))"), std::vector<f64>{0});
  // A script can keep using the 0 it was given: none of these calls raises an error, so it need
  // not check whether sound is on.
  EXPECT_EQ(run("World.set_sound_volume(w, 0, 0.5) World.set_sound_range(w, 0, 2) World.stop_sound(w, 0)"), "ok");
  EXPECT_EQ(world("w")->sound_world()->voice_count(), 0u);
  EXPECT_TRUE(app.update());
}

}  // namespace
}  // namespace tundra::test
