// HTTP transport over libcurl's multi interface (see LoadSave_HttpM.h).
#include "foundation/LoadSave_HttpM.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"

bool g_HttpUsed = false;

namespace {

// Set true by the first Http_StartRequest and cleared by Http_Shutdown, so curl_global_init and
// curl_global_cleanup run once per use of the transport.
bool s_curlInitialised = false;
// The multi handle is made on demand by Http_StartRequest and freed by CleanupMulti once nothing
// runs, so an idle transport holds no curl state beyond the global init.
CURLM* s_multi = nullptr;
// The one request whose easy handle sits in s_multi; null means idle, which Submit reads to choose
// between starting at once and queuing.
HTTP_REQ_CONTEXT_LINUX* s_active = nullptr;
// Read when each easy handle is configured, so Http_SetTimeouts only affects requests started
// after it.
long s_connectTimeout = kHttpConnectTimeout;
long s_stallTimeout = kHttpStallTimeout;

// The copy includes the terminator, so "GET" takes 4 bytes; a null text yields a null copy.
char* CopyText(const char* text)
{
    if (text == nullptr) return nullptr;
    size_t length = strlen(text);
    char* copy = static_cast<char*>(KILN_ALLOC(length + 1, false));
    memcpy(copy, text, length + 1);
    return copy;
}

void CleanupMulti()
{
    if (s_multi != nullptr) curl_multi_cleanup(s_multi);
    s_multi = nullptr;
}

// Appends the received bytes at dataLength; when they would reach the
// capacity the buffer is replaced by one of received + new + 131072 bytes.
size_t WriteCallback(char* bytes, size_t size, size_t count, void* user)
{
    auto* request = static_cast<HTTP_REQ_CONTEXT_LINUX*>(user);
    size_t n = size * count;
    size_t received = static_cast<size_t>(request->dataLength);
    // Grows even when the bytes would exactly fill the buffer. Example: dataLength 131000,
    // capacity 131072, 100 bytes arrive: 131100 >= 131072, so a 262172-byte buffer replaces it and
    // the 131000 old bytes are copied across.
    if (received + n >= static_cast<size_t>(request->dataCapacity)) {
        size_t grown = received + n + kHttpBufferSize;
        // The lengths are 32-bit: a response that would pass that is refused
        // (curl then ends the transfer with a write error) rather than wrapped.
        if (grown > INT32_MAX) return 0;
        if (g_HttpUsed) g_pConsole->Output("Growing http buffer to %d bytes\n", static_cast<int>(grown));
        auto* buffer = static_cast<uint8_t*>(KILN_ALLOC(grown, false));
        if (received > 0) memcpy(buffer, request->data, received);
        if (request->data != nullptr) KILN_FREE(request->data);
        request->data = buffer;
        request->dataCapacity = static_cast<int32_t>(grown);
    }
    memcpy(request->data + received, bytes, n);
    request->dataLength = static_cast<int32_t>(received + n);
    // Returning n tells curl every byte was taken; any other count ends the transfer with a write
    // error.
    return n;
}

size_t HeaderCallback(char* bytes, size_t size, size_t count, void* user)
{
    auto* request = static_cast<HTTP_REQ_CONTEXT_LINUX*>(user);
    size_t n = size * count;
    // headerText stays NUL-terminated, so strlen finds where the next header line goes; lines
    // accumulate in the order curl delivers them.
    size_t have = request->headerText != nullptr ? strlen(request->headerText) : 0;
    auto* text = static_cast<char*>(KILN_REALLOC(request->headerText, have + n + 1));
    memcpy(text + have, bytes, n);
    text[have + n] = '\0';
    request->headerText = text;
    return n;
}

// Ends a request that could not be started: done with status 0.
void FailStart(HTTP_REQ_CONTEXT_LINUX* request)
{
    if (g_HttpUsed) g_pConsole->Output("Error starting http request\n");
    request->state = RequestState_Complete;
    request->httpStatus = 0;
    g_pConsole->Output("done 1\n");
    // With no transfer active the multi handle is freed, and the next start makes a fresh one.
    if (s_active == nullptr) CleanupMulti();
}

bool Http_StartRequest(HTTP_REQ_CONTEXT_LINUX* request)
{
    if (!s_curlInitialised) {
        curl_global_init(CURL_GLOBAL_ALL);
        s_curlInitialised = true;
    }
    if (s_multi == nullptr) s_multi = curl_multi_init();
    // An easy handle is only tried when the multi handle exists; a failure of either ends the
    // request through FailStart with status 0.
    CURL* easy = s_multi != nullptr ? curl_easy_init() : nullptr;
    if (easy == nullptr) {
        FailStart(request);
        return false;
    }

    // curl writes its failure text into the request's own buffer; the constructor empties it, so
    // Http_Poll prints only when curl reported something.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, request->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_URL, request->name);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCallback);
    // The request is the user pointer of both callbacks, so it must stay alive until Http_Poll or
    // Http_Shutdown removes the easy handle.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, request);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, HeaderCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, request);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kHttpUserAgent);
    if (request->bodyLength > 0) {
        // curl copies the body now, so the data buffer is free to receive.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request->bodyLength));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request->data);
    }
    // A null method falls back to "GET"; the verb is sent as given.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request->method != nullptr ? request->method : "GET");
    // curl keeps using this list during the transfer without copying it; the request owns it and
    // frees it in its destructor.
    if (request->headerList != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request->headerList);

    // A game hands any URL here: keep it to the web (no file://, no other
    // scheme through a redirect), keep the peer checks on, and bound the wait
    // so that one dead server cannot hold the queue.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, s_connectTimeout);
    // With the next line: a transfer below 1 byte per second for s_stallTimeout seconds (60 by
    // default) ends with an error, which Http_Poll then completes like any other.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, s_stallTimeout);

    // The easy handle is freed here because no request holds it yet.
    if (curl_multi_add_handle(s_multi, easy) != CURLM_OK) {
        curl_easy_cleanup(easy);
        FailStart(request);
        return false;
    }
    request->easy = easy;
    request->state = RequestState_Started;
    // From here on Http_Poll drives this request; nothing else may start until it clears s_active.
    s_active = request;
    return true;
}

// The waiting entry that stands last in the list: the oldest.
HTTP_REQ_CONTEXT_LINUX* OldestQueued()
{
    HTTP_REQ_CONTEXT* found = nullptr;
    // found is overwritten on every match, so the last qualifying entry in HttpRequestList wins;
    // entries not marked live are skipped.
    for (HTTP_REQ_CONTEXT* entry = HttpRequestList; entry != nullptr; entry = entry->next) {
        if ((entry->state == RequestState_QueuedWithBody || entry->state == RequestState_Queued) && entry->live)
            found = entry;
    }
    // Only the transport puts entries in states 8 and 9.
    return static_cast<HTTP_REQ_CONTEXT_LINUX*>(found);
}

// Copies the body into the data buffer (a larger one when it does not fit).
void StoreBody(HTTP_REQ_CONTEXT_LINUX* request, const void* body, int32_t length)
{
    // A null or non-positive length leaves bodyLength at 0, so the request is sent without a body
    // and queues in state 9.
    if (body == nullptr || length <= 0) return;
    // A body that fits reuses the constructor's 131072-byte buffer; a 200000-byte body replaces it
    // with exactly 200000 bytes, and WriteCallback grows from there.
    if (length > request->dataCapacity) {
        if (request->data != nullptr) KILN_FREE(request->data);
        request->data = static_cast<uint8_t*>(KILN_ALLOC(static_cast<size_t>(length), false));
        request->dataCapacity = length;
    }
    memcpy(request->data, body, static_cast<size_t>(length));
    request->bodyLength = length;
}

// Starts the request when the transport is idle, otherwise queues it.
int Submit(HTTP_REQ_CONTEXT_LINUX* request)
{
    // The id is returned even when the start fails; the request then stays in the list as complete
    // with status 0.
    int id = request->id;
    if (s_active == nullptr) {
        Http_StartRequest(request);
    } else {
        // Both states are picked up by OldestQueued; the body waits in data until
        // Http_StartRequest hands it to curl.
        request->state = request->bodyLength > 0 ? RequestState_QueuedWithBody : RequestState_Queued;
    }
    return id;
}

}  // namespace

HTTP_REQ_CONTEXT_LINUX::HTTP_REQ_CONTEXT_LINUX(const char* url, HttpProcessCallback process,
                                               HttpCleanupCallback cleanup, void* userData)
    : HTTP_REQ_CONTEXT(url, kHttpBufferSize, process, cleanup, userData, false)
{
    errorBuffer[0] = '\0';
}

HTTP_REQ_CONTEXT_LINUX::~HTTP_REQ_CONTEXT_LINUX()
{
    if (method != nullptr) KILN_FREE(method);
    if (headerText != nullptr) KILN_FREE(headerText);
    if (headerList != nullptr) curl_slist_free_all(headerList);
    method = nullptr;
    headerText = nullptr;
    headerList = nullptr;
}

int Http_Get(const char* url, HttpProcessCallback process, HttpCleanupCallback cleanup, void* userData)
{
    auto* request = new HTTP_REQ_CONTEXT_LINUX(url, process, cleanup, userData);
    // The method is always an owned copy, so the destructor frees it the same way for every entry
    // point.
    request->method = CopyText("GET");
    return Submit(request);
}

int Http_Post(const char* url, const char* body, HttpProcessCallback process, HttpCleanupCallback cleanup,
              void* userData)
{
    auto* request = new HTTP_REQ_CONTEXT_LINUX(url, process, cleanup, userData);
    request->method = CopyText("POST");
    if (body != nullptr) {
        size_t length = strlen(body);
        // Longer texts are cut to INT32_MAX bytes, the limit of the 32-bit lengths.
        if (length > INT32_MAX) length = INT32_MAX;
        StoreBody(request, body, static_cast<int32_t>(length));
    }
    return Submit(request);
}

int Http_Request(const char* url, const char* method, const char* headers, const void* body,
                 HttpProcessCallback process, HttpCleanupCallback cleanup, void* userData, int bodyLength)
{
    auto* request = new HTTP_REQ_CONTEXT_LINUX(url, process, cleanup, userData);
    request->method = CopyText(method);

    if (headers != nullptr) {
        const char* p = headers;
        while (*p != '\0') {
            // Example: "A: 1\r\nB: 2" gives n = 4 and the line "A: 1", then n = 0 at "\n"
            // (dropped), then "B: 2".
            size_t n = strcspn(p, "\r\n");
            if (n > 0) {
                char* line = static_cast<char*>(KILN_ALLOC(n + 1, false));
                memcpy(line, p, n);
                line[n] = '\0';
                // curl_slist_append copies the line, so the temporary can be freed; if the append
                // fails, the list so far is kept and this line is lost.
                curl_slist* list = curl_slist_append(request->headerList, line);
                if (list != nullptr) request->headerList = list;
                KILN_FREE(line);
            }
            p += n;
            if (*p != '\0') ++p;
        }
    }

    if (body != nullptr) {
        // A negative bodyLength marks the body as text measured by strlen; zero or more is taken
        // as a byte count.
        size_t length = bodyLength < 0 ? strlen(static_cast<const char*>(body)) : static_cast<size_t>(bodyLength);
        if (length > INT32_MAX) length = INT32_MAX;
        StoreBody(request, body, static_cast<int32_t>(length));
    }
    return Submit(request);
}

void Http_Poll()
{
    HTTP_REQ_CONTEXT_LINUX* request = s_active;
    if (request == nullptr) return;

    int running = 0;
    curl_multi_perform(s_multi, &running);
    // Any nonzero count means the single transfer is still going; the next call continues it.
    if (running > 0) return;

    long status = 0;
    // The code stays 0 when no response arrived (for instance a failed connect), which callers see
    // as httpStatus 0.
    curl_easy_getinfo(static_cast<CURL*>(request->easy), CURLINFO_RESPONSE_CODE, &status);
    if (request->errorBuffer[0] != '\0') g_pConsole->Output("Http Error: %s\n", request->errorBuffer);

    request->state = RequestState_Complete;
    request->httpStatus = static_cast<int32_t>(status);
    // Gets null when no header line arrived.
    request->ParseResponseHeaders(request->headerText);

    // The handle must leave the multi handle before curl_easy_cleanup frees it.
    curl_multi_remove_handle(s_multi, static_cast<CURL*>(request->easy));
    curl_easy_cleanup(static_cast<CURL*>(request->easy));
    request->easy = nullptr;
    s_active = nullptr;

    // A request that cannot start ends done at once; the ones behind it must
    // still get their turn, or they would wait for ever with nothing polling.
    while (HTTP_REQ_CONTEXT_LINUX* next = OldestQueued()) {
        // A failed start marks that entry complete through FailStart, so OldestQueued moves on to
        // the next one; a success leaves that request active.
        if (Http_StartRequest(next)) return;
    }

    g_pConsole->Output("done 1\n");
    // The queue is empty, so the multi handle goes until the next request.
    CleanupMulti();
}

void Http_Shutdown()
{
    if (!s_curlInitialised) return;
    g_pConsole->Output("done 1\n");
    // An unfinished transfer is dropped: its handle is freed, but the request's state is left as
    // it was.
    if (s_active != nullptr) {
        auto* easy = static_cast<CURL*>(s_active->easy);
        if (s_multi != nullptr) curl_multi_remove_handle(s_multi, easy);
        curl_easy_cleanup(easy);
        s_active->easy = nullptr;
        s_active = nullptr;
    }
    CleanupMulti();
    curl_global_cleanup();
    // Cleared so that a later request initialises curl again.
    s_curlInitialised = false;
}

HTTP_REQ_CONTEXT_LINUX* Http_ActiveRequest()
{
    return s_active;
}

void Http_SetTimeouts(long connectSeconds, long stallSeconds)
{
    s_connectTimeout = connectSeconds;
    s_stallTimeout = stallSeconds;
}

bool SaveArea_DeleteFile(const char* name)
{
    char path[kMappedPathSize];
    // A negative result means the name does not map to a save-area path; otherwise unlink decides
    // the result.
    if (MapSavePath(path, name) < 0) return false;
    return unlink(path) == 0;
}
