// The sprite table: every CSprite of the game by index, a name per slot and
// a name map (names compared as texts, not only by hash), and the sprites
// made at run time: from image files of the save area or the bundle, from
// downloads, from vector files, from bitmaps, by duplicating, assigning,
// merging and deleting.
//
// Invariants: a slot is null (empty) or owns its sprite; a sprite's name
// points at its slot's text; slots are never reused (a deleted index stays
// empty). Script file names are mapped through the confined save-area and
// bundle rules (save area first); only "http://" and "https://" start a
// download. Main thread only; downloads complete on it in the asynchronous
// phase.
#pragma once

#include <cstddef>
#include <cstdint>

class CSprite;
class CBitmap32;

// ---- the table ----------------------------------------------------------------------------------

CSprite* GetSprite(int32_t index);
bool SpriteExists(int32_t index);
// The name, or "<undefined>".
const char* Sprite_GetName(int32_t index);
// The index of a name, -1 when absent.
int32_t Sprite_Find(const char* name);
int32_t Sprite_Count();
int32_t Sprite_CountUsed();

// Empties the table (start of the chunk pass) and installs the world's and
// the extension interface's sprite hooks.
void Sprite_Init();
// The world's and the extension interface's sprite hooks alone.
void Sprite_InstallHooks();
// Textures and entries of run-time frames, once the graphics device exists.
void Sprite_InitTextures();
// Frees every sprite, its textures and its name (shutdown).
void Sprite_End();

// Appends a slot holding sprite (owned; null: an empty slot) named name
// (copied; null: none). Returns the index. Used by the SPRT reader.
int32_t Sprite_AppendSlot(CSprite* sprite, const char* name);

// ---- run-time sprites -----------------------------------------------------------------------

int32_t Sprite_AddEmpty();
// A file name or an "http://" / "https://" URL; -1 on failure.
int32_t Sprite_Add(const char* path, int32_t frames, bool precise, bool removeBackground, bool smooth, int32_t ox,
                   int32_t oy);
bool Sprite_Replace(int32_t index, const char* path, int32_t frames, bool precise, bool removeBackground,
                    bool smooth, int32_t ox, int32_t oy);
bool Sprite_Delete(int32_t index);
int32_t Sprite_Duplicate(int32_t index);
bool Sprite_Assign(int32_t destination, int32_t source);
// How the circle of Sprite_MakePlaceholder is taken in: the placeholder's
// frame is precise, its background removed and smoothed; an avatar's keeps
// the circle's alpha (transparent outside) and is not precise.
enum class CircleImage { Placeholder, Avatar };
// The sprite's single frame becomes a 64 x 64 filled circle of radius 32
// about (32, 32) in the current drawing colour; the index, or -1 for no
// such sprite or when the image cannot be made.
int32_t Sprite_MakePlaceholder(int32_t index, CircleImage use = CircleImage::Placeholder);

// The CSprite makers behind the built-ins.
bool Sprite_LoadFromPixels(CSprite* sprite, const uint8_t* rgba, int32_t width, int32_t height, int32_t frames,
                           bool precise, bool removeBackground, bool smooth, int32_t ox, int32_t oy, bool keepAlpha);
// PNG, GIF or JPEG bytes told by their first bytes; false when they do not decode.
bool Sprite_LoadFromImageData(CSprite* sprite, const uint8_t* data, size_t size, int32_t frames, bool precise,
                              bool removeBackground, bool smooth, int32_t ox, int32_t oy, bool keepAlpha);
void Sprite_CreateFromBitmap(CSprite* sprite, const CBitmap32* bitmap, bool precise, bool removeBackground,
                             bool smooth, bool preload, int32_t ox, int32_t oy, bool keepAlpha);
void Sprite_AddFrameFromBitmap(CSprite* sprite, const CBitmap32* bitmap, bool removeBackground, bool smooth,
                               bool keepAlpha);
// Both raise the runtime errors of sprites that are not run-time copies.
void Sprite_Merge(CSprite* destination, const CSprite* source);
void Sprite_SetAlphaFromSprite(CSprite* destination, const CSprite* source);
void Sprite_CopyFrom(CSprite* destination, const CSprite* source);

// ---- downloads ------------------------------------------------------------------------------

struct SpriteHttpRequest {
    int32_t index, frames, originX, originY;
    int32_t flags;  // bit 0 precise, bit 1 remove background, bit 2 smooth, bit 3 from replace
};
// Appends an empty sprite, writes its index and returns a new request.
SpriteHttpRequest* Sprite_NewHttpRequest(int32_t* index, int32_t ox, int32_t oy, int32_t frames, int32_t flags);
void SpriteHttpRequest_Free(SpriteHttpRequest* request);
// The completion of an image download: decodes the data into the request's
// sprite and fills map with the event's ds_map; answers event subtype 60.
int32_t Sprite_OnHttpImage(const char* url, int32_t httpStatus, const uint8_t* data, size_t size,
                           SpriteHttpRequest* request, int32_t* map);
