#include "script/Code_ObjectSlots.h"

#include <algorithm>

#include "foundation/MemoryManager.h"
#include "script/Code_GC.h"

CObjectSlotTable g_ObjectSlots;
int32_t g_GCSweepWindowStart = 0;
int32_t g_GCSweepWindowEnd = 0;
uint32_t g_ObjectSerial = 0;

namespace {

constexpr int32_t kInitialCapacity = 128;

// Made before main, so the first object of any static initialiser finds the
// table ready.
struct SlotTableStartup {
    SlotTableStartup() { g_ObjectSlots.Init(); }
    ~SlotTableStartup() { g_ObjectSlots.Destroy(); }
} g_slotTableStartup;

} // namespace

void CObjectSlotTable::Init()
{
    m_capacity = kInitialCapacity;
    m_liveCount = 0;
    m_searchCursor = 0;
    m_slots = static_cast<VXObjectBase**>(KILN_ALLOC(sizeof(VXObjectBase*) * kInitialCapacity, true));
    m_freeIndices = static_cast<int32_t*>(KILN_ALLOC(sizeof(int32_t) * kInitialCapacity, true));
    m_freeCount = 0;
    for (int32_t i = kInitialCapacity - 1; i >= 0; --i)
        m_freeIndices[m_freeCount++] = i;
}

void CObjectSlotTable::Destroy()
{
    KILN_FREE(m_slots);
    KILN_FREE(m_freeIndices);
    m_slots = nullptr;
    m_freeIndices = nullptr;
    m_capacity = m_liveCount = m_searchCursor = m_freeCount = 0;
}

int32_t CObjectSlotTable::Alloc(VXObjectBase* object, int32_t windowStart, int32_t windowEnd)
{
    const int32_t width = std::max(windowEnd - windowStart, 0);

    if (m_liveCount >= m_capacity - width) {
        const int32_t oldCapacity = m_capacity;
        const int32_t newCapacity = (oldCapacity + width) * 3 / 2;
        m_slots = static_cast<VXObjectBase**>(KILN_REALLOC(m_slots, sizeof(VXObjectBase*) * newCapacity));
        m_freeIndices = static_cast<int32_t*>(KILN_REALLOC(m_freeIndices, sizeof(int32_t) * newCapacity));
        for (int32_t i = oldCapacity; i < newCapacity; ++i)
            m_slots[i] = nullptr;
        // The old capacity ends on top, so new slots are used in order.
        for (int32_t i = newCapacity - 1; i >= oldCapacity; --i)
            m_freeIndices[m_freeCount++] = i;
        m_capacity = newCapacity;
    }

    auto inWindow = [&](int32_t i) { return i >= windowStart && i < windowEnd; };
    int32_t found = -1;

    while (m_freeCount > 0) {
        const int32_t i = m_freeIndices[--m_freeCount];
        if (!inWindow(i) && i >= 0 && i < m_capacity && m_slots[i] == nullptr) {
            found = i;
            break;
        }
    }

    if (found < 0) {
        const int32_t end = std::min(windowStart, m_capacity);
        for (int32_t i = m_searchCursor; i < end; ++i) {
            if (m_slots[i] == nullptr) {
                found = i;
                break;
            }
        }
    }

    if (found < 0) {
        const int32_t from = std::max(windowEnd, m_searchCursor);
        const int32_t count = m_capacity + windowStart - from;
        int32_t i = from;
        for (int32_t n = 0; n < count; ++n) {
            if (i >= m_capacity)
                i = 0;
            if (m_slots[i] == nullptr && !inWindow(i)) {
                found = i;
                break;
            }
            ++i;
        }
    }

    if (found < 0) {
        const int32_t end = std::min(m_searchCursor, m_capacity);
        for (int32_t i = std::max(windowEnd, 0); i < end; ++i) {
            if (m_slots[i] == nullptr) {
                found = i;
                break;
            }
        }
    }

    m_slots[found] = object;
    m_searchCursor = found;
    ++m_liveCount;
    return found;
}

uint32_t Object_NextSerial()
{
    // A serial is never 0. When the count wraps, an earlier life could share
    // one with a new life at its address, so every cache keyed by serial is
    // made stale at once through the cell-free epoch those caches check too.
    if (++g_ObjectSerial == 0) {
        g_ObjectSerial = 1;
        ++g_ValueCellFreeEpoch;
    }
    return g_ObjectSerial;
}

int32_t AllocObjectSlot(VXObjectBase* object)
{
    object->m_serial = Object_NextSerial();
    // Any free slot will do, also one inside the sweep window of a collection
    // in progress: the collector marks such an object as made during the
    // collection (GC_NoteNewObject), so the sweep keeps it. Keeping new
    // objects out of the window instead made the youngest generation's range
    // climb by every frame's objects while collections spanned frames.
    const int32_t slot = g_ObjectSlots.AllocAnywhere(object);
    // The object joins the generation new objects are made in, whose slot
    // range must cover it for the collector to find it.
    object->m_generation = GC_NoteNewSlot(slot);
    return slot;
}
