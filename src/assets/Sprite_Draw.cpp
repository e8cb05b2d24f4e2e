// Sprite drawing: frame selection, culling and dispatch to the quad writers.
#include "assets/Sprite_Draw.h"
#include "assets/Skeleton_Sprite.h"

#include <algorithm>
#include <cmath>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "assets/Sprite_NineSlice.h"
#include "foundation/Support_Console.h"
#include "graphics/Graphics_Camera.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_TextureQuads.h"
#include "script/Code_Error.h"
#include "vm/VM_Exec.h"
#include "world/Instance_Class.h"
#include "world/World_Step.h"

// Set by DrawInstance and DrawInstanceSimple just before a skeleton Draw call and reset to null
// right after it, so it is non-null only while that call runs and code reached from it can find
// the instance being drawn.
CInstance* g_SkeletonCurrentInstance = nullptr;

namespace {

// The sprite kinds tested against s->kind: the loader sets 1 for a vector body and 2 for a
// skeleton body. Any other kind takes the texture-page entry or texture id path.
constexpr int32_t kKindVector = 1;
constexpr int32_t kKindSkeleton = 2;
// Degrees to radians, so an angle of 90 becomes about 1.5708.
constexpr float kRadians = 3.14159265358979f / 180.0f;
constexpr uint32_t kWhite = 0xFFFFFFFFu;
// Raised by DrawPart, DrawGeneral, DrawTiled and DrawPos when the sprite has nine-slice drawing
// on.
const char* const kNineSliceError = "This function can't be used to draw sprites that have nine-slice drawing enabled";

// C++ % keeps the sign of the dividend, so with count 4 a frame of -1 gives -1, which is raised to
// 3, and 9 gives 1. count must be above zero, and every caller in this file checks frameCount <= 0
// before wrapping.
int32_t Wrap(int32_t frame, int32_t count)
{
    int32_t n = frame % count;
    return n < 0 ? n + count : n;
}

// The frame of a float index truncated toward zero, wrapped.
int32_t TruncFrame(float frame, int32_t count)
{
    // With 4 frames, 2.7 gives 2 and -1.5 gives -1, which wraps to 3. The floor used by
    // DrawSpriteFrame would turn -1.5 into -2, which wraps to 2.
    return Wrap(int32_t(frame), count);
}

const char* NameOf(const CSprite* s)
{
    // A sprite without a name prints as an empty string, so %s always receives a valid pointer.
    return s->name != nullptr ? s->name : "";
}

void DrawError(const CSprite* s, int number)
{
    // A negative number selects the unnumbered line; DrawSpriteFrame passes -1.
    if (number < 0)
        g_pConsole->Output("Error attempting to draw sprite %s\n", NameOf(s));
    else
        g_pConsole->Output("Error attempting to draw sprite (%d) %s\n", number, NameOf(s));
}

// Whether a circle of radius r around (x, y) is to be drawn: it meets the
// world culling rectangle, culling is off, or the view is not a plain 2D one
// in the layered format.
bool Visible(float x, float y, float r)
{
    if (g_RoomDrawNoCulling)
        return true;
    // The rectangle is refreshed before each test, so the test follows the current view.
    GR_Core_UpdateWorldClipRect();
    const CullRect& c = WorldClipRect;
    // Each inequality allows the centre to lie at most r beyond one edge, so this tests the
    // circle's bounding square against the rectangle. With ymin 0, y = -10 and r = 16, the first
    // holds because 16 >= 10. A circle near a corner can pass when only its square meets the
    // rectangle.
    if (r >= c.ymin - y && r >= y - c.ymax && r >= c.xmin - x && r >= x - c.xmax)
        return true;
    if (!g_WorldLayeredFormat)
        return false;
    const CCamera* camera = g_CM.GetActiveCamera();
    // A missing active camera counts as not visible.
    return camera != nullptr && !camera->Is2D();
}

bool Culled(const CSprite* s, float x, float y, float xScale, float yScale)
{
    // The larger absolute scale is used, so mirrored scales cull like positive ones: a cull radius
    // of 20 with scales -2 and 0.5 gives 40.
    const float r = float(s->cullRadius) * std::max(std::fabs(xScale), std::fabs(yScale));
    return !Visible(x, y, r);
}

// Frame n drawn through the scaled, rotated writers; false when the writer
// failed (the caller prints its own line).
bool DrawExt(CSprite* s, int32_t n, uint32_t colour, float ox, float oy, float x, float y, float xs, float ys,
             float angle, float alpha, bool* entry)
{
    *entry = !s->frames.empty();
    // entry reports which path was taken, so the caller can print the error number that belongs to
    // that path.
    if (*entry) {
        // A negative n becomes a huge size_t and misses the vector like an index past the end. The
        // resulting null entry counts as a failed draw.
        TPageEntry* e = size_t(n) < s->frames.size() ? s->frames[size_t(n)] : nullptr;
        return e != nullptr && TPageEntry_DrawExt(e, colour, ox, oy, x, y, xs, ys, angle * kRadians, alpha);
    }
    // A frame with no texture id passes -1, and the writer's result decides failure. The angle is
    // turned into radians only here, not in the other branch's callers.
    const int id = size_t(n) < s->textureIds.size() ? s->textureIds[size_t(n)] : -1;
    return GR_Texture_DrawExt(id, colour, ox, oy, x, y, xs, ys, angle * kRadians, alpha);
}

// Returns null for any index the frame list does not hold, a negative one included.
TPageEntry* EntryOf(const CSprite* s, int32_t n)
{
    return size_t(n) < s->frames.size() ? s->frames[size_t(n)] : nullptr;
}

// Returns -1 for any index past the texture id list, a negative one included.
int TextureOf(const CSprite* s, int32_t n)
{
    return size_t(n) < s->textureIds.size() ? s->textureIds[size_t(n)] : -1;
}

// The nine-slice frame at a target size (the sprite's size times the
// scales, or a stretch size drawn from the top-left).
void DrawNineSliceFrame(CSprite* s, uint32_t colour, int32_t n, float x, float y, float w, float h, float angle,
                        float alpha, bool ignoreOrigin)
{
    // DrawFrame takes its arguments in a different order: colour, frame, sprite, then the origin
    // flag before the position.
    s->NineSlice()->DrawFrame(colour, n, s, ignoreOrigin, x, y, w, h, angle, alpha);
}

// The unscaled draw of DrawSimple and DrawInstanceSimple; entryError and
// textureError are the numbers of their console lines.
void DrawPlain(CSprite* s, int32_t n, float x, float y, int entryError, int textureError)
{
    if (s->kind == kKindSkeleton)
        return;  // skeleton sprites draw nothing until the skeleton renderer exists
    // Culled at unit scale, the scale this path draws at.
    if (Culled(s, x, y, 1.0f, 1.0f))
        return;
    if (s->kind == kKindVector) {
        // Vector frames draw white at the sprite origin, at unit scale with no rotation and full
        // alpha.
        s->DrawVectorFrame(n, kWhite, float(s->originX), float(s->originY), x, y, 1.0f, 1.0f, 0.0f, 1.0f);
        return;
    }
    if (s->NineSliceOn()) {
        // The nine-slice target is the sprite's own size, so the slices come out unstretched.
        DrawNineSliceFrame(s, kWhite, n, x, y, float(s->width), float(s->height), 0.0f, 1.0f, false);
        return;
    }
    // A sprite with texture-page entries draws through them; otherwise it uses its texture ids.
    // Origin (16, 16) at (100, 50) puts the top-left corner at (84, 34).
    if (!s->frames.empty()) {
        TPageEntry* e = EntryOf(s, n);
        // A missing entry is reported like a writer that fails.
        if (e == nullptr || !TPageEntry_Draw(e, x - float(s->originX), y - float(s->originY)))
            DrawError(s, entryError);
    } else if (!GR_Texture_Draw(TextureOf(s, n), x - float(s->originX), y - float(s->originY))) {
        DrawError(s, textureError);
    }
}

// Frame n of a non-skeleton sprite at a scale and angle, culled, through the
// renderer of its kind; entryError and textureError number the failure
// lines (-1: the unnumbered one).
void DrawCulled(CSprite* s, int32_t n, uint32_t colour, float x, float y, float xs, float ys, float angle,
                float alpha, int entryError, int textureError)
{
    // The cull test comes before the kind dispatch, so it covers vector and nine-slice frames too.
    if (Culled(s, x, y, xs, ys))
        return;
    if (s->kind == kKindVector) {
        s->DrawVectorFrame(n, colour, float(s->originX), float(s->originY), x, y, xs, ys, angle, alpha);
        return;
    }
    if (s->NineSliceOn()) {
        // The target size is the sprite size times the scales: width 32 at xs 2 gives 64. A
        // negative scale passes a negative size on.
        DrawNineSliceFrame(s, colour, n, x, y, float(s->width) * xs, float(s->height) * ys, angle, alpha, false);
        return;
    }
    bool entry = false;
    // entry tells which of the two error numbers applies.
    if (!DrawExt(s, n, colour, float(s->originX), float(s->originY), x, y, xs, ys, angle, alpha, &entry))
        DrawError(s, entry ? entryError : textureError);
}

} // namespace

void DrawSpriteFrame(CSprite* s, uint32_t colour, float frame, float x, float y, float xs, float ys, float angle,
                     float alpha)
{
    const VMProfilerSection section(PROF_SPRITE_DRAW);
    // Nothing is drawn for a null sprite, a sprite with no frames, or a negative frame when the
    // sprite has a sequence.
    if (s == nullptr || s->frameCount <= 0 || (frame < 0.0f && s->sequenceOffset != 0))
        return;
    // Floor and then wrap: with 4 frames and no sequence, -0.5 gives -1 and wraps to 3.
    const int32_t n = Wrap(int32_t(std::floor(frame)), s->frameCount);
    // The skeleton receives the unwrapped float frame. The loader gives skeleton sprites a frame
    // count of 0x7FFFFFFF, so wrapping would change nothing for them anyway.
    if (s->kind == kKindSkeleton) {
        if (s->skeleton != nullptr)
            s->skeleton->Draw(s, colour, frame, x, y, xs, ys, angle, alpha);
        return;
    }
    // -1 for both numbers selects the unnumbered console line.
    DrawCulled(s, n, colour, x, y, xs, ys, angle, alpha, -1, -1);
}

void CSprite::DrawInstance(CInstance* inst)
{
    const VMProfilerSection section(PROF_SPRITE_DRAW);
    if (frameCount <= 0)
        return;
    // Truncation, not floor, so an image index of -0.5 draws frame 0.
    const int32_t n = TruncFrame(inst->i_imageindex, frameCount);
    if (kind == kKindSkeleton) {
        // The instance is published only for the length of the skeleton call and cleared straight
        // after.
        g_SkeletonCurrentInstance = inst;
        if (skeleton != nullptr)
            skeleton->Draw(this, inst->i_imageblend, inst->i_imageindex, inst->i_x, inst->i_y, inst->i_imagescalex,
                           inst->i_imagescaley, inst->i_imageangle, inst->i_imagealpha);
        g_SkeletonCurrentInstance = nullptr;
        return;
    }
    DrawCulled(this, n, inst->i_imageblend, inst->i_x, inst->i_y, inst->i_imagescalex, inst->i_imagescaley,
               inst->i_imageangle, inst->i_imagealpha, 3, 4);
}

void CSprite::DrawSimple(int32_t frame, float x, float y)
{
    const VMProfilerSection section(PROF_SPRITE_DRAW_SIMPLE);
    if (frameCount <= 0)
        return;
    // Error 7 is for the entry path and error 6 for the texture path.
    DrawPlain(this, Wrap(frame, frameCount), x, y, 7, 6);
}

void CSprite::DrawInstanceSimple(CInstance* inst)
{
    const VMProfilerSection section(PROF_SPRITE_DRAW_SIMPLE);
    if (frameCount <= 0)
        return;
    const int32_t n = TruncFrame(inst->i_imageindex, frameCount);
    if (kind == kKindSkeleton) {
        g_SkeletonCurrentInstance = inst;
        if (skeleton != nullptr)
            skeleton->Draw(this, 0xFFFFFF, inst->i_imageindex, inst->i_x, inst->i_y, 1, 1, 0, 1);
        g_SkeletonCurrentInstance = nullptr;
        return;
    }
    DrawPlain(this, n, inst->i_x, inst->i_y, 9, 8);
}

void CSprite::DrawStretched(int32_t frame, uint32_t colour, float x, float y, float w, float h, float alpha)
{
    // !(w > 0) also rejects a NaN size. A zero sprite width or height would divide by zero two
    // lines below.
    if (frameCount <= 0 || kind == kKindSkeleton || !(w > 0.0f) || !(h > 0.0f) || width <= 0 || height <= 0)
        return;
    const int32_t n = Wrap(frame, frameCount);
    // The scales map the sprite onto the box: width 32 stretched to w 64 gives xs 2.
    const float xs = w / float(width), ys = h / float(height);
    if (kind == kKindVector) {
        // Origin (0, 0) puts the frame's top-left corner at (x, y).
        DrawVectorFrame(n, colour, 0.0f, 0.0f, x, y, xs, ys, 0.0f, alpha);
        return;
    }
    if (NineSliceOn()) {
        // Nine-slice takes the box size itself and ignores the origin.
        DrawNineSliceFrame(this, colour, n, x, y, w, h, 0.0f, alpha, true);
        return;
    }
    bool entry = false;
    if (!DrawExt(this, n, colour, 0.0f, 0.0f, x, y, xs, ys, 0.0f, alpha, &entry))
        DrawError(this, entry ? 10 : 11);
}

void CSprite::DrawPart(int32_t frame, uint32_t colour, float left, float top, float w, float h, float x, float y,
                       float xs, float ys, float alpha)
{
    // Vector and skeleton sprites return silently. There is no cull test in this method, and the
    // part is always drawn unrotated.
    if (frameCount <= 0 || kind == kKindVector || kind == kKindSkeleton)
        return;
    if (NineSliceOn()) {
        RaiseRuntimeErrorText(kNineSliceError);
        return;
    }
    const int32_t n = Wrap(frame, frameCount);
    if (!frames.empty()) {
        TPageEntry* e = EntryOf(this, n);
        if (e == nullptr || !TPageEntry_DrawPart(e, colour, left, top, w, h, x, y, xs, ys, 0.0f, alpha))
            DrawError(this, 12);
    } else if (!GR_Texture_DrawPart(TextureOf(this, n), colour, left, top, w, h, x, y, xs, ys, 0.0f, alpha)) {
        DrawError(this, 13);
    }
}

void CSprite::DrawGeneral(int32_t frame, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left, float top,
                          float w, float h, float x, float y, float xs, float ys, float angle, float alpha)
{
    if (frameCount <= 0 || kind == kKindVector || kind == kKindSkeleton)
        return;
    // The circle around the rotated, scaled part: k may be negative, which
    // puts the centre on the side the mirrored part is drawn.
    const float a = angle * kRadians, sn = std::sin(a), cs = std::cos(a), k = std::max(xs, ys);
    const float d = std::sqrt(w * w + h * h);
    // With angle 0, xs = ys = 2, w 10 and h 20, k is 2. The centre is then (x + 10, y + 20), d is
    // about 22.36, and the circle radius below is about 22.36.
    const float cx = x + k * (cs * w / 2 + sn * h / 2), cy = y - k * (sn * w / 2 - cs * h / 2);
    // The cull test runs before the nine-slice check, so a culled nine-slice sprite raises no
    // error.
    if (!Visible(cx, cy, d * std::fabs(k) / 2))
        return;
    if (NineSliceOn()) {
        RaiseRuntimeErrorText(kNineSliceError);
        return;
    }
    const int32_t n = Wrap(frame, frameCount);
    if (!frames.empty()) {
        TPageEntry* e = EntryOf(this, n);
        // The angle goes to the writer in radians (a). Error 14 is for the entry path and error 15
        // for the texture path.
        if (e == nullptr || !TPageEntry_DrawGeneral(e, c1, c2, c3, c4, left, top, w, h, x, y, xs, ys, a, alpha))
            DrawError(this, 14);
    } else if (!GR_Texture_DrawGeneral(TextureOf(this, n), c1, c2, c3, c4, left, top, w, h, x, y, xs, ys, a,
                                       alpha)) {
        DrawError(this, 15);
    }
}

void CSprite::DrawTiled(int32_t frame, uint32_t colour, bool horizontal, bool vertical, float x, float y, float xs,
                        float ys, const float area[4], float alpha)
{
    if (frameCount <= 0 || kind == kKindSkeleton)
        return;
    const int32_t n = Wrap(frame, frameCount);
    // Vector sprites go to the vector tiler before the nine-slice check.
    if (kind == kKindVector) {
        DrawVectorTiled(n, colour, horizontal, vertical, x, y, xs, ys, area, alpha);
        return;
    }
    if (NineSliceOn()) {
        RaiseRuntimeErrorText(kNineSliceError);
        return;
    }
    const float ox = float(originX), oy = float(originY);
    if (!frames.empty()) {
        TPageEntry* e = EntryOf(this, n);
        // The area rectangle reaches only the texture path and the vector tiler, not
        // TPageEntry_DrawTiled.
        if (e == nullptr || !TPageEntry_DrawTiled(e, horizontal, vertical, colour, ox, oy, x, y, xs, ys, alpha))
            DrawError(this, 16);
    } else if (!GR_Texture_DrawTiled(TextureOf(this, n), horizontal, vertical, colour, ox, oy, x, y, xs, ys, area[0],
                                     area[1], area[2], area[3], alpha)) {
        DrawError(this, 17);
    }
}

void CSprite::DrawPos(int32_t frame, uint32_t colour, float x1, float y1, float x2, float y2, float x3, float y3,
                      float x4, float y4, float alpha)
{
    if (frameCount <= 0)
        return;
    if (NineSliceOn()) {
        RaiseRuntimeErrorText(kNineSliceError);
        return;
    }
    // Only texture-page entries can draw to four corners. A sprite that has only texture ids draws
    // nothing here and prints no error.
    if (frames.empty())
        return;
    TPageEntry* e = EntryOf(this, Wrap(frame, frameCount));
    // The corners are passed straight through with no culling. A missing entry or a failed write
    // prints error 5.
    if (e == nullptr || !GR_Texture_DrawPos(e, colour, x1, y1, x2, y2, x3, y3, x4, y4, alpha))
        DrawError(this, 5);
}

void CSprite::DrawVectorTiled(int32_t frame, uint32_t colour, bool horizontal, bool vertical, float x, float y,
                              float xs, float ys, const float area[4], float alpha)
{
    // A zero scale would give a zero tile size, and the modulo below would divide by it.
    if (xs == 0.0f || ys == 0.0f)
        return;
    // The tile size is the absolute scaled sprite size: width 32 at xs -2 gives cw 64.
    const float cw = std::fabs(xs) * float(width), ch = std::fabs(ys) * float(height);
    if (!(cw > 0.0f) || !(ch > 0.0f))
        return;
    float ox = float(originX) * xs, oy = float(originY) * ys;
    // A mirrored axis shifts the origin offset by one tile: originX 16 at xs -2 gives -32 + 64 =
    // 32.
    if (xs < 0.0f)
        ox += cw;
    if (ys < 0.0f)
        oy += ch;
    const float left = horizontal ? area[0] : 0.0f, top = vertical ? area[1] : 0.0f;
    // The start offset brought into [0, tile size) on both axes; an axis that
    // does not tile keeps an area start of 0.
    auto Into = [](float e, float size) {
        // A value inside [0, size) passes unchanged. For size 64, -10 becomes 54 and 130 becomes
        // 2. The math runs in double before the result is narrowed back.
        return (e < 0.0f || e >= size) ? float(std::fmod(std::fmod(double(e), size) + size, size)) : e;
    };
    float e = Into(x - left - ox, cw), f = Into(y - top - oy, ch);
    // The offset is pulled into (-cw, 0], so the first tile starts at or before the area's left
    // edge: 54 with cw 64 becomes -10.
    if (e > 0.0f)
        e -= cw;
    if (f > 0.0f)
        f -= ch;
    // area[2] and area[3] serve as the extents. One extra tile covers the partial tiles at both
    // ends: a 200-wide area with cw 64 gives ceil(3.125) + 1 = 5 columns.
    const int32_t cols = horizontal ? int32_t(std::ceil(area[2] / cw)) + 1 : 1;
    const int32_t rows = vertical ? int32_t(std::ceil(area[3] / ch)) + 1 : 1;
    for (int32_t i = 0; i < rows; i++)
        for (int32_t j = 0; j < cols; j++)
            DrawVectorFrame(frame, colour, float(originX), float(originY), left + ox + e + float(j) * cw,
                            top + oy + f + float(i) * ch, xs, ys, 0.0f, alpha);
}

void Sprite_InstallDrawHooks()
{
    // Sprite ids that resolve to no sprite are skipped without drawing.
    g_RoomDrawHooks.drawInstanceSprite = [](CInstance* inst) {
        CSprite* s = GetSprite(inst->i_spriteindex);
        if (s == nullptr)
            return;
        // An instance flagged IF_PLAIN_TRANSFORM takes the unscaled, unrotated, uncoloured path.
        if ((inst->m_instFlags & IF_PLAIN_TRANSFORM) != 0)
            s->DrawInstanceSimple(inst);
        else
            s->DrawInstance(inst);
    };
    // Returns false only when the id resolves to no sprite; otherwise it draws frame 0 unscaled at
    // (x, y) and returns true.
    g_RoomDrawHooks.drawCursor = [](int32_t sprite, float x, float y) {
        CSprite* s = GetSprite(sprite);
        if (s == nullptr)
            return false;
        s->DrawSimple(0, x, y);
        return true;
    };
}
