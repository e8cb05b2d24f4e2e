// The built-in image generator as a process: the same font gives the same
// source byte for byte (the table compiled into the runner is reproducible),
// and bad arguments or a missing font end with a message and a non-zero
// status without leaving a half-written output.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int RunTool(const std::string& arguments)
{
    const std::string command = std::string(BUILTINIMAGES_PATH) + " " + arguments + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BuiltinImagesTool, TheSameFontGivesTheSameTableAndBadInputFails)
{
    char pattern[] = "/tmp/builtinimages_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const std::string font = BUILTINIMAGES_FONT;
    ASSERT_EQ(RunTool(font + " " + (dir / "a.cpp").string()), 0);
    ASSERT_EQ(RunTool(font + " " + (dir / "b.cpp").string()), 0);
    const std::string a = ReadAll(dir / "a.cpp");
    EXPECT_EQ(a, ReadAll(dir / "b.cpp"));
    EXPECT_NE(a.find("g_BuiltinImageTable[387604]"), std::string::npos) << "18 images of their sizes";
    EXPECT_NE(a.find("g_BuiltinGlyphTable[420]"), std::string::npos) << "105 glyphs of 4 bytes";

    EXPECT_EQ(RunTool(""), 2);
    EXPECT_EQ(RunTool((dir / "no-such-font.ttf").string() + " " + (dir / "c.cpp").string()), 1);
    EXPECT_FALSE(fs::exists(dir / "c.cpp"));
    EXPECT_EQ(RunTool(font + " " + (dir / "missing-dir/d.cpp").string()), 1);
    fs::remove_all(dir);
}

}  // namespace
