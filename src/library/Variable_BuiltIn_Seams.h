// Seams of the built-in variable table: the rows whose engine state lives in
// parts of the runner that are not built yet (instances, rooms, views, input,
// frame timing, the header's texts, the platform, rollback) are registered at
// their fixed ids now and reach that state through one interface per owner.
//
// Each owner starts with an in-tree stand-in that answers the row's neutral
// value: what the row reads when its state does not exist (no instance, no
// current room, no physics object, no session: -1, 0, undefined or "" as the
// row says) and a setter that accepts the value and changes nothing. The
// owner's unit replaces the stand-in at start-up with
// BuiltinVariables_SetState, keyed by the same row ids.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "script/Code_Value.h"

class VXObjectBase;
struct GameSpeedTimer;

enum class BuiltinRowOwner : int32_t {
    // ids 0-90: the fields of an instance, its path-and-timeline record, its
    // physics object, layer and sequence; also display_aa, delta_time and the
    // event data maps, which read the same whatever the instance.
    Instance = 0,
    // room, transitions, score, lives, health and their captions and show
    // flags, the current room's fields, backgrounds and instance list, the
    // cursor sprite, the running event and the last error.
    Room,
    // the eight views, the view being drawn, the mouse in room coordinates,
    // the application surface and the font texture page size.
    View,
    // mouse buttons and the keyboard state.
    Input,
    // fps, fps_real, current_time and the current date rows (the frame
    // tick's state).
    Timing,
    // debug_mode, game_id, the game's names and the directory texts (the
    // loader's header and the file areas).
    Header,
    // ids 209-214: os_type, os_device, os_version, os_browser, browser_width,
    // browser_height.
    Platform,
    // ids 215-220: the rollback session's variables.
    Rollback,
    Count
};

// One owner's rows. self is the instance the access names: an instance for
// the per-instance rows reached through a variable access, null for the push
// of a built-in by id; the global rows ignore it. index is the access's array
// index (0x80000000: none).
class IBuiltinVariableState {
public:
    virtual ~IBuiltinVariableState() = default;
    // Fills the whole out value of row id; false when the read failed.
    virtual bool Get(int32_t id, VXObjectBase* self, int32_t index, RValue* out) = 0;
    // Stores through row id (only rows with a setter are asked); false after
    // the owner raised its own error.
    virtual bool Set(int32_t id, VXObjectBase* self, int32_t index, const RValue* value) = 0;
};

// Installs an owner's state; null puts the stand-in back.
void BuiltinVariables_SetState(BuiltinRowOwner owner, IBuiltinVariableState* state);
IBuiltinVariableState& BuiltinVariables_State(BuiltinRowOwner owner);
// Whether the owner answers through its stand-in.
bool BuiltinVariables_IsStandIn(BuiltinRowOwner owner);

// The stand-ins' answer for a row: its neutral value.
void BuiltinVariables_NeutralValue(int32_t id, RValue* out);

// State kept above the library that rows the library answers read. The shell
// fills them at start-up; a null member leaves the row its neutral answer.
struct BuiltinRowHooks {
    // The map index of the asynchronous event being dispatched (async_load);
    // -1 outside one.
    int32_t (*asyncLoadMap)() = nullptr;
    // The map index of the animation or sequence event being dispatched
    // (event_data); -1 outside one.
    int32_t (*eventDataMap)() = nullptr;
    // The game-speed clock while the game runs on it (the layered format),
    // else null: room_speed then reads and writes the current room's speed.
    GameSpeedTimer* (*gameSpeedClock)() = nullptr;
};
extern BuiltinRowHooks g_BuiltinRowHooks;
