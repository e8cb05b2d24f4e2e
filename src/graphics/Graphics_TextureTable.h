// The texture table: every image the runner draws has a record here, and the
// record's index is the texture id passed around the system. Records are made
// for the pages of the TXTR chunk, for surfaces, fonts and images made at run
// time; ids are never renumbered, and a freed run-time id is reused (lowest
// first). Page records stay in use when their texture is freed, so the page
// can be loaded again.
//
// Texture-page entries (TPAG) are used in place inside the game data file.
// Scripts pass texture ids and entries in one integer; an entry is accepted
// only when it is one of the TPAG table's or one the runner made, never any
// number that merely looks like an address. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatformTexture;

struct CTexture {
    PlatformTexture* platform = nullptr;  // owned unless borrowed
    uint16_t width = 0, height = 0;       // the image
    float texelWidth = 0.0f, texelHeight = 0.0f;
    uint16_t textureWidth = 0, textureHeight = 0;  // the back-end texture
    uint32_t pageWord = 0;                         // the page's mipmap value
    int32_t pageIndex = -1;
    int32_t indexInGroup = 0;
    int32_t group = -1;
    int32_t loadError = 0;
    uint8_t inUse = 0, borrowed = 0, onDemand = 0;
};

// A texture-page entry, 22 bytes, little-endian, as laid out in the file.
struct __attribute__((packed)) TPageEntry {
    uint16_t x, y, w, h;
    int16_t xOffset, yOffset;
    uint16_t cropWidth, cropHeight;
    uint16_t frameWidth, frameHeight;
    int16_t textureId;
};
static_assert(sizeof(TPageEntry) == 22, "TPageEntry is 22 bytes");

// ---- table -----------------------------------------------------------------
int GR_Texture_AllocRecord();
int GR_Texture_Count();
CTexture* GR_Texture_GetRecord(int id);
// The record when the id is usable; lends a substitute while it loads.
CTexture* GR_Texture_Get(int id, bool reportValid, bool force, bool synchronous, bool wholeGroup);
PlatformTexture* GR_Texture_GetPlatformTexture(int id);
// Raw RGBA pixels when size is width x height x 4, else an image file.
int GR_Texture_CreateFromData(int width, int height, const uint8_t* data, size_t size);
int GR_Texture_CreateFromImageData(const uint8_t* data, size_t size);
// The same from a 32-bit bitmap's pixels; -1 for no bitmap or an invalid one.
class CBitmap32;
int GR_Texture_CreateFromBitmap32(const CBitmap32* bitmap);
// depth: a target gets a depth (and stencil) buffer beside its colour.
int GR_Texture_CreateRenderTarget(int width, int height, bool isTarget, bool mipmapped, int surfaceFormat,
                                  bool depth = false);
int GR_Texture_Wrap(PlatformTexture* platform, int width, int height);
// One TXTR page: over its image data, or (null data) a 1 x 1 record the
// loader fills later. scalable false excludes it from the texture scale.
int GR_Texture_CreateForPage(const uint8_t* data, size_t size, bool scalable);
void GR_Texture_Free(int id);
void GR_Texture_BindBaseStage(int id);
// The share of the back-end texture the image covers; the argument is a
// texture id or a TPageEntry pointer (rule in the .cpp).
float GR_Texture_GetUVWidth(int64_t idOrEntry);
float GR_Texture_GetUVHeight(int64_t idOrEntry);
// Releases every platform texture's GL objects (they are made again on use).
void GR_Texture_FlushAll();
// Empties the table without freeing platform textures (graphics start).
void GR_Texture_ResetTable();
// Frees every owned platform texture and the table (module end).
void GR_Texture_Shutdown();
// Told when a record's page is freed (its group is then not loaded); null
// until the texture loader installs it.
extern void (*g_TextureGroupUnloadedHook)(int group);

// ---- entries ---------------------------------------------------------------
// The entry a script value names, or null: only the TPAG table's entries and
// ones registered by the runner count.
TPageEntry* TPageEntry_FromValue(int64_t value);
bool TPageEntry_IsKnown(const TPageEntry* entry);
// Entries the runner makes itself (fonts, run-time sprites) become valid here.
void TPageEntry_RegisterRunnerMade(TPageEntry* entry);
void TPageEntry_Unregister(TPageEntry* entry);

// ---- the TPAG and TXTR chunks ----------------------------------------------
// Each checks every offset and size against the file image and answers false
// with Texture_LoadError() set for a chunk that does not fit; nothing is
// created then.
bool TPAG_Load(uint8_t* payload, uint32_t size, uint8_t* image, size_t imageSize);
bool TXTR_Load(const uint8_t* payload, uint32_t size, uint8_t* image, size_t imageSize);
const char* Texture_LoadError();
// Page number -> texture id (TXTR), and the TPAG table.
int TXTR_PageCount();
int TXTR_PageTextureId(int page);
int TPAG_Count();
TPageEntry* TPAG_Entry(int index);
// Forgets both chunks (game unload, tests).
void TextureChunks_Reset();

// ---- the texture loader -------------------------------------------------------
// Whether a texture is ready to draw, starting its load when the mode asks
// for one (Graphics_TextureLoader.cpp).
bool TextureLoadManager_EnsureTexture(int id, bool reportValid, bool force, bool synchronous, bool wholeGroup);
