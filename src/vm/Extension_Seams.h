// What the native extension interface needs from subsystems above the
// interpreter: the script containers and buffers (lists, maps and buffers with
// their mutexes), sprites loaded from URLs, the asynchronous event queue of
// the shell, and the hidden and temporary instances of the game world that
// init and final functions run on.
//
// Each is a table of hooks with a small in-tree stand-in that
// Extension_InstallHooks puts in place when a hook is still null; the
// subsystem that owns the real thing installs its own hooks at its start-up
// and replaces the stand-in (Extension_ResetSeams puts the stand-ins back).
//
// Stand-ins: containers are kept in plain tables here (maps keyed by text,
// lists of values, buffers of bytes) under one recursive "DsMutex" and one
// buffer mutex; posted events are counted and kept in a short queue nobody
// delivers; a sprite request appends nothing and answers sprite -1; instances
// are bare structs kept alive as collector roots until destroyed.
#pragma once

#include <cstdint>

struct RValue;
struct CMutex;
class VXObjectBase;

struct ExtensionContainerHooks {
    // "DsMutex": created on first use; every container change takes it.
    CMutex* (*dsMutex)() = nullptr;
    // Maps: a new empty map's handle; whether a handle names a map; store a
    // copy of value under key (marks in the kind word kept); clear; destroy.
    int32_t (*mapCreate)() = nullptr;
    bool (*mapExists)(int32_t map) = nullptr;
    bool (*mapSet)(int32_t map, const char* key, const RValue* value) = nullptr;
    void (*mapClear)(int32_t map) = nullptr;
    void (*mapDestroy)(int32_t map) = nullptr;
    // Lists: new list; whether a handle names a list (0 <= handle < count,
    // slot in use); its size; append a copy; or a mark into the kind word of
    // an entry; clear.
    int32_t (*listCreate)() = nullptr;
    bool (*listExists)(int32_t list) = nullptr;
    int32_t (*listSize)(int32_t list) = nullptr;
    void (*listAppend)(int32_t list, const RValue* value) = nullptr;
    void (*listMark)(int32_t list, int32_t position, uint32_t mark) = nullptr;
    void (*listClear)(int32_t list) = nullptr;
    // Buffers: the buffer mutex (the frame tick holds it for the whole step);
    // a new buffer's handle; the buffer object of a handle (null: none); its
    // data, used size and read/write position; copy bytes in at an offset
    // (bytes copied, -1 when there is no such buffer).
    CMutex* (*bufferMutex)() = nullptr;
    int32_t (*bufferCreate)(int32_t size, int32_t kind, int32_t alignment) = nullptr;
    void* (*bufferGet)(int32_t buffer) = nullptr;
    uint8_t* (*bufferData)(void* buffer) = nullptr;
    int32_t (*bufferUsed)(void* buffer) = nullptr;
    int32_t (*bufferPosition)(void* buffer) = nullptr;
    int32_t (*bufferWrite)(int32_t buffer, int32_t offset, const void* bytes, int32_t size, bool grow,
                           bool wrap) = nullptr;
};
extern ExtensionContainerHooks g_ExtensionContainerHooks;

struct ExtensionShellHooks {
    // Queues an asynchronous event {map, subtype, buffer (-1: none)}.
    void (*postAsyncEvent)(int32_t map, int32_t subtype, int32_t buffer) = nullptr;
    // The id the next asynchronous request will receive (its address).
    int32_t* (*nextRequestId)() = nullptr;
    // Sprites from URLs: appends a new empty sprite and answers its index;
    // the completion and clean-up callbacks of such a request.
    int32_t (*spriteAddEmpty)() = nullptr;
    int32_t (*spriteRequestCompletion)(void* request, void* user, int32_t* map) = nullptr;
    void (*spriteRequestCleanup)(void* request) = nullptr;
};
extern ExtensionShellHooks g_ExtensionShellHooks;

struct ExtensionWorldHooks {
    // An instance of the internal hidden object placed in no room (init
    // functions run on it).
    VXObjectBase* (*createHiddenInstance)() = nullptr;
    // A temporary instance of an object (final functions run on one of
    // object 0), and its destruction.
    VXObjectBase* (*createTemporaryInstance)(int32_t objectIndex) = nullptr;
    void (*destroyInstance)(VXObjectBase* instance) = nullptr;
};
extern ExtensionWorldHooks g_ExtensionWorldHooks;

// The sprite-from-URL record slot 38 makes and slots 36 and 37 take.
struct ExtensionSpriteRequest {
    int32_t spriteIndex;
    int32_t imageCount;
    int32_t xOrigin;
    int32_t yOrigin;
    int32_t flags;
};

// Fills every null hook with its stand-in.
void Extension_InstallSeams();
// Puts every stand-in back and empties their tables.
void Extension_ResetSeams();
// The stand-in's queue of posted events, oldest first, for those who look
// before the shell's queue exists: count, and entry i as {map, subtype,
// buffer}.
int32_t ExtensionStandIn_PostedCount();
bool ExtensionStandIn_Posted(int32_t index, int32_t* map, int32_t* subtype, int32_t* buffer);
// The stand-in map's value under key (null: no such map or key).
const RValue* ExtensionStandIn_MapValue(int32_t map, const char* key);
// The stand-in list's entry (null: none).
const RValue* ExtensionStandIn_ListValue(int32_t list, int32_t position);
