// Seams of the world's geometry, motion, paths and planners: what they need
// of sprites, physics, drawing and the script data structures, which are
// built later in higher subsystems. Each is an interface or hook table with a
// small in-tree implementation the later part replaces at its start-up:
// - sprites (WorldSprite, WorldSprites_Find): box, origin, frames, the
//   precise, rotated-bounds and nine-slice switches and the mask tests; the
//   in-tree WorldMaskSprite keeps 1-bit masks;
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

// What the world reads of a sprite. Mask tests answer whether a set mask
// pixel of the transformed frame lies in the shape; the instance's box,
// rounded position, scales and angle place the frame.
class WorldSprite {
public:
    virtual ~WorldSprite() = default;
    int32_t frameCount = 1;
    float bboxLeft = 0, bboxTop = 0, bboxRight = 0, bboxBottom = 0;
    int32_t originX = 0, originY = 0;
    int32_t width = 0, height = 0;
    int32_t kind = 0;  // 0 bitmap, 1 vector, 2 skeleton
    bool precise = false;
    bool rotatedBounds = false;
    bool nineSlice = false;
    // The keys {start, length} of the sprite-frames track (kind 13) of the
    // sequence behind the frames, when its first track is one; else empty.
    std::vector<std::pair<float, float>> frameKeys;

    // The box scaled about the origin (left, top, right, bottom), flipped
    // for negative scales.
    virtual void GetScaledBBox(float xscale, float yscale, float* box) const;
    // The mask tests; the in-tree stand-in treats every pixel of the box as set.
    virtual bool MaskPoint(float imageIndex, float x, float y, float xscale, float yscale, float angle, float px,
                           float py) const;
    virtual bool MaskRectangle(float imageIndex, float x, float y, float xscale, float yscale, float angle, float x1,
                               float y1, float x2, float y2) const;
    virtual bool MaskEllipse(float imageIndex, float x, float y, float xscale, float yscale, float angle, float x1,
                             float y1, float x2, float y2) const;
    virtual bool MaskLine(float imageIndex, float x, float y, float xscale, float yscale, float angle, float x1,
                          float y1, float x2, float y2) const;
    // Whether a set pixel of frame imageIndex lies under room point (px, py)
    // for an instance at (x, y) with the scales and angle.
    virtual bool PixelAt(float imageIndex, float x, float y, float xscale, float yscale, float angle, float px,
                         float py) const;
};

// The in-tree sprite: one 1-bit mask per frame (most significant bit first,
// rows padded to bytes), or none (every pixel set).
class WorldMaskSprite final : public WorldSprite {
public:
    std::vector<std::vector<uint8_t>> masks;
    void SetPixel(int32_t frame, int32_t px, int32_t py, bool set);
    bool PixelAt(float imageIndex, float x, float y, float xscale, float yscale, float angle, float px,
                 float py) const override;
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
