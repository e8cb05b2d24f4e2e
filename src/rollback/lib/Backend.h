// The interface every kind of rollback session implements, the result codes,
// the session events back ends hand to the listener, the records of players
// and statistics, and the poll list of the networked back ends.
//
// Operations answer BackendResult codes and never throw. The facade
// (RollbackSession) owns one back end and forwards every session call to it.
// Each frame the caller polls, submits its local input, takes the frame
// inputs, simulates, may ask for a synchronisation point and ends the frame.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

class SessionListener;

using BackendResult = int32_t;
enum : BackendResult {
    kOk = 0,
    kFailed = -1,             // spectator fell behind the inputs it holds
    kNoSession = 1,           // no back end (facade only)
    kPlayerOutOfRange = 3,
    kPredictionBarrier = 4,   // input refused: too far ahead of confirmed frames
    kUnsupported = 5,
    kNotRunning = 6,
    kInRollback = 7,
    kAlreadyDisconnected = 9,
    kSpectatorsFull = 10,
    kNotAllowed = 11,
    kSyncPending = 12,
    kBadUserToken = 13,
    kTooLong = 14,
};

// Chat texts and preferences carried by events.
constexpr int kChatTextBytes = 128;
constexpr int kRelayTextBytes = 256;
constexpr int kPrefsMaxBytes = 800;

enum SessionEventCode : int32_t {
    kPeerConnected = 1000,
    kPeerSynchronizing = 1001,
    kPeerSynchronized = 1002,
    kSessionRunning = 1003,
    kPeerDisconnected = 1004,
    kTimeSyncWait = 1005,
    kPeerInterrupted = 1006,
    kPeerResumed = 1007,
    kRelayGameFull = 1008,
    kRelayJoined = 1009,
    kRelayRejected = 1010,
    kRelayProtocolUnsupported = 1011,
    kRelayGameEnded = 1012,
    kChatReceived = 1013,
    kPrefsReceived = 1014,
    kRelayHighLatency = 1015,
};

// Built on the stack by the back ends; the listener copies what it keeps.
// Texts end with a NUL at their last byte at the latest.
struct SessionEvent {
    explicit SessionEvent(int32_t eventCode = 0)
    {
        std::memset(static_cast<void*>(this), 0, sizeof *this);
        code = eventCode;
    }

    int32_t code;
    union {
        struct { int32_t player; } connected, synchronized, disconnected, resumed;
        struct { int32_t player, count, total; } synchronizing;
        struct { int32_t frames; } timeSyncWait;
        struct { int32_t player, msLeft; } interrupted;
        struct { int32_t player, numPlayers; } relayJoined;
        struct { uint8_t reason; char text[kRelayTextBytes]; } protocolUnsupported;
        struct { char text[kRelayTextBytes]; } gameEnded;
        struct { int32_t from, to; char text[kChatTextBytes]; } chat;
        struct { int32_t player, length; uint8_t data[kPrefsMaxBytes]; } prefs;
    };
};

struct PlayerRecord {
    int32_t type;          // 0 local, 1 remote, 2 spectator
    int32_t player;        // 1-based
    uint32_t address;      // IPv4, network byte order
    uint16_t port;         // host byte order
};

struct NetworkStats {
    int32_t pendingInputs;   // local inputs not yet acknowledged
    int32_t unused;
    int32_t roundTripMs;
    int32_t sendKBps;
    int32_t localFrameAdvantage;
};

struct PeerStatistics {
    int32_t player;
    int32_t localFrameAdvantage;
    int32_t roundTripMs;
    int32_t remoteFps;
    int32_t remoteFrameDelay;
};

// Refreshed on every poll of the facade. The two instance figures are filled
// by the game side when it saves a state; back ends leave them alone. The
// peer array is owned by the record and reallocated by the back end when the
// peer count changes.
struct SessionStatistics {
    int32_t sendKbps = 0;
    int32_t receiveKbps = 0;
    int32_t packetsSentPerSecond = 0;
    int32_t packetsReceivedPerSecond = 0;
    int32_t localFps = 0;
    int32_t framesResimulated = 0;
    int32_t localFrameDelay = 0;
    int32_t timeSyncWaitFrames = 0;
    int32_t predictionBarrierRefusals = 0;
    int32_t relayLatencyMs = -1;
    int32_t peerCount = 0;
    int32_t instanceBytes = 0;
    int32_t instancesWritten = 0;
    PeerStatistics* peers = nullptr;

    SessionStatistics() = default;
    SessionStatistics(const SessionStatistics&) = delete;
    SessionStatistics& operator=(const SessionStatistics&) = delete;
    ~SessionStatistics() { delete[] peers; }
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual BackendResult PollSession() = 0;
    virtual BackendResult RegisterPlayer(const PlayerRecord& player, int32_t* handle) = 0;
    virtual BackendResult SubmitLocalInput(int32_t handle, const void* bytes, int32_t length) = 0;
    virtual BackendResult GetFrameInputs(void* out, int32_t size, int32_t* disconnectFlags) = 0;
    virtual BackendResult EndFrame() = 0;
    virtual BackendResult DisconnectPlayer(int32_t handle) = 0;
    virtual BackendResult QueryNetworkStats(NetworkStats* stats, int32_t handle) = 0;
    virtual BackendResult SetFrameDelay(int32_t frames) { return kUnsupported; }
    virtual BackendResult SetDisconnectTimeout(int32_t ms) { return kUnsupported; }
    virtual BackendResult SetDisconnectNotifyDelay(int32_t ms) { return kUnsupported; }
    virtual BackendResult SetChecksumReporting(uint8_t on) { return kUnsupported; }
    virtual BackendResult SetRandomInputs(uint8_t on) { return kUnsupported; }
    virtual BackendResult SyncOnFrame(uint8_t startGeneration) { return kUnsupported; }
    virtual BackendResult RequestStartGame() { return kUnsupported; }
    virtual BackendResult SendChatMessage(const char* text, int32_t toPlayer) { return kUnsupported; }
    virtual BackendResult SetPlayerPrefs(const void* bytes, uint32_t length) { return kUnsupported; }
    virtual BackendResult SetPlayerPrefsFor(const void* bytes, uint32_t length, int32_t player)
    {
        return kUnsupported;
    }
    virtual BackendResult SetUserToken(const char* token) { return kUnsupported; }
    virtual BackendResult SetNetworkDelay(int32_t ms) { return kUnsupported; }
    virtual int32_t GetConfirmedFrame() = 0;
    virtual void CollectStatistics(SessionStatistics* statistics) {}
};

// Something the networked back ends pump on every poll.
class IPollSink {
public:
    virtual ~IPollSink() = default;
    virtual bool OnPoll() { return true; }
};

// The sinks of one back end, pumped in insertion order; sinks are never
// removed and the list dies with the back end (it does not own them).
class PollSinkList {
public:
    void Append(IPollSink* sink) { sinks_.push_back(sink); }
    // Whether any sink answered false.
    bool Pump();

private:
    std::vector<IPollSink*> sinks_;
};
