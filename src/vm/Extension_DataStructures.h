// Container and buffer functions for extension libraries: handles, keys and
// native values in, the script containers' own operations out (through the
// container seams of Extension_Seams.h), so the containers' rules, messages
// and locking apply. Slots of the runner interface table.
#pragma once

#include <cstdint>

struct RValue;

int32_t Extension_DsListCreate();
void Extension_DsMapAddList(int32_t map, const char* key, int32_t list);
// Under "DsMutex": appends the map handle, then marks that entry as a map.
// A list that does not exist raises "Data structure with index does not
// exist." and nothing is appended or marked.
void Extension_DsListAddMap(int32_t list, int32_t map);
void Extension_DsMapClear(int32_t map);
void Extension_DsListClear(int32_t list);
// Appends a 64-bit integer value (same check and message as Extension_DsListAddMap).
void Extension_DsListAddInt64(int32_t list, int64_t value);

// Maps: triples (const char* key, double number, const char* text) -> new
// map holding key -> text when text is not null, else key -> number.
int32_t Extension_MapCreateFromPairs(int count, ...);
bool Extension_MapAddReal(int32_t map, const char* key, double value);
bool Extension_MapAddString(int32_t map, const char* key, const char* value);
bool Extension_MapAddInt64(int32_t map, const char* key, int64_t value);
bool Extension_MapAddBool(int32_t map, const char* key, bool value);
bool Extension_MapAddValue(int32_t map, const char* key, const RValue* value);
void Extension_MapDestroy(int32_t map);

// Buffers.
bool Extension_CopyBufferData(int32_t buffer, void** block, int32_t* size);
int32_t Extension_WriteBuffer(int32_t buffer, int32_t offset, const void* bytes, int32_t size, bool grow, bool wrap);
int32_t Extension_CreateBuffer(int32_t size, int32_t kind, int32_t alignment);
void* Extension_GetBuffer(int32_t buffer);
int32_t Extension_BufferPosition(void* buffer);
void* Extension_BufferData(void* buffer);
