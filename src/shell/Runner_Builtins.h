// Start-up registration of every family of built-in functions.
#pragma once

#include <cstdint>

struct KilnRow;

// Registers every family of built-in functions in the fixed start-up order,
// so that a built-in's number is the same in every run of a build, and
// installs the interpreter's hooks into the script layer. Runs once per game
// load, right after the header chunk is read and before VARI and FUNC are
// linked; a second call (a restart) first frees the previous registry.
//
// The families are the rows of one table, in their order; each label
// ("HighScore..", "Game..", ... "Multiplayer..") goes to the step console
// before its row runs, and "Fini\n" after the last. A family whose module is
// not built yet is a seam row that registers nothing.
void RegisterAllFunctions();

// The 21 family rows, in registration order.
const KilnRow* Runner_RegistrationRows(int32_t* count);
