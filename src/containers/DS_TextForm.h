// Text forms of the containers (ds_*_write / ds_*_read): a little-endian
// byte stream spelled as upper-case hexadecimal, headed by a magic of
// 100 x kind + layout version. Writers write version 3; readers take
// versions 1-3, the legacy value layout a caller asks for, and for maps the
// older colon-separated form.
//
// The kind numbers of the text (1 stack, 2 queue, 3 list, 4 map, 5 priority
// queue, 6 grid) are not the slot kinds of DS_Slots.h.
//
// Readers check every count against the bytes left (each value takes at
// least four) and nest arrays at most DS_TEXT_MAX_NESTING deep; a text that
// fails leaves the container as it was (a map is emptied first, whatever the
// text).
#pragma once

#include <cstddef>
#include <cstdint>

#include "script/Code_Value.h"

struct CStream;

enum DsTextKind : int32_t {
    DS_TEXT_STACK = 1,
    DS_TEXT_QUEUE = 2,
    DS_TEXT_LIST = 3,
    DS_TEXT_MAP = 4,
    DS_TEXT_PRIORITY = 5,
    DS_TEXT_GRID = 6,
};

// Value layouts: the versions of the magic, and the legacy one.
enum DsValueLayout : int32_t {
    DS_LAYOUT_LEGACY = 0,
    DS_LAYOUT_V1 = 1,
    DS_LAYOUT_V2 = 2,
    DS_LAYOUT_V3 = 3,
};

constexpr int32_t DS_TEXT_MAX_NESTING = 512;

// Writes the stream of a text form straight in its hexadecimal spelling.
class DsTextWriter {
public:
    // Starts with the magic of the kind, version 3.
    explicit DsTextWriter(int32_t kind);
    ~DsTextWriter();
    DsTextWriter(const DsTextWriter&) = delete;
    DsTextWriter& operator=(const DsTextWriter&) = delete;
    void Int32(int32_t value) { Bytes(&value, 4); }
    void Int64(int64_t value) { Bytes(&value, 8); }
    void Double(double value) { Bytes(&value, 8); }
    void Bytes(const void* bytes, size_t n);
    // Room for that many more characters.
    void Reserve(size_t characters);
    // The version 3 encoding of a value; arrays nested deeper than the limit
    // raise the nesting error.
    void Value(const RValue* value) { ValueAt(value, 0); }
    // The text as a new string value in result.
    void Finish(RValue* result);

private:
    void ValueAt(const RValue* value, int32_t depth);
    // A memory-manager block grown ahead (never cleared: every character
    // up to m_used is written); the string value adopts it.
    char* m_text = nullptr;
    size_t m_capacity = 0;
    size_t m_used = 0;
};
// Reads one value of the layout into out (which holds nothing). False, with
// out undefined, when a count is past the bytes left or arrays nest too deep.
bool DsText_ReadValue(RValue* out, CStream* stream, int32_t layout);
// Decodes text into the stream and reads its magic. The layout follows the
// magic's version unless legacy; false when the magic is not one of kind's.
bool DsText_Open(CStream* stream, const char* text, int32_t kind, bool legacy, int32_t* layout);
// Whether count values (of at least four bytes each) can still follow.
bool DsText_CountFits(const CStream* stream, int64_t count);
