/*
 * Keeps the table of texture records and the texture-page data read from the TPAG and TXTR chunks.
 * Slots are reused rather than erased, so a texture id stays a stable index. Each creator takes a
 * slot, fills its platform texture and sizes, then sets inUse. GR_Texture_Get asks the load
 * manager to make a texture ready; failing that, it lends the embedded fallback's platform texture
 * and marks the record borrowed, so Free and GetPlatformTexture leave that texture alone.
 * TPAG_Load points entries into the image in place, and TXTR_Load then makes one texture per page
 * and rewrites each entry's textureId from page index to table id, so TPAG must be loaded first.
 */
#include "graphics/Graphics_TextureTable.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "foundation/Support_Console.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_TextureLoader.h"
#include "graphics/TexturesM.h"

// GR_Texture_Free calls this with the record's group whenever the group is non-negative, even if
// the record owned no platform texture.
void (*g_TextureGroupUnloadedHook)(int group) = nullptr;

namespace {

// Records are owned here through new and delete, and the index is the texture id.
std::vector<CTexture*> s_table;

// TPAG: the entries in place; TXTR: the page map.
std::vector<TPageEntry*> s_entries;
// TPageEntry_FromValue accepts only addresses in this set: the chunk's entries plus any registered
// through TPageEntry_RegisterRunnerMade.
std::unordered_set<const TPageEntry*> s_knownEntries;
// Indexed by page number and holding the table id made for that page, or -1 before it is made.
std::vector<int> s_pageMap;
// Written only by Fail and returned by Texture_LoadError; it holds the latest failure until the
// next one.
char s_loadError[256] = "";

uint32_t U32(const uint8_t* p)
{
    // Little-endian and byte by byte, so it needs no alignment: bytes 10 00 01 00 give 0x00010010.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 255 characters plus the terminator.
    std::vsnprintf(s_loadError, sizeof s_loadError, format, args);
    va_end(args);
    return false;
}

// Whether [offset, offset + length) lies inside the image.
bool Inside(uint64_t offset, uint64_t length, size_t imageSize)
{
    // Written as a subtraction so offset + length cannot overflow: with imageSize 100, offset 96
    // and length 8, 8 <= 4 fails.
    return offset <= imageSize && length <= imageSize - offset;
}

// Without a usable platform texture the record claims a 1x1 texture with texel size 1, so later UV
// products stay finite.
void FillSizesFromPlatform(CTexture* r)
{
    const PlatformTexture* p = r->platform;
    if (p != nullptr && p->width > 0 && p->height > 0) {
        // Sizes above 65535 are cut to 16 bits.
        r->textureWidth = uint16_t(p->width);
        r->textureHeight = uint16_t(p->height);
        r->texelWidth = 1.0f / float(p->width);
        r->texelHeight = 1.0f / float(p->height);
    } else {
        r->textureWidth = r->textureHeight = 1;
        r->texelWidth = r->texelHeight = 1.0f;
    }
}

// The share of the texture's width or height that the image covers: a 100-wide image in a 128-wide
// texture gives 100 * (1/128) = 0.78125. A value of -1, or one that resolves to nothing, gives 1.
float UVShare(int64_t value, bool horizontal)
{
    if (value == -1)
        return 1.0f;
    CTexture* r = nullptr;
    // Values inside the table's range are taken as ids, and all others as entry addresses.
    if (value >= 0 && value < int64_t(s_table.size())) {
        r = GR_Texture_Get(int(value), true, false, false, true);
        if (r == nullptr)
            return 1.0f;
    } else {
        const TPageEntry* e = TPageEntry_FromValue(value);
        if (e == nullptr)
            return 1.0f;
        // After TXTR_Load an entry's textureId holds a table id, not a page index.
        r = GR_Texture_Get(e->textureId, true, false, false, true);
    }
    if (r == nullptr)
        return 1.0f;
    return horizontal ? float(r->width) * r->texelWidth : float(r->height) * r->texelHeight;
}

}  // namespace

// ---- table -----------------------------------------------------------------

int GR_Texture_AllocRecord()
{
    // The first freed slot is reset to a default record before any creator fills it.
    for (size_t i = 0; i < s_table.size(); i++) {
        if (s_table[i] != nullptr && s_table[i]->inUse == 0) {
            *s_table[i] = CTexture();
            return int(i);
        }
    }
    s_table.push_back(new CTexture());
    return int(s_table.size() - 1);
}

int GR_Texture_Count()
{
    return int(s_table.size());
}

CTexture* GR_Texture_GetRecord(int id)
{
    // Freed slots (inUse 0) look the same as missing ids.
    if (id < 0 || id >= int(s_table.size()) || s_table[id] == nullptr || s_table[id]->inUse == 0)
        return nullptr;
    return s_table[id];
}

CTexture* GR_Texture_Get(int id, bool reportValid, bool force, bool synchronous, bool wholeGroup)
{
    CTexture* r = GR_Texture_GetRecord(id);
    if (r == nullptr)
        return nullptr;
    if (TextureLoadManager_EnsureTexture(id, reportValid, force, synchronous, wholeGroup))
        return r;
    // The record owns a texture but the manager reports it not ready; the error is logged and the
    // record is still returned.
    if (r->platform != nullptr && r->borrowed == 0) {
        g_pConsole->Output("State error for texture %d\n", id);
        return r;
    }
    // No default sprite exists yet; the embedded fallback image is lent.
    PlatformTexture* substitute = nullptr;
    if (const TPageEntry* fallback = EmbeddedImage_Fallback()) {
        if (TextureLoadManager_EnsureTexture(fallback->textureId, false, true, false, false)) {
            const CTexture* f = GR_Texture_GetRecord(fallback->textureId);
            if (f != nullptr && f->borrowed == 0)
                substitute = f->platform;
        }
    }
    if (substitute == nullptr)
        return nullptr;
    // The fallback's texture is lent, not owned: borrowed makes Free skip it and
    // GetPlatformTexture return null.
    r->platform = substitute;
    r->borrowed = 1;
    return r;
}

PlatformTexture* GR_Texture_GetPlatformTexture(int id)
{
    CTexture* r = GR_Texture_Get(id, false, false, false, true);
    return r != nullptr && r->borrowed == 0 ? r->platform : nullptr;
}

int GR_Texture_CreateFromData(int width, int height, const uint8_t* data, size_t size)
{
    const int id = GR_Texture_AllocRecord();
    CTexture* r = s_table[id];
    // Data counts as raw RGBA only when its size is exactly width * height * 4 (2x3 needs 24
    // bytes); otherwise it goes to the encoded-image path.
    if (data != nullptr && width > 0 && height > 0 && size == size_t(width) * size_t(height) * 4) {
        r->platform = PlatformTexture_CreateFromPixels(data, width, height);
    } else {
        r->platform = PlatformTexture_CreateFromData(data, size, nullptr, 6, true);
    }
    // The given size is stored even if the platform texture came out different; the texture sizes
    // come from the platform afterwards.
    r->width = uint16_t(width);
    r->height = uint16_t(height);
    FillSizesFromPlatform(r);
    r->inUse = 1;
    return id;
}

int GR_Texture_CreateFromBitmap32(const CBitmap32* bitmap)
{
    if (bitmap == nullptr || !bitmap->IsValid())
        return -1;
    const BitmapPixelArray& px = bitmap->GetPixelArray();
    return GR_Texture_CreateFromData(bitmap->GetWidth(), bitmap->GetHeight(),
                                     reinterpret_cast<const uint8_t*>(px.pixels), size_t(px.length));
}

int GR_Texture_CreateFromImageData(const uint8_t* data, size_t size)
{
    const int id = GR_Texture_AllocRecord();
    CTexture* r = s_table[id];
    TextureInfo info{};
    // info receives the decoded image's size, which becomes the record's width and height.
    r->platform = PlatformTexture_CreateFromData(data, size, &info, 6, true);
    r->width = uint16_t(info.width);
    r->height = uint16_t(info.height);
    FillSizesFromPlatform(r);
    r->inUse = 1;
    return id;
}

int GR_Texture_CreateRenderTarget(int width, int height, bool isTarget, bool mipmapped, int surfaceFormat, bool depth)
{
    const int id = GR_Texture_AllocRecord();
    CTexture* r = s_table[id];
    // The mipmap and depth flags are added only for render targets.
    uint32_t flags = isTarget ? uint32_t(PTC_RenderTarget) : 0u;
    if (isTarget && mipmapped)
        flags |= 8;
    if (isTarget && depth)
        flags |= PTC_DepthBuffer;
    // surfaceFormat 1 and 2 each pick their own platform format; any other value falls back to the
    // one the creators above use.
    const int format = surfaceFormat == 1 ? 12 : surfaceFormat == 2 ? 13 : 6;
    r->platform = PlatformTexture_Create(width, height, 0, flags, format);
    r->width = uint16_t(width);
    r->height = uint16_t(height);
    FillSizesFromPlatform(r);
    r->inUse = 1;
    return id;
}

// The record takes the given platform texture, and GR_Texture_Free will free it unless the record
// is marked borrowed.
int GR_Texture_Wrap(PlatformTexture* platform, int width, int height)
{
    const int id = GR_Texture_AllocRecord();
    CTexture* r = s_table[id];
    r->platform = platform;
    r->width = uint16_t(width);
    r->height = uint16_t(height);
    FillSizesFromPlatform(r);
    r->inUse = 1;
    return id;
}

int GR_Texture_CreateForPage(const uint8_t* data, size_t size, bool scalable)
{
    const int id = GR_Texture_AllocRecord();
    CTexture* r = s_table[id];
    if (data != nullptr) {
        TextureInfo info{};
        r->platform = PlatformTexture_CreateFromData(data, size, &info, 6, scalable);
        // Links the platform texture back to its table id.
        r->platform->owningTextureId = id;
        r->width = uint16_t(info.width);
        r->height = uint16_t(info.height);
        FillSizesFromPlatform(r);
    } else {
        // A page without image data gets a 1x1 placeholder; TXTR_Load then sets its sizes from the
        // page record.
        r->width = r->height = 1;
        r->textureWidth = r->textureHeight = 1;
        r->texelWidth = r->texelHeight = 1.0f;
    }
    r->inUse = 1;
    return id;
}

void GR_Texture_Free(int id)
{
    if (id < 0 || id >= int(s_table.size()) || s_table[id] == nullptr)
        return;
    CTexture* r = s_table[id];
    if (r->platform != nullptr && r->borrowed == 0) {
        PlatformTexture_Free(r->platform);
        r->platform = nullptr;
    }
    if (r->group >= 0 && g_TextureGroupUnloadedHook != nullptr)
        g_TextureGroupUnloadedHook(r->group);
    // Page textures keep inUse set so their slot is never reused and the page map's ids stay
    // valid.
    if (r->pageIndex == -1)
        r->inUse = 0;
}

// If the id resolves to nothing, stage 0 is set to null.
void GR_Texture_BindBaseStage(int id)
{
    CTexture* r = GR_Texture_Get(id, false, false, false, true);
    GR_Texture_SetStage(0, r != nullptr ? r->platform : nullptr);
}

// Takes a table id, an entry address, or -1.
float GR_Texture_GetUVWidth(int64_t idOrEntry)
{
    return UVShare(idOrEntry, true);
}

float GR_Texture_GetUVHeight(int64_t idOrEntry)
{
    return UVShare(idOrEntry, false);
}

void GR_Texture_FlushAll()
{
    // Only the GL side of live textures is released; records and their platform pointers are kept.
    for (CTexture* r : s_table)
        if (r != nullptr && r->platform != nullptr && PlatformTexture_IsLive(r->platform))
            PlatformTexture_ReleaseGL(r->platform);
}

// Records are deleted without freeing their platform textures.
void GR_Texture_ResetTable()
{
    for (CTexture* r : s_table)
        delete r;
    s_table.clear();
}

void GR_Texture_Shutdown()
{
    // The device's shutdown may have freed every platform texture already.
    // Freeing one tells the texture groups, which read the table: every
    // record stays until all textures are gone.
    for (CTexture* r : s_table) {
        // Borrowed textures belong to the fallback's record, and IsLive skips textures the device
        // has already freed.
        if (r != nullptr && r->platform != nullptr && r->borrowed == 0 && PlatformTexture_IsLive(r->platform))
            PlatformTexture_Free(r->platform);
        if (r != nullptr)
            r->platform = nullptr;
    }
    for (CTexture* r : s_table)
        delete r;
    s_table.clear();
    // The chunk, group and load state is reset only after the table is empty.
    TextureChunks_Reset();
    TextureGroups_Reset();
    TextureLoadManager_Clear();
    GR_Surface_DeleteRecords();
}

// ---- entries ---------------------------------------------------------------

TPageEntry* TPageEntry_FromValue(int64_t value)
{
    // Values up to 0x4000 are too small to be entry addresses, and values past half the address
    // range are rejected. Only registered addresses are returned, so an arbitrary number is never
    // dereferenced.
    if (value <= 0x4000 || value > int64_t(UINTPTR_MAX >> 1))
        return nullptr;
    auto* e = reinterpret_cast<TPageEntry*>(uintptr_t(value));
    return s_knownEntries.count(e) != 0 ? e : nullptr;
}

bool TPageEntry_IsKnown(const TPageEntry* entry)
{
    return entry != nullptr && s_knownEntries.count(entry) != 0;
}

void TPageEntry_RegisterRunnerMade(TPageEntry* entry)
{
    if (entry != nullptr)
        s_knownEntries.insert(entry);
}

void TPageEntry_Unregister(TPageEntry* entry)
{
    s_knownEntries.erase(entry);
}

// ---- chunks ----------------------------------------------------------------

bool TPAG_Load(uint8_t* payload, uint32_t size, uint8_t* image, size_t imageSize)
{
    if (size < 4)
        return Fail("The TPAG chunk of %u bytes has no entry count", size);
    const uint32_t count = U32(payload);
    // Every entry needs a 4-byte offset after the count, so a 12-byte chunk holds at most 2.
    if (count > (size - 4) / 4)
        return Fail("The TPAG chunk of %u bytes cannot hold %u entry offsets", size, count);
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t at = U32(payload + 4 + 4 * size_t(i));
        // An offset of 0 marks a missing entry, which stays null.
        if (at != 0 && !Inside(at, sizeof(TPageEntry), imageSize))
            return Fail("Texture-page entry %u at offset %u lies outside the file", i, at);
    }
    // All offsets are checked before this point, so a failed load leaves the previous entries
    // registered. Only chunk entries are unregistered; runner-made ones stay.
    for (const TPageEntry* e : s_entries)
        s_knownEntries.erase(e);
    s_entries.assign(count, nullptr);
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t at = U32(payload + 4 + 4 * size_t(i));
        if (at == 0)
            continue;
        // Entries live inside the image and are edited in place, so the image must outlive them.
        s_entries[i] = reinterpret_cast<TPageEntry*>(image + at);
        s_knownEntries.insert(s_entries[i]);
    }
    return true;
}

bool TXTR_Load(const uint8_t* payload, uint32_t size, uint8_t* image, size_t imageSize)
{
    if (size < 4)
        return Fail("The TXTR chunk of %u bytes has no page count", size);
    const uint32_t count = U32(payload);
    if (count > (size - 4) / 4)
        return Fail("The TXTR chunk of %u bytes cannot hold %u page offsets", size, count);
    // Every page record and its image data is checked before any texture is made.
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t at = U32(payload + 4 + 4 * size_t(i));
        // A page record is 28 bytes, read as words at offsets 0 through 24.
        if (!Inside(at, 28, imageSize) || at == 0)
            return Fail("Texture page %u at offset %u lies outside the file", i, at);
        const uint8_t* rec = image + at;
        const uint32_t dataSize = U32(rec + 8), dataAt = U32(rec + 24);
        // A data offset of 0 means the page has no image data and gets the placeholder texture.
        if (dataAt != 0 && !Inside(dataAt, dataSize, imageSize))
            return Fail("The image data of texture page %u (%u bytes at offset %u) lies outside the file", i, dataSize,
                        dataAt);
    }
    s_pageMap.assign(count, -1);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* rec = image + U32(payload + 4 + 4 * size_t(i));
        const uint32_t flags = U32(rec), mip = U32(rec + 4), dataSize = U32(rec + 8), dataAt = U32(rec + 24);
        // Bit 0 of the page flags decides whether the texture is scalable.
        const int id = GR_Texture_CreateForPage(dataAt != 0 ? image + dataAt : nullptr, dataAt != 0 ? dataSize : 0,
                                                (flags & 1) != 0);
        s_pageMap[i] = id;
        CTexture* r = GR_Texture_GetRecord(id);
        r->pageIndex = int32_t(i);
        r->indexInGroup = int32_t(U32(rec + 20));
        r->pageWord = mip;
        if (r->platform == nullptr) {
            // Without a platform texture, the record's sizes come from page words 12 and 16; a
            // zero size gives texel size 1.
            const uint16_t w = uint16_t(U32(rec + 12)), h = uint16_t(U32(rec + 16));
            r->width = r->textureWidth = w;
            r->height = r->textureHeight = h;
            r->texelWidth = w != 0 ? 1.0f / float(w) : 1.0f;
            r->texelHeight = h != 0 ? 1.0f / float(h) : 1.0f;
        } else if (mip != 0) {
            r->platform->flags |= PTF_PageWantsMips;
            r->platform->mipmapSetting = int32_t(mip);
        }
    }
    for (TPageEntry* e : s_entries) {
        if (e == nullptr)
            continue;
        // Before the remap, textureId holds the page index.
        const int page = e->textureId;
        if (page >= 0 && page < int(count))
            e->textureId = int16_t(s_pageMap[page]);
        else
            g_pConsole->Output("what!!!!\n");
    }
    // Groups are updated only after every entry points at a table id.
    TextureGroup_RemapPages();
    TextureGroup_AssignTextures();
    return true;
}

const char* Texture_LoadError()
{
    return s_loadError;
}

int TXTR_PageCount()
{
    return int(s_pageMap.size());
}

int TXTR_PageTextureId(int page)
{
    // Out-of-range pages give -1.
    return page >= 0 && page < int(s_pageMap.size()) ? s_pageMap[page] : -1;
}

int TPAG_Count()
{
    return int(s_entries.size());
}

TPageEntry* TPAG_Entry(int index)
{
    return index >= 0 && index < int(s_entries.size()) ? s_entries[index] : nullptr;
}

void TextureChunks_Reset()
{
    // Runner-made entries stay registered; only the chunk's entries are dropped.
    for (const TPageEntry* e : s_entries)
        s_knownEntries.erase(e);
    s_entries.clear();
    s_pageMap.clear();
}
