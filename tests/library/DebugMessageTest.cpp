// show_debug_message through the registry: the value's text on the console,
// one line break at the end however long the text (a long text goes out in
// pieces).
#include "library/LibraryTestSupport.h"
#include "support/CaptureStdout.h"

namespace {

class DebugMessageTest : public library_test::LibraryTest {};

TEST_F(DebugMessageTest, TheValuesTextEndsInOneLineBreak)
{
    const std::string long_(3000, 'x');
    struct Case {
        RValue value;
        std::string want;
    } cases[] = {
        {library_test::Text("hello"), "hello\n"},
        {library_test::Text(""), "\n"},
        {library_test::Number(2.5), "2.50\n"},  // the number text of the value layer
        {library_test::Text(long_.c_str()), long_ + "\n"},
        {library_test::Text(std::string(1024, 'y').c_str()), std::string(1024, 'y') + "\n"},
    };
    for (Case& c : cases) {
        CaptureStdout capture;
        Call("show_debug_message", {c.value});
        EXPECT_EQ(capture.Finish(), c.want);
    }
}

} // namespace
