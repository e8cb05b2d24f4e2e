// Seams of the world's geometry, motion, paths and planners: what they need
// of sprites, physics, drawing and the script data structures, which are
// built later in higher subsystems. Each is an interface or hook table with a
// small in-tree implementation the later part replaces at its start-up:
// - sprites (WorldSprite, WorldSprites_Find): box, origin, frames, the
//   precise, rotated-bounds and nine-slice switches and mask bits; the mask
//   tests themselves are the world's (Sprite_Collision.cpp); the assets'
//   sprites fill the hook at start-up, the in-tree WorldMaskSprite serves
//   the world's own tests;
// - physics fixtures and bodies (PhysicsHooks): the in-tree recorder keeps
//   the values and the order of the calls;
// - drawing (DrawHooks): line strips and coloured rectangles, recorded;
// - data-structure grids (DsGridHooks) for mp_grid_to_ds_grid: only an
//   interface, which the containers' real grids fill at start-up;
// - the free test of the planners (MotionFreeHooks): the instance commands
//   place_empty, place_free and place_meeting; in-tree, a set of obstacle
//   rectangles.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CInstance;
class CGameObject;

// ---- sprites ------------------------------------------------------------------------------

// What the world reads of a sprite, and the one sampling rule of every mask
// test. A sprite gives its mask bits per frame (MaskBits); the tests below
// place the frame by an instance's rounded position, scales and angle and
// look at the bits.
//
// Masks are 1 bit per pixel, rows of (width + 7) / 8 bytes from the top, the
// most significant bit of a byte the leftmost pixel; a set bit is solid. A
// sprite without mask bits for a frame counts every pixel of its image solid.
class WorldSprite {
public:
    virtual ~WorldSprite() = default;
    int32_t frameCount = 1;
    // Left, top, right, bottom in image pixels, right and bottom inclusive.
    float bboxLeft = 0, bboxTop = 0, bboxRight = 0, bboxBottom = 0;
    int32_t originX = 0, originY = 0;
    int32_t width = 0, height = 0;
    int32_t kind = 0;  // 0 bitmap, 1 vector, 2 skeleton
    bool precise = false;
    bool rotatedBounds = false;
    // Nine-slice on (enabled), with its insets left, top, right, bottom.
    bool nineSlice = false;
    int32_t nineInsets[4] = {0, 0, 0, 0};
    // The keys {start, length} of the sprite-frames track (kind 13) of the
    // sequence behind the frames, when its first track is one; else empty.
    std::vector<std::pair<float, float>> frameKeys;
    // Frames from a sequence: the image index wrapped into [0, key count)
    // (*wrapped) and the sequence frame it stands for (*frame), the key of
    // its whole part plus its fraction of that key's length. False (nothing
    // written) when the frames do not come from a sequence or the index is
    // not finite.
    bool SequenceFrameOf(float index, float* wrapped, float* frame) const;

    // The mask bits of frame n (the instance's image index truncated; the
    // sprite picks its mask by its own rule), or null: no mask.
    virtual const uint8_t* MaskBits(int32_t frame) const;

    // The box scaled about the origin (left, top, right, bottom) relative to
    // the instance's position: nine-slice stretching, flipped for negative
    // scales, right and bottom one less with the legacy option (rounding).
    void GetScaledBBox(float xscale, float yscale, float* box) const;

    // The shape tests. x, y is the instance's rounded position; instanceBox
    // its bounding box; the frame is the truncated image index.
    bool PointCollision(int32_t frame, float x, float y, float px, float py, float xscale, float yscale,
                        float angle) const;
    bool RectangleCollision(int32_t frame, const float* instanceBox, float x, float y, const float* rect,
                            float xscale, float yscale, float angle) const;
    bool EllipseCollision(int32_t frame, const float* instanceBox, float x, float y, const float* ellipse,
                          float xscale, float yscale, float angle) const;
    // x1 is not above x2.
    bool LineCollision(int32_t frame, const float* instanceBox, float x, float y, float x1, float y1, float x2,
                       float y2, float xscale, float yscale, float angle) const;

    // Sprite against sprite: a solid pixel of one over a solid pixel of the
    // other. PreciseCollision samples world pixel centres; the legacy form
    // (the legacy collision option) samples whole world pixels.
    struct Placement {
        int32_t frame;
        const float* box;  // the instance's bounding box
        float x, y, xscale, yscale, angle;
    };
    static bool PreciseCollision(const WorldSprite* s1, const Placement& p1, const WorldSprite* s2,
                                 const Placement& p2);
    static bool PreciseCollisionLegacy(const WorldSprite* s1, const Placement& p1, const WorldSprite* s2,
                                       const Placement& p2);

    // The bit of pixel (x, y) in bits laid out for this sprite's width; true
    // when there are no bits.
    bool TestBit(int32_t x, int32_t y, const uint8_t* bits) const
    {
        return bits == nullptr ||
               (bits[size_t(y) * size_t((width + 7) / 8) + size_t(x >> 3)] & (0x80u >> (x & 7))) != 0;
    }
};

// The in-tree sprite of the world's own tests: one 1-bit mask per frame, or
// none (every pixel set).
class WorldMaskSprite final : public WorldSprite {
public:
    std::vector<std::vector<uint8_t>> masks;
    void SetPixel(int32_t frame, int32_t px, int32_t py, bool set);
    const uint8_t* MaskBits(int32_t frame) const override;
};

struct SpriteHooksT {
    WorldSprite* (*find)(int32_t index) = nullptr;  // null: the in-tree table
};
extern SpriteHooksT SpriteHooks;

// The sprite of an index, or null.
WorldSprite* WorldSprites_Find(int32_t index);
// The in-tree table: adds a sprite (owned by the caller) and returns its index.
int32_t WorldSprites_Add(WorldSprite* sprite);
void WorldSprites_Clear();

// ---- physics -------------------------------------------------------------------------------

struct PhysicsHooksT {
    // A room's physics world: its pixel-to-metre factor; null hooks: none.
    bool (*roomWorld)(void* room, float* pixelToMetre) = nullptr;
    int32_t (*fixtureCreate)() = nullptr;
    void (*fixtureDelete)(int32_t fixture) = nullptr;
    void (*setPolygonShape)(int32_t fixture) = nullptr;
    void (*addPoint)(int32_t fixture, float x, float y) = nullptr;
    void (*setCircleShape)(int32_t fixture, float radius) = nullptr;
    struct Settings {
        float linearDamping, angularDamping;
        bool sensor;
        int16_t groupIndex;
        float density, restitution, friction;
        bool awake, kinematic;
    };
    void (*setSettings)(int32_t fixture, const Settings& settings) = nullptr;
    void (*bindFixture)(void* room, int32_t fixture, CInstance* instance, int32_t kind, float ox, float oy) = nullptr;
    void (*destroyBody)(void* room, CInstance* instance) = nullptr;
};
extern PhysicsHooksT PhysicsHooks;

// The calls the body code makes; each goes to its hook, else to the recorder.
bool Physics_RoomWorld(void* room, float* pixelToMetre);
int32_t Physics_FixtureCreate();
void Physics_FixtureDelete(int32_t fixture);
void Physics_SetPolygonShape(int32_t fixture);
void Physics_AddPoint(int32_t fixture, float x, float y);
void Physics_SetCircleShape(int32_t fixture, float radius);
void Physics_SetSettings(int32_t fixture, const PhysicsHooksT::Settings& settings);
void Physics_BindFixture(void* room, int32_t fixture, CInstance* instance, int32_t kind, float ox, float oy);
void Physics_DestroyBody(void* room, CInstance* instance);

// The in-tree recorder: every call as one line of text, in order, and the
// rooms that have a world with their factor.
void PhysicsRecorder_Clear();
// Gives room a world with the factor (the recorder's rooms).
void PhysicsRecorder_SetWorld(void* room, float pixelToMetre);
const std::vector<std::string>& PhysicsRecorder_Calls();

// ---- drawing -------------------------------------------------------------------------------

struct DrawVertex {
    float x, y, z;
    uint32_t colour;
};
struct DrawHooksT {
    // A line strip of count vertices, written by the caller; null: recorder.
    DrawVertex* (*lineStrip)(int32_t count) = nullptr;
    void (*rectangleColour)(uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, bool outline, float x1, float y1,
                            float x2, float y2) = nullptr;
    // The current drawing colour (0xBBGGRR), alpha (0..1) and depth.
    uint32_t (*colour)() = nullptr;
    float (*alpha)() = nullptr;
    float (*depth)() = nullptr;
};
extern DrawHooksT DrawHooks;

DrawVertex* Draw_LineStrip(int32_t count);
void Draw_RectangleColour(uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, bool outline, float x1, float y1,
                          float x2, float y2);
uint32_t Draw_VertexColour();
float Draw_Depth();

struct DrawRecordT {
    struct Strip {
        std::vector<DrawVertex> vertices;
    };
    struct Rect {
        uint32_t colour[4];
        bool outline;
        float x1, y1, x2, y2;
    };
    std::vector<Strip> strips;
    std::vector<Rect> rectangles;
    uint32_t colour = 0xFFFFFF;
    float alpha = 1.0f;
    float depth = 0;
};
extern DrawRecordT DrawRecorder;

// ---- data-structure grids --------------------------------------------------------------------

// The script containers' grids, which sit beside this layer: the start-up
// installs them; without them no handle names a grid.
struct DsGridHooksT {
    // The grid's size; false for a handle that names no grid.
    bool (*size)(int32_t handle, int32_t* width, int32_t* height) = nullptr;
    void (*setCell)(int32_t handle, int32_t x, int32_t y, double value) = nullptr;
};
extern DsGridHooksT DsGridHooks;

bool DsGrid_Size(int32_t handle, int32_t* width, int32_t* height);
void DsGrid_SetCell(int32_t handle, int32_t x, int32_t y, double value);

// ---- the planners' free test ---------------------------------------------------------------

struct MotionFreeHooksT {
    // Command_PlaceEmpty (object -3), Command_PlaceFree, Command_PlaceMeeting.
    bool (*placeEmpty)(CInstance* instance, float x, float y, int32_t object) = nullptr;
    bool (*placeFree)(CInstance* instance, float x, float y) = nullptr;
    bool (*placeMeeting)(CInstance* instance, float x, float y, int32_t object) = nullptr;
};
extern MotionFreeHooksT MotionFreeHooks;

// The in-tree obstacle set: the instance, as a point at (x, y), meets a
// rectangle [x1, x2) × [y1, y2) of the set; solid rectangles block
// place_free, every rectangle place_empty, rectangles of object o the
// meeting test of o.
struct MotionObstacle {
    float x1, y1, x2, y2;
    int32_t object;
    bool solid;
};
extern std::vector<MotionObstacle> MotionObstacles;
