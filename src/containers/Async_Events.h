// Posting ready-made asynchronous events: any subsystem (and the script
// built-in event_perform_async) hands a ds_map of results and an "other"
// event subtype; the next step's asynchronous phase delivers it to every
// instance as async_load and frees the map (and the buffer, when one is
// given) afterwards.
//
// The phase itself (Async_ProcessRequests) walks the request list of
// foundation/Http_RequestContext.h: HTTP transfers, dialogs, buffer groups
// and posted events all end there. It holds "HttpMutex" and then "DsMutex"
// for its whole run; posting takes "HttpMutex" too, so events may be posted
// from any thread.
//
// Ownership: from the moment of posting the map and the buffer belong to the
// entry; the phase destroys the map after the event (only while its slot
// still holds that same map: a script may have destroyed it and made another
// in its slot), then the entry's clean-up frees the buffer.
#pragma once

#include <cstdint>

struct HTTP_REQ_CONTEXT;

// Queues a ready event. Callable from any thread.
void PostAsyncEvent(int32_t map, int32_t subtype);
// The same with a buffer that is freed with the map after delivery.
void PostAsyncEventWithBuffer(int32_t map, int32_t buffer, int32_t subtype);

// The user data of a posted event.
struct AsyncEventData {
    int32_t map;
    int32_t subtype;
    int32_t buffer;      // -1 when none
    uint64_t mapSerial;  // the posted map's serial (0: none), see CDS_Map
};
// The two callbacks of posted events: the map handle and subtype; the
// map's destruction (when its slot still holds the posted map), the buffer's
// and the user data's.
int32_t AsyncEvent_Process(HTTP_REQ_CONTEXT* entry, void* userData, int32_t* map);
void AsyncEvent_Cleanup(HTTP_REQ_CONTEXT* entry);

// The header map of an entry from the response-header text: lines split at
// every run of CR and LF, "key: value" pairs (first ": " splits), lines
// without the separator skipped, a repeated key keeps its first value. The
// text is modified in place; a null text does nothing.
void Async_ParseResponseHeaders(HTTP_REQ_CONTEXT* entry, char* text);

// The asynchronous phase of a step.
void Async_ProcessRequests();
// Raises other event (7, subtype) on every instance whose object has it;
// nothing for subtypes outside 60..75 or 65.
void Async_DispatchEvent(int32_t subtype);
// The map the running asynchronous event hands to scripts (the async_load
// built-in variable): -1 outside a dispatch.
int32_t Async_CurrentLoadMap();

// Deletes every entry still in the list (game end): the running transfer
// must be stopped first. Posted events' maps and buffers are freed.
void Async_FreeAll();

// Fills the request record's header-map hooks and the extension interface's
// posting slot with the real list.
void Async_InstallHooks();

// The sequence elements of the current room see asynchronous events before
// the instances; the sequence player fills this (null: none).
struct AsyncHooksT {
    void (*sequenceElements)(int32_t type, int32_t subtype) = nullptr;
    // The other event of the subtype on every instance whose object has it;
    // the world, which sits beside this layer, is reached through the
    // start-up's filling (null: no instance sees the event).
    void (*instances)(int32_t subtype) = nullptr;
};
// The event type the asynchronous events are of ("other").
constexpr int32_t EVENT_OTHER_ASYNC = 7;
extern AsyncHooksT g_AsyncHooks;
