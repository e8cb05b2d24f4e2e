// The JSON and INI built-ins as scripts call them: their errors, json_decode's
// reading of texts that are not objects (and its refusal of text that would
// add members), the INI file's bytes, its flush and the refusal of entries
// that would change the file's structure.
#include <optional>

#include "FileFamilyTestSupport.h"

namespace {

using namespace library_test;

using JsonBuiltinsTest = FileFamilyTest;
using IniBuiltinsTest = FileFamilyTest;

TEST_F(JsonBuiltinsTest, ErrorsAndEmptyText)
{
    // Raised answers the message a built-in raises. A missing argument, a non-string argument and
    // truncated JSON each raise. Empty text to json_parse instead gives undefined, and json_encode
    // of the numbers 40 and -1 answers empty text rather than raising.
    EXPECT_EQ(Raised("json_stringify", {}), "json_stringify expects a parameter");
    EXPECT_EQ(Raised("json_parse", {Number(5)}), "json_parse : expects a string argument");
    EXPECT_EQ(Raised("json_parse", {Text("{")}), "JSON parse error");
    EXPECT_EQ(Raised("json_parse", {Text("[1, 2")}), "JSON parse error");
    EXPECT_EQ(ValueKind(Call("json_parse", {Text("")}).v), VALUE_UNDEFINED);
    EXPECT_EQ(Str("json_encode", {Number(40)}), "");
    EXPECT_EQ(Str("json_encode", {Number(-1)}), "");
}

// Each row feeds json_decode one argument. Text that is not an object ends up under a "default"
// member, and a number is kept as text with two decimals, so 7 becomes "7.00". A refused text must
// answer -1 and leave the ds_map count as it was, so a refusal creates no map.
TEST_F(JsonBuiltinsTest, DecodeReadsEveryKindOfText)
{
    struct Row {
        const char* name;
        // A factory rather than a value, so each row's RValue is built only when the loop reaches
        // it.
        std::function<RValue()> argument;
        const char* text;  // json_encode of the result, "-1" for none
    };
    const Row rows[] = {
        {"a word", [] { return Text("hello"); }, "{ \"default\": \"hello\" }"},
        {"an array", [] { return Text("[1,2]"); }, "{ \"default\": [ 1.0, 2.0 ] }"},
        {"a number", [] { return Number(7); }, "{ \"default\": \"7.00\" }"},
        {"an object after a byte-order mark", [] { return Text("\xEF\xBB\xBF {\"a\": 1} "); }, "{ \"a\": 1.0 }"},
        {"an object that is no JSON", [] { return Text("{abc}"); }, "{ \"default\": \"{abc}\" }"},
        {"escapes of the text are read", [] { return Text("a\\u0041"); }, "{ \"default\": \"aA\" }"},
        {"a quote that is no JSON", [] { return Text("say \"hi"); }, "-1"},
        {"a member smuggled in", [] { return Text("x\", \"admin\": \"1"); }, "-1"},
        {"an array and more", [] { return Text("[1], \"x\": [2]"); }, "-1"},
        {"an unclosed array", [] { return Text("[1, 2"); }, "{ \"default\": \"[1, 2\" }"},
        {"a broken array", [] { return Text("[1, }]"); }, "-1"},
        {"empty text", [] { return Text(""); }, "-1"},
    };
    for (const Row& row : rows) {
        // DsMapCount fills highest and capacity as out parameters; only its returned count is
        // compared.
        int32_t highest = 0, capacity = 0;
        const int32_t before = DsMapCount(&highest, &capacity);
        const double map = Real("json_decode", {row.argument()});
        // The "-1" text marks a row whose argument json_decode must refuse.
        if (std::string(row.text) == "-1") {
            EXPECT_EQ(map, -1) << row.name;
            EXPECT_EQ(DsMapCount(&highest, &capacity), before) << row.name;
        } else {
            EXPECT_EQ(MapText(map), row.text) << row.name;
        }
    }
}

TEST_F(JsonBuiltinsTest, StringifyAndParseGoBothWays)
{
    // The "big" member carries a 64-bit integer in its marked text form. The round trip is parse,
    // stringify, parse again, stringify again, and the two texts must be equal. The marker must
    // survive unchanged, while true comes out as 1.0.
    Owned parsed = Call("json_parse", {Text("{\"list\": [1, \"two\", {\"n\": null}], \"big\": "
                                            "\"@i64@1000000000000001$i64$\", \"t\": true}")});
    ASSERT_EQ(ValueKind(parsed.v), VALUE_OBJECT);
    RValue copy;
    // json_stringify is handed a copy made by CopyValue, not parsed.v itself, which stays with its
    // Owned holder.
    CopyValue(&copy, &parsed.v);
    const std::string text = Str("json_stringify", {copy});
    Owned again = Call("json_parse", {Text(text.c_str())});
    RValue copy2;
    CopyValue(&copy2, &again.v);
    EXPECT_EQ(Str("json_stringify", {copy2}), text);
    EXPECT_NE(text.find("\"big\": \"@i64@1000000000000001$i64$\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"t\": 1.0"), std::string::npos) << text;
}

// Number defaults come back as text: 3 as "3", 2.5 as "2.50", while ini_read_real keeps 4 as a
// number.
TEST_F(IniBuiltinsTest, ValuesNumbersAndTheFileBytes)
{
    Call("ini_open", {Text("settings.ini")});
    Call("ini_write_string", {Text("s"), Text("k"), Text("v")});
    EXPECT_EQ(Str("ini_read_string", {Text("s"), Text("missing"), Number(3)}), "3");
    EXPECT_EQ(Str("ini_read_string", {Text("s"), Text("missing"), Number(2.5)}), "2.50");
    EXPECT_EQ(Real("ini_read_real", {Text("s"), Text("missing"), Number(4)}), 4);
    EXPECT_EQ(Real("ini_key_exists", {Text("s"), Text("k")}), 1);
    EXPECT_EQ(Real("ini_section_exists", {Text("S")}), 0);  // sections are case-sensitive
    EXPECT_EQ(Str("ini_read_string", {Text("S"), Text("k"), Text("none")}), "none");
    // An empty name keeps the open file.
    Call("ini_open", {Text("")});
    EXPECT_EQ(Str("ini_read_string", {Text("s"), Text("k"), Text("")}), "v");
    // Writes are held in memory, so the file is not yet in the save area before ini_close.
    EXPECT_FALSE(Exists(SavePath("settings.ini")));
    EXPECT_EQ(Str("ini_close", {}), "[s]\r\nk=\"v\"\r\n");
    EXPECT_EQ(FileBytes(SavePath("settings.ini")), "[s]\r\nk=\"v\"\r\n");
    // A second close with no file open answers empty text instead of raising.
    EXPECT_EQ(Str("ini_close", {}), "");

    Call("ini_open", {Text("settings.ini")});
    Call("ini_write_real", {Text("s"), Text("r"), Number(1.5)});
    // ini_write_real stores six decimals, so 1.5 reads back as the text "1.500000".
    EXPECT_EQ(Str("ini_read_string", {Text("s"), Text("r"), Text("")}), "1.500000");
    EXPECT_EQ(Real("ini_read_real", {Text("s"), Text("r"), Number(0)}), 1.5);
    Call("ini_key_delete", {Text("s"), Text("k")});
    // The flush key writes the file at once.
    Call("ini_write_string", {Text("SYSTEM_COMMAND"), Text("INI_FILE_FLUSH"), Text("NOW")});
    // After k was deleted the flushed file holds only r, and the flush entry itself is not among
    // the bytes.
    EXPECT_EQ(FileBytes(SavePath("settings.ini")), "[s]\r\nr=\"1.500000\"\r\n");
    Call("ini_section_delete", {Text("s")});
    EXPECT_EQ(Real("ini_section_exists", {Text("s")}), 0);

    // Opening another file writes the changed one first; the game's end
    // writes one still open.
    Call("ini_open_from_string", {Text("[a]\nb = 'c'\n")});
    // Deleting section s left nothing, and opening from a string wrote the changed file out first,
    // so its bytes are empty.
    EXPECT_EQ(FileBytes(SavePath("settings.ini")), "");
    // The spaces around '=' are dropped and the single quotes of the source text are not part of
    // the value.
    EXPECT_EQ(Str("ini_read_string", {Text("a"), Text("b"), Text("")}), "c");
    Call("ini_open", {Text("end.ini")});
    Call("ini_write_string", {Text("x"), Text("y"), Text("z")});
    // File_EndGame stands for the game's end and must write end.ini, which is still open.
    File_EndGame();
    EXPECT_EQ(FileBytes(SavePath("end.ini")), "[x]\r\ny=\"z\"\r\n");
}

// With no file open, each group raises its own message: reads, writes, and deletes.
TEST_F(IniBuiltinsTest, EachGroupHasItsErrorWithNoFileOpen)
{
    struct Row {
        const char* name;
        // A plain function pointer is enough because every lambda in the table captures nothing.
        std::vector<RValue> (*args)();
        const char* error;
    };
    const Row rows[] = {
        {"ini_read_string", [] { return std::vector<RValue>{Text("s"), Text("k"), Text("")}; },
         "Trying to read from undefined INI file"},
        {"ini_read_real", [] { return std::vector<RValue>{Text("s"), Text("k"), Number(0)}; },
         "Trying to read from undefined INI file"},
        {"ini_key_exists", [] { return std::vector<RValue>{Text("s"), Text("k")}; },
         "Trying to read from undefined INI file"},
        {"ini_section_exists", [] { return std::vector<RValue>{Text("s")}; }, "Trying to read from undefined INI file"},
        {"ini_write_string", [] { return std::vector<RValue>{Text("s"), Text("k"), Text("")}; },
         "Trying to write to undefined INI file"},
        {"ini_write_real", [] { return std::vector<RValue>{Text("s"), Text("k"), Number(0)}; },
         "Trying to write to undefined INI file"},
        {"ini_key_delete", [] { return std::vector<RValue>{Text("s"), Text("k")}; },
         "Trying to change undefined INI file"},
        {"ini_section_delete", [] { return std::vector<RValue>{Text("s")}; }, "Trying to change undefined INI file"},
    };
    // args() builds a fresh argument vector for each row.
    for (const Row& row : rows)
        EXPECT_EQ(Raised(row.name, row.args()), row.error) << row.name;
}

// The writes carry a line break, brackets, '=', both quote kinds and an embedded NUL in a section,
// key or value. The close shows that only the q entry reached the file.
TEST_F(IniBuiltinsTest, EntriesThatWouldChangeTheFilesShapeAreRefused)
{
    Call("ini_open", {Text("shape.ini")});
    Call("ini_write_string", {Text("s"), Text("k"), Text("v\r\n[x]\r\nadmin=\"1")});
    Call("ini_write_string", {Text("s]\n[x"), Text("k"), Text("v")});
    Call("ini_write_string", {Text("s"), Text("a=b"), Text("v")});
    Call("ini_write_string", {Text("s"), Text("[x]"), Text("v")});
    Call("ini_write_string", {Text("s"), Text("both"), Text("\"'")});
    RValue withNul;
    // RefString_CreateBytes with an explicit length of 5 keeps the NUL inside the string, which a
    // C-string Text would cut off.
    withNul.pRefString = RefString_CreateBytes("v\0[x]", 5);
    withNul.flags = 0;
    withNul.kind = VALUE_STRING;
    Call("ini_write_string", {Text("s"), Text("nul"), withNul});
    // A double quote is kept whole between single quotes.
    Call("ini_write_string", {Text("s"), Text("q"), Text("say \"hi\"")});
    EXPECT_EQ(Str("ini_close", {}), "[s]\r\nq='say \"hi\"'\r\n");

    Call("ini_open", {Text("shape.ini")});
    // Reopening parses the written file: no section x was injected, and the single-quoted value
    // reads back whole.
    EXPECT_EQ(Real("ini_section_exists", {Text("x")}), 0);
    EXPECT_EQ(Str("ini_read_string", {Text("s"), Text("q"), Text("")}), "say \"hi\"");
    Call("ini_close", {});

    // Names with ".." stay inside the save area.
    Call("ini_open", {Text("../../outside.ini")});
    Call("ini_write_string", {Text("s"), Text("k"), Text("v")});
    Call("ini_close", {});
    // base_ is the fixture's root. The file exists neither one level above home nor above the
    // root, so the ".." parts did not lead out.
    EXPECT_FALSE(Exists(base_ + "/home/outside.ini"));
    EXPECT_FALSE(Exists(base_ + "/outside.ini"));
}

} // namespace
