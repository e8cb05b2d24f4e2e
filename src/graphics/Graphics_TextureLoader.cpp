/*
 * Parses the texture-group and embedded-image chunks, answers group lookups and status, and runs
 * texture and group load requests as small state machines. A texture request finds its file (the
 * save area's copy before the bundle's), may decode PNG data on the job manager, creates the
 * platform texture and may update its mips; a group request starts one texture request per member
 * and then polls the group's status. Asynchronous requests live in the manager's lists under a
 * recursive mutex and move one state per Update; synchronous ones run to the end and are freed by
 * whoever made them. Decode callbacks find their request by sequence number.
 */
#include "graphics/Graphics_TextureLoader.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/Image_Decoders.h"
#include "graphics/TexturesM.h"

namespace {

// Little-endian 32-bit read: the bytes 01 00 00 00 give 1.
uint32_t U32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// True when length bytes from offset fit in the image, written so that no sum can overflow: with
// imageSize 100, offset 90 and length 36, the test 36 <= 10 fails.
bool Inside(uint64_t offset, uint64_t length, size_t imageSize)
{
    return offset <= imageSize && length <= imageSize - offset;
}

// A NUL-terminated text inside the image, or null.
const char* TextAt(const uint8_t* image, size_t imageSize, uint32_t offset)
{
    // Offset 0 means no text and gives an empty string; otherwise a terminator must lie before the
    // image's end.
    if (offset == 0)
        return "";
    if (offset >= imageSize || std::memchr(image + offset, 0, imageSize - offset) == nullptr)
        return nullptr;
    return reinterpret_cast<const char*>(image + offset);
}

// Owns each group's textureIds array; the names and the other lists point into the loaded image.
std::vector<TextureGroup> s_groups;
// An embedded image: its name (null when absent) and its page entry, both pointing into the image.
struct Embedded {
    const char* name;
    TPageEntry* entry;
};
std::vector<Embedded> s_embedded;
// The first embedded image whose name contains fallbacktexture, or null.
TPageEntry* s_fallback = nullptr;

// ---- requests ------------------------------------------------------------------

enum TexState {
    // Work states run up to TS_Fetch; TS_Loaded, TS_Cancelled and the failure states each lead to
    // TS_Finished on the next step.
    TS_New = 0, TS_Locate, TS_Reading, TS_Decode, TS_Decoding, TS_CreateFromFile, TS_CreateFromPixels, TS_Fetch,
    TS_Loaded, TS_Cancelled, TS_Finished, TS_NoRecord, TS_ReadFailed, TS_DecodeFailed
};
// GS_Done, GS_Cancelled, GS_NoGroup and GS_Failed each lead to GS_Finished on the next step.
enum GroupState { GS_New = 0, GS_Waiting, GS_Done, GS_Cancelled, GS_Finished, GS_NoGroup, GS_Failed };

// Fields the decode callback writes are atomic; data holds the file bytes until the platform
// texture takes them, and pixels the decoded image until it replaces the texture's contents.
struct TextureLoadRequest {
    // Passed to the decode job as its user value, so the callback can find this request again.
    int32_t sequence = 0;
    int32_t textureId = -1;
    // When set, the texture's mips are updated after creation, and an asynchronous request may
    // decode PNG data on the job manager.
    bool fetch = true;
    char fileName[260] = "";
    std::atomic<uint8_t*> data{nullptr};
    std::atomic<int64_t> size{0};
    std::atomic<uint8_t*> pixels{nullptr};
    std::atomic<int> width{0}, height{0};
    int decoder = -1;
    std::atomic<int> state{TS_New};
    bool cancel = false;
    // Null ends the request as TS_NoRecord.
    CTexture* record = nullptr;
};

struct TextureGroupRequest {
    int32_t sequence = 0;
    int group = -1;
    bool fetch = true;
    int state = GS_New;
    bool cancel = false;
};

// The textures and groups lists hold the pending asynchronous requests, which Update advances and
// frees; the mutex guards both lists and the decode callback's access to them.
struct Manager {
    std::vector<TextureLoadRequest*> textures;
    std::vector<TextureGroupRequest*> groups;
    // implicit lets lookups load any texture, not only on-demand ones; async lets EnsureTexture
    // queue requests instead of loading at once.
    bool implicit = true, debug = false, async = true;
    int defaultSprite = -1;
    std::recursive_mutex mutex;
    JobManager* jobs = nullptr;
    int32_t textureSequence = 0, groupSequence = 0;
} s_manager;

// Returns the counter's value and advances it; past INT32_MAX the counter wraps to INT32_MIN,
// which is handed out once before the next value resets to 0.
int32_t NextSequence(int32_t* counter)
{
    const int32_t v = *counter;
    *counter = v < -1 ? 0 : int32_t(uint32_t(v) + 1);
    return v;
}

TextureLoadRequest* FindTextureRequest(int32_t sequence)
{
    for (TextureLoadRequest* r : s_manager.textures)
        if (r->sequence == sequence)
            return r;
    return nullptr;
}

// Takes both buffers out of the request and frees them before deleting it.
void FreeTextureRequest(TextureLoadRequest* r)
{
    KILN_FREE(r->data.exchange(nullptr));
    KILN_FREE(r->pixels.exchange(nullptr));
    delete r;
}

void UpdateGroupOf(const CTexture* record)
{
    if (record != nullptr && record->group >= 0)
        TextureGroup_UpdateStatus(record->group);
}

// A texture counts as loaded only with a platform texture of its own; a borrowed one does not
// count.
bool HasOwnTexture(const CTexture* r)
{
    return r != nullptr && r->platform != nullptr && r->borrowed == 0;
}

// A failed read or decode marks the texture so that lookups stop asking for
// the file again and a group waiting on it ends as failed.
void MarkFailed(TextureLoadRequest* q)
{
    if (q->record != nullptr)
        q->record->loadError = -1;
}

// Under the mutex, finds the request by its sequence, stores the decoded size and pixels and moves
// it to TS_CreateFromPixels for the next step. If the request has been freed, the pixels are freed
// here instead.
void OnTextureDecoded(void* user, bool ok, uint8_t* pixels, int width, int height)
{
    const auto sequence = int32_t(reinterpret_cast<intptr_t>(user));
    std::lock_guard<std::recursive_mutex> lock(s_manager.mutex);
    TextureLoadRequest* q = FindTextureRequest(sequence);
    if (q == nullptr) {
        KILN_FREE(pixels);
        return;
    }
    // The file data stays with the request; the failure is marked when the request finishes.
    if (!ok || pixels == nullptr) {
        q->state.store(TS_DecodeFailed);
        return;
    }
    q->width.store(width);
    q->height.store(height);
    // Any pixels stored earlier are freed.
    KILN_FREE(q->pixels.exchange(pixels));
    q->state.store(TS_CreateFromPixels);
}

// Makes the record's platform texture over the file data (which it takes).
void CreateFromFile(TextureLoadRequest* q)
{
    const int64_t size = q->size.load();
    uint8_t* data = q->data.exchange(nullptr);
    g_pConsole->Output("Loaded texture - %s - %d(%08x)\n", q->fileName, int(size), unsigned(size));
    TextureInfo info{};
    // The record's logical and texture sizes both become the image's size, and the texel sizes
    // their reciprocals: 1/256 for a 256-pixel-wide image, 1 for a zero size.
    PlatformTexture* p = PlatformTexture_CreateFromData(data, size_t(size), &info, 6, true, true);
    const int id = q->textureId;
    p->owningTextureId = id;
    CTexture* r = q->record;
    r->width = uint16_t(info.width);
    r->height = uint16_t(info.height);
    r->textureWidth = uint16_t(info.width);
    r->textureHeight = uint16_t(info.height);
    r->texelWidth = info.width > 0 ? 1.0f / float(info.width) : 1.0f;
    r->texelHeight = info.height > 0 ? 1.0f / float(info.height) : 1.0f;
    // A non-zero page word makes the texture want mips, with the word as its mip setting.
    if (r->pageWord != 0) {
        p->flags |= PTF_PageWantsMips;
        p->mipmapSetting = int32_t(r->pageWord);
    }
    r->platform = p;
    r->borrowed = 0;
    // Clearing loadError lets a texture that failed before count as good again.
    r->loadError = 0;
}

// One step (asynchronous) or every step to the end.
void StepTextureRequest(TextureLoadRequest* q, bool asynchronous)
{
    // An asynchronous call leaves after one transition, so each Update moves a request by at most
    // one state; a synchronous call loops until TS_Finished.
    for (;;) {
        const int state = q->state.load();
        switch (state) {
        case TS_New:
            // The first step only checks the record; an asynchronous request then joins the
            // manager's list, which owns it from then on.
            q->record = GR_Texture_GetRecord(q->textureId);
            if (q->record == nullptr) {
                q->state.store(TS_NoRecord);
                break;
            }
            q->state.store(TS_Locate);
            if (asynchronous) {
                std::lock_guard<std::recursive_mutex> lock(s_manager.mutex);
                s_manager.textures.push_back(q);
                return;
            }
            break;
        case TS_Locate: {
            if (q->cancel) {
                q->state.store(TS_Cancelled);
                break;
            }
            q->record = GR_Texture_GetRecord(q->textureId);
            if (q->record == nullptr) {
                q->state.store(TS_NoRecord);
                break;
            }
            // A texture that already has its own platform texture skips the read.
            if (HasOwnTexture(q->record)) {
                q->state.store(q->fetch ? TS_Fetch : TS_Loaded);
                break;
            }
            TextureGroup_FileName(q->textureId, q->fileName, sizeof q->fileName);
            int64_t size = 0;
            // The save area's copy wins over the bundle's; both are read
            // whole here (the bundle reader answers at once).
            uint8_t* data = SaveArea_FileExists(q->fileName) ? SaveArea_ReadFile(q->fileName, &size)
                                                             : Bundle_ReadFile(q->fileName, &size);
            if (data == nullptr || size <= 0) {
                KILN_FREE(data);
                MarkFailed(q);
                q->state.store(TS_ReadFailed);
                break;
            }
            q->data.store(data);
            q->size.store(size);
            // Only asynchronous fetching requests go through TS_Decode; the rest create the
            // texture straight from the file bytes.
            q->state.store(asynchronous && q->fetch ? TS_Decode : TS_CreateFromFile);
            break;
        }
        case TS_Reading:
        case TS_Decoding:
            if (!asynchronous) {
                // Waits are for other threads' callbacks; a synchronous run
                // that meets one has nothing to wait with.
                MarkFailed(q);
                q->state.store(TS_DecodeFailed);
                break;
            }
            return;
        case TS_Decode: {
            uint8_t* data = q->data.load();
            // Checked again at decode time: a cancel frees the data, a texture made meanwhile ends
            // the request without decoding, and a lost record or missing data ends it as failed.
            if (q->cancel || q->record == nullptr || HasOwnTexture(q->record) || data == nullptr) {
                if (q->cancel || HasOwnTexture(q->record)) {
                    KILN_FREE(q->data.exchange(nullptr));
                    q->state.store(q->cancel ? TS_Cancelled : (q->fetch ? TS_Fetch : TS_Loaded));
                } else if (q->record == nullptr) {
                    q->state.store(TS_NoRecord);
                } else {
                    MarkFailed(q);
                    q->state.store(TS_ReadFailed);
                }
                break;
            }
            const int64_t size = q->size.load();
            const uint32_t magic = size >= 4 ? U32(data) : 0;
            // PNG data goes to the job manager when there is one, and q->data keeps the file bytes
            // that CreateFromFile still needs afterwards; any other data, or no job manager, is
            // created from the file directly.
            if (magic == kImageMagicPng && s_manager.jobs != nullptr) {
                q->decoder = 1;
                q->state.store(TS_Decoding);
                Image_DecodeJob(s_manager.jobs, data, size_t(size), OnTextureDecoded,
                                reinterpret_cast<void*>(intptr_t(q->sequence)), g_TextureScale);
            } else {
                q->state.store(TS_CreateFromFile);
            }
            if (asynchronous)
                return;
            break;
        }
        case TS_CreateFromFile:
        case TS_CreateFromPixels: {
            if (q->cancel) {
                KILN_FREE(q->data.exchange(nullptr));
                KILN_FREE(q->pixels.exchange(nullptr));
                q->state.store(TS_Cancelled);
                break;
            }
            if (q->record == nullptr) {
                q->state.store(TS_NoRecord);
                break;
            }
            // A texture made by another request meanwhile wins; decoded pixels count as already
            // fetched, so no TS_Fetch follows them.
            if (HasOwnTexture(q->record)) {
                KILN_FREE(q->data.exchange(nullptr));
                KILN_FREE(q->pixels.exchange(nullptr));
                q->state.store(state == TS_CreateFromPixels || !q->fetch ? TS_Loaded : TS_Fetch);
                break;
            }
            if (q->data.load() == nullptr) {
                MarkFailed(q);
                q->state.store(TS_ReadFailed);
                break;
            }
            // The platform texture is first made from the file bytes; decoded pixels, when
            // present, then replace its contents and the request skips TS_Fetch.
            CreateFromFile(q);
            uint8_t* pixels = q->pixels.exchange(nullptr);
            if (pixels != nullptr) {
                PlatformTexture_ReplacePixels(q->record->platform, pixels, q->width.load(), q->height.load());
                KILN_FREE(pixels);
                q->state.store(TS_Loaded);
            } else {
                q->state.store(q->fetch ? TS_Fetch : TS_Loaded);
            }
            break;
        }
        case TS_Fetch:
            if (q->cancel) {
                q->state.store(TS_Cancelled);
                break;
            }
            // Mips are updated only while the texture still has its own platform texture.
            if (HasOwnTexture(q->record))
                PlatformTexture_UpdateMips(q->record->platform);
            q->state.store(TS_Loaded);
            break;
        case TS_Loaded:
        case TS_Cancelled:
        case TS_NoRecord:
        case TS_ReadFailed:
        case TS_DecodeFailed:
            // Decode failures are marked here because the callback only sets the state; every
            // ending updates the group's status so waiting group requests see it.
            if (state == TS_DecodeFailed)
                MarkFailed(q);
            UpdateGroupOf(q->record);
            q->state.store(TS_Finished);
            break;
        case TS_Finished:
        default:
            return;
        }
        if (asynchronous)
            return;
    }
}

// Steps the same way as StepTextureRequest: GS_New starts one texture request per member, then
// GS_Waiting polls the group's status until it ends.
void StepGroupRequest(TextureGroupRequest* g, bool asynchronous)
{
    for (;;) {
        switch (g->state) {
        case GS_New: {
            TextureGroup* group = TextureGroup_Get(g->group);
            if (group == nullptr) {
                g->state = GS_NoGroup;
                break;
            }
            // Out-of-range ids are skipped. Synchronous member requests run to the end and are
            // freed here; asynchronous ones enter the manager's list on their first step.
            for (int i = 0; i < group->textureCount; i++) {
                const int id = group->textureIds[i];
                if (id < 0 || id >= GR_Texture_Count())
                    continue;
                auto* q = new TextureLoadRequest();
                q->sequence = NextSequence(&s_manager.textureSequence);
                q->textureId = id;
                q->fetch = g->fetch;
                StepTextureRequest(q, asynchronous);
                if (!asynchronous)
                    FreeTextureRequest(q);
            }
            g->state = GS_Waiting;
            if (asynchronous) {
                std::lock_guard<std::recursive_mutex> lock(s_manager.mutex);
                s_manager.groups.push_back(g);
                return;
            }
            break;
        }
        case GS_Waiting: {
            TextureGroup* group = TextureGroup_Get(g->group);
            if (g->cancel) {
                g->state = GS_Cancelled;
            } else if (group == nullptr) {
                g->state = GS_NoGroup;
            } else {
                TextureGroup_UpdateStatus(g->group);
                // Failure wins over loaded; a non-fetching request is done once the group is
                // loaded, a fetching one only once every member is also resident.
                if (group->failed)
                    g->state = GS_Failed;
                else if (group->loaded && (!g->fetch || group->fetched))
                    g->state = GS_Done;
                else if (!asynchronous)
                    // Every texture request ran to its end and the group is
                    // still not loaded: it cannot get there by waiting.
                    g->state = GS_Failed;
                else
                    return;
            }
            break;
        }
        case GS_Done:
        case GS_Cancelled:
        case GS_NoGroup:
        case GS_Failed:
            g->state = GS_Finished;
            break;
        default:
            return;
        }
        if (asynchronous)
            return;
    }
}

// The caller holds the mutex. With needFetch only fetching requests count, so a pending plain load
// does not stop a fetch from being queued.
bool PendingGroupRequest(int group, bool needFetch)
{
    for (TextureGroupRequest* g : s_manager.groups)
        if (g->group == group && g->state != GS_Finished && (!needFetch || g->fetch))
            return true;
    return false;
}

}  // namespace

// ---- chunks ----------------------------------------------------------------

bool TGIN_Load(const uint8_t* payload, uint32_t size, const uint8_t* image, size_t imageSize)
{
    // Groups are built in a local vector so that a bad chunk leaves s_groups as it was; fail frees
    // the id arrays allocated so far.
    std::vector<TextureGroup> groups;
    auto fail = [&](const char* text) {
        for (TextureGroup& g : groups)
            delete[] g.textureIds;
        g_pConsole->Output("%s\n", text);
        return false;
    };
    if (size < 8)
        return fail("The TGIN chunk is too short for its version and count");
    const int32_t version = int32_t(U32(payload)), count = int32_t(U32(payload + 4));
    if (version > 1)
        return fail("The TGIN chunk's version is not one this runner reads");
    // On success the old groups' id arrays are freed and the new groups take their place.
    auto replace = [&] {
        for (TextureGroup& g : s_groups)
            delete[] g.textureIds;
        s_groups = std::move(groups);
        return true;
    };
    // A zero or negative count empties the group list.
    if (count <= 0)
        return replace();
    // Each group offset takes 4 bytes after the 8-byte head: a 16-byte payload holds at most 2.
    if (uint32_t(count) > (size - 8) / 4)
        return fail("The TGIN chunk cannot hold its group offsets");
    groups.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; i++) {
        const uint32_t at = U32(payload + 8 + 4 * size_t(i));
        // A group record is 36 bytes: name, directory and extension offsets, the load type, then
        // five list offsets.
        if (at == 0 || !Inside(at, 36, imageSize))
            return fail("A texture group record lies outside the file");
        const uint8_t* rec = image + at;
        TextureGroup& g = groups[size_t(i)];
        g.name = TextAt(image, imageSize, U32(rec));
        g.directory = TextAt(image, imageSize, U32(rec + 4));
        g.extension = TextAt(image, imageSize, U32(rec + 8));
        if (g.name == nullptr || g.directory == nullptr || g.extension == nullptr)
            return fail("A texture group's name, directory or extension lies outside the file");
        g.loadType = int32_t(U32(rec + 12));
        // Load type 0 groups count as loaded from the start, and UnloadGroup refuses them.
        g.loaded = g.loadType == 0 ? 1 : 0;
        // List 0 holds the texture ids, which are copied; lists 1..4 are left pointing into the
        // image. Each list is a count followed by that many 32-bit entries, and a zero offset
        // skips the list.
        const uint8_t** lists[5] = {nullptr, &g.sprites, &g.skeletons, &g.fonts, &g.tilesets};
        int32_t* counts[5] = {&g.textureCount, &g.spriteCount, &g.skeletonCount, &g.fontCount, &g.tilesetCount};
        const uint8_t* textures = nullptr;
        for (int l = 0; l < 5; l++) {
            const uint32_t listAt = U32(rec + 16 + 4 * l);
            if (listAt == 0)
                continue;
            if (!Inside(listAt, 4, imageSize))
                return fail("A texture group's list lies outside the file");
            const int32_t n = int32_t(U32(image + listAt));
            if (n < 0 || !Inside(uint64_t(listAt) + 4, uint64_t(n) * 4, imageSize))
                return fail("A texture group's list runs past the end of the file");
            *counts[l] = n;
            if (l == 0)
                textures = image + listAt + 4;
            else
                *lists[l] = image + listAt + 4;
        }
        // Skeleton atlas pages would follow the texture list; no skeleton
        // sprite carries any yet.
        g.textureIds = new int32_t[size_t(g.textureCount) + 1];
        // The array has one spare slot, so an empty list still gets one; the entries are copied as
        // stored, and TextureGroup_RemapPages later converts those that are page indices.
        for (int32_t k = 0; k < g.textureCount; k++)
            g.textureIds[k] = int32_t(U32(textures + 4 * size_t(k)));
    }
    return replace();
}

bool EMBI_Load(const uint8_t* payload, uint32_t size, uint8_t* image, size_t imageSize)
{
    // Version 1 only; after the 8-byte head each entry is 8 bytes, a name offset and a page entry
    // offset.
    if (size < 8 || U32(payload) != 1) {
        g_pConsole->Output("The EMBI chunk is not of version 1\n");
        return false;
    }
    const uint32_t count = U32(payload + 4);
    if (count > (size - 8) / 8) {
        g_pConsole->Output("The EMBI chunk cannot hold its %u entries\n", count);
        return false;
    }
    std::vector<Embedded> images;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t nameAt = U32(payload + 8 + 8 * size_t(i)), entryAt = U32(payload + 12 + 8 * size_t(i));
        // Unlike TGIN, a zero name offset gives a null name, which lookups skip.
        const char* name = nameAt == 0 ? nullptr : TextAt(image, imageSize, nameAt);
        if (nameAt != 0 && name == nullptr) {
            g_pConsole->Output("An embedded image's name lies outside the file\n");
            return false;
        }
        if (entryAt != 0 && !Inside(entryAt, sizeof(TPageEntry), imageSize)) {
            g_pConsole->Output("An embedded image's entry lies outside the file\n");
            return false;
        }
        // Entries point into the image, which has to stay loaded while they are registered.
        images.push_back({name, entryAt != 0 ? reinterpret_cast<TPageEntry*>(image + entryAt) : nullptr});
    }
    // Old entries are unregistered only after every new entry was checked, so a bad chunk keeps
    // the old set.
    for (const Embedded& e : s_embedded)
        TPageEntry_Unregister(e.entry);
    s_embedded = std::move(images);
    s_fallback = nullptr;
    for (const Embedded& e : s_embedded) {
        TPageEntry_RegisterRunnerMade(e.entry);
        if (s_fallback == nullptr && e.name != nullptr && std::strstr(e.name, "fallbacktexture") != nullptr)
            s_fallback = e.entry;
    }
    return true;
}

// In substring mode the first entry whose name contains the text matches; otherwise the name must
// match exactly.
TPageEntry* EmbeddedImage_Find(const char* name, bool substring)
{
    if (name == nullptr)
        return nullptr;
    for (const Embedded& e : s_embedded)
        if (e.name != nullptr && (substring ? std::strstr(e.name, name) != nullptr : std::strcmp(e.name, name) == 0))
            return e.entry;
    return nullptr;
}

TPageEntry* EmbeddedImage_Fallback()
{
    return s_fallback;
}

void TextureGroup_RemapPages()
{
    const int pages = TXTR_PageCount();
    for (TextureGroup& g : s_groups) {
        // Only the first textureCount minus skeletonCount entries are converted, and only those
        // within the page count; the rest stay as they are.
        const int n = g.textureCount - g.skeletonCount;
        for (int i = 0; i < n; i++)
            if (g.textureIds[i] >= 0 && g.textureIds[i] < pages)
                g.textureIds[i] = TXTR_PageTextureId(g.textureIds[i]);
    }
}

void TextureGroup_AssignTextures()
{
    for (size_t gi = 0; gi < s_groups.size(); gi++) {
        const TextureGroup& g = s_groups[gi];
        // Textures of groups whose name starts with __VX__ become on-demand, which EnsureTexture
        // loads even in explicit mode; every other group's textures get 0.
        const bool internal = std::strncmp(g.name, "__VX__", 6) == 0;
        for (int i = 0; i < g.textureCount; i++) {
            CTexture* r = GR_Texture_GetRecord(g.textureIds[i]);
            if (r == nullptr)
                continue;
            // The group index lets a texture find its group for status updates and file names.
            r->group = int32_t(gi);
            r->onDemand = internal ? 1 : 0;
        }
    }
}

// Frees the groups' id arrays and unregisters the embedded entries; the image they point into is
// left alone.
void TextureGroups_Reset()
{
    for (TextureGroup& g : s_groups)
        delete[] g.textureIds;
    s_groups.clear();
    for (const Embedded& e : s_embedded)
        TPageEntry_Unregister(e.entry);
    s_embedded.clear();
    s_fallback = nullptr;
}

int TextureGroup_Count()
{
    return int(s_groups.size());
}

TextureGroup* TextureGroup_Get(int index)
{
    return index >= 0 && index < int(s_groups.size()) ? &s_groups[size_t(index)] : nullptr;
}

TextureGroup* TextureGroup_FindByName(const char* name, int* index)
{
    for (size_t i = 0; name != nullptr && i < s_groups.size(); i++) {
        if (std::strcmp(s_groups[i].name, name) == 0) {
            if (index != nullptr)
                *index = int(i);
            return &s_groups[i];
        }
    }
    return nullptr;
}

int TextureGroup_FindByTexture(int textureId)
{
    for (size_t i = 0; i < s_groups.size(); i++)
        for (int k = 0; k < s_groups[i].textureCount; k++)
            if (s_groups[i].textureIds[k] == textureId)
                return int(i);
    return -1;
}

// A missing record or a texture without its own platform texture clears loaded and fetched and
// stops the scan; a non-zero loadError sets failed, and a texture that is not resident clears
// fetched. An empty group ends loaded and fetched.
void TextureGroup_UpdateStatus(int index)
{
    TextureGroup* g = TextureGroup_Get(index);
    if (g == nullptr)
        return;
    g->loaded = g->fetched = 1;
    g->failed = 0;
    for (int i = 0; i < g->textureCount; i++) {
        const CTexture* r = GR_Texture_GetRecord(g->textureIds[i]);
        if (r == nullptr) {
            g->loaded = g->fetched = 0;
            return;
        }
        if (r->loadError != 0)
            g->failed = 1;
        if (!HasOwnTexture(r)) {
            g->loaded = g->fetched = 0;
            return;
        }
        if ((r->platform->flags & PTF_Resident) == 0)
            g->fetched = 0;
    }
}

// 3 fetched, 2 loaded, 1 a group request pending, 0 nothing, -1 no such group; the stored flags
// are read without a fresh UpdateStatus.
int TextureGroup_GetStatus(int index)
{
    const TextureGroup* g = TextureGroup_Get(index);
    if (g == nullptr)
        return -1;
    if (g->fetched)
        return 3;
    if (g->loaded)
        return 2;
    std::lock_guard<std::recursive_mutex> lock(s_manager.mutex);
    return PendingGroupRequest(index, false) ? 1 : 0;
}

void TextureGroup_UpdateStatusOfTexture(int textureId)
{
    const CTexture* r = GR_Texture_GetRecord(textureId);
    if (r != nullptr && r->group >= 0)
        TextureGroup_UpdateStatus(r->group);
}

// No group gives texture_<pageIndex>.vxtex; otherwise the name, an underscore, the index and the
// extension, under the directory when there is one: directory tex, group ui, index 3 and extension
// .png give tex/ui_3.png. snprintf cuts the result to outSize.
void TextureGroup_FileName(int textureId, char* out, size_t outSize)
{
    const CTexture* r = GR_Texture_GetRecord(textureId);
    if (r == nullptr || outSize == 0) {
        if (outSize > 0)
            out[0] = '\0';
        return;
    }
    const TextureGroup* g = TextureGroup_Get(r->group);
    if (g == nullptr)
        std::snprintf(out, outSize, "texture_%d.vxtex", r->pageIndex);
    else if (g->directory[0] == '\0')
        std::snprintf(out, outSize, "%s_%d%s", g->name, r->indexInGroup, g->extension);
    else
        std::snprintf(out, outSize, "%s/%s_%d%s", g->directory, g->name, r->indexInGroup, g->extension);
}

// ---- manager -----------------------------------------------------------------

void TextureLoadManager_Init()
{
    // Drops any requests first, then restores the default mode and installs the hooks through
    // which the texture table reports residency changes and unloaded groups.
    TextureLoadManager_Clear();
    s_manager.implicit = true;
    s_manager.debug = false;
    s_manager.async = true;
    s_manager.defaultSprite = -1;
    g_TextureResidencyHook = TextureGroup_UpdateStatusOfTexture;
    g_TextureGroupUnloadedHook = [](int group) {
        if (TextureGroup* g = TextureGroup_Get(group))
            g->loaded = g->fetched = 0;
    };
}

void TextureLoadManager_EnableThreading(JobManager* jobs)
{
    s_manager.jobs = jobs;
}

void TextureLoadManager_SetMode(bool explicitMode, bool debug, int defaultSprite)
{
    s_manager.implicit = !explicitMode;
    s_manager.debug = debug;
    s_manager.defaultSprite = defaultSprite;
}

bool TextureLoadManager_IsImplicit()
{
    return s_manager.implicit;
}

bool TextureLoadManager_AsyncAllowed()
{
    return s_manager.async;
}

int TextureLoadManager_PendingTextureRequests()
{
    std::lock_guard<std::recursive_mutex> lock(s_manager.mutex);
    return int(s_manager.textures.size());
}

int TextureLoadManager_PendingGroupRequests()
{
    std::lock_guard<std::recursive_mutex> lock(s_manager.mutex);
    return int(s_manager.groups.size());
}

// Cancel flags are set before freeing; a decode that ends later finds no request by its sequence
// and frees its own pixels.
void TextureLoadManager_Clear()
{
    std::lock_guard<std::recursive_mutex> lock(s_manager.mutex);
    for (TextureLoadRequest* q : s_manager.textures)
        q->cancel = true;
    // Decodes still running find no request by their sequence number.
    for (TextureLoadRequest* q : s_manager.textures)
        FreeTextureRequest(q);
    s_manager.textures.clear();
    for (TextureGroupRequest* g : s_manager.groups)
        delete g;
    s_manager.groups.clear();
}

void TextureLoadManager_Update()
{
    std::lock_guard<std::recursive_mutex> lock(s_manager.mutex);
    auto& texts = s_manager.textures;
    // Each pending request moves one step per Update; finished ones are freed and erased, so the
    // index advances only past survivors. Texture requests go first, so group requests see the
    // endings from the same Update.
    for (size_t i = 0; i < texts.size();) {
        StepTextureRequest(texts[i], true);
        if (texts[i]->state.load() == TS_Finished) {
            FreeTextureRequest(texts[i]);
            texts.erase(texts.begin() + long(i));
        } else {
            i++;
        }
    }
    auto& groups = s_manager.groups;
    for (size_t i = 0; i < groups.size();) {
        StepGroupRequest(groups[i], true);
        if (groups[i]->state == GS_Finished) {
            delete groups[i];
            groups.erase(groups.begin() + long(i));
        } else {
            i++;
        }
    }
}

// Returns whether the texture has its own platform texture, or true when reportValid is set. An
// asynchronous call only queues a request, so it usually reports reportValid; a synchronous one
// runs the load before answering.
bool TextureLoadManager_EnsureTexture(int id, bool reportValid, bool force, bool synchronous, bool wholeGroup)
{
    CTexture* r = GR_Texture_GetRecord(id);
    if (r == nullptr)
        return false;
    auto ready = [&] { return HasOwnTexture(r) || reportValid; };
    // In explicit mode only on-demand or forced textures are loaded on lookup.
    if (r->onDemand == 0 && !force && !s_manager.implicit)
        return ready();
    // A texture whose file failed is not read again on every lookup.
    if (r->loadError != 0 && !HasOwnTexture(r))
        return ready();
    const bool async = !synchronous && s_manager.async;
    TextureGroup* g = TextureGroup_Get(r->group);
    // A load type 1 group is requested whole; a group already loaded reports true at once, and a
    // pending fetching group request is not made twice.
    if (wholeGroup && g != nullptr && g->loadType == 1) {
        if (g->loaded)
            return true;
        {
            std::lock_guard<std::recursive_mutex> lock(s_manager.mutex);
            if (PendingGroupRequest(r->group, true))
                return ready();
        }
        auto* q = new TextureGroupRequest();
        q->sequence = NextSequence(&s_manager.groupSequence);
        q->group = r->group;
        q->fetch = true;
        StepGroupRequest(q, async);
        if (!async)
            delete q;
        return ready();
    }
    if (HasOwnTexture(r))
        return true;
    {
        std::lock_guard<std::recursive_mutex> lock(s_manager.mutex);
        // An unfinished fetching request for this texture is already under way.
        for (TextureLoadRequest* q : s_manager.textures)
            if (q->textureId == id && q->fetch && q->state.load() != TS_Finished)
                return ready();
    }
    auto* q = new TextureLoadRequest();
    q->sequence = NextSequence(&s_manager.textureSequence);
    q->textureId = id;
    q->fetch = true;
    StepTextureRequest(q, async);
    if (!async)
        FreeTextureRequest(q);
    return ready();
}

bool TextureLoadManager_LoadGroup(int group, bool fetch, bool asynchronous)
{
    TextureGroup* g = TextureGroup_Get(group);
    if (g == nullptr) {
        g_pConsole->Output("TextureLoadManager::LoadGroup(): Texture group with index %d not found\n", group);
        return false;
    }
    // Gives false when nothing is left to do, a request is pending or the load is asynchronous; a
    // synchronous load gives true only when every texture loaded, was fetched if asked, and none
    // failed.
    if (g->loaded && (!fetch || g->fetched))
        return false;
    {
        std::lock_guard<std::recursive_mutex> lock(s_manager.mutex);
        if (PendingGroupRequest(group, fetch))
            return false;
    }
    auto* q = new TextureGroupRequest();
    q->sequence = NextSequence(&s_manager.groupSequence);
    q->group = group;
    q->fetch = fetch;
    StepGroupRequest(q, asynchronous);
    if (asynchronous)
        return false;
    delete q;
    TextureGroup_UpdateStatus(group);
    return g->loaded && (!fetch || g->fetched) && !g->failed;
}

bool TextureLoadManager_UnloadGroup(int group)
{
    TextureGroup* g = TextureGroup_Get(group);
    if (g == nullptr) {
        g_pConsole->Output("TextureLoadManager::UnloadGroup(): Texture group with index %d not found\n", group);
        return false;
    }
    if (g->loadType == 0) {
        g_pConsole->Output("TextureLoadManager::UnloadGroup(): Texture group %s is in WAD and can't be unloaded\n",
                           g->name);
        return false;
    }
    // Pending requests, with their texture requests, are cancelled and batched quads drawn before
    // any page texture is freed.
    TextureLoadManager_CancelGroupRequests(group, true);
    GR_Batch_Flush();
    for (int i = 0; i < g->textureCount; i++) {
        CTexture* r = GR_Texture_GetRecord(g->textureIds[i]);
        if (r == nullptr || r->pageIndex < 0)
            continue;
        // The page texture a member sits on is freed only when it owns its platform texture;
        // borrowed ones stay.
        CTexture* page = GR_Texture_GetRecord(TXTR_PageTextureId(r->pageIndex));
        if (page != nullptr && page->platform != nullptr && page->borrowed == 0) {
            PlatformTexture_Free(page->platform);
            page->platform = nullptr;
        }
        g->loaded = 0;
    }
    TextureGroup_UpdateStatus(group);
    return true;
}

// Matching requests end at their next step. With cascade the group requests of the texture's group
// are cancelled too.
void TextureLoadManager_CancelTextureRequests(int textureId, bool cascade)
{
    std::lock_guard<std::recursive_mutex> lock(s_manager.mutex);
    for (TextureLoadRequest* q : s_manager.textures) {
        if (q->textureId != textureId)
            continue;
        q->cancel = true;
        if (cascade && q->record != nullptr)
            for (TextureGroupRequest* g : s_manager.groups)
                if (g->group == q->record->group)
                    g->cancel = true;
    }
}

// With cascade every pending texture request for one of the group's textures is cancelled too.
void TextureLoadManager_CancelGroupRequests(int group, bool cascade)
{
    std::lock_guard<std::recursive_mutex> lock(s_manager.mutex);
    for (TextureGroupRequest* g : s_manager.groups)
        if (g->group == group)
            g->cancel = true;
    const TextureGroup* tg = TextureGroup_Get(group);
    if (!cascade || tg == nullptr)
        return;
    for (TextureLoadRequest* q : s_manager.textures)
        for (int i = 0; i < tg->textureCount; i++)
            if (q->textureId == tg->textureIds[i])
                q->cancel = true;
}
