// Backgrounds and tile sets: one image on a texture page with its drawing
// flags; in the layered format the same record describes a grid of tiles
// (with animated tiles) that tile maps draw their cells from.
//
// Invariants: the table is filled once from the BGND chunk and never changes
// while a game runs; a slot is null (empty) or owns its background; page
// entries and tile ids point into the game data file, which outlives the
// table. Main thread only. The loader calls Background_Init and
// Background_Load; room drawing reaches the drawers through the hooks
// Background_InstallHooks installs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "assets/Asset_Table.h"

struct TPageEntry;

class CBackground {
public:
    int32_t width = 0, height = 0;
    bool transparent = false, smooth = false, preload = false;
    int32_t textureId = -1;  // drawn from only without a page entry
    TPageEntry* entry = nullptr;
    int32_t tileWidth = 0, tileHeight = 0;
    int32_t borderX = 0, borderY = 0;
    int32_t columns = 0;
    int32_t framesPerTile = 0;
    int32_t tileCount = 0;
    int64_t frameTime = 0;  // microseconds per animation frame
    const uint8_t* tileIds = nullptr;  // tileCount x framesPerTile u32, in the file

    // The page entry as an integer, else the texture id.
    int64_t GetTexture() const;
    int32_t GetWidth() const { return width; }
    int32_t GetHeight() const { return height; }
    // Image index of tile t at animation frame f (0: draws nothing).
    uint32_t TileImage(int32_t tile, int32_t frame) const;
    // Top-left of image i on the page region.
    void ImagePosition(uint32_t image, int32_t* x, int32_t* y) const;

    void DrawPart(float left, float top, float w, float h, float x, float y, float xs, float ys, uint32_t colour,
                  float alpha) const;
    // The angle in degrees.
    void DrawGeneral(float left, float top, float w, float h, float x, float y, float xs, float ys, float angle,
                     uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha) const;
    // Repeated over the current culling rectangle.
    void DrawTiled(float x, float y, float xs, float ys, bool tileX, bool tileY, uint32_t colour, float alpha) const;
};

// How far a tile set's animation frame moves in one step at the given game
// speed (steps per second): 1,000,000 / frame time / speed; 0 when the set
// does not animate.
double Background_FrameAdvance(const CBackground* background, double gameSpeed);

void Background_Init();
// The BGND chunk. Every offset, count and tile id block is checked against
// the file; false with Background_LoadError() set for a chunk that does not
// fit. isEntry tells a TPAG entry from any other offset.
bool Background_Load(const uint8_t* payload, uint32_t size, const uint8_t* image, size_t imageSize, bool layered,
                     bool (*isEntry)(const uint8_t* at));
const char* Background_LoadError();
// Nothing to make: images read from the file are their page entries.
void Background_InitTextures();
bool Background_Exists(int32_t index);
// The table itself is visible so that this lookup, made by every tile-map
// cell write, is inline; only this module changes it.
extern AssetTable<CBackground> Background_Table;
inline CBackground* Background_Get(int32_t index)
{
    return Background_Table.Get(index);
}
const char* Background_GetName(int32_t index);
int32_t Background_Find(const char* name);
int32_t Background_Count();
void Background_Free();
// Room drawing's slot and tile drawers and the world's size lookup.
void Background_InstallHooks();
