#include "vm/Extension_Seams.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/Thread_Mutex.h"
#include "script/Code_Object.h"
#include "script/Code_Value.h"

// Every pointer starts null through the default member initializers, until Extension_InstallSeams
// or the owning subsystem fills it.
ExtensionContainerHooks g_ExtensionContainerHooks;
ExtensionShellHooks g_ExtensionShellHooks;
ExtensionWorldHooks g_ExtensionWorldHooks;

namespace {

// ---- containers -----------------------------------------------------------------------------

struct Map {
    // A false flag marks a destroyed slot: FindMap then answers null, and later handles keep their
    // index.
    bool used = false;
    std::map<std::string, RValue> entries;
};
struct List {
    bool used = false;
    std::vector<RValue> entries;
};
struct Buffer {
    bool used = false;
    std::vector<uint8_t> bytes;
    int32_t position = 0;
};

struct StandIn {
    std::vector<Map> maps;
    std::vector<List> lists;
    std::vector<Buffer> buffers;
    struct Posted {
        int32_t map, subtype, buffer;
    };
    std::vector<Posted> posted;
    // Handed out by address through NextRequestId, so a caller can read and advance it in place;
    // Extension_ResetSeams sets it back to 0.
    int32_t nextRequestId = 0;
};
StandIn& State()
{
    // Allocated on the first call and never deleted.
    static StandIn* s = new StandIn();
    return *s;
}

CMutex* DsMutex()
{
    // Created on the first call; the dsMutex hook and every map, list and event function here
    // share this one mutex.
    static CMutex* mutex = Mutex_Create("DsMutex");
    return mutex;
}
CMutex* BufferMutex()
{
    static CMutex* mutex = Mutex_Create("g_pBufferMutex");
    return mutex;
}

void ReleaseAll(std::vector<RValue>& values)
{
    for (RValue& v : values)
        ReleaseValue(&v);
    // Emptying the vector after the releases leaves no released value reachable through the list.
    values.clear();
}
void ClearMap(Map& m)
{
    for (auto& [key, v] : m.entries)
        ReleaseValue(&v);
    m.entries.clear();
}

Map* FindMap(int32_t map)
{
    StandIn& s = State();
    // Null for a negative handle, one past the end, or a destroyed slot.
    return (map >= 0 && map < int32_t(s.maps.size()) && s.maps[size_t(map)].used) ? &s.maps[size_t(map)] : nullptr;
}
List* FindList(int32_t list)
{
    StandIn& s = State();
    return (list >= 0 && list < int32_t(s.lists.size()) && s.lists[size_t(list)].used) ? &s.lists[size_t(list)]
                                                                                         : nullptr;
}

int32_t MapCreate()
{
    MutexLock lock(DsMutex());
    StandIn& s = State();
    s.maps.emplace_back();
    s.maps.back().used = true;
    // The new slot's index is the handle; for example, after two creates and one destroy the next
    // create still answers 2.
    return int32_t(s.maps.size() - 1);
}
bool MapExists(int32_t map)
{
    MutexLock lock(DsMutex());
    return FindMap(map) != nullptr;
}
bool MapSet(int32_t map, const char* key, const RValue* value)
{
    MutexLock lock(DsMutex());
    Map* m = FindMap(map);
    if (m == nullptr || key == nullptr || value == nullptr)
        return false;
    // The value is copied first; on a duplicate key emplace keeps the old entry, so the old value
    // is released and the copy written over it.
    RValue copy;
    CopyValue(&copy, value);
    auto [it, added] = m->entries.emplace(key, copy);
    if (!added) {
        ReleaseValue(&it->second);
        it->second = copy;
    }
    return true;
}
void MapClear(int32_t map)
{
    MutexLock lock(DsMutex());
    if (Map* m = FindMap(map))
        ClearMap(*m);
}
void MapDestroy(int32_t map)
{
    MutexLock lock(DsMutex());
    if (Map* m = FindMap(map)) {
        ClearMap(*m);
        // The slot stays in the vector, only unused, so handles created after it keep pointing at
        // their own maps.
        m->used = false;
    }
}

int32_t ListCreate()
{
    MutexLock lock(DsMutex());
    StandIn& s = State();
    s.lists.emplace_back();
    s.lists.back().used = true;
    return int32_t(s.lists.size() - 1);
}
bool ListExists(int32_t list)
{
    MutexLock lock(DsMutex());
    return FindList(list) != nullptr;
}
int32_t ListSize(int32_t list)
{
    MutexLock lock(DsMutex());
    List* l = FindList(list);
    // A missing list reads as size 0, the same as an empty one.
    return l != nullptr ? int32_t(l->entries.size()) : 0;
}
void ListAppend(int32_t list, const RValue* value)
{
    MutexLock lock(DsMutex());
    if (List* l = FindList(list)) {
        // For a missing list the call does nothing and no copy is made.
        RValue copy;
        CopyValue(&copy, value);
        l->entries.push_back(copy);
    }
}
void ListMark(int32_t list, int32_t position, uint32_t mark)
{
    MutexLock lock(DsMutex());
    List* l = FindList(list);
    // An out-of-range position is ignored; the mark is ORed in, so bits already in the kind word
    // stay set.
    if (l != nullptr && position >= 0 && position < int32_t(l->entries.size()))
        l->entries[size_t(position)].kind |= mark;
}
void ListClear(int32_t list)
{
    MutexLock lock(DsMutex());
    if (List* l = FindList(list))
        ReleaseAll(l->entries);
}

// Kind and alignment are not used; a zero or negative size gives an empty buffer, whose BufferData
// is null.
int32_t BufferCreate(int32_t size, int32_t, int32_t)
{
    StandIn& s = State();
    s.buffers.emplace_back();
    s.buffers.back().used = true;
    s.buffers.back().bytes.assign(size_t(size > 0 ? size : 0), 0);
    return int32_t(s.buffers.size() - 1);
}
void* BufferGet(int32_t buffer)
{
    StandIn& s = State();
    return (buffer >= 0 && buffer < int32_t(s.buffers.size()) && s.buffers[size_t(buffer)].used)
               ? &s.buffers[size_t(buffer)]
               : nullptr;
}
uint8_t* BufferData(void* buffer)
{
    Buffer* b = static_cast<Buffer*>(buffer);
    return b->bytes.empty() ? nullptr : b->bytes.data();
}
int32_t BufferUsed(void* buffer)
{
    return int32_t(static_cast<Buffer*>(buffer)->bytes.size());
}
int32_t BufferPosition(void* buffer)
{
    return static_cast<Buffer*>(buffer)->position;
}
// Answers -1 when no buffer has that handle, and 0 for null bytes, a size of zero or less, or a
// negative offset; otherwise the number of bytes stored. Example: a 4-byte buffer, offset 2, size
// 5. With grow the buffer ends 7 bytes long and 5 is returned. With wrap only, bytes 4 to 6 land
// at 0 to 2 and 5 is returned. With neither, writing stops at index 4 and 2 is returned.
int32_t BufferWrite(int32_t buffer, int32_t offset, const void* bytes, int32_t size, bool grow, bool wrap)
{
    Buffer* b = static_cast<Buffer*>(BufferGet(buffer));
    if (b == nullptr)
        return -1;
    if (bytes == nullptr || size <= 0 || offset < 0)
        return 0;
    const auto* src = static_cast<const uint8_t*>(bytes);
    int32_t done = 0;
    for (int32_t i = 0; i < size; ++i) {
        size_t at = size_t(offset) + size_t(i);
        if (at >= b->bytes.size()) {
            // Growing resizes one byte at a time, as each new index passes the end; wrap is
            // skipped for an empty buffer, which then stops the loop.
            if (grow)
                b->bytes.resize(at + 1, 0);
            else if (wrap && !b->bytes.empty())
                at %= b->bytes.size();
            else
                break;
        }
        b->bytes[at] = src[i];
        ++done;
    }
    return done;
}

// ---- shell, sprites and world ---------------------------------------------------------------

void PostAsyncEvent(int32_t map, int32_t subtype, int32_t buffer)
{
    // The event is only appended; ExtensionStandIn_Posted is the only reader of the queue.
    MutexLock lock(DsMutex());
    State().posted.push_back({map, subtype, buffer});
}
int32_t* NextRequestId()
{
    return &State().nextRequestId;
}
int32_t SpriteAddEmpty()
{
    return -1;
}
int32_t SpriteRequestCompletion(void*, void*, int32_t*)
{
    return 0;
}
void SpriteRequestCleanup(void*) {}

VXObjectBase* CreateInstance()
{
    VXObjectBase* object = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    // Rooting keeps the collector from freeing the instance until DestroyInstance removes the
    // root.
    GC_AddRoot(object);
    return object;
}
VXObjectBase* CreateTemporaryInstance(int32_t)
{
    // The object index is ignored; every temporary instance is the same bare struct.
    return CreateInstance();
}
void DestroyInstance(VXObjectBase* instance)
{
    if (instance != nullptr)
        GC_RemoveRoot(instance);
}

// Writes only a null slot, so a hook a subsystem installed earlier stays in place.
template <typename T>
void Fill(T*& slot, T* standIn)
{
    if (slot == nullptr)
        slot = standIn;
}

} // namespace

void Extension_InstallSeams()
{
    ExtensionContainerHooks& c = g_ExtensionContainerHooks;
    Fill(c.dsMutex, DsMutex);
    Fill(c.mapCreate, MapCreate);
    Fill(c.mapExists, MapExists);
    Fill(c.mapSet, MapSet);
    Fill(c.mapClear, MapClear);
    Fill(c.mapDestroy, MapDestroy);
    Fill(c.listCreate, ListCreate);
    Fill(c.listExists, ListExists);
    Fill(c.listSize, ListSize);
    Fill(c.listAppend, ListAppend);
    Fill(c.listMark, ListMark);
    Fill(c.listClear, ListClear);
    Fill(c.bufferMutex, BufferMutex);
    Fill(c.bufferCreate, BufferCreate);
    Fill(c.bufferGet, BufferGet);
    Fill(c.bufferData, BufferData);
    Fill(c.bufferUsed, BufferUsed);
    Fill(c.bufferPosition, BufferPosition);
    Fill(c.bufferWrite, BufferWrite);
    ExtensionShellHooks& s = g_ExtensionShellHooks;
    Fill(s.postAsyncEvent, PostAsyncEvent);
    Fill(s.nextRequestId, NextRequestId);
    Fill(s.spriteAddEmpty, SpriteAddEmpty);
    Fill(s.spriteRequestCompletion, SpriteRequestCompletion);
    Fill(s.spriteRequestCleanup, SpriteRequestCleanup);
    ExtensionWorldHooks& w = g_ExtensionWorldHooks;
    Fill(w.createHiddenInstance, CreateInstance);
    Fill(w.createTemporaryInstance, CreateTemporaryInstance);
    Fill(w.destroyInstance, DestroyInstance);
}

void Extension_ResetSeams()
{
    {
        // Values are released before the tables are cleared, all under DsMutex.
        MutexLock lock(DsMutex());
        StandIn& s = State();
        for (Map& m : s.maps)
            ClearMap(m);
        for (List& l : s.lists)
            ReleaseAll(l.entries);
        s.maps.clear();
        s.lists.clear();
        s.buffers.clear();
        s.posted.clear();
        s.nextRequestId = 0;
    }
    g_ExtensionContainerHooks = ExtensionContainerHooks{};
    g_ExtensionShellHooks = ExtensionShellHooks{};
    g_ExtensionWorldHooks = ExtensionWorldHooks{};
    Extension_InstallSeams();
}

int32_t ExtensionStandIn_PostedCount()
{
    MutexLock lock(DsMutex());
    return int32_t(State().posted.size());
}

bool ExtensionStandIn_Posted(int32_t index, int32_t* map, int32_t* subtype, int32_t* buffer)
{
    MutexLock lock(DsMutex());
    StandIn& s = State();
    // Out of range gives false and leaves the three outputs untouched.
    if (index < 0 || index >= int32_t(s.posted.size()))
        return false;
    *map = s.posted[size_t(index)].map;
    *subtype = s.posted[size_t(index)].subtype;
    *buffer = s.posted[size_t(index)].buffer;
    return true;
}

const RValue* ExtensionStandIn_MapValue(int32_t map, const char* key)
{
    MutexLock lock(DsMutex());
    Map* m = FindMap(map);
    if (m == nullptr || key == nullptr)
        return nullptr;
    auto it = m->entries.find(key);
    // The pointer refers to the map's own entry; it stays valid until the key is cleared,
    // destroyed or reset, and a later MapSet on that key changes what it reads.
    return it != m->entries.end() ? &it->second : nullptr;
}

const RValue* ExtensionStandIn_ListValue(int32_t list, int32_t position)
{
    MutexLock lock(DsMutex());
    List* l = FindList(list);
    // The pointer refers into the list's vector, so it is invalid once the list grows, is cleared
    // or is reset.
    return (l != nullptr && position >= 0 && position < int32_t(l->entries.size())) ? &l->entries[size_t(position)]
                                                                                    : nullptr;
}
