// Texture pages and page entries: the statements, the TPAG and TXTR chunks and
// the dump back. Embedded pages are image files inside TXTR (a PNG drawn from
// a fill colour through libpng, a QOI texture image, plain or packed with
// bzip2, from a fill colour through the builder's own encoder, a "RAW "
// block, a file's bytes); external pages carry only their size.
#include <bzlib.h>
#include <png.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "GameBuilder_Format.h"

namespace {

// Appends v little-endian, low byte first, so 0x01020304 adds the bytes 04 03 02 01; every 32-bit
// field this file writes goes through it or Put32.
void Add32(std::vector<uint8_t>& f, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f.push_back(uint8_t(v >> (8 * i)));
}
// Same little-endian order for 16-bit values; used for TPAG record fields, the 16-bit QOI size and
// raw pages of format 1.
void Add16(std::vector<uint8_t>& f, uint16_t v)
{
    f.push_back(uint8_t(v));
    f.push_back(uint8_t(v >> 8));
}
// Overwrites four bytes already in f at offset at, so at + 3 must lie inside f; used to back-patch
// chunk sizes, table offsets and the QOI length once they are known.
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f[at + i] = uint8_t(v >> (8 * i));
}
// Reads a little-endian 32-bit value; the caller must have checked that four bytes are readable at
// p.
uint32_t W32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t W16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

// Parses a whole token as an integer within [min, max], both inclusive. strtoll with base 0
// accepts "16", "0x10" (16) and "010" (8), and the end check rejects trailing text such as "12a".
// The empty string is refused before strtoll runs.
bool Number(const std::string& s, int64_t min, int64_t max, int64_t& v)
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

// Declared ahead because its definition sits in the later unnamed namespace, after the QOI
// encoder.
std::vector<uint8_t> FillPixels(uint32_t w, uint32_t h, uint32_t rgba);

// Builds a one-colour RGBA PNG with libpng's simplified writer. The first call, with no buffer,
// only reports the needed size; the second writes into a buffer of that size; the final resize
// trims to the bytes actually written.
bool FillPngPixels(uint32_t w, uint32_t h, uint32_t rgba, std::vector<uint8_t>& out)
{
    const std::vector<uint8_t> pixels = FillPixels(w, h, rgba);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
        return false;
    out.resize(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
        return false;
    out.resize(size);
    return true;
}

}  // namespace

// The QOI texture form's chunk stream (the runner's decoder reads it back):
// runs of the current pixel (1..32 in one byte, 33..8224 in two), a table
// entry that holds the pixel, small steps of R, G, B (2 bits; 5, 4, 4 bits),
// steps of all four channels (5 bits), else the changed channels as bytes.
// The table is kept at (R ^ G ^ B ^ A) & 63 by the last four kinds only.
std::vector<uint8_t> GameTextures_EncodeQoi(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba)
{
    std::vector<uint8_t> out;
    // The 12-byte header: the magic, width and height as 16 bits each, and a length placeholder
    // patched after the loop. Sizes above 65535 would be truncated; ParsePage's checks keep them
    // in range.
    Add32(out, 0x716F6966);
    Add16(out, uint16_t(w));
    Add16(out, uint16_t(h));
    Add32(out, 0);
    // The table starts zeroed and the current pixel starts as opaque black. A first pixel of
    // 0,0,0,255 therefore begins with a run, as QoiFillOf expects.
    uint8_t table[64][4] = {};
    uint8_t cur[4] = {0, 0, 0, 255};
    const size_t n = size_t(w) * h;
    // True when v fits a signed field of the given width; for bits = 2 that is -2..1, for bits = 5
    // it is -16..15.
    auto fits = [](int v, int bits) { return v >= -(1 << (bits - 1)) && v < (1 << (bits - 1)); };
    for (size_t i = 0; i < n;) {
        const uint8_t* p = &rgba[i * 4];
        // A run extends while pixels equal cur, up to 8224 = 32 + 8192 pixels. Runs change neither
        // cur nor the table.
        if (std::memcmp(p, cur, 4) == 0) {
            size_t run = 1;
            while (i + run < n && run < 8224 && std::memcmp(&rgba[(i + run) * 4], cur, 4) == 0)
                run++;
            if (run <= 32) {
                out.push_back(uint8_t(0x40 | (run - 1)));
            } else {
                // Two-byte run: 13 bits of run - 33, with the top 5 bits in the first byte. For a
                // run of 40 this gives 0x60 followed by 7.
                out.push_back(uint8_t(0x60 | ((run - 33) >> 8)));
                out.push_back(uint8_t(run - 33));
            }
            i += run;
            continue;
        }
        // Hash slot of the pixel, 0..63; an index byte is just the slot, with its top two bits
        // clear.
        const int slot = (p[0] ^ p[1] ^ p[2] ^ p[3]) & 63;
        if (std::memcmp(table[slot], p, 4) == 0) {
            out.push_back(uint8_t(slot));
            std::memcpy(cur, p, 4);
            i++;
            continue;
        }
        // Per-channel change is taken modulo 256 and read as a signed byte. Going from 255 to 2
        // gives uint8_t(2 - 255) = 3, so wrap-around steps stay small.
        int d[4];
        for (int k = 0; k < 4; k++)
            d[k] = int8_t(uint8_t(p[k] - cur[k]));
        if (d[3] == 0 && fits(d[0], 2) && fits(d[1], 2) && fits(d[2], 2)) {
            // For steps (1, -1, 0) this gives 0x80 | 0x10 | 0x0C | 0 = 0x9C.
            out.push_back(uint8_t(0x80 | ((d[0] & 3) << 4) | ((d[1] & 3) << 2) | (d[2] & 3)));
        } else if (d[3] == 0 && fits(d[0], 5) && fits(d[1], 4) && fits(d[2], 4)) {
            out.push_back(uint8_t(0xC0 | (d[0] & 31)));
            out.push_back(uint8_t(((d[1] & 15) << 4) | (d[2] & 15)));
        } else if (fits(d[0], 5) && fits(d[1], 5) && fits(d[2], 5) && fits(d[3], 5)) {
            // 20 bits of step spread over three bytes. The first byte holds 0xE0 and the top 4
            // bits of R. The second holds R's low bit, then G, then B's top 2 bits. The third
            // holds B's low 3 bits, then A.
            const int r = d[0] & 31, g = d[1] & 31, b = d[2] & 31, a = d[3] & 31;
            out.push_back(uint8_t(0xE0 | (r >> 1)));
            out.push_back(uint8_t(((r & 1) << 7) | (g << 2) | (b >> 3)));
            out.push_back(uint8_t(((b & 7) << 5) | a));
        } else {
            // Bit 3 marks R, bit 2 G, bit 1 B and bit 0 A. Only the marked bytes follow. At least
            // one bit is set, because an unchanged pixel was already taken as a run.
            uint8_t flags = 0;
            for (int k = 0; k < 4; k++)
                flags |= p[k] != cur[k] ? uint8_t(8 >> k) : 0;
            out.push_back(uint8_t(0xF0 | flags));
            for (int k = 0; k < 4; k++)
                if (flags & (8 >> k))
                    out.push_back(p[k]);
        }
        // Every form except run and index updates both cur and the table slot, which keeps the
        // encoder in step with the decoder described above.
        std::memcpy(cur, p, 4);
        std::memcpy(table[slot], p, 4);
        i++;
    }
    // The length field counts only the bytes after the 12-byte header.
    Put32(out, 8, uint32_t(out.size() - 12));
    return out;
}

// The packed form: "2zoq", the same size, the plain image's length, then the
// plain image packed with bzip2.
bool GameTextures_PackQoi(const std::vector<uint8_t>& plain, std::vector<uint8_t>& out)
{
    // The output buffer is sized to bzip2's documented worst case, input plus 1% plus 600 bytes,
    // so compression cannot run out of room.
    std::vector<uint8_t> packed(plain.size() + plain.size() / 100 + 600);
    unsigned int size = unsigned(packed.size());
    // Block size 9, no verbosity and the default work factor. On return, size holds the packed
    // length.
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(packed.data()), &size,
                                 const_cast<char*>(reinterpret_cast<const char*>(plain.data())),
                                 unsigned(plain.size()), 9, 0, 0) != BZ_OK)
        return false;
    // out is cleared before plain is read again, so plain and out must be different objects;
    // FillQoi passes a copy for this reason.
    out.clear();
    Add32(out, 0x716F7A32);
    // Bytes 4..7 of the plain image are its 16-bit width and height, copied unchanged.
    out.insert(out.end(), plain.begin() + 4, plain.begin() + 8);
    // QoiFillOf reads this stored plain length to size its decompression buffer.
    Add32(out, uint32_t(plain.size()));
    out.insert(out.end(), packed.begin(), packed.begin() + size);
    return true;
}

namespace {

// The colour is 0xRRGGBBAA, top byte first: 0xFF000080 gives R 255, G 0, B 0, A 128 for every
// pixel. A zero width or height yields an empty vector.
std::vector<uint8_t> FillPixels(uint32_t w, uint32_t h, uint32_t rgba)
{
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; i++) {
        pixels[i * 4 + 0] = uint8_t(rgba >> 24);
        pixels[i * 4 + 1] = uint8_t(rgba >> 16);
        pixels[i * 4 + 2] = uint8_t(rgba >> 8);
        pixels[i * 4 + 3] = uint8_t(rgba);
    }
    return pixels;
}

// Encodes the filled image, then packs it only when asked; the || short-circuit leaves the plain
// QOI in out for unpacked pages.
bool FillQoi(uint32_t w, uint32_t h, uint32_t rgba, bool packed, std::vector<uint8_t>& out)
{
    out = GameTextures_EncodeQoi(w, h, FillPixels(w, h, rgba));
    return !packed || GameTextures_PackQoi(std::vector<uint8_t>(out), out);
}

// The fill colour of a page this builder made with "qoi fill" or "qoi2z
// fill" (its first pixel, re-encoded to the same bytes); false for any other
// data, which dumps as bytes.
bool QoiFillOf(const GameTexturePage& page, const uint8_t* data, size_t size, bool* packed, uint32_t* fill)
{
    // At least 12 header bytes and one opcode are needed. The size limits match what EncodeQoi can
    // store in its 16-bit fields.
    if (size < 13 || page.width == 0 || page.height == 0 || page.width > 65535 || page.height > 65535)
        return false;
    *packed = W32(data) == 0x716F7A32;
    std::vector<uint8_t> plain(data, data + size);
    if (*packed) {
        // The claimed plain length is capped at 12 header bytes plus 5 bytes per pixel, the
        // largest opcode, so a bad length cannot force a huge allocation. A 2x2 page allows at
        // most 32 bytes.
        if (W32(data + 8) > 12 + 5 * size_t(page.width) * page.height)
            return false;
        plain.resize(W32(data + 8));
        unsigned int got = unsigned(plain.size());
        // The small flag 1 selects bzip2's slower, low-memory decoder. The 12-byte packed header
        // is skipped, and the result must still hold a header and one opcode.
        if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(plain.data()), &got,
                                       const_cast<char*>(reinterpret_cast<const char*>(data + 12)),
                                       unsigned(size - 12), 1, 0) != BZ_OK || got < 13)
            return false;
        plain.resize(got);
    } else if (W32(data) != 0x716F6966) {
        return false;
    }
    // Starts from the encoder's initial colour, so channels the first opcode leaves out keep 0, 0,
    // 0, 255.
    uint8_t c[4] = {0, 0, 0, 255};
    const uint8_t first = plain[12];
    // A first opcode in the byte form carries the fill's changed channels directly. A run
    // (0x40..0x7F, either length) means the fill equals the starting colour. Any other first
    // opcode gives false, and the page dumps as data.
    if ((first & 0xF0) == 0xF0) {
        size_t at = 13;
        for (int k = 0; k < 4; k++)
            if (first & (8 >> k)) {
                if (at >= plain.size())
                    return false;
                c[k] = plain[at++];
            }
    } else if ((first & 0xC0) != 0x40) {
        return false;
    }
    *fill = (uint32_t(c[0]) << 24) | (uint32_t(c[1]) << 16) | (uint32_t(c[2]) << 8) | c[3];
    // The guessed colour counts only if re-encoding at the same size and packing reproduces the
    // stored bytes exactly, so "qoi fill" text rebuilds an identical page.
    std::vector<uint8_t> again;
    return FillQoi(page.width, page.height, *fill, *packed, again) && again.size() == size &&
           std::memcmp(again.data(), data, size) == 0;
}

}  // namespace

// t[0] is the statement word, t[1] the width and t[2] the height, each 0..65535. Then come any
// number of mip, flags or index pairs, where a repeated name keeps the last value. The first word
// that is not one of these is taken as the source.
bool GameTextures_ParsePage(const std::vector<std::string>& t, const std::vector<bool>& quoted, GameTexturePage& page,
                            std::string& error)
{
    int64_t v = 0;
    if (t.size() < 4 || !Number(t[1], 0, 65535, v)) {
        error = "'page' takes a width, a height, options and a source";
        return false;
    }
    page.width = uint32_t(v);
    if (!Number(t[2], 0, 65535, v)) {
        error = "bad page height '" + t[2] + "'";
        return false;
    }
    page.height = uint32_t(v);
    size_t i = 3;
    // The i + 1 bound makes sure each option has a value. A trailing lone word drops out of the
    // loop as the source.
    for (; i + 1 < t.size(); i += 2) {
        uint32_t* field = t[i] == "mip" ? &page.mip : t[i] == "flags" ? &page.flags : t[i] == "index" ? &page.index
                                                                                                      : nullptr;
        if (field == nullptr)
            break;
        if (!Number(t[i + 1], 0, 0xFFFFFFFFll, v)) {
            error = "bad page " + t[i] + " '" + t[i + 1] + "'";
            return false;
        }
        *field = uint32_t(v);
    }
    if (i >= t.size()) {
        error = "'page' needs a source: external, png, qoi, qoi2z, raw, file or data";
        return false;
    }
    const std::string& source = t[i];
    // "external" must be the last token; no page data is produced, and Layout stores size 0 for
    // it.
    if (source == "external" && i + 1 == t.size()) {
        page.external = true;
        return true;
    }
    const bool qoi = source == "qoi" || source == "qoi2z";
    // png, raw, qoi and qoi2z accept "fill COLOUR" with a 32-bit 0xRRGGBBAA colour. A zero width
    // or height is refused, since such a page would hold no pixels.
    if ((source == "png" || source == "raw" || qoi) && i + 2 < t.size() && t[i + 1] == "fill") {
        if (!Number(t[i + 2], 0, 0xFFFFFFFFll, v)) {
            error = "bad fill '" + t[i + 2] + "'";
            return false;
        }
        const uint32_t fill = uint32_t(v);
        if (page.width == 0 || page.height == 0) {
            error = "a filled page needs a size above 0";
            return false;
        }
        if (source == "png") {
            if (i + 3 != t.size() || !FillPngPixels(page.width, page.height, fill, page.data)) {
                error = "bad png page";
                return false;
            }
            return true;
        }
        if (qoi) {
            if (i + 3 != t.size() || !FillQoi(page.width, page.height, fill, source == "qoi2z", page.data)) {
                error = "bad " + source + " page";
                return false;
            }
            return true;
        }
        // A raw page may end with "format N". Format 1 stores 16-bit pixels from the fill's low 16
        // bits; any other format stores 32-bit pixels.
        uint32_t format = 0;
        if (i + 3 < t.size()) {
            if (i + 5 != t.size() || t[i + 3] != "format" || !Number(t[i + 4], 0, 0xFFFFFFFFll, v)) {
                error = "a raw page ends with 'format N'";
                return false;
            }
            format = uint32_t(v);
        }
        // The raw block has a 16-byte header (tag, width, height, format) followed by pixels. A
        // 2x2 page of format 1 is 16 + 4 * 2 = 24 bytes.
        Add32(page.data, 0x20574152);
        Add32(page.data, page.width);
        Add32(page.data, page.height);
        Add32(page.data, format);
        for (size_t p = 0; p < size_t(page.width) * page.height; p++) {
            if (format == 1)
                Add16(page.data, uint16_t(fill));
            else
                Add32(page.data, fill);
        }
        return true;
    }
    // The path must come as a quoted token (quoted runs parallel to t). The file's bytes are
    // stored unchanged, whatever image format they hold.
    if (source == "file" && i + 2 == t.size() && quoted[i + 1]) {
        std::ifstream in(t[i + 1], std::ios::binary);
        if (!in) {
            error = "cannot read page file '" + t[i + 1] + "'";
            return false;
        }
        page.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    }
    // Quoted base64 text, the same form Dump writes for pages it cannot express as a fill.
    if (source == "data" && i + 2 == t.size() && quoted[i + 1]) {
        std::string bytes;
        if (!GameBase64_Decode(t[i + 1], bytes)) {
            error = "page data is not base64";
            return false;
        }
        page.data.assign(bytes.begin(), bytes.end());
        return true;
    }
    error = "bad page source '" + source + "'";
    return false;
}

// Expects the statement word, then page, x, y, w, h, xoff, yoff, cropw, croph, framew, frameh:
// exactly 12 tokens.
bool GameTextures_ParseEntry(const std::vector<std::string>& t, GameTextureEntry& e, std::string& error)
{
    if (t.size() != 12) {
        error = "'entry' takes a page, then x y w h xoff yoff cropw croph framew frameh";
        return false;
    }
    int64_t v[11];
    for (int k = 0; k < 11; k++) {
        // Only the page (k = 0) and the two offsets (k = 5, 6) are signed 16-bit values; the other
        // fields are 0..65535.
        const bool isSigned = k == 0 || k == 5 || k == 6;
        if (!Number(t[1 + size_t(k)], isSigned ? -32768 : 0, isSigned ? 32767 : 65535, v[k])) {
            error = "bad entry field '" + t[1 + size_t(k)] + "'";
            return false;
        }
    }
    e.page = int16_t(v[0]);
    e.x = uint16_t(v[1]);
    e.y = uint16_t(v[2]);
    e.w = uint16_t(v[3]);
    e.h = uint16_t(v[4]);
    e.xOffset = int16_t(v[5]);
    e.yOffset = int16_t(v[6]);
    e.cropWidth = uint16_t(v[7]);
    e.cropHeight = uint16_t(v[8]);
    e.frameWidth = uint16_t(v[9]);
    e.frameHeight = uint16_t(v[10]);
    return true;
}

void GameTextures_Layout(const std::vector<GameTexturePage>& pages, const std::vector<GameTextureEntry>& entries,
                         std::vector<uint8_t>& file, std::vector<uint32_t>* entryAt)
{
    // Writes a 4-byte tag and a zero size, and returns the payload's start. close later stores the
    // payload length in that size field.
    auto chunk = [&](const char* tag) {
        file.insert(file.end(), tag, tag + 4);
        Add32(file, 0);
        return file.size();
    };
    auto close = [&](size_t payload) { Put32(file, payload - 4, uint32_t(file.size() - payload)); };
    if (!entries.empty()) {
        // TPAG holds a count, a table of absolute file offsets patched as records are written,
        // then 22-byte records. The offsets are positions in file, so file must already start
        // where the final output starts.
        const size_t p = chunk("TPAG");
        Add32(file, uint32_t(entries.size()));
        const size_t table = file.size();
        for (size_t i = 0; i < entries.size(); i++)
            Add32(file, 0);
        for (size_t i = 0; i < entries.size(); i++) {
            const GameTextureEntry& e = entries[i];
            // entryAt receives the same record offsets, and LayoutGroups uses them to point EMBI
            // images at entries.
            Put32(file, table + 4 * i, uint32_t(file.size()));
            if (entryAt != nullptr)
                entryAt->push_back(uint32_t(file.size()));
            // Record order differs from the text: the page comes last here, at byte 20, where Dump
            // reads it.
            for (uint16_t v : {e.x, e.y, e.w, e.h, uint16_t(e.xOffset), uint16_t(e.yOffset), e.cropWidth,
                               e.cropHeight, e.frameWidth, e.frameHeight, uint16_t(e.page)})
                Add16(file, v);
        }
        // Pads the payload to a multiple of 4. One entry gives 4 + 4 + 22 = 30 bytes, padded to
        // 32.
        while ((file.size() - p) % 4 != 0)
            file.push_back(0);
        close(p);
    }
    if (!pages.empty()) {
        // TXTR holds a count, an offset table, then 28-byte records. All records come before any
        // image data, so each data offset at record + 24 is patched in a second pass.
        const size_t p = chunk("TXTR");
        Add32(file, uint32_t(pages.size()));
        const size_t table = file.size();
        for (size_t i = 0; i < pages.size(); i++)
            Add32(file, 0);
        std::vector<size_t> records;
        for (size_t i = 0; i < pages.size(); i++) {
            const GameTexturePage& g = pages[i];
            Put32(file, table + 4 * i, uint32_t(file.size()));
            records.push_back(file.size());
            // Fields in order: flags, mip, data size (0 for external pages), width, height, index,
            // and a data offset that stays 0 for external pages.
            for (uint32_t v : {g.flags, g.mip, uint32_t(g.external ? 0 : g.data.size()), g.width, g.height, g.index,
                               0u})
                Add32(file, v);
        }
        for (size_t i = 0; i < pages.size(); i++) {
            if (pages[i].external)
                continue;
            Put32(file, records[i] + 24, uint32_t(file.size()));
            file.insert(file.end(), pages[i].data.begin(), pages[i].data.end());
            // Each image is padded to a 4-byte file offset; the size field keeps the unpadded
            // length.
            while (file.size() % 4 != 0)
                file.push_back(0);
        }
        close(p);
    }
}

// d and n cover the whole file. tpag and txtr are payload offsets and sizes of the chunks, used
// only when the matching has flag is set.
bool GameTextures_Dump(const uint8_t* d, size_t n, size_t tpag, size_t tpagSize, bool hasTpag, size_t txtr,
                       size_t txtrSize, bool hasTxtr, std::string& out, std::string& error)
{
    if (hasTxtr) {
        // The count must fit in the chunk's offset table: (txtrSize - 4) / 4 slots.
        if (txtrSize < 4 || W32(d + txtr) > (txtrSize - 4) / 4) {
            error = "TXTR page table runs past the end of its chunk";
            return false;
        }
        const uint32_t count = W32(d + txtr);
        for (uint32_t i = 0; i < count; i++) {
            const uint32_t at = W32(d + txtr + 4 + 4 * size_t(i));
            // Record offsets are absolute, and each of the 28 record bytes must lie inside the
            // file.
            if (at > n || n - at < 28) {
                error = "TXTR page " + std::to_string(i) + " lies outside the file";
                return false;
            }
            const uint8_t* r = d + at;
            const uint32_t size = W32(r + 8), dataAt = W32(r + 24);
            if (dataAt != 0 && (dataAt > n || size > n - dataAt)) {
                error = "TXTR page " + std::to_string(i) + " data lies outside the file";
                return false;
            }
            // Writes the same statement that ParsePage reads back: "page W H mip M flags F index
            // I" followed by a source.
            out += "page " + std::to_string(W32(r + 12)) + " " + std::to_string(W32(r + 16)) + " mip " +
                   std::to_string(W32(r + 4)) + " flags " + std::to_string(W32(r)) + " index " +
                   std::to_string(W32(r + 20));
            GameTexturePage page;
            page.width = W32(r + 12);
            page.height = W32(r + 16);
            bool packed = false;
            uint32_t fill = 0;
            char hex[16];
            // A data offset of 0 is how Layout marks an external page. Otherwise the page dumps as
            // a qoi fill when QoiFillOf can rebuild it, else as base64 of its bytes.
            if (dataAt == 0) {
                out += " external\n";
            } else if (QoiFillOf(page, d + dataAt, size, &packed, &fill)) {
                std::snprintf(hex, sizeof hex, "0x%08X", fill);
                out += std::string(packed ? " qoi2z" : " qoi") + " fill " + hex + "\n";
            } else
                out += " data \"" +
                       GameBase64_Encode(std::string(reinterpret_cast<const char*>(d + dataAt), size)) + "\"\n";
        }
    }
    if (hasTpag) {
        // TXTR is dumped before TPAG, so page statements precede entry statements in the text.
        if (tpagSize < 4 || W32(d + tpag) > (tpagSize - 4) / 4) {
            error = "TPAG entry table runs past the end of its chunk";
            return false;
        }
        const uint32_t count = W32(d + tpag);
        for (uint32_t i = 0; i < count; i++) {
            const uint32_t at = W32(d + tpag + 4 + 4 * size_t(i));
            if (at > n || n - at < 22) {
                error = "TPAG entry " + std::to_string(i) + " lies outside the file";
                return false;
            }
            const uint8_t* e = d + at;
            // The page is read from byte 20 and printed first, matching ParseEntry's order.
            out += "entry " + std::to_string(int16_t(W16(e + 20)));
            for (int k = 0; k < 10; k++) {
                const uint16_t v = W16(e + 2 * k);
                // Fields 4 and 5 are the x and y offsets, printed signed as ParseEntry expects
                // them.
                out += " " + std::to_string((k == 4 || k == 5) ? int(int16_t(v)) : int(v));
            }
            out += "\n";
        }
    }
    return true;
}

// After the name come dir and ext strings, a 32-bit type, and "textures", which takes every
// remaining token and so must come last. A type token without a valid number falls through to the
// bad-field error.
bool GameTextures_ParseGroup(const std::vector<std::string>& t, GameTextureGroup& g, std::string& error)
{
    if (t.size() < 2) {
        error = "'group' takes a name";
        return false;
    }
    g.name = t[1];
    size_t i = 2;
    while (i < t.size()) {
        int64_t v = 0;
        if ((t[i] == "dir" || t[i] == "ext") && i + 1 < t.size()) {
            (t[i] == "dir" ? g.dir : g.ext) = t[i + 1];
            (t[i] == "dir" ? g.hasDir : g.hasExt) = true;
            i += 2;
        } else if (t[i] == "type" && i + 1 < t.size() && Number(t[i + 1], INT32_MIN, INT32_MAX, v)) {
            g.type = int32_t(v);
            i += 2;
        } else if (t[i] == "textures") {
            for (i++; i < t.size(); i++) {
                if (!Number(t[i], INT32_MIN, INT32_MAX, v)) {
                    error = "bad group texture '" + t[i] + "'";
                    return false;
                }
                g.textures.push_back(int32_t(v));
            }
        } else {
            error = "bad group field '" + t[i] + "'";
            return false;
        }
    }
    return true;
}

// Accepts "embedded NAME" or "embedded NAME entry N" with N from -1; -1, or no entry, means the
// image points at no TPAG entry.
bool GameTextures_ParseEmbedded(const std::vector<std::string>& t, GameEmbeddedImage& e, std::string& error)
{
    int64_t v = 0;
    if (t.size() == 2 || (t.size() == 4 && t[2] == "entry" && Number(t[3], -1, INT32_MAX, v))) {
        e.name = t[1];
        e.entry = t.size() == 4 ? int32_t(v) : -1;
        return true;
    }
    error = "'embedded' takes a name and optionally 'entry N'";
    return false;
}

// name turns a string into the 32-bit value stored in the file, given user; DumpGroups reads such
// values as offsets of NUL-terminated text. entryAt must come from a Layout run over the same
// entries.
void GameTextures_LayoutGroups(const std::vector<GameTextureGroup>& groups,
                               const std::vector<GameEmbeddedImage>& images,
                               uint32_t (*name)(const std::string&, void*), void* user,
                               const std::vector<uint32_t>& entryAt, std::vector<uint8_t>& file)
{
    auto chunk = [&](const char* tag) {
        file.insert(file.end(), tag, tag + 4);
        Add32(file, 0);
        return file.size();
    };
    auto close = [&](size_t payload) { Put32(file, payload - 4, uint32_t(file.size() - payload)); };
    if (!groups.empty()) {
        // TGIN holds version 1, a count and an offset table. Each group's texture list is written
        // just before its record, and the table points at the record, not the list.
        const size_t p = chunk("TGIN");
        Add32(file, 1);
        Add32(file, uint32_t(groups.size()));
        const size_t table = file.size();
        for (size_t i = 0; i < groups.size(); i++)
            Add32(file, 0);
        for (size_t i = 0; i < groups.size(); i++) {
            const GameTextureGroup& g = groups[i];
            const uint32_t list = uint32_t(file.size());
            Add32(file, uint32_t(g.textures.size()));
            for (int32_t v : g.textures)
                Add32(file, uint32_t(v));
            Put32(file, table + 4 * i, uint32_t(file.size()));
            // Each 36-byte record holds name, dir, ext (0 when absent), type, the list's offset
            // and four zero words.
            for (uint32_t v : {name(g.name, user), g.hasDir ? name(g.dir, user) : 0u, g.hasExt ? name(g.ext, user) : 0u,
                               uint32_t(g.type), list, 0u, 0u, 0u, 0u})
                Add32(file, v);
        }
        close(p);
    }
    if (!images.empty()) {
        // EMBI holds version 1, a count, then 8-byte pairs of name and the entry's TPAG record
        // offset. An entry of -1 or one past entryAt stores 0.
        const size_t p = chunk("EMBI");
        Add32(file, 1);
        Add32(file, uint32_t(images.size()));
        for (const GameEmbeddedImage& e : images) {
            Add32(file, name(e.name, user));
            Add32(file, e.entry >= 0 && size_t(e.entry) < entryAt.size() ? entryAt[size_t(e.entry)] : 0u);
        }
        close(p);
    }
}

bool GameTextures_DumpGroups(const uint8_t* d, size_t n, size_t tgin, size_t tginSize, bool hasTgin, size_t embi,
                             size_t embiSize, bool hasEmbi, size_t tpag, size_t tpagSize, bool hasTpag,
                             std::string& out, std::string& error)
{
    // Offset 0 means no string. A NUL must occur before the file's end, so the copied string stays
    // inside d.
    auto text = [&](uint32_t at, std::string& s) {
        if (at == 0 || at >= n || std::memchr(d + at, 0, n - at) == nullptr)
            return false;
        s = reinterpret_cast<const char*>(d + at);
        return true;
    };
    // Escapes quotes and backslashes so names dump as quoted tokens.
    auto quote = [](const std::string& s) {
        std::string q = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\')
                q += '\\';
            q += c;
        }
        return q + "\"";
    };
    if (hasTgin) {
        // Only version 1 is read, and the group count must fit the chunk's table: (tginSize - 8) /
        // 4 slots.
        if (tginSize < 8 || W32(d + tgin) != 1 || W32(d + tgin + 4) > (tginSize - 8) / 4) {
            error = "TGIN table does not fit its chunk or is not of version 1";
            return false;
        }
        const uint32_t count = W32(d + tgin + 4);
        for (uint32_t i = 0; i < count; i++) {
            const uint32_t at = W32(d + tgin + 8 + 4 * size_t(i));
            if (at > n || n - at < 36) {
                error = "TGIN group " + std::to_string(i) + " lies outside the file";
                return false;
            }
            const uint8_t* r = d + at;
            std::string name, dir, ext;
            const uint32_t list = W32(r + 16);
            // A group is refused when a string is unreadable, its texture list lies outside the
            // file or is longer than the file allows, or any of the four trailing words is
            // nonzero; none of these can be written as a group statement.
            if (!text(W32(r), name) || (W32(r + 4) != 0 && !text(W32(r + 4), dir)) ||
                (W32(r + 8) != 0 && !text(W32(r + 8), ext)) || list == 0 || list > n || n - list < 4 ||
                W32(d + list) > (n - list - 4) / 4 || W32(r + 20) || W32(r + 24) || W32(r + 28) || W32(r + 32)) {
                error = "TGIN group " + std::to_string(i) + " holds what the text form does not keep";
                return false;
            }
            out += "group " + quote(name);
            if (W32(r + 4) != 0)
                out += " dir " + quote(dir);
            if (W32(r + 8) != 0)
                out += " ext " + quote(ext);
            out += " type " + std::to_string(int32_t(W32(r + 12)));
            const uint32_t count2 = W32(d + list);
            if (count2 > 0) {
                out += " textures";
                for (uint32_t k = 0; k < count2; k++)
                    out += " " + std::to_string(int32_t(W32(d + list + 4 + 4 * size_t(k))));
            }
            out += "\n";
        }
    }
    if (hasEmbi) {
        // Pairs are 8 bytes, so the count must fit (embiSize - 8) / 8.
        if (embiSize < 8 || W32(d + embi) != 1 || W32(d + embi + 4) > (embiSize - 8) / 8) {
            error = "EMBI table does not fit its chunk or is not of version 1";
            return false;
        }
        const uint32_t count = W32(d + embi + 4);
        for (uint32_t i = 0; i < count; i++) {
            std::string name;
            const uint32_t entry = W32(d + embi + 12 + 8 * size_t(i));
            if (!text(W32(d + embi + 8 + 8 * size_t(i)), name)) {
                error = "EMBI image " + std::to_string(i) + " has no name in the file";
                return false;
            }
            int index = -1;
            // Maps the stored record offset back to an entry index by scanning the TPAG offset
            // table, limited to the slots that fit the chunk. If offsets repeat, the last match
            // wins.
            if (entry != 0 && hasTpag && tpagSize >= 4) {
                const uint32_t entries = W32(d + tpag);
                for (uint32_t k = 0; k < entries && k < (tpagSize - 4) / 4; k++)
                    if (W32(d + tpag + 4 + 4 * size_t(k)) == entry)
                        index = int(k);
            }
            // A nonzero offset that matches no TPAG record has no text form, so the dump stops.
            if (entry != 0 && index < 0) {
                error = "EMBI image " + std::to_string(i) + " names no TPAG entry";
                return false;
            }
            out += "embedded " + quote(name) + (index >= 0 ? " entry " + std::to_string(index) : std::string()) + "\n";
        }
    }
    return true;
}

// Returns the entry's frame as frameWidth x frameHeight RGBA pixels, zero-filled and so
// transparent where nothing lands. Only PNG page data decodes; a bad entry or page index, or any
// other data, gives an empty vector.
std::vector<uint8_t> GameTextures_EntryPixels(const std::vector<GameTexturePage>& pages,
                                              const std::vector<GameTextureEntry>& entries, int32_t entry)
{
    if (entry < 0 || size_t(entry) >= entries.size())
        return {};
    const GameTextureEntry& e = entries[size_t(entry)];
    if (e.page < 0 || size_t(e.page) >= pages.size())
        return {};
    const std::vector<uint8_t>& data = pages[size_t(e.page)].data;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (data.empty() || !png_image_begin_read_from_memory(&image, data.data(), data.size()))
        return {};
    // Asks libpng to convert whatever PNG format is stored into 4-byte RGBA, so the copy below can
    // move pixels 4 bytes at a time.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> page(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, page.data(), 0, nullptr))
        return {};
    std::vector<uint8_t> out(size_t(e.frameWidth) * e.frameHeight * 4, 0);
    for (int y = 0; y < e.h; ++y)
        for (int x = 0; x < e.w; ++x) {
            // The w x h source rectangle at (x, y) on the page lands at (xOffset, yOffset) in the
            // frame. Pixels off the page or outside the frame are skipped. With x = 10, w = 4,
            // xOffset = 2 and framew = 4, page columns 10..13 map to 2..5, and only 2 and 3 are
            // kept.
            const int sx = e.x + x, sy = e.y + y, tx = e.xOffset + x, ty = e.yOffset + y;
            if (sx >= int(image.width) || sy >= int(image.height) || tx < 0 || ty < 0 || tx >= e.frameWidth ||
                ty >= e.frameHeight)
                continue;
            memcpy(&out[(size_t(ty) * e.frameWidth + size_t(tx)) * 4], &page[(size_t(sy) * image.width + size_t(sx)) * 4],
                   4);
        }
    return out;
}

// Exposes the unnamed-namespace PNG fill builder to other files.
bool FillPng(uint32_t w, uint32_t h, uint32_t rgba, std::vector<uint8_t>& out)
{
    return FillPngPixels(w, h, rgba, out);
}
