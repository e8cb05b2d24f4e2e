// The one object the game side holds for a rollback session: it creates the
// back end for the kind of session asked for, owns it, forwards every
// session call to it and keeps the statistics of the last poll.
//
// A new facade has no back end; without one every operation answers
// kNoSession (GetConfirmedFrame -1). A creation call replaces and deletes the
// back end the facade already has (the new one is in place before the old
// one goes).
#pragma once

#include <cstdint>
#include <memory>

#include "rollback/lib/Backend.h"

class RollbackSession {
public:
    // One player: the single-player back end. Two to four: a peer-to-peer
    // session on the local UDP port (further is the relay join value, unused
    // without a relay). Other counts answer kPlayerOutOfRange, an input size
    // outside 1..30 or a port outside 0..65535 kUnsupported (the facade is
    // then left as it was).
    BackendResult StartSession(SessionListener* listener, const char* gameName, int32_t players,
                               int32_t inputSize, int32_t localPort, int32_t further, uint8_t manualStart,
                               uint8_t prefsEnabled);
    // A peer-to-peer session through a relay server, then the user token
    // (a bad token answers kBadUserToken; the session stays in place).
    BackendResult StartRelaySession(SessionListener* listener, const char* gameName, int32_t inputSize,
                                    uint32_t headerValue, const char* relayAddress, int32_t relayPort,
                                    uint64_t joinValue, uint8_t manualStart, uint8_t prefsEnabled,
                                    const char* userToken);
    // Watches the session of the host at hostAddress:hostPort.
    BackendResult StartSpectating(SessionListener* listener, const char* gameName, int32_t localPort,
                                  int32_t players, int32_t inputSize, const char* hostAddress, int32_t hostPort);
    BackendResult StartSyncTest(SessionListener* listener, const char* gameName, int32_t players,
                                int32_t inputSize, uint8_t manualStart, uint8_t prefsEnabled);
    BackendResult CloseSession();

    BackendResult Poll();
    BackendResult RegisterPlayer(const PlayerRecord& player, int32_t* handle);
    BackendResult SubmitLocalInput(int32_t handle, const void* bytes, int32_t length);
    BackendResult GetFrameInputs(void* out, int32_t size, int32_t* disconnectFlags);
    BackendResult EndFrame();
    BackendResult DisconnectPlayer(int32_t handle);
    BackendResult QueryNetworkStats(NetworkStats* stats, int32_t handle);
    BackendResult SetFrameDelay(int32_t frames);
    BackendResult SetDisconnectTimeout(int32_t ms);
    BackendResult SetDisconnectNotifyDelay(int32_t ms);
    BackendResult SetChecksumReporting(uint8_t on);
    BackendResult SetRandomInputs(uint8_t on);
    BackendResult SyncOnFrame(uint8_t startGeneration);
    BackendResult RequestStartGame();
    BackendResult SendChatMessage(const char* text, int32_t toPlayer);
    BackendResult SetPlayerPrefs(const void* bytes, uint32_t length);
    BackendResult SetPlayerPrefsFor(const void* bytes, uint32_t length, int32_t player);
    BackendResult SetNetworkDelay(int32_t ms);
    int32_t GetConfirmedFrame();

    bool HasBackend() const { return backend_ != nullptr; }
    // For tests: the back end in place, or null.
    Backend* CurrentBackend() const { return backend_.get(); }
    // The game side writes the two instance figures into it when it saves.
    SessionStatistics& Statistics() { return statistics_; }

private:
    void Replace(std::unique_ptr<Backend> backend);

    std::unique_ptr<Backend> backend_;
    SessionStatistics statistics_;
};
