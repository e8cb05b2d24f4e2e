/*
 * Moves the self instance by simple rules: snapping to a grid, heading for a point, stepping until
 * contact or until clear, and bouncing. Every command first checks that self is an instance and
 * changes position only through Collision_SetPosition. SetComponents and SetPolar keep speed,
 * direction and the two components consistent, and both end with NoteMotion. FreeAt tests
 * positions against solids alone, or against any instance when all is set.
 */
#include <cmath>

#include "foundation/Support_Number.h"
#include "script/Code_Error.h"
#include "world/Collision_Query.h"
#include "world/Collision_Tree.h"
#include "world/Command_Main.h"
#include "world/Instance_Class.h"

namespace {

CInstance* SelfOrRaise(VXObjectBase* self)
{
    if (IsInstance(self))
        return static_cast<CInstance*>(self);
    RaiseRuntimeErrorText("current self is not an instance");
    return nullptr;
}

// The free test of the move commands: any instance with `all`, else solids.
bool FreeAt(CInstance* self, bool all, float x, float y)
{
    return all ? Command_PlaceEmpty(self, -3, x, y) : Command_PlaceFree(self, x, y);
}

// Motion set from its two components: the direction and speed follow, as
// the speed setters keep them.
void SetComponents(CInstance* self, float h, float v)
{
    self->i_hspeed = h;
    self->i_vspeed = v;
    self->i_speed = std::sqrt(h * h + v * v);
    // The vertical component is negated because y grows downward. For example, h=0 and v=-3 give
    // atan2(3,0), which is 90 degrees (up); results below zero are lifted into 0 to 360.
    float direction = std::atan2(-v, h) * 180.0f / 3.1415927f;
    if (direction < 0)
        direction += 360.0f;
    self->i_direction = direction;
    self->NoteMotion();
}

void SetPolar(CInstance* self, float direction, float speed)
{
    float a = direction * 3.1415927f / 180.0f;
    self->i_direction = direction;
    self->i_speed = speed;
    self->i_hspeed = std::cos(a) * speed;
    self->i_vspeed = -std::sin(a) * speed;
    self->NoteMotion();
}

int32_t StepsOf(float maxDistance)
{
    // A zero or negative distance means 1000 steps. Otherwise the distance is rounded in the
    // current rounding mode and saturated, so 2.5 gives 2 under the default mode.
    return maxDistance <= 0 ? 1000 : SaturateToInt32(std::nearbyint(maxDistance));
}

}  // namespace

void Command_MoveSnap(VXObjectBase* selfObject, float hsnap, float vsnap)
{
    CInstance* self = SelfOrRaise(selfObject);
    if (self == nullptr)
        return;
    // Halves go to the even multiple (the default rounding mode).
    float x = self->i_x, y = self->i_y;
    // A non-positive snap leaves that axis unchanged. For example, with hsnap 16, x 24 gives 1.5,
    // which rounds to 2 and yields 32; x 40 gives 2.5, which also rounds to 2 and yields 32.
    if (hsnap > 0)
        x = hsnap * static_cast<float>(std::nearbyint(double(x) / hsnap));
    if (vsnap > 0)
        y = vsnap * static_cast<float>(std::nearbyint(double(y) / vsnap));
    Collision_SetPosition(self, x, y);
}

void Command_MoveTowardsPoint(VXObjectBase* selfObject, float x, float y, float speed)
{
    CInstance* self = SelfOrRaise(selfObject);
    if (self == nullptr)
        return;
    // The offset to the point fixes the direction, and SetPolar then replaces its length with the
    // given speed. At the point itself the offset is zero and the direction becomes 0.
    SetComponents(self, x - self->i_x, y - self->i_y);
    SetPolar(self, self->i_direction, speed);
}

void Command_MoveContact(VXObjectBase* selfObject, bool all, float direction, float maxDistance)
{
    CInstance* self = SelfOrRaise(selfObject);
    if (self == nullptr)
        return;
    const int32_t steps = StepsOf(maxDistance);
    const float a = direction * 3.1415927f / 180.0f;
    const float dx = std::cos(a), dy = -std::sin(a);
    // An instance already blocked where it stands does not move at all.
    if (!FreeAt(self, all, self->i_x, self->i_y))
        return;
    // Unit steps along the direction stop before the first blocked position, so the instance ends
    // touching but not overlapping.
    for (int32_t i = 0; i < steps; ++i) {
        if (!FreeAt(self, all, self->i_x + dx, self->i_y + dy))
            break;
        Collision_SetPosition(self, self->i_x + dx, self->i_y + dy);
    }
}

void Command_MoveOutside(VXObjectBase* selfObject, bool all, float direction, float maxDistance)
{
    CInstance* self = SelfOrRaise(selfObject);
    if (self == nullptr)
        return;
    const int32_t steps = StepsOf(maxDistance);
    const float a = direction * 3.1415927f / 180.0f;
    const float dx = std::cos(a), dy = -std::sin(a);
    // Unit steps continue while the current position is blocked, up to the step limit, so the
    // instance may end still blocked.
    for (int32_t i = 0; i < steps && !FreeAt(self, all, self->i_x, self->i_y); ++i)
        Collision_SetPosition(self, self->i_x + dx, self->i_y + dy);
}

void Command_MoveBounce(VXObjectBase* selfObject, bool advanced, bool all)
{
    CInstance* self = SelfOrRaise(selfObject);
    if (self == nullptr)
        return;
    bool bounced = false;
    // A blocked instance is first put back at its previous position, and the bounce is judged from
    // there.
    if (!FreeAt(self, all, self->i_x, self->i_y)) {
        Collision_SetPosition(self, self->i_xprevious, self->i_yprevious);
        bounced = true;
    }
    const float x = self->i_x, y = self->i_y;
    if (!advanced) {
        const float h = self->i_hspeed, v = self->i_vspeed;
        const bool freeH = FreeAt(self, all, x + h, y);
        const bool freeV = FreeAt(self, all, x, y + v);
        const bool freeD = FreeAt(self, all, x + h, y + v);
        // A blocked horizontal move alone flips h, and a blocked vertical move alone flips v. Both
        // blocked, or a blocked diagonal with both axes free, flips both; anything else leaves the
        // motion as it was.
        if (!freeH && freeV)
            SetComponents(self, -h, v);
        else if (freeH && !freeV)
            SetComponents(self, h, -v);
        else if ((!freeH && !freeV) || (freeH && freeV && !freeD))
            SetComponents(self, -h, -v);
        return;
    }
    const float speed = self->i_speed;
    // The direction is rounded to a multiple of 10 degrees. Both scans then try up to 35
    // directions 10 degrees apart, below and above it, until one is free at the current speed.
    const float d = 10.0f * static_cast<float>(std::nearbyint(double(self->i_direction) / 10.0));
    auto freeToward = [&](float e) {
        float a = e * 3.1415927f / 180.0f;
        return FreeAt(self, all, x + std::cos(a) * speed, y - std::sin(a) * speed);
    };
    float e = d;
    for (int i = 1; i <= 35; ++i) {
        e = d - 10.0f * float(i);
        if (freeToward(e))
            break;
        bounced = true;
    }
    float g = d;
    bool allFailed = true;
    for (int i = 1; i <= 35; ++i) {
        g = d + 10.0f * float(i);
        if (freeToward(g)) {
            allFailed = false;
            break;
        }
    }
    // The new direction is e + g + 180 - d. For example, with d 90, e 60 (two blocked tries below)
    // and g 120, the result is 270.
    if (allFailed || bounced)
        SetPolar(self, e + g + 180.0f - d, speed);
}
