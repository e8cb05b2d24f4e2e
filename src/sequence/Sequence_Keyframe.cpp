/*
 * Builds the twelve kinds of keyframe channel data, keyframes that hold maps of them, and keyframe
 * stores that keep their keyframes in frame order and answer the playback searches. TrackKey_New
 * and KeyframeStore_New pick the class by key kind, and InsertKeyframe places a keyframe at its
 * frame and hands it a channel map. Each search first calls Spans, which rebuilds three cached
 * arrays (start, span end and length end) whenever the shared span epoch has moved since the last
 * build. Mark greys each level's children, and Rebuild raises a level's modification stamp to the
 * newest stamp found below it.
 */
#include "sequence/Sequence_Keyframe.h"

#include <algorithm>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "script/Code_GC.h"
#include "script/Code_Value.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Property.h"
#include "sequence/Sequence_ScriptView.h"
#include "sequence/Sequence_Track.h"

namespace {

// Script class name, prototype name and class id for one key kind.
struct KeyClass {
    const char* name;
    const char* prototype;
    SequenceClassId id;
};

// Class names by key kind; each prototype is its class name + "Prototype".
const KeyClass kKeyClasses[SEQKEY_COUNT] = {
    {"SequenceGraphicKeyframeData", "SequenceGraphicKeyframeDataPrototype", SEQCLASS_KEY_GRAPHIC},
    {"SequenceInstanceKeyframeData", "SequenceInstanceKeyframeDataPrototype", SEQCLASS_KEY_INSTANCE},
    {"SequenceSequenceKeyframeData", "SequenceSequenceKeyframeDataPrototype", SEQCLASS_KEY_SEQUENCE},
    {"SequenceAudioKeyframeData", "SequenceAudioKeyframeDataPrototype", SEQCLASS_KEY_AUDIO},
    {"SequenceTextKeyframeData", "SequenceTextKeyframeDataPrototype", SEQCLASS_KEY_TEXT},
    {"SequenceSpriteFramesKeyframeData", "SequenceSpriteFramesKeyframeDataPrototype", SEQCLASS_KEY_SPRITEFRAMES},
    {"SequenceBoolKeyframeData", "SequenceBoolKeyframeDataPrototype", SEQCLASS_KEY_BOOL},
    {"SequenceStringKeyframeData", "SequenceStringKeyframeDataPrototype", SEQCLASS_KEY_STRING},
    {"SequenceRealKeyframeData", "SequenceRealKeyframeDataPrototype", SEQCLASS_KEY_REAL},
    {"SequenceColourKeyframeData", "SequenceColourKeyframeDataPrototype", SEQCLASS_KEY_COLOUR},
    {"SequenceMessageEventKeyframeData", "SequenceMessageEventKeyframeDataPrototype", SEQCLASS_KEY_MESSAGE},
    {"SequenceKeyframeData", "SequenceKeyframeDataPrototype", SEQCLASS_KEY_MOMENT},
};

// Moves on whenever a keyframe's frame, length or stretch changes; a store
// whose copy was built at another value builds it again. Starts at 1 (a
// store's 0 means never built).
uint64_t g_KeyframeSpanEpoch = 1;

// The "keyframes" member of a store: the keyframe list.
void KeyframesGetter(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    auto* store = static_cast<IKeyframeStore*>(self);
    // Lists the store's keys in their current array order.
    SequenceProperty_ArrayGet(
        result, SequenceProperty_GetterIndex(argc, args), store->m_keyCount,
        [](void* context, int32_t i, RValue* out) {
            SequenceProperty_ResultObject(out, static_cast<IKeyframeStore*>(context)->m_keys[i]);
        },
        store);
}

} // namespace

// ---- channel data ---------------------------------------------------------------------------

CTrackKeyBase::CTrackKeyBase(SequenceKeyKind kind) : m_keyKind(kind)
{
    m_kind = OBJECT_KIND_TRACKKEY;
}

void CTrackKeyBase::InitScriptObject()
{
    // Indexes kKeyClasses by the kind given to the constructor without a range check; every
    // constructor below passes one of the enum values.
    const KeyClass& c = kKeyClasses[m_keyKind];
    int32_t rowCount = 0;
    const PropertyTableRow* rows = TrackKey_Rows(m_keyKind, &rowCount);
    SequenceProperty_InitClass(this, c.id, c.name, c.prototype, rows, rowCount);
}

const char* TrackKey_ClassName(SequenceKeyKind kind)
{
    // Out-of-range kinds give null.
    return kind >= 0 && kind < SEQKEY_COUNT ? kKeyClasses[kind].name : nullptr;
}

// Each derived constructor calls InitScriptObject from its own body, after the base part is built.
CGraphicTrackKey::CGraphicTrackKey() : CTrackKeyBase(SEQKEY_GRAPHIC) { InitScriptObject(); }
CInstanceTrackKey::CInstanceTrackKey() : CTrackKeyBase(SEQKEY_INSTANCE) { InitScriptObject(); }
CSequenceTrackKey::CSequenceTrackKey() : CTrackKeyBase(SEQKEY_SEQUENCE) { InitScriptObject(); }
CAudioTrackKey::CAudioTrackKey() : CTrackKeyBase(SEQKEY_AUDIO) { InitScriptObject(); }
CTextTrackKey::CTextTrackKey() : CTrackKeyBase(SEQKEY_TEXT) { InitScriptObject(); }
CSpriteFramesTrackKey::CSpriteFramesTrackKey() : CTrackKeyBase(SEQKEY_SPRITEFRAMES) { InitScriptObject(); }
CBoolTrackKey::CBoolTrackKey() : CTrackKeyBase(SEQKEY_BOOL) { InitScriptObject(); }
CStringTrackKey::CStringTrackKey() : CTrackKeyBase(SEQKEY_STRING) { InitScriptObject(); }
// Real and colour keys are built through CCurveTrackKey, which holds the curve fields.
CRealTrackKey::CRealTrackKey() : CCurveTrackKey(SEQKEY_REAL) { InitScriptObject(); }
CColorTrackKey::CColorTrackKey() : CCurveTrackKey(SEQKEY_COLOUR) { InitScriptObject(); }
CMessageEventKey::CMessageEventKey() : CTrackKeyBase(SEQKEY_MESSAGE) { InitScriptObject(); }
CMomentEventKey::CMomentEventKey() : CTrackKeyBase(SEQKEY_MOMENT)
{
    InitScriptObject();
    // What a crossed moment calls: -1 until a method is bound.
    RValue none;
    SetReal(&none, -1.0);
    AddValue("event", &none, 0);
}

CTextTrackKey::~CTextTrackKey()
{
    // The key owns its text and frees it here.
    Sequence_FreeText(m_text);
}

CStringTrackKey::~CStringTrackKey()
{
    Sequence_FreeText(m_value);
}

CMomentEventKey::~CMomentEventKey()
{
    Sequence_FreeText(m_functionName);
}

CMessageEventKey::~CMessageEventKey()
{
    // Frees the event list and each of its strings.
    SetEvents(nullptr, 0);
}

// Frees the old list and its strings, then takes ownership of events and its strings; count must
// match the new array's length.
void CMessageEventKey::SetEvents(char** events, int32_t count)
{
    for (int32_t i = 0; i < m_eventCount; ++i)
        Sequence_FreeText(m_events[i]);
    if (m_events != nullptr)
        KILN_FREE(m_events);
    m_events = events;
    m_eventCount = count;
}

bool CSequenceTrackKey::Mark(uint32_t* visited, int32_t visitedBits)
{
    if (!CTrackKeyBase::Mark(visited, visitedBits))
        return false;
    // The sequence is looked up by index at each mark, because the key holds no pointer to it.
    GC_GreyObject(reinterpret_cast<VXObjectBase*>(g_SequenceManager.GetSequence(m_sequence)), false);
    return true;
}

bool CCurveTrackKey::Mark(uint32_t* visited, int32_t visitedBits)
{
    if (!CTrackKeyBase::Mark(visited, visitedBits))
        return false;
    // Both curve forms are kept alive, whichever one is in use.
    GC_GreyObject(m_curve, false);
    GC_GreyObject(m_registryCurve, false);
    return true;
}

CAnimCurve* CCurveTrackKey::RegistryCurve() const
{
    CAnimCurve* curve = CurveList_Get(m_curveIndex);
    // Null when the index names no curve or its slot now holds a different curve than the one
    // stored, so a replaced or removed registry curve is not followed.
    return curve != nullptr && curve == m_registryCurve ? curve : nullptr;
}

CTrackKeyBase* TrackKey_New(SequenceKeyKind kind)
{
    // Unknown kinds give null.
    switch (kind) {
    case SEQKEY_GRAPHIC: return new CGraphicTrackKey();
    case SEQKEY_INSTANCE: return new CInstanceTrackKey();
    case SEQKEY_SEQUENCE: return new CSequenceTrackKey();
    case SEQKEY_AUDIO: return new CAudioTrackKey();
    case SEQKEY_TEXT: return new CTextTrackKey();
    case SEQKEY_SPRITEFRAMES: return new CSpriteFramesTrackKey();
    case SEQKEY_BOOL: return new CBoolTrackKey();
    case SEQKEY_STRING: return new CStringTrackKey();
    case SEQKEY_REAL: return new CRealTrackKey();
    case SEQKEY_COLOUR: return new CColorTrackKey();
    case SEQKEY_MESSAGE: return new CMessageEventKey();
    case SEQKEY_MOMENT: return new CMomentEventKey();
    default: return nullptr;
    }
}

// ---- keyframes ------------------------------------------------------------------------------

IKeyframe::IKeyframe(SequenceKeyKind kind) : m_keyKind(kind), m_channels(new KeyChannelMap(1))
{
    m_kind = OBJECT_KIND_KEYFRAME;
    int32_t rowCount = 0;
    const PropertyTableRow* rows = SequenceView_KeyframeRows(&rowCount);
    // Each keyframe starts with a one-slot channel map and the shared keyframe property rows.
    SequenceProperty_InitClass(this, SEQCLASS_KEYFRAME, "SequenceKeyframe", "SequenceKeyframePrototype", rows, rowCount);
}

IKeyframe::~IKeyframe()
{
    // The channel data are collected objects; only the map goes here.
    delete m_channels;
    m_channels = nullptr;
}

// The old map is deleted but not its values. Each taken value gets a barrier from this keyframe.
void IKeyframe::TakeChannels(KeyChannelMap* channels)
{
    delete m_channels;
    m_channels = channels;
    for (auto& slot : *m_channels)
        GC_WriteBarrier(this, slot.value);
}

bool IKeyframe::Mark(uint32_t* visited, int32_t visitedBits)
{
    if (!CSequenceBaseClass::Mark(visited, visitedBits))
        return false;
    for (auto& slot : *m_channels)
        GC_GreyObject(slot.value, false);
    return true;
}

void IKeyframe::Rebuild()
{
    // Every source is checked against the stamp as it was on entry (s), while m_modificationStamp
    // only rises to the newest source stamp found.
    const int64_t s = m_modificationStamp;
    for (auto& slot : *m_channels) {
        CTrackKeyBase* datum = slot.value;
        if (datum == nullptr)
            continue;
        CSequenceBaseClass* source = datum;
        // Real keys use their registry curve, and a real key with none is skipped.
        if (m_keyKind == SEQKEY_REAL) {
            // Real keys follow the registry curve they name, not their own
            // stamps nor their embedded curve.
            source = static_cast<CRealTrackKey*>(datum)->RegistryCurve();
            if (source == nullptr)
                continue;
        }
        if (source->RefreshIfStale(s) && source->m_modificationStamp > m_modificationStamp)
            m_modificationStamp = source->m_modificationStamp;
    }
}

// ---- stores ---------------------------------------------------------------------------------

IKeyframeStore::IKeyframeStore(SequenceKeyKind kind) : m_keyKind(kind)
{
    m_kind = OBJECT_KIND_KEYFRAMESTORE;
    // A generic object of its own class; its one member is bound to it.
    m_class = "SequenceKeyframeStore";
    m_flags |= OBJFLAG_EXTENSIBLE;
    m_getOwnProperty = g_ScriptObjectHooks.nativeGetOwnProperty;
    m_deleteProperty = g_ScriptObjectHooks.nativeDeleteProperty;
    m_defineOwnProperty = g_ScriptObjectHooks.nativeDefineOwnProperty;
    AddNativeProperty("keyframes", false, KeyframesGetter, SequenceView_SetStoreKeyframes, 0);
}

IKeyframeStore::~IKeyframeStore()
{
    // Keys are deleted only on direct destruction when owners delete their parts; the arrays are
    // freed either way.
    if (!m_collected && Sequence_OwnersDelete())
        ClearKeys();
    for (float* spans : {m_spanFrame, m_spanEnd, m_lengthEnd})
        if (spans != nullptr)
            KILN_FREE(spans);
    if (m_keys != nullptr)
        KILN_FREE(m_keys);
    m_keys = nullptr;
    m_keyCount = 0;
    m_keyCapacity = 0;
}

// Empties the list and, when owners delete, deletes the keys. Capacity stays, and the span epoch
// is reset so the next search rebuilds the caches.
void IKeyframeStore::ClearKeys()
{
    const bool owned = Sequence_OwnersDelete();
    for (int32_t i = 0; i < m_keyCount; ++i) {
        if (owned)
            SequenceObject_Delete(m_keys[i]);
        m_keys[i] = nullptr;
    }
    m_keyCount = 0;
    m_spanEpoch = 0;
}

// Call after changing any keyframe's frame, length or stretch, so every store's caches go stale.
void Keyframe_SpansChanged()
{
    ++g_KeyframeSpanEpoch;
}

void IKeyframeStore::Spans() const
{
    // Const, yet it refreshes the cached arrays and the key order; the rebuild runs at most once
    // per epoch.
    if (m_spanEpoch == g_KeyframeSpanEpoch)
        return;
    // A script may have moved a keyframe's frame: the keys are put back in
    // frame order (stable) before the searches read them.
    const auto byFrame = [](const IKeyframe* a, const IKeyframe* b) { return a->m_frame < b->m_frame; };
    // The stable sort keeps keys with equal frames in their old order.
    if (!std::is_sorted(m_keys, m_keys + m_keyCount, byFrame))
        std::stable_sort(m_keys, m_keys + m_keyCount, byFrame);
    // The cache arrays are sized by the key capacity, which is at least the count, so they grow
    // only when the count passes what they hold.
    if (m_spanCapacity < m_keyCount) {
        const size_t bytes = sizeof(float) * size_t(m_keyCapacity);
        m_spanFrame = static_cast<float*>(KILN_REALLOC(m_spanFrame, bytes));
        m_spanEnd = static_cast<float*>(KILN_REALLOC(m_spanEnd, bytes));
        m_lengthEnd = static_cast<float*>(KILN_REALLOC(m_lengthEnd, bytes));
        m_spanCapacity = m_keyCapacity;
    }
    // Span end comes from SpanOf and length end from the key's own length; they differ only for
    // stretched keys.
    for (int32_t i = 0; i < m_keyCount; ++i) {
        const IKeyframe* k = m_keys[i];
        m_spanFrame[i] = k->m_frame;
        m_spanEnd[i] = k->m_frame + SpanOf(i);
        m_lengthEnd[i] = k->m_frame + k->m_length;
    }
    m_spanEpoch = g_KeyframeSpanEpoch;
}

bool IKeyframeStore::Mark(uint32_t* visited, int32_t visitedBits)
{
    if (!CSequenceBaseClass::Mark(visited, visitedBits))
        return false;
    for (int32_t i = 0; i < m_keyCount; ++i)
        GC_GreyObject(m_keys[i], false);
    return true;
}

void IKeyframeStore::Rebuild()
{
    // As in IKeyframe::Rebuild, each keyframe is checked against the entry stamp and the store's
    // stamp only rises.
    const int64_t s = m_modificationStamp;
    for (int32_t i = 0; i < m_keyCount; ++i) {
        IKeyframe* key = m_keys[i];
        if (key->RefreshIfStale(s) && key->m_modificationStamp > m_modificationStamp)
            m_modificationStamp = key->m_modificationStamp;
    }
}

bool IKeyframeStore::InsertKeyframe(bool stretch, bool disabled, KeyChannelMap* channels, float frame, float length)
{
    // When a key already sits at exactly this frame, the function returns false and leaves
    // channels with the caller; otherwise the new keyframe takes the map.
    for (int32_t i = 0; i < m_keyCount; ++i) {
        if (m_keys[i]->m_frame == frame)
            return false;
    }
    if (m_keyCount == m_keyCapacity) {
        // Capacity doubles, starting from 1.
        const int32_t capacity = m_keyCapacity == 0 ? 1 : m_keyCapacity * 2;
        m_keys = static_cast<IKeyframe**>(KILN_REALLOC(m_keys, sizeof(IKeyframe*) * size_t(capacity)));
        m_keyCapacity = capacity;
    }
    // Example: with frames 0, 10, 20, a new frame 15 gives at = 2 and the memmove moves the key at
    // 20 up to index 3. A frame past all keys appends.
    int32_t at = m_keyCount;
    for (int32_t i = 0; i < m_keyCount; ++i) {
        if (m_keys[i]->m_frame > frame) {
            at = i;
            break;
        }
    }
    memmove(m_keys + at + 1, m_keys + at, sizeof(IKeyframe*) * size_t(m_keyCount - at));
    ++m_keyCount;

    // NewKeyframe supplies a keyframe suited to this store's kind.
    IKeyframe* key = NewKeyframe();
    key->m_frame = frame;
    key->m_length = length;
    key->m_stretch = stretch;
    key->m_disabled = disabled;
    key->TakeChannels(channels);
    m_keys[at] = key;
    // Forces Spans to rebuild, since the cached arrays no longer match the keys.
    m_spanEpoch = 0;
    GC_WriteBarrier(this, key);
    key->MarkModified();
    MarkModified();
    return true;
}

float IKeyframeStore::SpanOf(int32_t i) const
{
    const IKeyframe* k = m_keys[i];
    // A stretched key lasts until the next one starts, and a stretched last key lasts forever
    // (FLT_MAX). Example: frame 0 stretched, followed by frame 12, gives a span of 12.
    if (!k->m_stretch)
        return k->m_length;
    // A stretched key lasts until the next one begins.
    if (i + 1 < m_keyCount)
        return m_keys[i + 1]->m_frame - k->m_frame;
    return FLT_MAX;
}

int32_t IKeyframeStore::FindKeyIndex(float position, float end) const
{
    // Binary search over start frames for a key where Covers holds; returns -1 when none does or
    // the store is empty.
    const int32_t n = m_keyCount;
    if (n == 0)
        return -1;
    Spans();
    int32_t lo = 0, hi = n, mid = n / 2;
    // lo moves up when a start is at or before position and hi moves down otherwise; the loop ends
    // when mid meets lo, so with one key it never runs.
    while (mid != lo) {
        if (Covers(mid, position))
            return mid;
        if (m_spanFrame[mid] <= position)
            lo = mid;
        else
            hi = mid;
        mid = (lo + hi) / 2;
    }
    if (Covers(lo, position))
        return lo;
    // The exact end of the last key's span still finds that key when it equals end, so the final
    // frame is not lost.
    if (lo == n - 1 && position == end && end == m_spanEnd[lo])
        return lo;
    return -1;
}

void IKeyframeStore::FindKeyAndNext(float position, IKeyframe** key, IKeyframe** next) const
{
    // The same search, giving the found key and its successor. Both outputs are left untouched
    // when nothing is found, and next is left untouched when the key is the last, so callers must
    // preset them.
    const int32_t n = m_keyCount;
    if (n == 0)
        return;
    Spans();
    int32_t lo = 0, hi = n, mid = n / 2, found = -1;
    while (mid != lo) {
        if (Covers(mid, position)) {
            found = mid;
            break;
        }
        if (m_spanFrame[mid] <= position)
            lo = mid;
        else
            hi = mid;
        mid = (lo + hi) / 2;
    }
    if (found < 0 && Covers(lo, position))
        found = lo;
    if (found < 0)
        return;
    *key = m_keys[found];
    if (found + 1 < n)
        *next = m_keys[found + 1];
}

bool IKeyframeStore::FindCrossedRange(float from, float to, float direction, bool includeEnd, float endValue,
                                      int32_t* first, int32_t* last) const
{
    const int32_t n = m_keyCount;
    if (n == 0)
        return false;
    // Finds the index range of keyframes touched by a move between two positions. Forward travel
    // counts the lower bound and counts the upper one only at endValue with includeEnd; backward
    // travel counts the upper bound and counts the lower one only at 0 with includeEnd.
    const float low = from < to ? from : to;
    const float high = from < to ? to : from;
    bool upperInclusive, lowerInclusive;
    if (direction > 0) {
        upperInclusive = includeEnd && high == endValue;
        lowerInclusive = true;
    } else {
        upperInclusive = true;
        lowerInclusive = includeEnd && low == 0;
    }
    Spans();
    const float* frames = m_spanFrame;
    // Nothing is crossed when the first key starts beyond high, or when the last key is
    // unstretched and ends before low.
    if (upperInclusive ? frames[0] > high : frames[0] >= high)
        return false;
    if (!m_keys[n - 1]->m_stretch) {
        const float end = m_lengthEnd[n - 1];
        if (low > end || (low == end && !lowerInclusive))
            return false;
    }
    // Lower index: the last keyframe starting at or before low, moved on by
    // one when its own length ends before low.
    int32_t lo = 0, hi = n, mid = n / 2;
    while (mid != lo) {
        if (frames[mid] <= low)
            lo = mid;
        else
            hi = mid;
        mid = (lo + hi) / 2;
    }
    const float lowEnd = m_lengthEnd[lo];
    const int32_t a = (low > lowEnd || (low == lowEnd && !lowerInclusive)) ? lo + 1 : lo;
    // Upper index: the last keyframe starting before high (at it too when
    // inclusive), 0 when none. A step moves the head a little, so the
    // search gallops up from the lower one before it halves.
    auto passes = [&](int32_t i) { return upperInclusive ? frames[i] <= high : frames[i] < high; };
    int32_t l = 0, h = lo;
    if (passes(lo)) {
        l = lo;
        int32_t step = 1;
        while (l + step < n && passes(l + step)) {
            l += step;
            step *= 2;
        }
        h = l + step < n ? l + step : n;
    }
    while (h - l > 1) {
        const int32_t m = l + (h - l) / 2;
        if (passes(m))
            l = m;
        else
            h = m;
    }
    const int32_t b = l;
    // Example: keys at 0, 10 and 20, each of length 1, forward from 5 to 15 without includeEnd. lo
    // = 0, whose length ends at 1, before 5, so a = 1. The gallop stops at 1 because 20 is not
    // below 15, so b = 1 and only the key at 10 is crossed. Generally, b < a means the move falls
    // between keys.
    if (b < a)
        return false;
    // The pair is given in travel order, so backward travel gives first ≥ last.
    if (from > to) {
        *first = b;
        *last = a;
    } else {
        *first = a;
        *last = b;
    }
    return true;
}

bool IKeyframeStore::FindCrossedKeyframes(int32_t loopMode, int32_t firstIndex[2], int32_t lastIndex[2],
                                          bool includeBoundary, bool wrapped, float stepInverse, float length,
                                          float from, float to, float direction) const
{
    // Splits one playback step into at most two ranges, in slots 0 and 1. Mode 0 uses one straight
    // range. Mode 1 wraps past an end into a second range from the other end. Mode 2 turns round,
    // running the first part toward the near end with direction reversed. Unused slots stay -1,
    // and unknown modes return false.
    firstIndex[0] = firstIndex[1] = lastIndex[0] = lastIndex[1] = -1;
    bool found = false;
    auto range = [&](int32_t i, bool inclusive, float f, float t, float d, float e) {
        if (FindCrossedRange(f, t, d, inclusive, e, &firstIndex[i], &lastIndex[i]))
            found = true;
    };
    switch (loopMode) {
    case 0:
        range(0, includeBoundary, from, to, direction, length);
        break;
    case 1:
        if (direction > 0) {
            if (from > to || wrapped) {
                // When the step begins exactly on the end it would run to and includeBoundary is
                // set, the first part is skipped.
                if (!(from == length && includeBoundary))
                    range(0, includeBoundary, from, length, direction, length);
                range(1, includeBoundary, 0, to, direction, length);
            } else {
                range(0, includeBoundary, from, to, direction, length);
            }
        } else {
            if (to > from || wrapped) {
                if (!(from == 0 && includeBoundary))
                    range(0, includeBoundary, from, 0, direction, length);
                range(1, includeBoundary, length, to, direction, length);
            } else {
                range(0, includeBoundary, from, to, direction, length);
            }
        }
        break;
    case 2: {
        // A forward step shorter than 0.99 / stepInverse is also handled as a turn. Example:
        // stepInverse 2 gives 0.495, so 3.0 to 3.2 takes the two-part path.
        const float threshold = stepInverse > 0 ? 0.99f / stepInverse : 0.0f;
        if (direction > 0) {
            if (from > to || wrapped || threshold > to - from) {
                if (!(from <= 0 && includeBoundary))
                    range(0, false, from, 0, -direction, -1);
                range(1, includeBoundary, 0, to, direction, length);
            } else {
                range(0, false, from, to, direction, -1);
            }
        } else {
            if (to > from || wrapped || threshold > from - to) {
                if (!(from >= length && includeBoundary))
                    range(0, false, from, length, -direction, -1);
                range(1, includeBoundary, length, to, direction, length);
            } else {
                range(0, false, from, to, direction, -1);
            }
        }
        break;
    }
    default:
        return false;
    }
    return found;
}

IKeyframeStore* KeyframeStore_New(SequenceKeyKind kind)
{
    // Unknown kinds give null; every other kind gets a store typed to its data class.
    switch (kind) {
    case SEQKEY_GRAPHIC: return new CKeyFrameStore<CGraphicTrackKey>(kind);
    case SEQKEY_INSTANCE: return new CKeyFrameStore<CInstanceTrackKey>(kind);
    case SEQKEY_SEQUENCE: return new CKeyFrameStore<CSequenceTrackKey>(kind);
    case SEQKEY_AUDIO: return new CKeyFrameStore<CAudioTrackKey>(kind);
    case SEQKEY_TEXT: return new CKeyFrameStore<CTextTrackKey>(kind);
    case SEQKEY_SPRITEFRAMES: return new CKeyFrameStore<CSpriteFramesTrackKey>(kind);
    case SEQKEY_BOOL: return new CKeyFrameStore<CBoolTrackKey>(kind);
    case SEQKEY_STRING: return new CKeyFrameStore<CStringTrackKey>(kind);
    case SEQKEY_REAL: return new CKeyFrameStore<CRealTrackKey>(kind);
    case SEQKEY_COLOUR: return new CKeyFrameStore<CColorTrackKey>(kind);
    case SEQKEY_MESSAGE: return new CKeyFrameStore<CMessageEventKey>(kind);
    case SEQKEY_MOMENT: return new CKeyFrameStore<CMomentEventKey>(kind);
    default: return nullptr;
    }
}
