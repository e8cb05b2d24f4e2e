// Layer effect definitions: the FEDS chunk, the JSON definition text and the
// definition map that effect creation looks names up in.
//
// A definition is a filter (kind 1: a shader named name + "_shader" run over
// what is drawn) or an effect (kind 2: a constructor script of the same name).
// Its parameters become members of the effect's host; their defaults and
// limits are blocks of elements x max(array size, 1) values of the type's
// width (float and int 4 bytes, bool 1, sampler one owned text).
//
// Definition texts come from outside (the game data file, or a global
// "<name>_info" variable): they are parsed with a nesting limit, and a
// parameter whose "elements" is outside 0..4 or "arraysize" outside 0..65535
// is malformed and skipped like one that is not an object.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

enum EffectKind : int32_t { EFFECT_KIND_NONE = 0, EFFECT_KIND_FILTER = 1, EFFECT_KIND_EFFECT = 2 };
enum EffectParamType : int32_t {
    EFFECT_PARAM_NONE = 0,
    EFFECT_PARAM_FLOAT = 1,
    EFFECT_PARAM_INT = 2,
    EFFECT_PARAM_BOOL = 3,
    EFFECT_PARAM_SAMPLER = 4,
};

struct EffectParameterDef {
    char* name = nullptr;
    char* displayName = nullptr;
    int32_t type = EFFECT_PARAM_NONE;
    int32_t elements = 0;
    int32_t arraySize = 0;
    // Each null or a block of Count() values: float, int32_t, uint8_t, or
    // char* (owned) for samplers.
    void* defaults = nullptr;
    void* minimums = nullptr;
    void* maximums = nullptr;
    bool repeat = false;
    bool filter = false;

    int32_t Count() const { return elements * (arraySize > 1 ? arraySize : 1); }
};

struct EffectDefinition {
    char* name = nullptr;
    char* displayName = nullptr;
    char* targetName = nullptr;  // the filter's shader or the effect's constructor script
    int32_t kind = EFFECT_KIND_NONE;
    int32_t parameterCount = 0;
    EffectParameterDef* parameters = nullptr;

    const EffectParameterDef* FindParameter(const char* name) const;
};

// Whether the text (which may be null) begins with the prefix.
bool Effect_HasPrefix(const char* text, const char* prefix);

// Width in bytes of one value of a parameter type (0 for an unknown type).
size_t EffectParam_Width(int32_t type);

// Fills a zeroed definition from a JSON text. False when the text is not
// JSON (too deep, too long or malformed); a value that is not an object
// leaves the definition empty and is no failure. Malformed parameters print
// their console line and are skipped.
bool EffectDef_ParseJSON(EffectDefinition* definition, const char* text);
// Frees what the definition holds and zeroes it (not the record itself).
void EffectDef_Free(EffectDefinition* definition);

// The definition map: the map owns a copy of every name and every
// definition; a later definition of a name replaces (and frees) the earlier.
void Effects_AddDefinition(const char* name, EffectDefinition* definition);
// The stored definition of the name, or null (no "_info" or default step).
EffectDefinition* Effects_LookupDefinition(const char* name);
// The stored definition; else one parsed from the global "<name>_info"
// (printed to the console; a text that is not JSON raises "JSON parse
// error"); else a default one (an effect for "effect_" and "_effect_" names,
// a filter otherwise). Null only for a null name.
EffectDefinition* Effects_FindDefinition(const char* name);
int32_t Effects_DefinitionCount();
// Frees every definition (process exit and tests).
void Effects_ClearDefinitions();

// The FEDS reader: payload of `size` bytes inside the file image; entry and
// text offsets are from the image's start. False with Effects_LoadError()
// naming the fault.
bool Effects_ReadChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize);
const char* Effects_LoadError();
