// The one random-number generator of the game: WELL512a over 16 u32 state
// words, seeded from a 16-bit linear congruential sequence.
//
// Invariants:
// - the state index always lies in 0..15; a restored record is brought into
//   that range, so a damaged record can never make a draw read past the state;
// - the whole state (words, index, seed) round-trips through RandomState, which
//   is how rollback rewinds the generator;
// - a static initialiser seeds with 0 before main, so draws are repeatable in a
//   game that never sets a seed.
//
// A plain global for the main thread: no lock is taken.
#pragma once

#include <cstdint>

// The saved form: 16 state words, then the index, then the seed (72 bytes).
struct RandomState {
    uint32_t state[16];
    int32_t index;
    int32_t seed;
};
static_assert(sizeof(RandomState) == 72, "RandomState is a fixed 72-byte record");

// Stores the seed and refills every state word from it; the index restarts at 0.
int32_t Random_SetSeed(int32_t seed);

// One WELL512a step.
uint32_t Random_Next();

// Next with bit 31 cleared.
uint32_t Random_Next31();

// A real in [0, x) (in (x, 0] for negative x): the next word scaled by 2^-32,
// times x unless x is exactly 1.
double Random_Real(double x);

// Next mod |n|, in 0..|n|-1. Callers test n for 0 first; 0 gives 0 without
// drawing rather than a division by zero.
uint32_t Random_Int(int32_t n);

// Copy the whole generator out of / into a record; both return the seed.
int32_t Random_SaveState(RandomState* record);
int32_t Random_RestoreState(const RandomState* record);
