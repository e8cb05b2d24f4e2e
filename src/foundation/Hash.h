// Hash: the keyed map that the runner's own lookups use.
//
// Robin Hood open addressing over a power-of-two array of {value, key, hash}
// slots, without tombstones:
// - the stored hash is the key's hash with bit 31 cleared; a stored hash of 0
//   marks an empty slot, so a key whose masked hash is 0 is stored under
//   kZeroHashStandIn instead (it would otherwise look like an empty slot and
//   be lost); HashOf gives the stored hash of any key;
// - a slot's distance is how far it sits past its home slot (hash & mask);
//   along any probe walk the residents' distances never drop by more than one
//   per step, which lets a lookup stop as soon as its own distance exceeds
//   the resident's;
// - the count never exceeds the capacity: an insertion that finds the count
//   above the threshold (capacity x 0.6, rounded down) first doubles the
//   array; the map never shrinks;
// - removal shifts the following displaced slots back by one, so the
//   distance rule above still holds and every remaining key stays findable.
//
// A map may carry a layout tag (the Tag parameter; property maps do): a
// number that every change of the key set or of the slot order (an insert,
// a replace, a removal, a growth, a clear) sets back to 0. Its user stores a
// number naming the layout it found the map to have; while the tag still
// holds it, the layout is the one found. Other maps carry no tag and take no
// room for it.
//
// Keys and values are plain data (the slot array comes zeroed from the memory
// manager and is moved with plain copies). Key hashing and equality come from
// a traits type; HashKeyTraits covers 32-bit and 64-bit integers and C texts
// (the map keeps the text pointer, never a copy).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Hashes.h"

template <typename K>
struct HashKeyTraits;

template <>
struct HashKeyTraits<int32_t> {
    static uint32_t Hash(int32_t k) { return Hash_Int32(static_cast<uint32_t>(k)); }
    static bool Equal(int32_t a, int32_t b) { return a == b; }
};

template <>
struct HashKeyTraits<uint32_t> {
    static uint32_t Hash(uint32_t k) { return Hash_Int32(k); }
    static bool Equal(uint32_t a, uint32_t b) { return a == b; }
};

template <>
struct HashKeyTraits<int64_t> {
    static uint32_t Hash(int64_t k) { return Hash_Int64(static_cast<uint64_t>(k)); }
    static bool Equal(int64_t a, int64_t b) { return a == b; }
};

template <>
struct HashKeyTraits<uint64_t> {
    static uint32_t Hash(uint64_t k) { return Hash_Int64(k); }
    static bool Equal(uint64_t a, uint64_t b) { return a == b; }
};

template <>
struct HashKeyTraits<const char*> {
    static uint32_t Hash(const char* k) { return Hash_String(k); }
    static bool Equal(const char* a, const char* b) { return Hash_StringEqual(a, b); }
};

// No layout tag (most maps).
struct HashNoLayoutTag {
    void Reset() {}
};
// A layout tag: 0 after any change of the key set or slot order.
struct HashLayoutTag {
    uint64_t value = 0;
    void Reset() { value = 0; }
};

template <typename K, typename V, typename Traits = HashKeyTraits<K>, typename Tag = HashNoLayoutTag>
class Hash {
    static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>,
                  "Hash keeps plain data in a zeroed slot array");

public:
    struct Slot {
        V value;
        K key;
        int32_t hash;  // 0: empty
    };

    // Run on the old key and value of a slot whose key is inserted again,
    // before they are overwritten (owners free a replaced key copy here).
    using ReplaceCallback = void (*)(K* key, V* value);

    // Stored hash used for a key whose masked hash is 0.
    static constexpr int32_t kZeroHashStandIn = 1;

    explicit Hash(int32_t capacity = 8) { Init(capacity); }
    ~Hash() { KILN_FREE(m_elements); }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    static int32_t HashOf(const K& key)
    {
        int32_t h = static_cast<int32_t>(Traits::Hash(key) & 0x7FFFFFFFu);
        return h != 0 ? h : kZeroHashStandIn;
    }

    void SetReplaceCallback(ReplaceCallback callback) { m_replaceCallback = callback; }

    // Inserts the key, or replaces the value (and key) of an equal key.
    void Insert(const K& key, const V& value)
    {
        if (m_numUsed > m_growThreshold)
            Grow();
        ++m_numUsed;
        Place(key, value, HashOf(key), true);
    }

    // Insert for a key the map is known not to hold (no equal key is looked
    // for on the way).
    void InsertNew(const K& key, const V& value)
    {
        if (m_numUsed > m_growThreshold)
            Grow();
        ++m_numUsed;
        Place(key, value, HashOf(key), false);
    }

    // The value of the key; on a miss, make() gives the value of a new entry
    // for the key, which goes in from where the search stopped, so a miss
    // walks the probe sequence once (not once to find and once to insert).
    // make() must not change this map; *inserted tells which case it was.
    template <typename Make>
    V FindOrInsert(const K& key, Make&& make, bool* inserted)
    {
        const int32_t h = HashOf(key);
        const int32_t mask = m_curMask;
        int32_t pos = h & mask;
        int32_t d = 0;
        for (;; ++d) {
            const Slot& s = m_elements[pos];
            if (s.hash == 0)
                break;
            if (s.hash == h && Traits::Equal(s.key, key)) {
                *inserted = false;
                return s.value;
            }
            // A resident nearer its home than the key would be here: the
            // key is absent, and this is where Robin Hood places it.
            if (d > ((pos + m_curSize - (s.hash & mask)) & mask))
                break;
            pos = (pos + 1) & mask;
        }
        *inserted = true;
        const V value = make();
        if (m_numUsed > m_growThreshold) {
            Grow();
            ++m_numUsed;
            Place(key, value, h, false);
            return value;
        }
        ++m_numUsed;
        Place(key, value, h, false, pos, d);
        return value;
    }

    // Slot index of the key, or -1.
    int32_t FindIndex(const K& key) const
    {
        const int32_t h = HashOf(key);
        const int32_t mask = m_curMask;
        int32_t pos = h & mask;
        for (int32_t d = 0;; ++d) {
            const Slot& s = m_elements[pos];
            if (s.hash == 0)
                return -1;
            if (s.hash == h && Traits::Equal(s.key, key))
                return pos;
            if (d > ((pos + m_curSize - (s.hash & mask)) & mask))
                return -1;
            pos = (pos + 1) & mask;
        }
    }

    V* Find(const K& key)
    {
        int32_t i = FindIndex(key);
        return i < 0 ? nullptr : &m_elements[i].value;
    }

    const V* Find(const K& key) const
    {
        int32_t i = FindIndex(key);
        return i < 0 ? nullptr : &m_elements[i].value;
    }

    // Removes the key; false when it is absent. The removed slot is copied to
    // *removed first when asked, so owners can free its key and value.
    bool Remove(const K& key, Slot* removed = nullptr)
    {
        int32_t pos = FindIndex(key);
        if (pos < 0)
            return false;
        if (removed != nullptr)
            *removed = m_elements[pos];
        RemoveAt(pos);
        return true;
    }

    // Empties the map and keeps its capacity.
    void Clear()
    {
        m_layoutTag.Reset();
        std::memset(static_cast<void*>(m_elements), 0, sizeof(Slot) * static_cast<size_t>(m_curSize));
        m_numUsed = 0;
    }

    // Clear for a map known to have the given capacity: the slots are
    // zeroed by a fixed-size write instead of a call.
    template <int32_t kCapacity>
    void ClearSmall()
    {
        if (m_curSize != kCapacity) {
            Clear();
            return;
        }
        m_layoutTag.Reset();
        std::memset(static_cast<void*>(m_elements), 0, sizeof(Slot) * static_cast<size_t>(kCapacity));
        m_numUsed = 0;
    }

    // Calls f(value) for every entry in slot order (the iterator's order),
    // stopping after the last entry instead of at the array's end.
    template <typename F>
    void ForEachValue(F&& f) const
    {
        const Slot* slot = m_elements;
        for (int32_t left = m_numUsed; left > 0; ++slot) {
            if (slot->hash != 0) {
                --left;
                f(slot->value);
            }
        }
    }

    // Empties the map in one walk: f(value) for every entry in slot order,
    // each slot zeroed as it is passed. f must not change the map.
    template <typename F>
    void TakeAll(F&& f)
    {
        m_layoutTag.Reset();
        Slot* slot = m_elements;
        for (int32_t left = m_numUsed; left > 0; ++slot) {
            if (slot->hash != 0) {
                --left;
                const V value = slot->value;
                std::memset(static_cast<void*>(slot), 0, sizeof(Slot));
                f(value);
            }
        }
        m_numUsed = 0;
    }

    int32_t Count() const { return m_numUsed; }
    int32_t Capacity() const { return m_curSize; }
    int32_t GrowThreshold() const { return m_growThreshold; }
    const Slot& SlotAt(int32_t index) const { return m_elements[index]; }

    // The layout tag (maps with a HashLayoutTag only): 0 since the last
    // change of the key set or slot order, else what SetLayoutTag stored
    // after it. Setting it changes nothing else, so a reader of a const map
    // may set it.
    uint64_t LayoutTag() const { return m_layoutTag.value; }
    void SetLayoutTag(uint64_t tag) const { m_layoutTag.value = tag; }

    // Walks the occupied slots in slot order.
    class Iterator {
    public:
        Iterator(Slot* slot, Slot* end) : m_slot(slot), m_end(end) { Skip(); }
        Slot& operator*() const { return *m_slot; }
        Slot* operator->() const { return m_slot; }
        Iterator& operator++()
        {
            ++m_slot;
            Skip();
            return *this;
        }
        bool operator!=(const Iterator& other) const { return m_slot != other.m_slot; }

    private:
        void Skip()
        {
            while (m_slot != m_end && m_slot->hash == 0)
                ++m_slot;
        }
        Slot* m_slot;
        Slot* m_end;
    };

    Iterator begin() { return Iterator(m_elements, m_elements + m_curSize); }
    Iterator end() { return Iterator(m_elements + m_curSize, m_elements + m_curSize); }

private:
    // A fresh, empty slot array of the capacity rounded up to a power of two.
    void Init(int32_t capacity)
    {
        int32_t size = 1;
        while (size < capacity && size < (1 << 30))
            size <<= 1;
        m_curSize = size;
        m_numUsed = 0;
        m_curMask = size - 1;
        m_layoutTag.Reset();
        m_growThreshold = static_cast<int32_t>(static_cast<float>(size) * 0.6f);
        m_elements = static_cast<Slot*>(KILN_ALLOC(sizeof(Slot) * static_cast<size_t>(size), true));
    }

    // Robin Hood walk from the home slot, or from a later slot pos at
    // distance d that a search for the key has reached. The count already
    // includes the newcomer; replacing an equal key takes it back.
    void Place(K key, V value, int32_t h, bool mayReplace)
    {
        Place(key, value, h, mayReplace, h & m_curMask, 0);
    }
    void Place(K key, V value, int32_t h, bool mayReplace, int32_t pos, int32_t d)
    {
        m_layoutTag.Reset();
        const int32_t mask = m_curMask;
        for (;;) {
            Slot& s = m_elements[pos];
            if (s.hash == 0) {
                s.value = value;
                s.key = key;
                s.hash = h;
                return;
            }
            int32_t r = (pos + m_curSize - (s.hash & mask)) & mask;
            if (r < d) {
                Slot resident = s;
                s.value = value;
                s.key = key;
                s.hash = h;
                value = resident.value;
                key = resident.key;
                h = resident.hash;
                d = r;
                mayReplace = false;  // the carried resident is unique
            } else if (mayReplace && s.hash == h && r == d && Traits::Equal(s.key, key)) {
                if (m_replaceCallback != nullptr)
                    m_replaceCallback(&s.key, &s.value);
                s.value = value;
                s.key = key;
                --m_numUsed;
                return;
            }
            pos = (pos + 1) & mask;
            ++d;
        }
    }

    __attribute__((noinline)) void Grow()
    {
        Slot* old = m_elements;
        int32_t oldSize = m_curSize;
        Init(oldSize * 2);
        for (int32_t i = 0; i < oldSize; ++i) {
            if (old[i].hash > 0) {
                ++m_numUsed;
                Place(old[i].key, old[i].value, old[i].hash, false);
            }
        }
        KILN_FREE(old);
    }

    // Backward shift: pull each following displaced slot one step nearer its
    // home until an empty slot or a slot already at home.
    void RemoveAt(int32_t pos)
    {
        m_layoutTag.Reset();
        const int32_t mask = m_curMask;
        for (;;) {
            int32_t next = (pos + 1) & mask;
            Slot& n = m_elements[next];
            if (n.hash == 0 || (n.hash & mask) == next)
                break;
            m_elements[pos] = n;
            pos = next;
        }
        std::memset(static_cast<void*>(&m_elements[pos]), 0, sizeof(Slot));
        --m_numUsed;
    }

    int32_t m_curSize = 0;
    int32_t m_numUsed = 0;
    int32_t m_curMask = 0;
    int32_t m_growThreshold = 0;
    Slot* m_elements = nullptr;
    ReplaceCallback m_replaceCallback = nullptr;
    [[no_unique_address]] mutable Tag m_layoutTag;
};
