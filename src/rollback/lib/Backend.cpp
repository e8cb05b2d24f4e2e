#include "rollback/lib/Backend.h"

#include <cstring>

#include "rollback/lib/SessionListener.h"

bool PollSinkList::Pump()
{
    bool anyFalse = false;
    for (IPollSink* sink : sinks_) {
        if (sink != nullptr && !sink->OnPoll())
            anyFalse = true;
    }
    return anyFalse;
}

void LocalSessionStart::Poll(SessionListener* listener)
{
    if (running)
        return;
    const bool holds = (manualStart || prefsEnabled) ? startRequested != 0 : true;
    if (!holds)
        return;
    listener->OnEvent(SessionEvent(kSessionRunning));
    running = 1;
}

BackendResult LocalSessionStart::RequestStart()
{
    if (prefsEnabled && !prefsSet)
        return kNotAllowed;
    startRequested = 1;
    return kOk;
}

BackendResult LocalSessionStart::SetPrefs(SessionListener* listener, const void* bytes, uint32_t length,
                                          int32_t player)
{
    if (!prefsEnabled || running)
        return kNotAllowed;
    if (length > static_cast<uint32_t>(kPrefsMaxBytes))
        return kTooLong;
    SessionEvent event(kPrefsReceived);
    event.prefs.player = player;
    event.prefs.length = static_cast<int32_t>(length);
    if (length > 0 && bytes != nullptr)
        std::memcpy(event.prefs.data, bytes, length);
    listener->OnEvent(event);
    prefsSet = 1;
    return kOk;
}

void Backend_RaiseLocalChat(SessionListener* listener, const char* text, int32_t toPlayer)
{
    SessionEvent event(kChatReceived);
    event.chat.from = 0;
    event.chat.to = toPlayer;
    if (text != nullptr)
        std::strncpy(event.chat.text, text, kChatTextBytes - 1);
    listener->OnEvent(event);
}
