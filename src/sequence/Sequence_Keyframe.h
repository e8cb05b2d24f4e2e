// Keyframes and keyframe stores: the channel data of the twelve key kinds,
// the keyframe (a span of frames holding one channel datum per channel
// number) and the store (keyframes sorted by frame) with insertion, the
// searches for the key in force at a head position and the crossed-range
// query under the three loop modes.
//
// Invariants:
// - a store's keys ascend strictly by frame (no two share a frame);
// - a keyframe's span is its length; a stretched keyframe spans to the next
//   keyframe's frame (next frame - own frame), and the last stretched one to
//   the largest finite float;
// - the store references its keyframes and each keyframe its channel data;
//   all are collected objects kept alive by marking. While the collector is
//   off a store deletes the keyframes it drops.
// - the searches read a copy of the keys' frames and ends kept beside the
//   key pointers (contiguous, so a search does not chase one pointer per
//   step); it is rebuilt when the store's keys change or when anything
//   changed a keyframe's frame, length or stretch, which must then call
//   Keyframe_SpansChanged.
//
// Main thread only.
#pragma once

#include <cfloat>
#include <cstdint>

#include "foundation/Hash.h"
#include "sequence/Sequence_Object.h"

class CAnimCurve;

// The key kinds, in the order the stores are parameterised.
enum SequenceKeyKind : int32_t {
    SEQKEY_GRAPHIC,
    SEQKEY_INSTANCE,
    SEQKEY_SEQUENCE,
    SEQKEY_AUDIO,
    SEQKEY_TEXT,
    SEQKEY_SPRITEFRAMES,
    SEQKEY_BOOL,
    SEQKEY_STRING,
    SEQKEY_REAL,
    SEQKEY_COLOUR,
    SEQKEY_MESSAGE,
    SEQKEY_MOMENT,
    SEQKEY_COUNT,
};

// ---- channel data ---------------------------------------------------------------------------

class CTrackKeyBase : public CSequenceBaseClass {
public:
    explicit CTrackKeyBase(SequenceKeyKind kind);
    // Class name and prototype of the datum's kind.
    virtual void InitScriptObject();

    SequenceKeyKind m_keyKind;
    int32_t m_channel = -1;
};

class CGraphicTrackKey : public CTrackKeyBase {
public:
    CGraphicTrackKey();
    int32_t m_spriteIndex = -1;
};

class CInstanceTrackKey : public CTrackKeyBase {
public:
    CInstanceTrackKey();
    int32_t m_objectIndex = -1;
};

class CSequenceTrackKey : public CTrackKeyBase {
public:
    CSequenceTrackKey();
    // Also greys the registry's sequence the datum names.
    bool Mark(uint32_t* visited, int32_t visitedBits) override;
    int32_t m_sequence = -1;
};

class CAudioTrackKey : public CTrackKeyBase {
public:
    CAudioTrackKey();
    int32_t m_soundIndex = -1;
    int32_t m_emitterIndex = -1;
    int32_t m_playbackMode = 0;
};

class CTextTrackKey : public CTrackKeyBase {
public:
    CTextTrackKey();
    ~CTextTrackKey() override;
    char* m_text = nullptr;   // owned
    bool m_wrap = false;
    int32_t m_alignment = 0;  // horizontal in bits 0 to 7, vertical from bit 8
    int32_t m_fontIndex = -1;
};

class CSpriteFramesTrackKey : public CTrackKeyBase {
public:
    CSpriteFramesTrackKey();
    int32_t m_imageIndex = 0;
};

class CBoolTrackKey : public CTrackKeyBase {
public:
    CBoolTrackKey();
    bool m_value = false;
};

class CStringTrackKey : public CTrackKeyBase {
public:
    CStringTrackKey();
    ~CStringTrackKey() override;
    char* m_value = nullptr;  // owned
};

// Real and colour data may hold an embedded curve of their own.
class CCurveTrackKey : public CTrackKeyBase {
public:
    explicit CCurveTrackKey(SequenceKeyKind kind) : CTrackKeyBase(kind) {}
    bool Mark(uint32_t* visited, int32_t visitedBits) override;
    // The registry curve of m_curveIndex, or null when the slot now holds
    // another curve than the one the key referenced (or none).
    CAnimCurve* RegistryCurve() const;

    int32_t m_hasEmbeddedCurve = 0;
    int32_t m_curveIndex = -1;
    CAnimCurve* m_curve = nullptr;          // embedded, owned by the key
    CAnimCurve* m_registryCurve = nullptr;  // the curve m_curveIndex named when set
};

class CRealTrackKey : public CCurveTrackKey {
public:
    CRealTrackKey();
    float m_value = 0.0f;
};

class CColorTrackKey : public CCurveTrackKey {
public:
    CColorTrackKey();
    uint32_t m_colour = 0xFFFFFFFFu;
};

// Channel 0 to 3 of a colour word in the order alpha, red, green, blue, as
// a fraction of 255 (0 for any other channel).
float ColorTrackKey_Channel(uint32_t word, int32_t channel);

class CMessageEventKey : public CTrackKeyBase {
public:
    CMessageEventKey();
    ~CMessageEventKey() override;
    // Takes count owned strings (entries may be null).
    void SetEvents(char** events, int32_t count);
    int32_t m_eventCount = 0;
    char** m_events = nullptr;
};

class CMomentEventKey : public CTrackKeyBase {
public:
    CMomentEventKey();
    ~CMomentEventKey() override;
    char* m_functionName = nullptr;  // owned until the event scripts are bound
};

// A new channel datum of the kind (a default one).
CTrackKeyBase* TrackKey_New(SequenceKeyKind kind);
const char* TrackKey_ClassName(SequenceKeyKind kind);
// The script property rows of the kind's data class.
const BuiltinPropertyRow* TrackKey_Rows(SequenceKeyKind kind, int32_t* count);

// ---- keyframes ------------------------------------------------------------------------------

using KeyChannelMap = Hash<int32_t, CTrackKeyBase*>;

class IKeyframe : public CSequenceBaseClass {
public:
    explicit IKeyframe(SequenceKeyKind kind);
    ~IKeyframe() override;
    bool Mark(uint32_t* visited, int32_t visitedBits) override;
    // Raises the keyframe's stamp to the greatest of its data (real keys: of
    // the registry curves their data name).
    void Rebuild() override;
    // Installs a channel map in place of the keyframe's own (taken over).
    void TakeChannels(KeyChannelMap* channels);

    SequenceKeyKind m_keyKind;
    float m_frame = 0.0f;
    float m_length = 0.0f;
    bool m_stretch = false;
    bool m_disabled = false;
    KeyChannelMap* m_channels;
};

template <typename T>
class Keyframe : public IKeyframe {
public:
    explicit Keyframe(SequenceKeyKind kind) : IKeyframe(kind) {}
    T* Channel(int32_t channel)
    {
        CTrackKeyBase** found = m_channels->Find(channel);
        return found != nullptr ? static_cast<T*>(*found) : nullptr;
    }
};

// ---- stores ---------------------------------------------------------------------------------

class IKeyframeStore : public CSequenceBaseClass {
public:
    explicit IKeyframeStore(SequenceKeyKind kind);
    ~IKeyframeStore() override;
    bool Mark(uint32_t* visited, int32_t visitedBits) override;
    void Rebuild() override;

    int32_t GetKeyframeCount() const { return m_keyCount; }
    IKeyframe* KeyAt(int32_t i) const { return m_keys[i]; }

    // Adds a keyframe; false (nothing changed, the map left with the
    // caller) when a keyframe already has exactly that frame.
    bool InsertKeyframe(bool stretch, bool disabled, KeyChannelMap* channels, float frame, float length);
    // The keyframe in force at position (a head standing exactly on the end
    // of the last keyframe finds it when end equals that end), or -1.
    int32_t FindKeyIndex(float position, float end) const;
    // The keyframe in force and the one after it; untouched when none.
    void FindKeyAndNext(float position, IKeyframe** key, IKeyframe** next) const;
    // The keyframes crossed moving from `from` to `to` (indices inclusive;
    // first > last walks downwards).
    bool FindCrossedRange(float from, float to, float direction, bool includeEnd, float endValue, int32_t* first,
                          int32_t* last) const;
    // The same under a loop mode (0 one-shot, 1 loop, 2 ping-pong): range 0
    // before the wrap or bounce, range 1 after it; every index -1 when unused.
    bool FindCrossedKeyframes(int32_t loopMode, int32_t firstIndex[2], int32_t lastIndex[2], bool includeBoundary,
                              bool wrapped, float stepInverse, float length, float from, float to,
                              float direction) const;
    // Removes every keyframe (deleted while owners delete).
    void ClearKeys();
    // A new keyframe of the store's kind.
    virtual IKeyframe* NewKeyframe() const = 0;

    SequenceKeyKind m_keyKind;
    IKeyframe** m_keys = nullptr;
    int32_t m_keyCount = 0;
    int32_t m_keyCapacity = 0;

private:
    float SpanOf(int32_t i) const;
    // The frames, span ends (frame + span) and length ends (frame + length)
    // of the keys, brought up to date.
    void Spans() const;
    bool Covers(int32_t i, float t) const { return m_spanFrame[i] <= t && t < m_spanEnd[i]; }

    mutable float* m_spanFrame = nullptr;
    mutable float* m_spanEnd = nullptr;
    mutable float* m_lengthEnd = nullptr;
    mutable int32_t m_spanCapacity = 0;
    mutable uint64_t m_spanEpoch = 0;   // 0: to be built
};

template <typename T>
class CKeyFrameStore : public IKeyframeStore {
public:
    explicit CKeyFrameStore(SequenceKeyKind kind) : IKeyframeStore(kind) {}
    IKeyframe* NewKeyframe() const override { return new Keyframe<T>(m_keyKind); }
    Keyframe<T>* Key(int32_t i) const { return static_cast<Keyframe<T>*>(m_keys[i]); }
};

// Every store's copy of its frames and ends is rebuilt before its next
// search (after a keyframe's frame, length or stretch was changed).
void Keyframe_SpansChanged();

// A new empty store for the kind.
IKeyframeStore* KeyframeStore_New(SequenceKeyKind kind);
