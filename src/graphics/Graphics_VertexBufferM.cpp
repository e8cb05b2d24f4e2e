/*
 * Wraps GL buffer objects for two users: the single object of a frozen script vertex buffer, held
 * in a record with its owned name, layout, stride, vertex count and usage, and the chunked objects
 * of a recorded graphic. A record is set up by GR_VertexBuffer_Create, filled by
 * GR_VertexBuffer_Upload and drawn by GR_VertexBuffer_Draw, which flushes the batch and binds the
 * object so GR_DrawPrimitives reads from it; GR_VertexBuffer_FreeGL releases it. GL work is
 * skipped while the device is not ready or lacks buffer objects.
 */
#include "graphics/Graphics_VertexBufferM.h"

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "graphics/GL_Functions.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_VertexFormat.h"
#include "graphics/TexturesM.h"

namespace {

bool Supported()
{
    return GR_Device_IsReady() && g_DeviceCaps.vertexBufferObjects;
}

} // namespace

bool GR_VertexBuffer_Create(GR_VertexBufferRecord* r, int32_t layout, int32_t vertexCount, uint32_t usage)
{
    r->layout = layout;
    const VertexFormat* f = VertexFormat_Get(layout);
    if (f == nullptr)
        g_pConsole->Output("Invalid vertex format: 0x%x\n", unsigned(layout));
    // A missing or empty format gives stride 1, so the stride is never 0.
    r->stride = f != nullptr && f->byteSize > 0 ? f->byteSize : 1;
    r->vertexCount = vertexCount;
    r->usage = usage;
    if (!Supported())
        return false;
    // An earlier object of the record is released first, so calling Create again replaces it.
    GR_VertexBuffer_FreeGL(r);
    r->name = static_cast<uint32_t*>(KILN_ALLOC(sizeof(uint32_t), true));
    g_GL.GenBuffers(1, r->name);
    return true;
}

void GR_VertexBuffer_Upload(GR_VertexBufferRecord* r, const void* data, int64_t bytes)
{
    if (!Supported() || r->name == nullptr || bytes < 0)
        return;
    g_GL.BindBuffer(GL_ARRAY_BUFFER, *r->name);
    // The usage bit with value 2 picks the stream hint; otherwise the static one.
    g_GL.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(bytes), data, (r->usage & 2) != 0 ? GL_STREAM_DRAW : GL_STATIC_DRAW);
    g_GL.BindBuffer(GL_ARRAY_BUFFER, 0);
}

bool GR_VertexBuffer_IsReady(const GR_VertexBufferRecord* r)
{
    return Supported() && r->name != nullptr;
}

void GR_VertexBuffer_Draw(int type, int32_t count, int32_t layout, PlatformTexture* texture,
                          GR_VertexBufferRecord* r)
{
    if (count <= 0 || !GR_VertexBuffer_IsReady(r))
        return;
    // Vertices already queued in the batch are drawn before this object, keeping the draw order.
    GR_Batch_Flush();
    if (g_BatchBaseStage >= 0)
        GR_Texture_SetStage(g_BatchBaseStage, texture);
    g_GL.BindBuffer(GL_ARRAY_BUFFER, *r->name);
    GR_DrawPrimitives(type, count, nullptr, layout);
    // Unbinding makes later batch draws use client-memory pointers again.
    g_GL.BindBuffer(GL_ARRAY_BUFFER, 0);
}

void GR_VertexBuffer_FreeGL(GR_VertexBufferRecord* r)
{
    if (r->name == nullptr)
        return;
    if (GR_Device_IsReady())
        g_GL.DeleteBuffers(1, r->name);
    KILN_FREE(r->name);
    r->name = nullptr;
}

GR_BufferSet* GR_BufferSet_Create(const void* vertices, int64_t count)
{
    if (!Supported() || vertices == nullptr || count <= 0)
        return nullptr;
    auto* set = new GR_BufferSet();
    const auto* bytes = static_cast<const uint8_t*>(vertices);
    for (int64_t first = 0; first < count; first += kBufferSetMaxVertices) {
        // Example: 2,500,000 vertices make objects of 999,999, 999,999 and 500,002 vertices.
        const int64_t n = count - first < kBufferSetMaxVertices ? count - first : kBufferSetMaxVertices;
        GR_BufferSet::Object o{0, int32_t(n)};
        g_GL.GenBuffers(1, &o.name);
        g_GL.BindBuffer(GL_ARRAY_BUFFER, o.name);
        g_GL.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(n * 36), bytes + first * 36, GL_STATIC_DRAW);
        set->objects.push_back(o);
    }
    g_GL.BindBuffer(GL_ARRAY_BUFFER, 0);
    return set;
}

void GR_BufferSet_Free(GR_BufferSet* set)
{
    if (set == nullptr)
        return;
    if (Supported())
        for (const GR_BufferSet::Object& o : set->objects)
            g_GL.DeleteBuffers(1, &o.name);
    delete set;
}
