// Run-time bitmaps: TBitmap strides, blocks and copies, the bitmap loader's
// frames, and CBitmap32's makers and passes (background removal and bleed,
// edge smoothing, resize, bounds, alpha transfer, the way back to a TBitmap
// and to a texture).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/MemoryManager.h"
#include "graphics/GraphicsTestSupport.h"
#include "graphics/Graphics_Bitmap.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_TextureTable.h"

namespace {

uint32_t Word(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A CBitmap32 of the given words, through a loader frame (alpha kept).
std::unique_ptr<CBitmap32> Bitmap(int w, int h, const std::vector<uint32_t>& words, bool removeBackground = false,
                                  bool smooth = false)
{
    std::unique_ptr<BitmapLoader> loader(
        BitmapLoader_NewFromPixels(reinterpret_cast<const uint8_t*>(words.data()), w, h));
    std::unique_ptr<IBitmap> frame(loader->GetFrame(0));
    return std::unique_ptr<CBitmap32>(CBitmap32::CreateFromBitmapAlpha(frame.get(), removeBackground, smooth));
}

std::vector<uint32_t> Words(const CBitmap32& b)
{
    const BitmapPixelArray& a = b.GetPixelArray();
    return std::vector<uint32_t>(a.pixels, a.pixels + a.length / 4);
}

}  // namespace

TEST(BitmapTest, StridesRoundPartialBytesUpAndBadSizesHaveNoPixels)
{
    std::unique_ptr<TBitmap> fresh(TBitmap_New());
    EXPECT_EQ(fresh->GetFormat(), 7);
    EXPECT_EQ(fresh->GetWidth(), 0);
    EXPECT_EQ(fresh->GetStride(), 0);
    EXPECT_EQ(fresh->GetBlock(), nullptr);
    struct Case {
        int format, width, stride;
    };
    for (const Case c : {Case{6, 10, 30}, Case{3, 10, 10}, Case{1, 12, 2}, Case{1, 8, 1}, Case{2, 5, 3},
                         Case{4, 3, 6}, Case{5, 3, 6}, Case{7, 3, 12}, Case{99, 3, 12}}) {
        TBitmap b;
        b.SetFormat(c.format);
        b.SetWidth(c.width);
        EXPECT_EQ(b.GetStride(), c.stride) << "format " << c.format << ", width " << c.width;
    }
    // Lock: a cleared block of height x stride + 52 bytes, the offset at
    // byte 8, rows from byte 52.
    TBitmap b;
    const int changes = b.GetChangeCount();
    b.SetWidth(4);
    b.SetHeight(5);
    EXPECT_EQ(b.GetChangeCount(), changes + 2);
    uint8_t* row = nullptr;
    int stride = 0;
    uint8_t* bits = b.Lock(3, &row, &stride);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(bits, b.GetBlock() + 52);
    EXPECT_EQ(row, bits + 48);
    EXPECT_EQ(stride, 16);
    EXPECT_EQ(b.GetBlockSize(), 4 * 5 * 4 + 52);
    EXPECT_EQ(Word(b.GetBlock() + 8), 52u);
    // Negative and oversized sizes: no block at all.
    struct Bad {
        const char* name;
        int w, h;
    };
    for (const Bad c : {Bad{"negative width", -4, 5}, Bad{"negative height", 4, -1}, Bad{"too wide", 16385, 1},
                        Bad{"too many bytes", 16384, 16384}}) {
        TBitmap t;
        t.SetWidth(c.w);
        t.SetHeight(c.h);
        EXPECT_EQ(t.Lock(0, &row, nullptr), nullptr) << c.name;
        EXPECT_EQ(t.GetBlock(), nullptr) << c.name;
    }
}

TEST(BitmapTest, LoaderFramesAndCopiesReadThePixelsAtTheirOffset)
{
    const std::vector<uint32_t> px = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00, 1, 2};
    std::unique_ptr<BitmapLoader> loader(BitmapLoader_NewFromPixels(reinterpret_cast<const uint8_t*>(px.data()), 2, 3));
    EXPECT_EQ(loader->GetFrameCount(), 1);
    EXPECT_EQ(loader->GetFrame(1), nullptr);
    EXPECT_EQ(loader->GetFrame(-1), nullptr);
    std::unique_ptr<IBitmap> frame(loader->GetFrame(0));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetWidth(), 2);
    EXPECT_EQ(frame->GetHeight(), 3);
    EXPECT_EQ(frame->GetFormat(), 7);
    uint8_t* row = nullptr;
    int stride = 0;
    frame->Lock(0, &row, &stride);
    EXPECT_EQ(stride, 8);
    EXPECT_EQ(std::memcmp(row, px.data(), 8), 0);
    // Its header: 40, the sizes, 1 plane, 32 bits.
    const uint8_t* block = static_cast<TBitmap*>(frame.get())->GetBlock();
    EXPECT_EQ(Word(block + 12), 40u);
    EXPECT_EQ(Word(block + 16), 2u);
    EXPECT_EQ(Word(block + 20), 3u);
    EXPECT_EQ(block[24], 1);
    EXPECT_EQ(block[26], 32);

    // Assign copies the block and reads the pixels at the stored offset.
    TBitmap copy;
    copy.Assign(frame.get());
    EXPECT_EQ(copy.GetWidth(), 2);
    EXPECT_EQ(copy.GetHeight(), 3);
    EXPECT_EQ(copy.GetFormat(), 7);
    EXPECT_EQ(std::memcmp(copy.Lock(0, nullptr, nullptr), px.data(), px.size() * 4), 0);
    // A block made by Lock (only its offset) keeps the other's format and sizes.
    TBitmap bytes;
    bytes.SetFormat(3);
    bytes.SetWidth(3);
    bytes.SetHeight(2);
    uint8_t* b = bytes.Lock(1, &row, nullptr);
    row[2] = 77;
    TBitmap byteCopy;
    byteCopy.Assign(&bytes);
    EXPECT_EQ(byteCopy.GetFormat(), 3);
    EXPECT_EQ(byteCopy.GetStride(), 3);
    EXPECT_EQ(byteCopy.Lock(0, nullptr, nullptr)[5], 77);
    (void)b;
    // A loader over a refused size has no frames.
    std::unique_ptr<BitmapLoader> none(BitmapLoader_NewFromPixels(reinterpret_cast<const uint8_t*>(px.data()), -2, 3));
    EXPECT_EQ(none->GetFrameCount(), 0);
    EXPECT_EQ(none->GetFrame(0), nullptr);
}

TEST(Bitmap32Test, BackgroundRemovalBleedAndSmoothing)
{
    // 4 x 4, the left half the bottom-left colour K.
    const uint32_t K = 0xFF102030, A = 0xFF0000AA, B = 0xFF00BB00;
    std::vector<uint32_t> px;
    for (int y = 0; y < 4; y++)
        px.insert(px.end(), {K, K, A + uint32_t(y), B});
    std::unique_ptr<CBitmap32> bm = Bitmap(4, 4, px, true);
    ASSERT_TRUE(bm->IsValid());
    const std::vector<uint32_t> out = Words(*bm);
    for (int y = 0; y < 4; y++) {
        // Next to the opaque half: its right neighbour's colour, alpha 0.
        EXPECT_EQ(out[size_t(y) * 4 + 1], (A + uint32_t(y)) & 0x00FFFFFF) << y;
        // The others keep their colour.
        EXPECT_EQ(out[size_t(y) * 4 + 0], K & 0x00FFFFFF) << y;
        EXPECT_EQ(out[size_t(y) * 4 + 2], A + uint32_t(y)) << y;
    }
    // Smoothing: the middle of the top row has three transparent neighbours.
    std::unique_ptr<CBitmap32> smooth = Bitmap(3, 2, {A, B, A + 1, K, K, K}, true, true);
    const std::vector<uint32_t> s = Words(*smooth);
    EXPECT_EQ(s[1] >> 24, 255u - 96);
    EXPECT_EQ(s[0] >> 24, 255u - 64);
    EXPECT_EQ(s[2] >> 24, 255u - 64);
    EXPECT_EQ(s[1] & 0x00FFFFFF, B & 0x00FFFFFF);
    // Smooth without background removal does nothing.
    EXPECT_EQ(Words(*Bitmap(3, 2, {A, B, A + 1, K, K, K}, false, true)), std::vector<uint32_t>({A, B, A + 1, K, K, K}));
}

TEST(Bitmap32Test, MakersResizeBoundsAndAlpha)
{
    const uint32_t R = 0xFF0000FF, G = 0xFF00FF00, Bl = 0xFFFF0000, W = 0xFFFFFFFF;
    std::unique_ptr<CBitmap32> two = Bitmap(2, 2, {R, G, Bl, W});
    // Region: inside, one pixel past the right edge, negative.
    struct Region {
        const char* name;
        int x, y, w, h;
        bool valid;
    };
    for (const Region r : {Region{"inside", 1, 0, 1, 2, true}, Region{"one past the edge", 1, 0, 2, 1, false},
                           Region{"negative x", -1, 0, 1, 1, false}, Region{"empty", 0, 0, 0, 1, false}}) {
        std::unique_ptr<CBitmap32> c(CBitmap32::CreateRegion(two.get(), r.x, r.y, r.w, r.h));
        EXPECT_EQ(c->IsValid(), r.valid) << r.name;
        if (r.valid) {
            EXPECT_EQ(Words(*c), std::vector<uint32_t>({G, W})) << r.name;
        }
    }
    // Filled: red and blue exchanged, sizes of 0 count as 1, refused sizes invalid.
    std::unique_ptr<CBitmap32> filled(CBitmap32::CreateFilled(0, 0, 0x112233));
    EXPECT_EQ(filled->GetWidth(), 1);
    EXPECT_EQ(filled->GetHeight(), 1);
    EXPECT_EQ(Words(*filled), std::vector<uint32_t>({0xFF332211}));
    EXPECT_FALSE(std::unique_ptr<CBitmap32>(CBitmap32::CreateFilled(-1, 3, 0))->IsValid());
    EXPECT_FALSE(std::unique_ptr<CBitmap32>(CBitmap32::CreateFilled(20000, 1, 0))->IsValid());
    // Copy, then resize: same size changes nothing, 2 x 2 to 4 x 4 repeats blocks.
    std::unique_ptr<CBitmap32> big(CBitmap32::CreateCopy(two.get()));
    const uint32_t* before = big->GetPixelArray().pixels;
    big->Resize(2, 2);
    EXPECT_EQ(big->GetPixelArray().pixels, before);
    big->Resize(-4, 4);
    EXPECT_EQ(big->GetWidth(), 2);
    big->Resize(4, 4);
    EXPECT_EQ(Words(*big), std::vector<uint32_t>({R, R, G, G, R, R, G, G, Bl, Bl, W, W, Bl, Bl, W, W}));
    EXPECT_EQ(big->GetPixelArray().length, 64);
    // Bounds: fully transparent, one pixel, invalid.
    struct Bounds {
        const char* name;
        std::unique_ptr<CBitmap32> b;
        std::vector<float> want;
    };
    std::vector<uint32_t> clear(80, 0x00FFFFFF), one(80, 0);
    one[2 * 10 + 3] = 0x01000000;
    Bounds bounds[] = {{"transparent 10 x 8", Bitmap(10, 8, clear), {9, 7, 0, 0}},
                       {"one pixel", Bitmap(10, 8, one), {3, 2, 3, 2}},
                       {"invalid", std::unique_ptr<CBitmap32>(CBitmap32::CreateFilled(-1, -1, 0)), {0, 0, 0, 0}}};
    for (const Bounds& c : bounds) {
        float* box = c.b->GetOpaqueBounds();
        EXPECT_EQ(std::vector<float>(box, box + 4), c.want) << c.name;
        KILN_FREE(box);
    }
    // Alpha from another bitmap: min(alpha, (R + G + B) / 3) over the shared part.
    std::unique_ptr<CBitmap32> alpha = Bitmap(2, 1, {0xFF000000 | 0x102030, 0x10000000 | 0x102030});
    std::unique_ptr<CBitmap32> mask = Bitmap(1, 1, {0xFF000000 | 0x0A0B0C});
    alpha->SetAlphaFromBitmap(mask.get());
    alpha->SetAlphaFromBitmap(nullptr);
    EXPECT_EQ(Words(*alpha), std::vector<uint32_t>({0x0B102030, 0x10102030}));
    // Back to a TBitmap: format 7, each word's bytes low first, and round trip.
    std::unique_ptr<TBitmap> t(two->ToTBitmap());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetFormat(), 7);
    EXPECT_EQ(Word(t->Lock(1, nullptr, nullptr) + 8), Bl);
    EXPECT_EQ(Words(*std::unique_ptr<CBitmap32>(CBitmap32::CreateFromBitmapAlpha(t.get(), false, false))),
              Words(*two));
    EXPECT_EQ(std::unique_ptr<CBitmap32>(CBitmap32::CreateFilled(-1, 1, 0))->ToTBitmap(), nullptr);
    // A 24-bit bitmap converts opaque; with alpha kept only 32-bit ones convert.
    TBitmap rgb;
    rgb.SetFormat(6);
    rgb.SetWidth(2);
    rgb.SetHeight(1);
    uint8_t* row = rgb.Lock(0, nullptr, nullptr);
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(row, bytes, 6);
    EXPECT_EQ(Words(*std::unique_ptr<CBitmap32>(CBitmap32::CreateFromBitmapChoice(&rgb, false, false, false))),
              std::vector<uint32_t>({0xFF030201, 0xFF060504}));
    EXPECT_FALSE(std::unique_ptr<CBitmap32>(CBitmap32::CreateFromBitmapChoice(&rgb, false, false, true))->IsValid());
}

using Bitmap32TextureTest = GraphicsTest;

TEST_F(Bitmap32TextureTest, ABitmapBecomesATexture)
{
    GR_Texture_ResetTable();
    EXPECT_EQ(GR_Texture_CreateFromBitmap32(nullptr), -1);
    std::unique_ptr<CBitmap32> bad(CBitmap32::CreateFilled(-1, 1, 0));
    EXPECT_EQ(GR_Texture_CreateFromBitmap32(bad.get()), -1);
    std::unique_ptr<CBitmap32> filled(CBitmap32::CreateFilled(3, 2, 0x112233));
    const int id = GR_Texture_CreateFromBitmap32(filled.get());
    ASSERT_GE(id, 0);
    PlatformTexture* p = GR_Texture_GetPlatformTexture(id);
    ASSERT_NE(p, nullptr);
    uint8_t* px = PlatformTexture_ReadPixels(p, 0, 0, 3, 2);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(Word(px + 20), 0xFF332211u);  // the words as they are held
    KILN_FREE(px);
    GR_Texture_Shutdown();
}
