// The images compiled into the runner: the table the generator wrote is
// registered, every image decodes to the size and shape it stands for, the
// glyph sheet's table places every character inside the sheet, and textures
// made from the images upload the same pixels without owning the bytes.
#include <set>
#include <tuple>

#include "foundation/MemoryManager.h"
#include "graphics/GraphicsTestSupport.h"
#include "graphics/Graphics_BuiltinImages.h"
#include "graphics/Image_Decoders.h"

namespace {

uint32_t ImageWord(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Alpha of pixel (x, y) of a 64 x 64 "RAW " image.
int RawAlpha(int image, int x, int y)
{
    return BuiltinImage_GetData(image)[16 + (size_t(y) * 64 + x) * 4 + 3];
}

class BuiltinImagesTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(BuiltinImage_InitCompiled()); }
};

TEST_F(BuiltinImagesTableTest, EighteenImagesOfTheirKindsAndSizes)
{
    ASSERT_EQ(BuiltinImage_Count(), 18);
    for (int n = 0; n <= 15; n++) {
        const uint8_t* d = BuiltinImage_GetData(n);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(ImageWord(d), uint32_t(kImageMagicRaw)) << n;
        EXPECT_EQ(ImageWord(d + 12), 0u) << n;  // 32-bit pixels
        const uint32_t w = n == 15 ? 256 : 64, h = n == 15 ? 128 : 64;
        EXPECT_EQ(ImageWord(d + 4), w) << n;
        EXPECT_EQ(ImageWord(d + 8), h) << n;
        EXPECT_EQ(BuiltinImage_GetSize(n), 16 + size_t(w) * h * 4) << n;
        if (n < 15) {
            EXPECT_EQ(BuiltinImage_GetSize(n), 16400u);
        }
        // Every image is white; the shape lies in the alpha.
        for (size_t p = 16; p < BuiltinImage_GetSize(n); p += 4)
            ASSERT_TRUE(d[p] == 255 && d[p + 1] == 255 && d[p + 2] == 255) << n << " at " << p;
    }
    const std::tuple<int, int, int> pngs[] = {{16, 64, 64}, {17, 1920, 1080}};
    for (auto [n, w, h] : pngs) {
        uint8_t* pixels = nullptr;
        int dw = 0, dh = 0;
        ASSERT_TRUE(PNG_LoadPixels(BuiltinImage_GetData(n), BuiltinImage_GetSize(n), &pixels, &dw, &dh)) << n;
        EXPECT_EQ(dw, w);
        EXPECT_EQ(dh, h);
        KILN_FREE(pixels);
    }
    EXPECT_EQ(BuiltinImage_GetData(18), nullptr);
    EXPECT_EQ(BuiltinImage_GetData(-1), nullptr);
    EXPECT_EQ(BuiltinImage_GetSize(18), 0u);
    // Image 0 is an opaque white square.
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++)
            ASSERT_EQ(RawAlpha(0, x, y), 255);
}

TEST_F(BuiltinImagesTableTest, ParticleShapesHaveTheirShapes)
{
    struct Probe {
        int image, x, y;
        int minAlpha, maxAlpha;
    };
    // Image n + 1 is shape n: pixel, disk, square, line, star, circle, ring,
    // sphere, flare, spark, explosion, cloud, smoke, snow.
    const Probe probes[] = {
        {1, 32, 32, 255, 255}, {1, 28, 32, 0, 0},   {1, 0, 0, 0, 0},         // pixel: a dot in the middle
        {2, 32, 32, 255, 255}, {2, 32, 4, 255, 255}, {2, 2, 2, 0, 0},        // disk
        {3, 5, 5, 255, 255},   {3, 1, 1, 0, 0},     {3, 58, 58, 255, 255},   // square
        {4, 10, 32, 255, 255}, {4, 32, 20, 0, 0},                            // line, across
        {5, 32, 32, 255, 255}, {5, 32, 4, 200, 255}, {5, 4, 4, 0, 0},        // star, one point up
        {5, 40, 12, 0, 0},                                                   // between two points
        {6, 32, 32, 0, 0},     {6, 32, 4, 200, 255}, {6, 1, 1, 0, 0},        // circle: an outline
        {7, 32, 32, 0, 10},    {7, 32, 12, 200, 255}, {7, 0, 0, 0, 0},       // ring
        {8, 32, 32, 250, 255}, {8, 32, 8, 60, 200}, {8, 1, 1, 0, 0},         // sphere: soft edge
        {9, 32, 32, 250, 255}, {9, 32, 10, 20, 255}, {9, 12, 12, 0, 40},     // flare: rays on the axes
        {10, 32, 32, 250, 255}, {10, 18, 18, 20, 255}, {10, 1, 1, 0, 0},     // spark
        {11, 1, 1, 0, 0},      {12, 1, 1, 0, 0},    {13, 1, 1, 0, 0},        // explosion, cloud, smoke
        {14, 32, 32, 255, 255}, {14, 58, 32, 255, 255}, {14, 2, 2, 0, 0},    // snow
    };
    for (const Probe& p : probes) {
        const int a = RawAlpha(p.image, p.x, p.y);
        EXPECT_TRUE(a >= p.minAlpha && a <= p.maxAlpha)
            << "image " << p.image << " at (" << p.x << ", " << p.y << ") alpha " << a;
    }
    // The noisy shapes cover a good part of their middle and vary across it.
    for (int image : {11, 12, 13}) {
        int lit = 0;
        std::set<int> values;
        for (int y = 16; y < 48; y++)
            for (int x = 16; x < 48; x++) {
                const int a = RawAlpha(image, x, y);
                lit += a > 16 ? 1 : 0;
                values.insert(a);
            }
        EXPECT_GT(lit, 32 * 32 / 2) << image;
        EXPECT_GT(values.size(), 40u) << image;
    }
}

TEST_F(BuiltinImagesTableTest, GlyphTablePlacesEveryCharacterOnTheSheet)
{
    const uint8_t* sheet = BuiltinImage_GetData(kBuiltinGlyphSheet) + 16;
    auto coverage = [&](int c) {
        int x, y, w, h, sum = 0;
        EXPECT_TRUE(BuiltinImage_Glyph(c, &x, &y, &w, &h));
        for (int r = 0; r < h; r++)
            for (int k = 0; k < w; k++)
                sum += sheet[(size_t(y + r) * 256 + x + k) * 4 + 3];
        return sum;
    };
    int x0, y0, w0, h0;
    ASSERT_TRUE(BuiltinImage_Glyph(32, &x0, &y0, &w0, &h0));
    std::set<std::pair<int, int>> used;
    for (int c = kBuiltinGlyphFirst; c <= kBuiltinGlyphLast; c++) {
        int x, y, w, h;
        ASSERT_TRUE(BuiltinImage_Glyph(c, &x, &y, &w, &h));
        // A monospaced sheet: every cell the same size, inside the sheet, none shared.
        EXPECT_EQ(w, w0) << c;
        EXPECT_EQ(h, h0) << c;
        EXPECT_LE(x + w, 256) << c;
        EXPECT_LE(y + h, 128) << c;
        EXPECT_TRUE(used.insert({x, y}).second) << c;
    }
    EXPECT_GE(w0, 5);
    EXPECT_LE(w0, 9);
    EXPECT_GE(h0, 11);
    EXPECT_LE(h0, 16);
    int x, y, w, h;
    EXPECT_FALSE(BuiltinImage_Glyph(31, &x, &y, &w, &h));
    EXPECT_FALSE(BuiltinImage_Glyph(137, &x, &y, &w, &h));
    // Printable characters carry ink, the space and the characters the font
    // has no glyph for carry none; "W" is darker than ".".
    for (int c = 33; c < 127; c++)
        EXPECT_GT(coverage(c), 255) << char(c);
    EXPECT_EQ(coverage(' '), 0);
    for (int c = 127; c <= 136; c++)
        EXPECT_EQ(coverage(c), 0) << c;
    EXPECT_GT(coverage('W'), 2 * coverage('.'));
    // The glyphs sit on one baseline: "_" lower than "^".
    auto lowestRow = [&](int c) {
        BuiltinImage_Glyph(c, &x, &y, &w, &h);
        int lowest = -1;
        for (int r = 0; r < h; r++)
            for (int k = 0; k < w; k++)
                if (sheet[(size_t(y + r) * 256 + x + k) * 4 + 3] > 64)
                    lowest = r;
        return lowest;
    };
    EXPECT_GT(lowestRow('_'), lowestRow('^') + 4);
    EXPECT_EQ(lowestRow('A'), lowestRow('B'));
}

TEST(BuiltinImagesInitTest, TablesThatDoNotFitAreRefused)
{
    ASSERT_TRUE(BuiltinImage_InitCompiled());
    const uint8_t* before = BuiltinImage_GetData(3);
    struct Case {
        const char* what;
        std::vector<int32_t> words;
    };
    const Case cases[] = {
        {"count beyond the data", {1000}},
        {"negative count", {-1}},
        {"image past the end", {1, 8, 8}},
        {"negative size", {1, -4, 12}},
        {"negative offset", {1, 4, -8}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.words.size() * 4);
        std::memcpy(bytes.data(), c.words.data(), bytes.size());
        EXPECT_FALSE(BuiltinImage_Init(bytes.data(), bytes.size())) << c.what;
        EXPECT_EQ(BuiltinImage_Count(), 18) << c.what;
        EXPECT_EQ(BuiltinImage_GetData(3), before) << c.what;
    }
    EXPECT_FALSE(BuiltinImage_Init(nullptr, 0));
    const int32_t empty = 0;
    EXPECT_TRUE(BuiltinImage_Init(reinterpret_cast<const uint8_t*>(&empty), 4));
    EXPECT_EQ(BuiltinImage_Count(), 0);
    EXPECT_EQ(BuiltinImage_CreateTexture(0), nullptr);
    EXPECT_FALSE(BuiltinImage_Contains(before));
    ASSERT_TRUE(BuiltinImage_InitCompiled());
}

using BuiltinImagesGLTest = GraphicsTest;

TEST_F(BuiltinImagesGLTest, TexturesUploadTheImagesAndLeaveTheirBytesAlone)
{
    ASSERT_TRUE(BuiltinImage_InitCompiled());
    for (int n : {2, 15, 16}) {
        PlatformTexture* t = BuiltinImage_CreateTexture(n);
        ASSERT_NE(t, nullptr) << n;
        EXPECT_TRUE(BuiltinImage_Contains(t->imageData)) << n;
        EXPECT_FALSE(t->ownsImageData);
        EXPECT_NE(t->flags & PTF_NoScale, 0u);
        PlatformTexture_Upload(t, true, -1);
        ASSERT_GE(t->glTexture, 0) << n;
        EXPECT_EQ(t->width, n == 15 ? 256 : 64);
        uint8_t* back = PlatformTexture_ReadTexture(t);
        ASSERT_NE(back, nullptr);
        if (n != 16) {
            // "RAW " rows go up top row first, so GL row r is image row r.
            EXPECT_EQ(std::memcmp(back, BuiltinImage_GetData(n) + 16, size_t(t->width) * t->height * 4), 0) << n;
        } else {
            EXPECT_EQ(back[(32 * 64 + 32) * 4 + 3], 255);
            EXPECT_EQ(back[3], 0);
        }
        KILN_FREE(back);
        // Freeing the texture leaves the compiled-in bytes alone (the sanitizer
        // build fails here otherwise).
        PlatformTexture_Free(t);
    }
    EXPECT_FALSE(BuiltinImage_Contains(g_BuiltinImageTable));  // the header is no image
    EXPECT_FALSE(BuiltinImage_Contains(g_BuiltinImageTable + g_BuiltinImageTableSize));
}

}  // namespace
