// Binary trace records and the memory-tracking hooks.
//
// Tracing stays inactive until a trace writer exists: Trace_Event then
// returns at once and writes nothing. The runner itself never sets one up;
// Trace_OpenWriter is the seam through which a tracing set-up (or a test)
// installs one. Records go to the writer's buffer and from there to its file,
// opened for appending ("ab") each time the buffer is written out.
//
// File records, little-endian, no padding:
//   NAME: "NAME", u32 name length, the name bytes (no NUL)
//   EVNT: "EVNT", u32 text length, the text bytes (no NUL)
//
// The name table maps event names to ids handed out from 0 in order of first
// use; it keeps its own copy of each name. All of it runs on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Installs a trace writer appending to path, buffering up to capacity bytes
// (below 1: every append goes straight to the file). Replaces, after writing
// out, any writer already set up.
void Trace_OpenWriter(const char* path, int32_t capacity);
// Writes out what the writer holds and removes it.
void Trace_CloseWriter();
bool Trace_HasWriter();

// Formats into a 512-byte text and appends an EVNT record; nothing without a
// writer.
void Trace_Event(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Enters a new name with the next id and appends its NAME record; a known
// name changes nothing.
void Trace_Name(const char* name);
// The id of the name, entering a new one with the next id (no record).
void Trace_NameId(const char* name, int32_t* id);
// The id of a known name, else -1.
int32_t Trace_FindName(const char* name);

// Hooks that mark named scopes around allocations for a memory tracker; this
// runner has none, so they do nothing.
inline void MemTag_Begin(const char* scopeName) {}
inline void MemTag_End() {}
inline void MemTag_PoolAlloc(size_t size) {}
