// The games whose scripts the script-run fuzz target runs with damaged code:
// made by the game builder, each with a code entry "main" whose bytecode
// lies between two marker instructions, so that the target (and the seed
// writer) can find the bytes it replaces.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"

namespace script_fuzz {

// push.l of these values, then popz.l: the first and last 16 bytes of main.
constexpr uint64_t kStartMarker = 0x4B494C4E53545254ull;
constexpr uint64_t kEndMarker = 0x4B494C4E454E4421ull;

inline std::string Marker(uint64_t value)
{
    char text[64];
    snprintf(text, sizeof text, " push.l 0x%016llX\n popz.l\n", static_cast<unsigned long long>(value));
    return text;
}

// Calls, arithmetic on every item type, strings, tries with their offsets
// in several constant forms, with-blocks in the shapes a compiler emits,
// chained array writes (pushac/popaf) and array reads.
inline std::vector<std::string> GameTexts()
{
    const std::string head = "header\n version 17\nend\n";
    const std::string helpers =
        "code f args 1\n push.v -13 $#0$\n push.d 2\n conv.d.v\n mul.v.v\n ret.v\nend\nscript f f\n"
        "code thrower\n push.s \"boom\"\n conv.s.v\n call.i @@throw@@ 1\n popz.v\nend\nscript thrower thrower\n";
    std::vector<std::string> bodies = {
        // numbers, strings, conversions, a call
        " push.d 1.5\n push.i 2\n conv.i.d\n add.d.d\n conv.d.v\n call.i f 1\n pop.v.v global $x$\n"
        " push.s \"a\"\n push.s \"b\"\n add.s.s\n conv.s.v\n pop.v.v global $s$\n"
        " push.f 2.75\n conv.f.d\n push.l 7\n conv.l.d\n mul.d.d\n popz.d\n"
        " push.i 3\n push.i 4\n set.i.i lt\n bf skip\n push.v global $x$\n popz.v\nskip:\n",
        // a try around a throwing call (catch at the byte after the body)
        " push.d -1\n conv.d.v\n push.d 88\n conv.d.v\n call.i @@try_hook@@ 2\n popz.v\n"
        " call.i thrower 0\n popz.v\n call.i @@try_unhook@@ 0\n popz.v\n b done\n"
        " call.i @@try_unhook@@ 0\n popz.v\n call.i @@finish_catch@@ 0\n popz.v\n popz.v\ndone:\n",
        // arrays: g[0][1] = 5, then read back; a with-block over self
        " push.i 5\n conv.i.v\n push.v global $g$\n push.i 0\n pushac\n push.i 1\n popaf\n"
        " push.v global $g$\n push.i 0\n pushaf\n push.i 1\n pushaf\n popz.v\n"
        " push.e -1\n pushenv wend\nwtop:\n push.v self $y$\n popz.v\nwend:\n popenv wtop\n",
        // try offsets as int32, int64 and short constants through conversions,
        // and one kept in a global (checked by the hook when it runs)
        " push.i.i -1\n conv.i.v\n push.i c1\n conv.i.l\n conv.l.v\n call.i @@try_hook@@ 2\n popz.v\n"
        " call.i thrower 0\n popz.v\n push.i.i 0\n conv.i.v\n"
        "c1:\n call.i @@try_unhook@@ 0\n popz.v\n call.i @@finish_catch@@ 0\n popz.v\n popz.v\n"
        " push.l -1\n conv.l.v\n push.i.i c2\n conv.i.v\n pop.v.v global $o$\n push.v global $o$\n"
        " call.i @@try_hook@@ 2\n popz.v\n call.i thrower 0\n popz.v\n push.i.i 0\n conv.i.v\n"
        "c2:\n call.i @@try_unhook@@ 0\n popz.v\n call.i @@finish_catch@@ 0\n popz.v\n popz.v\n",
        // with-blocks: the struct form (a method value), a skipped block whose
        // end is after its popenv, and a break out of one over all
        " push.i 100000\n conv.i.v\n call.i @@Global@@ 0\n call.i method 2\n pushenv sd struct\n"
        "st:\n push.d 1\n conv.d.v\n pop.v.v self $y$\n popenv st\nsd:\n"
        " push.i.i -4\n pushenv nd\nnt:\n push.d 1\n conv.d.v\n pop.v.v self $y$\n popenv nt\nnd:\n"
        " push.i.i -1\n pushenv ae\nat:\n push.d 1\n conv.d.v\n pop.v.v self $y$\n popenv breakout\n b ao\nae:\n popenv at\nao:\n",
        // physics: a fixture described and deleted, then a world call
        " call.i physics_fixture_create 0\n pop.v.v global $fx$\n push.d 1\n conv.d.v\n push.v global $fx$\n"
        " call.i physics_fixture_set_density 2\n popz.v\n push.v global $fx$\n call.i physics_fixture_set_polygon_shape 1\n"
        " popz.v\n push.d 1\n conv.d.v\n push.v global $fx$\n call.i physics_fixture_set_chain_shape 2\n popz.v\n"
        " push.v global $fx$\n call.i physics_fixture_delete 1\n popz.v\n push.d 10\n conv.d.v\n push.d 0\n conv.d.v\n"
        " call.i physics_world_gravity 2\n popz.v\n",
        // physics: joints by id and selector, forces on self, debug drawing
        " push.d 19\n conv.d.v\n push.d 1\n conv.d.v\n call.i physics_joint_get_value 2\n popz.v\n"
        " push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n"
        " push.d 0\n conv.d.v\n push.d -1\n conv.d.v\n push.d -1\n conv.d.v\n"
        " call.i physics_joint_distance_create 7\n popz.v\n push.d 1\n conv.d.v\n push.d 1\n conv.d.v\n"
        " push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n call.i physics_apply_force 4\n popz.v\n"
        " push.d 1\n conv.d.v\n call.i physics_world_draw_debug 1\n popz.v\n call.i physics_particle_count 0\n popz.v\n",
    };
    std::vector<std::string> games;
    for (const std::string& body : bodies)
        games.push_back(head + helpers + "code main\n" + Marker(kStartMarker) + body + Marker(kEndMarker) +
                        "end\nscript main main\n");
    return games;
}

// Builds a game and finds main's bytes between (and including) the markers.
inline bool BuildGame(const std::string& text, std::vector<uint8_t>& file, size_t* start, size_t* length)
{
    std::vector<GameBuilderError> errors;
    if (!GameBuilder_Build(text, file, errors))
        return false;
    auto find = [&](uint64_t marker) -> size_t {
        uint8_t bytes[8];
        memcpy(bytes, &marker, 8);
        for (size_t i = 4; i + 8 <= file.size(); ++i)
            if (memcmp(&file[i], bytes, 8) == 0)
                return i - 4;
        return 0;
    };
    const size_t first = find(kStartMarker);
    const size_t last = find(kEndMarker);
    if (first == 0 || last <= first)
        return false;
    *start = first;
    *length = last + 16 - first;
    return true;
}

} // namespace script_fuzz
