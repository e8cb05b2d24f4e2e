/*
 * Turns the step's input state into object events and runs them on instances through the installed
 * IOEventWorld, which starts as an instance-free default. Each Perform call is one pass: EventPass
 * draws a new pass number, the world lists the instances of objects listed for the event, and
 * VisitPerform filters them by flags, pass stamp and, for under-cursor events, the pointer.
 * HandleMouse stores the pointer position that the under-cursor and enter/leave passes test.
 * IORecordingWorld is an array-backed world that logs each performed event.
 */
#include "shell/IO_Events.h"

#include "shell/IO_Main.h"

IOMouseHooks g_IOMouseHooks;
bool g_IOWindowVisible = true;

namespace {

enum : int { kEvKeyboard = 5, kEvMouse = 6, kEvKeyPress = 9, kEvKeyRelease = 10 };
constexpr uint32_t kSkipFlags = 0x1 | 0x2 | 0x100000;

// The world with no instances: installed until the world installs its own.
struct EmptyWorld final : IOEventWorld {
    int64_t NextEventPass() override { return pass++; }
    void ForEachListed(int, int, void (*)(IOInstance, void*), void*) override {}
    uint32_t Flags(IOInstance) override { return 0; }
    int64_t PassStamp(IOInstance) override { return 0; }
    void SetPassStamp(IOInstance, int64_t) override {}
    uint16_t MouseOver(IOInstance) override { return 2; }
    void SetMouseOver(IOInstance, uint16_t) override {}
    bool ContainsPoint(IOInstance, int, int) override { return false; }
    void Perform(IOInstance, int, int) override {}
    void PointerRoomPosition(int, int* x, int* y) override
    {
        *x = g_IOState.mouseX;
        *y = g_IOState.mouseY;
    }
    bool NewerFormat() override { return true; }
    int64_t pass = 1;
};

EmptyWorld g_EmptyWorld;
// Never null, because IO_SetEventWorld replaces null with the empty world.
IOEventWorld* g_World = &g_EmptyWorld;

// The pointer's room position taken by HandleMouse at its start.
int g_MouseRoomX = 0, g_MouseRoomY = 0;

struct PassContext {
    IOEventWorld* world;
    int64_t pass;
    int type, subtype;
    bool underPointer;
};

bool Visitable(IOEventWorld* w, IOInstance inst, int64_t pass)
{
    // A new instance is stamped with the counter's value after the pass number was drawn: with
    // pass n the counter is n+1, so a stamp of n+1 fails this test.
    return (w->Flags(inst) & kSkipFlags) == 0 && w->PassStamp(inst) <= pass;
}

void VisitPerform(IOInstance inst, void* context)
{
    const PassContext& c = *static_cast<PassContext*>(context);
    if (!Visitable(c.world, inst, c.pass))
        return;
    if (c.underPointer && !c.world->ContainsPoint(inst, g_MouseRoomX, g_MouseRoomY))
        return;
    c.world->Perform(inst, c.type, c.subtype);
}

void EventPass(int type, int subtype, bool underPointer)
{
    // The pass number is drawn before the walk, so instances created by events in this walk are
    // stamped higher and skipped.
    PassContext c{g_World, g_World->NextEventPass(), type, subtype, underPointer};
    g_World->ForEachListed(type, subtype, VisitPerform, &c);
}

// The profiler section of the mouse phase, closed also when a script
// exception leaves the phase.
struct ProfileSection {
    // The destructor also ends the section on the early return taken when the window is hidden.
    ProfileSection()
    {
        if (g_IOMouseHooks.profileBegin != nullptr)
            g_IOMouseHooks.profileBegin("HandleMouse", 6);
    }
    ~ProfileSection()
    {
        if (g_IOMouseHooks.profileEnd != nullptr)
            g_IOMouseHooks.profileEnd();
    }
};

void HeldBlock()
{
    bool any = false;
    for (int b = 0; b < 3; ++b) {
        // Held includes pressed this step, so a fresh click gets both held and pressed events;
        // buttons 1 to 3 give subtypes 0 to 2 under the cursor and global 50 to 52.
        if (IO_ButtonDown(b + 1, 0) || IO_ButtonPressed(b + 1, 0)) {
            PerformMouseEventUnderCursor(b);
            PerformGlobalMouseEvent(50 + b);
            any = true;
        }
    }
    if (!any)
        PerformMouseEventUnderCursor(3);
}

void PressedBlock()
{
    for (int b = 0; b < 3; ++b) {
        if (IO_ButtonPressed(b + 1, 0)) {
            // Button b gives subtype 4+b under the cursor, then global 12 and 53+b; e.g. b=1 gives
            // 5, 12 and 54.
            PerformMouseEventUnderCursor(4 + b);
            PerformGlobalMouseEvent(12);
            PerformGlobalMouseEvent(53 + b);
        }
    }
}

void ReleasedBlock()
{
    for (int b = 0; b < 3; ++b) {
        if (IO_ButtonReleased(b + 1, 0)) {
            // Release mirrors press, with subtypes 7+b, global 13 and 56+b.
            PerformMouseEventUnderCursor(7 + b);
            PerformGlobalMouseEvent(13);
            PerformGlobalMouseEvent(56 + b);
        }
    }
}

}  // namespace

void IO_SetEventWorld(IOEventWorld* world) { g_World = world != nullptr ? world : &g_EmptyWorld; }
IOEventWorld* IO_GetEventWorld() { return g_World; }

void PerformKeyboardEvent(int subtype) { EventPass(kEvKeyboard, subtype, false); }
void PerformKeyPressEvent(int subtype) { EventPass(kEvKeyPress, subtype, false); }
void PerformKeyReleaseEvent(int subtype) { EventPass(kEvKeyRelease, subtype, false); }
void PerformGlobalMouseEvent(int subtype) { EventPass(kEvMouse, subtype, false); }
void PerformMouseEventUnderCursor(int subtype) { EventPass(kEvMouse, subtype, true); }

void HandleKeyboard()
{
    const IOInputState& s = g_IOState;
    // The state's own any-key flags seed the results, so they hold even for keys below 8.
    bool anyHeld = s.anyKeyPressed || s.anyKeyHeld;
    bool anyPressed = s.anyKeyPressed;
    bool anyReleased = s.anyKeyReleased;
    // Codes below 8 are not dispatched per key; subtypes 0 and 1 carry the summary events below.
    for (int k = 8; k < kIOKeys; ++k) {
        if (s.keyHeld[k] || s.keyPressed[k]) {
            PerformKeyboardEvent(k);
            anyHeld = true;
        }
        if (s.keyPressed[k]) {
            PerformKeyPressEvent(k);
            anyHeld = anyPressed = true;
        }
        if (s.keyReleased[k]) {
            PerformKeyReleaseEvent(k);
            anyReleased = true;
        }
    }
    // Summary events run after all per-key ones, with subtype 1 for any key and 0 for none; with
    // nothing down, a keyboard 0, a key-press 0 and a key-release 0 run.
    PerformKeyboardEvent(anyHeld ? 1 : 0);
    PerformKeyPressEvent(anyPressed ? 1 : 0);
    PerformKeyReleaseEvent(anyReleased ? 1 : 0);
}

void HandleMouse()
{
    ProfileSection section;
    if (!g_IOWindowVisible)
        return;
    if (g_IOMouseHooks.gestures != nullptr)
        g_IOMouseHooks.gestures();
    // Stored before any block runs, so every under-cursor and enter/leave test of this phase uses
    // the same point.
    g_World->PointerRoomPosition(0, &g_MouseRoomX, &g_MouseRoomY);
    // The newer format runs press events before held ones and the older runs held first; releases,
    // enter/leave and the wheel follow in both.
    if (g_World->NewerFormat()) {
        PressedBlock();
        HeldBlock();
    } else {
        HeldBlock();
        PressedBlock();
    }
    ReleasedBlock();
    PerformMouseEnterLeave();
    if (IO_WheelUp(0))
        PerformGlobalMouseEvent(60);
    if (IO_WheelDown(0))
        PerformGlobalMouseEvent(61);
}

namespace {

void VisitUpdate(IOInstance inst, void* context)
{
    const PassContext& c = *static_cast<PassContext*>(context);
    IOEventWorld* w = c.world;
    // Once per call: an instance listed for both events is updated once.
    if ((w->Flags(inst) & kSkipFlags) != 0 || w->PassStamp(inst) >= c.pass)
        return;
    // Stamping with this pass makes the second listing skip the instance; the >= test also
    // excludes instances created since the pass was drawn.
    w->SetPassStamp(inst, c.pass);
    const uint16_t now = w->ContainsPoint(inst, g_MouseRoomX, g_MouseRoomY) ? 1 : 2;
    const uint16_t old = w->MouseOver(inst);
    // An instance that was outside (2) and is now inside (1) gets (2 XOR 1) << 2 | 1 = 13, with
    // bits 0 and 2 set; staying inside gives 1.
    w->SetMouseOver(inst, uint16_t((((old & 3) ^ now) << 2) | now));
}

void VisitEnterLeave(IOInstance inst, void* context)
{
    const PassContext& c = *static_cast<PassContext*>(context);
    if (!Visitable(c.world, inst, c.pass))
        return;
    const uint16_t word = c.world->MouseOver(inst);
    // Enter (subtype 10) needs inside and changed, mask 5; leave needs outside and changed, mask
    // 0xA. For example, old 1 and now 2 give 14, which passes 0xA.
    const uint16_t want = c.subtype == 10 ? 5 : 0xA;
    if ((word & want) == want)
        c.world->Perform(inst, kEvMouse, c.subtype);
}

}  // namespace

void PerformMouseEnterLeave()
{
    // Both update walks finish before any event runs, so the enter and leave walks read a settled
    // word; each of those walks draws its own pass number.
    PassContext update{g_World, g_World->NextEventPass(), kEvMouse, 10, false};
    g_World->ForEachListed(kEvMouse, 10, VisitUpdate, &update);
    g_World->ForEachListed(kEvMouse, 11, VisitUpdate, &update);

    PassContext enter{g_World, g_World->NextEventPass(), kEvMouse, 10, false};
    g_World->ForEachListed(kEvMouse, 10, VisitEnterLeave, &enter);
    PassContext leave{g_World, g_World->NextEventPass(), kEvMouse, 11, false};
    g_World->ForEachListed(kEvMouse, 11, VisitEnterLeave, &leave);
}

// ---- the in-tree world ---------------------------------------------------------------------

int IORecordingWorld::AddObject()
{
    return objectCount_ < kMaxObjects ? objectCount_++ : -1;
}

void IORecordingWorld::ListEvent(int object, int type, int subtype)
{
    // Out-of-range objects and full lists are ignored; a duplicate pair is stored again, but
    // ForEachListed still visits each instance once per object.
    if (object < 0 || object >= objectCount_ || objects_[object].listedCount >= kMaxListed)
        return;
    objects_[object].listed[objects_[object].listedCount++] = Listed{type, subtype};
}

int IORecordingWorld::AddInstance(int object, int left, int top, int right, int bottom)
{
    if (object < 0 || object >= objectCount_ || instanceCount_ >= kMaxInstances)
        return -1;
    Instance& i = instances_[instanceCount_];
    // Reset so the mouse-over word starts at 2 and flags at 0 for each new instance.
    i = Instance{};
    i.object = object;
    i.left = left, i.top = top, i.right = right, i.bottom = bottom;
    i.stamp = pass_;  // the counter value at its creation
    return instanceCount_++;
}

void IORecordingWorld::SetInstanceFlags(int instance, uint32_t flags)
{
    if (instance >= 0 && instance < instanceCount_)
        instances_[instance].flags = flags;
}

void IORecordingWorld::ForEachListed(int type, int subtype, void (*visit)(IOInstance, void*), void* context)
{
    // Visits objects in creation order and, within each object, instances by index.
    for (int o = 0; o < objectCount_; ++o) {
        bool listed = false;
        for (int e = 0; e < objects_[o].listedCount; ++e)
            listed = listed || (objects_[o].listed[e].type == type && objects_[o].listed[e].subtype == subtype);
        if (!listed)
            continue;
        // Instances made by an event of this walk are in the array too; the
        // pass stamp keeps them out.
        for (int i = 0; i < instanceCount_; ++i)
            if (instances_[i].object == o)
                visit(&instances_[i], context);
    }
}

uint32_t IORecordingWorld::Flags(IOInstance instance) { return static_cast<Instance*>(instance)->flags; }
int64_t IORecordingWorld::PassStamp(IOInstance instance) { return static_cast<Instance*>(instance)->stamp; }
void IORecordingWorld::SetPassStamp(IOInstance instance, int64_t stamp) { static_cast<Instance*>(instance)->stamp = stamp; }
uint16_t IORecordingWorld::MouseOver(IOInstance instance) { return static_cast<Instance*>(instance)->mouseOver; }
void IORecordingWorld::SetMouseOver(IOInstance instance, uint16_t word) { static_cast<Instance*>(instance)->mouseOver = word; }

bool IORecordingWorld::ContainsPoint(IOInstance instance, int x, int y)
{
    const Instance& i = *static_cast<Instance*>(instance);
    // Half-open: the rectangle 0,0,10,10 holds (9,9) but not (10,5).
    return i.left <= x && x < i.right && i.top <= y && y < i.bottom;
}

void IORecordingWorld::Perform(IOInstance instance, int type, int subtype)
{
    const Event e{IndexOf(instance), type, subtype};
    // Events past kMaxEvents are not recorded, but onPerform still runs.
    if (eventCount_ < kMaxEvents)
        events_[eventCount_++] = e;
    if (onPerform != nullptr)
        onPerform(this, e);
}

// The device number is ignored; the result is whatever pointerX and pointerY hold.
void IORecordingWorld::PointerRoomPosition(int device, int* x, int* y)
{
    *x = pointerX;
    *y = pointerY;
}
