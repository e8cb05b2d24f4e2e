// The built-in variable table of a run: built at start-up, before any game
// file is read, with the state the shell keeps behind the rows that read it:
// the loader's header and the file areas (debug_mode, game_id, the game's
// names and directories), the input state, the frame tick (fps, fps_real,
// current_time, the date rows, the game-speed clock of room_speed), the
// platform rows and the asynchronous event being dispatched (async_load).
#pragma once

// Builds the table (InitBuiltinVariables) and installs the owners that exist:
// the world's instance, room and view rows, the input rows, the timing and
// platform rows and the header's answers, and fills g_BuiltinRowHooks.
// A second call (a restart) builds it again from clean.
void Runner_InitBuiltinVariables();
// Frees the table (shutdown).
void Runner_EndBuiltinVariables();
// Installs (or, with false, removes) the input rows over the runner's input
// state.
void Runner_InstallInputVariables(bool install);
// Installs (or removes) the timing and platform rows.
void Runner_InstallTimingVariables(bool install);
