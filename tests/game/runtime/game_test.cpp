// The sample's game in the program, run as a process of its own on the compiled sample: a tool on
// the console queries the running game, halts its script in the debugger, and ends it.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/json.h"
#include "tests/foundation/window/xvfb.h"
#include "tests/support/engine_console.h"
#include "tests/support/json_text.h"
#include "tests/support/patience.h"
#include "tests/support/sample_data.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// What the sample's boot script spawns: the floor, six crates, the trigger volume, three buoys, the
// wall, the walker, the sign, the lamp, the arm, the camera unit and the fill light.
constexpr u32 SAMPLE_UNITS = 18;
// The circle the boot script's viewpoint follows.
constexpr f32 VIEW_RADIUS = 8.f, VIEW_HEIGHT = 3.f;

// The number of the first line of the sample's boot script that holds the text.
int boot_script_line(const std::string& text) {
  std::ifstream in(std::string(SAMPLE_SOURCE_DIR) + "/scripts/boot.lua");
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.find(text) != std::string::npos)
      return n;
  ADD_FAILURE() << "no line of scripts/boot.lua holds " << text;
  return 0;
}

// The README, whose examples and tables these tests hold to the program.
std::string readme_text() {
  std::ifstream file(README_PATH);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// What bash prints running the script, as a user would at a shell, with a generous bound; its
// wait status in status (-1 when it did not start).
std::string run_bash(const std::string& script, int& status) {
  test::TempDirectory dir;
  dir.write("script.sh", script);
  FILE* out = popen(("timeout " + std::to_string(int(test::PATIENCE_SECONDS)) + " bash " + dir / "script.sh").c_str(), "r");
  status = -1;
  if (!out)
    return "";
  std::string printed;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;)
    printed.append(buffer, n);
  status = pclose(out);
  return printed;
}

struct Point {
  f32 x = NAN, y = NAN, z = NAN;
};

// Sizes the sample's sources give its units: the crate is a 1 m cube standing on its origin
// (scene/crate.dae); the floor a 12 m square slab 0.2 m thick whose top is at z = 0 (scene/floor.dae);
// the trigger volume a box of these half extents about its origin (scene/volume.dae); the wall a box
// 0.3 m thick, 6 m long along y and 0.5 m high on its origin (scene/wall.dae); the buoy a 0.8 m cube
// (scene/buoy.dae) that bobs up to 0.5 m above its rest (scripts/orbit.lua); the walker's mover is
// 0.25 m round (scene/walker.physics) and stops a skin of 0.1 m short of what it meets.
constexpr f64 CRATE = 1.0, FLOOR_HALF = 6.0, FLOOR_THICKNESS = 0.2;
constexpr f64 VOLUME_HALF[3] = {2.0, 1.0, 0.5};
constexpr f64 WALL_HALF_THICKNESS = 0.15, WALL_HALF_LENGTH = 3.0, WALL_HEIGHT = 0.5;
constexpr f64 BUOY_HALF = 0.4, BUOY_REACH = 0.8 + 0.5;
constexpr f64 WALKER_RADIUS = 0.25, SKIN = 0.1;
// The arm's state machine (characters/arm.state_machine): a wave peaks 1.5 s after it starts.
constexpr f64 WAVE_PEAK = 1.5;
// The sign (scene/sign.dae, scene/sign.physics): its hinge stands this far from the post's foot;
// the board, 0.8 m wide along the hinge's axis (x), 0.04 m thick and 0.5 m high, hangs with its
// top edge 0.1 m below the hinge. The boot script pushes its lower edge across the arm (along y).
// Its actor template ("swinging", core/physics.physics_properties) damps both its speed and its
// turning at this rate (1/s).
constexpr f64 HINGE[3] = {0, 0.6, 2.5};
constexpr f64 BOARD_HALF_WIDTH = 0.4, BOARD_THICKNESS = 0.04, BOARD_HEIGHT = 0.5, BOARD_TOP_BELOW_HINGE = 0.1;
constexpr f64 POST_HEIGHT = 2.6;
constexpr f64 BOARD_DAMPING = 2.0;
constexpr f64 GRAVITY = 9.82;

// A box in the world: its pose (three unit axes, the origin) and its extent in its own frame.
struct Box {
  std::string label;
  f64 axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  f64 origin[3] = {};
  f64 lo[3] = {}, hi[3] = {};
};

// How far along the ray (from, unit direction) it enters the box grown by pad on every side; -1
// when it misses.
f64 ray_enters(const f64 from[3], const f64 direction[3], const Box& b, f64 pad) {
  f64 near = 0, far = INFINITY;
  for (int k = 0; k < 3; ++k) {
    f64 o = 0, d = 0;
    for (int i = 0; i < 3; ++i) {
      o += (from[i] - b.origin[i]) * b.axes[k][i];
      d += direction[i] * b.axes[k][i];
    }
    const f64 lo = b.lo[k] - pad, hi = b.hi[k] + pad;
    if (std::fabs(d) < 1e-12) {
      if (o < lo || o > hi)
        return -1;
      continue;
    }
    const f64 a = (lo - o) / d, c = (hi - o) / d;
    near = std::max(near, std::min(a, c));
    far = std::min(far, std::max(a, c));
    if (near > far)
      return -1;
  }
  return near;
}

// The box the ray enters first, each grown by pad, and how far along; -1 when it enters none.
int first_entered(const f64 from[3], const f64 direction[3], const std::vector<Box>& boxes, f64 pad, f64* distance) {
  int first = -1;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const f64 t = ray_enters(from, direction, boxes[i], pad);
    if (t >= 0 && (first < 0 || t < *distance)) {
      first = int(i);
      *distance = t;
    }
  }
  return first;
}

class GameRuntimeTest : public test::TracedTest {
protected:
  GameRuntimeTest() : sample(test::SampleData::get()) {
    sample.write_settings("game", "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
                                  "boot_script = \"scripts/boot\"\nconsole_port = 0\n");
  }

  // The program on the compiled data (or bundles) with a tool connected to its console.
  void start(const char* dir_option = "-data-dir", const char* settings = "game") {
    const std::string dir = std::string(dir_option) == "-data-dir" ? sample.data : sample.bundles;
    process = std::make_unique<test::EngineProcess>(BRAMBLE_PATH,
                                                    std::vector<std::string>{dir_option, dir, "-ini", settings},
                                                    sample.dir / "game.log");
    client = test::connect_console(*process);
    ASSERT_TRUE(client) << process->output();
  }

  // What a console script logs: its one result.
  std::string script(const std::string& text) { return test::console_script(*client, text); }

  // The numbers of the text that a console script answers.
  std::vector<f64> numbers(const std::string& text) {
    std::istringstream in(script(text));
    std::vector<f64> out;
    for (f64 x; in >> x;)
      out.push_back(x);
    return out;
  }
  f64 number(const std::string& text) {
    const std::vector<f64> n = numbers(text);
    EXPECT_EQ(n.size(), 1u) << text;
    return n.empty() ? NAN : n[0];
  }
  // The number as the script writes it into text, all its digits: the console answers a number,
  // and text that reads as one, with six.
  f64 number_as_written(const std::string& text) {
    const std::string answer = script("'= ' .. " + text);
    EXPECT_EQ(answer.rfind("= ", 0), 0u) << text << ": " << answer;
    std::istringstream in(answer.substr(std::min<size_t>(2, answer.size())));
    f64 x = NAN;
    in >> x;
    return x;
  }

  // Asks the script until it answers "true", at most the seconds.
  bool eventually(const std::string& condition, f64 seconds) {
    const u64 start = performance_counter();
    while (counter_seconds(start, performance_counter()) < seconds) {
      if (script(condition) == "true")
        return true;
      sleep_milliseconds(250);
    }
    ADD_FAILURE() << "not within " << seconds << " s: " << condition << "\n" << process->output();
    return false;
  }

  void play_the_sample(const char* dir_option);

  Point viewpoint() {
    const std::string text = script("viewpoint()");
    Point p;
    EXPECT_EQ(sscanf(text.c_str(), "Vector3(%f, %f, %f)", &p.x, &p.y, &p.z), 3) << text;
    return p;
  }

  // The next debugger reply of that kind; a nil value when none came within a minute.
  DynamicConfigValue debugger_reply(const char* kind) {
    std::string line;
    while (client->read_line(line)) {
      DynamicConfigValue m(allocator);
      parse_json(line.data(), line.data() + line.size(), m);
      if (m.is_object() && m.to_object().has("type") && m["type"].is_string() &&
          m["type"].to_string() == String("lua_debugger") && m["message"].is_string() &&
          m["message"].to_string() == String(kind))
        return m;
    }
    ADD_FAILURE() << "no \"" << kind << "\" from the debugger\n" << process->output();
    return DynamicConfigValue(allocator);
  }

  void debugger(const std::string& fields) {
    client->write("{\"type\": \"lua_debugger\", " + fields + "}\n");
  }

  // Sends a console script and reads the console until a line holds the text (a script's error
  // comes as an error message, not as a reply), at most the seconds; the line, or "" when none
  // came.
  std::string script_until(const std::string& script_text, const std::string& text, f64 seconds = test::PATIENCE_SECONDS) {
    client->write("{\"type\": \"script\", \"script\": " + test::json_string(script_text) + "}\n");
    std::string line;
    const u64 begin = performance_counter();
    while (counter_seconds(begin, performance_counter()) < seconds && client->read_line(line, seconds))
      if (line.find(text) != std::string::npos)
        return line;
    ADD_FAILURE() << "no \"" << text << "\" for the script:\n" << script_text << "\n" << process->output();
    return "";
  }

  // What the debugger's evaluation of the text answers.
  std::string evaluate(const std::string& text) {
    debugger("\"command\": \"evaluate\", \"string\": " + test::json_string(text));
    const DynamicConfigValue reply = debugger_reply("evaluate");
    return reply.is_object() && reply["result"].is_string() ? reply["result"].to_string().c_str() : "";
  }

  const test::SampleData& sample;
  std::unique_ptr<test::EngineProcess> process;
  std::unique_ptr<test::ConsoleClient> client;
};

// From the data directory and from bundles: the world holds the sample's units, the viewpoint
// circles the crates frame after frame, a reload of the scripts keeps the game going, and a
// script asking the program to quit ends it cleanly.
TEST_F(GameRuntimeTest, ScriptsQueryTheRunningGameAndQuitEndsIt) {
  for (const char* dir_option : {"-data-dir", "-bundle-dir"}) {
    SCOPED_TRACE(dir_option);
    start(dir_option);
    EXPECT_EQ(script("#Application.worlds()"), "1");
    EXPECT_EQ(script("#World.units(Application.worlds()[1])"), std::to_string(SAMPLE_UNITS));
    const Point first = viewpoint();
    Point later = first;
    // Each query is answered in a frame of its own, so the viewpoint has moved by the next
    // answer but one at the latest.
    for (int i = 0; i < 3 && later.x == first.x && later.y == first.y; ++i)
      later = viewpoint();
    EXPECT_TRUE(later.x != first.x || later.y != first.y);
    for (const Point& p : {first, later}) {
      EXPECT_NEAR(std::hypot(p.x, p.y), VIEW_RADIUS, 1e-3f);
      EXPECT_NEAR(p.z, VIEW_HEIGHT, 1e-3f);
    }
    if (std::string(dir_option) == "-data-dir") {
      // A reload of the scripts runs the boot script again: the game keeps its world, which it
      // still releases at shutdown (a world left over is reported as an error at exit).
      client->write("{\"type\": \"command\", \"command\": \"reload\", \"arg\": [\"lua\", \"scripts/orbit\"]}\n");
      EXPECT_EQ(test::read_command_replies(*client, 1), "Reloaded lua scripts/orbit\n");
      EXPECT_EQ(script("#Application.worlds()"), "1");
      EXPECT_EQ(script("#World.units(Application.worlds()[1])"), std::to_string(SAMPLE_UNITS));
    }
    EXPECT_EQ(script("Application.quit()"), "");
    test::expect_clean_exit(*process);
  }
}

// The sample's game on the program, with its sound written through the disk driver: checked over
// the console against what the scene's sizes and the script's layout give.
void GameRuntimeTest::play_the_sample(const char* dir_option) {
  test::TempDirectory audio;
  const std::string written = audio / "sound.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", written.c_str(), 1);
  start(dir_option);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  unsetenv("SDL_DISKAUDIOFILE");
  ASSERT_TRUE(client);
  const u32 crates = u32(number("#layout.drops"));
  ASSERT_EQ(number("#crates"), crates);

  // Every crate comes to rest on the floor, a face down, its centre half its size above the floor.
  ASSERT_TRUE(eventually("(function() for _, c in ipairs(crates) do if not Actor.is_sleeping(Unit.actor(c, "
                         "'crate')) then return false end end return true end)()",
                         300));
  std::vector<Box> boxes;
  for (u32 i = 0; i < crates; ++i) {
    SCOPED_TRACE("crate " + std::to_string(i + 1));
    // A line of the console holds one crate's pose.
    const std::vector<f64> pose = numbers("local m, t = Unit.world_pose(crates[" + std::to_string(i + 1) +
                                          "], 0), {} for r = 1, 4 do for k = 1, 3 do t[#t + 1] = "
                                          "Matrix4x4.element(m, r, k) end end return table.concat(t, ' ')");
    ASSERT_EQ(pose.size(), 12u);
    Box b{"crate " + std::to_string(i + 1)};
    f64 upright = 0, centre[3];
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k)
        b.axes[r][k] = pose[3 * r + k];
      b.origin[r] = pose[9 + r];
      upright = std::max(upright, std::fabs(b.axes[r][2]));
      b.lo[r] = r == 2 ? 0 : -CRATE / 2;
      b.hi[r] = r == 2 ? CRATE : CRATE / 2;
    }
    for (int k = 0; k < 3; ++k)
      centre[k] = b.origin[k] + CRATE / 2 * b.axes[2][k];
    EXPECT_NEAR(centre[2], CRATE / 2, 0.02);
    EXPECT_GT(upright, 0.999);
    EXPECT_LT(std::max(std::fabs(centre[0]), std::fabs(centre[1])), FLOOR_HALF - CRATE / 2);
    boxes.push_back(b);
  }
  EXPECT_LT(number("local v = 0 for _, c in ipairs(crates) do v = math.max(v, Vector3.length(Actor.velocity("
                   "Unit.actor(c, 'crate')))) end return v"),
            0.05);

  // The sign's board swung on its hinge as wide as the push sends a board hinged there, and came to
  // rest hanging straight down from the hinge, which held it there all along. A velocity change v
  // at the lower edge, r below the hinge, turns the board at w = v r / k^2, with k^2 its moment of
  // inertia about the hinge per unit of mass; undamped, the swing would rise until the centre, d
  // below the hinge, had climbed k^2 w^2 / (2 g). Damping every speed at the rate c makes it a
  // damped pendulum (natural frequency w0 = sqrt(g d / k^2), damping ratio z = c / (2 w0)), whose
  // first swing reaches exp(-z / sqrt(1 - z^2) atan(sqrt(1 - z^2) / z)) of the undamped one.
  const f64 d = BOARD_TOP_BELOW_HINGE + BOARD_HEIGHT / 2, r = BOARD_TOP_BELOW_HINGE + BOARD_HEIGHT;
  const f64 k2 = (BOARD_HEIGHT * BOARD_HEIGHT + BOARD_THICKNESS * BOARD_THICKNESS) / 12 + d * d;
  const f64 w = number("layout.sign_push") * r / k2;
  const f64 z = BOARD_DAMPING / (2 * std::sqrt(GRAVITY * d / k2)), q = std::sqrt(1 - z * z);
  const f64 widest = std::acos(1 - k2 * w * w / (2 * GRAVITY * d)) * std::exp(-z / q * std::atan(q / z));
  ASSERT_TRUE(eventually("Actor.is_sleeping(Unit.actor(sign, 'board'))", test::PATIENCE_SECONDS));
  const std::vector<f64> sign = numbers("local m, t = Unit.world_pose(sign, Unit.node(sign, 'board')), {} "
                                        "for r = 1, 4 do for k = 1, 3 do t[#t + 1] = Matrix4x4.element(m, r, k) end end "
                                        "local p = Unit.world_position(sign, 0) t[#t + 1] = Vector3.x(p) "
                                        "t[#t + 1] = Vector3.y(p) t[#t + 1] = Vector3.z(p) "
                                        "t[#t + 1] = game.sign_widest t[#t + 1] = game.sign_gap return table.concat(t, ' ')");
  ASSERT_EQ(sign.size(), 17u);
  {
    SCOPED_TRACE("sign");
    const f64 hinge[3] = {sign[12] + HINGE[0], sign[13] + HINGE[1], sign[14] + HINGE[2]};
    f64 centre[3];
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(sign[9 + k], hinge[k], 0.005);
      // The board turned about the hinge's axis alone.
      EXPECT_NEAR(sign[k], k == 0 ? 1 : 0, 1e-3);
      centre[k] = sign[9 + k] - d * sign[6 + k];
    }
    // At rest the centre hangs below the hinge, off it by no more than the sleep of a swing
    // slower than the bodies' sleep threshold (0.14 rad/s) allows.
    EXPECT_NEAR(centre[0], hinge[0], 0.005);
    EXPECT_NEAR(centre[1], hinge[1], d * 0.05);
    EXPECT_NEAR(centre[2], hinge[2] - d, d * 0.002 + 0.005);
    EXPECT_NEAR(sign[15], widest, 0.05 * widest);
    EXPECT_LT(sign[16], 0.01);
  }

  // Each crate's first touch of the floor ran the handler's knock and dust; other touches count too.
  EXPECT_GE(number("game.touches"), f64(crates));
  EXPECT_EQ(number("game.landed_count"), f64(crates));

  // The crates dropped over the trigger volume, from above it, crossed it once each, the others
  // never.
  const std::vector<f64> volume = numbers("local p = Unit.world_position(volume, 0) return table.concat({"
                                          "Vector3.x(p), Vector3.y(p), Vector3.z(p)}, ' ')");
  const std::vector<f64> drops = numbers("local t = {} for _, d in ipairs(layout.drops) do for k = 1, 3 do "
                                         "t[#t + 1] = d[k] end end return table.concat(t, ' ')");
  ASSERT_EQ(volume.size(), 3u);
  ASSERT_EQ(drops.size(), 3u * crates);
  // A crate falls straight until it lands: one whose origin drops well inside the volume's footprint
  // passes through it, one whose every point (its farthest corner lies this far from its origin)
  // drops outside never meets it.
  const f64 reach = CRATE * std::sqrt(1.5);
  std::string expected;
  u32 crossing = 0;
  for (u32 i = 0; i < crates; ++i) {
    const f64 dx = std::fabs(drops[3 * i] - volume[0]), dy = std::fabs(drops[3 * i + 1] - volume[1]);
    const bool inside = dx + 0.25 <= VOLUME_HALF[0] && dy + 0.25 <= VOLUME_HALF[1];
    const bool outside = dx - reach >= VOLUME_HALF[0] || dy - reach >= VOLUME_HALF[1];
    ASSERT_TRUE(inside || outside) << "crate " << i + 1 << " drops across the volume's side";
    if (inside) {
      ASSERT_GT(drops[3 * i + 2], volume[2] + VOLUME_HALF[2]) << "crate " << i + 1 << " drops from inside";
    }
    crossing += inside;
    expected += (i ? " " : "") + std::to_string(inside ? 1 : 0);
  }
  EXPECT_GT(crossing, 0u);
  EXPECT_EQ(script("local t = {} for i, c in ipairs(crates) do t[i] = game.entered[c] or 0 end "
                   "return table.concat(t, ' ')"),
            expected);
  EXPECT_EQ(number("game.entries"), f64(crossing));
  EXPECT_EQ(number("game.leaves"), f64(crossing));

  // The first entry made the arm wave: its wave's marker called back 1.5 s (of the state's time,
  // counted in whole frames) later, and no marker of idling came between; then it idles again.
  // Read as Lua writes numbers into text, as the markers are below: in six digits, a marker of the
  // entry's own frame would seem to come after the entry.
  const f64 entry = number_as_written("game.first_entry");
  const std::string markers_text = "local t = {} for _, m in ipairs(game.arm_markers) do t[#t + 1] = m[1] .. ' ' .. "
                                   "m[2] end return table.concat(t, ' ')";
  ASSERT_TRUE(eventually("(function() local seen = false for _, m in ipairs(game.arm_markers) do "
                         "seen = seen or m[1] == 'wave_peak' if seen and m[1] == 'step' then return true end end "
                         "return false end)()",
                         test::PATIENCE_SECONDS));
  const std::string markers_seen = script(markers_text);
  std::istringstream markers(markers_seen);
  std::string name;
  f64 at, peak = NAN;
  u32 idle_between = 0;
  while (markers >> name >> at) {
    if (at <= entry || !std::isnan(peak))
      continue;
    if (name == "wave_peak")
      peak = at;
    else
      ++idle_between;
  }
  EXPECT_EQ(idle_between, 0u) << "first entry at " << std::setprecision(14) << entry
                              << ", markers (name, time): " << markers_seen;
  EXPECT_GE(peak - entry, WAVE_PEAK - 1e-3);
  EXPECT_LE(peak - entry, WAVE_PEAK + 2.0);

  // The ray from the camera names what it hits first of the crates at rest, the floor and the wall,
  // as far along as the engine says. Rays that pass within a centimetre of another answer, or may
  // meet a buoy or the sign (within the reach of its swing), are not judged.
  const std::vector<f64> places = numbers(
      "local f, w = Unit.world_position(floor, 0), Unit.world_position(wall, 0) local t = {Vector3.x(f), "
      "Vector3.y(f), Vector3.z(f), Vector3.x(w), Vector3.y(w), Vector3.z(w)} for _, b in ipairs(buoys) do "
      "local p = Unit.world_position(b, 0) t[#t + 1] = Vector3.x(p) t[#t + 1] = Vector3.y(p) end "
      "return table.concat(t, ' ')");
  ASSERT_EQ(places.size(), 6u + 2u * 3u);
  Box floor{"floor", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {places[0], places[1], places[2]},
            {-FLOOR_HALF, -FLOOR_HALF, -FLOOR_THICKNESS}, {FLOOR_HALF, FLOOR_HALF, 0}};
  Box wall{"wall", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {places[3], places[4], places[5]},
           {-WALL_HALF_THICKNESS, -WALL_HALF_LENGTH, 0}, {WALL_HALF_THICKNESS, WALL_HALF_LENGTH, WALL_HEIGHT}};
  boxes.push_back(floor);
  boxes.push_back(wall);
  const size_t judged = boxes.size();
  for (size_t b = 6; b < places.size(); b += 2)
    boxes.push_back(Box{"buoy", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {places[b], places[b + 1], 0},
                        {-BUOY_HALF, -BUOY_HALF, 0}, {BUOY_HALF, BUOY_HALF, BUOY_REACH}});
  const f64 board_reach = BOARD_TOP_BELOW_HINGE + BOARD_HEIGHT + BOARD_THICKNESS;
  boxes.push_back(Box{"sign", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {sign[12], sign[13], sign[14]},
                      {-BOARD_HALF_WIDTH, -board_reach, 0},
                      {BOARD_HALF_WIDTH, HINGE[1] + board_reach, POST_HEIGHT}});
  f64 last = number_as_written("string.format('%.6f', time)");  // as the rays' times are written
  u32 checked = 0;
  const u64 rays_start = performance_counter();
  while (checked < 2 && counter_seconds(rays_start, performance_counter()) < test::PATIENCE_SECONDS) {
    std::istringstream ray(script("local r = game.ray return string.format('%.6f %.6f %.6f %.6f %.6f %.6f %.6f "
                                  "%.6f %s', r.time, r.from[1], r.from[2], r.from[3], r.direction[1], "
                                  "r.direction[2], r.direction[3], r.distance, r.hit)"));
    f64 time, from[3], direction[3], distance;
    ray >> time >> from[0] >> from[1] >> from[2] >> direction[0] >> direction[1] >> direction[2] >> distance;
    std::string hit;
    std::getline(ray >> std::ws, hit);
    ASSERT_FALSE(ray.fail() && hit.empty());
    if (time <= last) {
      sleep_milliseconds(250);
      continue;
    }
    last = time;
    const f64 length = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
    for (f64& d : direction)
      d /= length;
    f64 t = -1, t_in = -1, t_out = -1;
    const int first = first_entered(from, direction, boxes, 0, &t);
    const int grown = first_entered(from, direction, boxes, 0.01, &t_out);
    const int shrunk = first_entered(from, direction, boxes, -0.01, &t_in);
    if (first < 0 || grown != first || shrunk != first || size_t(first) >= judged)
      continue;
    SCOPED_TRACE("ray at " + std::to_string(time));
    EXPECT_EQ(hit, boxes[size_t(first)].label);
    EXPECT_NEAR(distance, t, 0.01);
    ++checked;
  }
  EXPECT_EQ(checked, 2u);

  // The walker walked its circuit into the wall, which stopped it with its capsule a skin short of
  // the wall's face, standing on the floor (a skin above it); its unit stands where its mover is.
  ASSERT_TRUE(eventually("game.walker_stopped", test::PATIENCE_SECONDS));
  const std::vector<f64> foot = numbers("local p = Mover.position(Unit.mover(walker)) local u = "
                                        "Unit.world_position(walker, 0) return table.concat({Vector3.x(p), "
                                        "Vector3.y(p), Vector3.z(p), Vector3.x(u), Vector3.y(u), Vector3.z(u)}, ' ')");
  ASSERT_EQ(foot.size(), 6u);
  const f64 face = wall.origin[0] - WALL_HALF_THICKNESS;
  EXPECT_NEAR(foot[0], face - WALKER_RADIUS - SKIN / 2, SKIN / 2 + 0.03);
  EXPECT_LT(std::fabs(foot[1] - wall.origin[1]), WALL_HALF_LENGTH - WALKER_RADIUS);
  EXPECT_NEAR(foot[2], SKIN, 0.03);
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(foot[3 + k], foot[k], 1e-3);

  EXPECT_EQ(script("Application.quit()"), "");
  test::expect_clean_exit(*process);

  // The knocks, and nothing before the first crate landed: the device mixes floats, at most 48,000
  // frames of two channels a second, so the first 38,400 bytes hold at least a tenth of a second.
  std::ifstream in(written, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<f32> samples(bytes.size() / sizeof(f32));
  memcpy(samples.data(), bytes.data(), samples.size() * sizeof(f32));
  ASSERT_GT(samples.size(), 9600u);
  const auto loud = [](f32 x) { return std::fabs(x) > 0.01f; };
  EXPECT_EQ(std::find_if(samples.begin(), samples.begin() + 9600, loud), samples.begin() + 9600);
  EXPECT_NE(std::find_if(samples.begin(), samples.end(), loud), samples.end());
}

// The crates fall, tumble and come to rest, each knocking where it first lands; those through the
// trigger volume count and make the arm wave; the ray names what it hits; the walker stops at the
// wall; from the data directory and from bundles.
TEST_F(GameRuntimeTest, TheSamplePlaysFromData) { play_the_sample("-data-dir"); }
TEST_F(GameRuntimeTest, TheSamplePlaysFromBundles) { play_the_sample("-bundle-dir"); }

// A breakpoint in the boot script's update halts the frame at its line; continued, the next
// frame halts there again with the game's time moved on, and without breakpoints it runs on.
// A termination request then ends it cleanly.
TEST_F(GameRuntimeTest, ABreakpointInUpdateHaltsAtItsLineAndContinues) {
  start();
  const int line = boot_script_line("time = time + dt");
  debugger("\"command\": \"set_breakpoints\", \"breakpoints\": {\"scripts/boot.lua\": [" + std::to_string(line) + "]}");
  DynamicConfigValue halted = debugger_reply("halted");
  ASSERT_TRUE(halted.is_object());
  EXPECT_EQ(halted["line"].to_integer(), line);
  EXPECT_NE(std::string(halted["source"].to_string().c_str()).find("scripts/boot.lua"), std::string::npos);
  const DynamicConfigValue stack = debugger_reply("callstack");
  ASSERT_TRUE(stack.is_object() && stack["stack"].is_array() && stack["stack"].size() > 0);
  EXPECT_EQ(stack["stack"][0]["function_start_line"].to_integer(), boot_script_line("function update(dt)"));
  EXPECT_EQ(stack["stack"][0]["line"].to_integer(), line);
  EXPECT_GT(std::stod(evaluate("dt")), 0.0);
  const f64 time = std::stod(evaluate("time"));

  debugger("\"command\": \"continue\"");
  debugger_reply("running");
  halted = debugger_reply("halted");
  ASSERT_TRUE(halted.is_object());
  EXPECT_EQ(halted["line"].to_integer(), line);
  EXPECT_GT(std::stod(evaluate("time")), time);

  debugger("\"command\": \"set_breakpoints\", \"breakpoints\": {}");
  debugger("\"command\": \"continue\"");
  debugger_reply("running");
  const Point first = viewpoint();
  Point later = first;
  for (int i = 0; i < 3 && later.x == first.x && later.y == first.y; ++i)
    later = viewpoint();
  EXPECT_TRUE(later.x != first.x || later.y != first.y);

  process->signal(SIGTERM);
  test::expect_clean_exit(*process);
}

// The README's debugger example, sent as the README writes it: its breakpoint halts the sample's
// update at the line the README names, that line is the one the README says it is, and the
// example's evaluation answers the game's time.
TEST_F(GameRuntimeTest, TheReadmesDebuggerExampleHalts) {
  const std::string readme = readme_text();
  // The first message in backquotes that begins with the text.
  const auto example = [&](const std::string& opening) {
    const size_t at = readme.find("`" + opening);
    EXPECT_NE(at, std::string::npos) << "no example in the README begins " << opening;
    return at == std::string::npos ? std::string() : readme.substr(at + 1, readme.find('`', at + 1) - at - 1);
  };
  const std::string list = "\"scripts/boot.lua\": [";
  const std::string set =
      example("{\"type\": \"lua_debugger\", \"command\": \"set_breakpoints\", \"breakpoints\": {" + list);
  const std::string evaluation = example("{\"type\": \"lua_debugger\", \"command\": \"evaluate\"");
  ASSERT_NE(set.find(list), std::string::npos) << set;
  const int line = std::stoi(set.substr(set.find(list) + list.size()));
  ASSERT_EQ(line, boot_script_line("time = time + dt")) << "the README's breakpoint is not where it says";

  start();
  client->write(set + "\n");
  const DynamicConfigValue halted = debugger_reply("halted");
  ASSERT_TRUE(halted.is_object());
  EXPECT_EQ(halted["line"].to_integer(), line);
  ASSERT_TRUE(debugger_reply("callstack").is_object());
  client->write(evaluation + "\n");
  const DynamicConfigValue answer = debugger_reply("evaluate");
  ASSERT_TRUE(answer.is_object() && answer["result"].is_string());
  EXPECT_GE(std::stod(answer["result"].to_string().c_str()), 0.0);
  debugger("\"command\": \"set_breakpoints\", \"breakpoints\": {}");
  debugger("\"command\": \"continue\"");
  process->signal(SIGTERM);
  test::expect_clean_exit(*process);
}

// The README's console example, run by bash as the README writes it (on the program's own port):
// it prints the line of the sample's answer to status().
TEST_F(GameRuntimeTest, TheReadmesConsoleExampleAnswersTheSamplesStatus) {
  const std::string readme = readme_text();
  const std::string opening = "    exec 3<>/dev/tcp/127.0.0.1/14030\n";
  const size_t at = readme.find(opening);
  ASSERT_NE(at, std::string::npos) << "no console example in the README";
  std::string example;
  for (size_t line = at; readme.compare(line, 4, "    ") == 0; line = readme.find('\n', line) + 1)
    example += readme.substr(line + 4, readme.find('\n', line) + 1 - line - 4);
  start();
  const std::string port = std::to_string(test::listening_port(process->pid()));
  for (size_t p; (p = example.find("14030")) != std::string::npos;)
    example.replace(p, 5, port);
  int status = -1;
  const std::string printed = run_bash(example, status);
  EXPECT_EQ(status, 0) << printed;
  EXPECT_EQ(printed.rfind("{ \"level\" : \"command\", \"message\" : \"time ", 0), 0u) << printed;
  EXPECT_NE(printed.find(" rest "), std::string::npos) << printed;
  process->signal(SIGTERM);
  test::expect_clean_exit(*process);
}

// The README's way to find the console port the system chose (the settings of these tests give
// "console_port = 0"): its command, run as written, lists the port the program listens on beside
// the program's process id.
TEST_F(GameRuntimeTest, TheReadmesCommandFindsTheConsolePortTheSystemChose) {
  const std::string readme = readme_text();
  const std::string lead = "0 takes any free port, which the program does not log: `";
  const size_t at = readme.find(lead);
  ASSERT_NE(at, std::string::npos) << "the README does not say how to find the port";
  const size_t from = at + lead.size();
  const std::string command = readme.substr(from, readme.find('`', from) - from);
  start();
  const u32 port = test::listening_port(process->pid());
  ASSERT_NE(port, 0u);
  int status = -1;
  const std::string printed = run_bash(command + "\n", status);
  EXPECT_EQ(status, 0) << command << "\n" << printed;
  std::string listed;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);)
    if (line.find("127.0.0.1:" + std::to_string(port) + " ") != std::string::npos)
      listed = line;
  EXPECT_NE(listed.find("pid=" + std::to_string(process->pid()) + ","), std::string::npos)
      << "port " << port << ", process " << process->pid() << ":\n" << printed;
  process->signal(SIGTERM);
  test::expect_clean_exit(*process);
}

// The README's screenshot example: the program on an X display (a virtual one of the test's own, on
// the display number the README's lines share), and the README's xwd line, run by bash, dumps the
// window: the size of the settings' resolution (800 x 600 by default), and a frame of the game in
// it, the lit floor among black, not a window left black.
TEST_F(GameRuntimeTest, TheReadmesScreenshotExampleDumpsTheGamesWindow) {
  const std::string readme = readme_text();
  const size_t at = readme.find("\n    xwd -display :5 ");
  ASSERT_NE(at, std::string::npos) << "no screenshot example in the README";
  ASSERT_NE(readme.find("\n    Xvfb :5 "), std::string::npos);
  ASSERT_NE(readme.find("\n    DISPLAY=:5 "), std::string::npos);
  std::string command = readme.substr(at + 5, readme.find('\n', at + 1) - at - 5);
  test::Xvfb server("1280x720x24");
  ASSERT_FALSE(server.display().empty()) << server.error();
  test::TempDirectory dir;
  const std::string shot = dir / "shot.xwd";
  command.replace(command.find(":5"), 2, server.display());
  command.replace(command.find("shot.xwd"), 8, shot);

  // As the README's second line starts it: with DISPLAY set (the process starts without one). On
  // X, SDL opens a D-Bus connection whose library keeps a block to the end, which the leak
  // checker of a sanitized build would report as the program's.
  dir.write("leaks.supp", "leak:libdbus-1.so\n");
  process = std::make_unique<test::EngineProcess>(
      "env",
      std::vector<std::string>{"DISPLAY=" + server.display(), "LSAN_OPTIONS=suppressions=" + dir / "leaks.supp",
                               BRAMBLE_PATH, "-data-dir", sample.data, "-ini", "game"},
      sample.dir / "game.log");
  client = test::connect_console(*process);
  ASSERT_TRUE(client) << process->output();
  ASSERT_TRUE(eventually("World.time(world) > 1", test::PATIENCE_SECONDS));
  int status = -1;
  const std::string printed = run_bash(command + " 2>&1\n", status);
  ASSERT_EQ(status, 0) << command << "\n" << printed;
  process->signal(SIGTERM);
  test::expect_clean_exit(*process);

  // An X window dump: a header of big-endian 32-bit fields, a colour table of 12 bytes an entry,
  // then the rows.
  std::ifstream file(shot, std::ios::binary);
  const std::string dump((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GE(dump.size(), 100u);
  const auto field = [&](size_t i) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(dump.data()) + 4 * i;
    return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | u32(b[3]);
  };
  const u32 header = field(0), width = field(4), height = field(5), bits = field(11), row = field(12);
  EXPECT_EQ(width, 800u);
  EXPECT_EQ(height, 600u);
  ASSERT_EQ(bits, 32u);
  const size_t pixels = header + size_t(field(19)) * 12;
  ASSERT_GE(dump.size(), pixels + size_t(row) * height);
  // Each pixel's unused byte comes last in the least significant byte first order, else first.
  const size_t colour = field(7) == 0 ? 0 : 1;
  u32 black = 0, lit = 0;
  for (u32 y = 0; y < height; y += 4)
    for (u32 x = 0; x < width; x += 4) {
      const unsigned char* p =
          reinterpret_cast<const unsigned char*>(dump.data()) + pixels + size_t(y) * row + x * 4 + colour;
      const int brightest = std::max({p[0], p[1], p[2]});
      black += brightest < 8;
      lit += brightest > 96;
    }
  const u32 samples = (width / 4) * (height / 4);
  EXPECT_GT(lit, samples / 20) << "a window of few lit pixels";
  EXPECT_GT(black, samples / 20) << "a window without the dark sky";
}

// Every type the README's reload table names, reloaded without a name in the running sample:
// those it says reload answer "Reloaded", those it says are refused "Cannot reload", and the
// game goes on.
TEST_F(GameRuntimeTest, EveryTypeOfTheReadmesReloadTableAnswersAsItSays) {
  const std::string readme = readme_text();
  const std::string header = "\n| type | what its reload does |\n";
  size_t at = readme.find(header);
  ASSERT_NE(at, std::string::npos) << "no reload table in the README";
  at = readme.find('\n', at + header.size()) + 1;  // past the rule
  std::vector<std::pair<std::string, bool>> types;  // and whether it is refused
  for (size_t end; readme.compare(at, 2, "| ") == 0; at = end + 1) {
    end = readme.find('\n', at);
    const std::string row = readme.substr(at, end - at);
    const size_t split = row.find(" | ");
    const std::string names = row.substr(2, split - 2), what = row.substr(split + 3);
    const bool refused = what.rfind("refused", 0) == 0 || what.find("without a name it is refused") != std::string::npos;
    for (size_t q = names.find('"'); q != std::string::npos; q = names.find('"', names.find('"', q + 1) + 1))
      types.emplace_back(names.substr(q + 1, names.find('"', q + 1) - q - 1), refused);
  }
  ASSERT_GE(types.size(), 14u) << "the README's reload table names fewer types than the program registers";

  start();
  for (const auto& [type, refused] : types) {
    client->write("{\"type\": \"command\", \"command\": \"reload\", \"arg\": [\"" + type + "\"]}\n");
    const std::string reply = test::read_command_replies(*client, 1);
    EXPECT_EQ(reply.rfind(refused ? "Cannot reload" : "Reloaded", 0), 0u) << type << ": " << reply;
  }
  EXPECT_EQ(script("'running'"), "running");
  process->signal(SIGTERM);
  test::expect_clean_exit(*process);
}

// A termination request while the debugger holds a frame halted: the script goes on and the
// program ends cleanly.
TEST_F(GameRuntimeTest, ATerminationRequestEndsTheProgramEvenWhileHalted) {
  start();
  debugger("\"command\": \"set_breakpoints\", \"breakpoints\": {\"scripts/boot.lua\": [" +
           std::to_string(boot_script_line("time = time + dt")) + "]}");
  ASSERT_TRUE(debugger_reply("halted").is_object());
  process->signal(SIGTERM);
  test::expect_clean_exit(*process);
}

// Text from the console or the debugger that never ends is stopped after a second with a Lua
// error that comes back to the tool, halted or not, and the game goes on; a termination request
// while such text runs ends the program with status 0 within seconds.
TEST_F(GameRuntimeTest, EndlessTextFromTheConsoleOrTheDebuggerIsStoppedAndTheGameGoesOn) {
  start();
  const std::string stopped = "stopped after 1 s";
  client->write("{\"type\": \"script\", \"script\": \"while true do end\"}\n");
  std::string line;
  while (client->read_line(line) && line.find(stopped) == std::string::npos) {
  }
  EXPECT_NE(line.find(stopped), std::string::npos) << process->output();
  EXPECT_NE(evaluate("while true do end").find(stopped), std::string::npos);
  const Point first = viewpoint();
  Point later = first;
  for (int i = 0; i < 3 && later.x == first.x && later.y == first.y; ++i)
    later = viewpoint();
  EXPECT_TRUE(later.x != first.x || later.y != first.y);

  debugger("\"command\": \"set_breakpoints\", \"breakpoints\": {\"scripts/boot.lua\": [" +
           std::to_string(boot_script_line("time = time + dt")) + "]}");
  ASSERT_TRUE(debugger_reply("halted").is_object());
  EXPECT_NE(evaluate("while true do end").find(stopped), std::string::npos);
  EXPECT_GT(std::stod(evaluate("dt")), 0.0);
  debugger("\"command\": \"set_breakpoints\", \"breakpoints\": {}");
  debugger("\"command\": \"continue\"");
  debugger_reply("running");
  EXPECT_EQ(script("#Application.worlds()"), "1");

  client->write("{\"type\": \"script\", \"script\": \"while true do end\"}\n");
  sleep_milliseconds(100);
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(), 0) << process->output();
}

// A termination request ends the program with status 0 within seconds while text evaluated by
// the debugger runs without end (halted or not), and while the game's own update never returns
// (no budget holds the game's scripts: the watchdog ends the program, saying why).
TEST_F(GameRuntimeTest, ATerminationRequestEndsTheProgramWhateverAScriptIsDoing) {
  const struct {
    const char* name;
    bool halt;
    const char* evaluated;
    const char* script;
  } cases[] = {
      {"evaluate", false, "while true do end", nullptr},
      {"evaluate while halted", true, "while true do end", nullptr},
      {"update never returns", false, nullptr, "function update() while true do end end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (c.halt) {
      debugger("\"command\": \"set_breakpoints\", \"breakpoints\": {\"scripts/boot.lua\": [" +
               std::to_string(boot_script_line("time = time + dt")) + "]}");
      ASSERT_TRUE(debugger_reply("halted").is_object());
    }
    if (c.evaluated)
      debugger("\"command\": \"evaluate\", \"string\": " + test::json_string(c.evaluated));
    // A definition answers nothing: the answer to a query sent with it in the same line batch says
    // it was run, and the frame's update that follows never returns.
    if (c.script) {
      client->write("{\"type\": \"script\", \"script\": " + test::json_string(c.script) + "}\n");
      EXPECT_EQ(script("'defined'"), "defined");
    }
    sleep_milliseconds(300);
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0) << process->output();
    if (c.script) {
      EXPECT_NE(process->output().find("The program was asked to end 5 s ago and has not ended"), std::string::npos)
          << process->output();
    }
  }
}

// Text from the console or the debugger that would end the program or keep it from ever
// answering again is answered with a Lua error, and the game goes on:
// - scripts running out of their memory (the setting "lua_memory_limit_mb") in the game's own
//   update: each frame's update fails with an error naming it, and once the script lets go the
//   game runs as before;
// - what reaches the engine's own slots of the Lua state (its registry entry, its hook, the
//   upvalues and metatables of its functions and values) is not there for scripts;
// - endless text that catches the budget's error, or turns the compiler back on, is stopped all
//   the same, and text that mostly waits is stopped by the clock (twenty times its second);
// - an endless "shutdown" is stopped by its budget when the game quits, and the program ends in
//   order with 0.
TEST_F(GameRuntimeTest, TextFromOutsideCannotEndOrFreezeTheProgram) {
  sample.write_settings("game_limits", "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
                                       "boot_script = \"scripts/boot\"\nconsole_port = 0\nlua_memory_limit_mb = 48\n");
  start("-data-dir", "game_limits");
  const char* const stopped =
      "stopped after 1 s (20 s by the clock): text from the console or the debugger runs within a budget";

  script_until("T = {}; _hu = update; update = function(dt) for i = 1, 2000 do T[#T + 1] = string.rep('x', 1e5) .. #T "
               "end return _hu(dt) end",
               "update: not enough memory (the scripts hold ");
  EXPECT_EQ(script("update = _hu; T = nil; return 'let go'"), "let go");
  const f64 time = number("time");
  EXPECT_TRUE(eventually("time > " + std::to_string(time), test::PATIENCE_SECONDS));

  const struct {
    const char* text;
    const char* answer;
  } console[] = {
      {"debug.getregistry()[1] = nil", "attempt to call field 'getregistry' (a nil value)"},
      {"debug.sethook() while true do end", "attempt to call field 'sethook' (a nil value)"},
      {"debug.setupvalue(require, 1, 0)", "attempt to call field 'setupvalue' (a nil value)"},
      {"debug.upvaluejoin(update, 1, require, 1)", "attempt to call field 'upvaluejoin' (a nil value)"},
      {"debug.setmetatable(Vector3(1, 2, 3), nil)", "bad argument #1 to 'debug.setmetatable' (the engine's values keep"},
      {"while true do pcall(function() while true do end end) end", stopped},
      {"while true do coroutine.resume(coroutine.create(function() while true do end end)) end", stopped},
      {"jit.on() while true do end", stopped},
  };
  for (const auto& c : console)
    script_until(c.text, c.answer);
  EXPECT_EQ(script("type(debug.traceback) .. ' ' .. type(debug.getinfo)"), "function function");
  for (const char* text : {"while true do pcall(function() while true do end end) end",
                           "while true do coroutine.resume(coroutine.create(function() while true do end end)) end",
                           "jit.on() while true do end"})
    EXPECT_NE(evaluate(text).find(stopped), std::string::npos) << text;

  // Each round waits for a process it starts: the text is stopped by the clock, after twenty
  // seconds, where the thread's processor time would take minutes to reach its second.
  const u64 sleeping = performance_counter();
  script_until("while true do os.execute('sleep 0.2') for i = 1, 100 do end end", stopped, 90.0);
  const f64 slept = counter_seconds(sleeping, performance_counter());
  EXPECT_GE(slept, 19.0);
  EXPECT_LT(slept, 60.0);

  EXPECT_EQ(script("#Application.worlds()"), "1");
  client->write("{\"type\": \"script\", \"script\": "
                "\"shutdown = function() while true do pcall(function() while true do end end) end end; "
                "Application.quit()\"}\n");
  EXPECT_EQ(process->wait(), 0) << process->output();
  EXPECT_NE(process->output().find("stopped after 2 s (3 s by the clock): the game's shutdown runs within a budget of time"),
            std::string::npos)
      << process->output();
  EXPECT_EQ(process->output().find("Crash"), std::string::npos) << process->output();
}

// Console text that nests calls through C without end, or looks for the engine's own functions on
// the stack (the debug library gives none), or never returns from an xpcall message handler, gets a
// Lua error and the game goes on: in console text, the debugger's evaluation, the game's update
// and its event callbacks (contact, trigger, animation marker, raycast, overlap) alike.
TEST_F(GameRuntimeTest, ScriptsNestingWithoutEndOrCallingTheEnginesOwnFunctionsGetLuaErrors) {
  start();
  // Nesting: each kind of call from C back into Lua.
  const struct {
    const char* text;
    const char* answer;
  } nesting[] = {
      {"local function f() local ok, e = coroutine.resume(coroutine.create(f)) if not ok then error(e, 0) end end "
       "return select(2, pcall(f))",
       "C stack overflow"},
      {"local function f() return coroutine.wrap(f)() end return select(2, pcall(f))", "C stack overflow"},
      {"local function f(s) return (string.gsub(s, '.', function(c) return f(c .. c) end)) end "
       "return select(2, pcall(f, 'ab'))",
       "C stack overflow"},
      {"local function f(n) local t = {3, 1, 2} table.sort(t, function(a, b) f(n + 1) return a < b end) end "
       "return select(2, pcall(f, 0))",
       "stack overflow"},
      {"local t = {} setmetatable(t, {__index = function() return os.time(t) end}) return select(2, pcall(os.time, t))",
       "stack overflow"},
      // The engine's values keep the metatable they share.
      {"return select(2, pcall(debug.setmetatable, Vector3(1, 2, 3), {})) .. ' ' .. tostring(Vector3(1, 2, 3))",
       "(the engine's values keep their metatables) Vector3(1, 2, 3)"},
      {"return select(2, pcall(newproxy, true))", "scripts cannot make finalizers"},
      // Nor through the file handles' metatable, which every handle collected would run.
      {"local ok, e = pcall(function() getmetatable(io.stdout).__gc = function() while true do end end end) "
       "local f = io.tmpfile() f = nil collectgarbage() collectgarbage() "
       "return tostring(debug.getmetatable(io.stderr)) .. ' / ' .. e",
       "the runtime's own: scripts cannot change it / "},
      // A finalizer written into the module table of an engine handle is no finalizer of its handles.
      {"local gc = Raycast.__gc Raycast.__gc = function() while true do end end "
       "do local r = PhysicsWorld.make_raycast(World.physics_world(world), function() end) end "
       "collectgarbage() collectgarbage() Raycast.__gc = gc "
       "local r = PhysicsWorld.make_raycast(World.physics_world(world), function() end) "
       "return tostring(getmetatable(r) == Raycast and debug.getmetatable(r) == Raycast) .. ' collected'",
       "true collected"},
      {"return select(2, xpcall(function() while true do end end, function() while true do end end))",
       "stopped after 1 s"},
  };
  for (const auto& c : nesting)
    EXPECT_NE(script_until(c.text, c.answer).find(c.answer), std::string::npos) << c.text;
  // A function of the engine's that calls back into Lua (print, through the global tostring)
  // nested without end looks at the C stack too.
  EXPECT_EQ(script("local t = tostring tostring = function(v) return print(v) end "
                   "local ok, e = pcall(print, 1) tostring = t return e"),
            "C stack overflow");
  EXPECT_NE(evaluate("select(2, xpcall(function() while true do end end, function() while true do end end))")
                .find("stopped after 1 s"),
            std::string::npos);
  EXPECT_NE(evaluate("select(2, pcall(function() local function f() return coroutine.wrap(f)() end return f() end))")
                .find("C stack overflow"),
            std::string::npos);
  // The debugger's evaluation names the function an error comes from, as console text does.
  EXPECT_NE(evaluate("Vector3(1, 2)").find("bad argument #3 to 'Vector3' (number expected, got no value)"),
            std::string::npos);

  // The game's update nests without end each frame: its error is logged, and once it stops nesting
  // the game goes on.
  script_until("_u = update update = function(dt) local function f() return coroutine.wrap(f)() end f() end",
               "C stack overflow");
  EXPECT_EQ(script("update = _u return 'restored'"), "restored");
  const f64 time = number("time");
  EXPECT_TRUE(eventually("time > " + std::to_string(time), test::PATIENCE_SECONDS));

  // Each callback looks for the function that delivered it (level 2 of the stack), which the
  // debug library does not give, and nests without end, then goes on as the game's own; a crate
  // dropped through the trigger volume touches the floor. (The delivery's refusal of any other
  // caller is the environment's test.)
  const std::string probe = "function probe(kind) local i = debug.getinfo(3, 'fS') "
                            "local function nest() return coroutine.wrap(nest)() end "
                            "print(kind .. ': ' .. i.what .. ' ' .. tostring(i.func) .. ' / ' .. select(2, pcall(nest))) end";
  EXPECT_EQ(script(probe + " return 'ok'"), "ok");
  const struct {
    const char* setup;
    const char* kind;
  } callbacks[] = {
      {"_ct = crate_touched crate_touched = function(...) crate_touched = _ct probe('contact') return _ct(...) end "
       "World.spawn_unit(world, 'scene/crate', Vector3(0, 0, 1))",
       "contact: "},
      {"_ve = volume_entered volume_entered = function(...) volume_entered = _ve probe('trigger') return _ve(...) end "
       "World.spawn_unit(world, 'scene/crate', Vector3(layout.volume[1], layout.volume[2], layout.volume[3] + 1.5))",
       "trigger: "},
      {"_as = arm_step arm_step = function(...) arm_step = _as probe('marker') return _as(...) end", "marker: "},
      {"rc = PhysicsWorld.make_raycast(World.physics_world(world), function() probe('raycast') end) "
       "rc:cast(Vector3(0, 0, 5), Vector3(0, 0, -1))",
       "raycast: "},
      {"PhysicsWorld.overlap(World.physics_world(world), function() probe('overlap') end, 'shape', 'sphere', "
       "'position', Vector3(0, 0, 0), 'size', Vector3(50, 50, 50))",
       "overlap: "},
  };
  for (const auto& c : callbacks) {
    const std::string line = script_until(c.setup, c.kind);
    EXPECT_NE(line.find(std::string(c.kind) + "C nil / "), std::string::npos) << c.kind << line;
    EXPECT_NE(line.find("C stack overflow"), std::string::npos) << c.kind << line;
  }
  EXPECT_EQ(script("#Application.worlds()"), "1");
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(), 0) << process->output();
  EXPECT_EQ(process->output().find("Crash"), std::string::npos) << process->output();
}

// No debug function reads or writes a frame or a value no script made, whatever C function is on
// the stack: a C function's frame (a sort, a gsub, a coroutine's resume suspended under a callback)
// has no locals for debug.getlocal and debug.setlocal, on the running thread and through another,
// nor do a Lua frame's slots the runtime keeps; C functions have no upvalues or environment for
// scripts. Levels still count through C frames to the script's own functions, and the game goes on.
TEST_F(GameRuntimeTest, DebugFunctionsReachNoFrameOrValueNoScriptMade) {
  start();
  const struct {
    const char* text;
    const char* answer;
  } cases[] = {
      // The sort's own slots, each kind of value, through a comparator and through __lt.
      {"local out = {} for _, v in ipairs({12345, 'x', {}, print, true}) do "
       "local t = {} for i = 1, 200 do t[i] = 201 - i end local n = 0 "
       "table.sort(t, function(a, b) n = n + 1 if n == 3 then for k = 1, 8 do "
       "out[#out + 1] = tostring(debug.setlocal(2, k, v)) .. tostring(debug.getlocal(2, k)) end end return a < b end) "
       "out[#out + 1] = t[1] .. '-' .. t[200] end return table.concat(out, ' ')",
       "nilnil nilnil nilnil nilnil nilnil nilnil nilnil nilnil "},
      {"local mt = {__lt = function(a, b) debug.setlocal(2, 1, 12345) debug.setlocal(2, 2, nil) return a.v < b.v end} "
       "local t = {} for i = 1, 100 do t[i] = setmetatable({v = 101 - i}, mt) end table.sort(t) "
       "return t[1].v .. ' ' .. t[100].v",
       "1 100"},
      // gsub's source string, cleared from its frame and collected while gsub still reads it.
      {"local s = string.rep('ab', 1000) local r = s:gsub('a', function(c) debug.setlocal(2, 1, nil) "
       "collectgarbage() return 'A' end) return #r .. ' ' .. r:sub(1, 4)",
       "2000 AbAb"},
      // Levels count through the C frame: level 3 is the function that called sort.
      {"local function f() local mine = 'before' table.sort({2, 1}, function(a, b) "
       "debug.setlocal(3, 1, 'after') return a < b end) return mine end return f()",
       "after"},
      // A Lua frame's temporaries and loop slots are the runtime's.
      {"for i = 1, 1 do return tostring(debug.getlocal(1, 1)) .. ' ' .. tostring(debug.setlocal(1, 1, 'x')) .. ' ' "
       ".. tostring(debug.getlocal(1, 50)) end",
       "nil nil nil"},
      // Through another thread: a coroutine's resume, suspended in C under the running one.
      {"local outer outer = coroutine.create(function() local inner = coroutine.create(function() "
       "local r = {} for k = 1, 6 do r[#r + 1] = tostring(debug.getlocal(outer, 0, k)) .. "
       "tostring(debug.setlocal(outer, 0, k, 7)) end coroutine.yield(table.concat(r, ' ')) end) "
       "return select(2, coroutine.resume(inner)) end) return select(2, coroutine.resume(outer))",
       "nilnil nilnil nilnil nilnil nilnil nilnil"},
      {"return select('#', debug.getupvalue(require, 1)) .. ' ' .. select('#', debug.getupvalue(print, 2)) .. ' ' .. "
       "select('#', debug.getupvalue(string.format, 1))",
       "0 0 0"},
      {"local up = 1 local function f() return up end return debug.getupvalue(f, 1) .. ' ' .. "
       "select(2, debug.getupvalue(f, 1))",
       "up 1"},
      {"return select(2, pcall(debug.upvalueid, require, 1))",
       "bad argument #1 to 'debug.upvalueid' (Lua function expected: a C function's upvalues are its maker's)"},
      {"return select(2, pcall(debug.setfenv, print, {}))",
       "bad argument #1 to 'debug.setfenv' (a C function's or a userdata's environment is its maker's)"},
      {"return debug.getlocal(function(a, b) end, 2)", "b"},
      // No C function's frame gives its function, on the running thread or through another;
      // Lua frames do, counted through C frames, and a function given is described as before.
      {"local out = {} table.sort({2, 1, 3}, function(a, b) for level = 0, 2 do local i = debug.getinfo(level, 'fS') "
       "out[level + 1] = i.what .. ':' .. type(i.func) end return a < b end) return table.concat(out, ' ')",
       "C:nil Lua:function C:nil"},
      {"local function g() local r table.sort({2, 1}, function(a, b) r = debug.getinfo(3, 'f').func == g "
       "return a < b end) return r end return tostring(g()) .. ' ' .. tostring(debug.getinfo(print, 'f').func == print)",
       "true true"},
      {"local outer outer = coroutine.create(function() local inner = coroutine.create(function() "
       "local i = debug.getinfo(outer, 0, 'fS') coroutine.yield(i.what .. ' ' .. tostring(i.func)) end) "
       "return select(2, coroutine.resume(inner)) end) return select(2, coroutine.resume(outer))",
       "C nil"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(script(c.text).rfind(c.answer, 0), 0u) << c.text << "\n" << script(c.text);
  EXPECT_EQ(script("#Application.worlds()"), "1");
  const f64 time = number("time");
  EXPECT_TRUE(eventually("time > " + std::to_string(time), 60.0));
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(60.0), 0) << process->output();
  EXPECT_EQ(process->output().find("Crash"), std::string::npos) << process->output();
}

// The engine reads the game's globals raw (update, render, the event callbacks' objects): a
// metatable a script gives the globals runs no code on the engine's behalf, where the memory limit
// would not hold it. One that keeps 20 MB a look-up (past the limit of 48 MB in three) is never
// run, while the game looks for an update and a contact callback that are not there.
TEST_F(GameRuntimeTest, AMetatableOnTheGlobalsRunsNoCodeForTheEngine) {
  sample.write_settings("globals_limit", "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
                                         "boot_script = \"scripts/boot\"\nconsole_port = 0\nlua_memory_limit_mb = 48\n");
  start("-data-dir", "globals_limit");
  EXPECT_EQ(script("_u, _ct, _r = update, crate_touched, render update, crate_touched = nil, nil kept = {} "
                   "frames = 0 render = function(...) frames = frames + 1 return _r(...) end "
                   "setmetatable(_G, {__index = function(_, k) kept[#kept + 1] = string.rep('x', 20e6) end}) "
                   "World.spawn_unit(world, 'scene/crate', Vector3(0, 0, 1)) return 'set'"),
            "set");
  EXPECT_TRUE(eventually("rawget(_G, 'frames') > 30", 120.0));
  EXPECT_EQ(script("#rawget(_G, 'kept')"), "0");
  EXPECT_EQ(script("setmetatable(_G, nil) update, crate_touched = _u, _ct return 'restored'"), "restored");
  const f64 time = number("time");
  EXPECT_TRUE(eventually("time > " + std::to_string(time), 60.0));
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(60.0), 0) << process->output();
  EXPECT_EQ(process->output().find("Crash"), std::string::npos) << process->output();
}

// A library call whose result would be past the scripts' memory limit is refused before it copies
// anything, with a Lua error naming the function and the limit: string.format, string.rep and
// table.concat of large strings, reading all of a file without end (/dev/zero), by file:read and
// io.read alike. table.insert refuses a position below 1, which would move values without end.
// Calls within the limit work as before.
TEST_F(GameRuntimeTest, LibraryCallsPastTheMemoryLimitAreRefusedBeforeTheyCopy) {
  sample.write_settings("call_limits", "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
                                       "boot_script = \"scripts/boot\"\nconsole_port = 0\nlua_memory_limit_mb = 48\n");
  start("-data-dir", "call_limits");
  const char* const limit = ": not enough memory for a result of ";
  const struct {
    const char* text;
    const char* answer;
  } cases[] = {
      {"local s = string.rep('x', 10e6) return select(2, pcall(string.format, '%s%s%s%s%s', s, s, s, s, s))",
       "string.format: not enough memory for a result of 48 MiB (the scripts hold "},
      {"return select(2, pcall(string.rep, 'xy', 1e9, ','))", "string.rep: not enough memory for a result of 2861 MiB"},
      {"local s, t = string.rep('x', 1e4), {} for i = 1, 5000 do t[i] = s end return select(2, pcall(table.concat, t))",
       "table.concat: not enough memory for a result of 48 MiB"},
      {"return select(2, pcall(table.concat, {1, 2}, string.rep(',', 1e6), 1, 100))",
       "table.concat: not enough memory for a result of 94 MiB"},
      {"local f = io.open('/dev/zero') local ok, e = pcall(f.read, f, '*a') f:close() return e", "read: not enough memory"},
      {"local f = io.open('/dev/zero') io.input(f) local ok, e = pcall(io.read, 'a') io.input(io.stdin) f:close() "
       "return e",
       "read: not enough memory"},
      // An iterator reading all alike, given a file name or a file.
      {"return select(2, pcall(io.lines('/dev/zero', '*a')))", "lines: not enough memory"},
      {"local f = io.open('/dev/zero') local ok, e = pcall(f:lines(1, 'a')) f:close() return e",
       "lines: not enough memory"},
      {"return select(2, pcall(table.insert, {}, -2^31 + 2, 1))", "bad argument #2 to 'insert' (position out of bounds)"},
      {"return select(2, pcall(table.insert, {1, 2}, 0/0, 1))", "bad argument #2 to 'insert' (position out of bounds)"},
      // From a script's own code, at 2^31, with the script's place before the words.
      {"local ok, e = pcall(function() table.insert({1}, 2^31, 1) end) return e:match('^%[.*:1: (.*)$')",
       "bad argument #2 to 'insert' (position out of bounds)"},
      // Within the limit, as before.
      {"return string.format('%5.2s|%q|%d', 'abc', 'a\"b', 7) .. string.rep('ab', 3, '-') .. table.concat({1, 'x'}, ',')",
       "   ab|\"a\\\"b\"|7ab-ab-ab1,x"},
      {"local t = {'b'} table.insert(t, 1, 'a') table.insert(t, 'c') table.insert(t, 4, 'd') return table.concat(t)",
       "abcd"},
      {"local f = io.tmpfile() f:write('one\\ntwo\\nthree') f:seek('set') local a, b = f:read('*l', '*a') "
       "local c = f:read('*a') f:close() return a .. '|' .. b .. '|' .. c .. '|'",
       "one|two\nthree||"},
      {"local name = os.tmpname() local f = io.open(name, 'w') f:write('one\\ntwo') f:close() local r = {} "
       "for a, b in io.lines(name, '*l', '*a') do r[#r + 1] = a .. '|' .. b end f = io.open(name) "
       "local it = f:lines('*a') r[#r + 1] = it() .. '|' .. it() f:close() os.remove(name) return table.concat(r, ' ')",
       "one|two one\ntwo|"},
  };
  for (const auto& c : cases) {
    const std::string answer = script(c.text);
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.text << "\n" << answer;
    if (std::string(c.answer).find(':') != std::string::npos && std::string(c.answer).find("memory") != std::string::npos)
      EXPECT_NE(answer.find(limit), std::string::npos) << answer;
  }
  // A read without end is read into the scripts' own memory: what they hold, said with the
  // refusal, holds what the read took, and that stays within their limit.
  for (const char* read : {"local f = io.open('/dev/zero') local ok, e = pcall(f.read, f, '*a') f:close() return e",
                           "return select(2, pcall(io.lines('/dev/zero', '*a')))"}) {
    const std::string refusal = script(read);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(refusal, m, std::regex("more than (\\d+) MiB \\(the scripts hold (\\d+) of their 48 MiB")))
        << refusal;
    EXPECT_GE(std::stoi(m[2]), std::stoi(m[1])) << refusal;
    EXPECT_LE(std::stoi(m[2]), 48) << refusal;
  }
  const f64 time = number("time");
  EXPECT_TRUE(eventually("time > " + std::to_string(time), 60.0));
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(60.0), 0) << process->output();
  EXPECT_EQ(process->output().find("Crash"), std::string::npos) << process->output();
}

// The resident memory of the process, in MiB; 0 when it cannot be read.
f64 resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0.0;
}

// How many lines of the text hold the part.
size_t lines_holding(const std::string& text, const std::string& part) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    n += line.find(part) != std::string::npos;
  return n;
}

// Crates spawned at one point, twice as many each round (100 to 400): each pair touches, so the
// contacts and what the physics holds grow with the pairs. The game's frames go on (each round's
// frames come), every pair's contacts reach the game's contact callback, none fails for want of
// temporaries and no error is logged per contact; the worst frame of a round costs a bounded time
// per contact delivered (what a contact's delivery costs does not grow with the pile), the memory
// a bounded amount per pair, and a termination request with the last pile in place ends the
// program in order. Each round's worst frame, contacts delivered and resident memory are written to
// the test's output.
TEST_F(GameRuntimeTest, CratesSpawnedAtOnePointInGrowingNumbersKeepTheGameGoing) {
  start();
  EXPECT_EQ(script("_u = update frames, worst = 0, 0 update = function(dt) frames = frames + 1 "
                   "if dt > worst then worst = dt end return _u(dt) end return 'counting'"),
            "counting");
  EXPECT_TRUE(eventually("frames > 10", test::PATIENCE_SECONDS));
  const f64 resident_before = resident_mib(process->pid());
  constexpr int LAST = 400;
  for (int n = 100; n <= LAST; n *= 2) {
    SCOPED_TRACE(n);
    const f64 pairs = f64(n) * (n - 1) / 2;
    const f64 touches = number("game.touches");
    EXPECT_EQ(number("pile = {} for i = 1, " + std::to_string(n) +
                     " do pile[i] = World.spawn_unit(world, 'scene/crate', Vector3(0, 0, 1)) end "
                     "first, worst = frames, 0 return #pile"),
              f64(n));
    EXPECT_TRUE(eventually("frames > first + 30", 2.0 * test::PATIENCE_SECONDS));
    const f64 worst = number("worst"), delivered = number("game.touches") - touches;
    const f64 resident = resident_mib(process->pid());
    std::cout << n << " crates at one point: worst frame " << worst << " s, " << delivered
              << " contacts delivered, resident " << resident << " MiB (" << resident_before << " before)\n";
    EXPECT_GE(delivered, pairs) << "each pair touches";
    // Some 150 us a contact under the sanitizers on a busy machine; 2 ms leaves room for a slower one.
    EXPECT_LT(worst / std::max(delivered, 1.0), 0.002);
    // Some 2.4 KiB a pair under the sanitizers.
    EXPECT_LT(resident - resident_before, 256.0 + pairs * 16.0 / 1024.0);
    if (n < LAST)
      EXPECT_EQ(script("for _, u in ipairs(pile) do World.destroy_unit(world, u) end pile = nil return 'gone'"), "gone");
  }
  const std::string log = process->output();
  EXPECT_EQ(lines_holding(log, "too many temporary"), 0u) << log.substr(0, 4000);
  EXPECT_LT(lines_holding(log, "error"), 20u) << log.substr(0, 4000);
  process->signal(SIGTERM);
  const u64 signalled = performance_counter();
  EXPECT_EQ(process->wait(120.0), 0) << process->output();
  const f64 ending = counter_seconds(signalled, performance_counter());
  std::cout << "SIGTERM with " << LAST << " crates piled: ended in " << ending << " s\n";
  EXPECT_LT(ending, 30.0);
  EXPECT_EQ(process->output().find("Crash"), std::string::npos);
}

// More crates at one point than the physics world pairs (600 make 179,700 pairs of touching
// bounds; a world holds 131,072): the world warns once, naming its bound, the game's frames go on
// with the pile's contacts delivered, and the memory stays within what the bound's pairs take.
// A second pile after the first is gone warns no more.
TEST_F(GameRuntimeTest, CratesPiledPastThePairBoundWarnOnceAndKeepTheGameGoing) {
  start();
  EXPECT_EQ(script("_u = update frames = 0 update = function(dt) frames = frames + 1 return _u(dt) end "
                   "return 'counting'"),
            "counting");
  EXPECT_TRUE(eventually("frames > 10", test::PATIENCE_SECONDS));
  const f64 resident_before = resident_mib(process->pid());
  const std::string pile = "pile = {} for i = 1, 600 do pile[i] = World.spawn_unit(world, 'scene/crate', "
                           "Vector3(0, 0, 1)) end first = frames return #pile";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const f64 touches = number("game.touches");
    EXPECT_EQ(number(pile), 600.0);
    EXPECT_TRUE(eventually("frames > first + 20", 4.0 * test::PATIENCE_SECONDS));
    const f64 resident = resident_mib(process->pid());
    std::cout << "600 crates at one point: " << number("game.touches") - touches << " contacts delivered, resident "
              << resident << " MiB (" << resident_before << " before)\n";
    EXPECT_GT(number("game.touches") - touches, 100000.0);
    // Some 2.4 KiB a pair under the sanitizers, 131,072 pairs at most.
    EXPECT_LT(resident - resident_before, 256.0 + 131072 * 4.0 / 1024.0);
    EXPECT_EQ(script("for _, u in ipairs(pile) do World.destroy_unit(world, u) end pile = nil return 'gone'"), "gone");
  }
  const std::string log = process->output();
  EXPECT_EQ(lines_holding(log, "131072 pairs of touching bounds, the most a scene holds"), 1u) << log.substr(0, 4000);
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(120.0), 0) << process->output();
  EXPECT_EQ(process->output().find("Crash"), std::string::npos);
}

// Event callbacks that fill the scripts' memory (the setting "lua_memory_limit_mb") get the error
// naming the limit, and the game goes on: what the callback held is there again for the calls
// after it. An animation marker's callback and a trigger's alike.
TEST_F(GameRuntimeTest, CallbacksRunningOutOfMemoryLeaveTheGameGoingOn) {
  sample.write_settings("callback_limits", "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
                                           "boot_script = \"scripts/boot\"\nconsole_port = 0\nlua_memory_limit_mb = 48\n");
  start("-data-dir", "callback_limits");
  const char* const fill = "local t = {} while true do t[#t + 1] = {} end";
  const std::string callbacks[] = {
      std::string("_as = arm_step arm_step = function() arm_step = _as ") + fill + " end",
      std::string("_ve = volume_entered volume_entered = function() volume_entered = _ve ") + fill +
          " end World.spawn_unit(world, 'scene/crate', Vector3(layout.volume[1], layout.volume[2], "
          "layout.volume[3] + 1.5))",
  };
  for (const std::string& setup : callbacks) {
    script_until(setup, "Lua event callback error: not enough memory (the scripts hold ");
    EXPECT_EQ(script("'going on'"), "going on") << setup;
    const f64 time = number("time");
    EXPECT_TRUE(eventually("time > " + std::to_string(time), test::PATIENCE_SECONDS)) << setup;
  }
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(), 0) << process->output();
  EXPECT_EQ(process->output().find("Crash"), std::string::npos) << process->output();
}

// Scripts filling their memory (the setting "lua_memory_limit_mb"; 1024 MB in a script job) with
// the compiler on, in every place the engine calls them: the game's update and render, a contact,
// a trigger, an animation marker, a raycast's and an overlap's callback, and a script job. A
// compiled loop whose allocation fails leaves its trace for the error: each gets the error naming
// the limit, the game goes on, and once the script lets go its memory is there again. The sample
// with two job functions of the test's in the module its job environments require.
TEST_F(GameRuntimeTest, ScriptsFillingTheirMemoryWithTheCompilerOnGetAnErrorAndTheGameGoesOn) {
  test::TempDirectory tree;
  std::filesystem::copy(SAMPLE_SOURCE_DIR, tree / "source", std::filesystem::copy_options::recursive);
  std::string orbit = tree.read("source/scripts/orbit.lua");
  const size_t end = orbit.rfind("return orbit");
  ASSERT_NE(end, std::string::npos);
  orbit.insert(end, "function fill_job()\n"
                    "  local t, s = {}, string.rep('x', 2e5)\n"
                    "  for i = 1, 8000 do t[#t + 1] = s .. #t end\n"
                    "end\n"
                    "function after_job()\n"
                    "  local t, s = {}, string.rep('y', 2e5)\n"
                    "  for i = 1, 500 do t[#t + 1] = s .. #t end\n"
                    "  print('after the job: ' .. #t .. ' MB')\n"
                    "end\n");
  tree.write("source/scripts/orbit.lua", orbit);
  std::string output;
  ASSERT_EQ(test::compile_sample({"-source-dir", tree / "source", "-data-dir", tree / "data"}, tree / "compile.log",
                                 &output),
            0)
      << output;
  tree.write("data/filling.ini", "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
                                 "boot_script = \"scripts/boot\"\nconsole_port = 0\nlua_memory_limit_mb = 48\n");
  process = std::make_unique<test::EngineProcess>(
      BRAMBLE_PATH, std::vector<std::string>{"-data-dir", tree / "data", "-ini", "filling"}, tree / "game.log");
  client = test::connect_console(*process);
  ASSERT_TRUE(client) << process->output();
  EXPECT_EQ(script("_u = update update = function(...) compiling = jit.status() update = _u return _u(...) end "
                   "return 'set'"),
            "set");
  EXPECT_TRUE(eventually("compiling", 60.0));

  // Kept strings until the memory runs out, in a loop the compiler takes. Each is made by the loop's
  // concatenation, which the runtime allocates inside the compiled code: string.rep, called once
  // before the loop, would refuse a result past the limit before it allocates.
  const std::string fill =
      "local s = string.rep('x', 1e5) G_ = G_ or {} for i = 1, 1000 do G_[#G_ + 1] = s .. #G_ end";
  const std::string limit = "not enough memory (the scripts hold 48 of their 48 MiB";
  const struct {
    const char* kind;
    std::string setup;
    const char* undo;
    std::string told;
  } cases[] = {
      {"update", "_u = update update = function(...) " + fill + " return _u(...) end", "update = _u",
       "update: " + limit},
      {"render", "_r = render render = function(...) " + fill + " return _r(...) end", "render = _r",
       "render: " + limit},
      {"contact",
       "_ct = crate_touched crate_touched = function(...) " + fill + " return _ct(...) end "
       "World.spawn_unit(world, 'scene/crate', Vector3(0, 0, 1))",
       "crate_touched = _ct", "Lua event callback error: " + limit},
      {"trigger",
       "_ve = volume_entered volume_entered = function(...) " + fill + " return _ve(...) end "
       "World.spawn_unit(world, 'scene/crate', Vector3(layout.volume[1], layout.volume[2], layout.volume[3] + 1.5))",
       "volume_entered = _ve", "Lua event callback error: " + limit},
      {"marker", "_as = arm_step arm_step = function(...) " + fill + " return _as(...) end", "arm_step = _as",
       "Lua event callback error: " + limit},
      {"raycast",
       "rc = PhysicsWorld.make_raycast(World.physics_world(world), function() " + fill + " end) "
       "rc:cast(Vector3(0, 0, 5), Vector3(0, 0, -1))",
       "rc = nil", "Raycast callback error: " + limit},
      {"overlap",
       "PhysicsWorld.overlap(World.physics_world(world), function() " + fill + " end, 'shape', 'sphere', "
       "'position', Vector3(0, 0, 0), 'size', Vector3(50, 50, 50))",
       "", "Overlap callback error: " + limit},
      // The sample's update runs the jobs queued before it; the two go in one chunk, on one thread.
      {"job",
       "_u = update update = function(...) Game.add_job('fill_job', buoys[1]) Game.add_job('after_job', buoys[1]) "
       "update = _u return _u(...) end",
       "", "Script job error not enough memory (job function fill_job, a unit of scene/buoy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    script_until(c.setup, c.told);
    if (std::string(c.kind) == "job")
      script_until("", "after the job: 500 MB");
    ASSERT_TRUE(process->running()) << process->output();
    EXPECT_EQ(script(std::string(c.undo) + " G_ = nil return 'let go'"), "let go");
    const f64 time = number("time");
    EXPECT_TRUE(eventually("time > " + std::to_string(time), 60.0));
    // What the script let go is collected: the memory is there for what comes next.
    EXPECT_EQ(script("collectgarbage() return collectgarbage('count') < 12 * 1024"), "true");
    EXPECT_EQ(script("local t = {} for i = 1, 300 do t[i] = string.rep('y', 1e5) .. i end return #t"), "300");
  }
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(60.0), 0) << process->output();
  EXPECT_EQ(process->output().find("Crash"), std::string::npos) << process->output();
}

}  // namespace
}  // namespace tundra
