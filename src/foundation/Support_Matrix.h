// The 4x4 matrix builders of the graphics pipeline.
//
// A matrix is 16 floats, row-major: element i is row i / 4, column i % 4.
// Points are row vectors multiplied on the left (p' = p x M), so the
// translation is m12, m13, m14, and Matrix_Multiply(out, A, B) is the
// transform that applies A first, then B. Projections are left-handed and map
// depth to 0..1.
//
// Rotation builders take degrees (scaled by 0.017453292 in single precision);
// the field of view of Matrix_PerspectiveFov is in radians. The single-axis
// rotations turn the opposite way to Matrix_RotationAxis about the same axis.
//
// Degenerate input never leaves NaN or infinity in a matrix: a projection with
// a zero width/height (fov/aspect) or near == far, a rotation about a
// zero-length axis and a look-at with no defined view direction or up vector
// all give the identity.
//
// Pure functions over caller-owned arrays; any thread.
#pragma once

// out = A x B. out may be A or B.
void Matrix_Multiply(float* out, const float* a, const float* b);
// The same product with SSE; also safe when out is A or B.
void Matrix_MultiplySimd(float* out, const float* a, const float* b);

// out may be in.
void Matrix_Transpose(float* out, const float* in);

void Matrix_RotationX(float* out, float degrees);
void Matrix_RotationY(float* out, float degrees);
void Matrix_RotationZ(float* out, float degrees);
// Normalises axis (x, y, z) in place, then builds the rotation about it.
void Matrix_RotationAxis(float* out, float* axis, float degrees);

// View matrix looking from eye towards target; each argument is (x, y, z).
void Matrix_LookAt(float* out, const float* eye, const float* target, const float* up);

void Matrix_Perspective(float* out, float width, float height, float zNear, float zFar);
void Matrix_PerspectiveFov(float* out, float fov, float aspect, float zNear, float zFar);
void Matrix_Ortho(float* out, float width, float height, float zNear, float zFar);
