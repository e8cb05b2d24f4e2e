// builtinimages <font.ttf> <output.cpp>
//
// Draws the 18 images compiled into the runner and writes them, with the
// overlay's glyph table, as a C++ source:
//   0       a white 64 x 64 square ("RAW ")
//   1..14   the particle shapes pixel, disk, square, line, star, circle, ring,
//           sphere, flare, spark, explosion, cloud, smoke, snow (64 x 64 "RAW ",
//           white with the shape in the alpha)
//   15      the overlay's glyph sheet, 256 x 128 "RAW ", characters 32 to 136
//           rasterised from the given monospaced font (white with coverage alpha)
//   16      a soft glow, 64 x 64 PNG
//   17      a 1920 x 1080 PNG backdrop
// The table is {i32 count, count x {i32 size, i32 offset from the table start},
// images}. Everything is computed, so the same font gives the same bytes.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kShapeSide = 64;
constexpr int kSheetWidth = 256, kSheetHeight = 128;
constexpr int kFirstChar = 32, kLastChar = 136;
constexpr int kFontPixels = 11;
constexpr double kPi = 3.14159265358979323846;
constexpr double kSqrt2 = 1.41421356237309504880;

using Bytes = std::vector<uint8_t>;

void PutWord(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

// A "RAW " image of RGBA pixels.
Bytes Raw(int w, int h, const Bytes& rgba)
{
    Bytes b;
    b.push_back('R');
    b.push_back('A');
    b.push_back('W');
    b.push_back(' ');
    PutWord(b, uint32_t(w));
    PutWord(b, uint32_t(h));
    PutWord(b, 0);
    b.insert(b.end(), rgba.begin(), rgba.end());
    return b;
}

void PngWrite(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// A PNG of 8-bit rows with the given channel count (3 RGB, 4 RGBA).
Bytes Png(int w, int h, int channels, const Bytes& pixels)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        std::fprintf(stderr, "builtinimages: PNG encoding failed\n");
        std::exit(1);
    }
    png_set_write_fn(png, &out, PngWrite, nullptr);
    png_set_IHDR(png, info, uint32_t(w), uint32_t(h), 8, channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    for (int y = 0; y < h; y++)
        png_write_row(png, const_cast<png_bytep>(pixels.data() + size_t(y) * w * channels));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// ---- particle shapes ---------------------------------------------------------------------------

// Value noise on a lattice, smoothly interpolated; the same inputs give the
// same value everywhere.
double Lattice(int x, int y, int seed)
{
    uint32_t h = uint32_t(x) * 374761393u + uint32_t(y) * 668265263u + uint32_t(seed) * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    return double(h & 0xFFFF) / 65535.0;
}

double Noise(double x, double y, int seed)
{
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    double fx = x - x0, fy = y - y0;
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    const double a = Lattice(x0, y0, seed), b = Lattice(x0 + 1, y0, seed);
    const double c = Lattice(x0, y0 + 1, seed), d = Lattice(x0 + 1, y0 + 1, seed);
    return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy;
}

double Fbm(double u, double v, int seed)
{
    double sum = 0, amp = 0.5, freq = 3.0;
    for (int o = 0; o < 4; o++) {
        sum += amp * Noise(u * freq + 17.0, v * freq + 31.0, seed + o);
        amp *= 0.5;
        freq *= 2.0;
    }
    return sum / 0.9375;
}

double Clamp01(double a)
{
    return a < 0 ? 0 : (a > 1 ? 1 : a);
}

// Distance from (u, v) to the segment (ax, ay)-(bx, by).
double SegmentDistance(double u, double v, double ax, double ay, double bx, double by)
{
    const double dx = bx - ax, dy = by - ay;
    double t = ((u - ax) * dx + (v - ay) * dy) / (dx * dx + dy * dy);
    t = Clamp01(t);
    const double px = ax + t * dx - u, py = ay + t * dy - v;
    return std::sqrt(px * px + py * py);
}

bool InsideStar(double u, double v)
{
    // Ten corners, outer points 0.95 from the centre, inner 0.38, one point up.
    double xs[10], ys[10];
    for (int i = 0; i < 10; i++) {
        const double r = (i % 2 == 0) ? 0.95 : 0.38;
        const double a = -kPi / 2 + i * kPi / 5;
        xs[i] = r * std::cos(a);
        ys[i] = r * std::sin(a);
    }
    bool in = false;
    for (int i = 0, j = 9; i < 10; j = i++)
        if ((ys[i] > v) != (ys[j] > v) && u < (xs[j] - xs[i]) * (v - ys[i]) / (ys[j] - ys[i]) + xs[i])
            in = !in;
    return in;
}

// The coverage (0..1) of shape s at (u, v), both -1..1 across the image.
double ShapeAlpha(int s, double u, double v)
{
    const double r = std::sqrt(u * u + v * v);
    switch (s) {
    case 0: return std::fabs(u) < 0.0625 && std::fabs(v) < 0.0625 ? 1 : 0;  // pixel: 4 x 4 in the middle
    case 1: return r <= 0.9 ? 1 : 0;                                            // disk
    case 2: return std::fabs(u) <= 0.9 && std::fabs(v) <= 0.9 ? 1 : 0;         // square
    case 3: return std::fabs(v) <= 0.07 && std::fabs(u) <= 0.95 ? 1 : 0;       // line
    case 4: return InsideStar(u, v) ? 1 : 0;                                    // star
    case 5: return std::fabs(r - 0.85) <= 0.06 ? 1 : 0;                         // circle
    case 6: return r < 1 ? std::exp(-std::pow((r - 0.62) / 0.16, 2)) : 0;      // ring
    case 7: return r < 1 ? std::sqrt(1 - r * r) : 0;                            // sphere
    case 8: {                                                                   // flare
        if (r >= 1)
            return 0;
        const double glow = std::pow(1 - r, 3);
        const double rays = std::max(std::exp(-std::fabs(u) * 30), std::exp(-std::fabs(v) * 30)) * (1 - r);
        return Clamp01(glow + rays);
    }
    case 9: {  // spark: thin rays along the axes and the diagonals
        if (r >= 1)
            return 0;
        const double d1 = std::fabs(u - v) / kSqrt2, d2 = std::fabs(u + v) / kSqrt2;
        const double axes = std::max(std::exp(-std::fabs(u) * 40), std::exp(-std::fabs(v) * 40));
        const double diag = std::max(std::exp(-d1 * 40), std::exp(-d2 * 40)) * 0.6;
        return Clamp01(std::max(axes, diag) * std::pow(1 - r, 1.5) + std::pow(1 - r, 8));
    }
    case 10: return r < 1 ? Clamp01((Fbm(u, v, 10) * 1.4 - 0.2) * (1 - r) * 1.8) : 0;     // explosion
    case 11: return r < 1 ? Clamp01((Fbm(u, v, 20) * 1.2) * (1 - r * r)) : 0;              // cloud
    case 12: return r < 1 ? Clamp01(Fbm(u * 0.7, v * 0.7, 30) * std::exp(-r * r * 3)) : 0;  // smoke
    case 13: {  // snow: six arms with two side branches each
        double d = 1e9;
        for (int k = 0; k < 6; k++) {
            const double a = k * kPi / 3, ca = std::cos(a), sa = std::sin(a);
            d = std::min(d, SegmentDistance(u, v, 0, 0, 0.9 * ca, 0.9 * sa));
            const double bx = 0.5 * ca, by = 0.5 * sa;
            for (int side = -1; side <= 1; side += 2) {
                const double b = a + side * kPi / 4;
                d = std::min(d, SegmentDistance(u, v, bx, by, bx + 0.28 * std::cos(b), by + 0.28 * std::sin(b)));
            }
        }
        return d <= 0.05 ? 1 : 0;
    }
    }
    return 0;
}

// White pixels with the shape's coverage, 4 x 4 samples per pixel.
Bytes Shape(int s)
{
    Bytes rgba(size_t(kShapeSide) * kShapeSide * 4);
    for (int y = 0; y < kShapeSide; y++) {
        for (int x = 0; x < kShapeSide; x++) {
            double sum = 0;
            for (int sy = 0; sy < 4; sy++)
                for (int sx = 0; sx < 4; sx++) {
                    const double u = (x + (sx + 0.5) / 4.0) / (kShapeSide / 2.0) - 1.0;
                    const double v = (y + (sy + 0.5) / 4.0) / (kShapeSide / 2.0) - 1.0;
                    sum += ShapeAlpha(s, u, v);
                }
            uint8_t* p = &rgba[(size_t(y) * kShapeSide + x) * 4];
            p[0] = p[1] = p[2] = 255;
            p[3] = uint8_t(std::lround(Clamp01(sum / 16.0) * 255.0));
        }
    }
    return rgba;
}

// ---- the glyph sheet ---------------------------------------------------------------------------

struct Sheet {
    Bytes rgba;
    Bytes glyphs;  // per character: x, y, width, height
};

Sheet GlyphSheet(const char* fontPath)
{
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&lib) != 0 || FT_New_Face(lib, fontPath, 0, &face) != 0) {
        std::fprintf(stderr, "builtinimages: cannot open the font %s\n", fontPath);
        std::exit(1);
    }
    FT_Set_Pixel_Sizes(face, 0, kFontPixels);
    const int ascent = int(face->size->metrics.ascender + 63) / 64;
    const int descent = int(-face->size->metrics.descender + 63) / 64;
    const int cellH = ascent + descent;
    int cellW = 0;
    for (int c = kFirstChar; c <= kLastChar; c++)
        if (FT_Get_Char_Index(face, FT_ULong(c)) != 0 && FT_Load_Char(face, FT_ULong(c), FT_LOAD_DEFAULT) == 0)
            cellW = std::max(cellW, int(face->glyph->advance.x + 32) / 64);

    Sheet sheet;
    sheet.rgba.assign(size_t(kSheetWidth) * kSheetHeight * 4, 0);
    for (size_t i = 0; i < sheet.rgba.size(); i += 4)
        sheet.rgba[i] = sheet.rgba[i + 1] = sheet.rgba[i + 2] = 255;
    int penX = 1, penY = 1;
    for (int c = kFirstChar; c <= kLastChar; c++) {
        if (penX + cellW + 1 > kSheetWidth) {
            penX = 1;
            penY += cellH + 1;
        }
        if (penY + cellH + 1 > kSheetHeight) {
            std::fprintf(stderr, "builtinimages: the glyphs do not fit the sheet\n");
            std::exit(1);
        }
        sheet.glyphs.insert(sheet.glyphs.end(), {uint8_t(penX), uint8_t(penY), uint8_t(cellW), uint8_t(cellH)});
        // Characters the font has no glyph for (127 to 136) keep an empty cell.
        if (FT_Get_Char_Index(face, FT_ULong(c)) != 0 &&
            FT_Load_Char(face, FT_ULong(c), FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) == 0) {
            const FT_Bitmap& bm = face->glyph->bitmap;
            for (unsigned by = 0; by < bm.rows; by++) {
                for (unsigned bx = 0; bx < bm.width; bx++) {
                    const int cx = face->glyph->bitmap_left + int(bx);
                    const int cy = ascent - face->glyph->bitmap_top + int(by);
                    if (cx < 0 || cx >= cellW || cy < 0 || cy >= cellH)
                        continue;
                    sheet.rgba[(size_t(penY + cy) * kSheetWidth + size_t(penX + cx)) * 4 + 3] =
                        bm.buffer[by * unsigned(bm.pitch) + bx];
                }
            }
        }
        penX += cellW + 1;
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return sheet;
}

// ---- the layered format's default font -----------------------------------------------------------

// A FONT entry's fields from the size on (f32 size 11, bold, not italic, first
// 32 with character set 1 and anti-alias level 2, last 127, scales 1, the
// ascender fields and line height 0), the glyph count, the 16-byte glyph
// records (no kerning: the face has none), then the PNG sheet's size and
// bytes. Cells are two pixels apart, so the drawer's one-texel frame around
// each stays clear of its neighbours.
Bytes DefaultFont(const char* fontPath)
{
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&lib) != 0 || FT_New_Face(lib, fontPath, 0, &face) != 0 ||
        FT_Set_Char_Size(face, 0, 11 * 64, 96, 96) != 0) {
        std::fprintf(stderr, "builtinimages: cannot open the font %s\n", fontPath);
        std::exit(1);
    }
    const int ascent = int(face->size->metrics.ascender + 63) / 64;
    const int cellH = ascent + int(-face->size->metrics.descender + 63) / 64;
    const int side = 256;
    Bytes rgba(size_t(side) * side * 4, 0);
    for (size_t i = 0; i < rgba.size(); i += 4)
        rgba[i] = rgba[i + 1] = rgba[i + 2] = 255;
    Bytes out;
    auto put16 = [&](int v) { out.push_back(uint8_t(v)); out.push_back(uint8_t(unsigned(v) >> 8)); };
    float size = 11.0f;
    uint32_t sizeWord;
    std::memcpy(&sizeWord, &size, 4);
    float one = 1.0f;
    uint32_t oneWord;
    std::memcpy(&oneWord, &one, 4);
    for (uint32_t w : {sizeWord, 1u, 0u, 32u | 1u << 16 | 3u << 24, 127u, oneWord, oneWord, 0u, 0u, 0u, 96u})
        PutWord(out, w);
    int penX = 2, penY = 2;
    for (int c = 32; c <= 127; c++) {
        int advance = 0, width = 0;
        if (FT_Load_Char(face, FT_ULong(c), FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) == 0) {
            advance = int(face->glyph->advance.x + 32) / 64;
            width = advance;
        }
        if (penX + width + 2 > side) {
            penX = 2;
            penY += cellH + 2;
        }
        if (penY + cellH + 2 > side) {
            std::fprintf(stderr, "builtinimages: the default font does not fit its sheet\n");
            std::exit(1);
        }
        const FT_Bitmap& bm = face->glyph->bitmap;
        for (unsigned by = 0; width > 0 && by < bm.rows; by++)
            for (unsigned bx = 0; bx < bm.width; bx++) {
                const int cx = face->glyph->bitmap_left + int(bx), cy = ascent - face->glyph->bitmap_top + int(by);
                if (cx >= 0 && cx < width && cy >= 0 && cy < cellH)
                    rgba[(size_t(penY + cy) * side + size_t(penX + cx)) * 4 + 3] = bm.buffer[by * unsigned(bm.pitch) + bx];
            }
        for (int v : {c, penX, penY, width, cellH, advance, 0, 0})
            put16(v);
        penX += width + 2;
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    const Bytes png = Png(side, side, 4, rgba);
    PutWord(out, uint32_t(png.size()));
    out.insert(out.end(), png.begin(), png.end());
    return out;
}

// ---- the two PNG images ------------------------------------------------------------------------

Bytes Glow()
{
    Bytes rgba(size_t(kShapeSide) * kShapeSide * 4);
    for (int y = 0; y < kShapeSide; y++)
        for (int x = 0; x < kShapeSide; x++) {
            const double u = (x + 0.5) / 32.0 - 1.0, v = (y + 0.5) / 32.0 - 1.0;
            uint8_t* p = &rgba[(size_t(y) * kShapeSide + x) * 4];
            p[0] = p[1] = p[2] = 255;
            p[3] = uint8_t(std::lround(255.0 * std::exp(-(u * u + v * v) * 4.0) * (u * u + v * v < 1 ? 1 : 0)));
        }
    return rgba;
}

Bytes Backdrop()
{
    const int w = 1920, h = 1080;
    Bytes rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            p[0] = uint8_t(16 + 24 * y / h);
            p[1] = uint8_t(24 + 40 * y / h);
            p[2] = uint8_t(48 + 80 * y / h);
        }
    return rgb;
}

void WriteArray(FILE* f, const char* name, const Bytes& b)
{
    std::fprintf(f, "alignas(16) const uint8_t %s[%zu] = {\n", name, b.size());
    for (size_t i = 0; i < b.size(); i++)
        std::fprintf(f, "%u,%s", unsigned(b[i]), (i % 24 == 23) ? "\n" : "");
    std::fprintf(f, "\n};\n");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: builtinimages <font.ttf> <output.cpp>\n");
        return 2;
    }
    std::vector<Bytes> images;
    images.push_back(Raw(kShapeSide, kShapeSide, Bytes(size_t(kShapeSide) * kShapeSide * 4, 255)));
    for (int s = 0; s < 14; s++)
        images.push_back(Raw(kShapeSide, kShapeSide, Shape(s)));
    const Sheet sheet = GlyphSheet(argv[1]);
    images.push_back(Raw(kSheetWidth, kSheetHeight, sheet.rgba));
    images.push_back(Png(kShapeSide, kShapeSide, 4, Glow()));
    images.push_back(Png(1920, 1080, 3, Backdrop()));

    Bytes table;
    PutWord(table, uint32_t(images.size()));
    size_t offset = 4 + images.size() * 8;
    for (const Bytes& img : images) {
        offset = (offset + 3) & ~size_t(3);
        PutWord(table, uint32_t(img.size()));
        PutWord(table, uint32_t(offset));
        offset += img.size();
    }
    for (const Bytes& img : images) {
        table.resize((table.size() + 3) & ~size_t(3), 0);
        table.insert(table.end(), img.begin(), img.end());
    }

    const std::string tmp = std::string(argv[2]) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "builtinimages: cannot write %s\n", argv[2]);
        return 1;
    }
    std::fprintf(f, "// Written by tools/builtinimages: the images compiled into the runner.\n");
    std::fprintf(f, "#include \"graphics/Graphics_BuiltinImages.h\"\n\n");
    WriteArray(f, "g_BuiltinImageTable", table);
    std::fprintf(f, "const size_t g_BuiltinImageTableSize = sizeof g_BuiltinImageTable;\n");
    WriteArray(f, "g_BuiltinGlyphTable", sheet.glyphs);
    const Bytes font = DefaultFont(argv[1]);
    WriteArray(f, "g_BuiltinFontDescription", font);
    std::fprintf(f, "const size_t g_BuiltinFontDescriptionSize = sizeof g_BuiltinFontDescription;\n");
    const bool ok = std::fclose(f) == 0;
    if (!ok || std::rename(tmp.c_str(), argv[2]) != 0) {
        std::fprintf(stderr, "builtinimages: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
