// The sequence elements of the layer family: placing sequences on layers of
// the target room, their placement, the play controls and state queries of
// their sequence instances, the sequence and the instance as script objects;
// and the instance of an instance element. Placement acts on the element
// alone (so it works before the element is realised); the play controls and
// queries need its sequence instance and leave their preset without one.
#include <cmath>

#include "foundation/Support_Console.h"
#include "library/Function_Instance.h"
#include "library/Function_Layer.h"
#include "library/Function_Resource.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/Sequence_Track.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"

// Expands to the signature declared for each member in Function_Layer.h, so a body defined here
// links to the header's declaration; the unused markers are there because most bodies ignore self
// and other, and some ignore argc or args.
#define LAYER_SEQUENCE_BUILTIN(name) \
    void LayerSequence_##name([[maybe_unused]] RValue& result, [[maybe_unused]] CInstance* self, \
                              [[maybe_unused]] CInstance* other, [[maybe_unused]] int argc, \
                              [[maybe_unused]] RValue* args)

namespace {

// The element of argument 0 in the target room when it is of the kind.
CLayerElement* ElementOfKind(RValue* args, int32_t kind)
{
    // With no target room there is nothing to search, so every caller sees null, exactly as for an
    // unknown id.
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr)
        return nullptr;
    CLayerElement* e = Layer_FindElement(room, GetArgInt32(args, 0), nullptr);
    // A match on id alone is not enough: an id naming, say, an instance element yields null here,
    // so the sequence members never reinterpret another element kind.
    return e != nullptr && e->kind == kind ? e : nullptr;
}

CLayerSequenceElement* SequenceElement(RValue* args)
{
    return static_cast<CLayerSequenceElement*>(ElementOfKind(args, LAYER_ELEMENT_SEQUENCE));
}

// The sequence instance of the element of argument 0 (null when the element
// is missing, of another kind or not realised).
CSequenceInstance* InstanceArg(RValue* args)
{
    const CLayerSequenceElement* e = SequenceElement(args);
    // A sequence element that exists but has no instance yet still yields null, which is why
    // placement uses SequenceElement directly and the play controls go through this.
    return e != nullptr ? g_SequenceManager.GetInstance(e->instanceIndex) : nullptr;
}

CSequence* SequenceOf(const CSequenceInstance* inst)
{
    return g_SequenceManager.GetSequence(inst->sequenceIndex);
}

void ResultObject(RValue& result, VXObjectBase* object)
{
    // The old contents of result are released before being overwritten, and flags are cleared, so
    // a preset real or earlier object is not left behind.
    ReleaseValue(&result);
    result.pObj = object;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
}

} // namespace

// ---- instance elements, creation, destruction, existence --------------------------------------

LAYER_SEQUENCE_BUILTIN(layer_instance_get_instance)
{
    // The preset -4 stays as the answer when the count is wrong, the element is missing or it is
    // not an instance element.
    SetResultReal(result, -4);
    if (!LayerFamily_Count(argc, 1, "layer_instance_get_instance"))
        return;
    if (const auto* e = static_cast<CLayerInstanceElement*>(ElementOfKind(args, LAYER_ELEMENT_INSTANCE)))
        SetResultReference(result, e->instanceId);
}

LAYER_SEQUENCE_BUILTIN(layer_sequence_create)
{
    // The preset -1 is the answer on every failure path; on success it is replaced by whatever
    // Layer_AddNewElement returns.
    SetResultReal(result, -1);
    if (!LayerFamily_Count(argc, 4, "layer_sequence_create"))
        return;
    CRoom* room = Layer_GetTargetRoom();
    CLayer* layer = LayerFamily_LayerIn(room, args, 0);
    if (layer == nullptr) {
        RaiseRuntimeErrorText("layer_sequence_create() - could not find specified layer in current room");
        return;
    }
    CSequence* sequence = GetSequenceArg(args, 3);
    if (sequence == nullptr) {
        RaiseRuntimeErrorText("layer_sequence_create() - couldn't find specified sequence\n");
        return;
    }
    const auto x = float(GetArgReal(args, 1));
    const auto y = float(GetArgReal(args, 2));
    // Coordinates are narrowed to float before the element is made, and only the sequence index is
    // stored, not the sequence pointer.
    auto* e = static_cast<CLayerSequenceElement*>(Layer_NewElement(LAYER_ELEMENT_SEQUENCE));
    e->x = x;
    e->y = y;
    e->sequenceIndex = sequence->m_index;
    // The last argument tells Layer_AddNewElement whether the target room is the current room.
    SetResultReal(result, Layer_AddNewElement(room, layer, e, room == Room_Current()));
}

LAYER_SEQUENCE_BUILTIN(layer_sequence_destroy)
{
    SetResultReal(result, -1);
    if (!LayerFamily_Count(argc, 1, "layer_sequence_destroy"))
        return;
    // The object event runs only when the element is realised, and it runs before the element is
    // removed; the result stays -1 in every case.
    if (CSequenceInstance* inst = InstanceArg(args))
        CallSequenceObjectEvent(inst, 1, 0);
    // Instance and particle-system elements belong to their owners, as in
    // the other element families.
    LayerFamily_RemoveElement(args);
}

LAYER_SEQUENCE_BUILTIN(layer_sequence_exists)
{
    SetResultReal(result, 0);
    if (!LayerFamily_Count(argc, 2, "layer_sequence_exists"))
        return;
    CLayer* layer = LayerFamily_LayerIn(Layer_GetTargetRoom(), args, 0);
    if (layer == nullptr)
        return;
    // The id is looked up in the named layer only, so an element of the right kind on another
    // layer of the room gives 0.
    const CLayerElement* e = Layer_FindElementInLayer(layer, GetArgInt32(args, 1));
    SetResultReal(result, e != nullptr && e->kind == LAYER_ELEMENT_SEQUENCE ? 1 : 0);
}

// ---- placement --------------------------------------------------------------------------------

namespace {

// Field selects which float of the element is written and Refresh which flag is raised; flags are
// OR'd in, so setting x then angle leaves both position and angle marked.
template <float CLayerSequenceElement::*Field, uint32_t Refresh>
void Place(RValue& result, int argc, RValue* args, const char* name)
{
    SetResultReal(result, -1);
    if (!LayerFamily_Count(argc, 2, name))
        return;
    CLayerSequenceElement* e = SequenceElement(args);
    if (e == nullptr) {
        // An unknown or non-sequence element only prints to the console, unlike the count check
        // which raises; the result stays -1 even after a successful write.
        g_pConsole->Output("%s() - invalid sequence element specified", name);
        return;
    }
    e->*Field = GetArgFloat(args, 1);
    e->refreshFlags |= Refresh;
}

template <float CLayerSequenceElement::*Field>
void Placement(RValue& result, int argc, RValue* args, const char* name)
{
    // Reads work on the element alone, so they answer before the element has a sequence instance;
    // -1 means a wrong count or no sequence element.
    SetResultReal(result, -1);
    if (!LayerFamily_Count(argc, 1, name))
        return;
    if (const CLayerSequenceElement* e = SequenceElement(args))
        SetResultReal(result, e->*Field);
}

} // namespace

#define PLACE(name, field, refresh) \
    LAYER_SEQUENCE_BUILTIN(name) { Place<&CLayerSequenceElement::field, refresh>(result, argc, args, #name); }
#define PLACEMENT(name, field) \
    LAYER_SEQUENCE_BUILTIN(name) { Placement<&CLayerSequenceElement::field>(result, argc, args, #name); }

PLACE(layer_sequence_x, x, SEQ_REFRESH_POSITION)
PLACE(layer_sequence_y, y, SEQ_REFRESH_POSITION)
PLACE(layer_sequence_angle, angle, SEQ_REFRESH_ANGLE)
PLACE(layer_sequence_xscale, xScale, SEQ_REFRESH_SCALE)
PLACE(layer_sequence_yscale, yScale, SEQ_REFRESH_SCALE)
PLACEMENT(layer_sequence_get_x, x)
PLACEMENT(layer_sequence_get_y, y)
PLACEMENT(layer_sequence_get_angle, angle)
PLACEMENT(layer_sequence_get_xscale, xScale)
PLACEMENT(layer_sequence_get_yscale, yScale)

#undef PLACE
#undef PLACEMENT

// ---- play controls ----------------------------------------------------------------------------

namespace {

// The instance of argument 0 after the count check (null: nothing to do).
CSequenceInstance* Controlled(RValue& result, int argc, RValue* args, int want, const char* name)
{
    // Presets -1 for every play control and query, so a wrong count, a missing element or an
    // unrealised one all answer -1.
    SetResultReal(result, -1);
    if (!LayerFamily_Count(argc, want, name))
        return nullptr;
    return InstanceArg(args);
}

} // namespace

LAYER_SEQUENCE_BUILTIN(layer_sequence_headpos)
{
    CSequenceInstance* inst = Controlled(result, argc, args, 2, "layer_sequence_headpos");
    if (inst == nullptr)
        return;
    float head = GetArgFloat(args, 1);
    // Written as a negated comparison so that NaN fails it and becomes 0, like any negative; for
    // example -3 gives 0.
    if (!(head > 0))
        head = 0;  // also a value that is not a number
    if (const CSequence* s = SequenceOf(inst))
        head = std::fmin(head, s->m_length);
    // Setting the previous position too leaves both equal after the jump.
    inst->headPosition = inst->previousHeadPosition = head;
}

LAYER_SEQUENCE_BUILTIN(layer_sequence_headdir)
{
    CSequenceInstance* inst = Controlled(result, argc, args, 2, "layer_sequence_headdir");
    if (inst == nullptr)
        return;
    const float d = GetArgFloat(args, 1);
    // Only the sign matters: 0.5 gives 1 and -7 gives -1, while 0 (or NaN) leaves the direction
    // unchanged.
    if (d > 0)
        inst->headDirection = 1.0f;
    else if (d < 0)
        inst->headDirection = -1.0f;
}

LAYER_SEQUENCE_BUILTIN(layer_sequence_pause)
{
    if (CSequenceInstance* inst = Controlled(result, argc, args, 1, "layer_sequence_pause"))
        inst->Pause();
}

LAYER_SEQUENCE_BUILTIN(layer_sequence_play)
{
    CSequenceInstance* inst = Controlled(result, argc, args, 1, "layer_sequence_play");
    if (inst == nullptr)
        return;
    // Resuming always happens; the rewind below applies only to an instance that has finished.
    inst->Resume();
    if (!inst->finished)
        return;
    // A backward-playing instance restarts from the last frame, so a length of 60 puts the head at
    // 59; if its sequence cannot be found the head stays where it was, yet finished is still
    // cleared.
    if (inst->headDirection < 0) {
        if (const CSequence* s = SequenceOf(inst))
            inst->headPosition = inst->previousHeadPosition = s->m_length - 1;
    } else {
        // A forward-playing or stopped direction restarts at 0.
        inst->headPosition = inst->previousHeadPosition = 0;
    }
    inst->finished = false;
}

LAYER_SEQUENCE_BUILTIN(layer_sequence_speedscale)
{
    if (CSequenceInstance* inst = Controlled(result, argc, args, 2, "layer_sequence_speedscale"))
        inst->speedScale = GetArgFloat(args, 1);
}

// ---- state queries ----------------------------------------------------------------------------

namespace {

template <typename Read>
void Query(RValue& result, int argc, RValue* args, const char* name, Read read)
{
    // Read runs only for a realised instance, so each query below answers -1 when there is none.
    if (CSequenceInstance* inst = Controlled(result, argc, args, 1, name))
        read(inst);
}

} // namespace

LAYER_SEQUENCE_BUILTIN(layer_sequence_get_headpos)
{
    Query(result, argc, args, "layer_sequence_get_headpos",
          [&](CSequenceInstance* i) { SetResultReal(result, i->headPosition); });
}

LAYER_SEQUENCE_BUILTIN(layer_sequence_get_headdir)
{
    Query(result, argc, args, "layer_sequence_get_headdir",
          [&](CSequenceInstance* i) { SetResultReal(result, i->headDirection); });
}

LAYER_SEQUENCE_BUILTIN(layer_sequence_get_sequence)
{
    Query(result, argc, args, "layer_sequence_get_sequence", [&](CSequenceInstance* i) {
        // If the instance's sequence cannot be found, the result stays at the preset -1.
        if (CSequence* s = SequenceOf(i))
            ResultObject(result, s);
    });
}

LAYER_SEQUENCE_BUILTIN(layer_sequence_get_instance)
{
    SetResultReal(result, -1);
    // This member checks the count itself, with its own message, rather than through
    // LayerFamily_Count.
    if (argc != 1) {
        RaiseRuntimeErrorText("layer_sequence_get_instance() - requires an element ID");
        return;
    }
    // Hands back the sequence instance itself as a script object, or -1 when the element is not
    // realised.
    if (CSequenceInstance* inst = InstanceArg(args))
        ResultObject(result, inst);
}

LAYER_SEQUENCE_BUILTIN(layer_sequence_is_paused)
{
    Query(result, argc, args, "layer_sequence_is_paused",
          [&](CSequenceInstance* i) { SetResultReal(result, i->paused ? 1 : 0); });
}

LAYER_SEQUENCE_BUILTIN(layer_sequence_is_finished)
{
    Query(result, argc, args, "layer_sequence_is_finished",
          [&](CSequenceInstance* i) { SetResultReal(result, i->finished ? 1 : 0); });
}

LAYER_SEQUENCE_BUILTIN(layer_sequence_get_speedscale)
{
    Query(result, argc, args, "layer_sequence_get_speedscale",
          [&](CSequenceInstance* i) { SetResultReal(result, i->speedScale); });
}

LAYER_SEQUENCE_BUILTIN(layer_sequence_get_length)
{
    Query(result, argc, args, "layer_sequence_get_length", [&](CSequenceInstance* i) {
        // The length is read from the sequence, not the instance, and stays -1 when the sequence
        // is missing.
        if (const CSequence* s = SequenceOf(i))
            SetResultReal(result, s->m_length);
    });
}

LAYER_SEQUENCE_BUILTIN(sequence_instance_exists)
{
    SetResultBool(result, false);
    if (!LayerFamily_Count(argc, 1, "sequence_instance_exists"))
        return;
    // The argument is compared with each element's sequenceIndex, so it matches sequence elements
    // by the sequence they show, not by element id.
    const int32_t index = GetArgInt32(args, 0);
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr)
        return;
    // Ids in the room's list that no longer resolve, or that resolve to another kind, are skipped;
    // the first match answers true and the search stops there.
    for (int32_t id : room->m_sequenceElementIds) {
        const CLayerElement* e = Layer_FindElement(room, id, nullptr);
        if (e != nullptr && e->kind == LAYER_ELEMENT_SEQUENCE &&
            static_cast<const CLayerSequenceElement*>(e)->sequenceIndex == index) {
            SetResultBool(result, true);
            return;
        }
    }
}

#undef LAYER_SEQUENCE_BUILTIN
