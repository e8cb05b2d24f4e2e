// The high-score table: ten places, best first, each a name (or none) and a
// score, kept in memory while the game runs and stored in "hiscore.dat" of
// the save area.
//
// File form, little-endian: "HISC", the file's total size (u32), then ten
// entries of name length L (u32), L name bytes, padding 0xF0 up to a
// multiple of four, and the score (s32).
//
// Invariants: the changed flag is set only by an add that places its entry
// and cleared by loading and saving, so a table that was only cleared is
// never written. The loader checks every length against the bytes left and
// stops at the first entry that does not fit (that place gets the default
// name). Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "script/Code_Builtin.h"

constexpr int kScorePlaces = 10;

// Module start: every place gets the default name "<nobody>" and score 0.
void Score_Init();
// "HighScore..": reads the table from the save area, when the file is there.
void Score_Load();
// Game end: writes the table when it changed.
void Score_Save();

void Score_Clear();
void Score_Add(const char* name, int32_t score);
// Places 1..10; outside them 0 and "".
int32_t Score_GetValue(int32_t place);
std::string Score_GetName(int32_t place);
bool Score_Changed();

// The file's bytes: loaded over the table as the file would be (the fuzz
// target's entry) / the bytes a save writes.
void Score_LoadBytes(const uint8_t* bytes, int64_t size);
std::string Score_Bytes();

// highscore_clear, highscore_add, highscore_value, highscore_name and
// draw_highscore, in their order.
void RegisterHighscoreBuiltins();
