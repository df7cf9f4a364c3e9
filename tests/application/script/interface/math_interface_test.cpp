// The math modules through Lua: results against the engine's own maths and the formulas they
// stand for, the texts, ray and box cases, and every wrong argument.
#include "application/script/interface/if_math.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/math/matrix.h"
#include "tests/application/script/interface/script_values.h"

namespace tundra {
namespace {

using test::all_close;

// Expected result of dividing a non-zero component by zero. NaN, below, stands for zero divided by
// zero; as NaN compares unequal even to itself, the divide(z, 0) row can pass only if all_close
// pairs NaN with NaN.
constexpr f64 INF = INFINITY;
const f64 NaN = std::nan("");

// Loads the math modules and sets the globals that the rows below name. o is p with its signs
// flipped, q0 has zero length, tiny is too short to normalize, and the second row of S is twice
// its first, so S is singular. unit, light and stale are used by the rows too but are not set
// here. Changing a global here changes the expected numbers of many rows.
class MathTest : public test::ScriptValuesTest {
protected:
  // The literals join with nothing between them, which Lua accepts because each ends in a closing
  // parenthesis. gtest's fatal assertions cannot be used in a constructor, so a failed set-up is
  // reported by EXPECT_EQ and the test body still runs.
  MathTest() {
    load_math_interface(*env);
    EXPECT_EQ(run("a = Vector3(1, 2, 3) b = Vector3(-4, 0.5, 2) z = Vector3.zero()"
                  "tiny = Vector3(0, 0, 0.00005)"
                  "p = Quaternion.quaternion(0.1, 0.2, 0.3, 0.9) r = Quaternion.quaternion(-0.5, 0.5, 0.5, 0.5)"
                  "o = Quaternion.quaternion(-0.1, -0.2, -0.3, -0.9) q0 = Quaternion.quaternion(0, 0, 0, 0)"
                  "M = Matrix4x4(1, 2, 3, 4, 5, 6, 7, 8, 10, 1, 2, 3)"
                  "N = Matrix4x4(0, 1, 0, -1, 0, 0, 0, 0, 2, 5, 6, 7)"
                  "S = Matrix4x4(1, 2, 3, 2, 4, 6, 0, 0, 1, 0, 0, 0)"
                  "I = Matrix4x4.identity()"),
              "ok");
  }

  // The tables rely on the results being flattened into one list: a vector gives 3 numbers, a
  // quaternion 4, a matrix 16, a boolean 1 or 0, and nil nothing. So "a.w, a[1]" is expected as an
  // empty list, and an axis with its angle as four numbers.
  std::vector<f64> values(const std::string& code) { return ScriptValuesTest::values(code); }
};

// Doubles of the engine's single-precision values.
std::vector<f64> of(const Matrix4x4& m) { return std::vector<f64>(m.v, m.v + 16); }
// Scalar part last, the order that hamilton, rotation and the expected rows share.
std::vector<f64> of(const Quaternion& q) { return {q.x, q.y, q.z, q.w}; }

// The global M as the engine stores it: the twelve script arguments fill the first three columns
// row by row, the last three being the translation at v[12] to v[14], and the fourth column is 0,
// 0, 0, 1. Must stay equal to M in the constructor. Its determinant is -3, so it has a true
// inverse.
const Matrix4x4 M_ = {{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 10, 0, 1, 2, 3, 1}};
// The global N: a quarter turn about z that also doubles z, then a move by (5, 6, 7). It does not
// commute with M, so a product taken in the wrong order shows.
const Matrix4x4 N_ = {{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 2, 0, 5, 6, 7, 1}};
const Matrix4x4 S_ = {{1, 2, 3, 0, 2, 4, 6, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

// The rotation matrix of a quaternion by its defining formula, in double precision.
std::vector<f64> rotation(f64 x, f64 y, f64 z, f64 w) {
  // Dividing by the squared length makes a quaternion that is not of unit length give the same
  // rotation as its normalized form: for p, n = 0.95 and s = 2 / 0.95. With a zero quaternion the
  // products below are all 0, so s = 1 merely avoids the division and the result is the identity.
  const f64 n = x * x + y * y + z * z + w * w, s = n == 0 ? 1 : 2 / n;
  // Rows are the images of the axes, for row vectors multiplied from the left. A quarter turn
  // about z, (0, 0, h, h) with h * h = 0.5, has s = 2 and first row (0, 1, 0): x goes to y.
  // Transposing this would describe the opposite turn.
  return {1 - s * (y * y + z * z), s * (x * y + w * z), s * (x * z - w * y), 0,
          s * (x * y - w * z), 1 - s * (x * x + z * z), s * (y * z + w * x), 0,
          s * (x * z + w * y), s * (y * z - w * x), 1 - s * (x * x + y * y), 0,
          0, 0, 0, 1};
}

// Hamilton product a * b with the scalar at index 3. The order matters: (1, 0, 0, 0) times (0, 1,
// 0, 0) gives (0, 0, 1, 0), and swapping them gives (0, 0, -1, 0).
std::vector<f64> hamilton(const std::vector<f64>& a, const std::vector<f64>& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// Takes its vector by value, so P can be scaled in several rows and stay as it was.
std::vector<f64> scaled(std::vector<f64> v, f64 s) {
  for (f64& x : v)
    x *= s;
  return v;
}

TEST_F(MathTest, VectorFunctions) {
  const f64 l = std::sqrt(14.0);
  // Rows worth knowing before changing the maths: base drops the fraction of its index (2.9 is 2)
  // and gives the zero vector outside 1 to 3, where element raises an error. normalize turns a
  // vector of length 0.00005 into zero but scales one of length 0.0002 to unit length. Dividing by
  // 3 multiplies by the single-precision 1/3, so the expected value is built from that same
  // rounded reciprocal.
  const struct {
    const char* code;
    std::vector<f64> want;
  } cases[] = {
      {"Vector3(1, 2.5, -3)", {1, 2.5, -3}},
      {"Vector3.add(a, b)", {-3, 2.5, 5}},
      {"Vector3.subtract(a, b)", {5, 1.5, 1}},
      {"Vector3.multiply(a, 2)", {2, 4, 6}},
      {"Vector3.divide(a, 4)", {0.25, 0.5, 0.75}},
      {"Vector3.divide(a, 3)", {1 * f64(1.0f / 3), 2 * f64(1.0f / 3), 3 * f64(1.0f / 3)}},  // by the reciprocal
      {"Vector3.divide(a, 0)", {INF, INF, INF}},
      {"Vector3.divide(z, 0)", {NaN, NaN, NaN}},
      {"Vector3.multiply_elements(a, b)", {-4, 1, 6}},
      {"Vector3.divide_elements(a, b)", {-0.25, 4, 1.5}},
      {"Vector3.divide_elements(a, z)", {INF, INF, INF}},
      {"Vector3.equal(a, Vector3(1, 2, 3))", {1}},  // different temporaries, equal values
      {"Vector3.equal(a, Vector3(1, 2, 3.0001))", {0}},
      {"Vector3.zero()", {0, 0, 0}},
      {"Vector3.base(1)", {1, 0, 0}},
      {"Vector3.base(2)", {0, 1, 0}},
      {"Vector3.base(3)", {0, 0, 1}},
      {"Vector3.base(4)", {0, 0, 0}},
      {"Vector3.base(0)", {0, 0, 0}},
      {"Vector3.base(2.9)", {0, 1, 0}},
      {"Vector3.right()", {1, 0, 0}},
      {"Vector3.x_axis()", {1, 0, 0}},
      {"Vector3.forward()", {0, 1, 0}},
      {"Vector3.y_axis()", {0, 1, 0}},
      {"Vector3.up()", {0, 0, 1}},
      {"Vector3.z_axis()", {0, 0, 1}},
      {"Vector3.left()", {-1, 0, 0}},
      {"Vector3.backward()", {0, -1, 0}},
      {"Vector3.down()", {0, 0, -1}},
      {"Vector3.element(Vector3(4, 5, 6), 2)", {5}},
      {"Vector3.element(a, 3)", {3}},
      {"Vector3.x(b), Vector3.y(b), Vector3.z(b)", {-4, 0.5, 2}},
      {"Vector3.length(a)", {l}},
      {"Vector3.length(z)", {0}},
      {"Vector3.normalize(a)", {1 / l, 2 / l, 3 / l}},
      {"Vector3.normalize(tiny)", {0, 0, 0}},
      {"Vector3.normalize(Vector3(0, 0, 0.0002))", {0, 0, 1}},
      {"Vector3.normalize(z)", {0, 0, 0}},
      {"Vector3.dot(a, b)", {3}},
      {"Vector3.cross(a, b)", {2.5, -14, 8.5}},
      {"Vector3.cross(a, a)", {0, 0, 0}},
      {"Vector3.distance(a, b)", {std::sqrt(28.25)}},
      {"Vector3.lerp(a, b, 0.25)", {-0.25, 1.625, 2.75}},
      {"Vector3.lerp(a, b, 0)", {1, 2, 3}},
      {"Vector3.lerp(a, b, 1)", {-4, 0.5, 2}},
  };
  // A failed row does not stop the loop, and the streamed code tells which row it was.
  for (const auto& c : cases)
    EXPECT_TRUE(all_close(values(c.code), c.want)) << c.code;
}

TEST_F(MathTest, QuaternionFunctions) {
  // The globals p and r in double precision. p has squared length 0.95, so it shows whether a
  // function normalizes; r has length 1.
  const std::vector<f64> P = {0.1, 0.2, 0.3, 0.9}, R = {-0.5, 0.5, 0.5, 0.5};
  // np is the length of p and vp the length of its vector part, sqrt(0.01 + 0.04 + 0.09). h is
  // both the sine and the cosine of 45 degrees, the half angle of a quarter turn.
  const f64 np = std::sqrt(0.95), vp = std::sqrt(0.14), h = std::sqrt(0.5);
  Quaternion from_m;
  Matrix4x4 rot_m;
  for (int i = 0; i < 16; ++i)
    rot_m.v[i] = f32(rotation(0.1, 0.2, 0.3, 0.9)[i]);
  // The expected quaternion comes from the engine's own conversion because q and -q are the same
  // rotation and a formula would not tell which sign it picks. The row therefore checks that the
  // script reaches this conversion, not the conversion itself.
  quaternion_from_matrix(from_m, rot_m);
  // p + (r - p) * 0.3 = (-0.08, 0.29, 0.36, 0.78), before normalizing by its length nl, about
  // 0.91. The dot product of p and r is 0.65, so no sign is flipped on the way, unlike the row
  // from p to o, whose dot product is -0.95.
  std::vector<f64> lerped = {0.1 + (-0.6) * 0.3, 0.2 + 0.3 * 0.3, 0.3 + 0.2 * 0.3, 0.9 + (-0.4) * 0.3};
  const f64 nl = std::sqrt(lerped[0] * lerped[0] + lerped[1] * lerped[1] + lerped[2] * lerped[2] + lerped[3] * lerped[3]);
  // r * (a, 0) * conjugate(r); the conjugate serves as the inverse because r has length 1. The
  // first product is (1, 3, 0, -2) and the second (-2, 3, -1, 0), which has the length of a.
  std::vector<f64> rotated = hamilton(hamilton(R, {1, 2, 3, 0}), {0.5, -0.5, -0.5, 0.5});
  // Drops the scalar part, which is 0, since rotate returns three numbers.
  rotated.pop_back();
  // angle does not fold the two signs of one rotation together: p gives about 0.788 and o, its
  // negative, about 5.495, which add up to a full turn. The zero quaternion normalizes to the
  // identity but its inverse stays zero.
  const struct {
    const char* code;
    std::vector<f64> want;
  } cases[] = {
      {"Quaternion(Vector3(0, 0, 1), math.pi / 2)", {0, 0, h, h}},
      {"Quaternion(Vector3(0, 0, 2), math.pi)", {0, 0, 2, std::cos(f32(M_PI) / 2)}},  // axis not normalised
      {"Quaternion.axis_angle(Vector3(1, 0, 0), math.pi / 2)", {h, 0, 0, h}},
      {"Quaternion.quaternion(1, 2, 3, 4)", {1, 2, 3, 4}},
      {"Quaternion.identity()", {0, 0, 0, 1}},
      {"Quaternion.from_matrix4x4(I)", {0, 0, 0, -1}},  // the identity's rotation with every sign flipped
      {"Quaternion.from_matrix4x4(Quaternion.matrix4x4(p))", of(from_m)},
      {"Quaternion.multiply(p, r)", hamilton(P, R)},
      {"Quaternion.multiply(r, p)", hamilton(R, P)},
      {"Quaternion.equal(p, Quaternion.quaternion(0.1, 0.2, 0.3, 0.9))", {1}},
      {"Quaternion.equal(p, o)", {0}},
      {"Quaternion.normalize(p)", scaled(P, 1 / np)},
      {"Quaternion.normalize(q0)", {0, 0, 0, 1}},
      {"Quaternion.inverse(p)", {-0.1 / 0.95, -0.2 / 0.95, -0.3 / 0.95, 0.9 / 0.95}},
      {"Quaternion.inverse(q0)", {0, 0, 0, 0}},
      {"Quaternion.conjugate(p)", {-0.1, -0.2, -0.3, 0.9}},
      {"Quaternion.dot(p, o)", {-0.95}},
      {"Quaternion.lerp(p, r, 0.3)", scaled(lerped, 1 / nl)},
      {"Quaternion.lerp(p, o, 0.5)", scaled(P, -1 / np)},  // opposite: towards -p, which is o
      {"Quaternion.lerp(q0, q0, 0.5)", {0, 0, 0, 1}},
      {"Quaternion.norm(p)", {np}},
      {"Quaternion.matrix4x4(p)", rotation(0.1, 0.2, 0.3, 0.9)},
      {"Quaternion.matrix4x4(q0)", rotation(0, 0, 0, 0)},
      {"Quaternion.decompose(p)", {0.1 / vp, 0.2 / vp, 0.3 / vp, 2 * std::atan2(vp, 0.9)}},
      {"Quaternion.decompose(Quaternion.identity())", {0, 0, 0, 0}},
      {"Quaternion.angle(p)", {2 * std::atan2(vp, 0.9)}},
      {"Quaternion.angle(o)", {2 * std::atan2(vp, -0.9)}},
      {"Quaternion.rotate(r, a)", rotated},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(all_close(values(c.code), c.want)) << c.code;
}

// In the first case forward is scaled to (0, 1, 0), up loses its part along forward and becomes
// (0, 0, 1), and right is forward x up = (1, 0, 0). These are the identity's rows, for which the
// engine conversion gives w = -1.
TEST_F(MathTest, LookBuildsTheRotationOfItsAxesThroughTheEngineConversion) {
  // forward (0, 2, 0) and an up leaning forward: the rows right, forward, up of the identity.
  EXPECT_TRUE(all_close(values("Quaternion.look(Vector3(0, 2, 0), Vector3(0, 1, 3))"), {0, 0, 0, -1}));
  // Facing +x with z up: right is -y.
  Matrix4x4 m = {{0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  Quaternion q;
  // Converting by the engine keeps the expected sign equal to the one that look returns.
  quaternion_from_matrix(q, m);
  EXPECT_TRUE(all_close(values("Quaternion.look(Vector3(5, 0, 0), Vector3(0, 0, 1))"), of(q)));
  // An up along forward, or a zero forward or up, leaves the rotation open: an argument error
  // (the wrong-arguments test tries each).
}

TEST_F(MathTest, MatrixFunctions) {
  Matrix4x4 inverse_m, inverse_s;
  // Both inverses come from the engine function, so these rows check that the script passes the
  // matrix in and out unchanged. For the singular S there is no mathematical answer to compare
  // with.
  inverse(inverse_m, M_);
  inverse(inverse_s, S_);  // singular: what the elimination leaves
  // Starts as sixteen zeros, which the sums below add to. With row vectors, M * N applies M first:
  // the translation row (1, 2, 3, 1) becomes (-2, 1, 6) + (5, 6, 7) = (3, 7, 13).
  std::vector<f64> product(16);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 4; ++k)
        product[4 * r + c] += f64(M_.v[4 * r + k]) * N_.v[4 * k + c];
  std::vector<f64> placed = rotation(0.1, 0.2, 0.3, 0.9);
  // Only the translation row is overwritten; the 1 at index 15 must stay.
  placed[12] = 1, placed[13] = 2, placed[14] = 3;
  const struct {
    const char* code;
    std::vector<f64> want;
  } cases[] = {
      {"M", of(M_)},
      {"Matrix4x4.from_elements(1, 2, 3, 4, 5, 6, 7, 8, 10, 1, 2, 3)", of(M_)},
      {"Matrix4x4.zero()", std::vector<f64>(16, 0.0)},
      {"I", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"Matrix4x4.from_quaternion(p)", rotation(0.1, 0.2, 0.3, 0.9)},
      {"Matrix4x4.from_quaternion_position(p, a)", placed},
      {"Matrix4x4.multiply(M, N)", product},
      {"Matrix4x4.inverse(M)", of(inverse_m)},
      {"Matrix4x4.inverse(S)", of(inverse_s)},
      {"Matrix4x4.inverse(Matrix4x4.zero())", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"Matrix4x4.element(I, 4, 4)", {1}},
      {"Matrix4x4.element(M, 3, 3), Matrix4x4.element(M, 1, 2), Matrix4x4.element(M, 2, 4)", {10, 2, 0}},
      {"Matrix4x4.translation(M)", {1, 2, 3}},
      {"Matrix4x4.x(M), Matrix4x4.right(M)", {1, 2, 3, 1, 2, 3}},
      {"Matrix4x4.y(M), Matrix4x4.forward(M)", {4, 5, 6, 4, 5, 6}},
      {"Matrix4x4.z(M), Matrix4x4.up(M)", {7, 8, 10, 7, 8, 10}},
      {"Matrix4x4.transform(M, a)", {1 + 8 + 21 + 1, 2 + 10 + 24 + 2, 3 + 12 + 30 + 3}},
      {"Matrix4x4.transform_without_translation(M, a)", {1 + 8 + 21, 2 + 10 + 24, 3 + 12 + 30}},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(all_close(values(c.code), c.want)) << c.code;
}

// Setters change the temporary they are given, and only its own fields.
TEST_F(MathTest, SettersWriteIntoTheirTemporary) {
  // Rows that also return w check that the setter left the other temporary alone. Element (2, 3)
  // counts from 1, so it lands at index 4 * 1 + 2 = 6. The last two rows together go through both
  // names of each axis.
  const struct {
    const char* code;
    std::vector<f64> want;
  } cases[] = {
      {"Vector3.set_x(v, 7) Vector3.set_y(v, 8) Vector3.set_z(v, 9) return v, w", {7, 8, 9, 4, 5, 6}},
      {"Matrix4x4.set_element(m, 2, 3, 9) return m, w", {1, 0, 0, 0, 0, 1, 9, 0, 0, 0, 1, 0, 0, 0, 0, 1, 4, 5, 6}},
      {"Matrix4x4.set_element(m, 4, 4, 2) return Matrix4x4.element(m, 4, 4)", {2}},
      {"Matrix4x4.set_translation(m, w) return Matrix4x4.translation(m)", {4, 5, 6}},
      {"Matrix4x4.set_x(m, w) Matrix4x4.set_forward(m, w) Matrix4x4.set_up(m, w) return m",
       {4, 5, 6, 0, 4, 5, 6, 0, 4, 5, 6, 0, 0, 0, 0, 1}},
      {"Matrix4x4.set_right(m, w) Matrix4x4.set_y(m, w) Matrix4x4.set_z(m, w) return m",
       {4, 5, 6, 0, 4, 5, 6, 0, 4, 5, 6, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    // The setters write in place, so without fresh values a row would start from what the row
    // before left.
    ASSERT_EQ(run("v = Vector3(1, 2, 3) m = Matrix4x4.identity() w = Vector3(4, 5, 6)"), "ok");
    // values takes an expression, while the rows are statements ending in return; calling an
    // anonymous function turns them into one and passes on its several results.
    EXPECT_TRUE(all_close(values(std::string("(function() ") + c.code + " end)()"), c.want)) << c.code;
  }
}

// make_axes writes into its second and third arguments, hence the locals made beforehand. The
// second axis is v x out1: for (0, 0.6, 0.8), out1 is (0, 0.8, -0.6) and out2 is (-1, 0, 0).
TEST_F(MathTest, MakeAxesCompletesAnOrthonormalBasis) {
  const struct {
    const char* v;
    std::vector<f64> want;  // out1, out2
  } cases[] = {
      {"Vector3(0, 0, 1)", {0, 1, 0, -1, 0, 0}},     // |z| >= 0.5: (0, z, -y)
      {"Vector3(1, 0, 0)", {0, 1, 0, 0, 0, 1}},      // (-y, x, 0)
      {"Vector3(0, 0.6, 0.8)", {0, 0.8, -0.6, -1, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(all_close(values(std::string("(function() local o1, o2 = Vector3.zero(), Vector3.zero() "
                                             "Vector3.make_axes(") + c.v + ", o1, o2) return o1, o2 end)()"),
                          c.want))
        << c.v;
}

// The quaternions are normalized first, so the comparison does not hang on how either path treats
// other lengths. The distance is divided by length + 1, which makes the bound relative for long
// vectors and absolute near zero: at length 17.3 about 0.00018 is allowed.
TEST_F(MathTest, RotatingAgreesWithTransformingByTheQuaternionsMatrix) {
  const std::vector<f64> largest = values(
      "(function() math.randomseed(7) local worst = 0 "
      "for i = 1, 500 do "
      "  local q = Quaternion.normalize(Quaternion.quaternion(math.random() - 0.5, math.random() - 0.5, "
      "                                                       math.random() - 0.5, math.random() - 0.5)) "
      "  local v = Vector3(math.random() * 20 - 10, math.random() * 20 - 10, math.random() * 20 - 10) "
      "  local d = Vector3.distance(Quaternion.rotate(q, v), Matrix4x4.transform(Quaternion.matrix4x4(q), v)) "
      "  worst = math.max(worst, d / (Vector3.length(v) + 1)) "
      "end return worst end)()");
  // Must stop the test when the script gave no number, as the next line reads the first element.
  ASSERT_EQ(largest.size(), 1u);
  EXPECT_LT(largest[0], 1e-5);
}

// The arguments are the ray's origin and direction, the box's pose and its half extents. The
// result is the multiple of the direction at which the ray meets the box, or -1 for a miss.
TEST_F(MathTest, RaysAgainstBoxes) {
  ASSERT_EQ(run("unit_box = Vector3(1, 1, 1)"
                "turned = Matrix4x4.from_quaternion_position(Quaternion(Vector3(0, 0, 1), math.pi / 2), Vector3(0, 0, 0))"
                "moved = Matrix4x4(1, 0, 0, 0, 1, 0, 0, 0, 1, 10, 0, 0)"),
            "ok");
  // The ray that passes beside is within the x slab for t from 4 to 6 but within the y slab from
  // -1 to 1, and as these do not overlap it misses. In the turned rows the half extent 2 lies
  // along world y, so from y = -5 the face at -2 is met at t = 3.
  const struct {
    const char* code;
    f64 t;
  } cases[] = {
      {"Vector3(-5, 0, 0), Vector3(1, 0, 0), I, unit_box", 4},
      {"Vector3(-5, 0, 0), Vector3(2, 0, 0), I, unit_box", 2},   // in units of the direction's length
      {"Vector3(0, 0, 0), Vector3(1, 0, 0), I, unit_box", 1},    // from inside: the exit
      {"Vector3(0.5, 0, 0), Vector3(-1, 0, 0), I, unit_box", 1.5},
      {"Vector3(5, 0, 0), Vector3(1, 0, 0), I, unit_box", -1},   // pointing away
      {"Vector3(-5, 2, 0), Vector3(1, 0, 0), I, unit_box", -1},  // parallel, outside the y slab
      {"Vector3(-5, 0.5, 0), Vector3(1, 0, 0), I, unit_box", 4}, // parallel, inside the slab
      {"Vector3(-5, 0, 0), Vector3(1, 1, 0), I, unit_box", -1},  // passes beside
      {"Vector3(0, 0, 0), Vector3(1, 0, 0), moved, unit_box", 9},
      {"Vector3(0, -5, 0), Vector3(0, 1, 0), turned, Vector3(2, 1, 1)", 3},  // box x along world y
      {"Vector3(-5, 0, 0), Vector3(1, 0, 0), turned, Vector3(2, 1, 1)", 4},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(all_close(values(std::string("Math.ray_box_intersection(") + c.code + ")"), {c.t})) << c.code;
}

TEST_F(MathTest, TextsWriteSixSignificantDigitsWhateverTheLocale) {
  // A locale whose decimal mark is a comma changes nothing.
  const std::string before = setlocale(LC_NUMERIC, nullptr);
  // setlocale returns null and changes nothing when the locale is not installed; the rows then run
  // in the locale already set, and the failure message leaves out its comma note.
  const bool comma = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  // Six digits with trailing zeros dropped: 100000 still fits, 1000000 turns to the exponent form.
  // The division row also fixes the sign printed for NaN.
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"Vector3.to_string(Vector3(1, 2.5, 0))", "(1, 2.5, 0)"},
      {"Vector3.to_string(Vector3(0.1, -123456789, 1e-7))", "(0.1, -1.23457e+08, 1e-07)"},
      {"Vector3.to_string(Vector3.divide(Vector3(1, -1, 0), 0))", "(inf, -inf, -nan)"},
      {"Quaternion.to_string(Quaternion.identity())", "(0, 0, 0, 1)"},
      {"Quaternion.to_string(Quaternion.quaternion(0.5, 1/3, 100000, 1000000))", "(0.5, 0.333333, 100000, 1e+06)"},
      {"Matrix4x4.to_string(Matrix4x4(1, 2, 3, 4, 5, 6, 7, 8, 9, 0.1, 123456789, -0.5))",
       "x = [1, 2, 3]\ny = [4, 5, 6]\nz = [7, 8, 9]\nt = [0.1, 1.23457e+08, -0.5]\n"},
  };
  for (const auto& c : cases) {
    LuaStack s = env->execute_string((std::string("return ") + c.code).c_str());
    EXPECT_EQ(text(s), c.text) << c.code << (comma ? " (comma locale)" : "");
    // Removes the row's result, so that the next one starts on an empty stack.
    lua_settop(L, 0);
  }
  // The locale belongs to the whole process, so later tests would inherit the comma. The loop uses
  // no fatal assertion, which would return before this line.
  setlocale(LC_NUMERIC, before.c_str());
}

// Lua gives light userdata one metatable for the whole type, so units, lights, quaternions and
// matrices reach these same operators and the operators must check what they were given.
TEST_F(MathTest, OperatorsAndFieldsOfVectors) {
  const struct {
    const char* code;
    std::vector<f64> want;
  } cases[] = {
      {"a + b", {-3, 2.5, 5}},
      {"a - b", {5, 1.5, 1}},
      {"a * 2", {2, 4, 6}},
      {"2 * a", {2, 4, 6}},
      {"a / 4", {0.25, 0.5, 0.75}},
      {"-a", {-1, -2, -3}},
      {"a + b * 0.5 - -a", {0, 4.25, 7}},
      {"a.x, a.y, a.z", {1, 2, 3}},
      {"a.xyz, a.zebra", {1, 3}},  // only the first character counts
      {"a.w, a[1], a[true], a['']", {}},
      {"unit.x, light.y, p.x, M.z, stale.x", {}},  // nothing but a live Vector3 has fields
  };
  for (const auto& c : cases)
    EXPECT_TRUE(all_close(values(c.code), c.want)) << c.code;

  // Multiplication takes the number on either side, and the first operand decides what is asked of
  // the second: after a number a Vector3 is expected, after a Vector3 a number. Division accepts
  // the number on the right alone.
  const struct {
    const char* code;
    const char* message;
  } errors[] = {
      {"a + 1", "bad argument #2 to 'LightUserData.__add' (Vector3 expected, got number)"},
      {"unit + a", "bad argument #1 to 'LightUserData.__add' (Vector3 expected, got Unit)"},
      {"a - light", "bad argument #2 to 'LightUserData.__sub' (Vector3 expected, got Light)"},
      {"a * a", "bad argument #2 to 'LightUserData.__mul' (number expected, got Vector3)"},
      {"2 * p", "bad argument #2 to 'LightUserData.__mul' (Vector3 expected, got Quaternion)"},
      {"unit * 2", "bad argument #1 to 'LightUserData.__mul' (Vector3 expected, got Unit)"},
      {"2 / a", "bad argument #2 to 'LightUserData.__div' (number expected, got Vector3)"},
      {"stale / 2", "bad argument #1 to 'LightUserData.__div' (Vector3 expected, got stale temporary)"},
      {"-unit", "bad argument #1 to 'LightUserData.__unm' (Vector3 expected, got Unit)"},
      {"-M", "bad argument #1 to 'LightUserData.__unm' (Vector3 expected, got Matrix4x4)"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(error(e.code), e.message) << e.code;
}

TEST_F(MathTest, IndicesOutsideTheRecordAreArgumentErrors) {
  // next_one is made directly after m, to give a write that runs past the end of m a chance to
  // show.
  ASSERT_EQ(run("m = Matrix4x4.identity() next_one = Matrix4x4.identity()"), "ok");
  // Unchecked, set_element(m, 4, 5) would write at 4 * 3 + 4 = 16, one past the last element. The
  // huge index and NaN need their range checked before they become integers, because C++ leaves
  // such a conversion undefined.
  const struct {
    const char* code;
    const char* message;
  } cases[] = {
      {"Vector3.element(a, 0)", "bad argument #2 to 'Vector3.element' (index out of range)"},
      {"Vector3.element(a, 4)", "bad argument #2 to 'Vector3.element' (index out of range)"},
      {"Vector3.element(a, -1e300)", "bad argument #2 to 'Vector3.element' (index out of range)"},
      {"Vector3.element(a, 0/0)", "bad argument #2 to 'Vector3.element' (index out of range)"},
      {"Matrix4x4.element(m, 5, 1)", "bad argument #2 to 'Matrix4x4.element' (index out of range)"},
      {"Matrix4x4.element(m, 1, 0)", "bad argument #3 to 'Matrix4x4.element' (index out of range)"},
      {"Matrix4x4.set_element(m, 0, 1, 5)", "bad argument #2 to 'Matrix4x4.set_element' (index out of range)"},
      {"Matrix4x4.set_element(m, 4, 5, 5)", "bad argument #3 to 'Matrix4x4.set_element' (index out of range)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error(c.code), c.message) << c.code;
  // Nothing beside the record changed.
  EXPECT_TRUE(all_close(values("m, next_one"), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,  //
                                                 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
}

// Every function with a wrong value at each argument position: the error names the function, the
// position, the kind it wanted and the kind it got, and the state goes on.
TEST_F(MathTest, WrongArgumentsNameWhatTheyGot) {
  // One letter for each argument, so the string's length is also the argument count. A function
  // added to the modules is tested here only once it has a row.
  const struct {
    const char* function;
    const char* args;  // v Vector3, q Quaternion, m Matrix4x4, n number
  } signatures[] = {
      {"Vector3.add", "vv"}, {"Vector3.subtract", "vv"}, {"Vector3.multiply", "vn"}, {"Vector3.divide", "vn"},
      {"Vector3.multiply_elements", "vv"}, {"Vector3.divide_elements", "vv"}, {"Vector3.equal", "vv"},
      {"Vector3.to_string", "v"}, {"Vector3.base", "n"}, {"Vector3.element", "vn"}, {"Vector3.x", "v"},
      {"Vector3.y", "v"}, {"Vector3.z", "v"}, {"Vector3.set_x", "vn"}, {"Vector3.set_y", "vn"},
      {"Vector3.set_z", "vn"}, {"Vector3.length", "v"}, {"Vector3.normalize", "v"}, {"Vector3.dot", "vv"},
      {"Vector3.cross", "vv"}, {"Vector3.distance", "vv"}, {"Vector3.make_axes", "vvv"},
      {"Vector3.lerp", "vvn"}, {"Quaternion.quaternion", "nnnn"}, {"Quaternion.axis_angle", "vn"},
      {"Quaternion.from_matrix4x4", "m"}, {"Quaternion.look", "vv"}, {"Quaternion.multiply", "qq"},
      {"Quaternion.equal", "qq"}, {"Quaternion.normalize", "q"}, {"Quaternion.inverse", "q"},
      {"Quaternion.conjugate", "q"}, {"Quaternion.dot", "qq"}, {"Quaternion.lerp", "qqn"},
      {"Quaternion.norm", "q"}, {"Quaternion.matrix4x4", "q"}, {"Quaternion.decompose", "q"},
      {"Quaternion.angle", "q"}, {"Quaternion.rotate", "qv"}, {"Quaternion.to_string", "q"},
      {"Matrix4x4.from_elements", "nnnnnnnnnnnn"}, {"Matrix4x4.from_quaternion", "q"},
      {"Matrix4x4.from_quaternion_position", "qv"}, {"Matrix4x4.multiply", "mm"}, {"Matrix4x4.inverse", "m"},
      {"Matrix4x4.element", "mnn"}, {"Matrix4x4.set_element", "mnnn"}, {"Matrix4x4.translation", "m"},
      {"Matrix4x4.set_translation", "mv"}, {"Matrix4x4.x", "m"}, {"Matrix4x4.right", "m"},
      {"Matrix4x4.y", "m"}, {"Matrix4x4.forward", "m"}, {"Matrix4x4.z", "m"}, {"Matrix4x4.up", "m"},
      {"Matrix4x4.set_x", "mv"}, {"Matrix4x4.set_right", "mv"}, {"Matrix4x4.set_y", "mv"},
      {"Matrix4x4.set_forward", "mv"}, {"Matrix4x4.set_z", "mv"}, {"Matrix4x4.set_up", "mv"},
      {"Matrix4x4.transform", "mv"}, {"Matrix4x4.transform_without_translation", "mv"},
      {"Matrix4x4.to_string", "m"}, {"Math.ray_box_intersection", "vvmv"},
      // The modules' calls.
      {"Vector3", "nnn"}, {"Quaternion", "vn"}, {"Matrix4x4", "nnnnnnnnnnnn"},
  };
  // The kinds must be spelled as in the error messages and as the kind lambda returns them, since
  // the loop skips a value by comparing the two. Each letter matches one of the ten values,
  // leaving nine calls for a position. The string is 's' because Lua would convert a numeric one
  // to a number.
  const struct {
    const char* code;
    const char* kind;
  } wrong[] = {{"nil", "nil"},     {"1", "number"},    {"'s'", "string"}, {"{}", "table"},
               {"unit", "Unit"},   {"light", "Light"}, {"a", "Vector3"},  {"p", "Quaternion"},
               {"M", "Matrix4x4"}, {"stale", "stale temporary"}};
  auto kind = [](char c) {
    return c == 'v' ? "Vector3" : c == 'q' ? "Quaternion" : c == 'm' ? "Matrix4x4" : "number";
  };
  auto good = [](char c) { return c == 'v' ? "a" : c == 'q' ? "p" : c == 'm' ? "M" : "1"; };
  for (const auto& s : signatures) {
    const std::string name = s.function;
    const size_t n = strlen(s.args);
    for (size_t at = 0; at < n; ++at) {
      for (const auto& w : wrong) {
        // A value of the wanted kind would raise no error.
        if (std::string(w.kind) == kind(s.args[at]))
          continue;
        std::string call = std::string(s.function) + "(";
        // The other positions get good values, so the error can come from position at alone.
        // Vector3.multiply with at = 1 and nil gives "Vector3.multiply(a, nil)", and the message
        // must name argument #2, counted from 1.
        for (size_t i = 0; i < n; ++i)
          call += std::string(i ? ", " : "") + (i == at ? w.code : good(s.args[i]));
        call += ")";
        EXPECT_EQ(error(call), "bad argument #" + std::to_string(at + 1) + " to '" + name + "' (" +
                                   kind(s.args[at]) + " expected, got " + w.kind + ")")
            << call;
      }
    }
  }
  // Two wrong arguments: the second is named.
  EXPECT_EQ(error("Vector3.add(p, M)"), "bad argument #2 to 'Vector3.add' (Vector3 expected, got Matrix4x4)");
  EXPECT_EQ(error("Vector3.multiply(p, nil)"), "bad argument #2 to 'Vector3.multiply' (number expected, got nil)");
  // After all these errors nothing may be left on the Lua stack, and the next line shows that the
  // state still runs code and that a kept its value.
  EXPECT_EQ(lua_gettop(L), 0);
  EXPECT_EQ(eval("Vector3.to_string(a + a)"), "(2, 4, 6)");
}

}  // namespace
}  // namespace tundra
