// The kasm program file and the command-line tool, run as a real process on
// real files in a temporary directory.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Kasm.h"

namespace {

namespace fs = std::filesystem;

// A loop over the variable count that prints a text each pass, with one variable and one function
// reference, so each of those tables holds a single entry. With push.v and push.s taking 8 bytes
// and every other instruction 4, its code is 48 bytes, which the damaged-file rows rely on.
const char* const kSource =
    "; counts to ten\n"
    "top:\n"
    "    push.v self $count$\n"
    "    push.i.i 10\n"
    "    set.v.i lt\n"
    "    bf done\n"
    "    push.s \"tick\"\n"
    "    call.i show_debug_message 1\n"
    "    popz.v\n"
    "    b top\n"
    "done:\n"
    "    exit.i\n";

// What the disassembler gives back for kSource: the same program without
// its comment.
const char* const kCanonical =
    "top:\n"
    "    push.v self $count$\n"
    "    push.i.i 10\n"
    "    set.v.i lt\n"
    "    bf done\n"
    "    push.s \"tick\"\n"
    "    call.i show_debug_message 1\n"
    "    popz.v\n"
    "    b top\n"
    "done:\n"
    "    exit.i\n";

// Assembles text that is expected to be valid. A failure is reported through EXPECT_TRUE, but the
// test goes on with whatever program was produced, and the error list is dropped.
KasmProgram Assemble(const std::string& text)
{
    KasmProgram program;
    std::vector<KasmError> errors;
    EXPECT_TRUE(Kasm_Assemble(text, program, errors));
    return program;
}

TEST(KasmFileTest, WriteAndReadBack)
{
    // The extra push.ds line lands in debugStrings, not in strings, so that table is round-tripped
    // as well.
    KasmProgram program = Assemble(std::string(kSource) + "    push.ds \"expr\"\n");
    std::vector<uint8_t> file = Kasm_WriteFile(program);
    KasmProgram back;
    std::string error;
    ASSERT_TRUE(Kasm_ReadFile(file.data(), file.size(), back, error)) << error;
    EXPECT_EQ(back.code, program.code);
    EXPECT_EQ(back.strings, program.strings);
    EXPECT_EQ(back.debugStrings, std::vector<std::string>{"expr"});
    ASSERT_EQ(back.variables.size(), 1u);
    EXPECT_EQ(back.variables[0].name, "count");
    // count is referenced once, by the first instruction at byte 0.
    EXPECT_EQ(back.variables[0].offsets, std::vector<int32_t>{0});
    ASSERT_EQ(back.functions.size(), 1u);
    // Byte trace: push.v takes 8, push.i.i, set.v.i and bf take 4 each, and push.s takes 8. The
    // call.i to show_debug_message therefore starts at 8 + 4 + 4 + 4 + 8 = 28.
    EXPECT_EQ(back.functions[0].offsets, std::vector<int32_t>{28});
    EXPECT_EQ(back.labels, program.labels);
}

TEST(KasmFileTest, DamagedFilesAreRejected)
{
    std::vector<uint8_t> file = Kasm_WriteFile(Assemble(kSource));
    KasmProgram program;
    std::string error;
    // Every cut is an error, never a read past the data.
    for (size_t size = 0; size < file.size(); ++size) {
        // Every prefix is tried, from the empty one up to one byte short of the whole file.
        std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(Kasm_ReadFile(cut.data(), cut.size(), program, error)) << size;
        EXPECT_FALSE(error.empty());
        // A failed read leaves the target program without code.
        EXPECT_TRUE(program.code.empty());
    }

    struct Row {
        const char* name;
        size_t at;       // byte to overwrite with a 32-bit value
        uint32_t value;
        const char* error;
    };
    // Each row overwrites one 32-bit field of a sound file. The magic sits at byte 0, the version
    // at 4 and the code size at 8. The 48 code bytes start at 12, and the string count follows
    // them at 12 + 48 = 60. A huge size or count must be reported as truncation at that field's
    // data, not followed past the end.
    const Row rows[] = {
        {"magic", 0, 0x4D534158u, "not a kasm program file (no \"KASM\" header)"},
        {"version", 4, 2u, "unsupported kasm program file version 2"},
        {"code size", 8, 0xFFFFFFF0u, "truncated program file (code at byte 12)"},
        {"string count", 8 + 4 + 48, 0x7FFFFFFFu, "truncated program file (strings at byte 60)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> bad = file;
        // Stores the value little-endian, low byte first.
        for (int i = 0; i < 4; ++i)
            bad[row.at + i] = static_cast<uint8_t>(row.value >> (8 * i));
        EXPECT_FALSE(Kasm_ReadFile(bad.data(), bad.size(), program, error));
        EXPECT_EQ(error, row.error);
    }
    // A single extra byte after the last table is also refused.
    std::vector<uint8_t> longer = file;
    longer.push_back(0);
    EXPECT_FALSE(Kasm_ReadFile(longer.data(), longer.size(), program, error));
    EXPECT_EQ(error, "trailing bytes after the program");
}

// Gives each test a fresh temporary directory for its inputs, its outputs and the captured
// standard output and error of the tool. TearDown removes the directory with everything in it.
class KasmToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/kasm_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const char* name) const { return (dir_ / name).string(); }

    static void Write(const std::string& path, const std::string& data)
    {
        // The temporary stream is flushed and closed at the end of the statement, before the tool
        // runs.
        std::ofstream(path, std::ios::binary) << data;
    }
    static std::string Read(const std::string& path)
    {
        // A file that cannot be opened reads as an empty string.
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Runs kasm with the arguments; its output and errors go to files.
    int Run(const std::string& arguments)
    {
        // Each run overwrites the stdout and stderr files, so Stdout and Stderr show the latest
        // run only.
        std::string command = std::string(KASM_PATH) + " " + arguments + " >" + Path("stdout") + " 2>" +
                              Path("stderr");
        int status = std::system(command.c_str());
        // A tool ended by a signal gives -1, which matches no expected status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Stdout() const { return Read(Path("stdout")); }
    std::string Stderr() const { return Read(Path("stderr")); }

    fs::path dir_;
};

TEST_F(KasmToolTest, AssembleThenDisassemble)
{
    Write(Path("count.kasm"), kSource);
    ASSERT_EQ(Run("assemble " + Path("count.kasm") + " " + Path("count.kbc")), 0) << Stderr();
    // A successful assemble writes nothing to standard error.
    EXPECT_EQ(Stderr(), "");
    std::string file = Read(Path("count.kbc"));
    EXPECT_EQ(file.substr(0, 4), "KASM");

    ASSERT_EQ(Run("disassemble " + Path("count.kbc")), 0) << Stderr();
    EXPECT_EQ(Stdout(), kCanonical);
    // With an output path, the same text goes to that file instead of standard output.
    ASSERT_EQ(Run("disassemble " + Path("count.kbc") + " " + Path("back.kasm")), 0) << Stderr();
    EXPECT_EQ(Read(Path("back.kasm")), kCanonical);

    // Assembling the disassembly gives the same file.
    ASSERT_EQ(Run("assemble " + Path("back.kasm") + " " + Path("again.kbc")), 0) << Stderr();
    EXPECT_EQ(Read(Path("again.kbc")), file);
}

TEST_F(KasmToolTest, RawCodeWords)
{
    Write(Path("count.kasm"), kSource);
    ASSERT_EQ(Run("assemble --raw " + Path("count.kasm") + " " + Path("count.bin")), 0) << Stderr();
    KasmProgram program = Assemble(kSource);
    // --raw writes only the code words, byte for byte the same as the assembled program's code.
    EXPECT_EQ(Read(Path("count.bin")), std::string(program.code.begin(), program.code.end()));
    // Without the tables, names and texts come back as ids or raw words.
    ASSERT_EQ(Run("disassemble --raw " + Path("count.bin")), 0) << Stderr();
    EXPECT_NE(Stdout().find("    push.v self $#0$\n"), std::string::npos) << Stdout();
    EXPECT_NE(Stdout().find("    .word 0xc0060000 0x00000000\n"), std::string::npos) << Stdout();
    EXPECT_NE(Stdout().find("    call.i 0 1\n"), std::string::npos) << Stdout();
}

TEST_F(KasmToolTest, ErrorsAndUsage)
{
    Write(Path("bad.kasm"), "    push.i.i 1\n    foo.i\n    b nowhere\n");
    EXPECT_EQ(Run("assemble " + Path("bad.kasm") + " " + Path("bad.kbc")), 1);
    EXPECT_EQ(Stderr(), Path("bad.kasm") + ":2: unknown mnemonic 'foo'\n" + Path("bad.kasm") +
                            ":3: undefined label 'nowhere'\n");
    // A failed assemble leaves no output file behind.
    EXPECT_FALSE(fs::exists(Path("bad.kbc")));

    EXPECT_EQ(Run("assemble " + Path("missing.kasm") + " " + Path("out.kbc")), 1);
    // The system's error text follows the quoted path.
    EXPECT_EQ(Stderr(), "kasm: cannot read '" + Path("missing.kasm") + "': No such file or directory\n");

    // Five bytes that begin with the magic are still reported as having no header.
    Write(Path("junk.kbc"), "KASM\x01");
    EXPECT_EQ(Run("disassemble " + Path("junk.kbc")), 1);
    EXPECT_EQ(Stderr(), Path("junk.kbc") + ": not a kasm program file (no \"KASM\" header)\n");

    Write(Path("odd.bin"), "abc");
    EXPECT_EQ(Run("disassemble --raw " + Path("odd.bin")), 1);
    // Three bytes are not a whole number of 4-byte code words.
    EXPECT_EQ(Stderr(), Path("odd.bin") + ": code size 3 is not a whole number of words\n");

    // Usage faults give status 2, apart from status 1 for bad input: no arguments, an unknown
    // command, and assemble with only one path.
    EXPECT_EQ(Run(""), 2);
    EXPECT_EQ(Run("frobnicate a b"), 2);
    EXPECT_EQ(Run("assemble onlyone"), 2);
    // Only the last run's standard error is checked for the usage text.
    EXPECT_NE(Stderr().find("usage: kasm assemble"), std::string::npos);
}

}  // namespace
