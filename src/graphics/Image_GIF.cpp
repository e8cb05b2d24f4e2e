// GIF through giflib 5: the first frame only, as RGBA on the logical screen.
// Records are walked up to the first image (later frames are never decoded);
// the frame sits at its offset on the screen, clipped to it, and the rest of
// the screen stays (0, 0, 0, 0). The transparent index comes from the
// graphics-control blocks before that image, the last qualifying one winning.
// The frame's own colour table beats the global one; with neither every pixel
// stays zero. The read cursor belongs to one decode.
#include <gif_lib.h>

#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "graphics/Image_Decoders.h"

namespace {

struct GifSource {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int GifRead(GifFileType* gif, GifByteType* out, int length)
{
    auto* src = static_cast<GifSource*>(gif->UserData);
    if (length < 0 || size_t(length) > src->size - src->pos)
        return 0;
    std::memcpy(out, src->data + src->pos, size_t(length));
    src->pos += size_t(length);
    return length;
}

// Reads the first image's rows into the screen; false on a giflib error or
// an image beyond the limits.
bool ReadFirstFrame(GifFileType* gif, uint8_t* screen, int sw, int sh)
{
    int transparent = -1;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR)
            return false;
        if (type == TERMINATE_RECORD_TYPE)
            return false;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR)
                return false;
            if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] == 4 && (ext[1] & 1) != 0)
                transparent = ext[4];
            while (ext != nullptr)
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR)
                    return false;
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE)
            continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR)
            return false;
        const GifImageDesc& d = gif->Image;
        if (!Image_SizeAllowed(uint64_t(d.Width), uint64_t(d.Height)))
            return false;
        const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
        auto* line = static_cast<GifPixelType*>(KILN_ALLOC(size_t(d.Width), false));
        // Interlaced rows arrive in four passes: every 8th from 0, every 8th
        // from 4, every 4th from 2, every 2nd from 1.
        static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        const int passes = d.Interlace ? 4 : 1;
        bool ok = true;
        for (int pass = 0; pass < passes && ok; pass++) {
            const int step = d.Interlace ? kStep[pass] : 1;
            for (int y = d.Interlace ? kStart[pass] : 0; y < d.Height && ok; y += step) {
                if (DGifGetLine(gif, line, d.Width) == GIF_ERROR) {
                    ok = false;
                    break;
                }
                const int sy = d.Top + y;
                if (map == nullptr || sy < 0 || sy >= sh)
                    continue;
                uint8_t* out = screen + size_t(sy) * size_t(sw) * 4;
                for (int x = 0; x < d.Width; x++) {
                    const int sx = d.Left + x;
                    if (sx >= sw)
                        break;
                    const int index = line[x];
                    uint8_t* px = out + size_t(sx) * 4;
                    if (index < map->ColorCount) {
                        px[0] = map->Colors[index].Red;
                        px[1] = map->Colors[index].Green;
                        px[2] = map->Colors[index].Blue;
                    }
                    px[3] = index == transparent ? 0 : 255;
                }
            }
        }
        KILN_FREE(line);
        return ok;
    }
}

}  // namespace

uint8_t* ReadGIF(const uint8_t* data, size_t size, int* width, int* height)
{
    *width = *height = -1;
    if (data == nullptr || size == 0)
        return nullptr;
    GifSource src{data, size, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&src, GifRead, &error);
    if (gif == nullptr)
        return nullptr;
    const int sw = gif->SWidth, sh = gif->SHeight;
    uint8_t* pixels = nullptr;
    if (Image_SizeAllowed(uint64_t(sw), uint64_t(sh))) {
        pixels = static_cast<uint8_t*>(KILN_ALLOC(size_t(sw) * size_t(sh) * 4, true));
        if (!ReadFirstFrame(gif, pixels, sw, sh)) {
            KILN_FREE(pixels);
            pixels = nullptr;
        }
    }
    DGifCloseFile(gif, &error);
    if (pixels == nullptr) {
        g_pConsole->Output("ReadGIF :: a GIF error occured\n");
        return nullptr;
    }
    *width = sw;
    *height = sh;
    return pixels;
}
