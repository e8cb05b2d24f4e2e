// The ROOM chunk: text to entries and entries back to text. The dump checks
// every offset and count against the file; the caller builds the text again
// and compares the bytes, so anything the text does not keep is refused.
#include "GameBuilder_Room.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Kasm.h"

namespace {

// Words in a room background record. A 'background' statement takes exactly this many integers,
// and the dump reads this many words per record.
constexpr size_t kBackgroundWords = 10;
// Words in a view record. The dump's per-record buffer holds 14 words because this is the largest
// of the three record sizes.
constexpr size_t kViewWords = 14;
// The index k of each name matches the list offset at entry byte 40 + 4k, the dump's f[10 + k] and
// emptyLists[k]. The dump also uses these names as the text of 'empty' statements.
const char* const kListNames[4] = {"backgrounds", "views", "instances", "tiles"};
// Layer types 1 to 6.
const char* const kLayerTypes[7] = {"", "background", "instances", "assets", "tilemap", "none", "effect"};
// A layer_background record holds seven integers, two floats (index and speed) and one integer, in
// that file order.
constexpr size_t kLayerBackgroundWords = 10;
// An asset record holds name, index, x, y, x scale, y scale, colour, speed, speed type, position
// and angle. That is the order AddAsset writes and the dump reads back.
constexpr size_t kLayerAssetWords = 11;

// Quoted tokens are never numbers. With max as uint64_t, a range of INT32_MIN to UINT32_MAX
// accepts both -1 and 4294967295. Both write the same word, and the dump prints the signed form.
bool ParseInt(const kasm::Token& t, int64_t min, uint64_t max, int64_t& v)
{
    return !t.quoted && kasm::ParseInteger(t.text, min, max, v);
}

// The whole token must be consumed by strtod. "1.5x" fails on the trailing character, and an empty
// token fails because end stays at the start. The value is parsed as a double and then narrowed to
// float.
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

// The entry version is the high 16 bits of the flags word: 0x00030000 gives 3. The signed cast
// makes a flags word with bit 31 set give a negative version, which is below every threshold used
// here.
int32_t EntryVersion(uint32_t flags)
{
    return static_cast<int32_t>(flags) >> 16;
}

// Whether an entry carries the physics block and the words at 60.
bool HasPhysicsBlock(int version, uint32_t flags)
{
    // Either condition is enough. Format version 5 with flags 0x00020000 still has the block,
    // because the 92-byte entry of entry version 2 includes bytes 56 to 87.
    return version >= 6 || EntryVersion(flags) >= 2;
}

// Fixed entry bytes. 56 covers the 14 words up to the tiles offset at 52. 88 adds the physics
// words at 56 to 84. 92 adds the layer list offset at 88, and 96 adds the sequence list offset at
// 92. For example, version 5 with flags 0x00030000 gives 96, and version 6 with flags 0 gives 88.
size_t EntrySize(int version, uint32_t flags)
{
    if (EntryVersion(flags) >= 3)
        return 96;
    if (EntryVersion(flags) >= 2)
        return 92;
    return version >= 6 ? 88 : 56;
}

// Writes v little-endian into bytes that must already exist. Layout resizes the file before
// patching an offset or an entry field.
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends a word by growing the file, so later Put32 calls can patch it by its saved position.
void Add32(std::vector<uint8_t>& f, uint32_t v)
{
    const size_t at = f.size();
    f.resize(at + 4);
    Put32(f, at, v);
}

// The float's bit pattern, copied with memcpy so the file holds the exact IEEE bits.
uint32_t Bits(float v)
{
    uint32_t b;
    memcpy(&b, &v, 4);
    return b;
}

// Nine significant digits are enough to give back any float exactly. A dumped value therefore
// parses to the same bits when the text is built again.
std::string FloatText(float f)
{
    char text[32];
    snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
    return text;
}

// Always eight hex digits: 255 becomes 0x000000FF. Used for colours and flags.
std::string Hex(uint32_t v)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// A text that is a label name is written bare; any other text is quoted.
std::string Name(const std::string& s)
{
    return kasm::IsLabelName(s) ? s : kasm::QuoteString(s);
}

} // namespace

// Parses one statement inside a room into r. t[0] is the key and line is kept for errors that
// GameRoom_Check reports later. Every branch returns; a key that none matches falls through to the
// unknown-field error.
bool GameRoom_Line(GameRoomDef& r, int line, const std::vector<kasm::Token>& t, std::string& error)
{
    const std::string& key = t[0].text;
    // The statement must have exactly n values after its key. For example, "size 5" gives "'size'
    // takes 2 values".
    auto count = [&](size_t n) {
        if (t.size() == n + 1)
            return true;
        error = "'" + key + "' takes " + std::to_string(n) + " value" + (n == 1 ? "" : "s");
        return false;
    };
    // Appends n parsed values starting at token from to out; it does not clear out. Callers either
    // clear v between calls or rely on the running order. In 'layer', the id, depth, visible and
    // effect values land in v[0] to v[3] across three calls.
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
    // Shared by the lambdas above. It is empty at the start of each statement because each call
    // has its own.
    std::vector<int64_t> v;
    if (key == "caption") {
        if (!count(1))
            return false;
        // hasCaption tells an empty caption from none. None is written as offset 0, while an empty
        // caption still gets a text offset.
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
    // These four fields share one rule: one value in the range INT32_MIN to UINT32_MAX. A colour
    // such as 0xFF00FF00 therefore fits alongside a negative speed.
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
        // "-1" means no creation code. It is stored as an empty name, which layout writes as the
        // word -1.
        r.code = t[1].text == "-1" ? std::string() : t[1].text;
        r.codeLine = line;
        return true;
    }
    if (key == "flags") {
        // Only non-negative values are accepted here. The high half sets the entry version that
        // decides the entry size, the layer list and the sequence list.
        if (!count(1) || !ints(1, 1, 0, UINT32_MAX, v))
            return false;
        r.flags = static_cast<uint32_t>(v[0]);
        return true;
    }
    if (key == "physics") {
        // One integer (enabled) and then three floats: gravity x, gravity y and pixels to metres.
        // GameRoom_Check later requires the physics block to exist for this format and entry
        // version.
        if (!count(4) || !ints(1, 1, INT32_MIN, UINT32_MAX, v) || !real(t[2], r.gravityX) || !real(t[3], r.gravityY) ||
            !real(t[4], r.pixelsToMetres))
            return false;
        r.hasPhysics = true;
        r.physicsLine = line;
        r.physicsEnabled = v[0];
        return true;
    }
    // The four words stored at entry bytes 60 to 72. They live in the physics block, so this
    // statement also sets hasPhysics. The error line stays the one 'physics' already set, if any.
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
        // At most 8 records per list. The dump applies the same cap when it reads these two lists
        // back.
        if (list.size() == 8) {
            error = "a room holds at most 8 " + key + "s";
            return false;
        }
        list.push_back(v);
        return true;
    }
    // The 12 values are x, y, object, id, code, pre-code, x scale, y scale, speed, index, colour
    // and angle. Code and pre-code stay names here; "-1" meaning none is resolved at check and
    // layout time.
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
        // Cleared so that index and colour land in v[0] and v[1].
        v.clear();
        if (!real(t[7], i.xScale) || !real(t[8], i.yScale) || !real(t[9], i.speed) ||
            !ints(10, 2, INT32_MIN, UINT32_MAX, v) || !real(t[12], i.angle))
            return false;
        i.index = v[0];
        i.colour = static_cast<uint32_t>(v[1]);
        r.instances.push_back(i);
        return true;
    }
    // The 12 values of a tile record onto the list.
    auto tile = [&](std::vector<GameRoomDef::Tile>& list) {
        // Nine integers, then x scale, y scale and colour. The same record serves the room's tile
        // list and 'layer_tile' on an assets layer.
        if (!count(12) || !ints(1, 9, INT32_MIN, UINT32_MAX, v))
            return false;
        GameRoomDef::Tile made;
        for (int k = 0; k < 9; ++k)
            made.words[k] = v[size_t(k)];
        v.clear();
        if (!real(t[10], made.xScale) || !real(t[11], made.yScale) || !ints(12, 1, INT32_MIN, UINT32_MAX, v))
            return false;
        made.colour = static_cast<uint32_t>(v[0]);
        list.push_back(made);
        return true;
    };
    if (key == "tile")
        return tile(r.tiles);
    // Asks for the list to be written as a count of 0 rather than as no list (offset 0). Check
    // rejects it when the room also has records in that list.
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
    // Takes any number of values, including none, and replaces an earlier list. hasSequences is
    // set even when no values follow, so an empty list is still written.
    if (key == "sequences") {
        r.hasSequences = true;
        r.sequencesLine = line;
        r.sequences.clear();
        return ints(1, t.size() - 1, INT32_MIN, UINT32_MAX, r.sequences);
    }
    // The 10 values are name, id, type name, depth, x, y, horizontal speed, vertical speed,
    // visible and effect-enabled. The type is given by name and turned into 1 to 6.
    if (key == "layer") {
        if (!count(10))
            return false;
        GameRoomDef::Layer layer;
        layer.line = line;
        layer.name = t[1].text;
        int64_t type = -1;
        for (int64_t k = 1; k <= 6; ++k)
            if (t[3].text == kLayerTypes[k])
                type = k;
        if (type < 0) {
            error = "bad layer type '" + t[3].text + "'";
            return false;
        }
        layer.type = type;
        // Id and depth must fit int32. Visible and effect-enabled may use the full unsigned range.
        if (!ints(2, 1, INT32_MIN, INT32_MAX, v) || !ints(4, 1, INT32_MIN, INT32_MAX, v) || !real(t[5], layer.x) ||
            !real(t[6], layer.y) || !real(t[7], layer.hSpeed) || !real(t[8], layer.vSpeed) ||
            !ints(9, 2, INT32_MIN, UINT32_MAX, v))
            return false;
        layer.id = v[0];
        layer.depth = v[1];
        layer.visible = v[2];
        layer.effectEnabled = v[3];
        r.layers.push_back(layer);
        return true;
    }
    // Statements starting with "layer_" attach to the most recent 'layer'. An unmatched one
    // reaches the unknown-field error.
    if (key.rfind("layer_", 0) == 0) {
        if (r.layers.empty()) {
            error = "'" + key + "' needs a 'layer' before it";
            return false;
        }
        GameRoomDef::Layer& layer = r.layers.back();
        // Checks the layer's type number. The message names the required type through kLayerTypes.
        auto needs = [&](int64_t type) {
            if (layer.type == type)
                return true;
            error = "'" + key + "' belongs to a layer of type " + kLayerTypes[type];
            return false;
        };
        // Eleven values. The integers index, x, y, colour and speed type accumulate in v[0] to
        // v[4] across the four ints calls.
        auto asset = [&](std::vector<GameRoomDef::Asset>& list) {
            GameRoomDef::Asset a;
            a.name = t[1].text;
            if (!ints(2, 3, INT32_MIN, UINT32_MAX, v) || !real(t[5], a.xScale) || !real(t[6], a.yScale) ||
                !ints(7, 1, INT32_MIN, UINT32_MAX, v) || !real(t[8], a.speed) || !ints(9, 1, INT32_MIN, UINT32_MAX, v) ||
                !real(t[10], a.position) || !real(t[11], a.angle))
                return false;
            a.index = v[0];
            a.x = v[1];
            a.y = v[2];
            a.colour = static_cast<uint32_t>(v[3]);
            a.speedType = v[4];
            list.push_back(a);
            return true;
        };
        // Any layer type may carry an effect. A repeated statement replaces the text.
        if (key == "layer_effect") {
            if (!count(1))
                return false;
            layer.hasEffect = true;
            layer.effect = t[1].text;
            return true;
        }
        // A parameter is a type number and two texts (name and value), appended in order.
        if (key == "layer_param") {
            if (!count(3) || !ints(1, 1, INT32_MIN, UINT32_MAX, v))
                return false;
            layer.params.push_back({v[0], t[2].text, t[3].text});
            return true;
        }
        // Replaces any earlier record. The two floats are stored as bit patterns among the ten raw
        // words, so LayoutLayer writes the list as given.
        if (key == "layer_background") {
            if (!needs(1) || !count(kLayerBackgroundWords) || !ints(1, 7, INT32_MIN, UINT32_MAX, v))
                return false;
            float index, speed;
            if (!real(t[8], index) || !real(t[9], speed) || !ints(10, 1, INT32_MIN, UINT32_MAX, v))
                return false;
            layer.background.clear();
            for (size_t k = 0; k < 7; ++k)
                layer.background.push_back(static_cast<uint32_t>(v[k]));
            layer.background.push_back(Bits(index));
            layer.background.push_back(Bits(speed));
            layer.background.push_back(static_cast<uint32_t>(v[7]));
            return true;
        }
        // Values append to the layer's ids, so several statements add up to one list. A statement
        // with no values is accepted.
        if (key == "layer_instances") {
            return needs(2) && ints(1, t.size() - 1, INT32_MIN, UINT32_MAX, layer.instances);
        }
        if (key == "layer_tile")
            return needs(3) && tile(layer.tiles);
        if (key == "layer_sprite")
            return needs(3) && count(kLayerAssetWords) && asset(layer.sprites);
        if (key == "layer_sequence")
            return needs(3) && count(kLayerAssetWords) && asset(layer.sequences);
        // Tile set, width and height, then any number of cells. The size test keeps the first
        // three reads within the tokens. Whether the cell count equals width × height is left to
        // GameRoom_Check.
        if (key == "layer_tilemap") {
            if (!needs(4) || t.size() < 4 || !ints(1, 3, INT32_MIN, INT32_MAX, v))
                return false;
            layer.tileSet = v[0];
            layer.width = v[1];
            layer.height = v[2];
            v.clear();
            if (!ints(4, t.size() - 4, INT32_MIN, UINT32_MAX, v))
                return false;
            layer.cells.clear();
            for (int64_t c : v)
                layer.cells.push_back(static_cast<uint32_t>(c));
            return true;
        }
    }
    error = "unknown room field '" + key + "'";
    return false;
}

// Runs once every statement of a room is in, because code names must be known. It collects every
// problem into errors instead of stopping at the first. Rooms marked empty are not checked.
void GameRoom_Check(const GameRoomDef& r, int version, const std::function<bool(const std::string&)>& hasCode,
                    std::vector<std::pair<int, std::string>>& errors)
{
    if (r.empty)
        return;
    if (r.hasPhysics && !HasPhysicsBlock(version, r.flags))
        errors.emplace_back(r.physicsLine, "a room's physics block needs version 6 or above (or entry version 2)");
    // The sequence list offset lives at byte 92, which only the 96-byte entry of entry version 3
    // has.
    if (r.hasSequences && EntryVersion(r.flags) < 3)
        errors.emplace_back(r.sequencesLine, "'sequences' needs entry version 3 (flags 0x00030000)");
    if (!r.code.empty() && !hasCode(r.code))
        errors.emplace_back(r.codeLine, "no code entry '" + r.code + "'");
    // The instance code texts are still raw, so "-1" is compared here instead of an empty name.
    for (const auto& i : r.instances)
        for (const std::string* c : {&i.code, &i.preCode})
            if (*c != "-1" && !hasCode(*c))
                errors.emplace_back(i.line, "no code entry '" + *c + "'");
    for (const GameRoomDef::Layer& layer : r.layers) {
        if (EntryVersion(r.flags) < 2)
            errors.emplace_back(layer.line, "'layer' needs entry version 2 (flags 0x00020000)");
        // Negative sizes count as 0 and the product is taken in 64 bits. A 3 × 2 map needs exactly
        // 6 cells, and -1 × 5 needs none.
        if (layer.type == 4 &&
            uint64_t(layer.width < 0 ? 0 : layer.width) * uint64_t(layer.height < 0 ? 0 : layer.height) !=
                layer.cells.size())
            errors.emplace_back(layer.line, "a tile map of " + std::to_string(layer.width) + " x " +
                                                std::to_string(layer.height) + " needs as many cells");
        // LayoutLayer writes the background words as they stand. Without this statement, a type 1
        // layer would carry none of the ten words the dump reads.
        if (layer.type == 1 && layer.background.empty())
            errors.emplace_back(layer.line, "a background layer needs 'layer_background'");
    }
    for (int k = 0; k < 4; ++k) {
        const size_t n = k == 0 ? r.backgrounds.size() : k == 1 ? r.views.size() : k == 2 ? r.instances.size()
                                                                                           : r.tiles.size();
        if (r.emptyLists[k] && n > 0)
            errors.emplace_back(r.line, std::string("'empty ") + kListNames[k] + "' in a room that has some");
    }
}

// Reports each text that GameRoom_Layout will later pass to name, so the caller can place them all
// first. It must follow the same conditions as layout: empty rooms are skipped, and the caption
// and effect are reported only when present.
void GameRoom_Strings(const std::vector<GameRoomDef>& rooms, const std::function<void(const std::string&)>& str)
{
    for (const GameRoomDef& r : rooms) {
        if (r.empty)
            continue;
        str(r.name);
        if (r.hasCaption)
            str(r.caption);
        for (const GameRoomDef::Layer& layer : r.layers) {
            str(layer.name);
            if (layer.hasEffect)
                str(layer.effect);
            for (const GameRoomDef::Param& p : layer.params) {
                str(p.name);
                str(p.value);
            }
            for (const auto* list : {&layer.sprites, &layer.sequences})
                for (const GameRoomDef::Asset& a : *list)
                    str(a.name);
        }
    }
}

namespace {

// The 48-byte tile record (the room's tile list and an assets layer's).
void AddTile(std::vector<uint8_t>& file, const GameRoomDef::Tile& tile)
{
    // Nine words and three more make the 48-byte record.
    for (int64_t w : tile.words)
        Add32(file, static_cast<uint32_t>(w));
    Add32(file, Bits(tile.xScale));
    Add32(file, Bits(tile.yScale));
    Add32(file, tile.colour);
}

void AddAsset(std::vector<uint8_t>& file, const GameRoomDef::Asset& a,
              const std::function<uint32_t(const std::string&)>& name)
{
    // The eleven words in the order the dump reads as v[0] to v[10].
    Add32(file, name(a.name));
    Add32(file, static_cast<uint32_t>(a.index));
    Add32(file, static_cast<uint32_t>(a.x));
    Add32(file, static_cast<uint32_t>(a.y));
    Add32(file, Bits(a.xScale));
    Add32(file, Bits(a.yScale));
    Add32(file, a.colour);
    Add32(file, Bits(a.speed));
    Add32(file, static_cast<uint32_t>(a.speedType));
    Add32(file, Bits(a.position));
    Add32(file, Bits(a.angle));
}

// One layer record with its type data right after it.
void LayoutLayer(std::vector<uint8_t>& file, const GameRoomDef::Layer& l,
                 const std::function<uint32_t(const std::string&)>& name)
{
    // Twelve header words (48 bytes), then 12 bytes per effect parameter, then the type data. The
    // dump finds the type data at the layer offset + 48 + 12 × params.
    Add32(file, name(l.name));
    Add32(file, static_cast<uint32_t>(l.id));
    Add32(file, static_cast<uint32_t>(l.type));
    Add32(file, static_cast<uint32_t>(l.depth));
    Add32(file, Bits(l.x));
    Add32(file, Bits(l.y));
    Add32(file, Bits(l.hSpeed));
    Add32(file, Bits(l.vSpeed));
    Add32(file, static_cast<uint32_t>(l.visible));
    Add32(file, static_cast<uint32_t>(l.effectEnabled));
    // 0 marks no effect, and the dump prints 'layer_effect' only for a non-zero word.
    Add32(file, l.hasEffect ? name(l.effect) : 0);
    Add32(file, static_cast<uint32_t>(l.params.size()));
    for (const GameRoomDef::Param& p : l.params) {
        Add32(file, static_cast<uint32_t>(p.type));
        Add32(file, name(p.name));
        Add32(file, name(p.value));
    }
    switch (l.type) {
    case 1:
        for (uint32_t w : l.background)
            Add32(file, w);
        break;
    case 2:
        Add32(file, static_cast<uint32_t>(l.instances.size()));
        for (int64_t id : l.instances)
            Add32(file, static_cast<uint32_t>(id));
        break;
    // Three offset slots are reserved first and filled as each list is written. Positions are kept
    // as indices, not pointers, so they stay valid while the vector grows. All three lists are
    // always written, even empty, which is why the dump refuses an offset of 0.
    case 3: {
        const size_t lists = file.size();
        file.resize(file.size() + 12, 0);
        // Each list is its count, a table of record offsets, and then the records. Each record's
        // offset is patched just before the record is appended.
        auto list = [&](size_t slot, size_t count, const std::function<void(size_t)>& record) {
            Put32(file, lists + 4 * slot, static_cast<uint32_t>(file.size()));
            Add32(file, static_cast<uint32_t>(count));
            const size_t offsets = file.size();
            file.resize(file.size() + 4 * count, 0);
            for (size_t k = 0; k < count; ++k) {
                Put32(file, offsets + 4 * k, static_cast<uint32_t>(file.size()));
                record(k);
            }
        };
        list(0, l.tiles.size(), [&](size_t k) { AddTile(file, l.tiles[k]); });
        list(1, l.sprites.size(), [&](size_t k) { AddAsset(file, l.sprites[k], name); });
        list(2, l.sequences.size(), [&](size_t k) { AddAsset(file, l.sequences[k], name); });
        break;
    }
    // There is no cell count in the file. The dump derives it from width × height, which Check
    // made equal to the number of cells.
    case 4:
        Add32(file, static_cast<uint32_t>(l.tileSet));
        Add32(file, static_cast<uint32_t>(l.width));
        Add32(file, static_cast<uint32_t>(l.height));
        for (uint32_t c : l.cells)
            Add32(file, c);
        break;
    // Types 5 and 6 carry no data after the header.
    default: break;
    }
}

} // namespace

// Writes the room count, a table of entry offsets, and then each entry with its lists. Offsets are
// positions in file, so file must already start at the file's beginning. name turns a text
// reported by GameRoom_Strings into its offset, and code turns a code name into its index.
void GameRoom_Layout(const std::vector<GameRoomDef>& rooms, int version, std::vector<uint8_t>& file,
                     const std::function<uint32_t(const std::string&)>& name,
                     const std::function<int32_t(const std::string&)>& code)
{
    Add32(file, static_cast<uint32_t>(rooms.size()));
    const size_t table = file.size();
    file.resize(file.size() + 4 * rooms.size(), 0);
    for (size_t i = 0; i < rooms.size(); ++i) {
        const GameRoomDef& r = rooms[i];
        // An empty room keeps the 0 its table slot got from the resize, which the dump reads back
        // as 'room-empty'.
        if (r.empty)
            continue;
        const size_t e = file.size();
        Put32(file, table + 4 * i, static_cast<uint32_t>(e));
        // Zero-filled, so fields not written stay 0. That covers a list with no records, the
        // physics words when there is no block, and the layer or sequence offsets.
        file.resize(e + EntrySize(version, r.flags), 0);
        Put32(file, e, name(r.name));
        Put32(file, e + 4, r.hasCaption ? name(r.caption) : 0);
        Put32(file, e + 8, static_cast<uint32_t>(r.width));
        Put32(file, e + 12, static_cast<uint32_t>(r.height));
        Put32(file, e + 16, static_cast<uint32_t>(r.speed));
        Put32(file, e + 20, static_cast<uint32_t>(r.persistent));
        Put32(file, e + 24, static_cast<uint32_t>(r.colour));
        Put32(file, e + 28, static_cast<uint32_t>(r.showColour));
        // An empty name, from "code -1", is written as -1.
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
        // File order is x, y, object, id, code, x scale, y scale, speed, index, colour, angle, and
        // pre-code last. The text order puts pre-code after code.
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
        list(52, r.tiles.size(), r.emptyLists[3], [&](size_t k) { AddTile(file, r.tiles[k]); });
        // From entry version 2 the layer list is always written, with a count of 0 when there are
        // no layers.
        if (EntryVersion(r.flags) >= 2) {
            Put32(file, e + 88, static_cast<uint32_t>(file.size()));
            Add32(file, static_cast<uint32_t>(r.layers.size()));
            const size_t offsets = file.size();
            file.resize(file.size() + 4 * r.layers.size(), 0);
            for (size_t k = 0; k < r.layers.size(); ++k) {
                Put32(file, offsets + 4 * k, static_cast<uint32_t>(file.size()));
                LayoutLayer(file, r.layers[k], name);
            }
        }
        // Written only when 'sequences' was given. Check has required entry version 3, so byte 92
        // lies inside the entry.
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

// Bounds-checked reads over the whole file. Every offset it takes is a file offset, and failures
// write a message into the caller's error string.
class RoomDumper {
public:
    RoomDumper(const uint8_t* d, size_t n, const std::vector<std::string>& codes, std::string& error)
        : d_(d), n_(n), codes_(codes), error_(error)
    {
    }
    bool Word(size_t at, uint32_t& v, const std::string& what)
    {
        // at is tested against n_ first so that n_ - at cannot wrap around.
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
    // Reads a 0-terminated text at a file offset. The terminator must lie inside the file.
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
    // The word -1 prints as "-1". Any other word must index codeNames and prints as that name,
    // bare or quoted.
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
        // Word succeeded, so at + 4 ≤ n_ and the subtraction cannot wrap. The bound also keeps
        // every offset read in the loop inside the file.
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

// Signed decimal, so 0xFFFFFFFF prints as -1. The ranges in GameRoom_Line accept that back as the
// same word.
std::string I32(uint32_t w)
{
    return std::to_string(static_cast<int32_t>(w));
}

// One layer record and its type data back to statements.
bool DumpLayer(RoomDumper& d, uint32_t l, const std::string& room, std::string& out, std::string& error)
{
    const std::string what = room + " layer at byte " + std::to_string(l);
    uint32_t w[12];
    for (size_t k = 0; k < 12; ++k)
        if (!d.Word(size_t(l) + 4 * k, w[k], what))
            return false;
    std::string name, text;
    if (w[0] == 0) {
        error = what + " has no name, which the text form does not keep";
        return false;
    }
    if (!d.Text(w[0], name, what))
        return false;
    const int32_t type = static_cast<int32_t>(w[2]);
    if (type < 1 || type > 6) {
        error = what + " has type " + std::to_string(type) + ", which the text form does not keep";
        return false;
    }
    auto real = [](uint32_t bits) {
        float v;
        memcpy(&v, &bits, 4);
        return FloatText(v);
    };
    // Field order matches the 'layer' statement: name, id, type, depth, x, y, the two speeds,
    // visible and effect-enabled.
    out += "    layer " + Name(name) + " " + I32(w[1]) + " " + kLayerTypes[type] + " " + I32(w[3]) + " " + real(w[4]) +
           " " + real(w[5]) + " " + real(w[6]) + " " + real(w[7]) + " " + I32(w[8]) + " " + I32(w[9]) + "\n";
    if (w[10] != 0) {
        if (!d.Text(w[10], text, what))
            return false;
        out += "    layer_effect " + kasm::QuoteString(text) + "\n";
    }
    const uint32_t params = w[11];
    // Bounds the parameter count before the loop reads 12 bytes per parameter. Each read is still
    // checked against the file.
    if (params > (UINT32_MAX - l - 48) / 12) {
        error = what + ": its effect parameters do not fit";
        return false;
    }
    for (uint32_t p = 0; p < params; ++p) {
        uint32_t pw[3];
        for (size_t k = 0; k < 3; ++k)
            if (!d.Word(size_t(l) + 48 + 12 * size_t(p) + 4 * k, pw[k], what))
                return false;
        std::string pn, pv;
        if (pw[1] == 0 || pw[2] == 0) {
            error = what + ": an effect parameter without a name or value is not kept by the text form";
            return false;
        }
        if (!d.Text(pw[1], pn, what) || !d.Text(pw[2], pv, what))
            return false;
        out += "    layer_param " + I32(pw[0]) + " " + kasm::QuoteString(pn) + " " + kasm::QuoteString(pv) + "\n";
    }
    // Type data starts after the header and parameters, where LayoutLayer wrote it.
    const size_t data = size_t(l) + 48 + 12 * size_t(params);
    auto words = [&](size_t at, size_t n, std::vector<uint32_t>& into) {
        into.resize(n);
        for (size_t k = 0; k < n; ++k)
            if (!d.Word(at + 4 * k, into[k], what))
                return false;
        return true;
    };
    std::vector<uint32_t> v;
    switch (type) {
    // Words 0 to 5 print as integers, word 6 as hex, words 7 and 8 as floats and word 9 as an
    // integer. That is the 'layer_background' order: seven integers, two floats, one integer.
    case 1:
        if (!words(data, kLayerBackgroundWords, v))
            return false;
        out += "    layer_background";
        for (size_t k = 0; k < 6; ++k)
            out += " " + I32(v[k]);
        out += " " + Hex(v[6]) + " " + real(v[7]) + " " + real(v[8]) + " " + I32(v[9]) + "\n";
        return true;
    case 2: {
        uint32_t n = 0;
        // n is capped at UINT32_MAX / 4 so that 4 × n cannot overflow. An empty list prints
        // nothing, and layout then writes the same count of 0.
        if (!d.Word(data, n, what) || n > (UINT32_MAX / 4) || !words(data + 4, n, v))
            return false;
        if (n > 0) {
            out += "    layer_instances";
            for (uint32_t id : v)
                out += " " + I32(id);
            out += "\n";
        }
        return true;
    }
    case 3: {
        uint32_t lists[3];
        for (size_t k = 0; k < 3; ++k)
            if (!d.Word(data + 4 * k, lists[k], what))
                return false;
        for (size_t k = 0; k < 3; ++k) {
            if (lists[k] == 0) {
                error = what + ": an asset list offset of 0 is not kept by the text form";
                return false;
            }
            std::vector<uint32_t> records;
            if (!d.List(lists[k], UINT32_MAX, records, what))
                return false;
            for (uint32_t r : records) {
                // Tile records are 12 words and sprite and sequence records are 11. The first list
                // is tiles, the second sprites, the third sequences.
                if (!words(r, k == 0 ? 12 : kLayerAssetWords, v))
                    return false;
                if (k == 0) {
                    out += "    layer_tile";
                    for (size_t j = 0; j < 9; ++j)
                        out += " " + I32(v[j]);
                    out += " " + real(v[9]) + " " + real(v[10]) + " " + Hex(v[11]) + "\n";
                    continue;
                }
                std::string an;
                if (v[0] == 0) {
                    error = what + ": a sprite or sequence without a name is not kept by the text form";
                    return false;
                }
                if (!d.Text(v[0], an, what))
                    return false;
                out += std::string(k == 1 ? "    layer_sprite " : "    layer_sequence ") + Name(an) + " " + I32(v[1]) +
                       " " + I32(v[2]) + " " + I32(v[3]) + " " + real(v[4]) + " " + real(v[5]) + " " + Hex(v[6]) +
                       " " + real(v[7]) + " " + I32(v[8]) + " " + real(v[9]) + " " + real(v[10]) + "\n";
            }
        }
        return true;
    }
    case 4: {
        if (!words(data, 3, v))
            return false;
        const int32_t width = static_cast<int32_t>(v[1]), height = static_cast<int32_t>(v[2]);
        out += "    layer_tilemap " + I32(v[0]) + " " + I32(v[1]) + " " + I32(v[2]);
        // Negative sizes count as 0, as in GameRoom_Check. For example, 4 × 3 reads 12 cell words
        // after the three header words.
        const uint64_t cells = uint64_t(width < 0 ? 0 : width) * uint64_t(height < 0 ? 0 : height);
        if (cells > (UINT32_MAX / 4)) {
            error = what + ": the tile map's cells do not fit";
            return false;
        }
        std::vector<uint32_t> c;
        if (!words(data + 12, size_t(cells), c))
            return false;
        for (uint32_t cell : c)
            out += " " + I32(cell);
        out += "\n";
        return true;
    }
    default: return true;
    }
}

} // namespace

// payload and size give the ROOM chunk's payload offset and byte size within the file. codeNames
// maps code indices to the names printed. Output is one 'room' ... 'end' block, or 'room-empty',
// per table slot.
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
    // The count is bounded by the payload's remaining words, so each entry offset read below lies
    // inside the chunk.
    if (count > (size - 4) / 4) {
        error = "ROOM count " + std::to_string(count) + " runs past the end of its chunk";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t e = 0;
        d.Word(payload + 4 + 4 * size_t(i), e, "ROOM");
        // Offset 0 marks an empty room, as layout leaves it.
        if (e == 0) {
            out += "room-empty\n";
            continue;
        }
        const std::string what = "room " + std::to_string(i);
        // The 14 words of the base 56-byte entry: name, caption, size, speed, persistent, colour,
        // show_colour, code, flags and the four list offsets.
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
        // The same condition layout uses. The enabled word is at 56, the four unread words at 60
        // to 72 and the three floats at 76 to 84.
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
        // Offsets at entry bytes 40, 44, 48 and 52. 0 prints nothing, and a count of 0 prints
        // 'empty NAME'.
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
                // Background and view records use their word counts, and instances and tiles both
                // take 12 words.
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
                    // Reordered to the statement's order: the pre-code from word 11 follows the
                    // code from word 4.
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
        // Sequences print before the layers. The order of statements does not change the bytes,
        // because layout always writes layers first.
        if (EntryVersion(flags) >= 3) {
            uint32_t at = 0;
            if (!d.Word(size_t(e) + 92, at, what))
                return false;
            if (at != 0) {
                uint32_t n = 0;
                // The count word was read, so at + 4 lies within the file. The bound then keeps
                // every sequence word inside it as well.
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
        // An offset of 0 means no layers. Layout writes a list for every entry of version 2 or
        // above, so this only arises from other files.
        if (EntryVersion(flags) >= 2) {
            uint32_t at = 0;
            if (!d.Word(size_t(e) + 88, at, what))
                return false;
            std::vector<uint32_t> layers;
            if (at != 0 && !d.List(at, UINT32_MAX, layers, what + " layers"))
                return false;
            for (uint32_t l : layers)
                if (!DumpLayer(d, l, what, out, error))
                    return false;
        }
        out += "end\n";
    }
    return true;
}
