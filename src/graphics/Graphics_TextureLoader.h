// Texture groups (TGIN), embedded images (EMBI) and the texture loader.
//
// A group's pages live in the data file (load type 0) or in external files
// beside it, named "<dir>/<group>_<index><ext>" ("texture_<page>.vxtex" for a
// page outside every group). The loader reads a page's file (the save area's
// copy first, else the bundle's), decodes PNG on a job worker and hands the
// result to the back end; each pending request advances one state a frame.
// Every file is outside input: the decoders check it, and a file that cannot
// be read or decoded marks the texture failed so it is not read again and
// again, and a group waiting on it ends as failed.
#pragma once

#include <cstddef>
#include <cstdint>

struct JobManager;
struct TPageEntry;

struct TextureGroup {
    const char* name = "";
    const char* directory = "";
    const char* extension = "";
    int32_t loadType = 0;
    uint8_t loaded = 0, fetched = 0, failed = 0;
    int32_t textureCount = 0, spriteCount = 0, skeletonCount = 0, fontCount = 0, tilesetCount = 0;
    int32_t* textureIds = nullptr;  // owned
    const uint8_t* sprites = nullptr;
    const uint8_t* skeletons = nullptr;
    const uint8_t* fonts = nullptr;
    const uint8_t* tilesets = nullptr;
};

// Chunk readers: every offset and list is checked against the file; false
// with Texture_LoadError() set for one that does not fit.
bool TGIN_Load(const uint8_t* payload, uint32_t size, const uint8_t* image, size_t imageSize);
bool EMBI_Load(const uint8_t* payload, uint32_t size, uint8_t* image, size_t imageSize);
TPageEntry* EmbeddedImage_Find(const char* name, bool substring);
TPageEntry* EmbeddedImage_Fallback();
// After TXTR: page numbers of the groups become texture ids, and each texture
// learns its group.
void TextureGroup_RemapPages();
void TextureGroup_AssignTextures();
void TextureGroups_Reset();

int TextureGroup_Count();
TextureGroup* TextureGroup_Get(int index);
TextureGroup* TextureGroup_FindByName(const char* name, int* index);
int TextureGroup_FindByTexture(int textureId);
// 0 unloaded, 1 loading, 2 loaded, 3 fetched, -1 unknown.
int TextureGroup_GetStatus(int index);
void TextureGroup_UpdateStatus(int index);
void TextureGroup_UpdateStatusOfTexture(int textureId);
// The external file of a texture record ("" when it has none).
void TextureGroup_FileName(int textureId, char* out, size_t outSize);

void TextureLoadManager_Init();
// Decodes go to these workers (null: decoded on the main thread).
void TextureLoadManager_EnableThreading(JobManager* jobs);
void TextureLoadManager_Update();
bool TextureLoadManager_LoadGroup(int group, bool fetch, bool asynchronous);
bool TextureLoadManager_UnloadGroup(int group);
void TextureLoadManager_CancelTextureRequests(int textureId, bool cascade);
void TextureLoadManager_CancelGroupRequests(int group, bool cascade);
// texturegroup_set_mode: explicit, debug, default sprite.
void TextureLoadManager_SetMode(bool explicitMode, bool debug, int defaultSprite);
bool TextureLoadManager_IsImplicit();
bool TextureLoadManager_AsyncAllowed();
int TextureLoadManager_PendingTextureRequests();
int TextureLoadManager_PendingGroupRequests();
// Drops every request (tests, game end).
void TextureLoadManager_Clear();
