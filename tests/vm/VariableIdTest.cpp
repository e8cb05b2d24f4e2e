// Variable names and ids: the loader's resolution, members made by name at
// run time, the name map, id-to-name, the older data format, the code-locals
// table, the declared-global flags, and the member-id hooks of collected
// objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/Code_Object.h"
#include "script/Code_ObjectSlots.h"
#include "vm/BuiltinVariableTable.h"
#include "vm/Code_Variable.h"

namespace {

class VariableTest : public ::testing::Test {
protected:
    void SetUp() override { Variable_InitTables(0, 4, 0); }
    void TearDown() override
    {
        Variable_FreeTables();
        Variable_FreeDeclaredGlobals();
    }

    testvars::ScopedTable builtins_;
};

TEST_F(VariableTest, LoaderKeepsBuiltinRowsAndNumbersUserNamesByFirstAppearance)
{
    // The VARI entries in chunk order, and the id each one resolves to.
    struct Case {
        const char* name;
        int32_t id;
    } chunk[] = {
        {"x", 0},              // built-in: its row
        {"score", 100000},     // first user name
        {"x", 0},
        {"score", 100000},     // repeats reuse the id
        {"argument0", 6},      // a global built-in keeps its row too
        {"hp", 100001},
        {"Score", 100002},     // names are case-sensitive
    };
    for (const Case& c : chunk)
        EXPECT_EQ(Variable_FindOrAdd(c.name), c.id) << c.name;

    EXPECT_EQ(Variable_UserNameCount(), 3);
    // Built-in names never enter the name map.
    EXPECT_EQ(Variable_FindId("x"), -1);
    EXPECT_EQ(Variable_FindId("hp"), 100001);
    EXPECT_EQ(Variable_GetName(0), std::string("x"));
    EXPECT_EQ(Variable_GetName(100000), std::string("score"));
    EXPECT_EQ(Variable_GetName(100002), std::string("Score"));
}

TEST_F(VariableTest, GlobalsInstanceVariablesAndStructMembersShareOneIdSpace)
{
    const int32_t total = Variable_FindOrAdd("total");   // a global in the chunk
    const int32_t speed = Variable_FindOrAdd("speed");   // an instance variable
    EXPECT_EQ(total, 100000);
    EXPECT_EQ(speed, 100001);

    // Members made by name at run time find the loader's ids, and new names
    // take the next position; the loader then sees them too.
    EXPECT_EQ(Struct_GetOrAddMemberId("speed"), speed);
    EXPECT_EQ(Struct_GetOrAddMemberId("label"), 100002);
    EXPECT_EQ(Struct_GetOrAddMemberId("direction"), 2);  // a built-in name gives its row
    EXPECT_EQ(Variable_FindOrAdd("label"), 100002);
    EXPECT_EQ(Struct_FindMemberId(nullptr, "label"), 100002);
    EXPECT_EQ(Struct_FindMemberId(nullptr, "never_seen"), -1);
    EXPECT_EQ(Variable_UserNameCount(), 3);
}

TEST_F(VariableTest, NameArrayGrowsBy8AndTheMapDoublesPast60Percent)
{
    EXPECT_EQ(Variable_UserNameCapacity(), 4);
    ASSERT_NE(Variable_NameMap(), nullptr);
    EXPECT_EQ(Variable_NameMap()->Capacity(), 128);
    EXPECT_EQ(Variable_NameMap()->GrowThreshold(), 76);

    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i)
        names.push_back("v" + std::to_string(i));
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(Variable_FindOrAdd(names[i].c_str()), 100000 + i);
        if (i == 4) {
            EXPECT_EQ(Variable_UserNameCapacity(), 12);
        }
        if (i == 76) {
            EXPECT_EQ(Variable_NameMap()->Capacity(), 128);  // 77 names: it went in at count 76
        }
        if (i == 77) {
            EXPECT_EQ(Variable_NameMap()->Capacity(), 256);  // the count 77 exceeded 76 first
        }
    }
    EXPECT_EQ(Variable_UserNameCapacity(), 300);  // 4 + 37 steps of 8
    EXPECT_EQ(Variable_NameMap()->Capacity(), 512);
    // Every name survives the rehashes in both directions.
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(Variable_FindId(names[i].c_str()), 100000 + i);
        EXPECT_EQ(Variable_GetName(100000 + i), names[i]);
    }
}

TEST_F(VariableTest, GetNameOfEveryKindOfId)
{
    Variable_FindOrAdd("score");
    Variable_FindOrAdd("lives");
    struct Case {
        int32_t id;
        const char* name;
    } cases[] = {
        {0, "x"},
        {3, "image_index"},                              // the last per-instance row
        {4, "argument_relative"},                        // the first global row
        {8, "room"},
        {9, "<unknown built-in variable>"},              // past the table
        {99999, "<unknown built-in variable>"},
        {-1, "<unknown built-in variable>"},
        {INT32_MIN, "<unknown built-in variable>"},
        {100000, "score"},
        {100001, "lives"},
        {100002, "<unknown variable>"},                  // 100,000 + count
        {INT32_MAX, "<unknown variable>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Variable_GetName(c.id), std::string(c.name)) << c.id;

    // Without a built-in table no row has a name.
    BuiltinVariableHooks saved = g_BuiltinVariableHooks;
    g_BuiltinVariableHooks = BuiltinVariableHooks{};
    EXPECT_EQ(Variable_GetName(0), std::string("<unknown built-in variable>"));
    EXPECT_EQ(Variable_FindOrAdd("x"), 100002);  // now an ordinary user name
    g_BuiltinVariableHooks = saved;
}

TEST_F(VariableTest, BuiltinSplitComesFromTheTable)
{
    EXPECT_EQ(Variable_BuiltinCount(), 9);
    EXPECT_EQ(Variable_BuiltinInstanceCount(), 4);
    EXPECT_EQ(Variable_FindBuiltin("argument"), Variable_FindBuiltin("argument_relative") + 1);
    EXPECT_EQ(Variable_FindBuiltin("nope"), -1);
    EXPECT_EQ(Variable_FindBuiltin(nullptr), -1);

    g_BuiltinVariableHooks.find = [](const char*) { return -7; };  // any negative answer means none
    EXPECT_EQ(Variable_FindBuiltin("x"), -1);
    EXPECT_EQ(Variable_FindOrAdd("x"), 100000);
}

TEST_F(VariableTest, FindIdForScope)
{
    Variable_FindOrAdd("score");
    struct Case {
        const char* name;
        int32_t scope;
        int32_t id;
    } cases[] = {
        {"room", 0, 8},  {"room", 3, 8},  {"room", -1, 8},  // built-in rows in any scope
        {"score", 0, 100000}, {"score", 1, 100000}, {"score", 2, 100000}, {"score", 4, 100000},
        {"score", 3, -1}, {"score", 5, -1}, {"score", -1, -1},
        {"missing", 0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Variable_FindIdForScope(c.name, c.scope), c.id) << c.name << " scope " << c.scope;
    EXPECT_EQ(Variable_FindIdForScope(nullptr, 0), -1);
}

TEST_F(VariableTest, NullNamesFindNothingAndAddNothing)
{
    EXPECT_EQ(Variable_FindOrAdd(nullptr), -1);
    EXPECT_EQ(Struct_GetOrAddMemberId(nullptr), -1);
    EXPECT_EQ(Variable_FindId(nullptr), -1);
    EXPECT_EQ(Struct_FindMemberId(nullptr, nullptr), -1);
    EXPECT_EQ(Variable_FindOrAddOld(nullptr), -1);
    EXPECT_EQ(Variable_FindOrAddGlobalOld(nullptr), -1);
    EXPECT_EQ(FindGlobalVarNameOld(nullptr), -1);
    EXPECT_EQ(Variable_UserNameCount(), 0);
}

TEST_F(VariableTest, TablesWorkBeforeAnyChunkAndRestartFromScratch)
{
    Variable_FreeTables();
    EXPECT_EQ(Variable_FindId("early"), -1);
    EXPECT_EQ(Struct_GetOrAddMemberId("early"), 100000);  // a member named before loading
    EXPECT_EQ(Variable_UserNameCapacity(), 8);

    // The next game's chunk starts the numbering again.
    Variable_InitTables(3, 10, 2);
    EXPECT_EQ(Variable_FindId("early"), -1);
    EXPECT_EQ(Variable_FindOrAdd("later"), 100000);
    EXPECT_EQ(Variable_UserNameCapacity(), 10);
    Variable_InitTables(0, -5, 0);  // a negative capacity is an empty array
    EXPECT_EQ(Variable_UserNameCapacity(), 0);
    EXPECT_EQ(Variable_FindOrAdd("again"), 100000);
}

TEST_F(VariableTest, OlderFormatSearchesOneArray)
{
    Variable_InitTablesOld();
    ASSERT_TRUE(Variable_IsOldFormat());
    EXPECT_EQ(Variable_FindOrAddOld("x"), 0);
    EXPECT_EQ(Variable_FindOrAddOld("score"), 100000);
    EXPECT_EQ(Variable_FindOrAddOld("score"), 100000);  // the array grew once
    EXPECT_EQ(FindGlobalVarNameOld("score"), 100000);
    EXPECT_EQ(FindGlobalVarNameOld("x"), -1);            // the built-in never entered the array
    EXPECT_EQ(Variable_FindOrAddOld("lives"), 100001);
    // The find-or-add without the built-in step puts even a built-in name in
    // the array.
    EXPECT_EQ(Variable_FindOrAddGlobalOld("x"), 100002);
    EXPECT_EQ(Variable_FindOrAddGlobalOld("lives"), 100001);

    EXPECT_EQ(Variable_GetName(100001), std::string("lives"));
    EXPECT_EQ(Variable_GetName(100003), std::string("<unknown variable>"));
    EXPECT_EQ(Variable_GetName(1), std::string("y"));
    EXPECT_EQ(Variable_GetNameOld(99999), std::string("<unknown variable>"));
    // The newer tables are untouched by the older format.
    EXPECT_EQ(Variable_UserNameCount(), 0);
    EXPECT_EQ(Variable_FindId("score"), -1);

    Variable_InitTables(0, 0, 0);
    EXPECT_FALSE(Variable_IsOldFormat());
    EXPECT_EQ(FindGlobalVarNameOld("score"), -1);
}

TEST_F(VariableTest, CodeLocalsKeepTheirSlotOrder)
{
    const CodeLocalName locals[] = {{2, "c"}, {0, "a"}, {1, "b"}, {9, "out_of_range"}};
    ASSERT_TRUE(Variable_AddCodeLocals("ksl_Script_step", 3, locals));
    ASSERT_TRUE(Variable_AddCodeLocals("draw_event", 0, nullptr));
    EXPECT_FALSE(Variable_AddCodeLocals("bad", -1, locals));
    EXPECT_FALSE(Variable_AddCodeLocals("bad", 2, nullptr));
    ASSERT_EQ(Variable_CodeLocalsCount(), 2);

    const CodeLocals* step = Variable_GetCodeLocals(0);
    ASSERT_NE(step, nullptr);
    EXPECT_STREQ(step->codeName, "ksl_Script_step");
    ASSERT_EQ(step->count, 3);
    EXPECT_STREQ(step->names[0], "a");
    EXPECT_STREQ(step->names[1], "b");
    EXPECT_STREQ(step->names[2], "c");
    EXPECT_EQ(Variable_GetCodeLocals(1)->count, 0);
    EXPECT_EQ(Variable_GetCodeLocals(2), nullptr);
    EXPECT_EQ(Variable_GetCodeLocals(-1), nullptr);

    // The next game's variable chunk starts an empty table.
    Variable_InitTables(0, 0, 0);
    EXPECT_EQ(Variable_CodeLocalsCount(), 0);
}

TEST_F(VariableTest, DeclaredGlobalFlags)
{
    Variable_InitDeclaredGlobals();
    EXPECT_EQ(g_DeclaredGlobalsSize, 10000);
    EXPECT_FALSE(Variable_IsGlobalDeclared(100000));

    Variable_MarkGlobalDeclared(100005);
    Variable_MarkGlobalDeclared(5);        // built-in ids are ignored
    Variable_MarkGlobalDeclared(99999);
    EXPECT_TRUE(Variable_IsGlobalDeclared(100005));
    EXPECT_FALSE(Variable_IsGlobalDeclared(100004));
    EXPECT_FALSE(Variable_IsGlobalDeclared(5));
    EXPECT_FALSE(Variable_IsGlobalDeclared(99999));
    EXPECT_FALSE(Variable_IsGlobalDeclared(-1));
    EXPECT_EQ(g_DeclaredGlobalsSize, 10000);

    // Reading beyond the array answers false and grows nothing.
    EXPECT_FALSE(Variable_IsGlobalDeclared(100000 + 10000 + 20000));
    EXPECT_FALSE(Variable_IsGlobalDeclared(INT32_MAX));
    EXPECT_EQ(g_DeclaredGlobalsSize, 10000);

    struct Grow {
        int32_t id;
        int32_t size;
    } grows[] = {
        {100000 + 10000, 11000},         // the first id past the end: one step
        {100000 + 10999, 11000},         // already inside
        {100000 + 16500, 17000},         // several steps in one go
    };
    for (const Grow& g : grows) {
        Variable_MarkGlobalDeclared(g.id);
        EXPECT_TRUE(Variable_IsGlobalDeclared(g.id)) << g.id;
        EXPECT_EQ(g_DeclaredGlobalsSize, g.size) << g.id;
    }
    // New bytes are zero, old flags kept.
    EXPECT_FALSE(Variable_IsGlobalDeclared(100000 + 16499));
    EXPECT_TRUE(Variable_IsGlobalDeclared(100005));

    // Ids no instruction can carry are ignored.
    Variable_MarkGlobalDeclared(VARIABLE_ID_MAX + 1);
    Variable_MarkGlobalDeclared(INT32_MAX);
    EXPECT_EQ(g_DeclaredGlobalsSize, 17000);
}

TEST_F(VariableTest, DeclaredGlobalFlagsWithoutAnArrayAndAfterReset)
{
    EXPECT_FALSE(Variable_IsGlobalDeclared(100000));
    Variable_MarkGlobalDeclared(100000 + 2500);
    EXPECT_EQ(g_DeclaredGlobalsSize, 3000);
    EXPECT_TRUE(Variable_IsGlobalDeclared(100000 + 2500));

    EXPECT_TRUE(Variable_ResetDeclaredGlobals(20));
    EXPECT_EQ(g_DeclaredGlobalsSize, 20);
    EXPECT_FALSE(Variable_IsGlobalDeclared(100000 + 2500));
    EXPECT_FALSE(Variable_ResetDeclaredGlobals(INT32_MAX));  // refused, array kept
    EXPECT_EQ(g_DeclaredGlobalsSize, 20);
    EXPECT_TRUE(Variable_ResetDeclaredGlobals(0));
    EXPECT_EQ(g_DeclaredGlobalsSize, 0);
    EXPECT_EQ(g_pDeclaredGlobals, nullptr);
}

// Collected objects name their members through the installed hooks.
class MemberIdHookTest : public VariableTest {
protected:
    void SetUp() override
    {
        VariableTest::SetUp();
        saved_ = g_ScriptObjectHooks;
        g_ScriptObjectHooks = ScriptObjectHooks{};
        Variable_InstallMemberIdHooks();
    }
    void TearDown() override
    {
        for (VXObjectBase* object : objects_) {
            object->ReleaseProperties();
            FreeObjectSlot(object->m_collectorSlot);
            delete object;
        }
        g_ScriptObjectHooks = saved_;
        VariableTest::TearDown();
    }
    VXObjectBase* NewStruct()
    {
        objects_.push_back(AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT));
        return objects_.back();
    }

    ScriptObjectHooks saved_;
    std::vector<VXObjectBase*> objects_;
};

TEST_F(MemberIdHookTest, MembersByNameUseTheVariableIds)
{
    const int32_t hp = Variable_FindOrAdd("hp");  // as the loader would
    VXObjectBase* a = NewStruct();
    a->AddReal("hp", 10, 7);
    a->AddReal("mana", 4, 7);  // a name first met at run time

    const int32_t mana = Variable_FindId("mana");
    EXPECT_EQ(mana, 100001);
    ASSERT_NE(a->FindSlot(hp), nullptr);
    EXPECT_EQ(a->FindSlot(hp)->val, 10.0);
    ASSERT_NE(a->FindSlot(mana), nullptr);
    EXPECT_EQ(a->FindSlot(mana)->val, 4.0);

    // Another struct and the loader agree on the same ids.
    VXObjectBase* b = NewStruct();
    b->AddReal("mana", 9, 7);
    EXPECT_EQ(b->FindSlot(mana)->val, 9.0);
    EXPECT_EQ(Variable_FindOrAdd("mana"), mana);

    // Looking up an unknown name adds no id.
    EXPECT_FALSE(a->HasMember("never"));
    EXPECT_EQ(a->FindMember("never"), nullptr);
    EXPECT_EQ(Variable_FindId("never"), -1);
    EXPECT_EQ(Variable_UserNameCount(), 2);
}

TEST_F(MemberIdHookTest, MemberNamedLikeABuiltinVariableIsFoundAgain)
{
    VXObjectBase* s = NewStruct();
    s->AddReal("x", 3, 7);  // stored under the built-in row of "x"
    ASSERT_NE(s->FindSlot(0), nullptr);
    EXPECT_EQ(s->FindSlot(0)->val, 3.0);
    ASSERT_NE(s->FindMember("x"), nullptr);
    EXPECT_EQ(s->FindMember("x")->val, 3.0);
    EXPECT_TRUE(s->HasMember("x"));
    EXPECT_FALSE(s->HasMember("y"));
}

} // namespace
