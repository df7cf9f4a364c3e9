/*
 * Turns a rotation matrix into a quaternion and inverts general 4 x 4 matrices. Both work directly
 * on the row-ordered float array, and neither checks that its input is well formed.
 */
#include "foundation/math/matrix.h"

#include <cmath>
#include <utility>

namespace tundra {

void quaternion_from_matrix(Quaternion& out, const Matrix4x4& matrix) {
  const f32* m = matrix.v;
  const f32 t = m[0] + m[5] + m[10] + m[15];
  if (t >= 1.0f) {
    // For a rotation with element 15 equal to 1, t is 4w², so s is 4|w|. The identity gives t = 4,
    // s = 4 and w = -1.
    const f32 s = 2.0f * std::sqrt(t);
    const f32 r = 1.0f / s;
    out.w = -0.25f * s;
    out.x = (m[9] - m[6]) * r;
    out.y = (m[2] - m[8]) * r;
    out.z = (m[4] - m[1]) * r;
    return;
  }
  int i = m[0] > m[5] ? 0 : 1;
  if (m[10] > m[4 * i + i])
    i = 2;
  const int j = (i + 1) % 3;
  const int k = (j + 1) % 3;
  auto at = [m](int r, int c) { return m[4 * r + c]; };
  // Here s is four times the largest of x, y and z, which exceeds one half for a rotation in this
  // branch, so the divisions stay well away from zero. A half turn about x gives s = 4 and x = 1.
  const f32 s = 2.0f * std::sqrt(at(i, i) - at(j, j) - at(k, k) + 1.0f);
  f32 q[3];
  q[i] = 0.25f * s;
  q[j] = (at(i, j) + at(j, i)) / s;
  q[k] = (at(i, k) + at(k, i)) / s;
  out.x = q[0];
  out.y = q[1];
  out.z = q[2];
  out.w = (at(j, k) - at(k, j)) / s;
}

void inverse(Matrix4x4& out, const Matrix4x4& m) {
  f32* o = out.v;
  f32 a[16];
  for (int i = 0; i < 16; ++i) {
    // Each element is read before the same index of out is written, so out may be m itself.
    a[i] = m.v[i];
    o[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  }
  for (int c = 0; c < 4; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 4; ++r) {
      if (std::fabs(a[4 * r + c]) > std::fabs(a[4 * pivot + c]))
        pivot = r;
    }
    if (pivot != c) {
      for (int k = 0; k < 4; ++k) {
        std::swap(a[4 * c + k], a[4 * pivot + k]);
        std::swap(o[4 * c + k], o[4 * pivot + k]);
      }
    }
    const f32 d = a[4 * c + c];
    if (d == 0.0f)
      return;
    const f32 scale = 1.0f / d;
    for (int k = 0; k < 4; ++k) {
      a[4 * c + k] *= scale;
      o[4 * c + k] *= scale;
    }
    for (int r = 0; r < 4; ++r) {
      if (r == c)
        continue;
      // f is saved first because the loop clears the element it comes from. Rows above the pivot
      // are reduced too, so no back substitution is needed.
      const f32 f = a[4 * r + c];
      for (int k = 0; k < 4; ++k) {
        a[4 * r + k] -= f * a[4 * c + k];
        o[4 * r + k] -= f * o[4 * c + k];
      }
    }
  }
}

}  // namespace tundra
