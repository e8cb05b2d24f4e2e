/*
 * Implements the growable value storage shared by the stack, queue and priority queue, the three
 * containers' operations on that storage, and creation and lookup of containers through per-kind
 * slot tables. Each store tracks two sizes: capacity, the positions in use, and allocated, the
 * positions the block holds. Because of this, a block can be reused after its capacity drops to 0.
 * Storing operations work in a fixed order: attach a collector proxy if the incoming value is
 * collectable, grow the storage, then copy the value under a DsContextScope for that proxy,
 * releasing whatever the target position held. Removals move a value out and leave either the real
 * 0 or undefined behind.
 */
#include "containers/DS_Stack.h"

#include <cstring>

#include "foundation/MemoryManager.h"
#include "containers/DS_Compare.h"
#include "script/Code_GC.h"

// ---- storage --------------------------------------------------------------------------------

void DsValueStore::ReserveFor(int32_t index)
{
    // A position below capacity is already usable. With capacity 16, index 15 returns here and
    // index 16 grows the store.
    if (index < capacity)
        return;
    // Grows to 16 past the requested index, so index 16 gives 32 positions.
    const int32_t wanted = index + 16;
    // The block is reallocated only when it is smaller than wanted. A larger block, such as one
    // kept by a cleared queue, is reused, and only capacity changes.
    if (wanted > allocated) {
        items = static_cast<RValue*>(KILN_REALLOC(items, sizeof(RValue) * static_cast<size_t>(wanted)));
        // Only the newly added tail is zeroed, which is what makes fresh positions read as the
        // real 0.
        memset(static_cast<void*>(items + allocated), 0, sizeof(RValue) * static_cast<size_t>(wanted - allocated));
        allocated = wanted;
    }
    capacity = wanted;
}

void DsValueStore::Resize(int32_t n)
{
    // Releases every position from n up to allocated before the block shrinks past them. When the
    // store grows, this loop does nothing.
    for (int32_t i = n; i < allocated; ++i)
        ReleaseValue(&items[i]);
    // A size of 0 goes through Free instead of reallocating the block to zero bytes.
    if (n == 0) {
        Free();
        return;
    }
    items = static_cast<RValue*>(KILN_REALLOC(items, sizeof(RValue) * static_cast<size_t>(n)));
    // Only positions beyond the old block are zeroed; the kept ones retain their values.
    if (n > allocated)
        memset(static_cast<void*>(items + allocated), 0, sizeof(RValue) * static_cast<size_t>(n - allocated));
    // After a resize, capacity and allocated are equal.
    allocated = capacity = n;
}

void DsValueStore::ReleaseAll()
{
    // Only positions below capacity are released; positions between capacity and allocated are
    // left as they were.
    for (int32_t i = 0; i < capacity; ++i) {
        ReleaseValue(&items[i]);
        SetUndefined(&items[i]);
    }
}

void DsValueStore::Free()
{
    // Unlike ReleaseAll, this walks every allocated position, not only those below capacity.
    for (int32_t i = 0; i < allocated; ++i)
        ReleaseValue(&items[i]);
    KILN_FREE(items);
    items = nullptr;
    capacity = allocated = 0;
}

void DsValueStore::CopyFrom(const DsValueStore& source)
{
    // Returns early on self-copy, since Resize and the release below would otherwise destroy the
    // values being copied.
    if (&source == this)
        return;
    Resize(source.capacity);
    for (int32_t i = 0; i < source.capacity; ++i) {
        // Each value is copied into a temporary first, then the position's old value is released
        // and replaced by it.
        RValue copy;
        CopyValue(&copy, &source.items[i]);
        ReleaseValue(&items[i]);
        items[i] = copy;
    }
}

void DsValueStore::GreyValues(int32_t from, int32_t to) const
{
    // Callers pass only their live range, such as head..tail for the queue, so dead positions are
    // never marked.
    for (int32_t i = from; i < to; ++i)
        GC_GreyValue(&items[i]);
}

namespace {

// Moves the value at a position out, leaving the position as given.
void MoveOut(RValue* slot, RValue* out, bool leaveZero)
{
    // The slot's value is moved bitwise, so ownership passes to out without a copy. The slot is
    // then overwritten without a release because it no longer owns the value.
    ReleaseValue(out);
    *out = *slot;
    // The queue passes true so positions before its head hold the real 0. The stack passes false
    // so a popped position holds nothing.
    if (leaveZero)
        SetReal(slot, 0.0);
    else
        SetUndefined(slot);
}

void AttachFor(DS_GCProxy** proxy, int32_t kind, void* container, const RValue* a, const RValue* b = nullptr)
{
    // The proxy is attached at most once, and only when a value being stored is collectable. A
    // container of plain reals never gets one.
    if (*proxy == nullptr && (IsCollectableValue(*a) || (b != nullptr && IsCollectableValue(*b))))
        *proxy = DsProxy_Attach(kind, container);
}

template <typename T>
int32_t CreateIn(int32_t kind)
{
    DsSlotTable& t = DsTable(kind);
    // The handle is the slot index that receives the new container.
    const int32_t handle = t.Alloc();
    t.slots[handle] = new T();
    return handle;
}

} // namespace

// ---- stack ----------------------------------------------------------------------------------

CDS_Stack::~CDS_Stack()
{
    Clear();
}

void CDS_Stack::Push(const RValue* value)
{
    // The proxy is attached before the copy so that the copy runs under that proxy's context
    // scope.
    AttachFor(&m_proxy, DS_KIND_STACK, this, value);
    m_store.ReserveFor(m_count);
    DsContextScope scope(m_proxy);
    RValue copy;
    CopyValue(&copy, value);
    // The old occupant is either undefined after a pop or the real 0 after growth; it is released
    // before being overwritten.
    ReleaseValue(&m_store.items[m_count]);
    m_store.items[m_count] = copy;
    ++m_count;
}

void CDS_Stack::Pop(RValue* out)
{
    // Popping an empty stack still releases what out held and makes it undefined.
    if (m_count == 0) {
        ReleaseValue(out);
        SetUndefined(out);
        return;
    }
    // With a count of 3, the value at position 2 moves out and the count becomes 2.
    --m_count;
    MoveOut(&m_store.items[m_count], out, false);
}

void CDS_Stack::Clear()
{
    m_store.ReleaseAll();
    m_count = 0;
    m_store.Free();
    DsProxy_Detach(&m_proxy);
}

void CDS_Stack::Copy(const CDS_Stack* source)
{
    if (source == this)
        return;
    // A proxy is attached only when the source has one, and an existing proxy is never detached
    // here.
    if (m_proxy == nullptr && source->m_proxy != nullptr)
        m_proxy = DsProxy_Attach(DS_KIND_STACK, this);
    DsContextScope scope(m_proxy);
    m_store.CopyFrom(source->m_store);
    m_count = source->m_count;
}

// ---- queue ----------------------------------------------------------------------------------

CDS_Queue::~CDS_Queue()
{
    // Queue Clear keeps the block, so the destructor must free it separately.
    Clear();
    m_store.Free();
}

void CDS_Queue::Enqueue(const RValue* value)
{
    AttachFor(&m_proxy, DS_KIND_QUEUE, this, value);
    // Values are stored at the tail, so positions before the head keep the real 0 left by earlier
    // dequeues.
    m_store.ReserveFor(m_tail);
    DsContextScope scope(m_proxy);
    RValue copy;
    CopyValue(&copy, value);
    ReleaseValue(&m_store.items[m_tail]);
    m_store.items[m_tail] = copy;
    ++m_tail;
}

void CDS_Queue::Dequeue(RValue* out)
{
    if (m_head >= m_tail) {
        ReleaseValue(out);
        SetUndefined(out);
        return;
    }
    const int32_t h = m_head;
    m_head = h + 1;
    // The value leaves before a compaction: the positions that compaction
    // fills all lie below h.
    MoveOut(&m_store.items[h], out, true);
    // Compaction runs only after more than 15 dequeues, once the head reaches half the tail. With
    // tail 40 and h 20: head becomes 21, the 19 values at 21..39 move to 0..18, positions 21..39
    // are set to 0, and the queue ends with tail 19 and head 0.
    if (h > 15 && h >= m_tail / 2) {
        const int32_t n = m_tail - m_head;
        memmove(static_cast<void*>(m_store.items), m_store.items + m_head, sizeof(RValue) * static_cast<size_t>(n));
        // The positions moved from no longer own their values.
        for (int32_t i = (n > m_head ? n : m_head); i < m_tail; ++i)
            SetReal(&m_store.items[i], 0.0);
        m_tail = n;
        m_head = 0;
    }
}

void CDS_Queue::Clear()
{
    // Clears both indices and zeroes capacity, but allocated is kept; the positions were just
    // released and left undefined.
    m_tail = m_head = 0;
    m_store.ReleaseAll();
    // The block stays and the next enqueue reuses it.
    m_store.capacity = 0;
    DsProxy_Detach(&m_proxy);
}

void CDS_Queue::Copy(const CDS_Queue* source)
{
    if (source == this)
        return;
    if (m_proxy == nullptr && source->m_proxy != nullptr)
        m_proxy = DsProxy_Attach(DS_KIND_QUEUE, this);
    DsContextScope scope(m_proxy);
    m_store.CopyFrom(source->m_store);
    m_tail = source->m_tail;
    // Head and tail are copied as-is, and the store takes the source's whole capacity, so the dead
    // positions before the head are copied too.
    m_head = source->m_head;
}

// ---- priority queue --------------------------------------------------------------------------

CDS_Priority::~CDS_Priority()
{
    Clear();
}

void CDS_Priority::PrepareStore(const RValue* value, const RValue* priority)
{
    // Either the value or the priority being collectable is enough to attach the proxy.
    AttachFor(&m_proxy, DS_KIND_PRIORITY, this, value, priority);
}

void CDS_Priority::Add(const RValue* value, const RValue* priority)
{
    PrepareStore(value, priority);
    // Both stores grow together to count + 16, which keeps their capacities equal. Resize
    // preserves the existing entries.
    if (m_count >= m_values.capacity) {
        m_values.Resize(m_count + 16);
        m_priorities.Resize(m_count + 16);
    }
    DsContextScope scope(m_proxy);
    RValue v, p;
    CopyValue(&v, value);
    CopyValue(&p, priority);
    ReleaseValue(&m_values.items[m_count]);
    ReleaseValue(&m_priorities.items[m_count]);
    m_values.items[m_count] = v;
    m_priorities.items[m_count] = p;
    ++m_count;
}

int32_t CDS_Priority::Find(const RValue* value) const
{
    // A linear scan using g_DsPrecision for comparisons, so values equal within that precision
    // match.
    for (int32_t i = 0; i < m_count; ++i)
        if (CompareValues(&m_values.items[i], value, false, g_DsPrecision) == 0)
            return i;
    return -1;
}

void CDS_Priority::ChangePriority(int32_t entry, const RValue* priority)
{
    // Only the new priority is checked for collectability; the entry index is expected to lie in
    // 0..count-1.
    PrepareStore(priority, nullptr);
    DsContextScope scope(m_proxy);
    RValue p;
    CopyValue(&p, priority);
    ReleaseValue(&m_priorities.items[entry]);
    m_priorities.items[entry] = p;
}

void CDS_Priority::DeleteEntry(int32_t entry)
{
    // The last entry is moved into the deleted entry's place, so entry order is not kept. With
    // count 4, deleting 1 moves entry 3 to position 1, sets position 3 to 0, and leaves a count of
    // 3.
    const int32_t last = m_count - 1;
    ReleaseValue(&m_values.items[entry]);
    ReleaseValue(&m_priorities.items[entry]);
    m_values.items[entry] = m_values.items[last];
    m_priorities.items[entry] = m_priorities.items[last];
    if (entry != last) {
        SetReal(&m_values.items[last], 0.0);
        SetReal(&m_priorities.items[last], 0.0);
    } else {
        // When the deleted entry is the last one, its position is left undefined instead of 0.
        SetUndefined(&m_values.items[last]);
        SetUndefined(&m_priorities.items[last]);
    }
    m_count = last;
}

int32_t CDS_Priority::MinEntry() const
{
    if (m_count == 0)
        return -1;
    int32_t best = 0;
    for (int32_t i = 1; i < m_count; ++i)
        if (CompareValues(&m_priorities.items[i], &m_priorities.items[best], false, g_DsPrecision) < 0)
            best = i;
    return best;
}

int32_t CDS_Priority::MaxEntry() const
{
    if (m_count == 0)
        return -1;
    int32_t best = 0;
    for (int32_t i = 1; i < m_count; ++i)
        if (CompareValues(&m_priorities.items[i], &m_priorities.items[best], false, g_DsPrecision) >= 1)
            best = i;
    return best;
}

void CDS_Priority::Take(int32_t entry, RValue* out)
{
    ReleaseValue(out);
    // The value is copied out before DeleteEntry releases the stored original.
    CopyValue(out, &m_values.items[entry]);
    DeleteEntry(entry);
}

void CDS_Priority::Clear()
{
    m_count = 0;
    m_values.ReleaseAll();
    m_priorities.ReleaseAll();
    m_values.Free();
    m_priorities.Free();
    DsProxy_Detach(&m_proxy);
}

void CDS_Priority::Copy(const CDS_Priority* source)
{
    if (source == this)
        return;
    if (m_proxy == nullptr && source->m_proxy != nullptr)
        m_proxy = DsProxy_Attach(DS_KIND_PRIORITY, this);
    DsContextScope scope(m_proxy);
    // The count is set before the stores are copied; both stores take the source's capacity.
    m_count = source->m_count;
    m_values.CopyFrom(source->m_values);
    m_priorities.CopyFrom(source->m_priorities);
}

// ---- handles ---------------------------------------------------------------------------------

int32_t DsStackCreate() { return CreateIn<CDS_Stack>(DS_KIND_STACK); }
int32_t DsQueueCreate() { return CreateIn<CDS_Queue>(DS_KIND_QUEUE); }
int32_t DsPriorityCreate() { return CreateIn<CDS_Priority>(DS_KIND_PRIORITY); }

// Each lookup goes through the table of its own kind, so a handle is meaningful only together with
// its kind.
CDS_Stack* DsStackGet(int32_t handle) { return static_cast<CDS_Stack*>(DsTable(DS_KIND_STACK).Get(handle)); }
CDS_Queue* DsQueueGet(int32_t handle) { return static_cast<CDS_Queue*>(DsTable(DS_KIND_QUEUE).Get(handle)); }
CDS_Priority* DsPriorityGet(int32_t handle)
{
    return static_cast<CDS_Priority*>(DsTable(DS_KIND_PRIORITY).Get(handle));
}
