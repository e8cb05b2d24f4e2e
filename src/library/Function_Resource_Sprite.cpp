// The resource members that load, build, save, prefetch and flush sprites
// and textures: sprites from image files and surfaces, collision masks,
// frames written as PNG files, and the GL textures of sprites, texture
// groups and single textures made or dropped on request, with the texture
// loader's mode and debug messages.
//
// File names come from scripts: they are confined to the game's own files
// (reads: the save area, then the bundle) and writes to the save area —
// relative names only, no ".." part, no symbolic link out — whatever the
// game's sandbox option says.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "assets/Skeleton_Sprite.h"
#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "foundation/LoadSave.h"
#include "foundation/LoadSave_Confined.h"
#include "graphics/Graphics_Bitmap.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_TextureLoader.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/Image_Decoders.h"
#include "graphics/Image_Writers.h"
#include "graphics/TexturesM.h"
#include "library/Function_Game.h"
#include "library/Function_Resource.h"
#include "script/Code_Array.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"

namespace {

#define MEMBER(name) \
    void F_##name([[maybe_unused]] RValue& result, [[maybe_unused]] CInstance* self, \
                  [[maybe_unused]] CInstance* other, [[maybe_unused]] int argc, [[maybe_unused]] RValue* args)

// A script's file name for reading: a download address, or a name the
// confined mapping accepts. Anything else (an absolute name, a ".." part)
// is refused as a file no area holds.
bool ReadableName(const char* name)
{
    if (name == nullptr)
        return false;
    if (std::strncmp(name, "http://", 7) == 0 || std::strncmp(name, "https://", 8) == 0)
        return true;
    char relative[kMappedPathSize];
    return Confined_Relative(name, relative) || Confined_IsPicked(name);
}

// ---- loading and building -------------------------------------------------------------------------

MEMBER(sprite_collision_mask)
{
    SetResultReal(result, -1.0);
    const int32_t index = GetArgInt32(args, 0);
    CSprite* s = GetSprite(index);
    if (s == nullptr || s->frameCount <= 0)
        return;
    if (s->kind == 1) {
        RaiseRuntimeError("sprite_collision_mask: not supported for vector sprites");
        return;
    }
    const int32_t kind = GetArgInt32(args, 7);
    s->precise = kind != 1;
    const float box[4] = {GetArgFloat(args, 3), GetArgFloat(args, 4), GetArgFloat(args, 5), GetArgFloat(args, 6)};
    s->SetCollisionMask(GetArgReal(args, 1) > 0.0, GetArgInt32(args, 2), box, kind,
                        uint32_t(GetArgInt32(args, 8)) << 24);
    Resource_MarkSpriteInstances(index);
}

MEMBER(sprite_add)
{
    SetResultReal(result, -1.0);
    const char* name = GetArgString(args, 0);
    if (!ReadableName(name))
        return;
    SetResultReal(result, Sprite_Add(name, GetArgInt32(args, 1), false, GetArgReal(args, 2) > 0.0,
                                     GetArgReal(args, 3) > 0.0, GetArgInt32(args, 4), GetArgInt32(args, 5)));
}

MEMBER(sprite_replace)
{
    SetResultReal(result, -1.0);
    const int32_t index = GetArgInt32(args, 0);
    if (!SpriteExists(index))
        return;
    const char* name = GetArgString(args, 1);
    SetResultBool(result, ReadableName(name) &&
                              Sprite_Replace(index, name, GetArgInt32(args, 2), true, GetArgReal(args, 3) > 0.0,
                                             GetArgReal(args, 4) > 0.0, GetArgInt32(args, 5),
                                             GetArgInt32(args, 6)));
}

// The w x h region of a surface at (x, y) as a bitmap with its alpha, or
// null when the surface cannot give it.
std::unique_ptr<CBitmap32> SurfaceRegion(RValue* args, int first)
{
    std::unique_ptr<TBitmap> pixels(GR_Surface_GetPixels(GetArgInt32(args, first), GetArgInt32(args, first + 1),
                                                         GetArgInt32(args, first + 2), GetArgInt32(args, first + 3),
                                                         GetArgInt32(args, first + 4)));
    if (pixels == nullptr)
        return nullptr;
    std::unique_ptr<CBitmap32> bitmap(CBitmap32::CreateFromBitmapAlpha(pixels.get(), false, false));
    if (bitmap == nullptr || !bitmap->IsValid())
        return nullptr;
    return bitmap;
}

MEMBER(sprite_create_from_surface)
{
    const int32_t index = Sprite_AddEmpty();
    SetResultReal(result, index);
    std::unique_ptr<CBitmap32> bitmap = SurfaceRegion(args, 0);
    if (bitmap == nullptr)
        return;
    const bool removeBackground = GetArgReal(args, 5) > 0.0;
    Sprite_CreateFromBitmap(GetSprite(index), bitmap.get(), false, removeBackground, GetArgReal(args, 6) > 0.0, true,
                            GetArgInt32(args, 7), GetArgInt32(args, 8), !removeBackground);
}

MEMBER(sprite_add_from_surface)
{
    SetResultReal(result, -1.0);
    const int32_t index = GetArgInt32(args, 0);
    CSprite* s = GetSprite(index);
    if (s == nullptr)
        return;
    if (s->kind == 1) {
        RaiseRuntimeError("sprite_add_from_surface: not supported with vector sprites");
        return;
    }
    if (s->frameBitmaps.empty()) {
        RaiseRuntimeError("sprite_add_from_surface() requires the destination sprite to have been duplicated");
        return;
    }
    std::unique_ptr<CBitmap32> bitmap = SurfaceRegion(args, 1);
    if (bitmap == nullptr)
        return;
    const bool removeBackground = GetArgReal(args, 6) > 0.0;
    Sprite_AddFrameFromBitmap(s, bitmap.get(), removeBackground, GetArgReal(args, 7) > 0.0, !removeBackground);
    Resource_MarkSpriteInstances(index);
}

// ---- saving ----------------------------------------------------------------------------------------

// The owned bitmap of frame n, or null.
const CBitmap32* FrameBitmap(const CSprite* s, int32_t n)
{
    if (n < 0 || size_t(n) >= s->frameBitmaps.size())
        return nullptr;
    const CBitmap32* b = s->frameBitmaps[size_t(n)].get();
    return b != nullptr && b->IsValid() ? b : nullptr;
}

MEMBER(sprite_save)
{
    SetResultReal(result, -1.0);
    const CSprite* s = GetSprite(GetArgInt32(args, 0));
    if (s == nullptr)
        return;
    if (s->kind == 1) {
        RaiseRuntimeError("sprite_save: not supported for vector sprites");
        return;
    }
    const CBitmap32* frame = FrameBitmap(s, GetArgInt32(args, 1));
    if (frame == nullptr) {
        ConsolePrintf("sprite_save() failed - no bitmap data available\n");
        return;
    }
    const char* name = GetArgString(args, 2);
    if (name != nullptr)
        write_png_file(name, reinterpret_cast<const uint8_t*>(frame->GetPixelArray().pixels), frame->GetWidth(),
                       frame->GetHeight());
}

MEMBER(sprite_save_strip)
{
    SetResultReal(result, -1.0);
    const CSprite* s = GetSprite(GetArgInt32(args, 0));
    const char* name = GetArgString(args, 1);
    if (s == nullptr || name == nullptr || s->frameCount <= 0)
        return;
    if (s->kind == 1) {
        RaiseRuntimeError("sprite_save_strip: not supported for vector sprites");
        return;
    }
    // The strip's width is counted in 64 bits and refused past the bitmap limit.
    const int64_t width = int64_t(s->frameCount) * s->width, height = s->height;
    if (s->width <= 0 || height <= 0 || !Image_SizeAllowed(uint64_t(width), uint64_t(height))) {
        ConsolePrintf("sprite_save_strip() failed - Missing bitmap data\n");
        return;
    }
    std::vector<uint32_t> strip(size_t(width * height), 0xFF000000u);
    for (int32_t n = 0; n < s->frameCount; ++n) {
        const CBitmap32* frame = FrameBitmap(s, n);
        if (frame == nullptr) {
            ConsolePrintf("sprite_save_strip() failed - Missing bitmap data\n");
            return;
        }
        const int32_t w = std::min(frame->GetWidth(), s->width), h = std::min(frame->GetHeight(), s->height);
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(&strip[size_t(y) * size_t(width) + size_t(n) * size_t(s->width)],
                        frame->GetPixelArray().pixels + size_t(y) * size_t(frame->GetWidth()), size_t(w) * 4);
    }
    write_png_file(name, reinterpret_cast<const uint8_t*>(strip.data()), int(width), int(height));
}

// ---- GL textures of sprites, groups and texture ids ---------------------------------------------

// Makes sure texture id's GL texture exists (loading its record first);
// false when it has no record.
bool PrefetchTexture(int id)
{
    CTexture* record = GR_Texture_Get(id, false, true, true, false);
    if (record == nullptr)
        return false;
    if (record->borrowed == 0 && record->platform != nullptr && GR_Device_IsReady())
        PlatformTexture_UpdateMips(record->platform);
    return true;
}

// Deletes texture id's GL texture unless its record only borrows one.
void FlushTexture(int id)
{
    CTexture* record = GR_Texture_GetRecord(id);
    if (record != nullptr && record->borrowed == 0 && record->platform != nullptr)
        PlatformTexture_ReleaseGL(record->platform);
}

// The texture id of sprite frame n: its entry's texture, or its own.
int FrameTextureId(const CSprite* s, int32_t n)
{
    if (!s->frames.empty())
        return size_t(n) < s->frames.size() && s->frames[size_t(n)] != nullptr ? s->frames[size_t(n)]->textureId : -1;
    return size_t(n) < s->textureIds.size() ? s->textureIds[size_t(n)] : -1;
}

enum class Residency { Prefetch, Flush };

// The console lines of one member (see the tables of the prefetch and
// flush members): its name is the prefix of each.
void SpriteLine(const char* member, const char* text, int32_t index)
{
    ConsolePrintf("%s: %s (sprite id %d)\n", member, text, index);
}

// Prefetches or flushes one sprite. 1: handled; 0: a missing sprite;
// -1: a vector sprite (the walk stops); -2: a skeleton sprite (handled,
// the walk stops).
int HandleSprite(const char* member, int32_t index, Residency what)
{
    const CSprite* s = GetSprite(index);
    if (s == nullptr) {
        ConsolePrintf("%s: Sprite id %d not found\n", member, index);
        return 0;
    }
    if (s->kind == 1) {
        SpriteLine(member, "not supported for vector sprites", index);
        return -1;
    }
    if (s->kind == 2) {
        if (s->skeleton == nullptr || !s->skeleton->IsValid()) {
            SpriteLine(member, "spine sprite does not have skeleton", index);
            return -2;
        }
        for (int page = 0; page < s->skeleton->GetAtlasPageCount(); ++page) {
            const int id = s->skeleton->GetAtlasPageTexture(page);
            if (GR_Texture_GetRecord(id) == nullptr)
                SpriteLine(member, "spine sprite atlas texture not valid", index);
            else if (what == Residency::Prefetch)
                PrefetchTexture(id);
            else
                FlushTexture(id);
        }
        return -2;
    }
    int last = -1;
    for (int32_t n = 0; n < s->frameCount; ++n) {
        const int id = FrameTextureId(s, n);
        if (what == Residency::Flush)
            FlushTexture(id);
        else if (PrefetchTexture(id))
            last = id;
    }
    if (last >= 0)
        TextureGroup_UpdateStatusOfTexture(last);
    return 1;
}

template <Residency What>
void SpriteResidency(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const char* member = What == Residency::Prefetch ? "sprite_prefetch" : "sprite_flush";
    if (What == Residency::Flush)
        GR_Batch_Flush();
    const int outcome = HandleSprite(member, GetArgInt32(args, 0), What);
    SetResultReal(result, outcome == 0 || outcome == 1 ? 0.0 : -1.0);
}

template <Residency What>
void SpriteResidencyMulti(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const char* member = What == Residency::Prefetch ? "sprite_prefetch_multi" : "sprite_flush_multi";
    SetResultReal(result, -1.0);
    if (ValueKind(args[0]) != VALUE_ARRAY) {
        ConsolePrintf("%s: parameter should be array of sprite indices\n", member);
        return;
    }
    const RefDynamicArrayOfRValue* array = args[0].pArray;
    if (array == nullptr || (array->m_length > 0 && array->m_items == nullptr)) {
        ConsolePrintf("%s: array parameter invalid\n", member);
        return;
    }
    if (What == Residency::Flush)
        GR_Batch_Flush();
    // The walk stops at a vector sprite, and after a skeleton sprite.
    for (int32_t i = 0; i < array->m_length; ++i)
        if (HandleSprite(member, GetArgInt32(array->m_items, i), What) < 0)
            return;
    SetResultReal(result, 0.0);
}

// Calls handle with each texture id that the argument names: a texture
// group's textures (a string; the not-found line when unknown, then false),
// else the one id.
template <typename Handle>
bool ForEachNamedTexture(const char* member, RValue* args, Handle handle, int* groupIndex)
{
    *groupIndex = -1;
    if (ValueKind(args[0]) != VALUE_STRING) {
        handle(GetArgInt32(args, 0));
        return true;
    }
    const char* name = GetArgString(args, 0);
    const TextureGroup* group = TextureGroup_FindByName(name, groupIndex);
    if (group == nullptr) {
        ConsolePrintf("%s(): Texture group %s not found\n", member, name);
        return false;
    }
    for (int32_t i = 0; i < group->textureCount && group->textureIds != nullptr; ++i)
        handle(group->textureIds[i]);
    return true;
}

// A texture record whose own GL texture exists.
bool TextureReady(int id)
{
    const CTexture* record = GR_Texture_GetRecord(id);
    return record != nullptr && record->borrowed == 0 && record->platform != nullptr &&
           (record->platform->flags & PTF_Resident) != 0;
}

MEMBER(texture_is_ready)
{
    bool ready = true;
    int group = -1;
    const bool found = ForEachNamedTexture("texture_is_ready", args, [&](int id) { ready = ready && TextureReady(id); },
                                           &group);
    SetResultBool(result, found && ready);
}

MEMBER(texture_prefetch)
{
    SetResultReal(result, -1.0);
    int group = -1;
    if (ForEachNamedTexture("texture_prefetch", args, [](int id) { PrefetchTexture(id); }, &group)) {
        if (group >= 0)
            TextureGroup_UpdateStatus(group);
        else
            TextureGroup_UpdateStatusOfTexture(GetArgInt32(args, 0));
    }
}

MEMBER(texture_flush)
{
    SetResultReal(result, -1.0);
    if (ValueKind(args[0]) != VALUE_STRING) {
        TextureLoadManager_CancelTextureRequests(GetArgInt32(args, 0), false);
        FlushTexture(GetArgInt32(args, 0));
        return;
    }
    int group = -1;
    if (TextureGroup_FindByName(GetArgString(args, 0), &group) != nullptr)
        TextureLoadManager_CancelGroupRequests(group, false);
    ForEachNamedTexture("texture_flush", args, FlushTexture, &group);
}

MEMBER(texturegroup_set_mode)
{
    if (argc < 1)
        return;
    const bool debug = argc > 1 && GetArgBool(args, 1);
    int32_t sprite = argc > 2 ? GetArgInt32(args, 2) : -1;
    if (sprite != -1 && !SpriteExists(sprite)) {
        ConsolePrintf("texturegroup_mode: Specified sprite %d does not exist, switching back to default\n", sprite);
        sprite = -1;
    }
    if (argc > 1 && g_LibraryShellHooks.overlayFlags != nullptr)
        *g_LibraryShellHooks.overlayFlags = debug ? 0x80u : 0u;
    TextureLoadManager_SetMode(GetArgBool(args, 0), debug, sprite);
}

// ---- texture debug messages ----------------------------------------------------------------------

int32_t g_TextureDebugLevel = 0;
// The residency hook that was in place before the log's.
void (*g_ResidencyBeforeLog)(int) = nullptr;

// Told by the platform texture whenever its GL texture is made or deleted:
// the hook that was there first, then the log line.
void LogResidency(int textureId)
{
    if (g_ResidencyBeforeLog != nullptr)
        g_ResidencyBeforeLog(textureId);
    const CTexture* record = GR_Texture_GetRecord(textureId);
    if (g_TextureDebugLevel == 0 || textureId < 0 || record == nullptr || record->platform == nullptr)
        return;
    const bool unpacked = (record->platform->flags & PTF_Resident) != 0;
    const int group = TextureGroup_FindByTexture(textureId);
    const TextureGroup* g = group >= 0 ? TextureGroup_Get(group) : nullptr;
    if (g != nullptr)
        ConsolePrintf("Texture %s - Group: \"%s\", Texture ID: %d, Width: %d, Height %d\n",
                      unpacked ? "unpacked" : "flushed", g->name, textureId, record->platform->width,
                      record->platform->height);
    else if (g_TextureDebugLevel > 1)
        ConsolePrintf("Texture %s - Group: None, Texture ID: %d, Width: %d, Height %d\n",
                      unpacked ? "unpacked" : "flushed", textureId, record->platform->width,
                      record->platform->height);
}

MEMBER(texture_debug_messages)
{
    g_TextureDebugLevel = GetArgInt32(args, 0);
    if (g_TextureResidencyHook != LogResidency) {
        g_ResidencyBeforeLog = g_TextureResidencyHook;
        g_TextureResidencyHook = LogResidency;
    }
}

#undef MEMBER

const ResourceMember kMembers[] = {
    {"sprite_collision_mask", F_sprite_collision_mask},
    {"sprite_add", F_sprite_add},
    {"sprite_replace", F_sprite_replace},
    {"sprite_create_from_surface", F_sprite_create_from_surface},
    {"sprite_add_from_surface", F_sprite_add_from_surface},
    {"sprite_save", F_sprite_save},
    {"sprite_save_strip", F_sprite_save_strip},
    {"sprite_prefetch", SpriteResidency<Residency::Prefetch>},
    {"sprite_flush", SpriteResidency<Residency::Flush>},
    {"sprite_prefetch_multi", SpriteResidencyMulti<Residency::Prefetch>},
    {"sprite_flush_multi", SpriteResidencyMulti<Residency::Flush>},
    {"texture_is_ready", F_texture_is_ready},
    {"texture_prefetch", F_texture_prefetch},
    {"texture_flush", F_texture_flush},
    {"texturegroup_set_mode", F_texturegroup_set_mode},
    {"texture_debug_messages", F_texture_debug_messages},
};

} // namespace

const ResourceMember* ResourceSpriteMembers(int32_t* count)
{
    *count = int32_t(std::size(kMembers));
    return kMembers;
}
