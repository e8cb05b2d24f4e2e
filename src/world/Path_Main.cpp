// The path table: path pointers and their owned names side by side; an
// empty slot has neither. Paths made at run time are named "__newpath%d".

#include <cstdio>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "script/Code_Error.h"
#include "vm/Code_Load.h"
#include "world/Path_Class.h"

namespace {

// g_paths and g_names are parallel arrays of g_capacity slots; only the first g_count are in use,
// and a deleted slot keeps its index with both entries null.
CPath** g_paths = nullptr;
char** g_names = nullptr;
int32_t g_count = 0;
int32_t g_capacity = 0;

// Both arrays are reallocated to the same capacity, and only slots from the old capacity upward
// are nulled, so entries already stored survive a grow.
void Resize(int32_t capacity)
{
    g_paths = static_cast<CPath**>(KILN_REALLOC(g_paths, sizeof(CPath*) * static_cast<size_t>(capacity)));
    g_names = static_cast<char**>(KILN_REALLOC(g_names, sizeof(char*) * static_cast<size_t>(capacity)));
    for (int32_t i = g_capacity; i < capacity; ++i) {
        g_paths[i] = nullptr;
        g_names[i] = nullptr;
    }
    g_capacity = capacity;
}

// The name is built from the slot index, e.g. index 7 gives "__newpath7", and the table owns the
// returned heap copy until Delete or Free releases it.
char* NewName(int32_t index)
{
    char text[32];
    snprintf(text, sizeof text, "__newpath%d", index);
    return MemoryManager_StrDup(text);
}

bool InRange(int32_t index)
{
    return index >= 0 && index < g_count;
}

} // namespace

// Only resets the globals and frees nothing; Path_Free calls it after releasing every path, name
// and array.
void Path_Init()
{
    g_paths = nullptr;
    g_names = nullptr;
    g_count = g_capacity = 0;
}

void Path_Free()
{
    for (int32_t i = 0; i < g_count; ++i) {
        delete g_paths[i];
        KILN_FREE(g_names[i]);
    }
    KILN_FREE(g_paths);
    KILN_FREE(g_names);
    Path_Init();
}

// The chunk is a u32 count and then count u32 file offsets, where 0 marks an empty slot; each
// entry holds a 20-byte header (name, kind, closed, precision, point count) and then 12-byte
// points.
bool Path_Load(const uint8_t* chunk, size_t chunkSize, const uint8_t* file, size_t fileSize)
{
    Path_Free();
    if (chunkSize < 4)
        return CodeLoad_Fail("PATH: the chunk of %zu bytes has no count", chunkSize);
    const uint32_t n = Bytes_LoadU32(chunk);
    // Dividing the remaining bytes avoids computing 4 * n; a 12-byte chunk, for example, allows at
    // most (12 - 4) / 4 = 2 entries.
    if (n > (chunkSize - 4) / 4)
        return CodeLoad_Fail("PATH: the chunk of %zu bytes cannot hold %u entries", chunkSize, n);
    if (n == 0)
        return true;
    Resize(static_cast<int32_t>(n));
    g_count = static_cast<int32_t>(n);
    const CodeLoadFile image{const_cast<uint8_t*>(file), fileSize};
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t at = Bytes_LoadU32(chunk + 4 + 4 * i);
        if (at == 0)
            continue;
        // Widening to 64 bits keeps at + 20 from wrapping near the top of the 32-bit range.
        if (uint64_t(at) + 20 > fileSize)
            return CodeLoad_Fail("PATH: entry %u (file offset %u) does not lie inside the file", i, at);
        const uint8_t* e = file + at;
        bool ok = true;
        const char* name = CodeLoad_FileText(image, Bytes_LoadU32(e), &ok);
        if (!ok)
            return CodeLoad_Fail("PATH: the name of path %u is not a text inside the file", i);
        const uint32_t points = Bytes_LoadU32(e + 16);
        // Dividing the bytes after the header by 12 avoids overflow in points * 12; with 100 bytes
        // left, at most 8 points fit.
        if (points > (fileSize - at - 20) / 12)
            return CodeLoad_Fail("PATH: the %u points of path %u run past the end of the file", points, i);
        CPath* path = new CPath();
        // The points as stored, then one recomputation with the settings.
        PathPoint* list = nullptr;
        if (points > 0) {
            list = static_cast<PathPoint*>(KILN_ALLOC(sizeof(PathPoint) * points, false));
            memcpy(list, e + 20, sizeof(PathPoint) * points);
        }
        // Settings go in before the points, so the single recomputation inside SetPoints already
        // uses the stored kind, closed flag and precision.
        path->LoadSettings(Bytes_LoadI32(e + 4), Bytes_LoadU32(e + 8) != 0, Bytes_LoadI32(e + 12));
        path->SetPoints(list, static_cast<int32_t>(points));
        KILN_FREE(list);
        g_paths[i] = path;
        // A missing name becomes an empty string, so every loaded slot has both a path and a name.
        g_names[i] = MemoryManager_StrDup(name != nullptr ? name : "");
    }
    return true;
}

int32_t Path_Count()
{
    return g_count;
}

// Unlike Path_Count, this skips deleted slots.
int32_t Path_CountLoaded()
{
    int32_t n = 0;
    for (int32_t i = 0; i < g_count; ++i)
        n += g_paths[i] != nullptr ? 1 : 0;
    return n;
}

bool Path_Exists(int32_t index)
{
    return InRange(index) && g_paths[index] != nullptr;
}

CPath* Path_Find(int32_t index)
{
    return InRange(index) ? g_paths[index] : nullptr;
}

const char* Path_GetName(int32_t index)
{
    if (!InRange(index) || g_names[index] == nullptr)
        return "<undefined>";
    return g_names[index];
}

// Returns the lowest matching index; deleted slots never match.
int32_t Path_FindByName(const char* name)
{
    if (name == nullptr)
        return -1;
    for (int32_t i = 0; i < g_count; ++i)
        if (g_paths[i] != nullptr && g_names[i] != nullptr && strcmp(g_names[i], name) == 0)
            return i;
    return -1;
}

int32_t Path_Add()
{
    if (g_count >= g_capacity) {
        // Growth is 1.5 times, or count + 11 when that would not grow: from 0 it gives 11, and
        // from 11 it gives 16.
        int32_t capacity = g_capacity * 3 / 2;
        if (capacity <= g_count)
            capacity = g_count + 11;
        Resize(capacity);
    }
    const int32_t index = g_count++;
    g_paths[index] = new CPath();
    g_names[index] = NewName(index);
    return index;
}

bool Path_Delete(int32_t index)
{
    // Deletion leaves a hole: g_count does not drop, and other paths keep their indices.
    if (!Path_Exists(index))
        return false;
    delete g_paths[index];
    KILN_FREE(g_names[index]);
    g_paths[index] = nullptr;
    g_names[index] = nullptr;
    return true;
}

int32_t Path_Duplicate(int32_t index)
{
    if (!Path_Exists(index))
        return -1;
    // Exactly one slot more: the new capacity is the new count.
    Resize(g_count + 1);
    const int32_t copy = g_count++;
    g_paths[copy] = new CPath();
    // The copy is named after its own new index, not after the source.
    g_names[copy] = NewName(copy);
    g_paths[copy]->Assign(g_paths[index]);
    return copy;
}

bool Path_Assign(int32_t destination, int32_t source)
{
    if (!Path_Exists(source) || !InRange(destination))
        return false;
    if (destination == source) {
        RaiseRuntimeError("ERROR: Can not assign a path to itself!");
        return false;
    }
    // Assigning into a deleted slot recreates the path under a fresh "__newpath" name, while a
    // live destination keeps its name.
    if (g_paths[destination] == nullptr) {
        g_paths[destination] = new CPath();
        KILN_FREE(g_names[destination]);
        g_names[destination] = NewName(destination);
    }
    g_paths[destination]->Assign(g_paths[source]);
    return true;
}
