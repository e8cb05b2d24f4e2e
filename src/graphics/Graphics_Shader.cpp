/*
 * Reads the SHDR chunk into a table of entries that point into the loaded game file, links each
 * entry's GLSL pair through the shader manager, and serves the shader and texture-stage built-ins.
 * Selection goes through two pointers: Shader_Set or Shader_Reset makes an entry pending, and
 * Shader_ApplyCurrent runs when the pending entry differs from the current one; it flushes the
 * batch, requests the entry's program and uploads lights and matrices. The uniform setters flush
 * first and apply any pending change, so their values land on the program that draws next. Because
 * entries hold pointers into the game file, Shader_FreeAll empties the table before that file may
 * go.
 */
#include "graphics/Graphics_Shader.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/Support_Bytes.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "graphics/Graphics_DefaultShaders.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_StateApplyM.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/ShaderManagerM.h"
#include "graphics/TexturesM.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"

namespace {

// Owned entries. An entry's index is its position here, so lookups by index and by name agree. A
// zero offset in the chunk takes no slot: offsets {A, 0, B} give entries 0 and 1.
std::vector<ShaderEntry*> s_table;
// The entry whose program was last requested from the manager; null for none.
ShaderEntry* s_current = nullptr;
// The entry chosen by shader_set or room drawing. It differs from s_current only while s_changed
// is set.
ShaderEntry* s_pending = nullptr;
// Set by Shader_SetPending when the pending entry differs from the current one, and cleared by
// Shader_ApplyCurrent.
bool s_changed = false;
// The last chunk error. Shader_ReadChunk hands out this buffer, so the message stays readable
// until the next failure overwrites it. snprintf cuts longer messages at 159 characters.
char s_error[160];

constexpr const char* kInvalidShader = "Invalid shader";

// Copies the text and its 0 into a KILN_ALLOC block, which FreeEntry releases through e->error.
char* CopyText(const char* text)
{
    const size_t n = std::strlen(text);
    auto* copy = static_cast<char*>(KILN_ALLOC(n + 1, false));
    std::memcpy(copy, text, n + 1);
    return copy;
}

// Releases what the entry owns: its linked program, its error text and its attribute array. The
// name, the source texts and the attribute strings point into the game file and are not freed.
void FreeEntry(ShaderEntry* e)
{
    if (e->program >= 0)
        Shader_Destroy(ShaderManager_Get(e->program));  // the record stays; its GL objects go
    KILN_FREE(e->error);
    KILN_FREE(e->attributes);
    delete e;
}

// ---- reading the chunk ----------------------------------------------------------

struct Reader {
    const uint8_t* image;
    size_t size;

    // Formats into s_error with up to two numbers and answers false, so callers can return its
    // result directly.
    bool Fail(const char* format, uint32_t a, uint32_t b = 0)
    {
        snprintf(s_error, sizeof s_error, format, a, b);
        return false;
    }
    bool Word(size_t at, uint32_t* out) const
    {
        // Written as size - at rather than at + 4 > size, so an offset near the top of size_t
        // cannot wrap past the check.
        if (at > size || size - at < 4)
            return false;
        *out = Bytes_LoadU32(image + at);
        return true;
    }
    // A text offset: 0 is absent, else the text and its 0 lie inside the file.
    bool Text(uint32_t at, const char** out) const
    {
        *out = nullptr;
        if (at == 0)
            return true;
        // memchr searches from the offset to the end of the file, which proves the text ends
        // inside it. A text whose 0 would lie past the end is rejected.
        if (at >= size || std::memchr(image + at, 0, size - at) == nullptr)
            return false;
        *out = reinterpret_cast<const char*>(image + at);
        return true;
    }
    // A data offset with the bytes it covers: 0 is absent.
    bool Data(uint32_t at, uint64_t bytes, const uint8_t** out) const
    {
        *out = nullptr;
        if (at == 0)
            return true;
        // Compared as bytes > size - at so that a huge size cannot overflow. A zero-byte block at
        // a valid offset passes.
        if (at >= size || bytes > size - at)
            return false;
        *out = image + at;
        return true;
    }
};

// Reads one 44-byte header at offset at, then that many attribute-name offsets and, if flagged,
// the extra block. The header holds the name offset, the kind word (its top bit marks an extra
// block), eight source-text offsets and the attribute count. A failure writes through fail and may
// leave fields partly filled, including an allocated attribute array, for FreeEntry to release.
bool ReadEntry(const Reader& r, uint32_t at, int32_t index, ShaderEntry* e, Reader& fail)
{
    uint32_t w[11];
    for (int k = 0; k < 11; k++)
        if (!r.Word(size_t(at) + 4 * size_t(k), &w[k]))
            return fail.Fail("SHDR: shader %u at byte %u runs past the end of the file", uint32_t(index), at);
    e->index = index;
    if (!r.Text(w[0], &e->name))
        return fail.Fail("SHDR: the name of shader %u (offset %u) is not a text inside the file", uint32_t(index),
                         w[0]);
    // The top bit only flags the extra block, so it is dropped from kind.
    e->kind = w[1] & 0x7FFFFFFFu;
    for (int k = 0; k < 8; k++)
        if (!r.Text(w[2 + k], &e->texts[k]))
            return fail.Fail("SHDR: a source text of shader %u (offset %u) is not a text inside the file",
                             uint32_t(index), w[2 + k]);
    const uint32_t count = w[10];
    const size_t names = size_t(at) + 44;
    // Bounds the count by the words left after the header. When the names would start past the
    // end, no words are left and only a count of 0 passes. Example: a 100-byte file with the
    // header at 40 puts the names at 84, leaving 16 bytes, so at most 4 names.
    if (count > (r.size - std::min(r.size, names)) / 4)
        return fail.Fail("SHDR: %u attribute names of shader %u run past the end of the file", count,
                         uint32_t(index));
    e->attributeCount = int32_t(count);
    if (count > 0) {
        e->attributes = static_cast<const char**>(KILN_ALLOC(sizeof(const char*) * count, true));
        for (uint32_t k = 0; k < count; k++) {
            uint32_t nameAt = 0;
            // The count check above already proved this word lies inside the file, so the result
            // is not checked.
            r.Word(names + 4 * size_t(k), &nameAt);
            if (!r.Text(nameAt, &e->attributes[k]))
                return fail.Fail("SHDR: an attribute name of shader %u (offset %u) is not a text inside the file",
                                 uint32_t(index), nameAt);
        }
    }
    if ((w[1] & 0x80000000u) == 0)
        return true;
    // The extra block: its count, then four {data, size} pairs, then (count 2
    // and above) two more data offsets at +36 and +44.
    const size_t block = names + 4 * size_t(count);
    uint32_t b[12] = {};
    if (!r.Word(block, &b[0]))
        return fail.Fail("SHDR: the extra block of shader %u runs past the end of the file", uint32_t(index));
    // Count 0 has only its own word. Count 1 adds the four {data, size} pairs, 9 words in all.
    // Count 2 and above add three more words: the first and third are data offsets, and the middle
    // one is read but not kept.
    const int words = b[0] >= 2 ? 12 : b[0] >= 1 ? 9 : 1;
    for (int k = 1; k < words; k++)
        if (!r.Word(block + 4 * size_t(k), &b[k]))
            return fail.Fail("SHDR: the extra block of shader %u runs past the end of the file", uint32_t(index));
    e->extra.count = b[0];
    bool inside = true;
    if (b[0] >= 1) {
        for (int k = 0; k < 4; k++) {
            e->extra.sizes[k] = b[2 + 2 * k];
            // Each pair's size must fit between its offset and the end of the file. A pair whose
            // offset is 0 is absent yet keeps its size. Once one check fails, inside stays false
            // and the later checks are skipped.
            inside = inside && r.Data(b[1 + 2 * k], b[2 + 2 * k], &e->extra.data[k]);
        }
    }
    if (b[0] >= 2) {
        // These two offsets carry no size, so only their first byte is checked to lie in the file.
        inside = inside && r.Data(b[9], 1, &e->extra.data[4]);
        inside = inside && r.Data(b[11], 1, &e->extra.data[5]);
    }
    if (!inside)
        return fail.Fail("SHDR: the extra block of shader %u points outside the file (at byte %u)", uint32_t(index),
                         uint32_t(block));
    return true;
}

// ---- switching -------------------------------------------------------------------

void UploadLightsAndMatrices(const ShaderEntry* e)
{
    // Each upload is skipped when Shader_Load found no such uniform in the program, which leaves
    // the index negative.
    if (e->cMatrices >= 0)
        Shader_SetUniformMatrix(e->cMatrices, MATRIX_COUNT, GR_Device_Matrices());
    if (e->cAmbient >= 0)
        Shader_SetUniformFloatArray(e->cAmbient, 4, g_Lights.ambient);
    float direction[8][4] = {}, posRange[8][4] = {}, colour[8][4] = {};
    for (int i = 0; i < 8; i++) {
        const LightSlot& s = g_Lights.slots[i];
        // Each light fills one row of one array. Kind 1 lights go to posRange with w as the fourth
        // value; the rest go to direction with 0 there. The same row of the other array stays
        // zero.
        float(*to)[4] = s.kind == 1 ? posRange : direction;
        for (int c = 0; c < 3; c++)
            to[i][c] = s.position[c];
        to[i][3] = s.kind == 1 ? s.w : 0.0f;
        // A light whose enableMask bit is clear uploads a zero colour. Example: mask 0b101 keeps
        // the colours of lights 0 and 2 and zeroes the other six.
        const float enabled = ((g_Lights.enableMask >> i) & 1) != 0 ? 1.0f : 0.0f;
        for (int c = 0; c < 4; c++)
            colour[i][c] = s.colour[c] * enabled;
    }
    // 32 floats: eight lights of four components each.
    if (e->cLightsDirection >= 0)
        Shader_SetUniformFloatArray(e->cLightsDirection, 32, &direction[0][0]);
    if (e->cLightsPosRange >= 0)
        Shader_SetUniformFloatArray(e->cLightsPosRange, 32, &posRange[0][0]);
    if (e->cLightsColour >= 0)
        Shader_SetUniformFloatArray(e->cLightsColour, 32, &colour[0][0]);
    if (e->cLightingEnabled >= 0)
        Shader_SetUniformInt(e->cLightingEnabled, 1, g_FixedState.lightingEnabled ? 1 : 0, 0, 0, 0);
}

// Every uniform setter first flushes the batch and applies a pending shader
// change, so the uniform reaches the shader that draws next.
void FlushForUniform()
{
    // Queued vertices are drawn first, so they keep the uniform values they were batched with.
    GR_Batch_Flush();
    if (s_changed)
        Shader_ApplyCurrent();
}

// ---- built-ins ---------------------------------------------------------------

#define SHADER_BUILTIN(name) \
    void F_##name([[maybe_unused]] RValue& result, CInstance*, CInstance*, [[maybe_unused]] int argc, \
                  [[maybe_unused]] RValue* args)

// True when the error flag and probe mode are both set. The built-ins that read arguments check it
// after reading them and then return without doing their work.
bool Probed()
{
    return g_ErrorFlag && g_ErrorProbeMode;
}

// The entry of a shader argument, or null with "Illegal shader handle".
ShaderEntry* EntryArg(RValue* args, int index)
{
    const int32_t i = GetArgInt32(args, index);
    if (Probed())
        return nullptr;
    ShaderEntry* e = Shader_GetByIndex(i);
    if (e == nullptr)
        RaiseRuntimeError("Illegal shader handle");
    return e;
}

// Index -1 selects no shader. Any other index with no entry raises the error and changes nothing.
SHADER_BUILTIN(shader_set)
{
    SetReal(&result, 0.0);
    const int32_t i = GetArgInt32(args, 0);
    if (Probed())
        return;
    if (!Shader_Set(i))
        RaiseRuntimeError("Illegal shader handle");
}

// Raises its own message, which includes the index, instead of using EntryArg. On error the result
// is left unset.
SHADER_BUILTIN(shader_get_name)
{
    const int32_t i = GetArgInt32(args, 0);
    if (Probed())
        return;
    ShaderEntry* e = Shader_GetByIndex(i);
    if (e == nullptr) {
        RaiseRuntimeError("Illegal shader index %d", i);
        return;
    }
    SetStringValue(&result, Shader_GetName(i));
}

SHADER_BUILTIN(shader_reset)
{
    SetReal(&result, 0.0);
    Shader_Reset();
}

SHADER_BUILTIN(shader_current)
{
    SetReal(&result, double(Shader_CurrentIndex()));
}

SHADER_BUILTIN(shader_get_uniform)
{
    // The result stays -1 when the handle is bad or probing stops the call. The name is read only
    // for a valid entry.
    SetReal(&result, -1.0);
    ShaderEntry* e = EntryArg(args, 0);
    const char* name = e != nullptr ? GetArgString(args, 1) : nullptr;
    if (e != nullptr && !Probed())
        SetReal(&result, double(Shader_GetUniformIndex(e->program, name)));
}

SHADER_BUILTIN(shader_get_sampler_index)
{
    SetReal(&result, -1.0);
    ShaderEntry* e = EntryArg(args, 0);
    const char* name = e != nullptr ? GetArgString(args, 1) : nullptr;
    if (e != nullptr && !Probed())
        SetReal(&result, double(Shader_GetSamplerIndex(e->program, name)));
}

// The two value setters: the uniform index, then 1 to 4 values (later
// arguments are not read).
template <typename T>
void SetUniformValues(int argc, RValue* args, T (*read)(RValue*, int),
                      bool (*set)(int, int, T, T, T, T))
{
    // With fewer than two arguments, nothing is flushed or set.
    if (argc < 2)
        return;
    FlushForUniform();
    T v[4] = {};
    // Takes up to four values after the index; missing ones stay 0. Example: argc 3 gives n = 2
    // and passes {a1, a2, 0, 0}.
    const int n = argc - 1 > 4 ? 4 : argc - 1;
    for (int k = 0; k < n; k++)
        v[k] = read(args, k + 1);
    // The index is read after the values, so a probe stop raised by any argument prevents the set.
    const int32_t index = GetArgInt32(args, 0);
    if (!Probed())
        set(index, n, v[0], v[1], v[2], v[3]);
}

SHADER_BUILTIN(shader_set_uniform_i)
{
    SetReal(&result, 0.0);
    SetUniformValues<int>(argc, args, GetArgInt32, Shader_SetUniformInt);
}

SHADER_BUILTIN(shader_set_uniform_f)
{
    SetReal(&result, 0.0);
    SetUniformValues<float>(argc, args, GetArgFloat, Shader_SetUniformFloat);
}

// The array argument of the array setters, or null with "Illegal argument
// type" (not an array) or "Illegal array count" (fewer than min elements).
RefDynamicArrayOfRValue* ArrayArg(RValue* args, int index, int32_t min)
{
    const RValue& v = args[index];
    // The kind is masked before the comparison, so extra flag bits in it do not matter.
    if ((v.kind & KIND_MASK) != VALUE_ARRAY || v.pArray == nullptr) {
        RaiseRuntimeError("Illegal argument type");
        return nullptr;
    }
    if (v.pArray->m_length < min) {
        RaiseRuntimeError("Illegal array count");
        return nullptr;
    }
    return v.pArray;
}

float ValueToFloat(const RValue& v)
{
    return float(ValueToReal(v));
}

template <typename T>
std::vector<T> ArrayValues(const RefDynamicArrayOfRValue* a, int32_t count, T (*convert)(const RValue&))
{
    // Four zeros follow the elements.
    std::vector<T> out(size_t(count) + 4, T(0));
    for (int32_t k = 0; k < count; k++)
        out[size_t(k)] = convert(a->m_items[k]);
    return out;
}

// The two array setters: the uniform index, then a non-empty array.
template <typename T>
void SetUniformArray(RValue* args, T (*convert)(const RValue&), bool (*set)(int, int, const T*))
{
    // The flush, and any pending shader change, happen even when the array turns out to be
    // invalid.
    FlushForUniform();
    const int32_t index = GetArgInt32(args, 0);
    RefDynamicArrayOfRValue* a = Probed() ? nullptr : ArrayArg(args, 1, 1);
    if (a == nullptr)
        return;
    const std::vector<T> values = ArrayValues<T>(a, a->m_length, convert);
    set(index, a->m_length, values.data());
}

SHADER_BUILTIN(shader_set_uniform_i_array)
{
    SetReal(&result, 0.0);
    SetUniformArray<int>(args, ValueToInt32, Shader_SetUniformIntArray);
}

SHADER_BUILTIN(shader_set_uniform_f_array)
{
    SetReal(&result, 0.0);
    SetUniformArray<float>(args, ValueToFloat, Shader_SetUniformFloatArray);
}

SHADER_BUILTIN(shader_set_uniform_matrix)
{
    SetReal(&result, 0.0);
    FlushForUniform();
    const int32_t index = GetArgInt32(args, 0);
    if (Probed())
        return;
    // The uniform index is the only argument. The uploaded value is the core's current world
    // matrix.
    float world[16];
    GR_Core_GetMatrix(MATRIX_WORLD, world);
    Shader_SetUniformMatrix(index, 1, world);
}

SHADER_BUILTIN(shader_set_uniform_matrix_array)
{
    SetReal(&result, 0.0);
    FlushForUniform();
    const int32_t index = GetArgInt32(args, 0);
    RefDynamicArrayOfRValue* a = Probed() ? nullptr : ArrayArg(args, 1, 16);
    if (a == nullptr)
        return;
    // Only whole matrices are uploaded: an array of 40 elements gives 2 matrices (32 floats), and
    // the last 8 elements are ignored.
    const int32_t matrices = a->m_length / 16;
    const std::vector<float> values = ArrayValues<float>(a, matrices * 16, ValueToFloat);
    Shader_SetUniformMatrix(index, matrices, values.data());
}

SHADER_BUILTIN(shader_is_compiled)
{
    SetReal(&result, 0.0);
    ShaderEntry* e = EntryArg(args, 0);
    if (e != nullptr)
        SetReal(&result, e->error == nullptr && e->program >= 0 ? 1.0 : 0.0);
}

SHADER_BUILTIN(shaders_are_supported)
{
    SetReal(&result, 1.0);
}

SHADER_BUILTIN(texture_set_stage)
{
    SetReal(&result, 0.0);
    const int32_t stage = GetArgInt32(args, 0);
    const int64_t texture = GetArgPtrOrNumber(args, 1);
    if (Probed())
        return;
    // Flushed so that queued vertices keep the texture they were batched with.
    GR_Batch_Flush();
    PlatformTexture* tex = nullptr;
    // A stage outside the texture units is ignored.
    if (stage >= 0 && stage < 8 && Shader_TextureArg(texture, &tex))
        GR_Texture_SetStage(stage, tex);
}

// The texel size of a texture argument: 1 unless it names a ready texture.
double TexelSize(int64_t value, bool width)
{
    int64_t id = value;
    // Values above 0x4000 name page entries, and their texture id is looked up; smaller values are
    // texture ids themselves.
    if (value > 0x4000) {
        const TPageEntry* e = TPageEntry_FromValue(value);
        if (e == nullptr)
            return 1.0;
        id = e->textureId;
    }
    // Any failure along the way answers 1: an unknown entry, an id out of range, a texture that is
    // not ready, or no record.
    if (id < 0 || id > INT32_MAX || !TextureLoadManager_EnsureTexture(int(id), false, false, false, true))
        return 1.0;
    const CTexture* r = GR_Texture_GetRecord(int(id));
    if (r == nullptr)
        return 1.0;
    return width ? r->texelWidth : r->texelHeight;
}

SHADER_BUILTIN(texture_get_texel_width)
{
    const int64_t texture = GetArgPtrOrNumber(args, 0);
    SetReal(&result, Probed() ? 1.0 : TexelSize(texture, true));
}

SHADER_BUILTIN(texture_get_texel_height)
{
    const int64_t texture = GetArgPtrOrNumber(args, 0);
    SetReal(&result, Probed() ? 1.0 : TexelSize(texture, false));
}

#undef SHADER_BUILTIN

} // namespace

bool Shader_ReadChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize,
                      const char** error)
{
    // The old table goes first, so a chunk that fails to read leaves the table empty.
    Shader_FreeAll();
    Reader r{image, imageSize};
    Reader fail = r;
    *error = s_error;
    uint32_t count = 0;
    if (payload == nullptr || size < 4) {
        fail.Fail("SHDR: the chunk of %u bytes holds no shader count", uint32_t(size));
        return false;
    }
    count = Bytes_LoadU32(payload);
    // Checked by division so that a large count cannot overflow; a 12-byte chunk holds at most 2
    // offsets. The offsets point into the whole file image, not into the chunk.
    if (count > (size - 4) / 4) {
        fail.Fail("SHDR: %u shader offsets run past the end of the chunk of %u bytes", count, uint32_t(size));
        return false;
    }
    // Every entry is read and checked before any is linked, so a bad chunk
    // links nothing.
    std::vector<ShaderEntry*> entries;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t at = Bytes_LoadU32(payload + 4 + 4 * size_t(i));
        if (at == 0)
            continue;
        auto* e = new ShaderEntry();
        // The new entry's index is the number of entries read so far, which keeps indices dense
        // across skipped slots.
        if (!ReadEntry(r, at, int32_t(entries.size()), e, fail)) {
            FreeEntry(e);
            for (ShaderEntry* done : entries)
                FreeEntry(done);
            return false;
        }
        entries.push_back(e);
    }
    s_table = std::move(entries);
    // Without a graphics device (headless) nothing is linked.
    if (!GR_Device_IsReady())
        return true;
    for (ShaderEntry* e : s_table) {
        // A link failure that left no error text from the manager gets "Invalid shader", so
        // shader_is_compiled answers 0. The chunk still counts as read.
        if (!Shader_Load(e) && e->error == nullptr) {
            g_pConsole->Output("Invalid shader (is it marked as incompatible type for this target?) \"%s\":\n",
                               e->name != nullptr ? e->name : "");
            e->error = CopyText(kInvalidShader);
        }
    }
    return true;
}

bool Shader_Load(ShaderEntry* e)
{
    // Links the vertex text in slot 2 with the fragment text in slot 3. The manager writes any
    // error text and the fragment flag into the entry.
    e->program = ShaderManager_Add(e->texts[2], e->texts[3], &e->error, &e->fragmentFailed, e->attributeCount,
                                   e->attributes);
    if (e->program < 0)
        return false;
    // These lookups fill the indices that UploadLightsAndMatrices and the batch base stage use. A
    // negative index means the program has no such name, and those users skip it.
    e->baseStage = Shader_GetSamplerIndex(e->program, "kl_BaseTexture");
    e->cMatrices = Shader_GetUniformIndex(e->program, "kl_Matrices");
    e->cLightsDirection = Shader_GetUniformIndex(e->program, "kl_Lights_Direction");
    e->cLightsPosRange = Shader_GetUniformIndex(e->program, "kl_Lights_PosRange");
    e->cLightsColour = Shader_GetUniformIndex(e->program, "kl_Lights_Colour");
    e->cAmbient = Shader_GetUniformIndex(e->program, "kl_AmbientColour");
    e->cLightingEnabled = Shader_GetUniformIndex(e->program, "kl_LightingEnabled");
    return true;
}

void Shader_FreeAll()
{
    // A current or pending shader is switched to none before the entries' programs are destroyed.
    // When only a pending one exists, nothing was ever requested, so no apply is needed.
    if (s_current != nullptr || s_pending != nullptr) {
        GR_Batch_Flush();
        s_pending = nullptr;
        s_changed = s_current != nullptr;
        if (s_changed)
            Shader_ApplyCurrent();
    }
    for (ShaderEntry* e : s_table)
        FreeEntry(e);
    s_table.clear();
    s_current = s_pending = nullptr;
    s_changed = false;
}

int32_t Shader_Count()
{
    return int32_t(s_table.size());
}

ShaderEntry* Shader_GetByIndex(int32_t index)
{
    // Any index out of range, negative ones included, gives null.
    return index >= 0 && index < int32_t(s_table.size()) ? s_table[size_t(index)] : nullptr;
}

bool Shader_Exists(int32_t index)
{
    return Shader_GetByIndex(index) != nullptr;
}

int32_t Shader_FindByName(const char* name)
{
    if (name == nullptr)
        return -1;
    for (const ShaderEntry* e : s_table)
        if (e->name != nullptr && std::strcmp(e->name, name) == 0)
            return e->index;
    return -1;
}

const char* Shader_GetName(int32_t index)
{
    const ShaderEntry* e = Shader_GetByIndex(index);
    // A missing entry and an unnamed one both read "<undefined>".
    return e != nullptr && e->name != nullptr ? e->name : "<undefined>";
}

void Shader_SetPending(ShaderEntry* e)
{
    // Setting the same pending entry again leaves s_changed as it is.
    if (e == s_pending)
        return;
    // Switching back to the current entry clears s_changed. Example: with current A and pending B,
    // SetPending(A) leaves nothing to apply.
    s_changed = e != s_current;
    s_pending = e;
}

void Shader_ApplyCurrent()
{
    GR_Batch_Flush();
    s_changed = false;
    s_current = s_pending;
    // -1 asks the manager for no game program.
    ShaderManager_Request(s_current != nullptr ? s_current->program : -1);
    if (s_current == nullptr) {
        // Without a game shader, the batch binds its texture on stage 0.
        g_BatchBaseStage = 0;
        return;
    }
    g_BatchBaseStage = s_current->baseStage;
    // The batch is empty: this flush only makes the requested program
    // current, so the uploads below reach it.
    GR_Batch_Flush();
    UploadLightsAndMatrices(s_current);
}

int32_t Shader_CurrentIndex()
{
    // Reports the pending entry, so a selection counts before it is applied.
    return s_pending != nullptr ? s_pending->index : -1;
}

bool Shader_Set(int32_t index)
{
    ShaderEntry* e = nullptr;
    // -1 means no shader. Any other index must name an entry; otherwise the call answers false and
    // nothing changes.
    if (index != -1) {
        e = Shader_GetByIndex(index);
        if (e == nullptr)
            return false;
    }
    if (e != s_pending)
        Shader_SetPending(e);
    // Applied at once, so draws after shader_set use the new program.
    if (s_changed)
        Shader_ApplyCurrent();
    return true;
}

void Shader_Reset()
{
    // Flushes even when no shader is set, which Shader_Set does only through an apply.
    GR_Batch_Flush();
    Shader_SetPending(nullptr);
    if (s_changed)
        Shader_ApplyCurrent();
}

bool Shader_TextureArg(int64_t value, PlatformTexture** out)
{
    *out = nullptr;
    // -1 binds the default texture: the answer is true with a null texture.
    if (value == -1)
        return true;
    int64_t id = value;
    if (value > 0x4000) {
        const TPageEntry* e = TPageEntry_FromValue(value);
        if (e == nullptr)
            return false;
        id = e->textureId;
    } else if (value < 0) {
        return true;
    }
    // A page entry whose texture is not ready answers false. A plain id that is not ready or out
    // of range answers true with null. Example: value 5 not yet loaded gives true, while a page
    // entry value over 0x4000 in the same state gives false.
    if (id < 0 || id > INT32_MAX || !TextureLoadManager_EnsureTexture(int(id), true, false, false, true))
        return value <= 0x4000;  // an id that is not ready binds the default texture
    *out = GR_Texture_GetPlatformTexture(int(id));
    return true;
}

void Shader_RegisterBuiltins()
{
    struct Row {
        const char* name;
        BuiltinFunction function;
        int32_t argc;
    };
    // The two value setters register -1 as their count and check argc themselves; the other rows
    // give a fixed argument count.
    static const Row kRows[] = {
        {"shader_set", F_shader_set, 1},
        {"shader_get_name", F_shader_get_name, 1},
        {"shader_reset", F_shader_reset, 1},
        {"shader_current", F_shader_current, 0},
        {"shader_get_uniform", F_shader_get_uniform, 2},
        {"shader_get_sampler_index", F_shader_get_sampler_index, 2},
        {"shader_set_uniform_i", F_shader_set_uniform_i, -1},
        {"shader_set_uniform_i_array", F_shader_set_uniform_i_array, 2},
        {"shader_set_uniform_f", F_shader_set_uniform_f, -1},
        {"shader_set_uniform_f_array", F_shader_set_uniform_f_array, 2},
        {"shader_set_uniform_matrix", F_shader_set_uniform_matrix, 1},
        {"shader_set_uniform_matrix_array", F_shader_set_uniform_matrix_array, 2},
        {"shader_is_compiled", F_shader_is_compiled, 1},
        {"shaders_are_supported", F_shaders_are_supported, 0},
        {"texture_set_stage", F_texture_set_stage, 2},
        {"texture_get_texel_width", F_texture_get_texel_width, 1},
        {"texture_get_texel_height", F_texture_get_texel_height, 1},
    };
    for (const Row& row : kRows)
        RegisterBuiltin(row.name, row.function, row.argc);
}
