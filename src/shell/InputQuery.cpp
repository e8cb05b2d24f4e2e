/*
 * Queues dialog requests (text input, question, message and login) as HTTP request contexts and
 * shows them one at a time through g_InputQueryHooks. g_queue is a singly linked list with the
 * newest request at its head, and the tail, the oldest, is the one shown. A completion call stores
 * the answer in the request's data under the HTTP mutex and marks it complete. Process, the
 * callback given to each context, builds the result map, unlinks the request and shows the next
 * one. Destroying a request also unlinks it and, for logins, zeroes the password bytes.
 */
#include "shell/InputQuery.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string.h>

#include "containers/DS_Slots.h"
#include "foundation/Http_RequestContext.h"
#include "foundation/MemoryManager.h"
#include "foundation/Thread_Mutex.h"

InputQueryHooksT g_InputQueryHooks;

namespace {

constexpr int32_t kDialogSubtype = 63;

// Null stays null; otherwise the copy is a memory-manager block that includes the terminator.
char* Copy(const char* text)
{
    if (text == nullptr)
        return nullptr;
    const size_t n = std::strlen(text);
    auto* copy = static_cast<char*>(KILN_ALLOC(n + 1, false));
    std::memcpy(copy, text, n + 1);
    return copy;
}

void Wipe(char* text)
{
    if (text != nullptr)
        explicit_bzero(text, std::strlen(text));
}

struct DialogRequest;
DialogRequest* g_queue = nullptr;  // newest first
void Unqueue(DialogRequest* request);

int32_t Process(HTTP_REQ_CONTEXT* entry, void* userData, int32_t* map);

struct DialogRequest final : HTTP_REQ_CONTEXT {
    // The texts are copied, so the caller's strings need not outlive the request.
    DialogRequest(DialogKind k, const char* c, const char* m, const char* d)
        : HTTP_REQ_CONTEXT(nullptr, 0, Process, nullptr, nullptr, false),
          caption(Copy(c)), message(Copy(m)), defaultText(Copy(d)), kind(k)
    {
    }
    ~DialogRequest() override
    {
        // Unlinks first, so a request destroyed while still queued leaves no dangling link.
        Unqueue(this);
        // The login's password is in message and in the answer.
        if (kind == DialogKind_Login) {
            Wipe(message);
            if (data != nullptr)
                explicit_bzero(data, size_t(dataCapacity));
        }
        for (char* text : {caption, message, defaultText})
            if (text != nullptr)
                KILN_FREE(text);
    }
    DialogRequest* dialogNext = nullptr;
    char* caption;
    char* message;
    char* defaultText;
    DialogKind kind;
};

void Unqueue(DialogRequest* request)
{
    // Walking the link slots lets head and middle removal share one path. A request not in the
    // list is left as it is.
    for (DialogRequest** at = &g_queue; *at != nullptr; at = &(*at)->dialogNext) {
        if (*at == request) {
            *at = request->dialogNext;
            request->dialogNext = nullptr;
            return;
        }
    }
}

DialogRequest* Oldest()
{
    // Walks to the tail, the oldest request, which is the one on screen.
    DialogRequest* last = g_queue;
    while (last != nullptr && last->dialogNext != nullptr)
        last = last->dialogNext;
    return last;
}

int32_t Queue(DialogKind kind, const char* caption, const char* message, const char* defaultText)
{
    auto* request = new DialogRequest(kind, caption, message, defaultText);
    const bool wasEmpty = g_queue == nullptr;
    request->dialogNext = g_queue;
    g_queue = request;
    const int32_t id = request->id;
    // Shows a dialog only when none was up. Otherwise Process shows the next one after the current
    // one finishes.
    if (wasEmpty)
        InputQuery_ShowNext();
    return id;
}

// The queued request with that id.
DialogRequest* Find(int32_t id)
{
    for (DialogRequest* r = g_queue; r != nullptr; r = r->dialogNext)
        if (r->id == id)
            return r;
    return nullptr;
}

void SetAnswer(DialogRequest* request, const char* text, int32_t capacity)
{
    // The old answer is wiped before its block is freed.
    if (request->data != nullptr) {
        explicit_bzero(request->data, size_t(request->dataCapacity));
        KILN_FREE(request->data);
    }
    request->data = static_cast<uint8_t*>(KILN_ALLOC(size_t(capacity), true));
    if (text != nullptr)
        std::memcpy(request->data, text, std::strlen(text));
    request->dataCapacity = capacity;
}

int32_t Process(HTTP_REQ_CONTEXT* entry, void*, int32_t* map)
{
    auto* request = static_cast<DialogRequest*>(entry);
    const char* data = reinterpret_cast<const char*>(request->data);
    const double id = double(request->id), status = double(request->httpStatus);
    switch (request->kind) {
    case DialogKind_Input:
    case DialogKind_Question: {
        const char* answer = data != nullptr ? data : "";
        const char* keys[] = {"id", "result", "value", "status"};
        // value is the answer parsed by atof: "12.5" gives 12.5, and text that is not a number
        // gives 0.
        const double reals[] = {id, 0.0, std::atof(answer), status};
        const char* strings[] = {nullptr, answer, nullptr, nullptr};
        *map = DsMap_CreateFromPairs(4, keys, reals, strings);
        break;
    }
    case DialogKind_Message: {
        const char* keys[] = {"id", "status"};
        const double reals[] = {id, status};
        *map = DsMap_CreateFromPairs(2, keys, reals, nullptr);
        break;
    }
    case DialogKind_Login: {
        // The login data is the name, a NUL, then the password, with dataLength as the name
        // length. Example: "bob#pw" with name length 3 is stored as "bob\0pw", with capacity 7.
        // The password starts at data + 4 = "pw", and 4 < 7 passes the check.
        const std::string name(data != nullptr ? data : "", data != nullptr ? size_t(request->dataLength) : 0);
        const bool hasPassword = data != nullptr && request->dataLength + 1 < request->dataCapacity;
        const char* password = hasPassword ? data + request->dataLength + 1 : "";
        const char* keys[] = {"id", "username", "password", "status"};
        const double reals[] = {id, 0.0, 0.0, status};
        const char* strings[] = {nullptr, name.c_str(), password, nullptr};
        *map = DsMap_CreateFromPairs(4, keys, reals, strings);
        break;
    }
    }
    // Process removes its own request and brings up the next one.
    Unqueue(request);
    InputQuery_ShowNext();
    return kDialogSubtype;
}

} // namespace

int32_t InputQuery_QueueGetString(const char* caption, const char* message, const char* defaultText)
{
    return Queue(DialogKind_Input, caption, message, defaultText);
}

int32_t InputQuery_ShowQuestionAsync(const char* caption, const char* message)
{
    return Queue(DialogKind_Question, caption, message, nullptr);
}

int32_t InputQuery_ShowMessageAsync(const char* caption, const char* message)
{
    return Queue(DialogKind_Message, caption, message, nullptr);
}

int32_t InputQuery_GetLoginAsync(const char* userName, const char* password)
{
    return Queue(DialogKind_Login, userName, password, nullptr);
}

void InputQuery_Complete(int32_t id, int32_t status, const char* text)
{
    // The lookup and the state change both happen under HttpMutex_Get()'s lock.
    MutexLock lock(HttpMutex_Get());
    DialogRequest* request = Find(id);
    // Unknown ids and repeated completions are ignored.
    if (request == nullptr || request->state == RequestState_Complete)
        return;
    const int32_t length = text != nullptr ? int32_t(std::strlen(text)) : 0;
    // The stored answer includes its terminator, and dataLength counts it.
    SetAnswer(request, text, length + 1);
    request->dataLength = length + 1;
    request->httpStatus = status;
    request->state = RequestState_Complete;
}

void InputQuery_CompleteLogin(int32_t id, int32_t nameLength, const char* text)
{
    MutexLock lock(HttpMutex_Get());
    DialogRequest* request = Find(id);
    if (request == nullptr || request->state == RequestState_Complete)
        return;
    const int32_t length = text != nullptr ? int32_t(std::strlen(text)) : 0;
    // An impossible name length is treated as no name.
    if (nameLength < 0 || nameLength > length)
        nameLength = 0;
    SetAnswer(request, text, length + 1);
    request->dataLength = nameLength;
    if (nameLength != 0) {
        // In the example "bob#pw", this overwrites the '#' at index 3.
        request->data[nameLength] = 0;  // the "#" between name and password
        // The status is the password's offset, 4 in the "bob#pw" example.
        request->httpStatus = nameLength + 1;
    } else {
        request->httpStatus = 0;
    }
    request->state = RequestState_Complete;
}

void InputQuery_ShowNext()
{
    DialogRequest* r = Oldest();
    // With no hook for the kind, nothing is shown, but the request stays queued.
    if (r == nullptr)
        return;
    const InputQueryHooksT& h = g_InputQueryHooks;
    switch (r->kind) {
    case DialogKind_Input:
        if (h.showInput != nullptr)
            h.showInput(r->id, r->caption, r->message, r->defaultText);
        break;
    case DialogKind_Question:
        if (h.showQuestion != nullptr)
            h.showQuestion(r->id, r->caption, r->message);
        break;
    case DialogKind_Message:
        if (h.showMessage != nullptr)
            h.showMessage(r->id, r->caption, r->message);
        break;
    case DialogKind_Login:
        if (h.showLogin != nullptr)
            h.showLogin(r->id, r->caption, r->message);
        break;
    }
}

int32_t InputQuery_Pending()
{
    int32_t n = 0;
    for (DialogRequest* r = g_queue; r != nullptr; r = r->dialogNext)
        ++n;
    return n;
}
