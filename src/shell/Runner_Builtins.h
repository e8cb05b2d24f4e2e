// Start-up registration of every family of built-in functions.
#pragma once

// Registers every family of built-in functions in the fixed start-up order,
// so that a built-in's number is the same in every run of a build, and
// installs the interpreter's hooks into the script layer. Runs once per game
// load, right after the header chunk is read and before VARI and FUNC are
// linked; a second call (a restart) first frees the previous registry.
void RegisterAllFunctions();
