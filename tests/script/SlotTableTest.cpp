// The collector's slot table: start-up order, growth, and never handing out
// a slot inside the sweep window.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>

#include "script/Code_ObjectSlots.h"

namespace {

VXObjectBase* Fake(int n)
{
    return reinterpret_cast<VXObjectBase*>(static_cast<uintptr_t>(n + 1) * 16);
}

class SlotTableTest : public ::testing::Test {
protected:
    void SetUp() override { table.Init(); }
    void TearDown() override { table.Destroy(); }
    CObjectSlotTable table;
};

TEST_F(SlotTableTest, FirstObjectsTakeSlotsInOrderAndTheTableGrowsByHalf)
{
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(table.Alloc(Fake(i), 0, 0), i);
    EXPECT_EQ(table.m_capacity, 128);
    EXPECT_EQ(table.Alloc(Fake(128), 0, 0), 128);
    EXPECT_EQ(table.m_capacity, 192);
    EXPECT_EQ(table.m_liveCount, 129);
    EXPECT_EQ(table.Alloc(Fake(129), 0, 0), 129);
}

TEST_F(SlotTableTest, PoppedIndexInsideTheWindowIsDropped)
{
    for (int i = 0; i < 30; ++i)
        table.Alloc(Fake(i), 0, 0);
    table.Free(3);
    table.Free(15);  // top of the stack: 15, then 3
    const int32_t freeBefore = table.m_freeCount;
    EXPECT_EQ(table.Alloc(Fake(100), 10, 20), 3);
    EXPECT_EQ(table.m_freeCount, freeBefore - 2);  // 15 was dropped, not pushed back
    EXPECT_EQ(table.m_slots[15], nullptr);
    EXPECT_EQ(table.m_searchCursor, 3);
}

TEST_F(SlotTableTest, FreedSlotMissingFromTheStackIsFoundByTheScans)
{
    for (int i = 0; i < 128; ++i)
        table.Alloc(Fake(i), 0, 0);
    ASSERT_EQ(table.m_freeCount, 0);
    // The collector may clear a slot without pushing it.
    auto clear = [&](int32_t slot) {
        table.m_slots[slot] = nullptr;
        --table.m_liveCount;
    };
    clear(40);
    table.m_searchCursor = 90;
    EXPECT_EQ(table.Alloc(Fake(200), 0, 0), 40);  // below the cursor: the last scan
    clear(41);
    table.m_searchCursor = 10;
    EXPECT_EQ(table.Alloc(Fake(201), 0, 0), 41);  // above the cursor: the first scan
    clear(5);
    clear(100);
    table.m_searchCursor = 120;
    EXPECT_EQ(table.Alloc(Fake(202), 100, 101), 5);  // wraps past the end, skips the window
    EXPECT_EQ(table.m_slots[100], nullptr);
}

TEST_F(SlotTableTest, NoSlotInsideTheSweepWindowWhateverTheHistory)
{
    std::mt19937 random(1234);
    std::set<int32_t> live;
    for (int step = 0; step < 20000; ++step) {
        const int32_t windowStart = static_cast<int32_t>(random() % 64);
        const int32_t windowEnd = windowStart + static_cast<int32_t>(random() % 64);
        if (!live.empty() && random() % 3 == 0) {
            auto it = live.begin();
            std::advance(it, static_cast<long>(random() % live.size()));
            table.Free(*it);
            live.erase(it);
            continue;
        }
        const int32_t slot = table.Alloc(Fake(step), windowStart, windowEnd);
        ASSERT_TRUE(slot < windowStart || slot >= windowEnd) << slot << " in [" << windowStart << "," << windowEnd << ")";
        ASSERT_TRUE(live.insert(slot).second) << "slot " << slot << " handed out twice";
        ASSERT_EQ(table.m_liveCount, static_cast<int32_t>(live.size()));
        ASSERT_LE(table.m_freeCount, table.m_capacity);
    }
}

TEST_F(SlotTableTest, GrowthKeepsRoomOutsideAWideWindow)
{
    for (int i = 0; i < 100; ++i)
        table.Alloc(Fake(i), 0, 0);
    // A window of 100 slots over a table of 128 with 100 live: grows to
    // (128 + 100) * 3 / 2.
    const int32_t slot = table.Alloc(Fake(1000), 0, 100);
    EXPECT_EQ(table.m_capacity, 342);
    EXPECT_GE(slot, 100);
}

} // namespace
