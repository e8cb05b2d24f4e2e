/*
 * Supplies the property row tables that script code uses to read and write sequences, tracks,
 * keyframes, sequence instances and evaluation nodes. Every row function casts self to its
 * concrete type and goes through the SequenceProperty rules for index checks, conversions and
 * results. The array setters for keyframes, tracks and channels validate the whole incoming array
 * first. They then rebuild the owner's key array, sibling list or channel map, delete left-out
 * objects only when Sequence_OwnersDelete allows it, and issue a GC write barrier for each new
 * reference. The SequenceView_*Rows functions hand out each table together with its row count.
 */
#include "sequence/Sequence_ScriptView.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "containers/Async_Events.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Various.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "script/Code_Value.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/Sequence_Track.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"

// Both macros spell out the native property signature. The second object argument is never used
// here, and SET_FN leaves the result unnamed because setters answer nothing.
#define ROW_FN(fn) void fn(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
#define SET_FN(fn) void fn(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)

namespace {

// An object value with a null pointer never matches, whatever kind is asked for.
bool IsObjectOfKind(const RValue& v, int32_t kind)
{
    return ValueKind(v) == VALUE_OBJECT && v.pObj != nullptr && v.pObj->m_kind == kind;
}

// Scalar rows over one field. Getter: the field as a real; setter: the
// number through a rule.
template <typename T, typename F>
void ScalarReal(RValue* result, int argc, RValue** args, T* object, F field)
{
    // The field is widened to double, so bools, ints and floats all read back as reals. When an
    // index was given, the error is raised and nothing is written.
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultReal(result, double(field(object)));
}

// ---- keyframe arrays --------------------------------------------------------------------------

// An element of a keyframe array: a keyframe of the store's key kind (the
// playback reads its data as that kind).
bool IsKeyframeFor(void* store, const RValue& element)
{
    return IsObjectOfKind(element, OBJECT_KIND_KEYFRAME) &&
           static_cast<IKeyframe*>(element.pObj)->m_keyKind == static_cast<IKeyframeStore*>(store)->m_keyKind;
}

// There is no bounds check here, because SequenceProperty_ArrayGet only passes i within [0,
// m_keyCount).
void KeyframeElement(void* context, int32_t i, RValue* out)
{
    SequenceProperty_ResultObject(out, static_cast<IKeyframeStore*>(context)->m_keys[i]);
}

void ReadKeyframes(RValue* result, int32_t index, IKeyframeStore* store)
{
    SequenceProperty_ArrayGet(result, index, store->m_keyCount, KeyframeElement, store);
}

// The same message is raised for an element of the wrong kind and for two keys on one frame.
const char kInvalidKeyframe[] = "Invalid value found in keyframe array passed to keyframes property";

} // namespace

void KeyframeArray_Assign(IKeyframeStore* store, int argc, RValue** args)
{
    // All validation happens before any change, so an element index, a non-keyframe or a keyframe
    // of another key kind leaves the store exactly as it was.
    RefDynamicArrayOfRValue* array = SequenceProperty_ArrayAssign(
        argc, args, "Can't currently set an individual element of the keyframes property", nullptr, IsKeyframeFor, store,
        kInvalidKeyframe);
    if (array == nullptr)
        return;
    std::vector<IKeyframe*> keys;
    for (int32_t i = 0; i < array->m_length; ++i)
        keys.push_back(static_cast<IKeyframe*>(array->m_items[i].pObj));
    // The searches need the keys ascending by frame, one per frame.
    std::stable_sort(keys.begin(), keys.end(), [](IKeyframe* a, IKeyframe* b) { return a->m_frame < b->m_frame; });
    // After sorting, equal frames sit next to each other, so comparing neighbours is enough.
    // Frames 0, 4, 4 fail at i = 2, and the store is still unchanged.
    for (size_t i = 1; i < keys.size(); ++i) {
        if (keys[i]->m_frame == keys[i - 1]->m_frame) {
            RaiseRuntimeErrorText(kInvalidKeyframe);
            return;
        }
    }
    // This step must run before the slots are cleared, since it reads the old keys. A key that is
    // also in the new array is kept.
    if (Sequence_OwnersDelete()) {
        for (int32_t i = 0; i < store->m_keyCount; ++i)
            if (std::find(keys.begin(), keys.end(), store->m_keys[i]) == keys.end())
                SequenceObject_Delete(store->m_keys[i]);
    }
    for (int32_t i = 0; i < store->m_keyCount; ++i)
        store->m_keys[i] = nullptr;
    const auto count = int32_t(keys.size());
    // Storage only ever grows, to the next power of two. Five keys in a store of capacity 4 give
    // capacity 8. A smaller count keeps the old block.
    if (store->m_keyCapacity < count) {
        const auto capacity = int32_t(NextPowerOfTwo(uint32_t(count)));
        store->m_keys = static_cast<IKeyframe**>(KILN_REALLOC(store->m_keys, sizeof(IKeyframe*) * size_t(capacity)));
        store->m_keyCapacity = capacity;
    }
    store->m_keyCount = count;
    // Each key written into the store gets a barrier from the store to that key.
    for (int32_t i = 0; i < count; ++i) {
        store->m_keys[i] = keys[size_t(i)];
        GC_WriteBarrier(store, keys[size_t(i)]);
    }
    // The shared span state is told first, then the store is marked modified.
    Keyframe_SpansChanged();
    store->MarkModified();
}

// This is the keyframes setter for an object that is itself a keyframe store.
void SequenceView_SetStoreKeyframes(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    KeyframeArray_Assign(static_cast<IKeyframeStore*>(self), argc, args);
}

namespace {

// ---- track lists ------------------------------------------------------------------------------

struct TrackList {
    // head and tail point at the list's end slots, so one routine can rewrite either a sequence's
    // top level or a track's children.
    CSequenceBaseTrack** head;
    CSequenceBaseTrack** tail;
    CSequenceBaseTrack* owner;  // null: a sequence's top level
};

// Takes a track out of the list it is in (a parent's children, or the top
// level of a registered sequence).
void UnlinkTrack(CSequenceBaseTrack* t)
{
    // Both stay null when the track is in no known list; then only its own sibling links are
    // patched and cleared.
    CSequenceBaseTrack** head = nullptr;
    CSequenceBaseTrack** tail = nullptr;
    if (t->m_parent != nullptr) {
        head = &t->m_parent->m_childrenHead;
        tail = &t->m_parent->m_childrenTail;
    } else {
        // A top-level track carries no owner link. Only a sequence whose head or tail is this
        // track needs its ends moved; for a track in the middle, patching the neighbours is
        // enough.
        for (int32_t i = 0; i < g_SequenceManager.Capacity(); ++i) {
            CSequence* s = g_SequenceManager.m_sequences[i];
            if (s != nullptr && (s->m_tracksHead == t || s->m_tracksTail == t)) {
                head = &s->m_tracksHead;
                tail = &s->m_tracksTail;
                break;
            }
        }
    }
    // Removing the head moves the head to the next sibling, and removing the tail moves the tail
    // to the previous one. A lone track empties both.
    if (head != nullptr && *head == t)
        *head = t->m_nextSibling;
    if (tail != nullptr && *tail == t)
        *tail = t->m_previousSibling;
    if (t->m_previousSibling != nullptr)
        t->m_previousSibling->m_nextSibling = t->m_nextSibling;
    if (t->m_nextSibling != nullptr)
        t->m_nextSibling->m_previousSibling = t->m_previousSibling;
    t->m_previousSibling = t->m_nextSibling = nullptr;
    t->m_parent = nullptr;
}

// An element of a tracks array: a track, and never the owner or one of its
// ancestors.
bool IsTrackFor(void* context, const RValue& element)
{
    // With a null context, as for a sequence's top level, only the kind is checked. Otherwise the
    // walk up m_parent rejects the owner and each of its ancestors, so a track can never be placed
    // below itself.
    if (!IsObjectOfKind(element, OBJECT_KIND_SEQUENCETRACK))
        return false;
    for (auto* t = static_cast<CSequenceBaseTrack*>(context); t != nullptr; t = t->m_parent)
        if (t == element.pObj)
            return false;
    return true;
}

void TrackElement(void* context, int32_t i, RValue* out)
{
    auto* t = static_cast<CSequenceBaseTrack*>(context);
    // Each element walks i siblings from the head, so reading the whole list costs quadratic time.
    // A walk past the end yields null, which is answered as undefined.
    while (i-- > 0 && t != nullptr)
        t = t->m_nextSibling;
    SequenceProperty_ResultObject(out, t);
}

int32_t CountTracks(const CSequenceBaseTrack* t)
{
    int32_t n = 0;
    for (; t != nullptr; t = t->m_nextSibling)
        ++n;
    return n;
}

void ReadTracks(RValue* result, int argc, RValue** args, CSequenceBaseTrack* head)
{
    // The count is taken by a full walk before any element is read.
    SequenceProperty_ArrayGet(result, SequenceProperty_GetterIndex(argc, args), CountTracks(head), TrackElement,
                              head);
}

void AssignTracks(VXObjectBase* ownerObject, const TrackList& list, int argc, RValue** args)
{
    // The owner is the context for IsTrackFor, so a track's tracks property refuses the track
    // itself and its ancestors.
    RefDynamicArrayOfRValue* array = SequenceProperty_ArrayAssign(
        argc, args, "Can't currently set an individual element of the tracks property",
        "Invalid array passed to tracks property", IsTrackFor, list.owner,
        "Entry %d in array passed to tracks property is not a track");
    if (array == nullptr)
        return;
    std::vector<CSequenceBaseTrack*> tracks;
    for (int32_t i = 0; i < array->m_length; ++i)
        tracks.push_back(static_cast<CSequenceBaseTrack*>(array->m_items[i].pObj));
    // The old list comes apart; what the array leaves out is dropped.
    std::vector<CSequenceBaseTrack*> dropped;
    // next is saved before the links are cleared. Every old member ends up detached, and only
    // those missing from the array are collected.
    for (CSequenceBaseTrack* t = *list.head; t != nullptr;) {
        CSequenceBaseTrack* next = t->m_nextSibling;
        t->m_previousSibling = t->m_nextSibling = nullptr;
        t->m_parent = nullptr;
        if (std::find(tracks.begin(), tracks.end(), t) == tracks.end())
            dropped.push_back(t);
        t = next;
    }
    *list.head = *list.tail = nullptr;
    // Dropped tracks are deleted only when owners delete. Otherwise they are just left detached.
    if (Sequence_OwnersDelete())
        for (CSequenceBaseTrack* t : dropped)
            SequenceObject_Delete(t);
    // UnlinkTrack first frees the track from any other list, such as another sequence or another
    // parent. The track is then pushed in front of the current head.
    const auto link = [&](CSequenceBaseTrack* t) {
        UnlinkTrack(t);
        t->m_parent = list.owner;
        t->m_nextSibling = *list.head;
        if (*list.head != nullptr)
            (*list.head)->m_previousSibling = t;
        else
            *list.tail = t;
        *list.head = t;
        // The owner-to-track barrier always runs. A child list adds the track-to-parent barrier
        // for the back link; the top level has no parent to record.
        GC_WriteBarrier(ownerObject, t);
        if (list.owner != nullptr)
            GC_WriteBarrier(t, list.owner);
    };
    // A track keeps the array's order; a sequence's top level ends up in
    // the reverse order (each element goes in front in array order).
    if (list.owner != nullptr)
        for (auto t = tracks.rbegin(); t != tracks.rend(); ++t)
            link(*t);
    else
        for (CSequenceBaseTrack* t : tracks)
            link(t);
}

// ---- sequence rows -----------------------------------------------------------------------------

CSequence* Seq(VXObjectBase* self)
{
    return static_cast<CSequence*>(self);
}

ROW_FN(GetSeqName)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultString(result, Seq(self)->m_name);
}

SET_FN(SetSeqName)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    // The new name is taken from args[0] as a string by GetArgString.
    Seq(self)->SetName(GetArgString(args[0], 0));
}

ROW_FN(GetLoopmode)
{
    ScalarReal(result, argc, args, Seq(self), [](CSequence* s) { return s->m_loopmode; });
}

SET_FN(SetLoopmode)
{
    // Values 0 to 2 are accepted. A value such as 3 prints the console line and leaves loopmode as
    // it was.
    if (SequenceProperty_ScalarSet(argc, args))
        SequenceProperty_Enum(*args[0], 0, 2, "Trying to set loopmode property of sequence to out-of-bounds value %f\n",
                              &Seq(self)->m_loopmode);
}

ROW_FN(GetPlaybackSpeed)
{
    ScalarReal(result, argc, args, Seq(self), [](CSequence* s) { return s->m_playbackSpeed; });
}

SET_FN(SetPlaybackSpeed)
{
    // No range is enforced, so zero and negative speeds are stored as given.
    if (SequenceProperty_ScalarSet(argc, args))
        Seq(self)->m_playbackSpeed = float(SequenceProperty_Real(*args[0]));
}

ROW_FN(GetPlaybackSpeedType)
{
    ScalarReal(result, argc, args, Seq(self), [](CSequence* s) { return s->m_playbackSpeedType; });
}

SET_FN(SetPlaybackSpeedType)
{
    if (SequenceProperty_ScalarSet(argc, args))
        SequenceProperty_Enum(*args[0], 0, 1,
                              "Trying to set playbackSpeedType property of sequence to out-of-bounds value %f\n",
                              &Seq(self)->m_playbackSpeedType);
}

ROW_FN(GetLength)
{
    ScalarReal(result, argc, args, Seq(self), [](CSequence* s) { return s->m_length; });
}

SET_FN(SetLength)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    const double v = SequenceProperty_Real(*args[0]);
    // Negative lengths clamp to zero: -5 stores 0.0 and 12.5 stores 12.5.
    Seq(self)->m_length = v < 0 ? 0.0f : float(v);
}

ROW_FN(GetXOrigin)
{
    ScalarReal(result, argc, args, Seq(self), [](CSequence* s) { return s->m_xorigin; });
}

SET_FN(SetXOrigin)
{
    if (SequenceProperty_ScalarSet(argc, args))
        Seq(self)->m_xorigin = float(SequenceProperty_Real(*args[0]));
}

ROW_FN(GetYOrigin)
{
    ScalarReal(result, argc, args, Seq(self), [](CSequence* s) { return s->m_yorigin; });
}

SET_FN(SetYOrigin)
{
    if (SequenceProperty_ScalarSet(argc, args))
        Seq(self)->m_yorigin = float(SequenceProperty_Real(*args[0]));
}

float PositiveVolume(const RValue& value)
{
    const double v = SequenceProperty_Real(value);
    // Anything not above zero becomes 0, NaN included, since the comparison is false for it.
    return v > 0 ? float(v) : 0.0f;
}

ROW_FN(GetSeqVolume)
{
    ScalarReal(result, argc, args, Seq(self), [](CSequence* s) { return s->m_volume; });
}

SET_FN(SetSeqVolume)
{
    if (SequenceProperty_ScalarSet(argc, args))
        Seq(self)->m_volume = PositiveVolume(*args[0]);
}

void ReadEventStore(RValue* result, int argc, RValue** args, IKeyframeStore* store)
{
    if (!SequenceProperty_ScalarGet(argc, args))
        return;
    // A missing store answers -1 instead of an array. Because the scalar check ran first, event
    // keyframes can only be read whole.
    if (store == nullptr)
        SequenceProperty_ResultReal(result, -1);
    else
        ReadKeyframes(result, ARRAY_INDEX_WHOLE, store);
}

void WriteEventStore(int argc, RValue** args, IKeyframeStore* store)
{
    // The missing-store error is raised before the arguments are looked at.
    if (store == nullptr) {
        RaiseRuntimeErrorText("Sequence data is corrupted");
        return;
    }
    KeyframeArray_Assign(store, argc, args);
}

ROW_FN(GetMessageKeys)
{
    ReadEventStore(result, argc, args, Seq(self)->m_messageEventKeyframes);
}

SET_FN(SetMessageKeys)
{
    WriteEventStore(argc, args, Seq(self)->m_messageEventKeyframes);
}

ROW_FN(GetMomentKeys)
{
    ReadEventStore(result, argc, args, Seq(self)->m_momentKeyframes);
}

SET_FN(SetMomentKeys)
{
    WriteEventStore(argc, args, Seq(self)->m_momentKeyframes);
}

ROW_FN(GetSeqTracks)
{
    ReadTracks(result, argc, args, Seq(self)->m_tracksHead);
}

SET_FN(SetSeqTracks)
{
    CSequence* s = Seq(self);
    // A null owner marks the top level. IsTrackFor then checks only the kind, and each linked
    // track gets no parent.
    AssignTracks(s, {&s->m_tracksHead, &s->m_tracksTail, nullptr}, argc, args);
}

// Each row is name, getter, setter. A null setter would make the row read-only.
const PropertyTableRow kSequenceRows[] = {
    {"name", GetSeqName, SetSeqName},
    {"loopmode", GetLoopmode, SetLoopmode},
    {"playbackSpeed", GetPlaybackSpeed, SetPlaybackSpeed},
    {"playbackSpeedType", GetPlaybackSpeedType, SetPlaybackSpeedType},
    {"length", GetLength, SetLength},
    {"xorigin", GetXOrigin, SetXOrigin},
    {"yorigin", GetYOrigin, SetYOrigin},
    {"volume", GetSeqVolume, SetSeqVolume},
    {"messageEventKeyframes", GetMessageKeys, SetMessageKeys},
    {"momentKeyframes", GetMomentKeys, SetMomentKeys},
    {"tracks", GetSeqTracks, SetSeqTracks},
};

// ---- track rows --------------------------------------------------------------------------------

CSequenceBaseTrack* Track(VXObjectBase* self)
{
    return static_cast<CSequenceBaseTrack*>(self);
}

ROW_FN(GetTrackType)
{
    ScalarReal(result, argc, args, Track(self), [](CSequenceBaseTrack* t) { return t->m_type; });
}

ROW_FN(GetTrackName)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultString(result, Track(self)->m_name);
}

SET_FN(SetTrackName)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    Track(self)->SetName(GetArgString(args[0], 0));
}

ROW_FN(GetSubType)
{
    // The subtype is widened through uint32_t, so it always reads back as a non-negative real.
    ScalarReal(result, argc, args, Track(self), [](CSequenceBaseTrack* t) { return uint32_t(t->m_subType); });
}

ROW_FN(GetTraits)
{
    // traits is the one track row answered as int32 rather than as a real.
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultInt32(result, Track(self)->m_traits);
}

SET_FN(SetTraits)
{
    if (SequenceProperty_ScalarSet(argc, args))
        Track(self)->m_traits = SequenceProperty_Int(*args[0]);
}

ROW_FN(GetChildTracks)
{
    ReadTracks(result, argc, args, Track(self)->m_childrenHead);
}

SET_FN(SetChildTracks)
{
    CSequenceBaseTrack* t = Track(self);
    // The track itself is the owner, so it becomes the parent of each linked child.
    AssignTracks(t, {&t->m_childrenHead, &t->m_childrenTail, t}, argc, args);
}

ROW_FN(GetVisible)
{
    // The visible and enabled rows read back as 1 or 0 through the track's own accessors.
    ScalarReal(result, argc, args, Track(self), [](CSequenceBaseTrack* t) { return t->IsVisible() ? 1 : 0; });
}

SET_FN(SetVisible)
{
    if (SequenceProperty_ScalarSet(argc, args))
        Track(self)->SetVisible(SequenceProperty_Bool(*args[0]));
}

ROW_FN(GetEnabled)
{
    ScalarReal(result, argc, args, Track(self), [](CSequenceBaseTrack* t) { return t->IsEnabled() ? 1 : 0; });
}

SET_FN(SetEnabled)
{
    if (SequenceProperty_ScalarSet(argc, args))
        Track(self)->SetEnabled(SequenceProperty_Bool(*args[0]));
}

ROW_FN(GetLinked)
{
    ScalarReal(result, argc, args, Track(self),
               [](CSequenceBaseTrack* t) { return t->GetLinkedTrack() != nullptr ? 1 : 0; });
}

// A missing object is answered as the given real, -1 in every caller except the sequence instance
// row.
void ResultObjectOr(RValue* result, VXObjectBase* object, double missing)
{
    if (object != nullptr)
        SequenceProperty_ResultObject(result, object);
    else
        SequenceProperty_ResultReal(result, missing);
}

ROW_FN(GetLinkedTrack)
{
    if (SequenceProperty_ScalarGet(argc, args))
        ResultObjectOr(result, Track(self)->GetLinkedTrack(), -1);
}

ROW_FN(GetTrackKeyframes)
{
    IKeyframeStore* store = Track(self)->GetLinkedKeyframeStore();
    // With no linked store, a whole read answers -1 and an indexed read raises the scalar error.
    // With a store, indices reach individual keyframes.
    if (store == nullptr) {
        if (SequenceProperty_ScalarGet(argc, args))
            SequenceProperty_ResultReal(result, -1);
        return;
    }
    ReadKeyframes(result, SequenceProperty_GetterIndex(argc, args), store);
}

SET_FN(SetTrackKeyframes)
{
    IKeyframeStore* store = Track(self)->GetLinkedKeyframeStore();
    // The error is raised before the arguments are examined.
    if (store == nullptr) {
        RaiseRuntimeErrorText("Track data is corrupted");
        return;
    }
    KeyframeArray_Assign(store, argc, args);
}

CSequenceBaseTrack* ChildOfType(CSequenceBaseTrack* t, int32_t type)
{
    // This is a linear search that answers the first child of the type in sibling order, or null.
    for (CSequenceBaseTrack* c = t->m_childrenHead; c != nullptr; c = c->m_nextSibling)
        if (c->m_type == type)
            return c;
    return nullptr;
}

// Replaces the first child of the type, or appends the track.
void SetChildOfType(CSequenceBaseTrack* t, CSequenceBaseTrack* child, int32_t type)
{
    CSequenceBaseTrack* old = ChildOfType(t, type);
    // Setting the current child again changes nothing, so no links are touched.
    if (old == child)
        return;
    // The new child is detached from wherever it was, possibly elsewhere in this same list, before
    // it is spliced in.
    UnlinkTrack(child);
    // The new child takes over the old one's neighbours and list ends. The old child is left
    // detached but not deleted.
    if (old != nullptr) {
        child->m_previousSibling = old->m_previousSibling;
        child->m_nextSibling = old->m_nextSibling;
        if (old->m_previousSibling != nullptr)
            old->m_previousSibling->m_nextSibling = child;
        else
            t->m_childrenHead = child;
        if (old->m_nextSibling != nullptr)
            old->m_nextSibling->m_previousSibling = child;
        else
            t->m_childrenTail = child;
        old->m_previousSibling = old->m_nextSibling = nullptr;
        old->m_parent = nullptr;
    } else {
        // With no child of the type, the new one is appended after the tail. An empty list makes
        // it both head and tail.
        child->m_previousSibling = t->m_childrenTail;
        if (t->m_childrenTail != nullptr)
            t->m_childrenTail->m_nextSibling = child;
        else
            t->m_childrenHead = child;
        t->m_childrenTail = child;
    }
    child->m_parent = t;
    // Barriers go both ways: parent to child for the child link, child to parent for the back
    // link.
    GC_WriteBarrier(t, child);
    GC_WriteBarrier(child, t);
}

void ReadChildOfType(RValue* result, int argc, RValue** args, VXObjectBase* self, int32_t type)
{
    if (SequenceProperty_ScalarGet(argc, args))
        ResultObjectOr(result, ChildOfType(Track(self), type), -1);
}

void WriteChildOfType(int argc, RValue** args, VXObjectBase* self, int32_t type, const char* message)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    const RValue& v = *args[0];
    // The value must be a track of exactly this type, and not self or one of its ancestors.
    // Otherwise the row's message is raised and nothing changes.
    if (!IsObjectOfKind(v, OBJECT_KIND_SEQUENCETRACK) || Track(v.pObj)->m_type != type ||
        !IsTrackFor(self, v)) {
        RaiseRuntimeErrorText(message);
        return;
    }
    SetChildOfType(Track(self), Track(v.pObj), type);
}

ROW_FN(GetMask)
{
    ReadChildOfType(result, argc, args, self, SEQTRACK_CLIPMASK_MASK);
}

SET_FN(SetMask)
{
    WriteChildOfType(argc, args, self, SEQTRACK_CLIPMASK_MASK, "Attempting to set mask track to an invalid value");
}

ROW_FN(GetSubject)
{
    ReadChildOfType(result, argc, args, self, SEQTRACK_CLIPMASK_SUBJECT);
}

SET_FN(SetSubject)
{
    WriteChildOfType(argc, args, self, SEQTRACK_CLIPMASK_SUBJECT,
                     "Attempting to set subject track to an invalid value");
}

ROW_FN(GetInterpolation)
{
    ScalarReal(result, argc, args, Track(self), [](CSequenceBaseTrack* t) { return t->m_interpolation; });
}

SET_FN(SetInterpolation)
{
    // The track is marked modified only when the enumeration value was accepted.
    if (SequenceProperty_ScalarSet(argc, args) &&
        SequenceProperty_Enum(*args[0], 0, 1, "Trying to set interpolation property of track to out-of-bounds value %f\n",
                              &Track(self)->m_interpolation))
        Track(self)->MarkModified();
}

// These ten rows are shared by all three track tables. type, subType, linked and linkedTrack have
// no setter.
#define TRACK_BASE_ROWS \
    {"type", GetTrackType, nullptr}, {"name", GetTrackName, SetTrackName}, {"subType", GetSubType, nullptr}, \
        {"traits", GetTraits, SetTraits}, {"tracks", GetChildTracks, SetChildTracks}, \
        {"visible", GetVisible, SetVisible}, {"enabled", GetEnabled, SetEnabled}, {"linked", GetLinked, nullptr}, \
        {"linkedTrack", GetLinkedTrack, nullptr}, {"keyframes", GetTrackKeyframes, SetTrackKeyframes}

const PropertyTableRow kTrackRows[] = {TRACK_BASE_ROWS};
const PropertyTableRow kClipMaskRows[] = {TRACK_BASE_ROWS, {"mask", GetMask, SetMask},
                                          {"subject", GetSubject, SetSubject}};
// Real and colour tracks get this table, which adds interpolation to the base rows.
const PropertyTableRow kParameterTrackRows[] = {TRACK_BASE_ROWS, {"interpolation", GetInterpolation, SetInterpolation}};

#undef TRACK_BASE_ROWS

// ---- keyframe rows ------------------------------------------------------------------------------

IKeyframe* Key(VXObjectBase* self)
{
    return static_cast<IKeyframe*>(self);
}

// A change of a keyframe's span: its store's searches see it, and the
// store orders its keys again.
void SpanChanged(IKeyframe* key)
{
    key->MarkModified();
    Keyframe_SpansChanged();
}

ROW_FN(GetFrame)
{
    ScalarReal(result, argc, args, Key(self), [](IKeyframe* k) { return k->m_frame; });
}

SET_FN(SetFrame)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    // The frame is stored unsorted. SpanChanged leaves the reordering to the store.
    Key(self)->m_frame = float(SequenceProperty_Real(*args[0]));
    SpanChanged(Key(self));
}

ROW_FN(GetKeyLength)
{
    ScalarReal(result, argc, args, Key(self), [](IKeyframe* k) { return k->m_length; });
}

SET_FN(SetKeyLength)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    Key(self)->m_length = float(SequenceProperty_Real(*args[0]));
    SpanChanged(Key(self));
}

ROW_FN(GetStretch)
{
    ScalarReal(result, argc, args, Key(self), [](IKeyframe* k) { return k->m_stretch ? 1 : 0; });
}

SET_FN(SetStretch)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    Key(self)->m_stretch = SequenceProperty_Bool(*args[0]);
    SpanChanged(Key(self));
}

ROW_FN(GetDisabled)
{
    ScalarReal(result, argc, args, Key(self), [](IKeyframe* k) { return k->m_disabled ? 1 : 0; });
}

SET_FN(SetDisabled)
{
    // disabled is not part of the span, so this setter calls neither MarkModified nor
    // Keyframe_SpansChanged.
    if (SequenceProperty_ScalarSet(argc, args))
        Key(self)->m_disabled = SequenceProperty_Bool(*args[0]);
}

// The channel data sorted by channel number (a bubble sort swapping only on
// a strictly smaller channel, so equal channels keep their map order).
std::vector<CTrackKeyBase*> SortedChannels(IKeyframe* key)
{
    std::vector<CTrackKeyBase*> data;
    for (auto& slot : *key->m_channels)
        data.push_back(slot.value);
    // Channels [2, 0, 1] become [0, 2, 1], then [0, 1, 2] in the first pass; the second pass finds
    // nothing to swap.
    for (size_t pass = 0; pass + 1 < data.size(); ++pass)
        for (size_t i = 0; i + 1 < data.size() - pass; ++i)
            if (data[i + 1]->m_channel < data[i]->m_channel)
                std::swap(data[i], data[i + 1]);
    return data;
}

ROW_FN(GetChannels)
{
    std::vector<CTrackKeyBase*> data = SortedChannels(Key(self));
    // The sorted copy is rebuilt on every read and passed as the context. It lives only for this
    // call.
    SequenceProperty_ArrayGet(
        result, SequenceProperty_GetterIndex(argc, args), int32_t(data.size()),
        [](void* context, int32_t i, RValue* out) {
            SequenceProperty_ResultObject(out, (*static_cast<std::vector<CTrackKeyBase*>*>(context))[size_t(i)]);
        },
        &data);
}

// An element of a channels array: channel data of the keyframe's kind.
bool IsChannelDataFor(void* key, const RValue& element)
{
    return IsObjectOfKind(element, OBJECT_KIND_TRACKKEY) &&
           static_cast<CTrackKeyBase*>(element.pObj)->m_keyKind == static_cast<IKeyframe*>(key)->m_keyKind;
}

SET_FN(SetChannels)
{
    RefDynamicArrayOfRValue* array = SequenceProperty_ArrayAssign(
        argc, args, "Can't currently set an individual element of the channels property",
        "Invalid array passed to channels property", IsChannelDataFor, self,
        "Entry %d in array passed to channels property is not an keyframe channel");
    if (array == nullptr)
        return;
    IKeyframe* key = Key(self);
    std::vector<CTrackKeyBase*> data;
    for (int32_t i = 0; i < array->m_length; ++i)
        data.push_back(static_cast<CTrackKeyBase*>(array->m_items[i].pObj));
    // Old channel data that is missing from the new array is deleted only when owners delete. Data
    // that is kept is reused.
    if (Sequence_OwnersDelete())
        for (auto& slot : *key->m_channels)
            if (slot.value != nullptr && std::find(data.begin(), data.end(), slot.value) == data.end())
                SequenceObject_Delete(slot.value);
    // A fresh map is filled in array order. When two entries share a channel number, the later one
    // replaces the earlier one in the map.
    auto* channels = new KeyChannelMap(1);
    for (CTrackKeyBase* d : data) {
        if (CTrackKeyBase** old = channels->Find(d->m_channel))
            *old = d;
        else
            channels->Insert(d->m_channel, d);
    }
    key->TakeChannels(channels);
    key->MarkModified();
}

const PropertyTableRow kKeyframeRows[] = {
    {"frame", GetFrame, SetFrame},
    {"length", GetKeyLength, SetKeyLength},
    {"stretch", GetStretch, SetStretch},
    {"disabled", GetDisabled, SetDisabled},
    {"channels", GetChannels, SetChannels},
};

// ---- sequence instance rows ---------------------------------------------------------------------

CSequenceInstance* Inst(VXObjectBase* self)
{
    return static_cast<CSequenceInstance*>(self);
}

ROW_FN(GetInstSequence)
{
    if (!SequenceProperty_ScalarGet(argc, args))
        return;
    CSequenceInstance* inst = Inst(self);
    // A sequence index with no sequence behind it is answered as that index itself. Index 7 with
    // nothing registered reads 7, not -1.
    ResultObjectOr(result, g_SequenceManager.GetSequence(inst->sequenceIndex), inst->sequenceIndex);
}

SET_FN(SetInstSequence)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    const RValue& v = *args[0];
    int32_t index = -1;
    // An object must be a non-null sequence and gives its own m_index. Any other value is taken as
    // an index number.
    if (ValueKind(v) == VALUE_OBJECT) {
        if (v.pObj == nullptr) {
            ConsolePrintf("sequence property - invalid sequence specified\n");
            return;
        }
        if (v.pObj->m_kind != OBJECT_KIND_SEQUENCE) {
            ConsolePrintf("sequence property - specified object is not a sequence\n");
            return;
        }
        index = static_cast<CSequence*>(v.pObj)->m_index;
    } else {
        index = ValueToInt32(v);
    }
    CSequence* s = g_SequenceManager.GetSequence(index);
    // Every rejection prints a console line rather than raising an error, and leaves the
    // instance's sequence unchanged.
    if (s == nullptr) {
        ConsolePrintf("sequence property - specified sequence does not exist\n");
        return;
    }
    Inst(self)->sequenceIndex = index;
    // The instance holds only an index, but a barrier from the instance to the sequence is still
    // issued.
    GC_WriteBarrier(self, s);
    ConsolePrintf("setting sequence ID %d!!!\n", ValueToInt32(v));
}

ROW_FN(GetHead)
{
    ScalarReal(result, argc, args, Inst(self), [](CSequenceInstance* i) { return i->headPosition; });
}

SET_FN(SetHead)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    CSequenceInstance* inst = Inst(self);
    double head = SequenceProperty_Real(*args[0]);
    // The negated test catches negatives and NaN alike, setting them to 0.
    if (!(head > 0))
        head = 0;
    // With a sequence 60 frames long, 75 becomes 60. Without a sequence, only the lower bound
    // applies.
    if (const CSequence* s = g_SequenceManager.GetSequence(inst->sequenceIndex))
        head = std::min(head, double(s->m_length));
    // Both the head and the previous head take the same value.
    inst->headPosition = inst->previousHeadPosition = float(head);
}

ROW_FN(GetHeadDirection)
{
    ScalarReal(result, argc, args, Inst(self), [](CSequenceInstance* i) { return i->headDirection; });
}

SET_FN(SetHeadDirection)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    const double d = SequenceProperty_Real(*args[0]);
    // Only the sign is kept: 0.5 gives 1 and -3 gives -1. Zero and NaN leave the direction
    // unchanged.
    if (d > 0)
        Inst(self)->headDirection = 1.0f;
    else if (d < 0)
        Inst(self)->headDirection = -1.0f;
}

ROW_FN(GetSpeedScale)
{
    ScalarReal(result, argc, args, Inst(self), [](CSequenceInstance* i) { return i->speedScale; });
}

SET_FN(SetSpeedScale)
{
    if (SequenceProperty_ScalarSet(argc, args))
        Inst(self)->speedScale = float(SequenceProperty_Real(*args[0]));
}

ROW_FN(GetInstVolume)
{
    ScalarReal(result, argc, args, Inst(self), [](CSequenceInstance* i) { return i->volume; });
}

SET_FN(SetInstVolume)
{
    if (SequenceProperty_ScalarSet(argc, args))
        Inst(self)->volume = PositiveVolume(*args[0]);
}

ROW_FN(GetPaused)
{
    ScalarReal(result, argc, args, Inst(self), [](CSequenceInstance* i) { return i->paused ? 1 : 0; });
}

ROW_FN(GetFinished)
{
    ScalarReal(result, argc, args, Inst(self), [](CSequenceInstance* i) { return i->finished ? 1 : 0; });
}

void NodeElement(void* context, int32_t i, RValue* out)
{
    auto* n = static_cast<TrackEvalNode*>(context);
    // Like TrackElement, this walks from the first node on every element, and a walk past the end
    // answers undefined.
    while (i-- > 0 && n != nullptr)
        n = n->next;
    SequenceProperty_ResultObject(out, n);
}

void ReadNodes(RValue* result, int argc, RValue** args, TrackEvalNode* first)
{
    int32_t count = 0;
    // The nodes are counted by walking the next chain to its end.
    for (const TrackEvalNode* n = first; n != nullptr; n = n->next)
        ++count;
    SequenceProperty_ArrayGet(result, SequenceProperty_GetterIndex(argc, args), count, NodeElement, first);
}

ROW_FN(GetInstActiveTracks)
{
    ReadNodes(result, argc, args, Inst(self)->evalRoot);
}

bool ShowsInstance(const CLayerElement* e, int32_t slot)
{
    return e != nullptr && e->kind == LAYER_ELEMENT_SEQUENCE &&
           static_cast<const CLayerSequenceElement*>(e)->instanceIndex == slot;
}

ROW_FN(GetElementID)
{
    if (!SequenceProperty_ScalarGet(argc, args))
        return;
    CSequenceInstance* inst = Inst(self);
    int32_t answer = -1;
    if (CRoom* room = Room_Current()) {
        // The cached element id is kept only if it still names a sequence element showing this
        // instance's slot.
        if (inst->elementId != -1 && ShowsInstance(Layer_FindElement(room, inst->elementId, nullptr), inst->slotIndex))
            answer = inst->elementId;
        // Otherwise every layer and element of the current room is scanned, and the first sequence
        // element showing the slot wins. Both loops stop once an answer is found.
        for (CLayer* layer = room->m_pLayers; layer != nullptr && answer == -1; layer = layer->next)
            for (CLayerElement* e = layer->elementHead; e != nullptr && answer == -1; e = e->next)
                if (ShowsInstance(e, inst->slotIndex))
                    answer = e->id;
        // The result is cached, even -1. Without a current room, -1 is answered and the cache is
        // not touched.
        inst->elementId = answer;
    }
    SequenceProperty_ResultReal(result, answer);
}

ROW_FN(GetAsyncLoad)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultReal(result, Async_CurrentLoadMap());
}

ROW_FN(GetEventData)
{
    // This value comes from SequenceEvents_EventData, not from the instance.
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultReal(result, SequenceEvents_EventData());
}

const PropertyTableRow kInstanceRows[] = {
    {"sequence", GetInstSequence, SetInstSequence},
    {"headPosition", GetHead, SetHead},
    {"headDirection", GetHeadDirection, SetHeadDirection},
    {"speedScale", GetSpeedScale, SetSpeedScale},
    {"volume", GetInstVolume, SetInstVolume},
    {"paused", GetPaused, nullptr},
    {"finished", GetFinished, nullptr},
    {"activeTracks", GetInstActiveTracks, nullptr},
    {"elementID", GetElementID, nullptr},
    {"async_load", GetAsyncLoad, nullptr},
    {"event_data", GetEventData, nullptr},
};

// ---- evaluation node rows -----------------------------------------------------------------------

TrackEvalNode* Node(VXObjectBase* self)
{
    return static_cast<TrackEvalNode*>(self);
}

// A float field of the node: read, and written with the extra work of the
// row (a matrix rebuild, an override bit).
template <float TrackEvalNode::*Field, uint32_t OverrideBit, bool Rebuild>
ROW_FN(GetNodeFloat)
{
    // The getter takes the same template arguments only so NODE_FLOAT can name both functions from
    // one list. It uses Field alone.
    ScalarReal(result, argc, args, Node(self), [](TrackEvalNode* n) { return n->*Field; });
}

template <float TrackEvalNode::*Field, uint32_t OverrideBit, bool Rebuild>
SET_FN(SetNodeFloat)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    TrackEvalNode* n = Node(self);
    n->*Field = float(SequenceProperty_Real(*args[0]));
    // An OverrideBit of 0 sets no flag. Position, rotation and scale rows also rebuild the matrix;
    // the audio and image rows do not.
    n->overrideFlags |= OverrideBit;
    if (Rebuild)
        n->BuildMatrix();
}

#define NODE_FLOAT(name, field, bit, rebuild) \
    {name, GetNodeFloat<&TrackEvalNode::field, bit, rebuild>, SetNodeFloat<&TrackEvalNode::field, bit, rebuild>}

// Present-parameter bits the setters leave for the evaluation.
constexpr uint32_t kPresentRotation = 1u << 8;
constexpr uint32_t kPresentColourAdd = 1u << 9;
constexpr uint32_t kPresentColourMultiply = 1u << 10;
constexpr uint32_t kPresentPosition = 1u << 14;
constexpr uint32_t kPresentScale = 1u << 15;

ROW_FN(GetMatrix)
{
    const int32_t index = SequenceProperty_GetterIndex(argc, args);
    TrackEvalNode* n = Node(self);
    // The unsigned cast sends negative indices above 15, so -1 raises the range error just as 16
    // does.
    if (index != ARRAY_INDEX_WHOLE && uint32_t(index) >= 16u) {
        RaiseRuntimeError("trying to access index %d from an array with 16 elements", index);
        return;
    }
    SequenceProperty_ArrayGet(
        result, index, 16,
        [](void* context, int32_t i, RValue* out) {
            SequenceProperty_ResultReal(out, static_cast<TrackEvalNode*>(context)->matrix[i]);
        },
        n);
}

SET_FN(SetMatrix)
{
    TrackEvalNode* n = Node(self);
    const int32_t index = SequenceProperty_SetterIndex(argc, args);
    const RValue& v = *args[0];
    if (index == ARRAY_INDEX_WHOLE) {
        // A whole assignment needs an array of exactly 16 elements with storage. Anything else
        // raises the error and leaves the matrix as it was.
        if (ValueKind(v) != VALUE_ARRAY || v.pArray == nullptr || v.pArray->m_items == nullptr ||
            v.pArray->m_length != 16) {
            RaiseRuntimeErrorText("Invalid array passed to matrix property");
            return;
        }
        // All 16 values are converted into a local buffer first, and only then copied over the
        // matrix.
        float values[16];
        for (int32_t i = 0; i < 16; ++i)
            values[i] = float(ValueToReal(v.pArray->m_items[i]));
        std::copy(values, values + 16, n->matrix);
    } else {
        if (uint32_t(index) > 15u) {
            RaiseRuntimeError("Trying to access index %d from an array with 16 elements", index);
            return;
        }
        n->matrix[index] = float(SequenceProperty_Real(v));
    }
    // Both the whole and the single-element form mark rotation, position and scale as present.
    n->presentParameters |= kPresentRotation | kPresentPosition | kPresentScale;
}

// Whole colour arrays read alpha, red, green, blue; elements are stored
// red, green, blue, alpha.
template <float (TrackEvalNode::*Colour)[4]>
ROW_FN(GetColour)
{
    const int32_t index = SequenceProperty_GetterIndex(argc, args);
    float* c = Node(self)->*Colour;
    // An index reads storage order directly, so index 0 is the stored red, which the whole array
    // puts second.
    if (index != ARRAY_INDEX_WHOLE) {
        if (uint32_t(index) >= 4u) {
            RaiseRuntimeError("trying to access index %d from an array with 4 elements", index);
            return;
        }
        SequenceProperty_ResultReal(result, c[index]);
        return;
    }
    ReleaseValue(result);
    CreateArrayFromReals(result, 4, double(c[3]), double(c[0]), double(c[1]), double(c[2]));
}

template <float (TrackEvalNode::*Colour)[4], uint32_t PresentBit>
void SetColour(VXObjectBase* self, int argc, RValue** args, const char* invalid)
{
    TrackEvalNode* n = Node(self);
    float* c = n->*Colour;
    const int32_t index = SequenceProperty_SetterIndex(argc, args);
    const RValue& v = *args[0];
    if (index != ARRAY_INDEX_WHOLE) {
        if (uint32_t(index) > 3u) {
            RaiseRuntimeError("Trying to access index %d from an array with 4 elements", index);
            return;
        }
        // A single element is written in storage order, and no present bit is set for it.
        c[index] = float(SequenceProperty_Real(v));
        return;
    }
    if (ValueKind(v) == VALUE_ARRAY) {
        if (v.pArray == nullptr || v.pArray->m_items == nullptr || v.pArray->m_length != 4) {
            RaiseRuntimeErrorText(invalid);
            return;
        }
        float e[4];
        for (int32_t i = 0; i < 4; ++i)
            e[i] = float(ValueToReal(v.pArray->m_items[i]));
        // The array's element 0, alpha, goes to c[3]; elements 1 to 3 fill red, green and blue.
        c[0] = e[1];
        c[1] = e[2];
        c[2] = e[3];
        c[3] = e[0];
    } else {
        // A non-array value is read as a packed word, with byte i going to c[i] scaled to [0, 1].
        // 0x80FF0000 gives c[0] 0, c[1] 0, c[2] 1 and c[3] about 0.502.
        const auto word = uint32_t(ValueToInt32(v));
        for (int32_t i = 0; i < 4; ++i)
            c[i] = float(double((word >> (8 * i)) & 0xFF) / 255.0);
    }
    n->presentParameters |= PresentBit;
}

SET_FN(SetColourMultiply)
{
    SetColour<&TrackEvalNode::colourMultiply, kPresentColourMultiply>(self, argc, args,
                                                                      "Invalid array passed to colorMultiply property");
}

SET_FN(SetColourAdd)
{
    SetColour<&TrackEvalNode::colourAdd, kPresentColourAdd>(self, argc, args,
                                                           "Invalid array passed to colorAdd property");
}

bool NodeOfType(const TrackEvalNode* n, int32_t type)
{
    // A node without a track matches no type.
    return n->track != nullptr && n->track->m_type == type;
}

template <int32_t Type, int32_t Missing, typename Read>
void KindValue(RValue* result, int argc, RValue** args, VXObjectBase* self, Read read)
{
    if (!SequenceProperty_ScalarGet(argc, args))
        return;
    TrackEvalNode* n = Node(self);
    // Off the matching track type, the Missing value is answered instead of the field.
    SequenceProperty_ResultReal(result, NodeOfType(n, Type) ? double(read(n)) : double(Missing));
}

ROW_FN(GetSpriteIndex)
{
    KindValue<SEQTRACK_GRAPHIC, -1>(result, argc, args, self, [](TrackEvalNode* n) { return n->spriteIndex; });
}

ROW_FN(GetEmitterIndex)
{
    KindValue<SEQTRACK_AUDIO, -1>(result, argc, args, self, [](TrackEvalNode* n) { return n->emitterIndex; });
}

ROW_FN(GetSoundIndex)
{
    KindValue<SEQTRACK_AUDIO, -1>(result, argc, args, self, [](TrackEvalNode* n) { return n->voiceHandle; });
}

ROW_FN(GetInstanceID)
{
    // Off an instance track this row answers -4 rather than -1.
    KindValue<SEQTRACK_INSTANCE, -4>(result, argc, args, self, [](TrackEvalNode* n) { return n->instanceId; });
}

ROW_FN(GetSequenceID)
{
    KindValue<SEQTRACK_SEQUENCE, -1>(result, argc, args, self, [](TrackEvalNode* n) { return n->nestedIndex; });
}

ROW_FN(GetNodeSequence)
{
    if (!SequenceProperty_ScalarGet(argc, args))
        return;
    TrackEvalNode* n = Node(self);
    ResultObjectOr(result, NodeOfType(n, SEQTRACK_SEQUENCE) ? n->nestedSequence : nullptr, -1);
}

// The text rows: a text track's value, -1 elsewhere; written only on a text
// track, with the parameter's present bit.
template <int32_t Which, uint32_t Bit>
float* TextField(TrackEvalNode* n)
{
    // Which selects the field. Any value from 4 upward falls to paragraph spacing.
    switch (Which) {
    case 0: return &n->frameSize[0];
    case 1: return &n->frameSize[1];
    case 2: return &n->characterSpacing;
    case 3: return &n->lineSpacing;
    default: return &n->paragraphSpacing;
    }
}

template <int32_t Which, uint32_t Bit>
ROW_FN(GetTextValue)
{
    KindValue<SEQTRACK_TEXT, -1>(result, argc, args, self,
                                 [](TrackEvalNode* n) { return *TextField<Which, Bit>(n); });
}

template <int32_t Which, uint32_t Bit>
SET_FN(SetTextValue)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    TrackEvalNode* n = Node(self);
    // On a node that is not a text track, the write is dropped silently, with no error and no
    // present bit.
    if (!NodeOfType(n, SEQTRACK_TEXT))
        return;
    *TextField<Which, Bit>(n) = float(SequenceProperty_Real(*args[0]));
    // frameSizeX and frameSizeY share bit 20, so writing either one marks the frame size present.
    n->presentParameters |= 1u << Bit;
}

#define TEXT_ROW(name, which, bit) {name, GetTextValue<which, bit>, SetTextValue<which, bit>}

ROW_FN(GetNodeTrack)
{
    if (SequenceProperty_ScalarGet(argc, args))
        ResultObjectOr(result, Node(self)->track, -1);
}

ROW_FN(GetNodeParent)
{
    if (SequenceProperty_ScalarGet(argc, args))
        ResultObjectOr(result, Node(self)->parent, -1);
}

ROW_FN(GetNodeActiveTracks)
{
    ReadNodes(result, argc, args, Node(self)->firstChild);
}

// The British and American spellings of the colour rows share the same getter and setter.
const PropertyTableRow kNodeRows[] = {
    NODE_FLOAT("posx", posx, 0, true),
    NODE_FLOAT("posy", posy, 0, true),
    NODE_FLOAT("rotation", rotation, 0, true),
    NODE_FLOAT("scalex", scalex, 0, true),
    NODE_FLOAT("scaley", scaley, 0, true),
    NODE_FLOAT("xorigin", xorigin, 1, true),
    NODE_FLOAT("yorigin", yorigin, 2, true),
    NODE_FLOAT("gain", gain, 0, false),
    NODE_FLOAT("pitch", pitch, 0, false),
    NODE_FLOAT("falloff", falloff, 0, false),
    NODE_FLOAT("imageindex", imageIndex, 8, false),
    NODE_FLOAT("imagespeed", imageSpeed, 4, false),
    {"matrix", GetMatrix, SetMatrix},
    {"colormultiply", GetColour<&TrackEvalNode::colourMultiply>, SetColourMultiply},
    {"colourmultiply", GetColour<&TrackEvalNode::colourMultiply>, SetColourMultiply},
    {"coloradd", GetColour<&TrackEvalNode::colourAdd>, SetColourAdd},
    {"colouradd", GetColour<&TrackEvalNode::colourAdd>, SetColourAdd},
    {"spriteIndex", GetSpriteIndex, nullptr},
    {"emitterIndex", GetEmitterIndex, nullptr},
    {"soundIndex", GetSoundIndex, nullptr},
    {"instanceID", GetInstanceID, nullptr},
    {"sequenceID", GetSequenceID, nullptr},
    {"sequence", GetNodeSequence, nullptr},
    TEXT_ROW("frameSizeX", 0, 20),
    TEXT_ROW("frameSizeY", 1, 20),
    TEXT_ROW("characterSpacing", 2, 21),
    TEXT_ROW("lineSpacing", 3, 22),
    TEXT_ROW("paragraphSpacing", 4, 23),
    {"track", GetNodeTrack, nullptr},
    {"parent", GetNodeParent, nullptr},
    {"activeTracks", GetNodeActiveTracks, nullptr},
};

// Adding or removing a row fails the build until this count is updated.
static_assert(std::size(kNodeRows) == 31, "an evaluation node has 31 rows");

#undef NODE_FLOAT
#undef TEXT_ROW

// N comes from the array type itself, so the count handed out always matches the table.
template <size_t N>
const PropertyTableRow* Rows(const PropertyTableRow (&rows)[N], int32_t* count)
{
    *count = int32_t(N);
    return rows;
}

} // namespace

// ---- track operations ---------------------------------------------------------------------------

void CSequenceBaseTrack::SetTagged(int32_t kind, bool tagged)
{
    // Untagging removes the tag from m_tags and deletes it. Tagging adds a new tag only when none
    // of that kind exists, so repeating either call changes nothing.
    TrackTag* present = FindTag(kind);
    if (!tagged && present != nullptr) {
        m_tags->Remove(kind);
        delete present;
    } else if (tagged && present == nullptr) {
        AddTag(new TrackTag(kind));
    }
}

const PropertyTableRow* SequenceView_SequenceRows(int32_t* count)
{
    return Rows(kSequenceRows, count);
}

const PropertyTableRow* SequenceView_TrackRows(SequenceClassId id, int32_t* count)
{
    // Clip mask tracks add mask and subject to the base rows, and real and colour tracks add
    // interpolation. Every other class gets the base rows alone.
    switch (id) {
    case SEQCLASS_CLIPMASKTRACK: return Rows(kClipMaskRows, count);
    case SEQCLASS_REALTRACK:
    case SEQCLASS_COLOURTRACK: return Rows(kParameterTrackRows, count);
    default: return Rows(kTrackRows, count);
    }
}

const PropertyTableRow* SequenceView_KeyframeRows(int32_t* count)
{
    return Rows(kKeyframeRows, count);
}

const PropertyTableRow* SequenceView_InstanceRows(int32_t* count)
{
    return Rows(kInstanceRows, count);
}

const PropertyTableRow* SequenceView_NodeRows(int32_t* count)
{
    return Rows(kNodeRows, count);
}
