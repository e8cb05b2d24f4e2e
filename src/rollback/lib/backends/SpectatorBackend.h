// Watches a running peer-to-peer session without playing in it: one endpoint
// towards the host (a player's machine that registered this spectator), which
// pushes the confirmed inputs of all players frame by frame. The spectator
// hands them out in frame order from a ring of 64, acknowledges each, and
// never predicts or rolls back. A game that reads faster than inputs arrive
// gets kPredictionBarrier (4) and retries; one more than 64 frames behind the
// newest input gets kFailed (-1) for the frame it lost.
#pragma once

#include <cstdint>

#include "rollback/lib/Backend.h"
#include "rollback/lib/GameInput.h"
#include "rollback/lib/network/Udp.h"
#include "rollback/lib/network/UdpProtocol.h"

constexpr int kSpectatorRing = 64;

class SpectatorBackend : public Backend, public Udp::Callbacks {
public:
    SpectatorBackend(SessionListener* listener, const char* gameName, uint16_t localPort, int32_t numPlayers,
                     int32_t inputSize, const char* hostAddress, uint16_t hostPort);

    BackendResult PollSession() override;
    BackendResult RegisterPlayer(const PlayerRecord& player, int32_t* handle) override { return kUnsupported; }
    BackendResult SubmitLocalInput(int32_t handle, const void* bytes, int32_t length) override { return kOk; }
    BackendResult GetFrameInputs(void* out, int32_t size, int32_t* disconnectFlags) override;
    BackendResult EndFrame() override;
    BackendResult DisconnectPlayer(int32_t handle) override { return kUnsupported; }
    BackendResult QueryNetworkStats(NetworkStats* stats, int32_t handle) override { return kUnsupported; }
    int32_t GetConfirmedFrame() override { return -1; }

    void OnMsg(const sockaddr_in& from, const uint8_t* message, int32_t length) override;

    // For tests.
    Udp& Transport() { return udp_; }
    UdpProtocol& Host() { return host_; }
    // Stores an input as one arriving from the host would be.
    void OnInputArrived(const GameInput& input);

private:
    void DrainHostEvents();
    void Raise(const SessionEvent& event);

    SessionListener* listener_;
    PollSinkList poll_;
    Udp udp_;
    UdpProtocol host_;
    uint8_t synchronizing_ = 1;
    int32_t inputSize_ = 0;
    int32_t numPlayers_ = 0;
    int32_t nextInput_ = 0;
    GameInput inputs_[kSpectatorRing];
};
