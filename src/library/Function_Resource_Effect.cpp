// The effect members of the resource family: effect instances made by name,
// their parameters read and written, and the effect a layer holds. Each
// member tests its argument count first, then that its effect argument is
// an effect instance.
#include <iterator>

#include "assets/Effect_Manager.h"
#include "library/Function_Resource.h"
#include "script/Code_Array.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Value.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"

namespace {

// Defines F_<name> with the built-in signature used by the kMembers entries.
#define MEMBER(name) \
    void F_##name([[maybe_unused]] RValue& result, [[maybe_unused]] CInstance* self, \
                  [[maybe_unused]] CInstance* other, [[maybe_unused]] int argc, [[maybe_unused]] RValue* args)

// The single-layer flag is stored and read under this name through the same parameter calls as
// ordinary effect parameters.
const char* const kSingleLayer = "klAffectsSingleLayerOnly";

// The effect instance of argument 0, or null after raising "<name>() -
// <what>" (a wrong count raises "<name>() - wrong number of arguments").
EffectInstance* EffectArg(const char* name, int argc, int wanted, RValue* args, const char* what)
{
    // The count is checked before the type, so a wrong count raises its own message and never the
    // type message.
    if (argc != wanted) {
        RaiseRuntimeError("%s() - wrong number of arguments", name);
        return nullptr;
    }
    if (!Effect_IsEffectInstance(&args[0])) {
        RaiseRuntimeError("%s() - %s", name, what);
        return nullptr;
    }
    // The cast relies on Effect_IsEffectInstance having accepted args[0].
    return static_cast<EffectInstance*>(args[0].pObj);
}

MEMBER(fx_create)
{
    // -1 stays the answer on a wrong count or when no effect is created for the name.
    SetResultReal(result, -1.0);
    if (argc != 1) {
        RaiseRuntimeError("fx_create() - wrong number of arguments");
        return;
    }
    if (EffectInstance* instance = Effects_CreateEffect(GetArgString(args, 0))) {
        ReleaseValue(&result);
        Effect_MakeValue(&result, instance);
    }
}

MEMBER(fx_get_name)
{
    if (EffectInstance* e = EffectArg("fx_get_name", argc, 1, args, "parameter should be an FX object")) {
        ReleaseValue(&result);
        // An empty string is returned when the definition or its name is missing.
        SetStringValue(&result, e->m_definition != nullptr && e->m_definition->name != nullptr
                                    ? e->m_definition->name
                                    : "");
    }
}

MEMBER(fx_get_parameter_names)
{
    // GetParameterNames writes straight into the result.
    if (EffectInstance* e = EffectArg("fx_get_parameter_names", argc, 1, args, "parameter should be an FX object"))
        e->GetParameterNames(&result);
}

MEMBER(fx_get_parameter)
{
    // -1 stays when the instance test fails or the parameter is not found.
    SetResultReal(result, -1.0);
    if (EffectInstance* e = EffectArg("fx_get_parameter", argc, 2, args, "first parameter should be an FX object")) {
        RValue value;
        SetUndefined(&value);
        // Only a successful lookup replaces the result, after releasing the -1.
        if (e->GetParameter(GetArgString(args, 1), &value)) {
            ReleaseValue(&result);
            result = value;
        }
    }
}

MEMBER(fx_get_parameters)
{
    if (EffectInstance* e = EffectArg("fx_get_parameters", argc, 1, args, "parameter should be an FX object"))
        e->GetParameters(&result);
}

MEMBER(fx_get_single_layer)
{
    // Defaults to false (0.0), which is also the answer when the argument test fails.
    SetResultReal(result, 0.0);
    if (EffectInstance* e = EffectArg("fx_get_single_layer", argc, 1, args, "parameter should be an FX object")) {
        RValue value;
        SetUndefined(&value);
        const bool found = e->GetParameter(kSingleLayer, &value);
        // True only when the flag was found, is defined, and reads as true.
        SetResultBool(result, found && ValueKind(value) != VALUE_UNDEFINED && GetArgBool(&value, 0));
        ReleaseValue(&value);
    }
}

MEMBER(fx_set_parameter)
{
    // At least a target, a name and one value are needed.
    if (argc < 3) {
        RaiseRuntimeError("fx_set_parameter() - wrong number of arguments");
        return;
    }
    // Passing 1 for both counts makes the count test pass, because the count was already checked
    // above, so only the instance test applies.
    EffectInstance* e = EffectArg("fx_set_parameter", 1, 1, args, "first parameter should be an FX object");
    if (e == nullptr)
        return;
    // Exactly one value is stored as given.
    if (argc == 3) {
        e->SetParameter(GetArgString(args, 1), &args[2]);
        return;
    }
    // More than one value: they are stored as one new array.
    RValue values;
    // For example, fx_set_parameter(fx, "p", 1, 2, 3) stores the array [1, 2, 3]; the array is
    // built in a local value, not in the result.
    SetUndefined(&values);
    RefDynamicArrayOfRValue* array = SetResultNewArray(values);
    for (int i = 2; i < argc; ++i)
        Array_Push(array, &args[i]);
    e->SetParameter(GetArgString(args, 1), &values);
    // The local array is released once SetParameter has been called with it.
    ReleaseValue(&values);
}

MEMBER(fx_set_parameters)
{
    EffectInstance* e = EffectArg("fx_set_parameters", argc, 2, args, "first parameter should be an FX object");
    if (e == nullptr)
        return;
    // The second argument must be a non-null object before SetParameters is tried.
    if (ValueKind(args[1]) != VALUE_OBJECT || args[1].pObj == nullptr) {
        RaiseRuntimeError("fx_set_parameters() - second parameter should be a parameter struct");
        return;
    }
    e->SetParameters(&args[1]);
}

MEMBER(fx_set_single_layer)
{
    if (EffectInstance* e = EffectArg("fx_set_single_layer", argc, 2, args, "first parameter should be an FX object")) {
        RValue flag;
        SetUndefined(&flag);
        // The flag is built as a bool-kind value holding 1.0 or 0.0.
        flag.val = GetArgBool(args, 1) ? 1.0 : 0.0;
        flag.kind = VALUE_BOOL;
        e->SetParameter(kSingleLayer, &flag);
    }
}

// The layer of argument 0 in the target room: by name for a string, else
// by id; null when there is none.
CLayer* LayerArg(RValue* args, CRoom** room)
{
    *room = Layer_GetTargetRoom();
    // With no target room there is no layer, and room is left null.
    if (*room == nullptr)
        return nullptr;
    return ValueKind(args[0]) == VALUE_STRING ? Layer_FindByName(*room, GetArgString(args, 0))
                                              : Layer_FindById(*room, GetArgInt32(args, 0));
}

MEMBER(layer_set_fx)
{
    if (argc != 2) {
        RaiseRuntimeError("layer_set_fx() - wrong number of arguments");
        return;
    }
    if (!Effect_IsEffectInstance(&args[1])) {
        RaiseRuntimeError("layer_set_fx() - second parameter should be an FX object");
        return;
    }
    CRoom* room = nullptr;
    if (CLayer* layer = LayerArg(args, &room)) {
        // The layer takes the effect value, and the room records the layer id in its effect-layer
        // list.
        layer->SetEffect(args[1]);
        room->AddEffectLayer(layer->id);
    }
}

MEMBER(layer_get_fx)
{
    // -1 stays when no layer is found or the layer holds no effect instance.
    SetResultReal(result, -1.0);
    if (argc != 1) {
        RaiseRuntimeError("layer_get_fx() - wrong number of arguments");
        return;
    }
    CRoom* room = nullptr;
    CLayer* layer = LayerArg(args, &room);
    if (layer != nullptr && Effect_IsEffectInstance(&layer->effect))
        SetResultCopy(result, layer->effect);
}

MEMBER(layer_clear_fx)
{
    if (argc != 1) {
        RaiseRuntimeError("layer_get_fx() - wrong number of arguments");
        return;
    }
    CRoom* room = nullptr;
    // Clearing stores an undefined effect and removes the layer id from the room's effect-layer
    // list.
    if (CLayer* layer = LayerArg(args, &room)) {
        RValue none;
        SetUndefined(&none);
        layer->SetEffect(none);
        room->RemoveEffectLayer(layer->id);
    }
}

MEMBER(layer_enable_fx)
{
    if (argc != 2) {
        RaiseRuntimeError("layer_enable_fx() - wrong number of arguments");
        return;
    }
    CRoom* room = nullptr;
    // Only the requested-enable flag is written, and nothing is reported.
    if (CLayer* layer = LayerArg(args, &room))
        layer->effectEnabledRequested = GetArgBool(args, 1);
}

MEMBER(layer_fx_is_enabled)
{
    // The answer starts at 1.0, so a wrong count or a missing layer answers 1.
    SetResultReal(result, 1.0);
    if (argc != 1) {
        RaiseRuntimeError("layer_fx_is_enabled() - wrong number of arguments");
        return;
    }
    CRoom* room = nullptr;
    if (CLayer* layer = LayerArg(args, &room))
        SetResultBool(result, layer->effectEnabledRequested);
}

#undef MEMBER

// These names must match the names of rows in kAfterFonts, because MemberOf looks them up with
// strcmp.
const ResourceMember kMembers[] = {
    {"fx_create", F_fx_create},
    {"fx_get_name", F_fx_get_name},
    {"fx_get_parameter_names", F_fx_get_parameter_names},
    {"fx_get_parameter", F_fx_get_parameter},
    {"fx_get_parameters", F_fx_get_parameters},
    {"fx_get_single_layer", F_fx_get_single_layer},
    {"fx_set_parameter", F_fx_set_parameter},
    {"fx_set_parameters", F_fx_set_parameters},
    {"fx_set_single_layer", F_fx_set_single_layer},
    {"layer_set_fx", F_layer_set_fx},
    {"layer_get_fx", F_layer_get_fx},
    {"layer_clear_fx", F_layer_clear_fx},
    {"layer_enable_fx", F_layer_enable_fx},
    {"layer_fx_is_enabled", F_layer_fx_is_enabled},
};

} // namespace

// Reports the table's length through count and returns the table.
const ResourceMember* ResourceEffectMembers(int32_t* count)
{
    *count = int32_t(std::size(kMembers));
    return kMembers;
}
