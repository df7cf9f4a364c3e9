/*
 * Gives scripts vector, quaternion and matrix arithmetic by wrapping small value functions in Lua
 * bindings. A binding reads its arguments through the checked readers, from the last to the first,
 * computes on plain structs and pushes the result as a new temporary; setters and make_axes write
 * into the script's own values instead. The register functions map script names to bindings with
 * static tables, and the light userdata metatable reuses the Vector3 bindings as operators. The
 * to_string bindings build their text in a ScriptText, which formats numbers through
 * format_script_number.
 */
#include "application/script/interface/if_math.h"

#include <lua.hpp>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

#include "application/script/lua_environment.h"
#include "foundation/math/matrix.h"

namespace tundra {
namespace {

// ---------------------------------------------------------------------------------------------
// The arithmetic.

Vector3 operator+(const Vector3& a, const Vector3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vector3 operator-(const Vector3& a, const Vector3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vector3 operator*(const Vector3& v, f32 s) { return {v.x * s, v.y * s, v.z * s}; }
f32 dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vector3 cross(const Vector3& a, const Vector3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
f32 length(const Vector3& v) { return std::sqrt(dot(v, v)); }

// Zero below a length of 0.0001.
Vector3 normalize(const Vector3& v) {
  // The cut-off keeps a near-zero vector from being blown up into an arbitrary direction:
  // (0.00005, 0, 0) becomes (0, 0, 0), while (0.001, 0, 0) becomes (1, 0, 0). Callers such as
  // quaternion_look therefore have to expect a zero result.
  const f32 l = length(v);
  if (l < 0.0001f)
    return {0, 0, 0};
  return {v.x / l, v.y / l, v.z / l};
}

// The Hamilton product. As quaternion_rotate applies it, the product turns a vector by b first and
// then by a, the reverse of the matrix multiply below, where a comes first. Swapping the operands
// gives a different rotation.
Quaternion multiply(const Quaternion& a, const Quaternion& b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
f32 dot(const Quaternion& a, const Quaternion& b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

// The identity when the length is 0.
Quaternion normalize(const Quaternion& q) {
  const f32 n = std::sqrt(dot(q, q));
  // An exact test, unlike the threshold for vectors: a tiny but non-zero quaternion is still
  // scaled up to unit length.
  if (n == 0)
    return {0, 0, 0, 1};
  return {q.x / n, q.y / n, q.z / n, q.w / n};
}

Matrix4x4 identity() {
  Matrix4x4 m = {};
  // Element (r, c) is stored at 4 * r + c, so the diagonal is at 0, 5, 10 and 15.
  m.v[0] = m.v[5] = m.v[10] = m.v[15] = 1;
  return m;
}

Matrix4x4 multiply(const Matrix4x4& a, const Matrix4x4& b) {
  // Left uninitialised because the loops write all sixteen elements. The result is a separate
  // matrix, so a and b may be the same object. With row vectors, v(ab) = (va)b: the product
  // transforms by a first, then by b.
  Matrix4x4 m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      m.v[4 * r + c] = a.v[4 * r] * b.v[c] + a.v[4 * r + 1] * b.v[4 + c] + a.v[4 * r + 2] * b.v[8 + c] +
                       a.v[4 * r + 3] * b.v[12 + c];
  return m;
}

// Each component of v scales one row of the upper 3x3 block and the rows are summed. Row 3 is left
// out, which is what a direction needs; the fourth column is ignored too.
Vector3 transform_without_translation(const Matrix4x4& m, const Vector3& v) {
  const f32* a = m.v;
  return {v.x * a[0] + v.y * a[4] + v.z * a[8], v.x * a[1] + v.y * a[5] + v.z * a[9],
          v.x * a[2] + v.y * a[6] + v.z * a[10]};
}
// Treats v as a point with a fourth component of 1, so row 3 is added once. There is no divide by
// a resulting fourth component: matrices are taken as affine.
Vector3 transform(const Matrix4x4& m, const Vector3& v) {
  return transform_without_translation(m, v) + Vector3{m.v[12], m.v[13], m.v[14]};
}

Vector3 row(const Matrix4x4& m, int r) { return {m.v[4 * r], m.v[4 * r + 1], m.v[4 * r + 2]}; }
// The fourth element of the row stays as it was, so a matrix started from identity() keeps its
// last column of 0, 0, 0, 1.
void set_row(Matrix4x4& m, int r, const Vector3& v) {
  m.v[4 * r] = v.x;
  m.v[4 * r + 1] = v.y;
  m.v[4 * r + 2] = v.z;
}

// ---------------------------------------------------------------------------------------------
// Arguments and results. Every reader raises a Lua argument error naming what it got.

Vector3& vector3(lua_State* L, int i) { return LuaStack(L, 0).get_vector3(i); }
// Like the other two readers, this yields a reference to the value itself. The setters depend on
// that: they assign through the reference to change the script's temporary in place.
Quaternion& quaternion(lua_State* L, int i) { return LuaStack(L, 0).get_quaternion(i); }
Matrix4x4& matrix4x4(lua_State* L, int i) { return LuaStack(L, 0).get_matrix4x4(i); }

// Raising the error leaves the function by way of Lua's error handling, so callers continue
// without a return of their own. The unreachable mark holds only as long as argument_error does
// not come back.
[[noreturn]] void expected(lua_State* L, int i, const char* what) {
  argument_error(L, i, lua_pushfstring(L, "%s expected, got %s", what, LuaStack(L, 0).kind_name(i)));
  __builtin_unreachable();
}

// lua_isnumber also accepts strings that convert to a number, so "2.5" passes as 2.5. The value is
// narrowed to single precision here.
f32 number(lua_State* L, int i) {
  if (!lua_isnumber(L, i))
    expected(L, i, "number");
  return f32(lua_tonumber(L, i));
}

// An index from 1 to n.
int index_argument(lua_State* L, int i, int n) {
  if (!lua_isnumber(L, i))
    expected(L, i, "number");
  const f64 d = lua_tonumber(L, i);
  // Compared before the cast and written negated so that NaN fails too. With n = 3, 3.9 passes and
  // is cut to 3, while 0.5 and 4 are refused.
  if (!(d >= 1 && d < f64(n) + 1))
    argument_error(L, i, "index out of range");
  return int(d);
}

// The push overloads return 1 so that a binding can return the call directly as its count of Lua
// results.
int push(lua_State* L, f32 n) {
  lua_pushnumber(L, n);
  return 1;
}
int push(lua_State* L, bool b) {
  lua_pushboolean(L, b);
  return 1;
}
// Pushed with its length, so the text does not have to be measured again.
int push(lua_State* L, const ScriptText& t) {
  lua_pushlstring(L, t.text, t.size);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Vector3

// Vector3(x, y, z): the module's __call, which the environment gives the arguments as written.
int vector3_call(lua_State* L) {
  // The declarators run left to right, so z is checked first: with bad values for both x and z,
  // the error names argument 3.
  const f32 z = number(L, 3), y = number(L, 2), x = number(L, 1);
  return push(L, Vector3{x, y, z});
}

int vector3_add(lua_State* L) {
  // Read in a statement of its own because C++ leaves the order of the operands of + open. Putting
  // both readers in one expression could report argument 1 before argument 2. The other
  // two-argument bindings follow the same pattern.
  const Vector3& b = vector3(L, 2);
  return push(L, vector3(L, 1) + b);
}
int vector3_subtract(lua_State* L) {
  const Vector3& b = vector3(L, 2);
  return push(L, vector3(L, 1) - b);
}
int vector3_multiply(lua_State* L) {
  const f32 s = number(L, 2);
  return push(L, vector3(L, 1) * s);
}
// Multiplies by the reciprocal, and a divisor of 0 raises no error: (1, 0, 0) divided by 0 gives
// (inf, nan, nan).
int vector3_divide(lua_State* L) {
  const f32 s = number(L, 2);
  return push(L, vector3(L, 1) * (1.0f / s));
}
int vector3_multiply_elements(lua_State* L) {
  const Vector3& b = vector3(L, 2);
  const Vector3& a = vector3(L, 1);
  return push(L, Vector3{a.x * b.x, a.y * b.y, a.z * b.z});
}
int vector3_divide_elements(lua_State* L) {
  const Vector3& b = vector3(L, 2);
  const Vector3& a = vector3(L, 1);
  return push(L, Vector3{a.x / b.x, a.y / b.y, a.z / b.z});
}
// Exact comparison with no tolerance: 0 equals -0, and a vector holding a NaN is not equal even to
// itself.
int vector3_equal(lua_State* L) {
  const Vector3& b = vector3(L, 2);
  const Vector3& a = vector3(L, 1);
  return push(L, a.x == b.x && a.y == b.y && a.z == b.z);
}
int vector3_to_string(lua_State* L) {
  const Vector3& v = vector3(L, 1);
  ScriptText t;
  t.append("(");
  // Reads x, y and z as three consecutive floats, which ties this to the member order of Vector3.
  // The component accessors below rely on the same layout.
  t.append_numbers(&v.x, 3);
  t.append(")");
  return push(L, t);
}
int vector3_zero(lua_State* L) { return push(L, Vector3{0, 0, 0}); }
int vector3_base(lua_State* L) {
  if (!lua_isnumber(L, 1))
    expected(L, 1, "number");
  // Read as integers are: the whole part.
  const f64 d = lua_tonumber(L, 1);
  // An index outside 1 to 3 gives the zero vector instead of the error vector3_element raises. 2.7
  // is cut to 2 and gives the y axis; 0, 4 and NaN all end as 0. The range test comes before the
  // cast because converting a huge value or NaN to int is undefined.
  const int i = d >= 1 && d < 4 ? int(d) : 0;
  return push(L, Vector3{i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f, i == 3 ? 1.0f : 0.0f});
}
int vector3_x_axis(lua_State* L) { return push(L, Vector3{1, 0, 0}); }
int vector3_y_axis(lua_State* L) { return push(L, Vector3{0, 1, 0}); }
int vector3_z_axis(lua_State* L) { return push(L, Vector3{0, 0, 1}); }
int vector3_left(lua_State* L) { return push(L, Vector3{-1, 0, 0}); }
int vector3_backward(lua_State* L) { return push(L, Vector3{0, -1, 0}); }
int vector3_down(lua_State* L) { return push(L, Vector3{0, 0, -1}); }
int vector3_element(lua_State* L) {
  const int i = index_argument(L, 2, 3);
  return push(L, (&vector3(L, 1).x)[i - 1]);
}
template <int C> int vector3_component(lua_State* L) { return push(L, (&vector3(L, 1).x)[C]); }
// Changes the vector the script passed and returns nothing, so other script variables holding the
// same temporary see the new component.
template <int C> int vector3_set_component(lua_State* L) {
  const f32 n = number(L, 2);
  (&vector3(L, 1).x)[C] = n;
  return 0;
}
int vector3_length(lua_State* L) { return push(L, length(vector3(L, 1))); }
int vector3_normalize(lua_State* L) { return push(L, normalize(vector3(L, 1))); }
int vector3_dot(lua_State* L) {
  const Vector3& b = vector3(L, 2);
  return push(L, dot(vector3(L, 1), b));
}
int vector3_cross(lua_State* L) {
  const Vector3& b = vector3(L, 2);
  return push(L, cross(vector3(L, 1), b));
}
int vector3_distance(lua_State* L) {
  const Vector3& b = vector3(L, 2);
  return push(L, length(vector3(L, 1) - b));
}
// Fills arguments 2 and 3 with two directions perpendicular to argument 1, which is expected to be
// of unit length. For (0, 0, 1) the first becomes (0, 1, 0) and the second (-1, 0, 0).
int vector3_make_axes(lua_State* L) {
  Vector3& out2 = vector3(L, 3);
  Vector3& out1 = vector3(L, 2);
  // A copy, not a reference: a script may pass the same vector as input and output, and v is still
  // needed after out1 has been written.
  const Vector3 v = vector3(L, 1);
  // Both candidates are perpendicular to v by construction. The choice avoids a short one: for a
  // unit v with |z| under 0.5, (-y, x, 0) is at least about 0.87 long, and otherwise (0, z, -y) is
  // at least 0.5 long.
  Vector3 a = -0.5f < v.z && v.z < 0.5f ? Vector3{-v.y, v.x, 0} : Vector3{0, v.z, -v.y};
  // Takes off what rounding left along v before scaling to unit length.
  a = normalize(a - v * dot(a, v));
  out1 = a;
  // Not normalized: its length is that of v, so it is a unit vector only when v is.
  out2 = cross(v, a);
  return 0;
}
int vector3_lerp(lua_State* L) {
  const f32 t = number(L, 3);
  const Vector3& b = vector3(L, 2);
  const Vector3& a = vector3(L, 1);
  // t is not clamped, so values outside 0 to 1 extrapolate: from (0, 0, 0) to (4, 0, 0), a t of
  // 1.5 gives (6, 0, 0).
  return push(L, a * (1 - t) + b * t);
}

// The metatable of every light userdata. Only the environment's live Vector3 temporaries are
// values here: unit references, object handles and anything else never get read as records.
int light_index(lua_State* L) {
  // The type is tested before lua_tostring, which would turn a number key into a string in place.
  // Returning 0 results makes the field read as nil rather than raising an error.
  if (lua_type(L, 2) != LUA_TSTRING || !LuaStack(L, 0).is_vector3(1))
    return 0;
  const char c = lua_tostring(L, 2)[0];
  if (c < 'x' || c > 'z')
    return 0;
  return push(L, (&vector3(L, 1).x)[c - 'x']);
}
int light_unm(lua_State* L) {
  const Vector3& v = vector3(L, 1);
  return push(L, Vector3{-v.x, -v.y, -v.z});
}
// Lua calls this when either operand is light userdata, so 2 * v arrives with the number first and
// v * 2 with it second. Two vectors fall through to vector3_multiply, which raises an error on
// argument 2.
int light_mul(lua_State* L) {
  if (lua_type(L, 1) == LUA_TNUMBER) {
    const Vector3& v = vector3(L, 2);
    return push(L, v * f32(lua_tonumber(L, 1)));
  }
  return vector3_multiply(L);
}

// ---------------------------------------------------------------------------------------------
// Quaternion

Quaternion axis_angle(const Vector3& axis, f32 angle) {
  // Half the angle, because quaternion_rotate applies the quaternion twice, once on each side. The
  // axis is used as given, so the result has unit length only if the axis does.
  const f32 s = std::sin(angle * 0.5f);
  return {axis.x * s, axis.y * s, axis.z * s, std::cos(angle * 0.5f)};
}
int quaternion_axis_angle(lua_State* L) {
  const f32 angle = number(L, 2);
  return push(L, axis_angle(vector3(L, 1), angle));
}
// Quaternion(axis, angle) takes an axis and an angle; raw components go through
// Quaternion.quaternion instead.
int quaternion_call(lua_State* L) {
  return quaternion_axis_angle(L);
}
int quaternion_quaternion(lua_State* L) {
  const f32 w = number(L, 4), z = number(L, 3), y = number(L, 2), x = number(L, 1);
  return push(L, Quaternion{x, y, z, w});
}
int quaternion_identity(lua_State* L) { return push(L, Quaternion{0, 0, 0, 1}); }
int quaternion_from_matrix4x4(lua_State* L) {
  Quaternion q;
  quaternion_from_matrix(q, matrix4x4(L, 1));
  return push(L, q);
}
int quaternion_look(lua_State* L) {
  const Vector3 up = vector3(L, 2);
  const Vector3 f = normalize(vector3(L, 1));
  // Removes the part of up that lies along f, so up need not be perpendicular to the direction. It
  // must not be parallel to it: u would then be zero, and so would the right axis.
  const Vector3 u = normalize(up - f * dot(up, f));
  Matrix4x4 m = identity();
  // Right is forward cross up: (0, 1, 0) x (0, 0, 1) = (1, 0, 0), which matches the row order x
  // right, y forward, z up.
  set_row(m, 0, cross(f, u));
  set_row(m, 1, f);
  set_row(m, 2, u);
  Quaternion q;
  quaternion_from_matrix(q, m);
  return push(L, q);
}
int quaternion_multiply(lua_State* L) {
  const Quaternion& b = quaternion(L, 2);
  return push(L, multiply(quaternion(L, 1), b));
}
// Compares components, not rotations: q and -q turn a vector the same way but are not equal here.
int quaternion_equal(lua_State* L) {
  const Quaternion& b = quaternion(L, 2);
  const Quaternion& a = quaternion(L, 1);
  return push(L, a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w);
}
int quaternion_normalize(lua_State* L) { return push(L, normalize(quaternion(L, 1))); }
int quaternion_inverse(lua_State* L) {
  const Quaternion& q = quaternion(L, 1);
  f32 n = dot(q, q);
  // Avoids 0 / 0, so a zero quaternion stays zero. Otherwise dividing the conjugate by the squared
  // length makes the product with q the identity: for (0, 0, 0, 2), n is 4 and w becomes 0.5.
  if (n == 0)
    n = 1;
  return push(L, Quaternion{-q.x / n, -q.y / n, -q.z / n, q.w / n});
}
// Equals the inverse only for a unit quaternion; for other lengths use quaternion_inverse.
int quaternion_conjugate(lua_State* L) {
  const Quaternion& q = quaternion(L, 1);
  return push(L, Quaternion{-q.x, -q.y, -q.z, q.w});
}
int quaternion_dot(lua_State* L) {
  const Quaternion& b = quaternion(L, 2);
  return push(L, dot(quaternion(L, 1), b));
}
int quaternion_lerp(lua_State* L) {
  const f32 t = number(L, 3);
  const Quaternion& b = quaternion(L, 2);
  const Quaternion& a = quaternion(L, 1);
  Quaternion r;
  // q and -q are the same rotation, so with a negative dot the blend starts from -a and goes the
  // shorter way. Between (0, 0, 0, 1) and (0, 0, 0, -1) this keeps w at -1 throughout, where the
  // plain blend would pass through zero at t = 0.5.
  if (dot(a, b) < 0)
    r = {-a.x + (b.x + a.x) * t, -a.y + (b.y + a.y) * t, -a.z + (b.z + a.z) * t, -a.w + (b.w + a.w) * t};
  else
    r = {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t};
  // The straight line between two unit quaternions runs inside the unit sphere, so the length has
  // to be restored.
  return push(L, normalize(r));
}
int quaternion_norm(lua_State* L) {
  const Quaternion& q = quaternion(L, 1);
  return push(L, std::sqrt(dot(q, q)));
}
int quaternion_matrix4x4(lua_State* L) { return push(L, rotation_matrix(quaternion(L, 1))); }
int quaternion_decompose(lua_State* L) {
  const Quaternion& q = quaternion(L, 1);
  Vector3 axis{q.x, q.y, q.z};
  const f32 l = length(axis);
  // l is not negative, so the angle lies between 0 and 2 pi. atan2 depends only on the ratio, so q
  // need not be of unit length: (0, 0, 1, 0) and (0, 0, 3, 0) both give pi.
  const f32 angle = 2 * std::atan2(l, q.w);
  // Without a rotation axis the zero vector is returned as it is, instead of dividing by 0.
  if (l != 0)
    axis = {axis.x / l, axis.y / l, axis.z / l};
  push(L, axis);
  push(L, angle);
  return 2;
}
int quaternion_angle(lua_State* L) {
  const Quaternion& q = quaternion(L, 1);
  return push(L, 2 * std::atan2(length(Vector3{q.x, q.y, q.z}), q.w));
}
int quaternion_rotate(lua_State* L) {
  const Vector3& v = vector3(L, 2);
  const Quaternion& q = quaternion(L, 1);
  // Computes q v q* with v as a quaternion whose w is 0. The conjugate stands in for the inverse,
  // so a q that is not of unit length also scales v by its squared length: (0, 0, 0, 2) returns
  // 4v. rotation_matrix has no such scaling.
  const Quaternion r = multiply(multiply(q, Quaternion{v.x, v.y, v.z, 0}), Quaternion{-q.x, -q.y, -q.z, q.w});
  return push(L, Vector3{r.x, r.y, r.z});
}
int quaternion_to_string(lua_State* L) {
  const Quaternion& q = quaternion(L, 1);
  ScriptText t;
  t.append("(");
  t.append_numbers(&q.x, 4);
  t.append(")");
  return push(L, t);
}

// ---------------------------------------------------------------------------------------------
// Matrix4x4

int matrix4x4_from_elements(lua_State* L) {
  Matrix4x4 m = identity();
  // Twelve arguments fill four rows of three, and the fourth column stays that of the identity.
  // Counting down keeps the last-to-first check. Argument 11 (i = 10) goes to v[13], the y of the
  // translation.
  for (int i = 11; i >= 0; --i)
    m.v[i / 3 * 4 + i % 3] = number(L, 1 + i);
  return push(L, m);
}
int matrix4x4_call(lua_State* L) {
  return matrix4x4_from_elements(L);
}
int matrix4x4_zero(lua_State* L) { return push(L, Matrix4x4{}); }
int matrix4x4_identity(lua_State* L) { return push(L, identity()); }
int matrix4x4_from_quaternion(lua_State* L) { return push(L, rotation_matrix(quaternion(L, 1))); }
int matrix4x4_from_quaternion_position(lua_State* L) {
  const Vector3& p = vector3(L, 2);
  Matrix4x4 m = rotation_matrix(quaternion(L, 1));
  set_row(m, 3, p);
  return push(L, m);
}
int matrix4x4_multiply(lua_State* L) {
  const Matrix4x4& b = matrix4x4(L, 2);
  return push(L, multiply(matrix4x4(L, 1), b));
}
int matrix4x4_inverse(lua_State* L) {
  Matrix4x4 m;
  inverse(m, matrix4x4(L, 1));
  return push(L, m);
}
// Row and column count from 1, so element(m, 4, 1) reads v[12], the x of the translation.
int matrix4x4_element(lua_State* L) {
  const int c = index_argument(L, 3, 4), r = index_argument(L, 2, 4);
  return push(L, matrix4x4(L, 1).v[4 * (r - 1) + c - 1]);
}
int matrix4x4_set_element(lua_State* L) {
  const f32 n = number(L, 4);
  // Both indices are checked before the write, so a refused call leaves the matrix unchanged.
  const int c = index_argument(L, 3, 4), r = index_argument(L, 2, 4);
  matrix4x4(L, 1).v[4 * (r - 1) + c - 1] = n;
  return 0;
}
template <int R> int matrix4x4_row(lua_State* L) { return push(L, row(matrix4x4(L, 1), R)); }
template <int R> int matrix4x4_set_row(lua_State* L) {
  const Vector3 v = vector3(L, 2);
  set_row(matrix4x4(L, 1), R, v);
  return 0;
}
int matrix4x4_transform(lua_State* L) {
  const Vector3& v = vector3(L, 2);
  return push(L, transform(matrix4x4(L, 1), v));
}
int matrix4x4_transform_without_translation(lua_State* L) {
  const Vector3& v = vector3(L, 2);
  return push(L, transform_without_translation(matrix4x4(L, 1), v));
}
// Writes one line per row with its first three elements; the fourth column does not appear in the
// text.
int matrix4x4_to_string(lua_State* L) {
  const Matrix4x4& m = matrix4x4(L, 1);
  ScriptText t;
  const char* const names[4] = {"x = [", "y = [", "z = [", "t = ["};
  for (int r = 0; r < 4; ++r) {
    t.append(names[r]);
    t.append_numbers(m.v + 4 * r, 3);
    t.append("]\n");
  }
  return push(L, t);
}

// ---------------------------------------------------------------------------------------------
// Math

// The ray parameter (in units of the direction's length) where the ray first meets the box of
// those half extents around the pose, the exit when it starts inside, or -1 when it misses.
f32 ray_box_intersection(const Vector3& from, const Vector3& direction, const Matrix4x4& pose,
                         const Vector3& extents) {
  // Moving the ray into the box's frame turns the problem into three pairs of axis-aligned planes.
  // The ray parameter is the same in both frames because origin and direction go through the same
  // matrix.
  Matrix4x4 to_box;
  inverse(to_box, pose);
  const Vector3 o3 = transform(to_box, from), d3 = transform_without_translation(to_box, direction);
  const f32 *o = &o3.x, *d = &d3.x, *e = &extents.x;
  f32 tmin = -FLT_MAX, tmax = FLT_MAX;
  for (int i = 0; i < 3; ++i) {
    if (d[i] != 0) {
      // The parameters at which the ray crosses the two planes of axis i. Which is entry and which
      // exit depends on the sign of d[i], hence the min and max below. The latest entry and the
      // earliest exit over the axes bound the stretch inside the box.
      const f32 t1 = (e[i] - o[i]) / d[i], t2 = (-e[i] - o[i]) / d[i];
      tmin = std::max(tmin, std::min(t1, t2));
      tmax = std::min(tmax, std::max(t1, t2));
    } else if (o[i] < -e[i] || o[i] > e[i]) {
      // A ray parallel to this pair of planes never crosses them, so it misses unless it starts
      // between them.
      return -1;
    }
  }
  if (tmax < tmin || tmax < 0)
    return -1;
  // With extents (1, 1, 1) and an identity pose, a ray from (-3, 0, 0) along (1, 0, 0) has tmin 2
  // and tmax 4 and gives 2. From the origin it has -1 and 1 and gives the exit, 1. A zero
  // direction from inside gives FLT_MAX.
  return tmin < 0 ? tmax : tmin;
}

int math_ray_box_intersection(lua_State* L) {
  const Vector3& extents = vector3(L, 4);
  const Matrix4x4& pose = matrix4x4(L, 3);
  const Vector3& direction = vector3(L, 2);
  return push(L, ray_box_intersection(vector3(L, 1), direction, pose, extents));
}

struct Function {
  const char* name;
  lua_CFunction f;
};

void add(LuaEnvironment& env, const char* module, const Function* functions, u32 count) {
  for (u32 i = 0; i < count; ++i)
    env.add_module_function(module, functions[i].name, functions[i].f);
}

}  // namespace

u32 format_script_number(f64 value, char* out) {
  // Narrowing to f32 first drops digits that single precision does not hold. One byte is kept back
  // for the NUL; a finite value takes at most 12 characters, as in "-1.23457e+38", so the buffer
  // suffices.
  const std::to_chars_result r =
      std::to_chars(out, out + SCRIPT_NUMBER_CHARS - 1, f64(f32(value)), std::chars_format::general, 6);
  *r.ptr = 0;
  return u32(r.ptr - out);
}

void ScriptText::append(const char* s) {
  // Keeps size at SIZE - 1 or less, so the NUL always has a place. Once the text is full, n is 0
  // and further appends change nothing.
  const u32 n = u32(strnlen(s, SIZE - 1 - size));
  memcpy(text + size, s, n);
  size += n;
  text[size] = 0;
}

void ScriptText::append_number(f64 value) {
  char number[SCRIPT_NUMBER_CHARS];
  format_script_number(value, number);
  append(number);
}

void ScriptText::append_numbers(const f32* values, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    if (i > 0)
      append(", ");
    append_number(values[i]);
  }
}

void register_vector3(LuaEnvironment& env) {
  // Several names may share one binding: right and x_axis give the same vector.
  static const Function functions[] = {
      {"add", vector3_add},
      {"subtract", vector3_subtract},
      {"multiply", vector3_multiply},
      {"divide", vector3_divide},
      {"multiply_elements", vector3_multiply_elements},
      {"divide_elements", vector3_divide_elements},
      {"equal", vector3_equal},
      {"to_string", vector3_to_string},
      {"zero", vector3_zero},
      {"base", vector3_base},
      {"right", vector3_x_axis},
      {"x_axis", vector3_x_axis},
      {"forward", vector3_y_axis},
      {"y_axis", vector3_y_axis},
      {"up", vector3_z_axis},
      {"z_axis", vector3_z_axis},
      {"left", vector3_left},
      {"backward", vector3_backward},
      {"down", vector3_down},
      {"element", vector3_element},
      {"x", vector3_component<0>},
      {"y", vector3_component<1>},
      {"z", vector3_component<2>},
      {"set_x", vector3_set_component<0>},
      {"set_y", vector3_set_component<1>},
      {"set_z", vector3_set_component<2>},
      {"length", vector3_length},
      {"normalize", vector3_normalize},
      {"dot", vector3_dot},
      {"cross", vector3_cross},
      {"distance", vector3_distance},
      {"make_axes", vector3_make_axes},
      {"lerp", vector3_lerp},
  };
  add(env, "Vector3", functions, sizeof functions / sizeof functions[0]);
  env.add_module_metamethod("Vector3", "__call", vector3_call);

  static const Function operators[] = {
      {"__index", light_index}, {"__add", vector3_add},    {"__sub", vector3_subtract},
      {"__mul", light_mul},     {"__div", vector3_divide}, {"__unm", light_unm},
  };
  add(env, "LightUserData", operators, sizeof operators / sizeof operators[0]);
  // Lua has one metatable for all light userdata of a state, not one per value. The operators
  // therefore meet handles of other kinds as well and must check their operands themselves.
  env.set_light_userdata_metatable("LightUserData");
}

void register_quaternion(LuaEnvironment& env) {
  static const Function functions[] = {
      {"quaternion", quaternion_quaternion},
      {"identity", quaternion_identity},
      {"axis_angle", quaternion_axis_angle},
      {"from_matrix4x4", quaternion_from_matrix4x4},
      {"look", quaternion_look},
      {"multiply", quaternion_multiply},
      {"equal", quaternion_equal},
      {"normalize", quaternion_normalize},
      {"inverse", quaternion_inverse},
      {"conjugate", quaternion_conjugate},
      {"dot", quaternion_dot},
      {"lerp", quaternion_lerp},
      {"norm", quaternion_norm},
      {"matrix4x4", quaternion_matrix4x4},
      {"decompose", quaternion_decompose},
      {"angle", quaternion_angle},
      {"rotate", quaternion_rotate},
      {"to_string", quaternion_to_string},
  };
  add(env, "Quaternion", functions, sizeof functions / sizeof functions[0]);
  env.add_module_metamethod("Quaternion", "__call", quaternion_call);
}

void register_matrix4x4(LuaEnvironment& env) {
  // The axis names are aliases by row: x and right are row 0, y and forward row 1, z and up row 2.
  // Their setters are aliased in the same way.
  static const Function functions[] = {
      {"from_elements", matrix4x4_from_elements},
      {"zero", matrix4x4_zero},
      {"identity", matrix4x4_identity},
      {"from_quaternion", matrix4x4_from_quaternion},
      {"from_quaternion_position", matrix4x4_from_quaternion_position},
      {"multiply", matrix4x4_multiply},
      {"inverse", matrix4x4_inverse},
      {"element", matrix4x4_element},
      {"set_element", matrix4x4_set_element},
      {"translation", matrix4x4_row<3>},
      {"set_translation", matrix4x4_set_row<3>},
      {"x", matrix4x4_row<0>},
      {"right", matrix4x4_row<0>},
      {"y", matrix4x4_row<1>},
      {"forward", matrix4x4_row<1>},
      {"z", matrix4x4_row<2>},
      {"up", matrix4x4_row<2>},
      {"set_x", matrix4x4_set_row<0>},
      {"set_right", matrix4x4_set_row<0>},
      {"set_y", matrix4x4_set_row<1>},
      {"set_forward", matrix4x4_set_row<1>},
      {"set_z", matrix4x4_set_row<2>},
      {"set_up", matrix4x4_set_row<2>},
      {"transform", matrix4x4_transform},
      {"transform_without_translation", matrix4x4_transform_without_translation},
      {"to_string", matrix4x4_to_string},
  };
  add(env, "Matrix4x4", functions, sizeof functions / sizeof functions[0]);
  env.add_module_metamethod("Matrix4x4", "__call", matrix4x4_call);
}

void load_math_interface(LuaEnvironment& env) {
  register_vector3(env);
  register_quaternion(env);
  register_matrix4x4(env);
  env.add_module_function("Math", "ray_box_intersection", math_ray_box_intersection);
}

Matrix4x4 rotation_matrix(const Quaternion& q) {
  const f32 x = q.x, y = q.y, z = q.z, w = q.w;
  const f32 n = x * x + y * y + z * z + w * w;
  // Dividing by the squared length cancels the scale of q: (0, 0, 0, 2) has n = 4 and s = 0.5. For
  // a zero quaternion the products below are all 0, so any finite s gives the identity.
  const f32 s = n == 0 ? 1.0f : 2.0f / n;
  // Each row is the image of one axis. A quarter turn about z has z = w = 0.7071 and s = 2, so row
  // 0 is (0, 1, 0): x turns into y.
  return {{1 - s * (y * y + z * z), s * (x * y + w * z), s * (x * z - w * y), 0,  //
           s * (x * y - w * z), 1 - s * (x * x + z * z), s * (y * z + w * x), 0,  //
           s * (x * z + w * y), s * (y * z - w * x), 1 - s * (x * x + y * y), 0,  //
           0, 0, 0, 1}};
}

int push(lua_State* L, const Vector3& v) {
  LuaStack(L, 0).push_vector3(v);
  return 1;
}
int push(lua_State* L, const Quaternion& q) {
  LuaStack(L, 0).push_quaternion(q);
  return 1;
}
int push(lua_State* L, const Matrix4x4& m) {
  LuaStack(L, 0).push_matrix4x4(m);
  return 1;
}

}  // namespace tundra
