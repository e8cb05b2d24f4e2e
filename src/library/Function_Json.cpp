// The JSON built-ins over the containers' JSON core.
#include <json-c/json.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "containers/DS_JSON.h"
#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "library/Function_File.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "foundation/MemoryManager.h"

namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Text that is exactly one value of the given type (blanks around it
// allowed); null otherwise.
json_object* ParseWhole(const std::string& text, json_type type)
{
    json_object* json = nullptr;
    if (!JSON_Parse(text.c_str(), text.size(), &json, true))
        return nullptr;
    if (json_object_get_type(json) != type) {
        json_object_put(json);
        return nullptr;
    }
    return json;
}

// A new map holding the value under "default"; the value is taken over.
int32_t DefaultMap(json_object* value)
{
    json_object* object = json_object_new_object();
    json_object_object_add(object, "default", value);
    const int32_t map = JSON_ObjectToDsMap(object, -1);
    json_object_put(object);
    return map;
}

// The text as one JSON string once quoted (escapes in it are read as JSON
// escapes); -1 when it is not one, such as text holding a quote.
int32_t QuotedDefault(const std::string& text)
{
    json_object* value = ParseWhole("\"" + text + "\"", json_type_string);
    return value != nullptr ? DefaultMap(value) : -1;
}

} // namespace

int32_t Json_DecodeText(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return -1;
    if (std::strncmp(text, "\xEF\xBB\xBF", 3) == 0)
        text += 3;
    const char* begin = text;
    const char* end = text + std::strlen(text);
    while (begin < end && IsBlank(*begin))
        ++begin;
    while (end > begin && IsBlank(end[-1]))
        --end;
    const std::string trimmed(begin, end);
    if (trimmed.size() >= 2 && trimmed.front() == '{' && trimmed.back() == '}') {
        json_object* json = nullptr;
        if (JSON_Parse(trimmed.c_str(), trimmed.size(), &json) && json_object_get_type(json) == json_type_object) {
            const int32_t map = JSON_ObjectToDsMap(json, -1);
            json_object_put(json);
            return map;
        }
        json_object_put(json);
        // As text that is no object: one quoted string, or nothing.
        return QuotedDefault(trimmed);
    }
    // Bracketed text is one array or nothing: it is never pasted into other
    // text, so no member can be smuggled in beside it.
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
        json_object* array = ParseWhole(trimmed, json_type_array);
        return array != nullptr ? DefaultMap(array) : -1;
    }
    return QuotedDefault(trimmed);
}

void F_JsonEncode(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const int32_t handle = GetArgInt32(args, 0);
    char* text = nullptr;
    JSON_EncodeDsMap(handle, &text);
    ReleaseValue(&result);
    MakeStringValue(&result, text != nullptr ? text : "");
    KILN_FREE(text);
}

void F_JsonDecode(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (ValueKind(args[0]) == VALUE_STRING) {
        SetResultReal(result, Json_DecodeText(ValueStringText(args[0])));
        return;
    }
    char number[352];
    std::snprintf(number, sizeof number, "%.2f", ValueToReal(args[0]));
    SetResultReal(result, DefaultMap(json_object_new_string(number)));
}

void F_JsonStringify(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (argc < 1) {
        RaiseRuntimeError("json_stringify expects a parameter");
        return;
    }
    JSON_ValueToText(&args[0], &result);
}

void F_JsonParse(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (argc < 1 || ValueKind(args[0]) != VALUE_STRING) {
        RaiseRuntimeError("json_parse : expects a string argument");
        return;
    }
    const char* text = ValueStringText(args[0]);
    SetResultUndefined(result);
    if (text[0] == '\0')
        return;
    if (!JSON_ParseToValue(&result, text))
        RaiseRuntimeError("JSON parse error");
}
