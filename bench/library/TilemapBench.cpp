// Tile-map cells written and read from bytecode: 1,000,000 tilemap_set calls
// (then as many tilemap_get) over a 1000 x 1000 map, against the same
// loops storing into and reading a script array of the same size
// ("tilemap_set", "tilemap_get"; goal at or below 1.5 each). The element
// lookup of every call is the room's one-entry element cache.
// The game is written by the game builder and loaded by the runner's own
// loader passes, as runscript does; the map lives on a layer of the room's
// definition (no room runs), and the loops run as scripts with the global
// object as self, which also holds the array.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/BuilderGameLoad.h"
#include "foundation/MemoryManager.h"
#include "script/Code_GC.h"
#include "script/Code_Value.h"
#include "shell/Runner_Load.h"
#include "shell/Runner_Variables.h"
#include "vm/Code_Load.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"
#include "world/World_Seams.h"

namespace {

constexpr int kSide = 1000;

// for r, c over the map: body (the locals r and c are integers in values).
std::string Cells(const std::string& body)
{
    const std::string side = std::to_string(kSide);
    return " push.i 0\n conv.i.v\n pop.v.v local $r$\nrows:\n push.l.v local $r$\n push.i " + side +
           "\n set.i.v lt\n bf done\n push.i 0\n conv.i.v\n pop.v.v local $c$\ncols:\n push.l.v local $c$\n"
           " push.i " + side + "\n set.i.v lt\n bf next\n" + body +
           " push.l.v local $c$\n push.i 1\n add.i.v\n pop.v.v local $c$\n b cols\n"
           "next:\n push.l.v local $r$\n push.i 1\n add.i.v\n pop.v.v local $r$\n b rows\n"
           "done:\n push.i 0\n conv.i.v\n ret.v\n";
}

// The array index r * side + c, as an integer.
const std::string kIndex =
    " push.l.v local $r$\n push.i " + std::to_string(kSide) + "\n mul.i.v\n push.l.v local $c$\n add.v.v\n conv.v.i\n";

std::string GameText()
{
    std::string ids;
    for (int i = 0; i < 20; ++i) {
        ids += " ";
        ids += std::to_string(i);
    }
    const std::string setup =
        " push.d 0\n conv.d.v\n call.i layer_set_target_room 1\n popz.v\n"
        " push.s \"cells\"\n conv.s.v\n push.d 0\n conv.d.v\n call.i layer_create 2\n pop.v.v global $layer$\n"
        " push.d " + std::to_string(kSide) + "\n conv.d.v\n push.d " + std::to_string(kSide) +
        "\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.v global $layer$\n"
        " call.i layer_tilemap_create 6\n pop.v.v global $map$\n"
        " push.i 0\n conv.i.v\n push.i " + std::to_string(kSide * kSide - 1) + "\n pop.v.v self $arr$[]\n"
        " push.i 0\n conv.i.v\n ret.v\n";
    const std::string set = Cells(" push.l.v local $r$\n push.l.v local $c$\n push.i 7\n conv.i.v\n"
                                  " push.v global $map$\n call.i tilemap_set 4\n popz.v\n");
    const std::string get = Cells(" push.l.v local $r$\n push.l.v local $c$\n push.v global $map$\n"
                                  " call.i tilemap_get 3\n popz.v\n");
    const std::string arraySet = Cells(" push.i 7\n conv.i.v\n" + kIndex + " pop.v.v self $arr$[]\n");
    const std::string arrayGet = Cells(kIndex + " push.v self $arr$[]\n popz.v\n");
    return "header\n version 17\n major 2\n rooms 0\nend\n"
           "code setup locals 2\n" + setup + "end\nscript setup setup\n"
           "code mapset locals 2\n" + set + "end\nscript mapset mapset\n"
           "code mapget locals 2\n" + get + "end\nscript mapget mapget\n"
           "code arrset locals 2\n" + arraySet + "end\nscript arrset arrset\n"
           "code arrget locals 2\n" + arrayGet + "end\nscript arrget arrget\n"
           "room r\n size 64 64\n speed 60\n flags 0x00020000\n layer Base 1 assets 0 0 0 0 0 1 1\nend\n"
           "background ts\n entry -1\n version 2\n tiles 16 16 0 0 4 1 20 0\n ids" + ids + "\nend\n";
}

struct Game {
    WorldRoomLists room;
    std::vector<uint8_t> file;
    int32_t scripts[4] = {-1, -1, -1, -1};
    bool ok = false;

    Game()
    {
        if (!Bench_LoadBuilderGame(GameText(), file))
            return;
        g_pCurrentRoom = &room;
        if (!Script_Prepare() || Bench_RunScript(FindScriptByName("setup")) != 0)
            return;
        const char* names[4] = {"mapset", "mapget", "arrset", "arrget"};
        for (int i = 0; i < 4; ++i)
            if ((scripts[i] = FindScriptByName(names[i])) < 0)
                return;
        ok = true;
    }

};

Game& TheGame()
{
    static Game game;
    return game;
}

void RunLoop(benchmark::State& state, int which)
{
    Game& game = TheGame();
    if (!game.ok) {
        state.SkipWithError("the game did not load");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(Bench_RunScript(game.scripts[which]));
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void KilnSet(benchmark::State& state) { RunLoop(state, 0); }
void KilnGet(benchmark::State& state) { RunLoop(state, 1); }
void RefSet(benchmark::State& state) { RunLoop(state, 2); }
void RefGet(benchmark::State& state) { RunLoop(state, 3); }

} // namespace

BENCHMARK(KilnSet)->Name("kiln:tilemap_set")->Unit(benchmark::kMillisecond);
BENCHMARK(RefSet)->Name("ref:tilemap_set")->Unit(benchmark::kMillisecond);
BENCHMARK(KilnGet)->Name("kiln:tilemap_get")->Unit(benchmark::kMillisecond);
BENCHMARK(RefGet)->Name("ref:tilemap_get")->Unit(benchmark::kMillisecond);
