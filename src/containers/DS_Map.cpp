/*
 * Maps of script values: each entry is a node linked into two structures at once, a bucket chain
 * (bucket = hash & m_mask) that fixes the walk order, and an open-addressed index with one slot
 * per distinct hash whose hashPrev/hashNext chain holds every node of that hash. Find goes through
 * the index and then compares keys with CompareValues at g_DsPrecision; AppendNode and UnlinkNode
 * keep both structures in step. The walk (FindFirst, Next, FindNext) goes bucket by bucket and,
 * within a bucket, in insertion order. m_lastReturned caches the walk's position so FindNext can
 * usually skip a lookup. A GC proxy is attached when a collectable key or value is first stored,
 * and stores run inside a DsContextScope of it.
 */
#include "containers/DS_Map.h"

#include <atomic>
#include <cstring>

#include "containers/DS_Compare.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Hashes.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"

namespace {

// CRC-32 is linear: keys that differ in a few bits give hashes that span a
// small subspace, whose low bits alone may repeat. A full avalanche mix (two
// multiplies, high bits folded down after each) spreads them over the index.
inline uint32_t IndexMix(uint32_t h)
{
    // Only the index position is mixed. Slots keep and compare the raw hash, and buckets take the
    // raw hash's low bits.
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}


} // namespace

namespace {
// Each map takes the next serial, so the first map built gets 1.
std::atomic<uint64_t> g_mapSerial{0};
}

CDS_Map::CDS_Map(int32_t buckets) : m_serial(++g_mapSerial)
{
    // A non-positive count means 256. Since the bucket of a node is hash & m_mask, the index
    // always stays below m_bucketCount.
    if (buckets < 1)
        buckets = 256;
    if (buckets > DS_MAP_MAX_BUCKETS)
        buckets = DS_MAP_MAX_BUCKETS;
    m_bucketCount = buckets;
    m_mask = buckets - 1;
    m_buckets = static_cast<Bucket*>(KILN_ALLOC(sizeof(Bucket) * static_cast<size_t>(buckets), true));
}

CDS_Map::~CDS_Map()
{
    {
        // The wave closes at the end of this block, before the buckets and the index are freed.
        DsDestroyWave wave;
        FreeAll(true);
    }
    KILN_FREE(m_buckets);
    m_buckets = nullptr;
    KILN_FREE(m_index);
    m_index = nullptr;
    DsProxy_Detach(&m_proxy);
}

// Numbers hash the bytes of their double, so int32 5, int64 5 and real 5.0 hash alike and
// CompareValues can match them. Pointer kinds hash the 8 bytes of the pointer field, strings their
// text, and undefined and unset hash to 0.
uint32_t CDS_Map::HashKey(const RValue& key)
{
    switch (ValueKind(key)) {
    case VALUE_ARRAY: case VALUE_PTR: case VALUE_VEC3: case VALUE_OBJECT: case VALUE_VEC4: case VALUE_VEC44:
    case VALUE_ACCESSOR:
        return Crc32_Buffer(&key.ptr, 8);
    case VALUE_STRING:
        return Crc32_String(key.pRefString != nullptr ? key.pRefString->text : nullptr);
    case VALUE_UNDEFINED:
    case VALUE_UNSET:
        return 0;
    default: {
        double d;
        switch (ValueKind(key)) {
        case VALUE_REAL: case VALUE_BOOL: d = key.val; break;
        case VALUE_INT32: case VALUE_REF: d = static_cast<double>(key.v32); break;
        case VALUE_INT64: d = static_cast<double>(key.v64); break;
        default: d = 0.0; break;  // null, iterator
        }
        return Crc32_Buffer(&d, 8);
    }
    }
}

// ---- the hash index ----------------------------------------------------------------------

CDS_Map::IndexSlot* CDS_Map::IndexFind(uint32_t hash) const
{
    // Before the first insert there is no index, so every lookup misses.
    if (m_indexCapacity == 0)
        return nullptr;
    const uint32_t mask = m_indexCapacity - 1;
    // Linear probing from the mixed home slot ends at an empty slot. One is always reached because
    // inserts keep the index at most half full.
    for (uint32_t i = IndexMix(hash) & mask;; i = (i + 1) & mask) {
        IndexSlot* slot = &m_index[i];
        if (slot->head == nullptr)
            return nullptr;
        // Different keys with the same hash share this slot through the hashNext chain.
        if (slot->hash == hash)
            return slot;
    }
}

void CDS_Map::IndexGrow()
{
    const uint32_t oldCapacity = m_indexCapacity;
    IndexSlot* old = m_index;
    // The capacity starts at 16 and doubles, so it stays a power of two and the mask holds.
    m_indexCapacity = oldCapacity == 0 ? 16 : oldCapacity * 2;
    m_index = static_cast<IndexSlot*>(KILN_ALLOC(sizeof(IndexSlot) * m_indexCapacity, true));
    const uint32_t mask = m_indexCapacity - 1;
    for (uint32_t k = 0; k < oldCapacity; ++k) {
        if (old[k].head == nullptr)
            continue;
        uint32_t i = IndexMix(old[k].hash) & mask;
        while (m_index[i].head != nullptr)
            i = (i + 1) & mask;
        m_index[i] = old[k];
    }
    KILN_FREE(old);
}

void CDS_Map::IndexInsert(DsMapNode* node)
{
    node->hashPrev = nullptr;
    node->hashNext = nullptr;
    // A hash already present is appended to its chain's tail, so Find meets older equal keys
    // first.
    if (IndexSlot* slot = IndexFind(node->hash)) {
        node->hashPrev = slot->tail;
        slot->tail->hashNext = node;
        slot->tail = node;
        return;
    }
    // For example, a capacity of 16 with 8 slots used grows to 32 before a 9th hash goes in, since
    // (8+1)*2 > 16.
    if ((m_indexUsed + 1) * 2 > m_indexCapacity)
        IndexGrow();
    const uint32_t mask = m_indexCapacity - 1;
    uint32_t i = IndexMix(node->hash) & mask;
    while (m_index[i].head != nullptr)
        i = (i + 1) & mask;
    m_index[i].head = node;
    m_index[i].tail = node;
    m_index[i].hash = node->hash;
    ++m_indexUsed;
}

void CDS_Map::IndexRemove(DsMapNode* node)
{
    IndexSlot* slot = IndexFind(node->hash);
    if (slot == nullptr)
        return;
    if (node->hashPrev != nullptr)
        node->hashPrev->hashNext = node->hashNext;
    else
        slot->head = node->hashNext;
    if (node->hashNext != nullptr)
        node->hashNext->hashPrev = node->hashPrev;
    else
        slot->tail = node->hashPrev;
    // A slot that still has nodes stays where it is.
    if (slot->head != nullptr)
        return;
    // Backward-shift deletion keeps every probe run unbroken.
    const uint32_t mask = m_indexCapacity - 1;
    uint32_t i = static_cast<uint32_t>(slot - m_index);
    for (uint32_t j = (i + 1) & mask; m_index[j].head != nullptr; j = (j + 1) & mask) {
        const uint32_t home = IndexMix(m_index[j].hash) & mask;
        // An entry stays when its home lies cyclically in (i, j], because moving it to i would put
        // it before its home. For example, with capacity 16, i=14 and j=1, an entry whose home is
        // 15 stays, while one whose home is 13 moves to 14.
        const bool stays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
        if (stays)
            continue;
        m_index[i] = m_index[j];
        i = j;
    }
    m_index[i].head = nullptr;
    m_index[i].tail = nullptr;
    --m_indexUsed;
}

// ---- nodes ----------------------------------------------------------------------------------

void CDS_Map::PrepareStore(const RValue* key, const RValue* value)
{
    if (m_proxy == nullptr && (IsCollectableValue(*key) || IsCollectableValue(*value)))
        m_proxy = DsProxy_Attach(DS_KIND_MAP, this);
}

DsMapNode* CDS_Map::AppendNode(uint32_t hash, const RValue* key, const RValue* value)
{
    auto* node = static_cast<DsMapNode*>(KILN_ALLOC(sizeof(DsMapNode), false));
    node->hash = hash;
    CopyValue(&node->key, key);
    CopyValue(&node->value, value);
    Bucket& bucket = m_buckets[hash & static_cast<uint32_t>(m_mask)];
    node->next = nullptr;
    node->prev = bucket.last;
    if (bucket.last != nullptr)
        bucket.last->next = node;
    else
        bucket.first = node;
    bucket.last = node;
    IndexInsert(node);
    ++m_count;
    return node;
}

void CDS_Map::UnlinkNode(DsMapNode* node)
{
    // This keeps FindNext from starting at a node that is about to be freed.
    if (node == m_lastReturned)
        m_lastReturned = nullptr;
    Bucket& bucket = m_buckets[node->hash & static_cast<uint32_t>(m_mask)];
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        bucket.first = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        bucket.last = node->prev;
    IndexRemove(node);
    --m_count;
}

// ---- operations -----------------------------------------------------------------------------

DsMapNode* CDS_Map::Find(const RValue* key) const
{
    const uint32_t hash = HashKey(*key);
    const IndexSlot* slot = IndexFind(hash);
    if (slot == nullptr)
        return nullptr;
    for (DsMapNode* n = slot->head; n != nullptr; n = n->hashNext) {
        if (CompareValues(&n->key, key, false, g_DsPrecision) == 0)
            return n;
    }
    return nullptr;
}

bool CDS_Map::Add(const RValue* key, const RValue* value)
{
    // A key equal under CompareValues is refused before anything is copied.
    if (Find(key) != nullptr)
        return false;
    PrepareStore(key, value);
    DsContextScope scope(m_proxy);
    AppendNode(HashKey(*key), key, value);
    return true;
}

// Without Find, a key already present gets a second node, and Find keeps answering the earlier
// one.
void CDS_Map::AppendUnchecked(const RValue* key, const RValue* value)
{
    PrepareStore(key, value);
    DsContextScope scope(m_proxy);
    AppendNode(HashKey(*key), key, value);
}

// A null text stores the real instead. Both temporaries are released because Add keeps copies.
bool CDS_Map::AddStringKey(const char* key, const char* text, double real)
{
    RValue k, v;
    MakeStringValue(&k, key);
    if (text != nullptr)
        MakeStringValue(&v, text);
    else
        SetReal(&v, real);
    const bool added = Add(&k, &v);
    ReleaseValue(&k);
    ReleaseValue(&v);
    return added;
}

void CDS_Map::Set(const RValue* key, const RValue* value, RValue* old)
{
    // Vectors, accessors, unset and other kinds are refused here, although HashKey can hash them.
    switch (ValueKind(*key)) {
    case VALUE_REAL: case VALUE_STRING: case VALUE_ARRAY: case VALUE_PTR: case VALUE_UNDEFINED: case VALUE_OBJECT:
    case VALUE_INT32: case VALUE_INT64: case VALUE_BOOL: case VALUE_REF:
        break;
    default:
        RaiseRuntimeError("Illegal key type for ds_map");
        return;
    }
    DsMapNode* node = Find(key);
    if (node == nullptr) {
        // With no previous entry, old receives the new value.
        if (old != nullptr)
            AssignValue(old, value);
        Add(key, value);
        return;
    }
    if (old != nullptr)
        AssignValue(old, &node->value);
    PrepareStore(key, value);
    DsContextScope scope(m_proxy);
    // Both copies are taken before the releases, so a key or value that is the node's own stays
    // valid. The new key compares equal and hashes the same, so the node keeps its bucket and
    // index slot.
    RValue k, v;
    CopyValue(&k, key);
    CopyValue(&v, value);
    ReleaseValue(&node->key);
    ReleaseValue(&node->value);
    node->key = k;
    node->value = v;
}

bool CDS_Map::Replace(const RValue* key, const RValue* value)
{
    DsMapNode* node = Find(key);
    if (node == nullptr) {
        // A missing key is added, and the result is false.
        Add(key, value);
        return false;
    }
    PrepareStore(key, value);
    DsContextScope scope(m_proxy);
    RValue v;
    CopyValue(&v, value);
    ReleaseValue(&node->value);
    node->value = v;
    return true;
}

void CDS_Map::Delete(const RValue* key)
{
    DsMapNode* node = Find(key);
    if (node == nullptr)
        return;
    UnlinkNode(node);
    ReleaseValue(&node->key);
    ReleaseValue(&node->value);
    KILN_FREE(node);
}

void CDS_Map::FreeAll(bool destroyNested)
{
    // The entries leave the map before anything is destroyed: a nested
    // container marked back to this map may destroy it on the way, so
    // nothing of the map is touched once the walk starts.
    m_lastReturned = nullptr;
    // The nodes are gathered into one chain through hashNext, which no longer has a use once the
    // index is wiped.
    DsMapNode* chain = nullptr;
    DsMapNode** tail = &chain;
    for (int32_t b = 0; b < m_bucketCount; ++b) {
        for (DsMapNode* n = m_buckets[b].first; n != nullptr; n = n->next) {
            *tail = n;
            tail = &n->hashNext;  // reused as the walk's link
        }
        m_buckets[b].first = nullptr;
        m_buckets[b].last = nullptr;
    }
    *tail = nullptr;
    // The index is wiped in place and keeps its capacity.
    if (m_index != nullptr)
        memset(static_cast<void*>(m_index), 0, sizeof(IndexSlot) * m_indexCapacity);
    m_indexUsed = 0;
    m_count = 0;
    // Copy passes false, which keeps the proxy and only releases the old references without
    // destroying nested containers.
    if (destroyNested)
        DsProxy_Detach(&m_proxy);
    while (chain != nullptr) {
        DsMapNode* n = chain;
        chain = n->hashNext;
        if (destroyNested)
            DsDestroyNested(n->value);
        ReleaseValue(&n->key);
        ReleaseValue(&n->value);
        KILN_FREE(n);
    }
}

void CDS_Map::Clear()
{
    DsDestroyWave wave;
    FreeAll(true);
    wave.Finish();
}

void CDS_Map::Copy(const CDS_Map* source)
{
    if (source == this)
        return;
    FreeAll(false);
    if (m_proxy == nullptr && source->m_proxy != nullptr)
        m_proxy = DsProxy_Attach(DS_KIND_MAP, this);
    DsContextScope scope(m_proxy);
    // The copy is made node for node in the source's walk order, with no duplicate check. It also
    // sets the source's walk cache.
    for (DsMapNode* n = source->FindFirst(); n != nullptr; n = source->Next(n))
        AppendNode(HashKey(n->key), &n->key, &n->value);
}

DsMapNode* CDS_Map::FindFirst() const
{
    for (int32_t b = 0; b < m_bucketCount; ++b) {
        if (m_buckets[b].first != nullptr)
            return m_lastReturned = m_buckets[b].first;
    }
    return nullptr;
}

DsMapNode* CDS_Map::FindLast() const
{
    for (int32_t b = m_bucketCount - 1; b >= 0; --b) {
        if (m_buckets[b].last != nullptr)
            return m_buckets[b].last;
    }
    return nullptr;
}

DsMapNode* CDS_Map::Next(const DsMapNode* node) const
{
    if (node->next != nullptr)
        return node->next;
    // Once its own bucket is done, the walk moves on to the first non-empty bucket after it.
    for (int32_t b = static_cast<int32_t>(node->hash & static_cast<uint32_t>(m_mask)) + 1; b < m_bucketCount; ++b) {
        if (m_buckets[b].first != nullptr)
            return m_buckets[b].first;
    }
    return nullptr;
}

DsMapNode* CDS_Map::Previous(const DsMapNode* node) const
{
    if (node->prev != nullptr)
        return node->prev;
    for (int32_t b = static_cast<int32_t>(node->hash & static_cast<uint32_t>(m_mask)) - 1; b >= 0; --b) {
        if (m_buckets[b].last != nullptr)
            return m_buckets[b].last;
    }
    return nullptr;
}

DsMapNode* CDS_Map::FindNext(const RValue* key) const
{
    DsMapNode* node = nullptr;
    // The walk's last node, when the key is its key and no earlier node of
    // the same hash matches (what Find would answer).
    DsMapNode* last = m_lastReturned;
    // When the key is that of the cached node, the index is not searched. The backward scan picks
    // the earliest equal node of that hash, which is what Find would return.
    if (last != nullptr && last->hash == HashKey(*key) && CompareValues(&last->key, key, false, g_DsPrecision) == 0) {
        node = last;
        for (DsMapNode* p = last->hashPrev; p != nullptr; p = p->hashPrev) {
            if (CompareValues(&p->key, key, false, g_DsPrecision) == 0)
                node = p;
        }
    } else {
        node = Find(key);
    }
    DsMapNode* next = node != nullptr ? Next(node) : nullptr;
    // This prefetches the node that a following FindNext will probably return.
    if (next != nullptr && next->next != nullptr)
        __builtin_prefetch(next->next);
    // Advancing the cache lets a loop that passes each returned key back in run without index
    // lookups.
    m_lastReturned = next;
    return next;
}

DsMapNode* CDS_Map::FindPrevious(const RValue* key) const
{
    // Matched as Find matches (hash and value), so "1" does not find 1.
    DsMapNode* node = Find(key);
    return node != nullptr ? Previous(node) : nullptr;
}

void CDS_Map::GreyValues() const
{
    // Both keys and values of every node are greyed, since either may hold a collectable value.
    for (int32_t b = 0; b < m_bucketCount; ++b) {
        for (DsMapNode* n = m_buckets[b].first; n != nullptr; n = n->next) {
            GC_GreyValue(&n->key);
            GC_GreyValue(&n->value);
        }
    }
}
