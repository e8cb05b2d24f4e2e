// The image decoders against outside decoders: PNG variants made by Pillow,
// ImageMagick and by hand against Pillow's RGBA; QOI against an encoder in the
// test tree written from the format's chunk table (the packed form by the
// bzip2 tool); JPEG against djpeg and Pillow; GIF against Pillow's first
// frame. Then the hand-made edge cases, damaged files and the size limits.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/MemoryManager.h"
#include "foundation/Thread_Jobs.h"
#include "graphics/Image_Decoders.h"
#include "graphics/TexturesM.h"
#include "script/Code_Error.h"
#include "support/CaptureStdout.h"
#include "support/Subprocess.h"

namespace {

struct Fixture {
    std::string name;
    std::string file;
    std::string rgba;
    int w = 0, h = 0;
};

// The records image_fixtures.py writes for one kind.
std::vector<Fixture> Fixtures(const char* kind)
{
    const SubprocessResult r = RunSubprocess(std::string("/usr/bin/python3 ") + IMAGE_FIXTURES_PY + " " + kind);
    EXPECT_TRUE(r.ok) << r.error << " (scripts/setup installs python3-pil, libjpeg-turbo-progs, gifsicle, "
                                    "imagemagick and bzip2)";
    std::vector<Fixture> out;
    size_t at = 0;
    const std::string& s = r.output;
    while (at < s.size()) {
        Fixture f;
        const size_t nl = s.find('\n', at);
        const size_t nl2 = s.find('\n', nl + 1);
        if (nl == std::string::npos || nl2 == std::string::npos)
            break;
        f.name = s.substr(at, nl - at);
        size_t fileSize = 0, rgbaSize = 0;
        std::istringstream(s.substr(nl + 1, nl2 - nl - 1)) >> fileSize >> rgbaSize >> f.w >> f.h;
        f.file = s.substr(nl2 + 1, fileSize);
        f.rgba = s.substr(nl2 + 1 + fileSize, rgbaSize);
        at = nl2 + 1 + fileSize + rgbaSize;
        out.push_back(f);
    }
    EXPECT_FALSE(out.empty()) << kind;
    return out;
}

const uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Decodes with `decode` and frees the block; the pixels as a string.
template <typename Decode>
std::string Decoded(Decode decode, const std::string& file, int* w, int* h)
{
    uint8_t* px = decode(Bytes(file), file.size(), w, h);
    if (px == nullptr)
        return {};
    std::string out(reinterpret_cast<char*>(px), size_t(*w) * size_t(*h) * 4);
    KILN_FREE(px);
    return out;
}

uint8_t* DecodePngBlock(const uint8_t* d, size_t n, int* w, int* h)
{
    uint8_t* px = nullptr;
    return PNG_LoadPixels(d, n, &px, w, h) ? px : nullptr;
}
uint8_t* DecodeQoiBlock(const uint8_t* d, size_t n, int* w, int* h)
{
    return DecodeQOI(d, n, w, h);
}
uint8_t* DecodeJpegBlock(const uint8_t* d, size_t n, int* w, int* h)
{
    return ReadJPEG(d, n, w, h);
}
uint8_t* DecodeGifBlock(const uint8_t* d, size_t n, int* w, int* h)
{
    return ReadGIF(d, n, w, h);
}

// The first pixel where two RGBA strings differ by more than tol.
std::string FirstDifference(const std::string& got, const std::string& want, int w, int tol)
{
    if (got.size() != want.size())
        return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i++) {
        if (std::abs(int(uint8_t(got[i])) - int(uint8_t(want[i]))) > tol) {
            const size_t p = i / 4;
            return "pixel (" + std::to_string(p % size_t(w)) + ", " + std::to_string(p / size_t(w)) + ") channel " +
                   std::to_string(i % 4) + ": " + std::to_string(uint8_t(got[i])) + " against " +
                   std::to_string(uint8_t(want[i]));
        }
    }
    return "";
}

template <typename Decode>
void ExpectAllEqual(const char* kind, Decode decode, int tol = 0)
{
    for (const Fixture& f : Fixtures(kind)) {
        int w = 0, h = 0;
        const std::string got = Decoded(decode, f.file, &w, &h);
        ASSERT_FALSE(got.empty()) << f.name;
        EXPECT_EQ(w, f.w) << f.name;
        EXPECT_EQ(h, f.h) << f.name;
        EXPECT_EQ(FirstDifference(got, f.rgba, w, tol), "") << f.name;
    }
}

std::string Qoi(uint16_t w, uint16_t h, std::initializer_list<uint8_t> chunks, const char* magic = "fioq")
{
    std::string s(magic, 4);
    s += char(w & 0xFF);
    s += char(w >> 8);
    s += char(h & 0xFF);
    s += char(h >> 8);
    const uint32_t n = uint32_t(chunks.size());
    for (int i = 0; i < 4; i++)
        s += char(n >> (8 * i));
    for (uint8_t c : chunks)
        s += char(c);
    return s;
}

std::string Packed(const std::string& inner, uint16_t w, uint16_t h, uint32_t unpackedWord)
{
    const SubprocessResult bz = RunSubprocess("bzip2 -c", inner);
    EXPECT_TRUE(bz.ok) << bz.error;
    std::string s = Qoi(w, h, {}, "2zoq");
    for (int i = 0; i < 4; i++)
        s[8 + i] = char(unpackedWord >> (8 * i));
    return s + bz.output;
}

std::string Pixels(std::initializer_list<uint32_t> words)
{
    std::string s;
    for (uint32_t v : words)
        for (int i = 0; i < 4; i++)
            s += char(v >> (8 * (3 - i)));  // written as 0xRRGGBBAA
    return s;
}

// Counting a decode's bytes needs every block counted alone, as the build
// whose small blocks come from the system counts them (the sanitizer build);
// with pools, pages and kept blocks blur the count.
bool ExactCounts()
{
    return !MemoryManager_PoolingEnabled();
}

int64_t InUse()
{
    int64_t inUse = 0, freeBytes = 0, peak = 0;
    Debug_GetMemoryStats(&inUse, &freeBytes, &peak);
    return inUse;
}

int64_t Peak()
{
    int64_t inUse = 0, freeBytes = 0, peak = 0;
    Debug_GetMemoryStats(&inUse, &freeBytes, &peak);
    return peak;
}

}  // namespace

TEST(ImageDecodersTest, PngVariantsEqualPillow)
{
    ExpectAllEqual("png", DecodePngBlock);
}

TEST(ImageDecodersTest, QoiPlainAndPackedEqualTheTableEncoder)
{
    ExpectAllEqual("qoi", DecodeQoiBlock);
    // The texture path reads the same pixels back from a QOI page's data.
    for (const Fixture& f : Fixtures("qoi")) {
        if (f.name != "random_64x48_packed")
            continue;
        TextureInfo info{};
        PlatformTexture* t = PlatformTexture_CreateFromData(Bytes(f.file), f.file.size(), &info, 6, true);
        EXPECT_EQ(info.width, 64);
        EXPECT_EQ(info.height, 48);
        uint8_t* px = PlatformTexture_ReadPixels(t, 0, 0, 64, 48);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(px), f.rgba.size()), f.rgba);
        KILN_FREE(px);
        PlatformTexture_Free(t);
    }
}

TEST(ImageDecodersTest, QoiStreamEdgeCases)
{
    struct Case {
        const char* name;
        std::string data;
        int w, h;         // expected size; 0 when the decode fails
        std::string rgba;
    };
    // 64 x 48 in one long run: 14 bytes, within what a 1 x 1 outer header allows.
    const std::string inner = Qoi(64, 48, {0x60 | ((3072 - 33) >> 8), (3072 - 33) & 0xFF});
    std::string opaqueBlack;
    for (int i = 0; i < 64 * 48; i++)
        opaqueBlack += Pixels({0x000000FF});
    const Case cases[] = {
        {"one short run on 2 x 1", Qoi(2, 1, {0x41}), 2, 1, Pixels({0x000000FF, 0x000000FF})},
        {"a first index chunk reads the zero table", Qoi(2, 1, {0x3F, 0x40}), 2, 1, Pixels({0, 0})},
        {"a short stream leaves zeros", Qoi(3, 1, {0xFF, 1, 2, 3, 4}), 3, 1, Pixels({0x01020304, 0, 0})},
        {"a chunk cut short ends the stream", Qoi(2, 1, {0x40, 0xFF, 1, 2}), 2, 1, Pixels({0x000000FF, 0})},
        {"a long run stops at the last pixel", Qoi(2, 1, {0x7F, 0xFF}), 2, 1, Pixels({0x000000FF, 0x000000FF})},
        {"steps wrap and go through the table",
         Qoi(4, 1, {0xF8, 0x01, 0xAD, 0xEF, 0xFF, 0xFF, 0x00}), 4, 1,
         // R 1; then R -2, G -1, B +1 (0xAD); then R, G, B and A -1 (every
         // bit of the 5-bit fields set); then table entry 0, which no pixel
         // hashed to.
         Pixels({0x010000FF, 0xFFFF01FF, 0xFEFE00FE, 0})},
        {"a packed image whose inner header is larger than the outer", Packed(inner, 1, 1, 17), 64, 48,
         opaqueBlack},
        {"a packed stream that does not unpack", Qoi(1, 1, {'B', 'Z', 'h', '9', 0, 0, 0}, "2zoq"), 0, 0, ""},
        {"a packed size word past five bytes a pixel", Packed(Qoi(1, 1, {0x40}), 1, 1, 18), 0, 0, ""},
        {"a packed size word below the header", Packed(Qoi(1, 1, {0x40}), 1, 1, 11), 0, 0, ""},
        {"a packed image whose inner magic is wrong", Packed(Qoi(1, 1, {0x40}, "2zoq"), 1, 1, 13), 0, 0, ""},
        {"zero width", Qoi(0, 1, {0x40}), 0, 0, ""},
        {"shorter than the header", Qoi(1, 1, {}).substr(0, 11), 0, 0, ""},
        {"another magic", Qoi(1, 1, {0x40}, "qoif"), 0, 0, ""},
    };
    for (const Case& c : cases) {
        int w = 0, h = 0;
        // A decode gives back all it takes (counted before the text holding
        // the pixels is made: it is counted too).
        const int64_t before = InUse();
        Decoded(DecodeQoiBlock, c.data, &w, &h);
        if (ExactCounts()) {
            EXPECT_EQ(InUse(), before) << c.name;
        }
        const std::string got = Decoded(DecodeQoiBlock, c.data, &w, &h);
        if (c.w == 0) {
            EXPECT_TRUE(got.empty()) << c.name;
            EXPECT_EQ(w, -1) << c.name;
            continue;
        }
        EXPECT_EQ(w, c.w) << c.name;
        EXPECT_EQ(h, c.h) << c.name;
        EXPECT_EQ(got, c.rgba) << c.name;
    }
}

TEST(ImageDecodersTest, JpegEqualsDjpegAndPillow)
{
    for (const Fixture& f : Fixtures("jpeg")) {
        int w = 0, h = 0;
        const std::string got = Decoded(DecodeJpegBlock, f.file, &w, &h);
        ASSERT_FALSE(got.empty()) << f.name;
        EXPECT_EQ(w, f.w) << f.name;
        EXPECT_EQ(h, f.h) << f.name;
        // CMYK against Pillow's conversion (rounding apart); the rest exactly djpeg.
        EXPECT_EQ(FirstDifference(got, f.rgba, w, f.name == "cmyk" ? 1 : 0), "") << f.name;
        if (f.name == "grayscale") {
            for (size_t i = 0; i < got.size(); i += 4)
                ASSERT_TRUE(got[i] == got[i + 1] && got[i] == got[i + 2] && uint8_t(got[i + 3]) == 255) << i;
        }
    }
}

TEST(ImageDecodersTest, DamagedJpegsEndWithAMessage)
{
    std::string progressive, baseline;
    for (const Fixture& f : Fixtures("jpeg")) {
        if (f.name == "progressive")
            progressive = f.file;
        if (f.name == "baseline")
            baseline = f.file;
    }
    ASSERT_FALSE(progressive.empty());
    // Truncated anywhere: the decode ends (a fake end of image), whatever it yields.
    for (size_t cut : {size_t(2), size_t(20), progressive.size() / 3, progressive.size() - 3}) {
        int w = 0, h = 0;
        CaptureStdout capture;
        KILN_FREE(ReadJPEG(Bytes(progressive), cut, &w, &h));
        capture.Finish();
    }
    // The last scan repeated 600 times: the decoder stops counting at 500
    // instead of decoding every repeat.
    {
        const size_t lastScan = progressive.rfind("\xFF\xDA");
        const size_t end = progressive.rfind("\xFF\xD9");
        ASSERT_LT(lastScan, end);
        std::string many = progressive.substr(0, end);
        const std::string scan = progressive.substr(lastScan, end - lastScan);
        for (int i = 0; i < 600; i++)
            many += scan;
        many += "\xFF\xD9";
        int w = 0, h = 0;
        CaptureStdout capture;
        EXPECT_EQ(ReadJPEG(Bytes(many), many.size(), &w, &h), nullptr);
        EXPECT_EQ(capture.Finish(), "JPEG file has more than 500 scans\n");
    }
    // A start-of-frame with 0 components is refused by libjpeg: its message
    // is a console line and the decode fails.
    std::string bad = baseline;
    const size_t sof = bad.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    bad[sof + 9] = 0;
    int w = 0, h = 0;
    CaptureStdout capture;
    EXPECT_EQ(ReadJPEG(Bytes(bad), bad.size(), &w, &h), nullptr);
    const std::string printed = capture.Finish();
    EXPECT_EQ(printed, "Empty JPEG image (DNL not supported)\n");
    EXPECT_EQ(w, -1);
    // Inside a built-in the same message goes to the script error raiser,
    // after the decoder is gone (here, with no game running, it is reported
    // rather than thrown); the caller goes on.
    {
        CaptureStdout quiet;
        EXPECT_EQ(ReadJPEG(Bytes(bad), bad.size(), &w, &h, true), nullptr);
        quiet.Finish();
    }
    // The report ends the (absent) game; later tests in this process report too.
    g_GameEnding = false;
    ASSERT_NE(g_pLastError, nullptr);
    EXPECT_NE(std::string(RefString_Text(g_pLastError)).find("Empty JPEG image (DNL not supported)"),
              std::string::npos);
    // The next decode is unharmed.
    KILN_FREE(ReadJPEG(Bytes(baseline), baseline.size(), &w, &h));
    EXPECT_GT(w, 0);
}

TEST(ImageDecodersTest, GifFirstFrameEqualsPillow)
{
    for (const Fixture& f : Fixtures("gif")) {
        int w = 0, h = 0;
        const std::string got = Decoded(DecodeGifBlock, f.file, &w, &h);
        ASSERT_FALSE(got.empty()) << f.name;
        EXPECT_EQ(w, f.w) << f.name;
        EXPECT_EQ(h, f.h) << f.name;
        EXPECT_EQ(FirstDifference(got, f.rgba, w, 0), "") << f.name;
        size_t transparent = 0;
        for (size_t i = 3; i < got.size(); i += 4)
            transparent += got[i] == 0 ? 1 : 0;
        if (f.name == "transparent" || f.name == "last_control_block") {
            EXPECT_GT(transparent, 0u) << f.name;
        }
        if (f.name == "plain" || f.name == "local_table") {
            EXPECT_EQ(transparent, 0u) << f.name;
        }
        // Damaged: cut anywhere, the reader refuses or yields whole pixels.
        for (size_t cut = 0; cut < f.file.size(); cut += 7) {
            CaptureStdout quiet;
            KILN_FREE(ReadGIF(Bytes(f.file), cut, &w, &h));
            quiet.Finish();
        }
    }
}

TEST(ImageDecodersTest, OversizedHeadersAreRefusedBeforeAnyLargeBlock)
{
    std::string jpeg;
    for (const Fixture& f : Fixtures("jpeg"))
        if (f.name == "baseline")
            jpeg = f.file;
    ASSERT_FALSE(jpeg.empty());
    const size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // Height and width of the frame: 60000 x 60000.
    jpeg[sof + 5] = char(60000 >> 8);
    jpeg[sof + 6] = char(60000 & 0xFF);
    jpeg[sof + 7] = char(60000 >> 8);
    jpeg[sof + 8] = char(60000 & 0xFF);

    auto pngWide = [](uint32_t w, uint32_t h) {
        std::string s("\x89PNG\r\n\x1a\n", 8);
        std::string ihdr("IHDR", 4);
        for (uint32_t v : {w, h})
            for (int i = 3; i >= 0; i--)
                ihdr += char(v >> (8 * i));
        ihdr += std::string("\x08\x06\x00\x00\x00", 5);
        s += std::string("\x00\x00\x00\x0D", 4) + ihdr;
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), uInt(ihdr.size()));
        for (int i = 3; i >= 0; i--)
            s += char(crc >> (8 * i));
        return s + std::string(64, '\0');
    };
    // Logical screen 65535 x 65535, a global table of 2, then an image of 1 x 1.
    std::string gifScreen("GIF89a\xFF\xFF\xFF\xFF\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF", 19);
    gifScreen += std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3B", 16);
    // Screen 1 x 1 with a frame of 65535 x 65535.
    std::string gifFrame("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF", 19);
    gifFrame += std::string("\x2C\x00\x00\x00\x00\xFF\xFF\xFF\xFF\x00\x02\x02\x44\x01\x00\x3B", 16);

    struct Case {
        const char* name;
        std::string data;
        uint8_t* (*decode)(const uint8_t*, size_t, int*, int*);
    };
    const Case cases[] = {
        {"QOI 65535 x 65535", Qoi(65535, 65535, {0x7F, 0xFF}), DecodeQoiBlock},
        {"QOI 16385 x 1", Qoi(16385, 1, {0x40}), DecodeQoiBlock},
        {"QOI 16384 x 16384 (over the byte limit)", Qoi(16384, 16384, {0x40}), DecodeQoiBlock},
        {"packed QOI 65535 x 65535", Packed(Qoi(1, 1, {0x40}), 65535, 65535, 13), DecodeQoiBlock},
        {"packed QOI, inner 65535 x 65535", Packed(Qoi(65535, 65535, {0x40}), 1, 1, 13), DecodeQoiBlock},
        {"PNG 16385 wide", pngWide(16385, 1), DecodePngBlock},
        {"PNG 16384 x 16384 (over the byte limit)", pngWide(16384, 16384), DecodePngBlock},
        {"JPEG 60000 x 60000", jpeg, DecodeJpegBlock},
        {"GIF screen 65535 x 65535", gifScreen, DecodeGifBlock},
        {"GIF frame 65535 x 65535", gifFrame, DecodeGifBlock},
    };
    for (const Case& c : cases) {
        int w = 0, h = 0;
        // A first refusal lets the pools make the pages its small blocks
        // need, so the second shows only what the refusal itself keeps.
        const int64_t firstInUse = InUse(), peak = Peak();
        {
            CaptureStdout warm;
            KILN_FREE(c.decode(Bytes(c.data), c.data.size(), &w, &h));
            warm.Finish();
        }
        const int64_t inUse = InUse();
        uint8_t* px = nullptr;
        {
            CaptureStdout quiet;  // its captured text is counted until it goes
            px = c.decode(Bytes(c.data), c.data.size(), &w, &h);
            quiet.Finish();
        }
        EXPECT_EQ(px, nullptr) << c.name;
        KILN_FREE(px);
        EXPECT_EQ(w, -1) << c.name;
        // No block near the refused size was ever made.
        EXPECT_TRUE(Peak() == peak || Peak() < firstInUse + (int64_t(16) << 20)) << c.name;
        if (ExactCounts()) {
            EXPECT_EQ(InUse(), inUse) << c.name;
        }
    }
}

TEST(ImageDecodersTest, DecodeJobsHalveForTheTextureScale)
{
    std::string png;
    {
        // A 256 x 128 PNG through zlib by hand: one filter byte per row.
        std::string raw;
        for (int y = 0; y < 128; y++) {
            raw += '\0';
            for (int x = 0; x < 256; x++)
                raw += std::string{char(x), char(y), char(x ^ y), char(255)};
        }
        uLongf n = compressBound(uLong(raw.size()));
        std::string z(n, '\0');
        compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
        z.resize(n);
        auto chunk = [](const std::string& tag, const std::string& body) {
            std::string s;
            for (int i = 3; i >= 0; i--)
                s += char(body.size() >> (8 * i));
            const std::string tb = tag + body;
            const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(tb.data()), uInt(tb.size()));
            s += tb;
            for (int i = 3; i >= 0; i--)
                s += char(crc >> (8 * i));
            return s;
        };
        png = std::string("\x89PNG\r\n\x1a\n", 8) +
              chunk("IHDR", std::string("\x00\x00\x01\x00\x00\x00\x00\x80\x08\x06\x00\x00\x00", 13)) +
              chunk("IDAT", z) + chunk("IEND", "");
    }
    struct Case {
        int scale, w, h;
    };
    for (const Case c : {Case{1, 256, 128}, Case{2, 128, 64}, Case{4, 64, 32}}) {
        struct Result {
            int w = 0, h = 0;
        } result;
        auto done = [](void* user, bool ok, uint8_t* px, int w, int h) {
            auto* r = static_cast<Result*>(user);
            r->w = ok ? w : -1;
            r->h = ok ? h : -1;
            KILN_FREE(px);
        };
        Image_DecodeJob(nullptr, Bytes(png), png.size(), done, &result, c.scale);
        EXPECT_EQ(result.w, c.w) << "scale " << c.scale;
        EXPECT_EQ(result.h, c.h) << "scale " << c.scale;
    }
}
