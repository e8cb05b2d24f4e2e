// The drawn dialogs' pieces that need no player: how a label wraps, and a
// window whose server has neither dialog font (dialogs disabled: nothing
// shown, modal calls answer their defaults, the console says why).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "shell/InputQuery.h"
#include "shell/Window_Dialog.h"
#include "shell/Window_X11M.h"
#include "shell/XvfbSupport.h"
#include "support/CaptureStdout.h"

namespace {

TEST(DialogLabelTest, LinesWrapAtTheirLastBlankCommaOrFullStop)
{
    // The message label of the 480-pixel box: 440 pixels, 48 characters.
    const std::string sixty = "Twelve words make a line that will not fit, so it wraps now.";
    ASSERT_EQ(sixty.size(), 60u);
    struct Case {
        const char* name;
        std::string text;
        int pixels;
        std::vector<std::string> lines;
    } cases[] = {
        {"sixty characters", sixty, 440,
         {"Twelve words make a line that will not fit, so ", "it wraps now."}},
        {"fits", "short", 440, {"short"}},
        {"line breaks end lines; their run is skipped", "one\r\ntwo\n\nthree", 440, {"one", "two", "three"}},
        {"a leading break makes an empty first line", "\r\nrule", 440, {"", "rule"}},
        {"no break point: cut at the width", "abcdefghij", 36, {"abcd", "efgh", "ij"}},
        {"cut after a full stop", "ab.cdefgh", 45, {"ab.", "cdefg", "h"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> lines = XDialog_WrapLabel(c.text.c_str(), c.pixels);
        EXPECT_EQ(lines, c.lines) << c.name;
        for (const std::string& line : lines)
            EXPECT_LE(line.size(), size_t(c.pixels / 9)) << c.name;
    }
}

TEST(DialogWindowTest, WithNeitherFontDialogsAreDisabled)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    XDialog_Install();
    XDialog_SetFontNames("kiln-no-such-font-a", "kiln-no-such-font-b");
    CaptureStdout capture;
    WindowOpenParams params;
    params.width = 320;
    params.height = 240;
    params.title = "No Font";
    OpenDisplay(params);
    std::string log = capture.Finish();
    EXPECT_NE(log.find("Failed to load debug font: dialogs disabled\n"), std::string::npos) << log;
    EXPECT_FALSE(XDialog_Enabled());
    EXPECT_EQ(g_X11DialogHooks.system, nullptr);

    // The modal calls return at once with their defaults; the console's
    // message box falls back to its line.
    bool ok = true;
    char* text = ShowGetStringDialog("t", "prompt", "the default", &ok);
    EXPECT_STREQ(text, "the default");
    KILN_FREE(text);
    EXPECT_EQ(ShowQuestionDialog("t", "sure?"), 0);
    CaptureStdout message;
    ShowMessage("hello");
    EXPECT_EQ(message.Finish(), "ShowMessage: hello\n");
    // An asynchronous request is queued, and no dialog answers it.
    const int32_t before = InputQuery_Pending();
    InputQuery_ShowMessageAsync("t", "queued");
    EXPECT_EQ(InputQuery_Pending(), before + 1);

    CaptureStdout quiet;
    DestroyGLWindow();
    quiet.Finish();
    XDialog_SetFontNames(nullptr, nullptr);
    Window_SetDialog(nullptr);
    g_X11DialogHooks = X11DialogHooksT{};
    g_InputQueryHooks = InputQueryHooksT{};
}

} // namespace
