// Primitive drawing (see Graphics_Primitives.h).
#include "graphics/Graphics_Primitives.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "script/Code_Error.h"

// GR_Primitive_Begin turns a texture value other than -1 into a platform texture through its
// ensure function; while ensure is null, every such value raises the error.
PrimitiveTextureHooks g_PrimitiveTextureHooks;

namespace {

// Added to each x and y of outline-style primitives, and by Nudge to a whole-numbered right or
// bottom edge.
constexpr float kOffset = 0.01f;  // the primitive offset 1.0 x 0.01
// GR_Primitive_End needs no more than this to fill one list; BuilderAppend drops any later vertex
// without notice.
constexpr int kMaxBuilderVertices = 1001;

// Kept in 4..64 and a multiple of 4 by GR_SetCirclePrecision, so the quarters in
// GR_Draw_RoundRectCore come out whole.
int s_precision = 24;
// Entries 0..s_precision are filled; 65 entries hold the largest precision, 64, whose last entry
// repeats the first at angle 2π.
float s_cos[65], s_sin[65];

// Vertex layout 24, in the same byte order that GR_PutVertex24 writes.
struct VertexTexColourPos {
    float u, v;
    uint32_t colour;
    float x, y, z;
};
static_assert(sizeof(VertexTexColourPos) == 24);
// Vertex layout 16.
struct VertexPosColour {
    float x, y, z;
    uint32_t colour;
};
static_assert(sizeof(VertexPosColour) == 16);

// A kind of 0 means no open list, so GR_Primitive_End then finds no primitives and draws nothing.
struct PrimitiveBuilder {
    int kind = 0;
    PlatformTexture* texture = nullptr;
    int count = 0;
    VertexTexColourPos vertices[kMaxBuilderVertices];
};
PrimitiveBuilder s_builder;

inline uint32_t WithAlpha(uint32_t colour)
{
    return GR_ColourWithAlpha(colour, GR_DrawAlpha);
}

// Both allocation helpers draw with GR_WhiteTexture. A null result, when the device is not ready,
// means the caller must write nothing.
inline VertexPosColour* Alloc16(int type, int count)
{
    return static_cast<VertexPosColour*>(GR_Batch_Alloc(type, GR_WhiteTexture, 16, count));
}

inline VertexTexColourPos* Alloc24(int type, int count)
{
    return static_cast<VertexTexColourPos*>(GR_Batch_Alloc(type, GR_WhiteTexture, 24, count));
}

inline void Put16(VertexPosColour* v, float x, float y, uint32_t colour)
{
    *v = {x, y, GR_DrawDepth, colour};
}

inline void Put24(VertexTexColourPos* v, float x, float y, uint32_t colour)
{
    *v = {0.0f, 0.0f, colour, x, y, GR_DrawDepth};
}

// A whole-numbered edge moves right by 0.01 (10.0 becomes 10.01); 10.5 stays as it is.
inline float Nudge(float v)
{
    return v == std::floor(v) ? v + kOffset : v;
}

// Entry k holds the angle 2πk/precision. At precision 24, k = 6 is π/2 (cos about 0, sin 1) and k
// = 24 comes back to entry 0.
void BuildTables()
{
    for (int k = 0; k <= s_precision; k++) {
        const float a = float(2 * k) * 3.1415927f / float(s_precision);
        s_cos[k] = std::cos(a);
        s_sin[k] = std::sin(a);
    }
}

// The filled rectangle rule: +1.0 on the far edges, normalised, nudged.
void FilledRect(uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float x1, float y1, float x2, float y2)
{
    // Normalising before the +1.0 keeps a reversed rectangle the same as its
    // ordered twin (adding first would lose a column on the left).
    const float left = std::min(x1, x2), top = std::min(y1, y2);
    const float right = Nudge(std::max(x1, x2) + 1.0f), bottom = Nudge(std::max(y1, y2) + 1.0f);
    // A fan of five vertices gives three triangles. The last one (v0, v3, v4 = v0) has no area, so
    // the fifth vertex only closes the loop.
    VertexTexColourPos* v = Alloc24(PT_TriangleFan, 5);
    if (v == nullptr)
        return;
    Put24(v + 0, left, top, c1);
    Put24(v + 1, right, top, c2);
    Put24(v + 2, right, bottom, c3);
    Put24(v + 3, left, bottom, c4);
    Put24(v + 4, left, top, c1);
}

void OutlineRect(uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float x1, float y1, float x2, float y2)
{
    // The offset is added before normalising, so both edges move by 0.01. Nudge then only changes
    // an edge whose offset value lands on a whole number.
    x1 += kOffset;
    y1 += kOffset;
    x2 += kOffset;
    y2 += kOffset;
    const float left = std::min(x1, x2), top = std::min(y1, y2);
    const float right = Nudge(std::max(x1, x2)), bottom = Nudge(std::max(y1, y2));
    // A line strip of five vertices, the last repeating the first, closes the outline. Each of the
    // two allocations is tried even when the other one fails.
    VertexTexColourPos* v = Alloc24(PT_LineStrip, 5);
    if (v != nullptr) {
        Put24(v + 0, left, top, c1);
        Put24(v + 1, right, top, c2);
        Put24(v + 2, right, bottom, c3);
        Put24(v + 3, left, bottom, c4);
        Put24(v + 4, left, top, c1);
    }
    // The corners as points, so corner pixels are always set.
    VertexTexColourPos* p = Alloc24(PT_PointList, 4);
    if (p != nullptr) {
        Put24(p + 0, left, top, c1);
        Put24(p + 1, right, top, c2);
        Put24(p + 2, right, bottom, c3);
        Put24(p + 3, left, bottom, c4);
    }
}

void LineWidthFan(uint32_t c1, uint32_t c2, float x1, float y1, float x2, float y2, float width)
{
    // A zero-length line has no direction and would divide by zero below, so it draws nothing.
    const float L = std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
    if (L == 0.0f)
        return;
    const float p1x = x1 + kOffset, p1y = y1 + kOffset, p2x = x2 + kOffset, p2y = y2 + kOffset;
    const float h = width / 2.0f;
    // (-ox, oy) is perpendicular to the line and half the width long. For (0,0)-(10,0) with width
    // 4: L = 10, ox = 0, oy = 2, giving a quad 2 above and 2 below the line.
    const float ox = (p2y - p1y) * h / L, oy = (p2x - p1x) * h / L;
    // A fan of four corners draws the quad as two triangles.
    VertexPosColour* v = Alloc16(PT_TriangleFan, 4);
    if (v == nullptr)
        return;
    Put16(v + 0, p1x - ox, p1y + oy, c1);
    Put16(v + 1, p2x - ox, p2y + oy, c2);
    Put16(v + 2, p2x + ox, p2y - oy, c2);
    Put16(v + 3, p1x + ox, p1y - oy, c1);
}

}  // namespace

// Without this the tables are all zero and every circle collapses to its centre, so it must run
// before any circle or ellipse is drawn.
bool GR_Primitives_Init()
{
    s_precision = 24;
    BuildTables();
    return true;
}

void GR_Draw_PointColour(uint32_t colour, float x, float y)
{
    VertexPosColour* v = Alloc16(PT_PointList, 1);
    if (v != nullptr)
        Put16(v, x + kOffset, y + kOffset, colour);
}

void GR_Draw_Point(float x, float y)
{
    GR_Draw_PointColour(GR_DrawColour, x, y);
}

void GR_Draw_LineColour(uint32_t c1, uint32_t c2, float x1, float y1, float x2, float y2)
{
    VertexPosColour* v = Alloc16(PT_LineList, 2);
    if (v == nullptr)
        return;
    Put16(v + 0, x1 + kOffset, y1 + kOffset, c1);
    Put16(v + 1, x2 + kOffset, y2 + kOffset, c2);
}

void GR_Draw_Line(float x1, float y1, float x2, float y2)
{
    GR_Draw_LineColour(GR_DrawColour, GR_DrawColour, x1, y1, x2, y2);
}

void GR_Draw_LineWidth(float x1, float y1, float x2, float y2, float width)
{
    LineWidthFan(GR_DrawColour, GR_DrawColour, x1, y1, x2, y2, width);
}

void GR_Draw_LineWidthColour(uint32_t c1, uint32_t c2, float x1, float y1, float x2, float y2, float width)
{
    LineWidthFan(c1, c2, x1, y1, x2, y2, width);
}

void GR_Draw_TriangleColour(uint32_t c1, uint32_t c2, uint32_t c3, bool outline, float x1, float y1, float x2,
                            float y2, float x3, float y3)
{
    x1 += kOffset, y1 += kOffset, x2 += kOffset, y2 += kOffset, x3 += kOffset, y3 += kOffset;
    // An outline is a line strip that repeats the first corner; a filled triangle is a single
    // triangle-list entry.
    VertexTexColourPos* v = Alloc24(outline ? PT_LineStrip : PT_TriangleList, outline ? 4 : 3);
    if (v == nullptr)
        return;
    Put24(v + 0, x1, y1, c1);
    Put24(v + 1, x2, y2, c2);
    Put24(v + 2, x3, y3, c3);
    if (outline)
        Put24(v + 3, x1, y1, c1);
}

void GR_Draw_Triangle(bool outline, float x1, float y1, float x2, float y2, float x3, float y3)
{
    const uint32_t c = GR_DrawColour;
    GR_Draw_TriangleColour(c, c, c, outline, x1, y1, x2, y2, x3, y3);
}

void GR_Draw_RectangleColour(uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, bool outline, float x1, float y1,
                             float x2, float y2)
{
    // Outline and filled rectangles follow different coverage rules: the 0.01 offset for outlines,
    // +1.0 on the far edges for filled ones.
    if (outline)
        OutlineRect(c1, c2, c3, c4, x1, y1, x2, y2);
    else
        FilledRect(c1, c2, c3, c4, x1, y1, x2, y2);
}

void GR_Draw_Rectangle(bool outline, float x1, float y1, float x2, float y2)
{
    const uint32_t c = GR_DrawColour;
    GR_Draw_RectangleColour(c, c, c, c, outline, x1, y1, x2, y2);
}

void GR_Draw_RoundRectCore(uint32_t centre, uint32_t edge, bool outline, float x1, float y1, float x2, float y2,
                           float rx, float ry)
{
    // The shape is a centre vertex, four arcs of q + 1 rim points each, and a closing point: 1 +
    // (n + 4) + 1 = n + 6. At precision 24 that is q = 6 and 30 vertices.
    const int n = s_precision, q = n / 4;
    const float W = std::fabs(x2 - x1), H = std::fabs(y2 - y1);
    // The corner ellipse is clipped to the rectangle, so a radius larger than the rectangle gives
    // a full ellipse.
    const float cw = std::min(W, rx), ch = std::min(H, ry);
    const float cx = (x1 + x2) / 2, cy = (y1 + y2) / 2;
    // dx and dy place each corner ellipse's centre inward from the rectangle's middle, so
    // neighbouring arcs meet through straight edges.
    const float dx = W / 2 - cw / 2, dy = H / 2 - ch / 2;
    VertexTexColourPos* v = Alloc24(outline ? PT_LineStrip : PT_TriangleFan, n + 6);
    if (v == nullptr)
        return;
    Put24(v, cx, cy, centre);
    int i = 1;
    auto arc = [&](int from, int to, float sx, float sy) {
        for (int k = from; k <= to; k++)
            Put24(v + i++, s_cos[k] * cw / 2 + cx + sx * dx, s_sin[k] * ch / 2 + cy + sy * dy, edge);
    };
    // Each arc ends on the angle where the next one starts, but with a different corner offset, so
    // the joining segment is a straight side.
    arc(0, q, 1, 1);
    arc(q, 2 * q, -1, 1);
    arc(2 * q, 3 * q, -1, -1);
    arc(3 * q, n, 1, -1);
    // The closing vertex repeats the first rim point, which seals the fan or the outline.
    v[i] = v[1];
    // For an outline the centre is replaced by the first rim point, so the strip never draws a
    // spoke from the centre; its first segment then has zero length.
    if (outline)
        v[0] = v[1];
}

void GR_Draw_RoundRectColour(uint32_t centre, uint32_t edge, bool outline, float x1, float y1, float x2, float y2,
                             float rx, float ry)
{
    // Rounded rectangles are normalised and nudged but get neither the +1.0 nor the 0.01 offset.
    const float left = std::min(x1, x2), top = std::min(y1, y2);
    const float right = Nudge(std::max(x1, x2)), bottom = Nudge(std::max(y1, y2));
    GR_Draw_RoundRectCore(centre, edge, outline, left, top, right, bottom, rx, ry);
}

void GR_Draw_RoundRect(bool outline, float x1, float y1, float x2, float y2, float rx, float ry)
{
    GR_Draw_RoundRectColour(GR_DrawColour, GR_DrawColour, outline, x1, y1, x2, y2, rx, ry);
}

void GR_Draw_EllipseCore(uint32_t centre, uint32_t rim, bool outline, float x1, float y1, float x2, float y2)
{
    const int n = s_precision;
    const float cx = (x1 + x2) / 2, cy = (y1 + y2) / 2;
    const float rx = std::fabs(x1 - x2) / 2, ry = std::fabs(y1 - y2) / 2;
    if (outline) {
        // The outline uses n + 1 points. Table entry n equals entry 0, which closes the loop.
        VertexPosColour* v = Alloc16(PT_LineStrip, n + 1);
        if (v == nullptr)
            return;
        for (int k = 0; k <= n; k++)
            Put16(v + k, s_cos[k] * rx + cx, s_sin[k] * ry + cy, rim);
        return;
    }
    // Each step is its own wedge of centre, rim k and rim k + 1, so precision 24 takes 72
    // vertices. Ellipses get no 0.01 offset.
    VertexPosColour* v = Alloc16(PT_TriangleList, 3 * n);
    if (v == nullptr)
        return;
    for (int k = 0; k < n; k++) {
        Put16(v + 3 * k, cx, cy, centre);
        Put16(v + 3 * k + 1, s_cos[k] * rx + cx, s_sin[k] * ry + cy, rim);
        Put16(v + 3 * k + 2, s_cos[k + 1] * rx + cx, s_sin[k + 1] * ry + cy, rim);
    }
}

void GR_Draw_Circle(bool outline, float x, float y, float r)
{
    // A circle is the ellipse of its bounding square.
    GR_Draw_EllipseCore(GR_DrawColour, GR_DrawColour, outline, x - r, y - r, x + r, y + r);
}

void GR_Draw_CircleColour(uint32_t c1, uint32_t c2, bool outline, float x, float y, float r)
{
    GR_Draw_EllipseCore(c1, c2, outline, x - r, y - r, x + r, y + r);
}

void GR_Draw_Ellipse(bool outline, float x1, float y1, float x2, float y2)
{
    GR_Draw_EllipseCore(GR_DrawColour, GR_DrawColour, outline, x1, y1, x2, y2);
}

void GR_Draw_EllipseColour(uint32_t c1, uint32_t c2, bool outline, float x1, float y1, float x2, float y2)
{
    GR_Draw_EllipseCore(c1, c2, outline, x1, y1, x2, y2);
}

void GR_SetCirclePrecision(int precision)
{
    // Out-of-range values are clamped, and values in range are rounded down to a multiple of 4: 30
    // becomes 28 and 7 becomes 4.
    if (precision < 4)
        s_precision = 4;
    else if (precision > 64)
        s_precision = 64;
    else
        s_precision = precision & ~3;
    BuildTables();
}

int GR_GetCirclePrecision()
{
    return s_precision;
}

void GR_Draw_Arrow(float x1, float y1, float x2, float y2, float size)
{
    // A zero-length arrow draws nothing, not even its shaft.
    const float L = std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
    if (L == 0.0f)
        return;
    GR_Draw_Line(x1, y1, x2, y2);
    // The head is never longer than the arrow. For (0,0)-(30,0) with size 12: s = 12, dx = 12, dy
    // = 0, so the head is (18,4), (30,0), (18,-4), each plus 0.01.
    const float s = std::min(L, size);
    const float dx = (x2 - x1) * s / L, dy = (y2 - y1) * s / L;
    VertexTexColourPos* v = Alloc24(PT_TriangleList, 3);
    if (v == nullptr)
        return;
    const uint32_t c = GR_DrawColour;
    Put24(v + 0, x2 - dx - dy / 3 + kOffset, y2 - dy + dx / 3 + kOffset, c);
    Put24(v + 1, x2 + kOffset, y2 + kOffset, c);
    Put24(v + 2, x2 - dx + dy / 3 + kOffset, y2 - dy - dx / 3 + kOffset, c);
}

void GR_Draw_Button(bool up, float x1, float y1, float x2, float y2)
{
    // The bevel colours take GR_DrawAlpha; the face below uses GR_DrawColour as given.
    const uint32_t white = WithAlpha(0xFFFFFF), grey = WithAlpha(0x808080);
    const uint32_t first = up ? white : grey, second = up ? grey : white;
    // The top-left half takes the first colour and the bottom-right half the second, so up gives a
    // light top-left edge and down the reverse.
    VertexTexColourPos* v = Alloc24(PT_TriangleList, 6);
    if (v != nullptr) {
        const float ax = x1 + kOffset, ay = y1 + kOffset, bx = x2 + kOffset, by = y2 + kOffset;
        Put24(v + 0, ax, ay, first);
        Put24(v + 1, bx, ay, first);
        Put24(v + 2, ax, by, first);
        Put24(v + 3, ax, by, second);
        Put24(v + 4, bx, ay, second);
        Put24(v + 5, bx, by, second);
    }
    const uint32_t c = GR_DrawColour;
    // The face is inset by 2 on each side and drawn after the bevel so it covers the bevel's
    // middle. As a filled rectangle it still gains +1.0 on its far edges.
    FilledRect(c, c, c, c, x1 + 2, y1 + 2, x2 - 2, y2 - 2);
}

uint32_t GR_MergeColour(uint32_t a, uint32_t b, float t)
{
    uint32_t out = 0;
    // Only the low three bytes are blended, and the top byte of the result is always 0. t = 0
    // gives a and t = 1 gives b. With a = 0x0000FF, b = 0x00FF00 and t = 0.5, each blended byte is
    // 127.5, which lrint rounds to 128, giving 0x008080.
    for (int shift = 0; shift < 24; shift += 8) {
        const float ca = float(a >> shift & 0xFF), cb = float(b >> shift & 0xFF);
        out |= (uint32_t(std::lrint(cb * t + ca * (1.0f - t))) & 0xFF) << shift;
    }
    return out;
}

void GR_Draw_Healthbar(uint32_t back, uint32_t minColour, uint32_t midColour, uint32_t maxColour, int direction,
                       bool showBack, float x1, float y1, float x2, float y2, float amount, bool showBorder)
{
    const uint32_t black = WithAlpha(0);
    // The background and its border are drawn first, so the bar lies on top of them.
    if (showBack) {
        const uint32_t b = WithAlpha(back);
        FilledRect(b, b, b, b, x1, y1, x2, y2);
        if (showBorder)
            OutlineRect(black, black, black, black, x1, y1, x2, y2);
    }
    // An amount of 0 or less draws only the background.
    amount = std::clamp(amount, 0.0f, 100.0f);
    if (amount <= 0.0f)
        return;
    const float f = amount / 100.0f;
    // Direction 0 or any unknown value fills from the left, 1 from the right, 2 from the top and 3
    // from the bottom. With x1 = 0, x2 = 100 and amount 75, direction 0 sets x2 to 75.
    switch (direction) {
    case 1: x1 = x2 - f * (x2 - x1); break;
    case 2: y2 = y1 + f * (y2 - y1); break;
    case 3: y1 = y2 - f * (y2 - y1); break;
    default: x2 = x1 + f * (x2 - x1); break;
    }
    // Above 50 the colour blends mid toward max, otherwise min toward mid. At 75 it is halfway
    // between mid and max.
    const uint32_t bar = WithAlpha(amount > 50.0f ? GR_MergeColour(midColour, maxColour, (amount - 50.0f) / 50.0f)
                                                  : GR_MergeColour(minColour, midColour, amount / 50.0f));
    FilledRect(bar, bar, bar, bar, x1, y1, x2, y2);
    // The border is drawn again around the shortened bar.
    if (showBorder)
        OutlineRect(black, black, black, black, x1, y1, x2, y2);
}

void GR_Primitive_Begin(int kind, int64_t texture)
{
    // The builder is reset before the texture is checked, so a raised error leaves an empty list
    // with no texture.
    s_builder.count = 0;
    s_builder.kind = kind;
    s_builder.texture = nullptr;
    // -1 means no texture, and the list goes to the batch with a null texture.
    if (texture == -1)
        return;
    PlatformTexture* t = g_PrimitiveTextureHooks.ensure != nullptr ? g_PrimitiveTextureHooks.ensure(texture) : nullptr;
    if (t != nullptr) {
        s_builder.texture = t;
        return;
    }
    // Page entries (values above 0x4000) come with the texture table; a bare
    // number is never taken as an address.
    RaiseRuntimeError("Illegal texture supplied.");
}

namespace {
void BuilderAppend(float x, float y, float u, float v, uint32_t colour)
{
    // Vertices past the limit are dropped without notice. Each kept vertex takes GR_DrawDepth at
    // the moment it is appended.
    if (s_builder.count >= kMaxBuilderVertices)
        return;
    s_builder.vertices[s_builder.count++] = {u, v, colour, x, y, GR_DrawDepth};
}
}  // namespace

void GR_Primitive_Vertex(float x, float y)
{
    BuilderAppend(x, y, 0, 0, GR_DrawColour);
}

void GR_Primitive_VertexColour(float x, float y, uint32_t colour, float alpha)
{
    // The alpha comes from the argument, not from GR_DrawAlpha.
    BuilderAppend(x, y, 0, 0, GR_ColourWithAlpha(colour, GR_AlphaByte(alpha)));
}

void GR_Primitive_VertexTexture(float x, float y, float u, float v)
{
    BuilderAppend(x, y, u, v, GR_DrawColour);
}

void GR_Primitive_VertexTextureColour(float x, float y, float u, float v, uint32_t colour, float alpha)
{
    BuilderAppend(x, y, u, v, GR_ColourWithAlpha(colour, GR_AlphaByte(alpha)));
}

void GR_Primitive_End()
{
    const int c = s_builder.count;
    const int kind = s_builder.kind;
    int prims = 0;
    // This decides whether anything is drawn: a strip or fan of 2 vertices gives 0 primitives and
    // draws nothing, and so does kind 0 or an unknown kind.
    switch (kind) {
    case PT_PointList: prims = c; break;
    case PT_LineList: prims = c / 2; break;
    case PT_LineStrip: prims = c - 1; break;
    case PT_TriangleList: prims = c / 3; break;
    case PT_TriangleStrip:
    case PT_TriangleFan: prims = c - 2; break;
    default: break;
    }
    // The list is closed: a second end (or vertices before the next begin)
    // draws nothing and never reaches a texture freed since.
    PlatformTexture* texture = s_builder.texture;
    s_builder.kind = 0;
    s_builder.count = 0;
    s_builder.texture = nullptr;
    if (prims < 1)
        return;
    // All c vertices are copied in layout 24 with the list's texture, which may be null.
    void* v = GR_Batch_Alloc(kind, texture, 24, c);
    if (v != nullptr)
        std::memcpy(v, s_builder.vertices, sizeof(VertexTexColourPos) * size_t(c));
}

int GR_Primitive_Count()
{
    // The number of vertices kept since the last begin; GR_Primitive_End sets it back to 0.
    return s_builder.count;
}
