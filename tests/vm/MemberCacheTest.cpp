// Member reads and writes find their cells through a cache kept per
// instruction, and plain element reads and writes of arrays run in place.
// Neither may ever use a cell or an element that is no longer the one the
// instruction names: an object freed by a collection and made again at the
// same address, a member removed and its cell handed to another struct, a
// struct whose member table grows, an array replaced, shrunk or grown
// between two turns of a loop, and an array shared with another owner
// (copied on write). Each case runs through the real variable instructions,
// in both modes of the run loop.
#include <cstring>

#include "script/Code_Array.h"
#include "foundation/MemoryManager.h"
#include "script/Code_GC.h"
#include "script/Code_GCThread.h"
#include "script/Code_ObjectSlots.h"
#include "vm/Code_Function.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableAccess.h"
#include "vm/VM_MemberCache.h"
#include "vm/VMTestSupport.h"

namespace vm_test {
namespace {

// Locals: i, s, a. Members: x, arr, alt, inner, y, m.
constexpr int32_t kX = 100010;
constexpr int32_t kArr = 100011;
constexpr int32_t kAlt = 100012;
constexpr int32_t kInner = 100013;
constexpr int32_t kY = 100014;
constexpr int32_t kM = 100015;

class MemberCacheTest : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        g_VMHooks.pushVariable = nullptr;  // the real variable push
        g_VMHooks.breakOperation = nullptr;
        Variable_InitTables(0, 64, 0);
        savedLocalSlots_ = g_VariLocalSlotCount;
        g_VariLocalSlotCount = 8;
        poolingWas_ = MemoryManager_PoolingEnabled();
        GC_SetEnabled(true);
        GC_SetThreadRequested(false);
        GC_CreateGlobalObjects(0);
        GC_EndLoading();
        self_ = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        GC_AddRoot(self_);
        Target() = self_;
        static const int32_t change = RegisterBuiltin("kiln_test_cache_change", Change, 0);
        static const int32_t shrink = RegisterBuiltin("kiln_test_cache_shrink", Shrink, 0);
        static const int32_t disown = RegisterBuiltin("kiln_test_cache_disown", Disown, 0);
        static const int32_t freeze = RegisterBuiltin("kiln_test_cache_freeze", Freeze, 0);
        change_ = change;
        shrink_ = shrink;
        disown_ = disown;
        freeze_ = freeze;
    }
    void TearDown() override
    {
        g_CurrentArrayOwner = 0;
        GC_StopThread();
        MemoryManager_SetPooling(poolingWas_);
        g_VMFastOps = getenv("KILN_VM_FAST_OFF") == nullptr;
        GC_ReleaseGlobalRoots();
        GC_CollectAll();
        GC_ResetGenerations();
        GC_PurgeObjectPools();
        GC_SetThreadRequested(true);
        GC_SetNewObjectGeneration(0);
        g_VariLocalSlotCount = savedLocalSlots_;
        Variable_FreeTables();
        VMTest::TearDown();
    }

    static VXObjectBase*& Target()
    {
        static VXObjectBase* target = nullptr;
        return target;
    }
    static void SetMember(VXObjectBase* object, int32_t id, const RValue& v)
    {
        ASSERT_TRUE(Variable_SetValue(object, id, ARRAY_INDEX_WHOLE, &v));
    }
    static void SetArray(VXObjectBase* object, int32_t id, std::initializer_list<double> items,
                         int32_t capacity = 0)
    {
        // The block is made capacity long, then the length set (a length
        // of at least a quarter keeps the block).
        RefDynamicArrayOfRValue* array = CreateArray();
        const auto n = int32_t(items.size());
        Array_SetLength(array, capacity > n ? capacity : n);
        Array_SetLength(array, n);
        int32_t k = 0;
        for (double d : items)
            array->m_items[k++] = Number(d);
        // The spare room holds whatever the block held (growth leaves it
        // uncleared): here the number 55, which no write may let through.
        for (int32_t spare = n; spare < array->m_capacity; ++spare)
            array->m_items[spare] = Number(55);
        RValue value = Kind(VALUE_ARRAY, array);
        SetMember(object, id, value);
        ReleaseValue(&value);
    }
    static double Member(VXObjectBase* object, int32_t id)
    {
        RValue* cell = object->FindSlot(id);
        return cell != nullptr ? ValueToReal(*cell) : -1;
    }

    // The target's member x leaves its map and its cell is given back (to
    // the pool, or to the struct's own block, where the next member takes
    // it); a new struct takes a cell for its member y (99); the target's
    // member table grows by 64 members; x comes back as 100.
    static void Change(RValue& result, CInstance*, CInstance*, int, RValue*)
    {
        VXObjectBase* target = Target();
        Object_RemoveMember(target, kX);
        VXObjectBase* other = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        GC_AddRoot(other);
        *other->FindOrAllocSlot(kY) = Number(99);
        for (int32_t k = 0; k < 64; ++k)
            *target->FindOrAllocSlot(100100 + k) = Number(k);
        *target->FindOrAllocSlot(kX) = Number(100);
        result = Number(0);
    }
    // The target's array member arr drops to two elements.
    static void Shrink(RValue& result, CInstance*, CInstance*, int, RValue*)
    {
        RValue* cell = Target()->FindSlot(kArr);
        if (cell != nullptr && ValueKind(*cell) == VALUE_ARRAY)
            Array_SetLength(cell->pArray, 2);
        result = Number(0);
    }

    // The target's array member arr passes to another owner (7777), so that
    // a holder other than arr writes to a copy.
    static void Disown(RValue& result, CInstance*, CInstance*, int, RValue*)
    {
        RValue* cell = Target()->FindSlot(kArr);
        if (cell != nullptr && ValueKind(*cell) == VALUE_ARRAY)
            cell->pArray->m_owner = 7777;
        result = Number(0);
    }
    // The target's array member arr becomes immutable.
    static void Freeze(RValue& result, CInstance*, CInstance*, int, RValue*)
    {
        RValue* cell = Target()->FindSlot(kArr);
        if (cell != nullptr && ValueKind(*cell) == VALUE_ARRAY)
            cell->pArray->m_flags |= ARRAY_FLAG_IMMUTABLE;
        result = Number(0);
    }

    std::string Prog(std::string text) const
    {
        const std::pair<const char*, int32_t> names[] = {
            {"%CHANGE%", change_}, {"%SHRINK%", shrink_}, {"%DISOWN%", disown_}, {"%FREEZE%", freeze_}};
        for (const auto& [name, index] : names)
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
                text.replace(at, strlen(name), std::to_string(index));
        return text;
    }

    // Runs the program with self and other the fixture's struct: its result
    // as text ("<error> message" when it raised).
    std::string RunText(const std::string& program)
    {
        CCode* code = Load({EntryDef{"ksl_Script_cache", Prog(program), 8, 0}})[0];
        std::string text;
        const std::string error = Error([&] {
            RValue r;
            SetUndefined(&r);
            ExecuteCode(code, self_, self_, &r, nullptr, 0, nullptr);
            text = ValueKind(r) == VALUE_STRING ? ValueStringText(r) : std::to_string(ValueToReal(r));
            ReleaseValue(&r);
        });
        return error == "<no error>" ? text : "<error> " + error;
    }

    VXObjectBase* self_ = nullptr;
    uint32_t savedLocalSlots_ = 0;
    bool poolingWas_ = false;
    void ReuseTheAddress(bool wrapAround);
    // Freed cells handed out again and collections on the collector's
    // thread, as in the runner.
    static void StartCollectorThread()
    {
        MemoryManager_SetPooling(true);
        g_GCThreadHooks.framesPerSecond = [] { return 1000.0; };
        GC_SetThreadRequested(true);
        GC_StartThread();
    }
    static void CollectOnThread()
    {
        GC_Collect(0);
        GC_WaitForThread();
        GC_ProcessDecrefList();
    }
    int32_t change_ = -1;
    int32_t shrink_ = -1;
    int32_t disown_ = -1;
    int32_t freeze_ = -1;
};

// s = 0; i = 0; while (i < 4) { if (i == 2) CHANGE; s += READ; i += 1 }
// return s, and x = x + 1 the same way: READ and the write name x of self,
// other, a struct on the stack (self.inner) and the global struct.
TEST_F(MemberCacheTest, ReadsAndWritesFollowAMemberWhoseCellWasReplaced)
{
    const std::string head = "push.i 0\nconv.i.v\npop.v.v local $#100001$\npush.i 0\nconv.i.v\npop.v.v local $#100000$\n"
                             "loop:\npush.l.v local $#100000$\npush.i 4\nset.i.v lt\nbf end\n"
                             "push.l.v local $#100000$\npush.i 2\nset.i.v eq\nbf body\ncall.i %CHANGE% 0\npopz.v\n"
                             "body:\n";
    const std::string tail = "push.l.v local $#100000$\npush.i 1\nadd.i.v\npop.v.v local $#100000$\nb loop\n"
                             "end:\npush.l.v local $#100001$\nret.v\n";
    const std::string sum = "push.l.v local $#100001$\n%READ%\nadd.v.v\npop.v.v local $#100001$\n";
    const std::string bump = "%READ%\npush.i 1\nadd.i.v\n%WRITE%\n";
    struct Form {
        const char* name;
        const char* read;
        const char* write;
    };
    const Form forms[] = {
        {"self", "push.v self $#100010$", "pop.v.v self $#100010$"},
        {"other", "push.v other $#100010$", "pop.v.v other $#100010$"},
        {"stack", "push.v self $#100013$\npush.v -9 $#100010$", "push.v self $#100013$\npop.v.v -9 $#100010$"},
        {"global", "push.v global $#100010$", "pop.v.v global $#100010$"},
        {"pushed self", "push.i -1\npush.v stack $#100010$", "push.i -1\npop.v.v stack $#100010$"},
    };
    auto replace = [](std::string text, const char* key, const std::string& by) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + by.size()))
            text.replace(at, strlen(key), by);
        return text;
    };
    for (const Form& form : forms) {
        for (int fast = 0; fast < 2; ++fast) {
            g_VMFastOps = fast != 0;
            VXObjectBase* target = self_;
            if (strcmp(form.name, "stack") == 0) {
                target = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
                SetMember(self_, kInner, Kind(VALUE_OBJECT, target));
            } else if (strcmp(form.name, "global") == 0) {
                target = g_pGlobalObject;
            }
            Target() = target;
            SetMember(target, kX, Number(1));
            // 1 + 1 + 100 + 100.
            EXPECT_EQ(RunText(replace(head + sum + tail, "%READ%", form.read)), "202.000000")
                << form.name << " fast " << fast;
            SetMember(target, kX, Number(0));
            RunText(replace(replace(head + bump + tail, "%READ%", form.read), "%WRITE%", form.write));
            // 0, 1, 2, then 100 from the change, 101, 102.
            EXPECT_EQ(Member(target, kX), 102) << form.name << " fast " << fast;
        }
    }
}

// self.x = self.x + s (other.x the same way) in a loop, s a local, another
// member (self.y) or the constant 1, the member and the source numbers for
// two turns, then the member an int64, or both strings: the run that stores
// back in place meets them and leaves the turn to the instructions one by
// one.
TEST_F(MemberCacheTest, AMemberPlusASourceStoredBackMeetsOtherKindsMidLoop)
{
    struct Change {
        const char* name;
        const char* text;  // at the third turn; X stands for the member, S for the source
        const char* expected;
    };
    const Change changes[] = {
        {"int64 member", "push.v X\nconv.v.l\nconv.l.v\npop.v.v X\n", "4.000000"},
        {"strings", "push.s \"s\"\nconv.s.v\npop.v.v X\npush.s \"t\"\nconv.s.v\npop.v.v S\n", "stt"},
    };
    struct Source {
        const char* name;
        const char* variable;  // null: the constant 1
    };
    const Source sources[] = {{"local", "local $#100001$"}, {"member", "self $#100014$"}, {"constant", nullptr}};
    for (const Source& source : sources) {
        for (const Change& change : changes) {
            if (source.variable == nullptr && strcmp(change.name, "strings") == 0)
                continue;
            const std::string s = source.variable != nullptr ? source.variable : "";
            const std::string push = source.variable != nullptr ? "push.v " + s + "\nadd.v.v\n" : "push.i 1\nadd.i.v\n";
            for (const char* who : {"self", "other"}) {
                const std::string x = std::string(who) + " $#100010$";
                std::string text = change.text;
                for (size_t at = text.find('X'); at != std::string::npos; at = text.find('X'))
                    text.replace(at, 1, x);
                for (size_t at = text.find('S'); at != std::string::npos; at = text.find('S'))
                    text.replace(at, 1, s);
                const std::string program =
                    "push.i 0\nconv.i.v\npop.v.v local $#100000$\n" +
                    (source.variable != nullptr ? "push.i 1\nconv.i.v\npop.v.v " + s + "\n" : std::string()) +
                    "loop:\npush.l.v local $#100000$\npush.i 4\nset.i.v lt\nbf end\n"
                    "push.l.v local $#100000$\npush.i 2\nset.i.v ne\nbt body\n" + text +
                    "body:\npush.v " + x + "\n" + push + "pop.v.v " + x + "\n"
                    "push.l.v local $#100000$\npush.i 1\nadd.i.v\npop.v.v local $#100000$\nb loop\n"
                    "end:\npush.v " + x + "\nret.v\n";
                for (int fast = 0; fast < 2; ++fast) {
                    g_VMFastOps = fast != 0;
                    SetMember(self_, kX, Number(0));
                    EXPECT_EQ(RunText(program), change.expected)
                        << source.name << " " << change.name << " " << who << " fast " << fast;
                }
            }
        }
    }
}

// A member, a local, an operation and a store to a member in one run, where
// the member stored is the one read (in place), another member of the same
// struct, or the same member of the other struct: each store lands in the
// member it names, in both modes of the run loop.
TEST_F(MemberCacheTest, AMemberOpALocalStoredToTheSameOrAnotherMember)
{
    const std::string k = "push.l.v local $#100000$\n";
    const auto run = [&](const char* from, const char* x, const char* op, const char* into, const char* y) {
        return std::string("push.v ") + from + " " + x + "\n" + k + op + "\npop.v.v " + into + " " + y + "\n";
    };
    const char* const kXName = "$#100010$";
    const char* const kYName = "$#100014$";
    const std::string program = "push.i 5\nconv.i.v\npop.v.v local $#100000$\n" +
                                run("self", kYName, "add.v.v", "self", kXName) +      // self.x = self.y + 5
                                run("other", kXName, "add.v.v", "self", kXName) +     // self.x = other.x + 5
                                run("other", kXName, "mul.v.v", "other", kYName) +    // other.y = other.x * 5
                                run("self", kYName, "sub.v.v", "self", kYName) +      // self.y = self.y - 5
                                "push.i 0\nconv.i.v\nret.v\n";
    VXObjectBase* other = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    GC_AddRoot(other);
    for (int fast = 0; fast < 2; ++fast) {
        g_VMFastOps = fast != 0;
        SetMember(self_, kX, Number(1));
        SetMember(self_, kY, Number(2));
        SetMember(other, kX, Number(10));
        SetMember(other, kY, Number(20));
        CCode* code = Load({EntryDef{"ksl_Script_members", program, 8, 0}})[0];
        RValue r;
        SetUndefined(&r);
        ExecuteCode(code, self_, other, &r, nullptr, 0, nullptr);
        ReleaseValue(&r);
        EXPECT_EQ(Member(self_, kX), 15) << "fast " << fast;
        EXPECT_EQ(Member(self_, kY), -3) << "fast " << fast;
        EXPECT_EQ(Member(other, kX), 10) << "fast " << fast;
        EXPECT_EQ(Member(other, kY), 50) << "fast " << fast;
    }
    g_VMFastOps = getenv("KILN_VM_FAST_OFF") == nullptr;
    GC_RemoveRoot(other);
}

// A member, another member or a constant, an operation and a store to a
// member in one run, where the member stored is the left one read (in
// place), the right one, or a third (of either struct, one holding a string
// that the store releases): each store lands in the member it names, in
// both modes of the run loop.
TEST_F(MemberCacheTest, AMemberOpAMemberOrAConstantStoredToTheSameOrAnotherMember)
{
    const char* const kXName = "$#100010$";
    const char* const kYName = "$#100014$";
    const auto run = [](const char* from, const char* x, const char* right, const char* op, const char* into,
                        const char* y) {
        return std::string("push.v ") + from + " " + x + "\n" + right + "\n" + op + "\npop.v.v " + into + " " + y +
               "\n";
    };
    const std::string selfY = std::string("push.v self ") + kYName;
    const std::string otherX = std::string("push.v other ") + kXName;
    const std::string program =
        run("self", kXName, selfY.c_str(), "add.v.v", "self", kXName) +            // self.x = self.x + self.y: 3
        run("self", kXName, selfY.c_str(), "mul.v.v", "self", kYName) +            // self.y = self.x * self.y: 6
        run("self", kYName, otherX.c_str(), "sub.v.v", "other", kYName) +          // other.y = self.y - other.x: -4
        run("other", kXName, "push.i 3", "mod.i.v", "other", kXName) +             // other.x = other.x % 3: 1
        run("other", kYName, "push.i 7", "add.i.v", "self", kXName) +              // self.x = other.y + 7: 3
        run("other", kXName, otherX.c_str(), "add.v.v", "self", kYName) +          // self.y = other.x + other.x: 2
        "push.i 0\nconv.i.v\nret.v\n";
    VXObjectBase* other = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    GC_AddRoot(other);
    for (int fast = 0; fast < 2; ++fast) {
        g_VMFastOps = fast != 0;
        SetMember(self_, kX, Number(1));
        SetMember(self_, kY, Number(2));
        SetMember(other, kX, Number(10));
        RValue text;
        MakeStringValue(&text, "s");
        SetMember(other, kY, text);
        ReleaseValue(&text);
        CCode* code = Load({EntryDef{"ksl_Script_members", program, 8, 0}})[0];
        RValue r;
        SetUndefined(&r);
        ExecuteCode(code, self_, other, &r, nullptr, 0, nullptr);
        ReleaseValue(&r);
        EXPECT_EQ(Member(self_, kX), 3) << "fast " << fast;
        EXPECT_EQ(Member(self_, kY), 2) << "fast " << fast;
        EXPECT_EQ(Member(other, kX), 1) << "fast " << fast;
        EXPECT_EQ(Member(other, kY), -4) << "fast " << fast;
    }
    g_VMFastOps = getenv("KILN_VM_FAST_OFF") == nullptr;
    GC_RemoveRoot(other);
}

// The struct a read names is collected and a new one is made at its address
// (its pool gives it back), while the freed member cell serves another
// struct: the same instruction reads the new struct's own member. The
// collector's thread frees it, so its cells come back as one chain (no cell
// epoch moves): only the struct's serial tells the two lives apart. With
// wrapAround both lives take serial 1 as the serial count wraps, and only
// the epoch the wrap moves tells them apart.
void MemberCacheTest::ReuseTheAddress(bool wrapAround)
{
    StartCollectorThread();
    const auto collect = CollectOnThread;
    collect();  // the thread setting takes effect here
    ASSERT_TRUE(GC_ThreadInUse());

    const std::string program = "push.v self $#100010$\npush.v self $#100010$\nadd.v.v\nret.v\n";
    CCode* code = Load({EntryDef{"ksl_Script_cache", program, 0, 0}})[0];
    auto run = [&](VXObjectBase* self) {
        RValue r;
        SetUndefined(&r);
        ExecuteCode(code, self, self, &r, nullptr, 0, nullptr);
        return ValueToReal(r);
    };
    if (wrapAround)
        g_ObjectSerial = UINT32_MAX;
    VXObjectBase* first = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    SetMember(first, kX, Number(1));
    EXPECT_EQ(run(first), 2);
    const uint64_t firstSerial = first->m_serial;
    collect();  // nothing holds the first struct
    if (wrapAround)
        g_ObjectSerial = UINT32_MAX;
    VXObjectBase* second = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    GC_AddRoot(second);
    VXObjectBase* taker = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    GC_AddRoot(taker);
    *taker->FindOrAllocSlot(kY) = Number(99);
    SetMember(second, kX, Number(5));
    EXPECT_EQ(second, first) << "the pool gave back another address";
    if (wrapAround)
        EXPECT_EQ(second->m_serial, firstSerial);
    else
        EXPECT_NE(second->m_serial, firstSerial);
    EXPECT_EQ(run(second), 10);

    GC_StopThread();
    GC_SetThreadRequested(false);
    g_GCThreadHooks.framesPerSecond = nullptr;
    MemoryManager_SetPooling(poolingWas_);
}

TEST_F(MemberCacheTest, AMemberCacheAcrossACollectionThatReusesTheAddress)
{
    ReuseTheAddress(false);
}

TEST_F(MemberCacheTest, AMemberCacheAcrossASerialCountThatWrapped)
{
    ReuseTheAddress(true);
}

// sum of self.arr[i] for i < 4 (the element read with the instance in the
// word, and from the stack with a local copy of the array), where the array
// is replaced or shrunk at i == 2.
TEST_F(MemberCacheTest, AnArrayReplacedOrShrunkMidLoop)
{
    const std::string head = "push.i 0\nconv.i.v\npop.v.v local $#100001$\npush.i 0\nconv.i.v\npop.v.v local $#100000$\n"
                             "loop:\npush.l.v local $#100000$\npush.i 4\nset.i.v lt\nbf end\n"
                             "push.l.v local $#100000$\npush.i 2\nset.i.v eq\nbf body\n%AT2%\nbody:\n"
                             "push.l.v local $#100001$\n%READ%\nadd.v.v\npop.v.v local $#100001$\n"
                             "push.l.v local $#100000$\npush.i 1\nadd.i.v\npop.v.v local $#100000$\nb loop\n"
                             "end:\npush.l.v local $#100001$\nret.v\n";
    const char* const member = "push.l.v local $#100000$\nconv.v.i\npush.v self $#100011$[]";
    const char* const local = "push.i -7\npush.l.v local $#100000$\nconv.v.i\npush.v stack $#100002$[]";
    const char* const copyToLocal = "push.v self $#100011$\npop.v.v local $#100002$\n";
    struct Case {
        std::string prelude, at2;
        const char* read;
        const char* expected;
    };
    const Case cases[] = {
        {"", "push.v self $#100012$\npop.v.v self $#100011$", member, "37.000000"},
        {copyToLocal, "push.v self $#100012$\npop.v.v local $#100002$", local, "37.000000"},
        {"", "call.i %SHRINK% 0\npopz.v", member, "<error> Push :: Execution Error - Variable Index [2] out of range [2] - -1."},
        {copyToLocal, "call.i %SHRINK% 0\npopz.v", local, "<error> Push :: Execution Error - Variable Index [2] out of range [2] - -7."},
    };
    for (const Case& c : cases) {
        for (int fast = 0; fast < 2; ++fast) {
            g_VMFastOps = fast != 0;
            SetArray(self_, kArr, {10, 20, 30, 40});
            SetArray(self_, kAlt, {1, 2, 3, 4});
            std::string program = head;
            program.replace(program.find("%AT2%"), 5, c.at2);
            program.replace(program.find("%READ%"), 6, c.read);
            const std::string text = RunText(c.prelude + program);
            EXPECT_EQ(text.substr(0, strlen(c.expected)), c.expected) << c.at2 << " " << c.read << " fast " << fast;
        }
    }
}

// Element writes: in place within the length, grown within the spare
// capacity (the elements between read 0, whatever the spare room held) and
// past it, and copied first when
// the array is shared with another owner, through a local (the instance in
// the word and on the stack) and a member.
TEST_F(MemberCacheTest, ElementWritesGrowAndCopyOnWriteAsTheGeneralStore)
{
    struct Case {
        const char* program;
        int32_t capacity;
        int64_t arrayOwner;
        const char* expected;  // self.arr after the run, then the result
    };
    // a = self.arr; a[1] = 7; a[5] = 9 (and the same through self.arr);
    // return a[0] + a[1] + ... + a[5] read back as the sum of the elements.
    const char* const viaLocal = "push.v self $#100011$\npop.v.v local $#100002$\n"
                                 "push.i 7\nconv.i.v\npush.i 1\npop.v.v local $#100002$[]\n"
                                 "push.i 9\nconv.i.v\npush.i 5\npop.v.v local $#100002$[]\n"
                                 "push.i 5\npush.v local $#100002$[]\npush.i 1\npush.v local $#100002$[]\nadd.v.v\nret.v\n";
    const char* const viaStack = "push.v self $#100011$\npop.v.v local $#100002$\n"
                                 "push.i 7\nconv.i.v\npush.i -7\npush.i 1\npop.v.v stack $#100002$[]\n"
                                 "push.i 9\nconv.i.v\npush.i -7\npush.i 5\npop.v.v stack $#100002$[]\n"
                                 "push.i 5\npush.v local $#100002$[]\npush.i 1\npush.v local $#100002$[]\nadd.v.v\nret.v\n";
    const char* const viaMember = "push.i 7\nconv.i.v\npush.i 1\npop.v.v self $#100011$[]\n"
                                  "push.i 9\nconv.i.v\npush.i 5\npop.v.v self $#100011$[]\n"
                                  "push.i 5\npush.v self $#100011$[]\npush.i 1\npush.v self $#100011$[]\nadd.v.v\nret.v\n";
    const Case cases[] = {
        // Owned by the running code: written in place, grown in the
        // capacity (8) or past it (3).
        {viaLocal, 8, 0, "1,7,3,0,0,9/16.000000"},
        {viaLocal, 3, 0, "1,7,3,0,0,9/16.000000"},
        {viaStack, 8, 0, "1,7,3,0,0,9/16.000000"},
        {viaMember, 8, 0, "1,7,3,0,0,9/16.000000"},
        {viaMember, 3, 0, "1,7,3,0,0,9/16.000000"},
        // Another owner's array: the local's writes go to a copy, self.arr
        // stays as it was.
        {viaLocal, 8, 5, "1,2,3/16.000000"},
        {viaStack, 8, 5, "1,2,3/16.000000"},
    };
    for (const Case& c : cases) {
        for (int fast = 0; fast < 2; ++fast) {
            g_VMFastOps = fast != 0;
            SetArray(self_, kArr, {1, 2, 3}, c.capacity);
            RValue* cell = self_->FindSlot(kArr);
            ASSERT_NE(cell, nullptr);
            cell->pArray->m_owner = c.arrayOwner;
            g_CurrentArrayOwner = 0;
            const std::string result = RunText(c.program);
            std::string items;
            RefDynamicArrayOfRValue* array = self_->FindSlot(kArr)->pArray;
            for (int32_t k = 0; k < array->m_length; ++k) {
                if (k > 0)
                    items += ',';
                items += std::to_string(int(ValueToReal(array->m_items[k])));
            }
            EXPECT_EQ(items + "/" + result, c.expected) << c.program << " capacity " << c.capacity << " fast " << fast;
        }
    }
}

// The compiled form of a local array's a[i] = i * 10 (the value from a
// local or straight from the stack) and s += a[i], the instance -7 pushed
// and the index a local converted: grown within the capacity and past it,
// copied on write when the array passes to another owner mid-fill, refused
// once it is made immutable mid-fill, shrunk mid-sum; and an index no int32
// holds, truncated as the conversion does.
TEST_F(MemberCacheTest, AFillAndSumOfALocalArrayByALocalIndex)
{
    const std::string program =
        "push.v self $#100011$\npop.v.v local $#100002$\npush.i 0\nconv.i.v\npop.v.v local $#100000$\n"
        "fill:\npush.l.v local $#100000$\npush.i 6\nset.i.v lt\nbf summing\n"
        "push.l.v local $#100000$\npush.i 3\nset.i.v eq\nbf store\n%FILL3%\nstore:\n"
        "push.l.v local $#100000$\npush.i 10\nmul.i.v\n%VALUE%"
        "push.i -7\npush.l.v local $#100000$\nconv.v.i\npop.v.v stack $#100002$[]\n"
        "push.l.v local $#100000$\npush.i 1\nadd.i.v\npop.v.v local $#100000$\nb fill\n"
        "summing:\npush.i 0\nconv.i.v\npop.v.v local $#100001$\npush.i 0\nconv.i.v\npop.v.v local $#100000$\n"
        "sum:\npush.l.v local $#100000$\npush.i 6\nset.i.v lt\nbf end\n"
        "push.l.v local $#100000$\npush.i 3\nset.i.v eq\nbf add\n%SUM3%\nadd:\n"
        "push.l.v local $#100001$\npush.i -7\npush.l.v local $#100000$\nconv.v.i\npush.v stack $#100002$[]\n"
        "add.v.v\npop.v.v local $#100001$\n"
        "push.l.v local $#100000$\npush.i 1\nadd.i.v\npop.v.v local $#100000$\nb sum\n"
        "end:\npush.l.v local $#100001$\nret.v\n";
    const char* const viaLocal = "pop.v.v local $#100003$\npush.l.v local $#100003$\n";
    // a[4294967297] = 77 writes a[1]; then a[4294967297] read back.
    const std::string wide =
        "push.v self $#100011$\npop.v.v local $#100002$\npush.d 4294967297\nconv.d.v\npop.v.v local $#100000$\n"
        "push.i 77\nconv.i.v\npush.i -7\npush.l.v local $#100000$\nconv.v.i\npop.v.v stack $#100002$[]\n"
        "push.i -7\npush.l.v local $#100000$\nconv.v.i\npush.v stack $#100002$[]\nret.v\n";
    struct Case {
        std::string program;
        const char* value;
        const char* fill3;
        const char* sum3;
        const char* expected;  // self.arr after the run, then the result
    };
    const char* const disown = "call.i %DISOWN% 0\npopz.v";
    const char* const freeze = "call.i %FREEZE% 0\npopz.v";
    const char* const shrink = "call.i %SHRINK% 0\npopz.v";
    const Case cases[] = {
        {program, viaLocal, "", "", "0,10,20,30,40,50/150.000000"},
        {program, "", "", "", "0,10,20,30,40,50/150.000000"},
        {program, viaLocal, disown, "", "0,10,20/150.000000"},
        {program, "", disown, "", "0,10,20/150.000000"},
        {program, viaLocal, freeze, "", "0,10,20/<error> Unable to write to immutable array"},
        {program, "", freeze, "", "0,10,20/<error> Unable to write to immutable array"},
        {program, viaLocal, "", shrink, "0,10/<error> Push :: Execution Error - Variable Index [3] out of range [2]"},
        {wide, "", "", "", "9,77/77.000000"},
    };
    auto replace = [](std::string& text, const char* key, const char* by) {
        if (const size_t at = text.find(key); at != std::string::npos)
            text.replace(at, strlen(key), by);
    };
    for (const Case& c : cases) {
        for (int fast = 0; fast < 2; ++fast) {
            g_VMFastOps = fast != 0;
            SetArray(self_, kArr, {9}, 4);
            g_CurrentArrayOwner = 0;
            std::string text = c.program;
            replace(text, "%VALUE%", c.value);
            replace(text, "%FILL3%", c.fill3);
            replace(text, "%SUM3%", c.sum3);
            std::string result = RunText(text);
            if (const size_t line = result.find(" - -7."); line != std::string::npos)
                result.resize(line);
            if (const size_t line = result.find('\n'); line != std::string::npos)
                result.resize(line);
            std::string items;
            RefDynamicArrayOfRValue* array = self_->FindSlot(kArr)->pArray;
            for (int32_t k = 0; k < array->m_length; ++k) {
                if (k > 0)
                    items += ',';
                items += std::to_string(int(ValueToReal(array->m_items[k])));
            }
            EXPECT_EQ(items + "/" + result, c.expected) << c.value << c.fill3 << c.sum3 << " fast " << fast;
        }
    }
}

// Built-in variables of an instance self (rows 0 to 3 here): each read
// calls the row's getter once, a store its setter once; a row without a
// setter and a failed read end the run with their errors; a member id
// above the rows stays the instance's own variable.
TEST_F(MemberCacheTest, BuiltinRowsOfAnInstanceGoThroughTheirGetterAndSetter)
{
    struct Rows {
        int gets = 0;
        int sets = 0;
        double value = 3;
    };
    static Rows rows;
    const BuiltinVariableHooks savedNames = g_BuiltinVariableHooks;
    const BuiltinVariableAccessHooks savedAccess = g_BuiltinVariableAccessHooks;
    g_BuiltinVariableHooks.instanceCount = [] { return 4; };
    g_BuiltinVariableHooks.rowCount = [] { return 4; };
    g_BuiltinVariableHooks.name = [](int32_t row) -> const char* {
        static const char* const names[] = {"r0", "r1", "r2", "r3"};
        return row >= 0 && row < 4 ? names[row] : nullptr;
    };
    g_BuiltinVariableAccessHooks.get = [](int32_t row, VXObjectBase*, int32_t, RValue* out) {
        ++rows.gets;
        *out = Number(rows.value);
        return row != 3;  // row 3's read fails
    };
    g_BuiltinVariableAccessHooks.hasSetter = [](int32_t row) { return row == 1; };
    g_BuiltinVariableAccessHooks.set = [](int32_t, VXObjectBase*, int32_t, const RValue* value) {
        ++rows.sets;
        rows.value = ValueToReal(*value);
        return true;
    };
    VXObjectBase* instance = AllocObject(0, VALUE_UNSET, OBJECT_KIND_INSTANCE);
    GC_AddRoot(instance);
    struct Case {
        const char* program;
        const char* expected;
        int gets, sets;
    };
    const Case cases[] = {
        // r1 = r1 + 1, twice; then r1 + member 100010 (own variable, 4).
        {"push.v self $#1$\npush.i 1\nadd.i.v\npop.v.v self $#1$\n"
         "push.v self $#1$\npush.i 1\nadd.i.v\npop.v.v self $#1$\n"
         "push.i 4\nconv.i.v\npop.v.v self $#100010$\npush.v self $#1$\npush.v self $#100010$\nadd.v.v\nret.v\n",
         "9.000000", 3, 2},
        {"push.i 1\nconv.i.v\npop.v.v self $#2$\npush.i 0\nconv.i.v\nret.v\n",
         "<error> unable to set built in variable r2\n", 0, 0},
        {"push.v self $#3$\nret.v\n", "<error> Push :: Execution Error - Variable Get", 1, 0},
    };
    for (const Case& c : cases) {
        for (int fast = 0; fast < 2; ++fast) {
            g_VMFastOps = fast != 0;
            rows = Rows{};
            CCode* code = Load({EntryDef{"ksl_Script_rows", c.program, 8, 0}})[0];
            std::string text;
            const std::string error = Error([&] {
                RValue r;
                SetUndefined(&r);
                ExecuteCode(code, instance, instance, &r, nullptr, 0, nullptr);
                text = std::to_string(ValueToReal(r));
                ReleaseValue(&r);
            });
            if (error != "<no error>")
                text = "<error> " + error;
            EXPECT_EQ(text.substr(0, strlen(c.expected)), c.expected) << c.program << " fast " << fast;
            EXPECT_EQ(rows.gets, c.gets) << c.program;
            EXPECT_EQ(rows.sets, c.sets) << c.program;
        }
    }
    g_BuiltinVariableHooks = savedNames;
    g_BuiltinVariableAccessHooks = savedAccess;
    // Instances tear themselves down in the world; here the collector gives
    // back the slot and the test deletes the object.
    GC_RemoveRoot(instance);
    GC_CollectAll();
    delete instance;
}

// obj.m(i) in a loop, as the compiler writes it (the struct pushed, dup,
// its member m read from the struct on top, call.v), while a built-in
// called after each turn changes what the call finds: m bound to self, m
// given a member, obj replaced by another struct whose m takes a locals
// struct, m's cell freed and made again, m no method at all. Every turn runs
// the method with the struct (or its bound self) as self and gives the
// caller its own self back, in both modes of the run loop.
TEST_F(MemberCacheTest, AMethodCalledThroughTheStructOnTopFollowsWhatItFinds)
{
    static struct {
        VXObjectBase* self;
        VXObjectBase* first;
        VXObjectBase* second;
        CCode* add;
        CCode* addWithLocals;
        int wrongSelf;
    } state;
    const auto method = [](CCode* code, VXObjectBase* bound) {
        RValue v;
        MakeMethodValue(&v);
        auto* m = static_cast<CScriptRef*>(v.pObj);
        m->m_script = code;
        if (bound != nullptr)
            m->m_boundSelf = Kind(VALUE_OBJECT, bound);
        return v;
    };
    static RValue (*makeMethod)(CCode*, VXObjectBase*) = +method;
    const auto turn = [](RValue& result, CInstance* self, CInstance*, int, RValue* args) {
        if (reinterpret_cast<VXObjectBase*>(self) != state.self)
            ++state.wrongSelf;
        switch (int(ValueToReal(args[0]))) {
        case 1: *state.first->FindSlot(kM) = makeMethod(state.add, state.self); break;
        case 2: state.first->FindSlot(kM)->pObj->AddInt("tag", 1, 7); break;
        case 3:
            *state.second->FindOrAllocSlot(kM) = makeMethod(state.addWithLocals, nullptr);
            *state.self->FindSlot(kInner) = Kind(VALUE_OBJECT, state.second);
            break;
        case 4: {
            Object_RemoveMember(state.second, kM);
            *state.second->FindOrAllocSlot(kM) = makeMethod(state.add, nullptr);
            break;
        }
        case 5: *state.second->FindSlot(kM) = Undefined(); break;
        default: break;
        }
        result = Number(0);
    };
    static const int32_t turnIndex = RegisterBuiltin("kiln_test_method_turn", +turn, 1);
    const std::string i = "$#100000$";
    const std::string program =
        "push.i 0\nconv.i.v\npop.v.v local " + i + "\n"
        "loop:\npush.l.v local " + i + "\npush.i 7\nset.i.v lt\nbf end\n"
        "push.l.v local " + i + "\npush.v self $#100013$\ndup.v 0\npush.v -9 $#100015$\ncall.v 1\npopz.v\n"
        "push.l.v local " + i + "\ncall.i " + std::to_string(turnIndex) + " 1\npopz.v\n"
        "push.l.v local " + i + "\npush.i 1\nadd.i.v\npop.v.v local " + i + "\nb loop\n"
        "end:\npush.v self $#100010$\nret.v\n";
    // self.x += k, once straight and once through a local.
    const std::string add = "push.v self $#100010$\npush.v -13 $#0$\nadd.v.v\npop.v.v self $#100010$\nexit.i\n";
    const std::string addWithLocals = "push.v -13 $#0$\npop.v.v local $#100001$\npush.v self $#100010$\n"
                                      "push.l.v local $#100001$\nadd.v.v\npop.v.v self $#100010$\nexit.i\n";
    const VMCallHooks savedHooks = g_VMCallHooks;
    g_VMCallHooks.scriptCode = [](void* script) { return static_cast<CCode*>(script); };
    std::string results[2];
    std::string errors[2];
    for (int fast = 0; fast < 2; ++fast) {
        g_VMFastOps = fast != 0;
        std::vector<CCode*> e = Load({EntryDef{"ksl_Script_main", program, 8, 0}, EntryDef{"ksl_Script_add", add, 0, 1},
                                      EntryDef{"ksl_Script_add_locals", addWithLocals, 2, 1},
                                      EntryDef{"ksl_Script_noop", "exit.i\n", 0, 1}});
        VXObjectBase* first = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        VXObjectBase* second = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        GC_AddRoot(first);
        GC_AddRoot(second);
        state = {self_, first, second, e[1], e[2], 0};
        for (VXObjectBase* o : {self_, first, second})
            SetMember(o, kX, Number(0));
        SetMember(self_, kInner, Kind(VALUE_OBJECT, first));
        *first->FindOrAllocSlot(kM) = makeMethod(e[1], nullptr);
        // Self has an m of its own, which only self.m would call.
        *self_->FindOrAllocSlot(kM) = makeMethod(e[3], nullptr);
        CCode* main = e[0];
        const std::string error = Error([&] {
            RValue r;
            SetUndefined(&r);
            ExecuteCode(main, self_, self_, &r, nullptr, 0, nullptr);
            ReleaseValue(&r);
        });
        // 0 + 1 on the first struct, 2 + 3 on self (bound, then with a
        // member too), 4 + 5 on the second; the seventh call finds no method.
        results[fast] = std::to_string(Member(first, kX)) + "," + std::to_string(Member(self_, kX)) + "," +
                        std::to_string(Member(second, kX)) + "/" + std::to_string(state.wrongSelf);
        errors[fast] = error;
        GC_RemoveRoot(first);
        GC_RemoveRoot(second);
    }
    g_VMFastOps = true;
    g_VMCallHooks = savedHooks;
    EXPECT_EQ(results[0], "1.000000,5.000000,9.000000/0");
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_NE(errors[1].find("Invalid callv target"), std::string::npos) << errors[1];
}

// self.inner.m(1) runs, the struct in inner is collected, and a new struct
// is made at its address whose m is another method, while the freed cell of
// the old m serves another struct holding a method that adds 100. The
// collector's thread frees the struct, so no cell epoch moves: only the
// struct's serial tells the call site that inner holds a new life.
TEST_F(MemberCacheTest, AMethodCallThroughAMemberStructAtAReusedAddress)
{
    StartCollectorThread();
    const auto collect = CollectOnThread;
    collect();  // the thread setting takes effect here
    ASSERT_TRUE(GC_ThreadInUse());
    const VMCallHooks savedHooks = g_VMCallHooks;
    g_VMCallHooks.scriptCode = [](void* script) { return static_cast<CCode*>(script); };
    const auto method = [](CCode* code) {
        RValue v;
        MakeMethodValue(&v);
        static_cast<CScriptRef*>(v.pObj)->m_script = code;
        return v;
    };
    // self.x += k, and self.x += 100 * k.
    const std::string add = "push.v self $#100010$\npush.v -13 $#0$\nadd.v.v\npop.v.v self $#100010$\nexit.i\n";
    const std::string add100 = "push.v self $#100010$\npush.v -13 $#0$\npush.i 100\nmul.i.v\nadd.v.v\n"
                               "pop.v.v self $#100010$\nexit.i\n";
    std::vector<CCode*> e = Load({EntryDef{"ksl_Script_main",
                                           "push.i 1\nconv.i.v\npush.v self $#100013$\ndup.v 0\npush.v -9 $#100015$\n"
                                           "call.v 1\npopz.v\npush.i 0\nconv.i.v\nret.v\n",
                                           0, 0},
                                  EntryDef{"ksl_Script_add", add, 0, 1}, EntryDef{"ksl_Script_add100", add100, 0, 1}});
    const auto run = [&] {
        RValue r;
        SetUndefined(&r);
        ExecuteCode(e[0], self_, self_, &r, nullptr, 0, nullptr);
        ReleaseValue(&r);
    };
    VXObjectBase* first = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    SetMember(first, kX, Number(0));
    RValue m = method(e[1]);
    SetMember(first, kM, m);
    ReleaseValue(&m);
    SetMember(self_, kInner, Kind(VALUE_OBJECT, first));
    run();
    EXPECT_EQ(Member(first, kX), 1);
    SetMember(self_, kInner, Undefined());
    collect();  // nothing holds the first struct
    VXObjectBase* second = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    GC_AddRoot(second);
    VXObjectBase* taker = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    GC_AddRoot(taker);
    m = method(e[2]);
    SetMember(taker, kY, m);
    ReleaseValue(&m);
    SetMember(second, kX, Number(0));
    m = method(e[1]);
    SetMember(second, kM, m);
    ReleaseValue(&m);
    EXPECT_EQ(second, first) << "the pool gave back another address";
    SetMember(self_, kInner, Kind(VALUE_OBJECT, second));
    run();
    EXPECT_EQ(Member(second, kX), 1);
    EXPECT_EQ(Member(taker, kX), -1) << "the taker was never self";

    SetMember(self_, kInner, Undefined());
    GC_RemoveRoot(second);
    GC_RemoveRoot(taker);
    g_VMCallHooks = savedHooks;
    GC_StopThread();
    GC_SetThreadRequested(false);
    g_GCThreadHooks.framesPerSecond = nullptr;
    MemoryManager_SetPooling(poolingWas_);
}

// The pair a method call through a member struct keeps (holder.obj and
// obj.m) answers only for the same holder life, the same two members, the
// same struct life still in the holder's cell, and no cell taken back since:
// a new life at an address is a new serial, which is how one is made here.
TEST_F(MemberCacheTest, AMemberPairHoldsOnlyForTheSameLivesCellsAndMembers)
{
    VXObjectBase* holder = self_;
    VXObjectBase* inner = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    VXObjectBase* other = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    GC_AddRoot(inner);
    GC_AddRoot(other);
    SetMember(inner, kM, Number(7));
    SetMember(other, kM, Number(8));
    SetMember(holder, kInner, Kind(VALUE_OBJECT, inner));
    constexpr uint32_t kSlot = 5;
    const auto cached = [&](int32_t holderId = kInner, int32_t objectId = kM) {
        VXObjectBase* object = nullptr;
        const RValue* cell = VM_CachedMemberPair(kSlot, holder, holderId, objectId, &object);
        EXPECT_EQ(object, cell != nullptr ? inner : nullptr);
        return cell;
    };
    const auto fill = [&] {
        VXObjectBase* object = nullptr;
        const RValue* cell = VM_FillMemberPair(kSlot, holder, kInner, kSlot + 1, kM, &object);
        EXPECT_EQ(object, inner);
        return cell;
    };
    const RValue* const mCell = inner->FindSlot(kM);
    EXPECT_EQ(fill(), mCell);
    EXPECT_EQ(cached(), mCell);
    EXPECT_EQ(cached(kAlt, kM), nullptr) << "another member of the holder";
    EXPECT_EQ(cached(kInner, kX), nullptr) << "another member of the struct";

    SetMember(holder, kInner, Kind(VALUE_OBJECT, other));
    EXPECT_EQ(cached(), nullptr) << "the holder's member holds another struct";
    SetMember(holder, kInner, Kind(VALUE_OBJECT, inner));
    EXPECT_EQ(cached(), mCell);

    const uint32_t innerSerial = inner->m_serial;
    inner->m_serial = innerSerial + 1000;
    EXPECT_EQ(cached(), nullptr) << "a new life of the struct at its address";
    inner->m_serial = innerSerial;
    const uint32_t holderSerial = holder->m_serial;
    holder->m_serial = holderSerial + 1000;
    EXPECT_EQ(cached(), nullptr) << "a new life of the holder at its address";
    holder->m_serial = holderSerial;
    EXPECT_EQ(cached(), mCell);
    ++g_ValueCellFreeEpoch;
    EXPECT_EQ(cached(), nullptr) << "a cell taken back since";
    EXPECT_EQ(fill(), mCell);
    EXPECT_EQ(cached(), mCell);

    SetMember(holder, kInner, Undefined());
    GC_RemoveRoot(inner);
    GC_RemoveRoot(other);
}

// A method that calls itself through the struct on top (push, dup, member
// read, call.v) until the stack can grow no more, each frame holding a
// counted string below the call and a few int items (which move where the
// last growth falls: at a call's entry for some paddings, at a push for
// others). The error unwinds every frame; an entry that fails must leave
// the unwinding the call's own stack, so the string it holds goes back once
// like the others'. A push that cannot grow names no items (they stay, a
// leak rather than a wrong release), so at least one padding must give
// every reference back and none may give back one too many.
TEST_F(MemberCacheTest, AMethodCallThatCannotEnterLeavesItsStackToTheUnwinding)
{
    const auto method = [](CCode* code) {
        RValue v;
        MakeMethodValue(&v);
        static_cast<CScriptRef*>(v.pObj)->m_script = code;
        return v;
    };
    const VMCallHooks savedHooks = g_VMCallHooks;
    g_VMCallHooks.scriptCode = [](void* script) { return static_cast<CCode*>(script); };
    RValue text;
    MakeStringValue(&text, "held");
    RefString* const header = text.pRefString;
    const std::string call = "push.v self $#100013$\ndup.v 0\npush.v -9 $#100015$\ncall.v 0\npopz.v\n";
    for (int fast = 0; fast < 2; ++fast) {
        g_VMFastOps = fast != 0;
        int released = 0;
        for (int pad = 0; pad < 6; ++pad) {
            SCOPED_TRACE(std::string(fast != 0 ? "stream" : "handlers") + ", padding " + std::to_string(pad));
            std::string padding;
            std::string dropPadding;
            for (int k = 0; k < pad; ++k) {
                padding += "push.i " + std::to_string(k) + "\n";
                dropPadding += "popz.i\n";
            }
            const std::string rec = "push.v self $#100014$\n" + padding + call + dropPadding + "popz.v\nexit.i\n";
            std::vector<CCode*> e =
                Load({EntryDef{"ksl_Script_main", call + "exit.i\n", 0, 0}, EntryDef{"ksl_Script_rec", rec, 0, 0}});
            VXObjectBase* first = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
            GC_AddRoot(first);
            SetMember(first, kInner, Kind(VALUE_OBJECT, first));
            SetMember(first, kY, text);
            RValue m = method(e[1]);
            SetMember(first, kM, m);
            ReleaseValue(&m);
            SetMember(self_, kInner, Kind(VALUE_OBJECT, first));
            const int32_t before = RefString_Count(header);
            const std::string error = Error([&] {
                RValue r;
                SetUndefined(&r);
                ExecuteCode(e[0], self_, self_, &r, nullptr, 0, nullptr);
                ReleaseValue(&r);
            });
            EXPECT_NE(error.find("stack overflow"), std::string::npos) << error;
            const int32_t after = RefString_Count(header);
            EXPECT_GE(after, before);
            EXPECT_LE(after, before + 1);
            if (after == before)
                ++released;
            if (after != before)
                RefString_Release(header);  // the leaked reference, so later cases start alike
            SetMember(self_, kInner, Undefined());
            SetMember(first, kY, Undefined());
            SetMember(first, kInner, Undefined());
            GC_RemoveRoot(first);
        }
        EXPECT_GT(released, 0) << (fast != 0 ? "stream" : "handlers");
    }
    ReleaseValue(&text);
    g_VMFastOps = getenv("KILN_VM_FAST_OFF") == nullptr;
    g_VMCallHooks = savedHooks;
}

} // namespace
} // namespace vm_test
