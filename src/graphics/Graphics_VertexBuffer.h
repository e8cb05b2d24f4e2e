// Script vertex buffers: filled vertex by vertex in the layout of a vertex
// format, then copied into the vertex batch at every vertex_submit (a list
// past the batch's limits goes whole to the batch's stream object, one upload
// drawn in chunks) or frozen once into a GL buffer object and drawn from
// there.
//
// Handles index one global table of buffers; an empty slot (null) is reused
// first, else the table doubles (32 slots the first time).
//
// Two builders: the validating one (registered at start) finds each element
// by usage and type, takes the elements of a vertex in any order and reports
// every misuse; the release one (RegisterVertexBuiltinsFast (false)) writes
// elements one after the other in format order. The release writers keep a
// cheap guard all the same: a live, unfrozen buffer with an open pass, and
// room for the bytes the call writes, so no script can write outside the
// block. Sizes are held to INT32_MAX bytes.
//
// A frozen buffer keeps its bytes beside its buffer object, so a graphics
// reset, which releases every object, loses nothing: the next submit makes
// the object again and uploads them. Main thread only.
#pragma once

#include <cstdint>

#include "graphics/Graphics_VertexBufferM.h"

struct VertexFormat;

struct VertexBuffer {
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
    // Validating form: byte offset of the vertex being written; release
    // form: byte offset of the next element.
    uint32_t writeOffset = 0;
    // Release form: elements still to write of the current vertex (from
    // elementCount down; a format with none never reaches a store).
    uint32_t elementsLeft = 0;
    uint32_t elementCount = 0;
    uint32_t writtenMask = 0;  // validating form: element bits of the current vertex
    uint32_t vertexCount = 0;
    bool frozen = false;
    int32_t buildFormat = -1;  // between vertex_begin and vertex_end
    int32_t format = -1;       // of the finished content
    int32_t buildStride = 0;   // the stride of buildFormat, kept for the release writers
    // Release writers: while writeOffset is below this, any element fits
    // without growth (0 outside a pass).
    uint32_t fastEnd = 0;
    // Validating writers: by writer, the elements of buildFormat it may
    // write (bit e: element e), set by vertex_begin.
    uint32_t writerElements[11] = {};
    // Validating writers: buildFormat's record while g_VertexFormatDeletions
    // equals buildRecordDeletions (else looked up again).
    const VertexFormat* buildRecord = nullptr;
    uint32_t buildRecordDeletions = 0;
    GR_VertexBufferRecord vbo;
};

// The buffer of a handle, or null.
VertexBuffer* VertexBuffer_Get(int32_t handle);
// Destroys every buffer object (the graphics reset); frozen buffers make
// theirs again at their next submit.
void VertexBuffer_ReleaseAllVBOs();
// Frees every buffer (game end).
void VertexBuffer_FreeAll();
int32_t VertexBuffer_Count();

// How the last unfrozen submit went into the batch: the number of chunks
// (batch reservations, or draws of a streamed list) and the vertices of the
// first (for tests and the overlay).
struct VertexSubmitInfo {
    int32_t chunks = 0;
    int32_t firstChunk = 0;
};
VertexSubmitInfo VertexBuffer_LastSubmit();

// Registers the vertex-buffer built-ins (validating form).
void VertexBuffer_RegisterBuiltins();
// validating true: the validating writers, submit and freeze; false: the
// release ones.
void RegisterVertexBuiltinsFast(bool validating);
