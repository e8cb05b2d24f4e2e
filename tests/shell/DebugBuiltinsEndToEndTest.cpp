// The debugging built-ins as a game reaches them: a game written by the game
// builder goes through both loader passes (whose header pass runs the real
// start-up registration) and its scripts call show_debug_message,
// show_debug_overlay and debug_event by name. What the console receives is
// seen call by call through the console's capture hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GameBuilder.h"
#include "containers/DS_Slots.h"
#include "foundation/Support_Console.h"
#include "library/Function_Game.h"
#include "script/Code_Object.h"
#include "shell/Kiln.h"
#include "shell/Run_Overlay.h"
#include "shell/RunnerTestSupport.h"
#include "vm/VM_Exec.h"
#include "world/World_Step.h"

namespace {

std::string DebugBuiltinsEntry(const std::string& name, const std::string& body)
{
    return "code " + name + "\n" + body + " ret.v\nend\nscript " + name + " " + name + "\n";
}

// debug_event(command [, quiet]) as a script answering the struct.
std::string DebugBuiltinsEvent(const std::string& name, const std::string& command, bool quiet)
{
    return DebugBuiltinsEntry(name, std::string(quiet ? " push.d 1\n conv.d.v\n" : "") + " push.s \"" + command +
                           "\"\n conv.s.v\n call.i debug_event " + (quiet ? "2" : "1") + "\n");
}

std::vector<std::string>& Pieces()
{
    static std::vector<std::string> pieces;
    return pieces;
}

std::vector<std::string>& Messages()
{
    static std::vector<std::string> messages;
    return messages;
}

class DebugBuiltinsEndToEndTest : public runner_test::RunnerPassTest {
protected:
    void TearDown() override
    {
        g_DebugCaptureOutput = false;
        g_DebugAppendOutput = nullptr;
        g_LibraryDebuggerHooks = LibraryDebuggerHooks{};
        g_VMInstructionTrace = false;
        g_VMBadRefsIgnore = false;
        g_WorldLayeredFormat = false;
        g_KilnSettings.debugOverlay = 0;
        ReleaseValue(&result_);
        DsDestroyAll();
        RunnerPassTest::TearDown();
    }

    static void Print(RValue&, CInstance*, CInstance*, int, RValue*) {}

    void Load(const std::string& header, const std::string& scripts)
    {
        std::vector<GameBuilderError> errors;
        file_.clear();
        ASSERT_TRUE(GameBuilder_Build(header + scripts, file_, errors)) << (errors.empty() ? "" : errors[0].message);
        std::string log;
        ASSERT_TRUE(LoadPasses(file_, "kiln_test_print", Print, &log)) << log;
        g_ScriptHooks.globalScripts = Runner_GlobalScripts;
        ASSERT_TRUE(Script_Prepare());
    }

    // Runs the script; result_ keeps what it answered. The console text
    // goes to Pieces(), one entry per console call.
    void Run(const char* name)
    {
        const int32_t index = FindScriptByName(name);
        ASSERT_GE(index, 100000) << name;
        ReleaseValue(&result_);
        SetUndefined(&result_);
        Pieces().clear();
        g_DebugAppendOutput = [](const char* text) { Pieces().push_back(text); };
        g_DebugCaptureOutput = true;
        ScriptArgList list{0, nullptr};
        CaptureStdout quiet;
        const bool ran = ExecuteScript(index, g_pGlobalObject, g_pGlobalObject, 0, &result_, &list);
        quiet.Finish();
        g_DebugCaptureOutput = false;
        ASSERT_TRUE(ran) << name;
    }

    std::string Printed() const
    {
        std::string all;
        for (const std::string& piece : Pieces())
            all += piece;
        return all;
    }

    VXObjectBase* Struct() const
    {
        EXPECT_EQ(result_.kind & KIND_MASK, VALUE_OBJECT);
        return (result_.kind & KIND_MASK) == VALUE_OBJECT ? result_.pObj : nullptr;
    }

    int32_t MemberCount() const
    {
        VXObjectBase* object = Struct();
        return object != nullptr && object->m_pPropertyMap != nullptr ? object->m_pPropertyMap->Count() : 0;
    }

    const RValue* Member(const char* name) const
    {
        VXObjectBase* object = Struct();
        return object != nullptr ? Object_FindMemberValue(object, name) : nullptr;
    }

    RValue result_ = {};
    // The loaded game's image: its strings are read in place while it runs.
    std::vector<uint8_t> file_;
};

TEST_F(DebugBuiltinsEndToEndTest, LongMessagesGoOutInPiecesWithOneLineBreak)
{
    const std::string text(3000, 'x');
    Load("header\n version 17\nend\n",
         DebugBuiltinsEntry("long", " push.s \"" + text + "\"\n conv.s.v\n call.i show_debug_message 1\n") +
             DebugBuiltinsEntry("edge", " push.s \"" + std::string(1024, 'y') + "\"\n conv.s.v\n call.i show_debug_message 1\n") +
             DebugBuiltinsEntry("number", " push.d 2.25\n conv.d.v\n call.i show_debug_message 1\n") +
             DebugBuiltinsEntry("empty", " push.s \"\"\n conv.s.v\n call.i show_debug_message 1\n"));
    Run("long");
    ASSERT_EQ(Pieces().size(), 3u) << Printed();
    EXPECT_EQ(Pieces()[0], std::string(1023, 'x'));
    EXPECT_EQ(Pieces()[1], std::string(1023, 'x'));
    EXPECT_EQ(Pieces()[2], std::string(954, 'x') + "\n");
    // At most 1024 bytes go out whole; other values as their text.
    Run("edge");
    ASSERT_EQ(Pieces().size(), 1u);
    EXPECT_EQ(Pieces()[0], std::string(1024, 'y') + "\n");
    Run("number");
    EXPECT_EQ(Printed(), "2.25\n");
    Run("empty");
    EXPECT_EQ(Printed(), "\n");
}

// The debugger's message list gets the message (and every debug_event
// command) only in games of the newer format whose header leaves the
// debugger on, and only while one is connected.
TEST_F(DebugBuiltinsEndToEndTest, DebuggerMessagesFollowTheFormatAndTheHeader)
{
    struct Case {
        const char* name;
        const char* header;
        bool connected;
        std::vector<std::string> expected;
    } cases[] = {
        {"newer format", "header\n version 17\nend\n", true, {"hello", "GetUsedMem"}},
        {"debugger switched off", "header\n version 17\n major 2\n debug_off 1\nend\n", true, {}},
        {"older format", "header\n version 17\n major 1\nend\n", true, {}},
        {"nobody connected", "header\n version 17\n major 2\nend\n", false, {}},
    };
    for (const Case& c : cases) {
        Messages().clear();
        Load(c.header, DebugBuiltinsEntry("say", " push.s \"hello\"\n conv.s.v\n call.i show_debug_message 1\n") +
                           DebugBuiltinsEvent("used", "GetUsedMem", false));
        // After the registration, which installs the real debugger's hooks.
        g_LibraryDebuggerHooks.connected = c.connected ? [] { return true; } : [] { return false; };
        g_LibraryDebuggerHooks.addMessage = [](int32_t kind, const char* text) {
            Messages().push_back(kind == 1 ? text : "wrong kind");
        };
        Run("say");
        Run("used");
        EXPECT_EQ(Messages(), c.expected) << c.name;
        Script_Free();
        Runner_UnloadGame();
    }
}

TEST_F(DebugBuiltinsEndToEndTest, DebugEventWords)
{
    Load("header\n version 17\nend\n",
         DebugBuiltinsEvent("trace", "VMTraceOnce", false) + DebugBuiltinsEvent("trace_off", "VMTraceOff", false) +
             DebugBuiltinsEvent("dump", "DumpMeX", true) + DebugBuiltinsEvent("unknown", "Nothing like it", false) +
             DebugBuiltinsEvent("bad_refs", "VMBadRefsIgnore", false) + DebugBuiltinsEvent("used", "GetUsedMem", false) +
             DebugBuiltinsEvent("crash", "CrashNow", false) +
             DebugBuiltinsEntry("overlay_on", " push.d 1\n conv.d.v\n call.i show_debug_overlay 1\n") +
             DebugBuiltinsEntry("overlay_off", " push.d 0\n conv.d.v\n call.i show_debug_overlay 1\n"));
    Run("trace");
    EXPECT_TRUE(g_VMInstructionTrace);
    EXPECT_EQ(MemberCount(), 0);
    Run("trace_off");
    EXPECT_FALSE(g_VMInstructionTrace);
    Run("dump");
    const RValue* used = Member("totalUsed");
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(used->kind & KIND_MASK, VALUE_INT64);
    // (The sanitizer build counts no bytes of its own.)
    EXPECT_GE(used->v64, 0);
    EXPECT_EQ(Printed(), "") << "quiet";
    Run("unknown");
    EXPECT_EQ(MemberCount(), 0);
    Run("bad_refs");
    EXPECT_TRUE(g_VMBadRefsIgnore);
    Run("used");
    ASSERT_NE(Member("usedMem"), nullptr);
    EXPECT_EQ(Member("usedMem")->val, -1);
    // Recognised, and nothing happens.
    Run("crash");
    EXPECT_EQ(MemberCount(), 0);
    // The timing overlay's bit, the other bits kept.
    // The flags the overlay draws by, not the command line's copy.
    const uint32_t saved = g_Overlay.flags;
    g_KilnSettings.debugOverlay = 0;
    g_Overlay.flags = 0x10;
    Run("overlay_on");
    EXPECT_EQ(g_Overlay.flags, 0x12u);
    Run("overlay_off");
    EXPECT_EQ(g_Overlay.flags, 0x10u);
    EXPECT_EQ(g_KilnSettings.debugOverlay, 0u);
    g_Overlay.flags = saved;
}

// Every count member is there as a number: tables that exist count their
// items, the others 0; quiet prints nothing, otherwise the counts are listed.
TEST_F(DebugBuiltinsEndToEndTest, ResourceCounts)
{
    const std::string lists = " call.i ds_list_create 0\n popz.v\n call.i ds_list_create 0\n popz.v\n"
                              " push.d 0\n conv.d.v\n call.i ds_list_destroy 1\n popz.v\n";
    DsDestroyAll();
    Load("header\n version 17\nend\n", DebugBuiltinsEntry("quiet", lists + " push.d 1\n conv.d.v\n push.s \"ResourceCounts\"\n"
                                                              " conv.s.v\n call.i debug_event 2\n") +
                                           DebugBuiltinsEvent("loud", "ResourceCountsPlease", false));
    Run("quiet");
    EXPECT_EQ(Printed(), "");
    const char* const names[] = {
        "listCount", "listMaxIndex", "listArrayAllocatedSize", "mapCount", "mapMaxIndex", "mapArrayAllocatedSize",
        "queueCount", "queueMaxIndex", "queueArrayAllocatedSize", "gridCount", "gridMaxIndex",
        "gridArrayAllocatedSize", "priorityCount", "priorityMaxIndex", "priorityArrayAllocatedSize", "stackCount",
        "stackMaxIndex", "stackArrayAllocatedSize", "mpGridCount", "mpGridMaxIndex", "mpGridArrayAllocatedSize",
        "bufferCount", "bufferMaxIndex", "bufferArrayAllocatedSize", "surfaceCount", "audioEmitterCount",
        "audioEmitterMaxIndex", "audioEmitterArrayAllocatedSize", "partSystemCount", "partSystemMaxIndex",
        "partSystemArrayAllocatedSize", "partEmitterCount", "partTypeCount", "partTypeMaxIndex",
        "partTypeArrayAllocatedSize", "timeSourceCount", "spriteCount", "pathCount", "fontCount", "roomCount",
        "timelineCount"};
    for (const char* name : names) {
        const RValue* v = Member(name);
        ASSERT_NE(v, nullptr) << name;
        EXPECT_EQ(v->kind & KIND_MASK, VALUE_REAL) << name;
    }
    // No room is current outside a running game.
    EXPECT_EQ(MemberCount(), static_cast<int32_t>(sizeof names / sizeof names[0]));
    EXPECT_EQ(Member("listCount")->val, 1);
    EXPECT_EQ(Member("listMaxIndex")->val, 1);
    EXPECT_GE(Member("listArrayAllocatedSize")->val, 2);
    EXPECT_EQ(Member("surfaceCount")->val, 0);

    Run("loud");
    const std::string out = Printed();
    EXPECT_EQ(out.rfind("Resource Counts\nDS Lists: 1\nDS Maps: 0\n", 0), 0u) << out;
    EXPECT_NE(out.find("\nBuffers: 0\nSurfaces: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nTimelines: 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Instances:"), std::string::npos) << out;
}

} // namespace
