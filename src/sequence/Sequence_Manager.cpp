/*
 * Keeps the registries of sequences, sequence instances and curves as growable pointer arrays,
 * plus the track-id map that is made on first use. New objects go through Place, which doubles a
 * full array and takes the lowest empty slot, writes that slot back into the object as its index,
 * and roots it while the collector is on. Lookups by index check against capacity, so empty slots
 * read as null, and name searches scan every slot in order. Removals empty a slot and lower the
 * count, and objects leave through Release, except that CurveList_Remove only detaches.
 */
#include "sequence/Sequence_Manager.h"

#include <cstring>

#include "foundation/MemoryManager.h"
#include "script/Code_GC.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/Sequence_Track.h"

CSequenceManager g_SequenceManager;
uint32_t g_TrackIdMapEpoch = 0;

namespace {

// Null until TrackIdMap first runs, and set back to null by shutdown, so TrackIdMap_Remove treats
// null as an empty map.
TrackIdMapT* g_TrackIdMap = nullptr;

// Same shape as the manager's arrays: occupied slots, allocated slots and the slot array, all zero
// while empty.
struct CurveListT {
    int32_t curveCount = 0;
    int32_t curveCapacity = 0;
    CAnimCurve** curves = nullptr;
};
CurveListT g_CurveList;

// Releases an object leaving a registry: unrooted while the collector is
// on (it then dies by collection), else deleted.
void Release(CSequenceBaseClass* object)
{
    SequenceObject_Release(object);
}

// Places a new object in the first free slot, growing the array when full
// (twice the count, 1 from empty; new slots zeroed). False when no slot is
// free after growing.
template <typename T>
bool Place(T*** slots, int32_t* count, int32_t* capacity, T* object, int32_t* index)
{
    // Growth runs only when every slot is taken: capacities go 0, 1, 2, 4, 8, and the new tail is
    // nulled so the scan below sees it as free.
    if (*count == *capacity) {
        const int32_t grown = *count == 0 ? 1 : *count * 2;
        *slots = static_cast<T**>(KILN_REALLOC(*slots, sizeof(T*) * size_t(grown)));
        for (int32_t i = *capacity; i < grown; ++i)
            (*slots)[i] = nullptr;
        *capacity = grown;
    }
    // Lowest free slot first: with four slots and slot 1 emptied by a removal, the next object
    // lands in slot 1 and gets index 1.
    for (int32_t i = 0; i < *capacity; ++i) {
        if ((*slots)[i] == nullptr) {
            (*slots)[i] = object;
            *index = i;
            ++*count;
            // Objects placed while the collector is off are not rooted, matching Release, which
            // deletes them in that case.
            if (GC_IsEnabled())
                GC_AddRoot(object);
            return true;
        }
    }
    // Reached only when no slot is null although the count allowed room; each caller then deletes
    // the object and returns null.
    return false;
}

// Releases every object of a registry and frees its array (empty after).
template <typename T>
void ReleaseAll(T*** slots, int32_t* count, int32_t* capacity)
{
    for (int32_t i = 0; i < *capacity; ++i) {
        T* object = (*slots)[i];
        (*slots)[i] = nullptr;
        if (object != nullptr)
            Release(object);
    }
    if (*slots != nullptr)
        KILN_FREE(*slots);
    *slots = nullptr;
    *count = 0;
    *capacity = 0;
}

} // namespace

// ---- curves ---------------------------------------------------------------------------------

CAnimCurve* CurveList_NewCurve()
{
    auto* curve = new CAnimCurve();
    int32_t index = -1;
    if (!Place(&g_CurveList.curves, &g_CurveList.curveCount, &g_CurveList.curveCapacity, curve, &index)) {
        // Place roots only on success, so the unplaced curve is deleted directly instead of going
        // through Release.
        SequenceObject_Delete(curve);
        return nullptr;
    }
    curve->m_index = index;
    return curve;
}

bool CurveList_Exists(int32_t index)
{
    return CurveList_Get(index) != nullptr;
}

CAnimCurve* CurveList_Get(int32_t index)
{
    // Bounded by capacity, not count, so an index of an emptied or never-filled slot yields null,
    // and CurveList_Exists means the slot is occupied.
    if (index < 0 || index >= g_CurveList.curveCapacity)
        return nullptr;
    return g_CurveList.curves[index];
}

const char* CurveList_GetName(int32_t index)
{
    CAnimCurve* curve = CurveList_Get(index);
    return curve != nullptr ? curve->m_name : nullptr;
}

CAnimCurve* CurveList_FindByName(const char* name)
{
    if (name == nullptr)
        return nullptr;
    // When names repeat, the lowest slot wins.
    for (int32_t i = 0; i < g_CurveList.curveCapacity; ++i) {
        CAnimCurve* curve = g_CurveList.curves[i];
        if (curve != nullptr && curve->m_name != nullptr && strcmp(curve->m_name, name) == 0)
            return curve;
    }
    return nullptr;
}

int32_t CurveList_FindIndexByName(const char* name)
{
    CAnimCurve* curve = CurveList_FindByName(name);
    return curve != nullptr ? curve->m_index : -1;
}

bool CurveList_Contains(const CAnimCurve* curve)
{
    for (int32_t i = 0; i < g_CurveList.curveCapacity; ++i)
        if (curve != nullptr && g_CurveList.curves[i] == curve)
            return true;
    return false;
}

bool CurveList_Remove(CAnimCurve* curve)
{
    for (int32_t i = 0; i < g_CurveList.curveCapacity; ++i) {
        // Only detaches: the curve is not released here and keeps its m_index, so the caller
        // decides what happens to it next.
        if (curve != nullptr && g_CurveList.curves[i] == curve) {
            g_CurveList.curves[i] = nullptr;
            --g_CurveList.curveCount;
            return true;
        }
    }
    return false;
}

void CurveList_Clear()
{
    ReleaseAll(&g_CurveList.curves, &g_CurveList.curveCount, &g_CurveList.curveCapacity);
}

int32_t CurveList_Count()
{
    return g_CurveList.curveCount;
}

int32_t CurveList_Capacity()
{
    return g_CurveList.curveCapacity;
}

// ---- sequences ------------------------------------------------------------------------------

CSequence* CSequenceManager::NewSequence()
{
    auto* sequence = new CSequence();
    int32_t index = -1;
    if (!Place(&m_sequences, &m_sequenceCount, &m_sequenceCapacity, sequence, &index)) {
        SequenceObject_Delete(sequence);
        return nullptr;
    }
    sequence->m_index = index;
    return sequence;
}

bool CSequenceManager::SequenceExists(int32_t index) const
{
    return GetSequence(index) != nullptr;
}

CSequence* CSequenceManager::GetSequence(int32_t index) const
{
    if (index < 0 || index >= m_sequenceCapacity)
        return nullptr;
    return m_sequences[index];
}

const char* CSequenceManager::GetSequenceName(int32_t index) const
{
    CSequence* sequence = GetSequence(index);
    return sequence != nullptr ? sequence->m_name : nullptr;
}

CSequence* CSequenceManager::FindSequenceByName(const char* name) const
{
    if (name == nullptr)
        return nullptr;
    for (int32_t i = 0; i < m_sequenceCapacity; ++i) {
        CSequence* sequence = m_sequences[i];
        if (sequence != nullptr && sequence->m_name != nullptr && strcmp(sequence->m_name, name) == 0)
            return sequence;
    }
    return nullptr;
}

int32_t CSequenceManager::FindSequenceIndex(const char* name) const
{
    CSequence* sequence = FindSequenceByName(name);
    return sequence != nullptr ? sequence->m_index : -1;
}

bool CSequenceManager::ContainsSequence(const CSequence* sequence) const
{
    for (int32_t i = 0; i < m_sequenceCapacity; ++i)
        if (sequence != nullptr && m_sequences[i] == sequence)
            return true;
    return false;
}

void CSequenceManager::RemoveSequence(CSequence* sequence)
{
    if (sequence == nullptr)
        return;
    bool emptied = false;
    // The search stops at the first slot that holds the pointer.
    for (int32_t i = 0; i < m_sequenceCapacity && !emptied; ++i) {
        if (m_sequences[i] == sequence) {
            m_sequences[i] = nullptr;
            emptied = true;
        }
    }
    // A sequence no slot held is not the registry's to release.
    if (!emptied)
        return;
    --m_sequenceCount;
    Release(sequence);
}

void CSequenceManager::Clear()
{
    ReleaseAll(&m_sequences, &m_sequenceCount, &m_sequenceCapacity);
    ReleaseAll(&m_instances, &m_instanceCount, &m_instanceCapacity);
}

CSequenceInstance* CSequenceManager::NewInstance()
{
    auto* instance = new CSequenceInstance();
    int32_t index = -1;
    if (!Place(&m_instances, &m_instanceCount, &m_instanceCapacity, instance, &index)) {
        SequenceObject_Delete(instance);
        return nullptr;
    }
    // Instances keep their slot in slotIndex, not m_index.
    instance->slotIndex = index;
    return instance;
}

CSequenceInstance* CSequenceManager::GetInstance(int32_t index) const
{
    if (index < 0 || index >= m_instanceCapacity)
        return nullptr;
    return m_instances[index];
}

void CSequenceManager::FreeInstance(CSequenceInstance* instance)
{
    if (instance == nullptr)
        return;
    // The held instances and audio are freed before the slot search, so this happens even for an
    // instance the registry does not hold, but the instance itself is released only when a slot
    // held it.
    instance->ReleaseInstances();
    instance->FreeAudio();
    for (int32_t i = 0; i < m_instanceCapacity; ++i) {
        if (m_instances[i] == instance) {
            m_instances[i] = nullptr;
            --m_instanceCount;
            Release(instance);
            return;
        }
    }
}

TrackIdMapT& TrackIdMap()
{
    // Built with 128 passed to the Hash constructor, and it lives until shutdown deletes it.
    if (g_TrackIdMap == nullptr)
        g_TrackIdMap = new TrackIdMapT(128);
    return *g_TrackIdMap;
}

bool TrackIdMap_Remove(int32_t id, const CSequenceBaseTrack* track)
{
    if (g_TrackIdMap == nullptr)
        return false;
    CSequenceBaseTrack** entry = g_TrackIdMap->Find(id);
    // Removes the entry only when it still names this track, so a track cannot evict another track
    // filed under the same id, and the epoch advances only on an actual removal.
    if (entry == nullptr || *entry != track)
        return false;
    g_TrackIdMap->Remove(id);
    ++g_TrackIdMapEpoch;
    return true;
}

void SequenceManager_Shutdown()
{
    // Runs in this order: sequences and instances are released, then curves, then the map is
    // deleted with an epoch bump so resolved links are looked up again, and last the track ids and
    // prototypes are reset.
    g_SequenceManager.Clear();
    CurveList_Clear();
    if (g_TrackIdMap != nullptr) {
        delete g_TrackIdMap;
        g_TrackIdMap = nullptr;
        ++g_TrackIdMapEpoch;
    }
    Sequence_ResetTrackIds();
    Sequence_ResetPrototypes();
}
