/*
 * Keeps the vertex formats scripts build, in a registry made on first use: a hash map by id, a
 * one-entry lookup cache and the open builder. vertex_format_begin opens a builder, each add_
 * built-in appends one element through Add and AddElement, and vertex_format_end hands it to
 * Register, which assigns the id and builds the GL description. Deleting a format clears the cache
 * entry, frees it and bumps g_VertexFormatDeletions. VertexFormat_SwapEndian walks a buffer in a
 * format's layout, reversing each 4-byte word.
 */
#include "graphics/Graphics_VertexFormat.h"

#include <GL/gl.h>

#include <cstdlib>

#include "foundation/Hash.h"
#include "graphics/Graphics_DeviceM.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"

namespace {

// Per element type: byte size, number of 4-byte words (used by SwapEndian), GL component type,
// component count and whether bytes are normalised.
struct TypeInfo {
    int32_t size;
    int32_t words;
    uint32_t glType;
    int32_t components;
    bool normalised;
};

TypeInfo TypeOf(int32_t type)
{
    switch (type) {
    case 1: return {4, 1, GL_FLOAT, 1, false};
    case 2: return {8, 2, GL_FLOAT, 2, false};
    case 3: return {12, 3, GL_FLOAT, 3, false};
    case 4: return {16, 4, GL_FLOAT, 4, false};
    case 5: return {4, 1, GL_UNSIGNED_BYTE, 4, true};
    case 6: return {4, 1, GL_UNSIGNED_BYTE, 4, false};
    // Any other type has size 0 and no words, so it takes no space and is never swapped.
    default: return {0, 0, GL_FLOAT, 4, false};
    }
}

struct Registry {
    Hash<int32_t, VertexFormat*> map{128};
    VertexFormat* cache = nullptr;
    int32_t counter = 0;
    // The builder.
    VertexFormat* building = nullptr;
    uint32_t nextBit = 0;
};

void FreeLeftOver();

// Created on the first call; FreeLeftOver is registered with atexit at that moment.
Registry& R()
{
    // Lives until exit; the exit hook frees the formats still in it.
    static Registry* registry = [] {
        auto* r = new Registry();
        std::atexit(FreeLeftOver);
        return r;
    }();
    return *registry;
}

void FreeLeftOver()
{
    Registry& r = R();
    for (auto it = r.map.begin(); it != r.map.end(); ++it)
        delete it->value;
    r.map.Clear();
    r.cache = nullptr;
    delete r.building;
    r.building = nullptr;
}

int32_t Register(VertexFormat* f)
{
    Registry& r = R();
    // The counter only grows: the first format gets 0 | 0x1000000, the third 2 | 0x1000000.
    f->id = r.counter++ | kVertexFormatIdBit;
    r.map.Insert(f->id, f);
    VertexFormat_BuildBackEnd(f);
    return f->id;
}

void SwapWord(uint8_t* a, uint8_t* b)
{
    const uint8_t t = *a;
    *a = *b;
    *b = t;
}

// ---- built-ins ---------------------------------------------------------------

void F_vertex_format_begin(RValue& result, CInstance*, CInstance*, int argc, RValue*)
{
    SetReal(&result, -1.0);
    // Returns -1 in every case; the format's id comes from vertex_format_end.
    if (argc != 0) {
        RaiseRuntimeError("vertex_format_begin(): Illegal argument count");
        return;
    }
    Registry& r = R();
    if (r.building != nullptr) {
        RaiseRuntimeError("vertex_format_begin(): Can't start a new format, still creating another one.");
        return;
    }
    r.building = new VertexFormat();
    r.nextBit = 1;
}

void F_vertex_format_end(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetReal(&result, -1.0);
    Registry& r = R();
    if (r.building == nullptr) {
        RaiseRuntimeError("vertex_format_end(): Can't end format, you haven't started one yet.");
        return;
    }
    VertexFormat* f = r.building;
    r.building = nullptr;
    r.nextBit = 0;
    SetReal(&result, double(Register(f)));
}

// One element added by a fixed add_ built-in (or add_custom): the builder
// must be open and hold fewer than 32 elements.
bool Add(const char* name, int32_t type, int32_t usage)
{
    Registry& r = R();
    if (r.building == nullptr) {
        RaiseRuntimeError("%s(): haven't started a new format.", name);
        return false;
    }
    // nextBit doubles per element in a 32-bit word, so after 32 additions 1 << 31 shifts to 0 and
    // the 33rd call is refused here.
    if (r.nextBit == 0) {
        RaiseRuntimeError("%s(): Too many elements", name);
        return false;
    }
    r.building->AddElement(type, usage, r.nextBit);
    r.nextBit <<= 1;
    return true;
}

// Each fixed add_ built-in ignores its arguments and appends one (type, usage) pair, returning 0
// even when Add reports an error.
#define FIXED_ADD(fn, text, type, usage)                                                          \
    void F_##fn(RValue& result, CInstance*, CInstance*, int, RValue*)                             \
    {                                                                                             \
        SetReal(&result, 0.0);                                                               \
        Add(text, type, usage);                                                                   \
    }
FIXED_ADD(vertex_format_add_position, "vertex_format_add_position", 2, 1)
FIXED_ADD(vertex_format_add_position_3d, "vertex_format_add_position_3d", 3, 1)
FIXED_ADD(vertex_format_add_normal, "vertex_format_add_normal", 3, 3)
FIXED_ADD(vertex_format_add_colour, "vertex_format_add_colour", 5, 2)
FIXED_ADD(vertex_format_add_textcoord, "vertex_format_add_textcoord", 2, 4)
#undef FIXED_ADD

void F_vertex_format_add_custom(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetReal(&result, 0.0);
    const int32_t type = GetArgInt32(args, 0);
    int32_t usage = GetArgInt32(args, 1);
    // When reading an argument raised an error in probe mode, nothing is added.
    if (g_ErrorFlag && g_ErrorProbeMode)
        return;
    if (type < 1 || type > 6) {
        RaiseRuntimeError("vertex_format_add_custom(): illegal types");
        return;
    }
    if (usage < 1 || usage > 14) {
        RaiseRuntimeError("vertex_format_add_custom(): illegal usage");
        return;
    }
    // Usages 5 and 6 are stored as 4, so they count as texture coordinates for the ordinals of
    // VertexFormat_BuildBackEnd.
    if (usage == 5 || usage == 6)
        usage = 4;
    Add("vertex_format_add_custom", type, usage);
}

void F_vertex_format_delete(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetReal(&result, 0.0);
    const int32_t id = GetArgInt32(args, 0);
    if (g_ErrorFlag && g_ErrorProbeMode)
        return;
    // Flushing first draws any queued vertices before their format can be freed; an id with no
    // format does nothing after the flush.
    GR_Batch_Flush();
    if (VertexFormat* f = VertexFormat_Get(id))
        VertexFormat_Delete(f);
}

} // namespace

void VertexFormat::AddElement(int32_t type, int32_t usage, uint32_t bit)
{
    if (elementCount >= kVertexFormatMaxElements)
        return;
    // Each element starts where the previous one ends. Example: position (type 2, 8 bytes) at 0,
    // colour (type 5, 4 bytes) at 8, texture coordinate (type 2) at 12, giving byteSize 20.
    const int32_t offset = elementCount > 0 ? elements[elementCount - 1].offset +
                                                  VertexFormat_TypeSize(elements[elementCount - 1].type)
                                            : 0;
    elements[elementCount++] = {offset, type, usage, bit};
    elementMask |= bit;
    byteSize = offset + VertexFormat_TypeSize(type);
    if (usage >= 0 && usage < 32)
        usageMask |= 1u << usage;
}

int32_t VertexFormat_TypeSize(int32_t type)
{
    return TypeOf(type).size;
}

uint32_t g_VertexFormatDeletions = 0;

VertexFormat* VertexFormat_Get(int32_t id)
{
    Registry& r = R();
    // The cache answers repeated lookups of one id; a miss caches null, so the next lookup of that
    // id goes to the map again.
    if (r.cache != nullptr && r.cache->id == id)
        return r.cache;
    VertexFormat** found = r.map.Find(id);
    r.cache = found != nullptr ? *found : nullptr;
    return r.cache;
}

void VertexFormat_BuildBackEnd(VertexFormat* f)
{
    int32_t ordinal[15] = {};
    for (int32_t e = 0; e < f->elementCount; e++) {
        const TypeInfo t = TypeOf(f->elements[e].type);
        const int32_t usage = f->elements[e].usage;
        // Ordinals count per usage: two texture-coordinate elements get 0 and 1; a usage outside
        // 0..14 gets 0.
        const int32_t ord = usage >= 0 && usage < 15 ? ordinal[usage]++ : 0;
        f->gl[e] = {t.glType, t.components, uint8_t(t.normalised ? 1 : 0), ord};
    }
    f->hasBackEnd = true;
}

void VertexFormat_FreeBackEnd(VertexFormat* f)
{
    f->hasBackEnd = false;
}

void VertexFormat_Delete(VertexFormat* f)
{
    if (f == nullptr)
        return;
    Registry& r = R();
    // The cache is cleared before the free, so VertexFormat_Get never returns the freed pointer.
    if (r.cache == f)
        r.cache = nullptr;
    VertexFormat_FreeBackEnd(f);
    r.map.Remove(f->id);
    delete f;
    // The bump tells holders of a cached format pointer, such as a vertex buffer's buildRecord, to
    // look the id up again.
    g_VertexFormatDeletions++;
}

void VertexFormat_DeleteAll()
{
    GR_Batch_Flush();
    Registry& r = R();
    for (auto it = r.map.begin(); it != r.map.end(); ++it) {
        VertexFormat_FreeBackEnd(it->value);
        delete it->value;
    }
    r.map.Clear();
    r.cache = nullptr;
    // The id counter is not reset, so ids of deleted formats are never handed out again.
    g_VertexFormatDeletions++;
}

int32_t VertexFormat_CreateFrom(const int32_t* types, const int32_t* usages, int32_t count)
{
    if (types == nullptr || usages == nullptr || count < 1 || count > kVertexFormatMaxElements)
        return -1;
    auto* f = new VertexFormat();
    for (int32_t i = 0; i < count; i++)
        f->AddElement(types[i], usages[i], 1u << i);
    return Register(f);
}

void VertexFormat_SwapEndian(const VertexFormat* f, uint8_t* buffer, int32_t n, int32_t offset, int32_t size,
                             bool wrap)
{
    // A zero byteSize is refused, so the stride is never 0 in the divisions below; a wrapping walk
    // needs a known size.
    if (f == nullptr || buffer == nullptr || (size < 0 && wrap) || f->byteSize <= 0 || n < 1)
        return;
    const int64_t stride = f->byteSize;
    int64_t count = n;
    int64_t at = offset;
    if (size >= 0 && wrap) {
        // Count is cut to the vertices that fit in size, so the wrapped walk covers no byte twice:
        // stride 20, size 100, n 10 gives 5.
        if (size < stride * count)
            count = size / stride;
        if (count < 1)
            return;
        if (at + stride * count > size) {
            // The wrapped walk: every byte position is taken modulo the size.
            at = ((at % size) + size) % size;
            for (int64_t v = 0; v < count; v++) {
                for (int32_t e = 0; e < f->elementCount; e++) {
                    const int32_t words = TypeOf(f->elements[e].type).words;
                    for (int32_t k = 0; k < words; k++) {
                        const int64_t w = at + f->elements[e].offset + 4 * k;
                        SwapWord(&buffer[w % size], &buffer[(w + 3) % size]);
                        SwapWord(&buffer[(w + 1) % size], &buffer[(w + 2) % size]);
                    }
                }
                at = (at + stride) % size;
            }
            return;
        }
    } else if (size >= 0 && at + stride * count > size) {
        // Without wrap only whole vertices before the end are swapped: size 100, offset 30, stride
        // 20 gives 3; an offset past the end gives a count below 1 and the return below.
        count = (size - at) / stride;
    }
    // A walk that would start before the buffer is refused (a bad offset
    // from a caller never writes outside the block).
    if (count < 1 || at < 0)
        return;
    uint8_t* p = buffer + at;
    for (int64_t v = 0; v < count; v++, p += stride) {
        for (int32_t e = 0; e < f->elementCount; e++) {
            // Colour and byte types are one word, so their four bytes are reversed as well; an
            // unknown type has no words.
            const int32_t words = TypeOf(f->elements[e].type).words;
            for (int32_t k = 0; k < words; k++) {
                uint8_t* w = p + f->elements[e].offset + 4 * k;
                SwapWord(w, w + 3);
                SwapWord(w + 1, w + 2);
            }
        }
    }
}

void VertexFormat_RegisterBuiltins()
{
    RegisterBuiltin("vertex_format_begin", F_vertex_format_begin, 0);
    RegisterBuiltin("vertex_format_end", F_vertex_format_end, 0);
    RegisterBuiltin("vertex_format_add_position", F_vertex_format_add_position, 0);
    RegisterBuiltin("vertex_format_add_position_3d", F_vertex_format_add_position_3d, 0);
    RegisterBuiltin("vertex_format_add_normal", F_vertex_format_add_normal, 0);
    RegisterBuiltin("vertex_format_add_colour", F_vertex_format_add_colour, 0);
    RegisterBuiltin("vertex_format_add_color", F_vertex_format_add_colour, 0);
    RegisterBuiltin("vertex_format_add_textcoord", F_vertex_format_add_textcoord, 0);
    RegisterBuiltin("vertex_format_add_texcoord", F_vertex_format_add_textcoord, 0);
    RegisterBuiltin("vertex_format_add_custom", F_vertex_format_add_custom, 2);
    RegisterBuiltin("vertex_format_delete", F_vertex_format_delete, 1);
}
