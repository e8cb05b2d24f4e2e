// Game data file back to text. Nothing in the file is trusted: every offset,
// count, size and chain step is checked against the file before it is used,
// and the text is built again and compared with the file, so what the dump
// gives always builds the same bytes.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "GameBuilder.h"
#include "GameBuilder_Audio.h"
#include "GameBuilder_Format.h"
#include "GameBuilder_Room.h"
#include "GameBuilder_Sequence.h"
#include "GameBuilder_Shaders.h"
#include "Kasm.h"
#include "Kasm_Syntax.h"

namespace {

// Where a chunk's payload begins (the file offset just past its 8-byte tag and size), how many
// bytes it holds, and whether it was seen. Run fills these in, and every reader bounds its reads
// with them. A lookup of a tag that was never seen makes a default entry, which reads as absent.
struct Chunk {
    size_t payload = 0;
    size_t size = 0;
    bool present = false;
};

// One CODE record. record is the record's file offset and code is its bytecode's offset. An entry
// with owner >= 0 reuses another entry's bytecode from byte start. Only entries with owner -1 fill
// program, which Variables and Functions then patch and Run disassembles.
struct Entry {
    std::string name;
    uint32_t record = 0;
    uint32_t length = 0;
    uint32_t locals = 0, args = 0, flags = 0, start = 0;
    size_t code = 0;  // file offset of the bytecode
    int owner = -1;   // entry whose bytecode this one shares
    std::vector<std::pair<uint32_t, std::string>> localNames;
    KasmProgram program;
};

// A name that kasm accepts as a bare label is written as it is, and any other is quoted, so the
// builder reads back the same string.
std::string Name(const std::string& s) { return kasm::IsLabelName(s) ? s : kasm::QuoteString(s); }

// Renders four tag bytes for messages and raw chunk names. Printable ASCII stays and any other
// byte becomes \xNN, so the bytes 'A', 'B', 0x01, 'C' read as AB\x01C.
std::string TagText(const uint8_t* p)
{
    std::string out;
    for (int i = 0; i < 4; ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7F) {
            out += static_cast<char>(p[i]);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", p[i]);
            out += hex;
        }
    }
    return out;
}

// Handles one file in one pass. Run splits it into chunks, the readers fill the members in a fixed
// order, then Run writes the text and checks that it builds back to the same bytes. error holds
// the first failure.
class Dumper {
public:
    Dumper(const uint8_t* data, size_t size) : d_(data), n_(size) {}
    bool Run(std::string& text);
    std::string error;

private:
    // Keeps only the first message, so a precise failure already recorded (say by U32 inside
    // Record) is not overwritten by a caller's broader one. It returns false so callers can return
    // its result directly.
    bool Fail(const std::string& message)
    {
        if (error.empty())
            error = message;
        return false;
    }
    bool U32(size_t at, uint32_t& v, const std::string& what)
    {
        // Written as two comparisons so nothing can overflow: with n_ = 10, at = 7 fails and at =
        // 6 reads bytes 6 to 9. The bytes are assembled little-endian whatever the host's byte
        // order.
        if (at > n_ || n_ - at < 4)
            return Fail("truncated file: " + what + " at byte " + std::to_string(at) + " runs past the end");
        v = static_cast<uint32_t>(d_[at]) | (static_cast<uint32_t>(d_[at + 1]) << 8) |
            (static_cast<uint32_t>(d_[at + 2]) << 16) | (static_cast<uint32_t>(d_[at + 3]) << 24);
        return true;
    }
    // A u32 that must lie inside the chunk.
    bool In(const Chunk& c, size_t at, uint32_t& v, const std::string& what)
    {
        // Checks the word against the chunk before U32 checks it against the file, so a field
        // cannot spill into the next chunk even when the file goes on.
        if (at < c.payload || at + 4 > c.payload + c.size)
            return Fail(what + " runs past the end of its chunk");
        return U32(at, v, what);
    }
    bool Text(uint32_t at, std::string& s, const std::string& what)
    {
        // The text runs from at to the first zero byte, and the zero is not part of s. memchr
        // searches only the rest of the file, so text with no terminator fails instead of being
        // read past the buffer.
        if (at >= n_)
            return Fail(what + ": text offset " + std::to_string(at) + " is outside the file");
        const void* zero = memchr(d_ + at, 0, n_ - at);
        if (!zero)
            return Fail(what + ": text at byte " + std::to_string(at) + " has no terminating 0");
        s.assign(reinterpret_cast<const char*>(d_ + at), static_cast<const uint8_t*>(zero) - (d_ + at));
        return true;
    }
    // The first `count` words of a record.
    bool Record(size_t at, uint32_t* words, size_t count, const std::string& what)
    {
        // Stops at the first word that lies outside the file and leaves the later words as they
        // were.
        for (size_t k = 0; k < count; ++k)
            if (!U32(at + 4 * k, words[k], what))
                return false;
        return true;
    }
    // The words of a chunk that starts with their count: offsets of its records, or indices.
    bool Words(const Chunk& c, const std::string& tag, std::vector<uint32_t>& words)
    {
        uint32_t count = 0;
        if (!In(c, c.payload, count, tag + " count"))
            return false;
        // Counts against the room left after the count word: with c.size = 20, at most (20 - 4) /
        // 4 = 4 words fit. Past this check every In in the loop lands inside the chunk, so its
        // result needs no test.
        if (count > (c.size - 4) / 4)
            return Fail(tag + " count " + std::to_string(count) + " runs past the end of its chunk");
        words.resize(count);
        for (uint32_t i = 0; i < count; ++i)
            In(c, c.payload + 4 + 4 * size_t(i), words[i], tag);
        return true;
    }
    bool OptionalText(uint32_t at, std::string& s, bool& has, const std::string& what)
    {
        // Offset 0 means the field is absent, so has is false and s is left untouched. Any other
        // offset must point at valid text.
        has = at != 0;
        return !has || Text(at, s, what);
    }
    bool Header();
    bool Strings();
    bool Code();
    bool Variables();
    bool Functions();
    bool Scripts();
    bool Timelines();
    bool Tags();
    bool Objects(std::string& out);
    bool Options(std::string& out);
    bool Extensions();
    bool Paths(std::string& out);
    // The entry whose bytecode holds [at, at + 8): its index, or -1.
    int BlockOf(size_t at) const;

    const uint8_t* d_;
    size_t n_;
    std::map<std::string, Chunk> chunks_;
    // Set from the header version in Header. It picks the record layouts in Code, Variables and
    // Functions and whether bytecode is converted, so Header must run before those three.
    bool newer_ = true;
    GameHeader header_;
    std::vector<std::string> strings_;
    std::vector<Entry> code_;
    // The three leading words of a newer-layout VARI chunk, written back unchanged on the vari
    // line.
    uint32_t variCounts_[3] = {0, 0, 0};
    struct Variable {
        std::string name;
        int32_t instance = 0, id = 0;
    };
    std::vector<Variable> variables_;
    std::vector<std::string> functions_;
    std::vector<std::string> scripts_;  // the lines
    // Code entry indices from GLOB, each checked against code_ before it is stored; gameEnd_ is
    // the same for KLEN.
    std::vector<uint32_t> globals_;
    std::vector<uint32_t> gameEnd_;
    std::vector<std::string> features_;  // "" with featureEmpty_ set: offset 0
    std::vector<bool> featureEmpty_;
    // Chunks with unknown tags, copied byte for byte and written last as chunk statements.
    std::vector<GameRawChunk> raw_;
    std::string timelines_;  // the statements
    std::string tags_;
    // Variables and Functions share this set, so an operand word reached by both a variable chain
    // and a function chain fails on the second claim.
    std::set<size_t> linked_;  // operand words already claimed by a chain
    std::string extensions_;   // the extension blocks' text
};

// EXTN holds a list of record offsets. Each record has six words: tag, name, version, extra, then
// the offsets of a counted file list and a counted option list. The text writes name, version, tag
// and extra in that order.
bool Dumper::Extensions()
{
    const Chunk& c = chunks_["EXTN"];
    if (!c.present)
        return true;
    std::vector<uint32_t> words;
    if (!Words(c, "EXTN", words))
        return false;
    const uint32_t count = static_cast<uint32_t>(words.size());
    std::string& out = extensions_;
    // A text field: left out when 0, else " key text".
    auto field = [&](uint32_t at, const char* key, const std::string& what) {
        if (at == 0)
            return true;
        std::string text;
        if (!Text(at, text, what))
            return false;
        out += std::string(" ") + key + " " + kasm::QuoteString(text);
        return true;
    };
    // A name at offset 0 cannot be written back by the text form, so it is refused instead of
    // being dumped empty.
    auto required = [&](uint32_t at, const std::string& what, std::string& text) {
        if (at == 0)
            return Fail(what + " has no name, which the text form does not keep");
        return Text(at, text, what);
    };
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = words[i];
        // A zero offset in the list is a gap. It is kept as extension-empty so the list keeps its
        // positions when rebuilt.
        if (at == 0) {
            out += "extension-empty\n";
            continue;
        }
        const std::string what = "extension " + std::to_string(i);
        uint32_t w[6];
        if (!Record(at, w, 6, what))
            return false;
        std::string name;
        if (!required(w[1], what, name))
            return false;
        out += "extension " + kasm::QuoteString(name);
        if (!field(w[2], "version", what) || !field(w[0], "tag", what) || !field(w[3], "extra", what))
            return false;
        out += "\n";
        uint32_t files = 0;
        // w[4] points at a count word followed by that many file record offsets; the same holds
        // for w[5] and options.
        if (!U32(w[4], files, what + " file count"))
            return false;
        for (uint32_t f = 0; f < files; ++f) {
            uint32_t fileAt = 0;
            if (!U32(size_t(w[4]) + 4 + 4 * size_t(f), fileAt, what + " file"))
                return false;
            if (fileAt == 0) {
                out += "    file-empty\n";
                continue;
            }
            const std::string fwhat = what + " file " + std::to_string(f);
            uint32_t fw[5];
            // A file record is name, final, init, kind and function count, with the function
            // offsets from byte 20 on.
            if (!Record(fileAt, fw, 5, fwhat))
                return false;
            std::string fname;
            if (!required(fw[0], fwhat, fname))
                return false;
            out += "    file " + kasm::QuoteString(fname);
            if (!field(fw[2], "init", fwhat) || !field(fw[1], "final", fwhat))
                return false;
            out += " kind " + std::to_string(int32_t(fw[3])) + "\n";
            // fw[4] is not bounded in advance: each offset read is checked by U32 and fails at the
            // first one beyond the file.
            for (uint32_t k = 0; k < fw[4]; ++k) {
                uint32_t fnAt = 0;
                if (!U32(size_t(fileAt) + 20 + 4 * size_t(k), fnAt, fwhat + " function"))
                    return false;
                const std::string gwhat = fwhat + " function " + std::to_string(k);
                uint32_t g[6];
                // A function record is name, a signed value, kind, return type, symbol and
                // argument count, with the argument type words from byte 24 on.
                for (int j = 0; j < 6; ++j)
                    if (!U32(size_t(fnAt) + 4 * size_t(j), g[j], gwhat))
                        return false;
                std::string gname;
                if (!required(g[0], gwhat, gname))
                    return false;
                // Makes a huge argument count fail at once. Each type word is still checked by U32
                // as it is read.
                if (g[5] > (n_ - fnAt) / 4)
                    return Fail(gwhat + " argument types run past the end of the file");
                out += "        func " + kasm::QuoteString(gname) + " " + std::to_string(int32_t(g[1]));
                if (!field(g[4], "symbol", gwhat))
                    return false;
                out += " kind " + std::to_string(int32_t(g[2])) + " returns " + GameExtension_TypeName(g[3]);
                if (g[5] > 0) {
                    out += " args";
                    for (uint32_t a = 0; a < g[5]; ++a) {
                        uint32_t type = 0;
                        if (!U32(size_t(fnAt) + 24 + 4 * size_t(a), type, gwhat))
                            return false;
                        out += " " + GameExtension_TypeName(type);
                    }
                }
                out += "\n";
            }
        }
        uint32_t options = 0;
        if (!U32(w[5], options, what + " option count"))
            return false;
        for (uint32_t o = 0; o < options; ++o) {
            uint32_t optionAt = 0;
            if (!U32(size_t(w[5]) + 4 + 4 * size_t(o), optionAt, what + " option"))
                return false;
            if (optionAt == 0) {
                out += "    option-empty\n";
                continue;
            }
            const std::string owhat = what + " option " + std::to_string(o);
            uint32_t ow[3];
            if (!Record(optionAt, ow, 3, owhat))
                return false;
            std::string oname, value, decoded;
            if (!required(ow[0], owhat, oname) || !required(ow[1], owhat + " value", value))
                return false;
            const std::string kind = GameExtension_OptionKindName(ow[2]);
            // Option values are stored as base64 text. When a value decodes and holds no zero
            // byte, the decoded text is written; otherwise the stored text is written unchanged as
            // option-base64.
            if (GameBase64_Decode(value, decoded) && decoded.find('\0') == std::string::npos)
                out += "    option " + kasm::QuoteString(oname) + " " + kind + " " + kasm::QuoteString(decoded) + "\n";
            else
                out += "    option-base64 " + kasm::QuoteString(oname) + " " + kind + " " + kasm::QuoteString(value) +
                       "\n";
        }
        out += "end\n";
    }
    return true;
}

// GEN8 opens with a debug byte and a version byte. The version decides which later fields exist
// and where the room list sits.
bool Dumper::Header()
{
    const Chunk& c = chunks_["GEN8"];
    if (!c.present)
        return Fail("no GEN8 header chunk");
    if (c.size < 2)
        return Fail("GEN8 chunk too short for its version byte");
    header_.debugOff = d_[c.payload];
    header_.version = d_[c.payload + 1];
    newer_ = header_.version > GAME_NEWER_CODE_VERSION;
    const size_t roomAt = GameHeader_RoomCountAt(header_.version);
    uint32_t rooms = 0, config = 0, name = 0, display = 0, low = 0, high = 0, speed = 0;
    const size_t p = c.payload;
    if (!In(c, p + roomAt, rooms, "GEN8 room count"))
        return false;
    // The In above proved roomAt + 4 <= c.size, so this subtraction cannot wrap. With c.size = 140
    // and roomAt = 80, at most (140 - 84) / 4 = 14 rooms fit.
    if (rooms > (c.size - roomAt - 4) / 4)
        return Fail("GEN8 room order of " + std::to_string(rooms) + " rooms runs past the end of its chunk");
    if (!In(c, p + 8, config, "GEN8 configuration name") || !In(c, p + 12, header_.lastInstance, "GEN8") ||
        !In(c, p + 16, header_.lastTile, "GEN8") || !In(c, p + 20, header_.gameId, "GEN8") ||
        !In(c, p + 40, name, "GEN8 project name"))
        return false;
    if (header_.version >= 8 &&
        (!In(c, p + 44, header_.major, "GEN8") || !In(c, p + 60, header_.width, "GEN8") ||
         !In(c, p + 64, header_.height, "GEN8") || !In(c, p + 68, header_.windowFlags, "GEN8")))
        return false;
    if (header_.version < 8)
        header_.major = 2;  // the word belongs to the room count
    if (header_.version >= 10 && !In(c, p + 100, display, "GEN8 display name"))
        return false;
    if (header_.version >= 12) {
        if (!In(c, p + 112, low, "GEN8") || !In(c, p + 116, high, "GEN8"))
            return false;
        header_.features = low | (static_cast<uint64_t>(high) << 32);
    }
    if (header_.version >= 14 && !In(c, p + 124, header_.port, "GEN8"))
        return false;
    // The room count was bounded against the chunk above, so every In here succeeds.
    for (uint32_t i = 0; i < rooms; ++i) {
        uint32_t room = 0;
        In(c, p + roomAt + 4 + 4 * i, room, "GEN8 room order");
        header_.rooms.push_back(room);
    }
    // The speed sits 40 bytes past the end of the room list, so its offset moves with the room
    // count. Its bits are copied into the float unchanged.
    if (GameHeader_HasSpeed(header_)) {
        if (!In(c, p + roomAt + 4 + 4 * rooms + 40, speed, "GEN8 game speed"))
            return false;
        memcpy(&header_.speed, &speed, 4);
    }
    // The text offsets are resolved last. A zero offset leaves that line out of the header text
    // and marks it absent.
    return OptionalText(config, header_.config, header_.hasConfig, "GEN8 configuration name") &&
           OptionalText(name, header_.name, header_.hasName, "GEN8 project name") &&
           OptionalText(display, header_.display, header_.hasDisplay, "GEN8 display name");
}

// Each STRG offset points at a length word followed by that many bytes. Strings are taken by
// length, so they may hold zero bytes. Each program copies this table, so Strings must run before
// Code.
bool Dumper::Strings()
{
    const Chunk& c = chunks_["STRG"];
    if (!c.present)
        return true;
    std::vector<uint32_t> words;
    if (!Words(c, "STRG", words))
        return false;
    const uint32_t count = static_cast<uint32_t>(words.size());
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t at = 0, length = 0;
        at = words[i];
        const std::string what = "STRG entry " + std::to_string(i);
        if (!U32(at, length, what))
            return false;
        // U32 succeeded, so at + 4 <= n_ and the subtraction cannot wrap.
        if (length > n_ - at - 4)
            return Fail(what + ": text of " + std::to_string(length) + " bytes runs past the end of the file");
        strings_.emplace_back(reinterpret_cast<const char*>(d_ + at + 4), length);
    }
    return true;
}

bool Dumper::Code()
{
    const Chunk& c = chunks_["CODE"];
    if (!c.present)
        return true;
    std::vector<uint32_t> words;
    if (!Words(c, "CODE", words))
        return false;
    const uint32_t count = static_cast<uint32_t>(words.size());
    // Maps a bytecode offset to the first entry found there, so any later entry pointing at the
    // same bytes becomes a sharer of that entry.
    std::map<size_t, int> firstAt;
    for (uint32_t i = 0; i < count; ++i) {
        Entry e;
        const std::string what = "code entry " + std::to_string(i);
        uint32_t nameAt = 0;
        e.record = words[i];
        if (!U32(e.record, nameAt, what) || !U32(size_t(e.record) + 4, e.length, what) ||
            !Text(nameAt, e.name, what + " name"))
            return false;
        // A newer record is name, length, a packed word, a relative bytecode offset and a start
        // offset into shared bytecode.
        if (newer_) {
            uint32_t field = 0, relative = 0;
            if (!U32(size_t(e.record) + 8, field, what) || !U32(size_t(e.record) + 12, relative, what) ||
                !U32(size_t(e.record) + 16, e.start, what))
                return false;
            // The packed word holds 16 bits of locals, 13 of args and 3 of flags: 0x20030005 gives
            // locals 5, args 3, flags 1.
            e.locals = field & 0xFFFF;
            e.args = (field >> 16) & 0x1FFF;
            e.flags = field >> 29;
            // The offset is signed and counts from the field's own position, record + 12. A record
            // at 1000 with relative 0xFFFFFF00 (-256) puts the bytecode at 756. Working in 64 bits
            // lets a negative or oversized result be caught before it becomes a size_t.
            int64_t address = int64_t(e.record) + 12 + static_cast<int32_t>(relative);
            if (address < 0 || static_cast<uint64_t>(address) > n_ || e.length > n_ - static_cast<size_t>(address))
                return Fail(what + ": its bytecode lies outside the file");
            e.code = static_cast<size_t>(address);
        } else {
            // In the older layout the bytecode follows the name and length words directly, and
            // start stays 0.
            e.code = size_t(e.record) + 8;
            if (e.length > n_ - e.code)
                return Fail(what + ": its bytecode runs past the end of the file");
        }
        // Bytecode is handled as 4-byte words. BlockOf's alignment test and the operand rewrites
        // rely on this.
        if (e.length % 4 != 0)
            return Fail(what + ": bytecode length " + std::to_string(e.length) + " is not a whole number of words");
        auto shared = firstAt.find(e.code);
        if (shared != firstAt.end()) {
            e.owner = shared->second;
            // A sharer must span exactly its owner's length. Its start is kept and written as "in
            // owner at start".
            if (code_[static_cast<size_t>(e.owner)].length != e.length)
                return Fail(what + " shares the bytecode of '" + code_[static_cast<size_t>(e.owner)].name +
                            "' with another length");
        } else {
            // Only a sharer may begin partway into bytecode, so the first entry at an offset must
            // have start 0.
            if (e.start != 0)
                return Fail(what + " starts at byte " + std::to_string(e.start) + " of bytecode no earlier entry owns");
            firstAt.emplace(e.code, static_cast<int>(i));
            // The program gets its own copy of the bytes, which Variables and Functions rewrite.
            // d_ stays as read, since the final comparison needs it.
            e.program.code.assign(d_ + e.code, d_ + e.code + e.length);
            if (!newer_)
                GameCode_FromOld(e.program.code);
            // Each owner carries a copy of the whole string table for the disassembler.
            e.program.strings = strings_;
        }
        code_.push_back(std::move(e));
    }
    return true;
}

// Searches owners only, in order. at must be word-aligned inside the bytecode and leave room for
// an instruction word and its operand word: a 16-byte block at 100 accepts 100, 104 and 108 but
// not 112.
int Dumper::BlockOf(size_t at) const
{
    for (size_t i = 0; i < code_.size(); ++i) {
        const Entry& e = code_[i];
        if (e.owner < 0 && at >= e.code && at + 8 <= e.code + e.length && (at - e.code) % 4 == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// VARI entries are 20 bytes in the newer layout (name, instance, id, count, first) and 12 in the
// older one (name, count, first). The count and first-reference words are always the last two,
// which is why they are read at entrySize - 8 and entrySize - 4.
bool Dumper::Variables()
{
    const Chunk& c = chunks_["VARI"];
    if (!c.present)
        return true;
    size_t at = c.payload;
    const size_t end = c.payload + c.size;
    if (newer_) {
        for (int i = 0; i < 3; ++i)
            if (!In(c, at + 4 * i, variCounts_[i], "VARI header"))
                return false;
        at += 12;
    }
    const size_t entrySize = newer_ ? 20 : 12;
    const uint32_t distanceMask = newer_ ? 0x0FFFFFFFu : 0x1FFFFFFFu;
    const uint32_t signBit = newer_ ? 0x08000000u : 0x10000000u;
    // Runs while a whole entry remains, so trailing bytes shorter than an entry are left unread.
    // Each read in the loop lies inside the chunk, so its result is not tested.
    for (; end - at >= entrySize; at += entrySize) {
        uint32_t nameAt = 0, instance = 0, id = 0, count = 0, first = 0;
        U32(at, nameAt, "VARI");
        // In the newer layout a zero name offset ends the list.
        if (newer_ && nameAt == 0)
            break;
        if (newer_) {
            U32(at + 4, instance, "VARI");
            U32(at + 8, id, "VARI");
        }
        U32(at + entrySize - 8, count, "VARI");
        U32(at + entrySize - 4, first, "VARI");
        Variable v;
        const std::string what = "VARI entry " + std::to_string(variables_.size());
        if (!Text(nameAt, v.name, what))
            return false;
        v.instance = static_cast<int32_t>(instance);
        v.id = static_cast<int32_t>(id);
        // Walk the chain the way the loader does, claiming each operand.
        int64_t site = first;
        for (uint32_t k = 0; k < count; ++k) {
            // site starts at first and must land on an instruction inside some owner's bytecode at
            // every step. A negative site fails the same way as any other stray one.
            int block = site < 0 ? -1 : BlockOf(static_cast<size_t>(site));
            if (block < 0)
                return Fail(what + " '" + v.name + "': reference " + std::to_string(k) + " at byte " +
                            std::to_string(site) + " is not an instruction of any code");
            // Claims the operand word (site + 4), so no operand can carry two names.
            if (!linked_.insert(static_cast<size_t>(site) + 4).second)
                return Fail(what + " '" + v.name + "': reference at byte " + std::to_string(site) +
                            " is already linked");
            uint32_t w = 0;
            U32(static_cast<size_t>(site) + 4, w, what);
            Entry& e = code_[static_cast<size_t>(block)];
            size_t off = static_cast<size_t>(site) - e.code;
            size_t slot = 0;
            // slot is the variable's index in this program's own list, added on first use. The
            // operand is rewritten to that slot so the disassembler can print the name instead of
            // a chain link.
            while (slot < e.program.variables.size() && e.program.variables[slot].name != v.name)
                ++slot;
            if (slot == e.program.variables.size())
                e.program.variables.push_back({v.name, {}});
            e.program.variables[slot].offsets.push_back(static_cast<int32_t>(off));
            // Keeps the bits above the distance field: the top 4 bits in the newer layout and the
            // top 3 in the older one, where bit 27 belongs to the distance (~0x1FFFFFFF &
            // 0xF0000000 = 0xE0000000).
            uint32_t kept = w & ~(distanceMask | (newer_ ? 0u : 0x08000000u)) & 0xF0000000u;
            uint32_t word = kept | static_cast<uint32_t>(slot);
            for (int b = 0; b < 4; ++b)
                e.program.code[off + 4 + b] = static_cast<uint8_t>(word >> (8 * b));
            // The distance is 28 bits with sign bit 27 (newer) or 29 bits with sign bit 28
            // (older). Newer low bits 0x0FFFFFF8 give 0x0FFFFFF8 - 0x10000000 = -8, a step back of
            // 8 bytes.
            int64_t distance = static_cast<int64_t>(w & distanceMask);
            if (w & signBit)
                distance -= static_cast<int64_t>(distanceMask) + 1;
            // The step uses w, which was read from d_, so it is the file's link and not the slot
            // just written into the program copy.
            site += distance;
        }
        variables_.push_back(v);
    }
    return true;
}

// FUNC holds 12-byte entries: name, reference count, first reference. The newer layout prefixes a
// count and follows the entries with code-locals records. The older layout fills the whole chunk
// with entries.
bool Dumper::Functions()
{
    const Chunk& c = chunks_["FUNC"];
    if (!c.present)
        return true;
    size_t at = c.payload;
    const size_t end = c.payload + c.size;
    uint32_t count = 0;
    if (newer_) {
        if (!In(c, at, count, "FUNC count"))
            return false;
        if (count > (c.size - 4) / 12)
            return Fail("FUNC count " + std::to_string(count) + " runs past the end of its chunk");
        at += 4;
    } else {
        // Only whole 12-byte entries count, so a remainder of the older chunk is left unread.
        count = static_cast<uint32_t>(c.size / 12);
    }
    // The count was bounded against the chunk, so these In reads succeed.
    for (uint32_t i = 0; i < count; ++i, at += 12) {
        uint32_t nameAt = 0, refs = 0, first = 0;
        In(c, at, nameAt, "FUNC");
        In(c, at + 4, refs, "FUNC");
        In(c, at + 8, first, "FUNC");
        std::string name;
        const std::string what = "FUNC entry " + std::to_string(i);
        if (!Text(nameAt, name, what))
            return false;
        // Newer chains point at operand words, older ones at instructions.
        int64_t site = newer_ ? int64_t(first) - 4 : int64_t(first);
        for (uint32_t k = 0; k < refs; ++k) {
            int block = site < 0 ? -1 : BlockOf(static_cast<size_t>(site));
            if (block < 0)
                return Fail(what + " '" + name + "': reference " + std::to_string(k) + " at byte " +
                            std::to_string(site) + " is not an instruction of any code");
            // Same claim as in Variables, on the shared set: an operand already named by a
            // variable or function fails here.
            if (!linked_.insert(static_cast<size_t>(site) + 4).second)
                return Fail(what + " '" + name + "': reference at byte " + std::to_string(site) + " is already linked");
            uint32_t w = 0;
            U32(static_cast<size_t>(site) + 4, w, what);
            Entry& e = code_[static_cast<size_t>(block)];
            size_t off = static_cast<size_t>(site) - e.code;
            size_t slot = 0;
            while (slot < e.program.functions.size() && e.program.functions[slot].name != name)
                ++slot;
            if (slot == e.program.functions.size())
                e.program.functions.push_back({name, {}});
            e.program.functions[slot].offsets.push_back(static_cast<int32_t>(off));
            // The whole operand word becomes the slot index. Unlike variable operands, no high
            // bits are kept.
            for (int b = 0; b < 4; ++b)
                e.program.code[off + 4 + b] = static_cast<uint8_t>(slot >> (8 * b));
            // The link is the original operand read as a signed 32-bit step from the current site.
            site += static_cast<int32_t>(w);
        }
        functions_.push_back(name);
    }
    if (!newer_)
        return true;
    // The code-locals part is a record count, then records of: local count, owning code entry's
    // name, and (slot, name offset) pairs.
    uint32_t records = 0;
    if (!In(c, at, records, "FUNC code-locals count"))
        return false;
    at += 4;
    for (uint32_t r = 0; r < records; ++r) {
        uint32_t locals = 0, nameAt = 0;
        const std::string what = "FUNC code-locals record " + std::to_string(r);
        if (!In(c, at, locals, what) || !In(c, at + 4, nameAt, what))
            return false;
        // The record's two leading words were read inside the chunk, so at + 8 <= end. The check
        // bounds its pairs: 24 bytes left allow 3 locals.
        if (locals > (end - at - 8) / 8)
            return Fail(what + ": " + std::to_string(locals) + " locals run past the end of its chunk");
        std::string owner;
        if (!Text(nameAt, owner, what))
            return false;
        // Records must follow code entries in order, record r naming entry r. There may be fewer
        // records than entries.
        if (r >= code_.size() || code_[r].name != owner)
            return Fail(what + " names '" + owner + "', not code entry " + std::to_string(r));
        for (uint32_t k = 0; k < locals; ++k) {
            uint32_t slot = 0, localAt = 0;
            std::string local;
            In(c, at + 8 + 8 * k, slot, what);
            In(c, at + 12 + 8 * k, localAt, what);
            if (!Text(localAt, local, what))
                return false;
            code_[r].localNames.emplace_back(slot, local);
        }
        at += 8 + 8 * size_t(locals);
    }
    return true;
}

// Fills scripts_ from SCPT, globals_ and gameEnd_ from GLOB and KLEN, and features_ from FEAT. A
// script record is a name offset and a code index.
bool Dumper::Scripts()
{
    const Chunk& c = chunks_["SCPT"];
    if (c.present) {
        std::vector<uint32_t> words;
        if (!Words(c, "SCPT", words))
            return false;
        const uint32_t count = static_cast<uint32_t>(words.size());
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t at = 0, nameAt = 0, index = 0;
            at = words[i];
            if (at == 0) {
                scripts_.push_back("script-empty\n");
                continue;
            }
            std::string name;
            const std::string what = "script " + std::to_string(i);
            if (!U32(at, nameAt, what) || !U32(size_t(at) + 4, index, what) || !Text(nameAt, name, what))
                return false;
            // An all-ones index is a script with no code, written with "-".
            if (index == 0xFFFFFFFFu) {
                scripts_.push_back("script " + Name(name) + " -\n");
                continue;
            }
            // The top bit marks a constructor and the low 31 bits index code_: 0x80000003 names
            // entry 3 as a constructor.
            if ((index & 0x7FFFFFFFu) >= code_.size())
                return Fail(what + " '" + name + "' names code entry " + std::to_string(index & 0x7FFFFFFFu) +
                            " of " + std::to_string(code_.size()));
            scripts_.push_back("script " + Name(name) + " " + Name(code_[index & 0x7FFFFFFFu].name) +
                               (index & 0x80000000u ? " constructor\n" : "\n"));
        }
    }
    // GLOB and KLEN: lists of code entries.
    for (auto [tag, list] : {std::pair<std::string, std::vector<uint32_t>*>{"GLOB", &globals_}, {"KLEN", &gameEnd_}}) {
        // GLOB and KLEN are counted lists of code indices. Each must name an existing entry, and
        // the text writes that entry's name.
        const Chunk& g = chunks_[tag];
        std::vector<uint32_t> words;
        if (!g.present)
            continue;
        if (!Words(g, tag, words))
            return false;
        for (uint32_t i = 0; i < words.size(); ++i) {
            if (words[i] >= code_.size())
                return Fail(tag + " entry " + std::to_string(i) + " names code entry " + std::to_string(words[i]) +
                            " of " + std::to_string(code_.size()));
            list->push_back(words[i]);
        }
    }
    const Chunk& f = chunks_["FEAT"];
    if (f.present) {
        std::vector<uint32_t> words;
        if (!Words(f, "FEAT", words))
            return false;
        const uint32_t count = static_cast<uint32_t>(words.size());
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t offset = words[i];
            std::string name;
            // Offset 0 is kept through featureEmpty_, which tells it apart from a real empty name
            // at a nonzero offset.
            if (offset != 0) {
                if (offset >= n_ || memchr(d_ + offset, 0, n_ - offset) == nullptr)
                    return Fail("FEAT name " + std::to_string(i) + " lies outside the file");
                name = reinterpret_cast<const char*>(d_ + offset);
            }
            features_.push_back(name);
            featureEmpty_.push_back(offset == 0);
        }
    }
    return true;
}


namespace {

// Reads four raw bytes as a float and prints it with 9 significant digits, enough for any float to
// read back to the same bits: 0.1f prints as 0.100000001.
std::string FloatText(const uint8_t* p)
{
    float f;
    memcpy(&f, p, 4);
    char text[32];
    snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
    return text;
}

// Prints a word as signed, so 0xFFFFFFFF prints as -1.
std::string I32Text(uint32_t w) { return std::to_string(static_cast<int32_t>(w)); }

}  // namespace

bool Dumper::Options(std::string& out)
{
    const Chunk& c = chunks_["OPTN"];
    if (!c.present)
        return true;
    uint32_t first = 0;
    if (!In(c, c.payload, first, "OPTN layout word"))
        return false;
    // The sign of the first word picks the layout: negative means the newer 64-byte fixed part,
    // otherwise the older 144-byte one.
    const bool newer = static_cast<int32_t>(first) < 0;
    const size_t fixed = newer ? 64 : 144;
    if (c.size < fixed)
        return Fail("OPTN chunk of " + std::to_string(c.size) + " bytes is too short for its layout");
    // After the size check every fixed read is inside the chunk, and the constant reads are
    // bounded below, so w does not test the result of U32.
    auto w = [&](size_t at) {
        uint32_t v = 0;
        U32(c.payload + at, v, "OPTN");
        return v;
    };
    char hex[32];
    out += std::string("options ") + (newer ? "newer" : "older") + "\n";
    uint64_t flags = 0;
    uint32_t text;
    if (newer) {
        out += "    layout " + std::to_string(w(4)) + "\n";
        // The newer layout stores 64 bits of flags in two words, low word first.
        flags = uint64_t(w(8)) | uint64_t(w(12)) << 32;
        out += "    scale " + I32Text(w(16)) + "\n";
        snprintf(hex, sizeof hex, "0x%08X", w(20));
        out += std::string("    colour ") + hex + "\n";
        out += "    settings " + I32Text(w(36)) + " " + I32Text(w(40)) + "\n";
        text = w(52);
        out += "    switch56 " + std::to_string(w(56)) + "\n";
    } else {
        // In the older layout each listed word is its own switch. A nonzero word at kAt[k] sets
        // bit kBits[k]: a nonzero word at offset 24 sets bit 5.
        static const int kBits[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21, 22, 23};
        static const size_t kAt[] = {0,  4,  8,  12, 16, 24, 28, 52,  60,  64,  68,
                                     72, 76, 80, 88, 92, 108, 116, 124, 128, 132, 136};
        for (size_t k = 0; k < sizeof kBits / sizeof kBits[0]; ++k)
            if (w(kAt[k]) != 0)
                flags |= uint64_t(1) << kBits[k];
        out += "    scale " + I32Text(w(20)) + "\n";
        snprintf(hex, sizeof hex, "0x%08X", w(32));
        out += std::string("    colour ") + hex + "\n";
        out += "    settings " + I32Text(w(56)) + " " + I32Text(w(84)) + "\n";
        text = w(104);
        out += "    switch56 " + std::to_string(w(112)) + "\n";
    }
    snprintf(hex, sizeof hex, "0x%016llX", static_cast<unsigned long long>(flags));
    out += std::string("    flags ") + hex + "\n";
    // A zero offset leaves out the text line.
    if (text != 0) {
        std::string t;
        if (!Text(text, t, "OPTN text"))
            return false;
        out += "    text " + kasm::QuoteString(t) + "\n";
    }
    // The constant count is the last word of the fixed part, and pairs of name and value offsets
    // follow it. With fixed = 64 and c.size = 88, at most (88 - 64) / 8 = 3 constants fit.
    const uint32_t n = w(fixed - 4);
    if (n > (c.size - fixed) / 8)
        return Fail("OPTN constant count " + std::to_string(n) + " runs past the end of its chunk");
    for (uint32_t i = 0; i < n; ++i) {
        std::string name, value;
        const std::string what = "OPTN constant " + std::to_string(i);
        if (!Text(w(fixed + 8 * i), name, what) || !Text(w(fixed + 8 * i + 4), value, what))
            return false;
        out += "    constant " + kasm::QuoteString(name) + " " + kasm::QuoteString(value) + "\n";
    }
    out += "end\n";
    return true;
}

// An OBJT record has nine words, then a physics block from version 6 on, then a counted list of
// event-type lists.
bool Dumper::Objects(std::string& out)
{
    const Chunk& c = chunks_["OBJT"];
    if (!c.present)
        return true;
    std::vector<uint32_t> words;
    if (!Words(c, "OBJT", words))
        return false;
    const uint32_t count = static_cast<uint32_t>(words.size());
    const int v = header_.version;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = words[i];
        if (at == 0) {
            out += "object-empty\n";
            continue;
        }
        const std::string what = "object " + std::to_string(i);
        uint32_t f[9];
        if (!Record(at, f, 9, what))
            return false;
        std::string name;
        if (f[0] == 0)
            return Fail(what + " has no name, which the text form does not keep");
        if (!Text(f[0], name, what))
            return false;
        out += "object " + Name(name) + "\n";
        char hex[32];
        // The sprite is printed in hex when the top bit is set and the next three are clear,
        // otherwise as signed decimal: 0x80000005 stays hex and 0xFFFFFFFF prints as -1.
        if ((f[1] & 0x80000000u) && !(f[1] & 0x70000000u)) {
            snprintf(hex, sizeof hex, "0x%08X", f[1]);
            out += std::string("    sprite ") + hex + "\n";
        } else {
            out += "    sprite " + I32Text(f[1]) + "\n";
        }
        out += "    visible " + std::to_string(f[2]) + "\n";
        out += "    managed " + std::to_string(f[3]) + "\n";
        out += "    solid " + std::to_string(f[4]) + "\n";
        out += "    depth " + I32Text(f[5]) + "\n";
        out += "    persistent " + std::to_string(f[6]) + "\n";
        out += "    parent " + I32Text(f[7]) + "\n";
        out += "    mask " + I32Text(f[8]) + "\n";
        size_t p = size_t(at) + 36;
        // The physics block is 36 bytes, or 48 from version 9 on. Its word 8 counts the shape
        // points of two floats each that follow.
        if (v >= 6) {
            const size_t fixed = v >= 9 ? 48 : 36;
            if (p > n_ || n_ - p < fixed)
                return Fail(what + ": physics block runs past the end of the file");
            uint32_t g[12];
            // The block was bounded against the file just above, so these reads succeed.
            for (size_t k = 0; k < fixed / 4; ++k)
                U32(p + 4 * k, g[k], what);
            out += "    physics " + std::to_string(g[0]) + " " + std::to_string(g[1]) + " " + I32Text(g[2]) + " " +
                   FloatText(d_ + p + 12) + " " + FloatText(d_ + p + 16) + " " + I32Text(g[5]) + " " +
                   FloatText(d_ + p + 24) + " " + FloatText(d_ + p + 28) + "\n";
            if (v >= 9)
                out += "    physics9 " + FloatText(d_ + p + 36) + " " + std::to_string(g[10]) + " " +
                       std::to_string(g[11]) + "\n";
            const uint32_t points = g[8];
            p += fixed;
            if (points > (n_ - p) / 8)
                return Fail(what + ": shape points run past the end of the file");
            for (uint32_t k = 0; k < points; ++k, p += 8)
                out += "    point " + FloatText(d_ + p) + " " + FloatText(d_ + p + 4) + "\n";
        }
        uint32_t types = 0;
        if (!U32(p, types, what + " event types"))
            return false;
        // Each entry of this list is the offset of one event type's list, and its position t is
        // the event type written.
        if (types > (n_ - p - 4) / 4)
            return Fail(what + ": event types run past the end of the file");
        for (uint32_t t = 0; t < types; ++t) {
            uint32_t typeAt = 0, events = 0;
            U32(p + 4 + 4 * size_t(t), typeAt, what);
            if (!U32(typeAt, events, what + " events"))
                return false;
            if (events > (n_ - typeAt - 4) / 4)
                return Fail(what + ": events run past the end of the file");
            for (uint32_t k = 0; k < events; ++k) {
                uint32_t eventAt = 0, subtype = 0, actions = 0, actionAt = 0, codeIndex = 0;
                U32(size_t(typeAt) + 4 + 4 * size_t(k), eventAt, what);
                if (!U32(eventAt, subtype, what) || !U32(size_t(eventAt) + 4, actions, what))
                    return false;
                // The text form holds one code per event, so only single-action events are
                // accepted. The action record's word at byte 32 is the code index.
                if (actions != 1)
                    return Fail(what + ": an event with " + std::to_string(actions) +
                                " actions is not kept by the text form");
                if (!U32(size_t(eventAt) + 8, actionAt, what) || !U32(size_t(actionAt) + 32, codeIndex, what))
                    return false;
                if (codeIndex >= code_.size())
                    return Fail(what + ": an event names code entry " + std::to_string(codeIndex) + " of " +
                                std::to_string(code_.size()));
                out += "    event " + std::to_string(t) + " " + I32Text(subtype) + " " + Name(code_[codeIndex].name) +
                       "\n";
            }
        }
        out += "end\n";
    }
    return true;
}

// Each timeline is a name offset, a moment count, then 8-byte moments of time and event record
// offset. An event record of 0 is written as "-".
bool Dumper::Timelines()
{
    const Chunk& c = chunks_["TMLN"];
    if (!c.present)
        return true;
    std::vector<uint32_t> words;
    if (!Words(c, "TMLN", words))
        return false;
    const uint32_t count = static_cast<uint32_t>(words.size());
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t at = 0, nameAt = 0, moments = 0;
        at = words[i];
        if (at == 0) {
            timelines_ += "timeline-empty\n";
            continue;
        }
        std::string name;
        const std::string what = "timeline " + std::to_string(i);
        if (!U32(at, nameAt, what) || !U32(size_t(at) + 4, moments, what) || !Text(nameAt, name, what))
            return false;
        if (moments > (n_ - at) / 8)
            return Fail(what + ": " + std::to_string(moments) + " moments run past the end of the file");
        timelines_ += "timeline " + Name(name) + "\n";
        for (uint32_t k = 0; k < moments; ++k) {
            uint32_t time = 0, record = 0, actions = 0, action = 0, code = 0;
            const size_t m = size_t(at) + 8 + 8 * size_t(k);
            if (!U32(m, time, what) || !U32(m + 4, record, what))
                return false;
            std::string codeName = "-";
            if (record != 0) {
                const std::string ev = what + " moment " + std::to_string(k) + " event";
                // Follows the event record to its action count at +4 and first action at +8, then
                // the code index at action + 32. An unreadable step or a zero action count fails
                // with one message.
                if (!U32(record + size_t(4), actions, ev) || actions == 0 || !U32(record + size_t(8), action, ev) ||
                    !U32(action + size_t(32), code, ev))
                    return Fail(ev + " is not one action the text form keeps");
                if (code >= code_.size())
                    return Fail(ev + " names code entry " + std::to_string(code) + " of " +
                                std::to_string(code_.size()));
                codeName = Name(code_[code].name);
            }
            timelines_ += "    moment " + std::to_string(static_cast<int32_t>(time)) + " " + codeName + "\n";
        }
        timelines_ += "end\n";
    }
    return true;
}

// TAGS holds a version, a counted list of tag name offsets, then a counted list of asset record
// offsets. Each asset record is a key word and a counted list of name offsets.
bool Dumper::Tags()
{
    const Chunk& c = chunks_["TAGS"];
    if (!c.present)
        return true;
    uint32_t version = 0, names = 0, assets = 0;
    if (!In(c, c.payload, version, "TAGS version") || !In(c, c.payload + 4, names, "TAGS name count"))
        return false;
    if (names > (c.size - 8) / 4)
        return Fail("TAGS name count " + std::to_string(names) + " runs past the end of its chunk");
    tags_ = "tags\n    version " + std::to_string(version) + "\n";
    for (uint32_t i = 0; i < names; ++i) {
        uint32_t at = 0;
        std::string text;
        In(c, c.payload + 8 + 4 * size_t(i), at, "TAGS");
        if (!Text(at, text, "tag name " + std::to_string(i)))
            return false;
        tags_ += "    tag " + kasm::QuoteString(text) + "\n";
    }
    const size_t list = c.payload + 8 + 4 * size_t(names);
    if (!In(c, list, assets, "TAGS asset count"))
        return false;
    // The asset count word was read inside the chunk, so list + 4 <= chunk end and the subtraction
    // cannot wrap.
    if (assets > (c.payload + c.size - list - 4) / 4)
        return Fail("TAGS asset count " + std::to_string(assets) + " runs past the end of its chunk");
    for (uint32_t a = 0; a < assets; ++a) {
        uint32_t at = 0, key = 0, count = 0;
        In(c, list + 4 + 4 * size_t(a), at, "TAGS");
        const std::string what = "asset record " + std::to_string(a);
        if (!U32(at, key, what) || !U32(size_t(at) + 4, count, what))
            return false;
        if (count > (n_ - at) / 4)
            return Fail(what + ": " + std::to_string(count) + " tags run past the end of the file");
        // The key prints as its top 8 bits and low 24 bits: 0x02000007 gives "asset 2 7".
        tags_ += "    asset " + std::to_string(key >> 24) + " " + std::to_string(key & 0xFFFFFF);
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t nameAt = 0;
            std::string text;
            if (!U32(size_t(at) + 8 + 4 * size_t(k), nameAt, what) || !Text(nameAt, text, what))
                return false;
            tags_ += " " + kasm::QuoteString(text);
        }
        tags_ += "\n";
    }
    tags_ += "end\n";
    return true;
}

// A PATH record is name, kind, closed, precision and point count, with 12-byte points of three
// floats from byte 20 on.
bool Dumper::Paths(std::string& out)
{
    const Chunk& c = chunks_["PATH"];
    if (!c.present)
        return true;
    std::vector<uint32_t> words;
    if (!Words(c, "PATH", words))
        return false;
    const uint32_t count = static_cast<uint32_t>(words.size());
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = words[i];
        if (at == 0) {
            out += "path-empty\n";
            continue;
        }
        const std::string what = "path " + std::to_string(i);
        uint32_t f[5];
        if (!Record(at, f, 5, what))
            return false;
        std::string name;
        if (f[0] == 0)
            return Fail(what + " has no name, which the text form does not keep");
        if (!Text(f[0], name, what))
            return false;
        out += "path " + Name(name) + "\n";
        out += "    kind " + I32Text(f[1]) + "\n";
        out += "    closed " + I32Text(f[2]) + "\n";
        out += "    precision " + I32Text(f[3]) + "\n";
        size_t p = size_t(at) + 20;
        // Record proved at + 20 <= n_, so the bound cannot wrap: 100 bytes left allow 8 points.
        if (f[4] > (n_ - p) / 12)
            return Fail(what + ": points run past the end of the file");
        for (uint32_t k = 0; k < f[4]; ++k, p += 12)
            out += "    point " + FloatText(d_ + p) + " " + FloatText(d_ + p + 4) + " " + FloatText(d_ + p + 8) + "\n";
        out += "end\n";
    }
    return true;
}

bool Dumper::Run(std::string& text)
{
    // A file starting "MROF" gets its own message before the general "FORM" check.
    if (n_ >= 8 && memcmp(d_, "MROF", 4) == 0)
        return Fail("a byte-reversed \"MROF\" container is not kept by the text form");
    if (n_ < 8 || (memcmp(d_, "FORM", 4) != 0))
        return Fail("not a game data file (no \"FORM\" header)");
    uint32_t size = 0;
    U32(4, size, "FORM size");
    // The FORM size must cover exactly the rest of the file, so trailing padding fails as well as
    // truncation.
    if (size != n_ - 8)
        return Fail("FORM size " + std::to_string(size) + " does not match the " + std::to_string(n_ - 8) +
                    " bytes after it (truncated or padded file)");
    static const char* const kKnown[] = {"GEN8", "STRG", "CODE", "VARI", "FUNC", "SCPT", "GLOB", "OPTN", "OBJT",
                                         "KLEN", "FEAT", "EXTN", "TMLN", "TAGS", "SEQN", "ACRV", "PATH", "ROOM",
                                         "SHDR", "TPAG", "TXTR", "TGIN", "EMBI", "SPRT", "SOND", "AUDO", "AGRP", "BGND", "FONT",
                                         "FEDS"};
    std::string rawAt;  // the first raw chunk: no known chunk may follow it
    // Walks the chunks in file order. Each has an 8-byte header and a payload that must fit in the
    // file; a chunk's offset in the file is not kept in the text.
    for (size_t at = 8; at < n_;) {
        if (n_ - at < 8)
            return Fail("truncated chunk header at byte " + std::to_string(at));
        std::string tag = TagText(d_ + at);
        uint32_t chunkSize = 0;
        U32(at + 4, chunkSize, "chunk size");
        if (chunkSize > n_ - at - 8)
            return Fail("chunk '" + tag + "' at byte " + std::to_string(at) + " runs past the end of the file");
        // GEN7 and GENL are read as GEN8. The tag seen is kept in header_.tag and written as a tag
        // line when it is not GEN8.
        if (tag == "GEN7" || tag == "GENL") {
            header_.tag = tag;
            tag = "GEN8";
        }
        bool known = false;
        for (const char* k : kKnown)
            known = known || tag == k;
        if (!known) {
            // Kept as a raw chunk; the rebuild check refuses one that is not last.
            bool printable = true;
            for (char ch : tag)
                printable = printable && ch > ' ' && ch < 0x7F && ch != '"' && ch != ';';
            if (!printable)
                return Fail("chunk tag at byte " + std::to_string(at) + " is not printable");
            raw_.push_back({tag, std::vector<uint8_t>(d_ + at + 8, d_ + at + 8 + chunkSize)});
            if (rawAt.empty())
                rawAt = "chunk '" + tag + "' at byte " + std::to_string(at);
            at += 8 + size_t(chunkSize);
            continue;
        }
        // Once a raw chunk is seen, any known chunk after it fails, since raw chunks are written
        // last.
        if (!rawAt.empty())
            return Fail(rawAt + " is not kept by the text form (raw chunks are kept only after every other chunk)");
        Chunk& c = chunks_[tag];
        // Each known chunk may appear once; the text has one section for each.
        if (c.present)
            return Fail("chunk '" + tag + "' appears twice");
        c = {at + 8, chunkSize, true};
        at += 8 + size_t(chunkSize);
    }
    std::string objects, options, paths, rooms;
    // The order matters: Header sets newer_, Strings precedes Code, Code precedes Variables and
    // Functions, which patch its programs. Scripts, Objects and Timelines index code_, and the
    // chains in Variables and Functions share linked_.
    if (!Header() || !Strings() || !Code() || !Variables() || !Functions() || !Scripts() || !Options(options) ||
        !Objects(objects) || !Paths(paths) || !Extensions() || !Timelines() || !Tags())
        return false;
    if (chunks_["ROOM"].present) {
        std::vector<std::string> codeNames;
        for (const Entry& e : code_)
            codeNames.push_back(e.name);
        const Chunk& c = chunks_["ROOM"];
        // The room dumper gets the code names so rooms can refer to code by name.
        if (!GameRoom_Dump(d_, n_, c.payload, c.size, header_.version, codeNames, rooms, error))
            return false;
    }

    // The sections are written in a fixed order, whatever the chunk order in the file. The rebuild
    // check below decides whether that order gives back the file.
    std::string out;
    out += "header\n";
    if (header_.tag != "GEN8")
        out += "    tag " + header_.tag + "\n";
    out += "    version " + std::to_string(header_.version) + "\n";
    out += "    debug_off " + std::to_string(header_.debugOff) + "\n";
    if (header_.hasConfig)
        out += "    config " + kasm::QuoteString(header_.config) + "\n";
    if (header_.hasName)
        out += "    name " + kasm::QuoteString(header_.name) + "\n";
    if (header_.hasDisplay)
        out += "    display " + kasm::QuoteString(header_.display) + "\n";
    if (header_.version >= 8)
        out += "    major " + std::to_string(header_.major) + "\n";
    out += "    game_id " + std::to_string(header_.gameId) + "\n";
    out += "    last_instance " + std::to_string(header_.lastInstance) + "\n";
    out += "    last_tile " + std::to_string(header_.lastTile) + "\n";
    if (header_.version >= 8)
        out += "    window " + std::to_string(header_.width) + " " + std::to_string(header_.height) + " " +
               std::to_string(header_.windowFlags) + "\n";
    if (header_.version >= 12) {
        char hex[32];
        snprintf(hex, sizeof hex, "0x%016llX", static_cast<unsigned long long>(header_.features));
        out += std::string("    features ") + hex + "\n";
    }
    if (header_.version >= 14)
        out += "    port " + std::to_string(header_.port) + "\n";
    out += "    rooms";
    for (uint32_t r : header_.rooms)
        out += " " + std::to_string(r);
    out += "\n";
    if (GameHeader_HasSpeed(header_))
    {
        char speed[32];
        snprintf(speed, sizeof speed, "%.9g", static_cast<double>(header_.speed));
        out += std::string("    speed ") + speed + "\n";
    }
    out += "end\n";
    if (!strings_.empty()) {
        out += "strings\n";
        for (const std::string& s : strings_)
            out += "    " + kasm::QuoteString(s) + "\n";
        out += "end\n";
    }
    // The vari line exists only in the newer layout, as do a variable's instance and id.
    if (newer_)
        out += "vari " + std::to_string(variCounts_[0]) + " " + std::to_string(variCounts_[1]) + " " +
               std::to_string(variCounts_[2]) + "\n";
    for (const Variable& v : variables_)
        out += "variable " + Name(v.name) +
               (newer_ ? " " + std::to_string(v.instance) + " " + std::to_string(v.id) : std::string()) + "\n";
    for (const std::string& f : functions_)
        out += "function " + Name(f) + "\n";
    // A sharer is written as "in owner at start" with no body. An owner's body is the disassembly
    // of its patched program, so a slot the disassembler cannot resolve fails here.
    for (const Entry& e : code_) {
        out += "code " + Name(e.name);
        if (e.owner >= 0)
            out += " in " + Name(code_[static_cast<size_t>(e.owner)].name) + " at " + std::to_string(e.start);
        if (newer_)
            out += " locals " + std::to_string(e.locals) + " args " + std::to_string(e.args) + " flags " +
                   std::to_string(e.flags);
        out += "\n";
        for (const auto& [slot, local] : e.localNames)
            out += "    .local " + std::to_string(slot) + " " + Name(local) + "\n";
        if (e.owner < 0) {
            std::string body, why;
            if (!Kasm_Disassemble(e.program, body, why))
                return Fail("code entry '" + e.name + "': " + why);
            out += body;
        }
        out += "end\n";
    }
    for (const std::string& s : scripts_)
        out += s;
    for (uint32_t g : globals_)
        out += "global " + Name(code_[g].name) + "\n";
    // An empty KLEN chunk is still written, as a bare gameend, so the chunk is rebuilt even with
    // nothing in it; FEAT does the same below.
    if (chunks_["KLEN"].present && gameEnd_.empty())
        out += "gameend\n";
    for (uint32_t g : gameEnd_)
        out += "gameend " + Name(code_[g].name) + "\n";
    if (chunks_["FEAT"].present && features_.empty())
        out += "feature\n";
    for (size_t i = 0; i < features_.size(); ++i)
        out += featureEmpty_[i] ? std::string("feature-empty\n") : "feature " + kasm::QuoteString(features_[i]) + "\n";
    out += options;
    out += paths;
    out += objects;
    out += rooms;
    out += extensions_;
    out += timelines_;
    out += tags_;
    if (chunks_["ACRV"].present) {
        const Chunk& c = chunks_["ACRV"];
        std::string why;
        if (!GameCurve_Dump(d_, n_, c.payload, c.size, out, why))
            return Fail(why);
        // The marker records that SEQN lay before ACRV in the file, though the text writes curves
        // first.
        if (chunks_["SEQN"].present && chunks_["SEQN"].payload < c.payload)
            out += "animcurves-after-sequences\n";
    }
    if (chunks_["SEQN"].present) {
        const Chunk& c = chunks_["SEQN"];
        std::string why;
        if (!GameSequence_Dump(d_, n_, c.payload, c.size, out, why))
            return Fail(why);
    }
    if (chunks_["SHDR"].present) {
        const Chunk& sh = chunks_["SHDR"];
        std::string why;
        if (!GameShaders_Dump(d_, n_, sh.payload, sh.size, out, why))
            return Fail(why);
    }
    if (chunks_["FEDS"].present) {
        const Chunk& fe = chunks_["FEDS"];
        std::string why;
        if (!GameEffects_Dump(d_, n_, fe.payload, fe.size, out, why))
            return Fail(why);
    }
    {
        const Chunk& tp = chunks_["TPAG"];
        const Chunk& tx = chunks_["TXTR"];
        std::string why;
        // Texture pages, groups, sprites, backgrounds and fonts all get the TPAG bounds, since
        // they refer to page entries. Absent chunks are passed with their present flag false.
        if (!GameTextures_Dump(d_, n_, tp.payload, tp.size, tp.present, tx.payload, tx.size, tx.present, out, why))
            return Fail(why);
        const Chunk& tg = chunks_["TGIN"];
        const Chunk& em = chunks_["EMBI"];
        if (!GameTextures_DumpGroups(d_, n_, tg.payload, tg.size, tg.present, em.payload, em.size, em.present,
                                     tp.payload, tp.size, tp.present, out, why))
            return Fail(why);
        const Chunk& sp = chunks_["SPRT"];
        if (sp.present && !GameSprites_Dump(d_, n_, sp.payload, sp.size, header_.version >= 8 && header_.major > 1,
                                            tp.payload, tp.size, tp.present, out, why))
            return Fail(why);
        const Chunk& bg = chunks_["BGND"];
        if (bg.present && !GameBackgrounds_Dump(d_, n_, bg.payload, bg.size, tp.payload, tp.size, tp.present, out, why))
            return Fail(why);
        const Chunk& fo = chunks_["FONT"];
        if (fo.present && !GameFonts_Dump(d_, n_, fo.payload, fo.size, int(header_.version), tp.payload, tp.size,
                                          tp.present, out, why))
            return Fail(why);
    }
    {
        const Chunk& so = chunks_["SOND"];
        const Chunk& au = chunks_["AUDO"];
        const Chunk& ag = chunks_["AGRP"];
        std::string why;
        // An absent audio chunk is passed with payload 0 and its default size.
        if (!GameAudio_Dump(d_, n_, so.present ? so.payload : 0, so.size, au.present ? au.payload : 0, au.size,
                            ag.present ? ag.payload : 0, ag.size, out, why))
            return Fail(why);
    }
    // Raw chunks come last, each byte in decimal, matching the rule above that no known chunk
    // follows one.
    for (const GameRawChunk& c : raw_) {
        out += "chunk " + c.tag;
        for (uint8_t b : c.bytes)
            out += " " + std::to_string(b);
        out += "\n";
    }

    // What the text builds must be this very file.
    std::vector<uint8_t> again;
    std::vector<GameBuilderError> errors;
    // The text is built again and must give the file byte for byte. The reported byte is the first
    // difference, or the length of the shorter output when one is a prefix of the other.
    if (!GameBuilder_Build(out, again, errors))
        return Fail("the text form cannot hold this file (line " + std::to_string(errors[0].line) + ": " +
                    errors[0].message + ")");
    if (again.size() != n_ || memcmp(again.data(), d_, n_) != 0) {
        size_t at = 0;
        while (at < n_ && at < again.size() && again[at] == d_[at])
            ++at;
        return Fail("the file holds data the text form does not keep (first difference at byte " +
                    std::to_string(at) + ")");
    }
    // text is set only once the rebuild matched.
    text = std::move(out);
    return true;
}

}  // namespace

bool GameBuilder_Dump(const uint8_t* data, size_t size, std::string& text, std::string& error)
{
    // Both outputs are cleared first, so on failure text is empty and error holds the dumper's
    // first message.
    text.clear();
    error.clear();
    Dumper dumper(data, size);
    if (!dumper.Run(text)) {
        error = dumper.error;
        return false;
    }
    return true;
}

// ---- the debug companion ------------------------------------------------------------------

namespace {

// Copies four bytes into a uint32_t in host byte order with no bounds check; each caller bounds at
// first.
uint32_t Word(const uint8_t* p, size_t at)
{
    uint32_t v;
    memcpy(&v, p + at, 4);
    return v;
}

// The u32 at `at`, when it lies inside size bytes.
bool WordIn(const uint8_t* p, size_t size, size_t at, uint32_t& out)
{
    // The same overflow-free test as U32: size = 10 accepts at = 6 and refuses at = 7.
    if (at > size || size - at < 4)
        return false;
    out = Word(p, at);
    return true;
}

// Code entry names in CODE order; the game file has been dumped already, so
// its records are sound, but nothing is taken on trust here either.
bool CodeNames(const uint8_t* d, size_t n, std::vector<std::string>& names)
{
    // Walks the game file's chunks until the first CODE chunk and takes each record's first word
    // as its name offset. A file with no CODE chunk gives no names and still succeeds.
    for (size_t at = 8; at + 8 <= n;) {
        const uint32_t size = Word(d, at + 4);
        if (size > n - at - 8)
            return false;
        if (memcmp(d + at, "CODE", 4) == 0) {
            uint32_t count;
            if (!WordIn(d, n, at + 8, count) || count > (n - at - 12) / 4)
                return false;
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t record, name;
                if (!WordIn(d, n, at + 12 + 4 * size_t(i), record) || !WordIn(d, n, record, name) || name >= n ||
                    memchr(d + name, 0, n - name) == nullptr)
                    return false;
                names.emplace_back(reinterpret_cast<const char*>(d + name));
            }
            return true;
        }
        at += 8 + size;
    }
    return true;
}

// A source text as a block when every line can stand as it is, else quoted.
std::string SourceStatement(const std::string& name, const std::string& text)
{
    // A line that trims to exactly "end" would close a block early, so such a text is quoted
    // whole. For "a\n  end \n" the result is the quoted form, and for "a\nb" a source block.
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t a = line.find_first_not_of(" \t\r");
        size_t b = line.find_last_not_of(" \t\r");
        if (a != std::string::npos && line.substr(a, b - a + 1) == "end")
            return "source " + name + " " + kasm::QuoteString(text) + "\n";
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return "source " + name + "\n" + text + "\nend\n";
}

}  // namespace

// Dumps the game file as usual, then appends lines and source statements from the companion. The
// result must rebuild both files exactly.
bool GameBuilder_DumpWithCompanion(const uint8_t* data, size_t size, const uint8_t* companion, size_t companionSize,
                                   std::string& text, std::string& error)
{
    if (!GameBuilder_Dump(data, size, text, error))
        return false;
    // text is cleared, so any later failure leaves it empty while out holds the work in progress.
    std::string out = text;
    text.clear();
    auto fail = [&](const std::string& why) {
        error = "debug companion: " + why;
        return false;
    };
    std::vector<std::string> names;
    if (!CodeNames(data, size, names))
        return fail("the game file's code entries cannot be read");
    const uint8_t* c = companion;
    const size_t n = companionSize;
    // The companion must be a FORM whose size word covers exactly the rest of its bytes.
    if (c == nullptr || n < 8 || memcmp(c, "FORM", 4) != 0 || Word(c, 4) != n - 8)
        return fail("not a FORM container of its own size");

    std::string debug;
    for (size_t at = 8; at < n;) {
        if (n - at < 8 || Word(c, at + 4) > n - at - 8)
            return fail("a chunk runs past the end");
        const size_t payload = at + 8, end = payload + Word(c, at + 4);
        // DBGI holds a count, one record index per code entry, a record count, then a table of
        // line-table offsets. Index reads are bounded by the chunk end; line tables may lie
        // anywhere in the companion.
        if (memcmp(c + at, "DBGI", 4) == 0) {
            uint32_t count, records;
            if (!WordIn(c, end, payload, count) || count > (end - payload - 4) / 4 ||
                !WordIn(c, end, payload + 4 + 4 * size_t(count), records) ||
                records > (end - payload - 8 - 4 * size_t(count)) / 4)
                return fail("DBGI tables do not fit");
            const size_t table = payload + 8 + 4 * size_t(count);
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t r = Word(c, payload + 4 + 4 * size_t(i));
                // An all-ones index means that code entry has no line table.
                if (r == 0xFFFFFFFFu)
                    continue;
                uint32_t offset, words;
                // A line table is a word count, which must be even, followed by pairs of numbers
                // written in file order.
                if (i >= names.size() || r >= records || !WordIn(c, n, table + 4 * size_t(r), offset) ||
                    !WordIn(c, n, offset, words) || words % 2 != 0 || words > (n - offset - 4) / 4)
                    return fail("line table of code entry " + std::to_string(i) + " does not fit");
                std::string line = "lines " + Name(names[i]);
                for (uint32_t k = 0; k < words; k += 2) {
                    // Each lines statement holds at most 8 pairs: 20 words (10 pairs) give one
                    // line of 8 pairs and one of 2.
                    if (k > 0 && k % 16 == 0) {
                        debug += line + "\n";
                        line = "lines " + Name(names[i]);
                    }
                    line += " " + std::to_string(Word(c, offset + 4 + 4 * size_t(k))) + " " +
                            std::to_string(Word(c, offset + 8 + 4 * size_t(k)));
                }
                debug += line + "\n";
            }
        } else if (memcmp(c + at, "SCPT", 4) == 0) {
            uint32_t count;
            // The companion's SCPT is a count and one cell per code entry. A zero cell is skipped,
            // and any other points at a word holding the source text's offset.
            if (!WordIn(c, end, payload, count) || count > (end - payload - 4) / 4)
                return fail("SCPT table does not fit");
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t cell = Word(c, payload + 4 + 4 * size_t(i));
                if (cell == 0)
                    continue;
                uint32_t textAt;
                if (i >= names.size() || !WordIn(c, n, cell, textAt) || textAt >= n ||
                    memchr(c + textAt, 0, n - textAt) == nullptr)
                    return fail("source of code entry " + std::to_string(i) + " does not fit");
                debug += SourceStatement(Name(names[i]), reinterpret_cast<const char*>(c + textAt));
            }
        } else {
            // Only DBGI and SCPT have text forms, so any other chunk fails.
            return fail("chunk " + TagText(c + at) + " has no place in the text form");
        }
        at = end;
    }
    out += debug;

    std::vector<uint8_t> file, again;
    std::vector<GameBuilderError> errors;
    // Building with a companion output gives the game file and the companion. Both must match
    // their inputs byte for byte before the text is handed back.
    if (!GameBuilder_Build(out, file, errors, &again))
        return fail("the text form cannot hold it (line " + std::to_string(errors[0].line) + ": " +
                    errors[0].message + ")");
    if (again.size() != n || memcmp(again.data(), c, n) != 0 || file.size() != size ||
        memcmp(file.data(), data, size) != 0)
        return fail("it holds data the text form does not keep");
    text = std::move(out);
    return true;
}
