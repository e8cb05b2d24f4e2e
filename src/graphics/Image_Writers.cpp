// PNG writing through libpng. The bytes are collected in memory and written
// with the save area's confined writer, which opens the name component by
// component below the save directory (no ".." part, no absolute name, no
// link followed) and makes the missing directories.
//
// A libpng error jumps back to the stage that was running; each stage has
// its own message on the console. The last two carry no line feed, as the
// runner has always printed them.
#include "graphics/Image_Writers.h"

#include <png.h>

#include <csetjmp>

#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"

namespace {

struct PngBytes {
    uint8_t* data;
    size_t size;
    size_t capacity;
};

void AppendBytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<PngBytes*>(png_get_io_ptr(png));
    if (length > out->capacity - out->size) {
        size_t capacity = out->capacity < 4096 ? 4096 : out->capacity;
        while (length > capacity - out->size)
            capacity *= 2;
        out->data = static_cast<uint8_t*>(KILN_REALLOC(out->data, capacity));
        out->capacity = capacity;
    }
    for (size_t i = 0; i < length; i++)
        out->data[out->size + i] = data[i];
    out->size += length;
}

void NoFlush(png_structp) {}

// libpng's own handlers would print to standard error: errors only jump.
void JumpOnError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void IgnoreWarning(png_structp, png_const_charp) {}

// The stages in order, each with its message.
enum WriteStage { kInitIo, kHeader, kRows, kEnd };
const char* const kStageMessages[] = {
    "[write_png_file] Error during init_io\n",
    "[write_png_file] Error during writing header\n",
    "[write_png_file] Error during writing bytes",
    "[write_png_file] Error during end of write",
};

// Encodes into out; false (the stage's message printed) on a libpng error.
// Kept apart from objects with destructors: errors return by longjmp.
bool EncodePng(PngBytes* out, const uint8_t* pixels, int width, int height)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, JumpOnError, IgnoreWarning);
    if (png == nullptr) {
        g_pConsole->Output("[write_png_file] png_create_write_struct failed\n");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        g_pConsole->Output("[write_png_file] png_create_info_struct failed\n");
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    png_bytep* volatile rows = nullptr;
    volatile int stage = kInitIo;
    if (setjmp(png_jmpbuf(png))) {
        g_pConsole->Output("%s", kStageMessages[stage]);
        png_destroy_write_struct(&png, &info);
        KILN_FREE(rows);
        return false;
    }
    png_set_write_fn(png, out, AppendBytes, NoFlush);

    stage = kHeader;
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);

    stage = kRows;
    rows = static_cast<png_bytep*>(KILN_ALLOC(sizeof(png_bytep) * size_t(height), false));
    for (int r = 0; r < height; ++r)
        rows[r] = const_cast<png_bytep>(pixels + size_t(r) * size_t(width) * 4);
    png_write_image(png, rows);

    stage = kEnd;
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    KILN_FREE(rows);
    return true;
}

}  // namespace

bool write_png_file(const char* name, const uint8_t* pixels, int width, int height)
{
    if (name == nullptr || name[0] == '\0' || pixels == nullptr)
        return false;
    PngBytes bytes{nullptr, 0, 0};
    const bool ok = EncodePng(&bytes, pixels, width, height) &&
                    SaveArea_WriteFileConfined(name, bytes.data, int64_t(bytes.size));
    KILN_FREE(bytes.data);
    return ok;
}
