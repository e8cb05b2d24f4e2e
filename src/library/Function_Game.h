// The game family of built-ins (Function_Game.cpp: rooms, game end and
// restart, save and load, sleeping) and the Function_Misc family's event,
// alarm, game-speed, external-call and debugging built-ins
// (Function_Misc_Events.cpp, Function_Misc_Debug.cpp), with what they need of
// the layers around them.
//
// Invariants:
// - room changes are never made inside a call: the built-ins only set the
//   pending change (NewRoomCode) through the world's room commands, and the
//   frame tick applies it after the step;
// - a load is never applied inside a call: it is queued and applied at the
//   start of the next step;
// - the external-call names exist only when the game allows external calls,
//   and native code comes only from the game's bundle (the extension layer's
//   loader enforces that).
//
// The library cannot see the shell: the shell fills LibraryShellHooks at
// start-up (its "Game.." registration row), before the families register.
// Main thread only.
#pragma once

#include <cstdint>

struct GameSpeedTimer;

// ---- what the shell lends the library -------------------------------------------------------

struct LibraryShellHooks {
    // The game-speed clock of the frame pacing. Null: the speed built-ins
    // act on a clock of their own that nothing paces by.
    GameSpeedTimer* gameSpeed = nullptr;
    // The timing overlay's flag word (bit 2: the timing bars). Null: none.
    uint32_t* overlayFlags = nullptr;
    // Whether the game may bind native functions by name ("-steam" and the
    // header's window-flag bit 0x1000 forbid it). Null: allowed.
    bool (*externalCallsAllowed)() = nullptr;
    // "-ext": external_call calls nothing. Null: calls go through.
    bool (*externalCallsOff)() = nullptr;
    // The header byte that switches the debugger off. Null: not off.
    bool (*debuggerOff)() = nullptr;
};
extern LibraryShellHooks g_LibraryShellHooks;

// ---- the debugger (seam until the debugger exists) -------------------------------------------

// The debugger's status-message list and its notices. Every hook may be null:
// with no debugger connected nothing is recorded and nobody is told.
struct LibraryDebuggerHooks {
    bool (*connected)() = nullptr;
    // Adds a status message (at most 511 bytes of text) of that kind.
    void (*addMessage)(int32_t kind, const char* text) = nullptr;
    // Tells the debugger what happened ("Game restarted", "Load game").
    void (*notify)(const char* what) = nullptr;
};
extern LibraryDebuggerHooks g_LibraryDebuggerHooks;
bool Debug_IsConnected();
void Debug_AddMessage(int32_t kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Debug_Notify(const char* what);

// ---- resource counts ------------------------------------------------------------------------

// The tables debug_event("ResourceCounts") reports, in its order.
enum ResourceTable : int32_t {
    RESOURCE_DS_LIST,
    RESOURCE_DS_MAP,
    RESOURCE_DS_QUEUE,
    RESOURCE_DS_GRID,
    RESOURCE_DS_PRIORITY,
    RESOURCE_DS_STACK,
    RESOURCE_MP_GRID,
    RESOURCE_BUFFER,
    RESOURCE_SURFACE,
    RESOURCE_AUDIO_EMITTER,
    RESOURCE_PART_SYSTEM,
    RESOURCE_PART_EMITTER,
    RESOURCE_PART_TYPE,
    RESOURCE_TIME_SOURCE,
    RESOURCE_SPRITE,
    RESOURCE_PATH,
    RESOURCE_FONT,
    RESOURCE_ROOM,
    RESOURCE_TIMELINE,
    RESOURCE_TABLE_COUNT
};

// Items in use; highest index in use (-1 when none); the table's allocated
// size.
struct ResourceCount {
    int32_t count = 0;
    int32_t maxIndex = -1;
    int32_t allocated = 0;
};
using ResourceCountFunction = ResourceCount (*)();

// Each module that owns a counted table registers its counting function (the
// library registers those of the modules below it; the shell's rows register
// the others once they exist). A table without one counts 0.
void ResourceCounts_Register(ResourceTable table, ResourceCountFunction function);
ResourceCount ResourceCounts_Get(ResourceTable table);
// Registers the counting functions of the tables built so far (containers,
// motion-planning grids, paths, rooms, timelines, time sources).
void ResourceCounts_RegisterBuilt();

// ---- game state of the built-ins ------------------------------------------------------------

// The game-end status: 0 at start, set by game_end(status) and printed by
// every game_end.
extern int32_t g_GameEndStatus;

// The interpreter's instruction-trace switch (debug_event "VMTraceOn" and
// "VMTraceOff"); nothing traces instructions yet.
extern bool g_VMInstructionTrace;

// ---- registration ----------------------------------------------------------------------------

// The game family: the motion, planning, collision and instance names come
// first, then the room and game names, then the geometry names.
void RegisterGameBuiltins();
// move_random .. path_end, the family's first names.
void RegisterMotionBuiltins();
// mp_linear_step .. mp_grid_to_ds_grid, after the motion names.
void RegisterPlanningBuiltins();
// collision_point .. collision_line_list, before the instance names.
void RegisterCollisionBuiltins();
// point_in_rectangle .. rectangle_in_circle, the family's last names.
void RegisterGeometryBuiltins();

// The Function_Misc groups of this header, entered by RegisterMiscBuiltins
// at their places in the family's order.
void RegisterMiscEventBuiltins();     // event_inherited .. event_perform_object
void RegisterMiscExternalBuiltins();  // external_define, external_call, external_free
void RegisterMiscDebugBuiltins();     // show_debug_message .. debug_get_callstack
void RegisterGifBuiltins();           // gif_open .. gif_save_buffer (newer format only)
void RegisterMiscAlarmBuiltins();     // alarm_set, alarm_get
void RegisterMiscSpeedBuiltins();     // game_set_speed, game_get_speed
