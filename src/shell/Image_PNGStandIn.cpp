/*
 * Reads whole files into memory-manager blocks and decodes PNG bytes into packed RGBA through
 * libpng's simplified read API. Both functions clear their outputs first, so on false the caller
 * sees null and zero.
 */
#include "shell/Image_PNGStandIn.h"

#include <png.h>

#include <cstdio>
#include <cstring>

#include "foundation/MemoryManager.h"

bool Image_DecodePNG(const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height)
{
    *pixels = nullptr;
    *width = *height = 0;
    if (data == nullptr || size == 0)
        return false;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // Reads only the header; the size check below runs before any pixel memory is allocated.
    if (!png_image_begin_read_from_memory(&image, data, size))
        return false;
    if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384) {
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    // A stride of 0 means packed rows: a 2 × 3 RGBA image needs 24 bytes.
    const size_t bytes = PNG_IMAGE_SIZE(image);
    auto* out = static_cast<uint8_t*>(KILN_ALLOC(bytes, false));
    // On failure both the pixel block and libpng's state are released.
    if (!png_image_finish_read(&image, nullptr, out, 0, nullptr)) {
        KILN_FREE(out);
        png_image_free(&image);
        return false;
    }
    *pixels = out;
    *width = int(image.width);
    *height = int(image.height);
    return true;
}

bool Image_ReadFile(const char* path, uint8_t** data, size_t* size)
{
    *data = nullptr;
    *size = 0;
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long length = ok ? std::ftell(f) : -1;
    // The length must be above zero, so an empty file also gives false.
    ok = ok && length > 0 && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        *data = static_cast<uint8_t*>(KILN_ALLOC(size_t(length), false));
        ok = std::fread(*data, 1, size_t(length), f) == size_t(length);
        if (!ok) {
            KILN_FREE(*data);
            *data = nullptr;
        } else {
            *size = size_t(length);
        }
    }
    std::fclose(f);
    return ok;
}
