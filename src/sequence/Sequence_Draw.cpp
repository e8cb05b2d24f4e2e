// Drawing sequence elements: the track tree walked beside the instance's
// evaluation nodes, graphic tracks as sprite frames, nested sequences at
// their local heads, instance tracks as their instances, text tracks as
// laid-out text blocks and clip masks through the stencil.
//
// Stencil use: while the subjects of d clip masks are drawn the stencil
// holds d inside all of their masks. A mask pass raises d to d + 1 where its
// mask covers (testing equal to d), the subject draws where the stencil is
// d + 1, and the unmask pass lowers it back, so every pixel ends as it
// began. Text clipped to its frame works the same way one level above the
// clip masks around it. The render states are saved before the outermost
// clip and restored on every way out.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Draw.h"
#include "assets/Sprite_Main.h"
#include "foundation/Support_Matrix.h"
#include "assets/Text_Main.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Hooks.h"
#include "graphics/Graphics_Primitives.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_RoomDraw.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/Sequence_Track.h"
#include "world/Instance_Class.h"
#include "world/Room_Layers.h"

namespace {

// The world matrix replaced for the life of the scope.
class WorldScope {
public:
    WorldScope() { GR_Core_GetMatrix(MATRIX_WORLD, m_saved); }
    ~WorldScope() { GR_Core_SetMatrix(MATRIX_WORLD, m_saved); }
    // world = m x saved.
    void PreMultiply(const float* m)
    {
        float w[16];
        Matrix_Multiply(w, m, m_saved);
        GR_Core_SetMatrix(MATRIX_WORLD, w);
    }
    WorldScope(const WorldScope&) = delete;
    WorldScope& operator=(const WorldScope&) = delete;

private:
    float m_saved[16];
};

void Identity(float* m)
{
    std::memset(m, 0, sizeof(float) * 16);
    m[0] = m[5] = m[10] = m[15] = 1.0f;
}

template <typename T>
T* FirstDatum(IKeyframe* key)
{
    for (auto& slot : *key->m_channels)
        return static_cast<T*>(slot.value);
    return nullptr;
}

struct DrawContext {
    CLayer* layer;
    CLayerSequenceElement* element;
    CSequenceInstance* instance;
};

void DrawTracks(const DrawContext& cx, TrackEvalNode* nodes, CSequenceBaseTrack* first, CSequence* sequence,
                float head, float previous, float direction);

// The key in force at h and its span end (stretched: to the next key's start
// or the sequence's length, less one frame).
IKeyframe* KeyAt(CSequenceBaseTrack* t, float h, float length, float* span)
{
    IKeyframeStore* store = t->GetLinkedKeyframeStore();
    const int32_t k = store != nullptr ? store->FindKeyIndex(h, length) : -1;
    if (k < 0)
        return nullptr;
    IKeyframe* key = store->KeyAt(k);
    if (key->m_stretch)
        *span = (k + 1 < store->GetKeyframeCount() ? store->KeyAt(k + 1)->m_frame : length) - key->m_frame - 1;
    else
        *span = key->m_length;
    return key;
}

void Colour(const DrawContext& cx, const TrackEvalNode* n, uint32_t* colour, float* alpha)
{
    const uint32_t blend = cx.element->colour;
    uint32_t out = 0;
    for (int c = 0; c < 3; ++c) {
        const float v = float((blend >> (8 * c)) & 0xFF) * (n->colourMultiply[c] + n->colourAdd[c]);
        out |= uint32_t(std::clamp(v, 0.0f, 255.0f)) << (8 * c);
    }
    *colour = out;
    *alpha = std::max(0.0f, std::min(1.0f, (n->colourMultiply[3] + n->colourAdd[3]) * cx.element->alpha));
}

void DrawGraphicTrack(const DrawContext& cx, CSequenceBaseTrack* t, const TrackEvalNode* n, CSequence* s, float h)
{
    float span = 0;
    IKeyframe* key = KeyAt(t, h, s->m_length, &span);
    auto* datum = key != nullptr ? FirstDatum<CGraphicTrackKey>(key) : nullptr;
    CSprite* sprite = datum != nullptr ? GetSprite(datum->m_spriteIndex) : nullptr;
    if (sprite == nullptr)
        return;
    const float frame = SequenceGraphicFrame(sprite, key->m_frame, span, s, n, h);
    if (frame < 0)
        return;
    uint32_t colour;
    float alpha;
    Colour(cx, n, &colour, &alpha);
    DrawSpriteFrame(sprite, colour, frame, float(sprite->originX) + cx.layer->xOffset,
                    float(sprite->originY) + cx.layer->yOffset, 1, 1, 0, alpha);
}

} // namespace

float SequenceGraphicFrame(CSprite* sprite, float keyStart, float span, const CSequence* s, const TrackEvalNode* n,
                           float h)
{
    const int32_t count = sprite->frameCount;
    if (count <= 1)
        return 0;
    CSequence* q = SpriteSequence_Of(sprite);
    const float local = std::min(std::max(h, keyStart) - keyStart, span);
    float rate;
    if (q != nullptr) {
        rate = SpriteSequence_RateIn(q, s, SequencePlayback_GameFps != nullptr ? SequencePlayback_GameFps() : 0.0);
    } else {
        rate = sprite->playbackSpeed != 0 ? sprite->playbackSpeed : 1.0f;
        if (sprite->speedType == 0 && s->m_playbackSpeed != 0)
            rate /= s->m_playbackSpeed;
    }
    float time = local * rate;
    if ((n->overrideFlags & 4) != 0 && n->imageTime >= 0)
        time = rate * n->imageTime;
    if ((n->overrideFlags & 8) != 0 && n->imageIndex >= 0)
        return float(std::min(int32_t(n->imageIndex), count - 1));
    // A sprite with its own sequence shows the image its frames key gives
    // at that time (none when no key covers it).
    if (q != nullptr)
        return std::floor(SpriteSequence_ImageAt(q, SpriteSequence_Fold(q, time)));
    int32_t frame = int32_t(time) % count;
    if (frame < 0)
        frame += count;
    return float(frame);
}

namespace {

void DrawNestedSequence(const DrawContext& cx, CSequenceBaseTrack* t, const TrackEvalNode* n, CSequence* s, float h,
                        float p)
{
    float span = 0;
    IKeyframe* key = KeyAt(t, h, s->m_length, &span);
    auto* datum = key != nullptr ? FirstDatum<CSequenceTrackKey>(key) : nullptr;
    CSequence* nested = datum != nullptr ? g_SequenceManager.GetSequence(datum->m_sequence) : nullptr;
    if (nested == nullptr || TrackPath_Contains(nested))
        return;
    TrackPathScope keyScope(key);
    TrackPathScope datumScope(datum);
    TrackPathScope sequenceScope(nested);
    const float length = key->m_stretch ? span + 1 : key->m_length;
    const auto ih = float(int32_t(h));
    if (ih < key->m_frame || ih >= key->m_frame + length)
        return;
    auto local = [&](float v) { return std::min(std::max(v, key->m_frame), key->m_frame + length - 1) - key->m_frame; };
    float rate = 1.0f;
    if (s->m_playbackSpeed != 0) {
        rate = nested->m_playbackSpeed;
        if (s->m_playbackSpeedType == 0)
            rate /= s->m_playbackSpeed;
    }
    if ((n->overrideFlags & 4) != 0)
        rate *= n->imageSpeed;
    float lh = local(h) * rate;
    float direction = h < p ? -1.0f : 1.0f;
    bool finished = false, wrapped = false;
    ApplyLoopModeRule(nested->m_loopmode, nested->m_length, &lh, &direction, &finished, &wrapped);
    DrawTracks(cx, n->firstChild, nested->m_tracksHead, nested, lh, local(p) * rate, direction);
}

// ---- stencil levels --------------------------------------------------------------------------

// The stencil value inside every clip (mask or text frame) being drawn.
int32_t g_StencilLevel = 0;
// Clips open: the render states are pushed while it is above 0.
int32_t g_ClipsOpen = 0;

// Opens a clip: the first saves the render states.
void OpenClip()
{
    if (g_ClipsOpen++ == 0)
        g_RenderStateManager.PushStates();
}

// Closes a clip: the last restores the render states.
void CloseClip()
{
    if (--g_ClipsOpen == 0)
        g_RenderStateManager.PopStates(false);
}

// Colour, depth writes and alpha test as they were before the outermost clip.
void RestoreVisibleStates()
{
    for (int id : {RS_ColourWriteEnable, RS_ZWriteEnable, RS_AlphaTestEnable, RS_AlphaRef, RS_AlphaFunc})
        g_RenderStateManager.SetRenderState(id, g_RenderStateManager.PeekPrevState(id));
}

// The stencil pass of a mask: nothing visible is drawn, only pixels whose
// alpha is above 0 change the stencil where it equals ref.
void StencilOnlyStates(uint32_t ref, uint32_t passOp)
{
    RenderStateManager& rs = g_RenderStateManager;
    rs.SetRenderState(RS_AlphaTestEnable, 1);
    rs.SetRenderState(RS_AlphaRef, 0);
    rs.SetRenderState(RS_AlphaFunc, 5);   // greater
    rs.SetRenderState(RS_StencilEnable, 1);
    rs.SetRenderState(RS_StencilFunc, 3);  // equal
    rs.SetRenderState(RS_StencilRef, ref);
    rs.SetRenderState(RS_StencilPass, passOp);
    rs.SetRenderState(RS_StencilFail, 1);   // keep
    rs.SetRenderState(RS_StencilZFail, 1);
    rs.SetRenderState(RS_ColourWriteEnable, 0);
    rs.SetRenderState(RS_ZWriteEnable, 0);
}

// Drawing limited to the inside of the clips open (stencil equal to ref).
void InsideStates(uint32_t ref)
{
    RestoreVisibleStates();
    g_RenderStateManager.SetRenderState(RS_StencilRef, ref);
    g_RenderStateManager.SetRenderState(RS_StencilPass, 1);  // keep
}

constexpr uint32_t kStencilIncrement = 7;
constexpr uint32_t kStencilDecrement = 8;

// ---- clip masks ------------------------------------------------------------------------------

// The sub-track of the type among the children and its node, walking the
// nodes as DrawTracks does.
CSequenceBaseTrack* SubTrack(CSequenceBaseTrack* first, TrackEvalNode* nodes, int32_t type, TrackEvalNode** node)
{
    TrackEvalNode* n = nodes;
    for (CSequenceBaseTrack* t = first; t != nullptr; t = t->m_nextSibling) {
        if ((t->m_type >= SEQTRACK_REAL && t->m_type <= SEQTRACK_STRING) || !t->IsEnabled())
            continue;
        TrackEvalNode* own = n;
        if (n != nullptr)
            n = n->next;
        if (t->m_type == type) {
            *node = own;
            return t->IsVisible() ? t : nullptr;
        }
    }
    return nullptr;
}

void DrawClipMask(const DrawContext& cx, CSequenceBaseTrack* t, const TrackEvalNode* n, CSequence* s, float h,
                  float p, float direction)
{
    TrackEvalNode* maskNode = nullptr;
    TrackEvalNode* subjectNode = nullptr;
    CSequenceBaseTrack* mask = SubTrack(t->m_childrenHead, n->firstChild, SEQTRACK_CLIPMASK_MASK, &maskNode);
    CSequenceBaseTrack* subject =
        SubTrack(t->m_childrenHead, n->firstChild, SEQTRACK_CLIPMASK_SUBJECT, &subjectNode);
    if (mask == nullptr || subject == nullptr || maskNode == nullptr || subjectNode == nullptr)
        return;
    auto drawChildren = [&](CSequenceBaseTrack* sub, TrackEvalNode* node) {
        TrackPathScope scope(sub);
        DrawTracks(cx, node->firstChild, sub->m_childrenHead, s, h, p, direction);
    };
    OpenClip();
    const int32_t level = g_StencilLevel;
    try {
        StencilOnlyStates(uint32_t(level), kStencilIncrement);
        drawChildren(mask, maskNode);
        InsideStates(uint32_t(level + 1));
        g_StencilLevel = level + 1;
        drawChildren(subject, subjectNode);
        g_StencilLevel = level;
        StencilOnlyStates(uint32_t(level + 1), kStencilDecrement);
        drawChildren(mask, maskNode);
    } catch (...) {
        g_StencilLevel = level;
        CloseClip();
        throw;
    }
    if (level > 0)
        InsideStates(uint32_t(level));
    CloseClip();
}

// ---- text ------------------------------------------------------------------------------------

// The state text drawing replaces, put back on every way out.
class TextStateScope {
public:
    TextStateScope() : m_font(GR_Text_GetFont()), m_colour(GR_GetColour()), m_alpha(GR_GetAlpha()) {}
    ~TextStateScope()
    {
        GR_Text_SetFont(m_font);
        GR_SetColour(m_colour);
        GR_SetAlpha(m_alpha);
    }
    TextStateScope(const TextStateScope&) = delete;
    TextStateScope& operator=(const TextStateScope&) = delete;

private:
    int32_t m_font;
    uint32_t m_colour;
    float m_alpha;
};

class TimingScope {
public:
    TimingScope(uint32_t colour, const char* name)
    {
        if (g_GraphicsOverlayHooks.barBegin != nullptr)
            g_GraphicsOverlayHooks.barBegin(colour, name);
    }
    ~TimingScope()
    {
        if (g_GraphicsOverlayHooks.barEnd != nullptr)
            g_GraphicsOverlayHooks.barEnd();
    }
    TimingScope(const TimingScope&) = delete;
    TimingScope& operator=(const TimingScope&) = delete;
};

// The frame rectangle drawn into the stencil only.
void StencilFrame(float width, float height, uint32_t ref, uint32_t passOp)
{
    StencilOnlyStates(ref, passOp);
    const float alpha = GR_GetAlpha();
    GR_SetAlpha(1.0f);
    GR_Draw_Rectangle(false, 0, 0, width + 1, height + 1);
    GR_SetAlpha(alpha);
}

void DrawTextTrack(const DrawContext& cx, CSequenceBaseTrack* t, const TrackEvalNode* n, CSequence* s, float h)
{
    float span = 0;
    IKeyframe* key = KeyAt(t, h, s->m_length, &span);
    auto* datum = key != nullptr ? FirstDatum<CTextTrackKey>(key) : nullptr;
    if (datum == nullptr || datum->m_text == nullptr || datum->m_text[0] == '\0')
        return;
    TextStateScope state;
    GR_Text_SetFont(datum->m_fontIndex);
    uint32_t colour;
    float alpha;
    Colour(cx, n, &colour, &alpha);
    GR_SetColour(colour);
    GR_SetAlpha(alpha);
    const uint32_t present = n->presentParameters;
    const bool framed = (present & 0x100000u) != 0;
    const float frameWidth = framed ? n->frameSize[0] : -1.0f;
    const float frameHeight = framed ? n->frameSize[1] : -1.0f;
    const float charSpacing = (present & 0x200000u) != 0 ? n->characterSpacing : 0.0f;
    const float lineSpacing = (present & 0x400000u) != 0 ? n->lineSpacing : 0.0f;
    const float paragraphSpacing = (present & 0x800000u) != 0 ? n->paragraphSpacing : 0.0f;

    TimingScope timing(0xFFFF00u, "Text");
    TStringList lines;
    float widest = 0, height = 0;
    GR_Text_LayoutBlock(datum->m_text, &lines, frameWidth, frameHeight, datum->m_alignment, datum->m_wrap, charSpacing,
                        lineSpacing, paragraphSpacing, &widest, &height);
    // Only wrapped text in a frame it overflows is clipped to the frame.
    const bool clip = datum->m_wrap && framed && frameWidth >= 0 && frameHeight >= 0 &&
                      (widest > frameWidth + 2 || height > frameHeight + 2);
    if (!clip) {
        GR_Text_DrawBlock(lines, 0, 0, charSpacing);
        return;
    }
    OpenClip();
    const int32_t level = g_StencilLevel;
    try {
        StencilFrame(frameWidth, frameHeight, uint32_t(level), kStencilIncrement);
        InsideStates(uint32_t(level + 1));
        GR_Text_DrawBlock(lines, 0, 0, charSpacing);
        StencilFrame(frameWidth, frameHeight, uint32_t(level + 1), kStencilDecrement);
    } catch (...) {
        CloseClip();
        throw;
    }
    if (level > 0)
        InsideStates(uint32_t(level));
    CloseClip();
}

void DrawInstanceTrack(const DrawContext& cx, CSequenceBaseTrack* t, CSequence* s, float h)
{
    float span = 0;
    IKeyframe* key = KeyAt(t, h, s->m_length, &span);
    if (key == nullptr)
        return;
    TrackPathScope keyScope(key);
    WorldScope world;
    float identity[16];
    Identity(identity);
    GR_Core_SetMatrix(MATRIX_WORLD, identity);
    for (auto& slot : *key->m_channels) {
        if (slot.value == nullptr)
            continue;
        TrackPathScope datumScope(slot.value);
        TrackInstanceEntry* entry = SequenceInstance_FindInstanceEntry(cx.instance);
        CInstance* x = entry != nullptr && entry->instanceId >= 0 ? InstanceIdMap_Find(entry->instanceId) : nullptr;
        if (x == nullptr)
            continue;
        const uint32_t f = x->m_instFlags;
        if ((f & IF_VISIBLE) != 0 && (f & IF_EXCLUDED) == 0 && (f & IF_DRAWN_BY_SEQUENCE) != 0)
            Room_DrawInstance(x);
    }
}

void DrawTracks(const DrawContext& cx, TrackEvalNode* nodes, CSequenceBaseTrack* first, CSequence* sequence,
                float head, float previous, float direction)
{
    TrackEvalNode* n = nodes;
    for (CSequenceBaseTrack* t = first; t != nullptr; t = t->m_nextSibling) {
        if ((t->m_type >= SEQTRACK_REAL && t->m_type <= SEQTRACK_STRING) || !t->IsEnabled())
            continue;
        TrackEvalNode* node = n;
        if (n != nullptr)
            n = n->next;  // an invisible track still takes its node
        if (!t->IsVisible() || node == nullptr)
            continue;
        TrackPathScope trackScope(t);
        if (t->m_type == SEQTRACK_CLIPMASK_MASK || t->m_type == SEQTRACK_CLIPMASK_SUBJECT)
            continue;
        WorldScope world;
        world.PreMultiply(node->matrix);
        switch (t->m_type) {
        case SEQTRACK_GRAPHIC: DrawGraphicTrack(cx, t, node, sequence, head); break;
        case SEQTRACK_SEQUENCE: DrawNestedSequence(cx, t, node, sequence, head, previous); break;
        case SEQTRACK_INSTANCE: DrawInstanceTrack(cx, t, sequence, head); break;
        case SEQTRACK_CLIPMASK: DrawClipMask(cx, t, node, sequence, head, previous, direction); break;
        case SEQTRACK_TEXT: DrawTextTrack(cx, t, node, sequence, head); break;
        default: break;
        }
        if (t->m_type != SEQTRACK_SEQUENCE && t->m_type != SEQTRACK_CLIPMASK)
            DrawTracks(cx, node->firstChild, t->m_childrenHead, sequence, head, previous, direction);
    }
}

} // namespace

void Layer_DrawSequenceElement(CLayer* layer, CLayerSequenceElement* e)
{
    CSequenceInstance* inst = g_SequenceManager.GetInstance(e->instanceIndex);
    if (inst == nullptr || inst->evalRoot == nullptr)
        return;
    CSequence* sequence = g_SequenceManager.GetSequence(inst->sequenceIndex);
    if (sequence == nullptr)
        return;
    WorldScope world;
    float m[16];
    Identity(m);
    if (e->x != 0 || e->y != 0 || e->angle != 0 || e->xScale != 1 || e->yScale != 1) {
        float s[16], r[16];
        Identity(s);
        s[0] = e->xScale;
        s[5] = e->yScale;
        Matrix_RotationZ(r, e->angle);
        Matrix_Multiply(m, s, r);
        m[12] = e->x;
        m[13] = e->y;
    }
    if (sequence->m_xorigin != 0 || sequence->m_yorigin != 0) {
        float o[16];
        Identity(o);
        o[12] = -sequence->m_xorigin;
        o[13] = -sequence->m_yorigin;
        Matrix_Multiply(m, o, m);
    }
    world.PreMultiply(m);
    const DrawContext cx{layer, e, inst};
    TrackPathScope scope(sequence);
    DrawTracks(cx, inst->evalRoot, sequence->m_tracksHead, sequence, inst->headPosition, inst->previousHeadPosition,
               inst->headDirection);
}
