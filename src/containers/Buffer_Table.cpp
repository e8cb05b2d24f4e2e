/*
 * Keeps the table of buffer handles and the script built-ins that act on them. A handle is an
 * index into a growable array of IBuffer pointers: AllocBufferSlot reserves a free entry with a
 * marker under the allocation mutex, and StoreNew then puts the finished buffer there, so a slot
 * still being filled counts as taken but not as valid. Built-ins turn their arguments into
 * handles, check them through GetBuffer or Valid, and hand the work to the buffer's virtual
 * methods. Vertex-buffer and surface built-ins reach the graphics layer only through installed
 * hooks. RegisterBufferBuiltins creates both mutexes before any built-in is registered.
 */
#include "containers/Buffer_Table.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "containers/Buffer_Async.h"
#include "containers/DS_BuiltinSupport.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "script/Code_Builtin.h"
#include "script/Code_BuiltinChecked.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"

// Vertex-buffer access for the three vertex built-ins; while its get hook is null, GetVertexSource
// reports every vertex buffer as missing.
BufferVertexHooks g_BufferVertexHooks;

namespace {

// Indexed by handle; each entry is null (free), kReserved (being built) or a live buffer. The
// array only doubles and never shrinks, so a handle keeps naming the same slot until it is freed.
IBuffer** g_buffers = nullptr;
// Number of entries allocated in g_buffers; 0 until the first slot is asked for.
int32_t g_bufferCapacity = 0;
// Marks a slot chosen while its buffer is being built.
IBuffer* const kReserved = reinterpret_cast<IBuffer*>(uintptr_t(1));

// Created once, on the first call; it guards slot allocation only, not lookups or frees.
CMutex* AllocMutex()
{
    static CMutex* mutex = Mutex_Create("Buffer_Alloc");
    return mutex;
}

// Reserved slots fail this test, so a buffer still being built is invisible to GetBuffer,
// buffer_delete and CountBuffers. Handles of -1 or of at least the capacity also fail.
bool Valid(int32_t handle)
{
    return handle >= 0 && handle < g_bufferCapacity && g_buffers[handle] != nullptr && g_buffers[handle] != kReserved;
}

// No lock: the caller got this slot from AllocBufferSlot, which marked it reserved, so no other
// allocation can hand it out meanwhile.
void Store(int32_t handle, IBuffer* buffer)
{
    g_buffers[handle] = buffer;
}

// Only the fast kind gets the subclass with single-byte overrides; every other kind shares
// Buffer_Standard, whose behaviour follows m_kind.
IBuffer* MakeBuffer(int32_t size, int32_t kind, int32_t alignment)
{
    if (kind == BUFFER_FAST)
        return new Buffer_Fast(size, kind, alignment);
    return new Buffer_Standard(size, kind, alignment);
}

// The buffer becomes visible to GetBuffer as soon as it is stored, so it must be fully built
// first.
int32_t StoreNew(IBuffer* buffer)
{
    const int32_t handle = AllocBufferSlot();
    Store(handle, buffer);
    return handle;
}

// ---- built-ins ---------------------------------------------------------------------------------

IBuffer* BufferArg(RValue* args, int index, int32_t* handleOut = nullptr)
{
    // The handle is read first so the error message can show it. Callers still test for null after
    // the error is raised, so they stop there if raising returns.
    const int32_t handle = GetArgInt32(args, index);
    if (handleOut != nullptr)
        *handleOut = handle;
    IBuffer* b = GetBuffer(handle);
    if (b == nullptr)
        RaiseRuntimeError("Illegal Buffer Index %d", handle);
    return b;
}

// The handle of buffer_exists and the two getters: only numbers, strings,
// int32, int64, bool and references name a buffer.
IBuffer* SoftBufferArg(const RValue& v)
{
    // Other value kinds answer "no buffer" instead of raising, which lets buffer_exists return
    // false for any argument.
    switch (ValueKind(v)) {
    case VALUE_REAL: case VALUE_STRING: case VALUE_INT32: case VALUE_INT64: case VALUE_BOOL: case VALUE_REF:
        break;
    default:
        return nullptr;
    }
    bool failed = false;
    int32_t handle;
    if (ValueKind(v) == VALUE_STRING) {
        // A string names a buffer only when it parses as an integer, e.g. "3" gives handle 3; text
        // that does not parse gives no buffer.
        handle = StrToInt32(RefString_Text(v.pRefString), &failed);
        if (failed)
            return nullptr;
    } else {
        handle = ValueToInt32(v);
    }
    return GetBuffer(handle);
}

void buffer_create(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Preset so that each refusal below returns -1.
    SetResultReal(result, -1.0);
    // The size as given, so one past the 32-bit range is refused, not wrapped.
    const int64_t size = GetArgCount(args, 0);
    const int32_t kind = GetArgInt32(args, 1);
    const int32_t alignment = GetArgInt32(args, 2);
    if (size < 0) {
        RaiseRuntimeError("buffer_create: Illegal size %lld", static_cast<long long>(size));
        return;
    }
    if (alignment < 1 || alignment > 1024) {
        RaiseRuntimeError("buffer_create: Illegal alignment size %d", alignment);
        return;
    }
    if (size > g_BufferMaxSize) {
        RaiseRuntimeError("buffer_create: Illegal size %lld", static_cast<long long>(size));
        return;
    }
    // The size is at most g_BufferMaxSize, an int32_t, so the narrowing keeps its value.
    SetResultReal(result, CreateBuffer(static_cast<int32_t>(size), kind, alignment));
}

void buffer_delete(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // Invalid handles, reserved slots included, are ignored without an error.
    const int32_t handle = GetArgInt32(args, 0);
    if (!Valid(handle))
        return;
    // A buffer with users is kept, and an error is raised instead.
    if (g_buffers[handle]->m_useCount > 0) {
        RaiseRuntimeError("Cannot delete buffer, it's in use by %d others", g_buffers[handle]->m_useCount);
        return;
    }
    FreeBuffer(handle);
}

void buffer_write(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1.0);
    // The result is Write's own code (0, -1, -2 or -4), or -1 when the handle is invalid.
    if (IBuffer* b = BufferArg(args, 0))
        SetResultReal(result, b->Write(GetArgInt32(args, 1), &args[2]));
}

void buffer_read(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, 0.0);
    IBuffer* b = BufferArg(args, 0);
    if (b == nullptr)
        return;
    const int32_t type = GetArgInt32(args, 1);
    // Read stores the value it read straight into result.
    const int rc = b->Read(type, &result);
    // Only the nothing-to-read case (-1 with the value -3) becomes 0 plus an error; an unknown
    // type returns -1 with the value 0 and raises nothing.
    if (rc == -1 && ValueKind(result) == VALUE_REAL && result.val == -3.0) {
        SetResultReal(result, 0.0);
        RaiseRuntimeError("Attempting to read from outside the buffer, returning 0");
    }
}

void buffer_poke(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (IBuffer* b = BufferArg(args, 0))
        b->Poke(GetArgInt32(args, 1), GetArgInt32(args, 2), &args[3]);
}

void buffer_peek(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    if (b == nullptr)
        return;
    const int32_t offset = GetArgInt32(args, 1);
    const int32_t type = GetArgInt32(args, 2);
    // Set before Peek so that, if Peek stores nothing, the script gets undefined.
    SetResultUndefined(result);
    b->Peek(offset, type, &result);
}

void buffer_seek(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1.0);
    // The result is the position value Seek returns.
    if (IBuffer* b = BufferArg(args, 0))
        SetResultReal(result, b->Seek(GetArgInt32(args, 1), GetArgInt32(args, 2)));
}

void buffer_save(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    if (b == nullptr)
        return;
    const char* name = GetArgString(args, 1);
    // A failed write is reported, not answered as success.
    if (b->Save(name, 0, -1)) {
        SetResultReal(result, 0.0);
    } else {
        g_pConsole->Output("buffer_save: failed to write %s\n", name);
        SetResultReal(result, -1.0);
    }
}

void buffer_save_ext(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // The result is never set, so a failed save cannot be seen by the script.
    if (IBuffer* b = BufferArg(args, 0))
        b->Save(GetArgString(args, 1), GetArgInt32(args, 2), GetArgCount32(args, 3));
}

void buffer_load(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const char* name = GetArgString(args, 0);
    // The new buffer gets a handle only after Load succeeds; on failure it is deleted and no slot
    // is used.
    auto* b = new Buffer_Standard();
    if (!b->Load(name, 0, -1, 0)) {
        delete b;
        g_pConsole->Output("ERROR!!! :: Failed to open file: %s for buffer_load()\n", name);
        SetResultReal(result, -1.0);
        return;
    }
    SetResultReal(result, StoreNew(b));
}

void buffer_load_ext(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // Loads the whole file into an existing buffer, starting at the given destination offset.
    if (IBuffer* b = BufferArg(args, 0))
        b->Load(GetArgString(args, 1), 0, -1, GetArgInt32(args, 2));
}

void buffer_load_partial(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (IBuffer* b = BufferArg(args, 0))
        b->Load(GetArgString(args, 1), GetArgInt32(args, 2), GetArgCount32(args, 3), GetArgInt32(args, 4));
}

void buffer_copy(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Valid is used directly, rather than BufferArg, so that each error names the source or the
    // destination.
    const int32_t source = GetArgInt32(args, 0);
    const int32_t dest = GetArgInt32(args, 3);
    if (!Valid(source)) {
        RaiseRuntimeError("Illegal Source Buffer Index %d", source);
        return;
    }
    if (!Valid(dest)) {
        RaiseRuntimeError("Illegal Destination Buffer Index %d", dest);
        return;
    }
    // One buffer cannot be both source and destination of this copy.
    if (source == dest) {
        RaiseRuntimeError("Source and Destination buffers can't be the same");
        return;
    }
    // The result is set only once every check has passed; a failed check leaves it as the caller
    // had it.
    SetResultReal(result, 0.0);
    g_buffers[source]->Copy(GetArgInt32(args, 1), GetArgCount32(args, 2), g_buffers[dest], GetArgInt32(args, 4));
}

void buffer_exists(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Never raises: any argument that names no live buffer answers false.
    SetResultBool(result, SoftBufferArg(args[0]) != nullptr);
}

void buffer_get_type(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    IBuffer* b = SoftBufferArg(args[0]);
    // -1 for anything that is not a live buffer.
    SetResultReal(result, b != nullptr ? b->m_kind : -1);
}

void buffer_get_alignment(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    IBuffer* b = SoftBufferArg(args[0]);
    SetResultReal(result, b != nullptr ? b->m_alignment : -1);
}

void buffer_fill(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // Arguments are taken as offset 1, type 2, value 3 and size 4; stride -1 and zeroGaps true are
    // always passed.
    if (IBuffer* b = BufferArg(args, 0))
        b->Fill(GetArgInt32(args, 1), GetArgCount32(args, 4), GetArgInt32(args, 2), &args[3], -1, true);
}

void buffer_get_size(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1.0);
    // The allocated size, not the used size.
    if (IBuffer* b = BufferArg(args, 0))
        SetResultReal(result, b->m_size);
}

void buffer_tell(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1.0);
    if (IBuffer* b = BufferArg(args, 0))
        SetResultReal(result, b->m_position);
}

void buffer_resize(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    if (b == nullptr)
        return;
    // Read in 64 bits so that a value past 2^31 is refused rather than wrapped to a negative size.
    const int64_t size = GetArgCount(args, 1);
    // Negative sizes (and sizes past the largest buffer) are refused.
    if (size < 0 || size > g_BufferMaxSize) {
        RaiseRuntimeError("buffer_resize: Illegal size %lld", static_cast<long long>(size));
        return;
    }
    // A user (a sound playing its bytes) holds on to the block: moving or
    // freeing it is refused as deleting is.
    if (b->m_useCount > 0) {
        RaiseRuntimeError("Cannot resize buffer, it's in use by %d others", b->m_useCount);
        return;
    }
    // The value Resize returns is not checked.
    b->Resize(static_cast<int32_t>(size));
}

void buffer_md5(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // MD5 writes its answer straight into result; an invalid handle leaves result unset.
    if (IBuffer* b = BufferArg(args, 0))
        b->MD5(&result, GetArgInt32(args, 1), GetArgCount32(args, 2));
}

void buffer_sha1(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Same pattern as buffer_md5, with SHA1.
    if (IBuffer* b = BufferArg(args, 0))
        b->SHA1(&result, GetArgInt32(args, 1), GetArgCount32(args, 2));
}

void buffer_crc32(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Same pattern as buffer_md5, with CRC32.
    if (IBuffer* b = BufferArg(args, 0))
        b->CRC32(&result, GetArgInt32(args, 1), GetArgCount32(args, 2));
}

void buffer_base64_encode(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Same pattern: Base64Encode fills result directly.
    if (IBuffer* b = BufferArg(args, 0))
        b->Base64Encode(&result, GetArgInt32(args, 1), GetArgCount32(args, 2));
}

void buffer_base64_decode(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const char* text = GetArgString(args, 0);
    // Same pattern as buffer_load: the buffer gets a handle only if decoding succeeds.
    auto* b = new Buffer_Standard();
    if (!b->Base64Decode(text, 0, -1)) {
        delete b;
        SetResultReal(result, -1.0);
        return;
    }
    SetResultReal(result, StoreNew(b));
}

void buffer_base64_decode_ext(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // Decodes into an existing buffer at the destination offset, with count -1.
    if (IBuffer* b = BufferArg(args, 0))
        b->Base64Decode(GetArgString(args, 1), GetArgInt32(args, 2), -1);
}

void buffer_sizeof(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Answers 0 for the text types and for unknown codes.
    SetResultReal(result, Buffer_SizeOf(GetArgInt32(args, 0)));
}

void buffer_get_address(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    if (b == nullptr)
        return;
    // The old contents of result are released before it is overwritten with a raw pointer value.
    ReleaseValue(&result);
    result.ptr = b->m_pData;
    result.flags = 0;
    result.kind = VALUE_PTR;
}

bool SurfaceExists(int32_t surface)
{
    // Until the exists hook is installed, every surface counts as missing and raises an error.
    if (g_BufferSurfaceHooks.exists != nullptr && g_BufferSurfaceHooks.exists(surface))
        return true;
    RaiseRuntimeError("surface does not exist %d", surface);
    return false;
}

void buffer_get_surface(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    if (b == nullptr)
        return;
    const int32_t surface = GetArgInt32(args, 1);
    if (!SurfaceExists(surface))
        return;
    // Unlike buffer_set_surface, which passes its offset to SetSurface, this sets the buffer's
    // position with Seek(0, offset) before GetSurface runs.
    b->Seek(0, GetArgInt32(args, 2));
    b->GetSurface(surface);
}

void buffer_set_surface(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    if (b == nullptr)
        return;
    const int32_t surface = GetArgInt32(args, 1);
    if (!SurfaceExists(surface))
        return;
    b->SetSurface(surface, GetArgInt32(args, 2));
}

void buffer_set_used_size(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    if (b == nullptr)
        return;
    const int64_t size = GetArgCount(args, 1);
    if (size < 0) {
        RaiseRuntimeError("Illegal size passed to buffer_set_used_size %lld", static_cast<long long>(size));
        return;
    }
    // The used size only rises and never passes the allocated size. With used 10 and size 100: 5
    // keeps 10, 50 gives 50, and 500 gives 100.
    b->m_usedSize = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(b->m_usedSize, size), b->m_size));
}

// Vertex-buffer checks shared by the three built-ins; names is the message
// prefix set. False (with the error raised) when the checks fail.
struct VertexSource {
    // The vertex data as the hook reports it: vertex count times vertex size bytes.
    const uint8_t* data;
    int32_t count;
    int32_t vertexSize;
};

// Each caller passes its own three messages, so every error carries its built-in's name. The
// checks run in order: missing, frozen, empty.
bool GetVertexSource(int32_t vb, const char* missing, const char* frozenText, const char* empty, VertexSource* out)
{
    bool frozen = false;
    if (g_BufferVertexHooks.get == nullptr ||
        !g_BufferVertexHooks.get(vb, &out->data, &out->count, &out->vertexSize, &frozen)) {
        RaiseRuntimeError("%s", missing);
        return false;
    }
    if (frozen) {
        RaiseRuntimeError("%s", frozenText);
        return false;
    }
    // Null data or a count or vertex size that is not positive all count as empty.
    if (out->count <= 0 || out->vertexSize <= 0 || out->data == nullptr) {
        RaiseRuntimeError("%s", empty);
        return false;
    }
    return true;
}

int32_t CreateFromVertices(const VertexSource& src, int32_t start, int32_t count, int32_t kind, int32_t alignment)
{
    // The product is taken in 64 bits; a size past the cap returns -1 without raising an error.
    const int64_t bytes = int64_t(count) * src.vertexSize;
    if (bytes > g_BufferMaxSize)
        return -1;
    // CreateBuffer returns -1 for an unknown kind, so GetBuffer finds nothing and the error below
    // is raised.
    const int32_t handle = CreateBuffer(static_cast<int32_t>(bytes), kind, alignment);
    IBuffer* b = GetBuffer(handle);
    if (b == nullptr) {
        RaiseRuntimeError("buffer_create_from_vertex_buffer: Error occurred created buffer");
        return -1;
    }
    // Copies from vertex start onward, with no growth or wrap. With vertex size 24, start 2 and
    // count 3, it copies 72 bytes from source offset 48 to offset 0.
    CopyToBuffer(b, src.data, static_cast<int32_t>(int64_t(src.vertexSize) * src.count),
                 static_cast<int32_t>(int64_t(start) * src.vertexSize), static_cast<int32_t>(bytes), 0, false, false,
                 false);
    return handle;
}

void buffer_create_from_vertex_buffer(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1.0);
    VertexSource src;
    if (!GetVertexSource(GetArgInt32(args, 0), "buffer_create_from_vertex_buffer: Specified vertex buffer doesn't exist.",
                         "buffer_create_from_vertex_buffer: Can't create buffer from frozen vertex buffer.",
                         "buffer_create_from_vertex_buffer: Can't create buffer from empty vertex buffer.", &src))
        return;
    const int32_t alignment = GetArgInt32(args, 2);
    if (alignment < 1 || alignment > 1024) {
        RaiseRuntimeError("buffer_create_from_vertex_buffer: Illegal alignment size");
        return;
    }
    // Copies the whole vertex buffer, from vertex 0.
    SetResultReal(result, CreateFromVertices(src, 0, src.count, GetArgInt32(args, 1), alignment));
}

void buffer_create_from_vertex_buffer_ext(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1.0);
    VertexSource src;
    if (!GetVertexSource(GetArgInt32(args, 0),
                         "buffer_create_from_vertex_buffer_ext: Specified vertex buffer doesn't exist.",
                         "buffer_create_from_vertex_buffer_ext: Can't create buffer from frozen vertex buffer.",
                         "buffer_create_from_vertex_buffer_ext: Can't create buffer from empty vertex buffer.", &src))
        return;
    const int32_t alignment = GetArgInt32(args, 2);
    if (alignment < 1 || alignment > 1024) {
        RaiseRuntimeError("buffer_create_from_vertex_buffer_ext: Illegal alignment size");
        return;
    }
    const int32_t start = GetArgInt32(args, 3);
    const int32_t count = GetArgCount32(args, 4);
    if (count < 1) {
        RaiseRuntimeError("buffer_create_from_vertex_buffer_ext: Specified number of verts invalid.");
        return;
    }
    // The count is then clamped to the vertices that remain: with 8 vertices, start 5 and count
    // 10, it copies 3.
    if (start < 0 || start >= src.count) {
        RaiseRuntimeError("buffer_create_from_vertex_buffer_ext: Specified start vertex out of range.");
        return;
    }
    SetResultReal(result,
                  CreateFromVertices(src, start, std::min(count, src.count - start), GetArgInt32(args, 1), alignment));
}

void buffer_copy_from_vertex_buffer(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    VertexSource src;
    if (!GetVertexSource(GetArgInt32(args, 0), "buffer_copy_from_vertex_buffer: Illegal Vertex Buffer Index",
                         "buffer_copy_from_vertex_buffer: Can't copy from frozen vertex buffer.",
                         "buffer_copy_from_vertex_buffer: Can't copy from empty vertex buffer.", &src))
        return;
    const int32_t start = GetArgInt32(args, 1);
    const int32_t count = GetArgCount32(args, 2);
    if (count < 1) {
        RaiseRuntimeError("buffer_copy_from_vertex_buffer: Specified number of verts invalid.");
        return;
    }
    if (start < 0 || start >= src.count) {
        RaiseRuntimeError("buffer_copy_from_vertex_buffer: Specified start vertex out of range.");
        return;
    }
    // The destination is checked only after every vertex-buffer check has passed.
    IBuffer* dest = GetBuffer(GetArgInt32(args, 3));
    if (dest == nullptr) {
        RaiseRuntimeError("buffer_copy_from_vertex_buffer: Illegal Destination Buffer Index");
        return;
    }
    const int32_t n = std::min(count, src.count - start);
    // The destination grows when it is a grow buffer or is empty, and wraps when it is a wrap
    // buffer; the source never wraps. The result is never set.
    CopyToBuffer(dest, src.data, static_cast<int32_t>(int64_t(src.vertexSize) * src.count),
                 static_cast<int32_t>(int64_t(start) * src.vertexSize),
                 static_cast<int32_t>(int64_t(n) * src.vertexSize), GetArgInt32(args, 4),
                 dest->m_kind == BUFFER_GROW || dest->m_size == 0, dest->m_kind == BUFFER_WRAP, false);
}

// Compress and decompress: the new buffer takes the block over (a fast one
// copies it), keeping the source's kind and alignment.
void FromBlock(RValue& result, IBuffer* source, uint8_t* block, int32_t length)
{
    // With no block or no bytes, the block is freed and the preset -1 stays the result.
    if (block == nullptr || length <= 0) {
        KILN_FREE(block);
        return;
    }
    // Passed as owned, so a standard buffer adopts the block and a fast one frees it after
    // copying.
    SetResultReal(result, CreateBufferFromData(block, length, true, source->m_kind, source->m_alignment));
}

void buffer_compress(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1.0);
    // GetBuffer is used instead of BufferArg so the error names this built-in.
    const int32_t handle = GetArgInt32(args, 0);
    IBuffer* b = GetBuffer(handle);
    if (b == nullptr) {
        RaiseRuntimeError("Error in buffer_compress(): Illegal Buffer Index");
        return;
    }
    int32_t length = 0;
    uint8_t* block = b->Compress(GetArgInt32(args, 1), GetArgCount32(args, 2), &length);
    FromBlock(result, b, block, length);
}

void buffer_decompress(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1.0);
    IBuffer* b = GetBuffer(GetArgInt32(args, 0));
    if (b == nullptr) {
        RaiseRuntimeError("Error in buffer_decompress(): Illegal Buffer Index");
        return;
    }
    int32_t length = 0;
    // Decompress takes no range; its length comes back through the pointer.
    uint8_t* block = b->Decompress(&length);
    FromBlock(result, b, block, length);
}

// Each entry holds the script name, the function (wrapped by Checked with the same count, except
// buffer_async_group_end) and its argument count.
const BuiltinEntry kBufferBuiltins[] = {
    {"buffer_create", Checked<buffer_create, 3>, 3},
    {"buffer_delete", Checked<buffer_delete, 1>, 1},
    {"buffer_write", Checked<buffer_write, 3>, 3},
    {"buffer_read", Checked<buffer_read, 2>, 2},
    {"buffer_poke", Checked<buffer_poke, 4>, 4},
    {"buffer_peek", Checked<buffer_peek, 3>, 3},
    {"buffer_seek", Checked<buffer_seek, 3>, 3},
    {"buffer_save", Checked<buffer_save, 2>, 2},
    {"buffer_save_ext", Checked<buffer_save_ext, 4>, 4},
    {"buffer_load", Checked<buffer_load, 1>, 1},
    {"buffer_load_ext", Checked<buffer_load_ext, 3>, 3},
    {"buffer_load_partial", Checked<buffer_load_partial, 5>, 5},
    {"buffer_save_async", Checked<buffer_save_async, 4>, 4},
    {"buffer_load_async", Checked<buffer_load_async, 4>, 4},
    {"buffer_async_group_begin", Checked<buffer_async_group_begin, 1>, 1},
    {"buffer_async_group_end", buffer_async_group_end, 0},
    {"buffer_async_group_option", Checked<buffer_async_group_option, 2>, 2},
    {"buffer_copy", Checked<buffer_copy, 5>, 5},
    {"buffer_exists", Checked<buffer_exists, 1>, 1},
    {"buffer_get_type", Checked<buffer_get_type, 1>, 1},
    {"buffer_get_alignment", Checked<buffer_get_alignment, 1>, 1},
    {"buffer_fill", Checked<buffer_fill, 5>, 5},
    {"buffer_get_size", Checked<buffer_get_size, 1>, 1},
    {"buffer_tell", Checked<buffer_tell, 1>, 1},
    {"buffer_resize", Checked<buffer_resize, 2>, 2},
    {"buffer_md5", Checked<buffer_md5, 3>, 3},
    {"buffer_sha1", Checked<buffer_sha1, 3>, 3},
    {"buffer_crc32", Checked<buffer_crc32, 3>, 3},
    {"buffer_base64_encode", Checked<buffer_base64_encode, 3>, 3},
    {"buffer_base64_decode", Checked<buffer_base64_decode, 1>, 1},
    {"buffer_base64_decode_ext", Checked<buffer_base64_decode_ext, 3>, 3},
    {"buffer_sizeof", Checked<buffer_sizeof, 1>, 1},
    {"buffer_get_address", Checked<buffer_get_address, 1>, 1},
    {"buffer_get_surface", Checked<buffer_get_surface, 3>, 3},
    {"buffer_set_surface", Checked<buffer_set_surface, 3>, 3},
    {"buffer_set_used_size", Checked<buffer_set_used_size, 2>, 2},
    {"buffer_create_from_vertex_buffer", Checked<buffer_create_from_vertex_buffer, 3>, 3},
    {"buffer_create_from_vertex_buffer_ext", Checked<buffer_create_from_vertex_buffer_ext, 5>, 5},
    {"buffer_copy_from_vertex_buffer", Checked<buffer_copy_from_vertex_buffer, 5>, 5},
    {"buffer_compress", Checked<buffer_compress, 3>, 3},
    {"buffer_decompress", Checked<buffer_decompress, 1>, 1},
};

} // namespace

int32_t AllocBufferSlot()
{
    // The first free slot is found by a linear scan and reserved with the marker, so a second
    // caller cannot take it.
    MutexLock lock(AllocMutex());
    for (int32_t i = 0; i < g_bufferCapacity; ++i) {
        if (g_buffers[i] == nullptr) {
            g_buffers[i] = kReserved;
            return i;
        }
    }
    // When every slot is taken, the table doubles (32 the first time), the new entries are set to
    // null, and the first new one is reserved. A full table of 32 becomes 64 and returns 32.
    const int32_t first = g_bufferCapacity;
    const int32_t grown = g_bufferCapacity == 0 ? 32 : g_bufferCapacity * 2;
    g_buffers = static_cast<IBuffer**>(KILN_REALLOC(g_buffers, sizeof(IBuffer*) * static_cast<size_t>(grown)));
    for (int32_t i = first; i < grown; ++i)
        g_buffers[i] = nullptr;
    g_bufferCapacity = grown;
    g_buffers[first] = kReserved;
    return first;
}

IBuffer* GetBuffer(int32_t handle)
{
    return Valid(handle) ? g_buffers[handle] : nullptr;
}

int32_t CreateBuffer(int32_t size, int32_t kind, int32_t alignment)
{
    // Only kinds 0 to 4 are accepted; any other kind raises an error and returns -1 without using
    // a slot.
    if (kind < BUFFER_FIXED || kind > BUFFER_VBUFFER) {
        RaiseRuntimeError("Unknown buffer type, should be one of buffer_fixed, buffer_grow, buffer_wrap, "
                          "buffer_fast, buffer_vbuffer");
        return -1;
    }
    return StoreNew(MakeBuffer(size, kind, alignment));
}

int32_t CreateBufferFromData(uint8_t* bytes, int32_t size, bool owned, int32_t kind, int32_t alignment)
{
    IBuffer* b;
    // A fast buffer does not adopt the bytes: it copies them through WriteArray, then frees them
    // if it owns them. A standard buffer takes the block itself.
    if (kind == BUFFER_FAST) {
        b = new Buffer_Fast(size, kind, alignment);
        b->WriteArray(BUFFER_U8, bytes, size);
        if (owned)
            KILN_FREE(bytes);
    } else {
        b = new Buffer_Standard(bytes, size, kind, alignment, owned);
    }
    // The given bytes all count as written.
    b->m_usedSize = b->m_size;
    return StoreNew(b);
}

void FreeBuffer(int32_t handle)
{
    // Handles out of range are ignored.
    if (handle < 0 || handle >= g_bufferCapacity)
        return;
    IBuffer* b = g_buffers[handle];
    // The slot is cleared before the delete so it can be handed out again; a reserved slot is
    // cleared without a delete. m_useCount is not checked here.
    g_buffers[handle] = nullptr;
    if (b != nullptr && b != kReserved)
        delete b;
}

void FreeAllBuffers()
{
    // Frees every slot regardless of use count; the table array itself stays allocated.
    for (int32_t i = 0; i < g_bufferCapacity; ++i)
        FreeBuffer(i);
}

// Returns the number of live buffers; *highest gets the top live index (-1 when there is none) and
// *capacity gets the table size.
int32_t CountBuffers(int32_t* highest, int32_t* capacity)
{
    int32_t n = 0;
    int32_t top = -1;
    for (int32_t i = 0; i < g_bufferCapacity; ++i) {
        if (Valid(i)) {
            ++n;
            top = i;
        }
    }
    if (highest != nullptr)
        *highest = top;
    if (capacity != nullptr)
        *capacity = g_bufferCapacity;
    return n;
}

int32_t WriteBufferBytes(int32_t handle, const uint8_t* bytes, int32_t count)
{
    // Other subsystems use this to append raw bytes at the buffer's position; it returns
    // WriteArray's code, or -1 for a bad handle.
    IBuffer* b = GetBuffer(handle);
    if (b == nullptr) {
        RaiseRuntimeError("Illegal Buffer Index %d", handle);
        return -1;
    }
    return b->WriteArray(BUFFER_U8, bytes, count);
}

int32_t WriteBufferValue(int32_t handle, int32_t type, const RValue* value)
{
    // The same for one typed value, returning Write's code.
    IBuffer* b = GetBuffer(handle);
    if (b == nullptr) {
        RaiseRuntimeError("Illegal Buffer Index %d", handle);
        return -1;
    }
    return b->Write(type, value);
}

CMutex* Buffer_GetMutex()
{
    // Created once, on the first call; this is the mutex the frame tick holds while script buffers
    // are in use.
    static CMutex* mutex = Mutex_Create("g_pBufferMutex");
    return mutex;
}

void RegisterBufferBuiltins()
{
    // Both mutexes are created before any built-in can run.
    Buffer_GetMutex();
    AllocMutex();
    for (const BuiltinEntry& e : kBufferBuiltins)
        RegisterBuiltin(e.name, e.function, e.argc);
}

int BufferBuiltinCount()
{
    // Number of entries in kBufferBuiltins, worked out from the array size.
    return static_cast<int>(sizeof(kBufferBuiltins) / sizeof(kBufferBuiltins[0]));
}
