// The frame tick and its pacing, the step and its phases.
//
// Run_Frame is one game frame: it advances the clocks, waits until the frame
// is due (the wait counts from the end of the previous wait, so the time the
// step took counts against the frame), then runs the audio tick, begins the
// graphics frame, runs one step (DoAStep: the update phases of Run_Update,
// then Run_Draw), ends the graphics frame (presenting it only while no room
// change is pending), applies NewRoomCode and services the debugger.
//
// Every call the tick and the phases make into a module that is built later
// or lives elsewhere (graphics, audio, input, the debugger, rooms, sprites,
// sequences, particles, collisions, physics, the network, the asynchronous
// phase) goes through RunPhaseHooks; a null hook is a module not built yet
// and does nothing. The clock and the sleep are injectable (RunClock), so
// pacing is testable without waiting.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "foundation/Support_Timing.h"

class CInstance;

// ---- the clock -------------------------------------------------------------------------------------

struct RunClock {
    int64_t (*now)() = nullptr;              // microseconds; default Timing_Time
    void (*sleep)(int64_t microseconds) = nullptr;  // default Support_Sleep in precise mode
};
extern RunClock g_RunClock;

// The game-speed clock of the layered format (the header's game speed).
extern GameSpeedTimer g_RunGameSpeed;

// ---- the tick's state ------------------------------------------------------------------------------

struct RunFrameState {
    int64_t tickStart = 0;     // start of the previous tick
    int64_t frameStart = 0;    // when the previous wait ended
    int64_t stepTime = 0;      // start of the previous step
    int64_t secondStart = 0;   // frames-per-second counter
    int32_t frameCount = 0;
    int32_t fps = 0;           // the last full second's count
    // 1,000,000 / the microseconds the previous frame worked (from the end
    // of its wait to the start of this tick): the rate the frames could run
    // at without pacing (fps_real); 0 before a frame has run.
    double realFps = 0;
    bool pacing = true;        // off: the tick never waits
    bool running = false;
    bool waitingForDebugger = false;
    bool debuggerExpected = false;  // only the debug server marks it
    int32_t graphicsReset = 0; // 1: a graphics reset runs at the next tick
    bool resizePass = false;   // the next Run_Update opens with the window-resize pass
    // Observed values of the last tick.
    int32_t rate = 60;
    int64_t wait = 0;
    bool presented = false;
    int64_t ticks = 0;
    int64_t drawnFrames = 0;
};
extern RunFrameState g_RunFrame;

// ---- the phases' interfaces ---------------------------------------------------------------------

// A null member: the module is not built yet and the call does nothing (a
// query answers the value noted).
struct RunPhaseHooks {
    // Frame: graphics begin/end (present: show the frame), the graphics
    // reset, the audio tick, the debugger tick, the input's virtual keys.
    void (*beginFrame)() = nullptr;
    void (*endFrame)(bool present) = nullptr;
    void (*graphicsReset)() = nullptr;
    void (*audioTick)() = nullptr;
    void (*debugTick)() = nullptr;
    void (*drawVirtualKeys)() = nullptr;
    // The game and real-time roots of the time sources advance by the
    // microseconds between two ticks.
    void (*timeSourceRoots)(int64_t microseconds) = nullptr;
    // Room changes: go to a room, restart the game, load the pending save.
    void (*switchRoom)(int32_t room) = nullptr;
    void (*gameRestart)() = nullptr;
    void (*loadPendingSave)() = nullptr;
    // Step start: render-state re-apply, a queued game load, the input step.
    void (*forceApplyRenderStates)() = nullptr;
    void (*applyQueuedLoad)() = nullptr;
    void (*inputStartStep)() = nullptr;
    // Update phases.
    void (*roomLayerStep)() = nullptr;               // phase 1's layer work
    void (*sequenceObjects)(const char* method) = nullptr;  // "step_begin", "step", "step_end"
    void (*networkTick)() = nullptr;                 // phase 3
    void (*keyboard)() = nullptr;                    // phase 7
    void (*mouse)() = nullptr;                       // phase 9
    void (*layerEffectsAndSequences)() = nullptr;    // phase 10 before the step event
    void (*sequenceQueuedEvents)() = nullptr;        // phase 11 before motion
    // The room's physics world: steps it and answers true when it exists.
    bool (*physicsStep)(int32_t rate, bool anyPath) = nullptr;
    void (*applyFrictionGravity)(CInstance* instance) = nullptr;
    // Advances the instance along its path; true at the path's end.
    bool (*updatePath)(CInstance* instance) = nullptr;
    // CInstance::SetPosition (collision tree upkeep). Default: sets x, y
    // and queues the instance for the collision tree.
    void (*setPosition)(CInstance* instance, float x, float y) = nullptr;
    void (*async)() = nullptr;                       // phase 13
    void (*collision)() = nullptr;                   // phase 14 (default: HandleCollision)
    void (*particles)() = nullptr;                   // phase 16
    // Sprites: the image count of the instance's sprite (0: none), its
    // playback speed and speed type (1 frames per game frame), and the
    // sequence-backed animation (true when it handled the instance).
    int32_t (*imageNumber)(CInstance* instance) = nullptr;
    bool (*spritePlayback)(CInstance* instance, float* speed, int32_t* speedType) = nullptr;
    bool (*sequenceAnimation)(CInstance* instance) = nullptr;
    // Drawing.
    void (*textureLoads)() = nullptr;
    void (*removeMarkedInstances)() = nullptr;
    void (*drawRoom)() = nullptr;
    void (*viewsFollow)() = nullptr;
    // UpdateActiveLists: activation changes, particle-system moves, the
    // audio engine's update, the layered format's depth follow-up.
    void (*applyActivationChanges)() = nullptr;
    void (*particleSystemMoves)() = nullptr;
    void (*audioUpdate)() = nullptr;
    void (*layerDepthChange)(CInstance* instance) = nullptr;
    // The collector's step (GC_Collect(-1) by default).
    void (*collect)() = nullptr;
};
extern RunPhaseHooks g_RunPhaseHooks;

// Whether drawing is on (draw_enable_drawevent, default on).
extern bool g_RunDrawEnabled;
// Whether the header selects the layered format.
bool Run_Layered();

// ---- the tick --------------------------------------------------------------------------------------

// Starts the loop: the running flag and game start, the clocks set to now,
// the banner lines, and the waiting-for-debugger flag only when the debug
// server marked a debugger as expected.
void Run_Start();
// One frame; answers the target rate.
int32_t Run_Frame();
// One step: the frame hook when installed, else the phases in order.
void DoAStep();
// The phases of one step, which a frame hook calls as it needs them: the
// frame's time accounting and render-state refresh (a queued game load only
// without a hook), the input update, the update phases, drawing, and one
// collection step (none while a room change is pending).
struct RunFrameContext;
void Run_PhaseFrameStart(RunFrameContext* context);
void Run_PhaseIO();
void Run_PhaseUpdate(RunFrameContext* context);
void Run_PhaseDraw(RunFrameContext* context);
void Run_PhaseCollect(RunFrameContext* context);
// Applies NewRoomCode; true when the game ends (-100, -400).
bool Run_HandleRoomChange();
// The target rate of the next tick: the game-speed clock (layered) or the
// room's speed (older; a speed below 1 becomes 1 in the room).
int32_t Run_TargetRate();
// The wait of a tick: 1,000,000 / rate - elapsed in single precision,
// clamped to [0, 1,000,000].
int64_t Run_ComputeWait(int32_t rate, int64_t elapsed);

// The frame hook (rollback) and its small values.
struct RunFrameContext {
    int64_t frame = 0;
};
void Run_SetFrameHook(void (*hook)(RunFrameContext* context));
RunFrameContext* Run_GetFrameContext();
void Run_SetRollbackFrame(int64_t frame);
int64_t Run_GetRollbackFrame();
// The session's confirmed frame (deferred destroys below it are carried out).
void Run_SetConfirmedFrame(int64_t frame);
int64_t Run_GetConfirmedFrame();
void Run_SetRollbackActive(bool active);
bool Run_GetRollbackActive();

// Asks the next Run_Update to open with the window-resize pass (the window
// layer calls it when the window's size changes).
void Run_RequestResizePass();

// The headless event loop: frame ticks while the game runs.
void Run_Loop();

// ---- the step phases -------------------------------------------------------------------------------

void Run_Update();
void Run_Draw();
void UpdateActiveLists();
void ActiveLists_ResortDepth();
bool HandleInstanceMovement(bool anyPath);
void Run_AdvanceAnimation(CInstance* instance);

// ---- timing markers --------------------------------------------------------------------------------

struct TimingMarker {
    int64_t start = 0;
    int64_t end = 0;
    uint32_t colour = 0;
    const char* name = nullptr;
};
constexpr int32_t TIMING_MAX_MARKERS = 1024;
int32_t TimingBar_Begin(uint32_t colour, const char* name);
void TimingBar_End();
void TimingBar_BeginFrame();
// The markers of the current frame and the open depth (the overlay reads them).
const TimingMarker* TimingBar_Markers(int32_t* count);
int32_t TimingBar_Depth();
// The frame's bookkeeping for the overlay: whether a frame has begun and
// when; closing it (the innermost open marker ends, the others keep no end,
// the depth is 0); finishing it (the next marker begins a new frame).
bool TimingBar_FrameBegun();
int64_t TimingBar_FrameStart();
void TimingBar_CloseFrame();
void TimingBar_FinishFrame();

// The frame tick's part of the start-up registration: the graphics back
// end's timing-marker hooks. (The room and game built-ins it once stood in
// for are the game family's.)
void Run_RegisterStandIns();
