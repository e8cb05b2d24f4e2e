// Game options read from builder-made OPTN chunks through the loader passes:
// both layouts, the special constants and the values that reach their users.
#include "WorldTestSupport.h"
#include "foundation/LoadSave.h"
#include "script/Code_Array.h"

namespace {

using world_test::WorldTest;

class OptionTest : public WorldTest {
protected:
    void TearDown() override
    {
        // Clears the values read from special constants so that a later test does not see an
        // earlier sleep margin or colour.
        OptionUserValues = OptionUserValuesT{};
        WorldTest::TearDown();
        Option_Init();  // the switches other layers read go back to their defaults
    }
    // Joins each constant as name=value in stored order, so comparisons check both the content and
    // the order.
    std::vector<std::string> Constants() const
    {
        std::vector<std::string> out;
        for (int32_t i = 0; i < GameOptions.constantCount; ++i)
            out.push_back(std::string(GameOptions.constantNames[i]) + "=" + GameOptions.constantValues[i]);
        return out;
    }
};

TEST_F(OptionTest, TheNewerLayoutAndItsConstants)
{
    // Constants starting with @@ are consumed into user values and left out of the list, while
    // VersionMajor and VersionMinor are both parsed and kept; " -12ms" gives -12 because leading
    // space is skipped and the parse stops at the first non-digit.
    ASSERT_TRUE(Load("options newer\n flags 0x38200004\n scale 50\n colour 0x102030\n settings 3 4\n text \"t\"\n"
                     " constant \"A\" \"1\"\n constant \"@@SleepMargin\" \" -12ms\"\n constant \"B\" \"two\"\n"
                     " constant \"@@DrawColour\" \"0x10\"\n constant \"VersionMajor\" \"2x\"\n"
                     " constant \"VersionMinor\" \"17\"\nend\n"))
        << log_;
    EXPECT_EQ(Constants(), (std::vector<std::string>{"A=1", "B=two", "VersionMajor=2x", "VersionMinor=17"}));
    EXPECT_EQ(OptionUserValues.sleepMargin, -12);
    EXPECT_EQ(OptionUserValues.drawColour, 16u);
    EXPECT_EQ(OptionUserValues.windowColour, 0x102030u);
    EXPECT_EQ(GameOptions.versionMajor, 2);
    EXPECT_EQ(GameOptions.versionMinor, 17);
    EXPECT_EQ(GameOptions.scale, 50);
    EXPECT_EQ(GameOptions.settingB, 4);
    EXPECT_STREQ(GameOptions.text, "t");
    // Bits 2, 21, 27, 28, 29 set; the cursor (4) clear.
    for (int bit : {2, 21, 27, 28, 29})
        EXPECT_TRUE(Option_Get(bit)) << bit;
    EXPECT_FALSE(Option_Get(OPTION_CURSOR));
    // The switches reach their users.
    EXPECT_TRUE(g_ArrayCopyOnWrite);
    EXPECT_TRUE(FileSandbox_IsDisabled());
    ASSERT_NE(g_ScriptErrorHooks.allErrorsFatal, nullptr);
    EXPECT_TRUE(g_ScriptErrorHooks.allErrorsFatal());
}

TEST_F(OptionTest, ConstantValuesAndVersions)
{
    struct Case {
        const char* name;
        const char* value;
        uint32_t drawColour;
    } cases[] = {{"hexadecimal", "0x10", 16}, {"decimal", "16", 16}, {"octal", "010", 8}, {"upper case", "0XfF", 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Load(std::string("options newer\n constant \"@@DrawColour\" \"") + c.value + "\"\nend\n")) << log_;
        EXPECT_EQ(OptionUserValues.drawColour, c.drawColour);
        // A special constant alone leaves the constant list empty.
        EXPECT_EQ(GameOptions.constantCount, 0);
        World_End();
    }
    // A, the sleep margin, B: two constants stay, in chunk order.
    ASSERT_TRUE(Load("options newer\n constant \"A\" \"a\"\n constant \"@@SleepMargin\" \"3\"\n"
                     " constant \"B\" \"b\"\nend\n"))
        << log_;
    EXPECT_EQ(GameOptions.constantCount, 2);
    EXPECT_EQ(Constants(), (std::vector<std::string>{"A=a", "B=b"}));
    EXPECT_EQ(OptionUserValues.sleepMargin, 3);
    // Leading spaces and a plus sign are accepted and the parse stops at the first non-digit; text
    // with no leading digit gives 0, and a value past int32 clamps to INT32_MAX.
    EXPECT_EQ(Option_ParseDecimal("  +42abc"), 42);
    EXPECT_EQ(Option_ParseDecimal("x1"), 0);
    EXPECT_EQ(Option_ParseDecimal("99999999999"), INT32_MAX);
}

TEST_F(OptionTest, ANewerLayoutOfAnotherVersionIsIgnored)
{
    // Layout 3 is not the one the loader reads, so the whole chunk is skipped: no constants, and
    // the flags 0 are not applied.
    ASSERT_TRUE(Load("options newer\n layout 3\n flags 0\n constant \"A\" \"1\"\nend\n")) << log_;
    EXPECT_EQ(GameOptions.constantCount, 0);
    EXPECT_TRUE(Option_Get(OPTION_CURSOR));        // defaults stay
    EXPECT_TRUE(Option_Get(OPTION_COPY_ON_WRITE));
    EXPECT_EQ(GameOptions.scale, 100);
}

TEST_F(OptionTest, TheOlderLayoutByFormatVersion)
{
    for (int version : {4, 5}) {
        SCOPED_TRACE(version);
        // Bits 0, 2, 21 and 8; switch 23 clear in the file.
        ASSERT_TRUE(Load("code c\n exit.i\nend\noptions older\n flags 0x200105\n colour 0xFF\n"
                         " constant \"K\" \"v\"\nend\n",
                         version))
            << log_;
        EXPECT_TRUE(Option_Get(0));
        EXPECT_TRUE(Option_Get(OPTION_ABORT_ON_ERRORS));
        EXPECT_TRUE(Option_Get(8));
        EXPECT_FALSE(Option_Get(OPTION_CURSOR));
        EXPECT_EQ(OptionUserValues.windowColour, 0xFFu);
        EXPECT_EQ(Constants(), std::vector<std::string>{"K=v"});
        World_End();
    }
    // Switch 23 is read only from version 5: set it, read the chunk again by
    // hand under version 4 and 5.
    const size_t optn = ChunkAt("OPTN");
    ASSERT_NE(optn, 0u);
    const uint32_t size = Get32(optn - 4);
    for (int version : {4, 5}) {
        // Setting switch 23 before each reload shows whether the read touched it: under version 4
        // it keeps the 1, and under version 5 it takes the clear bit from the file.
        GameOptions.switches[OPTION_SWITCH_23] = 1;
        ASSERT_TRUE(Option_Load(file_.data() + optn, size, file_.data(), file_.size(), uint8_t(version)));
        EXPECT_EQ(Option_Get(OPTION_SWITCH_23), version == 4) << version;
        // Bits 27-29 have no older counterpart: they keep their values.
        EXPECT_TRUE(Option_Get(OPTION_COPY_ON_WRITE));
    }
}

TEST_F(OptionTest, DamagedChunksAreLoadErrors)
{
    struct Case {
        const char* name;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"constant count beyond the chunk", 60, 0x10000000},
        {"a constant name outside the file", 64, 0xFFFFFFF0},
        {"a constant value outside the file", 68, 0xFFFFFFF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build("header\n version 17\nend\noptions newer\n constant \"A\" \"1\"\nend\n", file_,
                                      errors));
        Put32(ChunkAt("OPTN") + c.at, c.value);
        ExitStatus() = -1;
        EXPECT_FALSE(LoadFile());
        EXPECT_EQ(ExitStatus(), 1);
        World_End();
    }
    // Too short for its layout.
    static const uint8_t kShort[] = {0, 0, 0, 0x80, 2, 0, 0, 0};
    ExitStatus() = -1;
    EXPECT_FALSE(Option_Load(kShort, sizeof kShort, kShort, sizeof kShort, 17));
    EXPECT_EQ(ExitStatus(), 1);
}

} // namespace
