// The built-in function registry: registration order and growth, lookups by
// index and by name, the three function index spaces, and the scripts and
// extension functions reached through the lookup hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "script/Code_Value.h"
#include "vm/Code_Function.h"

namespace {

// Each fake returns a value that differs from the other two, so a test can tell which stored
// pointer ran; ReturnArgc echoes the argument count it was given and not the entry's registered
// argc.
void ReturnOne(RValue& result, CInstance*, CInstance*, int, RValue*) { SetReal(&result, 1); }
void ReturnTwo(RValue& result, CInstance*, CInstance*, int, RValue*) { SetReal(&result, 2); }
void ReturnArgc(RValue& result, CInstance*, CInstance*, int argc, RValue*) { SetReal(&result, argc); }

// A script table as the script module keeps it: position = script index,
// null for an empty slot; lookups answer the last position of a name.
std::vector<const char*> g_scripts;
int32_t FakeFindScriptIndex(const char* name)
{
    // Scans from the end so the highest matching position wins, skipping null slots; no match
    // answers -1.
    for (int32_t i = static_cast<int32_t>(g_scripts.size()) - 1; i >= 0; --i)
        if (g_scripts[i] != nullptr && std::strcmp(g_scripts[i], name) == 0)
            return i;
    return -1;
}

// Extension functions: {name, id, argc}.
struct FakeExtension {
    const char* name;
    int32_t id;
    int32_t argc;
};
std::vector<FakeExtension> g_extensions;
// Answers the id of the first entry with that exact name, or -1 when none matches.
int32_t FakeFindExtension(const char* name)
{
    for (const FakeExtension& e : g_extensions)
        if (std::strcmp(e.name, name) == 0)
            return e.id;
    return -1;
}
// An id missing from the table answers FUNCTION_ARGC_NONE; the argument-count test expects -100
// for such an id (500001).
int32_t FakeExtensionArgc(int32_t id)
{
    for (const FakeExtension& e : g_extensions)
        if (e.id == id)
            return e.argc;
    return FUNCTION_ARGC_NONE;
}

class RegistryTest : public ::testing::Test {
protected:
    // FreeBuiltins runs first so every test starts from an empty table with capacity 0, which
    // GrowsBy500 checks before its first registration. The hooks are saved and then zeroed, so no
    // lookup reaches scripts or extensions until a test installs the fakes.
    void SetUp() override
    {
        FreeBuiltins();
        saved_ = g_FunctionLookupHooks;
        g_FunctionLookupHooks = FunctionLookupHooks{};
        g_scripts.clear();
        g_extensions.clear();
    }
    // Restores the saved hooks so suites that run later see the lookups they installed.
    void TearDown() override
    {
        FreeBuiltins();
        g_FunctionLookupHooks = saved_;
        g_scripts.clear();
        g_extensions.clear();
    }
    void InstallScriptsAndExtensions()
    {
        g_FunctionLookupHooks.findScriptIndex = FakeFindScriptIndex;
        g_FunctionLookupHooks.findExtensionFunctionId = FakeFindExtension;
        g_FunctionLookupHooks.extensionArgCount = FakeExtensionArgc;
    }
    // Filler entries named "fill_<i>" for i in [first, first + n), each
    // taking i % 5 arguments. The names outlive the registry.
    static void RegisterFillers(int first, int n)
    {
        // The deque is static, so a later test registering the same i reuses the text built
        // earlier; appending at the end of a deque leaves existing elements where they are, so
        // pointers given to RegisterBuiltin stay valid.
        static std::deque<std::string> names;  // growing keeps earlier texts in place
        if (names.size() < static_cast<size_t>(first + n))
            names.resize(static_cast<size_t>(first + n));
        for (int i = first; i < first + n; ++i) {
            // Each name is built once; an existing text is never reassigned while the registry may
            // still point at it.
            if (names[i].empty())
                names[i] = "fill_" + std::to_string(i);
            // The argc follows the position: position 2699 takes 2699 % 5 = 4 arguments.
            RegisterBuiltin(names[i].c_str(), ReturnArgc, i % 5);
        }
    }

    FunctionLookupHooks saved_;
};

TEST_F(RegistryTest, PositionsFollowRegistrationAndEntriesCallTheirFunction)
{
    // RegisterBuiltin answers the new entry's position, and positions follow the order of the
    // calls.
    EXPECT_EQ(RegisterBuiltin("abs", ReturnOne, 1), 0);
    EXPECT_EQ(RegisterBuiltin("choose", ReturnArgc, -1), 1);
    EXPECT_EQ(RegisterBuiltin("max", ReturnTwo, -1), 2);
    EXPECT_EQ(g_BuiltinCount, 3);

    const char* name = nullptr;
    BuiltinFunction function = nullptr;
    int32_t argc = 0;
    ASSERT_TRUE(GetBuiltinEntry(1, &name, &function, &argc));
    EXPECT_STREQ(name, "choose");
    EXPECT_EQ(argc, -1);
    RValue args[3];
    RValue result;
    SetUndefined(&result);
    // "choose" was registered with argc -1, yet it receives and echoes the 3 arguments it is
    // given, yielding 3.0.
    function(result, nullptr, nullptr, 3, args);
    EXPECT_EQ(result.val, 3.0);

    // The call path reads the same entry.
    ASSERT_NE(Builtin_At(2), nullptr);
    Builtin_At(2)->function(result, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(result.val, 2.0);
    // One past the last entry, and any negative index, yields null instead of an entry.
    EXPECT_EQ(Builtin_At(3), nullptr);
    EXPECT_EQ(Builtin_At(-1), nullptr);

    // Null outputs are skipped.
    EXPECT_TRUE(GetBuiltinEntry(0, nullptr, nullptr, &argc));
    EXPECT_EQ(argc, 1);
}

TEST_F(RegistryTest, GrowsBy500AndKeepsEntriesInPlace)
{
    // Capacity grows in steps of 500: the 1st entry allocates 500, the 501st raises it to 1000,
    // and the 1001st (position 1000) raises it to 1500.
    EXPECT_EQ(g_BuiltinCapacity, 0);
    RegisterFillers(0, 1);
    EXPECT_EQ(g_BuiltinCapacity, 500);
    RegisterFillers(1, 499);
    EXPECT_EQ(g_BuiltinCount, 500);
    EXPECT_EQ(g_BuiltinCapacity, 500);
    RegisterFillers(500, 1);
    EXPECT_EQ(g_BuiltinCapacity, 1000);
    RegisterFillers(501, 500);
    EXPECT_EQ(g_BuiltinCount, 1001);
    EXPECT_EQ(g_BuiltinCapacity, 1500);
    // Entries kept their positions across the moves.
    for (int32_t position : {0, 499, 500, 1000}) {
        const char* name = nullptr;
        int32_t argc = -7;
        ASSERT_TRUE(GetBuiltinEntry(position, &name, nullptr, &argc));
        EXPECT_EQ(std::string(name), "fill_" + std::to_string(position));
        EXPECT_EQ(argc, position % 5);
    }
}

TEST_F(RegistryTest, EntryOutsideTheTableLeavesOutputsUntouched)
{
    RegisterBuiltin("abs", ReturnOne, 1);
    RegisterBuiltin("sign", ReturnOne, 1);
    // The indices cover one past the table, negatives, the top and bottom of the built-in space,
    // and both int32 extremes.
    for (int32_t index : {2, -1, 99999, 100000, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(index);
        const char* name = "sentinel";
        BuiltinFunction function = ReturnTwo;
        int32_t argc = 42;
        EXPECT_FALSE(GetBuiltinEntry(index, &name, &function, &argc));
        EXPECT_STREQ(name, "sentinel");
        EXPECT_EQ(function, ReturnTwo);
        EXPECT_EQ(argc, 42);
    }
}

TEST_F(RegistryTest, ArgumentCountsAcrossTheIndexSpaces)
{
    // 2700 fillers make position 2699 the last built-in, with argc 2699 % 5 = 4.
    RegisterFillers(0, 2700);
    InstallScriptsAndExtensions();
    g_extensions = {{"ext_zero", 0, 2}, {"ext_seven", 7, 4}};
    // As the rows show, 0 to 99999 is the built-in space, 100000 to 499999 are scripts with argc
    // -1 (g_scripts is empty here), and 500000 plus an id is an extension function, so 500007 is
    // id 7.
    struct Case {
        const char* what;
        int32_t index;
        int32_t argc;
    } cases[] = {
        {"first built-in", 0, 0},
        {"last built-in", 2699, 2699 % 5},
        {"just past the registry", 2700, -100},
        {"top of the built-in space", 99999, -100},
        {"negative", -5, -100},
        {"most negative", INT32_MIN, -100},
        {"first script", 100000, -1},
        {"last script", 499999, -1},
        {"500000 is extension function 0", 500000, 2},
        {"extension function 7", 500007, 4},
        {"missing extension function", 500001, -100},
        {"largest index", INT32_MAX, -100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetFunctionArgCount(c.index), c.argc) << c.what;

    // Without an extension table no extension function exists.
    g_FunctionLookupHooks.extensionArgCount = nullptr;
    EXPECT_EQ(GetFunctionArgCount(500007), -100);
}

TEST_F(RegistryTest, FindFunctionIndexSearchesScriptsThenExtensionsThenBuiltins)
{
    RegisterBuiltin("show_message", ReturnOne, 1);
    RegisterBuiltin("array_length", ReturnOne, 1);
    RegisterBuiltin("ext_and_builtin", ReturnOne, 0);
    RegisterBuiltin("array_length", ReturnTwo, 1);  // a second entry of one name
    RegisterBuiltin("only_builtin", ReturnOne, 0);
    InstallScriptsAndExtensions();
    // Script index = 100000 + position: the last "show_message" is at position 4, giving 100004,
    // and "ext_and_builtin" at position 5 gives 100005.
    g_scripts = {"scr_move", nullptr, "show_message", "scr_move", "show_message", "ext_and_builtin"};
    g_extensions = {{"ext_and_builtin", 3, 0}, {"ext_only", 12, 1}};

    struct Case {
        const char* name;
        bool found;
        int32_t index;
    } cases[] = {
        {"show_message", true, 100004},     // the script wins, the last of that name
        {"scr_move", true, 100003},
        {"ext_and_builtin", true, 100005},  // a script beats the extension and the built-in
        {"ext_only", true, 500012},
        {"array_length", true, 1},          // the first registry entry of the name
        {"only_builtin", true, 4},
        {"no_such_function", false, -1},
        {"", false, -1},
        {"show_messag", false, -1},         // exact names only
    };
    for (const Case& c : cases) {
        // 12345 is a sentinel; every failed lookup must overwrite it with -1.
        int32_t index = 12345;
        EXPECT_EQ(FindFunctionIndex(c.name, &index), c.found) << c.name;
        EXPECT_EQ(index, c.index) << c.name;
    }

    // Nulling position 5 hides that script, so the extension id 3 answers 500003.
    g_scripts.back() = nullptr;  // without the script, the extension comes next
    int32_t index = 0;
    EXPECT_TRUE(FindFunctionIndex("ext_and_builtin", &index));
    EXPECT_EQ(index, 500003);
    g_extensions.clear();        // and then the built-in
    EXPECT_TRUE(FindFunctionIndex("ext_and_builtin", &index));
    EXPECT_EQ(index, 2);

    // A null name fails and still writes -1 to the output.
    index = 7;
    EXPECT_FALSE(FindFunctionIndex(nullptr, &index));
    EXPECT_EQ(index, -1);
    // A null output pointer is allowed when only the found/not-found answer is needed.
    EXPECT_TRUE(FindFunctionIndex("only_builtin", nullptr));
}

TEST_F(RegistryTest, LookupsThatWouldLeaveTheirSpaceFindNothing)
{
    RegisterBuiltin("shared", ReturnOne, 0);
    // 100000 + 400000 = 500000 would land in the extension space, and 500000 + INT32_MAX would
    // overflow int32; both answers are rejected, so "shared" falls through to built-in 0 and
    // "other" finds nothing.
    g_FunctionLookupHooks.findScriptIndex = [](const char*) { return 400000; };       // would read as an extension
    g_FunctionLookupHooks.findExtensionFunctionId = [](const char*) { return INT32_MAX; };  // would overflow
    int32_t index = 0;
    EXPECT_TRUE(FindFunctionIndex("shared", &index));
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(FindFunctionIndex("other", &index));
    EXPECT_EQ(index, -1);
}

TEST_F(RegistryTest, ReplaceBuiltinSwapsTheFirstEntryOfTheName)
{
    RegisterBuiltin("ds_grid_get", ReturnOne, 3);
    RegisterBuiltin("ds_grid_get", ReturnOne, 3);
    RegisterBuiltin("vertex_colour", ReturnOne, 3);

    // Only the first "ds_grid_get" (position 0) takes the new function; its argc 3 stays, and
    // position 1 keeps ReturnOne.
    ReplaceBuiltin("ds_grid_get", ReturnTwo);
    EXPECT_EQ(Builtin_At(0)->function, ReturnTwo);
    EXPECT_EQ(Builtin_At(0)->argc, 3);
    EXPECT_EQ(Builtin_At(1)->function, ReturnOne);

    // Unregistered names and bad arguments change nothing and add nothing.
    ReplaceBuiltin("vertex_position", ReturnTwo);
    ReplaceBuiltin(nullptr, ReturnTwo);
    ReplaceBuiltin("vertex_colour", nullptr);
    EXPECT_EQ(g_BuiltinCount, 3);
    EXPECT_EQ(Builtin_At(2)->function, ReturnOne);
}

TEST_F(RegistryTest, RefusedRegistrationsAddNothing)
{
    // A null name or a null function is refused with -1 and does not grow the count.
    EXPECT_EQ(RegisterBuiltin(nullptr, ReturnOne, 0), -1);
    EXPECT_EQ(RegisterBuiltin("no_function", nullptr, 0), -1);
    EXPECT_EQ(g_BuiltinCount, 0);

    // Position 100,000 would be a script index.
    RegisterFillers(0, 100000);
    EXPECT_EQ(g_BuiltinCount, 100000);
    EXPECT_EQ(RegisterBuiltin("one_too_many", ReturnOne, 0), -1);
    EXPECT_EQ(g_BuiltinCount, 100000);
    int32_t index = 0;
    // A refused entry cannot be found by name either.
    EXPECT_FALSE(FindFunctionIndex("one_too_many", &index));
}

TEST_F(RegistryTest, FreeEmptiesTheTableAndAnotherRunGetsTheSamePositions)
{
    RegisterBuiltin("abs", ReturnOne, 1);
    RegisterBuiltin("sign", ReturnOne, 1);
    // FreeBuiltins resets count, capacity and the table pointer, so registering the same names
    // afterwards gives the same positions from 0 again.
    FreeBuiltins();
    EXPECT_EQ(g_BuiltinCount, 0);
    EXPECT_EQ(g_BuiltinCapacity, 0);
    EXPECT_EQ(g_pBuiltins, nullptr);
    int32_t index = 0;
    EXPECT_FALSE(FindFunctionIndex("abs", &index));
    EXPECT_EQ(GetFunctionArgCount(0), -100);

    RegisterBuiltin("abs", ReturnOne, 1);
    RegisterBuiltin("sign", ReturnOne, 1);
    EXPECT_TRUE(FindFunctionIndex("sign", &index));
    EXPECT_EQ(index, 1);
}

} // namespace
