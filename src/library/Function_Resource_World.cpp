// The resource members over the world's and the interpreter's tables: paths,
// scripts (and built-ins) by index, timelines, object and room definitions. Each
// finds its asset first; a missing one gives the member's missing answer.
#include <cstring>
#include <vector>

#include "foundation/MemoryManager.h"
#include "graphics/Graphics_Camera.h"
#include "library/Function_Instance.h"
#include "library/Function_Resource.h"
#include "script/Code_Array.h"
#include "script/Code_BuiltinChecked.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Function_Value.h"
#include "sequence/TimeLine.h"
#include "vm/Code_Function.h"
#include "vm/Script_Class.h"
#include "vm/Script_Main.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/Path_Class.h"
#include "world/Room_Class.h"
#include "world/Room_Main.h"

namespace {

// Function indices at or above this value name scripts and those below it name built-ins;
// script_get_name and CallByIndex split on it the same way.
constexpr int32_t kScriptBase = 100000;

// Declares a built-in F_name with the shared handler signature, every parameter marked
// maybe_unused so a body may ignore any of them. The table below wraps most of these in Checked
// with an argument count.
#define MEMBER(name) \
    void F_##name([[maybe_unused]] RValue& result, [[maybe_unused]] CInstance* self, \
                  [[maybe_unused]] CInstance* other, [[maybe_unused]] int argc, [[maybe_unused]] RValue* args)

// ---- paths ------------------------------------------------------------------------------------------

// The path of argument 0, null (with the result at missing) when absent.
CPath* PathArg(RValue& result, RValue* args, double missing = -1.0)
{
    // The missing answer is stored before the lookup, so a caller that gets null can simply return
    // and the script sees that answer; callers overwrite it only when the path exists.
    SetResultReal(result, missing);
    return Path_Find(GetArgInt32(args, 0));
}

MEMBER(path_exists)
{
    SetResultBool(result, Path_Exists(GetArgInt32(args, 0)));
}

MEMBER(path_get_name)
{
    // The result is released before it takes the name string, and the same order is kept in every
    // name getter below.
    ReleaseValue(&result);
    SetStringValue(&result, Path_GetName(GetArgInt32(args, 0)));
}

MEMBER(path_get_length)
{
    if (const CPath* p = PathArg(result, args))
        SetResultReal(result, p->Length());
}

MEMBER(path_get_kind)
{
    if (const CPath* p = PathArg(result, args))
        SetResultReal(result, p->Kind());
}

MEMBER(path_get_closed)
{
    // This getter passes 0.0 as its missing answer, so a missing path reads as not closed, while
    // the other getters answer -1.
    if (const CPath* p = PathArg(result, args, 0.0))
        SetResultBool(result, p->Closed());
}

MEMBER(path_get_precision)
{
    if (const CPath* p = PathArg(result, args))
        SetResultReal(result, p->Precision());
}

MEMBER(path_get_number)
{
    if (const CPath* p = PathArg(result, args))
        SetResultReal(result, p->Count());
}

// Field 0 x, 1 y, 2 speed of point n (the default record out of range) or
// of the position along the path.
template <int Field, bool Along>
void PathValue(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const CPath* p = PathArg(result, args);
    if (p == nullptr)
        return;
    // Along picks the sampled position at the float argument 1 (GetPosition); otherwise argument 1
    // is an integer point index for GetPoint.
    const PathPoint point = Along ? p->GetPosition(GetArgFloat(args, 1)) : p->GetPoint(GetArgInt32(args, 1));
    // Field is fixed per table entry: path_get_point_speed, for example, is PathValue<2, false>,
    // so it reaches the speed branch and reads point n's speed.
    SetResultReal(result, Field == 0 ? point.x : Field == 1 ? point.y : point.speed);
}

MEMBER(path_set_kind)
{
    // The setters store no result of their own and do nothing when the path is missing.
    if (CPath* p = Path_Find(GetArgInt32(args, 0)))
        p->SetKind(GetArgInt32(args, 1));
}

MEMBER(path_set_closed)
{
    if (CPath* p = Path_Find(GetArgInt32(args, 0)))
        p->SetClosed(GetArgBool(args, 1));
}

MEMBER(path_set_precision)
{
    if (CPath* p = Path_Find(GetArgInt32(args, 0)))
        p->SetPrecision(GetArgInt32(args, 1));
}

MEMBER(path_add)
{
    SetResultReal(result, Path_Add());
}

MEMBER(path_duplicate)
{
    const int32_t index = GetArgInt32(args, 0);
    // A missing path raises an error and answers 0, not the -1 that the getters use.
    if (!Path_Exists(index)) {
        RaiseRuntimeError("Trying to duplicate non-existing path.");
        SetResultReal(result, 0.0);
        return;
    }
    // The answer is whatever index Path_Duplicate gives for the copy.
    SetResultReal(result, Path_Duplicate(index));
}

MEMBER(path_assign)
{
    SetResultReal(result, -1.0);
    // The answer stays -1 on success as well; only a failed Path_Assign raises an error.
    if (!Path_Assign(GetArgInt32(args, 0), GetArgInt32(args, 1)))
        RaiseRuntimeError("Error assigning a path.");
}

MEMBER(path_append)
{
    SetResultReal(result, -1.0);
    CPath* target = Path_Find(GetArgInt32(args, 0));
    // A missing target is an error, but a missing source below is passed over silently and nothing
    // is appended.
    if (target == nullptr) {
        RaiseRuntimeError("Appending to non-existing path.");
        return;
    }
    if (const CPath* source = Path_Find(GetArgInt32(args, 1)))
        target->Append(source);
}

MEMBER(path_delete)
{
    const int32_t index = GetArgInt32(args, 0);
    if (!Path_Exists(index)) {
        RaiseRuntimeError("Trying to delete non-existing path.");
        SetResultReal(result, 0.0);
        return;
    }
    // The answer is Path_Delete's own success flag, which is reached only after the existence
    // check above.
    SetResultBool(result, Path_Delete(index));
}

MEMBER(path_add_point)
{
    // Arguments 1, 2 and 3 are x, y and speed; the result keeps the -1 that PathArg stored.
    if (CPath* p = PathArg(result, args))
        p->AddPoint(GetArgFloat(args, 1), GetArgFloat(args, 2), GetArgFloat(args, 3));
}

// Insert (0) or change (1) point n.
template <int Change>
void PathPointEdit(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    CPath* p = PathArg(result, args);
    if (p == nullptr)
        return;
    const int32_t n = GetArgInt32(args, 1);
    const float x = GetArgFloat(args, 2), y = GetArgFloat(args, 3), speed = GetArgFloat(args, 4);
    // Change is fixed per table entry: path_change_point overwrites point n, while
    // path_insert_point adds a point at n; both read x, y and speed from arguments 2 to 4.
    if (Change)
        p->ChangePoint(n, x, y, speed);
    else
        p->InsertPoint(n, x, y, speed);
}

MEMBER(path_delete_point)
{
    if (CPath* p = PathArg(result, args))
        p->DeletePoint(GetArgInt32(args, 1));
}

// The whole-path edits: 0 clear, 1 reverse, 2 mirror, 3 flip, 4 rotate,
// 5 rescale, 6 shift.
template <int Edit>
void PathEdit(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    CPath* p = PathArg(result, args);
    if (p == nullptr)
        return;
    // The switch is on the template parameter, so each instantiation runs a single edit, and any
    // Edit above 5 reaches Shift. Rotate reads one argument; rescale and shift read two, which
    // matches their table counts of 2 and 3.
    switch (Edit) {
    case 0: p->Clear(); break;
    case 1: p->Reverse(); break;
    case 2: p->Mirror(); break;
    case 3: p->Flip(); break;
    case 4: p->Rotate(GetArgFloat(args, 1)); break;
    case 5: p->Rescale(GetArgFloat(args, 1), GetArgFloat(args, 2)); break;
    default: p->Shift(GetArgFloat(args, 1), GetArgFloat(args, 2)); break;
    }
}

// ---- scripts ----------------------------------------------------------------------------------------

MEMBER(script_exists)
{
    SetResultBool(result, ScriptExists(GetArgInt32(args, 0)));
}

MEMBER(script_get_name)
{
    ReleaseValue(&result);
    // A method value carries a function index rather than a number. An index at or above
    // kScriptBase names a script, one below it names a built-in, and a built-in that Builtin_At
    // does not know reads as "<unknown>".
    if (Script_IsMethod(args[0])) {
        const int32_t function = Method_GetFunctionIndex(args[0].pObj);
        SetStringValue(&result, function >= kScriptBase ? GetScriptName(function)
                                : Builtin_At(function) != nullptr ? Builtin_At(function)->name
                                                                  : "<unknown>");
        return;
    }
    const int32_t index = GetArgInt32(args, 0);
    // For a plain number, a negative index gives "<undefined>", 100003 gives script 100003's name,
    // 5 gives built-in 5's name while g_BuiltinCount is above 5, and an index between
    // g_BuiltinCount and 100000 gives "<unknown>".
    if (index < 0)
        SetStringValue(&result, "<undefined>");
    else if (index >= kScriptBase)
        SetStringValue(&result, GetScriptName(index));
    else if (index < g_BuiltinCount)
        SetStringValue(&result, g_pBuiltins[index].name);
    else
        SetStringValue(&result, "<unknown>");
}

// Releases an argument block when the call ends, also when an error leaves
// it early (values a script consumed are undefined by then), and puts back
// the name of the running built-in.
struct ArgumentBlockGuard {
    // This holds a reference to the caller's block rather than a copy, so the padded entries that
    // CallByIndex adds are released as well.
    std::vector<RValue>& values;
    // The name is captured when the guard is built, which is before CallByIndex replaces it, so
    // the destructor puts back the caller's name.
    const char* caller = g_pCurrentBuiltinName;
    ~ArgumentBlockGuard()
    {
        // Every entry is released, including the undefined padding, and the name is restored on
        // every return path, the error returns included.
        for (RValue& v : values)
            ReleaseValue(&v);
        g_pCurrentBuiltinName = caller;
    }
};

// Calls function index (a built-in below 100000, else a script) with count
// values; the values are consumed. A built-in given fewer values than it is
// registered with reads undefined ones past them, never past the block.
void CallByIndex(RValue& result, CInstance* self, CInstance* other, int32_t index, int32_t count,
                 std::vector<RValue>& values)
{
    // Only indices below kScriptBase are looked up as built-ins; an unknown one gives null and
    // falls through to the script branch.
    const BuiltinEntry* entry = index < kScriptBase ? Builtin_At(index) : nullptr;
    // The block is padded up to the built-in's registered count, while count still passes the true
    // number. With argc 3 and one given value, entries 1 and 2 become undefined and the built-in
    // is called with count 1 and three readable slots.
    if (entry != nullptr && entry->argc > count) {
        const size_t given = values.size();
        values.resize(size_t(entry->argc));
        for (size_t i = given; i < values.size(); ++i)
            SetUndefined(&values[i]);
    }
    // The guard is built after the resize, so it covers the final block and the pointer taken from
    // values.data() stays valid for the call.
    ArgumentBlockGuard guard{values};
    if (entry != nullptr) {
        g_pCurrentBuiltinName = entry->name;
        entry->function(result, self, other, count, values.data());
        return;
    }
    // A low index with no built-in is mapped to -1 so that it fails as a missing script instead of
    // running a script at that number.
    if (!ScriptExists(index < kScriptBase ? -1 : index)) {
        RaiseRuntimeError("Trying to execute non-existing script.");
        return;
    }
    // The script writes into a local undefined value; the old result is released only afterwards
    // and then replaced by a plain assignment of that value.
    RValue value{};
    SetUndefined(&value);
    ScriptArgList list{count, values.data()};
    ExecuteScript(index, reinterpret_cast<VXObjectBase*>(self), reinterpret_cast<VXObjectBase*>(other), count,
                  &value, &list);
    ReleaseValue(&result);
    result = value;
}

MEMBER(script_execute)
{
    // script_execute is registered without Checked, so it has to check for the callee argument
    // itself.
    if (argc < 1) {
        RaiseRuntimeError("incorrect number of arguments to script_execute");
        return;
    }
    // The callee is either a method's function index or the plain number in argument 0.
    const int32_t index = Script_IsMethod(args[0]) ? Method_GetFunctionIndex(args[0].pObj) : GetArgInt32(args, 0);
    // The arguments after the callee are copied into a fresh block. For script_execute(s, a, b)
    // the block is {a, b} with count 2, and each slot starts undefined before its copy.
    std::vector<RValue> values(size_t(argc - 1));
    for (int i = 1; i < argc; ++i) {
        SetUndefined(&values[size_t(i - 1)]);
        CopyValueRef(&values[size_t(i - 1)], &args[i]);
    }
    CallByIndex(result, self, other, index, argc - 1, values);
}

MEMBER(script_execute_ext)
{
    // The second argument must be an array; script_execute_ext is also unchecked, so a count under
    // 2 fails here too.
    if (argc < 2 || ValueKind(args[1]) != VALUE_ARRAY) {
        RaiseRuntimeError("script_execute_ext : argument 2 is not an array");
        return;
    }
    const RefDynamicArrayOfRValue* array = args[1].pArray;
    // A null array pointer counts as length 0, so the copy loop below never dereferences it.
    const int32_t length = array != nullptr ? array->m_length : 0;
    const int32_t offset = argc > 2 ? GetArgInt32(args, 2) : 0;
    // The offset may equal the length, which leaves zero values to pass.
    if (offset < 0 || offset > length) {
        RaiseRuntimeError("array base offset %d is out of range 0..%d", offset, length);
        return;
    }
    // The count is what follows the offset, lowered to argument 3 when that is smaller and raised
    // to 0 when it is negative. With length 5 and offset 2 the count is 3; asking 1 gives 1,
    // asking 10 still gives 3, and asking -4 gives 0.
    int32_t count = length - offset;
    if (argc > 3) {
        const int32_t asked = GetArgInt32(args, 3);
        if (asked < count)
            count = asked < 0 ? 0 : asked;
    }
    std::vector<RValue> values(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        SetUndefined(&values[size_t(i)]);
        // The index offset + i stays below the length, because count is never more than length -
        // offset.
        CopyValueRef(&values[size_t(i)], &array->m_items[offset + i]);
    }
    const int32_t index = Script_IsMethod(args[0]) ? Method_GetFunctionIndex(args[0].pObj) : GetArgInt32(args, 0);
    CallByIndex(result, self, other, index, count, values);
}

// ---- timelines ---------------------------------------------------------------------------------------

CTimeLine* TimelineArg(RValue& result, RValue* args)
{
    // The same pattern as PathArg: -1 is stored first, and a missing timeline leaves it as the
    // answer.
    SetResultReal(result, -1.0);
    return GetTimeline(GetArgInt32(args, 0));
}

MEMBER(timeline_exists)
{
    SetResultBool(result, TimeLine_Exists(GetArgInt32(args, 0)));
}

MEMBER(timeline_get_name)
{
    const int32_t index = GetArgInt32(args, 0);
    ReleaseValue(&result);
    // A missing timeline gives "<undefined>" instead of asking TimeLine_GetName.
    SetStringValue(&result, TimeLine_Exists(index) ? TimeLine_GetName(index) : "<undefined>");
}

MEMBER(timeline_add)
{
    SetResultReal(result, TimeLine_Add());
}

MEMBER(timeline_delete)
{
    const int32_t index = GetArgInt32(args, 0);
    // A missing timeline raises an error and answers 0.
    if (!TimeLine_Exists(index)) {
        RaiseRuntimeError("Trying to delete non-existing timeline.");
        SetResultReal(result, 0.0);
        return;
    }
    SetResultBool(result, TimeLine_Delete(index));
}

MEMBER(timeline_moment_clear)
{
    if (CTimeLine* t = TimelineArg(result, args))
        t->DeleteMoment(GetArgInt32(args, 1));
}

MEMBER(timeline_clear)
{
    if (CTimeLine* t = TimelineArg(result, args))
        t->Clear();
}

MEMBER(timeline_moment_add)
{
    SetResultReal(result, -1.0);
    // This only prints a notice and answers -1; no moment is added.
    ConsolePrintf("timeline_moment_add :: deprecated function\n");
}

MEMBER(timeline_moment_add_script)
{
    CTimeLine* t = TimelineArg(result, args);
    if (t == nullptr)
        return;
    // Argument 2 may be a method, whose function index is used, or a plain script index.
    const int32_t script = Script_IsMethod(args[2]) ? Method_GetFunctionIndex(args[2].pObj) : GetArgInt32(args, 2);
    t->AddMomentScript(GetArgInt32(args, 1), script);
}

MEMBER(timeline_size)
{
    if (const CTimeLine* t = TimelineArg(result, args))
        SetResultReal(result, t->GetMomentCount());
}

MEMBER(timeline_max_moment)
{
    // The answer is the time of the moment at the last position, or 0 when there are no moments.
    if (const CTimeLine* t = TimelineArg(result, args))
        SetResultReal(result, t->GetMomentCount() > 0 ? t->GetMomentTime(t->GetMomentCount() - 1) : 0);
}

// ---- objects ------------------------------------------------------------------------------------------

constexpr uint32_t kSolid = 0x1, kVisible = 0x2, kPersistent = 0x4;

MEMBER(object_exists)
{
    SetResultBool(result, Object_Exists(GetArgInt32(args, 0)));
}

MEMBER(object_get_name)
{
    ReleaseValue(&result);
    SetStringValue(&result, Object_GetName(GetArgInt32(args, 0)));
}

// Field 0 sprite, 1 mask, 2 parent.
template <int Field>
void ObjectIndex(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1.0);
    // Field is fixed per table entry (0 sprite, 1 mask, 2 parent); a missing object leaves -1.
    if (const CGameObject* o = Object_Get(GetArgInt32(args, 0)))
        SetResultReal(result, Field == 0 ? o->m_spriteIndex : Field == 1 ? o->m_maskIndex : o->m_parentIndex);
}

// A flag (0 for a missing object); Flag 0 reads the physics switch.
template <uint32_t Flag>
void ObjectFlag(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const CGameObject* o = Object_Get(GetArgInt32(args, 0));
    // A missing object reads false; Flag 0 tests m_usesPhysics, and every other Flag tests its bit
    // in m_flags.
    SetResultBool(result, o != nullptr && (Flag == 0 ? o->m_usesPhysics != 0 : (o->m_flags & Flag) != 0));
}

MEMBER(object_is_ancestor)
{
    const CGameObject* o = Object_Get(GetArgInt32(args, 0));
    const int32_t parent = GetArgInt32(args, 1);
    bool found = false;
    // The parent chain is acyclic (object_set_parent refuses cycles); the
    // step bound guards a damaged table.
    for (int32_t steps = 0; o != nullptr && !found && steps <= Object_Count(); ++steps) {
        // Each parent index is compared before the walk moves up, so the object itself never
        // counts. If A's parent is B and B's parent is C, asking whether C is an ancestor of A
        // misses at A (B), then hits at B (C).
        found = o->m_parentIndex == parent;
        o = Object_Get(o->m_parentIndex);
    }
    SetResultBool(result, found);
}

// Field 0 sprite, 1 mask.
template <int Field>
void ObjectSetIndex(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1.0);
    if (CGameObject* o = Object_Get(GetArgInt32(args, 0)))
        (Field == 0 ? o->m_spriteIndex : o->m_maskIndex) = GetArgInt32(args, 1);
}

template <uint32_t Flag>
void ObjectSetFlag(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1.0);
    // Argument 1 sets the Flag bit when true and clears it when false, leaving the other bits of
    // m_flags as they were.
    if (CGameObject* o = Object_Get(GetArgInt32(args, 0)))
        o->m_flags = GetArgBool(args, 1) ? (o->m_flags | Flag) : (o->m_flags & ~Flag);
}

// Every definition's inherited events again from its ancestors' own ones.
void RefreshInheritedEvents()
{
    // Every object's inherited events are removed before any of them inherits again, so no
    // InheritEvents call runs while another definition still holds events from the old chain.
    const int32_t count = Object_Count();
    for (int32_t i = 0; i < count; ++i)
        if (CGameObject* o = Object_Get(i))
            o->RemoveInheritedEvents();
    for (int32_t i = 0; i < count; ++i)
        if (CGameObject* o = Object_Get(i))
            o->InheritEvents();
}

MEMBER(object_set_parent)
{
    SetResultReal(result, -1.0);
    CGameObject* o = Object_Get(GetArgInt32(args, 0));
    const int32_t parentIndex = GetArgInt32(args, 1);
    // A missing object, or an object named as its own parent, changes nothing.
    if (o == nullptr || parentIndex == o->m_index)
        return;
    // The object leaves its old parent's child list and is cleared to parentless first, so a
    // negative index only detaches it, and a failed link below leaves it with no parent.
    if (o->m_pParent != nullptr)
        o->m_pParent->m_pChildren->Remove(o->m_index);
    o->m_pParent = nullptr;
    o->m_parentIndex = -1;
    if (parentIndex >= 0) {
        CGameObject* parent = Object_Get(parentIndex);
        if (parent == nullptr) {
            RaiseRuntimeError("Setting a non-existing parent.");
        } else if (Object_HasAncestor(parent, o->m_index)) {
            RaiseRuntimeError("Creating a cycle in the parent relation.");
        } else {
            o->m_parentIndex = parentIndex;
            o->m_pParent = parent;
            parent->m_pChildren->Insert(o->m_index, o);
        }
    }
    // Events and event lists are rebuilt even after a failed link or a plain detach, because the
    // old parent was removed in every case.
    RefreshInheritedEvents();
    Object_CreateEventLists();
}

MEMBER(object_event_clear)
{
    SetResultReal(result, -1.0);
    // The lists are rebuilt only when the object has the event of that type and number; a missing
    // object or event does nothing.
    CGameObject* o = Object_Get(GetArgInt32(args, 0));
    // The event itself stays with the object; only the lists are rebuilt.
    if (o != nullptr && o->HasEvent(GetArgInt32(args, 1), GetArgInt32(args, 2)))
        Object_CreateEventLists();
}

MEMBER(object_add)
{
    SetResultReal(result, Object_Add());
}

MEMBER(object_delete)
{
    const int32_t index = GetArgInt32(args, 0);
    if (!Object_Exists(index)) {
        RaiseRuntimeError("Trying to delete non-existing object.");
        SetResultReal(result, 0.0);
        return;
    }
    SetResultBool(result, Object_Delete(index));
}

MEMBER(object_event_add)
{
    SetResultReal(result, -1.0);
    // Like timeline_moment_add, this only prints a notice and answers -1.
    ConsolePrintf("object_event_add :: deprecated function\n");
}

// ---- rooms --------------------------------------------------------------------------------------------

MEMBER(room_exists)
{
    SetResultBool(result, Room_Exists(GetArgInt32(args, 0)));
}

MEMBER(room_get_name)
{
    ReleaseValue(&result);
    SetStringValue(&result, Room_GetName(GetArgInt32(args, 0)));
}

CRoom* RoomArg(RValue& result, RValue* args)
{
    SetResultReal(result, -1.0);
    return Room_Find(GetArgInt32(args, 0));
}

// Field 0 width, 1 height.
template <int Field>
void RoomSetSize(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Field chooses which member is assigned; a missing room leaves the -1 from RoomArg.
    if (CRoom* r = RoomArg(result, args))
        (Field == 0 ? r->m_width : r->m_height) = GetArgInt32(args, 1);
}

MEMBER(room_set_caption)
{
    CRoom* r = RoomArg(result, args);
    if (r == nullptr)
        return;
    // A null text becomes an empty caption. The copy includes the terminator and is made before
    // the old caption is freed.
    const char* text = GetArgString(args, 1);
    if (text == nullptr)
        text = "";
    const size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(KILN_ALLOC(n, false));
    std::memcpy(copy, text, n);
    KILN_FREE(r->m_pCaption);
    r->m_pCaption = copy;
}

MEMBER(room_set_persistent)
{
    if (CRoom* r = RoomArg(result, args))
        r->m_persistent = GetArgBool(args, 1);
}

MEMBER(room_set_background_colour)
{
    if (CRoom* r = RoomArg(result, args)) {
        // Argument 1 is read as an unsigned 32-bit colour, and argument 2 sets whether that colour
        // is shown.
        r->m_colour = GetArgUInt32(args, 1);
        r->m_showColour = GetArgBool(args, 2);
    }
}

// The view slot of an existing room for views 0..7.
RoomViewSlot* ViewArg(RValue& result, RValue* args)
{
    CRoom* r = RoomArg(result, args);
    const int32_t view = GetArgInt32(args, 1);
    // Only views 0 to 7 reach a slot, and the slot in the room can itself be null. In every
    // failing case the answer is -1.
    return r != nullptr && view >= 0 && view <= 7 ? r->m_pViews[view] : nullptr;
}

MEMBER(room_set_viewport)
{
    if (RoomViewSlot* v = ViewArg(result, args)) {
        // Arguments 2 to 6 are the visible flag, port x, port y, port width and port height.
        v->visible = GetArgBool(args, 2);
        v->portX = GetArgInt32(args, 3);
        v->portY = GetArgInt32(args, 4);
        v->portWidth = GetArgInt32(args, 5);
        v->portHeight = GetArgInt32(args, 6);
    }
}

MEMBER(room_get_viewport)
{
    // This getter always returns a five-entry array [visible, x, y, width, height]; a missing room
    // or view gives five zeros instead of -1.
    const RoomViewSlot* v = nullptr;
    const CRoom* r = Room_Find(GetArgInt32(args, 0));
    const int32_t view = GetArgInt32(args, 1);
    if (r != nullptr && view >= 0 && view <= 7)
        v = r->m_pViews[view];
    const double values[5] = {v != nullptr && v->visible ? 1.0 : 0.0, v != nullptr ? double(v->portX) : 0.0,
                              v != nullptr ? double(v->portY) : 0.0, v != nullptr ? double(v->portWidth) : 0.0,
                              v != nullptr ? double(v->portHeight) : 0.0};
    RefDynamicArrayOfRValue* array = SetResultNewArray(result);
    for (double d : values) {
        RValue item{};
        SetReal(&item, d);
        Array_Push(array, &item);
    }
}

MEMBER(room_set_view_enabled)
{
    if (CRoom* r = RoomArg(result, args))
        r->m_viewsEnabled = GetArgBool(args, 1);
}

MEMBER(room_get_camera)
{
    // The answer is the slot's camera id, or -1 for a missing room or view.
    if (const RoomViewSlot* v = ViewArg(result, args))
        SetResultReal(result, v->cameraId);
}

MEMBER(room_set_camera)
{
    if (RoomViewSlot* v = ViewArg(result, args))
        v->cameraId = GetArgInt32(args, 2);
}

MEMBER(room_add)
{
    SetResultReal(result, Room_Add());
}

MEMBER(room_duplicate)
{
    // If the copy fails, Room_Find gives null and the camera loop is skipped; the answer is still
    // Room_Duplicate's value.
    const int32_t index = Room_Duplicate(GetArgInt32(args, 0));
    SetResultReal(result, index);
    // The copy's cameras were cloned for it: they belong to the new room's
    // definition, not to the running room, so room end keeps them.
    if (CRoom* copy = Room_Find(index))
        for (const RoomViewSlot* view : copy->m_pViews)
            if (view != nullptr && view->cameraId != -1)
                if (CCamera* camera = g_CM.GetCamera(view->cameraId))
                    camera->roomOwned = false;
}

MEMBER(room_assign)
{
    SetResultReal(result, -1.0);
    if (!Room_Assign(GetArgInt32(args, 0), GetArgInt32(args, 1)))
        RaiseRuntimeError("Error assigning a room.");
}

MEMBER(room_instance_add)
{
    CRoom* r = Room_Find(GetArgInt32(args, 0));
    if (r == nullptr) {
        // A reference whose payload has every bit set: no instance.
        ReleaseValue(&result);
        result.v64 = -1;
        result.flags = 0;
        result.kind = VALUE_REF;
        return;
    }
    // Argument 3 is the object index and arguments 1 and 2 give the position; the id of the new
    // record is returned as a reference.
    const int32_t id = r->AddInstanceRecord(GetArgInt32(args, 3), GetArgFloat(args, 1), GetArgFloat(args, 2));
    SetResultReference(result, id);
}

MEMBER(room_instance_clear)
{
    RoomArg(result, args);
}

#undef MEMBER

// Each entry maps the script's name to Checked<handler, count>, where count is the number of
// arguments that wrapper is given.
#define M(name, argc) {#name, Checked<F_##name, argc>}
// The template members get a separate instantiation per field or edit. Both script_execute entries
// are unchecked because they take any number of arguments, and the "color" spelling shares the
// "colour" handler.
const ResourceMember kMembers[] = {
    M(path_exists, 1), M(path_get_name, 1), M(path_get_length, 1), M(path_get_kind, 1), M(path_get_closed, 1),
    M(path_get_precision, 1), M(path_get_number, 1),
    {"path_get_point_x", Checked<PathValue<0, false>, 2>}, {"path_get_point_y", Checked<PathValue<1, false>, 2>},
    {"path_get_point_speed", Checked<PathValue<2, false>, 2>}, {"path_get_x", Checked<PathValue<0, true>, 2>},
    {"path_get_y", Checked<PathValue<1, true>, 2>}, {"path_get_speed", Checked<PathValue<2, true>, 2>},
    M(path_set_kind, 2), M(path_set_closed, 2), M(path_set_precision, 2), M(path_add, 0), M(path_duplicate, 1), M(path_assign, 2),
    M(path_append, 2), M(path_delete, 1), M(path_add_point, 4), {"path_insert_point", Checked<PathPointEdit<0>, 5>},
    {"path_change_point", Checked<PathPointEdit<1>, 5>}, M(path_delete_point, 2), {"path_clear_points", Checked<PathEdit<0>, 1>},
    {"path_reverse", Checked<PathEdit<1>, 1>}, {"path_mirror", Checked<PathEdit<2>, 1>}, {"path_flip", Checked<PathEdit<3>, 1>},
    {"path_rotate", Checked<PathEdit<4>, 2>}, {"path_rescale", Checked<PathEdit<5>, 3>}, {"path_shift", Checked<PathEdit<6>, 3>},
    M(script_exists, 1), M(script_get_name, 1), {"script_execute", F_script_execute}, {"script_execute_ext", F_script_execute_ext},
    M(timeline_exists, 1), M(timeline_get_name, 1), M(timeline_add, 0), M(timeline_delete, 1), M(timeline_moment_clear, 2),
    M(timeline_clear, 1), M(timeline_moment_add, 3), M(timeline_moment_add_script, 3), M(timeline_size, 1),
    M(timeline_max_moment, 1),
    M(object_exists, 1), M(object_get_name, 1), {"object_get_sprite", Checked<ObjectIndex<0>, 1>}, {"object_get_mask", Checked<ObjectIndex<1>, 1>},
    {"object_get_parent", Checked<ObjectIndex<2>, 1>}, {"object_get_solid", Checked<ObjectFlag<kSolid>, 1>},
    {"object_get_visible", Checked<ObjectFlag<kVisible>, 1>}, {"object_get_persistent", Checked<ObjectFlag<kPersistent>, 1>},
    {"object_get_physics", Checked<ObjectFlag<0>, 1>}, M(object_is_ancestor, 2), {"object_set_sprite", Checked<ObjectSetIndex<0>, 2>},
    {"object_set_mask", Checked<ObjectSetIndex<1>, 2>}, {"object_set_solid", Checked<ObjectSetFlag<kSolid>, 2>},
    {"object_set_visible", Checked<ObjectSetFlag<kVisible>, 2>}, {"object_set_persistent", Checked<ObjectSetFlag<kPersistent>, 2>},
    M(object_set_parent, 2), M(object_add, 0), M(object_delete, 1), M(object_event_clear, 3),
    M(object_event_add, 4),
    M(room_exists, 1), M(room_get_name, 1), {"room_set_width", Checked<RoomSetSize<0>, 2>},
    {"room_set_height", Checked<RoomSetSize<1>, 2>}, M(room_set_caption, 2), M(room_set_persistent, 2),
    M(room_set_background_colour, 3), {"room_set_background_color", Checked<F_room_set_background_colour, 3>},
    M(room_set_viewport, 7), M(room_get_viewport, 2), M(room_set_view_enabled, 2), M(room_get_camera, 2),
    M(room_set_camera, 3), M(room_add, 0), M(room_duplicate, 1), M(room_assign, 2), M(room_instance_add, 4),
    M(room_instance_clear, 1),
};
#undef M

} // namespace

const ResourceMember* ResourceWorldMembers(int32_t* count)
{
    *count = int32_t(sizeof(kMembers) / sizeof(kMembers[0]));
    // The count is written through the out parameter and comes from the table's own size, so
    // adding an entry needs no other change.
    return kMembers;
}
