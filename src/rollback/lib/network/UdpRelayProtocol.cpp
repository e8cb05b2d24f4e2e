/*
 * Runs the client's side of the relay handshake and its reliable messaging on top of UdpRelayMsg.
 * OnPoll drives a state machine (start, pinging, ping out, request sent, answered) and flushes due
 * sends. OnMsg filters datagrams by the server's address and passes them to Handle, which consumes
 * ping, pong and ack at once and acknowledges every other type, turning the known ones into
 * RelayEvents. Reliable messages wait in byId_ until their ack erases them, and ordered events
 * wait in pendingOrdered_ until their sequence is next. An optional simulated delay holds outgoing
 * and incoming messages in queues that OnPoll and SendDue drain.
 */
#include "rollback/lib/network/UdpRelayProtocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "rollback/lib/Rollback_Log.h"

namespace {

constexpr uint32_t kPingCount = 3;
constexpr uint32_t kPingTimeoutMs = 2000;
constexpr uint32_t kPingIntervalMs = 1000;
constexpr uint32_t kChatSpacingMs = 100;
constexpr uint32_t kFirstResendMs = 200;
constexpr uint32_t kLongestResendMs = 2000;
constexpr uint64_t kLongestSampleMs = 60000;

// Milliseconds truncated to 32 bits; every due time and ping stamp in this class uses this clock.
uint32_t Now() { return static_cast<uint32_t>(Rollback_GetCurrentTimeMS()); }

// Indexed by RelayEvent::Kind, so the order must match the enum's values 0 to 8.
const char* const kEventNames[] = {"kConnected", "kConnectionRejected", "kGameFull",  "kStartGame",
                                   "kEndGame",   "kNotSupportedProtocolVersion", "kChatMsg", "kPlayerPrefs",
                                   "kHighLatency"};

}  // namespace

UdpRelayProtocol::UdpRelayProtocol(Udp* transport, uint32_t headerValue, uint32_t address, uint16_t port,
                                   uint64_t joinValue, uint8_t prefsEnabled)
    : transport_(transport),
      headerValue_(headerValue),
      server_(Udp_MakeAddress(address, port)),
      joinValue_(joinValue),
      prefsEnabled_(prefsEnabled)
{
}

uint32_t UdpRelayProtocol::DelayDraw() const
{
    // Called only while simulatedDelay_ > 0, which the modulo needs. The draw runs from 2d/3 up to
    // (2d−1)·2/3: with d = 90, from 60 to 119 ms.
    return static_cast<uint32_t>((simulatedDelay_ + std::rand() % simulatedDelay_) * 2 / 3);
}

bool UdpRelayProtocol::OnPoll()
{
    if (transport_ == nullptr)
        return true;
    // With the simulated delay off, every held message is handled at once, whatever its due time.
    while (!receiveDelayQueue_.empty() && (simulatedDelay_ <= 0 || receiveDelayQueue_.front().due <= Now())) {
        const UdpRelayMsg message = receiveDelayQueue_.front().message;
        receiveDelayQueue_.pop_front();
        Handle(message);
    }
    // Resends run on every poll before the state step, so a reliable message sent in kRequestSent
    // keeps going out until acknowledged.
    SendDue();
    const uint32_t now = Now();
    switch (state_) {
    // Handshake round: kStart sends ping 1 and passes through kPinging to kPingOut. Each pong
    // returns the state to kPinging, the next poll sends the next ping, and after the third pong
    // the join request goes out.
    case kStart:
        pingsSent_ = 0;
        pongsReceived_ = 0;
        state_ = kPinging;
        SendPing();
        break;
    case kPinging:
        if (pingsSent_ < kPingCount) {
            SendPing();
        } else {
            auto request = std::make_unique<UdpRelayMsg>();
            request->type = kRelayRequestInfo;
            request->headerValue = headerValue_;
            request->joinValue = joinValue_;
            std::memcpy(request->token, token_, sizeof token_);
            request->prefsEnabled = prefsEnabled_;
            // The averaged round trip, truncated to whole milliseconds.
            request->latency = static_cast<uint32_t>(averageLatency_);
            SendReliable(std::move(request));
            state_ = kRequestSent;
        }
        break;
    case kPingOut:
        // A ping unanswered for more than 2 s restarts the whole round from the first ping.
        if (lastPingTime_ + kPingTimeoutMs < now)
            state_ = kStart;
        break;
    case kAnswered:
        // Once answered, a ping each second keeps the latency average current; the state does not
        // change.
        if (lastPingTime_ + kPingIntervalMs < now)
            SendPing();
        break;
    default:
        break;
    }
    return true;
}

void UdpRelayProtocol::SendPing()
{
    auto ping = std::make_unique<UdpRelayMsg>();
    ping->type = kRelayPing;
    ping->time = Now();
    lastPingTime_ = Now();
    // Only a handshake ping is counted and waits for its pong; the periodic pings of kAnswered
    // leave the state as it is.
    if (state_ == kPinging) {
        ++pingsSent_;
        state_ = kPingOut;
    }
    SendUnreliable(std::move(ping));
}

void UdpRelayProtocol::SendReliable(std::unique_ptr<UdpRelayMsg> message)
{
    LogMsg("relay-send", *message);
    // Ids count up from 0; the assertion catches an id that wrapped around while an earlier
    // message with it still waits for its ack.
    message->id = nextId_++;
    ROLLBACK_ASSERT(byId_.find(message->id) == byId_.end());
    Entry entry;
    // The SendDue below sends at once unless a simulated delay pushes the first send back; the
    // first resend waits 200 ms.
    entry.due = Now() + (simulatedDelay_ > 0 ? DelayDraw() : 0);
    entry.wait = kFirstResendMs;
    const uint32_t id = message->id;
    entry.message = std::move(message);
    byId_.emplace(id, std::move(entry));
    RollbackLog("Added msg: %u to _msg_by_id. size: %u.\n", id, static_cast<unsigned>(byId_.size()));
    SendDue();
}

void UdpRelayProtocol::SendUnreliable(std::unique_ptr<UdpRelayMsg> message)
{
    if (transport_ == nullptr)
        return;
    // A copy is queued and sent once by SendDue when due; unreliable messages are never resent.
    if (simulatedDelay_ > 0) {
        Delayed delayed;
        delayed.due = Now() + DelayDraw();
        delayed.message = *message;
        delayedUnreliable_.push_back(std::move(delayed));
        return;
    }
    if (message->type == kRelayMsgAck)
        LogMsg("relay-send-msg-ack", *message);
    LogMsg("relay-send-unreliable-msg", *message);
    Transmit(*message);
}

void UdpRelayProtocol::Transmit(const UdpRelayMsg& message)
{
    // Nothing leaves before a server address is known.
    if (transport_ == nullptr || server_.sin_addr.s_addr == 0)
        return;
    // Encode needs room for at least 1200 bytes, which this buffer must provide.
    uint8_t wire[kUdpMaxDatagram];
    const int32_t length = UdpRelayMsg_Encode(message, wire);
    transport_->Send(wire, length, 0, server_);
}

void UdpRelayProtocol::SendDue()
{
    const uint32_t now = Now();
    // Walks pending messages in id order; each due one goes out and stays in byId_ until an ack
    // removes it.
    for (auto& [id, entry] : byId_) {
        if (entry.due > now)
            continue;
        if (entry.message->type == kRelayChatMsg) {
            // Chat messages leave at least 100 ms apart.
            if (chatSent_ && now - lastChatTime_ < kChatSpacingMs)
                continue;
            // The send time is stamped here, so a second due chat in the same pass is held as
            // well; a held chat stays due and is tried again on a later call.
            lastChatTime_ = now;
            chatSent_ = true;
        }
        Transmit(*entry.message);
        // Sent again until acknowledged, the wait doubling up to 2 s.
        entry.due = now + entry.wait;
        // Backoff example, first send at 0: resends at 200, 600, 1400 and 3000 ms, then every 2000
        // ms.
        entry.wait = std::min(entry.wait * 2, kLongestResendMs);
    }
    // Drains in queue order, so an entry behind one that is not yet due waits for it.
    while (!delayedUnreliable_.empty() && delayedUnreliable_.front().due <= now) {
        Transmit(delayedUnreliable_.front().message);
        delayedUnreliable_.pop_front();
    }
}

void UdpRelayProtocol::OnMsg(const sockaddr_in& from, const UdpRelayMsg& message)
{
    // Address and port are compared as stored, both in network byte order.
    if (from.sin_addr.s_addr != server_.sin_addr.s_addr || from.sin_port != server_.sin_port) {
        RollbackLog("Dropping relay message from %s:%d (not the relay server).\n",
                    Udp_AddressText(from.sin_addr.s_addr), ntohs(from.sin_port));
        return;
    }
    LogMsg("relay-recv", message);
    // A delayed receipt goes into receiveDelayQueue_, which OnPoll handles once it is due.
    if (simulatedDelay_ > 0) {
        Delayed delayed;
        delayed.due = Now() + DelayDraw();
        delayed.message = message;
        receiveDelayQueue_.push_back(std::move(delayed));
        return;
    }
    Handle(message);
}

void UdpRelayProtocol::Handle(const UdpRelayMsg& message)
{
    // Ping, pong and ack are consumed at once; every other type takes the reliable path and is
    // acknowledged.
    if (!HandleUnreliable(message))
        HandleReliable(message);
}

bool UdpRelayProtocol::HandleUnreliable(const UdpRelayMsg& message)
{
    switch (message.type) {
    case kRelayMsgAck:
        // An ack for an unknown or already removed id erases nothing, so duplicate acks are
        // harmless.
        byId_.erase(message.ackId);
        return true;
    case kRelayPong: {
        // Only an echo of a ping of ours counts: not from the future, not
        // from before the clock started.
        const uint64_t now = Now();
        // Pongs stamped after now or more than 60 s ago are dropped.
        if (message.time > now || now - message.time > kLongestSampleMs) {
            RollbackLog("Dropping pong of time %llu.\n", static_cast<unsigned long long>(message.time));
            return true;
        }
        // A ring of the last 10 samples: the sum drops the sample being overwritten (zero until 10
        // are in) and adds the new one. Samples 30 and 50 give a sum of 80 over 2, an average of
        // 40; the 11th sample replaces the first.
        const int32_t sample = static_cast<int32_t>(now - message.time);
        int32_t& slot = latencySamples_[latencyCount_ % 10];
        latencySum_ += sample - slot;
        slot = sample;
        ++latencyCount_;
        averageLatency_ = static_cast<float>(latencySum_) / static_cast<float>(std::min<uint32_t>(latencyCount_, 10));
        // Only a pong the handshake awaits moves the state on; later pongs only update the
        // average.
        if (state_ == kPingOut) {
            ++pongsReceived_;
            state_ = kPinging;
        }
        return true;
    }
    // Pings from the server get no answer.
    case kRelayPing:
        return true;
    default:
        return false;
    }
}

void UdpRelayProtocol::HandleReliable(const UdpRelayMsg& message)
{
    // Every reliable message is acknowledged, duplicates and those dropped below included, so the
    // server stops resending it.
    auto ack = std::make_unique<UdpRelayMsg>();
    ack->type = kRelayMsgAck;
    ack->ackId = message.id;
    SendUnreliable(std::move(ack));

    RelayEvent event;
    switch (message.type) {
    case kRelayConnectionRejected:
        // The answer to request-info counts only while it is awaited; a repeat after kAnswered is
        // acknowledged and ignored.
        if (state_ != kRequestSent)
            return;
        state_ = kAnswered;
        // Reason 4 carries the server's text; 6 maps to high latency; 2, 3 and 5 map to a plain
        // rejection; any other code is reported as a full game.
        switch (message.reason) {
        case 4:
            event.kind = RelayEvent::kNotSupportedProtocolVersion;
            event.reason = 4;
            std::memcpy(event.text, message.text, sizeof event.text);
            break;
        case 6: event.kind = RelayEvent::kHighLatency; break;
        case 2:
        case 3:
        case 5: event.kind = RelayEvent::kConnectionRejected; break;
        default: event.kind = RelayEvent::kGameFull; break;
        }
        break;
    case kRelayResponseInfo:
        if (state_ != kRequestSent)
            return;
        state_ = kAnswered;
        event.kind = RelayEvent::kConnected;
        event.roomSize = message.roomSize;
        event.yourIndex = message.yourIndex;
        break;
    // Start, end, chat and preferences are accepted in any state.
    case kRelayStartGame:
        event.kind = RelayEvent::kStartGame;
        event.mask = static_cast<int32_t>(message.mask);
        event.sequence = static_cast<int32_t>(message.sequence);
        break;
    case kRelayEndGame:
        event.kind = RelayEvent::kEndGame;
        std::memcpy(event.text, message.text, sizeof event.text);
        break;
    case kRelayChatMsg:
        event.kind = RelayEvent::kChatMsg;
        event.source = static_cast<int32_t>(message.source);
        event.destination = static_cast<int32_t>(message.destination);
        event.sequence = static_cast<int32_t>(message.sequence);
        std::memcpy(event.chat, message.chat, sizeof event.chat);
        break;
    case kRelayPlayerPrefs:
        event.kind = RelayEvent::kPlayerPrefs;
        event.player = static_cast<int32_t>(message.source);
        // The length is clamped again so the copy never exceeds data, even for a record that did
        // not come from Decode.
        event.length = static_cast<int32_t>(std::min<uint32_t>(message.prefsLength, kPrefsMaxBytes));
        event.sequence = static_cast<int32_t>(message.sequence);
        std::memcpy(event.data, message.prefs, static_cast<size_t>(event.length));
        break;
    // Other types, such as request-info or checksum reports, are acknowledged but raise no event.
    default:
        return;
    }
    QueueEvent(event);
}

void UdpRelayProtocol::QueueEvent(const RelayEvent& event)
{
    RollbackLog("%s (event: %s).\n", "relay-event", kEventNames[event.kind]);
    // Connection results and end-game go straight to the queue; start-game, chat and preferences
    // pass through the ordering below.
    if (event.kind != RelayEvent::kStartGame && event.kind != RelayEvent::kChatMsg &&
        event.kind != RelayEvent::kPlayerPrefs) {
        events_.push_back(event);
        return;
    }
    pendingOrdered_.push_back(event);
    // Chat and the preferences-and-start stream are delivered in sequence
    // order, each sequence once.
    while (!pendingOrdered_.empty()) {
        // Each round takes the lowest pending sequence across both streams.
        auto smallest = std::min_element(pendingOrdered_.begin(), pendingOrdered_.end(),
                                         [](const RelayEvent& a, const RelayEvent& b) {
                                             return static_cast<uint32_t>(a.sequence) <
                                                    static_cast<uint32_t>(b.sequence);
                                         });
        // Chat has its own counter; start-game and preferences share one, as they share
        // prefsSequence_ on the sending side.
        uint32_t& expected = smallest->kind == RelayEvent::kChatMsg ? expectedChat_ : expectedPrefs_;
        const uint32_t sequence = static_cast<uint32_t>(smallest->sequence);
        // A gap: the smallest waiting sequence is still ahead, so everything waits until the
        // missing one arrives.
        if (sequence > expected)
            break;
        // Sequences below the expected one are repeats and are dropped. Example: with 0 expected,
        // 1 arrives and waits; when 0 arrives, 0 and then 1 come out.
        if (sequence == expected) {
            events_.push_back(*smallest);
            ++expected;
        }
        pendingOrdered_.erase(smallest);
    }
}

// Events come out in the order they were queued.
bool UdpRelayProtocol::GetEvent(RelayEvent* event)
{
    if (events_.empty())
        return false;
    *event = events_.front();
    events_.pop_front();
    return true;
}

void UdpRelayProtocol::SendStartGameRequest(uint32_t mask)
{
    auto message = std::make_unique<UdpRelayMsg>();
    message->type = kRelayStartGameRequest;
    message->mask = mask;
    // Start requests draw from the same sequence as player preferences.
    message->sequence = prefsSequence_++;
    SendReliable(std::move(message));
}

void UdpRelayProtocol::SendChecksumReport(uint32_t frame, uint32_t checksum)
{
    auto message = std::make_unique<UdpRelayMsg>();
    message->type = kRelayChecksumReport;
    message->frame = frame;
    message->checksum = checksum;
    SendReliable(std::move(message));
}

void UdpRelayProtocol::SendChat(const char* text, int32_t destination)
{
    auto message = std::make_unique<UdpRelayMsg>();
    message->type = kRelayChatMsg;
    message->source = 0xFFFFFFFFu;
    message->destination = static_cast<uint32_t>(destination);
    message->sequence = chatSequence_++;
    // At most kChatTextBytes − 1 characters are copied; the last byte stays zero from the new
    // record, so a longer text is cut.
    std::strncpy(message->chat, text, kChatTextBytes - 1);
    SendReliable(std::move(message));
}

void UdpRelayProtocol::SendPlayerPrefs(const void* bytes, uint32_t length)
{
    auto message = std::make_unique<UdpRelayMsg>();
    message->type = kRelayPlayerPrefs;
    message->source = 0xFFFFFFFFu;
    message->sequence = prefsSequence_++;
    // Lengths above kPrefsMaxBytes are cut; a null pointer sends an empty payload but still uses
    // up a sequence number.
    message->prefsLength = std::min<uint32_t>(length, kPrefsMaxBytes);
    if (bytes != nullptr)
        std::memcpy(message->prefs, bytes, message->prefsLength);
    else
        message->prefsLength = 0;
    SendReliable(std::move(message));
}

BackendResult UdpRelayProtocol::SetUserToken(const char* text)
{
    const UserToken token = Rollback_ParseUserToken(text);
    // A token that fails to parse leaves the one set before unchanged.
    if (!token.valid)
        return kBadUserToken;
    std::memcpy(token_, token.bytes, sizeof token_);
    return kOk;
}

void UdpRelayProtocol::LogMsg(const char* prefix, const UdpRelayMsg& m) const
{
    // The token is never printed: request-info logs only headerValue.
    if (!RollbackLog_Enabled())
        return;
    switch (m.type) {
    case kRelayRequestInfo: RollbackLog("%s request-info (%d).\n", prefix, static_cast<int>(m.headerValue)); break;
    case kRelayConnectionRejected: RollbackLog("%s connection-rejected.\n", prefix); break;
    case kRelayResponseInfo:
        RollbackLog("%s response-info room_size: %d, you: %d.\n", prefix, m.roomSize, m.yourIndex);
        break;
    case kRelayPing: RollbackLog("%s ping (%d).\n", prefix, static_cast<int>(m.time)); break;
    case kRelayPong: RollbackLog("%s pong (%d).\n", prefix, static_cast<int>(m.time)); break;
    case kRelayMsgAck: RollbackLog("%s msg-ack (%d).\n", prefix, static_cast<int>(m.ackId)); break;
    case kRelayStartGameRequest:
        RollbackLog("%s start-game-request (peers: %d).\n", prefix, static_cast<int>(m.mask));
        break;
    case kRelayStartGame: RollbackLog("%s start-game (peers: %d).\n", prefix, static_cast<int>(m.mask)); break;
    case kRelayEndGame: RollbackLog("%s end-game (message: %s).\n", prefix, m.text); break;
    case kRelayChecksumReport: RollbackLog("%s checksum report (frame: %u).\n", prefix, m.frame); break;
    case kRelayChatMsg:
        RollbackLog("%s chat-msg (content: %s, src: %d, dest: %d).\n", prefix, m.chat, static_cast<int>(m.source),
                    static_cast<int>(m.destination));
        break;
    case kRelayPlayerPrefs:
        RollbackLog("%s player-prefs (player: %d, length: %d).\n", prefix, static_cast<int>(m.source),
                    static_cast<int>(m.prefsLength));
        break;
    default: RollbackLog("Unknown UdpRelayMsg type: %u.\n", m.type); break;
    }
}
