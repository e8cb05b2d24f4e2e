// One endpoint of the rollback peer protocol: the link from this machine to
// one remote player, one spectator, or (in a spectator) the host.
//
// It synchronises by five random-number round trips, then sends inputs as
// bit-level differences against the last input the peer acknowledged
// (repeating every unacknowledged input of the current generation, so a lost
// datagram needs no retransmission), reports frame rate and frame delay,
// measures the round trip, keeps the link alive, notices silence and queues
// endpoint events for its back end. Optional simulated latency
// ("ggpo_network_delay", ms) and out-of-order sending ("ggpo_oop_percent")
// serve tests.
//
// Peers are not authenticated. Every datagram is checked whole before one of
// its fields is used (length of its type, input size 1..30 and the session's,
// bit count within 4096 and the datagram, bit indexes within the input,
// frames and generations that continue what was received); anything else is
// dropped with "Dropping malformed message" and the session goes on. The
// library's assertions guard only its own invariants.
#pragma once

#include <cstdint>
#include <deque>
#include <netinet/in.h>
#include <vector>

#include "rollback/lib/Backend.h"
#include "rollback/lib/GameInput.h"
#include "rollback/lib/Sync.h"
#include "rollback/lib/network/Udp.h"

constexpr int kUdpMsgMaxPlayers = 4;
constexpr int kUdpHeaderSize = 12;
constexpr int kUdpInputHeaderSize = 63;  // header + the input message's fixed fields
constexpr int kMaxCompressedBits = 4096;

enum UdpMsgType : uint8_t {
    kMsgSyncRequest = 1,
    kMsgSyncReply = 2,
    kMsgInput = 3,
    kMsgQualityReport = 4,
    kMsgQualityReply = 5,
    kMsgKeepAlive = 6,
    kMsgInputAck = 7,
};

// A queue's connection as sent in every input message: bit 0 disconnected,
// bits 1-31 the generation (signed, word >> 1), then the last frame.
struct PeerConnectStatus {
    uint32_t word = 0;
    int32_t lastFrame = -1;
    bool Disconnected() const { return (word & 1) != 0; }
    int32_t Generation() const { return static_cast<int32_t>(word) >> 1; }
    void Set(bool disconnected, int32_t generation)
    {
        word = (static_cast<uint32_t>(generation) << 1) | (disconnected ? 1u : 0u);
    }
};

struct UdpEvent {
    enum Type : int32_t {
        kConnected = 0,
        kSynchronizing = 1,
        kSynchronized = 2,
        kInput = 3,
        kDisconnected = 4,
        kNetworkInterrupted = 5,
        kNetworkResumed = 6,
    };
    int32_t type = kConnected;
    int32_t total = 0;
    int32_t count = 0;
    int32_t msLeft = 0;
    GameInput input;
};

class UdpProtocol : public IPollSink {
public:
    enum State : int32_t { kSyncing = 0, kRunning = 2, kDisconnectedState = 3 };

    UdpProtocol();

    void Start(Udp* transport, PollSinkList* poll, int32_t queue, uint32_t address, uint16_t port,
               PeerConnectStatus* localStatus, uint32_t relayHeader);
    void Synchronize();
    void SendInput(const GameInput& input);
    void SendInputAck();
    void OnMsg(const uint8_t* bytes, int32_t length);
    bool AcceptsSender(const sockaddr_in& from, const uint8_t* bytes, int32_t length) const;
    bool GetEvent(UdpEvent* event);
    void Disconnect();
    void SetLocalFrameNumber(int32_t frame, int32_t localFrameDelay);
    int32_t RecommendFrameDelay() const;
    bool GetPeerConnectStatus(int32_t queue, int32_t* lastFrame) const;
    void GetNetworkStats(NetworkStats* stats) const;
    void OnNewGeneration(int32_t generation);
    void SetDisconnectTimeout(int32_t ms) { disconnectTimeout_ = ms; }
    void SetDisconnectNotifyStart(int32_t ms) { disconnectNotifyStart_ = ms; }
    void SetSimulatedLatency(int32_t ms) { sendLatency_ = ms; }
    // Input messages must carry inputs of this many bytes (0: any of 1..30).
    void SetExpectedInputSize(int32_t bytes) { expectedInputSize_ = bytes; }
    // The local player's endpoint: never networked.
    void SetLocal()
    {
        local_ = 1;
        transport_ = nullptr;
    }
    void SetLocalFps(int32_t fps) { localFps_ = fps; }
    bool OnPoll() override;

    bool HasTransport() const { return transport_ != nullptr; }
    bool IsLocal() const { return local_ != 0; }
    bool IsRunning() const { return state_ == kRunning; }
    bool IsSynchronized() const { return state_ == kRunning; }
    bool IsConnected() const { return connected_ != 0; }
    int32_t Queue() const { return queue_; }
    int32_t RoundTripMs() const { return roundTripMs_; }
    int32_t RemoteFps() const { return remoteFps_; }
    int32_t RemoteFrameDelay() const { return remoteFrameDelay_; }
    int32_t LocalFrameAdvantage() const { return localFrameAdvantage_; }
    int32_t SyncRoundTripsLeft() const { return roundTripsLeft_; }
    const GameInput& LastReceivedInput() const { return lastReceivedInput_; }
    uint16_t LastReceivedSequence() const { return lastReceivedSequence_; }
    size_t PendingOutputCount() const { return pendingOutput_.size(); }
    size_t SendQueueCount() const { return sendQueue_.size(); }
    // For tests: the random value of the current sync request, the magic.
    uint32_t SyncRandom() const { return syncRandom_; }
    uint16_t Magic() const { return magic_; }
    uint16_t RemoteMagic() const { return remoteMagic_; }

private:
    struct QueueEntry {
        uint32_t queueTime = 0;
        sockaddr_in dest{};
        std::vector<uint8_t> message;
    };

    std::vector<uint8_t> NewMessage(uint8_t type) const;
    void SendMsg(std::vector<uint8_t> message);
    void PumpSendQueue();
    void SendNow(QueueEntry& entry);
    void SendPendingOutput();
    void SendSyncRequest();
    void QueueEvent(const UdpEvent& event);
    void Receive(const uint8_t* bytes, int32_t length);
    // Why the datagram must be dropped, or null.
    const char* Malformed(const uint8_t* bytes, int32_t length) const;
    bool OnSyncRequest(const uint8_t* bytes);
    bool OnSyncReply(const uint8_t* bytes);
    bool OnInput(const uint8_t* bytes);
    bool OnQualityReport(const uint8_t* bytes);
    bool OnQualityReply(const uint8_t* bytes);
    bool OnInputAck(const uint8_t* bytes);
    void DropAckedOutput(int32_t generation, int32_t frame);
    void LogMsg(const char* prefix, const uint8_t* bytes) const;
    uint32_t DelayDraw(int32_t latency) const;

    Udp* transport_ = nullptr;
    sockaddr_in peerAddress_{};
    uint16_t magic_ = 0;
    int32_t queue_ = -1;
    uint8_t local_ = 0;
    uint16_t remoteMagic_ = 0;
    uint8_t connected_ = 0;
    int32_t sendLatency_ = 0;
    int32_t oopPercent_ = 0;
    bool haveOop_ = false;
    QueueEntry oopPacket_;
    std::deque<QueueEntry> sendQueue_;
    std::deque<QueueEntry> receiveDelayQueue_;
    int32_t roundTripMs_ = 0;
    int32_t packetsSent_ = 0;
    int32_t bytesSent_ = 0;
    int32_t kbpsSent_ = 0;
    uint32_t statsStartTime_ = 0;
    PeerConnectStatus* localStatus_ = nullptr;
    PeerConnectStatus peerStatus_[kUdpMsgMaxPlayers];
    int32_t state_ = kSyncing;
    // syncing
    uint32_t roundTripsLeft_ = 0;
    uint32_t syncRandom_ = 0;
    uint32_t requestSeen_ = 0;
    // running
    uint32_t lastQualityReportTime_ = 0;
    uint32_t lastNetworkStatsTime_ = 0;
    uint32_t lastInputPacketTime_ = 0;
    int32_t localFrameAdvantage_ = 0;
    int32_t localFps_ = 60;
    int32_t remoteFps_ = 60;
    int32_t localFrameDelay_ = 0;
    int32_t remoteFrameDelay_ = 0;
    std::deque<GameInput> pendingOutput_;
    GameInput lastReceivedInput_;
    uint32_t lastAcceptedInputTime_ = 0;
    bool everAccepted_ = false;
    GameInput lastSentInput_;
    GameInput lastAckedInput_;
    uint32_t lastSendTime_ = 0;
    uint32_t lastReceiveTime_ = 0;
    uint32_t lastSyncRequestTime_ = 0;
    uint32_t shutdownTime_ = 0;
    uint8_t disconnectEventSent_ = 0;
    int32_t disconnectTimeout_ = 0;
    int32_t disconnectNotifyStart_ = 0;
    uint8_t disconnectNotifySent_ = 0;
    uint16_t nextSendSequence_ = 0;
    uint16_t lastReceivedSequence_ = 0;
    int32_t expectedInputSize_ = 0;
    int32_t timeSyncAdvantage_[40] = {};
    GameInput timeSyncInputs_[10];
    std::deque<UdpEvent> events_;
    uint32_t relayHeader_ = 0;
};

// Random values of the protocol (magic numbers, sync randoms) from the system.
uint32_t Udp_SecureRandom32();
