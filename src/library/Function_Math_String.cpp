// The string built-ins of the Function_Math family: value texts and
// placeholders, fixed-point formatting, code-point access, searching,
// slicing, case mapping, filtering, replacing, trimming, splitting, joining
// and per-character iteration.
//
// Positions and counts are in code points, the first at position 1. Searches
// compare bytes at code-point boundaries, where a code point starts at every
// byte that is not a continuation byte (the rule of the length): a match
// inside a multi-byte sequence never counts. Walks by position step by the
// lead byte and never past the end of the text.
#include "library/Function_Math.h"
#include "library/Function_Math_Text.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <wctype.h>

#include "foundation/MemoryManager.h"
#include "script/Code_Array.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/JS_Convert.h"

using namespace library_text;

// ---- shared text helpers ------------------------------------------------------------------

namespace library_text {

// Counts the bytes that are not continuation bytes (10xxxxxx), so any byte sequence has a length:
// "é" is C3 A9, two bytes with one continuation byte, length 1. Eight bytes are read at a time
// through memcpy, which works at any alignment.
int64_t CodePointLength(const char* text, size_t bytes)
{
    const char* p = text;
    const char* end = text + bytes;
    int64_t continuation = 0;
    while (end - p >= 8) {
        uint64_t w;
        // Shifting the word left by one moves each byte's bit 6 under its bit 7, while a byte's
        // own bit 7 moves only into the next byte's bit 0, which the mask drops; the test
        // therefore holds per byte whatever the byte order.
        std::memcpy(&w, p, 8);
        // Bit 7 set and bit 6 clear: 10xxxxxx.
        continuation += std::popcount(w & ~(w << 1) & 0x8080808080808080ull);
        p += 8;
    }
    for (; p < end; ++p)
        continuation += (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
    return static_cast<int64_t>(bytes) - continuation;
}

std::string ValueText(const RValue& v)
{
    return ValueToStdString(v);
}

// Called before a text is built and after it grows, so a size past the limit raises instead of
// allocating.
void CheckTextSize(uint64_t bytes)
{
    // A string's length is a 31-bit count.
    if (bytes > 0x7FFFFFFEull)
        RaiseRuntimeError("Memory allocation failed: Attempting to allocate %llu bytes\n",
                          static_cast<unsigned long long>(bytes + 1));
}

void SetResultText(RValue& result, const char* bytes, size_t length)
{
    CheckTextSize(length);
    // Bytes up to the first NUL make the text.
    RValue value;
    // The value is built before the old result is released, so source bytes that belong to the old
    // result are still readable while they are copied.
    MakeStringFromBytes(&value, bytes, strnlen(bytes, length));
    ReleaseValue(&result);
    result = value;
}

const char* FindAtBoundary(const char* p, const char* end, const char* needle, size_t n, int64_t* count)
{
    // A needle that starts with a continuation byte can never start at a boundary. Any other first
    // byte is itself a boundary under the length rule, so every memchr hit is one and no further
    // boundary check is needed.
    if ((static_cast<unsigned char>(needle[0]) & 0xC0) == 0x80)
        return nullptr;
    // The first byte found with memchr, the rest compared: the search of a
    // plain byte-string find, which is fast where the first byte is rare.
    const char* from = p;
    const char* last = end - n;  // the last start at which the needle fits
    while (from <= last) {
        // The memchr range ends at last, the final start where the needle fits, so the memcmp
        // never reads past end.
        const char* q = static_cast<const char*>(std::memchr(from, needle[0], static_cast<size_t>(last - from) + 1));
        if (q == nullptr)
            break;
        // n must be at least 1; callers handle the empty needle. count grows by the code points
        // before the match, so a count holding p's position becomes the match's: from position 1
        // in "aéb", a match of "b" at byte 3 adds 2 and gives 3.
        if (std::memcmp(q + 1, needle + 1, n - 1) == 0) {
            *count += CodePointLength(p, static_cast<size_t>(q - p));
            return q;
        }
        from = q + 1;
    }
    return nullptr;
}

void MakeStringFromBytes(RValue* v, const char* bytes, size_t length)
{
    CheckTextSize(length);
    // Header and text in one block; out of memory gives a null header, a
    // valid empty string.
    v->pRefString = RefString_CreateBytes(bytes, length);
    v->flags = 0;
    v->kind = VALUE_STRING;
}

} // namespace library_text

// ---- locale ---------------------------------------------------------------------------------

namespace {

// A new string value of length bytes, filled in place by the caller through
// bytes (null for no bytes): big results are written once, never copied.
RValue NewTextValue(size_t length, char** bytes)
{
    // bytes stays null for a zero length or a failed allocation; callers then write nothing and
    // the value is the empty text.
    RValue value;
    value.pRefString = RefString_New(length);
    value.flags = 0;
    value.kind = VALUE_STRING;
    *bytes = value.pRefString != nullptr && length != 0 ? RefString_Buffer(value.pRefString) : nullptr;
    return value;
}

std::mutex g_localeMutex;
locale_t g_environmentLocale = nullptr;
locale_t g_cLocale = nullptr;

} // namespace

locale_t Library_EnvironmentLocale()
{
    std::lock_guard<std::mutex> lock(g_localeMutex);
    // Made once under the mutex; when the environment's locale cannot be made, the "C" locale
    // stands in. If both fail the handle stays null and the next call tries again.
    if (g_environmentLocale == nullptr) {
        g_environmentLocale = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
        if (g_environmentLocale == nullptr)
            g_environmentLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    }
    return g_environmentLocale;
}

void Library_ReloadEnvironmentLocale()
{
    std::lock_guard<std::mutex> lock(g_localeMutex);
    // The old object is freed at once, so no handle returned earlier may still be in use.
    if (g_environmentLocale != nullptr)
        freelocale(g_environmentLocale);
    g_environmentLocale = nullptr;
}

locale_t Library_CLocale()
{
    std::lock_guard<std::mutex> lock(g_localeMutex);
    // Made on first use and kept for the life of the process.
    if (g_cLocale == nullptr)
        g_cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return g_cLocale;
}

// ---- placeholders ---------------------------------------------------------------------------

std::string String_FormatPlaceholders(const char* format, const std::string* values, int32_t count)
{
    std::string out;
    const char* end = format + std::strlen(format);
    // pending marks the start of literal text not yet copied; each literal run is appended in one
    // piece, either when a placeholder matches or at the end.
    const char* pending = format;
    const char* p = format;
    while (p < end) {
        // A placeholder is "{k}" whole, k in decimal as the list writes it.
        bool matched = false;
        if (*p == '{') {
            const char* d = p + 1;
            int64_t k = 0;
            const char* digits = d;
            // At most 11 digits are read, which keeps k far from the int64 limit; any 11-digit k
            // exceeds every int32 count and fails k < count, and a 12th digit leaves d on a digit
            // rather than on '}'.
            while (d < end && *d >= '0' && *d <= '9' && d - digits < 11) {
                k = k * 10 + (*d - '0');
                ++d;
            }
            // Canonical means at least one digit and no leading zero: "{0}" and "{12}" qualify,
            // "{}" and "{01}" stay literal.
            const bool canonical = d > digits && (d - digits == 1 || *digits != '0');
            // Example: "{0} and {1}" with the values a and b gives "a and b"; "{2}" with two
            // values stays as written.
            if (canonical && d < end && *d == '}' && k < count) {
                out.append(pending, static_cast<size_t>(p - pending));
                out += values[k];
                p = d + 1;
                pending = p;
                matched = true;
            }
        }
        // An unmatched '{' is passed over as one code point before the scan jumps to the next '{',
        // so "{{0}" keeps its first brace and replaces "{0}".
        if (!matched)
            p = Next(p, end);
        while (p < end && *p != '{')
            p = Next(p, end);
    }
    out.append(pending, static_cast<size_t>(end - pending));
    return out;
}

namespace {

// ---- white space ----------------------------------------------------------------------------

bool IsWhiteSpace(uint32_t c)
{
    // ASCII tab to carriage return and the space come first; every other code point below 0x85
    // returns early, so plain text never reaches the longer Unicode list.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20)
        return true;
    if (c < 0x85)
        return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200D) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0xFEFF;
}

// First byte after the leading white space.
const char* String_SkipWhitespace(const char* p, const char* end)
{
    while (p < end && IsWhiteSpace(Decode(p, end)))
        p = Next(p, end);
    return p;
}

// End of the text without its trailing white space: the boundary after the
// last code point that is not white space.
const char* String_KeepBeforeWhitespace(const char* begin, const char* end)
{
    // keep moves past each code point that is not white space, so after the scan it sits behind
    // the last one: "ab  " keeps "ab", and text that is all white space keeps nothing.
    const char* keep = begin;
    for (const char* p = begin; p < end;) {
        const char* next = Next(p, end);
        if (!IsWhiteSpace(Decode(p, end)))
            keep = next;
        p = next;
    }
    return keep;
}

// ---- arguments ------------------------------------------------------------------------------

struct Text {
    const char* begin;
    const char* end;
    size_t size() const { return static_cast<size_t>(end - begin); }
};

Text ArgText(RValue* args, int index)
{
    const RValue& v = args[index];
    // A string header keeps the text's length, so long texts are not
    // measured again.
    if (ValueKind(v) == VALUE_STRING && v.pRefString != nullptr && v.pRefString->text != nullptr) {
        const char* t = v.pRefString->text;
        // The low 31 bits of the header's length are the byte count.
        return Text{t, t + (v.pRefString->length & 0x7FFFFFFF)};
    }
    // Any other value goes through GetArgString and is measured with strlen, so it ends at its
    // first NUL.
    const char* t = GetArgString(args, index);
    return Text{t, t + std::strlen(t)};
}

bool IsArrayValue(const RValue& v)
{
    return ValueKind(v) == VALUE_ARRAY && v.pArray != nullptr;
}

// A real argument as a clamped 64-bit count (NaN reads as 0).
int64_t RealToCount(double d)
{
    // NaN fails d == d. Values beyond 9.2e18 in magnitude are clamped before the cast so the cast
    // stays in range; the low end stops one above INT64_MIN so that RangeWalk can negate a count.
    if (!(d == d))
        return 0;
    if (d >= 9.2e18)
        return INT64_MAX;
    if (d <= -9.2e18)
        return INT64_MIN + 1;
    return static_cast<int64_t>(d);
}

// The range rule of the join, concat and foreach built-ins over n items:
// first item, count and direction.
struct Walk {
    int64_t start;
    int64_t count;
    int direction;
};

Walk RangeWalk(int64_t n, double offset, double length)
{
    const int64_t o = RealToCount(offset);
    // A negative offset counts back from the end: n = 5 and offset -1 give start 4. Offsets past
    // either end are pulled to n or to 0.
    int64_t start = o >= 0 ? (o < n ? o : n) : (o + n > 0 ? o + n : 0);
    const int64_t c = RealToCount(length);
    if (c >= 0) {
        const int64_t left = n - start;
        // A forward walk takes at most the items left: n = 5, start 3 and count 10 take items 3
        // and 4.
        return Walk{start, c < left ? c : left, 1};
    }
    // A backward walk starts at the last item at most and takes no more than start + 1 items, so
    // its index never drops below 0: n = 5, start 1, length -3 take items 1 and 0. With n = 0
    // either direction gives a count of 0.
    if (start > n - 1)
        start = n - 1;
    const int64_t back = start + 1;
    const int64_t want = -c;
    return Walk{start, want < back ? want : back, -1};
}

struct Piece {
    const char* begin;
    size_t size;
};

// The result becomes a new array of the pieces as strings, filled from the
// last index down so that the array is sized once.
void SetResultPieceArray(RValue& result, const std::vector<Piece>& pieces)
{
    // The result is an empty array first; an empty piece list leaves it so.
    RefDynamicArrayOfRValue* array = SetResultNewArray(result);
    if (pieces.empty())
        return;
    // The array is sized once; a failure raises, naming the bytes the items would need.
    if (!Array_SetLength(array, static_cast<int64_t>(pieces.size())))
        RaiseRuntimeError("Memory allocation failed: Attempting to allocate %llu bytes\n",
                          static_cast<unsigned long long>(pieces.size() * sizeof(RValue)));
    for (size_t i = pieces.size(); i-- > 0;)
        MakeStringFromBytes(&array->m_items[i], pieces[i].begin, pieces[i].size);
}

// ---- searching ------------------------------------------------------------------------------

int64_t PosFrom(const Text& t, const char* from, int64_t counter, const Text& sub)
{
    // An empty sub matches at once, at the position where the search began.
    if (sub.size() == 0)
        return counter;
    int64_t count = counter;
    const char* q = FindAtBoundary(from, t.end, sub.begin, sub.size(), &count);
    // 0 means not found, since positions start at 1.
    return q != nullptr ? count : 0;
}

// Position of the last match at a code point whose position is at most limit.
int64_t LastPosUpTo(const Text& t, const Text& sub, int64_t limit)
{
    // Each match moves the search to the byte after its start and counts its code point, so
    // overlapping matches are seen: "aa" in "aaa" is found at 1 and then at 2. Resuming inside a
    // multi-byte code point keeps the count right, because continuation bytes add nothing to a
    // length.
    int64_t position = 1;
    int64_t found = 0;
    const char* p = t.begin;
    while (position <= limit) {
        const char* q = FindAtBoundary(p, t.end, sub.begin, sub.size(), &position);
        // A match beyond limit ends the walk; found keeps the last match at or below it.
        if (q == nullptr || position > limit)
            break;
        found = position;
        p = q + 1;
        ++position;
    }
    return found;
}

void ReplaceImpl(RValue& result, RValue* args, bool all)
{
    const Text t = ArgText(args, 0);
    const Text search = ArgText(args, 1);
    const Text replacement = ArgText(args, 2);
    // An empty search leaves the text as it is.
    if (search.size() == 0) {
        SetResultText(result, t.begin, t.size());
        return;
    }
    std::string out;
    out.reserve(t.size() + replacement.size());
    const char* pending = t.begin;
    const char* p = t.begin;
    int64_t ignored = 0;
    while (p < t.end) {
        // Matches never overlap: the search resumes after the replaced bytes, so replacing "aa" by
        // "b" everywhere in "aaa" gives "ba".
        const char* q = FindAtBoundary(p, t.end, search.begin, search.size(), &ignored);
        if (q == nullptr)
            break;
        out.append(pending, static_cast<size_t>(q - pending));
        out.append(replacement.begin, replacement.size());
        // Checked after each append, so a growing result raises as soon as it passes the limit.
        CheckTextSize(out.size());
        p = q + search.size();
        pending = p;
        if (!all)
            break;
    }
    out.append(pending, static_cast<size_t>(t.end - pending));
    SetResultText(result, out);
}

// ---- trimming -------------------------------------------------------------------------------

// The strings of a two-argument trim; raises when an element is not a string.
std::vector<Text> TrimStrings(RValue* args, const char* name)
{
    RefDynamicArrayOfRValue* array = GetArgArray(args, 1, false);
    std::vector<Text> strings;
    // A null array gives no strings, and nothing is trimmed.
    for (int32_t i = 0; array != nullptr && i < array->m_length; ++i) {
        const RValue& v = array->m_items[i];
        if (ValueKind(v) != VALUE_STRING)
            RaiseRuntimeError("%s :: argument1 should be an array of strings", name);
        const char* s = RefString_Text(v.pRefString);
        // An empty string matches everywhere and removes nothing: it cannot
        // end a trim, so it takes no part in one.
        if (*s != '\0')
            strings.push_back(Text{s, s + std::strlen(s)});
    }
    return strings;
}

const char* String_TrimStartLength(const char* begin, const char* end, const std::vector<Text>& strings)
{
    // Repeats until a full pass removes nothing; each pass removes the first string in array order
    // that matches and then starts over. Order matters: with ["a", "ab"], "abx" loses "a" and
    // stops at "bx".
    for (bool removed = true; removed;) {
        removed = false;
        for (const Text& s : strings) {
            // Plain byte comparison, without the code-point boundary rule of the searches.
            if (static_cast<size_t>(end - begin) >= s.size() && std::memcmp(begin, s.begin, s.size()) == 0) {
                begin += s.size();
                removed = true;
                break;
            }
        }
    }
    return begin;
}

const char* String_TrimEndLength(const char* begin, const char* end, const std::vector<Text>& strings)
{
    for (bool removed = true; removed;) {
        removed = false;
        for (const Text& s : strings) {
            if (static_cast<size_t>(end - begin) >= s.size() && std::memcmp(end - s.size(), s.begin, s.size()) == 0) {
                end -= s.size();
                removed = true;
                break;
            }
        }
    }
    return end;
}

enum class TrimSide { Start, End, Both };

void Trim(RValue& result, int argc, RValue* args, TrimSide side, const char* name, const char* countError)
{
    // Only one or two arguments are accepted; countError is the exact message raised.
    if (argc != 1 && argc != 2)
        RaiseRuntimeError("%s", countError);
    const Text t = ArgText(args, 0);
    const char* begin = t.begin;
    const char* end = t.end;
    // One argument trims white space; two trim the strings of the array.
    if (argc == 1) {
        if (side != TrimSide::End)
            begin = String_SkipWhitespace(begin, end);
        if (side != TrimSide::Start)
            end = String_KeepBeforeWhitespace(begin, end);
    } else {
        const std::vector<Text> strings = TrimStrings(args, name);
        if (side != TrimSide::End)
            begin = String_TrimStartLength(begin, end, strings);
        // The end is trimmed only within what the start left, so the two sides never take the same
        // bytes: "aaa" trimmed by ["aa"] loses "aa" at the start and keeps "a".
        if (side != TrimSide::Start)
            end = String_TrimEndLength(begin, end, strings);
    }
    SetResultUndefined(result);
    SetResultText(result, begin, static_cast<size_t>(end - begin));
}

// ---- splitting ------------------------------------------------------------------------------

struct SplitOptions {
    bool removeEmpty = false;
    // The largest int32 as a real, so with no limit given the split count never stops the loop in
    // practice.
    double maxSplits = 2147483647.0;
    // Tells an explicit limit apart, so that only a given limit of 0 or less returns the text
    // whole.
    bool maxGiven = false;
};

SplitOptions ReadSplitOptions(int argc, RValue* args)
{
    SplitOptions o;
    if (argc > 2)
        o.removeEmpty = GetArgBool(args, 2);
    if (argc > 3) {
        o.maxSplits = GetArgReal(args, 3);
        o.maxGiven = true;
    }
    return o;
}

// The result is an array holding argument 0 itself.
void SetResultSingle(RValue& result, const RValue& value)
{
    RefDynamicArrayOfRValue* array = SetResultNewArray(result);
    Array_Push(array, &value);
}

// ---- case mapping ---------------------------------------------------------------------------

std::string MapCase(const Text& t, bool upper)
{
    // Each code point is mapped on its own by the wide-character functions of the environment
    // locale and encoded again, so a mapping can change the byte length but never the number of
    // code points.
    locale_t locale = Library_EnvironmentLocale();
    std::string out;
    out.reserve(t.size());
    for (const char* p = t.begin; p < t.end;) {
        const uint32_t c = Decode(p, t.end);
        p = Next(p, t.end);
        const wint_t mapped = upper ? towupper_l(static_cast<wint_t>(c), locale)
                                    : towlower_l(static_cast<wint_t>(c), locale);
        Append(out, static_cast<uint32_t>(mapped));
    }
    return out;
}

// ---- calls ----------------------------------------------------------------------------------

VXObjectBase* AsObject(CInstance* instance)
{
    // self and other are handed to the callable lookup and the call hook as VXObjectBase pointers.
    return reinterpret_cast<VXObjectBase*>(instance);
}

} // namespace

namespace math_builtins {

#define KSL_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)

// ---- conversion and formatting --------------------------------------------------------------

KSL_BUILTIN(string_value)
{
    // No arguments give the empty text; one argument, or a first argument that is not a string,
    // gives that argument's text and ignores the rest.
    if (argc <= 0) {
        SetResultText(result, std::string());
        return;
    }
    if (argc == 1 || ValueKind(args[0]) != VALUE_STRING) {
        SetResultText(result, ValueText(args[0]));
        return;
    }
    // A string first argument with more arguments is a format: string("{0}-{1}", "a", "b") gives
    // "a-b".
    std::vector<std::string> values;
    values.reserve(static_cast<size_t>(argc - 1));
    for (int i = 1; i < argc; ++i)
        values.push_back(ValueText(args[i]));
    SetResultText(result, String_FormatPlaceholders(RefString_Text(args[0].pRefString), values.data(), argc - 1));
}

KSL_BUILTIN(string_ext)
{
    if (ValueKind(args[0]) != VALUE_STRING)
        RaiseRuntimeError("string_ext :: argument 0 is not a string");
    if (!IsArrayValue(args[1]))
        RaiseRuntimeError("string_ext :: argument 1 is not an array");
    // Each element of the array becomes one placeholder value, in index order.
    RefDynamicArrayOfRValue* array = args[1].pArray;
    std::vector<std::string> values;
    values.reserve(static_cast<size_t>(array->m_length));
    for (int32_t i = 0; i < array->m_length; ++i)
        values.push_back(ValueText(array->m_items[i]));
    SetResultText(result, String_FormatPlaceholders(RefString_Text(args[0].pRefString), values.data(),
                                                    static_cast<int32_t>(values.size())));
}

KSL_BUILTIN(string_format)
{
    // A string is returned as it is, without formatting.
    if (ValueKind(args[0]) == VALUE_STRING) {
        SetResultCopy(result, args[0]);
        return;
    }
    const double value = GetArgReal(args, 0);
    const int64_t total = GetArgCount(args, 1);
    const int64_t decimals = GetArgCount(args, 2);
    // Width and precision are bounded before anything is formatted: the C
    // conversion would otherwise build (and pad) a text of any size asked.
    CheckTextSize(total > 0 ? static_cast<uint64_t>(total) : 0);
    CheckTextSize(decimals > 0 ? static_cast<uint64_t>(decimals) : 0);
    const int64_t d = decimals > 0 ? decimals : 0;
    // width is the requested total plus the decimals and the point; each part was checked alone
    // first, so the sum cannot overflow. Example: 3.14159 with total 5 and decimals 2 gives width
    // 8 and body "3.14", padded on the left to "    3.14".
    const int64_t width = (total > 0 ? total : 0) + d + (decimals > 0 ? 1 : 0);
    CheckTextSize(static_cast<uint64_t>(width));
    // A double's exact decimal form has at most 1074 digits after the point,
    // so digits asked past that are zeros: the number is converted once with
    // at most that precision and the zeros and the padding are added here.
    constexpr int64_t kExactDigits = 1074;
    const int64_t converted = d < kExactDigits ? d : kExactDigits;
    // 1536 bytes hold the longest conversion: up to 309 integer digits, a sign, the point and 1074
    // decimals.
    char digits[1536];
    // Numbers always use the "C" conventions, whatever locale the process or
    // this thread has.
    locale_t previous = uselocale(Library_CLocale());
    const int n = std::snprintf(digits, sizeof digits, "%.*f", static_cast<int>(converted), value);
    uselocale(previous);
    const size_t body = n > 0 ? static_cast<size_t>(n) : 0;
    // Trailing zeros are added only to finite values, so "inf" and "nan" get none. Example:
    // decimals 2000 on 1.5 convert 1074 digits and append 926 zeros.
    const size_t zeros = std::isfinite(value) ? static_cast<size_t>(d - converted) : 0;
    const size_t length = std::max(static_cast<size_t>(width), body + zeros);
    CheckTextSize(length);
    char* out = nullptr;
    RValue text = NewTextValue(length, &out);
    if (out != nullptr) {
        // pad is never negative, because length is the larger of width and body plus zeros.
        const size_t pad = length - body - zeros;
        std::memset(out, ' ', pad);
        std::memcpy(out + pad, digits, body);
        std::memset(out + pad + body, '0', zeros);
    }
    ReleaseValue(&result);
    result = text;
}

KSL_BUILTIN(chr)
{
    const uint32_t code = static_cast<uint32_t>(GetArgInt32(args, 0));
    std::string out;
    // The code is compared as a signed value: codes up to 127, negative ones included, keep their
    // low seven bits, and a result of 0 gives the empty text; larger codes are encoded through
    // Append.
    if (static_cast<int32_t>(code) <= 127) {
        if ((code & 0x7F) != 0)
            out += static_cast<char>(code & 0x7F);
    } else {
        Append(out, code);
    }
    SetResultText(result, out);
}

KSL_BUILTIN(ansi_char)
{
    const char c = static_cast<char>(GetArgInt32(args, 0) & 0xFF);
    // Only the low byte is kept, written as one raw byte even above 127; byte 0 gives the empty
    // text.
    SetResultText(result, &c, c != 0 ? 1 : 0);
}

KSL_BUILTIN(ord)
{
    const Text t = ArgText(args, 0);
    // The first code point's value; the empty text gives 0.
    SetResultReal(result, t.size() == 0 ? 0.0 : static_cast<double>(Decode(t.begin, t.end)));
}

// ---- access by position ---------------------------------------------------------------------

KSL_BUILTIN(string_length)
{
    const Text t = ArgText(args, 0);
    SetResultReal(result, static_cast<double>(CodePointLength(t.begin, t.size())));
}

KSL_BUILTIN(string_byte_length)
{
    SetResultReal(result, static_cast<double>(ArgText(args, 0).size()));
}

KSL_BUILTIN(string_copy)
{
    const Text t = ArgText(args, 0);
    const int64_t index = GetArgInt32(args, 1);
    const int64_t count = GetArgCount32(args, 2);
    int64_t taken = 0;
    // Positions below 1 read as 1. Example: string_copy("héllo", 2, 3) skips one code point and
    // takes "éll"; an index past the end gives the empty text, and a count past the end stops
    // there.
    const int64_t skip = index - 1 > 0 ? index - 1 : 0;
    const char* from = Skip(t.begin, t.end, skip, &taken);
    if (taken < skip) {
        SetResultText(result, std::string());
        return;
    }
    const char* to = Skip(from, t.end, count > 0 ? count : 0, &taken);
    SetResultText(result, from, static_cast<size_t>(to - from));
}

// The code point at index: the boundary, or null when the text ended during
// the skip.
const char* CodePointAt(const Text& t, int64_t index)
{
    int64_t taken = 0;
    const int64_t skip = index - 1 > 0 ? index - 1 : 0;
    const char* p = Skip(t.begin, t.end, skip, &taken);
    // A result equal to t.end means the index is exactly one past the last code point.
    return taken < skip ? nullptr : p;
}

KSL_BUILTIN(string_char_at)
{
    const Text t = ArgText(args, 0);
    const char* p = CodePointAt(t, GetArgInt32(args, 1));
    if (p == nullptr || p == t.end) {
        SetResultText(result, std::string());
        return;
    }
    SetResultText(result, p, static_cast<size_t>(Next(p, t.end) - p));
}

KSL_BUILTIN(string_ord_at)
{
    const Text t = ArgText(args, 0);
    const char* p = CodePointAt(t, GetArgInt32(args, 1));
    // Unlike string_char_at this tells the two ends apart: in "ab", index 3 gives 0 and index 4
    // gives -1.
    if (p == nullptr)
        SetResultReal(result, -1.0);
    else
        SetResultReal(result, p == t.end ? 0.0 : static_cast<double>(Decode(p, t.end)));
}

KSL_BUILTIN(string_byte_at)
{
    const Text t = ArgText(args, 0);
    const int64_t index = GetArgInt32(args, 1);
    // The empty text has no last byte; its terminating 0 answers.
    if (t.size() == 0) {
        SetResultReal(result, 0.0);
        return;
    }
    // Byte positions, not code points, clamped into 1..size: index 10 in "abc" reads 'c', 99.
    int64_t i = index - 1 > 0 ? index - 1 : 0;
    if (i > static_cast<int64_t>(t.size()) - 1)
        i = static_cast<int64_t>(t.size()) - 1;
    SetResultReal(result, static_cast<double>(static_cast<unsigned char>(t.begin[i])));
}

KSL_BUILTIN(string_set_byte_at)
{
    const Text t = ArgText(args, 0);
    const int64_t index = GetArgInt32(args, 1);
    const int32_t byte = GetArgInt32(args, 2);
    // Unlike the reading built-ins, a position outside 1..size raises.
    if (index < 1 || index > static_cast<int64_t>(t.size()))
        RaiseRuntimeError("string_set_byte_at : index beyond end of string");
    std::string out(t.begin, t.size());
    // Writing byte 0 cuts the result there, since result texts end at their first NUL: byte 2 of
    // "abc" set to 0 gives "a".
    out[static_cast<size_t>(index - 1)] = static_cast<char>(byte & 0xFF);
    SetResultText(result, out);
}

KSL_BUILTIN(string_delete)
{
    const Text t = ArgText(args, 0);
    const int64_t index = GetArgInt32(args, 1);
    const int64_t count = GetArgCount32(args, 2);
    // A position below 1, a count below 1 or a position past the end returns the text unchanged; a
    // count past the end deletes up to the end.
    if (index < 1 || count < 1) {
        SetResultText(result, t.begin, t.size());
        return;
    }
    int64_t taken = 0;
    const char* from = Skip(t.begin, t.end, index - 1, &taken);
    if (taken < index - 1) {
        SetResultText(result, t.begin, t.size());
        return;
    }
    const char* to = Skip(from, t.end, count, &taken);
    std::string out(t.begin, static_cast<size_t>(from - t.begin));
    out.append(to, static_cast<size_t>(t.end - to));
    SetResultText(result, out);
}

KSL_BUILTIN(string_insert)
{
    const Text sub = ArgText(args, 0);
    const Text t = ArgText(args, 1);
    const int64_t index = GetArgInt32(args, 2);
    int64_t taken = 0;
    // The first argument is the text inserted. Positions below 1 insert at the front and positions
    // past the end append.
    const char* at = Skip(t.begin, t.end, index - 1 > 0 ? index - 1 : 0, &taken);
    std::string out(t.begin, static_cast<size_t>(at - t.begin));
    out.append(sub.begin, sub.size());
    out.append(at, static_cast<size_t>(t.end - at));
    SetResultText(result, out);
}

// ---- searching ------------------------------------------------------------------------------

KSL_BUILTIN(string_pos)
{
    const Text sub = ArgText(args, 0);
    const Text t = ArgText(args, 1);
    // Argument 0 is the text searched for and argument 1 the text searched in; a text shorter than
    // the sub cannot hold it.
    if (t.size() < sub.size()) {
        SetResultReal(result, 0.0);
        return;
    }
    SetResultReal(result, static_cast<double>(PosFrom(t, t.begin, 1, sub)));
}

KSL_BUILTIN(string_pos_ext)
{
    const Text sub = ArgText(args, 0);
    const Text t = ArgText(args, 1);
    int64_t start = GetArgInt32(args, 2);
    if (start < 0 || t.size() < sub.size()) {
        SetResultReal(result, 0.0);
        return;
    }
    // A start of 0 reads as 1. Example: "a" in "banana" from start 3 begins at the 'n' and finds
    // 4.
    if (start == 0)
        start = 1;
    int64_t taken = 0;
    const char* from = Skip(t.begin, t.end, start - 1, &taken);
    SetResultReal(result, static_cast<double>(PosFrom(t, from, start, sub)));
}

KSL_BUILTIN(string_last_pos)
{
    const Text sub = ArgText(args, 0);
    const Text t = ArgText(args, 1);
    if (t.size() < sub.size() || t.size() == 0) {
        SetResultReal(result, 0.0);
        return;
    }
    const int64_t length = CodePointLength(t.begin, t.size());
    // An empty sub answers the last position, the length.
    if (sub.size() == 0) {
        SetResultReal(result, static_cast<double>(length));
        return;
    }
    SetResultReal(result, static_cast<double>(LastPosUpTo(t, sub, INT64_MAX)));
}

KSL_BUILTIN(string_last_pos_ext)
{
    const Text sub = ArgText(args, 0);
    const Text t = ArgText(args, 1);
    const int64_t start = GetArgInt32(args, 2);
    // A start of 0 compares at the first code point but answers 0 either way.
    if (start <= 0 || t.size() < sub.size()) {
        SetResultReal(result, 0.0);
        return;
    }
    // The comparison begins at position start, or just past the end of a
    // shorter text.
    int64_t taken = 0;
    Skip(t.begin, t.end, start - 1, &taken);
    // first is start, or the length plus 1 when the text is shorter; a match counts only when it
    // begins at or before it. Example: "a" in "banana" with start 5 finds 2, 4 and 6 and answers
    // 4.
    const int64_t first = taken + 1;
    if (sub.size() == 0) {
        SetResultReal(result, static_cast<double>(first));
        return;
    }
    SetResultReal(result, static_cast<double>(LastPosUpTo(t, sub, first)));
}

KSL_BUILTIN(string_count)
{
    const Text sub = ArgText(args, 0);
    const Text t = ArgText(args, 1);
    int64_t count = 0;
    if (sub.size() == 0) {
        // Every code point is a match.
        SetResultReal(result, static_cast<double>(CodePointLength(t.begin, t.size())));
        return;
    }
    int64_t ignored = 0;
    for (const char* p = t.begin; p < t.end;) {
        const char* q = FindAtBoundary(p, t.end, sub.begin, sub.size(), &ignored);
        if (q == nullptr)
            break;
        ++count;
        // Counting resumes one byte after each match's start, so matches overlap: "aa" occurs
        // twice in "aaa".
        p = q + 1;
    }
    SetResultReal(result, static_cast<double>(count));
}

KSL_BUILTIN(string_starts_with)
{
    const Text t = ArgText(args, 0);
    const Text affix = ArgText(args, 1);
    // Compared by bytes at the text's start; an empty affix always matches.
    SetResultBool(result, affix.size() <= t.size() && std::memcmp(t.begin, affix.begin, affix.size()) == 0);
}

KSL_BUILTIN(string_ends_with)
{
    const Text t = ArgText(args, 0);
    const Text affix = ArgText(args, 1);
    SetResultBool(result,
                  affix.size() <= t.size() && std::memcmp(t.end - affix.size(), affix.begin, affix.size()) == 0);
}

// ---- building new texts ---------------------------------------------------------------------

KSL_BUILTIN(string_lower) { SetResultText(result, MapCase(ArgText(args, 0), false)); }
KSL_BUILTIN(string_upper) { SetResultText(result, MapCase(ArgText(args, 0), true)); }

KSL_BUILTIN(string_repeat)
{
    const Text t = ArgText(args, 0);
    const int64_t count = GetArgCount(args, 1);
    if (count < 1 || t.size() == 0) {
        SetResultText(result, std::string());
        return;
    }
    // The count as given (never wrapped); a product past 64 bits is past the
    // limit too.
    const uint64_t size = t.size();
    // Example: 3 bytes repeated 1000 times check 3000. A count so large that the product would
    // pass 64 bits checks half the 64-bit range instead, which always raises.
    CheckTextSize(static_cast<uint64_t>(count) > (UINT64_MAX >> 1) / size ? UINT64_MAX >> 1
                                                                          : size * static_cast<uint64_t>(count));
    // Written straight into the new string's one block. Bytes up to the
    // first NUL make the text, as for every result text.
    const size_t piece = strnlen(t.begin, t.size());
    // A text with a NUL is cut there, and since the first copy already ends at it, one copy is
    // enough: "ab", NUL, "c" repeated 3 times gives "ab".
    const int64_t times = piece < t.size() ? 1 : count;
    char* out = nullptr;
    RValue value = NewTextValue(piece * static_cast<size_t>(times), &out);
    if (out != nullptr) {
        for (int64_t i = 0; i < times; ++i)
            std::memcpy(out + static_cast<size_t>(i) * piece, t.begin, piece);
    }
    ReleaseValue(&result);
    result = value;
}

template <bool kLetters, bool kDigits>
void KeepClass(RValue& result, RValue* args)
{
    const Text t = ArgText(args, 0);
    std::string out;
    for (const char* p = t.begin; p < t.end;) {
        const char* next = Next(p, t.end);
        // Only the lead byte is tested against the ASCII letters and digits, so a multi-byte code
        // point never qualifies and is dropped whole: string_lettersdigits("é1") gives "1".
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if ((kLetters && letter) || (kDigits && digit))
            out.append(p, static_cast<size_t>(next - p));
        p = next;
    }
    SetResultText(result, out);
}

KSL_BUILTIN(string_letters) { KeepClass<true, false>(result, args); }
KSL_BUILTIN(string_digits) { KeepClass<false, true>(result, args); }
KSL_BUILTIN(string_lettersdigits) { KeepClass<true, true>(result, args); }

KSL_BUILTIN(string_replace) { ReplaceImpl(result, args, false); }
KSL_BUILTIN(string_replace_all) { ReplaceImpl(result, args, true); }

KSL_BUILTIN(string_hash_to_newline)
{
    const Text t = ArgText(args, 0);
    std::string out;
    out.reserve(t.size());
    bool afterBackslash = false;
    for (const char* p = t.begin; p < t.end;) {
        const char* next = Next(p, t.end);
        // A '#' becomes CR LF. After a backslash, the backslash already written is replaced by
        // '#', so "a\#b" gives "a#b"; afterBackslash is set only once that backslash is in out, so
        // out.back() exists.
        if (*p == '#') {
            if (afterBackslash) {
                out.back() = '#';
            } else {
                out += "\r\n";
            }
            // Reset after every '#', so in "\##" only the first '#' is escaped and the second
            // becomes CR LF.
            afterBackslash = false;
        } else {
            out.append(p, static_cast<size_t>(next - p));
            afterBackslash = *p == '\\';
        }
        p = next;
    }
    SetResultText(result, out);
}

// ---- trimming -------------------------------------------------------------------------------

KSL_BUILTIN(string_trim_start)
{
    Trim(result, argc, args, TrimSide::Start, "string_trim_start",
         "string_trim_start:: function expects either 1 or 2 arguments");
}

KSL_BUILTIN(string_trim_end)
{
    Trim(result, argc, args, TrimSide::End, "string_trim_end",
         "string_trim_end :: function expects either 1 or 2 arguments");
}

KSL_BUILTIN(string_trim)
{
    Trim(result, argc, args, TrimSide::Both, "string_trim", "string_trim :: function expects either 1 or 2 arguments");
}

// ---- splitting ------------------------------------------------------------------------------

KSL_BUILTIN(string_split)
{
    if (argc < 2)
        RaiseRuntimeError("string_split :: expects at least 2 arguments");
    const Text t = ArgText(args, 0);
    const Text delimiter = ArgText(args, 1);
    const SplitOptions o = ReadSplitOptions(argc, args);
    // A given limit of 0 or less, or an empty delimiter, gives a one-element array holding
    // argument 0 itself.
    if ((o.maxGiven && o.maxSplits <= 0.0) || delimiter.size() == 0) {
        SetResultSingle(result, args[0]);
        return;
    }
    std::vector<Piece> pieces;
    const char* piece = t.begin;
    double consumed = 0.0;
    int64_t ignored = 0;
    // Stops when the splits are used up or the rest is shorter than the delimiter. Example:
    // "a,b,c" on "," with limit 1 gives "a" and "b,c".
    while (consumed < o.maxSplits && static_cast<size_t>(t.end - piece) >= delimiter.size()) {
        const char* q = FindAtBoundary(piece, t.end, delimiter.begin, delimiter.size(), &ignored);
        if (q == nullptr)
            break;
        // Empty pieces count as splits even when they are dropped: "a,,b" gives "a", "" and "b",
        // or "a" and "b" with removeEmpty.
        if (q != piece || !o.removeEmpty)
            pieces.push_back(Piece{piece, static_cast<size_t>(q - piece)});
        consumed += 1.0;
        piece = q + delimiter.size();
    }
    // The rest after the last split is the final piece: an empty text gives one empty piece, or
    // none with removeEmpty.
    if (piece != t.end || !o.removeEmpty)
        pieces.push_back(Piece{piece, static_cast<size_t>(t.end - piece)});
    SetResultPieceArray(result, pieces);
}

KSL_BUILTIN(string_split_ext)
{
    if (argc < 2)
        RaiseRuntimeError("string_split_ext :: expects at least 2 arguments");
    const Text t = ArgText(args, 0);
    const SplitOptions o = ReadSplitOptions(argc, args);
    // The result is an empty array before the array argument is checked.
    SetResultPieceArray(result, {});
    if (!IsArrayValue(args[1]))
        RaiseRuntimeError("string_split_ext :: argument 1 is not an array");
    if (o.maxGiven && o.maxSplits <= 0.0) {
        SetResultSingle(result, args[0]);
        return;
    }
    std::vector<std::string> delimiterTexts;
    RefDynamicArrayOfRValue* array = args[1].pArray;
    // Delimiters that are not strings are used by their text.
    for (int32_t i = 0; i < array->m_length; ++i)
        delimiterTexts.push_back(ValueText(array->m_items[i]));

    std::vector<Piece> pieces;
    const char* piece = t.begin;
    const char* p = t.begin;
    double consumed = 0.0;
    while (consumed < o.maxSplits && p < t.end) {
        bool tried = false;
        const std::string* match = nullptr;
        // At each code point the delimiters are tried in array order and the first match wins;
        // empty ones and those too long for the rest are skipped. Example: "a-b_c" with ["-", "_"]
        // gives "a", "b" and "c".
        for (const std::string& d : delimiterTexts) {
            if (d.empty() || static_cast<size_t>(t.end - p) < d.size())
                continue;
            tried = true;
            if (std::memcmp(p, d.data(), d.size()) == 0) {
                match = &d;
                break;
            }
        }
        // When no delimiter fits in the rest, no later position can match either, so the scan
        // ends.
        if (!tried)
            break;
        if (match == nullptr) {
            p = Next(p, t.end);
            continue;
        }
        if (p != piece || !o.removeEmpty)
            pieces.push_back(Piece{piece, static_cast<size_t>(p - piece)});
        consumed += 1.0;
        p += match->size();
        piece = p;
    }
    if (piece != t.end || !o.removeEmpty)
        pieces.push_back(Piece{piece, static_cast<size_t>(t.end - piece)});
    SetResultPieceArray(result, pieces);
}

// ---- joining and iterating ------------------------------------------------------------------

KSL_BUILTIN(string_join)
{
    if (argc < 2) {
        SetResultText(result, std::string());
        return;
    }
    // Argument 0 is the delimiter, placed only between items; fewer than two arguments give the
    // empty text.
    const std::string delimiter = GetArgString(args, 0);
    std::string out;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            out += delimiter;
        out += ValueText(args[i]);
        CheckTextSize(out.size());
    }
    SetResultText(result, out);
}

// The items of the array in walk order, with the delimiter between them.
std::string JoinRange(RefDynamicArrayOfRValue* array, const std::string& delimiter, int argc, RValue* args,
                      int offsetIndex)
{
    const int64_t n = array->m_length;
    // Offset and length follow the walk rule, the length defaulting to the whole array. Example:
    // ["a", "b", "c"] with offset -1 and length -2 takes "c" then "b", joined as "c", delimiter,
    // "b".
    const double offset = argc > offsetIndex ? GetArgReal(args, offsetIndex) : 0.0;
    const double length = argc > offsetIndex + 1 ? GetArgReal(args, offsetIndex + 1) : static_cast<double>(n);
    const Walk w = RangeWalk(n, offset, length);
    std::string out;
    for (int64_t k = 0; k < w.count; ++k) {
        const int64_t i = w.start + k * w.direction;
        // An element's text may run script code (a struct's toString) that
        // shrinks the array: stay inside it.
        if (i < 0 || i >= array->m_length)
            break;
        if (k > 0)
            out += delimiter;
        out += ValueText(array->m_items[i]);
        CheckTextSize(out.size());
    }
    return out;
}

KSL_BUILTIN(string_join_ext)
{
    if (argc < 2) {
        SetResultText(result, std::string());
        return;
    }
    const std::string delimiter = GetArgString(args, 0);
    if (!IsArrayValue(args[1]))
        RaiseRuntimeError("string_build_ext :: argument 1 is not an array");
    // Arguments 2 and 3 are the offset and the length.
    SetResultText(result, JoinRange(args[1].pArray, delimiter, argc, args, 2));
}

KSL_BUILTIN(string_concat)
{
    if (argc < 1)
        RaiseRuntimeError("string_contact :: needs at least 1 argument to operate on");
    std::string out;
    for (int i = 0; i < argc; ++i) {
        out += ValueText(args[i]);
        CheckTextSize(out.size());
    }
    SetResultText(result, out);
}

KSL_BUILTIN(string_concat_ext)
{
    if (argc < 1 || !IsArrayValue(args[0]))
        RaiseRuntimeError("string_build_ext :: argument 0 is not an array");
    // A join with an empty delimiter, its offset and length at arguments 1 and 2.
    SetResultText(result, JoinRange(args[0].pArray, std::string(), argc, args, 1));
}

KSL_BUILTIN(string_foreach)
{
    if (argc < 2)
        RaiseRuntimeError("string_foreach :: expects at least 2 arguments");
    // A copy: the function may change the variable that held the text.
    const std::string text = GetArgString(args, 0);
    RValue* function = GetArgCallable(args, 1, AsObject(self), AsObject(other));
    std::vector<size_t> bounds;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // bounds holds the byte offset of every code point plus the end, so code point i spans
    // bounds[i] to bounds[i + 1] and n is the code-point count.
    for (const char* p = begin; p < end; p = Next(p, end))
        bounds.push_back(static_cast<size_t>(p - begin));
    bounds.push_back(text.size());
    const int64_t n = static_cast<int64_t>(bounds.size()) - 1;

    double offset = 0.0;
    if (argc > 2) {
        const double position = GetArgReal(args, 2);
        // A positive position is 1-based and becomes an offset; 0 and negative values pass as they
        // are, a negative one counting from the end as in RangeWalk: -1 starts at the last code
        // point.
        offset = position > 0.0 ? position - 1.0 : position;
    }
    const double length = argc > 3 ? GetArgReal(args, 3) : static_cast<double>(n);
    const Walk w = RangeWalk(n, offset, length);
    SetResultUndefined(result);
    // The walk is computed and the result set to undefined first; a callable that is not an
    // object, or a missing call hook, ends here with no calls.
    if (ValueKind(*function) != VALUE_OBJECT || g_ScriptObjectHooks.callMethod == nullptr)
        return;
    VXObjectBase* callee = function->pObj;
    for (int64_t k = 0; k < w.count; ++k) {
        const int64_t i = w.start + k * w.direction;
        RValue call[2];
        // RangeWalk keeps i within 0..n-1, so bounds[i + 1] exists. Example: "héllo" with position
        // 2 and length 2 calls the function with ("é", 2) and then ("l", 3).
        const size_t from = bounds[static_cast<size_t>(i)];
        const std::string character(begin + from, bounds[static_cast<size_t>(i) + 1] - from);
        MakeStringValue(&call[0], character.c_str());
        SetReal(&call[1], static_cast<double>(i + 1));
        RValue returned;
        SetUndefined(&returned);
        int status;
        // Both arguments and the returned value are released on either path; an exception then
        // passes on unchanged.
        try {
            status = g_ScriptObjectHooks.callMethod(AsObject(self), AsObject(other), &returned, callee, 2, call);
        } catch (...) {
            ReleaseValue(&returned);
            ReleaseValue(&call[0]);
            ReleaseValue(&call[1]);
            throw;
        }
        ReleaseValue(&returned);
        ReleaseValue(&call[0]);
        ReleaseValue(&call[1]);
        // A script exception waits for the interpreter: no further calls.
        if (status == JS_EXCEPTION)
            return;
    }
}

#undef KSL_BUILTIN

// The order here is the registry order of these names, entered between the maths and the geometry
// tables; an entry added or moved shifts the number of every later built-in.
extern const BuiltinEntry g_StringBuiltins[] = {
    {"string_format", string_format, 3},
    {"chr", chr, 1},
    {"ansi_char", ansi_char, 1},
    {"ord", ord, 1},
    {"string_length", string_length, 1},
    {"string_pos", string_pos, 2},
    {"string_pos_ext", string_pos_ext, 3},
    {"string_last_pos", string_last_pos, 2},
    {"string_last_pos_ext", string_last_pos_ext, 3},
    {"string_copy", string_copy, 3},
    {"string_char_at", string_char_at, 2},
    {"string_ord_at", string_ord_at, 2},
    {"string_byte_length", string_byte_length, 1},
    {"string_byte_at", string_byte_at, 2},
    {"string_set_byte_at", string_set_byte_at, 3},
    {"string_delete", string_delete, 3},
    {"string_insert", string_insert, 3},
    {"string_lower", string_lower, 1},
    {"string_upper", string_upper, 1},
    {"string_repeat", string_repeat, 2},
    {"string_letters", string_letters, 1},
    {"string_digits", string_digits, 1},
    {"string_lettersdigits", string_lettersdigits, 1},
    {"string_replace", string_replace, 3},
    {"string_replace_all", string_replace_all, 3},
    {"string_count", string_count, 2},
    {"string_hash_to_newline", string_hash_to_newline, 1},
    {"string_ext", string_ext, 2},
    {"string_trim_start", string_trim_start, 1},
    {"string_trim_end", string_trim_end, 1},
    {"string_trim", string_trim, 1},
    {"string_starts_with", string_starts_with, 2},
    {"string_ends_with", string_ends_with, 2},
    {"string_split", string_split, -1},
    {"string_split_ext", string_split_ext, -1},
    {"string_join", string_join, -1},
    {"string_join_ext", string_join_ext, -1},
    {"string_concat", string_concat, -1},
    {"string_concat_ext", string_concat_ext, -1},
    {"string_foreach", string_foreach, -1},
};
// Counted from the array itself, so the registration loop follows the table as it is edited.
extern const int32_t g_StringBuiltinCount = static_cast<int32_t>(sizeof(g_StringBuiltins) / sizeof(g_StringBuiltins[0]));

} // namespace math_builtins
