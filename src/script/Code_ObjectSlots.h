// The collector's slot table: one process-wide array of object pointers in
// which every collected object holds an index (its collector slot). The
// collector sweeps it, counts objects by it and finds neighbours in slot
// order.
//
// Invariants:
// - a slot is free exactly when it holds null; live count = occupied slots;
// - Alloc given a window [window start, window end) hands out no slot inside
//   it; growth keeps capacity above live count + window width, so a slot
//   outside the window always exists. AllocObjectSlot gives no window: the
//   collector keeps objects made during a collection itself;
// - the free-index stack holds candidate indices only: an entry may be stale
//   (occupied, or inside the window) and is then dropped when popped.
//
// Main thread only; the collector thread never touches the table.
#pragma once

#include <cstdint>

class VXObjectBase;

struct CObjectSlotTable {
    VXObjectBase** m_slots = nullptr;  // null = free
    int32_t m_capacity = 0;
    int32_t m_liveCount = 0;
    int32_t m_searchCursor = 0;        // where linear searches start
    int32_t* m_freeIndices = nullptr;  // top at the end, as many entries as the capacity
    int32_t m_freeCount = 0;

    // Capacity 128, all free, indices 127..0 stacked so that 0 comes first.
    void Init();
    void Destroy();

    // Stores the object in a free slot outside [windowStart, windowEnd) and
    // returns its index.
    int32_t Alloc(VXObjectBase* object, int32_t windowStart, int32_t windowEnd);
    // Alloc without a window; the common case (the free stack's top is a
    // free slot and no growth is due) inline.
    int32_t AllocAnywhere(VXObjectBase* object)
    {
        if (__builtin_expect(m_liveCount < m_capacity && m_freeCount > 0, 1)) {
            const int32_t i = m_freeIndices[m_freeCount - 1];
            if (__builtin_expect(i >= 0 && i < m_capacity && m_slots[i] == nullptr, 1)) {
                --m_freeCount;
                m_slots[i] = object;
                m_searchCursor = i;
                ++m_liveCount;
                return i;
            }
        }
        return Alloc(object, 0, 0);
    }
    // Gives a slot back: entry null, index pushed, cursor lowered to it.
    void Free(int32_t index)
    {
        if (index < 0 || index >= m_capacity || m_slots[index] == nullptr)
            return;
        m_slots[index] = nullptr;
        if (m_freeCount < m_capacity)
            m_freeIndices[m_freeCount++] = index;
        if (m_searchCursor > index)
            m_searchCursor = index;
        --m_liveCount;
    }
};

extern CObjectSlotTable g_ObjectSlots;

// Sweep window of the collection in progress (both 0 when none); kept by the
// collector.
extern int32_t g_GCSweepWindowStart;
extern int32_t g_GCSweepWindowEnd;
// The last serial handed out (VXObjectBase::m_serial counts from 1).
extern uint32_t g_ObjectSerial;

// Every object constructor calls this: the object gets a free slot (inside
// the sweep window too, where the collector counts it as made during the
// collection), a new serial (VXObjectBase::m_serial), the new-object
// generation, and that generation's slot range is widened to the slot.
int32_t AllocObjectSlot(VXObjectBase* object);
// The serial of an object's next life (never 0; see VXObjectBase::m_serial).
uint32_t Object_NextSerial();
inline void FreeObjectSlot(int32_t index)
{
    g_ObjectSlots.Free(index);
}
