/*
 * Checks a byte ring buffer. Its capacity is one less than the size given to Init, so a full ring
 * and an empty ring stay distinguishable. Writes and reads copy only what fits or what is there,
 * and both indices wrap. A producer thread writing while a consumer thread reads must deliver
 * every byte once and in order. The fixture owns one ring and frees it after each test, so each
 * test begins with its own Init.
 */
#include "foundation/RingBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

class RingBufferTest : public ::testing::Test {
protected:
    void TearDown() override { ring.Free(); }
    RingBuffer ring;
};

TEST_F(RingBufferTest, KeepsOneByteFreeAndWrapsBothIndices)
{
    ring.Init(8);
    EXPECT_EQ(ring.ReadAvailable(), 0);
    // With size 8, only 7 bytes are writable: one slot stays empty, so equal indices can mean
    // empty.
    EXPECT_EQ(ring.WriteAvailable(), 7);

    const uint8_t first[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Ten bytes are offered and 7 fit; Write reports the count it copied instead of failing.
    EXPECT_EQ(ring.Write(first, 10), 7);
    EXPECT_EQ(ring.WriteAvailable(), 0);
    EXPECT_EQ(ring.ReadAvailable(), 7);
    EXPECT_EQ(ring.Write(first + 7, 1), 0);

    uint8_t out[16] = {};
    EXPECT_EQ(ring.Read(out, 3), 3);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0, 1, 2}));

    const uint8_t second[3] = {7, 8, 9};
    // After 7 writes and 3 reads, the write index is 7 and the read index is 3. Three bytes fill
    // slots 7, 0 and 1, so the write index wraps to 2 and the ring is full again (3 - 2 - 1 = 0
    // free).
    EXPECT_EQ(ring.Write(second, 3), 3);
    EXPECT_EQ(ring.writeIndex, 2);
    EXPECT_EQ(ring.WriteAvailable(), 0);

    // The read crosses the end of the data as well.
    EXPECT_EQ(ring.Read(out, 16), 7);
    // Bytes 3 to 6 come from slots 3 to 6, then 7, 8 and 9 come from slots 7, 0 and 1, so the read
    // index also wraps, to 2.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7), (std::vector<uint8_t>{3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(ring.readIndex, 2);
    EXPECT_EQ(ring.ReadAvailable(), 0);
    EXPECT_EQ(ring.WriteAvailable(), 7);
}

TEST_F(RingBufferTest, ReadFromEmptyCopiesNothing)
{
    ring.Init(8);
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(ring.Read(out, 4), 0);
    EXPECT_EQ(out[0], 0xAA);

    // Emptied after a wrap: still empty, not full.
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    ring.Write(bytes, 6);
    // Writing 6 and reading 4 leaves the read index at 4 and the write index at 6. Writing 4 more
    // wraps the write index to (6 + 4) mod 8 = 2, which leaves 6 readable bytes.
    ring.Read(out, 4);
    ring.Write(bytes, 4);
    uint8_t all[8];
    EXPECT_EQ(ring.Read(all, 8), 6);
    // Both indices now sit at 2 after wrapping; equal indices must read as empty, so nothing is
    // copied.
    EXPECT_EQ(ring.Read(out, 4), 0);
    EXPECT_EQ(out[0], 1);  // still the earlier read: the empty one copied nothing

    // Counts that are not positive move nothing.
    EXPECT_EQ(ring.Write(bytes, 0), 0);
    // A negative count is treated like zero rather than as a huge unsigned length.
    EXPECT_EQ(ring.Write(bytes, -5), 0);
    EXPECT_EQ(ring.Read(out, -1), 0);
    EXPECT_EQ(ring.ReadAvailable(), 0);
}

// Expected byte at stream offset i. Both threads derive it from the offset alone, so the consumer
// can check order without sharing anything with the producer but the ring.
uint8_t PatternByte(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 9)); }

// A producer and a consumer thread move 1 MiB through a small ring in chunks
// of varying sizes; every byte must come out once and in order.
TEST_F(RingBufferTest, ProducerAndConsumerThreadsMoveBytesIntact)
{
    // A size of 257 gives a capacity of 256, so the varying chunk sizes keep meeting the wrap
    // point at different offsets.
    ring.Init(257);
    const size_t total = 1 << 20;

    std::thread producer([&] {
        uint8_t chunk[100];
        size_t sent = 0;
        size_t step = 0;
        while (sent < total) {
            // Chunk sizes cycle through 1 to 100, and the last one is trimmed so that exactly
            // total bytes are sent.
            size_t want = 1 + (step++ * 37) % 100;
            if (want > total - sent) want = total - sent;
            for (size_t k = 0; k < want; ++k) chunk[k] = PatternByte(sent + k);
            int32_t n = ring.Write(chunk, static_cast<int32_t>(want));
            // Only what Write accepted counts as sent; the unsent tail is regenerated from the new
            // offset on the next pass.
            sent += static_cast<size_t>(n);
            if (n == 0) std::this_thread::yield();
        }
    });

    std::vector<uint8_t> received;
    received.reserve(total);
    uint8_t chunk[90];
    size_t step = 0;
    while (received.size() < total) {
        // Read sizes cycle through 1 to 90, out of step with the producer's sizes, so reads split
        // writes at many different points.
        int32_t want = 1 + static_cast<int32_t>((step++ * 53) % 90);
        int32_t n = ring.Read(chunk, want);
        received.insert(received.end(), chunk, chunk + n);
        if (n == 0) std::this_thread::yield();
    }
    producer.join();

    ASSERT_EQ(received.size(), total);
    // firstBad stays at total when every byte matches; stopping at the first mismatch keeps a
    // failure to one message.
    size_t firstBad = total;
    for (size_t i = 0; i < total; ++i) {
        if (received[i] != PatternByte(i)) {
            firstBad = i;
            break;
        }
    }
    EXPECT_EQ(firstBad, total) << "first wrong byte at offset " << firstBad;
    EXPECT_EQ(ring.ReadAvailable(), 0);
}

}  // namespace
