// Reading the debug companion and answering its lookups.
#include "shell/Runner_DebugInfo.h"

#include <cstring>

#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "vm/Code_Main_Entries.h"

namespace {

// A table inside the image: the offset of its first entry (after the count)
// and the count. A count of 0 also stands for a chunk that was not read.
struct CompanionTable {
    size_t at = 0;
    uint32_t count = 0;
};

struct Companion {
    uint8_t* image = nullptr;  // size bytes and a 0 byte after them
    size_t size = 0;
    CompanionTable records;    // DBGI: debug-record number per code index
    CompanionTable offsets;    // DBGI: companion offsets of the debug records
    CompanionTable sources;    // SCPT: per code index, offset of the cell holding the text's offset
    CompanionTable instances;  // INST
    size_t instanceBytes = 0;
};

Companion g_Companion;

uint32_t Word(const uint8_t* image, size_t at)
{
    uint32_t w;
    memcpy(&w, image + at, 4);
    return w;
}

// The u32 at `at`, when the four bytes lie inside the image.
bool WordAt(size_t at, uint32_t* out)
{
    if (g_Companion.image == nullptr || at > g_Companion.size || g_Companion.size - at < 4)
        return false;
    *out = Word(g_Companion.image, at);
    return true;
}

// A count-prefixed table of u32 at `at` inside a payload that ends at `end`.
bool ReadTable(const uint8_t* image, size_t at, size_t end, CompanionTable* table)
{
    if (at > end || end - at < 4)
        return false;
    const uint32_t count = Word(image, at);
    if ((end - at - 4) / 4 < count)
        return false;
    table->at = at + 4;
    table->count = count;
    return true;
}

void Refuse(const char* why)
{
    g_pConsole->Output("Debug companion refused: %s\n", why);
}

}  // namespace

char* DebugInfo_CompanionPath(const char* gamePath)
{
    if (gamePath == nullptr)
        return nullptr;
    const char* dot = strrchr(gamePath, '.');
    if (dot == nullptr)
        return nullptr;
    static const char kExtension[] = ".vxdebug";
    const size_t stem = static_cast<size_t>(dot - gamePath);
    char* path = static_cast<char*>(KILN_ALLOC(stem + sizeof kExtension, false));
    memcpy(path, gamePath, stem);
    memcpy(path + stem, kExtension, sizeof kExtension);
    return path;
}

bool DebugInfo_ReadCompanion(const char* gamePath)
{
    char* path = DebugInfo_CompanionPath(gamePath);
    if (path == nullptr)
        return false;
    int64_t size = 0;
    uint8_t* data = ReadWholeFile(path, &size);
    KILN_FREE(path);
    if (data == nullptr)
        return false;
    const bool loaded = DebugInfo_Load(data, static_cast<size_t>(size));
    KILN_FREE(data);
    return loaded;
}

bool DebugInfo_Load(const uint8_t* data, size_t size)
{
    DebugInfo_Unload();
    if (data == nullptr || size < 8) {
        Refuse("shorter than its header");
        return false;
    }
    if (memcmp(data, "FORM", 4) != 0 && memcmp(data, "MROF", 4) != 0) {
        Refuse("not a FORM container");
        return false;
    }
    if (Word(data, 4) != size - 8) {
        g_pConsole->Output("Debug companion refused: size %llu does not match its size field %u + 8\n",
                           static_cast<unsigned long long>(size), Word(data, 4));
        return false;
    }

    Companion c;
    for (size_t at = 8; at < size;) {
        if (size - at < 8) {
            Refuse("a chunk header runs past the end");
            return false;
        }
        char tag[5];
        memcpy(tag, data + at, 4);
        tag[4] = '\0';
        const uint32_t payloadSize = Word(data, at + 4);
        g_pConsole->Output("Process Chunk: %s   %d\n", tag, static_cast<int>(payloadSize));
        const size_t payload = at + 8;
        if (payloadSize > size - payload) {
            Refuse("a chunk runs past the end");
            return false;
        }
        const size_t end = payload + payloadSize;
        if (payloadSize != 0) {
            if (memcmp(tag, "DBGI", 4) == 0) {
                if (!ReadTable(data, payload, end, &c.records) ||
                    !ReadTable(data, c.records.at + size_t(c.records.count) * 4, end, &c.offsets)) {
                    Refuse("its DBGI tables do not fit in the chunk");
                    return false;
                }
            } else if (memcmp(tag, "SCPT", 4) == 0) {
                if (!ReadTable(data, payload, end, &c.sources)) {
                    Refuse("its SCPT table does not fit in the chunk");
                    return false;
                }
            } else if (memcmp(tag, "INST", 4) == 0) {
                if (end - payload < 4) {
                    Refuse("its INST chunk has no count");
                    return false;
                }
                c.instances.at = payload + 4;
                c.instances.count = Word(data, payload);
                c.instanceBytes = end - payload - 4;
            }
        }
        at = end;
    }

    // The 0 after the copy ends a source text that runs to the last byte.
    c.image = static_cast<uint8_t*>(KILN_ALLOC(size + 1, false));
    memcpy(c.image, data, size);
    c.image[size] = 0;
    c.size = size;
    g_Companion = c;
    DebugInfo_InstallHooks();
    return true;
}

void DebugInfo_Unload()
{
    if (g_Companion.image != nullptr)
        KILN_FREE(g_Companion.image);
    g_Companion = Companion();
}

void DebugInfo_InstallHooks()
{
    g_CodeDebugInfo.lineTable = DebugInfo_GetLineTable;
    g_CodeDebugInfo.sourceText = DebugInfo_GetSourceText;
}

const uint8_t* DebugInfo_GetLineTable(int32_t codeIndex)
{
    const Companion& c = g_Companion;
    if (c.image == nullptr || codeIndex < 0 || static_cast<uint32_t>(codeIndex) >= c.records.count)
        return nullptr;
    const int32_t record = static_cast<int32_t>(Word(c.image, c.records.at + size_t(codeIndex) * 4));
    if (record < 0 || static_cast<uint32_t>(record) >= c.offsets.count)
        return nullptr;
    const uint32_t offset = Word(c.image, c.offsets.at + size_t(record) * 4);
    uint32_t words;
    if (offset == 0 || !WordAt(offset, &words))
        return nullptr;
    // The words must lie inside the image as well.
    if ((c.size - offset - 4) / 4 < words)
        return nullptr;
    return c.image + offset;
}

const char* DebugInfo_GetSourceText(int32_t codeIndex)
{
    const Companion& c = g_Companion;
    if (c.image == nullptr || codeIndex < 0 || static_cast<uint32_t>(codeIndex) >= c.sources.count)
        return nullptr;
    const uint32_t cell = Word(c.image, c.sources.at + size_t(codeIndex) * 4);
    uint32_t text;
    if (cell == 0 || !WordAt(cell, &text) || text == 0 || text >= c.size)
        return nullptr;
    return reinterpret_cast<const char*>(c.image + text);
}

const uint8_t* DebugInfo_Image() { return g_Companion.image; }

size_t DebugInfo_ImageSize() { return g_Companion.size; }

const uint8_t* DebugInfo_InstanceRecords(uint32_t* count, size_t* bytes)
{
    const Companion& c = g_Companion;
    if (count != nullptr)
        *count = c.image != nullptr ? c.instances.count : 0;
    if (bytes != nullptr)
        *bytes = c.image != nullptr ? c.instanceBytes : 0;
    if (c.image == nullptr || c.instances.at == 0)
        return nullptr;
    return c.image + c.instances.at;
}
