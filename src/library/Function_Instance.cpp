// The instance built-ins of the game family: find, count, create, change,
// destroy, deactivate and reactivate instances of the current room, and the
// position functions acting on every instance that covers a point. The work
// is the world's instance commands and iterators; this file owns the
// arguments, the result values and the messages.
//
// Found and created instances answer references (the `id` variable's kind
// and tag); a failed search answers the plain number -4.
#include "library/Function_Instance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "containers/DS_List.h"
#include "containers/DS_Slots.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "vm/Code_Function.h"
#include "world/Collision_Query.h"
#include "world/Command_Main.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Room_Class.h"
#include "world/With_Iterator.h"
#include "world/World_Seams.h"

namespace {

// The bits SetResultReference ORs over an id to make a reference value.
constexpr int64_t kReferenceTag = 0x7FF8000000000000LL;
// The plain number a built-in answers when its search finds nothing.
constexpr double kNoone = -4;

// ---- search and count ------------------------------------------------------------------------

void F_InstanceFind(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    const int32_t target = GetArgInt32(args, 0);
    const int32_t n = GetArgInt32(args, 1);
    CInstance* found = nullptr;
    int32_t count = 0;
    // A negative n skips the walk, so found stays null and the answer is -4.
    if (n >= 0)
        ForEachUsable(target, self, other, [&](CInstance* instance) {
            // count numbers every usable instance met. With n = 2, the first two are passed over
            // and the third is kept, and false ends the walk there.
            if (count++ != n)
                return true;
            found = instance;
            return false;
        });
    SetResultFound(result, found);
}

void F_InstanceExists(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    bool exists = false;
    // An undefined argument answers 0 without walking anything.
    if (args[0].kind != VALUE_UNDEFINED)
        ForEachUsable(GetArgInt32(args, 0), self, other, [&](CInstance*) {
            exists = true;
            return false;
        });
    SetResultReal(result, exists ? 1 : 0);
}

void F_InstanceNumber(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    const int32_t target = GetArgInt32(args, 0);
    // -1 stands for self and -2 for other. Each counts as 1 or 0 depending on whether that
    // instance is usable. All other targets go to the world's counter.
    if (target == -1 || target == -2) {
        SetResultReal(result, Usable(target == -1 ? self : other) ? 1 : 0);
        return;
    }
    SetResultReal(result, Command_InstanceNumber(target));
}

// Ties go to the instance met first (the cores take only strictly better
// distances); an instance id, self or other as target finds nothing.
void FindExtreme(RValue& result, RValue* args, bool nearest)
{
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    const int32_t target = GetArgInt32(args, 2);
    CInstance* found = nullptr;
    // Only -3 or an object number from 0 to 99999 is searched. Anything else, or having no room,
    // answers -4.
    if (g_pCurrentRoom != nullptr && (target == -3 || (target >= 0 && target < 100000)))
        found = nearest ? Command_InstanceNearest(target, x, y) : Command_InstanceFurthest(target, x, y);
    SetResultFound(result, found);
}

void F_InstanceNearest(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    FindExtreme(result, args, true);
}

void F_InstanceFurthest(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    FindExtreme(result, args, false);
}

void F_InstancePosition(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    // A null collector asks for the single instance found. The list forms pass a collector to
    // gather every hit instead.
    SetResultFound(result, Command_InstancePosition(GetArgInt32(args, 2), nullptr, x, y));
}

void F_InstancePlace(RValue& result, CInstance* self, CInstance*, int, RValue* args)
{
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    SetResultFound(result, Command_InstancePlace(self, GetArgInt32(args, 2), nullptr, x, y));
}

// The list forms: the caller's list is looked up first (an invalid handle
// ends the call with the lookup's error before any query runs).
template <typename Query>
void ListForm(RValue& result, int argc, RValue* args, Query query)
{
    // Set first, so a failed list lookup answers 0.
    SetResultReal(result, 0);
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    const int32_t target = GetArgInt32(args, 2);
    CDS_List* list = DsListLookup(GetArgInt32(args, 3));
    if (list == nullptr)
        return;
    // The fifth argument is optional. Hits are sorted by distance only when it is present and
    // true.
    const bool ordered = argc >= 5 && GetArgBool(args, 4);
    InstanceHitCollector found;
    // The query fills the collector, and Deliver then answers the hit count and appends the
    // references to the list.
    query(target, &found, x, y);
    found.Deliver(result, list, ordered, x, y);
}

void F_InstancePositionList(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    ListForm(result, argc, args, [](int32_t target, InstanceHitCollector* list, float x, float y) {
        Command_InstancePosition(target, list, x, y);
    });
}

void F_InstancePlaceList(RValue& result, CInstance* self, CInstance*, int argc, RValue* args)
{
    ListForm(result, argc, args, [self](int32_t target, InstanceHitCollector* list, float x, float y) {
        Command_InstancePlace(self, target, list, x, y);
    });
}

// ---- creation --------------------------------------------------------------------------------

// The optional fifth argument: a struct whose variables the new instance
// gets before its create event. Answers false (after raising) for any other
// value.
bool ArgVariables(int argc, RValue* args, VXObjectBase** variables)
{
    *variables = nullptr;
    // Four arguments mean no struct, and the call goes on.
    if (argc < 5)
        return true;
    if (args[4].kind != VALUE_OBJECT || args[4].pObj == nullptr) {
        RaiseRuntimeErrorText("argument 5 needs to be a struct");
        return false;
    }
    *variables = args[4].pObj;
    return true;
}

void F_InstanceCreateDepth(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // A failed depth creation answers reference -1, while the layer form below answers reference
    // -4.
    SetResultReference(result, -1);
    VXObjectBase* variables = nullptr;
    if (!ArgVariables(argc, args, &variables))
        return;
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1), depth = GetArgFloat(args, 2);
    const int32_t object = GetArgInt32(args, 3);
    if (CInstance* created = Command_InstanceCreateDepth(object, depth, nullptr, variables, x, y))
        SetResultReference(result, created->i_id);
}

void F_InstanceCreateLayer(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReference(result, -4);
    VXObjectBase* variables = nullptr;
    if (!ArgVariables(argc, args, &variables))
        return;
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    const int32_t object = GetArgInt32(args, 3);
    // A string third argument names the layer; any other value is read as a layer id.
    CInstance* created = args[2].kind == VALUE_STRING
                             ? Command_InstanceCreateLayerName(object, GetArgString(args, 2), nullptr, variables, x, y)
                             : Command_InstanceCreateLayer(object, GetArgInt32(args, 2), nullptr, variables, x, y);
    if (created != nullptr)
        SetResultReference(result, created->i_id);
}

void F_InstanceCopy(RValue& result, CInstance* self, CInstance*, int, RValue* args)
{
    // Answers the plain -1 when there is no room or self is not an instance.
    SetResultReal(result, -1);
    const bool performEvents = GetArgBool(args, 0);
    if (g_pCurrentRoom == nullptr)
        return;
    if (!IsInstance(self)) {
        RaiseRuntimeErrorText("instance_copy : source is not an instance");
        return;
    }
    if (CInstance* copy = Command_InstanceCopy(self, performEvents))
        SetResultReference(result, copy->i_id);
}

void F_InstanceChange(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    const int32_t object = GetArgInt32(args, 0);
    Command_InstanceChange(self, object, GetArgBool(args, 1));
}

// ---- destruction -----------------------------------------------------------------------------

// The single-instance destroy rule. Nothing is managed by a rollback session
// yet, so the managed-object lock is never held and nothing is deferred.
void DestroyOne(CInstance* instance, bool performEvent)
{
    // Instances already marked or deactivated are skipped. A second destroy in the same step
    // therefore runs no second cleanup event.
    if (instance == nullptr || (instance->m_instFlags & (IF_MARKED | IF_DEACTIVATED)))
        return;
    if (performEvent) {
        Command_InstanceDestroy(instance);
        return;
    }
    // Without the destroy event, only the cleanup event runs. The instance is then marked and
    // counted as pending, and the active list is flagged for cleaning, so removal happens later.
    PerformInstanceEvent(instance, instance, EVENT_CLEANUP, 0);
    instance->m_instFlags |= IF_MARKED;
    ++g_PendingDeletions;
    g_CleanActiveList = true;
}

void F_InstanceDestroy(RValue&, CInstance* self, CInstance* other, int argc, RValue* args)
{
    // With no arguments the target is -1 (self) and the destroy event runs.
    const int32_t target = argc >= 1 ? GetArgInt32(args, 0) : -1;
    const bool performEvent = argc >= 2 ? GetArgBool(args, 1) : true;
    // DestroyInstancesOf does not read its last argument.
    DestroyInstancesOf(self, other, target, performEvent, false);
}

void F_InstanceIdGet(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const int32_t n = GetArgInt32(args, 0);
    SetResultReal(result, kNoone);
    if (g_pCurrentRoom == nullptr || n < 0)
        return;
    int32_t i = 0;
    // i counts positions on the active list: n = 0 is its head. An n past the end leaves -4. A
    // found id is answered as a plain number, not a reference.
    for (CInstance* c = g_pCurrentRoom->ActiveHead(); c != nullptr; c = c->m_pNextInRoom, ++i)
        if (i == n) {
            SetResultReal(result, c->i_id);
            return;
        }
}

// ---- position functions ----------------------------------------------------------------------

void F_PositionEmpty(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    // Answers 1 when no instance under -3 meets the point, and 0 otherwise.
    SetResultReal(result, Command_PositionMeeting(-3, x, y) ? 0 : 1);
}

void F_PositionMeeting(RValue& result, CInstance* self, CInstance* other, int, RValue* args)
{
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    int32_t target = GetArgInt32(args, 2);
    // Self or other is turned into its id. When that instance is null the answer is false.
    if (target == -1 || target == -2) {
        CInstance* named = target == -1 ? self : other;
        if (named == nullptr) {
            SetResultBool(result, false);
            return;
        }
        target = named->i_id;
    }
    SetResultBool(result, Command_PositionMeeting(target, x, y));
}

void F_PositionDestroy(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    Command_PositionDestroy(x, y);
}

void F_PositionChange(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    const int32_t object = GetArgInt32(args, 2);
    Command_PositionChange(object, GetArgBool(args, 3), x, y);
}

// ---- activation ------------------------------------------------------------------------------

// The instances of the room's active list (and, when asked, then of its
// deactivated list) that pass the test, taken before any change.
std::vector<CInstance*> Snapshot(bool withDeactivatedList, bool (*keep)(const CInstance*))
{
    // Instances are gathered into a copy so that Activate and Deactivate, run afterwards, never
    // act on the m_pNextInRoom links being walked.
    std::vector<CInstance*> out;
    if (g_pCurrentRoom == nullptr)
        return out;
    for (CInstance* c = g_pCurrentRoom->ActiveHead(); c != nullptr; c = c->m_pNextInRoom)
        if (keep(c))
            out.push_back(c);
    if (withDeactivatedList)
        for (CInstance* c = g_pCurrentRoom->DeactivatedHead(); c != nullptr; c = c->m_pNextInRoom)
            if (keep(c))
                out.push_back(c);
    return out;
}

// The usable instances of the active list and, while activation changes are
// queued, the usable ones of the deactivated list.
std::vector<CInstance*> ActiveSnapshot()
{
    // While activation changes are queued, the deactivated list is walked too, and Usable decides
    // which of its instances count.
    return Snapshot(PendingInstanceLists.activation.count > 0, Usable);
}

bool ExactlyDeactivated(const CInstance* c)
{
    // Only an instance whose sole flag of these three is IF_DEACTIVATED passes. One that is both
    // deactivated and marked does not.
    return (c->m_instFlags & (IF_MARKED | IF_DEACTIVATED | IF_DEFERRED_DESTROY)) == IF_DEACTIVATED;
}

// The instances of both lists that are deactivated and nothing else.
std::vector<CInstance*> DeactivatedSnapshot()
{
    return Snapshot(true, ExactlyDeactivated);
}

bool SelfStays(const CInstance* self)
{
    // Null, marked and deferred-destroy instances are not reactivated by the "not me" forms.
    return self != nullptr && (self->m_instFlags & (IF_MARKED | IF_DEFERRED_DESTROY)) == 0;
}

void F_InstanceDeactivateAll(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    const bool notMe = GetArgBool(args, 0);
    for (CInstance* c : ActiveSnapshot())
        c->Deactivate();
    if (notMe && SelfStays(self))
        self->Activate();
}

void F_InstanceDeactivateObject(RValue&, CInstance* self, CInstance* other, int, RValue* args)
{
    std::vector<CInstance*> named;
    // The named instances are collected before any of them is deactivated, so the walk sees no
    // changes.
    ForEachUsable(GetArgInt32(args, 0), self, other, [&](CInstance* c) {
        named.push_back(c);
        return true;
    });
    for (CInstance* c : named)
        c->Deactivate();
}

void F_InstanceActivateAll(RValue&, CInstance*, CInstance*, int, RValue*)
{
    for (CInstance* c : DeactivatedSnapshot())
        c->Activate();
}

void F_InstanceActivateObject(RValue&, CInstance* self, CInstance* other, int, RValue* args)
{
    const int32_t target = GetArgInt32(args, 0);
    if (target == -1 || target == -2) {
        CInstance* named = target == -1 ? self : other;
        if (SelfStays(named))
            named->Activate();
        return;
    }
    for (CInstance* c : DeactivatedSnapshot())
        if (target == -3 || (target >= 100000 ? c->i_id == target : Instance_MatchesTarget(c, target)))
            c->Activate();
}

// The region record of the region functions.
struct Region {
    bool inside;
    float left, top, right, bottom;
};

Region ArgRegion(RValue* args)
{
    Region r;
    r.left = GetArgFloat(args, 0);
    r.top = GetArgFloat(args, 1);
    // The third and fourth arguments are a width and a height. For example, 10, 20, 100, 50 gives
    // a right edge of 110 and a bottom edge of 70.
    r.right = r.left + GetArgFloat(args, 2);
    r.bottom = r.top + GetArgFloat(args, 3);
    r.inside = GetArgBool(args, 4);
    return r;
}

bool OutsideByBox(CInstance* c, const Region& r)
{
    if (c->m_instFlags & IF_BBOX_DIRTY)
        c->Compute_BoundingBox(true);
    const float* b = c->i_bbox;  // left, top, right, bottom
    // Strict comparisons mean a box that only touches the region's edge counts as inside.
    return b[0] > r.right || r.top > b[3] || b[1] > r.bottom || r.left > b[2];
}

bool OutsideByPoint(const CInstance* c, const Region& r)
{
    return c->i_y > r.bottom || c->i_x > r.right || c->i_y < r.top || c->i_x < r.left;
}

void F_InstanceDeactivateRegion(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    const Region r = ArgRegion(args);
    const bool notMe = GetArgBool(args, 5);
    for (CInstance* c : ActiveSnapshot())
        if (OutsideByBox(c, r) != r.inside)
            c->Deactivate();
    // Self is reactivated only if this call left it exactly deactivated.
    if (notMe && self != nullptr && ExactlyDeactivated(self))
        self->Activate();
}

void F_InstanceActivateRegion(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const Region r = ArgRegion(args);
    for (CInstance* c : DeactivatedSnapshot()) {
        // An instance with no sprite and no mask has no box, so its position point is tested
        // instead.
        const bool shaped = c->i_spriteindex >= 0 || c->i_maskindex >= 0;
        if ((shaped ? OutsideByBox(c, r) : OutsideByPoint(c, r)) != r.inside)
            c->Activate();
    }
}

// Each entry gives the script name, the handler and the argument count. instance_destroy's -1 lets
// it take zero to two arguments.
const BuiltinEntry kInstance[] = {
    {"instance_find", F_InstanceFind, 2},
    {"instance_exists", F_InstanceExists, 1},
    {"instance_number", F_InstanceNumber, 1},
    {"instance_position", F_InstancePosition, 3},
    {"instance_position_list", F_InstancePositionList, 4},
    {"instance_nearest", F_InstanceNearest, 3},
    {"instance_furthest", F_InstanceFurthest, 3},
    {"instance_place", F_InstancePlace, 3},
    {"instance_place_list", F_InstancePlaceList, 5},
    {"instance_create_depth", F_InstanceCreateDepth, 4},
    {"instance_create_layer", F_InstanceCreateLayer, 4},
    {"instance_copy", F_InstanceCopy, 1},
    {"instance_change", F_InstanceChange, 2},
    {"instance_destroy", F_InstanceDestroy, -1},
    {"instance_id_get", F_InstanceIdGet, 1},
    {"position_empty", F_PositionEmpty, 2},
    {"position_meeting", F_PositionMeeting, 3},
    {"position_destroy", F_PositionDestroy, 2},
    {"position_change", F_PositionChange, 4},
    {"instance_deactivate_all", F_InstanceDeactivateAll, 1},
    {"instance_deactivate_object", F_InstanceDeactivateObject, 1},
    {"instance_deactivate_region", F_InstanceDeactivateRegion, 6},
    {"instance_activate_all", F_InstanceActivateAll, 0},
    {"instance_activate_object", F_InstanceActivateObject, 1},
    {"instance_activate_region", F_InstanceActivateRegion, 5},
};

} // namespace

void SetResultFound(RValue& result, const CInstance* instance)
{
    // A found instance answers a reference; none answers the plain -4.
    if (instance != nullptr)
        SetResultReference(result, instance->i_id);
    else
        SetResultReal(result, kNoone);
}

namespace {

// Main thread only, as the queries are. The pool lives as long as the
// process: its storage stays reachable to the end, never destroyed under a
// query still running at exit.
std::vector<std::vector<CInstance*>*>& HitPool()
{
    // Allocated and never deleted, so the pool outlives every collector, even those destroyed at
    // exit.
    static auto* pool = new std::vector<std::vector<CInstance*>*>();
    return *pool;
}

std::vector<CInstance*>& BorrowHits()
{
    auto& pool = HitPool();
    // An empty pool gives a fresh vector, so nested collectors each hold their own. Vectors join
    // the pool only when a collector is destroyed.
    if (pool.empty())
        return *new std::vector<CInstance*>();
    std::vector<CInstance*>* hits = pool.back();
    pool.pop_back();
    return *hits;
}

} // namespace

InstanceHitCollector::InstanceHitCollector() : hits(BorrowHits()) {}

InstanceHitCollector::~InstanceHitCollector()
{
    // clear keeps the capacity, so the next borrower reuses the storage.
    hits.clear();
    HitPool().push_back(&hits);
}

void InstanceHitCollector::Deliver(RValue& result, CDS_List* list, bool ordered, float x, float y) const
{
    SetResultReal(result, static_cast<double>(hits.size()));
    FillInstanceList(list, hits.data(), static_cast<int32_t>(hits.size()), ordered, x, y);
}

void SetResultReference(RValue& result, int32_t id)
{
    ReleaseValue(&result);
    // The id is widened to 64 bits and tagged. The flags are zeroed and the kind is set to
    // reference.
    result.v64 = static_cast<int64_t>(id) | kReferenceTag;
    result.flags = 0;
    result.kind = VALUE_REF;
}

void DestroyInstancesOf(CInstance* self, CInstance* other, int32_t target, bool performEvent, bool)
{
    std::vector<CInstance*> named;
    // Targets are collected first, so destroy and cleanup events run only after the walk has
    // ended.
    ForEachNamed(target, self, other, [&](CInstance* instance) {
        named.push_back(instance);
        return true;
    });
    for (CInstance* instance : named)
        DestroyOne(instance, performEvent);
}

void FillInstanceList(CDS_List* list, CInstance* const* found, int32_t count, bool ordered, float x, float y)
{
    auto add = [list](const CInstance* instance) {
        // The value is made undefined first, because SetResultReference releases it before
        // writing.
        RValue value;
        value.kind = VALUE_UNDEFINED;
        value.flags = 0;
        value.v64 = 0;
        SetResultReference(value, instance->i_id);
        list->Add(&value);
    };
    if (!ordered) {
        for (int32_t i = 0; i < count; ++i)
            add(found[i]);
        return;
    }
    // The scratch keeps its capacity between calls; adding to a list runs no
    // script, so nothing re-enters while it is in use.
    static std::vector<std::pair<float, CInstance*>> items;
    items.clear();
    for (int32_t i = 0; i < count; ++i) {
        // Squared distance keeps the same order without a square root: an offset of (3, 4) gives
        // 25.
        const float dx = found[i]->i_x - x, dy = found[i]->i_y - y;
        items.emplace_back(dx * dx + dy * dy, found[i]);
    }
    // A total order with not-a-number after every number; stable, so equal
    // distances keep their found order. Short lists (the usual case) sort by
    // insertion, which is stable and needs no buffer.
    auto before = [](const std::pair<float, CInstance*>& a, const std::pair<float, CInstance*>& b) {
        // A not-a-number distance is never before anything, so such instances end up last.
        if (std::isnan(a.first))
            return false;
        return std::isnan(b.first) || a.first < b.first;
    };
    // Lists of up to 32 items use insertion sort; longer ones use stable_sort.
    if (items.size() <= 32) {
        for (size_t i = 1; i < items.size(); ++i) {
            const auto item = items[i];
            size_t j = i;
            for (; j > 0 && before(item, items[j - 1]); --j)
                items[j] = items[j - 1];
            items[j] = item;
        }
    } else {
        std::stable_sort(items.begin(), items.end(), before);
    }
    for (const auto& item : items)
        add(item.second);
}

void RegisterInstanceBuiltins()
{
    // Registers each table entry under its script name with its argument count.
    for (const BuiltinEntry& e : kInstance)
        RegisterBuiltin(e.name, e.function, e.argc);
}
