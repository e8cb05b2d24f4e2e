// The HTTP built-ins and the three completion steps that turn a finished
// transfer into the result map of an asynchronous event.
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "containers/Buffer_Table.h"
#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "foundation/LoadSave.h"
#include "foundation/LoadSave_HttpM.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "library/Function_File.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Main.h"

namespace {

bool IsHttpUrl(const char* url)
{
    return url != nullptr && (std::strncmp(url, "http://", 7) == 0 || std::strncmp(url, "https://", 8) == 0);
}

// The URL argument, or null (and a result of -1) when it names no http or
// https resource.
const char* UrlArg(RValue& result, RValue* args)
{
    g_HttpUsed = true;
    SetResultReal(result, -1.0);
    const char* url = ValueStringText(args[0]);
    return IsHttpUrl(url) ? url : nullptr;
}

int32_t BodyText(const HTTP_REQ_CONTEXT* entry, std::string* text)
{
    if (entry->data == nullptr || entry->dataLength <= 0)
        return 0;
    const auto* bytes = reinterpret_cast<const char*>(entry->data);
    text->assign(bytes, strnlen(bytes, static_cast<size_t>(entry->dataLength)));
    return entry->dataLength;
}

// The rows every result map has; result is the text or number of "result".
int32_t ResultMap(HTTP_REQ_CONTEXT* entry, const char* resultText, double resultNumber, double status,
                  const double* lengths)
{
    const char* keys[] = {"id", "url", "result", "http_status", "response_headers", "status", "contentLength",
                          "sizeDownloaded"};
    const double reals[] = {double(entry->id), 0.0, resultNumber, double(entry->httpStatus), double(entry->headerMap),
                            status, lengths != nullptr ? lengths[0] : 0.0, lengths != nullptr ? lengths[1] : 0.0};
    const char* strings[] = {nullptr, entry->name != nullptr ? entry->name : "", resultText, nullptr, nullptr,
                             nullptr, nullptr, nullptr};
    return DsMap_CreateFromPairs(lengths != nullptr ? 8 : 6, keys, reals, strings);
}

int32_t Http_CompleteString(HTTP_REQ_CONTEXT* entry, void*, int32_t* map)
{
    std::string body;
    const int32_t length = BodyText(entry, &body);
    *map = ResultMap(entry, body.c_str(), 0.0, length > 0 ? 0.0 : -1.0, nullptr);
    return kHttpEventSubtype;
}

// The user data of a file request is a copy of the file name.
int32_t Http_CompleteFile(HTTP_REQ_CONTEXT* entry, void* userData, int32_t* map)
{
    char* name = static_cast<char*>(userData);
    entry->userData = nullptr;
    char path[kMappedPathSize];
    if (MapSavePath(path, name) < 0)
        path[0] = '\0';
    // Written only inside the save area, whatever the name says.
    const bool written = entry->data != nullptr && entry->dataLength >= 0 &&
                         SaveArea_WriteFileConfined(name, entry->data, entry->dataLength);
    *map = ResultMap(entry, path, 0.0, written ? 0.0 : -1.0, nullptr);
    KILN_FREE(name);
    return kHttpEventSubtype;
}

// The user data of a buffer request is the buffer handle plus one (0 once
// the completion has run).
int32_t BufferHandleOf(void* userData)
{
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(userData)) - 1;
}

void ReleaseBufferUse(int32_t handle)
{
    IBuffer* buffer = GetBuffer(handle);
    if (buffer == nullptr)
        return;
    if (buffer->m_useCount <= 0) {
        g_pConsole->Output("Decrementing buffer ref count to less than zero\n");
        return;
    }
    --buffer->m_useCount;
}

int32_t Http_CompleteBuffer(HTTP_REQ_CONTEXT* entry, void* userData, int32_t* map)
{
    const int32_t handle = BufferHandleOf(userData);
    entry->userData = nullptr;
    IBuffer* buffer = GetBuffer(handle);
    int32_t length = entry->data != nullptr ? entry->dataLength : 0;
    double position = 0.0;
    if (buffer != nullptr) {
        // The body stops where the buffer would have to grow past its limit.
        const int64_t room = int64_t(g_BufferMaxSize) - buffer->m_position;
        if (length > room)
            length = room > 0 ? static_cast<int32_t>(room) : 0;
        if (length > 0) {
            const int32_t end =
                CopyToBuffer(buffer, entry->data, length, 0, length, buffer->m_position, true, false, false);
            if (end >= 0)
                buffer->Seek(0, end);
        }
        position = buffer->m_position;
    }
    const double lengths[] = {double(length), double(length)};
    *map = ResultMap(entry, nullptr, position, length > 0 ? 0.0 : -1.0, lengths);
    ReleaseBufferUse(handle);
    return kHttpEventSubtype;
}

// Clean-ups of requests whose completion never ran (the queue emptied at
// game end): what the completion would have let go.
void Http_CleanupFile(HTTP_REQ_CONTEXT* entry)
{
    KILN_FREE(entry->userData);
    entry->userData = nullptr;
}

void Http_CleanupBuffer(HTTP_REQ_CONTEXT* entry)
{
    if (entry->userData != nullptr)
        ReleaseBufferUse(BufferHandleOf(entry->userData));
    entry->userData = nullptr;
}

// A header line's name or value could end the line or, in a name, split it:
// the request is refused rather than sent with lines of the script's making.
bool SafeHeaderText(const std::string& text, size_t storedLength, bool name)
{
    if (text.size() != storedLength || text.find_first_of("\r\n") != std::string::npos)
        return false;
    return !name || text.find(':') == std::string::npos;
}

size_t StoredLength(const RValue& v, const std::string& text)
{
    return ValueKind(v) == VALUE_STRING ? RefString_Length(v.pRefString) : text.size();
}

// The header lines of the map, each "name: value" CR LF in the map's order.
// With a buffer body, "Content-Length" entries (any case) bound the body
// length and the entry of exactly that name carries the length sent. False
// when a name or value could not be sent as one line.
bool HeaderLines(int32_t handle, bool bufferBody, int32_t* bodyLength, std::string* lines)
{
    DsLock lock;
    CDS_Map* map = DsMapGet(handle);
    if (map == nullptr)
        return true;
    struct Line {
        std::string name, value;
    };
    std::vector<Line> entries;
    for (DsMapNode* node = map->FindFirst(); node != nullptr; node = map->Next(node)) {
        Line line{ValueToStdString(node->key), ValueToStdString(node->value)};
        if (!SafeHeaderText(line.name, StoredLength(node->key, line.name), true) ||
            !SafeHeaderText(line.value, StoredLength(node->value, line.value), false))
            return false;
        if (bufferBody && strcasecmp(line.name.c_str(), "Content-Length") == 0) {
            double n = ValueToReal(node->value);
            n = n < 0.0 || n != n ? 0.0 : n;
            if (*bodyLength < 0 || n < *bodyLength)
                *bodyLength = n < 2147483647.0 ? static_cast<int32_t>(n) : 2147483647;
        }
        entries.push_back(std::move(line));
    }
    for (const Line& line : entries) {
        *lines += line.name;
        *lines += ": ";
        if (bufferBody && line.name == "Content-Length")
            *lines += std::to_string(*bodyLength);
        else
            *lines += line.value;
        *lines += "\r\n";
    }
    return true;
}

} // namespace

void F_HttpGet(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (const char* url = UrlArg(result, args))
        SetResultReal(result, Http_Get(url, Http_CompleteString, nullptr, nullptr));
}

void F_HttpPostString(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (const char* url = UrlArg(result, args)) {
        const std::string body = ValueToStdString(args[1]);
        SetResultReal(result, Http_Post(url, body.c_str(), Http_CompleteString, nullptr, nullptr));
    }
}

void F_HttpGetFile(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (const char* url = UrlArg(result, args)) {
        const std::string name = ValueToStdString(args[1]);
        SetResultReal(result, Http_Get(url, Http_CompleteFile, Http_CleanupFile, DupString(name.c_str())));
    }
}

void F_HttpRequest(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    g_HttpUsed = true;
    SetResultReal(result, -1.0);
    const RValue& bodyArg = args[3];
    const bool textBody = ValueKind(bodyArg) == VALUE_STRING && RefString_Length(bodyArg.pRefString) > 0;
    // An empty text names no buffer (and is not read as a number).
    const int32_t bufferHandle = ValueKind(bodyArg) == VALUE_STRING ? -1 : ValueToInt32(bodyArg);
    IBuffer* buffer = textBody ? nullptr : GetBuffer(bufferHandle);
    int32_t bodyLength = buffer != nullptr && buffer->m_usedSize > 0 ? buffer->m_usedSize : -1;

    std::string headers;
    if (!HeaderLines(ValueToInt32(args[2]), buffer != nullptr, &bodyLength, &headers)) {
        g_pConsole->Output("http_request: a header name or value holds a line break or NUL, or a name a ':'; "
                           "the request is not sent\n");
        return;
    }
    const char* url = ValueStringText(args[0]);
    if (!IsHttpUrl(url))
        return;
    const std::string method = ValueToStdString(args[1]);
    int id;
    if (textBody) {
        id = Http_Request(url, method.c_str(), headers.c_str(), bodyArg.pRefString->text, Http_CompleteString,
                          nullptr, nullptr, static_cast<int>(RefString_Length(bodyArg.pRefString)));
    } else if (buffer == nullptr) {
        id = Http_Request(url, method.c_str(), headers.c_str(), nullptr, Http_CompleteString, nullptr, nullptr, -1);
    } else if (buffer->m_usedSize > 0) {
        // Never more than the bytes the buffer holds.
        const int32_t length = bodyLength < buffer->m_usedSize ? bodyLength : buffer->m_usedSize;
        id = Http_Request(url, method.c_str(), headers.c_str(), buffer->m_pData, Http_CompleteString, nullptr,
                          nullptr, length);
    } else {
        ++buffer->m_useCount;
        id = Http_Request(url, method.c_str(), headers.c_str(), nullptr, Http_CompleteBuffer, Http_CleanupBuffer,
                          reinterpret_cast<void*>(static_cast<intptr_t>(bufferHandle) + 1), -1);
    }
    SetResultReal(result, id);
}

void F_HttpGetRequestCrossOrigin(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    ReleaseValue(&result);
    MakeStringValue(&result, "");
}

void F_HttpSetRequestCrossOrigin(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultUndefined(result);
}
