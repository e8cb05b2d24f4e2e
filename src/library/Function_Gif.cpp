// The GIF built-ins: animated GIF files recorded from surfaces. gif_open
// starts an encoder whose bytes go into a grow buffer; each gif_add_surface
// appends a frame (fixed 3-3-2 palette, or a NeuQuant palette of its own)
// that loops for ever with its own delay; gif_save writes the file into the
// save area (a relative name, no "..", no symbolic link out, whatever the
// sandbox option says) and gif_save_buffer hands the buffer to the script.
#include <gif_lib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "containers/Buffer_Table.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/Image_Decoders.h"
#include "graphics/TexturesM.h"
#include "library/Function_Game.h"
#include "library/Gif_Quantize.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"

namespace {

struct GifEncoder {
    GifFileType* file = nullptr;
    int32_t buffer = -1;
    int32_t width = 0, height = 0;
    uint8_t background = 0;
};

// The open encoders by handle; an empty slot is reused first, and the
// table doubles when full. Encoders left open are freed at registration (a
// new game) and at exit.
struct GifTable {
    std::vector<std::unique_ptr<GifEncoder>> slots;

    // The buffer may be gone already (game end frees every buffer): the
    // closing bytes go nowhere.
    static void Close(GifEncoder* e)
    {
        if (e->file != nullptr) {
            e->file->UserData = reinterpret_cast<void*>(intptr_t(-1));
            EGifCloseFile(e->file, nullptr);
        }
        e->file = nullptr;
    }
    void FreeAll()
    {
        for (auto& slot : slots)
            if (slot != nullptr)
                Close(slot.get());
        slots.clear();
    }
    ~GifTable() { FreeAll(); }
};
GifTable g_Gifs;

GifEncoder* EncoderOf(int32_t handle)
{
    return handle >= 0 && size_t(handle) < g_Gifs.slots.size() ? g_Gifs.slots[size_t(handle)].get() : nullptr;
}

// Every byte is taken, so that giflib always reaches the end of a file and
// frees its records; bytes a full buffer refuses are lost (the file is cut).
int WriteToBuffer(GifFileType* file, const GifByteType* bytes, int count)
{
    const int32_t buffer = int32_t(reinterpret_cast<intptr_t>(file->UserData));
    if (buffer >= 0)
        WriteBufferBytes(buffer, bytes, count);
    return count;
}

ColorMapObject* MapOf(const uint8_t palette[256 * 3])
{
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = GifColorType{palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]};
    return GifMakeMapObject(256, colours);
}

ColorMapObject* FixedMap()
{
    uint8_t palette[256 * 3];
    Gif_FixedPalette(palette);
    return MapOf(palette);
}

void F_gif_open(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, -1.0);
    if (argc < 2) {
        RaiseRuntimeError("gif_open: must specify dimensions for gif");
        return;
    }
    const int32_t width = GetArgInt32(args, 0), height = GetArgInt32(args, 1);
    // A GIF screen is 16 bits a side, and a frame's raster must fit the
    // image limit.
    if (width < 1 || width > 65535 || height < 1 || height > 65535 ||
        uint64_t(width) * uint64_t(height) * 4 > kImageMaxBytes)
        return;
    size_t slot = 0;
    while (slot < g_Gifs.slots.size() && g_Gifs.slots[slot] != nullptr)
        ++slot;
    if (slot == g_Gifs.slots.size())
        g_Gifs.slots.resize(slot == 0 ? 1 : slot * 2);
    const int32_t buffer = CreateBuffer(16384, 1, 1);
    if (buffer < 0)
        return;
    int error = 0;
    GifFileType* file = EGifOpen(reinterpret_cast<void*>(intptr_t(buffer)), WriteToBuffer, &error);
    if (file == nullptr) {
        FreeBuffer(buffer);
        return;
    }
    auto encoder = std::make_unique<GifEncoder>();
    encoder->file = file;
    encoder->buffer = buffer;
    encoder->width = width;
    encoder->height = height;
    if (argc > 2) {
        const uint32_t colour = GetArgUInt32(args, 2);
        encoder->background = Gif_FixedIndex(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
    }
    file->SWidth = width;
    file->SHeight = height;
    file->SColorResolution = 8;
    file->SBackGroundColor = encoder->background;
    file->SColorMap = FixedMap();
    g_Gifs.slots[slot] = std::move(encoder);
    SetResultReal(result, double(slot));
}

// The loop block and the frame's delay, in that order after the loop's
// application block.
bool AddFrameExtensions(SavedImage* frame, int delay)
{
    static const GifByteType kApplication[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    static const GifByteType kLoop[] = {1, 0, 0};
    GraphicsControlBlock control{};
    control.DisposalMode = DISPOSAL_UNSPECIFIED;
    control.UserInputFlag = false;
    control.DelayTime = delay;
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType controlBytes[4];
    const size_t controlLength = EGifGCBToExtension(&control, controlBytes);
    return GifAddExtensionBlock(&frame->ExtensionBlockCount, &frame->ExtensionBlocks, APPLICATION_EXT_FUNC_CODE,
                                sizeof kApplication, const_cast<GifByteType*>(kApplication)) == GIF_OK &&
           GifAddExtensionBlock(&frame->ExtensionBlockCount, &frame->ExtensionBlocks, CONTINUE_EXT_FUNC_CODE,
                                sizeof kLoop, const_cast<GifByteType*>(kLoop)) == GIF_OK &&
           GifAddExtensionBlock(&frame->ExtensionBlockCount, &frame->ExtensionBlocks, GRAPHICS_EXT_FUNC_CODE,
                                unsigned(controlLength), controlBytes) == GIF_OK;
}

// The surface's pixels as 32-bit words (red in the low byte), top row
// first; empty when they cannot be read.
std::vector<uint32_t> SurfacePixels(int32_t surface, int32_t* width, int32_t* height)
{
    std::vector<uint32_t> out;
    *width = GR_Surface_GetWidth(surface);
    *height = GR_Surface_GetHeight(surface);
    if (!GR_Device_IsReady() || *width <= 0 || *height <= 0 || !Image_SizeAllowed(uint64_t(*width), uint64_t(*height)))
        return out;
    GR_Batch_Flush();
    PlatformTexture* texture = GR_Texture_GetPlatformTexture(GR_Surface_GetTexture(surface));
    if (texture == nullptr || texture->width < *width || texture->height < *height)
        return out;
    uint8_t* bytes = PlatformTexture_ReadPixelsFromTarget(texture, 0, 0, *width, *height);
    if (bytes == nullptr)
        return out;
    out.resize(size_t(*width) * size_t(*height));
    std::memcpy(out.data(), bytes, out.size() * 4);
    KILN_FREE(bytes);
    return out;
}

void F_gif_add_surface(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, -1.0);
    GifEncoder* encoder = EncoderOf(GetArgInt32(args, 0));
    const int32_t surface = GetArgInt32(args, 1), delay = GetArgInt32(args, 2);
    const int32_t xOffset = argc >= 5 ? GetArgInt32(args, 3) : 0, yOffset = argc >= 5 ? GetArgInt32(args, 4) : 0;
    const bool neuQuant = argc >= 6 ? GetArgInt32(args, 5) != 0 : true;
    if (encoder == nullptr || !GR_Surface_Exists(surface))
        return;
    const int32_t w = encoder->width, h = encoder->height;
    const size_t count = size_t(w) * size_t(h);
    if (neuQuant && count <= 502) {
        RaiseRuntimeError("Gif too small");
        return;
    }
    int32_t sw = 0, sh = 0;
    const std::vector<uint32_t> source = SurfacePixels(surface, &sw, &sh);
    SetResultReal(result, 0.0);
    if (source.empty())
        return;

    std::unique_ptr<GifByteType, decltype(&free)> raster(static_cast<GifByteType*>(malloc(count)), free);
    if (raster == nullptr)
        return;
    std::memset(raster.get(), encoder->background, count);
    // The frame's pixel (x, y) is the surface's (x + x offset, y + y offset).
    auto sourceAt = [&](int32_t x, int32_t y, uint32_t* pixel) {
        const int64_t sx = int64_t(x) + xOffset, sy = int64_t(y) + yOffset;
        if (sx < 0 || sy < 0 || sx >= sw || sy >= sh)
            return false;
        *pixel = source[size_t(sy) * size_t(sw) + size_t(sx)];
        return true;
    };
    ColorMapObject* map = nullptr;
    if (neuQuant) {
        std::vector<uint32_t> pixels(count, 0);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                sourceAt(x, y, &pixels[size_t(y) * size_t(w) + size_t(x)]);
        uint8_t palette[256 * 3];
        Gif_NeuQuant(pixels.data(), int64_t(count), palette, raster.get());
        map = MapOf(palette);
    } else {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                uint32_t p = 0;
                if (sourceAt(x, y, &p))
                    raster.get()[size_t(y) * size_t(w) + size_t(x)] =
                        Gif_FixedIndex(p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF);
            }
        map = FixedMap();
    }
    SavedImage frame{};
    frame.ImageDesc.Left = 0;
    frame.ImageDesc.Top = 0;
    frame.ImageDesc.Width = w;
    frame.ImageDesc.Height = h;
    frame.ImageDesc.Interlace = false;
    frame.ImageDesc.ColorMap = map;
    frame.RasterBits = raster.get();
    if (map != nullptr && AddFrameExtensions(&frame, delay)) {
        // giflib's copy of a frame keeps neither the count of its extension
        // blocks nor copies of their bytes: the blocks are copied without
        // them and then handed over whole (the file frees them).
        ExtensionBlock* blocks = frame.ExtensionBlocks;
        const int blockCount = frame.ExtensionBlockCount;
        frame.ExtensionBlocks = nullptr;
        frame.ExtensionBlockCount = 0;
        if (SavedImage* saved = GifMakeSavedImage(encoder->file, &frame)) {
            saved->ExtensionBlocks = blocks;
            saved->ExtensionBlockCount = blockCount;
        } else {
            frame.ExtensionBlocks = blocks;
            frame.ExtensionBlockCount = blockCount;
        }
    }
    GifFreeExtensions(&frame.ExtensionBlockCount, &frame.ExtensionBlocks);
    GifFreeMapObject(map);
}

// Writes the whole file into the encoder's buffer and empties the slot;
// the buffer's handle, or -1 for a bad handle.
int32_t Finish(int32_t handle)
{
    GifEncoder* encoder = EncoderOf(handle);
    if (encoder == nullptr)
        return -1;
    const int32_t buffer = encoder->buffer;
    // EGifSpew closes the file: the writer never refuses a byte.
    EGifSpew(encoder->file);
    encoder->file = nullptr;
    g_Gifs.slots[size_t(handle)].reset();
    return buffer;
}

void F_gif_save(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const int32_t buffer = Finish(GetArgInt32(args, 0));
    SetResultReal(result, buffer < 0 ? -1.0 : 0.0);
    if (buffer < 0)
        return;
    const IBuffer* b = GetBuffer(buffer);
    const char* name = GetArgString(args, 1);
    if (b != nullptr && name != nullptr)
        SaveArea_WriteFileConfined(name, b->m_pData, b->m_usedSize);
    FreeBuffer(buffer);
}

void F_gif_save_buffer(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, Finish(GetArgInt32(args, 0)));
}

} // namespace

void RegisterGifBuiltins()
{
    g_Gifs.FreeAll();
    RegisterBuiltin("gif_open", F_gif_open, -1);
    RegisterBuiltin("gif_add_surface", F_gif_add_surface, 3);
    RegisterBuiltin("gif_save", F_gif_save, 2);
    RegisterBuiltin("gif_save_buffer", F_gif_save_buffer, 1);
}
