/*
 * Turns the local back ends' start rule, chat and preferences into listener events. running_ makes
 * kSessionRunning a one-time event, and prefsSet_ lets RequestStartGame through once preferences
 * have been raised.
 */
#include "rollback/lib/backends/LocalBackend.h"

#include <cstring>

#include "rollback/lib/SessionListener.h"

BackendResult LocalBackend::PollSession()
{
    if (!running_ && ((!manualStart_ && !prefsEnabled_) || startRequested_)) {
        listener_->OnEvent(SessionEvent(kSessionRunning));
        running_ = 1;
    }
    return kOk;
}

BackendResult LocalBackend::RequestStartGame()
{
    // With preferences on, starting needs SetPlayerPrefs first; the start itself happens on the
    // next poll.
    if (prefsEnabled_ && !prefsSet_)
        return kNotAllowed;
    startRequested_ = 1;
    return kOk;
}

BackendResult LocalBackend::SendChatMessage(const char* text, int32_t toPlayer)
{
    SessionEvent event(kChatReceived);
    event.chat.from = 0;
    event.chat.to = toPlayer;
    if (text != nullptr)
        std::strncpy(event.chat.text, text, kChatTextBytes - 1);
    listener_->OnEvent(event);
    return kOk;
}

BackendResult LocalBackend::RaisePrefs(const void* bytes, uint32_t length, int32_t player)
{
    // Preferences can change only before the session runs.
    if (!prefsEnabled_ || running_)
        return kNotAllowed;
    if (length > static_cast<uint32_t>(kPrefsMaxBytes))
        return kTooLong;
    SessionEvent event(kPrefsReceived);
    event.prefs.player = player;
    event.prefs.length = static_cast<int32_t>(length);
    if (length > 0 && bytes != nullptr)
        std::memcpy(event.prefs.data, bytes, length);
    listener_->OnEvent(event);
    prefsSet_ = 1;
    return kOk;
}
