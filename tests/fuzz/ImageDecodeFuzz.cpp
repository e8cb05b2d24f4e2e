// Fuzz target of the image decoders: any bytes through the PNG, plain and
// packed QOI, JPEG and GIF readers, the texture-page and image-file
// dispatchers, the texture scale's halving, the bitmap passes over what
// decodes, the bytes as a bitmap block and a platform texture over them. Every decode must refuse cleanly or give a whole image within the
// limits, never a read or write outside a block, and leave no block behind.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "graphics/Graphics_Bitmap.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Image_Decoders.h"
#include "graphics/TexturesM.h"

namespace {

// The bitmap passes over a decoded image: a loader frame, both conversions
// with the clean-up passes chosen by the data, resize, bounds, the alpha
// transfer and the way back to a TBitmap.
void BitmapPasses(const uint8_t* pixels, int w, int h, uint8_t choice)
{
    BitmapLoader* loader = BitmapLoader_NewFromPixels(pixels, w, h);
    IBitmap* frame = loader->GetFrame(0);
    CBitmap32* b = CBitmap32::CreateFromBitmapChoice(frame, choice & 1, choice & 2, choice & 4);
    CBitmap32* region = CBitmap32::CreateRegion(b, choice % 3, choice % 5, w / 2, h / 2);
    b->SetAlphaFromBitmap(region);
    region->Resize(1 + choice % 7, 1 + choice % 11);
    KILN_FREE(b->GetOpaqueBounds());
    TBitmap* back = b->ToTBitmap();
    TBitmap copy;
    copy.Assign(back);
    delete back;
    delete region;
    delete b;
    delete frame;
    delete loader;
}

// Reads every byte of a result and frees it.
void Consume(uint8_t* pixels, int w, int h)
{
    if (pixels == nullptr) {
        if (w != -1 || h != -1)
            abort();
        return;
    }
    if (w <= 0 || h <= 0 || w > kImageMaxSide || h > kImageMaxSide)
        abort();
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < size_t(w) * size_t(h) * 4; ++i)
        sum = uint8_t(sum + pixels[i]);
    KILN_FREE(pixels);
}

// The pixel count a header claims, looked up crudely for each kind (a JPEG's
// first frame marker); 0 when none is found. Inputs claiming a large image
// only go through the header readers: clearing a block of a quarter of a
// gigabyte per input would leave the fuzzer little time for anything else,
// and the limits themselves are checked by the decoder tests.
uint64_t ClaimedPixels(const uint8_t* d, size_t n)
{
    auto be16 = [&](size_t at) { return uint64_t(d[at]) << 8 | d[at + 1]; };
    auto le16 = [&](size_t at) { return uint64_t(d[at + 1]) << 8 | d[at]; };
    uint64_t most = 0;
    if (n >= 24)
        most = std::max(most, (uint64_t(be16(16)) << 16 | be16(18)) * (uint64_t(be16(20)) << 16 | be16(22)));
    if (n >= 10)
        most = std::max(most, std::max(le16(4) * le16(6), le16(6) * le16(8)));
    for (size_t i = 0; i + 9 < n; i++)
        if (d[i] == 0xFF && d[i + 1] >= 0xC0 && d[i + 1] <= 0xCF && d[i + 1] != 0xC4 && d[i + 1] != 0xC8 &&
            d[i + 1] != 0xCC)
            most = std::max(most, be16(i + 5) * be16(i + 7));
    for (size_t i = 0; i + 9 < n; i++)
        if (d[i] == 0x2C)
            most = std::max(most, le16(i + 5) * le16(i + 7));
    return most;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int w = 0, h = 0;
    PNG_GetSize(data, size, &w, &h);
    QOI_GetSize(data, size, &w, &h);
    Image_HeaderSize(data, size, &w, &h);
    if (ClaimedPixels(data, size) > (1u << 20))
        return 0;
    uint8_t* pixels = nullptr;
    PNG_LoadPixels(data, size, &pixels, &w, &h);
    Consume(pixels, w, h);
    Consume(DecodeQOI(data, size, &w, &h), w, h);
    Consume(ReadJPEG(data, size, &w, &h), w, h);
    Consume(ReadGIF(data, size, &w, &h), w, h);

    pixels = nullptr;
    if (Image_DecodeFile(data, size, &pixels, &w, &h)) {
        BitmapPasses(pixels, w, h, data[size - 1]);
        Consume(pixels, w, h);
    }
    pixels = nullptr;
    if (Image_DecodeRGBA(data, size, &pixels, &w, &h)) {
        // Halving for the texture scale (taken from the data) stays inside
        // the decoded block and shrinks within it.
        const int ow = w, oh = h;
        Image_HalveForScale(pixels, &w, &h, 1 << (data[0] % 5));
        if (w < 1 || h < 1 || w > ow || h > oh)
            abort();
        Consume(pixels, w, h);
    }
    // The data as a bitmap block of its own: its header is read safely.
    if (size > 0) {
        auto* block = static_cast<uint8_t*>(KILN_ALLOC(size, false));
        std::memcpy(block, data, size);
        TBitmap attached;
        attached.AttachBlock(block, int(size < 0x7FFFFFFF ? size : 0x7FFFFFFF));
        TBitmap copy;
        copy.Assign(&attached);
        CBitmap32* b = CBitmap32::CreateFromBitmap(&copy, true, true);
        delete b;
    }
    TextureInfo info{};
    PlatformTexture* tex = PlatformTexture_CreateFromData(data, size, &info, 6, true);
    if (info.width > 0 && info.height > 0 && int64_t(info.width) * info.height <= 1 << 20)
        KILN_FREE(PlatformTexture_ReadPixels(tex, 0, 0, info.width, info.height));
    PlatformTexture_Free(tex);
    return 0;
}
