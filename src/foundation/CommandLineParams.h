// The command-line parameter table: every token of the last parse of the
// runner's command line, in order (the executable's own name is not in it).
//
// Invariants: each entry is a copy owned by the table; Clear frees them all,
// and every parse starts with it, so the table holds exactly one parse.
//
// Written by the shell's command-line parser (main thread, at the start of
// each pass of the runner); read by the parameter built-ins and by whoever
// takes options from the command line.
#pragma once

#include <cstddef>
#include <cstdint>

void CommandLineParams_Clear();
// Appends a copy of length bytes of text (which may hold any bytes but 0).
void CommandLineParams_Add(const char* text, size_t length);
int32_t CommandLineParams_Count();
// The entry at index, or null outside 0..count-1.
const char* CommandLineParams_At(int32_t index);
