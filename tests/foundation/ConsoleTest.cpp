/*
 * Tests the console output path: g_pConsole->Output formats a message and sends it to standard
 * output, to an optional debug log file, and to a debugger hook while capture is on. It also tests
 * ShowMessage and ShowErrorDialog, which use X11 dialog hooks while a dialog system pointer is set
 * and otherwise fall back. Each test gets a private temporary directory, has the globals reset
 * before and after, and has fd 1 redirected into a file. Expected text is cumulative, because both
 * the capture and the log file grow across calls and are read after each one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Support_Console.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path)
{
    // The file is read in binary so that carriage returns reach the comparison unchanged.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Points fd 1 at a temporary file for the life of the object.
class StdoutCapture {
public:
    explicit StdoutCapture(const fs::path& file) : file_(file)
    {
        // Flushing first keeps text buffered before the redirect out of the capture file.
        fflush(stdout);
        // The duplicate of the real stdout is what Restore puts back.
        saved_ = dup(STDOUT_FILENO);
        // O_TRUNC starts each capture empty.
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        // After dup2, fd 1 refers to the file, so the extra descriptor is no longer needed.
        close(fd);
    }
    ~StdoutCapture() { Restore(); }

    std::string Text()
    {
        // stdio may still hold text written through stdout, so it is flushed before the file is
        // read; the result is everything written since construction.
        fflush(stdout);
        return ReadFile(file_);
    }

    void Restore()
    {
        // saved_ is -1 after the first restore, so calling Restore again from the destructor does
        // nothing.
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }

private:
    fs::path file_;
    int saved_ = -1;
};

// Holds each string passed to the debugger hook, in call order; ResetGlobals empties it.
std::vector<std::string> g_captured;
void RecordCapture(const char* text) { g_captured.emplace_back(text); }

// A private directory per test, the log settings and debugger hooks cleared
// before and after, and standard output captured into a file outside the
// directory so that the directory holds only what the console writes.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX in place, so pattern then names the created directory.
        char pattern[] = "/tmp/kiln_console_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The stdout file lives beside work rather than in it, so tests can expect work to hold
        // only console output.
        fs::create_directory(dir_ / "work");
        work_ = dir_ / "work";
        ResetGlobals();
        capture_ = std::make_unique<StdoutCapture>(dir_ / "stdout.txt");
    }

    void TearDown() override
    {
        // Stdout is restored before the directory holding the capture file is removed.
        capture_.reset();
        ResetGlobals();
        fs::remove_all(dir_);
    }

    static void ResetGlobals()
    {
        LogSettings_SetDebugOutput(nullptr);
        LogSettings_SetOutput(nullptr);
        g_DebugCaptureOutput = false;
        g_DebugAppendOutput = nullptr;
        g_captured.clear();
        // Value-initialising clears every hook and the system pointer, so dialogs fall back to
        // stdout unless a test installs them.
        g_X11DialogHooks = X11DialogHooksT{};
    }

    std::string Stdout() { return capture_->Text(); }
    fs::path LogPath() const { return work_ / "debug.log"; }

    fs::path dir_;
    fs::path work_;
    std::unique_ptr<StdoutCapture> capture_;
};

TEST_F(ConsoleTest, LineBreakPairsBecomeOneNewlineOnStdoutOnly)
{
    struct Case {
        const char* name;
        const char* text;
        const char* stdoutText;
    };
    // On stdout each CR LF or LF CR pair becomes one LF and a lone CR or LF stays; pairs are
    // matched left to right, so "a\n\r\nb" becomes "a\n" followed by the lone "\nb". The log gets
    // the text unchanged.
    const Case cases[] = {
        {"crlf", "a\r\nb", "a\nb"},
        {"lfcr", "a\n\rb", "a\nb"},
        {"lone cr", "a\rb", "a\rb"},
        {"lone lf", "a\nb", "a\nb"},
        {"crlf then lone cr", "a\r\n\rb", "a\n\rb"},
        {"lfcr then lone lf", "a\n\r\nb", "a\n\nb"},
        {"two pairs", "x\r\n\r\ny\n", "x\n\ny\n"},
        {"pair at the end", "end\r\n", "end\n"},
    };
    LogSettings_SetDebugOutput(LogPath().c_str());
    std::string expectedStdout;
    std::string expectedLog;
    for (const Case& c : cases) {
        // The text goes in as an argument so that no format sequences are interpreted.
        g_pConsole->Output("%s", c.text);
        expectedStdout += c.stdoutText;
        expectedLog += c.text;
        EXPECT_EQ(Stdout(), expectedStdout) << c.name;
        EXPECT_EQ(ReadFile(LogPath()), expectedLog) << c.name;
    }
}

TEST_F(ConsoleTest, PercentInTheFormattedTextIsNotFormattedAgain)
{
    LogSettings_SetDebugOutput(LogPath().c_str());
    g_DebugCaptureOutput = true;
    g_DebugAppendOutput = RecordCapture;
    // The inserted "%s%n%d" must appear verbatim in all three destinations, which would not happen
    // if the formatted result were passed through a format call a second time.
    g_pConsole->Output("loaded %d%% %s\n", 50, "%s%n%d");
    const std::string expected = "loaded 50% %s%n%d\n";
    EXPECT_EQ(Stdout(), expected);
    EXPECT_EQ(ReadFile(LogPath()), expected);
    ASSERT_EQ(g_captured.size(), 1u);
    EXPECT_EQ(g_captured[0], expected);
}

TEST_F(ConsoleTest, LongMessageIsCutAt4095InEveryDestination)
{
    LogSettings_SetDebugOutput(LogPath().c_str());
    g_DebugCaptureOutput = true;
    g_DebugAppendOutput = RecordCapture;
    // 5000 characters go in and 4095 come out, the same cut for stdout, log and debugger.
    const std::string longText(5000, 'x');
    g_pConsole->Output("%s", longText.c_str());
    const std::string expected(4095, 'x');
    EXPECT_EQ(Stdout(), expected);
    EXPECT_EQ(ReadFile(LogPath()), expected);
    ASSERT_EQ(g_captured.size(), 1u);
    EXPECT_EQ(g_captured[0], expected);
}

TEST_F(ConsoleTest, LogFileIsAppendedAndCompleteAfterEveryMessage)
{
    {
        // Existing content shows that the log is appended to, not truncated.
        std::ofstream(LogPath()) << "earlier run\n";
    }
    LogSettings_SetDebugOutput(LogPath().c_str());
    g_pConsole->Output("first %d\n", 1);
    // Complete before the next message: the file was closed after the write.
    EXPECT_EQ(ReadFile(LogPath()), "earlier run\nfirst 1\n");
    // The debug console writes to the same log and stdout.
    g_pDebugConsole->Output("second\n");
    EXPECT_EQ(ReadFile(LogPath()), "earlier run\nfirst 1\nsecond\n");
    EXPECT_EQ(Stdout(), "first 1\nsecond\n");
}

TEST_F(ConsoleTest, NoFileIsWrittenWithoutTheSwitch)
{
    const fs::path previous = fs::current_path();
    // With the working directory in work_, any file written relative to it would appear there and
    // fail the is_empty check; the previous directory is restored before the checks.
    fs::current_path(work_);
    // "-output" has a file of its own that the console never writes.
    LogSettings_SetOutput((work_ / "output.log").c_str());
    g_pConsole->Output("to stdout only\n");
    ShowMessage("a message");
    fs::current_path(previous);

    EXPECT_TRUE(fs::is_empty(work_));
    // Without a dialog system ShowMessage prints its text after a "ShowMessage: " prefix.
    EXPECT_EQ(Stdout(), "to stdout only\nShowMessage: a message\n");
}

TEST_F(ConsoleTest, UnopenableLogFileIsSkippedAndStdoutStillServed)
{
    // One path has a missing parent and the other is a directory, so neither can be opened as a
    // file, yet each message still reaches stdout and no directory is created.
    const fs::path paths[] = {work_ / "missing" / "debug.log", work_};
    for (const fs::path& path : paths) {
        LogSettings_SetDebugOutput(path.c_str());
        g_pConsole->Output("still %s\n", "here");
    }
    EXPECT_EQ(Stdout(), "still here\nstill here\n");
    EXPECT_FALSE(fs::exists(work_ / "missing"));
}

TEST_F(ConsoleTest, DebuggerReceivesTextOnlyWhileCapturing)
{
    g_DebugAppendOutput = RecordCapture;
    g_pConsole->Output("before\n");
    g_DebugCaptureOutput = true;
    g_pConsole->Output("during\r\n");
    g_DebugCaptureOutput = false;
    g_pConsole->Output("after\n");
    // The debugger gets the formatted text as it is, line breaks included.
    EXPECT_EQ(g_captured, std::vector<std::string>{"during\r\n"});

    // Capture on but no debugger hook installed: nothing breaks.
    g_DebugAppendOutput = nullptr;
    g_DebugCaptureOutput = true;
    g_pConsole->Output("no debugger\n");
    // Stdout receives every message whatever the capture flag is, with the CR LF pair reduced to
    // LF.
    EXPECT_EQ(Stdout(), "before\nduring\nafter\nno debugger\n");
}

TEST_F(ConsoleTest, DummyConsoleDiscardsEverything)
{
    LogSettings_SetDebugOutput(LogPath().c_str());
    g_DebugCaptureOutput = true;
    g_DebugAppendOutput = RecordCapture;
    // The dummy console drops output everywhere yet still reports ready.
    g_pDummyConsole->Output("Create Error Form\n");
    EXPECT_TRUE(g_pDummyConsole->IsReady());
    EXPECT_TRUE(g_pConsole->IsReady());
    EXPECT_EQ(Stdout(), "");
    EXPECT_FALSE(fs::exists(LogPath()));
    EXPECT_TRUE(g_captured.empty());
    EXPECT_EQ(g_pConsole, g_pDebugConsole);
}

// Fake X11 dialogs behind the shell's seams.
struct FakeDialogs {
    // Each dialog call adds one encoded string, in call order.
    std::vector<std::string> calls;
    int answer = -1;  // -1: the dialog closes without reporting
};
FakeDialogs g_fake;
int g_fakeSystem;

void FakeMessageBox(void* system, const char* caption, const char* text, DialogCallback callback, int value)
{
    // The marker is added only when the system pointer passed in is not g_fakeSystem, which shows
    // that the caller forwards the hooks' system pointer.
    g_fake.calls.push_back(std::string("message|") + caption + "|" + text + "|" +
                           (callback == nullptr ? "no callback" : "callback") + "|" + std::to_string(value) +
                           (system == &g_fakeSystem ? "" : "|wrong system"));
}

void FakeErrorBox(void* system, const char* text, DialogCallback callback, bool abortable)
{
    g_fake.calls.push_back(std::string("error|") + text + "|" + (abortable ? "1" : "0"));
    // The user's choice is simulated by calling back before returning; -1 never calls back.
    if (g_fake.answer >= 0) callback(g_fake.answer);
}

const char* FakeCaption() { return "My Game"; }

TEST_F(ConsoleTest, ShowMessageUsesTheDialogOnlyWhileTheSystemExists)
{
    g_fake = FakeDialogs{};
    g_X11DialogHooks.messageBox = FakeMessageBox;
    g_X11DialogHooks.caption = FakeCaption;
    // The system pointer is still null here, so the message goes to stdout even though the hooks
    // are set.
    ShowMessage("before the display");  // hooks filled, system not yet open
    g_X11DialogHooks.system = &g_fakeSystem;
    ShowMessage("50% done");
    EXPECT_EQ(Stdout(), "ShowMessage: before the display\n");
    // The text reaches the dialog verbatim, with no callback and a value of 0.
    EXPECT_EQ(g_fake.calls, std::vector<std::string>{"message|My Game|50% done|no callback|0"});
}

TEST_F(ConsoleTest, ErrorDialogResult)
{
    struct Case {
        const char* name;
        bool dialogSystem;
        int answer;  // -1: no answer reported
        uint8_t canContinue;
        int expected;
    };
    // Without dialogs the result is 1 exactly when canContinue is 0. With dialogs, an answer of 0
    // and a non-zero canContinue give 0, answers of 1 or 2 give 1, no answer with canContinue 1
    // gives 0, and canContinue 0 gives 1 even when 0 is reported.
    const Case cases[] = {
        {"no dialogs, ignorable", false, -1, 1, 0},
        {"no dialogs, fatal", false, -1, 0, 1},
        {"ignore chosen", true, 0, 1, 0},
        {"abort chosen", true, 1, 1, 1},
        {"closed without answer after an abort", true, -1, 1, 0},
        {"other nonzero answer", true, 2, 1, 1},
        {"not ignorable, ignore reported", true, 0, 0, 1},
    };
    // Create returns the global record with its fields zeroed.
    ErrorForm* form = ErrorForm_Create();
    ASSERT_EQ(form, g_pErrorForm);
    EXPECT_EQ(form->text, nullptr);
    EXPECT_EQ(form->canContinue, 0);
    char text[] = "Code failed";
    for (const Case& c : cases) {
        // Resetting the fake per case leaves only this case's dialog call in calls.
        g_fake = FakeDialogs{};
        g_fake.answer = c.answer;
        g_X11DialogHooks.errorBox = FakeErrorBox;
        g_X11DialogHooks.system = c.dialogSystem ? &g_fakeSystem : nullptr;
        form->text = text;
        form->canContinue = c.canContinue;
        EXPECT_EQ(ShowErrorDialog(form), c.expected) << c.name;
        if (c.dialogSystem) {
            EXPECT_EQ(g_fake.calls, std::vector<std::string>{std::string("error|Code failed|") +
                                                             (c.canContinue ? "1" : "0")})
                << c.name;
        } else {
            EXPECT_TRUE(g_fake.calls.empty()) << c.name;
        }
    }
    // A restarted game gets the same record back, zeroed.
    EXPECT_EQ(ErrorForm_Create(), form);
    EXPECT_EQ(form->text, nullptr);
    EXPECT_EQ(form->canContinue, 0);
}

}  // namespace
