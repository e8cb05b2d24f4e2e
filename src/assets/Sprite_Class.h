// Sprites: CSprite, the run-time record of one image asset, and the SPRT
// chunk it is read from.
//
// A sprite holds frames (texture-page entries of the game data file, used in
// place, or entries it owns for textures made at run time), the frame
// bitmaps of run-time sprites, its size, origin and bounding box, and its
// collision masks. It answers the world through WorldSprite: the world keeps
// the one sampling rule of every mask test; the sprite supplies the fields
// and the mask bits of a frame.
//
// Ownership: sprites of the data file never own their frames or stored
// masks (they point into the file image, which outlives them). Run-time
// sprites own their frame bitmaps, textures, entries and built masks.
//
// Every offset, count and size of the SPRT chunk is checked against the file
// before it is used; a chunk that does not fit ends the load with a clear
// error (Sprite_LoadError). Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "world/Motion_Seams.h"

class CBitmap32;
class CInstance;
class CSkeletonSprite;
struct TPageEntry;

class CNineSliceData;
class Sprite_GCProxy;
class VXObjectBase;

// ---- the vector block ----------------------------------------------------------------------

// A 4 x 4 row-major matrix [a b 0 0; c d 0 0; 0 0 1 0; tx ty 0 1].
struct VectorMatrix {
    float m[16] = {};
    void Set(float a, float c, float tx, float b, float d, float ty);
};

struct VectorFillStyle {
    int32_t type = 0;  // 1 solid, 2 gradient, 3 bitmap; other: nothing
    uint32_t colour = 0;
    int32_t gradientKind = 0, gradientIndex = -1;
    VectorMatrix matrix;
    std::vector<std::pair<int32_t, uint32_t>> stops;  // position 0..255, colour
    int32_t rampTexture = -1;
    int32_t bitmapMode = 0, bitmapId = 0, itemIndex = -1;
};

struct VectorPolygonSet {
    int32_t header[3] = {};  // the second the fill style, the third the line style
    int32_t counts[9] = {};
    // Points (pairs of floats) of arrays 0, 3, 6, 8; 16-bit indices of
    // arrays 1 (pairs), 2 (triples), 4 (triples), 5 (pairs), 7 (pairs).
    std::vector<float> points[9];
    std::vector<uint16_t> indices[9];
};

struct VectorSubShape {
    std::vector<VectorFillStyle> fills;
    std::vector<uint32_t> lines;
    std::vector<VectorPolygonSet> sets;
};

struct VectorItem {
    int32_t type = 0;  // 1 shape, 2 bitmap; other: empty
    int32_t id = 0;
    int32_t words[4] = {};
    std::vector<VectorSubShape> subShapes;
    int32_t textureId = -1, pageIndex = -1, width = 0, height = 0, format = 0;
};

struct VectorDisplayObject {
    int32_t words[12] = {};  // drawn, item, depth, clip depth, multiply colour, add colour
    float bounds[4] = {};    // words 12..15, in pixels
    VectorMatrix matrix;
    float fringeAdd[4] = {};  // the add colour with its first component 0
};

struct VectorFrame {
    float bounds[4] = {};  // min x, max x, min y, max y
    std::vector<VectorDisplayObject> objects;
};

struct VectorTimeline {
    int32_t word = 0;
    float minX = 0, maxX = 0, minY = 0, maxY = 0;
    std::vector<VectorFrame> frames;
};

struct VectorData {
    int32_t version = 4;
    std::vector<VectorItem> items;
    VectorTimeline timeline;
};

// The colour of a gradient at position 0..255 (integer weights).
uint32_t VectorGradient_ColourAt(const VectorFillStyle& style, int32_t position);
// The ramp texture of a gradient: 256 x 1 (linear) or 64 x 64 (radial)
// pixels; the pixels are also returned when rgba is given.
int32_t VectorGradient_BuildTexture(VectorFillStyle& style, std::vector<uint8_t>* rgba = nullptr);

// ---- the sprite ------------------------------------------------------------------------------

class CSprite final : public WorldSprite {
public:
    CSprite();
    ~CSprite() override;
    CSprite(const CSprite&) = delete;
    CSprite& operator=(const CSprite&) = delete;

    // Frees what the sprite owns and restores the defaults (size 1 x 1,
    // origin 0, box 0, mode 0, no frames, kind 0, transparent, not smooth,
    // preload, precise, no name, index 0).
    void Clear();

    // The mask of a frame: built masks first, then the stored ones, each by
    // frame modulo its count when masks are separate, else the first.
    const uint8_t* MaskBits(int32_t frame) const override;

    // The bounding box and cull radius.
    void ComputeCullRadius();
    void ComputeBoundingBox();
    void SetBBoxMode(int32_t mode);
    void SetManualBBox(const float* box);
    // Masks of run-time sprites (one per frame, alpha above 0).
    void BuildMasks();
    void FreeMasks();
    // sprite_collision_mask's core; tolerance is the alpha shifted left by 24.
    void SetCollisionMask(bool separate, int32_t mode, const float* box, int32_t maskKind, uint32_t tolerance);

    // Textures and entries of run-time frames.
    void CreateTextures();
    void CreateFrameEntries();
    void FreeTextures();
    // Frame bitmaps read back from the texture pages; false on a failure.
    bool BuildFrameBitmapsFromTextures();

    // Attaches a nine-slice object (null detaches). The object stays the
    // collector's: the sprite's proxy keeps it reachable while attached, and
    // one that no game's collector looks after is deleted when detached.
    void SetNineSlice(CNineSliceData* data);
    CNineSliceData* NineSlice() const { return m_nineSlice; }
    // The collector freed the proxy (and with it the object) while freeing
    // everything at a game's end: the sprite forgets both.
    void ForgetCollectedNineSlice()
    {
        m_nineSlice = nullptr;
        m_proxy = nullptr;
    }
    // Copies the object's switch and insets into the fields the world reads.
    void SyncNineSlice();

    // A texture-page entry (as an integer) or texture id of frame n; -1 when none.
    int64_t GetFrameTexture(int32_t n) const;
    // {left, top, right, bottom} of frame n.
    void GetFrameBounds(int32_t n, float* bounds) const;

    // The vector block at data (size bytes); false with a reason when it does
    // not fit. Sets the size, box, masks and frame count as a vector body does.
    bool ReadVectorData(const uint8_t* data, size_t size, int32_t originX, int32_t originY, std::string* error);
    // The run-length masks of a vector sprite.
    bool DecodeVectorMasks(const std::vector<std::pair<const uint8_t*, size_t>>& streams, int32_t maskWidth,
                           int32_t maskHeight);

    // ---- drawing (frames wrap by the frame count; see Sprite_Draw.h) -------------------
    // The default drawing of an instance (its image index truncated, its
    // position, scale, angle, blend and alpha) and of one with a plain
    // transform (position and image index only).
    void DrawInstance(CInstance* instance);
    void DrawInstanceSimple(CInstance* instance);
    // White, unscaled, unrotated, opaque.
    void DrawSimple(int32_t frame, float x, float y);
    // Over width x height from (x, y), the origin ignored; no culling.
    void DrawStretched(int32_t frame, uint32_t colour, float x, float y, float width, float height, float alpha);
    // A source rectangle of the frame; no culling.
    void DrawPart(int32_t frame, uint32_t colour, float left, float top, float width, float height, float x, float y,
                  float xScale, float yScale, float alpha);
    // A source rectangle with four corner colours, rotated about (x, y);
    // culled by the circle around the rotated part.
    void DrawGeneral(int32_t frame, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left, float top,
                     float width, float height, float x, float y, float xScale, float yScale, float angle,
                     float alpha);
    // Repeated over the area {x, y, width, height} along the chosen axes.
    void DrawTiled(int32_t frame, uint32_t colour, bool horizontal, bool vertical, float x, float y, float xScale,
                   float yScale, const float area[4], float alpha);
    // The frame's four corners at the given points (top-left, top-right,
    // bottom-right, bottom-left).
    void DrawPos(int32_t frame, uint32_t colour, float x1, float y1, float x2, float y2, float x3, float y3, float x4,
                 float y4, float alpha);
    // A vector frame, and its tiling over an area (nothing at a scale of 0).
    void DrawVectorFrame(int32_t frame, uint32_t colour, float ox, float oy, float x, float y, float xScale,
                         float yScale, float angle, float alpha);
    void DrawVectorTiled(int32_t frame, uint32_t colour, bool horizontal, bool vertical, float x, float y,
                         float xScale, float yScale, const float area[4], float alpha);
    // Whether the nine-slice drawing is on.
    bool NineSliceOn() const;

    // ---- fields beyond WorldSprite's ----------------------------------------------------
    std::vector<std::vector<uint8_t>> builtMasks;
    std::vector<std::unique_ptr<CBitmap32>> frameBitmaps;
    std::vector<int32_t> textureIds;
    std::vector<TPageEntry*> frames;        // null entries allowed
    std::vector<std::unique_ptr<TPageEntry>> ownedEntries;
    const uint8_t* storedMasks = nullptr;   // in the file image
    int32_t storedMaskCount = 0;
    const char* name = nullptr;             // the table's copy
    std::unique_ptr<VectorData> vector;
    std::unique_ptr<CSkeletonSprite> skeleton;  // kind 2: the skeleton's record
    uint32_t sequenceOffset = 0;            // the file offset of its sequence record (0: none)
    // The sequence that drives the frames (the sequence player's object,
    // read and released through SpriteSequenceHooks), or null.
    VXObjectBase* sequence = nullptr;
    int32_t bboxMode = 0;
    int32_t cullRadius = 0;
    int32_t index = 0;
    float playbackSpeed = 30.0f;
    int32_t speedType = 0;  // 0 frames per second, 1 frames per game frame
    bool vectorBody = false;
    bool masksOwned = false;
    bool transparent = true;
    bool smooth = false;
    bool preload = true;
    bool separateMasks = true;
    bool entriesOwned = false;

private:
    CNineSliceData* m_nineSlice = nullptr;
    Sprite_GCProxy* m_proxy = nullptr;
};

// The sequence behind a sprite's frames belongs to the sequence player, a
// higher subsystem, which installs these at start-up; without them a sprite
// keeps only its sequence offset and steps its frames as a plain sprite.
struct SpriteSequenceHooksT {
    // Reads the record (the word after the skipped one) into a new sequence
    // for the sprite: sets its sequence, its origin and its frame keys.
    // False with *error (a static text) when the record is malformed.
    bool (*read)(CSprite* sprite, const uint8_t* record, const uint8_t* image, size_t imageSize,
                 const char** error) = nullptr;
    // Lets go of a sprite's sequence (unrooted while the collector runs,
    // else deleted).
    void (*release)(VXObjectBase* sequence) = nullptr;
    // Gives destination a sequence of its own equal to source's as it is
    // now (its playback speed and type included), with source's sequence
    // offset and frame keys; false, leaving destination without one, when
    // source has none or it cannot be made again.
    bool (*copy)(CSprite* destination, const CSprite* source) = nullptr;
};
extern SpriteSequenceHooksT SpriteSequenceHooks;

// The SPRT chunk into the sprite table (Sprite_Main.h). image is the whole
// file; layered is the header's layer model. isEntry says whether a file
// offset is a texture-page entry of the file. False with Sprite_LoadError().
bool ReadSpriteChunk(const uint8_t* payload, uint32_t size, const uint8_t* image, size_t imageSize, bool layered,
                     bool (*isEntry)(const uint8_t* at));
const char* Sprite_LoadError();

// The text of the last skeleton error (the skeleton runtime's).
const char* Sprite_LastSkeletonError();
// Skeleton blocks of the last SPRT chunk that gave no valid skeleton.
int32_t Sprite_SkeletonErrorCount();

// Decodes a vector bitmap item (formats 0..9) into a texture; false when the
// data does not decode. blob is the JPEG table prefix of format 0.
bool VectorBitmap_Decode(VectorItem& item, const uint8_t* blob, size_t blobSize, const uint8_t* data, uint32_t n1,
                         uint32_t n2, uint32_t n3);
