// Source lines: line tables, line maps with "#line" markers, line texts, the
// cache of line maps, and the line information of error reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/MemoryManager.h"
#include "vm/Code_SourceLines.h"
#include "vm/VMTestSupport.h"

namespace {

// One line-table record {offset, position} as the companion stores it.
std::vector<uint8_t> Table(const std::vector<std::pair<int32_t, int32_t>>& records)
{
    std::vector<uint8_t> out(records.size() * 8);
    for (size_t i = 0; i < records.size(); ++i) {
        memcpy(out.data() + i * 8, &records[i].first, 4);
        memcpy(out.data() + i * 8 + 4, &records[i].second, 4);
    }
    return out;
}

// A record that only carries a source position.
std::vector<uint8_t> At(int32_t position) { return Table({{0, position}}); }

std::string FileOf(const char* source, int32_t position, int32_t* line)
{
    std::vector<uint8_t> record = At(position);
    char* name = nullptr;
    *line = GetSourceLine(record.data(), source, &name);
    std::string out = name != nullptr ? name : "<none>";
    if (name != nullptr)
        KILN_FREE(name);
    return out;
}

TEST(SourceLinesTest, LineTableFindTakesTheLastRecordAtOrBeforeTheOffset)
{
    std::vector<uint8_t> table = Table({{4, 0}, {8, 5}, {20, 9}});
    const int32_t size = static_cast<int32_t>(table.size());
    const struct {
        int32_t offset;
        int record;  // -1: null
    } cases[] = {{0, -1}, {3, -1}, {4, 0}, {7, 0}, {8, 1}, {19, 1}, {20, 2}, {1000, 2}};
    for (const auto& c : cases) {
        const uint8_t* found = LineTable_Find(table.data(), size, c.offset);
        if (c.record < 0)
            EXPECT_EQ(found, nullptr) << c.offset;
        else
            EXPECT_EQ(found, table.data() + 8 * c.record) << c.offset;
    }
    // No table, half a record, and a trailing half record that is never read.
    EXPECT_EQ(LineTable_Find(static_cast<const uint8_t*>(nullptr), 0, 5), nullptr);
    EXPECT_EQ(LineTable_Find(static_cast<const VMBuffer*>(nullptr), 5), nullptr);
    EXPECT_EQ(LineTable_Find(table.data(), 4, 100), nullptr);
    EXPECT_EQ(LineTable_Find(table.data(), 12, 100), table.data());
    // Through the code entry's buffer.
    VMBuffer buffer(table.data(), size);
    EXPECT_EQ(LineTable_Find(&buffer, 9), table.data() + 8);
}

TEST(SourceLinesTest, LinesAndFileNamesFromTheLineMap)
{
    // "X#line": any one character, then the marker; "é" is two bytes but one
    // code point.
    const char* marked = "a\nX#line foo.gml 10\nb\n\xC3\xA9#line bar 3\nc";
    const struct {
        const char* name;
        const char* source;
        int32_t position;
        int32_t line;
        const char* file;
    } cases[] = {
        {"no newline: start", "abc", 0, 1, "<none>"},
        {"no newline: last", "abc", 2, 1, "<none>"},
        {"no newline: at the count", "abc", 3, -1, "<none>"},
        {"negative position", "abc", -1, -1, "<none>"},
        {"empty text", "", 0, -1, "<none>"},
        {"before the marker", marked, 0, 1, "<none>"},
        // The newline before a line starts that line.
        {"newline before the marker", marked, 1, 10, "foo.gml"},
        {"marker line", marked, 5, 10, "foo.gml"},
        {"line after the marker", marked, 20, 11, "foo.gml"},
        {"second marker", marked, 23, 3, "bar"},
        {"after the second marker", marked, 35, 4, "bar"},
        {"at the count", marked, 36, -1, "<none>"},
        // Only "#line " after exactly one character is a marker.
        {"marker at column 0", "a\n#line foo 10\nb", 15, 3, "<none>"},
        {"marker at column 2", "a\nXY#line foo 10\nb", 17, 3, "<none>"},
        // No number: the marker line is 0, the next one 1.
        {"marker without a number", "a\nX#line foo\nb", 13, 1, "foo"},
    };
    for (const auto& c : cases) {
        int32_t line = 0;
        std::string file = FileOf(c.source, c.position, &line);
        EXPECT_EQ(line, c.line) << c.name;
        EXPECT_EQ(file, c.file) << c.name;
    }
    EXPECT_EQ(GetSourceLine(nullptr, "abc", nullptr), -1);
    std::vector<uint8_t> record = At(0);
    EXPECT_EQ(GetSourceLine(record.data(), nullptr, nullptr), -1);
}

TEST(SourceLinesTest, LineTexts)
{
    const std::string longLine(300, 'a');
    std::string wide;
    for (int i = 0; i < 200; ++i)
        wide += "\xC3\xA9";
    const struct {
        const char* name;
        std::string source;
        int32_t position;
        std::string text;
    } cases[] = {
        {"first line", "one\n\nthree", 0, "one"},
        {"the newline ends the walk before it", "one\n\nthree", 3, "one"},
        {"empty line", "one\n\nthree", 4, ""},
        {"last line", "one\n\nthree", 7, "three"},
        {"beyond the text", "one\n\nthree", 100, "three"},
        {"empty text", "", 5, ""},
        {"cut at 255 bytes", longLine, 10, std::string(255, 'a')},
        // Whole code points only: 127 two-byte ones fill 254 bytes.
        {"cut before a code point that does not fit", wide, 0, wide.substr(0, 254)},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> record = At(c.position);
        EXPECT_EQ(GetSourceLineText(record.data(), c.source.c_str()), c.text) << c.name;
    }
    EXPECT_STREQ(GetSourceLineText(nullptr, "abc"), "<unknown source line>");
    std::vector<uint8_t> record = At(0);
    EXPECT_STREQ(GetSourceLineText(record.data(), nullptr), "<unknown source line>");
}

// The cache must answer for the text it is given, wherever it lies: a map
// keyed by the text's address (or a hash of it) hands a text the map of
// whatever text lay there before, or of a neighbour in the same 256 bytes.
TEST(SourceLinesTest, TheCacheNeverSharesAMapBetweenDifferentTexts)
{
    std::vector<uint8_t> second = At(2);
    alignas(256) static char block[256];

    // One address, two texts.
    strcpy(block, "a\nb");
    EXPECT_EQ(GetSourceLine(second.data(), block, nullptr), 2);
    strcpy(block, "ab\nc");
    EXPECT_EQ(GetSourceLine(second.data(), block, nullptr), 2);
    strcpy(block, "abc");
    EXPECT_EQ(GetSourceLine(second.data(), block, nullptr), 1);
    EXPECT_STREQ(GetSourceLineText(second.data(), block), "abc");

    // A text freed and another allocated: whatever address it gets.
    for (int round = 0; round < 3; ++round) {
        std::string text = round % 2 == 0 ? "x\n\n\n" : "xyz";
        char* copy = static_cast<char*>(KILN_ALLOC(text.size() + 1, false));
        memcpy(copy, text.c_str(), text.size() + 1);
        EXPECT_EQ(GetSourceLine(second.data(), copy, nullptr), round % 2 == 0 ? 3 : 1) << round;
        KILN_FREE(copy);
    }

    // Two texts in the same 256-byte block (one hash of the address).
    strcpy(block, "p\nq\nr");
    strcpy(block + 128, "pqr");
    EXPECT_EQ(GetSourceLine(second.data(), block, nullptr), 2);
    EXPECT_EQ(GetSourceLine(second.data(), block + 128, nullptr), 1);

    // Equal texts at two addresses share one map.
    const int32_t before = SourceLines_CacheCount();
    std::string a = "same\ntext", b = a;
    EXPECT_EQ(GetSourceLine(second.data(), a.c_str(), nullptr), 1);
    EXPECT_EQ(GetSourceLine(second.data(), b.c_str(), nullptr), 1);
    EXPECT_EQ(SourceLines_CacheCount(), before + 1);
}

TEST(SourceLinesTest, LookupKeepsEachLineTextForTheRestOfTheRun)
{
    const char* source = "first\nsecond\nthird";
    std::vector<uint8_t> table = Table({{0, 0}, {8, 6}, {16, 13}});
    VMBuffer buffer(table.data(), static_cast<int32_t>(table.size()));
    SourceLineInfo a{}, b{};
    ASSERT_TRUE(SourceLines_Lookup(&buffer, source, 0, &a));
    ASSERT_TRUE(SourceLines_Lookup(&buffer, source, 20, &b));
    // A report holds both texts at once.
    EXPECT_STREQ(a.text, "first");
    EXPECT_EQ(a.line, 1);
    EXPECT_EQ(a.fileName, nullptr);
    EXPECT_STREQ(b.text, "third");
    EXPECT_EQ(b.line, 3);
    EXPECT_FALSE(SourceLines_Lookup(nullptr, source, 0, &a));
    EXPECT_FALSE(SourceLines_Lookup(&buffer, nullptr, 0, &a));
    // A position outside the text is no line.
    std::vector<uint8_t> outside = Table({{0, 999}});
    VMBuffer far(outside.data(), 8);
    EXPECT_FALSE(SourceLines_Lookup(&far, source, 0, &a));
}

// Errors raised by running code name the line the code came from.
class SourceLinesReportTest : public vm_test::VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        SourceLines_InstallHook();
        saved_ = g_CodeDebugInfo;
        g_CodeDebugInfo.sourceText = [](int32_t) -> const char* { return Source(); };
        g_CodeDebugInfo.lineTable = [](int32_t) -> const uint8_t* { return LineTable().data(); };
    }
    void TearDown() override
    {
        g_CodeDebugInfo = saved_;
        VMTest::TearDown();
    }
    static const char*& Source()
    {
        static const char* source = nullptr;
        return source;
    }
    // {u32 word count, the words}, as the companion hands it out.
    static std::vector<uint8_t>& LineTable()
    {
        static std::vector<uint8_t> table;
        return table;
    }
    static void SetLines(const std::vector<std::pair<int32_t, int32_t>>& records)
    {
        std::vector<uint8_t> body = Table(records);
        uint32_t words = static_cast<uint32_t>(body.size() / 4);
        LineTable().assign(4, 0);
        memcpy(LineTable().data(), &words, 4);
        LineTable().insert(LineTable().end(), body.begin(), body.end());
    }

    struct Report {
        std::string message, longMessage, script;
        double line = 0;
        std::vector<std::string> stack;
    };
    Report RunAndCatch(CCode* code)
    {
        Report r;
        try {
            Run(code);
        } catch (const VXKSLException& e) {
            r.message = MemberText(e.value.pObj, "message");
            r.longMessage = MemberText(e.value.pObj, "longMessage");
            r.script = MemberText(e.value.pObj, "script");
            const RValue* line = Object_FindMemberValue(e.value.pObj, "line");
            r.line = line != nullptr ? line->val : -99;
            const RValue* trace = Object_FindMemberValue(e.value.pObj, "stacktrace");
            if (trace != nullptr && (trace->kind & KIND_MASK) == VALUE_ARRAY)
                for (int32_t i = 0; i < trace->pArray->m_length; ++i)
                    r.stack.push_back(ValueStringText(trace->pArray->m_items[i]));
        }
        return r;
    }

private:
    VMCodeDebugInfo saved_;
};

TEST_F(SourceLinesReportTest, ErrorsNameTheLineAndItsText)
{
    Source() = "x = 7\ny = x div 0";
    SetLines({{0, 0}, {8, 6}});
    CCode* code = Load("push.i.i 7\npush.i.i 0\ndiv.i.i\nret.i");
    ASSERT_NE(code->m_pLineInfo, nullptr);
    EXPECT_STREQ(code->m_pSource, Source());
    Report r = RunAndCatch(code);
    EXPECT_EQ(r.message, "DoDiv :: Divide by zero");
    EXPECT_NE(r.longMessage.find(" at ksl_Script_test (line 2) - y = x div 0\n"), std::string::npos) << r.longMessage;
    EXPECT_EQ(r.script, "ksl_Script_test");
    EXPECT_EQ(r.line, 2);
    ASSERT_FALSE(r.stack.empty());
    EXPECT_EQ(r.stack[0], "ksl_Script_test (line 2)");
}

TEST_F(SourceLinesReportTest, AMarkedFileNamesTheScript)
{
    // The marker line starts with one character of its own (a blank here).
    Source() = "x = 7\n #line scr_divide 40\ny = x div 0";
    SetLines({{0, 0}, {8, 27}});
    Report r = RunAndCatch(Load("push.i.i 7\npush.i.i 0\ndiv.i.i\nret.i"));
    EXPECT_NE(r.longMessage.find(" at scr_divide (line 41) - y = x div 0\n"), std::string::npos) << r.longMessage;
    EXPECT_EQ(r.script, "scr_divide");
    EXPECT_EQ(r.line, 41);
}

TEST_F(SourceLinesReportTest, WithoutARecordTheCodeNameIsReported)
{
    Source() = "x = 7";
    SetLines({{100, 0}});  // the first record lies beyond the failing instruction
    Report r = RunAndCatch(Load("push.i.i 7\npush.i.i 0\ndiv.i.i\nret.i"));
    EXPECT_NE(r.longMessage.find("at ksl_Script_test\n"), std::string::npos) << r.longMessage;
    EXPECT_EQ(r.longMessage.find("(line"), std::string::npos) << r.longMessage;
}

}  // namespace
