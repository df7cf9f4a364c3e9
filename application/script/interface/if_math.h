#pragma once

#include "foundation/math/math_types.h"
#include "foundation/utility/types.h"

struct lua_State;

namespace tundra {

class LuaEnvironment;

// The math modules of every script environment: "Vector3", "Quaternion", "Matrix4x4", "Math" and
// "LightUserData", the metatable of every light userdata of the state, which gives Vector3
// temporaries the operators + - * / and unary minus and the fields x, y and z.
//
// Values are the environment's temporaries; results are new temporaries. Matrices hold row
// vectors: row 1 is the x axis (right), row 2 the y axis (forward), row 3 the z axis (up), row 4
// the translation, and a point transforms as v' = v M. Scripts index rows and columns from 1.
//
// Argument errors name what was passed ("bad argument #2 to 'add' (Vector3 expected, got
// Quaternion)"); arguments are checked from the last to the first.
void load_math_interface(LuaEnvironment& env);

// Each module on its own; load_math_interface registers all four and Math.
void register_vector3(LuaEnvironment& env);
void register_quaternion(LuaEnvironment& env);
void register_matrix4x4(LuaEnvironment& env);

// The rotation matrix of a quaternion, which need not be of unit length: with
// s = 2 / (x² + y² + z² + w²) (1 when the sum is 0), row 0 = (1 - s(y² + z²), s(xy + wz),
// s(xz - wy)), row 1 = (s(xy - wz), 1 - s(x² + z²), s(yz + wx)), row 2 = (s(xz + wy),
// s(yz - wx), 1 - s(x² + y²)), no translation.
Matrix4x4 rotation_matrix(const Quaternion& q);

// Push a new temporary with the value; 1, the result count of a binding that returns it.
int push(lua_State* L, const Vector3& v);
int push(lua_State* L, const Quaternion& q);
int push(lua_State* L, const Matrix4x4& m);

// A number as scripts see engine numbers: converted to single precision and written with six
// significant digits in the shorter of fixed and exponent form ("0.1", "1.23457e+08", "inf"),
// whatever the C locale. Writes a NUL and returns the length; `out` holds at least
// SCRIPT_NUMBER_CHARS bytes.
constexpr u32 SCRIPT_NUMBER_CHARS = 32;
u32 format_script_number(f64 value, char* out);

// A short text built on the stack, as the to_string functions and tostring write values. Text
// past its size is cut off.
struct ScriptText {
  static constexpr u32 SIZE = 640;
  char text[SIZE];
  u32 size = 0;

  ScriptText() { text[0] = 0; }
  void append(const char* s);
  void append_number(f64 value);
  // The numbers joined by ", ".
  void append_numbers(const f32* values, u32 count);
};

}  // namespace tundra
