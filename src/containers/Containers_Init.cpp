#include "containers/Containers_Init.h"

#include <algorithm>
#include <climits>

#include "foundation/LoadSave.h"

#include "containers/Buffer_Table.h"
#include "containers/DS_Builtins.h"
#include "containers/DS_Compare.h"
#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "foundation/LoadSaveFOpen.h"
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

// The file handles' byte buffer: a grow buffer of alignment 1.
class FileBuffer : public IFileBuffer {
public:
    FileBuffer(const void* bytes, int64_t size) : m_buffer(0, BUFFER_GROW, 1)
    {
        if (bytes != nullptr && size > 0 && size <= g_BufferMaxSize) {
            m_buffer.WriteBlock(bytes, 1, static_cast<int32_t>(size));
            m_buffer.m_position = 0;
        }
    }
    const uint8_t* Data() override { return m_buffer.m_pData; }
    int64_t Size() override { return m_buffer.m_size; }
    int64_t UsedSize() override { return m_buffer.m_usedSize; }
    void SetUsedSize(int64_t used) override
    {
        m_buffer.m_usedSize = static_cast<int32_t>(std::clamp<int64_t>(used, 0, m_buffer.m_size));
    }
    int64_t Position() override { return m_buffer.m_position; }
    void SetPosition(int64_t position) override
    {
        m_buffer.m_position = static_cast<int32_t>(std::clamp<int64_t>(position, 0, INT32_MAX));
    }
    int64_t ReadBlock(void* memory, int64_t n) override
    {
        return n > INT32_MAX ? 0 : m_buffer.ReadBlock(memory, 1, static_cast<int32_t>(n));
    }
    int64_t WriteBlock(const void* memory, int64_t n) override
    {
        return n > INT32_MAX ? 0 : m_buffer.WriteBlock(memory, 1, static_cast<int32_t>(n));
    }
    bool Save(const char* name, int64_t offset, int64_t size) override
    {
        if (offset < 0 || size < 0 || offset + size > m_buffer.m_size)
            return false;
        return SaveArea_WriteFile(name, m_buffer.m_pData + offset, size);
    }

private:
    Buffer_Standard m_buffer;
};

IFileBuffer* MakeFileBuffer(const void* bytes, int64_t size) { return new FileBuffer(bytes, size); }

} // namespace

void Containers_RegisterBuiltins()
{
    // Map keys hash with the CRC-32 table.
    Crc32_InitTable();
    RegisterDsBuiltins();
    RegisterBufferBuiltins();

    g_ArrayHooks.compareValues = CompareForArrays;
    FileHandle_SetBufferFactory(MakeFileBuffer);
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

int Containers_BuiltinCount()
{
    return DsBuiltinCount() + BufferBuiltinCount();
}
