// Native extensions through the real start-up: a game made by the game
// builder names the test extension library of a temporary bundle; both
// loader passes read and bind it (RegisterAllFunctions installs the hooks and
// the extension built-ins), and its scripts call the library by name. The
// library calls the runner back through its interface table and the scripts
// see each effect. runscript as a process shows that a library on
// LD_LIBRARY_PATH is never loaded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "script/ScriptTestSupport.h"
#include "containers/DS_List.h"
#include "containers/DS_Map.h"
#include "containers/DS_Slots.h"
#include "shell/Runner_Load.h"
#include "shell/RunnerTestSupport.h"
#include "support/CaptureStdout.h"
#include "support/Subprocess.h"
#include "vm/Code_Variable.h"
#include "vm/Extension_Libraries.h"
#include "vm/Extension_Packages.h"
#include "vm/Extension_Seams.h"
#include "vm/ExtensionTestSupport.h"
#include "vm/Script_Main.h"

namespace {

// The real containers behind the extension slots (the start-up installs them).
const RValue* RealMapValue(int32_t map, const char* key)
{
    CDS_Map* m = DsMapGet(map);
    if (m == nullptr)
        return nullptr;
    RValue k;
    MakeStringValue(&k, key);
    DsMapNode* node = m->Find(&k);
    ReleaseValue(&k);
    return node == nullptr ? nullptr : &node->value;
}

const RValue* RealListValue(int32_t list, int32_t position)
{
    CDS_List* l = DsListGet(list);
    return l == nullptr ? nullptr : l->GetItem(position);
}

using script_test::Number;

// slot(what, a, b, c) calls the library's ext_slots with its four
// arguments; exists(name) and option(name, option) call the extension
// built-ins; real(x) the library's plain ext_real; unbound() a function whose
// file is a script file; boot is the script file's init function.
const char* const kExtensionGame =
    "header\n name \"extgame\"\nend\n"
    "code slot args 4\n"
    " push.v -13 $#3$\n push.v -13 $#2$\n push.v -13 $#1$\n push.v -13 $#0$\n call.i ext_slots 4\n ret.v\n"
    "end\n"
    "code exists args 1\n push.v -13 $#0$\n call.i extension_exists 1\n ret.v\nend\n"
    "code option args 2\n"
    " push.v -13 $#1$\n push.v -13 $#0$\n call.i extension_get_option_value 2\n ret.v\n"
    "end\n"
    "code real args 1\n push.v -13 $#0$\n call.i ext_real 1\n ret.v\nend\n"
    "code unbound\n call.i from_script_file 0\n ret.v\nend\n"
    "code boot\n push.s \"boot ran\"\n conv.s.v\n call.i kiln_test_print 1\n popz.v\n push.i 0\n conv.i.v\n ret.v\n"
    "end\n"
    "code bye\n push.s \"bye ran\"\n conv.s.v\n call.i kiln_test_print 1\n popz.v\n exit.i\nend\n"
    "code target\n push.i 1\n conv.i.v\n ret.v\nend\n"
    "script slot slot\n"
    "script exists exists\n"
    "script option option\n"
    "script real real\n"
    "script unbound unbound\n"
    "script ksl_Script_ext_boot boot\n"
    "script target target\n"
    "script ksl_Script_ext_bye bye\n"
    "extension \"Ext\" version \"3.1\"\n"
    "    file \"exttest.so\"\n"
    "        func ext_slots 0 symbol \"ext_slots\" args real real real real\n"
    "        func ext_real 1 symbol \"ext_real\" kind 12 args real\n"
    "    file \"boot.ksl\" init \"ext_boot\" final \"ext_bye\"\n"
    "        func from_script_file 2 symbol \"ext_real\"\n"
    "    option \"level\" real \"0.1\"\n"
    "    option \"word\" text \"hello\"\n"
    "end\n";

std::vector<std::string>& ExtensionPrinted()
{
    static std::vector<std::string> lines;
    return lines;
}

class ExtensionEndToEndTest : public runner_test::RunnerPassTest {
protected:
    void SetUp() override
    {
        RunnerPassTest::SetUp();
        ExtensionPrinted().clear();
        bundle_ = std::make_unique<ext_test::TempBundle>();
        Extension_ResetSeams();
    }
    void TearDown() override
    {
        Extension_Reset();
        Extension_ResetSeams();
        bundle_.reset();
        RunnerPassTest::TearDown();
    }

    static void Print(RValue&, CInstance*, CInstance*, int argc, RValue* args)
    {
        ExtensionPrinted().push_back(argc > 0 ? TextOf(args[0]) : "");
    }

    void Load()
    {
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build(kExtensionGame, file_, errors)) << (errors.empty() ? "" : errors[0].message);
        std::string log;
        bool ok = LoadPasses(file_, "kiln_test_print", Print, &log);
        g_ScriptHooks.globalScripts = Runner_GlobalScripts;
        ok = ok && Script_Prepare();
        ASSERT_TRUE(ok) << log;
        log_ = log;
    }

    // Runs a script by name; the result's text.
    std::string Call(const char* name, std::vector<RValue> args)
    {
        const int32_t index = FindScriptByName(name);
        EXPECT_GE(index, 100000) << name;
        ScriptArgList list{int32_t(args.size()), args.data()};
        RValue result;
        SetUndefined(&result);
        ExecuteScript(index, g_pGlobalObject, g_pGlobalObject, int(args.size()), &result, &list);
        const std::string text = TextOf(result);
        ReleaseValue(&result);
        return text;
    }
    std::string Slot(double what, RValue a = Number(0), RValue b = Number(0), RValue c = Number(0))
    {
        return Call("slot", {Number(what), a, b, c});
    }
    static RValue Text(const char* s)
    {
        RValue v;
        MakeStringValue(&v, s);
        return v;
    }

    std::unique_ptr<ext_test::TempBundle> bundle_;
    std::vector<uint8_t> file_;
    std::string log_;
};

TEST_F(ExtensionEndToEndTest, ScriptsCallTheLibraryAndSeeItsCallsIntoTheRunner)
{
    Load();
    // Bound in the header pass; the script file was never opened as a library.
    EXPECT_EQ(log_.find("boot.ksl"), std::string::npos) << log_;
    EXPECT_EQ(Call("real", {Number(21)}), "42");
    // Functions of a script file are never bound: no call, nothing returned.
    EXPECT_EQ(Call("unbound", {}), "undefined");
    EXPECT_EQ(Call("exists", {Text("Ext")}), "1");
    EXPECT_EQ(Call("exists", {Text("EXT")}), "0");
    EXPECT_EQ(Call("option", {Text("Ext"), Text("word")}), "hello");

    // The script file's init function runs as a script on the hidden instance.
    EXPECT_TRUE(Extension_RunInitFunctions());
    EXPECT_EQ(ExtensionPrinted(), std::vector<std::string>{"boot ran"});
    EXPECT_TRUE(Extension_RunFinalFunctions());
    EXPECT_EQ(ExtensionPrinted(), (std::vector<std::string>{"boot ran", "bye ran"}));

    CaptureStdout capture;
    EXPECT_EQ(Slot(0), "undefined");
    const std::string console = capture.Finish();
    EXPECT_NE(console.find("slot0 short 1\n"), std::string::npos);
    EXPECT_NE(console.find("slot1 " + std::string(3000, 'x') + " end\n"), std::string::npos);

    struct Case {
        const char* name;
        int what;
        std::vector<RValue> args;  // after "what"
        const char* result;
    };
    std::vector<Case> cases = {
        {"memory blocks and a copied text", 1, {}, "grown"},
        {"argument getters", 2, {Number(1.5), Number(2), Text("four")}, "[ 7.50 ]"},
        {"real array", 3, {}, "[ 1.50,2.50,3.50 ]"},
        {"script by name", 4, {Text("target")}, "[ 100006 ]"},
        {"base64 too small", 6, {Number(11)}, "refused"},
        {"base64 fits", 6, {Number(12)}, "aGVsbG8="},
        {"function index of a script", 7, {Text("target")}, "[ 1,100006 ]"},
        {"function index of an extension", 7, {Text("ext_real")}, "[ 1,500001 ]"},
        {"kind of an argument", 8, {Text("t")}, "[ 1 ]"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RValue>& a = c.args;
        while (a.size() < 3)
            a.push_back(Number(0));
        EXPECT_EQ(Slot(double(c.what), a[0], a[1], a[2]), c.result);
    }

    // A struct built and read back through the struct slots.
    {
        const int32_t index = FindScriptByName("slot");
        RValue args[4] = {Number(5), Number(0), Number(0), Number(0)};
        ScriptArgList list{4, args};
        RValue result;
        SetUndefined(&result);
        ExecuteScript(index, g_pGlobalObject, g_pGlobalObject, 4, &result, &list);
        ASSERT_EQ(ValueKind(result), VALUE_OBJECT);
        const std::pair<const char*, const char*> members[] = {
            {"x", "4"}, {"name", "ext"}, {"ok", "1"}, {"big", "1099511627776"},
            {"members", "44"}, {"x_read", "4"}, {"missing", "1"}};
        for (const auto& [name, text] : members) {
            const RValue* m = Object_FindMemberValue(result.pObj, name);
            ASSERT_NE(m, nullptr) << name;
            EXPECT_EQ(TextOf(*m), text) << name;
        }
        EXPECT_EQ(ValueKind(*Object_FindMemberValue(result.pObj, "ok")), VALUE_BOOL);
        EXPECT_EQ(ValueKind(*Object_FindMemberValue(result.pObj, "big")), VALUE_INT64);
    }

    // A map (a real ds_map) posted as an asynchronous event (stand-in queue).
    EXPECT_EQ(Slot(10), "[ 0,0 ]");
    int32_t map = -1, subtype = -1, buffer = 0;
    ASSERT_TRUE(ExtensionStandIn_Posted(0, &map, &subtype, &buffer));
    EXPECT_EQ(subtype, 70);
    EXPECT_EQ(buffer, -1);
    ASSERT_NE(RealMapValue(map, "b"), nullptr);
    EXPECT_STREQ(ValueStringText(*RealMapValue(map, "b")), "text");
    EXPECT_EQ(RealMapValue(map, "a")->val, 1.5);

    // Options and the version through the slots.
    EXPECT_EQ(Slot(11, Text("Ext"), Text("word")), "hello");
    EXPECT_EQ(Slot(12, Text("Ext"), Text("level")), TextOf(Number(double(0.1f))));
    EXPECT_EQ(Slot(13, Text("Ext"), Text("level")), "[ " + TextOf(Number(double(0.1f))) + " ]");
    EXPECT_EQ(Slot(13, Text("Ext"), Text("missing")), "[ 0 ]");
    EXPECT_EQ(Slot(14, Text("Ext")), "3.1");
    // Slot 62 honours the capacity.
    EXPECT_EQ(Slot(15, Number(64)), "assets/file.txt");
    EXPECT_EQ(Slot(15, Number(15)), "false");
    // A list with a 64-bit integer, under the lock like the other list slots.
    EXPECT_EQ(Slot(16), "[ 0 ]");
    EXPECT_EQ(RealListValue(0, 0)->kind, VALUE_INT64);

    // Errors the library raises reach the script as script errors.
    EXPECT_EQ(ErrorOf([&] { Slot(9, Number(5)); }), "Data structure with index does not exist.");
    EXPECT_EQ(ErrorOf([&] { Slot(17); }), "ext error 42");
    const std::string undefinedText = ErrorOf([&] { Slot(12, Text("Ext"), Text("missing")); });
    EXPECT_NE(undefinedText.find("incorrect type (undefined)"), std::string::npos) << undefinedText;
}

TEST_F(ExtensionEndToEndTest, RunscriptNeverLoadsALibraryFromTheSearchPath)
{
    // decoy.so and libdecoy.so lie only in a directory on LD_LIBRARY_PATH.
    const std::string decoys = bundle_->Root() + "/decoys";
    std::filesystem::create_directories(decoys);
    std::filesystem::copy_file(EXTLIB_DECOY_PATH, decoys + "/decoy.so");
    std::filesystem::copy_file(EXTLIB_DECOY_PATH, decoys + "/libdecoy.so");
    const std::string game =
        "header\n name \"decoygame\"\nend\n"
        "code main\n"
        " push.d 21\n conv.d.v\n call.i ext_real 1\n call.i show_debug_message 1\n popz.v\n"
        " call.i decoy_value 0\n ret.v\n"
        "end\n"
        "script main main\n"
        "extension \"Ext\"\n"
        "    file \"exttest.so\"\n"
        "        func ext_real 0 symbol \"ext_real\" args real\n"
        "    file \"decoy.dll\"\n"
        "        func decoy_value 1 symbol \"decoy_value\"\n"
        "end\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors));
    std::ofstream(bundle_->Root() + "/game.unx", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

    const SubprocessResult run = RunSubprocess("cd '" + bundle_->Root() + "' && LD_LIBRARY_PATH='" + decoys +
                                               "' '" RUNSCRIPT_PATH "' game.unx main 2>&1");
    ASSERT_TRUE(run.ok) << run.error << run.output;
    EXPECT_NE(run.output.find("42\nresult: 0\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("error trying to load decoy.dll - no such file in the game bundle"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("error trying to load libdecoy.so"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("DECOY"), std::string::npos) << run.output;
}

} // namespace
