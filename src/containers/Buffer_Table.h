// The buffer table: script buffer handles are slot numbers in one global
// table of IBuffer pointers, which the rest of the system also uses for the
// buffers it hands to scripts. The table starts empty, takes 32 slots at the
// first allocation and doubles when full; it never shrinks, and the lowest
// empty slot is reused first.
//
// Locks: "Buffer_Alloc" is held while a slot is chosen; "g_pBufferMutex" is
// the buffer mutex the frame tick holds for its whole step and native
// extensions take before touching buffers. Everything else runs on the main
// thread.
#pragma once

#include <cstdint>

#include "containers/Buffer_Main.h"
#include "foundation/Thread_Mutex.h"

int32_t AllocBufferSlot();
IBuffer* GetBuffer(int32_t handle);
// Raises "Unknown buffer type, ..." (no slot kept) for a kind outside 0..4;
// -1 then.
int32_t CreateBuffer(int32_t size, int32_t kind, int32_t alignment);
int32_t CreateBufferFromData(uint8_t* bytes, int32_t size, bool owned, int32_t kind, int32_t alignment);
void FreeBuffer(int32_t handle);
void FreeAllBuffers();
int32_t CountBuffers(int32_t* highest, int32_t* capacity);
int32_t WriteBufferBytes(int32_t handle, const uint8_t* bytes, int32_t count);
int32_t WriteBufferValue(int32_t handle, int32_t type, const RValue* value);
// "g_pBufferMutex" (created by RegisterBufferBuiltins, or on first use).
CMutex* Buffer_GetMutex();

// Vertex buffers live in the graphics layer; until it installs this, no
// vertex buffer exists.
struct BufferVertexHooks {
    // False when there is no such vertex buffer; else its bytes, vertex
    // count, vertex size (0 without a format) and frozen flag.
    bool (*get)(int32_t vertexBuffer, const uint8_t** data, int32_t* vertexCount, int32_t* vertexSize,
                bool* frozen) = nullptr;
};
extern BufferVertexHooks g_BufferVertexHooks;

// Creates the two mutexes and registers the buffer built-ins.
void RegisterBufferBuiltins();
int BufferBuiltinCount();
