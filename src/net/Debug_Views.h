// The records of the debugger's views: values, self and other, locals,
// instance variables, struct members, globals, container counts, the
// instance list, the instance record, the call stack and the running and
// paused state views. Pointers from the editor (structs, arrays) are used
// only when the collector knows them as live objects of that kind.
#pragma once

#include <cstdint>

class IBuffer;
class CInstance;
class VXObjectBase;
struct RValue;

void Debug_WriteValue(IBuffer* reply, const RValue& value);
void Debug_WriteInstance(IBuffer* reply, CInstance* instance);
// The state record's views, driven by the request's flags.
void Debug_WriteRunningState(IBuffer* reply, int32_t flags);
void Debug_WritePausedState(IBuffer* reply, int32_t flags);
// A live collected object of the kind (-1: any kind) at that address, or null.
VXObjectBase* Debug_KnownObject(uint64_t address, int32_t kind);
// One item of the container contents (command 13): kind, handle, start
// and the page of the container, or 0xFFFFFFFF for a handle naming none.
// Maps are walked under "DsMutex".
void Debug_WriteContainer(IBuffer* reply, uint32_t kind, uint32_t handle, int32_t start);
// Command 17: sets element a (grids: column a, row b) of the container to
// the value through the container's own store, maps under "DsMutex";
// writes u32 1 when stored, 0 for a bad handle or a position that does
// not exist.
void Debug_SetContainerElement(IBuffer* reply, uint32_t kind, uint32_t handle, int32_t a, int32_t b,
                               const RValue& value);
// Items 6 to 8 of the paused view: the render state (flag bit 1: u32 38,
// the 35 state words, the draw colour and alpha), u32 0, and the resource
// lists (flag bit 2: texture ids in use, then surface and texture id pairs;
// off: two zero counts).
void Debug_WriteGraphicsState(IBuffer* reply, int32_t flags);
// One item of command 18: the pixels of a texture (is-texture) or of a
// surface's render target as {texture id, surface id or -1, width, height,
// bytes, RGBA}; s32 -1 alone when anything is missing.
void Debug_WriteTexture(IBuffer* reply, uint32_t id, bool isTexture);
// One item of the buffer pages (command 16): handle, then 0xFFFFFFFF for a
// handle naming no buffer (or the reply's own), else size, kind, alignment,
// position, the page's offset and length (at most 1024 bytes, the last page
// when the page lies past the end) and its bytes.
void Debug_WriteBufferPage(IBuffer* reply, int32_t handle, uint32_t page);
// The member list of a struct (command 8).
void Debug_WriteStructMembers(IBuffer* reply, VXObjectBase* object);
