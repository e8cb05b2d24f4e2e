/*
 * Runs a peer-to-peer rollback session over UDP with a Sync core, one UdpProtocol endpoint per
 * player queue, spectator endpoints and, optionally, a UdpRelayProtocol that sizes the room later
 * through DelayedInit. The game's calls (SubmitLocalInput, GetFrameInputs, then EndFrame from its
 * AdvanceFrame) feed Sync. PollSession pumps the socket and turns endpoint and relay events into
 * session events. Once the session runs, it also adjusts the frame delay, rolls back
 * mispredictions, works out the confirmed frame, reports checksums and forwards confirmed frames
 * to spectators. SetLocalStatus keeps localStatus_, shared with the endpoints, in step with
 * syncStatus_, which Sync reads.
 */
#include "rollback/lib/backends/Peer2PeerBackend.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "rollback/lib/Rollback_Log.h"
#include "rollback/lib/SessionListener.h"

namespace {

// Prediction barrier given to Sync, below its ring of 10 saved frames.
constexpr int kPredictionFrames = 8;
// Start value of the minimum searches, above any real frame; it remains when nothing lowered it.
constexpr int32_t kNoFrame = 0xEFFFFFF;
// Frames between two looks at the peers' recommended waits.
constexpr int kRecommendationInterval = 240;
constexpr uint32_t kStatisticsIntervalMs = 500;

// Unsigned, so differences between readings wrap instead of going negative.
uint32_t Now() { return static_cast<uint32_t>(Rollback_GetCurrentTimeMS()); }

}  // namespace

// The player count is known here, so Sync and the endpoints are set up at once and the session
// counts as initialised.
Peer2PeerBackend::Peer2PeerBackend(SessionListener* listener, const char* gameName, uint16_t localPort,
                                   int32_t numPlayers, int32_t inputSize, uint64_t joinValue)
    : listener_(listener), sync_(syncStatus_), inputSize_(inputSize), numPlayers_(numPlayers), joinValue_(joinValue)
{
    ROLLBACK_ASSERT(numPlayers <= kUdpMsgMaxPlayers);
    // All kUdpMsgMaxPlayers status slots start connected, with generation and last frame -1,
    // whatever numPlayers is.
    for (int32_t i = 0; i < kUdpMsgMaxPlayers; ++i)
        SetLocalStatus(i, false, -1, -1);
    SyncConfig config;
    config.listener = listener;
    config.predictionFrames = kPredictionFrames;
    config.numPlayers = numPlayers;
    config.inputSize = inputSize;
    sync_.Init(config);
    udp_.Start(localPort, &poll_, this);
    CreateEndpoints();
    initialized_ = 1;
}

// A relay session learns the player count and local index only from the relay's answer. Sync and
// the endpoints wait for DelayedInit, and initialized_ stays 0 until then.
Peer2PeerBackend::Peer2PeerBackend(SessionListener* listener, const char* gameName, int32_t inputSize,
                                   uint32_t headerValue, const char* relayAddress, uint16_t relayPort,
                                   uint64_t joinValue, uint8_t manualStart, uint8_t prefsEnabled)
    : listener_(listener),
      sync_(syncStatus_),
      inputSize_(inputSize),
      relayHeader_(headerValue),
      relayPort_(relayPort),
      joinValue_(joinValue),
      manualStart_(manualStart),
      prefsEnabled_(prefsEnabled)
{
    for (int32_t i = 0; i < kUdpMsgMaxPlayers; ++i)
        SetLocalStatus(i, false, -1, -1);
    udp_.Start(0, &poll_, this);
    // An address that cannot be parsed leaves relayAddress_ at 0; the relay protocol is still
    // created with it.
    if (relayAddress == nullptr || !Udp_ParseHost(relayAddress, &relayAddress_)) {
        RollbackLog("Failed to parse relay address %s\n", relayAddress != nullptr ? relayAddress : "");
        relayAddress_ = 0;
    }
    relay_ = std::make_unique<UdpRelayProtocol>(&udp_, headerValue, relayAddress_, relayPort_, joinValue,
                                                prefsEnabled);
    poll_.Append(relay_.get());
}

Peer2PeerBackend::~Peer2PeerBackend() = default;

void Peer2PeerBackend::CreateEndpoints()
{
    endpoints_ = std::make_unique<UdpProtocol[]>(static_cast<size_t>(numPlayers_));
    for (int32_t i = 0; i < numPlayers_; ++i)
        endpoints_[i].SetExpectedInputSize(inputSize_);
}

void Peer2PeerBackend::StartEndpoint(UdpProtocol& endpoint, int32_t queue, uint32_t address, uint16_t port)
{
    // Endpoints share localStatus_ and take the timeouts stored so far, so values set before an
    // endpoint starts still apply to it.
    endpoint.Start(&udp_, &poll_, queue, address, port, localStatus_, relayHeader_);
    endpoint.SetDisconnectTimeout(disconnectTimeout_);
    endpoint.SetDisconnectNotifyStart(disconnectNotifyStart_);
    endpoint.Synchronize();
}

std::vector<bool> Peer2PeerBackend::ActivePlayers() const
{
    // Sync's barrier and its SyncOnFrame check consider only these queues: the local one and those
    // whose endpoint runs.
    std::vector<bool> active(static_cast<size_t>(numPlayers_));
    for (int32_t i = 0; i < numPlayers_; ++i)
        active[static_cast<size_t>(i)] = endpoints_[i].IsLocal() || endpoints_[i].IsRunning();
    return active;
}

void Peer2PeerBackend::SetLocalStatus(int32_t queue, bool disconnected, int32_t generation, int32_t lastFrame)
{
    localStatus_[queue].Set(disconnected, generation);
    localStatus_[queue].lastFrame = lastFrame;
    // syncStatus_ keeps the disconnect in bit 0, which Sync's frame inputs read.
    syncStatus_[queue].disconnected = disconnected ? 1 : 0;
    syncStatus_[queue].lastFrame = lastFrame;
}

void Peer2PeerBackend::Raise(const SessionEvent& event)
{
    if (listener_ != nullptr)
        listener_->OnEvent(event);
}

BackendResult Peer2PeerBackend::PollSession()
{
    // Until the relay has answered, only the socket is pumped and no session events are read.
    if (relay_ != nullptr && relay_->State() < UdpRelayProtocol::kAnswered) {
        poll_.Pump();
        return kOk;
    }
    // EndFrame polls from inside each re-simulated frame. During a rollback that poll does
    // nothing, so no input or disconnect reaches Sync midway.
    if (sync_.RollingBack())
        return kOk;
    poll_.Pump();
    if (relay_ != nullptr) {
        RelayEvent event;
        while (relay_->GetEvent(&event))
            OnRelayEvent(event);
    }
    // A relay session has no endpoints to read before DelayedInit.
    if (!initialized_)
        return kOk;
    UdpEvent event;
    for (int32_t i = 0; i < numPlayers_; ++i) {
        while (endpoints_[i].GetEvent(&event))
            OnPlayerEndpointEvent(event, i);
    }
    for (int32_t i = 0; i < numSpectators_; ++i) {
        while (spectators_[i].GetEvent(&event))
            OnSpectatorEndpointEvent(event, i);
    }
    // Before the session runs, polling only checks whether it can start.
    if (synchronizing_) {
        CheckInitialSync();
        return kOk;
    }

    const int32_t frame = sync_.FrameCount();
    // Every 60 frames the delay is set automatically. It takes the lowest of twice the relay's
    // average latency and each running peer's round trip, halves it and turns it into 60 Hz
    // frames: a 100 ms round trip gives 50 x 60 / 1000 = 3 frames.
    if (automaticFrameDelay_ && frame % 60 == 0 && localPlayer_ >= 0) {
        int32_t latency = relay_ != nullptr ? static_cast<int32_t>(2 * relay_->AverageLatency()) : kNoFrame;
        for (int32_t i = 0; i < numPlayers_; ++i) {
            if (endpoints_[i].IsRunning())
                latency = std::min(latency, endpoints_[i].RoundTripMs());
        }
        // Without a relay or a running peer, the latency stays kNoFrame and the delay is left
        // alone.
        if (latency != kNoFrame) {
            const int32_t delay = (latency / 2) * 60 / 1000;
            int32_t extra = 0;
            // A peer running with less delay adds the difference: an own delay of 3 against a
            // peer's 1 sets 3 + 2 = 5.
            for (int32_t i = 0; i < numPlayers_; ++i) {
                if (endpoints_[i].IsRunning() && endpoints_[i].RemoteFrameDelay() < delay)
                    extra = std::max(extra, delay - endpoints_[i].RemoteFrameDelay());
            }
            if (delay + extra != 0)
                sync_.SetFrameDelayGradual(localPlayer_, delay + extra);
        }
    }
    // Mispredictions are rolled back before the game reads the next frame's inputs.
    sync_.RollbackIfMispredicted();
    // Every 30 frames an fps sample is taken and the average is told to every endpoint.
    if (frame % 30 == 0) {
        AddFpsSample(frame);
        const int32_t fps = AverageFps();
        for (int32_t i = 0; i < numPlayers_; ++i)
            endpoints_[i].SetLocalFps(fps);
        for (UdpProtocol& spectator : spectators_)
            spectator.SetLocalFps(fps);
    }
    const int32_t delay = localPlayer_ >= 0 ? sync_.GetFrameDelay(localPlayer_) : 0;
    for (int32_t i = 0; i < numPlayers_; ++i)
        endpoints_[i].SetLocalFrameNumber(frame, delay);

    // With two players, only this side's statuses count; with more, each queue's minimum over what
    // the running peers report is taken.
    const int32_t confirmed = numPlayers_ > 2 ? PollNPlayers() : Poll2Players();
    // A checksum is considered once both the confirmed frame and the last saved frame reach
    // nextChecksumFrame_, and a frame already saved over is skipped. For a generation starting at
    // 301, frames 301 to 311 are considered, then 371, 431 and every 60th frame after.
    if (checksumReporting_ && confirmed >= nextChecksumFrame_ && sync_.GetLastSavedFrame() >= nextChecksumFrame_) {
        uint32_t checksum = 0;
        if (sync_.GetSavedFrameChecksum(nextChecksumFrame_, &checksum)) {
            RollbackLog("Report checksum of confirmed frame: %i, checksum: %i.\n", nextChecksumFrame_,
                        static_cast<int>(checksum));
            lastReportedChecksumFrame_ = nextChecksumFrame_;
            if (relay_ != nullptr)
                relay_->SendChecksumReport(static_cast<uint32_t>(nextChecksumFrame_), checksum);
        }
        nextChecksumFrame_ += nextChecksumFrame_ < sync_.CurrentGeneration() + 10 ? 1 : 60;
    }
    RollbackLog("last confirmed frame in p2p backend is %d.\n", confirmed);
    if (confirmed >= 0) {
        ROLLBACK_ASSERT(confirmed != INT_MAX);
        if (numSpectators_ > 0) {
            // Spectators get each confirmed frame once and in order, as all players' inputs back
            // to back; RegisterPlayer made sure this fits in one input.
            for (int32_t f = nextSpectatorFrame_; f <= confirmed; ++f) {
                RollbackLog("pushing frame %d to spectators.\n", f);
                // Spectators see one stream of frames: every frame is sent as
                // generation 0.
                GameInput input;
                input.Set(nullptr, numPlayers_ * inputSize_);
                sync_.ConfirmedFrameInputs(f, input.bits, input.size);
                input.generation = 0;
                input.frame = f;
                for (int32_t s = 0; s < numSpectators_; ++s)
                    spectators_[s].SendInput(input);
                nextSpectatorFrame_ = f + 1;
            }
        }
        RollbackLog("setting confirmed frame in sync to %d.\n", confirmed);
        sync_.SetLastConfirmedFrame(confirmed);
    }
    // Every 240 frames the largest wait recommended by a running peer is raised as kTimeSyncWait
    // and added to the statistics total.
    if (frame > nextRecommendedSleep_) {
        nextRecommendedSleep_ = frame + kRecommendationInterval;
        int32_t wait = 0;
        for (int32_t i = 0; i < numPlayers_; ++i) {
            if (endpoints_[i].IsRunning())
                wait = std::max(wait, endpoints_[i].RecommendFrameDelay());
        }
        if (wait > 0) {
            SessionEvent event(kTimeSyncWait);
            event.timeSyncWait.frames = wait;
            Raise(event);
            totalTimeSyncWait_ += wait;
        }
    }
    return kOk;
}

// Answers the lowest last frame among queues not disconnected here: 40 and 38 give 38. A running
// peer that reports queue i disconnected makes this side disconnect it at the minimum found so
// far.
int32_t Peer2PeerBackend::Poll2Players()
{
    int32_t total = kNoFrame;
    for (int32_t i = 0; i < numPlayers_; ++i) {
        bool connected = true;
        if (endpoints_[i].IsRunning()) {
            int32_t ignored = 0;
            connected = endpoints_[i].GetPeerConnectStatus(i, &ignored);
        }
        if (!localStatus_[i].Disconnected())
            total = std::min(total, localStatus_[i].lastFrame);
        RollbackLog("  local endp: connected = %d, last_received = %d, total_min_confirmed = %d.\n",
                    !localStatus_[i].Disconnected(), localStatus_[i].lastFrame, total);
        if (!connected && !localStatus_[i].Disconnected()) {
            RollbackLog("disconnecting i %d by remote request.\n", i);
            DisconnectQueue(i, total);
        }
        RollbackLog("  total_min_confirmed = %d.\n", total);
    }
    return total;
}

// For each queue, the minimum is taken over the last frames the running peers report and this
// side's own: 50, 47 and 52 give 47. A queue that every running peer sees connected lowers the
// total. Otherwise it is disconnected at that minimum, unless it is already disconnected here at a
// frame no later.
int32_t Peer2PeerBackend::PollNPlayers()
{
    int32_t total = kNoFrame;
    for (int32_t queue = 0; queue < numPlayers_; ++queue) {
        bool queueConnected = true;
        int32_t queueMin = kNoFrame;
        RollbackLog("considering queue %d.\n", queue);
        for (int32_t i = 0; i < numPlayers_; ++i) {
            if (endpoints_[i].IsRunning()) {
                int32_t lastReceived = 0;
                const bool connected = endpoints_[i].GetPeerConnectStatus(queue, &lastReceived);
                queueConnected = queueConnected && connected;
                queueMin = std::min(lastReceived, queueMin);
                RollbackLog("  endpoint %d: connected = %d, last_received = %d, queue_min_confirmed = %d.\n", i,
                            connected, lastReceived, queueMin);
            } else {
                RollbackLog("  endpoint %d: ignoring... not running.\n", i);
            }
        }
        if (!localStatus_[queue].Disconnected())
            queueMin = std::min(localStatus_[queue].lastFrame, queueMin);
        RollbackLog("  local endp: connected = %d, last_received = %d, queue_min_confirmed = %d.\n",
                    !localStatus_[queue].Disconnected(), localStatus_[queue].lastFrame, queueMin);
        if (queueConnected) {
            total = std::min(queueMin, total);
        } else if (!localStatus_[queue].Disconnected() || queueMin < localStatus_[queue].lastFrame) {
            RollbackLog("disconnecting queue %d by remote request.\n", queue);
            DisconnectQueue(queue, queueMin);
        }
        RollbackLog("  total_min_confirmed = %d.\n", total);
    }
    return total;
}

void Peer2PeerBackend::DisconnectQueue(int32_t queue, int32_t frame)
{
    // Sync's frame count before any rewind; it decides whether frames after the disconnect were
    // already simulated.
    const int32_t frameCount = sync_.FrameCount();
    endpoints_[queue].Disconnect();
    RollbackLog("Changing queue %d local connect status for last frame from %d to %d on disconnect request "
                "(current: %d).\n",
                queue, localStatus_[queue].lastFrame, frame, frameCount);
    // From here on, Sync's frame inputs flag the queue for every frame after this one.
    SetLocalStatus(queue, true, localStatus_[queue].Generation(), frame);
    // Frames after the disconnect are re-simulated while still in the ring. At frame 50, a
    // disconnect at 45 rewinds 5 frames; one at 40 does not, since 40 > 50 - 10 fails.
    if (frame >= 0 && frame < frameCount) {
        // Only frames the saved ring still holds can be loaded; a frame the
        // peers report further back is not re-simulated.
        if (frame > frameCount - kSavedFrameRing && frame <= sync_.GetLastSavedFrame()) {
            RollbackLog("adjusting simulation to account for the fact that %d disconnected @ %d.\n", queue, frame);
            sync_.RewindTo(frame);
            RollbackLog("finished adjusting simulation.\n");
        } else {
            RollbackLog("Not adjusting simulation: frame %d is no longer saved.\n", frame);
        }
    }
    SessionEvent event(kPeerDisconnected);
    event.disconnected.player = queue;
    Raise(event);
    // Losing a player may remove the last endpoint the start was waiting for.
    CheckInitialSync();
}

// The start waits for several things. It needs the relay's start when manual start or preferences
// are on, and every player endpoint with a transport must run or be disconnected. Every spectator
// with a transport must run, and the listener's PlayersReady must answer true. Then
// kSessionRunning is raised once.
void Peer2PeerBackend::CheckInitialSync()
{
    if (!initialized_ || !synchronizing_)
        return;
    if ((manualStart_ || prefsEnabled_) && !startGameReceived_)
        return;
    for (int32_t i = 0; i < numPlayers_; ++i) {
        if (endpoints_[i].HasTransport() && !endpoints_[i].IsRunning() && !localStatus_[i].Disconnected())
            return;
    }
    for (int32_t i = 0; i < numSpectators_; ++i) {
        if (spectators_[i].HasTransport() && !spectators_[i].IsRunning())
            return;
    }
    if (listener_ != nullptr && !listener_->PlayersReady())
        return;
    Raise(SessionEvent(kSessionRunning));
    synchronizing_ = 0;
}

BackendResult Peer2PeerBackend::RegisterPlayer(const PlayerRecord& player, int32_t* handle)
{
    // Type 2 is a spectator, type 1 a remote player, and any other type a local player.
    if (player.type == 2) {
        if (numSpectators_ == kMaxSpectators)
            return kSpectatorsFull;
        // Spectators can join only while synchronizing_ is set, which registering a remote player
        // does.
        if (!synchronizing_)
            return kNotAllowed;
        // A spectator gets every player's input of a frame in one input.
        if (numPlayers_ * inputSize_ > kGameInputMaxBytes)
            return kUnsupported;
        UdpProtocol& spectator = spectators_[numSpectators_];
        StartEndpoint(spectator, kSpectatorHandleBase + numSpectators_, player.address, player.port);
        ++numSpectators_;
        return kOk;
    }
    // Player numbers are 1-based and the handle is the queue index: player 1 is queue 0.
    if (player.player < 1 || player.player > numPlayers_)
        return kPlayerOutOfRange;
    const int32_t queue = player.player - 1;
    if (handle != nullptr)
        *handle = queue;
    if (player.type == 1) {
        synchronizing_ = 1;
        StartEndpoint(endpoints_[queue], queue, player.address, player.port);
    } else {
        localPlayer_ = queue;
        endpoints_[queue].SetLocal();
    }
    return kOk;
}

BackendResult Peer2PeerBackend::SubmitLocalInput(int32_t handle, const void* bytes, int32_t length)
{
    if (sync_.RollingBack())
        return kInRollback;
    if (synchronizing_)
        return kNotRunning;
    if (handle < 0 || handle >= numPlayers_)
        return kPlayerOutOfRange;
    // The core's barrier ignores queues that confirmed nothing yet, so a peer
    // whose first inputs are late would let this side run further ahead than
    // its saved states reach: wait for them at the same distance.
    if (sync_.FrameCount() >= kPredictionFrames) {
        for (int32_t i = 0; i < numPlayers_; ++i) {
            if (endpoints_[i].IsRunning() && !localStatus_[i].Disconnected() && localStatus_[i].lastFrame == -1) {
                RollbackLog("Rejecting input from emulator: no input of queue %d confirmed yet.\n", i);
                return kPredictionBarrier;
            }
        }
    }
    // Short input is padded with zeros and longer input is cut to the input size: with 4-byte
    // inputs, 2 bytes give 2 copied and 2 zero.
    uint8_t buffer[kGameInputMaxBytes] = {};
    if (bytes != nullptr)
        std::memcpy(buffer, bytes, static_cast<size_t>(std::clamp(length, 0, std::min(inputSize_, kGameInputMaxBytes))));
    GameInput input;
    input.Set(buffer, inputSize_);
    LocalInputResult result = sync_.QueueLocalInput(handle, input, ActivePlayers());
    // A barrier refusal from Sync is answered as its own result code.
    if (result.result != kOk)
        return result.result;
    if (!result.inputs.empty()) {
        const GameInput& last = result.inputs.back();
        RollbackLog("setting local connect status for local queue %d to (%d, %d).\n", handle, last.generation,
                    last.frame);
        // The last frame sent becomes this queue's status, which the endpoints share.
        SetLocalStatus(handle, localStatus_[handle].Disconnected(), last.generation, last.frame);
        // Each input the queue answered goes to every running endpoint.
        for (const GameInput& sent : result.inputs) {
            for (int32_t i = 0; i < numPlayers_; ++i) {
                if (endpoints_[i].IsRunning())
                    endpoints_[i].SendInput(sent);
            }
        }
    }
    return kOk;
}

BackendResult Peer2PeerBackend::GetFrameInputs(void* out, int32_t size, int32_t* disconnectFlags)
{
    if (synchronizing_)
        return kNotRunning;
    const int32_t flags = sync_.CurrentFrameInputs(static_cast<uint8_t*>(out), size);
    if (disconnectFlags != nullptr)
        *disconnectFlags = flags;
    return kOk;
}

BackendResult Peer2PeerBackend::EndFrame()
{
    RollbackLog("End of frame (%d)...\n", sync_.FrameCount());
    // NextFrame saves the state the next frame starts from; the poll that follows does nothing
    // during a rollback.
    sync_.NextFrame();
    PollSession();
    return kOk;
}

BackendResult Peer2PeerBackend::DisconnectPlayer(int32_t handle)
{
    if (handle < 0 || handle >= numPlayers_)
        return kPlayerOutOfRange;
    if (localStatus_[handle].Disconnected())
        return kAlreadyDisconnected;
    // A local player leaving disconnects every queue with a transport at the current frame. A
    // remote player is cut at its last received frame, so frames after it still in the ring are
    // re-simulated without it.
    if (handle == localPlayer_) {
        const int32_t frame = sync_.FrameCount();
        RollbackLog("Disconnecting local player %d at frame %d by user request.\n", handle, frame);
        for (int32_t i = 0; i < numPlayers_; ++i) {
            if (endpoints_[i].HasTransport())
                DisconnectQueue(i, frame);
        }
    } else {
        RollbackLog("Disconnecting queue %d at frame %d by user request.\n", handle, localStatus_[handle].lastFrame);
        DisconnectQueue(handle, localStatus_[handle].lastFrame);
    }
    return kOk;
}

BackendResult Peer2PeerBackend::QueryNetworkStats(NetworkStats* stats, int32_t handle)
{
    if (handle < 0 || handle >= numPlayers_)
        return kPlayerOutOfRange;
    *stats = NetworkStats{};
    endpoints_[handle].GetNetworkStats(stats);
    return kOk;
}

BackendResult Peer2PeerBackend::SetFrameDelay(int32_t frames)
{
    // A negative count switches to automatic delay. Any other count turns it off and fixes the
    // local delay, if a local player is registered.
    automaticFrameDelay_ = frames < 0 ? 1 : 0;
    if (frames >= 0 && localPlayer_ >= 0)
        sync_.SetFrameDelay(localPlayer_, frames);
    return kOk;
}

BackendResult Peer2PeerBackend::SetDisconnectTimeout(int32_t ms)
{
    // Stored for endpoints started later and applied now to those that have a transport.
    disconnectTimeout_ = ms;
    for (int32_t i = 0; i < numPlayers_; ++i) {
        if (endpoints_[i].HasTransport())
            endpoints_[i].SetDisconnectTimeout(ms);
    }
    return kOk;
}

BackendResult Peer2PeerBackend::SetDisconnectNotifyDelay(int32_t ms)
{
    disconnectNotifyStart_ = ms;
    for (int32_t i = 0; i < numPlayers_; ++i) {
        if (endpoints_[i].HasTransport())
            endpoints_[i].SetDisconnectNotifyStart(ms);
    }
    return kOk;
}

BackendResult Peer2PeerBackend::SetChecksumReporting(uint8_t on)
{
    checksumReporting_ = on;
    return kOk;
}

BackendResult Peer2PeerBackend::SyncOnFrame(uint8_t startGeneration)
{
    // Pending until a relay session is sized and Sync's minimum confirmed frame over the active
    // queues is not behind the current frame.
    if (!initialized_ || !sync_.SyncOnFrame(startGeneration != 0, ActivePlayers()))
        return kSyncPending;
    if (startGeneration) {
        const int32_t generation = sync_.CurrentGeneration();
        for (int32_t i = 0; i < numPlayers_; ++i) {
            if (!endpoints_[i].IsRunning())
                continue;
            // A running queue's status moves to the current frame, keeping its generation, and the
            // endpoint is told of the new generation.
            if (localStatus_[i].Generation() != generation)
                SetLocalStatus(i, localStatus_[i].Disconnected(), localStatus_[i].Generation(), sync_.FrameCount());
            endpoints_[i].OnNewGeneration(generation);
        }
        // Checksum reports restart at the generation's first frame.
        nextChecksumFrame_ = generation;
    }
    return kOk;
}

void Peer2PeerBackend::DisconnectOutsideMask(uint32_t mask)
{
    // A set bit i keeps player i: mask 0b101 with 3 players disconnects player 1.
    for (int32_t i = 0; i < numPlayers_; ++i) {
        if (mask & (1u << i))
            continue;
        RollbackLog("Disconnecting endpoint: %u.\n", static_cast<unsigned>(i));
        endpoints_[i].Disconnect();
        SetLocalStatus(i, true, localStatus_[i].Generation(), localStatus_[i].lastFrame);
        // Callers reach this only while synchronizing, and the assertion requires that no frame
        // was recorded for the queue.
        ROLLBACK_ASSERT(localStatus_[i].lastFrame == -1);
    }
}

BackendResult Peer2PeerBackend::RequestStartGame()
{
    if (!synchronizing_)
        return kOk;
    if (relay_ == nullptr)
        return kUnsupported;
    if (!initialized_)
        return kNotRunning;
    // The kept set is the local player and every endpoint already connected; the others are
    // dropped here before the relay is asked to start.
    uint32_t mask = 0;
    for (int32_t i = 0; i < numPlayers_; ++i) {
        if (endpoints_[i].IsLocal() || endpoints_[i].IsConnected())
            mask |= 1u << i;
    }
    DisconnectOutsideMask(mask);
    relay_->SendStartGameRequest(mask);
    return kOk;
}

BackendResult Peer2PeerBackend::SendChatMessage(const char* text, int32_t toPlayer)
{
    if (relay_ == nullptr)
        return kUnsupported;
    relay_->SendChat(text != nullptr ? text : "", toPlayer);
    return kOk;
}

BackendResult Peer2PeerBackend::SetPlayerPrefs(const void* bytes, uint32_t length)
{
    if (!prefsEnabled_)
        return kNotAllowed;
    if (relay_ == nullptr)
        return kUnsupported;
    // Once synchronising is over, the call succeeds without sending anything.
    if (synchronizing_) {
        if (length > kPrefsMaxBytes)
            return kTooLong;
        relay_->SendPlayerPrefs(bytes, length);
    }
    return kOk;
}

BackendResult Peer2PeerBackend::SetUserToken(const char* token)
{
    if (relay_ == nullptr)
        return kUnsupported;
    return relay_->SetUserToken(token != nullptr ? token : "");
}

BackendResult Peer2PeerBackend::SetNetworkDelay(int32_t ms)
{
    for (int32_t i = 0; i < numPlayers_; ++i) {
        // Only endpoints running now get the simulated latency.
        if (endpoints_[i].IsRunning())
            endpoints_[i].SetSimulatedLatency(ms);
    }
    if (relay_ != nullptr)
        relay_->SetSimulatedDelay(ms);
    return kOk;
}

int32_t Peer2PeerBackend::GetConfirmedFrame() { return sync_.GetLastConfirmedFrame(); }

void Peer2PeerBackend::CollectStatistics(SessionStatistics* statistics)
{
    if (numPlayers_ == 0 || statistics == nullptr)
        return;
    const uint32_t now = Now();
    // The first call only records a baseline and leaves the statistics untouched. A time of 0 is
    // stored as 1, since 0 means no baseline.
    if (statsTime_ == 0) {
        statsTime_ = now == 0 ? 1 : now;
        statsPacketsSent_ = udp_.packetsSent;
        statsPacketsReceived_ = udp_.packetsReceived;
        statsBytesSent_ = udp_.bytesSent;
        statsBytesReceived_ = udp_.bytesReceived;
        return;
    }
    // Figures are worked out at most every 500 ms, over the time since the last baseline.
    if (now - statsTime_ < kStatisticsIntervalMs)
        return;
    const uint32_t elapsed = now - statsTime_;
    // Bytes x 8 per millisecond is kilobits per second: 62500 bytes in 500 ms give 1000. Packets x
    // 1000 per millisecond give packets per second.
    statistics->sendKbps = static_cast<int32_t>((udp_.bytesSent - statsBytesSent_) * 8 / elapsed);
    statistics->receiveKbps = static_cast<int32_t>((udp_.bytesReceived - statsBytesReceived_) * 8 / elapsed);
    statistics->packetsSentPerSecond = static_cast<int32_t>((udp_.packetsSent - statsPacketsSent_) * 1000 / elapsed);
    statistics->packetsReceivedPerSecond =
        static_cast<int32_t>((udp_.packetsReceived - statsPacketsReceived_) * 1000 / elapsed);
    statsPacketsSent_ = udp_.packetsSent;
    statsPacketsReceived_ = udp_.packetsReceived;
    statsBytesSent_ = udp_.bytesSent;
    statsBytesReceived_ = udp_.bytesReceived;
    statistics->localFps = AverageFps();
    statistics->framesResimulated = sync_.FramesResimulated();
    statistics->localFrameDelay = localPlayer_ >= 0 ? sync_.GetFrameDelay(localPlayer_) : 0;
    statistics->timeSyncWaitFrames = totalTimeSyncWait_;
    statistics->predictionBarrierRefusals = sync_.PredictionBarrierRefusals();
    statistics->relayLatencyMs = relay_ != nullptr ? static_cast<int32_t>(relay_->AverageLatency()) : -1;
    const int32_t peers = numPlayers_ - 1;
    // The peers array is replaced when the peer count changes or there is no array. At least one
    // element is made, so a one-player session still has an array.
    if (statistics->peerCount != peers || statistics->peers == nullptr) {
        delete[] statistics->peers;
        statistics->peers = new PeerStatistics[static_cast<size_t>(std::max(peers, 1))]();
        statistics->peerCount = peers;
    }
    int32_t n = 0;
    // Filled from endpoints that have a transport, at most numPlayers - 1 of them.
    for (int32_t i = 0; i < numPlayers_ && n < peers; ++i) {
        if (!endpoints_[i].HasTransport())
            continue;
        PeerStatistics& peer = statistics->peers[n++];
        peer.player = i;
        peer.localFrameAdvantage = endpoints_[i].LocalFrameAdvantage();
        peer.roundTripMs = endpoints_[i].RoundTripMs();
        peer.remoteFps = endpoints_[i].RemoteFps();
        peer.remoteFrameDelay = endpoints_[i].RemoteFrameDelay();
    }
    statsTime_ = now == 0 ? 1 : now;
}

void Peer2PeerBackend::OnMsg(const sockaddr_in& from, const uint8_t* message, int32_t length)
{
    // A message goes to the first player endpoint that accepts its sender, else to the first such
    // spectator. endpoints_ is null in a relay session before DelayedInit.
    for (int32_t i = 0; i < numPlayers_ && endpoints_ != nullptr; ++i) {
        if (endpoints_[i].AcceptsSender(from, message, length)) {
            endpoints_[i].OnMsg(message, length);
            return;
        }
    }
    for (int32_t i = 0; i < numSpectators_; ++i) {
        if (spectators_[i].AcceptsSender(from, message, length)) {
            spectators_[i].OnMsg(message, length);
            return;
        }
    }
}

void Peer2PeerBackend::OnRelayMsg(const sockaddr_in& from, const UdpRelayMsg& message, int32_t length)
{
    RollbackLog("Received relay msg: %u, type: %u.\n", message.id, message.type);
    // length is not passed on; the relay protocol reads the message alone.
    if (relay_ != nullptr)
        relay_->OnMsg(from, message);
}

// Turns endpoint events into session events for both players and spectators; input and disconnect
// events are left to the callers.
void Peer2PeerBackend::OnEndpointEvent(const UdpEvent& event, int32_t handle)
{
    switch (event.type) {
    case UdpEvent::kConnected: {
        SessionEvent out(kPeerConnected);
        out.connected.player = handle;
        Raise(out);
        break;
    }
    case UdpEvent::kSynchronizing: {
        SessionEvent out(kPeerSynchronizing);
        out.synchronizing.player = handle;
        out.synchronizing.count = event.count;
        out.synchronizing.total = event.total;
        Raise(out);
        break;
    }
    case UdpEvent::kSynchronized: {
        SessionEvent out(kPeerSynchronized);
        out.synchronized.player = handle;
        Raise(out);
        // A synchronised peer may be the last one the start was waiting for.
        CheckInitialSync();
        break;
    }
    case UdpEvent::kNetworkInterrupted: {
        SessionEvent out(kPeerInterrupted);
        out.interrupted.player = handle;
        out.interrupted.msLeft = event.msLeft;
        Raise(out);
        break;
    }
    case UdpEvent::kNetworkResumed: {
        SessionEvent out(kPeerResumed);
        out.resumed.player = handle;
        Raise(out);
        break;
    }
    default:
        break;
    }
}

void Peer2PeerBackend::OnPlayerEndpointEvent(const UdpEvent& event, int32_t queue)
{
    OnEndpointEvent(event, queue);
    if (event.type == UdpEvent::kDisconnected) {
        // An endpoint's disconnect goes through DisconnectPlayer, so the queue is cut at its last
        // received frame.
        DisconnectPlayer(queue);
    } else if (event.type == UdpEvent::kInput && !localStatus_[queue].Disconnected()) {
        const int32_t currentGeneration = localStatus_[queue].Generation();
        const int32_t currentFrame = localStatus_[queue].lastFrame;
        const int32_t newGeneration = event.input.generation;
        const int32_t newFrame = event.input.frame;
        // The endpoint hands out only frames that continue the stream; this
        // keeps a peer's numbers away from the input queue's invariants.
        const bool next = newGeneration == currentGeneration && newFrame == currentFrame + 1;
        // With status (1, 40): (1, 41) is next, (301, 35) is newer, and (1, 43) and (0, 41) are
        // dropped.
        const bool newer = newGeneration > currentGeneration && newFrame <= currentFrame + 1;
        if (!next && !newer) {
            RollbackLog("Dropping input (%d, %d) of queue %d after (%d, %d).\n", newGeneration, newFrame, queue,
                        currentGeneration, currentFrame);
            return;
        }
        ROLLBACK_ASSERT(currentGeneration <= newGeneration || newFrame == (currentFrame + 1));
        sync_.QueueRemoteInput(queue, event.input);
        RollbackLog("setting remote connect status for queue %d to %d\n", queue, newFrame);
        // The accepted input's generation and frame become the queue's status.
        SetLocalStatus(queue, false, newGeneration, newFrame);
    }
}

void Peer2PeerBackend::OnSpectatorEndpointEvent(const UdpEvent& event, int32_t index)
{
    // Spectators are reported under kSpectatorHandleBase plus their index.
    const int32_t handle = kSpectatorHandleBase + index;
    OnEndpointEvent(event, handle);
    if (event.type == UdpEvent::kDisconnected) {
        spectators_[index].Disconnect();
        SessionEvent out(kPeerDisconnected);
        out.disconnected.player = handle;
        Raise(out);
    }
}

// Sizes the session the relay described. Sync and the endpoints are made for the room and every
// status slot is reset. Every endpoint is started towards the relay address and port, and the
// local one is then marked local.
void Peer2PeerBackend::DelayedInit(int32_t numPlayers, int32_t localIndex)
{
    RollbackLog("Delayed Init num_players: %u, local_player: %u.\n", static_cast<unsigned>(numPlayers),
                static_cast<unsigned>(localIndex));
    ROLLBACK_ASSERT(numPlayers > 0);
    ROLLBACK_ASSERT(numPlayers <= kUdpMsgMaxPlayers);
    numPlayers_ = numPlayers;
    SyncConfig config;
    config.listener = listener_;
    config.predictionFrames = kPredictionFrames;
    config.numPlayers = numPlayers;
    config.inputSize = inputSize_;
    sync_.Init(config);
    CreateEndpoints();
    for (int32_t i = 0; i < kUdpMsgMaxPlayers; ++i)
        SetLocalStatus(i, false, -1, -1);
    for (int32_t i = 0; i < numPlayers; ++i)
        StartEndpoint(endpoints_[i], i, relayAddress_, relayPort_);
    endpoints_[localIndex].SetLocal();
    localPlayer_ = localIndex;
    initialized_ = 1;
}

void Peer2PeerBackend::OnRelayEvent(const RelayEvent& event)
{
    switch (event.kind) {
    case RelayEvent::kConnected: {
        // The room comes from the relay server: checked before it sizes
        // anything.
        if (initialized_ || event.roomSize < 1 || event.roomSize > kUdpMsgMaxPlayers || event.yourIndex < 0 ||
            event.yourIndex >= event.roomSize) {
            RollbackLog("Dropping relay room (size %d, index %d).\n", event.roomSize, event.yourIndex);
            return;
        }
        // A second kConnected is dropped by the initialized_ check above.
        DelayedInit(event.roomSize, event.yourIndex);
        SessionEvent out(kRelayJoined);
        out.relayJoined.player = event.yourIndex;
        out.relayJoined.numPlayers = event.roomSize;
        Raise(out);
        break;
    }
    case RelayEvent::kConnectionRejected: Raise(SessionEvent(kRelayRejected)); break;
    case RelayEvent::kGameFull: Raise(SessionEvent(kRelayGameFull)); break;
    case RelayEvent::kHighLatency: Raise(SessionEvent(kRelayHighLatency)); break;
    case RelayEvent::kStartGame:
        // Counts only while a sized session is synchronising. It lets CheckInitialSync pass the
        // manual-start and preferences wait, and drops players outside the relay's mask.
        if (synchronizing_ && initialized_) {
            startGameReceived_ = 1;
            DisconnectOutsideMask(static_cast<uint32_t>(event.mask));
            CheckInitialSync();
        }
        break;
    case RelayEvent::kEndGame: {
        SessionEvent out(kRelayGameEnded);
        // Texts are copied whole and then cut at their last byte, so a relay text without a
        // terminator still ends.
        std::memcpy(out.gameEnded.text, event.text, sizeof out.gameEnded.text);
        out.gameEnded.text[kRelayTextBytes - 1] = '\0';
        Raise(out);
        break;
    }
    case RelayEvent::kNotSupportedProtocolVersion: {
        SessionEvent out(kRelayProtocolUnsupported);
        out.protocolUnsupported.reason = event.reason;
        std::memcpy(out.protocolUnsupported.text, event.text, sizeof out.protocolUnsupported.text);
        out.protocolUnsupported.text[kRelayTextBytes - 1] = '\0';
        Raise(out);
        break;
    }
    case RelayEvent::kChatMsg: {
        SessionEvent out(kChatReceived);
        out.chat.from = event.source;
        out.chat.to = event.destination;
        std::memcpy(out.chat.text, event.chat, sizeof out.chat.text);
        out.chat.text[kChatTextBytes - 1] = '\0';
        Raise(out);
        break;
    }
    case RelayEvent::kPlayerPrefs: {
        SessionEvent out(kPrefsReceived);
        out.prefs.player = event.player;
        // A length from the relay is clamped to 0..kPrefsMaxBytes before copying.
        out.prefs.length = std::clamp(event.length, 0, kPrefsMaxBytes);
        std::memcpy(out.prefs.data, event.data, static_cast<size_t>(out.prefs.length));
        Raise(out);
        break;
    }
    default:
        break;
    }
}

void Peer2PeerBackend::AddFpsSample(int32_t frame)
{
    // Only a frame later than the last sampled one counts.
    if (frame <= fpsLastFrame_)
        return;
    const uint32_t now = Now();
    // The first call only sets the baseline, and samples in the same millisecond are skipped: 30
    // frames in 500 ms record 60.
    if (fpsLastFrame_ >= 0 && now != fpsLastTime_) {
        // Ten slots, overwritten in turn.
        fpsSamples_[fpsSampleCount_ % 10] = static_cast<int32_t>(
            std::lround(static_cast<double>(frame - fpsLastFrame_) * 1000.0 / static_cast<double>(now - fpsLastTime_)));
        ++fpsSampleCount_;
    }
    fpsLastFrame_ = frame;
    fpsLastTime_ = now;
}

int32_t Peer2PeerBackend::AverageFps() const
{
    int32_t sum = 0;
    for (int32_t sample : fpsSamples_)
        sum += sample;
    // Always the mean of all ten slots: samples summing 603 give 60.
    return static_cast<int32_t>(std::lround(sum / 10.0));
}
