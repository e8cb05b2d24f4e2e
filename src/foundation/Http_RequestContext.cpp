/*
 * Builds and tears down asynchronous request entries, and keeps the state they share: the list
 * head, the id counter, the hook table and a mutex made on first use. The constructor takes that
 * mutex, allocates and fills the data block, links the entry at the head or the tail, and takes
 * the next id. The destructor frees what the entry owns under the same mutex, but it leaves
 * unlinking to its caller. Header maps are made, parsed and destroyed only through
 * g_HttpRequestHooks, so with null hooks an entry keeps -1 and its response headers are dropped.
 */
#include "foundation/Http_RequestContext.h"

#include <atomic>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Thread_Mutex.h"

HTTP_REQ_CONTEXT* HttpRequestList = nullptr;
int32_t NextAsyncRequestId = 0;
HttpRequestHooksT g_HttpRequestHooks;

namespace {

std::atomic<CMutex*> s_httpMutex{nullptr};

char* CopyName(const char* text)
{
    if (text == nullptr) return nullptr;
    size_t length = strlen(text);
    char* copy = static_cast<char*>(KILN_ALLOC(length + 1, false));
    memcpy(copy, text, length + 1);
    return copy;
}

}  // namespace

CMutex* HttpMutex_Get()
{
    CMutex* mutex = s_httpMutex.load(std::memory_order_acquire);
    if (mutex != nullptr) return mutex;
    // Two threads may race to make it: the loser frees its copy.
    CMutex* made = Mutex_Create("HttpMutex");
    // On failure compare_exchange_strong writes the pointer already stored into mutex, so the
    // losing thread frees its own copy and returns the published one.
    if (s_httpMutex.compare_exchange_strong(mutex, made, std::memory_order_acq_rel)) return made;
    Mutex_Free(made);
    return mutex;
}

HTTP_REQ_CONTEXT::HTTP_REQ_CONTEXT(const char* name, int32_t length, HttpProcessCallback process,
                                   HttpCleanupCallback cleanup, void* userData, bool append)
{
    MutexLock lock(HttpMutex_Get());
    if (length > 0) {
        data = static_cast<uint8_t*>(KILN_ALLOC(static_cast<size_t>(length), false));
        memset(data, 0xFF, static_cast<size_t>(length));
    }
    dataCapacity = length;
    dataLength = 0;
    contentLength = -1;
    state = RequestState_Started;

    if (append && HttpRequestList != nullptr) {
        HTTP_REQ_CONTEXT* last = HttpRequestList;
        while (last->next != nullptr) last = last->next;
        last->next = this;
        next = nullptr;
    } else {
        next = HttpRequestList;
        HttpRequestList = this;
    }

    this->process = process;
    this->cleanup = cleanup;
    this->userData = userData;
    poll = nullptr;
    this->name = CopyName(name);
    // The increment runs while the mutex is held, so entries built on two threads at once still
    // get distinct ids.
    id = NextAsyncRequestId++;
    httpStatus = 200;
    headerMap = g_HttpRequestHooks.createHeaderMap != nullptr ? g_HttpRequestHooks.createHeaderMap() : -1;
    live = 1;
}

HTTP_REQ_CONTEXT::~HTTP_REQ_CONTEXT()
{
    MutexLock lock(HttpMutex_Get());
    if (data != nullptr) KILN_FREE(data);
    if (name != nullptr) KILN_FREE(name);
    data = nullptr;
    name = nullptr;
    if (headerMap != -1 && g_HttpRequestHooks.destroyHeaderMap != nullptr)
        g_HttpRequestHooks.destroyHeaderMap(headerMap);
    headerMap = -1;
}

void HTTP_REQ_CONTEXT::ParseResponseHeaders(char* text)
{
    if (text == nullptr || g_HttpRequestHooks.parseResponseHeaders == nullptr) return;
    g_HttpRequestHooks.parseResponseHeaders(this, text);
}
