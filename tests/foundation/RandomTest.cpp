/*
 * Checks the seeded random generator against fixed tables and against a Python transcription of
 * the same rule run through python3. Random_SetSeed and Random_RestoreState set a shared global
 * state of 16 words, an index and a seed. Random_Next, Random_Next31, Random_Int and Random_Real
 * each advance that state. Because tests share the state, each test seeds before drawing, and a
 * global environment records the state before any test runs.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "PythonReference.h"
#include "foundation/Support_Random.h"

namespace {

// The generator as it stands when main starts, before any test draws.
RandomState g_stateAtStart;

// Environment SetUp runs once before any test, so it records the generator before anything has
// seeded it or drawn from it.
class CaptureStartState : public ::testing::Environment {
public:
    void SetUp() override { Random_SaveState(&g_stateAtStart); }
};
// Registered during static initialisation; gtest takes ownership of the environment object.
[[maybe_unused]] ::testing::Environment* const g_captureEnvironment =
    ::testing::AddGlobalTestEnvironment(new CaptureStartState);

// The 16 state words after seeding and the first six Random_Next draws for one seed.
struct SeedCase {
    const char* name;
    int32_t seed;
    uint32_t state[16];
    uint32_t first[6];
};

// Produced by a separate Python 3 transcription of the seeding rule and the
// WELL512a step (arbitrary-precision integers masked to 32 bits), printing the
// 16 state words after seeding and the first six draws for each seed.
const SeedCase kSeedCases[] = {
    {"zero", 0,
     {38, 162, 567, 1890, 6210, 20317, 849, 2811, 9218, 30140, 32927, 42028, 6212, 20324, 872, 2886},
     {0xcf0c5fec, 0xe6e40fce, 0x4d8d590e, 0xee447205, 0x8ca676e8, 0x53ea9f82}},
    {"one", 1,
     {41, 172, 600, 1997, 6559, 21457, 4572, 14968, 48917, 28708, 28250, 26755, 21873, 5930, 19403, 63400},
     {0xae0b7c02, 0x97cdd7c5, 0x851854dd, 0xd219384b, 0xd9bdbd54, 0x8145e78e}},
    {"small", 12345,
     {40352, 739, 2451, 8042, 26300, 20387, 1077, 3555, 11647, 38072, 58829, 61077, 2882, 9450, 30898, 35402},
     {0x9f2e1bc8, 0xea6d9b00, 0x3610b680, 0x57740f7f, 0x855f164b, 0x7c933449}},
    {"minus_one", -1,
     {35, 152, 534, 1782, 5857, 19165, 62623, 7930, 25934, 19192, 62711, 8218, 26875, 22265, 7210, 23583},
     {0x012963b2, 0xd56008e0, 0xa3ed13c4, 0xc68d1b96, 0x0df8cfa6, 0x81a730e8}},
    {"int_max", INT32_MAX,
     {32803, 41623, 4889, 16004, 52300, 39756, 64328, 13498, 44117, 13034, 42602, 8086, 26444, 20857, 2612, 8568},
     {0x972cb274, 0x8ea4a3a4, 0x68892121, 0x3f29002b, 0xf140db91, 0x1556d3b7}},
    {"int_min", INT32_MIN,
     {32806, 41633, 4922, 16111, 52650, 40899, 2525, 8284, 27090, 22967, 9503, 31071, 35967, 51955, 38629, 60648},
     {0x61172bd4, 0xf4aea8ae, 0xd783e447, 0xcd22b45f, 0x27e506f3, 0x16c07cd0}},
};

// For each seed, Random_SetSeed and Random_SaveState return the seed, and the saved state has
// index 0 and the table's words. The next six draws must then match the table.
TEST(RandomTest, SeedFillsStateAndSequenceMatchesTable)
{
    for (const SeedCase& c : kSeedCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Random_SetSeed(c.seed), c.seed);
        RandomState saved;
        EXPECT_EQ(Random_SaveState(&saved), c.seed);
        EXPECT_EQ(saved.index, 0);
        EXPECT_EQ(saved.seed, c.seed);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(saved.state[i], c.state[i]) << "state word " << i;
        }
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(Random_Next(), c.first[i]) << "draw " << i;
        }
    }
}

// The start state must equal the state after seeding with 0; its first word is 38, as in the
// "zero" row.
TEST(RandomTest, ProgramStartsSeededWithZero)
{
    RandomState seededZero;
    Random_SetSeed(0);
    Random_SaveState(&seededZero);
    EXPECT_EQ(g_stateAtStart.seed, 0);
    EXPECT_EQ(g_stateAtStart.index, 0);
    EXPECT_EQ(g_stateAtStart.state[0], 38u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(g_stateAtStart.state[i], seededZero.state[i]) << "state word " << i;
    }
}

// The same generator transcribed in Python, driven through a mixed script of
// draws long enough to wrap the state index many times. Each input line is
// "seed count"; each output line is one draw in the order below.
const char kPythonGenerator[] = R"PY(
import sys
M = 0xFFFFFFFF
def well(seed):
    x = seed & M
    s = []
    for _ in range(16):
        x = ((x * 214013 + 2531011) & M) >> 16
        s.append(x)
    i = 0
    while True:
        a = s[i]; c = s[(i + 13) & 15]
        b = (a ^ c ^ (a << 16) ^ (c << 15)) & M
        c = s[(i + 9) & 15]; c ^= c >> 11
        a = s[i] = (b ^ c) & M
        d = (a ^ ((a << 5) & 0xDA442D20)) & M
        i = (i + 15) & 15
        a = s[i]
        s[i] = (a ^ b ^ d ^ (a << 2) ^ (b << 18) ^ (c << 28)) & M
        yield s[i]
for line in sys.stdin:
    seed, count = map(int, line.split())
    g = well(seed)
    for k in range(count):
        op = k % 6
        w = next(g)
        if op == 0: print(w)
        elif op == 1: print(w & 0x7FFFFFFF)
        elif op == 2: print(w % 6)
        elif op == 3: print(w % 2147483648)
        elif op == 4: print(repr(w * 2.0 ** -32))
        else: print(repr(w * 2.0 ** -32 * -2.5))
)PY";

// Each input line asks for kCount values for one seed. The script cycles through six operations by
// k % 6, and the switch mirrors that order exactly. 3000 draws take the 16-word index round many
// times.
TEST(RandomTest, LongMixedSequenceMatchesPythonTranscription)
{
    const int32_t seeds[] = {0, 7, -123456, INT32_MAX};
    constexpr int kCount = 3000;
    std::string input;
    for (int32_t seed : seeds) {
        input += std::to_string(seed) + " " + std::to_string(kCount) + "\n";
    }
    const python_reference::Result ref = python_reference::Run(kPythonGenerator, input);
    ASSERT_TRUE(ref.ok) << ref.error;

    std::istringstream expected(ref.output);
    for (int32_t seed : seeds) {
        SCOPED_TRACE(seed);
        Random_SetSeed(seed);
        for (int k = 0; k < kCount; ++k) {
            std::string line;
            ASSERT_TRUE(std::getline(expected, line)) << "reference ended early";
            switch (k % 6) {
            case 0: ASSERT_EQ(Random_Next(), std::stoull(line)) << "draw " << k; break;
            case 1: ASSERT_EQ(Random_Next31(), std::stoull(line)) << "draw " << k; break;
            // Random_Int(-6) matches w % 6, so a negative bound uses its magnitude.
            // Random_Int(INT32_MIN) matches w % 2147483648, so a magnitude that does not fit in
            // int32 still works.
            case 2: ASSERT_EQ(Random_Int(-6), std::stoull(line)) << "draw " << k; break;
            case 3: ASSERT_EQ(Random_Int(INT32_MIN), std::stoull(line)) << "draw " << k; break;
            // Random_Real(1.0) is the draw times 2^-32, in [0, 1), and -2.5 scales that result.
            // Exact comparison works because repr prints doubles that read back to the same value.
            case 4: ASSERT_EQ(Random_Real(1.0), std::strtod(line.c_str(), nullptr)) << "draw " << k; break;
            default: ASSERT_EQ(Random_Real(-2.5), std::strtod(line.c_str(), nullptr)) << "draw " << k; break;
            }
        }
    }
}

// A restore must bring back the words, the position within them and the seed, which
// Random_RestoreState returns.
TEST(RandomTest, SaveDrawRestoreRepeatsTheDraws)
{
    Random_SetSeed(99);
    for (int i = 0; i < 7; ++i) {
        Random_Next();  // leave the index mid-state
    }
    RandomState saved;
    Random_SaveState(&saved);
    std::vector<uint32_t> first;
    for (int i = 0; i < 10; ++i) {
        first.push_back(Random_Next());
    }
    // Reseeding with 5 changes the seed, so the restore has to put 99 back.
    Random_SetSeed(5);  // the restore must bring the seed back too
    EXPECT_EQ(Random_RestoreState(&saved), 99);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Random_Next(), first[i]) << "draw " << i;
    }
    RandomState again;
    EXPECT_EQ(Random_SaveState(&again), 99);
}

// An index outside 0..15 acts as its low four bits. Index+16, index-32 and the index with the sign
// bit set all share those bits in two's complement, so the next draw must match.
TEST(RandomTest, RestoredIndexOutsideStateStaysInside)
{
    Random_SetSeed(3);
    for (int i = 0; i < 4; ++i) {
        Random_Next();
    }
    RandomState good;
    Random_SaveState(&good);
    const uint32_t expected = Random_Next();

    // Same words with the index pushed out of range: a damaged record must
    // neither read outside the 16 words nor diverge from its low four bits.
    for (int32_t bad : {good.index + 16, good.index - 32, good.index | INT32_MIN}) {
        SCOPED_TRACE(bad);
        RandomState damaged = good;
        damaged.index = bad;
        Random_RestoreState(&damaged);
        EXPECT_EQ(Random_Next(), expected);
    }
}

// Over 20000 rounds: Random_Real(x) stays in [0, x), Random_Int(-6) stays below 6, Random_Int(1)
// is always 0, and Random_Next31 stays below 2^31.
TEST(RandomTest, RangesOfRealAndInt)
{
    Random_SetSeed(2024);
    for (int i = 0; i < 20000; ++i) {
        const double r = Random_Real(1.0);
        ASSERT_GE(r, 0.0);
        ASSERT_LT(r, 1.0);
        const double scaled = Random_Real(3.0);
        ASSERT_GE(scaled, 0.0);
        ASSERT_LT(scaled, 3.0);
        ASSERT_LT(Random_Int(-6), 6u);
        ASSERT_LT(Random_Int(1), 1u);
        ASSERT_LT(Random_Next31(), 0x80000000u);
    }
}

// Random_Int(0) returns 0 without advancing the generator: the index and all 16 words stay the
// same.
TEST(RandomTest, IntOfZeroDrawsNothing)
{
    Random_SetSeed(11);
    RandomState before;
    Random_SaveState(&before);
    EXPECT_EQ(Random_Int(0), 0u);
    RandomState after;
    Random_SaveState(&after);
    EXPECT_EQ(after.index, before.index);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(after.state[i], before.state[i]);
    }
}

}  // namespace
