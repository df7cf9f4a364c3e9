#include "platform/physics/sdk.h"

namespace tundra::physics {

namespace {

// Sums of the products of one coordinate of a triangle's corners that the surface integrals need.
void subexpressions(f64 w0, f64 w1, f64 w2, f64& f1, f64& f2, f64& f3, f64& g0, f64& g1, f64& g2) {
  const f64 t0 = w0 + w1;
  f1 = t0 + w2;
  const f64 t1 = w0 * w0;
  const f64 t2 = t1 + w1 * t0;
  f2 = t2 + w2 * f1;
  f3 = w0 * t1 + w1 * t2 + w2 * f2;
  g0 = f2 + w0 * (f1 + w0);
  g1 = f2 + w1 * (f1 + w1);
  g2 = f2 + w2 * (f1 + w2);
}

}  // namespace

// The volume integrals of 1, x, y, z, x², y², z², xy, yz, zx, turned into surface integrals by
// the divergence theorem and summed triangle by triangle in closed form. Positions are taken
// about the first vertex so that the terms stay small far from the origin.
MassProperties mesh_mass_properties(const f32* positions, const u32* indices, u32 triangle_count) {
  MassProperties out;
  if (triangle_count == 0)
    return out;
  const f64 origin[3] = {positions[3 * indices[0]], positions[3 * indices[0] + 1], positions[3 * indices[0] + 2]};
  f64 sum[10] = {};
  for (u32 t = 0; t < triangle_count; ++t) {
    f64 p[3][3];
    for (u32 c = 0; c < 3; ++c) {
      for (u32 k = 0; k < 3; ++k)
        p[c][k] = f64(positions[3 * indices[3 * t + c] + k]) - origin[k];
    }
    const f64 a[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const f64 b[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    const f64 d[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    f64 f1[3], f2[3], f3[3], g0[3], g1[3], g2[3];
    for (u32 k = 0; k < 3; ++k)
      subexpressions(p[0][k], p[1][k], p[2][k], f1[k], f2[k], f3[k], g0[k], g1[k], g2[k]);
    sum[0] += d[0] * f1[0];
    sum[1] += d[0] * f2[0];
    sum[2] += d[1] * f2[1];
    sum[3] += d[2] * f2[2];
    sum[4] += d[0] * f3[0];
    sum[5] += d[1] * f3[1];
    sum[6] += d[2] * f3[2];
    sum[7] += d[0] * (p[0][1] * g0[0] + p[1][1] * g1[0] + p[2][1] * g2[0]);
    sum[8] += d[1] * (p[0][2] * g0[1] + p[1][2] * g1[1] + p[2][2] * g2[1]);
    sum[9] += d[2] * (p[0][0] * g0[2] + p[1][0] * g1[2] + p[2][0] * g2[2]);
  }
  const f64 scale[10] = {1.0 / 6,  1.0 / 24, 1.0 / 24, 1.0 / 24,  1.0 / 60,
                         1.0 / 60, 1.0 / 60, 1.0 / 120, 1.0 / 120, 1.0 / 120};
  for (u32 i = 0; i < 10; ++i)
    sum[i] *= scale[i];
  const f64 v = sum[0];
  out.volume = v;
  if (v == 0.0)
    return out;
  const f64 c[3] = {sum[1] / v, sum[2] / v, sum[3] / v};
  // Second moments about the centre.
  const f64 xx = sum[4] - v * c[0] * c[0], yy = sum[5] - v * c[1] * c[1], zz = sum[6] - v * c[2] * c[2];
  const f64 xy = sum[7] - v * c[0] * c[1], yz = sum[8] - v * c[1] * c[2], zx = sum[9] - v * c[2] * c[0];
  out.inertia[0][0] = yy + zz;
  out.inertia[1][1] = zz + xx;
  out.inertia[2][2] = xx + yy;
  out.inertia[0][1] = out.inertia[1][0] = -xy;
  out.inertia[1][2] = out.inertia[2][1] = -yz;
  out.inertia[0][2] = out.inertia[2][0] = -zx;
  for (u32 k = 0; k < 3; ++k)
    out.centre[k] = c[k] + origin[k];
  return out;
}

}  // namespace tundra::physics
