/*
 * Loads the fonts of a game image's FONT chunk into a global table indexed by font number, and
 * measures and draws lines of code points with them. Font_Load reads the chunk's offsets and has
 * CFontKL::LoadFromChunk point each font's glyph records straight into the image, then sort them
 * by code point; GetGlyph and CFontGlyph::Kerning depend on that order for their binary searches.
 * Texture fonts are drawn as batched quads or through the page and texture drawers, with LinePen
 * moving the pen along a rotated direction, while sprite fonts go to the sprite drawer. Load
 * errors are formatted into one shared buffer that Font_LoadError returns, and Font_Init starts
 * FreeType once for the whole process.
 */
#include "assets/Font_Main.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "assets/Asset_Table.h"
#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "foundation/Support_Bytes.h"
#include "foundation/Support_Colour.h"
#include "foundation/Support_Console.h"
#include "graphics/Graphics_BuiltinImages.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_TextureQuads.h"
#include "graphics/Graphics_TextureTable.h"

namespace {

// Shared by every game run in the process; it stays null when initialisation failed, which
// Font_FreeTypeStarted reports.
FT_Library g_FreeType = nullptr;

// Slot k holds font k; a slot stays empty for a zero offset in the chunk or after Font_Delete, so
// indices never shift.
AssetTable<CFontKL> g_fonts;
// The last load error message; Font_Load clears it before it starts.
char s_error[256];

bool Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats the message into s_error, truncated to 255 characters, and returns false so that callers
// can write "return Fail(...)".
bool Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(s_error, sizeof s_error, format, args);
    va_end(args);
    return false;
}

// Primitive kind and vertex stride handed to GR_Batch_Alloc; the stride of 24 matches the six
// 4-byte fields that PutVertex writes.
constexpr int kTriangleList = 4;
constexpr int kLayout24 = 24;
// Code point looked up in place of any code point that has no glyph.
constexpr uint32_t kMissingGlyph = 0x25AF;

// Yields a C string only if the offset lies inside the image and a NUL comes before the image
// ends. For example, at == imageSize gives null.
const char* TextAt(const uint8_t* image, size_t imageSize, uint32_t at)
{
    if (at >= imageSize || memchr(image + at, 0, imageSize - at) == nullptr)
        return nullptr;
    return reinterpret_cast<const char*>(image + at);
}

// Writes one 24-byte vertex in the order u, v, colour, x, y, z; memcpy keeps the writes free of
// alignment rules inside the batch buffer.
void PutVertex(uint8_t* p, float u, float v, uint32_t colour, float x, float y, float z)
{
    memcpy(p + 0, &u, 4);
    memcpy(p + 4, &v, 4);
    memcpy(p + 8, &colour, 4);
    memcpy(p + 12, &x, 4);
    memcpy(p + 16, &y, 4);
    memcpy(p + 20, &z, 4);
}

// The pen of one line: the glyph of each code point, the kerning against the
// previous glyph and the advance, along the direction (c, -n).
struct LinePen {
    const CFontKL* font;
    // c and n are the cosine and sine of the line's angle; sx scales the kerning amounts.
    float x, y, c, n, sx;
    uint32_t previous = 0;
    bool previousHad = false;

    // A glyph is kerned against the code point before it only when that code point also had a
    // glyph, so a missing glyph breaks the kerning chain.
    const CFontGlyph* Next(uint32_t codePoint)
    {
        const CFontGlyph* g = font->GetGlyph(codePoint);
        if (g == nullptr) {
            previousHad = false;
            return nullptr;
        }
        if (previousHad)
            Move(float(g->Kerning(previous)) * sx);
        previous = codePoint;
        previousHad = true;
        return g;
    }
    // Screen y grows downwards, so y moves by -n. For example, at 90 degrees (c 0, n 1), a
    // distance of 10 moves the pen 10 pixels up.
    void Move(float distance)
    {
        x += distance * c;
        y -= distance * n;
    }
};

} // namespace

// ---- glyphs -------------------------------------------------------------------------------------

int32_t CFontGlyph::Kerning(uint32_t previous) const
{
    // The kerning pairs sit right after the glyph record as 4-byte entries: a little-endian u16
    // code point and then a signed 16-bit amount. They must be sorted by code point for the
    // search, and a previous code point above 0xFFFF can never match a 16-bit key.
    if (kerningCount <= 0 || previous > 0xFFFF)
        return 0;
    const uint8_t* pairs = reinterpret_cast<const uint8_t*>(this) + sizeof(CFontGlyph);
    int32_t lo = 0, hi = kerningCount - 1;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        const uint32_t cp = uint32_t(pairs[4 * mid]) | uint32_t(pairs[4 * mid + 1]) << 8;
        if (cp == previous)
            return int16_t(uint16_t(pairs[4 * mid + 2] | pairs[4 * mid + 3] << 8));
        if (cp < previous)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return 0;
}

// A null text counts as length 0.
int32_t CodePoints_Length(const uint32_t* text)
{
    int32_t n = 0;
    while (text != nullptr && text[n] != 0)
        ++n;
    return n;
}

const CFontGlyph* CFontKL::GetGlyph(uint32_t codePoint) const
{
    // Both the direct probe and the search assume glyphs is sorted by code point, as LoadFromChunk
    // and InitDebugFont leave it.
    auto find = [&](uint32_t cp) -> std::vector<const CFontGlyph*>::const_iterator {
        if (cp > 0xFFFF || glyphs.empty())
            return glyphs.end();
        // Fonts mostly cover a run of consecutive code points: the glyph then
        // sits cp - first places in. A match there is the first record of
        // that code point (the records before it rise one by one).
        const uint32_t offset = cp - glyphs.front()->codePoint;
        // Example: first code point 32, cp 65 gives offset 33, used only if glyphs[33] really
        // holds 65. For cp below the first code point the offset wraps around, so the cp >= first
        // test must come before the offset is used.
        if (cp >= glyphs.front()->codePoint && offset < glyphs.size() && glyphs[offset]->codePoint == cp)
            return glyphs.begin() + std::ptrdiff_t(offset);
        // With duplicate records, lower_bound returns the first one of that code point.
        auto it = std::lower_bound(glyphs.begin(), glyphs.end(), cp,
                                   [](const CFontGlyph* g, uint32_t c) { return g->codePoint < c; });
        return it != glyphs.end() && (*it)->codePoint == cp ? it : glyphs.end();
    };
    auto it = find(codePoint);
    // One retry with the fallback code point; if the font has none either, the result is null.
    if (it == glyphs.end() && codePoint != kMissingGlyph)
        it = find(kMissingGlyph);
    if (it == glyphs.end())
        return nullptr;
    if (!cacheSlots.empty()) {
        // A FreeType glyph is made resident on first use; its records live
        // in the font's own block.
        const size_t k = size_t(it - glyphs.begin());
        auto* g = const_cast<CFontGlyph*>(*it);
        // x and y both -1 mark a glyph that is not resident yet. Acquire may return null, and each
        // use stamps the slot with the current room draw frame.
        if (g->x == -1 && g->y == -1)
            cacheSlots[k] = cache.Acquire(g, g_RoomDrawFrame, antiAlias);
        if (cacheSlots[k] != nullptr)
            cacheSlots[k]->stamp = g_RoomDrawFrame;
    }
    return *it;
}

int32_t CFontKL::GetGlyphShift(uint32_t codePoint) const
{
    const CFontGlyph* g = GetGlyph(codePoint);
    return g != nullptr ? g->shift : 0;
}

// Truncates after every addition, so fractional scales lose width per glyph. Example: two shifts
// of 5 at xScale 1.5 give 7.5→7, then 14.5→14. Spacing is added only between characters, still
// after a missing glyph, and there is no kerning.
int32_t CFontKL::TextWidth(const uint32_t* text, float spacing) const
{
    if (text == nullptr)
        return 0;
    float w = 0.0f;
    for (const uint32_t* p = text; *p != 0; ++p) {
        const CFontGlyph* g = GetGlyph(*p);
        w = std::trunc(w + (g != nullptr ? float(g->shift) * xScale : 0.0f));
        if (p[1] != 0)
            w = std::trunc(w + spacing);
    }
    return int32_t(w);
}

// Unlike TextWidth, no truncation. It stops at n characters or at the terminator, whichever comes
// first.
float CFontKL::TextWidthCount(const uint32_t* text, int32_t n, float spacing) const
{
    if (text == nullptr || n < 1)
        return 0.0f;
    float w = 0.0f;
    for (int32_t k = 0; k < n && text[k] != 0; ++k) {
        const CFontGlyph* g = GetGlyph(text[k]);
        w += g != nullptr ? float(g->shift) * xScale : 0.0f;
        if (text[k + 1] != 0)
            w += spacing;
    }
    return w;
}

int64_t CFontKL::GetTexture() const
{
    // Gives the page entry's address as an integer when there is one, otherwise the texture id;
    // the caller has to know which of the two it gets.
    return entry != nullptr ? int64_t(reinterpret_cast<intptr_t>(entry)) : int64_t(textureId);
}

// ---- drawing ------------------------------------------------------------------------------------

void CFontKL::DrawLine(const uint32_t* text, uint32_t colour, float x, float y, float alpha) const
{
    // The plain frame uses the font's own scales and no rotation.
    DrawQuads(text, colour, x, y, xScale, yScale, 0.0f, alpha, true);
}

void CFontKL::DrawLineTransformed(const uint32_t* text, uint32_t colour, float x, float y, float sx, float sy,
                                  float angle, float alpha) const
{
    DrawQuads(text, colour, x, y, sx, sy, angle, alpha, false);
}

// plain (DrawLine): the font's own frame, inset outside the scaled cell;
// otherwise the transformed forms' frame.
void CFontKL::DrawQuads(const uint32_t* text, uint32_t colour, float x, float y, float sx, float sy, float angle,
                        float alpha, bool plain) const
{
    // Sprite fonts skip the quad path and are lifted by the scaled ascender offset. The angle goes
    // through only in the transformed form.
    if (text == nullptr)
        return;
    if (spriteIndex >= 0) {
        DrawSpriteLine(text, colour, x, y - float(ascenderOffset) * sy, sx, sy, plain ? 0.0f : angle, alpha, 0.0f,
                       !plain);
        return;
    }
    // With neither a page entry nor a texture id of 0 or more, or without a platform texture,
    // nothing is drawn.
    CTexture* record = entry != nullptr ? GR_Texture_Get(entry->textureId, false, false, false, true)
                                        : textureId >= 0 ? GR_Texture_Get(textureId, false, false, false, true)
                                                         : nullptr;
    if (record == nullptr || record->platform == nullptr)
        return;
    // Angles smaller than 0.001 degrees are drawn unrotated; otherwise degrees become radians.
    const bool rotated = !plain && std::fabs(angle) >= 0.001f;
    const float a = rotated ? angle * 3.14159265f / 180.0f : 0.0f;
    const float c = std::cos(a), n = std::sin(a);
    const uint32_t base = GR_ColourWithAlpha(colour, GR_AlphaByte(alpha));
    uint32_t corners[4] = {base, base, base, base};
    if (GR_GetCornerId()) {
        // Low bit of red and of blue: top-left 00, top-right red, bottom-right blue, bottom-left both.
        corners[0] = base & ~0x010001u;
        corners[1] = (base & ~0x010000u) | 0x000001u;
        corners[2] = (base & ~0x000001u) | 0x010000u;
        corners[3] = base | 0x010001u;
    }
    // The inset widens the quad on every side; the texture coordinates widen with it only when
    // there is a page entry.
    const float inset = texelInset;
    const float regionX = entry != nullptr ? float(entry->x) : 0.0f;
    const float regionY = entry != nullptr ? float(entry->y) : 0.0f;
    const float texInset = entry != nullptr ? inset : 0.0f;
    const float z = g_TextureQuadHooks.drawDepth();
    // The pen starts ascenderOffset scaled rows above y; when rotated, that lift runs along the
    // rotated up axis instead.
    LinePen pen{this, x, y - ascenderOffset * sy, c, n, sx};
    if (rotated) {
        pen.x = x - n * sy * float(ascenderOffset);
        pen.y = y - c * sy * float(ascenderOffset);
    }
    for (const uint32_t* p = text; *p != 0; ++p) {
        const CFontGlyph* g = pen.Next(*p);
        if (g == nullptr)
            continue;
        // The cell with a one-texel frame, in the glyph's local frame.
        float l, t, r, b;
        // Plain: the glyph offset scales, but the one-pixel frame does not. Example: offset 2,
        // width 8, sx 2, inset 0 gives l = 3 and r = 3 + 20 = 23.
        if (plain) {
            l = float(g->offset) * sx - 1.0f - inset;
            t = -1.0f - inset;
            r = float(g->offset) * sx - 1.0f + inset + float(g->width + 2) * sx;
            b = -1.0f + inset + float(g->height + 2) * sy;
        } else {
            // Transformed: the frame scales with the glyph, and the inset is added on both sides
            // of the width and height.
            l = float(g->offset - 1) * sx - inset;
            t = -sy - inset;
            r = l + float(g->width + 2) * sx + 2.0f * inset;
            b = t + float(g->height + 2) * sy + 2.0f * inset;
        }
        // The source rectangle is the glyph's cell plus a one-texel border, shifted by the page
        // region and converted with the texel size.
        const float u0 = (float(g->x) - 1.0f + regionX - texInset) * record->texelWidth;
        const float u1 = (float(g->x) - 1.0f + regionX + float(g->width) + 2.0f + texInset) * record->texelWidth;
        const float v0 = (float(g->y) - 1.0f + regionY - texInset) * record->texelHeight;
        const float v1 = (float(g->y) - 1.0f + regionY + float(g->height) + 2.0f + texInset) * record->texelHeight;
        const float lx[4] = {l, r, r, l}, ly[4] = {t, t, b, b};
        float px[4], py[4];
        // Rotates each local corner about the pen, mapping it with the same c and n that LinePen
        // uses.
        for (int k = 0; k < 4; ++k) {
            px[k] = pen.x + lx[k] * c + ly[k] * n;
            py[k] = pen.y - lx[k] * n + ly[k] * c;
        }
        // Two triangles, TL-TR-BR and BR-BL-TL. When the batch allocation fails the glyph is
        // skipped, but the pen still advances.
        if (auto* v = static_cast<uint8_t*>(GR_Batch_Alloc(kTriangleList, record->platform, kLayout24, 6))) {
            PutVertex(v + 0, u0, v0, corners[0], px[0], py[0], z);
            PutVertex(v + 24, u1, v0, corners[1], px[1], py[1], z);
            PutVertex(v + 48, u1, v1, corners[2], px[2], py[2], z);
            PutVertex(v + 72, u1, v1, corners[2], px[2], py[2], z);
            PutVertex(v + 96, u0, v1, corners[3], px[3], py[3], z);
            PutVertex(v + 120, u0, v0, corners[0], px[0], py[0], z);
        }
        pen.Move(float(g->shift) * sx);
    }
}

void CFontKL::DrawLineExt(const uint32_t* text, uint32_t colour, float x, float y, float alpha, float spacing,
                          float spaceExtra) const
{
    if (text == nullptr)
        return;
    if (spriteIndex >= 0) {
        // The frames' top-left on the pen; no space extra, no kerning.
        DrawSpriteLine(text, colour, x, y, xScale, yScale, 0.0f, alpha, spacing, true);
        return;
    }
    // Shifts the baseline by the line height minus both ascender values; the ascenderOffset lift
    // passed below then cancels DrawQuads' own subtraction.
    y += float(lineHeight - ascenderOffset - ascender) * yScale;
    // Each code point's glyph (if any) at the pen, then the gaps: drawn one
    // glyph at a time through the plain drawer.
    uint32_t one[2] = {0, 0};
    uint32_t previous = 0;
    bool previousHad = false;
    // Each glyph is drawn alone as a one-character line, so the kerning is applied here rather
    // than in DrawQuads' pen. Spacing is added after every code point, even one with no glyph, and
    // spaceExtra only after code point 32.
    for (const uint32_t* p = text; *p != 0; ++p) {
        const CFontGlyph* g = GetGlyph(*p);
        if (g != nullptr) {
            if (previousHad)
                x += float(g->Kerning(previous)) * xScale;
            one[0] = *p;
            DrawQuads(one, colour, x, y + float(ascenderOffset) * yScale, xScale, yScale, 0.0f, alpha, true);
            x += float(g->shift) * xScale;
        }
        previous = *p;
        previousHad = g != nullptr;
        x += spacing;
        if (*p == 32)
            x += spaceExtra;
    }
}

void CFontKL::DrawLineColour(const uint32_t* text, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float x,
                             float y, float alpha) const
{
    // The order is top-left, top-right, bottom-right, bottom-left, as DrawColourQuads merges c1/c2
    // along the top and c4/c3 along the bottom.
    const uint32_t colours[4] = {c1, c2, c3, c4};
    DrawColourQuads(text, colours, x, y, xScale, yScale, 0.0f, alpha);
}

void CFontKL::DrawLineTransformedColour(const uint32_t* text, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                                        float x, float y, float xs, float ys, float angle, float alpha) const
{
    const uint32_t colours[4] = {c1, c2, c3, c4};
    DrawColourQuads(text, colours, x, y, xs, ys, angle, alpha);
}

// Each glyph's cell with its one-texel frame through the part drawer, its
// corner colours merged by how far along the line's width it lies.
void CFontKL::DrawColourQuads(const uint32_t* text, const uint32_t colours[4], float x, float y, float sx, float sy,
                              float angle, float alpha) const
{
    // Nothing is drawn without any texture source.
    if (text == nullptr || (entry == nullptr && textureId < 0 && spriteIndex < 0))
        return;
    // The fractions use the truncated width at zero spacing. Example: W 20 and two advances of 10
    // give 0–0.5 for the first glyph and 0.5–1 for the second; W 0 pins both to 0.
    const float W = float(TextWidth(text, 0.0f));
    if (spriteIndex >= 0) {
        // Whole frames with their top-left on the pen, which starts the
        // origin's width back so that the origin lands on (x, y).
        CSprite* sprite = GetSprite(spriteIndex);
        if (sprite == nullptr)
            return;
        float px = x - float(sprite->originX) * xScale, along = 0.0f;
        const float py = y - float(sprite->originY) * yScale;
        for (const uint32_t* p = text; *p != 0; ++p) {
            const CFontGlyph* g = GetGlyph(*p);
            if (g == nullptr)
                continue;
            const float advance = float(g->shift) * xScale;
            // Spaces are not drawn but still move the pen and the colour position along the line.
            if (*p != 32) {
                const float from = W > 0.0f ? along / W : 0.0f, to = W > 0.0f ? (along + advance) / W : 0.0f;
                sprite->DrawGeneral(g->width, Colour_Merge(colours[0], colours[1], from),
                                    Colour_Merge(colours[0], colours[1], to), Colour_Merge(colours[3], colours[2], to),
                                    Colour_Merge(colours[3], colours[2], from), 0.0f, 0.0f, float(sprite->width),
                                    float(sprite->height), px + float(g->offset) * xScale, py, xScale, yScale, 0.0f,
                                    alpha);
            }
            along += advance;
            px += advance;
        }
        return;
    }
    const float a = std::fabs(angle) >= 0.001f ? angle * 3.14159265f / 180.0f : 0.0f;
    const float c = std::cos(a), n = std::sin(a);
    // Fonts without a page entry are drawn at scale 1.
    const float qx = entry != nullptr ? sx : 1.0f, qy = entry != nullptr ? sy : 1.0f;
    LinePen pen{this, x - n * sy * float(ascenderOffset), y - c * sy * float(ascenderOffset), c, n, sx};
    float along = 0.0f;
    for (const uint32_t* p = text; *p != 0; ++p) {
        const CFontGlyph* g = pen.Next(*p);
        if (g == nullptr)
            continue;
        const float advance = float(g->shift) * xScale;
        const float from = W > 0.0f ? along / W : 0.0f, to = W > 0.0f ? (along + advance) / W : 0.0f;
        const uint32_t tl = Colour_Merge(colours[0], colours[1], from), tr = Colour_Merge(colours[0], colours[1], to);
        const uint32_t br = Colour_Merge(colours[3], colours[2], to), bl = Colour_Merge(colours[3], colours[2], from);
        // Unrotated, the one-pixel frame offset is left unscaled, as in the plain quad path.
        const float dx = float(g->offset - 1) * (a != 0.0f ? sx : 1.0f), dy = -1.0f * (a != 0.0f ? sy : 1.0f);
        const float gx = pen.x + dx * c + dy * n, gy = pen.y - dx * n + dy * c;
        const float left = float(g->x) - 1.0f, top = float(g->y) - 1.0f;
        const float w = float(g->width + 2), h = float(g->height + 2);
        if (entry != nullptr)
            TPageEntry_DrawGeneral(entry, tl, tr, br, bl, left, top, w, h, gx, gy, qx, qy, a, alpha);
        else
            GR_Texture_DrawGeneral(textureId, tl, tr, br, bl, left, top, w, h, gx, gy, qx, qy, a, alpha);
        along += advance;
        pen.Move(float(g->shift) * sx);
    }
}

CFontKL::~CFontKL()
{
    // The destructor leaves all release work to Reset.
    Reset();
}

// ---- building -----------------------------------------------------------------------------------

bool CFontKL::LoadFromChunk(const uint8_t* image, size_t imageSize, uint32_t offset, int formatVersion,
                            bool (*isEntry)(const uint8_t*), int32_t index)
{
    // Versions above 16 have a 56-byte header, older ones 44; in both cases the glyph count is the
    // header's last word.
    const bool newer = formatVersion > 16;
    const size_t fixed = newer ? 56 : 44;
    // Comparing offset with imageSize first keeps the subtraction from wrapping.
    if (offset > imageSize || imageSize - offset < fixed)
        return Fail("Font %d (file offset %u) lies outside the file", index, offset);
    const uint8_t* e = image + offset;
    const char* name = TextAt(image, imageSize, Bytes_LoadU32(e));
    const char* face = TextAt(image, imageSize, Bytes_LoadU32(e + 4));
    if (name == nullptr || face == nullptr)
        return Fail("The name or face name of font %d does not lie inside the file", index);
    // The copy keeps the terminating NUL.
    faceName.assign(face, face + strlen(face) + 1);
    const uint32_t sizeWord = Bytes_LoadU32(e + 8);
    // Newer formats store the size as a float and keep its absolute value; older ones store an
    // integer.
    if (newer) {
        float f;
        memcpy(&f, &sizeWord, 4);
        size = std::fabs(f);
    } else {
        size = float(int32_t(sizeWord));
    }
    bold = Bytes_LoadU32(e + 12) != 0;
    italic = Bytes_LoadU32(e + 16) != 0;
    // Packs first (low 16 bits), charset (bits 16–23) and antiAlias + 1 (top byte); a zero field
    // keeps the current value. Example: 0x03010020 gives first 32, charset 1, antiAlias 2.
    const uint32_t firstWord = Bytes_LoadU32(e + 20);
    first = int32_t(firstWord & 0xFFFF);
    if (((firstWord >> 16) & 0xFF) != 0)
        charset = int32_t((firstWord >> 16) & 0xFF);
    if ((firstWord >> 24) != 0)
        antiAlias = int32_t(firstWord >> 24) - 1;
    last = int32_t(Bytes_LoadU32(e + 24));
    const uint32_t entryAt = Bytes_LoadU32(e + 28);
    // An offset of 0 means no glyph sheet. Otherwise the entry points into the image, so the image
    // must outlive the font.
    if (entryAt != 0) {
        if (entryAt > imageSize || imageSize - entryAt < sizeof(TPageEntry) ||
            (isEntry != nullptr && !isEntry(image + entryAt)))
            return Fail("Font \"%s\": its glyph sheet (file offset %u) is not a texture-page entry", name, entryAt);
        entry = reinterpret_cast<TPageEntry*>(const_cast<uint8_t*>(image + entryAt));
        textureWidth = entry->w;
        textureHeight = entry->h;
    }
    memcpy(&xScale, e + 32, 4);
    memcpy(&yScale, e + 36, 4);
    int32_t storedLineHeight = 0;
    if (newer) {
        ascenderOffset = Bytes_LoadI32(e + 40);
        ascender = Bytes_LoadI32(e + 44);
        storedLineHeight = Bytes_LoadI32(e + 48);
    }
    const uint32_t count = Bytes_LoadU32(e + fixed - 4);
    // The 64-bit product cannot wrap; in 32 bits a count of 0x40000000 would multiply to 0.
    if (uint64_t(count) * 4 > imageSize - offset - fixed)
        return Fail("Font \"%s\": %u glyph offsets do not fit the file", name, count);
    glyphs.resize(count);
    int32_t tallest = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t at = Bytes_LoadU32(e + fixed + 4 * size_t(k));
        // Every record, and then its kerning pairs, must fit inside the image, because drawing and
        // Kerning read them in place.
        if (at > imageSize || imageSize - at < sizeof(CFontGlyph))
            return Fail("Font \"%s\": glyph %u (file offset %u) lies outside the file", name, k, at);
        const auto* g = reinterpret_cast<const CFontGlyph*>(image + at);
        if (g->kerningCount < 0 || uint64_t(g->kerningCount) * 4 > imageSize - at - sizeof(CFontGlyph))
            return Fail("Font \"%s\": the kerning pairs of glyph %u do not fit the file", name, k);
        glyphs[k] = g;
        tallest = std::max<int32_t>(tallest, g->height);
    }
    // Lookups are binary searches: an out-of-order table is put in order.
    std::stable_sort(glyphs.begin(), glyphs.end(),
                     [](const CFontGlyph* a, const CFontGlyph* b) { return a->codePoint < b->codePoint; });
    // Older formats store no line height, so the tallest glyph is used.
    lineHeight = storedLineHeight != 0 ? storedLineHeight : tallest;
    return true;
}

// The glyphs come from the built-in images. Shift equals width, so glyphs sit edge to edge, and
// lineHeight becomes the largest of its current value and each glyph height.
void CFontKL::InitDebugFont(int32_t texture)
{
    static const char kName[] = "debug";
    faceName.assign(kName, kName + sizeof kName);
    size = 10.0f;
    first = kBuiltinGlyphFirst;
    last = kBuiltinGlyphLast;
    texelInset = 0.5f;
    valid = false;  // never put into the table
    textureId = texture;
    // The page entry covers a 256×128 region, is owned by the font, and is registered as
    // runner-made.
    ownedEntry = std::make_unique<TPageEntry>();
    *ownedEntry = TPageEntry{0, 0, 256, 128, 0, 0, 256, 128, 256, 128, int16_t(texture)};
    entry = ownedEntry.get();
    TPageEntry_RegisterRunnerMade(entry);
    textureWidth = 256;
    textureHeight = 128;
    ownedGlyphs.clear();
    for (int cp = kBuiltinGlyphFirst; cp <= kBuiltinGlyphLast; ++cp) {
        int gx = 0, gy = 0, gw = 0, gh = 0;
        BuiltinImage_Glyph(cp, &gx, &gy, &gw, &gh);
        CFontGlyph g{};
        g.codePoint = uint16_t(cp);
        g.x = int16_t(gx);
        g.y = int16_t(gy);
        g.width = int16_t(gw);
        g.height = int16_t(gh);
        g.shift = int16_t(gw);
        ownedGlyphs.push_back(g);
        lineHeight = std::max(lineHeight, gh);
    }
    // The pointers are taken only after every push_back, since growing ownedGlyphs would move the
    // records.
    glyphs.clear();
    for (const CFontGlyph& g : ownedGlyphs)
        glyphs.push_back(&g);
}

// ---- the table ----------------------------------------------------------------------------------

void Font_Init()
{
    // One library for the process: starting a new one per game would lose
    // the previous one (a game run after "-exit" loads again).
    if (g_FreeType == nullptr) {
        const FT_Error error = FT_Init_FreeType(&g_FreeType);
        if (error != 0) {
            g_pConsole->Output("Error while initialising FreeType %d\n", static_cast<int>(error));
            g_FreeType = nullptr;
        }
    }
    // Only the table is emptied; the FreeType library is kept.
    g_fonts.slots.clear();
}

bool Font_FreeTypeStarted()
{
    return g_FreeType != nullptr;
}

void* Font_FreeTypeLibrary()
{
    return g_FreeType;
}

AssetTable<CFontKL>& Font_Table()
{
    return g_fonts;
}

bool Font_Load(const uint8_t* payload, uint32_t size, const uint8_t* image, size_t imageSize, int formatVersion,
               bool (*isEntry)(const uint8_t*))
{
    // A new table is built and installed only on success, so a failure leaves the previous fonts
    // in place, with the reason in s_error.
    s_error[0] = 0;
    if (size < 4)
        return Fail("The FONT chunk of %u bytes has no count", size);
    const uint32_t count = Bytes_LoadU32(payload);
    // Dividing instead of multiplying keeps the check from overflowing.
    if (count > (size - 4) / 4)
        return Fail("The FONT chunk of %u bytes cannot hold %u font offsets", size, count);
    std::vector<AssetTable<CFontKL>::Slot> table(count);
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t offset = Bytes_LoadU32(payload + 4 + 4 * size_t(k));
        // A zero offset leaves an empty slot at that index.
        if (offset == 0)
            continue;
        auto font = std::make_unique<CFontKL>();
        if (!font->LoadFromChunk(image, imageSize, offset, formatVersion, isEntry, int32_t(k)))
            return false;
        // Reads the same name offset that LoadFromChunk has already checked against the image.
        table[k].name = reinterpret_cast<const char*>(image + Bytes_LoadU32(image + offset));
        table[k].item = std::move(font);
    }
    g_fonts.slots = std::move(table);
    return true;
}

const char* Font_LoadError()
{
    return s_error;
}

bool Font_Exists(int32_t index)
{
    return Font_Get(index) != nullptr;
}

CFontKL* Font_Get(int32_t index)
{
    return g_fonts.Get(index);
}

const char* Font_GetName(int32_t index)
{
    return g_fonts.Name(index);
}

int32_t Font_Find(const char* name)
{
    return g_fonts.Find(name);
}

int32_t Font_Count()
{
    // Counts only filled slots; Font_SlotCount also counts the empty ones.
    return int32_t(std::count_if(g_fonts.slots.begin(), g_fonts.slots.end(),
                                 [](const AssetTable<CFontKL>::Slot& s) { return s.item != nullptr; }));
}

int32_t Font_SlotCount()
{
    return int32_t(g_fonts.slots.size());
}

// Frees the font but keeps the slot, so other indices stay valid.
bool Font_Delete(int32_t index)
{
    if (!Font_Exists(index))
        return false;
    g_fonts.slots[size_t(index)].item.reset();
    g_fonts.slots[size_t(index)].name.clear();
    return true;
}

void Font_Free()
{
    g_fonts.Free();
}
