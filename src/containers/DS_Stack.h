// Stacks, queues and priority queues: the three small script containers
// reached by handle through their slot tables (DS_Slots.h). They take no
// lock and run on the script thread.
//
// Storage grows to the storing position + 16 values when that position has
// reached the capacity; new storage reads as the real 0. Values are stored
// and handed out whole (these containers never carry marks). A container
// holding an array, struct or accessor has a collector proxy, detached by a
// clear.
//
// Invariants:
// - stack: positions 0..count-1 hold the values, the top at count-1; a
//   popped position holds nothing;
// - queue: positions head..tail-1 hold the values, 0 <= head <= tail <=
//   capacity; positions before the head hold the real 0;
// - priority queue: entry i is (values[i], priorities[i]) for i < count, in
//   no order; both storages have the same capacity.
#pragma once

#include <cstdint>

#include "containers/DS_Slots.h"

// Storage of script values that grows as the containers above say; the
// block may stay allocated while the capacity reads 0 (a cleared queue).
struct DsValueStore {
    RValue* items = nullptr;
    int32_t capacity = 0;
    int32_t allocated = 0;  // values the block holds

    // Makes index a valid position: grows to index + 16 when index >=
    // capacity. Fresh positions read as the real 0.
    void ReserveFor(int32_t index);
    // Exactly n positions (n >= 0), keeping the first min(n, capacity).
    void Resize(int32_t n);
    // Releases positions 0..capacity-1 and leaves them undefined.
    void ReleaseAll();
    void Free();
    // Copies every position 0..capacity-1 of source over this store, which
    // takes the source's capacity.
    void CopyFrom(const DsValueStore& source);
    void GreyValues(int32_t from, int32_t to) const;
};

class CDS_Stack {
public:
    CDS_Stack() = default;
    ~CDS_Stack();
    CDS_Stack(const CDS_Stack&) = delete;
    CDS_Stack& operator=(const CDS_Stack&) = delete;

    void Push(const RValue* value);
    // Moves the top value into out (undefined when empty).
    void Pop(RValue* out);
    const RValue* Top() const { return m_count > 0 ? &m_store.items[m_count - 1] : nullptr; }
    void Clear();
    void Copy(const CDS_Stack* source);
    // The text form (DS_TextForm.h): written as a new string value into
    // result; read replaces the contents, false (unchanged) on a bad text.
    void Write(RValue* result) const;
    bool Read(const char* text, bool legacy);
    void GreyValues() const { m_store.GreyValues(0, m_count); }

    int32_t m_count = 0;
    DsValueStore m_store;
    DS_GCProxy* m_proxy = nullptr;
};

class CDS_Queue {
public:
    CDS_Queue() = default;
    ~CDS_Queue();
    CDS_Queue(const CDS_Queue&) = delete;
    CDS_Queue& operator=(const CDS_Queue&) = delete;

    int32_t Size() const { return m_tail - m_head; }
    void Enqueue(const RValue* value);
    // Moves the oldest value into out (undefined when empty).
    void Dequeue(RValue* out);
    const RValue* Head() const { return m_head < m_tail ? &m_store.items[m_head] : nullptr; }
    const RValue* Tail() const { return m_head < m_tail ? &m_store.items[m_tail - 1] : nullptr; }
    void Clear();
    void Copy(const CDS_Queue* source);
    // The text form (DS_TextForm.h): written as a new string value into
    // result; read replaces the contents, false (unchanged) on a bad text.
    void Write(RValue* result) const;
    bool Read(const char* text, bool legacy);
    void GreyValues() const { m_store.GreyValues(m_head, m_tail); }

    int32_t m_tail = 0;
    int32_t m_head = 0;
    DsValueStore m_store;
    DS_GCProxy* m_proxy = nullptr;
};

class CDS_Priority {
public:
    CDS_Priority() = default;
    ~CDS_Priority();
    CDS_Priority(const CDS_Priority&) = delete;
    CDS_Priority& operator=(const CDS_Priority&) = delete;

    void Add(const RValue* value, const RValue* priority);
    // The first entry whose value equals the given one, else -1.
    int32_t Find(const RValue* value) const;
    void ChangePriority(int32_t entry, const RValue* priority);
    void DeleteEntry(int32_t entry);
    // The entry of the lowest / highest priority (the lowest position among
    // equals), -1 when empty.
    int32_t MinEntry() const;
    int32_t MaxEntry() const;
    // Copies entry's value into out and deletes the entry.
    void Take(int32_t entry, RValue* out);
    void Clear();
    void Copy(const CDS_Priority* source);
    // The text form (DS_TextForm.h): written as a new string value into
    // result; read replaces the contents, false (unchanged) on a bad text.
    void Write(RValue* result) const;
    bool Read(const char* text, bool legacy);
    void GreyValues() const
    {
        m_values.GreyValues(0, m_count);
        m_priorities.GreyValues(0, m_count);
    }

    int32_t m_count = 0;
    DsValueStore m_values;
    DsValueStore m_priorities;
    DS_GCProxy* m_proxy = nullptr;

private:
    void PrepareStore(const RValue* value, const RValue* priority);
};

// Handles: a new container in the lowest free slot of its kind.
int32_t DsStackCreate();
int32_t DsQueueCreate();
int32_t DsPriorityCreate();
// null when the handle names none (never raises).
CDS_Stack* DsStackGet(int32_t handle);
CDS_Queue* DsQueueGet(int32_t handle);
CDS_Priority* DsPriorityGet(int32_t handle);
