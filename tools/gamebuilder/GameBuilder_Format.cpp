// GEN8 payload layout, shared by the builder and the dump.
#include <cstring>

#include "GameBuilder_Format.h"

namespace {

// Writes little-endian at base + at; the caller must already have sized out to cover it.
void At32(std::vector<uint8_t>& out, size_t base, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[base + at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void At64(std::vector<uint8_t>& out, size_t base, size_t at, uint64_t v)
{
    At32(out, base, at, static_cast<uint32_t>(v));
    At32(out, base, at + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace

// Fields up to the room count depend on the version, then come the count word and 4 bytes per
// room. When speed is present, 44 more bytes follow, of which the speed float is the last word.
size_t GameHeader_PayloadSize(const GameHeader& h)
{
    return GameHeader_RoomCountAt(h.version) + 4 + 4 * h.rooms.size() + (GameHeader_HasSpeed(h) ? 44 : 0);
}

void GameHeader_Write(const GameHeader& h, uint32_t config, uint32_t name, uint32_t display, std::vector<uint8_t>& out)
{
    const size_t base = out.size();
    const uint8_t v = h.version;
    // The resize zero-fills, so every field that a lower version skips stays 0.
    out.resize(base + GameHeader_PayloadSize(h), 0);
    out[base] = h.debugOff;
    out[base + 1] = v;
    At32(out, base, 8, config);
    At32(out, base, 12, h.lastInstance);
    At32(out, base, 16, h.lastTile);
    At32(out, base, 20, h.gameId);
    At32(out, base, 40, name);
    if (v >= 8) {
        At32(out, base, 44, h.major);
        At32(out, base, 60, h.width);
        At32(out, base, 64, h.height);
        At32(out, base, 68, h.windowFlags);
    }
    if (v >= 10)
        At32(out, base, 100, display);
    if (v >= 12)
        At64(out, base, 112, h.features);
    if (v >= 14)
        At32(out, base, 124, h.port);
    size_t at = GameHeader_RoomCountAt(v);
    At32(out, base, at, static_cast<uint32_t>(h.rooms.size()));
    // Pre-incrementing puts the first room 4 bytes after the count; afterwards at is the last
    // room's position, or the count's own position when there are none.
    for (uint32_t room : h.rooms)
        At32(out, base, at += 4, room);
    if (GameHeader_HasSpeed(h)) {
        uint32_t bits;
        memcpy(&bits, &h.speed, 4);
        At32(out, base, at + 4 + 40, bits);
    }
}

namespace {

uint32_t Word(const std::vector<uint8_t>& code, size_t at)
{
    return static_cast<uint32_t>(code[at]) | (static_cast<uint32_t>(code[at + 1]) << 8) |
           (static_cast<uint32_t>(code[at + 2]) << 16) | (static_cast<uint32_t>(code[at + 3]) << 24);
}

void SetWord(std::vector<uint8_t>& code, size_t at, uint32_t w)
{
    for (int i = 0; i < 4; ++i)
        code[at + i] = static_cast<uint8_t>(w >> (8 * i));
}

// Bit 30 marks an instruction with an operand, whose size comes from the table by the type in bits
// 16 to 19; otherwise the instruction is one word.
size_t Step(uint32_t w) { return 4 + ((w & 0x40000000u) ? kOldOperandSize[(w >> 16) & 0xF] : 0); }

}  // namespace

// Rewrites opcodes in place, stepping instruction by instruction. On failure at is left on the
// offending word and the words before it are already converted. The mask 0xE0FFFFFF keeps the top
// three bits and the low 24 bits and replaces only the five opcode bits.
bool GameCode_ToOld(std::vector<uint8_t>& code, size_t& at, std::string& why)
{
    for (at = 0; at + 4 <= code.size();) {
        uint32_t w = Word(code, at);
        uint32_t op = (w >> 24) & 0x1F;
        if ((w & 0x40000000u) && ((w >> 16) & 0xF) == 7) {
            why = "an operand of type 7, which the older loader does not step over";
            return false;
        }
        // Opcode 21 carries its comparison kind in bits 8 to 15; kinds 1 to 6 become old opcodes
        // 17 to 22. Other opcodes take the first old index that maps to them outside 17 to 22,
        // which are reserved for comparisons.
        int old = -1;
        if (op == 21) {
            uint32_t kind = (w >> 8) & 0xFF;
            if (kind < 1 || kind > 6) {
                why = "comparison kind " + std::to_string(kind) + " has no older-format opcode";
                return false;
            }
            old = static_cast<int>(16 + kind);
            w &= ~0x0000FF00u;  // the loader writes the kind back
        } else {
            for (int i = 0; i < 32 && old < 0; ++i)
                if (kOldOpcodeToNew[i] == op && !(i >= 17 && i <= 22))
                    old = i;
        }
        if (old < 0) {
            why = "opcode " + std::to_string(op) + " has no older-format form";
            return false;
        }
        SetWord(code, at, (w & 0xE0FFFFFFu) | (static_cast<uint32_t>(old) << 24));
        at += Step(w);
    }
    return true;
}

// The inverse walk never fails. When the mapped opcode is 21, the kind byte is set to the top byte
// of the old word minus 16. For example, old opcode 18 with the top three bits clear gives kind 2.
void GameCode_FromOld(std::vector<uint8_t>& code)
{
    for (size_t at = 0; at + 4 <= code.size();) {
        uint32_t w = Word(code, at);
        uint32_t old = (w >> 24) & 0x1F;
        uint32_t now = kOldOpcodeToNew[old];
        uint32_t out = (w & 0xE0FFFFFFu) | (now << 24);
        if (now == 21)
            out = (out & ~0x0000FF00u) | ((((w >> 24) - 16) & 0xFF) << 8);
        SetWord(code, at, out);
        at += Step(w);
    }
}

namespace {
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Each 3 bytes become four characters. A tail of 1 or 2 bytes is padded with "=", so "ab" encodes
// as "YWI=".
std::string GameBase64_Encode(const std::string& bytes)
{
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                           uint32_t(uint8_t(bytes[i + 2]));
        for (int k = 3; k >= 0; --k)
            out += kBase64[(v >> (6 * k)) & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2)
            v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Decoding stops at the first "=", and the NUL check is there because strchr would otherwise match
// the table's terminator. Re-encoding and comparing then rejects anything not in canonical form,
// such as text after the padding or nonzero leftover bits.
bool GameBase64_Decode(const std::string& text, std::string& bytes)
{
    bytes.clear();
    if (text.size() % 4 != 0)
        return false;
    uint32_t v = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=')
            break;
        const char* at = c != '\0' ? strchr(kBase64, c) : nullptr;
        if (at == nullptr)
            return false;
        v = (v << 6) | uint32_t(at - kBase64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((v >> bits) & 0xFF);
        }
    }
    return GameBase64_Encode(bytes) == text;
}

// Unknown codes are shown as their number, so every value has a name.
std::string GameExtension_TypeName(uint32_t type)
{
    return type == 1 ? "text" : type == 2 ? "real" : std::to_string(type);
}

std::string GameExtension_OptionKindName(uint32_t kind)
{
    return kind == 0 ? "bool" : kind == 1 ? "real" : kind == 2 ? "text" : std::to_string(kind);
}
