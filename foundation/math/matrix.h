#pragma once

#include "foundation/math/math_types.h"

namespace tundra {

// The two matrix helpers of the animation, world and script code. They are pure and depend on
// nothing but the C math library, so the animation job module compiles its own copy of
// matrix.cpp and gets the same results.

// The rotation of the upper 3 x 3 part. The whole diagonal (element 15 included) chooses the
// branch: a trace of at least 1 always gives w <= 0, otherwise the largest diagonal element's
// component is positive. Callers that blend quaternions account for the sign themselves.
void quaternion_from_matrix(Quaternion& out, const Matrix4x4& m);

// The inverse by Gauss-Jordan elimination with partial pivoting. A singular matrix is no error:
// the elimination stops at the first zero pivot and out holds the rows as transformed so far.
void inverse(Matrix4x4& out, const Matrix4x4& m);

}  // namespace tundra
