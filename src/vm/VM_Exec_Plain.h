// The plain-number rules of the typed arithmetic and comparisons, shared by
// their handlers (VM_Exec_Arith.cpp, VM_Exec_Compare.cpp) and the translated
// instruction stream (VM_Stream.cpp), so that the inline operations of the
// stream compute exactly what the handlers do.
//
// Most arithmetic meets two plain numbers: double or int32 items, or values of
// kind number or bool. For such a pair the typed rules come down to one
// double operation (the int32 one for two int32 items) and a result whose
// form follows the declared types, and nothing is held that needs releasing.
// Every other pair, and every error (a zero divisor), is left to the general
// rules: the functions here then answer null / false and change nothing.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "script/Code_Value.h"
#include "vm/VM_Exec_Items.h"
#include "vm/VM_Instruction.h"

namespace vmplain {

#define VMPLAIN_INLINE inline __attribute__((always_inline))

struct PlainNumber {
    double d;
    int32_t i = 0;  // read only where isInt is set
    bool isInt;
};

// Integer arithmetic wraps (computed unsigned); the remainder by -1 is 0.
VMPLAIN_INLINE int32_t Add32(int32_t a, int32_t b) { return static_cast<int32_t>(uint32_t(a) + uint32_t(b)); }
VMPLAIN_INLINE int32_t Sub32(int32_t a, int32_t b) { return static_cast<int32_t>(uint32_t(a) - uint32_t(b)); }
VMPLAIN_INLINE int32_t Mul32(int32_t a, int32_t b) { return static_cast<int32_t>(uint32_t(a) * uint32_t(b)); }
VMPLAIN_INLINE int32_t Rem32(int32_t a, int32_t b) { return b == -1 ? 0 : a % b; }

// A value of kind number or bool (its double), an int32 item or a double
// item; false for anything else.
VMPLAIN_INLINE bool ReadPlain(uint32_t type, const uint8_t* at, PlainNumber* out)
{
    if (type == VMT_VAR) {
        uint32_t kind;
        memcpy(&kind, at + offsetof(RValue, kind), 4);
        kind &= KIND_MASK;
        if (kind != VALUE_REAL && kind != VALUE_BOOL)
            return false;
        out->d = vmitem::LoadF64(at);
        out->isInt = false;
        return true;
    }
    if (type == VMT_INT) {
        int32_t i;
        memcpy(&i, at, 4);
        out->i = i;
        out->d = double(i);
        out->isInt = true;
        return true;
    }
    if (type == VMT_DOUBLE) {
        out->d = vmitem::LoadF64(at);
        out->isInt = false;
        return true;
    }
    return false;
}

// fmod is exact, so for integral operands below 2^53 the int64 remainder is
// the same number: the sign of the dividend, and -0 for a zero remainder of
// a negative one.
inline double PlainFmod(double a, double b)
{
    // The common case, integral operands in the int32 range, takes the
    // narrower (much quicker) division; the answer is the same.
    if (std::fabs(a) < 2147483648.0 && std::fabs(b) < 2147483648.0) {
        const int32_t ia = int32_t(a);
        const int32_t ib = int32_t(b);
        if (double(ia) == a && double(ib) == b && ib != 0 && ib != -1) {
            const int32_t r = ia % ib;
            if (r == 0)
                return std::signbit(a) ? -0.0 : 0.0;
            return double(r);
        }
    }
    constexpr double kExact = 9007199254740992.0;
    if (std::fabs(a) < kExact && std::fabs(b) < kExact) {
        const int64_t ia = int64_t(a);
        const int64_t ib = int64_t(b);
        if (double(ia) == a && double(ib) == b && ib != 0) {
            const int64_t r = ia % ib;
            if (r == 0)
                return std::signbit(a) ? -0.0 : 0.0;
            return double(r);
        }
    }
    return std::fmod(a, b);
}

// PlainFmod(a, b) for an int32 divisor other than 0: the divisor's own
// checks are known to hold, so only the dividend's remain.
inline double PlainFmodByInt(double a, int32_t b)
{
    if (b != -1 && std::fabs(a) < 2147483648.0) {
        const int32_t ia = int32_t(a);
        if (double(ia) == a) {
            const int32_t r = ia % b;
            if (r == 0)
                return std::signbit(a) ? -0.0 : 0.0;
            return double(r);
        }
    }
    return PlainFmod(a, double(b));
}

enum PlainOp { P_ADD, P_SUB, P_MUL, P_MOD };

// The double result of left op right; false for a remainder by (nearly) zero.
template <PlainOp Op>
VMPLAIN_INLINE bool PlainDouble(const PlainNumber& left, const PlainNumber& right, double* r)
{
    switch (Op) {
    case P_ADD: *r = left.d + right.d; return true;
    case P_SUB: *r = left.d - right.d; return true;
    case P_MUL: *r = left.d * right.d; return true;
    default:
        if (right.isInt) {
            if (right.i == 0)
                return false;
            *r = PlainFmodByInt(left.d, right.i);
            return true;
        }
        if (std::fabs(right.d) < 1e-10)
            return false;
        *r = PlainFmod(left.d, right.d);
        return true;
    }
}

// PlainDouble of an operation chosen at run time (a fused record's).
VMPLAIN_INLINE bool PlainDoubleOf(uint32_t op, const PlainNumber& left, const PlainNumber& right, double* r)
{
    switch (op) {
    case P_ADD: return PlainDouble<P_ADD>(left, right, r);
    case P_SUB: return PlainDouble<P_SUB>(left, right, r);
    case P_MUL: return PlainDouble<P_MUL>(left, right, r);
    default: return PlainDouble<P_MOD>(left, right, r);
    }
}

// The two top items as plain numbers (right of type t1 on top, left of type
// t2 below): the address just past them, or null when either is not one.
VMPLAIN_INLINE uint8_t* ReadPlainPair(uint32_t t1, uint32_t t2, uint8_t* sp, PlainNumber* left, PlainNumber* right)
{
    if (!ReadPlain(t1, sp, right))
        return nullptr;
    const int32_t rightSize = ItemSize(t1);
    if (!ReadPlain(t2, sp + rightSize, left))
        return nullptr;
    return sp + rightSize + ItemSize(t2);
}

// The two top items (right of type t1 on top, left of type t2 below) replaced
// by their result: the result's address, or null with nothing changed.
template <PlainOp Op>
VMPLAIN_INLINE uint8_t* PlainBinary(uint32_t t1, uint32_t t2, uint8_t* sp)
{
    PlainNumber right;
    PlainNumber left;
    uint8_t* const end = ReadPlainPair(t1, t2, sp, &left, &right);
    if (end == nullptr)
        return nullptr;
    if (left.isInt && right.isInt) {
        // Two int32 items (a value is never one): an int32 item.
        int32_t r;
        switch (Op) {
        case P_ADD: r = Add32(left.i, right.i); break;
        case P_SUB: r = Sub32(left.i, right.i); break;
        case P_MUL: r = Mul32(left.i, right.i); break;
        default:
            if (right.i == 0)
                return nullptr;
            r = Rem32(left.i, right.i);
            break;
        }
        memcpy(end - 4, &r, 4);
        return end - 4;
    }
    double r;
    if (!PlainDouble<Op>(left, right, &r))
        return nullptr;
    if (t1 == VMT_VAR || t2 == VMT_VAR) {
        vmitem::StoreNumber(end - 16, r);
        return end - 16;
    }
    vmitem::StoreF64(end - 8, r);
    return end - 8;
}

// left - right of two doubles: two infinities of one sign are equal, two
// NaNs differ by 2e (not equal, greater), a single NaN stays NaN.
inline double DoubleDifference(double a, double b, double e)
{
    const double d = a - b;
    if (!std::isnan(d))
        return d;
    if (std::isinf(a) && std::isinf(b))
        return 0.0;
    if (std::isnan(a) && std::isnan(b))
        return 2.0 * e;
    return d;
}

// Integers compare exactly (the epsilon stays below 1): only the sign of the
// difference matters, so it is taken without a subtraction that could wrap.
VMPLAIN_INLINE double IntegerDifference(int64_t a, int64_t b) { return a < b ? -1.0 : (a > b ? 1.0 : 0.0); }

// Whether comparison kind 1-6 holds for a difference d. Each kind is
// ordered comparisons only, so a NaN difference holds for none.
VMPLAIN_INLINE bool Holds(uint32_t kind, double d, double e)
{
    switch (kind) {
    case VMCMP_LT: return d < -e;
    case VMCMP_LE: return d <= e;
    case VMCMP_EQ: return -e <= d && d <= e;
    case VMCMP_NE: return d > e || d < -e;
    case VMCMP_GE: return d >= -e;
    case VMCMP_GT: return d > e;
    default: return false;
    }
}

// The typed comparison kind (1-6) of two plain numbers.
VMPLAIN_INLINE bool PlainHolds(uint32_t kind, const PlainNumber& left, const PlainNumber& right, double e)
{
    const double d = left.isInt && right.isInt ? IntegerDifference(left.i, right.i)
                                               : DoubleDifference(left.d, right.d, e);
    return Holds(kind, d, e);
}

// set of kind 1-6 on the two top items: the bool item's address, or null
// with nothing changed when they are not plain numbers. e is the epsilon,
// read by the caller at each comparison.
VMPLAIN_INLINE uint8_t* PlainSet(uint32_t kind, uint32_t t1, uint32_t t2, uint8_t* sp, double e)
{
    PlainNumber right;
    PlainNumber left;
    uint8_t* const end = ReadPlainPair(t1, t2, sp, &left, &right);
    if (end == nullptr)
        return nullptr;
    const int32_t r = PlainHolds(kind, left, right, e) ? 1 : 0;
    memcpy(end - 4, &r, 4);
    return end - 4;
}

} // namespace vmplain
