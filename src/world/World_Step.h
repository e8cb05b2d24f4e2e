// The per-step event handlers: step, alarm and "other" events (outside room,
// intersect boundary, outside view, boundary view), instance timelines and
// the per-step tick of the time sources. The step phases of the shell call
// them in their order.
//
// Each handler walks only the objects that have its event (their order in
// Object_EventList), each object's own instance list from its head, reading
// the next link before the event runs. Every pass takes a new value of
// EventPassCounter: an instance made during the pass (its creation stamp is
// newer) is skipped, as is one marked, deactivated or waiting for a deferred
// destroy (IF_EXCLUDED).
//
// What the handlers need of the room (its size and views), sprites (whether
// one exists, the bounding box), cameras and time sources lives in modules
// built later or higher up; WorldStepHooks reaches them, and WorldStepRoom is
// the room's part the current room provides (WorldRoom::StepValues). Main
// thread only.
#pragma once

#include <cstdint>

class CInstance;

// One view of the current room as the "other" events read it.
struct WorldStepView {
    bool visible = false;
    float x = 0, y = 0, width = 0, height = 0;
    float angle = 0;          // degrees
    int32_t cameraId = -1;    // the layered format's camera
};

// The room values the handlers and the step phases read.
struct WorldStepRoom {
    int32_t width = 1024, height = 768;
    int32_t speed = 60;       // the older format's frames per second
    bool viewsEnabled = false;
    WorldStepView views[8];
};

struct WorldStepHooksT {
    // Whether the sprite exists. Default: no sprite exists.
    bool (*spriteExists)(int32_t sprite) = nullptr;
    // Recomputes the instance's bounding box (i_bbox, clears IF_BBOX_DIRTY).
    // Default: the box is left as it is.
    void (*computeBoundingBox)(CInstance* instance) = nullptr;
    // The layered format's camera of an id: its inverse view-projection
    // matrix (row vectors, 16 floats), rebuilt first when it must be. False
    // when no camera has the id. Default: no camera exists.
    bool (*cameraInverseViewProjection)(int32_t cameraId, float* matrix) = nullptr;
    // The time sources' step, the one entry point the time-source module
    // installs for its step phase: the pending ticks of the first and second
    // roots are handed to their children, the third root ticks by the
    // microseconds between the starts of the previous step and this one,
    // then the three expiry passes. The first, second and third roots here
    // are the time-source module's roots 0, 2 and 1. Default: no time source
    // exists.
    void (*timeSourcesStep)(int64_t stepMicroseconds) = nullptr;
};
extern WorldStepHooksT WorldStepHooks;

// Whether the data file uses the layered format (cameras instead of the
// room's view fields). The loader sets it.
extern bool g_WorldLayeredFormat;
// The microseconds between the starts of the previous step and this one
// (the frame tick sets it at the start of each step).
extern int64_t g_WorldStepElapsed;

// Takes a new pass: answers the old value and stores old + 1.
uint64_t EventPass_Begin();

// Raises (3, kind): 0 step, 1 begin step, 2 end step.
void HandleStep(int32_t kind);
// The other event of the subtype on every instance whose object has it and
// that existed before this pass (asynchronous and broadcast events).
void HandleOtherEventOnListed(int32_t subtype);
// Counts the 12 alarms down and raises (2, n) on reaching 0.
void HandleAlarm();
// The "other" events of the room's boundary and views.
void HandleOther();
// Advances every running instance timeline and runs the moments passed.
void Timeline_StepInstances();
// Whether some active instance has its timeline running.
bool Timeline_AnyRunning();
// The time sources' per-step tick (g_WorldStepElapsed for the third root).
void TimeSources_Step();

// The working record of one view built by HandleOther (exposed for tests).
struct WorldViewRecord {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    float marker = 0;
    float p[4][2] = {};
    float e[4][2] = {};
};
// Builds the record of view v of the room; false when the view takes no part.
bool World_BuildViewRecord(const WorldStepRoom& room, int32_t v, WorldViewRecord* record);
