// Maps and lists through their built-ins against the same work on Lua 5.4
// tables through its C API, in the same run: map insert, find, delete and a
// find_first/find_next walk over 10^6 real and string keys; list append,
// indexed read, find_index and sort of 10^6 reals.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "ContainersBenchSupport.h"
#include "containers/DS_Compare.h"
#include "containers/DS_Slots.h"
#include "script/Code_Value.h"
#include "vm/Code_Function.h"

namespace {

using namespace containers_bench;

// Sized so each kiln benchmark and its Lua partner do the same work: 10^6 keys for the map
// benchmarks and 10^6 elements for the list benchmarks.
constexpr int kN = 1000000;

// Keys: reals i + 0.5, and texts "key<i>".
struct Keys {
    // Index i of reals and texts is the i-th key of each kind. The Lua key arrays hold the same
    // keys at index i + 1, so both sides insert, find and delete the same set in the same order.
    std::vector<RValue> reals, texts;
    Keys()
    {
        for (int i = 0; i < kN; ++i) {
            reals.push_back(Num(i + 0.5));
            RValue t;
            MakeStringValue(&t, ("key" + std::to_string(i)).c_str());
            texts.push_back(t);
        }
    }
    // The bool is the last argument each PAIR passes: false picks the real keys and true picks the
    // text keys.
    const std::vector<RValue>& Of(bool text) const { return text ? texts : reals; }
};

const Keys& TheKeys()
{
    // Built on the first call and shared by every kiln map benchmark. Callers reach it outside
    // their timed loops, so the 10^6 string creations are never timed.
    static Keys keys;
    return keys;
}

// ---- kiln -----------------------------------------------------------------------------------

double KilnMapFilled(bool text)
{
    // Static, so each built-in's name is looked up once, not once per map built.
    static Builtin create("ds_map_create"), add("ds_map_add");
    // The map's handle comes back as the call's real result. Builtin returns 0 when the result is
    // not a real.
    const double m = create({});
    for (const RValue& k : TheKeys().Of(text))
        add({Num(m), k, Num(1)});
    // Every key maps to the value 1. A find over all keys therefore sums to kN: 1000000 when no
    // key is lost.
    return m;
}

void KilnMapInsert(benchmark::State& state, bool text)
{
    static Builtin destroy("ds_map_destroy");
    // Forces the key lists into existence here, so their construction stays out of the first timed
    // iteration.
    TheKeys();
    for (auto _ : state) {
        // The timed part is the create and all kN adds; the destroy below is paused.
        const double m = KilnMapFilled(text);
        state.PauseTiming();
        destroy({Num(m)});
        state.ResumeTiming();
    }
}

void KilnMapFind(benchmark::State& state, bool text)
{
    static Builtin find("ds_map_find_value"), destroy("ds_map_destroy");
    // One map, built before the loop, serves every iteration, because finds leave it unchanged.
    const double m = KilnMapFilled(text);
    for (auto _ : state) {
        double sum = 0;
        for (const RValue& k : TheKeys().Of(text))
            sum += find({Num(m), k});
        // Keeps the lookups from being optimised away as unused work.
        benchmark::DoNotOptimize(sum);
    }
    destroy({Num(m)});
}

void KilnMapDelete(benchmark::State& state, bool text)
{
    static Builtin del("ds_map_delete"), destroy("ds_map_destroy");
    for (auto _ : state) {
        state.PauseTiming();
        // Rebuilt untimed on every iteration, because the deletes below empty the map.
        const double m = KilnMapFilled(text);
        state.ResumeTiming();
        for (const RValue& k : TheKeys().Of(text))
            del({Num(m), k});
        state.PauseTiming();
        destroy({Num(m)});
        state.ResumeTiming();
    }
}

void KilnMapWalk(benchmark::State& state, bool text)
{
    static Builtin destroy("ds_map_destroy");
    // Called through the raw function rather than Builtin. Builtin releases the result and returns
    // only a real, so a text key would come back as 0 and the walk could not go on.
    BuiltinFunction first = Fn("ds_map_find_first");
    BuiltinFunction next = Fn("ds_map_find_next");
    const double m = KilnMapFilled(text);
    for (auto _ : state) {
        int count = 0;
        RValue key, args[2];
        SetUndefined(&key);
        args[0] = Num(m);
        // first leaves the map's first key in key, or undefined for an empty map.
        first(key, nullptr, nullptr, 1, args);
        while (ValueKind(key) != VALUE_UNDEFINED) {
            ++count;
            args[1] = key;
            RValue following;
            SetUndefined(&following);
            next(following, nullptr, nullptr, 2, args);
            // The key being replaced is released here; following becomes the key that owns the
            // next result. The loop ends when next yields undefined.
            ReleaseValue(&key);
            key = following;
        }
        // A walk that does not visit exactly kN keys is reported as an error instead of a time.
        if (count != kN)
            state.SkipWithError("walk missed keys");
    }
    destroy({Num(m)});
}

// The unused bool matches the signature that BENCHMARK_CAPTURE in PAIR calls with.
void KilnListAppend(benchmark::State& state, bool)
{
    static Builtin create("ds_list_create"), add("ds_list_add"), destroy("ds_list_destroy");
    for (auto _ : state) {
        // List creation is timed, as it is for the Lua partner's table.
        const double l = create({});
        for (int i = 0; i < kN; ++i)
            add({Num(l), Num(i)});
        state.PauseTiming();
        destroy({Num(l)});
        state.ResumeTiming();
    }
}

double KilnListFilled()
{
    static Builtin create("ds_list_create"), add("ds_list_add");
    const double l = create({});
    // 7919 shares no factor with 10^6, so the values are a permutation of 0..kN-1 in scrambled
    // order. For example, i = 127 gives 1005713 % 1000000 = 5713. The product reaches about 7.9e9,
    // which is why it is computed in int64_t.
    for (int i = 0; i < kN; ++i)
        add({Num(l), Num(static_cast<double>((int64_t(i) * 7919) % kN))});
    return l;
}

void KilnListRead(benchmark::State& state, bool)
{
    static Builtin read("ds_list_find_value"), destroy("ds_list_destroy");
    const double l = KilnListFilled();
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < kN; ++i)
            sum += read({Num(l), Num(i)});
        benchmark::DoNotOptimize(sum);
    }
    destroy({Num(l)});
}

void KilnListFindIndex(benchmark::State& state, bool)
{
    static Builtin find("ds_list_find_index"), destroy("ds_list_destroy");
    const double l = KilnListFilled();
    for (auto _ : state)
        benchmark::DoNotOptimize(find({Num(l), Num(-1)}));
    destroy({Num(l)});
}

void KilnListSort(benchmark::State& state, bool)
{
    static Builtin sort("ds_list_sort"), destroy("ds_list_destroy");
    for (auto _ : state) {
        state.PauseTiming();
        // Refilled untimed on every iteration so each sort starts from the same unsorted order;
        // only the sort call is timed.
        const double l = KilnListFilled();
        state.ResumeTiming();
        sort({Num(l), Num(1)});
        state.PauseTiming();
        destroy({Num(l)});
        state.ResumeTiming();
    }
}

// ---- Lua 5.4 --------------------------------------------------------------------------------

struct Lua {
    // One state is shared by all Lua benchmarks.
    lua_State* L = luaL_newstate();
    // Registry references keep both key arrays alive across the lua_gc collections the benchmarks
    // run.
    int keys[2] = {0, 0};  // registry refs of the real and text key arrays
    Lua()
    {
        luaL_openlibs(L);
        for (int text = 0; text < 2; ++text) {
            // Preallocates an array part of kN slots, so filling does not grow the table.
            lua_createtable(L, kN, 0);
            for (int i = 0; i < kN; ++i) {
                if (text)
                    lua_pushstring(L, ("key" + std::to_string(i)).c_str());
                else
                    lua_pushnumber(L, i + 0.5);
                lua_rawseti(L, -2, i + 1);
            }
            // luaL_ref pops the array, so the constructor leaves the stack empty.
            keys[text] = luaL_ref(L, LUA_REGISTRYINDEX);
        }
    }
    ~Lua() { lua_close(L); }
};

Lua& TheLua()
{
    static Lua lua;
    return lua;
}

// Leaves a filled table on the stack (above the key array).
void LuaMapFilled(lua_State* L, bool text)
{
    Lua& lua = TheLua();
    // Afterwards the stack is [key array, map], and every caller relies on this layout.
    lua_rawgeti(L, LUA_REGISTRYINDEX, lua.keys[text]);
    // Starts with no preallocation, so rehashing is part of the timed insert, as it is in
    // ds_map_add.
    lua_createtable(L, 0, 0);
    for (int i = 1; i <= kN; ++i) {
        // The key array sits at -2 under the new table. After the key and value are pushed, the
        // table is at -3 for rawset.
        lua_rawgeti(L, -2, i);
        lua_pushnumber(L, 1);
        lua_rawset(L, -3);
    }
}

void LuaMapInsert(benchmark::State& state, bool text)
{
    lua_State* L = TheLua().L;
    for (auto _ : state) {
        LuaMapFilled(L, text);
        state.PauseTiming();
        // Pops both the map and the key array. The full collection is untimed, so the previous
        // map's garbage is not swept during the next timed build.
        lua_pop(L, 2);
        lua_gc(L, LUA_GCCOLLECT);
        state.ResumeTiming();
    }
}

void LuaMapFind(benchmark::State& state, bool text)
{
    lua_State* L = TheLua().L;
    LuaMapFilled(L, text);
    for (auto _ : state) {
        double sum = 0;
        for (int i = 1; i <= kN; ++i) {
            lua_rawgeti(L, -2, i);
            // Replaces the pushed key with its value in the map at -2. Every value is 1, so sum
            // reaches kN.
            lua_rawget(L, -2);
            sum += lua_tonumber(L, -1);
            lua_pop(L, 1);
        }
        benchmark::DoNotOptimize(sum);
    }
    lua_pop(L, 2);
    lua_gc(L, LUA_GCCOLLECT);
}

void LuaMapDelete(benchmark::State& state, bool text)
{
    lua_State* L = TheLua().L;
    for (auto _ : state) {
        state.PauseTiming();
        LuaMapFilled(L, text);
        state.ResumeTiming();
        for (int i = 1; i <= kN; ++i) {
            lua_rawgeti(L, -2, i);
            // Assigning nil removes the entry, which is Lua's delete.
            lua_pushnil(L);
            lua_rawset(L, -3);
        }
        state.PauseTiming();
        lua_pop(L, 2);
        lua_gc(L, LUA_GCCOLLECT);
        state.ResumeTiming();
    }
}

void LuaMapWalk(benchmark::State& state, bool text)
{
    lua_State* L = TheLua().L;
    LuaMapFilled(L, text);
    for (auto _ : state) {
        int count = 0;
        // Nil starts the traversal. Each lua_next pushes a key and its value; popping the value
        // leaves the key for the next call.
        lua_pushnil(L);
        // When the traversal ends, lua_next pops the last key and returns 0, so the stack is back
        // to [key array, map].
        while (lua_next(L, -2) != 0) {
            ++count;
            lua_pop(L, 1);
        }
        if (count != kN)
            state.SkipWithError("walk missed keys");
    }
    lua_pop(L, 2);
    lua_gc(L, LUA_GCCOLLECT);
}

void LuaListAppend(benchmark::State& state, bool)
{
    lua_State* L = TheLua().L;
    for (auto _ : state) {
        lua_createtable(L, 0, 0);
        for (int i = 0; i < kN; ++i) {
            lua_pushnumber(L, i);
            // Reads the length on every append, as t[#t + 1] = v would, into a table that was not
            // preallocated.
            lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2)) + 1);
        }
        state.PauseTiming();
        lua_pop(L, 1);
        lua_gc(L, LUA_GCCOLLECT);
        state.ResumeTiming();
    }
}

void LuaListFilled(lua_State* L)
{
    lua_createtable(L, kN, 0);
    for (int i = 0; i < kN; ++i) {
        // The same permutation as KilnListFilled, so both sides read, search and sort identical
        // data.
        lua_pushnumber(L, static_cast<double>((int64_t(i) * 7919) % kN));
        lua_rawseti(L, -2, i + 1);
    }
}

void LuaListRead(benchmark::State& state, bool)
{
    lua_State* L = TheLua().L;
    LuaListFilled(L);
    for (auto _ : state) {
        double sum = 0;
        for (int i = 1; i <= kN; ++i) {
            lua_rawgeti(L, -1, i);
            sum += lua_tonumber(L, -1);
            lua_pop(L, 1);
        }
        benchmark::DoNotOptimize(sum);
    }
    lua_pop(L, 1);
}

void LuaListFindIndex(benchmark::State& state, bool)
{
    lua_State* L = TheLua().L;
    LuaListFilled(L);
    for (auto _ : state) {
        int found = -1;
        for (int i = 1; i <= kN; ++i) {
            lua_rawgeti(L, -1, i);
            const bool hit = lua_tonumber(L, -1) == -1.0;
            lua_pop(L, 1);
            if (hit) {
                // Converted to a 0-based index to match the kiln side. It is never reached,
                // because no value is -1.
                found = i - 1;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
    lua_pop(L, 1);
}

void LuaListSort(benchmark::State& state, bool)
{
    lua_State* L = TheLua().L;
    for (auto _ : state) {
        state.PauseTiming();
        // The stack becomes [table library, sort function, list], and pcall consumes the function
        // and the list.
        lua_getglobal(L, "table");
        lua_getfield(L, -1, "sort");
        LuaListFilled(L);
        state.ResumeTiming();
        if (lua_pcall(L, 1, 0, 0) != LUA_OK)
            state.SkipWithError("table.sort failed");
        state.PauseTiming();
        // Removes the table library left by getglobal.
        lua_pop(L, 1);
        lua_gc(L, LUA_GCCOLLECT);
        state.ResumeTiming();
    }
}

// Registers a kiln and a ref benchmark under the same name suffix, with the same arguments, three
// iterations each, reported in milliseconds.
#define PAIR(name, kilnFn, luaFn, ...)                                                                             \
    BENCHMARK_CAPTURE(kilnFn, name, __VA_ARGS__)->Name("kiln:" #name)->Unit(benchmark::kMillisecond)->Iterations(3); \
    BENCHMARK_CAPTURE(luaFn, name, __VA_ARGS__)->Name("ref:" #name)->Unit(benchmark::kMillisecond)->Iterations(3)

PAIR(map_insert_real, KilnMapInsert, LuaMapInsert, false);
PAIR(map_insert_text, KilnMapInsert, LuaMapInsert, true);
PAIR(map_find_real, KilnMapFind, LuaMapFind, false);
PAIR(map_find_text, KilnMapFind, LuaMapFind, true);
PAIR(map_delete_real, KilnMapDelete, LuaMapDelete, false);
PAIR(map_delete_text, KilnMapDelete, LuaMapDelete, true);
PAIR(map_walk_real, KilnMapWalk, LuaMapWalk, false);
PAIR(map_walk_text, KilnMapWalk, LuaMapWalk, true);
// For the list pairs the bool is ignored by both functions.
PAIR(list_append, KilnListAppend, LuaListAppend, false);
PAIR(list_read, KilnListRead, LuaListRead, false);
PAIR(list_find_index, KilnListFindIndex, LuaListFindIndex, false);
PAIR(list_sort, KilnListSort, LuaListSort, false);

} // namespace
