// The controller mapping database: which raw button, axis or hat bit of a
// device feeds each of the 21 standard controls.
//
// A mapping line is "GUID,name," followed by "key:value" fields separated by
// commas ("a:b0", "leftx:-a1~", "dpup:h0.1", "platform:Linux"). The list runs
// newest first, so a later line for the same GUID and platform wins. Nodes of
// the list (list flag set) stay until GamepadMapping_FreeAll, which only the
// gamepad layer's restart and tests call, after every pad has let go of its
// mapping; a node parsed for one pad (flag clear) belongs to that pad.
//
// The text comes from outside (the environment, the save area, scripts):
// every line is tokenized, never indexed at fixed offsets; lines are capped
// at kGamepadLineMax bytes and files at kGamepadFileMax; a bad line is echoed
// with at most 128 bytes and its control bytes escaped.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kGamepadBindingCount = 21;
constexpr size_t kGamepadLineMax = 4096;
constexpr int64_t kGamepadFileMax = 4 * 1024 * 1024;

enum GamepadBindingKind : int32_t { kBindNone = 0, kBindAxis = 1, kBindButton = 2, kBindHat = 3 };

// Slots 0..15 feed buttons 0..15, 16..19 axes 0..3, 20 ("back") button 16.
enum : int { kBindSlotLeftX = 16, kBindSlotBack = 20 };

struct GamepadBinding {
    int32_t kind;     // GamepadBindingKind
    int32_t index;    // raw axis, button or hat number
    int32_t hatMask;  // hat bit that must be set; -1 for other kinds
    int32_t flags;    // bit 0 "+" half, bit 1 "-" half, bit 2 "~" inverted (stored, read by nothing)
};

struct GamepadMapping {
    GamepadMapping* next;
    char* guid;
    char* name;
    int32_t platform;  // os_type code: 0 Windows, 1 Mac OS X, 4 Android, 6 Linux
    bool listFlag;     // belongs to the list: a pad never frees it
    GamepadBinding bindings[kGamepadBindingCount];
};

extern const char* const kGamepadMappingKeys[kGamepadBindingCount];

// One line to a new node (not linked, flag clear); null for fewer than two
// commas or a line beyond the cap.
GamepadMapping* GamepadMapping_ParseLine(const char* line, size_t length);
GamepadMapping* GamepadMapping_ParseLine(const char* line);
void GamepadMapping_Free(GamepadMapping* mapping);
// Lines split at CR and LF; "#" lines are comments. Returns the mappings linked.
int GamepadMapping_ParseText(const char* text, size_t length);
// "Unable to parse mapping string - %s\n" with the line as it may be shown.
void GamepadMapping_PrintUnparsed(const char* line, size_t length);
// Links a parsed node at the head and sets its list flag.
void GamepadMapping_Link(GamepadMapping* mapping);
// The save area first, then the bundle (names confined to those areas);
// files above the cap add nothing.
int GamepadMapping_LoadFile(const char* name);
std::string GamepadMapping_ToString(const GamepadMapping* mapping);
GamepadMapping* GamepadMapping_Head();
void GamepadMapping_FreeAll();
// The first node of the running platform whose GUID text equals the 16 bytes
// as 32 lower-case hex digits (case ignored).
GamepadMapping* Gamepad_FindMapping(const uint8_t guid[16]);
void Gamepad_GuidText(const uint8_t guid[16], char text[33]);

// The mapping text compiled into the runner (NUL-terminated).
extern const char kGamepadBuiltinMappings[];
