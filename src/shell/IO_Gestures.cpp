// The touch-gesture recogniser (see IO_Gestures.h).
#include "shell/IO_Gestures.h"

#include <cmath>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "containers/DS_Slots.h"
#include "foundation/Platform_ServicesM.h"
#include "foundation/Support_Timing.h"
#include "graphics/Graphics_Window.h"
#include "library/Function_Platform.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Main.h"
#include "shell/IO_Main.h"
#include "vm/Code_Function.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"

// Turns per-device press state and raw positions, polled once per Gestures_Process call, into tap,
// double-tap, drag, flick, pinch and rotate events for script objects. Each pass samples every
// held device into a Touch and updates every live gesture object; gestures created during that
// walk are updated in the same pass. It then dispatches the queued events with their parameter
// maps, drops finished gestures, and looks for new single-finger, pinch and rotate gestures. All
// runner access goes through the function table in g_GestureServices, and thresholds come from
// g_GestureSettings, which the script built-ins read and write. Event maps stay alive until the
// next pass begins or Gestures_Shutdown runs, and Gestures_EventData returns -1 except while an
// event is being performed.
GestureSettings g_GestureSettings;

namespace {

// Event type shared by every gesture event; the subtypes come from Subtype below.
constexpr int kGestureEvent = 13;
// Devices 0 to 9 are polled for presses each pass.
constexpr int kDevices = 10;
// Added to a subtype to get its global variant, which DispatchEvents performs on every listed
// instance rather than only on those under the gesture.
constexpr int kGlobal = 64;
// Instances carrying any of these flag bits are never collected or performed on (see Visitable).
constexpr uint32_t kSkipFlags = 0x1 | 0x2 | 0x100000;
constexpr double kPi = 3.14159265358979323846;
// Degrees per radian: divide a degree setting by it to get radians, multiply a radian result by it
// to report degrees.
constexpr double kDegrees = 57.295776;

// Event subtypes 0 to 12 in declaration order; RunnerAnyListens relies on there being 13 of them.
enum Subtype : int {
    kTap, kDoubleTap, kDragStart, kDragging, kDragEnd, kFlick, kPinchStart, kPinchIn, kPinchOut, kPinchEnd,
    kRotateStart, kRotating, kRotateEnd
};

// ---- runner services ------------------------------------------------------------------------

double DpiOr96(double dpi) { return dpi > 0.0 ? dpi : 96.0; }

// Room position of a window point: through the given view, or through the view under the point
// when view is negative, falling back to the window-wide conversion when no view is found or the
// view conversion fails.
void RoomThroughView(int view, int wx, int wy, int* rx, int* ry)
{
    if (view < 0)
        view = GR_View_FindAtWindowPos(wx, wy);
    if (view < 0 || !GR_View_WindowToRoom(view, wx, wy, rx, ry))
        GR_Window_ToRoomPos(wx, wy, rx, ry);
}

// True when any object lists a gesture event for any of the 13 subtypes or for any of their global
// variants.
bool RunnerAnyListens()
{
    for (int s = 0; s < 13; ++s) {
        for (int sub : {s, s + kGlobal}) {
            const ObjectEventList* list = Object_EventList(kGestureEvent, sub);
            if (list != nullptr && list->count > 0)
                return true;
        }
    }
    return false;
}

void RunnerMapAdd(int32_t map, const char* key, double value) { DsMapAddReal(map, key, value); }

// The map is destroyed while a DsLock is held for the scope.
void RunnerFreeMap(int32_t map)
{
    DsLock lock;
    DsMapDestroy(map);
}

}  // namespace

// Runner bindings: time, DPI with a 96 fallback, view lookup and coordinate conversion, instance
// lookup, event checks and map building.
const GestureServices kGestureRunnerServices = {
    [] { return Timing_Time(); },
    [] { return DpiOr96(Display_GetDpiX()); },
    [] { return DpiOr96(Display_GetDpiY()); },
    GR_View_FindAtWindowPos,
    RoomThroughView,
    Display_WindowToGui,
    [](IOInstance instance) { return static_cast<CInstance*>(instance)->i_id; },
    [](int32_t id) -> IOInstance { return InstanceIdMap_Find(id); },
    [](IOInstance instance, int type, int subtype) {
        // An instance with no object reports no event, so dispatch skips it.
        CGameObject* object = static_cast<CInstance*>(instance)->m_pObject;
        return object != nullptr && object->HasEvent(type, subtype);
    },
    RunnerAnyListens,
    [] { return DsMap_CreateFromPairs(0, nullptr, nullptr, nullptr); },
    RunnerMapAdd,
    RunnerFreeMap,
};
// Mutable copy of the runner table; every call below goes through S(), so replacing this copy
// redirects them all.
GestureServices g_GestureServices = kGestureRunnerServices;

namespace {

const GestureServices& S() { return g_GestureServices; }

// ---- touches --------------------------------------------------------------------------------

struct Sample {
    // Taken from S().now(); the drag velocity and the time built-ins both treat one second as
    // 1000000 units.
    int64_t time = 0;
    int32_t x = 0, y = 0;
    float ix = 0, iy = 0;  // inches
};

// Inch coordinates divide by DPI: x = 192 at 96 dpi gives ix = 2.
Sample MakeSample(int64_t now, int x, int y)
{
    return {now, x, y, float(x / S().dpiX()), float(y / S().dpiY())};
}

// One device's press from its first sample until release, keyed by an id that is never reused, so
// gestures refer to a press rather than a device.
struct Touch {
    // Only the newest 64 samples are kept.
    static constexpr int kRing = 64;
    int device = 0;
    int id = 0;
    // The press's first sample, from which pinch detection measures movement.
    Sample first;
    Sample ring[kRing];
    int head = 0, count = 0;  // head: the oldest
    bool released = false;

    void Add(const Sample& s)
    {
        // When full, overwrite the oldest sample and advance head: with head 5, slot 5 is written
        // and head becomes 6.
        if (count == kRing) {
            ring[head] = s;
            head = (head + 1) % kRing;
        } else {
            ring[(head + count) % kRing] = s;
            ++count;
        }
    }
    // i from 0 (oldest) to count - 1 (latest).
    const Sample& At(int i) const { return ring[(head + i) % kRing]; }
    // Requires count > 0.
    const Sample& Latest() const { return At(count - 1); }
    // False with fewer than two samples.
    bool MovedLastSample() const
    {
        return count >= 2 && (Latest().x != At(count - 2).x || Latest().y != At(count - 2).y);
    }
};

// One event awaiting dispatch: its subtype, its parameter map, and the instance ids that receive
// the non-global variant.
struct GestureEvent {
    int subtype;
    int32_t map;
    std::vector<int32_t> ids;
};

class CGesture;

// All recogniser state for the running game; Gestures_Shutdown resets it.
struct State {
    std::vector<Touch> touches;
    std::vector<std::unique_ptr<CGesture>> gestures;
    std::vector<GestureEvent> queue;
    int nextTouchId = 0;
    int nextGestureId = 0;
    int listens = -1;  // -1: not counted in this game
    // Map of the event currently being performed, or -1 outside dispatch.
    int32_t eventData = -1;
};
State g;

// A device counts as pressed while button 1 is down on it.
bool Held(int device) { return IO_ButtonDown(1, device); }
int RawX(int device) { return g_IOState.rawMouseX[device]; }
int RawY(int device) { return g_IOState.rawMouseY[device]; }

// Searches by touch id; returns null once UpdateTouches has dropped the touch.
const Touch* FindTouch(int id)
{
    for (const Touch& t : g.touches)
        if (t.id == id)
            return &t;
    return nullptr;
}

// Distance in inches, with each axis scaled by its own DPI.
double Inches(double dx, double dy) { return std::hypot(dx / S().dpiX(), dy / S().dpiY()); }

// θ of a vector in 0..2π, measured from +y.
double AngleOf(double dx, double dy)
{
    // acos gives 0 to π, and reflecting when dx < 0 extends it to 0 to 2π: (1,0) gives π/2 and
    // (-1,0) gives 3π/2. Callers must not pass a zero vector; LineAngle screens it out.
    const double theta = std::acos(dy / std::hypot(dx, dy));
    return dx < 0 ? 2 * kPi - theta : theta;
}

// Brings a difference of two 0-to-2π angles into -π to π with one step, so crossing the zero
// direction reads as a small turn: 6.2 - 0.1 = 6.1 becomes about -0.18.
double Wrap(double d)
{
    if (d > kPi)
        d -= 2 * kPi;
    else if (d < -kPi)
        d += 2 * kPi;
    return d;
}

// An instance is skipped when it carries any kSkipFlags bit or when its pass stamp is newer than
// pass.
bool Visitable(IOEventWorld* w, IOInstance inst, int64_t pass)
{
    return (w->Flags(inst) & kSkipFlags) == 0 && w->PassStamp(inst) <= pass;
}

// The ids of the visited instances listed for (13, subtype) whose shape
// contains the raw position's room point.
void CollectInstances(int subtype, std::vector<int32_t>& ids, bool append, int rawX, int rawY)
{
    // With append, earlier ids are kept so several subtypes can share one list; duplicates are
    // still dropped.
    if (!append)
        ids.clear();
    int rx = 0, ry = 0;
    // Hit testing uses the room point, converted through the view under the raw position.
    S().toRoom(-1, rawX, rawY, &rx, &ry);
    struct Context {
        IOEventWorld* world;
        int64_t pass;
        int x, y;
        std::vector<int32_t>* ids;
    } c{IO_GetEventWorld(), 0, rx, ry, &ids};
    // A fresh pass stamp for this walk.
    c.pass = c.world->NextEventPass();
    c.world->ForEachListed(kGestureEvent, subtype, [](IOInstance inst, void* context) {
        Context& c = *static_cast<Context*>(context);
        if (!Visitable(c.world, inst, c.pass) || !c.world->ContainsPoint(inst, c.x, c.y))
            return;
        const int32_t id = S().instanceId(inst);
        for (int32_t have : *c.ids)
            if (have == id)
                return;
        c.ids->push_back(id);
    }, &c);
}

// From here the queue owns the map until FreeQueue frees it.
void Queue(int subtype, int32_t map, std::vector<int32_t> ids)
{
    g.queue.push_back({subtype, map, std::move(ids)});
}

// ---- gestures -------------------------------------------------------------------------------

class CGesture {
public:
    virtual ~CGesture() = default;
    virtual void Update(int64_t now) = 0;
    virtual bool IsTrackingDevice(int device) const = 0;
    virtual bool UsesTouch(int touchId) const = 0;
    virtual int GetTouchCount() const = 0;
    virtual bool IsPinch() const { return false; }
    virtual bool IsRotate() const { return false; }

    // Ids are handed out in construction order and reported under the "gesture" key.
    int id = g.nextGestureId++;
    int state = 0;  // 0 new, 1 and 2 running, -1 finished
    // Gestures_Process sets lastTime after each Update, so during Update it holds the previous
    // pass's time.
    int64_t startTime = 0, lastTime = 0;
    // Instances collected when the gesture begins; the gesture's events are sent to them.
    std::vector<int32_t> ids;
};

struct Point {
    int x = 0, y = 0;
};

// A gesture that follows one device's raw position; it tracks the device, not a Touch, so
// UsesTouch is always false.
class CSingleFingerGesture : public CGesture {
public:
    CSingleFingerGesture(int device, int64_t now, Point current, Point start) : device_(device)
    {
        startTime = lastTime = now;
        current_ = current;
        start_ = start;
    }
    bool IsTrackingDevice(int device) const override { return device == device_; }
    bool UsesTouch(int) const override { return false; }
    int GetTouchCount() const override { return 1; }

protected:
    // Reads positions only while held, so after release current_ keeps the last held position and
    // moveX_/moveY_ keep the last step.
    void UpdatePositions()
    {
        if (!Held(device_))
            return;
        previous_ = current_;
        current_ = {RawX(device_), RawY(device_)};
        moveX_ = current_.x - previous_.x;
        moveY_ = current_.y - previous_.y;
        // The view is fixed by the first held position and reused for every later room conversion.
        if (view_ == -1)
            view_ = S().viewAt(current_.x, current_.y);
    }
    // True when the latest one-pass step exceeds the drag distance in inches.
    bool Moved() const { return Inches(moveX_, moveY_) > g_GestureSettings.dragDistance; }

    void Room(Point p, int* x, int* y) const { S().toRoom(view_, p.x, p.y, x, y); }
    void Gui(Point p, float* x, float* y) const { S().toGui(float(p.x), float(p.y), x, y); }

    // Keys describe p, the difference p - q in room, raw and GUI space, and the gesture's start
    // point.
    int32_t FillEventMap(Point p, Point q) const
    {
        const int32_t map = S().newMap();
        auto add = [map](const char* key, double v) { S().mapAdd(map, key, v); };
        int px = 0, py = 0, qx = 0, qy = 0, sx = 0, sy = 0;
        float gx = 0, gy = 0, hx = 0, hy = 0, tx = 0, ty = 0;
        Room(p, &px, &py);
        Room(q, &qx, &qy);
        Room(start_, &sx, &sy);
        Gui(p, &gx, &gy);
        Gui(q, &hx, &hy);
        Gui(start_, &tx, &ty);
        add("gesture", id);
        add("touch", device_);
        add("posX", px);
        add("posY", py);
        add("rawposX", p.x);
        add("rawposY", p.y);
        add("guiposX", gx);
        add("guiposY", gy);
        add("diffX", px - qx);
        add("diffY", py - qy);
        add("rawdiffX", p.x - q.x);
        add("rawdiffY", p.y - q.y);
        add("guidiffX", gx - hx);
        add("guidiffY", gy - hy);
        add("rawstartposX", start_.x);
        add("rawstartposY", start_.y);
        add("guistartposX", tx);
        add("guistartposY", ty);
        add("viewstartposX", sx);
        add("viewstartposY", sy);
        return map;
    }
    // Tap receivers are collected fresh from the instances under p at the time of the tap.
    void QueueTap(int count, Point p, Point q)
    {
        const int32_t map = FillEventMap(p, q);
        S().mapAdd(map, "tapcount", count);
        std::vector<int32_t> list;
        CollectInstances(kTap, list, false, p.x, p.y);
        Queue(kTap, map, std::move(list));
    }
    void StartDrag(int64_t now);

    int device_;
    int view_ = -1;
    Point current_, previous_, start_;
    int moveX_ = 0, moveY_ = 0;
    // Taps counted so far when tap counting is on.
    int tapCount_ = 0;
};

// Gestures added during Gestures_Process's update walk are updated in that same pass.
void Add(std::unique_ptr<CGesture> gesture) { g.gestures.push_back(std::move(gesture)); }

// Runs from press to release, sending start, move and end events to the instances that were under
// the start point.
class CGestureDrag final : public CSingleFingerGesture {
public:
    using CSingleFingerGesture::CSingleFingerGesture;
    void Update(int64_t now) override
    {
        UpdatePositions();
        if (state == 0) {
            // Receivers of every later drag event are gathered now at the start point, in one
            // deduplicated list.
            CollectInstances(kDragStart, ids, false, start_.x, start_.y);
            for (int sub : {kDragging, kDragEnd, kFlick})
                CollectInstances(sub, ids, true, start_.x, start_.y);
            // The start event reports start_ for both points, so its diffs are zero.
            Queue(kDragStart, FillEventMap(start_, start_), ids);
            state = 1;
            return;
        }
        if (Held(device_)) {
            // A dragging event is queued only when the position changed this pass.
            if (current_.x != previous_.x || current_.y != previous_.y)
                Queue(kDragging, FillEventMap(current_, previous_), ids);
            return;
        }
        // On release, velocity is the last step divided by the time since the previous pass: a
        // 12-pixel step over 16000 units (0.016 s) gives 750 pixels per second, which Inches turns
        // into inches per second for the flick test.
        const double dt = double(now - lastTime) / 1000000.0;
        double vx = 0, vy = 0;
        if (dt > 0) {
            vx = std::trunc((current_.x - previous_.x) / dt);
            vy = std::trunc((current_.y - previous_.y) / dt);
        }
        const bool flick = Inches(vx, vy) > g_GestureSettings.flickSpeed;
        const int32_t map = FillEventMap(current_, previous_);
        S().mapAdd(map, "isflick", flick ? 1 : 0);
        Queue(kDragEnd, map, ids);
        // The flick goes to the drag's receivers plus any instance under the release point.
        if (flick) {
            std::vector<int32_t> list = ids;
            CollectInstances(kFlick, list, true, current_.x, current_.y);
            Queue(kFlick, FillEventMap(current_, previous_), std::move(list));
        }
        state = -1;
    }
};

// The drag starts from this gesture's start point, so its first events report where the press
// began.
void CSingleFingerGesture::StartDrag(int64_t now)
{
    Add(std::make_unique<CGestureDrag>(device_, now, start_, start_));
}

// Created on a second press; on release it sends a double tap, and if the press is held or moved
// it gives way to a drag.
class CGestureDoubleTap final : public CSingleFingerGesture {
public:
    using CSingleFingerGesture::CSingleFingerGesture;
    void Update(int64_t now) override
    {
        UpdatePositions();
        if (Held(device_)) {
            // Held, but neither past the drag time nor moved far enough: keep waiting.
            if (now - startTime <= g_GestureSettings.dragTime && !Moved())
                return;
            // Without tap counting, the second press becomes a single tap plus a drag; with tap
            // counting, the tap gesture in state 2 handles the drag and this gesture just ends.
            if (!g_GestureSettings.tapCount) {
                StartDrag(now);
                QueueTap(1, start_, start_);
            }
            state = -1;
            return;
        }
        // Released in time: a double tap goes to the instances under the release point.
        const int32_t map = FillEventMap(current_, previous_);
        std::vector<int32_t> list;
        CollectInstances(kDoubleTap, list, false, current_.x, current_.y);
        Queue(kDoubleTap, map, std::move(list));
        state = -1;
    }
};

// Follows a release and waits for a possible further press.
class CGestureTap final : public CSingleFingerGesture {
public:
    using CSingleFingerGesture::CSingleFingerGesture;
    void Update(int64_t now) override
    {
        UpdatePositions();
        const GestureSettings& set = g_GestureSettings;
        const bool held = Held(device_);
        // Measured from start_, which CGestureUnknown passes as the original press point.
        auto near = [&] { return Inches(current_.x - start_.x, current_.y - start_.y) < set.doubleTapDistance; };
        // Without tap counting: while the finger is up, wait out the double-tap time; a press near
        // start_ hands over to CGestureDoubleTap, and a timeout or a far press sends one tap.
        if (!set.tapCount) {
            if (now - startTime <= set.doubleTapTime) {
                if (!held)
                    return;
                if (near()) {
                    Add(std::make_unique<CGestureDoubleTap>(device_, now, current_, current_));
                    state = -1;
                    return;
                }
            }
            QueueTap(1, current_, previous_);
            state = -1;
            return;
        }
        // With tap counting: state 0 sends tap 1 at once, state 1 waits for another near press,
        // and state 2 is that press being held.
        if (state == 0) {
            tapCount_ = 1;
            QueueTap(1, current_, previous_);
            reference_ = now;
            state = 1;
        } else if (state == 1) {
            if (now - reference_ <= set.doubleTapTime) {
                if (!held)
                    return;
                if (near()) {
                    reference_ = now;
                    state = 2;
                    // Only the first repeat press creates a double-tap gesture; later presses just
                    // continue the count.
                    if (tapCount_ == 1)
                        Add(std::make_unique<CGestureDoubleTap>(device_, now, current_, current_));
                    return;
                }
            }
            // Timed out or pressed too far away: the count ends.
            state = -1;
        } else if (held) {
            // A counted press that is held too long or moves becomes a drag.
            if (now - reference_ <= set.dragTime && !Moved())
                return;
            StartDrag(now);
            state = -1;
        } else {
            // Released: a third quick tap sends tapcount 3 and goes back to waiting.
            ++tapCount_;
            QueueTap(tapCount_, current_, previous_);
            reference_ = now;
            state = 1;
        }
    }

private:
    // Time of the latest tap or press, from which the double-tap and drag times are measured.
    int64_t reference_ = 0;
};

// The first gesture for each new press; it becomes a drag when held long or moved, or a tap on
// release.
class CGestureUnknown final : public CSingleFingerGesture {
public:
    using CSingleFingerGesture::CSingleFingerGesture;
    void Update(int64_t now) override
    {
        UpdatePositions();
        if (Held(device_)) {
            if (now - startTime <= g_GestureSettings.dragTime && !Moved())
                return;
            StartDrag(now);
        } else {
            // The tap keeps start_ as the press point for its nearness test.
            Add(std::make_unique<CGestureTap>(device_, now, current_, start_));
        }
        state = -1;
    }
};

// ---- two-finger gestures --------------------------------------------------------------------

class CTwoFingerGesture : public CGesture {
public:
    // Refers to touches by id and finds their devices through them.
    CTwoFingerGesture(int touch1, int touch2, int64_t now) : touch1_(touch1), touch2_(touch2)
    {
        startTime = lastTime = now;
    }
    // Goes through the touches, so a device counts only while its touch still exists.
    bool IsTrackingDevice(int device) const override
    {
        const Touch* a = FindTouch(touch1_);
        const Touch* b = FindTouch(touch2_);
        return (a != nullptr && a->device == device) || (b != nullptr && b->device == device);
    }
    bool UsesTouch(int touchId) const override { return touchId == touch1_ || touchId == touch2_; }
    int GetTouchCount() const override { return 2; }

protected:
    // Both touches, or null when either is gone or released.
    bool Touches(const Touch** a, const Touch** b) const
    {
        *a = FindTouch(touch1_);
        *b = FindTouch(touch2_);
        // The pointers are set even when this returns false, so an ending event can still report a
        // touch that remains.
        return *a != nullptr && *b != nullptr && !(*a)->released && !(*b)->released && (*a)->count > 0 &&
               (*b)->count > 0;
    }
    // The 21 position keys; centre names the midpoint or pivot keys.
    int32_t FillEventMap(const Touch* a, const Touch* b, const char* centre) const
    {
        const int32_t map = S().newMap();
        auto add = [map](const std::string& key, double v) { S().mapAdd(map, key.c_str(), v); };
        add("gesture", id);
        // -1 for a touch that no longer exists; its positions then read as zero.
        add("touch1", a != nullptr ? a->device : -1);
        add("touch2", b != nullptr ? b->device : -1);
        auto point = [&](const std::string& suffix, const std::string& stem, int x, int y) {
            int rx = 0, ry = 0;
            float gx = 0, gy = 0;
            S().toRoom(view_, x, y, &rx, &ry);
            S().toGui(float(x), float(y), &gx, &gy);
            add(stem + "X" + suffix, rx);
            add(stem + "Y" + suffix, ry);
            add("raw" + stem + "X" + suffix, x);
            add("raw" + stem + "Y" + suffix, y);
            add("gui" + stem + "X" + suffix, gx);
            add("gui" + stem + "Y" + suffix, gy);
        };
        // Keys such as posX1, rawposY2 and guiposX1 for the two touches.
        for (int i = 0; i < 2; ++i) {
            const Touch* t = i == 0 ? a : b;
            const Sample s = t != nullptr && t->count > 0 ? t->Latest() : Sample{};
            point(i == 0 ? "1" : "2", "pos", s.x, s.y);
        }
        // The centre keys use the given stem, such as midpointX or rawpivotY, and stay at the
        // point fixed by Begin.
        point("", centre, centre_.x, centre_.y);
        return map;
    }
    // Fixes the centre at the integer midpoint of the latest samples, collects receivers there for
    // every listed subtype, and picks the view under the centre.
    void Begin(const Touch* a, const Touch* b, std::initializer_list<int> subtypes)
    {
        centre_ = {(a->Latest().x + b->Latest().x) / 2, (a->Latest().y + b->Latest().y) / 2};
        bool append = false;
        for (int sub : subtypes) {
            CollectInstances(sub, ids, append, centre_.x, centre_.y);
            append = true;
        }
        view_ = S().viewAt(centre_.x, centre_.y);
    }

    int touch1_, touch2_;
    Point centre_;
    int view_ = -1;
};

class CGesturePinch final : public CTwoFingerGesture {
public:
    using CTwoFingerGesture::CTwoFingerGesture;
    bool IsPinch() const override { return true; }
    void Update(int64_t) override
    {
        const Touch *a = nullptr, *b = nullptr;
        const bool both = Touches(&a, &b);
        if (state == 0) {
            if (!both) {
                state = -1;
                return;
            }
            Begin(a, b, {kPinchIn, kPinchOut, kPinchStart, kPinchEnd});
            // Distances are in inches between the latest samples.
            start_ = last_ = Distance(a, b);
            QueueScaled(kPinchStart, a, b, 1.0, 1.0);
            state = 1;
            return;
        }
        // A released or vanished touch ends the pinch; the end event carries scales of 1.
        if (!both) {
            QueueScaled(kPinchEnd, a, b, 1.0, 1.0);
            state = -1;
            return;
        }
        // Nothing is sent unless a finger moved in its latest sample.
        if (!a->MovedLastSample() && !b->MovedLastSample())
            return;
        const double d = Distance(a, b);
        // A zero previous distance cannot be divided by.
        if (last_ <= 0)
            return;
        // relative compares with the previous report and absolute with the start: going from 2 to
        // 2.5 inches on the first step gives 1.25 for both, a pinch out.
        const double relative = d / last_;
        last_ = d;
        if (relative == 1.0)
            return;
        QueueScaled(relative > 1 ? kPinchOut : kPinchIn, a, b, relative, start_ > 0 ? d / start_ : 1.0);
    }

private:
    static double Distance(const Touch* a, const Touch* b)
    {
        return Inches(b->Latest().x - a->Latest().x, b->Latest().y - a->Latest().y);
    }
    void QueueScaled(int subtype, const Touch* a, const Touch* b, double relative, double absolute)
    {
        const int32_t map = FillEventMap(a, b, "midpoint");
        S().mapAdd(map, "relativescale", relative);
        S().mapAdd(map, "absolutescale", absolute);
        Queue(subtype, map, ids);
    }
    double start_ = 0, last_ = 0;
};

// The angle of the line from a to b in inches; false when they coincide.
bool LineAngle(const Sample& a, const Sample& b, double* angle)
{
    // Inch coordinates keep the angle true when the two axes have different DPI.
    const double dx = double(b.ix) - a.ix, dy = double(b.iy) - a.iy;
    if (dx == 0 && dy == 0)
        return false;
    *angle = AngleOf(dx, dy);
    return true;
}

class CGestureRotate final : public CTwoFingerGesture {
public:
    using CTwoFingerGesture::CTwoFingerGesture;
    bool IsRotate() const override { return true; }
    void Update(int64_t) override
    {
        const Touch *a = nullptr, *b = nullptr;
        const bool both = Touches(&a, &b);
        if (state == 0) {
            if (!both) {
                state = -1;
                return;
            }
            Begin(a, b, {kRotating, kRotateStart, kRotateEnd});
            double angle = 0;
            // Coincident fingers leave last_ at 0.
            if (LineAngle(a->Latest(), b->Latest(), &angle))
                start_ = last_ = angle;
            QueueAngles(kRotateStart, a, b, 0, 0);
            state = 1;
            return;
        }
        if (!both) {
            // The end event reports no step and the total turn in degrees.
            QueueAngles(kRotateEnd, a, b, 0, accumulated_ * kDegrees);
            state = -1;
            return;
        }
        double angle = 0;
        // Coincident fingers or an unchanged angle send nothing.
        if (!LineAngle(a->Latest(), b->Latest(), &angle) || angle == last_)
            return;
        // Wrapped, so a step across the zero direction counts as small: from last 6.2 to angle 0.1
        // is about +0.18 radians, about 10.5 degrees.
        const double delta = Wrap(angle - last_);
        accumulated_ += delta;
        last_ = angle;
        QueueAngles(kRotating, a, b, delta * kDegrees, accumulated_ * kDegrees);
    }

private:
    void QueueAngles(int subtype, const Touch* a, const Touch* b, double relative, double absolute)
    {
        const int32_t map = FillEventMap(a, b, "pivot");
        S().mapAdd(map, "relativeangle", relative);
        S().mapAdd(map, "absoluteangle", absolute);
        Queue(subtype, map, ids);
    }
    double start_ = 0, last_ = 0, accumulated_ = 0;
};

// ---- the pass -------------------------------------------------------------------------------

void FreeQueue()
{
    // Frees every map queued by the previous pass; Gestures_Process calls this first, so each map
    // stays valid until the next pass begins.
    for (GestureEvent& e : g.queue)
        S().freeMap(e.map);
    g.queue.clear();
}

// Touches released in an earlier pass are dropped; a touch found up now is marked released but
// kept one more pass, so two-finger gestures see it and end.
void UpdateTouches(int64_t now)
{
    std::vector<Touch> kept;
    for (Touch& t : g.touches) {
        if (t.released)
            continue;
        if (Held(t.device))
            t.Add(MakeSample(now, RawX(t.device), RawY(t.device)));
        else
            t.released = true;
        kept.push_back(t);
    }
    g.touches = std::move(kept);
    // Each held device without a touch, counting released ones still kept, gets a new touch with a
    // fresh id and a first sample.
    for (int d = 0; d < kDevices; ++d) {
        if (!Held(d))
            continue;
        bool has = false;
        for (const Touch& t : g.touches)
            has = has || t.device == d;
        if (has)
            continue;
        Touch t;
        t.device = d;
        t.id = g.nextTouchId++;
        t.Add(MakeSample(now, RawX(d), RawY(d)));
        t.first = t.Latest();
        g.touches.push_back(t);
    }
}

// A held device that no live gesture tracks starts a CGestureUnknown at its current raw position.
void StartSingleFinger(int64_t now)
{
    for (int d = 0; d < kDevices; ++d) {
        if (!Held(d))
            continue;
        bool tracked = false;
        for (const auto& gesture : g.gestures)
            tracked = tracked || gesture->IsTrackingDevice(d);
        if (tracked)
            continue;
        const Point p{RawX(d), RawY(d)};
        Add(std::make_unique<CGestureUnknown>(d, now, p, p));
    }
}

// Pairs of unreleased touches not yet taken by a gesture of the kind, and
// with neither touch in another two-finger gesture on its own.
template <typename Visit>
void ForEachFreePair(bool (CGesture::*isKind)() const, Visit visit)
{
    for (size_t i = 0; i < g.touches.size(); ++i) {
        for (size_t j = i + 1; j < g.touches.size(); ++j) {
            const Touch& a = g.touches[i];
            const Touch& b = g.touches[j];
            if (a.released || b.released)
                continue;
            bool skip = false;
            for (const auto& gesture : g.gestures) {
                if (gesture->GetTouchCount() != 2)
                    continue;
                const bool ua = gesture->UsesTouch(a.id), ub = gesture->UsesTouch(b.id);
                // A two-finger gesture that holds exactly one touch of the pair, or holds both and
                // is of this kind, excludes the pair, so a pinch does not stop a rotate on the
                // same pair, nor the reverse.
                skip = skip || (ua != ub) || (ua && ub && ((*gesture).*isKind)());
            }
            if (!skip)
                visit(a, b);
        }
    }
}

void DetectPinch(int64_t now)
{
    const GestureSettings& set = g_GestureSettings;
    // Pairs are collected first and added afterwards, because calling Add inside the visitor would
    // grow g.gestures while ForEachFreePair iterates over it.
    std::vector<std::pair<int, int>> found;
    ForEachFreePair(&CGesture::IsPinch, [&](const Touch& a, const Touch& b) {
        const double max = double(a.Latest().ix) - a.first.ix, may = double(a.Latest().iy) - a.first.iy;
        const double mbx = double(b.Latest().ix) - b.first.ix, mby = double(b.Latest().iy) - b.first.iy;
        const double la = std::hypot(max, may), lb = std::hypot(mbx, mby);
        // At least one finger must have moved more than pinchDistance inches since its first
        // sample.
        if (!(la > set.pinchDistance || lb > set.pinchDistance))
            return;
        // e is the unit vector from a to b; h is the cosine between a's movement and e (1 means
        // straight towards b), and i is the same for b's movement towards a.
        double ex = double(b.Latest().ix) - a.Latest().ix, ey = double(b.Latest().iy) - a.Latest().iy;
        const double le = std::hypot(ex, ey);
        ex = le > 0 ? ex / le : 0;
        ey = le > 0 ? ey / le : 0;
        const double h = la > 0 ? (max * ex + may * ey) / la : 0;
        const double i = lb > 0 ? -(mbx * ex + mby * ey) / lb : 0;
        // Angle settings are in degrees; T and W are cosines, so h > T means within
        // pinchAngleTowards of straight towards, and h < -W means within pinchAngleAway of
        // straight away.
        const double T = std::cos(set.pinchAngleTowards / kDegrees);
        const double W = std::cos(set.pinchAngleAway / kDegrees);
        const double O = std::cos(set.opposedAngle / kDegrees);
        bool start = false;
        // With one finger still, only the moving finger's cosine counts.
        if (la < 0.001 || lb < 0.001) {
            const double p = lb < 0.001 ? h : i;
            start = p > T || p < -W;
        } else if ((max * mbx + may * mby) / (la * lb) < -O) {
            start = i > T || i < -W || h > T || h < -W;
        }
        if (start)
            found.emplace_back(a.id, b.id);
    });
    for (auto [a, b] : found)
        Add(std::make_unique<CGesturePinch>(a, b, now));
}

void DetectRotate(int64_t now)
{
    const GestureSettings& set = g_GestureSettings;
    // Start of the window of history that the walk must cover.
    const int64_t since = now - set.rotateTime;
    std::vector<std::pair<int, int>> found;
    ForEachFreePair(&CGesture::IsRotate, [&](const Touch& a, const Touch& b) {
        // Walks both sample rings backwards from the latest, stepping whichever sample is newer,
        // or both on a tie.
        int ia = a.count - 1, ib = b.count - 1;
        bool first = true;
        double previous = 0, turn = 0;
        while (true) {
            double angle = 0;
            if (LineAngle(a.At(ia), b.At(ib), &angle)) {
                if (first) {
                    first = false;
                } else {
                    const double d = Wrap(angle - previous);
                    // Stops where the next step would carry the running turn across zero, so only
                    // a one-way turn is measured; walking backwards reverses the sign, but only
                    // the size is tested.
                    if (turn != 0 && (turn + d > 0) != (turn > 0))
                        break;
                    turn += d;
                }
                previous = angle;
            }
            const int64_t ta = a.At(ia).time, tb = b.At(ib).time;
            // Both samples are older than the window start, so there is enough history.
            if (ta < since && tb < since)
                break;
            const bool stepA = ta >= tb, stepB = tb >= ta;
            // Ran out of samples on a side that has to step.
            if ((stepA && ia == 0) || (stepB && ib == 0))
                break;
            ia -= stepA ? 1 : 0;
            ib -= stepB ? 1 : 0;
        }
        // Needs history reaching back to since and a turn larger than rotateAngle degrees,
        // converted to radians.
        const int64_t older = std::min(a.At(ia).time, b.At(ib).time);
        if (older <= since && std::fabs(turn) > set.rotateAngle / kDegrees)
            found.emplace_back(a.id, b.id);
    });
    for (auto [a, b] : found)
        Add(std::make_unique<CGestureRotate>(a, b, now));
}

// Indexes by position and rereads the size on every step.
void DispatchEvents()
{
    IOEventWorld* w = IO_GetEventWorld();
    for (size_t e = 0; e < g.queue.size(); ++e) {
        const GestureEvent event = g.queue[e];
        // A fresh pass stamp per event, used by the Visitable checks.
        const int64_t pass = w->NextEventPass();
        // Scripts performed below read this event's map through Gestures_EventData.
        g.eventData = event.map;
        for (int32_t id : event.ids) {
            // Negative ids are skipped, and so are ids whose instance no longer exists.
            if (id < 0)
                continue;
            IOInstance inst = S().findInstance(id);
            // Direct delivery requires the instance's object to have this exact subtype.
            if (inst != nullptr && Visitable(w, inst, pass) && S().hasEvent(inst, kGestureEvent, event.subtype))
                w->Perform(inst, kGestureEvent, event.subtype);
        }
        struct Context {
            IOEventWorld* world;
            int64_t pass;
            int subtype;
        } c{w, pass, event.subtype + kGlobal};
        w->ForEachListed(kGestureEvent, c.subtype, [](IOInstance inst, void* context) {
            const Context& c = *static_cast<Context*>(context);
            if (Visitable(c.world, inst, c.pass))
                c.world->Perform(inst, kGestureEvent, c.subtype);
        }, &c);
        g.eventData = -1;
    }
}

}  // namespace

bool Gestures_AnyObjectListens()
{
    // Counted on first use and cached until Gestures_Shutdown.
    if (g.listens < 0)
        g.listens = S().anyListens() ? 1 : 0;
    return g.listens == 1;
}

void Gestures_Process()
{
    // Nothing runs when the event world lacks the newer format or when no object listens.
    if (!IO_GetEventWorld()->NewerFormat() || !Gestures_AnyObjectListens())
        return;
    FreeQueue();
    const int64_t now = S().now();
    UpdateTouches(now);
    // Gestures added during the walk are appended and updated in it too.
    for (size_t i = 0; i < g.gestures.size(); ++i) {
        CGesture* gesture = g.gestures[i].get();
        gesture->Update(now);
        // Set after Update, so Update sees the previous pass's time in lastTime.
        gesture->lastTime = now;
    }
    // Events queued by this pass's updates are dispatched before finished gestures are removed.
    DispatchEvents();
    std::erase_if(g.gestures, [](const std::unique_ptr<CGesture>& gesture) { return gesture->state == -1; });
    // Runs after the erase, so a device freed by a finished gesture can start a new gesture in
    // this pass.
    StartSingleFinger(now);
    DetectPinch(now);
    DetectRotate(now);
}

// Also resets the listener cache, so the next game counts listeners again.
void Gestures_Shutdown()
{
    g.gestures.clear();
    FreeQueue();
    g.touches.clear();
    g.listens = -1;
    g.eventData = -1;
}

// -1 outside DispatchEvents.
int32_t Gestures_EventData() { return g.eventData; }

// From here on, Gestures_Process is called through the mouse hooks.
void Gestures_Install()
{
    g_IOMouseHooks.gestures = Gestures_Process;
}

// ---- built-ins ------------------------------------------------------------------------------

namespace {

// Script times are in seconds and stored as millionths: 0.16 becomes 160000.
template <int64_t GestureSettings::*Field>
void SetTime(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    g_GestureSettings.*Field = int64_t(GetArgReal(args, 0) * 1000000.0);
    SetResultUndefined(result);
}
template <int64_t GestureSettings::*Field>
void GetTime(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, double(g_GestureSettings.*Field) / 1000000.0);
}
// Float settings are stored as given, with no unit conversion.
template <float GestureSettings::*Field>
void SetFloat(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    g_GestureSettings.*Field = float(GetArgReal(args, 0));
    SetResultUndefined(result);
}
template <float GestureSettings::*Field>
void GetFloat(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, g_GestureSettings.*Field);
}
void SetTapCount(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    g_GestureSettings.tapCount = GetArgBool(args, 0);
    SetResultUndefined(result);
}
void GetTapCount(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultBool(result, g_GestureSettings.tapCount);
}

}  // namespace

// Each row registers a one-argument setter and a zero-argument getter.
void RegisterGestureBuiltins()
{
    using G = GestureSettings;
    const struct {
        const char* set;
        BuiltinFunction setter;
        const char* get;
        BuiltinFunction getter;
    } rows[] = {
        {"gesture_drag_time", SetTime<&G::dragTime>, "gesture_get_drag_time", GetTime<&G::dragTime>},
        {"gesture_drag_distance", SetFloat<&G::dragDistance>, "gesture_get_drag_distance", GetFloat<&G::dragDistance>},
        {"gesture_flick_speed", SetFloat<&G::flickSpeed>, "gesture_get_flick_speed", GetFloat<&G::flickSpeed>},
        {"gesture_double_tap_time", SetTime<&G::doubleTapTime>, "gesture_get_double_tap_time",
         GetTime<&G::doubleTapTime>},
        {"gesture_double_tap_distance", SetFloat<&G::doubleTapDistance>, "gesture_get_double_tap_distance",
         GetFloat<&G::doubleTapDistance>},
        {"gesture_pinch_distance", SetFloat<&G::pinchDistance>, "gesture_get_pinch_distance",
         GetFloat<&G::pinchDistance>},
        {"gesture_pinch_angle_towards", SetFloat<&G::pinchAngleTowards>, "gesture_get_pinch_angle_towards",
         GetFloat<&G::pinchAngleTowards>},
        {"gesture_pinch_angle_away", SetFloat<&G::pinchAngleAway>, "gesture_get_pinch_angle_away",
         GetFloat<&G::pinchAngleAway>},
        {"gesture_rotate_time", SetTime<&G::rotateTime>, "gesture_get_rotate_time", GetTime<&G::rotateTime>},
        {"gesture_rotate_angle", SetFloat<&G::rotateAngle>, "gesture_get_rotate_angle", GetFloat<&G::rotateAngle>},
        {"gesture_tap_count", SetTapCount, "gesture_get_tap_count", GetTapCount},
    };
    for (const auto& row : rows) {
        RegisterBuiltin(row.set, row.setter, 1);
        RegisterBuiltin(row.get, row.getter, 0);
    }
}
