#include "containers/DS_List.h"

#include <algorithm>
#include <cstring>

#include "containers/DS_Compare.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Random.h"
#include "script/Code_GC.h"

CDS_List::~CDS_List()
{
    {
        DsDestroyWave wave;
        ReleaseAll();
    }
    KILN_FREE(m_items);
    m_items = nullptr;
    m_capacity = 0;
    DsProxy_Detach(&m_proxy);
}

void CDS_List::GrowTo(int32_t capacity)
{
    if (capacity <= m_capacity)
        return;
    m_items = static_cast<RValue*>(KILN_REALLOC(m_items, sizeof(RValue) * static_cast<size_t>(capacity)));
    // New storage reads as the real 0.
    memset(static_cast<void*>(m_items + m_capacity), 0, sizeof(RValue) * static_cast<size_t>(capacity - m_capacity));
    m_capacity = capacity;
}

void CDS_List::PrepareStore(const RValue* value)
{
    if (m_proxy == nullptr && IsCollectableValue(*value))
        m_proxy = DsProxy_Attach(DS_KIND_LIST, this);
}

void CDS_List::Add(const RValue* value)
{
    PrepareStore(value);
    if (m_count >= m_capacity)
        GrowTo(m_count + std::max(16, m_capacity / 8));
    DsContextScope scope(m_proxy);
    CopyValue(&m_items[m_count], value);
    ++m_count;
}

RValue* CDS_List::GetItem(int32_t position)
{
    return (position >= 0 && position < m_count) ? &m_items[position] : nullptr;
}

void CDS_List::Insert(int32_t position, const RValue* value)
{
    if (position < 0 || position > m_count)
        return;
    PrepareStore(value);
    if (m_count >= m_capacity)
        GrowTo(m_count + 16);
    memmove(static_cast<void*>(m_items + position + 1), m_items + position,
            sizeof(RValue) * static_cast<size_t>(m_count - position));
    SetUnset(&m_items[position]);
    DsContextScope scope(m_proxy);
    CopyValue(&m_items[position], value);
    ++m_count;
}

void CDS_List::Set(int32_t position, const RValue* value, RValue* old)
{
    PrepareStore(value);
    if (position >= m_count)
        m_count = position + 1;
    if (m_count >= m_capacity)
        GrowTo(m_count + 16);
    if (old != nullptr)
        AssignValue(old, &m_items[position]);
    DsContextScope scope(m_proxy);
    // The copy comes first: the new value may be the one stored there.
    RValue copy;
    CopyValue(&copy, value);
    ReleaseValue(&m_items[position]);
    m_items[position] = copy;
}

void CDS_List::Replace(int32_t position, const RValue* value)
{
    PrepareStore(value);
    DsContextScope scope(m_proxy);
    RValue copy;
    CopyValue(&copy, value);
    ReleaseValue(&m_items[position]);
    m_items[position] = copy;
}

void CDS_List::Delete(int32_t position)
{
    if (position < 0 || position >= m_count)
        return;
    ReleaseValue(&m_items[position]);
    memmove(static_cast<void*>(m_items + position), m_items + position + 1,
            sizeof(RValue) * static_cast<size_t>(m_count - position - 1));
    SetReal(&m_items[m_count - 1], 0.0);
    --m_count;
}

int32_t CDS_List::FindIndex(const RValue* value) const
{
    for (int32_t i = 0; i < m_count; ++i) {
        if (CompareValues(&m_items[i], value, false, g_DsPrecision) == 0)
            return i;
    }
    return -1;
}

void CDS_List::Sort(bool ascending)
{
    // A stable sort by a total order: the values' own comparison is no
    // strict weak order (tolerance, NaN, pairs it cannot compare), which a
    // general sort may not be given.
    if (ascending)
        std::stable_sort(m_items, m_items + m_count,
                         [](const RValue& a, const RValue& b) { return DsTotalOrder(&a, &b) < 0; });
    else
        std::stable_sort(m_items, m_items + m_count,
                         [](const RValue& a, const RValue& b) { return DsTotalOrder(&a, &b) > 0; });
}

void CDS_List::Shuffle()
{
    for (int64_t n = int64_t(m_count) * 8; n > 0; --n) {
        const int32_t i = static_cast<int32_t>(Random_Int(m_count));
        const int32_t j = static_cast<int32_t>(Random_Int(m_count));
        std::swap(m_items[i], m_items[j]);
    }
}

void CDS_List::Clear()
{
    DsDestroyWave wave;
    ReleaseAll();
    wave.Finish();
}

void CDS_List::ReleaseAll()
{
    // The values leave the list before any nested container is destroyed: a
    // nested container marked back to this list destroys it on the way.
    const int32_t n = m_count;
    // Plain values (numbers, instance references, booleans) own nothing:
    // without a counted, owned or nested value among them they simply become
    // undefined, with no copy of the list made.
    bool plain = true;
    for (int32_t i = 0; i < n && plain; ++i)
        plain = (m_items[i].kind & (KIND_MARK_MAP | KIND_MARK_LIST)) == 0 &&
                (((RELEASE_KIND_MASK | REF_KIND_MASK) >> (m_items[i].kind & 31)) & 1) == 0;
    if (plain) {
        for (int32_t i = 0; i < n; ++i)
            SetUndefined(&m_items[i]);
        m_count = 0;
        DsProxy_Detach(&m_proxy);
        return;
    }
    RValue* held = nullptr;
    if (n > 0) {
        held = static_cast<RValue*>(KILN_ALLOC(sizeof(RValue) * static_cast<size_t>(n), false));
        memcpy(static_cast<void*>(held), m_items, sizeof(RValue) * static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            SetUndefined(&m_items[i]);
    }
    m_count = 0;
    DsProxy_Detach(&m_proxy);
    for (int32_t i = 0; i < n; ++i) {
        DsDestroyNested(held[i]);
        held[i].kind &= KIND_MASK;
        ReleaseValue(&held[i]);
    }
    KILN_FREE(held);
}

void CDS_List::Copy(const CDS_List* source)
{
    if (source == this)
        return;
    if (source->m_capacity < m_capacity) {
        // Storage past the count holds no references (clears leave
        // undefined, deletes the real 0), so it can simply go.
        for (int32_t i = source->m_capacity; i < m_count; ++i)
            ReleaseValue(&m_items[i]);
        if (source->m_capacity == 0) {
            KILN_FREE(m_items);
            m_items = nullptr;
        } else {
            m_items = static_cast<RValue*>(
                KILN_REALLOC(m_items, sizeof(RValue) * static_cast<size_t>(source->m_capacity)));
        }
        m_capacity = source->m_capacity;
        if (m_count > m_capacity)
            m_count = m_capacity;
    }
    GrowTo(source->m_capacity);
    if (m_proxy == nullptr && source->m_proxy != nullptr)
        m_proxy = DsProxy_Attach(DS_KIND_LIST, this);
    DsContextScope scope(m_proxy);
    for (int32_t i = 0; i < source->m_capacity; ++i) {
        RValue copy;
        CopyValue(&copy, &source->m_items[i]);
        ReleaseValue(&m_items[i]);
        m_items[i] = copy;
    }
    m_count = source->m_count;
}

void CDS_List::GreyValues() const
{
    for (int32_t i = 0; i < m_count; ++i)
        GC_GreyValue(&m_items[i]);
}
