// Data structures and buffers: the script containers (maps and lists, with
// the slot tables of every kind), the value comparison they share, the byte
// buffers and the buffer table.
//
// This subsystem sits above the interpreter and below the world; what lower
// layers need of it (the array built-ins' value comparison, the ds_maps that
// platform queries and HTTP requests fill) it installs into their hooks at
// start-up, from Containers_RegisterBuiltins.
#pragma once

// Start-up: installs the hooks below this layer (value comparison for the
// array built-ins, platform maps and DsMutex, file buffers). Runs with every
// registration of the built-ins (the "DS.." step of RegisterAllFunctions).
void Containers_InstallHooks();

// The hooks, then the ds_* and buffer_* built-ins in consecutive positions.
void Containers_RegisterBuiltins();

// How many built-ins Containers_RegisterBuiltins registers (they take
// consecutive positions, the ds_* family first).
int Containers_BuiltinCount();

// Game end: destroys every container and frees every buffer; handles start
// again at 0.
void Containers_EndGame();
