/*
 * Checks the 4x4 float matrix builders, multiply and transpose. Matrices are 16 floats applied to
 * a row vector (point times matrix), so translation sits in elements 12 to 14 and Multiply(out, A,
 * B) applies A before B. The main test writes each reference case as a text line and runs an
 * embedded Python script that maps the same points from geometric definitions in double precision.
 * It then builds each matrix in C++, transforms and divides each point, and compares the two with
 * a relative tolerance. Further tests fix a few named mappings, require exact identity for
 * degenerate input, and check that the plain and SIMD multiplies agree and accept output aliased
 * to either factor.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "PythonReference.h"
#include "foundation/Support_Matrix.h"

namespace {

using Mat = std::array<float, 16>;
using Vec4 = std::array<float, 4>;

Mat Identity()
{
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// Row vector times matrix.
Vec4 Transform(const Vec4& p, const Mat& m)
{
    Vec4 out{};
    for (int c = 0; c < 4; ++c) {
        out[c] = p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + p[3] * m[12 + c];
    }
    return out;
}

// One row of the reference table: a builder with its arguments, and the
// points pushed through the matrix it builds.
struct BuildCase {
    const char* name;
    const char* kind;  // rotx roty rotz axis lookat persp perspfov ortho mul
    // Argument layout: one angle in degrees for rotx, roty and rotz; the axis x y z then degrees
    // for axis; eye, target and up as three triples for lookat; four values for each projection,
    // with the field of view in radians for perspfov; and two 16-element matrices for mul, A at 0
    // and B at 16.
    std::vector<float> args;
    std::vector<std::array<float, 3>> points;
};

Mat Build(const BuildCase& c)
{
    // Zero-initialised, so an unknown kind, which is reported as a failure, returns a zero matrix.
    Mat m{};
    const std::vector<float>& a = c.args;
    const std::string kind = c.kind;
    if (kind == "rotx") {
        Matrix_RotationX(m.data(), a[0]);
    } else if (kind == "roty") {
        Matrix_RotationY(m.data(), a[0]);
    } else if (kind == "rotz") {
        Matrix_RotationZ(m.data(), a[0]);
    } else if (kind == "axis") {
        // Copied into a local because the builder normalises the axis it is given in place, which
        // the next lines check; (2, -3, 6) has length 7 and must come back with length 1.
        float axis[3] = {a[0], a[1], a[2]};
        Matrix_RotationAxis(m.data(), axis, a[3]);
        const float length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
        EXPECT_NEAR(length, 1.0f, 1e-6f) << "axis is normalised in place";
    } else if (kind == "lookat") {
        Matrix_LookAt(m.data(), &a[0], &a[3], &a[6]);
    } else if (kind == "persp") {
        Matrix_Perspective(m.data(), a[0], a[1], a[2], a[3]);
    } else if (kind == "perspfov") {
        Matrix_PerspectiveFov(m.data(), a[0], a[1], a[2], a[3]);
    } else if (kind == "ortho") {
        Matrix_Ortho(m.data(), a[0], a[1], a[2], a[3]);
    } else if (kind == "mul") {
        Matrix_Multiply(m.data(), &a[0], &a[16]);
    } else {
        ADD_FAILURE() << "unknown kind " << kind;
    }
    return m;
}

// Reference transforms from their geometric definitions, in double precision:
// rotations by Rodrigues' formula (the single-axis builders turn by -angle),
// look-at as coordinates of p - eye in a Gram-Schmidt basis, projections as
// the left-handed mapping onto the unit square with hyperbolic (perspective)
// or linear (orthographic) depth 0..1, and a product as applying A, then B.
// Input line: kind nargs args... npoints x y z...; output per point: x y z w
// after the perspective divide, w being the divisor.
const char kPythonMatrices[] = R"PY(
import math, sys
def sub(a, b): return [a[i] - b[i] for i in range(3)]
def dot(a, b): return sum(a[i] * b[i] for i in range(3))
def scale(a, s): return [x * s for x in a]
def unit(a): return scale(a, 1.0 / math.sqrt(dot(a, a)))
def cross(a, b): return [a[1]*b[2] - a[2]*b[1], a[2]*b[0] - a[0]*b[2], a[0]*b[1] - a[1]*b[0]]
def rodrigues(k, theta, v):
    k = unit(k); c = math.cos(theta); s = math.sin(theta)
    kxv = cross(k, v); kv = dot(k, v)
    return [v[i]*c + kxv[i]*s + k[i]*kv*(1 - c) for i in range(3)] + [1.0]
def mapping(kind, a, p):
    if kind == 'rotx': return rodrigues([1,0,0], -math.radians(a[0]), p)
    if kind == 'roty': return rodrigues([0,1,0], -math.radians(a[0]), p)
    if kind == 'rotz': return rodrigues([0,0,1], -math.radians(a[0]), p)
    if kind == 'axis': return rodrigues(a[0:3], math.radians(a[3]), p)
    if kind == 'lookat':
        eye, target, up = a[0:3], a[3:6], a[6:9]
        z = unit(sub(target, eye))
        y = unit(sub(up, scale(z, dot(up, z))))
        x = cross(y, z)
        d = sub(p, eye)
        return [dot(d, x), dot(d, y), dot(d, z), 1.0]
    if kind in ('persp', 'perspfov'):
        if kind == 'persp':
            w, h, n, f = a
            hw, hh = w / (2 * n), h / (2 * n)      # half extents at unit depth
        else:
            fov, aspect, n, f = a
            hh = math.tan(fov / 2); hw = hh * aspect
        z = p[2]
        return [p[0] / (hw * z), p[1] / (hh * z), f * (z - n) / ((f - n) * z), z]
    if kind == 'ortho':
        w, h, n, f = a
        return [2 * p[0] / w, 2 * p[1] / h, (p[2] - n) / (f - n), 1.0]
    if kind == 'mul':
        A, B = a[0:16], a[16:32]
        v = list(p) + [1.0]
        v = [sum(v[k] * A[k*4 + c] for k in range(4)) for c in range(4)]
        v = [sum(v[k] * B[k*4 + c] for k in range(4)) for c in range(4)]
        return [v[0] / v[3], v[1] / v[3], v[2] / v[3], v[3]]
for line in sys.stdin:
    t = line.split()
    kind = t[0]; na = int(t[1]); a = [float(x) for x in t[2:2 + na]]
    rest = t[2 + na:]; npts = int(rest[0]); coords = [float(x) for x in rest[1:]]
    out = []
    for i in range(npts):
        out.extend(repr(x) for x in mapping(kind, a, coords[3*i:3*i + 3]))
    print(' '.join(out))
)PY";

std::vector<BuildCase> ReferenceCases()
{
    // spread covers the unit axes and two off-axis points; frustum keeps z between 1 and 1000, so
    // the perspective divide never meets zero.
    const std::vector<std::array<float, 3>> spread = {
        {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1.5f, -2.25f, 3}, {-4, 0.5f, 7}};
    // Points in front of the camera for the projections.
    const std::vector<std::array<float, 3>> frustum = {
        {0, 0, 1}, {0.3f, -0.2f, 1.5f}, {-40, 25, 100}, {12, 9, 55.5f}, {320, 240, 1000}};
    std::vector<float> product;
    // Thirty-two values (i*7 mod 11 - 5) * 0.375, running from -1.875 to 1.875: i = 2 gives 14 mod
    // 11 - 5 = -2, and -2 times 0.375 is -0.75. The first 16 form A and the rest B.
    for (int i = 0; i < 32; ++i) {
        product.push_back(static_cast<float>((i * 7 % 11) - 5) * 0.375f);
    }
    // rotz_400 turns past a full circle, and the axis cases include an unnormalised oblique axis
    // and a negative one.
    return {
        {"rotx_30", "rotx", {30}, spread},
        {"roty_minus_75", "roty", {-75}, spread},
        {"rotz_90", "rotz", {90}, spread},
        {"rotz_400", "rotz", {400}, spread},
        {"axis_z_90", "axis", {0, 0, 1, 90}, spread},
        {"axis_unnormalised_oblique", "axis", {2, -3, 6, 47.5f}, spread},
        {"axis_negative_x_180", "axis", {-5, 0, 0, 180}, spread},
        {"lookat_down_z", "lookat", {0, 0, -10, 0, 0, 0, 0, 1, 0}, spread},
        {"lookat_oblique", "lookat", {3, 4, -5, -1, 2, 8, 0.2f, 1, 0.1f}, spread},
        {"lookat_up_not_unit", "lookat", {10, 10, 10, 0, 0, 0, 0, 0, 5}, spread},
        {"persp_640x480", "persp", {640, 480, 1, 1000}, frustum},
        {"persp_square_far_near", "persp", {2, 2, 0.5f, 50}, frustum},
        {"perspfov_60deg", "perspfov", {1.0471976f, 16.0f / 9.0f, 0.1f, 2000}, frustum},
        {"perspfov_narrow", "perspfov", {0.3f, 0.75f, 1, 100}, frustum},
        {"ortho_640x480", "ortho", {640, 480, 0, 1}, spread},
        {"ortho_offset_depth", "ortho", {1024, 768, -100, 300}, spread},
        {"multiply_a_then_b", "mul", product, spread},
    };
}

TEST(MatrixTest, BuildersMatchGeometricReference)
{
    const std::vector<BuildCase> cases = ReferenceCases();
    std::ostringstream input;
    // Nine significant digits write every float in a form that reads back to the same value, so
    // the reference sees exactly the arguments the builders get.
    input.precision(9);
    // Each case becomes one line: kind, argument count, arguments, point count, then x y z per
    // point. The script answers with one line per case in the same order.
    for (const BuildCase& c : cases) {
        input << c.kind << ' ' << c.args.size();
        for (float v : c.args) {
            input << ' ' << v;
        }
        input << ' ' << c.points.size();
        for (const auto& p : c.points) {
            input << ' ' << p[0] << ' ' << p[1] << ' ' << p[2];
        }
        input << '\n';
    }
    // Runs the script with these lines on its standard input; when ok is false, error carries the
    // reason.
    const python_reference::Result ref = python_reference::Run(kPythonMatrices, input.str());
    ASSERT_TRUE(ref.ok) << ref.error;

    std::istringstream lines(ref.output);
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "reference ended early";
        std::istringstream expected(line);
        const Mat m = Build(c);
        for (const auto& p : c.points) {
            // Each point is taken as (x, y, z, 1), and the result is divided by w as the script
            // does, with w itself compared as well.
            const Vec4 out = Transform({p[0], p[1], p[2], 1.0f}, m);
            double want[4];
            for (double& w : want) {
                ASSERT_TRUE(expected >> w);
            }
            const double got[4] = {out[0] / out[3], out[1] / out[3], out[2] / out[3], out[3]};
            for (int i = 0; i < 4; ++i) {
                // The tolerance is relative with a floor: 2e-5 for values up to 1 in size, growing
                // with larger ones, so a want of 250 allows 0.005.
                EXPECT_NEAR(got[i], want[i], 2e-5 * std::fmax(1.0, std::fabs(want[i])))
                    << "point (" << p[0] << ", " << p[1] << ", " << p[2] << ") component " << i;
            }
        }
    }
}

TEST(MatrixTest, NamedMappings)
{
    Mat m;
    // The single-axis rotation turns by -angle, so 90 degrees sends (1, 0, 0) to (0, -1, 0).
    Matrix_RotationZ(m.data(), 90);
    Vec4 out = Transform({1, 0, 0, 1}, m);
    EXPECT_NEAR(out[0], 0, 1e-6);
    EXPECT_NEAR(out[1], -1, 1e-6);
    EXPECT_NEAR(out[2], 0, 1e-6);
    EXPECT_FLOAT_EQ(out[3], 1);

    // Width 640 and height 480 map x = 320 and y = 240 to 1, the edge of the unit square; with
    // near 0 and far 1, depth 0.5 stays 0.5.
    Matrix_Ortho(m.data(), 640, 480, 0, 1);
    out = Transform({320, 240, 0.5f, 1}, m);
    EXPECT_FLOAT_EQ(out[0], 1);
    EXPECT_FLOAT_EQ(out[1], 1);
    EXPECT_FLOAT_EQ(out[2], 0.5f);
    EXPECT_FLOAT_EQ(out[3], 1);

    // The perspective keeps its w = z and no constant w (m15 = 0).
    Matrix_Perspective(m.data(), 4, 3, 1, 10);
    // m[11] = 1 copies z into w for the divide.
    EXPECT_EQ(m[11], 1.0f);
    EXPECT_EQ(m[15], 0.0f);
    Matrix_PerspectiveFov(m.data(), 1.2f, 1.5f, 1, 10);
    EXPECT_EQ(m[11], 1.0f);
    EXPECT_EQ(m[15], 0.0f);
}

TEST(MatrixTest, DegenerateInputGivesIdentity)
{
    struct Case {
        const char* name;
        void (*build)(float*);
    };
    const Case cases[] = {
        {"persp_zero_width", [](float* m) { Matrix_Perspective(m, 0, 480, 1, 100); }},
        {"persp_zero_height", [](float* m) { Matrix_Perspective(m, 640, 0, 1, 100); }},
        {"persp_near_is_far", [](float* m) { Matrix_Perspective(m, 640, 480, 5, 5); }},
        {"fov_zero", [](float* m) { Matrix_PerspectiveFov(m, 0, 1.5f, 1, 100); }},
        {"fov_zero_aspect", [](float* m) { Matrix_PerspectiveFov(m, 1, 0, 1, 100); }},
        {"fov_near_is_far", [](float* m) { Matrix_PerspectiveFov(m, 1, 1.5f, 2, 2); }},
        {"ortho_zero_width", [](float* m) { Matrix_Ortho(m, 0, 480, 0, 1); }},
        {"ortho_zero_height", [](float* m) { Matrix_Ortho(m, 640, 0, 0, 1); }},
        {"ortho_near_is_far", [](float* m) { Matrix_Ortho(m, 640, 480, 1, 1); }},
        {"axis_zero", [](float* m) { float axis[3] = {0, 0, 0}; Matrix_RotationAxis(m, axis, 45); }},
        {"lookat_eye_on_target", [](float* m) {
             const float eye[3] = {1, 2, 3}, up[3] = {0, 1, 0};
             Matrix_LookAt(m, eye, eye, up);
         }},
        {"lookat_up_zero", [](float* m) {
             const float eye[3] = {0, 0, 0}, target[3] = {0, 0, 1}, up[3] = {0, 0, 0};
             Matrix_LookAt(m, eye, target, up);
         }},
        {"lookat_up_along_view", [](float* m) {
             const float eye[3] = {0, 0, 0}, target[3] = {0, 5, 0}, up[3] = {0, 2, 0};
             Matrix_LookAt(m, eye, target, up);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mat m;
        // Filled with 7 so that any element a builder leaves unwritten shows up; each degenerate
        // input must give the exact identity.
        m.fill(7.0f);
        c.build(m.data());
        EXPECT_EQ(m, Identity());
    }
}

using MultiplyFn = void (*)(float*, const float*, const float*);

struct MultiplyImpl {
    const char* name;
    MultiplyFn fn;
};
// Both multiplies go through the same checks, and the plain one supplies the expected values for
// the SIMD one.
const MultiplyImpl kMultiplies[] = {{"plain", Matrix_Multiply}, {"simd", Matrix_MultiplySimd}};

Mat Translation(float x, float y, float z)
{
    Mat m = Identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

// Fills all 16 entries with 3 * sin(seed + 1.7 i), so every value lies within [-3, 3] and is fixed
// by seed.
Mat Arbitrary(float seed)
{
    Mat m;
    for (int i = 0; i < 16; ++i) {
        m[i] = std::sin(seed + static_cast<float>(i) * 1.7f) * 3.0f;
    }
    return m;
}

TEST(MatrixTest, MultiplyAppliesFirstFactorFirstAndKeepsIdentity)
{
    for (const MultiplyImpl& impl : kMultiplies) {
        SCOPED_TRACE(impl.name);
        Mat rot, out;
        Matrix_RotationZ(rot.data(), 90);
        const Mat move = Translation(10, 0, 0);
        // A then B: the rotation sends (1, 0, 0) to (0, -1, 0), and the translation then adds 10
        // to x, giving (10, -1, 0). The other order would give (0, -11, 0).
        impl.fn(out.data(), rot.data(), move.data());
        const Vec4 p = Transform({1, 0, 0, 1}, out);
        EXPECT_NEAR(p[0], 10, 1e-5);
        EXPECT_NEAR(p[1], -1, 1e-5);
        EXPECT_NEAR(p[2], 0, 1e-5);
        EXPECT_NEAR(p[3], 1, 1e-6);

        const Mat a = Arbitrary(0.3f);
        const Mat id = Identity();
        // Identity on either side must give a back bit for bit.
        impl.fn(out.data(), a.data(), id.data());
        EXPECT_EQ(out, a);
        impl.fn(out.data(), id.data(), a.data());
        EXPECT_EQ(out, a);
    }
}

TEST(MatrixTest, MultiplyIntoEitherFactorAndSimdAgree)
{
    const Mat a = Arbitrary(1.1f);
    const Mat b = Arbitrary(-2.6f);
    Mat expected;
    Matrix_Multiply(expected.data(), a.data(), b.data());
    for (const MultiplyImpl& impl : kMultiplies) {
        SCOPED_TRACE(impl.name);
        Mat out;
        impl.fn(out.data(), a.data(), b.data());
        // The output may alias either factor or both. The result must match a product written to
        // separate storage within the few units in the last place that EXPECT_FLOAT_EQ allows,
        // which also covers the SIMD path rounding differently.
        Mat intoA = a;
        impl.fn(intoA.data(), intoA.data(), b.data());
        Mat intoB = b;
        impl.fn(intoB.data(), a.data(), intoB.data());
        Mat square = a, squareExpected;
        Matrix_Multiply(squareExpected.data(), a.data(), a.data());
        impl.fn(square.data(), square.data(), square.data());
        for (int i = 0; i < 16; ++i) {
            EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
            EXPECT_FLOAT_EQ(intoA[i], expected[i]) << i;
            EXPECT_FLOAT_EQ(intoB[i], expected[i]) << i;
            EXPECT_FLOAT_EQ(square[i], squareExpected[i]) << i;
        }
    }
}

TEST(MatrixTest, TransposeSwapsRowsAndColumnsInPlaceToo)
{
    const Mat a = Arbitrary(0.9f);
    Mat t;
    // t[c*4+r] takes a[r*4+c], swapping row and column.
    Matrix_Transpose(t.data(), a.data());
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(t[c * 4 + r], a[r * 4 + c]);
        }
    }
    Mat inPlace = a;
    // Transposing in place must equal the result written to separate storage.
    Matrix_Transpose(inPlace.data(), inPlace.data());
    EXPECT_EQ(inPlace, t);
}

}  // namespace
