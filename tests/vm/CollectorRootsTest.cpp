// What running code holds outside any object stays alive through a
// collection that runs while it runs: the array behind an element reference
// between pushac and popaf, the arguments of a built-in in progress, and the
// run's locals. A built-in that collects stands for any code that may.
#include "script/Code_Array.h"
#include "script/Code_GC.h"
#include "script/Code_GCThread.h"
#include "vm/Code_Function.h"
#include "vm/VMTestSupport.h"

namespace vm_test {
namespace {

class CollectorRootsTest : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        g_VMHooks.breakOperation = nullptr;  // the real array operations
        g_ScriptObjectHooks.gameRunning = [] { return true; };
        GC_SetEnabled(true);
        GC_SetThreadRequested(false);
        GC_CreateGlobalObjects(0);
        GC_EndLoading();
        Made() = nullptr;
        static const int32_t make = RegisterBuiltin("kiln_test_roots_make", Make, 0);
        static const int32_t collect = RegisterBuiltin("kiln_test_roots_collect", Collect, 0);
        static const int32_t collectRead = RegisterBuiltin("kiln_test_roots_collect_read", CollectRead, 1);
        make_ = make;
        collect_ = collect;
        collectRead_ = collectRead;
    }
    void TearDown() override
    {
        EndCollecting();
        VMTest::TearDown();
    }

    static RefDynamicArrayOfRValue*& Made()
    {
        static RefDynamicArrayOfRValue* made = nullptr;
        return made;
    }
    // A new array [[0]]: held by nothing but the result.
    static void Make(RValue& result, CInstance*, CInstance*, int, RValue*)
    {
        RefDynamicArrayOfRValue* inner = CreateArray();
        Array_SetLength(inner, 1);
        inner->m_items[0] = Number(0);
        RefDynamicArrayOfRValue* outer = CreateArray();
        Array_SetLength(outer, 1);
        outer->m_items[0] = Kind(VALUE_ARRAY, inner);
        Made() = outer;
        result = Kind(VALUE_ARRAY, outer);
    }
    static void Collect(RValue&, CInstance*, CInstance*, int, RValue*) { GC_CollectAll(); }
    // Collects, then answers the length of its argument's array.
    static void CollectRead(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
    {
        GC_CollectAll();
        result = Number(argc > 0 && ValueKind(args[0]) == VALUE_ARRAY ? args[0].pArray->m_length : -1);
    }

    std::string Prog(std::string text) const
    {
        const std::pair<const char*, int32_t> names[] = {
            {"%MAKE%", make_}, {"%COLLECT%", collect_}, {"%COLLECTREAD%", collectRead_}};
        for (const auto& [name, index] : names)
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
                text.replace(at, strlen(name), std::to_string(index));
        return text;
    }

    int32_t make_ = -1;
    int32_t collect_ = -1;
    int32_t collectRead_ = -1;
};

// made[0][1] = 5 with a collection between the element reference and the
// store: the made array is held only by the reference on the stack.
TEST_F(CollectorRootsTest, TheArrayBehindAnElementReferenceSurvives)
{
    CCode* code = Load(Prog("push.d 5\nconv.d.v\ncall.i %MAKE% 0\npush.i 0\npushac\n"
                            "call.i %COLLECT% 0\npopz.v\npush.i 1\npopaf\n"));
    RValue result = Run(code);
    ReleaseValue(&result);
    RefDynamicArrayOfRValue* made = Made();
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(made->m_length, 1);
    ASSERT_EQ(ValueKind(made->m_items[0]), VALUE_ARRAY);
    RefDynamicArrayOfRValue* inner = made->m_items[0].pArray;
    ASSERT_EQ(inner->m_length, 2);
    EXPECT_EQ(inner->m_items[1].val, 5.0);
    // Once the store is done nothing holds the array: the next collection
    // takes it.
    const int32_t before = g_ObjectSlots.m_liveCount;
    GC_CollectAll();
    EXPECT_LT(g_ObjectSlots.m_liveCount, before);
}

// A built-in's argument array, held only by the stack, through a collection
// inside the built-in; the run's locals struct too.
TEST_F(CollectorRootsTest, BuiltinArgumentsAndLocalsSurvive)
{
    CCode* code = Load(Prog("call.i %MAKE% 0\ncall.i %COLLECTREAD% 1\nret.v\n"));
    RValue result = Run(code);
    EXPECT_EQ(ValueKind(result), VALUE_REAL);
    EXPECT_EQ(result.val, 1.0);
    ReleaseValue(&result);
}

} // namespace
} // namespace vm_test
