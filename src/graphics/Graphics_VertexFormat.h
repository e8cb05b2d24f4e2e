// Vertex formats: the layouts scripts describe with the vertex-format
// built-ins and fill vertex buffers in.
//
// A format is an ordered list of up to 32 elements (type, usage), each at the
// sum of the earlier elements' sizes. Ids are a counter OR 0x1000000, so they
// never collide with the fixed strides 16, 24 and 36 of the batch; the counter
// is never reset within a run, so ids are never reused.
//
// Registry: a hash map of 128 buckets keyed by id and a one-entry cache of the
// last format looked up (cleared when that format is deleted). The builder
// state is the format being built (null between vertex_format_end and the
// next vertex_format_begin) and the next element bit (1 after begin, doubled
// by every addition, 0 once 32 elements were added). Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t kVertexFormatMaxElements = 32;

// Element types: 1..4 one to four floats, 5 a colour (bytes R, G, B, A,
// normalised), 6 four unsigned bytes. Usages: 1 position, 2 colour, 3 normal,
// 4 texture coordinate; custom elements may use 1..14.
struct VertexElement {
    int32_t offset;
    int32_t type;
    int32_t usage;
    uint32_t bit;
};

// The GL description of an element, built when the format is ended. The
// ordinal counts the earlier elements of the same usage.
struct VertexElementGL {
    uint32_t glType;
    int32_t components;
    uint8_t normalised;
    int32_t ordinal;
};

struct VertexFormat {
    int32_t id = -1;
    int32_t elementCount = 0;
    VertexElement elements[kVertexFormatMaxElements] = {};
    VertexElementGL gl[kVertexFormatMaxElements] = {};
    bool hasBackEnd = false;
    uint32_t elementMask = 0;
    int32_t byteSize = 0;
    uint32_t usageMask = 0;

    // Appends an element (nothing past 32).
    void AddElement(int32_t type, int32_t usage, uint32_t bit);
};

// Byte size of an element type; 0 outside 1..6.
int32_t VertexFormat_TypeSize(int32_t type);

// The format of an id, or null.
VertexFormat* VertexFormat_Get(int32_t id);
// Counts deletions: a format pointer taken while the count had a value
// still points at a live format as long as the count keeps it.
extern uint32_t g_VertexFormatDeletions;
void VertexFormat_BuildBackEnd(VertexFormat* format);
void VertexFormat_FreeBackEnd(VertexFormat* format);
// Removes and frees a registered format (no batch flush).
void VertexFormat_Delete(VertexFormat* format);
// Flushes the batch and frees every format (game end). The id counter stays.
void VertexFormat_DeleteAll();
// Registers a format made by the program itself from (type, usage) pairs, as
// vertex_format_end would; its id, or -1 for a count outside 1..32.
int32_t VertexFormat_CreateFrom(const int32_t* types, const int32_t* usages, int32_t count);

// Reverses the bytes of every 4-byte word of every element of the n vertices
// at byte offset of the buffer (size bytes long; a negative size has no
// limit). With wrap the walk continues at the buffer's start past its end.
void VertexFormat_SwapEndian(const VertexFormat* format, uint8_t* buffer, int32_t n, int32_t offset, int32_t size,
                             bool wrap);

// The vertex-format built-ins.
void VertexFormat_RegisterBuiltins();
