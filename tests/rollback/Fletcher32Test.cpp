// The checksum of saved states against a Python implementation of the same
// steps (signed 16-bit words, blocks of 360, 32-bit sums).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rollback/lib/Sync.h"
#include "support/Subprocess.h"

namespace {

// i32 makes Python's unbounded integers wrap like signed 32-bit sums. An odd trailing byte is
// added as an unsigned value from 0 to 255.
const char kPythonFletcher[] = R"PY(
import sys
def i32(x):
    x &= 0xFFFFFFFF
    return x - (1 << 32) if x & 0x80000000 else x
def fletcher32(data):
    sum1 = sum2 = 0xFFFF
    words = len(data) // 2
    at = 0
    while words:
        n = min(words, 360)
        words -= n
        for _ in range(n):
            w = int.from_bytes(data[at:at + 2], "little", signed=True)
            at += 2
            sum1 = i32(sum1 + w)
            sum2 = i32(sum2 + sum1)
        sum1 = i32((sum1 & 0xFFFF) + (sum1 >> 16))
        sum2 = i32((sum2 & 0xFFFF) + (sum2 >> 16))
    if len(data) % 2:
        sum1 = i32(sum1 + data[-1])
        sum2 = i32(sum2 + sum1)
    sum1 = i32((sum1 & 0xFFFF) + (sum1 >> 16))
    return ((((sum2 << 16) + sum2) & 0xFFFF0000) | sum1) & 0xFFFFFFFF
for line in sys.stdin:
    print(fletcher32(bytes.fromhex(line.strip())))
)PY";

} // namespace

TEST(Fletcher32Test, KnownValues)
{
    EXPECT_EQ(Fletcher32("abc", 3), 0xC52562C4u);
    // With no bytes both sums keep their 0xFFFF start, so the Python steps give 0xFFFF0000 |
    // 0xFFFF.
    EXPECT_EQ(Fletcher32(nullptr, 0), 0xFFFFFFFFu);
}

TEST(Fletcher32Test, AgreesWithThePythonSteps)
{
    std::mt19937 rng(20261213);
    std::vector<std::vector<uint8_t>> blocks;
    // The lengths sit on both sides of the 360-word (720-byte) block edge, odd lengths take the
    // trailing-byte path, and 65536 bytes span many blocks.
    for (size_t length : {0, 1, 2, 3, 359, 718, 719, 720, 721, 722, 1441, 5000, 5001, 65536}) {
        std::vector<uint8_t> block(length);
        for (uint8_t& b : block)
            b = static_cast<uint8_t>(rng());
        blocks.push_back(block);
    }
    // The sums at their largest and smallest: every word 0x7FFF or 0x8000
    // over whole blocks wraps the 32-bit sums.
    blocks.push_back(std::vector<uint8_t>(4001, 0x7F));
    // The bytes alternate 0xFF and 0x7F, so each little-endian word is 0x7FFF. 2880 bytes make
    // 1440 words, exactly four full blocks.
    std::vector<uint8_t> high(2880);
    for (size_t i = 0; i < high.size(); ++i)
        high[i] = i % 2 ? 0x7F : 0xFF;
    blocks.push_back(high);
    // Pairs of 0x00 and 0x80 give the word 0x8000, read as -32768. The 2881st byte is a trailing
    // 0x00.
    std::vector<uint8_t> low(2881);
    for (size_t i = 0; i < low.size(); ++i)
        low[i] = i % 2 ? 0x80 : 0x00;
    blocks.push_back(low);

    std::string input;
    for (const std::vector<uint8_t>& block : blocks) {
        // Each block becomes one line of lowercase hex. An empty block is an empty line, which
        // bytes.fromhex turns into no bytes.
        static const char digits[] = "0123456789abcdef";
        for (uint8_t b : block) {
            input += digits[b >> 4];
            input += digits[b & 15];
        }
        input += '\n';
    }
    // The script holds no single quote, so the shell passes it whole to python3 -c.
    const SubprocessResult python = RunSubprocess("python3 -c '" + std::string(kPythonFletcher) + "'", input);
    ASSERT_TRUE(python.ok) << python.error;
    std::stringstream lines(python.output);
    for (const std::vector<uint8_t>& block : blocks) {
        uint64_t expected = 0;
        // Python prints one decimal result per line in block order. The assertion stops the test
        // if fewer lines came back.
        ASSERT_TRUE(lines >> expected);
        EXPECT_EQ(Fletcher32(block.data(), block.size()), expected) << "length " << block.size();
    }
}
