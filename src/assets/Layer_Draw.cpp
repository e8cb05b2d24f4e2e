// Layer element drawing (see Layer_Draw.h).
#include "assets/Layer_Draw.h"

#include <algorithm>
#include <cmath>

#include "assets/Background_Main.h"
#include "assets/Sprite_Class.h"
#include "assets/Sprite_Draw.h"
#include "assets/Sprite_Main.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_TextureTable.h"
#include "world/Room_Layers.h"

// Cells examined by the last Tilemap_Draw, reset at its start: every cell on the slow path, only
// the visible range on the fast one.
int64_t Tilemap_CellsVisited = 0;

namespace {

// A cell keeps its tile index in the low 19 bits; bits 28, 29 and 30 mirror, flip and turn it.
constexpr uint32_t kIndexBits = 0x7FFFF;
constexpr uint32_t kMirror = 1u << 28;
constexpr uint32_t kFlip = 1u << 29;
constexpr uint32_t kRotate = 1u << 30;
// Vertex layout passed to the batch; each vertex written here takes 24 bytes, hence the v + 24 * k
// steps.
constexpr int kLayout24 = 24;

uint32_t VertexColour(uint32_t colour, float alpha)
{
    // Alpha is scaled to a byte and clamped into the top 8 bits over the 24-bit colour: colour
    // 0xFF0000 at alpha 0.5 gives 127, so 0x7FFF0000.
    const float a = std::clamp(alpha * 255.0f, 0.0f, 255.0f);
    return (colour & 0xFFFFFF) | (uint32_t(a) << 24);
}

bool Meets(const CullRect& rect, float left, float top, float right, float bottom)
{
    // The rectangle's corners may come in either order, hence the min and max; a box that only
    // touches an edge still counts as meeting it.
    return right >= std::min(rect.xmin, rect.xmax) && bottom >= std::min(rect.ymin, rect.ymax) &&
           left <= std::max(rect.xmin, rect.xmax) && top <= std::max(rect.ymin, rect.ymax);
}

// Fills the whole render target with a colour: identity matrices, no culling
// or fog, two triangles over clip space.
void FillTarget(uint32_t colour, float alpha)
{
    // Pending batched geometry is flushed first so it draws with the matrices it was made under.
    GR_Batch_Flush();
    float saved[3][16];
    GR_Core_GetMatrix(MATRIX_WORLD, saved[0]);
    GR_Core_GetMatrix(MATRIX_VIEW, saved[1]);
    GR_Core_GetMatrix(MATRIX_PROJECTION, saved[2]);
    float identity[16];
    for (int i = 0; i < 16; ++i)
        identity[i] = i % 5 == 0 ? 1.0f : 0.0f;
    GR_Core_SetMatrices(identity, identity, identity);
    RenderStateManager& rs = g_RenderStateManager;
    rs.PushStates();
    rs.SetRenderState(RS_CullMode, 0);
    rs.SetRenderState(RS_FogEnable, 0);
    const uint32_t c = VertexColour(colour, alpha);
    if (auto* v = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleList, GR_WhiteTexture, kLayout24, 6))) {
        // Two triangles covering clip space from -1 to 1 on both axes, drawn with the white
        // texture so only the vertex colour shows.
        const float xs[6] = {-1, 1, 1, 1, -1, -1}, ys[6] = {-1, -1, 1, 1, 1, -1};
        for (int k = 0; k < 6; ++k)
            GR_PutVertex24(v + 24 * k, 0, 0, c, xs[k], ys[k], 0);
    }
    // Flushed again before the saved matrices and states come back, so the fill itself uses the
    // identity matrices.
    GR_Batch_Flush();
    GR_Core_SetMatrices(saved[0], saved[1], saved[2]);
    rs.PopStates(true);
}

// Six vertices of one cell at (x, y) with the frame tile's coordinates,
// mirrored, flipped and turned as its bits say.
void PutCell(uint8_t* v, const CBackground* set, const TilesetDrawMetrics& m, uint32_t image, uint32_t cell,
             float x, float y, float z, uint32_t colour)
{
    // A column count of 0 or less counts as 1; with 3 columns, image 7 sits at column 1, row 2.
    const int64_t cols = set->columns > 0 ? set->columns : 1;
    const float col = float(int64_t(image) % cols), row = float(int64_t(image) / cols);
    // Each step moves past one tile and both its borders, and the border is added once more to
    // reach this tile's inside edge.
    float u0 = m.originU + col * m.stepU + m.borderU, v0 = m.originV + row * m.stepV + m.borderV;
    float u1 = u0 + m.tileU, v1 = v0 + m.tileV;
    if (cell & kMirror)
        std::swap(u0, u1);
    if (cell & kFlip)
        std::swap(v0, v1);
    // Corners top-left, top-right, bottom-right, bottom-left.
    float u[4] = {u0, u1, u1, u0}, w[4] = {v0, v0, v1, v1};
    // Turning moves every UV corner one place on: each corner takes the previous corner's
    // coordinates, and corner 0 takes corner 3's.
    if (cell & kRotate) {
        const float bu = u[3], bv = w[3];
        u[3] = u[2], w[3] = w[2];
        u[2] = u[1], w[2] = w[1];
        u[1] = u[0], w[1] = w[0];
        u[0] = bu, w[0] = bv;
    }
    const float x1 = x + float(set->tileWidth), y1 = y + float(set->tileHeight);
    const float px[4] = {x, x1, x1, x}, py[4] = {y, y, y1, y1};
    // Two triangles, 0-1-2 and 2-3-0, over the four corners.
    const int order[6] = {0, 1, 2, 2, 3, 0};
    for (int k = 0; k < 6; ++k)
        GR_PutVertex24(v + 24 * k, u[order[k]], w[order[k]], colour, px[order[k]], py[order[k]], z);
}

// A cell through the tile set's part drawing (cropped page images).
void DrawCellSlow(const CBackground* set, uint32_t image, uint32_t cell, float x, float y, uint32_t colour,
                  float alpha)
{
    int32_t sx, sy;
    set->ImagePosition(image, &sx, &sy);
    const float w = float(set->tileWidth), h = float(set->tileHeight);
    // Mirror and flip become negative scales; the anchor is shifted by the tile size so the drawn
    // image still fills the cell, e.g. a mirrored 16-wide tile anchors at x + 16.
    const float xs = (cell & kMirror) ? -1.0f : 1.0f, ys = (cell & kFlip) ? -1.0f : 1.0f;
    const float lxMin = xs < 0 ? -w : 0.0f, lyMin = ys < 0 ? -h : 0.0f, lyMax = ys < 0 ? 0.0f : h;
    float ax, ay, angle = 0;
    if (cell & kRotate) {
        // A quarter clockwise: local (lx, ly) lands at (x - ly, y + lx).
        angle = -90.0f;
        ax = x + lyMax;
        ay = y - lxMin;
    } else {
        ax = x - lxMin;
        ay = y - lyMin;
    }
    set->DrawGeneral(float(sx), float(sy), w, h, ax, ay, xs, ys, angle, colour, colour, colour, colour, alpha);
}

void DrawElementHook(CLayer* layer, CLayerElement* e)
{
    // Every element kind is culled against the current view's rectangle.
    const CullRect& rect = ViewCullRect;
    switch (e->kind) {
    case LAYER_ELEMENT_BACKGROUND:
        Layer_DrawBackgroundElement(rect, layer, static_cast<CLayerBackgroundElement*>(e));
        break;
    case LAYER_ELEMENT_OLDTILEMAP:
        Layer_DrawTileBatchElement(rect, layer, static_cast<CLayerOldTilemapElement*>(e));
        break;
    case LAYER_ELEMENT_SPRITE: {
        auto* s = static_cast<CLayerSpriteElement*>(e);
        if (CSprite* sprite = GetSprite(s->spriteIndex))
            DrawSpriteFrame(sprite, s->colour & 0xFFFFFF, s->imageIndex, s->x + layer->xOffset, s->y + layer->yOffset,
                            s->xScale, s->yScale, s->angle, s->alpha);
        break;
    }
    case LAYER_ELEMENT_TILEMAP:
        Tilemap_Draw(rect, layer, static_cast<CLayerTilemapElement*>(e), 0, 0, 0);
        break;
    case LAYER_ELEMENT_TILE: Layer_DrawTileElement(rect, layer, static_cast<CLayerTileElement*>(e)); break;
    default: break;  // sequences: the sequence player's drawer
    }
}

} // namespace

int32_t Layer_GetSpriteFrameCount(int32_t index)
{
    const CSprite* s = GetSprite(index);
    if (s == nullptr)
        return 0;
    // A skeleton sprite (kind 2) counts as one frame, whatever frameCount holds.
    return s->kind == 2 ? 1 : s->frameCount;
}

void Layer_DrawBackgroundElement(const CullRect& rect, CLayer* layer, CLayerBackgroundElement* element)
{
    LayerBackground* g = element->background;
    if (g == nullptr || !g->visible)
        return;
    CSprite* s = GetSprite(g->index);
    // A background with no sprite fills the whole target with its colour and alpha instead.
    if (s == nullptr) {
        FillTarget(g->colour, g->alpha);
        return;
    }
    float xs = g->xScale, ys = g->yScale;
    if (g->stretch) {
        // A sprite of no size has nothing to stretch.
        if (s->width <= 0 || s->height <= 0)
            return;
        int rw, rh;
        GR_RoomSeam_Size(&rw, &rh);
        // Stretching scales the sprite to the room size: a 256x256 sprite in a 1024x768 room gets
        // scales 4 and 3.
        xs = float(rw) / float(s->width);
        ys = float(rh) / float(s->height);
    }
    const int32_t ox = s->originX, oy = s->originY;
    // The origin is zeroed only for the tiled draw and restored right after, so the tiles start at
    // the layer offset.
    s->originX = s->originY = 0;
    // The cull rectangle passed on as x, y, width and height.
    const float area[4] = {rect.xmin, rect.ymin, rect.xmax - rect.xmin, rect.ymax - rect.ymin};
    s->DrawTiled(int32_t(g->imageIndex), g->colour, g->htiled, g->vtiled, layer->xOffset, layer->yOffset, xs, ys, area,
                 g->alpha);
    s->originX = ox;
    s->originY = oy;
}

void Layer_DrawTileBatchElement(const CullRect& rect, CLayer* layer, CLayerOldTilemapElement* element)
{
    // Blocks form a linked list, and only the first used tiles of each block are drawn.
    for (TileBlock* b = element->blockHead; b != nullptr; b = b->next)
        for (int32_t i = 0; i < b->used; ++i) {
            const LegacyTile& t = b->tiles[i];
            CSprite* s = t.visible ? GetSprite(t.background) : nullptr;
            // Invisible tiles, missing sprites and tiles whose scaled box misses the rectangle are
            // skipped.
            if (s == nullptr ||
                !Meets(rect, t.x, t.y, t.x + float(t.width) * t.xScale, t.y + float(t.height) * t.yScale))
                continue;
            s->DrawPart(0, t.colour, float(t.sourceX), float(t.sourceY), float(t.width), float(t.height),
                        t.x + layer->xOffset, t.y + layer->yOffset, t.xScale, t.yScale, t.alpha);
        }
}

void Layer_DrawTileElement(const CullRect& rect, CLayer* layer, CLayerTileElement* t)
{
    CSprite* s = t->visible ? GetSprite(t->background) : nullptr;
    if (s == nullptr || !Meets(rect, t->x, t->y, t->x + float(t->width) * t->xScale, t->y + float(t->height) * t->yScale))
        return;
    s->DrawPart(0, t->colour & 0xFFFFFF, float(t->sourceX), float(t->sourceY), float(t->width), float(t->height),
                t->x + layer->xOffset, t->y + layer->yOffset, t->xScale, t->yScale, t->alpha);
}

bool Tileset_GetDrawMetrics(const CBackground* set, TilesetDrawMetrics* m)
{
    *m = TilesetDrawMetrics();
    if (set == nullptr)
        return false;
    const TPageEntry* e = set->entry;
    // The texture comes from the page entry when the set has one, else from its own textureId when
    // that is not negative.
    CTexture* r = e != nullptr ? GR_Texture_Get(e->textureId, false, false, false, true)
                  : set->textureId >= 0 ? GR_Texture_Get(set->textureId, false, false, false, true)
                                        : nullptr;
    if (r == nullptr || r->platform == nullptr)
        return false;
    m->texture = r->platform;
    if (e == nullptr) {
        // A texture of its own: the image fills its share of the texture.
        const float iw = set->width > 0 ? float(set->width) : float(r->width);
        const float ih = set->height > 0 ? float(set->height) : float(r->height);
        if (iw <= 0 || ih <= 0)
            return false;
        // UV units per pixel of the image, applied to tile and border sizes.
        const float uw = GR_Texture_GetUVWidth(set->textureId) / iw, vh = GR_Texture_GetUVHeight(set->textureId) / ih;
        m->tileU = float(set->tileWidth) * uw;
        m->tileV = float(set->tileHeight) * vh;
        m->borderU = float(set->borderX) * uw;
        m->borderV = float(set->borderY) * vh;
        m->fast = true;
    } else if (e->xOffset == 0 && e->yOffset == 0 && e->cropWidth == e->frameWidth &&
               e->cropHeight == e->frameHeight && e->cropWidth > 0 && e->cropHeight > 0) {
        m->scaleX = float(e->w) / float(e->cropWidth);
        m->scaleY = float(e->h) / float(e->cropHeight);
        m->originU = float(e->x) * r->texelWidth;
        m->originV = float(e->y) * r->texelHeight;
        m->tileU = float(set->tileWidth) * r->texelWidth * m->scaleX;
        m->tileV = float(set->tileHeight) * r->texelHeight * m->scaleY;
        m->borderU = float(set->borderX) * r->texelWidth * m->scaleX;
        m->borderV = float(set->borderY) * r->texelHeight * m->scaleY;
        m->fast = true;
    } else {
        m->scaleX = e->frameWidth > 0 ? float(e->w) / float(e->frameWidth) : 1.0f;
        m->scaleY = e->frameHeight > 0 ? float(e->h) / float(e->frameHeight) : 1.0f;
    }
    // One tile plus a border on either side: with 16-pixel tiles and 2-pixel borders, a step
    // covers 20 pixels in UV units.
    m->stepU = m->tileU + 2 * m->borderU;
    m->stepV = m->tileV + 2 * m->borderV;
    return true;
}

uint32_t Tilemap_CellImage(const CBackground* set, uint32_t cell, uint32_t mask, int32_t frame)
{
    // Index 0 is an empty cell, and an index past the tile count also yields 0, so nothing draws.
    const uint32_t index = cell & mask & kIndexBits;
    // A cell stored unchecked (or a mask changed later) may name a tile past
    // the table: it draws nothing.
    if (index == 0 || int64_t(index) >= int64_t(set->tileCount))
        return 0;
    // The tile set turns index and animation frame into the image to draw.
    return set->TileImage(int32_t(index), frame);
}

TilemapCellRange Tilemap_VisibleCells(const CullRect& rect, float x, float y, float tw, float th, int32_t width,
                                      int32_t height)
{
    // Values are clamped before conversion so a huge or infinite quotient cannot overflow the int.
    auto cell = [](float v) { return int32_t(std::clamp(v, -1e9f, 1e9f)); };
    TilemapCellRange r;
    // Adding one tile on the far side keeps a partly visible cell: view 100 to 300 with 32-pixel
    // tiles at x 0 gives columns 3 up to 10, capped by the width.
    r.c0 = std::max(0, cell((rect.xmin - x) / tw));
    r.c1 = std::min(width, cell((rect.xmax - x + tw) / tw));
    r.r0 = std::max(0, cell((rect.ymin - y) / th));
    r.r1 = std::min(height, cell((rect.ymax - y + th) / th));
    return r;
}

void Tilemap_Draw(const CullRect& rect, CLayer* layer, CLayerTilemapElement* e, float x, float y, float depth)
{
    Tilemap_CellsVisited = 0;
    CBackground* set = Background_Get(e->tileSet);
    TilesetDrawMetrics m;
    if (set == nullptr || e->cells == nullptr || e->width <= 0 || e->height <= 0 || set->tileWidth <= 0 ||
        set->tileHeight <= 0 || !Tileset_GetDrawMetrics(set, &m))
        return;
    // With a layer the position comes from the layer offset plus the element and the depth from
    // GR_DrawDepth; without one the caller's values are used.
    if (layer != nullptr) {
        x = layer->xOffset + e->x;
        y = layer->yOffset + e->y;
        depth = GR_DrawDepth;
    }
    const uint32_t mask = e->mask & Tilemap_GlobalMask;
    const int32_t frame = int32_t(e->frame);
    const float tw = float(set->tileWidth), th = float(set->tileHeight);
    // The slow path visits every cell with no culling, in white at full alpha.
    if (!m.fast) {
        for (int32_t r = 0; r < e->height; ++r)
            for (int32_t c = 0; c < e->width; ++c) {
                ++Tilemap_CellsVisited;
                const uint32_t cell = e->cells[int64_t(r) * e->width + c];
                const uint32_t image = Tilemap_CellImage(set, cell, mask, frame);
                if (image != 0)
                    DrawCellSlow(set, image, cell, x + float(c) * tw, y + float(r) * th, 0xFFFFFF, 1.0f);
            }
        return;
    }
    // Positions are truncated to whole pixels before culling and placing cells.
    x = std::trunc(x);
    y = std::trunc(y);
    const TilemapCellRange cells = Tilemap_VisibleCells(rect, x, y, tw, th, e->width, e->height);
    const int32_t c0 = cells.c0, c1 = cells.c1, r0 = cells.r0, r1 = cells.r1;
    auto* texture = static_cast<PlatformTexture*>(m.texture);
    const int runCells = GR_Batch_MaxVertices() / 6;
    uint8_t* run = nullptr;
    int left = 0;
    // Cells still to visit, the current one included; the inner loop lowers it on every cell,
    // drawn or skipped.
    int64_t toVisit = c1 > c0 && r1 > r0 ? int64_t(c1 - c0) * int64_t(r1 - r0) : 0;
    for (int32_t r = r0; r < r1; ++r)
        for (int32_t c = c0; c < c1; ++c, --toVisit) {
            ++Tilemap_CellsVisited;
            const uint32_t cell = e->cells[int64_t(r) * e->width + c];
            const uint32_t image = Tilemap_CellImage(set, cell, mask, frame);
            if (image == 0)
                continue;
            if (left == 0) {
                // No run longer than the cells still to visit.
                const int cells = int(std::min<int64_t>(runCells, toVisit));
                run = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleList, texture, kLayout24, 6 * cells));
                // A refused allocation stops the draw; cells already written stay in the batch.
                if (run == nullptr)
                    return;
                left = cells;
            }
            PutCell(run, set, m, image, cell, x + float(c) * tw, y + float(r) * th, depth, 0xFFFFFFFF);
            run += 6 * 24;
            --left;
        }
    // Vertices reserved but not written are handed back: a 30-cell run that used 12 returns 108;
    // with no open run, nothing.
    GR_Batch_Unreserve(6 * left);
}

void Tilemap_DrawTile(CBackground* set, uint32_t cell, int32_t frame, float x, float y, float depth)
{
    TilesetDrawMetrics m;
    if (set == nullptr || !Tileset_GetDrawMetrics(set, &m))
        return;
    // Every mask bit but the top one is kept, so kIndexBits alone bounds the index.
    const uint32_t image = Tilemap_CellImage(set, cell, 0x7FFFFFFF, frame);
    if (image == 0)
        return;
    // A single tile uses the current draw colour and alpha, not the white of whole tilemaps.
    const float alpha = GR_GetAlpha();
    if (!m.fast) {
        DrawCellSlow(set, image, cell, x, y, GR_DrawColour, alpha);
        return;
    }
    if (auto* v = static_cast<uint8_t*>(
            GR_Batch_Alloc(PT_TriangleList, static_cast<PlatformTexture*>(m.texture), kLayout24, 6)))
        PutCell(v, set, m, image, cell, x, y, depth, VertexColour(GR_DrawColour, alpha));
}

void LayerDraw_InstallHooks()
{
    // Room drawing calls back here for each layer element.
    g_RoomDrawHooks.drawElement = DrawElementHook;
    LayerHooks.spritePlayback = [](int32_t index, int32_t* frames, float* speed, int32_t* type) {
        const CSprite* s = GetSprite(index);
        if (s == nullptr)
            return false;
        *frames = Layer_GetSpriteFrameCount(index);
        *speed = s->playbackSpeed;
        *type = s->speedType;
        return true;
    };
    LayerHooks.tileSetAnimation = [](int32_t index, int64_t* frameTime, int32_t* framesPerTile) {
        // An unknown tile set returns false and leaves the outputs unwritten.
        const CBackground* b = Background_Get(index);
        if (b == nullptr)
            return false;
        *frameTime = b->frameTime;
        *framesPerTile = b->framesPerTile;
        return true;
    };
}
