/*
 * Defines the hook tables declared in Motion_Seams.h and the in-tree fallbacks behind them: each
 * wrapper calls its hook when one is set and otherwise serves the call itself. Sprites fall back
 * to an index table of caller-owned pointers, physics calls to a text log, drawing to
 * DrawRecorder, and data-structure grids to nothing at all. Hooks are read on every call, so
 * setting or clearing one takes effect at the next call. The physics log, its room worlds and its
 * fixture counter are reset together by PhysicsRecorder_Clear.
 */
#include "world/Motion_Seams.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "foundation/Support_Number.h"

SpriteHooksT SpriteHooks;
PhysicsHooksT PhysicsHooks;
DrawHooksT DrawHooks;
DrawRecordT DrawRecorder;
DsGridHooksT DsGridHooks;
MotionFreeHooksT MotionFreeHooks;
std::vector<MotionObstacle> MotionObstacles;

// ---- sprites --------------------------------------------------------------------------------

namespace {

// Holds pointers only; WorldSprites_Clear forgets them without deleting.
std::vector<WorldSprite*> g_sprites;

} // namespace

const uint8_t* WorldSprite::MaskBits(int32_t) const
{
    // No bits, which the mask tests take as every pixel solid.
    return nullptr;
}

void WorldMaskSprite::SetPixel(int32_t frame, int32_t px, int32_t py, bool set)
{
    // Out-of-range pixels are ignored; storage for a frame appears only on its first write.
    if (frame < 0 || px < 0 || py < 0 || px >= width || py >= height)
        return;
    // Bytes per row, rounded up: width 10 needs 2.
    const int32_t stride = (width + 7) / 8;
    // Frames skipped on the way stay empty until drawn into.
    if (static_cast<int32_t>(masks.size()) <= frame)
        masks.resize(static_cast<size_t>(frame) + 1);
    std::vector<uint8_t>& mask = masks[static_cast<size_t>(frame)];
    if (mask.empty())
        mask.assign(static_cast<size_t>(stride) * static_cast<size_t>(height), 0);
    uint8_t& byte = mask[static_cast<size_t>(py) * static_cast<size_t>(stride) + static_cast<size_t>(px / 8)];
    // Leftmost pixel in the top bit: px = 10 sets bit 0x20 of byte 1 in its row.
    const uint8_t bit = static_cast<uint8_t>(0x80u >> (px % 8));
    byte = set ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
}

const uint8_t* WorldMaskSprite::MaskBits(int32_t frame) const
{
    if (masks.empty())
        return nullptr;
    const int32_t count = static_cast<int32_t>(masks.size());
    // C++ remainder keeps the sign, so negative frames are wrapped back: frame -1 with 3 masks
    // gives 2.
    int32_t n = frame % count;
    if (n < 0)
        n += count;
    const std::vector<uint8_t>& mask = masks[static_cast<size_t>(n)];
    const size_t need = static_cast<size_t>((width + 7) / 8) * static_cast<size_t>(height);
    // A frame never drawn into is clear.
    static const std::vector<uint8_t> kClear(1 << 16, 0);
    // A frame shorter than a full mask, width 10 by height 20 needing 40 bytes, gets the shared
    // zero buffer while the need fits its 65,536 bytes.
    if (mask.size() < need)
        return need <= kClear.size() ? kClear.data() : nullptr;
    return mask.data();
}

WorldSprite* WorldSprites_Find(int32_t index)
{
    // A set hook replaces the in-tree table entirely.
    if (SpriteHooks.find != nullptr)
        return SpriteHooks.find(index);
    if (index < 0 || index >= static_cast<int32_t>(g_sprites.size()))
        return nullptr;
    return g_sprites[static_cast<size_t>(index)];
}

int32_t WorldSprites_Add(WorldSprite* sprite)
{
    g_sprites.push_back(sprite);
    // The index is the position in the table, so indices restart at 0 after WorldSprites_Clear.
    return static_cast<int32_t>(g_sprites.size()) - 1;
}

void WorldSprites_Clear()
{
    g_sprites.clear();
}

// ---- physics --------------------------------------------------------------------------------

namespace {

std::vector<std::string> g_physicsCalls;
std::vector<std::pair<void*, float>> g_physicsWorlds;
int32_t g_nextFixture = 0;

// The format attribute lets the compiler check each Record call's arguments against its format.
void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Record(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    // Lines longer than 255 characters are cut by vsnprintf.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_physicsCalls.emplace_back(text);
}

} // namespace

void PhysicsRecorder_Clear()
{
    g_physicsCalls.clear();
    g_physicsWorlds.clear();
    g_nextFixture = 0;
}

void PhysicsRecorder_SetWorld(void* room, float pixelToMetre)
{
    // Worlds are appended; the lookup in Physics_RoomWorld returns the first match, so a second
    // call for the same room does not change its factor.
    g_physicsWorlds.emplace_back(room, pixelToMetre);
}

const std::vector<std::string>& PhysicsRecorder_Calls()
{
    return g_physicsCalls;
}

// The recorder stands behind every unset hook.
bool Physics_RoomWorld(void* room, float* pixelToMetre)
{
    if (PhysicsHooks.roomWorld != nullptr)
        return PhysicsHooks.roomWorld(room, pixelToMetre);
    for (const auto& world : g_physicsWorlds)
        if (world.first == room) {
            *pixelToMetre = world.second;
            return true;
        }
    return false;
}

int32_t Physics_FixtureCreate()
{
    if (PhysicsHooks.fixtureCreate != nullptr)
        return PhysicsHooks.fixtureCreate();
    Record("create %d", g_nextFixture);
    // Fixtures are numbered 0, 1, 2 in creation order, logged as "create 0" and so on, until
    // PhysicsRecorder_Clear resets the count.
    return g_nextFixture++;
}

void Physics_FixtureDelete(int32_t fixture)
{
    if (PhysicsHooks.fixtureDelete != nullptr)
        return PhysicsHooks.fixtureDelete(fixture);
    Record("delete %d", fixture);
}

void Physics_SetPolygonShape(int32_t fixture)
{
    if (PhysicsHooks.setPolygonShape != nullptr)
        return PhysicsHooks.setPolygonShape(fixture);
    Record("polygon");
}

void Physics_AddPoint(int32_t fixture, float x, float y)
{
    if (PhysicsHooks.addPoint != nullptr)
        return PhysicsHooks.addPoint(fixture, x, y);
    Record("point %g %g", static_cast<double>(x), static_cast<double>(y));
}

void Physics_SetCircleShape(int32_t fixture, float radius)
{
    if (PhysicsHooks.setCircleShape != nullptr)
        return PhysicsHooks.setCircleShape(fixture, radius);
    Record("circle %g", static_cast<double>(radius));
}

void Physics_SetSettings(int32_t fixture, const PhysicsHooksT::Settings& s)
{
    if (PhysicsHooks.setSettings != nullptr)
        return PhysicsHooks.setSettings(fixture, s);
    // Flags are logged as 1 or 0 so every line stays plain numbers.
    Record("settings %g %g %d %d %g %g %g %d %d", static_cast<double>(s.linearDamping),
           static_cast<double>(s.angularDamping), s.sensor ? 1 : 0, s.groupIndex, static_cast<double>(s.density),
           static_cast<double>(s.restitution), static_cast<double>(s.friction), s.awake ? 1 : 0, s.kinematic ? 1 : 0);
}

void Physics_BindFixture(void* room, int32_t fixture, CInstance* instance, int32_t kind, float ox, float oy)
{
    if (PhysicsHooks.bindFixture != nullptr)
        return PhysicsHooks.bindFixture(room, fixture, instance, kind, ox, oy);
    Record("bind %d %d %g %g", fixture, kind, static_cast<double>(ox), static_cast<double>(oy));
}

void Physics_DestroyBody(void* room, CInstance* instance)
{
    if (PhysicsHooks.destroyBody != nullptr)
        return PhysicsHooks.destroyBody(room, instance);
    Record("destroy body");
}

// ---- drawing --------------------------------------------------------------------------------

DrawVertex* Draw_LineStrip(int32_t count)
{
    if (DrawHooks.lineStrip != nullptr)
        return DrawHooks.lineStrip(count);
    // The recorder owns the vertex storage; the caller fills the count vertices through the
    // returned pointer.
    DrawRecorder.strips.emplace_back();
    DrawRecorder.strips.back().vertices.resize(static_cast<size_t>(count));
    return DrawRecorder.strips.back().vertices.data();
}

void Draw_RectangleColour(uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, bool outline, float x1, float y1,
                          float x2, float y2)
{
    if (DrawHooks.rectangleColour != nullptr)
        return DrawHooks.rectangleColour(c1, c2, c3, c4, outline, x1, y1, x2, y2);
    DrawRecorder.rectangles.push_back({{c1, c2, c3, c4}, outline, x1, y1, x2, y2});
}

uint32_t Draw_VertexColour()
{
    const uint32_t colour = DrawHooks.colour != nullptr ? DrawHooks.colour() : DrawRecorder.colour;
    float alpha = DrawHooks.alpha != nullptr ? DrawHooks.alpha() : DrawRecorder.alpha;
    // Alpha is clamped to 0..1, rounded to 0..255 and put above the 24-bit colour: alpha 0.5 over
    // white gives 0x80FFFFFF.
    alpha = std::fmin(1.0f, std::fmax(0.0f, alpha));
    const uint32_t a = static_cast<uint32_t>(std::lrint(alpha * 255.0f));
    return (colour & 0xFFFFFFu) | (a << 24);
}

float Draw_Depth()
{
    return DrawHooks.depth != nullptr ? DrawHooks.depth() : DrawRecorder.depth;
}

// ---- data-structure grids -------------------------------------------------------------------

bool DsGrid_Size(int32_t handle, int32_t* width, int32_t* height)
{
    // Without a hook every handle reports no grid.
    return DsGridHooks.size != nullptr && DsGridHooks.size(handle, width, height);
}

void DsGrid_SetCell(int32_t handle, int32_t x, int32_t y, double value)
{
    // Without a hook writes are dropped.
    if (DsGridHooks.setCell != nullptr)
        DsGridHooks.setCell(handle, x, y, value);
}
