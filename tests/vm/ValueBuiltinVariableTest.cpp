// The variable built-ins over the interpreter's own variable tables and
// variable access, as installed by Variable_InstallValueBuiltinHooks.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BuiltinVariableTable.h"
#include "script/Code_GC.h"
#include "script/Function_Value.h"
#include "script/ScriptTestSupport.h"
#include "vm/Code_Variable.h"
#include "vm/Code_VariableAccess.h"
#include "vm/Code_VariableByName.h"

using namespace script_test;

namespace {

// Function-local static, so the registry exists before the first hook call. It maps instance ids
// to objects for the findById hook, and TearDown empties it so each test starts with no instances.
std::map<int32_t, VXObjectBase*>& Instances()
{
    static std::map<int32_t, VXObjectBase*> instances;
    return instances;
}

// Built-in row "x" (0) reads and writes one number per test.
double g_x = 0;

class ValueBuiltinVariableTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        // The variable tables are built fresh for every test and freed again by
        // Variable_FreeTables in TearDown.
        Variable_InitTables(0, 8, 0);
        Variable_InstallMemberIdHooks();
        // Each hook set is reset to its default-constructed state before anything is installed, so
        // nothing from an earlier test remains.
        g_ValueBuiltinHooks = ValueBuiltinHooks{};
        Variable_InstallValueBuiltinHooks();
        g_VariableInstanceHooks = VariableInstanceHooks{};
        // Unknown ids give null. The tests rely on this for id 100005, which is never registered:
        // exists reports 0 and names_count reports -1.
        g_VariableInstanceHooks.findById = [](int32_t id) -> VXObjectBase* {
            auto it = Instances().find(id);
            return it == Instances().end() ? nullptr : it->second;
        };
        g_BuiltinVariableAccessHooks = BuiltinVariableAccessHooks{};
        // Only row 0 is served; any other row returns false. The value read is g_x.
        g_BuiltinVariableAccessHooks.get = [](int32_t row, VXObjectBase*, int32_t, RValue* out) {
            if (row != 0)
                return false;
            SetReal(out, g_x);
            return true;
        };
        // Writes g_x only for row 0 and returns whether the row was handled, so other rows report
        // failure.
        g_BuiltinVariableAccessHooks.set = [](int32_t row, VXObjectBase*, int32_t, const RValue* value) {
            if (row == 0)
                g_x = ValueToReal(*value);
            return row == 0;
        };
        // Every test starts with x at 3. Assertions that x is unchanged compare against this.
        g_x = 3;
        // The global object is a plain struct. Globals set by name become cells on it, looked up
        // by variable id.
        g_pGlobalObject = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    }

    void TearDown() override
    {
        for (RValue& v : held_)
            ReleaseValue(&v);
        held_.clear();
        Instances().clear();
        g_pGlobalObject = nullptr;
        g_VariableInstanceHooks = VariableInstanceHooks{};
        g_BuiltinVariableAccessHooks = BuiltinVariableAccessHooks{};
        g_ValueBuiltinHooks = ValueBuiltinHooks{};
        ValueBuiltins_ReleaseRoots();
        Variable_FreeTables();
        ScriptTest::TearDown();
    }

    // The result lives in held_ so it outlives the call and is released in TearDown. The returned
    // reference points into the vector, so a later emplace_back that reallocates would leave it
    // dangling; the tests reserve space first.
    RValue& Call(BuiltinFunction fn, std::vector<RValue> args)
    {
        held_.emplace_back();
        RValue& result = held_.back();
        SetUndefined(&result);
        // Self and other are passed as null, so the built-ins work only from their arguments and
        // the global tables.
        fn(result, nullptr, nullptr, static_cast<int>(args.size()), args.data());
        return result;
    }

    testvars::ScopedTable builtins_;
    std::vector<RValue> held_;
};

TEST_F(ValueBuiltinVariableTest, GlobalsByNameUseTheCompiledIds)
{
    // With 64 slots reserved, references returned by earlier Call results stay valid while later
    // calls append.
    held_.reserve(64);
    Str score("score");
    Str room("room");
    Str x("x");
    EXPECT_EQ(Call(variable_global_exists, {score.v}).val, 0.0);
    Call(variable_global_set, {score.v, Number(12)});
    // The set above gave "score" an id at or above VARIABLE_USER_BASE. The value is then found
    // directly in the global object's slot for that id.
    const int32_t id = Variable_FindId("score");
    ASSERT_GE(id, VARIABLE_USER_BASE) << "the name got a user id";
    RValue* cell = g_pGlobalObject->FindSlot(id);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->val, 12.0);
    EXPECT_EQ(Call(variable_global_get, {score.v}).val, 12.0);
    EXPECT_EQ(Call(variable_global_exists, {score.v}).val, 1.0);

    // A global built-in row is stored under its row; a per-instance one not at all.
    Call(variable_global_set, {room.v, Number(4)});
    EXPECT_EQ(Call(variable_global_get, {room.v}).val, 4.0);
    // "x" is a per-instance row, so a global set reaches neither the setter nor a global cell: g_x
    // keeps 3 and the get is undefined.
    Call(variable_global_set, {x.v, Number(99)});
    EXPECT_EQ(g_x, 3.0);
    EXPECT_EQ(Call(variable_global_get, {x.v}).kind, VALUE_UNDEFINED);
}

TEST_F(ValueBuiltinVariableTest, StructsAndInstancesByName)
{
    held_.reserve(64);
    Str hp("hp");
    Str x("x");
    RValue s;
    MakeStructValue(&s);
    // A struct value is passed directly as the target, without an instance id.
    Call(variable_instance_set, {s, hp.v, Number(8)});
    EXPECT_EQ(Call(variable_instance_get, {s, hp.v}).val, 8.0);
    RValue& names = Call(variable_instance_get_names, {s});
    ASSERT_EQ(names.pArray->m_length, 1);
    EXPECT_STREQ(ValueStringText(names.pArray->m_items[0]), "hp");

    VXObjectBase* instance = AllocObject(0, VALUE_UNSET, OBJECT_KIND_INSTANCE);
    // Registering the object under 100004 lets findById resolve the number passed as the target.
    Instances()[100004] = instance;
    Call(variable_instance_set, {Number(100004), hp.v, Number(2)});
    EXPECT_EQ(instance->FindSlot(Variable_FindId("hp"))->val, 2.0);
    EXPECT_EQ(Call(variable_instance_exists, {Number(100004), hp.v}).val, 1.0);
    EXPECT_EQ(Call(variable_instance_exists, {Number(100005), hp.v}).val, 0.0);
    // Per-instance built-ins go through their getter and setter.
    EXPECT_EQ(Call(variable_instance_get, {Number(100004), x.v}).val, 3.0);
    // The post form returns the value held before the write (3) and stores 5 through the setter
    // into g_x.
    RValue& old = Call(variable_struct_set_post, {Number(100004), x.v, Number(5)});
    EXPECT_EQ(old.val, 3.0);
    EXPECT_EQ(g_x, 5.0);
    // The instance has one user member, "hp". An unknown id gives -1 rather than 0.
    EXPECT_EQ(Call(variable_instance_names_count, {Number(100004)}).val, 1.0);
    EXPECT_EQ(Call(variable_instance_names_count, {Number(100005)}).val, -1.0);
}

} // namespace
