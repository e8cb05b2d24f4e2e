/*
 * Decides how two script values compare for the containers and how they sort. CompareValues tests
 * the pair of kinds case by case in a fixed order: numeric pairs by their difference within a
 * tolerance, texts parsed against numbers, integers exactly, pointers and arrays by identity, then
 * the undefined and unset rules, with one fallback for every pair left over. DsTotalOrder is a
 * separate exact order for sorting that groups kinds into numbers, texts and the rest.
 * g_DsPrecision holds the tolerance the containers pass, and F_DsSetPrecision sets it.
 */
#include "containers/DS_Compare.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/Support_Various.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"

double g_DsPrecision = 1e-08;

namespace {

inline bool IsNumberLike(uint32_t k) { return k == VALUE_REAL || k == VALUE_BOOL; }
inline bool IsInt32Like(uint32_t k) { return k == VALUE_INT32 || k == VALUE_REF; }

inline int Sign(double d) { return d < 0 ? -1 : 1; }
// Differences within the tolerance count as equal; beyond it only the sign matters, so at 1e-08 a
// difference of 5e-09 gives 0 and -0.1 gives -1.
inline int ToleranceTest(double d, double tolerance) { return std::fabs(d) <= tolerance ? 0 : Sign(d); }
template <typename T>
inline int Cmp(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

// A double truncated toward zero to 32 and 64 bits; NaN and values out of
// range give what the 64-bit truncation gives (its low word for 32 bits).
inline int64_t Trunc64(double d) { return TruncateToInt64(d); }
// For example 3.9 gives 3, -3.9 gives -3, and 4294967297.0 (2^32 + 1) keeps only its low word, 1.
inline int32_t Trunc32(double d) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(Trunc64(d)))); }

const char* TextOf(const RValue& v)
{
    return v.pRefString != nullptr ? v.pRefString->text : nullptr;
}

// Text to a double: the longest valid decimal prefix. False when nothing is
// consumed.
bool TextToReal(const char* text, double* out, bool strict)
{
    const char* t = text != nullptr ? text : "";
    char* end = nullptr;
    *out = StrToDoubleC(t, &end);
    // For example "12abc" gives 12 and succeeds, while "abc" fails and raises only when strict.
    if (end == t) {
        if (strict)
            RaiseRuntimeError("unable to convert string \"%s\" to float", t);
        return false;
    }
    return true;
}

bool TextToInt64(const char* text, int64_t* out, bool strict)
{
    const char* t = text != nullptr ? text : "";
    char* end = nullptr;
    errno = 0;
    *out = static_cast<int64_t>(strtoll(t, &end, 10));
    if (end == t) {
        if (strict)
            RaiseRuntimeError("unable to convert string \"%s\" to int64", t);
        return false;
    }
    return true;
}

// Text to a truth value: a leading number is true above 0.5; else "true" or
// "false" in any case; anything else is neither.
bool TextToBool(const char* text, int32_t* out, bool strict)
{
    const char* t = text != nullptr ? text : "";
    char* end = nullptr;
    // A number is tried first: "0.7" gives 1, "0.5" gives 0 because it is not above 0.5, and
    // "TRUE" falls through to the word test.
    const double d = StrToDoubleC(t, &end);
    if (end != t) {
        *out = d > 0.5 ? 1 : 0;
        return true;
    }
    if (strcasecmp(t, "true") == 0) {
        *out = 1;
        return true;
    }
    if (strcasecmp(t, "false") == 0) {
        *out = 0;
        return true;
    }
    if (strict)
        RaiseRuntimeError("unable to convert string \"%s\" to bool", t);
    return false;
}

int CompareRealDifference(double a, double b, double tolerance)
{
    double d = a - b;
    // A NaN difference counts as equal only when both operands are infinite, as with inf - inf.
    // Any other NaN becomes twice the tolerance, 2e-08 at the default precision, which reports 1.
    // Opposite infinities differ by an infinity and need no special case.
    if (std::isnan(d))
        d = (std::isinf(a) && std::isinf(b)) ? 0.0 : 2.0 * tolerance;
    return ToleranceTest(d, tolerance);
}

// Real against int32-like in single precision.
int CompareSingle(float a, float b, double tolerance)
{
    // Both operands arrive as floats, and the volatile store keeps the difference in single
    // precision: a real 3.0000001 against the integer 3 gives the same float for both, so the
    // difference is 0.
    volatile float d = a - b;  // the single-precision difference itself
    return ToleranceTest(static_cast<double>(d), tolerance);
}

// Kinds that the array, undefined and unset rows list as partners.
inline bool IsPlainPartner(uint32_t k)
{
    return k == VALUE_REAL || k == VALUE_OBJECT || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL ||
           k == VALUE_REF;
}

inline bool IsUnsetPartner(uint32_t k) { return IsPlainPartner(k) || k == VALUE_ARRAY || k == VALUE_UNSET; }

} // namespace

int CompareValues(const RValue* a, const RValue* b, bool strict, double tolerance)
{
    const uint32_t ka = ValueKind(*a);
    const uint32_t kb = ValueKind(*b);

    // Reals and bools both hold their value in val, so 1.0 against true compares equal.
    if (IsNumberLike(ka) && IsNumberLike(kb))
        return CompareRealDifference(a->val, b->val, tolerance);
    // Int32 and ref values are read from v32 and compared in single precision: 16777217 against
    // 16777216.0 both round to 16777216 and are equal.
    if (ka == VALUE_REAL && IsInt32Like(kb))
        return CompareSingle(static_cast<float>(a->val), static_cast<float>(b->v32), tolerance);
    if (IsInt32Like(ka) && kb == VALUE_REAL)
        return CompareSingle(static_cast<float>(a->v32), static_cast<float>(b->val), tolerance);
    if (ka == VALUE_REAL && kb == VALUE_INT64)
        return ToleranceTest(a->val - static_cast<double>(b->v64), tolerance);
    if (ka == VALUE_INT64 && kb == VALUE_REAL)
        return ToleranceTest(static_cast<double>(a->v64) - b->val, tolerance);

    if (ka == VALUE_REAL && kb == VALUE_STRING) {
        // A text that is not a number orders after the real on whichever side it stands, since
        // both directions return 1.
        double m;
        if (!TextToReal(TextOf(*b), &m, strict))
            return 1;
        return CompareRealDifference(a->val, m, tolerance);
    }
    if (ka == VALUE_STRING && kb == VALUE_REAL) {
        double m;
        if (!TextToReal(TextOf(*a), &m, strict))
            return 1;
        return CompareRealDifference(m, b->val, tolerance);
    }
    if (ka == VALUE_STRING && kb == VALUE_STRING) {
        if (a->pRefString == b->pRefString)
            return 0;  // one header: one text, read neither
        const char* ta = TextOf(*a);
        const char* tb = TextOf(*b);
        // A missing text equals another missing or empty text; against any other text the pair
        // returns 1 in either order.
        if (ta == nullptr || tb == nullptr) {
            const char* other = ta == nullptr ? tb : ta;
            return (other == nullptr || other[0] == '\0') ? 0 : 1;
        }
        const int c = strcmp(ta, tb);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (ka == VALUE_STRING && IsInt32Like(kb)) {
        // Texts against integers compare exactly, with no tolerance; against an int32-like value
        // the parsed int64 is narrowed to 32 bits, so "5.7" against 5 gives 0.
        int64_t m;
        if (!TextToInt64(TextOf(*a), &m, strict))
            return 1;
        return Cmp(static_cast<int32_t>(m), b->v32);
    }
    if (IsInt32Like(ka) && kb == VALUE_STRING) {
        int64_t m;
        if (!TextToInt64(TextOf(*b), &m, strict))
            return 1;
        return Cmp(a->v32, static_cast<int32_t>(m));
    }
    if (ka == VALUE_STRING && kb == VALUE_INT64) {
        int64_t m;
        if (!TextToInt64(TextOf(*a), &m, strict))
            return 1;
        return Cmp(m, b->v64);
    }
    if (ka == VALUE_INT64 && kb == VALUE_STRING) {
        int64_t m;
        if (!TextToInt64(TextOf(*b), &m, strict))
            return 1;
        return Cmp(a->v64, m);
    }
    if (ka == VALUE_STRING && kb == VALUE_BOOL) {
        // The bool's val is truncated, while the text goes through TextToBool: "0.7" against a
        // bool holding 0.7 becomes 1 against 0, so the result is 1.
        int32_t t;
        if (!TextToBool(TextOf(*a), &t, strict))
            return 1;
        return Cmp(t, Trunc32(b->val));
    }
    if (ka == VALUE_BOOL && kb == VALUE_STRING) {
        int32_t t;
        if (!TextToBool(TextOf(*b), &t, strict))
            return 1;
        return Cmp(Trunc32(a->val), t);
    }

    if (ka == VALUE_INT32 && kb == VALUE_INT32)
        return Cmp(a->v32, b->v32);
    // Same-kind int64 or ref pairs compare the full 64-bit payload, while a ref meets reals, texts
    // and int64 through v32.
    if ((ka == VALUE_INT64 || ka == VALUE_REF) && ka == kb)
        return Cmp(a->v64, b->v64);
    if (ka == VALUE_INT64 && IsInt32Like(kb))
        return Cmp(a->v64, static_cast<int64_t>(b->v32));
    if (IsInt32Like(ka) && kb == VALUE_INT64)
        return Cmp(static_cast<int64_t>(a->v32), b->v64);
    // Bools are truncated first, so an int32 0 against a bool holding 0.9 gives 0.
    if (IsInt32Like(ka) && kb == VALUE_BOOL)
        return Cmp(a->v32, Trunc32(b->val));
    if (ka == VALUE_BOOL && IsInt32Like(kb))
        return Cmp(Trunc32(a->val), b->v32);
    if (ka == VALUE_INT64 && kb == VALUE_BOOL)
        return Cmp(a->v64, Trunc64(b->val));
    if (ka == VALUE_BOOL && kb == VALUE_INT64)
        return Cmp(Trunc64(a->val), b->v64);

    // The same pointer is equal; otherwise the lower address returns 1, which reverses address
    // order.
    if ((ka == VALUE_PTR || ka == VALUE_OBJECT) && ka == kb) {
        if (a->ptr == b->ptr)
            return 0;
        return reinterpret_cast<uintptr_t>(a->ptr) < reinterpret_cast<uintptr_t>(b->ptr) ? 1 : -1;
    }
    // Two arrays are equal only when they share one non-null array, so two null arrays give 1,
    // while a null array equals undefined.
    if (ka == VALUE_ARRAY && kb == VALUE_ARRAY)
        return (a->pArray != nullptr && a->pArray == b->pArray) ? 0 : 1;
    if (ka == VALUE_ARRAY && kb == VALUE_UNDEFINED)
        return a->pArray != nullptr ? 1 : 0;
    if (ka == VALUE_UNDEFINED && kb == VALUE_ARRAY)
        return b->pArray != nullptr ? 1 : 0;
    // Arrays against plain kinds order after, raising an error only when strict.
    if ((ka == VALUE_ARRAY && IsPlainPartner(kb)) || (kb == VALUE_ARRAY && IsPlainPartner(ka))) {
        if (strict)
            RaiseRuntimeError("Illegal array use");
        return 1;
    }
    if ((ka == VALUE_UNDEFINED && IsPlainPartner(kb)) || (kb == VALUE_UNDEFINED && IsPlainPartner(ka)))
        return -2;
    if (ka == VALUE_UNDEFINED && kb == VALUE_UNDEFINED)
        return 0;
    // Raised whether or not strict; 0 is returned if the raise comes back.
    if ((ka == VALUE_UNSET && IsUnsetPartner(kb)) || (kb == VALUE_UNSET && IsUnsetPartner(ka))) {
        RaiseRuntimeError("Cannot compare unset variables");
        return 0;
    }
    // Any pair left over ends here: a real on the left orders before, everything else after, so a
    // real against a pointer gives -1 but the reverse gives 1.
    return ka == VALUE_REAL ? -1 : 1;
}

namespace {

// Sorting classes of the total order.
int SortClass(uint32_t k)
{
    switch (k) {
    case VALUE_REAL: case VALUE_BOOL: case VALUE_INT32: case VALUE_INT64: case VALUE_REF:
        return 0;
    case VALUE_STRING:
        return 1;
    default:
        return 2;
    }
}

double SortNumber(const RValue& v)
{
    switch (ValueKind(v)) {
    case VALUE_INT32: case VALUE_REF:
        return static_cast<double>(v.v32);
    case VALUE_INT64:
        return static_cast<double>(v.v64);
    default:
        return v.val;
    }
}

} // namespace

int DsTotalOrder(const RValue* a, const RValue* b)
{
    const uint32_t ka = ValueKind(*a);
    const uint32_t kb = ValueKind(*b);
    const int ca = SortClass(ka);
    const int cb = SortClass(kb);
    if (ca != cb)
        return ca < cb ? -1 : 1;
    if (ca == 0) {
        const double x = SortNumber(*a);
        const double y = SortNumber(*b);
        const bool nx = std::isnan(x);
        const bool ny = std::isnan(y);
        // Two NaNs tie with each other.
        if (nx || ny)
            return nx == ny ? 0 : (nx ? 1 : -1);
        if (x != y)
            return x < y ? -1 : 1;
        // Equal values of different kinds: int64 beyond 2^53 still apart.
        if (ka == VALUE_INT64 && kb == VALUE_INT64)
            return Cmp(a->v64, b->v64);
        // Equal values of mixed kinds tie, as int32 3 and real 3.0 do.
        return 0;
    }
    if (ca == 1) {
        const char* ta = TextOf(*a);
        const char* tb = TextOf(*b);
        const int c = strcmp(ta != nullptr ? ta : "", tb != nullptr ? tb : "");
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // Other kinds order by kind number, then by the payload read as an unsigned 64-bit word.
    if (ka != kb)
        return ka < kb ? -1 : 1;
    return Cmp(static_cast<uint64_t>(a->v64), static_cast<uint64_t>(b->v64));
}

// Only the magnitude is kept, so the precision never goes negative: -0.001 becomes 0.001. The
// result is left unchanged.
void F_DsSetPrecision(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    (void)result;
    g_DsPrecision = std::fabs(GetArgReal(args, 0));
}
