/*
 * Adapters through which extension libraries build and fill the script's lists, maps and buffers
 * by handle. Every container operation goes through the g_ExtensionContainerHooks table, reached
 * via C(). Values are built here as RValues (numbers, strings, 64-bit integers, bools, and handles
 * tagged with a list or map mark) and handed to mapSet or listAppend. The list appends and map
 * creation from pairs hold the ds mutex for their whole run, and buffer copy and write hold the
 * buffer mutex. The remaining slots call their hooks without locking here.
 */
#include "vm/Extension_DataStructures.h"

#include <cstdarg>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Thread_Mutex.h"
#include "script/Code_Error.h"
#include "script/Code_Value.h"
#include "vm/Extension_Seams.h"

namespace {

const ExtensionContainerHooks& C()
{
    return g_ExtensionContainerHooks;
}

RValue Real(double d)
{
    RValue v;
    SetReal(&v, d);
    return v;
}

// The list appends check the handle themselves: a missing list is a script
// error and nothing is appended.
bool NeedList(int32_t list)
{
    if (C().listExists(list))
        return true;
    RaiseRuntimeError("Data structure with index does not exist.");
    return false;
}

bool MapSet(int32_t map, const char* key, const RValue& value)
{
    // A null key is refused with false before the hook is reached. Otherwise the hook's own answer
    // is returned.
    if (key == nullptr)
        return false;
    return C().mapSet(map, key, &value);
}

} // namespace

int32_t Extension_DsListCreate()
{
    return C().listCreate();
}

void Extension_DsMapAddList(int32_t map, const char* key, int32_t list)
{
    RValue v = Real(double(list));
    // The value keeps its number kind and gains KIND_MARK_LIST, so the map holds the handle tagged
    // as a list. The answer of MapSet is ignored, so a null key drops the entry silently.
    v.kind |= KIND_MARK_LIST;
    MapSet(map, key, v);
}

void Extension_DsListAddMap(int32_t list, int32_t map)
{
    MutexLock lock(C().dsMutex());
    // The existence check runs under the same lock as the append and the mark that follow.
    if (!NeedList(list))
        return;
    RValue v = Real(double(map));
    C().listAppend(list, &v);
    // The entry just appended is the last one, at listSize - 1, and marking it tags the number as
    // a map handle. Example: a list of 3 entries gets the map at index 3, and index 3 is marked.
    C().listMark(list, C().listSize(list) - 1, KIND_MARK_MAP);
}

void Extension_DsMapClear(int32_t map)
{
    C().mapClear(map);
}

void Extension_DsListClear(int32_t list)
{
    C().listClear(list);
}

void Extension_DsListAddInt64(int32_t list, int64_t value)
{
    // Under "DsMutex" like every other list slot, so an extension thread's
    // append cannot interleave with the game's.
    MutexLock lock(C().dsMutex());
    if (!NeedList(list))
        return;
    RValue v;
    v.v64 = value;
    v.flags = 0;
    v.kind = VALUE_INT64;
    C().listAppend(list, &v);
}

// ---- maps -----------------------------------------------------------------------------------

int32_t Extension_MapCreateFromPairs(int count, ...)
{
    MutexLock lock(C().dsMutex());
    const int32_t map = C().mapCreate();
    va_list args;
    va_start(args, count);
    for (int i = 0; i < count; ++i) {
        const char* key = va_arg(args, const char*);
        // Each pair consumes three variadic arguments in this order. The double is read even when
        // text is used, so callers pass all three every time.
        const double number = va_arg(args, double);
        const char* text = va_arg(args, const char*);
        // A non-null text wins and the number is ignored. A null key makes MapSet drop the pair.
        if (text != nullptr)
            Extension_MapAddString(map, key, text);
        else
            Extension_MapAddReal(map, key, number);
    }
    va_end(args);
    return map;
}

bool Extension_MapAddReal(int32_t map, const char* key, double value)
{
    return MapSet(map, key, Real(value));
}

bool Extension_MapAddString(int32_t map, const char* key, const char* value)
{
    RValue v;
    // A null text stores an empty string. The local string is released after mapSet, whatever
    // mapSet answered.
    MakeStringValue(&v, value != nullptr ? value : "");
    const bool added = MapSet(map, key, v);
    ReleaseValue(&v);
    return added;
}

bool Extension_MapAddInt64(int32_t map, const char* key, int64_t value)
{
    RValue v;
    v.v64 = value;
    v.flags = 0;
    v.kind = VALUE_INT64;
    return MapSet(map, key, v);
}

bool Extension_MapAddBool(int32_t map, const char* key, bool value)
{
    RValue v = Real(value ? 1.0 : 0.0);
    // Stored with the bool kind carrying 1.0 or 0.0.
    v.kind = VALUE_BOOL;
    return MapSet(map, key, v);
}

bool Extension_MapAddValue(int32_t map, const char* key, const RValue* value)
{
    if (key == nullptr || value == nullptr)
        return false;
    return C().mapSet(map, key, value);
}

void Extension_MapDestroy(int32_t map)
{
    C().mapDestroy(map);
}

// ---- buffers --------------------------------------------------------------------------------

bool Extension_CopyBufferData(int32_t buffer, void** block, int32_t* size)
{
    MutexLock lock(C().bufferMutex());
    // The outputs are cleared first, so a missing buffer leaves them null and 0.
    if (block != nullptr)
        *block = nullptr;
    if (size != nullptr)
        *size = 0;
    void* b = C().bufferGet(buffer);
    if (b == nullptr)
        return false;
    const int32_t used = C().bufferUsed(b);
    const uint8_t* data = C().bufferData(b);
    // An existing buffer with nothing used answers true with a null block and size 0. The copy is
    // allocated here, is not freed here, and goes to the caller.
    if (used > 0 && data != nullptr && block != nullptr) {
        *block = KILN_ALLOC(size_t(used), false);
        memcpy(*block, data, size_t(used));
        if (size != nullptr)
            *size = used;
    }
    return true;
}

int32_t Extension_WriteBuffer(int32_t buffer, int32_t offset, const void* bytes, int32_t size, bool grow, bool wrap)
{
    MutexLock lock(C().bufferMutex());
    return C().bufferWrite(buffer, offset, bytes, size, grow, wrap);
}

int32_t Extension_CreateBuffer(int32_t size, int32_t kind, int32_t alignment)
{
    return C().bufferCreate(size, kind, alignment);
}

void* Extension_GetBuffer(int32_t buffer)
{
    return C().bufferGet(buffer);
}

int32_t Extension_BufferPosition(void* buffer)
{
    // A null buffer answers 0 without calling the hook.
    return buffer != nullptr ? C().bufferPosition(buffer) : 0;
}

void* Extension_BufferData(void* buffer)
{
    return buffer != nullptr ? C().bufferData(buffer) : nullptr;
}
