/*
 * Connects the containers and buffers to the layers beneath them and clears them at game end.
 * Containers_InstallHooks fills the array, file-handle, platform and extension hook tables with
 * the adapters in the anonymous namespace, which forward to the map, list and buffer tables.
 * Containers_RegisterBuiltins runs it before registering the ds_* and buffer_* families, whose
 * combined count Containers_BuiltinCount reports. The extension adapters that change a map or list
 * hold DsLock for both the lookup and the change, while the existence and size queries read
 * without it.
 */
#include "containers/Containers_Init.h"

#include <algorithm>
#include <climits>

#include "foundation/LoadSave.h"

#include "containers/Buffer_Async.h"
#include "containers/Buffer_Table.h"
#include "containers/DS_Builtins.h"
#include "containers/DS_Compare.h"
#include "containers/DS_Grid.h"
#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "foundation/LoadSaveFOpen.h"
#include "foundation/Platform_ServicesM.h"
#include "foundation/Support_Hashes.h"
#include "script/Code_Array.h"
#include "script/Code_Value.h"
#include "containers/Buffer_Main.h"
#include "containers/DS_List.h"
#include "vm/Extension_Seams.h"

namespace {

// A pass-through with the array hook's signature: the array built-ins' report flag becomes the
// strict flag of CompareValues, and their epsilon becomes its tolerance.
int CompareForArrays(const RValue* a, const RValue* b, bool report, double epsilon)
{
    return CompareValues(a, b, report, epsilon);
}

// Platform maps start with 256 buckets, while the extension layer's maps are created with 0.
int32_t CreateEmptyMap() { return DsMapCreate(256); }

void AddStringEntry(int32_t map, const char* key, const char* value) { DsMapAddString(map, key, value); }

// The file handles' byte buffer: a grow buffer of alignment 1.
class FileBuffer : public IFileBuffer {
public:
    // Copies only when bytes is non-null and size lies in 1..g_BufferMaxSize; otherwise the buffer
    // starts empty. After a copy the position is set back to 0 so the first read starts at the
    // first byte.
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
        // Clamped to the allocated size: asking for 5000 on a 4096-byte buffer gives 4096, and a
        // negative value gives 0.
        m_buffer.m_usedSize = static_cast<int32_t>(std::clamp<int64_t>(used, 0, m_buffer.m_size));
    }
    int64_t Position() override { return m_buffer.m_position; }
    void SetPosition(int64_t position) override
    {
        // Clamped only to 0..INT32_MAX, not to the size, so the position can be set past the data.
        m_buffer.m_position = static_cast<int32_t>(std::clamp<int64_t>(position, 0, INT32_MAX));
    }
    int64_t ReadBlock(void* memory, int64_t n) override
    {
        // A count above INT32_MAX transfers nothing and returns 0 instead of being narrowed.
        return n > INT32_MAX ? 0 : m_buffer.ReadBlock(memory, 1, static_cast<int32_t>(n));
    }
    int64_t WriteBlock(const void* memory, int64_t n) override
    {
        return n > INT32_MAX ? 0 : m_buffer.WriteBlock(memory, 1, static_cast<int32_t>(n));
    }
    bool Save(const char* name, int64_t offset, int64_t size) override
    {
        // The range is checked against the allocated size, not the used size: offset 4000 with
        // size 200 on a 4096-byte buffer is refused.
        if (offset < 0 || size < 0 || offset + size > m_buffer.m_size)
            return false;
        return SaveArea_WriteFile(name, m_buffer.m_pData + offset, size);
    }

private:
    Buffer_Standard m_buffer;
};

IFileBuffer* MakeFileBuffer(const void* bytes, int64_t size) { return new FileBuffer(bytes, size); }

// What native extensions reach of the containers: the real tables, with
// the containers' own locking.
bool ExtMapExists(int32_t map) { return DsMapGet(map) != nullptr; }
// Returns false for a null key or value or a missing map. The key becomes a temporary string
// value, and whatever Set leaves in old, which starts undefined, is released along with it.
bool ExtMapSet(int32_t map, const char* key, const RValue* value)
{
    if (key == nullptr || value == nullptr)
        return false;
    DsLock lock;
    CDS_Map* m = DsMapGet(map);
    if (m == nullptr)
        return false;
    RValue k;
    MakeStringValue(&k, key);
    RValue old;
    old.kind = VALUE_UNDEFINED;
    m->Set(&k, value, &old);
    ReleaseValue(&old);
    ReleaseValue(&k);
    return true;
}
void ExtMapClear(int32_t map)
{
    DsLock lock;
    if (CDS_Map* m = DsMapGet(map))
        m->Clear();
}
int32_t ExtListCreate() { return DsListCreate(); }
bool ExtListExists(int32_t list) { return DsListGet(list) != nullptr; }
// A missing list reads as size 0, and unlike the adapters that change a list, this one takes no
// lock.
int32_t ExtListSize(int32_t list)
{
    CDS_List* l = DsListGet(list);
    return l == nullptr ? 0 : l->Size();
}
void ExtListAppend(int32_t list, const RValue* value)
{
    DsLock lock;
    if (CDS_List* l = DsListGet(list))
        l->Add(value);
}
// ORs the mark bits into the item's kind word; the built-ins strip them again with KIND_MASK when
// they copy a value out. A position that GetItem rejects changes nothing.
void ExtListMark(int32_t list, int32_t position, uint32_t mark)
{
    DsLock lock;
    if (CDS_List* l = DsListGet(list))
        if (RValue* item = l->GetItem(position))
            item->kind |= mark;
}
void ExtListClear(int32_t list)
{
    DsLock lock;
    if (CDS_List* l = DsListGet(list))
        l->Clear();
}
void* ExtBufferGet(int32_t buffer) { return GetBuffer(buffer); }
uint8_t* ExtBufferData(void* buffer) { return static_cast<IBuffer*>(buffer)->m_pData; }
int32_t ExtBufferUsed(void* buffer) { return static_cast<IBuffer*>(buffer)->m_usedSize; }
int32_t ExtBufferPosition(void* buffer) { return static_cast<IBuffer*>(buffer)->m_position; }
// Bytes copied, -1 when there is no such buffer.
int32_t ExtBufferWrite(int32_t buffer, int32_t offset, const void* bytes, int32_t size, bool grow, bool wrap)
{
    IBuffer* b = GetBuffer(buffer);
    if (b == nullptr)
        return -1;
    if (bytes == nullptr || size <= 0 || offset < 0)
        return 0;
    // The reported count: with grow, or with wrap on a buffer of nonzero size, the whole size.
    // Otherwise only what fits after offset, so 200 bytes at offset 4000 of a 4096-byte buffer
    // report 96, and an offset at or past the end reports 0. A failing CopyToBuffer reports 0, not
    // -1.
    int32_t copied = size;
    if (!grow && !(wrap && b->m_size > 0))
        copied = static_cast<int32_t>(std::clamp<int64_t>(int64_t(b->m_size) - offset, 0, size));
    if (CopyToBuffer(b, static_cast<const uint8_t*>(bytes), size, 0, size, offset, grow, wrap, false) < 0)
        return 0;
    return copied;
}

} // namespace

// Hooks go in first, then the ds_* family before the buffer family, matching the order in which
// Containers_BuiltinCount sums the two counts.
void Containers_RegisterBuiltins()
{
    Containers_InstallHooks();
    RegisterDsBuiltins();
    RegisterBufferBuiltins();
}

void Containers_InstallHooks()
{
    // Map keys hash with the CRC-32 table.
    Crc32_InitTable();
    g_ArrayHooks.compareValues = CompareForArrays;
    FileHandle_SetBufferFactory(MakeFileBuffer);
    DsGrid_InstallCsvSink();
    g_PlatformHooks.dsMapCreate = CreateEmptyMap;
    g_PlatformHooks.dsMapAddString = AddStringEntry;
    g_PlatformHooks.dsMutexLock = DsMutexLock;
    g_PlatformHooks.dsMutexUnlock = DsMutexUnlock;

    // The real containers replace the extension layer's stand-in tables.
    ExtensionContainerHooks& c = g_ExtensionContainerHooks;
    c.dsMutex = DsMutex_Get;
    c.mapCreate = [] { return DsMapCreate(0); };
    c.mapExists = ExtMapExists;
    c.mapSet = ExtMapSet;
    c.mapClear = ExtMapClear;
    c.mapDestroy = DsMapDestroy;
    c.listCreate = ExtListCreate;
    c.listExists = ExtListExists;
    c.listSize = ExtListSize;
    c.listAppend = ExtListAppend;
    c.listMark = ExtListMark;
    c.listClear = ExtListClear;
    c.bufferMutex = Buffer_GetMutex;
    c.bufferCreate = CreateBuffer;
    c.bufferGet = ExtBufferGet;
    c.bufferData = ExtBufferData;
    c.bufferUsed = ExtBufferUsed;
    c.bufferPosition = ExtBufferPosition;
    c.bufferWrite = ExtBufferWrite;
}

void Containers_EndGame()
{
    BufferAsync_Reset();
    DsDestroyAll();
    FreeAllBuffers();
}

int Containers_BuiltinCount()
{
    return DsBuiltinCount() + BufferBuiltinCount();
}
