#include "shell/Run_Frame.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "foundation/Support_Console.h"
#include "foundation/Support_Number.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Hooks.h"
#include "graphics/TexturesM.h"
#include "net/Profiler.h"
#include "shell/Kiln.h"
#include "shell/Gamepad.h"
#include "shell/Run_Async.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"
#include "shell/Run_Room.h"
#include "shell/Runner_Load.h"
#include "vm/Code_Function.h"
#include "vm/VM_Exec.h"
#include "world/Collision_Event.h"
#include "world/Command_Main.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Seams.h"
#include "world/World_Seams.h"
#include "world/World_Step.h"

RunClock g_RunClock;
GameSpeedTimer g_RunGameSpeed;
RunFrameState g_RunFrame;
RunPhaseHooks g_RunPhaseHooks;
bool g_RunDrawEnabled = true;

namespace {

void (*g_frameHook)(RunFrameContext*) = nullptr;
RunFrameContext g_frameContext;
int64_t g_rollbackFrame = 0, g_confirmedFrame = 0;

int64_t Now()
{
    return g_RunClock.now != nullptr ? g_RunClock.now() : Timing_Time();
}

void Sleep(int64_t microseconds)
{
    if (g_RunClock.sleep != nullptr)
        g_RunClock.sleep(microseconds);
    else
        Support_Sleep(microseconds, true);
}

// A marker for the span of one scope.
struct Marker {
    Marker(uint32_t colour, const char* name) { TimingBar_Begin(colour, name); }
    ~Marker() { TimingBar_End(); }
};

// An engine section of the profiler for the span of one scope (only a flag
// test while the profiler is not active this frame).
using Section = VMProfilerSection;

// ---- timing markers --------------------------------------------------------------------------------

struct TimingState {
    TimingMarker markers[TIMING_MAX_MARKERS];
    int32_t count = 0;
    int32_t stack[TIMING_MAX_MARKERS];
    int32_t depth = 0;
    bool begun = false;
    int64_t frameStart = 0;
};
TimingState g_timing;

} // namespace

int32_t TimingBar_Begin(uint32_t colour, const char* name)
{
    if (!g_timing.begun)
        TimingBar_BeginFrame();
    if (g_timing.count >= TIMING_MAX_MARKERS || g_timing.depth >= TIMING_MAX_MARKERS)
        return g_timing.count;
    TimingMarker& m = g_timing.markers[g_timing.count];
    m.start = Timing_Time();
    m.end = 0;
    m.colour = colour;
    m.name = name;
    g_timing.stack[g_timing.depth++] = g_timing.count++;
    return g_timing.depth;
}

void TimingBar_End()
{
    if (g_timing.depth < 1)
        return;
    g_timing.markers[g_timing.stack[--g_timing.depth]].end = Timing_Time();
}

void TimingBar_BeginFrame()
{
    g_timing.depth = 0;
    g_timing.begun = true;
    g_timing.frameStart = Timing_Time();
    g_timing.count = 0;
    // The back end's counters the overlay shows are per frame.
    g_TextureBindCount = 0;
    g_BatchesDrawn = 0;
    TimingBar_Begin(0xFF000080, "Total");
}

const TimingMarker* TimingBar_Markers(int32_t* count)
{
    *count = g_timing.count;
    return g_timing.markers;
}

int32_t TimingBar_Depth()
{
    return g_timing.depth;
}

bool TimingBar_FrameBegun()
{
    return g_timing.begun;
}

int64_t TimingBar_FrameStart()
{
    return g_timing.frameStart;
}

void TimingBar_CloseFrame()
{
    TimingBar_End();
    g_timing.depth = 0;
}

void TimingBar_FinishFrame()
{
    g_timing.begun = false;
}

// ---- the tick --------------------------------------------------------------------------------------

bool Run_Layered()
{
    return Runner_Header().layered;
}

int32_t Run_TargetRate()
{
    if (Run_Layered()) {
        GameSpeed_Tick(&g_RunGameSpeed);
        return g_RunGameSpeed.fps > 0 ? SaturateToInt32(GameSpeed_GetFPS(&g_RunGameSpeed)) : 60;
    }
    if (g_pCurrentRoom == nullptr)
        return 60;
    const int32_t speed = g_pCurrentRoom->StepValues().speed;
    if (speed >= 1)
        return speed;
    g_pCurrentRoom->SetSpeed(1);
    return 1;
}

int64_t Run_ComputeWait(int32_t rate, int64_t elapsed)
{
    float wait = 1000000.0f / static_cast<float>(rate > 0 ? rate : 1) - static_cast<float>(elapsed);
    if (wait < 0)
        wait = 0;
    int64_t micro = static_cast<int64_t>(wait);
    return micro > 1000000 ? 1000000 : micro;
}

void Run_Start()
{
    if (!g_RunFrame.running) {
        g_RunFrame.running = true;
        // Game start: the event lists, the extensions' init functions, the
        // first room. A failed init function leaves the loop unstarted.
        if (!Run_GameStart()) {
            g_RunFrame.running = false;
            return;
        }
    }
    const int64_t now = Now();
    g_RunFrame.waitingForDebugger = false;
    g_RunFrame.frameStart = g_RunFrame.tickStart = g_RunFrame.secondStart = g_RunFrame.stepTime = now;
    g_RunFrame.frameCount = 0;
    g_RunFrame.fps = 0;
    g_RunFrame.realFps = 0;
    g_RunFrame.ticks = 0;
    // The profiler exists while the game runs, unless the header turns the
    // debugging aids off.
    if (Runner_Header().debugOff == 0)
        Profiler_Init(g_KilnSettings.profileDumpFile.c_str(), g_KilnSettings.profileDumpSeconds, Run_Layered(),
                      g_KilnSettings.gameName.c_str(), 6);
    g_pConsole->Output("**********************************.\n");
    g_pConsole->Output("Entering main loop.\n");
    g_pConsole->Output("**********************************.\n");
    // Nothing marks a debugger as expected until the debug server exists, so
    // a game never waits for one that cannot come.
    if (g_RunFrame.debuggerExpected) {
        g_RunFrame.waitingForDebugger = true;
        g_pConsole->Output("...Waiting for debugger to connect...\n");
    }
}

bool Run_HandleRoomChange()
{
    const int32_t code = NewRoomCode;
    if (code == -1)
        return false;
    if (code >= 0) {
        if (g_RunPhaseHooks.switchRoom != nullptr)
            g_RunPhaseHooks.switchRoom(code);
        else
            NewRoomCode = -1;  // no rooms yet: the change has nowhere to go
        return false;
    }
    if (code == -100 || code == -400) {
        g_RunFrame.running = false;
        return true;
    }
    NewRoomCode = -1;
    if (code == -200 && g_RunPhaseHooks.gameRestart != nullptr) {
        g_RunPhaseHooks.gameRestart();
        // The restarted game learns of the pads already present.
        Gamepad_AnnounceConnected();
    }
    else if (code == -300 && g_RunPhaseHooks.loadPendingSave != nullptr)
        g_RunPhaseHooks.loadPendingSave();
    return false;
}

int32_t Run_Frame()
{
    RunFrameState& f = g_RunFrame;
    int64_t now = Now();
    if (f.ticks > 0) {
        const int64_t worked = now - f.frameStart;
        f.realFps = 1000000.0 / static_cast<double>(worked > 0 ? worked : 1);
    }
    if (now < f.frameStart)
        f.frameStart = now;  // the clock went back
    if (g_RunPhaseHooks.timeSourceRoots != nullptr)
        g_RunPhaseHooks.timeSourceRoots(now - f.tickStart);
    f.tickStart = now;

    const int32_t rate = Run_TargetRate();
    int64_t wait = 0;
    if (!Run_Layered() || g_RunGameSpeed.fps > 0)
        wait = Run_ComputeWait(rate, f.tickStart - f.frameStart);
    f.rate = rate;
    f.wait = f.pacing ? wait : 0;
    if (f.pacing) {
        Marker marker(0xff804040, "TimingWait");
        Section section(PROF_ROOM_SPEED_SYNC);
        if (wait > 0) {
            const int64_t left = f.tickStart + wait - Now();
            if (left > 0)
                Sleep(left);
        }
    }

    now = Now();
    f.frameStart = now;
    if (now / 1000000 > f.secondStart / 1000000) {
        f.fps = f.frameCount;
        f.frameCount = 0;
        f.secondStart = now;
    }
    ++f.frameCount;
    ++f.ticks;

    try {
        Profiler_FrameBegin();
        if (g_RunPhaseHooks.audioTick != nullptr) {
            Section s(PROF_SOUND_TICK);
            g_RunPhaseHooks.audioTick();
        }
        if (f.waitingForDebugger) {
            // Paused by the debugger: no step, only its service.
            Profiler_FrameEnd();
            if (g_RunPhaseHooks.debugTick != nullptr)
                g_RunPhaseHooks.debugTick();
            return rate;
        }
        if (f.graphicsReset == 1) {
            if (g_RunPhaseHooks.graphicsReset != nullptr)
                g_RunPhaseHooks.graphicsReset();
            f.graphicsReset = 0;
        } else if (f.graphicsReset > 1) {
            --f.graphicsReset;
        }
        if (g_RunPhaseHooks.beginFrame != nullptr) {
            Section s(PROF_START_FRAME);
            g_RunPhaseHooks.beginFrame();
        }
        const bool profiled = ProfilerEnabled != 0;
        if (profiled)
            Profiler_BeginStep();
        DoAStep();
        if (profiled)
            Profiler_EndStep();
        if (g_RunPhaseHooks.drawVirtualKeys != nullptr)
            g_RunPhaseHooks.drawVirtualKeys();
        f.presented = g_RunDrawEnabled && NewRoomCode < 0;
        if (g_RunPhaseHooks.endFrame != nullptr) {
            Section s(PROF_END_FRAME);
            g_RunPhaseHooks.endFrame(f.presented);
        }
        Profiler_FrameEnd();
        if (Run_HandleRoomChange())
            return rate;
        if (g_RunPhaseHooks.debugTick != nullptr)
            g_RunPhaseHooks.debugTick();
    } catch (VXKSLException& e) {
        ReportUnhandledException(e.value);
    }
    return rate;
}

void Run_PhaseFrameStart(RunFrameContext*)
{
    const int64_t now = Now();
    g_WorldStepElapsed = now - g_RunFrame.stepTime;
    g_RunFrame.stepTime = now;
    { Marker gc(0xffff0000, "Garbage Collector"); }
    if (g_RunPhaseHooks.forceApplyRenderStates != nullptr)
        g_RunPhaseHooks.forceApplyRenderStates();
    // A queued game load would replace the world under a session.
    if (g_frameHook == nullptr && g_RunPhaseHooks.applyQueuedLoad != nullptr)
        g_RunPhaseHooks.applyQueuedLoad();
}

void Run_PhaseIO()
{
    Marker io(0xff00ff00, "IO&Vexel");
    if (g_RunPhaseHooks.inputStartStep != nullptr)
        g_RunPhaseHooks.inputStartStep();
}

void Run_PhaseUpdate(RunFrameContext*) { Run_Update(); }

void Run_PhaseDraw(RunFrameContext*) { Run_Draw(); }

void Run_PhaseCollect(RunFrameContext*)
{
    if (NewRoomCode != -1)
        return;
    Marker gc(0xffff0000, "Garbage Collector");
    if (g_RunPhaseHooks.collect != nullptr)
        g_RunPhaseHooks.collect();
    else
        GC_Collect(-1);
}

void DoAStep()
{
    if (g_frameHook != nullptr) {
        g_frameHook(&g_frameContext);
        return;
    }
    Run_PhaseFrameStart(&g_frameContext);
    Run_PhaseIO();
    Run_PhaseUpdate(&g_frameContext);
    Run_PhaseDraw(&g_frameContext);
    Run_PhaseCollect(&g_frameContext);
}

void Run_Loop()
{
    while (g_RunFrame.running)
        Run_Frame();
    // The code that ended the game is spent: a game that follows in this
    // process starts with nothing pending.
    if (NewRoomCode == -100 || NewRoomCode == -400)
        NewRoomCode = -1;
}

void Run_SetFrameHook(void (*hook)(RunFrameContext*)) { g_frameHook = hook; }
RunFrameContext* Run_GetFrameContext() { return &g_frameContext; }
void Run_SetRollbackFrame(int64_t frame)
{
    // The world compares deferred destroys with it.
    g_rollbackFrame = frame;
    RoomRollback.currentFrame = frame;
}
int64_t Run_GetRollbackFrame() { return g_rollbackFrame; }
void Run_SetConfirmedFrame(int64_t frame)
{
    // Deferred destroys scheduled below it are final.
    g_confirmedFrame = frame;
    RoomRollback.thresholdFrame = frame;
}
int64_t Run_GetConfirmedFrame() { return g_confirmedFrame; }
void Run_SetRollbackActive(bool active) { RoomRollback.active = active; }
bool Run_GetRollbackActive() { return RoomRollback.active; }
void Run_RequestResizePass() { g_RunFrame.resizePass = true; }

// ---- the step phases -------------------------------------------------------------------------------

namespace {

bool g_anyTimeline = false;
bool g_anyPath = false;

void ForEachActive(void (*fn)(CInstance*))
{
    if (g_pCurrentRoom == nullptr)
        return;
    for (CInstance* i = g_pCurrentRoom->ActiveHead(); i != nullptr;) {
        CInstance* next = i->m_pNextInRoom;
        fn(i);
        i = next;
    }
}

void RemoveMarked()
{
    if (g_RunPhaseHooks.removeMarkedInstances != nullptr)
        g_RunPhaseHooks.removeMarkedInstances();
}

void ResizePass()
{
    RemoveMarked();
    ForEachActive([](CInstance* i) { PerformInstanceEvent(i, i, EVENT_DRAW, 65); });
    UpdateActiveLists();
    RemoveMarked();
}

// The plain walk's copy of the current room's active list: while no link of
// any room list has changed since it was taken (and the room is the same),
// it is the list, and the walk goes by it, every instance's line loaded
// independently of the one before. Kept in the list's order (the front half
// taken from the head, the back half from the tail).
struct ActiveListCopy {
    const WorldRoom* room = nullptr;
    uint64_t epoch = 0;
    const CInstance* head = nullptr;
    const CInstance* tail = nullptr;
    std::vector<CInstance*> items;
    std::vector<CInstance*> back;
};
ActiveListCopy g_activeCopy;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CInstance, i_y) == offsetof(CInstance, i_x) + sizeof(float) &&
                  offsetof(CInstance, i_yprevious) == offsetof(CInstance, i_xprevious) + sizeof(float),
              "the plain advance moves both coordinates at once");
#pragma GCC diagnostic pop

// The plain advance over the copy, no instance holding a path or timeline
// record: the previous position and the counted image index, and the union
// of the flags (for the timeline test). The walk is bound by bringing each
// line in and by its own instructions, so it does the least an instance
// (both coordinates in one move, bit for bit; the flags or-ed, not tested),
// two instances a turn, each line asked for well ahead: the lines often
// come from beyond the second-level cache.
[[gnu::noinline]] uint32_t AdvancePlainCopy(CInstance* const* items, size_t n)
{
    constexpr size_t kAhead = 32;
    uint32_t flags0 = 0, flags1 = 0;
    const auto advance = [](CInstance* i, uint32_t& flags) {
        uint64_t position;
        memcpy(&position, &i->i_x, sizeof position);
        memcpy(&i->i_xprevious, &position, sizeof position);
        i->i_imageindex += i->i_imagespeed;
        flags |= i->m_instFlags;
    };
    size_t k = 0;
    for (; k + kAhead + 2 <= n; k += 2) {
        __builtin_prefetch(&items[k + kAhead]->m_pNextInRoom, 1);
        __builtin_prefetch(&items[k + kAhead + 1]->m_pNextInRoom, 1);
        advance(items[k], flags0);
        advance(items[k + 1], flags1);
    }
    for (; k < n; ++k)
        advance(items[k], flags0);
    return flags0 | flags1;
}

void PhaseOne()
{
    g_anyTimeline = false;
    g_anyPath = false;
    if (g_pCurrentRoom != nullptr) {
        // Without sprites (no image counts) in the older format the
        // animation only counts: the common case stays in this loop.
        const bool plain = g_RunPhaseHooks.imageNumber == nullptr && !Run_Layered();
        // The record's pointer lies past the walk line: read only while
        // some instance has one.
        const bool records = Instance_PathTimelineRecords != 0;
        bool anyTimeline = false, anyPath = false;
        const auto advance = [&](CInstance* i) {
            i->i_xprevious = i->i_x;
            i->i_yprevious = i->i_y;
            if (records) {
                if (PathTimelineState* st = i->m_pPathTimeline) {
                    st->pathPositionPrevious = st->pathPosition;
                    anyPath = anyPath || st->pathIndex >= 0;
                }
            }
            if (plain)
                i->i_imageindex += i->i_imagespeed;
            else
                Run_AdvanceAnimation(i);
            anyTimeline = anyTimeline || (i->m_instFlags & IF_TIMELINE_RUNNING) != 0;
        };
        if (plain) {
            // Each instance's writes are its own and nothing else runs, so
            // the order is not seen: the walk goes by the copy of the list
            // when it holds, else takes the list from both ends at once (two
            // independent chains of loads where one would wait on each line
            // in turn) and copies it for the next steps.
            CInstance* front = g_pCurrentRoom->ActiveHead();
            CInstance* back = g_pCurrentRoom->ActiveTail();
            ActiveListCopy& copy = g_activeCopy;
            if (copy.room == g_pCurrentRoom && copy.epoch == g_RoomListEpoch && copy.head == front &&
                copy.tail == back) {
                CInstance* const* const items = copy.items.data();
                const size_t n = copy.items.size();
                if (!records) {
                    anyTimeline = (AdvancePlainCopy(items, n) & IF_TIMELINE_RUNNING) != 0;
                } else {
                    for (size_t k = 0; k < n; ++k) {
                        if (k + 16 < n)
                            __builtin_prefetch(&items[k + 16]->m_pNextInRoom, 1);
                        advance(items[k]);
                    }
                }
            } else {
                copy.items.clear();
                copy.back.clear();
                while (front != nullptr) {
                    CInstance* const next = front->m_pNextInRoom;
                    CInstance* const previous = back->m_pPrevInRoom;
                    advance(front);
                    copy.items.push_back(front);
                    if (front == back)
                        break;
                    advance(back);
                    copy.back.push_back(back);
                    if (next == back)
                        break;
                    front = next;
                    back = previous;
                }
                copy.items.insert(copy.items.end(), copy.back.rbegin(), copy.back.rend());
                copy.room = g_pCurrentRoom;
                copy.epoch = g_RoomListEpoch;
                copy.head = g_pCurrentRoom->ActiveHead();
                copy.tail = g_pCurrentRoom->ActiveTail();
            }
        } else {
            for (CInstance* i = g_pCurrentRoom->ActiveHead(); i != nullptr;) {
                CInstance* next = i->m_pNextInRoom;
                advance(i);
                i = next;
            }
        }
        g_anyTimeline = anyTimeline;
        g_anyPath = anyPath;
    }
    if (g_RunPhaseHooks.roomLayerStep != nullptr)
        g_RunPhaseHooks.roomLayerStep();
}

void Sequences(const char* method)
{
    if (g_RunPhaseHooks.sequenceObjects != nullptr)
        g_RunPhaseHooks.sequenceObjects(method);
}

void Call(void (*hook)())
{
    if (hook != nullptr)
        hook();
}

bool g_physicsRan = false;

} // namespace

void Run_Update()
{
    Marker marker(0xff0000ff, "Update");
    if (g_RunFrame.resizePass) {
        g_RunFrame.resizePass = false;
        ResizePass();
    }
    PhaseOne();
    g_physicsRan = false;
    // Phases 2 to 15; after each the lists are brought up to date and a
    // pending room change ends the step.
    static void (*const kPhases[])() = {
        [] { Sequences("step_begin"); Section s(PROF_HANDLE_STEP); HandleStep(1); },
        [] { Call(g_RunPhaseHooks.networkTick); },
        [] { if (g_anyTimeline) Timeline_StepInstances(); },
        [] { TimeSources_Step(); },
        [] { Section s(PROF_HANDLE_ALARM); HandleAlarm(); },
        [] { Call(g_RunPhaseHooks.keyboard); },
        [] {},  // touch gestures are handled with the mouse
        [] { Call(g_RunPhaseHooks.mouse); },
        [] {
            Call(g_RunPhaseHooks.layerEffectsAndSequences);
            Sequences("step");
            Section s(PROF_HANDLE_STEP);
            HandleStep(0);
        },
        [] {
            Call(g_RunPhaseHooks.sequenceQueuedEvents);
            Section s(PROF_INSTANCE_MOVEMENT);
            g_physicsRan = HandleInstanceMovement(g_anyPath);
        },
        [] { Section s(PROF_HANDLE_OTHER); HandleOther(); },
        [] { Call(g_RunPhaseHooks.async); },
        [] {
            Section s(PROF_HANDLE_COLLISION);
            if (!g_physicsRan)
                g_RunPhaseHooks.collision != nullptr ? g_RunPhaseHooks.collision() : HandleCollision();
        },
        [] { Sequences("step_end"); Section s(PROF_HANDLE_STEP); HandleStep(2); },
    };
    for (auto phase : kPhases) {
        phase();
        Section s(PROF_UPDATE_ACTIVE_LISTS);
        UpdateActiveLists();
        if (NewRoomCode != -1)
            return;
    }
    Section s(PROF_PARTICLES);
    Call(g_RunPhaseHooks.particles);
}

void Run_Draw()
{
    if (NewRoomCode != -1)
        return;
    {
        Marker draw(0xff00ffff, "Draw");
        Call(g_RunPhaseHooks.textureLoads);
        RemoveMarked();
        if (g_RunDrawEnabled) {
            Section s(PROF_DRAW_ROOM);
            Call(g_RunPhaseHooks.drawRoom);
            UpdateActiveLists();
        }
    }
    Marker scroll(0xff008080, "Scroll");
    Call(g_RunPhaseHooks.viewsFollow);
    UpdateActiveLists();
    ++g_RunFrame.drawnFrames;
}

void UpdateActiveLists()
{
    PendingInstanceListsT& p = PendingInstanceLists;
    if (p.activation.count > 0) {
        Call(g_RunPhaseHooks.applyActivationChanges);
        p.activation.Clear();
    }
    if (p.objectChange.count > 0) {
        // Completing a change may queue another; those wait for the next update.
        std::vector<CInstance*> changes(p.objectChange.items, p.objectChange.items + p.objectChange.count);
        p.objectChange.Clear();
        for (CInstance* i : changes) {
            i->CompleteObjectChange();
            i->m_instFlags &= ~IF_CHANGE_PENDING;
        }
    }
    if (p.depthChange.count > 0)
        ActiveLists_ResortDepth();
    Call(g_RunPhaseHooks.particleSystemMoves);
    Call(g_RunPhaseHooks.audioUpdate);
}

void ActiveLists_ResortDepth()
{
    InstancePendingList& list = PendingInstanceLists.depthChange;
    std::vector<CInstance*> items(list.items, list.items + list.count);
    list.Clear();
    for (CInstance* i : items) {
        if (Run_Layered()) {
            if (g_RunPhaseHooks.layerDepthChange != nullptr)
                g_RunPhaseHooks.layerDepthChange(i);
        } else if (g_pCurrentRoom != nullptr && !(i->m_instFlags & IF_DEACTIVATED)) {
            g_pCurrentRoom->ReinsertByDepth(i);
        }
    }
}

bool HandleInstanceMovement(bool anyPath)
{
    if (g_RunPhaseHooks.physicsStep != nullptr) {
        const int32_t rate = Run_Layered() ? SaturateToInt32(GameSpeed_GetFPS(&g_RunGameSpeed))
                                           : (g_pCurrentRoom != nullptr ? g_pCurrentRoom->StepValues().speed : 60);
        if (g_RunPhaseHooks.physicsStep(rate, anyPath))
            return true;
    }
    const uint64_t pass = EventPass_Begin();
    if (g_pCurrentRoom == nullptr)
        return false;
    // A room whose last walk left every instance at rest, with nothing
    // written since that could move one, would be walked for nothing.
    if (g_InstanceQuietRoom == g_pCurrentRoom)
        return false;
    g_InstanceQuietRoom = g_pCurrentRoom;  // a wake during the walk takes it back
    bool allAtRest = true;
    const RunPhaseHooks& h = g_RunPhaseHooks;
    for (CInstance* i = g_pCurrentRoom->ActiveHead(); i != nullptr;) {
        CInstance* next = i->m_pNextInRoom;
        if (h.applyFrictionGravity != nullptr)
            h.applyFrictionGravity(i);
        if (h.updatePath != nullptr && h.updatePath(i) && i->m_creationPass <= pass)
            PerformInstanceEvent(i, i, EVENT_OTHER, 8);
        const float x = i->i_x + i->i_hspeed, y = i->i_y + i->i_vspeed;
        if (h.setPosition != nullptr) {
            h.setPosition(i, x, y);
        } else if (x != i->i_x || y != i->i_y) {
            i->i_x = x;
            i->i_y = y;
            i->m_instFlags |= IF_BBOX_DIRTY;
            CollisionTree_MarkDirty(i);
        }
        // Past the first moving instance the rest of the walk is not read.
        allAtRest = allAtRest && i->AtRest();
        i = next;
    }
    if (!allAtRest)
        Instance_WakeMotion();
    return false;
}

void Run_AdvanceAnimation(CInstance* instance)
{
    const int32_t n = g_RunPhaseHooks.imageNumber != nullptr ? g_RunPhaseHooks.imageNumber(instance) : 0;
    const float i = instance->i_imageindex;
    float next = i + instance->i_imagespeed;
    if (Run_Layered() && n > 0) {
        if (g_RunPhaseHooks.sequenceAnimation != nullptr && g_RunPhaseHooks.sequenceAnimation(instance))
            return;
        float speed = 1;
        int32_t type = 1;
        if (g_RunPhaseHooks.spritePlayback != nullptr)
            g_RunPhaseHooks.spritePlayback(instance, &speed, &type);
        if (type == 1) {
            next = i + instance->i_imagespeed * speed;
        } else {
            const double fps = GameSpeed_GetFPS(&g_RunGameSpeed);
            if (fps == 0)
                return;
            next = i + static_cast<float>(speed / fps) * instance->i_imagespeed;
        }
    }
    instance->i_imageindex = next;
    // Without frames there is nothing to wrap: the index only counts.
    if (n <= 0)
        return;
    if (next >= float(n) || next < 0) {
        instance->i_imageindex = next >= float(n) ? next - float(n) : next + float(n);
        PerformInstanceEvent(instance, instance, EVENT_OTHER, 7);
    }
}

// ---- start-up ------------------------------------------------------------------------------------------

void Run_RegisterStandIns()
{
    // The timing markers of the graphics back end are this module's.
    g_GraphicsOverlayHooks.beginFrame = TimingBar_BeginFrame;
    g_GraphicsOverlayHooks.barBegin = [](uint32_t colour, const char* name) { TimingBar_Begin(colour, name); };
    g_GraphicsOverlayHooks.barEnd = TimingBar_End;
}
