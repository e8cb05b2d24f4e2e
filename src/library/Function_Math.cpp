// The numeric built-ins of the Function_Math family (rounding, powers and
// logarithms, trigonometry with the epsilon snap, aggregates, conversions,
// geometry in single precision, the epsilon) and the family's registration.
#include "library/Function_Math.h"

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Function_Array.h"
#include "script/Function_Value.h"
#include "vm/Code_Function.h"
#include "vm/VM_Exec.h"

namespace {

// Pi in double precision for the degree conversions and the degree-based trigonometry; kPiF is the
// same value in single precision for the geometry built-ins, which work entirely in float.
constexpr double kPi = 3.141592653589793;
constexpr float kPiF = 3.14159265f;

// Trigonometric results closer to 0 than the epsilon are exactly 0, so that
// sin(pi) compares equal to 0 in scripts; a result equal to the epsilon stays.
inline double Snap(double r)
{
    // A NaN fails the comparison and passes through unchanged. Example with an epsilon of 0.00001:
    // sin(pi) is about 1.2e-16 and becomes 0, while 0.00002 is kept.
    return std::fabs(r) < Math_GetEpsilon() ? 0.0 : r;
}

// Inverse sine and cosine accept a rounding error outside -1..1.
inline bool InUnitBand(double x)
{
    // Example with an epsilon of 0.00001: 1.000005 passes and ClampUnit then brings it to exactly
    // 1, so asin and acos never see a value outside their domain. NaN fails both comparisons and
    // is refused.
    const double e = Math_GetEpsilon();
    return x >= -1.0 - e && x <= 1.0 + e;
}
// Applied only after InUnitBand has accepted the value, so it moves a value by at most the
// epsilon.
inline double ClampUnit(double x)
{
    return x < -1.0 ? -1.0 : (x > 1.0 ? 1.0 : x);
}

inline void SetKind(RValue& result, uint32_t kind)
{
    result.kind = kind;
}

// Whole part towards zero and a fraction below 0.0001 in magnitude snaps to
// the whole part: lengths of exact directions come out whole.
inline float SnapWhole(float v)
{
    // Example: a product of 10.00003 has the fraction 0.00003, below the limit, so 10 is returned;
    // a real fraction such as 2.5 keeps its value.
    const float whole = std::trunc(v);
    return std::fabs(v - whole) < 0.0001f ? whole : v;
}

// NaN sorts after every number and equals every other NaN, so the order is
// total and the sort cannot run off the array.
bool MedianLess(double a, double b)
{
    // A NaN first argument is never less than anything, and a NaN second argument is greater than
    // any number. Two infinities of one sign subtract to NaN, which is not below 0, so they
    // compare equal.
    if (std::isnan(a))
        return false;
    if (std::isnan(b))
        return true;
    return a - b < 0.0;
}

} // namespace

namespace math_builtins {

// Each built-in gets the one signature that the registration entries take, so the functions below
// can be entered in the tables of RegisterFamily; most of them ignore self, other and argc.
#define KSL_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)

// ---- rounding, powers, logarithms ----------------------------------------------------

KSL_BUILTIN(abs) { SetResultReal(result, std::fabs(GetArgReal(args, 0))); }

// Examples under the default rounding: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. NaN, the
// infinities and magnitudes too large for a 64-bit integer fail the range test and all give the
// lowest 64-bit value as a real.
KSL_BUILTIN(round)
{
    const double x = GetArgReal(args, 0);
    // The processor's round-to-nearest (halves to even) through a 64-bit
    // integer; what does not fit reads as the integer's lowest value.
    const int64_t whole = std::fabs(x) < 9223372036854775808.0 ? std::llrint(x) : INT64_MIN;
    SetResultReal(result, static_cast<double>(whole));
}

KSL_BUILTIN(floor) { SetResultReal(result, std::floor(GetArgReal(args, 0))); }
KSL_BUILTIN(ceil) { SetResultReal(result, std::ceil(GetArgReal(args, 0))); }

// Only a positive value gives 1 and only a zero of either sign gives 0; every other value, NaN
// included, gives -1.
KSL_BUILTIN(sign)
{
    const double x = GetArgReal(args, 0);
    SetResultReal(result, x > 0.0 ? 1.0 : (x == 0.0 ? 0.0 : -1.0));
}

// The fraction keeps the sign of the argument: frac(-2.75) is -2.75 - (-2) = -0.75.
KSL_BUILTIN(frac)
{
    const double x = GetArgReal(args, 0);
    SetResultReal(result, x - std::trunc(x));
}

// NaN is tested first because it would slip past the negative test; -0.0 is not below 0 and
// returns -0.0.
KSL_BUILTIN(sqrt)
{
    const double x = GetArgReal(args, 0);
    if (std::isnan(x))
        RaiseRuntimeError("Cannot apply sqrt to NaN");
    if (x < 0.0)
        RaiseRuntimeError("Cannot apply sqrt to negative number.");
    SetResultReal(result, std::sqrt(x));
}

KSL_BUILTIN(sqr)
{
    const double x = GetArgReal(args, 0);
    SetResultReal(result, x * x);
}

KSL_BUILTIN(exp) { SetResultReal(result, std::exp(GetArgReal(args, 0))); }
KSL_BUILTIN(ln) { SetResultReal(result, std::log(GetArgReal(args, 0))); }
KSL_BUILTIN(log2) { SetResultReal(result, std::log(GetArgReal(args, 0)) / 0.6931471805599453); }
KSL_BUILTIN(log10) { SetResultReal(result, std::log10(GetArgReal(args, 0))); }

// The base comes first: logn(2, 8) is ln 8 / ln 2 = 3.
KSL_BUILTIN(logn)
{
    const double n = GetArgReal(args, 0);
    const double x = GetArgReal(args, 1);
    SetResultReal(result, std::log(x) / std::log(n));
}

KSL_BUILTIN(power)
{
    const double x = GetArgReal(args, 0);
    const double n = GetArgReal(args, 1);
    SetResultReal(result, std::pow(x, n));
}

// ---- aggregates ----------------------------------------------------------------------

// The first argument whose value is strictly beyond every earlier one wins,
// returned with its own kind.
template <bool kMin>
void Extreme(RValue& result, int argc, RValue* args)
{
    // No arguments give a real 0. Ties keep the earlier argument, so min(3, 1, 1) returns the
    // second argument; a NaN never wins a comparison, and one in first place is never replaced.
    if (argc <= 0) {
        SetResultReal(result, 0.0);
        return;
    }
    int best = 0;
    double bestValue = GetArgReal(args, 0);
    for (int i = 1; i < argc; ++i) {
        const double v = GetArgReal(args, i);
        if (kMin ? v < bestValue : v > bestValue) {
            best = i;
            bestValue = v;
        }
    }
    // A copy of the winning argument rather than its real reading, so the argument's own kind
    // comes back.
    SetResultCopy(result, args[best]);
}

KSL_BUILTIN(min) { Extreme<true>(result, argc, args); }
KSL_BUILTIN(max) { Extreme<false>(result, argc, args); }

KSL_BUILTIN(mean)
{
    double sum = 0.0;
    for (int i = 0; i < argc; ++i)
        sum += GetArgReal(args, i);
    // No arguments give 0 instead of a division by zero.
    SetResultReal(result, argc > 0 ? sum / argc : 0.0);
}

KSL_BUILTIN(median)
{
    if (argc <= 0) {
        SetResultReal(result, 0.0);
        return;
    }
    // For an even count the upper of the two middle values is taken: 4, 1, 3, 2 sorts to 1, 2, 3,
    // 4 and index 4 / 2 = 2 gives 3. NaNs sort to the end, so one is returned only when the NaNs
    // reach index argc / 2.
    std::vector<double> values(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
        values[static_cast<size_t>(i)] = GetArgReal(args, i);
    std::sort(values.begin(), values.end(), MedianLess);
    SetResultReal(result, values[static_cast<size_t>(argc / 2)]);
}

KSL_BUILTIN(clamp)
{
    const double value = GetArgReal(args, 0);
    const double low = GetArgReal(args, 1);
    const double high = GetArgReal(args, 2);
    // The lower bound is applied first and the upper one last, so with low above high the upper
    // bound wins: clamp(5, 10, 0) is 0. A NaN value fails both comparisons and comes back as NaN.
    const double atLeast = value < low ? low : value;
    SetResultReal(result, high < atLeast ? high : atLeast);
}

KSL_BUILTIN(lerp)
{
    const double a = GetArgReal(args, 0);
    const double b = GetArgReal(args, 1);
    const double t = GetArgReal(args, 2);
    // t is not limited to 0..1: lerp(10, 20, 1.5) is 25, and t = 0 gives exactly a.
    SetResultReal(result, t * (b - a) + a);
}

// ---- trigonometry --------------------------------------------------------------------

KSL_BUILTIN(sin) { SetResultReal(result, Snap(std::sin(GetArgReal(args, 0)))); }
KSL_BUILTIN(tan) { SetResultReal(result, Snap(std::tan(GetArgReal(args, 0)))); }

KSL_BUILTIN(cos)
{
    // Single precision, argument included.
    const float x = static_cast<float>(GetArgReal(args, 0));
    // The float cosine is widened only afterwards, and Snap then compares it in double.
    SetResultReal(result, Snap(static_cast<double>(std::cos(x))));
}

KSL_BUILTIN(arcsin)
{
    // The argument is read as a float and widened before the domain check.
    const double x = static_cast<double>(GetArgFloat(args, 0));
    if (!InUnitBand(x))
        RaiseRuntimeError("Error in function arcsin().");
    SetResultReal(result, Snap(std::asin(ClampUnit(x))));
}

KSL_BUILTIN(arccos)
{
    const double x = GetArgReal(args, 0);
    // The result holds a real 0 before the domain check, so it is a number even when the check
    // raises.
    SetResultReal(result, 0.0);
    if (!InUnitBand(x))
        RaiseRuntimeError("Error in function arccos().");
    SetResultReal(result, Snap(std::acos(ClampUnit(x))));
}

KSL_BUILTIN(arctan) { SetResultReal(result, Snap(std::atan(GetArgReal(args, 0)))); }

KSL_BUILTIN(arctan2)
{
    const double y = GetArgReal(args, 0);
    const double x = GetArgReal(args, 1);
    SetResultReal(result, Snap(std::atan2(y, x)));
}

// Degrees are turned into radians before the function and Snap works on the result: dsin(180) is
// sin(pi), which comes out as 0 when the epsilon exceeds its tiny remainder.
KSL_BUILTIN(dsin) { SetResultReal(result, Snap(std::sin(GetArgReal(args, 0) * kPi / 180.0))); }
KSL_BUILTIN(dcos) { SetResultReal(result, Snap(std::cos(GetArgReal(args, 0) * kPi / 180.0))); }
KSL_BUILTIN(dtan) { SetResultReal(result, Snap(std::tan(GetArgReal(args, 0) * kPi / 180.0))); }

KSL_BUILTIN(darcsin)
{
    const double x = GetArgReal(args, 0);
    if (!InUnitBand(x))
        RaiseRuntimeError("Error in function arcsin().");
    // The snap follows the conversion to degrees, so the epsilon is compared with a value in
    // degrees here.
    SetResultReal(result, Snap(std::asin(ClampUnit(x)) * 180.0 / kPi));
}

KSL_BUILTIN(darccos)
{
    const double x = GetArgReal(args, 0);
    SetResultReal(result, 0.0);
    if (!InUnitBand(x))
        RaiseRuntimeError("Error in function arccos().");
    SetResultReal(result, Snap(std::acos(ClampUnit(x)) * 180.0 / kPi));
}

KSL_BUILTIN(darctan) { SetResultReal(result, Snap(std::atan(GetArgReal(args, 0)) * 180.0 / kPi)); }

KSL_BUILTIN(darctan2)
{
    const double y = GetArgReal(args, 0);
    const double x = GetArgReal(args, 1);
    // atan2 takes y first; the result lies in -180..180 degrees.
    SetResultReal(result, Snap(std::atan2(y, x) * 180.0 / kPi));
}

KSL_BUILTIN(degtorad) { SetResultReal(result, GetArgReal(args, 0) * kPi / 180.0); }
KSL_BUILTIN(radtodeg) { SetResultReal(result, GetArgReal(args, 0) * 180.0 / kPi); }

// ---- conversions ---------------------------------------------------------------------

KSL_BUILTIN(real)
{
    // A real argument's stored value is used directly; every other kind goes through ValueToReal.
    if (ValueKind(args[0]) == VALUE_REAL) {
        SetResultReal(result, args[0].val);
        return;
    }
    SetResultReal(result, ValueToReal(args[0]));
}

KSL_BUILTIN(bool_value)
{
    SetResultBool(result, ValueToBool(args[0]));
}

KSL_BUILTIN(int64_value)
{
    // The argument is converted before the old result is released; the fields are then written
    // with the kind last.
    const int64_t v = ValueToInt64(args[0]);
    ReleaseValue(&result);
    result.v64 = v;
    result.flags = 0;
    SetKind(result, VALUE_INT64);
}

KSL_BUILTIN(ptr_value)
{
    void* p = ValueToPtr(args[0]);
    ReleaseValue(&result);
    result.v64 = 0;
    result.ptr = p;
    result.flags = 0;
    SetKind(result, VALUE_PTR);
}

// ---- geometry ------------------------------------------------------------------------

KSL_BUILTIN(point_distance)
{
    // The differences and their squares stay in single precision; only the float square root is
    // widened to the script's real.
    const float dx = GetArgFloat(args, 2) - GetArgFloat(args, 0);
    const float dy = GetArgFloat(args, 3) - GetArgFloat(args, 1);
    SetResultReal(result, std::sqrt(dx * dx + dy * dy));
}

KSL_BUILTIN(point_distance_3d)
{
    const float dx = GetArgFloat(args, 3) - GetArgFloat(args, 0);
    const float dy = GetArgFloat(args, 4) - GetArgFloat(args, 1);
    const float dz = GetArgFloat(args, 5) - GetArgFloat(args, 2);
    SetResultReal(result, std::sqrt(dx * dx + dy * dy + dz * dz));
}

KSL_BUILTIN(point_direction)
{
    const float dx = GetArgFloat(args, 2) - GetArgFloat(args, 0);
    const float dy = GetArgFloat(args, 3) - GetArgFloat(args, 1);
    float direction;
    // Directions are in degrees, counterclockwise on the screen from the positive x axis. Example:
    // from (0, 0) to (1, 1), down and right, atan2 gives 45 and the direction is 360 - 45 = 315;
    // to (1, -1) it gives -45 and the direction is 45.
    if (dx != 0.0f || std::isnan(dx)) {
        // Screen y points down: a positive angle of atan2 is a clockwise turn.
        const float a = std::atan2(dy, dx) * 180.0f / kPiF;
        direction = a > 0.0f ? 360.0f - a : -a;
    } else if (dy > 0.0f) {
        direction = 270.0f;
    } else if (dy < 0.0f) {
        direction = 90.0f;
    } else {
        direction = 0.0f;
    }
    SetResultReal(result, direction);
}

KSL_BUILTIN(lengthdir_x)
{
    const float length = GetArgFloat(args, 0);
    const float radians = GetArgFloat(args, 1) * (kPiF / 180.0f);
    // Example: lengthdir_x(10, 90) multiplies 10 by the float cosine of a rounded right angle, a
    // value near -4e-8; the product's fraction is below the limit, so it snaps to its whole part,
    // 0.
    SetResultReal(result, SnapWhole(length * std::cos(radians)));
}

KSL_BUILTIN(lengthdir_y)
{
    const float length = GetArgFloat(args, 0);
    const float radians = GetArgFloat(args, 1) * (kPiF / 180.0f);
    // Negated for the downward screen y, so direction 90 gives a negative y, up on the screen.
    SetResultReal(result, SnapWhole(-(length * std::sin(radians))));
}

KSL_BUILTIN(dot_product)
{
    const double x1 = GetArgReal(args, 0), y1 = GetArgReal(args, 1);
    const double x2 = GetArgReal(args, 2), y2 = GetArgReal(args, 3);
    SetResultReal(result, x1 * x2 + y1 * y2);
}

KSL_BUILTIN(dot_product_3d)
{
    const double x1 = GetArgReal(args, 0), y1 = GetArgReal(args, 1), z1 = GetArgReal(args, 2);
    const double x2 = GetArgReal(args, 3), y2 = GetArgReal(args, 4), z2 = GetArgReal(args, 5);
    SetResultReal(result, x1 * x2 + y1 * y2 + z1 * z2);
}

KSL_BUILTIN(dot_product_normalised)
{
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1);
    const float x2 = GetArgFloat(args, 2), y2 = GetArgFloat(args, 3);
    // The two lengths are multiplied first and the dot product divided once: (1, 0) with (0, 2)
    // gives 0 / 2 = 0, and (3, 4) with itself gives 25 / 25 = 1.
    const float lengths = std::sqrt(x1 * x1 + y1 * y1) * std::sqrt(x2 * x2 + y2 * y2);
    SetResultReal(result, (x1 * x2 + y1 * y2) / lengths);
}

KSL_BUILTIN(dot_product_3d_normalised)
{
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), z1 = GetArgFloat(args, 2);
    const float x2 = GetArgFloat(args, 3), y2 = GetArgFloat(args, 4), z2 = GetArgFloat(args, 5);
    const float lengths = std::sqrt(x1 * x1 + y1 * y1 + z1 * z1) * std::sqrt(x2 * x2 + y2 * y2 + z2 * z2);
    SetResultReal(result, (x1 * x2 + y1 * y2 + z1 * z2) / lengths);
}

KSL_BUILTIN(angle_difference)
{
    // Example: a = 10, b = 350: a - b = -340 stays -340 after the first fmod, adding 540 gives
    // 200, the second fmod keeps 200 and the result is 20; swapping the angles gives 340, 880, 160
    // and -20.
    const float a = GetArgFloat(args, 0);
    const float b = GetArgFloat(args, 1);
    // The C remainder keeps the dividend's sign at each step, which puts the
    // result in -180 (included) .. 180 (excluded).
    SetResultReal(result, std::fmod(std::fmod(a - b, 360.0f) + 540.0f, 360.0f) - 180.0f);
}

KSL_BUILTIN(math_set_epsilon)
{
    // NaN, negative values and 1 or more are refused by the store; no result
    // is written.
    Math_SetEpsilon(GetArgReal(args, 0));
}

KSL_BUILTIN(math_get_epsilon) { SetResultReal(result, Math_GetEpsilon()); }

#undef KSL_BUILTIN

} // namespace math_builtins

// The random and string built-ins of the family (their own units).
namespace math_builtins {
#define KSL_DECLARE(name) void name(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
KSL_DECLARE(random)
KSL_DECLARE(random_range)
KSL_DECLARE(irandom)
KSL_DECLARE(irandom_range)
KSL_DECLARE(random_set_seed)
KSL_DECLARE(random_get_seed)
KSL_DECLARE(randomize)
KSL_DECLARE(choose)
KSL_DECLARE(string_value)
#undef KSL_DECLARE
extern const BuiltinEntry g_StringBuiltins[];
extern const int32_t g_StringBuiltinCount;
} // namespace math_builtins

namespace {

// Enters a name of the script layer's tables with its own function and count.
void RegisterFromTable(const BuiltinEntry* table, int32_t count, const char* name)
{
    // A linear search by name. A name that is not found is reported on the console and skipped, so
    // every later built-in lands one registry place lower.
    for (int32_t i = 0; i < count; ++i) {
        if (std::strcmp(table[i].name, name) == 0) {
            RegisterBuiltin(table[i].name, table[i].function, table[i].argc);
            return;
        }
    }
    ConsolePrintf("RegisterMathBuiltins: no built-in %s\n", name);
}

// The value built-ins entered before everything else of the family, in this order; their registry
// positions follow from it.
const char* const kValueNamesFirst[] = {
    "is_bool", "is_real", "is_numeric", "is_string", "is_array", "is_undefined", "is_int32", "is_int64",
    "is_ptr", "is_vec3", "is_vec4", "is_matrix", "is_struct", "vxAsm", "method", "method_get_index",
    "method_get_self", "is_method", "is_nan", "is_infinity", "typeof", "instanceof",
};
// Entered after the geometry table, at the very end of the family.
const char* const kValueNamesLast[] = {"weak_ref_create", "weak_ref_alive", "weak_ref_any_alive"};

} // namespace

// Inside the family's namespace its built-ins hide the C library's functions
// of the same names.
namespace math_builtins {

void RegisterFamily()
{
    // The order of these loops is the registry order: value tests, all array built-ins, random,
    // maths, the string table, geometry, weak references. Moving a loop renumbers every built-in
    // behind it.
    for (const char* name : kValueNamesFirst)
        RegisterFromTable(g_ValueBuiltins, g_ValueBuiltinCount, name);
    for (int32_t i = 0; i < g_ArrayBuiltinCount; ++i)
        RegisterBuiltin(g_ArrayBuiltins[i].name, g_ArrayBuiltins[i].function, g_ArrayBuiltins[i].argc);

    // randomize is entered under both spellings, each name once, with one function behind them.
    static const BuiltinEntry kRandom[] = {
        {"random", random, 1},
        {"random_range", random_range, 2},
        {"irandom", irandom, 1},
        {"irandom_range", irandom_range, 2},
        {"random_set_seed", random_set_seed, 1},
        {"random_get_seed", random_get_seed, 0},
        {"randomize", randomize, 0},
        {"randomise", randomize, 0},
    };
    // A count of -1 is given to the built-ins that read any number of arguments through argc;
    // string_value comes from the string unit but takes its place in this table.
    static const BuiltinEntry kMaths[] = {
        {"abs", abs, 1},          {"round", round, 1},         {"floor", floor, 1},
        {"ceil", ceil, 1},        {"sign", sign, 1},           {"frac", frac, 1},
        {"sqrt", sqrt, 1},        {"sqr", sqr, 1},             {"exp", exp, 1},
        {"ln", ln, 1},            {"log2", log2, 1},           {"log10", log10, 1},
        {"sin", sin, 1},          {"cos", cos, 1},             {"tan", tan, 1},
        {"arcsin", arcsin, 1},    {"arccos", arccos, 1},       {"arctan", arctan, 1},
        {"arctan2", arctan2, 2},  {"dsin", dsin, 1},           {"dcos", dcos, 1},
        {"dtan", dtan, 1},        {"darcsin", darcsin, 1},     {"darccos", darccos, 1},
        {"darctan", darctan, 1},  {"darctan2", darctan2, 2},   {"degtorad", degtorad, 1},
        {"radtodeg", radtodeg, 1}, {"power", power, 2},        {"logn", logn, 2},
        {"min", min, -1},         {"max", max, -1},            {"mean", mean, -1},
        {"median", median, -1},   {"choose", choose, -1},      {"clamp", clamp, 3},
        {"lerp", lerp, 3},        {"real", real, 1},           {"bool", bool_value, 1},
        {"string", string_value, -1}, {"int64", int64_value, 1}, {"ptr", ptr_value, 1},
    };
    // Both spellings of each normalised dot product lead to one function.
    static const BuiltinEntry kGeometry[] = {
        {"point_distance", point_distance, 4},
        {"point_direction", point_direction, 4},
        {"lengthdir_x", lengthdir_x, 2},
        {"lengthdir_y", lengthdir_y, 2},
        {"point_distance_3d", point_distance_3d, 6},
        {"dot_product", dot_product, 4},
        {"dot_product_normalised", dot_product_normalised, 4},
        {"dot_product_normalized", dot_product_normalised, 4},
        {"dot_product_3d", dot_product_3d, 6},
        {"dot_product_3d_normalised", dot_product_3d_normalised, 6},
        {"dot_product_3d_normalized", dot_product_3d_normalised, 6},
        {"math_set_epsilon", math_set_epsilon, 1},
        {"math_get_epsilon", math_get_epsilon, 0},
        // Both angles are read, so the registry says 2.
        {"angle_difference", angle_difference, 2},
    };
    for (const BuiltinEntry& e : kRandom)
        RegisterBuiltin(e.name, e.function, e.argc);
    for (const BuiltinEntry& e : kMaths)
        RegisterBuiltin(e.name, e.function, e.argc);
    for (int32_t i = 0; i < g_StringBuiltinCount; ++i)
        RegisterBuiltin(g_StringBuiltins[i].name, g_StringBuiltins[i].function, g_StringBuiltins[i].argc);
    for (const BuiltinEntry& e : kGeometry)
        RegisterBuiltin(e.name, e.function, e.argc);
    for (const char* name : kValueNamesLast)
        RegisterFromTable(g_ValueBuiltins, g_ValueBuiltinCount, name);
}

} // namespace math_builtins

// The family's one entry point outside the namespace; the built-ins themselves stay inside
// math_builtins.
void RegisterMathBuiltins()
{
    math_builtins::RegisterFamily();
}
