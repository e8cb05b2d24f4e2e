// Asynchronous dialogs: get_string_async, get_integer_async,
// show_question_async, show_message_async and get_login_async queue a dialog
// request and answer its id at once; the answer arrives later as the
// asynchronous "other" event 63 (dialog) whose async_load map carries the id
// and the answer.
//
// Invariants:
// - every request is also an entry of the request list (HttpRequestList), so
//   the step's asynchronous phase delivers it like any other entry;
// - the dialog queue holds the waiting and the shown requests, newest first;
//   the one on screen is always the oldest (the last of the queue), so at
//   most one dialog is visible and later requests wait in call order;
// - the next request is shown only when the previous one has been delivered
//   (its process step runs InputQuery_ShowNext);
// - a request deleted any other way (game end) leaves the queue with it;
// - the login answer holds a password: every copy the shell keeps is wiped
//   once it has been delivered.
//
// Callers: the interaction built-ins (queueing), the dialog window
// (completion), the asynchronous phase (delivery). Main thread only.
#pragma once

#include <cstdint>

enum DialogKind : int32_t {
    DialogKind_Input = 0,
    DialogKind_Question = 1,
    DialogKind_Message = 2,
    DialogKind_Login = 3,
};

int32_t InputQuery_QueueGetString(const char* caption, const char* message, const char* defaultText);
int32_t InputQuery_ShowQuestionAsync(const char* caption, const char* message);
int32_t InputQuery_ShowMessageAsync(const char* caption, const char* message);
// The defaults of the two fields.
int32_t InputQuery_GetLoginAsync(const char* userName, const char* password);

// The dialog of request id closed: status and answer text (copied).
void InputQuery_Complete(int32_t id, int32_t status, const char* text);
// The login dialog closed: text is the user name, "#" and the password;
// nameLength 0 means Cancel, close, or OK with an empty user name.
void InputQuery_CompleteLogin(int32_t id, int32_t nameLength, const char* text);
// Shows the oldest request of the queue; nothing when it is empty.
void InputQuery_ShowNext();
// Requests queued and not yet delivered.
int32_t InputQuery_Pending();

// The dialog window's asynchronous entry points (each shows its dialog
// without blocking and remembers the id to complete). Null: no dialog is
// shown and no answer comes back.
struct InputQueryHooksT {
    void (*showInput)(int32_t id, const char* title, const char* prompt, const char* defaultText) = nullptr;
    void (*showQuestion)(int32_t id, const char* title, const char* text) = nullptr;
    void (*showMessage)(int32_t id, const char* title, const char* text) = nullptr;
    void (*showLogin)(int32_t id, const char* userName, const char* password) = nullptr;
};
extern InputQueryHooksT g_InputQueryHooks;
