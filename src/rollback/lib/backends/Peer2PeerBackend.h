// A rollback session of 2 to 4 players on different machines plus up to 32
// spectators. Each remote player and spectator has an endpoint that
// synchronises with the peer, sends the local inputs and receives the remote
// ones; the back end feeds remote inputs into the synchronisation core, works
// out the last frame every player confirmed, handles disconnections (by
// silence or by the peers' reports) and pushes confirmed inputs to the
// spectators.
//
// Direct: created with the player count and a local port; the game registers
// every player by address. Relay: created with a relay server's address; the
// relay protocol joins a room and learns the player count and the local index,
// then every endpoint sends through the relay server, which also carries chat,
// preferences, the start of the game and checksum reports.
#pragma once

#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <vector>

#include "rollback/lib/Backend.h"
#include "rollback/lib/Sync.h"
#include "rollback/lib/network/Udp.h"
#include "rollback/lib/network/UdpProtocol.h"
#include "rollback/lib/network/UdpRelayProtocol.h"

constexpr int kMaxSpectators = 32;
constexpr int kSpectatorHandleBase = 1000;

class Peer2PeerBackend : public Backend, public Udp::Callbacks {
public:
    // Direct.
    Peer2PeerBackend(SessionListener* listener, const char* gameName, uint16_t localPort, int32_t numPlayers,
                     int32_t inputSize, uint64_t joinValue);
    // Over a relay server.
    Peer2PeerBackend(SessionListener* listener, const char* gameName, int32_t inputSize, uint32_t headerValue,
                     const char* relayAddress, uint16_t relayPort, uint64_t joinValue, uint8_t manualStart,
                     uint8_t prefsEnabled);
    ~Peer2PeerBackend() override;

    BackendResult PollSession() override;
    BackendResult RegisterPlayer(const PlayerRecord& player, int32_t* handle) override;
    BackendResult SubmitLocalInput(int32_t handle, const void* bytes, int32_t length) override;
    BackendResult GetFrameInputs(void* out, int32_t size, int32_t* disconnectFlags) override;
    BackendResult EndFrame() override;
    BackendResult DisconnectPlayer(int32_t handle) override;
    BackendResult QueryNetworkStats(NetworkStats* stats, int32_t handle) override;
    BackendResult SetFrameDelay(int32_t frames) override;
    BackendResult SetDisconnectTimeout(int32_t ms) override;
    BackendResult SetDisconnectNotifyDelay(int32_t ms) override;
    BackendResult SetChecksumReporting(uint8_t on) override;
    BackendResult SyncOnFrame(uint8_t startGeneration) override;
    BackendResult RequestStartGame() override;
    BackendResult SendChatMessage(const char* text, int32_t toPlayer) override;
    BackendResult SetPlayerPrefs(const void* bytes, uint32_t length) override;
    BackendResult SetUserToken(const char* token) override;
    BackendResult SetNetworkDelay(int32_t ms) override;
    int32_t GetConfirmedFrame() override;
    void CollectStatistics(SessionStatistics* statistics) override;

    void OnMsg(const sockaddr_in& from, const uint8_t* message, int32_t length) override;
    void OnRelayMsg(const sockaddr_in& from, const UdpRelayMsg& message, int32_t length) override;

    // For tests.
    Udp& Transport() { return udp_; }
    Sync& Core() { return sync_; }
    UdpRelayProtocol* Relay() { return relay_.get(); }
    int32_t NumPlayers() const { return numPlayers_; }
    bool Synchronizing() const { return synchronizing_ != 0; }
    // The last frame whose checksum was reported (-1: none yet).
    int32_t LastReportedChecksumFrame() const { return lastReportedChecksumFrame_; }

private:
    void CreateEndpoints();
    void StartEndpoint(UdpProtocol& endpoint, int32_t queue, uint32_t address, uint16_t port);
    std::vector<bool> ActivePlayers() const;
    void SetLocalStatus(int32_t queue, bool disconnected, int32_t generation, int32_t lastFrame);
    void OnEndpointEvent(const UdpEvent& event, int32_t handle);
    void OnPlayerEndpointEvent(const UdpEvent& event, int32_t queue);
    void OnSpectatorEndpointEvent(const UdpEvent& event, int32_t index);
    void OnRelayEvent(const RelayEvent& event);
    void CheckInitialSync();
    void DisconnectQueue(int32_t queue, int32_t frame);
    void DisconnectOutsideMask(uint32_t mask);
    int32_t Poll2Players();
    int32_t PollNPlayers();
    void DelayedInit(int32_t numPlayers, int32_t localIndex);
    void AddFpsSample(int32_t frame);
    int32_t AverageFps() const;
    void Raise(const SessionEvent& event);

    SessionListener* listener_;
    std::unique_ptr<UdpRelayProtocol> relay_;
    PollSinkList poll_;
    ConnectStatus syncStatus_[kUdpMsgMaxPlayers] = {};
    Sync sync_;
    Udp udp_;
    std::unique_ptr<UdpProtocol[]> endpoints_;
    UdpProtocol spectators_[kMaxSpectators];
    int32_t numSpectators_ = 0;
    int32_t inputSize_ = 0;
    uint8_t synchronizing_ = 1;
    uint8_t initialized_ = 0;
    int32_t numPlayers_ = 0;
    int32_t nextRecommendedSleep_ = 0;
    int32_t totalTimeSyncWait_ = 0;
    int32_t nextSpectatorFrame_ = 0;
    int32_t nextChecksumFrame_ = 0;
    uint8_t checksumReporting_ = 0;
    int32_t lastReportedChecksumFrame_ = -1;
    int32_t disconnectTimeout_ = 5000;
    int32_t disconnectNotifyStart_ = 750;
    uint32_t relayHeader_ = 0;
    uint32_t relayAddress_ = 0;
    uint16_t relayPort_ = 0;
    uint32_t statsTime_ = 0;
    uint32_t statsPacketsSent_ = 0;
    uint32_t statsPacketsReceived_ = 0;
    uint32_t statsBytesSent_ = 0;
    uint32_t statsBytesReceived_ = 0;
    int32_t localPlayer_ = -1;
    uint64_t joinValue_ = 0;
    uint8_t manualStart_ = 0;
    uint8_t prefsEnabled_ = 0;
    uint8_t startGameReceived_ = 0;
    uint8_t automaticFrameDelay_ = 0;
    PeerConnectStatus localStatus_[kUdpMsgMaxPlayers];
    int32_t fps_ = 60;
    uint32_t fpsSampleCount_ = 0;
    int32_t fpsLastFrame_ = -1;
    uint32_t fpsLastTime_ = 0;
    int32_t fpsSamples_[10] = {60, 60, 60, 60, 60, 60, 60, 60, 60, 60};
};
