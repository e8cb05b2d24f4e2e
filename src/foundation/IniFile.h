// INI files: a text parsed into sections of key/value entries, looked up and
// changed in memory, and written back whole in a fixed format.
//
// A file is read from the save area when it is there, else from the bundle,
// and always written to the save area, only when flushed.
//
// Invariants:
// - sections and the entries in each keep the order of the file; new ones
//   go to the end, so a file read and written back keeps its order;
// - names, keys and values are owned NUL-terminated texts compared exactly;
//   a section or key that appears twice in a file is one section or entry,
//   the later value winning;
// - the lists keep the order; two hash indexes beside them (sections by
//   name, entries by section and key) find any one in constant time, so a
//   file of hundreds of thousands of keys parses in linear time. Every
//   section and entry in a list is in its index and no other is;
// - the written form is, per section, "[" name "]" CR LF and per entry
//   key="value" CR LF: no blank lines, no comments, no byte-order mark.
//
// Text syntax: blanks are tab, LF, CR and space; ";" and "#" start a comment
// that runs to the line end. Anything before the first "[" is ignored. An
// entry is key=value on one line; a line without "=" is skipped; a value is
// either quoted with ' or " (kept whole up to the matching quote on its
// line) or runs to the line end or a comment, trailing blanks cut; an empty
// value makes no entry. Numbers read with "." as the decimal point.
#pragma once

#include <cstdint>

#include "foundation/Hash.h"

struct IniEntry {
    IniEntry* next;
    IniEntry* prev;
    char* key;
    char* value;
};

struct IniSection {
    IniSection* next;
    IniSection* prev;
    IniEntry* entries;
    IniEntry* lastEntry;
    char* name;
};

// An entry's index key: its section and its key text (the entry's own).
struct IniEntryKey {
    const IniSection* section;
    const char* key;
};

struct IniEntryKeyTraits {
    static uint32_t Hash(const IniEntryKey& k)
    {
        return Hash_String(k.key) ^ Hash_Int64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(k.section)));
    }
    static bool Equal(const IniEntryKey& a, const IniEntryKey& b)
    {
        return a.section == b.section && Hash_StringEqual(a.key, b.key);
    }
};

using IniSectionIndex = Hash<const char*, IniSection*>;
using IniEntryIndex = Hash<IniEntryKey, IniEntry*, IniEntryKeyTraits>;

struct IniFile {
    char* fileName = nullptr;      // owned
    int64_t textLength = 0;
    IniSection* sections = nullptr;
    IniSection* lastSection = nullptr;
    // Made with the first section, freed by Destroy.
    IniSectionIndex* sectionIndex = nullptr;
    IniEntryIndex* entryIndex = nullptr;
    int64_t position = 0;          // parse position
    char* text = nullptr;          // owned while parsing
    int32_t lineCount = 0;         // counted, not reported
    uint8_t dirty = 0;

    void Init();
    // Copies the name and parses the file; the parse result.
    bool Open(const char* name, bool preload);
    // Parses a copy of the text (no file name).
    bool OpenFromString(const char* source);
    // Loads the text by file name when none is held (save area first, else
    // the bundle) and parses it; false when neither area has the file.
    bool Parse();

    IniSection* FindSection(const char* section);
    IniEntry* FindEntry(const char* section, const char* key);
    // The stored value (not a copy) or the default.
    const char* ReadString(const char* section, const char* key, const char* defaultValue);
    int ReadInt(const char* section, const char* key, int defaultValue);
    // Rounded to single precision, the default too.
    float ReadReal(const char* section, const char* key, float defaultValue);

    // Sets dirty. Section "SYSTEM_COMMAND" is a command channel and stores
    // nothing: key "INI_FILE_FLUSH" with value "NOW" flushes the file, and the
    // result is whether that save succeeded (true for other commands). False
    // for a null section or key; a null value is stored as "".
    bool WriteString(const char* section, const char* key, const char* value);
    bool DeleteKey(const char* section, const char* key);
    bool DeleteSection(const char* section);

    // The length Flush produces.
    int64_t TextLength();
    // New text (KILN_FREE) of the written form. When dirty and named, writes
    // it to the save area and clears dirty on success; a failed save leaves
    // dirty set. saved (optional) tells whether nothing needed saving or the
    // save succeeded.
    char* Flush(bool* saved = nullptr);
    static bool WriteText(const char* name, const char* text, int64_t length);

    void Destroy();

private:
    bool ParseSectionHeader(char** name);
    int ParseEntry(IniSection* section);
    void SkipBlanks();
    IniSection* AddSection(const char* name);
    void SetEntry(IniSection* section, char* key, char* value);
    void UnlinkEntry(IniSection* section, IniEntry* entry);
};
