// The built-in variable table of a run: built at start-up, before any game
// file is read, with the loader's header behind the rows that read it
// (debug_mode, game_id).
#pragma once

// Builds the table (InitBuiltinVariables) and installs the owners that exist:
// the world's instance, room and view rows, the input rows and the header's
// answers.
// A second call (a restart) builds it again from clean.
void Runner_InitBuiltinVariables();
// Frees the table (shutdown).
void Runner_EndBuiltinVariables();
// Installs (or, with false, removes) the input rows over the runner's input
// state.
void Runner_InstallInputVariables(bool install);
