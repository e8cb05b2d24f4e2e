#include "foundation/Support_Various.h"

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Text.h"

namespace {

char* CopyText(const char* text, size_t length)
{
    char* copy = static_cast<char*>(KILN_ALLOC(length + 1, false));
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// A private "C" locale: made once, never installed for the process.
locale_t CLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

const CsvGridSink* g_CsvSink = nullptr;

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// Walks the text once with the quoting rules of the loader: outside quotes a
// run of line breaks ends a row (blank lines make none); a double quote opens
// a quoted section, where line breaks belong to the field, two double quotes
// stand for one and a single one closes the section. When rowStarts is given
// the line breaks that end rows become NULs and each row's first byte is
// recorded. Returns the number of rows.
int64_t ScanRows(char* text, int64_t length, char** rowStarts)
{
    int64_t rows = 0;
    bool inQuote = false;
    bool inRow = false;
    for (int64_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (inQuote) {
            if (c == '"') {
                if (i + 1 < length && text[i + 1] == '"')
                    ++i;
                else
                    inQuote = false;
            }
            continue;
        }
        if (IsLineBreak(c)) {
            if (inRow) {
                ++rows;
                inRow = false;
            }
            if (rowStarts != nullptr)
                text[i] = '\0';
            continue;
        }
        if (!inRow) {
            if (rowStarts != nullptr)
                rowStarts[rows] = text + i;
            inRow = true;
        }
        if (c == '"')
            inQuote = true;
    }
    if (inRow)
        ++rows;
    return rows;
}

// Copies the field that starts at p into out without its quoting and returns
// the position after the field (its comma or the row's NUL).
const char* TakeField(const char* p, char* out)
{
    bool inQuote = false;
    while (*p != '\0') {
        const char c = *p;
        if (inQuote) {
            if (c == '"') {
                if (p[1] == '"') {
                    *out++ = '"';
                    p += 2;
                    continue;
                }
                inQuote = false;
            } else {
                *out++ = c;
            }
        } else if (c == ',') {
            break;
        } else if (c == '"') {
            inQuote = true;
        } else {
            *out++ = c;
        }
        ++p;
    }
    *out = '\0';
    return p;
}

int64_t CountFields(const char* row)
{
    int64_t fields = 1;
    bool inQuote = false;
    for (const char* p = row; *p != '\0'; ++p) {
        if (*p == '"')
            inQuote = !inQuote;  // a doubled quote toggles twice
        else if (*p == ',' && !inQuote)
            ++fields;
    }
    return fields;
}

}  // namespace

char* Path_Directory(const char* path, bool keepSeparator)
{
    if (path == nullptr)
        return CopyText("", 0);
    const char* separator = Utf8FindLastOf(path, '\\', '/');
    if (separator == nullptr)
        return CopyText("", 0);
    size_t length = static_cast<size_t>(separator - path) + (keepSeparator ? 1 : 0);
    return CopyText(path, length);
}

uint32_t NextPowerOfTwo(uint32_t v)
{
    --v;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    return v + 1;
}

double StrToDoubleC(const char* text, char** end)
{
    locale_t locale = CLocale();
    if (locale == static_cast<locale_t>(nullptr))
        return strtod(text, end);
    return strtod_l(text, end, locale);
}

namespace {
// Fills a new grid from the text (length bytes, a NUL after them), which it
// changes in place.
int LoadCsvText(char* text, int64_t length);
}  // namespace

void CSV_SetGridSink(const CsvGridSink* sink)
{
    g_CsvSink = sink;
}

int CSV_Load(const char* name)
{
    if (name == nullptr)
        return -1;
    if (g_CsvSink == nullptr) {
        g_pConsole->Output("CSV_Load: no grid support installed\n");
        return -1;
    }
    int64_t length = 0;
    uint8_t* data = nullptr;
    if (SaveArea_FileExists(name))
        data = SaveArea_ReadFile(name, &length);
    else if (Bundle_FileExists(name))
        data = Bundle_ReadFile(name, &length);
    if (data == nullptr)
        return -1;
    const int grid = LoadCsvText(reinterpret_cast<char*>(data), length);
    KILN_FREE(data);
    return grid;
}

int CSV_LoadBytes(const uint8_t* data, int64_t length)
{
    if (g_CsvSink == nullptr) {
        g_pConsole->Output("CSV_Load: no grid support installed\n");
        return -1;
    }
    if (data == nullptr || length < 0)
        return -1;
    char* text = static_cast<char*>(KILN_ALLOC(static_cast<size_t>(length) + 1, false));
    memcpy(text, data, static_cast<size_t>(length));
    text[length] = '\0';
    const int grid = LoadCsvText(text, length);
    KILN_FREE(text);
    return grid;
}

namespace {

int LoadCsvText(char* text, int64_t length)
{
    const int64_t rows = ScanRows(text, length, nullptr);
    char** rowStarts = nullptr;
    int64_t width = 1;
    if (rows > 0) {
        rowStarts = static_cast<char**>(KILN_ALLOC(static_cast<size_t>(rows) * sizeof(char*), false));
        ScanRows(text, length, rowStarts);
        width = CountFields(rowStarts[0]);
    }

    int grid = -1;
    if (rows <= INT_MAX && width <= INT_MAX)
        grid = g_CsvSink->create(static_cast<int>(width), static_cast<int>(rows));
    if (grid >= 0) {
        // One field is never longer than the text it came from.
        char* field = static_cast<char*>(KILN_ALLOC(static_cast<size_t>(length) + 1, false));
        bool filled = true;
        for (int64_t row = 0; row < rows && filled; ++row) {
            const char* p = rowStarts[row];
            for (int64_t column = 0; column < width; ++column) {
                p = TakeField(p, field);
                if (!g_CsvSink->setCell(grid, static_cast<int>(column), static_cast<int>(row), field)) {
                    filled = false;
                    break;
                }
                if (*p != ',')
                    break;
                ++p;
            }
        }
        KILN_FREE(field);
        if (!filled) {
            g_CsvSink->destroy(grid);
            grid = -1;
        }
    }
    KILN_FREE(rowStarts);
    return grid;
}

}  // namespace
