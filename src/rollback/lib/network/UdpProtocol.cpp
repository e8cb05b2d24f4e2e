/*
 * Runs one peer endpoint's protocol over the Udp transport. A handshake of five round trips with
 * random nonces comes first. After it, input messages carry the unacknowledged local inputs as bit
 * changes from frame to frame, along with acknowledgements and the status of up to
 * kUdpMsgMaxPlayers players; quality reports, keep-alives and timeout events run alongside.
 * Outgoing messages go through SendMsg, which stamps the magic and the sequence and feeds a send
 * queue that can hold them back for simulated latency or out-of-order delivery. Incoming messages
 * pass Malformed and the magic and sequence checks in Receive before a handler for their type
 * runs. Results reach the owner as UdpEvents through GetEvent, while OnPoll drives the retries and
 * timers.
 */
#include "rollback/lib/network/UdpProtocol.h"

#include <arpa/inet.h>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

#include "rollback/lib/BitVector.h"
#include "rollback/lib/Rollback_Log.h"

namespace {

// The handshake needs this many matching replies before the endpoint is running.
constexpr int kNumSyncPackets = 5;
// Intervals in milliseconds that OnPoll compares against Now(): the sync retry, the input resend,
// the quality report, the statistics, the keep-alive, and the wait after Disconnect before the
// transport is released.
constexpr uint32_t kSyncRetryMs = 2000;
constexpr uint32_t kRunningRetryMs = 200;
constexpr uint32_t kQualityReportMs = 1000;
constexpr uint32_t kNetworkStatsMs = 1000;
constexpr uint32_t kKeepAliveMs = 200;
constexpr uint32_t kShutdownMs = 5000;
// Bytes added per datagram for the IP and UDP headers when the bandwidth statistics are worked
// out.
constexpr int kUdpHeaderBytes = 28;
// Byte capacity of the compressed input bits, used for the encoding buffer in SendPendingOutput.
constexpr int kBitsBytes = kMaxCompressedBits / 8;
// Payload sizes by type (the input message's without its bits).
constexpr int kPayloadSize[8] = {0, 7, 4, 51, 6, 4, 0, 8};

// Milliseconds cut to 32 bits; time stamps are compared by adding intervals to them.
uint32_t Now() { return static_cast<uint32_t>(Rollback_GetCurrentTimeMS()); }

// Multi-byte fields are little-endian: Put16 of 0x1234 writes 0x34, then 0x12.
void Put16(uint8_t* at, uint16_t v)
{
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t Get32(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}
int32_t GetI32(const uint8_t* at) { return static_cast<int32_t>(Get32(at)); }

// Bit i of a byte array, counted from the low bit of byte 0: i = 10 is bit 2 of bits[1].
bool BitSet(const uint8_t* bits, int i) { return (bits[i / 8] >> (i % 8)) & 1; }

}  // namespace

uint32_t Udp_SecureRandom32()
{
    uint32_t value = 0;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&value);
    size_t got = 0;
    // Loops until all four bytes are filled; a short or failed getrandom simply tries again.
    while (got < sizeof value) {
        const ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    return value;
}

UdpProtocol::UdpProtocol()
{
    // Testing settings: a simulated latency in milliseconds for both sends and receives, and the
    // percentage of sends held back so they arrive out of order. A value of 0 turns each one off.
    sendLatency_ = Rollback_GetEnvInt("ggpo_network_delay");
    oopPercent_ = Rollback_GetEnvInt("ggpo_oop_percent");
}

void UdpProtocol::Start(Udp* transport, PollSinkList* poll, int32_t queue, uint32_t address, uint16_t port,
                        PeerConnectStatus* localStatus, uint32_t relayHeader)
{
    transport_ = transport;
    queue_ = queue;
    localStatus_ = localStatus;
    relayHeader_ = relayHeader;
    peerAddress_ = Udp_MakeAddress(address, port);
    // The magic is never 0, because OnSyncRequest reads a remoteMagic_ of 0 as a peer not yet
    // known.
    do {
        magic_ = static_cast<uint16_t>(Udp_SecureRandom32());
    } while (magic_ == 0);
    // From here on, each pump of the poll list runs OnPoll.
    poll->Append(this);
}

void UdpProtocol::Synchronize()
{
    if (transport_ == nullptr)
        return;
    // Five replies must each echo the current random number before the state becomes running.
    state_ = kSyncing;
    roundTripsLeft_ = kNumSyncPackets;
    requestSeen_ = 0;
    syncRandom_ = Udp_SecureRandom32() & 0xFFFF;
    SendSyncRequest();
}

std::vector<uint8_t> UdpProtocol::NewMessage(uint8_t type) const
{
    // The header plus the type's fixed payload, all zero. SendMsg and SendNow fill the relay,
    // queue, magic and sequence bytes later, and input messages append their bits after this.
    std::vector<uint8_t> message(static_cast<size_t>(kUdpHeaderSize + kPayloadSize[type]), 0);
    message[9] = type;
    message[10] = 1;
    return message;
}

void UdpProtocol::SendSyncRequest()
{
    std::vector<uint8_t> message = NewMessage(kMsgSyncRequest);
    Put32(&message[12], syncRandom_);
    SendMsg(std::move(message));
    // OnPoll measures its sync retry from this time.
    lastSyncRequestTime_ = Now();
}

uint32_t UdpProtocol::DelayDraw(int32_t latency) const
{
    // A delay between 2/3 and about 4/3 of the latency: latency 30 gives (30 + 0..29) * 2 / 3,
    // that is 20 to 39 ms. Callers pass only a positive latency.
    return static_cast<uint32_t>((latency + std::rand() % latency) * 2 / 3);
}

void UdpProtocol::SendMsg(std::vector<uint8_t> message)
{
    // The statistics count the message when it is queued, before any simulated delay.
    LogMsg("send", message.data());
    ++packetsSent_;
    lastSendTime_ = Now();
    bytesSent_ += static_cast<int32_t>(message.size());
    Put16(&message[5], magic_);
    // Sequence numbers wrap at 65536, and Receive compares them modulo that.
    Put16(&message[7], nextSendSequence_++);
    QueueEntry entry;
    entry.queueTime = Now();
    entry.dest = peerAddress_;
    entry.message = std::move(message);
    sendQueue_.push_back(std::move(entry));
    // With no latency simulated, pumping right away sends the message at once.
    PumpSendQueue();
}

void UdpProtocol::SendNow(QueueEntry& entry)
{
    // A host text that did not parse leaves address 0: nothing is sent.
    if (entry.dest.sin_addr.s_addr == 0) {
        RollbackLog("Not sending to an unset address.\n");
        return;
    }
    // The relay header and the queue byte are written at the moment of sending, after the magic
    // and the sequence.
    Put32(&entry.message[0], relayHeader_);
    entry.message[4] = static_cast<uint8_t>(queue_);
    if (transport_ != nullptr)
        transport_->Send(entry.message.data(), static_cast<int32_t>(entry.message.size()), 0, entry.dest);
}

void UdpProtocol::PumpSendQueue()
{
    while (!sendQueue_.empty()) {
        QueueEntry& entry = sendQueue_.front();
        // With latency on, the front message holds back everything behind it, so the queue keeps
        // its order; each check draws a new random delay.
        if (sendLatency_ > 0 && Now() < entry.queueTime + DelayDraw(sendLatency_))
            break;
        // At most one message is held out at a time. It goes out after a random delay of up to
        // latency * 10 + 999 ms (up to 999 ms with no latency), and later messages pass it
        // meanwhile.
        if (oopPercent_ > 0 && !haveOop_ && std::rand() % 100 < oopPercent_) {
            const uint32_t delay = static_cast<uint32_t>(std::rand() % (sendLatency_ * 10 + 1000));
            RollbackLog("creating rogue oop (seq: %d  delay: %d)\n", Get16(&entry.message[7]), delay);
            oopPacket_ = std::move(entry);
            oopPacket_.queueTime = Now() + delay;
            haveOop_ = true;
        } else {
            SendNow(entry);
        }
        sendQueue_.pop_front();
    }
    // The held message goes out on a later pump once its time has passed.
    if (haveOop_ && oopPacket_.queueTime < Now()) {
        RollbackLog("sending rogue oop!");
        SendNow(oopPacket_);
        haveOop_ = false;
        oopPacket_ = QueueEntry();
    }
}

void UdpProtocol::SendInput(const GameInput& input)
{
    if (transport_ == nullptr)
        return;
    // Outside the running state the input is not queued, but whatever is already pending is still
    // sent.
    if (state_ == kRunning) {
        if (input.frame >= 0) {
            // Rings of 40 frame advantages and 10 inputs, indexed by frame number;
            // RecommendFrameDelay averages the 40.
            timeSyncAdvantage_[input.frame % 40] = localFrameAdvantage_;
            timeSyncInputs_[input.frame % 10] = input;
        }
        // Inputs stay pending until an acknowledgement removes them, so each message resends all
        // the unacknowledged frames that fit.
        pendingOutput_.push_back(input);
    }
    SendPendingOutput();
}

void UdpProtocol::SendPendingOutput()
{
    std::vector<uint8_t> message = NewMessage(kMsgInput);
    uint8_t bits[kBitsBytes] = {};
    int offset = 0;
    int32_t startGeneration = 0;
    int32_t startFrame = 0;
    int32_t inputSize = 0;
    if (!pendingOutput_.empty()) {
        const GameInput& first = pendingOutput_.front();
        // The changes are measured from the last acknowledged input; when the first pending input
        // starts a new generation, they are measured from all zeros.
        GameInput last = lastAckedInput_;
        if (last.frame == -1 || last.generation != first.generation) {
            if (last.generation != first.generation)
                std::memset(last.bits, 0, sizeof last.bits);
        } else {
            ROLLBACK_ASSERT(last.frame == -1 || last.generation != first.generation ||
                            (last.frame + 1) == first.frame);
        }
        startGeneration = first.generation;
        startFrame = first.frame;
        inputSize = first.size;
        // One message carries only frames of the first pending input's generation.
        for (const GameInput& input : pendingOutput_) {
            if (input.generation != first.generation)
                break;
            const int width = input.size * 8;
            // Inputs that do not fit this message go in a later one: they
            // stay pending until the peer acknowledges them.
            int cost = 1;
            // The cost is 1 end bit plus 10 bits for each changed bit.
            for (int i = 0; i < width; ++i)
                cost += BitSet(input.bits, i) != BitSet(last.bits, i) ? 10 : 0;
            if (offset + cost > kMaxCompressedBits)
                break;
            // Each changed bit i is written as a 1 marker, its new value, then i as a nibble.
            // Going from 0x00 to 0x05 changes bits 0 and 2, which gives two such records and then
            // the closing 0.
            if (std::memcmp(input.bits, last.bits, static_cast<size_t>(input.size)) != 0) {
                for (int i = 0; i < width; ++i) {
                    if (BitSet(input.bits, i) == BitSet(last.bits, i))
                        continue;
                    ROLLBACK_ASSERT(i < (1 << BITVECTOR_NIBBLE_SIZE));
                    BitVector_SetBit(bits, &offset);
                    if (BitSet(input.bits, i))
                        BitVector_SetBit(bits, &offset);
                    else
                        BitVector_ClearBit(bits, &offset);
                    BitVector_WriteNibble(bits, i, &offset);
                }
            }
            // The 0 bit ends the frame, so an unchanged frame costs just this one bit.
            BitVector_ClearBit(bits, &offset);
            // Each frame's bits become the base for the next frame.
            lastSentInput_ = input;
            last = input;
        }
    }
    if (localStatus_ != nullptr) {
        for (int i = 0; i < kUdpMsgMaxPlayers; ++i) {
            // Status records of 8 bytes each from byte 12: the status word, then the last frame.
            // Without a local status they stay zero.
            Put32(&message[static_cast<size_t>(12 + i * 8)], localStatus_[i].word);
            Put32(&message[static_cast<size_t>(16 + i * 8)], static_cast<uint32_t>(localStatus_[i].lastFrame));
        }
    }
    Put32(&message[44], static_cast<uint32_t>(startGeneration));
    Put32(&message[48], static_cast<uint32_t>(startFrame));
    Put32(&message[52], static_cast<uint32_t>(lastReceivedInput_.generation));
    // Acknowledges the last input received: the frame is shifted up one bit, and the low bit is
    // set when this endpoint is disconnected. OnInput undoes both.
    Put32(&message[56], static_cast<uint32_t>(lastReceivedInput_.frame) << 1 |
                            (state_ == kDisconnectedState ? 1u : 0u));
    ROLLBACK_ASSERT(offset <= kMaxCompressedBits);
    Put16(&message[60], static_cast<uint16_t>(offset));
    message[62] = static_cast<uint8_t>(inputSize);
    // The bits go out as whole bytes: 21 bits take 3.
    message.insert(message.end(), bits, bits + (offset + 7) / 8);
    SendMsg(std::move(message));
}

void UdpProtocol::SendInputAck()
{
    std::vector<uint8_t> message = NewMessage(kMsgInputAck);
    Put32(&message[12], static_cast<uint32_t>(lastReceivedInput_.generation));
    // The frame is cut to 31 bits, and OnInputAck masks it the same way.
    Put32(&message[16], static_cast<uint32_t>(lastReceivedInput_.frame) & 0x7FFFFFFF);
    SendMsg(std::move(message));
}

bool UdpProtocol::GetEvent(UdpEvent* event)
{
    // Events come out in the order they were queued.
    if (events_.empty())
        return false;
    *event = events_.front();
    events_.pop_front();
    return true;
}

void UdpProtocol::QueueEvent(const UdpEvent& event) { events_.push_back(event); }

void UdpProtocol::Disconnect()
{
    connected_ = 0;
    state_ = kDisconnectedState;
    // Any input message sent from now on carries the disconnect flag in its low acknowledgement
    // bit; 5000 ms later, OnPoll releases the transport.
    shutdownTime_ = Now() + kShutdownMs;
}

bool UdpProtocol::AcceptsSender(const sockaddr_in& from, const uint8_t* bytes, int32_t length) const
{
    if (transport_ == nullptr)
        return false;
    // Over a relay every peer message comes from the relay server; byte 0
    // names the endpoint it is for.
    if (from.sin_addr.s_addr != peerAddress_.sin_addr.s_addr || from.sin_port != peerAddress_.sin_port)
        return false;
    if (relayHeader_ != 0)
        return length >= 1 && bytes[0] == static_cast<uint8_t>(queue_);
    return true;
}

void UdpProtocol::OnMsg(const uint8_t* bytes, int32_t length)
{
    // With latency simulated, each datagram is copied and goes to Receive from OnPoll once its
    // random delay has passed.
    if (sendLatency_ > 0) {
        QueueEntry entry;
        entry.queueTime = Now() + DelayDraw(sendLatency_);
        entry.message.assign(bytes, bytes + length);
        receiveDelayQueue_.push_back(std::move(entry));
        return;
    }
    Receive(bytes, length);
}

const char* UdpProtocol::Malformed(const uint8_t* bytes, int32_t length) const
{
    // The checks run in this order: header length, known type, payload length, and then the bit
    // stream of input messages. Unknown types pass with only the header and are ignored later in
    // Receive.
    if (length < kUdpHeaderSize)
        return "shorter than a header";
    const uint8_t type = bytes[9];
    if (type < 1 || type > 7)
        return nullptr;
    if (length < kUdpHeaderSize + kPayloadSize[type])
        return "shorter than its type";
    if (type != kMsgInput)
        return nullptr;
    const int bits = Get16(&bytes[60]);
    if (bits > kMaxCompressedBits)
        return "bit count above 4096";
    if (kUdpInputHeaderSize + (bits + 7) / 8 > length)
        return "bit count past the datagram";
    // A message with no bits carries only status and acknowledgements, so its size and frame
    // fields are not checked.
    if (bits == 0)
        return nullptr;
    const int size = bytes[62];
    // The size must be 1 to kGameInputMaxBytes and, when expectedInputSize_ is set, exactly that
    // value.
    if (size < 1 || size > kGameInputMaxBytes || (expectedInputSize_ != 0 && size != expectedInputSize_))
        return "input size";
    const int32_t generation = GetI32(&bytes[44]);
    const int32_t frame = GetI32(&bytes[48]);
    // The upper bound keeps the frame within what the acknowledgement word, which holds the frame
    // shifted left one bit, can carry.
    if (frame < 0 || frame > INT32_MAX / 2 || generation < 0)
        return "frame out of range";
    const GameInput& last = lastReceivedInput_;
    // Within one generation, a start frame up to one past the last received frame passes. With
    // last frame 10, a start of 11 or 8 passes (frames 8 to 10 are then skipped in OnInput), while
    // a start of 12 is refused.
    if (generation != last.generation) {
        if (last.generation != GameInput::NullFrame && generation < last.generation)
            return "generation going back";
        // A generation starts at the frame whose number it carries.
        if (frame != generation)
            return "generation not at its first frame";
    } else if (frame > last.frame + 1) {
        return "frame jump";
    }
    // Every change must lie inside the bits and the input, every frame must
    // end with its 0 bit.
    const uint8_t* data = bytes + kUdpInputHeaderSize;
    // The walk reads the stream exactly as OnInput does, without writing, so OnInput can decode it
    // without bounds checks.
    int offset = 0;
    while (offset < bits) {
        for (;;) {
            if (offset >= bits)
                return "frame not ended";
            if (!BitVector_ReadBit(data, &offset))
                break;
            // Each change needs its value bit and its nibble to lie inside the bit count.
            if (offset + 1 + BITVECTOR_NIBBLE_SIZE > bits)
                return "change past the bit count";
            BitVector_ReadBit(data, &offset);
            if (BitVector_ReadNibble(data, &offset) >= size * 8)
                return "bit index past the input";
        }
    }
    return nullptr;
}

void UdpProtocol::Receive(const uint8_t* bytes, int32_t length)
{
    if (const char* reason = Malformed(bytes, length)) {
        RollbackLog("Dropping malformed message from %s:%d (%s).\n", Udp_AddressText(peerAddress_.sin_addr.s_addr),
                    ntohs(peerAddress_.sin_port), reason);
        return;
    }
    const uint8_t type = bytes[9];
    const uint16_t magic = Get16(&bytes[5]);
    const uint16_t sequence = Get16(&bytes[7]);
    if (type != kMsgSyncRequest && type != kMsgSyncReply) {
        // Sync messages are exempt because the remote magic is learned during the handshake; every
        // other message must carry the magic recorded then.
        if (magic != remoteMagic_) {
            LogMsg("recv rejecting", bytes);
            return;
        }
        // The distance is taken mod 65536. Last 65535 and sequence 2 give 3, which is accepted;
        // last 10 and sequence 5 give 65531, which is above 0x8000 and dropped. A repeated
        // sequence gives 0 and passes.
        const uint16_t skipped = static_cast<uint16_t>(sequence - lastReceivedSequence_);
        if (skipped > 0x8000) {
            RollbackLog("dropping out of order packet (seq: %d, last seq:%d)\n", sequence, lastReceivedSequence_);
            return;
        }
    }
    // Updated for every message that gets this far, sync messages included.
    lastReceivedSequence_ = sequence;
    LogMsg("recv", bytes);
    // Types past kMsgInputAck are logged and go no further.
    if (type > kMsgInputAck)
        return;
    bool handled = false;
    switch (type) {
    case kMsgSyncRequest: handled = OnSyncRequest(bytes); break;
    case kMsgSyncReply: handled = OnSyncReply(bytes); break;
    case kMsgInput: handled = OnInput(bytes); break;
    case kMsgQualityReport: handled = OnQualityReport(bytes); break;
    case kMsgQualityReply: handled = OnQualityReply(bytes); break;
    case kMsgKeepAlive: handled = true; break;
    case kMsgInputAck: handled = OnInputAck(bytes); break;
    default: break;
    }
    // Only handled messages refresh lastReceiveTime_, which drives the interruption and disconnect
    // timers in OnPoll; the first one after an interruption notice queues kNetworkResumed.
    if (handled) {
        lastReceiveTime_ = Now();
        if (disconnectNotifySent_ && state_ == kRunning) {
            UdpEvent event;
            event.type = UdpEvent::kNetworkResumed;
            QueueEvent(event);
            disconnectNotifySent_ = 0;
        }
    }
}

bool UdpProtocol::OnSyncRequest(const uint8_t* bytes)
{
    const uint16_t magic = Get16(&bytes[5]);
    if (state_ == kDisconnectedState) {
        RollbackLog("Ignoring sync request as current_state is Disconnected.\n");
        return false;
    }
    // Once the remote magic is known, requests that carry a different one are refused.
    if (remoteMagic_ != 0 && magic != remoteMagic_) {
        RollbackLog("Ignoring sync request from unknown endpoint (%d != %d).\n", magic, remoteMagic_);
        return false;
    }
    std::vector<uint8_t> reply = NewMessage(kMsgSyncReply);
    // The reply echoes the request's random number so the sender can match it.
    Put32(&reply[12], Get32(&bytes[12]));
    SendMsg(std::move(reply));
    if (requestSeen_ == 0) {
        // The next poll sends this endpoint's own request at once.
        requestSeen_ = 1;
        lastSyncRequestTime_ = 0;
    }
    return true;
}

bool UdpProtocol::OnSyncReply(const uint8_t* bytes)
{
    const uint16_t magic = Get16(&bytes[5]);
    const uint32_t reply = Get32(&bytes[12]);
    // Outside syncing the reply is ignored, but one that carries the known magic still counts as
    // traffic from the peer.
    if (state_ != kSyncing) {
        RollbackLog("Ignoring SyncReply while not synching.\n");
        return magic == remoteMagic_;
    }
    // Only a reply to the latest request counts; each new request's random number makes replies to
    // the earlier ones fail here.
    if (reply != syncRandom_) {
        RollbackLog("sync reply %d != %d.  Keep looking...\n", reply, syncRandom_);
        return false;
    }
    if (!connected_) {
        UdpEvent event;
        event.type = UdpEvent::kConnected;
        QueueEvent(event);
        connected_ = 1;
    }
    RollbackLog("Checking sync state (%d round trips remaining).\n", roundTripsLeft_);
    // Each matching reply uses up one round trip: after the first, 4 remain and kSynchronizing
    // reports 1 of 5.
    if (--roundTripsLeft_ == 0) {
        RollbackLog("Synchronized!\n");
        RollbackLog("%s (event: Synchronized).\n", "Queuing event");
        UdpEvent event;
        event.type = UdpEvent::kSynchronized;
        QueueEvent(event);
        state_ = kRunning;
        // The decode base and the acknowledgement start at frame -1, which means no input received
        // yet.
        lastReceivedInput_.frame = -1;
        // From here on, Receive checks this magic on every message that is not a sync message.
        remoteMagic_ = magic;
    } else {
        UdpEvent event;
        event.type = UdpEvent::kSynchronizing;
        event.total = kNumSyncPackets;
        event.count = kNumSyncPackets - static_cast<int32_t>(roundTripsLeft_);
        QueueEvent(event);
        syncRandom_ = Udp_SecureRandom32() & 0xFFFF;
        SendSyncRequest();
    }
    return true;
}

bool UdpProtocol::OnInput(const uint8_t* bytes)
{
    const uint32_t ackWord = Get32(&bytes[56]);
    // The low acknowledgement bit is the peer's disconnect flag; the status and inputs of a
    // flagged message are not read, but its acknowledgement is still applied below.
    if (ackWord & 1) {
        if (state_ != kDisconnectedState && !disconnectEventSent_) {
            RollbackLog("Disconnecting endpoint on remote request.\n");
            UdpEvent event;
            event.type = UdpEvent::kDisconnected;
            QueueEvent(event);
            disconnectEventSent_ = 1;
        }
    } else {
        for (int i = 0; i < kUdpMsgMaxPlayers; ++i) {
            PeerConnectStatus remote;
            remote.word = Get32(&bytes[12 + i * 8]);
            remote.lastFrame = GetI32(&bytes[16 + i * 8]);
            PeerConnectStatus& mine = peerStatus_[i];
            // A disconnect is sticky, since either side's flag keeps it set. A higher remote
            // generation replaces the last frame; otherwise the larger last frame wins.
            const bool disconnected = mine.Disconnected() || remote.Disconnected();
            if (remote.Generation() > mine.Generation()) {
                mine.Set(disconnected, remote.Generation());
                mine.lastFrame = remote.lastFrame;
            } else {
                mine.Set(disconnected, mine.Generation());
                mine.lastFrame = std::max(mine.lastFrame, remote.lastFrame);
            }
        }
        const int numBits = Get16(&bytes[60]);
        if (numBits != 0) {
            const int32_t startGeneration = GetI32(&bytes[44]);
            const int32_t startFrame = GetI32(&bytes[48]);
            lastReceivedInput_.size = bytes[62];
            // A new generation resets the base to all zeros at the frame before its start, the
            // same all-zero base the sender encodes against.
            if (startGeneration != lastReceivedInput_.generation) {
                lastReceivedInput_.generation = startGeneration;
                lastReceivedInput_.frame = startFrame - 1;
                std::memset(lastReceivedInput_.bits, 0, sizeof lastReceivedInput_.bits);
            }
            const uint8_t* data = bytes + kUdpInputHeaderSize;
            const int32_t lastReceivedFrameNumber = lastReceivedInput_.frame;
            int32_t currentFrame = startFrame;
            int offset = 0;
            bool queued = false;
            while (offset < numBits) {
                ROLLBACK_ASSERT(currentFrame <= (lastReceivedInput_.frame + 1));
                // Frames already received are still decoded to move the offset, but their changes
                // are not applied.
                const bool useInputs = currentFrame == lastReceivedInput_.frame + 1;
                while (BitVector_ReadBit(data, &offset)) {
                    const int on = BitVector_ReadBit(data, &offset);
                    const int index = BitVector_ReadNibble(data, &offset);
                    if (useInputs) {
                        if (on)
                            lastReceivedInput_.bits[index / 8] |= static_cast<uint8_t>(1 << (index % 8));
                        else
                            lastReceivedInput_.bits[index / 8] &= static_cast<uint8_t>(~(1 << (index % 8)));
                    }
                }
                ROLLBACK_ASSERT(offset <= numBits);
                if (useInputs) {
                    ROLLBACK_ASSERT(currentFrame == lastReceivedInput_.frame + 1);
                    // The full input of each new frame is queued as a kInput event.
                    lastReceivedInput_.frame = currentFrame;
                    UdpEvent event;
                    event.type = UdpEvent::kInput;
                    event.input = lastReceivedInput_;
                    QueueEvent(event);
                    queued = true;
                    lastInputPacketTime_ = Now();
                    RollbackLog("Sending frame (%d, %d) to queue %d (%s).\n", lastReceivedInput_.generation,
                                lastReceivedInput_.frame, queue_, "");
                } else {
                    RollbackLog("Skipping past frame:(%d, %d) current is (%d, %d).\n", startGeneration, currentFrame,
                                lastReceivedInput_.generation, lastReceivedInput_.frame);
                }
                ++currentFrame;
            }
            ROLLBACK_ASSERT(lastReceivedInput_.frame >= lastReceivedFrameNumber);
            if (queued) {
                lastAcceptedInputTime_ = Now();
                everAccepted_ = true;
            }
        }
    }
    // The acknowledgement is applied whether or not the disconnect flag is set. The arithmetic
    // shift restores the frame, so -1, sent as 0xFFFFFFFE, comes back as -1.
    DropAckedOutput(GetI32(&bytes[52]), static_cast<int32_t>(ackWord) >> 1);
    return true;
}

bool UdpProtocol::OnQualityReport(const uint8_t* bytes)
{
    std::vector<uint8_t> reply = NewMessage(kMsgQualityReply);
    // Echoes the sender's timestamp from byte 14 so the sender can measure the round trip; bytes
    // 12 and 13 carry its frame rate and frame delay as signed bytes.
    Put32(&reply[12], Get32(&bytes[14]));
    SendMsg(std::move(reply));
    remoteFps_ = static_cast<int8_t>(bytes[12]);
    remoteFrameDelay_ = static_cast<int8_t>(bytes[13]);
    return true;
}

bool UdpProtocol::OnQualityReply(const uint8_t* bytes)
{
    // The unsigned subtraction stays correct across a wrap of the 32-bit clock.
    roundTripMs_ = static_cast<int32_t>(Now() - Get32(&bytes[12]));
    return true;
}

bool UdpProtocol::OnInputAck(const uint8_t* bytes)
{
    DropAckedOutput(GetI32(&bytes[12]), static_cast<int32_t>(Get32(&bytes[16]) & 0x7FFFFFFF));
    return true;
}

void UdpProtocol::DropAckedOutput(int32_t generation, int32_t frame)
{
    while (!pendingOutput_.empty()) {
        const GameInput& oldest = pendingOutput_.front();
        // Drops every pending input up to and including (generation, frame), ordered by generation
        // and then frame: an acknowledgement of (0, 12) drops (0, 10) to (0, 12) and keeps (0,
        // 13).
        if (!(oldest.generation < generation || (oldest.generation == generation && oldest.frame <= frame)))
            break;
        RollbackLog("Throwing away acked pending output frame (%d, %d)\n", oldest.generation, oldest.frame);
        // The last input dropped becomes the base for the changes in the next message.
        lastAckedInput_ = oldest;
        pendingOutput_.pop_front();
    }
}

bool UdpProtocol::OnPoll()
{
    if (transport_ == nullptr)
        return true;
    const uint32_t now = Now();
    // Delayed datagrams go to Receive from the front of the queue only, so an entry whose time has
    // come waits behind an earlier one whose time has not.
    while (!receiveDelayQueue_.empty() && receiveDelayQueue_.front().queueTime <= Now()) {
        QueueEntry entry = std::move(receiveDelayQueue_.front());
        receiveDelayQueue_.pop_front();
        Receive(entry.message.data(), static_cast<int32_t>(entry.message.size()));
    }
    PumpSendQueue();
    switch (state_) {
    case kSyncing:
        // With no reply for 2000 ms, a fresh random number makes any late reply to the old request
        // fail to match.
        if (lastSyncRequestTime_ + kSyncRetryMs < now) {
            RollbackLog("No luck syncing after %d ms... Re-queueing sync packet.\n", kSyncRetryMs);
            syncRandom_ = Udp_SecureRandom32() & 0xFFFF;
            SendSyncRequest();
        }
        break;
    case kRunning:
        // The pending inputs are resent when neither a new input frame has arrived nor a resend
        // has happened for 200 ms, and also on the first poll.
        if (lastInputPacketTime_ == 0 || lastInputPacketTime_ + kRunningRetryMs < now) {
            RollbackLog("Haven't exchanged packets in a while (last received:%d  last sent:%d).  Resending.\n",
                        lastReceivedInput_.frame, lastSentInput_.frame);
            SendPendingOutput();
            lastInputPacketTime_ = now;
        }
        if (lastQualityReportTime_ == 0 || lastQualityReportTime_ + kQualityReportMs < now) {
            std::vector<uint8_t> report = NewMessage(kMsgQualityReport);
            report[12] = static_cast<uint8_t>(localFps_);
            report[13] = static_cast<uint8_t>(localFrameDelay_);
            Put32(&report[14], now);
            SendMsg(std::move(report));
            lastQualityReportTime_ = now;
        }
        if (lastNetworkStatsTime_ == 0 || lastNetworkStatsTime_ + kNetworkStatsMs < now) {
            if (statsStartTime_ == 0)
                statsStartTime_ = now;
            // The first pass only sets the start time, so nothing is logged while seconds is 0.
            // Example: after 10 s with 50000 payload bytes in 1000 packets, the total is 78000
            // bytes, or 7800 bytes per second, which makes kbpsSent_ 7 and the overhead 56 %.
            const uint32_t seconds = (now - statsStartTime_) / 1000;
            const int32_t totalBytes = bytesSent_ + kUdpHeaderBytes * packetsSent_;
            if (seconds > 0) {
                const float bps = static_cast<float>(totalBytes) / static_cast<float>(seconds);
                kbpsSent_ = static_cast<int32_t>(bps / 1024);
                const float udpOverhead =
                    100.0f * static_cast<float>(kUdpHeaderBytes * packetsSent_) / static_cast<float>(bytesSent_);
                RollbackLog("Network Stats -- Bandwidth: %.2f KBps   Packets Sent: %5d (%.2f pps)   KB Sent: %.2f    "
                            "UDP Overhead: %.2f %%.\n",
                            static_cast<double>(kbpsSent_), packetsSent_,
                            static_cast<double>(packetsSent_) / seconds, totalBytes / 1024.0,
                            static_cast<double>(udpOverhead));
            }
            lastNetworkStatsTime_ = now;
        }
        // A keep-alive goes out when nothing has been sent for 200 ms, and SendMsg then resets
        // lastSendTime_.
        if (lastSendTime_ != 0 && lastSendTime_ + kKeepAliveMs < now) {
            RollbackLog("Sending keep alive packet\n");
            SendMsg(NewMessage(kMsgKeepAlive));
        }
        // A timeout of 0 turns off both the interruption notice and the disconnect event. The
        // notice can come again after a handled message clears its flag; the disconnect flag is
        // not cleared in this code.
        if (disconnectTimeout_ != 0) {
            if (disconnectNotifyStart_ != 0 && !disconnectNotifySent_ &&
                lastReceiveTime_ + static_cast<uint32_t>(disconnectNotifyStart_) < now) {
                RollbackLog("Endpoint has stopped receiving packets for %d ms.  Sending notification.\n",
                            disconnectNotifyStart_);
                UdpEvent event;
                event.type = UdpEvent::kNetworkInterrupted;
                // The time still left before the disconnect event.
                event.msLeft = disconnectTimeout_ - disconnectNotifyStart_;
                QueueEvent(event);
                disconnectNotifySent_ = 1;
            }
            if (lastReceiveTime_ + static_cast<uint32_t>(disconnectTimeout_) < now && !disconnectEventSent_) {
                RollbackLog("Endpoint has stopped receiving packets for %d ms.  Disconnecting.\n",
                            disconnectTimeout_);
                UdpEvent event;
                event.type = UdpEvent::kDisconnected;
                QueueEvent(event);
                disconnectEventSent_ = 1;
            }
        }
        break;
    case kDisconnectedState:
        if (shutdownTime_ != 0 && shutdownTime_ < now) {
            RollbackLog("Shutting down udp connection.\n");
            // Without a transport, later calls to OnPoll, Synchronize, SendInput and AcceptsSender
            // return early.
            transport_ = nullptr;
            shutdownTime_ = 0;
        }
        break;
    default:
        break;
    }
    return true;
}

void UdpProtocol::SetLocalFrameNumber(int32_t frame, int32_t localFrameDelay)
{
    localFrameDelay_ = localFrameDelay;
    // The estimate needs at least one accepted input to work from.
    if (!everAccepted_)
        return;
    const int32_t halfRtt = roundTripMs_ / 2;
    const uint32_t sinceInput = Now() - lastAcceptedInputTime_ + static_cast<uint32_t>(halfRtt);
    const int32_t remoteFrame =
        static_cast<int32_t>((sinceInput * static_cast<uint32_t>(remoteFps_)) / 1000);
    // Example: frame 100, last received frame 95, round trip 100 ms (half is 50), input accepted
    // 30 ms ago, remote rate 60: the remote frame term is (30 + 50) * 60 / 1000 = 4, and the
    // advantage is 100 - 95 + 3 - 4 = 4.
    localFrameAdvantage_ = frame - lastReceivedInput_.frame + (halfRtt * 60) / 1000 - remoteFrame;
}

int32_t UdpProtocol::RecommendFrameDelay() const
{
    int32_t sum = 0;
    for (int32_t advantage : timeSyncAdvantage_)
        sum += advantage;
    // Example: advantages that sum to 200 average 5, so 5 is recommended; an average of 2 or less
    // recommends 0, and 9 is the cap.
    const int32_t average = static_cast<int32_t>(std::lround(static_cast<double>(sum) / 40.0));
    if (average <= 2)
        return 0;
    return std::min(average, 9);
}

bool UdpProtocol::GetPeerConnectStatus(int32_t queue, int32_t* lastFrame) const
{
    *lastFrame = peerStatus_[queue].lastFrame;
    // True while the merged status of that queue is not disconnected; lastFrame is written either
    // way.
    return !peerStatus_[queue].Disconnected();
}

void UdpProtocol::GetNetworkStats(NetworkStats* stats) const
{
    stats->pendingInputs = static_cast<int32_t>(pendingOutput_.size());
    stats->roundTripMs = roundTripMs_;
    stats->sendKBps = kbpsSent_;
    stats->localFrameAdvantage = localFrameAdvantage_;
}

void UdpProtocol::OnNewGeneration(int32_t generation)
{
    RollbackLog("OnNewGeneration generation: %d.\n", generation);
    // Walks from the oldest pending input and stops at the first one already in the new
    // generation. Before that point, inputs at or past the generation's first frame are dropped
    // and earlier ones are kept: for generation 50 with pending (0, 48) to (0, 51), frames 48 and
    // 49 stay.
    for (auto it = pendingOutput_.begin(); it != pendingOutput_.end();) {
        if (it->generation == generation)
            break;
        if (it->frame >= generation) {
            RollbackLog("Throwing away old generation pending output frame (%d, %d)\n", it->generation, it->frame);
            it = pendingOutput_.erase(it);
        } else {
            ++it;
        }
    }
}

void UdpProtocol::LogMsg(const char* prefix, const uint8_t* bytes) const
{
    // Returns at once unless logging is on, so the decoding below costs nothing otherwise.
    if (!RollbackLog_Enabled())
        return;
    switch (bytes[9]) {
    case kMsgSyncRequest: RollbackLog("%s sync-request (%d).\n", prefix, Get32(&bytes[12])); break;
    case kMsgSyncReply: RollbackLog("%s sync-reply (%d).\n", prefix, Get32(&bytes[12])); break;
    case kMsgInput:
        RollbackLog("%s game-compressed-input (%d, %d) (+ %d bits).\n", prefix, GetI32(&bytes[44]),
                    GetI32(&bytes[48]), Get16(&bytes[60]));
        break;
    case kMsgQualityReport: RollbackLog("%s quality report.\n", prefix); break;
    case kMsgQualityReply: RollbackLog("%s quality reply.\n", prefix); break;
    case kMsgKeepAlive: RollbackLog("%s keep alive.\n", prefix); break;
    case kMsgInputAck: RollbackLog("%s input ack.\n", prefix); break;
    default: break;
    }
}
