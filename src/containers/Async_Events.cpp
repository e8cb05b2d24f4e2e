/*
 * Queues posted events as completed entries of the shared request list, and runs the asynchronous
 * phase that delivers every entry of that list. Post wraps the map, buffer and subtype in
 * AsyncEventData and makes an entry whose process callback returns them. Async_ProcessRequests
 * walks the list under HttpMutex and DsMutex, calls each entry's poll, and hands each complete
 * entry to Deliver. Deliver sets g_asyncLoad and dispatches the subtype, then Finish destroys the
 * map, runs the clean-up and deletes the entry. A map is tracked by its handle plus its serial, so
 * a handle a script has reused is never destroyed by mistake.
 */
#include "containers/Async_Events.h"

#include <cstring>

#include "containers/Buffer_Table.h"
#include "containers/DS_Builtins.h"
#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "foundation/Http_RequestContext.h"
#include "foundation/LoadSave_HttpM.h"
#include "foundation/MemoryManager.h"
#include "foundation/Thread_Mutex.h"
#include "vm/Extension_Seams.h"

AsyncHooksT g_AsyncHooks;

namespace {

// The map handed to the scripts during a dispatch (async_load).
int32_t g_asyncLoad = -1;

// Serial 0 stands for an empty slot, so a map already gone when it is posted is never destroyed
// later.
uint64_t SerialOf(int32_t map)
{
    const CDS_Map* m = DsMapGet(map);
    return m != nullptr ? m->m_serial : 0;
}

// Destroys the map only while its slot still holds the map of that serial.
void DestroyIfSame(int32_t map, uint64_t serial)
{
    // A negative handle or a zero serial names no map, so there is nothing to destroy.
    if (map < 0 || serial == 0)
        return;
    DsLock lock;
    if (SerialOf(map) == serial)
        DsMap_DestroyHandle(map);
}

void Post(int32_t map, int32_t buffer, int32_t subtype)
{
    // The data outlives this call: AsyncEvent_Cleanup frees it with KILN_FREE after delivery or in
    // Async_FreeAll.
    auto* data = static_cast<AsyncEventData*>(KILN_ALLOC(sizeof(AsyncEventData), false));
    data->map = map;
    data->subtype = subtype;
    data->buffer = buffer;
    {
        DsLock lock;
        // The serial is taken now, under the map lock. If a script destroys the map before
        // delivery and gets a new one in the same slot, its new map is kept.
        data->mapSerial = SerialOf(map);
    }
    // The completion mark is stored under the list's lock, so a pass never
    // sees the entry half made.
    MutexLock lock(HttpMutex_Get());
    auto* entry = new HTTP_REQ_CONTEXT(nullptr, 0, AsyncEvent_Process, AsyncEvent_Cleanup, data, true);
    entry->state = RequestState_Complete;
}

// Unlinks an entry (the list's lock is held).
void Unlink(HTTP_REQ_CONTEXT* entry, HTTP_REQ_CONTEXT* previous)
{
    if (previous == nullptr)
        HttpRequestList = entry->next;
    else
        previous->next = entry->next;
    entry->next = nullptr;
}

// After an entry's event (or an exception in it): the map the scripts saw
// goes, async_load is -1 again, the clean-up runs and the entry is deleted.
void Finish(HTTP_REQ_CONTEXT* entry, int32_t map, uint64_t serial)
{
    DestroyIfSame(map, serial);
    g_asyncLoad = -1;
    if (entry->cleanup != nullptr)
        entry->cleanup(entry);
    delete entry;
}

// Delivers one complete entry (already unlinked).
void Deliver(HTTP_REQ_CONTEXT* entry)
{
    // Reset first, so a process callback that sets no map leaves -1 rather than the handle of an
    // earlier entry.
    g_asyncLoad = -1;
    int32_t subtype = -1;
    uint64_t serial = 0;
    try {
        if (entry->process != nullptr) {
            subtype = entry->process(entry, entry->userData, &g_asyncLoad);
            // The serial is read before the scripts run, so Finish leaves alone a map they destroy
            // and replace in the same slot.
            serial = SerialOf(g_asyncLoad);
            // A subtype below 60, such as the initial -1, raises no event, but the map and the
            // entry are still finished.
            if (subtype >= 60)
                Async_DispatchEvent(subtype);
        }
    } catch (...) {
        // The entry is already unlinked, so it is cleaned up and deleted before the rethrow or it
        // would be lost.
        Finish(entry, g_asyncLoad, serial);
        throw;
    }
    Finish(entry, g_asyncLoad, serial);
}

// The progress report of an entry in state 3.
void ReportProgress(HTTP_REQ_CONTEXT* entry)
{
    const char* keys[] = {"id", "status", "url", "contentLength", "sizeDownloaded"};
    // For example, 300 of 1000 bytes received gives contentLength 1000 and sizeDownloaded 300;
    // status is always 1 here and url is the entry's name.
    const double reals[] = {double(entry->id), 1.0, 0.0, double(entry->contentLength), double(entry->dataLength)};
    const char* strings[] = {nullptr, nullptr, entry->name != nullptr ? entry->name : "", nullptr, nullptr};
    const int32_t map = DsMap_CreateFromPairs(5, keys, reals, strings);
    const uint64_t serial = SerialOf(map);
    g_asyncLoad = map;
    try {
        // Subtype 62 is raised for each in-progress entry on every phase, with a fresh map that is
        // destroyed right afterwards.
        Async_DispatchEvent(62);
    } catch (...) {
        DestroyIfSame(map, serial);
        g_asyncLoad = -1;
        throw;
    }
    DestroyIfSame(map, serial);
    g_asyncLoad = -1;
}

int32_t CreateHeaderMap()
{
    return DsMapCreate(0);
}

void DestroyHeaderMap(int32_t map)
{
    DsMap_DestroyHandle(map);
}

void PostFromExtension(int32_t map, int32_t subtype, int32_t buffer)
{
    if (buffer >= 0)
        PostAsyncEventWithBuffer(map, buffer, subtype);
    else
        PostAsyncEvent(map, subtype);
}

} // namespace

void PostAsyncEvent(int32_t map, int32_t subtype)
{
    Post(map, -1, subtype);
}

void PostAsyncEventWithBuffer(int32_t map, int32_t buffer, int32_t subtype)
{
    Post(map, buffer, subtype);
}

int32_t AsyncEvent_Process(HTTP_REQ_CONTEXT*, void* userData, int32_t* map)
{
    const auto* data = static_cast<const AsyncEventData*>(userData);
    *map = data->map;
    return data->subtype;
}

void AsyncEvent_Cleanup(HTTP_REQ_CONTEXT* entry)
{
    auto* data = static_cast<AsyncEventData*>(entry->userData);
    if (data == nullptr)
        return;
    DestroyIfSame(data->map, data->mapSerial);
    if (data->buffer >= 0)
        FreeBuffer(data->buffer);
    KILN_FREE(data);
    entry->userData = nullptr;
}

void Async_ParseResponseHeaders(HTTP_REQ_CONTEXT* entry, char* text)
{
    if (text == nullptr)
        return;
    DsLock lock;
    CDS_Map* map = DsMapGet(entry->headerMap);
    char* p = text;
    while (*p != '\0') {
        // n is the length up to the first CR or LF, and the terminators are then overwritten with
        // NUL so the line ends there. "A: 1\r\nB: x: y" yields A → "1" and B → "x: y".
        const size_t n = strcspn(p, "\r\n");
        char* line = p;
        p += n;
        while (*p == '\r' || *p == '\n')
            *p++ = '\0';
        char* split = strstr(line, ": ");
        // With no map the text is still cut up, but nothing is stored.
        if (split == nullptr || map == nullptr)
            continue;
        *split = '\0';
        RValue key, value;
        MakeStringValue(&key, line);
        MakeStringValue(&value, split + 2);
        map->Add(&key, &value);  // a key already there keeps its first value
        ReleaseValue(&key);
        ReleaseValue(&value);
    }
}

void Async_DispatchEvent(int32_t subtype)
{
    // Subtype 65 is refused even though it lies inside the range.
    if (subtype < 60 || subtype > 75 || subtype == 65)
        return;
    // Sequence elements see the event before any instance does.
    if (g_AsyncHooks.sequenceElements != nullptr)
        g_AsyncHooks.sequenceElements(EVENT_OTHER_ASYNC, subtype);
    if (g_AsyncHooks.instances != nullptr)
        g_AsyncHooks.instances(subtype);
}

void Async_ProcessRequests()
{
    Http_Poll();
    MutexLock http(HttpMutex_Get());
    DsLock ds;
    HTTP_REQ_CONTEXT* previous = nullptr;
    HTTP_REQ_CONTEXT* entry = HttpRequestList;
    while (entry != nullptr) {
        // Every entry's poll runs first; for a buffer save or load request this does the file work
        // and marks it complete, so it is delivered in the same pass.
        if (entry->poll != nullptr)
            entry->poll(entry);
        if (entry->state == RequestState_Complete) {
            Unlink(entry, previous);
            Deliver(entry);
            // Entries completed by the event code are delivered in this pass.
            previous = nullptr;
            entry = HttpRequestList;
            continue;
        }
        // Progress is reported only for in-progress entries that have a process callback.
        if (entry->state == RequestState_InProgress && entry->process != nullptr)
            ReportProgress(entry);
        previous = entry;
        entry = entry->next;
    }
}

int32_t Async_CurrentLoadMap()
{
    return g_asyncLoad;
}

void Async_FreeAll()
{
    MutexLock http(HttpMutex_Get());
    DsLock ds;
    // Entries are freed without delivery: no event is raised, and the clean-up alone frees posted
    // maps and buffers.
    while (HTTP_REQ_CONTEXT* entry = HttpRequestList) {
        HttpRequestList = entry->next;
        entry->next = nullptr;
        if (entry->cleanup != nullptr)
            entry->cleanup(entry);
        delete entry;
    }
    g_asyncLoad = -1;
}

void Async_InstallHooks()
{
    g_HttpRequestHooks.createHeaderMap = CreateHeaderMap;
    g_HttpRequestHooks.destroyHeaderMap = DestroyHeaderMap;
    g_HttpRequestHooks.parseResponseHeaders = Async_ParseResponseHeaders;
    g_ExtensionShellHooks.postAsyncEvent = PostFromExtension;
}
