/*
 * Runs the per-frame instance event passes: step, alarms, the "other" events (outside room,
 * intersect boundary, outside view, view boundary) and timelines. Each pass takes a fresh number
 * from EventPass_Begin and walks the objects listed for the event. It skips excluded instances and
 * any whose creation pass is later than that number. View events use World_BuildViewRecord, which
 * turns a visible view into an axis-aligned integer rectangle plus the corners and edge vectors of
 * the possibly rotated view; a marker of zero means the rectangle alone decides. Box tests refresh
 * a dirty bounding box through a hook before reading it.
 */
#include "world/World_Step.h"

#include <cmath>
#include <vector>

#include "foundation/Support_Number.h"
#include "vm/VM_Exec.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/World_Seams.h"

WorldStepHooksT WorldStepHooks;
bool g_WorldLayeredFormat = false;
int64_t g_WorldStepElapsed = 0;

uint64_t EventPass_Begin()
{
    // Post-increment hands out the counter's current value, so each pass gets a distinct,
    // increasing number.
    return EventPassCounter++;
}

namespace {

// Whether the pass reaches the instance: not excluded, not made in the pass.
inline bool Reached(const CInstance* instance, uint64_t pass)
{
    return (instance->m_instFlags & IF_EXCLUDED) == 0 && instance->m_creationPass <= pass;
}

// Walks the instances of the objects of event (type, subtype), calling
// fn(instance, objectIndex, object) for each reached one with the listed
// object it was reached through. The object count is read again after every
// object, so objects added to the list by an event take part.
template <typename Fn>
void WalkListedEvent(int32_t type, int32_t subtype, uint64_t pass, Fn fn)
{
    Object_ForEachListedInstanceOf(type, subtype, [&](CInstance* instance, int32_t index, CGameObject* object) {
        if (Reached(instance, pass))
            fn(instance, index, object);
    });
}

// WalkEvent: the same walk, fn(instance).
template <typename Fn>
void WalkEvent(int32_t type, int32_t subtype, uint64_t pass, Fn fn)
{
    WalkListedEvent(type, subtype, pass, [&](CInstance* instance, int32_t, CGameObject*) { fn(instance); });
}

bool HasShape(CInstance* instance)
{
    // Without the sprite hook, no instance has a shape, and every test falls back to the
    // instance's point position.
    if (WorldStepHooks.spriteExists == nullptr)
        return false;
    return WorldStepHooks.spriteExists(instance->i_spriteindex) || WorldStepHooks.spriteExists(instance->i_maskindex);
}

void FreshBox(CInstance* instance)
{
    // Recomputes only when the box is flagged dirty and the hook exists; otherwise the stored box
    // is used as is.
    if ((instance->m_instFlags & IF_BBOX_DIRTY) && WorldStepHooks.computeBoundingBox != nullptr)
        WorldStepHooks.computeBoundingBox(instance);
}

// i_bbox: left, top, right, bottom.
inline float L(const CInstance* i) { return i->i_bbox[0]; }
inline float T(const CInstance* i) { return i->i_bbox[1]; }
inline float R(const CInstance* i) { return i->i_bbox[2]; }
inline float B(const CInstance* i) { return i->i_bbox[3]; }

inline float Side(const WorldViewRecord& r, int k, float qx, float qy)
{
    // The 2D cross product of edge k with the point's offset from corner k gives the side the
    // point lies on. The view tests treat zero or positive as the outer side of that edge.
    return r.e[k][0] * (qy - r.p[k][1]) - r.e[k][1] * (qx - r.p[k][0]);
}

bool BoxMissesRect(const CInstance* i, const WorldViewRecord& r)
{
    // Strict comparisons mean a box that only touches the rectangle's edge still counts as meeting
    // it.
    return float(r.left) > R(i) || L(i) > float(r.right) || float(r.top) > B(i) || T(i) > float(r.bottom);
}

void Corners(const CInstance* i, float c[4][2])
{
    c[0][0] = L(i), c[0][1] = T(i);
    c[1][0] = R(i), c[1][1] = T(i);
    c[2][0] = R(i), c[2][1] = B(i);
    c[3][0] = L(i), c[3][1] = B(i);
}

// Pass 3's test: whether the instance is outside the view.
bool OutsideView(CInstance* instance, const WorldViewRecord& r)
{
    // A shaped instance is outside when its box misses the view's bounding rectangle. For a
    // rotated or camera view, it is also outside when all four box corners lie on the outer side
    // of any single view edge.
    if (HasShape(instance)) {
        FreshBox(instance);
        if (BoxMissesRect(instance, r))
            return true;
        if (r.marker == 0.0f)
            return false;
        float c[4][2];
        Corners(instance, c);
        for (int k = 0; k < 4; ++k) {
            bool allOutside = true;
            for (int n = 0; n < 4 && allOutside; ++n)
                allOutside = Side(r, k, c[n][0], c[n][1]) >= 0;
            if (allOutside)
                return true;
        }
        return false;
    }
    // A shapeless instance tests its point: outside the rectangle, or on the outer side of any
    // edge of a rotated view.
    const float x = instance->i_x, y = instance->i_y;
    if (x < float(r.left) || x > float(r.right) || y < float(r.top) || y > float(r.bottom))
        return true;
    if (r.marker == 0.0f)
        return false;
    for (int k = 0; k < 4; ++k)
        if (Side(r, k, x, y) >= 0)
            return true;
    return false;
}

// Pass 4's test: whether the box crosses the view's border.
bool OnViewBoundary(CInstance* instance, const WorldViewRecord& r)
{
    // Instances without a shape never get a boundary event.
    if (!HasShape(instance))
        return false;
    FreshBox(instance);
    if (BoxMissesRect(instance, r))
        return false;
    // For an axis-aligned view, the box crosses unless it lies strictly inside on all four sides,
    // so a box exactly on an edge counts as crossing.
    if (r.marker == 0.0f)
        return !(L(instance) > float(r.left) && R(instance) < float(r.right) && T(instance) > float(r.top) &&
                 B(instance) < float(r.bottom));
    float c[4][2];
    Corners(instance, c);
    // If some edge has every corner on its outer side, the box is wholly outside and does not
    // cross. Otherwise it crosses only if some corner lies on a positive side of some edge,
    // meaning it is not wholly inside.
    bool anyPositive = false;
    for (int k = 0; k < 4; ++k) {
        bool anyNegative = false;
        for (int n = 0; n < 4; ++n) {
            const float s = Side(r, k, c[n][0], c[n][1]);
            anyNegative = anyNegative || s < 0;
            anyPositive = anyPositive || s > 0;
        }
        if (!anyNegative)
            return false;
    }
    return anyPositive;
}

} // namespace

void HandleStep(int32_t kind)
{
    const uint64_t pass = EventPass_Begin();
    // One activation's set-up for the whole walk.
    VMActivationRun run;
    WalkListedEvent(EVENT_STEP, kind, pass, [kind, &run](CInstance* i, int32_t index, CGameObject* object) {
        PerformListedInstanceEvent(i, index, object, EVENT_STEP, kind, &run);
    });
}

void HandleOtherEventOnListed(int32_t subtype)
{
    const uint64_t pass = EventPass_Begin();
    WalkEvent(EVENT_OTHER, subtype, pass,
              [subtype](CInstance* i) { PerformEvent(i, i, i->i_objindex, EVENT_OTHER, subtype); });
}

void HandleAlarm()
{
    const uint64_t pass = EventPass_Begin();
    VMActivationRun run;
    for (int32_t n = 0; n < 12; ++n) {
        ObjectEventList* list = Object_EventList(EVENT_ALARM, n);
        // Alarms with no listening objects are skipped without walking.
        if (list == nullptr || list->count == 0)
            continue;
        WalkListedEvent(EVENT_ALARM, n, pass, [n, &run](CInstance* i, int32_t index, CGameObject* object) {
            // Only running timers (>= 0) count down, and reaching exactly 0 fires. A timer at 1
            // fires this step. One already at 0 becomes -1 without firing, so each alarm fires
            // once.
            if (i->i_timer[n] >= 0)
                --i->i_timer[n];
            if (i->i_timer[n] == 0)
                PerformListedInstanceEvent(i, index, object, EVENT_ALARM, n, &run);
        });
    }
}

bool World_BuildViewRecord(const WorldStepRoom& room, int32_t v, WorldViewRecord* r)
{
    // Only views 0 to 7 that are both enabled and visible take part; false leaves the view out of
    // the passes.
    if (!room.viewsEnabled || v < 0 || v >= 8 || !room.views[v].visible)
        return false;
    const WorldStepView& view = room.views[v];
    *r = WorldViewRecord{};
    // Derives the bounding rectangle of the four corners, saturating each side into int32 range.
    auto rect = [r] {
        float minX = r->p[0][0], maxX = r->p[0][0], minY = r->p[0][1], maxY = r->p[0][1];
        for (int k = 1; k < 4; ++k) {
            minX = std::fmin(minX, r->p[k][0]), maxX = std::fmax(maxX, r->p[k][0]);
            minY = std::fmin(minY, r->p[k][1]), maxY = std::fmax(maxY, r->p[k][1]);
        }
        r->left = SaturateToInt32(minX), r->right = SaturateToInt32(maxX);
        r->top = SaturateToInt32(minY), r->bottom = SaturateToInt32(maxY);
    };
    // Maps the clip-space corners (-1,1), (1,1), (1,-1), (-1,-1) through matrix elements 0-1 and
    // 4-5 as axes plus 12-13 as offset. Z and w are ignored. A marker of -1 makes the edge tests
    // run.
    if (g_WorldLayeredFormat) {
        float m[16];
        if (WorldStepHooks.cameraInverseViewProjection == nullptr ||
            !WorldStepHooks.cameraInverseViewProjection(view.cameraId, m))
            return true;  // no camera: rectangle 0, 0, 0, 0 and marker 0
        const float r0[2] = {m[0], m[1]}, r1[2] = {m[4], m[5]}, r3[2] = {m[12], m[13]};
        const float sx[4] = {-1, 1, 1, -1}, sy[4] = {1, 1, -1, -1};
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 2; ++c)
                r->p[k][c] = sx[k] * r0[c] + sy[k] * r1[c] + r3[c];
        rect();
        r->marker = -1.0f;
    } else if (view.angle <= 0.0001f) {
        r->left = SaturateToInt32(std::nearbyint(view.x));
        r->top = SaturateToInt32(std::nearbyint(view.y));
        r->right = SaturateToInt32(std::nearbyint(view.x + view.width));
        r->bottom = SaturateToInt32(std::nearbyint(view.y + view.height));
        const float l = float(r->left), t = float(r->top), rt = float(r->right), b = float(r->bottom);
        const float p[4][2] = {{l, t}, {rt, t}, {rt, b}, {l, b}};
        for (int k = 0; k < 4; ++k)
            r->p[k][0] = p[k][0], r->p[k][1] = p[k][1];
        r->marker = 0;
    } else {
        // Degrees become radians with the sign flipped, and the corners are rotated about the
        // view's centre. The marker carries the angle, which is non-zero here, so the edge tests
        // run.
        const float a = -view.angle * 0.017453292f;
        const float s = std::sin(a), c = std::cos(a);
        const float hw = view.width / 2, hh = view.height / 2, cx = view.x + hw, cy = view.y + hh;
        const float p[4][2] = {{cx - c * hw + s * hh, cy + s * hw + c * hh},
                               {cx + c * hw + s * hh, cy - s * hw + c * hh},
                               {cx + c * hw - s * hh, cy - s * hw - c * hh},
                               {cx - c * hw - s * hh, cy + s * hw - c * hh}};
        for (int k = 0; k < 4; ++k)
            r->p[k][0] = p[k][0], r->p[k][1] = p[k][1];
        rect();
        r->marker = view.angle;
    }
    // Edge k runs from corner k to corner k+1, with corner 3 wrapping back to corner 0.
    for (int k = 0; k < 4; ++k) {
        r->e[k][0] = r->p[(k + 1) % 4][0] - r->p[k][0];
        r->e[k][1] = r->p[(k + 1) % 4][1] - r->p[k][1];
    }
    return true;
}

void HandleOther()
{
    if (g_pCurrentRoom == nullptr)
        return;
    const WorldStepRoom room = g_pCurrentRoom->StepValues();
    const float width = float(room.width), height = float(room.height);

    uint64_t pass = EventPass_Begin();
    // Outside-room fires once per exit. IF_OUTSIDE_GIVEN is set after firing and cleared when the
    // instance is back in. A shaped instance is inside while its box overlaps the room, edges
    // included.
    WalkEvent(EVENT_OTHER, 0, pass, [&](CInstance* i) {
        bool inside;
        if (HasShape(i)) {
            FreshBox(i);
            inside = R(i) >= 0 && L(i) <= width && B(i) >= 0 && T(i) <= height;
        } else {
            inside = i->i_x >= 0 && i->i_x <= width && i->i_y >= 0 && i->i_y <= height;
        }
        if (inside) {
            i->m_instFlags &= ~IF_OUTSIDE_GIVEN;
            return;
        }
        if ((i->m_instFlags & IF_OUTSIDE_GIVEN) == 0)
            PerformInstanceEvent(i, i, EVENT_OTHER, 0);
        i->m_instFlags |= IF_OUTSIDE_GIVEN;
    });

    pass = EventPass_Begin();
    // Intersect-boundary fires every step that the box is not fully within the room, or that a
    // shapeless instance's point is outside it.
    WalkEvent(EVENT_OTHER, 1, pass, [&](CInstance* i) {
        bool crosses;
        if (HasShape(i)) {
            FreshBox(i);
            crosses = !(L(i) >= 0 && R(i) <= width && T(i) >= 0 && B(i) <= height);
        } else {
            crosses = i->i_x < 0 || i->i_x > width || i->i_y < 0 || i->i_y > height;
        }
        if (crosses)
            PerformInstanceEvent(i, i, EVENT_OTHER, 1);
    });

    // Records are built once, before the view passes, from the same copy of the room's values.
    WorldViewRecord records[8];
    bool has[8];
    for (int32_t v = 0; v < 8; ++v)
        has[v] = World_BuildViewRecord(room, v, &records[v]);

    // One pass number covers all eight outside-view events. The view-boundary events get another.
    pass = EventPass_Begin();
    for (int32_t v = 0; v < 8; ++v) {
        if (!has[v])
            continue;
        const WorldViewRecord& r = records[v];
        WalkEvent(EVENT_OTHER, 40 + v, pass, [&](CInstance* i) {
            if (OutsideView(i, r))
                PerformInstanceEvent(i, i, EVENT_OTHER, 40 + v);
        });
    }
    pass = EventPass_Begin();
    for (int32_t v = 0; v < 8; ++v) {
        if (!has[v])
            continue;
        const WorldViewRecord& r = records[v];
        WalkEvent(EVENT_OTHER, 50 + v, pass, [&](CInstance* i) {
            if (OnViewBoundary(i, r))
                PerformInstanceEvent(i, i, EVENT_OTHER, 50 + v);
        });
    }
}

// ---- timelines -----------------------------------------------------------------------------------

namespace {

// The moment times of a timeline (ascending), through the timeline seam.
bool MomentTimes(int32_t timeline, std::vector<int32_t>* times)
{
    times->clear();
    if (TimelineHooks.getMoment == nullptr)
        return false;
    uintptr_t reference = 0;
    int32_t time = 0;
    // Asks for moments 0, 1, 2 and so on until the hook reports none, capped at 2^20. An empty
    // timeline returns false and is skipped.
    for (int32_t m = 0; m < (1 << 20) && TimelineHooks.getMoment(timeline, m, &reference, &time); ++m)
        times->push_back(time);
    return !times->empty();
}

int32_t First(const std::vector<int32_t>& t, float at)
{
    // Gives the index of the first time at or after `at`, or the size when there is none. Times
    // {0, 5, 10} at 5 give 1.
    int32_t i = 0;
    while (i < int32_t(t.size()) && float(t[size_t(i)]) < at)
        ++i;
    return i;
}

int32_t Last(const std::vector<int32_t>& t, float at)
{
    // Gives the index of the last time at or before `at`, or -1 when there is none.
    int32_t i = int32_t(t.size()) - 1;
    while (i >= 0 && float(t[size_t(i)]) > at)
        --i;
    return i;
}

} // namespace

bool Timeline_AnyRunning()
{
    if (g_pCurrentRoom == nullptr)
        return false;
    for (CInstance* i = g_pCurrentRoom->ActiveHead(); i != nullptr; i = i->m_pNextInRoom)
        if (i->m_instFlags & IF_TIMELINE_RUNNING)
            return true;
    return false;
}

void Timeline_StepInstances()
{
    const uint64_t pass = EventPass_Begin();
    if (g_pCurrentRoom == nullptr)
        return;
    std::vector<int32_t> times;
    for (CInstance* i = g_pCurrentRoom->ActiveHead(); i != nullptr;) {
        // Next is read before any moment runs, so the walk goes on from the instance that followed
        // this one before its moments ran.
        CInstance* next = i->m_pNextInRoom;
        PathTimelineState* st = i->m_pPathTimeline;
        if ((i->m_instFlags & IF_EXCLUDED) || !(i->m_instFlags & IF_TIMELINE_RUNNING) || i->m_creationPass > pass ||
            st == nullptr || st->timelineIndex < 0 || !MomentTimes(st->timelineIndex, &times)) {
            i = next;
            continue;
        }
        const int32_t timeline = st->timelineIndex;
        const float pos = st->timelinePosition, speed = st->timelineSpeed, prev = st->timelinePrevious;
        // Runs the moments with times in [pos, pos+speed). Times {0, 5, 10}, pos 4 and speed 2
        // give First 1 and end 2, so the moment at 5 runs.
        if (speed > 0) {
            for (int32_t m = First(times, pos), end = First(times, pos + speed); m < end; ++m)
                PerformTimelineMoment(i, i, timeline, m);
        } else if (speed == 0) {
            for (int32_t m = First(times, prev), end = First(times, pos); m < end; ++m)
                PerformTimelineMoment(i, i, timeline, m);
        } else {
            // Walks down from the last moment at or before pos, stopping above the first moment at
            // or after pos+speed.
            for (int32_t m = Last(times, pos), end = First(times, pos + speed); m > end && m >= 0; --m)
                PerformTimelineMoment(i, i, timeline, m);
        }
        // A moment may have freed the record; the instance keeps its own.
        st = i->m_pPathTimeline;
        if (st != nullptr) {
            // The position advances only if no moment moved it. Previous records where this step
            // began.
            if (st->timelinePosition == pos)
                st->timelinePosition = pos + speed;
            st->timelinePrevious = pos;
            // Looping sends a backward run below 0 to the last moment's time, and a forward run
            // past it back to 0.
            if (i->m_instFlags & IF_TIMELINE_LOOP) {
                const float last = float(times.back());
                if (speed < 0 && st->timelinePosition < 0)
                    st->timelinePosition = last;
                else if (speed >= 0 && st->timelinePosition > last)
                    st->timelinePosition = 0;
            }
        }
        i = next;
    }
}

void TimeSources_Step()
{
    // Passes the stored elapsed time to the hook, if one is set.
    if (WorldStepHooks.timeSourcesStep != nullptr)
        WorldStepHooks.timeSourcesStep(g_WorldStepElapsed);
}
