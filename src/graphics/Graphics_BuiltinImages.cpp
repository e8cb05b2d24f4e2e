/*
 * The image table starts with a count word and then one pair of 32-bit words, size and offset, per
 * image, each naming a byte range inside the table. BuiltinImage_Init checks every entry before
 * swapping in the new slot array, so a rejected table leaves the earlier state in place. Lookups
 * then answer by index, and s_first and s_end span all images for BuiltinImage_Contains.
 */
#include "graphics/Graphics_BuiltinImages.h"

#include <cstring>

#include "graphics/TexturesM.h"

namespace {

int s_count = 0;
// Per image: start and size inside the table.
struct Slot {
    const uint8_t* data;
    size_t size;
};
Slot* s_slots = nullptr;
const uint8_t* s_first = nullptr;
const uint8_t* s_end = nullptr;

int32_t Word(const uint8_t* p)
{
    int32_t v;
    // memcpy reads the word at any alignment, in native byte order.
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

bool BuiltinImage_Init(const uint8_t* table, size_t size)
{
    if (table == nullptr || size < 4)
        return false;
    const int32_t count = Word(table);
    // Example: 2 images need 2 * 8 + 4 = 20 bytes of header, so a 19-byte table is refused.
    if (count < 0 || uint64_t(count) * 8 + 4 > size)
        return false;
    auto* slots = new Slot[size_t(count) + 1];
    const uint8_t* first = table + size;
    const uint8_t* end = table;
    for (int32_t i = 0; i < count; i++) {
        const int32_t bytes = Word(table + 4 + 8 * i), offset = Word(table + 8 + 8 * i);
        // Each image must end inside the table; a size of 0 is accepted.
        if (bytes < 0 || offset < 0 || uint64_t(offset) + uint64_t(bytes) > size) {
            delete[] slots;
            return false;
        }
        slots[i] = {table + offset, size_t(bytes)};
        if (slots[i].data < first)
            first = slots[i].data;
        if (slots[i].data + bytes > end)
            end = slots[i].data + bytes;
    }
    delete[] s_slots;
    s_slots = slots;
    s_count = count;
    s_first = count > 0 ? first : nullptr;
    s_end = count > 0 ? end : nullptr;
    return true;
}

bool BuiltinImage_InitCompiled()
{
    return BuiltinImage_Init(g_BuiltinImageTable, g_BuiltinImageTableSize);
}

int BuiltinImage_Count()
{
    return s_count;
}

const uint8_t* BuiltinImage_GetData(int n)
{
    return n >= 0 && n < s_count ? s_slots[n].data : nullptr;
}

size_t BuiltinImage_GetSize(int n)
{
    return n >= 0 && n < s_count ? s_slots[n].size : 0;
}

PlatformTexture* BuiltinImage_CreateTexture(int n)
{
    const uint8_t* data = BuiltinImage_GetData(n);
    if (data == nullptr)
        return nullptr;
    return PlatformTexture_CreateFromData(data, BuiltinImage_GetSize(n), nullptr, 6, false, false);
}

bool BuiltinImage_Contains(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    // Half-open, from the lowest image start to the highest image end; gaps between images count
    // as inside.
    return s_first != nullptr && b >= s_first && b < s_end;
}

bool BuiltinImage_Glyph(int c, int* x, int* y, int* width, int* height)
{
    // Outside the glyph range the outputs are left unwritten.
    if (c < kBuiltinGlyphFirst || c > kBuiltinGlyphLast)
        return false;
    // Four bytes per glyph, x, y, width and height, each 0..255.
    const uint8_t* g = g_BuiltinGlyphTable + 4 * (c - kBuiltinGlyphFirst);
    *x = g[0];
    *y = g[1];
    *width = g[2];
    *height = g[3];
    return true;
}
