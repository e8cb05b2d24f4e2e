// The per-step update of sequence elements and the evaluation of their track
// trees into evaluation nodes.
#include <cmath>
#include <cstring>
#include <vector>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "foundation/Support_Colour.h"
#include "foundation/Support_Matrix.h"
#include "script/Code_GC.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/Sequence_ScriptView.h"
#include "sequence/Sequence_Track.h"
#include "world/Instance_Class.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"

// This is an optional hook for the game's frame rate; GameFps uses 60 when the hook is unset or
// returns zero or less.
double (*SequencePlayback_GameFps)() = nullptr;

namespace {

void Identity(float* m)
{
    std::memset(m, 0, sizeof(float) * 16);
    // Elements 12 and 13 hold the translation in this layout, as Translation and the world-matrix
    // reads below use them.
    m[0] = m[5] = m[10] = m[15] = 1.0f;
}

void Translation(float* m, float x, float y)
{
    Identity(m);
    m[12] = x;
    m[13] = y;
}

// T(-ox, -oy) x S(sx, sy) x Rz(angle) x T(tx, ty): a point moves by minus
// the origin first, then is scaled, rotated and placed.
void ComposeTransform(float* out, float ox, float oy, float sx, float sy, float angle, float tx, float ty)
{
    // T(-origin) x S x Rz x T(pos) written out: the same products and sums,
    // in the same order, as the three matrix products (their other terms
    // are exact zeros and ones).
    // Matrix_RotationZ's cosine and sine; no turn (the common case) is
    // exactly 1 and the angle itself (keeping the sign of a zero).
    const float radians = angle * 0.017453292f;
    float c = 1.0f, s = radians;
    if (angle != 0) {
        c = std::cos(radians);
        s = std::sin(radians);
    }
    Identity(out);
    // Example: origin (10, 0), scale 2, no turn, position (100, 50). Then out[12] = -10*2 + 100 =
    // 80 and out[13] = 50, so the origin point (10, 0) lands at (100, 50).
    out[0] = sx * c;
    out[1] = sx * -s;
    out[4] = sy * s;
    out[5] = sy * c;
    const float x = -ox * sx;
    const float y = -oy * sy;
    out[12] = (x * c + y * s) + tx;
    out[13] = (x * -s + y * c) + ty;
}

double GameFps()
{
    const double fps = SequencePlayback_GameFps != nullptr ? SequencePlayback_GameFps() : 60.0;
    // This guards the rate divisions that use the result: a zero or negative hook value is treated
    // as 60.
    return fps > 0 ? fps : 60.0;
}

template <typename T>
T* FirstDatum(IKeyframe* key)
{
    // Returns the datum of the first channel in the map's iteration order, or null when the key
    // has no channels.
    for (auto& slot : *key->m_channels)
        return static_cast<T*>(slot.value);
    return nullptr;
}

// The span of key k: to the next key for a stretched key (to the length for
// the last), else its length.
float KeySpan(IKeyframeStore* store, int32_t k, float length)
{
    IKeyframe* key = store->KeyAt(k);
    if (!key->m_stretch)
        return key->m_length;
    // Example: a stretched key at frame 10 followed by one at 25 spans 15 frames; if it is the
    // last key of a sequence of length 40, it spans 30.
    return k + 1 < store->GetKeyframeCount() ? store->KeyAt(k + 1)->m_frame - key->m_frame : length - key->m_frame;
}

CInstance* LiveInstance(int32_t id)
{
    // Negative ids are never looked up, and an instance flagged IF_MARKED counts as gone.
    CInstance* instance = id >= 0 ? InstanceIdMap_Find(id) : nullptr;
    return instance != nullptr && (instance->m_instFlags & IF_MARKED) == 0 ? instance : nullptr;
}

struct EvalContext {
    CLayerSequenceElement* element;
    CSequenceInstance* instance;
    // Paused or finished instances queue no sprite keys.
    bool queueEvents;
};

TrackEvalNode** EvaluateList(const EvalContext& cx, CSequence* sequence, TrackEvalNode** slot,
                             VXObjectBase* parentObject, float head, float previousHead, float direction,
                             float* world, CSequenceBaseTrack* parentTrack, CSequenceBaseTrack* first, bool force);

TrackEvalNode* GetOrCreate(VXObjectBase* parentObject, TrackEvalNode** slot)
{
    // A node is made once per slot and reused on later evaluations, which is how lastHead,
    // previousLocalFrame and spriteKeyStart carry from step to step.
    if (*slot == nullptr) {
        auto* node = new TrackEvalNode();
        // Only an evaluation-node parent is linked; a parent of any other kind leaves node->parent
        // null.
        if (parentObject != nullptr && parentObject->m_kind == OBJECT_KIND_SEQUENCEEVALNODE)
            node->parent = static_cast<TrackEvalNode*>(parentObject);
        *slot = node;
        GC_WriteBarrier(parentObject, node);
    }
    return *slot;
}

// The message keys of a sequence-backed sprite shown by key k, crossed from
// the node's previous local frame to the one the head gives now (in the
// sprite sequence's frames); a key newly in force starts from its first
// frame going forward.
void QueueGraphicTrackSpriteEvents(const EvalContext& cx, TrackEvalNode* n, CSprite* sprite, IKeyframeStore* store,
                                   int32_t k, CSequence* o, float head, float direction)
{
    CSequence* q = SpriteSequence_Of(sprite);
    IKeyframe* key = store->KeyAt(k);
    // With no sprite sequence, override flag 8, or a sprite of fewer than 2 frames, the stored
    // frames are reset to NaN so the next key starts fresh.
    if (q == nullptr || (n->overrideFlags & 8) != 0 || sprite->frameCount < 2) {
        n->previousLocalFrame = n->spriteKeyStart = NAN;
        return;
    }
    const bool last = k + 1 >= store->GetKeyframeCount();
    // For a stretched key the end is one before the next key, or one before the sequence length
    // for the last key; otherwise it is frame plus length. Example: a stretched key at 10 before a
    // key at 25 ends at 24.
    const float end = key->m_stretch ? (last ? o->m_length : store->KeyAt(k + 1)->m_frame) - 1
                                     : key->m_frame + key->m_length;
    // The head is clamped into [frame, max(end, frame)], so a key whose end falls before its start
    // pins the head at its start.
    const float clamped = std::fmin(std::fmax(head, key->m_frame), std::fmax(end, key->m_frame));
    const double fps = GameFps();
    const float rate = SpriteSequence_RateIn(q, o, fps);
    float f = (clamped - key->m_frame) * rate;
    // With override flag 4 and a non-negative imageTime, that time replaces the local frame
    // derived from the head.
    if ((n->overrideFlags & 4) != 0 && n->imageTime >= 0)
        f = rate * n->imageTime;
    f = SpriteSequence_Fold(q, f);
    float from = n->previousLocalFrame;
    // A new key (a different start) or a missing previous frame restarts the crossing: going
    // forward it starts from 0, going backward from the current frame, which crosses nothing.
    if (n->spriteKeyStart != key->m_frame || std::isnan(from))
        from = direction < 0 ? f : 0.0f;
    n->previousLocalFrame = f;
    n->spriteKeyStart = key->m_frame;
    CSequenceBaseTrack* frames = q->m_tracksHead;
    // Events need a running instance and a sprite sequence whose first track holds sprite frames;
    // an unchanged frame crosses nothing.
    if (!cx.queueEvents || frames == nullptr || frames->m_type != SEQTRACK_SPRITEFRAMES || cx.instance == nullptr ||
        from == f)
        return;
    QueueSpriteMessageEvents(q, cx.instance->slotIndex, fps, o->m_playbackSpeed, direction, from, f);
}

void EvaluateGraphicTrack(const EvalContext& cx, TrackEvalNode* n, CSequenceBaseTrack* t, CSequence* o, float head,
                          float direction, bool reevaluated)
{
    // The reset comes first, so a head between keys or a missing sprite leaves the node showing no
    // sprite.
    n->spriteIndex = -1;
    IKeyframeStore* store = t->GetLinkedKeyframeStore();
    const int32_t k = store != nullptr ? store->FindKeyIndex(head, o->m_length) : -1;
    auto* datum = k >= 0 ? FirstDatum<CGraphicTrackKey>(store->KeyAt(k)) : nullptr;
    CSprite* sprite = datum != nullptr ? GetSprite(datum->m_spriteIndex) : nullptr;
    if (sprite == nullptr) {
        n->previousLocalFrame = n->spriteKeyStart = NAN;
        return;
    }
    n->spriteIndex = datum->m_spriteIndex;
    // Sprite origins are added only when the node was re-evaluated this step; flags 1 and 2 keep
    // an overridden x or y origin.
    if (reevaluated) {
        if ((n->overrideFlags & 1) == 0)
            n->xorigin += float(sprite->originX);
        if ((n->overrideFlags & 2) == 0)
            n->yorigin += float(sprite->originY);
    }
    QueueGraphicTrackSpriteEvents(cx, n, sprite, store, k, o, head, direction);
}

void EvaluateSequenceTrack(const EvalContext& cx, int pass, TrackEvalNode* n, TrackEvalNode*** childSlot,
                           CSequenceBaseTrack* t, CSequence* outer, float head, float previousHead, float* world,
                           bool reevaluated)
{
    // These are cleared on each pass, so a head outside every key leaves no nested sequence on the
    // node.
    n->nestedSequence = nullptr;
    n->nestedIndex = -1;
    IKeyframeStore* store = t->GetLinkedKeyframeStore();
    if (store == nullptr || outer == nullptr)
        return;
    const float length = outer->m_length;
    const float s = outer->m_playbackSpeed;
    int32_t firstIdx[2], lastIdx[2];
    // The direction comes from the head's movement, and it is flipped for a negative playback
    // speed when crossed keys are found.
    const float direction = previousHead <= head ? 1.0f : -1.0f;
    // This fills up to two index ranges; a range whose first index is negative or past its last is
    // empty.
    if (!store->FindCrossedKeyframes(outer->m_loopmode, firstIdx, lastIdx, false, false, std::fabs(s), length,
                                     previousHead, head, s < 0 ? -direction : direction))
        return;
    // Only keys that cover the truncated head take part: a key at 10 spanning 5 takes heads from
    // 10.0 up to 14.99.
    const float h0 = std::trunc(head);
    for (int r = 0; r < 2; ++r) {
        if (firstIdx[r] < 0 || firstIdx[r] > lastIdx[r])
            continue;
        for (int32_t k = firstIdx[r]; k <= lastIdx[r]; ++k) {
            IKeyframe* key = store->KeyAt(k);
            auto* datum = FirstDatum<CSequenceTrackKey>(key);
            CSequence* q = datum != nullptr ? g_SequenceManager.GetSequence(datum->m_sequence) : nullptr;
            if (q == nullptr)
                continue;
            const float len = KeySpan(store, k, length);
            if (!(key->m_frame <= h0 && h0 < key->m_frame + len))
                continue;
            // A nested sequence already on the path would recurse for ever.
            if (TrackPath_Contains(q))
                continue;
            // The key, datum and nested sequence stay in scope for the rest of this iteration,
            // including the nested evaluation.
            TrackPathScope keyScope(key);
            TrackPathScope datumScope(datum);
            TrackPathScope sequenceScope(q);
            // Pass 0 runs before the node's matrix is built and only adds the nested origin; pass
            // 1 has the world matrix, so it records the nested sequence and evaluates its tracks.
            if (pass == 0) {
                if (reevaluated) {
                    if ((n->overrideFlags & 1) == 0)
                        n->xorigin += q->m_xorigin;
                    if ((n->overrideFlags & 2) == 0)
                        n->yorigin += q->m_yorigin;
                }
                continue;
            }
            n->nestedSequence = q;
            n->nestedIndex = q->m_index;
            GC_WriteBarrier(n, q);
            float rate = q->m_playbackSpeed;
            // With speed type 0 the nested rate is relative to the outer speed: 15 inside 30 gives
            // 0.5 local frames per outer frame, and an outer speed of 0 gives 1.
            if (outer->m_playbackSpeedType == 0)
                rate = s != 0 ? rate / s : 1.0f;
            // Maps an outer head to local time by clamping it to the key's span, measuring from
            // the key's start and scaling by the rate.
            auto local = [&](float h) { return (std::fmin(std::fmax(h, key->m_frame), key->m_frame + len) - key->m_frame) * rate; };
            float t2 = local(head);
            float d2 = previousHead <= head ? 1.0f : -1.0f;
            bool finished = false, wrapped = false;
            // The nested sequence's own loop mode folds the local head; the finished and wrapped
            // results are not used. childSlot moves past the nodes made, so a second key in force
            // appends after them.
            ApplyLoopModeRule(q->m_loopmode, q->m_length, &t2, &d2, &finished, &wrapped);
            *childSlot = EvaluateList(cx, q, *childSlot, n, t2, local(previousHead), d2, world, t, q->m_tracksHead,
                                      reevaluated);
        }
    }
}

void EvaluateAudioTrack(CSequence* o, CSequenceInstance* inst, TrackEvalNode* n, const float* w, float head,
                        float previousHead, float d, CSequenceBaseTrack* t)
{
    // -1 means no emitter or voice; the values stay that way unless a key with an entry sets them.
    n->emitterIndex = n->voiceHandle = -1;
    IKeyframeStore* store = t->GetLinkedKeyframeStore();
    if (store == nullptr)
        return;
    int32_t inForce = store->FindKeyIndex(head, o->m_length);
    // A finished, paused or invisible track has no key in force, so every live voice below is
    // stopped.
    if (inst->finished || inst->paused || !t->IsVisible())
        inForce = -1;
    for (int32_t k = 0; k < store->GetKeyframeCount(); ++k) {
        IKeyframe* key = store->KeyAt(k);
        TrackPathScope keyScope(key);
        for (auto& slot : *key->m_channels) {
            auto* datum = static_cast<CAudioTrackKey*>(slot.value);
            TrackPathScope datumScope(datum);
            TrackAudioEntry* e = SequenceInstance_FindAudioEntry(inst);
            if (e == nullptr)
                continue;
            // Keys not in force stop their voice, which is how leaving a key silences its sound.
            if (k != inForce) {
                if (e->voice != -1 && SequenceAudio.stop != nullptr)
                    SequenceAudio.stop(e->voice);
                e->voice = -1;
                continue;
            }
            // A voice keeps playing only while its start direction matches both the head direction
            // and this step's actual movement; a reversal restarts it.
            const bool keeps = e->voice != -1 && float(e->startDirection) * d > 0 &&
                               float(e->startDirection) * (head - previousHead) > 0;
            if (!keeps) {
                if (e->voice != -1 && SequenceAudio.stop != nullptr)
                    SequenceAudio.stop(e->voice);
                // The sign of the direction: a slow head still counts as moving.
                e->startDirection = d > 0 ? 1 : (d < 0 ? -1 : 0);
                e->voice = SequenceAudio.play != nullptr
                               ? SequenceAudio.play(e->emitter, datum->m_soundIndex, datum->m_playbackMode == 0, 1.0f)
                               : -1;
                // The offset runs forward from the key's start, or backward from its last frame.
                // Example: a key at 10 of length 20 with head 15 gives 5 forward or 14 backward; a
                // positive rate of 30 turns the 5 into 5/30.
                float offset = e->startDirection > 0 ? head - key->m_frame
                                                     : std::fmax(0.0f, key->m_frame + key->m_length - 1 - head);
                const float rate = o->m_playbackSpeed * inst->speedScale;
                if (rate > 0)
                    offset /= rate;
                if (e->voice != -1 && SequenceAudio.setTrackPosition != nullptr)
                    SequenceAudio.setTrackPosition(e->voice, offset);
            }
            // Gain, pitch and position are refreshed on every step a voice is live; the position
            // is the world matrix's translation.
            if (e->voice != -1) {
                if (SequenceAudio.setEmitterGain != nullptr)
                    SequenceAudio.setEmitterGain(e->emitter, n->gain * inst->volume * o->m_volume);
                if (SequenceAudio.setEmitterPitch != nullptr)
                    SequenceAudio.setEmitterPitch(e->emitter, n->pitch);
                if (SequenceAudio.setEmitterPosition != nullptr)
                    SequenceAudio.setEmitterPosition(e->emitter, w[12], w[13], 0);
            }
            n->emitterIndex = e->emitter;
            n->voiceHandle = e->voice;
        }
    }
}

void EvaluateInstanceTrack(const EvalContext& cx, CSequence* o, TrackEvalNode* n, const float* w, float head,
                           CSequenceBaseTrack* t)
{
    // -4 means no instance was placed, the same value EvaluateList sets for an instance track with
    // nothing to place.
    n->instanceId = -4;
    IKeyframeStore* store = t->GetLinkedKeyframeStore();
    if (store == nullptr)
        return;
    // No entries: no key of the track has an instance to place or hide.
    if (cx.instance == nullptr || cx.instance->instanceMap->Count() == 0)
        return;
    // The angle and both scales are recovered from the upper 2x2 of the world matrix.
    float angle = std::atan2(w[1], w[0]) * -57.2957763671875f;
    float sx = std::sqrt(w[0] * w[0] + w[1] * w[1]);
    float sy = std::sqrt(w[4] * w[4] + w[5] * w[5]);
    // A negative determinant means one axis is mirrored. If the recovered angle differs from the
    // node's rotation, the flip goes to x with a half turn; otherwise it goes to y.
    if (w[0] * w[5] - w[1] * w[4] < 0) {
        if (std::fabs(angle - n->rotation) > 0.0001f) {
            sx = -sx;
            angle -= 180.0f;
        } else {
            sy = -sy;
        }
    }
    // Every instance of every key is visited: the one in force is shown and placed, and all the
    // others are hidden.
    const int32_t inForce = store->FindKeyIndex(head, o->m_length);
    CLayerSequenceElement* e = cx.element;
    const uint32_t refresh = e != nullptr ? e->refreshFlags : 0;
    const CLayer* layer = e != nullptr ? e->layer : nullptr;
    for (int32_t k = 0; k < store->GetKeyframeCount(); ++k) {
        IKeyframe* key = store->KeyAt(k);
        TrackPathScope keyScope(key);
        for (auto& slot : *key->m_channels) {
            TrackPathScope datumScope(slot.value);
            TrackInstanceEntry* entry = SequenceInstance_FindInstanceEntry(cx.instance);
            CInstance* x = entry != nullptr ? LiveInstance(entry->instanceId) : nullptr;
            if (x == nullptr)
                continue;
            x->m_instFlags |= IF_IN_SEQUENCE | IF_SEQUENCE_DRIVEN;
            x->m_pSequenceInstance = cx.instance;
            GC_WriteBarrier(x, cx.instance);
            if (k != inForce) {
                x->m_instFlags &= ~IF_VISIBLE;
                continue;
            }
            n->instanceId = x->i_id;
            x->m_instFlags |= IF_VISIBLE;
            const uint32_t present = n->presentParameters;
            // Position is written when the node has parameter bit 14, the element requests a
            // position refresh, or the layer is offset; angle (bit 8) and scale (bit 15) follow
            // the same pattern.
            if ((present & (1u << 14)) != 0 || (refresh & SEQ_REFRESH_POSITION) != 0 ||
                (layer != nullptr && (layer->xOffset != 0 || layer->yOffset != 0)))
                x->SetPosition(w[12], w[13]);
            if ((present & (1u << 8)) != 0 || (refresh & SEQ_REFRESH_ANGLE) != 0)
                x->SetImageAngle(angle);
            if ((present & (1u << 15)) != 0 || (refresh & SEQ_REFRESH_SCALE) != 0) {
                x->SetImageXscale(sx);
                x->SetImageYscale(sy);
            }
            const uint32_t colour = e != nullptr ? e->colour : 0xFFFFFF;
            const float alpha = e != nullptr ? e->alpha : 1.0f;
            // The blend is recomputed when bit 10 is present or the element tints or fades.
            // Example: element colour 0xFFFFFF with colourMultiply (1, 0.5, 1) gives the bytes
            // 255, 127 and 255, so the blend is 0xFF7FFF.
            if ((present & (1u << 10)) != 0 || (colour & 0xFFFFFF) != 0xFFFFFF || alpha != 1.0f) {
                uint32_t blend = 0;
                for (int c = 0; c < 3; ++c) {
                    const float channel = float((colour >> (8 * c)) & 0xFF) / 255.0f;
                    blend |= (uint32_t(int32_t(channel * n->colourMultiply[c] * 255.0f)) & 0xFF) << (8 * c);
                }
                x->i_imageblend = blend;
                x->i_imagealpha = n->colourMultiply[3] * alpha;
                // IF_PLAIN_TRANSFORM is kept in step with the current scale, angle, blend and
                // alpha.
                const bool plain = x->i_imagescalex == 1 && x->i_imagescaley == 1 && blend == 0xFFFFFF &&
                                   x->i_imageangle == 0 && x->i_imagealpha == 1;
                if (plain)
                    x->m_instFlags |= IF_PLAIN_TRANSFORM;
                else
                    x->m_instFlags &= ~IF_PLAIN_TRANSFORM;
            }
            if ((present & (1u << 17)) != 0) {
                x->i_imagespeed = n->imageSpeed;
                // A sprite with its own sequence shows the frame its
                // sequence reaches in the image time.
                CSequence* q = SpriteSequence_Of(GetSprite(x->i_spriteindex));
                // When bit 17 is present without bit 18 and imageTime is set, the frame comes from
                // the sprite's own sequence folded at the image time, but only if its first track
                // holds sprite frames with a store.
                if ((present & (1u << 18)) == 0 && q != nullptr && n->imageTime >= 0) {
                    const float f = SpriteSequence_Fold(q, SpriteSequence_RateIn(q, o, GameFps()) * n->imageTime);
                    CSequenceBaseTrack* frames = q->m_tracksHead;
                    if (frames != nullptr && frames->m_type == SEQTRACK_SPRITEFRAMES &&
                        frames->GetLinkedKeyframeStore() != nullptr) {
                        x->m_sequenceFrame = f;
                        x->i_imageindex = SpriteSequence_ImageAt(q, f);
                    }
                }
            }
            // An explicit image index (bit 18) is applied last, so it wins.
            if ((present & (1u << 18)) != 0)
                x->SetImageIndex(n->imageIndex);
        }
    }
}

void MergeWithParent(TrackEvalNode* n, const TrackEvalNode* p)
{
    // Example: own bits {10} and parent bits {10, 5} give inherited {5}, so gain is copied from
    // the parent while colourMultiply is multiplied by it.
    const uint32_t own = n->presentParameters;
    const uint32_t inherited = p->presentParameters & ~own;
    const uint32_t all = own | p->presentParameters;
    n->presentParameters = all;
    // For each present parameter the value is copied when only the parent has it; otherwise the
    // two are combined, added for colourAdd and imageIndex and multiplied for the rest.
    auto merge = [&](int bit, float* mine, const float* theirs, int count, bool add) {
        if ((all & (1u << bit)) == 0)
            return;
        for (int i = 0; i < count; ++i) {
            if ((inherited & (1u << bit)) != 0)
                mine[i] = theirs[i];
            else if (add)
                mine[i] += theirs[i];
            else
                mine[i] *= theirs[i];
        }
    };
    merge(10, n->colourMultiply, p->colourMultiply, 4, false);
    merge(9, n->colourAdd, p->colourAdd, 4, true);
    merge(5, &n->gain, &p->gain, 1, false);
    merge(6, &n->pitch, &p->pitch, 1, false);
    merge(7, &n->falloff, &p->falloff, 1, false);
    merge(17, &n->imageSpeed, &p->imageSpeed, 1, false);
    merge(18, &n->imageIndex, &p->imageIndex, 1, true);
}

// The first track of a list that evaluation makes a node for (parameter
// and disabled tracks make none).
CSequenceBaseTrack* FirstEvaluatedTrack(CSequenceBaseTrack* t)
{
    // Types 3 to 6 (real, colour, bool, string) are parameter tracks and make no node, matching
    // the skip in EvaluateList.
    while (t != nullptr && ((t->m_type >= SEQTRACK_REAL && t->m_type <= SEQTRACK_STRING) || !t->IsEnabled()))
        t = t->m_nextSibling;
    return t;
}

TrackEvalNode** EvaluateList(const EvalContext& cx, CSequence* sequence, TrackEvalNode** slot,
                             VXObjectBase* parentObject, float head, float previousHead, float direction,
                             float* world, CSequenceBaseTrack* parentTrack, CSequenceBaseTrack* first, bool force)
{
    const float length = sequence->m_length;
    TrackEvalNode* parentNode = parentObject != nullptr && parentObject->m_kind == OBJECT_KIND_SEQUENCEEVALNODE
                                    ? static_cast<TrackEvalNode*>(parentObject)
                                    : nullptr;
    for (CSequenceBaseTrack* t = first; t != nullptr; t = t->m_nextSibling) {
        if ((t->m_type >= SEQTRACK_REAL && t->m_type <= SEQTRACK_STRING) || !t->IsEnabled())
            continue;
        TrackPathScope trackScope(t);
        TrackEvalNode* n = GetOrCreate(parentObject, slot);
        n->track = t;
        // When the head is unchanged, last step's parameters, origins and matrix are reused.
        const bool reevaluated = force || head != n->lastHead || std::isnan(head) || std::isnan(n->lastHead);
        if (reevaluated) {
            // Parameters the parent already carries are masked out unless the parent holds them;
            // at the root every parameter is taken.
            const uint32_t mask =
                parentNode != nullptr ? (~parentNode->presentParameters | parentNode->heldParameters) : ~0u;
            ApplyParameterTracks(t, n, mask, head, length);
            n->lastHead = head;
        }
        TrackEvalNode** childSlot = &n->firstChild;
        if (t->m_type == SEQTRACK_SEQUENCE)
            EvaluateSequenceTrack(cx, 0, n, &childSlot, t, sequence, head, previousHead, world, reevaluated);
        else if (t->m_type == SEQTRACK_GRAPHIC)
            EvaluateGraphicTrack(cx, n, t, sequence, head, direction, reevaluated);
        if (reevaluated) {
            // The matrix is built after the parameters and the pass-0 origins, because
            // ComposeTransform reads those origins.
            n->BuildMatrix();
            if (parentNode != nullptr) {
                // Unless the parent track has trait bit 1, the child is shifted by the parent's
                // origin.
                if (parentTrack == nullptr || (parentTrack->m_traits & 1) == 0) {
                    float m[16];
                    Translation(m, parentNode->xorigin, parentNode->yorigin);
                    Matrix_MultiplySimd(n->matrix, n->matrix, m);
                }
                MergeWithParent(n, parentNode);
            }
        }
        // The node's world matrix, made only when something below reads it:
        // a group of parameter tracks alone (the common node) needs none.
        CSequenceBaseTrack* firstChild = FirstEvaluatedTrack(t->m_childrenHead);
        // An instance track places instances only when the sequence instance has entries.
        const bool placesInstances = t->m_type == SEQTRACK_INSTANCE && cx.instance != nullptr &&
                                     cx.instance->instanceMap->Count() != 0;
        if (t->m_type == SEQTRACK_INSTANCE && !placesInstances)
            n->instanceId = -4;  // nothing to place: only the node's answer
        // The world matrix is composed only when a child list, instance placement, audio or a
        // nested sequence will read it.
        if (firstChild != nullptr || placesInstances || t->m_type == SEQTRACK_AUDIO ||
            t->m_type == SEQTRACK_SEQUENCE) {
            float own[16];
            Matrix_MultiplySimd(own, n->matrix, world);
            if (t->m_type == SEQTRACK_AUDIO)
                EvaluateAudioTrack(sequence, cx.instance, n, own, head, previousHead, direction, t);
            else if (placesInstances)
                EvaluateInstanceTrack(cx, sequence, n, own, head, t);
            else if (t->m_type == SEQTRACK_SEQUENCE)
                EvaluateSequenceTrack(cx, 1, n, &childSlot, t, sequence, head, previousHead, own, reevaluated);
            if (firstChild != nullptr)
                EvaluateList(cx, sequence, childSlot, n, head, previousHead, direction, own, t, firstChild,
                             reevaluated);
        }
        // The next track uses the slot after this node, so the nodes follow the order of the
        // evaluated tracks; the returned slot lets callers continue the list.
        slot = &n->next;
    }
    return slot;
}

} // namespace

// ---- nodes --------------------------------------------------------------------------------------

TrackEvalNode::TrackEvalNode()
{
    // Nodes carry their own object kind, which GetOrCreate and EvaluateList test to tell a node
    // parent from any other.
    m_kind = OBJECT_KIND_SEQUENCEEVALNODE;
    int32_t rowCount = 0;
    const PropertyTableRow* rows = SequenceView_NodeRows(&rowCount);
    SequenceProperty_InitClass(this, SEQCLASS_EVALNODE, "SequenceEvalNode", "SequenceEvalNodePrototype", rows,
                               rowCount);
}

TrackEvalNode::~TrackEvalNode()
{
    // Children are deleted here only when the node is not being collected and the owners-delete
    // policy holds; each child's later siblings are deleted by this loop, not by the child.
    if (!m_collected && Sequence_OwnersDelete()) {
        for (TrackEvalNode* c = firstChild; c != nullptr;) {
            TrackEvalNode* next = c->next;
            SequenceObject_Delete(c);
            c = next;
        }
    }
    firstChild = nullptr;
}

bool TrackEvalNode::Mark(uint32_t* visited, int32_t visitedBits)
{
    if (!CSequenceBaseClass::Mark(visited, visitedBits))
        return false;
    GC_GreyObject(track, false);
    GC_GreyObject(nestedSequence, false);
    // Greying next and firstChild reaches the later siblings and the whole subtree.
    GC_GreyObject(next, false);
    GC_GreyObject(firstChild, false);
    return true;
}

void TrackEvalNode::BuildMatrix()
{
    // The origin, scale, rotation and position are composed into the node's local matrix.
    ComposeTransform(matrix, xorigin, yorigin, scalex, scaley, rotation, posx, posy);
}

// ---- loop modes ---------------------------------------------------------------------------------

void ApplyLoopModeRule(int32_t mode, float length, float* head, float* direction, bool* finished, bool* wrapped)
{
    *finished = false;
    // wrapped is only ever set here, never cleared; UpdateSequenceElements clears it before each
    // step.
    float& h = *head;
    // With no length the mode becomes one-shot at 0, so any head clamps to 0; it finishes going
    // backward from 0 or forward from above 0.
    if (length <= 0) {
        // No length: a one-shot standing at 0 (a loop or bounce would divide by it).
        mode = 0;
        length = 0;
    }
    switch (mode) {
    // One-shot: the head clamps at either end and finishes only when moving past that end.
    // Example: length 60, head 61 and direction 1 give head 60, finished and wrapped.
    case 0:
        if (h <= 0) {
            h = 0;
            if (*direction < 0)
                *finished = *wrapped = true;
        } else if (h >= length) {
            h = length;
            if (*direction > 0)
                *finished = *wrapped = true;
        }
        break;
    // Loop: with length 60, head 62 becomes 2 and head -1 becomes 59 through the positive
    // remainder.
    case 1:
        if (h < 0 || h >= length) {
            h = Math_PositiveFmod(h, length);
            *wrapped = true;
        }
        break;
    // Bounce: with length 60, head 70 gives n 1 and r 10, so head 50 moving backward; head 130
    // gives n 2, so head 10 moving forward. The direction is set from the parity, not toggled.
    case 2:
        if (h < 0 || h >= length) {
            if (h < 0)
                h = -h;
            const auto n = int64_t(h / length);
            float r = Math_PositiveFmod(h, length);
            if ((n & 1) != 0)
                r = length - r;
            *direction = (n & 1) != 0 ? -1.0f : 1.0f;
            h = r;
            *wrapped = true;
        }
        break;
    default: break;
    }
}

void Sequence_ApplyLoopMode(const CSequence* sequence, float* head, float* direction, bool* finished, bool* wrapped)
{
    // A null sequence leaves the head, direction and flags untouched.
    if (sequence == nullptr)
        return;
    ApplyLoopModeRule(sequence->m_loopmode, sequence->m_length, head, direction, finished, wrapped);
}

// ---- evaluation and the update ------------------------------------------------------------------

void EvaluateTrackTree(CLayerSequenceElement* element, CSequence* sequence, CSequenceInstance* instance,
                       TrackEvalNode** slot, VXObjectBase* parentObject, float head, float previousHead,
                       float direction, float* worldMatrix, CSequenceBaseTrack* parentTrack,
                       CSequenceBaseTrack* first, bool force)
{
    // Events are queued only for an instance that is neither paused nor finished.
    const EvalContext cx{element, instance, instance != nullptr && !instance->paused && !instance->finished};
    EvaluateList(cx, sequence, slot, parentObject, head, previousHead, direction, worldMatrix, parentTrack, first,
                 force);
}

void UpdateSequenceElements(CRoom* room)
{
    if (room == nullptr)
        return;
    // Pending events are cleared before the walk, and the queued ones are dispatched after it.
    SequenceEvents_ClearPending();
    const double fps = GameFps();
    // The id list may change under script events (the first step's
    // instances run their create events): walk a copy, kept from update to
    // update so that an update allocates nothing; an update reached from
    // inside one (a create event's) copies into its own.
    static std::vector<int32_t> s_ids;
    static bool s_walking = false;
    std::vector<int32_t> nested;
    std::vector<int32_t>& ids = s_walking ? nested : s_ids;
    ids.assign(room->m_sequenceElementIds.begin(), room->m_sequenceElementIds.end());
    struct Walking {
        bool outer;
        // Only the walker that found the flag clear resets it, so a nested update leaves it set
        // for the outer one.
        explicit Walking(bool* flag) : outer(!*flag) { *flag = true; }
        ~Walking()
        {
            if (outer)
                s_walking = false;
        }
    } walking(&s_walking);
    for (int32_t id : ids) {
        CLayer* layer = nullptr;
        CLayerElement* found = Layer_FindElement(room, id, &layer);
        // Ids whose element is gone or is not a sequence element are skipped.
        if (found == nullptr || found->kind != LAYER_ELEMENT_SEQUENCE)
            continue;
        auto* e = static_cast<CLayerSequenceElement*>(found);
        CSequenceInstance* inst = g_SequenceManager.GetInstance(e->instanceIndex);
        if (inst == nullptr)
            continue;
        // A finished instance, or a paused one that has started, is skipped unless a refresh is
        // pending.
        if (e->refreshFlags == 0 && ((inst->paused && inst->started) || inst->finished))
            continue;
        inst->wrapped = false;
        CSequence* sequence = g_SequenceManager.GetSequence(inst->sequenceIndex);
        // On the first update, track instances and audio emitters are created once, and started is
        // set even when the sequence is missing.
        if (!inst->started) {
            if (sequence != nullptr) {
                TrackPathScope scope(sequence);
                inst->CreateTrackInstances(sequence->m_tracksHead, -1, -1, layer != nullptr ? layer->id : -1);
                inst->CreateAudioEmitters(sequence->m_tracksHead);
            }
            inst->started = true;
        }
        if (sequence == nullptr)
            continue;
        TrackPathScope scope(sequence);
        inst->previousHeadPosition = inst->headPosition;
        const bool wasFinished = inst->finished;
        if (!inst->paused && !inst->finished) {
            float rate = sequence->m_playbackSpeed;
            // Speed type 0 is per second: speed 30 at 60 fps moves 0.5 frames per step, times the
            // direction and the speed scale.
            if (sequence->m_playbackSpeedType == 0)
                rate = float(double(sequence->m_playbackSpeed) / fps);
            inst->headPosition += (inst->headDirection * inst->speedScale) * rate;
        }
        bool ended = false;
        // ended comes from the loop rule, and finished is replaced only at the end, so the
        // evaluation and events below still see the state from before this step.
        Sequence_ApplyLoopMode(sequence, &inst->headPosition, &inst->headDirection, &ended, &inst->wrapped);
        float world[16];
        const float lx = layer != nullptr ? layer->xOffset : 0, ly = layer != nullptr ? layer->yOffset : 0;
        // The common untransformed placement takes the identity without composing a matrix.
        if (sequence->m_xorigin == 0 && sequence->m_yorigin == 0 && e->x == 0 && e->y == 0 && e->angle == 0 &&
            e->xScale == 1 && e->yScale == 1 && lx == 0 && ly == 0)
            Identity(world);
        else
            ComposeTransform(world, sequence->m_xorigin, sequence->m_yorigin, e->xScale, e->yScale, e->angle,
                             e->x + lx, e->y + ly);
        EvaluateTrackTree(e, sequence, inst, &inst->evalRoot, inst, inst->headPosition, inst->previousHeadPosition,
                          inst->headDirection, world, nullptr, sequence->m_tracksHead, false);
        // Events are queued when the instance was running at the start of this step, including the
        // step on which it ends.
        if (!inst->paused && !wasFinished) {
            QueueMessageEvents(inst, sequence, e->id, fps);
            QueueMomentEvents(inst, sequence, fps);
        }
        // On ending, the instances are unlinked and the audio is stopped once, on the step the
        // loop rule finishes.
        if (ended) {
            inst->LinkInstances(false);
            inst->StopAudio();
        }
        inst->finished = ended;
        // The refresh flags are consumed, so a paused or finished element is skipped again from
        // the next update.
        e->refreshFlags = 0;
    }
    DispatchSequenceMessageEvents(room);
    DispatchSequenceMomentEvents();
}
