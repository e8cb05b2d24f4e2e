/*
 * Turns JSON definition texts into EffectDefinition records and keeps them in a global map keyed
 * by owned copies of their names. Texts come from the FEDS chunk through Effects_ReadChunk, or
 * from a global "<name>_info" string through Effects_FindDefinition. Both paths run
 * EffectDef_ParseJSON, which fills the header, derives targetName through SetTarget and parses
 * each parameter into typed value blocks. A definition whose JSON has no "name" takes the lookup
 * name, and its target is derived again from that name. Effects_AddDefinition hands ownership to
 * the map and frees any earlier entry of the same name; Effects_ClearDefinitions frees everything.
 */
#include "assets/Effect_Defs.h"

#include <json-c/json.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

#include "containers/DS_JSON.h"
#include "foundation/Hash.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "script/Code_Value.h"

namespace {

// Texts that outside data may give; anything wider is malformed.
constexpr int64_t kMaxElements = 4;
constexpr int64_t kMaxArraySize = 65535;

// Null until Definitions() first runs; lookup and count treat null as an empty map rather than
// creating it.
Hash<const char*, EffectDefinition*>* g_definitions = nullptr;
// Cleared at the start of every Effects_ReadChunk; the pointer from Effects_LoadError stays valid
// only until the text changes again.
std::string g_loadError;

Hash<const char*, EffectDefinition*>& Definitions()
{
    // Made on first insertion, so a lookup or count before any definition is added allocates
    // nothing.
    if (g_definitions == nullptr)
        g_definitions = new Hash<const char*, EffectDefinition*>(128);
    return *g_definitions;
}

json_object* Member(json_object* object, const char* key)
{
    json_object* value = nullptr;
    // A missing key and a key whose value is JSON null both come back as null here, and callers
    // treat both as absent.
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

// A member that is a text, copied; none otherwise.
char* TextMember(json_object* object, const char* key)
{
    json_object* value = Member(object, key);
    return json_object_is_type(value, json_type_string) ? DupString(json_object_get_string(value)) : nullptr;
}

bool IntMember(json_object* object, const char* key, int64_t* out)
{
    // An absent member reads as 0; both callers ignore the returned flag, so a missing "elements"
    // or "arraysize" simply means 0.
    json_object* value = Member(object, key);
    *out = value != nullptr ? json_object_get_int64(value) : 0;
    return value != nullptr;
}

void* NewBlock(int32_t type, int32_t count)
{
    // Elements is 0 whenever a parameter has no "elements" member, which gives Count() 0 and no
    // block; the same happens for an unknown type.
    const size_t width = EffectParam_Width(type);
    if (width == 0 || count <= 0)
        return nullptr;
    // The block is zeroed, so values that no item fills stay 0, false or a null sampler text.
    return KILN_ALLOC(width * size_t(count), true);
}

void StoreItem(void* block, int32_t type, int32_t at, json_object* item)
{
    switch (type) {
    case EFFECT_PARAM_FLOAT:
        static_cast<float*>(block)[at] = float(json_object_get_double(item));
        break;
    case EFFECT_PARAM_INT:
        static_cast<int32_t*>(block)[at] = json_object_get_int(item);
        break;
    case EFFECT_PARAM_BOOL:
        static_cast<uint8_t*>(block)[at] = json_object_get_boolean(item) ? 1 : 0;
        break;
    case EFFECT_PARAM_SAMPLER:
        // A sampler item that is not a text leaves its slot null, and FreeValues then frees
        // nothing for it.
        if (json_object_is_type(item, json_type_string))
            static_cast<char**>(block)[at] = DupString(json_object_get_string(item));
        break;
    default:
        break;
    }
}

// An array fills a zeroed block of the parameter's count from its first
// items; one value makes a block of one value for a scalar parameter.
void* ValuesFrom(const EffectParameterDef& p, json_object* array, json_object* single, bool numericOnly)
{
    // Minimums and maximums are kept only for float and int. For bool and sampler an array still
    // yields a zeroed block (never a text), and a single value yields none.
    if (numericOnly && p.type != EFFECT_PARAM_FLOAT && p.type != EFFECT_PARAM_INT) {
        if (array == nullptr)
            return nullptr;
        return NewBlock(p.type, p.Count());  // other types stay zero
    }
    if (array != nullptr) {
        void* block = NewBlock(p.type, p.Count());
        if (block == nullptr)
            return nullptr;
        // Extra items are ignored and missing ones stay zero: with Count() 4 and a 6-item array, 4
        // items are stored; with a 2-item array, 2 are stored and 2 stay zero.
        const int32_t n = int32_t(std::min<size_t>(json_object_array_length(array), size_t(p.Count())));
        for (int32_t i = 0; i < n; ++i)
            StoreItem(block, p.type, i, json_object_array_get_idx(array, size_t(i)));
        return block;
    }
    // A lone value is accepted only for a scalar, that is elements 1 and no array size; anything
    // else with no array has no values.
    if (single == nullptr || p.elements != 1 || p.arraySize != 0)
        return nullptr;
    void* block = NewBlock(p.type, 1);
    if (block != nullptr)
        StoreItem(block, p.type, 0, single);
    return block;
}

json_object* ArrayOrNull(json_object* value)
{
    return json_object_is_type(value, json_type_array) ? value : nullptr;
}

int32_t TypeOf(const char* text)
{
    if (text == nullptr)
        return EFFECT_PARAM_NONE;
    // The position in this table plus one is the EffectParamType value, so the order must stay
    // float, int, bool, sampler.
    static const char* const kNames[] = {"float", "int", "bool", "sampler"};
    for (int32_t i = 0; i < 4; ++i)
        if (strcmp(text, kNames[i]) == 0)
            return i + 1;
    return EFFECT_PARAM_NONE;
}

void FreeValues(void* block, int32_t type, int32_t count)
{
    if (block == nullptr)
        return;
    // Only sampler blocks hold owned texts; count must cover every filled slot, or those texts
    // stay allocated.
    if (type == EFFECT_PARAM_SAMPLER)
        for (int32_t i = 0; i < count; ++i)
            KILN_FREE(static_cast<char**>(block)[i]);
    KILN_FREE(block);
}

// False when the parameter is malformed (the caller prints and skips it).
bool ParseParameter(EffectParameterDef& p, json_object* object)
{
    // Range checks run before anything is allocated, so a rejected parameter holds nothing and
    // FreeParameter on it is a no-op.
    int64_t elements = 0;
    int64_t arraySize = 0;
    IntMember(object, "elements", &elements);
    IntMember(object, "arraysize", &arraySize);
    if (elements < 0 || elements > kMaxElements || arraySize < 0 || arraySize > kMaxArraySize)
        return false;
    p.name = TextMember(object, "name");
    p.displayName = TextMember(object, "displayname");
    json_object* type = Member(object, "type");
    p.type = TypeOf(json_object_is_type(type, json_type_string) ? json_object_get_string(type) : nullptr);
    p.elements = int32_t(elements);
    p.arraySize = int32_t(arraySize);

    json_object* defaults = Member(object, "defaults");
    json_object* def = Member(object, "default");
    // An array under "defaults" wins, then an array under "default"; the single value prefers
    // "default". For example, {"default": 0.5} on a scalar float gives a one-float block of 0.5.
    json_object* array = ArrayOrNull(defaults) != nullptr ? defaults : ArrayOrNull(def);
    p.defaults = ValuesFrom(p, array, def != nullptr ? def : defaults, false);
    json_object* min = Member(object, "min");
    json_object* max = Member(object, "max");
    // Passing the member both as an array and as a single value lets ValuesFrom pick whichever
    // form it has.
    p.minimums = ValuesFrom(p, ArrayOrNull(min), min, true);
    p.maximums = ValuesFrom(p, ArrayOrNull(max), max, true);

    json_object* options = Member(object, "options");
    if (p.type == EFFECT_PARAM_SAMPLER && json_object_is_type(options, json_type_string)) {
        std::string text = json_object_get_string(options);
        size_t start = 0;
        // Splitting on '|' with start allowed to equal the size also visits a trailing empty
        // token; "repeat|filter" sets both flags, while "clamp" sets neither. Flags only turn on,
        // never off.
        while (start <= text.size()) {
            size_t bar = text.find('|', start);
            if (bar == std::string::npos)
                bar = text.size();
            const std::string token = text.substr(start, bar - start);
            p.repeat = p.repeat || token == "repeat";
            p.filter = p.filter || token == "filter";
            start = bar + 1;
        }
    }
    return true;
}

void FreeParameter(EffectParameterDef& p)
{
    const int32_t count = p.Count();
    KILN_FREE(p.name);
    KILN_FREE(p.displayName);
    FreeValues(p.defaults, p.type, count);
    // Count 0 is enough here: min and max blocks of a sampler are zeroed and never hold texts.
    FreeValues(p.minimums, p.type, 0);
    FreeValues(p.maximums, p.type, 0);
    // Resets the slot so a reused parameter slot starts from defaults.
    p = EffectParameterDef();
}

void SetTarget(EffectDefinition* d)
{
    KILN_FREE(d->targetName);
    // An effect targets a script with its own name; a filter, or a definition of no kind, targets
    // name + "_shader", so "ripple" becomes "ripple_shader". A null name is treated as empty text.
    d->targetName = d->kind == EFFECT_KIND_EFFECT ? DupString(d->name != nullptr ? d->name : "")
                                                  : ConcatStrings(d->name != nullptr ? d->name : "", "_shader");
}

}  // namespace

bool Effect_HasPrefix(const char* text, const char* prefix)
{
    // Compares only the prefix's length, so an exact match also counts as having the prefix.
    return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

size_t EffectParam_Width(int32_t type)
{
    switch (type) {
    case EFFECT_PARAM_FLOAT:
    case EFFECT_PARAM_INT:
        return 4;
    case EFFECT_PARAM_BOOL:
        return 1;
    case EFFECT_PARAM_SAMPLER:
        return sizeof(char*);
    default:
        return 0;
    }
}

const EffectParameterDef* EffectDefinition::FindParameter(const char* wanted) const
{
    // A null name never matches; parameters with no name are skipped.
    for (int32_t i = 0; wanted != nullptr && i < parameterCount; ++i)
        if (parameters[i].name != nullptr && strcmp(parameters[i].name, wanted) == 0)
            return &parameters[i];
    return nullptr;
}

bool EffectDef_ParseJSON(EffectDefinition* definition, const char* text)
{
    json_object* json = nullptr;
    // The parse takes the text length and a flag passed as true; false is returned only here,
    // before the definition is touched, so a failed call leaves it as it was.
    if (text == nullptr || !JSON_Parse(text, strlen(text), &json, true))
        return false;
    // Valid JSON that is not an object returns true with the definition left unfilled.
    if (!json_object_is_type(json, json_type_object)) {
        json_object_put(json);
        return true;
    }
    definition->name = TextMember(json, "name");
    definition->displayName = TextMember(json, "displayname");
    json_object* type = Member(json, "type");
    const char* kind = json_object_is_type(type, json_type_string) ? json_object_get_string(type) : "";
    // Only the exact texts "filter" and "effect" set a kind; a missing or other "type" leaves
    // EFFECT_KIND_NONE, which SetTarget treats like a filter.
    definition->kind = strcmp(kind, "filter") == 0   ? EFFECT_KIND_FILTER
                       : strcmp(kind, "effect") == 0 ? EFFECT_KIND_EFFECT
                                                     : EFFECT_KIND_NONE;
    SetTarget(definition);
    json_object* parameters = ArrayOrNull(Member(json, "parameters"));
    const size_t n = parameters != nullptr ? json_object_array_length(parameters) : 0;
    if (parameters != nullptr && n > 0) {
        // Room is reserved for every array item, but parameterCount only grows for accepted ones.
        // A rejected item's slot is freed, reset and reused by the next item, so parameters stay
        // dense.
        definition->parameters =
            static_cast<EffectParameterDef*>(KILN_ALLOC(sizeof(EffectParameterDef) * n, true));
        for (size_t i = 0; i < n; ++i) {
            json_object* item = json_object_array_get_idx(parameters, i);
            EffectParameterDef& p = definition->parameters[definition->parameterCount];
            p = EffectParameterDef();
            // Items that are not objects are rejected without parsing; either way the console line
            // names the definition.
            if (!json_object_is_type(item, json_type_object) || !ParseParameter(p, item)) {
                FreeParameter(p);
                g_pConsole->Output("Malformed parameter in filter/effect %s\n",
                                   definition->name != nullptr ? definition->name : "");
                continue;
            }
            ++definition->parameterCount;
        }
    }
    // Parsed texts are copied out by DupString, so dropping the JSON tree here leaves the
    // definition complete.
    json_object_put(json);
    return true;
}

void EffectDef_Free(EffectDefinition* definition)
{
    // A null record is ignored; the record itself is not deleted, so callers that used new must
    // still delete it.
    if (definition == nullptr)
        return;
    for (int32_t i = 0; i < definition->parameterCount; ++i)
        FreeParameter(definition->parameters[i]);
    KILN_FREE(definition->parameters);
    KILN_FREE(definition->name);
    KILN_FREE(definition->displayName);
    KILN_FREE(definition->targetName);
    *definition = EffectDefinition();
}

void Effects_AddDefinition(const char* name, EffectDefinition* definition)
{
    if (name == nullptr || definition == nullptr)
        return;
    auto& map = Definitions();
    const int32_t at = map.FindIndex(name);
    // Replacing a name frees the old definition and its stored key. The key is read before Remove,
    // because the slot cannot be reached after it; Remove is given the caller's name, so the old
    // key can be freed last.
    if (at >= 0) {
        const char* oldKey = map.SlotAt(at).key;
        EffectDefinition* old = map.SlotAt(at).value;
        map.Remove(name);
        EffectDef_Free(old);
        delete old;
        KILN_FREE(const_cast<char*>(oldKey));
    }
    // The map keeps its own copy of the name; the caller's text can be freed afterwards.
    map.Insert(DupString(name), definition);
}

EffectDefinition* Effects_LookupDefinition(const char* name)
{
    if (name == nullptr || g_definitions == nullptr)
        return nullptr;
    // Only the map is consulted; nothing is created for an unknown name.
    EffectDefinition** found = g_definitions->Find(name);
    return found != nullptr ? *found : nullptr;
}

EffectDefinition* Effects_FindDefinition(const char* name)
{
    if (name == nullptr)
        return nullptr;
    if (EffectDefinition* found = Effects_LookupDefinition(name))
        return found;
    // For name "bloom" the global looked up is "bloom_info"; only a string value is parsed,
    // anything else falls through to the default definition.
    const std::string infoName = std::string(name) + "_info";
    RValue* info = g_pGlobalObject != nullptr ? g_pGlobalObject->FindMember(infoName.c_str()) : nullptr;
    if (info != nullptr && ValueKind(*info) == VALUE_STRING) {
        const char* text = ValueStringText(*info);
        g_pConsole->Output("Info string found for filter/effect \"%s\":\n%s\n", name, text);
        auto* definition = new EffectDefinition();
        // A failed parse has filled nothing, so deleting the bare record is enough before the
        // runtime error is raised.
        if (!EffectDef_ParseJSON(definition, text)) {
            delete definition;
            RaiseRuntimeError("JSON parse error");
            return nullptr;
        }
        if (definition->name == nullptr) {
            definition->name = DupString(name);
            SetTarget(definition);
        }
        Effects_AddDefinition(name, definition);
        return definition;
    }
    auto* definition = new EffectDefinition();
    definition->name = DupString(name);
    definition->displayName = DupString(name);
    // Names starting with "effect_" or "_effect_" default to script effects; every other name,
    // including the "_filter_…" names made for layers, defaults to a filter.
    definition->kind = Effect_HasPrefix(name, "effect_") || Effect_HasPrefix(name, "_effect_") ? EFFECT_KIND_EFFECT
                                                                                 : EFFECT_KIND_FILTER;
    SetTarget(definition);
    // The default definition has no parameters and is stored, so later lookups of the name return
    // it without checking "_info" again.
    Effects_AddDefinition(name, definition);
    return definition;
}

int32_t Effects_DefinitionCount()
{
    return g_definitions != nullptr ? g_definitions->Count() : 0;
}

void Effects_ClearDefinitions()
{
    if (g_definitions == nullptr)
        return;
    // Each stored key and definition is owned by the map, so both are freed before the map itself;
    // the map is then made again on the next insertion.
    for (auto& slot : *g_definitions) {
        EffectDef_Free(slot.value);
        delete slot.value;
        KILN_FREE(const_cast<char*>(slot.key));
    }
    delete g_definitions;
    g_definitions = nullptr;
}

bool Effects_ReadChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize)
{
    g_loadError.clear();
    // Reads a 4-byte value at an offset from the image start; the order of the checks keeps the
    // unsigned subtraction from wrapping when the offset is past the end.
    auto word = [&](size_t at, uint32_t* v) {
        if (at > imageSize || imageSize - at < 4)
            return false;
        memcpy(v, image + at, 4);
        return true;
    };
    // Offset 0 counts as no text. A text must end with a NUL byte inside the image, so it can be
    // used as a C string without reading past the end.
    auto text = [&](uint32_t at) -> const char* {
        if (at == 0 || at >= imageSize || memchr(image + at, 0, imageSize - at) == nullptr)
            return nullptr;
        return reinterpret_cast<const char*>(image + at);
    };
    const size_t base = size_t(payload - image);
    uint32_t count = 0;
    // The count sits in the payload's second word, and the entry table starts 8 bytes in with 4
    // bytes per entry. The count may not exceed what the payload holds: a 20-byte payload allows
    // at most (20 - 8) / 4 = 3 entries.
    if (size < 8 || !word(base + 4, &count) || count > (size - 8) / 4) {
        g_loadError = "The FEDS chunk's entry count runs past its end";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t at = 0;
        uint32_t nameAt = 0;
        uint32_t textAt = 0;
        // Each table entry is an image offset to a pair of words: the name's offset, then the JSON
        // text's offset.
        word(base + 8 + 4 * size_t(i), &at);
        const char* name = nullptr;
        const char* json = nullptr;
        // Any offset that misses the image stops the whole read; definitions from earlier entries
        // stay in the map.
        if (!word(at, &nameAt) || !word(size_t(at) + 4, &textAt) || (name = text(nameAt)) == nullptr ||
            (json = text(textAt)) == nullptr) {
            g_loadError = "FEDS entry " + std::to_string(i) + " lies outside the file";
            return false;
        }
        auto* definition = new EffectDefinition();
        if (!EffectDef_ParseJSON(definition, json)) {
            EffectDef_Free(definition);
            delete definition;
            g_loadError = std::string("The definition of effect \"") + name + "\" is not JSON";
            return false;
        }
        // The chunk's entry name is used when the JSON gives none, and the target is derived again
        // from it.
        if (definition->name == nullptr) {
            definition->name = DupString(name);
            SetTarget(definition);
        }
        Effects_AddDefinition(name, definition);
    }
    return true;
}

const char* Effects_LoadError()
{
    return g_loadError.c_str();
}
