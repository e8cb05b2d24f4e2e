/*
 * Builds and tears down sequence tracks and sequences, and maps track type codes to model names,
 * key kinds and built-in parameter ids through static tables. SequenceTrack_New looks the type up
 * in kTrackClasses and builds either a track that carries a keyframe store or a structural one.
 * Each track registers itself in the track-id map at construction, and Unlink removes it once,
 * from either the destructor or ClearWeakRefs. Link tags are resolved lazily against that map with
 * an epoch check, and link chains are followed with repeat detection. CollectInstanceObjects walks
 * instance keys and nested sequences recursively to gather object indices.
 */
#include "sequence/Sequence_Track.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "foundation/MemoryManager.h"
#include "script/Code_GC.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Property.h"
#include "sequence/Sequence_ScriptView.h"

namespace {

// One row per track type: the model name and the key kind its store uses, or -1 for a type built
// with no store.
struct TrackClass {
    int32_t type;
    const char* model;
    int32_t keyKind;  // -1: structural
};

// ClassOfType, SequenceTrack_TypeOfModel, ModelOfType and KeyKind all search this table linearly;
// a code or name with no row gives null, 0 or -1 from them.
const TrackClass kTrackClasses[] = {
    {SEQTRACK_GRAPHIC, "GraphicTrack", SEQKEY_GRAPHIC},
    {SEQTRACK_AUDIO, "AudioTrack", SEQKEY_AUDIO},
    {SEQTRACK_REAL, "RealTrack", SEQKEY_REAL},
    {SEQTRACK_COLOUR, "ColourTrack", SEQKEY_COLOUR},
    {SEQTRACK_BOOL, "BoolTrack", SEQKEY_BOOL},
    {SEQTRACK_STRING, "StringTrack", SEQKEY_STRING},
    {SEQTRACK_SEQUENCE, "SequenceTrack", SEQKEY_SEQUENCE},
    {SEQTRACK_CLIPMASK, "ClipMaskTrack", -1},
    {SEQTRACK_CLIPMASK_MASK, "ClipMask_Mask", -1},
    {SEQTRACK_CLIPMASK_SUBJECT, "ClipMask_Subject", -1},
    {SEQTRACK_GROUP, "GroupTrack", -1},
    {SEQTRACK_SPRITEFRAMES, "SpriteFramesTrack", SEQKEY_SPRITEFRAMES},
    {SEQTRACK_INSTANCE, "InstanceTrack", SEQKEY_INSTANCE},
    {SEQTRACK_TEXT, "TextTrack", SEQKEY_TEXT},
};

// Returns the first row with the type, or null for a code with no row, such as 12, 15 or 16.
const TrackClass* ClassOfType(int32_t type)
{
    for (const TrackClass& c : kTrackClasses)
        if (c.type == type)
            return &c;
    return nullptr;
}

struct ParameterName {
    const char* name;
    int32_t id;
};

// Names match case-insensitively, and several spellings share one id: "rotation" and "image_angle"
// both give 8, and "frameSize" and "frame_size" both give 20.
const ParameterName kParameterNames[] = {
    {"gain", 5},
    {"pitch", 6},
    {"falloff", 7},
    {"rotation", 8},
    {"image_angle", 8},
    {"blend_add", 9},
    {"blend_multiply", 10},
    {"image_blend", 10},
    {"mask", 12},
    {"subject", 13},
    {"position", 14},
    {"scale", 15},
    {"origin", 16},
    {"image_speed", 17},
    {"image_index", 18},
    {"frameSize", 20},
    {"frame_size", 20},
    {"characterSpacing", 21},
    {"character_spacing", 21},
    {"lineSpacing", 22},
    {"line_spacing", 22},
    {"paragraphSpacing", 23},
    {"paragraph_spacing", 23},
};

// The constructor adds each name as a real member set to -1 on every new sequence.
const char* const kSequenceEventMembers[] = {
    "event_create", "event_destroy", "event_clean_up", "event_step", "event_step_begin",
    "event_step_end", "event_async_system", "event_broadcast_message",
};

} // namespace

// ---- tracks ---------------------------------------------------------------------------------

CSequenceBaseTrack::CSequenceBaseTrack(int32_t type) : m_trackId(Sequence_NextTrackId()), m_type(type)
{
    // The id was taken in the initializer list, so the map entry is keyed by this track's own id;
    // it stays until Unlink.
    m_kind = OBJECT_KIND_SEQUENCETRACK;
    TrackIdMap().Insert(m_trackId, this);
}

CSequenceBaseTrack::~CSequenceBaseTrack()
{
    // The store and the sub-tracks are deleted here only when the collector is not the one freeing
    // this track and the owners-delete policy holds; otherwise they are left alone.
    const bool owned = !m_collected && Sequence_OwnersDelete();
    if (owned && m_keyframes != nullptr) {
        SequenceObject_Delete(m_keyframes);
        m_keyframes = nullptr;
    }
    // Unlink runs at most once, because ClearWeakRefs may already have run it before the collector
    // frees the track.
    if (!m_unlinked)
        Unlink();
    // Only the pointer array is freed; the curves themselves are collected objects.
    if (m_curves != nullptr)
        KILN_FREE(m_curves);
    m_curves = nullptr;
    m_curveCount = m_curveCapacity = 0;
    delete m_points;
    m_points = nullptr;
    if (m_tags != nullptr) {
        // Tags are plain heap objects owned by the track, so each one is deleted before the map
        // that holds them.
        for (auto& slot : *m_tags)
            delete slot.value;
        delete m_tags;
        m_tags = nullptr;
    }
    if (owned) {
        // The next sibling is read before the child is deleted, because the child's links go with
        // it.
        CSequenceBaseTrack* child = m_childrenHead;
        while (child != nullptr) {
            CSequenceBaseTrack* next = child->m_nextSibling;
            SequenceObject_Delete(child);
            child = next;
        }
    }
    m_childrenHead = m_childrenTail = nullptr;
    Sequence_FreeText(m_name);
    m_name = nullptr;
}

void CSequenceBaseTrack::Unlink()
{
    // The flag is set first, so a later call from the destructor or ClearWeakRefs is skipped.
    m_unlinked = true;
    for (int32_t i = 0; i < m_curveCount; ++i) {
        CAnimCurve* curve = m_curves[i];
        // Null slots and curves no longer in the registry list are skipped. Removed slots are
        // nulled, but m_curveCount is left as it was, so later loops over the array see null
        // entries.
        if (curve == nullptr || !CurveList_Contains(curve))
            continue;
        CurveList_RemoveCurve(curve);
        m_curves[i] = nullptr;
    }
    TrackIdMap_Remove(m_trackId, this);
}

void CSequenceBaseTrack::ClearWeakRefs()
{
    // Unlink runs first, so the registry curves and the map entry are gone before the base class
    // clears its own references.
    if (!m_unlinked)
        Unlink();
    CSequenceBaseClass::ClearWeakRefs();
}

void CSequenceBaseTrack::InitScriptObject()
{
    // These defaults cover every type without its own script class; only clip-mask, real and
    // colour tracks get a distinct class id, name and prototype.
    SequenceClassId id = SEQCLASS_TRACK;
    const char* name = "SequenceTrack";
    const char* prototype = "SequenceTrackPrototype";
    switch (m_type) {
    case SEQTRACK_CLIPMASK:
        id = SEQCLASS_CLIPMASKTRACK, name = "SequenceClipMaskTrack", prototype = "SequenceClipMaskTrackPrototype";
        break;
    case SEQTRACK_REAL:
        id = SEQCLASS_REALTRACK, name = "SequenceRealTrack", prototype = "SequenceRealTrackPrototype";
        break;
    case SEQTRACK_COLOUR:
        id = SEQCLASS_COLOURTRACK, name = "SequenceColourTrack", prototype = "SequenceColourPrototype";
        break;
    default: break;
    }
    int32_t count = 0;
    // The property rows are chosen by the class id picked above, so the rows match the script
    // class being set up.
    const PropertyTableRow* rows = SequenceView_TrackRows(id, &count);
    SequenceProperty_InitClass(this, id, name, prototype, rows, count);
}

void CSequenceBaseTrack::MakeStore(SequenceKeyKind kind)
{
    // The write barrier records the new reference from this track to its store for the collector.
    m_keyframes = KeyframeStore_New(kind);
    GC_WriteBarrier(this, m_keyframes);
}

bool CSequenceBaseTrack::Mark(uint32_t* visited, int32_t visitedBits)
{
    // When the base Mark returns false, nothing below is greyed.
    if (!CSequenceBaseClass::Mark(visited, visitedBits))
        return false;
    for (int32_t i = 0; i < m_curveCount; ++i)
        GC_GreyObject(m_curves[i], false);
    GC_GreyObject(m_parent, false);
    for (CSequenceBaseTrack* child = m_childrenHead; child != nullptr; child = child->m_nextSibling)
        GC_GreyObject(child, false);
    // Every later sibling is greyed, not only the next one, so a list reached through any of its
    // tracks keeps its tail alive.
    for (CSequenceBaseTrack* next = m_nextSibling; next != nullptr; next = next->m_nextSibling)
        GC_GreyObject(next, false);
    GC_GreyObject(m_keyframes, false);
    // The linked store and track are reached only through the link tag's id, so they are greyed
    // here; resolving them may also refresh the tag's cached pointer.
    GC_GreyObject(GetLinkedKeyframeStore(), false);
    GC_GreyObject(GetLinkedTrack(), false);
    return true;
}

CSequenceBaseTrack* CSequenceBaseTrack::GetLinkedTrack()
{
    TrackTag* tag = FindTag(TRACKTAG_LINK);
    if (tag == nullptr)
        return nullptr;
    auto* link = static_cast<TagLink*>(tag);
    // A track that left the map since the link was resolved may have been
    // the linked one: look again.
    if (link->m_linkedTrack != nullptr && link->m_resolvedEpoch == g_TrackIdMapEpoch)
        return link->m_linkedTrack;
    CSequenceBaseTrack** found = TrackIdMap().Find(link->m_linkedTrackId);
    // A null result is stored, but the cache test above needs a non-null pointer, so an id that is
    // not live is searched for again on every call.
    link->m_linkedTrack = found != nullptr ? *found : nullptr;
    link->m_resolvedEpoch = g_TrackIdMapEpoch;
    return link->m_linkedTrack;
}

IKeyframeStore* CSequenceBaseTrack::FollowLinkedKeyframeStore()
{
    // Chains are short; a chain that comes back to a track it passed ends
    // at the last track before the repeat.
    CSequenceBaseTrack* track = this;
    // The first 16 tracks go in a stack array and only longer chains spill into the vector.
    // Example: A links to B and B links to A; A and B are recorded, B's next is A, which repeats,
    // so the loop stops at B and returns B's store.
    CSequenceBaseTrack* seen[16];
    std::vector<CSequenceBaseTrack*> more;
    int32_t seenCount = 0;
    for (;;) {
        if (seenCount < 16)
            seen[seenCount++] = track;
        else
            more.push_back(track);
        CSequenceBaseTrack* next = track->GetLinkedTrack();
        if (next == nullptr)
            break;
        bool repeat = false;
        for (int32_t i = 0; i < seenCount && !repeat; ++i)
            repeat = seen[i] == next;
        for (size_t i = 0; i < more.size() && !repeat; ++i)
            repeat = more[i] == next;
        if (repeat)
            break;
        track = next;
    }
    // This is null when the chain ends at a structural track.
    return track->GetKeyframeStore();
}

void CSequenceBaseTrack::AddTag(TrackTag* tag)
{
    // The tag map is created with the first tag.
    if (m_tags == nullptr)
        m_tags = new TrackTagMap(8);
    if (TrackTag** old = m_tags->Find(tag->m_kind)) {
        // Adding the same tag object again keeps it; a different tag of the same kind deletes and
        // replaces the old one, so at most one tag per kind is held.
        if (*old != tag)
            delete *old;
        *old = tag;
        return;
    }
    m_tags->Insert(tag->m_kind, tag);
}

TrackTag* CSequenceBaseTrack::FindTag(int32_t kind) const
{
    if (m_tags == nullptr)
        return nullptr;
    TrackTag* const* found = m_tags->Find(kind);
    return found != nullptr ? *found : nullptr;
}

void CSequenceBaseTrack::AddCurve(CAnimCurve* curve)
{
    if (m_curveCount == m_curveCapacity) {
        // The capacity doubles from 1: 0, 1, 2, 4, 8.
        const int32_t capacity = m_curveCapacity == 0 ? 1 : m_curveCapacity * 2;
        m_curves = static_cast<CAnimCurve**>(KILN_REALLOC(m_curves, sizeof(CAnimCurve*) * size_t(capacity)));
        m_curveCapacity = capacity;
    }
    m_curves[m_curveCount++] = curve;
    GC_WriteBarrier(this, curve);
}

void CSequenceBaseTrack::PushChildFront(CSequenceBaseTrack* child)
{
    child->m_parent = this;
    child->m_previousSibling = nullptr;
    child->m_nextSibling = m_childrenHead;
    // The child becomes the new head, and when the list was empty it is also the tail.
    if (m_childrenHead != nullptr)
        m_childrenHead->m_previousSibling = child;
    else
        m_childrenTail = child;
    m_childrenHead = child;
    // Barriers go both ways, because the parent now references the child and the child references
    // its parent.
    GC_WriteBarrier(this, child);
    GC_WriteBarrier(child, this);
}

void CSequenceBaseTrack::SetName(const char* name)
{
    Sequence_FreeText(m_name);
    m_name = Sequence_CopyText(name);
    // m_subType is derived again on every rename; a name not in kParameterNames gives 0.
    TrackBuiltinParameterId(this);
}

namespace {

class CStoreTrack final : public CSequenceBaseTrack {
public:
    CStoreTrack(int32_t type, SequenceKeyKind kind) : CSequenceBaseTrack(type)
    {
        // The store exists before InitScriptObject builds the script class for the concrete type.
        MakeStore(kind);
        InitScriptObject();
    }
};

class CStructuralTrack final : public CSequenceBaseTrack {
public:
    // There is no store, so GetKeyframeStore stays null and a link chain ending here yields a null
    // store.
    explicit CStructuralTrack(int32_t type) : CSequenceBaseTrack(type) { InitScriptObject(); }
};

} // namespace

CSequenceBaseTrack* SequenceTrack_New(int32_t type)
{
    const TrackClass* c = ClassOfType(type);
    if (c == nullptr)
        return nullptr;
    // A negative key kind marks the structural types: clip mask, its mask and subject, and group.
    if (c->keyKind < 0)
        return new CStructuralTrack(type);
    return new CStoreTrack(type, static_cast<SequenceKeyKind>(c->keyKind));
}

int32_t SequenceTrack_TypeOfModel(const char* model)
{
    // The comparison is exact and case-sensitive; null or an unknown name gives 0, which no track
    // type uses.
    if (model == nullptr)
        return 0;
    for (const TrackClass& c : kTrackClasses)
        if (strcmp(c.model, model) == 0)
            return c.type;
    return 0;
}

const char* SequenceTrack_ModelOfType(int32_t type)
{
    const TrackClass* c = ClassOfType(type);
    return c != nullptr ? c->model : nullptr;
}

int32_t SequenceTrack_KeyKind(int32_t type)
{
    const TrackClass* c = ClassOfType(type);
    return c != nullptr ? c->keyKind : -1;
}

int32_t TrackBuiltinParameterIdOfName(const char* name)
{
    if (name == nullptr)
        return 0;
    // The first row whose name matches case-insensitively wins; null or an unknown name gives 0.
    for (const ParameterName& p : kParameterNames)
        if (strcasecmp(p.name, name) == 0)
            return p.id;
    return 0;
}

void TrackBuiltinParameterId(CSequenceBaseTrack* track)
{
    track->m_subType = TrackBuiltinParameterIdOfName(track->m_name);
}

// ---- sequences ------------------------------------------------------------------------------

CSequence::CSequence() : m_eventFunctions(new SequenceEventMap(128))
{
    m_kind = OBJECT_KIND_SEQUENCE;
    int32_t rowCount = 0;
    const PropertyTableRow* rows = SequenceView_SequenceRows(&rowCount);
    SequenceProperty_InitClass(this, SEQCLASS_SEQUENCE, "Sequence", "SequencePrototype", rows, rowCount);
    // Each event member starts at -1.
    for (const char* member : kSequenceEventMembers)
        AddReal(member, -1.0, 0);
    // The message and moment stores belong to the sequence, and each new reference is recorded
    // with a write barrier.
    m_messageEventKeyframes = KeyframeStore_New(SEQKEY_MESSAGE);
    GC_WriteBarrier(this, m_messageEventKeyframes);
    m_momentKeyframes = KeyframeStore_New(SEQKEY_MOMENT);
    GC_WriteBarrier(this, m_momentKeyframes);
}

CSequence::~CSequence()
{
    // The same ownership rule as for tracks applies: the stores are deleted only when the
    // collector is not freeing the sequence and the owners-delete policy holds.
    if (!m_collected && Sequence_OwnersDelete()) {
        SequenceObject_Delete(m_messageEventKeyframes);
        SequenceObject_Delete(m_momentKeyframes);
    }
    m_messageEventKeyframes = m_momentKeyframes = nullptr;
    // The event map is a plain heap object and is deleted whichever ownership mode applies.
    delete m_eventFunctions;
    m_eventFunctions = nullptr;
    Sequence_FreeText(m_name);
    m_name = nullptr;
}

bool CSequence::Mark(uint32_t* visited, int32_t visitedBits)
{
    if (!CSequenceBaseClass::Mark(visited, visitedBits))
        return false;
    GC_GreyObject(m_messageEventKeyframes, false);
    GC_GreyObject(m_momentKeyframes, false);
    // Only the top-level list is walked here; each track's own Mark greys its later siblings and
    // its sub-tracks.
    for (CSequenceBaseTrack* t = m_tracksHead; t != nullptr; t = t->m_nextSibling)
        GC_GreyObject(t, false);
    return true;
}

void CSequence::PushTrackFront(CSequenceBaseTrack* track)
{
    // Unlike PushChildFront, this leaves m_parent untouched, because top-level tracks have no
    // parent.
    track->m_previousSibling = nullptr;
    track->m_nextSibling = m_tracksHead;
    if (m_tracksHead != nullptr)
        m_tracksHead->m_previousSibling = track;
    else
        m_tracksTail = track;
    m_tracksHead = track;
    GC_WriteBarrier(this, track);
}

void CSequence::SetName(const char* name)
{
    Sequence_FreeText(m_name);
    m_name = Sequence_CopyText(name);
}

namespace {

struct ObjectCollector {
    std::vector<int32_t> objects;
    std::vector<CSequence*> visited;

    void Add(int32_t index)
    {
        // -1 means no object. Duplicates are dropped by a linear scan, so the result keeps the
        // order of first use.
        if (index == -1)
            return;
        for (int32_t o : objects)
            if (o == index)
                return;
        objects.push_back(index);
    }

    void Tracks(CSequenceBaseTrack* head)
    {
        for (CSequenceBaseTrack* t = head; t != nullptr; t = t->m_nextSibling) {
            IKeyframeStore* store = t->GetKeyframeStore();
            // These loops read each track's own store, not the linked one: instance keys add the
            // object index of every channel, and sequence keys recurse into the sequence they
            // name.
            if (t->m_type == SEQTRACK_INSTANCE && store != nullptr) {
                for (int32_t i = 0; i < store->m_keyCount; ++i)
                    for (auto& slot : *store->KeyAt(i)->m_channels)
                        Add(static_cast<CInstanceTrackKey*>(slot.value)->m_objectIndex);
            } else if (t->m_type == SEQTRACK_SEQUENCE && store != nullptr) {
                for (int32_t i = 0; i < store->m_keyCount; ++i)
                    for (auto& slot : *store->KeyAt(i)->m_channels)
                        Sequence(g_SequenceManager.GetSequence(static_cast<CSequenceTrackKey*>(slot.value)->m_sequence));
            }
            // Sub-tracks are walked for every track type.
            Tracks(t->m_childrenHead);
        }
    }

    // A sequence nested in itself (directly or through others) is walked
    // once.
    void Sequence(CSequence* sequence)
    {
        // An index the manager does not resolve gives null and is skipped.
        if (sequence == nullptr)
            return;
        for (CSequence* s : visited)
            if (s == sequence)
                return;
        visited.push_back(sequence);
        Tracks(sequence->m_tracksHead);
    }
};

} // namespace

// Example: a sequence whose first track has instance keys on objects 3 and 5, and whose next track
// nests a sequence using 5 and 7, gives count 3 and {3, 5, 7}.
int32_t* CollectInstanceObjects(CSequence* sequence, int32_t* count)
{
    ObjectCollector c;
    c.Sequence(sequence);
    *count = static_cast<int32_t>(c.objects.size());
    // With no objects, count is 0 and null is returned without allocating; otherwise the caller
    // gets a KILN_ALLOC buffer of count ints.
    if (c.objects.empty())
        return nullptr;
    auto* out = static_cast<int32_t*>(KILN_ALLOC(sizeof(int32_t) * c.objects.size(), false));
    memcpy(out, c.objects.data(), sizeof(int32_t) * c.objects.size());
    return out;
}
