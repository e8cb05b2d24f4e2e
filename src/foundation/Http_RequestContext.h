// The asynchronous request record and the request list.
//
// Every piece of work that finishes outside the normal flow of a step (HTTP
// transfers, dialogs, buffer groups, posted events) is an HTTP_REQ_CONTEXT, or
// a class derived from it, linked into HttpRequestList. The application shell
// owns the list's delivery (it turns complete entries into asynchronous
// events and deletes them) and the ds_maps; the record, the list head,
// "HttpMutex" and the id counter live here because the HTTP transport of the
// foundation builds and starts entries below the shell.
//
// Invariants:
// - new entries go to the head of the list, so HTTP requests stand newest
//   first; appended entries (posted events) go to the tail in posting order;
// - the constructor links under "HttpMutex"; the HTTP transport walks the
//   list on the main thread without it;
// - the destructor does not unlink: whoever deletes an entry unlinks it first;
// - an entry owns data, name and its header map.
#pragma once

#include <cstdint>

struct CMutex;
struct HTTP_REQ_CONTEXT;

// Request states.
enum RequestState : int32_t {
    RequestState_Started = 1,         // constructed, or the HTTP transfer runs
    RequestState_InProgress = 3,
    RequestState_Complete = 7,        // ready for delivery
    RequestState_QueuedWithBody = 8,  // HTTP request waiting, with a body
    RequestState_Queued = 9,          // HTTP request waiting, without a body
};

// Completion step: returns the event subtype and writes the ds_map handle
// (or leaves -1). Cleanup runs after delivery, poll at every pass before the
// state is read.
using HttpProcessCallback = int32_t (*)(HTTP_REQ_CONTEXT* entry, void* userData, int32_t* map);
using HttpCleanupCallback = void (*)(HTTP_REQ_CONTEXT* entry);
using HttpPollCallback = void (*)(HTTP_REQ_CONTEXT* entry);

struct HTTP_REQ_CONTEXT {
    // Links the entry into the list under "HttpMutex": at the head, or at the
    // tail when append is set. A length above 0 gives a data block of that
    // many bytes filled with 0xFF.
    HTTP_REQ_CONTEXT(const char* name, int32_t length, HttpProcessCallback process,
                     HttpCleanupCallback cleanup, void* userData, bool append);
    virtual ~HTTP_REQ_CONTEXT();
    HTTP_REQ_CONTEXT(const HTTP_REQ_CONTEXT&) = delete;
    HTTP_REQ_CONTEXT& operator=(const HTTP_REQ_CONTEXT&) = delete;

    // Turns the collected response-header text into the header map through
    // the hook of the ds_map owner; a null text leaves the map empty. The
    // text may be modified in place.
    void ParseResponseHeaders(char* text);

    HTTP_REQ_CONTEXT* next = nullptr;
    uint8_t* data = nullptr;        // owned; null when the length was 0 or less
    void* userData = nullptr;
    char* name = nullptr;           // owned copy (the URL of an HTTP request)
    HttpProcessCallback process = nullptr;
    HttpCleanupCallback cleanup = nullptr;
    HttpPollCallback poll = nullptr;
    int32_t state = RequestState_Started;
    int32_t id = 0;
    int32_t httpStatus = 200;
    int32_t headerMap = -1;         // ds_map handle, -1 when none
    int32_t dataCapacity = 0;
    int32_t dataLength = 0;         // valid bytes of data
    int32_t contentLength = -1;
    uint8_t live = 1;               // the HTTP transport starts only live entries
};

// Head of the list of all queued, active and complete entries.
extern HTTP_REQ_CONTEXT* HttpRequestList;
// The id the next entry takes; every constructed entry takes one.
extern int32_t NextAsyncRequestId;
// "HttpMutex", created on first use.
CMutex* HttpMutex_Get();

// Filled by the owner of the ds_maps (the data-structure subsystem through the
// shell). Without them entries carry no header map (-1) and response headers
// are dropped.
struct HttpRequestHooksT {
    int32_t (*createHeaderMap)() = nullptr;
    void (*destroyHeaderMap)(int32_t map) = nullptr;
    void (*parseResponseHeaders)(HTTP_REQ_CONTEXT* entry, char* text) = nullptr;
};
extern HttpRequestHooksT g_HttpRequestHooks;
