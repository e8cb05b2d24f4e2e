// JPEG through libjpeg (interface 62) from a memory source of our own.
//
// libjpeg's fatal errors leave its C frames by longjmp to the decoder's own
// set-up point, never by a C++ exception: the decompressor is destroyed there
// and only then is the error reported (a console line, or a script runtime
// error when the caller runs inside a built-in). The source never reads past
// the data: at its end it supplies a fake end-of-image marker, so a truncated
// file ends instead of waiting for bytes. A progress monitor ends files with
// more scans than any encoder writes, and libjpeg's own memory is capped.
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "graphics/Image_Decoders.h"
#include "script/Code_Error.h"

namespace {

// Progressive files carry a few dozen scans; hundreds of near-empty scans
// only make the decoder spin.
constexpr int kJpegMaxScans = 500;

struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

struct JpegSource {
    jpeg_source_mgr pub;
};

const JOCTET kFakeEOI[2] = {0xFF, JPEG_EOI};

void ErrorExit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings (corrupt data the decoder can step over) are not printed.
void EmitMessage(j_common_ptr cinfo, int level)
{
    if (level < 0)
        cinfo->err->num_warnings++;
}

void Progress(j_common_ptr cinfo)
{
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (cinfo->is_decompressor && d->input_scan_number > kJpegMaxScans) {
        auto* err = reinterpret_cast<JpegError*>(cinfo->err);
        std::snprintf(err->message, sizeof err->message, "JPEG file has more than %d scans", kJpegMaxScans);
        std::longjmp(err->jump, 1);
    }
}

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr cinfo)
{
    cinfo->src->next_input_byte = kFakeEOI;
    cinfo->src->bytes_in_buffer = sizeof kFakeEOI;
    return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count)
{
    if (count <= 0)
        return;
    jpeg_source_mgr* src = cinfo->src;
    const size_t n = size_t(count) < src->bytes_in_buffer ? size_t(count) : src->bytes_in_buffer;
    src->next_input_byte += n;
    src->bytes_in_buffer -= n;
}

// CMYK as Adobe applications write it (the APP14 marker) is stored inverted.
inline uint8_t CmykChannel(unsigned c, unsigned k, bool inverted)
{
    if (!inverted) {
        c = 255 - c;
        k = 255 - k;
    }
    return uint8_t((c * k + 127) / 255);
}

// The decode proper; false with the message filled on any error. Kept apart
// from objects with destructors: libjpeg's errors return here by longjmp.
bool Decode(const uint8_t* data, size_t size, uint8_t** outPixels, int* outW, int* outH, JpegError* err)
{
    jpeg_decompress_struct cinfo;
    jpeg_progress_mgr progress;
    JpegSource source;
    uint8_t* volatile pixels = nullptr;
    uint8_t* volatile row = nullptr;
    cinfo.err = jpeg_std_error(&err->pub);
    err->pub.error_exit = ErrorExit;
    err->pub.emit_message = EmitMessage;
    err->message[0] = '\0';
    if (setjmp(err->jump)) {
        jpeg_destroy_decompress(&cinfo);
        KILN_FREE(pixels);
        KILN_FREE(row);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = long(2 * kImageMaxBytes);
    progress.progress_monitor = Progress;
    cinfo.progress = &progress;
    source.pub.init_source = InitSource;
    source.pub.fill_input_buffer = FillInputBuffer;
    source.pub.skip_input_data = SkipInputData;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = TermSource;
    source.pub.next_input_byte = data;
    source.pub.bytes_in_buffer = size;
    cinfo.src = &source.pub;
    int rc;
    do
        rc = jpeg_read_header(&cinfo, FALSE);
    while (rc == JPEG_HEADER_TABLES_ONLY);
    if (rc != JPEG_HEADER_OK) {
        std::snprintf(err->message, sizeof err->message, "JPEG file holds no image");
        std::longjmp(err->jump, 1);
    }
    if (!Image_SizeAllowed(cinfo.image_width, cinfo.image_height)) {
        std::snprintf(err->message, sizeof err->message, "JPEG image too large (%u x %u)", cinfo.image_width,
                      cinfo.image_height);
        std::longjmp(err->jump, 1);
    }
    const J_COLOR_SPACE in = cinfo.jpeg_color_space;
    const bool straight = in == JCS_GRAYSCALE || in == JCS_YCbCr || in == JCS_RGB;
    const bool cmyk = in == JCS_CMYK || in == JCS_YCCK;
    if (straight)
        cinfo.out_color_space = JCS_EXT_RGBA;
    else if (cmyk)
        cinfo.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&cinfo);
    const JDIMENSION w = cinfo.output_width, h = cinfo.output_height;
    const int comps = cinfo.output_components;
    if (!Image_SizeAllowed(w, h) || comps < 1 || comps > 4) {
        std::snprintf(err->message, sizeof err->message, "JPEG output not decodable");
        std::longjmp(err->jump, 1);
    }
    pixels = static_cast<uint8_t*>(KILN_ALLOC(size_t(w) * h * 4, true));
    if (!straight)
        row = static_cast<uint8_t*>(KILN_ALLOC(size_t(w) * size_t(comps), false));
    const bool inverted = cinfo.saw_Adobe_marker != 0;
    while (cinfo.output_scanline < h) {
        uint8_t* out = pixels + size_t(cinfo.output_scanline) * w * 4;
        JSAMPROW target = straight ? out : row;
        if (jpeg_read_scanlines(&cinfo, &target, 1) != 1)
            break;
        if (!cmyk)
            continue;
        const uint8_t* s = row;
        for (JDIMENSION x = 0; x < w; x++, s += 4, out += 4) {
            out[0] = CmykChannel(s[0], s[3], inverted);
            out[1] = CmykChannel(s[1], s[3], inverted);
            out[2] = CmykChannel(s[2], s[3], inverted);
            out[3] = 255;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    KILN_FREE(row);
    *outPixels = pixels;
    *outW = int(w);
    *outH = int(h);
    return true;
}

}  // namespace

uint8_t* ReadJPEG(const uint8_t* data, size_t size, int* width, int* height, bool raiseScriptError)
{
    *width = *height = -1;
    if (data == nullptr || size == 0)
        return nullptr;
    JpegError err;
    uint8_t* pixels = nullptr;
    if (Decode(data, size, &pixels, width, height, &err))
        return pixels;
    *width = *height = -1;
    g_pConsole->Output("%s\n", err.message);
    if (raiseScriptError)
        RaiseRuntimeErrorText(err.message);
    return nullptr;
}
