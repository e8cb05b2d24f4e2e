// The handlers' short paths for plain numbers and strings give exactly what
// the general rules give: the remainder of integral doubles against fmod
// (sign of zero included, across the 32-bit, 2^53 and larger ranges), the
// conversions of number values and of double and string items, and string
// values moved into locals and members keep their counts right.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "vm/Code_Variable.h"
#include "vm/Code_VariableAccess.h"
#include "vm/VMCaseTable.h"

namespace vm_test {
namespace {

class PlainPathTest : public InstrTableTest {};

std::string Num(double d)
{
    char text[64];
    snprintf(text, sizeof text, "%.17g", d);
    return text;
}

TEST_F(PlainPathTest, ModuloOfPlainNumbersIsFmod)
{
    const double pairs[][2] = {
        {-6, 3},      {6, -3},       {-7, 3},       {7, -3},       {-0.0, 5},      {0, -5},
        {-2147483648.0, -1}, {-2147483648.0, 7}, {2147483648.0, 7}, {-4294967296.0, -1},
        {9007199254740991.0, 2}, {-9007199254740991.0, 7}, {9007199254740992.0, 3},
        {1e300, 7},   {-1e300, 7},   {7, 1e300},    {5.5, 2},      {-5.5, 2},      {1e-300, 3},
        {123456789, 1000},           {-123456789, -1000},          {3, 4294967296.0},
    };
    std::vector<InstrCase> cases;
    for (const auto& p : pairs) {
        const std::string expected = Num(std::fmod(p[0], p[1]));
        const std::string a = Num(p[0]);
        const std::string b = Num(p[1]);
        cases.push_back({"mod.d.d", {"d:" + a, "d:" + b}, "d:" + expected});
        cases.push_back({"mod.v.v", {"v.num:" + a, "v.num:" + b}, "v.num:" + expected});
        cases.push_back({"mod.v.d", {"d:" + a, "v.num:" + b}, "v.num:" + expected});
        if (p[1] == std::trunc(p[1]) && std::fabs(p[1]) < 2147483648.0)
            cases.push_back({"mod.i.d", {"d:" + a, "i:" + Num(p[1])}, "d:" + expected});
    }
    // A bool value counts as its number.
    cases.push_back({"mod.v.v", {"v.num:-4", "v.bool:1"}, "v.num:-0"});
    RunCases(cases);
}

TEST_F(PlainPathTest, ConversionsOfPlainItemsAndValues)
{
    RunCases({
        {"conv.v.i", {"v.num:-2.7"}, "i:-2"},
        {"conv.v.i", {"v.num:4294967297"}, "i:1"},
        {"conv.v.i", {"v.num:nan"}, "i:0"},
        {"conv.v.i", {"v.num:1e300"}, "i:0"},
        // The edges of the int32 range, inside and just past them.
        {"conv.v.i", {"v.num:2147483647.9"}, "i:2147483647"},
        {"conv.v.i", {"v.num:-2147483648.9"}, "i:-2147483648"},
        {"conv.v.i", {"v.num:2147483648"}, "i:-2147483648"},
        {"conv.v.i", {"v.num:-2147483649"}, "i:2147483647"},
        {"conv.v.i", {"v.bool:1"}, "i:1"},
        {"conv.d.v", {"d:-0"}, "v.num:-0"},
        {"conv.d.v", {"d:nan"}, "v.num:nan"},
        {"conv.s.v", {"s:abc"}, "v.str:abc"},
        {"conv.s.v", {"s:"}, "v.str:"},
    });
}

class PlainStringPathTest : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        g_VMHooks.pushVariable = nullptr;  // the real variable push
        Variable_InitTables(0, 64, 0);
        savedLocalSlots_ = g_VariLocalSlotCount;
        g_VariLocalSlotCount = 8;
        self_ = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    }
    void TearDown() override
    {
        g_VariLocalSlotCount = savedLocalSlots_;
        Variable_FreeTables();
        VMTest::TearDown();
    }

    VXObjectBase* self_ = nullptr;
    uint32_t savedLocalSlots_ = 0;
};

TEST_F(PlainStringPathTest, StringsMovedIntoLocalsAndMembersKeepTheirCounts)
{
    // s = "ab"; s = s + "cd"; s = s + "ef"; self.t = s; self.t = 1;
    // self.t = s + "!"; s = 2; return self.t: every overwritten string is
    // released once, every stored one counted once.
    const std::string s = "$#100000$";
    const std::string t = "$#100001$";
    CCode* code = Load({EntryDef{"ksl_Script_strings",
                                 "push.s \"ab\"\nconv.s.v\npop.v.v local " + s + "\n" +
                                     "push.l.v local " + s + "\npush.s \"cd\"\nconv.s.v\nadd.v.v\npop.v.v local " + s +
                                     "\n" + "push.v local " + s +
                                     "\npush.s \"ef\"\nconv.s.v\nadd.v.v\npop.v.v local " + s + "\n" +
                                     "push.l.v local " + s + "\npop.v.v self " + t + "\n" +
                                     "push.d 1\nconv.d.v\npop.v.v self " + t + "\n" +
                                     "push.l.v local " + s + "\npush.s \"!\"\nconv.s.v\nadd.v.v\npop.v.v self " + t +
                                     "\n" + "push.d 2\nconv.d.v\npop.v.v local " + s + "\n" + "push.v self " + t +
                                     "\nret.v\n",
                                 8, 0}})[0];
    RValue result;
    SetUndefined(&result);
    ExecuteCode(code, self_, self_, &result, nullptr, 0, nullptr);
    ASSERT_EQ(ValueKind(result), VALUE_STRING);
    EXPECT_STREQ(ValueStringText(result), "abcdef!");
    // The result's reference and the member's.
    EXPECT_EQ(RefString_Count(result.pRefString), 2);
    RValue* member = self_->FindSlot(100001);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->pRefString, result.pRefString);
    ReleaseValue(&result);
    EXPECT_EQ(RefString_Count(member->pRefString), 1);
    EXPECT_EQ(LiveLocals(), 0);
}

// The run loop's fast operations leave what the handlers leave, also where
// their guards fail in the middle of a loop: a local that turns from a
// number into an int64 value and then into a string, a comparison against a
// string, and a typed add whose operands stop being plain numbers.
TEST_F(PlainStringPathTest, FastOperationsLeaveWhatTheHandlersLeave)
{
    const char* const programs[] = {
        // s = 0; i = 0; while (i < 12) { if (i == 4) s = int64(s);
        //   if (i >= 8) { t = "x"; u = t } s = s + (i * 3) % 7; i += 1 } return s
        "push.i 0\nconv.i.v\npop.v.v local $#100000$\npush.i 0\nconv.i.v\npop.v.v local $#100001$\n"
        "loop:\npush.l.v local $#100001$\npush.i 12\nset.i.v lt\nbf end\n"
        "push.l.v local $#100001$\npush.i 4\nset.i.v eq\nbf notfour\n"
        "push.l.v local $#100000$\nconv.v.l\nconv.l.v\npop.v.v local $#100000$\n"
        "notfour:\npush.l.v local $#100001$\npush.i 8\nset.i.v lt\nbt number\n"
        "push.s \"x\"\nconv.s.v\npop.v.v local $#100002$\npush.l.v local $#100002$\npop.v.v local $#100003$\n"
        "number:\npush.l.v local $#100000$\npush.l.v local $#100001$\npush.i 3\nmul.i.v\npush.i 7\nmod.i.v\nadd.v.v\n"
        "pop.v.v local $#100000$\n"
        "next:\npush.l.v local $#100001$\npush.i 1\nadd.i.v\npop.v.v local $#100001$\nb loop\n"
        "end:\npush.l.v local $#100000$\nret.v\n",
        // A comparison of a number with a string value, then a branch on it.
        "push.s \"5\"\nconv.s.v\npop.v.v local $#100000$\npush.l.v local $#100000$\npush.i 5\nset.i.v eq\n"
        "bf no\npush.d 1\nconv.d.v\nret.v\nno:\npush.d 2\nconv.d.v\nret.v\n",
        // Division by zero in the plain mod path goes to the handler's error.
        "push.i 7\nconv.i.v\npop.v.v local $#100000$\npush.l.v local $#100000$\npush.i 0\nmod.i.v\nret.v\n",
    };
    const char* const expected[] = {"0:37.000000/<no error>", "0:1.000000/<no error>", "/DoMod :: Divide by zero"};
    for (size_t p = 0; p < sizeof programs / sizeof programs[0]; ++p) {
        const char* program = programs[p];
        std::string results[2];
        for (int fast = 0; fast < 2; ++fast) {
            g_VMFastOps = fast != 0;
            CCode* code = Load({EntryDef{"ksl_Script_fast", program, 8, 0}})[0];
            std::string error = Error([&] {
                RValue r;
                SetUndefined(&r);
                ExecuteCode(code, self_, self_, &r, nullptr, 0, nullptr);
                results[fast] = std::to_string(ValueKind(r)) + ":" + (ValueKind(r) == VALUE_STRING ? ValueStringText(r) : std::to_string(ValueToReal(r)));
                ReleaseValue(&r);
            });
            results[fast] += "/" + error;
        }
        EXPECT_EQ(results[0], results[1]) << program;
        EXPECT_EQ(results[1], expected[p]);
        EXPECT_EQ(LiveLocals(), 0);
    }
    g_VMFastOps = true;
}

TEST_F(PlainStringPathTest, InstanceMembersStillPassTheWriteGuard)
{
    // A plain number stored over a plain number of an instance's member:
    // the managed-instance guard sees the write and may drop it.
    VXObjectBase* instance = AllocObject(0, VALUE_UNSET, OBJECT_KIND_INSTANCE);
    RValue one = Number(1);
    ASSERT_TRUE(Variable_SetValue(instance, 100002, ARRAY_INDEX_WHOLE, &one));
    static int guarded;
    guarded = 0;
    g_VariableInstanceHooks.managedWriteGuard = [](VXObjectBase*, int32_t, const RValue*) {
        ++guarded;
        return true;  // dropped
    };
    CCode* code = Load({EntryDef{"ksl_Script_guarded", "push.d 5\nconv.d.v\npop.v.v self $#100002$\n", 0, 0}})[0];
    ExecuteCode(code, instance, instance, nullptr, nullptr, 0, nullptr);
    g_VariableInstanceHooks = VariableInstanceHooks{};
    EXPECT_EQ(guarded, 1);
    ASSERT_NE(instance->FindSlot(100002), nullptr);
    EXPECT_EQ(instance->FindSlot(100002)->val, 1);
}

TEST_F(PlainStringPathTest, LocalsOfCallerAndCalleeStayApartAcrossCalls)
{
    // main: i = 0; s = 0; while (i < 5) { s = s + f(i); i = i + 1 } return s
    // f(k): i = k * 10; s = 7; return i + s (the caller's ids, its own struct)
    // Local reads go through the context's cell cache: each frame must see
    // its own struct's cells, however often the callee's struct is made
    // again at the address of the one before.
    static std::vector<CCode*> entries;
    g_VMCallHooks.scriptAt = [](int32_t index) -> void* {
        return index >= 0 && size_t(index) < entries.size() ? entries[size_t(index)] : nullptr;
    };
    g_VMCallHooks.scriptCode = [](void* script) { return static_cast<CCode*>(script); };
    const std::string i = "$#100000$";
    const std::string s = "$#100001$";
    std::vector<CCode*> e = Load({
        EntryDef{"main",
                 "push.i 0\nconv.i.v\npop.v.v local " + i + "\npush.i 0\nconv.i.v\npop.v.v local " + s +
                     "\nloop:\npush.l.v local " + i + "\npush.i 5\nset.i.v lt\nbf end\n"
                     "push.l.v local " + s + "\npush.l.v local " + i + "\ncall.i 100001 1\nadd.v.v\n"
                     "pop.v.v local " + s + "\npush.l.v local " + i + "\npush.i 1\nadd.i.v\npop.v.v local " + i +
                     "\nb loop\nend:\npush.l.v local " + s + "\nret.v\n",
                 8, 0},
        EntryDef{"f",
                 "push.v -13 $#0$\npush.i 10\nmul.i.v\npop.v.v local " + i +
                     "\npush.i 7\nconv.i.v\npop.v.v local " + s + "\npush.l.v local " + i +
                     "\npush.l.v local " + s + "\nadd.v.v\nret.v\n",
                 8, 1},
    });
    entries = e;
    RValue result = Run(e[0]);
    g_VMCallHooks = VMCallHooks{};
    entries.clear();
    ASSERT_EQ(ValueKind(result), VALUE_REAL);
    EXPECT_EQ(result.val, 135.0);
    EXPECT_EQ(LiveLocals(), 0);
}


// ---- the translated stream ---------------------------------------------------------------------------

// Runs a program in both loops (the translated stream, then every
// instruction through its handler) with the given arguments; each answer is
// "kind:number" or "kind:text", then "/" and the error ("<no error>").
class StreamTest : public PlainStringPathTest {
protected:
    std::string RunIn(bool fast, const std::string& program, std::vector<RValue> args = {})
    {
        g_VMFastOps = fast;
        CCode* code = Load({EntryDef{"ksl_Script_stream", program, 8, int32_t(args.size())}})[0];
        std::string answer;
        const std::string error = Error([&] {
            RValue r;
            SetUndefined(&r);
            ExecuteCode(code, self_, self_, &r, nullptr, int(args.size()), args.data());
            answer = std::to_string(ValueKind(r)) + ":" +
                     (ValueKind(r) == VALUE_STRING ? ValueStringText(r) : Num(ValueToReal(r)));
            ReleaseValue(&r);
        });
        g_VMFastOps = true;
        for (RValue& a : args)
            ReleaseValue(&a);
        return answer + "/" + error;
    }
    // Both answers, which must agree.
    std::string RunBoth(const std::string& program, const std::vector<RValue>& args = {})
    {
        std::vector<RValue> copies[2];
        for (auto& c : copies)
            for (const RValue& a : args) {
                RValue v;
                CopyValue(&v, &a);
                c.push_back(v);
            }
        const std::string slow = RunIn(false, program, copies[0]);
        const std::string fast = RunIn(true, program, copies[1]);
        EXPECT_EQ(fast, slow) << program;
        EXPECT_EQ(LiveLocals(), 0);
        return fast;
    }
};

const std::string kI = "$#100000$";
const std::string kS = "$#100001$";

// The fused records (a local compared with an immediate and a branch, a
// local plus an immediate stored to a local, an immediate applied to the
// value on top, a value pair stored to a local) meet operands that stop
// being plain numbers halfway through a loop: each failed guard runs the
// instructions alone and the loop carries on with what the handlers left.
TEST_F(StreamTest, GuardsThatFailMidLoopLeaveWhatTheHandlersLeave)
{
    // i = 0; s = 0; while (i < 12) { if (i == 6) { i = int64(i); s = int64(s) }
    //   s = s + (i * 3) % 7; i = i + 1 } return s
    const std::string int64Midway =
        "push.i 0\nconv.i.v\npop.v.v local " + kI + "\npush.i 0\nconv.i.v\npop.v.v local " + kS + "\n"
        "loop:\npush.l.v local " + kI + "\npush.i 12\nset.i.v lt\nbf end\n"
        "push.l.v local " + kI + "\npush.i 6\nset.i.v eq\nbf skip\n"
        "push.l.v local " + kI + "\nconv.v.l\nconv.l.v\npop.v.v local " + kI + "\n"
        "push.l.v local " + kS + "\nconv.v.l\nconv.l.v\npop.v.v local " + kS + "\n"
        "skip:\npush.l.v local " + kS + "\npush.l.v local " + kI + "\npush.i 3\nmul.i.v\npush.i 7\nmod.i.v\nadd.v.v\n"
        "pop.v.v local " + kS + "\n"
        "push.l.v local " + kI + "\npush.i 1\nadd.i.v\npop.v.v local " + kI + "\nb loop\n"
        "end:\npush.l.v local " + kS + "\nret.v\n";
    const std::string answer = RunBoth(int64Midway);
    EXPECT_NE(answer.find(":37/<no error>"), std::string::npos) << answer;

    // s = 0; i = 0; while (i < 6) { s = s + 1; if (i == 3) s = "x"; i = i + 1 }:
    // from the fourth turn the add meets a string.
    const std::string stringMidway =
        "push.i 0\nconv.i.v\npop.v.v local " + kI + "\npush.i 0\nconv.i.v\npop.v.v local " + kS + "\n"
        "loop:\npush.l.v local " + kI + "\npush.i 6\nset.i.v lt\nbf end\n"
        "push.l.v local " + kS + "\npush.i 1\nadd.i.v\npop.v.v local " + kS + "\n"
        "push.l.v local " + kI + "\npush.i 3\nset.i.v ne\nbt next\n"
        "push.s \"x\"\nconv.s.v\npop.v.v local " + kS + "\n"
        "next:\npush.l.v local " + kI + "\npush.i 1\nadd.i.v\npop.v.v local " + kI + "\nb loop\n"
        "end:\npush.l.v local " + kS + "\nret.v\n";
    RunBoth(stringMidway);

    // An argument compared and reduced: a number, a bool, a string, a
    // missing argument.
    const std::string argument =
        "push.v -13 $#0$\npush.i 2\nset.i.v lt\nbf big\npush.d 1\nconv.d.v\nret.v\n"
        "big:\npush.v -13 $#0$\npush.i 1\nsub.i.v\nret.v\n";
    EXPECT_EQ(RunBoth(argument, {Number(5)}), "0:4/<no error>");
    EXPECT_EQ(RunBoth(argument, {Number(1)}), "0:1/<no error>");
    RValue yes;
    yes.val = 1.0;
    yes.flags = 0;
    yes.kind = VALUE_BOOL;
    RunBoth(argument, {yes});
    RValue text;
    MakeStringValue(&text, "5");
    RunBoth(argument, {text});
    ReleaseValue(&text);
    RunBoth(argument);
}

// A branch and a catch that land on the second instruction of a fused run
// run from there: the run's first instruction is skipped, the value already
// on the stack is the operand.
TEST_F(StreamTest, ABranchIntoAFusedRunStartsAtItsTarget)
{
    // x = 100; push 5; goto mid; [push x]; mid: push 1; add; pop y; return y
    const std::string program =
        "push.i 100\nconv.i.v\npop.v.v local " + kI + "\n"
        "push.i 5\nconv.i.v\nb mid\n"
        "push.l.v local " + kI + "\nmid:\npush.i 1\nadd.i.v\npop.v.v local " + kS + "\n"
        "push.l.v local " + kS + "\nret.v\n";
    EXPECT_EQ(RunBoth(program), "0:6/<no error>");
    // The same run entered from its start.
    const std::string whole =
        "push.i 100\nconv.i.v\npop.v.v local " + kI + "\npush.i 0\nconv.i.v\npop.v.v local " + kS + "\n"
        "push.l.v local " + kI + "\npush.i 1\nadd.i.v\npop.v.v local " + kS + "\n"
        "push.l.v local " + kS + "\nret.v\n";
    EXPECT_EQ(RunBoth(whole), "0:101/<no error>");
}

// A store to an element of a local through the local pop's own handler
// does what the general pop handler does with the same instruction: in
// place, grown, and out of range (a negative index raises the pop's error
// instead of vanishing).
TEST_F(StreamTest, LocalElementStoresDoWhatTheGeneralPopDoes)
{
    const std::string make = "push.i 7\nconv.i.v\npush.i 0\npop.v.v local " + kI + "[]\n";
    const std::string read = "push.i 0\npush.v local " + kI + "[]\npush.i 1\npush.v local " + kI +
                             "[]\nadd.v.v\nret.v\n";
    const struct {
        const char* name;
        std::string program;
        const char* answer;  // "" : an out-of-range error
    } cases[] = {
        {"in place", make + "push.i 5\nconv.i.v\npush.i 1\npop.v.v local " + kI + "[]\n" + read, "0:12/<no error>"},
        {"string over a number", make + "push.s \"a\"\nconv.s.v\npush.i 0\npop.v.v local " + kI + "[]\n" +
                                     "push.i 0\npush.v local " + kI + "[]\nret.v\n",
         "1:a/<no error>"},
        {"negative index", make + "push.i 5\nconv.i.v\npush.i -1\npop.v.v local " + kI + "[]\n" + read, ""},
        {"negative index into a number", "push.i 5\nconv.i.v\npush.i -3\npop.v.v local " + kI + "[]\n" + read, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = RunBoth(c.program);
        g_VMSpecialHandlers.popLocalFast = nullptr;
        const std::string general = RunBoth(c.program);
        g_VMSpecialHandlers.popLocalFast = PopLocalFast;
        EXPECT_EQ(local, general);
        if (*c.answer != '\0')
            EXPECT_EQ(local, c.answer);
        else
            EXPECT_NE(local.find("/Pop :: Execution Error - Variable Index [-"), std::string::npos) << local;
    }
}

// The comparison reads the epsilon at each run, not at translation.
TEST_F(StreamTest, ComparisonsReadTheEpsilonEachTime)
{
    const std::string program = "push.d 4.9999\nconv.d.v\npop.v.v local " + kI + "\n"
                                "push.l.v local " + kI + "\npush.i 5\nset.i.v eq\nbf no\n"
                                "push.d 1\nconv.d.v\nret.v\nno:\npush.d 0\nconv.d.v\nret.v\n";
    EXPECT_EQ(RunBoth(program), "0:0/<no error>");
    ASSERT_TRUE(Math_SetEpsilon(0.001));
    EXPECT_EQ(RunBoth(program), "0:1/<no error>");
    ASSERT_TRUE(Math_SetEpsilon(0.00001));
    EXPECT_EQ(RunBoth(program), "0:0/<no error>");
}

// A loop of inline operations only pushes 3,000 values: the stack block
// grows several times in the middle of it, and every value is where the
// plain loop puts it.
TEST_F(StreamTest, TheStackGrowsInsideAHotLoop)
{
    // i = 0; while (i < 3000) { push i + 1; i = i + 1 }; capture the stack
    const std::string program =
        "push.i 0\nconv.i.v\npop.v.v local " + kI + "\n"
        "fill:\npush.l.v local " + kI + "\npush.i 3000\nset.i.v lt\nbf done\n"
        "push.l.v local " + kI + "\npush.i 1\nadd.i.v\n"
        "push.l.v local " + kI + "\npush.i 1\nadd.i.v\npop.v.v local " + kI + "\nb fill\n"
        "done:\nbreak -10\n";
    std::vector<uint8_t> stacks[2];
    for (int fast = 0; fast < 2; ++fast) {
        g_VMFastOps = fast != 0;
        CCode* code = Load({EntryDef{"ksl_Script_grow", program, 8, 0}})[0];
        ExecuteCode(code, self_, self_, nullptr, nullptr, 0, nullptr);
        g_VMFastOps = true;
        ASSERT_FALSE(Captures().empty());
        EXPECT_GT(Captured().blockSize, 3 * VM_STACK_STEP);
        stacks[fast] = Captured().bytes;
    }
    ASSERT_EQ(stacks[1].size(), 3000u * 16);
    EXPECT_EQ(stacks[0], stacks[1]);
    // Value n + 1 lies 3000 - 1 - n values above the top.
    for (int n : {0, 1, 1023, 2999}) {
        RValue v;
        memcpy(&v, stacks[1].data() + size_t(2999 - n) * 16, 16);
        EXPECT_EQ(ValueKind(v), VALUE_REAL);
        EXPECT_EQ(v.val, double(n + 1)) << n;
    }
    EXPECT_EQ(LiveLocals(), 0);
}

// push.s gives the shared string of its index and add joins two strings
// inline: a pushed constant that the receiver adds to stays the same at
// its next push, the typed item form and the value form agree with the
// handlers, and a string met by a number still gets the handler's answer.
TEST_F(StreamTest, SharedStringPushesAndStringAddsLeaveTheConstantAlone)
{
    const std::string t = "$#100002$";
    // s = ""; i = 0; while (i < 4) { t = "ab"; t = t + "x"; s = s + t; i = i + 1 }
    // return s + ("p" + "q") + "ab"
    const std::string program =
        "push.s \"\"\nconv.s.v\npop.v.v local " + kS + "\npush.i 0\nconv.i.v\npop.v.v local " + kI + "\n"
        "loop:\npush.l.v local " + kI + "\npush.i 4\nset.i.v lt\nbf end\n"
        "push.s \"ab\"\nconv.s.v\npop.v.v local " + t + "\n"
        "push.l.v local " + t + "\npush.s \"x\"\nadd.s.v\npop.v.v local " + t + "\n"
        "push.l.v local " + kS + "\npush.l.v local " + t + "\nadd.v.v\npop.v.v local " + kS + "\n"
        "push.l.v local " + kI + "\npush.i 1\nadd.i.v\npop.v.v local " + kI + "\nb loop\n"
        "end:\npush.l.v local " + kS + "\npush.s \"p\"\npush.s \"q\"\nadd.s.s\nadd.s.v\n"
        "push.s \"ab\"\nadd.s.v\nret.v\n";
    EXPECT_EQ(RunBoth(program), std::to_string(VALUE_STRING) + ":abxabxabxabxpqab/<no error>");

    // A string value added to a number (an int32 item, a number value):
    // the handler's error, in both loops.
    for (const char* tail : {"push.s \"a\"\nconv.s.v\npush.i 1\nadd.i.v\nret.v\n",
                             "push.s \"a\"\nconv.s.v\npush.d 2.5\nconv.d.v\nadd.v.v\nret.v\n"})
        EXPECT_NE(RunBoth(tail).find("DoAdd :: Execution Error"), std::string::npos) << tail;

    // The pushed constant is the table's one string: each run takes one
    // reference for its result and leaves the table's own.
    const std::string once = "push.s \"shared\"\nconv.s.v\nret.v\n";
    RefString* first = nullptr;
    CCode* code = Load({EntryDef{"ksl_Script_shared", once, 0, 0}})[0];
    for (int run = 0; run < 3; ++run) {
        RValue r;
        SetUndefined(&r);
        ExecuteCode(code, self_, self_, &r, nullptr, 0, nullptr);
        ASSERT_EQ(ValueKind(r), VALUE_STRING);
        EXPECT_STREQ(ValueStringText(r), "shared");
        if (first == nullptr)
            first = r.pRefString;
        EXPECT_EQ(r.pRefString, first);
        EXPECT_EQ(RefString_Count(r.pRefString), 2);
        ReleaseValue(&r);
    }
}

// s = s + "constant" runs as one record that joins the local's string
// with the shared constant straight into the target local. Its guards fail
// mid-loop (the local turning into a number, the target holding an array)
// and the handlers take over; a string the local shared with another local
// keeps its text and loses exactly the local's reference.
TEST_F(StreamTest, AppendingAConstantToAStringLocal)
{
    const std::string t = "$#100002$";
    // s = ""; t = 0; i = 0; while (i < 6) { if (i == 2) t[0] = 0 (an array);
    //   t = s + "!"; s = s + "ab"; i = i + 1 } return s + t
    const std::string intoOther =
        "push.s \"\"\nconv.s.v\npop.v.v local " + kS + "\npush.i 0\nconv.i.v\npop.v.v local " + t + "\n"
        "push.i 0\nconv.i.v\npop.v.v local " + kI + "\n"
        "loop:\npush.l.v local " + kI + "\npush.i 6\nset.i.v lt\nbf end\n"
        "push.l.v local " + kI + "\npush.i 2\nset.i.v ne\nbt join\n"
        "push.i 0\nconv.i.v\npush.i -7\npush.i 0\npop.v.v stack " + t + "[]\n"
        "join:\npush.l.v local " + kS + "\npush.s \"!\"\nadd.s.v\npop.v.v local " + t + "\n"
        "push.l.v local " + kS + "\npush.s \"ab\"\nadd.s.v\npop.v.v local " + kS + "\n"
        "push.l.v local " + kI + "\npush.i 1\nadd.i.v\npop.v.v local " + kI + "\nb loop\n"
        "end:\npush.l.v local " + kS + "\npush.l.v local " + t + "\nadd.v.v\nret.v\n";
    std::string expected;
    for (int k = 0; k < 11; ++k)
        expected += "ab";
    EXPECT_EQ(RunBoth(intoOther), std::to_string(VALUE_STRING) + ":" + expected + "!/<no error>");

    // s = "a"; i = 0; while (i < 5) { if (i == 3) s = 7; s = s + "b"; i += 1 }:
    // the fourth turn adds a string to a number, the handler's error.
    const std::string turnsNumber =
        "push.s \"a\"\nconv.s.v\npop.v.v local " + kS + "\npush.i 0\nconv.i.v\npop.v.v local " + kI + "\n"
        "loop:\npush.l.v local " + kI + "\npush.i 5\nset.i.v lt\nbf end\n"
        "push.l.v local " + kI + "\npush.i 3\nset.i.v ne\nbt join\n"
        "push.i 7\nconv.i.v\npop.v.v local " + kS + "\n"
        "join:\npush.l.v local " + kS + "\npush.s \"b\"\nadd.s.v\npop.v.v local " + kS + "\n"
        "push.l.v local " + kI + "\npush.i 1\nadd.i.v\npop.v.v local " + kI + "\nb loop\n"
        "end:\npush.l.v local " + kS + "\nret.v\n";
    const std::string numberAnswer = RunBoth(turnsNumber);
    EXPECT_NE(numberAnswer.find("unable to convert string \"b\""), std::string::npos) << numberAnswer;

    // s = "base" (a string of its own); u = s; s = s + "x"; s = s + "y";
    // self.m = u: the shared string keeps its text and only u's reference;
    // each string made on the way is freed when s moves on. "x" and "y" are
    // pushed once first, so that the appends find them shared.
    const std::string u = "$#100003$";
    const std::string m = "$#100004$";
    const std::string shared =
        "push.s \"x\"\nconv.s.v\npopz.v\npush.s \"y\"\nconv.s.v\npopz.v\n"
        "push.s \"base\"\nconv.s.v\npush.s \"\"\nconv.s.v\nadd.v.v\npop.v.v local " + kS + "\n"
        "push.l.v local " + kS + "\npop.v.v local " + u + "\n"
        "push.l.v local " + kS + "\npush.s \"x\"\nadd.s.v\npop.v.v local " + kS + "\n"
        "push.l.v local " + kS + "\npush.s \"y\"\nadd.s.v\npop.v.v local " + kS + "\n"
        "push.l.v local " + u + "\npop.v.v self " + m + "\n"
        "push.l.v local " + kS + "\nret.v\n";
    for (bool fast : {false, true}) {
        g_VMFastOps = fast;
        CCode* code = Load({EntryDef{"ksl_Script_shared_local", shared, 8, 0}})[0];
        RValue r;
        SetUndefined(&r);
        ExecuteCode(code, self_, self_, &r, nullptr, 0, nullptr);
        g_VMFastOps = true;
        ASSERT_EQ(ValueKind(r), VALUE_STRING) << fast;
        EXPECT_STREQ(ValueStringText(r), "basexy") << fast;
        EXPECT_EQ(RefString_Count(r.pRefString), 1) << fast;
        ReleaseValue(&r);
        RValue* kept = self_->FindSlot(100004);
        ASSERT_NE(kept, nullptr);
        EXPECT_STREQ(ValueStringText(*kept), "base") << fast;
        EXPECT_EQ(RefString_Count(kept->pRefString), 1) << fast;
        EXPECT_EQ(LiveLocals(), 0);
    }
}

// The runs a + src op imm (the local pushed whole, the source joined with
// the immediate) and s = s op (top op imm) meet operands that are not plain
// numbers: a local that turns into a string, an argument of every kind, a
// remainder by zero; and a branch into the middle of a run starts there.
TEST_F(StreamTest, LongerArithmeticRunsLeaveWhatTheHandlersLeave)
{
    // i = 0; s = 0; while (i < 9) { if (i == 6) s = "x"; s = s + (i * 3) % 7; i = i + 1 } return s
    const std::string turnsString =
        "push.i 0\nconv.i.v\npop.v.v local " + kI + "\npush.i 0\nconv.i.v\npop.v.v local " + kS + "\n"
        "loop:\npush.l.v local " + kI + "\npush.i 9\nset.i.v lt\nbf end\n"
        "push.l.v local " + kI + "\npush.i 6\nset.i.v ne\nbt skip\n"
        "push.s \"x\"\nconv.s.v\npop.v.v local " + kS + "\n"
        "skip:\npush.l.v local " + kS + "\npush.l.v local " + kI + "\npush.i 3\nmul.i.v\npush.i 7\nmod.i.v\nadd.v.v\n"
        "pop.v.v local " + kS + "\n"
        "push.l.v local " + kI + "\npush.i 1\nadd.i.v\npop.v.v local " + kI + "\nb loop\n"
        "end:\npush.l.v local " + kS + "\nret.v\n";
    RunBoth(turnsString);
    // s = 10; s = s - (s * 2) % 0: the handler's error for a remainder by zero.
    const std::string byZero = "push.i 10\nconv.i.v\npop.v.v local " + kS + "\n"
                               "push.l.v local " + kS + "\npush.l.v local " + kS + "\npush.i 2\nmul.i.v\n"
                               "push.i 0\nmod.i.v\nsub.v.v\npop.v.v local " + kS + "\npush.l.v local " + kS + "\nret.v\n";
    const std::string zeroAnswer = RunBoth(byZero);
    EXPECT_EQ(zeroAnswer.find("<no error>"), std::string::npos) << zeroAnswer;
    // s = 1; s = s - arg0 * 4 - 1: the argument as the joined source.
    const std::string argument = "push.i 1\nconv.i.v\npop.v.v local " + kS + "\n"
                                 "push.l.v local " + kS + "\npush.v -13 $#0$\npush.i 4\nmul.i.v\nsub.v.v\n"
                                 "push.i 1\nsub.i.v\npop.v.v local " + kS + "\npush.l.v local " + kS + "\nret.v\n";
    EXPECT_EQ(RunBoth(argument, {Number(2)}), "0:-8/<no error>");
    RValue yes;
    yes.val = 1.0;
    yes.flags = 0;
    yes.kind = VALUE_BOOL;
    RunBoth(argument, {yes});
    RValue text;
    MakeStringValue(&text, "2");
    RunBoth(argument, {text});
    ReleaseValue(&text);
    RunBoth(argument);
    // s = 100; push s, 5, then 3; goto the mul of a run push 9; mul; add;
    // pop s: 100 + 5 * 3.
    const std::string intoTheRun = "push.i 100\nconv.i.v\npop.v.v local " + kS + "\n"
                                   "push.l.v local " + kS + "\npush.i 5\nconv.i.v\npush.i 3\nb mid\n"
                                   "push.i 9\nmid:\nmul.i.v\nadd.v.v\npop.v.v local " + kS + "\n"
                                   "push.l.v local " + kS + "\nret.v\n";
    EXPECT_EQ(RunBoth(intoTheRun), "0:115/<no error>");
}

// A loop's closing branch runs its fused test itself: the loop ends where
// the handlers end it for a test that branches out (bf) or back in (bt),
// on a local and on an argument, and when the tested local stops being a
// plain number the branch goes to the test's own records.
TEST_F(StreamTest, ALoopsClosingBranchRunsItsTest)
{
    // i = 0; s = 0; while (i < 7) { s = s + i; if (i == 4) i = int64(i); i = i + 1 } return s
    const std::string bf =
        "push.i 0\nconv.i.v\npop.v.v local " + kI + "\npush.i 0\nconv.i.v\npop.v.v local " + kS + "\n"
        "loop:\npush.l.v local " + kI + "\npush.i 7\nset.i.v lt\nbf end\n"
        "push.l.v local " + kS + "\npush.l.v local " + kI + "\nadd.v.v\npop.v.v local " + kS + "\n"
        "push.l.v local " + kI + "\npush.i 4\nset.i.v ne\nbt next\n"
        "push.l.v local " + kI + "\nconv.v.l\nconv.l.v\npop.v.v local " + kI + "\n"
        "next:\npush.l.v local " + kI + "\npush.i 1\nadd.i.v\npop.v.v local " + kI + "\nb loop\n"
        "end:\npush.l.v local " + kS + "\nret.v\n";
    EXPECT_NE(RunBoth(bf).find(":21/<no error>"), std::string::npos);
    // i = 0; goto test; top: i = i + 1; goto test; (never run) test: if (i <= 9) goto top; return i
    const std::string bt = "push.i 0\nconv.i.v\npop.v.v local " + kI + "\nb test\n"
                           "top:\npush.l.v local " + kI + "\npush.i 1\nadd.i.v\npop.v.v local " + kI + "\nb test\n"
                           "push.d 99\nconv.d.v\nret.v\n"
                           "test:\npush.l.v local " + kI + "\npush.i 9\nset.i.v le\nbt top\n"
                           "push.l.v local " + kI + "\nret.v\n";
    EXPECT_EQ(RunBoth(bt), "0:10/<no error>");
    // An argument as the tested source: n = 0; while (arg0 > 3) { n = n + 1; if (n == 5) break } return n
    const std::string argument = "push.i 0\nconv.i.v\npop.v.v local " + kS + "\n"
                                 "loop:\npush.v -13 $#0$\npush.i 3\nset.i.v gt\nbf end\n"
                                 "push.l.v local " + kS + "\npush.i 1\nadd.i.v\npop.v.v local " + kS + "\n"
                                 "push.l.v local " + kS + "\npush.i 5\nset.i.v eq\nbt end\nb loop\n"
                                 "end:\npush.l.v local " + kS + "\nret.v\n";
    EXPECT_EQ(RunBoth(argument, {Number(4)}), "0:5/<no error>");
    EXPECT_EQ(RunBoth(argument, {Number(3)}), "0:0/<no error>");
    RValue text;
    MakeStringValue(&text, "9");
    RunBoth(argument, {text});
    ReleaseValue(&text);
}

// A loop's step of a local (x = y + 1) just before its closing branch runs
// that branch's test too: for every comparison kind, a step of the tested
// local, of another local, and into the tested local from another, the
// loop ends where the handlers end it (s counts the turns, at most 20).
TEST_F(StreamTest, ALoopsStepRunsItsClosingTest)
{
    const std::string j = "$#100002$";
    const struct Step {
        std::string from;
        std::string into;
    } steps[] = {{kI, kI}, {kI, j}, {j, kI}};
    for (const char* cmp : {"lt", "le", "eq", "ne", "ge", "gt"}) {
        for (const Step& step : steps) {
            const std::string program =
                "push.i 0\nconv.i.v\npop.v.v local " + kI + "\npush.i 0\nconv.i.v\npop.v.v local " + kS +
                "\npush.i 3\nconv.i.v\npop.v.v local " + j + "\n"
                "loop:\npush.l.v local " + kI + "\npush.i 0\nset.i.v " + cmp + "\nbf end\n"
                "push.l.v local " + kS + "\npush.i 1\nadd.i.v\npop.v.v local " + kS + "\n"
                "push.l.v local " + kS + "\npush.i 20\nset.i.v eq\nbt end\n"
                "push.l.v local " + step.from + "\npush.i 1\nadd.i.v\npop.v.v local " + step.into + "\nb loop\n"
                "end:\npush.l.v local " + kS + "\npush.i 100\nmul.i.v\npush.l.v local " + kI + "\nadd.v.v\nret.v\n";
            const std::string answer = RunBoth(program);
            EXPECT_NE(answer.find("<no error>"), std::string::npos) << cmp << " " << answer;
            if (strcmp(cmp, "ge") == 0 && step.into == kI) {
                EXPECT_EQ(answer, step.from == kI ? "0:2019/<no error>" : "0:2004/<no error>");
            }
        }
    }
}

// dup.v of the value on top: each copy of a string counts a reference
// (the loop leaves the string with the count it started with), a dup in a
// long loop crosses several stack growths, and a dup with nothing of its
// own function below it gets the handler's error.
TEST_F(StreamTest, DupOfAValueCountsItsCopyAndKeepsToItsFrame)
{
    // s = "ab"; i = 0; while (i < 3000) { push s; dup; add; pop to t (never
    // read); push i; dup; popz; add i, 1 } ; return s + t
    const std::string t = "$#100002$";
    const std::string program =
        "push.s \"ab\"\nconv.s.v\npop.v.v local " + kS + "\npush.i 0\nconv.i.v\npop.v.v local " + kI + "\n"
        "loop:\npush.l.v local " + kI + "\npush.i 3000\nset.i.v lt\nbf end\n"
        "push.l.v local " + kS + "\ndup.v 0\nadd.v.v\npop.v.v local " + t + "\n"
        "push.l.v local " + kI + "\ndup.v 0\npopz.v\n"
        "push.l.v local " + kI + "\npush.i 1\nadd.i.v\npop.v.v local " + kI + "\nb loop\n"
        "end:\npush.l.v local " + kS + "\npush.l.v local " + t + "\nadd.v.v\nret.v\n";
    EXPECT_EQ(RunBoth(program), std::to_string(VALUE_STRING) + ":ababab/<no error>");
    // Values piling up: every dup also grows the stack by one value (plain
    // numbers: a run does not release what its code leaves on the stack).
    const std::string pile =
        "push.i 0\nconv.i.v\npop.v.v local " + kI + "\npush.i 7\nconv.i.v\n"
        "loop:\npush.l.v local " + kI + "\npush.i 3000\nset.i.v lt\nbf end\n"
        "dup.v 0\npush.l.v local " + kI + "\npush.i 1\nadd.i.v\npop.v.v local " + kI + "\nb loop\n"
        "end:\nret.v\n";
    EXPECT_EQ(RunBoth(pile), "0:7/<no error>");
    // popz of what a missing member pushes, and of a struct value.
    RunBoth("push.v self $#100009$\npopz.v\npush.d 1\nconv.d.v\nret.v\n");
    RunBoth("push.i 5\nconv.i.v\npop.v.v self $#100008$\npush.v self $#100008$\npopz.v\n"
            "push.v self $#100008$\nret.v\n");
    // Nothing to duplicate.
    const std::string answer = RunBoth("dup.v 0\nret.v\n");
    EXPECT_EQ(answer.find("<no error>"), std::string::npos) << answer;
}

// The run budget a caller sets to stop code that never ends (the bytecode
// fuzz target): in the stream, loops through a plain branch and a fused
// compare-and-branch and a recursion through direct calls each stop at it,
// leaving nothing behind; a run that ends within it is untouched.
TEST_F(StreamTest, TheRunBudgetStopsEndlessCodeInTheStream)
{
    g_VMFastOps = true;
    static std::vector<CCode*> entries;
    g_VMCallHooks.scriptAt = [](int32_t index) -> void* {
        return index >= 0 && size_t(index) < entries.size() ? entries[size_t(index)] : nullptr;
    };
    g_VMCallHooks.scriptCode = [](void* script) { return static_cast<CCode*>(script); };
    struct Spent {};
    g_VMRunBudgetSpent = [] { throw Spent{}; };
    const std::string i = "$#100000$";
    const struct Case {
        const char* name;
        std::string text;
        int32_t locals;
    } cases[] = {
        {"a plain branch", "loop:\nb loop\n", 0},
        {"a fused compare and branch",
         "push.i 0\nconv.i.v\npop.v.v local " + i + "\nloop:\npush.l.v local " + i + "\npush.i 5\nset.i.v lt\nbt loop\n",
         8},
        {"a branch back to a fused test",
         "push.i 0\nconv.i.v\npop.v.v local " + i + "\nloop:\npush.l.v local " + i +
             "\npush.i 5\nset.i.v lt\nbf end\nb loop\nend:\n",
         8},
        {"a recursion", "push.d 1\nconv.d.v\ncall.i 100000 1\nret.v\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CCode*> e = Load({EntryDef{"main", c.text, c.locals, 1}});
        entries = e;
        g_VMRunBudget = 500;
        EXPECT_THROW(Run(e[0]), Spent);
        EXPECT_EQ(g_VMRunBudget, 0);
        EXPECT_EQ(LiveLocals(), 0);
    }
    // i = 0; while (i < 10) i = i + 1; return i
    std::vector<CCode*> e = Load({EntryDef{"main",
                                        "push.i 0\nconv.i.v\npop.v.v local " + i + "\nloop:\npush.l.v local " + i +
                                            "\npush.i 10\nset.i.v lt\nbf end\npush.l.v local " + i +
                                            "\npush.i 1\nadd.i.v\npop.v.v local " + i + "\nb loop\nend:\npush.l.v local " +
                                            i + "\nret.v\n",
                                        8}});
    g_VMRunBudget = 500;
    RValue result = Run(e[0]);
    EXPECT_EQ(TextOf(result), "10");
    EXPECT_GT(g_VMRunBudget, 0);
    EXPECT_LT(g_VMRunBudget, 500);
    g_VMRunBudget = 0;
    g_VMRunBudgetSpent = nullptr;
    g_VMCallHooks = VMCallHooks{};
    entries.clear();
}

} // namespace
} // namespace vm_test
