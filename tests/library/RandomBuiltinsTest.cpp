// The random-number built-ins: a seed reproduces a sequence, each built-in
// draws its fixed number of words, ranges include both ends (also at the
// extremes of the 64-bit range), the seed reads back unsigned, randomize
// follows its clock, and the seed lock keeps the seed.
#include <cstdint>
#include <cstring>
#include <set>

#include "LibraryTestSupport.h"
#include "foundation/Support_Random.h"

using namespace library_test;
using script_test::Int64;

namespace {

// Fixture for the random built-ins; since the tests seed and draw through free functions such as
// Random_SetSeed and Random_Next, the generator state is shared across tests.
class RandomBuiltinsTest : public LibraryTest {
protected:
    void TearDown() override
    {
        // Reseeding with 0 after each test keeps a seed chosen by one test from shaping the draws
        // of the next.
        Random_SetSeed(0);
        LibraryTest::TearDown();
    }
};

TEST_F(RandomBuiltinsTest, ASeedReproducesTheSequence)
{
    // Draws once from each built-in in a fixed order, so two runs from the same seed must give
    // equal vectors element by element; random_range here takes its bounds reversed, 5 then -5.
    auto sequence = [&] {
        std::vector<double> values;
        values.push_back(Real("random", {Number(10)}));
        values.push_back(Real("irandom", {Number(1000)}));
        values.push_back(Real("random_range", {Number(5), Number(-5)}));
        values.push_back(Real("irandom_range", {Number(-50), Number(50)}));
        values.push_back(Real("choose", {Number(1), Number(2), Number(3)}));
        return values;
    };
    Call("random_set_seed", {Number(1234)});
    const std::vector<double> first = sequence();
    Call("random_set_seed", {Number(1234)});
    // Seeding 1234 again must replay the same five values, and random_get_seed still reads 1234
    // after the draws, so drawing leaves the stored seed alone.
    EXPECT_EQ(sequence(), first);
    EXPECT_EQ(Real("random_get_seed", {}), 1234.0);
}

TEST_F(RandomBuiltinsTest, EachBuiltinDrawsItsNumberOfWords)
{
    struct Row {
        const char* name;
        std::vector<double> args;
        int words;
    } rows[] = {
        {"random", {1}, 1},          {"random", {0}, 1},           {"random_range", {1, 2}, 1},
        {"irandom", {5}, 2},         {"irandom", {0}, 2},          {"irandom_range", {1, 9}, 2},
        {"choose", {7, 8}, 1},       {"choose", {}, 0},            {"random_get_seed", {}, 0},
    };
    // Each row reseeds to 99, calls the built-in and saves the state, then reseeds to 99 and calls
    // Random_Next exactly the row's word count; the two states must match byte for byte, so
    // drawing one word too many or too few fails, even for a 0 bound.
    for (const Row& row : rows) {
        Random_SetSeed(99);
        std::vector<RValue> args;
        for (double a : row.args)
            args.push_back(Number(a));
        Call(row.name, args);
        RandomState after;
        Random_SaveState(&after);
        Random_SetSeed(99);
        for (int i = 0; i < row.words; ++i)
            Random_Next();
        RandomState expected;
        Random_SaveState(&expected);
        EXPECT_EQ(std::memcmp(&after, &expected, sizeof(RandomState)), 0) << row.name;
    }
    // choose() gives the number 0.
    Owned none = Call("choose", {});
    // With no options choose gives the real 0, not undefined.
    EXPECT_EQ(ValueKind(none.v), VALUE_REAL);
    EXPECT_EQ(none.v.val, 0.0);
    EXPECT_EQ(Real("random", {Number(0)}), 0.0);
}

TEST_F(RandomBuiltinsTest, IntegerDrawsFollowTheirFormula)
{
    Random_SetSeed(7);
    const uint64_t w1 = Random_Next();
    const uint64_t w2 = Random_Next();
    // The integer built-ins join two words: the second's low 31 bits shifted left by 32, ORed with
    // the first, so r is never negative.
    const uint64_t r = ((w2 & 0x7FFFFFFFu) << 32) | w1;
    // Each bound n maps to r % (|n| + 1) with n's sign; for INT64_MAX and INT64_MIN the result is
    // ±r itself.
    struct Row {
        const char* name;
        std::vector<RValue> args;
        double expected;
    } rows[] = {
        {"irandom", {Number(1000)}, double(r % 1001)},
        {"irandom", {Number(-1000)}, -double(r % 1001)},
        {"irandom_range", {Number(10), Number(-10)}, -10.0 + double(r % 21)},
        {"irandom", {Int64(INT64_MAX)}, double(r)},
        {"irandom", {Int64(INT64_MIN)}, -double(r)},
        // The whole 64-bit range: the span wraps to 0, the draw is the offset.
        {"irandom_range", {Int64(INT64_MIN), Int64(INT64_MAX)}, double(int64_t(uint64_t(INT64_MIN) + r))},
    };
    // Reseeding 7 for every row hands each built-in the same two words that built r.
    for (Row& row : rows) {
        Random_SetSeed(7);
        EXPECT_EQ(Real(row.name, row.args), row.expected) << row.name;
    }
}

TEST_F(RandomBuiltinsTest, RangesIncludeBothEnds)
{
    Random_SetSeed(3);
    std::set<double> seenNegative, seenRange;
    // Over 400 draws from seed 3, irandom(-3) must reach exactly {-3..0} and irandom_range(5, 2)
    // exactly {2..5}, so both integer ends occur and reversed bounds work; random_range stays at
    // or above the low end and below the high end.
    for (int i = 0; i < 400; ++i) {
        seenNegative.insert(Real("irandom", {Number(-3)}));
        seenRange.insert(Real("irandom_range", {Number(5), Number(2)}));
        const double u = Real("random_range", {Number(4), Number(2)});
        EXPECT_GE(u, 2.0);
        EXPECT_LT(u, 4.0);
        const double k = Real("choose", {Number(10), Number(20), Number(30)});
        EXPECT_TRUE(k == 10 || k == 20 || k == 30);
    }
    EXPECT_EQ(seenNegative, (std::set<double>{-3, -2, -1, 0}));
    EXPECT_EQ(seenRange, (std::set<double>{2, 3, 4, 5}));
}

TEST_F(RandomBuiltinsTest, SeedsReadBackUnsigned)
{
    Owned r = Call("random_set_seed", {Number(-1)});
    EXPECT_EQ(ValueKind(r.v), VALUE_REAL);
    EXPECT_EQ(r.v.val, 0.0);
    // A seed of -1 reads back as 4294967295, the unsigned 32-bit view of the same bits.
    EXPECT_EQ(Real("random_get_seed", {}), 4294967295.0);
}

TEST_F(RandomBuiltinsTest, RandomizeSeedsFromTheClock)
{
    // The clock hook returns a fixed microsecond count, making the seed predictable.
    g_LibraryClock.monotonicMicros = [] { return int64_t(0x0000000500000003); };
    // hi 5 + lo 3, xor lo rotated left by 16.
    EXPECT_EQ(Real("randomize", {}), double(8u ^ 0x30000u));
    EXPECT_EQ(Real("random_get_seed", {}), double(8u ^ 0x30000u));
    // Here hi 0xFFFFFFFF plus lo 0xFFFF wraps in 32 bits to 0xFFFE, and lo rotated left by 16 is
    // 0xFFFF0000, so the seed is 0xFFFFFFFE; the spelling randomise follows the same rule.
    g_LibraryClock.monotonicMicros = [] { return int64_t(0xFFFFFFFF0000FFFFll); };
    const uint32_t expected = (0xFFFFFFFFu + 0x0000FFFFu) ^ 0xFFFF0000u;
    EXPECT_EQ(Real("randomise", {}), double(expected));
    // The product clock gives a seed too.
    g_LibraryClock = LibraryClock{};
    EXPECT_GE(Real("randomize", {}), 0.0);
}

TEST_F(RandomBuiltinsTest, TheSeedLockKeepsTheSeed)
{
    Call("random_set_seed", {Number(42)});
    // With the lock set, both randomize spellings and random_set_seed raise the read-only error
    // and the seed stays 42.
    g_RandomSeedLocked = true;
    for (const char* name : {"randomize", "randomise"})
        EXPECT_EQ(Raised(name, {}), "The random number seed is set to be read-only") << name;
    EXPECT_EQ(Raised("random_set_seed", {Number(5)}), "The random number seed is set to be read-only");
    EXPECT_EQ(Real("random_get_seed", {}), 42.0);
    // Draws go on while locked.
    EXPECT_EQ(Raised("random", {Number(1)}), "<no error>");
}

} // namespace
