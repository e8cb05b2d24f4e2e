// The touch-gesture recogniser: button 1 of the pointer devices 0..9 (the
// left mouse button of device 0, or any device fed by playback) becomes
// touches, and the touches become tap, double tap, drag, flick, pinch and
// rotate gestures. Every recognised step queues a gesture event (type 13,
// subtypes 0..12; the global form is the subtype + 64) with a ds_map that
// scripts read as event_data.
//
// The pass runs at the start of the mouse phase (g_IOMouseHooks.gestures),
// only for games of the newer format in which some object has a gesture
// event (counted once per game). Instances are reached through the input
// phases' world (IO_GetEventWorld); time, DPI, views and ds_maps through
// g_GestureServices, which tests replace.
//
// Units: times in microseconds, positions in window pixels ("raw"), lengths
// in inches (raw / DPI). Main thread only.
#pragma once

#include <cstdint>

#include "shell/IO_Events.h"

// The thresholds; the built-ins take and return seconds and degrees.
struct GestureSettings {
    int64_t dragTime = 160000;
    float dragDistance = 0.1f;
    float flickSpeed = 2.0f;
    int64_t doubleTapTime = 100000;
    float doubleTapDistance = 0.1f;
    float pinchDistance = 0.1f;
    float pinchAngleTowards = 45.0f;
    float pinchAngleAway = 45.0f;
    float opposedAngle = 45.0f;
    int64_t rotateTime = 160000;
    float rotateAngle = 5.0f;
    bool tapCount = true;
};
extern GestureSettings g_GestureSettings;

// What the recogniser needs beyond the input state and the event world.
struct GestureServices {
    int64_t (*now)();  // microseconds
    double (*dpiX)();
    double (*dpiY)();
    // The topmost view under a window position, -1 when none.
    int (*viewAt)(int wx, int wy);
    // A window position in the room through a view (-1: the view under it).
    void (*toRoom)(int view, int wx, int wy, int* roomX, int* roomY);
    void (*toGui)(float wx, float wy, float* guiX, float* guiY);
    // Instance ids, so that lists kept across steps never hold a freed instance.
    int32_t (*instanceId)(IOInstance instance);
    IOInstance (*findInstance)(int32_t id);  // null when gone
    bool (*hasEvent)(IOInstance instance, int type, int subtype);
    // Some object is listed for a gesture event.
    bool (*anyListens)();
    int32_t (*newMap)();
    void (*mapAdd)(int32_t map, const char* key, double value);
    void (*freeMap)(int32_t map);
};
extern GestureServices g_GestureServices;
// The runner's services (the world, views, ds_maps and the system clock).
extern const GestureServices kGestureRunnerServices;

void Gestures_Process();
// Deletes every touch, gesture and queued event with its map; the next game
// counts its listeners again.
void Gestures_Shutdown();
bool Gestures_AnyObjectListens();
// The map of the gesture event being dispatched, -1 outside one.
int32_t Gestures_EventData();
// Installs the pass in the mouse phase.
void Gestures_Install();
// The 22 gesture_* setting built-ins (the last names of the interaction
// family, newer format).
void RegisterGestureBuiltins();
