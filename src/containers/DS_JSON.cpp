#include "containers/DS_JSON.h"

#include <json-c/json.h>

#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "containers/DS_Builtins.h"
#include "containers/DS_List.h"
#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "script/Code_Array.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/Function_Value.h"
#include "script/JS_Object.h"

namespace {

// Owns a json-c value until it is handed on.
class JsonHold {
public:
    explicit JsonHold(json_object* json = nullptr) : m_json(json) {}
    ~JsonHold() { json_object_put(m_json); }
    JsonHold(const JsonHold&) = delete;
    JsonHold& operator=(const JsonHold&) = delete;
    json_object* get() const { return m_json; }
    json_object* release()
    {
        json_object* json = m_json;
        m_json = nullptr;
        return json;
    }

private:
    json_object* m_json;
};

// ---- encoding -------------------------------------------------------------------------------

// One walk over a script value feeds a sink: the json-c tree builder (the
// object runtime's converter) or the text printer (the built-ins, which
// would otherwise build a tree only to print it). Both give the same text.
//
// A sink takes Null, Bool, Int (32-bit range), Double (finite), String,
// BeginArray/EndArray and BeginObject/Key/EndObject, in document order.

// The containers, arrays and structs on the path being written (a cycle
// meets one of them again) and whether the depth limit was reported.
struct EncodeState {
    std::vector<const void*> path;
    bool depthReported = false;
};

bool OnPath(const EncodeState& state, const void* item)
{
    for (const void* p : state.path)
        if (p == item)
            return true;
    return false;
}

// Enters one level: false (and null to write) past the depth limit or when
// the item is already being written.
bool Enter(EncodeState& state, const void* item)
{
    if (static_cast<int32_t>(state.path.size()) >= kJsonMaxNesting) {
        if (!state.depthReported) {
            g_pConsole->Output("JSON: values nested more than %d levels deep are written as null\n",
                               kJsonMaxNesting);
            state.depthReported = true;
        }
        return false;
    }
    if (OnPath(state, item))
        return false;
    state.path.push_back(item);
    return true;
}

// The handle a marked value carries: numbers only (a marked text names no
// container here, and reading it must not raise).
bool MarkedHandle(const RValue& value, int32_t* handle)
{
    double d;
    switch (ValueKind(value)) {
    case VALUE_REAL:
    case VALUE_BOOL: d = value.val; break;
    case VALUE_INT32: d = value.v32; break;
    case VALUE_INT64: d = static_cast<double>(value.v64); break;
    default: return false;
    }
    if (!(d >= 0.0 && d < 2147483648.0))
        return false;
    *handle = static_cast<int32_t>(d);
    return true;
}

template <class Sink>
class Walker {
public:
    explicit Walker(Sink& sink) : m_sink(sink) {}

    void Value(const RValue& value)
    {
        if ((value.kind & (KIND_MARK_MAP | KIND_MARK_LIST)) != 0) {
            int32_t handle = -1;
            if (!MarkedHandle(value, &handle))
                return m_sink.Null();
            DsLock lock;
            if ((value.kind & KIND_MARK_MAP) != 0)
                return Map(DsMapGet(handle));
            return List(DsListGet(handle));
        }
        switch (ValueKind(value)) {
        case VALUE_REAL: return Double(value.val);
        case VALUE_STRING:
            if (value.pRefString == nullptr || value.pRefString->text == nullptr)
                return m_sink.String("", 0);
            return m_sink.String(value.pRefString->text, RefString_Length(value.pRefString));
        case VALUE_ARRAY: return Array(value.pArray);
        case VALUE_PTR: {
            if (value.ptr == nullptr)
                return m_sink.Null();
            char text[32];
            const int n = std::snprintf(text, sizeof text, "%p", value.ptr);
            return m_sink.String(text, static_cast<size_t>(n));
        }
        case VALUE_OBJECT: return Struct(value.pObj);
        case VALUE_INT32:
        case VALUE_REF: return m_sink.Int(value.v32);
        case VALUE_BOOL: return m_sink.Bool(value.val != 0.0);
        case VALUE_INT64: return Int64(value.v64);
        default: return m_sink.Null();
        }
    }

private:
    void Double(double d)
    {
        if (std::isnan(d))
            return m_sink.String("nan", 3);
        if (std::isinf(d))
            return d > 0 ? m_sink.String("infinity", 8) : m_sink.String("-infinity", 9);
        m_sink.Double(d);
    }

    void Int64(int64_t v)
    {
        if (v >= -2147483647 && v <= 2147483646)
            return m_sink.Int(v);
        const double d = static_cast<double>(v);
        // 2^63 is the first double outside the range; it cannot come back.
        if (d > -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<int64_t>(d) == v)
            return m_sink.Double(d);
        char text[40];
        const int n = std::snprintf(text, sizeof text, "@i64@%" PRIx64 "$i64$", static_cast<uint64_t>(v));
        m_sink.String(text, static_cast<size_t>(n));
    }

    void Map(CDS_Map* map)
    {
        if (map == nullptr || !Enter(m_state, map))
            return m_sink.Null();
        m_sink.BeginObject();
        // Keys of other kinds can spell the same name as another key (1 and
        // "1"); JSON objects hold a name once, the later value at the
        // earlier place, so those maps are gathered first.
        bool plain = true;
        for (DsMapNode* node = map->FindFirst(); node != nullptr && plain; node = map->Next(node))
            plain = ValueKind(node->key) == VALUE_STRING && node->key.pRefString != nullptr &&
                    node->key.pRefString->text != nullptr &&
                    std::strlen(node->key.pRefString->text) == RefString_Length(node->key.pRefString);
        if (plain) {
            for (DsMapNode* node = map->FindFirst(); node != nullptr; node = map->Next(node)) {
                m_sink.Key(node->key.pRefString->text, RefString_Length(node->key.pRefString));
                Value(node->value);
            }
        } else {
            std::vector<std::pair<std::string, const RValue*>> members;
            std::unordered_map<std::string, size_t> at;
            for (DsMapNode* node = map->FindFirst(); node != nullptr; node = map->Next(node)) {
                std::string name = ValueToStdString(node->key);
                name.resize(std::strlen(name.c_str()));
                auto [it, added] = at.emplace(name, members.size());
                if (added)
                    members.emplace_back(std::move(name), &node->value);
                else
                    members[it->second].second = &node->value;
            }
            for (const auto& [name, value] : members) {
                m_sink.Key(name.data(), name.size());
                Value(*value);
            }
        }
        m_sink.EndObject();
        m_state.path.pop_back();
    }

    void List(CDS_List* list)
    {
        if (list == nullptr || !Enter(m_state, list))
            return m_sink.Null();
        m_sink.BeginArray(list->m_count);
        // No script runs here, but the count is read each time all the same.
        for (int32_t i = 0; i < list->m_count; ++i)
            Value(list->m_items[i]);
        m_sink.EndArray();
        m_state.path.pop_back();
    }

    void Array(RefDynamicArrayOfRValue* items)
    {
        if (items == nullptr) {
            m_sink.BeginArray(0);
            return m_sink.EndArray();
        }
        if (!Enter(m_state, items))
            return m_sink.Null();
        m_sink.BeginArray(items->m_length);
        for (int32_t i = 0; i < items->m_length; ++i)
            Value(items->m_items[i]);
        m_sink.EndArray();
        m_state.path.pop_back();
    }

    void Struct(VXObjectBase* object)
    {
        if (object == nullptr || !Enter(m_state, object))
            return m_sink.Null();
        m_sink.BeginObject();
        JS_ForEachJsonMember(
            object,
            [](void* context, const char* name, const RValue* value) {
                auto* self = static_cast<Walker*>(context);
                self->m_sink.Key(name, std::strlen(name));
                self->Value(*value);
            },
            this);
        m_sink.EndObject();
        m_state.path.pop_back();
    }

    Sink& m_sink;
    EncodeState m_state;
};

// Builds json-c's tree: each value goes into the open container (under the
// pending name for objects) or becomes the root.
class TreeSink {
public:
    ~TreeSink() { json_object_put(m_root); }
    json_object* Release()
    {
        json_object* root = m_root;
        m_root = nullptr;
        return root;
    }

    void Null() { Put(nullptr); }
    void Bool(bool b) { Put(json_object_new_boolean(b)); }
    void Int(int64_t v) { Put(json_object_new_int(static_cast<int32_t>(v))); }
    void Double(double d)
    {
        json_object* json = json_object_new_double(d);
        // json-c's own double printer with "%.32g" adds ".0" to a text with
        // neither point nor exponent.
        json_object_set_serializer(json, json_object_double_to_json_string, const_cast<char*>("%.32g"), nullptr);
        Put(json);
    }
    void String(const char* text, size_t length) { Put(json_object_new_string_len(text, static_cast<int>(length))); }
    void BeginArray(int32_t count) { Open(json_object_new_array_ext(count > 0 ? count : 0)); }
    void BeginObject() { Open(json_object_new_object()); }
    void Key(const char* name, size_t length) { m_levels.back().key.assign(name, length); }
    void EndArray() { m_levels.pop_back(); }
    void EndObject() { m_levels.pop_back(); }

private:
    struct Level {
        json_object* container;
        std::string key;
    };

    void Put(json_object* json)
    {
        if (m_levels.empty()) {
            m_root = json;
            return;
        }
        Level& level = m_levels.back();
        if (json_object_is_type(level.container, json_type_array))
            json_object_array_add(level.container, json);
        else
            json_object_object_add(level.container, level.key.c_str(), json);
    }

    // Attached first, so a throw midway frees it with the root.
    void Open(json_object* container)
    {
        Put(container);
        m_levels.push_back({container, {}});
    }

    json_object* m_root = nullptr;
    std::vector<Level> m_levels;
};

// Prints the spaced layout straight into one string.
class TextSink {
public:
    std::string text;

    void Null() { Item("null", 4); }
    void Bool(bool b) { b ? Item("true", 4) : Item("false", 5); }
    void Int(int64_t v)
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        Item(digits, static_cast<size_t>(end - digits));
    }
    void Double(double d)
    {
        // "%.32g" (to_chars gives printf's digits without its locale) and
        // ".0" when that has neither point nor exponent.
        char digits[64];
        char* end = std::to_chars(digits, digits + sizeof digits - 2, d, std::chars_format::general, 32).ptr;
        if (std::memchr(digits, '.', static_cast<size_t>(end - digits)) == nullptr &&
            std::memchr(digits, 'e', static_cast<size_t>(end - digits)) == nullptr) {
            *end++ = '.';
            *end++ = '0';
        }
        Item(digits, static_cast<size_t>(end - digits));
    }
    void String(const char* s, size_t length)
    {
        Separate();
        Quoted(s, length);
    }
    void BeginArray(int32_t) { Open('['); }
    void BeginObject() { Open('{'); }
    void Key(const char* name, size_t length)
    {
        Separate();
        Quoted(name, length);
        text += ": ";
        m_afterKey = true;
    }
    void EndArray() { Close(" ]"); }
    void EndObject() { Close(" }"); }

private:
    void Separate()
    {
        if (m_afterKey) {
            m_afterKey = false;
            return;
        }
        if (m_first.empty())
            return;
        text += m_first.back() ? " " : ", ";
        m_first.back() = false;
    }
    void Item(const char* s, size_t length)
    {
        Separate();
        text.append(s, length);
    }
    void Open(char bracket)
    {
        Separate();
        text += bracket;
        m_first.push_back(true);
    }
    void Close(const char* end)
    {
        m_first.pop_back();
        text += end;
    }

    // json-c's escapes: the two-letter forms, "\/", and \u00xx (lower
    // hex) for the other control bytes; everything else as it is.
    void Quoted(const char* s, size_t length)
    {
        static const char kHex[] = "0123456789abcdef";
        text += '"';
        size_t start = 0;
        for (size_t i = 0; i < length; ++i) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\' && c != '/')
                continue;
            text.append(s + start, i - start);
            start = i + 1;
            switch (c) {
            case '\b': text += "\\b"; break;
            case '\n': text += "\\n"; break;
            case '\r': text += "\\r"; break;
            case '\t': text += "\\t"; break;
            case '\f': text += "\\f"; break;
            case '"': text += "\\\""; break;
            case '\\': text += "\\\\"; break;
            case '/': text += "\\/"; break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                text.append(escape, 6);
            }
            }
        }
        text.append(s + start, length - start);
        text += '"';
    }

    std::vector<bool> m_first;
    bool m_afterKey = false;
};

// ---- parsing --------------------------------------------------------------------------------

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNumberChar(char c)
{
    return IsDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}
bool IsWordChar(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
}

// One pass over the text outside strings (of either quote) and comments:
// how deep arrays and objects nest, and a copy of the text with ".0" behind
// every integer token of 19 or more digits, which json-c would otherwise
// clamp to 64 bits (read as a double instead). The copy stays empty when no
// token needs it, so most texts are parsed as they are.
constexpr int kLongIntegerDigits = 19;

struct TextScan {
    std::string widened;
    int32_t depth = 0;
};

TextScan ScanText(const char* text, size_t length)
{
    TextScan scan;
    std::string& out = scan.widened;
    int32_t depth = 0;
    size_t copied = 0;
    size_t i = 0;
    while (i < length) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            for (++i; i < length && text[i] != c; ++i)
                if (text[i] == '\\')
                    ++i;
            ++i;
        } else if (c == '/' && i + 1 < length && text[i + 1] == '*') {
            const char* end = static_cast<const char*>(memmem(text + i + 2, length - i - 2, "*/", 2));
            i = end != nullptr ? static_cast<size_t>(end - text) + 2 : length;
        } else if (c == '/' && i + 1 < length && text[i + 1] == '/') {
            while (i < length && text[i] != '\n')
                ++i;
        } else if (c == '[' || c == '{') {
            if (++depth > scan.depth)
                scan.depth = depth;
            ++i;
        } else if (c == ']' || c == '}') {
            --depth;
            ++i;
        } else if ((IsDigit(c) || c == '-') && (i == 0 || !IsWordChar(text[i - 1]))) {
            const size_t start = i;
            size_t digits = 0;
            bool integer = true;
            if (c == '-')
                ++i;
            for (; i < length && IsNumberChar(text[i]); ++i) {
                if (IsDigit(text[i]))
                    ++digits;
                else
                    integer = false;
            }
            if (integer && digits >= kLongIntegerDigits && (i >= length || !IsWordChar(text[i]))) {
                if (out.empty())
                    out.reserve(length + length / 8 + 2);
                out.append(text + copied, i - copied);
                out.append(".0");
                copied = i;
            }
            if (i == start)
                ++i;
        } else {
            ++i;
        }
    }
    if (!out.empty())
        out.append(text + copied, length - copied);
    return scan;
}

// ---- building values ------------------------------------------------------------------------

// A string of the "@i64@<hex>$i64$" form gives its int64.
bool ReadInt64Text(const char* text, size_t length, int64_t* v)
{
    if (length <= 10 || std::strncmp(text, "@i64@", 5) != 0 || std::strcmp(text + length - 5, "$i64$") != 0)
        return false;
    const std::string digits(text + 5, length - 10);
    char* end = nullptr;
    const unsigned long long bits = std::strtoull(digits.c_str(), &end, 16);
    if (end == digits.c_str())
        return false;
    *v = static_cast<int64_t>(bits);
    return true;
}

void StringToValue(json_object* json, RValue* out)
{
    const char* text = json_object_get_string(json);
    const size_t length = static_cast<size_t>(json_object_get_string_len(json));
    int64_t v;
    if (ReadInt64Text(text, length, &v)) {
        out->v64 = v;
        out->flags = 0;
        out->kind = VALUE_INT64;
        return;
    }
    out->pRefString = RefString_CreateBytes(text, length);
    out->flags = 0;
    out->kind = VALUE_STRING;
}

void SetNullPointer(RValue* out)
{
    out->ptr = nullptr;
    out->flags = 0;
    out->kind = VALUE_PTR;
}

// Numbers, strings, booleans and null alike for values and containers.
bool ScalarToValue(json_object* json, RValue* out)
{
    switch (json_object_get_type(json)) {
    case json_type_null: SetNullPointer(out); return true;
    case json_type_boolean: SetReal(out, json_object_get_boolean(json) ? 1.0 : 0.0); return true;
    case json_type_double:
    case json_type_int: SetReal(out, json_object_get_double(json)); return true;
    case json_type_string: StringToValue(json, out); return true;
    default: return false;
    }
}

// ---- maps and lists -------------------------------------------------------------------------

void FillList(CDS_List* list, json_object* array);
void FillMap(CDS_Map* map, json_object* object);

// The stored form of a member or element: nested objects and arrays become
// new containers under their marks.
void ContainerValue(json_object* json, RValue* out, bool inList)
{
    const json_type type = json_object_get_type(json);
    if (type == json_type_object) {
        const int32_t handle = DsMapCreate(256);
        FillMap(DsMapGet(handle), json);
        SetReal(out, handle);
        out->kind |= KIND_MARK_MAP;
    } else if (type == json_type_array) {
        const int32_t handle = DsListCreate();
        FillList(DsListGet(handle), json);
        SetReal(out, handle);
        out->kind |= KIND_MARK_LIST;
    } else if (type == json_type_null && inList) {
        SetUndefined(out);
    } else {
        ScalarToValue(json, out);
    }
}

void FillList(CDS_List* list, json_object* array)
{
    const size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; ++i) {
        RValue v;
        ContainerValue(json_object_array_get_idx(array, i), &v, true);
        list->Add(&v);
        ReleaseValue(&v);
    }
}

void FillMap(CDS_Map* map, json_object* object)
{
    json_object_object_foreach(object, name, member)
    {
        RValue key;
        MakeStringValue(&key, name);
        // A key the map holds already keeps its entry: nothing is made for it.
        if (map->Find(&key) == nullptr) {
            RValue v;
            ContainerValue(member, &v, false);
            map->Add(&key, &v);
            ReleaseValue(&v);
        }
        ReleaseValue(&key);
    }
}

} // namespace

// ---- interface ----------------------------------------------------------------------------------

json_object* JSON_EncodeValue(const RValue* value)
{
    if (value == nullptr)
        return nullptr;
    TreeSink sink;
    Walker<TreeSink>(sink).Value(*value);
    return sink.Release();
}

void JSON_ValueToText(const RValue* value, RValue* out)
{
    TextSink sink;
    if (value != nullptr)
        Walker<TextSink>(sink).Value(*value);
    else
        sink.Null();
    ReleaseValue(out);
    out->pRefString = RefString_CreateBytes(sink.text.data(), sink.text.size());
    out->flags = 0;
    out->kind = VALUE_STRING;
}

void JSON_EncodeDsMap(int32_t map, char** text)
{
    DsLock lock;
    CDS_Map* found = DsMapGet(map);
    if (found == nullptr || text == nullptr)
        return;
    RValue marked;
    SetReal(&marked, map);
    marked.kind |= KIND_MARK_MAP;
    TextSink sink;
    Walker<TextSink>(sink).Value(marked);
    KILN_FREE(*text);
    *text = DupString(sink.text.c_str());
}

bool JSON_Parse(const char* text, size_t length, json_object** out, bool whole)
{
    *out = nullptr;
    if (text == nullptr || length > kJsonMaxText)
        return false;
    const TextScan scan = ScanText(text, length);
    if (scan.depth > kJsonMaxNesting)
        return false;
    const std::string& widened = scan.widened;
    const char* source = widened.empty() ? text : widened.c_str();
    const size_t sourceLength = widened.empty() ? length : widened.size();
    // The scan bounds the nesting exactly; the tokener's own bound (which
    // counts a value inside the deepest array as one more level) backs it.
    json_tokener* tokener = json_tokener_new_ex(kJsonMaxNesting + 1);
    if (tokener == nullptr)
        return false;
    // The terminating NUL is given too: it ends a number at the end of the
    // text, as the parser's own one-call form does.
    json_object* json = json_tokener_parse_ex(tokener, source, static_cast<int>(sourceLength) + 1);
    bool ok = json_tokener_get_error(tokener) == json_tokener_success;
    if (ok && whole) {
        for (size_t end = json_tokener_get_parse_end(tokener); end < sourceLength; ++end)
            if (std::isspace(static_cast<unsigned char>(source[end])) == 0)
                ok = false;
    }
    json_tokener_free(tokener);
    if (!ok) {
        json_object_put(json);
        return false;
    }
    *out = json;
    return true;
}

void JSON_ToValue(json_object* json, RValue* out)
{
    switch (json_object_get_type(json)) {
    case json_type_object: {
        MakeStructValue(out);
        VXObjectBase* object = out->pObj;
        InitGenericObject(object);
        object->m_class = "___struct___";
        json_object_object_foreach(json, name, member)
        {
            RValue v;
            JSON_ToValue(member, &v);
            object->AddValue(name, &v, JS_ATTR_ALL);
            ReleaseValue(&v);
        }
        return;
    }
    case json_type_array: {
        RefDynamicArrayOfRValue* array = CreateArray();
        const size_t n = json_object_array_length(json);
        Array_SetLength(array, static_cast<int64_t>(n));
        out->pArray = array;
        out->flags = 0;
        out->kind = VALUE_ARRAY;
        for (size_t i = n; i-- > 0;) {
            RValue* item = &array->m_items[i];
            JSON_ToValue(json_object_array_get_idx(json, i), item);
            if (ValueKind(*item) == VALUE_ARRAY || ValueKind(*item) == VALUE_OBJECT)
                GC_WriteBarrier(array, item->pObj);
        }
        return;
    }
    default: ScalarToValue(json, out); return;
    }
}

bool JSON_ParseToValue(RValue* out, const char* text)
{
    SetUndefined(out);
    if (text == nullptr)
        return true;
    json_object* json = nullptr;
    if (!JSON_Parse(text, std::strlen(text), &json))
        return false;
    JsonHold hold(json);
    JSON_ToValue(json, out);
    return true;
}

int32_t JSON_ObjectToDsMap(json_object* json, int32_t map)
{
    if (json_object_get_type(json) != json_type_object)
        return -1;
    DsLock lock;
    if (map < 0) {
        const int32_t handle = DsMapCreate(256);
        FillMap(DsMapGet(handle), json);
        return handle;
    }
    if (CDS_Map* existing = DsMapGet(map))
        FillMap(existing, json);
    return -1;
}

int32_t JSON_DecodeToDsMap(const char* text, int32_t map)
{
    json_object* json = nullptr;
    if (text == nullptr || !JSON_Parse(text, std::strlen(text), &json))
        return -1;
    JsonHold hold(json);
    return JSON_ObjectToDsMap(json, map);
}
