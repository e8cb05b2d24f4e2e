// The random-number built-ins. Every draw comes from the one generator of the
// foundation, and each built-in consumes a fixed number of 32-bit words (one
// for reals and choose, two for integers, none for choose() and the seed
// built-ins), so that a seed reproduces a game's whole sequence - rollback
// relies on it.
#include "library/Function_Math.h"

#include <cmath>

#include "foundation/Support_Random.h"
#include "foundation/Support_Timing.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"

bool g_RandomSeedLocked = false;
LibraryClock g_LibraryClock;

int64_t Library_MonotonicMicros()
{
    if (g_LibraryClock.monotonicMicros != nullptr)
        return g_LibraryClock.monotonicMicros();
    return Timing_Time() + Timing_BaseTime();
}

namespace {

// A 63-bit draw: the first word is the low half, the second (top bit
// cleared) the high half.
uint64_t Draw63()
{
    const uint64_t low = Random_Next();
    const uint64_t high = Random_Next() & 0x7FFFFFFFu;
    return (high << 32) | low;
}

uint32_t CurrentSeed()
{
    RandomState state;
    return static_cast<uint32_t>(Random_SaveState(&state));
}

void CheckSeedLock()
{
    if (g_RandomSeedLocked)
        RaiseRuntimeError("The random number seed is set to be read-only");
}

} // namespace

namespace math_builtins {

#define KSL_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)

KSL_BUILTIN(random)
{
    const double n = GetArgReal(args, 0);
    SetResultReal(result, Random_Real(1.0) * n);
}

KSL_BUILTIN(random_range)
{
    const double a = GetArgReal(args, 0);
    const double b = GetArgReal(args, 1);
    SetResultReal(result, Random_Real(1.0) * std::fabs(b - a) + (a < b ? a : b));
}

KSL_BUILTIN(irandom)
{
    const int64_t n = GetArgInt64(args, 0);
    const uint64_t r = Draw63();
    // Both ends are included: the span is |n| + 1, taken in unsigned
    // arithmetic so that the extreme values of n cannot overflow.
    if (n >= 0) {
        const uint64_t span = static_cast<uint64_t>(n) + 1u;
        SetResultReal(result, static_cast<double>(r % span));
    } else {
        const uint64_t span = (0u - static_cast<uint64_t>(n)) + 1u;
        SetResultReal(result, -static_cast<double>(r % span));
    }
}

KSL_BUILTIN(irandom_range)
{
    const int64_t a = GetArgInt64(args, 0);
    const int64_t b = GetArgInt64(args, 1);
    const uint64_t r = Draw63();
    const int64_t low = a < b ? a : b;
    const int64_t high = a < b ? b : a;
    // The span of the whole 64-bit range is 2^64, which wraps to 0: every
    // draw then lies inside it as it is.
    const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1u;
    const uint64_t offset = span == 0 ? r : r % span;
    SetResultReal(result, static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(low) + offset)));
}

KSL_BUILTIN(choose)
{
    if (argc <= 0) {
        SetResultReal(result, 0.0);
        return;
    }
    int32_t k = static_cast<int32_t>(std::floor(static_cast<float>(Random_Int(argc))));
    if (k >= argc)
        k = argc - 1;
    SetResultCopy(result, args[k]);
}

KSL_BUILTIN(random_set_seed)
{
    CheckSeedLock();
    const uint32_t seed = GetArgUInt32(args, 0);
    SetResultReal(result, 0.0);
    Random_SetSeed(static_cast<int32_t>(seed));
}

KSL_BUILTIN(random_get_seed)
{
    SetResultReal(result, static_cast<double>(CurrentSeed()));
}

KSL_BUILTIN(randomize)
{
    CheckSeedLock();
    const uint64_t t = static_cast<uint64_t>(Library_MonotonicMicros());
    const uint32_t hi = static_cast<uint32_t>(t >> 32);
    const uint32_t lo = static_cast<uint32_t>(t);
    const uint32_t seed = (hi + lo) ^ ((lo << 16) | (lo >> 16));
    Random_SetSeed(static_cast<int32_t>(seed));
    SetResultReal(result, static_cast<double>(seed));
}

#undef KSL_BUILTIN

} // namespace math_builtins
