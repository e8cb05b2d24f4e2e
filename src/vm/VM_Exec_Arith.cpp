// The arithmetic, logic and conversion instructions: add, sub, mul, div,
// rem, mod, and, or, xor, shl, shr (two operands), neg and not (one), conv.
//
// A two-operand instruction pops its right operand (type t1, on top) and its
// left operand (type t2, below it) and leaves one result where they lay. Its
// conversion mode (bits 8-11) chooses between the typed rules, which work on
// unboxed items and resolve ".v" values by kind, and the JS-style numeric,
// integer or script-object rules, whose result is always a number value.
//
// Integer arithmetic wraps (two's complement, computed unsigned), and the
// quotients and remainders of the smallest integer by -1 are defined (the
// smallest integer, and 0), so no operand pair traps.
#include <cinttypes>
#include <cstddef>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "foundation/MemoryManager.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/JS_Convert.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Exec_Items.h"
#include "vm/VM_Exec_Plain.h"
#include "vm/VM_Verify.h"

using namespace vmitem;
using vmplain::P_ADD;
using vmplain::P_MOD;
using vmplain::P_MUL;
using vmplain::P_SUB;
using vmplain::PlainBinary;

namespace {

// ---- operands ---------------------------------------------------------------------------

// Effective operand types of the typed rules.
enum Eff : uint8_t {
    // The enum order matters: IsNumeric treats every value up to E_L as a number, so E_S and E_B
    // must stay after E_L or strings and bool items would enter the numeric rules.
    E_D = 0,  // double (and float, number and bool values)
    E_I = 1,  // int32
    E_L = 2,  // int64
    E_S = 3,  // string kept as a string (add; the right operand of mul)
    E_B = 4,  // bool item
};

// Only the field chosen by eff is meaningful; the others keep their zero defaults. s does not own
// its string: ReadOperand puts the reference in an ItemRelease guard, which outlives the Operand
// inside BinaryTyped.
struct Operand {
    uint8_t eff = E_D;
    double d = 0.0;
    int32_t i = 0;
    int64_t l = 0;
    RefString* s = nullptr;
};

// True for E_D, E_I and E_L. A string kept as E_S and a bool item (E_B) are not numeric, so the
// arithmetic rules turn them away before touching d, i or l.
inline bool IsNumeric(const Operand& o) { return o.eff <= E_L; }
// Widens any numeric operand to double. The default branch serves E_I; every caller has already
// passed IsNumeric, so E_S and E_B never reach it.
inline double AsDouble(const Operand& o)
{
    switch (o.eff) {
    case E_D: return o.d;
    case E_L: return double(o.l);
    default: return double(o.i);
    }
}
// Gives the int64 view used for zero tests, logic and shifts. A double goes through Truncate64,
// and an int32 is sign-extended, so -1 stays -1.
inline int64_t AsInt64(const Operand& o)
{
    switch (o.eff) {
    case E_D: return Truncate64(o.d);
    case E_L: return o.l;
    default: return o.i;
    }
}
// Keeps the low 32 bits as a signed int32, going through unsigned casts so the narrowing is well
// defined: 0x100000005 gives 5, and 0xFFFFFFFF gives -1.
inline int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
// Unsigned arithmetic makes overflow wrap instead of being undefined behaviour: Add32(INT32_MAX,
// 1) gives INT32_MIN, and Mul32(65536, 65536) gives 0.
inline int32_t Add32(int32_t a, int32_t b) { return static_cast<int32_t>(uint32_t(a) + uint32_t(b)); }
inline int32_t Sub32(int32_t a, int32_t b) { return static_cast<int32_t>(uint32_t(a) - uint32_t(b)); }
inline int32_t Mul32(int32_t a, int32_t b) { return static_cast<int32_t>(uint32_t(a) * uint32_t(b)); }
// The 64-bit counterparts wrap the same way; Sub64(0, INT64_MIN) gives INT64_MIN back rather than
// overflowing.
inline int64_t Add64(int64_t a, int64_t b) { return static_cast<int64_t>(uint64_t(a) + uint64_t(b)); }
inline int64_t Sub64(int64_t a, int64_t b) { return static_cast<int64_t>(uint64_t(a) - uint64_t(b)); }
inline int64_t Mul64(int64_t a, int64_t b) { return static_cast<int64_t>(uint64_t(a) * uint64_t(b)); }
// INT32_MIN / -1 would overflow, so that quotient is defined as INT32_MIN, the wrapped negation. A
// zero divisor is not handled here; DivTyped and RemTyped test for it before calling.
inline int32_t Div32(int32_t a, int32_t b) { return (a == INT32_MIN && b == -1) ? INT32_MIN : a / b; }
inline int64_t Div64(int64_t a, int64_t b) { return (a == INT64_MIN && b == -1) ? INT64_MIN : a / b; }
// Every remainder by -1 is 0, which also covers INT32_MIN % -1, whose quotient would overflow.
// ModTyped rejects a zero divisor before these are reached.
inline int32_t Rem32(int32_t a, int32_t b) { return b == -1 ? 0 : a % b; }
inline int64_t Rem64(int64_t a, int64_t b) { return b == -1 ? 0 : a % b; }

// Result of the typed rules.
enum ResultType : uint8_t { R_D, R_I, R_L, R_S, R_B };
// As with Operand, type selects the field in use. R_B keeps its truth in i as 0 or 1. For R_S, s
// is a new string from Concat or Repeat, which StoreResult places on the stack.
struct Result {
    uint8_t type = R_D;
    double d = 0.0;
    int32_t i = 0;
    int64_t l = 0;
    RefString* s = nullptr;
};
// Each helper sets the tag and exactly one payload. ResB normalises any nonzero truth to 1, so
// StoreResult can store i directly for a bool item.
inline Result ResD(double d) { Result r; r.type = R_D; r.d = d; return r; }
inline Result ResI(int32_t i) { Result r; r.type = R_I; r.i = i; return r; }
inline Result ResL(int64_t l) { Result r; r.type = R_L; r.l = l; return r; }
inline Result ResB(bool b) { Result r; r.type = R_B; r.i = b ? 1 : 0; return r; }
inline Result ResS(RefString* s) { Result r; r.type = R_S; r.s = s; return r; }

// The texts a member raises for its operands.
struct Member {
    // Indexed by side, where 0 is the right operand and 1 the left. KindError prepends the prefix
    // to texts such as "illegal array use", giving for example "DoAdd :1: illegal array use" for a
    // right-hand array.
    const char* prefix[2];        // kind errors, right operand then left
    const char* malformed;        // the text of an unusable kind
    // When an entry is true, StringOperand passes the string through as E_S. When it is false, the
    // text must parse as a double or the operand read fails.
    bool keepString[2];           // a string stays a string (right, left)
    // Raised as a VM error after the runtime error that names the unparsable text. The entry used
    // is the one for the side being read.
    const char* cannotString[2];  // after a string that does not parse (right, left)
    // Raised by BinaryTyped when a declared type is not an operand type, and by the typed rules
    // when an effective pair has no rule.
    const char* executionError;
};

// Add keeps both strings so that AddTyped can concatenate two strings, or add a string parsed by
// the left's type to a number.
constexpr Member kAdd = {{"DoAdd :1: ", "DoAdd :2: "}, "Malformed variable", {true, true},
                         {"DoAdd :: Execution Error", "DoAdd :: Execution Error"}, "DoAdd :: Execution Error"};
// Sub and every table below it keep no strings, so a string operand of these instructions is
// parsed to a double before the rule sees it.
constexpr Member kSub = {{"DoSub :1: ", "DoSub :2: "}, "Malformed variable", {false, false},
                         {"DoSub :: Execution Engine - Cannot operate on string type",
                          "DoSub :: Execution Engine - Cannot operate on string type"},
                         "DoSub:: Execution Error"};
// Mul has empty prefixes, so its kind errors carry only the kind text. Only the right string
// survives as a string, and MulTyped repeats it by the left count.
constexpr Member kMul = {{"", ""}, "Variable is malformed", {true, false},
                         {"DoMul :: Execution Error", "DoMul :: Execution Error"}, "DoMul :: Execution Error"};
constexpr Member kDiv = {{"DoDiv :1: ", "DoDiv :2: "}, "Malformed variable", {false, false},
                         {"DoDiv :1: Execution Engine - Cannot operate on string type",
                          "DoDiv :: Execution Engine - Cannot operate on string type"},
                         "DoDiv :: Execution Error"};
constexpr Member kRem = {{"DoRem :1: ", "DoRem :2: "}, "Malformed variable", {false, false},
                         {"DoRem :1: Execution Engine - Cannot operate on string type",
                          "DoRem :: Execution Engine - Cannot operate on string type"},
                         "DoRem :: Execution Error"};
constexpr Member kMod = {{"DoMod :1: ", "DoMod :2: "}, "Malformed variable", {false, false},
                         {"DoMod :: Execution Engine - Cannot operate on string type",
                          "DoMod :: Execution Engine - Cannot operate on string type"},
                         "DoMod :: Execution Error"};
constexpr Member kAnd = {{"DoAnd :1: ", "DoAnd :2: "}, "Malformed variable", {false, false},
                         {"DoAnd :: Execution Engine - Cannot operate on string type",
                          "DoAnd :: Execution Engine - Cannot operate on string type"},
                         "DoAnd :: Execution Error"};
constexpr Member kOr = {{"DoOr :1: ", "DoOr :2: "}, "Malformed variable", {false, false},
                        {"DoOr :: Execution Engine - Cannot operate on string type",
                         "DoOr :: Execution Engine - Cannot operate on string type"},
                        "DoOr :: Execution Error"};
constexpr Member kXor = {{"DoXor :1: ", "DoXor :2: "}, "Malformed variable", {false, false},
                         {"DoXor :: Execution Engine - Cannot operate on string type",
                          "DoXor :: Execution Engine - Cannot operate on string type"},
                         "DoXor :: Execution Error"};
constexpr Member kShl = {{"DoShl :: ", "DoShl :2: "}, "Malformed variable", {false, false},
                         {"DoShl :: Execution Engine - Cannot operate on string type",
                          "DoShl :: Execution Engine - Cannot operate on string type"},
                         "DoShl :: Execution Error"};
constexpr Member kShr = {{"DoShr :1: ", "DoShr :2: "}, "Malformed variable", {false, false},
                         {"DoShr :: Execution Engine - Cannot operate on string type",
                          "DoShr :: Execution Engine - Cannot operate on string type"},
                         "DoShr :: Execution Error"};

// Item types an arithmetic operand may have: the stack item types and
// ".u" (an undefined operand, no bytes).
inline bool IsOperandType(uint32_t t) { return t <= VMT_STRING || t == VMT_UNDEF; }

// Always returns false, so readers can return it directly. If RaiseVMError comes back, the caller
// leaves the fallback item in place of the operands.
bool KindError(const Member& m, int side, const char* text, VMRunContext* ctx)
{
    RaiseVMError(ctx, "%s%s", m.prefix[side], text);
    return false;
}

// When the member keeps strings for this side, the header passes through unparsed. Otherwise the
// text goes through StrToReal; on failure two errors are raised, a runtime one quoting the text
// and then the member's VM text for this side.
bool StringOperand(const Member& m, int side, RefString* header, Operand* out, VMRunContext* ctx)
{
    if (m.keepString[side]) {
        out->eff = E_S;
        out->s = header;
        return true;
    }
    const char* text = RefString_Text(header);
    bool failed = false;
    const double d = StrToReal(text, &failed);
    if (failed) {
        RaiseRuntimeError("unable to convert string \"%s\" to float", text);
        RaiseVMError(ctx, "%s", m.cannotString[side]);
        return false;
    }
    out->eff = E_D;
    out->d = d;
    return true;
}

// Reads one operand by its declared type; side 0 is the right operand. The
// release guard takes what the stack item held.
bool ReadOperand(const Member& m, int side, uint32_t type, const uint8_t* at, ItemRelease* release, Operand* out,
                 VMRunContext* ctx)
{
    // Each item type has a fixed layout read at the given address. A float widens to double, so
    // float and double operands follow the same double rules from here on.
    switch (type) {
    case VMT_DOUBLE:
        out->eff = E_D;
        out->d = LoadF64(at);
        return true;
    case VMT_FLOAT:
        out->eff = E_D;
        out->d = LoadF32(at);
        return true;
    case VMT_INT:
        out->eff = E_I;
        out->i = Bytes_LoadI32(at);
        return true;
    case VMT_LONG:
        out->eff = E_L;
        out->l = LoadI64(at);
        return true;
    // A bool item stays E_B, which is not numeric, so only LogicTyped accepts it. A ".v" holding
    // VALUE_BOOL is read as a double instead.
    case VMT_BOOL:
        out->eff = E_B;
        out->i = Bytes_LoadI32(at);
        return true;
    case VMT_STRING:
        // The guard takes the string before parsing, so its reference is released whether or not
        // the text parses.
        release->string = LoadString(at);
        return StringOperand(m, side, release->string, out, ctx);
    case VMT_VAR: {
        const RValue v = LoadValue(at);
        // Taken before the kind switch so that every error branch below still releases the string,
        // array or pointer the value held.
        release->Take(v);
        switch (ValueKind(v)) {
        // A bool value carries its truth as a double in val, so it joins the double rules. This is
        // unlike a bool item, which stays E_B.
        case VALUE_REAL:
        case VALUE_BOOL:
            out->eff = E_D;
            out->d = v.val;
            return true;
        case VALUE_INT32:
            out->eff = E_I;
            out->i = v.v32;
            return true;
        case VALUE_INT64:
            out->eff = E_L;
            out->l = v.v64;
            return true;
        case VALUE_STRING:
            return StringOperand(m, side, v.pRefString, out, ctx);
        case VALUE_ARRAY:
            return KindError(m, side, "illegal array use", ctx);
        case VALUE_PTR:
            return KindError(m, side, "illegal pointer use", ctx);
        case VALUE_UNDEFINED:
            return KindError(m, side, "undefined value", ctx);
        default:
            return KindError(m, side, m.malformed, ctx);
        }
    }
    // BinaryTyped has already screened the types with IsOperandType, so only VMT_UNDEF reaches
    // this branch.
    default:  // ".u"
        return KindError(m, side, "undefined value", ctx);
    }
}

// Stores the result so that it ends where the left operand ended: a 16-byte
// value when either declared type is ".v", else an item of its own type.
uint8_t* StoreResult(const Result& r, bool asValue, uint8_t* end)
{
    // Written backwards from end, so the result fills the top of the region the two operands
    // occupied. Example: an int32 right and a double left span 12 bytes; an int32 result lands in
    // the last 4 bytes, and the returned sp is 8 higher.
    if (asValue) {
        RValue v;
        // The payload and flags are zeroed first so that an int32 or bool result leaves no stale
        // upper bytes in the 16-byte value.
        v.v64 = 0;
        v.flags = 0;
        switch (r.type) {
        case R_D: v.val = r.d; v.kind = VALUE_REAL; break;
        case R_I: v.v32 = r.i; v.kind = VALUE_INT32; break;
        case R_L: v.v64 = r.l; v.kind = VALUE_INT64; break;
        case R_S: v.pRefString = r.s; v.kind = VALUE_STRING; break;
        // A bool result becomes a VALUE_BOOL holding 1.0 or 0.0, the same form ReadOperand reads
        // back as a double.
        default: v.val = r.i != 0 ? 1.0 : 0.0; v.kind = VALUE_BOOL; break;
        }
        StoreValue(end - 16, v);
        return end - 16;
    }
    switch (r.type) {
    case R_D: StoreF64(end - 8, r.d); return end - 8;
    case R_I: StoreI32(end - 4, r.i); return end - 4;
    case R_L: StoreI64(end - 8, r.l); return end - 8;
    case R_S: StoreString(end - 8, r.s); return end - 8;
    default: StoreI32(end - 4, r.i); return end - 4;
    }
}

// After an error whose raiser returned (probe mode, or a report before the
// code tables exist, or a catch taken by an outer frame) the instruction
// still leaves one item of the type the verifier expects where its operands
// ended, so the stack keeps the shape every later instruction was checked
// against: an undefined value, a zero or an empty string.
uint8_t* LeaveFallback(int32_t type, uint8_t* end)
{
    // Sizes follow the item types: 8 bytes for double, long and string, 4 for float, int and bool,
    // and 16 for a value. Any other type, VMT_VAR included, receives an undefined value.
    switch (type) {
    case VMT_DOUBLE: StoreF64(end - 8, 0.0); return end - 8;
    case VMT_FLOAT: StoreF32(end - 4, 0.0f); return end - 4;
    case VMT_INT:
    case VMT_BOOL: StoreI32(end - 4, 0); return end - 4;
    case VMT_LONG: StoreI64(end - 8, 0); return end - 8;
    // A freshly created empty string, so the slot holds a string reference like any other string
    // item.
    case VMT_STRING: StoreString(end - 8, RefString_Create("")); return end - 8;
    default: StoreValue(end - 16, MakeValue(VALUE_UNDEFINED, 0)); return end - 16;
    }
}

// Uses the verifier's result type for this instruction word, so the fallback item has exactly the
// size and type later instructions were checked against.
inline uint8_t* BinaryFailed(uint32_t w, uint8_t* end) { return LeaveFallback(VM_BinaryResultType(w), end); }
// The JS-style paths always produce a 16-byte value, so their fallback is an undefined value
// ending where the operands ended.
inline uint8_t* ValueFailed(uint8_t* end) { return LeaveFallback(VMT_VAR, end); }

// The skeleton of the typed two-operand rules: read right then left, compute
// by the effective pair, store. On an error that returns the operands are
// released and the fallback item takes their place.
template <typename Compute>
uint8_t* BinaryTyped(const Member& m, uint32_t w, uint8_t* sp, VMRunContext* ctx, Compute compute)
{
    // t1 is the right operand, which sits on top at sp; t2 is the left operand, which sits just
    // above it in memory.
    const uint32_t t1 = VMI_Type1(w);
    const uint32_t t2 = VMI_Type2(w);
    // Checked before any load, because an invalid type has no known size. The stack is returned
    // untouched after the error.
    if (!IsOperandType(t1) || !IsOperandType(t2)) {
        RaiseVMError(ctx, "%s", m.executionError);
        return sp;
    }
    // end is the byte just past the left operand. Both the result and any fallback are laid down
    // backwards from it.
    const int32_t rightSize = ItemSize(t1);
    uint8_t* const end = sp + rightSize + ItemSize(t2);
    ItemRelease releaseRight;
    ItemRelease releaseLeft;
    // Both operands are the handler's from the start: an error in reading
    // the right one must not leave the left one's reference behind (the
    // unwinding takes the instruction's operands as given back).
    if (t2 == VMT_STRING)
        releaseLeft.string = LoadString(sp + rightSize);
    else if (t2 == VMT_VAR)
        releaseLeft.Take(LoadValue(sp + rightSize));
    Operand right;
    Operand left;
    // The right operand is read first, as side 0. A failure leaves the fallback item, and the
    // guards release whatever either operand held.
    if (!ReadOperand(m, 0, t1, sp, &releaseRight, &right, ctx))
        return BinaryFailed(w, end);
    if (!ReadOperand(m, 1, t2, sp + rightSize, &releaseLeft, &left, ctx))
        return BinaryFailed(w, end);
    Result r;
    // The compute callback takes left as a and right as b, so SubTyped computes left minus right
    // and the shift rules shift the left by the right.
    if (!compute(left, right, &r, ctx))
        return BinaryFailed(w, end);
    // The result is stored as a value whenever either declared type is VMT_VAR, even when the
    // computed result is a plain int32.
    return StoreResult(r, t1 == VMT_VAR || t2 == VMT_VAR, end);
}

// ---- the JS-style modes -----------------------------------------------------------------

// Both operands read as values; the guard releases what the items held.
struct ValueOperands {
    // Filled by ItemToValue from whatever item type was declared, so the JS-style rules see every
    // operand as a value.
    RValue right;
    RValue left;
    ItemRelease releaseRight;
    ItemRelease releaseLeft;
    // One past the left operand. The 16-byte result or fallback ends here.
    uint8_t* end;
    // Only a VMT_VAR item can report unset; an item converted from another type never sets this
    // flag.
    bool rightUnset;
    bool leftUnset;

    // ItemToValue converts the right item at sp and returns where the left item begins. The second
    // call returns the end of the left item.
    ValueOperands(uint32_t w, uint8_t* sp)
    {
        const uint32_t t1 = VMI_Type1(w);
        const uint32_t t2 = VMI_Type2(w);
        const uint8_t* leftAt = ItemToValue(&right, t1, sp);
        end = const_cast<uint8_t*>(ItemToValue(&left, t2, leftAt));
        Hold(&releaseRight, right);
        Hold(&releaseLeft, left);
        rightUnset = t1 == VMT_VAR && ValueKind(right) == VALUE_UNSET;
        leftUnset = t2 == VMT_VAR && ValueKind(left) == VALUE_UNSET;
    }
    // Only reference kinds and pointers are handed to a guard; plain numbers need no release.
    static void Hold(ItemRelease* release, const RValue& v)
    {
        if (IsRefKind(v.kind) || ValueKind(v) == VALUE_PTR)
            release->Take(v);
    }
};

// JS_ToNumber as a double: JS_DONE, JS_FAILED, or JS_EXCEPTION (pending).
int ToDouble(const RValue& v, double* out)
{
    // A done conversion may give a real or an int64. An int64 is widened, so 2^53+1 becomes 2^53,
    // and any other kind is reported as JS_FAILED. n is released on every path.
    RValue n;
    SetUnset(&n);
    const int status = JS_ToNumber(&n, v, false);
    int result = status;
    if (status == JS_DONE) {
        if (ValueKind(n) == VALUE_REAL)
            *out = n.val;
        else if (ValueKind(n) == VALUE_INT64)
            *out = double(n.v64);
        else
            result = JS_FAILED;
    }
    ReleaseValue(&n);
    return result;
}

// The converted number arrives as a real. The signed path casts through int32 so that a negative
// result keeps its two's-complement bits: -1 gives 0xFFFFFFFF.
int ToInt32Bits(const RValue& v, bool isUnsigned, uint32_t* out)
{
    RValue n;
    SetUnset(&n);
    const int status = isUnsigned ? JS_ToUint32(&n, v) : JS_ToInt32(&n, v);
    int result = status;
    if (status == JS_DONE) {
        if (ValueKind(n) == VALUE_REAL)
            *out = isUnsigned ? uint32_t(n.val) : uint32_t(int32_t(n.val));
        else
            result = JS_FAILED;
    }
    ReleaseValue(&n);
    return result;
}

// Per-instruction error texts for the JS-style modes: a reference error for an unset operand and a
// JS error for a failed conversion, each with a left and a right variant.
struct NumericTexts {
    const char* unsetLeft;
    const char* unsetRight;
    const char* convertLeft;
    const char* convertRight;
};

// Numeric mode: both operands through JS_ToNumber; a number value.
template <typename Op>
uint8_t* BinaryNumeric(const NumericTexts& texts, uint32_t w, uint8_t* sp, Op op)
{
    // The left operand is checked before the right, both for unset and for conversion, so the
    // left's error is the one raised when both would fail.
    ValueOperands o(w, sp);
    if (o.leftUnset) {
        ThrowReferenceError(texts.unsetLeft);
        return ValueFailed(o.end);
    }
    if (o.rightUnset) {
        ThrowReferenceError(texts.unsetRight);
        return ValueFailed(o.end);
    }
    double a = 0.0;
    double b = 0.0;
    int status = ToDouble(o.left, &a);
    // JS_EXCEPTION means an exception is already pending, so no second error is raised; only a
    // plain failure raises the member's text.
    if (status != JS_DONE) {
        if (status != JS_EXCEPTION)
            RaiseJSError(texts.convertLeft);
        return ValueFailed(o.end);
    }
    status = ToDouble(o.right, &b);
    if (status != JS_DONE) {
        if (status != JS_EXCEPTION)
            RaiseJSError(texts.convertRight);
        return ValueFailed(o.end);
    }
    // The result always takes the 16 bytes ending where the left operand ended, whatever the sizes
    // of the operand items.
    StoreNumber(o.end - 16, op(a, b));
    return o.end - 16;
}

// Integer mode: both operands through JS_ToInt32 (or the unsigned
// conversion); a number value.
template <typename Op>
uint8_t* BinaryInteger(const NumericTexts& texts, uint32_t w, uint8_t* sp, bool leftUnsigned, bool rightUnsigned,
                       Op op)
{
    // The two flags choose JS_ToUint32 separately for each side. op receives the raw 32-bit
    // patterns and returns the double to store.
    ValueOperands o(w, sp);
    if (o.leftUnset) {
        ThrowReferenceError(texts.unsetLeft);
        return ValueFailed(o.end);
    }
    if (o.rightUnset) {
        ThrowReferenceError(texts.unsetRight);
        return ValueFailed(o.end);
    }
    uint32_t a = 0;
    uint32_t b = 0;
    // The same left-before-right order as the numeric mode, both for which conversion runs first
    // and for which error text is reported.
    int status = ToInt32Bits(o.left, leftUnsigned, &a);
    if (status != JS_DONE) {
        if (status != JS_EXCEPTION)
            RaiseJSError(texts.convertLeft);
        return ValueFailed(o.end);
    }
    status = ToInt32Bits(o.right, rightUnsigned, &b);
    if (status != JS_DONE) {
        if (status != JS_EXCEPTION)
            RaiseJSError(texts.convertRight);
        return ValueFailed(o.end);
    }
    StoreNumber(o.end - 16, op(a, b));
    return o.end - 16;
}

// The remainder by the ECMAScript rule.
double JSRemainder(double n, double d)
{
    // The result is NaN for a NaN operand, an infinite dividend or a zero divisor. It is the
    // dividend unchanged for an infinite divisor or a zero dividend, which keeps -0. Otherwise
    // fmod, whose result takes the dividend's sign: JSRemainder(-7, 3) is -1.
    if (std::isnan(n) || std::isnan(d) || std::isinf(n) || d == 0.0)
        return StoredNaN();
    if (std::isinf(d) || n == 0.0)
        return n;
    return std::fmod(n, d);
}

// Concatenation into a new string (count 1); a missing text is empty.
RefString* Concat(const RefString* a, const RefString* b)
{
    return RefString_Concat(a, b);
}

// The text repeated count times (none below 1), a new string.
RefString* Repeat(int64_t count, const RefString* piece)
{
    // A count of 0 or below gives an empty string.
    const char* text = RefString_Text(piece);
    const size_t length = strlen(text);
    const size_t times = count > 0 ? size_t(count) : 0;
    // The total must stay below INT32_MAX bytes with room for the NUL. Dividing first keeps the
    // check itself from overflowing: a 3-byte text may repeat at most 715827882 times.
    if (length != 0 && times > (size_t(INT32_MAX) - 1) / length) {
        RaiseRuntimeError("Memory allocation failed: Attempting to allocate %llu bytes\n",
                          static_cast<unsigned long long>(length) * static_cast<unsigned long long>(times));
        return nullptr;
    }
    // One block, header and text (RefString_New writes the closing NUL).
    RefString* joined = RefString_New(length * times);
    // A null return reaches MulTyped, which returns false, so the instruction leaves its fallback
    // item.
    if (joined == nullptr)
        return nullptr;
    char* out = RefString_Buffer(joined);
    // With an empty text or a zero count, the loop copies nothing and the block holds only the
    // closing NUL.
    for (size_t k = 0; k < times; ++k)
        memcpy(out + k * length, text, length);
    return joined;
}

// ---- the typed pairs -----------------------------------------------------------------------

// The arithmetic of two numbers: double when either is a double, int32 when
// both are int32, else int64.
template <typename FD, typename F32, typename F64>
Result NumberPair(const Operand& a, const Operand& b, FD fd, F32 f32, F64 f64)
{
    // Examples: int32 5 with int64 7 takes the int64 branch, and int32 with double gives a double.
    // Two int32 values wrap within 32 bits rather than widening.
    if (a.eff == E_D || b.eff == E_D)
        return ResD(fd(AsDouble(a), AsDouble(b)));
    if (a.eff == E_I && b.eff == E_I)
        return ResI(f32(a.i, b.i));
    return ResL(f64(AsInt64(a), AsInt64(b)));
}

// The shared exit for an effective pair with no rule. It always returns false, so BinaryTyped
// stores the fallback item.
bool ExecutionError(const Member& m, VMRunContext* ctx)
{
    RaiseVMError(ctx, "%s", m.executionError);
    return false;
}

// a is the left operand and b the right. Both may be E_S here, because kAdd keeps strings on both
// sides.
bool AddTyped(const Operand& a, const Operand& b, Result* r, VMRunContext* ctx)
{
    if (IsNumeric(a) && IsNumeric(b)) {
        *r = NumberPair(a, b, [](double x, double y) { return x + y; }, Add32, Add64);
        return true;
    }
    // A null from Concat returns false without raising anything further here, and the fallback
    // takes the operands' place.
    if (a.eff == E_S && b.eff == E_S) {
        RefString* s = Concat(a.s, b.s);
        if (s == nullptr)
            return false;
        *r = ResS(s);
        return true;
    }
    // Only a number on the left with a string on the right is accepted, and the text is parsed by
    // the left's type. A string on the left with a number on the right falls through to the
    // execution error.
    if (b.eff == E_S && IsNumeric(a)) {
        const char* text = RefString_Text(b.s);
        bool failed = false;
        if (a.eff == E_D) {
            const double parsed = StrToReal(text, &failed);
            if (failed) {
                RaiseRuntimeError("unable to convert string \"%s\" to float", text);
                return false;
            }
            *r = ResD(a.d + double(Truncate32(parsed)));
            return true;
        }
        const int64_t parsed = StrToInt64(text, &failed);
        if (failed) {
            RaiseRuntimeError("unable to convert string \"%s\" to int64", text);
            return false;
        }
        *r = a.eff == E_I ? ResI(Add32(a.i, Wrap32(parsed))) : ResL(Add64(a.l, parsed));
        return true;
    }
    return ExecutionError(kAdd, ctx);
}

// Only numbers are accepted; a string was already parsed to a double by ReadOperand, and a bool
// item is rejected here.
bool SubTyped(const Operand& a, const Operand& b, Result* r, VMRunContext* ctx)
{
    if (!IsNumeric(a) || !IsNumeric(b))
        return ExecutionError(kSub, ctx);
    *r = NumberPair(a, b, [](double x, double y) { return x - y; }, Sub32, Sub64);
    return true;
}

// Either two numbers, or a double or int32 count on the left with a kept string on the right. An
// int64 count with a string is an execution error.
bool MulTyped(const Operand& a, const Operand& b, Result* r, VMRunContext* ctx)
{
    if (IsNumeric(a) && IsNumeric(b)) {
        *r = NumberPair(a, b, [](double x, double y) { return x * y; }, Mul32, Mul64);
        return true;
    }
    if (b.eff == E_S && (a.eff == E_D || a.eff == E_I)) {
        // A double count goes through Truncate64. For example, 3 with "ab" gives "ababab".
        RefString* s = Repeat(a.eff == E_D ? Truncate64(a.d) : a.i, b.s);
        if (s == nullptr)
            return false;
        *r = ResS(s);
        return true;
    }
    return ExecutionError(kMul, ctx);
}

// Any double operand makes this a floating division with no zero check, so a zero divisor follows
// IEEE rules and gives an infinity or NaN.
bool DivTyped(const Operand& a, const Operand& b, Result* r, VMRunContext* ctx)
{
    if (!IsNumeric(a) || !IsNumeric(b))
        return ExecutionError(kDiv, ctx);
    if (a.eff == E_D || b.eff == E_D) {
        *r = ResD(AsDouble(a) / AsDouble(b));
        return true;
    }
    // The zero test uses the int64 view of the divisor, so an int64 of 2^32 is not zero even
    // though its low 32 bits are.
    if (AsInt64(b) == 0) {
        RaiseVMError(ctx, "DoDiv :: Divide by zero");
        return false;
    }
    *r = a.eff == E_I && b.eff == E_I ? ResI(Div32(a.i, b.i)) : ResL(Div64(AsInt64(a), AsInt64(b)));
    return true;
}

bool RemTyped(const Operand& a, const Operand& b, Result* r, VMRunContext* ctx)
{
    if (!IsNumeric(a) || !IsNumeric(b))
        return ExecutionError(kRem, ctx);
    // The divisor tested is the one divided by: the right operand truncated
    // to 64 bits (so a double between -1 and 1 is zero, and an int64 whose
    // low 32 bits are zero is not).
    const int64_t x = AsInt64(a);
    const int64_t y = AsInt64(b);
    if (y == 0) {
        RaiseVMError(ctx, "DoRem :: Divide by zero");
        return false;
    }
    const int64_t q = Div64(x, y);
    // The result type follows the pair: int32 for two int32 values, int64 for a double left with
    // an int64 right, double for any other pair that includes a double, and int64 otherwise.
    if (a.eff == E_I && b.eff == E_I)
        *r = ResI(Wrap32(q));
    else if (a.eff == E_D && b.eff == E_L)
        *r = ResL(q);
    else if (a.eff == E_D || b.eff == E_D)
        *r = ResD(double(q));
    else
        *r = ResL(q);
    return true;
}

// Only numbers are accepted. Strings reach this point already parsed to doubles, because kMod
// keeps no strings.
bool ModTyped(const Operand& a, const Operand& b, Result* r, VMRunContext* ctx)
{
    if (!IsNumeric(a) || !IsNumeric(b))
        return ExecutionError(kMod, ctx);
    if (a.eff == E_D || b.eff == E_D) {
        // A double divisor counts as zero when its magnitude is below 1e-10, so 1e-12 raises
        // divide by zero. An integer divisor against a double left is tested exactly.
        const bool zero = b.eff == E_D ? std::fabs(b.d) < 1e-10 : AsInt64(b) == 0;
        if (zero) {
            RaiseVMError(ctx, "DoMod :: Divide by zero");
            return false;
        }
        *r = ResD(std::fmod(AsDouble(a), AsDouble(b)));
        return true;
    }
    if (AsInt64(b) == 0) {
        RaiseVMError(ctx, "DoMod :: Divide by zero");
        return false;
    }
    *r = a.eff == E_I && b.eff == E_I ? ResI(Rem32(a.i, b.i)) : ResL(Rem64(AsInt64(a), AsInt64(b)));
    return true;
}

// and, or, xor: two bool items combine their truth values; a bool item with
// anything else is an execution error; numbers combine as integers.
template <typename Op>
bool LogicTyped(const Member& m, const Operand& a, const Operand& b, Result* r, VMRunContext* ctx, Op op)
{
    // Two bool items give a bool result from their truth values, so 2 and 1 count as true
    // together. A bool item paired with a number fails the IsNumeric test next.
    if (a.eff == E_B && b.eff == E_B) {
        *r = ResB(op(int64_t(a.i != 0), int64_t(b.i != 0)) != 0);
        return true;
    }
    if (!IsNumeric(a) || !IsNumeric(b))
        return ExecutionError(m, ctx);
    // With a double operand, both operands are taken as int64 and the integer result is returned
    // as a double. An int32 pair wraps the result back into 32 bits, though these three operations
    // never leave that range.
    if (a.eff == E_D || b.eff == E_D)
        *r = ResD(double(op(AsInt64(a), AsInt64(b))));
    else if (a.eff == E_I && b.eff == E_I)
        *r = ResI(Wrap32(op(int64_t(a.i), int64_t(b.i))));
    else
        *r = ResL(op(AsInt64(a), AsInt64(b)));
    return true;
}

// Shifts: the count is taken modulo 32 for 32-bit shifts, 64 for 64-bit ones.
template <bool Left>
bool ShiftTyped(const Member& m, const Operand& a, const Operand& b, Result* r, VMRunContext* ctx)
{
    if (!IsNumeric(a) || !IsNumeric(b))
        return ExecutionError(m, ctx);
    // The count is the right operand as an int64; only its low 5 or 6 bits are used.
    const int64_t count = AsInt64(b);
    auto shift32 = [count](int32_t x) {
        const uint32_t n = uint32_t(count) & 31;
        // A left shift runs on the unsigned bits, so shifting into the sign bit is defined: 1 <<
        // 31 gives INT32_MIN. A count of 33 shifts by 1.
        return Left ? int32_t(uint32_t(x) << n) : int32_t(x >> n);
    };
    auto shift64 = [count](int64_t x) {
        const uint32_t n = uint32_t(count) & 63;
        return Left ? int64_t(uint64_t(x) << n) : int64_t(x >> n);
    };
    // An int32 shifted by a double count still uses the 32-bit shift, but its result is returned
    // as a double. Any other pair with a double shifts in 64 bits.
    if (a.eff == E_I && b.eff == E_D)
        *r = ResD(double(shift32(a.i)));
    else if (a.eff == E_D || b.eff == E_D)
        *r = ResD(double(shift64(AsInt64(a))));
    else if (a.eff == E_I && b.eff == E_I)
        *r = ResI(shift32(a.i));
    else
        *r = ResL(shift64(AsInt64(a)));
    return true;
}

} // namespace

// ---- the plain paths for the run loop's fast operations ---------------------------------------------

uint8_t* VM_PlainAdd(uint32_t w, uint8_t* sp) { return PlainBinary<P_ADD>(VMI_Type1(w), VMI_Type2(w), sp); }
// A null from PlainBinary means the pair is not one it handles. The Do handlers below treat it
// that way and fall back to the general rules.
uint8_t* VM_PlainSub(uint32_t w, uint8_t* sp) { return PlainBinary<P_SUB>(VMI_Type1(w), VMI_Type2(w), sp); }
uint8_t* VM_PlainMul(uint32_t w, uint8_t* sp) { return PlainBinary<P_MUL>(VMI_Type1(w), VMI_Type2(w), sp); }
uint8_t* VM_PlainMod(uint32_t w, uint8_t* sp) { return PlainBinary<P_MOD>(VMI_Type1(w), VMI_Type2(w), sp); }

// ---- the two-operand handlers --------------------------------------------------------------------

uint8_t* DoAdd(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    // Mode 2 is the numeric rule and mode 1 the script-object rule. Any other mode tries the plain
    // path first, then string addition, then the typed rules.
    const uint32_t mode = VMI_Kind(w);
    if (mode != 1 && mode != 2) {
        if (uint8_t* out = PlainBinary<P_ADD>(VMI_Type1(w), VMI_Type2(w), sp))
            return out;
    }
    if (mode == 2) {
        static constexpr NumericTexts texts = {"could not find variable before '+'", "could not find variable after '+'",
                                               "Could not convert left-hand-side of add operator to a number # 2",
                                               "Could not convert right-hand-side of add operator to a number # 2"};
        return BinaryNumeric(texts, w, sp, [](double a, double b) { return a + b; });
    }
    if (mode == 1) {
        // Script-object addition: primitives, then concatenation when either
        // is a string, else numbers.
        ValueOperands o(w, sp);
        if (o.leftUnset) {
            ThrowReferenceError("could not find variable before '+' operator");
            return ValueFailed(o.end);
        }
        if (o.rightUnset) {
            ThrowReferenceError("could not find variable after '+' operator");
            return ValueFailed(o.end);
        }
        // The guards hold the references of both primitives, so they are released on every exit
        // below, including the concatenation path.
        ItemRelease primitives[2];
        RValue lp;
        RValue rp;
        SetUnset(&lp);
        SetUnset(&rp);
        int status = F_JS_ToPrimitive(&lp, o.left, -1);
        primitives[0].Take(lp);
        if (status != JS_DONE) {
            if (status != JS_EXCEPTION)
                RaiseJSError("Could not convert left-hand-side of add operator to a primitive");
            return ValueFailed(o.end);
        }
        status = F_JS_ToPrimitive(&rp, o.right, -1);
        primitives[1].Take(rp);
        if (status != JS_DONE) {
            if (status != JS_EXCEPTION)
                RaiseJSError("Could not convert right-hand-side of add operator to a primitive");
            return ValueFailed(o.end);
        }
        // Either primitive being a string chooses concatenation: 1 + "2" gives "12". Otherwise
        // both primitives become numbers.
        if (ValueKind(lp) == VALUE_STRING || ValueKind(rp) == VALUE_STRING) {
            ItemRelease texts[2];
            RValue ls;
            RValue rs;
            SetUnset(&ls);
            SetUnset(&rs);
            status = JS_ToString(&ls, lp);
            texts[0].Take(ls);
            // The right primitive is converted only when the left succeeded, so status always
            // holds the first failure.
            if (status == JS_DONE) {
                status = JS_ToString(&rs, rp);
                texts[1].Take(rs);
            }
            // The kind checks also catch a conversion that reported done but yielded something
            // other than a string.
            if (status != JS_DONE || ValueKind(ls) != VALUE_STRING || ValueKind(rs) != VALUE_STRING) {
                if (status != JS_EXCEPTION)
                    RaiseJSError("Could not convert left-hand-side of add operator to a primitive");
                return ValueFailed(o.end);
            }
            // The new string's reference passes into the stored value, while the guards release
            // the intermediate strings and primitives.
            RefString* s = Concat(ls.pRefString, rs.pRefString);
            RValue v = MakeValue(VALUE_STRING, 0);
            v.pRefString = s;
            StoreValue(o.end - 16, v);
            return o.end - 16;
        }
        double a = 0.0;
        double b = 0.0;
        status = ToDouble(lp, &a);
        if (status != JS_DONE) {
            if (status != JS_EXCEPTION)
                RaiseJSError("Could not convert left-hand-side of add operator to a number");
            return ValueFailed(o.end);
        }
        status = ToDouble(rp, &b);
        if (status != JS_DONE) {
            if (status != JS_EXCEPTION)
                RaiseJSError("Could not convert right-hand-side of add operator to a number");
            return ValueFailed(o.end);
        }
        StoreNumber(o.end - 16, a + b);
        return o.end - 16;
    }
    // A null from VM_AddStrings means not handled, and the pair goes on to the typed rules.
    if (uint8_t* out = VM_AddStrings(w, sp))
        return out;
    return BinaryTyped(kAdd, w, sp, ctx, AddTyped);
}

uint8_t* DoSub(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    // Only mode 1 selects the numeric rule. Every other mode tries the plain path, then the typed
    // rules.
    if (VMI_Kind(w) != 1) {
        if (uint8_t* out = PlainBinary<P_SUB>(VMI_Type1(w), VMI_Type2(w), sp))
            return out;
    } else {
        static constexpr NumericTexts texts = {
            "could not find variable before '-'", "could not find variable after '-'",
            "Could not convert left-hand-side of subtraction operator to a number",
            "Could not convert right-hand-side of subtraction operator to a number"};
        return BinaryNumeric(texts, w, sp, [](double a, double b) { return a - b; });
    }
    return BinaryTyped(kSub, w, sp, ctx, SubTyped);
}

uint8_t* DoMul(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    // The same mode split as sub: mode 1 is numeric, and every other mode tries the plain path
    // first.
    if (VMI_Kind(w) != 1) {
        if (uint8_t* out = PlainBinary<P_MUL>(VMI_Type1(w), VMI_Type2(w), sp))
            return out;
    } else {
        static constexpr NumericTexts texts = {"could not find lhs variable on multiply",
                                               "could not find lhs variable on multiply",
                                               "Could not convert left-hand-side of '*' operator to a number",
                                               "Could not convert right-hand-side of '*' operator to a number"};
        return BinaryNumeric(texts, w, sp, [](double a, double b) { return a * b; });
    }
    return BinaryTyped(kMul, w, sp, ctx, MulTyped);
}

uint8_t* DoDiv(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    // Div has no plain path. Mode 1 is the numeric rule, where a zero divisor yields an infinity
    // or NaN; every other mode goes straight to the typed rules.
    if (VMI_Kind(w) == 1) {
        static constexpr NumericTexts texts = {"could not find lhs variable on div", "could not find lhs variable on div",
                                               "Could not convert left-hand-side of '*' operator to a number",
                                               "Could not convert right-hand-side of '*' operator to a number"};
        return BinaryNumeric(texts, w, sp, [](double a, double b) { return a / b; });
    }
    return BinaryTyped(kDiv, w, sp, ctx, DivTyped);
}

uint8_t* DoRem(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    // Rem has neither a plain path nor a JS-style mode: every mode uses the typed rules.
    return BinaryTyped(kRem, w, sp, ctx, RemTyped);
}

uint8_t* DoMod(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    // In mode 1 the ECMAScript remainder applies, so 5 % 0 gives NaN rather than the
    // divide-by-zero error of the typed rules.
    if (VMI_Kind(w) != 1) {
        if (uint8_t* out = PlainBinary<P_MOD>(VMI_Type1(w), VMI_Type2(w), sp))
            return out;
    } else {
        static constexpr NumericTexts texts = {"could not find lhs variable on mod", "could not find lhs variable on mod",
                                               "Could not convert left-hand-side of '%' operator to a number",
                                               "Could not convert right-hand-side of '%' operator to a number"};
        return BinaryNumeric(texts, w, sp, JSRemainder);
    }
    return BinaryTyped(kMod, w, sp, ctx, ModTyped);
}

uint8_t* DoAnd(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    // For the logic and shift instructions, any nonzero mode selects the integer rule; only mode 0
    // uses the typed rules. The cast through int32 makes the result signed: 0xFFFFFFFF &
    // 0xFFFFFFFF stores -1.
    if (VMI_Kind(w) != 0) {
        static constexpr NumericTexts texts = {"could not find variable before '&'", "could not find variable after '&'",
                                               "DoAdd - could not convert lhs expr to a number",
                                               "DoAdd - could not convert rhs expr to a number"};
        return BinaryInteger(texts, w, sp, false, false,
                             [](uint32_t a, uint32_t b) { return double(int32_t(a & b)); });
    }
    return BinaryTyped(kAnd, w, sp, ctx, [](const Operand& a, const Operand& b, Result* r, VMRunContext* c) {
        return LogicTyped(kAnd, a, b, r, c, [](int64_t x, int64_t y) { return x & y; });
    });
}

uint8_t* DoOr(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    // The same split as and: a nonzero mode is the JS integer rule, and mode 0 is the typed rule
    // on bools or numbers.
    if (VMI_Kind(w) != 0) {
        static constexpr NumericTexts texts = {"could not find variable before '|'", "could not find variable after '|'",
                                               "DoOr - could not convert lhs expr to a number",
                                               "DoOr - could not convert rhs expr to a number"};
        return BinaryInteger(texts, w, sp, false, false,
                             [](uint32_t a, uint32_t b) { return double(int32_t(a | b)); });
    }
    return BinaryTyped(kOr, w, sp, ctx, [](const Operand& a, const Operand& b, Result* r, VMRunContext* c) {
        return LogicTyped(kOr, a, b, r, c, [](int64_t x, int64_t y) { return x | y; });
    });
}

uint8_t* DoXor(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    // The same split as and: a nonzero mode is the JS integer rule, and mode 0 is the typed rule
    // on bools or numbers.
    if (VMI_Kind(w) != 0) {
        static constexpr NumericTexts texts = {"could not find variable before '^'", "could not find variable after '^'",
                                               "DoXor - could not convert lhs expr to a number",
                                               "DoXor - could not convert rhs expr to a number"};
        return BinaryInteger(texts, w, sp, false, false,
                             [](uint32_t a, uint32_t b) { return double(int32_t(a ^ b)); });
    }
    return BinaryTyped(kXor, w, sp, ctx, [](const Operand& a, const Operand& b, Result* r, VMRunContext* c) {
        return LogicTyped(kXor, a, b, r, c, [](int64_t x, int64_t y) { return x ^ y; });
    });
}

uint8_t* DoShl(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    // The JS-style count is masked to 5 bits, so 1 << 33 gives 2, and 1 << 31 gives -2147483648
    // after the signed cast.
    if (VMI_Kind(w) != 0) {
        static constexpr NumericTexts texts = {"could not find variable before '<<'",
                                               "could not find variable after '<<'",
                                               "DoOr - could not convert lhs expr to a number",
                                               "DoOr - could not convert rhs expr to a number"};
        return BinaryInteger(texts, w, sp, false, false,
                             [](uint32_t a, uint32_t b) { return double(int32_t(a << (b & 31))); });
    }
    return BinaryTyped(kShl, w, sp, ctx, [](const Operand& a, const Operand& b, Result* r, VMRunContext* c) {
        return ShiftTyped<true>(kShl, a, b, r, c);
    });
}

uint8_t* DoShr(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    if (VMI_Kind(w) != 0) {
        // Bit 15 of the word chooses. When it is clear, the shift is signed, with the left read
        // through JS_ToInt32. When it is set, the shift is unsigned on both sides: -8 >> 1 gives
        // -4, while the unsigned form gives 2147483644.
        if ((w & 0x8000u) == 0) {
            static constexpr NumericTexts texts = {"could not find variable before '>>'",
                                                   "could not find variable after '>>'",
                                                   "DoOr - could not convert lhs expr to a number #1",
                                                   "DoOr - could not convert rhs expr to a number #1"};
            return BinaryInteger(texts, w, sp, false, true,
                                 [](uint32_t a, uint32_t b) { return double(int32_t(a) >> (b & 31)); });
        }
        static constexpr NumericTexts texts = {"could not find variable before '>>'",
                                               "could not find variable after '>>'",
                                               "DoOr - could not convert lhs expr to a number #2",
                                               "DoOr - could not convert rhs expr to a number #2"};
        return BinaryInteger(texts, w, sp, true, true, [](uint32_t a, uint32_t b) { return double(a >> (b & 31)); });
    }
    return BinaryTyped(kShr, w, sp, ctx, [](const Operand& a, const Operand& b, Result* r, VMRunContext* c) {
        return ShiftTyped<false>(kShr, a, b, r, c);
    });
}

// ---- neg and not --------------------------------------------------------------------------------------

namespace {

// A string operand of neg or not parsed as a double; raises the member's
// texts when nothing parses.
bool ParseUnary(const char* name, RefString* header, double* out, VMRunContext* ctx)
{
    // On failure, the VM text is built from name, so DoNeg reports "DoNeg :: Execution Engine -
    // Cannot operate on string type".
    const char* text = RefString_Text(header);
    bool failed = false;
    *out = StrToReal(text, &failed);
    if (!failed)
        return true;
    RaiseRuntimeError("unable to convert string \"%s\" to float", text);
    RaiseVMError(ctx, "%s :: Execution Engine - Cannot operate on string type", name);
    return false;
}

// The JS-style forms of neg and not read the item as a value.
struct UnaryValue {
    // The item read as a value, with the same release rule as ValueOperands: only reference kinds
    // and pointers are taken by the guard.
    RValue v;
    ItemRelease release;
    // One past the source item; the 16-byte result or fallback ends here.
    uint8_t* end;
    bool unset;
    UnaryValue(uint32_t w, uint8_t* sp)
    {
        const uint32_t t = VMI_Type1(w);
        end = const_cast<uint8_t*>(ItemToValue(&v, t, sp));
        if (IsRefKind(v.kind) || ValueKind(v) == VALUE_PTR)
            release.Take(v);
        unset = t == VMT_VAR && ValueKind(v) == VALUE_UNSET;
    }
};

// Complements the double taken as an int64 and returns the result as a double, so for an integral
// value n it gives -n-1.
inline double NotDouble(double d) { return double(~Truncate64(d)); }

} // namespace

uint8_t* DoNeg(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    // Modes 1 and 2 read the item as a value and store a 16-byte number. Other modes work on the
    // declared type, mostly in place.
    const uint32_t mode = VMI_Kind(w);
    if (mode == 1 || mode == 2) {
        UnaryValue u(w, sp);
        if (u.unset) {
            ThrowReferenceError(mode == 1 ? "could not find lhs variable in unary-"
                                          : "could not find lhs variable in unary - #2");
            return ValueFailed(u.end);
        }
        double d = 0.0;
        const int status = ToDouble(u.v, &d);
        if (status != JS_DONE) {
            if (status != JS_EXCEPTION)
                RaiseJSError("Unary - could not convert expr to a number");
            return ValueFailed(u.end);
        }
        // Negating a NaN would only flip its sign bit, so mode 1 stores StoredNaN instead.
        StoreNumber(u.end - 16, mode == 2 ? d : (std::isnan(d) ? StoredNaN() : -d));
        return u.end - 16;
    }
    switch (VMI_Type1(w)) {
    case VMT_DOUBLE:
        StoreF64(sp, -LoadF64(sp));
        return sp;
    case VMT_FLOAT:
        StoreF32(sp, -LoadF32(sp));
        return sp;
    // A bool item is negated as an int32 and stays a bool item, so true (1) becomes -1.
    case VMT_INT:
    case VMT_BOOL:
        // Negation goes through wrapped subtraction, so INT32_MIN stays INT32_MIN.
        StoreI32(sp, Sub32(0, Bytes_LoadI32(sp)));
        return sp;
    case VMT_LONG:
        StoreI64(sp, Sub64(0, LoadI64(sp)));
        return sp;
    // The 8-byte string item becomes a 16-byte number, so the returned sp is 8 lower. The guard
    // releases the string.
    case VMT_STRING: {
        ItemRelease release;
        release.string = LoadString(sp);
        double d = 0.0;
        if (!ParseUnary("DoNeg", release.string, &d, ctx))
            return ValueFailed(sp + 8);
        StoreNumber(sp - 8, -d);
        return sp - 8;
    }
    case VMT_VAR: {
        RValue v = LoadValue(sp);
        switch (ValueKind(v)) {
        case VALUE_REAL:
        // A bool value keeps its kind while val is negated, so true becomes a VALUE_BOOL holding
        // -1.0.
        case VALUE_BOOL:
            v.val = -v.val;
            break;
        case VALUE_INT32:
            v.v32 = Sub32(0, v.v32);
            break;
        case VALUE_INT64:
            v.v64 = Sub64(0, v.v64);
            break;
        case VALUE_STRING: {
            ItemRelease release;
            release.Take(v);
            double d = 0.0;
            if (!ParseUnary("DoNeg", v.pRefString, &d, ctx))
                return ValueFailed(sp + 16);
            // The guard releases the old string, and the slot now holds a plain number value.
            v = NumberValue(-d);
            break;
        }
        case VALUE_ARRAY:
            // These errors return sp with the value unchanged, so the stack keeps its shape if the
            // raise returns.
            RaiseVMError(ctx, "DoNeg :1: illegal array use");
            return sp;
        case VALUE_PTR:
            RaiseVMError(ctx, "DoNeg :1: illegal pointer use");
            return sp;
        case VALUE_UNDEFINED:
            RaiseVMError(ctx, "DoNeg :1: undefined value");
            return sp;
        default:
            RaiseVMError(ctx, "DoNeg :1: Malformed variable");
            return sp;
        }
        StoreValue(sp, v);
        return sp;
    }
    default:
        RaiseVMError(ctx, "DoNeg :1: Malformed variable");
        return sp;
    }
}

uint8_t* DoNot(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    const uint32_t mode = VMI_Kind(w);
    // Mode 1 is logical not and always yields a 4-byte bool item. Mode 2 is the JS bitwise
    // complement and yields a value.
    if (mode == 1) {
        UnaryValue u(w, sp);
        if (u.unset) {
            ThrowReferenceError("could not find lhs variable in logical not");
            // The fallback is a bool item, matching the 4-byte result this mode always leaves.
            return LeaveFallback(VMT_BOOL, u.end);
        }
        // The JS truth is inverted: 0 for a truthy value and 1 for a falsy one.
        StoreI32(u.end - 4, JS_ToBoolean(u.v) ? 0 : 1);
        return u.end - 4;
    }
    if (mode == 2) {
        UnaryValue u(w, sp);
        if (u.unset) {
            ThrowReferenceError("could not find lhs variable in binary not");
            return ValueFailed(u.end);
        }
        uint32_t bits = 0;
        const int status = ToInt32Bits(u.v, false, &bits);
        if (status != JS_DONE) {
            if (status != JS_EXCEPTION)
                RaiseJSError("Unary ~ could not convert expr to a number");
            return ValueFailed(u.end);
        }
        // The complement is read as signed, so ~5 gives -6.
        StoreNumber(u.end - 16, double(int32_t(~bits)));
        return u.end - 16;
    }
    switch (VMI_Type1(w)) {
    case VMT_DOUBLE:
        StoreF64(sp, NotDouble(LoadF64(sp)));
        return sp;
    case VMT_FLOAT:
        // A float is complemented through Truncate32 and stored back as a float in place.
        StoreF32(sp, float(~Truncate32(LoadF32(sp))));
        return sp;
    case VMT_INT:
        StoreI32(sp, ~Bytes_LoadI32(sp));
        return sp;
    case VMT_LONG:
        StoreI64(sp, ~LoadI64(sp));
        return sp;
    case VMT_BOOL:
        // Any nonzero bool item counts as true, so both 1 and 2 become 0, and 0 becomes 1.
        StoreI32(sp, Bytes_LoadI32(sp) == 0 ? 1 : 0);
        return sp;
    case VMT_STRING: {
        ItemRelease release;
        release.string = LoadString(sp);
        double d = 0.0;
        if (!ParseUnary("DoNot", release.string, &d, ctx))
            return ValueFailed(sp + 8);
        // As with neg, the 8-byte string item is replaced by a 16-byte number, so sp moves down 8.
        StoreNumber(sp - 8, NotDouble(d));
        return sp - 8;
    }
    case VMT_VAR: {
        RValue v = LoadValue(sp);
        switch (ValueKind(v)) {
        case VALUE_REAL:
        case VALUE_BOOL:
            v.val = NotDouble(v.val);
            break;
        case VALUE_INT32:
            v.v32 = ~v.v32;
            break;
        case VALUE_INT64:
            v.v64 = ~v.v64;
            break;
        case VALUE_STRING: {
            ItemRelease release;
            release.Take(v);
            double d = 0.0;
            if (!ParseUnary("DoNot", v.pRefString, &d, ctx))
                return ValueFailed(sp + 16);
            v = NumberValue(NotDouble(d));
            break;
        }
        case VALUE_ARRAY:
            RaiseVMError(ctx, "DoNot :: illegal array use");
            return sp;
        default:
            RaiseVMError(ctx, "DoNot :: Malformed variable");
            return sp;
        }
        StoreValue(sp, v);
        return sp;
    }
    default:
        RaiseVMError(ctx, "DoNot :: Malformed variable");
        return sp;
    }
}

// ---- conv ---------------------------------------------------------------------------------------------

namespace {

// The source of a typed conversion, resolved: its type code (d, f, i, l, b,
// s) and payload; undefinedOrNull for an undefined or null value.
struct ConvSource {
    // type is limited to the six listed codes after resolution. A ".v" source is folded into one
    // of them by its kind.
    uint32_t type = VMT_DOUBLE;
    double d = 0.0;
    float f = 0.0f;
    int32_t i = 0;
    int64_t l = 0;
    RefString* s = nullptr;
    // Also set when a ".v" kind raised an error. For a non-bool target, the source is then
    // replaced by a zero double.
    bool undefinedOrNull = false;
};

RefString* FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 63 characters is cut by vsnprintf, which always terminates the buffer. The
// text is then copied into a new string.
RefString* FormatString(const char* format, ...)
{
    char text[64];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return RefString_Create(text);
}

} // namespace

uint8_t* DoConvIntToValue(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    // The 4-byte int32 item becomes a 16-byte number that ends where it ended, so the returned sp
    // is 12 lower.
    const int32_t i = Bytes_LoadI32(sp);
    StoreNumber(sp - 12, double(i));
    return sp - 12;
}

uint8_t* DoConv(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    // Bit 0 of the mode converts any item to a bool by JS truth. Bit 1, checked only when bit 0 is
    // clear, converts to a number value. Otherwise the typed conversion runs from Type1 to Type2.
    const uint32_t mode = VMI_Kind(w);
    const uint32_t from = VMI_Type1(w);
    const uint32_t to = VMI_Type2(w);
    if ((mode & 1) != 0) {
        UnaryValue u(w, sp);
        if (u.unset) {
            ThrowReferenceError("could not find lhs variable on conv");
            // The error may return (no exception yet): the result item,
            // false, keeps the stack balanced.
            StoreI32(u.end - 4, 0);
            return u.end - 4;
        }
        // JS truth, not inverted: a truthy value gives 1.
        StoreI32(u.end - 4, JS_ToBoolean(u.v) ? 1 : 0);
        return u.end - 4;
    }
    if ((mode & 2) != 0) {
        UnaryValue u(w, sp);
        double d = 0.0;
        const int status = ToDouble(u.v, &d);
        if (status != JS_DONE) {
            if (status != JS_EXCEPTION)
                RaiseJSError("DoConv - could not convert expr to a number");
            // The error may return: a NaN result keeps the stack balanced.
            d = std::numeric_limits<double>::quiet_NaN();
        }
        StoreNumber(u.end - 16, d);
        return u.end - 16;
    }

    // Types past VMT_STRING, such as the undefined type, have no typed conversion, and the stack
    // is returned unchanged.
    if (from > VMT_STRING || to > VMT_STRING) {
        RaiseVMError(ctx, "DoConv :: Execution Error");
        return sp;
    }
    if (to == VMT_VAR && (from == VMT_DOUBLE || from == VMT_STRING)) {
        // A double or string item made a value (the string moves in with
        // its reference), as the general rules below do.
        RValue v;
        if (from == VMT_DOUBLE) {
            v = NumberValue(LoadF64(sp));
        } else {
            v = MakeValue(VALUE_STRING, 0);
            v.pRefString = LoadString(sp);
        }
        // An 8-byte item becomes a 16-byte value, so the result starts 8 below sp.
        StoreValue(sp - 8, v);
        return sp - 8;
    }
    if (from == VMT_VAR && to == VMT_INT) {
        // A number (or bool) value to an int32 item, as in an array index:
        // the truncation below, without the general source record.
        uint32_t kind;
        // The kind word is read straight from the stack item and masked of its flag bits. Any kind
        // other than real or bool falls through to the general path.
        memcpy(&kind, sp + offsetof(RValue, kind), 4);
        kind &= KIND_MASK;
        if (kind == VALUE_REAL || kind == VALUE_BOOL) {
            // The 16-byte value shrinks to a 4-byte item at its end, so sp moves up 12.
            StoreI32(sp + 12, Truncate32(LoadF64(sp)));
            return sp + 12;
        }
    }
    // The source's end anchors the result, which is written backwards from here.
    uint8_t* const end = sp + ItemSize(from);
    ItemRelease release;
    ConvSource src;
    switch (from) {
    case VMT_DOUBLE: src.type = VMT_DOUBLE; src.d = LoadF64(sp); break;
    case VMT_FLOAT: src.type = VMT_FLOAT; src.f = LoadF32(sp); break;
    case VMT_INT: src.type = VMT_INT; src.i = Bytes_LoadI32(sp); break;
    case VMT_LONG: src.type = VMT_LONG; src.l = LoadI64(sp); break;
    case VMT_BOOL: src.type = VMT_BOOL; src.i = Bytes_LoadI32(sp); break;
    case VMT_STRING:
        src.type = VMT_STRING;
        src.s = release.string = LoadString(sp);
        break;
    default: {  // ".v": resolved by its kind
        const RValue v = LoadValue(sp);
        release.Take(v);
        switch (ValueKind(v)) {
        case VALUE_REAL:
        case VALUE_BOOL: src.type = VMT_DOUBLE; src.d = v.val; break;
        case VALUE_STRING: src.type = VMT_STRING; src.s = v.pRefString; break;
        case VALUE_INT32:
        // A reference kind is read as an int32 from v32, while pointer and object kinds are read
        // as int64 from v64.
        case VALUE_REF: src.type = VMT_INT; src.i = v.v32; break;
        case VALUE_INT64:
        case VALUE_PTR:
        case VALUE_OBJECT: src.type = VMT_LONG; src.l = v.v64; break;
        case VALUE_UNDEFINED:
        case VALUE_NULL:
            // Undefined or null converts to false without an error; any other target raises an
            // error first.
            if (to != VMT_BOOL)
                RaiseVMError(ctx, "DoConv :1: illegal undefined/null use");
            src.undefinedOrNull = true;
            break;
        case VALUE_ARRAY:
            RaiseVMError(ctx, "DoConv :1: illegal array use");
            src.undefinedOrNull = true;
            break;
        case VALUE_UNSET:
            RaiseVMError(ctx, "DoConv :1: Could not find variable");
            src.undefinedOrNull = true;
            break;
        default:
            RaiseVMError(ctx, "DoConv :1: Malformed variable");
            src.undefinedOrNull = true;
            break;
        }
        // An error that returned (no exception yet) converts a zero, so
        // that the result item is there and the stack stays balanced.
        if (src.undefinedOrNull && to != VMT_BOOL) {
            src.type = VMT_DOUBLE;
            src.d = 0.0;
        }
        break;
    }
    }

    // The result ends where the source ended: a double converted to an int leaves sp 4 higher.
    uint8_t* const out = end - ItemSize(to);
    const char* text = src.type == VMT_STRING ? RefString_Text(src.s) : nullptr;
    // A text that does not parse is reported; should the report return (no
    // exception yet), the item still gets what the parse gave, so that the
    // stack stays balanced.
    bool failed = false;
    switch (to) {
    case VMT_DOUBLE: {
        double d = 0.0;
        switch (src.type) {
        case VMT_DOUBLE: d = src.d; break;
        // A float item becomes a double through an int32: 2.75 gives 2 (a
        // float converted to a value keeps its fraction).
        case VMT_FLOAT: d = double(Truncate32(double(src.f))); break;
        case VMT_INT: d = double(src.i); break;
        case VMT_LONG: d = double(src.l); break;
        case VMT_BOOL: d = src.i != 0 ? 1.0 : 0.0; break;
        default:
            d = StrToRealChecked(text, true, &failed);
            break;
        }
        StoreF64(out, d);
        return out;
    }
    case VMT_FLOAT: {
        float f = 0.0f;
        switch (src.type) {
        case VMT_DOUBLE: f = float(src.d); break;
        case VMT_FLOAT: f = src.f; break;
        case VMT_INT: f = float(src.i); break;
        case VMT_LONG: f = float(src.l); break;
        case VMT_BOOL: f = src.i != 0 ? 1.0f : 0.0f; break;
        default:
            f = float(StrToRealChecked(text, true, &failed));
            break;
        }
        StoreF32(out, f);
        return out;
    }
    case VMT_INT: {
        int32_t i = 0;
        switch (src.type) {
        case VMT_DOUBLE: i = Truncate32(src.d); break;
        case VMT_FLOAT: i = Truncate32(double(src.f)); break;
        case VMT_INT: i = src.i; break;
        case VMT_LONG: i = Wrap32(src.l); break;
        case VMT_BOOL: i = src.i != 0 ? 1 : 0; break;
        default:
            i = Wrap32(StrToInt64Checked(text, true, &failed));
            break;
        }
        StoreI32(out, i);
        return out;
    }
    case VMT_LONG: {
        int64_t l = 0;
        switch (src.type) {
        case VMT_DOUBLE: l = Truncate64(src.d); break;
        case VMT_FLOAT: l = Truncate64(double(src.f)); break;
        case VMT_INT: l = src.i; break;
        case VMT_LONG: l = src.l; break;
        case VMT_BOOL: l = src.i != 0 ? 1 : 0; break;
        default:
            l = StrToInt64Checked(text, true, &failed);
            break;
        }
        StoreI64(out, l);
        return out;
    }
    case VMT_BOOL: {
        bool b = false;
        if (src.undefinedOrNull) {
            b = false;
        } else {
            switch (src.type) {
            // A double or float counts as true only above 0.5, so 0.5 is false and 0.6 true.
            // Integers must be positive, so -1 is false.
            case VMT_DOUBLE: b = src.d > 0.5; break;
            case VMT_FLOAT: b = src.f > 0.5f; break;
            case VMT_INT: b = src.i > 0; break;
            case VMT_LONG: b = src.l > 0; break;
            case VMT_BOOL: b = src.i != 0; break;
            default:
                // Not parsing is reported; the result is then false.
                b = StrToBoolChecked(text, true, &failed);
                break;
            }
        }
        StoreI32(out, b ? 1 : 0);
        return out;
    }
    case VMT_VAR: {
        RValue v;
        switch (src.type) {
        case VMT_DOUBLE: v = NumberValue(src.d); break;
        case VMT_FLOAT: v = NumberValue(double(src.f)); break;
        case VMT_INT: v = NumberValue(double(src.i)); break;
        // A long becomes an int64 value and keeps its full precision, unlike int and float, which
        // become number values.
        case VMT_LONG: v = MakeValue(VALUE_INT64, src.l); break;
        case VMT_BOOL:
            v = NumberValue(src.i != 0 ? 1.0 : 0.0);
            // A bool item becomes a VALUE_BOOL holding 1.0 or 0.0, the form the arithmetic rules
            // read back as a double.
            v.kind = VALUE_BOOL;
            break;
        default:
            // The string moves into the value with its reference.
            v = MakeValue(VALUE_STRING, 0);
            v.pRefString = src.s;
            // Keep tells the guard not to release the string, because its reference now belongs to
            // the stored value.
            release.Keep();
            break;
        }
        StoreValue(out, v);
        return out;
    }
    case VMT_STRING:
    default: {
        RefString* s = nullptr;
        switch (src.type) {
        // %g keeps six significant digits, so 1234567.0 becomes "1.23457e+06" and 0.5 becomes
        // "0.5".
        case VMT_DOUBLE: s = FormatString("%g", src.d); break;
        case VMT_FLOAT: s = FormatString("%g", double(src.f)); break;
        case VMT_INT: s = FormatString("%d", src.i); break;
        case VMT_LONG: s = FormatString("%" PRId64, src.l); break;
        case VMT_BOOL: s = RefString_Create(src.i != 0 ? "true" : "false"); break;
        default:
            s = src.s;
            // A string to string conversion passes the same reference through, and Keep stops the
            // guard from releasing it.
            release.Keep();
            break;
        }
        StoreString(out, s);
        return out;
    }
    }
}
