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
// One item of the buffer pages (command 16): handle, then 0xFFFFFFFF for a
// handle naming no buffer (or the reply's own), else size, kind, alignment,
// position, the page's offset and length (at most 1024 bytes, the last page
// when the page lies past the end) and its bytes.
void Debug_WriteBufferPage(IBuffer* reply, int32_t handle, uint32_t page);
// The member list of a struct (command 8).
void Debug_WriteStructMembers(IBuffer* reply, VXObjectBase* object);
