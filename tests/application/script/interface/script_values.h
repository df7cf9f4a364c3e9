#pragma once

#include <lua.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "application/script/lua_environment.h"
#include "tests/application/script/lua_fixture.h"

namespace tundra::test {

// Calls into a fixture's Lua environment (`env`, a unique_ptr, and its state `L`) read back as
// numbers or as the error they raise. The standard argument table passes the globals "unit" (a
// unit reference), "light" (a live Light handle) and "stale" (a stale Vector3 temporary), which
// the fixture sets (set_argument_globals).
template <class Base> class ScriptCalls : public Base {
protected:
  using Base::env;
  using Base::L;

  // "unit" is the reference given, "light" a handle of `light`, "stale" lies inside the Vector3
  // pool's storage past every temporary the tests make.
  void set_argument_globals(UnitReference unit) {
    LuaStack s(L, 0);
    s.push_unit_reference(unit);
    lua_setglobal(L, "unit");
    s.push_handle(light.get(SCRIPT_KIND_LIGHT, &light));
    lua_setglobal(L, "light");
    s.push_light_userdata(const_cast<TempVector3*>(env->temp_vector3().data()) + 40000);
    lua_setglobal(L, "stale");
  }

  // Every result of the expression, flattened: a number, a boolean as 0 or 1, a temporary's
  // components; nil gives nothing. A failure gives the error's first line as `error`.
  std::vector<f64> values(const std::string& code, std::string* error = nullptr) {
    // Through select, so the code is no tail call and errors name their function.
    LuaStack s = env->execute_string(("return select(1, " + code + ")").c_str());
    std::vector<f64> out;
    if (s.error) {
      const char* text = lua_tostring(L, s.index(1));
      const std::string message = text ? text : "(not a string)";
      if (error)
        *error = message.substr(0, message.find('\n'));
      else
        ADD_FAILURE() << code << ": " << message;
      lua_settop(L, 0);
      return out;
    }
    for (i32 i = 1; i <= s.count(); ++i) {
      const int idx = s.index(i);
      switch (lua_type(L, idx)) {
        case LUA_TNUMBER:
          out.push_back(lua_tonumber(L, idx));
          break;
        case LUA_TBOOLEAN:
          out.push_back(lua_toboolean(L, idx) ? 1 : 0);
          break;
        case LUA_TLIGHTUSERDATA:
          append(out, lua_touserdata(L, idx));
          break;
        case LUA_TNIL:
          break;
        default:
          ADD_FAILURE() << code << ": result of type " << luaL_typename(L, idx);
      }
    }
    lua_settop(L, 0);
    return out;
  }

  // The message of the error the code raises, without its position.
  std::string error(const std::string& code) {
    std::string message = "no error";
    values(code, &message);
    const size_t at = message.find(": ");
    return at == std::string::npos ? message : message.substr(at + 2);
  }

  void append(std::vector<f64>& out, const void* p) {
    for (const TempVector3& t : env->temp_vector3())
      if (&t == p)
        out.insert(out.end(), {t.value.x, t.value.y, t.value.z});
    for (const TempQuaternion& t : env->temp_quaternion())
      if (&t == p)
        out.insert(out.end(), {t.value.x, t.value.y, t.value.z, t.value.w});
    for (const TempMatrix4x4& t : env->temp_matrix4x4())
      if (&t == p)
        out.insert(out.end(), t.value.v, t.value.v + 16);
  }

  // Every call of `function` with a wrong value at one position, the others given as `good`:
  // each error names the function, the position, `want` and the Lua type it got (light userdata of
  // every kind are "userdata" to the standard readers). `good` holds the arguments' texts;
  // `wants` the type each position expects ("number", "string").
  void expect_standard_argument_errors(const std::string& function, const std::vector<std::string>& good,
                                       const std::vector<std::string>& wants) {
    const struct {
      const char* code;
      const char* type;
    } wrong[] = {{"nil", "nil"},          {"1", "number"},          {"'s'", "string"},
                 {"{}", "table"},         {"unit", "userdata"},     {"light", "userdata"},
                 {"stale", "userdata"},   {"Vector3(1, 2, 3)", "userdata"}, {"Matrix4x4.identity()", "userdata"}};
    for (size_t at = 0; at < good.size(); ++at)
      for (const auto& w : wrong) {
        // Numbers are texts to string readers.
        if (wants[at] == w.type || (wants[at] == "string" && std::string(w.type) == "number"))
          continue;
        std::string call = function + "(";
        for (size_t i = 0; i < good.size(); ++i)
          call += (i ? ", " : "") + (i == at ? std::string(w.code) : good[i]);
        call += ")";
        EXPECT_EQ(error(call), "bad argument #" + std::to_string(at + 1) + " to '" + function + "' (" + wants[at] +
                                   " expected, got " + w.type + ")")
            << call;
      }
    EXPECT_EQ(lua_gettop(L), 0);
  }

  ScriptHandle light;
};

// A Lua environment with the argument globals, "unit" naming no unit.
class ScriptValuesTest : public ScriptCalls<LuaTest> {
protected:
  ScriptValuesTest() { set_argument_globals(UnitReference{5u << 16 | 3}); }
};

// Equal within single precision, infinities by sign and NaN to NaN.
inline bool close(f64 a, f64 b) {
  if (std::isnan(a) || std::isnan(b))
    return std::isnan(a) && std::isnan(b);
  if (std::isinf(a) || std::isinf(b))
    return a == b;
  return std::fabs(a - b) <= 2e-6 * std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
}

inline ::testing::AssertionResult all_close(const std::vector<f64>& got, const std::vector<f64>& want) {
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i)
    same = close(got[i], want[i]);
  if (same)
    return ::testing::AssertionSuccess();
  auto text = [](const std::vector<f64>& v) {
    std::string s;
    for (f64 x : v)
      s += std::to_string(x) + " ";
    return s;
  };
  return ::testing::AssertionFailure() << "got " << text(got) << "want " << text(want);
}

}  // namespace tundra::test
