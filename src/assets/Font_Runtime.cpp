// The fonts made during play: FreeType fonts over a file of the save area or
// the bundle with their glyph cache, sprite fonts over a sprite's frames, and
// the table operations that add and replace them.
//
// A font file is outside input: its name goes through the confined access,
// a file above kFontFileLimit is refused before it is read, and FreeType
// reads it from memory. The glyph cache never writes or uploads outside its
// texture, whatever the face's metrics say.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "assets/Asset_Table.h"
#include "assets/Font_Main.h"
#include "assets/Sprite_Class.h"
#include "assets/Sprite_Draw.h"
#include "assets/Sprite_Main.h"
#include "foundation/LoadSave_Confined.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Text.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/TexturesM.h"
#include "script/Code_Error.h"

namespace {

// White with zero in the top byte. Each pixel of a cached glyph is this value with its coverage (0
// to 255) put in the top byte, so the cache texture holds white shapes whose coverage sits in that
// byte.
constexpr uint32_t kWhiteClear = 0x00FFFFFFu;
// Font_AddFromFile reads this only when it builds a FreeType font. Changing it leaves fonts that
// already exist as they are.
bool s_addAntiAlias = true;

// 26.6 fixed point rounded up to whole pixels.
int32_t Up(FT_Pos v)
{
    // Adds 63, then shifts right by 6, so any fraction rounds up. For example, 64 gives 1 pixel
    // and 65 gives (65 + 63) >> 6 = 2 pixels.
    return int32_t((v + 63) >> 6);
}

void Put16(std::vector<uint8_t>& block, size_t at, int32_t v)
{
    // Writes little-endian (low byte first) and keeps only the low 16 bits of v. The caller must
    // have sized the block so that at + 1 is in range.
    block[at] = uint8_t(v);
    block[at + 1] = uint8_t(uint32_t(v) >> 8);
}

// Appends one record with its pairs ({preceding code point, amount}).
size_t AppendRecord(std::vector<uint8_t>& block, const CFontGlyph& g, const std::vector<std::pair<uint32_t, int32_t>>& pairs)
{
    // Returns the record's offset rather than a pointer: later appends may reallocate the block,
    // and pointers are made only once it is complete.
    const size_t at = block.size();
    block.resize(at + sizeof(CFontGlyph) + 4 * pairs.size());
    CFontGlyph record = g;
    // The stored count is taken from the pairs given, whatever g held. It is truncated to 16 bits.
    record.kerningCount = int16_t(pairs.size());
    memcpy(block.data() + at, &record, sizeof record);
    for (size_t k = 0; k < pairs.size(); ++k) {
        // Each pair stores the preceding code point in 16 bits and the amount in 16 bits, right
        // after the record, 4 bytes per pair.
        Put16(block, at + sizeof(CFontGlyph) + 4 * k, int32_t(pairs[k].first));
        Put16(block, at + sizeof(CFontGlyph) + 4 * k + 2, pairs[k].second);
    }
    return at;
}

// The glyph table over the block's records, ascending by code point (the
// records stay where they are).
void PointAtBlock(CFontKL& font, const std::vector<size_t>& offsets)
{
    // The pointers aim into glyphBlock, so this must run after the last append; any later growth
    // of the block would leave them dangling.
    font.glyphs.clear();
    for (size_t at : offsets)
        font.glyphs.push_back(reinterpret_cast<const CFontGlyph*>(font.glyphBlock.data() + at));
    // The sort is stable, so among records with equal code points the one appended earlier stays
    // first. The space record that InitFromFile writes first keeps its place ahead of a charmap
    // entry for 32.
    std::stable_sort(font.glyphs.begin(), font.glyphs.end(),
                     [](const CFontGlyph* a, const CFontGlyph* b) { return a->codePoint < b->codePoint; });
}

} // namespace

// ---- the glyph cache ----------------------------------------------------------------------------

bool GlyphCache::Init(int32_t width, int32_t height, FT_FaceRec_* ftFace, int32_t glyphCount)
{
    ReleaseCells();
    face = ftFace;
    const FT_Size_Metrics& m = ftFace->size->metrics;
    // Cell size in pixels: the face's largest advance wide, and its line height plus an eighth
    // tall, each at least 1.
    cellWidth = std::max(1, Up(m.max_advance));
    cellHeight = std::max(1, Up(m.height * 9 / 8));
    textureWidth = width;
    textureHeight = height;
    // Four pixels are held back for a 2-pixel margin on each side. Example: width 256, cellWidth
    // 20 and gapX 2 give 252 / 22 = 11 cells across.
    const int64_t across = std::max(0, (width - 4) / (cellWidth + gapX));
    const int64_t down = std::max(0, (height - 4) / (cellHeight + gapY));
    // The count is capped at the glyph count but is never below 1. A forced single slot may not
    // fit; Acquire then clips its writes to the texture.
    slotCount = int32_t(std::max<int64_t>(1, std::min<int64_t>(across * down, glyphCount)));
    // The texture starts fully clear: width × height pixels of 4 bytes each.
    std::vector<uint32_t> blank(size_t(width) * size_t(height), kWhiteClear);
    textureId = GR_Texture_CreateFromData(width, height, reinterpret_cast<const uint8_t*>(blank.data()),
                                          blank.size() * 4);
    CTexture* record = GR_Texture_GetRecord(textureId);
    // Acquire copies every cell into these kept CPU pixels, so a texture without them is refused.
    if (record == nullptr || record->platform == nullptr || record->platform->pixels == nullptr) {
        RaiseRuntimeError("Couldn't initialise glyph cache due to missing texture");
        return false;
    }
    // The list links point at elements of slots_, so slots_ must not be resized while they are
    // linked; only ReleaseCells clears it.
    slots_.assign(size_t(slotCount), GlyphCacheSlot{});
    int32_t x = 2, y = 2;
    for (int32_t k = 0; k < slotCount; ++k) {
        GlyphCacheSlot& s = slots_[size_t(k)];
        s.x = x;
        s.y = y;
        s.previous = k > 0 ? &slots_[size_t(k - 1)] : nullptr;
        s.next = k + 1 < slotCount ? &slots_[size_t(k + 1)] : nullptr;
        x += cellWidth + gapX;
        // Cells are laid out row by row from (2, 2), wrapping when a further cell would pass the
        // right edge. With width 256 and cellWidth 20, x runs 2, 24, …, 222; it then reaches 244,
        // which is past 236, so the 12th cell starts a new row.
        if (x > width - cellWidth) {
            x = 2;
            y += cellHeight + gapY;
        }
    }
    // Slot 0 starts as the head and the last slot as the tail, so the first glyph cached takes the
    // last cell.
    head = &slots_.front();
    tail = &slots_.back();
    return true;
}

GlyphCacheSlot* GlyphCache::Acquire(CFontGlyph* glyph, int64_t frame, int32_t antiAlias)
{
    CTexture* record = GR_Texture_GetRecord(textureId);
    // A null result means nothing was cached; callers must expect it.
    if (tail == nullptr || record == nullptr || record->platform == nullptr || record->platform->pixels == nullptr)
        return nullptr;
    PlatformTexture* texture = record->platform;
    GlyphCacheSlot* s = tail;
    // The least recently filled slot (the tail) moves to the head. A single slot is both and stays
    // put.
    if (s != head) {
        tail = s->previous;
        tail->next = nullptr;
        s->previous = nullptr;
        s->next = head;
        head->previous = s;
        head = s;
    }
    if (s->glyph != nullptr) {
        // Quads batched this frame still sample the old cell.
        if (s->stamp == frame)
            GR_Batch_Flush();
        // A position of -1 marks the evicted glyph's record as not cached, the same mark
        // InitFromFile gives every new record.
        s->glyph->x = -1;
        s->glyph->y = -1;
    }
    s->glyph = glyph;
    // The position is written into the record itself, which lives in the font's glyphBlock.
    glyph->x = int16_t(s->x);
    glyph->y = int16_t(s->y);

    // The cell cut to the texture, built cleared in memory of its own, then
    // copied into the kept pixels and uploaded in one call.
    const int32_t x0 = std::min(s->x, textureWidth), y0 = std::min(s->y, textureHeight);
    // Example: a cell at x 244 with cellWidth 20 on a 256-wide texture gives x1 = 256 and cw = 12.
    // A cell wholly outside the texture gets cw or ch of 0.
    const int32_t x1 = std::min(s->x + cellWidth, textureWidth), y1 = std::min(s->y + cellHeight, textureHeight);
    const size_t cw = size_t(std::max(0, x1 - x0)), ch = size_t(std::max(0, y1 - y0));
    // The cell is cleared every time, so nothing of the evicted glyph stays in it.
    cell_.assign(cw * ch, kWhiteClear);

    // Uses the Unicode charmap chosen in InitFromFile.
    const FT_UInt index = FT_Get_Char_Index(face, glyph->codePoint);
    // If loading or rendering fails, the cell is left clear and the record keeps its earlier
    // metrics with the new position.
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) == 0 &&
        FT_Render_Glyph(face->glyph, antiAlias != 0 ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO) == 0) {
        const FT_GlyphSlot g = face->glyph;
        const FT_Bitmap& b = g->bitmap;
        // The rows between the cell's top and the bitmap's top, never negative. Example: ascender
        // 768 (12 px) and bearing 576 (9 px) give Up(192) = 3 rows.
        const int32_t top = std::max(0, Up(face->size->metrics.ascender - g->metrics.horiBearingY));
        glyph->width = int16_t(b.width);
        glyph->shift = int16_t(Up(g->advance.x));
        glyph->offset = int16_t(Up(g->metrics.horiBearingX));
        // The height includes those top rows, so drawing from the cell's top covers the whole
        // glyph.
        glyph->height = int16_t(int32_t(b.rows) + top);
        // A negative pitch means the rows are stored bottom-up; the source row is then flipped.
        const int32_t pitch = b.pitch < 0 ? -b.pitch : b.pitch;
        for (int32_t row = 0; row < int32_t(b.rows); ++row) {
            const int32_t ty = s->y + top + row;
            // Rows past the clipped bottom are dropped. A cell below the texture has y1 equal to
            // y0, so the loop stops at once.
            if (ty >= y1 || b.buffer == nullptr)
                break;
            const uint8_t* src = b.pitch >= 0 ? b.buffer + size_t(row) * size_t(pitch)
                                              : b.buffer + size_t(int32_t(b.rows) - 1 - row) * size_t(pitch);
            uint32_t* dst = cell_.data() + size_t(ty - y0) * cw;
            for (int32_t col = 0; col < int32_t(b.width); ++col) {
                const int32_t tx = s->x + col;
                if (tx >= x1)
                    break;
                uint32_t alpha = 0;
                // Every pixel format is brought to a coverage of 0 to 255. Mono packs 8 pixels per
                // byte, high bit first. Gray2 packs 4 and is multiplied by 85, so 3 becomes 255.
                // Gray4 packs 2 and is multiplied by 17, so 15 becomes 255.
                switch (b.pixel_mode) {
                case FT_PIXEL_MODE_GRAY:
                case FT_PIXEL_MODE_LCD:
                case FT_PIXEL_MODE_LCD_V:
                    alpha = src[col];
                    break;
                case FT_PIXEL_MODE_MONO:
                    alpha = (src[col >> 3] & (0x80 >> (col & 7))) != 0 ? 255 : 0;
                    break;
                case FT_PIXEL_MODE_GRAY2:
                    alpha = ((src[col >> 2] >> (6 - 2 * (col & 3))) & 3) * 85;
                    break;
                case FT_PIXEL_MODE_GRAY4:
                    alpha = ((src[col >> 1] >> (4 - 4 * (col & 1))) & 15) * 17;
                    break;
                default:
                    // For any other pixel mode, this continues the column loop, so the pixel stays
                    // clear.
                    continue;
                }
                dst[tx - x0] = (alpha << 24) | kWhiteClear;
            }
        }
    }
    if (cw > 0 && ch > 0) {
        // The CPU copy gets the same clipped rectangle; its rows lie textureWidth pixels apart.
        for (size_t r = 0; r < ch; ++r)
            std::memcpy(texture->pixels + (size_t(y0) + r) * size_t(textureWidth) + size_t(x0), cell_.data() + r * cw,
                        cw * sizeof(uint32_t));
        // Only the clipped cell is uploaded, not the whole texture.
        PlatformTexture_WritePixels(cell_.data(), texture, x0, y0, int(cw), int(ch));
    }
    // The slot returned is now the list's head.
    return s;
}

void GlyphCache::ReleaseCells()
{
    // Drops the slots and frees the texture but leaves the face open; Free closes the face after
    // this.
    slots_.clear();
    head = tail = nullptr;
    slotCount = 0;
    if (textureId >= 0)
        GR_Texture_Free(textureId);
    textureId = -1;
}

void GlyphCache::Free()
{
    ReleaseCells();
    if (face != nullptr)
        FT_Done_Face(face);
    face = nullptr;
}

// ---- building -----------------------------------------------------------------------------------

void CFontKL::Reset()
{
    static const char kEmpty[] = "";
    faceName.assign(kEmpty, kEmpty + 1);
    // The page entry is unregistered before it is destroyed, so the registry holds no pointer to
    // freed memory.
    if (ownedEntry != nullptr)
        TPageEntry_Unregister(ownedEntry.get());
    ownedEntry.reset();
    entry = nullptr;
    xScale = yScale = 1.0f;
    size = 12.0f;
    ascenderOffset = ascender = 0;
    bold = italic = false;
    first = 32;
    last = 128;
    texelInset = 0.0f;
    valid = true;
    spriteIndex = -1;
    // These pointers aim into the cache's slots and are cleared before those slots go.
    cacheSlots.clear();
    cache.Free();  // closes the face before its data goes
    faceData.clear();
    glyphs.clear();
    ownedGlyphs.clear();
    glyphBlock.clear();
    textureId = -1;
    textureWidth = textureHeight = 0;
    lineHeight = 0;
}

void CFontKL::InitFromFile(const char* name, bool isBold, bool isItalic, int32_t firstCode, int32_t lastCode,
                           float points, bool antiAliased, int32_t cacheSize)
{
    Reset();
    // valid stays false on every early return. AddFont then discards the font and returns -1.
    valid = false;
    if (name == nullptr)
        name = "";
    // The name is copied with its terminator so that GetFontName can return it as a C string.
    faceName.assign(name, name + strlen(name) + 1);
    bold = isBold;
    italic = isItalic;
    first = std::max(0, firstCode);
    // first and last are clamped into 0 to 255. Here they only bound which glyphs get kerning
    // pairs.
    last = std::min(255, lastCode);
    size = points;
    // Acquire treats any nonzero value as anti-aliased rendering (normal mode) and 0 as
    // monochrome.
    antiAlias = antiAliased ? 3 : 0;
    FT_Library library = static_cast<FT_Library>(Font_FreeTypeLibrary());
    if (library == nullptr)
        return;

    int64_t length = 0;
    bool tooLarge = false;
    // The size limit is checked before the file is read; tooLarge tells an oversized file apart
    // from a missing one.
    uint8_t* bytes = Confined_ReadGameFileLimited(name, kFontFileLimit, &length, &tooLarge);
    if (bytes == nullptr) {
        if (tooLarge)
            g_pConsole->Output("FreeType :: font file %s is larger than %lld bytes\n", name,
                               static_cast<long long>(kFontFileLimit));
        else
            g_pConsole->Output("FreeType :: unable to find font file %s\n", name);
        return;
    }
    // FreeType reads a memory face from this buffer for as long as the face is open, so faceData
    // must outlive it.
    faceData.assign(bytes, bytes + length);
    KILN_FREE(bytes);

    FT_Face face = nullptr;
    FT_Error error = FT_New_Memory_Face(library, faceData.data(), FT_Long(faceData.size()), 0, &face);
    if (error != 0) {
        g_pConsole->Output("FreeType :: error = %08x(%d) :: Unable to open font file %s\n", unsigned(error), int(error),
                           name);
        return;
    }
    // From here on, the cache owns the face, so a later early return leaves closing it to Reset or
    // the destructor.
    cache.face = face;  // closed by Reset from here on
    // The size is in 26.6 fixed point at 96 dpi. For example, 12 points is 768, an em of 16
    // pixels.
    error = FT_Set_Char_Size(face, 0, FT_F26Dot6(points * 64.0f), 96, 96);
    if (error != 0) {
        g_pConsole->Output("FreeType :: error = %08x(%d) :: Unable to set font pixel size\n", unsigned(error),
                           int(error));
        return;
    }
    // The Unicode map lets code points be passed straight to FT_Get_Char_Index, both here and in
    // Acquire.
    error = FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    if (error != 0) {
        g_pConsole->Output("FreeType :: error = %08x(%d) :: Unable to select unicode font character map\n",
                           unsigned(error), int(error));
        return;
    }

    // The map's code points of the basic plane, ascending, with their glyphs.
    std::vector<std::pair<uint32_t, FT_UInt>> map;
    FT_UInt index = 0;
    // The charmap is walked until the glyph index comes back 0. Code points from 0x10000 up are
    // skipped because a record holds 16 bits.
    for (FT_ULong c = FT_Get_First_Char(face, &index); index != 0; c = FT_Get_Next_Char(face, c, &index))
        if (c < 0x10000)
            map.emplace_back(uint32_t(c), index);

    std::vector<size_t> offsets;
    // A space record is always written first, with the advance of the face's glyph for 32, so the
    // font has a space even when the charmap lacks one.
    CFontGlyph space{};
    space.codePoint = 32;
    if (FT_Load_Glyph(face, FT_Get_Char_Index(face, 32), FT_LOAD_DEFAULT) == 0)
        space.shift = int16_t(Up(face->glyph->advance.x));
    offsets.push_back(AppendRecord(glyphBlock, space, {}));

    const bool kerning = FT_HAS_KERNING(face);
    const FT_Size_Metrics& sm = face->size->metrics;
    std::vector<std::pair<uint32_t, int32_t>> pairs;
    for (const auto& [c, gi] : map) {
        CFontGlyph g{};
        g.codePoint = uint16_t(c);
        // A position of -1 means the glyph is not in the cache; Acquire fills in the real
        // position.
        g.x = g.y = -1;
        if (FT_Load_Glyph(face, gi, FT_LOAD_DEFAULT) == 0) {
            const FT_Glyph_Metrics& m = face->glyph->metrics;
            g.width = int16_t(Up(m.width));
            // The height is measured from the line's top. Example: glyph 10 px, ascender 12 px and
            // bearing 9 px give 10 + 12 − 9 = 13.
            g.height = int16_t(Up(m.height) + Up(sm.ascender) - Up(m.horiBearingY));
            g.shift = int16_t(Up(m.horiAdvance));
            g.offset = int16_t(Up(m.horiBearingX));
        }
        pairs.clear();
        // Pairs are only gathered when both code points lie in first to last. The map is
        // ascending, so the inner loop stops past last and the pairs come out ascending.
        if (kerning && int32_t(c) >= first && int32_t(c) <= last) {
            for (const auto& [d, di] : map) {
                if (int32_t(d) > last)
                    break;
                if (d == c || int32_t(d) < first)
                    continue;
                FT_Vector k{};
                // d is the left glyph and c the right one, so the amount is stored on the glyph
                // that follows. Zero amounts are left out.
                if (FT_Get_Kerning(face, di, gi, FT_KERNING_DEFAULT, &k) == 0 && k.x != 0)
                    pairs.emplace_back(d, Up(k.x));
            }
        }
        offsets.push_back(AppendRecord(glyphBlock, g, pairs));
    }
    PointAtBlock(*this, offsets);
    // lineHeight is the face's line height in pixels, used below to size the cache.
    lineHeight = Up(sm.height);

    // The cache side: the script's page size within the texture limits,
    // halved while it holds far more cells than glyphs, doubled while not one
    // cell fits.
    const int32_t maxSide = std::max(64, GR_MaxTextureSize());
    // Example: with an advance of 20 and a height of 16, area = 24 × 20 = 480. With 95 glyphs the
    // limit is 384: side 1024 gives 2184 and halves, 512 gives 546 and halves, and 256 gives 136,
    // so halving stops at 256.
    int64_t side = std::clamp(cacheSize, 64, maxSide);
    const int64_t area = int64_t(Up(sm.max_advance) + 4) * int64_t(lineHeight + 4);
    while (area > 0 && side > 1 && side * side / area > 4 * (int64_t(map.size()) + 1))
        side /= 2;
    const int64_t cellW = std::max(1, Up(sm.max_advance)) + 2, cellH = std::max(1, Up(sm.height * 9 / 8)) + 2;
    // Doubling never goes past maxSide, so a cell can still end up larger than the texture; Init
    // then keeps one slot.
    while ((side - 4 < cellW || side - 4 < cellH) && side * 2 <= maxSide)
        side *= 2;
    // Init raises the runtime error itself, and valid stays false.
    if (!cache.Init(int32_t(side), int32_t(side), face, int32_t(glyphs.size())))
        return;
    // There is one entry per glyph index, all null, because no glyph is cached yet.
    cacheSlots.assign(glyphs.size(), nullptr);
    textureId = cache.textureId;
    texelInset = 0.0f;
    valid = true;
}

void CFontKL::InitFromSprite(int32_t sprite, const char* mapping, bool proportional, int32_t separation)
{
    Reset();
    valid = false;
    CSprite* s = GetSprite(sprite);
    // The sprite needs a frame count and either bitmap frames or vector data.
    if (s == nullptr || s->frameCount <= 0 || (s->frames.empty() && s->vector == nullptr))
        return;
    const char* spriteName = Sprite_GetName(sprite);
    faceName.assign(spriteName, spriteName + strlen(spriteName) + 1);
    spriteIndex = sprite;
    std::vector<uint32_t> codes;
    // A null mapping counts as empty, which leaves only the space record.
    for (const char* p = mapping != nullptr ? mapping : ""; *p != 0;)
        codes.push_back(Utf8DecodeAdvance(&p));
    // Code points beyond the frame count are dropped, and frames beyond the mapping go unused.
    const size_t count = std::min(codes.size(), size_t(s->frameCount));
    const bool hasSpace = std::find(codes.begin(), codes.end(), 32u) != codes.end();
    std::vector<CFontGlyph> records;
    // When the mapping lacks a space, one more pass (j equal to count) makes a space record.
    for (size_t j = 0; j < count + (hasSpace ? 0 : 1); ++j) {
        // Code points beyond the basic plane have no glyphs; their frames go unused.
        if (j < count && codes[j] > 0xFFFF)
            continue;
        CFontGlyph g{};
        // width holds the frame index j, not a pixel width; DrawSpriteLine passes it on as the
        // frame to draw.
        g.codePoint = uint16_t(j < count ? codes[j] : 32);
        g.width = int16_t(j);
        g.height = int16_t(s->height);
        if (proportional) {
            // Proportional advance is the frame's visible span plus separation, and offset moves
            // the left edge onto the pen. Example: xOffset 3, cropWidth 10 and separation 2 give
            // shift 12 and offset -3.
            float left = 0.0f, right = float(s->width);
            if (int32_t(j) < s->frameCount) {
                if (s->vector != nullptr) {
                    float bounds[4];
                    s->GetFrameBounds(int32_t(j), bounds);
                    left = bounds[0];
                    right = bounds[2];
                } else if (j < s->frames.size() && s->frames[j] != nullptr) {
                    left = float(s->frames[j]->xOffset);
                    right = left + float(s->frames[j]->cropWidth);
                }
            }
            g.shift = int16_t(int32_t(right - left + float(separation)));
            g.offset = int16_t(-int32_t(left));
        } else {
            g.shift = int16_t(s->width + separation);
        }
        records.push_back(g);
    }
    // The added space takes the widest advance of the other records, or 0 if it is alone.
    // records.back() is that space, since its pass is last and never skipped.
    if (!hasSpace) {
        int16_t widest = 0;
        for (size_t j = 0; j + 1 < records.size(); ++j)
            widest = std::max(widest, records[j].shift);
        records.back().shift = widest;
    }
    std::vector<size_t> offsets;
    for (const CFontGlyph& g : records)
        offsets.push_back(AppendRecord(glyphBlock, g, {}));
    PointAtBlock(*this, offsets);
    // first is the lowest mapped code point, and last is first plus the record count.
    first = glyphs.empty() ? 0 : glyphs.front()->codePoint;
    last = first + int32_t(glyphs.size());
    // lineHeight is the tallest record's height, which here is the sprite's height.
    for (const CFontGlyph* g : glyphs)
        lineHeight = std::max<int32_t>(lineHeight, g->height);
    valid = true;
}

void CFontKL::InitFromBlob(const char* name, const uint8_t* d, size_t n)
{
    Reset();
    valid = false;
    faceName.assign(name, name + strlen(name) + 1);
    // The fixed part is eleven little-endian 32-bit words. The glyph count is in the word at 40,
    // and the word at 36 is not read.
    constexpr size_t kFixed = 44;
    if (d == nullptr || n < kFixed)
        return;
    // Bytes are combined explicitly, so the blob reads the same on any host.
    auto word = [&](size_t at) { return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
                                        uint32_t(d[at + 3]) << 24; };
    const uint32_t sizeWord = word(0);
    // The float's bit pattern is copied unchanged.
    memcpy(&size, &sizeWord, 4);
    bold = word(4) != 0;
    italic = word(8) != 0;
    const uint32_t firstWord = word(12);
    // The word packs first (low 16 bits), charset (bits 16 to 23) and anti-alias plus one (top
    // byte, 0 meaning off). Example: a top byte of 3 gives antiAlias 2.
    first = int32_t(firstWord & 0xFFFF);
    charset = int32_t((firstWord >> 16) & 0xFF);
    antiAlias = (firstWord >> 24) != 0 ? int32_t(firstWord >> 24) - 1 : 0;
    last = int32_t(word(16));
    const uint32_t xs = word(20), ys = word(24);
    memcpy(&xScale, &xs, 4);
    memcpy(&yScale, &ys, 4);
    ascenderOffset = int32_t(word(28));
    ascender = int32_t(word(32));
    const uint32_t count = word(40);
    size_t at = kFixed;
    std::vector<size_t> offsets;
    for (uint32_t k = 0; k < count; ++k) {
        // at never passes n, so n - at cannot wrap. A short record rejects the whole font.
        if (n - at < sizeof(CFontGlyph))
            return;
        CFontGlyph g;
        memcpy(&g, d + at, sizeof g);
        // A negative kerning count, or pairs running past the end, also rejects the font.
        if (g.kerningCount < 0 || uint64_t(g.kerningCount) * 4 > n - at - sizeof g)
            return;
        const size_t length = sizeof g + 4 * size_t(g.kerningCount);
        offsets.push_back(glyphBlock.size());
        glyphBlock.insert(glyphBlock.end(), d + at, d + at + length);
        at += length;
        lineHeight = std::max<int32_t>(lineHeight, g.height);
    }
    // After the records come a 32-bit byte length and the PNG bytes, which must fit in what
    // remains.
    if (n - at < 4 || word(at) > n - at - 4)
        return;
    const int texture = GR_Texture_CreateFromImageData(d + at + 4, word(at));
    CTexture* record = GR_Texture_GetRecord(texture);
    if (record == nullptr || record->platform == nullptr || record->width == 0)
        return;
    // The pointers are made only now, once glyphBlock has stopped growing.
    PointAtBlock(*this, offsets);
    textureId = texture;
    textureWidth = record->width;
    textureHeight = record->height;
    // One owned page entry spans the whole texture. It is registered here and unregistered by
    // Reset.
    ownedEntry = std::make_unique<TPageEntry>();
    const uint16_t w = uint16_t(textureWidth), h = uint16_t(textureHeight);
    *ownedEntry = TPageEntry{0, 0, w, h, 0, 0, w, h, w, h, int16_t(texture)};
    entry = ownedEntry.get();
    TPageEntry_RegisterRunnerMade(entry);
    valid = true;
}

// ---- drawing sprite fonts -----------------------------------------------------------------------

// originAtPen: the pen is displaced by the sprite's origin so that a frame's
// top-left lands on it (the transformed and text-track forms).
void CFontKL::DrawSpriteLine(const uint32_t* text, uint32_t colour, float x, float y, float sx, float sy, float angle,
                             float alpha, float spacing, bool originAtPen) const
{
    CSprite* sprite = GetSprite(spriteIndex);
    if (sprite == nullptr || text == nullptr)
        return;
    // Degrees become radians; c and n are the cosine and sine of that angle.
    const float a = angle * 3.14159265f / 180.0f;
    const float c = std::cos(a), n = std::sin(a);
    if (originAtPen) {
        const float ox = float(sprite->originX) * sx, oy = float(sprite->originY) * sy;
        // The sprite's origin, scaled and rotated, is added so that each frame's top-left lands on
        // the pen.
        x += ox * c + oy * n;
        y += -ox * n + oy * c;
    }
    for (const uint32_t* p = text; *p != 0; ++p) {
        const CFontGlyph* g = GetGlyph(*p);
        if (g != nullptr) {
            // A space only advances; it never draws a frame.
            if (*p != 32) {
                const float dx = float(g->offset) * sx;
                DrawSpriteFrame(sprite, colour, float(g->width), x + dx * c, y - dx * n, sx, sy, angle, alpha);
            }
            const float advance = float(g->shift) * sx;
            x += advance * c;
            // Screen y grows downward, so the sine is subtracted. Example: at angle 90, c is 0 and
            // n is 1, so an advance of 10 moves y up by 10.
            y -= advance * n;
        }
        // Spacing is added after every code point, even one without a glyph, and is not scaled by
        // sx.
        x += spacing * c;
        y -= spacing * n;
    }
}

// ---- the table's run-time fonts -----------------------------------------------------------------

namespace {

AssetTable<CFontKL>& Table()
{
    return Font_Table();
}

int32_t AddFont(std::unique_ptr<CFontKL> font)
{
    // An invalid font is destroyed here and takes no index.
    if (!font->valid)
        return -1;
    auto& slots = Table().slots;
    // The new index is always the current slot count, so an index left by a deleted font is never
    // reused.
    const int32_t index = int32_t(slots.size());
    slots.push_back({std::move(font), "__newfont" + std::to_string(index)});
    return index;
}

bool ReplaceFont(int32_t index, std::unique_ptr<CFontKL> font)
{
    auto& slots = Table().slots;
    if (index < 0 || size_t(index) >= slots.size() || !font->valid)
        return false;
    // The old font is destroyed only once the new one is known to be valid; the slot's name stays.
    slots[size_t(index)].item = std::move(font);
    return true;
}

// first, first + 1, ... one per frame of the sprite, as UTF-8.
std::string Mapping(int32_t sprite, int32_t first)
{
    CSprite* s = GetSprite(sprite);
    std::string out;
    // A missing sprite gives an empty mapping. Code points below 0 are raised to 0.
    for (int32_t k = 0; s != nullptr && k < s->frameCount; ++k) {
        char buffer[8];
        const int32_t n = Utf8Encode(buffer, uint32_t(std::max(0, first + k)));
        out.append(buffer, size_t(n));
    }
    return out;
}

std::unique_ptr<CFontKL> SpriteFont(int32_t sprite, const char* mapping, bool proportional, int32_t separation)
{
    // The font is returned even when invalid; AddFont and ReplaceFont check valid.
    auto font = std::make_unique<CFontKL>();
    font->InitFromSprite(sprite, mapping, proportional, separation);
    return font;
}

} // namespace

int32_t Font_AddFromFile(const char* name, bool bold, bool italic, int32_t first, int32_t last, float size,
                         int32_t cacheSize)
{
    auto font = std::make_unique<CFontKL>();
    // The anti-alias switch is read at this moment, so only fonts added after a change use it.
    font->InitFromFile(name, bold, italic, first, last, size, s_addAntiAlias, cacheSize);
    return AddFont(std::move(font));
}

int32_t Font_AddSprite(int32_t sprite, int32_t first, bool proportional, int32_t separation)
{
    // The temporary string lives until the full expression ends, so c_str stays valid while the
    // font is built.
    return AddFont(SpriteFont(sprite, Mapping(sprite, first).c_str(), proportional, separation));
}

int32_t Font_AddSpriteExt(int32_t sprite, const char* mapping, bool proportional, int32_t separation)
{
    return AddFont(SpriteFont(sprite, mapping, proportional, separation));
}

bool Font_ReplaceSprite(int32_t index, int32_t sprite, int32_t first, bool proportional, int32_t separation)
{
    return ReplaceFont(index, SpriteFont(sprite, Mapping(sprite, first).c_str(), proportional, separation));
}

bool Font_ReplaceSpriteExt(int32_t index, int32_t sprite, const char* mapping, bool proportional, int32_t separation)
{
    return ReplaceFont(index, SpriteFont(sprite, mapping, proportional, separation));
}

void Font_SetAddAntiAlias(bool on)
{
    // Fonts already built keep the setting they were made with.
    s_addAntiAlias = on;
}

bool Font_GetAddAntiAlias()
{
    return s_addAntiAlias;
}
