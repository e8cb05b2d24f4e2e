// The sprite table, its name map and the sprites made at run time.
#include "assets/Sprite_Main.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "assets/Sprite_Class.h"
#include "assets/Skeleton_Sprite.h"
#include <strings.h>
#include "assets/Sprite_Draw.h"
#include "assets/Sprite_NineSlice.h"
#include "containers/Async_Events.h"
#include "containers/DS_Slots.h"
#include "foundation/Hash.h"
#include "foundation/Http_RequestContext.h"
#include "foundation/LoadSave.h"
#include "foundation/LoadSave_Confined.h"
#include "foundation/LoadSave_HttpM.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "graphics/Graphics_Bitmap.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/Image_Decoders.h"
#include "script/Code_Error.h"
#include "vm/Extension_Seams.h"
#include "world/Collision_Tree.h"
#include "world/Instance_Class.h"
#include "world/World_Seams.h"
#include "world/World_Step.h"

namespace {

// The sprite table: `sprites` and `names` run in parallel, so slot k's sprite and name share index
// k. A slot whose sprite is null is a deleted or empty slot and keeps its number. The map's keys
// point into `names`, so a name has to leave the map before its text is freed.
struct Table {
    // Null entries mark deleted slots. Indices never shift: only DropLast removes a slot, and only
    // the last one.
    std::vector<std::unique_ptr<CSprite>> sprites;
    // Each sprite's `name` pointer (set by Label) points into this storage. It stays valid until
    // that slot's name is reset or the table is cleared.
    std::vector<std::unique_ptr<char[]>> names;
    // Name text (the slot's copy) to index; texts are compared, not only hashes.
    Hash<const char*, int32_t> map{128};
};
// A function-local static, so the table is built on first use rather than at static-initialisation
// time.
Table& T()
{
    static Table table;
    return table;
}

// Copies the text with its terminator into `new[]` storage, which the `unique_ptr<char[]>` slots
// in `names` later release with `delete[]`.
char* CopyName(const char* name)
{
    const size_t n = strlen(name);
    char* copy = new char[n + 1];
    memcpy(copy, name, n + 1);
    return copy;
}

// Uses the slot's own copy as the key, so the key lives exactly as long as the slot's name. A slot
// without a name is left out of the map.
void EnterName(int32_t index)
{
    Table& t = T();
    const char* name = t.names[size_t(index)].get();
    if (name != nullptr)
        t.map.Insert(name, index);
}

// The name of a sprite made at run time: "__newsprite<index>".
char* DefaultName(int32_t index)
{
    // The buffer is far larger than the prefix plus any 32-bit number. For example, index 7 gives
    // "__newsprite7".
    char name[256];
    snprintf(name, sizeof name, "__newsprite%d", index);
    return CopyName(name);
}

// A new slot with a default name and a new sprite.
int32_t Grow()
{
    // The new index is the old size: a table of 12 slots returns 12. The name is not entered in
    // the map here, so each caller follows with EnterName.
    Table& t = T();
    const int32_t index = int32_t(t.sprites.size());
    t.sprites.push_back(std::make_unique<CSprite>());
    t.names.emplace_back(DefaultName(index));
    return index;
}

// An empty slot of the table gets a new sprite (and a default name when it
// has none); false when it had no name (it then needs entering in the map).
bool FillSlot(int32_t index)
{
    // Used for slots inside the table that may have been deleted. A slot that still has a sprite
    // or a name keeps it.
    Table& t = T();
    if (t.sprites[size_t(index)] == nullptr)
        t.sprites[size_t(index)] = std::make_unique<CSprite>();
    if (t.names[size_t(index)] != nullptr)
        return true;
    t.names[size_t(index)].reset(DefaultName(index));
    return false;
}

// Drops the last slot (a failed append), its name leaving the map.
void DropLast()
{
    // The map entry goes only when it points at this last index, so another slot holding the same
    // text keeps its entry. It must go before `pop_back` frees the text its key points into.
    Table& t = T();
    if (t.sprites.empty())
        return;
    const char* name = t.names.back().get();
    if (name != nullptr) {
        const int32_t* found = t.map.Find(name);
        if (found != nullptr && *found == int32_t(t.sprites.size()) - 1)
            t.map.Remove(name);
    }
    t.sprites.pop_back();
    t.names.pop_back();
}

// Writes the slot's index and a pointer to the table's name copy into the sprite. A missing sprite
// (bad index or deleted slot) is skipped.
void Label(int32_t index)
{
    CSprite* s = GetSprite(index);
    if (s == nullptr)
        return;
    s->index = index;
    s->name = T().names[size_t(index)].get();
}

// Walks the current room's active instances. Any instance that uses the index as its sprite or as
// its mask is marked dirty, so it picks up the changed frames. With no room there is nothing to
// mark.
void MarkInstancesDirty(int32_t index)
{
    if (g_pCurrentRoom == nullptr)
        return;
    for (CInstance* i = g_pCurrentRoom->ActiveHead(); i != nullptr; i = i->m_pNextInRoom)
        if (i->i_spriteindex == index || i->i_maskindex == index)
            i->MarkDirty();
}

bool IsUrl(const char* path)
{
    return strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0;
}

// The `n >= m` test keeps `text + n - m` inside the string. For example, "a.VXS" against ".vxs" is
// true.
bool EndsWithIgnoringCase(const char* text, const char* tail)
{
    const size_t n = strlen(text), m = strlen(tail);
    return n >= m && strcasecmp(text + n - m, tail) == 0;
}

enum class ImageKind { None, Png, Gif, Jpeg };
// The format comes from the leading bytes, not from the file name. Each test checks the size
// before reading, so data too short for a signature gives None.
ImageKind KindOf(const uint8_t* data, size_t size)
{
    if (size >= 4 && data[0] == 0x89 && memcmp(data + 1, "PNG", 3) == 0)
        return ImageKind::Png;
    if (size >= 4 && memcmp(data, "GIF8", 4) == 0)
        return ImageKind::Gif;
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
        return ImageKind::Jpeg;
    return ImageKind::None;
}

// Called after the frame bitmaps or the size change, so that textures, frame entries, bounds and
// masks are all rebuilt from the new bitmaps in this order.
void FinishFrames(CSprite* s)
{
    s->CreateTextures();
    s->CreateFrameEntries();
    s->ComputeBoundingBox();
    s->BuildMasks();
}

// Returns null for a missing or invalid bitmap, or when the conversion fails; the caller owns the
// result. With `keepAlpha` the alpha-keeping constructor is used, and it also receives
// `removeBackground` and `smooth`.
CBitmap32* BitmapOf(const CBitmap32* bitmap, bool removeBackground, bool smooth, bool keepAlpha)
{
    if (bitmap == nullptr || !bitmap->IsValid())
        return nullptr;
    std::unique_ptr<TBitmap> t(bitmap->ToTBitmap());
    if (t == nullptr)
        return nullptr;
    return keepAlpha ? CBitmap32::CreateFromBitmapAlpha(t.get(), removeBackground, smooth)
                     : CBitmap32::CreateFromBitmap(t.get(), removeBackground, smooth);
}

// Reads the whole file, parses it into the sprite's records and frees the bytes. `kind` 1 marks a
// vector sprite. The parser's error text in `why` is not used.
bool LoadVectorFile(CSprite* s, const char* name, int32_t ox, int32_t oy)
{
    int64_t size = 0;
    uint8_t* data = Confined_ReadGameFile(name, &size);
    if (data == nullptr)
        return false;
    std::string why;
    const bool ok = s->ReadVectorData(data, size_t(size), ox, oy, &why);
    // The sprite's data lives in its own records, not in the file's bytes.
    KILN_FREE(data);
    if (ok)
        s->kind = 1;
    return ok;
}

// The ".json" test is case-insensitive and needs `length > 5`, so a name that is just ".json" goes
// down the image path. Any other name is read as image bytes and decoded by
// Sprite_LoadFromImageData.
bool LoadFromFile(CSprite* s, const char* name, int32_t frames, bool precise, bool removeBackground, bool smooth,
                  int32_t ox, int32_t oy, bool keepAlpha)
{
    const size_t length = strlen(name);
    if (length > 5 && strcasecmp(name + length - 5, ".json") == 0) {
        // A skeleton: name.json with name.atlas beside it.
        auto record = std::make_unique<CSkeletonSprite>();
        if (!record->LoadFromFile(name))
            return false;
        s->kind = 2;
        s->frameCount = 0x7FFFFFFF;
        s->skeleton = std::move(record);
        return true;
    }
    int64_t size = 0;
    uint8_t* data = Confined_ReadGameFile(name, &size);
    if (data == nullptr)
        return false;
    const bool ok = Sprite_LoadFromImageData(s, data, size_t(size), frames, precise, removeBackground, smooth, ox,
                                             oy, keepAlpha);
    KILN_FREE(data);
    return ok;
}

} // namespace

// ---- the table ----------------------------------------------------------------------------------

CSprite* GetSprite(int32_t index)
{
    // Negative, past-the-end and deleted indices all give null, so callers need only this one
    // check.
    Table& t = T();
    return index >= 0 && size_t(index) < t.sprites.size() ? t.sprites[size_t(index)].get() : nullptr;
}

bool SpriteExists(int32_t index)
{
    return GetSprite(index) != nullptr;
}

// Gives "<undefined>" when the sprite is missing or its slot has no name; otherwise the table's
// own copy is returned.
const char* Sprite_GetName(int32_t index)
{
    const CSprite* s = GetSprite(index);
    return s != nullptr && T().names[size_t(index)] != nullptr ? T().names[size_t(index)].get() : "<undefined>";
}

// A lookup by text. A null name, or a name not in the map, gives -1.
int32_t Sprite_Find(const char* name)
{
    if (name == nullptr)
        return -1;
    const int32_t* found = T().map.Find(name);
    return found != nullptr ? *found : -1;
}

// Counts every slot, deleted ones included. Sprite_CountUsed counts only the slots that still hold
// a sprite.
int32_t Sprite_Count()
{
    return int32_t(T().sprites.size());
}

int32_t Sprite_CountUsed()
{
    int32_t n = 0;
    for (const std::unique_ptr<CSprite>& s : T().sprites)
        n += s != nullptr ? 1 : 0;
    return n;
}

namespace {

// Scripts change nine-slice settings through the object: the world reads
// them as they are now.
WorldSprite* FindForWorld(int32_t index)
{
    // Returns the CSprite as the world's WorldSprite type; null when the index has no sprite.
    CSprite* s = GetSprite(index);
    if (s != nullptr && s->NineSlice() != nullptr)
        s->SyncNineSlice();
    return s;
}

// Adapts Sprite_AddEmpty to the extension hook's signature.
int32_t ExtensionAddEmpty()
{
    return Sprite_AddEmpty();
}

// `entry` is the HTTP request context and `user` the SpriteHttpRequest made for it. When there is
// no data, the size passed on is 0 whatever `dataLength` holds.
int32_t ExtensionCompletion(void* entry, void* user, int32_t* map)
{
    auto* e = static_cast<HTTP_REQ_CONTEXT*>(entry);
    return Sprite_OnHttpImage(e->name, e->httpStatus, e->data, e->data != nullptr ? size_t(e->dataLength) : 0,
                              static_cast<SpriteHttpRequest*>(user), map);
}

// Frees the request record held in `userData`, then clears the pointer so a second cleanup frees
// nothing.
void ExtensionCleanup(void* entry)
{
    auto* e = static_cast<HTTP_REQ_CONTEXT*>(entry);
    SpriteHttpRequest_Free(static_cast<SpriteHttpRequest*>(e->userData));
    e->userData = nullptr;
}

// These typed adapters are what Http_Get receives; they forward to the same code the extension
// hooks use.
int32_t HttpCompletion(HTTP_REQ_CONTEXT* entry, void* user, int32_t* map)
{
    return ExtensionCompletion(entry, user, map);
}

void HttpCleanup(HTTP_REQ_CONTEXT* entry)
{
    ExtensionCleanup(entry);
}

} // namespace

// The extension hooks hand one record over as the other, so their sizes must match.
static_assert(sizeof(SpriteHttpRequest) == sizeof(ExtensionSpriteRequest),
              "the extension interface's sprite request is this record");

// Empties all three parts of the table, resets the nine-slice prototype and installs every hook
// that reaches sprites through this file.
void Sprite_Init()
{
    Table& t = T();
    t.sprites.clear();
    t.names.clear();
    t.map.Clear();
    NineSlice_ResetPrototype();
    Sprite_InstallHooks();
}

void Sprite_InstallHooks()
{
    SpriteHooks.find = FindForWorld;
    WorldStepHooks.spriteExists = SpriteExists;
    // Uses the mask index when it is 0 or more, otherwise the sprite index. It gives -1 when
    // neither names a live sprite.
    CollisionShapeHooks.maskFrames = [](CInstance* self) -> int32_t {
        const CSprite* s = GetSprite(self->i_maskindex >= 0 ? self->i_maskindex : self->i_spriteindex);
        return s != nullptr ? s->frameCount : -1;
    };
    g_ExtensionShellHooks.spriteAddEmpty = ExtensionAddEmpty;
    g_ExtensionShellHooks.spriteRequestCompletion = ExtensionCompletion;
    g_ExtensionShellHooks.spriteRequestCleanup = ExtensionCleanup;
    Sprite_InstallDrawHooks();
}

// Rebuilds textures and frame entries for each live sprite; deleted slots are skipped.
void Sprite_InitTextures()
{
    for (const std::unique_ptr<CSprite>& s : T().sprites)
        if (s != nullptr) {
            s->CreateTextures();
            s->CreateFrameEntries();
        }
}

// The map is cleared first because its keys point into `names`. Textures are freed while the
// sprites still exist, before the vectors destroy them.
void Sprite_End()
{
    Table& t = T();
    t.map.Clear();
    for (const std::unique_ptr<CSprite>& s : t.sprites)
        if (s != nullptr)
            s->FreeTextures();
    t.sprites.clear();
    t.names.clear();
    NineSlice_ResetPrototype();
}

// The table takes ownership of `sprite`. A name is copied only when both the name and the sprite
// are non-null, so a null sprite reserves an index with no name and no map entry.
int32_t Sprite_AppendSlot(CSprite* sprite, const char* name)
{
    Table& t = T();
    const int32_t index = int32_t(t.sprites.size());
    t.sprites.emplace_back(sprite);
    t.names.emplace_back(name != nullptr && sprite != nullptr ? CopyName(name) : nullptr);
    if (sprite != nullptr) {
        Label(index);
        EnterName(index);
    }
    return index;
}

// ---- run-time sprites -----------------------------------------------------------------------

int32_t Sprite_AddEmpty()
{
    // The default name is entered, so Sprite_Find("__newsprite12") finds the slot that Grow made
    // at index 12.
    const int32_t index = Grow();
    EnterName(index);
    Label(index);
    return index;
}

// Makes an empty sprite plus a zero-filled request record for it. `index` is optional. The caller
// owns the record and frees it with SpriteHttpRequest_Free.
SpriteHttpRequest* Sprite_NewHttpRequest(int32_t* index, int32_t ox, int32_t oy, int32_t frames, int32_t flags)
{
    const int32_t n = Sprite_AddEmpty();
    if (index != nullptr)
        *index = n;
    auto* r = static_cast<SpriteHttpRequest*>(KILN_ALLOC(sizeof(SpriteHttpRequest), true));
    *r = SpriteHttpRequest{n, frames, ox, oy, flags};
    return r;
}

void SpriteHttpRequest_Free(SpriteHttpRequest* request)
{
    if (request != nullptr)
        KILN_FREE(request);
}

namespace {

// Flag bits: 1 precise, 2 removeBackground, 4 smooth, 8 fromReplace; precise with smooth gives 5.
// HttpCleanup later frees the record.
void QueueDownload(const char* url, int32_t index, int32_t frames, bool precise, bool removeBackground, bool smooth,
                   int32_t ox, int32_t oy, bool fromReplace)
{
    auto* r = static_cast<SpriteHttpRequest*>(KILN_ALLOC(sizeof(SpriteHttpRequest), true));
    *r = SpriteHttpRequest{index, frames, ox, oy,
                           (precise ? 1 : 0) | (removeBackground ? 2 : 0) | (smooth ? 4 : 0) | (fromReplace ? 8 : 0)};
    g_HttpUsed = true;
    Http_Get(url, HttpCompletion, HttpCleanup, r);
}

} // namespace

// Builds the four-key result: "filename" is the URL, "id" the slot, "http_status" the code, and
// "status" is 0 when a 2xx response brought bytes, -1 otherwise. Decoding needs exactly 200, so a
// 206 with bytes reports status 0 but leaves the sprite as it was. Labelling and dirtying run
// whether or not decoding worked.
int32_t Sprite_OnHttpImage(const char* url, int32_t httpStatus, const uint8_t* data, size_t size,
                           SpriteHttpRequest* request, int32_t* map)
{
    const int32_t index = request != nullptr ? request->index : -1;
    const char* keys[4] = {"filename", "id", "http_status", "status"};
    const bool arrived = httpStatus >= 200 && httpStatus < 300 && data != nullptr && size > 0;
    const double reals[4] = {0, double(index), double(httpStatus), arrived ? 0.0 : -1.0};
    const char* strings[4] = {url != nullptr ? url : "", nullptr, nullptr, nullptr};
    CSprite* s = GetSprite(index);
    if (request != nullptr && httpStatus == 200 && data != nullptr && size > 0 && s != nullptr) {
        const int32_t f = request->flags;
        const bool removeBackground = (f & 2) != 0;
        // The alpha-keeping path is taken exactly when the background is not removed.
        if (!Sprite_LoadFromImageData(s, data, size, request->frames, (f & 1) != 0, removeBackground, (f & 4) != 0,
                                      request->originX, request->originY, !removeBackground))
            g_pConsole->Output("Failed to decode data in Sprite_Add %s\n", url != nullptr ? url : "");
    }
    Label(index);
    MarkInstancesDirty(index);
    // The result map is made only when the caller asked for it.
    if (map != nullptr)
        *map = DsMap_CreateFromPairs(4, keys, reals, strings);
    return 60;
}

int32_t Sprite_Add(const char* path, int32_t frames, bool precise, bool removeBackground, bool smooth, int32_t ox,
                   int32_t oy)
{
    // The slot is grown before loading, so a URL returns its index at once with an empty sprite
    // that the download fills later.
    if (path == nullptr)
        return -1;
    const int32_t index = Grow();
    if (IsUrl(path)) {
        QueueDownload(path, index, frames, precise, removeBackground, smooth, ox, oy, false);
        EnterName(index);
        Label(index);
        return index;
    }
    CSprite* s = GetSprite(index);
    const bool ok = EndsWithIgnoringCase(path, ".vxs")
                        ? LoadVectorFile(s, path, ox, oy)
                        : LoadFromFile(s, path, frames, precise, removeBackground, smooth, ox, oy, !removeBackground);
    // On failure the new last slot is dropped, so the table has its former size and -1 is
    // returned.
    if (!ok) {
        DropLast();
        return -1;
    }
    Label(index);
    EnterName(index);
    return index;
}

bool Sprite_Replace(int32_t index, const char* path, int32_t frames, bool precise, bool removeBackground,
                    bool smooth, int32_t ox, int32_t oy)
{
    Table& t = T();
    // The index only has to lie inside the table: a deleted slot is refilled below.
    if (path == nullptr || index < 0 || size_t(index) >= t.sprites.size())
        return false;
    // FillSlot's result is ignored; on the file path EnterName below enters the name either way.
    auto ensure = [&] { FillSlot(index); };
    if (IsUrl(path)) {
        ensure();
        QueueDownload(path, index, frames, precise, removeBackground, smooth, ox, oy, true);
        // A URL only queues the load, so false here does not mean failure; the outcome arrives
        // through Sprite_OnHttpImage.
        return false;
    }
    // A path found in neither the save area nor the bundle leaves the slot untouched.
    if (!Confined_FileExists(FileArea::Save, path) && !Confined_FileExists(FileArea::Bundle, path))
        return false;
    ensure();
    CSprite* s = GetSprite(index);
    const bool ok = LoadFromFile(s, path, frames, precise, removeBackground, smooth, ox, oy, !removeBackground);
    // Runs even when loading failed, so instances refresh against whatever the sprite now holds.
    Label(index);
    EnterName(index);
    MarkInstancesDirty(index);
    return ok;
}

// The slot stays, holding null, so later indices keep their numbers and Sprite_Count is unchanged.
// The map entry is removed only when it points here, and before the name's text is freed.
bool Sprite_Delete(int32_t index)
{
    Table& t = T();
    CSprite* s = GetSprite(index);
    if (s == nullptr)
        return false;
    const char* name = t.names[size_t(index)].get();
    if (name != nullptr) {
        const int32_t* found = t.map.Find(name);
        if (found != nullptr && *found == index)
            t.map.Remove(name);
    }
    t.sprites[size_t(index)].reset();
    t.names[size_t(index)].reset();
    return true;
}

// The copy gets a new slot with a default name. Sprite_CopyFrom keeps that name and index while
// copying the rest.
int32_t Sprite_Duplicate(int32_t index)
{
    const CSprite* source = GetSprite(index);
    if (source == nullptr)
        return -1;
    const int32_t n = Grow();
    EnterName(n);
    CSprite* copy = GetSprite(n);
    Sprite_CopyFrom(copy, source);
    // A copy that shares its source's frame entries but has no bitmaps of its own gets bitmaps
    // read back from the textures. It then builds its own pages, using the saved entries to
    // restore the frame sizes.
    if (copy->frameBitmaps.empty() && !copy->frames.empty() && copy->BuildFrameBitmapsFromTextures()) {
        std::vector<TPageEntry> shared;
        for (const TPageEntry* e : copy->frames)
            shared.push_back(*e);
        copy->frames.clear();
        copy->CreateTextures();
        copy->CreateFrameEntries();
        for (size_t k = 0; k < copy->frames.size() && k < shared.size(); ++k) {
            // Frames of down-scaled pages keep their full size.
            const int32_t s = copy->width > 0 && shared[k].cropWidth / copy->width > 0
                                  ? shared[k].cropWidth / copy->width
                                  : 1;
            // For example, width 32 with a shared crop width of 64 gives a factor of 2, doubling
            // every size below. A crop narrower than the width divides to 0, so the factor falls
            // back to 1.
            TPageEntry* e = copy->frames[k];
            e->cropWidth = uint16_t(e->cropWidth * s);
            e->cropHeight = uint16_t(e->cropHeight * s);
            e->frameWidth = uint16_t(e->frameWidth * s);
            e->frameHeight = uint16_t(e->frameHeight * s);
        }
        copy->BuildMasks();
    }
    Label(n);
    return n;
}

// The destination only has to lie inside the table, while the source must exist. Assigning a slot
// to itself succeeds without copying.
bool Sprite_Assign(int32_t destination, int32_t source)
{
    Table& t = T();
    if (destination < 0 || size_t(destination) >= t.sprites.size() || GetSprite(source) == nullptr)
        return false;
    if (destination == source)
        return true;
    // False means the slot had no name and just received a default one, so that name still has to
    // enter the map.
    if (!FillSlot(destination))
        EnterName(destination);
    Sprite_CopyFrom(GetSprite(destination), GetSprite(source));
    Label(destination);
    return true;
}

// Gives -1 for a missing sprite or a failed bitmap, otherwise the index it was given.
int32_t Sprite_MakePlaceholder(int32_t index, CircleImage use)
{
    CSprite* s = GetSprite(index);
    if (s == nullptr)
        return -1;
    // The circle in the current drawing colour (0xBBGGRR), made in memory
    // rather than on a surface so that a run without a window (a headless
    // run, a sync test on a server) gets it too; the zero pixels outside it
    // are the corner colour the placeholder's background removal clears.
    std::unique_ptr<CBitmap32> circle(CBitmap32::CreateFilled(64, 64, GR_DrawColour & 0xFFFFFF));
    if (circle == nullptr || !circle->IsValid())
        return -1;
    uint32_t* px = circle->GetPixelArray().pixels;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            // Pixel centres are tested against a radius of 32 around (32,32). Corner pixel (0,0)
            // has dx = dy = -31.5, and 992.25 + 992.25 = 1984.5 > 1024, so it is zeroed; pixel
            // (32,32) stays.
            const double dx = x + 0.5 - 32, dy = y + 0.5 - 32;
            if (dx * dx + dy * dy > 32.0 * 32.0)
                px[y * 64 + x] = 0;
        }
    // A placeholder turns on precise, removeBackground and smooth and turns keepAlpha off; the
    // other use does the reverse.
    const bool placeholder = use == CircleImage::Placeholder;
    Sprite_CreateFromBitmap(s, circle.get(), placeholder, placeholder, placeholder, false, 0, 0, !placeholder);
    return index;
}

// ---- the CSprite makers ---------------------------------------------------------------------

bool Sprite_LoadFromImageData(CSprite* s, const uint8_t* data, size_t size, int32_t frames, bool precise,
                              bool removeBackground, bool smooth, int32_t ox, int32_t oy, bool keepAlpha)
{
    // The decoder is chosen by KindOf. A PNG whose decode reports failure counts as no pixels, and
    // unrecognised data returns false. The decoded pixels are freed once the sprite holds its own
    // bitmaps.
    uint8_t* pixels = nullptr;
    int w = -1, h = -1;
    switch (KindOf(data, size)) {
    case ImageKind::Png:
        if (!PNG_LoadPixels(data, size, &pixels, &w, &h))
            pixels = nullptr;
        break;
    case ImageKind::Gif: pixels = ReadGIF(data, size, &w, &h); break;
    case ImageKind::Jpeg: pixels = ReadJPEG(data, size, &w, &h); break;
    case ImageKind::None: break;
    }
    if (pixels == nullptr)
        return false;
    const bool ok = Sprite_LoadFromPixels(s, pixels, w, h, frames, precise, removeBackground, smooth, ox, oy,
                                          keepAlpha);
    KILN_FREE(pixels);
    return ok;
}

bool Sprite_LoadFromPixels(CSprite* s, const uint8_t* rgba, int32_t width, int32_t height, int32_t frames,
                           bool precise, bool removeBackground, bool smooth, int32_t ox, int32_t oy, bool keepAlpha)
{
    // Name and index are saved across Clear, so the slot's label survives. On failure the sprite
    // is left cleared, with only `transparent` and `smooth` set.
    std::unique_ptr<BitmapLoader> loader(BitmapLoader_NewFromPixels(rgba, width, height));
    std::unique_ptr<IBitmap> image(loader != nullptr && loader->GetFrameCount() > 0 ? loader->GetFrame(0) : nullptr);
    const char* name = s->name;
    const int32_t index = s->index;
    s->Clear();
    s->name = name;
    s->index = index;
    s->transparent = removeBackground;
    s->smooth = smooth;
    if (image == nullptr) {
        g_pConsole->Output("CSprite::LoadStrip :: Unable to load sprite data\n");
        return false;
    }
    // The alpha-keeping path passes false for both removeBackground and smooth, so there the two
    // only set the sprite's flags.
    std::unique_ptr<CBitmap32> strip(keepAlpha ? CBitmap32::CreateFromBitmapAlpha(image.get(), false, false)
                                               : CBitmap32::CreateFromBitmap(image.get(), removeBackground, smooth));
    if (strip == nullptr || !strip->IsValid())
        return false;
    // At most one frame per column of the image.
    const int32_t count = std::clamp(frames, 1, std::max(1, strip->GetWidth()));
    // The strip is cut into equal columns: 4 frames of a 130-pixel strip are 32 wide, leaving the
    // last 2 columns unused. Frames 0 become 1, and 500 frames of a 100-pixel strip become 100
    // frames 1 pixel wide.
    s->frameCount = count;
    s->width = strip->GetWidth() / count;
    s->height = strip->GetHeight();
    for (int32_t n = 0; n < count; ++n)
        s->frameBitmaps.emplace_back(CBitmap32::CreateRegion(strip.get(), s->width * n, 0, s->width, s->height));
    s->bboxMode = 0;
    s->preload = true;
    s->precise = precise;
    s->originX = ox;
    s->originY = oy;
    FinishFrames(s);
    return true;
}

// The name survives the Clear. An invalid bitmap leaves the sprite cleared with no frames. If the
// conversion fails, the single frame entry is null.
void Sprite_CreateFromBitmap(CSprite* s, const CBitmap32* bitmap, bool precise, bool removeBackground, bool smooth,
                             bool preload, int32_t ox, int32_t oy, bool keepAlpha)
{
    const char* name = s->name;
    s->Clear();
    s->name = name;
    if (bitmap == nullptr || !bitmap->IsValid())
        return;
    s->frameCount = 1;
    s->width = bitmap->GetWidth();
    s->height = bitmap->GetHeight();
    s->bboxMode = 0;
    s->transparent = removeBackground;
    s->smooth = smooth;
    s->preload = preload;
    s->precise = precise;
    s->originX = ox;
    s->originY = oy;
    s->frameBitmaps.emplace_back(BitmapOf(bitmap, removeBackground, smooth, keepAlpha));
    FinishFrames(s);
}

// The first frame sets the sprite's size, and later frames are resized to it.
void Sprite_AddFrameFromBitmap(CSprite* s, const CBitmap32* bitmap, bool removeBackground, bool smooth,
                               bool keepAlpha)
{
    if (bitmap == nullptr || !bitmap->IsValid())
        return;
    if (s->frameCount == 0) {
        s->width = bitmap->GetWidth();
        s->height = bitmap->GetHeight();
    }
    s->frameCount += 1;
    std::unique_ptr<CBitmap32> frame(BitmapOf(bitmap, removeBackground, smooth, keepAlpha));
    if (frame != nullptr)
        frame->Resize(s->width, s->height);
    // Pads or trims `frameBitmaps` so the new frame lands at index `frameCount - 1`: with 3 frames
    // and 3 bitmaps, the count becomes 4, the resize to 3 changes nothing and the push goes to
    // index 3.
    s->frameBitmaps.resize(size_t(s->frameCount - 1));
    s->frameBitmaps.push_back(std::move(frame));
    FinishFrames(s);
}

// Both sprites must own frame bitmaps. Source frames are copied, resized to the destination's size
// and appended, and `frameCount` then follows the bitmap count.
void Sprite_Merge(CSprite* destination, const CSprite* source)
{
    if (destination->frameCount == 0) {
        destination->width = source->width;
        destination->height = source->height;
    }
    if (destination->frameBitmaps.empty())
        RaiseRuntimeError("sprite_merge() requires the destination sprite to have been duplicated");
    if (source->frameBitmaps.empty())
        RaiseRuntimeError("sprite_merge() requires the source sprite to have been duplicated");
    for (const std::unique_ptr<CBitmap32>& f : source->frameBitmaps) {
        std::unique_ptr<CBitmap32> copy(CBitmap32::CreateCopy(f.get()));
        if (copy != nullptr)
            copy->Resize(destination->width, destination->height);
        destination->frameBitmaps.push_back(std::move(copy));
    }
    destination->frameCount = int32_t(destination->frameBitmaps.size());
    FinishFrames(destination);
}

// A source with no frames changes nothing. Either sprite holding frame entries it does not own
// raises the error.
void Sprite_SetAlphaFromSprite(CSprite* destination, const CSprite* source)
{
    if (source->frameCount <= 0)
        return;
    if (!destination->frames.empty() && !destination->entriesOwned)
        RaiseRuntimeError("sprite_set_alpha_from_sprite() requires the destination sprite to have been duplicated");
    if ((!source->frames.empty() && !source->entriesOwned) || source->frameBitmaps.empty())
        RaiseRuntimeError("sprite_set_alpha_from_sprite() requires the source sprite to have been duplicated");
    const size_t count = source->frameBitmaps.size();
    // Source frames repeat in a cycle: with 5 destination frames and 2 source frames, frame 4
    // takes source frame 0.
    for (size_t n = 0; n < destination->frameBitmaps.size(); ++n)
        if (destination->frameBitmaps[n] != nullptr)
            destination->frameBitmaps[n]->SetAlphaFromBitmap(source->frameBitmaps[n % count].get());
    destination->CreateTextures();
    destination->CreateFrameEntries();
}

// Vector sources and those with a non-zero `kind` are skipped, leaving the destination as it was.
// The destination keeps its own name and index through the Clear.
void Sprite_CopyFrom(CSprite* d, const CSprite* s)
{
    if (s->vectorBody || s->kind != 0)
        return;
    const char* name = d->name;
    const int32_t index = d->index;
    d->Clear();
    d->name = name;
    d->index = index;
    d->width = s->width;
    d->height = s->height;
    d->bboxLeft = s->bboxLeft;
    d->bboxTop = s->bboxTop;
    d->bboxRight = s->bboxRight;
    d->bboxBottom = s->bboxBottom;
    d->transparent = s->transparent;
    d->smooth = s->smooth;
    d->preload = s->preload;
    d->bboxMode = s->bboxMode;
    d->precise = s->precise;
    d->rotatedBounds = s->rotatedBounds;
    d->originX = s->originX;
    d->originY = s->originY;
    d->cullRadius = s->cullRadius;
    d->frameCount = s->frameCount;
    d->playbackSpeed = s->playbackSpeed;
    d->speedType = s->speedType;
    // Entries the source does not own are shared by pointer together with its stored masks.
    // Otherwise the copy builds its own entries from the copied bitmaps.
    const bool sharedEntries = !s->frames.empty() && !s->entriesOwned;
    if (sharedEntries) {
        d->frames = s->frames;
        d->storedMasks = s->storedMasks;
        d->storedMaskCount = s->storedMaskCount;
        d->separateMasks = s->separateMasks;
    }
    for (const std::unique_ptr<CBitmap32>& f : s->frameBitmaps)
        d->frameBitmaps.emplace_back(CBitmap32::CreateCopy(f.get()));
    d->CreateTextures();
    if (!sharedEntries)
        d->CreateFrameEntries();
    d->BuildMasks();
    // The nine-slice settings go into a new object, so changing them on one sprite leaves the
    // other's alone.
    if (s->NineSlice() != nullptr) {
        auto* copy = new CNineSliceData();
        copy->CopySettings(*s->NineSlice());
        d->SetNineSlice(copy);
    }
    // The copy's frames follow a sequence of its own: a speed set on one
    // sprite leaves the other's alone.
    if (s->sequence != nullptr && SpriteSequenceHooks.copy != nullptr)
        SpriteSequenceHooks.copy(d, s);
}
