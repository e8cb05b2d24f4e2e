/*
 * Converts relay messages between the UdpRelayMsg record and their datagram bytes. Encode writes
 * an 11-byte preamble (the 8-byte magic and three single bytes), then the type byte, the 32-bit id
 * and the fields of that type. Decode skips the same 11 bytes and reads the same fields in the
 * same order, so for each type both switches must list identical fields. FieldReader and
 * FieldWriter keep a running offset and move integers little-endian one byte at a time, whatever
 * the host's byte order.
 */
#include "rollback/lib/network/UdpRelayMsg.h"

#include <algorithm>
#include <cstring>

namespace {

// Little-endian fields in order; a field the datagram no longer holds is left
// as it was (zero).
class FieldReader {
public:
    // Keeps only the pointer, so bytes must outlive the reader; length bounds every read.
    FieldReader(const uint8_t* bytes, int32_t length) : bytes_(bytes), length_(length) {}
    template <typename T>
    void Get(T* value)
    {
        // A field that would run past length is skipped without moving the offset, so the value
        // keeps the zero of the reset record.
        if (at_ + static_cast<int32_t>(sizeof(T)) > length_)
            return;
        T v = 0;
        // Builds the value lowest byte first: bytes 01 02 00 00 read as a uint32_t give 0x0201,
        // that is 513.
        for (size_t i = 0; i < sizeof(T); ++i)
            v = static_cast<T>(v | static_cast<T>(static_cast<T>(bytes_[at_ + static_cast<int32_t>(i)]) << (8 * i)));
        *value = v;
        at_ += static_cast<int32_t>(sizeof(T));
    }
    void GetBytes(void* out, int32_t count)
    {
        // Copies only what remains, clamped to 0..count, but still advances by the full count;
        // once a byte field runs short, the offset passes length and every later Get is skipped.
        const int32_t n = std::clamp(length_ - at_, 0, count);
        std::memcpy(out, bytes_ + at_, static_cast<size_t>(n));
        at_ += count;
    }
    void Skip(int32_t count) { at_ += count; }

private:
    const uint8_t* bytes_;
    int32_t length_;
    int32_t at_ = 0;
};

class FieldWriter {
public:
    explicit FieldWriter(uint8_t* out) : out_(out) {}
    template <typename T>
    void Put(T value)
    {
        // Writes lowest byte first: Put<uint32_t>(0x01020304) emits 04 03 02 01. No bound is
        // checked, so the caller's buffer must hold the whole message.
        for (size_t i = 0; i < sizeof(T); ++i)
            out_[at_++] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
    void PutBytes(const void* bytes, int32_t count)
    {
        std::memcpy(out_ + at_, bytes, static_cast<size_t>(count));
        at_ += count;
    }
    int32_t Length() const { return at_; }

private:
    uint8_t* out_;
    int32_t at_ = 0;
};

}  // namespace

// Starts from a default record, so any field the type does not carry, or the datagram is too short
// for, reads as zero.
void UdpRelayMsg_Decode(const uint8_t* bytes, int32_t length, UdpRelayMsg* message)
{
    *message = UdpRelayMsg();
    FieldReader in(bytes, length);
    // Skips the 8-byte magic and the three single bytes Encode writes after it; the type byte sits
    // at offset 11 and the id at offsets 12 to 15.
    in.Skip(11);
    in.Get(&message->type);
    in.Get(&message->id);
    switch (message->type) {
    case kRelayRequestInfo:
        in.Get(&message->headerValue);
        in.Get(&message->joinValue);
        in.GetBytes(message->token, 16);
        in.Get(&message->prefsEnabled);
        in.Get(&message->latency);
        break;
    case kRelayConnectionRejected:
        in.Get(&message->reason);
        in.GetBytes(message->text, kRelayTextBytes);
        break;
    case kRelayResponseInfo:
        in.Get(&message->roomSize);
        in.Get(&message->yourIndex);
        break;
    case kRelayPing:
    case kRelayPong:
        in.Get(&message->time);
        break;
    case kRelayMsgAck:
        in.Get(&message->ackId);
        break;
    case kRelayStartGameRequest:
    case kRelayStartGame:
        in.Get(&message->mask);
        in.Get(&message->sequence);
        break;
    case kRelayEndGame:
        in.GetBytes(message->text, kRelayTextBytes);
        break;
    case kRelayChecksumReport:
        in.Get(&message->frame);
        in.Get(&message->checksum);
        break;
    case kRelayChatMsg:
        in.Get(&message->source);
        in.Get(&message->destination);
        in.Get(&message->sequence);
        in.GetBytes(message->chat, kChatTextBytes);
        break;
    case kRelayPlayerPrefs:
        in.Get(&message->source);
        in.Get(&message->sequence);
        in.Get(&message->prefsLength);
        // The length is clamped before it serves as a copy size, so a claimed length above
        // kPrefsMaxBytes cannot overrun prefs; any bytes past the clamp are not read.
        message->prefsLength = std::min<uint32_t>(message->prefsLength, kPrefsMaxBytes);
        in.GetBytes(message->prefs, static_cast<int32_t>(message->prefsLength));
        break;
    // Unknown types keep only their type and id.
    default:
        break;
    }
    // Texts always end inside their fields.
    message->text[kRelayTextBytes - 1] = '\0';
    message->chat[kChatTextBytes - 1] = '\0';
}

int32_t UdpRelayMsg_Encode(const UdpRelayMsg& message, uint8_t* out)
{
    FieldWriter w(out);
    w.PutBytes(kRelayMagic, 8);
    w.Put<uint8_t>(1);
    w.Put<uint8_t>(7);
    w.Put<uint8_t>(0);
    w.Put(message.type);
    w.Put(message.id);
    switch (message.type) {
    case kRelayRequestInfo:
        w.Put(message.headerValue);
        w.Put(message.joinValue);
        w.PutBytes(message.token, 16);
        w.Put(message.prefsEnabled);
        w.Put(message.latency);
        break;
    case kRelayConnectionRejected:
        w.Put(message.reason);
        w.PutBytes(message.text, kRelayTextBytes);
        break;
    case kRelayResponseInfo:
        w.Put(message.roomSize);
        w.Put(message.yourIndex);
        break;
    case kRelayPing:
    case kRelayPong:
        // A ping or pong takes 11 preamble bytes + 1 type + 4 id + 8 time = 24 bytes.
        w.Put(message.time);
        break;
    case kRelayMsgAck:
        w.Put(message.ackId);
        break;
    case kRelayStartGameRequest:
    case kRelayStartGame:
        w.Put(message.mask);
        w.Put(message.sequence);
        break;
    case kRelayEndGame:
        w.PutBytes(message.text, kRelayTextBytes);
        break;
    case kRelayChecksumReport:
        w.Put(message.frame);
        w.Put(message.checksum);
        break;
    case kRelayChatMsg:
        w.Put(message.source);
        w.Put(message.destination);
        w.Put(message.sequence);
        w.PutBytes(message.chat, kChatTextBytes);
        break;
    case kRelayPlayerPrefs: {
        // This is the same clamp Decode applies, so the length written and the number of bytes
        // copied stay equal and the reader stays in step.
        const uint32_t n = std::min<uint32_t>(message.prefsLength, kPrefsMaxBytes);
        w.Put(message.source);
        w.Put(message.sequence);
        w.Put(n);
        w.PutBytes(message.prefs, static_cast<int32_t>(n));
        break;
    }
    default:
        break;
    }
    // The offset after the last field is the datagram length.
    return w.Length();
}
