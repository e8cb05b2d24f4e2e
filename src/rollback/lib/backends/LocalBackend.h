// What the back ends that run on one machine (single player and sync test)
// share: the start rule and the chat and preference events raised locally.
// The session starts on its first poll, unless the manual-start or the
// preferences option asks it to wait for RequestStartGame (which, with
// preferences, needs them set first).
#pragma once

#include "rollback/lib/Backend.h"

class LocalBackend : public Backend {
public:
    // Raises kSessionRunning once the start condition holds.
    BackendResult PollSession() override;
    BackendResult DisconnectPlayer(int32_t handle) override { return kOk; }
    BackendResult QueryNetworkStats(NetworkStats* stats, int32_t handle) override { return kOk; }
    BackendResult RequestStartGame() override;
    // kChatReceived from player 0 with the text cut to 127 bytes.
    BackendResult SendChatMessage(const char* text, int32_t toPlayer) override;
    BackendResult SetPlayerPrefs(const void* bytes, uint32_t length) override { return RaisePrefs(bytes, length, 0); }

protected:
    LocalBackend(SessionListener* listener, uint8_t manualStart, uint8_t prefsEnabled)
        : listener_(listener), manualStart_(manualStart), prefsEnabled_(prefsEnabled)
    {
    }
    // kPrefsReceived for the player: kNotAllowed without preferences or once
    // running, kTooLong past kPrefsMaxBytes.
    BackendResult RaisePrefs(const void* bytes, uint32_t length, int32_t player);
    bool Running() const { return running_ != 0; }

    SessionListener* listener_;

private:
    uint8_t running_ = 0;
    uint8_t manualStart_;
    uint8_t prefsEnabled_;
    uint8_t prefsSet_ = 0;
    uint8_t startRequested_ = 0;
};
