// The comparison instruction set and the branches b, bt and bf.
//
// set compares its two top items (right on top, left below) and leaves a
// bool item. Kinds 1-6 use the typed rules: numbers compare through a
// difference held against the epsilon, so that 0.1 + 0.2 equals 0.3; kinds
// 7-15 the script-object rules of the JS-style conversions.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Main_Entries.h"
#include "script/JS_Convert.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Exec_Items.h"
#include "vm/VM_Exec_Plain.h"

using namespace vmitem;
using vmplain::DoubleDifference;
using vmplain::Holds;
using vmplain::IntegerDifference;

// Implements the comparison instruction and the three branches over a byte stack whose top item
// sits at sp. DoSet decodes a kind and two item types from the instruction word. Plain typed cases
// go to vmplain::PlainSet first. Script kinds are turned into RValues and judged by CompareScript.
// Everything else is read into CmpOperands and judged by CompareTyped. Either way, both items are
// replaced by one 4-byte result at end - 4. The branches pop that result and jump through Jump,
// which checks the target against the code's instruction index. Typed comparisons and PlainSet
// share the tolerance g_MathEpsilon, which Math_SetEpsilon changes.
double g_MathEpsilon = 0.00001;

bool Math_SetEpsilon(double epsilon)
{
    // The negated test also refuses NaN, since every comparison with NaN is false; 1.0 or -0.5 are
    // refused as well and leave the old epsilon in place.
    if (!(epsilon >= 0.0 && epsilon < 1.0))
        return false;
    // The epsilon stays positive: a tolerance of 0 is kept as 1e-11.
    g_MathEpsilon = epsilon == 0.0 ? 1e-11 : epsilon;
    return true;
}

double Math_GetEpsilon()
{
    return g_MathEpsilon;
}

namespace {

// Effective operand types of the typed comparisons.
enum CmpType : uint8_t {
    C_D,   // double (float items, number and bool values)
    C_I,   // int32 (and ref values)
    C_L,   // int64
    C_B,   // bool item
    C_S,   // string
    C_ID,  // identity: array, pointer or struct, by address
    C_U,   // undefined
};

// One side of a typed comparison. type selects which of d, l or s is meaningful, and isArray only
// marks arrays so CompareTyped can refuse to order them.
struct CmpOperand {
    uint8_t type = C_D;
    bool isArray = false;
    double d = 0.0;
    int64_t l = 0;         // C_I, C_L, C_B, and the address of C_ID
    // Not owned here: ReadCompared also hands the string to the caller's ItemRelease, which holds
    // it for the whole instruction.
    RefString* s = nullptr;
};

// Relies on the enum order: C_D, C_I and C_L are the first three values, so <= C_L picks exactly
// the numeric types, and reordering the enum would change it.
inline bool IsNumber(const CmpOperand& o) { return o.type <= C_L; }
// Bool items count as integers, so a bool against an int takes IntegerDifference rather than the
// truncated double path.
inline bool IsInteger(const CmpOperand& o) { return o.type == C_I || o.type == C_L || o.type == C_B; }
// Integer types pass through double here, so int64 values beyond 2^53 may lose precision.
inline double AsDouble(const CmpOperand& o) { return o.type == C_D ? o.d : double(o.l); }

// Side 0 is the right (top) item and side 1 the left. The false return lets callers write return
// MalformedSide(...).
bool MalformedSide(int side, VMRunContext* ctx)
{
    RaiseVMError(ctx, side == 0 ? "DoSet :1: Malformed variable" : "DoSet :2: Malformed variable");
    return false;
}

// A bool stored in a VMT_VAR reads as C_D, while a bool item reads as C_B, and the two take
// different branches in CompareTyped.
bool ReadCompared(int side, uint32_t type, const uint8_t* at, ItemRelease* release, CmpOperand* out,
                  VMRunContext* ctx)
{
    switch (type) {
    case VMT_DOUBLE:
        out->type = C_D;
        out->d = LoadF64(at);
        return true;
    case VMT_FLOAT:
        out->type = C_D;
        out->d = LoadF32(at);
        return true;
    case VMT_INT:
        out->type = C_I;
        out->l = Bytes_LoadI32(at);
        return true;
    case VMT_LONG:
        out->type = C_L;
        out->l = LoadI64(at);
        return true;
    case VMT_BOOL:
        out->type = C_B;
        out->l = Bytes_LoadI32(at);
        return true;
    case VMT_STRING:
        out->type = C_S;
        out->s = release->string = LoadString(at);
        return true;
    case VMT_UNDEF:
        out->type = C_U;
        return true;
    case VMT_VAR: {
        const RValue v = LoadValue(at);
        release->Take(v);
        switch (ValueKind(v)) {
        case VALUE_REAL:
        case VALUE_BOOL:
            out->type = C_D;
            out->d = v.val;
            return true;
        case VALUE_INT32:
        case VALUE_REF:
            out->type = C_I;
            out->l = v.v32;
            return true;
        case VALUE_INT64:
            out->type = C_L;
            out->l = v.v64;
            return true;
        case VALUE_STRING:
            out->type = C_S;
            out->s = v.pRefString;
            return true;
        // Arrays share the identity path with pointers and objects, compared by their 64-bit
        // payload, but keep the flag that forbids ordering them.
        case VALUE_ARRAY:
            out->isArray = true;
            [[fallthrough]];
        case VALUE_PTR:
        case VALUE_OBJECT:
            out->type = C_ID;
            out->l = v.v64;
            return true;
        case VALUE_UNDEFINED:
            out->type = C_U;
            return true;
        default:
            return MalformedSide(side, ctx);
        }
    }
    default:
        return MalformedSide(side, ctx);
    }
}

// Two non-double sides (int32, int64 or bool) subtract exactly as integers, so the epsilon only
// applies when at least one side is a double.
double NumberDifference(const CmpOperand& a, const CmpOperand& b, double e)
{
    if (a.type != C_D && b.type != C_D)
        return IntegerDifference(a.l, b.l);
    return DoubleDifference(AsDouble(a), AsDouble(b), e);
}

// A text that does not parse: equal is false, not equal true, any order an
// error.
bool Unparsed(uint32_t kind, const char* format, const char* text, bool* result)
{
    if (kind == VMCMP_EQ || kind == VMCMP_NE) {
        *result = kind == VMCMP_NE;
        return true;
    }
    RaiseRuntimeError(format, text);
    return false;
}

// The typed comparison; false when an error ended the instruction.
bool CompareTyped(uint32_t kind, CmpOperand a, CmpOperand b, bool* result, VMRunContext* ctx)
{
    // Read once, so the difference and Holds use the same tolerance even if Math_SetEpsilon is
    // called meanwhile.
    const double e = g_MathEpsilon;
    // Arrays may be tested for equality by identity, but any ordering of them is an error.
    if ((a.isArray || b.isArray) && kind != VMCMP_EQ && kind != VMCMP_NE) {
        RaiseVMError(ctx, "illegal array use");
        return false;
    }
    // A string against a number or a bool is read as one first.
    if ((a.type == C_S) != (b.type == C_S)) {
        // a and b are by-value copies, so rewriting the string side in place leaves the caller's
        // operands untouched.
        CmpOperand& str = a.type == C_S ? a : b;
        const CmpOperand& other = a.type == C_S ? b : a;
        const char* text = RefString_Text(str.s);
        bool failed = false;
        // Against an identity or undefined operand no branch applies, the string stays C_S, and
        // the pair ends in the mixed-type else below.
        if (other.type == C_D) {
            str.d = StrToReal(text, &failed);
            str.type = C_D;
            if (failed)
                return Unparsed(kind, "unable to convert string \"%s\" to float", text, result);
        } else if (other.type == C_I || other.type == C_L) {
            // Text is parsed as int64 even against an int32, e.g. "5" against int 5 becomes C_L 5
            // and goes through IntegerDifference.
            str.l = StrToInt64(text, &failed);
            str.type = C_L;
            if (failed)
                return Unparsed(kind, "unable to convert string \"%s\" to int64", text, result);
        } else if (other.type == C_B) {
            str.l = StrToBool(text, &failed) ? 1 : 0;
            str.type = C_B;
            if (failed)
                return Unparsed(kind, "unable to convert string \"%s\" to bool", text, result);
        }
    }

    // d carries the sign of left minus right; strings give exactly -1, 0 or 1.
    double d;
    if (IsNumber(a) && IsNumber(b)) {
        d = NumberDifference(a, b, e);
    } else if (a.type == C_B && b.type == C_B) {
        d = IntegerDifference(a.l, b.l);
    } else if ((a.type == C_B && IsNumber(b)) || (IsNumber(a) && b.type == C_B)) {
        // A bool against a number: the difference truncated to an integer.
        d = IsInteger(a) && IsInteger(b) ? IntegerDifference(a.l, b.l) : std::trunc(AsDouble(a) - AsDouble(b));
    } else if (a.type == C_S && b.type == C_S) {
        // A missing text equals the empty text and differs from any other.
        const bool missingA = a.s == nullptr || a.s->text == nullptr;
        const bool missingB = b.s == nullptr || b.s->text == nullptr;
        int r;
        if (missingA || missingB)
            r = RefString_Text(a.s)[0] == '\0' && RefString_Text(b.s)[0] == '\0' ? 0 : 1;
        else
            r = strcmp(a.s->text, b.s->text);
        d = r < 0 ? -1.0 : (r > 0 ? 1.0 : 0.0);
    } else if (a.type == C_ID && b.type == C_ID) {
        // By address: two distinct objects with equal contents still differ.
        d = IntegerDifference(a.l, b.l);
    } else if (a.type == C_U && b.type == C_U) {
        d = 0.0;
    } else {
        *result = kind == VMCMP_NE;
        return true;
    }
    *result = Holds(kind, d, e);
    return true;
}

// Walks the prototype chain from object. A member whose value is VALUE_UNSET counts as absent, and
// the walk stops after 4096 links.
bool DefaultHasProperty(VXObjectBase* object, const char* name)
{
    // A prototype chain is short; the bound keeps a cycle from hanging.
    int steps = 0;
    for (VXObjectBase* o = object; o != nullptr && steps < 4096; o = o->m_prototype, ++steps) {
        const RValue* cell = o->FindMember(name);
        if (cell != nullptr && ValueKind(*cell) != VALUE_UNSET)
            return true;
    }
    return false;
}

// The script-object kinds 7-15. Returns false when the instruction ended
// without a result (an error, or a pending script exception).
bool CompareScript(uint32_t kind, const RValue& left, const RValue& right, bool leftUnset, bool rightUnset,
                   bool* result)
{
    // Every ordering becomes one less-than call. GT swaps the operands, LE asks right < left and
    // negates, GE asks left < right and negates. A result that is not a real makes all four false.
    if (kind >= VMCMP_JS_LT && kind <= VMCMP_JS_GE) {
        if (leftUnset || rightUnset) {
            ThrowReferenceError("could not find lhs variable on assignment");
            return false;
        }
        RValue r;
        SetUnset(&r);
        int status;
        switch (kind) {
        case VMCMP_JS_LT: status = JS_Compare(&r, left, right, true); break;
        case VMCMP_JS_GT: status = JS_Compare(&r, right, left, true); break;
        case VMCMP_JS_LE: status = JS_Compare(&r, right, left, false); break;
        default: status = JS_Compare(&r, left, right, true); break;
        }
        const bool defined = status == JS_DONE && ValueKind(r) == VALUE_REAL;
        const bool less = defined && r.val != 0.0;
        // Released before the exception check so r does not leak on either path.
        ReleaseValue(&r);
        if (status == JS_EXCEPTION)
            return false;
        *result = (kind == VMCMP_JS_LT || kind == VMCMP_JS_GT) ? less : (defined && !less);
        return true;
    }
    if (kind == VMCMP_IN) {
        if (leftUnset) {
            ThrowReferenceError("could not find variable before 'in'");
            return false;
        }
        if (rightUnset) {
            ThrowReferenceError("could not find variable after 'in'");
            return false;
        }
        if (ValueKind(right) != VALUE_OBJECT || right.pObj == nullptr) {
            RaiseJSError("right-hand side of in operator must be an object");
            return false;
        }
        RValue name;
        SetUnset(&name);
        const int status = JS_ToString(&name, left);
        ItemRelease release;
        // The ItemRelease frees name on every return below, including the failure returns.
        release.Take(name);
        if (status != JS_DONE || ValueKind(name) != VALUE_STRING) {
            // When JS_ToString already raised an exception, no second error is added.
            if (status != JS_EXCEPTION)
                RaiseJSError("could not convert left-hand side of in operator to a string");
            return false;
        }
        const char* text = RefString_Text(name.pRefString);
        *result = g_VMHooks.hasProperty != nullptr ? g_VMHooks.hasProperty(right.pObj, text)
                                                   : DefaultHasProperty(right.pObj, text);
        return true;
    }
    if (kind == VMCMP_LOOSE_EQ || kind == VMCMP_LOOSE_NE) {
        if (leftUnset) {
            ThrowReferenceError("could not find variable before comparison");
            return false;
        }
        if (rightUnset) {
            ThrowReferenceError("could not find variable after comparison");
            return false;
        }
        RValue r;
        SetUnset(&r);
        const int status = JS_LooseEquals(&r, left, right);
        const bool equal = status == JS_DONE && ValueKind(r) == VALUE_REAL && r.val != 0.0;
        ReleaseValue(&r);
        if (status == JS_EXCEPTION)
            return false;
        *result = kind == VMCMP_LOOSE_EQ ? equal : !equal;
        return true;
    }
    // Strict equality.
    if (leftUnset) {
        ThrowReferenceError("could not find variable before '==='/'!=='");
        return false;
    }
    if (rightUnset) {
        ThrowReferenceError("could not find variable after '==='/'!=='");
        return false;
    }
    // Strict equality converts nothing, so unlike the other kinds it raises no exception here.
    const bool equal = JS_StrictEquals(left, right);
    *result = kind == VMCMP_STRICT_EQ ? equal : !equal;
    return true;
}

} // namespace

// Fast path only: kinds outside LT..GT give nullptr at once, and PlainSet may also return nullptr
// for types it does not handle.
uint8_t* VM_PlainSet(uint32_t w, uint8_t* sp)
{
    const uint32_t kind = VMI_Kind(w);
    if (kind < VMCMP_LT || kind > VMCMP_GT)
        return nullptr;
    return vmplain::PlainSet(kind, VMI_Type1(w), VMI_Type2(w), sp, g_MathEpsilon);
}

uint8_t* DoSet(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    const uint32_t kind = VMI_Kind(w);
    const uint32_t t1 = VMI_Type1(w);
    const uint32_t t2 = VMI_Type2(w);
    bool result = false;
    if (kind >= VMCMP_LT && kind <= VMCMP_GT) {
        // A nullptr from PlainSet sends the instruction on to the general paths below rather than
        // failing it.
        if (uint8_t* out = vmplain::PlainSet(kind, t1, t2, sp, g_MathEpsilon))
            return out;
    }
    if (kind >= VMCMP_JS_LT) {
        RValue right;
        RValue left;
        // Right is the top item at sp and left lies just past it. Each ItemToValue returns the
        // address after its item, so end is past both, and the 4-byte result at end - 4 becomes
        // the new top.
        const uint8_t* leftAt = ItemToValue(&right, t1, sp);
        auto* end = const_cast<uint8_t*>(ItemToValue(&left, t2, leftAt));
        ItemRelease releaseRight;
        ItemRelease releaseLeft;
        // Only reference-counted kinds and pointers need releasing; plain values hold nothing.
        if (IsRefKind(right.kind) || ValueKind(right) == VALUE_PTR)
            releaseRight.Take(right);
        if (IsRefKind(left.kind) || ValueKind(left) == VALUE_PTR)
            releaseLeft.Take(left);
        // Only a VMT_VAR item can hold an unset value, so other item types never count as unset.
        const bool leftUnset = t2 == VMT_VAR && ValueKind(left) == VALUE_UNSET;
        const bool rightUnset = t1 == VMT_VAR && ValueKind(right) == VALUE_UNSET;
        // An error that returns (no exception yet) still leaves the result
        // item, false: the stack stays balanced.
        if (!CompareScript(kind, left, right, leftUnset, rightUnset, &result))
            result = false;
        StoreI32(end - 4, result ? 1 : 0);
        return end - 4;
    }

    const int32_t rightSize = ItemSize(t1);
    // For example, if both items were 8 bytes, end is sp + 16 and the result is stored at sp + 12.
    uint8_t* const end = sp + rightSize + ItemSize(t2);
    ItemRelease releaseRight;
    ItemRelease releaseLeft;
    CmpOperand right;
    CmpOperand left;
    // An error that returns (no exception yet) still leaves the result item,
    // false: the stack stays balanced. Kind 0 names no comparison: false.
    if (!ReadCompared(0, t1, sp, &releaseRight, &right, ctx) ||
        !ReadCompared(1, t2, sp + rightSize, &releaseLeft, &left, ctx) ||
        (kind != 0 && !CompareTyped(kind, left, right, &result, ctx)))
        result = false;
    StoreI32(end - 4, result ? 1 : 0);
    return end - 4;
}

// ---- branches ----------------------------------------------------------------------------------

namespace {

inline uint8_t* Jump(uint32_t w, uint8_t* sp, VMRunContext* ctx)
{
    // The target is derived from the current instruction's offset and the word, so branches are
    // relative to where they sit.
    const int32_t target = VMI_BranchTarget(ctx->instrOffset, w);
    // VM_InstructionIndex, inline on this hot path.
    int32_t index;
    // Targets must be 4-byte aligned and not beyond codeLength. Without an index table, only
    // offset 0 is accepted.
    if (target < 0 || target > ctx->codeLength || (target & 3) != 0)
        index = -1;
    else if (ctx->buffer->m_pIndex == nullptr)
        index = target == 0 ? 0 : -1;
    else
        index = ctx->buffer->m_pIndex[target / 4];
    if (__builtin_expect(index < 0, 0)) {
        // A target outside the code or inside an operand is never run.
        RaiseVMError(ctx, "Execution Error - branch at %d to %d is not an instruction of the code", ctx->instrOffset,
                     target);
        // On error pc and nextHandler stay unchanged and sp is returned as is; the raised VM error
        // decides what happens next.
        return sp;
    }
    // pc and nextHandler are set together so dispatch resumes at the target's handler.
    ctx->pc = target;
    ctx->nextHandler = index;
    return sp;
}

} // namespace

uint8_t* DoBranch(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    return Jump(w, sp, ctx);
}

uint8_t* DoBranchTrue(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    const int32_t condition = Bytes_LoadI32(sp);
    // The condition is popped whether or not the branch is taken, so a fall-through continues with
    // it already removed.
    sp += 4;
    return condition != 0 ? Jump(w, sp, ctx) : sp;
}

uint8_t* DoBranchFalse(uint32_t w, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx)
{
    const int32_t condition = Bytes_LoadI32(sp);
    sp += 4;
    // Same as DoBranchTrue with the test inverted: jumps only on a zero condition.
    return condition == 0 ? Jump(w, sp, ctx) : sp;
}
