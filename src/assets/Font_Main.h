// Fonts: the font table (index, asset name, font) and CFontKL, a table of
// glyph records sorted by code point with what is needed to find the glyph
// images on a texture. Fonts come from the FONT chunk (glyph records read in
// place in the game data file) and the built-in "debug" font over the
// overlay's glyph sheet; measuring and drawing never ask where a font came
// from. FreeType starts once per process for the fonts rasterised at run time.
//
// Invariants: the table is emptied by Font_Init before the chunks are read;
// a slot is null (deleted font or zero offset) or owns its font; a deleted
// index is never reused. FONT glyph records point into the game data file,
// which outlives the table. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct TPageEntry;
struct FT_FaceRec_;
class CFontKL;

// A glyph record as laid out in the file: eight 16-bit values, then
// kerningCount pairs {u16 preceding code point, i16 amount}, ascending.
struct __attribute__((packed)) CFontGlyph {
    uint16_t codePoint;
    int16_t x, y, width, height, shift, offset, kerningCount;
    // The amount added before this glyph when previous precedes it (0: none).
    int32_t Kerning(uint32_t previous) const;
};
static_assert(sizeof(CFontGlyph) == 16, "glyph records are 16 bytes");

// One cell of a FreeType font's cache texture. Slots form a list, most
// recently filled first; a slot is refilled only from the tail, so cells are
// recycled first in, first out whatever was drawn since.
struct GlyphCacheSlot {
    GlyphCacheSlot* next = nullptr;
    GlyphCacheSlot* previous = nullptr;
    CFontGlyph* glyph = nullptr;
    int32_t x = 0, y = 0;   // the cell's top-left on the cache texture
    int64_t stamp = -1;     // the frame the glyph was last handed out in
};

// The cache texture of a FreeType font: cells of the largest advance by the
// line height (and an eighth), two pixels apart. A filled cell is built in
// memory of its own, copied into the texture's kept pixels and uploaded alone
// in one call. Writes and uploads
// are cut to the texture whatever the font's metrics claim.
class GlyphCache {
public:
    GlyphCacheSlot* head = nullptr;
    GlyphCacheSlot* tail = nullptr;
    FT_FaceRec_* face = nullptr;
    int32_t textureId = -1;
    int32_t slotCount = 0;
    int32_t cellWidth = 0, cellHeight = 0;
    int32_t textureWidth = 0, textureHeight = 0;
    int32_t gapX = 2, gapY = 2;

    // False (with a runtime error raised) when the texture cannot be made.
    bool Init(int32_t width, int32_t height, FT_FaceRec_* face, int32_t glyphCount);
    // Places the glyph in the tail slot: flushes the batch first when that
    // slot's glyph was handed out this frame, rasterises, uploads the cell.
    GlyphCacheSlot* Acquire(CFontGlyph* glyph, int64_t frame, int32_t antiAlias);
    // The slots and the texture, then the face.
    void Free();
    ~GlyphCache() { Free(); }

private:
    void ReleaseCells();
    std::vector<GlyphCacheSlot> slots_;
    std::vector<uint32_t> cell_;  // the cell being filled
};

class CFontKL {
public:
    std::vector<char> faceName{'\0'};
    TPageEntry* entry = nullptr;
    std::unique_ptr<TPageEntry> ownedEntry;  // built-in fonts
    std::vector<const CFontGlyph*> glyphs;   // ascending by code point
    std::vector<CFontGlyph> ownedGlyphs;     // the "debug" font (no kerning)
    // Records with their kerning pairs laid out as in the file: FreeType,
    // sprite and built-in fonts. FreeType records change as glyphs are cached.
    std::vector<uint8_t> glyphBlock;
    std::vector<uint8_t> faceData;           // FreeType fonts: the whole file
    mutable GlyphCache cache;                // FreeType fonts
    mutable std::vector<GlyphCacheSlot*> cacheSlots;  // per glyph index; FreeType fonts only
    float size = 12.0f;
    int32_t ascenderOffset = 0, ascender = 0;
    int32_t charset = 0, antiAlias = 0;
    int32_t first = 32, last = 128;
    int32_t spriteIndex = -1;
    int32_t textureWidth = 0, textureHeight = 0;
    int32_t lineHeight = 0;
    int32_t textureId = -1;
    float xScale = 1.0f, yScale = 1.0f;
    float texelInset = 0.0f;
    bool bold = false, italic = false;
    bool valid = true;

    CFontKL() = default;
    CFontKL(const CFontKL&) = delete;
    CFontKL& operator=(const CFontKL&) = delete;
    ~CFontKL();

    // FONT entry reader; false with Font_LoadError() set.
    bool LoadFromChunk(const uint8_t* image, size_t imageSize, uint32_t offset, int formatVersion,
                       bool (*isEntry)(const uint8_t* at), int32_t index);
    // The "debug" font: the overlay glyph table over the 256 x 128 texture id.
    void InitDebugFont(int32_t texture);
    // A built-in font from a description: a FONT entry's fields from the size
    // on, the glyph count, the glyph records with their pairs, then the PNG
    // sheet's size and bytes. valid false when the description or the image
    // does not hold together.
    void InitFromBlob(const char* name, const uint8_t* description, size_t size);
    // A font file rasterised through FreeType at 96 dpi into a glyph cache of
    // side cacheSize (clamped to the texture limits); valid false on failure.
    void InitFromFile(const char* name, bool bold, bool italic, int32_t first, int32_t last, float size,
                      bool antiAliased, int32_t cacheSize);
    // A sprite's frames as characters: mapping's n-th code point (UTF-8)
    // names frame n; valid false for a missing or frameless sprite.
    void InitFromSprite(int32_t sprite, const char* mapping, bool proportional, int32_t separation);
    // Drops everything back to a new font's state.
    void Reset();

    const char* GetFontName() const { return faceName.data(); }
    int64_t GetTexture() const;
    // The glyph of a code point, else of U+25AF, else null. Code points from
    // 0x10000 up have no glyph of their own.
    const CFontGlyph* GetGlyph(uint32_t codePoint) const;
    int32_t GetGlyphShift(uint32_t codePoint) const;
    int32_t TextWidth(const uint32_t* text, float spacing) const;
    float TextWidthCount(const uint32_t* text, int32_t n, float spacing) const;
    int32_t GetLineHeight() const { return int32_t(float(lineHeight) * yScale); }
    float GetSize() const { return size; }
    bool GetBold() const { return bold; }
    bool GetItalic() const { return italic; }
    int32_t GetFirst() const { return first; }
    int32_t GetLast() const { return last; }
    // One laid-out line of code points (0-ended) in colour 0xBBGGRR.
    void DrawLine(const uint32_t* text, uint32_t colour, float x, float y, float alpha) const;
    void DrawLineTransformed(const uint32_t* text, uint32_t colour, float x, float y, float xs, float ys,
                             float angle, float alpha) const;

    // Four corner colours (top-left, top-right, bottom-right, bottom-left)
    // blended across the whole line.
    void DrawLineColour(const uint32_t* text, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float x, float y,
                        float alpha) const;
    void DrawLineTransformedColour(const uint32_t* text, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float x,
                                   float y, float xs, float ys, float angle, float alpha) const;

    // The text-track form: the pen starts a line height below y less the
    // ascender fields; spacing follows every code point, spaceExtra every space.
    void DrawLineExt(const uint32_t* text, uint32_t colour, float x, float y, float alpha, float spacing,
                     float spaceExtra) const;

private:
    void DrawSpriteLine(const uint32_t* text, uint32_t colour, float x, float y, float sx, float sy, float angle,
                        float alpha, float spacing, bool originAtPen) const;
    void DrawColourQuads(const uint32_t* text, const uint32_t colours[4], float x, float y, float sx, float sy,
                         float angle, float alpha) const;
    void DrawQuads(const uint32_t* text, uint32_t colour, float x, float y, float sx, float sy, float angle,
                   float alpha, bool plain) const;
};

// The code points before the terminating 0.
int32_t CodePoints_Length(const uint32_t* text);

// Starts the FreeType library (once per process: a later game reuses it; an
// error is printed and the load goes on) and empties the table. Called by
// the loader before a game's chunks are read.
void Font_Init();
bool Font_FreeTypeStarted();
// The process's FT_Library (null when FreeType did not start).
void* Font_FreeTypeLibrary();
template <typename T>
struct AssetTable;
AssetTable<CFontKL>& Font_Table();
// The FONT chunk. Offsets, counts, names, page entries and glyph records are
// checked against the file; false with Font_LoadError() set for a chunk that
// does not fit. formatVersion is the header's format version byte.
bool Font_Load(const uint8_t* payload, uint32_t size, const uint8_t* image, size_t imageSize, int formatVersion,
               bool (*isEntry)(const uint8_t* at));
const char* Font_LoadError();
bool Font_Exists(int32_t index);
CFontKL* Font_Get(int32_t index);
const char* Font_GetName(int32_t index);
int32_t Font_Find(const char* name);
int32_t Font_Count();
int32_t Font_SlotCount();
bool Font_Delete(int32_t index);
void Font_Free();

// The run-time fonts: each new font takes a new index at the end, named
// "__newfont<index>"; a font that cannot be built takes none (-1). The
// anti-alias switch and the glyph cache side are read when a FreeType font
// is built.
int32_t Font_AddFromFile(const char* name, bool bold, bool italic, int32_t first, int32_t last, float size,
                         int32_t cacheSize);
int32_t Font_AddSprite(int32_t sprite, int32_t first, bool proportional, int32_t separation);
int32_t Font_AddSpriteExt(int32_t sprite, const char* mapping, bool proportional, int32_t separation);
// The slot keeps its name; false (old font kept) for a bad index or a font
// that cannot be built.
bool Font_ReplaceSprite(int32_t index, int32_t sprite, int32_t first, bool proportional, int32_t separation);
bool Font_ReplaceSpriteExt(int32_t index, int32_t sprite, const char* mapping, bool proportional,
                           int32_t separation);
void Font_SetAddAntiAlias(bool on);
bool Font_GetAddAntiAlias();
// The largest font file FreeType is given.
constexpr int64_t kFontFileLimit = 64ll << 20;
