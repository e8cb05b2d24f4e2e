// The instance and collision-query built-ins from bytecode over 10,000
// instances (8 x 8 boxes spread over 4000 x 4000), each against the same
// world core called from C++ on the same instances in the same run:
//  - "bytecode_instance_place": 10,000 places along the room's diagonal (goal ≤ 1.3);
//  - "bytecode_rectangle_list_ordered": 1,000 rectangles of 64 x 64 into a
//    list ordered by distance; the reference collects the core's hits and
//    sorts them the same way (goal ≤ 1.3);
//  - "bytecode_instance_nearest": 1,000 points (goal ≤ 1.3), and
//    "bytecode_nearest_vs_loop" the
//    same built-in against a plain loop reading the instances' positions
//    from an array of the instances (goal ≤ 2).
// The game is written by the game builder and loaded by the runner's own
// loader passes, as runscript does; the loops run as scripts with a prober
// instance as self.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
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
#include "world/Collision_Query.h"
#include "world/Instance_Class.h"
#include "world/World_Seams.h"

namespace {

// Counts shared by each script and its C++ reference: instances created by setup, place checks per
// run, and rectangle and nearest queries per run.
constexpr int kInstances = 10000;
constexpr int kPlaces = 10000;
constexpr int kQueries = 1000;

// Bytecode that pushes d as a double and then converts it to a variant; %.17g prints enough digits
// for the text to read back as the same double, e.g. Num(3992) gives a push.d 3992 line followed
// by conv.d.v.
std::string Num(double d)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", d);
    return std::string(" push.d ") + text + "\n conv.d.v\n";
}

// for (i = 0; i < count; i++) { body } with x = i * step and
// y = 4000 - i * step ready for the body as "X" and "Y", in the shapes a
// compiler writes (typed locals and constants, converted where they become
// arguments).
std::string Loop(int count, double step, const std::string& body)
{
    char stepText[64];
    std::snprintf(stepText, sizeof stepText, "%.17g", step);
    // x computes i * step and y computes 4000 - i * step as variants; with step 0.4 and 10,000
    // passes, x runs from 0 to 3999.6 and y from 4000 down to 0.4, the room's diagonal.
    const std::string x = " push.l.v local $i$\n push.d " + std::string(stepText) + "\n mul.d.v\n";
    const std::string y = " push.d 4000\n" + x + " sub.v.d\n";
    std::string b = body;
    // Every Y or X marker line in the body is replaced; neither replacement contains a marker, so
    // searching again from the start always ends.
    for (size_t at = b.find("Y\n"); at != std::string::npos; at = b.find("Y\n"))
        b.replace(at, 2, y);
    for (size_t at = b.find("X\n"); at != std::string::npos; at = b.find("X\n"))
        b.replace(at, 2, x);
    // The loop sets i = 0, runs the body, adds 1 and jumps back while i < count, so the body runs
    // for i = 0 .. count - 1 (at least once), then returns 0.
    return " push.i 0\n conv.i.v\n pop.v.v local $i$\ntop:\n" + b +
           " push.l.v local $i$\n push.i 1\n add.i.v\n pop.v.v local $i$\n push.l.v local $i$\n push.i " +
           std::to_string(count) + "\n set.i.v lt\n bt top\n push.i 0\n conv.i.v\n ret.v\n";
}

std::string GameText()
{
    // Setup creates kInstances boxes at positions from random_range with upper bound 3992, so an
    // 8-pixel box stays inside 4000, then one instance of object 1, the prober, at -100, -100,
    // away from every box, and a list kept in global $list$.
    const std::string setup =
        Num(0) + " pop.v.v local $i$\ntop:\n" + Num(0) + Num(0) + Num(3992) + Num(0) +
        " call.i random_range 2\n" + Num(3992) + Num(0) + " call.i random_range 2\n"
        " call.i instance_create_depth 4\n popz.v\n"
        " push.v local $i$\n" + Num(1) + " add.v.v\n pop.v.v local $i$\n push.v local $i$\n" + Num(kInstances) +
        " set.v.v lt\n bt top\n" + Num(1) + Num(0) + Num(-100) + Num(-100) +
        " call.i instance_create_depth 4\n popz.v\n" + " call.i ds_list_create 0\n pop.v.v global $list$\n"
        " push.i.i 0\n conv.i.v\n ret.v\n";
    // Checks box object 0 at each diagonal point, 0.4 apart; the result is dropped with popz.
    const std::string place = Loop(kPlaces, 0.4, Num(0) + "Y\nX\n call.i instance_place 3\n popz.v\n");
    // Each query asks for an ordered list (the pushed 1) of box hits in the 64 x 64 rectangle from
    // X, Y, and clears the list afterwards so it does not grow across queries.
    const std::string rect =
        Loop(kQueries, 4.0,
             Num(1) + " push.v global $list$\n" + Num(0) + Num(0) + Num(0) + "Y\n" + Num(64) + " add.v.v\n" +
                 "X\n" + Num(64) + " add.v.v\n" + "Y\nX\n call.i collision_rectangle_list 9\n popz.v\n" +
                 " push.v global $list$\n call.i ds_list_clear 1\n popz.v\n");
    const std::string nearest = Loop(kQueries, 4.0, Num(0) + "Y\nX\n call.i instance_nearest 3\n popz.v\n");
    return "header\n version 17\nend\n"
           "code setup locals 2\n" + setup + "end\nscript setup setup\n"
           "code place locals 2\n" + place + "end\nscript place place\n"
           "code rect locals 2\n" + rect + "end\nscript rect rect\n"
           "code nearest locals 2\n" + nearest + "end\nscript nearest nearest\n"
           "object box\n sprite 0\nend\n"
           "object prober\n sprite 0\nend\n"
           "page 64 64 png fill 0xFF0000FF\n"
           "entry 0 0 0 8 8 0 0 8 8 8 8\n"
           "sprite spr_box\n size 8 8\n bbox 0 7 7 0\n frame 0\nend\n";
}

struct Game {
    WorldRoomLists room;
    std::vector<uint8_t> file;
    CInstance* prober = nullptr;
    std::vector<CInstance*> boxes;  // for the plain loop
    int32_t place = -1, rect = -1, nearest = -1;
    bool ok = false;

    Game()
    {
        // Each failed step returns with ok still false, which makes every benchmark skip with an
        // error instead of timing a broken game.
        if (!Bench_LoadBuilderGame(GameText(), file))
            return;
        g_pCurrentRoom = &room;
        if (!Script_Prepare())
            return;
        if (!Run(FindScriptByName("setup"), g_pGlobalObject))
            return;
        // The prober, created last, is taken to hold the current InstanceId; the boxes are read as
        // the kInstances ids just below it, so ids must come out consecutively.
        prober = InstanceIdMap_Find(InstanceId);
        place = FindScriptByName("place");
        rect = FindScriptByName("rect");
        nearest = FindScriptByName("nearest");
        for (int32_t id = InstanceId - kInstances; id < InstanceId; ++id) {
            CInstance* box = InstanceIdMap_Find(id);
            if (box == nullptr)
                return;
            boxes.push_back(box);
        }
        ok = prober != nullptr && place >= 0 && rect >= 0 && nearest >= 0;
    }

    // Runs a script with no arguments and self as both self and other; the result value is
    // released after each run.
    static bool Run(int32_t script, VXObjectBase* self)
    {
        RValue result;
        SetUndefined(&result);
        ScriptArgList args{0, nullptr};
        const bool ran = ExecuteScript(script, self, self, 0, &result, &args);
        ReleaseValue(&result);
        return ran;
    }
};

Game& TheGame()
{
    static Game game;
    return game;
}

// Declares game in the calling benchmark and ends it with SkipWithError when loading failed; game
// is built on the first call, outside any timed loop.
#define KILN_NEED_GAME()                                    \
    Game& game = TheGame();                                 \
    if (!game.ok) {                                         \
        state.SkipWithError("the game did not load");       \
        return;                                             \
    }

void BytecodePlace(benchmark::State& state)
{
    KILN_NEED_GAME();
    // One script run makes kPlaces checks, hence items of iterations × kPlaces.
    for (auto _ : state)
        Game::Run(game.place, game.prober);
    state.SetItemsProcessed(state.iterations() * kPlaces);
}

void CorePlace(benchmark::State& state)
{
    KILN_NEED_GAME();
    for (auto _ : state)
        for (int i = 0; i < kPlaces; ++i) {
            // The same points as the script, computed in double and then narrowed to float.
            const float x = static_cast<float>(i * 0.4), y = static_cast<float>(4000 - i * 0.4);
            benchmark::DoNotOptimize(Command_InstancePlace(game.prober, 0, nullptr, x, y));
        }
    state.SetItemsProcessed(state.iterations() * kPlaces);
}

void BytecodeRectangleList(benchmark::State& state)
{
    KILN_NEED_GAME();
    for (auto _ : state)
        Game::Run(game.rect, game.prober);
    state.SetItemsProcessed(state.iterations() * kQueries);
}

// The core's hits ordered by distance from the rectangle's centre, equal
// distances in found order, as the list form delivers them.
class SortedHits : public CollisionHitList {
public:
    // Hits arrive with distance 0; Sort fills in the real distances.
    void Append(CInstance* hit) override { hits.push_back({hit, 0}); }
    // Measures each hit's position from the centre and sorts stably, so equal distances keep the
    // order the core found them in.
    void Sort(float cx, float cy)
    {
        for (Hit& h : hits)
            h.distance = std::hypot(h.instance->i_x - cx, h.instance->i_y - cy);
        std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.distance < b.distance; });
    }
    struct Hit {
        CInstance* instance;
        double distance;
    };
    std::vector<Hit> hits;
};

void CoreRectangleList(benchmark::State& state)
{
    KILN_NEED_GAME();
    SortedHits found;
    for (auto _ : state)
        for (int i = 0; i < kQueries; ++i) {
            const float x = static_cast<float>(i * 4.0), y = static_cast<float>(4000 - i * 4.0);
            // Emptied per query, as the script's ds_list_clear does.
            found.hits.clear();
            Command_CollisionRectangle(game.prober, 0, false, false, &found, x, y, x + 64, y + 64);
            // The centre of the 64 x 64 rectangle, e.g. x = 400 gives cx = 432.
            found.Sort(x + 32, y + 32);
            benchmark::DoNotOptimize(found.hits.data());
        }
    state.SetItemsProcessed(state.iterations() * kQueries);
}

void BytecodeNearest(benchmark::State& state)
{
    KILN_NEED_GAME();
    for (auto _ : state)
        Game::Run(game.nearest, game.prober);
    state.SetItemsProcessed(state.iterations() * kQueries);
}

void CoreNearest(benchmark::State& state)
{
    KILN_NEED_GAME();
    for (auto _ : state)
        for (int i = 0; i < kQueries; ++i) {
            const float x = static_cast<float>(i * 4.0), y = static_cast<float>(4000 - i * 4.0);
            benchmark::DoNotOptimize(Command_InstanceNearest(0, x, y));
        }
    state.SetItemsProcessed(state.iterations() * kQueries);
}

void PlainNearest(benchmark::State& state)
{
    KILN_NEED_GAME();
    for (auto _ : state)
        for (int i = 0; i < kQueries; ++i) {
            const float x = static_cast<float>(i * 4.0), y = static_cast<float>(4000 - i * 4.0);
            // Compares squared distances, which rank the boxes as true distances do without a
            // square root; strict < keeps the first of equal boxes in id order.
            size_t best = 0;
            float bestDistance = INFINITY;
            for (size_t k = 0; k < game.boxes.size(); ++k) {
                const float dx = game.boxes[k]->i_x - x, dy = game.boxes[k]->i_y - y;
                const float d = dx * dx + dy * dy;
                if (d < bestDistance) {
                    bestDistance = d;
                    best = k;
                }
            }
            benchmark::DoNotOptimize(best);
        }
    state.SetItemsProcessed(state.iterations() * kQueries);
}

BENCHMARK(BytecodePlace)->Name("kiln:bytecode_instance_place")->Unit(benchmark::kMillisecond);
BENCHMARK(CorePlace)->Name("ref:bytecode_instance_place")->Unit(benchmark::kMillisecond);
BENCHMARK(BytecodeRectangleList)->Name("kiln:bytecode_rectangle_list_ordered")->Unit(benchmark::kMillisecond);
BENCHMARK(CoreRectangleList)->Name("ref:bytecode_rectangle_list_ordered")->Unit(benchmark::kMillisecond);
BENCHMARK(BytecodeNearest)->Name("kiln:bytecode_instance_nearest")->Unit(benchmark::kMillisecond);
BENCHMARK(CoreNearest)->Name("ref:bytecode_instance_nearest")->Unit(benchmark::kMillisecond);
// The same bytecode benchmark again, under the name paired with the plain loop.
BENCHMARK(BytecodeNearest)->Name("kiln:bytecode_nearest_vs_loop")->Unit(benchmark::kMillisecond);
BENCHMARK(PlainNearest)->Name("ref:bytecode_nearest_vs_loop")->Unit(benchmark::kMillisecond);

} // namespace
