// The sequence and curve registries: the sequence manager's array of
// sequences with the track-id map, and the curve list. Both are growable
// arrays of object pointers whose free slots are reused lowest first, whose
// entries are collector roots while the collector is on, and which are
// searched linearly by name.
//
// Invariants:
// - an entry's object stores its slot number (its index); the count equals
//   the occupied slots; slots beyond the old capacity come zeroed;
// - the count drops only when a removal emptied a slot;
// - the track-id map holds every live track by id, from the track's
//   construction until it is deleted or collected.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "foundation/Hash.h"
#include "sequence/AnimCurve.h"
#include "sequence/Sequence_Object.h"

class CSequence;
class CSequenceBaseTrack;
class CSequenceInstance;

using TrackIdMapT = Hash<int32_t, CSequenceBaseTrack*>;

class CSequenceManager {
public:
    CSequence* NewSequence();
    bool SequenceExists(int32_t index) const;
    CSequence* GetSequence(int32_t index) const;
    const char* GetSequenceName(int32_t index) const;
    int32_t FindSequenceIndex(const char* name) const;
    CSequence* FindSequenceByName(const char* name) const;
    bool ContainsSequence(const CSequence* sequence) const;
    // Empties the slot holding the sequence and releases it (unrooted while
    // the collector is on, else deleted); nothing for null.
    void RemoveSequence(CSequence* sequence);
    void Clear();

    // The sequence instances: placed in the first free slot (the array
    // doubling from 1 when full); Free releases the instances and audio the
    // instance holds first.
    CSequenceInstance* NewInstance();
    CSequenceInstance* GetInstance(int32_t index) const;
    void FreeInstance(CSequenceInstance* instance);

    int32_t Count() const { return m_sequenceCount; }
    int32_t Capacity() const { return m_sequenceCapacity; }

    CSequence** m_sequences = nullptr;
    int32_t m_sequenceCount = 0;
    int32_t m_sequenceCapacity = 0;
    CSequenceInstance** m_instances = nullptr;
    int32_t m_instanceCount = 0;
    int32_t m_instanceCapacity = 0;
};

extern CSequenceManager g_SequenceManager;

// The map from track id to track (made on first use).
TrackIdMapT& TrackIdMap();
// Removes the entry of the id when it names the track (the map is not made
// for it); true when it did.
bool TrackIdMap_Remove(int32_t id, const CSequenceBaseTrack* track);
// Advances whenever a track leaves the map: a link resolved before must be
// looked up again.
extern uint32_t g_TrackIdMapEpoch;

CAnimCurve* CurveList_NewCurve();
bool CurveList_Exists(int32_t index);
CAnimCurve* CurveList_Get(int32_t index);
const char* CurveList_GetName(int32_t index);
int32_t CurveList_FindIndexByName(const char* name);
CAnimCurve* CurveList_FindByName(const char* name);
bool CurveList_Contains(const CAnimCurve* curve);
// Empties the curve's slot and lowers the count; false when no slot held it.
bool CurveList_Remove(CAnimCurve* curve);
// Releases every curve, frees the array.
void CurveList_Clear();
int32_t CurveList_Count();
int32_t CurveList_Capacity();

// The module's end and each game's start: both registries and the track-id
// map emptied, track ids from 0, the class prototypes forgotten.
void SequenceManager_Shutdown();
