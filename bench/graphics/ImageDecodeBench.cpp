// The image decoders on a 1024 x 1024 picture (smooth gradients with noise,
// a quarter of it transparent), each against a reference doing the same work:
//
// kiln:png_decode   PNG_LoadPixels       ref: libpng's simplified reader
//                                            (png_image_finish_read to RGBA)
// kiln:jpeg_decode  ReadJPEG             ref: libjpeg-turbo straight to
//                                            JCS_EXT_RGBA rows
// kiln:qoi_decode   DecodeQOI (plain)    ref: libpng decoding the same pixels
// kiln:qoi2z        DecodeQOI (packed)   ref: the bare bzip2 unpacking of the
//                                            same stream
// The QOI images come from the game builder's encoder. Each case frees what
// it decoded inside the timed loop.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>

#include <bzlib.h>
#include <jpeglib.h>
#include <png.h>

#include <vector>

#include "GameBuilder_Format.h"
#include "foundation/MemoryManager.h"
#include "graphics/Image_Decoders.h"

namespace {

// Each image is 1024 x 1024 RGBA, which is 4,194,304 bytes of raw pixels.
constexpr int kSide = 1024;

// Every encoded form is produced from rgba, so all decoders work on the same picture.
struct Images {
    std::vector<uint8_t> rgba, png, jpeg, qoi, qoi2z;
};

std::vector<uint8_t> Picture()
{
    std::vector<uint8_t> px(size_t(kSide) * kSide * 4);
    uint32_t seed = 12345;
    for (int y = 0; y < kSide; y++)
        for (int x = 0; x < kSide; x++) {
            // The seed advances once per pixel; its bits 16 and 17 add 0 to 3 to red, which is the
            // noise on top of the gradients.
            seed = seed * 1103515245u + 12345u;
            uint8_t* p = &px[(size_t(y) * kSide + x) * 4];
            p[0] = uint8_t(x / 4 + ((seed >> 16) & 3));
            p[1] = uint8_t(y / 4);
            p[2] = uint8_t((x + y) / 8);
            // The top-left quarter, where x and y are both under 512, has alpha 0; the rest has
            // alpha 255.
            p[3] = x < kSide / 2 && y < kSide / 2 ? 0 : 255;
        }
    return px;
}

std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& rgba)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With out set to null, jpeg_mem_dest lets the library allocate the output buffer; its pointer
    // and size are valid after jpeg_finish_compress, and the buffer is released with free below.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = kSide;
    c.image_height = kSide;
    c.input_components = 4;
    // JCS_EXT_RGBA lets the RGBA rows be fed in directly with four components per pixel; the
    // fourth byte does not go into the JPEG.
    c.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // libjpeg's row type is non-const, so the const_cast is needed; the encoder only reads the
        // row.
        JSAMPROW row = const_cast<JSAMPROW>(&rgba[size_t(c.next_scanline) * kSide * 4]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> bytes(out, out + size);
    free(out);
    return bytes;
}

const Images& GetImages()
{
    // Built on the first call only, so encoding is never timed; the object is never freed and
    // lives until the process exits.
    static Images* images = [] {
        auto* m = new Images();
        m->rgba = Picture();
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = kSide;
        image.height = kSide;
        image.format = PNG_FORMAT_RGBA;
        png_alloc_size_t size = 0;
        // A call with a null buffer only reports the size the PNG needs.
        png_image_write_to_memory(&image, nullptr, &size, 0, m->rgba.data(), 0, nullptr);
        m->png.resize(size);
        png_image_write_to_memory(&image, m->png.data(), &size, 0, m->rgba.data(), 0, nullptr);
        // The second call writes the image and sets size to the bytes actually written, so the
        // vector is trimmed to that length.
        m->png.resize(size);
        m->jpeg = EncodeJpeg(m->rgba);
        m->qoi = GameTextures_EncodeQoi(kSide, kSide, m->rgba);
        GameTextures_PackQoi(m->qoi, m->qoi2z);
        return m;
    }();
    return *images;
}

void KilnPng(benchmark::State& state)
{
    const Images& m = GetImages();
    for (auto _ : state) {
        uint8_t* px = nullptr;
        int w = 0, h = 0;
        if (!PNG_LoadPixels(m.png.data(), m.png.size(), &px, &w, &h))
            state.SkipWithError("the PNG did not decode");
        KILN_FREE(px);
    }
}

uint8_t* LibpngDecode(const std::vector<uint8_t>& png)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&image, png.data(), png.size());
    // The format is set after the header is read, so finish_read converts to RGBA whatever the
    // file stores.
    image.format = PNG_FORMAT_RGBA;
    auto* px = static_cast<uint8_t*>(KILN_ALLOC(PNG_IMAGE_SIZE(image), false));
    // A row stride of 0 means the rows are packed tightly, at width times 4 bytes each.
    png_image_finish_read(&image, nullptr, px, 0, nullptr);
    return px;
}

void RefPng(benchmark::State& state)
{
    const Images& m = GetImages();
    for (auto _ : state)
        KILN_FREE(LibpngDecode(m.png));
}

void KilnJpeg(benchmark::State& state)
{
    const Images& m = GetImages();
    for (auto _ : state) {
        int w = 0, h = 0;
        uint8_t* px = ReadJPEG(m.jpeg.data(), m.jpeg.size(), &w, &h);
        if (px == nullptr)
            state.SkipWithError("the JPEG did not decode");
        KILN_FREE(px);
    }
}

void RefJpeg(benchmark::State& state)
{
    const Images& m = GetImages();
    for (auto _ : state) {
        jpeg_decompress_struct d;
        jpeg_error_mgr err;
        d.err = jpeg_std_error(&err);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, m.jpeg.data(), m.jpeg.size());
        jpeg_read_header(&d, TRUE);
        // The output colour space has to be set between reading the header and starting
        // decompression, so the scanlines come out as RGBA.
        d.out_color_space = JCS_EXT_RGBA;
        jpeg_start_decompress(&d);
        auto* px = static_cast<uint8_t*>(KILN_ALLOC(size_t(d.output_width) * d.output_height * 4, true));
        while (d.output_scanline < d.output_height) {
            JSAMPROW row = px + size_t(d.output_scanline) * d.output_width * 4;
            jpeg_read_scanlines(&d, &row, 1);
        }
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        KILN_FREE(px);
    }
}

void KilnQoi(benchmark::State& state, const std::vector<uint8_t>& data)
{
    for (auto _ : state) {
        int w = 0, h = 0;
        uint8_t* px = DecodeQOI(data.data(), data.size(), &w, &h);
        if (px == nullptr)
            state.SkipWithError("the QOI image did not decode");
        KILN_FREE(px);
    }
}

void KilnQoiPlain(benchmark::State& state)
{
    KilnQoi(state, GetImages().qoi);
}

void KilnQoiPacked(benchmark::State& state)
{
    KilnQoi(state, GetImages().qoi2z);
}

void RefBzip2(benchmark::State& state)
{
    const Images& m = GetImages();
    for (auto _ : state) {
        // The output is sized to the plain QOI stream, which is what unpacking should produce;
        // size is passed in as the capacity and comes back as the length written.
        auto* out = static_cast<char*>(KILN_ALLOC(m.qoi.size(), false));
        unsigned int size = unsigned(m.qoi.size());
        // Unpacking starts 12 bytes into the packed stream; the small flag is 1, so bzip2 uses its
        // lower-memory decoding mode, and verbosity is 0.
        BZ2_bzBuffToBuffDecompress(out, &size, const_cast<char*>(reinterpret_cast<const char*>(m.qoi2z.data() + 12)),
                                   unsigned(m.qoi2z.size() - 12), 1, 0);
        KILN_FREE(out);
    }
}

}  // namespace

BENCHMARK(KilnPng)->Name("kiln:png_decode")->Unit(benchmark::kMillisecond);
BENCHMARK(RefPng)->Name("ref:png_decode")->Unit(benchmark::kMillisecond);
BENCHMARK(KilnJpeg)->Name("kiln:jpeg_decode")->Unit(benchmark::kMillisecond);
BENCHMARK(RefJpeg)->Name("ref:jpeg_decode")->Unit(benchmark::kMillisecond);
BENCHMARK(KilnQoiPlain)->Name("kiln:qoi_decode")->Unit(benchmark::kMillisecond);
// The QOI reference reuses RefPng: libpng decoding the same picture from its PNG form.
BENCHMARK(RefPng)->Name("ref:qoi_decode")->Unit(benchmark::kMillisecond);
BENCHMARK(KilnQoiPacked)->Name("kiln:qoi2z")->Unit(benchmark::kMillisecond);
BENCHMARK(RefBzip2)->Name("ref:qoi2z")->Unit(benchmark::kMillisecond);
