// Sequence instances: the track path stack, the two per-instance maps keyed
// by paths, the first-step walks that make instances and emitters, linking,
// release, pause and resume.
#include <cstring>

#include "foundation/MemoryManager.h"
#include "script/Code_GC.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/Sequence_ScriptView.h"
#include "sequence/Sequence_Track.h"
#include "world/Command_Main.h"
#include "world/Instance_Class.h"

// Audio callbacks used by every sequence instance; each call below first checks its pointer for
// null, so a missing callback only skips that step.
SequenceAudioT SequenceAudio;

// The path of tracks, keys and nested sequences that the current walk is inside. StackView and
// CopyStack turn it into map keys, so an entry belongs to one exact nesting, and a key reached
// through two parent sequences gets two entries.
TrackPathStack g_TrackPathStack;

namespace {

TrackPathStack& g_PathStack = g_TrackPathStack;

// Makes an owned copy of the stack for use as a stored map key. At least one slot is allocated
// even for an empty stack, so items is never null, and the buffer must be released through
// FreePath.
TrackPath CopyStack()
{
    TrackPath p{g_PathStack.count, nullptr};
    p.items = static_cast<const void**>(KILN_ALLOC(sizeof(void*) * size_t(p.count > 0 ? p.count : 1), false));
    if (p.count > 0)
        std::memcpy(static_cast<void*>(p.items), g_PathStack.items, sizeof(void*) * size_t(p.count));
    return p;
}

// The stack as a key for lookups (not owned).
TrackPath StackView()
{
    return TrackPath{g_PathStack.count, g_PathStack.items};
}

// Clearing items after the free turns a second call on the same path into a no-op.
void FreePath(TrackPath* p)
{
    if (p->items != nullptr)
        KILN_FREE(p->items);
    p->items = nullptr;
}

// Installed as the replace callback of both maps. Only the replaced slot's key buffer is freed;
// the value is left alone.
template <typename V>
void FreeReplacedKey(TrackPath* key, V*)
{
    FreePath(key);
}

// Each key buffer made by CopyStack is freed before Clear, because Clear alone would not free
// them; values are not touched.
template <typename Map>
void FreeKeys(Map* map)
{
    for (auto& slot : *map)
        FreePath(&slot.key);
    map->Clear();
}

// Ids below 0 mean no instance and skip the lookup. An instance that carries IF_MARKED counts as
// gone, so no caller touches it.
CInstance* LiveInstance(int32_t id)
{
    if (id < 0)
        return nullptr;
    CInstance* instance = InstanceIdMap_Find(id);
    return instance != nullptr && (instance->m_instFlags & IF_MARKED) == 0 ? instance : nullptr;
}

// Calls visit for each non-null channel value of each keyframe, in key order, with that keyframe
// held on the path stack during the call. A null store visits nothing.
template <typename Visit>
void ForEachPayload(IKeyframeStore* store, Visit visit)
{
    for (int32_t k = 0; store != nullptr && k < store->GetKeyframeCount(); ++k) {
        IKeyframe* key = store->KeyAt(k);
        TrackPathScope keyScope(key);
        for (auto& slot : *key->m_channels) {
            if (slot.value != nullptr)
                visit(key, slot.value);
        }
    }
}

} // namespace

// ---- paths ------------------------------------------------------------------------------------

uint32_t TrackPathTraits::Hash(const TrackPath& p)
{
    // Order-sensitive: each pointer's low 32 bits are shifted left by 24 − i and right by 7 + i
    // (both mod 32) and xored in, so swapping two items changes the hash. The top bit is dropped
    // to keep the result non-negative.
    uint32_t h = 0;
    for (int32_t i = 0; i < p.count; ++i) {
        const auto v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p.items[i]));
        h ^= (v << ((24 - i) & 31)) | (v >> ((7 + i) & 31));
    }
    return h & 0x7FFFFFFFu;
}

// Paths compare by count, then by pointer contents; two empty paths match whatever their items
// pointers are.
bool TrackPathTraits::Equal(const TrackPath& a, const TrackPath& b)
{
    return a.count == b.count &&
           (a.count == 0 || std::memcmp(a.items, b.items, sizeof(void*) * size_t(a.count)) == 0);
}

// Doubles the capacity (0, 1, 2, 4, ...) and keeps the count and the items already stored.
void TrackPath_Grow()
{
    const int32_t grown = g_PathStack.capacity == 0 ? 1 : g_PathStack.capacity * 2;
    g_PathStack.items = static_cast<const void**>(KILN_REALLOC(g_PathStack.items, sizeof(void*) * size_t(grown)));
    g_PathStack.capacity = grown;
}

// Popping an empty stack does nothing.
void TrackPath_Pop()
{
    if (g_PathStack.count > 0)
        --g_PathStack.count;
}


// Linear scan of the current path only.
bool TrackPath_Contains(const void* item)
{
    for (int32_t i = 0; i < g_PathStack.count; ++i)
        if (g_PathStack.items[i] == item)
            return true;
    return false;
}


// ---- the instance -----------------------------------------------------------------------------

CSequenceInstance::CSequenceInstance() : audioMap(new TrackAudioMap(8)), instanceMap(new TrackInstanceMap(8))
{
    m_kind = OBJECT_KIND_SEQUENCEINSTANCE;
    int32_t rowCount = 0;
    const PropertyTableRow* rows = SequenceView_InstanceRows(&rowCount);
    // Registers the script class with the instance property rows.
    SequenceProperty_InitClass(this, SEQCLASS_INSTANCE, "SequenceInstance", "SequenceInstancePrototype", rows,
                               rowCount);
    // Keys replaced by an Insert are freed here; without this, each replacing Insert would leave a
    // CopyStack buffer behind.
    audioMap->SetReplaceCallback(FreeReplacedKey<TrackAudioEntry>);
    instanceMap->SetReplaceCallback(FreeReplacedKey<TrackInstanceEntry>);
}

CSequenceInstance::~CSequenceInstance()
{
    // Evaluation nodes are deleted only when this object is destroyed directly and owners delete
    // their parts. The next link is read before each node is deleted.
    if (!m_collected && Sequence_OwnersDelete()) {
        for (TrackEvalNode* n = evalRoot; n != nullptr;) {
            TrackEvalNode* next = n->next;
            SequenceObject_Delete(n);
            n = next;
        }
    }
    evalRoot = nullptr;
    // Stops and frees every audio emitter and frees the audio keys while the audio map still
    // exists.
    ClearWeakRefs();
    // Only the instance map's keys are freed here; the instances themselves are not destroyed,
    // which is ReleaseInstances' job.
    FreeKeys(instanceMap);
    delete audioMap;
    delete instanceMap;
    audioMap = nullptr;
    instanceMap = nullptr;
}

// Keeps the sequence, the evaluation tree and every live instance in the map alive. Nothing is
// greyed when the base call returns false.
bool CSequenceInstance::Mark(uint32_t* visited, int32_t visitedBits)
{
    if (!CSequenceBaseClass::Mark(visited, visitedBits))
        return false;
    GC_GreyObject(g_SequenceManager.GetSequence(sequenceIndex), false);
    GC_GreyObject(evalRoot, false);
    for (auto& slot : *instanceMap) {
        if (CInstance* instance = LiveInstance(slot.value.instanceId))
            GC_GreyObject(instance, false);
    }
    return true;
}

void CSequenceInstance::ClearWeakRefs()
{
    // Returns at once after the destructor has deleted the maps.
    if (audioMap == nullptr)
        return;
    FreeAudio();
    FreeKeys(audioMap);
}

void CSequenceInstance::Pause()
{
    // Pausing twice is harmless: the flag guards it, and only voices that the audio layer reports
    // as not paused are paused.
    if (paused)
        return;
    paused = true;
    for (auto& slot : *audioMap) {
        const int32_t voice = slot.value.voice;
        if (voice >= 0 && SequenceAudio.isPaused != nullptr && !SequenceAudio.isPaused(voice) &&
            SequenceAudio.pause != nullptr)
            SequenceAudio.pause(voice);
    }
    // Pausing also unlinks the instances; Resume does not link them again.
    LinkInstances(false);
}

void CSequenceInstance::Resume()
{
    if (!paused)
        return;
    paused = false;
    for (auto& slot : *audioMap) {
        const int32_t voice = slot.value.voice;
        if (voice >= 0 && SequenceAudio.isPaused != nullptr && SequenceAudio.isPaused(voice) &&
            SequenceAudio.resume != nullptr)
            SequenceAudio.resume(voice);
    }
}

// Sets or clears the two-way link between each live instance in the map and this sequence
// instance. The write barrier follows the store in both branches.
void CSequenceInstance::LinkInstances(bool link)
{
    for (auto& slot : *instanceMap) {
        CInstance* instance = LiveInstance(slot.value.instanceId);
        if (instance == nullptr)
            continue;
        if (link) {
            instance->m_instFlags |= IF_IN_SEQUENCE;
            instance->m_pSequenceInstance = this;
        } else {
            instance->m_instFlags &= ~IF_IN_SEQUENCE;
            instance->m_pSequenceInstance = nullptr;
        }
        GC_WriteBarrier(instance, this);
    }
}

void CSequenceInstance::ReleaseInstances()
{
    for (auto& slot : *instanceMap) {
        TrackInstanceEntry& entry = slot.value;
        CInstance* instance = LiveInstance(entry.instanceId);
        if (instance != nullptr) {
            // Both sequence flags are cleared. Only instances the sequence made itself (owned) are
            // destroyed; instances handed in by id stay alive.
            instance->m_instFlags &= ~(IF_IN_SEQUENCE | IF_SEQUENCE_DRIVEN);
            instance->m_pSequenceInstance = nullptr;
            if (entry.owned)
                Command_InstanceDestroy(instance);
        }
        // Every entry's id is reset, live or not, but the entries and their keys stay in the map.
        entry.instanceId = -1;
    }
}

void CSequenceInstance::FreeAudio()
{
    for (auto& slot : *audioMap) {
        TrackAudioEntry& entry = slot.value;
        // Entries without an emitter are skipped; a playing voice is stopped before its emitter is
        // freed.
        if (entry.emitter < 0)
            continue;
        if (entry.voice >= 0 && SequenceAudio.stop != nullptr)
            SequenceAudio.stop(entry.voice);
        if (SequenceAudio.freeEmitter != nullptr)
            SequenceAudio.freeEmitter(entry.emitter);
        entry.voice = -1;
        entry.emitter = -1;
    }
}

// Unlike FreeAudio, this keeps the emitters allocated; only the voices are stopped and set to -1.
void CSequenceInstance::StopAudio()
{
    for (auto& slot : *audioMap) {
        if (slot.value.voice >= 0 && SequenceAudio.stop != nullptr)
            SequenceAudio.stop(slot.value.voice);
        slot.value.voice = -1;
    }
}

namespace {

// An instance of the object for a sequence instance: on the layer, or at
// depth 0 without one; made by and belonging to the sequence.
CInstance* MakeInstance(CSequenceInstance* owner, int32_t object, int32_t layerId)
{
    // Layer id -1 means no layer, so the instance is placed at depth 0.
    CInstance* made = layerId != -1 ? Command_InstanceCreateLayer(object, layerId, owner, nullptr, 0, 0)
                                    : Command_InstanceCreateDepth(object, 0, owner, nullptr, 0, 0);
    // The barrier records the new reference from the owner to the instance it made.
    if (made != nullptr)
        GC_WriteBarrier(owner, made);
    return made;
}

// A nested-sequence track's keys lead into their sequences.
template <typename Walk>
void IntoNestedSequences(CSequenceBaseTrack* track, Walk walk)
{
    // Calls walk once for each nested sequence named by a key, starting at its first track.
    ForEachPayload(track->GetKeyframeStore(), [&](IKeyframe*, CTrackKeyBase* datum) {
        auto* key = static_cast<CSequenceTrackKey*>(datum);
        // Keys that name no sequence (-1) are skipped.
        if (key->m_sequence == -1)
            return;
        // Both the key and the nested sequence go on the path, so each key's use of a sequence
        // gets its own entries.
        TrackPathScope payloadScope(key);
        if (CSequence* nested = g_SequenceManager.GetSequence(key->m_sequence)) {
            TrackPathScope sequenceScope(nested);
            walk(nested->m_tracksHead);
        }
    });
}

} // namespace

// Walks the siblings, their children and nested sequences, with the path stack mirroring the
// position. A matching instance key (objectIndex -3 matches all keys) has any old entry replaced
// by one built from replacement, and an owned old instance is destroyed. A non-matching key whose
// entry has an override object but no instance gets one made. A key with no entry gets an owned
// instance of its own object.
void CSequenceInstance::CreateTrackInstances(CSequenceBaseTrack* first, int32_t objectIndex, int32_t replacement,
                                             int32_t layerId)
{
    // Instance ids begin at 100000, so anything below is an object index.
    const bool replacementIsObject = replacement < 100000;
    for (CSequenceBaseTrack* track = first; track != nullptr; track = track->m_nextSibling) {
        TrackPathScope trackScope(track);
        if (track->m_type == SEQTRACK_SEQUENCE) {
            IntoNestedSequences(track, [&](CSequenceBaseTrack* head) {
                CreateTrackInstances(head, objectIndex, replacement, layerId);
            });
        } else if (track->m_type == SEQTRACK_INSTANCE) {
            ForEachPayload(track->GetKeyframeStore(), [&](IKeyframe*, CTrackKeyBase* datum) {
                auto* key = static_cast<CInstanceTrackKey*>(datum);
                if (key->m_objectIndex == -1)
                    return;
                TrackPathScope payloadScope(key);
                TrackInstanceEntry* entry = instanceMap->Find(StackView());
                // Example: replacement 7 gives objectOverride 7, instanceId -1 and owned true,
                // with no instance made on this pass. Replacement 100042 gives objectOverride -1,
                // instanceId 100042 and owned false.
                if (objectIndex == -3 || key->m_objectIndex == objectIndex) {
                    if (entry != nullptr) {
                        CInstance* old = LiveInstance(entry->instanceId);
                        if (entry->owned && old != nullptr)
                            Command_InstanceDestroy(old);
                        TrackInstanceMap::Slot removed;
                        // The key that Remove hands back is freed here; a failed Remove leaves
                        // nothing to free.
                        if (instanceMap->Remove(StackView(), &removed))
                            FreePath(&removed.key);
                    }
                    TrackInstanceEntry fresh;
                    fresh.key = key;
                    fresh.objectOverride = replacementIsObject ? replacement : -1;
                    fresh.instanceId = replacementIsObject ? -1 : replacement;
                    fresh.owned = replacementIsObject;
                    instanceMap->Insert(CopyStack(), fresh);
                } else if (entry != nullptr) {
                    if (entry->objectOverride != -1 && entry->instanceId == -1) {
                        if (CInstance* made = MakeInstance(this, entry->objectOverride, layerId))
                            instanceMap->Find(StackView())->instanceId = made->i_id;
                    }
                } else if (CInstance* made = MakeInstance(this, key->m_objectIndex, layerId)) {
                    TrackInstanceEntry fresh;
                    fresh.key = key;
                    fresh.instanceId = made->i_id;
                    fresh.owned = true;
                    instanceMap->Insert(CopyStack(), fresh);
                }
            });
        }
        // Children are walked after the track's own keys, still inside the track's path scope.
        CreateTrackInstances(track->m_childrenHead, objectIndex, replacement, layerId);
    }
}

// Gives each audio key at each path one emitter. A path that already has an entry is skipped, so
// repeated calls make no extra emitters. When no emitter can be made, nothing is inserted and a
// later call tries again.
void CSequenceInstance::CreateAudioEmitters(CSequenceBaseTrack* first)
{
    for (CSequenceBaseTrack* track = first; track != nullptr; track = track->m_nextSibling) {
        TrackPathScope trackScope(track);
        if (track->m_type == SEQTRACK_SEQUENCE) {
            IntoNestedSequences(track, [&](CSequenceBaseTrack* head) { CreateAudioEmitters(head); });
        } else if (track->m_type == SEQTRACK_AUDIO) {
            ForEachPayload(track->GetKeyframeStore(), [&](IKeyframe*, CTrackKeyBase* datum) {
                auto* key = static_cast<CAudioTrackKey*>(datum);
                if (key->m_soundIndex == -1)
                    return;
                TrackPathScope payloadScope(key);
                if (audioMap->Find(StackView()) != nullptr)
                    return;
                const int32_t emitter = SequenceAudio.createEmitter != nullptr ? SequenceAudio.createEmitter() : -1;
                if (emitter == -1)
                    return;
                TrackAudioEntry entry;
                entry.emitter = emitter;
                audioMap->Insert(CopyStack(), entry);
            });
        }
        CreateAudioEmitters(track->m_childrenHead);
    }
}

// Lookups for the evaluation and drawing walks (the current stack).
TrackInstanceEntry* SequenceInstance_FindInstanceEntry(CSequenceInstance* instance)
{
    return instance->instanceMap->Find(StackView());
}

// The audio counterpart, under the same rule about the current path.
TrackAudioEntry* SequenceInstance_FindAudioEntry(CSequenceInstance* instance)
{
    return instance->audioMap->Find(StackView());
}
