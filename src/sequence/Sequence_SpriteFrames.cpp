// Sprites whose frames come from a sequence of their own: reading that
// sequence from the sprite's entry, and the per-step animation of the
// instances and layer sprite elements that show such a sprite.
#include <cmath>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "sequence/Sequence_Load.h"
#include "sequence/Sequence_Object.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/Sequence_Track.h"
#include "vm/VM_Exec.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Room_Layers.h"

namespace {

CSequence* SequenceOf(const CSprite* sprite)
{
    return sprite != nullptr ? static_cast<CSequence*>(sprite->sequence) : nullptr;
}

// The sequence's first track when it is a sprite-frames track, else null.
CSequenceBaseTrack* FramesTrack(const CSequence* s)
{
    CSequenceBaseTrack* t = s != nullptr ? s->m_tracksHead : nullptr;
    return t != nullptr && t->m_type == SEQTRACK_SPRITEFRAMES ? t : nullptr;
}

// The sprite-frames key covering the head: its image, -1 when none does.
float KeyImageAt(CSequenceBaseTrack* frames, float head, float length)
{
    IKeyframeStore* store = frames->GetLinkedKeyframeStore();
    const int32_t k = store != nullptr ? store->FindKeyIndex(head, length) : -1;
    if (k < 0)
        return -1.0f;
    for (auto& slot : *store->KeyAt(k)->m_channels)
        return float(static_cast<CSpriteFramesTrackKey*>(slot.value)->m_imageIndex);
    return -1.0f;
}

// An origin of the file truncated to an integer (one beyond the integers,
// or not a number, is kept in range).
int32_t TruncatedOrigin(float v)
{
    return std::isfinite(v) ? int32_t(std::fmax(std::fmin(v, 1e9f), -1e9f)) : 0;
}

// The file the sprites' sequences were read from: a copy of a sprite reads
// its sequence again from there. Forgotten with the sequences.
const uint8_t* g_sequenceImage = nullptr;
size_t g_sequenceImageSize = 0;

// A new sprite sequence (no registry slot names it) from the record, rooted
// while the collector runs; null with *error when the record is malformed.
CSequence* NewSpriteSequence(const uint8_t* record, const uint8_t* image, size_t imageSize, const char** error)
{
    auto* s = new CSequence();
    s->m_index = -1;
    if (!ReadSequence(s, record, image, imageSize, error)) {
        SequenceObject_Delete(s);
        return nullptr;
    }
    s->m_loadedFromDataFile = true;
    if (GC_IsEnabled())
        GC_AddRoot(s);
    return s;
}

bool ReadSpriteSequence(CSprite* sprite, const uint8_t* record, const uint8_t* image, size_t imageSize,
                        const char** error)
{
    CSequence* s = NewSpriteSequence(record, image, imageSize, error);
    if (s == nullptr)
        return false;
    g_sequenceImage = image;
    g_sequenceImageSize = imageSize;
    sprite->sequence = s;
    sprite->originX = TruncatedOrigin(s->m_xorigin);
    sprite->originY = TruncatedOrigin(s->m_yorigin);
    sprite->frameKeys.clear();
    if (CSequenceBaseTrack* frames = FramesTrack(s)) {
        IKeyframeStore* store = frames->GetLinkedKeyframeStore();
        for (int32_t k = 0; store != nullptr && k < store->GetKeyframeCount(); ++k)
            sprite->frameKeys.emplace_back(store->KeyAt(k)->m_frame, store->KeyAt(k)->m_length);
    }
    return true;
}

// The copy's origin is the source sprite's as it is now (set by script or
// not), so only the sequence, its offset and the frame keys are taken.
bool CopySpriteSequence(CSprite* destination, const CSprite* source)
{
    const CSequence* from = SequenceOf(source);
    const uint32_t at = source->sequenceOffset;
    if (from == nullptr || g_sequenceImage == nullptr || at == 0 || at > g_sequenceImageSize ||
        g_sequenceImageSize - at < 4)
        return false;
    const char* error = nullptr;
    CSequence* s = NewSpriteSequence(g_sequenceImage + at + 4, g_sequenceImage, g_sequenceImageSize, &error);
    if (s == nullptr)
        return false;
    // The speed is the one part of a sprite's sequence scripts change.
    s->m_playbackSpeed = from->m_playbackSpeed;
    s->m_playbackSpeedType = from->m_playbackSpeedType;
    destination->sequence = s;
    destination->sequenceOffset = at;
    destination->frameKeys = source->frameKeys;
    return true;
}

double GameFps()
{
    return SequencePlayback_GameFps != nullptr ? SequencePlayback_GameFps() : 60.0;
}

// One head change of an instance: the loop rule, the image index the
// frames track shows there and, unless the head jumped, the message keys
// crossed. True when the loop rule reported an end or a wrap.
bool MoveInstanceHead(CInstance* i, CSequence* s, CSequenceBaseTrack* frames, float head, bool events, double fps)
{
    const float previous = i->m_sequenceFrame;
    i->m_unnamedFloat = previous;
    bool finished = false, wrapped = false;
    Sequence_ApplyLoopMode(s, &head, &i->m_playbackScale, &finished, &wrapped);
    i->m_sequenceFrame = head;
    if (frames != nullptr)
        i->i_imageindex = SpriteFramesTrack_GetImageIndexAt(frames, head);
    if (events)
        QueueSpriteMessageEvents(s, i->i_id, fps, i->i_imagespeed, i->m_playbackScale, previous, head);
    return finished || wrapped;
}

} // namespace

bool SpriteSequence_AnimateInstance(CInstance* i)
{
    CSprite* sprite = GetSprite(i->i_spriteindex);
    CSequence* s = SequenceOf(sprite);
    if (s == nullptr)
        return false;
    CSequenceBaseTrack* frames = FramesTrack(s);
    const double fps = GameFps();
    // An image index that is not the frame shown at the head was set by
    // script: the head goes where the index points (no message keys).
    if (frames != nullptr &&
        std::fabs(SpriteFramesTrack_GetImageIndexAt(frames, i->m_sequenceFrame) - i->i_imageindex) > g_MathEpsilon &&
        Track_GetLinkedKeyframeCount(frames) > 0) {
        float wrapped, frame;
        if (sprite->SequenceFrameOf(i->i_imageindex, &wrapped, &frame))
            MoveInstanceHead(i, s, frames, frame, false, fps);
    }
    float step = i->m_playbackScale * i->i_imagespeed * s->m_playbackSpeed;
    if (s->m_playbackSpeedType == 0) {
        // Frames per second at a game speed of 0 stand still.
        if (fps == 0)
            return true;
        step = float(double(step) / fps);
    }
    if (MoveInstanceHead(i, s, frames, i->m_sequenceFrame + step, true, fps))
        PerformInstanceEvent(i, i, EVENT_OTHER, 7);
    return true;
}

bool SpriteSequence_StepElement(CLayerSpriteElement* e, float fps)
{
    CSprite* sprite = GetSprite(e->spriteIndex);
    CSequence* s = SequenceOf(sprite);
    if (s == nullptr)
        return false;
    const float d = sprite->speedType == 1 ? 1.0f : fps;
    // Frames per second at a game speed of 0 stand still.
    if (d == 0)
        return true;
    const float previous = e->sequencePosition;
    float head = previous + e->imageSpeed * (sprite->playbackSpeed / d) * e->headDirection;
    bool finished = false, wrapped = false;
    Sequence_ApplyLoopMode(s, &head, &e->headDirection, &finished, &wrapped);
    e->sequencePosition = head;
    if (CSequenceBaseTrack* frames = FramesTrack(s); frames != nullptr && Track_GetLinkedKeyframeCount(frames) > 0)
        e->imageIndex = KeyImageAt(frames, head, s->m_length);
    QueueSpriteMessageEvents(s, e->id, fps, e->imageSpeed, e->headDirection, previous, head);
    return true;
}

CSequence* SpriteSequence_Of(const CSprite* sprite)
{
    return SequenceOf(sprite);
}

float SpriteSequence_RateIn(const CSequence* q, const CSequence* playing, double gameFps)
{
    // Both speeds in frames per game frame (a game speed of 0 counts as 60).
    const double fps = gameFps > 0 ? gameFps : 60.0;
    auto perStep = [fps](const CSequence* s) {
        return s->m_playbackSpeedType == 1 ? double(s->m_playbackSpeed) : double(s->m_playbackSpeed) / fps;
    };
    const double mine = perStep(q);
    // A playing sequence standing still divides by 1.
    const double theirs = playing != nullptr ? perStep(playing) : 0.0;
    return float(theirs != 0 ? mine / theirs : mine);
}

float SpriteSequence_Fold(const CSequence* q, float frame)
{
    float direction = 1.0f;
    bool finished = false, wrapped = false;
    Sequence_ApplyLoopMode(q, &frame, &direction, &finished, &wrapped);
    return frame;
}

float SpriteSequence_ImageAt(const CSequence* q, float frame)
{
    CSequenceBaseTrack* frames = FramesTrack(q);
    return frames != nullptr ? KeyImageAt(frames, frame, q->m_length) : 0.0f;
}

bool SpriteSequence_GetSpeed(const CSprite* sprite, float* speed, int32_t* type)
{
    const CSequence* s = SequenceOf(sprite);
    if (s == nullptr)
        return false;
    *speed = s->m_playbackSpeed;
    *type = s->m_playbackSpeedType;
    return true;
}

void SpriteSequence_SetSpeed(CSprite* sprite, float speed, int32_t type)
{
    if (CSequence* s = SequenceOf(sprite)) {
        s->m_playbackSpeed = speed;
        s->m_playbackSpeedType = type;
    }
}

void SpriteSequence_ReleaseAll()
{
    for (int32_t k = 0; k < Sprite_Count(); ++k) {
        CSprite* sprite = GetSprite(k);
        if (sprite == nullptr || sprite->sequence == nullptr)
            continue;
        SequenceObject_Release(sprite->sequence);
        sprite->sequence = nullptr;
        sprite->frameKeys.clear();
    }
    g_sequenceImage = nullptr;
    g_sequenceImageSize = 0;
}

void SpriteSequence_InstallHooks()
{
    SpriteSequenceHooks.read = ReadSpriteSequence;
    SpriteSequenceHooks.release = SequenceObject_Release;
    SpriteSequenceHooks.copy = CopySpriteSequence;
    LayerHooks.sequenceSpriteStep = SpriteSequence_StepElement;
}
