// The rollback log and its switches, the rollback clock, relay user tokens
// and the assertion path that ends the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "rollback/ChildProcess.h"
#include "rollback/lib/InputQueue.h"
#include "rollback/lib/Rollback_Log.h"
#include "support/CaptureStdout.h"

using rollback_test::ChildResult;
using rollback_test::RunInChild;

namespace {

// The tests' clock: whatever milliseconds the test sets.
int64_t g_testMs = 0;
// The milliseconds split into seconds and nanoseconds: 11234 gives {11, 234000000}.
RollbackClockReading TestClock() { return {g_testMs / 1000, (g_testMs % 1000) * 1000000}; }

// A null value unsets the switch, so a case does not inherit a value from the environment; setenv
// overwrites any earlier one.
void SetSwitches(const char* log, const char* toFile)
{
    if (log != nullptr)
        setenv("ggpo_log", log, 1);
    else
        unsetenv("ggpo_log");
    if (toFile != nullptr)
        setenv("ggpo_log_file", toFile, 1);
    else
        unsetenv("ggpo_log_file");
}

} // namespace

TEST(RollbackLogTest, SwitchDecidesWhetherAnythingIsLogged)
{
    struct Case {
        const char* name;
        const char* value;
        bool logs;
    } cases[] = {
        {"unset", nullptr, false},
        {"one", "1", false},
        {"upper", "TRUE", true},
        {"mixed", "tRuE", true},
        {"yes", "yes", false},
    };
    for (const Case& c : cases) {
        ChildResult child;
        RunInChild(
            [&] {
                SetSwitches(c.value, nullptr);
                RollbackLog("first %d\n", 1);
                RollbackLog("second\n");
            },
            &child);
        ASSERT_EQ(child.exitStatus, 0) << c.name;
        if (c.logs) {
            // Lines are written as "<seconds> : <text>", and the first one starts at time 0.0.
            EXPECT_NE(child.out.find(" : first 1\n"), std::string::npos) << c.name << ": " << child.out;
            EXPECT_NE(child.out.find(" : second\n"), std::string::npos) << c.name;
            EXPECT_EQ(child.out.rfind("0.0", 0), 0u) << c.name << ": " << child.out;
        } else {
            EXPECT_EQ(child.out, "") << c.name;
        }
    }
}

TEST(RollbackLogTest, FileOfTheProcessWithTimesSinceTheFirstLine)
{
    ChildResult child;
    RunInChild(
        [] {
            // With the file switch on, the lines go to log-<pid>.log and nothing goes to stdout.
            SetSwitches("true", "TRUE");
            // The clock is set before the first line: at 5000, 6234 and 66234 ms the lines read
            // 0.000, 1.234 and 61.234.
            g_testMs = 5000;
            Rollback_SetClockSource(TestClock);
            RollbackLog("start\n");
            g_testMs += 1234;
            RollbackLog("later %s\n", "text");
            g_testMs += 60000;
            RollbackLog("much later\n");
        },
        &child);
    ASSERT_EQ(child.exitStatus, 0);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.ReadFile("log-" + std::to_string(child.pid) + ".log"),
              "0.000 : start\n1.234 : later text\n61.234 : much later\n");
}

TEST(RollbackLogTest, ClockCountsMillisecondsFromItsFirstReading)
{
    g_testMs = 10999;
    Rollback_SetClockSource(TestClock);
    // The first reading is the zero point: 10999 ms gives 0.
    EXPECT_EQ(Rollback_GetCurrentTimeMS(), 0);
    g_testMs = 11000;  // a second boundary: whole seconds and nanoseconds both change
    // One millisecond later, at 11000, the seconds go from 10 to 11 and the nanoseconds from
    // 999000000 to 0, and the count is still exactly 1.
    EXPECT_EQ(Rollback_GetCurrentTimeMS(), 1);
    g_testMs = 10999 + 123456;
    EXPECT_EQ(Rollback_GetCurrentTimeMS(), 123456);
    // With no source set, the count restarts from 0 at the next reading.
    Rollback_SetClockSource(nullptr);
    EXPECT_EQ(Rollback_GetCurrentTimeMS(), 0);
    EXPECT_GE(Rollback_GetCurrentTimeMS(), 0);
}

TEST(RollbackLogTest, EnvironmentReaders)
{
    setenv("kiln_rollback_test_int", "42abc", 1);
    // Leading digits are read and the rest ignored; a value with no digits, or no variable, gives
    // 0.
    EXPECT_EQ(Rollback_GetEnvInt("kiln_rollback_test_int"), 42);
    setenv("kiln_rollback_test_int", "x", 1);
    EXPECT_EQ(Rollback_GetEnvInt("kiln_rollback_test_int"), 0);
    unsetenv("kiln_rollback_test_int");
    EXPECT_EQ(Rollback_GetEnvInt("kiln_rollback_test_int"), 0);
    EXPECT_FALSE(Rollback_GetEnvBool("kiln_rollback_test_int"));
}

TEST(RollbackLogTest, UserTokens)
{
    struct Case {
        const char* name;
        const char* text;
        bool valid;
        // The messages give only the token's length; "Wrong format" comes for dashes out of place,
        // the other message for a bad length or a non-hex symbol.
        const char* message;  // console line, "" for none
    } cases[] = {
        {"uuid", "0123abcd-4567-89EF-aBcD-0123456789ef", true, ""},
        {"no dashes", "0123456789abcdef0123456789abcdef0123", false,
         "User token should be a valid UUID string. Wrong format: <36 characters>\n"},
        {"short", "0123abcd-4567-89EF-aBcD-0123456789e", false,
         "User token should be a valid UUID string. Uuid contains wrong symbols or has invalid length: "
         "<35 characters>\n"},
        {"bad symbol", "0123abcd-4567-89EF-aBcD-0123456789eg", false,
         "User token should be a valid UUID string. Uuid contains wrong symbols or has invalid length: "
         "<36 characters>\n"},
        {"too many dashes", "0123abcd-4567-89EF-aBcD-0123456789--", false,
         "User token should be a valid UUID string. Wrong format: <36 characters>\n"},
    };
    for (const Case& c : cases) {
        CaptureStdout capture;
        const UserToken token = Rollback_ParseUserToken(c.text);
        const std::string printed = capture.Finish();
        EXPECT_EQ(token.valid, c.valid ? 1 : 0) << c.name;
        EXPECT_EQ(printed, c.message) << c.name;
        EXPECT_EQ(printed.find(c.text), std::string::npos) << c.name << ": the token's text is never printed";
    }
    const UserToken token = Rollback_ParseUserToken("0123abcd-4567-89EF-aBcD-0123456789ef");
    // The bytes are the hex pairs in order with the dashes skipped and the case ignored.
    const uint8_t expected[16] = {0x01, 0x23, 0xab, 0xcd, 0x45, 0x67, 0x89, 0xef,
                                  0xab, 0xcd, 0x01, 0x23, 0x45, 0x67, 0x89, 0xef};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(token.bytes[i], expected[i]) << i;
}

TEST(RollbackLogTest, BrokenInvariantEndsTheProcessWithAFailure)
{
    ChildResult child;
    RunInChild(
        [] {
            SetSwitches("true", "true");
            InputQueue queue;
            queue.Init(0, 1);
            GameInput input;
            input.Set(nullptr, 1);
            input.generation = 0;
            // The queue expects frame 0 next, so pushing frame 5 breaks the asserted rule and the
            // child exits with status 1.
            input.frame = 5;  // the queue expects frame 0 next
            queue.PushInput(input);
        },
        &child);
    EXPECT_EQ(child.exitStatus, 1);
    const std::string expected = "Assertion: input.frame <= lastUserAddedFrame_ + 1 @ src/rollback/lib/InputQueue.cpp:";
    // The stderr line starts with the expression and its source file, and carries the process id.
    EXPECT_EQ(child.err.rfind(expected, 0), 0u) << child.err;
    const std::string pidText = " (pid:" + std::to_string(child.pid) + ")\n";
    EXPECT_NE(child.err.find(pidText), std::string::npos) << child.err;
    const std::string log = child.ReadFile("log-" + std::to_string(child.pid) + ".log");
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    // The log file holds the same line, followed by three newlines.
    EXPECT_NE(log.find(pidText + "\n\n\n"), std::string::npos) << log;
}

TEST(RollbackLogTest, DebugBreakWithoutADebuggerLeavesTheProcessRunning)
{
    // Under a debugger the break would stop the tests, so the case is skipped.
    if (Rollback_IsTraced())
        GTEST_SKIP() << "a debugger traces the tests";
    ChildResult child;
    RunInChild([] { Rollback_DebugBreak(); }, &child);
    // Exit status 0 shows that the break returned and the child ran on to its end.
    EXPECT_EQ(child.exitStatus, 0);
}
