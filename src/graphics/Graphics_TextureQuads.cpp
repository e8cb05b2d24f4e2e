/*
 * Draws textures and texture page entries as textured quads written into the graphics batch. Each
 * draw resolves a texture record, either by id through the loader (`ReadyRecord`) or by entry
 * (`EntryRecord`). It then places four corners with `Corners`, derives texture coordinates from
 * the record's texel sizes, and writes 24-byte vertices with `WriteQuad` or directly. Depth, hook
 * alpha, per-corner colours, the tiling cull rectangle and the tiling switch all come from
 * `g_TextureQuadHooks`, read on every draw. A draw returns false only when it cannot get a record
 * (or, for tiling, has no usable step); a failed batch allocation silently drops geometry but
 * still returns true.
 */
#include "graphics/Graphics_TextureQuads.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/TexturesM.h"

namespace {

// Primitive kinds and vertex layout passed to `GR_Batch_Alloc`. Each layout-24 vertex is 24 bytes,
// which is why every write below steps by 24.
constexpr int kTriangleList = 4;
constexpr int kTriangleFan = 6;
constexpr int kLayout24 = 24;

float DefaultDepth()
{
    return 0.0f;
}

float DefaultAlpha()
{
    return 1.0f;
}

// Scales alpha to 0..255, clamps, then truncates. For example, 0.999 gives 254.745, which becomes
// 254.
uint32_t AlphaTrunc(float alpha)
{
    float a = alpha * 255.0f;
    a = a < 0.0f ? 0.0f : (a > 255.0f ? 255.0f : a);
    return uint32_t(a);
}

// Same clamp, but `lrint` rounds in the current rounding mode (normally to nearest). For example,
// 0.999 gives 255 here, where `AlphaTrunc` gives 254.
uint32_t AlphaRound(float alpha)
{
    float a = alpha * 255.0f;
    a = a < 0.0f ? 0.0f : (a > 255.0f ? 255.0f : a);
    return uint32_t(std::lrint(a));
}

// Keeps the low 24 colour bits and puts alpha in the top byte, the same for all four corners. For
// example, 0x12FF8040 with alpha 0.5 gives 0x7FFF8040.
void DefaultQuadColours(uint32_t colour, float alpha, uint32_t out[4])
{
    const uint32_t c = (colour & 0xFFFFFF) | (AlphaTrunc(alpha) << 24);
    out[0] = out[1] = out[2] = out[3] = c;
}

// Culls tiled entries against the whole render target from the origin.
void DefaultCullRect(float* left, float* top, float* right, float* bottom)
{
    *left = 0.0f;
    *top = 0.0f;
    *right = float(GR_TargetWidth());
    *bottom = float(GR_TargetHeight());
}

// Tiling stays enabled unless a replaced hook returns true.
bool DefaultTilingOff()
{
    return false;
}

// `WriteQuad` pairs these corner indices with its u/v arrays, so the order must stay TL, TR, BR,
// BL.
struct Quad {
    float x[4], y[4];  // top-left, top-right, bottom-right, bottom-left
};

// Corners relative to (x, y): dx in {-a, ew - a}, dy in {-b, eh - b}, turned
// by angle unless it is below the threshold.
Quad Corners(float x, float y, float a, float b, float ew, float eh, float angle, float threshold)
{
    const float dx[4] = {-a, ew - a, ew - a, -a}, dy[4] = {-b, -b, eh - b, eh - b};
    Quad q;
    // Small angles skip trigonometry, so axis-aligned quads land on exact coordinates. Callers
    // pass threshold 1.0 with angle 0 to force this path.
    if (std::fabs(angle) < threshold) {
        for (int i = 0; i < 4; i++) {
            q.x[i] = x + dx[i];
            q.y[i] = y + dy[i];
        }
        return q;
    }
    // With y pointing down, a positive angle turns counterclockwise on screen. For example, at
    // angle pi/2 the corner dx=ew, dy=0 lands at (x, y - ew).
    const float s = std::sin(angle), c = std::cos(angle);
    for (int i = 0; i < 4; i++) {
        q.x[i] = x + dx[i] * c + dy[i] * s;
        q.y[i] = y - dx[i] * s + dy[i] * c;
    }
    return q;
}

// Two triangles in the standard corner order TL, TR, BR, BR, BL, TL.
void WriteQuad(PlatformTexture* tex, const Quad& q, float u0, float v0, float u1, float v1, const uint32_t c[4])
{
    // If the batch cannot supply six vertices, the quad is dropped.
    auto* p = static_cast<uint8_t*>(GR_Batch_Alloc(kTriangleList, tex, kLayout24, 6));
    if (p == nullptr)
        return;
    const float z = g_TextureQuadHooks.drawDepth();
    const float u[4] = {u0, u1, u1, u0}, v[4] = {v0, v0, v1, v1};
    const int order[6] = {0, 1, 2, 2, 3, 0};
    for (int i = 0; i < 6; i++) {
        const int k = order[i];
        GR_PutVertex24(p + 24 * i, u[k], v[k], c[k], q.x[k], q.y[k], z);
    }
}

// A zero crop size would make `EntryPart` divide by zero and give empty quads. It is raised to 1,
// and this change is written into the entry itself.
void FixCrop(TPageEntry* e)
{
    if (e->cropWidth == 0)
        e->cropWidth = 1;
    if (e->cropHeight == 0)
        e->cropHeight = 1;
}

// Asks the loader to make the texture ready before reading its record. Null means the loader
// reported it unavailable.
CTexture* ReadyRecord(int id)
{
    if (!TextureLoadManager_EnsureTexture(id, false, false, false, true))
        return nullptr;
    return GR_Texture_GetRecord(id);
}

CTexture* EntryRecord(TPageEntry* e)
{
    if (e == nullptr)
        return nullptr;
    return GR_Texture_Get(e->textureId, false, false, false, true);
}

// Converts the entry's page rectangle to texture coordinates. For example, x=64, w=32 with
// `texelWidth` 1/256 gives u0 0.25 and u1 0.375.
void SourceUV(const TPageEntry* e, const CTexture* r, float* u0, float* v0, float* u1, float* v1)
{
    *u0 = float(e->x) * r->texelWidth;
    *v0 = float(e->y) * r->texelHeight;
    *u1 = float(e->x + e->w) * r->texelWidth;
    *v1 = float(e->y + e->h) * r->texelHeight;
}

// Parts of an entry in frame coordinates (DrawPart and DrawGeneral).
bool EntryPart(TPageEntry* e, bool general, const uint32_t colours[4], float left, float top, float width,
               float height, float x, float y, float xs, float ys, float angle)
{
    // `left`, `top`, `width` and `height` are in frame coordinates, where the cropped image starts
    // at (`xOffset`, `yOffset`).
    CTexture* r = EntryRecord(e);
    if (r == nullptr)
        return false;
    FixCrop(e);
    const float s = std::sin(angle), c = std::cos(angle);
    // A part starting in the empty margin is trimmed. The origin is moved along the rotated x axis
    // so the visible pixels stay in place. For example, `xOffset` 4 and left 1 give d=3: width
    // shrinks by 3 and x moves 3*xs at angle 0.
    if (left < float(e->xOffset)) {
        const float d = float(e->xOffset) - left;
        width -= d;
        left = 0.0f;
        x += c * d * xs;
        y += -s * d * xs;
    } else {
        // Otherwise `left` becomes relative to the crop.
        left -= float(e->xOffset);
    }
    // Same trim for the margin above the crop, moving along the rotated y axis.
    if (top < float(e->yOffset)) {
        const float d = float(e->yOffset) - top;
        height -= d;
        top = 0.0f;
        x += s * d * ys;
        y += c * d * ys;
    } else {
        top -= float(e->yOffset);
    }
    // Clips the part to the cropped image.
    if (left + width > float(e->cropWidth))
        width = float(e->cropWidth) - left;
    if (top + height > float(e->cropHeight))
        height = float(e->cropHeight) - top;
    // Nothing visible is not a failure, so it still returns true.
    if (width <= 0.0f || height <= 0.0f)
        return true;
    // Maps crop pixels to page pixels when the stored image is scaled. For example, w=16 with
    // `cropWidth` 32 gives rx 0.5.
    const float rx = float(e->w) / float(e->cropWidth), ry = float(e->h) / float(e->cropHeight);
    const float u0 = (float(e->x) + left * rx) * r->texelWidth, v0 = (float(e->y) + top * ry) * r->texelHeight;
    const float u1 = u0 + width * rx * r->texelWidth, v1 = v0 + height * ry * r->texelHeight;
    // The general form uses a finer threshold than the other draws.
    const Quad q = Corners(x, y, 0.0f, 0.0f, width * xs, height * ys, angle, general ? 0.0001f : 0.001f);
    if (general) {
        WriteQuad(r->platform, q, u0, v0, u1, v1, colours);
        return true;
    }
    // The other diagonal: TL, TR, BL and TR, BR, BL.
    auto* p = static_cast<uint8_t*>(GR_Batch_Alloc(kTriangleList, r->platform, kLayout24, 6));
    if (p == nullptr)
        return true;
    const float z = g_TextureQuadHooks.drawDepth();
    const float u[4] = {u0, u1, u1, u0}, v[4] = {v0, v0, v1, v1};
    const int order[6] = {0, 1, 3, 1, 2, 3};
    for (int i = 0; i < 6; i++) {
        const int k = order[i];
        GR_PutVertex24(p + 24 * i, u[k], v[k], colours[k], q.x[k], q.y[k], z);
    }
    return true;
}

// The greatest value congruent to start modulo step that lies below bound.
long StartBelow(long start, float bound, long step)
{
    // Worked examples: start 10, bound 100, step 32 gives below 99, m 25, result 74. Start 10,
    // bound 5 gives (4 - 10) % 32 = -6, lifted to 26, result -22.
    const long below = long(std::ceil(bound)) - 1;
    long m = (below - start) % step;
    // C++ `%` truncates toward zero, so a negative difference yields a negative remainder. Adding
    // `step` brings it into 0..step-1.
    if (m < 0)
        m += step;
    return below - m;
}

}  // namespace

// Replacing a member here changes every draw in this file from the next call on.
TextureQuadHooks g_TextureQuadHooks = {DefaultDepth, DefaultAlpha, DefaultQuadColours, DefaultCullRect,
                                       DefaultTilingOff};

// Draws the whole texture unscaled and unrotated, tinted white at the hook alpha. The u and v
// ranges run to width and height times the texel sizes.
bool GR_Texture_Draw(int id, float x, float y)
{
    CTexture* r = ReadyRecord(id);
    if (r == nullptr)
        return false;
    const uint32_t white = 0xFFFFFF | (AlphaTrunc(g_TextureQuadHooks.drawAlpha()) << 24);
    const uint32_t c[4] = {white, white, white, white};
    const Quad q = Corners(x, y, 0.0f, 0.0f, float(r->width), float(r->height), 0.0f, 1.0f);
    WriteQuad(r->platform, q, 0.0f, 0.0f, float(r->width) * r->texelWidth, float(r->height) * r->texelHeight, c);
    return true;
}

// Places the cropped image at its offset inside the frame and stretches the page rectangle to the
// crop size.
bool TPageEntry_Draw(TPageEntry* e, float x, float y)
{
    CTexture* r = EntryRecord(e);
    if (r == nullptr)
        return false;
    FixCrop(e);
    const uint32_t white = 0xFFFFFF | (AlphaTrunc(g_TextureQuadHooks.drawAlpha()) << 24);
    const uint32_t c[4] = {white, white, white, white};
    float u0, v0, u1, v1;
    SourceUV(e, r, &u0, &v0, &u1, &v1);
    const Quad q = Corners(x + float(e->xOffset), y + float(e->yOffset), 0.0f, 0.0f, float(e->cropWidth),
                           float(e->cropHeight), 0.0f, 1.0f);
    WriteQuad(r->platform, q, u0, v0, u1, v1, c);
    return true;
}

// (`xo`, `yo`) is the pivot in unscaled texture pixels; scaling and rotation happen about (x, y).
bool GR_Texture_DrawExt(int id, uint32_t colour, float xo, float yo, float x, float y, float xs, float ys, float angle,
                        float alpha)
{
    CTexture* r = ReadyRecord(id);
    if (r == nullptr)
        return false;
    // A texture with no size is turned into an 8×8 record with texel size 1/8, so its full
    // coordinate range is 0..1. This change persists in the record.
    if (r->width == 0 || r->height == 0) {
        r->width = r->height = 8;
        r->texelWidth = r->texelHeight = 0.125f;
        r->textureWidth = r->textureHeight = 8;
    }
    const uint32_t one = (colour & 0xFFFFFF) | (AlphaTrunc(alpha) << 24);
    const uint32_t c[4] = {one, one, one, one};
    const Quad q = Corners(x, y, xo * xs, yo * ys, float(r->width) * xs, float(r->height) * ys, angle, 0.001f);
    WriteQuad(r->platform, q, 0.0f, 0.0f, float(r->width) * r->texelWidth, float(r->height) * r->texelHeight, c);
    return true;
}

// The pivot is measured from the crop's corner. For example, `xo` 16, `xOffset` 4 and xs 2 give
// a=24.
bool TPageEntry_DrawExt(TPageEntry* e, uint32_t colour, float xo, float yo, float x, float y, float xs, float ys,
                        float angle, float alpha)
{
    CTexture* r = EntryRecord(e);
    if (r == nullptr)
        return false;
    FixCrop(e);
    uint32_t c[4];
    g_TextureQuadHooks.quadColours(colour, alpha, c);
    float u0, v0, u1, v1;
    SourceUV(e, r, &u0, &v0, &u1, &v1);
    const Quad q = Corners(x, y, (xo - float(e->xOffset)) * xs, (yo - float(e->yOffset)) * ys,
                           float(e->cropWidth) * xs, float(e->cropHeight) * ys, angle, 0.001f);
    WriteQuad(r->platform, q, u0, v0, u1, v1, c);
    return true;
}

// `left`, `top`, `width` and `height` are texture pixels and are not clipped to the texture's
// size.
bool GR_Texture_DrawPart(int id, uint32_t colour, float left, float top, float width, float height, float x, float y,
                         float xs, float ys, float angle, float alpha)
{
    CTexture* r = ReadyRecord(id);
    if (r == nullptr)
        return false;
    const uint32_t one = (colour & 0xFFFFFF) | (AlphaTrunc(alpha) << 24);
    const uint32_t c[4] = {one, one, one, one};
    const Quad q = Corners(x, y, 0.0f, 0.0f, width * xs, height * ys, angle, 0.001f);
    WriteQuad(r->platform, q, left * r->texelWidth, top * r->texelHeight, (left + width) * r->texelWidth,
              (top + height) * r->texelHeight, c);
    return true;
}

// Uses the hook's corner colours and the alternate diagonal of `EntryPart`.
bool TPageEntry_DrawPart(TPageEntry* e, uint32_t colour, float left, float top, float width, float height, float x,
                         float y, float xs, float ys, float angle, float alpha)
{
    uint32_t c[4];
    g_TextureQuadHooks.quadColours(colour, alpha, c);
    return EntryPart(e, false, c, left, top, width, height, x, y, xs, ys, angle);
}

// c1 to c4 colour the TL, TR, BR and BL corners; the alpha is truncated. The entry form below
// rounds alpha instead.
bool GR_Texture_DrawGeneral(int id, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left, float top,
                            float width, float height, float x, float y, float xs, float ys, float angle, float alpha)
{
    CTexture* r = ReadyRecord(id);
    if (r == nullptr)
        return false;
    const uint32_t a = AlphaTrunc(alpha) << 24;
    const uint32_t c[4] = {(c1 & 0xFFFFFF) | a, (c2 & 0xFFFFFF) | a, (c3 & 0xFFFFFF) | a, (c4 & 0xFFFFFF) | a};
    const Quad q = Corners(x, y, 0.0f, 0.0f, width * xs, height * ys, angle, 0.0001f);
    WriteQuad(r->platform, q, left * r->texelWidth, top * r->texelHeight, (left + width) * r->texelWidth,
              (top + height) * r->texelHeight, c);
    return true;
}

bool TPageEntry_DrawGeneral(TPageEntry* e, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left, float top,
                            float width, float height, float x, float y, float xs, float ys, float angle, float alpha)
{
    const uint32_t a = AlphaRound(alpha) << 24;
    const uint32_t c[4] = {(c1 & 0xFFFFFF) | a, (c2 & 0xFFFFFF) | a, (c3 & 0xFFFFFF) | a, (c4 & 0xFFFFFF) | a};
    return EntryPart(e, true, c, left, top, width, height, x, y, xs, ys, angle);
}

// Tile steps are the scaled size truncated to whole pixels. A scale that makes a tile smaller than
// one pixel returns false.
bool GR_Texture_DrawTiled(int id, bool horizontal, bool vertical, uint32_t colour, float xo, float yo, float x,
                          float y, float xs, float ys, float viewX, float viewY, float viewWidth, float viewHeight,
                          float alpha)
{
    CTexture* r = ReadyRecord(id);
    if (r == nullptr)
        return false;
    const long tw = long(float(r->width) * xs), th = long(float(r->height) * ys);
    if (tw <= 0 || th <= 0)
        return false;
    const uint32_t c = (colour & 0xFFFFFF) | (AlphaRound(alpha) << 24);
    const float uw = float(r->width) * r->texelWidth, vh = float(r->height) * r->texelHeight;
    const float z = g_TextureQuadHooks.drawDepth();
    // When tiling horizontally, x is rounded and then pulled back to the first tile position left
    // of `viewX`. Without horizontal tiling, x0 is not tested against the view.
    long x0 = std::lrint(x);
    if (horizontal)
        x0 = StartBelow(x0, viewX, tw);
    // Columns form the outer loop and rows the inner. Each tile takes its own four-vertex
    // allocation.
    for (;;) {
        long y0 = std::lrint(y);
        if (vertical)
            y0 = StartBelow(y0, viewY, th);
        // Without vertical tiling a single row is attempted, but it is still skipped if y0 is at
        // or beyond the view's bottom.
        while (y0 < viewY + viewHeight) {
            auto* p = static_cast<uint8_t*>(GR_Batch_Alloc(kTriangleFan, r->platform, kLayout24, 4));
            if (p != nullptr) {
                // Corners shift by the scaled pivot, so the pivot point of each tile sits on the
                // grid position.
                const float l = float(x0) - xo * xs, rgt = float(x0) + float(r->width) * xs - xo * xs;
                const float t = float(y0) - yo * ys, b = float(y0) + float(r->height) * ys - yo * ys;
                GR_PutVertex24(p, 0.0f, 0.0f, c, l, t, z);
                GR_PutVertex24(p + 24, uw, 0.0f, c, rgt, t, z);
                GR_PutVertex24(p + 48, uw, vh, c, rgt, b, z);
                GR_PutVertex24(p + 72, 0.0f, vh, c, l, b, z);
            }
            if (!vertical)
                break;
            y0 += th;
        }
        if (!horizontal)
            break;
        x0 += tw;
        if (!(x0 < viewX + viewWidth))
            break;
    }
    return true;
}

bool TPageEntry_DrawTiled(TPageEntry* e, bool horizontal, bool vertical, uint32_t colour, float xo, float yo, float x,
                          float y, float xs, float ys, float alpha)
{
    if (e == nullptr)
        return false;
    // Tile steps use the whole part of each scale's magnitude. For example, xs 0.5 becomes 0,
    // which returns false.
    const long ix = std::labs(long(xs)), iy = std::labs(long(ys));
    if (ix == 0 || iy == 0)
        return false;
    const float stepX = float(e->frameWidth) * float(ix), stepY = float(e->frameHeight) * float(iy);
    // With tiling switched off by the hook, this falls back to one unrotated `DrawExt`.
    if (g_TextureQuadHooks.tilingOff())
        horizontal = vertical = false;
    if (!horizontal && !vertical)
        return TPageEntry_DrawExt(e, colour, xo, yo, x, y, xs, ys, 0.0f, alpha);
    // An entry without a frame size has no step to tile by.
    if ((horizontal && stepX <= 0.0f) || (vertical && stepY <= 0.0f))
        return false;
    CTexture* r = EntryRecord(e);
    if (r == nullptr)
        return false;
    FixCrop(e);
    float left, top, right, bottom;
    g_TextureQuadHooks.viewCullRect(&left, &top, &right, &bottom);
    long cols = 1, rows = 1;
    if (horizontal) {
        // `fmod` keeps the sign of x - left, and subtracting one step puts the start at or before
        // the left edge. For example, left 0, step 32 and x 70 give -26. A width of 640 then gives
        // cols = int(671/32 + 2) = 22, reaching 678.
        x = std::fmod(x - left, stepX) + left - stepX;
        cols = long((stepX - 1.0f + (right - left)) / stepX + 2.0f);
    }
    if (vertical) {
        y = std::fmod(y - top, stepY) + top - stepY;
        rows = long((stepY - 1.0f + (bottom - top)) / stepY + 2.0f);
    }
    // A degenerate cull rectangle can make no tiles; this is not a failure.
    if (cols <= 0 || rows <= 0)
        return true;
    uint32_t c[4];
    g_TextureQuadHooks.quadColours(colour, alpha, c);
    float u0, v0, u1, v1;
    SourceUV(e, r, &u0, &v0, &u1, &v1);
    const float z = g_TextureQuadHooks.drawDepth();
    const float w = float(e->cropWidth) * xs, h = float(e->cropHeight) * ys;
    // Tiles are split into allocations of this many tiles. For example, a 1000-vertex batch gives
    // 165 tiles per allocation.
    const long chunkTiles = (GR_Batch_MaxVertices() / 6) - 1;
    long remaining = rows * cols, tile = 0;
    while (remaining > 0) {
        const long n = remaining < chunkTiles ? remaining : chunkTiles;
        auto* p = static_cast<uint8_t*>(GR_Batch_Alloc(kTriangleList, r->platform, kLayout24, int(n * 6)));
        // Tiles not yet written are dropped, but the call still returns true.
        if (p == nullptr)
            return true;
        // `tile` runs row-major across all chunks, so the grid position continues where the
        // previous allocation stopped.
        for (long k = 0; k < n; k++, tile++) {
            const long row = tile / cols, col = tile % cols;
            // The crop offset is scaled by the integer scale, matching the step.
            const float l = x + float(e->xOffset) * float(ix) + float(col) * stepX;
            const float t = y + float(e->yOffset) * float(iy) + float(row) * stepY;
            uint8_t* q = p + 24 * 6 * k;
            // Corner colours land bottom-left, top-left, top-right, bottom-right, in `c[0]` to
            // `c[3]` order.
            GR_PutVertex24(q + 0, u0, v1, c[0], l, t + h, z);
            GR_PutVertex24(q + 24, u0, v0, c[1], l, t, z);
            GR_PutVertex24(q + 48, u1, v0, c[2], l + w, t, z);
            GR_PutVertex24(q + 72, u1, v0, c[2], l + w, t, z);
            GR_PutVertex24(q + 96, u1, v1, c[3], l + w, t + h, z);
            GR_PutVertex24(q + 120, u0, v1, c[0], l, t + h, z);
        }
        remaining -= n;
    }
    return true;
}

// Corners come in TL, TR, BR, BL order and take the whole page rectangle. The entry's offsets and
// crop are not used.
bool GR_Texture_DrawPos(TPageEntry* e, uint32_t colour, float x1, float y1, float x2, float y2, float x3, float y3,
                        float x4, float y4, float alpha)
{
    CTexture* r = EntryRecord(e);
    if (r == nullptr)
        return false;
    uint32_t c[4];
    g_TextureQuadHooks.quadColours(colour, alpha, c);
    float u0, v0, u1, v1;
    SourceUV(e, r, &u0, &v0, &u1, &v1);
    const Quad q = {{x1, x2, x3, x4}, {y1, y2, y3, y4}};
    WriteQuad(r->platform, q, u0, v0, u1, v1, c);
    return true;
}

// `corners` holds x,y pairs in TL, TR, BR, BL order; the caller supplies the platform texture and
// texture coordinates directly.
void GR_Texture_CopyQuad(PlatformTexture* texture, const uint32_t colours[4], const float corners[8], float u0,
                         float v0, float u1, float v1)
{
    const Quad q = {{corners[0], corners[2], corners[4], corners[6]}, {corners[1], corners[3], corners[5], corners[7]}};
    WriteQuad(texture, q, u0, v0, u1, v1, colours);
}

// Stretches the whole texture to `width` × `height` with no rotation or pivot.
bool GR_Texture_DrawStretchedColour(int id, uint32_t colour, float x, float y, float width, float height, float alpha)
{
    CTexture* r = ReadyRecord(id);
    if (r == nullptr)
        return false;
    const uint32_t one = (colour & 0xFFFFFF) | (AlphaTrunc(alpha) << 24);
    const uint32_t c[4] = {one, one, one, one};
    const Quad q = Corners(x, y, 0.0f, 0.0f, width, height, 0.0f, 1.0f);
    WriteQuad(r->platform, q, 0.0f, 0.0f, float(r->width) * r->texelWidth, float(r->height) * r->texelHeight, c);
    return true;
}
