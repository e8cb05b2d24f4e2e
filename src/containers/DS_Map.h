// Maps: keys to values, both of almost any kind (ds_map).
//
// Entries live in a chained hash table whose bucket count is fixed when the
// map is made (256 by default); a key's bucket is hash & mask, where the hash
// is the CRC-32 register (no final inversion) of the key's text, of its
// pointer, or of its value as a little-endian double. The traversal order -
// what find_first/find_next, the key and value arrays and the text forms show
// - is bucket 0 to mask, and insertion order within a bucket.
//
// Two keys are one key when their hashes are equal and CompareValues calls
// them equal under the precision; so real 1 and int32 1 are one key, "1"
// another.
//
// Besides the buckets, an index on the full hash finds the nodes of one hash
// directly (in insertion order), so a lookup does not walk a long bucket
// chain: a map of n entries finds a key in constant time on average.
#pragma once

#include <cstdint>

#include "containers/DS_Slots.h"

struct DsMapNode {
    DsMapNode* prev;       // bucket chain
    DsMapNode* next;
    DsMapNode* hashPrev;   // nodes of the same hash, in insertion order
    DsMapNode* hashNext;
    uint32_t hash;
    RValue key;
    RValue value;
};

class CDS_Map {
public:
    explicit CDS_Map(int32_t buckets = 256);
    ~CDS_Map();
    CDS_Map(const CDS_Map&) = delete;
    CDS_Map& operator=(const CDS_Map&) = delete;

    static uint32_t HashKey(const RValue& key);

    DsMapNode* Find(const RValue* key) const;
    // false and no change when the key exists.
    bool Add(const RValue* key, const RValue* value);
    // Appends the entry to its bucket without looking for an equal key (the
    // older colon text form stores what it reads as it is).
    void AppendUnchecked(const RValue* key, const RValue* value);
    bool AddStringKey(const char* key, const char* text, double real);
    // Adds or overwrites; old (may be null) receives the old value, or the
    // new one when the key was absent.
    void Set(const RValue* key, const RValue* value, RValue* old);
    bool Replace(const RValue* key, const RValue* value);
    void Delete(const RValue* key);
    void Clear();                                   // under DsMutex
    void Copy(const CDS_Map* source);
    int32_t Size() const { return m_count; }
    bool Empty() const { return m_count == 0; }
    DsMapNode* FindFirst() const;
    DsMapNode* FindLast() const;
    DsMapNode* FindNext(const RValue* key) const;
    DsMapNode* FindPrevious(const RValue* key) const;
    DsMapNode* Next(const DsMapNode* node) const;   // traversal successor
    DsMapNode* Previous(const DsMapNode* node) const;
    int32_t BucketCount() const { return m_bucketCount; }
    // The text form (DS_TextForm.h): written as a new string value into
    // result; read empties the map first, then fills it (false on a bad text).
    void Write(RValue* result) const;
    bool Read(const char* text);
    void GreyValues() const;

    uint32_t m_stamp = 0;
    DS_GCProxy* m_proxy = nullptr;
    // Unique for the process: tells a map from a later one that took the
    // same slot (and perhaps the same address) after it was destroyed.
    const uint64_t m_serial;

private:
    struct Bucket {
        DsMapNode* first;
        DsMapNode* last;
    };
    // The hash is kept beside the chain so a probe reads no node.
    struct IndexSlot {
        DsMapNode* head;   // null: empty slot
        DsMapNode* tail;
        uint32_t hash;
    };

    DsMapNode* AppendNode(uint32_t hash, const RValue* key, const RValue* value);
    void UnlinkNode(DsMapNode* node);
    void FreeAll(bool destroyNested);
    IndexSlot* IndexFind(uint32_t hash) const;
    void IndexInsert(DsMapNode* node);
    void IndexRemove(DsMapNode* node);
    void IndexGrow();
    void PrepareStore(const RValue* key, const RValue* value);

    // The node find_first or find_next returned last: a walk asks for its
    // successor next, which is then found without a lookup.
    mutable DsMapNode* m_lastReturned = nullptr;
    Bucket* m_buckets = nullptr;
    int32_t m_bucketCount = 0;
    int32_t m_mask = 0;
    int32_t m_count = 0;
    IndexSlot* m_index = nullptr;   // open addressing, linear probing
    uint32_t m_indexCapacity = 0;   // a power of two
    uint32_t m_indexUsed = 0;       // distinct hashes
};

// Most buckets a map is made with; larger requests are cut to this.
constexpr int32_t DS_MAP_MAX_BUCKETS = 1 << 20;
