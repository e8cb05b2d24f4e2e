// The ROOM chunk: text to entries and entries back to text. The dump checks
// every offset and count against the file; the caller builds the text again
// and compares the bytes, so anything the text does not keep is refused.
#include "GameBuilder_Room.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Kasm.h"

namespace {

constexpr size_t kBackgroundWords = 10;
constexpr size_t kViewWords = 14;
const char* const kListNames[4] = {"backgrounds", "views", "instances", "tiles"};

bool ParseInt(const kasm::Token& t, int64_t min, uint64_t max, int64_t& v)
{
    return !t.quoted && kasm::ParseInteger(t.text, min, max, v);
}

bool ParseFloat(const kasm::Token& t, float& v)
{
    char* end = nullptr;
    if (t.quoted)
        return false;
    const double d = strtod(t.text.c_str(), &end);
    if (end == t.text.c_str() || *end != '\0')
        return false;
    v = static_cast<float>(d);
    return true;
}

int32_t EntryVersion(uint32_t flags)
{
    return static_cast<int32_t>(flags) >> 16;
}

// Whether an entry carries the physics block and the words at 60.
bool HasPhysicsBlock(int version, uint32_t flags)
{
    return version >= 6 || EntryVersion(flags) >= 2;
}

size_t EntrySize(int version, uint32_t flags)
{
    if (EntryVersion(flags) >= 3)
        return 96;
    if (EntryVersion(flags) >= 2)
        return 92;
    return version >= 6 ? 88 : 56;
}

void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void Add32(std::vector<uint8_t>& f, uint32_t v)
{
    const size_t at = f.size();
    f.resize(at + 4);
    Put32(f, at, v);
}

uint32_t Bits(float v)
{
    uint32_t b;
    memcpy(&b, &v, 4);
    return b;
}

std::string FloatText(float f)
{
    char text[32];
    snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
    return text;
}

std::string Hex(uint32_t v)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

std::string Name(const std::string& s)
{
    return kasm::IsLabelName(s) ? s : kasm::QuoteString(s);
}

} // namespace

bool GameRoom_Line(GameRoomDef& r, int line, const std::vector<kasm::Token>& t, std::string& error)
{
    const std::string& key = t[0].text;
    auto count = [&](size_t n) {
        if (t.size() == n + 1)
            return true;
        error = "'" + key + "' takes " + std::to_string(n) + " value" + (n == 1 ? "" : "s");
        return false;
    };
    auto ints = [&](size_t from, size_t n, int64_t min, uint64_t max, std::vector<int64_t>& out) {
        for (size_t k = 0; k < n; ++k) {
            int64_t v;
            if (!ParseInt(t[from + k], min, max, v)) {
                error = "bad " + key + " value '" + t[from + k].text + "'";
                return false;
            }
            out.push_back(v);
        }
        return true;
    };
    auto real = [&](const kasm::Token& token, float& v) {
        if (ParseFloat(token, v))
            return true;
        error = "bad number '" + token.text + "'";
        return false;
    };
    std::vector<int64_t> v;
    if (key == "caption") {
        if (!count(1))
            return false;
        r.hasCaption = true;
        r.caption = t[1].text;
        return true;
    }
    if (key == "size") {
        if (!count(2) || !ints(1, 2, INT32_MIN, INT32_MAX, v))
            return false;
        r.width = v[0];
        r.height = v[1];
        return true;
    }
    struct Field {
        const char* name;
        int64_t* value;
    } fields[] = {{"speed", &r.speed}, {"persistent", &r.persistent}, {"colour", &r.colour},
                  {"show_colour", &r.showColour}};
    for (const Field& f : fields)
        if (key == f.name) {
            if (!count(1) || !ints(1, 1, INT32_MIN, UINT32_MAX, v))
                return false;
            *f.value = v[0];
            return true;
        }
    if (key == "code") {
        if (!count(1))
            return false;
        r.code = t[1].text == "-1" ? std::string() : t[1].text;
        r.codeLine = line;
        return true;
    }
    if (key == "flags") {
        if (!count(1) || !ints(1, 1, 0, UINT32_MAX, v))
            return false;
        r.flags = static_cast<uint32_t>(v[0]);
        return true;
    }
    if (key == "physics") {
        if (!count(4) || !ints(1, 1, INT32_MIN, UINT32_MAX, v) || !real(t[2], r.gravityX) || !real(t[3], r.gravityY) ||
            !real(t[4], r.pixelsToMetres))
            return false;
        r.hasPhysics = true;
        r.physicsLine = line;
        r.physicsEnabled = v[0];
        return true;
    }
    if (key == "unread") {
        if (!count(4) || !ints(1, 4, INT32_MIN, UINT32_MAX, v))
            return false;
        for (int k = 0; k < 4; ++k)
            r.unread[k] = static_cast<uint32_t>(v[size_t(k)]);
        r.hasPhysics = true;
        r.physicsLine = r.physicsLine ? r.physicsLine : line;
        return true;
    }
    if (key == "background" || key == "view") {
        const size_t n = key == "background" ? kBackgroundWords : kViewWords;
        if (!count(n) || !ints(1, n, INT32_MIN, UINT32_MAX, v))
            return false;
        auto& list = key == "background" ? r.backgrounds : r.views;
        if (list.size() == 8) {
            error = "a room holds at most 8 " + key + "s";
            return false;
        }
        list.push_back(v);
        return true;
    }
    if (key == "instance") {
        if (!count(12))
            return false;
        GameRoomDef::Instance i;
        i.line = line;
        if (!ints(1, 4, INT32_MIN, UINT32_MAX, v))
            return false;
        i.x = v[0];
        i.y = v[1];
        i.object = v[2];
        i.id = v[3];
        i.code = t[5].text;
        i.preCode = t[6].text;
        v.clear();
        if (!real(t[7], i.xScale) || !real(t[8], i.yScale) || !real(t[9], i.speed) ||
            !ints(10, 2, INT32_MIN, UINT32_MAX, v) || !real(t[12], i.angle))
            return false;
        i.index = v[0];
        i.colour = static_cast<uint32_t>(v[1]);
        r.instances.push_back(i);
        return true;
    }
    if (key == "tile") {
        if (!count(12) || !ints(1, 9, INT32_MIN, UINT32_MAX, v))
            return false;
        GameRoomDef::Tile tile;
        for (int k = 0; k < 9; ++k)
            tile.words[k] = v[size_t(k)];
        v.clear();
        if (!real(t[10], tile.xScale) || !real(t[11], tile.yScale) || !ints(12, 1, INT32_MIN, UINT32_MAX, v))
            return false;
        tile.colour = static_cast<uint32_t>(v[0]);
        r.tiles.push_back(tile);
        return true;
    }
    if (key == "empty") {
        if (!count(1))
            return false;
        for (int k = 0; k < 4; ++k)
            if (t[1].text == kListNames[k]) {
                r.emptyLists[k] = true;
                return true;
            }
        error = "'empty' takes backgrounds, views, instances or tiles";
        return false;
    }
    if (key == "sequences") {
        r.hasSequences = true;
        r.sequencesLine = line;
        r.sequences.clear();
        return ints(1, t.size() - 1, INT32_MIN, UINT32_MAX, r.sequences);
    }
    error = "unknown room field '" + key + "'";
    return false;
}

void GameRoom_Check(const GameRoomDef& r, int version, const std::function<bool(const std::string&)>& hasCode,
                    std::vector<std::pair<int, std::string>>& errors)
{
    if (r.empty)
        return;
    if (r.hasPhysics && !HasPhysicsBlock(version, r.flags))
        errors.emplace_back(r.physicsLine, "a room's physics block needs version 6 or above (or entry version 2)");
    if (r.hasSequences && EntryVersion(r.flags) < 3)
        errors.emplace_back(r.sequencesLine, "'sequences' needs entry version 3 (flags 0x00030000)");
    if (!r.code.empty() && !hasCode(r.code))
        errors.emplace_back(r.codeLine, "no code entry '" + r.code + "'");
    for (const auto& i : r.instances)
        for (const std::string* c : {&i.code, &i.preCode})
            if (*c != "-1" && !hasCode(*c))
                errors.emplace_back(i.line, "no code entry '" + *c + "'");
    for (int k = 0; k < 4; ++k) {
        const size_t n = k == 0 ? r.backgrounds.size() : k == 1 ? r.views.size() : k == 2 ? r.instances.size()
                                                                                           : r.tiles.size();
        if (r.emptyLists[k] && n > 0)
            errors.emplace_back(r.line, std::string("'empty ") + kListNames[k] + "' in a room that has some");
    }
}

void GameRoom_Strings(const std::vector<GameRoomDef>& rooms, const std::function<void(const std::string&)>& str)
{
    for (const GameRoomDef& r : rooms) {
        if (r.empty)
            continue;
        str(r.name);
        if (r.hasCaption)
            str(r.caption);
    }
}

void GameRoom_Layout(const std::vector<GameRoomDef>& rooms, int version, std::vector<uint8_t>& file,
                     const std::function<uint32_t(const std::string&)>& name,
                     const std::function<int32_t(const std::string&)>& code)
{
    Add32(file, static_cast<uint32_t>(rooms.size()));
    const size_t table = file.size();
    file.resize(file.size() + 4 * rooms.size(), 0);
    for (size_t i = 0; i < rooms.size(); ++i) {
        const GameRoomDef& r = rooms[i];
        if (r.empty)
            continue;
        const size_t e = file.size();
        Put32(file, table + 4 * i, static_cast<uint32_t>(e));
        file.resize(e + EntrySize(version, r.flags), 0);
        Put32(file, e, name(r.name));
        Put32(file, e + 4, r.hasCaption ? name(r.caption) : 0);
        Put32(file, e + 8, static_cast<uint32_t>(r.width));
        Put32(file, e + 12, static_cast<uint32_t>(r.height));
        Put32(file, e + 16, static_cast<uint32_t>(r.speed));
        Put32(file, e + 20, static_cast<uint32_t>(r.persistent));
        Put32(file, e + 24, static_cast<uint32_t>(r.colour));
        Put32(file, e + 28, static_cast<uint32_t>(r.showColour));
        Put32(file, e + 32, static_cast<uint32_t>(r.code.empty() ? -1 : code(r.code)));
        Put32(file, e + 36, r.flags);
        if (HasPhysicsBlock(version, r.flags)) {
            Put32(file, e + 56, static_cast<uint32_t>(r.physicsEnabled));
            for (int k = 0; k < 4; ++k)
                Put32(file, e + 60 + 4 * size_t(k), r.unread[k]);
            Put32(file, e + 76, Bits(r.gravityX));
            Put32(file, e + 80, Bits(r.gravityY));
            Put32(file, e + 84, Bits(r.pixelsToMetres));
        }
        // A list: its count, the record offsets, then the records.
        auto list = [&](size_t field, size_t count, bool empty, const std::function<void(size_t)>& record) {
            if (count == 0 && !empty)
                return;
            Put32(file, e + field, static_cast<uint32_t>(file.size()));
            Add32(file, static_cast<uint32_t>(count));
            const size_t offsets = file.size();
            file.resize(file.size() + 4 * count, 0);
            for (size_t k = 0; k < count; ++k) {
                Put32(file, offsets + 4 * k, static_cast<uint32_t>(file.size()));
                record(k);
            }
        };
        list(40, r.backgrounds.size(), r.emptyLists[0], [&](size_t k) {
            for (int64_t w : r.backgrounds[k])
                Add32(file, static_cast<uint32_t>(w));
        });
        list(44, r.views.size(), r.emptyLists[1], [&](size_t k) {
            for (int64_t w : r.views[k])
                Add32(file, static_cast<uint32_t>(w));
        });
        list(48, r.instances.size(), r.emptyLists[2], [&](size_t k) {
            const GameRoomDef::Instance& in = r.instances[k];
            Add32(file, static_cast<uint32_t>(in.x));
            Add32(file, static_cast<uint32_t>(in.y));
            Add32(file, static_cast<uint32_t>(in.object));
            Add32(file, static_cast<uint32_t>(in.id));
            Add32(file, static_cast<uint32_t>(in.code == "-1" ? -1 : code(in.code)));
            Add32(file, Bits(in.xScale));
            Add32(file, Bits(in.yScale));
            Add32(file, Bits(in.speed));
            Add32(file, static_cast<uint32_t>(in.index));
            Add32(file, in.colour);
            Add32(file, Bits(in.angle));
            Add32(file, static_cast<uint32_t>(in.preCode == "-1" ? -1 : code(in.preCode)));
        });
        list(52, r.tiles.size(), r.emptyLists[3], [&](size_t k) {
            const GameRoomDef::Tile& tile = r.tiles[k];
            for (int64_t w : tile.words)
                Add32(file, static_cast<uint32_t>(w));
            Add32(file, Bits(tile.xScale));
            Add32(file, Bits(tile.yScale));
            Add32(file, tile.colour);
        });
        if (EntryVersion(r.flags) >= 2) {
            Put32(file, e + 88, static_cast<uint32_t>(file.size()));
            Add32(file, 0);  // no layers
        }
        if (r.hasSequences) {
            Put32(file, e + 92, static_cast<uint32_t>(file.size()));
            Add32(file, static_cast<uint32_t>(r.sequences.size()));
            for (int64_t s : r.sequences)
                Add32(file, static_cast<uint32_t>(s));
        }
    }
}

// ---- the dump ---------------------------------------------------------------------------------------

namespace {

class RoomDumper {
public:
    RoomDumper(const uint8_t* d, size_t n, const std::vector<std::string>& codes, std::string& error)
        : d_(d), n_(n), codes_(codes), error_(error)
    {
    }
    bool Word(size_t at, uint32_t& v, const std::string& what)
    {
        if (at > n_ || n_ - at < 4) {
            error_ = what + " at byte " + std::to_string(at) + " runs past the end of the file";
            return false;
        }
        memcpy(&v, d_ + at, 4);
        return true;
    }
    bool Float(size_t at, std::string& out, const std::string& what)
    {
        uint32_t v;
        if (!Word(at, v, what))
            return false;
        float f;
        memcpy(&f, &v, 4);
        out = FloatText(f);
        return true;
    }
    bool Text(uint32_t at, std::string& s, const std::string& what)
    {
        if (at >= n_) {
            error_ = what + ": text offset " + std::to_string(at) + " is outside the file";
            return false;
        }
        const void* zero = memchr(d_ + at, 0, n_ - at);
        if (zero == nullptr) {
            error_ = what + ": text has no terminating 0";
            return false;
        }
        s.assign(reinterpret_cast<const char*>(d_ + at), static_cast<const uint8_t*>(zero) - (d_ + at));
        return true;
    }
    bool Code(uint32_t w, std::string& out, const std::string& what)
    {
        if (static_cast<int32_t>(w) == -1) {
            out = "-1";
            return true;
        }
        if (w >= codes_.size()) {
            error_ = what + " names code entry " + std::to_string(w) + " of " + std::to_string(codes_.size());
            return false;
        }
        out = Name(codes_[w]);
        return true;
    }
    // A list's record offsets; false when it does not fit.
    bool List(uint32_t at, uint32_t max, std::vector<uint32_t>& records, const std::string& what)
    {
        uint32_t n;
        if (!Word(at, n, what + " count"))
            return false;
        if (n > (n_ - at - 4) / 4 || n > max) {
            error_ = what + ": " + std::to_string(n) + " records do not fit";
            return false;
        }
        for (uint32_t k = 0; k < n; ++k) {
            uint32_t r;
            Word(at + 4 + 4 * size_t(k), r, what);
            if (r == 0) {
                error_ = what + ": a record offset of 0 is not kept by the text form";
                return false;
            }
            records.push_back(r);
        }
        return true;
    }

private:
    const uint8_t* d_;
    size_t n_;
    const std::vector<std::string>& codes_;
    std::string& error_;
};

std::string I32(uint32_t w)
{
    return std::to_string(static_cast<int32_t>(w));
}

} // namespace

bool GameRoom_Dump(const uint8_t* file, size_t fileSize, size_t payload, size_t size, int version,
                   const std::vector<std::string>& codeNames, std::string& out, std::string& error)
{
    RoomDumper d(file, fileSize, codeNames, error);
    if (size < 4) {
        error = "ROOM chunk too short for its count";
        return false;
    }
    uint32_t count = 0;
    d.Word(payload, count, "ROOM count");
    if (count > (size - 4) / 4) {
        error = "ROOM count " + std::to_string(count) + " runs past the end of its chunk";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t e = 0;
        d.Word(payload + 4 + 4 * size_t(i), e, "ROOM");
        if (e == 0) {
            out += "room-empty\n";
            continue;
        }
        const std::string what = "room " + std::to_string(i);
        uint32_t f[14];
        for (int k = 0; k < 14; ++k)
            if (!d.Word(size_t(e) + 4 * size_t(k), f[k], what))
                return false;
        std::string name, caption, text;
        if (f[0] == 0) {
            error = what + " has no name, which the text form does not keep";
            return false;
        }
        if (!d.Text(f[0], name, what))
            return false;
        out += "room " + Name(name) + "\n";
        if (f[1] != 0) {
            if (!d.Text(f[1], caption, what))
                return false;
            out += "    caption " + kasm::QuoteString(caption) + "\n";
        }
        out += "    size " + I32(f[2]) + " " + I32(f[3]) + "\n";
        out += "    speed " + I32(f[4]) + "\n";
        out += "    persistent " + I32(f[5]) + "\n";
        out += "    colour " + Hex(f[6]) + "\n";
        out += "    show_colour " + I32(f[7]) + "\n";
        if (!d.Code(f[8], text, what + " creation code"))
            return false;
        out += "    code " + text + "\n";
        out += "    flags " + Hex(f[9]) + "\n";
        const uint32_t flags = f[9];
        if (HasPhysicsBlock(version, flags)) {
            uint32_t p[5];
            for (int k = 0; k < 5; ++k)
                if (!d.Word(size_t(e) + 56 + 4 * size_t(k), p[k], what))
                    return false;
            std::string gx, gy, ptm;
            if (!d.Float(size_t(e) + 76, gx, what) || !d.Float(size_t(e) + 80, gy, what) ||
                !d.Float(size_t(e) + 84, ptm, what))
                return false;
            out += "    physics " + I32(p[0]) + " " + gx + " " + gy + " " + ptm + "\n";
            out += "    unread " + I32(p[1]) + " " + I32(p[2]) + " " + I32(p[3]) + " " + I32(p[4]) + "\n";
        }
        const uint32_t lists[4] = {f[10], f[11], f[12], f[13]};
        for (int k = 0; k < 4; ++k) {
            if (lists[k] == 0)
                continue;
            std::vector<uint32_t> records;
            if (!d.List(lists[k], k < 2 ? 8 : UINT32_MAX, records, what + " " + kListNames[k]))
                return false;
            if (records.empty())
                out += std::string("    empty ") + kListNames[k] + "\n";
            for (uint32_t r : records) {
                const size_t words = k == 0 ? kBackgroundWords : k == 1 ? kViewWords : 12;
                uint32_t w[14];
                for (size_t j = 0; j < words; ++j)
                    if (!d.Word(size_t(r) + 4 * j, w[j], what))
                        return false;
                auto floatAt = [&](size_t j) {
                    float v;
                    memcpy(&v, &w[j], 4);
                    return FloatText(v);
                };
                if (k < 2) {
                    out += k == 0 ? "    background" : "    view";
                    for (size_t j = 0; j < words; ++j)
                        out += " " + I32(w[j]);
                    out += "\n";
                } else if (k == 2) {
                    std::string c, pc;
                    if (!d.Code(w[4], c, what + " instance") || !d.Code(w[11], pc, what + " instance"))
                        return false;
                    out += "    instance " + I32(w[0]) + " " + I32(w[1]) + " " + I32(w[2]) + " " + I32(w[3]) + " " +
                           c + " " + pc + " " + floatAt(5) + " " + floatAt(6) + " " + floatAt(7) + " " + I32(w[8]) +
                           " " + Hex(w[9]) + " " + floatAt(10) + "\n";
                } else {
                    out += "    tile";
                    for (size_t j = 0; j < 9; ++j)
                        out += " " + I32(w[j]);
                    out += " " + floatAt(9) + " " + floatAt(10) + " " + Hex(w[11]) + "\n";
                }
            }
        }
        if (EntryVersion(flags) >= 3) {
            uint32_t at = 0;
            if (!d.Word(size_t(e) + 92, at, what))
                return false;
            if (at != 0) {
                uint32_t n = 0;
                if (!d.Word(at, n, what + " sequences") || n > (fileSize - at - 4) / 4) {
                    error = what + ": the sequence list runs past the end of the file";
                    return false;
                }
                out += "    sequences";
                for (uint32_t k = 0; k < n; ++k) {
                    uint32_t s;
                    d.Word(at + 4 + 4 * size_t(k), s, what);
                    out += " " + I32(s);
                }
                out += "\n";
            }
        }
        out += "end\n";
    }
    return true;
}
