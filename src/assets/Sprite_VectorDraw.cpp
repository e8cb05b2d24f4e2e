// Vector sprite drawing: the shape renderer and the frame renderer with its
// stencil clipping.
#include "assets/Sprite_VectorDraw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "assets/Sprite_Class.h"
#include "foundation/Support_Console.h"
#include "graphics/Function_Graphics.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_Shader.h"
#include "graphics/Graphics_TextureQuads.h"
#include "graphics/Graphics_TextureTable.h"

namespace {

// Converts the degrees taken by Rotate into the radians that std::sin and std::cos expect.
constexpr float kRadians = 3.14159265358979f / 180.0f;
// Sampler addressing values handed to SetAddressing: wrap for tiled bitmaps and clamp for
// gradients and other bitmaps.
constexpr uint32_t kAddressWrap = 0, kAddressClamp = 1;

// The transformed points of the set being drawn: fill vertices, fill
// fringes, line vertices, line fringes (pairs of floats).
float s_fill[2 * kVectorMaxPoints];
// Filled in parallel with s_fill by Fringe: pair i here is fill point i pushed out by its fringe
// offset, so the fill's fringe indices can address both arrays with the same i.
float s_fillFringe[2 * kVectorMaxPoints];
float s_line[2 * kVectorMaxPoints];
float s_lineFringe[2 * kVectorMaxPoints];

// A translation by (x, y) for row vectors; Apply reads the offset from m[12] and m[13].
VectorMatrix Translate(float x, float y)
{
    VectorMatrix m;
    m.Set(1, 0, x, 0, 1, y);
    return m;
}

VectorMatrix Scale(float x, float y)
{
    VectorMatrix m;
    m.Set(x, 0, 0, 0, y, 0);
    return m;
}

// As sprites turn: x' = x cos + y sin, y' = -x sin + y cos.
VectorMatrix Rotate(float degrees)
{
    const float a = degrees * kRadians, s = std::sin(a), c = std::cos(a);
    VectorMatrix m;
    m.Set(c, s, 0, -s, c, 0);
    return m;
}

// Row vector times matrix, using only the 2D part: x' = m0 x + m4 y + m12 and y' = m1 x + m5 y +
// m13; z and w are ignored.
void Apply(const VectorMatrix& m, float x, float y, float* ox, float* oy)
{
    *ox = m.m[0] * x + m.m[4] * y + m.m[12];
    *oy = m.m[1] * x + m.m[5] * y + m.m[13];
}

int32_t Clamp255(int32_t v)
{
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Packs four 0..255 channels with c[0] in the lowest byte; for example {255, 0, 0, 128} becomes
// 0x800000FF.
uint32_t Word(const int32_t c[4])
{
    return uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
}

// What one object's colours and fringes need.
struct ObjectColours {
    // k and f come from the frame's colour and its zero-alpha fringe colour; m, p and q come from
    // the display object's words and fringeAdd.
    VectorColour k, f;          // caller colour and fringe colour
    int32_t m[4], p[4], q[4];   // multiply, add, fringe add
};

// Channel i of the style word (bits 8i..8i+7) is scaled by the caller colour, then by the
// multiply, then offset by the add, and clamped; for example s = 255, k = 255, m = 256, p = 0
// gives (255*255)>>8 = 254, then 254*256>>8 = 254.
void SolidColours(const ObjectColours& oc, uint32_t style, uint32_t* inner, uint32_t* outer)
{
    int32_t in[4], out[4];
    for (int i = 0; i < 4; i++) {
        const int32_t s = int32_t((style >> (8 * i)) & 0xFF);
        in[i] = Clamp255((((s * oc.k.c[i]) >> 8) * oc.m[i] >> 8) + oc.p[i]);
        out[i] = Clamp255((((s * oc.f.c[i]) >> 8) * oc.m[i] >> 8) + oc.q[i]);
    }
    *inner = Word(in);
    *outer = Word(out);
}

// With no style word, because the texture supplies the colour, each channel is m*k/256 + add,
// clamped; for example m = 256, k = 200, p = 0 gives 200.
void TexturedColours(const ObjectColours& oc, uint32_t* inner, uint32_t* outer)
{
    int32_t in[4], out[4];
    for (int i = 0; i < 4; i++) {
        in[i] = Clamp255(oc.m[i] * oc.k.c[i] / 256 + oc.p[i]);
        out[i] = Clamp255(oc.m[i] * oc.f.c[i] / 256 + oc.q[i]);
    }
    *inner = Word(in);
    *outer = Word(out);
}

// How the vertices of a fill carry their texture: none (16-byte vertices),
// one texel for every vertex, or coordinates from the stored point through
// a matrix.
struct FillMode {
    // Null unless textured; an untextured fill draws with GR_WhiteTexture instead.
    PlatformTexture* texture = nullptr;
    bool textured = false;
    bool byMatrix = false;
    VectorMatrix uv;
    // The fixed texel used for every vertex when textured but not byMatrix, as in solid fills
    // under a shader.
    float tu = 0, tv = 0;
};

// Streams vertices into batch memory: each Begin reserves count vertices (24 bytes when textured,
// 16 otherwise), and the caller must then Put exactly that many before the next Begin.
struct Writer {
    const FillMode& mode;
    float z;
    uint8_t* p = nullptr;

    bool Begin(int count)
    {
        p = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleList, mode.textured ? mode.texture : GR_WhiteTexture,
                                                 mode.textured ? 24 : 16, count));
        return p != nullptr;
    }
    // A vertex at (x, y) whose stored point is (sx, sy).
    void Put(float x, float y, float sx, float sy, uint32_t colour)
    {
        // Untextured layout: x, y and z floats, then the packed colour word.
        if (!mode.textured) {
            std::memcpy(p + 0, &x, 4);
            std::memcpy(p + 4, &y, 4);
            std::memcpy(p + 8, &z, 4);
            std::memcpy(p + 12, &colour, 4);
            p += 16;
            return;
        }
        // With byMatrix the texture coordinates come from the untransformed stored point, so the
        // texture follows the shape through any object transform.
        float u = mode.tu, v = mode.tv;
        if (mode.byMatrix)
            Apply(mode.uv, sx, sy, &u, &v);
        GR_PutVertex24(p, u, v, colour, x, y, z);
        p += 24;
    }
};

// Every index of the array below limit.
bool IndicesBelow(const std::vector<uint16_t>& indices, size_t limit)
{
    // True for an empty array, so callers check the size of index arrays separately.
    return std::all_of(indices.begin(), indices.end(), [limit](uint16_t i) { return i < limit; });
}

// Points into scratch through the 2D part of m; false (with the line once)
// when there are too many.
bool Transform(const std::vector<float>& points, const VectorMatrix& m, float* out, const char* tooMany)
{
    // An odd trailing float is ignored; more than kVectorMaxPoints pairs would overrun the scratch
    // arrays, so the message is printed once per call and nothing is written.
    const size_t n = points.size() / 2;
    if (n > size_t(kVectorMaxPoints)) {
        g_pConsole->Output("%s\n", tooMany);
        return false;
    }
    for (size_t i = 0; i < n; i++)
        Apply(m, points[2 * i], points[2 * i + 1], &out[2 * i], &out[2 * i + 1]);
    return true;
}

// Fringe points: each transformed point moved by its offset times the
// fringe scale through the matrix without its translation.
bool Fringe(const std::vector<float>& offsets, const float* base, size_t basePoints, const VectorMatrix& m,
            float scale, float* out)
{
    // Only the first min(n, basePoints) pairs are written, leaving later entries stale, so callers
    // test fringe indices against that smaller count. The translation is left out because base is
    // already translated.
    const size_t n = offsets.size() / 2;
    if (n > size_t(kVectorMaxPoints)) {
        g_pConsole->Output("%s\n", "Vector subshape has too many aa verts!!");
        return false;
    }
    for (size_t i = 0; i < n && i < basePoints; i++) {
        const float ox = offsets[2 * i] * scale, oy = offsets[2 * i + 1] * scale;
        out[2 * i] = base[2 * i] + m.m[0] * ox + m.m[4] * oy;
        out[2 * i + 1] = base[2 * i + 1] + m.m[1] * ox + m.m[5] * oy;
    }
    return true;
}

// Triangles (index triples) of transformed points; src the stored points.
void DrawTriangles(const FillMode& mode, const float* t, const std::vector<float>& src,
                   const std::vector<uint16_t>& triangles, uint32_t colour)
{
    // Splits the list into runs of whole triangles that fit one batch; for example a limit of 1000
    // vertices gives runs of 333 triangles (999 vertices). A failed allocation drops the rest, and
    // the indices are not checked here, so callers must run IndicesBelow first.
    const size_t count = triangles.size() / 3;
    const size_t run = size_t(GR_Batch_MaxVertices() / 3);
    Writer w{mode, g_TextureQuadHooks.drawDepth()};
    for (size_t start = 0; start < count; start += run) {
        const size_t n = std::min(run, count - start);
        if (!w.Begin(int(n * 3)))
            return;
        for (size_t k = (start * 3); k < (start + n) * 3; k++) {
            const size_t i = triangles[k];
            w.Put(t[2 * i], t[2 * i + 1], src[2 * i], src[2 * i + 1], colour);
        }
    }
}

// Fringe edges (index pairs): the quad between the inner points i, j and
// the fringe points i', j' as (i, j, i') and (i', j, j').
void DrawFringes(const FillMode& mode, const float* t, const float* f, const std::vector<float>& src,
                 const std::vector<float>& offsets, float scale, const std::vector<uint16_t>& edges, uint32_t inner,
                 uint32_t outer)
{
    const size_t count = edges.size() / 2;
    // Six vertices per edge, so each run holds a sixth of the batch limit.
    const size_t run = size_t(GR_Batch_MaxVertices() / 6);
    Writer w{mode, g_TextureQuadHooks.drawDepth()};
    // Inner vertices use the transformed point and its stored point; outer vertices use the fringe
    // point and the stored point plus offset*scale. Because m is linear, that stored position maps
    // exactly to the fringe point, keeping the texture aligned.
    auto inside = [&](size_t i) { w.Put(t[2 * i], t[2 * i + 1], src[2 * i], src[2 * i + 1], inner); };
    auto outside = [&](size_t i) {
        w.Put(f[2 * i], f[2 * i + 1], src[2 * i] + offsets[2 * i] * scale, src[2 * i + 1] + offsets[2 * i + 1] * scale,
              outer);
    };
    for (size_t start = 0; start < count; start += run) {
        const size_t n = std::min(run, count - start);
        if (!w.Begin(int(n * 6)))
            return;
        for (size_t e = start; e < start + n; e++) {
            const size_t i = edges[2 * e], j = edges[2 * e + 1];
            inside(i);
            inside(j);
            outside(i);
            outside(j);
            inside(j);
            outside(j);
        }
    }
}

// The texture of the sprite's frame entry n, or null.
CTexture* EntryTexture(const CSprite* sprite, int32_t n, const TPageEntry** entry)
{
    *entry = n >= 0 && size_t(n) < sprite->frames.size() ? sprite->frames[size_t(n)] : nullptr;
    // A frame index outside the sprite's frames gives no entry, and a texture record without a
    // platform texture counts as absent.
    if (*entry == nullptr)
        return nullptr;
    CTexture* r = GR_Texture_Get((*entry)->textureId, false, false, false, true);
    return r != nullptr && r->platform != nullptr ? r : nullptr;
}

CTexture* IdTexture(int32_t id)
{
    // Negative ids mean no texture; otherwise the texture is loaded if needed before its record is
    // read.
    if (id < 0 || !TextureLoadManager_EnsureTexture(id, false, false, false, true))
        return nullptr;
    CTexture* r = GR_Texture_GetRecord(id);
    return r != nullptr && r->platform != nullptr ? r : nullptr;
}

// Changes sampler 0 for both axes; DrawVectorFrame restores the values it saved once the whole
// frame is drawn.
void SetAddressing(uint32_t mode)
{
    g_RenderStateManager.SetSamplerState(0, SS_AddressU, mode);
    g_RenderStateManager.SetSamplerState(0, SS_AddressV, mode);
}

// The fill mode of a gradient or bitmap style; false when the fill is not
// drawn, and *stop when nothing more of the sub-shape is.
bool TextureFill(const CSprite* sprite, const VectorItem* items, size_t itemCount, const VectorFillStyle& style,
                 const VectorMatrix& gradient, FillMode* mode, bool* stop)
{
    // Set before any early return; when false is returned the caller never draws with this copy of
    // the mode.
    mode->textured = true;
    mode->byMatrix = true;
    const TPageEntry* e = nullptr;
    // Type 2 takes the gradient path; DrawShape calls this only for types 2 and 3, so type 3
    // reaches the bitmap path below.
    if (style.type == 2) {
        CTexture* r = nullptr;
        // A missing ramp texture only skips this fill, while a missing frame entry for the
        // gradient also sets stop, ending the sub-shape.
        if (style.gradientIndex < 0) {
            r = IdTexture(style.rampTexture);
            if (r == nullptr)
                return false;
            mode->uv = VectorMatrix_Multiply(style.matrix, gradient);
        } else {
            r = EntryTexture(sprite, style.gradientIndex, &e);
            if (r == nullptr) {
                *stop = true;
                return false;
            }
            const float tw = r->texelWidth, th = r->texelHeight;
            // Style matrix, then the frame's gradient matrix, then scale by the entry size less
            // one in texels, then offset to the entry on its page. For example, x = 64, w = 257
            // and a texel width of 1/1024 map gradient 0..1 to 0.0625..0.3125.
            mode->uv = VectorMatrix_Multiply(
                VectorMatrix_Multiply(VectorMatrix_Multiply(style.matrix, gradient),
                                      Scale(float(e->w - 1) * tw, float(e->h - 1) * th)),
                Translate(float(e->x) * tw, float(e->y) * th));
        }
        mode->texture = r->platform;
        // Clamped so that coordinates beyond the ends repeat the edge texels instead of wrapping.
        SetAddressing(kAddressClamp);
        return true;
    }
    // A bitmap fill.
    if (style.itemIndex < 0 || size_t(style.itemIndex) >= itemCount)
        return false;
    const VectorItem& bitmap = items[style.itemIndex];
    if (bitmap.type != 2)
        return false;
    // A negative page index means a whole texture by id; scaling by texel size turns the style's
    // pixel coordinates into texture coordinates.
    if (bitmap.pageIndex < 0) {
        CTexture* r = IdTexture(bitmap.textureId);
        if (r == nullptr)
            return false;
        mode->texture = r->platform;
        mode->uv = VectorMatrix_Multiply(style.matrix, Scale(r->texelWidth, r->texelHeight));
    } else {
        CTexture* r = EntryTexture(sprite, bitmap.pageIndex, &e);
        if (r == nullptr) {
            *stop = true;
            return false;
        }
        // The max(1, ...) guards keep empty entries from dividing by zero. Expanded, u = (p*w/fw +
        // x)*tw, so page offset x lands on texel x; for example, when w equals fw, u = (p + x)*tw.
        const float w = std::max<float>(1.0f, e->w), h = std::max<float>(1.0f, e->h);
        const float fw = std::max<float>(1.0f, e->cropWidth), fh = std::max<float>(1.0f, e->cropHeight);
        mode->texture = r->platform;
        mode->uv = VectorMatrix_Multiply(
            VectorMatrix_Multiply(style.matrix, Translate(float(e->x) * fw / w, float(e->y) * fh / h)),
            Scale(r->texelWidth * w / fw, r->texelHeight * h / fh));
    }
    // Bitmap modes 0 and 2 wrap and every other value clamps.
    SetAddressing(style.bitmapMode == 0 || style.bitmapMode == 2 ? kAddressWrap : kAddressClamp);
    return true;
}

// The set's lines, in the mode of solid fills.
void DrawLines(const VectorPolygonSet& set, const VectorSubShape& sub, const FillMode& solid,
               const VectorMatrix& m, const ObjectColours& oc, bool antialias, float scale)
{
    // header[2] selects the line style; a negative or out-of-range style, or fewer than three
    // indices, draws no lines.
    const int32_t style = set.header[2];
    if (style < 0 || size_t(style) >= sub.lines.size() || set.indices[4].size() < 3)
        return;
    const size_t n = set.points[3].size() / 2;
    // Lines always use the solid mode, so a textured fill never textures them, and the too-many
    // message matches the one for fills.
    if (!Transform(set.points[3], m, s_line, "Vector subshape has too many verts!!") ||
        !IndicesBelow(set.indices[4], n))
        return;
    uint32_t inner, outer;
    SolidColours(oc, sub.lines[size_t(style)], &inner, &outer);
    if (antialias && !set.points[8].empty() && !set.indices[7].empty()) {
        const size_t fn = std::min(n, set.points[8].size() / 2);
        // When the fringe points cannot be made, the line body is skipped as well; an out-of-range
        // fringe index drops only the fringes.
        if (!Fringe(set.points[8], s_line, n, m, scale, s_lineFringe))
            return;
        if (IndicesBelow(set.indices[7], fn))
            DrawFringes(solid, s_line, s_lineFringe, set.points[3], set.points[8], scale, set.indices[7], inner,
                        outer);
    }
    // Drawn after the fringes, so the solid body lies over their inner edge.
    DrawTriangles(solid, s_line, set.points[3], set.indices[4], inner);
}

// Every sub-shape of a shape item.
void DrawShape(const CSprite* sprite, const VectorItem& item, const VectorItem* items, size_t itemCount,
               bool antialias, const FillMode& solid, const VectorMatrix& gradient, float scale,
               const VectorMatrix& m, const ObjectColours& oc)
{
    for (const VectorSubShape& sub : item.subShapes) {
        for (const VectorPolygonSet& set : sub.sets) {
            // header[1] is the fill index; a negative index skips the whole set, including its
            // lines, as do failed transforms and bad indices below.
            const int32_t fillIndex = set.header[1];
            if (fillIndex < 0 || set.indices[2].size() < 3)
                continue;
            const size_t n = set.points[0].size() / 2;
            if (!Transform(set.points[0], m, s_fill, "Vector subshape has too many verts!!"))
                continue;
            // An index past the points skips the set.
            if (!IndicesBelow(set.indices[2], n))
                continue;
            bool fringes = antialias && !set.points[6].empty() && !set.indices[5].empty();
            if (fringes) {
                if (!Fringe(set.points[6], s_fill, n, m, scale, s_fillFringe))
                    continue;
                // Fringes are dropped, but the fill is still drawn, when any fringe index reaches
                // past the points that Fringe computed.
                fringes = IndicesBelow(set.indices[5], std::min(n, set.points[6].size() / 2));
            }
            // An index past the sub-shape's fills leaves style null: no fill is drawn, but the
            // set's lines still are.
            const VectorFillStyle* style =
                size_t(fillIndex) < sub.fills.size() ? &sub.fills[size_t(fillIndex)] : nullptr;
            // A copy, so a gradient or bitmap set cannot change the solid mode used for lines and
            // later sets.
            FillMode mode = solid;
            uint32_t inner = 0, outer = 0;
            bool draw = false, stop = false;
            if (style != nullptr && style->type == 1) {
                SolidColours(oc, style->colour, &inner, &outer);
                draw = true;
            } else if (style != nullptr && (style->type == 2 || style->type == 3)) {
                draw = TextureFill(sprite, items, itemCount, *style, gradient, &mode, &stop);
                TexturedColours(oc, &inner, &outer);
            }
            // Breaks only this sub-shape's loop over sets, so its remaining sets and this set's
            // lines are skipped; the next sub-shape is still drawn.
            if (stop)
                break;
            if (draw) {
                if (fringes)
                    DrawFringes(mode, s_fill, s_fillFringe, set.points[0], set.points[6], scale, set.indices[5],
                                inner, outer);
                DrawTriangles(mode, s_fill, set.points[0], set.indices[2], inner);
            }
            // Runs whether or not the fill was drawn.
            DrawLines(set, sub, solid, m, oc, antialias, scale);
        }
    }
}

// The fringe scale: one screen pixel in the shape's units, times the level.
float FringeScale(const VectorMatrix& combined)
{
    // Maps the shape's origin and its unit x and y points to the screen, divides by w (0 is taken
    // as 1) and scales by the viewport size. Half of the longer clip-space step is then the number
    // of pixels per shape unit.
    VectorMatrix world, view, projection;
    GR_Core_GetMatrix(MATRIX_WORLD, world.m);
    GR_Core_GetMatrix(MATRIX_VIEW, view.m);
    GR_Core_GetMatrix(MATRIX_PROJECTION, projection.m);
    const VectorMatrix all =
        VectorMatrix_Multiply(VectorMatrix_Multiply(VectorMatrix_Multiply(combined, world), view), projection);
    int vx, vy, vw, vh;
    GR_Core_GetViewport(&vx, &vy, &vw, &vh);
    float sx[3], sy[3];
    const float px[3] = {0, 1, 0}, py[3] = {0, 0, 1};
    for (int i = 0; i < 3; i++) {
        const float* m = all.m;
        const float x = px[i] * m[0] + py[i] * m[4] + m[12];
        const float y = px[i] * m[1] + py[i] * m[5] + m[13];
        float w = px[i] * m[3] + py[i] * m[7] + m[15];
        if (w == 0.0f)
            w = 1.0f;
        sx[i] = x / w * float(vw);
        sy[i] = y / w * float(vh);
    }
    const float d1 = std::hypot(sx[1] - sx[0], sy[1] - sy[0]), d2 = std::hypot(sx[2] - sx[0], sy[2] - sy[0]);
    // For example, a unit step of 0.01 in clip space with an 800-pixel viewport gives 8, so t = 4
    // and the scale is 0.25 units per pixel times the level; when t is not positive, 1 is used
    // instead.
    const float t = std::max(d1, d2) / 2.0f;
    return (t > 0.0f ? 1.0f / t : 1.0f) * GraphicsBuiltins_VectorAntialiasLevel();
}

} // namespace

// A full 4 x 4 row-major product r[i][j] = sum over k of a[i][k] * b[k][j]; order matters, since
// Translate then Scale also scales the translation.
VectorMatrix VectorMatrix_Multiply(const VectorMatrix& a, const VectorMatrix& b)
{
    VectorMatrix r;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            float s = 0.0f;
            for (int k = 0; k < 4; k++)
                s += a.m[i * 4 + k] * b.m[k * 4 + j];
            r.m[i * 4 + j] = s;
        }
    return r;
}

void VectorShape_DrawObject(const CSprite* sprite, const VectorDisplayObject& object, const VectorMatrix& objectMatrix,
                            const VectorMatrix& gradientMatrix, const VectorColour& colour,
                            const VectorColour& fringeColour, bool antialias)
{
    // An object whose words[0] is 0 is skipped, and words[1] must name an item of type 1 (a
    // shape).
    if (sprite->vector == nullptr || object.words[0] == 0)
        return;
    const std::vector<VectorItem>& items = sprite->vector->items;
    const int32_t index = object.words[1];
    if (index < 0 || size_t(index) >= items.size() || items[size_t(index)].type != 1)
        return;
    // The display object's own matrix applies first, then the frame's placement.
    const VectorMatrix combined = VectorMatrix_Multiply(object.matrix, objectMatrix);
    const float scale = antialias ? FringeScale(combined) : 1.0f;
    // Under a game shader solid fills carry a texture (the first frame's
    // top-left texel) so that the shader has one to sample.
    FillMode solid;
    if (Shader_CurrentIndex() >= 0) {
        const TPageEntry* e = nullptr;
        // Without a first frame entry the solid fills stay untextured, even under a shader.
        if (CTexture* r = EntryTexture(sprite, 0, &e)) {
            solid.textured = true;
            solid.texture = r->platform;
            solid.tu = float(e->x) * r->texelWidth;
            solid.tv = float(e->y) * r->texelHeight;
        }
    }
    ObjectColours oc;
    oc.k = colour;
    oc.f = fringeColour;
    // Words 4..7 hold the per-channel multiply and words 8..11 the add; the fringe add comes from
    // fringeAdd.
    for (int i = 0; i < 4; i++) {
        oc.m[i] = object.words[4 + i];
        oc.p[i] = object.words[8 + i];
        oc.q[i] = int32_t(object.fringeAdd[i]);
    }
    DrawShape(sprite, items[size_t(index)], items.data(), items.size(), antialias, solid, gradientMatrix, scale,
              combined, oc);
}

// ---- the frame renderer --------------------------------------------------------------------------

namespace {

// Stencil compare and pass values in the form the render-state manager takes them.
constexpr uint32_t kCompareAlways = 8, kCompareEqual = 3;
constexpr uint32_t kPassKeep = 1, kPassIncrement = 7, kPassDecrement = 8;

// Every sampler and render state this renderer changes, read before drawing and written back at
// the end.
struct SavedStates {
    uint32_t addressU, addressV, ref, enable, func, pass, colourWrite, depthWrite;
};

// Draws only into the stencil: every pixel passes and is incremented or decremented, while colour
// and depth writes are off.
void StencilWrite(uint32_t pass)
{
    g_RenderStateManager.SetRenderState(RS_StencilFunc, kCompareAlways);
    g_RenderStateManager.SetRenderState(RS_StencilPass, pass);
    g_RenderStateManager.SetRenderState(RS_ColourWriteEnable, 0);
    g_RenderStateManager.SetRenderState(RS_ZWriteEnable, 0);
}

// Draws only where the stencil equals ref, the count of active clippers, so only inside all of
// them, with the saved colour and depth writes.
void StencilTest(uint32_t ref, const SavedStates& saved)
{
    g_RenderStateManager.SetRenderState(RS_StencilRef, ref);
    g_RenderStateManager.SetRenderState(RS_StencilFunc, kCompareEqual);
    g_RenderStateManager.SetRenderState(RS_StencilPass, kPassKeep);
    g_RenderStateManager.SetRenderState(RS_ColourWriteEnable, saved.colourWrite);
    g_RenderStateManager.SetRenderState(RS_ZWriteEnable, saved.depthWrite);
}

} // namespace

void CSprite::DrawVectorFrame(int32_t frame, uint32_t colour, float ox, float oy, float x, float y, float xs,
                              float ys, float angle, float alpha)
{
    if (vector == nullptr || vector->items.empty() || vector->timeline.frames.empty())
        return;
    const std::vector<VectorFrame>& frames = vector->timeline.frames;
    // Frames wrap in both directions; for example, with five frames, frame -1 gives -1 % 5 = -1,
    // then 4.
    int32_t n = frame % int32_t(frames.size());
    if (n < 0)
        n += int32_t(frames.size());
    const std::vector<VectorDisplayObject>& objects = frames[size_t(n)].objects;

    RenderStateManager& rs = g_RenderStateManager;
    const SavedStates saved{rs.GetSamplerState(0, SS_AddressU), rs.GetSamplerState(0, SS_AddressV),
                            rs.GetRenderState(RS_StencilRef),   rs.GetRenderState(RS_StencilEnable),
                            rs.GetRenderState(RS_StencilFunc),  rs.GetRenderState(RS_StencilPass),
                            rs.GetRenderState(RS_ColourWriteEnable), rs.GetRenderState(RS_ZWriteEnable)};

    // Alpha is clamped to 0..255; the fringe colour keeps the RGB but has alpha 0, so fringes fade
    // out.
    float a = alpha * 255.0f;
    a = a < 0.0f ? 0.0f : (a > 255.0f ? 255.0f : a);
    const VectorColour k{{int32_t(colour & 0xFF), int32_t((colour >> 8) & 0xFF), int32_t((colour >> 16) & 0xFF),
                          int32_t(a)}};
    const VectorColour f{{k.c[0], k.c[1], k.c[2], 0}};
    // The origin is first converted into stored units by dividing by 0.05, then everything is
    // scaled by 0.05 times the sprite scale, turned and placed; for example ox = 10 becomes -200
    // units, then -10 after scaling.
    const VectorMatrix objectMatrix = VectorMatrix_Multiply(
        VectorMatrix_Multiply(VectorMatrix_Multiply(Translate(-ox / 0.05f, -oy / 0.05f), Scale(xs * 0.05f, ys * 0.05f)),
                              Rotate(angle)),
        Translate(x, y));
    // Maps a stored coordinate g to g/32768 + 0.5; for example -16384 gives 0 and 16384 gives 1.
    const VectorMatrix gradient = VectorMatrix_Multiply(Scale(1.0f / 32768.0f, 1.0f / 32768.0f), Translate(0.5f, 0.5f));
    const bool aaSwitch = GraphicsBuiltins_VectorAntialias();

    // The active clipping objects, in order: kept between frames so that
    // drawing does not allocate once the longest list has been seen.
    static std::vector<const VectorDisplayObject*> clippers;
    clippers.clear();
    bool allowAA = true;
    for (const VectorDisplayObject& object : objects) {
        if (!clippers.empty()) {
            // Clippers whose depth range ends before this object let go of
            // their stencil, in list order.
            for (size_t i = 0; i < clippers.size();) {
                // A clipper stays while its words[3] is not below this object's words[2].
                // Otherwise it is drawn again with decrement to undo its own increment, erased
                // without advancing i, and the test reference drops to the new count.
                if (clippers[i]->words[3] >= object.words[2]) {
                    i++;
                    continue;
                }
                StencilWrite(kPassDecrement);
                VectorShape_DrawObject(this, *clippers[i], objectMatrix, gradient, k, f, false);
                clippers.erase(clippers.begin() + std::ptrdiff_t(i));
                StencilTest(uint32_t(clippers.size()), saved);
                allowAA = true;
            }
        }
        // A positive words[3] makes the object a clipper: it is drawn into the stencil with
        // increment and without fringes, instead of being drawn as colour.
        const bool clipping = object.words[3] > 0;
        if (clipping) {
            clippers.push_back(&object);
            rs.SetRenderState(RS_StencilEnable, 1);
            StencilWrite(kPassIncrement);
            allowAA = false;
        } else if (clippers.empty()) {
            rs.SetRenderState(RS_StencilEnable, 0);
            allowAA = true;
        }
        VectorShape_DrawObject(this, object, objectMatrix, gradient, k, f, aaSwitch && allowAA);
        // After a clipper is written, later objects pass only where every active clipper covered
        // the pixel; for example, two nested clippers give ref 2.
        if (clipping)
            StencilTest(uint32_t(clippers.size()), saved);
    }
    // Clippers still active at the end are decremented away, undoing their increments before the
    // saved states are restored.
    for (const VectorDisplayObject* clipper : clippers) {
        StencilWrite(kPassDecrement);
        VectorShape_DrawObject(this, *clipper, objectMatrix, gradient, k, f, false);
    }
    rs.SetSamplerState(0, SS_AddressU, saved.addressU);
    rs.SetSamplerState(0, SS_AddressV, saved.addressV);
    rs.SetRenderState(RS_StencilRef, saved.ref);
    rs.SetRenderState(RS_StencilEnable, saved.enable);
    rs.SetRenderState(RS_StencilFunc, saved.func);
    rs.SetRenderState(RS_StencilPass, saved.pass);
    rs.SetRenderState(RS_ColourWriteEnable, saved.colourWrite);
    rs.SetRenderState(RS_ZWriteEnable, saved.depthWrite);
}
