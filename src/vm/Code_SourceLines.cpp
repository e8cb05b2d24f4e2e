// Line tables, line maps of source texts and their cache.
#include "vm/Code_SourceLines.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/Hash.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Text.h"
#include "vm/Code_Main_Entries.h"

namespace {

// One line of a source text: the code-point position where it starts (the
// newline before it, or 0 for the first line), its number and the file a
// "#line" marker named. The byte offset of that newline lets a line's text be
// found without walking the text again.
struct LineMapRecord {
    int32_t position;
    int32_t line;
    const char* fileName;  // shared by the lines after one marker; owned by the map
    int32_t byteOffset;
};

// Records: one for the start, one per newline, and a closing one at the
// code-point count; so (newlines + 2) records and (newlines + 1) lines.
struct SourceLineMap {
    char* text;          // the private copy the cache is keyed by
    LineMapRecord* records;
    int32_t count;
    int32_t codePoints;
    char** lineTexts;    // per line, made on first request (at most 255 bytes)
};

Hash<const char*, SourceLineMap*>* g_pLineMaps = nullptr;
char g_LineText[SOURCE_LINE_TEXT_SIZE];

char* CopyText(const char* from, size_t length)
{
    char* copy = static_cast<char*>(KILN_ALLOC(length + 1, false));
    memcpy(copy, from, length);
    copy[length] = '\0';
    return copy;
}

int32_t Saturate(int64_t v)
{
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The line after a newline starts at `next`. When its text from the second
// character on is "#line ", the file name runs to the next white space and
// the number after it is the marker line's own number.
bool ReadMarker(const char* next, const char** name, size_t* nameLength, int64_t* number)
{
    if (*next == '\0')
        return false;
    const char* p = next;
    Utf8Skip(&p);
    if (strncmp(p, "#line ", 6) != 0)
        return false;
    p += 6;
    const char* end = p;
    while (*end != '\0' && !isspace(static_cast<unsigned char>(*end)))
        ++end;
    *name = p;
    *nameLength = static_cast<size_t>(end - p);
    // As atoi, but a number too large for an int saturates instead of
    // overflowing.
    long long v = strtoll(end, nullptr, 10);
    *number = v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v;
    return true;
}

SourceLineMap* BuildMap(const char* source)
{
    const size_t bytes = strlen(source);
    // Positions and byte offsets are 32-bit.
    if (bytes >= static_cast<size_t>(INT32_MAX))
        return nullptr;
    SourceLineMap* map = static_cast<SourceLineMap*>(KILN_ALLOC(sizeof(SourceLineMap), true));
    map->text = CopyText(source, bytes);

    // The same decoder walks the text both times, so a newline byte that a
    // malformed sequence swallows is skipped by both.
    int32_t newlines = 0;
    for (const char* p = map->text; *p != '\0';)
        if (Utf8DecodeAdvance(&p) == '\n')
            ++newlines;
    map->count = newlines + 2;
    map->records = static_cast<LineMapRecord*>(KILN_ALLOC(sizeof(LineMapRecord) * size_t(map->count), true));
    map->lineTexts = static_cast<char**>(KILN_ALLOC(sizeof(char*) * size_t(newlines + 1), true));
    map->records[0] = {0, 1, nullptr, 0};

    int64_t line = 1;
    const char* fileName = nullptr;
    int32_t k = 0;
    int32_t n = 1;
    const char* p = map->text;
    while (*p != '\0') {
        const char* at = p;
        if (Utf8DecodeAdvance(&p) == '\n') {
            const char* name;
            size_t nameLength;
            int64_t number;
            if (ReadMarker(p, &name, &nameLength, &number)) {
                fileName = CopyText(name, nameLength);
                line = number - 1;
            }
            ++line;
            map->records[n++] = {k, Saturate(line), fileName, static_cast<int32_t>(at - map->text)};
        }
        ++k;
    }
    map->codePoints = k;
    map->records[n] = {k, Saturate(line), nullptr, static_cast<int32_t>(p - map->text)};
    return map;
}

SourceLineMap* MapFor(const char* source)
{
    if (source == nullptr)
        return nullptr;
    if (g_pLineMaps == nullptr)
        g_pLineMaps = new Hash<const char*, SourceLineMap*>(128);
    // Found by content: the key is the map's own copy of its text.
    if (SourceLineMap** found = g_pLineMaps->Find(source))
        return *found;
    SourceLineMap* map = BuildMap(source);
    if (map != nullptr)
        g_pLineMaps->Insert(map->text, map);
    return map;
}

// Index of the record whose line holds the position: position(i) <= p <
// position(i + 1); -1 when there is none.
int32_t RecordIndexAt(const SourceLineMap* map, int32_t position)
{
    int32_t lo = 0;
    int32_t hi = map->count - 1;
    if (position < map->records[0].position || position >= map->records[hi].position)
        return -1;
    // Last record with position <= p, below the closing one.
    while (lo < hi) {
        int32_t mid = lo + (hi - lo + 1) / 2;
        if (map->records[mid].position <= position)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// The line a text request answers: walk min(m - 1, p) code points when the
// position lies beyond the text's m code points, else p, and take the line
// the walk ends in; that is the number of newlines among the code points
// walked.
int32_t LineIndexForText(const SourceLineMap* map, int32_t position)
{
    int32_t walk = map->codePoints < position ? map->codePoints - 1 : position;
    if (walk <= 0)
        return 0;
    // Newline records are 1 .. count - 2; count those before `walk`.
    int32_t lo = 0;
    int32_t hi = map->count - 2;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo + 1) / 2;
        if (map->records[mid].position < walk)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// Copies line `index` into out (at most max - 1 bytes, whole code points,
// re-encoded) and closes it.
void CopyLine(const SourceLineMap* map, int32_t index, char* out, int32_t max)
{
    const char* p = map->text + (index == 0 ? 0 : map->records[index].byteOffset + 1);
    int32_t used = 0;
    while (*p != '\0') {
        uint32_t cp = Utf8DecodeAdvance(&p);
        if (cp == '\n')
            break;
        char encoded[8];
        int length = Utf8Encode(encoded, cp);
        if (used + length > max - 1)
            break;
        memcpy(out + used, encoded, size_t(length));
        used += length;
    }
    out[used] = '\0';
}

bool LookupHook(const VMBuffer* lineInfo, const char* source, int32_t offset, VMSourceLine* out)
{
    SourceLineInfo info;
    if (!SourceLines_Lookup(lineInfo, source, offset, &info))
        return false;
    out->scriptName = info.fileName;
    out->line = info.line;
    out->sourceText = info.text;
    return true;
}

}  // namespace

int32_t LineRecord_Offset(const uint8_t* record)
{
    int32_t v;
    memcpy(&v, record, 4);
    return v;
}

int32_t LineRecord_Position(const uint8_t* record)
{
    int32_t v;
    memcpy(&v, record + 4, 4);
    return v;
}

const uint8_t* LineTable_Find(const uint8_t* table, int32_t sizeBytes, int32_t offset)
{
    if (table == nullptr || sizeBytes < SOURCE_LINE_RECORD_SIZE)
        return nullptr;
    const int32_t records = sizeBytes / SOURCE_LINE_RECORD_SIZE;
    if (LineRecord_Offset(table) > offset)
        return nullptr;
    // Last record with offset <= the given one.
    int32_t lo = 0;
    int32_t hi = records - 1;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo + 1) / 2;
        if (LineRecord_Offset(table + size_t(mid) * SOURCE_LINE_RECORD_SIZE) <= offset)
            lo = mid;
        else
            hi = mid - 1;
    }
    return table + size_t(lo) * SOURCE_LINE_RECORD_SIZE;
}

const uint8_t* LineTable_Find(const VMBuffer* table, int32_t offset)
{
    if (table == nullptr)
        return nullptr;
    return LineTable_Find(table->m_pCode, table->m_size, offset);
}

int32_t GetSourceLine(const uint8_t* record, const char* source, char** fileName)
{
    if (fileName != nullptr)
        *fileName = nullptr;
    if (record == nullptr)
        return -1;
    const SourceLineMap* map = MapFor(source);
    if (map == nullptr)
        return -1;
    const int32_t i = RecordIndexAt(map, LineRecord_Position(record));
    if (i < 0)
        return -1;
    const LineMapRecord& r = map->records[i];
    if (fileName != nullptr && r.fileName != nullptr)
        *fileName = CopyText(r.fileName, strlen(r.fileName));
    return r.line;
}

const char* GetSourceLineText(const uint8_t* record, const char* source)
{
    if (record == nullptr)
        return "<unknown source line>";
    const SourceLineMap* map = MapFor(source);
    if (map == nullptr)
        return "<unknown source line>";
    CopyLine(map, LineIndexForText(map, LineRecord_Position(record)), g_LineText, SOURCE_LINE_TEXT_SIZE);
    return g_LineText;
}

bool SourceLines_Lookup(const VMBuffer* table, const char* source, int32_t offset, SourceLineInfo* out)
{
    const uint8_t* record = LineTable_Find(table, offset);
    if (record == nullptr)
        return false;
    SourceLineMap* map = MapFor(source);
    if (map == nullptr)
        return false;
    const int32_t position = LineRecord_Position(record);
    const int32_t i = RecordIndexAt(map, position);
    if (i < 0)
        return false;
    // A report holds the texts of several call sites at once, so each line's
    // text is kept with the map rather than in the shared buffer.
    const int32_t lineIndex = LineIndexForText(map, position);
    char*& text = map->lineTexts[lineIndex];
    if (text == nullptr) {
        char buffer[SOURCE_LINE_TEXT_SIZE];
        CopyLine(map, lineIndex, buffer, SOURCE_LINE_TEXT_SIZE);
        text = CopyText(buffer, strlen(buffer));
    }
    out->line = map->records[i].line;
    out->fileName = map->records[i].fileName;
    out->text = text;
    return true;
}

void SourceLines_InstallHook() { g_VMHooks.sourceLine = LookupHook; }

int32_t SourceLines_CacheCount() { return g_pLineMaps != nullptr ? g_pLineMaps->Count() : 0; }
