// Variable access by id and the push and pop instructions: reads and writes
// on self, other, global, locals, structs and instances (behind a fake of
// the world layer's instance seam), every push and pop form, dup, arrays
// through push and pop, the exact error texts, and the saved-game global
// section.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "script/Code_GC.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableAccess.h"
#include "vm/VMTestSupport.h"

namespace vm_test {
namespace {

// Built-in variable rows: per-instance first, then the global rows in the
// order the argument forms rely on.
const char* const kRows[] = {"x", "y", "argument_relative", "argument", "argument0", "argument1",
                             "argument2", "argument3", "argument4", "argument5", "room"};
// 11 rows. Row indices are positions in kRows, so the operand $#10$ names "room".
constexpr int32_t kRowCount = int32_t(sizeof kRows / sizeof kRows[0]);
// Rows 0 and 1 ("x" and "y") are per-instance; the rest are global rows.
constexpr int32_t kInstanceRows = 2;
// kRows[10] is "room", the only row the get, hasSetter and set hooks serve.
constexpr int32_t kRoomRow = 10;

// Linear search by exact name; -1 for a name not in the table.
int32_t FindRow(const char* name)
{
    for (int32_t i = 0; i < kRowCount; ++i)
        if (strcmp(kRows[i], name) == 0)
            return i;
    return -1;
}

// The fake world: instances by id, object indices by their first instance.
struct FakeWorld {
    std::map<int32_t, VXObjectBase*> byId;
    std::map<int32_t, std::vector<VXObjectBase*>> byObject;
    // The starting room, which the builtin get hook returns. The push.b and builtin cases expect 7
    // for this reason.
    double room = 7;
};
// The hooks are captureless lambdas, so they reach the fixture's world through this pointer. SetUp
// sets it and TearDown clears it.
FakeWorld* g_world = nullptr;

// The address of a temporary, for the routines that take a value pointer.
const RValue* ptr(const RValue& v) { return &v; }

// A byte buffer standing in for the saved-game buffer.
class MemoryBuffer : public VariableSaveBuffer {
public:
    // Every number is written as raw bytes of its fixed width in host byte order, and read back
    // the same way.
    void WriteS32(int32_t v) override { Put(&v, 4); }
    void WriteU32(uint32_t v) override { Put(&v, 4); }
    void WriteU64(uint64_t v) override { Put(&v, 8); }
    void WriteF64(double v) override { Put(&v, 8); }
    // The terminating NUL is written too; ReadString finds the end of the text by it.
    void WriteString(const char* text) override { bytes.insert(bytes.end(), text, text + strlen(text) + 1); }
    bool ReadS32(int32_t* v) override { return Get(v, 4); }
    bool ReadU64(uint64_t* v) override { return Get(v, 8); }
    bool ReadF64(double* v) override { return Get(v, 8); }
    bool ReadString(RValue* out) override
    {
        // Looks for the NUL only in the unread part. Without one the read fails and the position
        // does not move.
        const void* end = memchr(bytes.data() + at, 0, bytes.size() - at);
        if (end == nullptr)
            return false;
        MakeStringValue(out, reinterpret_cast<const char*>(bytes.data() + at));
        // Moves past the NUL so the next read starts at the following item.
        at = static_cast<const uint8_t*>(end) - bytes.data() + 1;
        return true;
    }
    std::vector<uint8_t> bytes;
    size_t at = 0;

private:
    void Put(const void* p, size_t n)
    {
        auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    // Fails without consuming anything when fewer than n bytes remain. This lets a truncated
    // buffer end a load instead of reading past the vector.
    bool Get(void* p, size_t n)
    {
        if (bytes.size() - at < n)
            return false;
        memcpy(p, bytes.data() + at, n);
        at += n;
        return true;
    }
};

class VariableAccessTest : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        g_VMHooks.pushVariable = nullptr;  // the real variable push
        savedBuiltins_ = g_BuiltinVariableHooks;
        // Hooks, in order: row by name, name by row (null outside 0..kRowCount-1), row count, and
        // per-instance row count.
        g_BuiltinVariableHooks = BuiltinVariableHooks{
            FindRow, [](int32_t r) { return r >= 0 && r < kRowCount ? kRows[r] : nullptr; },
            [] { return kRowCount; }, [] { return kInstanceRows; }};
        Variable_InitTables(0, 64, 0);
        Variable_InitDeclaredGlobals();
        savedLocalSlots_ = g_VariLocalSlotCount;
        // Gives each entry 16 local slots. The old count is restored in TearDown.
        g_VariLocalSlotCount = 16;
        g_pGlobalObject = AllocObject(64, VALUE_UNSET, OBJECT_KIND_STRUCT);
        g_world = &world_;
        g_VariableInstanceHooks.findById = [](int32_t id) -> VXObjectBase* {
            auto it = g_world->byId.find(id);
            return it == g_world->byId.end() ? nullptr : it->second;
        };
        // The first instance of an object index. Null for an unknown index or an empty list, which
        // the read paths report as "Unable to find any instance".
        g_VariableInstanceHooks.firstOfObject = [](int32_t index) -> VXObjectBase* {
            auto it = g_world->byObject.find(index);
            return it == g_world->byObject.end() || it->second.empty() ? nullptr : it->second[0];
        };
        // Calls fn on every instance of the object and returns how many there were, or -1 when the
        // index is unknown.
        g_VariableInstanceHooks.forEach = [](int32_t target, void (*fn)(VXObjectBase*, void*), void* data) {
            auto it = g_world->byObject.find(target);
            if (it == g_world->byObject.end())
                return -1;
            for (VXObjectBase* o : it->second)
                fn(o, data);
            return int32_t(it->second.size());
        };
        // Only index 3 has a name. The error texts for indices 4 and -4 therefore show '(null)'.
        g_VariableInstanceHooks.objectName = [](int32_t index) -> const char* {
            return index == 3 ? "obj_enemy" : nullptr;
        };
        g_BuiltinVariableAccessHooks.get = [](int32_t row, VXObjectBase*, int32_t, RValue* out) {
            if (row != kRoomRow)
                return false;
            SetReal(out, g_world->room);
            return true;
        };
        // Only the room row claims a setter, so pops to other builtin rows do not reach set.
        g_BuiltinVariableAccessHooks.hasSetter = [](int32_t row) { return row == kRoomRow; };
        // Stores the value into the world's room for whatever row it is called with.
        g_BuiltinVariableAccessHooks.set = [](int32_t row, VXObjectBase*, int32_t, const RValue* v) {
            g_world->room = ValueToReal(*v);
            return true;
        };
        self_ = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        other_ = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        // Bad references raise errors, which the error-text cases depend on.
        g_VMBadRefsIgnore = false;
    }

    void TearDown() override
    {
        g_VariableInstanceHooks = VariableInstanceHooks{};
        g_BuiltinVariableAccessHooks = BuiltinVariableAccessHooks{};
        g_BuiltinVariableHooks = savedBuiltins_;
        g_VariLocalSlotCount = savedLocalSlots_;
        // The saved-game test changes the global count, so it is put back to 0 here.
        g_VariGlobalCount = 0;
        g_pGlobalObject = nullptr;
        g_VMBadRefsIgnore = false;
        g_world = nullptr;
        Variable_FreeDeclaredGlobals();
        Variable_FreeTables();
        VMTest::TearDown();
    }

    // "$#id$" of a user variable name.
    static std::string V(const char* name) { return "$#" + std::to_string(Variable_FindOrAdd(name)) + "$"; }
    // FindOrAdd returns the same id on every call for a name, so V and Id always agree.
    static int32_t Id(const char* name) { return Variable_FindOrAdd(name); }

    // Runs the text with self and other; a "break -10" captures.
    void RunText(const std::string& text, int argc = 0, RValue* args = nullptr, int32_t argCount = 0)
    {
        CCode* code = Load({EntryDef{"ksl_Script_test", text, 4, argCount}})[0];
        RValue result;
        SetUndefined(&result);
        // argc and args become the entry's script arguments, used by the argument forms.
        ExecuteCode(code, self_, other_, &result, nullptr, argc, args);
    }
    std::string RunError(const std::string& text, int argc = 0, RValue* args = nullptr)
    {
        return Error([&] { RunText(text, argc, args); });
    }

    static void SetMember(VXObjectBase* o, const char* name, const RValue& v)
    {
        // A whole-value write through Variable_SetValue, the same path as a script store of the
        // full variable.
        Variable_SetValue(o, Id(name), ARRAY_INDEX_WHOLE, &v);
    }
    static double Member(VXObjectBase* o, const char* name)
    {
        RValue* cell = o->FindSlot(Id(name));
        // A missing slot gives -12345, so an expectation on an absent member fails instead of
        // matching 0.
        return cell != nullptr ? ValueToReal(*cell) : -12345;
    }

    FakeWorld world_;
    VXObjectBase* self_ = nullptr;
    VXObjectBase* other_ = nullptr;
    BuiltinVariableHooks savedBuiltins_;
    uint32_t savedLocalSlots_ = 0;
};

// ---- reads and writes by instance ---------------------------------------------------------------

TEST_F(VariableAccessTest, PushAndPopThroughEveryPlainInstanceForm)
{
    VXObjectBase* inst = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    // The instance is reachable both by its id and as the first instance of object index 3. The id
    // and object-index reads therefore both find hp = 3.
    world_.byId[100005] = inst;
    world_.byObject[3] = {inst};
    SetMember(self_, "hp", Number(1));
    SetMember(other_, "hp", Number(2));
    SetMember(inst, "hp", Number(3));
    Global_SetDirect(Id("score"), ARRAY_INDEX_WHOLE, ptr(Number(4)));
    struct Case {
        const char* name;
        std::string read;   // pushes one value
        double expected;
    } cases[] = {
        {"self", "push.v self " + V("hp"), 1},
        {"other", "push.v other " + V("hp"), 2},
        {"global", "push.v global " + V("score"), 4},
        {"instance id", "push.v 100005 " + V("hp"), 3},
        {"object index", "push.v 3 " + V("hp"), 3},
        {"instance popped", "push.i 100005\npush.v stack " + V("hp"), 3},
        {"struct on the stack (-9)", "push.v other " + V("link") + "\npushv.v -9\n", 0},
        {"push.g", "push.g.v global " + V("score"), 4},
        {"push.b", "push.b.v builtin $#" + std::to_string(kRoomRow) + "$", 7},
        {"builtin global row (-6)", "push.v builtin $#" + std::to_string(kRoomRow) + "$", 7},
    };
    // other.link holds inst as a struct: -9 reads inst's own member.
    RValue link = Kind(VALUE_OBJECT, inst);
    SetMember(other_, "link", link);
    // Case 6 is rebuilt as a raw instruction word followed by an operand word, 0xA0000000 combined
    // with hp's id. It reads hp from the struct found in other.link, which is inst.
    cases[6].read = "push.v other " + V("link") + "\n.word 0xC005FFF7 " +
                    std::to_string(0xA0000000u | uint32_t(Id("hp")));
    cases[6].expected = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // break -10 captures the one value the read pushed.
        RunText(c.read + "\nbreak -10\n");
        ExpectNumberValue(Captured(), c.expected);
    }

    // Writes: each form stores 9 where the matching read finds it.
    struct Write {
        const char* name;
        std::string store;
        VXObjectBase* where;
        const char* member;
    } writes[] = {
        {"self", "pop.v.d self " + V("hp"), self_, "hp"},
        {"other", "pop.v.d other " + V("hp"), other_, "hp"},
        {"instance id", "pop.v.d 100005 " + V("hp"), inst, "hp"},
        {"object index (all of it)", "pop.v.d 3 " + V("mp"), inst, "mp"},
        {"global", "pop.v.d global " + V("score"), g_pGlobalObject, "score"},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.name);
        // Pushes 9 and runs the store form. Member then reads the cell where the matching read
        // would look.
        RunText("push.d 9\n" + w.store + "\n");
        EXPECT_EQ(Member(w.where, w.member), 9);
    }
    // The same raw-word form as case 6, used as a store. The value goes into hp of the struct held
    // in other.link, so inst.hp becomes 11.
    RunText("push.d 11\npush.v other " + V("link") + "\n.word 0x4505FFF7 " +
            std::to_string(0xA0000000u | uint32_t(Id("hp"))) + "\n");
    EXPECT_EQ(Member(inst, "hp"), 11);
    // The room row has a setter, so the pop reaches the set hook and changes world_.room.
    RunText("push.d 3\npop.v.d builtin $#" + std::to_string(kRoomRow) + "$\n");
    EXPECT_EQ(world_.room, 3);
}

TEST_F(VariableAccessTest, LocalsStaticsAndTheGlobalScopeChain)
{
    // A local written then read; push.l reads it; the fast local pop too.
    RunText("push.d 5\npop.v.d local " + V("i") + "\npush.v local " + V("i") + "\npush.l.v local " + V("i") +
            "\nbreak -10\n");
    // Two 16-byte values are captured, from push.v and push.l.v. Both read the 5 stored by the
    // pop.
    ASSERT_EQ(Captured().bytes.size(), 32u);
    EXPECT_EQ(ValueAt(Captured().bytes, 0).val, 5);
    EXPECT_EQ(ValueAt(Captured().bytes, 16).val, 5);

    // -8: the local when set, else self's member.
    SetMember(self_, "j", Number(21));
    // "j" was never written as a local, so -8 falls back to self's member, 21.
    RunText("push.v -8 " + V("j") + "\nbreak -10\n");
    ExpectNumberValue(Captured(), 21);

    // -16 statics: written then read in the same entry.
    RunText("push.d 6\npop.v.d -16 " + V("count") + "\npush.v -16 " + V("count") + "\nbreak -10\n");
    ExpectNumberValue(Captured(), 6);

    // -11: the chain's first scope with a set value; a write goes there.
    VXObjectBase* outer = AllocObject(8, VALUE_UNSET, OBJECT_KIND_STRUCT);
    // Links an outer scope behind the global object. -11 reads and writes then walk the chain and
    // find "deep" in outer.
    g_pGlobalObject->m_pPrevPoolOrScope = outer;
    Variable_SetValue(outer, Id("deep"), ARRAY_INDEX_WHOLE, ptr(Number(12)));
    RunText("push.v -11 " + V("deep") + "\nbreak -10\n");
    ExpectNumberValue(Captured(), 12);
    RunText("push.d 13\npop.v.d -11 " + V("deep") + "\n");
    EXPECT_EQ(Member(outer, "deep"), 13);
    // The write to deep landed in outer; the head scope has no set value for it.
    EXPECT_EQ(g_pGlobalObject->FindSlot(Id("deep")) == nullptr ||
                  ValueKind(*g_pGlobalObject->FindSlot(Id("deep"))) == VALUE_UNSET,
              true);
    // A new global goes to the head with flags 7; delete needs flag 0x2.
    RunText("push.d 1\npop.v.d -11 " + V("fresh") + "\npop.v.~ -11 " + V("fresh") + "\nbreak -10\n");
    // One 16-byte value is captured: the delete's result, a bool that is true. Afterwards the slot
    // for "fresh" is unset.
    ASSERT_EQ(Captured().bytes.size(), 16u);
    EXPECT_EQ(ValueKind(ValueAt(Captured().bytes)), VALUE_BOOL);
    EXPECT_EQ(ValueAt(Captured().bytes).val, 1.0);
    EXPECT_EQ(ValueKind(*g_pGlobalObject->FindSlot(Id("fresh"))), VALUE_UNSET);
    // The link is cleared so that TearDown and later tests do not reach outer.
    g_pGlobalObject->m_pPrevPoolOrScope = nullptr;
}

TEST_F(VariableAccessTest, ArgumentsThroughPushAndPop)
{
    RValue args[3] = {Number(10), Number(11), Number(12)};
    const std::string a = [](int n) { return "$#" + std::to_string(4 + n) + "$"; }(0);
    // Operand 4+n is the row of argumentN in kRows. For example, arg(2) gives "$#6$", and kRows[6]
    // is "argument2".
    auto arg = [](int n) { return "$#" + std::to_string(4 + n) + "$"; };
    // argument2 read; argument5 beyond the three passed reads undefined and
    // a pop to it is ignored; argument[i] with a popped index.
    RunText("push.v -15 " + arg(2) + "\npush.v -15 " + arg(5) + "\npush.d 1\npop.v.d -15 " + arg(5) +
                "\npush.i -15\npush.i 1\npush.v stack $#3$[]\n" +
                "push.v -13 $#1$\npush.v -13 $#9$\nbreak -10\n",
            3, args);
    // Five 16-byte values. The capture starts at the top of the stack: offset 0 is the last push
    // (-13 $#9$) and offset 64 is the first (argument2, 12).
    ASSERT_EQ(Captured().bytes.size(), 80u);
    EXPECT_EQ(ValueAt(Captured().bytes, 64).val, 12);
    // Offset 48 is the read of argument5. Only three arguments were passed, so it is undefined
    // even after the pop to it.
    EXPECT_EQ(ValueKind(ValueAt(Captured().bytes, 48)), VALUE_UNDEFINED);
    (void)a;
    // argument[1] through -15 (instance pushed as 100, replaced: see below)
    // and -13 depth 0: argument 1, and argument 9 past the count.
    EXPECT_EQ(ValueAt(Captured().bytes, 16).val, 11);
    EXPECT_EQ(ValueKind(ValueAt(Captured().bytes, 0)), VALUE_UNDEFINED);
    // A pop to argument1 writes the argument.
    RunText("push.d 99\npop.v.d -15 " + arg(1) + "\npush.v -15 " + arg(1) + "\nbreak -10\n", 3, args);
    ExpectNumberValue(Captured(), 99);
}

TEST_F(VariableAccessTest, ArraysThroughPushAndPop)
{
    // a[2] = 8 on self, then a[2] and the whole array read back.
    RunText("push.d 8\npush.i -1\npush.i 2\npop.v.d stack " + V("a") + "[]\n" + "push.i -1\npush.i 2\npush.v stack " +
            V("a") + "[]\nbreak -10\n");
    ExpectNumberValue(Captured(), 8);
    RValue* cell = self_->FindSlot(Id("a"));
    ASSERT_NE(cell, nullptr);
    ASSERT_EQ(ValueKind(*cell), VALUE_ARRAY);
    EXPECT_EQ(cell->pArray->m_length, 3);
    // A local array through -7 and the container form -10 (key on the
    // stack below the container).
    RunText("push.d 4\npush.i -7\npush.i 1\npop.v.d stack " + V("loc") + "[]\n" + "push.d 1\nconv.d.v\npush.v local " +
            V("loc") + "\npushv.v -10\nbreak -10\n");
    ExpectNumberValue(Captured(), 4);
    // Reading past the end reports the index and the length.
    EXPECT_EQ(RunError("push.i -1\npush.i 5\npush.v stack " + V("a") + "[]\n"),
              "Push :: Execution Error - Variable Index [5] out of range [3] - -1." + std::string("a") + "(" +
                  std::to_string(Id("a")) + ",5)");
}

// ---- the error texts ---------------------------------------------------------------------------------------

TEST_F(VariableAccessTest, ErrorTexts)
{
    // "p" holds a VALUE_PTR. Both ptr cases use it as an instance or struct, which is refused.
    SetMember(self_, "p", Kind(VALUE_PTR, self_));
    // "ghost" is only ever named, never written, so every read of it is a read of an unset
    // variable.
    const std::string id = std::to_string(Id("ghost"));
    // Each case expects one exact error text. For dup, an operand n copies n+1 items: dup.v 4 on
    // 16-byte values copies 5 × 16 = 80 bytes.
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"local never set", "push.l.v local " + V("ghost"), "local variable ghost(" + id + ") not set before reading it."},
        {"global never set", "push.g.v global " + V("ghost"),
         "global variable name 'ghost' index (" + id + ") not set before reading it."},
        {"self member never set", "push.v self " + V("ghost"),
         "Push :: Execution Error - Variable Get -1.ghost(" + id + ", -2147483648)"},
        {"local through push.v", "push.v local " + V("ghost"),
         "Variable <unknown_object>.ghost(" + id + ", -2147483648) not set before reading it."},
        {"noone", "push.v noone " + V("ghost"), "Unable to find any instance for object index '-4' name '(null)'"},
        {"missing object", "push.v 3 " + V("ghost"),
         "Unable to find any instance for object index '3' name 'obj_enemy'"},
        {"pop to all", "push.d 1\npop.v.d all " + V("ghost"),
         "Pop :: Execution Error - Variable references invalid object (-3).ghost"},
        {"pop to noone", "push.d 1\npop.v.d noone " + V("ghost"),
         "Pop :: Execution Error - Variable references invalid object (-4).ghost"},
        {"pop to a missing instance", "push.d 1\npop.v.d 100009 " + V("ghost"),
         "Unable to find any instance for object index '100009'"},
        {"pop to a missing object", "push.d 1\npop.v.d 4 " + V("ghost"),
         "Unable to find any instance for object index '4' name '(null)'"},
        {"push.b past the table", "push.b.v builtin $#40$",
         "DoPushBuiltin :: variable index is out of range 40 max is " + std::to_string(kRowCount)},
        {"-14 reads unset", "push.v -14 " + V("ghost"),
         "Variable <unknown_object>.ghost(" + id + ", -2147483648) not set before reading it."},
        {"argument scope missing", "push.v -13 $#513$", "Unable to find any instance for argument scope '1 / 2'"},
        {"ptr as an object (read)", "push.v self " + V("p") + "\npushv.v -9",
         "Push :: Execution Error - a ptr value cannot be used as an instance or struct (variable x)"},
        {"ptr as an object (write)",
         "push.v self " + V("p") + "\npush.v self " + V("p") + "\n.word 0x4555FFF7 " + std::to_string(0xA0000000u | uint32_t(Id("ghost"))),
         "Pop :: Execution Error - a ptr value cannot be used as an instance or struct (variable ghost)"},
        {"pop malformed", ".word 0x05510000", "Pop :: Execution Error - Instruction malformed"},
        {"pop bad type", "push.d 1\n.word 0x4515FFFF " + std::to_string(0xA0000000u | uint32_t(Id("ghost"))),
         "Pop :: Execution Engine"},
        {"dup past the function's items", "dup.v 4", "Execution Error - dup of 80 bytes reaches past the stack"},
        {"dup swap of d", "push.d 1\npush.d 2\n.word 0x86008001", "Argument type 0 currently unhandled by DoDup swap mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs as a fresh entry with its own stack. RunError returns the text of the
        // error raised.
        EXPECT_EQ(RunError(c.text + "\n"), c.error);
    }
}

// ---- push and pop forms, dup -----------------------------------------------------------------------------

TEST_F(VariableAccessTest, PopItemTypesAndTheIFormAndReorder)
{
    struct Case {
        const char* name;
        std::string text;
        uint32_t kind;
        double number;
    } cases[] = {
        {"d", "push.d 2.5\npop.v.d self " + V("t"), VALUE_REAL, 2.5},
        {"i", "push.i 7\npop.v.i self " + V("t"), VALUE_REAL, 7},
        {"l", "push.l 9\npop.v.l self " + V("t"), VALUE_INT64, 9},
        {"b", "push.b true\npop.v.b self " + V("t"), VALUE_BOOL, 1},
        {"s", "push.s \"hi\"\npop.v.s self " + V("t"), VALUE_STRING, 0},
        // ".i": the item lies above the popped instance.
        {"i form", "push.i -1\npush.d 3\npop.i.d stack " + V("t"), VALUE_REAL, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunText(c.text + "\nbreak -10\n");
        // A pop consumes its item, so nothing is left on the stack to capture.
        EXPECT_TRUE(Captured().bytes.empty());
        RValue* cell = self_->FindSlot(Id("t"));
        ASSERT_NE(cell, nullptr);
        // An int32 pushed with .i is stored as VALUE_REAL; only .l keeps a 64-bit integer.
        EXPECT_EQ(ValueKind(*cell), c.kind);
        if (c.kind == VALUE_STRING)
            EXPECT_STREQ(ValueStringText(*cell), "hi");
        else if (c.kind == VALUE_INT64)
            EXPECT_EQ(cell->v64, 9);
        else
            EXPECT_EQ(cell->val, c.number);
    }
    // Reorder: exchange the top two int32 items (one word: n = L = 4, m = 0).
    RunText("push.i 1\npush.i 2\npop.e.i 1 0\nbreak -10\n");
    // Two 4-byte items, read from the top. 1 is now on top, so the pair was exchanged.
    ASSERT_EQ(Captured().bytes.size(), 8u);
    EXPECT_EQ(I32At(Captured().bytes, 0), 1);
    EXPECT_EQ(I32At(Captured().bytes, 4), 2);
}

TEST_F(VariableAccessTest, DupCopiesAndSwaps)
{
    // Strings are copied, not shared.
    RunText("push.s \"abc\"\ndup.s 0\nbreak -10\n");
    ASSERT_EQ(Captured().bytes.size(), 16u);
    // String items are 8 bytes each on the stack, so the copies sit at offsets 0 and 8.
    RefString* a = StringAt(Captured().bytes, 0);
    RefString* b = StringAt(Captured().bytes, 8);
    // The pointers differ, so dup made a second string rather than sharing one.
    EXPECT_NE(a, b);
    EXPECT_STREQ(RefString_Text(a), "abc");
    EXPECT_STREQ(RefString_Text(b), "abc");
    // The captured strings are this test's to release.
    RefString_Release(a);
    RefString_Release(b);
    // Values keep their reference: both copies hold the array.
    RunText("push.d 1\npush.i -1\npush.i 0\npop.v.d stack " + V("arr") + "[]\npush.v self " + V("arr") + "\ndup.v 0\nbreak -10\n");
    ASSERT_EQ(Captured().bytes.size(), 32u);
    EXPECT_EQ(ValueAt(Captured().bytes, 0).pArray, ValueAt(Captured().bytes, 16).pArray);
    // Three references: self's slot and the two captured values.
    EXPECT_EQ(ValueAt(Captured().bytes, 0).pArray->m_refCount, 3);
    RValue v0 = ValueAt(Captured().bytes, 0), v1 = ValueAt(Captured().bytes, 16);
    // Drops the two captured references, leaving only self's.
    ReleaseValue(&v0);
    ReleaseValue(&v1);
    // Swap: x, y, z (x on top), a = 1, b = 2 -> y, z, x.
    RunText("push.i 3\npush.i 2\npush.i 1\ndup.i swap 1 2\nbreak -10\n");
    ASSERT_EQ(Captured().bytes.size(), 12u);
    // With the top first, the result reads 2, 3, 1: y, z, x.
    EXPECT_EQ(I32At(Captured().bytes, 0), 2);
    EXPECT_EQ(I32At(Captured().bytes, 4), 3);
    EXPECT_EQ(I32At(Captured().bytes, 8), 1);
}

TEST_F(VariableAccessTest, DupOfALargeBlockGrowsTheStack)
{
    // 2,000 int32 items (8,000 bytes), then dup of all of them: more than
    // the headroom the loop keeps below the stack pointer.
    std::string text;
    // 2,000 int32 pushes make 8,000 bytes. dup.i 1999 copies 1999 + 1 items, so the capture holds
    // 16,000 bytes.
    for (int i = 0; i < 2000; ++i)
        text += "push.i " + std::to_string(i) + "\n";
    text += "dup.i 1999\nbreak -10\n";
    RunText(text);
    const Capture& c = Captured();
    ASSERT_EQ(c.bytes.size(), 16000u);
    // A block larger than one stack step shows the stack grew during the copy.
    EXPECT_GT(c.blockSize, VM_STACK_STEP);
    // Samples every 499th item in both halves. The top comes first, so the item at offset i*4 is
    // 1999 - i.
    for (int i = 0; i < 2000; i += 499) {
        EXPECT_EQ(I32At(c.bytes, size_t(i) * 4), 1999 - i);
        EXPECT_EQ(I32At(c.bytes, 8000 + size_t(i) * 4), 1999 - i);
    }
}

// ---- the object-level routines ----------------------------------------------------------------------------

TEST_F(VariableAccessTest, ObjectReadsFollowPrototypeAndNativeProperties)
{
    VXObjectBase* proto = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    VXObjectBase* s = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    // Reads that miss on s go on to proto.
    s->m_prototype = proto;
    Variable_SetValue(proto, Id("shared"), ARRAY_INDEX_WHOLE, ptr(Number(5)));
    RValue out;
    EXPECT_TRUE(Variable_GetValue(s, Id("shared"), ARRAY_INDEX_WHOLE, &out));
    EXPECT_EQ(out.val, 5);
    // A write shadows the prototype.
    Variable_SetValue(s, Id("shared"), ARRAY_INDEX_WHOLE, ptr(Number(6)));
    EXPECT_EQ(Member(proto, "shared"), 5);
    EXPECT_EQ(Member(s, "shared"), 6);
    // A name set nowhere on the chain gives false and leaves out unset.
    EXPECT_FALSE(Variable_GetValue(s, Id("none"), ARRAY_INDEX_WHOLE, &out));
    EXPECT_EQ(ValueKind(out), VALUE_UNSET);
    // Through targets: a missing instance id leaves the result as it was.
    SetReal(&out, 42);
    // 100077 is not in the world. The call still returns true and out keeps 42.
    EXPECT_TRUE(Variable_GetValueByTarget(100077, Id("shared"), ARRAY_INDEX_WHOLE, &out));
    EXPECT_EQ(out.val, 42);
    EXPECT_EQ(Error([] { Variable_SetValueByTarget(-3, 100000, ARRAY_INDEX_WHOLE, ptr(Number(1))); }),
              "Unable to find any instance for object index '-3'");
}

// ---- saved games --------------------------------------------------------------------------------------------

TEST_F(VariableAccessTest, SavedGlobalsCarryUserGlobalsAndStructs)
{
    // The global count is written into the save, and a load with a different count is refused (see
    // below).
    g_VariGlobalCount = 3;
    Global_SetDirect(Id("gold"), ARRAY_INDEX_WHOLE, ptr(Number(250)));
    RValue name;
    MakeStringValue(&name, "hero");
    Global_SetDirect(Id("name"), ARRAY_INDEX_WHOLE, &name);
    // The test's reference is dropped; the later read of "hero" shows the global still holds the
    // string.
    ReleaseValue(&name);
    RValue party;
    MakeStructValue(&party);
    Variable_SetValue(party.pObj, Id("size"), ARRAY_INDEX_WHOLE, ptr(Number(4)));
    RValue list;
    CreateArrayFromReals(&list, 2, 1.0, 2.0);
    Variable_SetValue(party.pObj, Id("ids"), ARRAY_INDEX_WHOLE, &list);
    ReleaseValue(&list);
    // A cycle: the struct refers to itself.
    Variable_SetValue(party.pObj, Id("self_ref"), ARRAY_INDEX_WHOLE, &party);
    Global_SetDirect(Id("party"), ARRAY_INDEX_WHOLE, &party);
    // Only gold is marked declared. The reset below clears the mark and the load brings it back.
    Variable_MarkGlobalDeclared(Id("gold"));

    MemoryBuffer buffer;
    Variable_SaveGlobals(&buffer);

    // Everything changes, then the save is loaded back.
    Global_SetDirect(Id("gold"), ARRAY_INDEX_WHOLE, ptr(Number(0)));
    Global_SetDirect(Id("party"), ARRAY_INDEX_WHOLE, ptr(Undefined()));
    Variable_ResetDeclaredGlobals(0);
    ASSERT_TRUE(Variable_LoadGlobals(&buffer));
    EXPECT_EQ(Member(g_pGlobalObject, "gold"), 250);
    EXPECT_STREQ(ValueStringText(*g_pGlobalObject->FindSlot(Id("name"))), "hero");
    RValue* loaded = g_pGlobalObject->FindSlot(Id("party"));
    ASSERT_EQ(ValueKind(*loaded), VALUE_OBJECT);
    ASSERT_NE(loaded->pObj, nullptr);
    // The load builds a new struct instead of reusing the one saved.
    EXPECT_NE(loaded->pObj, party.pObj);
    EXPECT_EQ(Member(loaded->pObj, "size"), 4);
    RValue* ids = loaded->pObj->FindSlot(Id("ids"));
    ASSERT_EQ(ValueKind(*ids), VALUE_ARRAY);
    EXPECT_EQ(ids->pArray->m_length, 2);
    EXPECT_EQ(ValueKind(*loaded->pObj->FindSlot(Id("self_ref"))), VALUE_UNDEFINED);
    EXPECT_TRUE(Variable_IsGlobalDeclared(Id("gold")));

    // A changed global count and a truncated section leave the globals alone.
    g_VariGlobalCount = 4;
    // Rewinds the buffer so the same section is read again under the changed count.
    buffer.at = 0;
    EXPECT_EQ(Error([&] { Variable_LoadGlobals(&buffer); }), "Save game format has changed");
    g_VariGlobalCount = 3;
    MemoryBuffer cut;
    // Half the section is kept. The load fails, and gold keeps the 1 set just before.
    cut.bytes.assign(buffer.bytes.begin(), buffer.bytes.begin() + long(buffer.bytes.size() / 2));
    Global_SetDirect(Id("gold"), ARRAY_INDEX_WHOLE, ptr(Number(1)));
    EXPECT_EQ(Error([&] { Variable_LoadGlobals(&cut); }),
              "Save game data is corrupt: the global section is truncated or malformed");
    EXPECT_EQ(Member(g_pGlobalObject, "gold"), 1);
}

// Value_Write refuses what Value_Read would refuse: 256 levels of nesting
// save and load back, one more is a script error (even 100,000 levels end
// there, never in a host-stack overflow).
TEST_F(VariableAccessTest, SavedValuesAreNestedNoDeeperThanTheReaderTakes)
{
    // Wraps the number 5 in the given number of one-item arrays; levels 0 gives the bare number.
    auto nested = [](int levels) {
        RValue v = Number(5);
        for (int i = 0; i < levels; ++i) {
            RValue array;
            CreateArrayFromReals(&array, 1, 0.0);
            array.pArray->m_items[0] = v;
            v = array;
        }
        return v;
    };
    MemoryBuffer fits;
    Value_Write(&fits, ptr(nested(256)));
    RValue back;
    ASSERT_TRUE(Value_Read(&fits, &back));
    int depth = 0;
    const RValue* at = &back;
    // Counts the wrappers, down to the innermost value.
    while (ValueKind(*at) == VALUE_ARRAY && at->pArray->m_length == 1) {
        at = &at->pArray->m_items[0];
        ++depth;
    }
    EXPECT_EQ(depth, 256);
    EXPECT_EQ(ValueToReal(*at), 5);
    ReleaseValue(&back);

    // Both depths fail with the same message, 257 just past the limit and 100,000 far beyond it.
    for (int levels : {257, 100000}) {
        MemoryBuffer deep;
        EXPECT_EQ(Error([&] { Value_Write(&deep, ptr(nested(levels))); }),
                  "Unable to save: arrays or structs nested more than 256 levels deep")
            << levels;
    }
}

// A console that keeps what is printed.
struct TextConsole final : tagIConsole {
    void Output(const char* format, ...) override __attribute__((format(printf, 2, 3)))
    {
        // vsnprintf cuts each printed piece to 255 characters plus the NUL.
        char piece[256];
        va_list args;
        va_start(args, format);
        vsnprintf(piece, sizeof(piece), format, args);
        va_end(args);
        text += piece;
    }
    std::string text;
};

TEST_F(VariableAccessTest, ValuePrintShowsNestedArraysToAnyDepth)
{
    RValue inner = Number(0);
    CreateArrayFromReals(&inner, 2, 1.0, 2.5);
    RValue outer = Number(0);
    CreateArrayFromReals(&outer, 2, 0.0, 0.0);
    outer.pArray->m_items[0] = inner;
    MakeStringValue(&outer.pArray->m_items[1], "s");
    TextConsole shallow;
    Value_Print(&shallow, &outer);
    // Items are joined by " ," inside "{ " and " }". Reals print as "1" or "2.500000", and strings
    // are quoted.
    EXPECT_EQ(shallow.text, "{ { 1 ,2.500000 } ,\"s\" }");

    RValue many = Number(0);
    CreateArrayFromReals(&many, 0);
    // 31 items. The printed text ends in " ..." before the closing brace, so not all items are
    // shown.
    Array_SetLength(many.pArray, 31);
    TextConsole cut;
    Value_Print(&cut, &many);
    EXPECT_EQ(cut.text.substr(cut.text.size() - 10), " ,0 ...  }");

    // 100,000 levels, and an array inside itself, end.
    RValue deep = Number(3);
    for (int i = 0; i < 100000; ++i) {
        RValue array = Number(0);
        CreateArrayFromReals(&array, 1, 0.0);
        array.pArray->m_items[0] = deep;
        deep = array;
    }
    TextConsole long_;
    Value_Print(&long_, &deep);
    // Each of the 100,000 levels adds "{ " and " }", 4 characters, and the innermost 3 adds 1:
    // 400,001 in all.
    EXPECT_EQ(long_.text.size(), 100000u * 4 + 1);
    RValue self = Number(0);
    CreateArrayFromReals(&self, 1, 0.0);
    // The array contains itself, and its print stops at the inner "{ ... }".
    self.pArray->m_items[0] = self;
    TextConsole cycle;
    Value_Print(&cycle, &self);
    EXPECT_EQ(cycle.text, "{ { ... } }");
}

} // namespace
} // namespace vm_test
