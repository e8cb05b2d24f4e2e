#include "containers/Containers_Init.h"

#include "containers/Buffer_Table.h"
#include "containers/DS_Builtins.h"
#include "containers/DS_Compare.h"
#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "foundation/Platform_ServicesM.h"
#include "foundation/Support_Hashes.h"
#include "script/Code_Array.h"

namespace {

int CompareForArrays(const RValue* a, const RValue* b, bool report, double epsilon)
{
    return CompareValues(a, b, report, epsilon);
}

int32_t CreateEmptyMap() { return DsMapCreate(256); }

void AddStringEntry(int32_t map, const char* key, const char* value) { DsMapAddString(map, key, value); }

} // namespace

void Containers_RegisterBuiltins()
{
    // Map keys hash with the CRC-32 table.
    Crc32_InitTable();
    RegisterDsBuiltins();
    RegisterBufferBuiltins();

    g_ArrayHooks.compareValues = CompareForArrays;
    g_PlatformHooks.dsMapCreate = CreateEmptyMap;
    g_PlatformHooks.dsMapAddString = AddStringEntry;
    g_PlatformHooks.dsMutexLock = DsMutexLock;
    g_PlatformHooks.dsMutexUnlock = DsMutexUnlock;
}

void Containers_EndGame()
{
    DsDestroyAll();
    FreeAllBuffers();
}
