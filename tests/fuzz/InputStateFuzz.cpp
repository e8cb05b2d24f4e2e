// Fuzz target of the outside bytes the input and window units read: the
// virtual keys' block of a saved game, and the PNG files of the icon and the
// splash, and the texture decoders. Any bytes must give a clean refusal or a sound result, never a
// read or write outside the buffers; a refused block leaves the keys as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "graphics/Image_Decoders.h"
#include "graphics/TexturesM.h"
#include "shell/IO_Main.h"
#include "shell/Image_PNGStandIn.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    IO_Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IO_VirtualKeysReset();
    IO_VirtualKeyAdd(1, 2, 3, 4, 65);
    IOMemoryBuffer block(data, size);
    if (!IO_LoadState(&block)) {
        if (g_IOState.virtualKeys[0].keyCode != 65 || g_IOState.virtualKeys[0].flags != 1)
            abort();
    }
    for (int i = 0; i < kIOVirtualKeySlots; ++i)
        if (g_IOState.virtualKeys[i].index != i)
            abort();

    uint8_t* pixels = nullptr;
    int w = 0, h = 0;
    if (Image_DecodePNG(data, size, &pixels, &w, &h)) {
        // Every byte of the result is readable.
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < size_t(w) * size_t(h) * 4; ++i)
            sum = uint8_t(sum + pixels[i]);
        KILN_FREE(pixels);
    }

    // The texture decoders: header sizes, PNG through libpng, and a texture
    // over the bytes read back from them ("RAW " headers are checked there).
    int hw = 0, hh = 0;
    Image_HeaderSize(data, size, &hw, &hh);
    pixels = nullptr;
    if (Image_DecodeRGBA(data, size, &pixels, &w, &h)) {
        if (w <= 0 || h <= 0 || w > kImageMaxSide || h > kImageMaxSide)
            abort();
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < size_t(w) * size_t(h) * 4; ++i)
            sum = uint8_t(sum + pixels[i]);
        // Halving for the texture scale (the scale taken from the data)
        // stays inside the decoded block and shrinks within it.
        const int ow = w, oh = h;
        Image_HalveForScale(pixels, &w, &h, 1 << (data[0] % 5));
        if (w < 1 || h < 1 || w > ow || h > oh)
            abort();
        KILN_FREE(pixels);
    }
    TextureInfo info{};
    PlatformTexture* tex = PlatformTexture_CreateFromData(data, size, &info, 6, true);
    if (info.width > 0 && info.height > 0 && int64_t(info.width) * info.height <= 1 << 20)
        KILN_FREE(PlatformTexture_ReadPixels(tex, 0, 0, info.width, info.height));
    PlatformTexture_Free(tex);
    return 0;
}
