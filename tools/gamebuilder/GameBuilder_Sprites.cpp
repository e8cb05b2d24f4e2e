// Sprites: the statements of a "sprite" block, the SPRT chunk and the dump
// back. An entry is laid out as the runner reads it: the fixed header, the
// extended words, the body, then the nine-slice block the header names.
// Entries follow the offset table in order, so the dump takes a raw body as
// the bytes up to the next entry (or its nine-slice block).
//
//   sprite spr_ball
//     size 32 32                width and height
//     bbox 0 31 31 0            left right bottom top (the file's order)
//     transparent 1             also smooth, preload (0 or 1)
//     mode 0                    bbox mode; also collision (the collision kind)
//     origin 16 16
//     extended 2 0              the extended form: version and kind (else the old form)
//     speed 15 1                playback speed and speed type (extended, layered)
//     sequence 0x100            the sequence offset, a raw word (version 2 and above)
//     sequence-of 0             the sequence offset of the record of sequence statement 0
//                               (the word before it, as the runner skips one)
//     nineslice 4 4 4 4 1 0 0 0 0 0   insets, enabled, five tile modes (version 3 and above)
//     count 3                   the old form's header frame count (default: the frames)
//     frame 0 1 -1              TPAG entry indices (-1: a null entry)
//     mask "#..#" "...."        a stored mask, one text per row ('#' solid)
//     masks-from-page           one stored mask per frame from its page pixels
//     body "base64"             the raw body of kinds 1 and 2
//     skeleton 3                a skeleton body (kind 2) of block version 1 to 3
//     skeleton-json "text"      from these parts: the kit's JSON text, its atlas
//     skeleton-atlas "text"     text (escapes as kasm) and page images, each a
//     skeleton-page 64 64 fill 0xFF0000FF   PNG of one colour (version 1: one page)
//   end
//   sprite-empty                an SPRT slot of 0
#include <cstring>

#include "GameBuilder_Format.h"
#include "Kasm_Syntax.h"

namespace {

// Appends v little-endian.
void Add32(std::vector<uint8_t>& f, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f.push_back(uint8_t(v >> (8 * i)));
}
// Overwrites four existing bytes, used to fill table slots and the nine-slice placeholder.
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f[at + i] = uint8_t(v >> (8 * i));
}
// Reads a little-endian word. The caller must make sure four bytes are readable.
uint32_t W32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Parses with base 0 (so "0x100" is accepted) and accepts only values in the inclusive range
// min..max, with no trailing characters.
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

// Needs exactly count numbers after the key and fills out[0..count-1]. For example, "size 32"
// fails with "'size' takes 2 numbers".
bool Ints(const std::vector<std::string>& w, size_t count, int64_t min, int64_t max, int64_t* out,
          std::string& error)
{
    if (w.size() != count + 1) {
        error = "'" + w[0] + "' takes " + std::to_string(count) + " number" + (count == 1 ? "" : "s");
        return false;
    }
    for (size_t k = 0; k < count; ++k)
        if (!Int(w[k + 1], min, max, out[k])) {
            error = "'" + w[0] + "': '" + w[k + 1] + "' is not a number in range";
            return false;
        }
    return true;
}

// Each row is padded to whole bytes: width 10 and height 3 give 2 * 3 = 6 bytes. A size that is
// not positive gives 0.
size_t MaskBytes(int32_t w, int32_t h)
{
    return w > 0 && h > 0 ? size_t((w + 7) / 8) * size_t(h) : 0;
}

} // namespace

// Folds one statement into s. Most keys overwrite earlier values, while frame, mask and
// skeleton-page append.
bool GameSprites_Line(GameSpriteDef& s, const std::vector<std::string>& w, const std::vector<bool>& quoted,
                      std::string& error)
{
    const std::string& key = w[0];
    int64_t v[10];
    // Unsigned words are read in the range 0..UINT32_MAX. Signed fields take INT32_MIN..INT32_MAX.
    // nineslice takes the union, so a word above INT32_MAX wraps into its int32 field and is
    // written back as the same 32 bits.
    const int64_t lo = INT32_MIN, hi = UINT32_MAX;
    if (key == "size") {
        if (!Ints(w, 2, 0, INT32_MAX, v, error))
            return false;
        s.width = int32_t(v[0]);
        s.height = int32_t(v[1]);
    } else if (key == "bbox") {
        if (!Ints(w, 4, lo, INT32_MAX, v, error))
            return false;
        s.left = int32_t(v[0]);
        s.right = int32_t(v[1]);
        s.bottom = int32_t(v[2]);
        s.top = int32_t(v[3]);
    } else if (key == "transparent" || key == "smooth" || key == "preload") {
        if (!Ints(w, 1, 0, hi, v, error))
            return false;
        (key == "transparent" ? s.transparent : key == "smooth" ? s.smooth : s.preload) = uint32_t(v[0]);
    } else if (key == "mode" || key == "collision" || key == "count") {
        if (!Ints(w, 1, lo, INT32_MAX, v, error))
            return false;
        // count also sets hasCount, so Layout's old form writes this value instead of the number
        // of frames.
        if (key == "count") {
            s.hasCount = true;
            s.count = int32_t(v[0]);
        } else {
            (key == "mode" ? s.mode : s.collision) = int32_t(v[0]);
        }
    } else if (key == "origin") {
        if (!Ints(w, 2, lo, INT32_MAX, v, error))
            return false;
        s.originX = int32_t(v[0]);
        s.originY = int32_t(v[1]);
    } else if (key == "extended") {
        if (!Ints(w, 2, lo, INT32_MAX, v, error))
            return false;
        s.extended = true;
        s.version = int32_t(v[0]);
        s.kind = int32_t(v[1]);
    } else if (key == "speed") {
        // The speed is a float read by strtof, and the speed type is an integer.
        if (w.size() != 3 || !Int(w[2], lo, INT32_MAX, v[0])) {
            error = "'speed' takes the playback speed and the speed type";
            return false;
        }
        char* end = nullptr;
        s.speed = strtof(w[1].c_str(), &end);
        if (*end != '\0') {
            error = "'speed': '" + w[1] + "' is not a number";
            return false;
        }
        s.speedType = int32_t(v[0]);
    } else if (key == "sequence") {
        if (!Ints(w, 1, 0, hi, v, error))
            return false;
        s.sequence = uint32_t(v[0]);
    } else if (key == "sequence-of") {
        if (!Ints(w, 1, 0, INT32_MAX, v, error))
            return false;
        s.sequenceOf = int32_t(v[0]);
    } else if (key == "nineslice") {
        if (!Ints(w, 10, lo, hi, v, error))
            return false;
        s.hasNine = true;
        // The first four numbers are the insets, the fifth is the enabled word and the last five
        // are the tile modes.
        for (int k = 0; k < 4; ++k)
            s.nine[k] = int32_t(v[k]);
        s.nineEnabled = uint32_t(v[4]);
        for (int k = 0; k < 5; ++k)
            s.tileModes[k] = int32_t(v[5 + k]);
    } else if (key == "frame") {
        // Each word is an index from -1 to 65535, and several frame lines extend the same list.
        for (size_t k = 1; k < w.size(); ++k) {
            if (!Int(w[k], -1, 65535, v[0])) {
                error = "'frame': '" + w[k] + "' is not a page entry index";
                return false;
            }
            s.frames.push_back(int32_t(v[0]));
        }
    } else if (key == "mask") {
        // Each quoted word is one row. Layout pads rows shorter than the width, and missing rows,
        // with clear bits.
        std::vector<std::string> rows;
        for (size_t k = 1; k < w.size(); ++k) {
            if (!quoted[k] || w[k].find_first_not_of("#.") != std::string::npos) {
                error = "'mask' takes rows in quotes, '#' solid and '.' clear";
                return false;
            }
            rows.push_back(w[k]);
        }
        s.masks.push_back(rows);
    } else if (key == "masks-from-page" && w.size() == 1) {
        s.fromPage = true;
    } else if (key == "skeleton") {
        int64_t v[1];
        if (!Ints(w, 1, 1, 3, v, error))
            return false;
        s.skeletonVersion = int32_t(v[0]);
    } else if ((key == "skeleton-json" || key == "skeleton-atlas") && w.size() == 2 && quoted[1]) {
        (key == "skeleton-json" ? s.skeletonJson : s.skeletonAtlas) = w[1];
    } else if (key == "skeleton-page" && w.size() == 5 && w[3] == "fill") {
        // The page is encoded at once as a single-colour PNG through FillPng, and pages keep their
        // order.
        int64_t width, height, fill;
        if (!Int(w[1], 1, 16384, width) || !Int(w[2], 1, 16384, height) || !Int(w[4], 0, 0xFFFFFFFFll, fill)) {
            error = "'skeleton-page' takes a width, a height and 'fill' with a colour";
            return false;
        }
        GameSpriteDef::SkeletonPage page{uint32_t(width), uint32_t(height), {}};
        if (!FillPng(page.width, page.height, uint32_t(fill), page.data)) {
            error = "bad skeleton page";
            return false;
        }
        s.skeletonPages.push_back(std::move(page));
    } else if (key == "body") {
        std::string bytes;
        if (w.size() != 2 || !quoted[1] || !GameBase64_Decode(w[1], bytes)) {
            error = "'body' takes its bytes as base64 in quotes";
            return false;
        }
        s.body.assign(bytes.begin(), bytes.end());
    } else {
        error = "unknown sprite statement '" + key + "'";
        return false;
    }
    return true;
}

// file.size() at entry is base. at is the offset that byte will have in the file, so each written
// offset is at plus the distance from base. name and pagePixels take the matching user pointers,
// and entryAt maps a TPAG index to its entry's offset.
bool GameSprites_Layout(const std::vector<GameSpriteDef>& sprites, bool layered,
                        uint32_t (*name)(const std::string&, void*), void* user,
                        const std::vector<uint32_t>& entryAt,
                        std::vector<uint8_t> (*pagePixels)(int32_t entry, void*), void* pageUser, size_t at,
                        std::vector<uint8_t>& file, std::string& error)
{
    const size_t base = file.size();
    Add32(file, uint32_t(sprites.size()));
    file.resize(file.size() + 4 * sprites.size(), 0);
    for (size_t i = 0; i < sprites.size(); ++i) {
        const GameSpriteDef& s = sprites[i];
        if (s.empty)
            continue;
        // For example, with at 0x1000 and a three-slot table, the first entry's slot gets 0x1000 +
        // 16.
        Put32(file, base + 4 + 4 * i, uint32_t(at + file.size() - base));
        Add32(file, name(s.name, user));
        // The fixed header is name, size, bbox, transparent, smooth, preload, mode, collision and
        // origin. That is 14 words (56 bytes), so the count word falls at offset 56, as Dump
        // expects.
        for (int32_t v : {s.width, s.height, s.left, s.right, s.bottom, s.top})
            Add32(file, uint32_t(v));
        for (uint32_t v : {s.transparent, s.smooth, s.preload})
            Add32(file, v);
        for (int32_t v : {s.mode, s.collision, s.originX, s.originY})
            Add32(file, uint32_t(v));
        const int32_t frames = int32_t(s.frames.size());
        int32_t count = frames;
        size_t nineWord = 0;
        // The extended form writes 0xFFFFFFFF as the count, then version and kind. Under the layer
        // model it adds speed and type, a sequence word from version 2 and, from version 3, a zero
        // placeholder for the nine-slice offset that is patched after the body.
        if (s.extended) {
            Add32(file, 0xFFFFFFFFu);
            Add32(file, uint32_t(s.version));
            Add32(file, uint32_t(s.kind));
            if (layered) {
                uint32_t bits;
                memcpy(&bits, &s.speed, 4);
                Add32(file, bits);
                Add32(file, uint32_t(s.speedType));
                if (s.version >= 2)
                    Add32(file, s.sequence);
                if (s.version >= 3) {
                    nineWord = file.size();
                    Add32(file, 0);
                }
            }
            // A zero count here makes the layer model write the real frame count as its own word
            // below.
            count = 0;
        } else {
            // In the old form an explicit count replaces the number of frames, so the header count
            // can differ from the frames listed.
            count = s.hasCount ? s.count : frames;
            Add32(file, uint32_t(count));
        }
        // Only the old form and extended kind 0 carry frames and masks.
        if (!s.extended || s.kind == 0) {
            if (s.extended && !layered && frames > 0) {
                error = "sprite '" + s.name + "': an extended entry without the layer model has no frame count";
                return false;
            }
            // Under the layer model a header count of 0 is followed by a word with the real frame
            // count, and Dump reads it the same way.
            if (layered && count == 0)
                Add32(file, uint32_t(frames));
            for (int32_t e : s.frames) {
                if (e >= int32_t(entryAt.size())) {
                    error = "sprite '" + s.name + "': no page entry " + std::to_string(e);
                    return false;
                }
                // A -1 frame writes offset 0. Frame 2 writes entryAt[2], the offset of TPAG entry
                // 2.
                Add32(file, e < 0 ? 0 : entryAt[size_t(e)]);
            }
            // Mask bits are packed most significant bit first within rows of stride bytes. With
            // width 10, x = 9 sets bit 0x40 of the row's second byte.
            const size_t bytes = MaskBytes(s.width, s.height);
            const size_t stride = size_t((s.width + 7) / 8);
            std::vector<std::vector<uint8_t>> masks;
            for (const std::vector<std::string>& rows : s.masks) {
                std::vector<uint8_t> m(bytes, 0);
                if (int32_t(rows.size()) > s.height) {
                    error = "sprite '" + s.name + "': a mask has more rows than the height";
                    return false;
                }
                for (size_t y = 0; y < rows.size(); ++y) {
                    if (int32_t(rows[y].size()) > s.width) {
                        error = "sprite '" + s.name + "': a mask row is wider than the sprite";
                        return false;
                    }
                    for (size_t x = 0; x < rows[y].size(); ++x)
                        if (rows[y][x] == '#')
                            m[y * stride + x / 8] |= uint8_t(0x80u >> (x % 8));
                }
                masks.push_back(std::move(m));
            }
            // One mask per frame is appended after any listed masks, with a bit set where the
            // pixel's alpha is above 0. A -1 frame gets an all-clear mask.
            if (s.fromPage) {
                for (int32_t e : s.frames) {
                    std::vector<uint8_t> m(bytes, 0);
                    const std::vector<uint8_t> px = e >= 0 ? pagePixels(e, pageUser) : std::vector<uint8_t>();
                    if (e >= 0 && px.size() != size_t(s.width) * size_t(s.height) * 4) {
                        error = "sprite '" + s.name + "': masks-from-page needs PNG pages and frames of the sprite's size";
                        return false;
                    }
                    // px: the frame's full width x height RGBA, placed by the entry.
                    for (int32_t y = 0; y < s.height && !px.empty(); ++y)
                        for (int32_t x = 0; x < s.width; ++x)
                            if (px[(size_t(y) * size_t(s.width) + size_t(x)) * 4 + 3] > 0)
                                m[size_t(y) * stride + size_t(x / 8)] |= uint8_t(0x80u >> (x % 8));
                    masks.push_back(std::move(m));
                }
            }
            // The mask count is followed by the packed masks back to back.
            Add32(file, uint32_t(masks.size()));
            for (const std::vector<uint8_t>& m : masks)
                file.insert(file.end(), m.begin(), m.end());
        } else if (s.skeletonVersion > 0) {
            // version, a word the runner skips, the text lengths, the page
            // words, the texts, the pages.
            const uint32_t pages = uint32_t(s.skeletonPages.size());
            Add32(file, uint32_t(s.skeletonVersion));
            Add32(file, 0);
            Add32(file, uint32_t(s.skeletonJson.size()));
            Add32(file, uint32_t(s.skeletonAtlas.size()));
            // Version 1 puts its single page's byte size, width and height in the header. Later
            // versions write a page count there and put width, height and size before each page's
            // bytes.
            if (s.skeletonVersion <= 1) {
                if (pages != 1) {
                    error = "sprite '" + s.name + "': a skeleton of version 1 has exactly one page";
                    return false;
                }
                Add32(file, uint32_t(s.skeletonPages[0].data.size()));
                Add32(file, s.skeletonPages[0].width);
                Add32(file, s.skeletonPages[0].height);
            } else {
                Add32(file, pages);
            }
            file.insert(file.end(), s.skeletonJson.begin(), s.skeletonJson.end());
            file.insert(file.end(), s.skeletonAtlas.begin(), s.skeletonAtlas.end());
            for (const GameSpriteDef::SkeletonPage& page : s.skeletonPages) {
                if (s.skeletonVersion >= 2) {
                    Add32(file, page.width);
                    Add32(file, page.height);
                    Add32(file, uint32_t(page.data.size()));
                }
                file.insert(file.end(), page.data.begin(), page.data.end());
            }
        } else {
            // Any other extended kind without a skeleton writes its body bytes as given.
            file.insert(file.end(), s.body.begin(), s.body.end());
        }
        // The ten nine-slice words (40 bytes) go after the body, and their offset is patched into
        // the placeholder. Without hasNine the placeholder stays 0, which Dump reads as no block.
        if (nineWord != 0 && s.hasNine) {
            Put32(file, nineWord, uint32_t(at + file.size() - base));
            for (int k = 0; k < 4; ++k)
                Add32(file, uint32_t(s.nine[k]));
            Add32(file, s.nineEnabled);
            for (int k = 0; k < 5; ++k)
                Add32(file, uint32_t(s.tileModes[k]));
        }
    }
    return true;
}

// d and n are the file, sprt and sprtSize the chunk, and tpag and tpagSize the TPAG chunk used to
// turn frame offsets back into indices. layered must match the flag given to Layout.
bool GameSprites_Dump(const uint8_t* d, size_t n, size_t sprt, size_t sprtSize, bool layered, size_t tpag,
                      size_t tpagSize, bool hasTpag, std::string& out, std::string& error)
{
    auto fail = [&](const std::string& why) {
        error = "SPRT: " + why;
        return false;
    };
    // The count must leave room for its slots inside the chunk.
    if (sprtSize < 4 || W32(d + sprt) > (sprtSize - 4) / 4)
        return fail("its offset table runs past the chunk");
    const uint32_t count = W32(d + sprt);
    const size_t end = sprt + sprtSize;
    // Entry offset -> TPAG index.
    auto entryIndex = [&](uint32_t offset) -> int64_t {
        if (offset == 0)
            return -1;
        if (!hasTpag || tpagSize < 4)
            return -2;
        const uint32_t entries = W32(d + tpag);
        for (uint32_t k = 0; k < entries && 4 + 4 * size_t(k) + 4 <= tpagSize; ++k)
            if (W32(d + tpag + 4 + 4 * size_t(k)) == offset)
                return k;
        return -2;
    };
    std::vector<uint32_t> offsets(count);
    for (uint32_t i = 0; i < count; ++i)
        offsets[i] = W32(d + sprt + 4 + 4 * size_t(i));
    // Finds the start of the next non-empty entry, or the chunk end. This bounds the raw body of
    // entry i.
    auto nextStart = [&](uint32_t i) -> size_t {
        for (uint32_t k = i + 1; k < count; ++k)
            if (offsets[k] != 0)
                return offsets[k];
        return end;
    };
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = offsets[i];
        if (at == 0) {
            out += "sprite-empty\n";
            continue;
        }
        // 60 bytes is the 14 header words plus the count word.
        if (at < sprt || at + 60 > end)
            return fail("entry " + std::to_string(i) + " lies outside the chunk");
        const uint8_t* e = d + at;
        const uint32_t nameAt = W32(e);
        // The name must be zero-terminated inside the file before it is copied.
        if (nameAt >= n || memchr(d + nameAt, 0, n - nameAt) == nullptr)
            return fail("entry " + std::to_string(i) + " has no name");
        const std::string name(reinterpret_cast<const char*>(d + nameAt));
        auto i32 = [&](size_t off) { return std::to_string(int32_t(W32(e + off))); };
        out += "sprite " + kasm::QuoteString(name) + "\n";
        out += "    size " + i32(4) + " " + i32(8) + "\n";
        out += "    bbox " + i32(12) + " " + i32(16) + " " + i32(20) + " " + i32(24) + "\n";
        out += "    transparent " + std::to_string(W32(e + 28)) + "\n";
        out += "    smooth " + std::to_string(W32(e + 32)) + "\n";
        out += "    preload " + std::to_string(W32(e + 36)) + "\n";
        out += "    mode " + i32(40) + "\n    collision " + i32(44) + "\n";
        out += "    origin " + i32(48) + " " + i32(52) + "\n";
        const int32_t width = int32_t(W32(e + 4)), height = int32_t(W32(e + 8));
        size_t p = at + 60;
        const int32_t headerCount = int32_t(W32(e + 56));
        int32_t kind = 0, version = 0;
        size_t nineAt = 0;
        // A count of -1 marks the extended form, which is the 0xFFFFFFFF that Layout writes.
        if (headerCount == -1) {
            if (p + 8 > end)
                return fail("entry " + std::to_string(i) + " ends in its extended header");
            version = int32_t(W32(d + p));
            kind = int32_t(W32(d + p + 4));
            p += 8;
            out += "    extended " + std::to_string(version) + " " + std::to_string(kind) + "\n";
            if (layered) {
                // The words are speed and type, plus a sequence word from version 2 and a
                // nine-slice offset from version 3.
                const size_t words = 2 + (version >= 2 ? 1 : 0) + (version >= 3 ? 1 : 0);
                if (p + 4 * words > end)
                    return fail("entry " + std::to_string(i) + " ends in its extended header");
                float speed;
                memcpy(&speed, d + p, 4);
                char text[48];
                // %.9g gives enough digits for strtof in Line to read back the same float.
                snprintf(text, sizeof text, "%.9g", double(speed));
                out += std::string("    speed ") + text + " " + std::to_string(int32_t(W32(d + p + 4))) + "\n";
                if (version >= 2)
                    out += "    sequence " + std::to_string(W32(d + p + 8)) + "\n";
                if (version >= 3)
                    nineAt = W32(d + p + 12);
                p += 4 * words;
            }
        }
        size_t bodyEnd = nextStart(i);
        // The block must lie after the header and inside the chunk. It also ends a raw body,
        // because Layout places it after the body.
        if (nineAt != 0) {
            if (nineAt + 40 > end || nineAt < p)
                return fail("entry " + std::to_string(i) + "'s nine-slice block lies outside the chunk");
            out += "    nineslice";
            for (int k = 0; k < 10; ++k)
                out += " " + std::to_string(k == 4 ? int64_t(W32(d + nineAt + 16)) : int64_t(int32_t(W32(d + nineAt + 4 * k))));
            out += "\n";
            bodyEnd = nineAt;
        }
        if (headerCount != -1 || kind == 0) {
            int32_t frames = headerCount == -1 ? 0 : headerCount;
            // A non-zero header count is always printed, even when it equals the frame total, so
            // Layout writes it unchanged.
            if (headerCount != -1 && headerCount != 0)
                out += "    count " + std::to_string(headerCount) + "\n";
            // Under the layer model a zero count is followed by the frame-count word. An old-form
            // header of 0 prints "count 0" so that Layout writes 0 again rather than the number of
            // frames.
            if (layered && frames == 0) {
                if (p + 4 > end)
                    return fail("entry " + std::to_string(i) + " ends before its frame count");
                frames = int32_t(W32(d + p));
                p += 4;
                if (headerCount == 0)
                    out += "    count 0\n";
            }
            // Checks that the frame words and the mask count word that follows them fit in the
            // chunk.
            if (frames < 0 || p + 4 * uint64_t(frames) + 4 > end)
                return fail("entry " + std::to_string(i) + "'s frames run past the chunk");
            if (frames > 0) {
                out += "    frame";
                for (int32_t k = 0; k < frames; ++k) {
                    const int64_t index = entryIndex(W32(d + p + 4 * size_t(k)));
                    if (index == -2)
                        return fail("entry " + std::to_string(i) + " names a frame that is no page entry");
                    out += " " + std::to_string(index);
                }
                out += "\n";
            }
            p += 4 * size_t(frames);
            const uint32_t masks = W32(d + p);
            p += 4;
            const size_t bytes = MaskBytes(width, height), stride = size_t((width + 7) / 8);
            // The mask count is taken as signed, and a zero or negative count prints no masks.
            // Each mask prints height rows of width characters.
            if (int32_t(masks) > 0 && p + uint64_t(masks) * bytes > end)
                return fail("entry " + std::to_string(i) + "'s masks run past the chunk");
            for (uint32_t m = 0; int32_t(masks) > 0 && m < masks; ++m) {
                out += "    mask";
                for (int32_t y = 0; y < height; ++y) {
                    std::string row;
                    for (int32_t x = 0; x < width; ++x)
                        row += (d[p + size_t(y) * stride + size_t(x / 8)] & (0x80u >> (x % 8))) ? '#' : '.';
                    out += " \"" + row + "\"";
                }
                out += "\n";
                p += bytes;
            }
            if (headerCount == -1 || headerCount != frames) {
                // A header count that differs from the frames is kept by 'count'.
            }
        } else {
            // A raw body runs from the end of the header to the next entry, or to the nine-slice
            // block when there is one.
            if (bodyEnd < p)
                return fail("entry " + std::to_string(i) + "'s body overlaps the next entry");
            out += "    body \"" +
                   GameBase64_Encode(std::string(reinterpret_cast<const char*>(d + p), bodyEnd - p)) + "\"\n";
        }
        out += "end\n";
    }
    return true;
}
