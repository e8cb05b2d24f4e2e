/*
 * Creates the back end that fits the kind of session asked for and relays the remaining calls to
 * it. The start calls that check their figures do so before Replace runs, so a rejected call never
 * touches the running session. Poll also copies the back end's statistics into the facade after
 * each poll. The forwarding methods all expand one macro that tests for a back end before calling
 * through.
 */
#include "rollback/lib/RollbackSession.h"

#include "rollback/lib/GameInput.h"
#include "rollback/lib/backends/Peer2PeerBackend.h"
#include "rollback/lib/backends/SinglePlayerBackend.h"
#include "rollback/lib/backends/SpectatorBackend.h"
#include "rollback/lib/backends/SyncTestBackend.h"

namespace {

// Allows 1 to kGameInputMaxBytes (30) bytes, the range GameInput::Set asserts.
bool ValidInputSize(int32_t bytes) { return bytes >= 1 && bytes <= kGameInputMaxBytes; }
// Covers the full 16-bit port range, so the later casts to uint16_t keep the value unchanged.
bool ValidPort(int32_t port) { return port >= 0 && port <= 65535; }

}  // namespace

void RollbackSession::Replace(std::unique_ptr<Backend> backend)
{
    // The new back end is in place before the old one is deleted.
    std::unique_ptr<Backend> old = std::move(backend_);
    backend_ = std::move(backend);
    // The old back end is destroyed only after backend_ already points at the new one, so during
    // that teardown backend_ never refers to a deleted object.
    old.reset();
}

BackendResult RollbackSession::StartSession(SessionListener* listener, const char* gameName, int32_t players,
                                            int32_t inputSize, int32_t localPort, int32_t further,
                                            uint8_t manualStart, uint8_t prefsEnabled)
{
    // One player goes to the single-player back end before any other check, so input size and port
    // are neither checked nor passed on.
    if (players == 1) {
        Replace(std::make_unique<SinglePlayerBackend>(listener, manualStart, prefsEnabled));
        return kOk;
    }
    // Counts of zero, negative counts and counts above kUdpMsgMaxPlayers stop here.
    if (players < 2 || players > kUdpMsgMaxPlayers)
        return kPlayerOutOfRange;
    if (!ValidInputSize(inputSize) || !ValidPort(localPort))
        return kUnsupported;
    // further passes through uint32_t before widening, so it is zero-extended: -1 becomes
    // 4294967295, not a 64-bit all-ones value.
    Replace(std::make_unique<Peer2PeerBackend>(listener, gameName, static_cast<uint16_t>(localPort), players,
                                               inputSize, static_cast<uint64_t>(static_cast<uint32_t>(further))));
    return kOk;
}

BackendResult RollbackSession::StartRelaySession(SessionListener* listener, const char* gameName, int32_t inputSize,
                                                 uint32_t headerValue, const char* relayAddress, int32_t relayPort,
                                                 uint64_t joinValue, uint8_t manualStart, uint8_t prefsEnabled,
                                                 const char* userToken)
{
    if (!ValidInputSize(inputSize) || !ValidPort(relayPort))
        return kUnsupported;
    Replace(std::make_unique<Peer2PeerBackend>(listener, gameName, inputSize, headerValue, relayAddress,
                                               static_cast<uint16_t>(relayPort), joinValue, manualStart,
                                               prefsEnabled));
    // The relay back end is already installed when the token is set, so a failing SetUserToken
    // still leaves it as the current session.
    return backend_->SetUserToken(userToken);
}

BackendResult RollbackSession::StartSpectating(SessionListener* listener, const char* gameName, int32_t localPort,
                                               int32_t players, int32_t inputSize, const char* hostAddress,
                                               int32_t hostPort)
{
    // Unlike StartSession, a single player is accepted here. The combined input must also fit one
    // GameInput, so 4 players of 8 bytes (32) answer kUnsupported.
    if (players < 1 || players > kUdpMsgMaxPlayers)
        return kPlayerOutOfRange;
    // The host sends every player's input of a frame as one input.
    if (!ValidInputSize(inputSize) || !ValidInputSize(players * inputSize) || !ValidPort(localPort) ||
        !ValidPort(hostPort))
        return kUnsupported;
    Replace(std::make_unique<SpectatorBackend>(listener, gameName, static_cast<uint16_t>(localPort), players,
                                               inputSize, hostAddress, static_cast<uint16_t>(hostPort)));
    return kOk;
}

BackendResult RollbackSession::StartSyncTest(SessionListener* listener, const char* gameName, int32_t players,
                                             int32_t inputSize, uint8_t manualStart, uint8_t prefsEnabled)
{
    // No figure is checked here: players and inputSize reach the sync-test back end exactly as
    // given.
    Replace(std::make_unique<SyncTestBackend>(listener, players, inputSize, manualStart, prefsEnabled));
    return kOk;
}

BackendResult RollbackSession::CloseSession()
{
    if (backend_ == nullptr)
        return kNoSession;
    // Deleting the back end returns the facade to its empty state, so a second close answers
    // kNoSession.
    backend_.reset();
    return kOk;
}

BackendResult RollbackSession::Poll()
{
    if (backend_ == nullptr)
        return kNoSession;
    // Statistics are collected after every poll whatever its result, so a failing poll still
    // refreshes them.
    const BackendResult result = backend_->PollSession();
    backend_->CollectStatistics(&statistics_);
    return result;
}

// Every other call goes straight to the back end.
#define ROLLBACK_FORWARD(call) return backend_ != nullptr ? backend_->call : kNoSession

BackendResult RollbackSession::RegisterPlayer(const PlayerRecord& player, int32_t* handle)
{
    // The macro expands to a return statement that calls through backend_ only when it is set.
    ROLLBACK_FORWARD(RegisterPlayer(player, handle));
}
BackendResult RollbackSession::SubmitLocalInput(int32_t handle, const void* bytes, int32_t length)
{
    ROLLBACK_FORWARD(SubmitLocalInput(handle, bytes, length));
}
BackendResult RollbackSession::GetFrameInputs(void* out, int32_t size, int32_t* disconnectFlags)
{
    ROLLBACK_FORWARD(GetFrameInputs(out, size, disconnectFlags));
}
BackendResult RollbackSession::EndFrame() { ROLLBACK_FORWARD(EndFrame()); }
BackendResult RollbackSession::DisconnectPlayer(int32_t handle) { ROLLBACK_FORWARD(DisconnectPlayer(handle)); }
BackendResult RollbackSession::QueryNetworkStats(NetworkStats* stats, int32_t handle)
{
    ROLLBACK_FORWARD(QueryNetworkStats(stats, handle));
}
BackendResult RollbackSession::SetFrameDelay(int32_t frames) { ROLLBACK_FORWARD(SetFrameDelay(frames)); }
BackendResult RollbackSession::SetDisconnectTimeout(int32_t ms) { ROLLBACK_FORWARD(SetDisconnectTimeout(ms)); }
BackendResult RollbackSession::SetDisconnectNotifyDelay(int32_t ms)
{
    ROLLBACK_FORWARD(SetDisconnectNotifyDelay(ms));
}
BackendResult RollbackSession::SetChecksumReporting(uint8_t on) { ROLLBACK_FORWARD(SetChecksumReporting(on)); }
BackendResult RollbackSession::SetRandomInputs(uint8_t on) { ROLLBACK_FORWARD(SetRandomInputs(on)); }
BackendResult RollbackSession::SyncOnFrame(uint8_t startGeneration)
{
    ROLLBACK_FORWARD(SyncOnFrame(startGeneration));
}
BackendResult RollbackSession::RequestStartGame() { ROLLBACK_FORWARD(RequestStartGame()); }
BackendResult RollbackSession::SendChatMessage(const char* text, int32_t toPlayer)
{
    ROLLBACK_FORWARD(SendChatMessage(text, toPlayer));
}
BackendResult RollbackSession::SetPlayerPrefs(const void* bytes, uint32_t length)
{
    ROLLBACK_FORWARD(SetPlayerPrefs(bytes, length));
}
BackendResult RollbackSession::SetPlayerPrefsFor(const void* bytes, uint32_t length, int32_t player)
{
    ROLLBACK_FORWARD(SetPlayerPrefsFor(bytes, length, player));
}
BackendResult RollbackSession::SetNetworkDelay(int32_t ms) { ROLLBACK_FORWARD(SetNetworkDelay(ms)); }

int32_t RollbackSession::GetConfirmedFrame() { return backend_ != nullptr ? backend_->GetConfirmedFrame() : -1; }
