// The language manager: the LANG chunk's table of named text entries, with one
// translation per language and region, and the index of the selected language.
//
// The texts stay in the game data file; the manager keeps pointers into it, so
// the file must outlive the manager's tables. A string offset of 0 becomes a
// null pointer. The selected index is -1 exactly when there are no languages.
// Called by the second loader pass (Language_Load) and the locale built-ins.
#pragma once

#include <cstdint>

struct LanguageRecord {
    const char* language;  // language name, may be null
    const char* region;    // may be null (treated as the empty region)
    const char** texts;    // entry count pointers, each may be null
};

// chunk/chunkSize: the LANG payload; wadStart/wadSize: the whole game data
// file that the string offsets point into. A payload whose tables or offsets
// do not fit is refused with a console line and leaves no languages.
// Returns false when refused.
bool Language_Load(const uint8_t* chunk, uint32_t chunkSize, const uint8_t* wadStart, uint64_t wadSize);
void Language_Free();

void Language_Select(const char* language, const char* region);
// New copies (KILN_FREE them) of the selected record's names; both null when
// the selected index is out of range.
void Language_GetCurrent(char** language, char** region);

int32_t Language_GetSelected();
int32_t Language_GetCount();
int32_t Language_GetEntryCount();
const char* Language_GetEntryName(int32_t entry);
const LanguageRecord* Language_GetRecord(int32_t index);
