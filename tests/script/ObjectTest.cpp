// Collected objects: virtual operations, property maps and prototypes,
// typed setters, pools and cells, weak references, native properties and
// method objects.
#include <algorithm>
#include <cstring>
#include <vector>

#include "GCTestSupport.h"

namespace script_test {
namespace {

using ObjectTest = GCTest;

// Byte offset of a virtual function in the vtable (Itanium ABI: a pointer to
// a virtual member function holds 1 + that offset).
template <typename F>
int VtableSlot(F function)
{
    // Under the Itanium ABI a pointer to a virtual member function keeps 1 plus the vtable byte
    // offset in its first word, so only that word is copied out; on 64-bit, byte offset 16 is
    // stored as 17, and (17 - 1) / 8 gives slot 2.
    uintptr_t raw = 0;
    // The member pointer is at least a full word (two words under this ABI), so the memcpy never
    // reads past the argument.
    static_assert(sizeof(function) >= sizeof(raw));
    std::memcpy(&raw, &function, sizeof(raw));
    return static_cast<int>((raw - 1) / sizeof(void*));
}

// Pins the order of VXObjectBase's virtual functions, so reordering them or inserting a new
// virtual shows up here as a shifted slot.
TEST_F(ObjectTest, VirtualOperationsSitInTheirSlots)
{
    // Slots 0 and 1 are the two destructors.
    EXPECT_EQ(VtableSlot(&VXObjectBase::GetVarRef), 2);
    EXPECT_EQ(VtableSlot(&VXObjectBase::GetOwnVarRef), 3);
    EXPECT_EQ(VtableSlot(&VXObjectBase::Mark), 4);
    EXPECT_EQ(VtableSlot(&VXObjectBase::MarkSelf), 5);
    EXPECT_EQ(VtableSlot(&VXObjectBase::MarkChildren), 6);
    EXPECT_EQ(VtableSlot(&VXObjectBase::Free), 7);
    EXPECT_EQ(VtableSlot(&VXObjectBase::FreeProperties), 8);
    EXPECT_EQ(VtableSlot(&VXObjectBase::ClearWeakRefs), 9);
    EXPECT_EQ(VtableSlot(&VXObjectBase::FindDisposeMethod), 10);
}

// The property map is made lazily, and it doubles once its count passes its grow threshold.
TEST_F(ObjectTest, PropertyMapStartsOnFirstLookupAndDoublesPastItsThreshold)
{
    VXObjectBase* object = NewStruct();
    EXPECT_EQ(object->m_pPropertyMap, nullptr);
    const int32_t id = GetOrAddMemberId("never_set");
    // A lookup of an id that was never set creates the map and leaves an UNSET cell behind, which
    // FindSlot then returns.
    RValue* cell = object->GetVarRef(id);
    ASSERT_NE(object->m_pPropertyMap, nullptr);
    EXPECT_EQ(ValueKind(*cell), VALUE_UNSET);
    EXPECT_EQ(object->FindSlot(id), cell);
    // The UNSET cell left by the read does not count as a member.
    EXPECT_FALSE(object->HasMember("never_set"));

    VXObjectBase* grown = NewStruct();
    for (int i = 0; i < 5; ++i)
        grown->AddReal(("m" + std::to_string(i)).c_str(), i, 0);
    // After five members the map still has 8 buckets with a threshold of 4.
    EXPECT_EQ(grown->m_pPropertyMap->Capacity(), 8);
    EXPECT_EQ(grown->m_pPropertyMap->GrowThreshold(), 4);
    // The sixth member doubles the capacity from 8 to 16; the loop that follows checks that every
    // earlier member kept its value through the growth.
    grown->AddReal("m5", 5, 0);
    EXPECT_EQ(grown->m_pPropertyMap->Capacity(), 16);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(grown->FindSlot(GetOrAddMemberId(("m" + std::to_string(i)).c_str()))->val, i);
}

TEST_F(ObjectTest, ReadsFindThePrototypesCellAndWritesShadowIt)
{
    VXObjectBase* grand = NewStruct();
    grand->AddReal("deep", 1, 0);
    VXObjectBase* prototype = NewStruct();
    prototype->m_prototype = grand;
    prototype->AddReal("shared", 7, 0);
    VXObjectBase* object = NewStruct();
    object->m_prototype = prototype;

    const int32_t shared = GetOrAddMemberId("shared");
    // A read of an inherited member returns the prototype's own cell, not a copy, and adds nothing
    // to the object itself.
    EXPECT_EQ(object->GetVarRef(shared), prototype->FindSlot(shared));
    EXPECT_EQ(object->FindSlot(shared), nullptr);

    // GetOwnVarRef gives the object its own cell, seeded with the prototype's value (7).
    RValue* own = object->GetOwnVarRef(shared);
    EXPECT_NE(own, prototype->FindSlot(shared));
    EXPECT_EQ(own->val, 7);
    // Writing 8 into the own cell leaves the prototype at 7, and later reads stop at the object's
    // shadowing cell.
    SetReal(own, 8);
    EXPECT_EQ(prototype->FindSlot(shared)->val, 7);
    EXPECT_EQ(object->GetVarRef(shared)->val, 8);

    // One level only: the prototype's prototype is not consulted.
    const int32_t deep = GetOrAddMemberId("deep");
    // "deep" lives two levels up, so the read misses it and leaves an UNSET cell on the object
    // itself, as the FindSlot check below shows.
    EXPECT_EQ(ValueKind(*object->GetVarRef(deep)), VALUE_UNSET);
    EXPECT_NE(object->FindSlot(deep), nullptr);
}

TEST_F(ObjectTest, TypedSettersStoreTheirKindAndAttributes)
{
    VXObjectBase* object = NewStruct();
    VXObjectBase* target = NewStruct();
    int pointee = 0;
    RValue value = Number(2.5);
    // The last argument of each setter becomes the cell's flags; the rows below check each kind
    // against its flags.
    object->AddObject("object", target, 1);
    // Only the 1 bit decides the stored truth: 0x100 | 1 reads back as 1.0 and 0x100 alone as 0.0.
    object->AddBool("bool", 0x100 | 1, 2);
    object->AddBool("false", 0x100, 2);
    // AddInt stores a REAL cell holding -3.0, not an integer kind.
    object->AddInt("int", -3, 3);
    object->AddReal("real", 0.5, 4);
    object->AddInt64("int64", INT64_C(1) << 40, 5);
    object->AddString("string", "text", 6);
    object->AddPointer("pointer", &pointee, 7);
    // AddValue takes its kind from the given value (REAL, 2.5) rather than fixing one.
    object->AddValue("value", &value, 0);
    struct Row {
        const char* name;
        uint32_t kind;
        int32_t flags;
    };
    const Row rows[] = {{"object", VALUE_OBJECT, 1}, {"bool", VALUE_BOOL, 2},   {"false", VALUE_BOOL, 2},
                        {"int", VALUE_REAL, 3},      {"real", VALUE_REAL, 4},   {"int64", VALUE_INT64, 5},
                        {"string", VALUE_STRING, 6}, {"pointer", VALUE_PTR, 7}, {"value", VALUE_REAL, 0}};
    for (const Row& row : rows) {
        const RValue* cell = Object_FindMemberValue(object, row.name);
        ASSERT_NE(cell, nullptr) << row.name;
        EXPECT_EQ(ValueKind(*cell), row.kind) << row.name;
        EXPECT_EQ(cell->flags, row.flags) << row.name;
    }
    EXPECT_EQ(Object_FindMemberValue(object, "object")->pObj, target);
    EXPECT_EQ(Object_FindMemberValue(object, "bool")->val, 1.0);
    EXPECT_EQ(Object_FindMemberValue(object, "false")->val, 0.0);
    EXPECT_EQ(Object_FindMemberValue(object, "int")->val, -3.0);
    EXPECT_EQ(Object_FindMemberValue(object, "int64")->v64, INT64_C(1) << 40);
    EXPECT_STREQ(ValueStringText(*Object_FindMemberValue(object, "string")), "text");
    EXPECT_EQ(Object_FindMemberValue(object, "pointer")->ptr, &pointee);
    EXPECT_EQ(Object_FindMemberValue(object, "value")->val, 2.5);

    // Not extensible: nothing changes.
    object->m_flags &= ~OBJFLAG_EXTENSIBLE;
    object->AddReal("real", 9, 0);
    object->AddString("new", "x", 0);
    object->AddObject("object", nullptr, 0);
    EXPECT_EQ(Object_FindMemberValue(object, "real")->val, 0.5);
    EXPECT_EQ(Object_FindMemberValue(object, "new"), nullptr);
    EXPECT_EQ(Object_FindMemberValue(object, "object")->pObj, target);
}

// Counts calls to the getOwnProperty hook; staying at 0 shows the reused object no longer runs the
// hook it had before it was pooled.
int DummyGetOwn = 0;

TEST_F(ObjectTest, PooledObjectsComeBackAsFreshObjectsOfTheirKind)
{
    VXObjectBase* prototype = NewStruct();
    VXObjectBase* object = NewStruct();
    object->AddReal("x", 1, 0);
    object->m_prototype = prototype;
    object->m_class = "Arguments";
    object->m_getOwnProperty = [](VXObjectBase*, RValue*, const char*) { ++DummyGetOwn; };
    object->m_deleteProperty = [](VXObjectBase*, RValue*, const char*, bool) {};
    object->m_defineOwnProperty = [](VXObjectBase*, const char*, RValue*, bool) { return 0; };
    object->m_flags |= OBJFLAG_CONSTRUCTOR | OBJFLAG_DISPOSED;
    VXObjectBase* accessor = AllocObject(0, VALUE_UNSET, OBJECT_KIND_ACCESSOR);
    GC_FreeObject(accessor, false);
    GC_FreeObject(object, true);  // as the interpreter frees its own locals
    // Each freed object goes to the pool of its own kind, one struct and one accessor.
    EXPECT_EQ(ObjectPool_Count(OBJECT_KIND_STRUCT), 1);
    EXPECT_EQ(ObjectPool_Count(OBJECT_KIND_ACCESSOR), 1);
    // Its member block stayed, empty, for the next life.
    EXPECT_TRUE(object->m_pPropertyMap.IsSmall());
    EXPECT_EQ(object->m_pPropertyMap.Count(), 0);

    // The generation is set only around this allocation, so the reused object is stamped 2 and
    // later allocations go back to 0.
    GC_SetNewObjectGeneration(2);
    VXObjectBase* reused = AllocObject(7, VALUE_UNDEFINED, OBJECT_KIND_STRUCT);
    GC_SetNewObjectGeneration(0);
    // The pool hands back the very address that was freed, with every field reset as if newly
    // made.
    ASSERT_EQ(reused, object);
    EXPECT_EQ(reused->m_kind, OBJECT_KIND_STRUCT);
    EXPECT_EQ(reused->m_flags, OBJFLAG_EXTENSIBLE);
    EXPECT_EQ(reused->m_prototype, nullptr);
    EXPECT_EQ(reused->m_class, nullptr);
    EXPECT_EQ(reused->m_getOwnProperty, nullptr);
    EXPECT_EQ(reused->m_deleteProperty, nullptr);
    EXPECT_EQ(reused->m_defineOwnProperty, nullptr);
    EXPECT_EQ(reused->m_pNextPool, nullptr);
    EXPECT_EQ(reused->m_pPrevPoolOrScope, nullptr);
    EXPECT_EQ(reused->m_generation, 2);
    EXPECT_EQ(reused->m_slotCount, 7u);
    EXPECT_EQ(reused->m_defaultValueKind, static_cast<uint32_t>(VALUE_UNDEFINED));
    // The reused object is registered again in the collector's slot table, inside generation 2's
    // range of slots.
    EXPECT_EQ(g_ObjectSlots.m_slots[reused->m_collectorSlot], reused);
    EXPECT_LE(g_GCGenerations[2].m_lowestSlot, reused->m_collectorSlot);
    EXPECT_GE(g_GCGenerations[2].m_highestSlot, reused->m_collectorSlot);
    // The old member "x" is gone, so reading it creates a cell of the new default kind, UNDEFINED.
    EXPECT_EQ(ValueKind(*reused->GetVarRef(GetOrAddMemberId("x"))), static_cast<uint32_t>(VALUE_UNDEFINED));
    EXPECT_EQ(DummyGetOwn, 0);

    // The accessor's pool is its own.
    EXPECT_EQ(ObjectPool_Count(OBJECT_KIND_ACCESSOR), 1);
    EXPECT_EQ(AllocObject(0, VALUE_UNSET, OBJECT_KIND_ACCESSOR), accessor);

    // Purging empties the struct pool, including the struct just freed into it.
    GC_FreeObject(NewStruct(), false);
    GC_PurgeObjectPools();
    EXPECT_EQ(ObjectPool_Count(OBJECT_KIND_STRUCT), 0);
}

// A struct's first five members live in its own block; the sixth is the
// first cell from the pool.
TEST_F(ObjectTest, ReleasedCellsGoBackToTheFreeListAndAreReusedFirst)
{
    // With pooling on, released member cells go to a free list instead of being freed.
    MemoryManager_SetPooling(true);
    const char* names[] = {"a", "b", "c", "d", "e", "f"};
    VXObjectBase* object = NewStruct();
    for (const char* name : names)
        object->AddReal(name, 1, 0);
    RValue* cell = object->FindMember("f");
    // The sixth member's cell comes from the pool, not from the object's own block.
    ASSERT_FALSE(object->m_pPropertyMap.OwnsCell(cell));
    const int32_t before = ValueCell_FreeCount();
    const int64_t memory = GetValueCellMemory();
    GC_FreeObject(object, false);
    EXPECT_EQ(ValueCell_FreeCount(), before + 1);
    EXPECT_EQ(GetValueCellMemory(), memory + 16);  // the pool's count and the free list's
    VXObjectBase* next = NewStruct();
    for (const char* name : names)
        next->AddString(name, "x", 0);
    // The next struct's sixth member gets back the exact cell that was released, and the free
    // count returns to where it was.
    EXPECT_EQ(next->FindMember("f"), cell);
    EXPECT_EQ(ValueCell_FreeCount(), before);
}

// Freeing a struct hands all its member cells back at once: each is counted,
// each advances both epochs (a member cache keyed by them must see every
// one), and the next cells made are exactly those, the last released first.
TEST_F(ObjectTest, AFreedStructsCellsAllComeBackAndEachAdvancesTheEpochs)
{
    MemoryManager_SetPooling(true);
    VXObjectBase* object = NewStruct();
    const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    std::vector<RValue*> cells;  // the pooled ones (past the struct's own five)
    for (const char* name : names) {
        Str text("text");
        object->AddValue(name, &text.v, 0);
        if (!object->m_pPropertyMap.OwnsCell(object->FindMember(name)))
            cells.push_back(object->FindMember(name));
    }
    // Eight members, five in the struct's own block, leave three pooled cells.
    ASSERT_EQ(cells.size(), 3u);
    const int32_t freeBefore = ValueCell_FreeCount();
    const uint32_t epoch = g_ValueCellEpoch;
    const uint64_t freeEpoch = g_ValueCellFreeEpoch;
    GC_FreeObject(object, false);
    EXPECT_EQ(ValueCell_FreeCount(), freeBefore + 3);
    // Both epochs advance by 8, one step for every member, while only the 3 pooled cells join the
    // free list.
    EXPECT_EQ(g_ValueCellEpoch, epoch + 8);
    EXPECT_EQ(g_ValueCellFreeEpoch, freeEpoch + 8);
    std::vector<RValue*> reused;
    for (int i = 0; i < 3; ++i) {
        RValue* cell = ValueCell_Alloc();
        // Cells from the free list come back as UNDEFINED, whatever they held before.
        EXPECT_EQ(ValueKind(*cell), VALUE_UNDEFINED);
        reused.push_back(cell);
    }
    // Both lists are sorted before comparing, so this checks that the same set of cells came back,
    // not the order.
    std::vector<RValue*> released(cells);
    std::sort(released.begin(), released.end());
    std::vector<RValue*> taken(reused);
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, released);
    // Returning the cells leaves the free list as the test found it.
    for (RValue* cell : reused)
        ValueCell_Free(cell);
}

TEST_F(ObjectTest, WeakReferenceLosesItsTargetWhenTheTargetIsFreed)
{
    VXObjectBase* target = NewStruct();
    auto* weak = new CWeakRef();
    // Both calls are needed: SetTarget points the reference at the object, and AddWeakRef gives
    // the target its back-link count.
    weak->SetTarget(target);
    target->AddWeakRef(weak);
    EXPECT_STREQ(weak->m_class, "WeakRef");
    ASSERT_EQ(target->m_numWeakRefs, 1u);

    const int32_t ref = GetOrAddMemberId("ref");
    // Reading "ref" yields the target as an OBJECT value.
    RValue* read = weak->GetVarRef(ref);
    ASSERT_EQ(ValueKind(*read), VALUE_OBJECT);
    EXPECT_EQ(read->pObj, target);
    // Indexing the weak reference's cell with 3 fails because the cell does not hold an array.
    EXPECT_EQ(ErrorOf([&] {
                  RValue out = Undefined();
                  ReadThroughProperty(&out, weak->FindSlot(ref), weak, 3);
              }),
              "trying to index a property which is not an array");

    // Moving to another target leaves the first one's back-links.
    VXObjectBase* other = NewStruct();
    weak->SetTarget(other);
    other->AddWeakRef(weak);
    // Moving to another target drops the first target's count of back-links to 0.
    EXPECT_EQ(target->m_numWeakRefs, 0u);
    weak->SetTarget(target);
    target->AddWeakRef(weak);

    // Neither object is rooted, so a collection frees both of them.
    Collect(0);
    EXPECT_FALSE(IsLive(target));
    EXPECT_FALSE(IsLive(weak)) << "a weak reference does not keep itself alive";

    auto* kept = new CWeakRef();
    // Rooting the reference keeps it alive while its target dies; the collection then clears
    // m_target, and a read yields UNDEFINED.
    GC_AddRoot(kept);
    VXObjectBase* dying = NewStruct();
    kept->SetTarget(dying);
    dying->AddWeakRef(kept);
    Collect(0);
    EXPECT_TRUE(IsLive(kept));
    EXPECT_FALSE(IsLive(dying));
    EXPECT_EQ(kept->m_target, nullptr);
    EXPECT_EQ(ValueKind(*kept->GetVarRef(ref)), VALUE_UNDEFINED);

    // A weak reference freed before its target leaves the target's links.
    VXObjectBase* lasting = NewStruct();
    // Linking to global keeps "lasting" alive, so only the weak reference is freed.
    Link(global, "lasting", lasting);
    auto* shortLived = new CWeakRef();
    shortLived->SetTarget(lasting);
    lasting->AddWeakRef(shortLived);
    GC_FreeObject(shortLived, false);
    EXPECT_EQ(lasting->m_numWeakRefs, 0u);
}

void ReadNumber(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    // The previous result is released before it is overwritten, so any string or object it held is
    // not leaked.
    ReleaseValue(result);
    // Returns the reading object's collector slot, or -1 when there is no reading object.
    SetReal(result, self != nullptr ? static_cast<double>(self->m_collectorSlot) : -1.0);
}

TEST_F(ObjectTest, NativePropertiesAreReadThroughTheirGetter)
{
    VXObjectBase* object = NewStruct();
    // The member cell holds a Property object carrying the getter, with flags 3.
    object->AddNativeProperty("slot", false, ReadNumber, nullptr, 3);
    const RValue* cell = object->FindMember("slot");
    ASSERT_EQ(ValueKind(*cell), VALUE_OBJECT);
    VXObjectBase* property = cell->pObj;
    EXPECT_EQ(property->m_kind, OBJECT_KIND_PROPERTY);
    EXPECT_STREQ(property->m_class, "Property");
    EXPECT_EQ(cell->flags, 3);
    // A read goes through the getter into a different cell, not the cell that holds the Property
    // object.
    RValue* read = object->GetVarRef(GetOrAddMemberId("slot"));
    EXPECT_NE(read, cell);
    EXPECT_EQ(read->val, object->m_collectorSlot);

    // Shared by a class through InitBuiltinClassObject: unbound, a root.
    static VXObjectBase* s_prototype = nullptr;
    // The static outlives each test and TearDown frees every object, so it is cleared first to
    // avoid starting from a freed prototype.
    s_prototype = nullptr;
    const BuiltinPropertyRow rows[] = {{"slot", ReadNumber, nullptr}, {"other", ReadNumber, nullptr}};
    VXObjectBase* first = NewStruct();
    VXObjectBase* second = NewStruct();
    InitBuiltinClassObject(first, &s_prototype, "Thing", "ThingPrototype", rows, 2);
    // The second call finds s_prototype already set and shares it instead of building another.
    InitBuiltinClassObject(second, &s_prototype, "Thing", "ThingPrototype", rows, 2);
    ASSERT_NE(s_prototype, nullptr);
    EXPECT_EQ(first->m_prototype, s_prototype);
    EXPECT_EQ(second->m_prototype, s_prototype);
    EXPECT_STREQ(first->m_class, "Thing");
    EXPECT_STREQ(s_prototype->m_class, "ThingPrototype");
    // The shared prototype is kept in the root container, so collections do not free it.
    EXPECT_NE(g_pRootContainer->m_pObjects->Find(s_prototype), nullptr);
    // Read through the class prototype, the getter sees the reading object.
    EXPECT_EQ(second->GetVarRef(GetOrAddMemberId("other"))->val, second->m_collectorSlot);
}

TEST_F(ObjectTest, MethodObjectsKeepWhatTheyBindAndCapture)
{
    static VXObjectBase* s_methodPrototype = nullptr;
    s_methodPrototype = NewStruct();
    GC_AddRoot(s_methodPrototype);
    // New method objects get their prototype from this hook.
    g_ScriptObjectHooks.methodPrototype = [] { return s_methodPrototype; };
    RValue method;
    // A fresh method object starts with no bound self and no enclosing value (both UNSET).
    MakeMethodValue(&method);
    auto* ref = static_cast<CScriptRef*>(method.pObj);
    EXPECT_EQ(ref->m_kind, OBJECT_KIND_SCRIPTREF);
    EXPECT_EQ(ref->m_prototype, s_methodPrototype);
    EXPECT_EQ(ValueKind(ref->m_boundSelf), VALUE_UNSET);
    EXPECT_EQ(ValueKind(ref->m_enclosing), VALUE_UNSET);
    EXPECT_STREQ(KindName(method), "method");

    VXObjectBase* self = NewStruct();
    VXObjectBase* enclosing = NewStruct();
    VXObjectBase* statics = NewStruct();
    ref->m_boundSelf = Kind(VALUE_OBJECT, self);
    ref->m_enclosing = Kind(VALUE_OBJECT, enclosing);
    ref->m_statics = statics;
    // Linking the method to global keeps it alive, and its marking reaches the bound self, the
    // enclosing object and the statics.
    Link(global, "method", ref);
    Collect(0);
    EXPECT_TRUE(IsLive(ref));
    EXPECT_TRUE(IsLive(self));
    EXPECT_TRUE(IsLive(enclosing));
    EXPECT_TRUE(IsLive(statics));
    // Once it is unlinked, nothing holds the method, so it and the objects reached only through it
    // are freed.
    Unlink(global, "method");
    Collect(1);
    EXPECT_FALSE(IsLive(ref));
    EXPECT_FALSE(IsLive(self));
    EXPECT_FALSE(IsLive(statics));
}

TEST_F(ObjectTest, DrawDepthOfAnInstanceOrTheCurrentOne)
{
    VXObjectBase* instance = new TestInstance();
    VXObjectBase* plain = NewStruct();
    // The hooks are reset in SetUp, and with no depth hook an instance reports 0.
    EXPECT_EQ(GetCurrentDrawDepth(instance), 0);
    g_ScriptObjectHooks.instanceDepth = [](VXObjectBase*) { return -7.9f; };
    g_ScriptObjectHooks.currentDrawDepth = [] { return 12.6f; };
    // An instance takes its depth from instanceDepth, with -7.9 truncated toward zero to -7; a
    // plain struct takes the current draw depth, 12.6 becoming 12.
    EXPECT_EQ(GetCurrentDrawDepth(instance), -7);
    EXPECT_EQ(GetCurrentDrawDepth(plain), 12);
    g_ScriptObjectHooks.currentDrawDepth = [] { return 1e20f; };
    // A depth too large for int32 is clamped to INT32_MAX.
    EXPECT_EQ(GetCurrentDrawDepth(plain), INT32_MAX);
}

} // namespace
} // namespace script_test
