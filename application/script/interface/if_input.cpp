/*
 * Offers input controllers to Lua as modules that share one set of functions. Registration binds a
 * controller's address to each function as an upvalue, and a call fetches it from there, so
 * scripts pass only an index or a name. Indices are checked against the controller's current
 * counts and raise an error when out of range, while an unknown name gives nil. Scripts can only
 * read the state; nothing here changes a controller.
 */
#include "application/script/interface/if_input.h"

#include <lua.hpp>

#include <cstdio>
#include <cstring>

#include "application/script/lua_environment.h"
#include "engine/input/input_controller.h"
#include "engine/input/input_manager.h"

namespace tundra {
namespace {

// The upvalue is the bare address given at registration, so the controller must outlive the
// environment's functions. It must be stored as an InputController pointer, because the cast back
// from void* adjusts nothing.
const InputController& controller(lua_State* L) {
  return *static_cast<const InputController*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// An index below count, or an argument error naming both.
u32 index_argument(lua_State* L, u32 count, const char* what, const char* plural) {
  const lua_Number n = check_number(L, 1);
  // A fraction is cut off, not refused: with 3 buttons, 2.9 reads button 2 and 3 is an error. NaN
  // fails both comparisons and is refused as well.
  if (!(n > -1 && n < lua_Number(count))) {
    // A stack buffer needs no release when argument_error leaves the function; snprintf cuts a
    // longer message to fit.
    char message[96];
    snprintf(message, sizeof message, "%s index %.14g out of range (%u %s)", what, n, count, plural);
    argument_error(L, 1, message);
  }
  return u32(n);
}
u32 button_argument(lua_State* L) { return index_argument(L, controller(L).num_buttons(), "button", "buttons"); }
u32 axis_argument(lua_State* L) { return index_argument(L, controller(L).num_axes(), "axis", "axes"); }

// The name argument as a view of the Lua string; false when it holds a NUL, which no name does.
bool name_argument(lua_State* L, String& name) {
  size_t length;
  const char* text = check_lstring(L, 1, &length);
  // The String is built from the pointer alone and would end at the first NUL, so "left" followed
  // by a NUL and more text would pass for "left".
  if (memchr(text, 0, length))
    return false;
  // The text belongs to Lua and stays valid while it is argument 1, which covers the callers' use
  // of it.
  name = String(text);
  return true;
}

int input_type(lua_State* L) {
  lua_pushstring(L, controller(L).type().c_str());
  return 1;
}
int input_name(lua_State* L) {
  lua_pushstring(L, controller(L).name().c_str());
  return 1;
}
int input_num_buttons(lua_State* L) {
  lua_pushinteger(L, controller(L).num_buttons());
  return 1;
}
int input_button(lua_State* L) {
  lua_pushnumber(L, controller(L).button(button_argument(L)));
  return 1;
}
int input_pressed(lua_State* L) {
  lua_pushboolean(L, controller(L).pressed(button_argument(L)));
  return 1;
}
int input_released(lua_State* L) {
  lua_pushboolean(L, controller(L).released(button_argument(L)));
  return 1;
}
int input_any_pressed(lua_State* L) {
  lua_pushboolean(L, controller(L).any_pressed());
  return 1;
}
int input_any_released(lua_State* L) {
  lua_pushboolean(L, controller(L).any_released());
  return 1;
}
int input_num_axes(lua_State* L) {
  lua_pushinteger(L, controller(L).num_axes());
  return 1;
}
int input_axis(lua_State* L) {
  LuaStack(L, 0).push_vector3(controller(L).axis(axis_argument(L)));
  return 1;
}
int input_button_name(lua_State* L) {
  lua_pushstring(L, controller(L).button_name(button_argument(L)).c_str());
  return 1;
}
int input_axis_name(lua_State* L) {
  lua_pushstring(L, controller(L).axis_name(axis_argument(L)).c_str());
  return 1;
}
int input_button_index(lua_State* L) {
  String name;
  // The name is looked up only if name_argument filled it, and button_index is asked only about a
  // name the controller has. The result counts from zero and can be passed straight to button,
  // pressed or released.
  if (!name_argument(L, name) || !controller(L).has_button(name))
    lua_pushnil(L);
  else
    lua_pushinteger(L, controller(L).button_index(name));
  return 1;
}
int input_axis_index(lua_State* L) {
  String name;
  if (!name_argument(L, name) || !controller(L).has_axis(name))
    lua_pushnil(L);
  else
    lua_pushinteger(L, controller(L).axis_index(name));
  return 1;
}

}  // namespace

void register_input_controller(LuaEnvironment& env, const char* module, InputController& c) {
  static const struct {
    const char* name;
    lua_CFunction f;
  } functions[] = {
      {"type", input_type},
      {"name", input_name},
      {"num_buttons", input_num_buttons},
      {"button", input_button},
      {"pressed", input_pressed},
      {"released", input_released},
      {"any_pressed", input_any_pressed},
      {"any_released", input_any_released},
      {"num_axes", input_num_axes},
      {"axis", input_axis},
      {"button_name", input_button_name},
      {"button_index", input_button_index},
      {"axis_name", input_axis_name},
      {"axis_index", input_axis_index},
  };
  // The same C functions go into every module; only the bound address tells Mouse from Pad1.
  for (const auto& f : functions)
    env.add_module_function(module, f.name, f.f, &c);
}

void load_input_interface(LuaEnvironment& env, InputManager& input) {
  register_input_controller(env, "Mouse", *input.mouse());
  register_input_controller(env, "Keyboard", *input.keyboard());
  // Script names count from 1 and the manager's pads from 0, so "Pad1" is pad(0). Each pad is
  // dereferenced at once, so the manager must already have a controller for all four.
  const char* const pads[4] = {"Pad1", "Pad2", "Pad3", "Pad4"};
  for (u32 i = 0; i < 4; ++i)
    register_input_controller(env, pads[i], *input.pad(i));
}

}  // namespace tundra
