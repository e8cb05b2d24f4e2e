// The base of every collected object of the sequence family (sequences,
// tracks, keyframe stores, keyframes, channel data, curves): change stamps,
// the two global counters, how these objects die, and the per-class
// prototypes of their script view.
//
// Invariants:
// - the global change stamp only grows (64 bits: it never wraps in a run);
//   a new object's modification and last-seen stamps are equal and the
//   global stamp is one past them;
// - RefreshIfStale runs Rebuild at most once per change of the global stamp;
// - an object dies either by collection (Free or FreeProperties, which set
//   m_collected first) or by its owner's direct delete, which happens only
//   while the collector is off (Sequence_OwnersDelete). A destructor deletes
//   children only on the second road, so a collection never meets an object
//   an owner already deleted nor the reverse;
// - work on main-thread tables (the track-id map, the registries) is done
//   in ClearWeakRefs or Free, both on the main thread; the collector thread
//   only ever runs FreeProperties and the destructor.
//
// Main thread only, except for the collector thread's FreeProperties.
#pragma once

#include <cstdint>

#include "script/Code_Object.h"

class CSequenceBaseClass : public VXObjectBase {
public:
    CSequenceBaseClass();
    ~CSequenceBaseClass() override;

    // Collection: the object dies with its members released; nothing it
    // owns is deleted from here (the collector frees it).
    void Free(bool keepMap) override;
    void FreeProperties(bool keepMap, GCDecrefList* decref) override;

    // Derived data summarising other objects is brought up to date here.
    virtual void Rebuild() {}
    // Rebuilds when anything changed anywhere since the last look; answers
    // whether this object changed after stamp.
    bool RefreshIfStale(int64_t stamp);
    void MarkModified();

    int64_t m_modificationStamp;
    int64_t m_lastSeenStamp;
    // Set when the collector frees the object (its destructor then leaves
    // its children to the collector).
    bool m_collected = false;
};

extern int64_t g_SequenceChangeStamp;
inline int64_t Sequence_GetChangeStamp()
{
    return g_SequenceChangeStamp;
}
int64_t Sequence_NextChangeStamp();
// The next track id (the track constructor takes it itself).
int32_t Sequence_NextTrackId();
// Track ids restart at 0 for each loaded game, so its links resolve.
void Sequence_ResetTrackIds();

// While the collector is off, owners delete the objects they drop.
bool Sequence_OwnersDelete();
// An owner's direct delete: the object leaves the collector's gray list and
// remembered sets first.
void SequenceObject_Delete(VXObjectBase* object);
// Lets go of an object a registry or a sprite held as a collector root:
// unrooted while the collector is on (it then dies by collection), else
// deleted.
void SequenceObject_Release(VXObjectBase* object);

// The per-class prototypes of the family's script view, made on first use
// (InitBuiltinClassObject) and dropped with the game's collected objects.
enum SequenceClassId : int32_t {
    SEQCLASS_SEQUENCE,
    SEQCLASS_TRACK,
    SEQCLASS_CLIPMASKTRACK,
    SEQCLASS_REALTRACK,
    SEQCLASS_COLOURTRACK,
    SEQCLASS_KEYFRAME,
    SEQCLASS_KEY_GRAPHIC,
    SEQCLASS_KEY_INSTANCE,
    SEQCLASS_KEY_SEQUENCE,
    SEQCLASS_KEY_AUDIO,
    SEQCLASS_KEY_TEXT,
    SEQCLASS_KEY_SPRITEFRAMES,
    SEQCLASS_KEY_BOOL,
    SEQCLASS_KEY_STRING,
    SEQCLASS_KEY_REAL,
    SEQCLASS_KEY_COLOUR,
    SEQCLASS_KEY_MESSAGE,
    SEQCLASS_KEY_MOMENT,
    SEQCLASS_CURVE,
    SEQCLASS_CURVECHANNEL,
    SEQCLASS_CURVEPOINT,
    SEQCLASS_INSTANCE,
    SEQCLASS_EVALNODE,
    SEQCLASS_TEST,   // the property-rule tests' class
    SEQCLASS_COUNT,
};
VXObjectBase** Sequence_PrototypeHolder(SequenceClassId id);
// Forgets every prototype (they die with the game's objects).
void Sequence_ResetPrototypes();

// An owned copy of a text (null for null), freed with Sequence_FreeText.
char* Sequence_CopyText(const char* text);
void Sequence_FreeText(char* text);
