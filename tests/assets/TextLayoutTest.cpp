// The text module over a FONT font loaded through the real loader: line
// breaking (CR/LF pairs, wrapping at spaces, words wider than the width),
// measuring, the alignments' placement of lines, and the state's rules.
#include <string>
#include <vector>

#include "SpriteTestSupport.h"
#include "assets/Font_Main.h"
#include "assets/Text_Main.h"

namespace sprite_test {
namespace {

// Builds a game holding only the font "mono", loads it through the real loader and makes it the
// current font, so every test starts with font 0 and the layout numbers below follow from its
// 10-wide advance and 15-high line.
class TextLayoutTest : public SpriteTest {
protected:
    void SetUp() override
    {
        SpriteTest::SetUp();
        // A monospaced font: every glyph advances 10, the line is 15 high.
        std::string font = "font mono\n entry 0\n";
        // Only these eleven characters have glyphs, so every test text is written from them.
        for (int c : {32, 97, 98, 99, 100, 101, 104, 108, 111, 114, 119})  // space, a b c d e h l o r w
            font += " glyph " + std::to_string(c) + " 0 0 8 15 10 0\n";
        font += "end\n";
        const std::string full = "header\n version 17\n major 1\nend\npage 64 64 png fill 0xFF0000FF\n"
                                 "entry 0 0 0 64 32 0 0 64 32 64 32\n" + font;
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build(full, file_, errors)) << errors[0].message;
        ASSERT_TRUE(LoadFile()) << log_;
        // The state test expects font 0 at first, which is the font set here.
        ASSERT_TRUE(GR_Text_SetFont(0));
    }
    void TearDown() override
    {
        // Clears font and alignments so the next test starts with font -1 and alignment 0, the
        // values StateTakesOnlyKnownValuesAndResets expects after GR_Text_Reset.
        GR_Text_Reset();
        Font_Free();
        SpriteTest::TearDown();
    }

    // Splits with GR_Text_SplitLines at the given wrap width (-1 for none) and turns each
    // zero-terminated line of code points into a narrow string by truncating each to a char, which
    // is exact only for the ASCII texts used here.
    static std::vector<std::string> Lines(const char* text, int32_t wrap)
    {
        TStringList list;
        GR_Text_SplitLines(text, wrap, &list);
        std::vector<std::string> out;
        for (const TextLine& line : list.lines) {
            std::string s;
            for (const uint32_t* p = line.text; *p != 0; ++p)
                s += char(*p);
            out.push_back(s);
        }
        return out;
    }
};

using L = std::vector<std::string>;

TEST_F(TextLayoutTest, LinesBreakAtCrAndLfAndWrapAtSpaces)
{
    // CR LF and LF CR each make one break while doubled CR or LF leave an empty line; a final
    // newline adds no line and empty text gives none; "hello world" is 110 wide, so it splits at
    // 90 and fits at exactly 110.
    struct Case {
        const char* text;
        int32_t wrap;
        L lines;
    } const cases[] = {
        {"a\r\nb", -1, {"a", "b"}},
        {"a\n\rb", -1, {"a", "b"}},
        {"a\n\nb", -1, {"a", "", "b"}},
        {"a\r\rb", -1, {"a", "", "b"}},
        {"a\n", -1, {"a"}},
        {"", -1, {}},
        {"hello world", -1, {"hello world"}},
        {"hello world", 90, {"hello", "world"}},   // nine characters wide
        {"hello world", 110, {"hello world"}},
        {"a\r\nb", 90, {"a", "b"}},
        {"ab   cd", 40, {"ab", "cd"}},             // trailing spaces cut
        {"abcdeabcde ab", 30, {"abcdeabcde", "ab"}},  // an over-wide word stays whole
    };
    for (const Case& c : cases)
        EXPECT_EQ(Lines(c.text, c.wrap), c.lines) << c.text << " at " << c.wrap;
}

// Width 5 is narrower than one 10-wide glyph, yet each word still gets its own line; the message
// with a callstack prints for the first text and width pair only, so the repeat at 5 adds nothing
// while width 6 prints again.
TEST_F(TextLayoutTest, AWidthNarrowerThanOneCharacterKeepsEachWordAndReportsOnce)
{
    CaptureStdout capture;
    EXPECT_EQ(Lines("ab cd", 5), (L{"ab", "cd"}));
    EXPECT_EQ(Lines("ab cd", 5), (L{"ab", "cd"}));
    EXPECT_EQ(Lines("ab cd", 6), (L{"ab", "cd"}));
    const std::string log = capture.Finish();
    const std::string message = "string \"ab cd\" with width 5 - unable to fit\ncallstack - ";
    ASSERT_NE(log.find(message), std::string::npos) << log;
    EXPECT_EQ(log.find(message, log.find(message) + 1), std::string::npos) << "printed once per text and width";
    EXPECT_NE(log.find("with width 6 - unable to fit"), std::string::npos) << log;
}

// "ab   cd" at 40 wraps into two 20-wide lines; the widest line of "abc\nab" is 30; two lines are
// 15 + 15 = 30 high, or 15 + 20 = 35 with a separation of 20, and "hello world" at width 90 also
// makes two lines of 30.
TEST_F(TextLayoutTest, MeasuringIgnoresTrailingSpacesAndUsesTheSeparation)
{
    EXPECT_EQ(GR_Text_StringWidth("ab   cd", 40), 20);
    EXPECT_EQ(GR_Text_StringWidth("abc\nab", -1), 30);
    EXPECT_EQ(GR_Text_StringWidth("", -1), 0);
    EXPECT_EQ(GR_Text_StringHeight("a\nb", -1, -1), 30);
    EXPECT_EQ(GR_Text_StringHeight("a\nb", 20, -1), 35);
    EXPECT_EQ(GR_Text_StringHeight("", -1, -1), 0);
    EXPECT_EQ(GR_Text_StringHeight("hello world", -1, 90), 30);
}

// Vertical middle of three lines with separation 15 raises the first by 7, half of a 15-high line
// in whole pixels, plus 15, half of the two separations; bottom raises it by 15 + 30; horizontal
// centre and right move the first line left by half or all of its width, so "abc" (30) moves 15 or
// 30 and "abcde" (50) moves 25.
TEST_F(TextLayoutTest, AlignmentsPlaceTheLines)
{
    struct Case {
        int32_t h, v;
        const char* text;
        float x0, y0;
    } const cases[] = {
        {0, 0, "a\nb\nc", 100.0f, 50.0f},
        {0, 1, "a\nb\nc", 100.0f, 50.0f - 7.0f - 15.0f},  // half a line, then half of two separations
        {0, 2, "a\nb\nc", 100.0f, 50.0f - 15.0f - 30.0f},
        {1, 0, "abc", 100.0f - 15.0f, 50.0f},
        {2, 0, "abc", 100.0f - 30.0f, 50.0f},
        {1, 0, "abcde", 100.0f - 25.0f, 50.0f},
    };
    for (const Case& c : cases) {
        GR_Text_SetHAlign(c.h);
        GR_Text_SetVAlign(c.v);
        TStringList list;
        std::vector<TextPlacement> placed;
        GR_Text_Place(c.text, 15, -1, 100.0f, 50.0f, &list, &placed);
        ASSERT_FALSE(placed.empty()) << c.text;
        EXPECT_EQ(placed[0].x, c.x0) << c.h << c.v << c.text;
        EXPECT_EQ(placed[0].y, c.y0) << c.h << c.v << c.text;
        // Lines after the first are placed one separation, 15, further down each.
        EXPECT_EQ(placed.back().y, c.y0 + 15.0f * float(placed.size() - 1));
    }
    // Empty lines draw nothing but still move the next line down.
    GR_Text_SetHAlign(0);
    // With separation -1 the font's 15-high line is used: "b" is the third line, at 30, while the
    // empty second line gets no placement.
    GR_Text_SetVAlign(0);
    TStringList list;
    std::vector<TextPlacement> placed;
    GR_Text_Place("a\n\nb", -1, -1, 0.0f, 0.0f, &list, &placed);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[1].y, 30.0f);
}

// The width is 55, line spacing 2 and paragraph spacing 5, so lines are 15 + 2 = 17 apart and a
// new paragraph adds 5: "ee" is at 17 and the next paragraph at 17 + 17 + 5 = 39, making 39 + 15 =
// 54 high; justified "ab cd" (50 wide) gets the 5 left over as an extra gap.
TEST_F(TextLayoutTest, BlockLayoutWrapsJustifiesAndAligns)
{
    struct Row {
        std::string text;
        float x, y, gap;
        bool last;
    };
    struct Case {
        const char* name;
        const char* text;
        int32_t alignment;
        bool wrap;
        std::vector<Row> rows;
        float widest, height;
    } const cases[] = {
        // 55 wide, line spacing 2, paragraph spacing 5; "ab  cd" drawn with one space.
        {"justify: all but each paragraph's last line", "ab cd ee\nab  cd", 3, true,
         {{"ab cd", 0, 0, 5, false}, {"ee", 0, 17, 0, true}, {"ab cd", 0, 39, 0, true}}, 50, 54},
        {"centred and at the bottom of a 100-high frame", "ab cd ee", 1 | 2 << 8, true,
         {{"ab cd", 2.5f, 100 - 32, 0, false}, {"ee", 17.5f, 100 - 32 + 17, 0, true}}, 50, 32},
        {"an over-wide word alone on its line", "abcdeabcde ab", 0, true,
         {{"abcdeabcde", 0, 0, 0, false}, {"ab", 0, 17, 0, true}}, 100, 32},
        {"without wrap: right-aligned to the widest paragraph", "abc\nab", 2, false,
         {{"abc", 0, 0, 0, false}, {"ab", 10, 17, 0, true}}, 30, 32},
        {"a paragraph of spaces makes no line but moves on", "ab\n   \ncd", 0, true,
         {{"ab", 0, 0, 0, true}, {"cd", 0, 44, 0, true}}, 20, 59},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TStringList list;
        float widest = -1, height = -1;
        // The alignment takes the horizontal value in its low byte and the vertical one in the
        // next, so 1 | 2 << 8 centres "ab cd" at (55 - 50) / 2 = 2.5 and "ee" at (55 - 20) / 2 =
        // 17.5, with the 32-high block at 100 - 32; the spaces-only paragraph still moves "cd" to
        // 17 + 5 + 17 + 5 = 44.
        GR_Text_LayoutBlock(c.text, &list, 55.0f, 100.0f, c.alignment, c.wrap, 0.0f, 2.0f, 5.0f, &widest, &height);
        ASSERT_EQ(list.lines.size(), c.rows.size());
        for (size_t k = 0; k < c.rows.size(); ++k) {
            const TextLine& line = list.lines[k];
            std::string text;
            for (const uint32_t* p = line.text; *p != 0; ++p)
                text += char(*p);
            EXPECT_EQ(text, c.rows[k].text) << k;
            EXPECT_EQ(line.x, c.rows[k].x) << k;
            EXPECT_EQ(line.y, c.rows[k].y) << k;
            EXPECT_EQ(line.extraGap, c.rows[k].gap) << k;
            EXPECT_EQ(line.lastOfParagraph, c.rows[k].last) << k;
        }
        EXPECT_EQ(widest, c.widest);
        EXPECT_EQ(height, c.height);
    }
}

// An out-of-range value reads back as 0 rather than keeping the last one: vertical -1 turns 2 into
// 0.
TEST_F(TextLayoutTest, StateTakesOnlyKnownValuesAndResets)
{
    GR_Text_SetHAlign(7);
    EXPECT_EQ(GR_Text_GetHAlign(), 0);
    GR_Text_SetVAlign(2);
    EXPECT_EQ(GR_Text_GetVAlign(), 2);
    GR_Text_SetVAlign(-1);
    EXPECT_EQ(GR_Text_GetVAlign(), 0);
    EXPECT_EQ(GR_Text_GetFont(), 0);
    GR_Text_SetHAlign(2);
    GR_Text_Reset();
    EXPECT_EQ(GR_Text_GetFont(), -1);
    EXPECT_EQ(GR_Text_GetHAlign(), 0);
}

// The breakers' own set: U+00A0 and U+2007 are spaces in Unicode but are left out here, and the
// terminator 0 counts as whitespace.
TEST_F(TextLayoutTest, WhitespaceIsTheBreakersSet)
{
    for (uint32_t c : {0u, 9u, 10u, 13u, 32u, 0x85u, 0x2000u, 0x2006u, 0x2008u, 0x200Du, 0x3000u})
        EXPECT_TRUE(GR_Text_IsWhitespace(c)) << c;
    for (uint32_t c : {'a' + 0u, 0x2007u, 0xA0u, 0x200Eu})
        EXPECT_FALSE(GR_Text_IsWhitespace(c)) << c;
}

} // namespace
} // namespace sprite_test
