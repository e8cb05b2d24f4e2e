// The layer family: layers of the target room and their properties, the
// background, sprite, instance, tile-map and legacy-tile elements on them,
// element queries and moves, the forced drawing depth and the tile-cell
// words. Every member presets its result, checks its argument count, finds
// the target room (Layer_GetTargetRoom) and then its layer (by name when the
// argument is a string, else by id) or its element (through the room's
// one-entry element cache); a missing layer or element leaves the preset.
#include <cmath>
#include <cstdio>
#include <vector>

#include "assets/Background_Main.h"
#include "assets/Function_Texture_Info.h"
#include "assets/Layer_Draw.h"
#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "graphics/Graphics_Core.h"
#include "library/Function_Layer.h"
#include "script/Code_Array.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "vm/Code_Function.h"
#include "world/Instance_Class.h"
#include "world/Layer_Scripts.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"

namespace {

// Gives each member the common built-in signature. [[maybe_unused]] silences warnings for the many
// members that ignore self, other, argc or args.
#define LAYER_BUILTIN(name) \
    void F_##name([[maybe_unused]] RValue& result, [[maybe_unused]] CInstance* self, \
                  [[maybe_unused]] CInstance* other, [[maybe_unused]] int argc, [[maybe_unused]] RValue* args)

// The largest cell block of a tile map (words).
constexpr int64_t kMaxTilemapCells = int64_t(1) << 28;

// False (the error raised) when the call passed another count.
bool Count(int argc, int want, const char* name)
{
    // Only the exact count passes. One argument more or fewer raises "<name>() - wrong number of
    // arguments", and the member returns with its preset result.
    if (argc == want)
        return true;
    RaiseRuntimeError("%s() - wrong number of arguments", name);
    return false;
}

// Like Count, but the caller supplies the whole message text, so members keep their own wording.
bool CountSaying(int argc, int want, const char* message)
{
    if (argc == want)
        return true;
    RaiseRuntimeErrorText(message);
    return false;
}

void Say(const char* line)
{
    // The line goes in as the argument of "%s", so a percent sign inside it is never read as a
    // format.
    g_pConsole->Output("%s", line);
}

CLayer* LayerIn(CRoom* room, RValue* args, int index)
{
    // With no target room nothing is found, so every caller also covers the missing-room case by
    // testing for null.
    if (room == nullptr)
        return nullptr;
    // The kind is masked with KIND_MASK before the test. A string argument is looked up by name,
    // and any other kind is converted to an int id, so both "Background" and 12 name a layer.
    if ((args[index].kind & KIND_MASK) == VALUE_STRING)
        return Layer_FindByName(room, GetArgString(args, index));
    return Layer_FindById(room, GetArgInt32(args, index));
}

CLayer* LayerArg(RValue* args, int index)
{
    // The target room is resolved anew on each call, so layer_set_target_room takes effect at
    // once.
    return LayerIn(Layer_GetTargetRoom(), args, index);
}

// The element of argument `index` in the target room when it is of the kind
// (inline: the tile-map cell members are called per cell).
template <typename T>
inline __attribute__((always_inline)) T* ElementArg(RValue* args, int index, int32_t kind)
{
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr)
        return nullptr;
    // Goes through the room's one-entry element cache. A kind mismatch gives null, so a sprite id
    // handed to a background member changes nothing and the preset stays.
    CLayerElement* e = Layer_FindElementCached(room, GetArgInt32(args, index));
    return e != nullptr && e->kind == kind ? static_cast<T*>(e) : nullptr;
}

bool IsCurrent(CRoom* room)
{
    // The creation members pass this to Layer_AddNewElement. It is true only when the target room
    // is the one running.
    return room == Room_Current();
}

void ResultIds(RValue& result, const std::vector<int32_t>& ids)
{
    // The preset is released first. The array is then filled element by element in the order of
    // ids, so an empty vector gives an empty array.
    ReleaseValue(&result);
    CreateArrayFromReals(&result, 0);
    for (size_t i = 0; i < ids.size(); ++i)
        SetReal(ArrayElementRef(&result, int32_t(i)), double(ids[i]));
}

// The first element of the layer whose name is the layer's, when of the kind.
int32_t NamedElementId(CLayer* layer, int32_t kind)
{
    // An unnamed layer, or a null layer, answers -1 without a lookup.
    if (layer == nullptr || layer->name == nullptr)
        return -1;
    // The lookup uses the layer's own name, not a script argument.
    CLayerElement* e = Layer_FindElementByNameInLayer(layer, layer->name);
    return e != nullptr && e->kind == kind ? e->id : -1;
}

// 1 when the first element of the layer with the id is of the kind.
bool LayerHolds(CLayer* layer, int32_t id, int32_t kind)
{
    // Only the given layer is searched, so an element with the id on another layer counts as
    // absent.
    CLayerElement* e = Layer_FindElementInLayer(layer, id);
    return e != nullptr && e->kind == kind;
}

// Removes an element by id unless it is an instance or a particle system,
// whose owners hold them.
void RemoveElement(RValue* args)
{
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr)
        return;
    const int32_t id = GetArgInt32(args, 0);
    CLayerElement* e = Layer_FindElement(room, id, nullptr);
    // An unknown id, an instance element or a particle-system element returns silently, leaving
    // the room as it was.
    if (e == nullptr || e->kind == LAYER_ELEMENT_INSTANCE || e->kind == LAYER_ELEMENT_PARTICLES)
        return;
    Layer_RemoveElement(room, id, true, false);
}

// ---- layers ----------------------------------------------------------------------------------

LAYER_BUILTIN(layer_get_id)
{
    // The preset -1 stays on a wrong count, with no target room, or when no layer has the name.
    SetResultReal(result, -1);
    if (!Count(argc, 1, "layer_get_id"))
        return;
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr)
        return;
    // The argument is always read as a string here, unlike the LayerIn members that also take an
    // id.
    if (CLayer* layer = Layer_FindByName(room, GetArgString(args, 0)))
        SetResultReal(result, layer->id);
}

LAYER_BUILTIN(layer_get_id_at_depth)
{
    // With no target room the answer is the array [-1], given even before the argument count is
    // checked.
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr) {
        ReleaseValue(&result);
        CreateArrayFromReals(&result, 1, -1.0);
        return;
    }
    if (!CountSaying(argc, 1, "layer_get_id_at_depth() - takes a single argument"))
        return;
    const int32_t depth = GetArgInt32(args, 0);
    // Collects the static layers of exactly that depth, in the room's list order, and skips
    // dynamic ones. If none match the answer is [-1], so the result is always an array.
    std::vector<int32_t> ids;
    for (CLayer* l = room->m_pLayers; l != nullptr; l = l->next)
        if (l->depth == depth && !l->dynamic)
            ids.push_back(l->id);
    if (ids.empty())
        ids.push_back(-1);
    ResultIds(result, ids);
}

LAYER_BUILTIN(layer_get_depth)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "layer_get_depth"))
        return;
    if (CLayer* layer = LayerArg(args, 0))
        SetResultReal(result, layer->depth);
    else
        Say("layer_get_depth() - layer not found in current room\n");
}

LAYER_BUILTIN(layer_create)
{
    SetResultReal(result, -1);
    // One or two arguments are taken: the depth, then an optional name.
    if (argc < 1) {
        RaiseRuntimeErrorText("layer_create() - must have at least 1 argument");
        return;
    }
    if (argc > 2) {
        RaiseRuntimeErrorText("layer_create() - wrong number of arguments");
        return;
    }
    const int32_t depth = GetArgInt32(args, 0);
    const char* name = argc == 2 ? GetArgString(args, 1) : nullptr;
    CRoom* room = Layer_GetTargetRoom();
    // A layer linked into no room could never be reached again.
    if (room == nullptr) {
        RaiseRuntimeErrorText("layer_create() - can't create layer");
        return;
    }
    // When a name is given, it is handed to Layer_Create as is.
    CLayer* layer = Layer_Create(room, depth, name);
    // An unnamed layer gets "_layer_" plus its id in lower-case hex: id 26 gives "_layer_1a". The
    // 16-byte buffer holds the 7-char prefix, up to 8 hex digits and the terminator.
    if (name == nullptr) {
        char made[16];
        std::snprintf(made, sizeof made, "%s_%x", "_layer", static_cast<uint32_t>(layer->id));
        Layer_SetName(layer, made);
    }
    SetResultReal(result, layer->id);
}

LAYER_BUILTIN(layer_destroy)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "layer_destroy"))
        return;
    CRoom* room = Layer_GetTargetRoom();
    // The layer is destroyed by its id in the same room it was found in.
    if (CLayer* layer = LayerIn(room, args, 0))
        Layer_Destroy(room, layer->id);
    else
        Say("layer_destroy() - layer not found in current room\n");
}

LAYER_BUILTIN(layer_set_visible)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "layer_set_visible"))
        return;
    if (CLayer* layer = LayerArg(args, 0))
        layer->visible = GetArgBool(args, 1);
    else
        Say("layer_set_visible() - could not find specified layer in current room\n");
}

LAYER_BUILTIN(layer_get_visible)
{
    SetResultReal(result, 0);
    if (!Count(argc, 1, "layer_get_visible"))
        return;
    if (CLayer* layer = LayerArg(args, 0))
        SetResultReal(result, layer->visible ? 1 : 0);
    else
        Say("layer_get_visible() - could not find specified layer in current room\n");
}

LAYER_BUILTIN(layer_exists)
{
    SetResultReal(result, 0);
    if (!Count(argc, 1, "layer_exists"))
        return;
    // layer_exists answers 1 or 0 and never writes a console line.
    SetResultReal(result, LayerArg(args, 0) != nullptr ? 1 : 0);
}

// Setters and getters of one float field of a layer, silent when missing.
#define LAYER_FLOAT_SET(name, field) \
    LAYER_BUILTIN(name) \
    { \
        SetResultReal(result, -1); \
        if (!Count(argc, 2, #name)) \
            return; \
        if (CLayer* layer = LayerArg(args, 0)) \
            layer->field = GetArgFloat(args, 1); \
    }
// The preset is 0 for offsets and speeds and -1 for the shader. It stays when the layer is
// missing, with no console line.
#define LAYER_GET(name, field, preset) \
    LAYER_BUILTIN(name) \
    { \
        SetResultReal(result, preset); \
        if (!Count(argc, 1, #name)) \
            return; \
        if (CLayer* layer = LayerArg(args, 0)) \
            SetResultReal(result, double(layer->field)); \
    }

// The offsets and speeds are set silently: a missing layer gives no console line and leaves -1.
LAYER_FLOAT_SET(layer_x, xOffset)
LAYER_FLOAT_SET(layer_y, yOffset)
LAYER_FLOAT_SET(layer_hspeed, hSpeed)
LAYER_FLOAT_SET(layer_vspeed, vSpeed)
LAYER_GET(layer_get_x, xOffset, 0)
LAYER_GET(layer_get_y, yOffset, 0)
LAYER_GET(layer_get_hspeed, hSpeed, 0)
LAYER_GET(layer_get_vspeed, vSpeed, 0)
LAYER_GET(layer_get_shader, shader, -1)

LAYER_BUILTIN(layer_shader)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "layer_shader"))
        return;
    // The shader is stored as an int taken from argument 1.
    if (CLayer* layer = LayerArg(args, 0))
        layer->shader = GetArgInt32(args, 1);
}

LAYER_BUILTIN(layer_script_begin)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "layer_script_begin"))
        return;
    if (CLayer* layer = LayerArg(args, 0)) {
        // The script value is stored first, and then Layer_MakeScriptHostFor is called for the
        // layer. layer_script_end follows the same order.
        layer->SetBeginScript(args[1]);
        Layer_MakeScriptHostFor(layer);
    }
}

LAYER_BUILTIN(layer_script_end)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "layer_script_end"))
        return;
    if (CLayer* layer = LayerArg(args, 0)) {
        layer->SetEndScript(args[1]);
        Layer_MakeScriptHostFor(layer);
    }
}

LAYER_BUILTIN(layer_get_script_begin)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "layer_get_script_begin"))
        return;
    if (CLayer* layer = LayerArg(args, 0))
        SetResultCopy(result, layer->beginScript);
}

LAYER_BUILTIN(layer_get_script_end)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "layer_get_script_end"))
        return;
    if (CLayer* layer = LayerArg(args, 0))
        SetResultCopy(result, layer->endScript);
}

// ---- target room -----------------------------------------------------------------------------

LAYER_BUILTIN(layer_set_target_room)
{
    // There is no count check: argument 0 is read as given. Every member that calls
    // Layer_GetTargetRoom works on that room from then on.
    Layer_TargetRoomIndex = GetArgInt32(args, 0);
}

LAYER_BUILTIN(layer_get_target_room)
{
    // Answers the stored index as it stands, including -1 after a reset.
    SetResultReal(result, Layer_TargetRoomIndex);
}

LAYER_BUILTIN(layer_reset_target_room)
{
    // Writes -1 back into the index that layer_set_target_room sets.
    Layer_TargetRoomIndex = -1;
}

// ---- instances on layers ---------------------------------------------------------------------

LAYER_BUILTIN(layer_destroy_instances)
{
    SetResultReal(result, -1);
    if (!CountSaying(argc, 1, "layer_destroy_instances() - takes one argument"))
        return;
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr)
        return;
    CLayer* layer = LayerIn(room, args, 0);
    if (layer == nullptr) {
        Say("layer_destroy_instances() - can't find specified layer\n");
        return;
    }
    // Destroy events may change the list: the ids are taken first and each
    // element is found again before it goes.
    std::vector<int32_t> ids;
    // Only instance elements are collected. Other kinds on the layer stay.
    for (CLayerElement* e = layer->elementHead; e != nullptr; e = e->next)
        if (e->kind == LAYER_ELEMENT_INSTANCE)
            ids.push_back(e->id);
    for (int32_t id : ids) {
        CLayer* on = nullptr;
        // on receives the layer that holds the element now. An element that moved during an
        // earlier destroy is still released from where it is.
        CLayerElement* e = Layer_FindElement(room, id, &on);
        // An element that is gone, or has turned into another kind, is skipped.
        if (e != nullptr && on != nullptr && e->kind == LAYER_ELEMENT_INSTANCE)
            Layer_ReleaseElement(room, on, e, true);
    }
}

LAYER_BUILTIN(layer_add_instance)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "layer_add_instance"))
        return;
    CRoom* room = Layer_GetTargetRoom();
    CLayer* layer = LayerIn(room, args, 0);
    if (layer == nullptr) {
        RaiseRuntimeErrorText("layer_add_instance() - could not find specified layer in current room");
        return;
    }
    const int32_t id = GetArgInt32(args, 1);
    // There are two paths. In the running room the live instance itself is moved. In any other
    // room only an element recording the instance id is made.
    if (IsCurrent(room)) {
        // Negative ids are not looked up. A missing instance, or one flagged IF_MARKED, raises the
        // error.
        CInstance* instance = id >= 0 ? InstanceIdMap_Find(id) : nullptr;
        if (instance == nullptr || (instance->m_instFlags & IF_MARKED) != 0) {
            RaiseRuntimeErrorText("layer_add_instance() - could not find specified instance");
            return;
        }
        // An instance already on a layer is taken off it first, so it sits on one layer at a time.
        if ((instance->m_instFlags & IF_ON_LAYER) != 0) {
            CLayer* from = Layer_FindById(room, instance->m_layerId);
            // Taking the only instance off a dynamic layer would destroy the
            // layer it is to go back to.
            if (from == layer && layer->dynamic && layer->elementCount == 1)
                return;
            // When its recorded layer is not found, the flags and id are reset directly, with no
            // list to unlink from.
            if (from != nullptr) {
                Layer_RemoveInstanceFromLayer(room, from, instance);
            } else {
                instance->m_instFlags &= ~IF_ON_LAYER;
                instance->m_layerId = -1;
            }
        }
        // The target is looked up again and the instance is added only if the layer is still
        // linked in the room after the removal above.
        if (Layer_FindById(room, layer->id) == layer)
            Layer_AddInstance(room, layer, instance);
        return;
    }
    // In a room not running, the room's instance map gives the element already holding this id, if
    // any.
    if (CLayerElement** found = room->m_instanceMap.Find(id)) {
        CLayer* from = (*found)->layer;
        if (from == layer && layer->dynamic && layer->elementCount == 1)
            return;
        // It is removed only when it sits on a layer with a real id, not -1.
        if (from != nullptr && from->id != -1)
            Layer_RemoveInstanceIdFromLayer(room, from, id);
    }
    if (Layer_FindById(room, layer->id) != layer)
        return;
    CLayerInstanceElement* e = Layer_NewInstanceElement();
    // The new element takes the next global element id and records only the instance id, with no
    // live instance attached.
    e->id = LayerNextElementId++;
    e->instanceId = id;
    Layer_LinkElement(room, layer, e, false);
}

LAYER_BUILTIN(layer_has_instance)
{
    SetResultBool(result, false);
    if (!Count(argc, 2, "layer_has_instance"))
        return;
    CLayer* layer = LayerArg(args, 0);
    if (layer == nullptr) {
        Say("layer_has_instance() - could not find specified layer in current room\n");
        return;
    }
    const int32_t id = GetArgInt32(args, 1);
    // Ids above 99999 are taken as instance ids and matched by the instance's layer id. Smaller
    // ids are object indexes, and the answer is true when any instance on the layer is of that
    // object or a descendant. Example: 100005 asks about one instance, 3 about object 3.
    if (id > 99999) {
        CInstance* instance = InstanceIdMap_Find(id);
        if (instance == nullptr) {
            Say("layer_has_instance() - could not find specified instance\n");
            return;
        }
        SetResultBool(result, (instance->m_instFlags & IF_ON_LAYER) != 0 && instance->m_layerId == layer->id);
        return;
    }
    for (CLayerElement* e = layer->elementHead; e != nullptr; e = e->next) {
        if (e->kind != LAYER_ELEMENT_INSTANCE)
            continue;
        CInstance* instance = static_cast<CLayerInstanceElement*>(e)->instance;
        // Elements with no instance, or an instance with no object, are passed over.
        if (instance == nullptr || instance->m_pObject == nullptr)
            continue;
        if (instance->m_pObject->m_index == id || Object_HasAncestor(instance->m_pObject, id)) {
            SetResultBool(result, true);
            return;
        }
    }
}

CInstance* LiveInstance(CLayerElement* e)
{
    // Gives null for every element that is not an instance element, and for an instance element
    // with no instance attached.
    return e->kind == LAYER_ELEMENT_INSTANCE ? static_cast<CLayerInstanceElement*>(e)->instance : nullptr;
}

LAYER_BUILTIN(instance_deactivate_layer)
{
    SetResultReal(result, 0);
    if (!Count(argc, 1, "instance_deactivate_layer"))
        return;
    CLayer* layer = LayerArg(args, 0);
    if (layer == nullptr)
        return;
    // Walks head to tail. Each instance is marked deactivated and queued on the activation list.
    // The walk stops at the first instance already deactivated.
    for (CLayerElement* e = layer->elementHead; e != nullptr; e = e->next) {
        CInstance* instance = LiveInstance(e);
        if (instance == nullptr)
            continue;
        if ((instance->m_instFlags & IF_DEACTIVATED) != 0)
            break;
        instance->SetDeactivated(true);
        PendingInstanceLists.activation.Add(instance);
    }
}

LAYER_BUILTIN(instance_activate_layer)
{
    SetResultReal(result, 0);
    if (!Count(argc, 1, "instance_activate_layer"))
        return;
    CLayer* layer = LayerArg(args, 0);
    if (layer == nullptr)
        return;
    // The mirror of deactivation. It walks tail to head and stops at the first instance that is
    // already active.
    for (CLayerElement* e = layer->elementTail; e != nullptr; e = e->prev) {
        CInstance* instance = LiveInstance(e);
        if (instance == nullptr)
            continue;
        if ((instance->m_instFlags & IF_DEACTIVATED) == 0)
            break;
        instance->SetDeactivated(false);
        PendingInstanceLists.activation.Add(instance);
    }
}

// ---- queries and moves -----------------------------------------------------------------------

LAYER_BUILTIN(layer_get_all)
{
    SetResultReal(result, -1);
    if (!CountSaying(argc, 0, "layer_get_all() - doesn't take any arguments"))
        return;
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr)
        return;
    std::vector<int32_t> ids;
    // Only static layers are listed, in the room's list order. A room with none gives an empty
    // array.
    for (CLayer* l = room->m_pLayers; l != nullptr; l = l->next)
        if (!l->dynamic)
            ids.push_back(l->id);
    ResultIds(result, ids);
}

LAYER_BUILTIN(layer_get_all_elements)
{
    SetResultReal(result, -1);
    if (!CountSaying(argc, 1, "layer_get_all_elements() - takes one argument"))
        return;
    CLayer* layer = LayerArg(args, 0);
    if (layer == nullptr) {
        Say("layer_get_all_elements() - can't find specified layer\n");
        return;
    }
    std::vector<int32_t> ids;
    // The ids of every element on the layer, of every kind, except instances flagged IF_MARKED or
    // IF_DEFERRED_DESTROY.
    for (CLayerElement* e = layer->elementHead; e != nullptr; e = e->next) {
        CInstance* instance = LiveInstance(e);
        if (instance != nullptr && (instance->m_instFlags & (IF_MARKED | IF_DEFERRED_DESTROY)) != 0)
            continue;
        ids.push_back(e->id);
    }
    ResultIds(result, ids);
}

LAYER_BUILTIN(layer_get_name)
{
    SetResultReal(result, -1);
    if (!CountSaying(argc, 1, "layer_get_name() - takes a layer name or ID"))
        return;
    CLayer* layer = LayerArg(args, 0);
    if (layer == nullptr) {
        Say("layer_get_name() - can't find specified layer\n");
        return;
    }
    ReleaseValue(&result);
    // An unnamed layer answers the empty string.
    MakeStringValue(&result, layer->name != nullptr ? layer->name : "");
}

LAYER_BUILTIN(layer_depth)
{
    SetResultReal(result, -1);
    if (!CountSaying(argc, 2, "layer_depth() - wrong number of parameters"))
        return;
    CRoom* room = Layer_GetTargetRoom();
    CLayer* layer = LayerIn(room, args, 0);
    if (layer == nullptr) {
        Say("layer_depth() - can't find specified layer\n");
        return;
    }
    const int32_t depth = GetArgInt32(args, 1);
    // A layer already at that depth is left alone, and none of its instances is queued.
    if (depth == layer->depth)
        return;
    Layer_SetDepth(room, layer, depth, false);
    // After the layer moves, each instance on it takes the new depth as a float and joins the
    // depth-change list.
    for (CLayerElement* e = layer->elementHead; e != nullptr; e = e->next)
        if (CInstance* instance = LiveInstance(e)) {
            instance->i_depth = float(depth);
            PendingInstanceLists.depthChange.Add(instance);
        }
}

// The element of an id in the target room with the member's lines.
CLayerElement* QueriedElement(RValue* args, const char* name, CLayer** layer)
{
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr) {
        g_pConsole->Output("%s() - room is invalid\n", name);
        return nullptr;
    }
    // layer may be null. When it is not, it receives the layer that holds the element.
    CLayerElement* e = Layer_FindElement(room, GetArgInt32(args, 0), layer);
    if (e == nullptr)
        g_pConsole->Output("%s() - can't find specified element\n", name);
    return e;
}

LAYER_BUILTIN(layer_get_element_layer)
{
    SetResultReal(result, -1);
    if (!CountSaying(argc, 1, "layer_get_element_layer() - takes a single parameter"))
        return;
    CLayerElement* e = QueriedElement(args, "layer_get_element_layer", nullptr);
    if (e == nullptr)
        return;
    // An element that is on no layer writes a line and keeps -1.
    if (e->layer == nullptr)
        Say("layer_get_element_layer() - element is not on a valid layer\n");
    else
        SetResultReal(result, e->layer->id);
}

LAYER_BUILTIN(layer_get_element_type)
{
    SetResultReal(result, -1);
    if (!CountSaying(argc, 1, "layer_get_element_type() - takes a single parameter"))
        return;
    if (CLayerElement* e = QueriedElement(args, "layer_get_element_type", nullptr))
        SetResultReal(result, e->kind);
}

LAYER_BUILTIN(layer_element_move)
{
    SetResultReal(result, -1);
    if (!CountSaying(argc, 2, "layer_element_move() - takes two parameters"))
        return;
    CLayerElement* e = QueriedElement(args, "layer_element_move", nullptr);
    if (e == nullptr)
        return;
    CRoom* room = Layer_GetTargetRoom();
    // The target is looked up by id only. Argument 1 is never read as a layer name here.
    CLayer* target = Layer_FindById(room, GetArgInt32(args, 1));
    if (target == nullptr) {
        Say("layer_element_move() - can't find target layer\n");
        return;
    }
    // Moving an element to its own layer does nothing, and the instance's depth is left as it is.
    if (e->layer == target)
        return;
    Layer_MoveElement(room, e, target);
    // An instance takes its new layer's depth, as layer_add_instance gives it.
    if (CInstance* instance = LiveInstance(e)) {
        instance->i_depth = float(target->depth);
        PendingInstanceLists.depthChange.Add(instance);
    }
}

LAYER_BUILTIN(layer_force_draw_depth)
{
    if (!CountSaying(argc, 2, "layer_force_draw_depth() - takes two parameters"))
        return;
    // The flag and the depth are set together. The depth goes through GR_ClampDepth, so it is kept
    // within that call's range.
    LayerForceDepth = GetArgBool(args, 0);
    LayerForcedDepth = GR_ClampDepth(float(GetArgInt32(args, 1)));
}

LAYER_BUILTIN(layer_is_draw_depth_forced)
{
    SetResultReal(result, LayerForceDepth ? 1 : 0);
}

LAYER_BUILTIN(layer_get_forced_depth)
{
    SetResultReal(result, double(LayerForcedDepth));
}

// ---- background elements ---------------------------------------------------------------------

LayerBackground* BackgroundArg(RValue* args)
{
    // Null when the id is not a background element, so every background setter does nothing and
    // every getter keeps its preset.
    auto* e = ElementArg<CLayerBackgroundElement>(args, 0, LAYER_ELEMENT_BACKGROUND);
    return e != nullptr ? e->background : nullptr;
}

LAYER_BUILTIN(layer_background_get_id)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "layer_background_get_id"))
        return;
    // Finds the element named as its layer is. Any other case answers -1.
    SetResultReal(result, NamedElementId(LayerArg(args, 0), LAYER_ELEMENT_BACKGROUND));
}

LAYER_BUILTIN(layer_background_exists)
{
    SetResultReal(result, 0);
    if (!Count(argc, 2, "layer_background_exists"))
        return;
    // A missing layer leaves 0, the same answer as a missing element.
    if (CLayer* layer = LayerArg(args, 0))
        SetResultReal(result, LayerHolds(layer, GetArgInt32(args, 1), LAYER_ELEMENT_BACKGROUND) ? 1 : 0);
}

LAYER_BUILTIN(layer_background_create)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "layer_background_create"))
        return;
    CRoom* room = Layer_GetTargetRoom();
    CLayer* layer = LayerIn(room, args, 0);
    if (layer == nullptr) {
        RaiseRuntimeErrorText("layer_background_create() - could not find specified layer in current room");
        return;
    }
    // A new background gets a colour with every bit set, image speed 1, and the sprite from
    // argument 1. Its other fields keep LayerBackground's defaults.
    auto* e = static_cast<CLayerBackgroundElement*>(Layer_NewElement(LAYER_ELEMENT_BACKGROUND));
    e->background = new LayerBackground();
    e->background->colour = 0xFFFFFFFF;
    e->background->imageSpeed = 1;
    e->background->index = GetArgInt32(args, 1);
    // The answer is whatever Layer_AddNewElement returns. The flag tells it whether the room is
    // the running one.
    SetResultReal(result, Layer_AddNewElement(room, layer, e, IsCurrent(room)));
}

LAYER_BUILTIN(layer_background_destroy)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "layer_background_destroy"))
        return;
    RemoveElement(args);
}

// The setters are silent: a missing element leaves -1 and writes no line.
#define BACKGROUND_SET(name, field, value) \
    LAYER_BUILTIN(name) \
    { \
        SetResultReal(result, -1); \
        if (!Count(argc, 2, #name)) \
            return; \
        if (LayerBackground* b = BackgroundArg(args)) \
            b->field = value; \
    }
// Each getter names its own preset, for example 1 for the scales and -1 for the sprite.
#define BACKGROUND_GET(name, value, preset) \
    LAYER_BUILTIN(name) \
    { \
        SetResultReal(result, preset); \
        if (!Count(argc, 1, #name)) \
            return; \
        if (const LayerBackground* b = BackgroundArg(args)) \
            SetResultReal(result, double(value)); \
    }

BACKGROUND_SET(layer_background_visible, visible, GetArgBool(args, 1))
BACKGROUND_SET(layer_background_htiled, htiled, GetArgBool(args, 1))
BACKGROUND_SET(layer_background_vtiled, vtiled, GetArgBool(args, 1))
BACKGROUND_SET(layer_background_stretch, stretch, GetArgBool(args, 1))
BACKGROUND_SET(layer_background_xscale, xScale, GetArgFloat(args, 1))
BACKGROUND_SET(layer_background_yscale, yScale, GetArgFloat(args, 1))
BACKGROUND_SET(layer_background_blend, colour, static_cast<uint32_t>(GetArgInt32(args, 1)))
BACKGROUND_SET(layer_background_alpha, alpha, GetArgFloat(args, 1))
BACKGROUND_SET(layer_background_speed, imageSpeed, GetArgFloat(args, 1))
BACKGROUND_SET(layer_background_sprite, index, GetArgInt32(args, 1))
BACKGROUND_GET(layer_background_get_visible, b->visible ? 1 : 0, 1)
BACKGROUND_GET(layer_background_get_sprite, b->index, -1)
BACKGROUND_GET(layer_background_get_htiled, b->htiled ? 1 : 0, 0)
BACKGROUND_GET(layer_background_get_vtiled, b->vtiled ? 1 : 0, 0)
BACKGROUND_GET(layer_background_get_stretch, b->stretch ? 1 : 0, 0)
BACKGROUND_GET(layer_background_get_xscale, b->xScale, 1)
BACKGROUND_GET(layer_background_get_yscale, b->yScale, 1)
BACKGROUND_GET(layer_background_get_blend, b->colour, 0)
BACKGROUND_GET(layer_background_get_alpha, b->alpha, 0)
BACKGROUND_GET(layer_background_get_index, b->imageIndex, -1)
BACKGROUND_GET(layer_background_get_speed, b->imageSpeed, 0)

LAYER_BUILTIN(layer_background_index)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "layer_background_index"))
        return;
    // A missing or wrong-kind element leaves the preset -1.
    LayerBackground* b = BackgroundArg(args);
    if (b == nullptr)
        return;
    // The index is truncated toward zero, then wrapped into the sprite's frame count when it has
    // frames. With 4 frames, 5.7 gives 5 and then 1, and -1 gives -1 and then 3. A count of 0 or
    // less keeps the truncated value.
    const double index = std::trunc(double(GetArgFloat(args, 1)));
    const int32_t frames = Layer_GetSpriteFrameCount(b->index);
    double wrapped = index;
    if (frames > 0) {
        wrapped = std::fmod(index, double(frames));
        if (wrapped < 0)
            wrapped += frames;
    }
    b->imageIndex = float(wrapped);
}

// ---- sprite elements -------------------------------------------------------------------------

CLayerSpriteElement* SpriteArg(RValue* args)
{
    return ElementArg<CLayerSpriteElement>(args, 0, LAYER_ELEMENT_SPRITE);
}

LAYER_BUILTIN(layer_sprite_get_id)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "layer_sprite_get_id"))
        return;
    CLayer* layer = LayerArg(args, 0);
    if (layer == nullptr)
        return;
    // Unlike layer_background_get_id, this looks up the name given in argument 1, not the layer's
    // own name.
    CLayerElement* e = Layer_FindElementByNameInLayer(layer, GetArgString(args, 1));
    if (e != nullptr && e->kind == LAYER_ELEMENT_SPRITE)
        SetResultReal(result, e->id);
}

LAYER_BUILTIN(layer_sprite_exists)
{
    SetResultReal(result, 0);
    if (!Count(argc, 2, "layer_sprite_exists"))
        return;
    if (CLayer* layer = LayerArg(args, 0))
        SetResultReal(result, LayerHolds(layer, GetArgInt32(args, 1), LAYER_ELEMENT_SPRITE) ? 1 : 0);
}

LAYER_BUILTIN(layer_sprite_create)
{
    SetResultReal(result, -1);
    if (!Count(argc, 4, "layer_sprite_create"))
        return;
    CRoom* room = Layer_GetTargetRoom();
    CLayer* layer = LayerIn(room, args, 0);
    if (layer == nullptr) {
        RaiseRuntimeErrorText("layer_sprite_create() - could not find specified layer in current room\n");
        return;
    }
    auto* e = static_cast<CLayerSpriteElement*>(Layer_NewElement(LAYER_ELEMENT_SPRITE));
    // The arguments run layer, x, y, sprite, while the fields are set sprite first.
    e->spriteIndex = GetArgInt32(args, 3);
    e->x = GetArgFloat(args, 1);
    e->y = GetArgFloat(args, 2);
    SetResultReal(result, Layer_AddNewElement(room, layer, e, IsCurrent(room)));
}

LAYER_BUILTIN(layer_sprite_destroy)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "layer_sprite_destroy"))
        return;
    RemoveElement(args);
}

#define SPRITE_SET(name, field, value) \
    LAYER_BUILTIN(name) \
    { \
        SetResultReal(result, -1); \
        if (!Count(argc, 2, #name)) \
            return; \
        if (CLayerSpriteElement* s = SpriteArg(args)) \
            s->field = value; \
    }
#define SPRITE_GET(name, field, preset) \
    LAYER_BUILTIN(name) \
    { \
        SetResultReal(result, preset); \
        if (!Count(argc, 1, #name)) \
            return; \
        if (const CLayerSpriteElement* s = SpriteArg(args)) \
            SetResultReal(result, double(s->field)); \
    }

// The sprite setters and getters follow the background ones: setters are silent, and each getter
// keeps its preset when the element is missing.
SPRITE_SET(layer_sprite_change, spriteIndex, GetArgInt32(args, 1))
SPRITE_SET(layer_sprite_speed, imageSpeed, GetArgFloat(args, 1))
SPRITE_SET(layer_sprite_xscale, xScale, GetArgFloat(args, 1))
SPRITE_SET(layer_sprite_yscale, yScale, GetArgFloat(args, 1))
SPRITE_SET(layer_sprite_angle, angle, GetArgFloat(args, 1))
SPRITE_SET(layer_sprite_blend, colour, static_cast<uint32_t>(GetArgInt32(args, 1)))
SPRITE_SET(layer_sprite_alpha, alpha, GetArgFloat(args, 1))
SPRITE_SET(layer_sprite_x, x, GetArgFloat(args, 1))
SPRITE_SET(layer_sprite_y, y, GetArgFloat(args, 1))
SPRITE_GET(layer_sprite_get_sprite, spriteIndex, -1)
SPRITE_GET(layer_sprite_get_index, imageIndex, -1)
SPRITE_GET(layer_sprite_get_speed, imageSpeed, 0)
SPRITE_GET(layer_sprite_get_xscale, xScale, 1)
SPRITE_GET(layer_sprite_get_yscale, yScale, 1)
SPRITE_GET(layer_sprite_get_angle, angle, 0)
SPRITE_GET(layer_sprite_get_blend, colour, 0)
SPRITE_GET(layer_sprite_get_alpha, alpha, 0)
SPRITE_GET(layer_sprite_get_x, x, 0)
SPRITE_GET(layer_sprite_get_y, y, 0)

LAYER_BUILTIN(layer_sprite_index)
{
    SetResultReal(result, 0);
    if (!Count(argc, 2, "layer_sprite_index"))
        return;
    CLayerSpriteElement* s = SpriteArg(args);
    if (s == nullptr)
        return;
    // A sprite whose frames come from a sequence wraps the index into the
    // frames track's keys and moves the head to the place it names; any
    // other keeps the index as given (fraction, sign and all).
    float index = GetArgFloat(args, 1);
    float wrapped, frame;
    const CSprite* sprite = GetSprite(s->spriteIndex);
    if (sprite != nullptr && sprite->SequenceFrameOf(index, &wrapped, &frame)) {
        index = wrapped;
        s->sequencePosition = frame;
    }
    s->imageIndex = index;
}

// ---- tile maps -------------------------------------------------------------------------------

inline CLayerTilemapElement* TilemapArg(RValue* args)
{
    return ElementArg<CLayerTilemapElement>(args, 0, LAYER_ELEMENT_TILEMAP);
}

// A cleared block of width x height words; null (with the line) when it is
// beyond the bound.
uint32_t* NewCells(int32_t* width, int32_t* height, const char* name)
{
    // Each side is raised to at least 1, so a width of 0 or -5 becomes 1. The raised values are
    // written back for the caller.
    if (*width < 1)
        *width = 1;
    if (*height < 1)
        *height = 1;
    // The product is formed in 64 bits. 20000 x 20000 = 400,000,000 exceeds 2^28 = 268,435,456, so
    // it is refused with a console line and the caller keeps its preset.
    if (int64_t(*width) * int64_t(*height) > kMaxTilemapCells) {
        g_pConsole->Output("%s() - tilemap too large\n", name);
        return nullptr;
    }
    // The size is computed in size_t after the bound check. The true argument asks for a cleared
    // block, as this function's own comment says.
    return static_cast<uint32_t*>(KILN_ALLOC(size_t(*width) * size_t(*height) * sizeof(uint32_t), true));
}

LAYER_BUILTIN(layer_tilemap_get_id)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "layer_tilemap_get_id"))
        return;
    CLayer* layer = LayerArg(args, 0);
    if (layer == nullptr) {
        Say("layer_tilemap_get_id() - specified tilemap not found\n");
        return;
    }
    SetResultReal(result, NamedElementId(layer, LAYER_ELEMENT_TILEMAP));
}

LAYER_BUILTIN(layer_tilemap_exists)
{
    SetResultReal(result, 0);
    if (!Count(argc, 2, "layer_tilemap_exists"))
        return;
    CLayer* layer = LayerArg(args, 0);
    if (layer == nullptr) {
        Say("layer_tilemap_exists() - specified tilemap not found\n");
        return;
    }
    SetResultReal(result, LayerHolds(layer, GetArgInt32(args, 1), LAYER_ELEMENT_TILEMAP) ? 1 : 0);
}

LAYER_BUILTIN(layer_tilemap_create)
{
    SetResultReal(result, -1);
    if (!Count(argc, 6, "layer_tilemap_create"))
        return;
    CRoom* room = Layer_GetTargetRoom();
    CLayer* layer = LayerIn(room, args, 0);
    if (layer == nullptr) {
        RaiseRuntimeErrorText("layer_tilemap_create() - could not find specified layer in current room\n");
        return;
    }
    const int32_t tileSet = GetArgInt32(args, 3);
    const float x = GetArgFloat(args, 1), y = GetArgFloat(args, 2);
    int32_t width = GetArgInt32(args, 4), height = GetArgInt32(args, 5);
    // NewCells may raise width and height. The element is made only after the block exists, so a
    // refused size creates nothing.
    uint32_t* cells = NewCells(&width, &height, "layer_tilemap_create");
    if (cells == nullptr)
        return;
    auto* e = static_cast<CLayerTilemapElement*>(Layer_NewElement(LAYER_ELEMENT_TILEMAP));
    e->tileSet = tileSet;
    e->x = x;
    e->y = y;
    e->width = width;
    e->height = height;
    e->cells = cells;
    // The block belongs to the element, so Resize may free it later.
    e->cellsInFile = false;
    SetResultReal(result, Layer_AddNewElement(room, layer, e, IsCurrent(room)));
}

LAYER_BUILTIN(layer_tilemap_destroy)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "layer_tilemap_destroy"))
        return;
    RemoveElement(args);
}

#define TILEMAP_SET(name, field, value) \
    LAYER_BUILTIN(name) \
    { \
        SetResultReal(result, -1); \
        if (!Count(argc, 2, #name)) \
            return; \
        if (CLayerTilemapElement* t = TilemapArg(args)) \
            t->field = value; \
    }
// Every tile-map getter presets -1 and keeps it for a missing element.
#define TILEMAP_GET(name, field) \
    LAYER_BUILTIN(name) \
    { \
        SetResultReal(result, -1); \
        if (!Count(argc, 1, #name)) \
            return; \
        if (const CLayerTilemapElement* t = TilemapArg(args)) \
            SetResultReal(result, double(t->field)); \
    }

TILEMAP_SET(tilemap_tileset, tileSet, GetArgInt32(args, 1))
TILEMAP_SET(tilemap_x, x, GetArgFloat(args, 1))
TILEMAP_SET(tilemap_y, y, GetArgFloat(args, 1))
TILEMAP_GET(tilemap_get_tileset, tileSet)
TILEMAP_GET(tilemap_get_width, width)
TILEMAP_GET(tilemap_get_height, height)
TILEMAP_GET(tilemap_get_x, x)
TILEMAP_GET(tilemap_get_y, y)

// The tile map of argument 0 with the member's not-found line (inline: the
// cell members are called per cell).
inline __attribute__((always_inline)) CLayerTilemapElement* TilemapOrSay(RValue* args, const char* name, bool needLayer)
{
    CLayerTilemapElement* t = TilemapArg(args);
    // With needLayer set, a map on no layer counts as missing. CellAt reads the layer's offsets.
    if (t != nullptr && needLayer && t->layer == nullptr)
        t = nullptr;
    // A null name, as tilemap_clear passes, makes the miss silent.
    if (t == nullptr && name != nullptr)
        g_pConsole->Output("%s() - couldn't find specified tilemap\n", name);
    return t;
}

bool Corrupted(const CLayerTilemapElement* t, const char* name)
{
    // Only a null cell block counts as corrupted. Then the error is raised and the caller returns.
    if (t->cells != nullptr)
        return false;
    RaiseRuntimeError("%s() - tilemap element corrupted", name);
    return true;
}

CBackground* TileSetOrRaise(const CLayerTilemapElement* t, const char* name)
{
    // A missing tile set raises an error naming the member, and the member keeps its preset.
    CBackground* set = Background_Get(t->tileSet);
    if (set == nullptr)
        RaiseRuntimeError("%s() - could not find tileset for this map", name);
    return set;
}

LAYER_BUILTIN(tilemap_get_tile_width)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "tilemap_get_tile_width"))
        return;
    if (CLayerTilemapElement* t = TilemapArg(args))
        if (CBackground* set = TileSetOrRaise(t, "tilemap_get_tile_width"))
            SetResultReal(result, set->tileWidth);
}

LAYER_BUILTIN(tilemap_get_tile_height)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "tilemap_get_tile_height"))
        return;
    if (CLayerTilemapElement* t = TilemapArg(args))
        if (CBackground* set = TileSetOrRaise(t, "tilemap_get_tile_height"))
            SetResultReal(result, set->tileHeight);
}

bool IndexFits(uint32_t data, uint32_t mask, const CBackground* set)
{
    // Only the low 19 index bits that survive the mask are compared, in 64 bits, against the set's
    // tile count. With 10 tiles, 12 fails, while a word with flag bits set and index 3 passes.
    return int64_t(data & mask & 0x7FFFFu) < int64_t(set->tileCount);
}

LAYER_BUILTIN(tilemap_set)
{
    SetResultBool(result, false);
    if (!CountSaying(argc, 4, "tilemap_set() - wrong number of arguments\n"))
        return;
    CLayerTilemapElement* t = TilemapOrSay(args, "tilemap_set", false);
    if (t == nullptr)
        return;
    // An empty block writes a console line here and answers false, where tilemap_get raises
    // through Corrupted.
    if (t->cells == nullptr) {
        Say("tilemap_set() - tilemap is 0 by 0, not setting anything\n");
        return;
    }
    const int32_t cx = GetArgInt32(args, 2), cy = GetArgInt32(args, 3);
    // A cell outside the map returns silently with false.
    if (cx < 0 || cy < 0 || cx >= t->width || cy >= t->height)
        return;
    const CBackground* set = Background_Get(t->tileSet);
    const uint32_t data = static_cast<uint32_t>(GetArgInt32(args, 1));
    // With no tile set found, the index check is skipped and the word is stored as given.
    if (set != nullptr && !IndexFits(data, Tilemap_GlobalMask & t->mask, set)) {
        Say("tilemap_set() - tile index outside tile set size\n");
        return;
    }
    // Cells are row-major, with the index formed in 64 bits: on a map 10 wide, cell (3,2) is
    // 2*10+3 = 23.
    t->cells[int64_t(cy) * t->width + cx] = data;
    // The preset (a bool) holds nothing to release.
    SetReal(&result, 1.0);
    result.kind = VALUE_BOOL;
}

// The cell under a room position: false when it is off the map.
bool CellAt(const CLayerTilemapElement* t, const CBackground* set, float px, float py, int32_t* cx, int32_t* cy)
{
    // The map's origin is the element's position plus its layer's offset.
    const float ox = t->x + t->layer->xOffset, oy = t->y + t->layer->yOffset;
    const float dx = px - ox, dy = py - oy;
    // Bounds are tested before any division. The left and top edges count as inside, and the right
    // and bottom edges, width times tile width in 64 bits, count as outside.
    if (dx < 0 || dy >= float(int64_t(t->height) * set->tileHeight) ||
        dx >= float(int64_t(t->width) * set->tileWidth) || dy < 0)
        return false;
    // Multiplying by the reciprocal and taking floor gives the cell. An origin at x 32, tile width
    // 16 and px 70 give dx 38, then 38 * 0.0625 = 2.375, which is cell 2.
    const float fx = std::floor(dx * (1.0f / float(set->tileWidth)));
    const float fy = std::floor(dy * (1.0f / float(set->tileHeight)));
    // A coordinate that is not a number reads as cell 0.
    *cx = std::isnan(fx) ? 0 : int32_t(fx);
    *cy = std::isnan(fy) ? 0 : int32_t(fy);
    return true;
}

// The common part of the pixel members: the map, its tile set and the cell
// (clamped when asked); null when the member is to return its preset.
CLayerTilemapElement* PixelCell(RValue* args, int xArg, const char* name, bool clamp, CBackground** set, int32_t* cx,
                                int32_t* cy)
{
    CLayerTilemapElement* t = TilemapOrSay(args, name, true);
    if (t == nullptr || Corrupted(t, name))
        return nullptr;
    *set = TileSetOrRaise(t, name);
    // A tile set with zero or negative tile sizes stops here, before CellAt divides by them.
    if (*set == nullptr || (*set)->tileWidth <= 0 || (*set)->tileHeight <= 0)
        return nullptr;
    if (!CellAt(t, *set, GetArgFloat(args, xArg), GetArgFloat(args, xArg + 1), cx, cy))
        return nullptr;
    // The clamp keeps the cell inside the block before the caller indexes with it.
    if (clamp) {
        *cx = *cx < 0 ? 0 : (*cx >= t->width ? t->width - 1 : *cx);
        *cy = *cy < 0 ? 0 : (*cy >= t->height ? t->height - 1 : *cy);
    }
    return t;
}

LAYER_BUILTIN(tilemap_set_at_pixel)
{
    SetResultBool(result, false);
    if (!Count(argc, 4, "tilemap_set_at_pixel"))
        return;
    CBackground* set = nullptr;
    int32_t cx = 0, cy = 0;
    CLayerTilemapElement* t = PixelCell(args, 2, "tilemap_set_at_pixel", true, &set, &cx, &cy);
    if (t == nullptr)
        return;
    const uint32_t data = static_cast<uint32_t>(GetArgInt32(args, 1));
    // The word is checked under the global mask ANDed with the map's own mask.
    if (!IndexFits(data, Tilemap_GlobalMask & t->mask, set)) {
        Say("tilemap_set_at_pixel() - tile index outside tile set count\n");
        return;
    }
    t->cells[int64_t(cy) * t->width + cx] = data;
    SetResultBool(result, true);
}

LAYER_BUILTIN(tilemap_get_at_pixel)
{
    SetResultReal(result, -1);
    if (!Count(argc, 3, "tilemap_get_at_pixel"))
        return;
    CBackground* set = nullptr;
    int32_t cx = 0, cy = 0;
    if (CLayerTilemapElement* t = PixelCell(args, 1, "tilemap_get_at_pixel", true, &set, &cx, &cy))
        SetResultReal(result, double(t->cells[int64_t(cy) * t->width + cx]));
}

LAYER_BUILTIN(tilemap_get_cell_x_at_pixel)
{
    SetResultReal(result, -1);
    if (!Count(argc, 3, "tilemap_get_cell_x_at_pixel"))
        return;
    CBackground* set = nullptr;
    int32_t cx = 0, cy = 0;
    // The cell members pass clamp false and answer the cell exactly as CellAt found it.
    if (PixelCell(args, 1, "tilemap_get_cell_x_at_pixel", false, &set, &cx, &cy) != nullptr)
        SetResultReal(result, cx);
}

LAYER_BUILTIN(tilemap_get_cell_y_at_pixel)
{
    SetResultReal(result, -1);
    if (!Count(argc, 3, "tilemap_get_cell_y_at_pixel"))
        return;
    CBackground* set = nullptr;
    int32_t cx = 0, cy = 0;
    if (PixelCell(args, 1, "tilemap_get_cell_y_at_pixel", false, &set, &cx, &cy) != nullptr)
        SetResultReal(result, cy);
}

LAYER_BUILTIN(tilemap_get)
{
    SetResultReal(result, -1);
    if (!Count(argc, 3, "tilemap_get"))
        return;
    CLayerTilemapElement* t = TilemapOrSay(args, "tilemap_get", false);
    if (t == nullptr || Corrupted(t, "tilemap_get"))
        return;
    const int32_t cx = GetArgInt32(args, 1), cy = GetArgInt32(args, 2);
    // A cell outside the map keeps the preset -1.
    if (cx < 0 || cy < 0 || cx >= t->width || cy >= t->height)
        return;
    // The preset (a real) holds nothing to release.
    SetReal(&result, double(t->cells[int64_t(cy) * t->width + cx]));
}

void Resize(CLayerTilemapElement* t, int32_t width, int32_t height)
{
    // An unchanged size allocates nothing and keeps the old block.
    if (width == t->width && height == t->height)
        return;
    // The console line names the built-in that is running, or "tilemap" when none is set.
    uint32_t* cells = NewCells(&width, &height, g_pCurrentBuiltinName != nullptr ? g_pCurrentBuiltinName : "tilemap");
    if (cells == nullptr)
        return;
    if (t->cells != nullptr) {
        // The overlap is copied and the new cells stay cleared: going from 4x3 to 2x5 copies 3
        // rows of 2 cells.
        const int32_t rows = t->height < height ? t->height : height;
        const int32_t columns = t->width < width ? t->width : width;
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < columns; ++c)
                cells[int64_t(r) * width + c] = t->cells[int64_t(r) * t->width + c];
        // A block inside the game data is never freed.
        if (!t->cellsInFile)
            KILN_FREE(t->cells);
    }
    // The new block is always owned by the element, whatever the old one was.
    t->cells = cells;
    t->cellsInFile = false;
    t->width = width;
    t->height = height;
}

LAYER_BUILTIN(tilemap_set_width)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "tilemap_set_width"))
        return;
    if (CLayerTilemapElement* t = TilemapArg(args))
        Resize(t, GetArgInt32(args, 1), t->height);
}

LAYER_BUILTIN(tilemap_set_height)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "tilemap_set_height"))
        return;
    if (CLayerTilemapElement* t = TilemapArg(args))
        Resize(t, t->width, GetArgInt32(args, 1));
}

LAYER_BUILTIN(tilemap_clear)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "tilemap_clear"))
        return;
    CLayerTilemapElement* t = TilemapOrSay(args, nullptr, true);
    if (t == nullptr || Corrupted(t, "tilemap_clear"))
        return;
    const uint32_t data = static_cast<uint32_t>(GetArgInt32(args, 1));
    // Every cell gets the same word, neither masked nor checked against the tile set.
    for (int64_t i = 0, n = int64_t(t->width) * t->height; i < n; ++i)
        t->cells[i] = data;
}

// The depth of draw_tilemap and draw_tile.
float DrawDepth(CInstance* self)
{
    // A forced depth, set by layer_force_draw_depth, overrides the instance's own draw depth.
    if (LayerForceDepth)
        return LayerForcedDepth;
    return GR_ClampDepth(float(GetCurrentDrawDepth(self)));
}

LAYER_BUILTIN(draw_tilemap)
{
    SetResultReal(result, -1);
    if (!Count(argc, 3, "draw_tilemap"))
        return;
    CLayerTilemapElement* t = TilemapOrSay(args, "draw_tilemap", false);
    if (t == nullptr || Corrupted(t, "draw_tilemap"))
        return;
    const float x = GetArgFloat(args, 1), y = GetArgFloat(args, 2);
    // Draws at the given position, culled against ViewCullRect, at DrawDepth's depth.
    Tilemap_Draw(ViewCullRect, nullptr, t, x, y, DrawDepth(self));
}

LAYER_BUILTIN(draw_tile)
{
    SetResultReal(result, -1);
    if (!Count(argc, 5, "draw_tile"))
        return;
    CBackground* set = Background_Get(GetArgInt32(args, 0));
    if (set == nullptr) {
        Say("draw_tile() - couldn't find specified tilemap\n");
        return;
    }
    const uint32_t data = static_cast<uint32_t>(GetArgInt32(args, 1));
    // The full mask is used here, so only the word's own index bits are compared with the tile
    // count.
    if (!IndexFits(data, 0xFFFFFFFFu, set)) {
        Say("draw_tile() - tile index outside tile set count\n");
        return;
    }
    // A non-negative frame below the frames per tile (at least one).
    const int32_t frames = set->framesPerTile > 0 ? set->framesPerTile : 1;
    // The frame is wrapped into 0..frames-1: with 3 frames, -1 gives -1 % 3 = -1 and then 2, and 7
    // gives 1.
    int32_t frame = GetArgInt32(args, 2) % frames;
    if (frame < 0)
        frame += frames;
    const float x = GetArgFloat(args, 3), y = GetArgFloat(args, 4);
    // Index 0 is the empty tile: it passes the checks but draws nothing.
    if ((data & 0x7FFFFu) != 0)
        Tilemap_DrawTile(set, data, frame, x, y, DrawDepth(self));
}

LAYER_BUILTIN(tilemap_set_global_mask)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "tilemap_set_global_mask"))
        return;
    // The mask is read as unsigned, so every one of the 32 bits can be set.
    Tilemap_GlobalMask = GetArgUInt32(args, 0);
}

LAYER_BUILTIN(tilemap_get_global_mask)
{
    SetResultReal(result, double(Tilemap_GlobalMask));
}

LAYER_BUILTIN(tilemap_set_mask)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "tilemap_set_mask"))
        return;
    if (CLayerTilemapElement* t = TilemapOrSay(args, "tilemap_set_mask", false))
        t->mask = GetArgUInt32(args, 1);
}

LAYER_BUILTIN(tilemap_get_mask)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "tilemap_get_mask"))
        return;
    if (CLayerTilemapElement* t = TilemapOrSay(args, "tilemap_get_mask", false))
        SetResultReal(result, double(t->mask));
}

LAYER_BUILTIN(tilemap_get_frame)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "tilemap_get_frame"))
        return;
    if (CLayerTilemapElement* t = TilemapOrSay(args, "tilemap_get_frame", false))
        SetResultReal(result, double(t->frame));
}

LAYER_BUILTIN(tileset_get_name)
{
    ReleaseValue(&result);
    const char* name = Background_GetName(GetArgInt32(args, 0));
    MakeStringValue(&result, name != nullptr ? name : "<undefined>");
}

// ---- tile cells ------------------------------------------------------------------------------

constexpr uint32_t kIndexBits = 0x7FFFFu;

// The flag is on when the argument is above 0.5. The word is converted through int32, so one with
// its top bit set comes back negative. Example: tile_set_flip(5, 1) gives 5 | 0x20000000 =
// 536870917.
#define TILE_FLAG_SET(name, bit) \
    LAYER_BUILTIN(name) \
    { \
        SetResultReal(result, -1); \
        if (!Count(argc, 2, #name)) \
            return; \
        const bool on = GetArgFloat(args, 1) > 0.5f; \
        const uint32_t data = static_cast<uint32_t>(GetArgInt32(args, 0)); \
        SetResultReal(result, double(int32_t(on ? data | (bit) : data & ~(bit)))); \
    }
// Each getter gives its own text for the count error, which may differ from its registered name.
#define TILE_GET(name, message, value) \
    LAYER_BUILTIN(name) \
    { \
        SetResultReal(result, -1); \
        if (!Count(argc, 1, message)) \
            return; \
        const uint32_t data = static_cast<uint32_t>(GetArgInt32(args, 0)); \
        SetResultReal(result, double(value)); \
    }

TILE_FLAG_SET(tile_set_flip, 0x20000000u)
TILE_FLAG_SET(tile_set_mirror, 0x10000000u)
TILE_FLAG_SET(tile_set_rotate, 0x40000000u)
TILE_GET(tile_get_empty, "tilemap_tile_get_empty", (data & kIndexBits) == 0 ? 1 : 0)
TILE_GET(tile_get_index, "tilemap_tile_get_index", data & kIndexBits)
TILE_GET(tile_get_flip, "tilemap_tile_get_flip", (data & 0x20000000u) != 0 ? 1 : 0)
TILE_GET(tile_get_mirror, "tilemap_tile_get_mirror", (data & 0x10000000u) != 0 ? 1 : 0)
TILE_GET(tile_get_rotate, "tilemap_tile_get_rotate", (data & 0x40000000u) != 0 ? 1 : 0)

LAYER_BUILTIN(tile_set_empty)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "tile_set_empty"))
        return;
    // Clears the index bits and keeps the flag bits, giving an empty tile with the same flags.
    SetResultReal(result, double(int32_t(static_cast<uint32_t>(GetArgInt32(args, 0)) & ~kIndexBits)));
}

LAYER_BUILTIN(tile_set_index)
{
    SetResultReal(result, -1);
    if (!Count(argc, 2, "tile_set_index"))
        return;
    const uint32_t data = static_cast<uint32_t>(GetArgInt32(args, 0));
    const uint32_t index = static_cast<uint32_t>(GetArgInt32(args, 1));
    // Clears the word's index bits, then ORs in the index as given.
    SetResultReal(result, double(int32_t((data & ~kIndexBits) | index)));
}

// ---- legacy tiles ----------------------------------------------------------------------------

CLayerTileElement* TileArg(RValue* args)
{
    return ElementArg<CLayerTileElement>(args, 0, LAYER_ELEMENT_TILE);
}

// The quoted form of the legacy tiles' count message.
bool QuotedCount(int argc, int want, const char* name)
{
    if (argc == want)
        return true;
    // Differs from Count only in putting quotes around the name in the message.
    RaiseRuntimeError("\"%s\"() - wrong number of arguments", name);
    return false;
}

LAYER_BUILTIN(layer_tile_exists)
{
    SetResultReal(result, 0);
    // One or two arguments are taken. Any other count raises and keeps 0.
    if (argc != 1 && argc != 2) {
        RaiseRuntimeErrorText("layer_tile_exists() - takes one or two parameters");
        return;
    }
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr)
        return;
    if (argc == 1) {
        // With one argument, an element of any kind with that id anywhere in the room counts.
        SetResultReal(result, Layer_FindElement(room, GetArgInt32(args, 0), nullptr) != nullptr ? 1 : 0);
        return;
    }
    if (CLayer* layer = LayerIn(room, args, 0))
        SetResultReal(result, LayerHolds(layer, GetArgInt32(args, 1), LAYER_ELEMENT_TILE) ? 1 : 0);
}

LAYER_BUILTIN(layer_tile_create)
{
    SetResultReal(result, -1);
    if (!Count(argc, 8, "layer_tile_create"))
        return;
    CRoom* room = Layer_GetTargetRoom();
    CLayer* layer = LayerIn(room, args, 0);
    if (layer == nullptr) {
        Say("layer_tile_create() - could not find specified layer in current room\n");
        return;
    }
    auto* e = static_cast<CLayerTileElement*>(Layer_NewElement(LAYER_ELEMENT_TILE));
    // The arguments run layer, x, y, background, source x, source y, width, height. Every new tile
    // starts visible.
    e->background = GetArgInt32(args, 3);
    e->x = GetArgFloat(args, 1);
    e->y = GetArgFloat(args, 2);
    e->sourceX = GetArgInt32(args, 4);
    e->sourceY = GetArgInt32(args, 5);
    e->width = GetArgInt32(args, 6);
    e->height = GetArgInt32(args, 7);
    e->visible = true;
    SetResultReal(result, Layer_AddNewElement(room, layer, e, IsCurrent(room)));
}

LAYER_BUILTIN(layer_tile_destroy)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "layer_tile_destroy"))
        return;
    RemoveElement(args);
}

#define TILE_SET(name, field, value) \
    LAYER_BUILTIN(name) \
    { \
        SetResultReal(result, -1); \
        if (!QuotedCount(argc, 2, #name)) \
            return; \
        if (CLayerTileElement* t = TileArg(args)) \
            t->field = value; \
    }
// The preset is set again to each getter's own value once the count is right, for example 1 for
// the scales.
#define TILE_GETTER(name, value, preset) \
    LAYER_BUILTIN(name) \
    { \
        SetResultReal(result, -1); \
        if (!QuotedCount(argc, 1, #name)) \
            return; \
        SetResultReal(result, preset); \
        if (const CLayerTileElement* t = TileArg(args)) \
            SetResultReal(result, double(value)); \
    }

// The blend colour as the script's number truncated, low 32 bits kept (read
// in double precision: a float would round away the low bits of a colour
// with an alpha byte).
uint32_t BlendWord(RValue* args, int index)
{
    // Read as a double and truncated toward zero. 4294967295 keeps all 32 bits, while 4294967296
    // keeps only its low 32 bits, which are 0.
    const double d = std::trunc(GetArgReal(args, index));
    // Values outside the int64 range, and NaN, for which both comparisons fail, become 0 before
    // the conversion.
    const int64_t whole = d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? int64_t(d) : 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(whole));
}

bool VisibleFlag(RValue* args, int index)
{
    // Any nonzero value is visible, so 0.3 shows the tile, where the tile flag setters need more
    // than 0.5.
    const float v = GetArgFloat(args, index);
    return v != 0.0f;
}

TILE_SET(layer_tile_change, background, GetArgInt32(args, 1))
TILE_SET(layer_tile_xscale, xScale, GetArgFloat(args, 1))
TILE_SET(layer_tile_yscale, yScale, GetArgFloat(args, 1))
TILE_SET(layer_tile_blend, colour, BlendWord(args, 1))
TILE_SET(layer_tile_alpha, alpha, GetArgFloat(args, 1))
TILE_SET(layer_tile_x, x, GetArgFloat(args, 1))
TILE_SET(layer_tile_y, y, GetArgFloat(args, 1))
TILE_SET(layer_tile_visible, visible, VisibleFlag(args, 1))
TILE_GETTER(layer_tile_get_sprite, t->background, -1)
TILE_GETTER(layer_tile_get_xscale, t->xScale, 1)
TILE_GETTER(layer_tile_get_yscale, t->yScale, 1)
TILE_GETTER(layer_tile_get_blend, t->colour, 0)
TILE_GETTER(layer_tile_get_alpha, t->alpha, 0)
TILE_GETTER(layer_tile_get_x, t->x, 0)
TILE_GETTER(layer_tile_get_y, t->y, 0)
TILE_GETTER(layer_tile_get_visible, t->visible ? 1 : 0, 0)

LAYER_BUILTIN(layer_tile_region)
{
    SetResultReal(result, -1);
    if (!Count(argc, 5, "layer_tile_region"))
        return;
    if (CLayerTileElement* t = TileArg(args)) {
        t->sourceX = GetArgInt32(args, 1);
        t->sourceY = GetArgInt32(args, 2);
        t->width = GetArgInt32(args, 3);
        t->height = GetArgInt32(args, 4);
    }
}

LAYER_BUILTIN(layer_tile_get_region)
{
    SetResultReal(result, -1);
    if (!Count(argc, 1, "layer_tile_get_region"))
        return;
    if (const CLayerTileElement* t = TileArg(args)) {
        ReleaseValue(&result);
        // The region comes back as a four-element array: source x, source y, width, height.
        CreateArrayFromReals(&result, 4, double(t->sourceX), double(t->sourceY), double(t->width),
                             double(t->height));
    }
}

// ---- the registration table ------------------------------------------------------------------

#define ROW(name, argc) {#name, F_##name, argc}
// ALIAS registers a second name for an existing function, such as layer_background_change for
// layer_background_sprite.
#define ALIAS(name, function, argc) {#name, F_##function, argc}
// A member whose family is not built yet: its place is kept, nothing is
// registered.
#define LATER(name, argc) {#name, nullptr, argc}

// Rows are registered in table order. A row with a null function keeps its place but is never
// registered.
const BuiltinEntry kTable[] = {
    // General layers (25).
    ROW(layer_get_id, 1), ROW(layer_get_id_at_depth, 1), ROW(layer_get_depth, 1), ROW(layer_create, 2),
    ROW(layer_destroy, 1), ROW(layer_destroy_instances, 1), ROW(layer_add_instance, 2), ROW(layer_has_instance, 2),
    ROW(layer_set_visible, 2), ROW(layer_get_visible, 1), ROW(layer_exists, 1), ROW(layer_x, 2), ROW(layer_y, 2),
    ROW(layer_get_x, 1), ROW(layer_get_y, 1), ROW(layer_hspeed, 2), ROW(layer_vspeed, 2), ROW(layer_get_hspeed, 1),
    ROW(layer_get_vspeed, 1), ROW(layer_script_begin, 2), ROW(layer_script_end, 2), ROW(layer_shader, 2),
    ROW(layer_get_script_begin, 1), ROW(layer_get_script_end, 1), ROW(layer_get_shader, 1),
    // Target room (3).
    ROW(layer_set_target_room, 1), ROW(layer_get_target_room, 0), ROW(layer_reset_target_room, 0),
    // Queries, moves, forced depth (10).
    ROW(layer_get_all, 0), ROW(layer_get_all_elements, 1), ROW(layer_get_name, 1), ROW(layer_depth, 2),
    ROW(layer_get_element_layer, 1), ROW(layer_get_element_type, 1), ROW(layer_element_move, 2),
    ROW(layer_force_draw_depth, 2), ROW(layer_is_draw_depth_forced, 0), ROW(layer_get_forced_depth, 0),
    // Background elements (27).
    ROW(layer_background_get_id, 1), ROW(layer_background_exists, 2), ROW(layer_background_create, 2),
    ROW(layer_background_destroy, 1), ROW(layer_background_visible, 2), ROW(layer_background_htiled, 2),
    ROW(layer_background_vtiled, 2), ROW(layer_background_xscale, 2), ROW(layer_background_yscale, 2),
    ROW(layer_background_stretch, 2), ROW(layer_background_blend, 2), ROW(layer_background_alpha, 2),
    ROW(layer_background_index, 2), ROW(layer_background_speed, 2), ROW(layer_background_sprite, 2),
    ALIAS(layer_background_change, layer_background_sprite, 2), ROW(layer_background_get_visible, 1),
    ROW(layer_background_get_sprite, 1), ROW(layer_background_get_htiled, 1), ROW(layer_background_get_vtiled, 1),
    ROW(layer_background_get_xscale, 1), ROW(layer_background_get_yscale, 1), ROW(layer_background_get_stretch, 1),
    ROW(layer_background_get_blend, 1), ROW(layer_background_get_alpha, 1), ROW(layer_background_get_index, 1),
    ROW(layer_background_get_speed, 1),
    // Sprite elements (24).
    ROW(layer_sprite_get_id, 2), ROW(layer_sprite_exists, 2), ROW(layer_sprite_create, 4),
    ROW(layer_sprite_destroy, 1), ROW(layer_sprite_change, 2), ROW(layer_sprite_index, 2),
    ROW(layer_sprite_speed, 2), ROW(layer_sprite_xscale, 2), ROW(layer_sprite_yscale, 2), ROW(layer_sprite_angle, 2),
    ROW(layer_sprite_blend, 2), ROW(layer_sprite_alpha, 2), ROW(layer_sprite_x, 2), ROW(layer_sprite_y, 2),
    ROW(layer_sprite_get_sprite, 1), ROW(layer_sprite_get_index, 1), ROW(layer_sprite_get_speed, 1),
    ROW(layer_sprite_get_xscale, 1), ROW(layer_sprite_get_yscale, 1), ROW(layer_sprite_get_angle, 1),
    ROW(layer_sprite_get_blend, 1), ROW(layer_sprite_get_alpha, 1), ROW(layer_sprite_get_x, 1),
    ROW(layer_sprite_get_y, 1),
    // Instance activation by layer (2).
    ROW(instance_activate_layer, 1), ROW(instance_deactivate_layer, 1),
    // Tile maps (33); the resize members take two arguments.
    ROW(layer_tilemap_get_id, 1), ROW(layer_tilemap_exists, 2), ROW(layer_tilemap_create, 6),
    ROW(layer_tilemap_destroy, 1), ROW(tilemap_tileset, 2), ROW(tilemap_x, 2), ROW(tilemap_y, 2),
    ROW(tilemap_set, 4), ROW(tilemap_set_at_pixel, 4), ROW(tileset_get_texture, 1), ROW(tileset_get_uvs, 1),
    ROW(tileset_get_name, 1), ROW(tilemap_get_tileset, 1), ROW(tilemap_get_tile_width, 1),
    ROW(tilemap_get_tile_height, 1), ROW(tilemap_get_width, 1), ROW(tilemap_get_height, 1),
    ROW(tilemap_set_width, 2), ROW(tilemap_set_height, 2), ROW(tilemap_get_x, 1), ROW(tilemap_get_y, 1),
    ROW(tilemap_get, 3), ROW(tilemap_get_at_pixel, 3), ROW(tilemap_get_cell_x_at_pixel, 3),
    ROW(tilemap_get_cell_y_at_pixel, 3), ROW(tilemap_clear, 2), ROW(draw_tilemap, 3), ROW(draw_tile, 5),
    ROW(tilemap_set_global_mask, 1), ROW(tilemap_get_global_mask, 0), ROW(tilemap_set_mask, 2),
    ROW(tilemap_get_mask, 1), ROW(tilemap_get_frame, 1),
    // Tile cells (10).
    ROW(tile_set_empty, 1), ROW(tile_set_index, 2), ROW(tile_set_flip, 2), ROW(tile_set_mirror, 2),
    ROW(tile_set_rotate, 2), ROW(tile_get_empty, 1), ROW(tile_get_index, 1), ROW(tile_get_flip, 1),
    ROW(tile_get_mirror, 1), ROW(tile_get_rotate, 1),
    // Legacy tiles (21).
    ROW(layer_tile_exists, 2), ROW(layer_tile_create, 8), ROW(layer_tile_destroy, 1), ROW(layer_tile_change, 2),
    ROW(layer_tile_xscale, 2), ROW(layer_tile_yscale, 2), ROW(layer_tile_blend, 2), ROW(layer_tile_alpha, 2),
    ROW(layer_tile_x, 2), ROW(layer_tile_y, 2), ROW(layer_tile_region, 5), ROW(layer_tile_visible, 2),
    ROW(layer_tile_get_sprite, 1), ROW(layer_tile_get_xscale, 1), ROW(layer_tile_get_yscale, 1),
    ROW(layer_tile_get_blend, 1), ROW(layer_tile_get_alpha, 1), ROW(layer_tile_get_x, 1), ROW(layer_tile_get_y, 1),
    ROW(layer_tile_get_region, 1), ROW(layer_tile_get_visible, 1),
    // Instance and sequence elements (28).
#define KILN_LAYER_SEQUENCE_ROW(name, count) {#name, LayerSequence_##name, count},
    KILN_LAYER_SEQUENCE_MEMBERS(KILN_LAYER_SEQUENCE_ROW)
#undef KILN_LAYER_SEQUENCE_ROW
};

#undef ROW
#undef ALIAS
#undef LATER

// The static_assert ties the table's size to 183, so adding or removing a row means changing both
// numbers.
constexpr int32_t kTableCount = static_cast<int32_t>(sizeof(kTable) / sizeof(kTable[0]));
static_assert(kTableCount == 183, "the layer family has 183 names");

} // namespace

// These wrappers give other files the same count check, layer lookup and element removal used
// here.
bool LayerFamily_Count(int argc, int want, const char* name)
{
    return Count(argc, want, name);
}

CLayer* LayerFamily_LayerIn(CRoom* room, RValue* args, int index)
{
    return LayerIn(room, args, index);
}

void LayerFamily_RemoveElement(RValue* args)
{
    RemoveElement(args);
}

void RegisterLayerBuiltins()
{
    // Rows with a null function are skipped.
    for (const BuiltinEntry& row : kTable)
        if (row.function != nullptr)
            RegisterBuiltin(row.name, row.function, row.argc);
}

// The count covers every row, including those whose function is null.
const BuiltinEntry* LayerBuiltins_Table(int32_t* count)
{
    *count = kTableCount;
    return kTable;
}

int32_t LayerBuiltins_RegisteredCount()
{
    // Counts only the rows that RegisterLayerBuiltins actually registers.
    int32_t n = 0;
    for (const BuiltinEntry& row : kTable)
        n += row.function != nullptr ? 1 : 0;
    return n;
}
