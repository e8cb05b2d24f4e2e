// Small helpers: the directory part of a path, the CSV loader behind
// load_csv, power-of-two rounding, locale-independent number parsing and one
// platform predicate.
//
// Numbers in game files are always read with "." as the decimal point: the
// parsers here use a private "C" locale object and never touch the process
// locale, which the game may have set for its own text.
#pragma once

#include <cstdint>

// New text (KILN_FREE): the characters before the last "\\" or "/", plus the
// separator itself when keepSeparator is set; the empty text when there is no
// separator or the result would be empty.
char* Path_Directory(const char* path, bool keepSeparator);

// The smallest power of two not below v (v itself when it is one; 0 gives 0,
// and so does a v above 2^31, for which no 32-bit power of two is large
// enough).
uint32_t NextPowerOfTwo(uint32_t v);

// Vertex data keeps its byte order on this platform.
inline bool Platform_SwapVertexEndian() { return false; }

// strtod and atof under the "C" locale, whatever locale the process uses.
double StrToDoubleC(const char* text, char** end);
inline double AtofC(const char* text) { return StrToDoubleC(text, nullptr); }

// Seam to the data-structure grids, which live in a higher subsystem and
// install it at start-up: create a width x height grid (its index, or -1),
// store a text as a string value in a cell (false when it cannot), destroy a
// grid.
struct CsvGridSink {
    int (*create)(int width, int height);
    bool (*setCell)(int grid, int column, int row, const char* text);
    void (*destroy)(int grid);
};
void CSV_SetGridSink(const CsvGridSink* sink);

// Loads a CSV file (save area first, then the bundle) into a new grid of
// strings: one row per line (blank lines make no row), as many columns as the
// first row has fields. Double quotes enclose commas and line breaks, and
// two of them inside quotes stand for one. Returns the grid index, or -1 when
// no area has the file, no grid sink is installed or the grid cannot be
// filled.
int CSV_Load(const char* name);
// The same over bytes already read (a copy is parsed).
int CSV_LoadBytes(const uint8_t* data, int64_t length);
