// Lists: growable arrays of script values addressed by position (ds_list).
//
// Storage past the count keeps what was last left there: never-written
// storage reads as the real 0, positions emptied by a clear hold undefined,
// the position vacated by a delete holds the real 0. Setting past the count
// makes those positions part of the list as they are.
//
// Growth: an append grows to count + max(16, capacity / 8); insert and set
// grow to count + 16. A clear keeps the storage.
#pragma once

#include <cstdint>

#include "containers/DS_Slots.h"

class CDS_List {
public:
    CDS_List() = default;
    ~CDS_List();
    CDS_List(const CDS_List&) = delete;
    CDS_List& operator=(const CDS_List&) = delete;

    void Add(const RValue* value);               // a copy, kind word whole
    RValue* GetItem(int32_t position);           // null outside 0..count-1
    int32_t Size() const { return m_count; }
    void Insert(int32_t position, const RValue* value);
    // position >= 0; grows as needed; old (may be null) receives the
    // previous value.
    void Set(int32_t position, const RValue* value, RValue* old);
    void Replace(int32_t position, const RValue* value);  // position checked by the caller
    void Delete(int32_t position);
    int32_t FindIndex(const RValue* value) const;
    void Sort(bool ascending);
    void Shuffle();
    void Clear();                                 // under DsMutex
    void Copy(const CDS_List* source);
    // The text form (DS_TextForm.h): written as a new string value into
    // result; read replaces the contents, false (unchanged) on a bad text.
    void Write(RValue* result) const;
    bool Read(const char* text, bool legacy);
    void GreyValues() const;

    int32_t m_count = 0;
    int32_t m_capacity = 0;
    RValue* m_items = nullptr;
    uint32_t m_stamp = 0;
    DS_GCProxy* m_proxy = nullptr;

private:
    // Empties the list and destroys the containers its values are marked
    // as holding (queued on the open destroy wave).
    void ReleaseAll();
    void GrowTo(int32_t capacity);
    void PrepareStore(const RValue* value);
};
