// The string built-ins over one 10 MB UTF-8 text (ASCII words with accented
// letters, a euro sign and CJK characters, commas between phrases) against the
// same work in an embedded Lua 5.4, in one run:
//  - pos: the position of a text that does not occur (a whole scan);
//  - count: the occurrences of "café" (Lua: a loop of plain string.find);
//  - replace_all: every "café" replaced by "tea" (Lua: gsub);
//  - split: the text split at every comma into an array (Lua: gmatch into a
//    table);
//  - length: the length in code points (Lua: utf8.len).
// Our side calls the registered built-ins as the interpreter does, with the
// text as one shared string value; both sides' answers are checked once
// before timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "library/Function_Math.h"
#include "script/Code_Array.h"
#include "script/Code_Main.h"
#include "script/Code_ObjectSlots.h"
#include "script/Code_Value.h"
#include "vm/Code_Function.h"

namespace {

const std::string& TenMegabytes()
{
    static const std::string text = [] {
        const std::string phrase =
            "Lorem ipsum dolor sit amet, un caf\xC3\xA9 na\xC3\xAFve co\xC3\xBBte 3 \xE2\x82\xAC, "
            "\xE4\xB8\xAD\xE6\x96\x87 words and more words, ";
        std::string t;
        t.reserve(10u << 20);
        while (t.size() + phrase.size() <= (10u << 20))
            t += phrase;
        return t;
    }();
    return text;
}

BuiltinFunction Builtin(const char* name)
{
    static bool registered = false;
    if (!registered) {
        RegisterMathBuiltins();
        registered = true;
    }
    int32_t index = -1;
    if (!FindFunctionIndex(name, &index) || Builtin_At(index) == nullptr) {
        std::fprintf(stderr, "no built-in %s\n", name);
        std::exit(1);
    }
    return Builtin_At(index)->function;
}

// One call of the built-in with the shared text as argument 0 (or 1) and
// further string arguments.
struct KilnCall {
    BuiltinFunction function;
    std::vector<RValue> args;

    KilnCall(const char* name, std::vector<const char*> texts, int textAt)
        : function(Builtin(name))
    {
        for (size_t i = 0; i < texts.size(); ++i) {
            RValue v;
            MakeStringValue(&v, static_cast<int>(i) == textAt ? TenMegabytes().c_str() : texts[i]);
            args.push_back(v);
        }
    }
    ~KilnCall()
    {
        for (RValue& v : args)
            ReleaseValue(&v);
    }
    // The result's number, or its array length, or its text length.
    double Run()
    {
        RValue result;
        SetUndefined(&result);
        function(result, nullptr, nullptr, static_cast<int>(args.size()), args.data());
        double answer = 0;
        if (ValueKind(result) == VALUE_REAL)
            answer = result.val;
        else if (ValueKind(result) == VALUE_ARRAY)
            answer = result.pArray->m_length;
        // An array is the collector's to free; no collector runs here, so it
        // goes at once (Lua's side collects after each call too).
        if (ValueKind(result) == VALUE_ARRAY) {
            RefDynamicArrayOfRValue* array = result.pArray;
            FreeObjectSlot(array->m_collectorSlot);
            delete array;
            SetUndefined(&result);
        }
        else if (ValueKind(result) == VALUE_STRING)
            answer = static_cast<double>(std::string(ValueStringText(result)).size());
        ReleaseValue(&result);
        Scratch_Reset();
        return answer;
    }
};

struct Lua {
    lua_State* L = luaL_newstate();
    Lua()
    {
        luaL_openlibs(L);
        lua_pushlstring(L, TenMegabytes().data(), TenMegabytes().size());
        lua_setglobal(L, "text");
        const char* functions = R"LUA(
local find, gsub, gmatch = string.find, string.gsub, string.gmatch
function pos() return find(text, "zzqx", 1, true) or 0 end
function count()
  local n, i = 0, 1
  while true do
    local s = find(text, "caf\u{E9}", i, true)
    if not s then return n end
    n = n + 1
    i = s + 1
  end
end
function replace_all() return #(gsub(text, "caf\u{E9}", "tea")) end
function split()
  local t, n = {}, 0
  for piece in gmatch(text, "([^,]*)") do n = n + 1; t[n] = piece end
  return n
end
function length() return utf8.len(text) end
)LUA";
        if (luaL_dostring(L, functions) != LUA_OK) {
            std::fprintf(stderr, "lua: %s\n", lua_tostring(L, -1));
            std::exit(1);
        }
    }
    ~Lua() { lua_close(L); }
    double Run(const char* name)
    {
        lua_getglobal(L, name);
        if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
            std::fprintf(stderr, "lua: %s\n", lua_tostring(L, -1));
            std::exit(1);
        }
        const double answer = lua_tonumber(L, -1);
        lua_pop(L, 1);
        lua_gc(L, LUA_GCCOLLECT);
        return answer;
    }
};

struct Case {
    const char* name;
    const char* builtin;
    std::vector<const char*> texts;
    int textAt;
};

const Case kCases[] = {
    {"pos", "string_pos", {"zzqx", ""}, 1},
    {"count", "string_count", {"caf\xC3\xA9", ""}, 1},
    {"replace_all", "string_replace_all", {"", "caf\xC3\xA9", "tea"}, 0},
    {"split", "string_split", {"", ","}, 0},
    {"length", "string_length", {""}, 0},
};

void KilnCase(benchmark::State& state, const Case& c)
{
    KilnCall call(c.builtin, c.texts, c.textAt);
    double answer = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(answer = call.Run());
    state.counters["answer"] = answer;
}

void LuaCase(benchmark::State& state, const Case& c)
{
    static Lua lua;
    double answer = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(answer = lua.Run(c.name));
    state.counters["answer"] = answer;
}

// Both sides give the same answers before anything is timed (Lua 5.4's
// gmatch yields one piece per field, empty ones included, as split does).
bool CheckAnswers()
{
    static Lua lua;
    bool ok = true;
    for (const Case& c : kCases) {
        KilnCall call(c.builtin, c.texts, c.textAt);
        const double ours = call.Run();
        const double theirs = lua.Run(c.name);
        if (ours != theirs) {
            std::fprintf(stderr, "%s: kiln %.0f, lua %.0f\n", c.name, ours, theirs);
            ok = false;
        }
    }
    return ok;
}

const bool g_registered = [] {
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark((std::string("kiln:string_") + c.name).c_str(),
                                     [&c](benchmark::State& s) {
                                         static const bool checked = CheckAnswers();
                                         if (!checked)
                                             s.SkipWithError("answers differ");
                                         KilnCase(s, c);
                                     })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("ref:string_") + c.name).c_str(),
                                     [&c](benchmark::State& s) { LuaCase(s, c); })
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
