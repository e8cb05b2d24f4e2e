/*
 * Parses a LANG chunk into global tables of pointers into the game data file: a name per entry
 * and, for each language record, a language name, a region and one text per entry. Language_Load
 * resolves every offset before it sets the selected index to 0. Any failure goes through Refuse,
 * which frees all three blocks and leaves counts 0 and index -1. Language_Select picks a record by
 * name, and the getters read the tables with range checks. No text is copied, so the data file
 * must stay loaded while the tables are used.
 */
#include "foundation/Language_Manager.h"

#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"

namespace {

int32_t s_languageCount = 0;
int32_t s_entryCount = 0;
// Entry names, s_entryCount of them; like every text pointer here, each points into the data file
// or is null.
const char** s_entryNames = nullptr;
LanguageRecord* s_languages = nullptr;
const char** s_textBlock = nullptr;  // every record's text pointers, one block
// Stays -1 while nothing is loaded; Language_Load sets 0 only after every offset has resolved.
int32_t s_selected = -1;

uint32_t ReadU32(const uint8_t* p)
{
    // Little-endian, assembled byte by byte, so it reads at any alignment and on any host byte
    // order.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// A string offset names a NUL-terminated text inside the file; 0 is none.
bool ResolveString(uint32_t offset, const uint8_t* wadStart, uint64_t wadSize, const char** out)
{
    if (offset == 0) {
        *out = nullptr;
        return true;
    }
    if (offset >= wadSize) return false;
    // The terminator must lie inside the file: the search is bounded by wadSize - offset, so a
    // text that runs to the file's end without a NUL is refused.
    if (memchr(wadStart + offset, '\0', static_cast<size_t>(wadSize - offset)) == nullptr) return false;
    *out = reinterpret_cast<const char*>(wadStart + offset);
    return true;
}

const char* OrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

char* CopyText(const char* text)
{
    if (text == nullptr) return nullptr;
    size_t length = strlen(text);
    char* copy = static_cast<char*>(KILN_ALLOC(length + 1, false));
    memcpy(copy, text, length + 1);
    return copy;
}

bool Refuse(const char* why)
{
    g_pConsole->Output("LANG chunk ignored: %s\n", why);
    // Drops whatever tables were already allocated, so a half-parsed chunk leaves nothing behind.
    Language_Free();
    return false;
}

}  // namespace

void Language_Free()
{
    if (s_entryNames != nullptr) KILN_FREE(s_entryNames);
    if (s_languages != nullptr) KILN_FREE(s_languages);
    if (s_textBlock != nullptr) KILN_FREE(s_textBlock);
    s_entryNames = nullptr;
    s_languages = nullptr;
    s_textBlock = nullptr;
    s_languageCount = 0;
    s_entryCount = 0;
    s_selected = -1;
}

bool Language_Load(const uint8_t* chunk, uint32_t chunkSize, const uint8_t* wadStart, uint64_t wadSize)
{
    Language_Free();
    // The header is 12 bytes: the language count is read at offset 4 and the entry count at 8, and
    // the first four bytes are not read here.
    if (chunk == nullptr || chunkSize < 12) return Refuse("too short");

    int32_t languages = static_cast<int32_t>(ReadU32(chunk + 4));
    int32_t entries = static_cast<int32_t>(ReadU32(chunk + 8));
    if (languages < 1 || entries < 1) return true;  // no languages: counts 0, index -1

    // Names table plus L records of 8 + 4 x E bytes, in 64 bits so that large
    // counts cannot wrap.
    uint64_t need = 12 + 4ull * static_cast<uint64_t>(entries) +
                    static_cast<uint64_t>(languages) * (8ull + 4ull * static_cast<uint64_t>(entries));
    // Example: 2 languages and 3 entries need 12 + 12 + 2 x (8 + 12) = 64 bytes in the chunk.
    if (need > chunkSize) return Refuse("tables run past the end of the chunk");

    s_entryNames = static_cast<const char**>(KILN_ALLOC(sizeof(const char*) * static_cast<size_t>(entries), true));
    s_languages = static_cast<LanguageRecord*>(KILN_ALLOC(sizeof(LanguageRecord) * static_cast<size_t>(languages), true));
    s_textBlock = static_cast<const char**>(
        KILN_ALLOC(sizeof(const char*) * static_cast<size_t>(languages) * static_cast<size_t>(entries), true));
    // Counts are set before parsing; a Refuse below resets them together with the tables.
    s_languageCount = languages;
    s_entryCount = entries;

    const uint8_t* p = chunk + 12;
    for (int32_t e = 0; e < entries; ++e, p += 4) {
        if (!ResolveString(ReadU32(p), wadStart, wadSize, &s_entryNames[e])) return Refuse("bad entry name offset");
    }
    for (int32_t l = 0; l < languages; ++l) {
        LanguageRecord& record = s_languages[l];
        // Each record's texts are one row of the shared block, so a single free releases every
        // row.
        record.texts = s_textBlock + static_cast<size_t>(l) * static_cast<size_t>(entries);
        if (!ResolveString(ReadU32(p), wadStart, wadSize, &record.language) ||
            !ResolveString(ReadU32(p + 4), wadStart, wadSize, &record.region))
            return Refuse("bad language name offset");
        p += 8;
        for (int32_t e = 0; e < entries; ++e, p += 4) {
            if (!ResolveString(ReadU32(p), wadStart, wadSize, &record.texts[e])) return Refuse("bad text offset");
        }
    }
    s_selected = 0;
    return true;
}

void Language_Select(const char* language, const char* region)
{
    if (language == nullptr || region == nullptr || s_languageCount <= 0) return;
    int32_t firstOfLanguage = -1;
    int32_t lastWithoutRegion = -1;
    // An exact language and region match wins at once. Otherwise the last record of the language
    // with no region is taken, then the first record of the language, then record 0. Example: with
    // en/US, en/none and fr, Select("en","GB") picks 1, and Select("de","") picks 0. A null region
    // compares as "", so Select("en","") matches en/none exactly.
    for (int32_t i = 0; i < s_languageCount; ++i) {
        const LanguageRecord& record = s_languages[i];
        if (record.language == nullptr || strcmp(record.language, language) != 0) continue;
        const char* recordRegion = OrEmpty(record.region);
        if (strcmp(recordRegion, region) == 0) {
            s_selected = i;
            return;
        }
        if (firstOfLanguage < 0) firstOfLanguage = i;
        if (recordRegion[0] == '\0') lastWithoutRegion = i;
    }
    if (lastWithoutRegion >= 0) s_selected = lastWithoutRegion;
    else if (firstOfLanguage >= 0) s_selected = firstOfLanguage;
    else s_selected = 0;
}

void Language_GetCurrent(char** language, char** region)
{
    // Covers the -1 of an empty table.
    if (s_selected < 0 || s_selected >= s_languageCount) {
        *language = nullptr;
        *region = nullptr;
        return;
    }
    *language = CopyText(s_languages[s_selected].language);
    *region = CopyText(s_languages[s_selected].region);
}

int32_t Language_GetSelected()
{
    return s_selected;
}

int32_t Language_GetCount()
{
    return s_languageCount;
}

int32_t Language_GetEntryCount()
{
    return s_entryCount;
}

const char* Language_GetEntryName(int32_t entry)
{
    return entry >= 0 && entry < s_entryCount ? s_entryNames[entry] : nullptr;
}

const LanguageRecord* Language_GetRecord(int32_t index)
{
    return index >= 0 && index < s_languageCount ? &s_languages[index] : nullptr;
}
