// What the editor asks right after connecting: the game data reply of
// request 2 (code entries with their bytecode addresses, objects with their
// events, scripts, names, rooms with creation code, timelines) and the debug
// companion image of request 21. Main thread (or the debugger thread while
// a dialog blocks it).
#pragma once

#include <cstdint>

class IBuffer;

// The sections after the reply's header, from the version tag on; logs
// "%d code buffers added (%d)" after the code section.
void Debug_WriteGameData(IBuffer* reply);
// The whole companion reply {magic, length, the image's bytes or u32 0}.
void Debug_WriteVXDebug(IBuffer* reply);

// The limit of variable names the editor was sent (100000 + the user-name
// slots at the last game data reply): ids below it travel as ids, others
// with their names.
extern int32_t g_DebugNamesLimit;
