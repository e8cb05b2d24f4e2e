/*
 * Carries out the JS-style conversions and comparisons on RValue: truth value, number, 32-bit
 * integers, primitive, text, strict and loose equality, and ordering. Objects reach primitives
 * only through JS_Object_DefaultValue, which looks up valueOf and toString through
 * g_ScriptObjectHooks and calls them, so converting an object can run script and can return
 * JS_EXCEPTION, which callers pass through unchanged. Results are built in a local value and moved
 * into out with Store, so on a status other than JS_DONE out keeps its old content. Number text is
 * read with from_chars, falling back to double-conversion, and written as the shortest digits that
 * read back.
 */
#include "script/JS_Convert.h"

#include <double-conversion/double-to-string.h>
#include <double-conversion/string-to-double.h>
#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/Support_Text.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"

namespace {

using double_conversion::DoubleToStringConverter;
using double_conversion::StringToDoubleConverter;

// Kinds of 32 and above are never in a mask, which also keeps the shift within the width of the
// word.
inline bool InMask(uint32_t mask, uint32_t kind) { return kind < 32 && ((mask >> kind) & 1) != 0; }

double QuietNaN()
{
    // All bits 0x7FFFFFFFFFFFFFFF.
    const uint64_t bits = 0x7FFFFFFFFFFFFFFFull;
    double d;
    memcpy(&d, &bits, sizeof(d));
    return d;
}

// These are the kinds LooseEqualsImpl rewrites as reals before comparing.
bool IsIntegerKind(uint32_t kind) { return kind == VALUE_INT32 || kind == VALUE_INT64 || kind == VALUE_REF; }

// The number held by a value of the numeric kinds.
double NumberOf(const RValue& v)
{
    // Int32 and ref read the 32-bit field, int64 the 64-bit one, and every other kind, bool
    // included, the double field, so callers pass numeric kinds only.
    switch (v.kind & KIND_MASK) {
    case VALUE_INT32:
    case VALUE_REF:
        return static_cast<double>(v.v32);
    case VALUE_INT64:
        return static_cast<double>(v.v64);
    default:
        return v.val;
    }
}

void SetNull(RValue* v)
{
    // Payload and flags are cleared too, so no bits of the previous kind remain.
    v->v64 = 0;
    v->flags = 0;
    v->kind = VALUE_NULL;
}

// Decimal text as strtod reads it: sign, digits, point, exponent; the rest
// is left for the caller.
const StringToDoubleConverter& DecimalReader()
{
    // Made once on first call: empty text reads as 0.0 and text that is not a number as quiet NaN;
    // no infinity or NaN words are given, since TextToNumber matches "Infinity" itself.
    static const StringToDoubleConverter reader(StringToDoubleConverter::ALLOW_TRAILING_JUNK, 0.0,
                                                std::numeric_limits<double>::quiet_NaN(), nullptr, nullptr);
    return reader;
}

// The common decimal text (sign, digits with a point, exponent) read by the
// C++ library's correctly rounded reader, which takes the same digits to the
// same double as the reader above at a fraction of its cost. False for what
// it leaves to that reader: a result out of the double range, or text that
// is not a plain decimal after the sign.
bool ReadDecimal(const char* p, size_t length, double* number, const char** rest)
{
    const char* q = p;
    // The sign is taken here and applied afterwards, because from_chars does not accept a leading
    // '+'.
    const bool negative = *q == '-';
    if (*q == '+' || *q == '-')
        ++q;
    // Requiring a digit or a point keeps from_chars from reading words such as inf or nan.
    if (*q != '.' && !(*q >= '0' && *q <= '9'))
        return false;
    double d = 0.0;
    const std::from_chars_result r = std::from_chars(q, p + length, d, std::chars_format::general);
    // Out-of-range results and a bare point, for example, come back as errors and go to
    // DecimalReader instead.
    if (r.ec != std::errc())
        return false;
    *number = negative ? -d : d;
    *rest = r.ptr;
    return true;
}

const char* SkipNumberWhitespace(const char* p)
{
    // Decodes one code point per step and moves past it only if it is number whitespace; returns
    // the first byte that is not, or the terminating NUL.
    for (;;) {
        const char* next = p;
        if (*next == '\0')
            return p;
        uint32_t cp = Utf8DecodeAdvance(&next);
        if (!JS_IsNumberWhitespace(cp))
            return p;
        p = next;
    }
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // The -1 ends the hexadecimal digit loop in TextToNumber.
    return -1;
}

// Number text to a value (number, or int64 for wide hexadecimal).
void TextToNumber(RValue* out, const char* text, bool keepInt64)
{
    // Leading and trailing number whitespace is allowed; text that is empty or only whitespace
    // reads as 0.
    const char* p = SkipNumberWhitespace(text);
    if (*p == '\0') {
        SetReal(out, 0.0);
        return;
    }
    bool isInt64 = false;
    int64_t integer = 0;
    double number = 0.0;
    const char* rest = p;

    // Only an unsigned 0x prefix is hexadecimal: "-0x10" takes the decimal path, where the digits
    // stop at the x and the leftover text makes the result NaN.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        const char* q = p + 2;
        // "0x" with no digit after it is NaN.
        if (HexDigit(*q) < 0) {
            SetReal(out, QuietNaN());
            return;
        }
        // Wraps like the 64-bit register it models; never overflows.
        uint64_t acc = 0;
        for (; HexDigit(*q) >= 0; ++q)
            acc = acc * 16u + static_cast<uint64_t>(HexDigit(*q));
        integer = static_cast<int64_t>(acc);
        // Example: "0xFF" gives 255.0, "0x100000000" stays the int64 4294967296, and
        // "0xFFFFFFFFFFFFFFFF" wraps to -1, which fits int32 and so becomes the real -1.0. With
        // keepInt64 every hexadecimal text stays int64.
        if (!keepInt64 && integer >= INT32_MIN && integer <= INT32_MAX)
            number = static_cast<double>(integer);
        else
            isInt64 = true;
        rest = q;
    } else if (strncmp(p, "Infinity", 8) == 0) {
        // Exact spellings only, matched before the decimal branch because that branch also starts
        // on a sign.
        number = std::numeric_limits<double>::infinity();
        rest = p + 8;
    } else if (strncmp(p, "+Infinity", 9) == 0) {
        number = std::numeric_limits<double>::infinity();
        rest = p + 9;
    } else if (strncmp(p, "-Infinity", 9) == 0) {
        number = -std::numeric_limits<double>::infinity();
        rest = p + 9;
    } else if (*p == '.' || (*p >= '0' && *p <= '9') || *p == '+' || *p == '-') {
        const size_t length = strlen(p);
        // The fast reader is tried first; the converter takes what it declines, and its processed
        // count marks where the number text ended. The length is clamped because the converter
        // takes an int.
        if (!ReadDecimal(p, length, &number, &rest)) {
            int processed = 0;
            number = DecimalReader().StringToDouble(p, static_cast<int>(length > INT32_MAX ? INT32_MAX : length),
                                                    &processed);
            rest = p + processed;
        }
    }

    rest = SkipNumberWhitespace(rest);
    // Anything but whitespace after the number, such as "12px", makes the whole text NaN.
    if (*rest != '\0') {
        SetReal(out, QuietNaN());
        return;
    }
    if (isInt64) {
        out->v64 = integer;
        out->flags = 0;
        out->kind = VALUE_INT64;
    } else {
        SetReal(out, number);
    }
}

// Replaces *out by v (a value built locally), releasing the old content.
void Store(RValue* out, RValue* v)
{
    // The content of v passes to out without a copy, so callers do not release v afterwards.
    ReleaseValue(out);
    *out = *v;
}

// Loose equality with int32, int64 and ref read as numbers.
int LooseEqualsImpl(bool* result, const RValue& a0, const RValue& b0)
{
    // Local copies let integer kinds be rewritten as reals without touching the arguments; int32 3
    // and real 3.0 then meet in the VALUE_REAL case.
    RValue a = a0;
    RValue b = b0;
    if (IsIntegerKind(a.kind & KIND_MASK))
        SetReal(&a, NumberOf(a0));
    if (IsIntegerKind(b.kind & KIND_MASK))
        SetReal(&b, NumberOf(b0));
    const uint32_t ka = a.kind & KIND_MASK;
    const uint32_t kb = b.kind & KIND_MASK;

    if (ka == kb) {
        switch (ka) {
        // NaN equals nothing, itself included.
        case VALUE_REAL:
            *result = !std::isnan(a.val) && !std::isnan(b.val) && a.val == b.val;
            break;
        case VALUE_STRING:
            *result = strcmp(RefString_Text(a.pRefString), RefString_Text(b.pRefString)) == 0;
            break;
        case VALUE_UNDEFINED:
        case VALUE_NULL:
            *result = true;
            break;
        case VALUE_OBJECT:
            *result = a.pObj == b.pObj;
            break;
        // Bool payloads sit in the double field, so comparing val compares true and false.
        case VALUE_BOOL:
            *result = a.val == b.val;
            break;
        // Any other kind shared by both sides compares unequal.
        default:
            *result = false;
            break;
        }
        return JS_DONE;
    }
    if ((ka == VALUE_UNDEFINED && kb == VALUE_NULL) || (ka == VALUE_NULL && kb == VALUE_UNDEFINED)) {
        *result = true;
        return JS_DONE;
    }

    // Holds the converted side for the recursive call, which restarts the kind dispatch on it; it
    // is released once that call returns.
    RValue converted;
    SetUnset(&converted);
    int status;
    // Example: true == "1": the left bool becomes 1.0, the recursion meets real against string,
    // the string reads as 1.0, and the result is true.
    if (ka == VALUE_REAL && kb == VALUE_STRING) {
        status = JS_ToNumber(&converted, b, false);
        if (status == JS_EXCEPTION)
            return status;
        if (status != JS_DONE) {
            RaiseRuntimeError("Failed to convert right-hand-side of == to a number.");
            return JS_FAILED;
        }
        status = LooseEqualsImpl(result, a, converted);
    } else if ((ka == VALUE_STRING && kb == VALUE_REAL) || ka == VALUE_BOOL) {
        // A bool on the left is converted before a bool on the right is looked at, whatever the
        // right side is.
        status = JS_ToNumber(&converted, a, false);
        if (status == JS_EXCEPTION)
            return status;
        if (status != JS_DONE) {
            RaiseRuntimeError("Failed to convert left-hand-side of == to a number.");
            return JS_FAILED;
        }
        status = LooseEqualsImpl(result, converted, b);
    } else if (kb == VALUE_BOOL) {
        status = JS_ToNumber(&converted, b, false);
        if (status == JS_EXCEPTION)
            return status;
        if (status != JS_DONE) {
            RaiseRuntimeError("Failed to convert right-hand-side of == to a number.");
            return JS_FAILED;
        }
        status = LooseEqualsImpl(result, a, converted);
    } else if ((ka == VALUE_REAL || ka == VALUE_STRING) && kb == VALUE_OBJECT) {
        // An object paired with a number or string is reduced number-first (hint 0); an object
        // paired with a bool has the bool converted by the branch above and reaches this case in
        // the recursion.
        status = JS_Object_DefaultValue(b.pObj, &converted, 0);
        if (status == JS_EXCEPTION) {
            ReleaseValue(&converted);
            return status;
        }
        if (status != JS_DONE) {
            ReleaseValue(&converted);
            RaiseRuntimeError("Failed to convert right-hand-side of == to a primitive.");
            return JS_FAILED;
        }
        status = LooseEqualsImpl(result, a, converted);
    } else if (ka == VALUE_OBJECT && (kb == VALUE_REAL || kb == VALUE_STRING)) {
        status = JS_Object_DefaultValue(a.pObj, &converted, 0);
        if (status == JS_EXCEPTION) {
            ReleaseValue(&converted);
            return status;
        }
        if (status != JS_DONE) {
            ReleaseValue(&converted);
            RaiseRuntimeError("Failed to convert left-hand-side of == to a primitive.");
            return JS_FAILED;
        }
        status = LooseEqualsImpl(result, converted, b);
    } else {
        *result = false;
        // Every other mix, such as an object against null, is unequal.
        return JS_DONE;
    }
    ReleaseValue(&converted);
    return status;
}

// ToPrimitive with hint number for the comparison; raises its messages.
int ComparePrimitive(RValue* out, const RValue& v)
{
    // Primitives pass through as copies; objects run their valueOf or toString, which may raise.
    int status = F_JS_ToPrimitive(out, v, 0);
    if (status == JS_EXCEPTION)
        return status;
    if (status != JS_DONE) {
        RaiseRuntimeError("Comparison failed to convert left argument to primitive value.");
        return JS_FAILED;
    }
    return JS_DONE;
}

} // namespace

// Besides the listed ASCII and Latin-1 spaces, code points from 0xA1 up count by utf8proc
// category: Mc, or any category the library orders from Zs through Co. Others below 0xA1 and
// anything past 0x10FFFF are not whitespace.
bool JS_IsNumberWhitespace(uint32_t cp)
{
    if ((cp >= 9 && cp <= 13) || cp == 32 || cp == 0xA0 || cp == 0x2028)
        return true;
    if (cp < 0xA1 || cp > 0x10FFFF)
        return false;
    const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return category == UTF8PROC_CATEGORY_MC ||
           (category >= UTF8PROC_CATEGORY_ZS && category <= UTF8PROC_CATEGORY_CO);
}

// True for both infinities and every NaN, since all of them have an exponent field of all ones.
bool JS_IsNonFinite(double d)
{
    uint64_t bits;
    memcpy(&bits, &d, sizeof(bits));
    return (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
}

bool JS_ToBoolean(const RValue& v)
{
    // Bool stores its truth in the double field, so it shares the real rule: 0 and NaN are false.
    switch (v.kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return !(v.val == 0.0 || std::isnan(v.val));
    case VALUE_INT32:
    case VALUE_REF:
        return v.v32 != 0;
    case VALUE_INT64:
        return v.v64 != 0;
    case VALUE_STRING:
        // Only the empty string is false; "0" and "false" are true.
        return RefString_Text(v.pRefString)[0] != '\0';
    case VALUE_UNDEFINED:
    case VALUE_NULL:
        return false;
    case VALUE_OBJECT:
        // Any object value is true, whatever its pointer.
        return true;
    default:
        // Kinds outside this list raise and count as false.
        RaiseRuntimeError("unhandled type (%d) for JS_ToBoolean", static_cast<int>(v.kind & KIND_MASK));
        return false;
    }
}

bool JS_IsCallable(const RValue& v)
{
    const uint32_t kind = v.kind & KIND_MASK;
    // Only script-reference objects are callable; a null object is not.
    if (kind == VALUE_OBJECT)
        return v.pObj != nullptr && v.pObj->m_kind == OBJECT_KIND_SCRIPTREF;
    // Unset counts as not callable; any other kind outside the primitive mask raises.
    if (InMask(JS_PRIMITIVE_KINDS, kind) || kind == VALUE_UNSET)
        return false;
    RaiseRuntimeError("unhandled type for JS_IsCallable %d", static_cast<int>(kind));
    return false;
}

int JS_ToNumber(RValue* out, const RValue& v, bool keepInt64)
{
    RValue result;
    // Each case builds result and one Store at the end puts it into out; the object case writes
    // out through its own recursion instead.
    switch (v.kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL:
        SetReal(&result, v.val);
        break;
    case VALUE_INT32:
    case VALUE_REF:
        SetReal(&result, static_cast<double>(v.v32));
        break;
    case VALUE_INT64:
        SetReal(&result, static_cast<double>(v.v64));
        break;
    case VALUE_UNDEFINED:
    case VALUE_NULL:
        // Undefined and null both read as 0 here.
        SetReal(&result, 0.0);
        break;
    case VALUE_STRING:
        // Only string text can give an int64 result: wide hexadecimal, or any hexadecimal when
        // keepInt64 is set.
        TextToNumber(&result, RefString_Text(v.pRefString), keepInt64);
        break;
    case VALUE_OBJECT: {
        VXObjectBase* object = v.pObj;
        // An instance converts to its id without calling any member; with no id hook it reads as
        // -1.
        if (object != nullptr && object->m_kind == OBJECT_KIND_INSTANCE) {
            const int32_t id =
                g_ScriptObjectHooks.instanceId != nullptr ? g_ScriptObjectHooks.instanceId(object) : -1;
            SetReal(&result, static_cast<double>(id));
            break;
        }
        RValue primitive;
        SetUnset(&primitive);
        // Other objects are reduced number-first (hint 0) and the primitive converted in turn; a
        // null object comes back as null and so gives 0.
        int status = JS_Object_DefaultValue(object, &primitive, 0);
        if (status != JS_DONE) {
            ReleaseValue(&primitive);
            return status;
        }
        status = JS_ToNumber(out, primitive, keepInt64);
        ReleaseValue(&primitive);
        return status;
    }
    // Other kinds return JS_DONE and leave out as it was.
    default:
        return JS_DONE;
    }
    Store(out, &result);
    return JS_DONE;
}

namespace {

// NaN, zero and both infinities give 0; other numbers are truncated toward zero to int64 and the
// low 32 bits kept. Example: -1.5 truncates to -1, giving 0xFFFFFFFF.
int ToIntegerBits(const RValue& v, uint32_t* bits)
{
    RValue number;
    SetUnset(&number);
    int status = JS_ToNumber(&number, v, false);
    if (status != JS_DONE) {
        ReleaseValue(&number);
        return status;
    }
    const uint32_t kind = number.kind & KIND_MASK;
    // Wide hexadecimal text comes back as int64 even with keepInt64 false, so that kind is read
    // too.
    double n = kind == VALUE_INT64 ? static_cast<double>(number.v64) : kind == VALUE_REAL ? number.val : 0.0;
    *bits = 0;
    if (!std::isnan(n) && n != 0.0 && !JS_IsNonFinite(n))
        *bits = static_cast<uint32_t>(static_cast<uint64_t>(TruncateToInt64(n)));
    return JS_DONE;
}

} // namespace

int JS_ToUint32(RValue* out, const RValue& v)
{
    uint32_t bits = 0;
    int status = ToIntegerBits(v, &bits);
    if (status != JS_DONE)
        return status;
    ReleaseValue(out);
    // Example: -1.5 gives 4294967295.
    SetReal(out, static_cast<double>(bits));
    return JS_DONE;
}

int JS_ToInt32(RValue* out, const RValue& v)
{
    uint32_t bits = 0;
    int status = ToIntegerBits(v, &bits);
    if (status != JS_DONE)
        return status;
    ReleaseValue(out);
    // Bits of 0x80000000 and up stand for negative values: 0xFFFFFFFF gives -1 and 0x80000000
    // gives -2147483648.
    SetReal(out, bits < 0x80000000u ? static_cast<double>(bits) : static_cast<double>(bits) - 4294967296.0);
    return JS_DONE;
}

int F_JS_ToPrimitive(RValue* out, const RValue& v, int hint)
{
    const uint32_t kind = v.kind & KIND_MASK;
    if (InMask(JS_PRIMITIVE_KINDS, kind)) {
        // The self-check lets a caller convert a value in place.
        if (out != &v)
            AssignValue(out, &v);
        return JS_DONE;
    }
    // The hint passes through to DefaultValue, which picks the member order.
    if (kind == VALUE_OBJECT)
        return JS_Object_DefaultValue(v.pObj, out, hint);
    RaiseRuntimeError("unhandled type for F_JS_ToPrimitive (%d)", static_cast<int>(kind));
    return JS_FAILED;
}

int JS_Object_DefaultValue(VXObjectBase* object, RValue* out, int hint)
{
    if (object == nullptr) {
        // A struct value without an object stands for null.
        ReleaseValue(out);
        SetNull(out);
        return JS_DONE;
    }
    // Hints other than 0, 1, 7 and 10 become 1 for objects of class "Date" and 0 otherwise. Only 1
    // tries toString first; 0, 7 and 10 all try valueOf first.
    if (hint != 0 && hint != 1 && hint != 7 && hint != 10)
        hint = object->m_class != nullptr && strcmp(object->m_class, "Date") == 0 ? 1 : 0;
    const char* const numberOrder[] = {"valueOf", "toString"};
    const char* const stringOrder[] = {"toString", "valueOf"};
    const char* const* names = hint == 1 ? stringOrder : numberOrder;

    for (int i = 0; i < 2; ++i) {
        RValue member;
        SetUnset(&member);
        // With the object runtime's get hook installed it resolves the name; otherwise only the
        // object's own member map is searched.
        if (g_ScriptObjectHooks.jsGet != nullptr) {
            g_ScriptObjectHooks.jsGet(object, &member, names[i]);
        } else if (const RValue* cell = Object_FindMemberValue(object, names[i])) {
            CopyValue(&member, cell);
        }
        // A missing or non-callable member is skipped and the next name tried.
        if (!JS_IsCallable(member)) {
            ReleaseValue(&member);
            continue;
        }
        RValue result;
        SetUndefined(&result);
        // Self and other are both the object and no arguments are passed; without a call hook each
        // attempt fails.
        int status = g_ScriptObjectHooks.callMethod != nullptr
                         ? g_ScriptObjectHooks.callMethod(object, object, &result, member.pObj, 0, nullptr)
                         : JS_FAILED;
        ReleaseValue(&member);
        if (status == JS_EXCEPTION) {
            ReleaseValue(&result);
            return status;
        }
        // A call that fails or returns an object falls through to the next name; only an exception
        // stops the search.
        if (status == JS_DONE && InMask(JS_PRIMITIVE_KINDS, result.kind & KIND_MASK)) {
            Store(out, &result);
            return JS_DONE;
        }
        ReleaseValue(&result);
    }
    // Neither member gave a primitive; out is untouched and callers raise their own message.
    return JS_FAILED;
}

namespace {

// The shortest digits that read back as the value (no trailing zeros), its
// sign and the decimal point position: value = 0.digits x 10^point. The C++
// library's scientific form gives exactly these digits (the shortest, the
// nearest among them, ties to even), the same as the general double
// converter's shortest mode, in about half its time.
void ShortestDigits(double value, char* digitText, bool* sign, int* count, int* point)
{
    // The longest scientific form of a double is about 24 characters, well within the buffer.
    char text[40];
    const char* end = std::to_chars(text, text + sizeof(text), value, std::chars_format::scientific).ptr;
    // "[-]D[.DDD]e(+|-)XX[X]": the exponent part is the last 4 or 5 bytes.
    const char* q = text;
    *sign = *q == '-';
    if (*sign)
        ++q;
    // Starting four bytes from the end finds the 'e' of a two-digit exponent at once and that of a
    // three-digit one after one step back.
    const char* e = end - 4;
    while (e > q && *e != 'e')
        --e;
    // Example: 1234.5 prints "1.2345e+03", giving digits "12345", count 5 and point 4; 0.001
    // prints "1e-03", giving "1", count 1 and point -2, and 0.1 x 10^-2 is 0.001.
    int n = 1;
    digitText[0] = q[0];
    // Single-digit forms such as "5e+00" have no point and keep n at 1.
    if (q + 1 < e && q[1] == '.') {
        n += static_cast<int>(e - (q + 2));
        memcpy(digitText + 1, q + 2, static_cast<size_t>(n - 1));
    }
    digitText[n] = '\0';
    int exponent = 0;
    for (const char* x = e + 2; x < end; ++x)
        exponent = exponent * 10 + (*x - '0');
    if (e[1] == '-')
        exponent = -exponent;
    *count = n;
    *point = exponent + 1;
}

} // namespace

char* JS_NumberToText(char* buffer, double value, int digits, int size)
{
    // The buffer must hold the requested digits plus ten, else null; on success the return is the
    // position of the terminating NUL.
    if (buffer == nullptr || size < (digits > 0 ? digits : 0) + 10)
        return nullptr;
    auto put = [&](const char* text) -> char* {
        const size_t n = strlen(text);
        if (n + 1 > static_cast<size_t>(size))
            return nullptr;
        memcpy(buffer, text, n + 1);
        return buffer + n;
    };
    if (std::isnan(value))
        return put("NaN");
    if (std::isinf(value))
        return put(value > 0 ? "Infinity" : "-Infinity");
    // Negative zero keeps its sign here, unlike JS_ToString, which prints "0" for both zeros.
    if (value == 0.0)
        return put(std::signbit(value) ? "-0" : "0");

    // At most 17 digits in shortest mode; precision requests are capped at
    // what the library produces exactly.
    constexpr int kMaxDigits = 120;
    char digitText[kMaxDigits + 2];
    bool sign = false;
    int n = 0;
    int d = 0;
    // Digits below 1 ask for the shortest form; otherwise that many significant digits are rounded
    // by the converter and trailing zeros removed, so 1.5 at precision 4 prints "1.5".
    if (digits < 1) {
        ShortestDigits(value, digitText, &sign, &n, &d);
    } else {
        DoubleToStringConverter::DoubleToAscii(value, DoubleToStringConverter::PRECISION,
                                               digits < kMaxDigits ? digits : kMaxDigits, digitText,
                                               sizeof(digitText), &sign, &n, &d);
        while (n > 1 && digitText[n - 1] == '0')
            --n;
    }

    // Exact length of the text, so a small buffer is refused, never overrun.
    int length = sign ? 1 : 0;
    // Layout by point position d: 1e21 has n 1 and d 22, above n + 20, so it prints "1e+21", while
    // 1e20 (d 21) prints its twenty zeros; 1e-6 (d -5) prints "0.000001" and 1e-7 (d -6) prints
    // "1e-7".
    const bool exponentForm = d < -5 || d > n + 20;
    int exponent = 0;
    char exponentText[16] = "";
    if (exponentForm) {
        // The printed exponent is d - 1 with its sign written separately; for d of -6 it is 1 - d
        // = 7 after a '-'.
        exponent = d >= 1 ? d - 1 : 1 - d;
        *std::to_chars(exponentText, exponentText + sizeof(exponentText) - 1, exponent).ptr = '\0';
        // Leading digit, a point and the remaining digits when there are any, 'e' and its sign,
        // then the exponent digits.
        length += 1 + (n > 1 ? 1 + (n - 1) : 0) + 2 + static_cast<int>(strlen(exponentText));
    } else if (d <= 0) {
        // "0.", then -d zeros, then the digits.
        length += 2 + (-d) + n;
    } else if (d < n) {
        // The digits with a point after the first d of them.
        length += n + 1;
    } else {
        // The digits followed by d - n zeros: 1500 has digits "15", n 2 and d 4, and prints "15"
        // then "00".
        length += d;
    }
    if (length + 1 > size)
        return nullptr;

    char* w = buffer;
    if (sign)
        *w++ = '-';
    if (exponentForm) {
        *w++ = digitText[0];
        if (n > 1) {
            *w++ = '.';
            memcpy(w, digitText + 1, static_cast<size_t>(n - 1));
            w += n - 1;
        }
        *w++ = 'e';
        *w++ = d >= 1 ? '+' : '-';
        const size_t e = strlen(exponentText);
        memcpy(w, exponentText, e);
        w += e;
    } else if (d <= 0) {
        *w++ = '0';
        *w++ = '.';
        memset(w, '0', static_cast<size_t>(-d));
        w += -d;
        memcpy(w, digitText, static_cast<size_t>(n));
        w += n;
    } else if (d < n) {
        memcpy(w, digitText, static_cast<size_t>(d));
        w += d;
        *w++ = '.';
        memcpy(w, digitText + d, static_cast<size_t>(n - d));
        w += n - d;
    } else {
        memcpy(w, digitText, static_cast<size_t>(n));
        w += n;
        memset(w, '0', static_cast<size_t>(d - n));
        w += d - n;
    }
    *w = '\0';
    return w;
}

int JS_ToString(RValue* out, const RValue& v)
{
    RValue result;
    switch (v.kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_REF: {
        // Integer kinds print through the same double path, so an int64 above 2^53 shows the
        // digits of its nearest double.
        const double d = NumberOf(v);
        if (std::isnan(d)) {
            MakeConstStringValue(&result, "NaN");
        } else if (std::isinf(d)) {
            MakeConstStringValue(&result, d > 0 ? "Infinity" : "-Infinity");
        } else if (d == 0.0) {
            // Both zeros print "0".
            MakeConstStringValue(&result, "0");
        } else {
            char text[256];
            const char* end = JS_NumberToText(text, d, 0, sizeof(text));
            // A null end would give an empty string.
            result.pRefString = RefString_CreateBytes(text, end != nullptr ? size_t(end - text) : 0);
            result.flags = 0;
            result.kind = VALUE_STRING;
        }
        break;
    }
    case VALUE_STRING:
        CopyValue(&result, &v);
        break;
    case VALUE_UNDEFINED:
        MakeConstStringValue(&result, "undefined");
        break;
    case VALUE_NULL:
        MakeConstStringValue(&result, "null");
        break;
    case VALUE_BOOL:
        MakeConstStringValue(&result, v.val == 0.0 ? "false" : "true");
        break;
    case VALUE_OBJECT: {
        RValue primitive;
        SetUnset(&primitive);
        // Objects are reduced string-first (hint 1), then the primitive is converted by recursion.
        int status = JS_Object_DefaultValue(v.pObj, &primitive, 1);
        if (status != JS_DONE) {
            ReleaseValue(&primitive);
            return status;
        }
        status = JS_ToString(out, primitive);
        ReleaseValue(&primitive);
        return status;
    }
    default:
        // Kinds without a rule print "[[unknown]]" rather than failing.
        MakeConstStringValue(&result, "[[unknown]]");
        break;
    }
    Store(out, &result);
    return JS_DONE;
}

bool JS_StrictEquals(const RValue& a, const RValue& b)
{
    const uint32_t ka = a.kind & KIND_MASK;
    const uint32_t kb = b.kind & KIND_MASK;
    // Different kinds are equal only when both sit in JS_NUMERIC_KINDS, so int32 2 and real 2.0
    // compare by value while "2" and 2 never match.
    if (ka != kb && !(InMask(JS_NUMERIC_KINDS, ka) && InMask(JS_NUMERIC_KINDS, kb)))
        return false;
    switch (ka) {
    case VALUE_REAL:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_REF:
    case VALUE_BOOL: {
        const double x = NumberOf(a);
        // The right side may be any numeric kind, so it is read through ValueToReal; NaN is
        // unequal to everything.
        const double y = ValueToReal(b);
        return !std::isnan(x) && !std::isnan(y) && x == y;
    }
    case VALUE_STRING:
        return strcmp(RefString_Text(a.pRefString), RefString_Text(b.pRefString)) == 0;
    case VALUE_UNDEFINED:
    case VALUE_NULL:
        return true;
    case VALUE_OBJECT:
        return a.pObj == b.pObj;
    default:
        return false;
    }
}

int JS_LooseEquals(RValue* out, const RValue& a, const RValue& b)
{
    bool equal = false;
    int status = LooseEqualsImpl(&equal, a, b);
    if (status != JS_DONE)
        return status;
    // out is written only on success, as a real 1.0 or 0.0.
    ReleaseValue(out);
    SetReal(out, equal ? 1.0 : 0.0);
    return JS_DONE;
}

int JS_Compare(RValue* out, const RValue& x, const RValue& y, bool leftFirst)
{
    RValue px;
    RValue py;
    SetUnset(&px);
    SetUnset(&py);
    int status;
    // The order matters because converting an object may run script; a failure on the first side
    // stops before the second is converted.
    if (leftFirst) {
        status = ComparePrimitive(&px, x);
        if (status == JS_DONE)
            status = ComparePrimitive(&py, y);
    } else {
        status = ComparePrimitive(&py, y);
        if (status == JS_DONE)
            status = ComparePrimitive(&px, x);
    }
    if (status != JS_DONE) {
        ReleaseValue(&px);
        ReleaseValue(&py);
        return status;
    }

    // The result is 1.0 when x is less than y, 0.0 when not, and undefined when either number is
    // NaN.
    RValue result;
    if ((px.kind & KIND_MASK) == VALUE_STRING && (py.kind & KIND_MASK) == VALUE_STRING) {
        const char* tx = RefString_Text(px.pRefString);
        const char* ty = RefString_Text(py.pRefString);
        const size_t lx = strlen(tx);
        const size_t ly = strlen(ty);
        bool less;
        // Prefix cases first: y a prefix of x, equal strings included, is not less; x a proper
        // prefix of y is less, so "ab" against "abc" gives 1.0. Otherwise the first differing code
        // point decides.
        if (ly <= lx && memcmp(tx, ty, ly) == 0) {
            less = false;
        } else if (lx <= ly && memcmp(tx, ty, lx) == 0) {
            less = true;
        } else {
            less = true;
            bool found = false;
            const char* cx = tx;
            const char* cy = ty;
            while (*cx != '\0' && *cy != '\0') {
                const uint32_t a = Utf8DecodeAdvance(&cx);
                const uint32_t b = Utf8DecodeAdvance(&cy);
                if (a != b) {
                    less = a < b;
                    found = true;
                    break;
                }
            }
            if (!found)
                RaiseRuntimeError("I don't think we should get here...");
        }
        SetReal(&result, less ? 1.0 : 0.0);
    } else {
        RValue nx;
        RValue ny;
        SetUnset(&nx);
        SetUnset(&ny);
        JS_ToNumber(&nx, px, false);
        JS_ToNumber(&ny, py, false);
        const double a = (nx.kind & KIND_MASK) == VALUE_INT64 ? static_cast<double>(nx.v64) : nx.val;
        const double b = (ny.kind & KIND_MASK) == VALUE_INT64 ? static_cast<double>(ny.v64) : ny.val;
        if (std::isnan(a) || std::isnan(b)) {
            SetUndefined(&result);
        } else {
            bool less;
            // Infinities are placed explicitly before the plain comparison; example: 5 against
            // "10" reaches here as 5.0 and 10.0 and gives 1.0.
            if (a == b)
                less = false;
            else if (a == std::numeric_limits<double>::infinity())
                less = false;
            else if (b == std::numeric_limits<double>::infinity())
                less = true;
            else if (b == -std::numeric_limits<double>::infinity())
                less = false;
            else if (a == -std::numeric_limits<double>::infinity())
                less = true;
            else
                less = a < b;
            SetReal(&result, less ? 1.0 : 0.0);
        }
    }
    ReleaseValue(&px);
    ReleaseValue(&py);
    Store(out, &result);
    return JS_DONE;
}
