/*
 * Keeps at most one trace writer and a lazily made name table. Trace_Event and Trace_Name turn
 * their text into a record through AppendRecord, which writes an eight-byte header and then the
 * text. Append stages bytes in the writer's buffer and writes them to the file when the next piece
 * would fill it. Trace_CloseWriter, which Trace_OpenWriter also calls first, writes out what is
 * left and frees the writer. Name ids come from one counter shared by Trace_Name and Trace_NameId,
 * so the two never hand out the same id.
 */
#include "foundation/Trace_Records.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/Hash.h"
#include "foundation/MemoryManager.h"

namespace {

struct TraceWriter {
    char* path;
    int32_t capacity;
    uint8_t* buffer;
    int32_t used;
};

TraceWriter* g_traceWriter = nullptr;

// Made on first use: the table allocates, and static construction would run
// before the memory manager starts.
Hash<const char*, int32_t>* g_traceNames = nullptr;
// Next id to hand out; it only grows, so ids follow the order in which names were first entered.
int32_t g_traceNextId = 0;

Hash<const char*, int32_t>* Names()
{
    if (g_traceNames == nullptr)
        g_traceNames = new Hash<const char*, int32_t>(8);
    return g_traceNames;
}

char* CopyText(const char* text)
{
    // The length includes the terminating NUL, so the copy is a complete C string.
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(KILN_ALLOC(n, false));
    std::memcpy(copy, text, n);
    return copy;
}

void WriteToFile(const TraceWriter* writer, const void* bytes, size_t n)
{
    if (n == 0)
        return;
    // The file is reopened in append mode for every write, so buffers written out one after
    // another follow each other in the file.
    FILE* f = std::fopen(writer->path, "ab");
    if (f == nullptr)
        return;  // tracing is best effort: an unwritable file drops the records
    std::fwrite(bytes, 1, n, f);
    std::fclose(f);
}

void FlushWriter(TraceWriter* writer)
{
    WriteToFile(writer, writer->buffer, static_cast<size_t>(writer->used));
    writer->used = 0;
}

void Append(TraceWriter* writer, const void* bytes, uint32_t n)
{
    if (writer->capacity < 1) {
        WriteToFile(writer, bytes, n);
        return;
    }
    // The buffer is written out when the new bytes would reach its end. For example, with capacity
    // 16 and 10 bytes held, an 8-byte piece gives 18 >= 16: the 10 bytes go to the file and the
    // piece starts a new buffer.
    if (static_cast<int64_t>(writer->used) + n >= writer->capacity)
        FlushWriter(writer);
    // A record bigger than the whole buffer cannot be staged in it: it goes
    // straight to the file, after what was buffered before it.
    if (n > static_cast<uint32_t>(writer->capacity)) {
        WriteToFile(writer, bytes, n);
        return;
    }
    std::memcpy(writer->buffer + writer->used, bytes, n);
    writer->used += static_cast<int32_t>(n);
}

void AppendRecord(TraceWriter* writer, const char tag[4], const char* text, uint32_t length)
{
    uint8_t header[8];
    std::memcpy(header, tag, 4);
    // The length is stored low byte first. For example, 300 becomes the bytes 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        header[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    Append(writer, header, sizeof(header));
    Append(writer, text, length);
}

} // namespace

void Trace_OpenWriter(const char* path, int32_t capacity)
{
    // Any earlier writer is written out to its own path before the new one replaces it.
    Trace_CloseWriter();
    if (path == nullptr)
        return;
    TraceWriter* writer = static_cast<TraceWriter*>(KILN_ALLOC(sizeof(TraceWriter), true));
    writer->path = CopyText(path);
    writer->capacity = capacity;
    writer->buffer = capacity > 0 ? static_cast<uint8_t*>(KILN_ALLOC(static_cast<size_t>(capacity), false)) : nullptr;
    writer->used = 0;
    g_traceWriter = writer;
}

void Trace_CloseWriter()
{
    TraceWriter* writer = g_traceWriter;
    if (writer == nullptr)
        return;
    // The global is cleared first, so from here on Trace_Event and Trace_Name see no writer.
    g_traceWriter = nullptr;
    FlushWriter(writer);
    KILN_FREE(writer->buffer);
    KILN_FREE(writer->path);
    KILN_FREE(writer);
}

bool Trace_HasWriter()
{
    return g_traceWriter != nullptr;
}

void Trace_Event(const char* format, ...)
{
    if (g_traceWriter == nullptr || format == nullptr)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    // Text longer than 511 characters is cut off, and the record length comes from the text as it
    // was cut.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    text[sizeof(text) - 1] = '\0';
    AppendRecord(g_traceWriter, "EVNT", text, static_cast<uint32_t>(std::strlen(text)));
}

void Trace_Name(const char* name)
{
    if (name == nullptr || Names()->Find(name) != nullptr)
        return;
    char* copy = CopyText(name);
    // The table stores the copy, so the caller's string does not need to outlive the call.
    Names()->Insert(copy, g_traceNextId++);
    // Names may be entered before any writer exists; they then get no record.
    if (g_traceWriter != nullptr)
        AppendRecord(g_traceWriter, "NAME", copy, static_cast<uint32_t>(std::strlen(copy)));
}

// Shares the id counter with Trace_Name. A name entered here and later given to Trace_Name is
// already known, so it never gets a NAME record.
void Trace_NameId(const char* name, int32_t* id)
{
    if (name == nullptr) {
        if (id != nullptr)
            *id = -1;
        return;
    }
    int32_t* known = Names()->Find(name);
    int32_t value;
    if (known != nullptr) {
        value = *known;
    } else {
        value = g_traceNextId++;
        Names()->Insert(CopyText(name), value);
    }
    if (id != nullptr)
        *id = value;
}

int32_t Trace_FindName(const char* name)
{
    // Checks the global directly rather than through Names(), so a lookup before any name was
    // entered does not create the table.
    if (name == nullptr || g_traceNames == nullptr)
        return -1;
    const int32_t* known = g_traceNames->Find(name);
    return known != nullptr ? *known : -1;
}
