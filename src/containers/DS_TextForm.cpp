/*
 * Reads and writes the hexadecimal text form of the script containers. A DsTextWriter starts each
 * text with a header of kind*100 + 3, writes each value as a kind tag plus payload, and Finish
 * turns the buffer into a string value. Reading opens the text with DsText_Open, which decodes the
 * hex, checks the header against the kind and picks a layout for versions 1 to 3 or the legacy
 * layout. ReadInto then collects every value into a ReadValues holder before the container is
 * cleared, so a stack, queue, priority queue or list whose text fails to read keeps its contents.
 * Counts are checked against the bytes left before anything is reserved. The map also accepts a
 * separate colon-separated form.
 */
#include "containers/DS_TextForm.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "containers/DS_Grid.h"
#include "containers/DS_List.h"
#include "containers/DS_Map.h"
#include "containers/DS_Stack.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Stream.h"
#include "script/Code_Array.h"
#include "script/Code_Main.h"

namespace {

// The header of every text written here is kind * 100 + kWriteVersion.
constexpr int32_t kWriteVersion = 3;

// ---- values ---------------------------------------------------------------------------------

// Owns the values read so far: released unless handed over.
struct ReadValues {
    // The vector owns its values until FillStore moves them out and clears it; on an early return,
    // the destructor releases everything read so far.
    std::vector<RValue> values;
    ~ReadValues()
    {
        for (RValue& v : values)
            ReleaseValue(&v);
    }
};

// A string field: an int32 byte count, then the bytes. A count past the
// end takes the bytes that are there (the missing ones would read as 0,
// which ends the text anyway), so a short text never asks for more memory
// than it holds; the text ends at its first NUL.
void ReadString(RValue* out, CStream* s)
{
    const int32_t length = s->ReadInt32();
    const int64_t left = s->GetSize() - s->GetPosition();
    // A negative count takes nothing. A count of 10 with 4 bytes left takes 4.
    const int64_t take = std::clamp<int64_t>(length, 0, left > 0 ? left : 0);
    const char* bytes = reinterpret_cast<const char*>(s->GetData() + s->GetPosition());
    // The string stops at the first NUL within the bytes taken.
    const int32_t n = take > 0 ? BoundedStrLen(bytes, static_cast<int32_t>(take)) : 0;
    SetUndefined(out);
    out->pRefString = n > 0 ? RefString_CreateBytes(bytes, static_cast<size_t>(n)) : RefString_Create("");
    out->kind = VALUE_STRING;
    // The position advances by all the bytes taken, not just the string length, so bytes after a
    // NUL are skipped.
    s->SetPosition(s->GetPosition() + take);
}

bool ReadValueAt(RValue* out, CStream* s, int32_t layout, int32_t depth);

// An array of count values read one after another.
bool ReadArray(RValue* out, CStream* s, int32_t layout, int32_t depth, int32_t count)
{
    // The depth limit bounds recursion. CountFits rejects a count that could not fit in the bytes
    // left at 4 bytes per value.
    if (depth >= DS_TEXT_MAX_NESTING || count < 0 || !DsText_CountFits(s, count))
        return false;
    RefDynamicArrayOfRValue* array = CreateArray();
    // Out becomes the array before any element is read, so on failure out holds the partly filled
    // array and ReadValueAt releases it.
    SetUndefined(out);
    out->pArray = array;
    out->kind = VALUE_ARRAY;
    out->flags = 0;
    for (int32_t i = 0; i < count; ++i) {
        RValue element;
        if (!ReadValueAt(&element, s, layout, depth + 1))
            return false;
        Array_Push(array, &element);
        ReleaseValue(&element);
    }
    return true;
}

// An array of rows, each an int32 length and that many values.
bool ReadRows(RValue* out, CStream* s, int32_t layout, int32_t depth, int32_t rows)
{
    // Uses depth + 1 because each row is one level deeper than the array holding it.
    if (depth + 1 >= DS_TEXT_MAX_NESTING || rows < 0 || !DsText_CountFits(s, rows))
        return false;
    RefDynamicArrayOfRValue* array = CreateArray();
    out->pArray = array;
    out->kind = VALUE_ARRAY;
    out->flags = 0;
    for (int32_t r = 0; r < rows; ++r) {
        RValue row;
        SetUndefined(&row);
        const bool ok = ReadArray(&row, s, layout, depth + 1, s->ReadInt32());
        // A row is pushed even when reading it failed, so the partial row is released together
        // with the outer array.
        Array_Push(array, &row);
        ReleaseValue(&row);
        if (!ok)
            return false;
    }
    return true;
}

bool ReadValueAt(RValue* out, CStream* s, int32_t layout, int32_t depth)
{
    SetUndefined(out);
    const int32_t kind = s->ReadInt32();
    // In the legacy layout, every value is a double followed by a string; the kind is ignored and
    // the value becomes the string.
    if (layout == DS_LAYOUT_LEGACY) {
        s->ReadDouble();
        ReadString(out, s);
        return true;
    }
    bool ok = true;
    switch (kind) {
    case VALUE_REAL:
        SetReal(out, s->ReadDouble());
        break;
    case VALUE_STRING:
        ReadString(out, s);
        break;
    case VALUE_ARRAY:
        // In V3 an array is one length followed by its elements. In V2 a count of 1 means one row
        // read as a flat array, and any other count means rows. V1 always uses rows.
        if (layout == DS_LAYOUT_V3) {
            ok = ReadArray(out, s, layout, depth, s->ReadInt32());
        } else if (layout == DS_LAYOUT_V2) {
            const int32_t n = s->ReadInt32();
            ok = n == 1 ? ReadArray(out, s, layout, depth, s->ReadInt32()) : ReadRows(out, s, layout, depth, n);
        } else {
            ok = ReadRows(out, s, layout, depth, s->ReadInt32());
        }
        break;
    case VALUE_BOOL:
    case VALUE_PTR:
    case VALUE_INT64:
    case VALUE_REF:
    case VALUE_INT32:
        // In V1 these kinds carry no payload, and VALUE_PTR stays undefined.
        if (layout == DS_LAYOUT_V1) {
            // No payload in the oldest layout: zero of the numeric kinds.
            if (kind != VALUE_PTR) {
                out->v64 = 0;
                out->kind = static_cast<uint32_t>(kind);
            }
        } else if (kind == VALUE_BOOL) {
            // A bool is read as a double, and only the kind is switched to bool afterwards.
            SetReal(out, s->ReadDouble());
            out->kind = VALUE_BOOL;
        } else if (kind == VALUE_INT32) {
            // The 64-bit field is zeroed first so the upper bits are clear before the 32-bit value
            // goes in.
            out->v64 = 0;
            out->v32 = s->ReadInt32();
            out->kind = VALUE_INT32;
        } else {
            out->v64 = s->ReadInt64();
            out->kind = static_cast<uint32_t>(kind);
        }
        break;
    case VALUE_UNDEFINED:
        break;
    default:
        // An unknown kind leaves out undefined and still counts as success; in V1 it produces no
        // message.
        if (layout != DS_LAYOUT_V1)
            g_pConsole->Output("Attempting to ReadValue for unsupported type %d\n", kind);
        break;
    }
    if (!ok) {
        ReleaseValue(out);
        SetUndefined(out);
    }
    return ok;
}

// count values into the holder; false as soon as one fails.
bool ReadInto(ReadValues* into, CStream* s, int32_t layout, int64_t count)
{
    // The count is checked before reserve, so the reservation is bounded by the text size: 40
    // bytes left allow at most 10 values.
    if (count < 0 || !DsText_CountFits(s, count))
        return false;
    into->values.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        RValue v;
        const bool ok = ReadValueAt(&v, s, layout, 0);
        // Even a failed value is pushed, so the holder releases whatever part of it was built.
        into->values.push_back(v);
        if (!ok)
            return false;
    }
    return true;
}

// Stores the values read into a store of exactly their number.
void FillStore(DsValueStore* store, ReadValues* read)
{
    // The store is sized to exactly the number read, the previous occupant of each position is
    // released, and the value is moved in bitwise. Clearing the vector afterwards stops the holder
    // from releasing the moved values.
    store->Resize(static_cast<int32_t>(read->values.size()));
    for (size_t i = 0; i < read->values.size(); ++i) {
        ReleaseValue(&store->items[i]);
        store->items[i] = read->values[i];
    }
    read->values.clear();
}

bool AnyCollectable(const ReadValues& read)
{
    // The Read methods use this to decide whether to attach a collector proxy before storing.
    for (const RValue& v : read.values)
        if (IsCollectableValue(v))
            return true;
    return false;
}

} // namespace

// ---- shared ---------------------------------------------------------------------------------

DsTextWriter::DsTextWriter(int32_t kind)
{
    Int32(kind * 100 + kWriteVersion);
}

DsTextWriter::~DsTextWriter()
{
    KILN_FREE(m_text);
}

// Writes each byte as two upper-case digits, high nibble first; byte 171 gives "AB".
void DsTextWriter::Bytes(const void* bytes, size_t n)
{
    // Two digits per byte from one table.
    static const struct Pairs {
        char digits[256][2];
        Pairs()
        {
            static const char hex[] = "0123456789ABCDEF";
            for (int i = 0; i < 256; ++i) {
                digits[i][0] = hex[i >> 4];
                digits[i][1] = hex[i & 15];
            }
        }
    } pairs;
    // Reserve is called before out is taken, because a reallocation can move m_text.
    Reserve(2 * n);
    char* out = m_text + m_used;
    m_used += 2 * n;
    const auto* in = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = pairs.digits[in[i]][0];
        out[2 * i + 1] = pairs.digits[in[i]][1];
    }
}

// The buffer grows to the larger of the exact need and double its capacity. With 10 used, capacity
// 16 and 10 more characters needed, 21 exceeds 16, so the capacity becomes max(21, 32) = 32.
void DsTextWriter::Reserve(size_t characters)
{
    // One more for the closing NUL.
    if (m_used + characters + 1 > m_capacity) {
        m_capacity = std::max(m_used + characters + 1, 2 * m_capacity);
        m_text = static_cast<char*>(KILN_REALLOC(m_text, m_capacity));
    }
}

void DsTextWriter::ValueAt(const RValue* v, int32_t depth)
{
    // This fast path compares the unmasked kind, so a real carrying flag bits goes through the
    // switch below instead.
    if (v->kind == VALUE_REAL) {
        // The common value in one piece: kind 0, then the double.
        uint8_t bytes[12] = {0, 0, 0, 0};
        memcpy(bytes + 4, &v->val, 8);
        Bytes(bytes, sizeof bytes);
        return;
    }
    // The kind is masked so flag bits never reach the written tag.
    const uint32_t kind = v->kind & KIND_MASK;
    Int32(static_cast<int32_t>(kind));
    switch (kind) {
    case VALUE_REAL:
    case VALUE_BOOL:
        Double(v->val);
        return;
    case VALUE_STRING: {
        // A null string is written as length 0 with no bytes.
        const char* text = v->pRefString != nullptr ? v->pRefString->text : nullptr;
        const size_t length = text != nullptr ? RefString_Length(v->pRefString) : 0;
        Int32(static_cast<int32_t>(length));
        Bytes(text, length);
        return;
    }
    case VALUE_ARRAY: {
        const RefDynamicArrayOfRValue* a = v->pArray;
        // A null array is written as length 0 and reads back as an empty array.
        if (a == nullptr) {
            Int32(0);
            return;
        }
        if (depth >= DS_TEXT_MAX_NESTING)
            RaiseNestingError("write a data structure", DS_TEXT_MAX_NESTING);
        Int32(a->m_length);
        for (int32_t i = 0; i < a->m_length; ++i)
            ValueAt(&a->m_items[i], depth + 1);
        return;
    }
    case VALUE_PTR:
    case VALUE_INT64:
    case VALUE_REF:
        Int64(v->v64);
        return;
    case VALUE_INT32:
        Int32(v->v32);
        return;
    case VALUE_UNDEFINED:
        return;
    default:
        // For an unsupported kind, the tag is already written and no payload follows.
        g_pConsole->Output("Attempting to WriteValue for unsupported type %d\n", static_cast<int32_t>(v->kind));
        return;
    }
}

void DsTextWriter::Finish(RValue* result)
{
    ReleaseValue(result);
    SetUndefined(result);
    // Reserve(0) guarantees room for the NUL, even when nothing was written.
    Reserve(0);
    m_text[m_used] = '\0';
    result->pRefString = RefString_Adopt(m_text, m_used);
    // The string adopts the buffer, so the writer resets and its destructor frees nothing.
    m_text = nullptr;
    m_capacity = m_used = 0;
    result->kind = VALUE_STRING;
}

bool DsText_ReadValue(RValue* out, CStream* stream, int32_t layout)
{
    return ReadValueAt(out, stream, layout, 0);
}

bool DsText_Open(CStream* stream, const char* text, int32_t kind, bool legacy, int32_t* layout)
{
    if (text == nullptr)
        return false;
    stream->FromHex(text);
    stream->SetPosition(0);
    const int32_t magic = stream->ReadInt32();
    // The version is computed in 64 bits so a large magic number cannot overflow. For example,
    // kind 3 with magic 302 gives version 2.
    const int64_t version = int64_t(magic) - int64_t(kind) * 100;
    if (version < 1 || version > 3)
        return false;
    *layout = legacy ? DS_LAYOUT_LEGACY : static_cast<int32_t>(version);
    return true;
}

bool DsText_CountFits(const CStream* stream, int64_t count)
{
    const int64_t left = stream->GetSize() - stream->GetPosition();
    // Each value takes at least 4 bytes; if the position is past the end, the bytes left count as
    // 0.
    return count >= 0 && count <= (left > 0 ? left : 0) / 4;
}

// ---- stack ----------------------------------------------------------------------------------

void CDS_Stack::Write(RValue* result) const
{
    DsTextWriter s(DS_TEXT_STACK);
    // Values are written bottom to top after the count, in the same order Read stores them.
    s.Int32(m_count);
    for (int32_t i = 0; i < m_count; ++i)
        s.Value(&m_store.items[i]);
    s.Finish(result);
}

bool CDS_Stack::Read(const char* text, bool legacy)
{
    CStream s;
    int32_t layout;
    if (!DsText_Open(&s, text, DS_TEXT_STACK, legacy, &layout))
        return false;
    ReadValues read;
    // All values are read before Clear, so a failed read leaves the stack as it was.
    if (!ReadInto(&read, &s, layout, s.ReadInt32()))
        return false;
    Clear();
    // The proxy is attached after Clear has detached the old one and before the values are stored
    // under its scope.
    if (AnyCollectable(read))
        m_proxy = DsProxy_Attach(DS_KIND_STACK, this);
    DsContextScope scope(m_proxy);
    m_count = static_cast<int32_t>(read.values.size());
    FillStore(&m_store, &read);
    return true;
}

// ---- queue ----------------------------------------------------------------------------------

void CDS_Queue::Write(RValue* result) const
{
    DsTextWriter s(DS_TEXT_QUEUE);
    s.Int32(m_tail);
    s.Int32(m_head);
    // The whole capacity is written, including the real 0 positions before the head and the
    // positions past the tail.
    s.Int32(m_store.capacity);
    for (int32_t i = 0; i < m_store.capacity; ++i)
        s.Value(&m_store.items[i]);
    s.Finish(result);
}

bool CDS_Queue::Read(const char* text, bool legacy)
{
    CStream s;
    int32_t layout;
    if (!DsText_Open(&s, text, DS_TEXT_QUEUE, legacy, &layout))
        return false;
    const int32_t tail = s.ReadInt32();
    const int32_t head = s.ReadInt32();
    const int32_t capacity = s.ReadInt32();
    // The three indices must satisfy 0 <= head <= tail <= capacity; ReadInto then bounds capacity
    // by the bytes left.
    if (head < 0 || head > tail || tail > capacity)
        return false;
    ReadValues read;
    if (!ReadInto(&read, &s, layout, capacity))
        return false;
    Clear();
    if (AnyCollectable(read))
        m_proxy = DsProxy_Attach(DS_KIND_QUEUE, this);
    DsContextScope scope(m_proxy);
    // The store receives exactly capacity positions, so head..tail lies inside it.
    FillStore(&m_store, &read);
    m_tail = tail;
    m_head = head;
    return true;
}

// ---- priority queue --------------------------------------------------------------------------

void CDS_Priority::Write(RValue* result) const
{
    DsTextWriter s(DS_TEXT_PRIORITY);
    s.Int32(m_count);
    // All priorities are written first, then all values, in entry order.
    for (int32_t i = 0; i < m_count; ++i)
        s.Value(&m_priorities.items[i]);
    for (int32_t i = 0; i < m_count; ++i)
        s.Value(&m_values.items[i]);
    s.Finish(result);
}

bool CDS_Priority::Read(const char* text, bool legacy)
{
    CStream s;
    int32_t layout;
    if (!DsText_Open(&s, text, DS_TEXT_PRIORITY, legacy, &layout))
        return false;
    const int32_t count = s.ReadInt32();
    ReadValues priorities, values;
    // Both halves are checked together in 64 bits; a count of 5 needs 40 bytes left.
    if (!DsText_CountFits(&s, int64_t(count) * 2) || !ReadInto(&priorities, &s, layout, count) ||
        !ReadInto(&values, &s, layout, count))
        return false;
    Clear();
    if (AnyCollectable(priorities) || AnyCollectable(values))
        m_proxy = DsProxy_Attach(DS_KIND_PRIORITY, this);
    DsContextScope scope(m_proxy);
    m_count = count;
    FillStore(&m_priorities, &priorities);
    FillStore(&m_values, &values);
    return true;
}

// ---- grid -----------------------------------------------------------------------------------

void CDS_Grid::Write(RValue* result) const
{
    DsTextWriter s(DS_TEXT_GRID);
    s.Int32(m_width);
    s.Int32(m_height);
    // Column by column: the cells in storage order.
    const int64_t n = CellCount();
    // Reserves 24 characters per cell, the size of a real written through the 12-byte fast path.
    s.Reserve(size_t(n) * 24);
    for (int64_t i = 0; i < n && m_cells != nullptr; ++i)
        s.Value(&m_cells[i]);
    s.Finish(result);
}

bool CDS_Grid::Read(const char* text, bool legacy)
{
    CStream s;
    int32_t layout;
    if (!DsText_Open(&s, text, DS_TEXT_GRID, legacy, &layout))
        return false;
    const int32_t width = s.ReadInt32();
    const int32_t height = s.ReadInt32();
    // The cell count is 0 when either dimension is not positive, and the product is taken in 64
    // bits.
    const int64_t cells = (width > 0 && height > 0) ? int64_t(width) * height : 0;
    ReadValues read;
    if (cells > DS_GRID_MAX_CELLS || !ReadInto(&read, &s, layout, cells))
        return false;
    Resize(width, height);
    size_t i = 0;
    // Cells are filled with x outer and y inner, matching the column-by-column order of Write.
    for (int32_t x = 0; x < width && cells > 0; ++x)
        for (int32_t y = 0; y < height; ++y)
            SetCell(x, y, &read.values[i++]);
    return true;
}

// ---- list -----------------------------------------------------------------------------------

void CDS_List::Write(RValue* result) const
{
    DsTextWriter s(DS_TEXT_LIST);
    // The count is followed by the items from position 0 upward.
    s.Int32(m_count);
    for (int32_t i = 0; i < m_count; ++i)
        s.Value(&m_items[i]);
    s.Finish(result);
}

bool CDS_List::Read(const char* text, bool legacy)
{
    CStream s;
    int32_t layout;
    if (!DsText_Open(&s, text, DS_TEXT_LIST, legacy, &layout))
        return false;
    ReadValues read;
    if (!ReadInto(&read, &s, layout, s.ReadInt32()))
        return false;
    Clear();
    // Clear keeps the storage: exactly the count read.
    const int32_t n = static_cast<int32_t>(read.values.size());
    if (n > m_capacity)
        GrowTo(n);
    for (int32_t i = 0; i < n; ++i)
        Add(&read.values[static_cast<size_t>(i)]);
    return true;
}

// ---- map ------------------------------------------------------------------------------------

void CDS_Map::Write(RValue* result) const
{
    DsTextWriter s(DS_TEXT_MAP);
    s.Int32(m_count);
    // Writes the count, then key and value pairs in FindFirst/Next order.
    for (DsMapNode* n = FindFirst(); n != nullptr; n = Next(n)) {
        s.Value(&n->key);
        s.Value(&n->value);
    }
    s.Finish(result);
}

namespace {

// Returns -1 for any character that is not a hex digit.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool EndsField(char c) { return c == '\0' || c == ',' || c == ':'; }

// One field of the colon form; *text moves past its separator (or stays on
// the closing NUL).
void ReadColonField(const char** text, bool isString, RValue* out)
{
    const char* p = *text;
    const char* start = p;
    // A field runs up to a comma, a colon or the end of the text.
    while (!EndsField(*p))
        ++p;
    const size_t length = static_cast<size_t>(p - start);
    if (isString) {
        std::string bytes;
        // Digits are read in pairs, dropping an odd trailing digit and stopping at the first bad
        // pair. "4A6" gives one byte, and "4a" gives an empty string.
        for (size_t i = 0; i + 1 < length; i += 2) {
            const int high = HexDigit(start[i]);
            const char lowChar = start[i + 1];
            // The low digit must be an upper-case digit.
            const int low = (lowChar >= 'a' && lowChar <= 'f') ? -1 : HexDigit(lowChar);
            if (high < 0 || low < 0)
                break;
            bytes.push_back(static_cast<char>(high * 16 + low));
        }
        // The bytes are passed as a C string, so the value ends at the first zero byte.
        MakeStringValue(out, bytes.c_str());
    } else {
        // At most 16 digits: the big-endian spelling of the double's bits.
        uint64_t bits = 0;
        size_t digits = 0;
        for (; digits < length && digits < 16; ++digits) {
            const int d = HexDigit(start[digits]);
            if (d < 0)
                break;
            bits = (bits << 4) | static_cast<uint64_t>(d);
        }
        // Fewer than 16 digits are left-aligned, so "3FF" gives bits 0x3FF0000000000000, the
        // double 1.0.
        bits = digits == 0 ? 0 : bits << (4 * (16 - digits));
        double d;
        memcpy(&d, &bits, sizeof d);
        SetReal(out, d);
    }
    *text = *p == '\0' ? p : p + 1;
}

} // namespace

bool CDS_Map::Read(const char* text)
{
    // The map is cleared first, so a failed read leaves it empty rather than unchanged.
    Clear();
    if (text == nullptr || text[0] == '\0' || text[1] == '\0')
        return false;
    // A colon as the second character selects the colon form. Each entry is a flag digit and a
    // colon, followed by the key and value fields; flag bit 1 marks a string key and bit 2 a
    // string value.
    if (text[1] == ':') {
        const char* p = text;
        // The loop continues only while the current character is followed by a colon.
        while (*p != '\0' && p[1] == ':') {
            const int flags = *p - '0';
            p += 2;
            RValue key, value;
            ReadColonField(&p, (flags & 1) != 0, &key);
            ReadColonField(&p, (flags & 2) != 0, &value);
            AppendUnchecked(&key, &value);
            ReleaseValue(&key);
            ReleaseValue(&value);
        }
        // The colon form always reports success.
        return true;
    }
    CStream s;
    int32_t layout;
    // Maps never use the legacy layout.
    if (!DsText_Open(&s, text, DS_TEXT_MAP, false, &layout))
        return false;
    const int32_t count = s.ReadInt32();
    if (!DsText_CountFits(&s, int64_t(count) * 2))
        return false;
    for (int32_t i = 0; i < count; ++i) {
        RValue key, value;
        const bool ok = DsText_ReadValue(&key, &s, layout);
        // The value is read only when the key was read successfully.
        const bool ok2 = ok && DsText_ReadValue(&value, &s, layout);
        if (ok2)
            Add(&key, &value);
        ReleaseValue(&key);
        // The value is released only if it was read; when the key fails, the value was never
        // touched.
        if (ok)
            ReleaseValue(&value);
        if (!ok2)
            return false;
    }
    return true;
}
