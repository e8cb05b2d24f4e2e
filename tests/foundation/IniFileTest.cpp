// INI files: parsing, lookups, changes, the written form, and round trips
// with Python's configparser as the outside reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/IniFile.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "FileAreaFixture.h"
#include "PythonReference.h"

using file_area::FileAreaTest;

namespace {

// Every section and entry in list order, one "section<TAB>key<TAB>value" line
// each ("section" alone for a section).
std::string Walk(const IniFile& ini)
{
    std::string out;
    for (const IniSection* s = ini.sections; s != nullptr; s = s->next) {
        out += std::string(s->name) + "\n";
        for (const IniEntry* e = s->entries; e != nullptr; e = e->next)
            out += std::string(s->name) + "\t" + e->key + "\t" + e->value + "\n";
    }
    return out;
}

std::string FlushText(IniFile& ini)
{
    char* text = ini.Flush();
    std::string s = text;
    KILN_FREE(text);
    return s;
}

struct Ini {
    IniFile file;
    Ini() { file.Init(); }
    ~Ini() { file.Destroy(); }
};

}  // namespace

// A CRLF file reads back unquoted, and Flush writes every value between double quotes with CRLF
// line ends, so "x=1" comes back as x="1"; TextLength must equal the byte count of that written
// text.
TEST(IniFileTest, ReadsAndWritesBackInFileOrder)
{
    Ini ini;
    ASSERT_TRUE(ini.file.OpenFromString("[A]\r\nx=1\r\ny=\"two words\"\r\n"));
    EXPECT_STREQ(ini.file.ReadString("A", "x", nullptr), "1");
    EXPECT_STREQ(ini.file.ReadString("A", "y", nullptr), "two words");
    const std::string written = FlushText(ini.file);
    EXPECT_EQ(written, "[A]\r\nx=\"1\"\r\ny=\"two words\"\r\n");
    EXPECT_EQ(ini.file.TextLength(), static_cast<int64_t>(written.size()));
}

// Several rows share one input text because each row checks a single lookup. A null expected value
// means ReadString must return its null default.
TEST(IniFileTest, ParsesTheSyntaxItAccepts)
{
    struct Row {
        const char* what;
        const char* text;
        const char* section;
        const char* key;
        const char* value;  // null: no such entry
    };
    const Row rows[] = {
        {"comment after value", "[S]\nk=42 ;comment\n", "S", "k", "42"},
        {"hash comment", "[S]\nk=42#c\n", "S", "k", "42"},
        {"blanks around", "[S]\n  k \t=\t v w \t\n", "S", "k", "v w"},
        {"empty value makes no key", "[S]\nk=\nj=2\n", "S", "k", nullptr},
        {"empty value keeps the next line", "[S]\nk=\nj=2\n", "S", "j", "2"},
        {"comment-only value makes no key", "[S]\nk= ;c\nj=2\n", "S", "k", nullptr},
        {"empty value at the end", "[S]\nk=", "S", "k", nullptr},
        {"keys before the first section", "x=1\n[S]\ny=2\n", "S", "x", nullptr},
        {"line without = is skipped", "[S]\njunk\nk=v\n", "S", "k", "v"},
        {"line without = is no key", "[S]\njunk\nk=v\n", "S", "junk\nk", nullptr},
        {"single quotes keep blanks and ;", "[S]\nk=' a ; b ' rest\n", "S", "k", " a ; b "},
        {"unclosed quote runs to the line end", "[S]\nk=\"abc\nj=1\n", "S", "k", "abc"},
        {"after an unclosed quote", "[S]\nk=\"abc\nj=1\n", "S", "j", "1"},
        {"byte-order mark", "\xEF\xBB\xBF[S]\nk=v", "S", "k", "v"},
        {"comment lines", "; top\n[S]\n# one\n;two\nk=v\n", "S", "k", "v"},
        {"a later duplicate wins", "[S]\nk=1\nk=2\n", "S", "k", "2"},
        {"sections named twice merge", "[S]\na=1\n[T]\nb=2\n[S]\nc=3\n", "S", "a", "1"},
        {"merged section", "[S]\na=1\n[T]\nb=2\n[S]\nc=3\n", "S", "c", "3"},
        {"case matters", "[S]\nKey=v\n", "S", "key", nullptr},
        {"= in the value", "[S]\nurl=a=b\n", "S", "url", "a=b"},
        {"missing ] ends the parse", "[A]\nk=1\n[B\nj=2\n[C]\nm=3\n", "A", "k", "1"},
        {"nothing after a broken header", "[A]\nk=1\n[B\nj=2\n[C]\nm=3\n", "C", "m", nullptr},
        {"no sections", "k=v\n", "k", "v", nullptr},
    };
    // A fresh Ini per row keeps an entry from one row's parse out of the next row's lookups.
    for (const Row& row : rows) {
        Ini ini;
        ASSERT_TRUE(ini.file.OpenFromString(row.text)) << row.what;
        const char* value = ini.file.ReadString(row.section, row.key, nullptr);
        // The value is streamed only when the check fails, so it is then a non-null pointer.
        if (row.value == nullptr)
            EXPECT_EQ(value, nullptr) << row.what << ": " << value;
        else
            EXPECT_STREQ(value, row.value) << row.what;
    }

    // S appears once in the walk: the second [S] merges into the first, the repeated a keeps its
    // first place with the later value 4, c follows it, and T stays after S in first-seen order.
    Ini merged;
    ASSERT_TRUE(merged.file.OpenFromString("[S]\na=1\n[T]\nb=2\n[S]\nc=3\na=4\n"));
    EXPECT_EQ(Walk(merged.file), "S\nS\ta\t4\nS\tc\t3\nT\nT\tb\t2\n");
}

TEST(IniFileTest, NumbersAndDefaults)
{
    Ini ini;
    // i=42abc shows only the leading digits count, and word=abc shows a present but non-numeric
    // value gives 0, not the default.
    ASSERT_TRUE(ini.file.OpenFromString("[N]\ni=42abc\nneg=-7\nbig=99999999999\nr=0.1\nword=abc\n"));
    EXPECT_EQ(ini.file.ReadInt("N", "i", -1), 42);
    EXPECT_EQ(ini.file.ReadInt("N", "neg", 0), -7);
    EXPECT_EQ(ini.file.ReadInt("N", "word", 5), 0);
    EXPECT_EQ(ini.file.ReadInt("N", "missing", 5), 5);
    // Only a return without undefined behaviour is checked; the result is not compared.
    ini.file.ReadInt("N", "big", 0);  // out of range: no undefined behaviour
    // ReadReal yields a float, so it equals 0.1f exactly but, widened to double, differs from the
    // double 0.1.
    EXPECT_EQ(ini.file.ReadReal("N", "r", 0.0f), 0.1f);
    EXPECT_NE(static_cast<double>(ini.file.ReadReal("N", "r", 0.0f)), 0.1) << "single precision";
    EXPECT_EQ(ini.file.ReadReal("N", "missing", 2.5f), 2.5f);
    EXPECT_STREQ(ini.file.ReadString("N", "missing", "dflt"), "dflt");
    // A null section or a null key returns the default.
    EXPECT_STREQ(ini.file.ReadString(nullptr, "i", "dflt"), "dflt");
    EXPECT_STREQ(ini.file.ReadString("N", nullptr, "dflt"), "dflt");
}

TEST(IniFileTest, ChangesKeepOrderAndTheWrittenLength)
{
    Ini ini;
    ASSERT_TRUE(ini.file.OpenFromString("[B]\nz=1\ny=2\n[A]\nx=3\n"));
    // A parse alone leaves dirty at 0; any successful write sets it to 1.
    EXPECT_EQ(ini.file.dirty, 0);
    EXPECT_TRUE(ini.file.WriteString("B", "z", "10"));
    // A null value stores an entry with an empty value, shown as "w" followed by an empty field in
    // the walk and written as w="".
    EXPECT_TRUE(ini.file.WriteString("B", "w", nullptr));
    EXPECT_TRUE(ini.file.WriteString("C", "v", "5"));
    EXPECT_FALSE(ini.file.WriteString(nullptr, "k", "v"));
    EXPECT_FALSE(ini.file.WriteString("C", nullptr, "v"));
    EXPECT_EQ(ini.file.dirty, 1);
    // z is changed in place, w goes to the end of B, and the new section C goes after every
    // existing section.
    EXPECT_EQ(Walk(ini.file), "B\nB\tz\t10\nB\ty\t2\nB\tw\t\nA\nA\tx\t3\nC\nC\tv\t5\n");

    EXPECT_TRUE(ini.file.DeleteKey("B", "y"));
    // A second delete of the same key, or a delete in a section that does not exist, returns
    // false.
    EXPECT_FALSE(ini.file.DeleteKey("B", "y"));
    EXPECT_FALSE(ini.file.DeleteKey("Q", "y"));
    EXPECT_TRUE(ini.file.DeleteSection("A"));
    EXPECT_FALSE(ini.file.DeleteSection("A"));
    const std::string written = FlushText(ini.file);
    EXPECT_EQ(written, "[B]\r\nz=\"10\"\r\nw=\"\"\r\n[C]\r\nv=\"5\"\r\n");
    EXPECT_EQ(ini.file.TextLength(), static_cast<int64_t>(written.size()));
    // Flush only builds the text here; with no file name it saves nothing, so the file stays
    // dirty.
    EXPECT_EQ(ini.file.dirty, 1) << "no file name: nothing was saved";
}

// A large file against a plain model of the rules (sections and keys in
// first-seen order, a repeated section merged into the first, a repeated key
// keeping its place with the later value): the lists, every lookup and the
// written form agree after the parse and after deletes and additions spread
// over the file. The same key text in many sections stays one entry each.
TEST(IniFileTest, LargeFileKeepsOrderAndLookups)
{
    // Model keeps the rules by hand: a new section goes to the end of order, an existing key has
    // its value replaced in place, and a new key is appended.
    struct Model {
        std::vector<std::string> order;  // section names
        std::map<std::string, std::vector<std::pair<std::string, std::string>>> entries;
        void Set(const std::string& section, const std::string& key, const std::string& value)
        {
            auto found = entries.find(section);
            if (found == entries.end()) {
                order.push_back(section);
                found = entries.emplace(section, decltype(entries)::mapped_type()).first;
            }
            for (auto& entry : found->second)
                if (entry.first == key) {
                    entry.second = value;
                    return;
                }
            found->second.emplace_back(key, value);
        }
        // Written mirrors Flush's form: "[name]" then key="value" lines, all ending in CRLF.
        std::string Written() const
        {
            std::string out;
            for (const std::string& name : order) {
                out += "[" + name + "]\r\n";
                for (const auto& [key, value] : entries.at(name))
                    out += key + "=\"" + value + "\"\r\n";
            }
            return out;
        }
    } model;

    // 3,000 sections; each block names a section (every fifth block one met
    // before) and four keys, one of them a repeat of an earlier key there.
    std::string text;
    for (int block = 0; block < 4000; ++block) {
        // Blocks not at position 4 of 5 create the next new section, block - block/5, which is
        // also the count of sections made so far; the others pick one of those with a modulo.
        // Block 9 finds 8 sections (blocks 0 to 8 less the repeat at 4) and takes 63 % 8 = 7, so
        // S7 again. 4000 blocks thus make 3200 sections.
        const int section = block % 5 == 4 ? (block * 7) % (block - block / 5) : block - block / 5;
        const std::string name = "S" + std::to_string(section);
        text += "[" + name + "]\n";
        for (int k = 0; k < 4; ++k) {
            // The fourth key is k0, k1 or k2, so the same key text turns up in many sections; in
            // block 0 it is k0 again, a repeat within S0.
            const std::string key = k == 3 ? "k" + std::to_string(block % 3) : "k" + std::to_string(block * 4 + k);
            const std::string value = "v" + std::to_string(block) + "_" + std::to_string(k);
            text += key + "=" + value + "\n";
            model.Set(name, key, value);
        }
    }
    Ini ini;
    ASSERT_TRUE(ini.file.OpenFromString(text.c_str()));
    // 3200 is the 4000 blocks less the 800 repeat blocks.
    ASSERT_EQ(model.order.size(), 3200u);
    EXPECT_EQ(FlushText(ini.file), model.Written());
    for (const auto& [name, list] : model.entries)
        for (const auto& [key, value] : list)
            ASSERT_STREQ(ini.file.ReadString(name.c_str(), key.c_str(), nullptr), value.c_str()) << name << " " << key;
    // Block 1 writes S1 with keys k4 to k7, so k5 holds v1_1.
    EXPECT_STREQ(ini.file.ReadString("S1", "k5", nullptr), "v1_1");
    EXPECT_EQ(ini.file.ReadString("S2", "k5", nullptr), nullptr) << "a key of another section";
    // Sections are numbered 0 to 3199, so S3200 is never made.
    EXPECT_EQ(ini.file.FindSection("S3200"), nullptr);

    // Deletes and additions across the file, then a deleted section made again
    // (it goes to the end, without its old keys).
    for (int i = 0; i < 3200; i += 7) {
        // Every seventh section loses its first key and gains an "added" key at its end, in the
        // file and in the model alike.
        const std::string name = "S" + std::to_string(i);
        auto& list = model.entries.at(name);
        const std::string key = list.front().first;
        EXPECT_TRUE(ini.file.DeleteKey(name.c_str(), key.c_str())) << name;
        list.erase(list.begin());
        ASSERT_TRUE(ini.file.WriteString(name.c_str(), "added", "new"));
        model.Set(name, "added", "new");
    }
    // Every eleventh section from S3 is deleted; the second delete of the same name must return
    // false.
    for (int i = 3; i < 3200; i += 11) {
        const std::string name = "S" + std::to_string(i);
        EXPECT_TRUE(ini.file.DeleteSection(name.c_str()));
        EXPECT_FALSE(ini.file.DeleteSection(name.c_str()));
        model.entries.erase(name);
        model.order.erase(std::find(model.order.begin(), model.order.end(), name));
    }
    // S3 is gone, and with it k12, written by block 3.
    EXPECT_EQ(ini.file.ReadString("S3", "k12", nullptr), nullptr);
    // Writing to the deleted S3 makes it anew at the end with only the new key; the model's Set
    // does the same, since S3 was erased from its map and its order.
    ASSERT_TRUE(ini.file.WriteString("S3", "again", "1"));
    model.Set("S3", "again", "1");
    EXPECT_EQ(FlushText(ini.file), model.Written());
    EXPECT_EQ(ini.file.TextLength(), static_cast<int64_t>(model.Written().size()));
}

TEST_F(FileAreaTest, IniFlushWritesTheSaveAreaOnlyWhenAsked)
{
    Ini ini;
    // Open fails when no area holds the file, yet the object stays usable for writes.
    EXPECT_FALSE(ini.file.Open("Config.ini", true)) << "no area has it";
    EXPECT_TRUE(ini.file.WriteString("Game", "level", "3"));
    // The saved name is the lower-case form of the name given to Open.
    EXPECT_FALSE(Exists(SavePath("config.ini"))) << "nothing is written before a flush";

    // Writing NOW to SYSTEM_COMMAND/INI_FILE_FLUSH saves the file and clears dirty; the command
    // section itself is never stored, and neither is any other key under it.
    EXPECT_TRUE(ini.file.WriteString("SYSTEM_COMMAND", "INI_FILE_FLUSH", "NOW"));
    EXPECT_EQ(Get(SavePath("config.ini")), "[Game]\r\nlevel=\"3\"\r\n");
    EXPECT_EQ(ini.file.FindSection("SYSTEM_COMMAND"), nullptr);
    EXPECT_EQ(ini.file.dirty, 0);
    EXPECT_TRUE(ini.file.WriteString("SYSTEM_COMMAND", "OTHER", "x"));
    EXPECT_EQ(ini.file.FindSection("SYSTEM_COMMAND"), nullptr);

    // A clean file is not written again.
    ini.file.dirty = 0;
    // With dirty cleared by hand, Flush reports saved as true yet leaves the outside text in
    // place, so a clean file is not rewritten.
    Put(SavePath("config.ini"), "changed outside");
    bool saved = false;
    KILN_FREE(ini.file.Flush(&saved));
    EXPECT_TRUE(saved);
    EXPECT_EQ(Get(SavePath("config.ini")), "changed outside");
}

TEST_F(FileAreaTest, IniSaveThatFailsIsReportedAndStaysDirty)
{
    Ini ini;
    // A name that climbs out of the area fails to open, and the save through the flush command
    // fails too.
    EXPECT_FALSE(ini.file.Open("../outside.ini", true));
    ini.file.WriteString("S", "k", "v");
    EXPECT_FALSE(ini.file.WriteString("SYSTEM_COMMAND", "INI_FILE_FLUSH", "NOW"));
    EXPECT_EQ(ini.file.dirty, 1);
    bool saved = true;
    // Flush reports the failed save through saved, and nothing is created beside the base
    // directory.
    KILN_FREE(ini.file.Flush(&saved));
    EXPECT_FALSE(saved);
    EXPECT_FALSE(Exists(base_ + "/outside.ini"));
}

// A file written by configparser reads with the same sections, keys and
// values in the same order; the file written back reads the same in
// configparser, changes included.
TEST_F(FileAreaTest, IniRoundTripWithConfigParser)
{
    // optionxform = str keeps key case as written; the script prints the parsed file in the same
    // form as Walk.
    const std::string writer = R"PY(
import configparser, sys
path = sys.stdin.read().strip()
cp = configparser.RawConfigParser()
cp.optionxform = str
cp['Zeta'] = {'b': '2', 'a': '1'}
cp['Empty'] = {}
cp['Alpha'] = {'Name': 'two words', 'Path': 'C:\\dir\\file.txt', 'Pi': '3.14159',
               'Neg': '-7', 'Quote': 'say "hi"', 'Unicode': 'Gr\u00fc\u00dfe \u20ac'}
with open(path, 'w', encoding='utf-8') as f:
    cp.write(f)
for s in cp.sections():
    print(s)
    for k, v in cp[s].items():
        print(s + '\t' + k + '\t' + v)
)PY";
    GetSaveDirectory();
    python_reference::Result wrote = python_reference::Run(writer, SavePath("ref.ini"));
    ASSERT_TRUE(wrote.ok) << wrote.error;

    Ini ini;
    // The values include backslashes, a double quote and non-ASCII text, and must come back byte
    // for byte.
    ASSERT_TRUE(ini.file.Open("ref.ini", true));
    EXPECT_EQ(Walk(ini.file), wrote.output);

    // b changes in place, Added goes to the end of Alpha, and the new section Omega to the end of
    // the file.
    EXPECT_TRUE(ini.file.WriteString("Zeta", "b", "20"));
    EXPECT_TRUE(ini.file.WriteString("Alpha", "Added", "new value"));
    EXPECT_TRUE(ini.file.WriteString("Omega", "last", "1"));
    bool saved = false;
    KILN_FREE(ini.file.Flush(&saved));
    ASSERT_TRUE(saved);

    // configparser keeps quotes as part of a value, so the reader strips one matching outer pair
    // before printing, making its output comparable with Walk.
    const std::string reader = R"PY(
import configparser, sys
path = sys.stdin.read().strip()
cp = configparser.RawConfigParser()
cp.optionxform = str
with open(path, encoding='utf-8') as f:
    cp.read_file(f)
for s in cp.sections():
    print(s)
    for k, v in cp[s].items():
        # A value holding a double quote is written between single quotes.
        if len(v) >= 2 and v[0] == v[-1] and v[0] in '"\'':
            v = v[1:-1]
        print(s + '\t' + k + '\t' + v)
)PY";
    python_reference::Result read = python_reference::Run(reader, SavePath("ref.ini"));
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.output, Walk(ini.file));
    // The changed b stays ahead of a, and Added ends Alpha just before the new Omega.
    EXPECT_NE(read.output.find("Zeta\tb\t20\nZeta\ta\t1\n"), std::string::npos) << read.output;
    EXPECT_NE(read.output.find("Alpha\tAdded\tnew value\nOmega\nOmega\tlast\t1\n"), std::string::npos)
        << read.output;
}
