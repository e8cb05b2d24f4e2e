/*
 * Moves an instance toward a goal one step at a time, either straight along the line to it or, for
 * the potential form, by fanning out from the goal direction until a free heading within the
 * turning limit is found. The path forms loop those steps, add each position to a path, and then
 * put back the position and direction remembered before the first step. Every freedom test goes
 * through Motion_IsFree, which uses the installed place hooks when set and otherwise the
 * MotionObstacles rectangles. PotentialSettings is shared state read on every potential step.
 */
#include "world/Motion_Plan.h"

#include <algorithm>
#include <cmath>

#include "world/Instance_Class.h"
#include "world/Motion_Seams.h"
#include "world/Path_Class.h"

PotentialSettingsT PotentialSettings;

namespace {

constexpr float kPi = 3.1415927f;

// The in-tree obstacle set: the instance taken as a point.
bool InObstacle(float x, float y, int32_t object, bool solidOnly, bool anyObject)
{
    for (const MotionObstacle& o : MotionObstacles) {
        if (solidOnly && !o.solid)
            continue;
        if (!anyObject && o.object != object)
            continue;
        // Half-open on the right and bottom: for a rectangle from 0 to 10, x = 10 is already
        // outside.
        if (x >= o.x1 && x < o.x2 && y >= o.y1 && y < o.y2)
            return true;
    }
    return false;
}

struct Remembered {
    float x, y, direction;
};

Remembered Remember(const CInstance* instance)
{
    return {instance->i_x, instance->i_y, instance->i_direction};
}

void Restore(CInstance* instance, const Remembered& r)
{
    instance->SetPosition(r.x, r.y);
    instance->SetDirection(r.direction);
}

void StartPathRecord(CPath* path)
{
    path->Clear();
    path->SetKind(0);
    path->SetClosed(false);
}

bool TryDirection(CInstance* instance, int32_t object, bool checkAll, float a, float step)
{
    // Headings that turn further than maxRotation are refused, e.g. direction 0 with maxRotation
    // 30 refuses candidate 40.
    if (Motion_AngleDifference(instance->i_direction, a) > PotentialSettings.maxRotation)
        return false;
    // Directions are counter-clockwise degrees with y pointing down, hence the minus on the sine:
    // direction 90 gives c ≈ 0, s = 1 and moves up.
    const float r = kPi * a / 180.0f;
    const float c = std::cos(r), s = std::sin(r);
    // The point lookAhead steps ahead must also be free, so the instance turns before it reaches
    // an obstacle; it only ever moves one step.
    const float ahead = PotentialSettings.lookAhead * step;
    if (!Motion_IsFree(instance, object, checkAll, instance->i_x + c * ahead, instance->i_y - s * ahead))
        return false;
    const float nx = instance->i_x + c * step, ny = instance->i_y - s * step;
    if (!Motion_IsFree(instance, object, checkAll, nx, ny))
        return false;
    instance->SetDirection(a);
    instance->SetPosition(nx, ny);
    return true;
}

} // namespace

void Motion_PotentialSettings(bool rotateOnSpot, float maxRotation, float rotationStep, float lookAhead)
{
    PotentialSettings.rotateOnSpot = rotateOnSpot;
    // The floor of 1 on rotationStep also keeps the fan loop in Motion_PotentialStep advancing.
    PotentialSettings.maxRotation = std::max(1.0f, maxRotation);
    PotentialSettings.rotationStep = std::max(1.0f, rotationStep);
    PotentialSettings.lookAhead = std::max(1.0f, lookAhead);
}

bool Motion_IsFree(CInstance* instance, int32_t object, bool checkAll, float x, float y)
{
    if (object == -3) {
        if (checkAll)
            return MotionFreeHooks.placeEmpty != nullptr ? MotionFreeHooks.placeEmpty(instance, x, y, -3)
                                                         : !InObstacle(x, y, -3, false, true);
        return MotionFreeHooks.placeFree != nullptr ? MotionFreeHooks.placeFree(instance, x, y)
                                                    : !InObstacle(x, y, -3, true, true);
    }
    // placeMeeting answers whether the instance meets the object, so free is its negation.
    return MotionFreeHooks.placeMeeting != nullptr ? !MotionFreeHooks.placeMeeting(instance, x, y, object)
                                                   : !InObstacle(x, y, object, false, false);
}

float Motion_PointDirection(float x1, float y1, float x2, float y2)
{
    const float dx = x2 - x1, dy = y2 - y1;
    // Straight up or down is answered directly; with y down, positive dy is 270. No offset at all
    // gives 0.
    if (dx == 0)
        return dy > 0 ? 270.0f : (dy < 0 ? 90.0f : 0.0f);
    const float a = std::atan2(dy, dx) * 180.0f / kPi;
    // Folds atan2 into [0, 360) counter-clockwise: dx = 1, dy = -1 gives atan2 = -45, so 45; dx =
    // -1, dy = 1 gives 135, so 225.
    return a <= 0 ? -a : 360.0f - a;
}

float Motion_AngleDifference(float d, float a)
{
    // 360 is above any real difference (at most 180), so a non-finite heading fails the
    // maxRotation test.
    if (!std::isfinite(d) || !std::isfinite(a))
        return 360.0f;
    while (a <= 0)
        a += 360.0f;
    while (a >= 360.0f)
        a -= 360.0f;
    while (d < 0)
        d += 360.0f;
    while (d >= 360.0f)
        d -= 360.0f;
    // The shorter way round: d = 350, a = 10 gives t = 340, returned as 20.
    const float t = std::fabs(d - a);
    return t > 180.0f ? 360.0f - t : t;
}

bool Motion_LinearStep(CInstance* instance, int32_t object, bool checkAll, float xg, float yg, float step)
{
    const float x = instance->i_x, y = instance->i_y;
    if (x == xg && y == yg)
        return true;
    const float dist = std::sqrt((xg - x) * (xg - x) + (yg - y) * (yg - y));
    float tx = xg, ty = yg;
    bool result = true;
    // Written negated so a NaN comparison takes the partial-step branch.
    if (!(step >= dist)) {
        tx = x + step * (xg - x) / dist;
        ty = y + step * (yg - y) / dist;
        result = false;
    }
    // A blocked target leaves the instance in place; the result still tells whether the goal lay
    // within this step.
    if (!Motion_IsFree(instance, object, checkAll, tx, ty))
        return result;
    instance->SetDirection(Motion_PointDirection(x, y, tx, ty));
    instance->SetPosition(tx, ty);
    return result;
}

bool Motion_LinearPath(CInstance* instance, int32_t pathIndex, int32_t object, bool checkAll, float xg, float yg,
                       float step)
{
    CPath* path = Path_Find(pathIndex);
    // The negated test also turns away a NaN step.
    if (path == nullptr || !(step > 0))
        return false;
    const Remembered before = Remember(instance);
    StartPathRecord(path);
    bool result = false;
    for (;;) {
        const float x = instance->i_x, y = instance->i_y;
        // Each pass records the position before stepping; the goal itself is added only on
        // success.
        path->AddPoint(x, y, 100);
        if (Motion_LinearStep(instance, object, checkAll, xg, yg, step)) {
            path->AddPoint(xg, yg, 100);
            result = true;
            break;
        }
        // No movement means the step was blocked, which ends the loop instead of repeating
        // forever.
        if (instance->i_x == x && instance->i_y == y)
            break;
    }
    Restore(instance, before);
    return result;
}

bool Motion_PotentialStep(CInstance* instance, int32_t object, bool checkAll, float xg, float yg, float step)
{
    const float x = instance->i_x, y = instance->i_y;
    if (x == xg && y == yg)
        return true;
    const float dist = std::sqrt((xg - x) * (xg - x) + (yg - y) * (yg - y));
    // Within one step the instance jumps onto the goal if it is free; either way the goal counts
    // as reached.
    if (step >= dist) {
        if (!Motion_IsFree(instance, object, checkAll, xg, yg))
            return true;
        instance->SetDirection(Motion_PointDirection(x, y, xg, yg));
        instance->SetPosition(xg, yg);
        return true;
    }
    const float g = Motion_PointDirection(x, y, xg, yg);
    // s = 0 tries the goal direction itself, then the fan alternates: with rotationStep 10 it
    // tries g - 10, g + 10, g - 20, and so on below 180.
    for (float s = 0; s < 180.0f; s += PotentialSettings.rotationStep) {
        if (TryDirection(instance, object, checkAll, g - s, step))
            return false;
        if (TryDirection(instance, object, checkAll, g + s, step))
            return false;
    }
    // Turning in place gives the next step a different window of headings allowed by maxRotation.
    if (PotentialSettings.rotateOnSpot)
        instance->SetDirection(instance->i_direction + PotentialSettings.maxRotation);
    return false;
}

bool Motion_PotentialPath(CInstance* instance, int32_t pathIndex, int32_t object, bool checkAll, float xg, float yg,
                          float step, float factor)
{
    CPath* path = Path_Find(pathIndex);
    if (!(step > 0) || path == nullptr || !(factor >= 1))
        return false;
    const float dx = xg - instance->i_x, dy = yg - instance->i_y;
    // The path may grow to factor times the straight distance: factor 2 and a goal 100 away stop
    // it after 200.
    const float limit = factor * std::sqrt(dx * dx + dy * dy);
    const Remembered before = Remember(instance);
    StartPathRecord(path);
    path->AddPoint(instance->i_x, instance->i_y, 100);
    int32_t count = 0;
    float previous = 0;
    bool result = false;
    for (;;) {
        if (Motion_PotentialStep(instance, object, checkAll, xg, yg, step)) {
            path->AddPoint(xg, yg, 100);
            result = true;
            break;
        }
        path->AddPoint(instance->i_x, instance->i_y, 100);
        const float length = path->Length();
        if (length > limit)
            break;
        // A step that leaves the length unchanged moved nothing; the 101st such step in a row ends
        // the search.
        if (length == previous) {
            if (count >= 100)
                break;
            ++count;
        } else {
            count = 0;
        }
        previous = length;
    }
    // Restored on success and failure alike, so only the path shows the simulation.
    Restore(instance, before);
    return result;
}
