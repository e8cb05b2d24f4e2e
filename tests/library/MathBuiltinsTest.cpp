// The maths built-ins: a table of calls against Python's math module (doubles)
// and struct-rounded float32 arithmetic (the single-precision rows), the
// epsilon and its snap, rounding, the aggregates' choice of argument, the
// geometry edge cases, the conversions' kinds and the error texts.
#include <cmath>
#include <cstring>
#include <sstream>

#include "LibraryTestSupport.h"

using namespace library_test;
using script_test::Int64;

namespace {

// Each test starts from LibraryTest's fresh registry of the maths and misc built-ins; TearDown
// puts back the epsilon, the seed lock, the clock and the local time zone.
class MathBuiltinsTest : public LibraryTest {};

// One call made twice, once natively and once by the Python peer. The name is also the key into
// the peer's table F, so a name missing there makes the peer stop with fewer output lines than
// rows.
struct PeerRow {
    const char* name;
    std::vector<double> args;
    bool single;  // float32 arithmetic: compared within a few float ulps
};

// The same definitions in Python: doubles through math, float32 through a
// struct round trip after every operation the built-in does in float.
const char* const kMathPeer = R"PY(
import math, struct, sys
def f32(x): return struct.unpack('f', struct.pack('f', x))[0]
PI_F = f32(math.pi)
EPS = 1e-05
def snap(r): return 0.0 if abs(r) < EPS else r
def unit(x): return max(-1.0, min(1.0, x))
def whole(v):
    w = float(math.trunc(v))
    return w if abs(f32(v - w)) < f32(0.0001) else v
def direction(x1, y1, x2, y2):
    dx = f32(f32(x2) - f32(x1)); dy = f32(f32(y2) - f32(y1))
    if dx != 0 or dx != dx:
        a = f32(f32(f32(math.atan2(dy, dx)) * 180.0) / PI_F)
        return f32(360.0 - a) if a > 0 else -a
    return 270.0 if dy > 0 else (90.0 if dy < 0 else 0.0)
def dist(*v):
    n = len(v) // 2
    s = 0.0
    for i in range(n):
        d = f32(f32(v[n + i]) - f32(v[i]))
        s = f32(s + f32(d * d))
    return f32(math.sqrt(s))
def angle(a, b):
    r = math.fmod(f32(f32(a) - f32(b)), 360.0)
    r = math.fmod(f32(r + 540.0), 360.0)
    return f32(r - 180.0)
def dirf(deg): return f32(f32(deg) * f32(PI_F / 180.0))
F = {
 'abs': lambda a: abs(a), 'floor': math.floor, 'ceil': math.ceil,
 'round': lambda a: float(round(a)), 'frac': lambda a: a - math.trunc(a),
 'sqrt': math.sqrt, 'sqr': lambda a: a * a, 'exp': math.exp, 'ln': math.log,
 'log2': lambda a: math.log(a) / 0.6931471805599453, 'log10': math.log10,
 'logn': lambda n, x: math.log(x) / math.log(n), 'power': math.pow,
 'sin': lambda a: snap(math.sin(a)), 'tan': lambda a: snap(math.tan(a)),
 'cos': lambda a: snap(f32(math.cos(f32(a)))),
 'arcsin': lambda a: snap(math.asin(unit(f32(a)))), 'arccos': lambda a: snap(math.acos(unit(a))),
 'arctan': lambda a: snap(math.atan(a)), 'arctan2': lambda y, x: snap(math.atan2(y, x)),
 'dsin': lambda a: snap(math.sin(a * math.pi / 180.0)), 'dcos': lambda a: snap(math.cos(a * math.pi / 180.0)),
 'dtan': lambda a: snap(math.tan(a * math.pi / 180.0)),
 'darcsin': lambda a: snap(math.asin(unit(a)) * 180.0 / math.pi),
 'darccos': lambda a: snap(math.acos(unit(a)) * 180.0 / math.pi),
 'darctan': lambda a: snap(math.atan(a) * 180.0 / math.pi),
 'darctan2': lambda y, x: snap(math.atan2(y, x) * 180.0 / math.pi),
 'degtorad': lambda a: a * math.pi / 180.0, 'radtodeg': lambda a: a * 180.0 / math.pi,
 'mean': lambda *v: sum(v) / len(v), 'median': lambda *v: sorted(v)[len(v) // 2],
 'clamp': lambda v, lo, hi: min(hi, max(v, lo)), 'lerp': lambda a, b, t: t * (b - a) + a,
 'dot_product': lambda a, b, c, d: a * c + b * d,
 'point_distance': dist, 'point_distance_3d': dist, 'point_direction': direction,
 'lengthdir_x': lambda l, d: whole(f32(f32(l) * f32(math.cos(dirf(d))))),
 'lengthdir_y': lambda l, d: whole(-f32(f32(l) * f32(math.sin(dirf(d))))),
 'angle_difference': angle,
}
for line in sys.stdin:
    parts = line.split()
    print(repr(float(F[parts[0]](*[float(p) for p in parts[1:]]))))
)PY";

// All rows go to one Python run as lines of "name arg arg…", and line i of its output is the
// expected value for row i.
TEST_F(MathBuiltinsTest, CallsMatchPythonMathAndFloat32Arithmetic)
{
    // The double nearest pi, the same value as Python's math.pi, so sin(pi) is about 1.22e-16 on
    // both sides and both snap it to 0.
    const double pi = 3.141592653589793;
    // Half-way round rows must go to the even neighbour as Python's round does (0.5 to 0, 2.5 to
    // 2, -1.5 to -2). The arcsin/arccos rows just outside [-1, 1] are clamped by unit() to a
    // result. median {4, 1} sorts to [1, 4] and takes index 1, giving 4. clamp {5, 10, 0} gives
    // min(0, max(5, 10)) = 0.
    const std::vector<PeerRow> rows = {
        {"abs", {-2.5}, false},        {"floor", {-1.5}, false},       {"ceil", {-1.5}, false},
        {"round", {0.5}, false},       {"round", {1.5}, false},        {"round", {2.5}, false},
        {"round", {-2.5}, false},      {"round", {-1.5}, false},       {"round", {1e15 + 0.5}, false},
        {"frac", {-1.25}, false},      {"frac", {7.75}, false},        {"sqrt", {2}, false},
        {"sqr", {-3.5}, false},        {"exp", {1.5}, false},          {"ln", {10}, false},
        {"log2", {1024}, false},       {"log2", {10}, false},          {"log10", {1e-3}, false},
        {"logn", {3, 81}, false},      {"power", {2, 0.5}, false},     {"power", {-8, 3}, false},
        {"sin", {pi}, false},          {"sin", {1}, false},            {"tan", {0.5}, false},
        {"cos", {1e10}, true},         {"cos", {pi / 2}, true},        {"cos", {0.3}, true},
        {"arcsin", {1.000001}, false}, {"arcsin", {0.3}, false},       {"arccos", {-1.000001}, false},
        {"arccos", {0.5}, false},      {"arctan", {2}, false},         {"arctan2", {1, -1}, false},
        {"arctan2", {1e-7, 1}, false}, {"dsin", {180}, false},         {"dsin", {30}, false},
        {"dcos", {90}, false},         {"dcos", {60}, false},          {"dtan", {45}, false},
        {"darcsin", {0.5}, false},     {"darccos", {0}, false},        {"darctan", {1}, false},
        {"darctan2", {0, -1}, false},  {"darctan2", {-1, -1}, false},  {"degtorad", {90}, false},
        {"radtodeg", {1}, false},      {"mean", {1, 2, 4}, false},     {"median", {1, 2, 3, 4}, false},
        {"median", {5}, false},        {"median", {4, 1}, false},      {"median", {9, -1, 3}, false},
        {"clamp", {5, 10, 0}, false},  {"clamp", {-5, 0, 10}, false},  {"lerp", {10, 20, 0.25}, false},
        {"dot_product", {1, 2, 3, 4}, false},
        {"point_distance", {0, 0, 16777217, 0}, true},
        {"point_distance", {1.5, 2.5, -3.25, 7}, true},
        {"point_distance_3d", {1, 2, 3, 4, 6, 15}, true},
        {"point_direction", {0, 0, 0, 10}, true},
        {"point_direction", {0, 0, 0, -10}, true},
        {"point_direction", {0, 0, 0, 0}, true},
        {"point_direction", {0, 0, -1, 0}, true},
        {"point_direction", {3, 4, 10, -2}, true},
        {"point_direction", {3, 4, 1, 9}, true},
        {"lengthdir_x", {10, 0}, true},
        {"lengthdir_x", {10, 90}, true},
        {"lengthdir_x", {10, 45}, true},
        {"lengthdir_y", {10, 90}, true},
        {"lengthdir_y", {7, 200}, true},
        {"angle_difference", {10, 350}, true},
        {"angle_difference", {0, 180}, true},
        {"angle_difference", {180, 0}, true},
        {"angle_difference", {0, 179}, true},
        {"angle_difference", {-725.5, 33.25}, true},
    };
    std::ostringstream input;
    // Seventeen digits make each double's text parse back to the same double in Python, so both
    // sides see identical arguments.
    input.precision(17);
    for (const PeerRow& row : rows) {
        input << row.name;
        for (double a : row.args)
            input << ' ' << a;
        input << '\n';
    }
    const SubprocessResult peer = RunPython(kMathPeer, input.str());
    ASSERT_TRUE(peer.ok) << peer.error;
    // The count is checked before indexing: a peer that raised partway prints only the lines
    // before the failing row.
    const std::vector<std::string> expected = script_test::Lines(peer.output);
    ASSERT_EQ(expected.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        std::vector<RValue> args;
        for (double a : rows[i].args)
            args.push_back(Number(a));
        const double got = Real(rows[i].name, args);
        // Python's repr of a float round-trips exactly, so strtod recovers the peer's double bit
        // for bit and the double rows can use EXPECT_EQ.
        const double want = std::strtod(expected[i].c_str(), nullptr);
        if (rows[i].single)
            EXPECT_NEAR(got, want, std::fabs(want) * 4e-7 + 1e-30) << rows[i].name << " row " << i;
        else
            EXPECT_EQ(got, want) << rows[i].name << " row " << i;
    }
}

TEST_F(MathBuiltinsTest, EpsilonSetsReadsBackAndSnapsTrigonometry)
{
    // 0.00001 is what SetUp finds, because every TearDown restores the saved epsilon, and it
    // matches EPS in the peer.
    EXPECT_EQ(Real("math_get_epsilon", {}), 0.00001);
    EXPECT_EQ(Real("sin", {Number(M_PI)}), 0.0);
    EXPECT_EQ(Real("dsin", {Number(180)}), 0.0);
    // atan2(0, -1) is pi, so the result is 180; only results near zero are snapped.
    EXPECT_EQ(Real("darctan2", {Number(0), Number(-1)}), 180.0);

    struct Row {
        double set;
        double readBack;
    } rows[] = {{0, 1e-11}, {1, 1e-11}, {-0.5, 1e-11}, {NAN, 1e-11}, {0.25, 0.25}, {1e-20, 1e-20}};
    for (const Row& row : rows) {
        // No result is written: the undefined result stays undefined.
        Owned r = Call("math_set_epsilon", {Number(row.set)});
        EXPECT_EQ(ValueKind(r.v), VALUE_UNDEFINED);
        // Each row reads back its own setting, so only the last row, 1e-20, reaches the
        // g_MathEpsilon check below.
        EXPECT_EQ(Real("math_get_epsilon", {}), row.readBack) << row.set;
    }
    // The comparisons of the interpreter read the same value.
    EXPECT_EQ(g_MathEpsilon, 1e-20);
    // Under an epsilon of 1e-20, sin(pi) of about 1.22e-16 is no longer below it and comes back
    // unsnapped.
    EXPECT_NEAR(Real("sin", {Number(M_PI)}), 1.2246467991473532e-16, 1e-30);

    // A result equal to the epsilon is kept, a smaller one snaps.
    Call("math_set_epsilon", {Number(std::sin(1e-3))});
    // The epsilon is exactly sin(1e-3), so this result is kept: only a magnitude strictly below
    // the epsilon snaps.
    EXPECT_EQ(Real("sin", {Number(1e-3)}), std::sin(1e-3));
    EXPECT_EQ(Real("sin", {Number(0.999e-3)}), 0.0);
}

TEST_F(MathBuiltinsTest, RoundingEdgesAndSignOfNothing)
{
    // NaN, infinity and -1e300 all give -2^63 as a double.
    EXPECT_EQ(Real("round", {Number(NAN)}), -9223372036854775808.0);
    EXPECT_EQ(Real("round", {Number(INFINITY)}), -9223372036854775808.0);
    EXPECT_EQ(Real("round", {Number(-1e300)}), -9223372036854775808.0);
    // EXPECT_EQ cannot tell -0 from +0, so the sign bit is checked directly: round(-0.5) must give
    // +0.
    EXPECT_FALSE(std::signbit(Real("round", {Number(-0.5)})));
    EXPECT_EQ(Real("sign", {Number(0)}), 0.0);
    EXPECT_EQ(Real("sign", {Number(-0.0)}), 0.0);
    // NaN counts as negative here, while both zeros give 0.
    EXPECT_EQ(Real("sign", {Number(NAN)}), -1.0);
    EXPECT_EQ(Real("sign", {Number(3)}), 1.0);
    // With no arguments, mean and median give 0 rather than dividing by a count of zero.
    EXPECT_EQ(Real("mean", {}), 0.0);
    EXPECT_EQ(Real("median", {}), 0.0);
    // The sum overflows first: 1e308 + 1e308 is infinity, and infinity / 2 stays infinite.
    EXPECT_TRUE(std::isinf(Real("mean", {Number(1e308), Number(1e308)})));
    // NaN among the values does not upset the sort.
    const double m = Real("median", {Number(NAN), Number(1), Number(NAN), Number(2), Number(0)});
    // Five values put the middle at sorted index 2; the check only requires the call to finish
    // with 2 or NaN.
    EXPECT_TRUE(m == 2.0 || std::isnan(m));
}

TEST_F(MathBuiltinsTest, MinAndMaxReturnTheFirstExtremeArgumentWithItsKind)
{
    // With no arguments, min still returns a real 0 rather than leaving the result undefined.
    Owned none = Call("min", {});
    EXPECT_EQ(ValueKind(none.v), VALUE_REAL);
    EXPECT_EQ(none.v.val, 0.0);

    // The int32 1 and the real 1.0 tie; the earlier one wins and keeps its int32 kind.
    Owned first = Call("min", {Number(3), script_test::Int32(1), Number(1.0)});
    EXPECT_EQ(ValueKind(first.v), VALUE_INT32);

    Owned big = Call("max", {Int64(5), Number(5)});
    EXPECT_EQ(ValueKind(big.v), VALUE_INT64);
    EXPECT_EQ(big.v.v64, 5);

    // Real 3.0 comes before int64 3, so the tie again keeps the first argument's kind.
    Owned later = Call("max", {Number(2), Number(3.0), Int64(3)});
    EXPECT_EQ(ValueKind(later.v), VALUE_REAL);
    EXPECT_EQ(later.v.val, 3.0);

    // A string argument comes back as the same string (a new reference).
    RValue text = Text("7");
    // The header pointer is read before Call, which releases text after the built-in returns.
    // Comparing pointers rather than texts shows the result shares the string instead of copying
    // it.
    RefString* header = text.pRefString;
    Owned s = Call("max", {Number(1), text});
    EXPECT_EQ(ValueKind(s.v), VALUE_STRING);
    EXPECT_EQ(s.v.pRefString, header);
}

TEST_F(MathBuiltinsTest, ConversionsGiveTheirKinds)
{
    Owned b = Call("bool", {Number(2)});
    EXPECT_EQ(ValueKind(b.v), VALUE_BOOL);
    // Any non-zero number gives a bool whose stored value is 1.0.
    EXPECT_EQ(b.v.val, 1.0);
    Owned i = Call("int64", {Number(-7.9)});
    EXPECT_EQ(ValueKind(i.v), VALUE_INT64);
    // -7.9 truncates toward zero to -7, not down to -8.
    EXPECT_EQ(i.v.v64, -7);
    Owned p = Call("ptr", {Number(4096)});
    EXPECT_EQ(ValueKind(p.v), VALUE_PTR);
    EXPECT_EQ(Real("real", {Text("12.5")}), 12.5);
    EXPECT_EQ(Real("real", {Int64(-3)}), -3.0);
}

TEST_F(MathBuiltinsTest, ErrorsNameTheirFunction)
{
    struct Row {
        const char* name;
        double arg;
        const char* message;
    } rows[] = {
        {"sqrt", NAN, "Cannot apply sqrt to NaN"},
        {"sqrt", -1, "Cannot apply sqrt to negative number."},
        {"arcsin", 1.1, "Error in function arcsin()."},
        {"darcsin", -1.1, "Error in function arcsin()."},
        {"arccos", 2, "Error in function arccos()."},
        {"darccos", -2, "Error in function arccos()."},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Raised(row.name, {Number(row.arg)}), row.message) << row.name;
    // The arccos forms have set the result to 0 before raising.
    Owned result;
    // The built-in is called directly rather than through Call, so the result lives in this scope
    // and can be inspected after the raise has unwound.
    RValue arg = Number(3);
    // The hook is put back after the raise, so this direct call leaves it as the test found it.
    auto saved = g_ScriptErrorHooks.codeTablesReady;
    ErrorOf([&] {
        int32_t index = -1;
        FindFunctionIndex("arccos", &index);
        Builtin_At(index)->function(result.v, nullptr, nullptr, 1, &arg);
    });
    g_ScriptErrorHooks.codeTablesReady = saved;
    EXPECT_EQ(ValueKind(result.v), VALUE_REAL);
    EXPECT_EQ(result.v.val, 0.0);
    // Argument kinds the readers cannot convert raise their messages.
    EXPECT_NE(Raised("abs", {Text("x")}), "<no error>");
    // No error for the logarithms: the C library's answers.
    EXPECT_TRUE(std::isnan(Real("ln", {Number(-1)})));
    // log10(0) is negative infinity; isinf accepts either sign.
    EXPECT_TRUE(std::isinf(Real("log10", {Number(0)})));
}

TEST_F(MathBuiltinsTest, SinglePrecisionGeometryGivesExactValues)
{
    // 16777217 (2^24 + 1) has no float32 form and becomes 16777216 before the subtraction and
    // squaring.
    EXPECT_EQ(Real("point_distance", {Number(0), Number(0), Number(16777217), Number(0)}), 16777216.0);
    EXPECT_EQ(Real("lengthdir_x", {Number(10), Number(0)}), 10.0);
    // The float cosine of 90 degrees is about -4.4e-8, times 10 gives about -4.4e-7. That is
    // within 0.0001 of its truncation 0, so the whole-number snap returns exactly 0.
    EXPECT_EQ(Real("lengthdir_x", {Number(10), Number(90)}), 0.0);
    EXPECT_EQ(Real("lengthdir_y", {Number(10), Number(90)}), -10.0);
    // With dx zero and dy positive the result is 270, so y grows downward.
    EXPECT_EQ(Real("point_direction", {Number(0), Number(0), Number(0), Number(10)}), 270.0);
    // atan2(0, -1) is pi, giving a = 180; a is positive, so 360 - 180 = 180.
    EXPECT_EQ(Real("point_direction", {Number(0), Number(0), Number(-1), Number(0)}), 180.0);
    // 10 - 350 = -340; fmod(-340 + 540, 360) = 200; 200 - 180 = 20.
    EXPECT_EQ(Real("angle_difference", {Number(10), Number(350)}), 20.0);
    // 0 - 180 + 540 = 360, and fmod gives 0, so the result is -180 rather than +180.
    EXPECT_EQ(Real("angle_difference", {Number(0), Number(180)}), -180.0);
    EXPECT_EQ(Real("angle_difference", {Number(0), Number(179)}), -179.0);
    // Perpendicular vectors give 0 whatever their lengths.
    EXPECT_EQ(Real("dot_product_normalised", {Number(2), Number(0), Number(0), Number(3)}), 0.0);
    EXPECT_EQ(Real("dot_product_3d_normalized", {Number(0), Number(0), Number(2), Number(0), Number(0), Number(5)}), 1.0);
    // 1·4 + 2·5 + 3·6 = 32.
    EXPECT_EQ(Real("dot_product_3d", {Number(1), Number(2), Number(3), Number(4), Number(5), Number(6)}), 32.0);
}

TEST_F(MathBuiltinsTest, CosineUsesTheSingleArgument)
{
    // The radian argument is rounded to a float first; the degree form is not.
    EXPECT_NE(Real("cos", {Number(1e10)}), Real("dcos", {Number(1e10 * 180.0 / M_PI)}));
    // The registry records two arguments for angle_difference, which reads two.
    int32_t index = -1;
    ASSERT_TRUE(FindFunctionIndex("angle_difference", &index));
    // GetFunctionArgCount reads the count stored at registration, separately from what the
    // built-in reads.
    EXPECT_EQ(GetFunctionArgCount(index), 2);
}

} // namespace
