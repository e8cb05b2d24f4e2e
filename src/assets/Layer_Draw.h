// Drawing of a room's layer elements by kind: backgrounds, legacy tile
// batches, sprites, tile maps and tiles (instances and particle systems are
// drawn by room drawing itself, sequences by the sequence player), and the
// layer step's view of sprites and tile sets.
//
// Tile maps draw in one of two ways: a tile set whose image lies uncropped
// on its texture page (or is a texture of its own) puts two triangles per
// visible cell straight into the vertex batch, visiting only the cells that
// can meet the culling rectangle; a cropped one draws every cell through
// the tile set's part drawing. A cell draws nothing when its index (bits
// 0-18 after the masks) is 0 or not below the tile count, or its animation
// frame names image 0; bit 28 mirrors it, bit 29 flips it, bit 30 turns it
// a quarter clockwise after both. Main thread only.
#pragma once

#include <cstdint>

class CBackground;
struct CLayer;
struct CLayerElement;
struct CLayerBackgroundElement;
struct CLayerOldTilemapElement;
struct CLayerTileElement;
struct CLayerTilemapElement;
struct CullRect;

// The frame count image indices wrap by: 0 when the sprite does not exist,
// 1 for a skeleton sprite (its animations are not read yet), else the
// sprite's frame count.
int32_t Layer_GetSpriteFrameCount(int32_t sprite);

void Layer_DrawBackgroundElement(const CullRect& rect, CLayer* layer, CLayerBackgroundElement* element);
void Layer_DrawTileBatchElement(const CullRect& rect, CLayer* layer, CLayerOldTilemapElement* element);
void Layer_DrawTileElement(const CullRect& rect, CLayer* layer, CLayerTileElement* element);
// With a layer: at the layer offset plus the element position and the
// current drawing depth; without one: at x, y and depth.
void Tilemap_Draw(const CullRect& rect, CLayer* layer, CLayerTilemapElement* element, float x, float y, float depth);
// One cell value at (x, y) with animation frame `frame` (wrapped by the
// tile set's frames per tile), in the drawing colour and alpha.
void Tilemap_DrawTile(CBackground* tileSet, uint32_t cell, int32_t frame, float x, float y, float depth);

// A tile set's drawing metrics: texture coordinates of one tile, of the
// border and of the step between tiles, the texel scale and whether the fast
// path applies. False (nothing to draw) without a loaded texture.
struct TilesetDrawMetrics {
    void* texture = nullptr;  // the platform texture
    float originU = 0, originV = 0;  // the image's top-left on the texture
    float tileU = 0, tileV = 0;
    float borderU = 0, borderV = 0;
    float stepU = 0, stepV = 0;
    float scaleX = 1, scaleY = 1;
    bool fast = false;
};
bool Tileset_GetDrawMetrics(const CBackground* tileSet, TilesetDrawMetrics* out);

// Cells the last Tilemap_Draw visited (for tests and benchmarks).
extern int64_t Tilemap_CellsVisited;

// The cells of a map of width x height cells of tw x th pixels at (x, y)
// (whole numbers) that can meet the rectangle: columns c0 to c1 and rows r0
// to r1, the ends excluded.
struct TilemapCellRange {
    int32_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
};
TilemapCellRange Tilemap_VisibleCells(const CullRect& rect, float x, float y, float tw, float th, int32_t width,
                                      int32_t height);
// The image a cell draws under the mask at the animation frame (0: nothing).
uint32_t Tilemap_CellImage(const CBackground* tileSet, uint32_t cell, uint32_t mask, int32_t frame);

// The room drawer's element hook and the layer step's sprite and tile-set
// lookups.
void LayerDraw_InstallHooks();
