/*
 * Parses INI text into doubly linked lists of sections and entries, indexes them by hash, edits
 * them in memory and writes them back out. Open and OpenFromString set the source and call Parse,
 * which loads the text if needed, walks it with one cursor (position) through ParseSectionHeader
 * and ParseEntry, and then frees it. Sections and entries are only added through AddSection or
 * SetEntry, so each list and its index change together. Deletions remove a node from its index
 * before freeing the key text the index points at. Flush rebuilds the text in a buffer sized by
 * TextLength and writes it only when dirty.
 */
#include "foundation/IniFile.h"

#include <cstdlib>
#include <cstring>

#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Various.h"

namespace {

// Entries are written as key="value" lines without escapes, so a text that
// could end its line, open a section or split its key would change the file's
// structure when it is read back: such an entry is refused. The reason, or
// null when the entry can be written.
const char* RefusedEntry(const char* section, const char* key, const char* value)
{
    constexpr const char* kLineBreak = "\r\n";
    if (strpbrk(section, kLineBreak) != nullptr || strpbrk(key, kLineBreak) != nullptr ||
        strpbrk(value, kLineBreak) != nullptr)
        return "a line break in the section, key or value";
    // A ']' inside the name would close the header early when the file is read back, cutting the
    // name short.
    if (strchr(section, ']') != nullptr)
        return "']' in the section";
    // A key starting with ';' or '#' would be read back as a comment, one starting with '[' as a
    // header, and an '=' would split the key at its first occurrence.
    if (strpbrk(key, "=;#") != nullptr || key[0] == '[')
        return "'=', ';' or '#' in the key, or a key starting with '['";
    // A value holding one quote kind can still be written, because Flush wraps it in the other
    // kind. With both kinds, the reading scan would stop at the first matching quote.
    if (strchr(value, '"') != nullptr && strchr(value, '\'') != nullptr)
        return "both quote kinds in the value";
    return nullptr;
}

// This is ParseEntry's outcome: keep reading entries of this section, stop at a '[' that opens the
// next header, or stop at the end of the text.
enum EntryResult { kEntryNext = 0, kEntrySection = 1, kEntryEnd = 2 };

bool IsBlankChar(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsCommentChar(char c) { return c == ';' || c == '#'; }
bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

// Terminates the copy itself, so the source need not end at start + length; for example, start at
// "key=v" with length 3 gives "key".
char* CopyRange(const char* start, int64_t length)
{
    char* copy = static_cast<char*>(KILN_ALLOC(static_cast<size_t>(length) + 1, false));
    memcpy(copy, start, static_cast<size_t>(length));
    copy[length] = '\0';
    return copy;
}

// The doubly linked lists of sections and of a section's entries.
template <typename Node>
void ListAppend(Node*& head, Node*& tail, Node* node)
{
    node->next = nullptr;
    node->prev = tail;
    // A null tail means the list is empty, so the node becomes the head as well.
    if (tail != nullptr)
        tail->next = node;
    else
        head = node;
    tail = node;
}

template <typename Node>
void ListUnlink(Node*& head, Node*& tail, Node* node)
{
    // Each neighbour is patched; at either end the head or the tail moves instead. The node's own
    // next and prev are left unchanged.
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        head = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        tail = node->prev;
}

// The key is freed here, so the entry must already be out of the entry index, whose key points at
// this text.
void FreeEntry(IniEntry* entry)
{
    KILN_FREE(entry->key);
    KILN_FREE(entry->value);
    KILN_FREE(entry);
}

void FreeSection(IniSection* section)
{
    // next is read before each entry is freed. Neither index is touched, so callers remove the
    // section's entries and name from them first.
    for (IniEntry* e = section->entries; e != nullptr;) {
        IniEntry* next = e->next;
        FreeEntry(e);
        e = next;
    }
    KILN_FREE(section->name);
    KILN_FREE(section);
}

}  // namespace

// Sets the fields without freeing what they point at; Destroy is the step that frees and resets.
void IniFile::Init()
{
    fileName = nullptr;
    textLength = 0;
    sections = nullptr;
    lastSection = nullptr;
    sectionIndex = nullptr;
    entryIndex = nullptr;
    position = 0;
    text = nullptr;
    lineCount = 0;
    dirty = 0;
}

bool IniFile::Open(const char* name, bool preload)
{
    KILN_FREE(fileName);
    // The name is replaced. Parse then reads the file whenever no text is held.
    fileName = name != nullptr ? MemoryManager_StrDup(name) : nullptr;
    return Parse();
}

bool IniFile::OpenFromString(const char* source)
{
    KILN_FREE(text);
    // A null source parses as an empty text, which gives no sections and still returns true.
    const char* content = source != nullptr ? source : "";
    textLength = static_cast<int64_t>(strlen(content));
    text = CopyRange(content, textLength);
    return Parse();
}

void IniFile::SkipBlanks()
{
    while (position < textLength) {
        const char c = text[position];
        if (IsBlankChar(c)) {
            if (c == '\n')
                ++lineCount;
            ++position;
        } else if (IsCommentChar(c)) {
            // A comment is skipped up to its line end but not past it; the next pass consumes that
            // end as a blank and counts it when it is LF.
            while (position < textLength && !IsLineEnd(text[position]))
                ++position;
        } else {
            break;
        }
    }
}

bool IniFile::ParseSectionHeader(char** name)
{
    SkipBlanks();
    // Everything up to the next '[' is skipped, so text before the first header is ignored.
    while (position < textLength && text[position] != '[')
        ++position;
    if (position >= textLength)
        return false;
    // start is the character after '['; for example, "[main]" leaves start at 'm' and position at
    // ']', giving a 4-character name.
    const int64_t start = ++position;
    // A header ends on its own line; one without "]" there ends the parse
    // rather than taking the following lines into its name.
    while (position < textLength && text[position] != ']' && !IsLineEnd(text[position]))
        ++position;
    if (position >= textLength || text[position] != ']')
        return false;
    *name = CopyRange(text + start, position - start);
    // Steps past ']', so whatever follows on the header line is read by ParseEntry.
    ++position;
    return true;
}

IniSection* IniFile::AddSection(const char* name)
{
    // Both indexes are made with the first section, so entryIndex is non-null whenever any section
    // exists.
    if (sectionIndex == nullptr) {
        sectionIndex = new IniSectionIndex(8);
        entryIndex = new IniEntryIndex(8);
    }
    auto* section = static_cast<IniSection*>(KILN_ALLOC(sizeof(IniSection), true));
    section->name = MemoryManager_StrDup(name);
    ListAppend(sections, lastSection, section);
    // The index key is the section's own name copy, which stays alive until DeleteSection removes
    // it from the index.
    sectionIndex->Insert(section->name, section);
    return section;
}

// Takes ownership of key and value.
void IniFile::SetEntry(IniSection* section, char* key, char* value)
{
    // A key already present in this section keeps its place in the list. Only its value is
    // replaced and the new key text is freed, so the later duplicate in a file wins.
    if (IniEntry** found = entryIndex->Find(IniEntryKey{section, key})) {
        KILN_FREE((*found)->value);
        (*found)->value = value;
        KILN_FREE(key);
        return;
    }
    auto* entry = static_cast<IniEntry*>(KILN_ALLOC(sizeof(IniEntry), true));
    entry->key = key;
    entry->value = value;
    ListAppend(section->entries, section->lastEntry, entry);
    entryIndex->Insert(IniEntryKey{section, entry->key}, entry);
}

// Takes the entry out of its section's list and the index (not freed).
void IniFile::UnlinkEntry(IniSection* section, IniEntry* entry)
{
    // Removed from the index first, while entry->key is still there to look it up.
    entryIndex->Remove(IniEntryKey{section, entry->key});
    ListUnlink(section->entries, section->lastEntry, entry);
}

int IniFile::ParseEntry(IniSection* section)
{
    SkipBlanks();
    if (position >= textLength)
        return kEntryEnd;
    if (text[position] == '[')
        return kEntrySection;

    const int64_t keyStart = position;
    while (position < textLength && text[position] != '=' && !IsLineEnd(text[position]))
        ++position;
    if (position >= textLength)
        return kEntryEnd;
    if (text[position] != '=')
        return kEntryNext;  // a line without "=" is no entry, and stays out of the next one
    int64_t keyEnd = position;
    // Trailing blanks and comment characters are cut from the key; for example, "name ; = x" gives
    // the key "name".
    while (keyEnd > keyStart && (IsBlankChar(text[keyEnd - 1]) || IsCommentChar(text[keyEnd - 1])))
        --keyEnd;
    ++position;

    while (position < textLength && (text[position] == ' ' || text[position] == '\t'))
        ++position;
    // A comment straight after '=' and its spaces hides the value, so the line gives no entry.
    if (position < textLength && IsCommentChar(text[position])) {
        while (position < textLength && !IsLineEnd(text[position]))
            ++position;
    }
    if (position >= textLength)
        return kEntryEnd;
    if (IsLineEnd(text[position]))
        return kEntryNext;  // an empty value makes no entry

    int64_t valueStart;
    int64_t valueEnd;
    const char quote = text[position];
    // For a quoted value, the value is the text up to the matching quote or the line end, and the
    // rest of the line is skipped. For example, k='a;b' x gives a;b, and an empty pair of quotes
    // stores "".
    if (quote == '"' || quote == '\'') {
        valueStart = ++position;
        while (position < textLength && text[position] != quote && !IsLineEnd(text[position]))
            ++position;
        valueEnd = position;
        while (position < textLength && !IsLineEnd(text[position]))
            ++position;
    } else {
        // An unquoted value stops at a line end, ';' or '#', and its trailing spaces and tabs are
        // cut; for example, "k = 5 ; c" gives "5".
        valueStart = position;
        while (position < textLength && !IsLineEnd(text[position]) && !IsCommentChar(text[position]))
            ++position;
        valueEnd = position;
        while (valueEnd > valueStart && (text[valueEnd - 1] == ' ' || text[valueEnd - 1] == '\t'))
            --valueEnd;
    }
    SetEntry(section, CopyRange(text + keyStart, keyEnd - keyStart),
             CopyRange(text + valueStart, valueEnd - valueStart));
    return kEntryNext;
}

bool IniFile::Parse()
{
    // A text already held from OpenFromString is parsed as it is. Otherwise the file comes from
    // the save area when it exists there, else from the bundle.
    if (text == nullptr) {
        if (fileName == nullptr)
            return false;
        int64_t size = 0;
        uint8_t* data = SaveArea_FileExists(fileName) ? SaveArea_ReadFile(fileName, &size)
                                                      : Bundle_ReadFile(fileName, &size);
        if (data == nullptr)
            return false;
        text = reinterpret_cast<char*>(data);
        textLength = size;
    }
    position = 0;
    lineCount = 0;
    // Skips a UTF-8 byte-order mark.
    if (textLength > 2 && static_cast<uint8_t>(text[0]) == 0xEF && static_cast<uint8_t>(text[1]) == 0xBB &&
        static_cast<uint8_t>(text[2]) == 0xBF)
        position = 3;

    char* name = nullptr;
    bool more = true;
    // more ends the outer loop once ParseEntry reports the end, so no further header search runs.
    while (more && ParseSectionHeader(&name)) {
        // A repeated header reopens the earlier section, so the later entries merge into it.
        IniSection* section = FindSection(name);
        if (section == nullptr)
            section = AddSection(name);
        // AddSection keeps its own copy, so the parsed name is freed in either case.
        KILN_FREE(name);
        for (;;) {
            const int result = ParseEntry(section);
            if (result == kEntrySection)
                break;
            if (result == kEntryEnd) {
                more = false;
                break;
            }
        }
    }
    // The text is freed whatever was parsed, so a later Parse with a file name reloads the file.
    KILN_FREE(text);
    text = nullptr;
    return true;
}

IniSection* IniFile::FindSection(const char* section)
{
    if (section == nullptr || sectionIndex == nullptr)
        return nullptr;
    IniSection** found = sectionIndex->Find(section);
    return found != nullptr ? *found : nullptr;
}

// Looks an entry up by section pointer and key text, so the same key in two sections gives two
// separate entries.
IniEntry* IniFile::FindEntry(const char* section, const char* key)
{
    IniSection* s = FindSection(section);
    if (s == nullptr || key == nullptr)
        return nullptr;
    IniEntry** found = entryIndex->Find(IniEntryKey{s, key});
    return found != nullptr ? *found : nullptr;
}

const char* IniFile::ReadString(const char* section, const char* key, const char* defaultValue)
{
    IniEntry* entry = FindEntry(section, key);
    return entry != nullptr ? entry->value : defaultValue;
}

int IniFile::ReadInt(const char* section, const char* key, int defaultValue)
{
    IniEntry* entry = FindEntry(section, key);
    if (entry == nullptr)
        return defaultValue;
    // atoi's result without its undefined overflow: the C library's strtol,
    // truncated to 32 bits as atoi does.
    return static_cast<int>(strtol(entry->value, nullptr, 10));
}

// As in ReadInt, the default is used only when the entry is missing, not when its value holds no
// number.
float IniFile::ReadReal(const char* section, const char* key, float defaultValue)
{
    IniEntry* entry = FindEntry(section, key);
    if (entry == nullptr)
        return defaultValue;
    return static_cast<float>(AtofC(entry->value));
}

bool IniFile::WriteString(const char* section, const char* key, const char* value)
{
    // dirty is set before any check, so even a refused write or a command marks the file for the
    // next flush.
    dirty = 1;
    if (section != nullptr && strcmp(section, "SYSTEM_COMMAND") == 0) {
        if (key != nullptr && value != nullptr && strcmp(key, "INI_FILE_FLUSH") == 0 && strcmp(value, "NOW") == 0) {
            bool saved = false;
            // Flush's returned text is not needed here and is freed at once; saved carries the
            // result.
            KILN_FREE(Flush(&saved));
            return saved;
        }
        return true;
    }
    if (section == nullptr || key == nullptr)
        return false;
    if (value == nullptr)
        value = "";
    if (const char* why = RefusedEntry(section, key, value)) {
        // The names are not echoed: they may hold the very line breaks refused.
        g_pConsole->Output("INI: not writing an entry: %s\n", why);
        return false;
    }
    // The section is created only after the entry passes the checks, so a refused write adds
    // nothing.
    IniSection* s = FindSection(section);
    if (s == nullptr)
        s = AddSection(section);
    SetEntry(s, MemoryManager_StrDup(key), MemoryManager_StrDup(value));
    return true;
}

bool IniFile::DeleteKey(const char* section, const char* key)
{
    IniSection* s = FindSection(section);
    IniEntry** found = s != nullptr && key != nullptr ? entryIndex->Find(IniEntryKey{s, key}) : nullptr;
    if (found == nullptr)
        return false;
    IniEntry* entry = *found;
    // Unlinked before FreeEntry, because removing it from the index needs entry->key.
    UnlinkEntry(s, entry);
    FreeEntry(entry);
    dirty = 1;
    return true;
}

bool IniFile::DeleteSection(const char* section)
{
    IniSection* s = FindSection(section);
    if (s == nullptr)
        return false;
    // Each entry's index key is removed while its text is still alive; FreeSection then frees the
    // texts without touching the index.
    for (IniEntry* e = s->entries; e != nullptr; e = e->next)
        entryIndex->Remove(IniEntryKey{s, e->key});
    // The index key is the section's name copy, so it is removed before FreeSection frees that
    // text.
    sectionIndex->Remove(s->name);
    ListUnlink(sections, lastSection, s);
    FreeSection(s);
    dirty = 1;
    return true;
}

int64_t IniFile::TextLength()
{
    int64_t length = 0;
    for (IniSection* s = sections; s != nullptr; s = s->next) {
        // The count matches what Flush writes: a header is name + 4 bytes and an entry is key +
        // value + 5 bytes. For example, section "a" with k="v" totals 5 + 7 = 12.
        length += static_cast<int64_t>(strlen(s->name)) + 4;
        for (IniEntry* e = s->entries; e != nullptr; e = e->next)
            length += static_cast<int64_t>(strlen(e->key) + strlen(e->value)) + 5;
    }
    return length;
}

char* IniFile::Flush(bool* saved)
{
    const int64_t length = TextLength();
    // One byte more than TextLength, for the terminator. The format Flush writes must stay in step
    // with TextLength.
    char* out = static_cast<char*>(KILN_ALLOC(static_cast<size_t>(length) + 1, false));
    char* p = out;
    auto put = [&p](const char* s) {
        const size_t n = strlen(s);
        memcpy(p, s, n);
        p += n;
    };
    for (IniSection* s = sections; s != nullptr; s = s->next) {
        put("[");
        put(s->name);
        put("]\r\n");
        for (IniEntry* e = s->entries; e != nullptr; e = e->next) {
            // A value holding a double quote goes between single quotes
            // (WriteString refuses values holding both).
            const char* quote = strchr(e->value, '"') != nullptr ? "'" : "\"";
            put(e->key);
            put("=");
            put(quote);
            put(e->value);
            put(quote);
            put("\r\n");
        }
    }
    *p = '\0';
    bool ok = true;
    // A clean or unnamed file is not written, and that counts as success.
    if (dirty && fileName != nullptr) {
        // The terminator is not written, since length leaves it out.
        ok = WriteText(fileName, out, length);
        if (ok)
            dirty = 0;
    }
    if (saved != nullptr)
        *saved = ok;
    return out;
}

// Always writes to the save area, even for a file read from the bundle, so later Parse calls
// prefer the saved copy.
bool IniFile::WriteText(const char* name, const char* text, int64_t length)
{
    return SaveArea_WriteFile(name, text, length);
}

// Frees every section and entry, then deletes both indexes. New indexes are made with the next
// AddSection.
void IniFile::Destroy()
{
    for (IniSection* s = sections; s != nullptr;) {
        IniSection* next = s->next;
        FreeSection(s);
        s = next;
    }
    sections = nullptr;
    lastSection = nullptr;
    delete sectionIndex;
    sectionIndex = nullptr;
    delete entryIndex;
    entryIndex = nullptr;
    KILN_FREE(fileName);
    fileName = nullptr;
    KILN_FREE(text);
    text = nullptr;
    textLength = 0;
    position = 0;
    dirty = 0;
}
