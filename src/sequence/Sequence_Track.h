// Sequences and their tracks: the sequence object (playback settings, the
// message and moment stores, the event-function map, the top-level tracks),
// the track classes with their type codes and model names, track tags
// (link, invisible, disable), link following and the built-in parameter ids.
//
// Invariants:
// - a track takes the next track id at construction and stays in the
//   track-id map until it is deleted or collected;
// - the top-level tracks and each track's sub-tracks are doubly linked
//   lists through the tracks' sibling links; every track but a top-level
//   one knows its parent;
// - a track holds at most one tag of each kind (a second replaces the
//   first); tags, the tag map, the curve array, names and the event map are
//   owned by their object; tracks, stores and curves are collected objects;
// - link chains are followed until a track repeats, so a looping chain ends.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/Hash.h"
#include "sequence/Sequence_Keyframe.h"
#include "sequence/Sequence_Object.h"

class CAnimCurve;
class CSequenceBaseTrack;

// Track type codes (12, 15 and 16 are unused).
enum SequenceTrackType : int32_t {
    SEQTRACK_GRAPHIC = 1,
    SEQTRACK_AUDIO = 2,
    SEQTRACK_REAL = 3,
    SEQTRACK_COLOUR = 4,
    SEQTRACK_BOOL = 5,
    SEQTRACK_STRING = 6,
    SEQTRACK_SEQUENCE = 7,
    SEQTRACK_CLIPMASK = 8,
    SEQTRACK_CLIPMASK_MASK = 9,
    SEQTRACK_CLIPMASK_SUBJECT = 10,
    SEQTRACK_GROUP = 11,
    SEQTRACK_SPRITEFRAMES = 13,
    SEQTRACK_INSTANCE = 14,
    SEQTRACK_TEXT = 17,
};

enum TrackTagKind : int32_t {
    TRACKTAG_LINK = 0,
    TRACKTAG_INVISIBLE = 1,
    TRACKTAG_DISABLE = 2,
};

// A plain heap object owned by its track.
class TrackTag {
public:
    explicit TrackTag(int32_t kind) : m_kind(kind) {}
    virtual ~TrackTag() = default;
    int32_t m_kind;
};

class TagLink : public TrackTag {
public:
    explicit TagLink(int32_t id) : TrackTag(TRACKTAG_LINK), m_linkedTrackId(id) {}
    ~TagLink() override { m_linkedTrack = nullptr; }
    int32_t m_linkedTrackId;
    CSequenceBaseTrack* m_linkedTrack = nullptr;  // resolved on first use
    uint32_t m_resolvedEpoch = 0;                 // the track-id map epoch then
};

using TrackTagMap = Hash<int32_t, TrackTag*>;

// The value points of a real or colour track's channels, built from its keys
// on first use and rebuilt after a change (count -1: a channel never built).
struct TrackPoint {
    float position;
    float value;
};
struct ParameterPoints {
    std::vector<int32_t> counts;
    std::vector<std::vector<TrackPoint>> points;
    // Per channel: the positions never decrease, so the point a lookup
    // found last can be confirmed without a search (overlapping keys can
    // leave them out of order; those channels are always searched).
    std::vector<uint8_t> ascending;
    int64_t pointsStamp = -1;
    int64_t checkStamp = -1;
};

class CSequenceBaseTrack : public CSequenceBaseClass {
public:
    // The track id, the map entry and the type; the script object is set up
    // by the concrete construction (InitScriptObject).
    explicit CSequenceBaseTrack(int32_t type);
    ~CSequenceBaseTrack() override;
    bool Mark(uint32_t* visited, int32_t visitedBits) override;
    // Main thread, before the collector frees the track: its registry curves
    // and its map entry go.
    void ClearWeakRefs() override;

    virtual void InitScriptObject();
    // The track's own store (null for the structural classes).
    IKeyframeStore* GetKeyframeStore() const { return m_keyframes; }
    IKeyframeStore** GetKeyframeStoreSlot() { return m_keyframes != nullptr ? &m_keyframes : nullptr; }

    // The linked track, resolved through the track-id map (null when there
    // is no link or the id is not live; tried again on the next call).
    CSequenceBaseTrack* GetLinkedTrack();
    // The store at the end of the link chain (the track's own without a
    // live link; null when the chain ends at a track without a store).
    // Most tracks carry no tag at all, so no link: answered inline.
    IKeyframeStore* GetLinkedKeyframeStore()
    {
        return m_tags == nullptr ? m_keyframes : FollowLinkedKeyframeStore();
    }

    // Adds (or replaces) the tag of its kind; the track takes it over.
    void AddTag(TrackTag* tag);
    TrackTag* FindTag(int32_t kind) const;
    bool IsVisible() const { return m_tags == nullptr || FindTag(TRACKTAG_INVISIBLE) == nullptr; }
    bool IsEnabled() const { return m_tags == nullptr || FindTag(TRACKTAG_DISABLE) == nullptr; }
    // Hiding adds the invisible tag, showing removes it (at most one).
    void SetVisible(bool visible) { SetTagged(TRACKTAG_INVISIBLE, !visible); }
    void SetEnabled(bool enabled) { SetTagged(TRACKTAG_DISABLE, !enabled); }
    // Adds a tag of the kind when none is there, or removes the one there.
    void SetTagged(int32_t kind, bool tagged);

    // Appends an embedded curve (capacity doubling from 1).
    void AddCurve(CAnimCurve* curve);
    // Puts the sub-track at the head of the sub-track list.
    void PushChildFront(CSequenceBaseTrack* child);
    // Sets m_name (copied) and derives m_subType from it.
    void SetName(const char* name);

    int32_t m_trackId;
    int32_t m_type;
    char* m_name = nullptr;  // owned
    int32_t m_subType = 0;
    int32_t m_traits = 0;
    bool m_creationOnly = false;
    int32_t m_curveCount = 0;
    int32_t m_curveCapacity = 0;
    CAnimCurve** m_curves = nullptr;
    CSequenceBaseTrack* m_parent = nullptr;
    CSequenceBaseTrack* m_childrenHead = nullptr;
    CSequenceBaseTrack* m_childrenTail = nullptr;
    TrackTagMap* m_tags = nullptr;
    CSequenceBaseTrack* m_nextSibling = nullptr;
    CSequenceBaseTrack* m_previousSibling = nullptr;
    // Set by the concrete classes that have keys.
    IKeyframeStore* m_keyframes = nullptr;
    // Real and colour tracks: the interpolation read from the file and the
    // points (owned, made on first use).
    int32_t m_interpolation = 0;
    ParameterPoints* m_points = nullptr;

protected:
    // Builds the store of the kind and records the reference.
    void MakeStore(SequenceKeyKind kind);

private:
    IKeyframeStore* FollowLinkedKeyframeStore();
    // Registry curves released, the map entry removed (once).
    void Unlink();
    bool m_unlinked = false;
};

// A track of the type (the classes with keys get their store); null for a
// type no class has.
CSequenceBaseTrack* SequenceTrack_New(int32_t type);
// The type for a model name without its two-character prefix, or 0.
int32_t SequenceTrack_TypeOfModel(const char* model);
const char* SequenceTrack_ModelOfType(int32_t type);
// The key kind of a track type, or -1 for the structural types.
int32_t SequenceTrack_KeyKind(int32_t type);
// The built-in parameter id of a track name (case-insensitive; null: 0).
int32_t TrackBuiltinParameterIdOfName(const char* name);
// Sets the track's subType from its name.
void TrackBuiltinParameterId(CSequenceBaseTrack* track);

// ---- sequences ------------------------------------------------------------------------------

using SequenceEventMap = Hash<int32_t, int32_t>;

class CSequence : public CSequenceBaseClass {
public:
    CSequence();
    ~CSequence() override;
    bool Mark(uint32_t* visited, int32_t visitedBits) override;

    // Puts a track at the head of the top-level list.
    void PushTrackFront(CSequenceBaseTrack* track);
    void SetName(const char* name);

    int32_t m_index = 0;
    char* m_name = nullptr;  // owned
    int32_t m_loopmode = 0;
    float m_playbackSpeed = 30.0f;
    int32_t m_playbackSpeedType = 0;
    float m_length = 0.0f;
    float m_xorigin = 0.0f;
    float m_yorigin = 0.0f;
    float m_volume = 1.0f;
    bool m_loadedFromDataFile = false;
    IKeyframeStore* m_messageEventKeyframes = nullptr;
    IKeyframeStore* m_momentKeyframes = nullptr;
    CSequenceBaseTrack* m_tracksHead = nullptr;
    CSequenceBaseTrack* m_tracksTail = nullptr;
    int32_t m_namedEventCount = 0;
    SequenceEventMap* m_eventFunctions;
};

// The object indices the instance tracks of the sequence use (nested
// sequences included, each sequence walked once), in order of first use.
int32_t* CollectInstanceObjects(CSequence* sequence, int32_t* count);
