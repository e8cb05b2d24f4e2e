// Backgrounds and fonts: the statements of the "background" and "font"
// blocks, the BGND and FONT chunks and the dump back. Each entry follows the
// offset table in order; a font's glyph records follow its glyph offsets.
//
//   background bg_sky
//     transparent 0             also smooth, preload (raw words)
//     entry 0                   the TPAG entry of the image (-1: none)
//     version 2                 the entry version (2 and above: tile-set fields)
//     tiles 16 16 2 2 4 1 10 250000   tile width height, border x y, columns,
//                               frames per tile, tile count, frame time (us)
//     ids 0 1 2 3               the tile ids (tile count x frames per tile)
//   end
//   background-empty            a BGND slot of 0
//
//   font fnt_main
//     face "Sans"               the face name
//     size 14                   an i32 in format 16 and below, else an f32
//     bold 0                    also italic (raw words)
//     first 32 0 0              first code point, character set, anti-alias level + 1
//     last 127
//     entry 0                   the TPAG entry of the glyph sheet (-1: none)
//     scale 1 1
//     ascender 0 0              ascender offset and ascender (format above 16)
//     lineheight 0              (format above 16)
//     glyph 65 0 0 8 12 9 0 64 -1   code point x y width height shift offset,
//                               then kerning pairs: preceding code point, amount
//     glyph-raw 0xFFFFFF00      a glyph offset written as given (damaged files)
//   end
//   font-empty                  a FONT slot of 0
#include <cmath>
#include <cstring>

#include "GameBuilder_Format.h"
#include "Kasm_Syntax.h"

namespace {

void Add32(std::vector<uint8_t>& f, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f.push_back(uint8_t(v >> (8 * i)));
}
// Only the low 16 bits of v are kept, so a negative glyph field wraps: -1 is written as FF FF.
void Add16(std::vector<uint8_t>& f, uint32_t v)
{
    f.push_back(uint8_t(v));
    f.push_back(uint8_t(v >> 8));
}
// Overwrites four bytes that a resize already reserved; at + 3 must lie inside f, which is how the
// offset tables are filled in after their entries are appended.
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f[at + i] = uint8_t(v >> (8 * i));
}
// Little-endian read; every caller first checks that four bytes lie inside the chunk or the file.
uint32_t W32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// Sign-extends the halfword, so bytes FF FF give -1; the dump casts code points back through
// uint16_t to print 65535 instead.
int32_t S16(const uint8_t* p)
{
    return int16_t(uint16_t(p[0] | (p[1] << 8)));
}
uint32_t FloatBits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
float BitsFloat(uint32_t u)
{
    float f;
    memcpy(&f, &u, 4);
    return f;
}
// Nine significant digits are enough for any float to come back with the same bits through strtof,
// so a dumped scale or size builds to the same word.
std::string FloatText(float f)
{
    char text[48];
    snprintf(text, sizeof text, "%.9g", double(f));
    return text;
}

// Base 0 lets strtoll take hex ("0x1F") and reads a leading zero as octal ("010" is 8). The empty
// check is needed because strtoll on "" leaves end at the terminator and would pass. Trailing text
// fails through *end, and out-of-range values fail the min/max test.
bool Int(const std::string& s, int64_t min, int64_t max, int64_t& v)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    const long long n = strtoll(s.c_str(), &end, 0);
    if (*end != '\0' || n < min || n > max)
        return false;
    v = n;
    return true;
}

// Numbers after the keyword: exactly count of them (count < 0: any number).
bool Ints(const std::vector<std::string>& w, int count, int64_t min, int64_t max, std::vector<int64_t>& out,
          std::string& error)
{
    // w[0] is the keyword, so w must hold at least one word; count 2 needs exactly three words.
    if (count >= 0 && w.size() != size_t(count) + 1) {
        error = "'" + w[0] + "' takes " + std::to_string(count) + " number" + (count == 1 ? "" : "s");
        return false;
    }
    out.clear();
    for (size_t k = 1; k < w.size(); ++k) {
        int64_t v;
        if (!Int(w[k], min, max, v)) {
            error = "'" + w[0] + "': '" + w[k] + "' is not a number in range";
            return false;
        }
        out.push_back(v);
    }
    return true;
}

// out must have room for count floats. The empty check is there because strtof on "" stops at the
// terminator and would be accepted as 0.
bool Floats(const std::vector<std::string>& w, size_t count, float* out, std::string& error)
{
    if (w.size() != count + 1) {
        error = "'" + w[0] + "' takes " + std::to_string(count) + " number" + (count == 1 ? "" : "s");
        return false;
    }
    for (size_t k = 0; k < count; ++k) {
        char* end = nullptr;
        out[k] = strtof(w[k + 1].c_str(), &end);
        if (w[k + 1].empty() || *end != '\0') {
            error = "'" + w[0] + "': '" + w[k + 1] + "' is not a number";
            return false;
        }
    }
    return true;
}

// TPAG entry offset -> index (-1 for 0, -2 for no entry).
int64_t EntryIndex(const uint8_t* d, size_t tpag, size_t tpagSize, bool hasTpag, uint32_t offset)
{
    if (offset == 0)
        return -1;
    if (!hasTpag || tpagSize < 4)
        return -2;
    // The walk stops at the end of the TPAG chunk even if its count word claims more entries, so
    // an oversized count or an unmatched offset both end in -2.
    const uint32_t entries = W32(d + tpag);
    for (uint32_t k = 0; k < entries && 4 + 4 * size_t(k) + 4 <= tpagSize; ++k)
        if (W32(d + tpag + 4 + 4 * size_t(k)) == offset)
            return k;
    return -2;
}

bool EntryWord(int32_t entry, const std::vector<uint32_t>& entryAt, const std::string& what, uint32_t* word,
               std::string& error)
{
    // Only the upper bound is checked; any negative entry writes 0. The statements limit entry to
    // -1 and above.
    if (entry >= int32_t(entryAt.size())) {
        error = what + ": no page entry " + std::to_string(entry);
        return false;
    }
    *word = entry < 0 ? 0 : entryAt[size_t(entry)];
    return true;
}

} // namespace

// ---- backgrounds ------------------------------------------------------------------------------------

bool GameBackgrounds_Line(GameBackgroundDef& b, const std::vector<std::string>& w, std::string& error)
{
    // Every statement except "ids" overwrites its fields. Each "ids" line appends, so ids can be
    // split over several lines.
    const std::string& key = w[0];
    std::vector<int64_t> v;
    if (key == "transparent" || key == "smooth" || key == "preload" || key == "version") {
        if (!Ints(w, 1, 0, UINT32_MAX, v, error))
            return false;
        (key == "transparent" ? b.transparent : key == "smooth" ? b.smooth : key == "preload" ? b.preload : b.version) =
            uint32_t(v[0]);
    } else if (key == "entry") {
        if (!Ints(w, 1, -1, 65535, v, error))
            return false;
        b.entry = int32_t(v[0]);
    } else if (key == "tiles") {
        // The upper bound is INT64_MAX so the eighth field, the frame time, can take 64 bits. The
        // seven tile fields are then held to INT32_MAX one by one in the loop below.
        if (!Ints(w, 8, INT32_MIN, INT64_MAX, v, error))
            return false;
        for (int k = 0; k < 7; ++k) {
            if (v[size_t(k)] > INT32_MAX) {
                error = "'tiles': a field above the 32-bit range";
                return false;
            }
            b.tile[k] = int32_t(v[size_t(k)]);
        }
        b.frameTime = v[7];
    } else if (key == "ids") {
        if (!Ints(w, -1, 0, UINT32_MAX, v, error))
            return false;
        for (int64_t id : v)
            b.ids.push_back(uint32_t(id));
    } else {
        error = "unknown background statement '" + key + "'";
        return false;
    }
    return true;
}

// Writes the count, then reserves a zeroed offset table, then appends each entry. at is where byte
// base of file will sit in the output, so offsets are absolute. For example, with at 1000 and
// three backgrounds, the table takes 16 bytes and the first entry's offset is 1016. Empty slots
// keep their 0.
bool GameBackgrounds_Layout(const std::vector<GameBackgroundDef>& backgrounds,
                            uint32_t (*name)(const std::string&, void*), void* user,
                            const std::vector<uint32_t>& entryAt, size_t at, std::vector<uint8_t>& file,
                            std::string& error)
{
    const size_t base = file.size();
    Add32(file, uint32_t(backgrounds.size()));
    file.resize(file.size() + 4 * backgrounds.size(), 0);
    for (size_t i = 0; i < backgrounds.size(); ++i) {
        const GameBackgroundDef& b = backgrounds[i];
        if (b.empty)
            continue;
        Put32(file, base + 4 + 4 * i, uint32_t(at + file.size() - base));
        uint32_t entry;
        // Looked up before anything is appended, but the offset slot is already set; on failure
        // the caller gets false with the file half written.
        if (!EntryWord(b.entry, entryAt, "background '" + b.name + "'", &entry, error))
            return false;
        Add32(file, name(b.name, user));
        for (uint32_t v : {b.transparent, b.smooth, b.preload, entry, b.version})
            Add32(file, v);
        // Below version 2 the entry is just six words, 24 bytes, which is the size the dump checks
        // first.
        if (b.version < 2)
            continue;
        for (int k = 0; k < 7; ++k)
            Add32(file, uint32_t(b.tile[k]));
        // The seven tile words and this zero word take offsets 24 to 55; the dump reads the tiles
        // from 24 to 52 and skips the word at 52.
        Add32(file, 0);
        Add32(file, uint32_t(uint64_t(b.frameTime)));
        Add32(file, uint32_t(uint64_t(b.frameTime) >> 32));
        // The ids are written as given. The dump reads back exactly tile count × frames per tile
        // words, e.g. 10 × 1 = 10.
        for (uint32_t id : b.ids)
            Add32(file, id);
    }
    return true;
}

// d holds the whole file of n bytes; bgnd and bgndSize locate the chunk payload, and tpag and
// tpagSize locate the page-entry chunk.
bool GameBackgrounds_Dump(const uint8_t* d, size_t n, size_t bgnd, size_t bgndSize, size_t tpag, size_t tpagSize,
                          bool hasTpag, std::string& out, std::string& error)
{
    auto fail = [&](const std::string& why) {
        error = "BGND: " + why;
        return false;
    };
    // The count is compared with (size - 4) / 4 rather than multiplied, so a huge count cannot
    // overflow. For example, a 12-byte chunk allows at most 2 offsets.
    if (bgndSize < 4 || W32(d + bgnd) > (bgndSize - 4) / 4)
        return fail("its offset table runs past the chunk");
    const uint32_t count = W32(d + bgnd);
    const size_t end = bgnd + bgndSize;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = W32(d + bgnd + 4 + 4 * size_t(i));
        // A 0 slot is kept as its own line so that rebuilding puts every later entry back at the
        // same index.
        if (at == 0) {
            out += "background-empty\n";
            continue;
        }
        if (at < bgnd || at + 24 > end)
            return fail("entry " + std::to_string(i) + " lies outside the chunk");
        const uint8_t* e = d + at;
        const uint32_t nameAt = W32(e);
        // Requires the name to be NUL-terminated before the end of the file, so building the C
        // string cannot run past n.
        if (nameAt >= n || memchr(d + nameAt, 0, n - nameAt) == nullptr)
            return fail("entry " + std::to_string(i) + " has no name");
        const int64_t entry = EntryIndex(d, tpag, tpagSize, hasTpag, W32(e + 16));
        if (entry == -2)
            return fail("entry " + std::to_string(i) + "'s image is no page entry");
        out += "background " + kasm::QuoteString(reinterpret_cast<const char*>(d + nameAt)) + "\n";
        out += "    transparent " + std::to_string(W32(e + 4)) + "\n    smooth " + std::to_string(W32(e + 8)) +
               "\n    preload " + std::to_string(W32(e + 12)) + "\n    entry " + std::to_string(entry) +
               "\n    version " + std::to_string(W32(e + 20)) + "\n";
        if (W32(e + 20) >= 2) {
            // Version 2 and above adds 40 bytes: seven tile words, a skipped word and the 64-bit
            // frame time, ending at offset 64.
            if (at + 64 > end)
                return fail("entry " + std::to_string(i) + " ends in its tile-set fields");
            out += "    tiles";
            for (int k = 0; k < 7; ++k)
                out += " " + std::to_string(int32_t(W32(e + 24 + 4 * k)));
            out += " " + std::to_string(int64_t(uint64_t(W32(e + 56)) | (uint64_t(W32(e + 60)) << 32))) + "\n";
            // Tile count (offset 48) × frames per tile (offset 44), each read as signed.
            // Multiplying in 64 bits keeps the product exact, and a negative product is refused.
            // For example, 10 × 1 gives 10 ids, which must fit in the 40 bytes after offset 64.
            const int64_t ids = int64_t(int32_t(W32(e + 48))) * int64_t(int32_t(W32(e + 44)));
            if (ids < 0 || at + 64 + 4 * uint64_t(ids) > end)
                return fail("entry " + std::to_string(i) + "'s tile ids run past the chunk");
            if (ids > 0) {
                out += "    ids";
                for (int64_t k = 0; k < ids; ++k)
                    out += " " + std::to_string(W32(e + 64 + 4 * k));
                out += "\n";
            }
        }
        out += "end\n";
    }
    return true;
}

// ---- fonts ------------------------------------------------------------------------------------------

bool GameFonts_Line(GameFontDef& f, const std::vector<std::string>& w, std::string& error)
{
    // Like the background statements, "glyph" and "glyph-raw" append, and all the others
    // overwrite.
    const std::string& key = w[0];
    std::vector<int64_t> v;
    float fl[2];
    if (key == "face") {
        if (w.size() != 2) {
            error = "'face' takes a name";
            return false;
        }
        f.face = w[1];
    } else if (key == "size") {
        if (!Floats(w, 1, fl, error))
            return false;
        f.size = fl[0];
    } else if (key == "bold" || key == "italic" || key == "last") {
        if (!Ints(w, 1, 0, UINT32_MAX, v, error))
            return false;
        (key == "bold" ? f.bold : key == "italic" ? f.italic : f.last) = uint32_t(v[0]);
    } else if (key == "first") {
        // The code point gets 16 bits and the other two fields 8 each, matching how Layout packs
        // them into one word.
        if (!Ints(w, 3, 0, 65535, v, error))
            return false;
        if (v[1] > 255 || v[2] > 255) {
            error = "'first': the character set and anti-alias byte are bytes";
            return false;
        }
        f.first = uint32_t(v[0]);
        f.charset = uint32_t(v[1]);
        f.aaByte = uint32_t(v[2]);
    } else if (key == "entry") {
        if (!Ints(w, 1, -1, 65535, v, error))
            return false;
        f.entry = int32_t(v[0]);
    } else if (key == "scale") {
        if (!Floats(w, 2, fl, error))
            return false;
        f.xScale = fl[0];
        f.yScale = fl[1];
    } else if (key == "ascender" || key == "lineheight") {
        if (!Ints(w, key == "ascender" ? 2 : 1, INT32_MIN, INT32_MAX, v, error))
            return false;
        if (key == "ascender") {
            f.ascenderOffset = int32_t(v[0]);
            f.ascender = int32_t(v[1]);
        } else {
            f.lineHeight = int32_t(v[0]);
        }
    } else if (key == "glyph") {
        // The range -32768 to 65535 covers every 16-bit value read as either signed or unsigned,
        // since Add16 keeps only the low halfword.
        if (!Ints(w, -1, -32768, 65535, v, error))
            return false;
        // Seven fixed numbers, then pairs, so the total must be 7, 9, 11 and so on.
        if (v.size() < 7 || (v.size() - 7) % 2 != 0) {
            error = "'glyph' takes seven numbers, then kerning pairs";
            return false;
        }
        GameGlyphDef g;
        for (int k = 0; k < 7; ++k)
            g.v[k] = int32_t(v[size_t(k)]);
        for (size_t k = 7; k < v.size(); k += 2)
            g.kerning.push_back({int32_t(v[k]), int32_t(v[k + 1])});
        f.glyphs.push_back(g);
    } else if (key == "glyph-raw") {
        if (!Ints(w, 1, 0, UINT32_MAX, v, error))
            return false;
        f.rawGlyphs.push_back(uint32_t(v[0]));
    } else {
        error = "unknown font statement '" + key + "'";
        return false;
    }
    return true;
}

// version decides the size encoding and whether the three ascender words are present. That gives a
// fixed part of 44 or 56 bytes including the glyph count, the same sizes the dump reads.
bool GameFonts_Layout(const std::vector<GameFontDef>& fonts, int version, uint32_t (*name)(const std::string&, void*),
                      void* user, const std::vector<uint32_t>& entryAt, size_t at, std::vector<uint8_t>& file,
                      std::string& error)
{
    const size_t base = file.size();
    Add32(file, uint32_t(fonts.size()));
    file.resize(file.size() + 4 * fonts.size(), 0);
    for (size_t i = 0; i < fonts.size(); ++i) {
        const GameFontDef& f = fonts[i];
        if (f.empty)
            continue;
        Put32(file, base + 4 + 4 * i, uint32_t(at + file.size() - base));
        uint32_t entry;
        if (!EntryWord(f.entry, entryAt, "font '" + f.name + "'", &entry, error))
            return false;
        Add32(file, name(f.name, user));
        Add32(file, name(f.face, user));
        // In format 16 and below the size is truncated toward zero, so 14.7 is written as 14.
        Add32(file, version > 16 ? FloatBits(f.size) : uint32_t(int32_t(f.size)));
        Add32(file, f.bold);
        Add32(file, f.italic);
        // The code point takes the low 16 bits, the character set bits 16 to 23 and the anti-alias
        // byte the top 8. For example, first 32 0 1 gives 0x01000020.
        Add32(file, f.first | (f.charset << 16) | (f.aaByte << 24));
        Add32(file, f.last);
        Add32(file, entry);
        Add32(file, FloatBits(f.xScale));
        Add32(file, FloatBits(f.yScale));
        if (version > 16) {
            Add32(file, uint32_t(f.ascenderOffset));
            Add32(file, uint32_t(f.ascender));
            Add32(file, uint32_t(f.lineHeight));
        }
        Add32(file, uint32_t(f.glyphs.size() + f.rawGlyphs.size()));
        const size_t table = file.size();
        // The table lists built glyphs first and raw offsets after them. The raw slots are filled
        // with their values verbatim, and the built slots are filled as each record is appended.
        file.resize(file.size() + 4 * (f.glyphs.size() + f.rawGlyphs.size()), 0);
        for (size_t k = 0; k < f.rawGlyphs.size(); ++k)
            Put32(file, table + 4 * (f.glyphs.size() + k), f.rawGlyphs[k]);
        for (size_t k = 0; k < f.glyphs.size(); ++k) {
            const GameGlyphDef& g = f.glyphs[k];
            // Each record is seven halfwords plus a pair count, 16 bytes, then 4 bytes per kerning
            // pair. A glyph with one pair takes 20 bytes.
            Put32(file, table + 4 * k, uint32_t(at + file.size() - base));
            for (int32_t v : g.v)
                Add16(file, uint32_t(v));
            Add16(file, uint32_t(g.kerning.size()));
            for (const auto& [cp, amount] : g.kerning) {
                Add16(file, uint32_t(cp));
                Add16(file, uint32_t(amount));
            }
        }
    }
    return true;
}

bool GameFonts_Dump(const uint8_t* d, size_t n, size_t font, size_t fontSize, int version, size_t tpag,
                    size_t tpagSize, bool hasTpag, std::string& out, std::string& error)
{
    auto fail = [&](const std::string& why) {
        error = "FONT: " + why;
        return false;
    };
    // Same overflow-free bound as the BGND table.
    if (fontSize < 4 || W32(d + font) > (fontSize - 4) / 4)
        return fail("its offset table runs past the chunk");
    const uint32_t count = W32(d + font);
    const size_t end = font + fontSize;
    // Copies a NUL-terminated string at a file offset, refusing offsets at or past n and strings
    // with no terminator before the end.
    auto text = [&](uint32_t at, std::string* s) {
        if (at >= n || memchr(d + at, 0, n - at) == nullptr)
            return false;
        *s = reinterpret_cast<const char*>(d + at);
        return true;
    };
    // 40 bytes of common fields, plus 12 for ascender, ascender offset and line height above
    // format 16, plus the 4-byte glyph count.
    const size_t fixed = version > 16 ? 56 : 44;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = W32(d + font + 4 + 4 * size_t(i));
        const std::string which = "entry " + std::to_string(i);
        if (at == 0) {
            out += "font-empty\n";
            continue;
        }
        if (at < font || at + fixed > end)
            return fail(which + " lies outside the chunk");
        const uint8_t* e = d + at;
        std::string name, face;
        if (!text(W32(e), &name) || !text(W32(e + 4), &face))
            return fail(which + " has no name or face name");
        const int64_t entry = EntryIndex(d, tpag, tpagSize, hasTpag, W32(e + 28));
        if (entry == -2)
            return fail(which + "'s sheet is no page entry");
        const uint32_t firstWord = W32(e + 20);
        out += "font " + kasm::QuoteString(name) + "\n    face " + kasm::QuoteString(face) + "\n";
        out += "    size " + (version > 16 ? FloatText(BitsFloat(W32(e + 8))) : std::to_string(int32_t(W32(e + 8)))) +
               "\n";
        out += "    bold " + std::to_string(W32(e + 12)) + "\n    italic " + std::to_string(W32(e + 16)) + "\n";
        // Unpacks the word the way Layout packs it: bits 0 to 15, then 16 to 23, then 24 to 31.
        out += "    first " + std::to_string(firstWord & 0xFFFF) + " " + std::to_string((firstWord >> 16) & 0xFF) + " " +
               std::to_string(firstWord >> 24) + "\n    last " + std::to_string(W32(e + 24)) + "\n";
        out += "    entry " + std::to_string(entry) + "\n    scale " + FloatText(BitsFloat(W32(e + 32))) + " " +
               FloatText(BitsFloat(W32(e + 36))) + "\n";
        if (version > 16)
            out += "    ascender " + std::to_string(int32_t(W32(e + 40))) + " " + std::to_string(int32_t(W32(e + 44))) +
                   "\n    lineheight " + std::to_string(int32_t(W32(e + 48))) + "\n";
        // The glyph count is always the last word of the fixed part, at 40 or 52.
        const uint32_t glyphs = W32(e + fixed - 4);
        // The count is widened to 64 bits so 4 × glyphs cannot wrap before the bounds test.
        if (at + fixed + 4 * uint64_t(glyphs) > end)
            return fail(which + "'s glyph offsets run past the chunk");
        for (uint32_t k = 0; k < glyphs; ++k) {
            const size_t g = W32(e + fixed + 4 * k);
            if (g < font || g + 16 > end)
                return fail(which + ": glyph " + std::to_string(k) + " lies outside the chunk");
            // The pair count is read signed, so counts of 0x8000 and above show up as negative and
            // are refused.
            const int32_t pairs = S16(d + g + 14);
            if (pairs < 0 || g + 16 + 4 * size_t(pairs) > end)
                return fail(which + ": glyph " + std::to_string(k) + "'s kerning runs past the chunk");
            // The code point is printed unsigned and the other six fields signed, matching the
            // ranges "glyph" accepts.
            out += "    glyph " + std::to_string(uint16_t(S16(d + g)));
            for (int k2 = 1; k2 < 7; ++k2)
                out += " " + std::to_string(S16(d + g + 2 * k2));
            for (int32_t p = 0; p < pairs; ++p)
                out += " " + std::to_string(uint16_t(S16(d + g + 16 + 4 * p))) + " " +
                       std::to_string(S16(d + g + 18 + 4 * p));
            out += "\n";
        }
        out += "end\n";
    }
    return true;
}
