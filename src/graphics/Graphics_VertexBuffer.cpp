#include "graphics/Graphics_VertexBuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "containers/Buffer_Main.h"
#include "containers/Buffer_Table.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Shader.h"
#include "graphics/Graphics_VertexFormat.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"

namespace {

std::vector<VertexBuffer*> s_table;
VertexSubmitInfo s_lastSubmit;
// What s_last names when no buffer was named yet: never in a pass (fastEnd
// 0), so the writers' fast paths, which compare the handle's bits and may
// thus match a NaN argument, fall through to their slow ones.
VertexBuffer s_noBuffer;
// A pass writes one buffer call after call: the handle argument that named
// it last (NaN: none) and that buffer skip the conversion and the table.
// Cleared when the buffer is freed.
struct LastBuffer {
    double handle = __builtin_nan("");
    VertexBuffer* vb = &s_noBuffer;
};
LastBuffer s_last;

// The largest element a writer stores.
constexpr int kMaxElementBytes = 16;

// A writer's result, the real 0: sixteen zero bytes (VALUE_REAL is 0), one
// store where SetReal makes two.
[[gnu::always_inline]] inline void SetZero(RValue& result)
{
    static_assert(VALUE_REAL == 0 && sizeof(RValue) == 16, "real 0 is all zero bits");
    std::memset(static_cast<void*>(&result), 0, sizeof result);
}

bool Probed()
{
    return g_ErrorFlag && g_ErrorProbeMode;
}

int32_t Allocate(uint32_t capacity)
{
    auto* vb = new VertexBuffer();
    vb->data = static_cast<uint8_t*>(KILN_ALLOC(capacity > 0 ? capacity : 1, true));
    if (vb->data == nullptr) {
        delete vb;
        return -1;
    }
    vb->capacity = capacity;
    for (size_t i = 0; i < s_table.size(); i++) {
        if (s_table[i] == nullptr) {
            s_table[i] = vb;
            return int32_t(i);
        }
    }
    const size_t first = s_table.size();
    s_table.resize(first == 0 ? 32 : first * 2, nullptr);
    s_table[first] = vb;
    return int32_t(first);
}

void Free(int32_t handle)
{
    VertexBuffer* vb = s_table[size_t(handle)];
    if (s_last.vb == vb)
        s_last = LastBuffer();
    GR_VertexBuffer_FreeGL(&vb->vbo);
    KILN_FREE(vb->data);
    delete vb;
    s_table[size_t(handle)] = nullptr;
}

// Keeps fastEnd in step with the pass, the stride and the capacity.
void SetFastEnd(VertexBuffer* vb)
{
    const int64_t room = int64_t(vb->capacity) - std::max(vb->buildStride, kMaxElementBytes);
    const bool open = vb->buildFormat != -1 && !vb->frozen && vb->buildStride > 0;
    vb->fastEnd = open && room >= 0 ? uint32_t(room + 1) : 0;
}

// Room for needed bytes: the capacity grows by half plus the stride, or to
// needed when that is more; past INT32_MAX bytes the write is refused.
bool Grow(VertexBuffer* vb, int64_t needed, int64_t stride)
{
    if (needed <= int64_t(vb->capacity))
        return true;
    int64_t capacity = int64_t(vb->capacity) + int64_t(vb->capacity) / 2 + stride;
    if (capacity < needed)
        capacity = needed;
    auto* grown = capacity <= INT32_MAX ? static_cast<uint8_t*>(KILN_REALLOC(vb->data, size_t(capacity))) : nullptr;
    if (grown == nullptr) {
        RaiseRuntimeError("VERTEX BUILDER: vertex buffer cannot grow past %d bytes", INT32_MAX);
        return false;
    }
    vb->data = grown;
    vb->capacity = uint32_t(capacity);
    SetFastEnd(vb);
    return true;
}

// ---- the element writers -----------------------------------------------------

enum WriterKind { W_POS2, W_POS3, W_COLOUR, W_ARGB, W_TEX, W_NORMAL, W_F1, W_F2, W_F3, W_F4, W_UBYTE4, W_COUNT };

struct WriterInfo {
    const char* name;
    int argc;   // with the buffer
    int usage;  // 0: any usage
    int type;
    int bytes;
};

constexpr WriterInfo kWriters[] = {
    {"vertex_position", 3, 1, 2, 8},  {"vertex_position_3d", 4, 1, 3, 12}, {"vertex_colour", 3, 2, 5, 4},
    {"vertex_argb", 2, 2, 5, 4},      {"vertex_texcoord", 3, 4, 2, 8},     {"vertex_normal", 4, 3, 3, 12},
    {"vertex_float1", 2, 0, 1, 4},    {"vertex_float2", 3, 0, 2, 8},       {"vertex_float3", 4, 0, 3, 12},
    {"vertex_float4", 5, 0, 4, 16},   {"vertex_ubyte4", 5, 0, 6, 4},
};
static_assert(sizeof(kWriters) / sizeof(kWriters[0]) == W_COUNT &&
                  W_COUNT == sizeof(VertexBuffer::writerElements) / sizeof(uint32_t),
              "one element mask a writer");

// The elements of f each writer may write (bit e: element e).
void SetWriterElements(VertexBuffer* vb, const VertexFormat* f)
{
    for (int k = 0; k < W_COUNT; k++) {
        uint32_t mask = 0;
        for (int e = 0; e < f->elementCount; e++) {
            const VertexElement& el = f->elements[e];
            if ((kWriters[k].usage == 0 || el.usage == kWriters[k].usage) && el.type == kWriters[k].type)
                mask |= 1u << e;
        }
        vb->writerElements[k] = mask;
    }
}

// The bytes of one element, read from the arguments after the buffer.
struct Element {
    uint8_t bytes[kMaxElementBytes];
};

// The buffer of a handle, inline for the writers.
inline VertexBuffer* BufferAt(int32_t handle)
{
    return handle >= 0 && size_t(handle) < s_table.size() ? s_table[size_t(handle)] : nullptr;
}

// The buffer a real handle argument names: through s_last, else the table.
inline VertexBuffer* BufferOfReal(RValue* args)
{
    if (args[0].val == s_last.handle)  // never for NaN: s_noBuffer stays out
        return s_last.vb;
    VertexBuffer* vb = BufferAt(GetArgInt32(args, 0));
    if (vb != nullptr)
        s_last = {args[0].val, vb};
    return vb;
}

// Whether a real handle argument has the bits of the one s_last holds: one
// integer compare for the writers' fast paths. It may differ where the
// numbers are equal (0 and -0), and then the slow path finds the buffer.
[[gnu::always_inline]] inline bool SameHandle(const RValue* args)
{
    uint64_t last;
    std::memcpy(&last, &s_last.handle, 8);
    return uint64_t(args[0].v64) == last;
}

// Whether the first n arguments are all reals (what the interpreter passes
// for numbers): then no getter can raise an error.
template <int n>
[[gnu::always_inline]] inline bool AllReal(const RValue* args)
{
    static_assert(VALUE_REAL == 0, "kinds are ORed together");
    uint32_t kinds = 0;
    for (int i = 0; i < n; i++)
        kinds |= args[i].kind;
    return (kinds & KIND_MASK) == VALUE_REAL;
}

// GetArgUInt32 of a real.
inline uint32_t RealToUInt32(double d)
{
    if (d < 0)
        return uint32_t(d > -2147483649.0 ? int32_t(d) : INT32_MIN);
    return uint32_t(uint64_t(d < 9223372036854775808.0 ? int64_t(d) : INT64_MIN));  // NaN: 0
}

// The number of a real argument, loaded on its own: the compiler would
// otherwise fetch neighbouring values with one wide load, which stalls until
// the caller's narrower stores of those values retire.
[[gnu::always_inline]] inline double RealArg(const RValue* args, int i)
{
    double d = args[i].val;
#if defined(__x86_64__) || defined(__i386__)
    __asm__("" : "+x"(d));
#endif
    return d;
}

// One storer a kind, so each writer reads its arguments without a switch;
// with allReal the arguments are known reals and read without kind tests.
// The element goes straight to dest (a fast path's place in the block, or a
// slow path's Element, copied once its checks pass).
template <WriterKind kind, bool allReal>
[[gnu::always_inline]] inline void StoreElement(uint8_t* dest, RValue* args)
{
    auto real = [args](int i) { return allReal ? RealArg(args, i) : GetArgReal(args, i); };
    auto word = [args](int i) {
        return allReal || (args[i].kind & KIND_MASK) == VALUE_REAL ? RealToUInt32(RealArg(args, i))
                                                                    : GetArgUInt32(args, i);
    };
    constexpr WriterInfo w = kWriters[kind];
    switch (kind) {
    case W_COLOUR: {
        const uint32_t colour = word(1);
        double a = real(2) * 255.0;
        a = a > 0.0 ? (a < 255.0 ? a : 255.0) : 0.0;  // NaN reads as 0
        const uint32_t value = uint32_t(a) << 24 | (colour & 0xFFFFFF);
        std::memcpy(dest, &value, 4);
        break;
    }
    case W_ARGB: {
        const uint32_t v = word(1);
        const uint32_t value = (v & 0xFF00FF00u) | (v & 0xFF) << 16 | (v >> 16 & 0xFF);
        std::memcpy(dest, &value, 4);
        break;
    }
    case W_UBYTE4: {
        uint8_t bytes[4];
        for (int k = 0; k < 4; k++)
            bytes[k] = uint8_t(word(1 + k));
        std::memcpy(dest, bytes, 4);
        break;
    }
    default:
        for (int k = 0; k < w.bytes / 4; k++) {  // unrolled: the count is a constant
            const float f = allReal ? float(RealArg(args, 1 + k)) : GetArgFloat(args, 1 + k);
            std::memcpy(dest + 4 * k, &f, 4);
        }
        break;
    }
}

template <WriterKind kind, bool allReal>
[[gnu::always_inline]] inline Element ReadElement(RValue* args)
{
    Element e{};
    StoreElement<kind, allReal>(e.bytes, args);
    return e;
}

// The validating form marks an element written; the vertex's last one
// moves the write offset to the next vertex and counts it.
[[gnu::always_inline]] inline void MarkWritten(VertexBuffer* vb, const VertexFormat* f, uint32_t now)
{
    if (now == f->elementMask) {
        vb->writtenMask = 0;
        vb->writeOffset += uint32_t(f->byteSize);
        vb->vertexCount++;
    } else {
        vb->writtenMask = now;
    }
}

// The release form's element count: a count down, one decrement and a
// test, the vertex counted when it reaches 0.
[[gnu::always_inline]] inline void CountReleaseElement(VertexBuffer* vb)
{
    if (__builtin_expect(--vb->elementsLeft == 0, 0)) {
        vb->elementsLeft = vb->elementCount;
        vb->vertexCount++;
    }
}

// The validating writer off its fast path: the whole check, any argument
// kinds, a new handle, growth, warnings and every error.
template <WriterKind kind>
[[gnu::noinline]] void ValidatingWriteSlow(int argc, RValue* args)
{
    constexpr WriterInfo w = kWriters[kind];
    if (argc != w.argc) {
        RaiseRuntimeError("VERTEX BUILDER: Illegal argument count");
        return;
    }
    VertexBuffer* vb;
    Element value;
    if (AllReal<w.argc>(args)) {
        vb = BufferOfReal(args);
        value = ReadElement<kind, true>(args);
    } else {
        const int32_t handle = GetArgInt32(args, 0);
        value = ReadElement<kind, false>(args);
        if (Probed())
            return;
        vb = BufferAt(handle);
    }
    if (vb == nullptr || vb->frozen) {
        RaiseRuntimeError("VERTEX BUILDER: Illegal vertex buffer specified.");
        return;
    }
    if (vb->buildFormat == -1) {
        RaiseRuntimeError("VERTEX BUILDER: Must use vertex_begin() before writing to buffer");
        return;
    }
    // Ids are never reused, so a format still found is the one vertex_begin
    // took writerElements from.
    if (vb->buildRecordDeletions != g_VertexFormatDeletions) {
        vb->buildRecord = VertexFormat_Get(vb->buildFormat);
        vb->buildRecordDeletions = g_VertexFormatDeletions;
    }
    const VertexFormat* f = vb->buildRecord;
    if (f == nullptr) {
        RaiseRuntimeError("VERTEX BUILDER: vertex format invalid\n\n");
        return;
    }
    if (vb->writtenMask == 0 && int64_t(vb->writeOffset) + f->byteSize > int64_t(vb->capacity) &&
        !Grow(vb, int64_t(vb->writeOffset) + f->byteSize, f->byteSize))
        return;
    // The first element of the writer's usage and type not yet written.
    const uint32_t candidates = vb->writerElements[kind];
    const uint32_t open = candidates & ~vb->writtenMask;
    if (open == 0) {
        RaiseRuntimeError(candidates != 0
                              ? "VERTEX BUILDER: element already written, must write the whole vertex first\n\n"
                              : "VERTEX BUILDER: Vertex format does not contain selected type.\n\n");
        return;
    }
    const int found = __builtin_ctz(open);
    const uint32_t now = vb->writtenMask | 1u << found;
    // One warning for every element before it not written yet.
    if (w.usage != 0)
        for (uint32_t before = ((1u << found) - 1) & ~now; before != 0; before &= before - 1)
            g_pConsole->Output("warning - %s - vertex buffer is being filled out of order, should be filled in "
                               "same order as format declaration\n",
                               w.name);
    std::memcpy(vb->data + vb->writeOffset + f->elements[found].offset, value.bytes, size_t(w.bytes));
    MarkWritten(vb, f, now);
}

// The validating writer. The fast path takes the in-order write of all-real
// arguments to the buffer named last, in a pass whose format still stands,
// with room for the vertex (below fastEnd every vertex fits, and fastEnd is
// 0 outside a pass and for a frozen buffer): it can raise nothing and warn
// of nothing. Everything else goes the whole way.
template <WriterKind kind>
void ValidatingWrite(RValue& result, int argc, RValue* args)
{
    SetZero(result);
    constexpr WriterInfo w = kWriters[kind];
    VertexBuffer* vb = s_last.vb;
    if (__builtin_expect(argc == w.argc && AllReal<w.argc>(args) && SameHandle(args) &&
                             vb->writeOffset < vb->fastEnd && vb->buildRecordDeletions == g_VertexFormatDeletions,
                         1)) {
        const VertexFormat* f = vb->buildRecord;
        const uint32_t written = vb->writtenMask;
        const uint32_t open = vb->writerElements[kind] & ~written;
        const uint32_t bit = open & (0u - open);  // the first one open
        // In order: every element before it written (no warning).
        if (__builtin_expect(f != nullptr && open != 0 && ((bit - 1) & ~written) == 0, 1)) {
            StoreElement<kind, true>(vb->data + vb->writeOffset + f->elements[__builtin_ctz(bit)].offset, args);
            MarkWritten(vb, f, written | bit);
            return;
        }
    }
    ValidatingWriteSlow<kind>(argc, args);
}

// The release writer off its fast path: any argument kinds, a new handle,
// growth, or a call that must change nothing.
template <WriterKind kind>
[[gnu::noinline]] void ReleaseWriteSlow(RValue* args)
{
    constexpr WriterInfo w = kWriters[kind];
    VertexBuffer* vb = (args[0].kind & KIND_MASK) == VALUE_REAL ? BufferOfReal(args) : BufferAt(GetArgInt32(args, 0));
    if (vb == nullptr || vb->frozen || vb->buildFormat == -1 || vb->buildStride <= 0)
        return;
    const Element value = ReadElement<kind, false>(args);
    if (Probed())
        return;
    const int64_t needed = int64_t(vb->writeOffset) + std::max(vb->buildStride, w.bytes);
    if (needed > int64_t(vb->capacity) && !Grow(vb, needed, vb->buildStride))
        return;
    std::memcpy(vb->data + vb->writeOffset, value.bytes, size_t(w.bytes));
    vb->writeOffset += uint32_t(w.bytes);
    CountReleaseElement(vb);
}

// The release writer: elements one after the other, no lookups; the guard
// keeps the write inside a live, unfrozen buffer with an open pass (fastEnd
// is 0 otherwise, and below it every element fits).
template <WriterKind kind>
void ReleaseWrite(RValue& result, RValue* args)
{
    SetZero(result);
    constexpr WriterInfo w = kWriters[kind];
    VertexBuffer* vb = s_last.vb;
    if (__builtin_expect(AllReal<w.argc>(args) && SameHandle(args) && vb->writeOffset < vb->fastEnd, 1)) {
        const uint32_t at = vb->writeOffset;
        StoreElement<kind, true>(vb->data + at, args);
        vb->writeOffset = at + uint32_t(w.bytes);
        CountReleaseElement(vb);
        return;
    }
    ReleaseWriteSlow<kind>(args);
}

#define WRITER(fn, kind)                                                                   \
    void F_##fn(RValue& result, CInstance*, CInstance*, int argc, RValue* args)            \
    {                                                                                      \
        ValidatingWrite<kind>(result, argc, args);                                         \
    }                                                                                      \
    void F_##fn##_release(RValue& result, CInstance*, CInstance*, int, RValue* args)       \
    {                                                                                      \
        ReleaseWrite<kind>(result, args);                                                  \
    }
WRITER(vertex_position, W_POS2)
WRITER(vertex_position_3d, W_POS3)
WRITER(vertex_colour, W_COLOUR)
WRITER(vertex_argb, W_ARGB)
WRITER(vertex_texcoord, W_TEX)
WRITER(vertex_normal, W_NORMAL)
WRITER(vertex_float1, W_F1)
WRITER(vertex_float2, W_F2)
WRITER(vertex_float3, W_F3)
WRITER(vertex_float4, W_F4)
WRITER(vertex_ubyte4, W_UBYTE4)
#undef WRITER

// ---- submit and freeze --------------------------------------------------------

// The object of a frozen buffer, made (again) from its kept bytes.
bool MakeObject(VertexBuffer* vb)
{
    if (!GR_VertexBuffer_Create(&vb->vbo, vb->format, int32_t(vb->vertexCount), 0)) {
        GR_VertexBuffer_FreeGL(&vb->vbo);
        return false;
    }
    const int64_t bytes = std::min<int64_t>(int64_t(vb->vertexCount) * vb->vbo.stride, vb->capacity);
    GR_VertexBuffer_Upload(&vb->vbo, vb->data, bytes);
    return true;
}

int Freeze(VertexBuffer* vb)
{
    if (!MakeObject(vb)) {
        vb->frozen = false;
        return -1;
    }
    vb->frozen = true;
    return 0;
}

void Submit(VertexBuffer* vb, int type, int64_t textureArg)
{
    PlatformTexture* texture = nullptr;
    if (!Shader_TextureArg(textureArg, &texture))
        texture = nullptr;
    const VertexFormat* f = VertexFormat_Get(vb->format);
    if (f == nullptr || f->byteSize <= 0) {
        RaiseRuntimeError("vertex_submit: vertex format invalid");
        return;
    }
    if (vb->frozen) {
        if (!GR_VertexBuffer_IsReady(&vb->vbo) && !MakeObject(vb))
            return;
        GR_VertexBuffer_Draw(type, int32_t(vb->vertexCount), vb->format, texture, &vb->vbo);
        return;
    }
    const int64_t stride = f->byteSize;
    // Whole vertices only, and never past the block (a release pass may
    // have written fewer bytes than its vertex count says).
    const int64_t count = std::min<int64_t>(vb->vertexCount, int64_t(vb->capacity) / stride);
    s_lastSubmit = VertexSubmitInfo();
    if (count <= 0)
        return;
    const int maxVertices = GR_Batch_MaxVertices(), maxBytes = GR_Batch_MaxBytes();
    if (count < maxVertices && count * stride < maxBytes) {
        if (void* room = GR_Batch_Alloc(type, texture, vb->format, int(count)))
            std::memcpy(room, vb->data, size_t(count * stride));
        s_lastSubmit = {1, int32_t(count)};
        return;
    }
    const int multiple = type == PT_PointList ? 1 : type == PT_LineList ? 2 : type == PT_TriangleList ? 3 : 0;
    if (multiple == 0) {
        g_pConsole->Output("vertex_submit()::size exceeds maximum allowable size\n");
        return;
    }
    const int64_t chunk = std::min<int64_t>(maxVertices, maxBytes / stride) / multiple * multiple;
    if (chunk <= 0)
        return;
    // One upload of the whole list, drawn chunk by chunk from the stream
    // object; the batch block is the way only without buffer objects.
    if (GR_Batch_Stream(type, texture, vb->format, vb->data, int(count), int(chunk))) {
        s_lastSubmit = {int32_t((count + chunk - 1) / chunk), int32_t(std::min(chunk, count))};
        return;
    }
    for (int64_t first = 0; first < count; first += chunk) {
        const int64_t n = std::min(chunk, count - first);
        if (void* room = GR_Batch_Alloc(type, texture, vb->format, int(n)))
            std::memcpy(room, vb->data + first * stride, size_t(n * stride));
        if (s_lastSubmit.chunks++ == 0)
            s_lastSubmit.firstChunk = int32_t(n);
    }
}

#define VB_BUILTIN(name) \
    void F_##name([[maybe_unused]] RValue& result, CInstance*, CInstance*, [[maybe_unused]] int argc, \
                  [[maybe_unused]] RValue* args)

VB_BUILTIN(vertex_submit)
{
    SetReal(&result, -1.0);
    if (argc != 3) {
        RaiseRuntimeError("vertex_submit: Illegal argument count");
        return;
    }
    const int32_t handle = GetArgInt32(args, 0);
    const int32_t type = GetArgInt32(args, 1);
    const int64_t texture = GetArgPtrOrNumber(args, 2);
    if (Probed())
        return;
    VertexBuffer* vb = VertexBuffer_Get(handle);
    if (vb == nullptr) {
        RaiseRuntimeError("vertex_submit: Illegal vertex buffer specified.");
        return;
    }
    if (vb->format == -1) {
        RaiseRuntimeError("vertex_submit: Must finish with vertex_end() before submitting.");
        return;
    }
    if (type < 1 || type > (vb->frozen ? 5 : 6)) {
        RaiseRuntimeError("vertex_submit: Primitive type error.");
        return;
    }
    Submit(vb, type, texture);
}

// The release submit checks only what keeps it safe: a buffer with content
// and a primitive type the batch knows.
VB_BUILTIN(vertex_submit_release)
{
    SetReal(&result, -1.0);
    VertexBuffer* vb = VertexBuffer_Get(GetArgInt32(args, 0));
    const int32_t type = GetArgInt32(args, 1);
    const int64_t texture = GetArgPtrOrNumber(args, 2);
    if (vb == nullptr || vb->format == -1 || type < 1 || type > 6 || Probed())
        return;
    Submit(vb, type, texture);
}

VB_BUILTIN(vertex_freeze)
{
    SetReal(&result, -1.0);
    if (argc != 1) {
        RaiseRuntimeError("vertex_freeze: Illegal argument count");
        return;
    }
    const int32_t handle = GetArgInt32(args, 0);
    if (Probed())
        return;
    VertexBuffer* vb = VertexBuffer_Get(handle);
    if (vb == nullptr || vb->frozen) {
        RaiseRuntimeError("vertex_freeze: Illegal vertex buffer specified.");
        return;
    }
    if (vb->buildFormat != -1) {
        RaiseRuntimeError("vertex_freeze: must end the vertex builder first");
        return;
    }
    SetReal(&result, double(Freeze(vb)));
}

VB_BUILTIN(vertex_freeze_release)
{
    SetReal(&result, -1.0);
    VertexBuffer* vb = VertexBuffer_Get(GetArgInt32(args, 0));
    if (vb == nullptr || vb->frozen || vb->buildFormat != -1 || Probed())
        return;
    SetReal(&result, double(Freeze(vb)));
}

// ---- the buffers ----------------------------------------------------------------

VB_BUILTIN(vertex_create_buffer)
{
    SetReal(&result, -1.0);
    if (argc != 0) {
        RaiseRuntimeError("vertex_create_buffer: Illegal argument count");
        return;
    }
    SetReal(&result, double(Allocate(32768)));
}

VB_BUILTIN(vertex_create_buffer_ext)
{
    SetReal(&result, -1.0);
    const int64_t size = GetArgCount(args, 0);
    if (Probed())
        return;
    if (size > INT32_MAX) {
        RaiseRuntimeError("vertex_create_buffer_ext: could not create vertex buffer");
        return;
    }
    SetReal(&result, double(Allocate(uint32_t(std::max<int64_t>(size, 256)))));
}

VB_BUILTIN(vertex_delete_buffer)
{
    SetReal(&result, 0.0);
    if (argc != 1) {
        RaiseRuntimeError("vertex_delete_buffer: Illegal argument count");
        return;
    }
    const int32_t handle = GetArgInt32(args, 0);
    if (Probed())
        return;
    if (VertexBuffer_Get(handle) == nullptr) {
        RaiseRuntimeError("vertex_delete_buffer: Invalid vertex buffer specified");
        return;
    }
    Free(handle);
}

VB_BUILTIN(vertex_begin)
{
    SetReal(&result, 0.0);
    const int32_t handle = GetArgInt32(args, 0);
    const int32_t format = GetArgInt32(args, 1);
    if (Probed())
        return;
    VertexBuffer* vb = VertexBuffer_Get(handle);
    if (vb == nullptr || vb->frozen) {
        RaiseRuntimeError("Illegal vertex buffer specified");
        return;
    }
    const VertexFormat* f = VertexFormat_Get(format);
    if (f == nullptr) {
        RaiseRuntimeError("Illegal vertex format specified");
        return;
    }
    vb->writtenMask = 0;
    vb->writeOffset = 0;
    vb->vertexCount = 0;
    vb->buildFormat = f->id;
    vb->elementCount = uint32_t(f->elementCount);
    vb->elementsLeft = vb->elementCount;
    vb->buildStride = f->byteSize;
    SetWriterElements(vb, f);
    vb->buildRecord = f;
    vb->buildRecordDeletions = g_VertexFormatDeletions;
    SetFastEnd(vb);
}

VB_BUILTIN(vertex_end)
{
    SetReal(&result, 0.0);
    const int32_t handle = GetArgInt32(args, 0);
    if (Probed())
        return;
    VertexBuffer* vb = VertexBuffer_Get(handle);
    if (vb == nullptr || vb->frozen) {
        RaiseRuntimeError("Illegal vertex buffer specified.");
        return;
    }
    if (vb->writtenMask != 0) {
        RaiseRuntimeError("Must finish writing vertex before end.");
        return;
    }
    vb->format = vb->buildFormat;
    vb->buildFormat = -1;
    vb->buildStride = 0;
    SetFastEnd(vb);
}

VB_BUILTIN(vertex_get_number)
{
    SetReal(&result, 0.0);
    if (argc != 1) {
        RaiseRuntimeError("vertex_get_number: Illegal argument count");
        return;
    }
    const int32_t handle = GetArgInt32(args, 0);
    if (Probed())
        return;
    const VertexBuffer* vb = VertexBuffer_Get(handle);
    if (vb == nullptr) {
        RaiseRuntimeError("vertex_get_number: specified vertex buffer doesn't exists");
        return;
    }
    SetReal(&result, double(vb->vertexCount));
}

VB_BUILTIN(vertex_get_buffer_size)
{
    SetReal(&result, -1.0);
    const int32_t handle = GetArgInt32(args, 0);
    if (Probed())
        return;
    const VertexBuffer* vb = VertexBuffer_Get(handle);
    if (vb == nullptr) {
        RaiseRuntimeError("Vertex Buffer index is out of range");
        return;
    }
    SetReal(&result, double(vb->capacity));
}

// The two copies from a byte buffer; names is the message prefix.
void FromBuffer(RValue& result, RValue* args, bool ext)
{
    SetReal(&result, -1.0);
    const char* name = ext ? "vertex_create_buffer_from_buffer_ext" : "vertex_create_buffer_from_buffer";
    const int32_t source = GetArgInt32(args, 0);
    const int32_t format = GetArgInt32(args, 1);
    const int64_t offset = ext ? GetArgCount(args, 2) : 0;
    const int64_t count = ext ? GetArgCount(args, 3) : 0;
    if (Probed())
        return;
    IBuffer* b = GetBuffer(source);
    if (b == nullptr) {
        RaiseRuntimeError("%s: specified buffer doesn't exists", name);
        return;
    }
    const VertexFormat* f = VertexFormat_Get(format);
    if (f == nullptr) {
        RaiseRuntimeError("%s: specified vertex format doesn't exist", name);
        return;
    }
    const int64_t stride = f->byteSize;
    const int64_t bytes = ext ? stride * count : b->m_size;
    if (stride <= 0 || count < 0 || bytes > INT32_MAX || offset < INT32_MIN || offset > INT32_MAX) {
        RaiseRuntimeError("%s: could not create vertex buffer", name);
        return;
    }
    const int32_t handle = Allocate(uint32_t(ext ? bytes : std::max<int64_t>(bytes, 256)));
    if (handle < 0) {
        RaiseRuntimeError("%s: could not create vertex buffer", name);
        return;
    }
    VertexBuffer* vb = s_table[size_t(handle)];
    if (ext)
        Buffer_CopyRegion(vb->data, int32_t(bytes), b->m_pData, b->m_size, int32_t(offset), int32_t(bytes), 0, false,
                          b->m_kind == BUFFER_WRAP);
    else if (bytes > 0 && b->m_pData != nullptr)
        std::memcpy(vb->data, b->m_pData, size_t(bytes));
    vb->writeOffset = uint32_t(bytes);
    vb->vertexCount = uint32_t(ext ? count : bytes / stride);
    vb->format = f->id;
    vb->buildFormat = -1;
    vb->elementCount = uint32_t(f->elementCount);
    SetReal(&result, double(handle));
}

VB_BUILTIN(vertex_create_buffer_from_buffer)
{
    if (argc != 2) {
        SetReal(&result, -1.0);
        RaiseRuntimeError("vertex_create_buffer_from_buffer: Illegal argument count");
        return;
    }
    FromBuffer(result, args, false);
}

VB_BUILTIN(vertex_create_buffer_from_buffer_ext)
{
    if (argc != 4) {
        SetReal(&result, -1.0);
        RaiseRuntimeError("vertex_create_buffer_from_buffer_ext: Illegal argument count");
        return;
    }
    FromBuffer(result, args, true);
}

#undef VB_BUILTIN

// The built-ins the release mode replaces, with their registered counts.
struct Swappable {
    const char* name;
    BuiltinFunction validating;
    BuiltinFunction release;
    int32_t argc;
};

const Swappable kSwappable[] = {
    {"vertex_position", F_vertex_position, F_vertex_position_release, 3},
    {"vertex_position_3d", F_vertex_position_3d, F_vertex_position_3d_release, 4},
    {"vertex_colour", F_vertex_colour, F_vertex_colour_release, 3},
    {"vertex_color", F_vertex_colour, F_vertex_colour_release, 3},
    {"vertex_argb", F_vertex_argb, F_vertex_argb_release, 2},
    {"vertex_texcoord", F_vertex_texcoord, F_vertex_texcoord_release, 3},
    {"vertex_normal", F_vertex_normal, F_vertex_normal_release, 4},
    {"vertex_float1", F_vertex_float1, F_vertex_float1_release, 2},
    {"vertex_float2", F_vertex_float2, F_vertex_float2_release, 3},
    {"vertex_float3", F_vertex_float3, F_vertex_float3_release, 4},
    {"vertex_float4", F_vertex_float4, F_vertex_float4_release, 5},
    {"vertex_ubyte4", F_vertex_ubyte4, F_vertex_ubyte4_release, 5},
    {"vertex_submit", F_vertex_submit, F_vertex_submit_release, 3},
    {"vertex_freeze", F_vertex_freeze, F_vertex_freeze_release, 1},
};

} // namespace

VertexBuffer* VertexBuffer_Get(int32_t handle)
{
    return handle >= 0 && size_t(handle) < s_table.size() ? s_table[size_t(handle)] : nullptr;
}

VertexSubmitInfo VertexBuffer_LastSubmit()
{
    return s_lastSubmit;
}

void VertexBuffer_ReleaseAllVBOs()
{
    for (VertexBuffer* vb : s_table)
        if (vb != nullptr)
            GR_VertexBuffer_FreeGL(&vb->vbo);
}

void VertexBuffer_FreeAll()
{
    for (size_t i = 0; i < s_table.size(); i++)
        if (s_table[i] != nullptr)
            Free(int32_t(i));
    s_table.clear();
    s_table.shrink_to_fit();
}

int32_t VertexBuffer_Count()
{
    int32_t n = 0;
    for (const VertexBuffer* vb : s_table)
        n += vb != nullptr ? 1 : 0;
    return n;
}

void VertexBuffer_RegisterBuiltins()
{
    RegisterBuiltin("vertex_create_buffer", F_vertex_create_buffer, 0);
    RegisterBuiltin("vertex_create_buffer_ext", F_vertex_create_buffer_ext, 1);
    RegisterBuiltin("vertex_delete_buffer", F_vertex_delete_buffer, 1);
    RegisterBuiltin("vertex_begin", F_vertex_begin, 2);
    RegisterBuiltin("vertex_end", F_vertex_end, 1);
    for (const Swappable& s : kSwappable)
        RegisterBuiltin(s.name, s.validating, s.argc);
    RegisterBuiltin("vertex_get_number", F_vertex_get_number, 1);
    RegisterBuiltin("vertex_get_buffer_size", F_vertex_get_buffer_size, 1);
    RegisterBuiltin("vertex_create_buffer_from_buffer", F_vertex_create_buffer_from_buffer, 2);
    RegisterBuiltin("vertex_create_buffer_from_buffer_ext", F_vertex_create_buffer_from_buffer_ext, 4);
    // The byte buffers reach vertex buffers by handle.
    g_BufferVertexHooks.get = [](int32_t handle, const uint8_t** data, int32_t* vertexCount, int32_t* vertexSize,
                                 bool* frozen) {
        const VertexBuffer* vb = VertexBuffer_Get(handle);
        if (vb == nullptr)
            return false;
        const VertexFormat* f = VertexFormat_Get(vb->format);
        *data = vb->data;
        *vertexSize = f != nullptr ? f->byteSize : 0;
        // Never more vertices than the block holds.
        *vertexCount = *vertexSize > 0 ? int32_t(std::min<int64_t>(vb->vertexCount, vb->capacity / *vertexSize)) : 0;
        *frozen = vb->frozen;
        return true;
    };
}

void RegisterVertexBuiltinsFast(bool validating)
{
    for (const Swappable& s : kSwappable)
        ReplaceBuiltin(s.name, validating ? s.validating : s.release);
}
