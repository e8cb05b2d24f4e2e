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

struct IniEntry {
    IniEntry* next;
    char* key;
    char* value;
};

struct IniSection {
    IniSection* next;
    IniEntry* entries;
    char* name;
};

struct IniFile {
    char* fileName = nullptr;      // owned
    int64_t textLength = 0;
    IniSection* sections = nullptr;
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
};
