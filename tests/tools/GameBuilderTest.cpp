// The game builder: byte layouts checked by hand, reference chains walked the
// way the loaders walk them, round trips through the dump, errors with line
// numbers, and damaged files refused by the dump.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "Kasm.h"

namespace {

std::vector<uint8_t> GameBuilderBuild(const std::string& text)
{
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    bool ok = GameBuilder_Build(text, file, errors);
    EXPECT_TRUE(ok) << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
    return file;
}

uint32_t GameBuilderU32(const std::vector<uint8_t>& f, size_t at)
{
    EXPECT_LE(at + 4, f.size());
    if (at + 4 > f.size())
        return 0;
    return static_cast<uint32_t>(f[at]) | (static_cast<uint32_t>(f[at + 1]) << 8) |
           (static_cast<uint32_t>(f[at + 2]) << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
}

void Put(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    if (f.size() < at + 4)
        f.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i)
        f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Payload offset of each chunk, by tag, walking the container.
std::map<std::string, std::pair<size_t, size_t>> Chunks(const std::vector<uint8_t>& f)
{
    std::map<std::string, std::pair<size_t, size_t>> out;
    for (size_t at = 8; at + 8 <= f.size();) {
        std::string tag(reinterpret_cast<const char*>(&f[at]), 4);
        size_t size = GameBuilderU32(f, at + 4);
        out[tag] = {at + 8, size};
        at += 8 + size;
    }
    return out;
}

std::string Text(const std::vector<uint8_t>& f, uint32_t at)
{
    if (at >= f.size())
        return "<outside>";
    return std::string(reinterpret_cast<const char*>(&f[at]));
}

// --- exact bytes -----------------------------------------------------------

TEST(GameBuilderLayoutTest, OlderFormatFileByteForByte)
{
    // Version 9 header, one code entry with two references to x and two calls to f, then a script
    // and a global naming it, so each older-format chunk appears once.
    const char* text =
        "header\n"
        "    version 9\n"
        "    major 1\n"
        "    game_id 7\n"
        "    rooms 3\n"
        "end\n"
        "code a\n"
        "    push.v self $x$\n"
        "    push.v self $x$\n"
        "    call.i f 0\n"
        "    call.i f 0\n"
        "    exit.i\n"
        "end\n"
        "script s a\n"
        "global a\n";
    std::vector<uint8_t> want;
    // Writes a four-character chunk tag, growing want with zeros first when it is too short.
    auto tag = [&](size_t at, const char* t) {
        if (want.size() < at + 4)
            want.resize(at + 4, 0);
        memcpy(&want[at], t, 4);
    };
    // Every name here is one character, so the 8-byte slot holds the length word, the character,
    // its NUL and two zero bytes.
    auto text4 = [&](size_t at, const char* s) {  // length, text, 0, padding
        Put(want, at, static_cast<uint32_t>(strlen(s)));
        want.resize(at + 8, 0);
        memcpy(&want[at + 4], s, strlen(s));
    };
    tag(0, "FORM");
    // 316 is the whole file, 324 bytes, less the 8-byte FORM header; the last word below, at 320,
    // ends at 324.
    Put(want, 4, 316);
    // GEN8: version 9 puts the room count at 100.
    tag(8, "GEN8");
    // The GEN8 payload is 108 bytes: `rooms 3` writes a one-room list, its count 1 at 100 and the
    // room 3 at 104, ending the chunk at 16 + 108 = 124.
    Put(want, 12, 108);
    want.resize(16 + 108, 0);
    // The version is byte 1 of the payload, not a whole word.
    want[17] = 9;
    // The unset words are the builder's values for fields the text leaves out; only game_id 7 at
    // 20 and major 1 at 44 come from the text.
    Put(want, 16 + 12, 100000);
    Put(want, 16 + 16, 10000000);
    Put(want, 16 + 20, 7);
    Put(want, 16 + 44, 1);
    Put(want, 16 + 60, 800);
    Put(want, 16 + 64, 480);
    Put(want, 16 + 68, 2);
    Put(want, 16 + 100, 1);
    Put(want, 16 + 104, 3);
    // STRG: code names, variables, functions, scripts.
    tag(124, "STRG");
    // 52 = count word 4 + four offset words 16 + four 8-byte entries 32. Each offset points at an
    // entry's length word, while name references elsewhere point 4 bytes on, at the text itself
    // (156 for "a", 164 for "x").
    Put(want, 128, 52);
    Put(want, 132, 4);
    Put(want, 136, 152);
    Put(want, 140, 160);
    Put(want, 144, 168);
    Put(want, 148, 176);
    text4(152, "a");
    text4(160, "x");
    text4(168, "f");
    text4(176, "s");
    // SCPT and GLOB come before the code chunks.
    tag(184, "SCPT");
    // Payload 16: count 1, one offset to the entry at 200, then the entry {name 180, the text of
    // "s"; code index 0}.
    Put(want, 188, 16);
    Put(want, 192, 1);
    Put(want, 196, 200);
    Put(want, 200, 180);
    Put(want, 204, 0);
    tag(208, "GLOB");
    // Count 1, then code index 0, the entry "a".
    Put(want, 212, 8);
    Put(want, 216, 1);
    Put(want, 220, 0);
    // CODE, older layout: {name, length, bytecode} with the older opcodes
    // (call 0xD9 -> 0xDA, exit 0x9D -> 0x9E) and the chains in the operands.
    tag(224, "CODE");
    // Payload 52: count 1, offset 240, then one record {name 156, length 36, nine bytecode words}
    // written inline.
    Put(want, 228, 52);
    Put(want, 232, 1);
    Put(want, 236, 240);
    Put(want, 240, 156);
    Put(want, 244, 36);
    Put(want, 248, 0xC005FFFFu);
    Put(want, 252, 0xA0000008u);  // next reference 8 bytes on
    Put(want, 256, 0xC005FFFFu);
    Put(want, 260, 0xA0000000u);
    Put(want, 264, 0xDA020000u);
    // The call's operand word holds the distance 8 from itself to the next call's operand; the
    // last one holds 0.
    Put(want, 268, 8);
    Put(want, 272, 0xDA020000u);
    Put(want, 276, 0);
    Put(want, 280, 0x9E020000u);
    // VARI, FUNC: 12-byte entries {name, count, first instruction}.
    tag(284, "VARI");
    // Entry for x: name 164, two references, chain starting at the push instruction at 248.
    Put(want, 288, 12);
    Put(want, 292, 164);
    Put(want, 296, 2);
    Put(want, 300, 248);
    tag(304, "FUNC");
    Put(want, 308, 12);
    // Entry for f: name 172, two calls, chain starting at the call instruction at 264; the older
    // walk adds 4 to reach its operand.
    Put(want, 312, 172);
    Put(want, 316, 2);
    Put(want, 320, 264);
    std::vector<uint8_t> got = GameBuilderBuild(text);
    // Comparing each byte after the sizes reports every differing offset, and the bound of the
    // shorter vector keeps the loop inside both.
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        EXPECT_EQ(got[i], want[i]) << "byte " << i;
}

TEST(GameBuilderLayoutTest, NewerFormatRecords)
{
    // Version 15 text with a name, a two-room list, speed, an explicit VARI header, a code entry
    // with locals, args, flags and a named local, a second entry sharing its bytecode from offset
    // 8, an empty script slot and a constructor script.
    const char* text =
        "header\n"
        "    version 15\n"
        "    name \"demo\"\n"
        "    rooms 4 2\n"
        "    speed 30\n"
        "end\n"
        "vari 3 5 9\n"
        "code main locals 2 args 3 flags 4\n"
        "    .local 1 tmp\n"
        "    push.v self $x$\n"
        "    call.i f 0\n"
        "    exit.i\n"
        "end\n"
        "code inner in main at 8 args 1\n"
        "end\n"
        "script main main\n"
        "script-empty\n"
        "script ksl_Script_inner inner constructor\n";
    std::vector<uint8_t> f = GameBuilderBuild(text);
    auto chunks = Chunks(f);
    // The FORM size word must equal everything after the 8-byte FORM header.
    ASSERT_EQ(GameBuilderU32(f, 4), f.size() - 8);
    const size_t gen = chunks["GEN8"].first;
    // A 128-byte fixed part, then the room list (count + two rooms = 4 + 8), then a 44-byte tail
    // whose word 40 holds the speed; 184 in all.
    EXPECT_EQ(chunks["GEN8"].second, 128u + 4 + 8 + 44);
    EXPECT_EQ(f[gen + 1], 15);
    EXPECT_EQ(Text(f, GameBuilderU32(f, gen + 40)), "demo");
    // With no port line in the text, the word at 124 reads 6502.
    EXPECT_EQ(GameBuilderU32(f, gen + 124), 6502u);
    // Room list: count 2 at 128, then the rooms 4 and 2; the tail starts at 140.
    EXPECT_EQ(GameBuilderU32(f, gen + 128), 2u);
    EXPECT_EQ(GameBuilderU32(f, gen + 132), 4u);
    EXPECT_EQ(GameBuilderU32(f, gen + 136), 2u);
    float speed;
    // Speed is stored as the bits of a float, so the word is copied into a float rather than
    // converted.
    uint32_t bits = GameBuilderU32(f, gen + 140 + 40);
    memcpy(&speed, &bits, 4);
    EXPECT_EQ(speed, 30.0f);

    // Two 20-byte records, then main's bytecode, shared by inner.
    const size_t code = chunks["CODE"].first;
    // Count 2, then two record offsets; the records sit right after that 12-byte table and are 20
    // bytes each.
    ASSERT_EQ(GameBuilderU32(f, code), 2u);
    const size_t r0 = GameBuilderU32(f, code + 4), r1 = GameBuilderU32(f, code + 8);
    EXPECT_EQ(r0, code + 12);
    EXPECT_EQ(r1, r0 + 20);
    EXPECT_EQ(Text(f, GameBuilderU32(f, r0)), "main");
    // 20 bytes = push.v (two words) + call.i (two words) + exit.i (one word).
    EXPECT_EQ(GameBuilderU32(f, r0 + 4), 20u);
    // Locals fill the low 16 bits and args plus flags << 13 the high half: 2 | ((3 | 32768) << 16)
    // = 0x80030002.
    EXPECT_EQ(GameBuilderU32(f, r0 + 8), 2u | ((3u | (4u << 13)) << 16));
    // The word at +12 is a signed distance counted from its own position; it lands on the bytecode
    // placed right after the second record.
    EXPECT_EQ(r0 + 12 + static_cast<int32_t>(GameBuilderU32(f, r0 + 12)), r1 + 20);
    EXPECT_EQ(GameBuilderU32(f, r0 + 16), 0u);
    EXPECT_EQ(Text(f, GameBuilderU32(f, r1)), "inner");
    EXPECT_EQ(GameBuilderU32(f, r1 + 4), 20u);
    // inner has no locals and no flags, only args 1 in the high half.
    EXPECT_EQ(GameBuilderU32(f, r1 + 8), 1u << 16);
    // inner's distance reaches the same bytecode, so no copy of it is written.
    EXPECT_EQ(r1 + 12 + static_cast<int32_t>(GameBuilderU32(f, r1 + 12)), r1 + 20);
    // Offset 8 skips the two words of push.v, so inner starts at the call instruction.
    EXPECT_EQ(GameBuilderU32(f, r1 + 16), 8u);

    // VARI: the header, then {name, instance, id, count, first}.
    const size_t vari = chunks["VARI"].first;
    // A 12-byte header from the `vari` line, then one 20-byte entry for x, which no `variable`
    // line declares.
    EXPECT_EQ(chunks["VARI"].second, 12u + 20);
    EXPECT_EQ(GameBuilderU32(f, vari), 3u);
    EXPECT_EQ(GameBuilderU32(f, vari + 4), 5u);
    EXPECT_EQ(GameBuilderU32(f, vari + 8), 9u);
    EXPECT_EQ(Text(f, GameBuilderU32(f, vari + 12)), "x");
    // The instance word of x reads -1 as a signed value; the id and count words at +20 and +24 are
    // not checked here.
    EXPECT_EQ(GameBuilderU32(f, vari + 16), 0xFFFFFFFFu);
    // x's chain starts at the push instruction, the first word of the shared bytecode.
    EXPECT_EQ(GameBuilderU32(f, vari + 28), r1 + 20);

    // FUNC: the count, {name, count, first operand word}, then the locals.
    const size_t func = chunks["FUNC"].first;
    EXPECT_EQ(GameBuilderU32(f, func), 1u);
    EXPECT_EQ(Text(f, GameBuilderU32(f, func + 4)), "f");
    EXPECT_EQ(GameBuilderU32(f, func + 8), 1u);
    // The newer chain starts at the call's operand word: bytecode start + 8 past push.v + 4 past
    // the call's instruction word.
    EXPECT_EQ(GameBuilderU32(f, func + 12), r1 + 20 + 8 + 4);
    EXPECT_EQ(GameBuilderU32(f, func + 16), 2u);  // one record per code entry
    // Each code record is {local count, code name, then {slot, name} per local}: main has one
    // local, slot 1 named tmp, and inner has none. 4 + 12 + 16 + 8 + 4 = 44 bytes.
    EXPECT_EQ(GameBuilderU32(f, func + 20), 1u);
    EXPECT_EQ(Text(f, GameBuilderU32(f, func + 24)), "main");
    EXPECT_EQ(GameBuilderU32(f, func + 28), 1u);
    EXPECT_EQ(Text(f, GameBuilderU32(f, func + 32)), "tmp");
    EXPECT_EQ(GameBuilderU32(f, func + 36), 0u);
    EXPECT_EQ(Text(f, GameBuilderU32(f, func + 40)), "inner");
    EXPECT_EQ(chunks["FUNC"].second, 44u);

    // SCPT: offsets (0 for the empty slot), entries {name, code index}.
    const size_t scpt = chunks["SCPT"].first;
    ASSERT_EQ(GameBuilderU32(f, scpt), 3u);
    // The `script-empty` slot is written as offset 0, with no entry behind it.
    EXPECT_EQ(GameBuilderU32(f, scpt + 8), 0u);
    EXPECT_EQ(Text(f, GameBuilderU32(f, GameBuilderU32(f, scpt + 4))), "main");
    // The entry's second word is the code index, 0 for main.
    EXPECT_EQ(GameBuilderU32(f, GameBuilderU32(f, scpt + 4) + 4), 0u);
    EXPECT_EQ(Text(f, GameBuilderU32(f, GameBuilderU32(f, scpt + 12))), "ksl_Script_inner");
    // `constructor` sets the top bit over code index 1, the entry inner.
    EXPECT_EQ(GameBuilderU32(f, GameBuilderU32(f, scpt + 12) + 4), 0x80000001u);

    // Every STRG entry is {length, text, 0} at its offset.
    const size_t strg = chunks["STRG"].first;
    // The stored length of every string must equal the length of its NUL-terminated text.
    for (uint32_t i = 0; i < GameBuilderU32(f, strg); ++i) {
        uint32_t at = GameBuilderU32(f, strg + 4 + 4 * i);
        EXPECT_EQ(GameBuilderU32(f, at), Text(f, at + 4).size());
    }
}

TEST(GameBuilderLayoutTest, HeaderRoomCountMovesWithTheVersion)
{
    // Each row gives the offset of the room-list count word for a version; from 14 on it stays at
    // 128, and 20 checks a version above the ones listed.
    const struct {
        int version;
        size_t at;
    } rows[] = {{8, 100}, {9, 100}, {10, 104}, {11, 112}, {12, 120}, {13, 124}, {14, 128}, {20, 128}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        // `major 1` is given because the error table refuses `major` only below version 8.
        std::vector<uint8_t> f = GameBuilderBuild("header\n version " + std::to_string(row.version) + "\n major 1\n rooms 6\nend\n");
        auto chunks = Chunks(f);
        // The payload ends right after a one-room list: the count word and the room, 8 bytes past
        // at.
        EXPECT_EQ(chunks["GEN8"].second, row.at + 8);
        EXPECT_EQ(GameBuilderU32(f, chunks["GEN8"].first + row.at), 1u);
        EXPECT_EQ(GameBuilderU32(f, chunks["GEN8"].first + row.at + 4), 6u);
    }
    // Below version 8 the count takes the major version's word.
    std::vector<uint8_t> f = GameBuilderBuild("header\n version 7\n rooms 6\nend\n");
    auto chunks = Chunks(f);
    // The list count sits at 44, so the payload is 52 bytes with the room 6 at 48.
    EXPECT_EQ(chunks["GEN8"].second, 44u + 8);
    EXPECT_EQ(GameBuilderU32(f, chunks["GEN8"].first + 48), 6u);
}

// --- reference chains, walked as the loaders walk them ----------------------

struct Walked {
    // Filled only up to the step that left the file.
    std::vector<size_t> sites;  // instruction offsets, in walk order
    // Set to false when a step lands outside the file.
    bool ok = true;
};

// The loader's variable walk: patch (w & 0xF8000000) | id, move on by the
// signed low 28 bits (29 in the older format), counted from the instruction.
Walked WalkVariable(std::vector<uint8_t>& f, size_t first, uint32_t count, bool newer, uint32_t id)
{
    Walked out;
    // Example, older: 0xA0000008 keeps 0xA0000000 as flags, and its low 29 bits give a distance of
    // 8. The kept mask covers bits 27-31, so it shares bit 27 with the newer distance and bits
    // 27-28 with the older one.
    const int bits = newer ? 28 : 29;
    int64_t at = static_cast<int64_t>(first);
    for (uint32_t k = 0; k < count; ++k) {
        // Each site needs its instruction word and operand word, 8 bytes, inside the file.
        if (at < 0 || static_cast<size_t>(at) + 8 > f.size()) {
            out.ok = false;
            return out;
        }
        out.sites.push_back(static_cast<size_t>(at));
        uint32_t w = GameBuilderU32(f, static_cast<size_t>(at) + 4);
        // w is read before the patch, because the id overwrites the distance bits the next step
        // needs.
        Put(f, static_cast<size_t>(at) + 4, (w & 0xF8000000u) | (id & 0x07FFFFFFu));
        int64_t distance = w & ((1u << bits) - 1);
        // Sign extension: with 28 bits, 0xFFFFFF8 becomes 0xFFFFFF8 - 2^28 = -8.
        if (distance & (int64_t(1) << (bits - 1)))
            distance -= int64_t(1) << bits;
        at += distance;
    }
    return out;
}

// The function walk: newer chains go from operand word to operand word,
// older ones from instruction to instruction; the word becomes the index.
Walked WalkFunction(std::vector<uint8_t>& f, size_t first, uint32_t count, bool newer, uint32_t index)
{
    Walked out;
    // Older chains start at the instruction, so 4 is added to reach its operand word.
    int64_t word = static_cast<int64_t>(first) + (newer ? 0 : 4);
    for (uint32_t k = 0; k < count; ++k) {
        // word below 4 would make the recorded instruction site negative.
        if (word < 4 || static_cast<size_t>(word) + 4 > f.size()) {
            out.ok = false;
            return out;
        }
        out.sites.push_back(static_cast<size_t>(word) - 4);
        // The signed distance is read before the index replaces it. A distance of 0 would stay on
        // one word; only count ends the walk.
        int32_t w = static_cast<int32_t>(GameBuilderU32(f, static_cast<size_t>(word)));
        Put(f, static_cast<size_t>(word), index);
        word += w;
    }
    return out;
}

TEST(GameBuilderChainTest, LoadersWalkEveryReferenceAndKeepTheTopBits)
{
    // Two code entries referring to the same names; the flags of each
    // reference must survive the patch.
    const std::string first =
        "    push.v self $x$\n"
        "    pop.v.v other $y$ array\n"
        "    call.i f 0\n"
        "    push.v stack $x$[]\n"
        "    call.i g 2\n"
        "    exit.i\n";
    const std::string second =
        "    call.i g 1\n"
        "    push.v 100003 $y$\n"
        "    push.v builtin $x$\n"
        "    call.i f 0\n"
        "    exit.i\n";
    // 13 and 14 use the older layout, 15 and 17 the newer.
    for (int version : {13, 14, 15, 17}) {
        SCOPED_TRACE(version);
        const bool newer = version > 14;
        std::string text = "header\n version " + std::to_string(version) + "\nend\ncode one\n" + first +
                           "end\ncode two\n" + second + "end\n";
        if (!newer)  // the array flag shares the older 29-bit distance
            text.replace(text.find(" array"), 6, "");
        std::vector<uint8_t> f = GameBuilderBuild(text);
        auto chunks = Chunks(f);

        // Where each entry's code lies, and what kasm says refers to what.
        const size_t code = chunks["CODE"].first;
        // Newer records point at their bytecode with the signed word at +12; older records carry
        // it inline after the name and length words.
        std::vector<size_t> base;
        for (int i = 0; i < 2; ++i) {
            size_t record = GameBuilderU32(f, code + 4 + 4 * i);
            base.push_back(newer ? record + 12 + static_cast<int32_t>(GameBuilderU32(f, record + 12)) : record + 8);
        }
        // Expected chains come from assembling each entry alone with Kasm: its symbol offsets are
        // relative to the bytecode start and are shifted by that entry's base.
        std::map<std::string, std::vector<size_t>> wantVars, wantCalls;
        std::map<size_t, uint32_t> flags;  // operand top bits as assembled
        for (int i = 0; i < 2; ++i) {
            KasmProgram p;
            std::vector<KasmError> errors;
            // For the older versions, the first entry is assembled from the same array-free text
            // the builder received.
            ASSERT_TRUE(Kasm_Assemble(i == 0 && !newer ? std::string(first).replace(first.find(" array"), 6, "")
                                                         : i == 0 ? first : second,
                                      p, errors));
            for (const KasmSymbol& s : p.variables)
                for (int32_t off : s.offsets) {
                    wantVars[s.name].push_back(base[i] + off);
                    uint32_t w = 0;
                    memcpy(&w, &p.code[off + 4], 4);
                    // Only the flag bits are kept, to check that patching leaves them unchanged.
                    flags[base[i] + off] = w & 0xF8000000u;
                }
            for (const KasmSymbol& s : p.functions)
                for (int32_t off : s.offsets)
                    wantCalls[s.name].push_back(base[i] + off);
        }

        // VARI: walk each entry with its own id.
        size_t at = chunks["VARI"].first + (newer ? 12 : 0);
        const size_t entry = newer ? 20 : 12;
        std::map<std::string, std::vector<size_t>> gotVars;
        // Each entry gets its own id, so a site patched by the wrong chain shows up as a wrong
        // value.
        uint32_t id = 500;
        for (; at + entry <= chunks["VARI"].first + chunks["VARI"].second; at += entry, ++id) {
            std::string name = Text(f, GameBuilderU32(f, at));
            Walked w = WalkVariable(f, GameBuilderU32(f, at + entry - 4), GameBuilderU32(f, at + entry - 8), newer, id);
            ASSERT_TRUE(w.ok) << name;
            gotVars[name] = w.sites;
            for (size_t site : w.sites)
                EXPECT_EQ(GameBuilderU32(f, site + 4), flags[site] | id) << name << " at " << site;
        }
        // Map equality checks both the set of names and, for each, that the chain visits Kasm's
        // sites in the same order across both entries.
        EXPECT_EQ(gotVars, wantVars);

        // FUNC: walk each entry with its own index.
        at = chunks["FUNC"].first + (newer ? 4 : 0);
        // The older FUNC has no count word, so the count is the payload size over 12. The newer
        // code-local records after the entries are never reached.
        const uint32_t count = newer ? GameBuilderU32(f, chunks["FUNC"].first) : chunks["FUNC"].second / 12;
        std::map<std::string, std::vector<size_t>> gotCalls;
        for (uint32_t i = 0; i < count; ++i, at += 12) {
            std::string name = Text(f, GameBuilderU32(f, at));
            Walked w = WalkFunction(f, GameBuilderU32(f, at + 8), GameBuilderU32(f, at + 4), newer, 100000 + i);
            ASSERT_TRUE(w.ok) << name;
            gotCalls[name] = w.sites;
            for (size_t site : w.sites)
                EXPECT_EQ(GameBuilderU32(f, site + 4), 100000 + i);
        }
        EXPECT_EQ(gotCalls, wantCalls);
    }
}

TEST(GameBuilderChainTest, OlderCodeUsesTheOlderOpcodes)
{
    // The loader's table maps old 17-22 to the comparison with kind 1-6, and
    // shifts the rest; the builder writes the inverse.
    std::vector<uint8_t> f = GameBuilderBuild(
        "header\n version 14\nend\ncode c\n"
        "    push.i 1\n    push.i 2\n    set.i.i ge\n    add.i.i\n    b 1\n    ret.v\n    exit.i\nend\n");
    auto chunks = Chunks(f);
    // The older record's bytecode follows its name and length words inline.
    const size_t code = GameBuilderU32(f, chunks["CODE"].first + 4) + 8;
    KasmProgram p;
    std::vector<KasmError> errors;
    ASSERT_TRUE(Kasm_Assemble("push.i 1\npush.i 2\nset.i.i ge\nadd.i.i\nb 1\nret.v\nexit.i\n", p, errors));
    // Indexed by the older 5-bit opcode; entries 17 to 22 all map to 21, and the comparison kind
    // is restored separately.
    static const uint8_t remap[32] = {0,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                      20, 21, 21, 21, 21, 21, 21, 22, 23, 24, 25, 26, 27, 28, 29, 31};
    for (size_t i = 0; i < p.code.size(); i += 4) {
        uint32_t want = 0;
        memcpy(&want, &p.code[i], 4);
        uint32_t old = GameBuilderU32(f, code + i);
        uint32_t op = (old >> 24) & 0x1F;
        // Only bits 24-28, the opcode field, are replaced; bits 29-31 and the rest are kept.
        uint32_t now = (old & 0xE0FFFFFFu) | (uint32_t(remap[op]) << 24);
        // The kind goes in bits 8-15: old opcode 17 becomes kind 1 and 22 becomes kind 6.
        if (remap[op] == 21)
            now = (now & ~0xFF00u) | (((old >> 24) - 16) << 8);
        EXPECT_EQ(now, want) << "word " << i / 4;
    }
    // Word 4 is set.i.i, after two two-word push.i instructions.
    EXPECT_EQ(GameBuilderU32(f, code + 16) >> 24, 0x15u);  // ge: kind 5 -> old opcode 21
}

// --- round trips -------------------------------------------------------------

const char* const kGameBuilderRoundTrips[] = {
    // newer format, every statement
    "header\n version 15\n debug_off 1\n config \"Default\"\n name \"demo\"\n display \"Demo Game\"\n"
    " major 2\n game_id 99\n last_instance 100500\n last_tile 10000200\n window 1024 768 3\n"
    " features 0x0200000000000001\n port 6510\n rooms 2 0 1\n speed 59.5\nend\n"
    "strings\n \"hello\\n\" \"unused\"\nend\n"
    "vari 4 3 2\nvariable score -5 10\nvariable unused -1 0\nfunction never_called\n"
    "code main locals 2 args 1 flags 2\n .local 0 i\n .local 1 \"odd name\"\n"
    "top:\n push.v global $score$\n push.s \"hello\\n\"\n call.i show_debug_message 1\n popz.v\n"
    " push.l.v local $i$\n push.i.i 3\n set.v.i lt\n bt top\n call.i inner 0\n ret.v\nend\n"
    "code inner in main at 16 args 0\nend\n"
    "code other\n push.d 2.5\n pop.v.d self $score$\n exit.i\nend\n"
    "script main main\nscript-empty\nscript ksl_Script_inner inner constructor\n"
    "global other\nglobal main\n",
    // older format
    "header\n version 13\n name \"old\"\n rooms 0\nend\n"
    "code a\n push.v self $x$\n push.i 2\n set.v.i eq\n bf out\n call.i b 0\nout:\n exit.i\nend\n"
    "code b\n push.v self $x$\n ret.v\nend\nscript b b\nglobal a\n",
    // the smallest file
    "",
    // versions without the later fields
    "header\n version 9\n major 1\n rooms 1\nend\n",
    "header\n version 10\n display \"d\"\nend\n",
    "header\n version 12\n features 5\nend\n",
    "header\n version 14\n major 2\n speed 30\nend\n",
    "header\n version 6\n rooms 1 2\nend\n",
    // extension packages, every statement
    "extension-empty\n"
    "extension \"Ext\" version \"1.2\" tag \"VexelGames\" extra \"x\"\n"
    " file \"ext.so\" init \"ext_init\" final \"ext_final\" kind 1\n"
    "  func ext_add 3 symbol \"add\" kind 12 returns text args real text 7\n"
    "  func ext_none -1\n"
    " file-empty\n"
    " file \"more.ksl\"\n"
    " option \"level\" real \"0.1\"\n option \"on\" bool \"True\"\n option \"odd\" 9 \"\"\n"
    " option-base64 \"raw\" text \"not base64!\"\n option-empty\n"
    "end\n"
    "extension \"bare\"\nend\n",
    // shaders: texts of every slot, attribute names, an empty slot, both
    // shapes of the extra block
    "shader sh_a kind 1\n vertex \"void main() {}\"\n fragment \"f\\n\"\n attribute \"in_Position\"\n"
    " attribute \"in_Colour\"\nend\nshader-empty\n"
    "shader \"odd name\" kind 7\n text 1 \"hlsl\"\n text 8 \"last\"\n extra 1 1 2 3 4 5 6 7 8\nend\n"
    "shader sh_c\n extra 2 0 0 0 0 0 0 0 0 9 10 11\nend\n",
};

TEST(GameBuilderRoundTripTest, TextFileTextFileIsByteIdentical)
{
    // Build, dump, build again must reproduce the bytes, and a second dump must reproduce the
    // text, so one pass reaches a stable form.
    for (const char* text : kGameBuilderRoundTrips) {
        SCOPED_TRACE(text);
        std::vector<uint8_t> file = GameBuilderBuild(text);
        std::string dumped, error;
        ASSERT_TRUE(GameBuilder_Dump(file.data(), file.size(), dumped, error)) << error;
        std::vector<uint8_t> again = GameBuilderBuild(dumped);
        EXPECT_EQ(again, file) << dumped;
        std::string twice;
        ASSERT_TRUE(GameBuilder_Dump(again.data(), again.size(), twice, error)) << error;
        EXPECT_EQ(twice, dumped);
    }
}

TEST(GameBuilderRoundTripTest, DumpReadsBackTheNames)
{
    // The older-format file, so names come back through the inline bytecode and the operand
    // chains.
    std::vector<uint8_t> file = GameBuilderBuild(kGameBuilderRoundTrips[1]);
    std::string text, error;
    ASSERT_TRUE(GameBuilder_Dump(file.data(), file.size(), text, error)) << error;
    EXPECT_NE(text.find("    push.v self $x$\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    call.i b 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    set.v.i eq\n"), std::string::npos) << text;
    EXPECT_NE(text.find("script b b\nglobal a\n"), std::string::npos) << text;
}

// --- bad text ----------------------------------------------------------------

TEST(GameBuilderErrorTest, BadTextNamesTheLine)
{
    const struct {
        const char* name;
        const char* text;
        int line;
        const char* message;
    } rows[] = {
        {"unknown statement", "\n\nfrobnicate\n", 3, "unknown statement 'frobnicate'"},
        {"unknown header field", "header\n colour 3\nend\n", 2, "unknown header field 'colour'"},
        {"header not closed", "header\n version 15\n", 1, "header without its 'end'"},
        {"bad version", "header\n version 300\nend\n", 2, "bad version '300'"},
        {"field needs a version", "header\n version 9\n display \"x\"\nend\n", 3, "'display' needs version 10 or above"},
        {"major below 8", "header\n version 7\n major 2\nend\n", 3, "'major' needs version 8 or above"},
        {"speed needs layered", "header\n major 1\n speed 30\nend\n", 3, "'speed' needs the layered format (major above 1)"},
        {"kasm error inside code", "code a\n push.i.i 1\n frob.i\nend\n", 3, "unknown"},
        {"code not closed", "\ncode a\n exit.i\n", 2, "code entry without its 'end'"},
        {"code twice", "code a\nend\ncode a\nend\n", 3, "code entry 'a' defined twice"},
        {"bad code field", "code a colour 2\nend\n", 1, "unknown code field 'colour'"},
        {"args too large", "code a args 9000\nend\n", 1, "bad argument count '9000'"},
        {"script without code", "code a\nend\n\nscript s b\n", 4, "no code entry 'b'"},
        {"global without code", "global nowhere\n", 1, "no code entry 'nowhere'"},
        {"owner later", "code f in g at 0\nend\ncode g\n exit.i\nend\n", 1, "'g' is not an earlier code entry"},
        {"start not in owner", "code g\n exit.i\nend\ncode f in g at 8\nend\n", 4, "start offset 8 is not an instruction"},
        {"shared with code", "code g\n exit.i\nend\ncode f in g at 0\n exit.i\nend\n", 5, "has no code of its own"},
        {"older shares", "header\n version 14\nend\ncode g\n exit.i\nend\ncode f in g at 0\nend\n", 7,
         "shared bytecode needs a version above 14"},
        {"older locals", "header\n version 14\nend\ncode g locals 1\nend\n", 4, "need a version above 14"},
        {"older comparison", "header\n version 14\nend\n\ncode g\n push.i 1\n push.i 2\n set.i.i jslt\nend\n", 5,
         "comparison kind 7 has no older-format opcode"},
        {"bit27 on a chain", "code g\n push.v self $x$ bit27\nend\n", 1, "bit27 would be taken by the reference chain"},
        {"push.ds", "code g\n push.ds \"e\"\nend\n", 2, "push.ds"},
        {"string twice", "strings\n \"a\"\n \"a\"\nend\n", 3, "string \"a\" listed twice"},
        {"bare string", "strings\n hello\nend\n", 2, "strings are written in double quotes"},
        {"bad local", "code a\n .local x y\nend\n", 2, "bad local slot 'x'"},
        {"older typed variable", "header\n version 14\nend\nvariable a -1 0\n", 4, "instance type and id need a version above 14"},
        {"variable twice", "variable a\nvariable a\n", 2, "variable 'a' declared twice"},
        {"unterminated quote", "header\n name \"abc\nend\n", 2, ""},
        {"extension not closed", "extension \"e\"\n file \"f.so\"\n", 1, "extension without its 'end'"},
        {"func before a file", "extension \"e\"\n func f 1\nend\n", 2, "'func' belongs to a 'file'"},
        {"bad argument type", "extension \"e\"\n file \"f\"\n func f 1 args real word\nend\n", 3, "bad type 'word'"},
        {"bad extension field", "extension \"e\" colour \"red\"\nend\n", 1, "unknown extension field 'colour'"},
        {"option needs a value", "extension \"e\"\n option \"o\" real\nend\n", 2, "takes a name, a kind and a value"},
        {"shader text slot", "shader s\n text 9 \"x\"\nend\n", 2, "a text slot is 1 to 8"},
        {"shader text twice", "shader s\n vertex \"a\"\n text 3 \"b\"\nend\n", 3, "source text 3 given twice"},
        {"shader extra words", "shader s\n extra 1 0 0\nend\n", 2, "takes 8 words"},
        {"shader file missing", "shader s\n fragment file \"/nonexistent/x.fsh\"\nend\n", 2, "cannot read shader file"},
        {"shader kind", "shader s kind -1\nend\n", 1, "bad shader kind"},
        {"shader not closed", "shader s\n vertex \"v\"\n", 1, "shader without its 'end'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        ASSERT_FALSE(GameBuilder_Build(row.text, file, errors));
        // A failed build leaves no partial file in the output.
        EXPECT_TRUE(file.empty());
        // Only the first error is checked; later ones may follow from it.
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0].line, row.line) << errors[0].message;
        EXPECT_NE(errors[0].message.find(row.message), std::string::npos) << errors[0].message;
    }
}

// --- damaged files -----------------------------------------------------------

TEST(GameBuilderDumpTest, EveryTruncationIsRefused)
{
    // Every prefix shorter than the file is tried, down to zero bytes.
    for (const char* text : {kGameBuilderRoundTrips[0], kGameBuilderRoundTrips[1]}) {
        std::vector<uint8_t> file = GameBuilderBuild(text);
        for (size_t size = 0; size < file.size(); ++size) {
            std::string out, error;
            // The FORM size no longer matches the cut size, so the first refusal can come from
            // that check alone.
            EXPECT_FALSE(GameBuilder_Dump(file.data(), size, out, error)) << size;
            EXPECT_FALSE(error.empty()) << size;
            // A refused dump leaves no text behind.
            EXPECT_TRUE(out.empty());
            // With the size field fixed up, the chunk walk itself must refuse.
            std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
            // Below 8 bytes there is no size field to fix up.
            if (size >= 8) {
                Put(cut, 4, static_cast<uint32_t>(size - 8));
                EXPECT_FALSE(GameBuilder_Dump(cut.data(), cut.size(), out, error)) << size;
                EXPECT_FALSE(error.empty()) << size;
            }
        }
    }
}

TEST(GameBuilderDumpTest, CorruptFieldsGiveClearErrors)
{
    // Each row overwrites one word of an intact file, leaving the rest as built.
    const std::vector<uint8_t> file = GameBuilderBuild(kGameBuilderRoundTrips[1]);  // older format
    auto chunks = Chunks(file);
    const size_t code = chunks["CODE"].first, vari = chunks["VARI"].first, func = chunks["FUNC"].first;
    const size_t strg = chunks["STRG"].first, scpt = chunks["SCPT"].first, glob = chunks["GLOB"].first;
    const struct {
        const char* name;
        size_t at;
        uint32_t value;
        const char* error;
    } rows[] = {
        {"magic", 0, 0x454C4946u, "not a game data file (no \"FORM\" header)"},
        {"reversed magic", 0, 0x464F524Du, "byte-reversed \"MROF\" container"},
        {"form size", 4, 12, "FORM size 12 does not match"},
        {"chunk size", chunks["GEN8"].first - 4, 0xFFFFFFF0u, "chunk 'GEN8' at byte 8 runs past the end of the file"},
        {"unknown tag", chunks["GLOB"].first - 8, 0x4E4F5244u, "chunk 'DRON' at byte"},
        {"string count", strg, 0x40000000u, "STRG count 1073741824 runs past the end of its chunk"},
        {"string offset", strg + 4, 0xFFFFFFFEu, "STRG entry 0"},
        {"string length", GameBuilderU32(file, strg + 4), 0x7FFFFFFFu, "runs past the end of the file"},
        {"code count", code, 1000, "CODE count 1000 runs past the end of its chunk"},
        {"code offset", code + 4, 0xFFFFFFF0u, "code entry 0"},
        {"code name", GameBuilderU32(file, code + 4), 0x00FFFFFFu, "code entry 0 name: text offset 16777215 is outside the file"},
        {"code length", GameBuilderU32(file, code + 4) + 4, 0x10000000u, "code entry 0: its bytecode runs past the end of the file"},
        {"odd code length", GameBuilderU32(file, code + 4) + 4, 6, "is not a whole number of words"},
        {"variable chain", vari + 8, 0x7FFFFFFFu, "is not an instruction of any code"},
        {"variable count", vari + 4, 50, "VARI entry 0 'x': reference at byte"},  // the last one links to itself
        {"function chain", func + 8, 3, "FUNC entry 0 'b': reference 0 at byte 3 is not an instruction"},
        {"script code index", GameBuilderU32(file, scpt + 4) + 4, 9, "script 0 'b' names code entry 9 of 2"},
        {"global index", glob + 4, 2, "GLOB entry 0 names code entry 2 of 2"},
        {"global count", glob, 0x10000000u, "GLOB count 268435456 runs past the end of its chunk"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> bad = file;
        // Put grows bad when at + 4 passes its end, so every row still writes a full word.
        Put(bad, row.at, row.value);
        std::string out, error;
        EXPECT_FALSE(GameBuilder_Dump(bad.data(), bad.size(), out, error));
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
}

TEST(GameBuilderDumpTest, DataTheTextDoesNotKeepIsRefused)
{
    std::vector<uint8_t> file = GameBuilderBuild(kGameBuilderRoundTrips[0]);
    auto chunks = Chunks(file);
    std::string out, error;
    // A GEN8 word the runner does not read.
    std::vector<uint8_t> bad = file;
    // Word 24 of GEN8 is one no header statement sets, so the text form cannot carry it.
    Put(bad, chunks["GEN8"].first + 24, 1);
    EXPECT_FALSE(GameBuilder_Dump(bad.data(), bad.size(), out, error));
    // The error reports the first byte where the file differs from what its dumped text would
    // build, here the damaged word.
    EXPECT_NE(error.find("the file holds data the text form does not keep (first difference at byte " +
                         std::to_string(chunks["GEN8"].first + 24) + ")"),
              std::string::npos)
        << error;
    // Two chains claiming one operand.
    bad = file;
    // The second entry gets count 1 and the first entry's first site, so two chains both claim one
    // operand.
    size_t vari = chunks["VARI"].first + 12;
    Put(bad, vari + 20 + 12, 1);
    Put(bad, vari + 20 + 16, GameBuilderU32(file, vari + 16));
    EXPECT_FALSE(GameBuilder_Dump(bad.data(), bad.size(), out, error));
    EXPECT_NE(error.find("is already linked"), std::string::npos) << error;
}

TEST(GameBuilderDumpTest, FlippedBytesNeverCrash)
{
    // Any single damaged byte either dumps to a text that builds the same
    // file, or is refused with a message.
    for (const char* text : {kGameBuilderRoundTrips[0], kGameBuilderRoundTrips[1]}) {
        const std::vector<uint8_t> file = GameBuilderBuild(text);
        for (size_t at = 0; at < file.size(); ++at) {
            // Flips the lowest bit, the top bit and every bit of each byte.
            for (uint8_t flip : {0x01, 0x80, 0xFF}) {
                std::vector<uint8_t> bad = file;
                bad[at] ^= flip;
                std::string out, error;
                // An accepted dump must rebuild the damaged bytes exactly, not the undamaged file.
                if (GameBuilder_Dump(bad.data(), bad.size(), out, error))
                    EXPECT_EQ(GameBuilderBuild(out), bad) << at;
                else
                    EXPECT_FALSE(error.empty()) << at;
            }
        }
    }
}

// --- the command line ---------------------------------------------------------

class GameBuilderToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X characters in place, giving each test its own directory.
        char pattern[] = "/tmp/gamebuilder_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Removes the directory and everything the tool wrote into it.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Path(const char* name) const { return (dir_ / name).string(); }
    static void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Runs the tool through the shell with stdout and stderr sent to "out" and "err" in the temp
    // directory. Returns the exit code, or -1 when the process did not exit normally.
    int Run(const std::string& arguments)
    {
        std::string command = std::string(GAMEBUILDER_PATH) + " " + arguments + " >" + Path("out") + " 2>" + Path("err");
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::filesystem::path dir_;
};

TEST_F(GameBuilderToolTest, BuildsDumpsAndReportsErrors)
{
    Write(Path("game.txt"), kGameBuilderRoundTrips[1]);
    // Exit code 0 means success; the tests below expect 1 for bad input or a missing file and 2
    // for a bad command line.
    ASSERT_EQ(Run("build " + Path("game.txt") + " " + Path("game.unx")), 0) << Read(Path("err"));
    std::string file = Read(Path("game.unx"));
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.end()), GameBuilderBuild(kGameBuilderRoundTrips[1]));

    ASSERT_EQ(Run("dump " + Path("game.unx") + " " + Path("back.txt")), 0) << Read(Path("err"));
    ASSERT_EQ(Run("build " + Path("back.txt") + " " + Path("again.unx")), 0) << Read(Path("err"));
    EXPECT_EQ(Read(Path("again.unx")), file);
    // With no output path, dump writes the text to stdout, which must match the file form.
    ASSERT_EQ(Run("dump " + Path("game.unx")), 0);
    EXPECT_EQ(Read(Path("out")), Read(Path("back.txt")));

    Write(Path("bad.txt"), "header\n version 15\nend\ncode a\n bogus\nend\n");
    EXPECT_EQ(Run("build " + Path("bad.txt") + " " + Path("bad.unx")), 1);
    // stderr must start with "path:5: ", the text line holding the bogus instruction.
    EXPECT_EQ(Read(Path("err")).rfind(Path("bad.txt") + ":5: ", 0), 0u) << Read(Path("err"));
    // A failed build must not leave an output file.
    EXPECT_FALSE(std::filesystem::exists(Path("bad.unx")));

    Write(Path("short.unx"), file.substr(0, 20));
    EXPECT_EQ(Run("dump " + Path("short.unx")), 1);
    // A 20-byte prefix is refused by the FORM size check, with the file's path in front of the
    // message.
    EXPECT_EQ(Read(Path("err")).rfind(Path("short.unx") + ": FORM size", 0), 0u) << Read(Path("err"));
    EXPECT_EQ(Run("dump " + Path("missing.unx")), 1);
    EXPECT_EQ(Run("build"), 2);
    EXPECT_EQ(Run("frob a b"), 2);
}

// Relative names of the files a text reads (a page, an audio entry) are
// taken from the text's directory on the command line, whatever the working
// directory; absolute names stay as they are.
TEST_F(GameBuilderToolTest, ReadsRelativeFilesBesideTheText)
{
    std::filesystem::create_directories(Path("art"));
    Write(Path("art/p.png"), "page bytes");
    Write(Path("art/s.wav"), "audio bytes");
    Write(Path("art/game.txt"), "page 2 2 file \"p.png\"\naudio-file \"s.wav\"\naudio-file \"" + Path("art/s.wav") +
                                    "\"\n");
    // The relative text path does not resolve from the working directory, so the build fails with
    // code 1.
    ASSERT_EQ(Run("build art/game.txt " + Path("game.unx")), 1) << "the working directory is not the text's";
    ASSERT_EQ(Run("build " + Path("art/game.txt") + " " + Path("game.unx")), 0) << Read(Path("err"));
    const std::string file = Read(Path("game.unx"));
    EXPECT_NE(file.find("page bytes"), std::string::npos);
    ASSERT_NE(file.find("audio bytes"), std::string::npos);
    // find and rfind differ only when the audio bytes appear at least twice, one copy for each
    // audio entry.
    EXPECT_NE(file.find("audio bytes"), file.rfind("audio bytes")) << "both audio entries";
    const std::string cd = "cd " + Path("art") + " && ";
    // Run from the text's own directory with relative names, the build must give the same bytes.
    EXPECT_EQ(std::system((cd + GAMEBUILDER_PATH + " build game.txt again.unx").c_str()), 0);
    EXPECT_EQ(Read(Path("art/again.unx")), file);
}

// Every header version's layout, the header tags, KLEN, FEAT and raw chunks:
// an independent reader written from the format's tables reads the same
// fields back from the bytes, and the dump gives a text that builds the same
// file again.
TEST(GameBuilderLayoutTest, AnIndependentReaderAgreesOnEveryHeaderVersion)
{
    const std::string dir = ::testing::TempDir();
    // Versions 0 to 15; 3 and 11 also change the header tag, so the tag line is tried too.
    for (int v = 0; v <= 15; ++v) {
        SCOPED_TRACE(v);
        const std::string tag = v == 3 ? "GEN7" : v == 11 ? "GENL" : "GEN8";
        std::string text = "header\n tag " + tag + "\n version " + std::to_string(v) +
                           "\n name \"demo\"\n game_id 9\n rooms 4 5\n";
        std::string want = "chunk " + tag + " ";
        std::vector<std::string> lines = {"version " + std::to_string(v), "name demo", "game_id 9", "rooms 4 5"};
        // Window, display, features, port and speed are written only from the versions that hold
        // them. Otherwise the reader must report the values shown for the missing fields.
        if (v >= 8) {
            text += " major 2\n window 640 360 3\n";
            lines.push_back("window 640 360 3");
        }
        if (v >= 10) {
            text += " display \"Demo\"\n";
            lines.push_back("display Demo");
        } else {
            lines.push_back("display None");
        }
        if (v >= 12)
            text += " features 0x0200000000000001\n";
        lines.push_back(v >= 12 ? "features 0x0200000000000001" : "features 0xFFFFFFFFFFFFFFFF");
        if (v >= 14) {
            text += " port 7001\n speed 30\n";
            lines.push_back("speed 30");
        }
        lines.push_back(v >= 14 ? "port 7001" : "port 6502");
        // Adds a one-instruction code entry for `gameend`, a feature and an empty feature slot,
        // and two raw chunks, one with three words and one empty.
        text += "end\ncode init\n exit.i\nend\ngameend init\nfeature \"f\"\nfeature-empty\n"
                "chunk LANG 1 2 3\nchunk ZERO\n";
        // The reader prints the raw chunks by their word counts.
        lines.insert(lines.end(), {"klen 0", "feat f None", "chunk LANG 3", "chunk ZERO 0"});

        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        // errors[0] is read only when the build fails, and a failed build is expected to report at
        // least one error.
        ASSERT_TRUE(GameBuilder_Build(text, file, errors)) << errors[0].line << ": " << errors[0].message;
        const std::string path = dir + "wadread_" + std::to_string(v) + ".unx";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                    static_cast<std::streamsize>(file.size()));
        const std::string out = path + ".txt";
        // The Python reader at WADREAD_PATH prints one line per field; a non-zero status fails the
        // test before its output is read.
        ASSERT_EQ(system(("python3 '" WADREAD_PATH "' '" + path + "' >'" + out + "'").c_str()), 0);
        std::stringstream read;
        read << std::ifstream(out).rdbuf();
        const std::string fields = read.str();
        EXPECT_EQ(fields.rfind(want, 0), 0u) << fields;
        for (const std::string& line : lines)
            EXPECT_NE(fields.find(line + "\n"), std::string::npos) << line << " in\n" << fields;

        std::string dumped, error;
        ASSERT_TRUE(GameBuilder_Dump(file.data(), file.size(), dumped, error)) << error;
        EXPECT_NE(dumped.find("chunk ZERO\n"), std::string::npos);
        // The dump writes a `tag` line only when the header tag is not GEN8.
        EXPECT_EQ(dumped.find("tag ") != std::string::npos, tag != "GEN8");
        // Removes both temporary files so each version starts clean.
        std::remove(path.c_str());
        std::remove(out.c_str());
    }
}

}  // namespace
