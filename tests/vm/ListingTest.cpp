// The listing with the interpreter's own names: built-ins from the registry,
// variables from the variable tables, strings through the string hook.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Support_Console.h"
#include "vm/BuiltinVariableTable.h"
#include "vm/Code_Function.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Instruction.h"
#include "vm/VM_Listing.h"

namespace {

// Collects each Output call as one formatted line, so a test can check how many lines a listing
// printed and what each one says.
struct LineConsole final : tagIConsole {
    void Output(const char* format, ...) override __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        char text[8192];
        // Text longer than 8191 characters is cut off by vsnprintf, not overflowed.
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        lines.push_back(text);
    }
    std::vector<std::string> lines;
};

// Does nothing but leave the result undefined, because the rows only need its registered name to
// show up in the listing.
void ListingShow(RValue& result, CInstance*, CInstance*, int, RValue*) { SetUndefined(&result); }

class ListingNamesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both hook sets are saved before VM_InstallListingHooks and the string lambda overwrite
        // them, and TearDown puts them back.
        savedListing_ = g_VMListingHooks;
        savedString_ = g_VMHooks.stringText;
        Variable_InitTables(0, 4, 0);
        // The listing prints this id as $score$, so it must be in the tables before any row is
        // listed.
        score_ = Variable_FindOrAdd("score");
        // The registry keeps its positions; register again only after a
        // registry test emptied it.
        int32_t index = -1;
        if (!FindFunctionIndex("kiln_listing_show", &index))
            index = RegisterBuiltin("kiln_listing_show", ListingShow, 1);
        show_ = index;
        // String index 0 lists as "hello"; any other index gets null, which the "string without
        // text" row expects to print as "".
        g_VMHooks.stringText = [](int32_t i) -> const char* { return i == 0 ? "hello" : nullptr; };
        VM_InstallListingHooks();
    }
    void TearDown() override
    {
        g_VMListingHooks = savedListing_;
        g_VMHooks.stringText = savedString_;
        Variable_FreeTables();
        Variable_FreeDeclaredGlobals();
    }

    // The line of one instruction after its address column.
    static std::string List(const std::vector<uint32_t>& words, int offset = 0)
    {
        // The words are copied as bytes, so the hex column shows them in memory order: on a
        // little-endian host 0xD9020001 lists as 010002d9.
        std::vector<uint8_t> code(words.size() * 4);
        memcpy(code.data(), words.data(), code.size());
        LineConsole console;
        ListInstruction(code.data(), static_cast<int>(code.size()), offset, &console);
        // One instruction must give exactly one line; the empty fallback below keeps the substr
        // from reading a missing line.
        EXPECT_EQ(console.lines.size(), 1u);
        const std::string& line = console.lines.empty() ? std::string() : console.lines[0];
        return line.size() > 11 ? line.substr(11) : line;
    }

    testvars::ScopedTable builtins_;
    int32_t score_ = -1;
    int32_t show_ = -1;

private:
    VMListingHooks savedListing_;
    const char* (*savedString_)(int32_t) = nullptr;
};

TEST_F(ListingNamesTest, OperandsPrintTheNamesOfTheRunnersTables)
{
    // The index is formatted into the expected hex, so a failed registration must stop the test
    // here.
    ASSERT_GE(show_, 0);
    char showBytes[9];
    // Gives the operand word's bytes when the index fits in one byte, for example 5 gives
    // "05000000".
    snprintf(showBytes, sizeof showBytes, "%02x000000", show_);
    const struct {
        const char* name;
        std::vector<uint32_t> words;
        int offset;
        std::string expected;
    } rows[] = {
        {"registered built-in", {0xD9020001u, static_cast<uint32_t>(show_)}, 0,
         std::string("00000000 : 010002d9") + showBytes + "         call.i    kiln_listing_show\n"},
        {"script index", {0xD9020001u, 100003u}, 0, "00000000 : 010002d9a3860100         call.i    100003\n"},
        {"no such built-in", {0xD9020001u, 99999u}, 0, "00000000 : 010002d99f860100         call.i    99999\n"},
        // callv has no operand: nothing to name.
        {"call of a value", {0x99050002u}, 0, "00000000 : 02000599                 call.v    \n"},
        {"user variable", {0xC005FFFFu, 0xA0000000u | static_cast<uint32_t>(score_)}, 0,
         "00000000 : ffff05c0a08601a0         push.v    $score$\n"},
        {"built-in variable", {0xC305FFFAu, 0xA0000008u}, 0, "00000000 : faff05c3080000a0         push.b.v  $room$\n"},
        {"string", {0xC0060000u, 0u}, 0, "00000000 : 000006c000000000         push.s    \"hello\"\n"},
        {"string without text", {0xC0060000u, 4u}, 0, "00000000 : 000006c004000000         push.s    \"\"\n"},
        {"push.i minus one", {0x8402FFFFu}, 0, "00000000 : ffff0284                 push.i.i  -1\n"},
        {"branch back", {0, 0, 0xB67FFFFFu}, 8, "00000008 : ffff7fb6                 b         0x00000004\n"},
    };
    // The row's name is printed with any mismatch, so a failure shows which operand kind broke.
    for (const auto& row : rows)
        EXPECT_EQ(List(row.words, row.offset), row.expected) << row.name;
}

}  // namespace
