// Platform textures over pixels and file images: mip chains, the "RAW " and
// PNG paths, mipmap modes, stage binds and texture read-back, checked by
// reading the GL texture's levels back.
#include <png.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/MemoryManager.h"
#include "foundation/Thread_Jobs.h"
#include "graphics/GraphicsTestSupport.h"
#include "graphics/Image_Decoders.h"

namespace {

using TexturesTest = GraphicsTest;

// Level `level` of the texture as RGBA bytes (GL row order).
std::vector<uint8_t> ReadLevel(PlatformTexture* tex, int level, int* w = nullptr, int* h = nullptr)
{
    // The bind goes straight to GL rather than through GR_Texture_SetStage, so the active unit's
    // stage is marked dirty at once; otherwise the stage tracking could treat its earlier texture
    // as still bound after ReadLevel changed it.
    g_GL.BindTexture(GL_TEXTURE_2D, GLuint(tex->glTexture));
    GR_MarkStageDirty(GR_Texture_ActiveUnit());
    // A level GL never received reports 0 x 0, which leaves out empty and skips GetTexImage, so
    // callers get an empty vector rather than a failed read.
    GLint lw = 0, lh = 0;
    g_GL.GetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &lw);
    g_GL.GetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &lh);
    if (w != nullptr)
        *w = lw;
    if (h != nullptr)
        *h = lh;
    std::vector<uint8_t> out(size_t(lw) * lh * 4);
    // Packing alignment 1 keeps the read tightly packed, matching the w * h * 4 bytes reserved for
    // out.
    g_GL.PixelStorei(GL_PACK_ALIGNMENT, 1);
    if (!out.empty())
        g_GL.GetTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
}

// The mode goes into stage 0's SS_MipEnable sampler state and is flushed at once so the next bind
// sees it; the tests below use 0, 1 and 2 and end by setting 0 again.
void SetMipMode(int mode)
{
    g_RenderStateManager.SetSamplerState(0, SS_MipEnable, uint32_t(mode));
    g_RenderStateManager.Flush();
}

// A PNG in memory through libpng's writer.
std::vector<uint8_t> EncodePng(const std::vector<uint8_t>& pixels, int w, int h, uint32_t format)
{
    // libpng's simplified writer: the first call, with no buffer, only reports the size needed,
    // and the second writes into a vector of that size. A row stride of 0 means rows packed at
    // width times the format's sample size.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = uint32_t(w);
    image.height = uint32_t(h);
    image.format = format;
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    std::vector<uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    // The second call stores the bytes actually written in size, so the vector is cut to that.
    out.resize(size);
    return out;
}

// Sixteen header bytes hold four 32-bit words in host order: the magic, the two sides and the
// format word. pixelBytes is used as given, not worked out from the sides, so a test can make data
// too short for its header.
std::vector<uint8_t> RawImage(uint32_t w, uint32_t h, uint32_t formatWord, size_t pixelBytes, uint8_t fill)
{
    std::vector<uint8_t> d(16 + pixelBytes, fill);
    const uint32_t header[4] = {kImageMagicRaw, w, h, formatWord};
    std::memcpy(d.data(), header, 16);
    return d;
}

TEST_F(TexturesTest, MipLevelsAverageRoundingDown)
{
    // 1 x 8: pairs along the long side. Red channel values, expected per level
    // worked out by hand: (10+21)>>1 = 15, (33+40)>>1 = 36, ...
    const uint8_t reds[8] = {10, 21, 33, 40, 255, 0, 7, 8};
    // Blue is 1 throughout and alpha alternates 255 and 0, so every averaged pair gives alpha (255
    // + 0) >> 1 = 127. Green is 255 minus red, so level 1's greens are (245 + 234) >> 1 = 239,
    // (222 + 215) >> 1 = 218 and so on.
    std::vector<uint8_t> column(8 * 4);
    for (int i = 0; i < 8; i++) {
        column[i * 4 + 0] = reds[i];
        column[i * 4 + 1] = uint8_t(255 - reds[i]);
        column[i * 4 + 2] = 1;
        column[i * 4 + 3] = uint8_t(i % 2 == 0 ? 255 : 0);
    }
    // Mode 1 gives every texture a chain; the pixels are copied in before the first bind, and the
    // upload, mips included, happens at GR_Texture_SetStage.
    SetMipMode(1);
    PlatformTexture* tall = PlatformTexture_Create(1, 8, 0, 0, 6);
    std::memcpy(tall->pixels, column.data(), column.size());
    GR_Texture_SetStage(0, tall);
    ASSERT_NE(tall->flags & PTF_HasMips, 0u);
    struct Level {
        int w, h;
        std::vector<int> reds, greens, alphas;
    };
    // Each level is averaged from the rounded level above it, not from level 0: level 2's first
    // red is (15 + 36) >> 1 = 25, whereas the four level-0 reds average to (10 + 21 + 33 + 40) >>
    // 2 = 26.
    const Level levels[] = {
        {1, 4, {15, 36, 127, 7}, {239, 218, 127, 247}, {127, 127, 127, 127}},
        {1, 2, {25, 67}, {228, 187}, {127, 127}},
        {1, 1, {46}, {207}, {127}},
    };
    for (int l = 0; l < 3; l++) {
        int w = 0, h = 0;
        const std::vector<uint8_t> got = ReadLevel(tall, l + 1, &w, &h);
        ASSERT_EQ(w, levels[l].w) << "level " << l + 1;
        ASSERT_EQ(h, levels[l].h) << "level " << l + 1;
        for (int p = 0; p < w * h; p++) {
            EXPECT_EQ(got[p * 4 + 0], levels[l].reds[p]) << "level " << l + 1 << " pixel " << p;
            EXPECT_EQ(got[p * 4 + 1], levels[l].greens[p]) << "level " << l + 1 << " pixel " << p;
            EXPECT_EQ(got[p * 4 + 2], 1);
            EXPECT_EQ(got[p * 4 + 3], levels[l].alphas[p]);
        }
    }

    // 5 x 3: 2 x 2 blocks at (0,0) and (2,0) give 2 x 1; then one pair.
    std::vector<uint8_t> odd(5 * 3 * 4, 0);
    // The red of pixel i (row i / 5, column i % 5) is i * 10 + 3; the other channels stay 0.
    for (int i = 0; i < 15; i++)
        odd[i * 4] = uint8_t(i * 10 + 3);
    PlatformTexture* wide = PlatformTexture_Create(5, 3, 0, 0, 6);
    std::memcpy(wide->pixels, odd.data(), odd.size());
    GR_Texture_SetStage(0, wide);
    int w = 0, h = 0;
    std::vector<uint8_t> l1 = ReadLevel(wide, 1, &w, &h);
    // 5 / 2 = 2 and 3 / 2 = 1, so the fifth column and the third row take no part.
    ASSERT_EQ(w, 2);
    ASSERT_EQ(h, 1);
    // (3 + 13 + 53 + 63) >> 2 = 33; (23 + 33 + 73 + 83) >> 2 = 53.
    EXPECT_EQ(l1[0], 33);
    EXPECT_EQ(l1[4], 53);
    std::vector<uint8_t> l2 = ReadLevel(wide, 2, &w, &h);
    ASSERT_EQ(w, 1);
    ASSERT_EQ(h, 1);
    // Level 2 pairs level 1's two pixels along its only side: (33 + 53) >> 1 = 43.
    EXPECT_EQ(l2[0], 43);
    PlatformTexture_Free(tall);
    PlatformTexture_Free(wide);
    SetMipMode(0);
}

TEST_F(TexturesTest, RawFormatOneUploads4444WithoutMipmaps)
{
    // Two pixels a row, 2 x 2, each word 0xF80F: R=0xF, G=0x8, B=0x0, A=0xF.
    std::vector<uint8_t> data = RawImage(2, 2, 1, 8, 0);
    for (int i = 0; i < 4; i++) {
        // Low byte first, so each of the four pixels reads as the little-endian word 0xF80F.
        data[16 + i * 2] = 0x0F;
        data[16 + i * 2 + 1] = 0xF8;
    }
    TextureInfo info{};
    PlatformTexture* tex = PlatformTexture_CreateFromData(data.data(), data.size(), &info, 6, true);
    EXPECT_EQ(info.width, 2);
    EXPECT_EQ(info.height, 2);
    EXPECT_EQ(info.bitsPerPixel, 16);
    // Format 11 and 16 bits a pixel are known from the header alone, before any upload.
    EXPECT_EQ(info.format, 11);
    // Mip mode 1 is on, yet this texture must come up without a chain and without
    // PTF_Level0FromPixels.
    SetMipMode(1);
    GR_Texture_SetStage(0, tex);
    ASSERT_GE(tex->glTexture, 0);
    EXPECT_EQ(tex->format, 11);
    EXPECT_EQ(tex->flags & (PTF_HasMips | PTF_Level0FromPixels), 0u);
    const std::vector<uint8_t> px = ReadLevel(tex, 0);
    ASSERT_EQ(px.size(), 16u);
    // Each 4-bit channel is widened to 8 bits: 0xF gives 255 and 0x8 gives 136, the nibble times
    // 17.
    EXPECT_EQ((Rgba{px[0], px[1], px[2], px[3]}), (Rgba{255, 136, 0, 255}));
    PlatformTexture_Free(tex);
    SetMipMode(0);
}

TEST_F(TexturesTest, RawDataShorterThanItsHeaderIsRefused)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    };
    // RGBA8 at 4 x 4 needs 64 pixel bytes and gets 63; 4444 needs 32 and gets 31. Sides of
    // 0xFFFFFFFF make w * h * 4 larger than 64 bits hold, with no pixel bytes at all. The
    // zero-width case has 64 bytes yet is expected to print the same message.
    const Case cases[] = {
        {"RGBA8 one byte short", RawImage(4, 4, 0, 4 * 4 * 4 - 1, 9)},
        {"4444 one byte short", RawImage(4, 4, 1, 4 * 4 * 2 - 1, 9)},
        {"header only, huge sides", RawImage(0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0)},
        {"zero width", RawImage(0, 4, 0, 64, 0)},
    };
    for (const Case& c : cases) {
        PlatformTexture* tex = PlatformTexture_CreateFromData(c.data.data(), c.data.size(), nullptr, 6, true);
        EXPECT_EQ(tex->width, 0) << c.name;
        // Capture starts only now because the message is printed at the bind, where the upload is
        // tried; glTexture then stays negative.
        CaptureStdout capture;
        GR_Texture_SetStage(0, tex);
        const std::string printed = capture.Finish();
        EXPECT_LT(tex->glTexture, 0) << c.name;
        EXPECT_NE(printed.find("shorter than its header"), std::string::npos) << c.name << ": " << printed;
        PlatformTexture_Free(tex);
    }
}

TEST_F(TexturesTest, MipmapModesDecideWhichTexturesGetMips)
{
    const uint32_t px[4] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFFFFFFFF};
    PlatformTexture* page = PlatformTexture_Create(2, 2, 0, 0, 6);
    std::memcpy(page->pixels, px, sizeof px);
    PlatformTexture* asking = PlatformTexture_Create(2, 2, 0, 0, 6);
    std::memcpy(asking->pixels, px, sizeof px);
    asking->flags |= PTF_PageWantsMips;

    // Mode 2 mips only textures that set PTF_PageWantsMips, so of the two identical textures only
    // asking gets a chain.
    SetMipMode(2);
    GR_Texture_SetStage(0, page);
    GR_Texture_SetStage(0, asking);
    EXPECT_EQ(page->flags & PTF_HasMips, 0u) << "mode 2 skips a page that did not ask";
    EXPECT_NE(asking->flags & PTF_HasMips, 0u);

    SetMipMode(1);
    GR_Texture_SetStage(0, page);
    EXPECT_NE(page->flags & PTF_HasMips, 0u) << "mode 1 re-uploads it at its next bind";
    int w = 0, h = 0;
    const std::vector<uint8_t> l1 = ReadLevel(page, 1, &w, &h);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);

    SetMipMode(0);
    // asking got its chain under mode 2; binding it again under mode 0 must leave it without one.
    GR_Texture_SetStage(0, asking);
    EXPECT_EQ(asking->flags & PTF_HasMips, 0u) << "mode 0 drops the chain";
    PlatformTexture_Free(page);
    PlatformTexture_Free(asking);
}

TEST_F(TexturesTest, BindingOneTextureTwiceCountsOneBind)
{
    const uint32_t px[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    PlatformTexture* a = PlatformTexture_CreateFromPixels(px, 2, 2);
    PlatformTexture* b = PlatformTexture_CreateFromPixels(px, 2, 2);
    // b is bound first so that a's first bind is a real change; before is read only after that.
    GR_Texture_SetStage(0, b);
    const int before = g_TextureBindCount;
    GR_Texture_SetStage(0, a);
    GR_Texture_SetStage(0, a);
    EXPECT_EQ(g_TextureBindCount - before, 1);
    GR_Texture_SetStage(0, b);
    EXPECT_EQ(g_TextureBindCount - before, 2);
    PlatformTexture_Free(a);
    PlatformTexture_Free(b);
}

TEST_F(TexturesTest, PngPagesDecodeEveryColourTypeToRgba)
{
    // 3 x 3 keeps RGB rows off 4-byte multiples.
    struct Case {
        const char* name;
        uint32_t format;
        int channels;
        std::vector<uint8_t> sample;  // the first pixel as stored
        Rgba expected;
    };
    // At 3 x 3 the RGB rows are 9 bytes and the gray-alpha rows 6, neither a multiple of 4. The
    // 16-bit sample's words are 0xFFFF and 0, which give 255 and 0 whichever byte order they are
    // read in; gray spreads to R, G and B.
    const Case cases[] = {
        {"RGB, odd width", PNG_FORMAT_RGB, 3, {200, 100, 50}, {200, 100, 50, 255}},
        {"gray", PNG_FORMAT_GRAY, 1, {77}, {77, 77, 77, 255}},
        {"gray with alpha", PNG_FORMAT_GA, 2, {90, 128}, {90, 90, 90, 128}},
        {"RGBA", PNG_FORMAT_RGBA, 4, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"16-bit RGBA", PNG_FORMAT_LINEAR_RGB_ALPHA, 8, {0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}, {255, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        // Nine copies of the sample; then the first byte of the last pixel is zeroed (the first
        // two for 16-bit samples, the whole red word), so that pixel's red reads back 0.
        std::vector<uint8_t> pixels(size_t(9) * c.channels, 0);
        for (int p = 0; p < 9; p++)
            std::memcpy(pixels.data() + p * c.channels, c.sample.data(), size_t(c.channels));
        // The last pixel differs so a skewed row would show.
        std::memset(pixels.data() + size_t(8) * c.channels, 0, c.channels == 8 ? 2 : 1);
        const std::vector<uint8_t> png = EncodePng(pixels, 3, 3, c.format);
        TextureInfo info{};
        // The PNG is decoded at the bind; info already holds the sides from the file's header.
        PlatformTexture* tex = PlatformTexture_CreateFromData(png.data(), png.size(), &info, 6, true);
        EXPECT_EQ(info.width, 3) << c.name;
        EXPECT_EQ(info.height, 3) << c.name;
        GR_Texture_SetStage(0, tex);
        ASSERT_GE(tex->glTexture, 0) << c.name;
        const std::vector<uint8_t> got = ReadLevel(tex, 0);
        ASSERT_EQ(got.size(), 36u) << c.name;
        for (int p = 0; p < 8; p++)
            EXPECT_EQ((Rgba{got[p * 4], got[p * 4 + 1], got[p * 4 + 2], got[p * 4 + 3]}), c.expected)
                << c.name << " pixel " << p;
        // The last pixel's red must be 0; a row read with the wrong stride would put other bytes
        // there.
        EXPECT_EQ(got[8 * 4], 0) << c.name;
        PlatformTexture_Free(tex);
    }
}

TEST_F(TexturesTest, BrokenPngsFailWithoutATexture)
{
    std::vector<uint8_t> png = EncodePng(std::vector<uint8_t>(16 * 16 * 4, 7), 16, 16, PNG_FORMAT_RGBA);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> corrupt = png;
    // Leaves the 8-byte signature, the 25-byte header chunk after it and the final 12 bytes alone
    // and flips the bytes between, so the image data is spoiled while the file still starts like a
    // PNG.
    for (size_t i = 40; i < corrupt.size() - 12; i++)
        corrupt[i] ^= 0x5A;
    const Case cases[] = {
        {"truncated", std::vector<uint8_t>(png.begin(), png.begin() + long(png.size() / 2))},
        {"corrupt image data", corrupt},
        {"signature only", std::vector<uint8_t>(png.begin(), png.begin() + 8)},
    };
    for (const Case& c : cases) {
        // Creation does not fail for these; the error is printed by the decode at the bind, which
        // leaves glTexture negative.
        PlatformTexture* tex = PlatformTexture_CreateFromData(c.data.data(), c.data.size(), nullptr, 6, true);
        CaptureStdout capture;
        GR_Texture_SetStage(0, tex);
        const std::string printed = capture.Finish();
        EXPECT_LT(tex->glTexture, 0) << c.name;
        EXPECT_NE(printed.find("LoadTextureFromPNG :: a PNG error occured"), std::string::npos) << c.name;
        PlatformTexture_Free(tex);
    }
    // QOI pages report their size from the header; a packed page whose
    // stream does not unpack fails with its own message, a plain one uploads.
    struct QoiCase {
        const char* name;
        uint8_t magic0;
        bool uploads;
    };
    // The two headers differ only in their first two bytes; both report 5 x 3 into info at
    // creation, and only the one with magic0 0x32 is expected to print the QOIF error at the bind
    // and stay without a GL texture.
    for (const QoiCase c : {QoiCase{"packed", 0x32, false}, QoiCase{"plain", 0x66, true}}) {
        const uint8_t qoi[16] = {c.magic0, c.magic0 == 0x32 ? uint8_t(0x7A) : uint8_t(0x69), 0x6F, 0x71, 5, 0, 3, 0,
                                 16, 0, 0, 0, 0x42, 0x5A, 0x68, 0x39};
        TextureInfo info{};
        PlatformTexture* tex = PlatformTexture_CreateFromData(qoi, sizeof qoi, &info, 6, true);
        EXPECT_EQ(info.width, 5) << c.name;
        EXPECT_EQ(info.height, 3) << c.name;
        CaptureStdout capture;
        GR_Texture_SetStage(0, tex);
        EXPECT_EQ(capture.Finish().find("LoadTextureFromQOIF :: a QOIF error occured") == std::string::npos,
                  c.uploads)
            << c.name;
        EXPECT_EQ(tex->glTexture >= 0, c.uploads) << c.name;
        PlatformTexture_Free(tex);
    }
}

TEST_F(TexturesTest, PngRowsMipWithTightlyPackedOddWidths)
{
    // 5 x 4 RGB rows (15 bytes each): level 0 must come back unskewed.
    std::vector<uint8_t> rgb(5 * 4 * 3);
    for (size_t i = 0; i < rgb.size(); i++)
        rgb[i] = uint8_t(i * 3);
    std::vector<uint8_t> expect = rgb;
    // A zero-sized texture is filled by GL_CreatePNGTexture itself, not by a bind; the arguments
    // are colour type 2, width 5, height 4, a stride of 15 bytes and bit depth 8, as the printed
    // line shows.
    PlatformTexture* tex = PlatformTexture_Create(0, 0, 0, 0, 6);
    CaptureStdout capture;
    GL_CreatePNGTexture(tex, 2, 5, 4, 15, 8, rgb.data());
    EXPECT_NE(capture.Finish().find("width=5, height=4, stride=15 bit_depth=8, color_type=2"), std::string::npos);
    int w = 0, h = 0;
    const std::vector<uint8_t> l0 = ReadLevel(tex, 0, &w, &h);
    ASSERT_EQ(w, 5);
    // Only R, G and B are compared, each pixel 3 bytes wide in the source and 4 in the read-back.
    for (int p = 0; p < 20; p++)
        for (int c = 0; c < 3; c++)
            ASSERT_EQ(l0[p * 4 + c], expect[p * 3 + c]) << "pixel " << p;
    // The chain stops at the first level with a side below 4: 5 x 4, 2 x 2.
    ReadLevel(tex, 1, &w, &h);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    PlatformTexture_Free(tex);
}

TEST_F(TexturesTest, ReadBackOrdersAndRefusedSizes)
{
    // Texture read-back is GL order: the first row given is row 0.
    const uint32_t px[4] = {RGBA(255, 0, 0, 255), RGBA(0, 255, 0, 255), RGBA(0, 0, 255, 255), RGBA(9, 9, 9, 9)};
    PlatformTexture* tex = PlatformTexture_CreateFromPixels(px, 2, 2);
    // The returned block belongs to the caller, who frees it with KILN_FREE; it matches px byte
    // for byte because row 0 comes back first.
    uint8_t* back = PlatformTexture_ReadTexture(tex);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::memcmp(back, px, sizeof px), 0);
    KILN_FREE(back);
    PlatformTexture_Free(tex);

    // Window read-back is top row first: clear, then a red strip on top.
    GR_Device_Clear(RGBA(0, 0, 0, 255), 0, 1, 1.0f);
    SetWindowView();
    Quad16(0, 0, float(kWidth), 1, RGBA(255, 0, 0, 255));
    GR_Batch_Flush();
    // One column, two rows: rows[0] is the red of the top row (the strip) and rows[4] the red of
    // the row below, which stays black.
    uint8_t* rows = GR_Core_ReadBackBuffer(0, 0, 1, 2);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows[0], 255);
    EXPECT_EQ(rows[4], 0);
    KILN_FREE(rows);

    // Zero width and negative height are refused; 70000 x 70000 x 4 is about 19.6 billion bytes,
    // and INT32_MAX x 2 overflows a 32-bit int.
    const int sizes[][2] = {{0, 5}, {5, -1}, {70000, 70000}, {INT32_MAX, 2}};
    for (const auto& s : sizes)
        EXPECT_EQ(GR_Core_ReadBackBuffer(0, 0, s[0], s[1]), nullptr) << s[0] << " x " << s[1];
}

TEST_F(TexturesTest, PageReadAtTextureScaleTwoComesFromItsData)
{
    std::vector<uint8_t> rgba(8 * 4 * 4);
    for (size_t i = 0; i < rgba.size(); i++)
        rgba[i] = uint8_t(i);
    const std::vector<uint8_t> png = EncodePng(rgba, 8, 4, PNG_FORMAT_RGBA);
    PlatformTexture* tex = PlatformTexture_CreateFromData(png.data(), png.size(), nullptr, 6, true);
    GR_Texture_SetStage(0, tex);
    ASSERT_GE(tex->glTexture, 0);
    // At scale 2 the read is answered from the decoded data at the full 8 x 4; the scale is reset
    // before the ASSERT so a failure cannot leave it set.
    g_TextureScale = 2;
    uint8_t* all = PlatformTexture_ReadPixels(tex, 0, 0, 8, 4);
    g_TextureScale = 1;
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(std::memcmp(all, rgba.data(), rgba.size()), 0);
    KILN_FREE(all);
    // At scale 1 the GL copy answers, row y first; a part of it likewise.
    uint8_t* part = PlatformTexture_ReadPixels(tex, 2, 1, 3, 2);
    ASSERT_NE(part, nullptr);
    for (int r = 0; r < 2; r++)
        EXPECT_EQ(std::memcmp(part + r * 12, rgba.data() + ((1 + r) * 8 + 2) * 4, 12), 0) << "row " << r;
    KILN_FREE(part);
    // A rectangle outside the image data is refused.
    PlatformTexture_ReleaseGL(tex);
    EXPECT_EQ(PlatformTexture_ReadPixels(tex, 6, 0, 4, 1), nullptr);
    PlatformTexture_Free(tex);
}

// The texture scale halves decoded pages once per factor of two while the
// sides allow; each halved pixel is the rounded-down 2 x 2 average.
TEST(TextureScaleTest, HalvingFollowsTheScaleAndTheSides)
{
    struct Case {
        int w, h, scale;
        int outW, outH;
    };
    // 8 x 4 at 16 would halve four times but stops at 2 x 1 once the height is 1; 4 x 4 at 8 stops
    // at 1 x 1; 8 x 1 and 1 x 8 have a side of 1 and stay; 5 x 3 at 2 becomes 2 x 1.
    const Case cases[] = {
        {8, 4, 1, 8, 4}, {8, 4, 2, 4, 2}, {8, 4, 4, 2, 1}, {8, 4, 16, 2, 1},  // height 1 ends it
        {5, 3, 2, 2, 1}, {4, 4, 8, 1, 1}, {8, 1, 2, 8, 1}, {1, 8, 2, 1, 8},   // no room to halve
        {6, 6, 3, 3, 3},  // 3 is below 4: one step
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> px(size_t(c.w) * c.h * 4);
        for (size_t i = 0; i < px.size(); i++)
            px[i] = uint8_t(i * 37 + 11);
        const std::vector<uint8_t> source = px;
        int w = c.w, h = c.h;
        Image_HalveForScale(px.data(), &w, &h, c.scale);
        EXPECT_EQ(w, c.outW) << c.w << "x" << c.h << " at " << c.scale;
        EXPECT_EQ(h, c.outH) << c.w << "x" << c.h << " at " << c.scale;
        // Picks the one-halving cases: 8 x 4 at 2 and 6 x 6 at 3 by the width test, plus 5 x 3 at
        // 2, whose width 5 is not twice 2.
        if (c.outW * 2 == c.w || (c.w == 5 && c.scale == 2)) {
            // One step: compare with the average of the 2 x 2 block at the
            // fixed-point sample position.
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    for (int k = 0; k < 4; k++) {
                        // The step is the source side over the result side in 16.16 fixed point:
                        // for 5 to 2 it is (5 << 16) / 2 = 163840, so x = 1 samples column 163840
                        // >> 16 = 2, as in the 5 x 3 mip test; for 8 to 4 the step is exactly 2.
                        const int sx = int((uint64_t(x) * ((uint64_t(c.w) << 16) / uint64_t(w))) >> 16);
                        const int sy = int((uint64_t(y) * ((uint64_t(c.h) << 16) / uint64_t(h))) >> 16);
                        auto at = [&](int xx, int yy) { return int(source[(size_t(yy) * c.w + xx) * 4 + k]); };
                        const int want = (at(sx, sy) + at(sx + 1, sy) + at(sx, sy + 1) + at(sx + 1, sy + 1)) >> 2;
                        ASSERT_EQ(int(px[(size_t(y) * w + x) * 4 + k]), want) << x << "," << y << " channel " << k;
                    }
        }
    }
}

TEST_F(TexturesTest, PagesUploadHalvedAtTextureScaleTwoUnlessExcluded)
{
    std::vector<uint8_t> rgba(8 * 4 * 4);
    for (size_t i = 0; i < rgba.size(); i++)
        rgba[i] = uint8_t(i * 5);
    const std::vector<uint8_t> png = EncodePng(rgba, 8, 4, PNG_FORMAT_RGBA);
    // Scale 2 holds across both creations and both binds; the last argument false keeps fixed at
    // full size.
    g_TextureScale = 2;
    PlatformTexture* scaled = PlatformTexture_CreateFromData(png.data(), png.size(), nullptr, 6, true);
    PlatformTexture* fixed = PlatformTexture_CreateFromData(png.data(), png.size(), nullptr, 6, false);
    GR_Texture_SetStage(0, scaled);
    GR_Texture_SetStage(0, fixed);
    int w = 0, h = 0;
    std::vector<uint8_t> level = ReadLevel(scaled, 0, &w, &h);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 2);
    std::vector<uint8_t> expected = rgba;
    int ew = 8, eh = 4;
    // The expected level is the helper's own halving of the same pixels, 8 x 4 to 4 x 2.
    Image_HalveForScale(expected.data(), &ew, &eh, 2);
    EXPECT_EQ(std::memcmp(level.data(), expected.data(), level.size()), 0);
    level = ReadLevel(fixed, 0, &w, &h);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 4);
    // The read-back still answers at full size, from the page's data.
    uint8_t* all = PlatformTexture_ReadPixels(scaled, 0, 0, 8, 4);
    g_TextureScale = 1;
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(std::memcmp(all, rgba.data(), rgba.size()), 0);
    KILN_FREE(all);
    PlatformTexture_Free(scaled);
    PlatformTexture_Free(fixed);
}

TEST(ImageDecoderJobTest, DecodesOnAWorkerAndCompletes)
{
    std::vector<uint8_t> rgba(4 * 2 * 4, 0);
    rgba[0] = 11;
    const std::vector<uint8_t> png = EncodePng(rgba, 4, 2, PNG_FORMAT_RGBA);
    // Three workers; the decode jobs run on them and call complete from there.
    JobManager jobs;
    JobManager_Init(&jobs);
    Jobs_Init(&jobs, 3);
    Jobs_Start(&jobs);
    struct Result {
        std::atomic<int> done{0};
        bool ok = false;
        int w = 0, h = 0, first = -1;
    } ok, bad;
    // The callback takes the decoded pixels and frees them; done is stored last, after the other
    // fields.
    auto complete = [](void* user, bool success, uint8_t* pixels, int w, int h) {
        auto* r = static_cast<Result*>(user);
        r->ok = success;
        r->w = w;
        r->h = h;
        if (pixels != nullptr)
            r->first = pixels[0];
        KILN_FREE(pixels);
        r->done.store(1);
    };
    Image_DecodeJob(&jobs, png.data(), png.size(), complete, &ok);
    // Only the first 20 bytes of the PNG, so this job must complete with success false.
    Image_DecodeJob(&jobs, png.data(), 20, complete, &bad);
    // Polls for at most about 2 seconds, 1 ms at a time, until both jobs have completed; the
    // manager is destroyed before the results are read.
    for (int i = 0; i < 2000 && (ok.done.load() == 0 || bad.done.load() == 0); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    JobManager_Destroy(&jobs);
    ASSERT_EQ(ok.done.load(), 1);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.w, 4);
    EXPECT_EQ(ok.h, 2);
    EXPECT_EQ(ok.first, 11);
    ASSERT_EQ(bad.done.load(), 1);
    EXPECT_FALSE(bad.ok);
}

}  // namespace
