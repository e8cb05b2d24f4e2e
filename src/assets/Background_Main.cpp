/*
 * Reads the BGND chunk into the background table and draws from its records. Background_Load
 * checks every offset against the file image through ReadEntry, builds a new table aside and swaps
 * it in only when every entry succeeds, leaving a message in s_error otherwise. A record keeps
 * pointers into the file for its page entry and tile ids, and draws through the page entry when it
 * has one, else through its texture id. Background_InstallHooks connects room drawing and the
 * world's size lookup to this table.
 */
#include "assets/Background_Main.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "assets/Asset_Table.h"
#include "foundation/Support_Bytes.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_TextureQuads.h"
#include "graphics/Graphics_TextureTable.h"
#include "world/Room_Seams.h"

AssetTable<CBackground> Background_Table;

namespace {

AssetTable<CBackground>& g_backgrounds = Background_Table;
char s_error[256];

bool Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats the message into s_error, cut at 255 characters, and returns false so a check can end
// with return Fail(...).
bool Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(s_error, sizeof s_error, format, args);
    va_end(args);
    return false;
}

// An entry starts with six u32 words: name offset, transparent, smooth, preload, page entry offset
// and entry version; the layered format adds tile fields up to byte 64.
constexpr size_t kEntryBytes = 24;        // name .. entry version
constexpr size_t kTileSetBytes = 64;      // with the tile-set fields

int32_t I32At(const uint8_t* p)
{
    return int32_t(Bytes_LoadU32(p));
}

bool ReadEntry(const uint8_t* image, size_t imageSize, uint32_t offset, bool layered,
               bool (*isEntry)(const uint8_t*), CBackground* b, const char** name, int32_t index)
{
    // offset is checked against imageSize before subtracting, so imageSize - offset cannot wrap.
    if (offset > imageSize || imageSize - offset < kEntryBytes)
        return Fail("Background %d (file offset %u) lies outside the file", index, offset);
    const uint8_t* e = image + offset;
    const uint32_t nameAt = Bytes_LoadU32(e);
    // The name must end with a NUL inside the file, so later reads of it stay in bounds.
    if (nameAt >= imageSize || memchr(image + nameAt, 0, imageSize - nameAt) == nullptr)
        return Fail("The name of background %d does not lie inside the file", index);
    *name = reinterpret_cast<const char*>(image + nameAt);
    b->transparent = Bytes_LoadU32(e + 4) != 0;
    b->smooth = Bytes_LoadU32(e + 8) != 0;
    b->preload = Bytes_LoadU32(e + 12) != 0;
    const uint32_t entryAt = Bytes_LoadU32(e + 16);
    // An entry offset of 0 means no image: entry stays null and the size stays 0.
    if (entryAt != 0) {
        if (entryAt > imageSize || imageSize - entryAt < sizeof(TPageEntry) ||
            (isEntry != nullptr && !isEntry(image + entryAt)))
            return Fail("Background \"%s\": its image (file offset %u) is not a texture-page entry", *name, entryAt);
        b->entry = reinterpret_cast<TPageEntry*>(const_cast<uint8_t*>(image + entryAt));
        // The full size, read as signed 16-bit values.
        b->width = int16_t(b->entry->frameWidth);
        b->height = int16_t(b->entry->frameHeight);
    }
    const uint32_t version = Bytes_LoadU32(e + 20);
    if (!layered || version < 2)
        return true;
    // offset ≤ imageSize was checked above, so this subtraction cannot wrap.
    if (imageSize - offset < kTileSetBytes)
        return Fail("Background \"%s\" ends before its tile-set fields", *name);
    b->tileWidth = I32At(e + 24);
    b->tileHeight = I32At(e + 28);
    b->borderX = I32At(e + 32);
    b->borderY = I32At(e + 36);
    b->columns = I32At(e + 40);
    b->framesPerTile = I32At(e + 44);
    b->tileCount = I32At(e + 48);
    // Frame time is stored as two u32 halves, low word first.
    b->frameTime = int64_t(uint64_t(Bytes_LoadU32(e + 56)) | (uint64_t(Bytes_LoadU32(e + 60)) << 32));
    if (b->tileCount < 0 || b->framesPerTile < 0)
        return Fail("Background \"%s\" has %d tiles of %d frames", *name, b->tileCount, b->framesPerTile);
    if (b->tileCount > 0 && b->columns < 1)
        return Fail("Background \"%s\" has %d tiles in %d columns", *name, b->tileCount, b->columns);
    // Both counts are at most 2^31 - 1, so ids * 4 stays below 2^64; e.g. 10 tiles of 4 frames
    // need 160 bytes after the 64-byte fields.
    const uint64_t ids = uint64_t(b->tileCount) * uint64_t(b->framesPerTile);
    if (ids * 4 > imageSize - offset - kTileSetBytes)
        return Fail("Background \"%s\": %llu tile ids do not fit the file", *name,
                    static_cast<unsigned long long>(ids));
    b->tileIds = e + kTileSetBytes;
    return true;
}

void DrawSlot(const GraphicsBackgroundSlot& slot, const CullRect&)
{
    if (const CBackground* b = Background_Get(slot.index))
        b->DrawTiled(slot.x, slot.y, slot.xScale, slot.yScale, slot.tileX, slot.tileY, slot.blend, slot.alpha);
}

void DrawTile(const GraphicsTile& t)
{
    if (const CBackground* b = Background_Get(t.background))
        b->DrawPart(float(t.sourceX), float(t.sourceY), float(t.width), float(t.height), t.x, t.y, t.xScale,
                    t.yScale, t.blend, t.alpha);
}

} // namespace

// ---- the record ---------------------------------------------------------------------------------

int64_t CBackground::GetTexture() const
{
    return entry != nullptr ? int64_t(reinterpret_cast<intptr_t>(entry)) : int64_t(textureId);
}

uint32_t CBackground::TileImage(int32_t tile, int32_t frame) const
{
    if (tileIds == nullptr || tile < 0 || tile >= tileCount || framesPerTile < 1)
        return 0;
    // The frame wraps into 0 .. framesPerTile - 1, negatives too: frame -1 with 4 frames gives (-1
    // + 4) % 4 = 3, and tile 2 then reads id 2 * 4 + 3 = 11.
    const int64_t at = int64_t(tile) * framesPerTile + ((frame % framesPerTile) + framesPerTile) % framesPerTile;
    return Bytes_LoadU32(tileIds + 4 * at);
}

void CBackground::ImagePosition(uint32_t image, int32_t* x, int32_t* y) const
{
    // A column count below 1 is taken as 1 so the division is defined; e.g. 8 columns, 16-wide
    // tiles and border 2 put image 10 at x = 2 * 20 + 2 = 42.
    const int64_t cols = columns > 0 ? columns : 1;
    *x = int32_t(int64_t(image % uint64_t(cols)) * (tileWidth + 2 * borderX) + borderX);
    *y = int32_t(int64_t(image / uint64_t(cols)) * (tileHeight + 2 * borderY) + borderY);
}

void CBackground::DrawPart(float left, float top, float w, float h, float x, float y, float xs, float ys,
                           uint32_t colour, float alpha) const
{
    // A page entry wins over textureId; with neither, nothing is drawn.
    if (entry != nullptr)
        TPageEntry_DrawPart(entry, colour, left, top, w, h, x, y, xs, ys, 0.0f, alpha);
    else if (textureId >= 0)
        GR_Texture_DrawPart(textureId, colour, left, top, w, h, x, y, xs, ys, 0.0f, alpha);
}

void CBackground::DrawGeneral(float left, float top, float w, float h, float x, float y, float xs, float ys,
                              float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha) const
{
    // Degrees to radians, e.g. 90 gives about 1.5708.
    const float radians = angle * 3.14159265f / 180.0f;
    if (entry != nullptr)
        TPageEntry_DrawGeneral(entry, c1, c2, c3, c4, left, top, w, h, x, y, xs, ys, radians, alpha);
    else if (textureId >= 0)
        GR_Texture_DrawGeneral(textureId, c1, c2, c3, c4, left, top, w, h, x, y, xs, ys, radians, alpha);
}

void CBackground::DrawTiled(float x, float y, float xs, float ys, bool tileX, bool tileY, uint32_t colour,
                            float alpha) const
{
    if (entry != nullptr) {
        TPageEntry_DrawTiled(entry, tileX, tileY, colour, 0.0f, 0.0f, x, y, xs, ys, alpha);
    } else if (textureId >= 0) {
        float l, t, r, b;
        // Only the texture path is clipped to the view's cull rectangle, passed on as left, top,
        // width and height.
        g_TextureQuadHooks.viewCullRect(&l, &t, &r, &b);
        GR_Texture_DrawTiled(textureId, tileX, tileY, colour, 0.0f, 0.0f, x, y, xs, ys, l, t, r - l, b - t, alpha);
    }
}

double Background_FrameAdvance(const CBackground* b, double gameSpeed)
{
    // E.g. 100,000 µs per frame at 60 steps per second advances 1,000,000 / 100,000 / 60 ≈ 0.167
    // frames per step; sets with fewer than 2 frames return 0.
    if (b == nullptr || b->frameTime <= 0 || gameSpeed <= 0.0 || b->framesPerTile < 2)
        return 0.0;
    return 1000000.0 / double(b->frameTime) / gameSpeed;
}

// ---- the table ----------------------------------------------------------------------------------

void Background_Init()
{
    g_backgrounds.slots.clear();
    Background_InstallHooks();
}

bool Background_Load(const uint8_t* payload, uint32_t size, const uint8_t* image, size_t imageSize, bool layered,
                     bool (*isEntry)(const uint8_t*))
{
    s_error[0] = 0;
    if (size < 4)
        return Fail("The BGND chunk of %u bytes has no count", size);
    const uint32_t count = Bytes_LoadU32(payload);
    // Compared by division so count * 4 cannot overflow; e.g. a 20-byte chunk holds at most 4
    // offsets.
    if (count > (size - 4) / 4)
        return Fail("The BGND chunk of %u bytes cannot hold %u background offsets", size, count);
    // Filled aside and moved in only after every entry reads, so a failure leaves the previous
    // table in place.
    std::vector<AssetTable<CBackground>::Slot> table(count);
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t offset = Bytes_LoadU32(payload + 4 + 4 * size_t(k));
        if (offset == 0)
            continue;
        auto b = std::make_unique<CBackground>();
        const char* name = "";
        if (!ReadEntry(image, imageSize, offset, layered, isEntry, b.get(), &name, int32_t(k)))
            return false;
        table[k].item = std::move(b);
        table[k].name = name;
    }
    g_backgrounds.slots = std::move(table);
    return true;
}

const char* Background_LoadError()
{
    return s_error;
}

void Background_InitTextures() {}

bool Background_Exists(int32_t index)
{
    return Background_Get(index) != nullptr;
}

const char* Background_GetName(int32_t index)
{
    return g_backgrounds.Name(index);
}

int32_t Background_Find(const char* name)
{
    return g_backgrounds.Find(name);
}

// Counts empty slots too, so it is one past the highest valid index.
int32_t Background_Count()
{
    return int32_t(g_backgrounds.slots.size());
}

void Background_Free()
{
    g_backgrounds.Free();
}

void Background_InstallHooks()
{
    g_RoomDrawHooks.drawBackground = DrawSlot;
    g_RoomDrawHooks.drawTile = DrawTile;
    // A size lookup already in place (a world test's own) is kept: rooms
    // read it while they load.
    if (RoomBackgroundHooks.size != nullptr)
        return;
    // Reports false for an empty or out-of-range index, leaving w and h untouched.
    RoomBackgroundHooks.size = [](int32_t index, int32_t* w, int32_t* h) {
        const CBackground* b = Background_Get(index);
        if (b == nullptr)
            return false;
        *w = b->width;
        *h = b->height;
        return true;
    };
}
