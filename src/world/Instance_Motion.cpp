// Instance motion and the built-in field setters: every write keeps the
// dependent fields in step (direction and speed against hspeed and vspeed,
// the stale-box flag and the collision lists, the plain-transform flag), the
// per-step friction, gravity and path rules, and the start of a path.

#include <algorithm>
#include <cmath>

#include "world/Instance_Class.h"
#include "world/Motion_Seams.h"
#include "world/Path_Class.h"
#include "world/World_Seams.h"

namespace {

constexpr float kPi = 3.1415927f;

// Rounded to the nearest integer when within 0.0001 of it.
inline float Snap(float v)
{
    // nearbyint gives the nearest integer, so trig noise is cleaned up: cos(90°) * 5 comes out
    // near -2.2e-7 and snaps to exactly 0, while 0.5 stays 0.5.
    const float r = std::nearbyint(v);
    return std::fabs(v - r) < 0.0001f ? r : v;
}

} // namespace

// Both the stale-box flag, checked before i_bbox is used, and the collision tree must be told, so
// each setter that can move or resize the box goes through here.
void CInstance::MarkDirty()
{
    m_instFlags |= IF_BBOX_DIRTY;
    CollisionTree_MarkDirty(this);
}

// A NaN coordinate never compares equal, so it is always stored; x != x holds only for NaN, and
// then motion is also woken.
void CInstance::SetPosition(float x, float y)
{
    // An instance with skeleton state is posed at its position: always refreshed.
    if (m_pSkeleton == nullptr && x == i_x && y == i_y)
        return;
    i_x = x;
    i_y = y;
    MarkDirty();
    if (x != x || y != y)
        Instance_WakeMotion();
}

void CInstance::SetDirection(float value)
{
    // fmod keeps the sign of its first argument, so a negative result is lifted once: -90 gives
    // 270 and 725 gives 5; with no early return, hspeed and vspeed are recomputed even for an
    // unchanged angle.
    float d = std::fmod(value, 360.0f);
    if (d < 0)
        d += 360.0f;
    i_direction = d;
    ComputeHVSpeed();
}

void CInstance::SetSpeed(float value)
{
    if (value == i_speed)
        return;
    i_speed = value;
    ComputeHVSpeed();
}

void CInstance::SetHspeed(float value)
{
    if (value == i_hspeed)
        return;
    i_hspeed = value;
    ComputeDirectionSpeed();
}

void CInstance::SetVspeed(float value)
{
    if (value == i_vspeed)
        return;
    i_vspeed = value;
    ComputeDirectionSpeed();
}

void CInstance::AddMotion(float direction, float speed)
{
    // Directions run counter-clockwise with y growing down, hence the minus on vspeed: direction
    // 90 with speed 2 subtracts 2 from vspeed, which is upward.
    const float d = direction * kPi / 180.0f;
    i_hspeed += std::cos(d) * speed;
    i_vspeed -= std::sin(d) * speed;
    ComputeDirectionSpeed();
}

void CInstance::ComputeDirectionSpeed()
{
    const float h = i_hspeed, v = i_vspeed;
    float direction;
    if (h != 0 || std::isnan(h)) {
        const float a = std::atan2(v, h) * 180.0f / kPi;
        // atan2 measures with y down, so its angle is mirrored: h 1, v -1 gives a -45 and
        // direction 45; h 1, v 1 gives a 45 and direction 315.
        direction = a <= 0 ? -a : 360.0f - a;
    } else {
        // Purely vertical motion: positive vspeed is downward (270), negative upward (90), none
        // leaves 0.
        direction = v > 0 ? 270.0f : (v < 0 ? 90.0f : 0.0f);
    }
    direction = Snap(direction);
    // A tiny positive a gives about 359.99998, which Snap raises to 360 and fmod folds to 0.
    i_direction = std::fmod(direction, 360.0f);
    i_speed = Snap(std::sqrt(h * h + v * v));
    MarkDirty();
    NoteMotion();
}

void CInstance::ComputeHVSpeed()
{
    const float d = i_direction * kPi / 180.0f;
    // Direction 90 with speed 3: the cosine term is near -1.3e-7 and snaps to 0, and vspeed
    // becomes -3.
    i_hspeed = Snap(std::cos(d) * i_speed);
    i_vspeed = Snap(-std::sin(d) * i_speed);
    MarkDirty();
    NoteMotion();
}

void CInstance::ApplyFrictionGravity()
{
    if (i_friction != 0) {
        // Friction pulls speed toward 0 from either side: 3 with friction 0.5 gives 2.5, and -2
        // gives -1.5.
        const float n = i_speed > 0 ? i_speed - i_friction : i_speed + i_friction;
        // Crossing zero stops the instance outright: 0.3 with friction 0.5 gives -0.2, so speed
        // becomes 0.
        if ((i_speed > 0 && n < 0) || (i_speed < 0 && n > 0)) {
            i_speed = 0;
            ComputeHVSpeed();
        } else if (i_speed != 0 && i_speed != n) {
            i_speed = n;
            ComputeHVSpeed();
        }
    }
    if (i_gravity != 0) {
        // Gravity comes after friction, as a vector along i_gravitydir with the same y-down sign
        // rule as AddMotion; direction and speed are then derived back.
        const float g = i_gravitydir * kPi / 180.0f;
        i_hspeed += std::cos(g) * i_gravity;
        i_vspeed -= std::sin(g) * i_gravity;
        ComputeDirectionSpeed();
    }
}

// ---- image fields ---------------------------------------------------------------------------

namespace {

void UpdatePlainTransform(CInstance* instance)
{
    // The flag is set only when both scales are 1, the angle 0, the blend 0xFFFFFF and the alpha
    // 1; the box is marked stale on every call.
    if (instance->i_imagescalex == 1 && instance->i_imagescaley == 1 && instance->i_imageangle == 0 &&
        instance->i_imageblend == 0xFFFFFF && instance->i_imagealpha == 1)
        instance->m_instFlags |= IF_PLAIN_TRANSFORM;
    else
        instance->m_instFlags &= ~IF_PLAIN_TRANSFORM;
    instance->MarkDirty();
}

} // namespace

void CInstance::SetImageXscale(float value)
{
    if (value == i_imagescalex)
        return;
    i_imagescalex = value;
    UpdatePlainTransform(this);
}

void CInstance::SetImageYscale(float value)
{
    if (value == i_imagescaley)
        return;
    i_imagescaley = value;
    UpdatePlainTransform(this);
}

void CInstance::SetImageAngle(float value)
{
    if (value == i_imageangle)
        return;
    i_imageangle = value;
    UpdatePlainTransform(this);
}

void CInstance::SetMaskIndex(int32_t value)
{
    if (value == i_maskindex)
        return;
    // A mask of 0 or more replaces the sprite whose bounds make the box (Instance_MaskSprite), so
    // the box goes stale.
    i_maskindex = value;
    MarkDirty();
}

void CInstance::SetImageIndex(float value)
{
    // Frames from a sequence: the index, wrapped into the keys, picks a key
    // and the place inside it, where the sequence's head goes.
    const WorldSprite* sprite = WorldSprites_Find(i_spriteindex);
    float wrapped;
    if (sprite != nullptr)
        sprite->SequenceFrameOf(value, &wrapped, &m_sequenceFrame);
    i_imageindex = value;
}

float CInstance::GetImageIndex()
{
    return i_imageindex;
}

int32_t CInstance::GetImageNumber()
{
    const WorldSprite* sprite = WorldSprites_Find(i_spriteindex);
    return sprite != nullptr ? sprite->frameCount : 0;
}

int32_t CInstance::GetAlarm(int32_t index) const
{
    // The unsigned cast turns a negative index into a huge value, so one comparison admits only 0
    // to 11; any other reads as -1.
    return static_cast<uint32_t>(index) < 12u ? i_timer[index] : -1;
}

void CInstance::SetAlarm(int32_t index, int32_t value)
{
    if (static_cast<uint32_t>(index) < 12u)
        i_timer[index] = value;
}

// ---- paths ----------------------------------------------------------------------------------

void CInstance::SetPathPosition(float value)
{
    PathTimeline()->pathPosition = std::clamp(value, 0.0f, 1.0f);
}

void CInstance::SetPathPositionPrevious(float value)
{
    PathTimeline()->pathPositionPrevious = std::clamp(value, 0.0f, 1.0f);
}

void CInstance::StartPath(int32_t path, bool relative, int32_t endAction, float speed, float scale,
                          float orientation)
{
    PathTimelineState* state = PathTimeline();
    // The index is written before any check, so a negative path ends the running one; motion is
    // woken on every call.
    state->pathIndex = path;
    Instance_WakeMotion();
    if (path < 0)
        return;
    const CPath* p = Path_Find(path);
    // The negated test also rejects a NaN length; a missing or empty path leaves no path running.
    if (p == nullptr || !(p->Length() > 0)) {
        state->pathIndex = -1;
        return;
    }
    state->pathSpeed = speed;
    state->pathPosition = speed >= 0 ? 0.0f : 1.0f;
    state->pathPositionPrevious = std::clamp(state->pathPosition, 0.0f, 1.0f);
    // A negative scale ends the path, though speed and position were already written.
    if (scale < 0) {
        state->pathIndex = -1;
        return;
    }
    state->pathScale = scale;
    state->pathOrientation = orientation;
    state->pathEndAction = endAction;
    // Relative lays the path from where the instance stands; absolute moves the instance to the
    // end it starts from and stores point 0 as the start, since UpdatePath places the instance at
    // its offset from point 0 added to this start.
    if (relative) {
        state->pathXStart = i_x;
        state->pathYStart = i_y;
    } else {
        const PathPoint at = p->GetPosition(speed >= 0 ? 0.0f : 1.0f);
        SetPosition(at.x, at.y);
        const PathPoint start = p->GetPosition(0);
        state->pathXStart = start.x;
        state->pathYStart = start.y;
    }
}

bool CInstance::UpdatePath()
{
    PathTimelineState* state = m_pPathTimeline;
    if (state == nullptr || state->pathIndex < 0)
        return false;
    const CPath* path = Path_Find(state->pathIndex);
    if (path == nullptr || !(path->Length() > 0))
        return false;
    const PathPoint here = path->GetPosition(state->pathPosition);
    // A scale of 0 has no length to cover: the position stays.
    if (state->pathScale != 0) {
        // Point speed 100, scale 1, pathSpeed 4 and length 200 give a step of 0.02, so 50 steps
        // and 4 pixels each; scale 2 halves the step to 0.01.
        const float step = (here.speed / (100.0f * state->pathScale)) * state->pathSpeed / path->Length();
        state->pathPosition = std::clamp(state->pathPosition + step, 0.0f, 1.0f);
    }
    const float o = state->pathOrientation * kPi / 180.0f;
    const float co = std::cos(o), so = std::sin(o);
    bool result = false;
    float& pos = state->pathPosition;
    // Without a step there is no end to reach.
    if (state->pathScale != 0 && (pos >= 1 || pos <= 0)) {
        // True when the step reached either end with a nonzero speed, whatever the end action
        // does.
        result = state->pathSpeed != 0;
        switch (state->pathEndAction) {
        // Stop: the position is pinned and the path ended only at the end being travelled toward.
        case 0:
            if (pos <= 0 && state->pathSpeed < 0) {
                pos = 0;
                state->pathIndex = -1;
            } else if (pos >= 1 && state->pathSpeed > 0) {
                pos = 1;
                state->pathIndex = -1;
            }
            break;
        case 1:
            if (pos <= 0 && state->pathSpeed < 0)
                pos = 1;
            else if (pos >= 1 && state->pathSpeed > 0)
                pos = 0;
            break;
        case 2: {
            const PathPoint first = path->GetPosition(0), last = path->GetPosition(1);
            const float dx = last.x - first.x, dy = last.y - first.y;
            // Continue: the start moves by the rotated, scaled offset from first to last point so
            // the next lap begins where this one ended; first (0,0), last (100,0), scale 1,
            // orientation 0 moves it 100 right.
            const float ox = (co * dx + so * dy) * state->pathScale;
            const float oy = (co * dy - so * dx) * state->pathScale;
            if (pos >= 1 && state->pathSpeed > 0) {
                state->pathXStart += ox;
                state->pathYStart += oy;
                pos = 0;
            } else if (pos <= 0 && state->pathSpeed < 0) {
                state->pathXStart -= ox;
                state->pathYStart -= oy;
                pos = 1;
            }
            break;
        }
        case 3:
            // Reverse: speed flips sign and the position stays at the end it reached.
            if (pos <= 0 && state->pathSpeed < 0)
                state->pathSpeed = -state->pathSpeed;
            else if (pos >= 1 && state->pathSpeed > 0)
                state->pathSpeed = -state->pathSpeed;
            break;
        default:
            pos = 1;
            state->pathIndex = -1;
            break;
        }
    }
    const PathPoint first = path->GetPosition(0);
    const PathPoint at = path->GetPosition(pos);
    const float dx = at.x - first.x, dy = at.y - first.y;
    // Rotated counter-clockwise on the y-down screen: at orientation 90, an offset (10, 0) becomes
    // (0, -10) before scaling and adding the start.
    const float tx = (co * dx + so * dy) * state->pathScale + state->pathXStart;
    const float ty = (co * dy - so * dx) * state->pathScale + state->pathYStart;
    if (i_hspeed != tx - i_x) {
        i_hspeed = tx - i_x;
        ComputeDirectionSpeed();
    }
    if (i_vspeed != ty - i_y) {
        i_vspeed = ty - i_y;
        ComputeDirectionSpeed();
    }
    // Zeroing speed also zeroes hspeed and vspeed, so only SetPosition moves the instance while
    // direction keeps the heading just computed.
    if (i_speed != 0) {
        i_speed = 0;
        ComputeHVSpeed();
    }
    SetPosition(tx, ty);
    return result;
}
