// GL buffer objects: the object of a frozen script vertex buffer, drawn
// without passing through the vertex batch, and the sets of objects that
// hold the triangles of a recorded graphic.
//
// A record with an object keeps its layout (a vertex-format id), the stride
// (1 for an id that names no format), the vertex count and the usage flags
// (bit 1: the content changes often). Drawing binds the object, so the
// attribute pointers of GR_DrawPrimitives are offsets into it. Main thread
// only; nothing happens while the device is not ready.
#pragma once

#include <cstdint>
#include <vector>

struct PlatformTexture;

struct GR_VertexBufferRecord {
    uint32_t* name = nullptr;  // the object's name in a small owned block; null without one
    int32_t layout = -1;
    int32_t stride = 1;
    int32_t vertexCount = 0;
    uint32_t usage = 0;
};

bool GR_VertexBuffer_Create(GR_VertexBufferRecord* record, int32_t layout, int32_t vertexCount, uint32_t usage);
void GR_VertexBuffer_Upload(GR_VertexBufferRecord* record, const void* data, int64_t bytes);
bool GR_VertexBuffer_IsReady(const GR_VertexBufferRecord* record);
// Flushes the batch, binds the texture (null: the default texture) on the
// base stage and draws count vertices of the object; nothing for a count of
// 0 or less or without an object.
void GR_VertexBuffer_Draw(int type, int32_t count, int32_t layout, PlatformTexture* texture,
                          GR_VertexBufferRecord* record);
void GR_VertexBuffer_FreeGL(GR_VertexBufferRecord* record);

// The buffer objects of a recorded graphic: 36-byte vertices, at most
// 999,999 to an object.
struct GR_BufferSet {
    struct Object {
        uint32_t name;
        int32_t count;
    };
    std::vector<Object> objects;
};
constexpr int32_t kBufferSetMaxVertices = 999999;
GR_BufferSet* GR_BufferSet_Create(const void* vertices, int64_t count);
void GR_BufferSet_Free(GR_BufferSet* set);
