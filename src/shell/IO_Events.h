// The keyboard and mouse phases of a step: the step copy of the input state
// (IO_Main) turned into keyboard (5), key-press (9), key-release (10) and
// mouse (6) events of the instances' objects.
//
// The instances live in the world. This unit decides which events run, on
// which instances and in which order, and reaches the world through
// IOEventWorld, which the world installs at start-up (IO_SetEventWorld).
// Until it does, the installed world has no instances and every phase raises
// nothing; IORecordingWorld is the in-tree world the tests use and the form a
// world adaptor follows.
//
// Event passes: every walk over instances takes the world's current pass
// number n and advances it; an instance is visited only when it is not marked
// for deletion (0x1), not deactivated (0x2), not awaiting deferred
// destruction (0x100000), and its pass stamp is not above n, so instances
// created during a pass are skipped by it.
//
// Mouse-over word of an instance: bits 0-1 the current state (1 inside, 2
// outside), bits 2-3 the previous state XOR the current one. It starts at 2.
//
// Main thread only.
#pragma once

#include <cstdint>

using IOInstance = void*;

// What the keyboard and mouse phases need of the world.
struct IOEventWorld {
    virtual ~IOEventWorld() = default;
    // The current pass number; the counter advances by one.
    virtual int64_t NextEventPass() = 0;
    // Calls visit for every instance of every object listed for the event
    // (type, subtype), in the world's list order. Filtering is done by the caller.
    virtual void ForEachListed(int type, int subtype, void (*visit)(IOInstance, void*), void* context) = 0;
    virtual uint32_t Flags(IOInstance instance) = 0;
    virtual int64_t PassStamp(IOInstance instance) = 0;
    virtual void SetPassStamp(IOInstance instance, int64_t stamp) = 0;
    virtual uint16_t MouseOver(IOInstance instance) = 0;
    virtual void SetMouseOver(IOInstance instance, uint16_t word) = 0;
    // The instance's shape contains the room point (the precise point test).
    virtual bool ContainsPoint(IOInstance instance, int x, int y) = 0;
    // Runs the event with self and other both the instance.
    virtual void Perform(IOInstance instance, int type, int subtype) = 0;
    // The pointer's room position of a device (the view mapping).
    virtual void PointerRoomPosition(int device, int* x, int* y) = 0;
    // The header's layer-model flag: the newer data format.
    virtual bool NewerFormat() = 0;
};

// Installs the world (null: the empty world). The world outlives its use.
void IO_SetEventWorld(IOEventWorld* world);
IOEventWorld* IO_GetEventWorld();

// Hooks of the mouse phase: the profiler section and the gesture recogniser.
struct IOMouseHooks {
    void (*profileBegin)(const char* name, int category) = nullptr;
    void (*profileEnd)() = nullptr;
    void (*gestures)() = nullptr;
};
extern IOMouseHooks g_IOMouseHooks;
// The window-visible flag: starts true, and this platform never clears it.
extern bool g_IOWindowVisible;

void HandleKeyboard();
void HandleMouse();

void PerformKeyboardEvent(int subtype);
void PerformKeyPressEvent(int subtype);
void PerformKeyReleaseEvent(int subtype);
void PerformGlobalMouseEvent(int subtype);
void PerformMouseEventUnderCursor(int subtype);
void PerformMouseEnterLeave();

// ---- the in-tree world ---------------------------------------------------------------------

// A small world of objects and instances that records every event it runs,
// in order: the stand-in of the tests and the model of a world adaptor.
// Instances are rectangles [left, right) × [top, bottom) in room pixels.
class IORecordingWorld final : public IOEventWorld {
public:
    struct Event {
        int instance;  // index of the instance in this world
        int type, subtype;
    };
    static constexpr int kMaxObjects = 16, kMaxInstances = 64, kMaxEvents = 4096, kMaxListed = 64;

    // Makes an object; returns its index.
    int AddObject();
    // The object has (type, subtype): it is listed for that event.
    void ListEvent(int object, int type, int subtype);
    // Makes an instance of the object with that rectangle, stamped with the
    // current pass; returns its index.
    int AddInstance(int object, int left, int top, int right, int bottom);
    void SetInstanceFlags(int instance, uint32_t flags);
    // Runs when an event is performed (after it is recorded), e.g. to create instances.
    void (*onPerform)(IORecordingWorld* world, const Event& event) = nullptr;
    int pointerX = 0, pointerY = 0;
    bool newerFormat = true;

    int EventCount() const { return eventCount_; }
    const Event& EventAt(int i) const { return events_[i]; }
    void ClearEvents() { eventCount_ = 0; }

    int64_t NextEventPass() override { return pass_++; }
    void ForEachListed(int type, int subtype, void (*visit)(IOInstance, void*), void* context) override;
    uint32_t Flags(IOInstance instance) override;
    int64_t PassStamp(IOInstance instance) override;
    void SetPassStamp(IOInstance instance, int64_t stamp) override;
    uint16_t MouseOver(IOInstance instance) override;
    void SetMouseOver(IOInstance instance, uint16_t word) override;
    bool ContainsPoint(IOInstance instance, int x, int y) override;
    void Perform(IOInstance instance, int type, int subtype) override;
    void PointerRoomPosition(int device, int* x, int* y) override;
    bool NewerFormat() override { return newerFormat; }

private:
    struct Listed {
        int type, subtype;
    };
    struct Object {
        Listed listed[kMaxListed];
        int listedCount = 0;
    };
    struct Instance {
        int object = 0;
        int left = 0, top = 0, right = 0, bottom = 0;
        uint32_t flags = 0;
        int64_t stamp = 0;
        uint16_t mouseOver = 2;
    };
    int IndexOf(IOInstance instance) const { return int(static_cast<Instance*>(instance) - instances_); }

    Object objects_[kMaxObjects];
    int objectCount_ = 0;
    Instance instances_[kMaxInstances];
    int instanceCount_ = 0;
    Event events_[kMaxEvents];
    int eventCount_ = 0;
    int64_t pass_ = 1;
};
