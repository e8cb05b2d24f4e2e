// Built-ins of maps and lists. Every map built-in holds DsMutex for its whole
// run (a raised error releases it on the way out); list creation and clearing
// hold it too.
#include <climits>
#include <cstring>

#include "containers/DS_Builtins.h"
#include "containers/DS_BuiltinSupport.h"
#include "containers/DS_Compare.h"
#include "containers/DS_List.h"
#include "containers/DS_Map.h"
#include "foundation/Support_Console.h"
#include "script/Code_Array.h"
#include "script/Code_Builtin.h"
#include "script/Code_BuiltinChecked.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"

namespace {

// Both destroy built-ins raise this text for a handle outside their table, and ds_list_add raises
// it when it gets fewer than two arguments, so one message covers a bad handle and a missing
// value.
constexpr const char* kNoSuchDs = kDsNoSuchStructure;
// Positions past this would need more than 2 GiB of list storage.
constexpr int32_t kMaxListPosition = 0x07FFFFFF;

// MapToArray passes self to ArraySetElement through this cast.
VXObjectBase* AsObject(CInstance* instance) { return reinterpret_cast<VXObjectBase*>(instance); }

// Every list and map read that returns a stored value goes through this one call (find_value,
// mark_as_*, set_pre, find_first and the like), so a change here changes what all of them hand
// back.
void ResultUnmarked(RValue& result, const RValue& stored) { DsResultUnmarked(result, stored); }

// The handle is read as a 32-bit integer and looked up in the list table. Every caller treats null
// as nothing to do and returns with the result left as it came in.
CDS_List* ListArg(RValue* args, int index)
{
    return DsListLookup(GetArgInt32(args, index));
}

// This is the same lookup against the map table. The map built-ins call it only after taking
// DsLock, so the handle and the map it names are read under the lock.
CDS_Map* MapArg(RValue* args, int index)
{
    return DsMapLookup(GetArgInt32(args, index));
}

// ---- precision and lists ------------------------------------------------------------------

void ds_set_precision(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    // Whatever F_DsSetPrecision leaves in result is overwritten, so the script always gets
    // undefined back from this built-in.
    F_DsSetPrecision(result, self, other, argc, args);
    SetResultUndefined(result);
}

void ds_list_create(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // DsListCreate takes DsLock itself, so this built-in needs no lock of its own.
    SetResultReal(result, DsListCreate());
}

void ds_list_destroy(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const int32_t handle = GetArgInt32(args, 0);
    // The lock is taken before the table count is read, so the range check and the destruction see
    // the same table.
    DsLock lock;
    // Only the range is checked here. Negative handles and those at or past the table count raise
    // the error; any handle inside the range is handed to DsList_DestroyHandle as it is.
    if (handle < 0 || handle >= DsTable(DS_KIND_LIST).count) {
        RaiseRuntimeError("%s", kNoSuchDs);
        return;
    }
    DsList_DestroyHandle(handle);
}

void ds_list_clear(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_List* list = ListArg(args, 0))
        list->Clear();
}

void ds_list_copy(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // The destination is looked up before the source. If either is missing, the call ends and no
    // copy is made.
    CDS_List* dest = ListArg(args, 0);
    if (dest == nullptr)
        return;
    CDS_List* source = ListArg(args, 1);
    if (source == nullptr)
        return;
    dest->Copy(source);
}

void ds_list_size(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_List* list = ListArg(args, 0))
        SetResultReal(result, list->Size());
}

void ds_list_empty(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_List* list = ListArg(args, 0))
        SetResultReal(result, list->Size() == 0 ? 1.0 : 0.0);
}

void ds_list_add(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    // The row for this built-in takes a variable argument count, so the check is made here. With
    // only a handle, or nothing at all, there is no value to add and the no-such-structure text is
    // raised.
    if (argc < 2) {
        RaiseRuntimeError("%s", kNoSuchDs);
        return;
    }
    CDS_List* list = ListArg(args, 0);
    if (list == nullptr)
        return;
    // Values are appended in argument order, so ds_list_add(l, a, b) leaves b after a at the end.
    for (int i = 1; i < argc; ++i)
        list->Add(&args[i]);
}

void ds_list_insert(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_List* list = ListArg(args, 0))
        list->Insert(GetArgCount32(args, 1), &args[2]);
}

void ds_list_replace(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CDS_List* list = ListArg(args, 0);
    if (list == nullptr)
        return;
    // Unlike insert and delete, replace checks the bounds itself. With a list of three items,
    // positions 0 to 2 pass and position 3 raises the out-of-bounds error naming 3.
    const int32_t position = GetArgInt32(args, 1);
    if (position < 0 || position >= list->Size()) {
        RaiseRuntimeError("ds_list_replace :: Trying to access an out-of-bounds index [| %d]", position);
        return;
    }
    list->Replace(position, &args[2]);
}

void ds_list_delete(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_List* list = ListArg(args, 0))
        list->Delete(GetArgInt32(args, 1));
}

void ds_list_find_index(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_List* list = ListArg(args, 0))
        SetResultReal(result, list->FindIndex(&args[1]));
}

void ds_list_find_value(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    CDS_List* list = ListArg(args, 0);
    if (list == nullptr)
        return;
    // A position with no item gives undefined rather than an error.
    const RValue* item = list->GetItem(GetArgInt32(args, 1));
    if (item != nullptr)
        ResultUnmarked(result, *item);
    else
        SetResultUndefined(result);
}

// Tests the given mark bit on the stored kind word. The result is a bool, or undefined when the
// position holds no item.
void ListIsMarked(RValue& result, RValue* args, uint32_t mark)
{
    CDS_List* list = ListArg(args, 0);
    if (list == nullptr)
        return;
    const RValue* item = list->GetItem(GetArgInt32(args, 1));
    if (item != nullptr)
        SetResultBool(result, (item->kind & mark) != 0);
    else
        SetResultUndefined(result);
}

void ds_list_is_map(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    ListIsMarked(result, args, KIND_MARK_MAP);
}

void ds_list_is_list(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    ListIsMarked(result, args, KIND_MARK_LIST);
}

void ListMark(RValue& result, RValue* args, uint32_t mark)
{
    CDS_List* list = ListArg(args, 0);
    if (list == nullptr)
        return;
    // The result is set to -1 first, so a missing item leaves the script with -1.
    SetResultReal(result, -1.0);
    RValue* item = list->GetItem(GetArgInt32(args, 1));
    if (item == nullptr)
        return;
    // The mark is ORed into the stored item itself, so it stays for later reads. Marking the same
    // item as a list and then as a map leaves both bits set.
    item->kind |= mark;
    ResultUnmarked(result, *item);
}

void ds_list_mark_as_map(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    ListMark(result, args, KIND_MARK_MAP);
}

void ds_list_mark_as_list(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    ListMark(result, args, KIND_MARK_LIST);
}

void ds_list_sort(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_List* list = ListArg(args, 0))
        list->Sort(GetArgBool(args, 1));
}

void ds_list_shuffle(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_List* list = ListArg(args, 0))
        list->Shuffle();
}

void ds_list_write(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Write places the text form straight into result.
    if (CDS_List* list = ListArg(args, 0))
        list->Write(&result);
}

void ds_list_read(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    CDS_List* list = ListArg(args, 0);
    if (list == nullptr)
        return;
    const char* text = GetArgString(args, 1);
    // The optional third argument becomes the legacy flag through DsLegacyFlag, which is why the
    // row registers a variable count.
    list->Read(text, DsLegacyFlag(argc, args, 2));
}

// Position checks shared by the three set forms; false when nothing is to
// be done.
// The position is read whole (never wrapped to 32 bits), so one past the
// largest list is refused with the value the script gave.
bool SetPositionOk(int64_t position)
{
    // Worked bounds: 0 and 134217727 (0x07FFFFFF) pass, while -1 and 134217728 raise. The message
    // shows the 64-bit value exactly as the script gave it.
    if (position < 0) {
        RaiseRuntimeError("DS_LIST index is negative (%lld)\n", static_cast<long long>(position));
        return false;
    }
    if (position > kMaxListPosition) {
        RaiseRuntimeError("DS_LIST index is too large (%lld)\n", static_cast<long long>(position));
        return false;
    }
    return true;
}

void ds_list_set(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const int32_t handle = GetArgInt32(args, 0);
    CDS_List* list = DsListLookup(handle);
    if (list == nullptr)
        return;
    // Negative positions are caught here first with a console line and no runtime error. In this
    // built-in, SetPositionOk therefore only ever refuses positions that are too large.
    const int64_t position = GetArgCount(args, 1);
    if (position < 0) {
        g_pConsole->Output("LIST %d index is negative (%lld)\n", handle, static_cast<long long>(position));
        return;
    }
    if (SetPositionOk(position))
        list->Set(static_cast<int32_t>(position), &args[2], nullptr);
}

void ds_list_set_pre(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    CDS_List* list = ListArg(args, 0);
    if (list == nullptr)
        return;
    const int64_t position = GetArgCount(args, 1);
    // Unlike ds_list_set, a negative position here raises the runtime error from SetPositionOk.
    if (!SetPositionOk(position))
        return;
    list->Set(static_cast<int32_t>(position), &args[2], nullptr);
    // The result is the value just given, not what the list held before.
    ResultUnmarked(result, args[2]);
}

void ds_list_set_post(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    CDS_List* list = ListArg(args, 0);
    if (list == nullptr)
        return;
    const int64_t position = GetArgCount(args, 1);
    if (!SetPositionOk(position))
        return;
    RValue old;
    // old starts undefined, so if Set leaves it untouched the script gets undefined.
    SetUndefined(&old);
    list->Set(static_cast<int32_t>(position), &args[2], &old);
    // The result's previous content is released before old is moved into it. old is not released
    // afterwards, so result takes over whatever old holds.
    ReleaseValue(&result);
    result = old;
    // Only the bits under KIND_MASK are kept, so a list or map mark on the old value never reaches
    // the script.
    result.kind &= KIND_MASK;
}

// ---- maps ------------------------------------------------------------------------------------

void ds_map_create(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // A bucket count past the largest is taken as the largest, not wrapped.
    SetResultReal(result, DsMapCreate(argc > 0 ? GetArgCount32(args, 0) : 256));
}

void ds_map_destroy(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const int32_t handle = GetArgInt32(args, 0);
    // This is the same range-only check as ds_list_destroy, made under the lock against the map
    // table.
    DsLock lock;
    if (handle < 0 || handle >= DsTable(DS_KIND_MAP).count) {
        RaiseRuntimeError("%s", kNoSuchDs);
        return;
    }
    DsMap_DestroyHandle(handle);
}

void ds_map_clear(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    if (CDS_Map* map = MapArg(args, 0))
        map->Clear();
}

void ds_map_copy(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    CDS_Map* dest = MapArg(args, 0);
    if (dest == nullptr)
        return;
    CDS_Map* source = MapArg(args, 1);
    if (source == nullptr)
        return;
    dest->Copy(source);  // onto itself: nothing changes
}

void ds_map_size(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    if (CDS_Map* map = MapArg(args, 0))
        SetResultReal(result, map->Size());
}

void ds_map_empty(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    if (CDS_Map* map = MapArg(args, 0))
        SetResultReal(result, map->Empty() ? 1.0 : 0.0);
}

void ds_map_add(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    // Add's bool success becomes 1 or 0 for the script.
    if (CDS_Map* map = MapArg(args, 0))
        SetResultReal(result, map->Add(&args[1], &args[2]) ? 1.0 : 0.0);
}

void ds_map_set(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    if (CDS_Map* map = MapArg(args, 0))
        map->Set(&args[1], &args[2], nullptr);
}

void ds_map_set_pre(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    CDS_Map* map = MapArg(args, 0);
    if (map == nullptr)
        return;
    RValue given;
    // The given value is copied into given before Set runs, so the result holds its own copy
    // whatever Set does with args[2].
    CopyValue(&given, &args[2]);
    map->Set(&args[1], &args[2], nullptr);
    ReleaseValue(&result);
    // After the old result is released, given is moved into result without a further copy. Its
    // mark bits are then cleared, the same as in the post form.
    result = given;
    result.kind &= KIND_MASK;
}

void ds_map_set_post(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    CDS_Map* map = MapArg(args, 0);
    if (map == nullptr)
        return;
    RValue old;
    SetUndefined(&old);
    // old starts undefined, so if Set leaves it untouched the result is undefined. The move and
    // mask that follow match ds_list_set_post.
    map->Set(&args[1], &args[2], &old);
    ReleaseValue(&result);
    result = old;
    result.kind &= KIND_MASK;
}

// ds_map_add_list / ds_map_add_map: the handle must be an unmarked real.
void MapAddNested(RValue& result, RValue* args, int32_t kind)
{
    // The handle argument must have a kind word of exactly VALUE_REAL, so a real that already
    // carries a mark fails here. Its value must also name a live structure in the table of the
    // requested kind.
    DsLock lock;
    CDS_Map* map = MapArg(args, 0);
    if (map == nullptr)
        return;
    const RValue& handle = args[2];
    const bool isList = kind == DS_KIND_LIST;
    // The real is truncated to 64 bits and then cast to 32 bits for the lookup. For example, 3.7
    // looks up slot 3, while the stored value keeps 3.7.
    if (handle.kind != VALUE_REAL || DsTable(kind).Get(static_cast<int32_t>(TruncateToInt64(handle.val))) == nullptr) {
        RaiseRuntimeError(isList ? "Invalid list index for value" : "Invalid map index for value");
        return;
    }
    RValue stored;
    SetReal(&stored, handle.val);
    // The kind word is replaced by the mark alone, dropping whatever SetReal wrote, so the value
    // is stored with only the mark as its kind.
    stored.kind = isList ? KIND_MARK_LIST : KIND_MARK_MAP;
    SetResultReal(result, map->Add(&args[1], &stored) ? 1.0 : 0.0);
}

void ds_map_add_list(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    MapAddNested(result, args, DS_KIND_LIST);
}

void ds_map_add_map(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    MapAddNested(result, args, DS_KIND_MAP);
}

void ds_map_replace(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    if (CDS_Map* map = MapArg(args, 0))
        SetResultReal(result, map->Replace(&args[1], &args[2]) ? 1.0 : 0.0);
}

void MapReplaceNested(RValue& result, RValue* args, int32_t kind)
{
    DsLock lock;
    // Unlike the add form, the handle here is read with GetArgInt32, so no exact-kind check is
    // made on it.
    const int32_t target = GetArgInt32(args, 0);
    CDS_Map* map = DsMapLookup(target);
    if (map == nullptr)
        return;
    const int32_t handle = GetArgInt32(args, 2);
    const bool isList = kind == DS_KIND_LIST;
    // Only a map is refused as its own value. A list handle equal to the map's handle names a
    // structure in the other table and passes.
    if (!isList && handle == target) {
        RaiseRuntimeError("Unable to use same map for replace");
        return;
    }
    if (DsTable(kind).Get(handle) == nullptr) {
        RaiseRuntimeError(isList ? "Invalid list index for value" : "Invalid map index for value");
        return;
    }
    // This is a shallow copy of the argument. The top four bits of its kind word are cleared and
    // replaced by the mark, so an argument that already carries a mark ends up holding only the
    // new one.
    RValue stored = args[2];
    stored.kind = (stored.kind & ~0xF0000000u) | (isList ? KIND_MARK_LIST : KIND_MARK_MAP);
    // Replace's success becomes 1 or 0 for the script.
    SetResultReal(result, map->Replace(&args[1], &stored) ? 1.0 : 0.0);
}

void ds_map_replace_list(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    MapReplaceNested(result, args, DS_KIND_LIST);
}

void ds_map_replace_map(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    MapReplaceNested(result, args, DS_KIND_MAP);
}

void ds_map_delete(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    if (CDS_Map* map = MapArg(args, 0))
        map->Delete(&args[1]);
}

void ds_map_exists(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    // A key counts as present when Find returns a node.
    if (CDS_Map* map = MapArg(args, 0))
        SetResultReal(result, map->Find(&args[1]) != nullptr ? 1.0 : 0.0);
}

void MapToArray(RValue& result, CInstance* self, int argc, RValue* args, bool keys)
{
    DsLock lock;
    CDS_Map* map = MapArg(args, 0);
    if (map == nullptr)
        return;
    // The result is set to undefined before any check, so a wrong second argument leaves undefined
    // behind the raised error.
    SetResultUndefined(result);
    int32_t index = 0;
    if (argc > 1) {
        if (ValueKind(args[1]) != VALUE_ARRAY) {
            RaiseRuntimeError("expected array got %s\n", KindName(args[1]));
            return;
        }
        // The given array is copied into the result, and entries are added after its last element.
        // With an array of length 2 and a map of three entries, they land at 2, 3 and 4. A length
        // of -1 is taken as 0.
        CopyValue(&result, &args[1]);
        index = ArrayLengthOrMinusOne(&result);
        if (index < 0)
            index = 0;
    }
    // Entries follow the map's own FindFirst and Next order, so keys and values taken by two
    // separate calls line up as long as the map is unchanged between them.
    for (DsMapNode* n = map->FindFirst(); n != nullptr; n = map->Next(n))
        ArraySetElement(&result, keys ? &n->key : &n->value, AsObject(self), index++);
}

void ds_map_keys_to_array(RValue& result, CInstance* self, CInstance*, int argc, RValue* args)
{
    MapToArray(result, self, argc, args, true);
}

void ds_map_values_to_array(RValue& result, CInstance* self, CInstance*, int argc, RValue* args)
{
    MapToArray(result, self, argc, args, false);
}

void ds_map_find_value(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    CDS_Map* map = MapArg(args, 0);
    if (map == nullptr)
        return;
    // A missing key gives undefined rather than an error.
    const DsMapNode* node = map->Find(&args[1]);
    if (node != nullptr)
        ResultUnmarked(result, node->value);
    else
        SetResultUndefined(result);
}

// Works like ListIsMarked, but under the lock and testing the mark on the value stored under the
// key.
void MapIsMarked(RValue& result, RValue* args, uint32_t mark)
{
    DsLock lock;
    CDS_Map* map = MapArg(args, 0);
    if (map == nullptr)
        return;
    const DsMapNode* node = map->Find(&args[1]);
    if (node != nullptr)
        SetResultBool(result, (node->value.kind & mark) != 0);
    else
        SetResultUndefined(result);
}

void ds_map_is_map(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    MapIsMarked(result, args, KIND_MARK_MAP);
}

void ds_map_is_list(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    MapIsMarked(result, args, KIND_MARK_LIST);
}

// Returns the node's key through ResultUnmarked, or undefined when there is no node, which is how
// the script sees the end of a walk.
void ResultKey(RValue& result, const DsMapNode* node)
{
    if (node != nullptr)
        ResultUnmarked(result, node->key);
    else
        SetResultUndefined(result);
}

void ds_map_find_first(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    if (CDS_Map* map = MapArg(args, 0))
        ResultKey(result, map->FindFirst());
}

void ds_map_find_last(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    if (CDS_Map* map = MapArg(args, 0))
        ResultKey(result, map->FindLast());
}

void ds_map_find_next(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    // FindNext is given the key value the script holds rather than a node, so each step of a
    // script walk starts from that key.
    if (CDS_Map* map = MapArg(args, 0))
        ResultKey(result, map->FindNext(&args[1]));
}

void ds_map_find_previous(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    if (CDS_Map* map = MapArg(args, 0))
        ResultKey(result, map->FindPrevious(&args[1]));
}

void ds_map_write(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    // Write places the text into result while the lock is held.
    if (CDS_Map* map = MapArg(args, 0))
        map->Write(&result);
}

void ds_map_read(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    DsLock lock;
    CDS_Map* map = MapArg(args, 0);
    if (map == nullptr)
        return;
    // Unlike the list reader, no legacy flag is passed, and any extra arguments the row accepts
    // are not read.
    map->Read(GetArgString(args, 1));
}

void ds_exists(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    F_DsExists(result, self, other, argc, args);
}

// Each row holds a name, an entry point and the count given to RegisterBuiltin. The count is -1
// for rows whose functions read argc.
const BuiltinEntry kDsHeadRows[] = {
    {"ds_set_precision", Checked<ds_set_precision, 1>, 1},
    {"ds_exists", Checked<ds_exists, 2>, 2},
};

const BuiltinEntry kDsListRows[] = {
    {"ds_list_create", ds_list_create, 0},
    {"ds_list_destroy", Checked<ds_list_destroy, 1>, 1},
    {"ds_list_clear", Checked<ds_list_clear, 1>, 1},
    {"ds_list_copy", Checked<ds_list_copy, 2>, 2},
    {"ds_list_size", Checked<ds_list_size, 1>, 1},
    {"ds_list_empty", Checked<ds_list_empty, 1>, 1},
    {"ds_list_add", ds_list_add, -1},
    {"ds_list_insert", Checked<ds_list_insert, 3>, 3},
    {"ds_list_replace", Checked<ds_list_replace, 3>, 3},
    {"ds_list_delete", Checked<ds_list_delete, 2>, 2},
    {"ds_list_find_index", Checked<ds_list_find_index, 2>, 2},
    {"ds_list_find_value", Checked<ds_list_find_value, 2>, 2},
    {"ds_list_is_map", Checked<ds_list_is_map, 2>, 2},
    {"ds_list_is_list", Checked<ds_list_is_list, 2>, 2},
    {"ds_list_mark_as_map", Checked<ds_list_mark_as_map, 2>, 2},
    {"ds_list_mark_as_list", Checked<ds_list_mark_as_list, 2>, 2},
    {"ds_list_sort", Checked<ds_list_sort, 2>, 2},
    {"ds_list_shuffle", Checked<ds_list_shuffle, 1>, 1},
    {"ds_list_write", Checked<ds_list_write, 1>, 1},
    {"ds_list_read", Checked<ds_list_read, 2>, -1},
    {"ds_list_set", Checked<ds_list_set, 3>, 3},
    {"ds_list_set_pre", Checked<ds_list_set_pre, 3>, 3},
    {"ds_list_set_post", Checked<ds_list_set_post, 3>, 3},
};

// These rows work like the list rows. keys_to_array and values_to_array take a variable count so
// that their array argument is optional.
const BuiltinEntry kDsMapRows[] = {
    {"ds_map_create", ds_map_create, 0},
    {"ds_map_destroy", Checked<ds_map_destroy, 1>, 1},
    {"ds_map_clear", Checked<ds_map_clear, 1>, 1},
    {"ds_map_copy", Checked<ds_map_copy, 2>, 2},
    {"ds_map_size", Checked<ds_map_size, 1>, 1},
    {"ds_map_empty", Checked<ds_map_empty, 1>, 1},
    {"ds_map_add", Checked<ds_map_add, 3>, 3},
    {"ds_map_set", Checked<ds_map_set, 3>, 3},
    {"ds_map_set_pre", Checked<ds_map_set_pre, 3>, 3},
    {"ds_map_set_post", Checked<ds_map_set_post, 3>, 3},
    {"ds_map_add_list", Checked<ds_map_add_list, 3>, 3},
    {"ds_map_add_map", Checked<ds_map_add_map, 3>, 3},
    {"ds_map_replace", Checked<ds_map_replace, 3>, 3},
    {"ds_map_replace_list", Checked<ds_map_replace_list, 3>, 3},
    {"ds_map_replace_map", Checked<ds_map_replace_map, 3>, 3},
    {"ds_map_delete", Checked<ds_map_delete, 2>, 2},
    {"ds_map_exists", Checked<ds_map_exists, 2>, 2},
    {"ds_map_keys_to_array", Checked<ds_map_keys_to_array, 1>, -1},
    {"ds_map_values_to_array", Checked<ds_map_values_to_array, 1>, -1},
    {"ds_map_find_value", Checked<ds_map_find_value, 2>, 2},
    {"ds_map_is_map", Checked<ds_map_is_map, 2>, 2},
    {"ds_map_is_list", Checked<ds_map_is_list, 2>, 2},
    {"ds_map_find_first", Checked<ds_map_find_first, 1>, 1},
    {"ds_map_find_last", Checked<ds_map_find_last, 1>, 1},
    {"ds_map_find_next", Checked<ds_map_find_next, 2>, 2},
    {"ds_map_find_previous", Checked<ds_map_find_previous, 2>, 2},
    {"ds_map_write", Checked<ds_map_write, 1>, 1},
    {"ds_map_read", Checked<ds_map_read, 2>, -1},
};

} // namespace

int32_t DsListCreate()
{
    // The lock is held across Alloc and the store, so the new slot is filled before any other
    // holder of DsLock sees the table.
    DsLock lock;
    DsSlotTable& t = DsTable(DS_KIND_LIST);
    const int32_t handle = t.Alloc();
    // The table slot owns the new list until DsList_DestroyHandle, and the returned handle is its
    // index in the slot table.
    t.slots[handle] = new CDS_List();
    return handle;
}

int32_t DsMapCreate(int32_t buckets)
{
    DsLock lock;
    DsSlotTable& t = DsTable(DS_KIND_MAP);
    const int32_t handle = t.Alloc();
    // The bucket count is passed through unchanged; ds_map_create gives 256 when the script passes
    // none.
    t.slots[handle] = new CDS_Map(buckets);
    return handle;
}

namespace {

// Family by family: precision and ds_exists, stacks, queues, lists, maps
// with their device-bound files, priority queues, grids.
DsBuiltinRows DsFamilies(int index)
{
    // The order of the cases is the order of registration. The default of null rows is what ends
    // the walks in RegisterDsBuiltins and DsBuiltinCount.
    switch (index) {
    case 0: return DsRows(kDsHeadRows);
    case 1: return DsStackBuiltinRows();
    case 2: return DsQueueBuiltinRows();
    case 3: return DsRows(kDsListRows);
    case 4: return DsRows(kDsMapRows);
    case 5: return DsSecureBuiltinRows();
    case 6: return DsPriorityBuiltinRows();
    case 7: return DsGridBuiltinRows();
    default: return DsBuiltinRows{nullptr, 0};
    }
}

} // namespace

void RegisterDsBuiltins()
{
    // The first family with null rows ends the walk, so a family returning null rows before the
    // last would hide every family after it.
    for (int f = 0;; ++f) {
        const DsBuiltinRows family = DsFamilies(f);
        if (family.rows == nullptr)
            break;
        for (int i = 0; i < family.count; ++i)
            RegisterBuiltin(family.rows[i].name, family.rows[i].function, family.rows[i].argc);
    }
}

int DsBuiltinCount()
{
    int count = 0;
    // Walks DsFamilies exactly as RegisterDsBuiltins does, so the count matches what that function
    // registers.
    for (int f = 0;; ++f) {
        const DsBuiltinRows family = DsFamilies(f);
        if (family.rows == nullptr)
            return count;
        count += family.count;
    }
}
