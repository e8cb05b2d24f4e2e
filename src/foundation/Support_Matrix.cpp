/*
 * Builds and combines the 4x4 row-major float matrices of the graphics pipeline: a scalar and an
 * SSE product, a transpose, rotations about the three axes and about any axis, a look-at view and
 * three projections. Every builder writes all 16 elements of out, starting from SetIdentity or a
 * cleared array where most elements are fixed. Vectors whose direction matters go through
 * Normalise first, and when it refuses one the builder returns the identity. The product and the
 * transpose compute into a local array and copy it out last, so out may alias an input; nothing is
 * kept between calls.
 */
#include "foundation/Support_Matrix.h"

#include <cmath>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

constexpr float kDegToRad = 0.017453292f;

void SetIdentity(float* out)
{
    std::memset(out, 0, 16 * sizeof(float));
    out[0] = out[5] = out[10] = out[15] = 1.0f;
}

struct Vec3 {
    float x, y, z;
};

Vec3 Cross(const Vec3& a, const Vec3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float Dot(const Vec3& a, const Vec3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Scales v to unit length; false (v untouched) when it has no direction.
bool Normalise(Vec3& v)
{
    const float length = std::sqrt(Dot(v, v));
    // Writing the test as not-greater also rejects a NaN length, and isfinite rejects an
    // overflowed one: a component near 1e20 squares past the float range, so such a vector counts
    // as having no direction.
    if (!(length > 0.0f) || !std::isfinite(length)) {
        return false;
    }
    v.x /= length;
    v.y /= length;
    v.z /= length;
    return true;
}

}  // namespace

void Matrix_Multiply(float* out, const float* a, const float* b)
{
    float result[16];
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            result[r * 4 + c] = a[r * 4 + 0] * b[0 * 4 + c] + a[r * 4 + 1] * b[1 * 4 + c] +
                                a[r * 4 + 2] * b[2 * 4 + c] + a[r * 4 + 3] * b[3 * 4 + c];
        }
    }
    std::memcpy(out, result, sizeof(result));
}

void Matrix_MultiplySimd(float* out, const float* a, const float* b)
{
#if defined(__SSE__)
    // All of B and each row of A are in registers before that row is stored,
    // so out may alias either factor.
    const __m128 b0 = _mm_loadu_ps(b + 0);
    const __m128 b1 = _mm_loadu_ps(b + 4);
    const __m128 b2 = _mm_loadu_ps(b + 8);
    const __m128 b3 = _mm_loadu_ps(b + 12);
    for (int r = 0; r < 4; ++r) {
        const __m128 row = _mm_loadu_ps(a + r * 4);
        // Each output row is a weighted sum of B's four rows: the shuffle copies element k of A's
        // row into all four lanes, which then scale row k of B.
        __m128 sum = _mm_mul_ps(_mm_shuffle_ps(row, row, _MM_SHUFFLE(0, 0, 0, 0)), b0);
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(row, row, _MM_SHUFFLE(1, 1, 1, 1)), b1));
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(row, row, _MM_SHUFFLE(2, 2, 2, 2)), b2));
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(row, row, _MM_SHUFFLE(3, 3, 3, 3)), b3));
        _mm_storeu_ps(out + r * 4, sum);
    }
#else
    Matrix_Multiply(out, a, b);
#endif
}

void Matrix_Transpose(float* out, const float* in)
{
    float result[16];
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            result[c * 4 + r] = in[r * 4 + c];
        }
    }
    std::memcpy(out, result, sizeof(result));
}

void Matrix_RotationX(float* out, float degrees)
{
    const float angle = degrees * kDegToRad;
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    SetIdentity(out);
    // With row vectors, y' = y*c + z*s and z' = z*c - y*s, so at 90 degrees (0, 1, 0) goes to
    // about (0, 0, -1).
    out[5] = c;
    out[6] = -s;
    out[9] = s;
    out[10] = c;
}

void Matrix_RotationY(float* out, float degrees)
{
    const float angle = degrees * kDegToRad;
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    SetIdentity(out);
    out[0] = c;
    out[2] = s;
    out[8] = -s;
    out[10] = c;
}

void Matrix_RotationZ(float* out, float degrees)
{
    const float angle = degrees * kDegToRad;
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    SetIdentity(out);
    out[0] = c;
    out[1] = -s;
    out[4] = s;
    out[5] = c;
}

void Matrix_RotationAxis(float* out, float* axis, float degrees)
{
    Vec3 v{axis[0], axis[1], axis[2]};
    // A zero, NaN or overflowing axis is left untouched and gives the identity; otherwise the unit
    // axis is written back, so (0, 0, 2) becomes (0, 0, 1).
    if (!Normalise(v)) {
        // No axis, no rotation.
        SetIdentity(out);
        return;
    }
    axis[0] = v.x;
    axis[1] = v.y;
    axis[2] = v.z;

    const float angle = degrees * kDegToRad;
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    const float g = 1.0f - c;
    const float x = v.x, y = v.y, z = v.z;

    // Rodrigues' rotation laid out for row vectors: about (1, 0, 0) the sine terms land as out[6]
    // = s and out[9] = -s, the reverse of Matrix_RotationX.
    out[0] = g * x * x + c;
    out[1] = g * x * y + z * s;
    out[2] = g * x * z - y * s;
    out[3] = 0.0f;
    out[4] = g * x * y - z * s;
    out[5] = g * y * y + c;
    out[6] = g * y * z + x * s;
    out[7] = 0.0f;
    out[8] = g * x * z + y * s;
    out[9] = g * y * z - x * s;
    out[10] = g * z * z + c;
    out[11] = 0.0f;
    out[12] = out[13] = out[14] = 0.0f;
    out[15] = 1.0f;
}

void Matrix_LookAt(float* out, const float* eye, const float* target, const float* up)
{
    const Vec3 e{eye[0], eye[1], eye[2]};
    Vec3 z{target[0] - e.x, target[1] - e.y, target[2] - e.z};
    Vec3 u{up[0], up[1], up[2]};
    // Eye on the target, no up vector, or up along the view: no view defined.
    if (!Normalise(z) || !Normalise(u)) {
        SetIdentity(out);
        return;
    }
    // up cross view is zero when up lies along the view, and Normalise then gives the identity;
    // for eye (0, 0, -5), target the origin and up (0, 1, 0), z = (0, 0, 1), x = (1, 0, 0) and y =
    // (0, 1, 0).
    Vec3 x = Cross(u, z);
    if (!Normalise(x)) {
        SetIdentity(out);
        return;
    }
    Vec3 y = Cross(z, x);
    // z and x are already unit and perpendicular, so this only evens out rounding.
    Normalise(y);

    out[0] = x.x; out[1] = y.x; out[2] = z.x;  out[3] = 0.0f;
    out[4] = x.y; out[5] = y.y; out[6] = z.y;  out[7] = 0.0f;
    out[8] = x.z; out[9] = y.z; out[10] = z.z; out[11] = 0.0f;
    // The camera axes fill the columns and the last row subtracts each axis' projection of the
    // eye, which moves the eye to the origin; in the example above out[14] = 5, so the eye's z of
    // -5 maps to 0.
    out[12] = -Dot(x, e);
    out[13] = -Dot(y, e);
    out[14] = -Dot(z, e);
    out[15] = 1.0f;
}

void Matrix_Perspective(float* out, float width, float height, float zNear, float zFar)
{
    if (width == 0.0f || height == 0.0f || zNear == zFar) {
        SetIdentity(out);
        return;
    }
    std::memset(out, 0, 16 * sizeof(float));
    // width and height span the view volume at zNear: x = width / 2 at z = zNear maps to 1 after
    // the divide by w.
    out[0] = 2.0f * zNear / width;
    out[5] = 2.0f * zNear / height;
    // out[11] copies view z into w, so depth (zFar*z - zNear*zFar) / (zFar - zNear) / z gives 0 at
    // zNear and 1 at zFar; with zNear 1 and zFar 101, out[10] = 1.01 and out[14] = -1.01.
    out[10] = zFar / (zFar - zNear);
    out[11] = 1.0f;
    out[14] = -zNear * zFar / (zFar - zNear);
}

void Matrix_PerspectiveFov(float* out, float fov, float aspect, float zNear, float zFar)
{
    if (fov == 0.0f || aspect == 0.0f || zNear == zFar) {
        SetIdentity(out);
        return;
    }
    // fov is the full vertical angle, so out[5] is the cotangent of half of it, and the horizontal
    // scale is that divided by aspect.
    const float t = std::tan(fov * 0.5f);
    std::memset(out, 0, 16 * sizeof(float));
    out[5] = 1.0f / t;
    out[0] = (1.0f / t) / aspect;
    out[10] = zFar / (zFar - zNear);
    out[11] = 1.0f;
    out[14] = -zNear * zFar / (zFar - zNear);
}

void Matrix_Ortho(float* out, float width, float height, float zNear, float zFar)
{
    if (width == 0.0f || height == 0.0f || zNear == zFar) {
        SetIdentity(out);
        return;
    }
    std::memset(out, 0, 16 * sizeof(float));
    out[0] = 2.0f / width;
    out[5] = 2.0f / height;
    // Depth is linear, (z - zNear) / (zFar - zNear): with zNear 1 and zFar 11, z = 1 gives 0 and z
    // = 11 gives 1. x and y get no offset, so the volume is centred on the view axis.
    out[10] = 1.0f / (zFar - zNear);
    out[14] = zNear / (zNear - zFar);
    out[15] = 1.0f;
}
