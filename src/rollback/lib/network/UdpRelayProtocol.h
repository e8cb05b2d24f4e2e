// The client side of the relay protocol. In relay mode every datagram of the
// session goes to the relay server: peer messages are forwarded by it, relay
// messages talk to it. The client measures its latency with three ping round
// trips, asks to join (request-info), learns the room size and its index, then
// exchanges chat, preferences, the start and end of the game and checksum
// reports. Messages other than ping, pong and msg-ack are reliable: numbered,
// sent again until acknowledged (after 200 ms, the wait doubling up to 2 s),
// acknowledged on receipt; chat, preferences and start-game are delivered in
// their sequence order, each once.
//
// Relay messages are accepted only from the relay server's address and port;
// the user token crosses the network in clear (the server's protocol) and is
// never logged.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <vector>

#include "rollback/lib/Backend.h"
#include "rollback/lib/network/Udp.h"
#include "rollback/lib/network/UdpRelayMsg.h"

struct RelayEvent {
    enum Kind : int32_t {
        kConnected = 0,
        kConnectionRejected = 1,
        kGameFull = 2,
        kStartGame = 3,
        kEndGame = 4,
        kNotSupportedProtocolVersion = 5,
        kChatMsg = 6,
        kPlayerPrefs = 7,
        kHighLatency = 8,
    };
    int32_t kind = kConnected;
    int32_t roomSize = 0;
    int32_t yourIndex = 0;
    int32_t mask = 0;
    int32_t sequence = 0;
    uint8_t reason = 0;
    char text[kRelayTextBytes] = {};
    int32_t source = 0;
    int32_t destination = 0;
    char chat[kChatTextBytes] = {};
    int32_t player = 0;
    int32_t length = 0;
    uint8_t data[kPrefsMaxBytes] = {};
};

class UdpRelayProtocol : public IPollSink {
public:
    enum State : int32_t { kStart = 0, kPinging = 1, kPingOut = 2, kRequestSent = 3, kAnswered = 4 };

    UdpRelayProtocol(Udp* transport, uint32_t headerValue, uint32_t address, uint16_t port, uint64_t joinValue,
                     uint8_t prefsEnabled);
    bool OnPoll() override;
    // A decoded relay message from the transport; others than the relay
    // server's address and port are dropped.
    void OnMsg(const sockaddr_in& from, const UdpRelayMsg& message);
    bool GetEvent(RelayEvent* event);
    void SendStartGameRequest(uint32_t mask);
    void SendChecksumReport(uint32_t frame, uint32_t checksum);
    void SendChat(const char* text, int32_t destination);
    void SendPlayerPrefs(const void* bytes, uint32_t length);
    BackendResult SetUserToken(const char* text);
    void SetSimulatedDelay(int32_t ms) { simulatedDelay_ = ms; }

    int32_t State() const { return state_; }
    float AverageLatency() const { return averageLatency_; }
    size_t UnacknowledgedCount() const { return byId_.size(); }

private:
    struct Entry {
        uint32_t due = 0;
        uint32_t wait = 0;  // ms until the next resend
        std::unique_ptr<UdpRelayMsg> message;
    };
    struct Delayed {
        uint32_t due = 0;
        UdpRelayMsg message;
    };

    void SendReliable(std::unique_ptr<UdpRelayMsg> message);
    void SendUnreliable(std::unique_ptr<UdpRelayMsg> message);
    void SendDue();
    void Transmit(const UdpRelayMsg& message);
    void SendPing();
    void Handle(const UdpRelayMsg& message);
    bool HandleUnreliable(const UdpRelayMsg& message);
    void HandleReliable(const UdpRelayMsg& message);
    void QueueEvent(const RelayEvent& event);
    void LogMsg(const char* prefix, const UdpRelayMsg& message) const;
    uint32_t DelayDraw() const;

    Udp* transport_ = nullptr;
    uint32_t headerValue_ = 0;
    sockaddr_in server_{};
    uint64_t joinValue_ = 0;
    uint8_t prefsEnabled_ = 0;
    uint8_t token_[16] = {};
    uint32_t nextId_ = 0;
    uint32_t chatSequence_ = 0;
    uint32_t prefsSequence_ = 0;
    uint32_t expectedChat_ = 0;
    uint32_t expectedPrefs_ = 0;
    uint32_t lastChatTime_ = 0;
    bool chatSent_ = false;
    int32_t state_ = kStart;
    std::map<uint32_t, Entry> byId_;
    std::deque<Delayed> receiveDelayQueue_;
    // Ping and msg-ack held back by the simulated delay: sent once when due.
    std::deque<Delayed> delayedUnreliable_;
    std::deque<RelayEvent> events_;
    std::vector<RelayEvent> pendingOrdered_;
    uint32_t lastPingTime_ = 0;
    uint32_t pingsSent_ = 0;
    uint32_t pongsReceived_ = 0;
    uint32_t latencyCount_ = 0;
    int32_t latencySum_ = 0;
    float averageLatency_ = 0;
    int32_t latencySamples_[10] = {};
    int32_t simulatedDelay_ = 0;
};
