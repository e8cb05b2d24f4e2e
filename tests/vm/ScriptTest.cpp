// The script table over games written by the game builder: the CODE chunk is
// recorded by the code loader, the SCPT chunk read by ReadScriptChunk and the
// GLOB list handed over through the script hooks, as the loader passes do.
// Scripts report through small test built-ins called by number.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/JS_Object.h"
#include "script/ScriptTestSupport.h"
#include "vm/Code_Function.h"
#include "vm/Code_Load.h"
#include "vm/Code_Main_Entries.h"
#include "vm/GameFileTestSupport.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"

namespace {

using namespace script_test;

using game_test::Put;
using game_test::U32;

class ScriptTableTest : public game_test::ScriptTableFixture {
protected:
    void SetUp() override
    {
        ScriptTableFixture::SetUp();
        g_ScriptHooks.globalScripts = [](const uint8_t** list) {
            *list = Current()->glob_;
            return Current()->globCount_;
        };
        g_ScriptHooks.newRoomCode = [] { return Current()->roomCode_; };
        Current() = this;
        Log().clear();
        log_ = Builtin("kiln_test_script_log", LogBuiltin, -1);
        seen_ = Builtin("kiln_test_script_seen", SeenBuiltin, 0);
        end_ = Builtin("kiln_test_script_end", EndBuiltin, 0);
        where_ = Builtin("kiln_test_script_where", WhereBuiltin, 0);
    }

    void TearDown() override
    {
        Current() = nullptr;
        ScriptTableFixture::TearDown();
    }

    static ScriptTableTest*& Current()
    {
        static ScriptTableTest* current = nullptr;
        return current;
    }
    static std::vector<std::string>& Log()
    {
        static std::vector<std::string> log;
        return log;
    }
    static int32_t Builtin(const char* name, BuiltinFunction function, int32_t argc)
    {
        int32_t index = -1;
        if (!FindFunctionIndex(name, &index))
            index = RegisterBuiltin(name, function, argc);
        return index;
    }
    // "log(v...)": the texts of its arguments, comma-separated.
    static void LogBuiltin(RValue&, CInstance*, CInstance*, int argc, RValue* args)
    {
        std::string line;
        for (int i = 0; i < argc; ++i)
            line += (i > 0 ? "," : "") + TextOf(args[i]);
        Log().push_back(line);
    }
    // "seen()": the arguments of the running script.
    static void SeenBuiltin(RValue&, CInstance*, CInstance*, int, RValue*)
    {
        std::string line = "args";
        for (int i = 0; i < g_VMArgumentCount; ++i)
            line += " " + TextOf(g_VMArguments[i]);
        Log().push_back(line);
    }
    // "end()": the game ends (pending room change -100).
    static void EndBuiltin(RValue&, CInstance*, CInstance*, int, RValue*)
    {
        Current()->roomCode_ = SCRIPT_ROOM_CHANGE_END_GAME;
    }
    // "where()": whether self and other are the global object.
    static void WhereBuiltin(RValue&, CInstance* self, CInstance* other, int, RValue*)
    {
        const auto* global = reinterpret_cast<CInstance*>(g_pGlobalObject);
        Log().push_back(std::string(self == global ? "self global" : "self other") +
                        (other == global ? ", other global" : ", other other"));
    }

    // Replaces %LOG% and the other built-in names by their numbers.
    std::string Prog(std::string text) const
    {
        const std::pair<const char*, int32_t> names[] = {
            {"%LOG%", log_}, {"%SEEN%", seen_}, {"%END%", end_}, {"%WHERE%", where_}};
        for (const auto& [name, index] : names)
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
                text.replace(at, strlen(name), std::to_string(index));
        return text;
    }

    // Builds the game and loads CODE, SCPT and GLOB the way the loader
    // passes hand them over; the file stays in file_.
    void LoadGame(const std::string& text)
    {
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build(Prog(text), file_, errors))
            << (errors.empty() ? "" : errors[0].message) << "\n" << text;
        ASSERT_TRUE(LoadChunks());
    }
    bool LoadChunks() { return game_test::LoadCodeAndScripts(file_, &glob_, &globCount_); }
    // File offset of a chunk's payload.
    size_t Chunk(const char* tag) const
    {
        for (size_t at = 8; at + 8 <= file_.size(); at += 8 + size_t(U32(file_, at + 4)))
            if (memcmp(file_.data() + at, tag, 4) == 0)
                return at + 8;
        ADD_FAILURE() << "no chunk " << tag;
        return 0;
    }

    std::string TakeLog()
    {
        std::string text;
        for (const std::string& line : Log())
            text += line + "\n";
        Log().clear();
        return text;
    }

    // A global object for the global scripts; freed with every object.
    void MakeGlobalObject() { g_pGlobalObject = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT); }

    std::vector<uint8_t> file_;
    const uint8_t* glob_ = nullptr;
    int32_t globCount_ = 0;
    int32_t roomCode_ = -1;
    int32_t log_ = -1, seen_ = -1, end_ = -1, where_ = -1;
};

// Script i returns i; script 3 also logs what it was given.
const char* const kNumbered =
    "header\n version 17\nend\n"
    "code c0\n push.d 0\n conv.d.v\n ret.v\nend\n"
    "code c1\n push.d 1\n conv.d.v\n ret.v\nend\n"
    "code c3\n call.i %SEEN% 0\n popz.v\n push.d 3\n conv.d.v\n ret.v\nend\n"
    "script s0 c0\nscript s1 c1\nscript-empty\nscript s3 c3\n";

TEST_F(ScriptTableTest, ExecuteScriptTakesTheIndexOrTheFunctionIndex)
{
    LoadGame(kNumbered);
    ASSERT_TRUE(Script_Prepare());
    ASSERT_EQ(Script_Count(), 4);
    struct Case {
        const char* name;
        int32_t index;
        bool answer;
        double result;  // -1: left undefined
    } cases[] = {
        {"position", 3, true, 3},          {"function index", 100003, true, 3},
        {"first", 0, true, 0},             {"first as function", 100000, true, 0},
        {"empty slot", 2, false, -1},      {"empty slot as function", 100002, false, -1},
        {"past the end", 4, false, -1},    {"past the end as function", 100004, false, -1},
        {"negative", -1, false, -1},       {"extension range", 500003, false, -1},
    };
    for (const Case& c : cases) {
        RValue result;
        SetUndefined(&result);
        EXPECT_EQ(ExecuteScript(c.index, nullptr, nullptr, 0, &result, nullptr), c.answer) << c.name;
        if (c.result < 0) {
            EXPECT_EQ(ValueKind(result), VALUE_UNDEFINED) << c.name;
        } else {
            EXPECT_EQ(ValueKind(result), VALUE_REAL) << c.name;
            EXPECT_EQ(result.val, c.result) << c.name;
        }
        ReleaseValue(&result);
    }
    EXPECT_EQ(TakeLog(), "args\nargs\n");
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
}

TEST_F(ScriptTableTest, ExecuteScriptConsumesTheCallersArguments)
{
    LoadGame(kNumbered);
    ASSERT_TRUE(Script_Prepare());

    RValue outer[1] = {Number(42)};
    g_VMArguments = outer;
    g_VMArgumentCount = 1;

    RValue args[2];
    MakeStringValue(&args[0], "first");
    MakeStringValue(&args[1], "second");
    ScriptArgList list{2, args};
    RValue result;
    SetUndefined(&result);
    ASSERT_TRUE(ExecuteScript(100003, nullptr, nullptr, 2, &result, &list));
    EXPECT_EQ(TakeLog(), "args first second\n");
    // The strings were released (the sanitizer sees a leak otherwise) and the
    // caller's slots left undefined; the running arguments are the caller's
    // again.
    EXPECT_EQ(ValueKind(args[0]), VALUE_UNDEFINED);
    EXPECT_EQ(ValueKind(args[1]), VALUE_UNDEFINED);
    EXPECT_EQ(g_VMArguments, outer);
    EXPECT_EQ(g_VMArgumentCount, 1);

    // A count beyond the list's own takes only what the list holds; no list
    // runs the script without arguments.
    RValue one[1];
    MakeStringValue(&one[0], "only");
    ScriptArgList short_list{1, one};
    ASSERT_TRUE(ExecuteScript(3, nullptr, nullptr, 5, &result, &short_list));
    EXPECT_EQ(ValueKind(one[0]), VALUE_UNDEFINED);
    ASSERT_TRUE(ExecuteScript(3, nullptr, nullptr, 2, &result, nullptr));
    EXPECT_EQ(TakeLog(), "args only\nargs\n");
    g_VMArguments = nullptr;
    g_VMArgumentCount = 0;
}

TEST_F(ScriptTableTest, NameLookups)
{
    LoadGame("header\n version 17\nend\n"
             "code main\n push.d 1\n conv.d.v\n ret.v\nend\n"
             "code other\n push.d 2\n conv.d.v\n ret.v\nend\n"
             "script ksl_Script_inner main\n"   // 0
             "script dup main\n"                // 1
             "script-empty\n"                   // 2
             "script dup other\n"               // 3
             "script ksl_Script_dup main\n"     // 4
             "script plain other\n");           // 5
    ASSERT_TRUE(Script_Prepare());

    struct ByName {
        const char* name;
        int32_t index;     // FindScriptIndex
        int32_t function;  // FindScriptByName
    } byName[] = {
        {"inner", -1, 100000},
        {"ksl_Script_inner", 0, 100000},
        // Duplicates: the higher position wins, prefixed or not.
        {"dup", 3, 100004},
        {"ksl_Script_dup", 4, 100004},
        {"plain", 5, 100005},
        {"missing", -1, -1},
        {"", -1, -1},
    };
    for (const ByName& c : byName) {
        EXPECT_EQ(FindScriptIndex(c.name), c.index) << c.name;
        EXPECT_EQ(FindScriptByName(c.name), c.function) << c.name;
    }
    EXPECT_EQ(FindScriptIndex(nullptr), -1);
    EXPECT_EQ(FindScriptByName(nullptr), -1);

    struct ByIndex {
        int32_t index;
        const char* raw;
        const char* name;
        bool exists;
    } byIndex[] = {
        {0, "ksl_Script_inner", "inner", true},
        {100000, "<undefined>", "inner", true},  // the raw name takes positions only
        {2, "<undefined>", "<undefined>", false},
        {100002, "<undefined>", "<undefined>", false},
        {4, "ksl_Script_dup", "dup", true},
        {5, "plain", "plain", true},
        {6, "<undefined>", "<undefined>", false},
        {-7, "<undefined>", "<undefined>", false},
    };
    for (const ByIndex& c : byIndex) {
        EXPECT_STREQ(GetScriptNameRaw(c.index), c.raw) << c.index;
        EXPECT_STREQ(GetScriptName(c.index), c.name) << c.index;
        EXPECT_EQ(ScriptExists(c.index), c.exists) << c.index;
        EXPECT_EQ(GetScript(c.index) != nullptr, c.exists && c.index < 100000) << c.index;
    }

    // The registry finds scripts first, by their stored name.
    int32_t index = -1;
    EXPECT_TRUE(FindFunctionIndex("dup", &index));
    EXPECT_EQ(index, 100003);
    EXPECT_FALSE(FindFunctionIndex("inner", &index));
}

TEST_F(ScriptTableTest, LookupsByCodeEntry)
{
    // "inner" is a function defined inside main, sharing its bytecode from
    // byte 20; "solo" has code of its own.
    LoadGame("header\n version 17\nend\n"
             "code main\n push.d 1\n conv.d.v\n ret.v\n push.d 2\n conv.d.v\n ret.v\nend\n"
             "code inner in main at 20\nend\n"
             "code solo\n push.d 3\n conv.d.v\n ret.v\nend\n"
             "script main main\n"
             "script ksl_Script_inner inner\n"
             "script solo solo\n");
    ASSERT_TRUE(Script_Prepare());
    CScript* main = GetScript(0);
    CScript* inner = GetScript(1);
    CScript* solo = GetScript(2);
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(inner->GetCode(), nullptr);
    EXPECT_EQ(inner->GetCode()->m_startOffset, 20);

    EXPECT_EQ(FindScriptOwner("ksl_Script_inner"), main);
    EXPECT_EQ(FindScriptOwner("main"), main);
    EXPECT_EQ(FindScriptOwner("solo"), solo);
    EXPECT_EQ(FindScriptOwner("inner"), nullptr);  // no script is stored under that name

    EXPECT_EQ(FindScriptByCodeIndex(0), main);
    EXPECT_EQ(FindScriptByCodeIndex(1), inner);
    EXPECT_EQ(FindScriptByCodeIndex(2), solo);
    EXPECT_EQ(FindScriptByCodeIndex(3), nullptr);
    int marker = 0;
    EXPECT_EQ(FindScriptByFunction(&marker), nullptr);  // bytecode scripts have no native record

    // The interpreter's hooks reach the same table.
    ASSERT_NE(g_VMCallHooks.scriptAt, nullptr);
    EXPECT_EQ(g_VMCallHooks.scriptAt(2), solo);
    EXPECT_EQ(g_VMCallHooks.scriptAt(3), nullptr);
    EXPECT_EQ(g_VMCallHooks.scriptCode(solo), solo->GetCode());

    RValue result;
    SetUndefined(&result);
    ASSERT_TRUE(ExecuteScript(1, nullptr, nullptr, 0, &result, nullptr));
    EXPECT_EQ(result.val, 2);
}

// A function inside a script's code shares its buffer: the script's call
// of it, its calls of itself and the calls through a script of another
// buffer each go on in the right stream, in and out. fib(n) = fib(n - 1) +
// other(n - 2), where other(m) calls fib(m) back.
TEST_F(ScriptTableTest, CallsWithinAndAcrossCodeBuffersMeetAgain)
{
    // main is 28 bytes (push.d 12, conv.d.v, call.i, ret.v); fib follows it.
    LoadGame("header\n version 17\nend\n"
             "code main\n push.d 12\n conv.d.v\n call.i 100001 1\n ret.v\n"
             " push.v -13 $#0$\n push.i 2\n set.i.v lt\n bf rec\n push.v -13 $#0$\n ret.v\n"
             "rec:\n push.v -13 $#0$\n push.i 1\n sub.i.v\n call.i 100001 1\n"
             " push.v -13 $#0$\n push.i 2\n sub.i.v\n call.i 100002 1\n add.v.v\n ret.v\nend\n"
             "code fib in main at 28 args 1\nend\n"
             "code other args 1\n push.v -13 $#0$\n call.i 100001 1\n ret.v\nend\n"
             "script main main\nscript ksl_Script_fib fib\nscript other other\n");
    ASSERT_TRUE(Script_Prepare());
    // Twice: the second run takes the call records' kept entries.
    for (int run = 0; run < 2; ++run) {
        RValue result;
        SetUndefined(&result);
        ASSERT_TRUE(ExecuteScript(0, nullptr, nullptr, 0, &result, nullptr));
        EXPECT_EQ(ValueKind(result), VALUE_REAL);
        EXPECT_EQ(result.val, 144) << run;
        ReleaseValue(&result);
    }
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
}

TEST_F(ScriptTableTest, GlobalScriptsRunInOrderUntilTheGameEnds)
{
    MakeGlobalObject();
    LoadGame("header\n version 17\nend\n"
             "code a\n push.d 1\n conv.d.v\n call.i %LOG% 1\n popz.v\n call.i %WHERE% 0\n popz.v\nend\n"
             "code b\n push.d 2\n conv.d.v\n call.i %LOG% 1\n popz.v\n call.i %END% 0\n popz.v\nend\n"
             "code c\n push.d 3\n conv.d.v\n call.i %LOG% 1\n popz.v\nend\n"
             "global a\nglobal c\nglobal b\nglobal c\nglobal a\n");
    ASSERT_TRUE(Script_Prepare());
    EXPECT_EQ(TakeLog(), "1\nself global, other global\n3\n2\n");
    EXPECT_EQ(Script_GlobalCount(), 5);
    EXPECT_NE(Script_GlobalCode(2), nullptr);
    EXPECT_EQ(Script_GlobalCode(3), nullptr);  // never made
    EXPECT_EQ(Script_GlobalCode(5), nullptr);

    // Without the pending room change to read, every one runs.
    g_ScriptHooks.newRoomCode = nullptr;
    ASSERT_TRUE(LoadChunks());
    ASSERT_TRUE(Script_Prepare());
    EXPECT_EQ(TakeLog(), "1\nself global, other global\n3\n2\n3\n1\nself global, other global\n");
}

TEST_F(ScriptTableTest, WaitsForTheDebuggerBeforeTheGlobalScripts)
{
    // Two polls before the debugger connects; the global script runs after.
    LoadGame("header\n version 17\nend\n"
             "code a\n push.d 1\n conv.d.v\n call.i %LOG% 1\n popz.v\nend\n"
             "global a\n");
    static int polls;
    polls = 0;
    g_ScriptHooks.debuggerWaiting = [] { return polls < 2; };
    g_ScriptHooks.debuggerPoll = [] {
        ++polls;
        Log().push_back("poll");
    };
    ASSERT_TRUE(Script_Prepare());
    EXPECT_EQ(TakeLog(), "poll\npoll\n1\n");
    // Connected already: no poll.
    ASSERT_TRUE(Script_Prepare());
    EXPECT_EQ(TakeLog(), "1\n");
}

TEST_F(ScriptTableTest, MethodToString)
{
    LoadGame(kNumbered);
    ASSERT_TRUE(Script_Prepare());
    // The function prototype: "[[Method]]", no prototype, extensible, with a
    // "toString" function object running the native routine.
    VXObjectBase* prototype = g_pFunctionPrototype;
    ASSERT_NE(prototype, nullptr);
    EXPECT_STREQ(prototype->m_class, "[[Method]]");
    EXPECT_EQ(prototype->m_prototype, nullptr);
    EXPECT_NE(prototype->m_flags & OBJFLAG_EXTENSIBLE, 0u);
    RValue* member = Object_FindMemberValue(prototype, "toString");
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->flags & 7, 6u);
    ASSERT_EQ(ValueKind(*member), VALUE_OBJECT);
    auto* toString = static_cast<CScriptRef*>(member->pObj);
    EXPECT_EQ(toString->m_nativeFunction, reinterpret_cast<void*>(&Script_MethodToString));
    // Function objects made from now on take it; a second preparation keeps it.
    EXPECT_EQ(JS_MakeFunctionObject(Script_MethodToString, 0, false)->m_prototype, prototype);
    ASSERT_TRUE(Script_Prepare());
    EXPECT_EQ(g_pFunctionPrototype, prototype);

    RValue unnamed;
    MakeMethodValue(&unnamed);
    RValue named;
    MakeMethodValue(&named);
    static_cast<CScriptRef*>(named.pObj)->m_name = "point_make";
    struct Case {
        const char* name;
        VXObjectBase* self;
        const char* text;
    } cases[] = {
        {"unnamed method", unnamed.pObj, "function"},
        {"named method", named.pObj, "function point_make"},
        {"not a method", prototype, "function"},
        {"no self", nullptr, "function"},
    };
    for (const Case& c : cases) {
        RValue result;
        SetUndefined(&result);
        Script_MethodToString(result, reinterpret_cast<CInstance*>(c.self), nullptr, 0, nullptr);
        EXPECT_STREQ(ValueStringText(result), c.text) << c.name;
        ReleaseValue(&result);
    }
}

TEST_F(ScriptTableTest, AssetLookup)
{
    RValue result;
    EXPECT_FALSE(Script_FindAsset(&result, "spr_player"));  // no asset tables yet
    EXPECT_EQ(result.val, -1);
    g_ScriptHooks.findAssetByName = [](const char* name) { return strcmp(name, "spr_player") == 0 ? 4 : -1; };
    EXPECT_TRUE(Script_FindAsset(&result, "spr_player"));
    EXPECT_EQ(ValueKind(result), VALUE_REAL);
    EXPECT_EQ(result.val, 4);
    EXPECT_FALSE(Script_FindAsset(&result, "nothing"));
    EXPECT_EQ(result.val, -1);
}

TEST_F(ScriptTableTest, WithoutACodeChunkScriptsCannotBePrepared)
{
    // SCPT entries of a file without bytecode name the script's text.
    std::vector<uint8_t> file(8, 0);
    auto text = [&](const char* s) {
        const uint32_t at = uint32_t(file.size());
        file.insert(file.end(), s, s + strlen(s) + 1);
        return at;
    };
    const uint32_t name = text("scr_boot");
    const uint32_t source = text("x = 1;");
    const uint32_t entry = uint32_t(file.size());
    file.resize(file.size() + 8);
    Put(file, entry, name);
    Put(file, entry + 4, source);
    const uint32_t chunk = uint32_t(file.size());
    file.resize(file.size() + 8);
    Put(file, chunk, 1);
    Put(file, chunk + 4, entry);
    file_ = file;

    Script_Init();
    ASSERT_TRUE(ReadScriptChunk(file_.data() + chunk, 8, file_.data(), file_.size()));
    ASSERT_NE(GetScript(0), nullptr);
    EXPECT_STREQ(GetScript(0)->m_pSourceText, "x = 1;");

    RefString_Release(g_pLastError);
    g_pLastError = RefString_Create("unexpected symbol");
    EXPECT_FALSE(Script_Prepare());
    // The report wraps the text in its own heading.
    const std::string reported = RefString_Text(g_pLastError);
    EXPECT_NE(reported.find("\nCOMPILATION ERROR in Script: scr_boot\nunexpected symbol"), std::string::npos)
        << reported;
    EXPECT_EQ(GetScript(0)->GetCode(), nullptr);
}

TEST_F(ScriptTableTest, BadScriptChunksAreLoadErrors)
{
    const std::string game = "header\n version 17\nend\n"
                             "code main\n push.d 1\n conv.d.v\n ret.v\nend\n"
                             "script main main\nscript other main\n";
    std::vector<GameBuilderError> errors;
    std::vector<uint8_t> good;
    ASSERT_TRUE(GameBuilder_Build(game, good, errors));
    file_ = good;
    const size_t scpt = Chunk("SCPT");
    const uint32_t entry = U32(good, scpt + 4);
    const uint32_t size = uint32_t(good.size());

    struct Case {
        const char* name;
        size_t at;        // file offset of the word to change
        uint32_t value;
        const char* message;
    } cases[] = {
        {"count past the chunk", scpt, 1000, "offset table runs past the end of the chunk"},
        {"huge count", scpt, 0xFFFFFFFFu, "offset table runs past the end of the chunk"},
        {"entry outside the file", scpt + 4, size - 4, "SCPT entry 0: entry offset lies outside the file"},
        {"entry far outside", scpt + 8, 0xFFFFFFF0u, "SCPT entry 1: entry offset lies outside the file"},
        {"name outside the file", entry, size + 100, "SCPT entry 0: the name is not a text inside the file"},
        {"name of offset 0", entry, 0, "SCPT entry 0: the name is not a text inside the file"},
        // The last byte of the file is not a 0: a name there runs off the end.
        {"unterminated name", entry, size - 1, "SCPT entry 0: the name is not a text inside the file"},
    };
    for (const Case& c : cases) {
        file_ = good;
        if (c.name == std::string("unterminated name"))
            file_.back() = 'x';
        Put(file_, c.at, c.value);
        EXPECT_FALSE(LoadChunks()) << c.name;
        EXPECT_NE(std::string(Script_LoadError()).find(c.message), std::string::npos)
            << c.name << ": " << Script_LoadError();
        EXPECT_EQ(Script_Count(), 0) << c.name;
        CodeLoad_Reset();
    }

    // A chunk that does not lie inside the file, or is too short for its
    // count, is refused before anything is read.
    file_ = good;
    EXPECT_FALSE(ReadScriptChunk(file_.data() + scpt, uint32_t(file_.size()), file_.data(), file_.size()));
    EXPECT_FALSE(ReadScriptChunk(file_.data() + scpt, 3, file_.data(), file_.size()));
    EXPECT_FALSE(ReadScriptChunk(nullptr, 8, file_.data(), file_.size()));
    // The untouched file loads.
    EXPECT_TRUE(LoadChunks());
    EXPECT_EQ(Script_Count(), 2);
    EXPECT_STREQ(Script_LoadError(), "");
}

} // namespace
