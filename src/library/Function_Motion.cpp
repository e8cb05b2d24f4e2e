// The motion built-ins of the game family: place tests for self, the moves
// (random placement, snapping, towards a point, contact, outside, bounce,
// wrapping, move_and_collide), the motion vector, the distances and paths.
// The collision tests and the unit-step moves are the world's commands; the
// loops that belong to the built-ins (random placement, wrapping,
// move_and_collide, the distances) live here.
#include <cmath>
#include <cstdint>

#include "foundation/Support_Random.h"
#include "library/Function_Game.h"
#include "library/Function_Instance.h"
#include "script/Code_Array.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"
#include "vm/VM_Exec.h"
#include "world/Collision_Query.h"
#include "world/Command_Main.h"
#include "world/Instance_Class.h"
#include "world/World_Seams.h"
#include "world/World_Step.h"

namespace {

constexpr float kFar = 1000000.0f;

// -1 and -2 name self and other by id (null ones stay as they are).
int32_t ResolveTarget(int32_t target, CInstance* self, CInstance* other)
{
    // A self of -1 becomes self's id only when self exists, and -2 becomes other's id only when
    // other exists. Every other value passes through unchanged, including -3 and -4, so callers
    // still see those markers.
    if (target == -1 && self != nullptr)
        return self->i_id;
    if (target == -2 && other != nullptr)
        return other->i_id;
    return target;
}

// An argument counts as given only when it is present and not undefined. Passing undefined in a
// slot therefore keeps the caller's default, as move_and_collide does for its iteration count.
bool ArgGiven(int argc, RValue* args, int index)
{
    return argc > index && args[index].kind != VALUE_UNDEFINED;
}

// Recomputes the bounding box only when the dirty flag is set. Callers run this before reading
// i_bbox so that they never measure a stale box.
void CurrentBox(CInstance* self)
{
    if ((self->m_instFlags & IF_BBOX_DIRTY) != 0)
        self->Compute_BoundingBox(true);
}

// ---- tests -----------------------------------------------------------------------------------

void F_PlaceFree(RValue& result, CInstance* self, CInstance*, int, RValue* args)
{
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    // Command_PlaceFree's answer is turned into 1 or 0 for the script.
    SetResultReal(result, Command_PlaceFree(self, x, y) ? 1 : 0);
}

// The target is read only when exactly three arguments are given.
void F_PlaceEmpty(RValue& result, CInstance* self, CInstance*, int argc, RValue* args)
{
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    // With two or four arguments the default -3 is passed instead.
    const int32_t target = argc == 3 ? GetArgInt32(args, 2) : -3;
    SetResultReal(result, Command_PlaceEmpty(self, target, x, y) ? 1 : 0);
}

void F_PlaceMeeting(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    const int32_t target = ResolveTarget(GetArgInt32(args, 2), self, other);
    // The result is preset to 0 so that the early return for -4 answers false.
    SetResultReal(result, 0);
    if (target == -4)
        return;
    // Answers 1 when Command_InstancePlace finds an instance of the target with self placed at (x,
    // y).
    SetResultReal(result, Command_InstancePlace(self, target, nullptr, x, y) != nullptr ? 1 : 0);
}

// On the grid when within 0.001 of a multiple (halves round to even); a
// snap of 0 or less is not tested.
bool OnGrid(float value, float snap)
{
    if (snap <= 0)
        return true;
    // Example: a value of 31.9995 with a snap of 16 gives 1.9999, which rounds to 2. The
    // difference from 32 is 0.0005, which is under 0.001, so the value is on the grid.
    const float r = std::nearbyint(value / snap);
    return std::fabs(value - r * snap) < 0.001f;
}

void F_PlaceSnapped(RValue& result, CInstance* self, CInstance*, int, RValue* args)
{
    const float hsnap = GetArgFloat(args, 0), vsnap = GetArgFloat(args, 1);
    CInstance* me = SelfInstance(self);
    // Both coordinates must be on their grids. Without a self instance the answer is 0.
    SetResultReal(result, me != nullptr && OnGrid(me->i_x, hsnap) && OnGrid(me->i_y, vsnap) ? 1 : 0);
}

// ---- moves -----------------------------------------------------------------------------------

void F_MoveSnap(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    Command_MoveSnap(self, GetArgFloat(args, 0), GetArgFloat(args, 1));
}

// Up to 100 random places in the room (the whole box inside it when self
// has a sprite or mask); the first free one is taken.
void F_MoveRandom(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    // The snaps are read as integers; values below 1 turn snapping off at the checks further down.
    const int32_t hsnap = GetArgInt32(args, 0), vsnap = GetArgInt32(args, 1);
    CInstance* me = SelfInstance(self);
    if (g_pCurrentRoom == nullptr || me == nullptr)
        return;
    const WorldStepRoom room = g_pCurrentRoom->StepValues();
    int32_t xStart = 0, xSpan = room.width, yStart = 0, ySpan = room.height;
    // Without a sprite or a mask, the whole room width and height is the range. With one, the
    // range shrinks so the box cannot cross a room edge.
    if (me->i_spriteindex >= 0 || me->i_maskindex >= 0) {
        CurrentBox(me);
        // Example: i_x is 100, the box spans 92 to 108, and the room is 640 wide. Then xStart is 8
        // and xSpan is 632 - 8 = 624. This keeps the box's left edge (x - 8) at 0 or more and its
        // right edge (x + 8) at 640 or less.
        xStart = static_cast<int32_t>(std::nearbyint(me->i_x - me->i_bbox[0]));
        xSpan = static_cast<int32_t>(std::nearbyint(room.width + me->i_x - me->i_bbox[2])) - xStart;
        yStart = static_cast<int32_t>(std::nearbyint(me->i_y - me->i_bbox[1]));
        ySpan = static_cast<int32_t>(std::nearbyint(room.height + me->i_y - me->i_bbox[3])) - yStart;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A span of 0 takes the start without a draw.
        float x = static_cast<float>(xStart + static_cast<int64_t>(xSpan != 0 ? Random_Int(xSpan) : 0));
        float y = static_cast<float>(yStart + static_cast<int64_t>(ySpan != 0 ? Random_Int(ySpan) : 0));
        // Snapping floors to a multiple: 37 with a snap of 16 becomes 32. It happens before the
        // free test, so the place tested is the snapped one.
        if (hsnap >= 1)
            x = std::floor(x / hsnap) * hsnap;
        if (vsnap >= 1)
            y = std::floor(y / vsnap) * vsnap;
        // The first free place ends the search. If all 100 attempts fail, the instance stays where
        // it was.
        if (Command_PlaceFree(me, x, y)) {
            me->SetPosition(x, y);
            return;
        }
    }
}

void F_MoveTowardsPoint(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    Command_MoveTowardsPoint(self, GetArgFloat(args, 0), GetArgFloat(args, 1), GetArgFloat(args, 2));
}

void F_MoveContactSolid(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    Command_MoveContact(self, false, GetArgFloat(args, 0), GetArgFloat(args, 1));
}

void F_MoveContactAll(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    Command_MoveContact(self, true, GetArgFloat(args, 0), GetArgFloat(args, 1));
}

void F_MoveOutsideSolid(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    Command_MoveOutside(self, false, GetArgFloat(args, 0), GetArgFloat(args, 1));
}

void F_MoveOutsideAll(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    Command_MoveOutside(self, true, GetArgFloat(args, 0), GetArgFloat(args, 1));
}

void F_MoveBounceSolid(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    Command_MoveBounce(self, GetArgBool(args, 0), false);
}

void F_MoveBounceAll(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    Command_MoveBounce(self, GetArgBool(args, 0), true);
}

void F_MoveWrap(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    const bool horizontal = GetArgBool(args, 0), vertical = GetArgBool(args, 1);
    const float margin = GetArgFloat(args, 2);
    CInstance* me = SelfInstance(self);
    if (g_pCurrentRoom == nullptr || me == nullptr)
        return;
    const WorldStepRoom room = g_pCurrentRoom->StepValues();
    // Wrapping jumps across the room plus a margin on each side. With margin 0 and width 640, -5
    // becomes 635 and 645 becomes 5. With margin 10, -15 becomes 645, which is within 650 and so
    // stays put.
    auto wrap = [margin](float v, float size) {
        if (v < -margin)
            v = v + size + 2 * margin;
        if (v > size + margin)
            v = v - size - 2 * margin;
        return v;
    };
    if (horizontal) {
        const float x = wrap(me->i_x, static_cast<float>(room.width));
        // SetPosition is called only when the coordinate actually changed.
        if (x != me->i_x)
            me->SetPosition(x, me->i_y);
    }
    if (vertical) {
        const float y = wrap(me->i_y, static_cast<float>(room.height));
        if (y != me->i_y)
            me->SetPosition(me->i_x, y);
    }
}

// The instances met, each once, as references.
class MetArray {
public:
    // The result becomes a new empty array as soon as this is built. Every later early return in
    // move_and_collide therefore still answers an array.
    explicit MetArray(RValue& result) : m_array(SetResultNewArray(result)) {}
    void Add(const CInstance* instance)
    {
        if (instance == nullptr)
            return;
        // Duplicates are skipped by scanning the ids already stored. Each Add costs one pass over
        // the array.
        for (int32_t i = 0; i < m_array->m_length; ++i)
            if (static_cast<int32_t>(m_array->m_items[i].v64) == instance->i_id)
                return;
        RValue reference;
        SetUndefined(&reference);
        SetResultReference(reference, instance->i_id);
        Array_Push(m_array, &reference);
    }

private:
    RefDynamicArrayOfRValue* m_array;
};

void F_MoveAndCollide(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    // For a self that is not an instance, the error is raised before the result array is created.
    if (!IsInstance(self)) {
        RaiseRuntimeErrorText("Error:: move_and_collide::current self is not an instance");
        return;
    }
    MetArray met(result);
    const float dx = GetArgFloat(args, 0), dy = GetArgFloat(args, 1);
    int32_t target = GetArgInt32(args, 2);
    // Defaults: 4 iterations, no slide vector, and limits of -1. Because clamp only acts on limits
    // of 0 or more, -1 means unlimited.
    int32_t iterations = 4;
    float xs = 0, ys = 0, maxX = -1, maxY = -1;
    if (ArgGiven(argc, args, 3))
        iterations = GetArgInt32(args, 3);
    // The slide vector only with six or more arguments, the limits only
    // with eight: a fifth or seventh alone is not read.
    if (argc >= 6) {
        if (ArgGiven(argc, args, 4))
            xs = GetArgFloat(args, 4);
        if (ArgGiven(argc, args, 5))
            ys = GetArgFloat(args, 5);
    }
    if (argc >= 8) {
        if (ArgGiven(argc, args, 6))
            maxX = GetArgFloat(args, 6);
        if (ArgGiven(argc, args, 7))
            maxY = GetArgFloat(args, 7);
    }
    // The target is resolved only after every argument is read, so -1 and -2 refer to the self and
    // other of this call.
    target = ResolveTarget(target, self, other);
    if (target == -4)
        return;
    // If self already overlaps the target where it stands, it does not move and the array stays
    // empty.
    if (Command_InstancePlace(self, target, nullptr, self->i_x, self->i_y) != nullptr)
        return;
    const double epsilon = g_MathEpsilon;
    // A move shorter than the epsilon on both axes does nothing.
    if (std::fabs(dx) < epsilon && std::fabs(dy) < epsilon)
        return;
    const bool slideGiven = xs != 0 || ys != 0;
    float sx = 0, sy = 0;
    // The slide vector is scaled to unit length. A zero vector never reaches this division,
    // because it counts as not given.
    if (slideGiven) {
        const float slideLength = std::sqrt(xs * xs + ys * ys);
        sx = xs / slideLength;
        sy = ys / slideLength;
    }
    // Example: dx 30 and dy 40 give a length of 50 and a unit vector of (0.6, 0.8). With 4
    // iterations each step is 12.5.
    const float length = std::sqrt(dx * dx + dy * dy);
    const float ux = dx / length, uy = dy / length;
    const float step = length / static_cast<float>(iterations);
    float remaining = length;
    const float startX = self->i_x, startY = self->i_y;
    // Limits are measured from the start point. With maxX 10 and a start at x 100, every tried x
    // is held within 90 to 110.
    auto clamp = [&](float& x, float& y) {
        if (maxX >= 0)
            x = std::fmin(std::fmax(x, startX - maxX), startX + maxX);
        if (maxY >= 0)
            y = std::fmin(std::fmax(y, startY - maxY), startY + maxY);
    };
    // Moves there when nothing of the target is met; else records the
    // instance met and answers false.
    auto tryAt = [&](float x, float y) {
        // Clamping comes before the test, so the position checked and taken is the clamped one.
        clamp(x, y);
        CInstance* hit = Command_InstancePlace(self, target, nullptr, x, y);
        if (hit == nullptr) {
            self->SetPosition(x, y);
            return true;
        }
        met.Add(hit);
        return false;
    };
    constexpr float kHalfRoot2 = 0.70710677f;
    for (int32_t i = 0; i < iterations; ++i) {
        if (remaining <= 0)
            break;
        // The last step is shortened so that the distance walked never exceeds the length asked
        // for.
        const float d = std::fmin(step, remaining);
        if (tryAt(self->i_x + ux * d, self->i_y + uy * d)) {
            remaining -= d;
            continue;
        }
        bool moved = false;
        // When the straight step is blocked, sidesteps are tried with a sideways part that grows
        // with j. There are at most as many as the iterations left.
        for (int32_t j = 1; j <= iterations - i && !moved; ++j) {
            const float fj = static_cast<float>(j);
            const float x = self->i_x, y = self->i_y;
            if (!slideGiven) {
                // With no slide, a step forward plus j times each perpendicular is tried, scaled
                // by d/√2. For a unit vector of (1, 0), j of 1 and d of 10, this tries (+7.07,
                // -7.07) and then (+7.07, +7.07).
                moved = tryAt(x + (ux + fj * uy) * d * kHalfRoot2, y + (uy + fj * -ux) * d * kHalfRoot2) ||
                        tryAt(x + (ux + fj * -uy) * d * kHalfRoot2, y + (uy + fj * ux) * d * kHalfRoot2);
            } else {
                // With a slide vector, only one side is tried: forward plus j times the slide
                // direction.
                moved = tryAt(x + (fj * sx + ux) * d * kHalfRoot2, y + (fj * sy + uy) * d * kHalfRoot2);
            }
            // A successful sidestep counts as j times d of the distance, whatever the geometric
            // length moved.
            if (moved)
                remaining -= fj * d;
        }
        // If neither the straight step nor any sidestep moved self, the rest of the move is
        // abandoned.
        if (!moved)
            break;
    }
}

// ---- the motion vector, distances and paths --------------------------------------------------

void F_MotionSet(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    const float direction = GetArgFloat(args, 0), speed = GetArgFloat(args, 1);
    CInstance* me = SelfInstance(self);
    if (me == nullptr)
        return;
    // The direction is set before the speed.
    me->SetDirection(direction);
    me->SetSpeed(speed);
}

void F_MotionAdd(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    const float direction = GetArgFloat(args, 0), speed = GetArgFloat(args, 1);
    CInstance* me = SelfInstance(self);
    if (me != nullptr)
        me->AddMotion(direction, speed);
}

float Gap(float v, float low, float high)
{
    // This is the distance from v to the interval from low to high, and 0 inside it. For example,
    // v of 5 with an interval of 10 to 20 gives 5.
    return v < low ? low - v : v > high ? v - high : 0.0f;
}

void F_DistanceToPoint(RValue& result, CInstance* self, CInstance*, int, RValue* args)
{
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    CInstance* me = SelfInstance(self);
    SetResultReal(result, 0);
    if (me == nullptr)
        return;
    CurrentBox(me);
    // This is the distance to the nearest point of self's box, so a point inside the box answers
    // 0.
    const float h = Gap(x, me->i_bbox[0], me->i_bbox[2]), v = Gap(y, me->i_bbox[1], me->i_bbox[3]);
    SetResultReal(result, std::sqrt(h * h + v * v));
}

// Gaps between the boxes truncated to integers.
float BoxDistance(CInstance* a, CInstance* self)
{
    // Self and unusable instances answer kFar, so they never win the minimum.
    if (a == self || !Usable(a))
        return kFar;
    CurrentBox(a);
    auto gap = [](float aLow, float aHigh, float sLow, float sHigh) {
        // A left or upper gap comes out negative, but it is squared below, so only its size
        // counts. Truncation toward zero turns a gap of 3.7 into 3.
        if (aHigh < sLow)
            return std::trunc(aHigh - sLow);
        if (sHigh < aLow)
            return std::trunc(aLow - sHigh);
        return 0.0f;
    };
    const float h = gap(a->i_bbox[0], a->i_bbox[2], self->i_bbox[0], self->i_bbox[2]);
    const float v = gap(a->i_bbox[1], a->i_bbox[3], self->i_bbox[1], self->i_bbox[3]);
    return std::sqrt(h * h + v * v);
}

void F_DistanceToObject(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    const int32_t target = GetArgInt32(args, 0);
    CInstance* me = SelfInstance(self);
    float best = kFar;
    if (me != nullptr) {
        CurrentBox(me);
        // The result is the smallest box distance over every usable instance of the target.
        ForEachUsable(target, self, other, [&](CInstance* instance) {
            best = std::fmin(best, BoxDistance(instance, me));
            return true;
        });
    }
    // Without a self instance, or when no instance qualifies, the answer is kFar, which is
    // 1000000.
    SetResultReal(result, best);
}

void F_PathStart(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    const int32_t path = GetArgInt32(args, 0);
    const float speed = GetArgFloat(args, 1);
    const int32_t endAction = GetArgInt32(args, 2);
    const bool absolute = GetArgBool(args, 3);
    CInstance* me = SelfInstance(self);
    // The absolute flag is passed negated. Without a self instance nothing starts.
    if (me != nullptr)
        me->StartPath(path, !absolute, endAction, speed, 1.0f, 0.0f);
}

void F_PathEnd(RValue&, CInstance* self, CInstance*, int, RValue*)
{
    CInstance* me = SelfInstance(self);
    // Starts path -1 with a speed of 0.
    if (me != nullptr)
        me->StartPath(-1, false, 0, 0.0f, 1.0f, 0.0f);
}

// move_and_collide is registered with 5 while its code reads up to eight arguments through argc.
const BuiltinEntry kMotion[] = {
    {"move_random", F_MoveRandom, 2},
    {"place_free", F_PlaceFree, 2},
    {"place_empty", F_PlaceEmpty, 2},
    {"place_meeting", F_PlaceMeeting, 3},
    {"place_snapped", F_PlaceSnapped, 2},
    {"move_snap", F_MoveSnap, 2},
    {"move_towards_point", F_MoveTowardsPoint, 3},
    {"move_contact_solid", F_MoveContactSolid, 2},
    {"move_contact_all", F_MoveContactAll, 2},
    {"move_outside_solid", F_MoveOutsideSolid, 2},
    {"move_outside_all", F_MoveOutsideAll, 2},
    {"move_and_collide", F_MoveAndCollide, 5},
    {"move_bounce_solid", F_MoveBounceSolid, 1},
    {"move_bounce_all", F_MoveBounceAll, 1},
    {"move_wrap", F_MoveWrap, 3},
    {"motion_set", F_MotionSet, 2},
    {"motion_add", F_MotionAdd, 2},
    {"distance_to_point", F_DistanceToPoint, 2},
    {"distance_to_object", F_DistanceToObject, 1},
    {"path_start", F_PathStart, 4},
    {"path_end", F_PathEnd, 0},
};

} // namespace

void RegisterMotionBuiltins()
{
    for (const BuiltinEntry& e : kMotion)
        RegisterBuiltin(e.name, e.function, e.argc);
}
