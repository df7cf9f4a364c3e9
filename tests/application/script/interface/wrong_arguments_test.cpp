// Every function of the world and gui modules, at every argument position, with values of every
// wrong kind, and with values of the right kind that cannot mean anything (a size of 0, a negative
// distance, a zero vector for a direction): each call raises the exact error of that position and
// changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/application/script/interface/world_interface_fixture.h"

namespace tundra::test {
namespace {

using WrongArgumentsTest = WorldInterfaceTest;

// What a position takes, as its reader checks it.
enum Kind {
  WORLD,    // a live "World" userdata
  HANDLE,   // a live handle of the kind named by `handle`; a full userdata named by its module
  TAGGED,   // a temporary or handle of the kind named by `handle`, read by the stack's readers,
            // which name a full userdata by its Lua type
  UNIT,     // a unit reference
  NUMBER,   // luaL_checknumber
  NAME,     // a string hashed to an id (numbers refused)
  TEXT,     // luaL_checkstring (numbers taken)
  BOOLEAN,  // luaL_checktype boolean
  TABLE,    // luaL_checktype table
  PACKAGE,  // a "ResourcePackage" userdata
  PACKAGE_LIST,  // a package name or a table of (type, name) pairs
  GUI_OPTION,    // an option word of gui creation
  IGNORED,       // an optional gui size or colour: any other value is taken for its absence
};

// What a value of the right kind must be besides.
enum Range {
  ANY,
  POSITIVE,      // a size or a range: above 0
  NON_NEGATIVE,  // a distance or a volume: 0 or more
  DIRECTION,     // a Vector3 long enough to point somewhere
};

struct Argument {
  const char* good;
  Kind kind;
  const char* handle = nullptr;
  bool nil_is_left_out = false;  // an optional argument for which nil is its absence
  Range range = ANY;
};

// The values of the right kind that a range refuses, each with its error.
struct WrongValue {
  const char* code;
  const char* error;
};
std::vector<WrongValue> wrong_values(Range range) {
  switch (range) {
    case POSITIVE: return {{"0", "number 0 is not above 0"}, {"-1", "number -1 is not above 0"}};
    case NON_NEGATIVE: return {{"-1", "number is negative"}, {"-0.5", "number is negative"}};
    case DIRECTION:
      return {{"Vector3(0, 0, 0)", "Vector3 of length 0 has no direction"},
              {"Vector3(0, 0, 0.00006103515625)", "Vector3 of length 6.103515625e-05 has no direction"}};
    case ANY: break;
  }
  return {};
}

struct Function {
  std::string name;  // module.function
  std::vector<Argument> arguments;
};

// The wrong values: each is the text of a Lua expression and how the readers name it.
struct Wrong {
  const char* code;
  const char* lua_type;  // luaL_typename
  const char* kind;      // the engine's name of the value
};
const Wrong WRONG[] = {
    {"nil", "nil", "nil"},
    {"1", "number", "number"},
    {"'s'", "string", "string"},
    {"{}", "table", "table"},
    {"other_unit", "userdata", "Unit"},
    {"light", "userdata", "Light"},
    {"stale", "userdata", "stale temporary"},
    {"released", "userdata", "World"},
};

std::string expected(const Argument& a, const Wrong& w) {
  const std::string got = w.lua_type;
  switch (a.kind) {
    case WORLD:
      if (std::string(w.code) == "released")
        return "Accessing a released World.";
      return std::string("World expected, got ") + w.kind;
    case HANDLE:
    case TAGGED: {
      // Readers of light userdata name what a light userdata is; others by the Lua type.
      const bool light_userdata = got == "userdata" && std::string(w.code) != "released";
      return std::string(a.handle) + " expected, got " + (light_userdata || a.kind == HANDLE ? w.kind : w.lua_type);
    }
    case UNIT:
      return std::string("Unit expected, got ") + (got == "userdata" && std::string(w.code) != "released" ? w.kind : w.lua_type);
    case NUMBER:
      return "number expected, got " + got;
    case NAME:
    case TEXT:
      return "string expected, got " + got;
    case BOOLEAN:
      return "boolean expected, got " + got;
    case TABLE:
      return "table expected, got " + got;
    case PACKAGE:
      return std::string("ResourcePackage expected, got ") + w.kind;
    case PACKAGE_LIST:
      if (std::string(w.code) == "'s'")
        return "package 's' is not loaded";
      return std::string("string or table expected, got ") + w.kind;
    case GUI_OPTION:
      return "Bad argument to create_gui";
    case IGNORED:
      break;
  }
  return "";
}

// Whether the reader takes the wrong value after all.
bool accepted(const Argument& a, const Wrong& w) {
  const std::string code = w.code;
  if (code == "nil" && a.nil_is_left_out)
    return true;
  if (a.kind == NUMBER && code == "1")
    return true;
  if (a.kind == TEXT && (code == "1" || code == "'s'"))
    return true;
  if (a.kind == NAME && code == "'s'")
    return true;
  if ((a.kind == TABLE || a.kind == PACKAGE_LIST) && code == "{}")
    return true;
  if (a.kind == UNIT && code == "other_unit")
    return true;
  if (a.kind == HANDLE && code == "light" && std::string(a.handle) == "Light")
    return true;
  return false;
}

TEST_F(WrongArgumentsTest, EveryPositionRefusesEveryWrongKind) {
  Application& app = start();
  ASSERT_EQ(run("u = World.spawn_unit(w, 'scene/camera')\n"
                "lamp = World.spawn_unit(w, 'scene/lamp')\n"
                "other_unit = World.spawn_unit(w, 'scene/camera')\n"
                "lines = World.create_line_object(w)\n"
                "vp = Application.create_viewport(w, 'default')\n"
                "Application.set_viewport_material(w, vp, 'core/materials/checker')\n"
                "mat = Viewport.material(vp, 'checker')\n"
                "gui = World.create_screen_gui(w, 'material', 'fonts/sample')\n"
                "rect = Gui.rect(gui, Vector2(1, 2))\n"
                "pkg = Application.resource_package({})\n"
                "V, Q, M, C = Vector3(1, 2, 3), Quaternion.identity(), Matrix4x4.identity(), Color(1, 2, 3)\n"
                "released = Application.new_world() Application.release_world(released)"),
            "ok");
  camera("cam", *unit("u"));
  light("light", *unit("lamp"));
  LuaStack(L, 0).push_light_userdata(const_cast<TempVector3*>(env->temp_vector3().data()) + 40000);
  lua_setglobal(L, "stale");

  const Argument live_world = {"w", WORLD}, v3 = {"V", TAGGED, "Vector3"}, q = {"Q", TAGGED, "Quaternion"},
                 m = {"M", TAGGED, "Matrix4x4"}, color = {"C", TAGGED, "Quaternion"},
                 number = {"1", NUMBER}, cam = {"cam", HANDLE, "Camera"}, lamp_light = {"light", HANDLE, "Light"},
                 lines = {"lines", HANDLE, "LineObject"}, vp = {"vp", HANDLE, "Viewport"},
                 mat = {"mat", HANDLE, "Material"}, gui = {"gui", HANDLE, "Gui"}, unit_ = {"u", UNIT},
                 lamp_unit = {"lamp", UNIT}, count = {"4", NUMBER, nullptr, true},
                 gui_arg = {"gui", TAGGED, "Gui"}, id = {"rect", NUMBER}, position = {"V", TAGGED, "Vector3"},
                 size = {"V", IGNORED}, colour = {"C", IGNORED}, gui_material = {"'sample'", NAME},
                 positive = {"1", NUMBER, nullptr, false, POSITIVE}, distance = {"1", NUMBER, nullptr, false, NON_NEGATIVE},
                 direction = {"Vector3(0, 1, 0)", TAGGED, "Vector3", false, DIRECTION},
                 up = {"Vector3(0, 0, 1)", TAGGED, "Vector3", false, DIRECTION};
  std::vector<Function> functions = {
      {"Application.release_world", {live_world}},
      {"Application.render_world", {live_world, cam, vp}},
      {"Application.resource_package", {{"{}", PACKAGE_LIST}}},
      {"Application.release_resource_package", {{"pkg", PACKAGE}}},
      {"Application.get_animation", {{"'characters/arm'", NAME}}},
      {"Application.sample_camera_animation", {{"'cameras/flyby'", NAME}, {"0", NUMBER}, number}},
      {"Application.camera_animation_bones", {{"'cameras/flyby'", NAME}}},
      {"Application.create_viewport", {live_world, {"'default'", NAME}}},
      {"Application.destroy_viewport", {live_world, vp}},
      {"Application.set_viewport_material", {live_world, vp, {"'core/materials/checker'", NAME}}},
      {"Application.set_render_setting", {{"'vsync'", TEXT}, {"'true'", TEXT}}},
      {"Application.render_config", {{"'settings'", NAME}, {"'vsync'", NAME}}},
      {"Application.load_raw_particles", {{"'raw/x'", NAME}, {"'x'", TEXT}, {"{}", TABLE}}},
      {"Application.set_autoload_enabled", {{"true", BOOLEAN}}},
      {"Application.console_send", {{"{}", TABLE}}},
      {"Window.set_mouse_focus", {{"true", BOOLEAN}}},
      {"MaterialEditor.change_shader", {{"'a'", NAME}, {"'b'", NAME}}},
      {"World.spawn_unit", {live_world, {"'scene/camera'", NAME}, v3, q}},
      {"World.destroy_unit", {live_world, unit_}},
      {"World.update", {live_world, {"0.5", NUMBER, nullptr, true}}},
      {"World.time", {live_world}},
      {"World.delta_time", {live_world}},
      {"World.physics_world", {live_world}},
      {"World.create_line_object", {live_world}},
      {"World.destroy_line_object", {live_world, lines}},
      {"World.units", {live_world}},
      {"World.link_unit", {live_world, unit_, {"other_unit", UNIT}, {"0", NUMBER}}},
      {"World.unlink_unit", {live_world, unit_}},
      {"World.create_particles", {live_world, {"'effects/sparks'", NAME}, v3, q}},
      {"World.destroy_particles", {live_world, number}},
      {"World.link_particles", {live_world, number, unit_, {"0", NUMBER}, m, {"'stop'", TEXT}}},
      {"World.play_sound", {live_world, {"'sounds/tone'", NAME}, {"true", BOOLEAN, nullptr, true}, positive, v3}},
      {"World.stop_sound", {live_world, number}},
      {"World.set_listener", {live_world, m}},
      {"World.set_sound_position", {live_world, number, v3}},
      {"World.set_sound_range", {live_world, number, positive}},
      {"World.set_sound_volume", {live_world, number, distance}},
      {"World.link_sound", {live_world, number, unit_, {"0", NUMBER}}},
      {"World.create_screen_gui", {live_world, {"'immediate'", GUI_OPTION}}},
      {"World.create_world_gui", {live_world, m, positive, positive, {"'immediate'", GUI_OPTION}}},
      {"World.destroy_gui", {live_world, gui}},
      {"World.debug_camera_pose", {live_world}},
      {"World.clear_permanent_lines", {live_world}},
      {"LineObject.dispatch", {live_world, lines}},
      {"LineObject.reset", {lines}},
      {"LineObject.add_line", {lines, color, v3, v3}},
      {"LineObject.add_circle", {lines, color, v3, distance, v3, count}},
      {"LineObject.add_sphere", {lines, color, v3, distance, count, count}},
      {"LineObject.add_half_sphere", {lines, color, v3, distance, v3, count, count}},
      {"LineObject.add_box", {lines, color, m, v3}},
      {"LineObject.add_capsule", {lines, color, v3, v3, distance, count, count, count}},
      {"Viewport.material", {vp, {"'checker'", NAME}}},
      {"Material.set_scalar", {mat, {"'x'", NAME}, number}},
      {"Material.set_vector2", {mat, {"'x'", NAME}, v3}},
      {"Material.set_vector3", {mat, {"'x'", NAME}, v3}},
      {"Camera.near_range", {cam}},
      {"Camera.set_near_range", {cam, number}},
      {"Camera.far_range", {cam}},
      {"Camera.set_far_range", {cam, number}},
      {"Camera.vertical_fov", {cam}},
      {"Camera.set_vertical_fov", {cam, number}},
      {"Camera.screen_to_world", {cam, v3}},
      {"Light.falloff_start", {lamp_light}},
      {"Light.set_falloff_start", {lamp_light, distance}},
      {"Light.falloff_end", {lamp_light}},
      {"Light.set_falloff_end", {lamp_light, distance}},
      {"Light.color", {lamp_light}},
      {"Light.set_color", {lamp_light, v3}},
      {"Gui.rect", {gui_arg, position, size, colour}},
      {"Gui.update_rect", {gui_arg, id, position, size, colour}},
      {"Gui.bitmap", {gui_arg, gui_material, position, size, colour}},
      {"Gui.update_bitmap", {gui_arg, id, gui_material, position, size, colour}},
      {"Gui.text", {gui_arg, {"'A'", TEXT}, {"'fonts/sample'", NAME}, number, gui_material, position, size, colour}},
      {"Gui.update_text",
       {gui_arg, id, {"'A'", TEXT}, {"'fonts/sample'", NAME}, number, gui_material, position, size, colour}},
      {"Vector2", {number, number, number}},
      {"Color", {number, number, number}},
      {"Color", {number, number, number, number}},
      {"Quaternion.look", {direction, up}},
      {"Vector3.make_axes", {direction, v3, v3}},
  };
  for (const char* destroy : {"Gui.destroy_rect", "Gui.destroy_bitmap", "Gui.destroy_text"})
    functions.push_back({destroy, {gui_arg, id}});
  for (const char* module : {"Camera", "Light"}) {
    const bool is_camera = module[0] == 'C';
    const Argument object = is_camera ? cam : lamp_light, owner = is_camera ? unit_ : lamp_unit;
    const std::string prefix = std::string(module) + ".";
    for (const char* getter : {"node", "local_position", "local_rotation", "local_pose", "world_position",
                               "world_rotation", "world_pose"})
      functions.push_back({prefix + getter, {object}});
    functions.push_back({prefix + "set_local_position", {object, owner, v3}});
    functions.push_back({prefix + "set_local_rotation", {object, owner, q}});
    functions.push_back({prefix + "set_local_pose", {object, owner, m}});
  }

  const u32 worlds = app.worlds().size(), units = world("w")->units().size(), packages = app.packages()->size();
  for (const Function& f : functions) {
    for (size_t at = 0; at < f.arguments.size(); ++at)
      for (const Wrong& w : WRONG) {
        const Argument& a = f.arguments[at];
        if (accepted(a, w))
          continue;
        std::string arguments;
        for (size_t i = 0; i < f.arguments.size(); ++i)
          arguments += (i ? ", " : "") + std::string(i == at ? w.code : f.arguments[i].good);
        const std::string call = f.name + "(" + arguments + ")";
        if (a.kind == IGNORED) {
          EXPECT_EQ(run(call), "ok") << call;
          continue;
        }
        const std::string message = "bad argument #" + std::to_string(at + 1) + " to '" + f.name + "' (" + expected(a, w) + ")";
        EXPECT_EQ(run(call), message) << call;
        // Through pcall Lua's own naming knows no name: the function's own stands.
        const std::string protected_call = "local ok, m = pcall(" + f.name + ", " + arguments + ") error(m, 0)";
        EXPECT_EQ(run(protected_call), message) << protected_call;
      }
  }
  // Values of the right kind that cannot mean anything; the math functions whose other arguments
  // their own readers name differently are tried only here.
  std::vector<Function> valued = functions;
  valued.push_back({"Quaternion.axis_angle", {direction, number}});
  valued.push_back({"Quaternion", {direction, number}});
  for (const Function& f : valued) {
    for (size_t at = 0; at < f.arguments.size(); ++at)
      for (const WrongValue& w : wrong_values(f.arguments[at].range)) {
        std::string arguments;
        for (size_t i = 0; i < f.arguments.size(); ++i)
          arguments += (i ? ", " : "") + std::string(i == at ? w.code : f.arguments[i].good);
        const std::string call = f.name + "(" + arguments + ")";
        EXPECT_EQ(run(call), "bad argument #" + std::to_string(at + 1) + " to '" + f.name + "' (" + w.error + ")")
            << call;
      }
  }
  // An up along forward leaves the rotation open.
  EXPECT_EQ(run("Quaternion.look(Vector3(0, 2, 0), Vector3(0, -1, 0))"),
            "bad argument #2 to 'Quaternion.look' (up is parallel to forward: the rotation about forward is open)");
  EXPECT_EQ(app.worlds().size(), worlds);
  EXPECT_EQ(world("w")->units().size(), units);
  EXPECT_EQ(app.packages()->size(), packages);
  EXPECT_EQ(lua_gettop(L), 0);
}

}  // namespace
}  // namespace tundra::test
