#include "foundation/math/matrix.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tundra {
namespace {

Matrix4x4 identity() {
  Matrix4x4 m{};
  m.v[0] = m.v[5] = m.v[10] = m.v[15] = 1.0f;
  return m;
}

// A rotation about z by the angle, as row vectors: x' = x cos + y sin ... (rows are the images of
// the axes).
Matrix4x4 rotation_z(f32 angle) {
  Matrix4x4 m = identity();
  m.v[0] = std::cos(angle);
  m.v[1] = std::sin(angle);
  m.v[4] = -std::sin(angle);
  m.v[5] = std::cos(angle);
  return m;
}

Matrix4x4 multiply(const Matrix4x4& a, const Matrix4x4& b) {
  Matrix4x4 r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k)
        r.v[4 * i + j] += a.v[4 * i + k] * b.v[4 * k + j];
  return r;
}

void expect_quaternion(const Quaternion& q, f32 x, f32 y, f32 z, f32 w) {
  EXPECT_NEAR(q.x, x, 1e-6f);
  EXPECT_NEAR(q.y, y, 1e-6f);
  EXPECT_NEAR(q.z, z, 1e-6f);
  EXPECT_NEAR(q.w, w, 1e-6f);
}

TEST(MatrixTest, QuaternionBranches) {
  Quaternion q;
  quaternion_from_matrix(q, identity());
  expect_quaternion(q, 0, 0, 0, -1);  // t = 4, s = 4: the first branch gives w <= 0

  Matrix4x4 half_turn_x = identity();
  half_turn_x.v[5] = half_turn_x.v[10] = -1.0f;
  quaternion_from_matrix(q, half_turn_x);
  expect_quaternion(q, 1, 0, 0, 0);

  Matrix4x4 half_turn_z = identity();
  half_turn_z.v[0] = half_turn_z.v[5] = -1.0f;
  quaternion_from_matrix(q, half_turn_z);  // i = 2 beats the first pick
  expect_quaternion(q, 0, 0, 1, 0);

  // A quarter turn about z takes the first branch; 4xw = m[6] - m[9] in both branches.
  const f32 a = 1.5707963f;
  quaternion_from_matrix(q, rotation_z(a));
  expect_quaternion(q, 0, 0, -std::sin(a / 2), -std::cos(a / 2));
}

TEST(MatrixTest, InverseUndoesTheMatrix) {
  Matrix4x4 m = multiply(rotation_z(0.7f), identity());
  m.v[12] = 3.0f;
  m.v[13] = -2.0f;
  m.v[14] = 5.0f;
  m.v[0] *= 2.0f;  // a scale too
  // Force a pivot swap in the first column.
  Matrix4x4 swapped = m;
  for (int k = 0; k < 4; ++k)
    std::swap(swapped.v[k], swapped.v[8 + k]);
  for (const Matrix4x4& input : {m, swapped}) {
    Matrix4x4 inv;
    inverse(inv, input);
    const Matrix4x4 product = multiply(input, inv);
    for (int i = 0; i < 16; ++i)
      EXPECT_NEAR(product.v[i], identity().v[i], 1e-5f) << i;
  }
}

TEST(MatrixTest, SingularMatrixStopsWithoutError) {
  Matrix4x4 m = identity();
  m.v[4] = m.v[5] = m.v[6] = m.v[7] = 0.0f;  // row 1 all zero
  Matrix4x4 inv;
  inverse(inv, m);
  // Column 0 was eliminated, column 1 found no pivot: the rows as transformed so far.
  EXPECT_EQ(inv.v[5], 1.0f);
  EXPECT_EQ(inv.v[0], 1.0f);
  Matrix4x4 zero{};
  inverse(inv, zero);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(inv.v[i], identity().v[i]);  // stopped at the very first pivot
}

}  // namespace
}  // namespace tundra
