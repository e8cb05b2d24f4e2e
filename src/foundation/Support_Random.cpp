#include "foundation/Support_Random.h"

namespace {

// WELL512a mixing constant of step 3.
constexpr uint32_t kWellMix = 0xDA442D20u;

uint32_t g_state[16];
int32_t g_index;
int32_t g_seed;

// Seeds with 0 at program load so the generator is never used unset.
[[maybe_unused]] const int32_t g_initialSeed = Random_SetSeed(0);

}  // namespace

int32_t Random_SetSeed(int32_t seed)
{
    g_seed = seed;
    // Each word keeps only the high 16 bits of the LCG step, and the next step
    // starts from that shortened value.
    uint32_t x = static_cast<uint32_t>(seed);
    for (uint32_t& word : g_state) {
        x = (x * 214013u + 2531011u) >> 16;
        word = x;
    }
    g_index = 0;
    return seed;
}

uint32_t Random_Next()
{
    uint32_t a = g_state[g_index];
    uint32_t c = g_state[(g_index + 13) & 15];
    const uint32_t b = a ^ c ^ (a << 16) ^ (c << 15);
    c = g_state[(g_index + 9) & 15];
    c ^= c >> 11;
    a = g_state[g_index] = b ^ c;
    const uint32_t d = a ^ ((a << 5) & kWellMix);
    g_index = (g_index + 15) & 15;
    a = g_state[g_index];
    g_state[g_index] = a ^ b ^ d ^ (a << 2) ^ (b << 18) ^ (c << 28);
    return g_state[g_index];
}

uint32_t Random_Next31()
{
    return Random_Next() & 0x7FFFFFFFu;
}

double Random_Real(double x)
{
    // 2^-32: the largest word gives 1 - 2^-32, so the result never reaches x.
    const double r = static_cast<double>(Random_Next()) * (1.0 / 4294967296.0);
    return x == 1.0 ? r : r * x;
}

uint32_t Random_Int(int32_t n)
{
    if (n == 0) {
        return 0;
    }
    // |n| taken in unsigned arithmetic so that INT32_MIN gives 2^31.
    const uint32_t range = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    return Random_Next() % range;
}

int32_t Random_SaveState(RandomState* record)
{
    for (int i = 0; i < 16; ++i) {
        record->state[i] = g_state[i];
    }
    record->index = g_index;
    record->seed = g_seed;
    return g_seed;
}

int32_t Random_RestoreState(const RandomState* record)
{
    for (int i = 0; i < 16; ++i) {
        g_state[i] = record->state[i];
    }
    // The index addresses the state directly; keep it inside the 16 words.
    g_index = record->index & 15;
    g_seed = record->seed;
    return g_seed;
}
