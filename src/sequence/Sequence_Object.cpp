/*
 * Implements the sequence family's base object and its shared globals. The constructor takes a
 * collector slot and stamps the object, and RefreshIfStale compares against the global change
 * stamp to decide whether to call Rebuild. The free functions hand out change stamps and track
 * ids, and choose between unrooting and deleting a dropped object depending on whether the
 * collector runs. They also hold the per-class prototype pointers and make owned copies of texts.
 */
#include "sequence/Sequence_Object.h"

#include <cstring>

#include "foundation/MemoryManager.h"
#include "script/Code_GC.h"
#include "script/Code_Value.h"
#include "script/Code_ObjectSlots.h"

int64_t g_SequenceChangeStamp = 0;

namespace {

int32_t g_SequenceTrackIdCounter = 0;
VXObjectBase* g_SequencePrototypes[SEQCLASS_COUNT] = {};

} // namespace

CSequenceBaseClass::CSequenceBaseClass() : VXObjectBase(0, VALUE_UNSET)
{
    Object_TakeCollectorSlot(this);
    // Last-seen is read before Sequence_NextChangeStamp bumps the global, so both stamps get the
    // old value and the global ends one past them: a global of 7 gives last-seen 7, modification 7
    // and leaves the global at 8.
    m_lastSeenStamp = g_SequenceChangeStamp;
    m_modificationStamp = Sequence_NextChangeStamp();
    m_kind = OBJECT_KIND_STRUCT;
}

CSequenceBaseClass::~CSequenceBaseClass()
{
    // A direct delete gives the slot back here; the collector has already
    // done so (and a slot taken again since is another object's).
    const int32_t slot = m_collectorSlot;
    // The range test comes first, so a slot of -1 never indexes the slot array.
    if (slot >= 0 && slot < g_ObjectSlots.m_capacity && g_ObjectSlots.m_slots[slot] == this)
        Object_ReleaseCollectorSlot(this);
    m_collectorSlot = -1;
}

void CSequenceBaseClass::Free(bool keepMap)
{
    // Set before the base call, so anything reached from it already sees the object as collected.
    m_collected = true;
    VXObjectBase::Free(keepMap);
}

void CSequenceBaseClass::FreeProperties(bool keepMap, GCDecrefList* decref)
{
    m_collected = true;
    VXObjectBase::FreeProperties(keepMap, decref);
}

bool CSequenceBaseClass::RefreshIfStale(int64_t stamp)
{
    // Reading the global stamp after Rebuild means any stamps Rebuild itself takes count as seen,
    // so they trigger no second rebuild on the next call.
    if (m_lastSeenStamp < g_SequenceChangeStamp) {
        Rebuild();
        m_lastSeenStamp = g_SequenceChangeStamp;
    }
    // The answer does not depend on whether a rebuild ran: an object modified at 12 answers true
    // for stamp 10 and false for stamp 12.
    return m_modificationStamp > stamp;
}

void CSequenceBaseClass::MarkModified()
{
    m_modificationStamp = Sequence_NextChangeStamp();
}

int64_t Sequence_NextChangeStamp()
{
    // Post-increment returns the current global value and leaves the global one past it.
    return g_SequenceChangeStamp++;
}

int32_t Sequence_NextTrackId()
{
    return g_SequenceTrackIdCounter++;
}

void Sequence_ResetTrackIds()
{
    g_SequenceTrackIdCounter = 0;
}

bool Sequence_OwnersDelete()
{
    return !GC_IsEnabled();
}

void SequenceObject_Delete(VXObjectBase* object)
{
    if (object == nullptr)
        return;
    // The object leaves the remembered sets and the gray list before the delete, so neither keeps
    // a pointer to freed memory.
    if ((object->m_flags & OBJFLAG_REMEMBERED) != 0)
        RememberedSet_RemoveEverywhere(object);
    GC_ForgetGray(object);
    delete object;
}

void SequenceObject_Release(VXObjectBase* object)
{
    if (object == nullptr)
        return;
    // With the collector on, only the root goes; the object dies later by collection.
    if (GC_IsEnabled())
        GC_RemoveRoot(object);
    else
        SequenceObject_Delete(object);
}

VXObjectBase** Sequence_PrototypeHolder(SequenceClassId id)
{
    // There is no range check, so id must be below SEQCLASS_COUNT.
    return &g_SequencePrototypes[id];
}

void Sequence_ResetPrototypes()
{
    // Only the pointers are cleared; the prototypes themselves are not freed here.
    for (VXObjectBase*& p : g_SequencePrototypes)
        p = nullptr;
}

char* Sequence_CopyText(const char* text)
{
    return DupString(text);
}

void Sequence_FreeText(char* text)
{
    // A null text is a no-op.
    if (text != nullptr)
        KILN_FREE(text);
}
