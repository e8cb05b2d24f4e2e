// The HTTP transport: HTTP and HTTPS requests over libcurl's multi interface,
// one transfer at a time, all on the main thread.
//
// Each request is an HTTP_REQ_CONTEXT_LINUX linked into the asynchronous
// request list. A request made while a transfer runs waits (state 8 with a
// body, 9 without); when the running transfer ends, the waiting entry that
// stands last in the list (the oldest) starts. Http_Poll, called once per step
// by the asynchronous phase, is the only place curl does work, so the receive
// callbacks run inside it.
//
// Only "http" and "https" URLs are fetched, also across redirects; certificate
// and host-name checks stay on; a transfer that cannot connect, or that stalls,
// ends after the connect or stall time-out so that the queue behind it moves.
#pragma once

#include <cstdint>

#include "foundation/Http_RequestContext.h"

struct curl_slist;

// The receive buffer every request starts with, and the headroom added when
// it grows.
constexpr int32_t kHttpBufferSize = 131072;
constexpr char kHttpUserAgent[] = "libcurl-agent/1.0";

struct HTTP_REQ_CONTEXT_LINUX : HTTP_REQ_CONTEXT {
    HTTP_REQ_CONTEXT_LINUX(const char* url, HttpProcessCallback process, HttpCleanupCallback cleanup,
                           void* userData);
    ~HTTP_REQ_CONTEXT_LINUX() override;

    char* method = nullptr;          // owned: "GET", "POST" or the caller's
    char* headerText = nullptr;      // owned response header lines, NUL-terminated
    curl_slist* headerList = nullptr;
    int32_t bodyLength = 0;
    void* easy = nullptr;            // the curl easy handle while the transfer runs
    char errorBuffer[256];
};

// Set by every script-level request; enables the log lines of start failures
// and buffer growth.
extern bool g_HttpUsed;

// Each returns the id of the new request.
int Http_Get(const char* url, HttpProcessCallback process, HttpCleanupCallback cleanup, void* userData);
int Http_Post(const char* url, const char* body, HttpProcessCallback process, HttpCleanupCallback cleanup,
              void* userData);
// headers: lines split at every "\r" or "\n" (empty pieces dropped). body:
// with bodyLength < 0 a text (its strlen), otherwise bodyLength bytes; null
// means no body.
int Http_Request(const char* url, const char* method, const char* headers, const void* body,
                 HttpProcessCallback process, HttpCleanupCallback cleanup, void* userData, int bodyLength);

void Http_Poll();
void Http_Shutdown();

// The request running now, null when the transport is idle.
HTTP_REQ_CONTEXT_LINUX* Http_ActiveRequest();

// Connect time-out and stall time-out (a transfer slower than one byte per
// second for that long ends), in seconds. Tests shorten them.
constexpr long kHttpConnectTimeout = 30;
constexpr long kHttpStallTimeout = 60;
void Http_SetTimeouts(long connectSeconds, long stallSeconds);

// Removes the file the name maps to in the save area; true when removed.
bool SaveArea_DeleteFile(const char* name);
